// Digest tables and Hash objects: the standard vectors fed whole and in uneven pieces, look-ups with their log lines,
// the object's binding rules, the one-shot forms and the digest macros; then the xjqhash tool against the digest
// programs of the system and the coredriver's macro expansion.
#include "crypto/hash.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/core-class.h"
#include "core/str.h"
#include "core/strexpand.h"
#include "crypto/crc.h"
#include "crypto/md5.h"
#include "crypto/sha.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// The digest of the text through a Hash object, fed in pieces of 1, 2, 3, ... bytes cycling through `pieces`
// sizes (0 feeds it whole).
std::string PieceHex(const HashInterface *table, const std::string &text, size_t pieces) {
    // An empty text never enters the loop, so those vectors also cover a final with no update
    // before it.
    Hash *hash = Hash_Create();
    EXPECT_TRUE(Hash_SetInterface(hash, table));
    size_t at = 0;
    // With `pieces` 3 the steps run 1, 2, 3, 1, 2, 3. A text of 10 bytes is fed as 1, 2, 3, 1, 2
    // and a last piece of 1, which std::min cuts down from 3.
    for (size_t step = 1; at < text.size(); step = pieces == 0 ? text.size() : step % pieces + 1) {
        const size_t n = std::min(step, text.size() - at);
        EXPECT_TRUE(Hash_Update(hash, text.data() + at, n));
        at += n;
    }
    std::string hex = Hash_FinalHex(hash);
    // This is the only reference, so the release must report true; false would mean that something
    // else still holds the object.
    EXPECT_TRUE(Hash_Release(&hash));
    EXPECT_EQ(hash, nullptr);
    return hex;
}

// One known answer. The text is a std::string because two rows hold a million bytes, and the
// digest is lower-case hex as the hex functions return it.
struct Vector {
    const HashInterface *table;
    std::string text;
    const char *digest;
};

// 56 bytes: with the padding byte and the 8-byte length that makes 65, one more than a 64-byte
// block, so the padding spills into a second block. kVectors copies this string during start-up,
// so it must stay defined above it.
const std::string kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The same idea for the 128-byte blocks of SHA-384 and SHA-512: 112 bytes, one padding byte and a
// 16-byte length make 129.
const std::string kTwoBlocks64 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlm"
    "nopqrsmnopqrstnopqrstu";

