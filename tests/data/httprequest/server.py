"""Test web server for the HttpRequest tests and benchmark: files dated by Last-Modified with If-Modified-Since, a
file without Last-Modified, Basic authentication, a slow answer, and a body of N bytes. Prints its port on the first
line of standard output and ends when its standard input closes."""
import base64
import email.utils
import http.server
import os
import sys
import threading
import time
import urllib.parse

ROOT = sys.argv[1]
LAST_MODIFIED = "Wed, 21 Oct 2015 07:28:00 GMT"
STAMP = email.utils.parsedate_to_datetime(LAST_MODIFIED).timestamp()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_HEAD(self):
        self.do_GET()

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        if path.startswith("/file/"):
            since = self.headers.get("If-Modified-Since")
            if since and email.utils.parsedate_to_datetime(since).timestamp() >= STAMP:
                return self.send(304, headers=[("Last-Modified", LAST_MODIFIED)])
            with open(os.path.join(ROOT, path[len("/file/"):]), "rb") as f:
                data = f.read()
            return self.send(200, data, [("Last-Modified", LAST_MODIFIED)])
        if path == "/nolm":
            return self.send(200, b"no date")
        if path == "/body":
            return self.send(200, b"0123456789")
        if path == "/basic":
            expected = "Basic " + base64.b64encode(b"user:secret").decode()
            if self.headers.get("Authorization") != expected:
                return self.send(401, b"no", [("WWW-Authenticate", 'Basic realm="test"')])
            return self.send(200, b"basic ok")
        if path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"01234")
            self.wfile.flush()
            time.sleep(5)
            return
        if path == "/bytes":
            size = int(query["n"][0])
            self.send_response(200)
            self.send_header("Content-Length", str(size))
            self.send_header("Last-Modified", LAST_MODIFIED)
            self.end_headers()
            chunk = b"x" * (1 << 20)
            left = size
            while left > 0:
                n = min(left, len(chunk))
                self.wfile.write(chunk[:n])
                left -= n
            return
        self.send(404, b"missing")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
sys.stdin.read()
