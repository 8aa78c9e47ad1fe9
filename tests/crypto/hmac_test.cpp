// HMAC and PBKDF2: RFC 2202, RFC 4231 and RFC 6070 vectors fed whole and in pieces, the object's state rules, the
// hmac macros with their failure lines, and openssl and python3 as peers.
#include "crypto/hmac.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/str.h"
#include "core/strexpand.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// The count is explicit, so a zero byte would be repeated like the others.
std::string Repeat(uint8_t byte, size_t count) {
    return std::string(count, (char)byte);
}

// Both ends are included: Counting(1, 25) gives the 25 bytes 0x01 to 0x19. The loop variable is an
// int so that a last of 255 still ends the loop; a uint8_t would wrap to 0.
std::string Counting(uint8_t first, uint8_t last) {
    std::string text;
    for (int byte = first; byte <= last; byte++)
        text += (char)byte;
    return text;
}

// The HMAC through an object, the data fed in pieces of 1, 2, 3, ... bytes.
std::string PieceHex(const HashInterface *table, const std::string &key, const std::string &data) {
    // The calls follow the order the object demands: digest, key, data, final. StateRules below
    // shows each of them refused when it comes too early.
    HMAC *hmac = HMAC_Create();
    EXPECT_TRUE(HMAC_SetHash(hmac, table));
    EXPECT_TRUE(HMAC_SetKey(hmac, key.data(), (int32_t)key.size()));
    size_t at = 0;
    // The step runs 1, 2, 3, 4, 5 and back to 1, since 5 % 5 + 1 is 1. After four rounds 60 bytes
    // are in, then 61, 63 and 66, so with longer data one piece crosses the edge of a 64-byte
    // block.
    for (size_t step = 1; at < data.size(); step = step % 5 + 1) {
        // The last piece is cut to what is left: the 8 bytes of "Hi There" go in as 1, 2, 3 and 2.
        const size_t n = std::min(step, data.size() - at);
        EXPECT_TRUE(HMAC_Update(hmac, data.data() + at, n));
        at += n;
    }
    std::string hex = HMAC_FinalHex(hmac);
    EXPECT_TRUE(HMAC_Release(&hmac));
    return hex;
}

// One published case. Key and data are std::string because many of them are raw bytes rather than
// text, and their sizes are taken from the string, not from a terminator.
struct Vector {
    const HashInterface *table;
    std::string key;
    std::string data;
    // Lower-case hex, compared as text with what the HMAC functions return.
    const char *mac; // a truncated MAC is compared over its length
};

// These strings have to stay above kVectors. The table copies them while the program starts, in
// order of definition, and would otherwise copy strings that are not yet constructed.
const std::string kJefeData = "what do ya want for nothing?";
const std::string kLargeKeyData = "Test Using Larger Than Block-Size Key - Hash Key First";
// 152 bytes, which is more than the 128-byte block of SHA-384 and SHA-512 as well as the 64-byte
// block of SHA-256.
const std::string kLargeBoth =
    "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be hashed "
    "before being used by the HMAC algorithm.";

