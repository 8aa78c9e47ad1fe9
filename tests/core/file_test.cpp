// File objects: opening modes and their retries (with the pause replaced), the stream row, truncation, sharing
// between openers, the replace-by-rename write that keeps the old file, and refused access as another user.
#include "core/file.h"

#include "core/core.h"
#include "core/memstream.h"
#include "core/platform.h"

#include <gtest/gtest.h>

#include "tests/support/testutil.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using xjqtest::CountOf;
using xjqtest::ReadText;
using xjqtest::RunAsNobody;
using xjqtest::WriteText;

// The pauses the module asked for, instead of sleeping.
std::vector<uint32_t> g_pauses;
// Stands in for the real sleep, so a test can check how many pauses were asked for and how long
// each was, without waiting for them.
void RecordPause(uint32_t milliseconds) {
    g_pauses.push_back(milliseconds);
}

// Gives each test a fresh folder, an empty pause list and one closed File. The sleep function is
// set for the whole module rather than per File, so it is swapped in before the test body runs and
// put back in TearDown; File objects that a test creates for itself use the recorder too.
class FileTest : public xjqtest::FolderTest {
protected:
    FileTest() : FolderTest("xjq-file-") {}
    void SetUp() override {
        FolderTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here. Leaving early keeps file_ null, which TearDown allows for.
        if (HasFatalFailure())
            return;
        g_pauses.clear();
        File_SetSleepFunction(RecordPause);
        file_ = File_Create();
    }
    void TearDown() override {
        // file_ is null when SetUp stopped early or when a test has released it itself.
        // File_Release aborts on a null pointer, so the check is needed.
        if (file_ != nullptr)
            File_Release(&file_);
        File_SetSleepFunction(nullptr);
        FolderTest::TearDown();
    }

    // Runs the steps with log lines going to the console, and gives what was written there.
    std::string Logged(const std::function<void()> &steps) { return xjqtest::ConsoleLog(steps); }

    File *file_ = nullptr;
};

// Each row must fail on the first attempt. The kinds of failure differ: 2 when only the last name
// is missing, 3 when its folder is missing as well. FileMode_QuietMissing drops the log line but
// still returns false and sets the error.
TEST_F(FileTest, MissingFilesFailAtOnceWithTheMissingKind) {
    struct Row {
        const char *name;
        uint32_t mode;
        uint32_t error;
        bool logged;
    } rows[] = {
        {"missing", FileMode_ShareRead | FileMode_Read, 2, true},
        {"nofolder/missing", FileMode_ShareRead | FileMode_Read, 3, true},
        {"missing", FileMode_ShareRead | FileMode_Read | FileMode_QuietMissing, 2, false},
        // Write access through sharing alone does not create.
        {"missing", FileMode_ShareWrite, 2, true},
        // Read and write with append does not create either.
        {"missing", FileMode_Read | FileMode_Write | FileMode_Append, 2, true},
    };
    for (const Row &row : rows) {
        const std::string log = Logged([&] { EXPECT_FALSE(File_Open(file_, P(row.name).c_str(), row.mode)); });
        EXPECT_EQ(File_GetError(file_), static_cast<int32_t>(row.error)) << row.name << " " << row.mode;
        EXPECT_EQ(log.find("Unable to open file [") != std::string::npos, row.logged) << log;
        EXPECT_FALSE(File_IsOpen(file_));
        EXPECT_EQ(File_GetDescriptor(file_), -1);
        // A refused open must not leave an empty file behind, which matters for the rows that ask
        // for write access.
        EXPECT_FALSE(fs::exists(P(row.name)));
    }
    // Checked once after the loop: none of the five opens may have paused, so a missing file is
    // not treated like a locked one, which is retried.
    EXPECT_TRUE(g_pauses.empty());
}

