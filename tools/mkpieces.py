#!/usr/bin/env python3
"""Stored piece bodies for the storage read path's tests.

mkpieces.py OUTDIR [--seed S]
    Writes two metafiles (files.json: each file padded on its own, digests over the padded piece; ranges.json: pad
    ranges, digests over the data alone, a short last piece), and for their pieces the stored forms a piece storage
    may hold: padded and compact bodies, zlib and gzip streams, piece headers of every flag set, enciphered
    containers (alone and around a gzip stream), deltas made by xdelta3, and broken bodies. cases.tsv lists one
    case a line:
        name  metafile  index  flags  password  code  detail  body
    with the connection flags the body is read under and the error pair the read must end with. NAME.piece holds
    what a successful read leaves (the piece in the layout its digest covers); for each container NAME.key, NAME.iv,
    NAME.cipher and NAME.plain hold the derived key and vector (hex), the enciphered data and what it deciphers to.

The container's layout constants are read from base/storagerequest.h, so the two cannot drift apart. AES and the
key derivation come from python3-cryptography.
"""
import argparse
import base64
import gzip
import hashlib
import json
import os
import random
import re
import struct
import subprocess
import sys
import tempfile
import zlib

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mkrepo  # noqa: E402  the delta converter

PAD, GZIP, VCDIFF, AES256 = 1, 2, 4, 8
MAGIC = b"n+;a"
PASSWORD = "pässwörd 7"
PIECE_SIZE = 1024
SLACK = 8192


def container_constants():
    with open(os.path.join(HERE, "..", "base", "storagerequest.h")) as f:
        text = f.read()
    found = dict(re.findall(r"constexpr int32_t (CONTAINER_\w+) = (\d+);", text))
    return {name: int(value) for name, value in found.items()}


C = container_constants()


def digest(algorithm, data):
    return hashlib.new(algorithm.lower(), data).digest()


class Build:
    """A metafile with its content laid out: which bytes are padding, each piece padded and compact."""

    def __init__(self, name, files, ranges, hash_padding, rng):
        self.name = name
        self.hash_padding = hash_padding
        content = bytearray()
        is_pad = []
        range_at = dict(ranges)

        def emit_ranges():
            while len(content) in range_at:
                n = range_at.pop(len(content))
                content.extend(bytes(n))
                is_pad.extend([True] * n)

        for entry in files:
            for k, byte in enumerate(self.make_data(entry["size"], rng)):
                if k > 0:
                    emit_ranges()  # a range inside a file's data is a hole in it
                content.append(byte)
                is_pad.append(False)
            if ranges:
                emit_ranges()
            else:
                content.extend(bytes(entry.get("pad", 0)))
                is_pad.extend([True] * entry.get("pad", 0))
        self.content = bytes(content)
        self.count = (len(content) + PIECE_SIZE - 1) // PIECE_SIZE
        self.padded = [self.content[i * PIECE_SIZE:(i + 1) * PIECE_SIZE] for i in range(self.count)]
        self.compact = [bytes(b for b, p in zip(self.padded[i], is_pad[i * PIECE_SIZE:(i + 1) * PIECE_SIZE]) if not p)
                        for i in range(self.count)]
        digests = [digest("SHA1", (self.padded if hash_padding else self.compact)[i]) for i in range(self.count)]
        self.document = {"id": "build-" + name, "files": files,
                         "pieces": {"size": PIECE_SIZE, "algorithm": "SHA1", "hashPadding": hash_padding,
                                    "digests": [base64.b64encode(d).decode() for d in digests]}}
        if ranges:
            self.document["pad"] = [{"offset": start, "size": size} for start, size in ranges]

    @staticmethod
    def make_data(size, rng):
        data = bytearray()
        while len(data) < size:
            data += rng.choice([b"alpha ", b"beta ", b"gamma ", b"delta ", b"\x00\x01\x02", rng.randbytes(3)])
        return bytes(data[:size])

    def layout(self, index):
        return (self.padded if self.hash_padding else self.compact)[index]


def header(flags, source_index=0, source_count=0):
    out = MAGIC + bytes([0, flags])
    if flags & VCDIFF:
        out += struct.pack(">IB", source_index, source_count)
    return out


def cbc(key, iv):
    return Cipher(algorithms.AES(key), modes.CBC(iv))


