// Access rights: the one table of groups that every grant reads, the grant records, and the access test for the
// current user with and without the walk up to the nearest folder, checked as the user nobody.
#include "core/platform-access.h"

#include "core/platform-file.h"

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

using xjqtest::RunAsNobody;
using xjqtest::WriteText;

TEST(PlatformSecurityTest, GroupNamesMatchByPrefixIgnoringCase) {
    const struct {
        const char *name;
        const char *group; // null: no group
    } cases[] = {
        {"everyone", "Everyone"},
        {"EVERYONE", "Everyone"},
        {"Every", "Everyone"},
        {"users", "Users"},
        {"Administrators", "Administrators"},
        {"AUTHENTICATED USERS", "Authenticated Users"},
        {"Admins", nullptr},
        {"Ever", nullptr},
        {"", nullptr},
        {" everyone", nullptr},
    };
    for (const auto &c : cases) {
        PlatformSecurity *security = PlatformSecurity_Create(c.name);
        ASSERT_NE(security, nullptr);
        const PlatformSecurityDescriptor *descriptor = PlatformSecurity_GetDescriptor(security);
        EXPECT_EQ(descriptor, PlatformSecurity_FindGroup(c.name)) << c.name;
        if (c.group == nullptr)
            EXPECT_EQ(descriptor, nullptr) << c.name;
        else if (descriptor == nullptr)
            ADD_FAILURE() << c.name << " matched nothing";
        else
            EXPECT_STREQ(descriptor->group, c.group) << c.name;
        EXPECT_TRUE(PlatformSecurity_Release(&security));
        EXPECT_EQ(security, nullptr);
    }
    EXPECT_STREQ(PlatformSecurity_FindGroup("everyone")->sid, "S-1-1-0");
    EXPECT_FALSE(PlatformSecurity_FindGroup("Administrators")->grants);
}

TEST(PlatformSecurityTest, FileGrantsReadTheSameTable) {
    xjqtest::TempFolder folder("xjq-access-");
    const std::string file = (folder / "file").string();
    WriteText(file, "x");
    chmod(file.c_str(), 0600);
    EXPECT_FALSE(Platform_SetFileAccess(file.c_str(), "Admins"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(Platform_SetFileAccess(file.c_str(), "EVERYONE"));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write |
                                                                   fs::perms::group_read | fs::perms::group_write |
                                                                   fs::perms::others_read | fs::perms::others_write);
}

TEST(PlatformSecurityDeathTest, BadRecordsAreFatal) {
    EXPECT_EXIT(PlatformSecurity_GetDescriptor(nullptr), ::testing::ExitedWithCode(1), "Pointer is NULL");
    EXPECT_EXIT(PlatformSecurity_Release(nullptr), ::testing::ExitedWithCode(1), "Pointer is NULL");
    uint32_t notARecord[4] = {0x12345678};
    EXPECT_EXIT(PlatformSecurity_GetDescriptor(reinterpret_cast<PlatformSecurity *>(notARecord)),
                ::testing::ExitedWithCode(1), "Class mismatch pointer .*expected 0x3934b7a7 but was 0x12345678");
    EXPECT_EXIT(PlatformSecurity_Create(nullptr), ::testing::ExitedWithCode(1), "Pointer is NULL");
    EXPECT_EXIT(Platform_CheckFileAccess(nullptr, 1, false), ::testing::ExitedWithCode(1), "Pointer is NULL");
}

class CheckAccessTest : public xjqtest::FolderTest {
protected:
    CheckAccessTest() : FolderTest("xjq-checkaccess-") {}
};

TEST_F(CheckAccessTest, TestsTheNearestFolderWhenWalkingUp) {
    // Nobody (or, without root, this user after losing the write bits) may read but not write "closed", may write
    // "open", and may only read "closed/file".
    fs::create_directory(P("closed"));
    fs::create_directory(P("open"));
    WriteText(P("closed/file"), "x");
    WriteText(P("open/file"), "x");
    chmod(P("closed/file").c_str(), 0444);
    chmod(P("open/file").c_str(), 0444);
    chmod(P("closed").c_str(), 0555);
    chmod(P("open").c_str(), 0777);
    const struct {
        std::string path;
        uint32_t mode;
        bool walkUp;
        bool granted;
    } cases[] = {
        {P("closed/new.txt"), 1, true, true},
        {P("closed/new.txt"), 3, true, false},
        {P("closed/new.txt"), 1, false, false}, // missing, and no walk
        {P("closed/a/b/c"), 2, true, false},
        {P("open/new.txt"), 3, true, true},
        {P("open/a/b/c"), 3, true, true},
        {P("open/file"), 2, true, true}, // an existing file walks up to its folder
        {P("open/file"), 2, false, false},
        {P("open/file"), 1, false, true},
        {P("open/file/below"), 2, true, true},
        {P("open\\new.txt"), 3, true, true}, // '\' is a separator too
        {P("closed") + "/../open/new.txt", 2, true, true},
        {"/no-such-folder-of-xjq/new.txt", 1, true, true}, // walks up to the root folder
        {"/no-such-folder-of-xjq/new.txt", 2, true, false},
        {"", 1, true, false},
        {"relative-missing-xjq", 1, true, false},
    };
    const int failed = RunAsNobody([&] {
        for (size_t i = 0; i < std::size(cases); i++) {
            const auto &c = cases[i];
            if (Platform_CheckFileAccess(c.path.c_str(), c.mode, c.walkUp) != c.granted)
                return static_cast<int>(i) + 1;
        }
        return 0;
    });
    EXPECT_EQ(failed, 0) << "first case that failed: " << (failed > 0 ? cases[failed - 1].path : "");
}

// The permission bits (which root passes anyway) cannot tell a folder that takes no file: the system's own answer
// does, with its reason, and the answer leaves nothing behind.
TEST_F(CheckAccessTest, TheSystemAnswersForAFolderThatTakesNoFile) {
    WriteText(P("file"), "x");
    fs::create_directory(P("folder"));
    const struct {
        std::string path;
        bool writable;
        const char *reason;
    } cases[] = {
        {"/proc/", false, "No such file or directory"},
        {P("file"), false, "Not a directory"},
        {P("file") + "/below/deeper", false, "Not a directory"},
        {P("folder"), true, ""},
        {P("folder/not/yet/made"), true, ""},
        {"relative-folder-of-xjq/not/made", true, ""}, // made in the working folder
    };
    for (const auto &c : cases) {
        std::string reason;
        EXPECT_EQ(Platform_TryWriteInFolder(c.path.c_str(), &reason), c.writable) << c.path;
        EXPECT_EQ(reason, c.reason) << c.path;
    }
    EXPECT_FALSE(Platform_CheckFileAccess("/proc/", 2, false));
    EXPECT_TRUE(Platform_CheckFileAccess(P("folder").c_str(), 3, false));
    EXPECT_TRUE(fs::is_empty(P("folder")));
}

} // namespace
