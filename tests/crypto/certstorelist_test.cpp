// The list store over the other kinds (null, key, platform, JWKS and a refusing store of the test's own): members
// asked in order, a refusal with stop hiding later members, references given back on clear; and the key and null
// stores' answers.
#include "crypto/certstorelist.h"

#include <gtest/gtest.h>

#include <string>

#include "core/dictionary.h"
#include "core/json.h"
#include "crypto/certstorei.h"
#include "crypto/certstorejwks.h"
#include "crypto/certstorekey.h"
#include "crypto/certstorenull.h"
#include "crypto/certstoreplatform.h"
#include "crypto/cryptasymmetric.h"
#include "crypto/x509.h"
#include "support/cryptofixtures.h"
#include "support/testutil.h"

namespace {

// Refuses every certificate and key with stop set.
struct RefusingStore {
    // The callbacks reach the enclosing object through the user pointer, so it must not move, and
    // it has to outlive its membership in a list.
    CertStoreInterface store;
    // Counts trust and key questions together.
    int asked = 0;
    RefusingStore() {
        CertStoreInterface_Init(&store);
        // The object lives on the test's stack, so clone hands back the same pointer and release
        // reports a constant 1: no count is kept and nothing is freed.
        CertStoreInterface_SetCloneCallback(&store, this, [](CertStoreInterface *s, void *) { return s; });
        CertStoreInterface_SetReleaseCallback(&store, this, [](CertStoreInterface **, void *) { return 1; });
        // The callbacks capture nothing; the object comes back in as the user argument and is cast
        // to its type.
        CertStoreInterface_SetIsTrustedCallback(&store, this, [](CertStoreInterface *, void *user, X509 *, bool *stop) {
            static_cast<RefusingStore *>(user)->asked++;
            *stop = true;
            return false;
        });
        CertStoreInterface_SetFindKeyCallback(
            &store, this, [](CertStoreInterface *, void *user, Dictionary *, CryptAsymmetric **key, bool *stop) {
                // Writes all outputs as well as refusing, so a caller never reads a stale key.
                static_cast<RefusingStore *>(user)->asked++;
                *key = nullptr;
                *stop = true;
                return false;
            });
    }
};

class CertStoreListTest : public ::testing::Test {
protected:
    void SetUp() override {
        xjqtest::UseTestRoot();
        inter_ = xjqtest::LoadX509Fixture("inter.pem");
        other_ = xjqtest::LoadX509Fixture("otherleaf.pem");
        list_ = CertStoreList_Create();
    }
    // The release must return 0, so a test that takes an interface from the list and fails to give
    // it back fails here.
    void TearDown() override {
        X509_Delete(inter_);
        X509_Delete(other_);
        EXPECT_EQ(CertStoreList_Release(&list_), 0);
    }
    // Asks through a temporary interface reference and gives it back at once, which leaves the
    // list's count as it was.
    bool Trusted(X509 *certificate, bool *stop) {
        CertStoreInterface *store = CertStoreList_GetInterface(list_);
        bool trusted = CertStoreInterface_IsTrusted(store, certificate, stop);
        CertStoreInterface_Release(&store);
        return trusted;
    }
    X509 *inter_ = nullptr;
    X509 *other_ = nullptr;
    CertStoreList *list_ = nullptr;
};

TEST_F(CertStoreListTest, MembersAnswerInOrder) {
    // Starts as true so that the false expected below proves the call wrote it.
    bool stop = true;
    EXPECT_FALSE(Trusted(inter_, &stop)) << "an empty list trusts nothing";
    EXPECT_FALSE(stop);

    CertStoreNull *null = CertStoreNull_Create();
    CertStorePlatform *platform = CertStorePlatform_Create();
    CertStoreInterface *nullStore = CertStoreNull_GetInterface(null);
    CertStoreInterface *platformStore = CertStorePlatform_GetInterface(platform);
    CertStoreList_Add(list_, nullStore);
    CertStoreList_Add(list_, platformStore);
    // The null store is asked first and refuses without stop, so the question goes on to the
    // platform store, which trusts this certificate.
    EXPECT_TRUE(Trusted(inter_, &stop));
    // Both members refuse this one, and since neither sets stop the flag stays false.
    EXPECT_FALSE(Trusted(other_, &stop));
    EXPECT_FALSE(stop);

    // A refusal with stop hides the members after it.
    RefusingStore refusing;
    // Emptying the list first puts the refusing store at the front. The platform store can be
    // added again because the caller still holds its own reference.
    CertStoreList_Clear(list_);
    CertStoreList_Add(list_, &refusing.store);
    CertStoreList_Add(list_, platformStore);
    // The same certificate was trusted above; now the first member's stop ends the search before
    // the platform store is reached.
    EXPECT_FALSE(Trusted(inter_, &stop));
    EXPECT_TRUE(stop);
    EXPECT_EQ(refusing.asked, 1);

    // Cleared members are given back: only the caller's references are left.
    CertStoreList_Clear(list_);
    // The interface references go first, so that each owner's release below is the last one and
    // returns 0. A reference still held by the list would make it 1 or more.
    CertStoreInterface_Release(&nullStore);
    CertStoreInterface_Release(&platformStore);
    EXPECT_EQ(CertStoreNull_Release(&null), 0);
    EXPECT_EQ(CertStorePlatform_Release(&platform), 0);
}

TEST_F(CertStoreListTest, SigningKeysComeFromTheFirstMemberThatFindsOne) {
    Dictionary *keys = xjqtest::ParseJsonText(xjqtest::ReadText(std::string(XJQ_TEST_DATA_DIR) + "/jws/jwks.json"));
    CertStoreJWKS *jwks = CertStoreJWKS_Create();
    CertStoreJWKS_SetKeys(jwks, keys);
    // The test's reference to the keys ends here, before the lookup, so the store must hold on to
    // whatever it needs from them.
    Dictionary_Release(&keys);
    CertStoreNull *null = CertStoreNull_Create();
    CertStoreInterface *nullStore = CertStoreNull_GetInterface(null);
    CertStoreInterface *jwksStore = CertStoreJWKS_GetInterface(jwks);
    CertStoreList_Add(list_, nullStore);
    CertStoreList_Add(list_, jwksStore);
    // From here the list alone keeps both stores alive, and the lookup below works on members
    // whose makers have let go of them.
    CertStoreInterface_Release(&nullStore);
    CertStoreInterface_Release(&jwksStore);
    CertStoreNull_Release(&null);
    CertStoreJWKS_Release(&jwks);

    Dictionary *header = xjqtest::ParseJsonText(R"({"alg":"ES256","kid":"ec-256"})");
    CertStoreInterface *store = CertStoreList_GetInterface(list_);
    CryptAsymmetric *key = nullptr;
    bool stop = true;
    // The null member finds nothing and does not stop, so the JWKS member gets to match the
    // header's kid.
    EXPECT_TRUE(CertStoreInterface_FindKey(store, Dictionary_Unwrap(header), &key, &stop));
    ASSERT_NE(key, nullptr);
    // The returned key belongs to the caller, and 0 shows that this was its only reference.
    EXPECT_EQ(CryptAsymmetric_Release(&key), 0);
    const uint8_t *bytes = nullptr;
    int32_t length = 0;
    EXPECT_FALSE(CertStoreInterface_GetKey(store, &bytes, &length)) << "no member holds a raw key";
    CertStoreInterface_Release(&store);
    Dictionary_Release(&header);
}

TEST(CertStoreKeyTest, KeyBytesAndNoOtherAnswer) {
    CertStoreKey *keyStore = CertStoreKey_Create();
    CertStoreInterface *store = CertStoreKey_GetInterface(keyStore);
    const uint8_t *bytes = nullptr;
    int32_t length = -1;
    EXPECT_FALSE(CertStoreInterface_GetKey(store, &bytes, &length)) << "no key yet";
    // Nothing in this text decodes, so the call is refused and the store still has no key, as the
    // next check shows.
    EXPECT_FALSE(CertStoreKey_SetKey(keyStore, "!!!!"));
    EXPECT_FALSE(CertStoreInterface_GetKey(store, &bytes, &length));
    // The eight characters before the exclamation mark decode to the six bytes of "secret".
    // Decoding ends at the mark, and the rest does not make the call fail.
    EXPECT_TRUE(CertStoreKey_SetKey(keyStore, "c2VjcmV0!ignored"));
    ASSERT_TRUE(CertStoreInterface_GetKey(store, &bytes, &length));
    // The bytes are compared by the reported length, not up to a terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes), (size_t)length), "secret");

    X509 *inter = xjqtest::LoadX509Fixture("inter.pem");
    bool stop = true;
    // A key store has no opinion on certificates: it refuses but leaves stop false, so in a list
    // the members after it would still be asked.
    EXPECT_FALSE(CertStoreInterface_IsTrusted(store, inter, &stop));
    EXPECT_FALSE(stop);
    CryptAsymmetric *key = nullptr;
    Dictionary *header = Dictionary_Create();
    EXPECT_FALSE(CertStoreInterface_FindKey(store, header, &key, &stop));

    CertStoreNull *null = CertStoreNull_Create();
    CertStoreInterface *nullStore = CertStoreNull_GetInterface(null);
    EXPECT_FALSE(CertStoreInterface_GetKey(nullStore, &bytes, &length));
    EXPECT_FALSE(CertStoreInterface_IsTrusted(nullStore, inter, &stop));
    EXPECT_FALSE(CertStoreInterface_FindKey(nullStore, header, &key, &stop));
    EXPECT_FALSE(stop);
    // The interface and its owner share one count: giving back the interface leaves 1, the
    // owner's, and the owner's release then reaches 0.
    EXPECT_EQ(CertStoreInterface_Release(&nullStore), 1);
    EXPECT_EQ(CertStoreNull_Release(&null), 0);

    Dictionary_Release(&header);
    X509_Delete(inter);
    EXPECT_EQ(CertStoreInterface_Release(&store), 1);
    EXPECT_EQ(CertStoreKey_Release(&keyStore), 0);
}

} // namespace
