"""Test web server for the HttpRequest tests and benchmark: files dated by Last-Modified with If-Modified-Since, a
file without Last-Modified, Basic authentication, a slow answer, a body of N bytes, and a redirect to the URL in the
query. Prints its port on the first line of standard output and ends when its standard input closes."""
import email.utils
import os
import sys
import time
import urllib.parse

sys.dont_write_bytecode = True  # the shared module stays without a cache beside it in the source tree
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import httptest  # noqa: E402

ROOT = sys.argv[1]
LAST_MODIFIED = "Wed, 21 Oct 2015 07:28:00 GMT"
STAMP = email.utils.parsedate_to_datetime(LAST_MODIFIED).timestamp()


class Handler(httptest.Handler):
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
        if path == "/to":
            return self.send(302, headers=[("Location", query["url"][0])])
        if path == "/nolm":
            return self.send(200, b"no date")
        if path == "/body":
            return self.send(200, b"0123456789")
        if path == "/basic":
            if self.basic_authorized("test"):
                self.send(200, b"basic ok")
            return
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


httptest.serve(Handler)
