// Certificate lists and the chain walk over the openssl-made test PKI: against the platform store (the test root
// added through SSL_CERT_FILE) and against a store of the test's own that counts its questions, with the issuers
// that must not issue, loops, twins with the wrong key, refusals with stop; the list operations; and the xjqcert
// tool.
#include "crypto/x509chain.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/clocks.h"
#include "crypto/asn.h"
#include "crypto/authenticate.h"
#include "crypto/bigint.h"
#include "crypto/certstorei.h"
#include "crypto/certstoreplatform.h"
#include "crypto/x509.h"
#include "support/cryptofixtures.h"
#include "support/testutil.h"

namespace {

// A list of the named fixtures, the first being the certificate to verify.
X509List *ListOf(const std::vector<std::string> &files) {
    X509List *list = X509List_Create();
    for (const std::string &file : files) {
        X509 *certificate = xjqtest::LoadX509Fixture(file);
        X509List_Append(list, &certificate);
    }
    return list;
}

bool Verify(const std::vector<std::string> &files, CertStoreInterface *store) {
    X509List *list = ListOf(files);
    X509 *first = nullptr;
    X509List_GetFirst(list, &first);
    bool trusted = X509List_VerifyChain(list, first, store);
    X509List_Free(&list);
    return trusted;
}

// Trusts certificates by subject common name; refuses with stop those named in `refused`; counts its questions.
struct NameStore {
    CertStoreInterface store;
    std::set<std::string> trusted;
    std::set<std::string> refused;
    int asked = 0;

