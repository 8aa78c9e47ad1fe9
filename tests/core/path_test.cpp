// Path texts: canonical forms, the home-folder tilde, the parts of a path, comparison, "file:" URLs and the path
// macro functions, all under a made-up home folder.
#include "core/path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "core/folders.h"
#include "core/platform.h"
#include "core/strexpand.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a fresh temporary folder and points HOME at a folder inside it, so the
// expectations on "~" and the user home do not depend on the account that runs the tests.
class PathTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "path_test.XXXXXX").string();
        // mkdtemp writes the real name over the X characters in place, so the pattern must be a
        // writable string and holds the folder's path only after this call. A fatal failure here
        // leaves SetUp early, and the test body is then not run.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        home_ = root_ + "/home/";
        fs::create_directories(home_);
        // HOME has to be set before a test asks for the user home. The last argument 1 replaces a
        // value that is already there.
        setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        // The overload with an error code does not throw, so a failed removal does not turn a
        // passed test into a failed one.
        fs::remove_all(root_, ignored);
    }

    std::string root_;
    std::string home_; // ends with '/'
};

// One path and its expected canonical form. The flags may carry the separator character next to
// the trailing-separator choice, as '\\' | PATH_REMOVE_TRAILING does. Without a character the
// result uses '/', and without a choice the trailing separator stays as written.
struct FixCase {
    const char *path;
    uint32_t flags;
    const char *fixed;
};

TEST_F(PathTest, CanonicalForms) {
    // In "/a//b/./c/../d/" the empty part and "." drop out and ".." cancels "c", which leaves
    // "/a/b/d". A ".." with nothing to cancel stays in a relative path, so "a/../../b" gives
    // "../b", but is swallowed at the root, so "/a/../../b" gives "/b". Exactly two leading
    // separators are kept as the start of a server path, and a leading "." survives, as in
    // "./a/b".
    const FixCase cases[] = {
        // Separators, "." and ".." with the trailing separator removed.
        {"/a//b/./c/../d/", PATH_REMOVE_TRAILING, "/a/b/d"},
        {"\\a\\b\\", PATH_REMOVE_TRAILING, "/a/b"},
        {"/", PATH_REMOVE_TRAILING, "/"},
        {"\\", PATH_REMOVE_TRAILING, "/"},
        {"//", PATH_REMOVE_TRAILING, "//"},
        {"//server/share/", PATH_REMOVE_TRAILING, "//server/share"},
        {"\\\\server\\share\\f", PATH_REMOVE_TRAILING, "//server/share/f"},
        {"\\\\.\\pipe\\x", PATH_REMOVE_TRAILING, "//./pipe/x"},
        {"//./", PATH_REMOVE_TRAILING, "//./"},
        {"\\\\.\\", PATH_REMOVE_TRAILING, "//./"},
        {"//.", PATH_REMOVE_TRAILING, "//"},
        {"../../a", PATH_REMOVE_TRAILING, "../../a"},
        {"a/../../b", PATH_REMOVE_TRAILING, "../b"},
        {"./a/./b", PATH_REMOVE_TRAILING, "./a/b"},
        {"/..", PATH_REMOVE_TRAILING, "/"},
        {"/a/../../b", PATH_REMOVE_TRAILING, "/b"},
        {"a/..", PATH_REMOVE_TRAILING, ""},
        {"C:\\x", PATH_REMOVE_TRAILING, "C:/x"},
        {"", PATH_REMOVE_TRAILING, ""},
        // Trailing separator added; a path that cancels out stays empty rather than naming the root.
        {"/a", PATH_ADD_TRAILING, "/a/"},
        {"/a/", PATH_ADD_TRAILING, "/a/"},
        {"/", PATH_ADD_TRAILING, "/"},
        {"a/..", PATH_ADD_TRAILING, ""},
        // Trailing separator as written.
        {"/a//b/", 0, "/a/b/"},
        {"/a//b", 0, "/a/b"},
        // Another separator, and separators kept as written.
        {"/a/b/", '\\' | PATH_REMOVE_TRAILING, "\\a\\b"},
        {"a\\b//c/./d", PATH_KEEP_SEPARATORS, "a\\b/c/d"},
    };
    for (const FixCase &c : cases) {
        // Each row goes through the copying form, then the in-place form, and last the expected
        // text itself is fixed again with the same flags.
        EXPECT_EQ(File_MakeFixedPathWithFlags(c.path, c.flags), c.fixed) << c.path << " flags " << c.flags;
        std::string text = c.path;
        // The in-place form returns a reference to its own argument. Comparing addresses shows
        // that it is the caller's string and not a copy.
        EXPECT_EQ(&File_FixPathWithFlags(text, c.flags), &text);
        EXPECT_EQ(text, c.fixed);
        // The canonical form is a fixed point.
        EXPECT_EQ(File_MakeFixedPathWithFlags(c.fixed, c.flags), c.fixed) << c.fixed;
    }
    // The bool form picks between the two trailing choices: true adds the separator, false removes
    // it.
    EXPECT_EQ(File_MakeFixedPath("/a/b", true), "/a/b/");
    EXPECT_EQ(File_MakeFixedPath("/a/b/", false), "/a/b");

    // The part before the start offset is left alone.
    std::string url = "file://host/a//./b";
    File_FixPathWithFlags(url, '/', 11);
    EXPECT_EQ(url, "file://host/a/b");
}

