#!/usr/bin/env python3
"""The team's fixture generator for the content repository.

vcdiff-cases OUTDIR --count N --seed S
    Writes N cases (case-NNN.source, .target, .rfc, .expected, .delta): a random source, a target made from it by
    scattered edits, xdelta3's plain delta of it (.rfc), what `xdelta3 -d` makes of that (.expected), and the delta
    converted into the repository's delta format.
convert RFCDELTA SOURCE OUT
    Converts one plain xdelta3 delta (one window) into the repository's delta format.
"""
import argparse
import os
import random
import subprocess
import sys

NOOP, ADD, RUN, COPY = 0, 1, 2, 3


def default_code_table():
    table = [((RUN, 0, 0), (NOOP, 0, 0)), ((ADD, 0, 0), (NOOP, 0, 0))]
    table += [((ADD, s, 0), (NOOP, 0, 0)) for s in range(1, 18)]
    for mode in range(9):
        table.append(((COPY, 0, mode), (NOOP, 0, 0)))
        table += [((COPY, s, mode), (NOOP, 0, 0)) for s in range(4, 19)]
    for mode in range(6):
        table += [((ADD, a, 0), (COPY, c, mode)) for a in range(1, 5) for c in range(4, 7)]
    for mode in range(6, 9):
        table += [((ADD, a, 0), (COPY, 4, mode)) for a in range(1, 5)]
    table += [((COPY, 4, mode), (ADD, 1, 0)) for mode in range(9)]
    assert len(table) == 256
    return table


CODE_TABLE = default_code_table()
OPCODE_OF = {}
for _op, _entry in enumerate(CODE_TABLE):
    OPCODE_OF.setdefault(_entry, _op)


class Reader:
    def __init__(self, data, at=0):
        self.data, self.at = data, at

    def byte(self):
        if self.at >= len(self.data):
            raise ValueError("delta ends early")
        self.at += 1
        return self.data[self.at - 1]

    def varint(self):
        value = 0
        while True:
            b = self.byte()
            value = (value << 7) | (b & 0x7F)
            if not b & 0x80:
                return value

    def take(self, n):
        if self.at + n > len(self.data):
            raise ValueError("section ends early")
        self.at += n
        return self.data[self.at - n:self.at]


