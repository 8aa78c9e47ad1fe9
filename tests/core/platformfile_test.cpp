// The platform file primitives: status modes, attributes, times to the nanosecond, listings, copies and moves that
// replace a target only when complete, sharing locks between openers, free space, links and refused access.
#include "core/platform-file.h"

#include "core/platform.h"

#include <gtest/gtest.h>

#include "tests/support/smalldisk.h"
#include "tests/support/testutil.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using xjqtest::ReadText;
using xjqtest::RunAsNobody;
using xjqtest::WriteText;

// Other users must reach the fixtures of the refused-access tests.
class PlatformFileTest : public xjqtest::FolderTest {
protected:
    // Each test works in the folder dir_, and P() turns a name into an absolute path inside it, so
    // tests can count the folder's entries to prove that nothing else was left there.
    PlatformFileTest() : FolderTest("xjq-pfile-") {}
};

// The record's mode joins type bits to the nine permission bits: 0x4000 for a folder, 0xA000 for a
// link, and none for a regular file. The three stat calls differ only in how they treat a link, so
// one link is put through all of them.
TEST_F(PlatformFileTest, StatReportsTypeAndPermissionBits) {
    WriteText(P("setup.EXE"), "x");
    // chmod sets the exact bits, where the mode a file is created with would depend on the umask
    // of whoever runs the test.
    chmod(P("setup.EXE").c_str(), 0555);
    fs::create_directory(P("folder"));
    chmod(P("folder").c_str(), 0777);
    fs::create_directory_symlink(P("folder"), P("link"));
    fs::create_symlink(P("missing"), P("broken"));

    FileStatus status;
    ASSERT_TRUE(Platform_StatBase(P("setup.EXE").c_str(), &status));
    // 0555 octal is 0x16D, so a regular file shows its permissions with no type bit above them.
    EXPECT_EQ(status.mode, 0x16D);
    EXPECT_EQ(status.size, 1);
    EXPECT_EQ(status.links, 1);
    ASSERT_TRUE(Platform_StatBase(P("folder").c_str(), &status));
    EXPECT_EQ(status.mode, 0x41FF);
    // A link to a folder: both bits through the base form, the link alone through LStat, the folder through Stat.
    ASSERT_TRUE(Platform_StatBase(P("link").c_str(), &status));
    // 0xE1FF is 0xA000 for the link, 0x4000 for the folder it leads to and 0x1FF (0777) for the
    // permissions, all or-ed together.
    EXPECT_EQ(status.mode, 0xE1FF);
    ASSERT_TRUE(Platform_LStat(P("link").c_str(), &status));
    EXPECT_EQ(status.mode, 0xA1FF);
    ASSERT_TRUE(Platform_Stat(P("link").c_str(), &status));
    EXPECT_EQ(status.mode, 0x41FF);

    // A broken link exists as itself, and Stat clears the record.
    EXPECT_TRUE(Platform_PathExistsNoFollow(P("broken").c_str()));
    // A value planted here would survive a failing call that left the record alone, so the zeroes
    // below prove that it is cleared.
    status.size = 77;
    EXPECT_FALSE(Platform_Stat(P("broken").c_str(), &status));
    EXPECT_EQ(status.size, 0);
    EXPECT_EQ(status.mode, 0);
    // Code 2 stands for a last name that does not resolve. Code 3, two lines on, is for a folder
    // missing earlier in the path, and callers can tell the two apart.
    EXPECT_EQ(Platform_GetLastError(), 2u);
    EXPECT_FALSE(Platform_LStat(P("nowhere/file").c_str(), &status));
    EXPECT_EQ(Platform_GetLastError(), 3u);
}

