#!/usr/bin/python3
"""A served repository of two builds for the end-to-end Synchronize scenarios (python3-cryptography, python3-jwt and
xdelta3).

mksyncrepo.py OUTDIR [--seed S] [--keys DIR]
    Writes OUTDIR, the root that tools/repo_server.py serves (16 KiB pieces):
        build1/, build1.json     build 1 installed, and its metafile (id "build-1")
        build2/, build2.json     build 2 as it must be installed, and its metafile (id "build-2"); the two share
                                 their leading files byte for byte, build 2 edits one file, adds two and drops two
        store/                   an "httpPiece" store of build 2 (connection flags "pad,gzip,vcdiff,aes256"): every
                                 piece under the piece template, opening with a piece header, in turn padded,
                                 gzip, enciphered, and enciphered around gzip; and every piece that is not in
                                 place in build 1 as a delta against a run of build 1's pieces (made by xdelta3,
                                 some of them inside gzip or a container) under the delta template, but one
        base/build-2/catalog.json, base/build-2/build-1/catalog.json
                                 the plain and the update-path catalog: the store as "remote", and "local" and
                                 "pending" connections that the repository must not obey
        catalog-http.json        a catalog whose store is build2/ itself ("http", byte ranges of the files)
        alias.json, alias-other.json
                                 the alias with the repository name "game", and one without it
        signed/                  build2.jws and catalog.jws (its metafile the signed one), and catalog.expired.jws,
                                 signed ES256 with the test key (kid "ec-256")
        faults/badsource.vexeldelta
                                 a delta whose source pieces lie beyond build 1
        ignore.json              the ignore list of the install folder: cfg/user.cfg, which build 2 drops
        names.json               named request paths for the scenarios: "piece.first", "delta.first",
                                 "delta.missing" (the delta left out) with "piece.missing" (its whole piece),
                                 "pieces" (build 2's piece paths by index) and "masked" (the piece and delta paths
                                 of the pieces already in place, which an update must not ask for)
        pieces.txt               build 2's piece paths again, one a line by index
    Documents name the server as {baseUrl} and scratch places as {work}: the client expands them.

mksyncrepo.py OUTDIR --scenarios TABLE
    Also writes each scenario of the table (tests/data/repository/scenarios.json: its defaults, then each
    scenario's own keys) as OUTDIR/scenarios/NAME/: config.json (the defaults' config with the scenario's merged
    over it), rules.json (the server's fault rules), args.txt (repodriver's arguments, one a line) and expect.txt
    (one "key<TAB>value" a line, a list as one line per item, with installed and timeout among them), the names of
    names.json, the password and the key set put in; OUTDIR/scenarios/list.txt lists the names.
"""
import argparse
import base64
import gzip
import hashlib
import json
import os
import random
import shutil
import sys
import tempfile
import zlib

import jwt
from cryptography.hazmat.primitives import serialization

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mkfilepieces  # noqa: E402  the build layout and tree writer
import mkpieces  # noqa: E402  piece headers, containers and xdelta3 deltas

PIECE_SIZE = 16384
mkfilepieces.PIECE_SIZE = PIECE_SIZE  # the layout helpers read it at each call
PAD, GZIP, VCDIFF, AES256 = mkpieces.PAD, mkpieces.GZIP, mkpieces.VCDIFF, mkpieces.AES256
STORE_FLAGS = "pad,gzip,vcdiff,aes256"


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def builds(rng):
    padded = mkfilepieces.padded
    mtime = 1650000000.5
    big = mkfilepieces.text(rng, 120000)
    lead = [padded({"name": "lead/a.bin", "data": rng.randbytes(40000), "mtime": mtime}),
            padded({"name": "lead/b.txt", "data": mkfilepieces.text(rng, 20000), "mtime": mtime + 1}),
            {"name": "empty.txt", "data": b"", "mtime": mtime + 2}]
    link = {"name": "docs/latest", "data": b"", "attr": 8, "link": "../data/big.dat"}
    old = [dict(e) for e in lead] + [
        padded({"name": "data/big.dat", "data": big, "mtime": mtime + 3}),
        padded({"name": "old/gone/deep.bin", "data": rng.randbytes(5000), "mtime": mtime + 4}),
        padded({"name": "cfg/user.cfg", "data": mkfilepieces.text(rng, 300), "mtime": mtime + 5}, True), link]
    edited = bytearray(big)
    for _ in range(6):
        at = rng.randrange(len(edited))
        edited[at:at + rng.randint(0, 40)] = rng.randbytes(rng.randint(1, 60))
    new = [dict(e) for e in lead] + [
        padded({"name": "data/big.dat", "data": bytes(edited), "mtime": mtime + 10}),
        padded({"name": "data/more.dat", "data": big[2000:50000] + mkfilepieces.text(rng, 5000),
                "mtime": mtime + 11}),
        padded({"name": "bin/tool", "data": rng.randbytes(10000), "mtime": mtime + 12, "attr": 1}, True), dict(link)]
    return old, new


