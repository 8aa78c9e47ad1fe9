// File-system operations on paths: questions and properties, times that survive a round trip exactly, folders,
// erase, copy and move with their logged retries (the pause replaced), moves across file systems, comparing,
// links, and the script operations.
#include "core/file.h"

#include "core/core.h"
#include "core/platform.h"

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using xjqtest::CountOf;
using xjqtest::ReadText;
using xjqtest::RunAsNobody;
using xjqtest::WriteText;

// Being in an unnamed namespace, this list is separate from the one of the same name in the tests
// for File objects.
std::vector<uint32_t> g_pauses;
void RecordPause(uint32_t milliseconds) {
    g_pauses.push_back(milliseconds);
}

// These operations take paths, so the fixture keeps no File, just a fresh folder, an empty pause
// list and the recorder in place of the real sleep. Tests that count pauses in a later part clear
// the list themselves.
class FileOpsTest : public xjqtest::FolderTest {
protected:
    FileOpsTest() : FolderTest("xjq-fileops-") {}
    void SetUp() override {
        FolderTest::SetUp();
        g_pauses.clear();
        File_SetSleepFunction(RecordPause);
    }
    void TearDown() override {
        File_SetSleepFunction(nullptr);
        FolderTest::TearDown();
    }

    // Runs the steps with log lines going to the console, and gives what was written there.
    std::string Logged(const std::function<void()> &steps) { return xjqtest::ConsoleLog(steps); }
};

TEST_F(FileOpsTest, QuestionsAboutPaths) {
    WriteText(P("file"), "12345");
    fs::create_directory(P("folder"));
    fs::create_directory_symlink(P("folder"), P("folderlink"));
    fs::create_symlink(P("nothing"), P("broken"));
    setenv("HOME", dir_.c_str(), 1);

    EXPECT_TRUE(File_Exists("~/file"));
    // A link whose target is missing still exists, because the question is about the link itself.
    // The same holds for File_IsDirectory, which says no to a link that leads to a folder; the
    // FollowLink variant says yes.
    EXPECT_TRUE(File_Exists(P("broken").c_str()));
    EXPECT_FALSE(File_Exists(P("nothing").c_str()));
    EXPECT_TRUE(File_IsDirectory(P("folder").c_str()));
    EXPECT_FALSE(File_IsDirectory(P("folderlink").c_str()));
    EXPECT_TRUE(File_IsDirectoryFollowLink(P("folderlink").c_str()));
    // A path with "~", '\' and a trailing separator is put into its normal form before the
    // question is answered.
    EXPECT_TRUE(File_IsDirectoryFollowLink("~\\folderlink\\"));
    EXPECT_TRUE(File_IsLink(P("folderlink").c_str()));
    EXPECT_TRUE(File_IsLink(P("broken").c_str()));
    EXPECT_FALSE(File_IsLink(P("file").c_str()));
    EXPECT_EQ(File_GetSize(P("file").c_str()), 5);
    EXPECT_EQ(File_GetSize(P("nothing").c_str()), -1);

    FileStatus status;
    // The second argument chooses between the link itself (false) and what it leads to (true), so
    // the same path gives two different types.
    ASSERT_TRUE(File_Stat(P("folderlink").c_str(), false, &status));
    EXPECT_EQ(status.mode & FILE_MODE_TYPE_MASK, FILE_MODE_LINK);
    ASSERT_TRUE(File_Stat(P("folderlink").c_str(), true, &status));
    EXPECT_EQ(status.mode & FILE_MODE_TYPE_MASK, FILE_MODE_FOLDER);

    // The error starts at 99, so the 0 checked below shows that a successful call writes it as
    // well. Later tests use the same starting value for this reason.
    uint32_t attributes = 0, error = 99;
    ASSERT_TRUE(File_GetAttributes(P("folder").c_str(), &attributes, &error));
    EXPECT_EQ(attributes, static_cast<uint32_t>(FileAttributes_Folder));
    EXPECT_EQ(error, 0u);
    // With an error out-parameter nothing is logged; without one the failure is.
    std::string log = Logged([&] {
        EXPECT_FALSE(File_GetAttributes(P("nothing").c_str(), &attributes, &error));
        EXPECT_EQ(error, 2u);
    });
    EXPECT_EQ(log.find("GetAttributes("), std::string::npos);
    // The same failing call without the error parameter. A caller that does not take the error
    // gets it in the log instead, so leaving the argument out makes a routine check noisy.
    log = Logged([&] { EXPECT_FALSE(File_GetAttributes(P("nothing").c_str(), &attributes)); });
    EXPECT_NE(log.find("GetAttributes(" + P("nothing") + ") failed [LE: 2]"), std::string::npos);
}

