// tsan
// The file task types: through wf-run over temporary files (digests against sha1sum/sha256sum/sha512sum,
// signatures made by osslsigncode and elfsign, copies, moves, deletes, truncation, comparison), and on loose tasks
// of the engine for a cancel in the middle of a large copy.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "core/eventqueue.h"
#include "core/file.h"
#include "core/platform-file.h"
#include "support/signedfiles.h"
#include "workflow/taskfixture.h"
#include "workflow/tasks/filetasks.h"
#include "workflow/tasks/wfdocument.h"
#include "workflow/tasktypedef.h"

namespace {

namespace fs = std::filesystem;

// Each test appends these four Log tasks to its document as branch targets. Each message equals
// its task's name, so the line after "start" in the expected text tells which branch ran: "eq"
// after start means equalTo was taken, and no such line means that neither was.
const char *const kOutcomes = "eq: {type: Log, message: eq}\n"
                              "ne: {type: Log, message: ne}\n"
                              "yes: {type: Log, message: yes}\n"
                              "no: {type: Log, message: no}\n";

// Only a to f are raised, which is enough for a hex digest: "3fa9" becomes "3FA9", and digits pass
// through unchanged.
std::string Upper(std::string text) {
    for (char &c : text)
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

TEST(FileTasks, HashAgreesWithTheSystemToolsAndComparesWithoutCase) {
    xjqtest::TempFolder folder("filehash");
    // 200 * 1024 + 7 is 204807 bytes: three full steps take 196608 and leave 8199, so the last
    // read is a short one and the digest must cover it too.
    std::string big(200 * 1024 + 7, '\0'); // more than three 64 KiB steps
    // i * 131 alone would repeat every 256 bytes. The XOR with i >> 9 changes the pattern every
    // 512 bytes, so neighbouring 64 KiB steps hold different data and swapping them would change
    // the digest.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131) ^ (i >> 9));
    xjqtest::WriteText(folder / "empty", "");
    xjqtest::WriteText(folder / "small", "hello, world\n");
    xjqtest::WriteText(folder / "big", big);
    struct Tool {
        const char *algorithm;
        const char *peer;
    } tools[] = {{"sha1", "sha1sum"}, {"SHA256", "sha256sum"}, {"sha512", "sha512sum"}};
    // The tool prints the digest, blanks and then the path, so the text before the first blank is
    // the digest.
    auto peerDigest = [&](const char *peer, const char *name) {
        const std::string line = xjqtest::CommandOutput(std::string(peer) + " " + (folder / name).string());
        return line.substr(0, line.find(' '));
    };
    // Three files by three algorithms make nine runs. The empty file covers a digest taken over no
    // data at all, and "SHA256" in the table shows that the algorithm's name may be in capitals.
    for (const char *name : {"empty", "small", "big"})
        for (const Tool &tool : tools) {
            const std::string digest = peerDigest(tool.peer, name);
            // The expected digest goes in with capitals while the tool's is in lower case, so
            // reaching eq proves that case is ignored. The status must still report each as it is:
            // the actual one in lower case, the expected one as the document wrote it.
            const std::string expected = Upper(digest);
            EXPECT_EQ(wfdoc::Run(folder.Path(), std::string("start: {type: FileHash, path: '$D/") + name +
                                                    "', algorithm: " + tool.algorithm + ", expectedDigest: " +
                                                    expected + ", equalTo: eq, notEqualTo: ne}\n" + kOutcomes),
                      "start actualDigest=" + digest + " expectedDigest=" + expected + "\neq\nrc=0\n")
                << name << " " << tool.algorithm;
        }
    // The second row below passes this digest without its first digit, 39 of the 40 that sha1 has.
    // A digest that matches only in its tail must take the ne branch, and that is a result, not an
    // error: rc stays 0.
    const std::string small = peerDigest("sha1sum", "small");
    struct Row {
        std::string start;
        std::string expected;
    } rows[] = {
        // sha1 by default; without an expected digest only the actual one is reported.
        {"{type: FileHash, path: '$D/small', equalTo: eq, notEqualTo: ne}",
         "start actualDigest=" + small + " expectedDigest=\nrc=0\n"},
        {std::string("{type: FileHash, path: '$D/small', expectedDigest: '") + small.substr(1) +
             "', equalTo: eq, notEqualTo: ne}",
         "start actualDigest=" + small + " expectedDigest=" + small.substr(1) + "\nne\nrc=0\n"},
        {"{type: FileHash, path: '$D/small', algorithm: md4x, equalTo: eq, notEqualTo: ne}",
         "start!Task_Error_InvalidArg\nrc=1\n"},
        {"{type: FileHash, path: '$D/nothing', equalTo: eq, notEqualTo: ne}", "start!Platform_Error_Missing\nrc=1\n"},
        {"{type: FileHash, equalTo: eq}", "start!Task_Error_MissingArg\nrc=1\n"},
    };
    // In the rows that expect an error, "start!" is followed by the error's name and neither eq
    // nor ne appears: a file that could not be hashed counts as neither equal nor different.
    for (const Row &row : rows)
        EXPECT_EQ(wfdoc::Run(folder.Path(), std::string("start: ") + row.start + "\n" + kOutcomes), row.expected)
            << row.start;
}

// Each row starts from the same files: src.txt "source", other.txt "other!", ro.txt (read-only) "locked", a folder.
TEST(FileTasks, CopyMoveDeleteTruncateCompareAndExists) {
    struct Row {
        const char *start;
        const char *expected;
        // Looks at the folder after the run has ended. It is nullptr where the printed lines
        // already tell the whole outcome.
        std::function<void(const fs::path &)> check;
    } rows[] = {
        // A target naming a folder takes the source's name; its missing parents are made.
        {"{type: FileCopy, sourcePath: '$D/src.txt', targetPath: '$D/new/sub/'}", "start\nrc=0\n",
         [](const fs::path &d) {
             // The source's name was added behind the trailing slash, and neither new nor new/sub
             // existed before the run.
             EXPECT_EQ(xjqtest::ReadText(d / "new/sub/src.txt"), "source");
             EXPECT_TRUE(fs::exists(d / "src.txt"));
         }},
        {"{type: FileCopy, sourcePath: '$D/src.txt', targetPath: '$D/copy.txt', readOnly: 'true'}", "start\nrc=0\n",
         [](const fs::path &d) {
             // Only the owner's write bit is looked at. src.txt is writable, so its absence on the
             // copy must come from readOnly.
             EXPECT_EQ(fs::status(d / "copy.txt").permissions() & fs::perms::owner_write, fs::perms::none);
         }},
        // An existing read-only target is replaced, and (readOnly absent) takes the source's writable bits.
        {"{type: FileCopy, sourcePath: '$D/src.txt', targetPath: '$D/ro.txt'}", "start\nrc=0\n",
         [](const fs::path &d) {
             EXPECT_EQ(xjqtest::ReadText(d / "ro.txt"), "source");
             EXPECT_NE(fs::status(d / "ro.txt").permissions() & fs::perms::owner_write, fs::perms::none);
         }},
        {"{type: FileCopy, sourcePath: '$D/missing.txt', targetPath: '$D/copy.txt', failure: no}",
         "start!Platform_Error_Missing\nno\nrc=0\n",
         [](const fs::path &d) { EXPECT_FALSE(fs::exists(d / "copy.txt")); }},
        {"{type: FileMove, sourcePath: '$D/src.txt', targetPath: '$D/folder/'}", "start\nrc=0\n",
         [](const fs::path &d) {
             // A move is proved by both halves: the source is gone and its contents are under the
             // folder.
             EXPECT_FALSE(fs::exists(d / "src.txt"));
             EXPECT_EQ(xjqtest::ReadText(d / "folder/src.txt"), "source");
         }},
        // "move" false on the FileMove row copies.
        {"{type: FileMove, sourcePath: '$D/src.txt', targetPath: '$D/other.txt', move: 'false'}", "start\nrc=0\n",
         [](const fs::path &d) {
             // With move false the source must survive, and the existing other.txt must still be
             // overwritten.
             EXPECT_EQ(xjqtest::ReadText(d / "src.txt"), "source");
             EXPECT_EQ(xjqtest::ReadText(d / "other.txt"), "source");
         }},
        {"{type: FileDelete, path: '$D/ro.txt'}", "start\nrc=0\n",
         [](const fs::path &d) { EXPECT_FALSE(fs::exists(d / "ro.txt")); }},
        {"{type: FileDelete, path: '$D/missing.txt'}", "start\nrc=0\n", nullptr},
        {"{type: FileDelete, path: '$D/missing.txt', failIfMissing: 'true'}",
         "start!Platform_Error_AccessInvalid\nrc=1\n", nullptr},
        {"{type: FileDelete, path: '$D/folder'}", "start!Platform_Error_AccessDenied\nrc=1\n",
         [](const fs::path &d) { EXPECT_TRUE(fs::is_directory(d / "folder")); }},
        {"{type: FileExists, path: '$D/src.txt', exists: yes, missing: no}", "start\nyes\nrc=0\n", nullptr},
        {"{type: FileExists, path: '$D/folder/none', exists: yes, missing: no}", "start\nno\nrc=0\n", nullptr},
        {"{type: FileTruncate, path: '$D/other.txt', offset: '3'}", "start\nrc=0\n",
         [](const fs::path &d) { EXPECT_EQ(xjqtest::ReadText(d / "other.txt"), "oth"); }},
        {"{type: FileTruncate, path: '$D/missing.txt', offset: '3'}", "start!Platform_Error_Missing\nrc=1\n",
         [](const fs::path &d) { EXPECT_FALSE(fs::exists(d / "missing.txt")); }},
        {"{type: FileTruncate, path: '$D/other.txt'}", "start!Task_Error_MissingArg\nrc=1\n", nullptr},
        {"{type: FileCompare, sourcePath: '$D/src.txt', targetPath: '$D/ro.txt', equalTo: eq, notEqualTo: ne}",
         "start\nne\nrc=0\n", nullptr},
        {"{type: FileCompare, sourcePath: '$D/src.txt', targetPath: '$D/same/', equalTo: eq, notEqualTo: ne}",
         "start\neq\nrc=0\n", nullptr},
        {"{type: FileCompare, sourcePath: '$D/src.txt', targetPath: '$D/missing.txt', equalTo: eq, notEqualTo: ne}",
         "start!Platform_Error_Missing\nrc=1\n", nullptr},
    };
    // The rows move, delete and truncate their files, so each gets a folder of its own and none
    // depends on the order of the table.
    for (const Row &row : rows) {
        xjqtest::TempFolder folder("filetask");
        const fs::path d = folder.Path();
        // "source", "other!" and "locked" are all six bytes long. The FileCompare row of src.txt
        // against ro.txt therefore has to find the difference in the contents, and an overwritten
        // file can't be told by its length.
        xjqtest::WriteText(d / "src.txt", "source");
        xjqtest::WriteText(d / "other.txt", "other!");
        xjqtest::WriteText(d / "ro.txt", "locked");
        // The mode is set after the text is written, since an ordinary user could not open a 0444
        // file for writing.
        chmod((d / "ro.txt").c_str(), 0444);
        fs::create_directories(d / "folder");
        fs::create_directories(d / "same");
        // The same name and contents as src.txt, for the FileCompare row whose target is only
        // '$D/same/': it reaches eq only if the source's name is added to the folder.
        xjqtest::WriteText(d / "same/src.txt", "source");
        EXPECT_EQ(wfdoc::Run(d, std::string("start: ") + row.start + "\n" + kOutcomes), row.expected) << row.start;
        // A row with nullptr holds an empty std::function, and calling that would throw.
        if (row.check)
            row.check(d);
    }
}

// Signatures checked against the platform store, which trusts the test root through SSL_CERT_FILE.
TEST(FileTasks, AuthenticateAcceptsSignedExecutablesOnly) {
    xjqtest::TempFolder folder("fileauth");
    const fs::path d = folder.Path();
    ASSERT_EQ(xjqtest::SignPe(xjqtest::PeFixturePath("tiny64.exe"), d / "signed.exe"), 0);
    const fs::path elf = xjqtest::MakeElfProgram(d, "signed.elf");
    // Signs the program in place, so it has to come before the copy that becomes flipped.elf: that
    // copy must carry a signature that was good until a byte changed.
    ASSERT_EQ(xjqtest::SignElf(elf), 0);
    xjqtest::MakeElfProgram(d, "plain.elf");
    fs::copy_file(elf, d / "flipped.elf");
    {
        std::string bytes = xjqtest::ReadText(d / "flipped.elf");
        // Flips one bit a third of the way into the file and keeps the length, so only a check of
        // the contents can notice it.
        bytes[bytes.size() / 3] ^= 0x01;
        xjqtest::WriteText(d / "flipped.elf", bytes);
    }
    fs::copy_file(d / "signed.exe", d / "flipped.exe");
    {
        std::string bytes = xjqtest::ReadText(d / "flipped.exe");
        bytes[0x90] ^= 0x01;
        xjqtest::WriteText(d / "flipped.exe", bytes);
    }
    // missing.elf is never created. It takes the notValid branch with rc=0 and no error on start,
    // unlike FileHash, which ends with Platform_Error_Missing for a missing file.
    struct Row {
        const char *name;
        const char *outcome;
    } rows[] = {{"signed.exe", "yes"}, {"signed.elf", "yes"}, {"flipped.elf", "no"},
                {"flipped.exe", "no"}, {"plain.elf", "no"},   {"missing.elf", "no"}};
    const std::string env = "SSL_CERT_FILE=" + xjqtest::X509FixturePath("root.pem");
    for (const Row &row : rows)
        EXPECT_EQ(wfdoc::Run(d,
                             std::string("start: {type: FileAuthenticate, path: '$D/") + row.name +
                                 "', valid: yes, notValid: no}\n" + kOutcomes,
                             env, ""),
                  std::string("start\n") + row.outcome + "\nrc=0\n")
            << row.name;
}

// ---- On loose tasks ------------------------------------------------------------------------------------------------

class FileTaskCancelTest : public tasktest::TaskFixture {};

// A cancel in the middle of a large copy stops it at its next progress report: the task ends with the cancel alone
// (not the copy's own abort), and no target is left.
TEST_F(FileTaskCancelTest, CancelDuringALargeCopyEndsWithTheCancelOnly) {
    xjqtest::TempFolder folder("filecancel");
    const fs::path source = folder / "large.bin";
    {
        // One chunk of 1 MiB written 256 times gives a 256 MiB source, large enough that the copy
        // should still be running when the cancel comes.
        std::string chunk(1 << 20, 'x');
        FILE *out = fopen(source.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        for (int i = 0; i < 256; ++i)
            fwrite(chunk.data(), 1, chunk.size(), out);
        // Closing flushes what stdio still buffers, so the task finds the file at its full size.
        fclose(out);
    }
    const std::string args =
        "{\"sourcePath\": \"" + source.string() + "\", \"targetPath\": \"" + (folder / "copy.bin").string() + "\"}";
    Task *task = MakeLoose(args.c_str());
    Watch(task);
    Task_SetType(task, TaskTypeDef_FindBuiltin("FileCopy"));
    Task_Start(task);
    double progress = 0;
    // Waits for the first progress above 0, which shows that the copy is under way. Completion
    // ends the wait as well, or a copy that failed early would be waited for in vain.
    ASSERT_TRUE(RunUntil([&] {
        Dictionary_GetFloat64ByKey(Task_GetStatus(task), "progress", &progress);
        return progress > 0 || Task_IsCompleted(task);
    }));
    // Tells a copy that was too quick, or failed, from a cancel that did not work; the checks
    // below mean nothing in that case.
    ASSERT_FALSE(Task_IsCompleted(task)) << "the copy ended before it could be cancelled";
    EXPECT_TRUE(Task_Cancel(task));
    // The cancel is only a request here: the task completes later, while RunUntil goes on, so the
    // errors and the target are checked after this wait.
    ASSERT_TRUE(RunUntil([&] { return Task_IsCompleted(task); }));
    EXPECT_EQ(Task_GetErrorCount(task), 1);
    EXPECT_TRUE(Task_HasError(task, Task_Error_Cancelled));
    EXPECT_FALSE(fs::exists(folder / "copy.bin"));
    // The progress line is written at most once a second, not per chunk.
    EXPECT_LE(workflow->CountLog("Progress "), 3u);
}

// As root a deletion at restart leaves the file and writes its line to the drop-in (here in the test's folder).
TEST_F(FileTaskCancelTest, DeleteAtRestartLeavesTheFileForTheNextBoot) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    xjqtest::TempFolder folder("filereboot");
    xjqtest::WriteText(folder / "victim.txt", "v");
    // Set before the task starts, so that its line goes to the test's folder and not to the
    // system's own.
    Platform_SetRebootDeleteFolder(folder.Path().c_str());
    const std::string args = "{\"path\": \"" + (folder / "victim.txt").string() + "\", \"waitForReboot\": \"true\"}";
    Task *task = MakeLoose(args.c_str());
    Task_SetType(task, TaskTypeDef_FindBuiltin("FileDelete"));
    Task_Start(task);
    ASSERT_TRUE(RunUntil([&] { return Task_IsCompleted(task); }));
    Platform_SetRebootDeleteFolder(nullptr);
    // A deletion put off to the next boot counts as success: the task completes without an error
    // although the file is still there.
    EXPECT_EQ(Task_GetErrorCount(task), 0);
    EXPECT_TRUE(fs::exists(folder / "victim.txt"));
    // The line is the letter r, a blank, the path in double quotes and a newline. Searching for
    // it, not comparing the whole file, leaves room for other lines.
    EXPECT_NE(xjqtest::ReadText(folder / "xjq-delete-on-reboot.conf")
                  .find("r \"" + (folder / "victim.txt").string() + "\"\n"),
              std::string::npos);
    EXPECT_TRUE(workflow->CountLog("Erasing file on reboot (") > 0);
}

} // namespace
