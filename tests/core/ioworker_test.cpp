// tsan
// The I/O worker: packets run on the loops with their outcome, loops grow to 32 under load and shrink when idle,
// channels give each operation exactly one completion (995 when dissociated first), and a stop leaves nothing behind.
#include "core/clocks.h"
#include "core/ioworker.h"

#include "core/linux/errno_internal.h"
#include "core/platform.h"
#include "support/fakeclock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Collects what the routines saw, and lets the test wait for a number of runs.
struct Probe {
    IOWorkerRecord record{};
    std::mutex lock;
    std::condition_variable changed;
    int runs = 0;
    uint32_t lastError = 0;
    uint32_t transferred = 0;
    uint32_t recordError = 0;
    void *key = nullptr;
    std::string threadName;
    std::thread::id threadId;

    bool WaitRuns(int count, int seconds = 10) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(seconds), [&] { return runs >= count; });
    }
};

void ProbeRoutine(void *key, IOWorkerRecord *record) {
    Probe *probe = reinterpret_cast<Probe *>(record);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard guard(probe->lock);
    probe->runs++;
    probe->key = key;
    probe->lastError = Platform_GetLastError();
    probe->transferred = record->Overlapped.Transferred;
    probe->recordError = record->Overlapped.Error;
    probe->threadName = name;
    probe->threadId = std::this_thread::get_id();
    probe->changed.notify_all();
}

class IOWorkerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(IOWorker_Initialize()); }
    void TearDown() override { EXPECT_TRUE(IOWorker_Shutdown()); }
};

TEST_F(IOWorkerTest, PostedPacketsRunOnALoopWithTheirOutcome) {
    Probe probe;
    probe.record.Routine = ProbeRoutine;
    int key = 0;
    ASSERT_TRUE(IOWorker_Post(&key, &probe.record));
    ASSERT_TRUE(probe.WaitRuns(1));
    {
        std::lock_guard guard(probe.lock);
        EXPECT_EQ(probe.key, &key);
        EXPECT_EQ(probe.lastError, 0u);
        EXPECT_EQ(probe.transferred, 0u);
        EXPECT_NE(probe.threadId, std::this_thread::get_id());
        EXPECT_EQ(probe.threadName.rfind("IOWorker/", 0), 0u) << probe.threadName;
    }
    // A failed operation reaches its routine like a successful one, with the thread's last error set.
    ASSERT_TRUE(IOWorker_PostCompletion(&key, &probe.record, 17, 10054));
    ASSERT_TRUE(probe.WaitRuns(2));
    std::lock_guard guard(probe.lock);
    EXPECT_EQ(probe.lastError, 10054u);
    EXPECT_EQ(probe.recordError, 10054u);
    EXPECT_EQ(probe.transferred, 17u);
    EXPECT_EQ(IOWorker_GetLoopCount(), 4);
}

TEST_F(IOWorkerTest, ManyPostersLoseNoPacket) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 5000;
    std::atomic<int> runs{0};
    struct Counted {
        IOWorkerRecord record;
        std::atomic<int> *runs;
    };
    std::vector<Counted> records(kThreads * kPerThread);
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; t++)
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; i++) {
                Counted &counted = records[t * kPerThread + i];
                counted.runs = &runs;
                counted.record.Routine = [](void *, IOWorkerRecord *record) {
                    reinterpret_cast<Counted *>(record)->runs->fetch_add(1);
                };
                IOWorker_Post(&counted, &counted.record);
            }
        });
    for (std::thread &poster : posters)
        poster.join();
    for (int i = 0; i < 1000 && runs.load() < kThreads * kPerThread; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(runs.load(), kThreads * kPerThread);
}

// Sustained load: every packet keeps its loop busy for a while and posts the next one, so loop 0 keeps finding every
// loop busy; the worker grows in steps of 4 and never beyond 32, and extras leave after idling.
struct Load {
    std::atomic<bool> stop{false};
    std::atomic<int> inFlight{0};
    std::atomic<int> mostLoops{0};
    std::atomic<int> runsAtThirtyTwo{0}; // packets run while all 32 loops were up
};