TEST_F(FileTest, WritingCreatesTheFileWithItsFolders) {
    // Neither "new" nor "new/folder" exists yet. Read and write without append creates the file
    // and its parents, in contrast to the append row of the previous test.
    ASSERT_TRUE(
        File_Open(file_, P("new/folder/doc.json").c_str(), FileMode_Read | FileMode_Write | FileMode_ShareRead));
    EXPECT_TRUE(fs::is_directory(P("new/folder")));
    EXPECT_EQ(File_GetLength(file_), 0);
    EXPECT_EQ(File_GetPathOfOpen(file_), P("new/folder/doc.json"));
    const std::string data(100, 'x');
    int32_t count = 0;
    ASSERT_TRUE(File_Write(file_, data.data(), 100, &count));
    EXPECT_EQ(count, 100);
    // The length is the one seen at opening; the stream size is live.
    EXPECT_EQ(File_GetLength(file_), 0);
    int64_t size = 0;
    ASSERT_TRUE(File_GetStreamSize(file_, &size));
    EXPECT_EQ(size, 100);
    ASSERT_TRUE(File_Close(file_));
    EXPECT_EQ(File_GetDescriptor(file_), -1);

    // Reopened, the length is known; a path with '\' and "~" is canonical too.
    setenv("HOME", dir_.c_str(), 1);
    // HOME points at the test folder, so "~" expands to it, each '\' becomes '/' and the "." step
    // drops out. The reported path must equal the one from the first open.
    ASSERT_TRUE(File_Open(file_, "~\\new\\folder\\.\\doc.json", FileMode_ShareRead | FileMode_Read));
    EXPECT_EQ(File_GetLength(file_), 100);
    EXPECT_EQ(File_GetPathOfOpen(file_), P("new/folder/doc.json"));
    File_Close(file_);
}

// Three opens of one file: append adds to the end, truncate empties it at opening, and plain read
// and write keeps the content so that it can be cut explicitly.
TEST_F(FileTest, AppendAndTruncateModesPositionAndCut) {
    WriteText(P("log"), "0123456789");
    ASSERT_TRUE(File_Open(file_, P("log").c_str(), FileMode_Write | FileMode_Append | FileMode_ShareRead));
    int32_t count = 0;
    // The file holds ten digits and no seek is made, so the result of twelve bytes shows that
    // append mode itself puts the write at the end.
    ASSERT_TRUE(File_Write(file_, "AB", 2, &count));
    File_Close(file_);
    EXPECT_EQ(ReadText(P("log")), "0123456789AB");

    ASSERT_TRUE(File_Open(file_, P("log").c_str(), FileMode_Write | FileMode_Truncate));
    EXPECT_EQ(File_GetLength(file_), 0);
    ASSERT_TRUE(File_Write(file_, "new", 3, &count));
    File_Close(file_);
    EXPECT_EQ(ReadText(P("log")), "new");

    ASSERT_TRUE(File_Open(file_, P("log").c_str(), FileMode_Read | FileMode_Write));
    // Cuts "new" to its first byte, leaving "n" and a stream size of 1.
    ASSERT_TRUE(File_TruncateAt(file_, 1));
    int64_t size = 0;
    File_GetStreamSize(file_, &size);
    EXPECT_EQ(size, 1);
    // File_Truncate takes no offset, so the position is moved to the end, byte 1, beforehand. The
    // cut there must then leave the single remaining byte in place.
    ASSERT_TRUE(File_Seek(file_, 0, STREAM_SEEK_END));
    ASSERT_TRUE(File_Truncate(file_));
    File_Close(file_);
    EXPECT_EQ(ReadText(P("log")), "n");
}