def varint(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


class Cache:
    def __init__(self):
        self.near, self.next, self.same = [0] * 4, 0, [0] * 768

    def update(self, address):
        self.near[self.next] = address
        self.next = (self.next + 1) % 4
        self.same[address % 768] = address

    def decode(self, here, mode, reader):
        if mode == 0:
            address = reader.varint()
        elif mode == 1:
            address = here - reader.varint()
        elif mode < 6:
            address = self.near[mode - 2] + reader.varint()
        else:
            address = self.same[(mode - 6) * 256 + reader.byte()]
        self.update(address)
        return address


def convert(rfc):
    """The xdelta3 delta `rfc` (header, one window) in the repository's format."""
    r = Reader(rfc)
    if bytes(r.take(4)) != b"\xd6\xc3\xc4\x00":
        raise ValueError("not a VCDIFF file")
    if r.byte() != 0:
        raise ValueError("header indicator must be 0 (no secondary compressor, code table or app header)")
    indicator = r.byte()
    if indicator & 0x02:
        raise ValueError("target-sourced windows are not converted")
    if indicator & 0x01:
        segment_size, segment_position = r.varint(), r.varint()
    else:
        segment_size, segment_position = 0, 0
    r.varint()  # delta encoding length
    target_length = r.varint()
    if r.byte() != 0:
        raise ValueError("compressed sections")
    data_length, inst_length, addr_length = r.varint(), r.varint(), r.varint()
    if indicator & 0x04:
        r.take(4)
    data = r.take(data_length)
    inst = Reader(r.take(inst_length))
    addr = Reader(r.take(addr_length))
    if r.at != len(rfc):
        raise ValueError("more than one window")

    # The segment starts at segment_position of the source; the new segment starts at 0 and is that much longer.
    # Near and here offsets move with every address; self addresses get the shift added; same entries are hashed by
    # value and become self addresses.
    cache = Cache()
    shift = segment_position
    out_data, out_inst, out_addr = bytearray(), bytearray(), bytearray()
    data_at, position = 0, 0
    while inst.at < len(inst.data):
        opcode = inst.byte()
        halves = list(CODE_TABLE[opcode])
        sizes = []
        extra = bytearray()
        for i, (kind, size, mode) in enumerate(halves):
            if kind == NOOP:
                sizes.append(0)
                continue
            if size == 0:
                size = inst.varint()
                extra += varint(size)
            sizes.append(size)
            if kind == ADD:
                out_data += data[data_at:data_at + size]
                data_at += size
            elif kind == RUN:
                extra.append(data[data_at])
                data_at += 1
            elif kind == COPY:
                here = segment_size + position
                before = addr.at
                address = cache.decode(here, mode, addr)
                if shift and mode >= 6:
                    halves[i] = (COPY, halves[i][1], 0)
                    mode = 0
                if mode == 0:
                    out_addr += varint(address + shift)
                else:
                    out_addr += addr.data[before:addr.at]
            position += size
        new_opcode = OPCODE_OF[tuple(halves)]
        out_inst.append(new_opcode)
        out_inst += extra
    if position != target_length:
        raise ValueError("window decodes to %d bytes, not %d" % (position, target_length))
    window = bytearray([0])
    for value in (segment_size + shift, 0, target_length, 0, len(out_data), len(out_inst), len(out_addr)):
        window += varint(value)
    return bytes(window + out_data + out_inst + out_addr)


def edit(source, rng, edits):
    target = bytearray(source)
    for _ in range(edits):
        kind = rng.randrange(4)
        at = rng.randrange(len(target) + 1)
        n = rng.randrange(1, 200)
        if kind == 0:
            target[at:at] = rng.randbytes(n)
        elif kind == 1:
            del target[at:at + n]
        elif kind == 2:
            target[at:at] = bytes([rng.randrange(256)]) * n
        else:
            start = rng.randrange(len(target) + 1)
            target[at:at] = target[start:start + n]
    return bytes(target)


def vcdiff_cases(outdir, count, seed):
    rng = random.Random(seed)
    os.makedirs(outdir, exist_ok=True)
    for i in range(count):
        size = rng.choice([0, 1, 100, 1000, 5000, 40000, 120000])
        blocks = [rng.randbytes(64) for _ in range(8)]
        source = b"".join(rng.choice(blocks) if rng.random() < 0.3 else rng.randbytes(64)
                          for _ in range(size // 64 + 1))[:size]
        target = edit(source, rng, rng.randrange(0, 30)) if source else rng.randbytes(rng.randrange(1, 3000))
        if rng.random() < 0.2:
            target = target + target[: len(target) // 2]
        base = os.path.join(outdir, "case-%03d" % i)
        for suffix, content in ((".source", source), (".target", target)):
            with open(base + suffix, "wb") as f:
                f.write(content)
        # -B only sizes the encoder's source buffer (its default costs a large allocation per run); the delta is
        # the same.
        subprocess.run(["xdelta3", "-e", "-f", "-S", "none", "-A", "-n", "-B", "524288", "-s", base + ".source",
                        base + ".target", base + ".rfc"], check=True)
        subprocess.run(["xdelta3", "-d", "-f", "-s", base + ".source", base + ".rfc", base + ".expected"], check=True)
        with open(base + ".rfc", "rb") as f:
            rfc = f.read()
        with open(base + ".delta", "wb") as f:
            f.write(convert(rfc))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("vcdiff-cases")
    p.add_argument("outdir")
    p.add_argument("--count", type=int, default=100)
    p.add_argument("--seed", type=int, default=1)
    p = sub.add_parser("convert")
    p.add_argument("rfc")
    p.add_argument("out")
    args = parser.parse_args()
    if args.command == "vcdiff-cases":
        vcdiff_cases(args.outdir, args.count, args.seed)
    else:
        with open(args.rfc, "rb") as f:
            delta = convert(f.read())
        with open(args.out, "wb") as f:
            f.write(delta)
    return 0


if __name__ == "__main__":
    sys.exit(main())
