// JWS compact tokens made by python3-jwt and python3-cryptography (HS, RS and ES at 256, 384 and 512 bits, keys
// named by "kid", "x5t" or an "x5c" chain of the openssl-made PKI) verified against each kind of store, tampered
// payloads and signatures, the split's refusals, and the claim validators.
#include "crypto/jws.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "core/base64.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "crypto/authenticate.h"
#include "crypto/certstorei.h"
#include "crypto/certstorejwks.h"
#include "crypto/certstorekey.h"
#include "crypto/certstorelist.h"
#include "crypto/certstorenull.h"
#include "crypto/certstoreplatform.h"
#include "crypto/certstorethumbprint.h"
#include "crypto/hash.h"
#include "crypto/jwsclaims.h"
#include "crypto/x509.h"
#include "crypto/x509chain.h"
#include "support/cryptofixtures.h"
#include "support/fakeclock.h"
#include "support/testutil.h"

namespace {

std::string JwsFixture(const std::string &name) {
    return xjqtest::ReadText(std::string(XJQ_TEST_DATA_DIR) + "/jws/" + name);
}

// Each entry is a name and a token parted by white space; a name that appears twice keeps its last
// token. A file without entries gives an empty map, which SetUp refuses.
std::map<std::string, std::string> LoadTokens() {
    std::map<std::string, std::string> tokens;
    std::istringstream lines(JwsFixture("tokens.txt"));
    std::string name, token;
    while (lines >> name >> token)
        tokens[name] = token;
    return tokens;
}

// A reader with its own Dictionary.
struct Reader {
    Dictionary *dictionary = Dictionary_Create();
    Json json;
    Reader() { Json_Init(&json, dictionary, false); }
    ~Reader() { Dictionary_Release(&dictionary); }
    Dictionary *Claims() { return Dictionary_Unwrap(dictionary); }
};

// The pattern of the store makers here: create, fill, take the interface, then drop the store's
// own reference. The interface is what stays, and the caller releases it; TearDown expects that
// release to be the last one.
CertStoreInterface *KeyStore(const std::string &base64) {
    CertStoreKey *store = CertStoreKey_Create();
    CertStoreKey_SetKey(store, base64);
    CertStoreInterface *store_interface = CertStoreKey_GetInterface(store);
    CertStoreKey_Release(&store);
    return store_interface;
}

CertStoreInterface *JwksStore() {
    Dictionary *keys = xjqtest::ParseJsonText(JwsFixture("jwks.json"));
    CertStoreJWKS *store = CertStoreJWKS_Create();
    CertStoreJWKS_SetKeys(store, keys);
    // The parsed key set is let go at once, so the store has to go on working without the caller's
    // reference.
    Dictionary_Release(&keys);
    CertStoreInterface *result = CertStoreJWKS_GetInterface(store);
    CertStoreJWKS_Release(&store);
    return result;
}

// Trusts the intermediate of the test PKI by its SHA-256 thumbprint.
CertStoreInterface *ThumbprintStore() {
    X509 *inter = xjqtest::LoadX509Fixture("inter.pem");
    // Sized for SHA-256, the digest asked for on the next line.
    uint8_t digest[32];
    X509_GetThumbprint(inter, &SHA256Interface, digest, sizeof(digest));
    X509_Delete(inter);
    Dictionary *list = Dictionary_Create();
    // The thumbprint goes in as ordinary Base64, not the URL form that tokens use.
    Dictionary_AddString(list, nullptr, Base64_Encode(std::span<const uint8_t>(digest, 32)).c_str(), nullptr);
    CertStoreThumbprint *store = CertStoreThumbprint_Create();
    EXPECT_TRUE(CertStoreThumbprint_AddThumbprints(store, list));
    Dictionary_Release(&list);
    CertStoreInterface *result = CertStoreThumbprint_GetInterface(store);
    CertStoreThumbprint_Release(&store);
    return result;
}

// No key is loaded into this store. It can judge only a token that brings its certificates in
// "x5c", which is why "rs256" and "es256" fail against it.
CertStoreInterface *PlatformStore() {
    xjqtest::UseTestRoot();
    CertStorePlatform *store = CertStorePlatform_Create();
    CertStoreInterface *result = CertStorePlatform_GetInterface(store);
    CertStorePlatform_Release(&store);
    return result;
}

// Stands for a store without a key. It serves both ways: as a store that makes verification fail,
// and as proof that no key was needed where a token passes all the same.
CertStoreInterface *NullStore() {
    CertStoreNull *store = CertStoreNull_Create();
    CertStoreInterface *result = CertStoreNull_GetInterface(store);
    CertStoreNull_Release(&store);
    return result;
}

// A list store holding the given members in order; the caller's references stay the caller's.
CertStoreInterface *ListStore(std::initializer_list<CertStoreInterface *> members) {
    CertStoreList *list = CertStoreList_Create();
    for (CertStoreInterface *member : members)
        CertStoreList_Add(list, member);
    CertStoreInterface *result = CertStoreList_GetInterface(list);
    CertStoreList_Release(&list);
    return result;
}

// Builds one store of each kind, and two lists of them, for every test, together with a validator
// list that requires "exp" and accepts a token without "nbf". Tests name the stores by their key
// in stores_.
class JwsTest : public ::testing::Test {
protected:
    void SetUp() override {
        tokens_ = LoadTokens();
        ASSERT_FALSE(tokens_.empty());
        stores_["hmac"] = KeyStore(JwsFixture("hmac.b64"));
        stores_["rsa-spki"] = KeyStore(JwsFixture("rsa.spki.b64"));
        stores_["ec-spki"] = KeyStore(JwsFixture("ec256.spki.b64"));
        stores_["jwks"] = JwksStore();
        stores_["thumbprint"] = ThumbprintStore();
        stores_["platform"] = PlatformStore();
        stores_["null"] = NullStore();
        // Key stores named inside a list, as a configuration's store list names them.
        stores_["hmac-listed"] = ListStore({stores_["null"], stores_["hmac"]});
        stores_["ec-listed"] = ListStore({stores_["jwks"], stores_["ec-spki"]});
        validators_ = JWSClaims_Create();
        // Empty options make the claim required: the "no-exp" token fails because of this line.
        // The true given to the "nbf" validator makes that claim optional.
        JWSClaims_AddValidator(validators_, JWSClaims_ValidateExp, {});
        JWSClaims_AddValidator(validators_, JWSClaims_ValidateNbf, {true, false});
    }
    void TearDown() override {
        // The lists first: they hold references to the other stores.
        for (const char *name : {"hmac-listed", "ec-listed"}) {
            // The release must report zero references, so a test that leaked a reference to a
            // store fails here. Erasing the entry keeps the loop below from releasing it again.
            EXPECT_EQ(CertStoreInterface_Release(&stores_.at(name)), 0) << name;
            stores_.erase(name);
        }
        // Taken by reference, because the release needs the address of the pointer held in the
        // map.
        for (auto &[name, store] : stores_)
            EXPECT_EQ(CertStoreInterface_Release(&store), 0) << name;
        JWSClaims_Release(&validators_);
    }
    // The outcome of verifying the text against the named store: 0 when it passed, else the reader's error code.
    int32_t Run(const std::string &text, const std::string &store, bool verify = true, Reader *keep = nullptr) {
        Reader local;
        Reader *reader = keep != nullptr ? keep : &local;
        bool ok = JWS_VerifyAndParse(&reader->json, validators_, stores_.at(store), text.data(), text.size(), verify);
        // Holds for every call in these tests: the return value and the error code must agree, so
        // a failure without a code, or a success with one, is caught here.
        EXPECT_EQ(ok, reader->json.error == 0) << text;
        return ok ? 0 : reader->json.error;
    }
    std::map<std::string, std::string> tokens_;
    std::map<std::string, CertStoreInterface *> stores_;
    JWSClaims *validators_ = nullptr;
};

// The token with one character of the payload segment or of the signature segment changed.
std::string Tamper(const std::string &token, bool signature) {
    size_t first = token.find('.'), last = token.rfind('.');
    // Takes the middle of the segment. In "aaa.bbbb.cccc" the dots are at 3 and 8, so the payload
    // change is at 4 + 4 / 2 = 6 and the signature change at 9 + 4 / 2 = 11. The last character
    // would be a poor choice, since some of its bits may not count in Base64url and the decoded
    // bytes could stay the same.
    size_t at = signature ? last + 1 + (token.size() - last - 1) / 2 : first + 1 + (last - first - 1) / 2;
    std::string changed = token;
    // An 'A' becomes 'B' and anything else becomes 'A', so the character is different in every
    // case.
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    return changed;
}

// Each row is run three times: as it is, with a changed payload and with a changed signature. The
// good run shows that the store can verify the token, so the two failures can only come from the
// change.
TEST_F(JwsTest, TokensVerifyAgainstTheirStoresAndFailWhenTampered) {
    struct Row {
        const char *token;
        const char *store;
    } rows[] = {
        {"hs256", "hmac"},     {"hs384", "hmac"},        {"hs512", "hmac"},          {"hs256-lower", "hmac"},
        {"rs256", "jwks"},     {"rs384", "jwks"},        {"rs512", "jwks"},          {"es256", "jwks"},
        {"es384", "jwks"},     {"es512", "jwks"},        {"rs256-raw", "rsa-spki"},  {"es256-raw", "ec-spki"},
        {"rs256-x5t", "jwks"}, {"x5c", "jwks"},          {"x5c", "thumbprint"},      {"x5c", "platform"},
        {"nbf-past", "hmac"},  {"hs256", "hmac-listed"}, {"es256-raw", "ec-listed"},
    };
    for (const Row &row : rows) {
        const std::string &token = tokens_.at(row.token);
        Reader reader;
        EXPECT_EQ(Run(token, row.store, true, &reader), 0) << row.token << " with " << row.store;
        // Reading a claim back shows that the payload was parsed into the reader, and not merely
        // that the signature passed.
        const char *issuer = nullptr;
        EXPECT_TRUE(Dictionary_GetStringByKey(reader.Claims(), "iss", &issuer)) << row.token;
        EXPECT_STREQ(issuer, "xjq-test");
        // The code must be the one for a failed verification, whatever the changed character does
        // to the JSON: a payload that is not verified must not surface as a parser error.
        EXPECT_EQ(Run(Tamper(token, false), row.store), JsonError_Authenticate) << row.token << " payload";
        EXPECT_EQ(Run(Tamper(token, true), row.store), JsonError_Authenticate) << row.token << " signature";
    }
}

// The codes are written as numbers, which pins their values: 10 is JsonError_Authenticate and 9 is
// JsonError_DecodeSignature. Failed claims, as in the last two rows, share 10 with failed
// signatures, so the code alone does not tell them apart.
TEST_F(JwsTest, WrongKeysAndPathsFailVerification) {
    struct Row {
        const char *token;
        const char *store;
        int32_t error;
    } rows[] = {
        {"hs256", "rsa-spki", 10}, // the key store's bytes are not the secret
        {"hs256-kid", "hmac", 10}, // a "kid" never takes the HMAC path
        {"rs256-raw", "ec-spki", 10}, {"es256-raw", "rsa-spki", 10},
        {"rs256", "hmac", 10}, // the key store finds no signing key
        {"x5c", "null", 10},          {"x5c-empty", "thumbprint", 10},
        {"x5c-empty", "jwks", 10},    {"rs256", "platform", 10}, // no "x5c": the platform store has no key
        {"es256", "platform", 10},    {"none", "hmac", 9},       // an unsigned token: its signature part is empty
        {"exp-past", "hmac", 10},     {"nbf-future", "hmac", 10},
    };
    for (const Row &row : rows)
        EXPECT_EQ(Run(tokens_.at(row.token), row.store), row.error) << row.token << " with " << row.store;
}

TEST_F(JwsTest, SplitRefusesWhatIsNoCompactSerialisation) {
    const std::string hs256 = tokens_.at("hs256");
    // The header is taken from a token that verifies, and the payload's "exp" lies in the year
    // 2100, so each case is refused for its shape and not for its algorithm or its age.
    const std::string header = hs256.substr(0, hs256.find('.'));
    const std::string payload = Base64_EncodeUrl(std::string(R"({"exp":4102444800})"));
    const std::string cases[] = {
        "no dots at all",
        hs256.substr(0, hs256.rfind('.') + 1),              // empty signature
        header + "." + hs256.substr(hs256.rfind('.') + 1),  // one dot: no payload and signature
        header + ".." + hs256.substr(hs256.rfind('.') + 1), // empty payload
        "." + payload + ".c2ln",                            // empty header
        Base64_EncodeUrl(std::string("not json")) + "." + payload + ".c2ln",
        header + ".!!!." + hs256.substr(hs256.rfind('.') + 1), // a part that is not Base64url
        Base64_EncodeUrl(std::string(R"({"alg":"RSA-OAEP","enc":"A256GCM"})")) + ".a2V5..Y2lwaGVy.dGFn",
    };
    // Both modes must give the same code, as the text is split before the choice to verify makes
    // any difference.
    for (const std::string &text : cases) {
        EXPECT_EQ(Run(text, "hmac"), JsonError_DecodeSignature) << text;
        EXPECT_EQ(Run(text, "hmac", false), JsonError_DecodeSignature) << text;
    }
    // The encrypted form splits but nothing here decrypts it.
    std::string encrypted =
        Base64_EncodeUrl(std::string(R"({"alg":"RSA-OAEP","enc":"A256GCM"})")) + ".a2V5.aXY.YWFk.Y2lwaGVy.dGFn";
    EXPECT_EQ(Run(encrypted, "hmac"), JsonError_Authenticate);
    // Turning verification off does not let this form through: there is no plain payload to read,
    // so it ends as a text that could not be split.
    EXPECT_EQ(Run(encrypted, "hmac", false), JsonError_DecodeSignature);
    // A signature one byte short of the digest fails before any HMAC is computed.
    std::string input = hs256.substr(0, hs256.rfind('.'));
    // The part decodes well, so the split accepts it. It is its length, 31 bytes against the 32 of
    // HMAC-SHA256, that fails, and therefore the code is Authenticate and not DecodeSignature.
    std::vector<uint8_t> shortSignature(31, 0x55);
    EXPECT_EQ(Run(input + "." + Base64_EncodeUrl(shortSignature), "hmac"), JsonError_Authenticate);
}

TEST_F(JwsTest, WithoutVerifyOnlyThePayloadIsRead) {
    Reader reader;
    // The "none" token ends with its last dot, so the added text becomes its signature part;
    // without it the split would refuse the token. That signature is then changed as well, to show
    // that nobody looks at it.
    EXPECT_EQ(Run(Tamper(tokens_.at("none") + "c2ln", true), "null", false, &reader), 0);
    // The claim validators are skipped too: the expired token passes.
    EXPECT_EQ(Run(tokens_.at("exp-past"), "null", false), 0);
    std::string garbage = tokens_.at("hs256");
    size_t first = garbage.find('.'), last = garbage.rfind('.');
    // Only the text between the two dots is replaced. Header and signature stay valid parts, so
    // the split succeeds and the failure comes from the JSON.
    garbage.replace(first + 1, last - first - 1, Base64_EncodeUrl(std::string("{oops")));
    EXPECT_NE(Run(garbage, "null", false), 0);
    EXPECT_NE(Run(garbage, "null", false), JsonError_DecodeSignature) << "a payload error is the parser's own";
}

// A token can fail after its payload has been parsed, and a caller must not find the refused
// claims in the reader.
TEST_F(JwsTest, ClaimFailureEmptiesTheReader) {
    Reader reader;
    // Put in before the call, to show that a failure clears the whole Dictionary and not just what
    // this token added.
    Dictionary_AddString(reader.dictionary, "stale", "value", nullptr);
    EXPECT_EQ(Run(tokens_.at("exp-past"), "hmac", true, &reader), JsonError_Authenticate);
    EXPECT_EQ(Dictionary_GetCount(reader.dictionary), 0u);
    EXPECT_EQ(Run(tokens_.at("no-exp"), "hmac"), JsonError_Authenticate) << "exp is required here";
}

// With the switch off, tokens signed by a public-key algorithm pass even against the store that
// has no key. An HMAC token is still compared and fails with the wrong secret.
TEST_F(JwsTest, AuthenticationOffPassesHeaderKeysWithoutAKey) {
    Authenticate_SetEnabled(false);
    EXPECT_EQ(Run(tokens_.at("rs256"), "null"), 0);
    EXPECT_EQ(Run(tokens_.at("x5c"), "null"), 0);
    EXPECT_EQ(Run(tokens_.at("hs256"), "rsa-spki"), JsonError_Authenticate) << "the HMAC check still runs";
    // The switch is global, so it has to be turned on again or the tests that follow would run
    // without authentication. The checks above are EXPECTs, which do not leave the function early.
    Authenticate_SetEnabled(true);
}

// Names match without regard to case but only as a whole: "HS2560" is not taken for HS256. "none"
// maps to Unknown like other names the table lacks.
TEST(JwsHeaderTest, AlgorithmNamesAndX5cThumbprints) {
    struct Row {
        const char *name;
        JWSAlgorithm id;
    } rows[] = {{"HS256", JWSAlgorithm_HS256}, {"hs256", JWSAlgorithm_HS256},  {"Es512", JWSAlgorithm_ES512},
                {"RS384", JWSAlgorithm_RS384}, {"none", JWSAlgorithm_Unknown}, {"HS2560", JWSAlgorithm_Unknown},
                {"", JWSAlgorithm_Unknown},    {"PS256", JWSAlgorithm_Unknown}};
    for (const Row &row : rows)
        EXPECT_EQ(JWS_GetAlgorithmByName(row.name), row.id) << row.name;
    // A number outside the table gives the entry for Unknown and not a null pointer, so callers
    // can read the result without a check.
    EXPECT_EQ(JWS_GetAlgorithmInfo(99)->id, JWSAlgorithm_Unknown);
    // The curve is given as an object identifier; this one is P-384.
    EXPECT_STREQ(JWS_GetAlgorithmInfo(JWSAlgorithm_ES384)->curve, "1.3.132.0.34");

    std::vector<uint8_t> bytes = xjqtest::X509FixtureDer("leaf.pem");
    Dictionary *header = Dictionary_Create();
    Dictionary *list = nullptr;
    // The list belongs to the header, so releasing the header at the end is enough. It starts
    // empty, and an empty "x5c" has no thumbprint.
    Dictionary_AddList(header, "x5c", &list, nullptr);
    EXPECT_EQ(JWS_GetX5cThumbprint(header, &SHA256Interface), "");
    Dictionary_AddString(list, nullptr, Base64_Encode(bytes).c_str(), nullptr);
    // The entry in the list is ordinary Base64 of the DER bytes, while the thumbprint comes out in
    // the URL form, as "x5t" writes it.
    EXPECT_EQ(JWS_GetX5cThumbprint(header, &SHA256Interface), Base64_EncodeUrl(xjqtest::DigestOf("SHA256", bytes)));
    Dictionary_AddString(list, nullptr, "not base64 at all", nullptr);
    X509List *certificates = X509List_Create();
    // One entry that does not load fails the whole call, although the first one is a good
    // certificate.
    EXPECT_FALSE(JWS_GetCertificates(header, certificates)) << "the second entry does not load";
    X509List_Free(&certificates);
    Dictionary_Release(&header);
}

// With the clock at 1000, "exp" passes only while now is below it and "nbf" passes once now has
// reached it. So 1000 fails as "exp" and passes as "nbf", and 1000.5 passes as "exp" because the
// fraction is not cut off.
TEST(JwsClaimsTest, TimeClaimsCompareWithoutLeeway) {
    struct Row {
        const char *payload;
        bool optional;
        bool passes;
    } rows[] = {
        {R"({"exp":1000})", false, false}, // now at exp
        {R"({"exp":1001})", false, true},
        {R"({"exp":1000.5})", false, true},
        {R"({"exp":999})", true, false},
        {R"({"nbf":1000})", false, true}, // nbf equal to now
        {R"({"nbf":1001})", false, false},
        {R"({"exp":"soon"})", true, false}, // present but no number
        {R"({})", true, true},
        {R"({})", false, false},
        {R"({"exp":2000,"nbf":999})", false, true},
    };
    xjqtest::FakeClock clock;
    clock.SetWall(1000);
    for (const Row &row : rows) {
        JWSClaims *list = JWSClaims_Create();
        JWSClaims_AddValidator(list, JWSClaims_ValidateExp, {row.optional, false});
        // These options accept a payload without "nbf", as the row with "exp" 1001 shows, so the
        // rows about "exp" are decided by the first validator.
        JWSClaims_AddValidator(list, JWSClaims_ValidateNbf, {false, true});
        std::string payload = row.payload;
        // Found by searching the text of the row. Under the list above a payload with "nbf" alone
        // would fail for its missing "exp", so it gets a list with just the "nbf" validator, and
        // the row's optional flag then applies to that claim.
        bool nbfOnly = payload.find("nbf") != std::string::npos && payload.find("exp") == std::string::npos;
        if (nbfOnly) {
            // The first list is released before the pointer is used for the new one, so the single
            // release at the end of the loop covers either case.
            JWSClaims_Release(&list);
            list = JWSClaims_Create();
            JWSClaims_AddValidator(list, JWSClaims_ValidateNbf, {row.optional, false});
        }
        Dictionary *claims = xjqtest::ParseJsonText(payload);
        EXPECT_EQ(JWSClaims_Validate(list, Dictionary_Unwrap(claims)), row.passes) << row.payload;
        Dictionary_Release(&claims);
        JWSClaims_Release(&list);
    }
    JWSClaims *empty = JWSClaims_Create();
    // With no validators there is nothing to fail and nothing that reads the claims, so even a
    // null Dictionary passes.
    EXPECT_TRUE(JWSClaims_Validate(empty, nullptr));
    JWSClaims_Release(&empty);
}

} // namespace