// FIPS 180-4 examples, RFC 1321's test suite and the CRC-32 check value.
const Vector kVectors[] = {
    {&SHA1Interface, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {&SHA1Interface, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {&SHA1Interface, kTwoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {&SHA1Interface, std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {&SHA256Interface, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {&SHA256Interface, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {&SHA256Interface, kTwoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {&SHA256Interface, std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {&SHA384Interface, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {&SHA384Interface, kTwoBlocks64,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {&SHA512Interface, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce8"
     "0e2a9ac94fa54ca49f"},
    {&SHA512Interface, kTwoBlocks64,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd"
     "26545e96e55b874be909"},
    {&MD5Interface, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {&MD5Interface, "a", "0cc175b9c0f1b6a831c399e269772661"},
    {&MD5Interface, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {&MD5Interface, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {&MD5Interface, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {&MD5Interface, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {&MD5Interface, "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {&CRCInterface, "", "00000000"},
    {&CRCInterface, "123456789", "cbf43926"},
};

// Each vector takes three routes: the one-shot hex form, a Hash object fed in pieces and the
// one-shot raw form. A failure in only one of them points to that route and not to the algorithm.
TEST(Hash, StandardVectorsWholeAndInPieces) {
    for (const Vector &v : kVectors) {
        const std::string label = std::string(v.table->name) + " of " + std::to_string(v.text.size()) + " bytes";
        EXPECT_EQ(Hash_ComputeHex(v.table, v.text.data(), v.text.size()), v.digest) << label;
        // Uneven pieces end at shifting places within a block, so input left over from one update
        // has to be joined correctly with the next.
        for (size_t pieces : {0, 1, 7, 13, 64})
            EXPECT_EQ(PieceHex(v.table, v.text, pieces), v.digest) << label << " in pieces " << pieces;
        // The output buffer may be larger than the digest; how many of its bytes count comes from
        // the table's kDigestSize.
        uint8_t digest[HASH_MAXSIZE];
        ASSERT_TRUE(Hash_Compute(v.table, v.text.data(), v.text.size(), digest, sizeof(digest)));
        EXPECT_EQ(Str_ToHex(digest, (size_t)v.table->kDigestSize, true), v.digest) << label;
    }
}

// TakeLog hands over what was logged since it was last called, so each check sees only the
// look-ups made in between.
class HashLookup : public xjqtest::LogFileTest {};

TEST_F(HashLookup, ByNameSizeAndOid) {
    // Names match without regard to case but otherwise as a whole: "SHA-256" with its hyphen and
    // the shortened "SHA2" are unknown.
    struct Row {
        const char *name;
        const HashInterface *table;
    } names[] = {
        {"sha256", &SHA256Interface},
        {"Sha256", &SHA256Interface},
        {"SHA256", &SHA256Interface},
        {"crc", &CRCInterface},
        {"md5", &MD5Interface},
        {"sha1", &SHA1Interface},
        {"SHA384", &SHA384Interface},
        {"sha512", &SHA512Interface},
        {"SHA-256", nullptr},
        {"SHA2", nullptr},
        {"", nullptr},
    };
    for (const Row &row : names)
        EXPECT_EQ(Hash_GetInterfaceByName(row.name), row.table) << row.name;
    const std::string log = TakeLog();
    EXPECT_NE(log.find("Unsupported hash algorithm SHA-256"), std::string::npos) << log;
    // One line for each of the three null rows, the empty name included; the successful look-ups
    // add none.
    EXPECT_EQ(xjqtest::CountOf(log, "Unsupported hash algorithm"), 3u) << log;

    const size_t sizes[] = {4, 16, 20, 32, 48, 64};
    for (size_t n = 0; n < std::size(sizes); n++)
        EXPECT_EQ(Hash_GetInterfaceBySize(sizes[n])->kDigestSize, (int32_t)sizes[n]);
    EXPECT_EQ(Hash_GetInterfaceBySize(4), &CRCInterface);
    EXPECT_EQ(Hash_GetInterfaceBySize(16), &MD5Interface);
    // 28 bytes is the size of a SHA-224 digest, for which there is no table, so the look-up logs
    // and returns null instead of choosing a near size.
    EXPECT_EQ(Hash_GetInterfaceBySize(28), nullptr);
    EXPECT_NE(TakeLog().find("Unsupported hash digest size 28"), std::string::npos);

    // Besides plain digest identifiers, those of signature algorithms lead to their digest:
    // 1.2.840.113549.1.1.11, RSA with SHA-256, gives the SHA-256 table. The null rows are near
    // misses, one a prefix of SHA-1's identifier and one a known identifier with a character
    // added.
    struct OidRow {
        std::string_view oid;
        const HashInterface *table;
    } oids[] = {
        {"1.3.14.3.2.26", &SHA1Interface},         {"1.3.14.3.2.2", nullptr},
        {"1.3.6.1.4.1.11591.14.1", &CRCInterface}, {"1.2.840.113549.2.5", &MD5Interface},
        {"1.2.840.10045.4.1", &SHA1Interface},     {"2.16.840.1.101.3.4.2.1", &SHA256Interface},
        {"1.2.840.10045.4.3.3", &SHA384Interface}, {"1.2.840.113549.1.1.13", &SHA512Interface},
        {"1.2.840.113549.1.1.11x", nullptr},       {"1.2.840.113549.1.1.11", &SHA256Interface},
    };
    for (const OidRow &row : oids)
        EXPECT_EQ(Hash_GetInterfaceByOid(row.oid), row.table) << row.oid;
    // A view that stops short of a longer text is compared by its own length.
    EXPECT_EQ(Hash_GetInterfaceByOid(std::string_view("1.3.14.3.2.26.9", 13)), &SHA1Interface);
    EXPECT_NE(TakeLog().find("Unsupported hash algorithm 1.3.14.3.2.2"), std::string::npos);

    // The Find form answers an unknown name with null as the Get form does, but writes no log
    // line.
    EXPECT_EQ(Hash_FindInterfaceByName("nope"), nullptr);
    EXPECT_EQ(TakeLog(), "");
}

TEST(Hash, HexFormsAndTheUpperCaseFold) {
    // The fourth argument limits hex digits, not bytes: 7 stops in the middle of the fourth byte,
    // bf, and 0 gives an empty string.
    EXPECT_EQ(Hash_ComputeHex(&SHA256Interface, "abc", 3, 7), "ba7816b");
    EXPECT_EQ(Hash_ComputeHex(&SHA256Interface, "abc", 3, 0), "");
    // Null data is accepted as long as the length is 0.
    EXPECT_EQ(Hash_ComputeHex(&SHA1Interface, nullptr, 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

    // The bool passed to Hash_ComputeBuffer chooses between the bytes as they are (true) and their
    // upper-case form (false). Under false "abc" and "ABC" must agree, and both equal the plain
    // digest of "ABC"; under true "abc" keeps a digest of its own.
    for (const HashInterface *table : {&CRCInterface, &MD5Interface, &SHA256Interface}) {
        uint8_t lower[HASH_MAXSIZE], upper[HASH_MAXSIZE], asIs[HASH_MAXSIZE];
        const size_t size = (size_t)table->kDigestSize;
        ASSERT_TRUE(Hash_ComputeBuffer(table, "abc", 3, false, lower, size));
        ASSERT_TRUE(Hash_ComputeBuffer(table, "ABC", 3, false, upper, size));
        ASSERT_TRUE(Hash_ComputeBuffer(table, "abc", 3, true, asIs, size));
        EXPECT_EQ(memcmp(lower, upper, size), 0) << table->name;
        EXPECT_NE(memcmp(lower, asIs, size), 0) << table->name;
        EXPECT_EQ(Str_ToHex(upper, size, true), Hash_ComputeHex(table, "ABC", 3)) << table->name;
        // Empty input gives the digest of nothing in both modes.
        ASSERT_TRUE(Hash_ComputeBuffer(table, "", 0, false, lower, size));
        ASSERT_TRUE(Hash_ComputeBuffer(table, "", 0, true, asIs, size));
        EXPECT_EQ(Str_ToHex(lower, size, true), Hash_ComputeHex(table, "", 0)) << table->name;
        EXPECT_EQ(memcmp(lower, asIs, size), 0) << table->name;
    }
    // Longer than the 1024-byte fold buffer, with bytes above ASCII left as they are.
    std::string mixed;
    // 3000 bytes need three fills of the fold buffer, 1024, 1024 and 952. Counting modulo 256
    // brings in each byte value, zero included, so the input cannot be treated as a terminated
    // string.
    for (int n = 0; n < 3000; n++)
        mixed += (char)(n % 256);
    // The expected value folds one character at a time and hashes the result in one go, without
    // using the fold buffer.
    std::string folded = mixed;
    for (char &c : folded)
        c = Str_UpperChar(c);
    uint8_t digest[32];
    ASSERT_TRUE(Hash_ComputeBuffer(&SHA256Interface, mixed.data(), mixed.size(), false, digest, 32));
    EXPECT_EQ(Str_ToHex(digest, 32, true), Hash_ComputeHex(&SHA256Interface, folded.data(), folded.size()));
}

TEST(Hash, BindingRules) {
    Hash *hash = Hash_Create();
    // Starts as a real table so that the check sees it overwritten: asking an unbound object
    // succeeds and hands back null.
    const HashInterface *bound = &SHA1Interface;
    EXPECT_TRUE(Hash_GetInterface(hash, &bound));
    EXPECT_EQ(bound, nullptr);
    uint8_t out[HASH_MAXSIZE];
    // Without a table the object reports size 0 and refuses update, final and reset with false,
    // and the hex form with an empty string. None of these stops the program, so a caller has to
    // check the results.
    EXPECT_EQ(Hash_GetDigestSize(hash), 0);
    EXPECT_FALSE(Hash_Update(hash, "x", 1));
    EXPECT_FALSE(Hash_Final(hash, out, sizeof(out)));
    EXPECT_FALSE(Hash_Reset(hash));
    EXPECT_EQ(Hash_FinalHex(hash), "");
    // Starts at 99 to show that a refused write still sets the count to 0.
    size_t written = 99;
    EXPECT_FALSE(Hash_Write(hash, "x", 1, &written));
    EXPECT_EQ(written, 0u);

    // Binding the same table again restarts: bytes fed before do not count.
    EXPECT_TRUE(Hash_SetInterface(hash, &SHA256Interface));
    EXPECT_TRUE(Hash_Write(hash, "zzz", 3, &written));
    EXPECT_EQ(written, 3u);
    EXPECT_TRUE(Hash_SetInterface(hash, &SHA256Interface));
    EXPECT_TRUE(Hash_Update(hash, "abc", 3));
    EXPECT_EQ(Hash_FinalHex(hash), Hash_ComputeHex(&SHA256Interface, "abc", 3));
    // Another table starts a fresh context of its own.
    EXPECT_TRUE(Hash_Update(hash, "ignored", 7) == false);
    // After its final the SHA-256 context refuses input; binding another table makes the object
    // usable again without Hash_Reset.
    EXPECT_TRUE(Hash_SetInterface(hash, &MD5Interface));
    EXPECT_EQ(Hash_GetDigestSize(hash), 16);
    EXPECT_TRUE(Hash_Update(hash, "abc", 3));
    EXPECT_EQ(Hash_FinalHex(hash), "900150983cd24fb0d6963f7d28e17f72");
    // Null is a valid argument here: it unbinds the table and puts the object back in its first
    // state.
    EXPECT_TRUE(Hash_SetInterface(hash, nullptr));
    EXPECT_EQ(Hash_GetDigestSize(hash), 0);

    // A second reference keeps the object alive.
    EXPECT_TRUE(Hash_SetInterface(hash, &CRCInterface));
    // Hash_Release clears the caller's pointer even when the object lives on. The result tells
    // whether this was the last reference: false here with `hash` still holding on, true at the
    // end of the test.
    Hash *other = static_cast<Hash *>(Class_AddRef(hash));
    EXPECT_FALSE(Hash_Release(&other));
    EXPECT_EQ(other, nullptr);
    EXPECT_TRUE(Hash_Update(hash, "123456789", 9));
    EXPECT_EQ(Hash_FinalHex(hash), "cbf43926");
    EXPECT_TRUE(Hash_Release(&hash));
}

TEST(Hash, FinalRulesOfEveryTable) {
    for (const HashInterface *table :
         {&CRCInterface, &MD5Interface, &SHA1Interface, &SHA256Interface, &SHA384Interface, &SHA512Interface}) {
        Hash *hash = Hash_Create();
        Hash_SetInterface(hash, table);
        const size_t size = (size_t)table->kDigestSize;
        uint8_t out[HASH_MAXSIZE + 1];
        ASSERT_TRUE(Hash_Update(hash, "1234", 4));
        // A buffer one byte too short is refused without ending the digest: the next final, with
        // enough room, still gives the right value.
        EXPECT_FALSE(Hash_Final(hash, out, size - 1)) << table->name;
        ASSERT_TRUE(Hash_Final(hash, out, size)) << table->name;
        EXPECT_EQ(Str_ToHex(out, size, true), Hash_ComputeHex(table, "1234", 4));
        // After a final the CRC runs on from its value; the others refuse input until a reset.
        const bool isCrc = table == &CRCInterface;
        // "1234" and "56789" together form the CRC check string, so a CRC that runs on must end at
        // cbf43926. The other tables have no open digest at this point and give an empty string.
        EXPECT_EQ(Hash_Update(hash, "56789", 5), isCrc) << table->name;
        if (isCrc)
            EXPECT_EQ(Hash_FinalHex(hash), "cbf43926");
        else
            EXPECT_EQ(Hash_FinalHex(hash), "") << table->name;
        // One reset serves both cases, the CRC that ran on and the finished digests; the result of
        // "1234" alone shows that nothing earlier is left in the state.
        EXPECT_TRUE(Hash_Reset(hash));
        EXPECT_TRUE(Hash_Update(hash, "1234", 4));
        EXPECT_EQ(Hash_FinalHex(hash), Hash_ComputeHex(table, "1234", 4)) << table->name;
        Hash_Release(&hash);
    }
}

// The one-shot forms keep a context per thread: threads that switch algorithms between calls must never see another
// call's state, and a short output is refused before anything is written.
TEST(Hash, OneShotsOnSeveralThreadsSwitchingAlgorithms) {
    // Each thread goes through these five tables in turn, so two calls in a row never use the same
    // algorithm.
    const HashInterface *const tables[] = {&SHA1Interface, &SHA256Interface, &SHA384Interface, &SHA512Interface,
                                           &MD5Interface};
    std::vector<std::string> texts;
    // Lengths run from 0 to 273 in steps of 7 and so pass the borders of both 64-byte and 128-byte
    // blocks.
    for (size_t n = 0; n < 40; n++)
        texts.push_back(std::string(n * 7, (char)('a' + n % 26)));
    // A flat table: the digest of text n under table k is at n * 5 + k. It is filled before the
    // threads start and through Hash objects, so the one-shot forms are not checked against
    // themselves.
    std::vector<std::string> expected;
    for (const std::string &text : texts) {
        for (const HashInterface *table : tables)
            expected.push_back(PieceHex(table, text, 3));
    }
    // The threads only count mismatches; the main thread judges the total once after the joins.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // `t` is captured by value because the loop changes it while threads already run. The rest
        // is captured by reference and must outlive the joins.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; round++) {
                // 40 is a multiple of 4, so n stays equal to t modulo 4. Thread 1 takes texts 1,
                // 5, 9 up to 37 and goes through those ten five times in 50 rounds, while the
                // other threads work on different texts.
                const size_t n = (size_t)(round * 4 + t) % texts.size();
                for (size_t k = 0; k < std::size(tables); k++) {
                    if (Hash_ComputeHex(tables[k], texts[n].data(), texts[n].size()) !=
                        expected[n * std::size(tables) + k])
                        mismatches++;
                }
            }
        });
    }
    // Destroying a std::thread that was not joined ends the program, and the count is complete
    // only after the last join.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);

    uint8_t out[HASH_MAXSIZE];
    // The fill pattern reveals a write: 63 bytes is one short of a SHA-512 digest, and the first
    // byte must still be 5a after the refusal.
    memset(out, 0x5a, sizeof(out));
    EXPECT_FALSE(Hash_Compute(&SHA512Interface, "abc", 3, out, 63));
    EXPECT_EQ(out[0], 0x5a);
    // The first argument is the digest size and picks the algorithm, 32 for SHA-256; the last is
    // the room in the output, where 31 is one too few.
    EXPECT_FALSE(SHA_Digest(32, "abc", 3, out, 31));
    ASSERT_TRUE(SHA_Digest(32, "abc", 3, out, 32));
    EXPECT_EQ(Str_ToHex(out, 32, true), Hash_ComputeHex(&SHA256Interface, "abc", 3));
}

TEST(Hash, CrcRowWritesMostSignificantFirst) {
    uint8_t out[4] = {1, 2, 3, 4};
    ASSERT_TRUE(Hash_Compute(&CRCInterface, "123456789", 9, out, 4));
    // The value 0xCBF43926 is stored as CB F4 39 26, so the raw bytes read in the same order as
    // the hex text.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0xCB, 0xF4, 0x39, 0x26}));
    // The first argument is the CRC of the bytes before, 0 at the start, so a value can be carried
    // from call to call.
    EXPECT_EQ(CRC_Compute(CRC_Compute(0, "1234", 4), "56789", 5), 0xCBF43926u);

    CRC *crc = CRC_Create();
    CRC_Update(crc, "123456789", 9);
    // CRC_Final clears a buffer that is too small before refusing, whereas the refused
    // Hash_Compute in the test above leaves its output's first byte alone.
    uint8_t small[3] = {7, 7, 7};
    EXPECT_FALSE(CRC_Final(crc, small, 3));
    EXPECT_EQ(std::vector<uint8_t>(small, small + 3), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_TRUE(CRC_Delete(&crc));
    EXPECT_EQ(crc, nullptr);
}

TEST(Hash, MacroProvider) {
    // Each row gives the macro's name, its text, whether the provider answers, and the result.
    // "hash" splits its text at the first comma only, so "sha1,a,b,c" hashes "a,b,c". A text
    // without a comma, an unknown algorithm and an unknown macro name get no answer.
    const xjqtest::MacroRow rows[] = {
        {"sha1", "abc", true, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"hash", "SHA1,abc", true, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"HASH", "sha1,a,b,c", true, Hash_ComputeHex(&SHA1Interface, "a,b,c", 5)},
        {"Sha256", "", true, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"crc", "123456789", true, "cbf43926"},
        {"md5", "abc", true, "900150983cd24fb0d6963f7d28e17f72"},
        {"hash", "SHA1abc", false, ""},
        {"hash", "SHA-1,abc", false, ""},
        {"hash", "", false, ""},
        {"digest", "abc", false, ""},
    };
    xjqtest::ExpectMacroRows(Hash_MacroProvider, rows);
    // Inner macros are expanded before the digest is taken; an unanswered macro stays as written.
    EXPECT_EQ(Str_Expand("{sha1:{hash:SHA1,abc}}", nullptr, nullptr),
              Hash_ComputeHex(&SHA1Interface, "a9993e364706816aba3e25717850c26c9cd0d89d", 40));
    EXPECT_EQ(Str_Expand("x{hash:nope,abc}y", nullptr, nullptr), "x{hash:nope,abc}y");
}

// EXPECT_EXIT runs its statement in a child process, so `hash` stays usable in this one after each
// stop. The expected messages are regular expressions, hence the escaped parentheses.
TEST(HashDeathTest, MisuseStops) {
    EXPECT_EXIT(Hash_GetInterfaceByName(nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    Hash *hash = Hash_Create();
    // A copy of a working table with one field spoiled, so the stop can only come from that field.
    HashInterface zero = SHA256Interface;
    zero.kDigestSize = 0;
    EXPECT_EXIT(
        Hash_SetInterface(hash, &zero), ::testing::ExitedWithCode(1),
        "Assertion failed \\(hash_interface->kDigestSize != 0\\) Hash_SetInterface: DigestSize must not be zero");
    HashInterface noReset = SHA256Interface;
    noReset.reset = nullptr;
    EXPECT_EXIT(Hash_SetInterface(hash, &noReset), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    // 65 is one more than SHA-512's 64 and exceeds HASH_MAXSIZE. The check acts even on empty
    // input, before any digest is returned.
    HashInterface huge = SHA512Interface;
    huge.kDigestSize = 65;
    EXPECT_EXIT(Hash_ComputeHex(&huge, "", 0), ::testing::ExitedWithCode(1), "Max hash digest size is too small");
    SHA *sha = SHA_Create();
    EXPECT_EXIT(SHA_Init(sha, 28), ::testing::ExitedWithCode(1), "Invalid SHA hash size");
    SHA_Delete(&sha);
    // The cast compiles, so only the class check at run time can tell that this object is not a
    // Hash.
    CRC *crc = CRC_Create();
    EXPECT_EXIT(Hash_Update(reinterpret_cast<Hash *>(crc), "x", 1), ::testing::ExitedWithCode(1),
                "Class mismatch pointer");
    CRC_Delete(&crc);
    Hash_Release(&hash);
}

// ---- Peers ----

TEST(HashPeers, XjqhashEqualsTheSystemDigestPrograms) {
    // The test also needs the coreutils digest programs and python3 on the path.
    ASSERT_TRUE(fs::exists(xjqtest::ToolPath("xjqhash"))) << "build the xjqhash target first";
    xjqtest::TempFolder folder("xjq_hash.");
    // A fixed seed gives the same file contents on each run, so a mismatch can be repeated.
    std::mt19937 random(21);
    std::string files;
    std::string block(1 << 20, '\0');
    for (char &byte : block)
        byte = (char)random();
    // The sizes are an empty file, a single byte, three bytes over 64 KiB and 100 MB, which reach
    // the edges as well as many full reads.
    for (size_t size : {size_t{0}, size_t{1}, size_t{65536 + 3}, size_t{100} * 1000 * 1000}) {
        const fs::path path = folder / ("f" + std::to_string(size));
        std::ofstream out(path, std::ios::binary);
        // The same block is written again and again and cut at the end: 100,000,000 bytes take 96
        // writes, the last of 385,280. For size 0 nothing is written, but opening the stream has
        // already created the file.
        for (size_t at = 0; at < size; at += block.size())
            out.write(block.data(), (std::streamsize)std::min(block.size(), size - at));
        files += " " + path.string();
    }
    const std::string xjqhash = xjqtest::ToolPath("xjqhash").string();
    // The script carries the CRC from block to block and prints eight hex digits, two spaces and
    // the path, the layout of the sha256sum family, so one comparison fits all peers.
    const std::string script = "import sys, zlib\n"
                               "for p in sys.argv[1:]:\n"
                               "    crc = 0\n"
                               "    with open(p, 'rb') as f:\n"
                               "        for block in iter(lambda: f.read(1 << 20), b''):\n"
                               "            crc = zlib.crc32(block, crc)\n"
                               "    print('%08x  %s' % (crc, p))\n";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before python3 reads it.
    std::ofstream(folder / "crc.py") << script;
    struct Peer {
        const char *name;
        std::string program;
    } peers[] = {{"SHA256", "sha256sum"},
                 {"SHA512", "sha512sum"},
                 {"SHA1", "sha1sum"},
                 {"MD5", "md5sum"},
                 {"CRC", "python3 " + (folder / "crc.py").string()}};
    // All programs run at once, each into a file of its own.
    std::string command;
    for (const Peer &peer : peers) {
        const std::string out = (folder / peer.name).string();
        command += xjqhash + " " + peer.name + files + " > " + out + ".ours & ";
        command += peer.program + files + " > " + out + ".peer & ";
    }
    // `wait` holds the shell until the background jobs have ended. Without operands its status
    // says nothing about how they ended, so a failed program shows up in the output checks below.
    ASSERT_EQ(std::system((command + "wait").c_str()), 0);
    for (const Peer &peer : peers) {
        const std::string ours = xjqtest::ReadText(folder / (std::string(peer.name) + ".ours"));
        // One line for each of the four files. Without this count two empty outputs would pass as
        // equal.
        EXPECT_EQ(xjqtest::CountOf(ours, "\n"), 4u) << ours;
        // Both programs got the same paths in the same order, so digests, spacing, names and line
        // order must match byte for byte.
        EXPECT_EQ(ours, xjqtest::ReadText(folder / (std::string(peer.name) + ".peer"))) << peer.name;
    }
}

TEST(HashPeers, CoredriverExpandsDigestMacros) {
    ASSERT_TRUE(fs::exists(xjqtest::ToolPath("coredriver"))) << "build the coredriver target first";
    xjqtest::TempFolder folder("xjq_expand.");
    // printf turns each \n into a line break, so the driver reads two separate lines, and its
    // answers must come back one per line in the same order.
    const std::string out =
        xjqtest::CommandOutput("cd " + folder.Path().string() + " && printf '{sha256:abc}\\n{hash:SHA1,abc}\\n' | " +
                               xjqtest::ToolPath("coredriver").string() + " --expand");
    EXPECT_EQ(out, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
                   "a9993e364706816aba3e25717850c26c9cd0d89d\n");
}

} // namespace