TEST_F(FileOpsTest, ModesAttributesAndMakingWritable) {
    WriteText(P("locked"), "x");
    chmod(P("locked").c_str(), 0444);
    uint32_t mode = 0;
    ASSERT_TRUE(File_GetMode(P("locked").c_str(), &mode));
    EXPECT_EQ(mode, 0444u);
    uint32_t attributes = 0;
    File_GetAttributes(P("locked").c_str(), &attributes);
    // No write bit is set in 0444, and that is what shows up as the read-only attribute.
    EXPECT_EQ(attributes, static_cast<uint32_t>(FileAttributes_ReadOnly));
    ASSERT_TRUE(File_MakeWritable(P("locked").c_str()));
    File_GetMode(P("locked").c_str(), &mode);
    EXPECT_EQ(mode & FILE_MODE_OWNER_WRITE, FILE_MODE_OWNER_WRITE);

    ASSERT_TRUE(File_SetMode(P("locked").c_str(), 0750));
    File_GetMode(P("locked").c_str(), &mode);
    EXPECT_EQ(mode, 0750u);
    ASSERT_TRUE(File_SetAttributes(P("locked").c_str(), FileAttributes_ReadOnly));
    File_GetMode(P("locked").c_str(), &mode);
    // Setting the read-only attribute clears the write bits and keeps the rest: 0750 without its
    // 0200 is 0550.
    EXPECT_EQ(mode, 0550u);

    // A read-only folder is made writable for its owner and keeps the folder bit.
    fs::create_directory(P("folder"));
    chmod(P("folder").c_str(), 0555);
    ASSERT_TRUE(File_MakeWritable(P("folder").c_str()));
    File_GetMode(P("folder").c_str(), &mode);
    // For a plain file File_GetMode gives just the permission bits, but for a folder it adds
    // 0x4000, so comparing a folder's mode with bare permissions fails. The permissions go from
    // 0555 to 0755, as only the owner gains the write bit.
    EXPECT_EQ(mode, 0x4000u | 0755u);

    // A link is left as it is, and what it leads to is not touched.
    fs::create_symlink(P("locked"), P("link"));
    // The call reports success although nothing changes. A plain chmod would have followed the
    // link and altered the file it leads to, which has to stay at 0550.
    ASSERT_TRUE(File_SetMode(P("link").c_str(), 0700));
    File_GetMode(P("locked").c_str(), &mode);
    EXPECT_EQ(mode, 0550u);

    uint32_t error = 0;
    const std::string log = Logged([&] {
        EXPECT_FALSE(File_SetMode(P("missing").c_str(), 0644, &error));
        EXPECT_FALSE(File_MakeWritable(P("missing").c_str()));
        EXPECT_FALSE(File_GetMode(P("missing").c_str(), &mode));
    });
    EXPECT_EQ(error, 2u);
    EXPECT_NE(log.find("SetMode(" + P("missing") + ") failed [LE: 2]"), std::string::npos);
    EXPECT_NE(log.find("GetMode(" + P("missing") + ") failed [LE: 2]"), std::string::npos);
}