def piece_path(build, index):
    digest = build.digest(index)
    return "store/pieces/%s/%s.vexelpiece" % (digest[:2], digest)


def delta_path(build, index):
    return "store/delta/build-2/build-1/%s.vexeldelta" % build.digest(index)


def stored_piece(build, index, rng):
    padded, compact = build.padded[index], build.compact[index]
    form = index % 4
    if form == 0:
        return mkpieces.header(PAD) + padded
    if form == 1:
        return mkpieces.header(PAD | GZIP) + gzip.compress(padded, mtime=0)
    if form == 2:
        return mkpieces.header(PAD | AES256) + mkpieces.container(padded, rng)[0]
    return mkpieces.header(GZIP | AES256) + mkpieces.container(gzip.compress(compact, mtime=0), rng)[0]


def stored_delta(delta, first, count, form, rng):
    if form == 0:
        return mkpieces.header(VCDIFF, first, count) + delta
    if form == 1:
        return mkpieces.header(VCDIFF | GZIP, first, count) + gzip.compress(delta, mtime=0)
    return mkpieces.header(VCDIFF | GZIP | AES256, first, count) + mkpieces.container(zlib.compress(delta), rng)[0]


def catalog(build_file, remote, work_name):
    return {"id": "build-2", "metafile": "{baseUrl}" + build_file,
            "config": {"remote": remote,
                       "local": {"type": "file", "path": "{work}/" + work_name + "-local"},
                       "pending": {"type": "filePiece", "flags": "pad", "path": "{work}/" + work_name + "-pending"}}}


def substitute(value, names):
    if isinstance(value, str):
        for key, text in names.items():
            if isinstance(text, str):
                value = value.replace("{%s}" % key, text)
        return value
    if isinstance(value, list):
        return [substitute(v, names) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v, names) for k, v in value.items()}
    return value


def write_scenarios(out, table_path, names):
    with open(table_path) as f:
        table = json.load(f)
    defaults = table["defaults"]
    listed = []
    for scenario in table["scenarios"]:
        merged = dict(defaults, **{k: v for k, v in scenario.items() if k != "config"})
        merged["config"] = dict(defaults["config"], **scenario.get("config", {}))
        merged = substitute(merged, names)
        folder = os.path.join(out, "scenarios", scenario["name"])
        write(os.path.join(folder, "config.json"), json.dumps(merged["config"], indent=1))
        write(os.path.join(folder, "rules.json"), json.dumps(merged["rules"], indent=1))
        write(os.path.join(folder, "args.txt"), "".join(a + "\n" for a in merged["args"]))
        expect = dict(merged["expect"], installed=merged["installed"], timeout=merged["timeout"])
        lines = []
        if "unrequestedNames" in expect:
            expect["unrequested"] = expect.get("unrequested", []) + names[expect.pop("unrequestedNames")]
        for key, value in expect.items():
            for item in value if isinstance(value, list) else [value]:
                if item is not None:
                    lines.append("%s\t%s\n" % (key, int(item) if isinstance(item, bool) else item))
        write(os.path.join(folder, "expect.txt"), "".join(lines))
        listed.append(scenario["name"])
    write(os.path.join(out, "scenarios", "list.txt"), "".join(n + "\n" for n in listed))


