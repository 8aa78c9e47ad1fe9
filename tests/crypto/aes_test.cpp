// AES: the SP 800-38A ECB and CBC examples and the published GCM vectors, whole and across calls, the context's
// refusals with their log lines, the cipher table behind a symmetric cipher object, and openssl enc as a peer.
#include "crypto/aes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/core-class.h"
#include "core/str.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes FromHex(std::string_view hex) {
    return Str_HexToBytes(hex);
}

// The result is compared as text with the tables below, which hold lowercase digits, so the two
// must agree in case as well as in value.
std::string Hex(const Bytes &bytes) {
    return Str_ToHex(bytes.data(), bytes.size(), true);
}

// 64 bytes, exactly four 16-byte blocks, so it can be fed to ECB and CBC without padding.
const char kPlain[] = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char kKey128[] = "2b7e151628aed2a6abf7158809cf4f3c";
const char kKey192[] = "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b";
const char kKey256[] = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char kVector[] = "000102030405060708090a0b0c0d0e0f";

// All fields but the mode are hex text. The key size is not stored: it follows from the text, so
// 48 digits give 24 bytes, which is AES-192.
struct BlockVector {
    int32_t mode;
    const char *key;
    const char *cipher;
};

// SP 800-38A F.1 (ECB) and F.2 (CBC), four blocks each.
const BlockVector kBlockVectors[] = {
    {AES_MODE_ECB, kKey128,
     "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f"
     "8223207104725dd4"},
    {AES_MODE_ECB, kKey192,
     "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eefef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72"
     "fb16691603c18e0e"},
    {AES_MODE_ECB, kKey256,
     "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff"
     "067d8d8f9e24ecc7"},
    {AES_MODE_CBC, kKey128,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09"
     "120eca307586e1a7"},
    {AES_MODE_CBC, kKey192,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a571b242012fb7ae07fa9baac3df102e008b0e27988598881"
     "d920a9e64f5615cd"},
    {AES_MODE_CBC, kKey256,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fc"
     "da6c19078c6a9d1b"},
};

// Runs the buffer through a fresh context keyed for the direction, `step` bytes per call.
Bytes Crypt(int32_t mode, const Bytes &key, const Bytes &vector, Bytes data, bool encrypt, size_t step) {
    // The data is a by-value copy that is changed in place and returned. The step must be a
    // multiple of 16, since other lengths are refused outside GCM, and must not be 0, or the loop
    // below would not advance.
    AES *aes = AES_Create();
    // The mode goes in before the key because the key call judges the vector by the mode: ECB
    // refuses a vector, CBC takes one.
    EXPECT_TRUE(AES_SetMode(aes, mode));
    // An empty vector is passed as null with length 0, the form the ECB key call accepts.
    const uint8_t *iv = vector.empty() ? nullptr : vector.data();
    if (encrypt)
        EXPECT_TRUE(AES_SetEncryptKey(aes, key.data(), (int32_t)key.size(), iv, (int32_t)vector.size()));
    else
        EXPECT_TRUE(AES_SetKey(aes, key.data(), (int32_t)key.size(), iv, (int32_t)vector.size()));
    // The context carries the CBC chain from one call to the next, so the cut into calls must not
    // change the result. For 64 bytes and a step of 32 the calls start at 0 and 32.
    for (size_t at = 0; at < data.size(); at += step) {
        const int32_t n = (int32_t)std::min(step, data.size() - at);
        EXPECT_TRUE(encrypt ? AES_Encrypt(aes, nullptr, 0, data.data() + at, n)
                            : AES_Decrypt(aes, nullptr, 0, data.data() + at, n));
    }
    // Deleting takes the address of the pointer because it also sets it to null, which the next
    // check confirms.
    EXPECT_TRUE(AES_Delete(&aes));
    EXPECT_EQ(aes, nullptr);
    return data;
}

