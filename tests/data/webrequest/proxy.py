"""Test proxy for the web request tests: asks for Basic credentials (user, secret) with 407, then tunnels CONNECT
requests and forwards plain requests to loopback targets. Prints its port on the first line of standard output and
appends each request line it receives, with the credentials it was given, to the file named by its argument."""
import base64
import select
import socket
import socketserver
import sys

LOG = sys.argv[1]
EXPECTED = "Basic " + base64.b64encode(b"user:secret").decode()


def read_head(connection):
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = connection.recv(4096)
        if not chunk:
            return None, b""
        head += chunk
    head, _, rest = head.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def relay(a, b):
    """Copies bytes both ways until either side closes. No idle limit: a sanitized client's handshake on a loaded
    machine can stay silent for seconds, and a test that hangs is ended by the test runner's own limit."""
    sockets = [a, b]
    while True:
        ready, _, _ = select.select(sockets, [], [])
        for s in ready:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        while True:
            head, rest = read_head(client)
            if head is None:
                return
            lines = head.split("\r\n")
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            given = headers.get("proxy-authorization", "")
            with open(LOG, "a") as log:
                log.write("%s [%s]\n" % (lines[0], given))
            method, target, _ = lines[0].split(" ", 2)
            if given != EXPECTED:
                length = int(headers.get("content-length", "0")) - len(rest)
                while length > 0:
                    length -= len(client.recv(min(length, 65536)))
                body = b"proxy credentials wanted"
                client.sendall(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                               b"Proxy-Authenticate: Basic realm=\"proxy\"\r\n"
                               b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
                continue
            if method == "CONNECT":
                host, _, port = target.rpartition(":")
                upstream = socket.create_connection((host, int(port)))
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                if rest:
                    upstream.sendall(rest)
                relay(client, upstream)
                upstream.close()
                return
            # A plain request with an absolute URL: forwarded on a connection of its own, then this one ends.
            address = target.split("/", 3)
            host, _, port = address[2].partition(":")
            upstream = socket.create_connection((host, int(port or 80)))
            kept = [line for line in lines[1:] if not line.lower().startswith(("proxy-", "connection:"))]
            request = "%s /%s %s\r\n" % (method, address[3] if len(address) > 3 else "", lines[0].rsplit(" ", 1)[1])
            upstream.sendall((request + "\r\n".join(kept + ["Connection: close"]) + "\r\n\r\n").encode("latin-1") +
                             rest)
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                client.sendall(data)
            upstream.close()
            return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
