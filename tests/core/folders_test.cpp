// Folder codes under a made-up home: XDG base folders, the user-dirs.dirs file, the program's own files, the private
// channel folder and the default log folder named after the program's company and product.
#include "core/folders.h"
#include "core/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// This program's own version values, as the build stores them for the real program.
__asm__(".pushsection .version.json,\"\",@progbits\n"
        ".ascii \"{\\\"companyName\\\": \\\"Acme\\\", \\\"productName\\\": \\\"Viewer\\\"}\"\n"
        ".popsection\n");

namespace {

// Reads the link the kernel keeps to the running executable, so the expected paths for codes 18 to
// 21 don't come from the folder code under test.
std::string SelfPath() {
    return fs::read_symlink("/proc/self/exe").string();
}

// Replaces whatever the file held. The stream closes on return, so the content is in place before
// the caller asks for a folder.
void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// One made-up home for the whole suite: some folders are kept after their first use, so the variables are in
// place before any folder is asked for.
class FoldersTest : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. Tests that change a variable or
    // user-dirs.dirs afterwards have to put it back, because the environment and the folder tree
    // are shared by the whole process.
    static void SetUpTestSuite() {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string rather
        // than a literal.
        std::string pattern = (fs::temp_directory_path() / "folders_test.XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        // home_ ends with a slash and root_ does not; every path built from them relies on that.
        home_ = root_ + "/home/";
        fs::create_directories(home_ + ".config");
        fs::create_directories(root_ + "/runtime");
        fs::create_directories(root_ + "/tmp");
        // The mode is set explicitly because create_directories leaves it to the umask.
        chmod((root_ + "/runtime").c_str(), 0700);
        setenv("HOME", (root_ + "/home").c_str(), 1);
        setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home_ + ".config").c_str(), 1);
        // This value ends with a slash while the other folders are given without one. The expected
        // results have exactly one at the end either way.
        setenv("XDG_STATE_HOME", (root_ + "/state/").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
        setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
        // The entries cover a comment line, leading blanks, an escaped quote inside a value and an
        // absolute path outside the home. The download entry reads Down\"loads in the file and
        // must come back as Down"loads.
        WriteUserDirs("# written by xdg-user-dirs-update\n"
                      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                      "  XDG_DOWNLOAD_DIR=\"$HOME/Down\\\"loads\"\n"
                      "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
                      "XDG_MUSIC_DIR=\"$HOME/Musik\"\n");
    }
    // The error_code overload keeps a failed removal from throwing after the tests have finished.
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // Rewrites the whole file. Tests expect new content to show in the next lookup, so the user
    // folders must not be remembered between calls.
    static void WriteUserDirs(const std::string &content) { WriteFile(home_ + ".config/user-dirs.dirs", content); }

    // Static because GoogleTest builds a new fixture object for each test, while the folder tree
    // is made once for all of them.
    static std::string root_;
    static std::string home_;
};

std::string FoldersTest::root_;
std::string FoldersTest::home_;

