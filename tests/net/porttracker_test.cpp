// tsan
// The port tracker: five failures block a port until the next rotation, a failure for all generations blocks at
// once, each owner's failures block its own use of a port only, rotations forget ports generation by generation,
// low ports never pass, the filter follows the
// authentication switch, and a locked tracker answers tests while other threads block ports. Time is passed in.
#include "net/porttracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crypto/authenticate.h"

namespace {

constexpr double kStart = 1000;
constexpr double kGeneration = PORTTRACKER_GENERATION_SECONDS;

class PortTrackerTest : public ::testing::Test {
protected:
    void SetUp() override { PortTracker_InitAt(&tracker_, false, kStart); }
    void TearDown() override {
        PortTracker_Destroy(&tracker_);
        Authenticate_SetEnabled(true);
    }
    PortTracker tracker_{};
};

TEST_F(PortTrackerTest, FreshTrackerPassesHighPortsOnly) {
    const struct {
        int32_t port;
        bool passes;
    } rows[] = {{0, false},    {80, false},   {1023, false},  {1024, true},
                {40000, true}, {65535, true}, {65536, false}, {-1, false}};
    for (const auto &row : rows)
        EXPECT_EQ(PortTracker_Test(&tracker_, row.port, kStart), row.passes) << row.port;
    // Failures of ports without a bit are ignored.
    PortTracker_SetPort(&tracker_, 80, kStart, true);
    EXPECT_FALSE(PortTracker_Test(&tracker_, 80, kStart));
}

// Each row: failures recorded one after the other (true = all generations) at a time offset, then tests.
TEST_F(PortTrackerTest, FailuresBlockAndRotationsUnblock) {
    const int32_t port = 50000;
    // Four failures are remembered, the fifth blocks.
    for (int i = 0; i < 4; i++) {
        PortTracker_SetPort(&tracker_, port, kStart + i, false);
        EXPECT_TRUE(PortTracker_Test(&tracker_, port, kStart + i)) << i;
    }
    PortTracker_SetPort(&tracker_, port, kStart + 5, false);
    EXPECT_FALSE(PortTracker_Test(&tracker_, port, kStart + 5));
    EXPECT_FALSE(PortTracker_Test(&tracker_, port, kStart + kGeneration - 1));
    EXPECT_TRUE(PortTracker_Test(&tracker_, port + 1, kStart + 5)); // other ports are untouched
    // The next rotation empties the current generation: the block lifts.
    EXPECT_TRUE(PortTracker_Test(&tracker_, port, kStart + kGeneration + 1));
    EXPECT_TRUE(PortTracker_Test(&tracker_, port, kStart + kGeneration + 2));
}

// Failures count per owner of the peer: one owner's block leaves the same port open to every other, the server's own
// peers included; owners past the cap share one set of sets, never the own one; rotations lift every owner's blocks.
TEST_F(PortTrackerTest, EachOwnerHasItsOwnFailures) {
    const int32_t port = 50000;
    const uint64_t other = 65534, third = 1000;
    for (int i = 0; i < 5; i++)
        PortTracker_SetOwnerPort(&tracker_, other, port, kStart + i, false);
    const struct {
        uint64_t owner;
        bool passes;
    } rows[] = {{other, false}, {PORTTRACKER_OWN, true}, {third, true}, {0, true}};
    for (const auto &row : rows)
        EXPECT_EQ(PortTracker_TestOwnerPort(&tracker_, row.owner, port, kStart + 5), row.passes) << row.owner;
    EXPECT_TRUE(PortTracker_Test(&tracker_, port, kStart + 5));
    EXPECT_TRUE(PortTracker_TestOwnerPort(&tracker_, other, port + 1, kStart + 5));
    // The own sets are the ones PortTracker_SetPort and PortTracker_Test use.
    PortTracker_SetOwnerPort(&tracker_, PORTTRACKER_OWN, port + 2, kStart + 5, true);
    EXPECT_FALSE(PortTracker_Test(&tracker_, port + 2, kStart + 5));
    EXPECT_TRUE(PortTracker_TestOwnerPort(&tracker_, other, port + 2, kStart + 5));

    // Past the cap, new owners share one set of sets: their failures add up there, and the own sets stay clean.
    for (uint64_t owner = 0; owner < PORTTRACKER_MAX_OWNERS + 5; owner++)
        PortTracker_SetOwnerPort(&tracker_, 100000 + owner, port + 3, kStart + 6, false);
    EXPECT_FALSE(PortTracker_TestOwnerPort(&tracker_, 200000, port + 3, kStart + 6));
    EXPECT_TRUE(PortTracker_TestOwnerPort(&tracker_, 100000, port + 3, kStart + 6)); // one failure of its own
    EXPECT_TRUE(PortTracker_Test(&tracker_, port + 3, kStart + 6));

    EXPECT_TRUE(PortTracker_TestOwnerPort(&tracker_, other, port, kStart + kGeneration + 1));
}

TEST_F(PortTrackerTest, FailureForAllGenerationsBlocksAtOnceAndTwoMoreBlockAgain) {
    const int32_t port = 2000;
    PortTracker_SetPort(&tracker_, port, kStart, true);
    EXPECT_FALSE(PortTracker_Test(&tracker_, port, kStart));
    EXPECT_TRUE(PortTracker_Test(&tracker_, port, kStart + kGeneration)); // rotation due at kStart + 60
    // Three generations still hold the port: the first failure fills the fresh one, the second blocks.
    PortTracker_SetPort(&tracker_, port, kStart + kGeneration + 1, false);
    EXPECT_TRUE(PortTracker_Test(&tracker_, port, kStart + kGeneration + 1));
    PortTracker_SetPort(&tracker_, port, kStart + kGeneration + 2, false);
    EXPECT_FALSE(PortTracker_Test(&tracker_, port, kStart + kGeneration + 2));
}

TEST_F(PortTrackerTest, FourGenerationLengthsForgetEverything) {
    const int32_t port = 3000;
    PortTracker_SetPort(&tracker_, port, kStart, true);
    // A test long after the last rotation clears all four generations at once: four new failures pass again.
    const double later = kStart + 10 * kGeneration;
    EXPECT_TRUE(PortTracker_Test(&tracker_, port, later));
    for (int i = 0; i < 4; i++)
        PortTracker_SetPort(&tracker_, port, later + i, false);
    EXPECT_TRUE(PortTracker_Test(&tracker_, port, later + 4));
    // The fifth failure within the new generation blocks again.
    PortTracker_SetPort(&tracker_, port, later + 5, false);
    EXPECT_FALSE(PortTracker_Test(&tracker_, port, later + 5));
}

TEST_F(PortTrackerTest, FilterFollowsTheAuthenticationSwitch) {
    const int32_t port = 4000;
    const uint32_t address = 0x0100007F;
    PortTracker_SetPort(&tracker_, port, kStart, true);
    WebServerFilter *filter = &tracker_.Filter;
    EXPECT_EQ(filter->Ops->CheckConnection(filter, &address, port, kStart), WEBSERVER_ACCESS_BLOCKED);
    EXPECT_EQ(filter->Ops->CheckConnection(filter, &address, port + 1, kStart), WEBSERVER_ACCESS_FULL);
    EXPECT_EQ(filter->Ops->CheckConnection(filter, &address, 80, kStart), WEBSERVER_ACCESS_BLOCKED);
    EXPECT_TRUE(filter->Ops->CheckRequest(filter, "/", WEBSERVER_ACCESS_FULL));
    Authenticate_SetEnabled(false);
    EXPECT_EQ(filter->Ops->CheckConnection(filter, &address, port, kStart), WEBSERVER_ACCESS_FULL);
    // The tracker itself still refuses the port.
    EXPECT_FALSE(PortTracker_Test(&tracker_, port, kStart));
}

TEST(PortTrackerHeapTest, LockedTrackerIsFreedThroughItsDestroyOperation) {
    PortTracker *tracker = PortTracker_Create(true);
    PortTracker_SetPort(tracker, 5000, 0, true);
    tracker->Filter.Ops->Destroy(&tracker->Filter, 1); // AddressSanitizer reports a leak or a bad free
}

// Tests read the block set without the lock while a failure sets a neighbouring bit of the same word: free ports
// always pass and no block is lost.
TEST(PortTrackerThreadTest, TestsBesideFailuresOfNeighbouringPorts) {
    PortTracker *tracker = PortTracker_Create(true);
    constexpr int32_t kPorts = 256; // four words of the block set
    std::atomic<int> wrongly{0};
    std::vector<std::thread> readers;
    for (int reader = 0; reader < 3; reader++)
        readers.emplace_back([&] {
            for (int round = 0; round < 200; round++)
                for (int32_t port = PORTTRACKER_FIRST_PORT + 1; port < PORTTRACKER_FIRST_PORT + kPorts; port += 2)
                    if (!PortTracker_Test(tracker, port, 0))
                        wrongly++;
        });
    for (int32_t port = PORTTRACKER_FIRST_PORT; port < PORTTRACKER_FIRST_PORT + kPorts; port += 2)
        PortTracker_SetPort(tracker, port, 0, true);
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_EQ(wrongly.load(), 0);
    for (int32_t port = PORTTRACKER_FIRST_PORT; port < PORTTRACKER_FIRST_PORT + kPorts; port += 2)
        EXPECT_FALSE(PortTracker_Test(tracker, port, 0)) << port;
    tracker->Filter.Ops->Destroy(&tracker->Filter, 1);
}

} // namespace
