"""Test web server for the web pool, document fetch and network log tests. Serves the folder given as the first
argument under /doc/ (Content-Type from the query's "type", else application/octet-stream) and a few fixed answers.
Prints its port on the first line of standard output."""
import base64
import http.server
import os
import sys
import threading
import urllib.parse

ROOT = sys.argv[1]
HITS = {}
LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status != 304:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and status != 304:
            self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        self.send(200, b"posted %d" % len(data), [("Content-Type", "text/plain")])

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        with LOCK:
            HITS[path] = HITS.get(path, 0) + 1
        if path.startswith("/doc/"):
            name = os.path.join(ROOT, urllib.parse.unquote(path[len("/doc/"):]))
            if not os.path.isfile(name):
                return self.send(404, b"missing")
            with open(name, "rb") as f:
                body = f.read()
            kind = query.get("type", ["application/octet-stream"])[0]
            return self.send(200, body, [("Content-Type", kind)])
        if path.startswith("/status/"):
            status = int(path.split("/")[2])
            return self.send(status, b"status %d" % status, [("x-amz-request-id", "req-%d" % status)])
        if path == "/basic":
            expected = "Basic " + base64.b64encode(b"user:secret").decode()
            if self.headers.get("Authorization") != expected:
                return self.send(401, b"no", [("WWW-Authenticate", 'Basic realm="pool"')])
            return self.send(200, b"welcome")
        if path == "/cached":
            return self.send(200, b"cached body", [("Cache-Control", "max-age=600")])
        if path == "/hits":
            with LOCK:
                count = HITS.get(query["path"][0], 0)
            return self.send(200, str(count).encode())
        if path == "/setcookie":
            return self.send(200, b"cookie", [("Set-Cookie", "a=b; Max-Age=10; Secure"),
                                              ("Set-Cookie", "session=s3cr3t; Path=/; HttpOnly")])
        if path.startswith("/bytes/"):
            return self.send(200, b"x" * int(path.split("/")[2]), [("Content-Type", "text/plain")])
        return self.send(404, b"unknown")


def leave_when_parent_goes():
    # The test holds standard input open while it needs the server; its end (or ten minutes) ends the server.
    sys.stdin.read()
    os._exit(0)


threading.Thread(target=leave_when_parent_goes, daemon=True).start()
threading.Timer(600, lambda: os._exit(0)).start()
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