// Doubles of this size lie about 238 nanoseconds apart. A stored time that is off by less than
// half of that still reads back as the same double, which is why the test can ask for equality,
// even for fractions such as .987654 that no double holds exactly.
TEST_F(FileOpsTest, ModifiedTimesSurviveASetAndGetExactly) {
    WriteText(P("fragment"), "x");
    // Times as a catalog would carry them: whole seconds, milliseconds, sub-microseconds.
    const double times[] = {1700000000.0, 1700000000.001, 1712345678.987654, 1699999999.999999, 1234567890.5};
    for (double t : times) {
        ASSERT_TRUE(File_SetModifiedTime(P("fragment").c_str(), t));
        double back = 0;
        ASSERT_TRUE(File_GetModifiedTime(P("fragment").c_str(), &back));
        EXPECT_EQ(back, t) << std::fixed << t;
        // A second round of the same values changes nothing.
        ASSERT_TRUE(File_SetModifiedTime(P("fragment").c_str(), back));
        double again = 0;
        File_GetModifiedTime(P("fragment").c_str(), &again);
        EXPECT_EQ(again, t);
    }
    double creation = 0;
    EXPECT_TRUE(File_GetCreationTime(P("fragment").c_str(), &creation));
    EXPECT_GT(creation, 0);

    uint32_t error = 0;
    double seconds = 5;
    std::string log = Logged([&] {
        // A negative time is refused even though the file exists. Both failing sets pass an error
        // parameter and both are still logged, as the count of 2 shows, unlike File_GetAttributes,
        // which stays quiet in that case.
        EXPECT_FALSE(File_SetModifiedTime(P("fragment").c_str(), -1, &error));
        EXPECT_FALSE(File_SetModifiedTime(P("missing").c_str(), 1, &error));
        EXPECT_FALSE(File_GetModifiedTime(P("missing").c_str(), &seconds, &error));
        EXPECT_FALSE(File_GetCreationTime(P("missing").c_str(), &seconds));
    });
    // The variable started at 5, so the 0 shows that a failed get clears its result.
    EXPECT_EQ(seconds, 0);
    // This is the error of the failed File_GetModifiedTime, the last of the calls above that was
    // given the parameter.
    EXPECT_EQ(error, 2u);
    EXPECT_EQ(CountOf(log, "SetModifiedTime("), 2u);
    EXPECT_NE(log.find("GetModifiedTime(" + P("missing") + ") failed [LE: 2]"), std::string::npos);
    EXPECT_NE(log.find("GetCreationTime(" + P("missing") + ") failed [LE: 2]"), std::string::npos);
    // A file dated exactly 1970-01-01 00:00:00 has no time.
    ASSERT_TRUE(File_SetModifiedTime(P("fragment").c_str(), 0));
    // The set to 0 succeeds but the get then fails, with an error and a log line. Zero is kept to
    // mean "no time", so callers never receive it as a real date.
    log = Logged([&] { EXPECT_FALSE(File_GetModifiedTime(P("fragment").c_str(), &seconds, &error)); });
    EXPECT_NE(error, 0u);
    EXPECT_NE(log.find("GetModifiedTime("), std::string::npos);
}

TEST_F(FileOpsTest, FoldersAreCreatedWithTheirParents) {
    uint32_t error = 99;
    ASSERT_TRUE(File_CreateDirectory(P("a/b/c").c_str(), &error));
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(fs::is_directory(P("a/b/c")));
    // With true the last part of the path is taken as a file name, so just "x" and "x/y" are made.
    // The '\' separators must be converted first, or one oddly named entry would appear instead.
    ASSERT_TRUE(File_CreateDirectories(P("x\\y\\file.txt").c_str(), true, &error));
    EXPECT_TRUE(fs::is_directory(P("x/y")));
    EXPECT_FALSE(fs::exists(P("x/y/file.txt")));
    EXPECT_TRUE(File_CreateDirectories("", false, &error));

    // Threads making the same tree at once all succeed.
    std::vector<std::thread> threads;
    // Atomic because all eight threads add to it. Each must count as a success: a thread that
    // finds a level already made by another has to go on to the next one instead of failing.
    std::atomic<int> made{0};
    for (int i = 0; i < 8; i++)
        threads.emplace_back([&] { made += File_CreateDirectory(P("race/one/two/three").c_str()) ? 1 : 0; });
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(made.load(), 8);

    // A file in the way of a parent fails with a line and the error.
    WriteText(P("blocker"), "x");
    // The line names the level that could not be made, "blocker", not the full path that was asked
    // for. The error is given in decimal and hex: 183 is B7.
    const std::string log = Logged([&] { EXPECT_FALSE(File_CreateDirectory(P("blocker/sub").c_str(), &error)); });
    EXPECT_EQ(error, 183u);
    EXPECT_NE(log.find("Unable to create directory (" + P("blocker") + ") [LE: 183:000000B7]"), std::string::npos);

    ASSERT_TRUE(File_RemoveDirectory(P("a/b/c").c_str(), &error));
    EXPECT_FALSE(fs::exists(P("a/b/c")));
    // "a" still holds "b", since removing "a/b/c" took away just the last level.
    // File_RemoveDirectory does not empty a folder first, so this fails with 145.
    EXPECT_FALSE(File_RemoveDirectory(P("a").c_str(), &error));
    EXPECT_EQ(error, 145u);
}

