#!/usr/bin/env python3
# A small HTTP server for tests: serves one folder on 127.0.0.1, answers single byte ranges, logs every request as
# one JSON line, and plays faults from a rules file so that clients can be tested against failing servers.
#
#   repo_server.py ROOT [--log FILE] [--arrivals FILE] [--rules FILE] [--idle SECONDS]
#
# Prints the port on its first line. GET and HEAD; one "bytes=a-b" (or "a-", "-n") range is answered 206 with
# Content-Range, an unsatisfiable one 416. The log holds {"method", "path", "range", "status", "bytes", "seq"} per
# request, written once its answer has ended, also when the answer broke off (the client gone, a failure while
# answering): then with "broken": true, and "status" 0 when not even the head left. The arrivals file holds
# {"method", "path", "range", "seq"} per request, written as soon as its head is read and before any rule acts, so that
# a client can tell a request has reached the server while its answer is still held back. "seq" numbers the requests
# from 1 in the order they arrived.
# Answers from a file carry its modification time as Last-Modified.
# The rules file is a JSON list of objects, each applied to the requests whose path matches "path" (a glob) and whose
# method is "method" (any when absent), the first "count" times (every time when absent), in file order, the first
# matching rule only:
#   "status": N          answer N with an empty body
#   "headers": {..}      with "status": add these header lines to the answer (a challenge's WWW-Authenticate)
#   "location": "URL"    answer 302 (or "status") with that Location and an empty body
#   "serve": "/other"    answer from that file under the root instead (ranges and the other rules still apply)
#   "truncate": n        send only the first n bytes of the body (the Content-Length still announces all of it)
#   "flip": i            invert byte i of the body
#   "ignoreRange": true  answer a range request with the whole file, 200
#   "delay": seconds     wait before answering
#   "gzip": true         add "Content-Encoding: gzip" to the answer (the body is sent as it is stored)
#   "chunked": true      send the body chunked, without a Content-Length
#   "rate": n            send the body at about n bytes a second
#   "drip": [n, seconds] send the first n bytes of the body one at a time, each after that many seconds, then the rest
# Started with a pipe for standard input (as the tests' ServerProcess starts it), the server ends when that pipe ends:
# with whoever started it, however long that one takes between its requests. Otherwise it exits after --idle seconds
# (default 60) without a request. Either way a test that dies never leaves it behind. It refuses a ROOT that is no
# folder (exit 2), and a request it fails on leaves one line on standard error.

import argparse
import email.utils
import fnmatch
import http.server
import json
import os
import posixpath
import re
import selectors
import stat
import sys
import threading
import time
import urllib.parse


class State:
    def __init__(self, root, log_path, arrivals_path, rules):
        self.root = os.path.realpath(root)
        self.log_path = log_path
        self.arrivals_path = arrivals_path
        self.rules = rules
        self.used = [0] * len(rules)
        self.arrivals = 0
        self.lock = threading.Lock()
        self.last_request = time.monotonic()

    def take_rule(self, method, path):
        with self.lock:
            self.last_request = time.monotonic()
            for index, rule in enumerate(self.rules):
                if not fnmatch.fnmatchcase(path, rule.get("path", "*")):
                    continue
                if rule.get("method", method) != method:
                    continue
                count = rule.get("count")
                if count is not None and self.used[index] >= count:
                    continue
                self.used[index] += 1
                return rule
        return {}

    def log(self, entry):
        self.append(self.log_path, entry)

    def arrive(self, entry):
        # Numbers the request in the order of arrival, in both logs: answers end in any order, a client's next request
        # may even be answered before the line of the one before it is written.
        with self.lock:
            self.arrivals += 1
            entry["seq"] = self.arrivals
        self.append(self.arrivals_path, entry)
        return entry["seq"]

    def append(self, path, entry):
        if not path:
            return
        with self.lock:
            with open(path, "a", encoding="utf-8") as out:
                out.write(json.dumps(entry) + "\n")


