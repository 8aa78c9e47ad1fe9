"""What the test web servers share: a quiet request handler that answers with an exact Content-Length and checks the
tests' Basic credentials, and the start on 127.0.0.1 that prints the port on the first line of standard output and
ends the server when its standard input closes. A server script imports it from the folder above its own."""
import base64
import http.server
import os
import sys
import threading

BASIC_USER, BASIC_PASSWORD = "user", "secret"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Whether a 304 answer goes without Content-Length and body.
    bare_not_modified = False

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        bare = self.bare_not_modified and status == 304
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if not bare:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and not bare:
            self.wfile.write(body)

    def basic_authorized(self, realm):
        """True with the tests' Basic credentials; otherwise answers 401 "no" with the challenge and is false."""
        expected = "Basic " + base64.b64encode(("%s:%s" % (BASIC_USER, BASIC_PASSWORD)).encode()).decode()
        if self.headers.get("Authorization") == expected:
            return True
        self.send(401, b"no", [("WWW-Authenticate", 'Basic realm="%s"' % realm)])
        return False


def serve(handler, wrap=None, limit=None):
    """Serves with the handler class on 127.0.0.1 (port 0), the socket passed through wrap when given (TLS), prints
    the port and serves until standard input closes, or until limit seconds have passed."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.daemon_threads = True
    if wrap is not None:
        server.socket = wrap(server.socket)

    def leave_when_input_closes():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=leave_when_input_closes, daemon=True).start()
    if limit is not None:
        threading.Timer(limit, lambda: os._exit(0)).start()
    print(server.server_address[1], flush=True)
    # The server only ever ends through os._exit above, so its loop needs no timeout to look for a shutdown: it
    # sleeps until a connection comes instead of waking twice a second.
    server.serve_forever(poll_interval=None)