TEST_F(FileOpsTest, EraseRemovesFilesAndRefusesFolders) {
    WriteText(P("file"), "x");
    // A read-only file must not stop the erase.
    chmod(P("file").c_str(), 0444);
    uint32_t error = 99;
    ASSERT_TRUE(File_Erase(P("file").c_str(), 1, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_FALSE(fs::exists(P("file")));
    error = 99;
    // Erasing what is already gone counts as success and resets the error to 0, so callers need
    // not check that the file exists.
    EXPECT_TRUE(File_Erase(P("file").c_str(), 1, &error));
    EXPECT_EQ(error, 0u);
    // A link to a folder is erased as a link.
    fs::create_directory(P("folder"));
    fs::create_directory_symlink(P("folder"), P("link"));
    ASSERT_TRUE(File_Erase(P("link").c_str(), 1));
    EXPECT_TRUE(fs::is_directory(P("folder")));

    // Three attempts are allowed, but a folder is refused at once, as the empty pause list shows:
    // another try could not turn it into a file.
    const std::string log = Logged([&] { EXPECT_FALSE(File_Erase(P("folder").c_str(), 3, &error)); });
    EXPECT_NE(log.find("Unable to erase path that is not a file (" + P("folder") + ")"), std::string::npos);
    EXPECT_EQ(error, 5u);
    EXPECT_TRUE(g_pauses.empty());
    // The script form returns the error code itself, so 0 means success and 5 is the refusal.
    EXPECT_EQ(FileSystem_FileErase(P("folder").c_str()), 5u);
}

// The erase has to run under another user, so it happens in a forked child. The child checks its
// own return value, error and pauses and reports them through its exit code, while the parent
// checks the log text.
TEST_F(FileOpsTest, EraseRetriesARefusedFileAndLogsEachTry) {
    fs::create_directory(P("closed"));
    WriteText(P("closed/file"), "x");
    // Another user may not remove a file from a folder of root's; the child's log lines come back through a pipe.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(pipeFds[0]);
        // Console log lines are written to descriptor 2, so pointing it at the pipe sends them to
        // the parent.
        dup2(pipeFds[1], 2);
        // The group is changed before the user, since a process that has given up root may no
        // longer change its group. The exit code 100 marks a failure here, apart from the codes 1
        // and 2 of the checks below.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(100);
        Debug_SetFlags(Debug_Flags() | DEBUG_FLAG_CONSOLE);
        uint32_t error = 0;
        const bool erased = File_Erase(P("closed/file").c_str(), 3, &error);
        if (erased || error != 5)
            _exit(1);
        // The child has its own copy of g_pauses, invisible to the parent, so it must be checked
        // here. Three tries leave two pauses.
        _exit(g_pauses == std::vector<uint32_t>{1000, 1000} ? 0 : 2);
    }
    // The parent has to close its own writing end. Otherwise the pipe would still have a writer
    // after the child exits and the read loop would never see the end.
    close(pipeFds[1]);
    std::string log;
    char buffer[4096];
    ssize_t n;
    // The pipe is emptied before waitpid. A child with more output than the pipe holds would block
    // on writing while the parent waited for it to exit.
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0)
        log.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(P("closed/file")));
    // Erase numbers its tries from 1, while copy and move number theirs from 0. The last try gets
    // the "failed" line instead of a retry line, so "Try: 3/3" must not appear.
    EXPECT_NE(log.find("Retrying EraseFile(" + P("closed/file") + ") [LE: 5 Try: 1/3]"), std::string::npos) << log;
    EXPECT_NE(log.find("Retrying EraseFile(" + P("closed/file") + ") [LE: 5 Try: 2/3]"), std::string::npos);
    EXPECT_EQ(log.find("Try: 3/3"), std::string::npos);
    EXPECT_NE(log.find("EraseFile(" + P("closed/file") + ") failed [LE: 5]"), std::string::npos);
}

