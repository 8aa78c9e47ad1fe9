#!/usr/bin/env python3
"""File-piece folders of a build, for the file storage's copy tests and benchmarks.

mkfilepieces.py OUTDIR [--seed S] [--files N] [--max-size B]
    Writes build.json (a metafile: nested folders, files that share pieces, an empty file, read-only files, a link,
    modification times with fractions of a second), tree/ (the build as installed files: what a copy into an empty
    folder must give, modification times and read-only bits set), and one folder per stored form with every piece at
    the path of the default piece template pieces/<first two digits>/<digest>.vexelpiece:
        padded/   pieces with their padding        (connection flags "pad")
        compact/  the file data alone              (flags "")
        gzip/     gzip streams of padded pieces    (flags "pad,gzip")
        aes256/   enciphered containers of padded pieces, password mkpieces.PASSWORD (flags "pad,aes256")
    forms.tsv lists one form a line: folder, then the connection flags.

mkfilepieces.py OUTDIR --update [--seed S]
    Writes an update between two builds: build1.json and build1/ (the installed tree), build2.json and build2/ (what
    the update must give), and pieces/, a piece folder of build 2 (connection flags "pad,vcdiff") under the piece
    names alone: every piece opens with a piece header, whole pieces padded (header flags "pad"), and the pieces of
    the changed files as deltas against runs of build 1's pieces (header flags "vcdiff" with the source range), made
    in turn by the team's encoder and by xdelta3; neighbouring deltas share source pieces. The two builds share
    their leading files byte for byte (same algorithm, same pieces), build 2 renames a file in case only and drops
    one, and adds two.
"""
import argparse
import gzip
import hashlib
import os
import random
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mkpieces  # noqa: E402  the build layout
import mkrepo  # noqa: E402  the team's delta encoder

PIECE_SIZE = mkpieces.PIECE_SIZE
FORMS = [("padded", "pad"), ("compact", ""), ("gzip", "pad,gzip"), ("aes256", "pad,aes256")]


def plan_files(rng, count, max_size):
    """Entries with sizes and pads such that no pad crosses a piece and the content ends on a piece boundary."""
    folders = ["", "bin/", "data/", "data/deep/er/", "docs/"]
    entries = []
    total = 0
    for i in range(count):
        size = 0 if i == 1 else rng.randint(1, max_size)
        entry = {"name": "%sfile%02d.%s" % (rng.choice(folders), i, rng.choice(["bin", "txt", "dat"])), "size": size,
                 "mtime": 1500000000 + rng.randint(0, 10 ** 8) + rng.randint(0, 999999) / 1e6}
        if i % 5 == 3:
            entry["attr"] = 1
        total += size
        # Now and then, and at the end, the rest of the piece is this file's padding.
        if (rng.random() < 0.4 or i == count - 1) and total % PIECE_SIZE:
            entry["pad"] = PIECE_SIZE - total % PIECE_SIZE
            total += entry["pad"]
        entries.append(entry)
    entries.append({"name": "docs/latest", "size": 0, "attr": 8, "link": os.path.basename(entries[0]["name"])
                    if entries[0]["name"].startswith("docs/") else "../" + entries[0]["name"]})
    return entries


def write_tree(build, entries, root):
    offset = 0
    for entry in entries:
        path = os.path.join(root, entry["name"])
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if entry.get("attr", 0) & 8:
            os.symlink(entry["link"], path)
            continue
        with open(path, "wb") as f:
            f.write(build.content[offset:offset + entry["size"]])
        offset += entry["size"] + entry.get("pad", 0)
        ns = round(entry["mtime"] * 1e9)
        os.utime(path, ns=(ns, ns))
        if entry.get("attr", 0) & 1:
            os.chmod(path, 0o444)


class Laid:
    """A build from entries with their bytes: content, padded and compact pieces, the metafile document."""

    def __init__(self, name, entries):
        content, is_pad = bytearray(), []
        for entry in entries:
            content += entry["data"] + bytes(entry.get("pad", 0))
            is_pad += [False] * len(entry["data"]) + [True] * entry.get("pad", 0)
        self.content = bytes(content)
        self.count = -(-len(content) // PIECE_SIZE)
        span = [(i * PIECE_SIZE, (i + 1) * PIECE_SIZE) for i in range(self.count)]
        self.padded = [self.content[a:b] for a, b in span]
        self.compact = [bytes(c for c, p in zip(self.content[a:b], is_pad[a:b]) if not p) for a, b in span]
        files = [{k: v for k, v in entry.items() if k != "data"} | {"size": len(entry["data"])} for entry in entries]
        digests = [mkpieces.base64.b64encode(hashlib.sha1(piece).digest()).decode() for piece in self.padded]
        self.document = {"id": "build-" + name, "files": files,
                         "pieces": {"size": PIECE_SIZE, "algorithm": "SHA1", "hashPadding": True, "digests": digests}}

    def digest(self, index):
        return hashlib.sha1(self.padded[index]).hexdigest()


def padded(entry, last=False):
    """The entry with the padding that ends it on a piece boundary (the content's length is kept a multiple)."""
    room = -len(entry["data"]) % PIECE_SIZE
    if room or last:
        entry["pad"] = room
    return entry


def edit(data, rng):
    out = bytearray(data)
    for _ in range(4):
        at = rng.randrange(len(out))
        if rng.random() < 0.5:
            out[at:at] = rng.randbytes(rng.randint(1, 60))
        else:
            del out[at:at + rng.randint(1, 60)]
    return bytes(out)


def text(rng, size):
    words = [b"alpha ", b"beta ", b"gamma ", b"delta ", b"epsilon\n", b"zeta "]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words)
    return bytes(out[:size])


