// Stored credentials: the edge cases on the memory store, and one run against the real Secret Service
// (gnome-keyring in a private D-Bus session) checked with secret-tool.
#include "core/credentials.h"

#include "support/testutil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

using Credential = std::optional<std::pair<std::string, std::string>>;

// Builds the type that Platform_ReadCredential returns, so one comparison covers user name,
// password and presence. An absent credential never equals a pair, not even one with an empty
// password.
Credential Pair(const char *user, const std::string &password) {
    return std::make_pair(std::string(user), password);
}

// The write/read/delete cycle both stores must pass.
void ExpectStoreBehaviour() {
    // The store must not hold this target at the start, as the first check expects nothing there.
    // The cycle ends by deleting it again.
    const char *target = "page:mail.example";
    EXPECT_FALSE(Platform_ReadCredential(target));
    EXPECT_FALSE(Platform_WriteCredential(target, nullptr, nullptr)) << "nothing to delete";

    EXPECT_TRUE(Platform_WriteCredential(target, "u", ""));
    EXPECT_EQ(Platform_ReadCredential(target), Pair("u", "")) << "an empty secret is a credential";

    // Bytes come back as stored, neither validated nor converted.
    const std::string odd = "p\xC3\xA4ss\xFF w:rd";
    EXPECT_TRUE(Platform_WriteCredential(target, "other user", odd.c_str()));
    EXPECT_EQ(Platform_ReadCredential(target), Pair("other user", odd)) << "replaced, user name too";

    // Over the limit: logged without the password and refused; the old credential stays.
    const std::string tooLong(CREDENTIAL_MAX_SECRET_SIZE + 1, 's');
    // Starts as true so that the check below fails if the write never assigns its result.
    bool written = true;
    std::string log = xjqtest::ConsoleLog([&] { written = Platform_WriteCredential(target, "u", tooLong.c_str()); });
    EXPECT_FALSE(written);
    EXPECT_NE(log.find("Credential blob size exceeds maximum size allowed (2561 > 2560)"), std::string::npos) << log;
    EXPECT_EQ(log.find("ssssssss"), std::string::npos);
    EXPECT_EQ(Platform_ReadCredential(target), Pair("other user", odd));
    // Exactly the limit is still accepted, so the refusal begins one byte later.
    const std::string longest(CREDENTIAL_MAX_SECRET_SIZE, 'x');
    EXPECT_TRUE(Platform_WriteCredential(target, "u", longest.c_str()));
    EXPECT_EQ(Platform_ReadCredential(target), Pair("u", longest));

    // The null password decides on deletion, even with a user name given. An empty password would
    // store a credential instead. Deleting once more then fails because nothing is left.
    EXPECT_TRUE(Platform_WriteCredential(target, "u", nullptr)) << "a null password deletes";
    EXPECT_FALSE(Platform_ReadCredential(target));
    EXPECT_FALSE(Platform_WriteCredential(target, "u", nullptr));
}

TEST(CredentialsTest, MemoryStore) {
    Platform_SetCredentialBackend(CredentialBackend_Memory);
    ExpectStoreBehaviour();
    Platform_SetCredentialBackend(CredentialBackend_Memory);
}

TEST(CredentialsTest, BuffersAndWebTargets) {
    Platform_SetCredentialBackend(CredentialBackend_Memory);
    // The target joins host, realm and access type, the type as four hex digits: 2 becomes 0002
    // and 0x1a becomes 001a. A null or empty realm is left out together with its colon.
    const std::string target = Platform_GetWebCredentialTarget(2, "proxy.example:8080", "Corp");
    EXPECT_EQ(target, "qorv.webget:proxy.example:8080:Corp:0002");
    EXPECT_EQ(Platform_GetWebCredentialTarget(0x1a, "h", nullptr), "qorv.webget:h:001a");
    EXPECT_EQ(Platform_GetWebCredentialTarget(3, "h", ""), "qorv.webget:h:0003");
    // Stored under the finished text and read below from its parts, so both ways have to lead to
    // the same target.
    ASSERT_TRUE(Platform_WriteCredential(target.c_str(), "a-user-name-of-20-by", "secret"));

    // Room for seven characters and the terminator. The longer name is cut to "a-user-" and the
    // read still succeeds.
    char user[8];
    char password[8192];
    EXPECT_TRUE(Platform_ReadWebCredentialToBuffers(2, "proxy.example:8080", "Corp", user, sizeof user, password,
                                                    sizeof password));
    EXPECT_STREQ(user, "a-user-");
    EXPECT_STREQ(password, "secret");
    // Marks the buffer. The read with size 0 has to fail without writing even a terminator.
    password[0] = 'z';
    EXPECT_FALSE(Platform_ReadCredentialToBuffers(target.c_str(), user, sizeof user, password, 0));
    EXPECT_EQ(password[0], 'z') << "a buffer of size 0 is left alone";
    // Without the realm the target is a different one, under which nothing is stored.
    EXPECT_FALSE(Platform_ReadWebCredentialToBuffers(2, "proxy.example:8080", nullptr, user, sizeof user, password,
                                                     sizeof password));
    Platform_SetCredentialBackend(CredentialBackend_Memory);
}

