// tsan
// Byte meters: counting up the tree, reshaping it, limits and effective limits, the once-a-second rate calculation
// and a simulated limited transfer, all on a clock the test moves; counting from several threads at once.
#include "core/meter.h"

#include "support/fakeclock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Every test runs between one Meter_Initialize and one Meter_Uninitialize. A test that stops the
// module itself must start it again before it ends, because TearDown stops it once more and
// stopping a stopped module aborts.
class MeterTest : public ::testing::Test {
protected:
    void SetUp() override { Meter_Initialize(); }
    void TearDown() override { Meter_Uninitialize(); }
    void Advance(double seconds) { clock_.Advance(seconds); }
    // As a member, the clock is built before SetUp runs, so the module already starts on it. Tests
    // rely on the starting value: a meter initialised before the first Advance has its window
    // start at 1000.0.
    xjqtest::FakeClock clock_{1000.0};
};

TEST_F(MeterTest, CountsUpTheTree) {
    Meter *root = Meter_GetRoot();
    Meter parent, child, other;
    Meter_Init(&parent);
    Meter_Init(&child);
    Meter_Init(&other);
    Meter_SetParent(&parent, root);
    Meter_SetParent(&child, &parent);
    // The root comes from a global getter and may already hold bytes, so the test compares
    // differences and not absolute totals.
    int64_t rootBefore = Meter_GetTotalBytes(root);

    Meter_AddBytes(&child, 100);
    // Amounts of zero and below are ignored at every level. If -5 were summed, the totals below
    // would read 95 instead of 100.
    Meter_AddBytes(&child, 0);
    Meter_AddBytes(&child, -5);
    EXPECT_EQ(Meter_GetTotalBytes(&child), 100);
    EXPECT_EQ(Meter_GetTotalBytes(&parent), 100);
    EXPECT_EQ(Meter_GetTotalBytes(root) - rootBefore, 100);
    EXPECT_EQ(Meter_GetWindowBytes(&parent), 100);

    // Moved under another parent, the child counts there and no longer on the old one.
    Meter_SetParent(&child, &other);
    // Moving a meter carries none of its earlier bytes along: other shows 7, not 107. As other has
    // no parent, the root gains nothing from these 7 bytes either.
    Meter_AddBytes(&child, 7);
    EXPECT_EQ(Meter_GetTotalBytes(&parent), 100);
    EXPECT_EQ(Meter_GetTotalBytes(&other), 7);
    EXPECT_EQ(Meter_GetTotalBytes(root) - rootBefore, 100);
    EXPECT_EQ(child.parent, &other);

    // Destroying a parent leaves its children detached; destroying a child takes it out of its parent's list.
    Meter_SetParent(&child, &parent);
    // Parent goes first here and child goes first below, so both orders of destruction are
    // covered. The meters are locals that are linked by address, so a link left behind would point
    // at a dead object.
    Meter_Destroy(&parent);
    EXPECT_EQ(child.parent, nullptr);
    EXPECT_EQ(root->firstChild == &parent, false);
    Meter_SetParent(&child, &other);
    Meter_Destroy(&child);
    EXPECT_EQ(other.firstChild, nullptr);
    Meter_Destroy(&other);
}

TEST_F(MeterTest, ParentInsideItsOwnSubtreeStops) {
    Meter a, b;
    Meter_Init(&a);
    Meter_Init(&b);
    Meter_SetParent(&b, &a);
    // The statement runs in a child process, so the abort leaves the tree in this process as it
    // was, with b still under a. A loop of parents would give a walk up the tree no end, which is
    // why the call stops the program.
    EXPECT_EXIT(Meter_SetParent(&a, &b), ::testing::ExitedWithCode(1), "ABORT - Assertion failed .*own subtree");
    EXPECT_EXIT(Meter_SetParent(&a, &a), ::testing::ExitedWithCode(1), "ABORT - Assertion failed .*own subtree");
    Meter_Destroy(&b);
    Meter_Destroy(&a);
}