def update_bench(out, size, edits, piece_size, rng):
    old = rng.randbytes(size)
    new = bytearray(old)
    for _ in range(edits):
        n = rng.randint(1, 100)
        at = rng.randrange(size - n)
        new[at:at + n] = rng.randbytes(n)
    new = bytes(new)
    count = -(-size // piece_size)
    for name, data in (("1", old), ("2", new)):
        pieces = [data[i * piece_size:(i + 1) * piece_size] for i in range(count)]
        pieces[-1] += bytes(count * piece_size - size)
        digests = [hashlib.sha1(p).digest() for p in pieces]
        document = {"id": "build-" + name, "files": [{"name": "big.bin", "size": size, "mtime": 1650000000.0,
                                                      "pad": count * piece_size - size}],
                    "pieces": {"size": piece_size, "algorithm": "SHA1", "hashPadding": True,
                               "digests": [base64.b64encode(d).decode() for d in digests]}}
        write(os.path.join(out, "build%s.json" % name), json.dumps(document))
        write(os.path.join(out, "build" + name, "big.bin"), data)
        os.utime(os.path.join(out, "build" + name, "big.bin"), (1650000000, 1650000000))
        if name == "1":
            old_pieces = pieces
            continue
        with tempfile.TemporaryDirectory() as work:
            for i, piece in enumerate(pieces):
                hex_digest = digests[i].hex()
                write(os.path.join(out, "store", "pieces", hex_digest[:2], hex_digest + ".vexelpiece"),
                      mkpieces.header(PAD) + piece)
                delta = mkpieces.make_delta(old_pieces[i], piece, work)
                write(os.path.join(out, "store", "delta", "build-2", "build-1", hex_digest + ".vexeldelta"),
                      mkpieces.header(VCDIFF, i, 1) + delta)
    store = {"type": "httpPiece", "flags": "pad,vcdiff", "url": "{baseUrl}store/"}
    write(os.path.join(out, "base", "build-2", "build-1", "catalog.json"),
          json.dumps({"id": "build-2", "metafile": "{baseUrl}build2.json", "config": {"remote": store}}))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("outdir")
    parser.add_argument("--seed", type=int, default=38)
    parser.add_argument("--keys", default=os.path.join(HERE, "..", "tests", "data", "jws"))
    parser.add_argument("--scenarios")
    parser.add_argument("--update-bench", type=int)
    parser.add_argument("--edits", type=int, default=200)
    parser.add_argument("--piece-size", type=int, default=4194304)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    out = args.outdir
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    if args.update_bench:
        update_bench(out, args.update_bench, args.edits, args.piece_size, rng)
        return

    old_entries, new_entries = builds(rng)
    old, new = mkfilepieces.Laid("1", old_entries), mkfilepieces.Laid("2", new_entries)
    for name, build, entries in (("build1", old, old_entries), ("build2", new, new_entries)):
        write(os.path.join(out, name + ".json"), json.dumps(build.document, indent=1))
        mkfilepieces.write_tree(build, [dict(e, size=len(e["data"])) for e in entries], os.path.join(out, name))

    # Pieces in place: the same digest at the same index in both builds (the leading files).
    in_place = [i for i in range(min(old.count, new.count)) if old.padded[i] == new.padded[i]]
    names = {"pieces": ["/" + piece_path(new, i) for i in range(new.count)],
             "masked": ["/" + p for i in in_place for p in (piece_path(new, i), delta_path(new, i))]}
    for i in range(new.count):
        write(os.path.join(out, piece_path(new, i)), stored_piece(new, i, rng))
    changed = [i for i in range(new.count) if i not in in_place]
    missing = changed[1]
    with tempfile.TemporaryDirectory() as work:
        for k, i in enumerate(changed):
            # A run of up to three of build 1's pieces from the edited file's first piece on, near the same place.
            first = min(max(in_place[-1] + 1, i - 1), old.count - 3)
            delta = mkpieces.make_delta(b"".join(old.compact[first:first + 3]), new.compact[i], work)
            if k == 0:
                names["delta.first"] = "/" + delta_path(new, i)
                write(os.path.join(out, "faults", "badsource.vexeldelta"),
                      stored_delta(delta, old.count + 5, 3, 0, rng))
            if i != missing:
                write(os.path.join(out, delta_path(new, i)), stored_delta(delta, first, 3, k % 3, rng))
    names["delta.missing"] = "/" + delta_path(new, missing)
    names["piece.missing"] = "/" + piece_path(new, missing)
    names["piece.first"] = names["pieces"][0]

    store = {"type": "httpPiece", "flags": STORE_FLAGS, "url": "{baseUrl}store/"}
    for path in ("base/build-2/catalog.json", "base/build-2/build-1/catalog.json"):
        write(os.path.join(out, path), json.dumps(catalog("build2.json", store, "catalog"), indent=1))
    write(os.path.join(out, "catalog-http.json"),
          json.dumps(catalog("build2.json", {"type": "http", "url": "{baseUrl}build2/"}, "catalog"), indent=1))
    write(os.path.join(out, "alias.json"), json.dumps({"other": "build-9", "game": "build-2"}))
    write(os.path.join(out, "alias-other.json"), json.dumps({"other": "build-9"}))
    with open(os.path.join(args.keys, "ec256.key"), "rb") as f:
        key = serialization.load_pem_private_key(f.read(), None)

    def sign(document, expiry):
        return jwt.encode(dict(document, exp=expiry), key, algorithm="ES256", headers={"kid": "ec-256"})

    signed = catalog("signed/build2.jws", store, "catalog")
    write(os.path.join(out, "signed", "build2.jws"), sign(new.document, 4102444800))
    write(os.path.join(out, "signed", "catalog.jws"), sign(signed, 4102444800))
    write(os.path.join(out, "signed", "catalog.expired.jws"), sign(signed, 946684800))
    write(os.path.join(out, "ignore.json"), json.dumps(["cfg/user.cfg"]))
    write(os.path.join(out, "names.json"), json.dumps(names, indent=1))
    write(os.path.join(out, "pieces.txt"), "".join(p + "\n" for p in names["pieces"]))
    if args.scenarios:
        names.update({"password": mkpieces.PASSWORD, "keys": os.path.abspath(os.path.join(args.keys, "jwks.json"))})
        write_scenarios(out, args.scenarios, names)


if __name__ == "__main__":
    main()