TEST(CredentialsTest, WebAccessTypesZeroAndOneStandForPairs) {
    Platform_SetCredentialBackend(CredentialBackend_Memory);
    struct Row {
        int32_t accessType;
        std::vector<std::string> targets;
    };
    // Types 0 and 1 are each written to two targets, and 7 stands for itself. The rows share no
    // target, so each one starts with nothing to read.
    const Row rows[] = {
        {0, {"qorv.webget:h:r:0002", "qorv.webget:h:r:0003"}},
        {1, {"qorv.webget:h:r:0004", "qorv.webget:h:r:0005"}},
        {7, {"qorv.webget:h:r:0007"}},
    };
    for (const Row &row : rows) {
        EXPECT_FALSE(Platform_ReadWebCredential(row.accessType, "h", "r"));
        ASSERT_TRUE(Platform_StoreWebCredential(row.accessType, "h", "r", "u", "p"));
        for (const std::string &target : row.targets)
            EXPECT_EQ(Platform_ReadCredential(target.c_str()), Pair("u", "p")) << target;
        // The first of a pair that is gone leaves the second to answer.
        ASSERT_TRUE(Platform_WriteCredential(row.targets.front().c_str(), nullptr, nullptr));
        const Credential left = Platform_ReadWebCredential(row.accessType, "h", "r");
        EXPECT_EQ(left.has_value(), row.targets.size() == 2) << row.accessType;
        char user[16];
        char password[16];
        EXPECT_EQ(
            Platform_ReadWebCredentialToBuffers(row.accessType, "h", "r", user, sizeof user, password, sizeof password),
            row.targets.size() == 2);
        // A null password deletes what is left; deleting nothing fails.
        EXPECT_EQ(Platform_StoreWebCredential(row.accessType, "h", "r", "u", nullptr), row.targets.size() == 2);
        EXPECT_FALSE(Platform_ReadWebCredential(row.accessType, "h", "r"));
    }
    Platform_SetCredentialBackend(CredentialBackend_Memory);
}

// Runs inside the private session that the next test starts.
TEST(CredentialsTest, SecretServiceInSession) {
    // The variable is set only by the script of the next test. In an ordinary run this test is
    // skipped, so it does not write to the keyring of whoever runs it.
    if (getenv("XJQ_CREDENTIAL_SESSION") == nullptr)
        GTEST_SKIP() << "runs inside the session of SecretServiceWithGnomeKeyring";
    Platform_SetCredentialBackend(CredentialBackend_SecretService);
    ExpectStoreBehaviour();

    const char *target = "page:seen-by-secret-tool";
    ASSERT_TRUE(Platform_WriteCredential(target, "u1", "first"));
    // A different user name under the same target must replace the first item, not add a second
    // one beside it. The count of user attributes below shows that.
    ASSERT_TRUE(Platform_WriteCredential(target, "u2", "second"));
    EXPECT_EQ(xjqtest::CommandOutput("secret-tool lookup target page:seen-by-secret-tool"), "second");
    EXPECT_EQ(xjqtest::CommandOutput("secret-tool search --all target page:seen-by-secret-tool 2>&1 | "
                                     "grep -c '^attribute.user'"),
              "1\n")
        << "replacing leaves one item";
    ASSERT_TRUE(Platform_WriteCredential(target, nullptr, nullptr));
    EXPECT_EQ(xjqtest::CommandOutput("secret-tool lookup target page:seen-by-secret-tool"), "");

    // Another program's item under the same target is out of reach.
    ASSERT_EQ(std::system("printf foreign | secret-tool store --label=foreign target page:foreign user x"), 0);
    EXPECT_FALSE(Platform_ReadCredential("page:foreign"));
    EXPECT_FALSE(Platform_WriteCredential("page:foreign", nullptr, nullptr));
    EXPECT_EQ(xjqtest::CommandOutput("secret-tool lookup target page:foreign"), "foreign");
}

TEST(CredentialsTest, SecretServiceWithGnomeKeyring) {
    // Keeps the inner run from starting a session of its own.
    if (getenv("XJQ_CREDENTIAL_SESSION") != nullptr)
        GTEST_SKIP() << "already inside the session";
    if (std::system("command -v dbus-run-session gnome-keyring-daemon secret-tool >/dev/null") != 0)
        GTEST_SKIP() << "dbus-run-session, gnome-keyring or secret-tool missing";
    xjqtest::TempFolder home("credentials");
    const std::string h = home.Path().string();
    // The path of this test program, which the script starts again. The process id is written out
    // because /proc/self would lead to readlink itself. The output ends in a newline, which is cut
    // off before use.
    const std::string self = xjqtest::CommandOutput("readlink /proc/" + std::to_string(getpid()) + "/exe");
    // The keyring daemon creates and unlocks the login keyring with the password given on its input.
    const std::string script = "export HOME=" + h + " XDG_DATA_HOME=" + h + "/data XDG_CONFIG_HOME=" + h +
                               "/config XDG_CACHE_HOME=" + h + "/cache XDG_RUNTIME_DIR=" + h +
                               "; printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                               "XJQ_CREDENTIAL_SESSION=1 " +
                               self.substr(0, self.find('\n')) +
                               " --gtest_filter=CredentialsTest.SecretServiceInSession";
    // The script stands in single quotes, so neither it nor the folder path may contain one. The
    // home and XDG folders point into the temporary folder before the daemon starts, and the test
    // program runs only if the daemon started successfully. The output of both goes to out.txt.
    const std::string command = "dbus-run-session -- sh -c '" + script + "' > " + h + "/out.txt 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_EQ(status, 0) << xjqtest::ReadText(home / "out.txt");
    // The exit status alone is not enough: a run whose test was skipped, or whose filter matched
    // nothing, also ends with 0. Only a test that really passed gives a count of 1.
    EXPECT_NE(xjqtest::ReadText(home / "out.txt").find("[  PASSED  ] 1 test"), std::string::npos)
        << xjqtest::ReadText(home / "out.txt");
}

} // namespace