RANGE = re.compile(r"^bytes=(\d*)-(\d*)$")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "repo_server"

    def log_message(self, format, *args):  # the JSON log replaces the default stderr lines
        pass

    def do_GET(self):
        self.answer(True)

    def do_HEAD(self):
        self.answer(False)

    def local_path(self, path):
        # Only files under the root: the decoded path is normalised and must stay inside it.
        clean = posixpath.normpath("/" + path.lstrip("/"))
        full = os.path.realpath(os.path.join(self.server.state.root, clean.lstrip("/")))
        if full != self.server.state.root and not full.startswith(self.server.state.root + os.sep):
            return None
        return full

    def answer(self, with_body):
        state = self.server.state
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        rule = state.take_rule(self.command, path)
        range_header = self.headers.get("Range")
        seq = state.arrive({"method": self.command, "path": path, "range": range_header})
        entry = {"method": self.command, "path": path, "range": range_header, "status": 0, "bytes": 0, "seq": seq}
        # The line is written however the answer ends, so that a reader waiting for a line per arrival never waits on
        # a request whose answer broke off.
        ended = False
        try:
            self.send_answer(rule, path, range_header, with_body, entry)
            ended = True
        except OSError:
            pass  # the client has gone: there is no one left to answer
        finally:
            if not ended:
                entry["broken"] = True
                self.close_connection = True
            state.log(entry)

    def send_answer(self, rule, path, range_header, with_body, entry):
        # The answer as the rule shapes it; the entry's "status" is set once the head has left and its "bytes" count
        # the body's bytes as they leave.
        if "delay" in rule:
            time.sleep(float(rule["delay"]))
        status, body, headers = self.build(rule.get("serve", path), range_header, rule)
        length = len(body)
        if "flip" in rule and 0 <= int(rule["flip"]) < len(body):
            index = int(rule["flip"])
            body = body[:index] + bytes([body[index] ^ 0xFF]) + body[index + 1:]
        if "truncate" in rule:
            body = body[: int(rule["truncate"])]
        if rule.get("gzip"):
            headers.append(("Content-Encoding", "gzip"))
        chunked = bool(rule.get("chunked"))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(length))
        if len(body) < length:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        entry["status"] = status
        if with_body:
            self.send_body(body, chunked, float(rule.get("rate", 0)), rule.get("drip", [0, 0]), entry)

    def send_body(self, body, chunked, rate, drip, entry):
        # The dripped bytes one by one, then slices of a tenth of the rate each tenth of a second when a rate is set;
        # the entry's "bytes" counts what has left.
        step = max(int(rate / 10), 1) if rate > 0 else max(len(body), 1)
        drip_count, drip_every = int(drip[0]), float(drip[1])
        sent = 0
        while sent < len(body):
            dripping = sent < drip_count
            if dripping:
                time.sleep(drip_every)
            piece = body[sent:sent + (1 if dripping else step)]
            if chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            else:
                self.wfile.write(piece)
            self.wfile.flush()
            sent += len(piece)
            entry["bytes"] = sent
            if rate > 0 and sent >= drip_count and sent < len(body):
                time.sleep(0.1)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def build(self, path, range_header, rule):
        if "location" in rule:
            return int(rule.get("status", 302)), b"", [("Location", rule["location"])]
        if "status" in rule:
            return int(rule["status"]), b"", list(rule.get("headers", {}).items())
        full = self.local_path(path)
        if full is None or not os.path.isfile(full):
            return 404, b"", []
        with open(full, "rb") as source:
            data = source.read()
        content_type = "application/json" if full.endswith(".json") else "application/octet-stream"
        modified = email.utils.formatdate(os.path.getmtime(full), usegmt=True)
        headers = [("Content-Type", content_type), ("Accept-Ranges", "bytes"), ("Last-Modified", modified)]
        if range_header is None or rule.get("ignoreRange"):
            return 200, data, headers
        match = RANGE.match(range_header.strip())
        if match is None or (match.group(1) == "" and match.group(2) == ""):
            return 200, data, headers
        size = len(data)
        if match.group(1) == "":
            first = max(size - int(match.group(2)), 0)
            last = size - 1
        else:
            first = int(match.group(1))
            last = int(match.group(2)) if match.group(2) else size - 1
            last = min(last, size - 1)
        if first >= size or first > last:
            return 416, b"", [("Content-Range", "bytes */%d" % size)]
        headers.append(("Content-Range", "bytes %d-%d/%d" % (first, last, size)))
        return 206, data[first:last + 1], headers


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def verify_request(self, request, client_address):
        # A connection counts from its accept, before its handler has read the request's head.
        with self.state.lock:
            self.state.last_request = time.monotonic()
        return True

    def handle_error(self, request, client_address):
        # One line for a request the server failed on: a reader of its standard error wants the cause, not a trace.
        error = sys.exc_info()[1]
        print("repo_server.py: a request from %s:%d failed: %s: %s" % (client_address[0], client_address[1],
                                                                     type(error).__name__, error),
              file=sys.stderr, flush=True)

    def serve_until_idle(self, idle):
        """Answers requests until none has come for `idle` seconds. It wakes only for a connection or at that
        deadline: a watcher every 0.2 s and an accept loop every 0.1 s cost an idle server most of a second of CPU a
        minute, and the tests keep dozens of servers waiting."""
        if stat.S_ISFIFO(os.fstat(0).st_mode):
            return self.serve_until_input_ends()
        while True:
            with self.state.lock:
                remaining = self.state.last_request + idle - time.monotonic()
            if remaining <= 0:
                return
            self.timeout = remaining
            self.handle_request()

    def serve_until_input_ends(self):
        """Answers requests until standard input ends. A time without requests ends nothing: a loaded machine may
        take minutes between one request of a test and its next."""
        self.timeout = 0  # the connection is waiting when the selector says so
        with selectors.DefaultSelector() as ready:
            ready.register(self.socket, selectors.EVENT_READ)
            ready.register(0, selectors.EVENT_READ)
            while True:
                for key, _ in ready.select():
                    if key.fd == 0:
                        if not os.read(0, 4096):
                            return
                    else:
                        self.handle_request()


def main():
    parser = argparse.ArgumentParser(description="Serve a folder for tests.")
    parser.add_argument("root")
    parser.add_argument("--log", default="")
    parser.add_argument("--arrivals", default="")
    parser.add_argument("--rules", default="")
    parser.add_argument("--idle", type=float, default=60.0)
    options = parser.parse_args()
    if not os.path.isdir(options.root):
        print("repo_server.py: %s is not a folder" % options.root, file=sys.stderr)
        return 2
    rules = []
    if options.rules:
        with open(options.rules, encoding="utf-8") as source:
            rules = json.load(source)
    server = Server(("127.0.0.1", 0), Handler)
    server.state = State(options.root, options.log, options.arrivals, rules)
    print(server.server_address[1], flush=True)
    server.serve_until_idle(options.idle)
    return 0


if __name__ == "__main__":
    sys.exit(main())
