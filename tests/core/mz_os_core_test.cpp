// The zip operating-system layer: the link check, the file stream, the path texts, dates, links and text.
#include "core/mz_os_core.h"

#include "core/file.h"
#include "support/testutil.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class MzOsCoreTest : public xjqtest::FolderTest {
protected:
    MzOsCoreTest() : FolderTest("xjq_mzos.") {}
    void SetUp() override {
        FolderTest::SetUp();
        // Sleeps asked for through the file layer return at once, so no test here waits in real
        // time.
        File_SetSleepFunction([](uint32_t) {});
    }
    void TearDown() override {
        // The replacement is not tied to this object and would stay in place for later tests, so
        // it is taken back here.
        File_SetSleepFunction(nullptr);
        FolderTest::TearDown();
    }
};

// out/ is the root; elsewhere/ lies beside it.
TEST_F(MzOsCoreTest, LinkCheckKeepsWritesUnderTheRoot) {
    fs::create_directories(dir_ / "out/b");
    fs::create_directories(dir_ / "elsewhere");
    // A relative target is read from the folder that holds the link, so ../elsewhere in out/ leads
    // to the sibling folder and out of the root.
    fs::create_directory_symlink("../elsewhere", dir_ / "out/up");
    fs::create_directory_symlink("b", dir_ / "out/in");
    fs::create_directory_symlink(dir_ / "out/b", dir_ / "out/abs");
    // A link to a link: the first hop stays inside, the second leaves.
    fs::create_directory_symlink("c", dir_ / "out/chain");
    // The chain link above was made before its target c existed, which symlinks allow. Following
    // it goes from chain to c and then to ../elsewhere, so a check that stopped after one hop
    // would accept it.
    fs::create_directory_symlink("../elsewhere", dir_ / "out/c");
    // The root itself reached through a link above it is the caller's choice.
    fs::create_directory_symlink(dir_, dir_ / "viaLink");

    // Parts that do not exist yet, as in out/x/y, pass. The last part is checked as well as the
    // folders before it, so out/up fails even with nothing behind it. Links above the root, such
    // as viaLink, are not judged.
    struct Row {
        const char *path;
        const char *root;
        int32_t expected;
    } rows[] = {
        {"out/x/y", "out", MZ_OK},
        {"out", "out", MZ_OK},
        {"out/in/z", "out", MZ_OK},
        {"out/in/z", "out/", MZ_OK},
        {"out/up/z", "out", MZ_EXIST_ERROR},
        {"out/up", "out", MZ_EXIST_ERROR},
        {"out/abs/z", "out", MZ_EXIST_ERROR}, // an absolute target always fails, even pointing inside
        {"out/chain/z", "out", MZ_EXIST_ERROR},
        {"viaLink/out/in/z", "viaLink/out", MZ_OK},
        {"viaLink/out/up/z", "viaLink/out", MZ_EXIST_ERROR},
    };
    for (const Row &row : rows) {
        const std::string path = P(row.path);
        // The slash is added after P has built the path, so the "out/" row hands the check a root
        // with a trailing slash.
        const std::string root = P(row.root) + (std::string(row.root).back() == '/' ? "/" : "");
        EXPECT_EQ(mz_os_check_links_under_root(path.c_str(), root.c_str()), row.expected) << row.path;
    }
    // A missing or empty argument gives MZ_PARAM_ERROR, so a caller can tell it from a link that
    // leaves the root.
    EXPECT_EQ(mz_os_check_links_under_root(nullptr, "/"), MZ_PARAM_ERROR);
    EXPECT_EQ(mz_os_check_links_under_root("", "/"), MZ_PARAM_ERROR);
    EXPECT_EQ(mz_os_check_links_under_root("/x", nullptr), MZ_PARAM_ERROR);
}

