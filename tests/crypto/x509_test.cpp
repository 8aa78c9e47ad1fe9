// X.509 certificates of the openssl-made test PKI: the four loaders, the lazily read parts of version 1 and 3
// certificates, host names under RFC 6125, issuing constraints, signature checks, the description lines, and
// malformed input that must give false without stopping the program.
#include "crypto/x509.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/clocks.h"
#include "core/str.h"
#include "crypto/bigint.h"
#include "crypto/hash.h"
#include "support/cryptofixtures.h"
#include "support/testutil.h"

namespace {

struct Deleter {
    // Lets unique_ptr release certificates through the library's own call, also when an ASSERT
    // leaves a test early.
    void operator()(X509 *certificate) const { X509_Delete(certificate); }
};
using Certificate = std::unique_ptr<X509, Deleter>;

Certificate Load(const std::string &name) {
    // The caller owns the certificate from here on; it is released when the returned holder goes
    // out of scope.
    return Certificate(xjqtest::LoadX509Fixture(name));
}

std::string FixtureText(const std::string &name) {
    return xjqtest::ReadText(xjqtest::X509FixturePath(name));
}

std::vector<uint8_t> DerOf(X509 *certificate) {
    const uint8_t *bytes = nullptr;
    size_t size = 0;
    X509_GetDer(certificate, &bytes, &size);
    // The bytes are copied, so the result stays usable after the certificate is changed or
    // released. If the call leaves null and 0, the range is empty and so is the result.
    return std::vector<uint8_t>(bytes, bytes + size);
}

TEST(X509Test, PartsOfVersion1And3CertificatesSitAtTheSamePositions) {
    // An empty text in a row means that the certificate is expected to have no such name part.
    struct Row {
        const char *file;
        uint32_t serial;
        const char *subjectCommonName;
        const char *subjectOrganization;
        const char *issuerCommonName;
        const char *issuerUnit;
        const HashInterface *hash;
    } rows[] = {
        {"leaf.pem", 3, "www.example.test", "Example Test", "Example Test Intermediate", "Issuing", &SHA256Interface},
        {"v1.pem", 42, "v1.example.test", "Example Test", "Example Test Root", "", &SHA256Interface},
        {"sha1.pem", 50, "sha1.example.test", "", "Example Test Root", "", &SHA1Interface},
        {"root.pem", 1, "Example Test Root", "Example Test", "Example Test Root", "", &SHA256Interface},
    };
    for (const Row &row : rows) {
        Certificate certificate = Load(row.file);
        for (int round = 0; round < 2; round++) { // a second request reads the same positions
            // The serial and the issuer are checked by matching them against a number and a name
            // built from the row, while the subject is read and compared field by field. The
            // issuer's organization is the same in every row.
            BigInt serial;
            BigInt_SetInt(&serial, row.serial);
            X509Name issuer;
            issuer.commonName = row.issuerCommonName;
            issuer.organization = "Example Test";
            issuer.organizationalUnit = row.issuerUnit;
            EXPECT_TRUE(X509_MatchesIssuerAndSerial(certificate.get(), &issuer, &serial)) << row.file;
            EXPECT_EQ(X509_GetSubject(certificate.get())->commonName, row.subjectCommonName);
            EXPECT_EQ(X509_GetSubject(certificate.get())->organization, row.subjectOrganization);
        }
        const HashInterface *hash = nullptr;
        EXPECT_TRUE(X509_GetSignatureHash(certificate.get(), &hash)) << row.file;
        // Compares addresses: the certificate must point to the shared interface object of its
        // hash.
        EXPECT_EQ(hash, row.hash) << row.file;
        EXPECT_NE(X509_GetPublicKey(certificate.get()), nullptr) << row.file;
    }
}

TEST(X509Test, LoadersReadPemBundlesAndStrictBase64) {
    std::string pem = FixtureText("leaf.pem");
    Certificate reference = Load("leaf.pem");
    std::vector<uint8_t> der = DerOf(reference.get());
    // The whole certificate as a single line of Base64 with no line breaks, from which the
    // variants below are made.
    std::string body = Base64_Encode(der);

    std::string crlf;
    // Each line break becomes CR LF and two spaces, so every line after the first, the END line
    // included, starts with blanks.
    for (char c : pem)
        crlf += c == '\n' ? std::string("\r\n  ") : std::string(1, c);
    // All four texts must give the same DER bytes as leaf.pem. In the last one the closing line
    // break is cut off first, so the invalid characters follow the END line directly.
    const std::string pems[] = {
        crlf,                                     // Windows line breaks and leading spaces
        FixtureText("bundle.pem"),                // a bundle: its first certificate
        body + "\n-----END CERTIFICATE-----\n",   // no BEGIN line
        pem.substr(0, pem.size() - 1) + "@@@@\n", // decoding stops quietly at invalid text after the END line
    };
    for (const std::string &text : pems) {
        Certificate certificate(X509_Create());
        EXPECT_TRUE(X509_FromPem(certificate.get(), text.data(), text.size()));
        EXPECT_EQ(DerOf(certificate.get()), der);
    }

    Certificate strict(X509_Create());
    // This loader takes the BEGIN and END lines and CR LF breaks, here without a line break at the
    // very end.
    std::string withEnd = "-----BEGIN CERTIFICATE-----\r\n" + body + "\r\n-----END CERTIFICATE-----";
    EXPECT_TRUE(X509_FromBase64(strict.get(), withEnd.data(), withEnd.size()));
    EXPECT_EQ(DerOf(strict.get()), der);
    // One space after the 20th character is enough for a refusal, whereas the PEM loader above
    // accepts blanks at the start of lines.
    std::string spaced = body.substr(0, 20) + " " + body.substr(20);
    EXPECT_FALSE(X509_FromBase64(strict.get(), spaced.data(), spaced.size()));
    EXPECT_EQ(DerOf(strict.get()), der) << "a text that does not decode leaves the certificate as it was";

    // The loaders differ on failure: the refused Base64 text left the old certificate in place,
    // but a failed load from DER empties it, and no part can be read afterwards.
    EXPECT_FALSE(X509_FromDer(strict.get(), nullptr, 0));
    EXPECT_TRUE(DerOf(strict.get()).empty());
    EXPECT_FALSE(X509_LoadPart(strict.get(), X509Part_Subject));
}

TEST(X509Test, HostNamesFollowRfc6125) {
    struct Row {
        const char *file;
        const char *host;
        bool matches;
    } rows[] = {
        {"leaf.pem", "www.example.test", true},
        {"leaf.pem", "WWW.Example.TEST", true},  // ASCII case ignored
        {"leaf.pem", "api.example.test", true},  // *.example.test
        {"leaf.pem", "a.b.example.test", false}, // a wildcard stands for one label
        {"leaf.pem", "example.test", false},     // and never for none
        {"leaf.pem", ".example.test", false},
        {"leaf.pem", "", false},
        {"leaf.pem", "www.example.test.evil", false},
        {"wild.pem", "anything", false},          // a lone "*"
        {"wild.pem", "x.test", false},            // "*.test": a wildcard over a single remaining label
        {"wild.pem", "www.other.test", false},    // "w*.other.test": only a whole left-most label
        {"wild.pem", "a.b.example.test", false},  // "a.*.example.test"
        {"wild.pem", "wild.example.test", false}, // the common name does not count beside DNS names
        {"wild.pem", "X.wild.example.test", true},
        {"critsan.pem", "crit.example.test", true}, // a critical subjectAltName is read
        {"critsan.pem", "Critical Leaf", false},
        {"orgonly.pem", "org.example.test", true}, // no common name: the subjectAltName alone
        {"v1.pem", "v1.example.test", true},       // no subjectAltName: the common name
        {"v1.pem", "V1.EXAMPLE.test", true},
        {"v1.pem", "x.v1.example.test", false},
    };
    for (const Row &row : rows) {
        // The certificate is loaded anew for each row, so nothing read for one host can influence
        // the next.
        Certificate certificate = Load(row.file);
        EXPECT_EQ(X509_MatchesHost(certificate.get(), row.host), row.matches) << row.file << " " << row.host;
    }
}

TEST(X509Test, AddressHostsMatchOnlyAddressNamesByTheirBytes) {
    // A host that reads as an address is compared by its bytes, so "2001:db8::1" and
    // "2001:DB8:0:0:0:0:0:1" are the same 16 bytes. Spellings that are no proper address, such as
    // a second "::", a missing bracket, a leading zero or a closing dot, match nothing.
    struct Row {
        const char *host;
        bool matches;
    } rows[] = {
        {"192.0.2.10", true},
        {"2001:db8::1", true},
        {"[2001:db8::1]", true},
        {"2001:DB8:0:0:0:0:0:1", true},
        {"2001:db8:0::0:1", true},
        {"www.example.test", true}, // names keep to the DNS names
        {"192.0.2.11", false},      // an address spelt as a DNS name
        {"192.0.2.12", false},      // or as the common name
        {"192.0.2.1", false},
        {"::ffff:192.0.2.10", false}, // the 16 bytes of a mapped address are not the 4 of the name
        {"2001:db8::1%eth0", false},
        {"2001:db8::1::", false},
        {"[2001:db8::1", false},
        {"192.0.2.010", false},
        {"192.0.2.10.", false},
    };
    Certificate certificate = Load("ipsan.pem");
    for (const Row &row : rows)
        EXPECT_EQ(X509_MatchesHost(certificate.get(), row.host), row.matches) << row.host;
    // Without addresses among its names no address matches, not even the one of the common name.
    Certificate v1 = Load("v1.pem");
    EXPECT_FALSE(X509_MatchesHost(v1.get(), "127.0.0.1"));
}

TEST(X509Test, ValidityIsReadFromUtcAndGeneralizedTime) {
    // The times are fixed texts, so the outcome does not depend on the day the test runs. The rows
    // for expired.pem lie on both ends of its period and one second outside each; late.pem reaches
    // into 2050, from where on X.509 requires GeneralizedTime.
    struct Row {
        const char *file;
        const char *when; // an HTTP date
        bool valid;
    } rows[] = {
        {"expired.pem", "Thu, 31 Dec 2009 23:59:59 GMT", false},
        {"expired.pem", "Fri, 01 Jan 2010 00:00:00 GMT", true}, // both ends belong to the period
        {"expired.pem", "Sat, 01 Jan 2011 00:00:00 GMT", true},
        {"expired.pem", "Sat, 01 Jan 2011 00:00:01 GMT", false},
        {"late.pem", "Sat, 01 Jan 2050 00:00:00 GMT", true}, // GeneralizedTime
        {"late.pem", "Sun, 01 Jan 2051 00:00:01 GMT", false},
        {"late.pem", "Wed, 01 Jan 2020 00:00:00 GMT", false},
    };
    for (const Row &row : rows) {
        Certificate certificate = Load(row.file);
        EXPECT_EQ(X509_IsValidAt(certificate.get(), Time_ParseHttpDate(row.when)), row.valid)
            << row.file << " " << row.when;
    }
}

TEST(X509Test, OnlyCertificatesAllowedToSignCertificatesMayIssue) {
    // The number is how many CA certificates stand below the one asked about. A path length of 0
    // allows 0 and refuses 1, while the root, asked with 5, is not limited.
    struct Row {
        const char *file;
        int32_t below;
        bool may;
    } rows[] = {
        {"root.pem", 5, true},     {"inter.pem", 0, true},     {"leaf.pem", 0, false}, // CA:FALSE
        {"notca.pem", 0, false},                                                       // CA:FALSE with keyCertSign
        {"nosign.pem", 0, false},                                                      // CA without keyCertSign
        {"pathlen0.pem", 0, true}, {"pathlen0.pem", 1, false}, {"v1.pem", 0, false},   // no extensions, not a root
        {"other.pem", 0, true},    {"critsan.pem", 0, false},
    };
    for (const Row &row : rows) {
        Certificate certificate = Load(row.file);
        EXPECT_EQ(X509_CanIssue(certificate.get(), row.below), row.may) << row.file << " " << row.below;
    }
}

TEST(X509Test, SignaturesVerifyWithTheIssuerKeyOnly) {
    Certificate root = Load("root.pem"), inter = Load("inter.pem"), leaf = Load("leaf.pem");
    // Mind the order of arguments: X509_VerifySignature takes the issuer first, X509_IsIssuedBy
    // takes it second.
    EXPECT_TRUE(X509_VerifySignature(inter.get(), leaf.get()));
    EXPECT_TRUE(X509_VerifySignature(root.get(), inter.get()));
    // The root signed the intermediate and the intermediate signed the leaf. Being further up the
    // same chain is not enough; only the direct issuer's key fits.
    EXPECT_FALSE(X509_VerifySignature(root.get(), leaf.get()));
    EXPECT_TRUE(X509_IsSelfSigned(root.get()));
    EXPECT_FALSE(X509_IsSelfSigned(leaf.get()));
    EXPECT_TRUE(X509_IsIssuedBy(leaf.get(), inter.get()));
    EXPECT_FALSE(X509_IsIssuedBy(leaf.get(), root.get()));

    // The last signature byte flipped.
    std::vector<uint8_t> der = DerOf(leaf.get());
    // The signature is the last field of a certificate, so its last byte can change without
    // touching any length, and the structure still parses.
    der.back() ^= 0x01;
    Certificate forged(X509_Create());
    X509_FromDer(forged.get(), der.data(), der.size());
    EXPECT_FALSE(X509_VerifySignature(inter.get(), forged.get()));

    // An issuer whose key does not load fails every time it is asked.
    Certificate ed25519 = Load("ed25519.pem");
    // The second round makes sure that the failure of the first is not mistaken later for a key
    // that has been loaded.
    for (int i = 0; i < 2; i++)
        EXPECT_FALSE(X509_VerifySignature(ed25519.get(), leaf.get()));
}

class X509LogTest : public xjqtest::LogFileTest {
protected:
    void SetUp() override {
        // The base set-up runs first, so the flags set after it are the ones in force during the
        // test. They send verbose messages to the file that TakeLog reads.
        LogFileTest::SetUp();
        Debug_SetFlags(DEBUG_FLAG_FILE | DEBUG_FLAG_ALL_VERBOSE);
    }
};

TEST_F(X509LogTest, SignatureAlgorithmsOutsideTheFamiliesAreRefused) {
    Certificate dsa = Load("dsa.pem"), ed25519 = Load("ed25519.pem");
    // Starts out pointing to a real hash, so that finding null afterwards proves the refusing call
    // cleared it.
    const HashInterface *hash = &SHA256Interface;
    EXPECT_FALSE(X509_GetSignatureHash(dsa.get(), &hash));
    EXPECT_EQ(hash, nullptr);
    EXPECT_FALSE(X509_IsSelfSigned(dsa.get()));
    EXPECT_FALSE(X509_GetSignatureHash(ed25519.get(), &hash));
    EXPECT_FALSE(X509_IsSelfSigned(ed25519.get()));
    EXPECT_TRUE(X509_LoadPart(dsa.get(), X509Part_Subject)) << "the rest of the certificate still reads";
    std::string log = TakeLog();
    // The refusal is logged with the algorithm's object identifier in dotted form, here the one of
    // the DSA certificate.
    EXPECT_NE(log.find("Unsupported crypto algorithm 1.2.840.10040.4.3"), std::string::npos) << log;
}

TEST(X509Test, DescribePrintsNamesSerialAndThumbprints) {
    Certificate leaf = Load("leaf.pem");
    // The thumbprints are hashes over the complete DER, so the expected ones are computed here
    // from the same bytes.
    std::vector<uint8_t> der = DerOf(leaf.get());
    std::vector<uint8_t> sha1 = xjqtest::DigestOf("SHA1", der), sha256 = xjqtest::DigestOf("SHA256", der);
    // The list of captured lines is shared by the tests that use it, so it must be emptied before
    // each description.
    xjqtest::CapturedLines().clear();
    X509_SetLogCallback(leaf.get(), nullptr, xjqtest::CaptureLine);
    EXPECT_TRUE(X509_Describe(leaf.get()));
    std::vector<std::string> lines;
    // Each captured line is passed through LineText first, so only what that returns is compared.
    for (const std::string &line : xjqtest::CapturedLines())
        lines.push_back(xjqtest::LineText(line));
    std::vector<std::string> expected = {
        "Common Name - www.example.test",
        "Issued - Example Test Intermediate",
        "Alt Name - www.example.test",
        "Alt Name - *.example.test",
        "Organization - Example Test",
        "Serial Number - 03",
        "SHA1 Thumbprint - " + Str_ToHex(sha1.data(), sha1.size(), true),
        "SHA1 Base64 Thumbprint - " + Base64_Encode(sha1),
        "SHA256 Thumbprint - " + Str_ToHex(sha256.data(), sha256.size(), true),
        "SHA256 Base64 Thumbprint - " + Base64_Encode(sha256),
    };
    // Comparing whole lists also fixes the order of the lines and rules out any extra one.
    EXPECT_EQ(lines, expected);
}

TEST(X509Test, ReleasedTreeKeepsWhatWasRead) {
    Certificate leaf = Load("leaf.pem");
    // Only the subject is asked for before the tree goes. The public key was not, so it can no
    // longer be read once the tree is released.
    ASSERT_TRUE(X509_LoadPart(leaf.get(), X509Part_Subject));
    EXPECT_TRUE(X509_ReleaseTree(leaf.get()));
    EXPECT_FALSE(X509_LoadPart(leaf.get(), X509Part_PublicKey));
    // The host matches through the wildcard name, so the alternative names must have been read
    // before the release as well.
    EXPECT_TRUE(X509_MatchesHost(leaf.get(), "api.example.test"));
    EXPECT_EQ(X509_GetSubject(leaf.get())->commonName, "www.example.test");
}

TEST(X509Test, MalformedCertificatesGiveFalse) {
    std::vector<uint8_t> der = xjqtest::X509FixtureDer("leaf.pem");
    Certificate inter = Load("inter.pem");
    // Every cut of the certificate, and a few shapes that parse as DER but are no certificate.
    std::vector<std::vector<uint8_t>> cases;
    // The cuts are 1, 8, 15 and so on, all shorter than the certificate. The empty input is
    // covered by the loader test.
    for (size_t cut = 1; cut < der.size(); cut += 7)
        cases.emplace_back(der.begin(), der.begin() + (long)cut);
    cases.push_back({0x30, 0x00});
    cases.push_back({0x30, 0x03, 0x30, 0x01, 0x05});
    cases.push_back({0x30, 0x05, 0x30, 0x03, 0xA0, 0x01, 0x02});
    cases.push_back({0x02, 0x01, 0x05});
    for (const std::vector<uint8_t> &bytes : cases) {
        Certificate certificate(X509_Create());
        X509_FromDer(certificate.get(), bytes.data(), bytes.size());
        // Relies on the part numbers from Serial to Constraints being consecutive. The results are
        // ignored, since a long cut may still yield some parts; the calls only have to return.
        for (int32_t part = X509Part_Serial; part <= X509Part_Constraints; part++)
            X509_LoadPart(certificate.get(), part);
        // The key is asked for after all parts have been tried, so the failed attempts must not
        // leave one behind either.
        EXPECT_FALSE(X509_LoadPart(certificate.get(), X509Part_PublicKey)) << bytes.size();
        EXPECT_FALSE(X509_MatchesHost(certificate.get(), "www.example.test"));
        // The issuer is intact here, so the refusal comes from the broken certificate.
        EXPECT_FALSE(X509_VerifySignature(inter.get(), certificate.get()));
        EXPECT_FALSE(X509_CanIssue(certificate.get(), 0));
        xjqtest::CapturedLines().clear();
        X509_SetLogCallback(certificate.get(), nullptr, xjqtest::CaptureLine);
        // Describing succeeds even when hardly anything can be read, so its result says nothing
        // about whether the certificate is sound.
        EXPECT_TRUE(X509_Describe(certificate.get()));
    }
}

} // namespace
