// Folder listings and tree walks on real trees in a temporary folder: listing entries, walk order, depth and
// pruning, and the tree operations (erase, copy, size, empty test), with links that lead out of the tree.
#include "core/dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "core/file.h"

namespace fs = std::filesystem;

namespace {

// Creates missing parent folders and replaces the content of an existing file, so a test can call
// it again on a path to change the text. Rewriting keeps the file's mode.
void WriteFile(const fs::path &path, const std::string &content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets access and modification time together, on a link itself rather than on its target. A failed
// ASSERT leaves this helper but not the calling test, which goes on with a failure recorded.
void SetTime(const fs::path &path, int64_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// lstat reads the time of a link itself, not of what it leads to. EXPECT is used because a gtest
// ASSERT cannot return from a function that has a result.
int64_t ModifiedTime(const fs::path &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mtim.tv_sec;
}

mode_t Mode(const fs::path &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    // The mask drops the file type bits, so the result compares directly with octal values such as
    // 0640.
    return st.st_mode & 07777;
}

// The names of a listing.
std::set<std::string> ListNames(DirectoryList *list) {
    std::set<std::string> names;
    // The list must already be open. A successful open stands on its first entry, so the name is
    // read before Next is called; a plain while loop on Next would lose that entry. Afterwards the
    // list is at its end and has to be opened again.
    do {
        names.insert(DirectoryList_GetName(list));
    } while (DirectoryList_Next(list));
    return names;
}

// Every reported entry in order, as "depth:path" below the root.
struct Recorder {
    // Must end with the separator, because its length is cut off each path: with root "/t/tree/",
    // the path "/t/tree/a/b/" is recorded as "a/b/".
    std::string root;
    std::vector<std::string> seen;
    std::set<std::string> refuse; // paths below the root for which the callback says false

    // A static function, so it can serve as the plain callback; the recorder comes back through
    // the user pointer. The entry is stored before the answer is looked up, so refused entries
    // show up in seen as well.
    static bool Record(DirectoryList *list, void *user, int32_t depth, const char *path) {
        auto *self = static_cast<Recorder *>(user);
        EXPECT_EQ(list->tag, DIRECTORY_LIST_CLASS_ID);
        const std::string relative = std::string(path).substr(self->root.size());
        self->seen.push_back(std::to_string(depth) + ":" + relative);
        return self->refuse.count(relative) == 0;
    }
    size_t IndexOf(const std::string &entry) const {
        for (size_t i = 0; i < seen.size(); ++i)
            if (seen[i] == entry)
                return i;
        // The returned size lies behind every real index, so an order check with EXPECT_LT could
        // still pass for an absent entry. The failure added here is what makes the test notice.
        ADD_FAILURE() << "not reported: " << entry;
        return seen.size();
    }
    // Unlike IndexOf this adds no failure, so it also suits checks that an entry was not reported.
    bool Saw(const std::string &entry) const {
        for (const std::string &s : seen)
            if (s == entry)
                return true;
        return false;
    }
};

// Gives each test a fresh temporary folder with the same small tree, so tests may erase or change
// it freely. Links inside the tree lead to a sibling folder, whose unchanged state shows that an
// operation did not follow them.
class DirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the string needs a writable buffer and
        // holds the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "dir_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // Keeps whatever looks up HOME inside the temporary folder. The home folder itself is not
        // created here.
        setenv("HOME", (root_ / "home").c_str(), 1);
        // The tree the tests work on, and a folder outside it that links lead to.
        WriteFile(root_ / "tree/a/b/f.txt", "f");
        WriteFile(root_ / "tree/a/g.TXT", "gg");
        WriteFile(root_ / "tree/h", "hhh");
        WriteFile(root_ / "outside/keep.txt", "outside");
        fs::create_symlink(root_ / "outside", root_ / "tree/a/outlink");
        fs::create_symlink(root_ / "outside/keep.txt", root_ / "tree/filelink");
    }
    void TearDown() override {
        std::error_code ignored;
        // Tests leave read-only folders behind, whose contents an ordinary user could not delete,
        // so owner rights are added first. A folder is visited before its contents, so it becomes
        // accessible before the iterator enters it. Links are skipped because fs::permissions
        // would change their target.
        for (auto &entry : fs::recursive_directory_iterator(root_, ignored))
            if (!entry.is_symlink())
                fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(root_, ignored);
    }
    // The trailing separator matters: DirectoryList_Open lists the folder itself with it, but the
    // parent without it.
    std::string Tree() const { return (root_ / "tree").string() + "/"; }
    // Checks the content and the number of entries, so it catches a deleted or overwritten
    // keep.txt as well as anything newly created beside it.
    void ExpectOutsideIntact() {
        EXPECT_EQ(ReadFile(root_ / "outside/keep.txt"), "outside");
        EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "outside"), fs::directory_iterator()), 1);
    }

    fs::path root_;
};

