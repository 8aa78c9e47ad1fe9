// The authentication settings: the default stores and their look-ups, certificate files judged by the "app" store
// (the system trust store holding the test root) and by configured key stores, signed and unsigned libraries, and
// every check passing while the switch is off.
#include "crypto/auth.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/dictionary.h"
#include "crypto/authenticate.h"
#include "crypto/certstorei.h"
#include "crypto/certstorethumbprint.h"
#include "crypto/hash.h"
#include "crypto/x509.h"
#include "support/signedfiles.h"

namespace fs = std::filesystem;

namespace {

// Checks how the authentication settings turn certificate stores into verdicts on certificate
// files and libraries. Each test begins with the test root installed, the switch on, the settings
// started and two DER certificates on disk, of which the system knows only the root. Stores are
// fetched by name, asked for a verdict and released again, and the log is read to see why a check
// failed. The settings and the switch are global and starting again keeps existing stores, so a
// test that alters the "app" store has to put it back.
class AuthTest : public xjqtest::LogFileTest {
protected:
    xjqtest::TempFolder dir_{"auth"};

    void SetUp() override {
        LogFileTest::SetUp();
        xjqtest::UseTestRoot();
        Authenticate_SetEnabled(true);
        Auth_Start();
        xjqtest::WriteCertificateDer(dir_ / "root.der", "root.pem");
        xjqtest::WriteCertificateDer(dir_ / "other.der", "other.pem");
    }
    // Some tests end with the switch off, and a failed ASSERT can leave a test early, so the
    // global switch is turned back on here.
    void TearDown() override {
        Authenticate_SetEnabled(true);
        LogFileTest::TearDown();
    }
    // Returns a temporary: a c_str() taken from it is valid only until the end of the full
    // expression.
    std::string P(const char *name) const { return (dir_ / name).string(); }