TEST(AES, EcbAndCbcExamplesWholeAndAcrossCalls) {
    for (const BlockVector &v : kBlockVectors) {
        const Bytes key = FromHex(v.key);
        const Bytes vector = v.mode == AES_MODE_CBC ? FromHex(kVector) : Bytes();
        // A 24-byte key in CBC mode gives the label "CBC-192".
        const std::string label = (v.mode == AES_MODE_ECB ? "ECB-" : "CBC-") + std::to_string(key.size() * 8);
        // The 64 bytes go through in one call, in four calls and in two; each step divides the
        // length evenly.
        for (size_t step : {64, 16, 32}) {
            EXPECT_EQ(Hex(Crypt(v.mode, key, vector, FromHex(kPlain), true, step)), v.cipher) << label << " " << step;
            // Deciphering starts from the published text and not from the output above, so
            // matching mistakes in the two directions cannot cancel out.
            EXPECT_EQ(Hex(Crypt(v.mode, key, vector, FromHex(v.cipher), false, step)), kPlain) << label << " " << step;
        }
    }
}

// Hex text throughout. The nonce is 12 or 8 bytes long here, and the tag is the full 16 bytes.
struct GcmVector {
    const char *key;
    const char *nonce;
    const char *plain;
    const char *additional;
    const char *cipher;
    const char *tag;
};

