// tsan
// Asynchronous files: large transfers keep every byte, each operation calls back once (also when closed or released
// under load), opening follows its retry and creation rules, and only the last operation's own callback is idle-exempt.
#include "core/asyncfile.h"

#include "core/file.h"
#include "core/platform-file.h"
#include "core/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The pauses between opening attempts, recorded instead of slept.
std::atomic<int> g_pauses{0};
// Sum of the lengths asked for. Read together with the count it checks each pause's length: 3
// pauses adding up to 300 fit 100 ms apiece.
std::atomic<uint32_t> g_pausedMs{0};
// Returns at once, so a test of the retry rule takes no real waiting time. The counters are
// atomic, so the function may be called from any thread.
void CountPause(uint32_t milliseconds) {
    g_pauses++;
    g_pausedMs += milliseconds;
}

// Installs the counting pause for one test and puts the system's sleep back after it.
struct CountedPauses {
    // Both counters are cleared before the function is installed, so pauses left over from an
    // earlier test cannot be counted and none of this test's pauses is wiped.
    CountedPauses() {
        g_pauses = 0;
        g_pausedMs = 0;
        File_SetSleepFunction(CountPause);
    }
    ~CountedPauses() { File_SetSleepFunction(nullptr); }
};

// Counts callbacks and lets the test wait for them.
struct Completions {
    // Guards the three fields below while callbacks may still come. Once Wait has returned for
    // every operation issued, the tests read the fields without it, since nothing is left to write
    // them.
    std::mutex lock;
    std::condition_variable changed;
    int calls = 0;
    int64_t bytes = 0;
    std::vector<int32_t> errors;
    // Returns false after the time limit instead of hanging the test. The count is a minimum, not
    // an exact number: a callback that came twice would pass here, so a test that forbids extra
    // calls must compare calls itself.
    bool Wait(int count, int seconds = 60) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(seconds), [&] { return calls >= count; });
    }
};

// The user pointer must be a Completions that outlives the operation. Notifying with the lock
// still held matters: the waiting test cannot leave Wait until notify_all is done, so the record
// on its stack is not destroyed during the call.
bool Count(AsyncFile *, void *user, int64_t, void *, int32_t transferred, int32_t error) {
    auto *completions = static_cast<Completions *>(user);
    std::lock_guard guard(completions->lock);
    completions->calls++;
    completions->bytes += transferred;
    completions->errors.push_back(error);
    completions->changed.notify_all();
    return true;
}

// Takes the top byte of a wrapping 64-bit product, so offsets 0, 1 and 2 give 0x00, 0x9E and 0x3C.
// A plain low byte of the offset would repeat every 256 bytes, and two swapped chunks would look
// the same; here offset 262144, the start of the second large chunk, gives 0xE6 where offset 0
// gives 0x00.
uint8_t PatternByte(int64_t offset) {
    uint64_t x = static_cast<uint64_t>(offset) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint8_t>(x >> 56);
}

// A death test's child process runs the fixture again; it works in the parent's folder, named in the environment,
// so that the folder it would make is not left behind when it stops.
const char *const kFolderVariable = "ASYNCFILE_TEST_FOLDER";

class AsyncFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set only when a death test's parent has called ShareFolderWithDeathTests. In that case
        // ownsFolder stays false and the child leaves the folder to its parent.
        if (const char *given = getenv(kFolderVariable)) {
            folder = given;
        } else {
            // mkdtemp writes the final name over the X characters, so this must be a writable
            // array and not a pointer to a literal. ownsFolder is set only after it has succeeded,
            // because TearDown runs even when SetUp fails.
            char pattern[] = "/tmp/asyncfile-XXXXXX";
            ASSERT_NE(mkdtemp(pattern), nullptr);
            folder = pattern;
            ownsFolder = true;
        }
        // The I/O workers start here and run through every test: a death test's child must start the program
        // again rather than be forked beside them.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(AsyncFile_Initialize());
    }
    void TearDown() override {
        AsyncFile_Shutdown();
        // Without this the next test in the same process would take over a folder that is removed
        // just below, instead of making its own.
        unsetenv(kFolderVariable);
        if (ownsFolder)
            fs::remove_all(folder);
    }
    std::string Path(const char *name) const { return folder + "/" + name; }
    // Must be called before the first EXPECT_EXIT of a test: the child is a new run of the program
    // and sees the environment as it was when it started. The last argument replaces a value that
    // is already there.
    void ShareFolderWithDeathTests() const { setenv(kFolderVariable, folder.c_str(), 1); }
    std::string folder;
    bool ownsFolder = false;
};