TEST_F(FileOpsTest, CopyRetriesAndKeepsModeAndTime) {
    WriteText(P("source"), "payload");
    chmod(P("source").c_str(), 0640);
    ASSERT_TRUE(File_SetModifiedTime(P("source").c_str(), 1600000000.5));
    uint32_t error = 99;
    // The folders "deep" and "deep/er" do not exist, so the copy has to make them. The third
    // argument, when true, means fail if the target exists.
    ASSERT_TRUE(
        File_CopyWithProgress(P("source").c_str(), P("deep/er/copy").c_str(), false, 1, &error, nullptr, nullptr));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(ReadText(P("deep/er/copy")), "payload");
    uint32_t mode = 0;
    File_GetMode(P("deep/er/copy").c_str(), &mode);
    EXPECT_EQ(mode, 0640u);
    double when = 0;
    File_GetModifiedTime(P("deep/er/copy").c_str(), &when);
    EXPECT_EQ(when, 1600000000.5);

    // A copy that never succeeds: a retry line for tries 0 and 1, two pauses, one failure line.
    const std::string log = Logged([&] {
        EXPECT_FALSE(
            File_CopyWithProgress(P("missing").c_str(), P("target").c_str(), false, 3, &error, nullptr, nullptr));
    });
    EXPECT_EQ(error, 2u);
    // Three tries with a pause after each but the last. The successful copy above added none, so
    // the list holds just these two.
    EXPECT_EQ(g_pauses, (std::vector<uint32_t>{1000, 1000}));
    EXPECT_NE(log.find("Retrying CopyFile(" + P("missing") + ", " + P("target") + ") [LE: 2 Try: 0/3]"),
              std::string::npos);
    EXPECT_NE(log.find("[LE: 2 Try: 1/3]"), std::string::npos);
    EXPECT_EQ(log.find("Try: 2/3"), std::string::npos);
    EXPECT_NE(log.find("CopyFile(" + P("missing") + ", " + P("target") + ") failed [LE: 2]"), std::string::npos);

    // Fail-if-exists keeps the target; a cancelled copy is not tried again.
    g_pauses.clear();
    EXPECT_FALSE(
        File_CopyWithProgress(P("source").c_str(), P("deep/er/copy").c_str(), true, 1, &error, nullptr, nullptr));
    EXPECT_EQ(error, 80u);
    // A progress function that returns false cancels the copy.
    auto cancel = [](void *, int64_t, int64_t) { return false; };
    EXPECT_FALSE(File_CopyWithProgress(P("source").c_str(), P("other").c_str(), false, 5, &error, nullptr, cancel));
    // Five attempts were allowed, yet the pause list stays empty: the caller's own wish to stop is
    // not a failure worth repeating.
    EXPECT_EQ(error, FILE_ERROR_REQUEST_ABORTED);
    EXPECT_TRUE(g_pauses.empty());
    // The same call twice: the first creates the target, the second finds it there and fails
    // because of the last argument.
    EXPECT_TRUE(FileSystem_FileCopy(P("source").c_str(), P("script-copy").c_str(), true));
    EXPECT_FALSE(FileSystem_FileCopy(P("source").c_str(), P("script-copy").c_str(), true));
}

