"""The web peer of the workflow runner's network tests: serves the files under ROOT on 127.0.0.1 and prints one JSON
line per request: {"method", "path", "agent"} and, for a POST, also "key" and "body"; asked as a proxy, it serves the
path of the absolute URL. Prints the port first and ends when its standard input closes, or after 60 s.

    webpeer.py ROOT"""
import json
import os
import sys
import threading
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import httptest  # noqa: E402

ROOT = os.path.realpath(sys.argv[1])
PRINT_LOCK = threading.Lock()


class Handler(httptest.Handler):
    def record(self, **extra):
        line = {"method": self.command, "path": self.path, "agent": self.headers.get("User-Agent")}
        line.update(extra)
        with PRINT_LOCK:
            print(json.dumps(line), flush=True)

    def do_GET(self):
        self.record()
        # As a proxy it is asked for the absolute URL.
        path = os.path.realpath(os.path.join(ROOT, urllib.parse.urlsplit(self.path).path.lstrip("/")))
        if not path.startswith(ROOT + os.sep) or not os.path.isfile(path):
            self.send(404, b"missing")
            return
        with open(path, "rb") as source:
            self.send(200, source.read(), [("Content-Type", "text/yaml")])

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8", "replace")
        self.record(key=self.headers.get("X-Api-Key"), body=body)
        self.send(200)


httptest.serve(Handler, limit=60)