TEST_F(MzOsCoreTest, StreamReadsWritesAndSeeks) {
    const std::string path = P("data.bin");
    xjqtest::WriteText(path, "0123456789");
    void *stream = mz_stream_os_create();
    ASSERT_EQ(mz_stream_os_open(stream, path.c_str(), MZ_OPEN_MODE_READ), MZ_OK);
    EXPECT_EQ(mz_stream_os_is_open(stream), MZ_OK);
    char buffer[16] = {};
    // Four back from the end of 10 bytes is offset 6. The read then asks for 16 bytes and returns
    // the 4 that are left.
    EXPECT_EQ(mz_stream_os_seek(stream, -4, MZ_SEEK_END), MZ_OK);
    EXPECT_EQ(mz_stream_os_read(stream, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    EXPECT_EQ(mz_stream_os_read(stream, buffer, sizeof buffer), 0); // the end is no error
    EXPECT_EQ(mz_stream_os_error(stream), 0);
    EXPECT_EQ(mz_stream_os_tell(stream), 10);
    EXPECT_EQ(mz_stream_os_seek(stream, 2, MZ_SEEK_SET), MZ_OK);
    // Relative to the position just set, 2 + 3 gives 5.
    EXPECT_EQ(mz_stream_os_seek(stream, 3, MZ_SEEK_CUR), MZ_OK);
    EXPECT_EQ(mz_stream_os_tell(stream), 5);
    // An origin other than SET, CUR and END is refused.
    EXPECT_EQ(mz_stream_os_seek(stream, 0, 3), MZ_SEEK_ERROR);
    EXPECT_EQ(mz_stream_os_write(stream, "x", 1), MZ_WRITE_ERROR); // opened for reading only
    EXPECT_EQ(mz_stream_os_close(stream), MZ_OK);
    EXPECT_EQ(mz_stream_os_is_open(stream), MZ_OPEN_ERROR);

    // The closed stream object can be opened again. Append keeps the ten digits and writes behind
    // them.
    ASSERT_EQ(mz_stream_os_open(stream, path.c_str(), MZ_OPEN_MODE_WRITE | MZ_OPEN_MODE_APPEND), MZ_OK);
    EXPECT_EQ(mz_stream_os_write(stream, "ab", 2), 2);
    // The stream is deleted while still open, and the two bytes must be in the file afterwards.
    // Delete takes the address of the pointer so that it can set it to null.
    mz_stream_os_delete(&stream);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(xjqtest::ReadText(path), "0123456789ab");
}

TEST_F(MzOsCoreTest, CreateReplacesAReadOnlyFile) {
    const std::string path = P("locked.txt");
    xjqtest::WriteText(path, "old contents");
    // With these permission bits an ordinary user cannot open the file for writing, so creating
    // has to get past the old file first.
    chmod(path.c_str(), 0444);
    void *stream = mz_stream_os_create();
    ASSERT_EQ(mz_stream_os_open(stream, path.c_str(), MZ_OPEN_MODE_WRITE | MZ_OPEN_MODE_CREATE), MZ_OK);
    EXPECT_EQ(mz_stream_os_write(stream, "new", 3), 3);
    EXPECT_EQ(mz_stream_os_close(stream), MZ_OK);
    mz_stream_os_delete(&stream);
    // The new text is shorter than the old one, so leftovers of the old contents would show here.
    EXPECT_EQ(xjqtest::ReadText(path), "new");
}

TEST_F(MzOsCoreTest, StreamCallsAfterAFailedOpen) {
    void *stream = mz_stream_os_create();
    // The folder is missing, so the open fails. The stream object stays valid and keeps a nonzero
    // error code, and the calls after it report MZ_OPEN_ERROR rather than their own read, write or
    // seek errors.
    EXPECT_EQ(mz_stream_os_open(stream, P("missing/file").c_str(), MZ_OPEN_MODE_READ), MZ_OPEN_ERROR);
    EXPECT_NE(mz_stream_os_error(stream), 0);
    char byte = 0;
    EXPECT_EQ(mz_stream_os_read(stream, &byte, 1), MZ_OPEN_ERROR);
    EXPECT_EQ(mz_stream_os_write(stream, &byte, 1), MZ_OPEN_ERROR);
    EXPECT_EQ(mz_stream_os_tell(stream), MZ_OPEN_ERROR);
    EXPECT_EQ(mz_stream_os_seek(stream, 0, MZ_SEEK_SET), MZ_OPEN_ERROR);
    EXPECT_EQ(mz_stream_os_is_open(stream), MZ_OPEN_ERROR);
    EXPECT_EQ(mz_stream_os_open(stream, nullptr, MZ_OPEN_MODE_READ), MZ_PARAM_ERROR);
    // Write mode alone is not enough: it needs create or append with it to say what happens to the
    // contents.
    EXPECT_EQ(mz_stream_os_open(stream, P("x").c_str(), MZ_OPEN_MODE_WRITE), MZ_PARAM_ERROR);
    // Closing a stream that never opened counts as success, so cleanup needs no check of its own.
    EXPECT_EQ(mz_stream_os_close(stream), MZ_OK);
    mz_stream_os_delete(&stream);

    // The table reaches the same functions in the layer's slot order.
    const auto *table = static_cast<const mz_stream_vtbl *>(mz_stream_os_get_interface());
    void *made = table->create();
    EXPECT_EQ(table->is_open(made), MZ_OPEN_ERROR);
    // These two slots are empty, so code that works through the table has to test them before
    // calling.
    EXPECT_EQ(table->get_prop_int64, nullptr);
    EXPECT_EQ(table->set_prop_int64, nullptr);
    table->destroy(&made);
    EXPECT_EQ(made, nullptr);
}

TEST_F(MzOsCoreTest, WildcardComparison) {
    // Both kinds of separator are equal, and a star matches any run of characters, separators and
    // the empty run included. For abcbc against a*bc, the first bc leaves text over, so the star
    // must stretch until the last bc matches the end.
    struct Row {
        const char *path;
        const char *wildcard;
        uint8_t ignoreCase;
        int32_t expected;
    } rows[] = {
        {"dir\\a.txt", "dir/*.TXT", 0, MZ_EXIST_ERROR},
        {"dir\\a.txt", "dir/*.TXT", 1, MZ_OK},
        {"dir/a.txt", "dir\\a.txt", 0, MZ_OK},
        {"anything/at/all", "*", 0, MZ_OK},
        {"abcbc", "a*bc", 0, MZ_OK},
        {"abcbd", "a*bc", 0, MZ_EXIST_ERROR},
        {"abc", "abc*", 0, MZ_OK},
        {"ab", "abc", 0, MZ_EXIST_ERROR},
        {"abc", "ab", 0, MZ_EXIST_ERROR},
        {"", "*", 0, MZ_OK},
        {"x", "", 0, MZ_EXIST_ERROR},
    };
    // The cast prints the flag as a number; a uint8_t would be written to the stream as a
    // character.
    for (const Row &row : rows)
        EXPECT_EQ(mz_path_compare_wc(row.path, row.wildcard, row.ignoreCase), row.expected)
            << row.path << " " << row.wildcard << " " << (int)row.ignoreCase;
}

TEST_F(MzOsCoreTest, PathTexts) {
    char path[8] = "ab";
    EXPECT_EQ(mz_path_append_slash(path, sizeof path, '/'), MZ_OK);
    EXPECT_STREQ(path, "ab/");
    // A path that already ends in the slash is left alone, so repeated calls do not pile up
    // separators.
    EXPECT_EQ(mz_path_append_slash(path, sizeof path, '/'), MZ_OK);
    EXPECT_STREQ(path, "ab/");
    // Three characters and the terminator fill the array, so there is no room for a slash.
    char full[4] = "abc";
    EXPECT_EQ(mz_path_append_slash(full, sizeof full, '/'), MZ_BUF_ERROR);

    char joined[16] = "";
    // Joining onto an empty path adds no separator; the next call puts a backslash between the
    // parts.
    EXPECT_EQ(mz_path_combine(joined, "dir", sizeof joined), MZ_OK);
    EXPECT_EQ(mz_path_combine(joined, "name.txt", sizeof joined), MZ_OK);
    EXPECT_STREQ(joined, "dir\\name.txt");
    char small[8] = "dir";
    // Of the 8 bytes, "dir" and the backslash take 4 and the terminator 1, which leaves 3 for the
    // name. The text is cut to fit and the result is still MZ_OK, so callers cannot learn of the
    // cut from it.
    EXPECT_EQ(mz_path_combine(small, "long-name", sizeof small), MZ_OK);
    EXPECT_STREQ(small, "dir\\lon");
    EXPECT_EQ(mz_path_combine(small, nullptr, sizeof small), MZ_PARAM_ERROR);
    EXPECT_EQ(mz_path_combine(small, "x", 0), MZ_PARAM_ERROR);

    EXPECT_EQ(mz_path_has_slash("a/"), MZ_OK);
    EXPECT_EQ(mz_path_has_slash("a\\"), MZ_OK);
    EXPECT_EQ(mz_path_has_slash("a"), MZ_EXIST_ERROR);
    EXPECT_EQ(mz_path_has_slash(""), MZ_EXIST_ERROR);
    char slashes[16] = "a/b//\\";
    // The whole run of trailing separators goes, whichever kinds it mixes.
    EXPECT_EQ(mz_path_remove_slash(slashes), MZ_OK);
    EXPECT_STREQ(slashes, "a/b");
    char file[16] = "a/b/c.txt";
    // The separator before the name stays, so another name can be put directly behind it.
    EXPECT_EQ(mz_path_remove_filename(file), MZ_OK);
    EXPECT_STREQ(file, "a/b/");
    EXPECT_EQ(mz_path_remove_filename(nullptr), MZ_PARAM_ERROR);

    char resolved[64];
    EXPECT_EQ(mz_path_resolve("/a/./b/../c", resolved, sizeof resolved), MZ_OK);
    EXPECT_STREQ(resolved, "/a/c");
    // "/a/b" needs 5 bytes with its terminator. Too small a buffer is an internal error, while a
    // size of 0 counts as a bad parameter.
    EXPECT_EQ(mz_path_resolve("/a/b", resolved, 4), MZ_INTERNAL_ERROR);
    EXPECT_EQ(mz_path_resolve("/a/b", resolved, 0), MZ_PARAM_ERROR);
}

TEST_F(MzOsCoreTest, FoldersLinksAndAttributes) {
    const std::string folder = P("a/b/c");
    // All three levels are created in one call, parents first.
    EXPECT_EQ(mz_os_make_dir(folder.c_str()), MZ_OK);
    EXPECT_EQ(mz_os_make_dir(nullptr), MZ_PARAM_ERROR);
    EXPECT_EQ(mz_os_is_dir(folder.c_str()), MZ_OK);
    EXPECT_EQ(mz_os_file_exists(folder.c_str()), MZ_OK);
    EXPECT_EQ(mz_os_file_exists(P("nothing").c_str()), MZ_INTERNAL_ERROR);

    const std::string link = P("a/link");
    // The link's own path comes first and its target second. The target is stored as given, so "b"
    // is read relative to a/.
    EXPECT_EQ(mz_os_make_symlink(link.c_str(), "b"), MZ_OK);
    EXPECT_EQ(fs::read_symlink(link), "b");
    EXPECT_EQ(mz_os_is_symlink(link.c_str()), MZ_OK);
    EXPECT_EQ(mz_os_is_dir(link.c_str()), MZ_EXIST_ERROR); // a link is not a folder
    EXPECT_EQ(mz_os_is_symlink(folder.c_str()), MZ_EXIST_ERROR);
    // An existing link is not replaced; making it again fails.
    EXPECT_EQ(mz_os_make_symlink(link.c_str(), "b"), MZ_INTERNAL_ERROR);
    EXPECT_EQ(mz_os_unlink(link.c_str()), MZ_OK);
    // symlink_status looks at the link itself without following it, so this shows that the link is
    // gone, and the next line that the folder it pointed to is still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(P("a/b")));

    const std::string file = P("a/file");
    xjqtest::WriteText(file, "x");
    // The value carries file type bits as st_mode does: 0100000 marks a regular file and 0751 is
    // the part that gets applied.
    EXPECT_EQ(mz_os_set_file_attribs(file.c_str(), 0100751), MZ_OK);
    struct stat status;
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0751u);
    EXPECT_EQ(mz_os_set_file_attribs(P("nothing").c_str(), 0644), MZ_INTERNAL_ERROR);
}

TEST_F(MzOsCoreTest, FileDates) {
    const std::string file = P("dated");
    xjqtest::WriteText(file, "x");
    const time_t modified = 1600000000;
    const time_t accessed = 1500000000;
    // The order is modified, accessed, created, in seconds since 1970.
    EXPECT_EQ(mz_os_set_file_date(file.c_str(), modified, accessed, 0), MZ_OK);
    struct stat status;
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, modified);
    EXPECT_EQ(status.st_atime, accessed);
    // A time of 0 is no time: the others change, it stays.
    EXPECT_EQ(mz_os_set_file_date(file.c_str(), 0, accessed + 10, 0), MZ_OK);
    ASSERT_EQ(stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, modified);
    EXPECT_EQ(status.st_atime, accessed + 10);
    EXPECT_EQ(mz_os_set_file_date(P("nothing").c_str(), modified, 0, 0), MZ_INTERNAL_ERROR);
}

TEST_F(MzOsCoreTest, ClockAndText) {
    const uint64_t first = mz_os_ms_time();
    // Two calls can fall within the same millisecond, so equal values are accepted and only a step
    // backwards fails.
    EXPECT_GE(mz_os_ms_time(), first);
    // An encoding that is not supported gives null instead of a guessed conversion.
    EXPECT_EQ(mz_os_unicode_string_create("abc", 437), nullptr);
    // The bytes C3 A9 are one character in UTF-8, so three input bytes become two UTF-16 units.
    char16_t *wide = mz_os_unicode_string_create("a\xC3\xA9", MZ_ENCODING_UTF8);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(std::u16string(wide), u"a\u00e9");
    // The caller owns the returned string and gives it back through this call, which also clears
    // the pointer.
    mz_os_unicode_string_delete(&wide);
    EXPECT_EQ(wide, nullptr);
}

// This needs no folder, so it does without the fixture. The call ends the process, which is why it
// runs in a child whose error output is matched.
TEST(MzOsCoreDeathTest, RandomBytesAreNotProvided) {
    uint8_t buffer[4];
    EXPECT_DEATH(mz_os_rand(buffer, sizeof buffer), "Not Implemented - mz_os_rand");
}

} // namespace