TEST_F(MeterTest, LimitsAndEffectiveLimits) {
    Meter parent, child;
    Meter_Init(&parent);
    Meter_Init(&child);
    Meter_SetParent(&child, &parent);

    // Limits from 0 to 1023 are raised to 1024, so zero means neither "no limit" nor "stop".
    // Negative values are stored unchanged, -7 included.
    const struct {
        int32_t set;
        int32_t stored;
    } kStored[] = {{0, 1024}, {500, 1024}, {1023, 1024}, {1024, 1024}, {5000, 5000}, {-1, -1}, {-7, -7}};
    for (const auto &row : kStored) {
        Meter_SetLimit(&child, row.set);
        EXPECT_EQ(child.limit, row.stored) << row.set;
    }

    // The effective limit is the smallest non-negative limit on the way up, whichever level holds
    // it. A level at -1 takes no part, so 1024 over -1 gives 1024, and -1 comes out when both
    // levels are unlimited.
    const struct {
        int32_t parent;
        int32_t child;
        int32_t effective;
    } kEffective[] = {
        {1024, 2048, 1024}, {4096, 2048, 2048}, {1024, -1, 1024}, {-1, 2048, 2048}, {-1, -1, -1},
    };
    for (const auto &row : kEffective) {
        Meter_SetLimit(&parent, row.parent);
        Meter_SetLimit(&child, row.child);
        EXPECT_EQ(Meter_GetEffectiveLimit(&child), row.effective) << row.parent << " " << row.child;
    }

    // Setting the limit it already has starts no new interval.
    Meter_SetLimit(&child, 4096);
    double start = Meter_GetWindowStart(&child);
    Advance(0.5);
    // Half a second has passed, so a window restarted by this call would begin at 1000.5 and the
    // comparison would fail. The change to 2000 below does restart it at that time.
    Meter_SetLimit(&child, 4096);
    EXPECT_EQ(Meter_GetWindowStart(&child), start);
    Meter_SetLimit(&child, 2000);
    EXPECT_EQ(Meter_GetWindowStart(&child), clock_.Now());

    Meter_Destroy(&child);
    Meter_Destroy(&parent);
}

TEST_F(MeterTest, NewLimitStartsAWindowHoldingWhatItWouldHaveAllowed) {
    Meter meter;
    Meter_Init(&meter);
    Meter_AddBytes(&meter, 300);
    Advance(0.5);
    // The new window begins now but is charged with the larger of two amounts: the 300 bytes
    // counted so far, or what the new limit would have let through in the elapsed half second.
    Meter_SetLimit(&meter, 2048);
    EXPECT_EQ(Meter_GetWindowStart(&meter), clock_.Now());
    EXPECT_EQ(Meter_GetWindowBytes(&meter), 1024); // 2048 * 0.5 > 300 counted
    // The wait is the time the window's bytes need at the limit, less the time already spent in
    // the window: 1024 / 2048 - 0 = 0.5 seconds.
    EXPECT_DOUBLE_EQ(Meter_GetWaitTime(&meter), 0.5);

    // More bytes than the limit allowed stay as they are.
    Meter_AddBytes(&meter, 5000);
    Advance(0.25);
    // The window holds 1024 + 5000 = 6024 bytes, while 4096 * 0.25 allows only 1024, so the larger
    // counted amount is carried over.
    Meter_SetLimit(&meter, 4096);
    EXPECT_EQ(Meter_GetWindowBytes(&meter), 6024);
    Meter_Destroy(&meter);
}

TEST_F(MeterTest, RatesAreRecalculatedOnceASecond) {
    Meter meter;
    Meter_Init(&meter);
    Meter_SetParent(&meter, Meter_GetRoot());

    Meter_AddBytes(&meter, 5000);
    Advance(0.5);
    Meter_Update(); // less than a second: nothing
    EXPECT_EQ(Meter_GetRate(&meter), 0);
    // This completes one full second since the start, so the next update calculates 5000 / 1.0 =
    // 5000.
    Advance(0.5);
    Meter_Update();
    EXPECT_EQ(Meter_GetRate(&meter), 5000);
    EXPECT_EQ(Meter_GetMaxRate(&meter), 5000);
    // The counted bytes stay in the window, as the previous interval, until the next calculation.
    EXPECT_EQ(Meter_GetWindowBytes(&meter), 5000);
    EXPECT_EQ(Meter_GetWindowStart(&meter), 1000.0);

    Meter_AddBytes(&meter, 3000);
    EXPECT_EQ(Meter_GetWindowBytes(&meter), 8000);
    // Only the bytes since the last calculation make the new rate: 3000 over 2.0 seconds is 1500.
    // The older 5000 then drop out of the window, whose start moves on to 1001.0, and the maximum
    // keeps its earlier peak.
    Advance(2.0);
    Meter_Update();
    EXPECT_EQ(Meter_GetRate(&meter), 1500);
    EXPECT_EQ(Meter_GetMaxRate(&meter), 5000);
    EXPECT_EQ(Meter_GetWindowBytes(&meter), 3000);
    EXPECT_EQ(Meter_GetWindowStart(&meter), 1001.0);

    // An interval without bytes brings the rate to 0 and, one calculation later, empties the
    // window. The total is untouched by the calculations and stays at 5000 + 3000.
    Advance(1.0);
    Meter_Update();
    EXPECT_EQ(Meter_GetRate(&meter), 0);
    EXPECT_EQ(Meter_GetWindowBytes(&meter), 0);
    EXPECT_EQ(Meter_GetTotalBytes(&meter), 8000);
    Meter_Destroy(&meter);
}

