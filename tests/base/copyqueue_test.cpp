// The piece queue on a stepped clock: the lowest ready piece first, resume times, masks, delta permission after a
// failure, completion of an empty build, and the one-second wait when nothing is ready.
#include "base/copyqueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core-class.h"
#include "support/mapstoretest.h"

namespace {

// Load makes one file of pieces * 16 bytes, so its argument is also the number of pieces: Load(3)
// gives 48 bytes in three pieces.
constexpr int32_t kPieceSize = 16;

void Quiet(void *, const char *, ...) {}

class PieceQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        Class_Init();
        xjqtest::UseTestClock(true);
        queue = PieceQueue_Create();
        PieceQueue_SetLogCallback(queue, this, Quiet);
        // The callbacks are lambdas without captures, so the fixture reaches them through the user
        // pointer given at registration.
        PieceQueue_SetRequestCallback(
            queue, this, [](PieceQueue *, void *user) { return static_cast<PieceQueueTest *>(user)->pool.Take(); });
        PieceQueue_SetReleaseCallback(queue, this, [](PieceQueue *, void *user, StorageRequest **request) {
            static_cast<PieceQueueTest *>(user)->pool.Give(request);
        });
        PieceQueue_SetAssignCallback(queue, this, [](PieceQueue *, void *user, StorageRequest *request) {
            static_cast<PieceQueueTest *>(user)->assigned.push_back(request);
        });
        PieceQueue_SetCompleteCallback(
            queue, this, [](PieceQueue *, void *user) { static_cast<PieceQueueTest *>(user)->completes++; });
    }
    void TearDown() override {
        // The queue goes before the metafile it was pointed at. Both go here rather than in a
        // destructor, while the pool that the release callback writes to is still alive.
        PieceQueue_Release(&queue);
        MetaFile_Destroy(&metafile);
        xjqtest::UseTestClock(false);
        Class_Uninit();
    }
    void Load(int pieces) {
        MetaFile_Destroy(&metafile);
        std::vector<xjqtest::TestFile> files;
        if (pieces > 0)
            files.push_back({"f", std::string((size_t)(pieces * kPieceSize), 'x')});
        metafile = xjqtest::LoadBuild(files, kPieceSize);
        PieceQueue_SetMetaFile(queue, metafile);
    }
    // Ticks once; the index assigned, or -1.
    int32_t Next() {
        // The assign callback grows the list during the tick, so comparing sizes tells an
        // assignment from an idle tick. If one tick assigned several pieces, just the last would
        // be reported.
        const size_t before = assigned.size();
        PieceQueue_Tick(queue);
        return assigned.size() > before ? StorageRequest_GetIndex(assigned.back()) : -1;
    }
    // Returns the oldest match, so a test that expects the same index twice must clear the list in
    // between.
    StorageRequest *Assigned(int32_t index) {
        for (StorageRequest *request : assigned)
            if (StorageRequest_GetIndex(request) == index)
                return request;
        return nullptr;
    }

    PieceQueue *queue = nullptr;
    MetaFile *metafile = nullptr;
    xjqtest::RequestPool pool{4};
    std::vector<StorageRequest *> assigned;
    int completes = 0;
};

TEST_F(PieceQueueTest, TheLowestReadyPieceComesFirstAndWaitingPiecesWhenTheirTimeHasCome) {
    Load(4);
    PieceQueue_Start(queue, nullptr, true);
    const double now = xjqtest::TestClock();
    PieceQueue_SetResumeTime(queue, 0, now + 5);
    PieceQueue_SetResumeTime(queue, 1, now + 10);
    // Pieces 0 and 1 wait until now + 5 and now + 10, so 2 is the lowest ready one. Five seconds
    // later 0 is ready and goes ahead of 3, while 1 still waits.
    EXPECT_EQ(Next(), 2);
    xjqtest::StepClock(5);
    EXPECT_EQ(Next(), 0);
    EXPECT_EQ(Next(), 3);
    xjqtest::StepClock(5);
    EXPECT_EQ(Next(), 1);
    EXPECT_EQ(pool.free.size(), 0u);
    EXPECT_EQ(Next(), -1); // no request free: nothing happens
}