// Every text over the characters that matter to the canonical form is fixed by one pass.
TEST_F(PathTest, OnePassReachesTheFixedPoint) {
    // Five characters in lengths 1 to 6 make 5 + 25 + 125 + 625 + 3125 + 15625 = 19530 texts, each
    // tried with four flag sets.
    const char alphabet[] = {'/', '\\', '.', 'a', ':'};
    const uint32_t flagSets[] = {PATH_REMOVE_TRAILING, PATH_ADD_TRAILING, 0, PATH_KEEP_SEPARATORS};
    std::string text;
    for (int length = 1; length <= 6; ++length) {
        int combinations = 1;
        for (int i = 0; i < length; ++i)
            combinations *= static_cast<int>(std::size(alphabet));
        for (int n = 0; n < combinations; ++n) {
            text.clear();
            // Reads n as a number in base 5, lowest digit first, so the values below the count of
            // combinations give each text of this length once. With length 3, n = 7 has the digits
            // 2, 1, 0 and yields '.', '\\', '/'.
            for (int i = 0, rest = n; i < length; ++i, rest /= static_cast<int>(std::size(alphabet)))
                text += alphabet[rest % static_cast<int>(std::size(alphabet))];
            for (uint32_t flags : flagSets) {
                const std::string once = File_MakeFixedPathWithFlags(text, flags);
                // An ASSERT stops at the first text that changes on the second pass. An EXPECT
                // could print thousands of failures for one cause.
                ASSERT_EQ(File_MakeFixedPathWithFlags(once, flags), once) << text << " flags " << flags;
            }
        }
    }
}

TEST_F(PathTest, HomeFolderTilde) {
    const std::string home = Platform_GetDirectory(DirectoryType_UserHome);
    // The later expectations append to this value, so it must match the made-up home and end with
    // a separator before they mean anything.
    ASSERT_EQ(home, File_MakeFixedPath(home_, true));
    EXPECT_EQ(File_MakeExpandedPath("~"), home);
    EXPECT_EQ(File_MakeExpandedPath("~/"), home);
    // Expansion also canonicalises: "~/x/../y" loses "x/.." after the tilde is replaced. The tilde
    // counts only as the whole first part, so "~user/x" and "a/~/b" come back unchanged.
    EXPECT_EQ(File_MakeExpandedPath("~/x/../y"), home + "y");
    EXPECT_EQ(File_MakeExpandedPath("~\\x\\"), home + "x/");
    EXPECT_EQ(File_MakeExpandedPath("~user/x"), "~user/x");
    EXPECT_EQ(File_MakeExpandedPath("a/~/b"), "a/~/b");
    EXPECT_EQ(File_MakeExpandedPath(""), "");
    std::string text = "~//x";
    EXPECT_EQ(File_ExpandPath(text), home + "x");
}