def container(plain, rng, password=PASSWORD, check_hash="SHA256", integrity_hash="SHA512",
              check_length=C["CONTAINER_KEYCHECK_WRITE_LENGTH"]):
    """An enciphered container of the bytes, with what a test needs to decipher it independently. With a key-check
    length of 0 the container takes any password."""
    # Bytes 4 and 5 belong to no field (the salt starts there): random, like the key-check ciphertext.
    head = struct.pack(">HH", C["CONTAINER_FIELD_A"], C["CONTAINER_FIELD_B"]) + rng.randbytes(2)
    assert len(head) == C["CONTAINER_KEYCHECK_LENGTH_OFFSET"] and C["CONTAINER_KEYCHECK_OFFSET"] == len(head) + 2
    head += struct.pack(">H", check_length) + rng.randbytes(check_length)
    # Without a key-check block the salt and the vector reach into the check's hash name and digest, which are then
    # known before the key: the digest of no bytes.
    known = head if check_length else head + bytes([len(check_hash)]) + check_hash.encode() + digest(check_hash, b"")
    salt = known[C["CONTAINER_SALT_OFFSET"]:C["CONTAINER_SALT_OFFSET"] + C["CONTAINER_SALT_SIZE"]]
    iv = known[C["CONTAINER_IV_OFFSET"]:C["CONTAINER_IV_OFFSET"] + C["CONTAINER_IV_SIZE"]]
    assert len(salt) == C["CONTAINER_SALT_SIZE"] and len(iv) == C["CONTAINER_IV_SIZE"]
    key = PBKDF2HMAC(algorithm=hashes.SHA1(), length=C["CONTAINER_KEY_SIZE"], salt=salt,
                     iterations=C["CONTAINER_KEY_ITERATIONS"]).derive(password.encode("utf-8"))
    decryptor = cbc(key, iv).decryptor()
    check_plain = decryptor.update(head[8:]) + decryptor.finalize()
    block = C["CONTAINER_BLOCK_SIZE"]
    fill = (-len(plain)) % block
    encryptor = cbc(key, iv).encryptor()
    cipher = encryptor.update(plain + rng.randbytes(fill)) + encryptor.finalize()
    body = head + bytes([len(check_hash)]) + check_hash.encode() + digest(check_hash, check_plain)
    body += bytes([fill]) + struct.pack(">I", len(cipher)) + cipher
    body += bytes([len(integrity_hash)]) + integrity_hash.encode() + digest(integrity_hash, body)
    return body, {"key": key.hex(), "iv": iv.hex(), "cipher": cipher, "plain": plain}


def make_delta(source, target, work):
    paths = [os.path.join(work, n) for n in ("source", "target", "rfc")]
    for path, data in zip(paths, (source, target)):
        with open(path, "wb") as f:
            f.write(data)
    subprocess.run(["xdelta3", "-e", "-f", "-S", "none", "-A", "-n", "-B", "524288", "-s", paths[0], paths[1],
                    paths[2]], check=True)
    with open(paths[2], "rb") as f:
        return mkrepo.convert(f.read())


