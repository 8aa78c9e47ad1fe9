#!/usr/bin/env python3
# Writes the YAML document the YAML benchmark reads: a catalog of file records in block style with nested
# mappings, sequences, flow sequences, plain, quoted and escaped scalars, numbers, booleans and comments.
# Usage: genyaml.py OUTPUT [SIZE_IN_BYTES]   (default size: 5 MiB)
import sys


def record(i):
    return (
        f"  - name: dir{i % 97}/sub{i % 13}/file{i:06d}.bin\n"
        f"    size: {i * 4099 % 1000003}\n"
        f"    offset: {i * 65536}\n"
        f"    ratio: {(i % 1000) / 7:.6f}\n"
        f"    digest: {i * 2654435761:040x}\n"
        f"    executable: {'true' if i % 5 == 0 else 'false'}\n"
        f"    flags: [pad, gzip, {i % 3}]\n"
        f"    description: plain text of record {i} that runs on for a while, as descriptions do\n"
        f"    note: 'single quoted: record {i}'\n"
        f"    title: \"double \\\"quoted\\\" text\\twith escapes \\u00e9 {i}\"\n"
        f"    # a comment line inside record {i}\n"
        f"    tags:\n"
        f"      - alpha\n"
        f"      - beta-{i % 11}\n"
        f"    owner:\n"
        f"      id: {i % 1009}\n"
        f"      name: user{i % 1009}\n"
        f"      empty:\n"
    )


def document(size):
    parts = [
        "# benchmark catalog\n",
        "version: 3\n",
        "name: \"bench-catalog\"\n",
        "settings:\n  retries: 5\n  timeout: 30.5\n  enabled: true\n  mirrors: ['a.example', 'b.example']\n",
        "files:\n",
    ]
    total = sum(len(p) for p in parts)
    i = 0
    while total < size:
        r = record(i)
        parts.append(r)
        total += len(r)
        i += 1
    return "".join(parts)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: genyaml.py OUTPUT [SIZE_IN_BYTES]")
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 5 * 1024 * 1024
    with open(sys.argv[1], "w", encoding="utf-8", newline="\n") as f:
        f.write(document(size))
