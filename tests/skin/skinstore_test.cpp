// The stored skin's envelope: sealed and opened here and by python3's cryptography from the layout alone, refused
// whole when any field is cut, out of range or forged, and found where executables keep it.
#include "skin/skinstore.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "skin/skinfixture.h"
#include "support/testutil.h"

namespace {

// The peer: parses the envelope from its layout, rebuilds the key (the same fixed permutation, PBKDF2-HMAC-SHA1) and
// deciphers with AES-256-GCM: "SEALED PLAIN" writes the plain image of SEALED. Then "IMAGE MATERIAL OUT..." seals
// IMAGE in envelopes of its own with that key material, one for each OUT, whose name ends in the IV length.
const char kPeer[] = R"(
import hashlib, os, struct, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

def permute(m):
    order = list(range(len(m)))
    state = 0x2f6b41d3
    for i in range(len(m), 1, -1):
        state = (state * 1664525 + 1013904223) & 0xffffffff
        j = (state >> 8) % i
        order[i - 1], order[j] = order[j], order[i - 1]
    return bytes(m[k] for k in order)

def key(material, salt, n):
    return hashlib.pbkdf2_hmac('sha1', permute(material), salt, n, 32)

data = open(sys.argv[1], 'rb').read()
at = data.index(b'XJQSS1') + 6
def be32():
    global at
    at += 4
    return struct.unpack('>I', data[at - 4:at])[0]
def take(n):
    global at
    at += n
    return data[at - n:at]
n = be32(); salt = take(be32()); iv = take(be32()); length = be32()
material = take(n // 32); body = take(length); tag = take(16)
open(sys.argv[2], 'wb').write(AESGCM(key(material, salt, n)).decrypt(iv, body + tag, None))

image = open(sys.argv[3], 'rb').read()
material = bytes.fromhex(sys.argv[4])
n = len(material) * 32
for out in sys.argv[5:]:
    salt = os.urandom(16); iv = os.urandom(int(out.rsplit('.', 1)[1]))
    sealed = AESGCM(key(material, salt, n)).encrypt(iv, image, None)
    envelope = struct.pack('>I', n) + struct.pack('>I', 16) + salt + struct.pack('>I', len(iv)) + iv
    envelope += struct.pack('>I', len(sealed) - 16) + material + sealed
    open(out, 'wb').write(b'XJQSS1' + envelope)
)";

std::vector<uint8_t> Open(const std::string &envelope) {
    // An exact-size heap copy, so that a read past the envelope is an AddressSanitizer error.
    std::vector<uint8_t> bytes(envelope.begin(), envelope.end());
    uint8_t none = 0;
    return SkinStore_OpenEnvelope(bytes.empty() ? &none : bytes.data(), bytes.size());
}

std::string AsText(const std::vector<uint8_t> &bytes) {
    return std::string(bytes.begin(), bytes.end());
}

void PutBe32(std::string &text, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++)
        text[at + i] = (char)(value >> (24 - 8 * i));
}

class SkinStoreTest : public xjqtest::FolderTest {
protected:
    SkinStoreTest() : FolderTest("xjq_skinstore.") {}

    // An image that is not a zip: the envelope does not care what it holds.
    const std::string image_ = std::string("PK not really a zip, ") + std::string(3000, 'x') + "end";
};

TEST_F(SkinStoreTest, SealedEnvelopeOpensHereAndInThePeer) {
    const std::string sealed = skintest::Seal(image_);
    ASSERT_EQ(sealed.compare(0, SKINSTORE_MAGIC.size(), SKINSTORE_MAGIC), 0);
    EXPECT_EQ(AsText(Open(sealed.substr(SKINSTORE_MAGIC.size()))), image_);

    xjqtest::WriteText(P("sealed"), sealed);
    xjqtest::WriteText(P("image"), image_);
    const std::string material = skintest::Hex(AsText(SkinStore_DefaultKeyMaterial()));
    ASSERT_EQ(xjqtest::RunPythonScript(dir_, kPeer,
                                       P("sealed") + " " + P("plain") + " " + P("image") + " " + material + " " +
                                           P("peer.12") + " " + P("peer.8")),
              0);
    EXPECT_EQ(xjqtest::ReadText(P("plain")), image_);

    // The peer's own envelopes open here, with a 96-bit IV and with a shorter one (the peer takes 8 bytes at least).
    for (const char *name : {"peer.12", "peer.8"})
        EXPECT_EQ(AsText(Open(xjqtest::ReadText(P(name)).substr(SKINSTORE_MAGIC.size()))), image_) << name;
}

