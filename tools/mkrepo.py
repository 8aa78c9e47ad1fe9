#!/usr/bin/env python3
"""The team's fixture generator for the content repository.

vcdiff-cases OUTDIR --count N [--own-count M] --seed S
    Writes N cases (case-NNN.source, .target, .rfc, .expected, .delta): a source, a target made from it by edits, a
    plain delta of it (.rfc), what `xdelta3 -d` makes of that (.expected), and the same delta in the repository's
    delta format (.delta). The source is random bytes and xdelta3 encodes. Then M cases in OUTDIR/own that this
    generator encodes: the source is 0 to 4 source pieces laid end to end, the window names them, and the
    instructions use every address mode.
convert RFCDELTA OUT
    Converts one plain xdelta3 delta (one window) into the repository's delta format.
metafiles OUTDIR --count N --seed S [--folder DIR]...
    Writes N metafiles (case-NNN.json) of random builds in both padding layouts, then two of each folder's build
    (one per layout), each with the geometry it must load to (case-NNN.geometry.json, in the form
    `repodriver metafile` prints).
build OUTDIR (--seed S | --folder DIR [--old-folder DIR]) [--layout pad|ranges] [--piece-size N]
      [--algorithm NAME] [--no-hash-padding]
    Writes the metafile of one build (metafile.json, geometry.json) from a random tree or a folder; with an old
    folder also the old build's (old/metafile.json) and a delta for every piece of the new build against a run of
    the old build's pieces (deltas/delta-NNNNN.delta, with .rfc, .source and .target for `xdelta3 -d`).
demo OUTDIR [--seed S] [--build 1|2]
    Writes the demo's repository, served as it stands: the two builds of `mkfilepieces.py --update` (build1/ and
    build2/ as installed trees, build1.json and build2.json, pieces/ with build 2's pieces whole and, under
    pieces/delta/build-2/build-1/, the same pieces as the update fetches them, deltas against build 1 among
    them), catalog1.json (build 1 from its files, storage "http") and catalog2.json (build 2 from the pieces,
    storage "httpPiece"), and catalog.json, a copy of the catalog of --build (default 1). The catalogs name the
    server as "{demoRepository}", the macro the demo's workflow sets from the program's option --demorepo.
"""
import argparse
import base64
import hashlib
import json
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


# The generator's own encoder. Instructions are (kind, size, address or payload): ADD carries its bytes, RUN its
# byte, COPY its address in the window's address space (source bytes first, then the target).

def match_length(data, a, b, limit):
    """How many bytes from data[a:] equal those from data[b:], at most limit."""
    n, step = 0, 64
    while n < limit:
        k = min(step, limit - n)
        if data[a + n:a + n + k] == data[b + n:b + n + k]:
            n += k
            step *= 2
        elif k == 1:
            break
        else:
            step = k // 2
    return n


def diff(source, target, rng):
    """Greedy instructions that make target from source: RUNs, source and target COPYs (overlapping ones too), ADDs.
    Matches come from the first or the latest place a 4-byte key was seen, so that some addresses repeat."""
    data = source + target
    base = len(source)
    first, latest = {}, {}
    for i in range(len(source) - 3):
        key = data[i:i + 4]
        first.setdefault(key, i)
        latest[key] = i
    instructions, pending = [], bytearray()
    p = 0

    def advance(n):
        nonlocal p
        for q in range(base + p, base + p + n):
            key = data[q:q + 4]
            if len(key) == 4:
                first.setdefault(key, q)
                latest[key] = q
        p += n

    def flush():
        if pending:
            instructions.append((ADD, len(pending), bytes(pending)))
            pending.clear()

    while p < len(target):
        t = base + p
        left = len(target) - p
        run = match_length(data, t, t + 1, left - 1) + 1
        if run >= 4 and rng.random() < 0.9:
            flush()
            instructions.append((RUN, run, target[p]))
            advance(run)
            continue
        c = (first if rng.random() < 0.5 else latest).get(data[t:t + 4]) if left >= 4 else None
        if c is not None:
            n = match_length(data, c, t, min(base - c, left) if c < base else left)
            if n >= 4:
                if n > 8 and rng.random() < 0.2:
                    n = rng.randint(4, 6)  # short copies pair with the ADD before them
                flush()
                instructions.append((COPY, n, c))
                advance(n)
                continue
        pending.append(target[p])
        advance(1)
    flush()
    return instructions


