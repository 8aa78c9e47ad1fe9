// SignedData reading and verification against signatures openssl makes at test time with the test PKI: attached and
// detached, with and without signed attributes, RSA and ECDSA signers; the failures each step reports.
#include "crypto/pkcs7.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "crypto/certstorei.h"
#include "crypto/hash.h"
#include "crypto/x509.h"
#include "support/cryptofixtures.h"
#include "support/testutil.h"

namespace {

using xjqtest::NameStore;

class PKCS7Test : public ::testing::Test {
protected:
    xjqtest::TempFolder folder{"pkcs7"};
    // The second name has to match the subject of the self-signed EC certificate that the first
    // test creates; with another name there, the EC rows would find no trusted root.
    NameStore store{{"Example Test Root", "Elliptic Signer"}};
    std::vector<uint8_t> content;

    void SetUp() override {
        // The factor 7 is odd, so any 256 bytes in a row hold every byte value. Index 1 gives 10,
        // a newline, and index 219 gives 1536, which is 0 as a byte. Sign therefore needs -binary,
        // or openssl would convert line endings before hashing.
        for (int i = 0; i < 3000; i++)
            content.push_back((uint8_t)(i * 7 + 3));
        std::string text(content.begin(), content.end());
        xjqtest::WriteText(folder / "content.bin", text);
        // The signer's issuers up to the root the store trusts, embedded as a real signer would.
        xjqtest::WriteText(folder / "chain.pem", xjqtest::ReadText(xjqtest::X509FixturePath("inter.pem")) +
                                                     xjqtest::ReadText(xjqtest::X509FixturePath("root.pem")));
    }

    // Signs content.bin with `openssl cms -sign -binary -outform DER` and the given signer options; empty on failure.
    std::vector<uint8_t> Sign(const std::string &options) {
        std::string command = "openssl cms -sign -binary -outform DER -in " + (folder / "content.bin").string() +
                              " -out " + (folder / "sig.der").string() + " " + options + " 2>/dev/null";
        if (std::system(command.c_str()) != 0) {
            // ADD_FAILURE does not end the test: the caller goes on with an empty signature, and
            // the failed command is in the report.
            ADD_FAILURE() << command;
            return {};
        }
        std::string der = xjqtest::ReadText(folder / "sig.der");
        return std::vector<uint8_t>(der.begin(), der.end());
    }

    // The leading space lets results be joined directly: Signer("otherleaf") + Leaf() gives
    // openssl two signer and key pairs, and so a signature with two signers.
    static std::string Signer(const std::string &name) {
        return " -signer " + xjqtest::X509FixturePath(name + ".pem") + " -inkey " +
               xjqtest::X509FixturePath(name + ".key");
    }
    std::string Leaf() const { return Signer("leaf") + " -certfile " + (folder / "chain.pem").string(); }

    // Parses and verifies the signature over the bytes; the log lines it wrote go to `lines`.
    bool Verify(const std::vector<uint8_t> &signature, const std::vector<uint8_t> &bytes,
                std::vector<std::string> *lines = nullptr) {
        // The captured lines are shared between calls; without this, the front and back checks
        // could see lines of an earlier signature.
        xjqtest::CapturedLines().clear();
        PKCS7 *signedData = PKCS7_Create();
        PKCS7_SetLogCallback(signedData, nullptr, xjqtest::CaptureLine);
        bool parsed = PKCS7_Parse(signedData, signature.data(), signature.size());
        EXPECT_TRUE(parsed);
        // The content is passed in for attached signatures too. The -nodetach rows with a changed
        // byte must fail although the embedded copy is intact, so the bytes given here are the
        // ones that count.
        bool verified = parsed && PKCS7_VerifyContent(signedData, &store.store, bytes.data(), bytes.size());
        PKCS7_Delete(signedData);
        // Lines are appended, so a caller that wants those of one call passes an empty vector.
        if (lines != nullptr)
            for (const std::string &line : xjqtest::CapturedLines())
                lines->push_back(xjqtest::LineText(line));
        return verified;
    }
};

// With signed attributes the signature covers the attributes, which hold the content's digest: a
// changed byte leaves the signature itself valid and fails the digest comparison. With -noattr the
// signature covers the content directly, so the signature check itself fails. The two expected log
// lines tell these cases apart.
TEST_F(PKCS7Test, OpensslSignaturesVerifyAndAChangedByteFailsWhereItShould) {
    std::string ec = (folder / "ec").string();
    // The certificate is self-signed, so its own name is the root name to trust and no -certfile
    // is needed. -nodes leaves the key unencrypted, so that signing asks for no passphrase.
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + ec +
                           ".key -out " + ec + ".pem -subj '/CN=Elliptic Signer' -days 2 2>/dev/null")
                              .c_str()),
              0);
    std::string ecSigner = " -signer " + ec + ".pem -inkey " + ec + ".key";
    struct Row {
        std::string options;
        const char *hash;
        // True just for the rows that are both detached and without signed attributes; the SHA512
        // row has no attributes either but embeds its content, so it is false.
        bool bare;
        const char *changedFails; // the last line when one content byte changed
    } rows[] = {
        {Leaf() + " -md sha256", "SHA256", false, "Verification failed"},
        {Leaf() + " -md sha384 -nodetach", "SHA384", false, "Verification failed"},
        {Leaf() + " -md sha1 -noattr", "SHA1", true, "Failed to verify signature"},
        {Leaf() + " -md sha512 -noattr -nodetach", "SHA512", false, "Failed to verify signature"},
        {ecSigner + " -md sha256", "SHA256", false, "Verification failed"},
        {ecSigner + " -md sha256 -noattr", "SHA256", true, "Failed to verify signature"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.options);
        std::vector<uint8_t> signature = Sign(row.options);
        PKCS7 *signedData = PKCS7_Create();
        ASSERT_TRUE(PKCS7_Parse(signedData, signature.data(), signature.size()));
        // Compares pointers, which relies on the lookup by name returning the same table each
        // time.
        EXPECT_EQ(PKCS7_GetDigestHash(signedData), Hash_GetInterfaceByName(row.hash));
        EXPECT_EQ(PKCS7_IsBareSignature(signedData), row.bare);
        PKCS7_Delete(signedData);

        EXPECT_TRUE(Verify(signature, content));
        std::vector<uint8_t> changed = content;
        // One bit changes and the length stays: byte 1234 goes from 0xC1 to 0xC0.
        changed[1234] ^= 0x01;
        std::vector<std::string> lines;
        EXPECT_FALSE(Verify(signature, changed, &lines));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), row.changedFails);
    }
}