TEST_F(PathTest, Parts) {
    // The expected parts of one path. The title is the name without its extension, and the
    // directory keeps its trailing separator, so directory and name put together give the path
    // again.
    struct Row {
        const char *path;
        const char *name;
        const char *title;
        const char *extension;
        const char *directory;
    };
    // The extension starts after the last dot of the name, so "a.tar.gz" has "gz", while the dot
    // in "/dir.d/" belongs to a folder and does not count. A dot at the very end starts no
    // extension and stays in the title. ".profile" is all extension with an empty title, and ':'
    // does not separate parts.
    const Row rows[] = {
        {"/a/b.txt", "b.txt", "b", "txt", "/a/"},
        {"a.tar.gz", "a.tar.gz", "a.tar", "gz", ""},
        {"/dir.d/file", "file", "file", "", "/dir.d/"},
        {"dir\\name.", "name.", "name.", "", "dir\\"},
        {"/x/.profile", ".profile", "", "profile", "/x/"},
        {"/x/", "", "", "", "/x/"},
        {"C:x.y", "C:x.y", "C:x", "y", ""},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(File_GetNameView(row.path), row.name) << row.path;
        EXPECT_EQ(File_GetFileName(row.path, false), row.name) << row.path;
        EXPECT_EQ(File_GetFileName(row.path, true), row.title) << row.path;
        EXPECT_EQ(File_GetExtension(row.path, false), row.extension) << row.path;
        // The dot is part of the result only when there is an extension: "txt" becomes ".txt", but
        // an empty extension stays empty and does not become ".".
        const std::string dotted = *row.extension != '\0' ? std::string(".") + row.extension : std::string();
        EXPECT_EQ(File_GetExtension(row.path, true), dotted) << row.path;
        EXPECT_EQ(File_GetDirectory(row.path), row.directory) << row.path;
        std::string text = row.path;
        File_RemoveFileName(text);
        EXPECT_EQ(text, row.directory);
        text = row.path;
        // The in-place form reports whether it cut something off. The text it leaves must equal
        // what the copying form returns, also when nothing was cut.
        EXPECT_EQ(File_StripExtension(text), *row.extension != '\0') << row.path;
        EXPECT_EQ(text, File_RemoveExtension(row.path));
    }
    EXPECT_EQ(File_RemoveExtension("/a/b.txt"), "/a/b");
    EXPECT_EQ(File_RemoveExtension("/a.d/b"), "/a.d/b");

    // Absolute means that the path starts with a separator of either kind. A drive letter does not
    // make a path absolute, and neither "C:\\" nor "/" counts as a drive root.
    EXPECT_TRUE(File_IsAbsolute("/x"));
    EXPECT_TRUE(File_IsAbsolute("\\x"));
    EXPECT_FALSE(File_IsAbsolute("x/y"));
    EXPECT_FALSE(File_IsAbsolute("C:\\x"));
    EXPECT_FALSE(File_IsAbsolute(""));
    EXPECT_FALSE(File_IsDriveRoot("C:\\"));
    EXPECT_FALSE(File_IsDriveRoot("/"));
}

TEST_F(PathTest, SamePath) {
    const std::string home = Platform_GetDirectory(DirectoryType_UserHome);
    // The user home ends with a separator, so cutting one character gives the bare folder name
    // that "~" is compared with.
    const std::string homeBare = home.substr(0, home.size() - 1);
    struct Row {
        std::string a;
        std::string b;
        bool ignoringCase;
        bool exact;
    };
    // Separator style, repeated separators and a trailing separator make no difference, and a
    // leading "~" stands for the user home. An empty path equals another empty path but not "/".
    const Row rows[] = {
        {"/A/b/", "\\a\\B", true, false},
        {"/a/b/", "\\a\\b", true, true},
        {"/a//", "/a", true, true},
        {"/a", "/ab", false, false},
        {"", "", true, true},
        {"", "/", false, false},
        {"/", "//", true, true},
        {"~", homeBare, true, true},
        {"~/", home, true, true},
        {"~/x", home + "x/", true, true},
        {"~\\X", home + "x", true, false},
        {"~", "~/", true, true},
        {"~user/x", "~user/x", true, true},
        {"~user/x", home + "user/x", false, false},
        {"~/x", "~/y", false, false},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(File_IsSamePath(row.a, row.b, true), row.ignoringCase) << row.a << " | " << row.b;
        EXPECT_EQ(File_IsSamePath(row.a, row.b, false), row.exact) << row.a << " | " << row.b;
        // Swapping the arguments must not change the answer, although only one side may hold a
        // tilde.
        EXPECT_EQ(File_IsSamePath(row.b, row.a, false), row.exact) << row.b << " | " << row.a;
    }
}