    // Whether the named store of the settings trusts the DER certificate file.
    static bool Trusts(std::string_view storeName, const std::string &path) {
        // An unknown name still yields a store, one that trusts nothing, so the result can be used
        // and released without a check.
        CertStoreInterface *store = Auth_GetCertStore(storeName);
        const bool trusted = Auth_ValidateFile(store, path.c_str());
        Auth_ReleaseCertStore(store);
        return trusted;
    }
};

TEST_F(AuthTest, DefaultStoresAndAnUnknownNameFallingBackToNull) {
    for (const char *name : {"app", "platform", "null"}) {
        // Unlike the getter, this look-up answers an unknown name with nullptr.
        CertStoreInterface *store = Auth_FindCertStore(name);
        EXPECT_NE(store, nullptr) << name;
        if (store != nullptr)
            Auth_ReleaseCertStore(store);
    }
    EXPECT_EQ(Auth_FindCertStore("datastore"), nullptr);
    // Taking the log empties it, so the message looked for below comes from the look-ups that
    // follow.
    TakeLog();

    EXPECT_TRUE(Trusts("app", P("root.der")));
    EXPECT_TRUE(Trusts("platform", P("root.der")));
    EXPECT_FALSE(Trusts("null", P("root.der")));
    EXPECT_FALSE(Trusts("datastore", P("root.der"))); // the null store in its place
    EXPECT_NE(TakeLog().find("Unable to find certificate store (datastore)"), std::string::npos);

    // A second start keeps the stores in place.
    CertStoreInterface *before = Auth_GetCertStore("app");
    Auth_Start();
    CertStoreInterface *after = Auth_GetCertStore("app");
    // The same pointer shows that the store was kept rather than rebuilt. Each look-up is still
    // paired with its own release.
    EXPECT_EQ(before, after);
    Auth_ReleaseCertStore(before);
    Auth_ReleaseCertStore(after);
}

TEST_F(AuthTest, CertificateFiles) {
    xjqtest::WriteText(dir_ / "empty.der", "");
    xjqtest::WriteText(dir_ / "text.der", "not a certificate");
    const std::string rootPem = xjqtest::X509FixturePath("root.pem");
    struct Row {
        std::string path;
        bool trusted;
        const char *logged;
    } rows[] = {
        {P("root.der"), true, ""},
        {P("other.der"), false, "Certificate file validation"}, // a root the system does not know
        {rootPem, false, "Certificate file validation"},        // PEM text is no DER certificate
        {P("text.der"), false, "Certificate file validation"},
        {P("missing.der"), false, "Certificate file validation"},
        {P("empty.der"), false, "Invalid size for file ["},
    };
    for (const Row &row : rows) {
        // The log is taken after each row so that a message belongs to that row alone.
        EXPECT_EQ(Trusts("app", row.path), row.trusted) << row.path;
        const std::string log = TakeLog();
        // An empty text marks the trusted row, whose log is not checked.
        if (row.logged[0] != 0) {
            EXPECT_NE(log.find(std::string(row.logged)), std::string::npos) << row.path << "\n" << log;
        }
    }
    // The comma operator runs the check first and then searches the log it wrote; the message ends
    // with the file's size, 0.
    EXPECT_NE((Trusts("app", P("empty.der")), TakeLog()).find("] (0)"), std::string::npos);
}

TEST_F(AuthTest, KeyStoresAnswerPerStoreIncludingThoseConfiguredAsCertificateStores) {
    // No store has this name yet, so the check fails and says so in the log.
    EXPECT_FALSE(Auth_ValidateFileWithStore("publisher", P("root.der").c_str()));
    EXPECT_NE(TakeLog().find("Unable to find key store (publisher)"), std::string::npos);

    // The configuration registers the store with the certificate stores; the key store check finds it there.
    CertStoreThumbprint *thumbprints = CertStoreThumbprint_Create();
    X509 *root = xjqtest::LoadX509Fixture("root.pem");
    // Sized for the largest digest; only the first kDigestSize bytes, those SHA-256 fills, are
    // encoded.
    uint8_t digest[HASH_MAXSIZE];
    const HashInterface *sha256 = Hash_GetInterfaceByName("SHA256");
    X509_GetThumbprint(root, sha256, digest, sizeof digest);
    X509_Delete(root);
    Dictionary *list = Dictionary_Create();
    Dictionary_AddString(list, nullptr,
                         Base64_Encode(std::span<const uint8_t>(digest, (size_t)sha256->kDigestSize)).c_str(), nullptr);
    ASSERT_TRUE(CertStoreThumbprint_AddThumbprints(thumbprints, list));
    Dictionary_Release(&list);
    // The interface holds its own reference, so the store outlives the release of the thumbprint
    // object on the next line.
    CertStoreInterface *store = CertStoreThumbprint_GetInterface(thumbprints);
    CertStoreThumbprint_Release(&thumbprints);
    EXPECT_TRUE(Auth_AddCertStore("publisher", store));
    EXPECT_FALSE(Auth_AddCertStore("publisher", store)); // a name keeps its first store
    // Drops only this test's reference; the settings keep theirs, as the checks below still find
    // the store.
    CertStoreInterface_Release(&store);

    EXPECT_TRUE(Auth_ValidateFileWithStore("publisher", P("root.der").c_str()));
    // This certificate's thumbprint is not in the list.
    EXPECT_FALSE(Auth_ValidateFileWithStore("publisher", P("other.der").c_str()));
    EXPECT_EQ(TakeLog().find("Unable to find key store"), std::string::npos);

    // With the switch off, even an unknown store and a missing file pass, and the log records the
    // skip.
    Authenticate_SetEnabled(false);
    EXPECT_TRUE(Auth_ValidateFileWithStore("unknown", P("missing.der").c_str()));
    EXPECT_NE(TakeLog().find("Skipping certificate authentication (" + P("missing.der") + ")"), std::string::npos);
}

TEST_F(AuthTest, LibrariesPassOnlyWithASignatureTheStoreTrusts) {
    const fs::path signedLibrary = xjqtest::MakeElfProgram(dir_.Path(), "signed");
    ASSERT_EQ(xjqtest::SignElf(signedLibrary), 0);
    const fs::path untrusted = xjqtest::MakeElfProgram(dir_.Path(), "untrusted");
    // Signed as well, but with false the signature is one the "app" store does not trust.
    ASSERT_EQ(xjqtest::SignElf(untrusted, false), 0);
    const fs::path unsignedLibrary = xjqtest::MakeElfProgram(dir_.Path(), "unsigned");
    xjqtest::WriteText(dir_ / "text", "plain text");
    struct Row {
        fs::path path;
        bool valid;
    } rows[] = {
        {signedLibrary, true},  {untrusted, false},        {unsignedLibrary, false},
        {dir_ / "text", false}, {dir_ / "missing", false},
    };
    // One reference serves the whole test: the refills below are seen through this pointer, so
    // they change the store in place.
    CertStoreInterface *app = Auth_GetCertStore("app");
    for (const Row &row : rows) {
        EXPECT_EQ(Auth_ValidateLibrary(app, row.path.c_str()), row.valid) << row.path;
        // Compares both ways: the failure message must appear for a refused file and must be
        // absent for a valid one.
        EXPECT_EQ(TakeLog().find("Library validation failed (" + row.path.string() + ")") != std::string::npos,
                  !row.valid)
            << row.path;
    }

    // The "app" store refilled with the null store trusts nothing, then the platform store again.
    const std::string_view onlyNull[] = {"null"};
    EXPECT_TRUE(Auth_SetAppStores(onlyNull, 1));
    EXPECT_FALSE(Auth_ValidateLibrary(app, signedLibrary.c_str()));
    const std::string_view platformAndUnknown[] = {"platform", "unknown"};
    // The unknown name makes the call return false, but the platform store is still put in, as the
    // next check shows.
    EXPECT_FALSE(Auth_SetAppStores(platformAndUnknown, 2));
    EXPECT_TRUE(Auth_ValidateLibrary(app, signedLibrary.c_str()));

    Authenticate_SetEnabled(false);
    // Clears the messages of the earlier checks before the skip message is looked for.
    TakeLog();
    EXPECT_TRUE(Auth_ValidateLibrary(app, unsignedLibrary.c_str()));
    EXPECT_NE(TakeLog().find("Skipping library authentication (" + unsignedLibrary.string() + ")"), std::string::npos);
    Auth_ReleaseCertStore(app);
}

TEST_F(AuthTest, StoppedSettingsFindNothingUntilStartedAgain) {
    CertStoreInterface *held = Auth_GetCertStore("app");
    Auth_Stop();
    EXPECT_EQ(Auth_FindCertStore("app"), nullptr);
    // While stopped, the settings refuse new stores.
    EXPECT_FALSE(Auth_AddCertStore("late", held));
    // The getter still hands out a store while stopped, but it does not trust even the test root.
    CertStoreInterface *null = Auth_GetCertStore("app");
    EXPECT_FALSE(Auth_ValidateFile(null, P("root.der").c_str()));
    Auth_ReleaseCertStore(null);
    // A reference taken before the stop stays usable: the list kept its platform member.
    EXPECT_TRUE(Auth_ValidateFile(held, P("root.der").c_str()));
    Auth_ReleaseCertStore(held);

    // Starting again brings back a working "app" store.
    Auth_Start();
    EXPECT_TRUE(Trusts("app", P("root.der")));
}

} // namespace