def xdelta3_delta(source, target):
    with tempfile.TemporaryDirectory() as work:
        return mkpieces.make_delta(source, target, work)


def update(outdir, rng):
    big = text(rng, 6000)
    mtime = 1600000000.25
    lead = [padded({"name": "lead1.bin", "data": rng.randbytes(3000), "mtime": mtime}),
            padded({"name": "aa/lead2.txt", "data": text(rng, 1024), "mtime": mtime + 1})]
    readme = text(rng, 500)
    old_entries = [dict(e) for e in lead] + [
        padded({"name": "data/big.dat", "data": big, "mtime": mtime + 2}),
        padded({"name": "docs/Readme.txt", "data": readme, "mtime": mtime + 3}),
        padded({"name": "old/gone.bin", "data": rng.randbytes(800), "mtime": mtime + 4}, True)]
    old = Laid("1", old_entries)
    changed = ["data/big.dat", "data/more.dat"]
    new_entries = [dict(e) for e in lead] + [
        padded({"name": "data/big.dat", "data": edit(big, rng), "mtime": mtime + 10}),
        padded({"name": "data/more.dat", "data": big[1000:4000] + text(rng, 700), "mtime": mtime + 11}),
        padded({"name": "docs/README.txt", "data": readme, "mtime": mtime + 3, "attr": 1}),
        padded({"name": "new/fresh.bin", "data": rng.randbytes(1500), "mtime": mtime + 12}, True)]
    new = Laid("2", new_entries)
    for name, build, entries in (("build1", old, old_entries), ("build2", new, new_entries)):
        with open(os.path.join(outdir, name + ".json"), "w") as f:
            f.write(mkpieces.json.dumps(build.document, indent=1))
        write_tree(build, [dict(e, size=len(e["data"])) for e in entries], os.path.join(outdir, name))
    # The pieces of build 2 that hold changed files come as deltas against the run of build 1's pieces that held
    # big.dat (pieces 4 to 9), three at a time, each run overlapping the last.
    offset, delta_pieces = 0, set()
    for entry in new_entries:
        size = len(entry["data"]) + entry.get("pad", 0)
        if entry["name"] in changed:
            delta_pieces.update(range(offset // PIECE_SIZE, (offset + size) // PIECE_SIZE))
        offset += size
    made = 0
    for index in range(new.count):
        if index in delta_pieces:
            first = 4 + min(made, 4)
            count = min(3, 10 - first)
            source = b"".join(old.compact[first:first + count])
            if made % 2 == 0:
                delta, _ = mkrepo.own_delta(source, new.compact[index], rng, (first, count))
            else:
                delta = xdelta3_delta(source, new.compact[index])
            body = mkpieces.header(mkpieces.VCDIFF, first, count) + delta
            made += 1
        else:
            body = mkpieces.header(mkpieces.PAD) + new.padded[index]
        digest = new.digest(index)
        path = os.path.join(outdir, "pieces", "pieces", digest[:2], digest + ".vexelpiece")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(body)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("outdir")
    parser.add_argument("--seed", type=int, default=34)
    parser.add_argument("--files", type=int, default=12)
    parser.add_argument("--max-size", type=int, default=3000)
    parser.add_argument("--update", action="store_true")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    os.makedirs(args.outdir, exist_ok=True)
    if args.update:
        update(args.outdir, rng)
        return
    entries = plan_files(rng, args.files, args.max_size)
    build = mkpieces.Build("build", entries, [], True, rng)
    with open(os.path.join(args.outdir, "build.json"), "w") as f:
        f.write(mkpieces.json.dumps(build.document, indent=1))
    write_tree(build, entries, os.path.join(args.outdir, "tree"))
    container_rng = random.Random(args.seed + 1)  # the other forms stay as they were without this one
    for form, _ in FORMS:
        for index in range(build.count):
            digest = mkpieces.digest("SHA1", build.padded[index]).hex()
            if form == "aes256":
                body = mkpieces.container(build.padded[index], container_rng)[0]
            else:
                body = {"padded": build.padded[index], "compact": build.compact[index],
                        "gzip": gzip.compress(build.padded[index], mtime=0)}[form]
            path = os.path.join(args.outdir, form, "pieces", digest[:2], digest + ".vexelpiece")
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(body)
    with open(os.path.join(args.outdir, "forms.tsv"), "w") as f:
        f.write("".join("%s\t%s\n" % form for form in FORMS))


if __name__ == "__main__":
    main()