// The holder is a second File in the same process, so the sharing rules have to work between File
// objects and not just between processes.
TEST_F(FileTest, LockedFilesAreRetriedWithALineForEachRetry) {
    WriteText(P("held"), "data");
    File *holder = File_Create();
    // Read and write without sharing: nobody else may open it.
    ASSERT_TRUE(File_Open(holder, P("held").c_str(), FileMode_Read | FileMode_Write));

    const std::string log = Logged([&] { EXPECT_FALSE(File_Open(file_, P("held").c_str(), 0x21)); });
    EXPECT_EQ(File_GetError(file_), 32);
    // A new File makes 20 attempts. A pause comes between attempts and not after the last one,
    // which gives 19 pauses of 1000 ms and retry lines numbered 0 to 18.
    EXPECT_EQ(g_pauses, std::vector<uint32_t>(19, 1000));
    EXPECT_EQ(CountOf(log, "Retrying open file (" + P("held") + ") ("), 19u);
    EXPECT_NE(log.find("Retrying open file (" + P("held") + ") (0) [Err: 32]"), std::string::npos);
    EXPECT_NE(log.find("Retrying open file (" + P("held") + ") (18) [Err: 32]"), std::string::npos);
    // The closing line gives the error twice, in decimal and as eight hex digits: 32 is 00000020.
    EXPECT_NE(log.find("Unable to open file [" + P("held") + "][00008000](32 : 00000020)"), std::string::npos);

    // One attempt: no pause at all.
    g_pauses.clear();
    // The number set here counts attempts, not repeats after the first one, so 1 means a single
    // try with no pause.
    File_SetRetries(file_, 1);
    EXPECT_FALSE(File_Open(file_, P("held").c_str(), 0x21));
    EXPECT_TRUE(g_pauses.empty());

    // A folder is never a File: refused on every attempt.
    File_SetRetries(file_, 3);
    fs::create_directory(P("folder"));
    EXPECT_FALSE(File_Open(file_, P("folder").c_str(), 0x21));
    EXPECT_EQ(File_GetError(file_), 5);
    // Three attempts give two pauses. The list was cleared before the single-attempt open, which
    // added nothing, so both belong to the folder.
    EXPECT_EQ(g_pauses.size(), 2u);

    // Once the holder lets go, the open succeeds.
    File_Release(&holder);
    EXPECT_EQ(holder, nullptr);
    EXPECT_TRUE(File_Open(file_, P("held").c_str(), 0x21));
}

// The low bits ask for access (1 read, 2 write) and the high bits grant it to others (0x20 read,
// 0x40 write). Two opens fit only if each grants what the other asks for: 0x22 then 0x21 fails
// because the reader does not grant the writing that the first already has.
TEST_F(FileTest, SharingModesBetweenFiles) {
    WriteText(P("doc"), "text");
    struct Row {
        uint32_t first, second;
        bool opens;
    } rows[] = {
        {0x21, 0x21, true},  // readers that let others read
        {0x22, 0x21, false}, // a writer denies writers, and a reader that denies writers cannot join it
        {0x62, 0x62, true},  // both let others read and write
        {0x03, 0x21, false}, // exclusive
        {0x21, 0x62, false}, // a reader that denies writing keeps writers out
    };
    for (const Row &row : rows) {
        File *first = File_Create();
        File *second = File_Create();
        // One attempt is enough, since the first File stays open throughout the row and waiting
        // could not change the answer.
        File_SetRetries(second, 1);
        ASSERT_TRUE(File_Open(first, P("doc").c_str(), row.first));
        EXPECT_EQ(File_Open(second, P("doc").c_str(), row.second), row.opens)
            << std::hex << row.first << " then " << row.second;
        // Both are released in every row, so no hold on the file carries over into the next pair
        // of modes.
        File_Release(&second);
        File_Release(&first);
    }
}