TEST_F(DirTest, ListsOneFolder) {
    fs::permissions(root_ / "tree/h", fs::perms::owner_read | fs::perms::group_read);
    WriteFile(root_ / "tree/.hidden", "");
    // The time is set after the file was written, since writing would move it to the present.
    SetTime(root_ / "tree/a/g.TXT", 1000000000);

    // One list serves all the opens below; a new open replaces the previous listing without a
    // close in between.
    DirectoryList list;
    DirectoryList_Create(&list);
    ASSERT_TRUE(DirectoryList_Open(&list, false, Tree().c_str()));
    EXPECT_EQ(std::string(DirectoryList_GetFolderPath(&list)), Tree());
    EXPECT_EQ(ListNames(&list), (std::set<std::string>{".", "..", "a", "h", ".hidden", "filelink"}));

    // Without a trailing separator the parent is listed.
    ASSERT_TRUE(DirectoryList_Open(&list, false, (root_ / "tree").c_str()));
    EXPECT_EQ(std::string(DirectoryList_GetFolderPath(&list)), root_.string() + "/");
    EXPECT_EQ(ListNames(&list).count("tree"), 1u);

    // A pattern lists its matches; the folder path drops the pattern's name.
    ASSERT_TRUE(DirectoryList_Open(&list, true, (Tree() + "a/*.txt").c_str()));
    EXPECT_EQ(std::string(DirectoryList_GetFolderPath(&list)), Tree() + "a/");
    // "*.txt" finds "g.TXT", so matching ignores case. It is the sole match in the folder, which
    // is why Next fails further down.
    EXPECT_EQ(std::string(DirectoryList_GetName(&list)), "g.TXT");
    EXPECT_EQ(DirectoryList_GetSize(&list), 2u);
    EXPECT_EQ(DirectoryList_GetModifiedTime(&list), 1000000000.0);
    EXPECT_FALSE(DirectoryList_IsDirectory(&list));
    EXPECT_FALSE(DirectoryList_Next(&list));

    struct Expected {
        const char *name;
        bool folder, link, hidden, readOnly, dot;
    };
    // Each row opens a single entry by its plain name used as a pattern. "h" counts as read-only
    // because its write bits were removed above, ".hidden" is hidden by its leading dot, and
    // "filelink" reports itself as a link and not as a folder.
    const Expected rows[] = {
        {"a", true, false, false, false, false},
        {"h", false, false, false, true, false},
        {".hidden", false, false, true, false, false},
        {"filelink", false, true, false, false, false},
    };
    for (const Expected &row : rows) {
        ASSERT_TRUE(DirectoryList_Open(&list, true, (Tree() + row.name).c_str())) << row.name;
        EXPECT_EQ(DirectoryList_IsDirectory(&list), row.folder) << row.name;
        EXPECT_EQ(DirectoryList_IsLink(&list), row.link) << row.name;
        EXPECT_EQ(DirectoryList_IsHidden(&list), row.hidden) << row.name;
        EXPECT_EQ(DirectoryList_IsReadOnly(&list), row.readOnly) << row.name;
        EXPECT_EQ(DirectoryList_IsDotEntry(&list), row.dot) << row.name;
    }
    ASSERT_TRUE(DirectoryList_Open(&list, false, Tree().c_str()));
    int dots = 0;
    do {
        const std::string name = DirectoryList_GetName(&list);
        // ".hidden" is in this listing too, so a leading dot alone must not make a dot entry.
        EXPECT_EQ(DirectoryList_IsDotEntry(&list), name == "." || name == "..") << name;
        if (DirectoryList_IsDotEntry(&list)) {
            EXPECT_TRUE(DirectoryList_IsDirectory(&list));
            ++dots;
        }
    } while (DirectoryList_Next(&list));
    // Without this count the loop would also pass if neither dot entry had been listed.
    EXPECT_EQ(dots, 2);

    EXPECT_TRUE(DirectoryList_Close(&list));
    // A closed list is still a valid object: it answers with an empty path and no next entry
    // instead of aborting, and it can be opened again.
    EXPECT_STREQ(DirectoryList_GetFolderPath(&list), "");
    EXPECT_FALSE(DirectoryList_Next(&list));
    EXPECT_FALSE(DirectoryList_Open(&list, false, (Tree() + "missing/").c_str()));
    DirectoryList_Destroy(&list);
}

