"""Test web server for the web pool, document fetch and network log tests. Serves the folder given as the first
argument under /doc/ (Content-Type from the query's "type", else application/octet-stream) and a few fixed answers;
/gate answers once a file named "gate" is in the folder.
Prints its port on the first line of standard output."""
import os
import sys
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True  # the shared module stays without a cache beside it in the source tree
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import httptest  # noqa: E402

ROOT = sys.argv[1]
HITS = {}
LOCK = threading.Lock()


class Handler(httptest.Handler):
    bare_not_modified = True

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
        if path == "/to":
            cache = [("Cache-Control", "max-age=600")] if "cache" in query else []
            return self.send(302, headers=[("Location", query["url"][0])] + cache)
        if path == "/basic":
            if self.basic_authorized("pool"):
                self.send(200, b"welcome")
            return
        if path == "/cached":
            return self.send(200, b"cached body", [("Cache-Control", "max-age=600")])
        if path == "/hits":
            with LOCK:
                count = HITS.get(query["path"][0], 0)
            return self.send(200, str(count).encode())
        if path == "/setcookie":
            return self.send(200, b"cookie", [("Set-Cookie", "a=b; Max-Age=10; Secure"),
                                              ("Set-Cookie", "session=s3cr3t; Path=/; HttpOnly")])
        if path == "/gate":
            # Answered once the test has put a file named "gate" in the folder: a transfer that cannot end before then.
            while not os.path.exists(os.path.join(ROOT, "gate")):
                time.sleep(0.005)
            return self.send(200, b"open")
        if path.startswith("/bytes/"):
            return self.send(200, b"x" * int(path.split("/")[2]), [("Content-Type", "text/plain")])
        return self.send(404, b"unknown")


# The test holds standard input open while it needs the server; its end (or ten minutes) ends the server.
httptest.serve(Handler, limit=600)