    NameStore() {
        CertStoreInterface_Init(&store);
        CertStoreInterface_SetIsTrustedCallback(&store, this, IsTrusted);
    }
    static bool IsTrusted(CertStoreInterface *, void *user, X509 *certificate, bool *stop) {
        auto *self = static_cast<NameStore *>(user);
        self->asked++;
        const std::string &name = X509_GetSubject(certificate)->commonName;
        *stop = self->refused.count(name) != 0;
        return self->trusted.count(name) != 0;
    }
};

class X509ChainTest : public ::testing::Test {
protected:
    void SetUp() override { xjqtest::UseTestRoot(); }
};

TEST_F(X509ChainTest, PlatformStoreTrustsChainsThroughIssuersThatMayIssue) {
    struct Row {
        std::vector<std::string> files;
        bool trusted;
    } rows[] = {
        {{"leaf.pem", "inter.pem"}, true},
        {{"leaf.pem", "root.pem", "inter.pem"}, true},
        {{"leaf.pem"}, false},                                      // no issuer in the bag
        {{"expired.pem"}, true},                                    // expired in 2011: validity periods are never compared
        {{"otherleaf.pem", "other.pem"}, false},                    // unknown root
        {{"notcaleaf.pem", "notca.pem"}, false},                    // the issuer is CA:FALSE
        {{"nosignleaf.pem", "nosign.pem"}, false},                  // the issuer may not sign certificates
        {{"pathleaf.pem", "pathsub.pem", "pathlen0.pem"}, false},   // pathlen:0 with a CA below it
        {{"pathdirect.pem", "pathlen0.pem"}, true},                 // pathlen:0 signing the end certificate
        {{"twinleaf.pem", "twinwrong.pem", "twinright.pem"}, true}, // the second twin holds the key
        {{"twinleaf.pem", "twinwrong.pem"}, false},
        {{"loopa.pem", "loopb.pem"}, false},
        {{"critsan.pem", "inter.pem"}, true},
    };
    CertStorePlatform *platform = CertStorePlatform_Create();
    CertStoreInterface *store = CertStorePlatform_GetInterface(platform);
    for (const Row &row : rows)
        EXPECT_EQ(Verify(row.files, store), row.trusted) << row.files[0] << " with " << row.files.size() - 1;
    CertStoreInterface_Release(&store);
    EXPECT_EQ(CertStorePlatform_Release(&platform), 0);
}

TEST_F(X509ChainTest, TlsWalkWantsEveryCertificateOfThePathValidAtTheTime) {
    struct Row {
        std::vector<std::string> files;
        const char *when; // an HTTP date
        bool trusted;
    } rows[] = {
        {{"expired.pem"}, "Sat, 01 Jan 2011 00:00:00 GMT", true},
        {{"expired.pem"}, "Sat, 01 Jan 2011 00:00:01 GMT", false},
        {{"late.pem"}, "Sat, 01 Jan 2050 00:00:00 GMT", true},
        {{"late.pem"}, "Wed, 01 Jan 2020 00:00:00 GMT", false},
        {{"leaf.pem", "inter.pem"}, nullptr, true},
        // Before the leaf was issued.
        {{"leaf.pem", "inter.pem"}, "Sat, 01 Jan 2000 00:00:00 GMT", false},
    };
    CertStorePlatform *platform = CertStorePlatform_Create();
    CertStoreInterface *store = CertStorePlatform_GetInterface(platform);
    for (const Row &row : rows) {
        X509List *list = ListOf(row.files);
        X509 *first = nullptr;
        X509List_GetFirst(list, &first);
        const double at = row.when != nullptr ? Time_ParseHttpDate(row.when) : Time_GetWallClock();
        EXPECT_EQ(X509List_VerifyChainAt(list, first, store, at), row.trusted) << row.files[0] << " " << at;
        X509List_Free(&list);
    }
    CertStoreInterface_Release(&store);
    EXPECT_EQ(CertStorePlatform_Release(&platform), 0);
}

TEST_F(X509ChainTest, WalkAsksTheStoreForEachLinkAndStopsAtLoopsAndRefusals) {
    {
        NameStore store;
        store.trusted = {"Example Test Root"};
        EXPECT_TRUE(Verify({"root.pem"}, &store.store));
        EXPECT_TRUE(Verify({"leaf.pem", "inter.pem", "root.pem"}, &store.store));
        EXPECT_FALSE(Verify({"leaf.pem", "inter.pem"}, &store.store));
    }
    {
        NameStore store; // trusts nothing: a self-signed root ends the path after one question
        EXPECT_FALSE(Verify({"root.pem"}, &store.store));
        EXPECT_EQ(store.asked, 1);
        store.asked = 0;
        EXPECT_FALSE(Verify({"loopa.pem", "loopb.pem"}, &store.store));
        EXPECT_LE(store.asked, 3) << "each certificate is tried once";
    }
    {
        NameStore store; // a refusal with stop ends the path without looking for issuers
        store.trusted = {"Example Test Root"};
        store.refused = {"www.example.test"};
        EXPECT_FALSE(Verify({"leaf.pem", "inter.pem", "root.pem"}, &store.store));
        EXPECT_EQ(store.asked, 1);
    }
    {
        NameStore store; // the intermediate's signature corrupted: the link to the root fails
        store.trusted = {"Example Test Root"};
        std::vector<uint8_t> der = xjqtest::X509FixtureDer("inter.pem");
        der[der.size() - 5] ^= 0x40;
        X509 *inter = X509_Create();
        X509_FromDer(inter, der.data(), der.size());
        X509List *list = ListOf({"leaf.pem"});
        X509List_Append(list, &inter);
        X509 *root = xjqtest::LoadX509Fixture("root.pem");
        X509List_Append(list, &root);
        X509 *first = nullptr;
        X509List_GetFirst(list, &first);
        EXPECT_FALSE(X509List_VerifyChain(list, first, &store.store));
        X509List_Free(&list);
    }
    {
        NameStore store; // with authentication off every chain passes without a question
        Authenticate_SetEnabled(false);
        EXPECT_TRUE(Verify({"otherleaf.pem"}, &store.store));
        Authenticate_SetEnabled(true);
        EXPECT_EQ(store.asked, 0);
    }
}

TEST_F(X509ChainTest, ListLoadsSetsAndFindsByIssuerAndSerial) {
    X509List *list = X509List_Create();
    X509 *none = nullptr;
    EXPECT_FALSE(X509List_GetFirst(list, &none));
    EXPECT_EQ(none, nullptr);

    std::vector<uint8_t> content;
    for (const char *file : {"leaf.pem", "inter.pem"}) {
        std::vector<uint8_t> der = xjqtest::X509FixtureDer(file);
        content.insert(content.end(), der.begin(), der.end());
    }
    auto set = [](const std::vector<uint8_t> &inner) {
        std::vector<uint8_t> der = {0x31, 0x82, (uint8_t)(inner.size() >> 8), (uint8_t)inner.size()};
        der.insert(der.end(), inner.begin(), inner.end());
        return der;
    };
    std::vector<uint8_t> good = set(content);
    ASN1 *tree = ASN1_Create();
    ASSERT_TRUE(ASN1_Parse(tree, good.data(), good.size()));
    EXPECT_TRUE(X509List_LoadAsn(list, ASN1_GetChild(tree, 0)));
    EXPECT_EQ(X509List_GetCount(list), 2);

    X509Name issuer;
    issuer.organization = "Example Test";
    issuer.commonName = "Example Test Root";
    BigInt serial;
    BigInt_SetInt(&serial, 2);
    X509 *found = nullptr;
    EXPECT_TRUE(X509List_FindByIssuerAndSerial(list, &issuer, &serial, &found));
    EXPECT_EQ(X509_GetSubject(found)->commonName, "Example Test Intermediate");
    BigInt_SetInt(&serial, 3);
    EXPECT_FALSE(X509List_FindByIssuerAndSerial(list, &issuer, &serial, &found));

    // The second certificate malformed: the whole list is dropped.
    std::vector<uint8_t> bad = xjqtest::X509FixtureDer("leaf.pem");
    const uint8_t junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    bad.insert(bad.end(), junk, junk + sizeof(junk));
    std::vector<uint8_t> badSet = set(bad);
    ASN1_Clear(tree);
    ASSERT_TRUE(ASN1_Parse(tree, badSet.data(), badSet.size()));
    EXPECT_FALSE(X509List_LoadAsn(list, ASN1_GetChild(tree, 0)));
    EXPECT_EQ(X509List_GetCount(list), 0);
    ASN1_Delete(tree);
    EXPECT_TRUE(X509List_Free(&list));
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(X509List_Free(&list));
}

TEST_F(X509ChainTest, ToolVerifiesAgainstTheSystemStore) {
    const std::string tool = std::string(XJQ_BINARY_DIR) + "/tools/xjqcert";
    xjqtest::TempFolder folder("xjq_cert.");
    auto run = [&](const std::string &arguments) {
        std::string command = "cd " + xjqtest::X509FixturePath("") + " && SSL_CERT_FILE=root.pem " + tool + " " +
                              arguments + " > " + (folder / "out.txt").string() + " 2>&1";
        int status = system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run("--host www.example.test leaf.pem inter.pem"), 0);
    std::string out = xjqtest::ReadText(folder / "out.txt");
    EXPECT_NE(out.find("Common Name - www.example.test\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Common Name - Example Test Intermediate\n"), std::string::npos) << out;
    EXPECT_EQ(run("--host www.example.test notcaleaf.pem notca.pem"), 1);
    EXPECT_EQ(run("--host a.b.example.test leaf.pem inter.pem"), 1);
    EXPECT_EQ(run("otherleaf.pem other.pem"), 1);
    EXPECT_EQ(run("expired.pem"), 0);
    EXPECT_EQ(run("missing.pem"), 1);
    EXPECT_EQ(run(""), 2);
}

} // namespace