TEST_F(DirTest, WalkOrderDepthAndPatterns) {
    // Runs one walk with its own list and returns what was recorded. The recorder is a local whose
    // address the list holds, which works because the callbacks happen during Walk and the list is
    // destroyed before the return.
    auto walk = [&](int32_t order, int32_t depth, int32_t flags, const char *pattern) {
        Recorder recorder;
        recorder.root = Tree();
        DirectoryList list;
        DirectoryList_Create(&list);
        DirectoryList_SetOrder(&list, order);
        DirectoryList_SetMaxDepth(&list, depth);
        DirectoryList_SetReportFlags(&list, flags);
        DirectoryList_SetCallback(&list, &recorder, Recorder::Record);
        // The root is passed without a trailing separator, yet the reported paths start with
        // Tree(). Walk takes the name as the folder to enter, where Open would list its parent.
        EXPECT_TRUE(DirectoryList_Walk(&list, (root_ / "tree").c_str(), pattern));
        DirectoryList_Destroy(&list);
        return recorder;
    };

    Recorder first = walk(DIRECTORY_ORDER_FOLDER_FIRST, -1, DIRECTORY_REPORT_ALL, nullptr);
    // The seven are a/, a/b/, a/b/f.txt, a/g.TXT, a/outlink, filelink and h. The root itself is
    // not reported, its direct entries have depth 0, and a maximum depth of -1 sets no limit.
    EXPECT_EQ(first.seen.size(), 7u);
    EXPECT_LT(first.IndexOf("0:a/"), first.IndexOf("1:a/b/"));
    EXPECT_LT(first.IndexOf("1:a/b/"), first.IndexOf("2:a/b/f.txt"));
    EXPECT_LT(first.IndexOf("0:a/"), first.IndexOf("1:a/g.TXT"));
    // Links, to folders too, are reported as files and never entered.
    EXPECT_TRUE(first.Saw("1:a/outlink"));
    EXPECT_TRUE(first.Saw("0:filelink"));
    EXPECT_TRUE(first.Saw("0:h"));

    Recorder last = walk(DIRECTORY_ORDER_FOLDER_LAST, -1, DIRECTORY_REPORT_ALL, nullptr);
    EXPECT_EQ(last.seen.size(), 7u);
    // Here a folder follows its contents, the order that removing a tree needs, since a folder
    // must be empty before it can go.
    EXPECT_GT(last.IndexOf("1:a/b/"), last.IndexOf("2:a/b/f.txt"));
    EXPECT_GT(last.IndexOf("0:a/"), last.IndexOf("1:a/b/"));
    EXPECT_GT(last.IndexOf("0:a/"), last.IndexOf("1:a/g.TXT"));

    // Depth 0 still reports the folder a/ but does not enter it.
    Recorder shallow = walk(DIRECTORY_ORDER_FOLDER_FIRST, 0, DIRECTORY_REPORT_ALL, nullptr);
    ASSERT_EQ(shallow.seen.size(), 3u);
    EXPECT_EQ(shallow.seen[0], "0:a/");
    EXPECT_EQ(std::set<std::string>(shallow.seen.begin(), shallow.seen.end()),
              (std::set<std::string>{"0:a/", "0:filelink", "0:h"}));

    Recorder folders = walk(DIRECTORY_ORDER_FOLDER_FIRST, -1, DIRECTORY_REPORT_FOLDERS, nullptr);
    // Leaving out files does not stop the descent, and "a/outlink" is missing because a link to a
    // folder counts as a file.
    EXPECT_EQ(folders.seen, (std::vector<std::string>{"0:a/", "1:a/b/"}));

    // A semicolon separates patterns, and case is ignored: "*.txt" takes f.txt and g.TXT, "H"
    // takes h. The patterns do not hold back the descent, since a/ and a/b/ match neither and are
    // entered all the same.
    Recorder matching = walk(DIRECTORY_ORDER_FOLDER_FIRST, -1, DIRECTORY_REPORT_FILES, "*.txt;H");
    EXPECT_EQ(std::set<std::string>(matching.seen.begin(), matching.seen.end()),
              (std::set<std::string>{"2:a/b/f.txt", "1:a/g.TXT", "0:h"}));
}

