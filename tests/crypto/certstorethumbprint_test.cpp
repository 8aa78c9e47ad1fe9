// tsan
// The thumbprint store: configured thumbprints of every digest size, remembered certificates that expire on an
// injected monotonic clock, the full table's pruning, and one instance shared by threads as the web requests'
// certificate cache is.
#include "crypto/certstorethumbprint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/dictionary.h"
#include "crypto/certstorei.h"
#include "crypto/hash.h"
#include "crypto/x509.h"
#include "support/cryptofixtures.h"
#include "support/fakeclock.h"

namespace {

// Encodes the thumbprint as a configured entry would be written. The buffer fits the largest
// digest, and only the digest's own length is encoded, such as 20 bytes for SHA-1.
std::string Base64Digest(X509 *certificate, const HashInterface *table) {
    uint8_t digest[HASH_MAXSIZE];
    X509_GetThumbprint(certificate, table, digest, sizeof(digest));
    return Base64_Encode(std::span<const uint8_t>(digest, (size_t)table->kDigestSize));
}

// Certificates that differ in their last signature byte: distinct thumbprints, all readable.
std::vector<X509 *> Variants(int count) {
    std::vector<uint8_t> der = xjqtest::X509FixtureDer("leaf.pem");
    std::vector<X509 *> certificates;
    for (int i = 0; i < count; i++) {
        // The index is spread over the last two bytes: 255 gives 00 FF and 256 gives 01 00. One
        // byte alone would repeat after 256 certificates, and a test here needs 260.
        der[der.size() - 1] = (uint8_t)i;
        der[der.size() - 2] = (uint8_t)(i >> 8);
        X509 *certificate = X509_Create();
        X509_FromDer(certificate, der.data(), der.size());
        // Ownership goes to the caller, who frees them with DeleteAll.
        certificates.push_back(certificate);
    }
    return certificates;
}

void DeleteAll(std::vector<X509 *> &certificates) {
    for (X509 *certificate : certificates)
        X509_Delete(certificate);
    certificates.clear();
}

class CertStoreThumbprintTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = CertStoreThumbprint_Create();
        // The captured lines are shared between tests, so lines left by an earlier one would spoil
        // the counts.
        xjqtest::CapturedLines().clear();
    }
    void TearDown() override { EXPECT_EQ(CertStoreThumbprint_Release(&store_), 0); }
    CertStoreThumbprint *store_ = nullptr;
    // Built with the fixture, so the fake time is already in place when SetUp creates the store.
    xjqtest::FakeClock clock_{100000};
};

TEST_F(CertStoreThumbprintTest, ConfiguredThumbprintsOfEveryDigestSize) {
    X509 *leaf = xjqtest::LoadX509Fixture("leaf.pem"); // signed with SHA-256
    X509 *inter = xjqtest::LoadX509Fixture("inter.pem");
    CertStoreThumbprint_SetCallback(store_, nullptr, xjqtest::CaptureLine);
    Dictionary *list = Dictionary_Create();
    // An empty list adds nothing and is reported as false.
    EXPECT_FALSE(CertStoreThumbprint_AddThumbprints(store_, list));
    // A SHA-1 thumbprint, although the certificate is signed with SHA-256; the lookups below
    // depend on that difference.
    Dictionary_AddString(list, nullptr, Base64Digest(leaf, &SHA1Interface).c_str(), nullptr);
    // Decodes well, but 21 bytes is not the size of a known digest (SHA-1 has 20), so the entry is
    // logged and skipped. Its text starts with "eHh4", the encoding of "xxx".
    Dictionary_AddString(list, nullptr, Base64_Encode(std::string(21, 'x')).c_str(), nullptr);
    Dictionary_AddString(list, nullptr, "!!!", nullptr);
    // One usable entry is enough for true; the two bad ones show up only as log lines, in list
    // order.
    EXPECT_TRUE(CertStoreThumbprint_AddThumbprints(store_, list));
    Dictionary_Release(&list);
    ASSERT_EQ(xjqtest::CapturedLines().size(), 2u);
    EXPECT_NE(xjqtest::CapturedLines()[0].find("Unable to detect hash for base64 thumbprint (eHh4"), std::string::npos)
        << xjqtest::CapturedLines()[0];
    EXPECT_NE(xjqtest::CapturedLines()[1].find("Unable to decode certificate base64 thumbprint (!!!)"),
              std::string::npos);

    bool stop = true;
    // Without the all-digests flag only the SHA-256 thumbprint is tried, which the configured
    // SHA-1 entry cannot match. With the flag, below, every digest size is tried and it is found.
    EXPECT_FALSE(CertStoreThumbprint_HasCertificate(store_, leaf, false, &stop)) << "only its own digest";
    EXPECT_FALSE(stop);
    EXPECT_TRUE(CertStoreThumbprint_HasCertificate(store_, leaf, true, &stop));
    CertStoreInterface *store = CertStoreThumbprint_GetInterface(store_);
    EXPECT_TRUE(CertStoreInterface_IsTrusted(store, leaf, &stop)) << "the cell asks with all digests";
    EXPECT_FALSE(CertStoreInterface_IsTrusted(store, inter, &stop));
    EXPECT_FALSE(stop);
    CertStoreInterface_Release(&store);

    X509 *ed25519 = xjqtest::LoadX509Fixture("ed25519.pem"); // no signature digest: never trusted nor remembered
    EXPECT_FALSE(CertStoreThumbprint_HasCertificate(store_, ed25519, true, &stop));
    // Returns true even though nothing is stored, so the count is what shows that the certificate
    // was not remembered.
    EXPECT_TRUE(CertStoreThumbprint_AddCertificate(store_, ed25519));
    EXPECT_EQ(CertStoreThumbprint_GetRememberedCount(store_), 0u);
    X509_Delete(ed25519);
    X509_Delete(leaf);
    X509_Delete(inter);
}

