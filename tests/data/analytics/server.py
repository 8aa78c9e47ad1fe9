# Collects analytics batches: prints its port, then one JSON line per POST (path, X-Api-Key, Content-Type, body),
# answering with the statuses given as arguments in turn and 200 after them. Ends by itself after 60 s.
import http.server
import json
import sys
import time

statuses = [int(arg) for arg in sys.argv[1:]]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8")
        record = {
            "path": self.path,
            "key": self.headers.get("X-Api-Key"),
            "type": self.headers.get("Content-Type"),
            "body": body,
        }
        print(json.dumps(record), flush=True)
        status = statuses.pop(0) if statuses else 200
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
# Each wait lasts until a request or the end: no wake-ups in between.
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    server.timeout = deadline - time.monotonic()
    server.handle_request()