TEST_F(DirTest, CallbackPrunesFoldersAndFailsOnFiles) {
    Recorder recorder;
    recorder.root = Tree();
    // Folders are refused by their path with the trailing separator, the form in which they are
    // reported.
    recorder.refuse = {"a/b/", "a/g.TXT"};
    WriteFile(root_ / "tree/a/z.txt", "z");
    DirectoryList list;
    DirectoryList_Create(&list);
    DirectoryList_SetCallback(&list, &recorder, Recorder::Record);
    // The refused folder is not entered and fails nothing; the refused file fails the walk once the folder's other
    // files were offered.
    EXPECT_FALSE(DirectoryList_Walk(&list, Tree().c_str(), nullptr));
    EXPECT_FALSE(recorder.Saw("2:a/b/f.txt"));
    EXPECT_TRUE(recorder.Saw("1:a/z.txt"));
    EXPECT_TRUE(recorder.Saw("1:a/outlink"));

    // Saw searches everything recorded so far, so old entries must go before the second walk. The
    // list keeps its callback and can be walked again.
    recorder.seen.clear();
    recorder.refuse = {"a/b/"};
    EXPECT_TRUE(DirectoryList_Walk(&list, Tree().c_str(), nullptr));
    EXPECT_TRUE(recorder.Saw("1:a/g.TXT"));
    DirectoryList_Destroy(&list);
}

TEST_F(DirTest, EraseRemovesTreeButNothingLinksLeadTo) {
    fs::permissions(root_ / "tree/a/g.TXT", fs::perms::owner_read);
    fs::create_symlink("../../outside", root_ / "tree/a/b/relativelink");
    // Starts at a value that success does not produce, so the zero below proves that the call
    // wrote it.
    uint32_t error = 99;
    EXPECT_TRUE(File_EraseDirectory((root_ / "tree").c_str(), &error));
    EXPECT_EQ(error, 0u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "tree")));
    ExpectOutsideIntact();

    // A missing path counts as erased.
    EXPECT_TRUE(File_EraseDirectory((root_ / "tree").c_str(), &error));
    // The call returns true but still sets a nonzero error, so a caller can tell a missing path
    // from a tree that was really removed.
    EXPECT_TRUE(error == 2 || error == 3) << error;
    // A file is no folder.
    EXPECT_FALSE(File_EraseDirectory((root_ / "outside/keep.txt").c_str()));
    ExpectOutsideIntact();
}

