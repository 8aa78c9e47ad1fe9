#!/usr/bin/env python3
# Writes a JSON document shaped like a content metafile (a build record with a long list of file entries, each with
# names, sizes, digests and piece lists) for benchmarks and manual checks. Deterministic for a given size and seed.
import argparse
import json
import random
import sys


def make_document(entries, seed):
    rng = random.Random(seed)
    folders = ["bin", "data/maps", "data/sound", "locale/de-DE", "shaders/cache", "textures/hd", "\u00e9t\u00e9"]
    files = []
    offset = 0
    for i in range(entries):
        size = rng.randrange(0, 4 << 20)
        files.append({
            "name": "%s/file_%06d.%s" % (rng.choice(folders), i, rng.choice(["bin", "pak", "dat", "json"])),
            "size": size,
            "offset": offset,
            "digest": "%040x" % rng.getrandbits(160),
            "flags": rng.choice([0, 0, 0, 1, 4]),
            "modified": 1.7e9 + rng.random() * 1e7,
            "pieces": [rng.randrange(0, 1 << 20) for _ in range(rng.randrange(1, 4))],
            "executable": rng.random() < 0.1,
        })
        offset += size
    return {"version": "1.4.2910", "pieceSize": 1048576, "build": {"id": seed, "channel": "live"}, "files": files}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("output", help="file to write, '-' for standard output")
    parser.add_argument("--entries", type=int, default=40000, help="number of file entries (40000: about 9 MB)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    text = json.dumps(make_document(args.entries, args.seed), ensure_ascii=False, separators=(",", ":"))
    if args.output == "-":
        sys.stdout.write(text)
    else:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
