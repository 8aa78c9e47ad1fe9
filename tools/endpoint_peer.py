#!/usr/bin/env python3
"""An independent peer of the notification endpoint's wire, for tests.

  endpoint_peer.py client URL [--id ID] [--url-header URL] [--messages N] [--timeout S] [--fresh]
      GETs the stream and prints one JSON line for the response head {"status", "headers"}, then one line per
      deciphered message {"message": {...}}; with --fresh also {"fresh": bool}: whether the second message, deciphered
      alone from a fresh key schedule, still reads as JSON. Ends after N messages, when the stream closes, when stopped
      (SIGTERM) or, with --timeout, after S seconds; a refused connection prints {"status": 0}.

  endpoint_peer.py server [--id ID] [--pid PID] [--send JSON-LIST] [--together] [--linger S] [--connect URL]
      Listens on 127.0.0.1 (the port printed as {"port": N}), answers any session path once with a chunked RC4
      stream carrying the messages of --send (each an object with type, notification, sender and maybe arguments;
      "id" is added), all in one write with --together. With --connect it first opens a stream of its own to the URL
      (EndPoint-ID and EndPoint-URL of this server) and prints what it reads as the client does. Ends when stopped
      (SIGTERM) or, with --linger, S seconds after it started.

  Neither ends on a timer of its own unless asked: the test that starts a peer ends it, so a loaded machine that takes
  long over the steps between cannot leave the test talking to a peer that has already gone.
"""
import argparse
import json
import math
import os
import select
import socket
import sys
import threading
import time
import urllib.parse
import uuid


def rc4_stream(key):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    i = j = 0
    while True:
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        yield s[(s[i] + s[j]) & 0xFF]


class Cipher:
    def __init__(self, key):
        self.stream = rc4_stream(key.encode("ascii"))

    def crypt(self, data):
        return bytes(b ^ next(self.stream) for b in data)


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def split_objects(buffer):
    """Cuts complete JSON objects off the front of the text; returns (objects, rest)."""
    decoder = json.JSONDecoder()
    out = []
    while buffer:
        try:
            obj, end = decoder.raw_decode(buffer)
        except ValueError:
            break
        out.append(obj)
        buffer = buffer[end:]
    return out, buffer


def read_head(sock, deadline):
    data = b""
    while b"\r\n\r\n" not in data:
        if time.time() > deadline:
            return None, b""
        ready, _, _ = select.select([sock], [], [], 0.1)
        if not ready:
            continue
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1"), rest


def run_client(url, endpoint_id, url_header, count, timeout, fresh):
    parts = urllib.parse.urlsplit(url)
    session = parts.path.rsplit("/", 1)[-1]
    deadline = time.time() + timeout
    try:
        sock = socket.create_connection((parts.hostname, parts.port),
                                        timeout=None if math.isinf(timeout) else timeout)
    except OSError:
        emit({"status": 0})
        return 1
    request = "GET %s HTTP/1.1\r\nHost: %s\r\nEndPoint-ID: %s\r\n" % (parts.path, parts.netloc, endpoint_id)
    if url_header:
        request += "EndPoint-URL: %s\r\n" % url_header
    request += "\r\n"
    try:
        sock.sendall(request.encode("ascii"))
    except OSError:
        emit({"status": 0})
        return 1
    try:
        head, rest = read_head(sock, deadline)
    except OSError:
        head, rest = None, b""
    if head is None:
        emit({"status": 0})
        return 1
    lines = head.split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    order = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip()] = value.strip()
        order.append(name.strip())
    emit({"status": status, "headers": headers, "order": order})
    if status != 200:
        return 0
    cipher = Cipher(session)
    raw = rest
    body_chunks = []
    text = ""
    seen = 0
    while seen < count and time.time() < deadline:
        # De-chunk what is complete.
        while True:
            eol = raw.find(b"\r\n")
            if eol < 0:
                break
            size = int(raw[:eol], 16)
            if len(raw) < eol + 2 + size + 2:
                break
            chunk = raw[eol + 2:eol + 2 + size]
            raw = raw[eol + 2 + size + 2:]
            body_chunks.append(chunk)
            text += cipher.crypt(chunk).decode("utf-8", "replace")
        objects, text = split_objects(text)
        for obj in objects:
            emit({"message": obj})
            seen += 1
            if fresh and seen == 2:
                alone = Cipher(session).crypt(body_chunks[1]).decode("utf-8", "replace")
                try:
                    json.loads(alone)
                    emit({"fresh": True})
                except ValueError:
                    emit({"fresh": False})
        if seen >= count:
            break
        ready, _, _ = select.select([sock], [], [], 0.1)
        if ready:
            data = sock.recv(65536)
            if not data:
                break
            raw += data
    sock.close()
    return 0


