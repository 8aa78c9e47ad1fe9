#!/usr/bin/env python3
# Reads `openssl rsa -noout -text` of an e = 3 key on stdin and writes signatures (hex, one per line with a name and
# the expected verdict) over the SHA-256 of the data file: a correct one and the lax encodings a strict verifier
# must refuse.
import hashlib
import re
import sys


def field(text, name):
    m = re.search(name + r":\s*\n((?:\s+[0-9a-f:]+\n)+)", text)
    return int(re.sub(r"[\s:]", "", m.group(1)), 16)


text = sys.stdin.read()
n = field(text, "modulus")
d = field(text, "privateExponent")
k = (n.bit_length() + 7) // 8
digest = hashlib.sha256(open(sys.argv[1], "rb").read()).digest()
sha256 = bytes.fromhex("608648016503040201")
sha1 = bytes.fromhex("2b0e03021a")


def info(oid, body, null=True):
    alg = b"\x06" + bytes([len(oid)]) + oid + (b"\x05\x00" if null else b"")
    alg = b"\x30" + bytes([len(alg)]) + alg
    octets = b"\x04" + bytes([len(body)]) + body
    return b"\x30" + bytes([len(alg) + len(octets)]) + alg + octets


def block(payload, fill=0xFF, lead=b"\x00\x01"):
    pad = k - len(lead) - 1 - len(payload)
    return lead + bytes([fill]) * pad + b"\x00" + payload


def sign(em):
    return pow(int.from_bytes(em, "big"), d, n).to_bytes(k, "big")


good = info(sha256, digest)
rows = [
    ("good", 1, block(good)),
    ("good-no-null", 1, block(info(sha256, digest, null=False))),
    ("garbage-after-digestinfo", 0, b"\x00\x01" + b"\xff" * 8 + b"\x00" + good + b"\x00" * (k - 11 - len(good))),
    ("no-ff-run", 0, block(good, fill=0x00)),
    ("other-algorithm", 0, block(info(sha1, digest))),
    ("block-type-2", 0, block(good, fill=0x5A, lead=b"\x00\x02")),
    ("short-digest", 0, block(info(sha256, digest[:31]))),
]
for name, verdict, em in rows:
    assert len(em) == k, name
    print(name, verdict, sign(em).hex())