TEST_F(FileOpsTest, MoveReplacesOnlyWhenAskedAndCrossesFileSystems) {
    WriteText(P("a"), "A");
    WriteText(P("b"), "B");
    uint32_t error = 0;
    const std::string log = Logged([&] {
        // The flag has the opposite sense to the one of the copy: here false refuses an existing
        // target and true replaces it. Mixing the two up would overwrite files.
        EXPECT_FALSE(File_MoveWithProgress(P("a").c_str(), P("b").c_str(), false, 2, &error, nullptr, nullptr));
    });
    EXPECT_EQ(error, 183u);
    EXPECT_EQ(g_pauses.size(), 1u);
    EXPECT_NE(log.find("Retrying MoveFile(" + P("a") + ", " + P("b") + ") [LE: 183 Try: 0/2]"), std::string::npos);
    EXPECT_NE(log.find("MoveFile(" + P("a") + ", " + P("b") + ") failed [LE: 183]"), std::string::npos);
    EXPECT_EQ(ReadText(P("b")), "B");

    // File_Move makes the missing folder "sub". The move back then replaces the existing "b"
    // without being asked, so callers who must keep a target need File_MoveWithProgress with
    // false.
    ASSERT_TRUE(File_Move(P("a").c_str(), P("sub/b").c_str(), 1, &error));
    ASSERT_TRUE(File_Move(P("sub/b").c_str(), P("b").c_str(), 1, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(ReadText(P("b")), "A");
    EXPECT_FALSE(fs::exists(P("a")));
    const std::string missing = Logged([&] { EXPECT_FALSE(File_Move(P("a").c_str(), P("c").c_str(), 1, &error)); });
    EXPECT_EQ(error, 2u);
    EXPECT_NE(missing.find("MoveFile(" + P("a") + ", " + P("c") + ") source does not exist"), std::string::npos);
    // With no attempts a move returns false and leaves the source alone, whereas a copy with no
    // attempts aborts the program.
    EXPECT_FALSE(File_MoveWithProgress(P("b").c_str(), P("c").c_str(), false, 0, &error, nullptr, nullptr));
    EXPECT_TRUE(fs::exists(P("b")));

    // From the memory file system into the temporary folder, replacing a file there.
    char pattern[] = "/dev/shm/xjq-fileops-XXXXXX";
    // mkdtemp writes the chosen name into pattern, so the array is read as the path afterwards.
    // The rest of the test is skipped where the folder cannot be made.
    if (mkdtemp(pattern) == nullptr)
        GTEST_SKIP() << "no /dev/shm";
    const fs::path shm = pattern;
    WriteText(shm / "fragment", std::string(200000, 'p'));
    ASSERT_TRUE(File_SetModifiedTime((shm / "fragment").c_str(), 1690000000.75));
    int64_t done = 0;
    auto track = [](void *user, int64_t bytes, int64_t) {
        *static_cast<int64_t *>(user) = bytes;
        return true;
    };
    // A rename cannot cross from one file system to another, so the content has to be copied and
    // the source removed. The checks below cover what a rename would have given for free: same
    // bytes, same modified time, and no source left.
    ASSERT_TRUE(File_MoveWithProgress((shm / "fragment").c_str(), P("b").c_str(), true, 1, &error, &done, track));
    EXPECT_EQ(ReadText(P("b")), std::string(200000, 'p'));
    EXPECT_FALSE(fs::exists(shm / "fragment"));
    double when = 0;
    File_GetModifiedTime(P("b").c_str(), &when);
    EXPECT_EQ(when, 1690000000.75);

    // A folder tree moves across in one go.
    fs::create_directories(shm / "tree/inner");
    WriteText(shm / "tree/inner/file", "deep");
    ASSERT_TRUE(File_MoveDirectory((shm / "tree").c_str(), P("tree").c_str()));
    EXPECT_EQ(ReadText(P("tree/inner/file")), "deep");
    EXPECT_FALSE(fs::exists(shm / "tree"));
    // The source is empty this time, but the target folder exists from the move above.
    // MoveDirectory neither merges nor replaces, so it fails and logs.
    fs::create_directory(shm / "tree");
    const std::string failed =
        Logged([&] { EXPECT_FALSE(File_MoveDirectory((shm / "tree").c_str(), P("tree").c_str())); });
    EXPECT_NE(failed.find("MoveDirectory("), std::string::npos);
    // This folder lies outside the test's own one, so it has to be removed here.
    fs::remove_all(shm);
}

TEST_F(FileOpsTest, CompareReadsInChunksAndStopsWhenAsked) {
    const std::string big(300000, 'z');
    std::string changed = big;
    // The changed byte lies in the second chunk, which covers offsets 131072 to 262143. The first
    // chunk of both files is equal, which the stopped comparison below relies on.
    changed[250000] = 'y';
    WriteText(P("a"), big);
    WriteText(P("b"), big);
    WriteText(P("c"), changed);
    WriteText(P("short"), "zz");
    WriteText(P("empty1"), "");
    WriteText(P("empty2"), "");
    uint32_t error = 99;
    EXPECT_TRUE(File_Compare(P("a").c_str(), P("b").c_str(), &error, nullptr, nullptr));
    EXPECT_EQ(error, 0u);
    // False with an error of 0 means that the files were read and differ. False with another error
    // means that they could not be compared, so callers need both values.
    EXPECT_FALSE(File_Compare(P("a").c_str(), P("c").c_str(), &error, nullptr, nullptr));
    EXPECT_EQ(error, 0u);
    EXPECT_FALSE(File_Compare(P("a").c_str(), P("short").c_str(), &error, nullptr, nullptr));
    EXPECT_TRUE(File_Compare(P("empty1").c_str(), P("empty2").c_str(), &error, nullptr, nullptr));

    // Progress after each chunk; stopping at the first gives whether that chunk was equal.
    std::vector<std::pair<int64_t, int64_t>> calls;
    auto record = [](void *user, int64_t done, int64_t total) {
        static_cast<std::vector<std::pair<int64_t, int64_t>> *>(user)->emplace_back(done, total);
        return true;
    };
    EXPECT_TRUE(File_Compare(P("a").c_str(), P("b").c_str(), nullptr, &calls, record));
    // Chunks are 131072 bytes, and the first number is the running total: two full chunks reach
    // 262144 and the remaining 37856 bytes reach 300000.
    EXPECT_EQ(calls, (std::vector<std::pair<int64_t, int64_t>>{{131072, 300000}, {262144, 300000}, {300000, 300000}}));
    auto stop = [](void *, int64_t, int64_t) { return false; };
    // These files differ, yet the answer is true, because the comparison ended after its equal
    // first chunk. After stopping early, a caller must not read true as "the files are the same".
    EXPECT_TRUE(File_Compare(P("a").c_str(), P("c").c_str(), nullptr, nullptr, stop));

    const std::string log = Logged([&] {
        EXPECT_FALSE(File_Compare(P("missing").c_str(), P("a").c_str(), &error, nullptr, nullptr));
        EXPECT_EQ(error, 2u);
        EXPECT_FALSE(File_Compare(P("a").c_str(), P("missing").c_str(), &error, nullptr, nullptr));
    });
    EXPECT_NE(log.find("CompareFiles(" + P("missing") + ", " + P("a") + ") unable to open source file [LE: 2]"),
              std::string::npos);
    EXPECT_NE(log.find("CompareFiles(" + P("a") + ", " + P("missing") + ") unable to open target file [LE: 2]"),
              std::string::npos);
}

TEST_F(FileOpsTest, LinksAreCreatedReadAndResolved) {
    fs::create_directories(P("data"));
    WriteText(P("data/file"), "x");
    ASSERT_TRUE(File_CreateSymlink(P("links/rel").c_str(), "../data/file", false));
    // The target comes back exactly as it was stored, still relative; resolving it is left to
    // File_ResolveLinks.
    EXPECT_EQ(File_GetSymlinkTarget(P("links/rel").c_str()), "../data/file");
    // A relative target resolves against the link's own folder; an absolute one replaces the path.
    EXPECT_EQ(File_ResolveLinks(P("links/rel").c_str()), P("data/file"));
    fs::create_symlink(P("links/rel"), P("abs"));
    // Two steps: "abs" leads to links/rel, whose "../data/file" is then taken from "links", not
    // from the folder of "abs" where the walk began.
    EXPECT_EQ(File_ResolveLinks(P("abs").c_str()), P("data/file"));
    EXPECT_EQ(File_ResolveLinks(P("data/file").c_str()), P("data/file"));

    // A chain of 25 links resolves; one of 26 does not.
    fs::create_symlink("data/file", P("l0"));
    for (int i = 1; i <= 25; i++)
        fs::create_symlink("l" + std::to_string(i - 1), P("l" + std::to_string(i)));
    // l0 is itself a link, so l24 passes through 25 links (l24 down to l0) and l25 through 26.
    // Past the limit the result is an empty string, which also keeps a ring of links from running
    // forever.
    EXPECT_EQ(File_ResolveLinks(P("l24").c_str()), P("data/file"));
    EXPECT_EQ(File_ResolveLinks(P("l25").c_str()), "");
}

TEST_F(FileOpsTest, ErasePathRemovesTreesWithRetries) {
    fs::create_directories(P("tree/a/b"));
    WriteText(P("tree/a/b/file"), "x");
    chmod(P("tree/a/b/file").c_str(), 0444);
    uint32_t error = 99;
    // Unlike File_Erase, this takes a folder with all that is in it, including the read-only file
    // three levels down.
    ASSERT_TRUE(File_ErasePath(P("tree").c_str(), 2, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_FALSE(fs::exists(P("tree")));
    // As with File_Erase, a path that is already gone counts as erased.
    EXPECT_TRUE(File_ErasePath(P("tree").c_str(), 1, &error));

    fs::create_directories(P("kept/inner"));
    WriteText(P("kept/inner/file"), "x");
    const int code = RunAsNobody([&] {
        uint32_t childError = 0;
        if (File_ErasePath(P("kept").c_str(), 2, &childError) || childError == 0)
            return 1;
        // Two attempts give one pause. The list has not been cleared since SetUp, so this also
        // requires that the two erases above did not pause. The codes keep a wrong result (1)
        // apart from a wrong number of pauses (2).
        return g_pauses.size() == 1 ? 0 : 2;
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(fs::exists(P("kept/inner/file")));
}

// The script forms report in different ways: creating and erasing return an error code with 0 for
// success, while exists, rename and SetGroup return true for success. Testing one kind as if it
// were the other turns the answer around.
TEST_F(FileOpsTest, ScriptOperationsGiveTheirMethodsResults) {
    WriteText(P("file"), "abc");
    EXPECT_TRUE(FileSystem_FileExists(P("file").c_str()));
    EXPECT_FALSE(FileSystem_DirectoryExists(P("file").c_str()));
    EXPECT_EQ(FileSystem_FileGetSize(P("file").c_str()), 3);
    EXPECT_EQ(FileSystem_FileGetSize(P("none").c_str()), -1);
    EXPECT_GT(FileSystem_GetModifiedTime(P("file").c_str()), 0);
    // A missing file gives 0 here but -1 for its size, since 0 is a valid size and a time of 0
    // already means "none".
    EXPECT_EQ(FileSystem_GetModifiedTime(P("none").c_str()), 0);
    // Neither "none" nor "yet" exists, and the question must still be answered, so that space can
    // be checked before a folder is made.
    EXPECT_GT(FileSystem_GetFreeDiskSpace(P("none/yet").c_str()), 0);
    EXPECT_EQ(FileSystem_DirectoryCreate(P("made/here").c_str()), 0u);
    EXPECT_TRUE(FileSystem_DirectoryExists(P("made/here").c_str()));
    EXPECT_TRUE(FileSystem_DirectoryIsEmpty(P("made/here").c_str(), false));
    EXPECT_EQ(FileSystem_DirectoryCreate(P("file/sub").c_str()), 183u);
    EXPECT_TRUE(FileSystem_FileRename(P("file").c_str(), P("made/here/file").c_str()));
    EXPECT_FALSE(FileSystem_DirectoryIsEmpty(P("made/here").c_str(), false));
    EXPECT_EQ(FileSystem_FileErase(P("made/here/file").c_str()), 0u);
    // "made" still contains the empty folder "here", so the erase has to take subfolders along,
    // which File_RemoveDirectory refuses to do.
    EXPECT_EQ(FileSystem_DirectoryErase(P("made").c_str()), 0u);
    EXPECT_FALSE(FileSystem_FileExists(P("made").c_str()));
    EXPECT_FALSE(FileSystem_SetGroup(P("none").c_str(), "Everyone"));
    EXPECT_EQ(FileSystem_PathFixSlash("a\\b\\", false), "a/b");
    EXPECT_EQ(FileSystem_PathParseName("x/y.txt", true), "y");
    EXPECT_EQ(FileSystem_PathParseExtension("x/y.txt", true), ".txt");
    EXPECT_EQ(FileSystem_PathParseDirectory("x/y.txt"), "x/");
    // The two paths differ in case, separator and trailing slash, and still count as equal with
    // the flag set.
    EXPECT_TRUE(FileSystem_PathCompare("a/B", "a\\b\\", true));
    // Converting to a URL and back has to return the original path; the form of the URL in between
    // is left open.
    EXPECT_EQ(FileSystem_PathConvertFromUrl(FileSystem_PathConvertToUrl("/x/y").c_str()), "/x/y");
}

// Death tests run again in a child process from the start, so they make no temporary folders of their own.
TEST(FileOpsDeathTest, CopyNeedsAnAttempt) {
    // Zero attempts would mean returning without having tried anything, so it is treated as a
    // programming error. The check is made before the paths matter, which is why they need not
    // exist.
    EXPECT_EXIT(File_CopyWithProgress("/nonexistent/a", "/nonexistent/b", false, 0, nullptr, nullptr, nullptr),
                ::testing::ExitedWithCode(1),
                "ABORT - Assertion failed \\(attempts > 0\\) Number of attempts must be at least 1");
    EXPECT_EXIT(File_Exists(nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
}

} // namespace