TEST_F(SkinStoreTest, DamagedEnvelopesAreRefusedWhole) {
    const std::string envelope = skintest::Seal(image_).substr(SKINSTORE_MAGIC.size());
    const size_t ivLengthAt = 4 + 4 + 16, bodyLengthAt = ivLengthAt + 4 + 12;
    const size_t materialAt = bodyLengthAt + 4, bodyAt = materialAt + SkinStore_DefaultKeyMaterial().size();
    struct Row {
        const char *what;
        size_t at;
        bool flip; // flip a bit of the byte, else write the value as a BE32 field there
        uint32_t value;
    };
    const Row rows[] = {
        {"tag", envelope.size() - 1, true, 0},
        {"body", bodyAt + 10, true, 0},
        {"key material", materialAt, true, 0},
        {"salt", 8, true, 0},
        {"IV length 0", ivLengthAt, false, 0},
        {"IV length 13", ivLengthAt, false, 13},
        {"iteration count below 32", 0, false, 31},
        {"salt length past the end", 4, false, 0xfffffff0u},
        {"body length past the end", bodyLengthAt, false, 0xffffffffu},
        {"body length leaving no room for the tag", bodyLengthAt, false, (uint32_t)image_.size() + 1},
    };
    for (const Row &row : rows) {
        std::string damaged = envelope;
        if (row.flip)
            damaged[row.at] ^= 0x01;
        else
            PutBe32(damaged, row.at, row.value);
        EXPECT_TRUE(Open(damaged).empty()) << row.what;
    }
    // Cut anywhere, the envelope never opens and is never read past its end.
    for (size_t length = 0; length < envelope.size(); length += length < 120 ? 1 : 97)
        EXPECT_TRUE(Open(envelope.substr(0, length)).empty()) << length;
    EXPECT_EQ(AsText(Open(envelope)), image_);
}

// PE32+ images of one section (raw data at 0x200, 0x200 bytes) and what follows it: STORE OUT1 OUT2 OUT3 writes the
// stored skin after the section, then that with a certificate table behind it, then an image whose stored skin sits
// inside its certificate table, where it must not be looked for.
const char kPeBuilder[] = R"(
import struct, sys
def build(appended, certs):
    dos = b'MZ' + b'\0' * 58 + struct.pack('<I', 64)
    coff = b'PE\0\0' + struct.pack('<HHIIIHH', 0x8664, 1, 0, 0, 0, 240, 0x22)
    optional = bytearray(240)
    struct.pack_into('<H', optional, 0, 0x20b)
    struct.pack_into('<I', optional, 108, 16)
    section = bytearray(40)
    section[0:6] = b'.text\0'
    struct.pack_into('<II', section, 16, 0x200, 0x200)
    body = b'\x90' * 0x200 + appended
    body += b'\0' * (-len(body) % 8)
    if certs:
        struct.pack_into('<II', optional, 144, 0x200 + len(body), len(certs))
    head = dos + coff + bytes(optional) + bytes(section)
    return head + b'\0' * (0x200 - len(head)) + body + certs

store = open(sys.argv[1], 'rb').read()
table = struct.pack('<IHH', 8 + len(store), 0x200, 2) + store
open(sys.argv[2], 'wb').write(build(store, b''))
open(sys.argv[3], 'wb').write(build(store, table))
open(sys.argv[4], 'wb').write(build(b'', table))
)";

TEST_F(SkinStoreTest, StoredSkinIsFoundWhereEachKindOfFileKeepsIt) {
    const std::string sealed = skintest::Seal(image_);
    xjqtest::WriteText(P("store"), sealed);
    xjqtest::WriteText(P("plain"), "leading bytes of another file " + sealed);
    EXPECT_EQ(AsText(SkinStore_ReadAppended(P("plain").c_str())), image_);

    // ELF: only the ".skinstore" section counts; the same data appended to an ELF file is not looked at.
    ASSERT_EQ(std::system(("cp /bin/true " + P("bare") + " && cat " + P("store") + " >> " + P("bare") +
                           " && objcopy --add-section .skinstore=" + P("store") + " /bin/true " + P("elf"))
                              .c_str()),
              0);
    EXPECT_EQ(AsText(SkinStore_ReadAppended(P("elf").c_str())), image_);
    EXPECT_TRUE(SkinStore_ReadAppended(P("bare").c_str()).empty());

    // PE: after the last section, up to the certificate table or to the end of the file.
    ASSERT_EQ(xjqtest::RunPythonScript(dir_, kPeBuilder,
                                       P("store") + " " + P("pe") + " " + P("pe.certs") + " " + P("pe.incerts")),
              0);
    for (const char *name : {"pe", "pe.certs"})
        EXPECT_EQ(AsText(SkinStore_ReadAppended(P(name).c_str())), image_) << name;
    EXPECT_TRUE(SkinStore_ReadAppended(P("pe.incerts").c_str()).empty());

    xjqtest::WriteText(P("nomagic"), std::string(5000, 'z'));
    xjqtest::WriteText(P("short"), "XJQSS");
    EXPECT_TRUE(SkinStore_ReadAppended(P("nomagic").c_str()).empty());
    EXPECT_TRUE(SkinStore_ReadAppended(P("short").c_str()).empty());
    EXPECT_TRUE(SkinStore_ReadAppended(P("missing").c_str()).empty());
    EXPECT_TRUE(SkinStore_ReadAppended(dir_.c_str()).empty());
}

} // namespace