def encode_address(cache, here, address, rng):
    """A random one of the address modes that can express the address, and its bytes; records the address."""
    choices = [(0, varint(address)), (1, varint(here - address))]
    choices += [(2 + i, varint(address - near)) for i, near in enumerate(cache.near) if address >= near]
    slot = address % 768
    if cache.same[slot] == address:
        choices += [(6 + slot // 256, bytes([slot % 256]))] * len(choices)  # taken about half the time
    cache.update(address)
    return rng.choice(choices)


def sections(instructions, segment_size, rng, run_bytes_in_data):
    """The data, instructions and addresses sections of the instructions, opcodes chosen at random among those that
    fit (pairs, sizes in the table or after the opcode). RUN bytes go to the data section in the RFC form and follow
    the RUN's size in the instructions section in the repository's."""
    cache = Cache()
    halves, position = [], 0
    for kind, size, payload in instructions:
        mode, address = 0, b""
        if kind == COPY:
            mode, address = encode_address(cache, segment_size + position, payload, rng)
        halves.append((kind, size, mode, address, payload))
        position += size
    data, inst, addr = bytearray(), bytearray(), bytearray()
    i = 0
    while i < len(halves):
        kind, size, mode = halves[i][:3]
        pair = None
        if i + 1 < len(halves) and rng.random() < 0.8:
            n_kind, n_size, n_mode = halves[i + 1][:3]
            pair = OPCODE_OF.get(((kind, size, mode), (n_kind, n_size, n_mode)))
        if pair is not None:
            inst.append(pair)
            used = halves[i:i + 2]
        else:
            sized = OPCODE_OF.get(((kind, size, mode), (NOOP, 0, 0))) if kind != RUN else None
            if sized is not None and rng.random() < 0.7:
                inst.append(sized)
            else:
                inst.append(OPCODE_OF[((kind, 0, mode), (NOOP, 0, 0))])
                inst += varint(size)
            used = halves[i:i + 1]
        for kind, size, mode, address, payload in used:
            if kind == ADD:
                data += payload
            elif kind == RUN:
                (data if run_bytes_in_data else inst).append(payload)
            else:
                addr += address
        i += len(used)
    return bytes(data), bytes(inst), bytes(addr)


def own_delta(source, target, rng, pieces=None):
    """The target encoded against the source: (the repository's delta, the body of its RFC 3284 window). pieces is
    the window's (source index, source count), or None for a window that leaves them to the piece header."""
    instructions = diff(source, target, rng)
    state = rng.getstate()
    data, inst, addr = sections(instructions, len(source), rng, False)
    window = bytearray([0x08 if pieces else 0])
    for value in (len(source), 0, len(target), 0, len(data), len(inst), len(addr)):
        window += varint(value)
    if pieces:
        window += varint(pieces[0]) + varint(pieces[1])
    delta = bytes(window + data + inst + addr)
    # The same choices again, so that both forms hold the same opcodes and addresses.
    rng.setstate(state)
    data, inst, addr = sections(instructions, len(source), rng, True)
    body = varint(len(target)) + b"\x00" + varint(len(data)) + varint(len(inst)) + varint(len(addr))
    return delta, body + data + inst + addr


RFC_HEADER = b"\xd6\xc3\xc4\x00\x00"  # no secondary compressor, code table or application header


def rfc_window(body, segment_size, segment_position):
    """An RFC 3284 window around the body (target length to addresses section) from the given source segment."""
    if not segment_size:
        return b"\x00" + varint(len(body)) + body
    return b"\x01" + varint(segment_size) + varint(segment_position) + varint(len(body)) + body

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


def blocky_bytes(rng, size, blocks):
    """Random bytes in which some 64-byte blocks and byte runs repeat, so that copies and runs are found."""
    out = bytearray()
    while len(out) < size:
        roll = rng.random()
        if roll < 0.3:
            out += rng.choice(blocks)
        elif roll < 0.4:
            out += bytes([rng.randrange(256)]) * rng.randrange(4, 80)
        else:
            out += rng.randbytes(64)
    return bytes(out[:size])


def own_case(rng):
    """(source, target, window's source pieces or None): 0 to 4 source pieces of random data lengths laid end to end,
    and a target of about a piece made from them by edits, with some source stretches copied several times."""
    piece = rng.choice([64, 256, 1000, 4096])
    blocks = [rng.randbytes(64) for _ in range(6)]
    count = rng.randrange(5)
    source = b"".join(blocky_bytes(rng, rng.randint(1, piece), blocks) for _ in range(count))
    if source and rng.random() < 0.85:
        target = bytearray(edit(source, rng, rng.randrange(0, 8)))
        start, n = rng.randrange(len(source)), rng.randint(4, 64)
        for _ in range(rng.randrange(4)):
            at = rng.randrange(len(target) + 1)
            target[at:at] = source[start:start + n]
        target = bytes(target[:2 * piece])
    else:
        target = blocky_bytes(rng, rng.randint(1, piece), blocks)
    if not target:
        target = b"\x00"
    pieces = (rng.randrange(1000), count) if rng.random() < 0.8 else None
    return source, target, pieces


def write_bytes(path, content):
    with open(path, "wb") as f:
        f.write(content)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def xdelta3_decode(source_path, rfc_path, out_path):
    command = ["xdelta3", "-d", "-f"] + (["-s", source_path] if source_path else []) + [rfc_path, out_path]
    subprocess.run(command, check=True)


def own_cases(outdir, count, rng):
    os.makedirs(outdir, exist_ok=True)
    windows, sources, targets = [], bytearray(), []
    for i in range(count):
        base = os.path.join(outdir, "case-%03d" % i)
        source, target, pieces = own_case(rng)
        delta, body = own_delta(source, target, rng, pieces)
        rfc = RFC_HEADER + rfc_window(body, len(source), 0)
        for suffix, content in ((".source", source), (".target", target), (".rfc", rfc), (".delta", delta)):
            write_bytes(base + suffix, content)
        # The same window again in one file for all cases, reading its own stretch of one source for all.
        windows.append(rfc_window(body, len(source), len(sources)))
        sources += source
        targets.append((base, target))
    if not targets:
        return
    # One xdelta3 run decodes every window; its output is cut into each case's expected bytes.
    joined = os.path.join(outdir, "all")
    write_bytes(joined + ".rfc", RFC_HEADER + b"".join(windows))
    write_bytes(joined + ".source", sources)
    xdelta3_decode(joined + ".source" if sources else None, joined + ".rfc", joined + ".out")
    decoded = read_bytes(joined + ".out")
    for suffix in (".rfc", ".source", ".out"):
        os.remove(joined + suffix)
    at = 0
    for base, target in targets:
        write_bytes(base + ".expected", decoded[at:at + len(target)])
        if decoded[at:at + len(target)] != target:
            raise SystemExit("%s: xdelta3 decodes the RFC form to other bytes than the target" % base)
        at += len(target)
    if at != len(decoded):
        raise SystemExit("xdelta3 decodes the RFC forms to %d bytes, not %d" % (len(decoded), at))


def vcdiff_cases(outdir, count, own_count, seed):
    rng = random.Random(seed)
    os.makedirs(outdir, exist_ok=True)
    for i in range(count):
        base = os.path.join(outdir, "case-%03d" % i)
        size = rng.choice([0, 1, 100, 1000, 5000, 40000, 120000])
        blocks = [rng.randbytes(64) for _ in range(8)]
        source = b"".join(rng.choice(blocks) if rng.random() < 0.3 else rng.randbytes(64)
                          for _ in range(size // 64 + 1))[:size]
        target = edit(source, rng, rng.randrange(0, 30)) if source else rng.randbytes(rng.randrange(1, 3000))
        if rng.random() < 0.2:
            target = target + target[: len(target) // 2]
        for suffix, content in ((".source", source), (".target", target)):
            write_bytes(base + suffix, content)
        # -B only sizes the encoder's source buffer (its default costs a large allocation per run); the delta is
        # the same.
        subprocess.run(["xdelta3", "-e", "-f", "-S", "none", "-A", "-n", "-B", "524288", "-s", base + ".source",
                        base + ".target", base + ".rfc"], check=True)
        xdelta3_decode(base + ".source", base + ".rfc", base + ".expected")
        write_bytes(base + ".delta", convert(read_bytes(base + ".rfc")))
    own_cases(os.path.join(outdir, "own"), own_count, rng)


# Builds and their metafiles. A build's content is its files laid end to end, each followed by its padding; a mask
# marks the padding bytes. Two layouts: each file's own "pad" (padding that stays inside one piece, whole pieces), or
# "pad" ranges that decide the padding (some inside a file's data, some across pieces, a short last piece).

ALGORITHMS = ["SHA1", "SHA256", "SHA384", "SHA512", "MD5"]


class Member:
    def __init__(self, name, data, mtime=0.0, attr=None):
        self.name, self.data, self.mtime, self.attr = name, data, mtime, attr
        self.pad = 0
        self.document_pad = None  # a "pad" value written for the file, when there is one


def random_tree(rng):
    members = []
    for i in range(rng.randrange(0, 14)):
        size = 0 if rng.random() < 0.15 else rng.choice([1, 3, rng.randint(1, 300), rng.randint(300, 6000)])
        name = "%sfile-%02d%s" % (rng.choice(["", "bin/", "data/sub/", "Data Files/"]), i,
                                  rng.choice([".bin", ".txt", ""]))
        attr = rng.choice([None, 0, 1, 2, 3])
        members.append(Member(name, rng.randbytes(size), round(rng.uniform(1.0e9, 1.8e9), 3), attr))
    return members


def folder_tree(folder):
    members = []
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            path = os.path.join(root, name)
            if not os.path.isfile(path) or os.path.islink(path):
                continue
            info = os.stat(path)
            attr = 0 if os.access(path, os.W_OK) else 1
            relative = os.path.relpath(path, folder).replace(os.sep, "/")
            members.append(Member(relative, read_bytes(path), info.st_mtime, attr))
    return members


class Build:
    def __init__(self, members, rng, layout, piece_size, algorithm, hash_padding, build_id):
        self.members, self.layout, self.piece_size = members, layout, piece_size
        self.algorithm, self.hash_padding, self.id = algorithm, hash_padding, build_id
        self.ranges = []
        self.content, self.mask = bytearray(), bytearray()
        if layout == "pad":
            self.lay_out_pads(rng)
        else:
            self.lay_out_ranges(rng)

    def put(self, data, padding):
        self.content += data
        self.mask += (b"\x01" if padding else b"\x00") * len(data)

    def lay_out_pads(self, rng):
        P = self.piece_size
        for k, m in enumerate(self.members):
            self.put(m.data, False)
            room = -len(self.content) % P
            m.pad = room if k == len(self.members) - 1 else rng.choice([0, room, rng.randint(0, room)])
            if m.pad or rng.random() < 0.3:
                m.document_pad = m.pad
            self.put(bytes(m.pad), True)

    def lay_out_ranges(self, rng):
        P = self.piece_size
        for m in self.members:
            if not m.data:
                m.pad = 0  # an empty file gets no padding, whatever its own value says
                if rng.random() < 0.5:
                    m.document_pad = rng.randint(1, P)
                continue
            count = min(len(m.data), rng.choice([1, 1, 2, 3]))
            cuts = [0] + sorted(rng.sample(range(1, len(m.data)), count - 1)) + [len(m.data)]
            for j in range(count):
                self.put(m.data[cuts[j]:cuts[j + 1]], False)
                if j < count - 1 or count == 1 or rng.random() < 0.6:
                    n = rng.choice([1, rng.randint(1, P), rng.randint(P, 2 * P)])
                    parts = [n] if n < 2 or rng.random() < 0.7 else [k := rng.randint(1, n - 1), n - k]
                    for part in parts:
                        self.ranges.append((len(self.content), part))
                        self.put(bytes(part), True)
                    m.pad += n

    def piece_count(self):
        return -(-len(self.content) // self.piece_size)

    def piece_span(self, i):
        return i * self.piece_size, min((i + 1) * self.piece_size, len(self.content))

    def piece_data(self, i):
        """The piece's file bytes, padding removed."""
        start, end = self.piece_span(i)
        return bytes(b for b, padding in zip(self.content[start:end], self.mask[start:end]) if not padding)

    def digest(self, i):
        start, end = self.piece_span(i)
        hashed = bytes(self.content[start:end]) if self.hash_padding else self.piece_data(i)
        return hashlib.new(self.algorithm.lower(), hashed).digest()

    def data_lengths(self):
        """Piece size less the pad-range bytes inside the piece's span, wherever each range begins: a range that
        crosses a piece boundary counts in both pieces."""
        P, lengths = self.piece_size, []
        for i in range(self.piece_count()):
            first, last = i * P, (i + 1) * P - 1
            padding = sum(max(0, min(a + n - 1, last) - max(a, first) + 1) for a, n in self.ranges)
            lengths.append(P - padding)
        return lengths

    def geometry(self):
        return {"id": self.id or None, "totalLength": sum(len(m.data) for m in self.members),
                "totalPadding": sum(m.pad for m in self.members), "pieceSize": self.piece_size,
                "algorithm": self.algorithm, "hashPadding": self.hash_padding, "pieceCount": self.piece_count(),
                "pieceDataLengths": self.data_lengths()}

    def document(self, rng):
        files = []
        for m in self.members:
            entry = {"name": m.name, "size": len(m.data), "mtime": m.mtime}
            if m.attr is not None:
                entry["attr"] = m.attr
            if m.document_pad is not None:
                entry["pad"] = m.document_pad
            files.append(entry)
        pieces = {"size": self.piece_size}
        if self.algorithm != "SHA1" or rng.random() < 0.5:
            pieces["algorithm"] = self.algorithm
        if self.hash_padding:
            if rng.random() < 0.7:
                pieces["hashPadding"] = rng.choice([True, "true", "TRUE"])
        else:
            pieces["hashPadding"] = rng.choice([False, "false", 1])
        pieces["digests"] = [base64.b64encode(self.digest(i)).decode() for i in range(self.piece_count())]
        document = {"id": self.id, "files": files}
        if self.ranges:
            ranges = [{"offset": a, "size": n} for a, n in self.ranges]
            rng.shuffle(ranges)  # the reader sorts them
            document["pad"] = ranges
        document["pieces"] = pieces
        keys = list(document)
        if rng.random() < 0.5:
            keys.reverse()
        return json.dumps({key: document[key] for key in keys}, indent=rng.choice([None, 1]))


def random_build(rng, members=None, layout=None, piece_size=None, algorithm=None, hash_padding=None):
    return Build(members if members is not None else random_tree(rng), rng, layout or rng.choice(["pad", "ranges"]),
                 piece_size or rng.choice([16, 64, 100, 512, 4096]), algorithm or rng.choice(ALGORITHMS),
                 rng.random() < 0.6 if hash_padding is None else hash_padding, "build-%08x" % rng.getrandbits(32))


def write_text(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def write_build(outdir, build, rng):
    os.makedirs(outdir, exist_ok=True)
    write_text(os.path.join(outdir, "metafile.json"), build.document(rng))
    write_text(os.path.join(outdir, "geometry.json"), json.dumps(build.geometry()))


def metafiles(outdir, count, seed, folders):
    rng = random.Random(seed)
    os.makedirs(outdir, exist_ok=True)
    trees = [None] * count + [folder_tree(folder) for folder in folders for _ in range(2)]
    for i, tree in enumerate(trees):
        build = random_build(rng, tree, layout=["pad", "ranges"][i % 2])
        base = os.path.join(outdir, "case-%03d" % i)
        write_text(base + ".json", build.document(rng))
        write_text(base + ".geometry.json", json.dumps(build.geometry()))


def build_command(args):
    rng = random.Random(args.seed)
    options = dict(layout=args.layout, piece_size=args.piece_size, algorithm=args.algorithm,
                   hash_padding=False if args.no_hash_padding else None)
    new = random_build(rng, folder_tree(args.folder) if args.folder else None, **options)
    write_build(args.outdir, new, rng)
    if not args.old_folder:
        return
    old = random_build(rng, folder_tree(args.old_folder), **options)
    write_build(os.path.join(args.outdir, "old"), old, rng)
    deltas = os.path.join(args.outdir, "deltas")
    os.makedirs(deltas, exist_ok=True)
    old_count = old.piece_count()
    for i in range(new.piece_count()):
        # A run of up to 4 old pieces around the same place, or none.
        first = min(max(i + rng.randint(-1, 1), 0), max(old_count - 1, 0))
        count = rng.randint(0, min(4, old_count - first))
        source = b"".join(old.piece_data(j) for j in range(first, first + count))
        target = new.piece_data(i)
        delta, body = own_delta(source, target, rng, (first, count))
        rfc = RFC_HEADER + rfc_window(body, len(source), 0)
        base = os.path.join(deltas, "delta-%05d" % i)
        for suffix, content in ((".delta", delta), (".rfc", rfc), (".source", source), (".target", target)):
            write_bytes(base + suffix, content)


def split_deltas(outdir):
    """Serves build 2's pieces the way the update asks for them: each piece as a delta file
    (delta/<build 2 id>/<build 1 id>/<digest>.vexeldelta under pieces/, with the body the generator made, a delta
    against build 1's pieces where it made one; the update asks for any piece it cannot take from the installed
    files, a renamed file's included), and whole under its piece name, so that a repair, which fetches without the
    update path, and an install without build 1 decode without build 1's pieces."""
    import mkpieces
    builds = []
    for number in (1, 2):
        with open(os.path.join(outdir, "build%d.json" % number), encoding="utf-8") as f:
            builds.append(json.load(f))
    old, new = builds
    content = bytearray()
    for entry in new["files"]:
        with open(os.path.join(outdir, "build2", entry["name"]), "rb") as f:
            content += f.read()
        content += bytes(entry.get("pad", 0))
    size = new["pieces"]["size"]
    root = os.path.join(outdir, "pieces")
    for index, encoded in enumerate(new["pieces"]["digests"]):
        piece = bytes(content[index * size:(index + 1) * size])
        digest = base64.b64decode(encoded).hex()
        if hashlib.sha1(piece).hexdigest() != digest:
            raise SystemExit("piece %d of build 2 does not match its digest" % index)
        path = os.path.join(root, "pieces", digest[:2], digest + ".vexelpiece")
        body = read_bytes(path)
        delta = os.path.join(root, "delta", new["id"], old["id"], digest + ".vexeldelta")
        os.makedirs(os.path.dirname(delta), exist_ok=True)
        write_bytes(delta, body)
        write_bytes(path, mkpieces.header(mkpieces.PAD) + piece)


def demo_command(args):
    import mkfilepieces  # it imports this module, so the import waits until both are loaded
    os.makedirs(args.outdir, exist_ok=True)
    mkfilepieces.update(args.outdir, random.Random(args.seed))
    split_deltas(args.outdir)
    remotes = {1: {"type": "http", "url": "{demoRepository}build1/"},
               2: {"type": "httpPiece", "flags": "pad,vcdiff", "url": "{demoRepository}pieces/"}}
    for number, remote in remotes.items():
        with open(os.path.join(args.outdir, "build%d.json" % number), encoding="utf-8") as f:
            build_id = json.load(f)["id"]
        catalog = {"id": build_id, "metafile": "{demoRepository}build%d.json" % number,
                   "config": {"remote": remote}}
        write_text(os.path.join(args.outdir, "catalog%d.json" % number), json.dumps(catalog, indent=1))
    with open(os.path.join(args.outdir, "catalog%d.json" % args.build), encoding="utf-8") as f:
        write_text(os.path.join(args.outdir, "catalog.json"), f.read())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("vcdiff-cases")
    p.add_argument("outdir")
    p.add_argument("--count", type=int, default=100)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--own-count", type=int, default=0)
    p = sub.add_parser("convert")
    p.add_argument("rfc")
    p.add_argument("out")
    p = sub.add_parser("metafiles")
    p.add_argument("outdir")
    p.add_argument("--count", type=int, default=20)
    p.add_argument("--folder", action="append", default=[])
    p.add_argument("--seed", type=int, default=1)
    p = sub.add_parser("build")
    p.add_argument("outdir")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--folder")
    p.add_argument("--old-folder")
    p.add_argument("--layout", choices=["pad", "ranges"])
    p.add_argument("--piece-size", type=int)
    p.add_argument("--algorithm", choices=ALGORITHMS)
    p.add_argument("--no-hash-padding", action="store_true")
    p = sub.add_parser("demo")
    p.add_argument("outdir")
    p.add_argument("--seed", type=int, default=35)
    p.add_argument("--build", type=int, choices=[1, 2], default=1)
    args = parser.parse_args()
    if args.command == "vcdiff-cases":
        vcdiff_cases(args.outdir, args.count, args.own_count, args.seed)
    elif args.command == "metafiles":
        metafiles(args.outdir, args.count, args.seed, args.folder)
    elif args.command == "build":
        if args.old_folder and not args.folder:
            parser.error("--old-folder needs --folder")
        build_command(args)
    elif args.command == "demo":
        demo_command(args)
    else:
        write_bytes(args.out, convert(read_bytes(args.rfc)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