TEST_F(PathTest, FileUrls) {
    // Relative paths are resolved against this folder. It ends with '/', so "x/./y" becomes the
    // folder followed directly by "x/y", and an empty path becomes the folder itself.
    const std::string cwd = Platform_GetWorkingDirectory();
    ASSERT_FALSE(cwd.empty());
    EXPECT_EQ(File_PathToUrl("//server/share"), "file://server/share");
    EXPECT_EQ(File_PathToUrl("\\\\server\\share"), "file://server/share");
    EXPECT_EQ(File_PathToUrl("/a b/c.txt"), "file:///a b/c.txt");
    EXPECT_EQ(File_PathToUrl("\\a\\b"), "file:///a/b");
    EXPECT_EQ(File_PathToUrl("x/./y"), "file://" + cwd + "x/y");
    EXPECT_EQ(File_PathToUrl(""), "file://" + cwd);

    struct Row {
        const char *url;
        const char *path;
    };
    const Row rows[] = {
        {"file:///x/y", "/x/y"},
        {"file:////x", "/x"},
        {"file:///", "/"},
        {"file:///C:/x", "/C:/x"},
        {"file://localhost/x/y", "/x/y"},
        {"file://LocalHost/x", "/x"},
        {"file://127.0.0.1/a", "/a"},
        {"file://server/share/f", "//server/share/f"},
        {"file:./rel/f", "./rel/f"},
        {"file:/x", ""},
        {"file://", ""},
        {"http://host/x", ""},
        {"", ""},
        {"file:///a%20b", "/a b"},
        {"file:///a%2fb%25c", "/a/b%c"},
        {"file:///a%2", "/a%2"},
        {"file:///a%zzb", "/a%zzb"},
        {"file:///a%00.png", ""},
        {"file://server/a%20b", "//server/a b"},
        {"file:./a%20b", "./a b"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(File_PathFromUrl(row.url), row.path) << row.url;

    // The percent sign is escaped and the space is not. Without that, "/a%20b" would come back
    // from the round trip as "/a b"; with it, "%2520" decodes once to "%20".
    EXPECT_EQ(File_PathToUrl("/a%20b"), "file:///a%2520b");
    for (const char *path : {"/a b/c.txt", "//server/share/f", "/", "/a%20b/100%"})
        EXPECT_EQ(File_PathFromUrl(File_PathToUrl(path).c_str()), path);
}

// Outside the fixture: a death test runs again in a child process, which would leave its temporary folder behind.
TEST(PathFatal, NullPaths) {
    // A null path prints the message to the error output and ends the process with code 1, so the
    // call has to run in a child that can exit.
    EXPECT_EXIT(File_IsDriveRoot(nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    EXPECT_EXIT(File_PathFromUrl(nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
}

TEST_F(PathTest, MacroFunctions) {
    const std::string home = Platform_GetDirectory(DirectoryType_UserHome);
    struct Row {
        std::string text;
        std::string expanded;
    };
    // Function names ignore case, and a function without arguments stays in the text as written.
    // pathParse splits at the first comma, so "a,b.txt" survives as a name. pathFix adds a
    // trailing separator unless its last argument reads "false" or "no"; in "{pathFix:/a,b}" the
    // "b" is no such word and stays part of the path. pathJoin skips empty parts and puts one
    // separator between the others.
    const Row rows[] = {
        {"{pathSlash}", "/"},
        {"{PATHSLASH}", "/"},
        {"{pathParse:name,/x/y.txt}", "y.txt"},
        {"{pathParse:FileName,/x/y.txt}", "y.txt"},
        {"{pathParse:dir,/x/y.txt}", "/x/"},
        {"{pathParse:directory,\\x\\y.txt}", "\\x\\"},
        {"{pathParse:title,/x/y.tar.gz}", "y.tar"},
        {"{pathParse:nameWithoutExtension,/x/y.txt}", "y"},
        {"{pathParse:filenameWithoutExtension,/x/y.txt}", "y"},
        {"{pathParse:extension,/x/y.txt}", "txt"},
        {"{pathParse:extensionWithDot,/x/y.txt}", ".txt"},
        {"{pathParse:name,/x/a,b.txt}", "a,b.txt"},
        {"x{pathParse:other,/x/y.txt}x", "xx"},
        {"x{pathParse:name}x", "xx"},
        {"{pathParse}", "{pathParse}"},
        {"{pathFix:/a//b}", "/a/b/"},
        {"{pathFix:/a//b,false}", "/a/b"},
        {"{pathFix:/a//b/,no}", "/a/b"},
        {"{pathFix:/a//b,true}", "/a/b/"},
        {"{pathFix:/a,b}", "/a,b/"},
        {"{pathFix}", "{pathFix}"},
        {"{pathJoin:/a,b/,c}", "/a/b/c"},
        {"{pathJoin:/a/,/b,c/}", "/a/b/c/"},
        {"{pathJoin:a,,b}", "a/b"},
        {"{pathJoin:,}", ""},
        {"{pathJoin:~,x}", "~/x"},
        {"{pathJoin}", "{pathJoin}"},
        {"{PathToUrl:/a b}", "file:///a b"},
        {"{pathFromUrl:file://localhost/a}", "/a"},
        {"{PathFromUrl:http://x}", ""},
        {"{PathToUrl}", "{PathToUrl}"},
        {"{pathJoin:{userHome},x}", home + "x"},
    };
    // In the nested row {userHome} is expanded first, and its trailing separator does not double
    // up with the one that pathJoin would add.
    for (const Row &row : rows)
        EXPECT_EQ(Str_Expand(row.text, nullptr, nullptr), row.expanded) << row.text;
}

} // namespace