// RFC 2202 (MD5, SHA-1) and RFC 4231 (SHA-256, SHA-384, SHA-512).
const Vector kVectors[] = {
    {&MD5Interface, Repeat(0x0b, 16), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
    {&MD5Interface, "Jefe", kJefeData, "750c783e6ab0b503eaa86e310a5db738"},
    {&MD5Interface, Repeat(0xaa, 16), Repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6"},
    {&MD5Interface, Counting(1, 25), Repeat(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79"},
    {&MD5Interface, Repeat(0x0c, 16), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
    {&MD5Interface, Repeat(0xaa, 80), kLargeKeyData, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {&MD5Interface, Repeat(0xaa, 80), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "6f630fad67cda0ee1fb1f562db3aa53e"},
    {&SHA1Interface, Repeat(0x0b, 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {&SHA1Interface, "Jefe", kJefeData, "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {&SHA1Interface, Repeat(0xaa, 20), Repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {&SHA1Interface, Counting(1, 25), Repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {&SHA1Interface, Repeat(0x0c, 20), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    {&SHA1Interface, Repeat(0xaa, 80), kLargeKeyData, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {&SHA1Interface, Repeat(0xaa, 80), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    {&SHA256Interface, Repeat(0x0b, 20), "Hi There",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {&SHA256Interface, "Jefe", kJefeData, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {&SHA256Interface, Repeat(0xaa, 20), Repeat(0xdd, 50),
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {&SHA256Interface, Counting(1, 25), Repeat(0xcd, 50),
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {&SHA256Interface, Repeat(0x0c, 20), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"},
    {&SHA256Interface, Repeat(0xaa, 131), kLargeKeyData,
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {&SHA256Interface, Repeat(0xaa, 131), kLargeBoth,
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    {&SHA384Interface, Repeat(0x0b, 20), "Hi There",
     "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
    {&SHA384Interface, "Jefe", kJefeData,
     "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
    {&SHA384Interface, Repeat(0x0c, 20), "Test With Truncation", "3abf34c3503b2a23a46efc619baef897"},
    {&SHA384Interface, Repeat(0xaa, 131), kLargeKeyData,
     "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df163f44952"},
    {&SHA384Interface, Repeat(0xaa, 131), kLargeBoth,
     "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e"},
    {&SHA512Interface, Repeat(0x0b, 20), "Hi There",
     "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f170"
     "2e696c203a126854"},
    {&SHA512Interface, Counting(1, 25), Repeat(0xcd, 50),
     "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2d"
     "e2adebeb10a298dd"},
    {&SHA512Interface, Repeat(0x0c, 20), "Test With Truncation", "415fad6271580a531d4179bc891d87a6"},
    {&SHA512Interface, Repeat(0xaa, 131), kLargeKeyData,
     "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec"
     "8b915a985d786598"},
    {&SHA512Interface, Repeat(0xaa, 131), kLargeBoth,
     "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c3e4de15134676fb6de04460"
     "65c97440fa8c6a58"},
};

// The key lengths are chosen around the block size: 80 bytes exceed the 64 of MD5 and SHA-1, and
// 131 bytes exceed the 128 of SHA-384 and SHA-512, so both the padded and the hashed form of a key
// are covered.
TEST(HMAC, PublishedVectorsWholeAndInPieces) {
    for (const Vector &v : kVectors) {
        const std::string expected = v.mac;
        const std::string label = std::string(v.table->name) + " key " + std::to_string(v.key.size());
        std::string whole = HMAC_ComputeHex(v.table, v.data.data(), v.data.size(), v.key.data(), (int32_t)v.key.size());
        // Only the published length is compared. A "Test With Truncation" row for SHA-256 gives 32
        // hex characters of the 64 that are computed.
        EXPECT_EQ(whole.substr(0, expected.size()), expected) << label;
        // The comparison by prefix would accept a MAC cut short, so the full length, two
        // characters for each digest byte, is checked separately.
        EXPECT_EQ(whole.size(), (size_t)v.table->kDigestSize * 2) << label;
        EXPECT_EQ(PieceHex(v.table, v.key, v.data).substr(0, expected.size()), expected) << label;
    }
}

// HMAC replaces a key by its digest only when the key is longer than one block. 100 bytes exceed
// the 64-byte block of SHA-256, so the key and its 32-byte digest give the same MAC, while the
// 128-byte block of SHA-512 still holds the key itself.
TEST(HMAC, LongKeysAreHashedOnlyAboveTheBlockSize) {
    const std::string key = Repeat(0x42, 100);
    const std::string data = "data";
    uint8_t digest[32];
    ASSERT_TRUE(Hash_Compute(&SHA256Interface, key.data(), key.size(), digest, sizeof(digest)));
    EXPECT_EQ(HMAC_ComputeHex(&SHA256Interface, data.data(), data.size(), key.data(), 100),
              HMAC_ComputeHex(&SHA256Interface, data.data(), data.size(), digest, 32));
    // SHA-512 pads a 100-byte key as it is, so its digest as key gives another MAC.
    uint8_t digest512[64];
    ASSERT_TRUE(Hash_Compute(&SHA512Interface, key.data(), key.size(), digest512, sizeof(digest512)));
    EXPECT_NE(HMAC_ComputeHex(&SHA512Interface, data.data(), data.size(), key.data(), 100),
              HMAC_ComputeHex(&SHA512Interface, data.data(), data.size(), digest512, 64));
}

// Walks one object through its states: a digest must be chosen before a key, a key set before
// data, and a final closes the computation until a key is set again. The order of the lines
// matters, since each check relies on the state left by those above it.
TEST(HMAC, StateRules) {
    HMAC *hmac = HMAC_Create();
    uint8_t out[64];
    EXPECT_FALSE(HMAC_SetKey(hmac, "k", 1)); // no digest yet
    // The CRC is a hash interface like the others but is refused for HMAC, and so is a null table.
    EXPECT_FALSE(HMAC_SetHash(hmac, &CRCInterface));
    EXPECT_FALSE(HMAC_SetHash(hmac, nullptr));
    // Still refused: the two failed choices above have not left a digest behind.
    EXPECT_FALSE(HMAC_SetKey(hmac, "k", 1));
    EXPECT_TRUE(HMAC_SetHash(hmac, &SHA256Interface));
    EXPECT_FALSE(HMAC_Update(hmac, "x", 1)); // no key yet
    EXPECT_FALSE(HMAC_Final(hmac, out, sizeof(out)));
    // Where HMAC_Final returns false, the hex form reports the same failure as an empty string.
    EXPECT_EQ(HMAC_FinalHex(hmac), "");

    // A refused digest leaves the one chosen before.
    EXPECT_FALSE(HMAC_SetHash(hmac, &CRCInterface));
    // An empty key is a valid key and opens the computation, unlike no key at all.
    EXPECT_TRUE(HMAC_SetKey(hmac, "", 0));
    EXPECT_TRUE(HMAC_Update(hmac, "abc", 3));
    // 31 bytes cannot hold the 32-byte digest. The refusal does not close the computation, as the
    // next line still gets the MAC from it.
    EXPECT_FALSE(HMAC_Final(hmac, out, 31));
    // The second argument limits the number of hex characters, not bytes, so an odd count such as
    // 7 is possible.
    EXPECT_EQ(HMAC_FinalHex(hmac, 7), HMAC_ComputeHex(&SHA256Interface, "abc", 3, "", 0).substr(0, 7));
    EXPECT_FALSE(HMAC_Update(hmac, "x", 1)); // the final closed the computation

    // A new key discards what was fed under the old one; so does choosing the digest again.
    EXPECT_TRUE(HMAC_SetKey(hmac, "one", 3));
    EXPECT_TRUE(HMAC_Update(hmac, "lost", 4));
    EXPECT_TRUE(HMAC_SetKey(hmac, "two", 3));
    EXPECT_TRUE(HMAC_Update(hmac, "abc", 3));
    EXPECT_EQ(HMAC_FinalHex(hmac), HMAC_ComputeHex(&SHA256Interface, "abc", 3, "two", 3));
    EXPECT_TRUE(HMAC_SetKey(hmac, "two", 3));
    // Choosing a digest drops the key as well as the data, even though the key had just been set;
    // the update below fails until the key is given again.
    EXPECT_TRUE(HMAC_SetHash(hmac, &SHA1Interface));
    EXPECT_FALSE(HMAC_Update(hmac, "abc", 3));
    EXPECT_TRUE(HMAC_SetKey(hmac, "two", 3));
    EXPECT_TRUE(HMAC_Update(hmac, "abc", 3));
    // A buffer of exactly the digest size, 20 bytes for SHA-1, is enough.
    EXPECT_TRUE(HMAC_Final(hmac, out, 20));
    EXPECT_EQ(Str_ToHex(out, 20, true), HMAC_ComputeHex(&SHA1Interface, "abc", 3, "two", 3));
    EXPECT_TRUE(HMAC_Release(&hmac));
    EXPECT_EQ(hmac, nullptr);

    EXPECT_EQ(HMAC_ComputeHex(&CRCInterface, "abc", 3, "k", 1), "");
    // One byte less than the SHA-1 digest is refused by the one-call form too.
    EXPECT_FALSE(HMAC_Compute(&SHA1Interface, "abc", 3, "k", 1, out, 19));
}

// Crypto_DeriveKey is held to the SHA-1 vectors, then to its refusals. The output length comes
// from each row, so keys shorter and longer than one 20-byte SHA-1 block are both derived.
TEST(HMAC, Pbkdf2Vectors) {
    // Password and salt are std::string so that the last row can carry zero bytes. Its lengths, 9
    // and 5, are passed explicitly, as building from the literal alone would stop at the zero.
    struct Row {
        std::string password;
        std::string salt;
        int32_t iterations;
        const char *key;
    } rows[] = {
        {"password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
    };
    for (const Row &row : rows) {
        // Two hex characters make one byte: 40 give 20 bytes, 32 give 16, and 50 give 25, which
        // takes a second block cut to 5 bytes. The filler value would show up in the comparison if
        // the end of the key were left unwritten.
        std::vector<uint8_t> key(strlen(row.key) / 2, 0xEE);
        ASSERT_TRUE(Crypto_DeriveKey(row.password.data(), (int32_t)row.password.size(), row.salt.data(),
                                     (int32_t)row.salt.size(), row.iterations, key.data(), (uint16_t)key.size()));
        EXPECT_EQ(Str_ToHex(key.data(), key.size(), true), row.key) << row.password << " " << row.iterations;
    }
    uint8_t first[32], second[32];
    // The same input must give the same key each time, here over 32 bytes, a length that again
    // does not end on a block edge.
    ASSERT_TRUE(Crypto_DeriveKey("pw", 2, "salt", 4, 10, first, 32));
    ASSERT_TRUE(Crypto_DeriveKey("pw", 2, "salt", 4, 10, second, 32));
    EXPECT_EQ(memcmp(first, second, 32), 0);
    // A null password, a null salt, a null output and zero iterations are each refused, with the
    // other arguments valid so that only one thing can be the cause.
    EXPECT_FALSE(Crypto_DeriveKey(nullptr, 0, "salt", 4, 10, first, 32));
    EXPECT_FALSE(Crypto_DeriveKey("pw", 2, nullptr, 0, 10, first, 32));
    EXPECT_FALSE(Crypto_DeriveKey("pw", 2, "salt", 4, 10, nullptr, 32));
    EXPECT_FALSE(Crypto_DeriveKey("pw", 2, "salt", 4, 0, first, 32));
}

class HMACMacro : public xjqtest::LogFileTest {};

// The provider is first run directly over a table of rows, then its log is read, and at the end a
// nested macro goes through the full expansion.
TEST_F(HMACMacro, FormsAndFailures) {
    // The expected text comes from HMAC_ComputeHex, which the vectors above pin down, so the rows
    // test only how the macro's argument is taken apart.
    const std::string sha1 = HMAC_ComputeHex(&SHA1Interface, "a,b", 3, "key", 3);
    // Each row is name, argument, whether the provider answers, and the expansion. The key ends at
    // the first comma and the rest is text, so "key,a,b" signs "a,b". "key," signs an empty text
    // and ",text" uses an empty key, while "key" alone fails. A malformed argument is still
    // answered, with an empty expansion; an empty argument or an unknown name is not.
    const xjqtest::MacroRow rows[] = {
        {"hmacsha1", "key,a,b", true, sha1},
        {"hmac", "SHA1,key,a,b", true, sha1},
        {"HMACSHA1", "key,a,b", true, sha1},
        {"hmac", "sha1,key,a,b", true, sha1},
        {"hmacsha256", "key,", true, HMAC_ComputeHex(&SHA256Interface, "", 0, "key", 3)},
        {"hmacmd5", ",text", true, HMAC_ComputeHex(&MD5Interface, "text", 4, "", 0)},
        {"hmac", "SHA1,key", true, ""},     // no second comma
        {"hmacsha1", "key", true, ""},      // no comma
        {"hmac", "secret,key,x", true, ""}, // no digest named
        {"hmaccrc", "key,x", true, ""},     // no HMAC over the CRC
        {"hmacsha1", "", false, ""},
        {"sha1hmac", "key,x", false, ""},
    };
    xjqtest::ExpectMacroRows(HMAC_MacroProvider, rows);
    // Failures are logged by the macro's name; nothing of the argument (which holds the key) reaches the log.
    const std::string log = TakeLog();
    EXPECT_NE(log.find("Macro hmac needs a key and a text"), std::string::npos) << log;
    EXPECT_NE(log.find("Macro hmacsha1 needs an argument"), std::string::npos) << log;
    EXPECT_NE(log.find("Unsupported hash algorithm in macro hmac"), std::string::npos) << log;
    EXPECT_NE(log.find("Macro hmaccrc names a digest without HMAC"), std::string::npos) << log;
    // In the row "secret,key,x" the word stands where the digest name belongs, so the message
    // about the unsupported algorithm must not quote what it found there.
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("a,b"), std::string::npos) << log;

    // The inner macro is expanded first, so the signed text is the 40 hex characters of the SHA-1
    // of "abc", not its 20 raw bytes.
    EXPECT_EQ(Str_Expand("[{hmac:SHA256,k,{sha1:abc}}]", nullptr, nullptr),
              "[" + HMAC_ComputeHex(&SHA256Interface, "a9993e364706816aba3e25717850c26c9cd0d89d", 40, "k", 1) + "]");
}

// ---- Peers ----

TEST(HMACPeers, OpensslAndPython) {
    // The test runs built programs as well as openssl and python3, so it stops here with a hint
    // when the tool is not there.
    ASSERT_TRUE(fs::exists(xjqtest::ToolPath("xjqhash"))) << "build the xjqhash target first";
    xjqtest::TempFolder folder("xjq_hmac.");
    const fs::path file = folder / "data";
    std::string data;
    // n / 256 shifts each stretch of 256 bytes by one: byte 0 is 0 and byte 256 is 1. Without it
    // the stretches would all be the same, and a mix-up in their order would go unseen.
    for (int n = 0; n < 70000; n++)
        data += (char)(n * 7 + n / 256);
    xjqtest::WriteText(file, data);
    struct Peer {
        const char *name;
        const char *openssl;
    } peers[] = {{"MD5", "md5"}, {"SHA1", "sha1"}, {"SHA256", "sha256"}, {"SHA384", "sha384"}, {"SHA512", "sha512"}};
    for (const Peer &peer : peers) {
        // The key has a space and is quoted. The path is not, so the temporary folder must have a
        // name without spaces.
        const std::string ours = xjqtest::CommandOutput(xjqtest::ToolPath("xjqhash").string() + " --hmac " + peer.name +
                                                        " 'the key' " + file.string());
        // With -r openssl prints the digest first, then a space and the file name, so both outputs
        // can be cut at the first space.
        const std::string theirs = xjqtest::CommandOutput("openssl dgst -" + std::string(peer.openssl) +
                                                          " -hmac 'the key' -r " + file.string());
        // Two commands that both failed would give two empty strings, which compare as equal. This
        // check keeps that from passing.
        ASSERT_GT(ours.size(), 2u) << peer.name;
        EXPECT_EQ(ours.substr(0, ours.find(' ')), theirs.substr(0, theirs.find(' '))) << peer.name;
    }

    ASSERT_TRUE(fs::exists(xjqtest::ToolPath("coredriver"))) << "build the coredriver target first";
    // The second text has commas of its own, which must come through as part of it: the peer
    // script signs "a,b,c".
    const std::string macros = "{hmacsha256:key,The quick brown fox}\n{hmac:SHA512,k2,a,b,c}\n";
    xjqtest::WriteText(folder / "in.txt", macros);
    const std::string ours = xjqtest::CommandOutput("cd " + folder.Path().string() + " && " +
                                                    xjqtest::ToolPath("coredriver").string() + " --expand < in.txt");
    // Each print ends its line as the lines of in.txt do, so the two outputs can be compared as a
    // whole.
    const std::string script = "import hmac\n"
                               "print(hmac.new(b'key', b'The quick brown fox', 'sha256').hexdigest())\n"
                               "print(hmac.new(b'k2', b'a,b,c', 'sha512').hexdigest())\n";
    // The stream is a temporary and closes at the end of this statement, so the script is on disk
    // before python3 is started.
    std::ofstream(folder / "peer.py") << script;
    EXPECT_EQ(ours, xjqtest::CommandOutput("python3 " + (folder / "peer.py").string()));
}

} // namespace
