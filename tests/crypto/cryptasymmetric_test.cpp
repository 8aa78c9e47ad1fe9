// Asymmetric cipher objects: SubjectPublicKeyInfo import for RSA and ECDSA keys, the logged refusals, rebinding and
// release, and the xjqsigverify tool against openssl-made signatures.
#include "crypto/cryptasymmetric.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/asn.h"
#include "crypto/hash.h"
#include "support/cryptofixtures.h"
#include "support/testutil.h"

namespace {

std::string DataPath(const std::string &name) {
    return (std::string(XJQ_TEST_DATA_DIR) + "/crypto/") + name;
}

// A file that cannot be opened marks the test as failed but does not end it; the caller goes on
// with an empty vector.
std::vector<uint8_t> Load(const std::string &name) {
    std::ifstream in(DataPath(name), std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Imports the SPKI bytes into a fresh object; the object (released by the caller) and the result.
bool Import(const std::vector<uint8_t> &der, CryptAsymmetric **out) {
    ASN1 *root = ASN1_Create();
    EXPECT_TRUE(ASN1_Parse(root, der.data(), der.size()));
    *out = CryptAsymmetric_Create();
    // Set before the import, so that a refusal during it is captured.
    CryptAsymmetric_SetLogCallback(*out, nullptr, xjqtest::CaptureLine);
    // The parsed root is only a container; its first child is the outer SEQUENCE, the whole
    // SubjectPublicKeyInfo.
    bool ok = CryptAsymmetric_ImportSubjectPublicKeyInfo(*out, ASN1_GetChild(root, 0));
    // The tree goes before the object is used, and callers often pass a temporary buffer too. The
    // later verification therefore relies on the object having its own copy of the key.
    ASN1_Delete(root);
    return ok;
}

class CryptAsymmetricTest : public xjqtest::LogFileTest {
protected:
    void SetUp() override {
        // The base class must run first, because the log is set up again below with its path.
        LogFileTest::SetUp();
        // Admit the class log's error lines.
        Log_Init(Log_Get(), "test --verbose=1CryptAsymmetric", path_.c_str(), LOG_LEVEL_DEBUG);
        xjqtest::CapturedLines().clear();
    }
};

TEST_F(CryptAsymmetricTest, ImportsAndVerifies) {
    std::vector<uint8_t> data = Load("data.txt");
    struct Case {
        const char *key, *sig, *hash;
    } cases[] = {
        {"rsa2048.spki.der", "rsa2048.sha256.sig", "SHA256"},
        {"prime256v1.spki.der", "prime256v1.sha256.sig", "SHA256"},
        {"secp384r1.compressed.der", "secp384r1.sha384.sig", "SHA384"},
    };
    for (const Case &c : cases) {
        // Each case runs through import, digest and verify with one key type, including an
        // elliptic curve point in compressed form.
        CryptAsymmetric *object = nullptr;
        EXPECT_TRUE(Import(Load(c.key), &object)) << c.key;
        const HashInterface *table = Hash_GetInterfaceByName(c.hash);
        // Large enough for both digests used here, 32 bytes for SHA-256 and 48 for SHA-384.
        uint8_t digest[64];
        Hash_Compute(table, data.data(), data.size(), digest, sizeof(digest));
        std::vector<uint8_t> signature = Load(c.sig);
        EXPECT_TRUE(
            CryptAsymmetric_Verify(object, digest, table->kDigestSize, signature.data(), (int32_t)signature.size(), 2))
            << c.key;
        // Flipping a single bit of the digest must be enough to make the same signature fail.
        digest[0] ^= 1;
        EXPECT_FALSE(
            CryptAsymmetric_Verify(object, digest, table->kDigestSize, signature.data(), (int32_t)signature.size(), 2));
        EXPECT_EQ(CryptAsymmetric_Release(&object), 0);
        EXPECT_EQ(object, nullptr);
    }
}

TEST_F(CryptAsymmetricTest, RefusalsAreLogged) {
    // An Ed25519 key (1.3.101.112): both lines.
    std::vector<uint8_t> ed25519 = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03, 0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};
    // The twelve bytes above announce 42 bytes of content, 44 with the outer header. The padding
    // adds the 32 key bytes the BIT STRING still lacks after its zero count of unused bits.
    ed25519.resize(44, 0x11);
    CryptAsymmetric *object = nullptr;
    // The object exists even when the import fails, so it has to be released on this path too.
    EXPECT_FALSE(Import(ed25519, &object));
    ASSERT_EQ(xjqtest::CapturedLines().size(), 1u);
    EXPECT_NE(xjqtest::CapturedLines()[0].find("Unsupported public key algorithm 1.3.101.112"), std::string::npos)
        << xjqtest::CapturedLines()[0];
    // The refusal is reported twice: once to the object's own callback, checked above, and once to
    // the class log, which is read here.
    EXPECT_NE(TakeLog().find("Unsupported asymmetric cryptographic algorithm 1.3.101.112"), std::string::npos);
    CryptAsymmetric_Release(&object);

    // Unused bits 1 in the key's BIT STRING.
    std::vector<uint8_t> spki = Load("rsa1024.spki.der");
    ASN1 *root = ASN1_Create();
    ASSERT_TRUE(ASN1_Parse(root, spki.data(), spki.size()));
    // The second child is the key's BIT STRING, and the first byte of its data is the count of
    // unused bits. It is kept as an offset, so it stays usable after the tree is deleted.
    size_t offset = (size_t)(ASN1_GetData(ASN1_GetChild(ASN1_GetChild(root, 0), 1)) - spki.data());
    ASN1_Delete(root);
    spki[offset] = 1;
    // Drops the line of the Ed25519 case, so that the count of 1 below covers this import alone.
    xjqtest::CapturedLines().clear();
    EXPECT_FALSE(Import(spki, &object));
    ASSERT_EQ(xjqtest::CapturedLines().size(), 1u);
    EXPECT_NE(xjqtest::CapturedLines()[0].find("Unsupported BIT STRING unused bits count (1)"), std::string::npos)
        << xjqtest::CapturedLines()[0];
    CryptAsymmetric_Release(&object);

    // A curve outside the table fails at the curve step.
    std::vector<uint8_t> p256 = Load("prime256v1.spki.der");
    // 0x07 becomes 0x08, an identifier of the same length, so the structure still parses and only
    // the curve lookup can fail.
    p256[0x16] ^= 0x0F; // last octet of the curve identifier 1.2.840.10045.3.1.7
    EXPECT_FALSE(Import(p256, &object));
    CryptAsymmetric_Release(&object);
}

// A table that counts its records' destruction.
int g_destroyed = 0;
CryptAsymmetricInterface CountingTable() {
    // A copy of the RSA table with another name and destroy; everything else works as for RSA, and
    // destroy still passes on to the real one.
    CryptAsymmetricInterface table = RSAInterface;
    table.name = "Counting";
    // The callback gets only the record and no user pointer, so it counts in a global.
    table.destroy = [](void **record) {
        g_destroyed++;
        return RSAInterface.destroy(record);
    };
    return table;
}

TEST_F(CryptAsymmetricTest, RebindAndRelease) {
    // Passed by address and kept static, so that it outlives each object bound to it.
    static const CryptAsymmetricInterface counting = CountingTable();
    g_destroyed = 0;
    CryptAsymmetric *object = CryptAsymmetric_Create();
    CryptAsymmetric_SetInterface(object, &counting);
    // Binding another table first destroys the record made by the old one, which brings the count
    // to 1.
    CryptAsymmetric_SetInterface(object, &ECDSAInterface);
    EXPECT_EQ(g_destroyed, 1);
    // This destroys the ECDSA record, which is not counted, and makes a new counted one.
    CryptAsymmetric_SetInterface(object, &counting);
    CryptAsymmetric *second = CryptAsymmetric_AddRef(object);
    // One reference is still left, so the record stays and the count remains 1; only the last
    // release, below, raises it to 2.
    EXPECT_EQ(CryptAsymmetric_Release(&second), 1);
    EXPECT_EQ(g_destroyed, 1);
    EXPECT_EQ(CryptAsymmetric_Release(&object), 0);
    EXPECT_EQ(g_destroyed, 2);

    const CryptAsymmetricInterface *table = nullptr;
    EXPECT_TRUE(CryptAsymmetric_GetInterfaceByOid("1.2.840.10045.2.1", &table));
    // The lookup hands out the shared tables themselves, not copies, so comparing addresses is
    // enough.
    EXPECT_EQ(table, &ECDSAInterface);
    EXPECT_TRUE(CryptAsymmetric_GetInterfaceByOid("1.2.840.113549.1.1.1", &table));
    EXPECT_EQ(table, &RSAInterface);

    CryptAsymmetricInterface missing = RSAInterface;
    missing.verify = nullptr;
    CryptAsymmetric *bad = CryptAsymmetric_Create();
    // A table without a verify function is refused when it is bound, not at the first
    // verification. The death happens in a child process, so this object is still unbound
    // afterwards.
    EXPECT_DEATH(CryptAsymmetric_SetInterface(bad, &missing), "Pointer is NULL");
    // A curve can be set only after a table has been bound.
    EXPECT_DEATH(CryptAsymmetric_SetCurve(bad, "1.2.840.10045.3.1.7"), "Pointer is NULL");
    CryptAsymmetric_Release(&bad);
}

TEST(XjqSigVerify, AgainstOpenssl) {
    const std::string tool = std::string(XJQ_BINARY_DIR) + "/tools/xjqsigverify";
    auto run = [&](const std::string &key, const char *digest, const std::string &sig, const std::string &data) {
        std::string command =
            tool + " --key " + DataPath(key) + " --digest " + digest + " --sig " + sig + " " + data + " 2>/dev/null";
        int status = system(command.c_str());
        // If a signal ended the tool, -1 matches neither 0 for a good signature nor 1 for a bad
        // one, so a crash cannot pass as a refusal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string data = DataPath("data.txt");
    EXPECT_EQ(run("rsa4096.spki.der", "SHA512", DataPath("rsa4096.sha512.sig"), data), 0);
    EXPECT_EQ(run("secp256k1.spki.der", "SHA256", DataPath("secp256k1.sha256.sig"), data), 0);
    // The same key and signature as above, but hashed with the wrong digest.
    EXPECT_EQ(run("secp256k1.spki.der", "SHA384", DataPath("secp256k1.sha256.sig"), data), 1);
    // The signature was made with a 4096-bit key, so it is four times as long as this 1024-bit key
    // allows. The tool must report this as an ordinary failure with status 1.
    EXPECT_EQ(run("rsa1024.spki.der", "SHA256", DataPath("rsa4096.sha512.sig"), data), 1);
}

} // namespace
