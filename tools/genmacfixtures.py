#!/usr/bin/python3
# Makes the fixtures of the Mach-O, installer-package and disk-image readers, signed with openssl and the test PKI
# (tests/data/x509/, made by gencertfixtures.sh):
#   macho-*    thin and universal Mach-O files with embedded code signatures (code directories and a detached CMS
#              over the code directory), good ones and ones that must fail;
#   tiny.o     an object clang makes for x86_64-apple-macos from a two-line source, and clang-signed.o, the same
#              with a code signature added, so the readers see a header and load commands made by a real compiler;
#   pkg-*      xar archives with a zlib table of contents, its checksum, a CMS "x-signature" or a plain "signature"
#              with KeyInfo certificates, and archived files with their checksums;
#   dmg-*      disk images with and without a "koly" trailer naming a data store block.
# offsets.txt lists "<fixture> <name> <value>" lines: places the tests change bytes at. Run it again after the test
# PKI is made anew, from the top of the checkout.
# Usage: genmacfixtures.py [OUT [PKI]]  (defaults: tests/data/macho tests/data/x509)
import base64
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

out = sys.argv[1] if len(sys.argv) > 1 else "tests/data/macho"
pki = sys.argv[2] if len(sys.argv) > 2 else "tests/data/x509"
os.makedirs(out, exist_ok=True)
work = tempfile.mkdtemp()
offsets = []

MH_MAGIC, MH_MAGIC_64 = 0xFEEDFACE, 0xFEEDFACF
CPU_X86, CPU_X86_64, CPU_ARM64 = 7, 0x01000007, 0x0100000C
CPU_SUBTYPE_X86_ALL = 3  # also the x86-64 "all" subtype


def subtype(cputype):
    return 0 if cputype == CPU_ARM64 else CPU_SUBTYPE_X86_ALL
LC_SEGMENT, LC_SEGMENT_64, LC_CODE_SIGNATURE = 0x1, 0x19, 0x1D
CSMAGIC_EMBEDDED_SIGNATURE, CSMAGIC_CODEDIRECTORY, CSMAGIC_BLOBWRAPPER = 0xFADE0CC0, 0xFADE0C02, 0xFADE0B01
SLOT_CODEDIRECTORY, SLOT_ALTERNATE, SLOT_CMS = 0, 0x1000, 0x10000
CMS_RESERVE = 9000  # room for the CMS blob, filled up with zero bytes
HASHES = {1: hashlib.sha1, 2: hashlib.sha256, 3: hashlib.sha256}


def pem(name):
    return os.path.join(pki, name + ".pem")


def key(name):
    return os.path.join(pki, name + ".key")


def issuers(signer):
    """The certificates above the signer, as a signer embeds them."""
    return {"leaf": ["inter", "root"], "otherleaf": ["other"]}.get(signer, [])


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def cms_sign(content, signer, md):
    """A detached DER CMS SignedData over the content, with signed attributes and the signer's issuers."""
    data, sig, chain = (os.path.join(work, n) for n in ("content.bin", "sig.der", "chain.pem"))
    with open(data, "wb") as f:
        f.write(content)
    command = ["openssl", "cms", "-sign", "-binary", "-outform", "DER", "-md", md, "-in", data, "-out", sig,
               "-signer", pem(signer), "-inkey", key(signer)]
    if issuers(signer):
        with open(chain, "wb") as f:
            for name in issuers(signer):
                f.write(open(pem(name), "rb").read())
        command += ["-certfile", chain]
    run(*command)
    return open(sig, "rb").read()


def rsa_sign_digest(digest, signer, md):
    """A PKCS#1 v1.5 signature of a DigestInfo holding the given digest."""
    data, sig = os.path.join(work, "digest.bin"), os.path.join(work, "rsa.sig")
    with open(data, "wb") as f:
        f.write(digest)
    run("openssl", "pkeyutl", "-sign", "-inkey", key(signer), "-pkeyopt", "digest:" + md, "-in", data, "-out", sig)
    return open(sig, "rb").read()


