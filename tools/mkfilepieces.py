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
    forms.tsv lists one form a line: folder, then the connection flags.
"""
import argparse
import gzip
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import mkpieces  # noqa: E402  the build layout

PIECE_SIZE = mkpieces.PIECE_SIZE
FORMS = [("padded", "pad"), ("compact", ""), ("gzip", "pad,gzip")]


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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("outdir")
    parser.add_argument("--seed", type=int, default=34)
    parser.add_argument("--files", type=int, default=12)
    parser.add_argument("--max-size", type=int, default=3000)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    os.makedirs(args.outdir, exist_ok=True)
    entries = plan_files(rng, args.files, args.max_size)
    build = mkpieces.Build("build", entries, [], True, rng)
    with open(os.path.join(args.outdir, "build.json"), "w") as f:
        f.write(mkpieces.json.dumps(build.document, indent=1))
    write_tree(build, entries, os.path.join(args.outdir, "tree"))
    for form, _ in FORMS:
        for index in range(build.count):
            digest = mkpieces.digest("SHA1", build.padded[index]).hex()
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