// 128 chunks of 262144 bytes make 33554432 bytes. The buffers and both records are locals, so each
// batch is waited for before the test goes on.
TEST_F(AsyncFileTest, LargeWritesAndReadsKeepEveryByte) {
    constexpr int32_t kChunk = 1 << 18;
    constexpr int kChunks = 128; // 32 MB, written and read back with every chunk in flight at once
    std::vector<uint8_t> source(static_cast<size_t>(kChunk) * kChunks);
    for (size_t i = 0; i < source.size(); i++)
        source[i] = PatternByte(static_cast<int64_t>(i));
    AsyncFile *file = AsyncFile_Create();
    const std::string path = Path("big.bin");
    ASSERT_TRUE(AsyncFile_Open(file, path.c_str(), ASYNCFILE_READ | ASYNCFILE_WRITE));
    Completions writes;
    for (int i = 0; i < kChunks; i++)
        ASSERT_TRUE(AsyncFile_Write(file, static_cast<int64_t>(i) * kChunk,
                                    source.data() + static_cast<size_t>(i) * kChunk, kChunk, &writes, Count));
    ASSERT_TRUE(writes.Wait(kChunks));
    EXPECT_EQ(writes.bytes, static_cast<int64_t>(source.size()));
    for (int32_t error : writes.errors)
        EXPECT_EQ(error, 0);
    int64_t size = 0;
    ASSERT_TRUE(AsyncFile_GetSize(file, &size));
    EXPECT_EQ(size, static_cast<int64_t>(source.size()));

    std::vector<uint8_t> back(source.size());
    Completions reads;
    // Issued from the last chunk to the first, so that every read has to go by its own offset and
    // not by where the one before it ended.
    for (int i = kChunks - 1; i >= 0; i--)
        AsyncFile_Read(file, static_cast<int64_t>(i) * kChunk, back.data() + static_cast<size_t>(i) * kChunk, kChunk,
                       &reads, Count);
    ASSERT_TRUE(reads.Wait(kChunks));
    EXPECT_EQ(reads.bytes, static_cast<int64_t>(source.size()));
    EXPECT_TRUE(back == source);
    // The totals must match exactly in both directions: a chunk metered twice, or a read metered
    // as a write, would show here even though the data is right.
    int64_t readBytes = 0, writtenBytes = 0;
    MeterPair_GetBytes(AsyncFile_GetMeters(file), &readBytes, &writtenBytes);
    EXPECT_EQ(readBytes, static_cast<int64_t>(source.size()));
    EXPECT_EQ(writtenBytes, static_cast<int64_t>(source.size()));
    AsyncFile_Release(&file);
    // Release takes the address of the caller's pointer and clears it, so the old handle cannot be
    // used by mistake afterwards.
    EXPECT_EQ(file, nullptr);
}