TEST_F(FileTest, StreamRowRoundTripsThroughTheStreamInterface) {
    ASSERT_TRUE(File_Open(file_, P("stream.bin").c_str(), FileMode_Read | FileMode_Write));
    // The stream is a view of the same open file, so reads and writes through either one move a
    // single shared position. The end-of-file check below depends on this: it reads through file_
    // after the stream has reached the end.
    Stream *stream = File_GetStream(file_);
    int32_t count = 0;
    ASSERT_TRUE(Stream_Write(stream, "header:", 7, &count));
    ASSERT_TRUE(Stream_Printf(stream, "%d-%s", 42, "tail"));
    int64_t position = 0;
    ASSERT_TRUE(Stream_Tell(stream, &position));
    // "header:" is 7 bytes and the formatted "42-tail" is 7 more, so the position and the size are
    // both 14.
    EXPECT_EQ(position, 14);
    int64_t size = 0;
    ASSERT_TRUE(Stream_GetSize(stream, &size));
    EXPECT_EQ(size, 14);
    EXPECT_TRUE(Stream_IsOpen(stream));

    ASSERT_TRUE(Stream_Seek(stream, 0, STREAM_SEEK_SET));
    char buffer[32] = {};
    // Peek must leave the position alone: the read that follows starts again at the 'h' and gets
    // all seven bytes.
    ASSERT_TRUE(Stream_Peek(stream, buffer, 6, &count));
    EXPECT_EQ(std::string(buffer, 6), "header");
    EXPECT_EQ(Stream_Read(stream, buffer, 7), 7);
    EXPECT_EQ(std::string(buffer, 7), "header:");
    ASSERT_TRUE(Stream_Seek(stream, -4, STREAM_SEEK_END));
    // Four bytes before the end of 14 is offset 10. A request for 32 bytes there is cut to the 4
    // that remain, and a short read counts as success.
    EXPECT_EQ(Stream_Read(stream, buffer, sizeof(buffer)), 4);
    EXPECT_EQ(std::string(buffer, 4), "tail");
    // At the end a read gives nothing and no error.
    EXPECT_FALSE(File_Read(file_, buffer, sizeof(buffer), &count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(File_GetError(file_), 0);
    EXPECT_TRUE(File_Write(file_, buffer, 0, &count));

    // The whole file copies into a memory stream.
    ASSERT_TRUE(Stream_Seek(stream, 0, STREAM_SEEK_SET));
    MemoryStream *memory = MemoryStream_Create();
    MemoryStream_SetGrowable(memory, true);
    // Reading the tail had left the source at its end, so it was wound back to 0 beforehand to
    // have all 14 bytes ahead of it.
    ASSERT_TRUE(Stream_Copy(MemoryStream_GetStream(memory), stream));
    EXPECT_EQ(MemoryStream_GetLength(memory), 14);
    MemoryStream_Release(&memory);

    ASSERT_TRUE(Stream_Flush(stream));
    ASSERT_TRUE(Stream_Close(stream));
    EXPECT_FALSE(Stream_IsOpen(stream));
    EXPECT_EQ(ReadText(P("stream.bin")), "header:42-tail");
}

// The out-parameters start with values that are not zero (count 9, position 5, seconds 1), so the
// zeros checked afterwards show that a refused call clears them.
TEST_F(FileTest, ClosedFilesRefuseWithTheirErrors) {
    char buffer[4];
    int32_t count = 9;
    const std::string log = Logged([&] {
        // A refused seek logs a line but leaves the error at 0, while read and write set it to 6.
        // Callers of File_Seek therefore have to look at its return value.
        EXPECT_FALSE(File_Seek(file_, 0, 0));
        EXPECT_EQ(File_GetError(file_), 0);
        EXPECT_FALSE(File_Read(file_, buffer, 4, &count));
        EXPECT_EQ(count, 0);
        EXPECT_EQ(File_GetError(file_), 6);
        EXPECT_FALSE(File_Write(file_, "x", 1, &count));
        EXPECT_EQ(File_GetError(file_), 6);
        int64_t position = 5;
        EXPECT_FALSE(File_Tell(file_, &position));
        EXPECT_EQ(position, 0);
        EXPECT_FALSE(File_Flush(file_));
        // Closing a File that is not open succeeds, so cleanup code may call it without asking
        // first.
        EXPECT_TRUE(File_Close(file_));
    });
    EXPECT_NE(log.find("No file handle is open - cannot seek"), std::string::npos);
    // The brackets hold the path of the open file, empty here because nothing was opened, and the
    // number in parentheses is the byte count asked for.
    EXPECT_NE(log.find("No file handle is open - cannot read [] (4)"), std::string::npos);
    EXPECT_NE(log.find("No file handle is open - cannot write [] (1)"), std::string::npos);
    EXPECT_NE(log.find("No file handle is open - cannot tell"), std::string::npos);
    EXPECT_NE(log.find("File."), std::string::npos);
    double seconds = 1;
    EXPECT_FALSE(File_GetModifiedTimeOfOpen(file_, &seconds));
    EXPECT_EQ(seconds, 0);
}

TEST_F(FileTest, ModifiedTimeOfTheOpenFile) {
    WriteText(P("dated"), "x");
    // The fraction .125 is one eighth, which a double holds exactly, so the comparison below can
    // ask for equality instead of nearness.
    const double when = 1650000000.125;
    ASSERT_TRUE(File_SetModifiedTime(P("dated").c_str(), when));
    ASSERT_TRUE(File_Open(file_, P("dated").c_str(), 0x21));
    double seconds = 0;
    ASSERT_TRUE(File_GetModifiedTimeOfOpen(file_, &seconds));
    EXPECT_EQ(seconds, when);
    // The File must be closed before it is opened again, because File_Open aborts when its File
    // still has a file open.
    File_Close(file_);
    // A time of exactly 0 counts as none.
    ASSERT_TRUE(File_SetModifiedTime(P("dated").c_str(), 0));
    ASSERT_TRUE(File_Open(file_, P("dated").c_str(), 0x21));
    EXPECT_FALSE(File_GetModifiedTimeOfOpen(file_, &seconds));
    EXPECT_NE(File_GetError(file_), 0);
}

TEST_F(FileTest, ReplacementKeepsTheOldFileUntilCommitted) {
    WriteText(P("doc.json"), "{\"old\":true}");
    // An unusual mode, so that the check after the commit shows the new file took over the old
    // one's permissions instead of default ones.
    chmod(P("doc.json").c_str(), 0640);
    // Counts what is in the test folder: 1 is the document alone, 2 is the document with the
    // unfinished replacement beside it.
    auto entries = [&] { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); };

    ASSERT_TRUE(File_OpenForReplace(file_, P("doc.json").c_str()));
    // The File reports the path of the document being replaced, although the bytes go to a
    // separate file until the commit.
    EXPECT_EQ(File_GetPathOfOpen(file_), P("doc.json"));
    int32_t count = 0;
    ASSERT_TRUE(File_Write(file_, "{\"new\":1}", 9, &count));
    // Until the commit, readers see the old document.
    EXPECT_EQ(ReadText(P("doc.json")), "{\"old\":true}");
    EXPECT_EQ(entries(), 2);
    // The commit also closes the File, which is why it can be opened again below without a
    // File_Close.
    ASSERT_TRUE(File_CommitReplace(file_));
    EXPECT_FALSE(File_IsOpen(file_));
    EXPECT_EQ(ReadText(P("doc.json")), "{\"new\":1}");
    EXPECT_EQ(entries(), 1);
    struct stat st {};
    stat(P("doc.json").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Closing (or releasing) without the commit abandons the new text.
    ASSERT_TRUE(File_OpenForReplace(file_, P("doc.json").c_str()));
    File_Write(file_, "partial", 7, &count);
    ASSERT_TRUE(File_Close(file_));
    ASSERT_TRUE(File_OpenForReplace(file_, P("doc.json").c_str()));
    File_Write(file_, "partial", 7, &count);
    // Release sets file_ to null, so a new File is created before the next part, and the entry
    // count of 1 covers both abandoned replacements.
    File_Release(&file_);
    EXPECT_EQ(ReadText(P("doc.json")), "{\"new\":1}");
    EXPECT_EQ(entries(), 1);

    // A new document in a new folder; a link is kept and what it leads to is replaced.
    file_ = File_Create();
    ASSERT_TRUE(File_OpenForReplace(file_, P("made/doc.yaml").c_str()));
    File_Write(file_, "a: 1\n", 5, &count);
    ASSERT_TRUE(File_CommitReplace(file_));
    EXPECT_EQ(ReadText(P("made/doc.yaml")), "a: 1\n");
    fs::create_symlink("doc.yaml", P("made/link.yaml"));
    ASSERT_TRUE(File_OpenForReplace(file_, P("made/link.yaml").c_str()));
    File_Write(file_, "b: 2\n", 5, &count);
    ASSERT_TRUE(File_CommitReplace(file_));
    // A rename onto the link's own path would have turned the link into a plain file. The link has
    // to be resolved first and the rename done on doc.yaml.
    EXPECT_TRUE(fs::is_symlink(P("made/link.yaml")));
    EXPECT_EQ(ReadText(P("made/doc.yaml")), "b: 2\n");

    // A read-only document and a folder are refused.
    chmod(P("doc.json").c_str(), 0444);
    // A rename needs write access to the folder, not to the file it replaces, so the system would
    // let this through. The refusal has to come from File_OpenForReplace.
    EXPECT_FALSE(File_OpenForReplace(file_, P("doc.json").c_str()));
    EXPECT_EQ(File_GetError(file_), 5);
    EXPECT_FALSE(File_OpenForReplace(file_, P("made").c_str()));
    EXPECT_EQ(File_GetError(file_), 5);
}

TEST_F(FileTest, ReplacementThatRunsOutOfSpaceLeavesTheOldFile) {
    WriteText(P("doc.xml"), "<old/>");
    // A child limited to 4 KiB of file size stands in for a full disk: the write fails part-way.
    const pid_t child = fork();
    if (child == 0) {
        // By default, going over the size limit kills the process with SIGXFSZ. With the signal
        // ignored the write returns an error instead, which is the path under test.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_FSIZE, &limit);
        File *file = File_Create();
        if (!File_OpenForReplace(file, P("doc.xml").c_str()))
            _exit(1);
        const std::string big(10000, 'n');
        int32_t count = 0;
        const bool wrote = File_Write(file, big.data(), static_cast<uint32_t>(big.size()), &count);
        // Of the 10000 bytes asked for, 4096 fit. The write must return false, still report those
        // 4096 in count, and set an error.
        if (wrote || count != 4096 || File_GetError(file) == 0)
            _exit(2);
        // The writer gives up without committing.
        File_Release(&file);
        // _exit ends the child without running the test program's own exit handlers a second time.
        // The codes tell the parent what failed: 1 the open, 2 the result of the write.
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadText(P("doc.xml")), "<old/>");
    // One entry means the child's release also removed its partly written replacement.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileTest, RefusedAccessIsReportedAsAnotherUser) {
    WriteText(P("root-owned"), "data");
    chmod(P("root-owned").c_str(), 0644);
    fs::create_directory(P("closed"));
    chmod(P("closed").c_str(), 0755);
    const int code = RunAsNobody([&] {
        File *file = File_Create();
        File_SetRetries(file, 2);
        int result = 0;
        // Each step has its own result number, so the exit code names the one that went wrong.
        // Mode 0644 denies writing to others but allows reading; the folder's 0755 denies creating
        // files in it. The comma expression closes the File before the third step, since opening
        // an open File aborts.
        if (File_Open(file, P("root-owned").c_str(), 0x22) || File_GetError(file) != 5)
            result = 1;
        else if (!File_Open(file, P("root-owned").c_str(), 0x21))
            result = 2;
        else if (File_Close(file), File_Open(file, P("closed/new").c_str(), 0x0A) || File_GetError(file) != 5)
            result = 3;
        else if (File_OpenForReplace(file, P("root-owned").c_str()) || File_GetError(file) != 5)
            result = 4;
        File_Release(&file);
        return result;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadText(P("root-owned")), "data");
    EXPECT_FALSE(fs::exists(P("closed/new")));
}

// Death tests run again in a child process from the start, so they make no temporary folders of their own.
TEST(FileDeathTest, ProgrammingErrorsStop) {
    File *file = File_Create();
    // EXPECT_EXIT runs the call in a child process, so the abort ends only that child and this
    // File stays usable for the next checks. A mode that asks for no access at all is refused, and
    // so is the text flag on its own.
    EXPECT_EXIT(File_Open(file, "/nonexistent/x", 0), ::testing::ExitedWithCode(1), "ABORT - Unknown mode \\[0\\]");
    EXPECT_EXIT(File_Open(file, "/nonexistent/x", FileMode_Text), ::testing::ExitedWithCode(1),
                "ABORT - Unknown mode \\[4\\]");
    // Kept open on purpose for the next two checks: opening over an open file, and committing a
    // File that was not opened for replacement.
    ASSERT_TRUE(File_Open(file, "/dev/null", FileMode_Write));
    EXPECT_EXIT(File_Open(file, "/nonexistent/y", FileMode_Write), ::testing::ExitedWithCode(1),
                "ABORT - Assertion failed \\(file->fd == -1\\) Previous file \\[/dev/null\\] must be closed before "
                "opening \\[/nonexistent/y\\]");
    EXPECT_EXIT(File_CommitReplace(file), ::testing::ExitedWithCode(1), "ABORT - Assertion failed");
    File_Release(&file);
    File *none = nullptr;
    EXPECT_EXIT(File_Release(&none), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    // A block of zeros, aligned and static, is passed off as a File. The expected message shows
    // that the object's class is checked before the call goes on to its null arguments.
    alignas(16) static char other[256] = {};
    EXPECT_EXIT(File_Read(reinterpret_cast<File *>(other), nullptr, 0, nullptr), ::testing::ExitedWithCode(1),
                "ABORT - Class mismatch");
}

} // namespace