TEST_F(PKCS7Test, DigestOfTheContentVerifiesLikeTheContent) {
    std::vector<uint8_t> signature = Sign(Leaf() + " -md sha256");
    // The hash must be the one named by -md, since the caller does the hashing here and the object
    // sees only the result.
    std::vector<uint8_t> digest = xjqtest::DigestOf("SHA256", content);
    PKCS7 *signedData = PKCS7_Create();
    ASSERT_TRUE(PKCS7_Parse(signedData, signature.data(), signature.size()));
    EXPECT_TRUE(PKCS7_VerifyDigest(signedData, &store.store, digest.data(), digest.size()));
    // The same parsed object is asked again, so the earlier success must not carry over to a wrong
    // digest.
    digest[0] ^= 0x80;
    EXPECT_FALSE(PKCS7_VerifyDigest(signedData, &store.store, digest.data(), digest.size()));
    PKCS7_Delete(signedData);
}

TEST_F(PKCS7Test, SignerThatIsNotTrustedOrNotEmbeddedFails) {
    struct Row {
        std::string options;
        const char *line;
    } rows[] = {
        {Signer("otherleaf") + " -certfile " + xjqtest::X509FixturePath("other.pem"),
         "Unable to verify certificate chain"},
        {Signer("leaf"), "Unable to verify certificate chain"}, // the intermediate is missing
        {Leaf() + " -nocerts", "Signer info certificate not found in chain"},
        // Only the first signer counts: a trusted second one does not help (SignerInfos are a DER SET OF, so
        // openssl orders them by encoding, which puts the untrusted signer's first).
        {Signer("otherleaf") + Leaf(), "Unable to verify certificate chain"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.options);
        std::vector<std::string> lines;
        EXPECT_FALSE(Verify(Sign(row.options), content, &lines));
        ASSERT_FALSE(lines.empty());
        // The first line is compared here, not the last: it names the step that refused the
        // signer, whatever is logged after it.
        EXPECT_EQ(lines.front(), row.line);
    }
}

TEST_F(PKCS7Test, MalformedInputFailsToParse) {
    std::vector<uint8_t> signature = Sign(Leaf());
    std::vector<uint8_t> keyId = Sign(Leaf() + " -keyid"); // signer named by subjectKeyIdentifier
    // The outer DER length still claims the 10 bytes that are gone.
    std::vector<uint8_t> truncated(signature.begin(), signature.end() - 10);
    std::vector<uint8_t> zeroFilled = signature;
    // Zeros after the signature are tolerated as padding, while the nonzero bytes appended to the
    // next copy must make parsing fail.
    zeroFilled.resize(signature.size() + 16, 0);
    std::vector<uint8_t> garbage = signature;
    garbage.insert(garbage.end(), {0x30, 0x80, 0xff});
    std::vector<uint8_t> notSigned = {0x30, 0x0b, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x01};
    struct Row {
        const char *name;
        const std::vector<uint8_t> *bytes;
        bool parses;
    } rows[] = {
        {"keyid", &keyId, false},           {"truncated", &truncated, false},
        {"zero filler", &zeroFilled, true}, {"trailing garbage", &garbage, false},
        {"plain data", &notSigned, false},
    };
    for (const Row &row : rows) {
        PKCS7 *signedData = PKCS7_Create();
        EXPECT_EQ(PKCS7_Parse(signedData, row.bytes->data(), row.bytes->size()), row.parses) << row.name;
        PKCS7_Delete(signedData);
    }
    PKCS7 *signedData = PKCS7_Create();
    // The pointer is valid and only the length is 0, so the length alone must decide.
    EXPECT_FALSE(PKCS7_Parse(signedData, signature.data(), 0));
    PKCS7_Delete(signedData);
    // Parsing is not enough for the padded copy: the filler must not disturb the verification
    // either.
    EXPECT_TRUE(Verify(zeroFilled, content));
}

} // namespace