// Attributes are worked out from three sources: write permission gives read-only, a leading dot in
// the name gives hidden, and the file type gives folder or link. The link row points at a plain
// file and still expects the link bit alone, so the link is not followed.
TEST_F(PlatformFileTest, AttributesFollowPermissionsNamesAndTypes) {
    WriteText(P("plain"), "x");
    WriteText(P(".hidden"), "x");
    fs::create_directory(P("folder"));
    fs::create_symlink(P("plain"), P("link"));

    struct Row {
        const char *name;
        uint32_t attributes;
    } rows[] = {{"plain", 0},
                {".hidden", FileAttributes_Hidden},
                {"folder", FileAttributes_Folder},
                {"link", FileAttributes_Link}};
    for (const Row &row : rows) {
        // Starting from 99 shows that the call really stores a result, which matters most for the
        // plain file, whose right answer is 0.
        uint32_t attributes = 99;
        ASSERT_TRUE(Platform_GetAttributes(-1, P(row.name).c_str(), &attributes)) << row.name;
        EXPECT_EQ(attributes, row.attributes) << row.name;
    }

    // Read-only takes write from everyone; clearing it gives the owner write again.
    chmod(P("plain").c_str(), 0664);
    // The file starts at 0664, so clearing only the owner's write bit would give 0464 and fail the
    // check for 0444.
    ASSERT_TRUE(Platform_SetAttributes(-1, P("plain").c_str(), FileAttributes_ReadOnly));
    struct stat st {};
    stat(P("plain").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    uint32_t attributes = 0;
    ASSERT_TRUE(Platform_GetAttributes(-1, P("plain").c_str(), &attributes));
    EXPECT_EQ(attributes, static_cast<uint32_t>(FileAttributes_ReadOnly));
    // The round trip is not lossless: 0664 became 0444, and 0444 plus the owner's write bit is
    // 0644. The group's write permission does not come back.
    ASSERT_TRUE(Platform_SetAttributes(-1, P("plain").c_str(), 0));
    stat(P("plain").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Through a descriptor, with the path naming it.
    const int fd = open(P(".hidden").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Hidden comes from the name, which a descriptor does not carry, so the path is passed along
    // with it.
    ASSERT_TRUE(Platform_GetAttributes(fd, P(".hidden").c_str(), &attributes));
    EXPECT_EQ(attributes, static_cast<uint32_t>(FileAttributes_Hidden));
    // A mode of 0 is refused as a bad argument instead of taking all access away. The null path is
    // not the cause, since the same call with 0600 succeeds next.
    EXPECT_FALSE(Platform_SetModeOfPath(fd, nullptr, 0));
    EXPECT_EQ(Platform_GetLastError(), 87u);
    ASSERT_TRUE(Platform_SetModeOfPath(fd, nullptr, 0600));
    close(fd);
    stat(P(".hidden").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_FALSE(Platform_GetAttributes(-1, P("missing").c_str(), &attributes));
    EXPECT_EQ(Platform_GetLastError(), 2u);
}

// Near 1.7e9 neighbouring doubles lie about 238 ns apart, coarser than the nanoseconds a file time
// can hold. Every value here can therefore survive the trip to the file and back bit for bit,
// which is why the test compares with EXPECT_EQ and no tolerance.
TEST_F(PlatformFileTest, PreciseTimesComeBackAsTheSameDouble) {
    WriteText(P("dated"), "x");
    const double times[] = {1700000000.123456789, 1600000000.5,      1234567890.000001,
                            2000000000.999999999, 946684800.0000005, 86400.25};
    for (double t : times) {
        // Of the three pointers the last is the write time and the one before it the access time;
        // a null pointer leaves that time out of the call.
        ASSERT_TRUE(Platform_SetFileTimesPrecise(P("dated").c_str(), -1, nullptr, nullptr, &t));
        double write = 0;
        ASSERT_TRUE(Platform_GetFileTimesPrecise(P("dated").c_str(), -1, nullptr, nullptr, &write));
        EXPECT_EQ(write, t) << std::fixed << t;
    }
    // The access time stays when only the write time is set; a negative time is refused.
    const double access = 1500000000.75;
    ASSERT_TRUE(Platform_SetFileTimesPrecise(P("dated").c_str(), -1, nullptr, &access, nullptr));
    const double write = 1700000001.5;
    // Nothing reads the file's content between setting and checking the access time, because a
    // read may itself move that time.
    ASSERT_TRUE(Platform_SetFileTimesPrecise(P("dated").c_str(), -1, nullptr, nullptr, &write));
    double readAccess = 0;
    ASSERT_TRUE(Platform_GetFileTimesPrecise(P("dated").c_str(), -1, nullptr, &readAccess, nullptr));
    EXPECT_EQ(readAccess, access);
    const double negative = -1;
    EXPECT_FALSE(Platform_SetFileTimesPrecise(P("dated").c_str(), -1, nullptr, nullptr, &negative));
    EXPECT_EQ(Platform_GetLastError(), 87u);

    // Calendar fields are UTC both ways.
    struct tm fields {};
    // struct tm counts years from 1900 and months from 0, so 101 and 8 mean September 2001.
    fields.tm_year = 2001 - 1900;
    fields.tm_mon = 8;
    fields.tm_mday = 9;
    fields.tm_hour = 1;
    fields.tm_min = 46;
    fields.tm_sec = 40;
    ASSERT_TRUE(Platform_SetFileTimes(P("dated").c_str(), -1, false, nullptr, nullptr, &fields));
    struct tm back {};
    ASSERT_TRUE(Platform_GetFileTimes(P("dated").c_str(), -1, false, nullptr, nullptr, &back));
    EXPECT_EQ(back.tm_year, fields.tm_year);
    EXPECT_EQ(back.tm_mday, 9);
    EXPECT_EQ(back.tm_hour, 1);
    EXPECT_EQ(back.tm_sec, 40);
    // The field comes back as -1, not the 0 that was passed in, so the two structures must not be
    // compared as a whole.
    EXPECT_EQ(back.tm_isdst, -1);
    double seconds = 0;
    ASSERT_TRUE(Platform_GetFileTimesPrecise(P("dated").c_str(), -1, nullptr, nullptr, &seconds));
    // 2001-09-09 01:46:40 UTC is second 1000000000. This check is needed beside the field
    // comparison: if both directions applied the same local offset, the fields would still agree
    // while the stored time was wrong.
    EXPECT_EQ(seconds, 1000000000.0);
}

// Matching has two modes: a pattern with wildcards ignores case, while a plain name must match
// exactly. The files mix upper and lower case so that each mode gives a different answer.
TEST_F(PlatformFileTest, ListingsMatchPatternsWithoutRegardToCase) {
    WriteText(P("a.txt"), "1");
    WriteText(P("B.TXT"), "");
    WriteText(P("c.bin"), std::string(5000, 'c'));
    fs::create_directory(P("sub"));

    // Collects the names one pattern finds. The set makes the order irrelevant, since a folder is
    // not listed in any fixed order, and a search that finds nothing gives an empty set with no
    // handle to close.
    auto list = [&](const std::string &pattern) {
        std::set<std::string> names;
        DirectoryEntry entry;
        PlatformFindHandle handle = nullptr;
        if (!Platform_FindFirst(pattern.c_str(), &entry, &handle))
            return names;
        // FindFirst has already filled the entry with the first match, so the body must run once
        // before FindNext is asked for more.
        do {
            names.insert(entry.name);
        } while (Platform_FindNext(handle, &entry));
        // FindNext returns false both at the end and on an error; code 18 marks the plain end. It
        // is read before the handle is closed, so that no later call stands between the two.
        EXPECT_EQ(Platform_GetLastError(), 18u);
        EXPECT_TRUE(Platform_FindClose(&handle));
        // Closing takes the handle's address and sets it to null, so a stale handle cannot be used
        // again.
        EXPECT_EQ(handle, nullptr);
        return names;
    };
    EXPECT_EQ(list(P("*")), (std::set<std::string>{".", "..", "a.txt", "B.TXT", "c.bin", "sub"}));
    // The pattern *.* also matches names without a dot, such as "sub", so it lists the same as a
    // lone star.
    EXPECT_EQ(list(P("*.*")), list(P("*")));
    EXPECT_EQ(list(P("*.txt")), (std::set<std::string>{"a.txt", "B.TXT"}));
    EXPECT_EQ(list(P("?.BIN")), (std::set<std::string>{"c.bin"}));
    // A name without wildcards is itself, exactly; a backslash separates as well.
    EXPECT_EQ(list(dir_.string() + "\\c.bin"), (std::set<std::string>{"c.bin"}));
    // Only c.bin exists, and without a wildcard the different case is enough for no match.
    EXPECT_TRUE(list(P("C.BIN")).empty());

    DirectoryEntry entry;
    PlatformFindHandle handle = nullptr;
    ASSERT_TRUE(Platform_FindFirst(P("c.bin").c_str(), &entry, &handle));
    EXPECT_EQ(entry.size, 5000u);
    // An assertion, because the next line divides by this value. The allocated size is the file
    // size rounded up to whole clusters: with 4096-byte clusters, 5000 bytes take 8192.
    ASSERT_GT(entry.clusterSize, 1);
    EXPECT_EQ(entry.allocatedSize % static_cast<uint64_t>(entry.clusterSize), 0u);
    EXPECT_GE(entry.allocatedSize, 5000u);
    // An exact name has one match at most, so the search ends after the first entry.
    EXPECT_FALSE(Platform_FindNext(handle, &entry));
    Platform_FindClose(&handle);
    ASSERT_TRUE(Platform_FindFirst(P("B.TXT").c_str(), &entry, &handle));
    // Rounding up from zero stays at zero: an empty file takes no cluster.
    EXPECT_EQ(entry.allocatedSize, 0u);
    Platform_FindClose(&handle);

    EXPECT_FALSE(Platform_FindFirst(P("*.none").c_str(), &entry, &handle));
    // The folder exists but nothing in it matches, which gives 2; the search below in a folder
    // that does not exist gives 3. In the first case the handle is checked to be null, so there is
    // nothing to close.
    EXPECT_EQ(Platform_GetLastError(), 2u);
    EXPECT_EQ(handle, nullptr);
    EXPECT_FALSE(Platform_FindFirst(P("missing/*").c_str(), &entry, &handle));
    EXPECT_EQ(Platform_GetLastError(), 3u);
    EXPECT_FALSE(Platform_FindClose(nullptr));
}

// The copy must look like its source in content, permissions and write time, and a target that
// already exists must stay whole until the new bytes are all there. The refusals come after the
// successful copy, and a count of the folder's entries closes the test.
TEST_F(PlatformFileTest, CopyKeepsModeAndTimeAndReplacesOnlyWhenComplete) {
    WriteText(P("source"), std::string(300000, 's'));
    chmod(P("source").c_str(), 0750);
    const double when = 1600000000.25;
    ASSERT_TRUE(Platform_SetFileTimesPrecise(P("source").c_str(), -1, nullptr, nullptr, &when));

    int64_t lastDone = 0, lastTotal = 0;
    // The callback captures nothing and reaches the counters through the user pointer, which the
    // copy hands back on each call. Returning true lets the copy go on; false cancels it.
    auto track = [](void *user, int64_t done, int64_t total) {
        auto *pair = static_cast<std::pair<int64_t *, int64_t *> *>(user);
        *pair->first = done;
        *pair->second = total;
        return true;
    };
    std::pair<int64_t *, int64_t *> seen{&lastDone, &lastTotal};
    ASSERT_TRUE(Platform_CopyFile(P("source").c_str(), P("copy").c_str(), 0, track, &seen));
    EXPECT_EQ(ReadText(P("copy")), ReadText(P("source")));
    // The final report must have done equal to total, so a caller's progress display ends at 100
    // percent.
    EXPECT_EQ(lastDone, 300000);
    EXPECT_EQ(lastTotal, 300000);
    struct stat st {};
    stat(P("copy").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    double copied = 0;
    Platform_GetFileTimesPrecise(P("copy").c_str(), -1, nullptr, nullptr, &copied);
    EXPECT_EQ(copied, when);

    // Fail-if-exists refuses and leaves the target alone.
    WriteText(P("existing"), "old");
    EXPECT_FALSE(
        Platform_CopyFile(P("source").c_str(), P("existing").c_str(), FILE_COPY_FAIL_IF_EXISTS, nullptr, nullptr));
    EXPECT_EQ(Platform_GetLastError(), 80u);
    // A cancelled copy fails with the cancellation error and leaves the old target and no temporary file.
    auto cancel = [](void *, int64_t, int64_t) { return false; };
    // The flags are 0, so replacing is allowed here, and only the cancellation can be what keeps
    // the old content in place.
    EXPECT_FALSE(Platform_CopyFile(P("source").c_str(), P("existing").c_str(), 0, cancel, nullptr));
    EXPECT_EQ(Platform_GetLastError(), FILE_ERROR_REQUEST_ABORTED);
    EXPECT_EQ(ReadText(P("existing")), "old");
    // Folders and missing sources are refused.
    fs::create_directory(P("folder"));
    EXPECT_FALSE(Platform_CopyFile(P("folder").c_str(), P("x").c_str(), 0, nullptr, nullptr));
    EXPECT_EQ(Platform_GetLastError(), 5u);
    EXPECT_FALSE(Platform_CopyFile(P("missing").c_str(), P("x").c_str(), 0, nullptr, nullptr));
    EXPECT_EQ(Platform_GetLastError(), 2u);

    size_t entries = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir_))
        entries++;
    // The four are source, copy, existing and folder. Neither refused copy may have created x, and
    // the cancelled one may not leave its partial file.
    EXPECT_EQ(entries, 4u) << "a temporary file was left behind";
}

// A clone is a new, writable file with the source's bytes, or nothing: an existing target, a folder, a missing
// source and a disk too small leave nothing behind.
TEST_F(PlatformFileTest, CloneMakesAWholeWritableCopyOrNothing) {
    WriteText(P("source"), std::string(300000, 's'));
    // The source has no write bit at all, so the clone cannot be writable merely by inheriting the
    // mode.
    chmod(P("source").c_str(), 0440);
    ASSERT_TRUE(Platform_CloneFile(P("source").c_str(), P("clone").c_str()));
    EXPECT_EQ(ReadText(P("clone")), ReadText(P("source")));
    struct stat st {};
    stat(P("clone").c_str(), &st);
    // 0440 with the owner's write bit added gives 0640; the group's bits stay as they were.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    WriteText(P("existing"), "old");
    // Unlike a copy with flags 0, a clone does not replace an existing target.
    EXPECT_FALSE(Platform_CloneFile(P("source").c_str(), P("existing").c_str()));
    EXPECT_EQ(Platform_GetLastError(), 80u);
    EXPECT_EQ(ReadText(P("existing")), "old");
    fs::create_directory(P("folder"));
    EXPECT_FALSE(Platform_CloneFile(P("folder").c_str(), P("x").c_str()));
    EXPECT_EQ(Platform_GetLastError(), 5u);
    EXPECT_FALSE(Platform_CloneFile(P("missing").c_str(), P("x").c_str()));
    EXPECT_EQ(Platform_GetLastError(), 2u);
    size_t entries = 0;
    for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir_))
        entries++;
    // The four are source, clone, existing and folder.
    EXPECT_EQ(entries, 4u) << "a temporary file was left behind";

    // The 40000-byte source takes ten 4096-byte pages, 40960 of the 65536 bytes. The 24576 left
    // are too few for a second copy, so the clone fails part of the way and not at its first byte.
    xjqtest::SmallDisk disk(P("small"), "64k");
    if (!disk.Mounted())
        GTEST_SKIP() << "mounting a small tmpfs is not allowed here (it needs root)";
    WriteText(P("small/source"), std::string(40000, 's'));
    EXPECT_FALSE(Platform_CloneFile(P("small/source").c_str(), P("small/clone").c_str()));
    EXPECT_EQ(Platform_GetLastError(), 112u);
    // Only the source may remain: the partly written clone has to be removed after the disk filled
    // up.
    EXPECT_EQ(std::distance(fs::directory_iterator(P("small")), fs::directory_iterator()), 1);
}

// Within one file system a move needs no copying; across two it must copy and then delete, and the
// caller has to allow that by flag. The test covers the simple cases in its own folder first and
// then moves a tree in from /dev/shm.
TEST_F(PlatformFileTest, MoveHonoursReplaceAndCopiesTreesAcrossFileSystems) {
    WriteText(P("a"), "A");
    WriteText(P("b"), "B");
    EXPECT_FALSE(Platform_MoveFile(P("a").c_str(), P("b").c_str(), 0, nullptr, nullptr));
    // A move reports an existing target as 183, where a copy or clone reports 80; callers that
    // test the code must know which one they called.
    EXPECT_EQ(Platform_GetLastError(), 183u);
    ASSERT_TRUE(Platform_MoveFile(P("a").c_str(), P("b").c_str(), FILE_MOVE_REPLACE_EXISTING, nullptr, nullptr));
    EXPECT_EQ(ReadText(P("b")), "A");
    EXPECT_FALSE(fs::exists(P("a")));
    EXPECT_FALSE(Platform_MoveFile(P("a").c_str(), P("c").c_str(), 0, nullptr, nullptr));
    EXPECT_EQ(Platform_GetLastError(), 2u);

    if (!fs::is_directory("/dev/shm"))
        GTEST_SKIP() << "no /dev/shm";
    // mkdtemp writes the chosen name over the X characters, so this must be an array that can be
    // changed, not a pointer to a literal.
    char pattern[] = "/dev/shm/xjq-pfile-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path shm = pattern;
    struct stat a {
    }, b{};
    stat(shm.c_str(), &a);
    stat(dir_.c_str(), &b);
    // Equal device numbers mean one file system, where the refusal and the copying below would not
    // occur. The new folder lies outside dir_ and is removed before the skip, which returns from
    // the test at once.
    if (a.st_dev == b.st_dev) {
        fs::remove_all(shm);
        GTEST_SKIP() << "/dev/shm and /tmp are one file system";
    }
    fs::create_directories(shm / "tree/sub");
    WriteText(shm / "tree/sub/data", std::string(70000, 'd'));
    chmod((shm / "tree/sub/data").c_str(), 0640);
    // The link holds relative text, so after the move it leads to the moved data and not back to
    // the old place.
    fs::create_symlink("sub/data", shm / "tree/link");
    const double when = 1500000000.5;
    Platform_SetFileTimesPrecise((shm / "tree/sub/data").c_str(), -1, nullptr, nullptr, &when);

    // Without permission to copy, a move across file systems is refused.
    EXPECT_FALSE(Platform_MoveFile((shm / "tree").c_str(), P("tree").c_str(), 0, nullptr, nullptr));
    // Code 17 tells the caller that a copy would be needed. The tree must still be whole
    // afterwards, as the same move is repeated with the flag.
    EXPECT_EQ(Platform_GetLastError(), 17u);
    int64_t total = 0;
    auto track = [](void *user, int64_t, int64_t all) {
        *static_cast<int64_t *>(user) = all;
        return true;
    };
    ASSERT_TRUE(Platform_MoveFile((shm / "tree").c_str(), P("tree").c_str(),
                                  FILE_MOVE_COPY_ALLOWED | FILE_MOVE_WRITE_THROUGH, track, &total));
    // The total covers the file bytes of the whole tree. The folders and the link add nothing, so
    // it is exactly the 70000 of data.
    EXPECT_EQ(total, 70000);
    EXPECT_FALSE(fs::exists(shm / "tree"));
    EXPECT_EQ(ReadText(P("tree/sub/data")), std::string(70000, 'd'));
    // The link arrives as a link with the same text, not as a second copy of the file.
    EXPECT_EQ(fs::read_symlink(P("tree/link")), "sub/data");
    struct stat st {};
    stat(P("tree/sub/data").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    double moved = 0;
    Platform_GetFileTimesPrecise(P("tree/sub/data").c_str(), -1, nullptr, nullptr, &moved);
    EXPECT_EQ(moved, when);

    // A cancelled move across file systems leaves the source and nothing at the target.
    WriteText(shm / "file", "payload");
    auto cancel = [](void *, int64_t, int64_t) { return false; };
    EXPECT_FALSE(Platform_MoveFile((shm / "file").c_str(), P("file").c_str(), FILE_MOVE_COPY_ALLOWED, cancel, nullptr));
    EXPECT_EQ(Platform_GetLastError(), FILE_ERROR_REQUEST_ABORTED);
    EXPECT_EQ(ReadText(shm / "file"), "payload");
    EXPECT_FALSE(fs::exists(P("file")));
    // What remains is b, from the first move, and tree; a leftover from the cancelled move would
    // make it three.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
    fs::remove_all(shm);
}

// Each opener states what it does and what it denies to others, and the second open must fail when
// either side's denial meets the other's access. The table tries the pairs in both orders where
// the order could matter. What follows the table checks truncation and a second process.
TEST_F(PlatformFileTest, SharingFlagsKeepOpenersApart) {
    WriteText(P("shared"), "content");
    struct Row {
        // The first pair of flags belongs to the opener that always gets in; secondOpens tells
        // whether the second may join while the first is still open.
        uint32_t firstOpen, firstShare, secondOpen, secondShare;
        bool secondOpens;
    } rows[] = {
        // Readers that let others read meet readers.
        {FILE_OPEN_READ_ONLY, FILE_SHARE_DENY_WRITE, FILE_OPEN_READ_ONLY, FILE_SHARE_DENY_WRITE, true},
        // A reader that denies writing keeps writers out, and a writer keeps such readers out.
        {FILE_OPEN_READ_ONLY, FILE_SHARE_DENY_WRITE, FILE_OPEN_READ_WRITE, FILE_SHARE_DENY_NONE, false},
        {FILE_OPEN_READ_WRITE, FILE_SHARE_DENY_NONE, FILE_OPEN_READ_ONLY, FILE_SHARE_DENY_WRITE, false},
        // Deny-none on both sides lets everything through.
        {FILE_OPEN_READ_WRITE, FILE_SHARE_DENY_NONE, FILE_OPEN_WRITE_ONLY, FILE_SHARE_DENY_NONE, true},
        // Exclusive openers keep everyone out.
        {FILE_OPEN_READ_WRITE, FILE_SHARE_DENY_READ_WRITE, FILE_OPEN_READ_ONLY, FILE_SHARE_DENY_NONE, false},
        {FILE_OPEN_READ_ONLY, FILE_SHARE_DENY_NONE, FILE_OPEN_WRITE_ONLY, FILE_SHARE_DENY_READ_WRITE, false},
        // Deny-read against a writer that only writes.
        {FILE_OPEN_WRITE_ONLY, FILE_SHARE_DENY_READ, FILE_OPEN_WRITE_ONLY, FILE_SHARE_DENY_READ, true},
        {FILE_OPEN_WRITE_ONLY, FILE_SHARE_DENY_READ, FILE_OPEN_READ_ONLY, FILE_SHARE_DENY_NONE, false},
        // No sharing check asked: nothing is taken or tested.
        {FILE_OPEN_READ_WRITE, 0, FILE_OPEN_READ_WRITE, 0, true},
    };
    for (const Row &row : rows) {
        // 0x180 is 0600 octal, a creation mode; no row asks to create, and the file exists
        // already.
        int first = Platform_OpenFileDescriptor(P("shared").c_str(), row.firstOpen, row.firstShare, 0x180);
        ASSERT_GE(first, 0);
        // Both descriptors belong to one process, so the check must work between separate opens.
        // Classic POSIX record locks would not do, since they never conflict within a process.
        int second = Platform_OpenFileDescriptor(P("shared").c_str(), row.secondOpen, row.secondShare, 0x180);
        EXPECT_EQ(second >= 0, row.secondOpens) << std::hex << row.firstOpen << "/" << row.firstShare << " then "
                                                << row.secondOpen << "/" << row.secondShare;
        if (second < 0) {
            EXPECT_EQ(Platform_GetLastError(), 32u);
        }
        // After a refusal second is -1, and closing that is harmless, so both outcomes share this
        // line. The first is closed as well before the next row, or its lock would decide that row
        // too.
        Platform_CloseFileDescriptor(&second);
        EXPECT_TRUE(Platform_CloseFileDescriptor(&first));
        EXPECT_EQ(first, -1);
    }

    // A refused open does not truncate, and the lock holds against another process too.
    int holder = Platform_OpenFileDescriptor(P("shared").c_str(), FILE_OPEN_READ_ONLY, FILE_SHARE_DENY_WRITE, 0x180);
    ASSERT_GE(holder, 0);
    // The file must be truncated only after the sharing check has passed. Asking the system to
    // truncate as part of the open would empty it before the lock could refuse.
    EXPECT_EQ(Platform_OpenFileDescriptor(P("shared").c_str(), FILE_OPEN_WRITE_ONLY | FILE_OPEN_TRUNCATE,
                                          FILE_SHARE_DENY_NONE, 0x180),
              -1);
    EXPECT_EQ(ReadText(P("shared")), "content");
    // The child inherits the holder's descriptor but opens the file anew, so it meets the lock as
    // any other process would.
    const pid_t child = fork();
    if (child == 0) {
        const int fd =
            Platform_OpenFileDescriptor(P("shared").c_str(), FILE_OPEN_READ_WRITE, FILE_SHARE_DENY_NONE, 0x180);
        // _exit leaves without exit handlers or flushing buffers copied from the parent, and
        // without returning into the fixture, whose cleanup belongs to the parent. Status 0 means
        // refused for the right reason.
        _exit(fd < 0 && Platform_GetLastError() == 32 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is asked first and a
    // crashed child counts as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child has been waited for, so its inherited copy of the descriptor is gone and this
    // close is the last one.
    Platform_CloseFileDescriptor(&holder);
    // Once the holder is gone the writer gets in, and its truncation happens.
    int writer = Platform_OpenFileDescriptor(P("shared").c_str(), FILE_OPEN_WRITE_ONLY | FILE_OPEN_TRUNCATE,
                                             FILE_SHARE_DENY_NONE, 0x180);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(ReadText(P("shared")), "");
    Platform_CloseFileDescriptor(&writer);
}

// One file is taken through positioned and sequential calls, and its final bytes prove them all:
// "hello world" becomes "Jello world", is cut to "Jello" and then grows to eight bytes.
TEST_F(PlatformFileTest, DescriptorsAreCloseOnExecAndPositioned) {
    int fd = Platform_OpenFileDescriptor(P("new").c_str(), FILE_OPEN_READ_WRITE | FILE_OPEN_CREATE,
                                         FILE_SHARE_DENY_WRITE, FILE_PERMISSION_READ | FILE_PERMISSION_WRITE);
    ASSERT_GE(fd, 0);
    // Without this flag a program started by exec would inherit the descriptor and keep the file,
    // and its sharing lock, open.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_TRUE(Platform_WriteFileDescriptor(fd, "hello world", 11));
    size_t count = 0;
    char buffer[16] = {};
    // Sixteen bytes are asked for at offset 6 and only five exist. A short read at the end of the
    // file is a success, so the count must be used and not the buffer's size.
    ASSERT_TRUE(Platform_ReadFileDescriptorAt(fd, 6, buffer, sizeof(buffer), &count));
    EXPECT_EQ(std::string(buffer, count), "world");
    ASSERT_TRUE(Platform_WriteFileDescriptorAt(fd, 0, "J", 1, &count));
    int64_t position = 0;
    // SetEndOfFile below cuts at the current position, so this seek decides the new length of 5.
    ASSERT_TRUE(Platform_SeekFileDescriptor(fd, 5, 0, &position));
    EXPECT_EQ(position, 5);
    ASSERT_TRUE(Platform_SetEndOfFile(fd));
    int64_t size = 0;
    ASSERT_TRUE(Platform_GetFileDescriptorSize(fd, &size));
    EXPECT_EQ(size, 5);
    // Growing from 5 to 8 fills the gap with zero bytes. The expected string is built with its
    // length of 8, because a plain C string would end at the first of them.
    ASSERT_TRUE(Platform_SetEndOfFileAt(fd, 8));
    ASSERT_TRUE(Platform_CommitFileDescriptor(fd));
    ASSERT_TRUE(Platform_CloseFileDescriptor(&fd));
    EXPECT_EQ(ReadText(P("new")), std::string("Jello\0\0\0", 8));
    // The earlier close set fd to -1, and closing that again is a success, so cleanup code may run
    // twice.
    EXPECT_TRUE(Platform_CloseFileDescriptor(&fd));

    // An exclusive create of an existing file, and a created read-only file.
    EXPECT_EQ(Platform_OpenFileDescriptor(P("new").c_str(),
                                          FILE_OPEN_WRITE_ONLY | FILE_OPEN_CREATE | FILE_OPEN_EXCLUSIVE, 0, 0x180),
              -1);
    EXPECT_EQ(Platform_GetLastError(), 80u);
    // The new file has no write permission, yet this descriptor can write: the mode of a file just
    // created limits later opens, not the one that creates it.
    fd = Platform_OpenFileDescriptor(P("readonly").c_str(), FILE_OPEN_WRITE_ONLY | FILE_OPEN_CREATE, 0,
                                     FILE_PERMISSION_READ);
    ASSERT_GE(fd, 0);
    Platform_CloseFileDescriptor(&fd);
    struct stat st {};
    stat(P("readonly").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    EXPECT_EQ(Platform_OpenFileDescriptor(P("none/file").c_str(), FILE_OPEN_READ_ONLY, 0, 0), -1);
    EXPECT_EQ(Platform_GetLastError(), 3u);
}

TEST_F(PlatformFileTest, FreeSpaceWalksUpToAnExistingFolder) {
    int32_t sectors = 0, bytes = 0;
    // None of not, yet and made exists, so the answer must come from the test folder above them.
    const int64_t free = Platform_GetDiskFreeSpaceDetails(P("not/yet/made/file").c_str(), &sectors, &bytes);
    EXPECT_GT(free, 0);
    EXPECT_GE(sectors, 1);
    EXPECT_GE(bytes, 1);
    EXPECT_EQ(Platform_GetDiskFreeSpace(P("file").c_str()) > 0, true);
    // A bare name has no folder part to walk up, and still has to give a positive result.
    EXPECT_EQ(Platform_GetDiskFreeSpaceDetails("relative-name-only", &sectors, &bytes) > 0, true);
    EXPECT_EQ(Platform_GetLongPathName("/a/b"), "/a/b");
}

TEST_F(PlatformFileTest, LinksDeletesAndFolders) {
    // The missing folders made/for are created on the way, and the target text is stored as given,
    // although nothing exists there.
    ASSERT_TRUE(Platform_CreateSymlink(P("made/for/link").c_str(), "../target", false));
    EXPECT_EQ(Platform_GetSymlinkTarget(P("made/for/link").c_str()), "../target");
    WriteText(P("plain"), "x");
    // A plain file gives an empty string, so the error code is what tells it from a link.
    EXPECT_EQ(Platform_GetSymlinkTarget(P("plain").c_str()), "");
    EXPECT_EQ(Platform_GetLastError(), 4390u);
    EXPECT_FALSE(Platform_CreateSymlink(P("made/for/link").c_str(), "other", false));
    EXPECT_EQ(Platform_GetLastError(), 183u);

    // A link to a folder is deleted as a link; the folder stays.
    fs::create_directory(P("folder"));
    fs::create_directory_symlink(P("folder"), P("folderlink"));
    ASSERT_TRUE(Platform_DeletePath(-1, P("folderlink").c_str()));
    EXPECT_TRUE(fs::is_directory(P("folder")));
    // DeletePath takes files and links, not real folders; those go through RemoveDirectory, which
    // refuses one that still has entries.
    EXPECT_FALSE(Platform_DeletePath(-1, P("folder").c_str()));
    EXPECT_EQ(Platform_GetLastError(), 5u);
    WriteText(P("folder/file"), "x");
    EXPECT_FALSE(Platform_RemoveDirectory(P("folder").c_str()));
    EXPECT_EQ(Platform_GetLastError(), 145u);
    // A descriptor's file unlinked at once keeps working until closed.
    int fd = open(P("folder/file").c_str(), O_RDONLY | O_CLOEXEC);
    // The name goes at once, but on POSIX systems the data lives until the last descriptor is
    // closed, so the read below still gets its byte.
    ASSERT_TRUE(Platform_DeletePath(fd, P("folder/file").c_str()));
    char c = 0;
    EXPECT_EQ(read(fd, &c, 1), 1);
    close(fd);
    // This succeeds only because the file's entry has already left the folder.
    ASSERT_TRUE(Platform_RemoveDirectory(P("folder").c_str()));
    // Anyone but root cannot schedule a deletion at restart; the file stays.
    const std::string plain = P("plain");
    EXPECT_EQ(xjqtest::RunAsNobody([&] {
                  return !Platform_DeleteFileOnReboot(plain.c_str()) && Platform_GetLastError() == 50u ? 0 : 1;
              }),
              0);
    EXPECT_TRUE(fs::exists(P("plain")));
}

// As root a deletion at restart is an "r" line of a systemd-tmpfiles drop-in, which removes itself at the same boot;
// no path can end the line or add a field, and a '%' is no specifier. systemd-tmpfiles reads the lines back.
TEST_F(PlatformFileTest, DeleteOnRebootWritesATmpfilesDropIn) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    fs::create_directory(P("tmpfiles.d"));
    // Must come before the first deletion request, so that the drop-in is written in the test
    // folder. The setting outlives a call, so it is reset with null further down, before a later
    // test could meet a folder that is gone.
    Platform_SetRebootDeleteFolder(P("tmpfiles.d").c_str());
    // The name carries each character that needs care: spaces, quotes that would end the quoted
    // field, and a percent sign that would start a specifier.
    const std::string odd = P("a \"quoted\" 100% name");
    WriteText(odd, "x");
    WriteText(P("plain"), "x");
    EXPECT_TRUE(Platform_DeleteFileOnReboot(odd.c_str()));
    EXPECT_TRUE(Platform_DeleteFileOnReboot(P("plain").c_str()));
    // What the tool cannot read back exactly is refused, never written.
    for (const std::string &refused : {std::string("relative/path"), P("new\nline"), P("back\\slash")}) {
        EXPECT_FALSE(Platform_DeleteFileOnReboot(refused.c_str())) << refused;
        EXPECT_EQ(Platform_GetLastError(), 87u) << refused;
    }
    Platform_SetRebootDeleteFolder(nullptr);
    const std::string dropIn = P("tmpfiles.d/xjq-delete-on-reboot.conf");
    // The first line names the drop-in itself. Then come the requests in call order, with each
    // quote written as \" and the percent sign doubled. The refused paths leave no trace.
    EXPECT_EQ(ReadText(dropIn),
              "r \"" + dropIn + "\"\nr \"" + P("a \\\"quoted\\\" 100%% name") + "\"\nr \"" + P("plain") + "\"\n");
    // Asking for a deletion removes nothing yet.
    EXPECT_TRUE(fs::exists(odd));
    EXPECT_TRUE(fs::exists(P("plain")));
    // The tool applies removal lines only with --remove; --root keeps it inside the test folder.
    if (system("command -v systemd-tmpfiles >/dev/null 2>&1") != 0)
        return;
    const std::string root = P("root");
    // P() gives absolute paths, so root + P("plain") mirrors the whole path below the root folder,
    // which is where the tool looks under --root. Making this folder also makes the parents for
    // the files written next.
    fs::create_directories(root + P("tmpfiles.d"));
    WriteText(root + odd, "x");
    WriteText(root + P("plain"), "x");
    WriteText(root + P("other"), "x");
    EXPECT_EQ(system(("systemd-tmpfiles --remove --root=" + root + " " + dropIn + " >/dev/null 2>&1").c_str()), 0);
    EXPECT_FALSE(fs::exists(root + odd));
    EXPECT_FALSE(fs::exists(root + P("plain")));
    // No line names this file, so its survival shows that the odd name was not read as something
    // wider. The real plain file, outside the root, must survive too.
    EXPECT_TRUE(fs::exists(root + P("other")));
    EXPECT_TRUE(fs::exists(P("plain")));
}

// Giving access to a group name widens the permission bits for everyone: 0700 becomes 0777 for a
// folder and 0600 becomes 0666 for a file, which gains no execute bit.
TEST_F(PlatformFileTest, GroupAccessOpensPermissionsToOthers) {
    fs::create_directory(P("shared"));
    chmod(P("shared").c_str(), 0700);
    WriteText(P("file"), "x");
    chmod(P("file").c_str(), 0600);
    // The lower-case name shows that case does not matter, and the trailing slash on a real folder
    // is accepted.
    ASSERT_TRUE(Platform_SetFileAccess((P("shared") + "/").c_str(), "everyone"));
    ASSERT_TRUE(Platform_SetFileAccess(P("file").c_str(), "Users"));
    struct stat st {};
    stat(P("shared").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    stat(P("file").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_TRUE(Platform_SetFileAccess(P("file").c_str(), "Administrators"));
    // Group names are matched whole; an unknown one is refused and not ignored.
    EXPECT_FALSE(Platform_SetFileAccess(P("file").c_str(), "Admins"));
    EXPECT_FALSE(Platform_SetFileAccess(P("missing").c_str(), "Everyone"));
    // A link, perhaps planted where the path was meant to be, grants nothing to what it points at.
    WriteText(P("private"), "mine");
    chmod(P("private").c_str(), 0600);
    mkdir(P("closed").c_str(), 0700);
    symlink(P("private").c_str(), P("to-file").c_str());
    symlink(P("closed").c_str(), P("to-folder").c_str());
    // A trailing slash makes the system resolve a link to its folder, so a link check on the path
    // as given would miss it. The spellings with one and two slashes must be refused like the bare
    // name.
    for (const char *link : {"to-file", "to-folder", "to-folder/", "to-folder//"}) {
        EXPECT_FALSE(Platform_SetFileAccess(P(link).c_str(), "Everyone")) << link;
        EXPECT_EQ(Platform_GetLastError(), 5u) << link;
    }
    stat(P("private").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    stat(P("closed").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A file made later in the folder by another user is open to others where access lists are kept.
    const int made = RunAsNobody([&] {
        // This umask would cut 0666 down to 0600. Where the folder has a default access list,
        // Linux applies that list instead of the umask, so the bits for others remain.
        umask(077);
        const int fd = open(P("shared/later").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
            return 1;
        close(fd);
        return 0;
    });
    EXPECT_EQ(made, 0);
    // With no buffer the call returns the size of the value. A positive size means the folder has
    // a default access list; elsewhere the umask wins and there is nothing to check.
    if (getxattr(P("shared").c_str(), "system.posix_acl_default", nullptr, 0) > 0) {
        stat(P("shared/later").c_str(), &st);
        EXPECT_EQ(st.st_mode & 0066, 0066u);
    }
}

// The system refuses these calls for different reasons, and all must come out as code 5. Each step
// returns its own number, so the compared result names the step that failed.
TEST_F(PlatformFileTest, RefusedAccessMapsToAccessDenied) {
    WriteText(P("owned"), "root's");
    chmod(P("owned").c_str(), 0644);
    const int code = RunAsNobody([&] {
        const int fd =
            Platform_OpenFileDescriptor(P("owned").c_str(), FILE_OPEN_READ_WRITE, FILE_SHARE_DENY_NONE, 0x180);
        if (fd >= 0 || Platform_GetLastError() != 5)
            return 1;
        // Deleting depends on write permission for the folder, not on the file's own mode.
        if (Platform_DeletePath(-1, P("owned").c_str()) || Platform_GetLastError() != 5)
            return 2;
        // The file is readable to all at 0644, so it is creating the target in the folder that is
        // refused.
        if (Platform_CopyFile(P("owned").c_str(), P("copy").c_str(), 0, nullptr, nullptr) ||
            Platform_GetLastError() != 5)
            return 3;
        // Changing a mode is reserved for the owner; the system reports that with a different
        // error than a refused open, and both map to 5.
        if (Platform_SetAttributes(-1, P("owned").c_str(), FileAttributes_ReadOnly) || Platform_GetLastError() != 5)
            return 4;
        // Reading is allowed, and the write-only opener that cannot read still gets its sharing check.
        const int reader =
            Platform_OpenFileDescriptor(P("owned").c_str(), FILE_OPEN_READ_ONLY, FILE_SHARE_DENY_WRITE, 0x180);
        if (reader < 0)
            return 5;
        close(reader);
        return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadText(P("owned")), "root's");
}

} // namespace