TEST_F(MeterTest, UpdateDoesNothingWhileNotStarted) {
    Meter meter;
    Meter_Init(&meter);
    Meter_SetParent(&meter, Meter_GetRoot());
    // Counting still works on a stopped module; only the calculation is held back. The 4000 bytes
    // below therefore wait for the first update after the restart.
    Meter_Uninitialize();
    Meter_AddBytes(&meter, 4000);
    Advance(5);
    Meter_Update();
    EXPECT_EQ(Meter_GetRate(&meter), 0);
    // Time is measured from this start, so the rate is 4000 / 2 = 2000 and not 4000 spread over
    // all 7 seconds. The call also leaves the module started for TearDown.
    Meter_Initialize();
    Advance(2);
    Meter_Update();
    EXPECT_EQ(Meter_GetRate(&meter), 2000);
    Meter_Destroy(&meter);
}

TEST_F(MeterTest, StartAndStopAreChecked) {
    // Both death checks match the asserted expression as text, so renaming last_calc_time or
    // rewording the message breaks them. The parentheses are escaped because the pattern is a
    // regular expression.
    EXPECT_EXIT(Meter_Initialize(), ::testing::ExitedWithCode(1),
                "ABORT - Assertion failed \\(RootMeter::Get\\(\\).last_calc_time == 0\\) Meter already initialized");
    Meter_Uninitialize();
    EXPECT_EXIT(Meter_Uninitialize(), ::testing::ExitedWithCode(1),
                "ABORT - Assertion failed \\(RootMeter::Get\\(\\).last_calc_time != 0\\) Meter not initialized");
    // TearDown stops the module and would abort if it were still stopped here.
    Meter_Initialize();
}

