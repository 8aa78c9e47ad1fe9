// The JSON Web Key Set store: which key of a set is a candidate (use, alg, member), the order of the header's key
// identifiers, malformed key members, and the certificates it trusts by thumbprint.
#include "crypto/certstorejwks.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base64.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "crypto/certstorei.h"
#include "crypto/cryptasymmetric.h"
#include "crypto/x509.h"
#include "support/cryptofixtures.h"
#include "support/testutil.h"

namespace {

CertStoreInterface *StoreOf(const std::string &json) {
    Dictionary *keys = xjqtest::ParseJsonText(json);
    CertStoreJWKS *jwks = CertStoreJWKS_Create();
    EXPECT_TRUE(CertStoreJWKS_SetKeys(jwks, keys));
    Dictionary_Release(&keys);
    CertStoreInterface *store = CertStoreJWKS_GetInterface(jwks);
    CertStoreJWKS_Release(&jwks);
    return store;
}

bool Finds(CertStoreInterface *store, const std::string &header) {
    Dictionary *parsed = xjqtest::ParseJsonText(header);
    CryptAsymmetric *key = nullptr;
    bool stop = true;
    bool found = CertStoreInterface_FindKey(store, Dictionary_Unwrap(parsed), &key, &stop);
    EXPECT_FALSE(stop);
    EXPECT_EQ(found, key != nullptr);
    if (key != nullptr)
        CryptAsymmetric_Release(&key);
    Dictionary_Release(&parsed);
    return found;
}

TEST(CertStoreJwksTest, CandidatesNeedUseSigTheAlgorithmAndTheMember) {
    const std::string e = "AQAB", n = "xjlCxW2fh4hd0-OsrLp3b2Wn5vPL7wHMbZ1mVZS1Ml8";
    const std::string x = "MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4",
                      y = "4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM";
    std::string keys = R"({"keys":[)"
                       R"({"use":"enc","alg":"RS256","kid":"enc-only","e":")" +
                       e + R"(","n":")" + n +
                       R"("},)"
                       R"({"use":"sig","alg":"rs256","kid":"rsa","x5t":"t1","e":")" +
                       e + R"(","n":")" + n +
                       R"("},)"
                       R"({"use":"sig","alg":"RS256","kid":"broken","e":"!!","n":")" +
                       n +
                       R"("},)"
                       R"({"use":"sig","alg":"RS256","kid":"no-n","x5t":"t2","e":")" +
                       e +
                       R"("},)"
                       R"({"use":"sig","alg":"ES256","kid":"ec","x":")" +
                       x + R"(","y":")" + y +
                       R"("},)"
                       R"({"use":"sig","alg":"HS256","kid":"hmac"}]})";
    CertStoreInterface *store = StoreOf(keys);
    struct Row {
        const char *header;
        bool found;
    } rows[] = {
        {R"({"alg":"RS256","kid":"enc-only"})", false},       // "use" "enc" is never chosen
        {R"({"alg":"RS256","kid":"rsa"})", true},             // "alg" compared without regard to case
        {R"({"alg":"RS384","kid":"rsa"})", false},            // another algorithm
        {R"({"alg":"RS256","kid":"nope","x5t":"t1"})", true}, // "kid" finds nothing, "x5t" does
        {R"({"alg":"RS256","kid":"broken"})", false},         // key members that do not decode
        {R"({"alg":"RS256","kid":"no-n","x5t":"t1"})", true}, // a missing member: on to the next identifier
        {R"({"alg":"ES256","kid":"ec"})", true},
        {R"({"alg":"ES384","kid":"ec"})", false},
        {R"({"alg":"HS256","kid":"hmac"})", false}, // no key material for HMAC here
        {R"({"alg":"none","kid":"rsa"})", false},
        {R"({"kid":"rsa"})", false},
    };
    for (const Row &row : rows)
        EXPECT_EQ(Finds(store, row.header), row.found) << row.header;
    CertStoreInterface_Release(&store);

    CertStoreInterface *empty = StoreOf(R"({"other":[]})");
    EXPECT_FALSE(Finds(empty, R"({"alg":"RS256","kid":"rsa"})")) << "a set without keys";
    CertStoreInterface_Release(&empty);
}

TEST(CertStoreJwksTest, TrustsCertificatesWhoseThumbprintIsListedOnASigningKey) {
    CertStoreInterface *store = StoreOf(xjqtest::ReadText(std::string(XJQ_TEST_DATA_DIR) + "/jws/jwks.json"));
    struct Row {
        const char *file;
        bool trusted;
    } rows[] = {
        {"leaf.pem", true}, // its "x5t#S256" is on the key "leaf", signed with SHA-256
        {"inter.pem", false},
        {"sha1.pem", false}, // SHA-1 signatures are never trusted by this store
        {"ed25519.pem", false},
    };
    for (const Row &row : rows) {
        X509 *certificate = xjqtest::LoadX509Fixture(row.file);
        bool stop = true;
        EXPECT_EQ(CertStoreInterface_IsTrusted(store, certificate, &stop), row.trusted) << row.file;
        EXPECT_FALSE(stop);
        X509_Delete(certificate);
    }
    // The first "x5c" certificate's thumbprint names the key when nothing else does.
    std::string x5c = Base64_Encode(xjqtest::X509FixtureDer("leaf.pem"));
    EXPECT_TRUE(Finds(store, R"({"alg":"RS256","x5c":[")" + x5c + R"("]})"));
    EXPECT_FALSE(Finds(store, R"({"alg":"RS256","x5c":[]})"));
    CertStoreInterface_Release(&store);
}

} // namespace
