// RC4 and the symmetric cipher object: the keystream against published test vectors and the openssl command,
// continuation across calls, key limits, and the object's binding rules.
#include "crypto/rc4.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/core-class.h"
#include "crypto/cryptsymmetric.h"

namespace {

// Takes two digits per byte, so "0102030405" gives 5 bytes. An odd last digit is dropped silently,
// and std::stoi throws when a pair does not start with a hex digit.
std::vector<uint8_t> FromHex(std::string_view hex) {
    std::vector<uint8_t> bytes;
    for (size_t n = 0; n + 1 < hex.size(); n += 2)
        bytes.push_back((uint8_t)std::stoi(std::string(hex.substr(n, 2)), nullptr, 16));
    return bytes;
}

// Writes the high half of each byte first and in lower case, because the published vectors are
// compared as text and openssl reads the key in this form.
std::string ToHex(const uint8_t *bytes, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t n = 0; n < length; n++) {
        text += kDigits[bytes[n] >> 4];
        text += kDigits[bytes[n] & 15];
    }
    return text;
}

// The first `length` keystream bytes: the encipherment of zeros.
std::vector<uint8_t> Keystream(const std::vector<uint8_t> &key, size_t length) {
    // RC4 XORs its keystream into the buffer in place, so a buffer of zeros ends up holding the
    // keystream itself. Every call starts from a new context, and so at keystream byte 0.
    RC4 *rc4 = RC4_Create();
    EXPECT_TRUE(RC4_SetKey(rc4, key.data(), (int32_t)key.size()));
    std::vector<uint8_t> stream(length, 0);
    EXPECT_TRUE(RC4_Crypt(rc4, stream.data(), (int32_t)length));
    RC4_Delete(&rc4);
    return stream;
}

// The offset counts bytes from the start of the keystream, and the 16 expected bytes are written
// as 32 hex digits.
struct Vector {
    const char *key;
    size_t offset;
    const char *keystream; // 16 bytes at the offset
};

