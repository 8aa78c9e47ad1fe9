// RSA against openssl-made keys and signatures: every key form, SHA-256/384/512 at 1024 to 4096 bits, one-byte
// changes, the e = 3 forgery table, refused keys, signing and the authentication switch.
#include "crypto/rsa.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/authenticate.h"
#include "crypto/bigint.h"
#include "crypto/hash.h"
#include "support/cryptofixtures.h"

namespace {

using xjqtest::DigestOf;

std::vector<uint8_t> Load(const std::string &name) {
    return xjqtest::LoadCryptoFixture(name);
}

// An RSA record released with the holder.
struct Key {
    // Each holder owns its record alone. A copied Key would carry the same pointer into a second
    // destructor, so holders stay locals and are never passed by value.
    RSA *rsa = RSA_Create();
    ~Key() { RSA_Delete(&rsa); }
    bool Import(const std::string &name) {
        std::vector<uint8_t> der = Load(name);
        return RSA_ImportPublicKey(rsa, der.data(), (int32_t)der.size());
    }
    // The hash algorithm is not passed on, only the digest and its length, so the length is what
    // tells a SHA-256 digest (32 bytes) from a SHA-384 one (48).
    bool Verify(const std::vector<uint8_t> &digest, const std::vector<uint8_t> &signature) {
        return RSA_Verify(rsa, digest.data(), (int32_t)digest.size(), signature.data(), (int32_t)signature.size(), 2);
    }
};

TEST(RSA, OpensslSignaturesVerify) {
    struct Case {
        const char *key;
        const char *md;
        const char *hash;
    } cases[] = {
        {"rsa1024", "sha256", "SHA256"},
        {"rsa2048", "sha384", "SHA384"},
        {"rsa2048", "sha256", "SHA256"},
        {"rsa4096", "sha512", "SHA512"},
    };
    std::vector<uint8_t> data = Load("data.txt");
    for (const Case &c : cases) {
        // The fixture name is put together from the row: "rsa2048" and "sha384" give
        // "rsa2048.sha384.sig". The third column is the same hash as DigestOf spells it.
        std::vector<uint8_t> signature = Load(std::string(c.key) + "." + c.md + ".sig");
        std::vector<uint8_t> digest = DigestOf(c.hash, data);
        for (const char *form : {".spki.der", ".pub.der"}) {
            Key key;
            ASSERT_TRUE(key.Import(std::string(c.key) + form)) << c.key << form;
            EXPECT_TRUE(key.Verify(digest, signature)) << c.key << form;
        }
        Key key;
        ASSERT_TRUE(key.Import(std::string(c.key) + ".spki.der"));
        // Any one-byte change of the digest or of the signature fails.
        for (size_t i = 0; i < digest.size(); i += 7) {
            std::vector<uint8_t> changed = digest;
            changed[i] ^= 0x01;
            EXPECT_FALSE(key.Verify(changed, signature)) << c.key << " digest byte " << i;
        }
        // Steps of 37 keep the number of public key operations small while still reaching across
        // the block: a 128-byte signature is changed at bytes 0, 37, 74 and 111, a 512-byte one at
        // 14 places.
        for (size_t i = 0; i < signature.size(); i += 37) {
            std::vector<uint8_t> changed = signature;
            changed[i] ^= 0x80;
            EXPECT_FALSE(key.Verify(digest, changed)) << c.key << " signature byte " << i;
        }
        // A digest of another size names another algorithm.
        std::vector<uint8_t> other = DigestOf("SHA1", data);
        EXPECT_FALSE(key.Verify(other, signature));
    }
}

TEST(RSA, StrictEncodingRefusesForgeries) {
    Key key;
    ASSERT_TRUE(key.Import("rsa-e3.spki.der"));
    // One digest serves the whole table, since every row is a signature offered for the same data
    // under the same key.
    std::vector<uint8_t> digest = DigestOf("SHA256", Load("data.txt"));
    std::ifstream in(std::string(XJQ_TEST_DATA_DIR) + "/crypto/forgery.txt");
    std::string name, hex;
    int verdict = 0, rows = 0;
    // A row is three fields parted by white space: a name, the verdict and the signature in hex.
    // Reading stops at the end or at the first row whose verdict is no number.
    while (in >> name >> verdict >> hex) {
        std::vector<uint8_t> signature;
        // Two digits make one byte, so "0aff" gives 0x0a and 0xff. The bound i + 1 drops an odd
        // last digit instead of reading a half pair.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            signature.push_back((uint8_t)std::stoi(hex.substr(i, 2), nullptr, 16));
        EXPECT_EQ(key.Verify(digest, signature), verdict == 1) << name;
        rows++;
    }
    // A table that cannot be opened gives no rows and so no failed check; this count is what makes
    // the test fail then.
    EXPECT_GE(rows, 6);
}

TEST(RSA, KeyFormsAndRefusals) {
    // The bare RSAPublicKey inside an SPKI gives the same key; a private key in either form reads the same too.
    std::vector<uint8_t> data = Load("data.txt");
    std::vector<uint8_t> digest = DigestOf("SHA256", data);
    std::vector<uint8_t> expected = Load("rsa2048.sha256.sig");
    for (const char *form : {"rsa2048.pkcs8.der", "rsa2048.pkcs1.der"}) {
        Key key;
        std::vector<uint8_t> der = Load(form);
        ASSERT_TRUE(RSA_ImportPrivateKey(key.rsa, der.data(), (int32_t)der.size())) << form;
        EXPECT_TRUE(RSA_HasPrivateKey(key.rsa));
        // Signing a DigestInfo gives openssl's signature byte for byte.
        std::vector<uint8_t> info = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        // The 19 bytes above plus the 32 of the digest make the 51 bytes that are signed.
        info.insert(info.end(), digest.begin(), digest.end());
        uint8_t out[257];
        int32_t length = -1;
        // The signature has 256 bytes, yet a buffer of 256 is refused: the call wants one byte
        // more than it reports. A refusal also sets the length to 0, which the starting value of
        // -1 makes visible.
        EXPECT_FALSE(RSA_Sign(key.rsa, info.data(), (int32_t)info.size(), out, 256, &length));
        EXPECT_EQ(length, 0);
        ASSERT_TRUE(RSA_Sign(key.rsa, info.data(), (int32_t)info.size(), out, 257, &length));
        EXPECT_EQ(length, 256);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 256), expected) << form;
        // Enciphered data is a different k-byte block every time.
        uint8_t first[257], second[257];
        ASSERT_TRUE(RSA_Encrypt(key.rsa, data.data(), 16, first, 257, &length));
        ASSERT_TRUE(RSA_Encrypt(key.rsa, data.data(), 16, second, 257, &length));
        // Only the first 256 bytes are compared; the 257th is spare room and not part of the
        // block.
        EXPECT_NE(std::vector<uint8_t>(first, first + 256), std::vector<uint8_t>(second, second + 256));
        // Importing into a record in use replaces its key: the private part is gone afterwards,
        // while the public part still verifies the same signature.
        ASSERT_TRUE(key.Import("rsa2048.spki.der"));
        EXPECT_FALSE(RSA_HasPrivateKey(key.rsa));
        EXPECT_TRUE(key.Verify(digest, expected));
        // Clearing empties the record but does not release it. It can still be passed to calls,
        // which then fail for want of a key, and the holder deletes it later.
        RSA_Clear(key.rsa);
        EXPECT_FALSE(key.Verify(digest, expected));
    }

    // Keys that could never finish the set-up, or are no RSA keys at all, are refused.
    const std::string tooLong = "1" + std::string(2048, '0') + "1"; // 8193 bits
    // Each row has one bad half. CA1 is 3233, the modulus accepted further down with e = 17, so
    // the rows using it fail on the exponent alone; 10001 is an ordinary odd exponent, so its rows
    // fail on the modulus.
    struct Numbers {
        const char *e, *n;
    } refused[] = {
        {"10001", "0"}, {"10001", "1"},   {"10001", "CA0"},       {"0", "CA1"},
        {"1", "CA1"},   {"10000", "CA1"}, {"3", tooLong.c_str()},
    };
    for (const Numbers &numbers : refused) {
        BigInt e, n;
        BigInt_FromHex(&e, numbers.e);
        BigInt_FromHex(&n, numbers.n);
        Key key;
        EXPECT_FALSE(RSA_SetPublicKey(key.rsa, &e, &n)) << numbers.e << " " << numbers.n;
        // A refused key must not stay behind half set, so verifying with the record fails as well.
        EXPECT_FALSE(key.Verify(digest, expected));
    }
    // 3233 = 61 * 53 with e = 17 is accepted.
    BigInt e, n;
    BigInt_SetInt(&e, 17);
    BigInt_SetInt(&n, 3233);
    // The modulus has only 12 bits, so setting a key does not enforce a minimum size.
    Key small;
    EXPECT_TRUE(RSA_SetPublicKey(small.rsa, &e, &n));

    Key key;
    const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
    EXPECT_FALSE(RSA_ImportPublicKey(key.rsa, junk, sizeof(junk)));
    // A null pointer with a length above zero has to be refused before the first byte is read.
    EXPECT_FALSE(RSA_ImportPublicKey(key.rsa, nullptr, 4));
    EXPECT_FALSE(RSA_ImportPrivateKey(key.rsa, junk, sizeof(junk)));
}

TEST(RSA, SwitchedOffPassesAtOnce) {
    Key key;
    std::vector<uint8_t> digest(32, 1);
    // The switch takes no key, so it is not bound to this record and has to be turned on again
    // before the test ends. The check in between is an EXPECT, which lets the test run on to that
    // line even when it fails.
    Authenticate_SetEnabled(false);
    EXPECT_TRUE(RSA_Verify(key.rsa, digest.data(), 32, nullptr, 0, 2));
    Authenticate_SetEnabled(true);
    // The very same call now fails, for there is neither a key nor a signature. That shows the
    // pass above came from the switch and nothing else.
    EXPECT_FALSE(RSA_Verify(key.rsa, digest.data(), 32, nullptr, 0, 2));
}

} // namespace