TEST_F(DirTest, EraseOfLinkToFolderRemovesOnlyTheLink) {
    fs::create_symlink(root_ / "outside", root_ / "link");
    // The "/" case is the delicate one: on POSIX a trailing separator makes a path resolve through
    // the link to the folder behind it.
    for (const char *suffix : {"", "/"}) {
        // The first pass removes the link, so the second needs a new one. symlink_status looks at
        // the link itself, where fs::exists on the path would ask about its target.
        if (!fs::exists(fs::symlink_status(root_ / "link")))
            fs::create_symlink(root_ / "outside", root_ / "link");
        uint32_t error = 99;
        EXPECT_TRUE(File_EraseDirectory(((root_ / "link").string() + suffix).c_str(), &error)) << suffix;
        EXPECT_EQ(error, 0u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "link"))) << suffix;
        ExpectOutsideIntact();
    }
}

TEST_F(DirTest, EraseNeverNamesAnotherPathThroughABackslash) {
    // A name that the path layer would read as "../../outside/keep.txt".
    WriteFile(root_ / "tree/a/..\\..\\outside\\keep.txt", "inside");
    // On disk this is one file name inside tree/a. With backslashes read as separators, it would
    // climb from tree/a through tree to the root and name outside/keep.txt. The erase has to fail
    // and leave the odd file in place rather than touch the other one.
    EXPECT_FALSE(File_EraseDirectory((root_ / "tree").c_str()));
    ExpectOutsideIntact();
    EXPECT_EQ(ReadFile(root_ / "tree/a/..\\..\\outside\\keep.txt"), "inside");
}

TEST_F(DirTest, CopyKeepsModesTimesAndLinks) {
    fs::create_symlink("b/f.txt", root_ / "tree/a/relativelink");
    fs::permissions(root_ / "tree/h", fs::perms(0640));
    // A folder with mode 0555 takes no new files from an ordinary user, so the copy can receive
    // this mode only after f.txt is in it. Adding f.txt would also disturb a modification time set
    // earlier.
    fs::permissions(root_ / "tree/a/b", fs::perms(0555));
    SetTime(root_ / "tree/h", 1200000000);
    SetTime(root_ / "tree/a/b", 1300000000);
    const fs::path target = root_ / "copy";

    ASSERT_TRUE(File_CopyDirectory(Tree().c_str(), target.c_str(), false, true));
    EXPECT_EQ(ReadFile(target / "h"), "hhh");
    EXPECT_EQ(ReadFile(target / "a/b/f.txt"), "f");
    EXPECT_EQ(ReadFile(target / "a/g.TXT"), "gg");
    EXPECT_EQ(Mode(target / "h"), 0640u);
    EXPECT_EQ(ModifiedTime(target / "h"), 1200000000);
    // Folder properties are set after their contents were copied in.
    EXPECT_EQ(Mode(target / "a/b"), 0555u);
    EXPECT_EQ(ModifiedTime(target / "a/b"), 1300000000);
    // Links are copied as links with the text they hold.
    ASSERT_TRUE(fs::is_symlink(fs::symlink_status(target / "a/outlink")));
    EXPECT_EQ(fs::read_symlink(target / "a/outlink"), root_ / "outside");
    // The text is compared, not the resolved path. Being relative, the copied link now leads to
    // the copy's own b/f.txt.
    EXPECT_EQ(fs::read_symlink(target / "a/relativelink"), "b/f.txt");
    EXPECT_EQ(fs::read_symlink(target / "filelink"), root_ / "outside/keep.txt");
    ExpectOutsideIntact();

    // Without overwrite existing files stay; with it they are replaced.
    WriteFile(root_ / "tree/h", "new");
    // Skipping an existing file is no failure: the call returns true although "h" keeps its old
    // content.
    ASSERT_TRUE(File_CopyDirectory(Tree().c_str(), target.c_str(), false, true));
    EXPECT_EQ(ReadFile(target / "h"), "hhh");
    ASSERT_TRUE(File_CopyDirectory(Tree().c_str(), target.c_str(), true, true));
    EXPECT_EQ(ReadFile(target / "h"), "new");
    // Overwriting replaces the link as a link; writing through it would have changed keep.txt,
    // which the next check rules out.
    EXPECT_EQ(fs::read_symlink(target / "filelink"), root_ / "outside/keep.txt");
    ExpectOutsideIntact();
}