def der_of(name):
    text = open(pem(name)).read()
    body = text.split("-----BEGIN CERTIFICATE-----")[1].split("-----END CERTIFICATE-----")[0]
    return base64.b64decode("".join(body.split()))


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def note(fixture, name, value):
    offsets.append("%s %s %d" % (fixture, name, value))


def align(value, to):
    return (value + to - 1) // to * to


# ----- Mach-O -----


def code_directory(code, hash_type, page_log, broken_page=None, hash_size=None):
    """A version 0x20100 code directory over the code bytes (codeLimit = their length), its page hashes cut to
    hash_size bytes when asked."""
    page = 1 << page_log
    hashes = []
    for start in range(0, len(code), page):
        digest = HASHES[hash_type](code[start:start + page]).digest()
        if broken_page == len(hashes):
            digest = bytes(b ^ 0xFF for b in digest)
        hashes.append(digest[:hash_size] if hash_size is not None else digest)
    ident = b"com.example.tiny\0"
    hash_offset = 48 + len(ident)
    body = struct.pack(">IIIIIIIBBBBII", 0x20100, 0, hash_offset, 48, 0, len(hashes), len(code),
                       hash_size if hash_size is not None else len(hashes[0]), hash_type, 0, page_log, 0, 0)
    blob = body + ident + b"".join(hashes)
    return struct.pack(">II", CSMAGIC_CODEDIRECTORY, 8 + len(blob)) + blob


def superblob(blobs):
    """The embedded signature: an index of (slot, blob) pairs and the blobs after it."""
    at = 12 + 8 * len(blobs)
    index, data = b"", b""
    for slot, blob in blobs:
        index += struct.pack(">II", slot, at + len(data))
        data += blob
    return struct.pack(">III", CSMAGIC_EMBEDDED_SIGNATURE, 12 + len(index) + len(data), len(blobs)) + index + data


def signature_size(code_length, kinds, page_log, hash_size=None):
    cds = [code_directory(b"\0" * code_length, kind, page_log, hash_size=hash_size) for kind in kinds]
    return len(superblob([(0, cd) for cd in cds] + [(SLOT_CMS, b"\0" * (8 + CMS_RESERVE))]))


def sign_code(code, kinds=(2,), signer="leaf", md="sha256", page_log=12, broken=None, signs=(0,), top_bit=False,
              hash_size=None):
    """The code signature of the code bytes: one code directory per hash kind (the first in slot 0, the others as
    alternates), a CMS over the directories listed in `signs` and, when asked, a broken page hash in a directory."""
    cds = [code_directory(code, kind, page_log, broken[1] if broken and broken[0] == i else None, hash_size)
           for i, kind in enumerate(kinds)]
    cms = cms_sign(b"".join(cds[i] for i in signs), signer, md)
    assert len(cms) <= CMS_RESERVE
    wrapper = struct.pack(">II", CSMAGIC_BLOBWRAPPER, 8 + CMS_RESERVE) + cms + b"\0" * (CMS_RESERVE - len(cms))
    slots = [SLOT_CODEDIRECTORY] + [SLOT_ALTERNATE + i for i in range(len(kinds) - 1)]
    blob = superblob(list(zip(slots, cds)) + [(SLOT_CMS, wrapper)])
    if top_bit:
        blob = blob[:8] + struct.pack(">I", struct.unpack_from(">I", blob, 8)[0] | 0x80000000) + blob[12:]
    return blob


