#!/usr/bin/python3
"""Writes the PE fixtures of the PE reader tests: two tiny unsigned images, tiny32.exe (PE32, i386) and tiny64.exe
(PE32+, x86-64), each with code, read-only data, an uninitialised-data section without file bytes and a resource
section holding a version resource (two string tables, German after US English) and a manifest. tiny64.exe also
carries bytes appended after its last section. The tests sign them with osslsigncode at test time. With --size N the
script writes one PE32+ image of about N bytes instead (a large section of pseudo-random bytes), for the benchmark.

Usage: genpefixtures.py <folder>
       genpefixtures.py --size BYTES <file>"""
import random
import struct
import sys

FILE_ALIGNMENT = 0x200
SECTION_ALIGNMENT = 0x1000


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def utf16z(text):
    return text.encode("utf-16-le") + b"\0\0"


def pad4(data):
    return data + b"\0" * (align(len(data), 4) - len(data))


def version_block(key, value=b"", text=False, children=()):
    """One block of a version resource: wLength, wValueLength, wType, the key, the value, the children."""
    body = pad4(b"\0" * 6 + utf16z(key)) + pad4(value)
    for child in children:
        body = pad4(body) + child
    value_length = len(value) // 2 if text else len(value)
    return struct.pack("<HHH", len(body), value_length, 1 if text else 0) + body[6:]


def string_entry(key, value):
    return version_block(key, utf16z(value), text=True)


def version_resource(tables, file_version, product_version):
    fixed = struct.pack(
        "<13I", 0xFEEF04BD, 0x00010000,
        (file_version[0] << 16) | file_version[1], (file_version[2] << 16) | file_version[3],
        (product_version[0] << 16) | product_version[1], (product_version[2] << 16) | product_version[3],
        0x3F, 0, 0x40004, 1, 0, 0, 0)
    string_tables = [version_block(name, children=[string_entry(k, v) for k, v in strings])
                     for name, strings in tables]
    translations = version_block("VarFileInfo", children=[
        version_block("Translation", struct.pack("<HHHH", 0x409, 1200, 0x407, 1200))])
    return version_block("VS_VERSION_INFO", fixed,
                         children=[version_block("StringFileInfo", children=string_tables), translations])


def resource_section(rva, resources):
    """A resource tree of type -> id -> language 0x409 -> data for (type, id, bytes) in ascending type order."""
    directory = b""
    leaves = []
    # Layout: root, one name directory and one language directory per type, the data entries, then the data.
    count = len(resources)
    root_size = 16 + 8 * count
    sub_size = 16 + 8
    names_at = root_size
    languages_at = names_at + sub_size * count
    entries_at = languages_at + sub_size * count
    data_at = entries_at + 16 * count

    def header(entries):
        return struct.pack("<IIHHHH", 0, 0, 0, 0, 0, entries)

    directory += header(count)
    for i, (kind, _, _) in enumerate(resources):
        directory += struct.pack("<II", kind, 0x80000000 | (names_at + sub_size * i))
    for i, (_, ident, _) in enumerate(resources):
        directory += header(1) + struct.pack("<II", ident, 0x80000000 | (languages_at + sub_size * i))
    for i in range(count):
        directory += header(1) + struct.pack("<II", 0x409, entries_at + 16 * i)
    data = b""
    for _, _, payload in resources:
        leaves.append(struct.pack("<IIII", rva + data_at + len(data), len(payload), 0, 0))
        data = pad4(data + payload)
    return directory + b"".join(leaves) + data