TEST_F(DirTest, CopyWithoutRecursionTakesOnlyTopFiles) {
    const fs::path target = root_ / "flat";
    ASSERT_TRUE(File_CopyDirectory(Tree().c_str(), target.c_str(), false, false));
    EXPECT_EQ(ReadFile(target / "h"), "hhh");
    // A link at the top level is taken along like a file, while the folder "a" is left out
    // altogether.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(target / "filelink")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target / "a")));
}

TEST_F(DirTest, CopyNeverWritesThroughLinksOfTheTarget) {
    const fs::path target = root_ / "copy";
    fs::create_directories(target);
    // The target already holds links where the source has a folder and a file.
    fs::create_symlink(root_ / "outside", target / "a");
    fs::create_symlink(root_ / "outside/keep.txt", target / "h");

    // Without overwrite both stay links and nothing reaches the folder they lead to.
    EXPECT_TRUE(File_CopyDirectory(Tree().c_str(), target.c_str(), false, true));
    // Copying the contents of "a" through this link would put b and g.TXT into the outside folder,
    // where the entry count of the next check would show them. Writing "h" through its link would
    // change keep.txt.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(target / "a")));
    ExpectOutsideIntact();

    // With overwrite the links give way to a real folder and a real file.
    EXPECT_TRUE(File_CopyDirectory(Tree().c_str(), target.c_str(), true, true));
    // The status is taken without following links, so a link to a folder would not pass as a
    // directory here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(target / "a")));
    EXPECT_EQ(ReadFile(target / "a/b/f.txt"), "f");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target / "h")));
    EXPECT_EQ(ReadFile(target / "h"), "hhh");
    ExpectOutsideIntact();
}

TEST_F(DirTest, CopyRefusesATargetInsideTheSource) {
    // A target below the source would become part of the tree being copied. It is refused before
    // the target folder is created, as the next line checks.
    EXPECT_FALSE(File_CopyDirectory(Tree().c_str(), (Tree() + "a/inner").c_str(), false, true));
    EXPECT_FALSE(fs::exists(root_ / "tree/a/inner"));
    // Copying a folder onto itself is refused even with overwrite on.
    EXPECT_FALSE(File_CopyDirectory(Tree().c_str(), Tree().c_str(), true, true));
}