// From RFC 6229 (keys of 40, 128 and 256 bits).
const Vector kVectors[] = {
    {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
    {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
    {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
    {"0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
    {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
    {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
    {"0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c"},
    {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    {"0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", 0, "eaa6bd25880bf93d3f5d1e4ca2611d91"},
};

TEST(RC4, MatchesPublishedVectors) {
    for (const Vector &v : kVectors) {
        // The keystream can only be run from its start, so the offset is reached by generating
        // everything before it: offset 4096 takes 4112 bytes, of which the last 16 are compared.
        // The rows at 240 and 256 together cover the point where RC4's 8-bit index wraps.
        std::vector<uint8_t> stream = Keystream(FromHex(v.key), v.offset + 16);
        EXPECT_EQ(ToHex(stream.data() + v.offset, 16), v.keystream) << v.key << " at " << v.offset;
    }
}

TEST(RC4, RunsOnAcrossCallsAndRestartsOnANewKey) {
    const std::vector<uint8_t> key = FromHex("0102030405060708090a0b0c0d0e0f10");
    std::vector<uint8_t> whole = Keystream(key, 9);

    RC4 *rc4 = RC4_Create();
    ASSERT_TRUE(RC4_SetKey(rc4, key.data(), (int32_t)key.size()));
    std::vector<uint8_t> parts(9, 0);
    // The context keeps its position between calls, so 4 and then 5 bytes must equal the 9 made in
    // one go. A restart on the second call would repeat the first bytes.
    RC4_Crypt(rc4, parts.data(), 4);
    RC4_Crypt(rc4, parts.data() + 4, 5);
    EXPECT_EQ(parts, whole);
    // A length of zero or below counts as success and leaves the buffer alone, as the comparison
    // below confirms.
    EXPECT_TRUE(RC4_Crypt(rc4, parts.data(), 0));
    EXPECT_TRUE(RC4_Crypt(rc4, parts.data(), -3));
    EXPECT_EQ(parts, whole);

    // Deciphering is the same step: a freshly keyed context gives the plaintext back.
    std::string text = "attack at dawn";
    std::vector<uint8_t> data(text.begin(), text.end());
    ASSERT_TRUE(RC4_SetKey(rc4, key.data(), (int32_t)key.size()));
    RC4_Crypt(rc4, data.data(), (int32_t)data.size());
    EXPECT_NE(std::string(data.begin(), data.end()), text);
    // Without the new key the second pass would go on at keystream byte 14, after the 14 bytes of
    // the text, and would not undo the first.
    ASSERT_TRUE(RC4_SetKey(rc4, key.data(), (int32_t)key.size()));
    RC4_Crypt(rc4, data.data(), (int32_t)data.size());
    EXPECT_EQ(std::string(data.begin(), data.end()), text);
    RC4_Delete(&rc4);
    EXPECT_EQ(rc4, nullptr);
}

TEST(RC4, KeyLimits) {
    // The buffer really has 256 bytes, so the refused length below is one that the memory could
    // supply.
    std::vector<uint8_t> key(256, 0x5a);
    RC4 *rc4 = RC4_Create();
    EXPECT_TRUE(RC4_SetKey(rc4, key.data(), 255));
    EXPECT_EQ(rc4->keyLength, 255u);
    // EXPECT_EXIT runs its statement in a child process. The abort ends only the child, and the
    // context here still holds the 255-byte key for the checks that follow.
    EXPECT_EXIT(RC4_SetKey(rc4, key.data(), 256), ::testing::ExitedWithCode(1),
                "ABORT - Key length too long \\(256 > 256\\)");
    EXPECT_EXIT(RC4_SetKey(rc4, nullptr, 5), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    uint8_t byte = 0;
    EXPECT_EXIT(RC4_Crypt(nullptr, &byte, 1), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    EXPECT_EXIT(RC4_Crypt(rc4, nullptr, 1), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");

    // An empty key has no schedule: refused, and the context is left unkeyed (the identity permutation).
    EXPECT_FALSE(RC4_SetKey(rc4, key.data(), 0));
    // The context held a 255-byte key until now, so these checks show that a refused key also
    // wipes the earlier one.
    EXPECT_EQ(rc4->keyLength, 0u);
    for (int x = 0; x < 256; x++)
        ASSERT_EQ(rc4->state[x], x);
    RC4_Delete(&rc4);
}

TEST(RC4, AgreesWithOpenssl) {
    if (std::system("openssl version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "openssl is not available";
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/rc4_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::filesystem::path folder(pattern);

    // The fixed seed gives the same key and plaintext on each run, so a mismatch can be
    // reproduced.
    std::mt19937 random(11);
    // 16 bytes is the key length that openssl's rc4 cipher takes with -K; a shorter key would be
    // padded with zeros and give another keystream.
    std::vector<uint8_t> key(16), plain(3000);
    for (auto &b : key)
        b = (uint8_t)random();
    for (auto &b : plain)
        b = (uint8_t)random();
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before openssl reads it.
    std::ofstream(folder / "plain", std::ios::binary).write((const char *)plain.data(), (std::streamsize)plain.size());

    // OpenSSL 3 keeps RC4 in its legacy provider; older versions have it built in.
    std::string common = "openssl enc -rc4 -K " + ToHex(key.data(), key.size()) + " -in '" +
                         (folder / "plain").string() + "' -out '" + (folder / "cipher").string() + "'";
    // The provider options are tried first; an openssl that does not know them, or lacks the
    // legacy provider, fails and the plain command gets its turn. Only when both fail is the test
    // skipped.
    if (std::system((common + " -provider legacy -provider default 2>/dev/null").c_str()) != 0 &&
        std::system((common + " 2>/dev/null").c_str()) != 0) {
        // GTEST_SKIP returns from the test, so the folder has to go first.
        std::filesystem::remove_all(folder);
        GTEST_SKIP() << "openssl has no RC4";
    }
    std::ifstream in(folder / "cipher", std::ios::binary);
    std::vector<uint8_t> expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(folder);

    RC4 *rc4 = RC4_Create();
    ASSERT_TRUE(RC4_SetKey(rc4, key.data(), (int32_t)key.size()));
    std::vector<uint8_t> ours = plain;
    // The uneven split of 1000 and 2000 bytes also checks continuation against openssl's single
    // run.
    RC4_Crypt(rc4, ours.data(), 1000);
    RC4_Crypt(rc4, ours.data() + 1000, 2000);
    RC4_Delete(&rc4);
    EXPECT_EQ(ours, expected);
}

TEST(CryptSymmetric, ForwardsToTheBoundTable) {
    CryptSymmetric *cipher = CryptSymmetric_Create();
    EXPECT_EQ(CryptSymmetric_GetInterface(cipher), nullptr);
    ASSERT_TRUE(CryptSymmetric_SetInterface(cipher, &RC4Interface));
    EXPECT_STREQ(CryptSymmetric_GetInterface(cipher)->name, "RC4");
    // RC4 is a stream cipher and has no block size, which the table reports as 0.
    EXPECT_EQ(RC4Interface.blockSize, 0);

    const std::vector<uint8_t> key = FromHex("0102030405");
    ASSERT_TRUE(CryptSymmetric_SetEncryptKey(cipher, key.data(), (int32_t)key.size()));
    std::vector<uint8_t> data(32, 0);
    ASSERT_TRUE(CryptSymmetric_Encrypt(cipher, nullptr, 0, data.data(), 32));
    // Zeros were encrypted in place, so the forwarded call must give the same keystream as RC4
    // used directly.
    EXPECT_EQ(data, Keystream(key, 32));

    // The decipher slot runs the same keystream; the deciphering key restarts it.
    ASSERT_TRUE(CryptSymmetric_SetDecryptKey(cipher, key.data(), (int32_t)key.size()));
    // The buffer holds the keystream at this point; XORing the same 32 bytes again must bring back
    // the zeros.
    ASSERT_TRUE(CryptSymmetric_Decrypt(cipher, nullptr, 0, data.data(), 32));
    EXPECT_EQ(data, std::vector<uint8_t>(32, 0));

    // Only mode 0 exists; the tag entries run the keystream too.
    void *context = RC4Interface.create();
    EXPECT_TRUE(RC4Interface.setMode(context, 0));
    EXPECT_FALSE(RC4Interface.setMode(context, 1));
    ASSERT_TRUE(RC4Interface.setEncryptKey(context, key.data(), (int32_t)key.size(), nullptr, 0));
    std::vector<uint8_t> tagged(32, 0);
    // The table is called directly here, with no cipher object between, so the test owns the
    // context and must pass it to destroy itself.
    EXPECT_TRUE(RC4Interface.encryptWithTag(context, tagged.data(), 32, nullptr, 0));
    EXPECT_EQ(tagged, Keystream(key, 32));
    EXPECT_TRUE(RC4Interface.destroy(&context));
    EXPECT_EQ(context, nullptr);

    // Rebinding drops the old context (the sanitizer would report it leaked otherwise).
    ASSERT_TRUE(CryptSymmetric_SetInterface(cipher, &RC4Interface));
    EXPECT_EQ(Class_Release(&cipher), 0);
    EXPECT_EQ(cipher, nullptr);
}

TEST(CryptSymmetric, MisuseStops) {
    CryptSymmetric *cipher = CryptSymmetric_Create();
    uint8_t byte = 0;
    // No interface is bound yet, and that is what aborts. The null second argument is not the
    // cause, as the test above passes it with success.
    EXPECT_EXIT(CryptSymmetric_Encrypt(cipher, nullptr, 0, &byte, 1), ::testing::ExitedWithCode(1),
                "ABORT - Pointer is NULL");
    EXPECT_EXIT(CryptSymmetric_SetInterface(cipher, nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");

    // The tables are altered as copies, because RC4Interface is shared with the other tests. A
    // table without setMode is refused when it is bound, while one without the two tag entries is
    // accepted.
    CryptSymmetricInterface noMode = RC4Interface;
    noMode.setMode = nullptr;
    EXPECT_EXIT(CryptSymmetric_SetInterface(cipher, &noMode), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    CryptSymmetricInterface noTags = RC4Interface;
    noTags.encryptWithTag = nullptr;
    noTags.decryptWithTag = nullptr;
    EXPECT_TRUE(CryptSymmetric_SetInterface(cipher, &noTags));

    // The pointer is valid but belongs to an object of another class, so a null check would let it
    // through; the expected message shows that the class itself is compared.
    RC4 *rc4 = RC4_Create();
    EXPECT_EXIT(CryptSymmetric_Encrypt(reinterpret_cast<CryptSymmetric *>(rc4), nullptr, 0, &byte, 1),
                ::testing::ExitedWithCode(1), "ABORT - Class mismatch pointer");
    RC4_Delete(&rc4);
    // The cipher is still bound to noTags, a local of this test, and is released while that table
    // exists.
    Class_Release(&cipher);
}

} // namespace