TEST_F(MeterTest, PairsCalculateNowResetAndClear) {
    MeterPair parent, pair;
    MeterPair_Init(&parent);
    MeterPair_Init(&pair);
    MeterPair_SetParent(&pair, &parent);
    // Limits are passed as read, then write. The pair's read limit of 100 on the next line is
    // raised to 1024, as it is for a single meter.
    MeterPair_SetBandwidth(&parent, 8192, -1);
    MeterPair_SetBandwidth(&pair, 100, 20000);

    MeterPair_AddRead(&pair, 600);
    MeterPair_AddWrite(&pair, 40);
    int64_t read = 0, write = 0;
    MeterPair_GetBytes(&parent, &read, &write);
    EXPECT_EQ(read, 600);
    EXPECT_EQ(write, 40);
    MeterPair_GetBandwidth(&pair, &read, &write);
    EXPECT_EQ(read, 1024);
    EXPECT_EQ(write, 20000);

    // The rate of the running interval, over at least a tenth of a second.
    Advance(0.05);
    // Only 0.05 seconds have passed, so the divisor is held at 0.1: 600 / 0.1 = 6000 and 40 / 0.1
    // = 400. Without that floor, a very short interval would show a huge speed and leave it behind
    // as the maximum.
    MeterPair_Update(&pair);
    MeterPair_GetSpeed(&pair, &read, &write);
    EXPECT_EQ(read, 6000);
    EXPECT_EQ(write, 400);
    Advance(0.15);
    MeterPair_AddRead(&pair, 0);
    // Now 0.2 seconds have passed, above the floor, so the speed is 600 / 0.2 = 3000 while the
    // maximum stays at 6000.
    MeterPair_Update(&pair);
    MeterPair_GetSpeed(&pair, &read, &write);
    EXPECT_EQ(read, 3000);
    MeterPair_GetMaxSpeed(&pair, &read, &write);
    EXPECT_EQ(read, 6000);

    // After the tick's calculation, a meter that counted nothing since keeps the rate the tick found.
    MeterPair_SetParent(&parent, nullptr);
    // Meter_Update works on the tree below the root, so the read half has to hang there for the
    // tick to reach it.
    Meter_SetParent(&parent.read, Meter_GetRoot());
    Advance(1.0);
    // The tick divides by the full time since the start: 600 / 1.2 = 500.
    Meter_Update(); // 1.2 s since the module started
    MeterPair_GetSpeed(&parent, &read, &write);
    EXPECT_EQ(read, 500);
    Advance(0.5);
    // Nothing was counted since the tick, so its 500 stands. Dividing the same 600 bytes by the
    // 1.7 seconds passed would give about 353.
    MeterPair_Update(&parent);
    MeterPair_GetSpeed(&parent, &read, &write);
    EXPECT_EQ(read, 500);
    Meter_SetParent(&parent.read, nullptr);

    // A reset of the parent reaches the pair below it and zeroes bytes and maximum speeds, but
    // leaves the limits. MeterPair_Clear further down lifts the limits of the subtree as well.
    MeterPair_Reset(&parent);
    MeterPair_GetBytes(&pair, &read, &write);
    EXPECT_EQ(read, 0);
    MeterPair_GetMaxSpeed(&pair, &read, &write);
    EXPECT_EQ(read, 0);
    MeterPair_GetBandwidth(&pair, &read, &write);
    EXPECT_EQ(read, 1024);
    MeterPair_Clear(&parent);
    MeterPair_GetBandwidth(&pair, &read, &write);
    EXPECT_EQ(read, -1);
    EXPECT_EQ(write, -1);

    MeterPair_Destroy(&pair);
    EXPECT_EQ(pair.read.parent, nullptr);
    EXPECT_EQ(parent.read.firstChild, nullptr);
    EXPECT_EQ(parent.write.firstChild, nullptr);

    Meter readRoot, writeRoot;
    Meter_Init(&readRoot);
    Meter_Init(&writeRoot);
    MeterPair_Init(&pair);
    // The two halves can have different parents, and a null one leaves that half detached. The 5
    // read bytes reach readRoot, while the 5 write bytes stay in the pair.
    MeterPair_SetParents(&pair, &readRoot, nullptr);
    MeterPair_AddRead(&pair, 5);
    MeterPair_AddWrite(&pair, 5);
    EXPECT_EQ(Meter_GetTotalBytes(&readRoot), 5);
    EXPECT_EQ(Meter_GetTotalBytes(&writeRoot), 0);
    MeterPair_Destroy(&pair);
    Meter_Destroy(&readRoot);
    Meter_Destroy(&writeRoot);
    MeterPair_Destroy(&parent);
}

