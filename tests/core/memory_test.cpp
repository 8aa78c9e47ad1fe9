// tsan
// The allocator in its three modes: zeroed blocks and balanced counts everywhere, guard and header damage found when
// a guarded block is freed, the tracked list checked on demand and its leaks listed with their origin at shutdown.
#include "core/core.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/memory.h"
#include "core/platform-memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/scopedvariable.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a macro of its own, while Clang answers through
// __has_feature.
#define XJQ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The query sits in a nested condition because a preprocessor without __has_feature could not
// parse it in the same line as the defined() test.
#define XJQ_ASAN 1
#endif
#endif

namespace {

// Guarding is what the allocator does when no mode bit is set, so it has no bit of its own and can
// be combined with the report flag below.
constexpr uint32_t kGuarded = 0;
constexpr uint32_t kMemoryReport = 0x400;
constexpr uint32_t kMemoryTest = 0x4000;
constexpr uint32_t kTracking = 0x20000;
constexpr uint32_t kPlain = 0x80000;

// __FILE__ and __LINE__ are taken here, so every block made through this helper names this file
// and this one line as its origin. Tests that check an origin call Memory_Alloc themselves.
void *Alloc(uint64_t size, uint32_t flags = 0) {
    return Memory_Alloc(size, flags, __FILE__, __LINE__, nullptr);
}
void Free(void *data) {
    Memory_Free(data, __FILE__, __LINE__);
}

// Every test leaves the allocator as it found it: plain and not started.
class MemoryTest : public ::testing::Test {
protected:
    // This also runs after tests that have shut the allocator down themselves, so Memory_Uninit
    // has to accept one that is not started. Leaving it started would make the next Memory_Init
    // abort.
    void TearDown() override { Memory_Uninit(); }
};

struct ModeCase {
    const char *name;
    uint32_t flags;
    size_t extra; // bytes the mode adds around the data
};
// In the guarded and tracking modes the allocation begins 16 bytes before the data, and the rest
// of the extra bytes lies behind it. In the plain mode the data pointer is the allocation itself.
const ModeCase kModes[] = {{"plain", kPlain, 0}, {"guarded", kGuarded, 32}, {"tracking", kTracking, 88}};

TEST_F(MemoryTest, EveryModeGivesZeroedBlocksAndBalancesItsCounts) {
    for (const ModeCase &mode : kModes) {
        SCOPED_TRACE(mode.name);
        Memory_Init(mode.flags);
        // Dirty the heap first, so that a zero-filled block cannot be zero by chance.
        void *dirty = Alloc(100);
        memset(dirty, 0xA5, 100);
        Free(dirty);

        auto *zeroed = static_cast<uint8_t *>(Alloc(100, MEMORY_ZERO));
        EXPECT_EQ(std::count(zeroed, zeroed + 100, 0), 100);
        auto *other = static_cast<uint8_t *>(Alloc(1));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(zeroed) % 16, 0u);
        EXPECT_EQ(Memory_GetBlockCount(), 2u);
        // The count holds the real size of each underlying allocation.
        size_t header = mode.extra != 0 ? 16 : 0;
        // The heap may round a request up, so the expected sum is asked of the heap, with the
        // pointers moved back to where the allocations begin.
        EXPECT_EQ(Memory_GetByteCount(),
                  Platform_GetAllocationSize(zeroed - header) + Platform_GetAllocationSize(other - header));
        // For 100 bytes this means at least 100 in the plain mode, 132 in the guarded and 188 in
        // the tracking one.
        EXPECT_GE(Platform_GetAllocationSize(zeroed - header), 100 + mode.extra);
        // Filling the whole block must not touch a guard, or the following Free would abort.
        memset(zeroed, 0xFF, 100);
        Free(zeroed);
        Free(other);
        // Freeing null must change nothing; a count lowered here would no longer be zero below.
        Free(nullptr);
        EXPECT_EQ(Memory_GetBlockCount(), 0u);
        EXPECT_EQ(Memory_GetByteCount(), 0u);
        // True means that no block was left when the allocator shut down.
        EXPECT_TRUE(Memory_Uninit());
    }
}

// Memory_VerifyAll serves as the probe here: it succeeds with a tracked list and returns false in
// the guarded mode even though nothing is damaged. With both bits set, a true result therefore
// shows that tracking was chosen.
TEST_F(MemoryTest, TrackingWinsOverThePlainHeap) {
    Memory_Init(kPlain | kTracking);
    void *block = Alloc(10);
    EXPECT_TRUE(Memory_VerifyAll());
    Free(block);
    Memory_Uninit();

    Memory_Init(kGuarded);
    EXPECT_FALSE(Memory_VerifyAll());
}