// Writes run in the order they were issued, whichever loop picks each up: all to the same place, the last one issued
// is what the file holds (a file written front to back then has no data past a gap when a write fails).
TEST_F(AsyncFileTest, WritesRunInTheOrderIssued) {
    constexpr int kWrites = 2000;
    AsyncFile *file = AsyncFile_Create();
    const std::string path = Path("order.bin");
    ASSERT_TRUE(AsyncFile_Open(file, path.c_str(), ASYNCFILE_READ | ASYNCFILE_WRITE));
    std::vector<uint32_t> values(kWrites);
    Completions writes;
    for (int i = 0; i < kWrites; i++) {
        // Each write points at its own element, because the buffer is read when the write runs and
        // not necessarily when it is issued. One shared variable would already hold a later number
        // by then. The vector has its full size from the start, so the elements never move.
        values[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
        ASSERT_TRUE(AsyncFile_Write(file, 0, &values[static_cast<size_t>(i)], sizeof(uint32_t), &writes, Count));
    }
    ASSERT_TRUE(writes.Wait(kWrites));
    AsyncFile_Release(&file);
    uint32_t last = 0;
    // Read back through stdio, so the check does not depend on the asynchronous reads. The value
    // has to be 1999, the number of the last write.
    std::FILE *in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(std::fread(&last, sizeof last, 1, in), 1u);
    std::fclose(in);
    EXPECT_EQ(last, static_cast<uint32_t>(kWrites - 1));
}

TEST_F(AsyncFileTest, ReadsAtOrPastTheEndGiveZeroBytesAndNoError) {
    const std::string path = Path("short.bin");
    {
        FILE *f = fopen(path.c_str(), "wb");
        fwrite("0123456789", 1, 10, f);
        fclose(f);
    }
    AsyncFile *file = AsyncFile_Create();
    ASSERT_TRUE(AsyncFile_Open(file, path.c_str(), ASYNCFILE_READ));
    char buffers[3][16] = {};
    Completions reads;
    AsyncFile_Read(file, 6, buffers[0], 16, &reads, Count);  // 4 bytes, then the end
    AsyncFile_Read(file, 10, buffers[1], 16, &reads, Count); // at the end
    AsyncFile_Read(file, 99, buffers[2], 16, &reads, Count); // past it
    ASSERT_TRUE(reads.Wait(3));
    // Callbacks may arrive in any order, so the test checks the sum, 4 + 0 + 0, and that no entry
    // holds an error, instead of matching entries to reads.
    EXPECT_EQ(reads.bytes, 4);
    for (int32_t error : reads.errors)
        EXPECT_EQ(error, 0);
    EXPECT_EQ(memcmp(buffers[0], "6789", 4), 0);
    AsyncFile_Release(&file);
}

TEST_F(AsyncFileTest, RangesEndingPastTheLargestPositionAreRefused) {
    AsyncFile *file = AsyncFile_Create();
    ASSERT_TRUE(AsyncFile_Open(file, Path("range.bin").c_str(), ASYNCFILE_READ | ASYNCFILE_WRITE));
    char buffer[16] = {};
    Completions none;
    // The range would end 12 bytes past INT64_MAX, so adding offset and length would overflow a
    // signed 64-bit number. The refusal is reported by the return value.
    EXPECT_FALSE(AsyncFile_Write(file, INT64_MAX - 4, buffer, 16, &none, Count));
    EXPECT_FALSE(AsyncFile_Read(file, INT64_MAX - 4, buffer, 16, &none, Count));
    EXPECT_FALSE(AsyncFile_Write(file, 0, buffer, -1, &none, Count));
    // Starts at -1, so that the 0 expected below must have been written by the call. It also shows
    // that the refused writes did not lengthen the file.
    int64_t size = -1;
    ASSERT_TRUE(AsyncFile_GetSize(file, &size));
    EXPECT_EQ(size, 0);
    AsyncFile_Release(&file);
    // A refused operation must not call back as well, or a caller that handles the false return
    // would account for it twice. This is checked after the release.
    EXPECT_EQ(none.calls, 0);
}

// One row of the table below. The name doubles as the path inside the test's folder, createFirst
// puts a file there beforehand, and error is what AsyncFile_GetLastError must give after the
// attempt, 0 when it opens.
struct OpenCase {
    const char *name;
    uint32_t flags;
    bool createFirst;
    bool opens;
    int32_t error;
};

// Every row has its own name, so no row finds a file made by another. The folders a/b/c and d do
// not exist beforehand: opening for writing has to make them along with the file. Adding the
// append flag takes this creation away, and the missing file then gives error 2.
TEST_F(AsyncFileTest, OpeningFollowsItsCreationRules) {
    const OpenCase cases[] = {
        {"missing-read", ASYNCFILE_READ, false, false, 2},
        {"missing-read-quiet", ASYNCFILE_READ | ASYNCFILE_QUIET_MISSING, false, false, 2},
        {"a/b/c/made-write-only", ASYNCFILE_WRITE, false, true, 0},
        {"d/made-read-write", ASYNCFILE_READ | ASYNCFILE_WRITE, false, true, 0},
        {"missing-append", ASYNCFILE_READ | ASYNCFILE_WRITE | ASYNCFILE_APPEND, false, false, 2},
        {"existing-append", ASYNCFILE_READ | ASYNCFILE_WRITE | ASYNCFILE_APPEND, true, true, 0},
        {"existing-read", ASYNCFILE_READ | ASYNCFILE_SHARE_READ, true, true, 0},
        {"existing-no-access", 0, true, false, 87},
    };
    CountedPauses pauses;
    for (const OpenCase &row : cases) {
        SCOPED_TRACE(row.name);
        // The guard object clears the counters only once, before the loop, so each row has to
        // start its own count.
        g_pauses = 0;
        const std::string path = Path(row.name);
        if (row.createFirst) {
            FILE *f = fopen(path.c_str(), "wb");
            fputs("seed", f);
            fclose(f);
        }
        AsyncFile *file = AsyncFile_Create();
        EXPECT_EQ(AsyncFile_Open(file, path.c_str(), row.flags), row.opens);
        if (!row.createFirst) { // a missing file is never retried
            EXPECT_EQ(g_pauses, 0);
        }
        EXPECT_EQ(AsyncFile_GetLastError(file), row.error);
        EXPECT_EQ(AsyncFile_IsOpen(file), row.opens);
        // Path and flags are those of the latest attempt even when it failed, so the rows that do
        // not open are checked here too.
        EXPECT_EQ(AsyncFile_GetOpenFlags(file), row.flags);
        EXPECT_EQ(std::string(AsyncFile_GetPath(file)), path);
        if (row.opens) {
            EXPECT_TRUE(fs::exists(path));
        }
        AsyncFile_Release(&file);
    }
}

TEST_F(AsyncFileTest, TruncateAndWriteOnlyStartEmpty) {
    const std::string path = Path("seeded");
    // With reading allowed, the truncate flag is given to empty the file; write-only access
    // empties it without that flag. The file is filled with 11 bytes again in each round, since
    // the round before left it empty.
    for (uint32_t flags : {ASYNCFILE_READ | ASYNCFILE_WRITE | ASYNCFILE_TRUNCATE, ASYNCFILE_WRITE}) {
        FILE *f = fopen(path.c_str(), "wb");
        fputs("old content", f);
        fclose(f);
        AsyncFile *file = AsyncFile_Create();
        ASSERT_TRUE(AsyncFile_Open(file, path.c_str(), flags));
        int64_t size = -1;
        ASSERT_TRUE(AsyncFile_GetSize(file, &size));
        EXPECT_EQ(size, 0);
        AsyncFile_Release(&file);
    }
}

TEST_F(AsyncFileTest, ALockedFileIsTriedAgainUpToTheRetryCount) {
    const std::string path = Path("locked");
    AsyncFile *holder = AsyncFile_Create();
    ASSERT_TRUE(AsyncFile_Open(holder, path.c_str(), ASYNCFILE_READ | ASYNCFILE_WRITE)); // shares nothing
    AsyncFile *file = AsyncFile_Create();
    AsyncFile_SetRetries(file, 3);
    CountedPauses pauses;
    // Sharing both ways on this side does not help: the holder's refusal to share decides, and the
    // open fails.
    EXPECT_FALSE(AsyncFile_Open(file, path.c_str(), ASYNCFILE_READ | ASYNCFILE_SHARE_READ | ASYNCFILE_SHARE_WRITE));
    EXPECT_EQ(g_pauses, 3); // one pause of 100 ms after each of the three attempts
    EXPECT_EQ(g_pausedMs, 300u);
    // After the retries run out, the sharing error of the attempts is what remains to be read.
    EXPECT_EQ(AsyncFile_GetLastError(file), 32);
    // Closing alone gives up the hold on the file. The holder object still exists and is released
    // only at the end.
    AsyncFile_Close(holder);
    EXPECT_TRUE(AsyncFile_Open(file, path.c_str(), ASYNCFILE_READ));
    AsyncFile_SetRetries(file, 0);
    AsyncFile_Release(&holder);
    AsyncFile_Release(&file);
}

// Writes whose callbacks wait until the test lets them go, so that they stay in flight meanwhile.
// The record outlives every callback that entered it: going out of scope lets them go and waits until they left.
struct HeldCallbacks {
    std::mutex lock;
    std::condition_variable changed;
    // Never goes back to false, so a callback that arrives after the release passes straight
    // through.
    bool release = false;
    int entered = 0;
    int left = 0;
    // Waits only for callbacks that have already entered. A test must therefore call WaitEntered
    // for every write or read it issued with this record before the record goes out of scope; one
    // that starts later is not counted.
    ~HeldCallbacks() {
        std::unique_lock guard(lock);
        release = true;
        changed.notify_all();
        changed.wait(guard, [this] { return left == entered; });
    }
    // Blocks the thread that runs the callback. The wait gives up the lock, so several callbacks
    // can be held at the same time and WaitEntered can still look at the count. The last
    // notification, made under the lock, is what lets the destructor finish.
    void Enter() {
        std::unique_lock guard(lock);
        entered++;
        changed.notify_all();
        changed.wait(guard, [this] { return release; });
        left++;
        changed.notify_all();
    }
    void WaitEntered(int count) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return entered >= count; });
    }
    void Release() {
        std::lock_guard guard(lock);
        release = true;
        changed.notify_all();
    }
};