// A transfer that waits as the meter tells it, on the clock the test moves: the long-run rate settles on the
// tightest limit on the meter's path, and the meter's own rate readings agree.
TEST_F(MeterTest, ATransferObeyingTheWaitTimeKeepsTheLimit) {
    // The expected rate is the tighter of the two limits. Chunks run from a fraction of one
    // second's allowance up to 65536 bytes at 8192 a second, which is eight seconds' worth in one
    // block.
    const struct {
        int32_t parentLimit;
        int32_t childLimit;
        int32_t chunk;
        double expected;
    } kCases[] = {
        {-1, 100000, 4096, 100000},
        {50000, 200000, 16384, 50000},
        {-1, 1024, 100, 1024},
        {8192, -1, 65536, 8192},
    };
    for (const auto &row : kCases) {
        Meter parent, child;
        Meter_Init(&parent);
        Meter_Init(&child);
        Meter_SetParent(&parent, Meter_GetRoot());
        Meter_SetParent(&child, &parent);
        Meter_SetLimit(&parent, row.parentLimit);
        Meter_SetLimit(&child, row.childLimit);

        double begin = clock_.Now();
        int64_t rateSum = 0;
        int rateReadings = 0;
        while (clock_.Now() - begin < 60.0) {
            double wait = Meter_GetWaitTime(&child);
            if (wait > 0) {
                // Waiting in steps of at most 15 ms keeps Meter_Update called often, so
                // calculations come close to once a second even when the whole wait is longer.
                Advance(std::min(wait, 0.015));
            } else {
                Meter_AddBytes(&child, row.chunk);
                Advance(0.001);
            }
            // The calculation time changes only when an update really calculates, so comparing it
            // takes each rate once instead of once per step. The first 5 seconds are left out to
            // let the rate settle.
            double last = RootMeter::Get().last_calc_time;
            Meter_Update();
            if (RootMeter::Get().last_calc_time != last && clock_.Now() - begin > 5.0) {
                rateSum += Meter_GetRate(&child);
                rateReadings++;
            }
        }
        double average = (double)Meter_GetTotalBytes(&child) / (clock_.Now() - begin);
        // The rule lets the block that starts inside the window finish: at most half a block a second over.
        EXPECT_NEAR(average, row.expected, row.expected * 0.05 + row.chunk / 2.0)
            << row.parentLimit << " " << row.childLimit;
        // This guards the division below, so it has to end the test and not just record a failure.
        ASSERT_GT(rateReadings, 0);
        // The tolerance is a whole block here, twice the share used for the average, because a
        // block falls entirely into one interval. For the first row it is 100000 * 0.05 + 4096 =
        // 9096.
        EXPECT_NEAR((double)rateSum / rateReadings, row.expected, row.expected * 0.05 + row.chunk)
            << row.parentLimit << " " << row.childLimit;
        Meter_Destroy(&child);
        Meter_Destroy(&parent);
    }
}

TEST_F(MeterTest, CountsExactlyFromManyThreads) {
    MeterPair parent;
    MeterPair_Init(&parent);
    MeterPair_SetParents(&parent, Meter_GetRoot(), Meter_GetRoot());
    constexpr int kThreads = 4;
    constexpr int kRounds = 5000;
    // The vector gets its full size at once and never grows. The meters are linked by address, so
    // moving the elements would break the tree.
    std::vector<MeterPair> pairs(kThreads);
    for (auto &pair : pairs) {
        MeterPair_Init(&pair);
        MeterPair_SetParent(&pair, &parent);
    }
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // The index is captured by value because the loop changes t while the threads run; each
        // thread counts on its own pair, and they meet in the shared parent.
        threads.emplace_back([&, t] {
            for (int n = 0; n < kRounds; n++) {
                MeterPair_AddRead(&pairs[t], 3);
                MeterPair_AddWrite(&pairs[t], 1);
                // Every hundredth round also calculates and reads, so those paths run against the
                // counting of the other threads and the ticker.
                if (n % 100 == 0) {
                    MeterPair_Update(&pairs[t]);
                    int64_t read, write;
                    MeterPair_GetBandwidth(&pairs[t], &read, &write);
                    Meter_GetWaitTime(&pairs[t].read);
                }
            }
        });
    }
    // The tick keeps recalculating while the workers count.
    std::thread ticker([&] {
        while (!done.load()) {
            // A full second per round makes each update due for a calculation.
            Advance(1.0);
            Meter_Update();
            // Switching the limit on and off starts new windows again and again while bytes
            // arrive. The totals checked at the end must not be affected by that.
            Meter_SetLimit(&parent.read, 1 << 20);
            Meter_SetLimit(&parent.read, -1);
        }
    });
    // The workers are joined before done is set, so the ticker keeps running until the last byte
    // is counted.
    for (auto &thread : threads)
        thread.join();
    done = true;
    ticker.join();

    int64_t read = 0, write = 0;
    MeterPair_GetBytes(&parent, &read, &write);
    // The sums are exact, 3 * 4 * 5000 = 60000 read and 20000 written, so a single lost addition
    // fails the test.
    EXPECT_EQ(read, 3LL * kThreads * kRounds);
    EXPECT_EQ(write, 1LL * kThreads * kRounds);
    // The children leave the parent's lists before the parent itself is destroyed.
    for (auto &pair : pairs)
        MeterPair_Destroy(&pair);
    MeterPair_Destroy(&parent);
}

} // namespace