TEST_F(MemoryTest, ManyThreadsBalanceTheCounts) {
    for (uint32_t flags : {kGuarded, kTracking, kTracking | kMemoryTest}) {
        Memory_Init(flags);
        std::vector<std::thread> threads;
        // The lambda takes t by value, since the loop changes it while the threads are already
        // running.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                std::vector<void *> blocks;
                for (int i = 0; i < 500; ++i) {
                    // Sizes run from 1 to 300 and differ between the threads at the same step.
                    blocks.push_back(Alloc(static_cast<uint64_t>(1 + (i * 7 + t) % 300)));
                    // Every third step frees the thread's oldest block, 167 in all, so 333 are
                    // left for the loop below. Blocks thus leave the shared bookkeeping in another
                    // order than they entered it, while other threads add theirs.
                    if (i % 3 == 0) {
                        Free(blocks.front());
                        blocks.erase(blocks.begin());
                    }
                }
                for (void *block : blocks)
                    Free(block);
            });
        for (std::thread &thread : threads)
            thread.join();
        EXPECT_EQ(Memory_GetBlockCount(), 0u);
        EXPECT_EQ(Memory_GetByteCount(), 0u);
        Memory_Uninit();
    }
}

TEST_F(MemoryTest, FindsBytesAndPatterns) {
    const char text[] = "abcabcxyz";
    const void *found = nullptr;
    EXPECT_TRUE(Memory_FindByte(text, 9, 'c', &found));
    EXPECT_EQ(found, text + 2);
    // found still points at the earlier hit, so this also checks that a miss resets it to null.
    EXPECT_FALSE(Memory_FindByte(text, 9, 'q', &found));
    EXPECT_EQ(found, nullptr);
    EXPECT_FALSE(Memory_FindByte(text, 0, 'a', &found));

    EXPECT_TRUE(Memory_FindLastByte(text, 9, 'c', &found));
    EXPECT_EQ(found, text + 5);
    // A negative length counts as an empty range.
    EXPECT_FALSE(Memory_FindLastByte(text, -1, 'c', &found));
    EXPECT_EQ(found, nullptr);

    // "bcx" must survive the false start at offset 1, where "bca" stands. "xyz" ends at byte 9 and
    // so does not fit into a length of 8. An empty pattern matches at the front, and one longer
    // than the range is never found.
    struct Case {
        int32_t length;
        const char *pattern;
        int offset; // -1: not found
    } cases[] = {{9, "bcx", 4}, {9, "abc", 0}, {9, "xyz", 6}, {8, "xyz", -1}, {9, "", 0}, {2, "abc", -1}};
    for (const Case &c : cases) {
        bool hit = Memory_Find(text, c.length, c.pattern, (int32_t)strlen(c.pattern), &found);
        EXPECT_EQ(hit, c.offset >= 0) << c.pattern;
        EXPECT_EQ(found, c.offset >= 0 ? text + c.offset : nullptr) << c.pattern;
    }
}

// Pages are taken in ahead only inside the block, and what the block held stays.
TEST_F(MemoryTest, PrefaultTakesInTheWholePagesOfTheBlock) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = 8;
    auto *mapping =
        static_cast<uint8_t *>(mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(mapping, MAP_FAILED);
    // A written page keeps its bytes; the block's first and last partial pages are not its own to take.
    memset(mapping + 2 * page, 0x5A, page);
    // The block runs from byte 100 to byte 100 of page 7, so it covers pages 1 to 6 completely and
    // pages 0 and 7 only in part.
    Platform_PrefaultBlock(mapping + 100, (pages - 1) * page);
    Platform_PrefaultBlock(mapping + 7 * page + 1, page - 2); // no whole page: nothing
    std::vector<unsigned char> resident(pages);
    // The pages of a fresh anonymous mapping are not resident until touched. The query comes
    // before the reads below, because a read would itself bring a page in.
    ASSERT_EQ(mincore(mapping, pages * page, resident.data()), 0);
    for (size_t k = 0; k < pages; k++)
        EXPECT_EQ(resident[k] & 1, k >= 1 && k <= 6 ? 1 : 0) << "page " << k;
    EXPECT_EQ(mapping[2 * page], 0x5A);
    EXPECT_EQ(mapping[3 * page - 1], 0x5A);
    // Page 1 was never written by the test, so a zero shows that taking it in left no bytes
    // behind.
    EXPECT_EQ(mapping[page], 0);
    munmap(mapping, pages * page);
}

// Log lines ---------------------------------------------------------------------------------------------------------