TEST_F(DirTest, SizeCountsSpaceOnDisk) {
    WriteFile(root_ / "tree/a/b/big", std::string(5000, 'x'));
    WriteFile(root_ / "tree/empty", "");
    DirectoryList list;
    DirectoryList_Create(&list);
    ASSERT_TRUE(DirectoryList_Open(&list, true, (Tree() + "h").c_str()));
    // The unit must be read before the next open replaces the entry.
    const uint64_t unit = static_cast<uint64_t>(list.entry.clusterSize);
    ASSERT_TRUE(DirectoryList_Open(&list, true, (Tree() + "filelink").c_str()));
    const uint64_t linkSize = DirectoryList_GetAllocatedSize(&list);
    ASSERT_TRUE(DirectoryList_Open(&list, true, (Tree() + "a/outlink").c_str()));
    const uint64_t folderLinkSize = DirectoryList_GetAllocatedSize(&list);
    DirectoryList_Destroy(&list);
    // Guards the division in round below against a zero unit.
    ASSERT_GE(unit, 1u);
    // Rounds up to whole units. With a unit of 4096, 5000 gives (5000 + 4095) / 4096 = 2 units, or
    // 8192, and 0 stays 0, which is why the empty file has no term in the sum.
    auto round = [unit](uint64_t n) { return (n + unit - 1) / unit * unit; };
    // A link's own size is the length of the path text it holds, not the size of the file it leads
    // to.
    EXPECT_EQ(linkSize, round((root_ / "outside/keep.txt").string().size()));

    // f.txt, g.TXT, h and big; links as themselves; the outside folder is not counted.
    const uint64_t expected = round(1) + round(2) + round(3) + round(5000) + linkSize + folderLinkSize;
    uint64_t total = 0;
    EXPECT_TRUE(File_GetDirectorySize(Tree().c_str(), nullptr, &total));
    EXPECT_EQ(total, expected);
    // The folder is measured also without its trailing separator.
    EXPECT_TRUE(File_GetDirectorySize((root_ / "tree").c_str(), nullptr, &total));
    EXPECT_EQ(total, expected);

    std::atomic<int32_t> cancel{1};
    // A nonzero cancel value set beforehand stops the measuring. The 7 makes sure that the zero
    // checked below was written by the call.
    total = 7;
    EXPECT_FALSE(File_GetDirectorySize(Tree().c_str(), &cancel, &total));
    EXPECT_EQ(total, 0u);
    EXPECT_FALSE(File_GetDirectorySize((Tree() + "missing/").c_str(), nullptr, &total));
}

TEST_F(DirTest, EmptyTest) {
    const fs::path folder = root_ / "empty";
    fs::create_directories(folder);
    EXPECT_TRUE(File_IsDirectoryEmpty(folder.c_str(), false));
    // With the last argument true, these two names do not count as content, and the upper-case
    // spelling is accepted as well. With false, any file makes the folder non-empty.
    WriteFile(folder / "Thumbs.db", "");
    WriteFile(folder / "DESKTOP.INI", "");
    EXPECT_FALSE(File_IsDirectoryEmpty(folder.c_str(), false));
    EXPECT_TRUE(File_IsDirectoryEmpty((folder.string() + "/").c_str(), true));
    WriteFile(folder / "other", "");
    EXPECT_FALSE(File_IsDirectoryEmpty(folder.c_str(), true));
    // A missing folder counts as empty, so a true result does not prove that the folder exists.
    EXPECT_TRUE(File_IsDirectoryEmpty((root_ / "missing").c_str(), false));
}

// Needs no tree, so it does without the fixture. EXPECT_EXIT runs each statement in a child
// process, so the exit does not end the test and the list here stays unchanged.
TEST(DirListFatal, BadListsAndPaths) {
    DirectoryList list;
    // The remaining fields are still unset, so the tag has to be checked before any of them is
    // used.
    list.tag = 0;
    EXPECT_EXIT(DirectoryList_Next(&list), ::testing::ExitedWithCode(1), "ABORT - Class mismatch");
    EXPECT_EXIT(DirectoryList_Next(nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    // From here the list is valid, so the aborts below come from the null path arguments and not
    // from the list.
    DirectoryList_Create(&list);
    EXPECT_EXIT(DirectoryList_Walk(&list, nullptr, nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    EXPECT_EXIT(DirectoryList_Open(&list, false, nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    // The path is valid and a null cancel pointer is allowed, as the size test shows, so the abort
    // is due to the missing result pointer.
    EXPECT_EXIT(File_GetDirectorySize("/", nullptr, nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    DirectoryList_Destroy(&list);
}

} // namespace