def raw_deflate(data):
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    return compressor.compress(data) + compressor.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("outdir")
    parser.add_argument("--seed", type=int, default=33)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    os.makedirs(args.outdir, exist_ok=True)

    builds = [
        # a: 2048 bytes with its padding; b empty; c and d share a piece and d reaches into the last.
        Build("files", [{"name": "a", "size": 1500, "pad": 548}, {"name": "b", "size": 0},
                        {"name": "c", "size": 700}, {"name": "d", "size": 900, "pad": 448}], [], True, rng),
        # f has a hole in its middle and padding at its end; g is empty; the last piece is short.
        Build("ranges", [{"name": "e", "size": 1000}, {"name": "f", "size": 600}, {"name": "g", "size": 0},
                         {"name": "h", "size": 1300}],
              [(1000, 24), (1300, 100), (1724, 324), (3348, 100)], False, rng),
    ]
    rows = []

    def write(name, data):
        with open(os.path.join(args.outdir, name), "wb") as f:
            f.write(data)

    def case(name, build, index, flags, body, code=0, detail=0, password="", secrets=None):
        write(name + ".body", body)
        if code == 0:
            write(name + ".piece", build.layout(index))
        if secrets:
            write(name + ".key", secrets["key"].encode())
            write(name + ".iv", secrets["iv"].encode())
            write(name + ".cipher", secrets["cipher"])
            write(name + ".plain", secrets["plain"])
        rows.append("\t".join([name, build.name + ".json", str(index), str(flags), password or "-", str(code),
                               str(detail), name + ".body"]))

    for build in builds:
        write(build.name + ".json", json.dumps(build.document, indent=1).encode())
        for i in range(build.count):
            padded, compact = build.padded[i], build.compact[i]
            p = "%s-%d-" % (build.name, i)
            case(p + "padded", build, i, PAD, padded)
            case(p + "compact", build, i, 0, compact)
            case(p + "gzip", build, i, PAD | GZIP, gzip.compress(padded, mtime=0))
            case(p + "zlib", build, i, GZIP, zlib.compress(compact))
            body, secrets = container(padded, rng)
            case(p + "aes", build, i, PAD | AES256, body, password=PASSWORD, secrets=secrets)
            body, secrets = container(gzip.compress(compact, mtime=0), rng, check_hash="SHA1",
                                      integrity_hash="SHA256")
            case(p + "gzip-aes", build, i, GZIP | AES256, body, password=PASSWORD, secrets=secrets)
            # A header's flags win over the connection's (which here claim gzip and aes256 throughout).
            for flags in range(16):
                if flags & VCDIFF:
                    continue
                data = padded if flags & PAD else compact
                if flags & GZIP:
                    data = zlib.compress(data) if flags & PAD else gzip.compress(data, mtime=0)
                secrets = None
                if flags & AES256:
                    data, secrets = container(data, rng)
                case(p + "header-%d" % flags, build, i, GZIP | AES256, header(flags) + data,
                     password=PASSWORD if flags & AES256 else "", secrets=secrets)

    files, ranges = builds
    # Deltas: the last piece of each build from the piece before it, alone and inside gzip and a container.
    with tempfile.TemporaryDirectory() as work:
        for build in builds:
            last = build.count - 1
            delta = make_delta(build.compact[last - 1], build.compact[last], work)
            p = "%s-%d-" % (build.name, last)
            case(p + "delta", build, last, VCDIFF, header(VCDIFF, last - 1, 1) + delta)
            case(p + "delta-gzip", build, last, VCDIFF, header(VCDIFF | GZIP, last - 1, 1) + gzip.compress(delta))
            body, secrets = container(zlib.compress(delta), rng)
            case(p + "delta-gzip-aes", build, last, VCDIFF, header(VCDIFF | GZIP | AES256, last - 1, 1) + body,
                 password=PASSWORD, secrets=secrets)

    # Broken bodies, each with the error pair it must end in.
    padded = files.padded[0]
    case("broken-raw-deflate", files, 0, PAD | GZIP, raw_deflate(padded), 960, -3)
    case("broken-bomb", files, 0, PAD | GZIP, gzip.compress(bytes(1 << 20), mtime=0), 960, -5)
    flipped = bytearray(padded)
    flipped[100] ^= 0x40
    case("broken-flipped", files, 0, PAD, bytes(flipped), 979, 0)
    case("broken-short", files, 0, PAD, padded[:1000], 979, 0)
    case("broken-too-long", files, 0, PAD, padded * 10, 959, 0)
    case("broken-header", files, 0, GZIP, MAGIC + b"\x00", 989, 6)
    case("broken-delta-header", files, 0, GZIP, header(VCDIFF, 0, 1)[:8], 989, 6)
    case("broken-delta", files, 3, VCDIFF, header(VCDIFF, 2, 1) + b"\x00\x83", 988, 0)
    body, _ = container(padded, rng)
    case("broken-container-flipped", files, 0, PAD | AES256, body[:200] + bytes([body[200] ^ 1]) + body[201:], 989, 7,
         password=PASSWORD)
    case("broken-container-truncated", files, 0, PAD | AES256, body[:len(body) - 80], 989, 6, password=PASSWORD)
    # Only the integrity digest's last bytes are missing: read from the zeroed buffer beyond the body they would
    # merely mismatch, checked against the body's length they make the container malformed.
    case("broken-container-digest-cut", files, 0, PAD | AES256, body[:len(body) - 4], 989, 6, password=PASSWORD)
    data_length_at = 8 + 32 + 1 + 6 + 32 + 1
    longer = bytearray(body)
    struct.pack_into(">I", longer, data_length_at, struct.unpack_from(">I", body, data_length_at)[0] + 16)
    case("broken-container-length", files, 0, PAD | AES256, bytes(longer), 989, 6, password=PASSWORD)
    bad_check = bytearray(body)
    struct.pack_into(">H", bad_check, 6, 336)
    case("broken-container-keycheck", files, 0, PAD | AES256, bytes(bad_check), 989, 6, password=PASSWORD)
    case("broken-container-hash", files, 0, PAD | AES256, body[:40] + bytes([3]) + b"MD5" + body[47:], 989, 6,
         password=PASSWORD)
    # Containers without a key check: the right password reads them; a wrong one shows only in the decoded piece (a
    # digest or an inflate that fails) and is reported as the password's.
    body, secrets = container(files.padded[1], rng, check_length=0)
    case("files-1-nocheck-aes", files, 1, PAD | AES256, body, password=PASSWORD, secrets=secrets)
    case("broken-nocheck-wrong-password", files, 1, PAD | AES256, body, 989, 8, password="wrong")
    body, secrets = container(gzip.compress(files.compact[0], mtime=0), rng, check_hash="SHA1", check_length=0)
    case("files-0-nocheck-gzip-aes", files, 0, GZIP | AES256, body, password=PASSWORD, secrets=secrets)
    case("broken-nocheck-gzip-wrong-password", files, 0, GZIP | AES256, body, 989, 8, password="wrong")

    with open(os.path.join(args.outdir, "cases.tsv"), "w") as f:
        f.write("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