class MemoryLogTest : public MemoryTest {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/memory_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        Debug_SetFlags(0x2);
        Log_SetFileName(Log_Get(), (folder_ + "/memory.log").c_str());
    }
    void TearDown() override {
        // The allocator goes first, while the log is still open, because its shutdown may write
        // leak lines. The folder is removed last, after the file in it is closed.
        MemoryTest::TearDown();
        Log_CloseFile(Log_Get());
        Debug_SetFlags(0);
        std::filesystem::remove_all(folder_);
    }
    std::string LogText() {
        // Closing first puts all written lines on disk, so call this after the last line a test
        // wants to see.
        Log_CloseFile(Log_Get());
        std::ifstream in(folder_ + "/memory.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string folder_;
};

TEST_F(MemoryLogTest, LeaksAreListedWithTheirOrigin) {
    Memory_Init(kTracking);
    // A return address inside the C library resolves to its symbol; one that resolves to nothing is printed as is.
    auto *named = static_cast<uint8_t *>(Memory_Alloc(24, 0, "leaky.cpp", 77, reinterpret_cast<const void *>(&getpid)));
    auto *unnamed = static_cast<uint8_t *>(Memory_Alloc(8, 0, "leaky.cpp", 78, nullptr));
    // A C++ function of the runtime library is listed by its readable name.
    auto *demangled =
        static_cast<uint8_t *>(Memory_Alloc(16, 0, "leaky.cpp", 79, reinterpret_cast<const void *>(&std::terminate)));
    // This block is freed and must not be listed. It carries this file's name as origin, which the
    // search for "memory_test.cpp]" further down relies on.
    void *freed = Alloc(8);
    Free(freed);
    EXPECT_FALSE(Memory_Uninit());

    std::string log = LogText();
    // The shutdown lists the leaks but does not free them, so their sizes can still be read here.
    size_t realSize = Platform_GetAllocationSize(named - 16) + Platform_GetAllocationSize(unnamed - 16) +
                      Platform_GetAllocationSize(demangled - 16);
    EXPECT_NE(log.find("WARNING - Not all memory was free'd (3 / " + std::to_string(realSize) + "b)"),
              std::string::npos)
        << log;
    // The C library may name the function with or without two leading underscores, so the pattern
    // takes both.
    EXPECT_THAT(log, ::testing::ContainsRegex("Memory Tracking: 0x[0-9A-F]{16} alloc'd from \\[Line 77/leaky\\.cpp\\] "
                                              "\\[24/(__)?getpid\\]"));
    EXPECT_NE(log.find(" alloc'd from [Line 78/leaky.cpp] [8/0x0000000000000000]"), std::string::npos) << log;
    EXPECT_NE(log.find(" alloc'd from [Line 79/leaky.cpp] [16/std::terminate()]"), std::string::npos) << log;
    // Newest first.
    EXPECT_LT(log.find("[Line 78/"), log.find("[Line 77/"));
    EXPECT_EQ(log.find("memory_test.cpp]"), std::string::npos) << log;
    // The blocks belong to no allocator any more: give them back to the heap they came from.
    free(named - 16);
    free(unnamed - 16);
    free(demangled - 16);
}

TEST_F(MemoryLogTest, EveryModeReportsItsLeaks) {
    for (const ModeCase &mode : kModes) {
        SCOPED_TRACE(mode.name);
        Memory_Init(mode.flags);
        auto *leak = static_cast<uint8_t *>(Alloc(10));
        EXPECT_FALSE(Memory_Uninit());
        // The allocator is already shut down, so the block goes straight back to the heap, from
        // where its allocation begins.
        free(leak - (mode.extra != 0 ? 16 : 0));
    }
    EXPECT_NE(LogText().find("Not all memory was free'd (1 / "), std::string::npos);
}

TEST_F(MemoryLogTest, ReportFlagTracesEveryBlock) {
    Memory_Init(kGuarded | kMemoryReport);
    // Allocation and release give different line numbers, so the log shows that each line carries
    // the origin of its own call.
    void *block = Memory_Alloc(10, 0, "traced.cpp", 12, nullptr);
    Memory_Free(block, "traced.cpp", 13);
    Memory_Uninit();
    std::string log = LogText();
    EXPECT_NE(log.find("-- Alloc 0x"), std::string::npos) << log;
    EXPECT_NE(log.find("[traced.cpp / 12]"), std::string::npos) << log;
    EXPECT_NE(log.find("-- Free  0x"), std::string::npos) << log;
    EXPECT_NE(log.find("[traced.cpp / 13]"), std::string::npos) << log;
}

// Fatal damage ------------------------------------------------------------------------------------------------------

using MemoryDeathTest = MemoryTest;

TEST_F(MemoryDeathTest, GuardedOverrunIsReportedWhenFreed) {
    for (uint32_t flags : {kGuarded, kTracking}) {
        // The statement runs in a child process, so the damage and the exit stay there and the
        // test's own process never starts the allocator. Byte 10 is the first one behind the data,
        // and flipping its bits changes it whatever the guard holds. Before and After count the
        // damaged bytes on each side.
        EXPECT_EXIT(
            {
                Memory_Init(flags);
                auto *data = static_cast<uint8_t *>(Alloc(10));
                data[10] ^= 0xFF;
                Free(data);
            },
            ::testing::ExitedWithCode(1),
            "ABORT - Memory corrupt \\(10\\) <Addr:0x[0-9A-F]+ Before:0 After:1 Max:16> "
            "\\(.*memory_test\\.cpp:[0-9]+\\)");
    }
}

TEST_F(MemoryDeathTest, DamagedHeaderIsReportedWhenFreed) {
    // The two bytes directly before the data belong to the front guard, hence Before:2, and the
    // size is still readable.
    EXPECT_EXIT(
        {
            Memory_Init(kGuarded);
            auto *data = static_cast<uint8_t *>(Alloc(10));
            data[-1] ^= 0xFF;
            data[-2] ^= 0xFF;
            Free(data);
        },
        ::testing::ExitedWithCode(1), "ABORT - Memory corrupt \\(10\\) <Addr:0x[0-9A-F]+ Before:2 After:0 Max:16>");
    // Here the size itself is hit: 0x40 in its third byte turns 10 into 4194314. The block is then
    // refused as an invalid address instead of having its guards counted.
    EXPECT_EXIT(
        {
            Memory_Init(kGuarded);
            auto *data = static_cast<uint8_t *>(Alloc(10));
            data[-14] ^= 0x40; // the size's third byte
            Free(data);
        },
        ::testing::ExitedWithCode(1), "ABORT - Invalid memory address \\([0-9]+\\) <From:0x[0-9A-F]+ To:0x[0-9A-F]+>");
}

// The damaged block is never freed. With the test flag a later Alloc or Free checks the whole
// tracked list and finds it, and the count of one shows that the intact block passed.
TEST_F(MemoryDeathTest, MemoryTestFindsDamageInAnotherBlock) {
    EXPECT_EXIT(
        {
            Memory_Init(kTracking | kMemoryTest);
            auto *damaged = static_cast<uint8_t *>(Alloc(10));
            void *sound = Alloc(20);
            damaged[11] = static_cast<uint8_t>(~damaged[11]);
            Alloc(30);
            Free(sound);
        },
        ::testing::ExitedWithCode(1), "ABORT - Failure in internal memory check \\(1 blocks failed\\)");
}

TEST_F(MemoryDeathTest, ImpossibleRequestsStop) {
    // 2^32 is one more than a 32-bit size can hold, so it is the smallest request that must be
    // refused.
    EXPECT_EXIT(
        {
            Memory_Init(kGuarded);
            Alloc(uint64_t(1) << 32);
        },
        ::testing::ExitedWithCode(1),
        "ABORT - Assertion failed \\(size <= std::numeric_limits<uint32_t>::max\\(\\)\\) Too big memory size "
        "\\(4294967296\\) \\(.*memory_test\\.cpp:[0-9]+\\)");
    for (uint32_t flags : {kGuarded, kTracking}) {
        EXPECT_EXIT(
            {
                Memory_Init(flags);
                Alloc(0);
            },
            ::testing::ExitedWithCode(1), "ABORT - Invalid memory size \\(0\\) \\(.*memory_test\\.cpp:[0-9]+\\)");
    }
    // A second start without a shutdown between them is fatal, which is why tests that start
    // several modes in turn call Memory_Uninit after each.
    EXPECT_EXIT(
        {
            Memory_Init(kGuarded);
            Memory_Init(kGuarded);
        },
        ::testing::ExitedWithCode(1),
        "ABORT - Assertion failed \\(!g_memory.initialized\\) Memory already initialized");
}

#if defined(XJQ_ASAN)
// The plain heap hands out exactly what was asked for, so the address sanitizer sees the first byte too far.
TEST_F(MemoryDeathTest, PlainHeapOverrunIsSeenByTheSanitizer) {
    // The report's kind is all the test reads: the child skips symbolizing its stacks, which costs more processor
    // time than the rest of its run.
    const char *options = getenv("ASAN_OPTIONS");
    // Options already set are kept and the new one is added behind a colon. The change is limited
    // to this test's scope.
    const xjqtest::ScopedVariable plain(
        "ASAN_OPTIONS", ((options != nullptr ? std::string(options) + ":" : std::string()) + "symbolize=0").c_str());
    // The sanitizer chooses its own exit status, so only the death and the report are checked. The
    // volatile pointer keeps the compiler from dropping a store that nothing reads.
    EXPECT_DEATH(
        {
            Memory_Init(kPlain);
            auto *data = static_cast<volatile uint8_t *>(Alloc(10));
            data[10] = 1;
        },
        "heap-buffer-overflow");
}
#endif

} // namespace