const char kGcmKey[] = "feffe9928665731c6d6a8f9467308308";
// The 128-bit key written twice.
const char kGcmKey256[] = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const char kGcmNonce[] = "cafebabefacedbaddecaf888";
const char kGcmPlain[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
    "b16aedf5aa0de657ba637b391aafd255";
// The first 60 bytes of the plaintext above. The last block is then only 12 bytes long, which
// exercises a partial block.
const char kGcmPlain60[] =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b5"
    "25b16aedf5aa0de657ba637b39";
// 20 bytes, so the additional data does not end on a block boundary either.
const char kGcmAdditional[] = "feedfacedeadbeeffeedfacedeadbeefabaddad2";

// The published GCM test cases 1-5 and 14-17 (96-bit nonces, and the 64-bit nonce of cases 5 and 17).
const GcmVector kGcmVectors[] = {
    {"00000000000000000000000000000000", "000000000000000000000000", "", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
    {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {kGcmKey, kGcmNonce, kGcmPlain, "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
     "3d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {kGcmKey, kGcmNonce, kGcmPlain60, kGcmAdditional,
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac97"
     "3d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {kGcmKey, "cafebabefacedbad", kGcmPlain60, kGcmAdditional,
     "61353b4c2806934a777ff51fa22a4755699b2a714fcdc6f83766e5f97b6c742373806900e49f24b22b097544d4896b424989b5e1ebac0f07"
     "c23f4598",
     "3612d2e79e3b0785561be14aaca2fccb"},
    {kGcmKey256, "cafebabefacedbad", kGcmPlain60, kGcmAdditional,
     "c3762df1ca787d32ae47c13bf19844cbaf1ae14d0b976afac52ff7d79bba9de0feb582d33934a4f0954cc2363bc73f7862ac430e64abe499"
     "f47c9b1f",
     "3a337dbf46a792c45e454913fe2ea8f2"},
    {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {kGcmKey256, kGcmNonce, kGcmPlain, "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {kGcmKey256, kGcmNonce, kGcmPlain60, kGcmAdditional,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
     "bcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

// GCM over a fresh context: the additional data and whole blocks through the plain calls, the rest and the tag
// through the final call. False when a call fails (a tag that does not match).
bool Gcm(const GcmVector &v, bool encrypt, Bytes &data, Bytes &tag) {
    // The data is changed in place in both directions. The tag is written when enciphering and
    // read when deciphering, and its size on entry sets the tag length.
    const Bytes key = FromHex(v.key), nonce = FromHex(v.nonce), additional = FromHex(v.additional);
    AES *aes = AES_Create();
    EXPECT_TRUE(AES_SetMode(aes, AES_MODE_GCM));
    // The results are collected and not asserted, because callers also use this function for input
    // that must fail.
    bool ok = encrypt ? AES_SetEncryptKey(aes, key.data(), (int32_t)key.size(), nonce.data(), (int32_t)nonce.size())
                      : AES_SetKey(aes, key.data(), (int32_t)key.size(), nonce.data(), (int32_t)nonce.size());
    // Rounds down to a multiple of 32: 60 bytes split into 32 and 28, 16 into 0 and 16, 64 into 64
    // and 0.
    const int32_t whole = (int32_t)(data.size() / 32 * 32);
    // An empty vector may return a null data pointer, so a dummy byte supplies a real address for
    // the calls with length 0.
    uint8_t none = 0;
    uint8_t *buffer = data.empty() ? &none : data.data();
    // Made even when there are no whole blocks, because this is the call that hands over the
    // additional data. It is skipped if keying failed.
    ok = ok && (encrypt ? AES_Encrypt(aes, additional.data(), (int32_t)additional.size(), buffer, whole)
                        : AES_Decrypt(aes, additional.data(), (int32_t)additional.size(), buffer, whole));
    const int32_t rest = (int32_t)data.size() - whole;
    // Ends the message. With a rest of 0 it still has to produce or check the tag.
    ok = ok && (encrypt ? AES_EncryptWithTag(aes, buffer + whole, rest, tag.data(), (int32_t)tag.size())
                        : AES_DecryptWithTag(aes, buffer + whole, rest, tag.data(), (int32_t)tag.size()));
    // Reached on failure too, so the context is released on every path.
    AES_Delete(&aes);
    return ok;
}

TEST(AES, GcmVectorsAndTagChecks) {
    for (const GcmVector &v : kGcmVectors) {
        // The start of the key and the plaintext length in bytes, such as "feffe992/60". Some
        // vectors share a label, so it narrows a failure down without always naming one entry.
        const std::string label = std::string(v.key).substr(0, 8) + "/" + std::to_string(strlen(v.plain) / 2);
        Bytes data = FromHex(v.plain);
        Bytes tag(16);
        ASSERT_TRUE(Gcm(v, true, data, tag)) << label;
        EXPECT_EQ(Hex(data), v.cipher) << label;
        EXPECT_EQ(Hex(tag), v.tag) << label;

        // Feeds back the ciphertext and tag just produced, so this is a round trip on the same
        // buffers.
        ASSERT_TRUE(Gcm(v, false, data, tag)) << label;
        EXPECT_EQ(Hex(data), v.plain) << label;

        // One flipped bit of the tag or of the ciphertext fails the check.
        data = FromHex(v.cipher);
        // Flips the lowest bit of the last byte, so a tag ending in 5a now ends in 5b. The same
        // operation again restores it.
        tag[15] ^= 0x01;
        EXPECT_FALSE(Gcm(v, false, data, tag)) << label;
        tag[15] ^= 0x01;
        if (!data.empty()) {
            data[0] ^= 0x80;
            EXPECT_FALSE(Gcm(v, false, data, tag)) << label;
        }
        // A shorter tag is the start of the full one.
        Bytes shortTag(12);
        // Reloaded because the calls above worked on this buffer in place.
        data = FromHex(v.plain);
        ASSERT_TRUE(Gcm(v, true, data, shortTag)) << label;
        // 12 tag bytes are 24 hex digits.
        EXPECT_EQ(Hex(shortTag), std::string(v.tag).substr(0, 24)) << label;
    }
}

// A suite of its own, since googletest does not let tests with and without a fixture share a suite
// name.
class AESLog : public xjqtest::LogFileTest {};

// One context runs through every step, so the order matters: each check relies on the mode and key
// left by those before it.
TEST_F(AESLog, RefusalsLeaveTheContextAsItWas) {
    const Bytes key = FromHex(kKey128), vector = FromHex(kVector);
    AES *aes = AES_Create();
    EXPECT_FALSE(AES_SetMode(aes, 3));
    EXPECT_FALSE(AES_SetMode(aes, -1));
    // The mode stays ECB: a vector is refused, none is taken.
    EXPECT_FALSE(AES_SetKey(aes, key.data(), 16, vector.data(), 16));
    EXPECT_TRUE(AES_SetKey(aes, key.data(), 16, nullptr, 0));
    // 32 hex digits, the first block of the ECB-128 example.
    Bytes block = FromHex(std::string(kBlockVectors[0].cipher).substr(0, 32));
    EXPECT_TRUE(AES_Decrypt(aes, nullptr, 0, block.data(), 16));
    // A correct plaintext shows that the refused modes and the refused vector did not disturb the
    // context.
    EXPECT_EQ(Hex(block), std::string(kPlain).substr(0, 32));

    uint8_t buffer[32] = {};
    EXPECT_FALSE(AES_Decrypt(aes, nullptr, 0, buffer, 15));
    EXPECT_NE(TakeLog().find("Length must be a multiple of AES_BLOCKSIZE"), std::string::npos);
    EXPECT_FALSE(AES_Encrypt(aes, nullptr, 0, buffer, 16)); // keyed for deciphering
    EXPECT_FALSE(AES_Decrypt(aes, buffer, 4, buffer, 16));  // additional data outside GCM
    uint8_t tag[16] = {};
    EXPECT_FALSE(AES_DecryptWithTag(aes, buffer, 16, tag, 16)); // no tag step outside GCM
    // The buffer holds 32 bytes, so 33 and 64 have to be refused on the length alone, before any
    // key bytes are read.
    for (int32_t length : {0, 15, 17, 31, 33, 64}) {
        EXPECT_FALSE(AES_SetKey(aes, buffer, length, nullptr, 0)) << length;
        // One whole block is a valid ECB length, so this failure shows that the key accepted
        // earlier is no longer in use after a refused one.
        EXPECT_FALSE(AES_Decrypt(aes, nullptr, 0, buffer, 16)) << "after a refused key of " << length;
    }
    EXPECT_NE(TakeLog().find("AES key refused: length 17"), std::string::npos);

    // CBC takes at most 16 vector bytes; GCM needs a nonce and a tag of 1 to 16 bytes.
    EXPECT_TRUE(AES_SetMode(aes, AES_MODE_CBC));
    // One byte more than a block; the buffer itself is large enough.
    EXPECT_FALSE(AES_SetEncryptKey(aes, key.data(), 16, buffer, 17));
    EXPECT_TRUE(AES_SetMode(aes, AES_MODE_GCM));
    EXPECT_FALSE(AES_SetEncryptKey(aes, key.data(), 16, buffer, 0));
    // A 16-byte nonce is accepted, so GCM is not tied to the usual 12 bytes.
    EXPECT_TRUE(AES_SetEncryptKey(aes, key.data(), 16, buffer, 16));
    EXPECT_FALSE(AES_EncryptWithTag(aes, buffer, 16, tag, 17));
    // Succeeds without keying again, so the refused tag length did not end the message.
    EXPECT_TRUE(AES_EncryptWithTag(aes, buffer, 16, tag, 16));
    EXPECT_FALSE(AES_Encrypt(aes, nullptr, 0, buffer, 16)); // ended until keyed again
    EXPECT_TRUE(AES_Delete(&aes));
}

TEST(AES, ShorterCbcVectorIsZeroPadded) {
    const Bytes key = FromHex(kKey256);
    Bytes vector = FromHex("0102030405060708");
    Bytes padded = vector;
    padded.resize(16, 0);
    // The two results are compared with each other, not with a published text: 8 vector bytes must
    // act like the same 8 followed by 8 zeros.
    EXPECT_EQ(Crypt(AES_MODE_CBC, key, vector, FromHex(kPlain), true, 64),
              Crypt(AES_MODE_CBC, key, padded, FromHex(kPlain), true, 64));
}

TEST(AES, BehindASymmetricCipherObject) {
    CryptSymmetric *cipher = CryptSymmetric_Create();
    ASSERT_TRUE(CryptSymmetric_SetInterface(cipher, &AESInterface));
    EXPECT_STREQ(AESInterface.name, "AES");
    EXPECT_EQ(AESInterface.blockSize, 16);
    // The forwarding operations have no mode setter: the object's context starts in ECB.
    const Bytes key = FromHex(kKey192);
    EXPECT_TRUE(CryptSymmetric_SetEncryptKey(cipher, key.data(), 24));
    Bytes data = FromHex(kPlain);
    EXPECT_TRUE(CryptSymmetric_Encrypt(cipher, nullptr, 0, data.data(), (int32_t)data.size()));
    // Entry 1 is the ECB example for the 192-bit key, so this depends on the order of the table.
    EXPECT_EQ(Hex(data), kBlockVectors[1].cipher);
    // The same object is keyed again for the other direction; a key set for one direction does not
    // serve the other.
    EXPECT_TRUE(CryptSymmetric_SetDecryptKey(cipher, key.data(), 24));
    EXPECT_TRUE(CryptSymmetric_Decrypt(cipher, nullptr, 0, data.data(), (int32_t)data.size()));
    EXPECT_EQ(Hex(data), kPlain);
    Class_Release(reinterpret_cast<void **>(&cipher));
}

TEST(AESDeathTest, MisuseStops) {
    AES *aes = AES_Create();
    // The statement runs in a child process that must exit with code 1 and print the message to
    // stderr. The context in this process is untouched and is deleted below.
    EXPECT_EXIT(AES_Encrypt(aes, nullptr, 0, nullptr, 16), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    EXPECT_EXIT(AES_SetMode(nullptr, 0), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    AES_Delete(&aes);
}

// ---- Peer ----

TEST(AESPeers, OpensslEncAes256Cbc) {
    xjqtest::TempFolder folder("xjq_aes.");
    // A fixed seed, so each run uses the same bytes and a failure can be repeated.
    std::mt19937 random(145);
    // 4144 bytes, or 259 whole blocks. The length must stay a multiple of 16 because padding is
    // switched off on both sides.
    Bytes key(32), vector(16), plain(4096 + 48);
    for (Bytes *bytes : {&key, &vector, &plain}) {
        for (uint8_t &byte : *bytes)
            byte = (uint8_t)random();
    }
    const std::string options = " -aes-256-cbc -nopad -K " + Hex(key) + " -iv " + Hex(vector);
    const fs::path ours = folder / "ours.bin", theirs = folder / "theirs.bin", plainFile = folder / "plain.bin";

    // What we encipher, openssl deciphers; across uneven calls of whole blocks.
    Bytes cipher = plain;
    {
        AES *aes = AES_Create();
        AES_SetMode(aes, AES_MODE_CBC);
        ASSERT_TRUE(AES_SetEncryptKey(aes, key.data(), 32, vector.data(), 16));
        ASSERT_TRUE(AES_Encrypt(aes, nullptr, 0, cipher.data(), 48));
        // Continues the chain from the last ciphertext block of the 48-byte call. Keying again in
        // between would restart it from the vector.
        ASSERT_TRUE(AES_Encrypt(aes, nullptr, 0, cipher.data() + 48, 4096));
        AES_Delete(&aes);
    }
    // Built from iterators, so zero bytes in the ciphertext do not cut the string short.
    xjqtest::WriteText(ours, std::string(cipher.begin(), cipher.end()));
    // Without an output file openssl writes the plaintext to standard output, where it is
    // captured.
    const std::string deciphered = xjqtest::CommandOutput("openssl enc -d" + options + " -in " + ours.string());
    EXPECT_EQ(deciphered, std::string(plain.begin(), plain.end()));

    // What openssl enciphers, we decipher.
    xjqtest::WriteText(plainFile, std::string(plain.begin(), plain.end()));
    ASSERT_EQ(
        std::system(("openssl enc -e" + options + " -in " + plainFile.string() + " -out " + theirs.string()).c_str()),
        0);
    const std::string text = xjqtest::ReadText(theirs);
    // Without padding the ciphertext is as long as the plaintext; openssl's default padding would
    // add a block and give 4160 bytes.
    ASSERT_EQ(text.size(), plain.size());
    Bytes back(text.begin(), text.end());
    AES *aes = AES_Create();
    AES_SetMode(aes, AES_MODE_CBC);
    ASSERT_TRUE(AES_SetKey(aes, key.data(), 32, vector.data(), 16));
    // Four calls of 1024 bytes and a last one of 48.
    for (size_t at = 0; at < back.size(); at += 1024)
        ASSERT_TRUE(AES_Decrypt(aes, nullptr, 0, back.data() + at, (int32_t)std::min<size_t>(1024, back.size() - at)));
    AES_Delete(&aes);
    EXPECT_EQ(back, plain);
}

} // namespace