def thin(cputype, bits=64, code_length=5000, signed=True, fixture=None, **options):
    """A small executable: header, one __TEXT segment command, LC_CODE_SIGNATURE, then code bytes whose last page
    is short, then the code signature."""
    header_size = 32 if bits == 64 else 28
    segment_size = 72 if bits == 64 else 56
    commands_size = segment_size + (16 if signed else 0)
    start = align(header_size + commands_size, 256)
    code_limit = align(start + code_length, 16)
    kinds = options.get("kinds", (2,))
    page_log = options.get("page_log", 12)
    size = signature_size(code_limit, kinds, page_log, options.get("hash_size"))
    # __TEXT maps the headers and the code; the signature follows it, as in a linked image.
    vm_size = align(code_limit, 0x1000)
    segment = (struct.pack("<II16sQQQQIIII", LC_SEGMENT_64, 72, b"__TEXT", 0x100000000, vm_size, 0, code_limit, 5, 5,
                           0, 0)
               if bits == 64 else
               struct.pack("<II16sIIIIIIII", LC_SEGMENT, 56, b"__TEXT", 0x1000, vm_size, 0, code_limit, 5, 5, 0, 0))
    commands = segment + (struct.pack("<IIII", LC_CODE_SIGNATURE, 16, code_limit, size) if signed else b"")
    magic = MH_MAGIC_64 if bits == 64 else MH_MAGIC
    header = struct.pack("<7I", magic, cputype, subtype(cputype), 2, 2 if signed else 1, len(commands), 0x85)
    if bits == 64:
        header += b"\0" * 4
    code = bytes((i * 13 + 7) & 0xFF for i in range(code_length))
    image = (header + commands).ljust(start, b"\0") + code
    image = image.ljust(code_limit, b"\0")
    if fixture:
        note(fixture, "code", start)
        note(fixture, "signature", code_limit)
    if not signed:
        return image
    return image + sign_code(image, **options)


def universal(slices):
    """A universal file of (cputype, slice bytes) pairs, each slice at a 4096-byte boundary."""
    header = struct.pack(">II", 0xCAFEBABE, len(slices))
    at = align(8 + 20 * len(slices), 4096)
    records, body = b"", b""
    for cputype, data in slices:
        records += struct.pack(">IIIII", cputype, subtype(cputype), at + len(body), len(data), 12)
        body += data.ljust(align(len(data), 4096), b"\0")
    return (header + records).ljust(at, b"\0") + body


def add_code_signature(obj):
    """The object with an LC_CODE_SIGNATURE appended to its load commands (every file offset after them moves by the
    command's 16 bytes) and its code signature after the last byte."""
    magic, cputype, subtype, filetype, ncmds, sizeofcmds, flags, reserved = struct.unpack_from("<8I", obj, 0)
    # The header values the fixtures write for x86-64 are the ones clang writes.
    assert (magic, cputype, subtype) == (MH_MAGIC_64, CPU_X86_64, CPU_SUBTYPE_X86_ALL), (magic, cputype, subtype)
    end = 32 + sizeofcmds
    shift = 16
    commands = bytearray(obj[32:end])

    def move(at, fmt="<I"):
        value = struct.unpack_from(fmt, commands, at)[0]
        if value >= end:
            struct.pack_into(fmt, commands, at, value + shift)

    at = 0
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", commands, at)
        if cmd == LC_SEGMENT_64:
            move(at + 40, "<Q")  # fileoff
            nsects = struct.unpack_from("<I", commands, at + 64)[0]
            for s in range(nsects):
                section = at + 72 + 80 * s
                move(section + 48)  # offset
                move(section + 56)  # reloff
        elif cmd == 0x2:  # LC_SYMTAB: symoff, stroff
            move(at + 8)
            move(at + 16)
        elif cmd == 0xB:  # LC_DYSYMTAB: the table offsets among its fields
            for field in (32, 40, 48, 56, 64, 72):
                move(at + field)
        elif cmd in (0x26, 0x29, 0x2E):  # linkedit data commands: dataoff
            move(at + 8)
        else:
            assert cmd in (0x24, 0x32), hex(cmd)  # version commands carry no offsets
        at += size
    body = obj[end:]
    limit = align(end + shift + len(body), 16)
    size = signature_size(limit, (2,), 12)
    commands += struct.pack("<IIII", LC_CODE_SIGNATURE, 16, limit, size)
    header = struct.pack("<8I", magic, cputype, subtype, filetype, ncmds + 1, sizeofcmds + 16, flags, reserved)
    image = (header + bytes(commands) + body).ljust(limit, b"\0")
    return image + sign_code(image)