// The first add at 100000 sets the expiry to 101800. Had the second add at 101000 renewed it, the
// entry would live until 102800 and the last lookup would still find it.
TEST_F(CertStoreThumbprintTest, RememberedCertificatesExpireAfterTheirLifetime) {
    X509 *leaf = xjqtest::LoadX509Fixture("leaf.pem");
    bool stop = false;
    EXPECT_FALSE(CertStoreThumbprint_HasCertificate(store_, leaf, false, &stop));
    CertStoreThumbprint_AddCertificate(store_, leaf);
    clock_.Advance(1000);
    CertStoreThumbprint_AddCertificate(store_, leaf); // keeps its first expiry
    // Half a second before the expiry the entry still counts; at exactly 101800 it no longer does.
    clock_.Set(100000 + 1799.5);
    EXPECT_TRUE(CertStoreThumbprint_HasCertificate(store_, leaf, false, &stop));
    clock_.Set(100000 + 1800);
    EXPECT_FALSE(CertStoreThumbprint_HasCertificate(store_, leaf, false, &stop));
    EXPECT_EQ(CertStoreThumbprint_GetRememberedCount(store_), 0u) << "the expired entry is gone";
    X509_Delete(leaf);
}

TEST_F(CertStoreThumbprintTest, FullTableDropsExpiredEntriesThenTheFirst) {
    // 256 fill the table, one more forces the pruning, and three are added after it.
    std::vector<X509 *> certificates = Variants(260);
    clock_.Set(0);
    for (int i = 0; i < 10; i++) // these expire at 1800
        CertStoreThumbprint_AddCertificate(store_, certificates[i]);
    // The 246 added from here expire at 2800, so at 2000 only the first ten are out of date.
    clock_.Set(1000);
    for (int i = 10; i < 256; i++)
        CertStoreThumbprint_AddCertificate(store_, certificates[i]);
    EXPECT_EQ(CertStoreThumbprint_GetRememberedCount(store_), 256u);
    clock_.Set(2000);
    // The table is full, so the ten expired entries go first: 256 - 10 + 1 = 247.
    CertStoreThumbprint_AddCertificate(store_, certificates[256]);
    EXPECT_EQ(CertStoreThumbprint_GetRememberedCount(store_), 247u);
    // There is room again, so these three drop nothing: 247 + 3 = 250.
    for (int i = 257; i < 260; i++)
        CertStoreThumbprint_AddCertificate(store_, certificates[i]);
    EXPECT_EQ(CertStoreThumbprint_GetRememberedCount(store_), 250u);
    // Lowers the limit to the present count, which makes the table full while none of its entries
    // has expired.
    CertStoreThumbprint_SetLimits(store_, 250, 1800);
    X509 *leaf = xjqtest::LoadX509Fixture("leaf.pem");
    CertStoreThumbprint_AddCertificate(store_, leaf);
    EXPECT_EQ(CertStoreThumbprint_GetRememberedCount(store_), 250u) << "none expired: down to 249, then the new one";
    bool stop = false;
    // The entry that made way was an older one, not the certificate just added.
    EXPECT_TRUE(CertStoreThumbprint_HasCertificate(store_, leaf, false, &stop));
    X509_Delete(leaf);
    DeleteAll(certificates);
}

TEST_F(CertStoreThumbprintTest, OneInstanceServesSeveralThreads) {
    // A limit of 16 for 32 different thumbprints keeps the table full, so adds have to drop
    // entries while other threads search.
    CertStoreThumbprint_SetLimits(store_, 16, 1800);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // The thread number is captured by value because the loop changes it while earlier threads
        // are already running.
        threads.emplace_back([this, t]() {
            // A certificate object belongs to one thread; the threads' objects share thumbprints.
            std::vector<X509 *> certificates = Variants(32);
            for (int round = 0; round < 64; round++) {
                // Threads start 8 apart, at 0, 8, 16 and 24, and 64 rounds take each one twice
                // through all 32, so they keep meeting on the same thumbprints.
                X509 *certificate = certificates[(size_t)((t * 8 + round) % 32)];
                bool stop = false;
                CertStoreThumbprint_AddCertificate(store_, certificate);
                // The answer is not checked: another thread may have pushed the certificate out
                // since the line above.
                CertStoreThumbprint_HasCertificate(store_, certificate, false, &stop);
            }
            DeleteAll(certificates);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // How many remain depends on timing; that the limit holds does not.
    EXPECT_LE(CertStoreThumbprint_GetRememberedCount(store_), 16u);
}

} // namespace