def build(plus, tables, file_version, product_version, manifest, overlay=b"", large=0):
    e_lfanew = 0x140 if plus else 0x80
    optional_size = 240 if plus else 224
    text = b"\x31\xc0\xc3" + b"\xcc" * 61  # xor eax, eax; ret
    rdata = b"read-only data of the tiny image\0"
    if large:
        block = random.Random(124).randbytes(1 << 20)
        rdata = b"".join(block[i:] + block[:i] for i in range(large >> 20)) + block[:large & 0xFFFFF]
    sections = [[".text", text, 0x60000020], [".rdata", rdata, 0x40000040], [".bss", None, 0xC0000080],
                [".rsrc", None, 0x40000040]]
    header_size = align(e_lfanew + 24 + optional_size + 40 * len(sections), FILE_ALIGNMENT)
    rva = SECTION_ALIGNMENT
    raw = header_size
    table = []
    for name, data, flags in sections:
        if name == ".rsrc":
            data = resource_section(rva, [(16, 1, version_resource(tables, file_version, product_version)),
                                          (24, 1, manifest)])
        virtual_size = len(data) if data is not None else 0x100
        raw_size = align(len(data), FILE_ALIGNMENT) if data is not None else 0
        table.append((name, virtual_size, rva, raw_size, raw if raw_size else 0, flags, data))
        raw += raw_size
        rva += align(virtual_size, SECTION_ALIGNMENT)
    image_size = rva
    rsrc = table[3]

    dos = bytearray(64)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, e_lfanew)
    stub = dos + b"\0" * (e_lfanew - 64)

    machine = 0x8664 if plus else 0x14C
    characteristics = 0x0022 if plus else 0x0102
    file_header = b"PE\0\0" + struct.pack("<HHIIIHH", machine, len(sections), 0, 0, 0, optional_size,
                                          characteristics)
    code_size = table[0][3]
    data_size = table[1][3] + table[3][3]
    common = struct.pack("<HBBIIIII", 0x20B if plus else 0x10B, 14, 0, code_size, data_size, 0x100, 0x1000, 0x1000)
    if plus:
        optional = common + struct.pack("<Q", 0x140000000)
    else:
        optional = common + struct.pack("<II", 0x2000, 0x400000)
    optional += struct.pack("<IIHHHHHHIIIIHH", SECTION_ALIGNMENT, FILE_ALIGNMENT, 6, 0, 0, 0, 6, 0, 0,
                            image_size, header_size, 0, 3, 0x8100)
    if plus:
        optional += struct.pack("<QQQQII", 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    else:
        optional += struct.pack("<IIIIII", 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    directories = [(0, 0)] * 16
    directories[2] = (rsrc[2], rsrc[1])
    optional += b"".join(struct.pack("<II", *d) for d in directories)
    assert len(optional) == optional_size

    headers = stub + file_header + optional
    for name, virtual_size, section_rva, raw_size, raw_offset, flags, _ in table:
        headers += struct.pack("<8sIIIIIIHHI", name.encode(), virtual_size, section_rva, raw_size, raw_offset, 0, 0, 0,
                               0, flags)
    image = bytearray(headers + b"\0" * (header_size - len(headers)))
    for name, _, _, raw_size, raw_offset, _, data in table:
        if raw_size:
            assert len(image) == raw_offset
            image += data + b"\0" * (raw_size - len(data))
    return bytes(image) + overlay


TABLES_32 = [
    ("040904b0", [("CompanyName", "Example Company"), ("ProductName", "Tiny"), ("ProductVersion", "1.0 beta"),
                  ("LegalCopyright", "(c) Example"), ("CommandLine", "--tiny")]),
    ("040704b0", [("ProductName", "Winzig"), ("Comments", "zweite Tabelle")]),
]
TABLES_64 = [
    ("040904b0", [("CompanyName", "Example Company"), ("ProductName", "Tiny64"), ("FileVersion", "5.6.7.8 text")]),
    ("040704b0", [("productname", "Winzig64")]),
]
MANIFEST_32 = (b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
               b'<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0"><trustInfo><security>'
               b'<requestedPrivileges><requestedExecutionLevel level="asInvoker"/></requestedPrivileges>'
               b'</security></trustInfo></assembly>\n')
MANIFEST_64 = MANIFEST_32.replace(b"asInvoker", b"requireAdministrator")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--size":
        with open(sys.argv[3], "wb") as out:
            out.write(build(True, TABLES_64, (5, 6, 7, 8), (5, 6, 0, 0), MANIFEST_64, large=int(sys.argv[2])))
        return
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    with open(folder + "/tiny32.exe", "wb") as out:
        out.write(build(False, TABLES_32, (1, 2, 3, 4), (1, 0, 0, 0), MANIFEST_32))
    with open(folder + "/tiny64.exe", "wb") as out:
        out.write(build(True, TABLES_64, (5, 6, 7, 8), (5, 6, 0, 0), MANIFEST_64, overlay=b"appended data " * 5))


if __name__ == "__main__":
    main()