write("macho-sha256", thin(CPU_X86_64, fixture="macho-sha256"))
write("macho-sha1-alternate", thin(CPU_X86_64, kinds=(1, 2)))
# The SHA-1 directory's pages fail, so the signature vouches for both directories, as the reader hashes them.
write("macho-second-directory", thin(CPU_X86_64, kinds=(1, 2), broken=(0, 1), signs=(0, 1)))
write("macho-first-directory-broken", thin(CPU_X86_64, kinds=(1, 2), broken=(0, 1)))
write("macho-32", thin(CPU_X86, bits=32, md="sha1"))
write("macho-page-1k", thin(CPU_X86_64, page_log=10, code_length=3333))
write("macho-untrusted", thin(CPU_X86_64, signer="otherleaf"))
write("macho-hashtype3", thin(CPU_X86_64, kinds=(3,)))
# A signed directory whose page hashes are 0 bytes long vouches for no code at all.
write("macho-hash-size-0", thin(CPU_X86_64, hash_size=0))
write("macho-count-top-bit", thin(CPU_X86_64, top_bit=True))
write("macho-unsigned", thin(CPU_X86_64, signed=False))
# A universal file: the x86-64 slice (second) is signed, the arm64 one is not.
write("macho-universal", universal([(CPU_ARM64, thin(CPU_ARM64, signed=False)), (CPU_X86_64, thin(CPU_X86_64))]))
# Without an x86-64 slice the first slice counts: a signed arm64 slice before an unsigned x86 one.
write("macho-universal-no-x86-64",
      universal([(CPU_ARM64, thin(CPU_ARM64)), (CPU_X86, thin(CPU_X86, bits=32, signed=False))]))
source, clang_object = os.path.join(work, "tiny.c"), os.path.join(out, "tiny.o")
with open(source, "w") as f:
    f.write("int answer(void) { return 42; }\nint table[4] = {1, 2, 3, 4};\n")
run("clang", "-target", "x86_64-apple-macos", "-c", source, "-o", clang_object)
write("clang-signed.o", add_code_signature(open(clang_object, "rb").read()))


# ----- xar -----