bool HoldCallback(AsyncFile *, void *user, int64_t, void *, int32_t, int32_t) {
    static_cast<HeldCallbacks *>(user)->Enter();
    return true;
}

TEST_F(AsyncFileTest, SizeWhileWritesAreInFlightComesFromTheIssuedWrites) {
    AsyncFile *file = AsyncFile_Create();
    const std::string path = Path("sized");
    ASSERT_TRUE(AsyncFile_Open(file, path.c_str(), ASYNCFILE_READ | ASYNCFILE_WRITE));
    ASSERT_TRUE(AsyncFile_SetSize(file, 5000)); // known size 5000
    // Static, so the bytes stay valid for as long as the held writes may need them.
    static char data[100] = {};
    HeldCallbacks held;
    AsyncFile_Write(file, 0, data, 100, &held, HoldCallback);
    AsyncFile_Write(file, 900, data, 100, &held, HoldCallback);
    held.WaitEntered(2);
    EXPECT_EQ(AsyncFile_GetPendingWrites(file), 2);
    EXPECT_TRUE(AsyncFile_HasPendingWrites(file));
    // The second write ends at 900 + 100 = 1000, which is below the 5000 set before, so the writes
    // must not make the size smaller.
    int64_t size = 0;
    ASSERT_TRUE(AsyncFile_GetSize(file, &size));
    EXPECT_EQ(size, 5000); // larger of 1000 (issued) and 5000 (known)
    // Cutting at or above every issued write is allowed while they are in flight.
    EXPECT_TRUE(AsyncFile_SetSize(file, 1000));
    ASSERT_TRUE(AsyncFile_GetSize(file, &size));
    EXPECT_EQ(size, 1000);
    held.Release();
    // Waits at most 500 times 5 ms, about 2.5 seconds. The size is then asked for again with
    // nothing in flight, and the file system must agree with it.
    for (int i = 0; i < 500 && AsyncFile_GetPendingWrites(file) > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(AsyncFile_GetSize(file, &size));
    EXPECT_EQ(size, 1000);
    EXPECT_EQ(fs::file_size(path), 1000u);
    AsyncFile_Release(&file);
}

// The callback of the only outstanding write may cut, date and rename the file.
struct LastCallback {
    std::string renameTo;
    // Set after all the plain fields and read before them. This order makes the fields visible to
    // the test's thread without a lock.
    std::atomic<bool> done{false};
    bool setSize = false, setTime = false, renamed = false;
    double readTime = 0;
};

// Runs while its own write still counts as outstanding. The time is set after the cut because
// changing the size updates a file's modification time. The half second is exact both in a double
// and in nanoseconds, so the tests can compare it with plain equality.
bool LastWriteCallback(AsyncFile *file, void *user, int64_t, void *, int32_t, int32_t) {
    auto *self = static_cast<LastCallback *>(user);
    self->setSize = AsyncFile_SetSize(file, 3);
    self->setTime = AsyncFile_SetModifiedTime(file, 1600000000.5);
    AsyncFile_GetModifiedTime(file, &self->readTime);
    self->renamed = AsyncFile_Rename(file, self->renameTo.c_str());
    self->done = true;
    return true;
}

TEST_F(AsyncFileTest, TheLastOutstandingCallbackMayChangeTheFile) {
    AsyncFile *file = AsyncFile_Create();
    ASSERT_TRUE(AsyncFile_Open(file, Path("before").c_str(), ASYNCFILE_WRITE));
    LastCallback last;
    last.renameTo = Path("after");
    static const char text[] = "0123456789";
    AsyncFile_Write(file, 0, text, 10, &last, LastWriteCallback);
    for (int i = 0; i < 1000 && !last.done; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(last.done);
    EXPECT_TRUE(last.setSize);
    EXPECT_TRUE(last.setTime);
    EXPECT_TRUE(last.renamed);
    EXPECT_EQ(last.readTime, 1600000000.5);
    EXPECT_EQ(std::string(AsyncFile_GetPath(file)), Path("after"));
    EXPECT_FALSE(fs::exists(Path("before")));
    // The write put 10 bytes in the file and the callback cut it to 3, so the size under the new
    // name shows that cut and rename reached the same file.
    EXPECT_EQ(fs::file_size(Path("after")), 3u);
    double seconds = 0;
    EXPECT_TRUE(AsyncFile_GetModifiedTime(file, &seconds));
    EXPECT_EQ(seconds, 1600000000.5);
    // A negative time is refused with error 13, and the call returns false instead of stopping the
    // program.
    EXPECT_FALSE(AsyncFile_SetModifiedTime(file, -1));
    EXPECT_EQ(AsyncFile_GetLastError(file), 13);
    AsyncFile_Release(&file);
}

TEST_F(AsyncFileTest, AttributesFollowTheFile) {
    AsyncFile *file = AsyncFile_Create();
    ASSERT_TRUE(AsyncFile_Open(file, Path("attributes").c_str(), ASYNCFILE_READ | ASYNCFILE_WRITE));
    // All low bits are set beforehand, so finding the read-only bit clear proves that the call
    // filled the value in.
    uint32_t attributes = 0xFF;
    ASSERT_TRUE(AsyncFile_GetAttributes(file, &attributes));
    EXPECT_EQ(attributes & FileAttributes_ReadOnly, 0u);
    ASSERT_TRUE(AsyncFile_SetAttributes(file, FileAttributes_ReadOnly));
    ASSERT_TRUE(AsyncFile_GetAttributes(file, &attributes));
    EXPECT_NE(attributes & FileAttributes_ReadOnly, 0u);
    ASSERT_TRUE(AsyncFile_Seek(file, 0, 2));
    AsyncFile_Release(&file);
}

TEST_F(AsyncFileTest, ReleasingTheOwnerReferenceWaitsForTheLastCallback) {
    const std::string path = Path("released");
    std::vector<uint8_t> content(1 << 20, 7);
    {
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    AsyncFile *file = AsyncFile_Create();
    ASSERT_TRUE(AsyncFile_Open(file, path.c_str(), ASYNCFILE_READ));
    std::vector<uint8_t> back(content.size());
    Completions reads;
    // 16 reads of 65536 bytes cover the 1048576 bytes exactly once, without overlap, so the sum
    // and the comparison below account for the whole file.
    for (int i = 0; i < 16; i++)
        AsyncFile_Read(file, i * 65536, back.data() + i * 65536, 65536, &reads, Count);
    HeldCallbacks held; // one more read whose callback waits, so that an operation is surely in flight
    char extra[16];
    AsyncFile_Read(file, 0, extra, sizeof extra, &held, HoldCallback);
    held.WaitEntered(1);
    EXPECT_FALSE(AsyncFile_Release(&file)); // every operation still holds its own reference
    held.Release();
    ASSERT_TRUE(reads.Wait(16));
    EXPECT_EQ(reads.bytes, static_cast<int64_t>(content.size()));
    EXPECT_TRUE(back == content);
}

// Writes 0 to 999 are issued, step 1000 closes the file, and the later steps find it closed and
// issue nothing. Exactly 1000 callbacks are due, each with error 0 if the write ran or 995 if the
// close cut it off.
TEST_F(AsyncFileTest, ClosingUnderLoadLosesNoCompletion) {
    constexpr int kOperations = 2000;
    std::vector<uint8_t> buffer(kOperations * 4096, 1);
    for (int round = 0; round < 3; round++) {
        AsyncFile *file = AsyncFile_Create();
        ASSERT_TRUE(AsyncFile_Open(file, Path("closing").c_str(), ASYNCFILE_READ | ASYNCFILE_WRITE));
        Completions done;
        for (int i = 0; i < kOperations; i++) {
            if (i == kOperations / 2)
                AsyncFile_Close(file);
            else if (AsyncFile_IsOpen(file))
                AsyncFile_Write(file, i * 4096, buffer.data() + i * 4096, 4096, &done, Count);
        }
        AsyncFile *watch = AsyncFile_AddRef(file); // keeps the counters readable once the owner lets go
        AsyncFile_Release(&file);
        ASSERT_TRUE(done.Wait(kOperations / 2));
        // A write's pending count drops only after its callback has returned: at 0 no further call can come.
        for (int i = 0; i < 5000 && AsyncFile_GetPendingWrites(watch) > 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(AsyncFile_GetPendingWrites(watch), 0);
        AsyncFile_Release(&watch);
        std::lock_guard guard(done.lock);
        // Compared for equality after the pending count reached 0: the wait above would also be
        // satisfied by too many calls.
        EXPECT_EQ(done.calls, kOperations / 2);
        for (int32_t error : done.errors)
            EXPECT_TRUE(error == 0 || error == 995) << error;
    }
}

// Write-behind files sync in the background every step of writes, on the loop that ran them, while further writes
// go on: every byte arrives, no sync error is kept, and a close racing the syncs loses no completion.
TEST_F(AsyncFileTest, WriteBehindSyncsInTheBackgroundWhileWritesGoOn) {
    constexpr int kOperations = 1000;
    constexpr int32_t kBlock = 16384;
    std::vector<uint8_t> source(static_cast<size_t>(kOperations) * kBlock);
    for (size_t i = 0; i < source.size(); i++)
        source[i] = PatternByte(static_cast<int64_t>(i));
    for (const bool closeEarly : {false, true}) {
        AsyncFile *file = AsyncFile_Create();
        // Set before opening. The step is 4 blocks of 16384, or 65536 bytes, so 1000 blocks pass
        // it many times while writes are still being issued.
        AsyncFile_SetSyncStep(file, 4 * kBlock);
        ASSERT_TRUE(
            AsyncFile_Open(file, Path("behind").c_str(), ASYNCFILE_READ | ASYNCFILE_WRITE | ASYNCFILE_WRITE_BEHIND));
        Completions writes;
        // Counted because the early close stops the loop halfway: 500 writes are due then, and
        // 1000 otherwise.
        int issued = 0;
        for (int i = 0; i < kOperations; i++) {
            if (closeEarly && i == kOperations / 2)
                AsyncFile_Close(file);
            if (!AsyncFile_IsOpen(file))
                continue;
            ASSERT_TRUE(AsyncFile_Write(file, static_cast<int64_t>(i) * kBlock,
                                        source.data() + static_cast<size_t>(i) * kBlock, kBlock, &writes, Count));
            issued++;
        }
        ASSERT_TRUE(writes.Wait(issued));
        {
            std::lock_guard guard(writes.lock);
            for (int32_t error : writes.errors)
                EXPECT_TRUE(error == 0 || (closeEarly && error == 995)) << error;
        }
        if (!closeEarly) {
            std::vector<uint8_t> back(source.size());
            Completions reads;
            // One read for all 16384000 bytes, which fits the 32-bit length, so a single callback
            // is expected.
            ASSERT_TRUE(AsyncFile_Read(file, 0, back.data(), static_cast<int32_t>(back.size()), &reads, Count));
            ASSERT_TRUE(reads.Wait(1));
            EXPECT_TRUE(back == source);
        }
        AsyncFile_Close(file);
        // Asked for after the close, in both rounds. Writes cancelled by the early close must not
        // be recorded as a sync failure either.
        EXPECT_EQ(AsyncFile_GetWriteBackError(file), 0);
        AsyncFile_Release(&file);
        // Removed so that the second round starts on a new file and not on the first round's data.
        fs::remove(Path("behind"));
    }
}

// Another thread is not exempt while the last write's callback runs: the idle rule holds for it.
TEST_F(AsyncFileTest, OtherThreadsAreNotExemptDuringTheLastCallback) {
    ShareFolderWithDeathTests();
    // The statement runs in a child process and must end it with code 1 and this message;
    // returning normally fails the test. Waiting for the callback to enter makes sure the write is
    // outstanding when the main thread, which is not the one running the callback, asks for a new
    // size.
    EXPECT_EXIT(
        {
            AsyncFile *file = AsyncFile_Create();
            AsyncFile_Open(file, Path("guarded").c_str(), ASYNCFILE_WRITE);
            static char data[10] = {};
            HeldCallbacks held;
            AsyncFile_Write(file, 0, data, 10, &held, HoldCallback);
            held.WaitEntered(1);
            AsyncFile_SetSize(file, 0);
        },
        ::testing::ExitedWithCode(1), "ABORT - Assertion failed .*Not allowed while asynchronous");
}

// Each statement gets its own child, as the first misuse ends the process. In turn they read from
// a file never opened, open one twice without closing, rename during a write from outside its
// callback, and pass a pointer to something else.
TEST_F(AsyncFileTest, MisuseStops) {
    ShareFolderWithDeathTests();
    EXPECT_EXIT(
        {
            AsyncFile *file = AsyncFile_Create();
            char buffer[4];
            AsyncFile_Read(file, 0, buffer, 4, nullptr, nullptr);
        },
        ::testing::ExitedWithCode(1), "ABORT - Assertion failed .* Attempted to use an invalid handle");
    EXPECT_EXIT(
        {
            AsyncFile *file = AsyncFile_Create();
            AsyncFile_Open(file, Path("twice").c_str(), ASYNCFILE_WRITE);
            AsyncFile_Open(file, Path("twice").c_str(), ASYNCFILE_WRITE);
        },
        ::testing::ExitedWithCode(1), "ABORT - Assertion failed .* Previous file .* must be closed before opening");
    EXPECT_EXIT(
        {
            AsyncFile *file = AsyncFile_Create();
            AsyncFile_Open(file, Path("busy").c_str(), ASYNCFILE_WRITE);
            static char data[10] = {};
            HeldCallbacks held;
            AsyncFile_Write(file, 0, data, 10, &held, HoldCallback);
            held.WaitEntered(1);
            AsyncFile_Rename(file, Path("elsewhere").c_str());
        },
        ::testing::ExitedWithCode(1), "ABORT - Assertion failed .*HasPendingOperations");
    // 256 zeroed bytes that AsyncFile_Create did not make: the call has to notice from the memory
    // itself that this is not one of its objects, and stop before using it.
    EXPECT_EXIT(AsyncFile_GetLastError(reinterpret_cast<AsyncFile *>(new char[256]())), ::testing::ExitedWithCode(1),
                "ABORT - Class mismatch pointer");
}

} // namespace