// The worker's clock in this file: the monotonic clock plus a jump the test makes.

struct LoadRecord {
    IOWorkerRecord record;
    Load *load;
};

void LoadRoutine(void *key, IOWorkerRecord *record) {
    Load *load = reinterpret_cast<LoadRecord *>(record)->load;
    int loops = IOWorker_GetLoopCount();
    int most = load->mostLoops.load();
    while (loops > most && !load->mostLoops.compare_exchange_weak(most, loops)) {
    }
    if (loops == 32)
        load->runsAtThirtyTwo.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (load->stop.load())
        load->inFlight.fetch_sub(1);
    else
        IOWorker_Post(key, record);
}

TEST_F(IOWorkerTest, LoopsGrowUnderLoadToThirtyTwoAndExtrasLeaveWhenIdle) {
    xjqtest::FakeClock clock(0, xjqtest::FakeClock::Motion::FollowSystem);
    Load load;
    std::vector<LoadRecord> records(200);
    for (LoadRecord &record : records) {
        record.record.Routine = LoadRoutine;
        record.load = &load;
        load.inFlight++;
        IOWorker_Post(&load, &record.record);
    }
    // The worker grows after a tenth of a second of every loop busy by its clock. On a loaded machine some loop is
    // often between packets when loop 0 looks, which starts the tenth anew; the clock moves a tenth ahead at every
    // look of the test's instead, so two busy looks of loop 0 on either side of a move are enough.
    for (int i = 0; i < 200 && IOWorker_GetLoopCount() < 32; i++) {
        clock.Advance(0.1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(IOWorker_GetLoopCount(), 32);
    // Loop 0 tries to grow on every packet it runs; many packets at 32 loops add nothing.
    for (int i = 0; i < 1000 && load.runsAtThirtyTwo.load() < 1000; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(load.runsAtThirtyTwo.load(), 1000);
    load.stop = true;
    for (int i = 0; i < 500 && load.inFlight.load() > 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(load.inFlight.load(), 0);
    EXPECT_EQ(load.mostLoops.load(), 32);
    // Extras leave once 15 s pass without packets; the first four stay. A loop counts from when it is queued on the
    // pool, and one that a busy pool starts only after a jump begins its idle time then: the clock goes on jumping
    // until that one too has idled long enough.
    for (int i = 0; i < 1000 && IOWorker_GetLoopCount() > 4; i++) {
        if (i % 50 == 0)
            clock.Advance(16);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(IOWorker_GetLoopCount(), 4);
}

TEST_F(IOWorkerTest, ARestartNumbersItsLoopsAfresh) {
    ASSERT_TRUE(IOWorker_Shutdown());
    EXPECT_EQ(IOWorker_GetLoopCount(), 0);
    EXPECT_FALSE(IOWorker_IsInitialized());
    EXPECT_TRUE(IOWorker_Shutdown()); // not started: nothing to do
    ASSERT_TRUE(IOWorker_Initialize());
    std::set<std::string> names;
    for (int i = 0; i < 64; i++) {
        Probe probe;
        probe.record.Routine = ProbeRoutine;
        IOWorker_Post(&probe, &probe.record);
        ASSERT_TRUE(probe.WaitRuns(1));
        names.insert(probe.threadName);
    }
    for (const std::string &name : names)
        EXPECT_TRUE(name == "IOWorker/0" || name == "IOWorker/1" || name == "IOWorker/2" || name == "IOWorker/3")
            << name;
}

// A packet posted as a routine's last act runs next on the same loop; a routine that posts and then waits does not
// hold its packet back from the other loops.
struct Chain {
    IOWorkerRecord first{};
    IOWorkerRecord second{};
    std::mutex lock;
    std::condition_variable changed;
    std::thread::id firstThread;
    std::thread::id secondThread;
    bool secondRan = false;
    bool firstDone = false; // the first routine touches the chain no more
    bool waitForSecond = false;
};

void SecondRoutine(void *key, IOWorkerRecord *) {
    Chain *chain = static_cast<Chain *>(key);
    std::lock_guard guard(chain->lock);
    chain->secondThread = std::this_thread::get_id();
    chain->secondRan = true;
    chain->changed.notify_all();
}

void FirstRoutine(void *key, IOWorkerRecord *) {
    Chain *chain = static_cast<Chain *>(key);
    {
        std::lock_guard guard(chain->lock);
        chain->firstThread = std::this_thread::get_id();
    }
    chain->second.Routine = SecondRoutine;
    if (!chain->waitForSecond) {
        {
            // The next packet runs on this loop only after this routine has returned.
            std::lock_guard guard(chain->lock);
            chain->firstDone = true;
        }
        IOWorker_PostNext(chain, &chain->second, 0, 0);
        return;
    }
    IOWorker_Post(chain, &chain->second);
    std::unique_lock guard(chain->lock);
    chain->changed.wait_for(guard, std::chrono::seconds(10), [chain] { return chain->secondRan; });
    chain->firstDone = true;
    chain->changed.notify_all();
}

TEST_F(IOWorkerTest, PostNextRunsOnTheSameLoopAndPostDoesNotWaitForTheRoutine) {
    for (bool waitForSecond : {false, true}) {
        Chain chain;
        chain.waitForSecond = waitForSecond;
        chain.first.Routine = FirstRoutine;
        IOWorker_Post(&chain, &chain.first);
        std::unique_lock guard(chain.lock);
        ASSERT_TRUE(chain.changed.wait_for(guard, std::chrono::seconds(10),
                                           [&] { return chain.secondRan && chain.firstDone; }));
        if (waitForSecond)
            EXPECT_NE(chain.firstThread, chain.secondThread); // another loop ran it while the first waited
        else
            EXPECT_EQ(chain.firstThread, chain.secondThread);
    }
    // From a thread that is no loop, a next-post is an ordinary one.
    Probe probe;
    probe.record.Routine = ProbeRoutine;
    int key = 0;
    ASSERT_TRUE(IOWorker_PostNext(&key, &probe.record, 3, 0));
    ASSERT_TRUE(probe.WaitRuns(1));
    EXPECT_EQ(probe.transferred, 3u);
}

// Channels -------------------------------------------------------------------------------------------------------

struct ChannelOp {
    IOWorkerRecord record{};
    Probe *probe = nullptr;
    char data[64] = {};
    int calls = 0; // attempts made for the operation
};

bool ReadAttempt(int fd, IOWorkerRecord *record) {
    ChannelOp *op = reinterpret_cast<ChannelOp *>(record);
    ssize_t got = recv(fd, op->data, sizeof op->data, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    record->Overlapped.Transferred = got < 0 ? 0 : static_cast<uint32_t>(got);
    record->Overlapped.Error = got < 0 ? Platform_MapErrnoEx(errno, PlatformErrnoContext_Socket, nullptr) : 0;
    return true;
}

void ChannelRoutine(void *key, IOWorkerRecord *record) {
    ChannelOp *op = reinterpret_cast<ChannelOp *>(record);
    Probe *probe = op->probe;
    std::lock_guard guard(probe->lock);
    probe->runs++;
    probe->key = key;
    probe->transferred = record->Overlapped.Transferred;
    probe->recordError = record->Overlapped.Error;
    probe->lastError = Platform_GetLastError();
    probe->changed.notify_all();
}

class ChannelTest : public IOWorkerTest {
protected:
    void SetUp() override {
        IOWorkerTest::SetUp();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        channel = IOWorker_CreateChannel(&keyObject);
        op.probe = &probe;
        op.record.Routine = ChannelRoutine;
    }
    void TearDown() override {
        IOWorker_ReleaseChannel(&channel);
        close(fds[0]);
        close(fds[1]);
        IOWorkerTest::TearDown();
    }
    int fds[2] = {-1, -1};
    int keyObject = 0;
    IOWorkerChannel *channel = nullptr;
    Probe probe;
    ChannelOp op;
};

TEST_F(ChannelTest, AWaitingReadCompletesOnReadiness) {
    ASSERT_TRUE(IOWorker_Associate(channel, fds[0]));
    ASSERT_TRUE(IOWorker_Submit(channel, IOWorkerDirection_Read, &op.record, ReadAttempt));
    EXPECT_FALSE(probe.WaitRuns(1, 0)); // nothing to read yet: the read now waits for readiness
    ASSERT_EQ(write(fds[1], "hello", 5), 5);
    ASSERT_TRUE(probe.WaitRuns(1));
    std::lock_guard guard(probe.lock);
    EXPECT_EQ(probe.key, &keyObject);
    EXPECT_EQ(probe.transferred, 5u);
    EXPECT_EQ(probe.recordError, 0u);
    EXPECT_EQ(memcmp(op.data, "hello", 5), 0);
}

TEST_F(ChannelTest, ReadyDataCompletesThroughAPacket) {
    ASSERT_TRUE(IOWorker_Associate(channel, fds[0]));
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    ASSERT_TRUE(IOWorker_Submit(channel, IOWorkerDirection_Read, &op.record, ReadAttempt));
    ASSERT_TRUE(probe.WaitRuns(1));
    std::lock_guard guard(probe.lock);
    EXPECT_EQ(probe.transferred, 3u);
    EXPECT_NE(probe.threadId, std::this_thread::get_id());
}

TEST_F(ChannelTest, DissociatingCancelsTheWaitingOperationOnce) {
    ASSERT_TRUE(IOWorker_Associate(channel, fds[0]));
    ASSERT_TRUE(IOWorker_Submit(channel, IOWorkerDirection_Read, &op.record, ReadAttempt));
    EXPECT_TRUE(IOWorker_Dissociate(channel));
    EXPECT_FALSE(IOWorker_Dissociate(channel));
    ASSERT_TRUE(probe.WaitRuns(1));
    // No longer watched: the late bytes stay unread until the read after the next association takes them.
    ASSERT_EQ(write(fds[1], "late", 4), 4);
    {
        std::lock_guard guard(probe.lock);
        EXPECT_EQ(probe.runs, 1);
        EXPECT_EQ(probe.recordError, 995u);
        EXPECT_EQ(probe.lastError, 995u);
    }
    // A submission without a descriptor is cancelled at once; the channel can take a new descriptor.
    ASSERT_TRUE(IOWorker_Submit(channel, IOWorkerDirection_Read, &op.record, ReadAttempt));
    ASSERT_TRUE(probe.WaitRuns(2));
    EXPECT_EQ(probe.recordError, 995u);
    ASSERT_TRUE(IOWorker_Associate(channel, fds[0]));
    ASSERT_TRUE(IOWorker_Submit(channel, IOWorkerDirection_Read, &op.record, ReadAttempt));
    ASSERT_TRUE(probe.WaitRuns(3));
    std::lock_guard guard(probe.lock);
    EXPECT_EQ(probe.recordError, 0u);
    EXPECT_EQ(probe.transferred, 4u);
}

bool WriteAttempt(int fd, IOWorkerRecord *record) {
    static const char block[4096] = {};
    ssize_t put = send(fd, block, sizeof block, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    record->Overlapped.Transferred = put < 0 ? 0 : static_cast<uint32_t>(put);
    record->Overlapped.Error = put < 0 ? Platform_MapErrnoEx(errno, PlatformErrnoContext_Socket, nullptr) : 0;
    return true;
}

TEST_F(ChannelTest, BothDirectionsWaitSideBySide) {
    static const char block[4096] = {};
    while (send(fds[0], block, sizeof block, MSG_DONTWAIT) > 0) {
    } // the peer's buffer is full: a write has to wait
    ASSERT_TRUE(IOWorker_Associate(channel, fds[0]));
    Probe writeProbe;
    ChannelOp writeOp;
    writeOp.probe = &writeProbe;
    writeOp.record.Routine = ChannelRoutine;
    ASSERT_TRUE(IOWorker_Submit(channel, IOWorkerDirection_Write, &writeOp.record, WriteAttempt));
    ASSERT_TRUE(IOWorker_Submit(channel, IOWorkerDirection_Read, &op.record, ReadAttempt));
    EXPECT_FALSE(writeProbe.WaitRuns(1, 0));
    EXPECT_FALSE(probe.WaitRuns(1, 0));
    ASSERT_EQ(write(fds[1], "ping", 4), 4); // the read completes; the write still waits
    ASSERT_TRUE(probe.WaitRuns(1));
    EXPECT_EQ(probe.transferred, 4u);
    EXPECT_FALSE(writeProbe.WaitRuns(1, 0));
    std::vector<char> drain(1 << 16);
    while (recv(fds[1], drain.data(), drain.size(), MSG_DONTWAIT) > 0) {
    }
    ASSERT_TRUE(writeProbe.WaitRuns(1));
    EXPECT_EQ(writeProbe.recordError, 0u);
    EXPECT_GT(writeProbe.transferred, 0u);
}

// A read that knows it emptied the socket says "would block" on its first call without looking, as the socket
// module's receive does; a readiness report it cannot see any more must make the worker look for it.
bool ReadSkippingFirstLook(int fd, IOWorkerRecord *record) {
    if (reinterpret_cast<ChannelOp *>(record)->calls++ == 0)
        return false;
    return ReadAttempt(fd, record);
}

// Finishes when a readiness report calls it, never at its submission: its completion shows a report was handled.
bool FinishOnReport(int, IOWorkerRecord *record) {
    return reinterpret_cast<ChannelOp *>(record)->calls++ > 0;
}

class SkippedLookTest : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        reportOp.probe = &reportProbe;
        reportOp.record.Routine = ChannelRoutine;
    }
    // The next readiness report of the channel completes a write-direction operation; the report then finds no
    // read waiting.
    void WatchForReport() {
        reportOp.calls = 0;
        ASSERT_TRUE(IOWorker_Submit(channel, IOWorkerDirection_Write, &reportOp.record, FinishOnReport));
    }
    void AwaitReport() { ASSERT_TRUE(reportProbe.WaitRuns(++reports)); }
    void Read(int round, uint32_t expected) {
        op.calls = 0;
        ASSERT_TRUE(IOWorker_Submit(channel, IOWorkerDirection_Read, &op.record, ReadSkippingFirstLook));
        ASSERT_TRUE(probe.WaitRuns(round)) << "read " << round << " never completed";
        EXPECT_EQ(probe.transferred, expected);
        EXPECT_EQ(probe.recordError, 0u);
    }
    Probe reportProbe;
    ChannelOp reportOp;
    int reports = 0;
};

TEST_F(SkippedLookTest, DataReportedWhileNoReadWaitedIsRead) {
    ASSERT_TRUE(IOWorker_Associate(channel, fds[0]));
    for (int round = 1; round <= 20; round++) {
        WatchForReport();
        ASSERT_EQ(write(fds[1], "x", 1), 1);
        AwaitReport();
        Read(round, 1);
        if (HasFatalFailure())
            return;
    }
}

TEST_F(SkippedLookTest, AHangUpReportedWithTheDataEndsTheReadAfterIt) {
    // Bytes and the end arrive before the socket is watched, so that its one report carries both. Whether the report
    // comes before the first read or finds it waiting, the read takes the bytes with that report counted as seen.
    ASSERT_EQ(write(fds[1], "bye", 3), 3);
    ASSERT_EQ(shutdown(fds[1], SHUT_WR), 0);
    ASSERT_TRUE(IOWorker_Associate(channel, fds[0]));
    Read(1, 3);
    Read(2, 0); // no edge comes for the end: only looking finds it
}

TEST_F(ChannelTest, AClosedPeerCompletesTheRead) {
    ASSERT_TRUE(IOWorker_Associate(channel, fds[0]));
    ASSERT_TRUE(IOWorker_Submit(channel, IOWorkerDirection_Read, &op.record, ReadAttempt));
    close(fds[1]);
    fds[1] = -1;
    ASSERT_TRUE(probe.WaitRuns(1));
    EXPECT_EQ(probe.transferred, 0u);
    EXPECT_EQ(probe.recordError, 0u);
}

// Batches: while every loop is busy, several sockets become ready; the one loop let go takes their reports in one
// wait. Completions of prompt channels run on that loop, after every attempt of the wait and before any routine that
// may block; of the others it runs one, last, and hands the rest to other loops.
struct BatchSocket {
    bool prompt;
    bool hangUp;     // the peer ends its side instead of sending
    bool watchWrite; // a write-direction operation waits beside the read and finishes on the same report
};

struct BatchCase {
    const char *name;
    std::vector<BatchSocket> sockets;
};

struct BatchRun;

struct BatchOp {
    IOWorkerRecord record{};
    BatchRun *run = nullptr;
    bool prompt = false;
    bool write = false;
    int calls = 0;
    char data[64] = {};
    // Seen by the routine.
    int runs = 0;
    int order = -1;
    int attemptsBefore = 0; // operations finished by attempts when the routine ran
    uint32_t transferred = 0;
    uint32_t error = 0;
    std::thread::id thread;
    bool blocked = false; // the routine that waited for all the others
    bool heldUp = false;  // and they did not all come while it waited
};

struct BatchRun {
    std::mutex lock;
    std::condition_variable changed;
    std::atomic<int> attempts{0};
    int completed = 0; // routines started
    int finished = 0;  // routines that touch their operation no more
    int total = 0;
    bool blockerTaken = false;
};

bool BatchRead(int fd, IOWorkerRecord *record) {
    BatchOp *op = reinterpret_cast<BatchOp *>(record);
    ssize_t got = recv(fd, op->data, sizeof op->data, MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return false;
    record->Overlapped.Transferred = got < 0 ? 0 : static_cast<uint32_t>(got);
    record->Overlapped.Error = got < 0 ? Platform_MapErrnoEx(errno, PlatformErrnoContext_Socket, nullptr) : 0;
    op->run->attempts.fetch_add(1);
    return true;
}

bool BatchWrite(int, IOWorkerRecord *record) {
    BatchOp *op = reinterpret_cast<BatchOp *>(record);
    if (op->calls++ == 0)
        return false; // not at submission: only a readiness report finishes it
    record->Overlapped.Error = 0;
    record->Overlapped.Transferred = 0;
    op->run->attempts.fetch_add(1);
    return true;
}

void BatchRoutine(void *, IOWorkerRecord *record) {
    BatchOp *op = reinterpret_cast<BatchOp *>(record);
    BatchRun *run = op->run;
    std::unique_lock guard(run->lock);
    op->runs++;
    op->order = run->completed++;
    op->attemptsBefore = run->attempts.load();
    op->transferred = record->Overlapped.Transferred;
    op->error = record->Overlapped.Error;
    op->thread = std::this_thread::get_id();
    if (!op->prompt && !run->blockerTaken) {
        // The first routine that may block does: the others must reach other loops meanwhile.
        run->blockerTaken = true;
        op->blocked = true;
        run->changed.notify_all();
        op->heldUp =
            !run->changed.wait_for(guard, std::chrono::seconds(10), [run] { return run->completed == run->total; });
    }
    run->finished++;
    run->changed.notify_all();
}

// Holds every loop in a routine until released; whatever the test's outcome, the loops are let go (and have left the
// routines) when it ends.
struct HeldLoops {
    struct Hold {
        IOWorkerRecord record{};
        HeldLoops *owner = nullptr;
        bool released = false;
        std::thread::id thread;
    };
    std::mutex lock;
    std::condition_variable changed;
    int inside = 0;
    Hold holds[4];

    static void Routine(void *, IOWorkerRecord *record) {
        Hold *hold = reinterpret_cast<Hold *>(record);
        HeldLoops *owner = hold->owner;
        std::unique_lock guard(owner->lock);
        hold->thread = std::this_thread::get_id();
        owner->inside++;
        owner->changed.notify_all();
        owner->changed.wait(guard, [hold] { return hold->released; });
        owner->inside--;
        owner->changed.notify_all();
    }
    // True once all four loops are held.
    bool Take() {
        for (Hold &hold : holds) {
            hold.record.Routine = Routine;
            hold.owner = this;
            IOWorker_Post(this, &hold.record);
        }
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(10), [this] { return inside == 4; });
    }
    std::thread::id Release(int index) {
        std::lock_guard guard(lock);
        holds[index].released = true;
        changed.notify_all();
        return holds[index].thread;
    }
    ~HeldLoops() {
        std::unique_lock guard(lock);
        for (Hold &hold : holds)
            hold.released = true;
        changed.notify_all();
        changed.wait(guard, [this] { return inside == 0; });
    }
};

class BatchTest : public IOWorkerTest {
protected:
    // A clock that stands still: the busy loops never make the worker grow, so four loops are all there is.
    xjqtest::FakeClock clock_{1000.0};
};

TEST_F(BatchTest, ReportsTakenTogetherRunPromptOnesOnTheLoopAndHandTheRestOver) {
    const std::vector<BatchCase> cases = {
        {"prompt", {{true, false, false}, {true, false, false}, {true, false, false}, {true, false, false}}},
        {"prompt with a hang-up", {{true, false, false}, {true, true, false}, {true, false, false}}},
        {"both directions in one report", {{true, false, true}, {true, false, false}, {true, true, true}}},
        {"more reports than one wait takes", std::vector<BatchSocket>(11, BatchSocket{true, false, false})},
        {"not prompt", {{false, false, false}, {false, true, false}, {false, false, true}}},
        {"mixed", {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, false}}},
    };
    constexpr int kMostPerWait = 8;
    for (const BatchCase &row : cases) {
        SCOPED_TRACE(row.name);
        HeldLoops held;
        ASSERT_TRUE(held.Take());
        ASSERT_EQ(IOWorker_GetLoopCount(), 4);

        BatchRun run;
        const size_t count = row.sockets.size();
        std::vector<std::array<int, 2>> pairs(count, {-1, -1});
        std::vector<IOWorkerChannel *> channels(count, nullptr);
        std::vector<BatchOp> reads(count), writes(count);
        int promptOps = 0;
        for (size_t i = 0; i < count; i++) {
            const BatchSocket &socket = row.sockets[i];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pairs[i].data()), 0);
            channels[i] = IOWorker_CreateChannel(&reads[i]);
            IOWorker_SetChannelPrompt(channels[i], socket.prompt);
            ASSERT_TRUE(IOWorker_Associate(channels[i], pairs[i][0]));
            for (BatchOp *op : {&reads[i], &writes[i]}) {
                op->record.Routine = BatchRoutine;
                op->run = &run;
                op->prompt = socket.prompt;
            }
            writes[i].write = true;
            ASSERT_TRUE(IOWorker_Submit(channels[i], IOWorkerDirection_Read, &reads[i].record, BatchRead));
            run.total++;
            if (socket.watchWrite) {
                ASSERT_TRUE(IOWorker_Submit(channels[i], IOWorkerDirection_Write, &writes[i].record, BatchWrite));
                run.total++;
            }
            promptOps += socket.prompt ? (socket.watchWrite ? 2 : 1) : 0;
        }
        for (size_t i = 0; i < count; i++) {
            if (row.sockets[i].hangUp)
                EXPECT_EQ(shutdown(pairs[i][1], SHUT_WR), 0);
            else
                EXPECT_EQ(write(pairs[i][1], "ping", 4), 4);
        }

        // One loop goes back to the reactor and finds every report there.
        const std::thread::id released = held.Release(0);
        const bool anyBlocking = promptOps < run.total;
        {
            std::unique_lock guard(run.lock);
            EXPECT_TRUE(run.changed.wait_for(guard, std::chrono::seconds(10),
                                             [&] { return run.completed >= promptOps + (anyBlocking ? 1 : 0); }));
        }
        // The other loops come back only now; what was handed over waits for them.
        for (int i = 1; i < 4; i++)
            held.Release(i);
        {
            std::unique_lock guard(run.lock);
            EXPECT_TRUE(
                run.changed.wait_for(guard, std::chrono::seconds(20), [&] { return run.finished == run.total; }));
        }

        int blocking = 0;
        for (size_t i = 0; i < count; i++) {
            const BatchSocket &socket = row.sockets[i];
            for (BatchOp *op : {&reads[i], &writes[i]}) {
                if (op->write && !socket.watchWrite)
                    continue;
                SCOPED_TRACE(testing::Message() << "socket " << i << (op->write ? " write" : " read"));
                std::lock_guard guard(run.lock);
                EXPECT_EQ(op->runs, 1);
                EXPECT_EQ(op->error, 0u);
                if (!op->write) {
                    EXPECT_EQ(op->transferred, socket.hangUp ? 0u : 4u);
                    EXPECT_TRUE(socket.hangUp || memcmp(op->data, "ping", 4) == 0);
                }
                if (op->prompt) {
                    EXPECT_EQ(op->thread, released);
                    // Every attempt of its wait came before the first routine ran; one of the wait's reports may have
                    // been the queue's wake signal, left over from the posts that held the loops.
                    EXPECT_GE(op->attemptsBefore, std::min(run.total, kMostPerWait - 1));
                    EXPECT_LT(op->order, promptOps);
                } else if (op->blocked) {
                    blocking++;
                    EXPECT_EQ(op->thread, released);
                    EXPECT_EQ(op->order, promptOps);
                    EXPECT_FALSE(op->heldUp);
                } else {
                    EXPECT_NE(op->thread, released);
                }
            }
        }
        EXPECT_EQ(blocking, anyBlocking ? 1 : 0);
        for (size_t i = 0; i < count; i++) {
            IOWorker_ReleaseChannel(&channels[i]);
            close(pairs[i][0]);
            close(pairs[i][1]);
        }
    }
}

TEST(IOWorkerDeathTest, ProgrammingErrorsStop) {
    EXPECT_EXIT(
        {
            IOWorker_Initialize();
            IOWorker_Initialize();
        },
        ::testing::ExitedWithCode(1), "ABORT - Assertion failed \\(!g_io_worker.initialized\\) IOWorker already");
    EXPECT_EXIT(
        {
            IOWorkerRecord record{};
            record.Routine = ProbeRoutine;
            IOWorker_Post(&record, &record);
        },
        ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    EXPECT_EXIT(
        {
            IOWorker_Initialize();
            IOWorkerRecord record{};
            IOWorker_Post(&record, &record);
        },
        ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
}

TEST(IOWorkerStopTest, StopPacketsNeedNoRoutine) {
    ASSERT_TRUE(IOWorker_Initialize());
    IOWorkerRecord zero{};
    EXPECT_TRUE(IOWorker_Post(IOWorker_GetStopKey(), &zero)); // one loop leaves
    for (int i = 0; i < 100 && IOWorker_GetLoopCount() != 3; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(IOWorker_GetLoopCount(), 3);
    EXPECT_TRUE(IOWorker_Shutdown());
}

} // namespace
