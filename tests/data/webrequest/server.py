"""Test web server for the web request tests: ranges, redirects, Basic and Digest authentication, cookies, entity
tags, gzip bodies, file names, a proxy auto-config script and bodies that trickle or go silent; over TLS when a certificate and key follow the folder. Prints its
port on the first line of standard output."""
import gzip
import hashlib
import os
import ssl
import sys
import time
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # the shared module stays without a cache beside it in the source tree
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import httptest  # noqa: E402

ROOT = sys.argv[1]
USER, PASSWORD, REALM, NONCE = "user", "secret", "test", "0123456789abcdef"
LAST_MODIFIED = "Wed, 21 Oct 2015 07:28:00 GMT"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class Handler(httptest.Handler):
    def do_HEAD(self):
        self.do_GET()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        data = self.rfile.read(length)
        path = urllib.parse.urlparse(self.path).path
        if path in ("/to", "/method"):
            return self.do_GET(data)
        self.send(200, b"posted %d" % len(data))

    do_PUT = do_POST

    def do_GET(self, data=b""):
        url = urllib.parse.urlparse(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        if path.startswith("/file/"):
            return self.file(path[len("/file/"):])
        if path.startswith("/redirect/"):
            n = int(path.split("/")[2])
            if n == 0:
                return self.send(200, b"landed")
            return self.send(302, headers=[("Location", "/redirect/%d" % (n - 1))])
        if path == "/to":
            return self.send(int(query.get("status", ["302"])[0]), headers=[("Location", query["url"][0])])
        if path == "/method":
            return self.send(200, b"%s %s" % (self.command.encode(), data))
        if path == "/echo":
            time.sleep(float(query.get("after", ["0"])[0]))
            lines = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items())
            return self.send(200, lines.encode())
        if path == "/gzip":
            # Compressed only for a request that offers gzip; the body names the Accept-Encoding lines received.
            offered = self.headers.get_all("Accept-Encoding") or []
            body = ("offered %d: %s" % (len(offered), "|".join(offered))).encode()
            if any("gzip" in value for value in offered):
                return self.send(200, gzip.compress(body), [("Content-Encoding", "gzip")])
            return self.send(200, body)
        if path == "/basic":
            if self.basic_authorized(REALM):
                self.send(200, b"basic ok")
            return
        if path == "/digest":
            return self.digest()
        if path == "/setcookie":
            name, value = query.get("name", ["session"])[0], query.get("value", ["abc"])[0]
            return self.send(200, b"set", [("Set-Cookie", "%s=%s; Path=/" % (name, value))])
        if path == "/etag":
            if self.headers.get("If-None-Match") == '"v1"' or self.headers.get("If-Modified-Since"):
                return self.send(304, headers=[("ETag", '"v1"')])
            return self.send(200, b"tagged", [("ETag", '"v1"'), ("Cache-Control", "no-cache")])
        if path == "/disposition":
            return self.send(200, b"payload", [("Content-Disposition", 'attachment; filename="../../x"')])
        if path == "/xcache":
            return self.send(200, b"0123456789", [("X-Cache", "HIT from edge1")])
        if path == "/pac":
            script = "function FindProxyForURL(url, host) { return '%s'; }" % query["result"][0]
            return self.send(200, script.encode(), [("Content-Type", "application/x-ns-proxy-autoconfig")])
        if path == "/drip":
            return self.drip(int(query["count"][0]), float(query.get("every", ["0"])[0]),
                             float(query.get("silence", ["0"])[0]))
        self.send(404, b"missing")

    def drip(self, count, every, silence):
        """count bytes "x" after the headers, one each every seconds, the first after silence seconds."""
        self.send_response(200)
        self.send_header("Content-Length", str(count))
        self.end_headers()
        self.wfile.flush()
        try:
            for index in range(count):
                time.sleep(silence if index == 0 else every)
                self.wfile.write(b"x")
                self.wfile.flush()
        except OSError:
            self.close_connection = True

    def file(self, name):
        with open(os.path.join(ROOT, name), "rb") as f:
            data = f.read()
        headers = [("Last-Modified", LAST_MODIFIED), ("Accept-Ranges", "bytes")]
        if name.endswith(".txt"):
            headers.append(("Content-Type", "text/plain"))
        ranges = self.headers.get("Range")
        if not ranges:
            return self.send(200, data, headers)
        first, _, last = ranges[len("bytes="):].partition("-")
        first = int(first)
        last = int(last) if last else len(data) - 1
        if first >= len(data):
            return self.send(416, b"", headers + [("Content-Range", "bytes */%d" % len(data))])
        if "wrong" in name:
            first += 1  # a server that answers another range than asked
        last = min(last, len(data) - 1)
        headers.append(("Content-Range", "bytes %d-%d/%d" % (first, last, len(data))))
        self.send(206, data[first:last + 1], headers)

    def digest(self):
        header = self.headers.get("Authorization", "")
        if header.startswith("Digest "):
            fields = dict(urllib.request.parse_http_list(header[7:]) and
                          [item.strip().split("=", 1) for item in urllib.request.parse_http_list(header[7:])])
            fields = {k: v.strip('"') for k, v in fields.items()}
            ha1 = md5("%s:%s:%s" % (USER, REALM, PASSWORD))
            ha2 = md5("%s:%s" % (self.command, fields.get("uri", "")))
            expected = md5("%s:%s:%s:%s:%s:%s" % (ha1, NONCE, fields.get("nc"), fields.get("cnonce"),
                                                  fields.get("qop"), ha2))
            if fields.get("username") == USER and fields.get("response") == expected:
                return self.send(200, b"digest ok")
        self.send(401, b"no", [("WWW-Authenticate", 'Digest realm="%s", qop="auth", nonce="%s"' % (REALM, NONCE))])


wrap = None
if len(sys.argv) > 3:  # certificate and key: the same server over TLS
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    wrap = lambda plain: context.wrap_socket(plain, server_side=True)  # noqa: E731
httptest.serve(Handler, wrap)