TEST_F(FoldersTest, EveryCodeResolves) {
    std::string self = SelfPath();
    // The + 1 keeps the slash: /a/b/test gives /a/b/.
    std::string selfFolder = self.substr(0, self.rfind('/') + 1);
    // The core's own library where the test build links it as a shared library, else the program it is linked into.
    const std::string coreLibrary = XJQ_CORE_LIBRARY_PATH;
    const std::string core = coreLibrary.empty() ? self : coreLibrary;
    struct Row {
        int32_t code;
        std::string expected;
    };
    // Code 25 is absent because it depends on the working directory and is checked after the loop.
    // Code 9 is expected to give an empty string, not to fail. The Viewer in code 24 is the
    // product name embedded at the top.
    const Row rows[] = {
        {1, root_ + "/data/applications/"},
        {2, "/usr/share/applications/"},
        {3, "/opt/"},
        {4, "/opt/"},
        {5, "/opt/"},
        {6, home_},
        {7, "/srv/docs/"},
        {8, home_ + "Schreibtisch/"},
        {9, ""},
        {10, root_ + "/data/"},
        {11, home_ + ".config/"},
        {12, "/var/lib/"},
        {13, root_ + "/tmp/"},
        {14, "/var/tmp/"},
        {15, "/usr/lib/x86_64-linux-gnu/"},
        {16, "/usr/lib/x86_64-linux-gnu/"},
        {17, "/"},
        {18, self},
        {19, selfFolder},
        {20, self},
        {21, selfFolder},
        {22, core},
        {23, core.substr(0, core.rfind('/') + 1)},
        {24, root_ + "/runtime/Viewer/"},
        {26, home_ + "Down\"loads/"},
        {27, root_ + "/state/"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(Platform_GetDirectory(row.code), row.expected) << "code " << row.code;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The root folder already ends with a slash; adding another would make the expectation "//".
    EXPECT_EQ(Platform_GetDirectory(25), std::string(cwd) == "/" ? "/" : std::string(cwd) + "/");
}

TEST_F(FoldersTest, NamesOfTheCodes) {
    EXPECT_STREQ(Platform_GetDirectoryTypeName(DirectoryType_UserAppData), "userAppData");
    EXPECT_STREQ(Platform_GetDirectoryTypeName(27), "userAppDataLow");
    // 0 and 28 lie just outside the valid range of 1 to 27.
    EXPECT_EQ(Platform_GetDirectoryTypeName(0), nullptr);
    EXPECT_EQ(Platform_GetDirectoryTypeName(28), nullptr);
    // Going from code to name and back also shows that the names are distinct: if two codes shared
    // one, the lookup could return only one of them and the other would fail here.
    for (int32_t code = 1; code <= 27; code++) {
        int32_t back = 0;
        ASSERT_TRUE(Platform_GetDirectoryTypeByName(Platform_GetDirectoryTypeName(code), &back));
        EXPECT_EQ(back, code);
    }
    int32_t type = 0;
    EXPECT_FALSE(Platform_GetDirectoryTypeByName("UserAppData", &type));
}

TEST_F(FoldersTest, UnsetOrRelativeVariablesFallBackToTheDefaults) {
    unsetenv("XDG_DATA_HOME");
    // A relative path counts as unset, so the expected folder is ~/.config and not one below the
    // working directory.
    setenv("XDG_CONFIG_HOME", "relative/config", 1);
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(Platform_GetDirectory(DirectoryType_UserAppData), home_ + ".local/share/");
    EXPECT_EQ(Platform_GetDirectory(DirectoryType_UserStartMenu), home_ + ".local/share/applications/");
    EXPECT_EQ(Platform_GetDirectory(DirectoryType_UserAppDataRoaming), home_ + ".config/");
    EXPECT_EQ(Platform_GetDirectory(DirectoryType_UserAppDataLow), home_ + ".local/state/");
    // The config folder fell back to ~/.config, which holds the same user-dirs.dirs.
    EXPECT_EQ(Platform_GetDirectory(DirectoryType_UserDesktop), home_ + "Schreibtisch/");
    // Later tests rely on the suite's values. The checks above are EXPECTs, which don't leave the
    // test early, so these lines are reached even after a mismatch.
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ + ".config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root_ + "/state/").c_str(), 1);
}

TEST_F(FoldersTest, UserFoldersWithoutEntriesAreBelowHome) {
    // None of these lines may be used: the first two values are relative, with and without quotes,
    // and the third key merely begins with XDG_DESKTOP_DIR. Taking it for the desktop entry would
    // give /nowhere/.
    WriteUserDirs("XDG_DESKTOP_DIR=relative/Desk\n"
                  "XDG_DOCUMENTS_DIR=\"unquoted/relative\"\n"
                  "XDG_DESKTOP_DIR_EXTRA=\"/nowhere\"\n");
    EXPECT_EQ(Platform_GetDirectory(DirectoryType_UserDesktop), home_ + "Desktop/");
    EXPECT_EQ(Platform_GetDirectory(DirectoryType_UserDocuments), home_ + "Documents/");
    // A missing file must give the same defaults as a file without usable entries.
    fs::remove(home_ + ".config/user-dirs.dirs");
    EXPECT_EQ(Platform_GetDirectory(DirectoryType_UserDesktop), home_ + "Desktop/");
    EXPECT_EQ(Platform_GetDownloadsDirectory(), home_ + "Downloads/");
    WriteUserDirs("XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                  "XDG_DOWNLOAD_DIR=\"$HOME/Down\\\"loads\"\n"
                  "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
}

TEST_F(FoldersTest, HomeWithoutVariableComesFromThePasswordFile) {
    // Copied into a string because the pointer from getenv may not outlive the unsetenv below.
    std::string saved = getenv("HOME");
    unsetenv("HOME");
    std::string home = Platform_GetDirectory(DirectoryType_UserHome);
    // Restored before the assertions: a failing ASSERT returns at once and would leave HOME unset
    // for the tests that follow.
    setenv("HOME", saved.c_str(), 1);
    // The real home depends on the account, so only its shape is checked. front and back need a
    // string that isn't empty.
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(home.front(), '/');
    EXPECT_EQ(home.back(), '/');
}

TEST_F(FoldersTest, PipeFolderIsPrivate) {
    std::string folder = Platform_GetDirectory(DirectoryType_PipePath);
    struct stat st;
    // The suite creates only the runtime folder, so finding Viewer below it shows that the lookup
    // itself made it.
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());

    // A folder that someone left open to others is refused rather than used.
    setenv("XDG_RUNTIME_DIR", (root_ + "/runtime2").c_str(), 1);
    fs::create_directories(root_ + "/runtime2/Viewer");
    // chmod is not subject to the umask, so the folder really is open to everyone.
    chmod((root_ + "/runtime2/Viewer").c_str(), 0777);
    EXPECT_EQ(Platform_GetPipePath(), "");
    // So is a link in its place.
    fs::remove(root_ + "/runtime2/Viewer");
    // The link leads to a folder that mkdtemp made private to this user, so being a link is the
    // only ground for refusing it.
    fs::create_directory_symlink(root_, root_ + "/runtime2/Viewer");
    EXPECT_EQ(Platform_GetPipePath(), "");
    setenv("XDG_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
}

TEST_F(FoldersTest, PipeFolderWithoutRuntimeFolderIsInTmp) {
    unsetenv("XDG_RUNTIME_DIR");
    // The fallback is /tmp itself even though TMPDIR points elsewhere, and the user id keeps the
    // folders of different users apart.
    std::string expected = "/tmp/Viewer-" + std::to_string(geteuid()) + "/";
    // Remembered so that a folder that was there before the test is not removed by it.
    bool existed = fs::exists(expected);
    EXPECT_EQ(Platform_GetPipePath(), expected);
    if (!existed)
        fs::remove(expected);
    setenv("XDG_RUNTIME_DIR", (root_ + "/runtime").c_str(), 1);
}

TEST_F(FoldersTest, LogFolderIsNamedAfterCompanyAndProduct) {
    // Not the system account: the user's state folder.
    if (geteuid() == 0 && getuid() == 0)
        EXPECT_EQ(Platform_GetModuleLogDirectory(nullptr), "/var/lib/Acme/Viewer/");
    else
        EXPECT_EQ(Platform_GetModuleLogDirectory(nullptr), root_ + "/state/Acme/Viewer/");

    // A module without those names logs beside itself.
    PlatformModule libc = Platform_GetModuleHandle("libc.so.6");
    // The C library is already loaded in this process, so its handle must be found; the path calls
    // below depend on it.
    ASSERT_NE(libc, nullptr);
    std::string libcPath = Platform_GetModulePath(libc);
    EXPECT_EQ(Platform_GetModuleLogDirectory(libc), libcPath.substr(0, libcPath.rfind('/') + 1));
}

TEST_F(FoldersTest, UnservedCodesAreFatal) {
    // EXPECT_EXIT runs the call in a child process, so the exit doesn't end the test run, and
    // matches the pattern against its stderr. Codes 13 and 15 resolve through
    // Platform_GetDirectory but are refused by Platform_GetKnownDirectory.
    EXPECT_EXIT(Platform_GetKnownDirectory(13), ::testing::ExitedWithCode(1),
                "ABORT - Unsupported directory \\[Type: 13\\]");
    EXPECT_EXIT(Platform_GetKnownDirectory(15), ::testing::ExitedWithCode(1), "Unsupported directory \\[Type: 15\\]");
    // Outside 1 to 27 the general lookup ends the process too, unlike the name lookup, which
    // returns null.
    EXPECT_EXIT(Platform_GetDirectory(0), ::testing::ExitedWithCode(1), "Unsupported directory \\[Type: 0\\]");
    EXPECT_EXIT(Platform_GetDirectory(28), ::testing::ExitedWithCode(1), "Unsupported directory \\[Type: 28\\]");
}

} // namespace