TEST_F(PieceQueueTest, MaskedPiecesAreDoneButNotCompleteAndNeverRequested) {
    Load(3);
    BitField mask;
    BitField_Resize(&mask, 3, true);
    BitField_SetBit(&mask, 1, true);
    PieceQueue_Start(queue, &mask, false);
    EXPECT_EQ(Next(), 0);
    EXPECT_EQ(Next(), 2);
    EXPECT_EQ(Next(), -1);
    EXPECT_TRUE(PieceQueue_IsRangeDone(queue, 1, 1));
    // With the mask given, the masked piece is left out of the count; with null it counts as
    // complete, hence 0 against 1.
    EXPECT_EQ(PieceQueue_GetCompleteCount(queue, &mask), 0);
    EXPECT_EQ(PieceQueue_GetCompleteCount(queue, nullptr), 1);
    for (int32_t index : {0, 2}) {
        // The call takes the address of a pointer, so it gets a local copy and the entry in the
        // list stays as it was.
        StorageRequest *request = Assigned(index);
        PieceQueue_OnPieceComplete(queue, &request);
    }
    EXPECT_EQ(PieceQueue_GetCompleteCount(queue, &mask), 2);
    EXPECT_TRUE(PieceQueue_IsAllDone(queue));
    PieceQueue_Tick(queue);
    // A second tick after completion shows that the callback does not fire again.
    PieceQueue_Tick(queue);
    EXPECT_EQ(completes, 1);
}

TEST_F(PieceQueueTest, APieceRequeuedAfterAFailureComesBackWithoutDeltas) {
    Load(2);
    PieceQueue_Start(queue, nullptr, true);
    ASSERT_EQ(Next(), 0);
    EXPECT_TRUE(StorageRequest_IsDeltaAllowed(Assigned(0)));
    // The error is recorded before the requeue, and the resume time two seconds ahead lets piece 1
    // go first. Piece 1 may still use deltas, so the ban belongs to the failed piece alone.
    PieceQueue_AddError(queue, 0);
    PieceQueue_SetResumeTime(queue, 0, xjqtest::TestClock() + 2);
    StorageRequest *request = Assigned(0);
    // Without this, the last Assigned(0) could return the entry of the first attempt.
    assigned.clear();
    PieceQueue_Requeue(queue, &request);
    EXPECT_EQ(Next(), 1);
    EXPECT_TRUE(StorageRequest_IsDeltaAllowed(assigned.back()));
    xjqtest::StepClock(2);
    EXPECT_EQ(Next(), 0);
    EXPECT_FALSE(StorageRequest_IsDeltaAllowed(Assigned(0)));
    EXPECT_EQ(PieceQueue_GetErrorCount(queue, 0), 1);
}

TEST_F(PieceQueueTest, ABuildWithoutPiecesCompletesOnTheFirstTick) {
    Load(0);
    PieceQueue_Start(queue, nullptr, true);
    PieceQueue_Tick(queue);
    EXPECT_EQ(completes, 1);
    // The empty build completes without taking a request from the pool.
    EXPECT_EQ(pool.asked, 0);
    EXPECT_TRUE(PieceQueue_IsAllDone(queue));
}

TEST_F(PieceQueueTest, WithEveryPieceInFlightTheRequestGoesBackAndNoneIsAskedForASecond) {
    Load(1);
    PieceQueue_Start(queue, nullptr, true);
    ASSERT_EQ(Next(), 0);
    EXPECT_EQ(Next(), -1);
    EXPECT_EQ(pool.free.size(), 3u); // the request asked for went back
    const int asked = pool.asked;
    xjqtest::StepClock(0.9);
    PieceQueue_Tick(queue);
    EXPECT_EQ(pool.asked, asked);
    xjqtest::StepClock(0.1);
    PieceQueue_Tick(queue);
    EXPECT_EQ(pool.asked, asked + 1);
}

TEST(PieceQueueDeathTest, IndicesOutsideTheArraysStop) {
    // No metafile is set, so even index 0 is outside the arrays. The death checks run in a child
    // process, which leaves this queue intact for the release below.
    PieceQueue *queue = PieceQueue_Create();
    EXPECT_DEATH(PieceQueue_GetErrorCount(queue, 0), "error_count_size");
    EXPECT_DEATH(PieceQueue_SetResumeTime(queue, -1, 0), "resume_time_size");
    PieceQueue_Release(&queue);
}

} // namespace
