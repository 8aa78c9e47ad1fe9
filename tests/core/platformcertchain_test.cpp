// The system trust decision over the openssl-made test PKI, its root added through SSL_CERT_FILE: what chains to
// the root is trusted whatever its validity period, what does not is refused without the revoked flag, and bytes
// that are no certificate are reported.
#include "core/platform-certchain.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/cryptofixtures.h"
#include "support/testutil.h"

namespace {

class PlatformCertChainTest : public xjqtest::LogFileTest {
protected:
    void SetUp() override {
        xjqtest::UseTestRoot();
        LogFileTest::SetUp();
    }
};

TEST_F(PlatformCertChainTest, TrustsWhatChainsToATrustedRootAlone) {
    struct Row {
        const char *file;
        bool trusted;
    } rows[] = {
        {"root.pem", true},       // the root itself
        {"inter.pem", true},      // signed by the root
        {"expired.pem", true},    // signed by the root, validity ended in 2011: no time is compared
        {"leaf.pem", false},      // its intermediate is not in the store and is not fetched
        {"other.pem", false},     // a self-signed root nobody added
        {"otherleaf.pem", false}, // a leaf of that root
    };
    for (const Row &row : rows) {
        std::vector<uint8_t> der = xjqtest::X509FixtureDer(row.file);
        bool revoked = true;
        EXPECT_EQ(Platform_GetCertificateChain(der.data(), der.size(), true, &revoked), row.trusted) << row.file;
        EXPECT_FALSE(revoked) << row.file;
        revoked = true;
        EXPECT_EQ(Platform_GetCertificateChain(der.data(), der.size(), false, &revoked), row.trusted) << row.file;
    }
}

TEST_F(PlatformCertChainTest, BytesThatAreNoCertificateAreReported) {
    std::vector<uint8_t> der = xjqtest::X509FixtureDer("leaf.pem");
    const std::vector<uint8_t> cases[] = {{0x30, 0x03, 0x02, 0x01, 0x05}, {der.begin(), der.begin() + 40}, {0x00}};
    for (const std::vector<uint8_t> &bytes : cases) {
        bool revoked = true;
        EXPECT_FALSE(Platform_GetCertificateChain(bytes.data(), bytes.size(), true, &revoked));
        EXPECT_FALSE(revoked);
    }
    EXPECT_NE(TakeLog().find("Unable to create certificate context (0x"), std::string::npos);
}

} // namespace