def xar(fixture, signature="x-signature", signer="leaf", key_info=("leaf", "inter", "root"), style="sha1", algorithm=1,
        wrong_file=False, key_signer=None, checksum_size=None):
    """A xar archive: checksum and signature at the start of the heap, then two files (one in a folder), whose
    archived checksums are written in upper case for the first."""
    files = [("Distribution", b"<installer-gui-script/>\n" * 40), ("Payload", bytes(range(256)) * 30)]
    digest_size = checksum_size or hashlib.new(style).digest_size
    signature_size = 256 if signature == "signature" else CMS_RESERVE
    heap_files = digest_size + signature_size
    entries, data, at = [], b"", heap_files
    for name, content in files:
        checksum = hashlib.sha1(content).hexdigest()
        if name == "Distribution":
            checksum = checksum.upper()
        if wrong_file and name == "Payload":
            checksum = hashlib.sha1(content + b"!").hexdigest()
        entries.append(
            "<name>%s</name><type>file</type><data><length>%d</length><offset>%d</offset><size>%d</size>"
            '<encoding style="application/octet-stream"/><extracted-checksum style="sha1">%s</extracted-checksum>'
            '<archived-checksum style="sha1">%s</archived-checksum></data>'
            % (name, len(content), at, len(content), checksum, checksum))
        note(fixture, name, at)
        data += content
        at += len(content)
    certificates = "".join("<X509Certificate>%s</X509Certificate>" % base64.b64encode(der_of(n)).decode()
                           for n in key_info)
    toc = ('<?xml version="1.0" encoding="UTF-8"?>\n<xar>\n <toc>\n'
           '  <creation-time>2024-01-01T00:00:00</creation-time>\n'
           '  <checksum style="%s"><offset>0</offset><size>%d</size></checksum>\n'
           '  <%s style="RSA"><offset>0x%x</offset><size>%d</size>'
           '<KeyInfo xmlns="http://www.w3.org/2000/09/xmldsig#"><X509Data>%s</X509Data></KeyInfo></%s>\n'
           '  <file id="1">%s</file>\n'
           '  <file id="2"><name>Contents</name><type>directory</type><file id="3">%s</file></file>\n'
           ' </toc>\n</xar>\n'
           % (style, digest_size, signature, digest_size, signature_size, certificates, signature, entries[0],
              entries[1]))
    compressed = zlib.compress(toc.encode())
    checksum = hashlib.new(style, compressed).digest()[:digest_size]
    if signature == "signature":
        signed = rsa_sign_digest(checksum, key_signer or signer, style)
    else:
        signed = cms_sign(checksum, signer, "sha256")
    assert len(signed) <= signature_size
    header = struct.pack(">4sHHQQI", b"xar!", 28, 1, len(compressed), len(toc), algorithm)
    heap = checksum + signed.ljust(signature_size, b"\0") + data
    note(fixture, "heap", len(header) + len(compressed))
    write(fixture, header + compressed + heap)


xar("pkg-cms")
xar("pkg-plain", signature="signature")
xar("pkg-cms-untrusted", signer="otherleaf", key_info=("otherleaf",))
# The plain signature is sound by itself but its KeyInfo certificate chains to nothing the store trusts.
xar("pkg-plain-untrusted", signature="signature", signer="otherleaf", key_info=("otherleaf", "other"))
# A trusted KeyInfo certificate whose key did not make the signature.
xar("pkg-plain-wrong-key", signature="signature", key_signer="otherleaf")
# A checksum of one byte: the signature over it would vouch for almost nothing of the table of contents.
xar("pkg-short-checksum", checksum_size=1)
xar("pkg-style-mismatch", style="sha256", algorithm=3)
xar("pkg-wrong-file", wrong_file=True)


# ----- disk images -----


def data_store_block(payload, capacity_kib=4):
    """A version "2" data store block with its CRC-32 over header, zero CRC field and the whole area."""
    area = payload.ljust(capacity_kib * 1024, b"\0")
    head = b"XJQDS2" + struct.pack(">HI", capacity_kib, len(payload))
    crc = zlib.crc32(head + b"\0\0\0\0" + area)
    return head + struct.pack(">I", crc) + area


def koly(data_store_offset, data_store_size, data_fork_length):
    """A 512-byte trailer: signature, version, size, then the data store's place in the reserved area."""
    trailer = bytearray(512)
    struct.pack_into(">4sIII", trailer, 0, b"koly", 4, 512, 1)
    struct.pack_into(">QQ", trailer, 24, 0, data_fork_length)
    struct.pack_into(">QQ", trailer, 296, data_store_offset, data_store_size)
    return bytes(trailer)


image = bytes((i * 31) & 0xFF for i in range(20000))
block = data_store_block(b"data store payload")
store_offset = len(image) + 100
body = image + b"\0" * 100 + block
write("dmg-data-store", body + koly(store_offset, len(block), len(body)))
note("dmg-data-store", "block", store_offset)
note("dmg-data-store", "size", len(block))
write("dmg-no-trailer", body)

with open(os.path.join(out, "offsets.txt"), "w") as f:
    f.write("\n".join(offsets) + "\n")
shutil.rmtree(work)