def chunk_of(cipher, message):
    data = json.dumps(message, separators=(",", ":")).encode("utf-8")
    return b"%x\r\n" % len(data) + cipher.crypt(data) + b"\r\n"


def serve_one(conn, args, endpoint_id, done):
    try:
        head, _ = read_head(conn, time.time() + args.linger)
        if head is None:
            return
        path = head.split("\r\n")[0].split()[1]
        session = path.lstrip("/")
        if session in done:
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            return
        done.add(session)
        response = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n"
        if args.pid:
            response += "EndPoint-PID: %d\r\n" % args.pid
        response += "EndPoint-ID: %s\r\n\r\n" % endpoint_id
        conn.sendall(response.encode("ascii"))
        cipher = Cipher(session)
        messages = json.loads(args.send) if args.send else []
        body = b""
        for number, message in enumerate(messages):
            full = {"id": str(number)}
            full.update(message)
            if args.together:
                body += chunk_of(cipher, full)
            else:
                conn.sendall(chunk_of(cipher, full))
                time.sleep(0.05)
        if body:
            conn.sendall(body)
        end = time.time() + args.linger
        while time.time() < end:
            ready, _, _ = select.select([conn], [], [], 0.1)
            if ready and not conn.recv(4096):
                break
    except OSError:
        pass
    finally:
        conn.close()


def run_server(args):
    endpoint_id = args.id or uuid.uuid4().hex
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    port = listener.getsockname()[1]
    emit({"port": port})
    done = set()
    threads = []
    if args.connect:
        own = "http://127.0.0.1:%d/%s" % (port, uuid.uuid4().hex)
        client = threading.Thread(target=run_client,
                                  args=(args.connect, endpoint_id, own, 1 << 30, args.linger, False))
        client.daemon = True
        client.start()
        threads.append(client)
    end = time.time() + args.linger
    while time.time() < end:
        ready, _, _ = select.select([listener], [], [], 0.1)
        if not ready:
            continue
        conn, _ = listener.accept()
        worker = threading.Thread(target=serve_one, args=(conn, args, endpoint_id, done))
        worker.daemon = True
        worker.start()
        threads.append(worker)
    listener.close()
    return 0


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    client = sub.add_parser("client")
    client.add_argument("url")
    client.add_argument("--id", default=uuid.uuid4().hex)
    client.add_argument("--url-header", default="")
    client.add_argument("--messages", type=int, default=1 << 30)
    client.add_argument("--timeout", type=float, default=math.inf)
    client.add_argument("--fresh", action="store_true")
    server = sub.add_parser("server")
    server.add_argument("--id", default="")
    server.add_argument("--pid", type=int, default=0)
    server.add_argument("--send", default="")
    server.add_argument("--together", action="store_true")
    server.add_argument("--linger", type=float, default=math.inf)
    server.add_argument("--connect", default="")
    args = parser.parse_args()
    if args.mode == "client":
        return run_client(args.url, args.id, args.url_header, args.messages, args.timeout, args.fresh)
    return run_server(args)


if __name__ == "__main__":
    sys.exit(main())
