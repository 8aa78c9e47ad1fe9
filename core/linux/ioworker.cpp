// The I/O worker on Linux: 4 to 32 completion loops on a worker pool share one epoll reactor, a packet queue for posted
// steps and finished file jobs, and per-descriptor channels that give every operation exactly one completion.
#include "core/ioworker.h"

#include "core/check.h"
#include "core/clocks.h"
#include "core/linux/errno_internal.h"
#include "core/log.h"
#include "core/platform-error.h"
#include "core/platform.h"
#include "core/strformat.h"
#include "core/threadpool.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <unordered_map>

namespace {

constexpr int32_t kLoopsAtStart = 4;
constexpr int32_t kLoopsAtMost = 32;
constexpr int32_t kGrowthStep = 4;
// A tenth of a second of every loop busy before the worker grows: loops that take several reports per wait keep up
// with short bursts, and every loop added is one more sleeping thread for a report to wake.
constexpr double kGrowthDelay = static_cast<double>(0.1f);
constexpr int kPollTimeoutMs = 5000;
// A test's time source may jump ahead at any moment, so the loops look at it this often instead.
constexpr int kReplacedClockPollMs = 10;
constexpr double kIdleExitSeconds = 15.0;
constexpr int32_t kPermanentLoops = 4;
constexpr int32_t kStopPackets = 32;

// Loops measure their idle time and the growth delay by the time source.
double Now() {
    return Time_GetMonotonic();
}

int PollTimeoutMs() {
    return Time_HasSource() ? kReplacedClockPollMs : kPollTimeoutMs;
}

// The reactor's data word of the queue's wake descriptor; channels are numbered from 1.
constexpr uint64_t kWakeId = 0;
// Reports a loop takes from the reactor in one wait. When the loops are busy, reports pile up in the reactor, and a
// loop that takes several at once saves a wait for each of them.
constexpr int kReportsPerWait = 8;

struct Packet {
    void *key;
    IOWorkerRecord *record;
    uint32_t transferred;
    uint32_t error;
};

struct WaitingOperation {
    IOWorkerRecord *record;
    IOWorkerAttempt attempt;
};

} // namespace

// Each direction has its own lock, held while an attempt of that direction runs, so that a receive and a send of one
// socket proceed side by side and the descriptor cannot be closed under either. The descriptor and the registration
// id change only with both locks held, so either lock is enough to read them.
struct IOWorkerChannel {
    std::atomic<int32_t> references{1};
    void *key = nullptr;
    std::mutex locks[2];
    int fd = -1;
    uint64_t id = 0;
    WaitingOperation waiting[2] = {}; // each guarded by its direction's lock
    // The descriptor stays registered edge-triggered for both directions, so nothing is re-armed after a report, and
    // one loop at a time owns its reports: a loop that finds another owning them leaves its readiness bits here, and
    // the owner takes them before it lets go. kOwned is the owner's bit.
    std::atomic<uint32_t> reports{0};
    // Guarded by the read lock: the read reports handled, and their number when a read attempt last looked at the
    // descriptor. When they differ, a report came while no read waited, and the next read must truly look (see
    // IOWorkerAttempt). After a hang-up or error no edge comes for what stays readable, so every read looks.
    uint32_t readReports = 0;
    uint32_t readLooked = 0;
    bool readEnded = false;
    // The owner's routines never block: the loop that took the report runs the completion itself, after the other
    // reports of its wait, instead of handing it to another loop.
    std::atomic<bool> prompt{false};
};

namespace {

// Both locks of a channel, for the changes of its descriptor.
struct BothLocks {
    explicit BothLocks(IOWorkerChannel *channel) : guard(channel->locks[0], channel->locks[1]) {}
    std::scoped_lock<std::mutex, std::mutex> guard;
};

} // namespace

namespace {

struct IOWorkerState {
    std::atomic<bool> initialized{false};
    int epollFd = -1;
    int wakeFd = -1;
    // Written by the starting thread before the first loop runs, afterwards by loop 0 only.
    int32_t nextLoopIndex = 0;
    double lastIdleTime = 0;
    std::atomic<int32_t> loopCount{0};
    std::atomic<int32_t> busyCount{0};
    quillet_threadpool *pool = nullptr;

    // Posted packets. While the queue holds packets, `signalled` is set and the wake descriptor has been written, so
    // that a loop waiting in the reactor comes for them.
    std::mutex queueLock;
    std::deque<Packet> queue;
    bool signalled = false;
    // The queue's length, set under the lock; a loop that finds it 0 looks into the reactor without taking the lock,
    // since a packet posted meanwhile has its signal out.
    std::atomic<size_t> queued{0};

    // Registered channels by id; each entry holds a reference, so an event in flight finds a live channel or none.
    std::shared_mutex channelLock;
    std::unordered_map<uint64_t, IOWorkerChannel *> channels;
    uint64_t nextChannelId = 1;
};

IOWorkerState g_io_worker;
IOWorkerRecord g_stopRecord = {};

// A step that a routine posts as its last act (IOWorker_PostNext, and attempts that finish at once) is kept for the
// same loop to run next, where its data is still in the processor's cache and no other loop has to be woken. Only such
// final posts are kept, so a routine that blocks afterwards cannot hold back a kept packet; a post beyond the few kept
// moves the oldest to the queue for any loop. After this many packets in a row from its own list a loop hands the
// rest to the queue, so that a chain of steps cannot keep the queue waiting.
constexpr int kLocalPackets = 2;
constexpr int kMostLocalRuns = 16;
// What one wait can give a loop to run itself: a read and a write completion for each prompt report, and one packet
// that may block, which runs last so that it holds up none of the others.
constexpr int kBatchPackets = 2 * kReportsPerWait + 1;

struct LoopSlot {
    bool inLoop = false;
    int first = 0;
    int count = 0;
    Packet packets[kLocalPackets];
    // The completions of the loop's last wait, run in order, each followed by the steps it posts as its last act.
    int batchFirst = 0;
    int batchCount = 0;
    Packet batch[kBatchPackets];

    void Push(const Packet &packet) { packets[(first + count++) % kLocalPackets] = packet; }
    Packet Pop() {
        Packet packet = packets[first];
        first = (first + 1) % kLocalPackets;
        count--;
        return packet;
    }
    void PushBatch(const Packet &packet) { batch[batchFirst + batchCount++] = packet; }
    Packet PopBatch() {
        Packet packet = batch[batchFirst++];
        if (--batchCount == 0)
            batchFirst = 0;
        return packet;
    }
};
thread_local LoopSlot t_loopSlot;

void RequireStarted() {
    if (!g_io_worker.initialized.load(std::memory_order_acquire))
        Debug_Abort(__FILE__, __LINE__, "Pointer is NULL");
}

void SignalWake() {
    uint64_t one = 1;
    ssize_t written;
    do {
        written = write(g_io_worker.wakeFd, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
}

void DrainWake() {
    uint64_t count;
    ssize_t got;
    do {
        got = read(g_io_worker.wakeFd, &count, sizeof count);
    } while (got < 0 && errno == EINTR);
}

bool EnqueueShared(const Packet &packet) {
    bool wake = false;
    {
        std::lock_guard guard(g_io_worker.queueLock);
        g_io_worker.queue.push_back(packet);
        g_io_worker.queued.store(g_io_worker.queue.size(), std::memory_order_relaxed);
        if (!g_io_worker.signalled) {
            g_io_worker.signalled = true;
            wake = true;
        }
    }
    if (wake)
        SignalWake();
    return true;
}

bool Enqueue(const Packet &packet, bool next) {
    LoopSlot &slot = t_loopSlot;
    if (!next || !slot.inLoop || packet.key == &g_io_worker)
        return EnqueueShared(packet);
    if (slot.count == kLocalPackets)
        EnqueueShared(slot.Pop());
    slot.Push(packet);
    return true;
}

// Takes the oldest posted packet. A caller that consumed the wake signal clears it first; whoever leaves packets
// behind makes sure a signal is out for them.
bool PopPacket(Packet *out, bool consumedSignal) {
    if (!consumedSignal && g_io_worker.queued.load(std::memory_order_relaxed) == 0)
        return false;
    bool wake = false;
    {
        std::lock_guard guard(g_io_worker.queueLock);
        if (consumedSignal)
            g_io_worker.signalled = false;
        if (g_io_worker.queue.empty())
            return false;
        *out = g_io_worker.queue.front();
        g_io_worker.queue.pop_front();
        g_io_worker.queued.store(g_io_worker.queue.size(), std::memory_order_relaxed);
        if (!g_io_worker.queue.empty() && !g_io_worker.signalled) {
            g_io_worker.signalled = true;
            wake = true;
        }
    }
    if (wake)
        SignalWake();
    return true;
}

// Gives up a consumed wake signal without taking a packet: packets left in the queue get a signal of their own.
void ReleaseSignal() {
    bool wake = false;
    {
        std::lock_guard guard(g_io_worker.queueLock);
        g_io_worker.signalled = !g_io_worker.queue.empty();
        wake = g_io_worker.signalled;
    }
    if (wake)
        SignalWake();
}

IOWorkerChannel *FindChannel(uint64_t id) {
    std::shared_lock guard(g_io_worker.channelLock);
    auto found = g_io_worker.channels.find(id);
    if (found == g_io_worker.channels.end())
        return nullptr;
    found->second->references.fetch_add(1, std::memory_order_relaxed);
    return found->second;
}

void DropChannel(IOWorkerChannel *channel) {
    if (channel->references.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete channel;
}

constexpr uint32_t kOwned = 1u << 31;

// Tries the operation waiting in the direction for a report; the caller holds the direction's lock. True when it
// finished, and then it no longer waits.
bool TryWaiting(IOWorkerChannel *channel, int direction, uint32_t events, Packet *done) {
    const bool read = direction == IOWorkerDirection_Read;
    if (read) {
        channel->readReports++;
        if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
            channel->readEnded = true;
    }
    WaitingOperation &waiting = channel->waiting[direction];
    if (channel->fd < 0 || waiting.record == nullptr)
        return false; // a read report is kept in the count for the next read
    const bool finished = waiting.attempt(channel->fd, waiting.record);
    if (read)
        channel->readLooked = channel->readReports;
    if (!finished)
        return false; // still nothing to do; the next edge brings it back
    IOWorkerRecord *record = waiting.record;
    *done = Packet{channel->key, record, record->Overlapped.Transferred, record->Overlapped.Error};
    waiting = WaitingOperation{};
    return true;
}

// The completions one wait gathers for its loop: those of prompt channels, and at most one packet that may block.
struct Gathered {
    LoopSlot &slot;
    Packet last{};
    bool hasLast = false;

    void Add(const Packet &packet, bool prompt) {
        // An owner that submits again before its completion has run could bring a channel more than two; those the
        // batch has no room for go to the queue.
        if (prompt && slot.batchCount < kBatchPackets - 1) {
            slot.PushBatch(packet);
        } else if (!prompt && !hasLast) {
            last = packet;
            hasLast = true;
        } else {
            EnqueueShared(packet); // not to wait behind a routine that may block, nor for room
        }
    }
};

// Runs the waiting operations that the readiness report concerns, together with the reports that come for the channel
// while this loop owns it, and gathers the finished ones.
void HandleReadiness(const epoll_event &event, Gathered *gathered) {
    IOWorkerChannel *channel = FindChannel(event.data.u64);
    if (channel == nullptr)
        return; // dissociated while the event was on its way
    const bool prompt = channel->prompt.load(std::memory_order_relaxed);
    // Bits of an earlier registration of the channel may come along; an attempt that finds nothing is harmless.
    if ((channel->reports.fetch_or(event.events | kOwned, std::memory_order_acq_rel) & kOwned) == 0) {
        const uint32_t failed = EPOLLHUP | EPOLLERR;
        const uint32_t ready[2] = {EPOLLIN | EPOLLRDHUP | failed, EPOLLOUT | failed};
        for (;;) {
            uint32_t events = channel->reports.exchange(kOwned, std::memory_order_acq_rel) & ~kOwned;
            if (events == 0) {
                uint32_t owned = kOwned;
                if (channel->reports.compare_exchange_strong(owned, 0, std::memory_order_acq_rel))
                    break;
                continue; // a report came as this loop was letting go
            }
            for (int direction = 0; direction < 2; direction++) {
                if ((events & ready[direction]) == 0)
                    continue;
                Packet done{};
                bool finished;
                {
                    std::lock_guard guard(channel->locks[direction]);
                    finished = TryWaiting(channel, direction, events, &done);
                }
                if (finished)
                    gathered->Add(done, prompt);
            }
        }
    }
    DropChannel(channel);
}

// Waits up to the time-out for packets: posted packets first, then the reactor, whose reports may give the loop a
// batch to run (kept in its slot). True with the first packet to run.
bool IOWorker_WaitCompletion(Packet *out, int timeoutMs) {
    LoopSlot &slot = t_loopSlot;
    const double deadline = Now() + timeoutMs / 1000.0;
    for (;;) {
        if (PopPacket(out, false))
            return true;
        const double remaining = deadline - Now();
        if (remaining <= 0)
            return false;
        epoll_event events[kReportsPerWait];
        int count = epoll_wait(g_io_worker.epollFd, events, kReportsPerWait, static_cast<int>(remaining * 1000.0) + 1);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_General, nullptr);
            return false;
        }
        if (count == 0)
            return false;
        Gathered gathered{slot};
        bool woken = false;
        // The attempts run the transfers themselves, so they count as work for the growth rule.
        g_io_worker.busyCount.fetch_add(1);
        for (int i = 0; i < count; i++) {
            if (events[i].data.u64 == kWakeId)
                woken = true;
            else
                HandleReadiness(events[i], &gathered);
        }
        g_io_worker.busyCount.fetch_sub(1);
        if (woken) {
            DrainWake();
            if (!gathered.hasLast)
                gathered.hasLast = PopPacket(&gathered.last, true);
            else
                ReleaseSignal();
        }
        if (gathered.hasLast)
            slot.PushBatch(gathered.last);
        if (slot.batchCount > 0) {
            *out = slot.PopBatch();
            return true;
        }
    }
}

void IOWorker_Loop(void *user);

bool IOWorker_AddLoops(int32_t count) {
    int32_t running = g_io_worker.loopCount.load();
    while (running < kLoopsAtMost && count > 0) {
        int32_t index = g_io_worker.nextLoopIndex++;
        // A loop that could not be queued is not counted: only running loops can take stop packets.
        if (quillet_threadpool_enqueue(g_io_worker.pool, reinterpret_cast<void *>(static_cast<intptr_t>(index)),
                                       IOWorker_Loop))
            g_io_worker.loopCount.fetch_add(1);
        else
            LOG_ERROR("Unable to start I/O worker loop %d", index);
        running++;
        count--;
    }
    return true;
}

// Loop 0 adds loops when it finds every loop busy and has not seen a free one for the growth delay.
void IOWorker_GrowIfBusy(int32_t busy) {
    const double now = Now();
    if (busy < g_io_worker.loopCount.load()) {
        g_io_worker.lastIdleTime = now;
        return;
    }
    if (now - g_io_worker.lastIdleTime >= kGrowthDelay) {
        IOWorker_AddLoops(kGrowthStep);
        g_io_worker.lastIdleTime = now;
    }
}

void IOWorker_Loop(void *user) {
    const int32_t index = static_cast<int32_t>(reinterpret_cast<intptr_t>(user));
    Platform_SetThreadName(Str_Format("IOWorker/%d", index).c_str());
    LoopSlot &slot = t_loopSlot;
    slot = LoopSlot{};
    slot.inLoop = true;
    int localRuns = 0;
    double deadline = Now() + kIdleExitSeconds;
    for (;;) {
        Packet packet{};
        bool got;
        if (slot.count > 0 && localRuns < kMostLocalRuns) {
            packet = slot.Pop();
            localRuns++;
            got = true;
        } else {
            while (slot.count > 0)
                EnqueueShared(slot.Pop());
            localRuns = 0;
            if (slot.batchCount > 0) {
                packet = slot.PopBatch();
                got = true;
            } else {
                got = IOWorker_WaitCompletion(&packet, PollTimeoutMs());
            }
        }
        if (got && packet.record != nullptr) {
            deadline = Now() + kIdleExitSeconds;
            if (packet.key == IOWorker_GetStopKey())
                break;
            int32_t busy = g_io_worker.busyCount.fetch_add(1) + 1;
            if (index == 0)
                IOWorker_GrowIfBusy(busy);
            IOWorkerRecord *record = packet.record;
            record->Overlapped.Transferred = packet.transferred;
            record->Overlapped.Error = packet.error;
            Platform_SetLastError(packet.error);
            record->Routine(packet.key, record);
            g_io_worker.busyCount.fetch_sub(1);
        } else if (Now() >= deadline && index >= kPermanentLoops) {
            break;
        }
    }
    while (slot.count > 0) // posted by the routine that ran before the stop packet
        EnqueueShared(slot.Pop());
    while (slot.batchCount > 0)
        EnqueueShared(slot.PopBatch());
    slot = LoopSlot{};
    g_io_worker.loopCount.fetch_sub(1);
}

bool PostPacket(void *key, IOWorkerRecord *record, uint32_t transferred, uint32_t error, bool next = false) {
    RequireStarted();
    CHECK_POINTER(record);
    if (record->Routine == nullptr && key != IOWorker_GetStopKey())
        Debug_Abort(__FILE__, __LINE__, "Pointer is NULL");
    return Enqueue(Packet{key, record, transferred, error}, next);
}

} // namespace

bool IOWorker_Initialize() {
    CHECK_ASSERT(!g_io_worker.initialized, "IOWorker already initialized");
    g_io_worker.epollFd = epoll_create1(EPOLL_CLOEXEC);
    g_io_worker.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Edge-triggered: each signal wakes one waiting loop. Level-triggered, the reactor handed the same readiness to
    // every waiting loop in turn until one had drained it, so each post woke all of them.
    epoll_event wake{};
    wake.events = EPOLLIN | EPOLLET;
    wake.data.u64 = kWakeId;
    bool reactor = g_io_worker.epollFd >= 0 && g_io_worker.wakeFd >= 0 &&
                   epoll_ctl(g_io_worker.epollFd, EPOLL_CTL_ADD, g_io_worker.wakeFd, &wake) == 0;
    g_io_worker.pool = reactor ? quillet_threadpool_create(kLoopsAtStart, kLoopsAtMost) : nullptr;
    CHECK_ASSERT(g_io_worker.pool != nullptr, "Unable to create IOWorker");
    g_io_worker.nextLoopIndex = 0;
    g_io_worker.loopCount = 0;
    g_io_worker.busyCount = 0;
    g_io_worker.signalled = false;
    g_io_worker.nextChannelId = 1;
    g_io_worker.lastIdleTime = Now();
    g_io_worker.initialized.store(true, std::memory_order_release);
    IOWorker_AddLoops(kLoopsAtStart);
    return true;
}

bool IOWorker_Shutdown() {
    if (!g_io_worker.initialized.load(std::memory_order_acquire))
        return true;
    for (int32_t i = 0; i < kStopPackets; i++)
        PostPacket(IOWorker_GetStopKey(), &g_stopRecord, 0, 0);
    quillet_threadpool_wait(g_io_worker.pool);
    quillet_threadpool_delete(&g_io_worker.pool);
    g_io_worker.initialized.store(false, std::memory_order_release);

    // Channels their owners left registered lose their registration; their waiting operations can no longer
    // complete, which is the owner's fault and worth a line.
    std::unordered_map<uint64_t, IOWorkerChannel *> channels;
    {
        std::unique_lock guard(g_io_worker.channelLock);
        channels.swap(g_io_worker.channels);
    }
    for (auto &entry : channels) {
        IOWorkerChannel *channel = entry.second;
        {
            BothLocks guard(channel);
            if (channel->waiting[0].record != nullptr || channel->waiting[1].record != nullptr)
                LOG_WARNING("I/O worker stopped with operations waiting on descriptor %d", channel->fd);
            channel->fd = -1;
            channel->id = 0;
            channel->waiting[0] = channel->waiting[1] = WaitingOperation{};
        }
        DropChannel(channel);
    }
    {
        std::lock_guard guard(g_io_worker.queueLock);
        g_io_worker.queue.clear();
        g_io_worker.queued.store(0, std::memory_order_relaxed);
        g_io_worker.signalled = false;
    }
    close(g_io_worker.wakeFd);
    close(g_io_worker.epollFd);
    g_io_worker.wakeFd = -1;
    g_io_worker.epollFd = -1;
    g_io_worker.nextLoopIndex = 0;
    g_io_worker.lastIdleTime = 0;
    g_io_worker.loopCount = 0;
    g_io_worker.busyCount = 0;
    g_io_worker.nextChannelId = 1;
    return true;
}

bool IOWorker_IsInitialized() {
    return g_io_worker.initialized.load(std::memory_order_acquire);
}

bool IOWorker_Post(void *key, IOWorkerRecord *record) {
    return PostPacket(key, record, 0, 0);
}

bool IOWorker_PostCompletion(void *key, IOWorkerRecord *record, uint32_t transferred, uint32_t error) {
    return PostPacket(key, record, transferred, error);
}

bool IOWorker_PostNext(void *key, IOWorkerRecord *record, uint32_t transferred, uint32_t error) {
    return PostPacket(key, record, transferred, error, true);
}

void *IOWorker_GetStopKey() {
    return &g_io_worker;
}

int32_t IOWorker_GetLoopCount() {
    return g_io_worker.loopCount.load();
}

void IOWorker_SetChannelPrompt(IOWorkerChannel *channel, bool prompt) {
    CHECK_POINTER(channel);
    channel->prompt.store(prompt, std::memory_order_relaxed);
}

IOWorkerChannel *IOWorker_CreateChannel(void *key) {
    IOWorkerChannel *channel = new IOWorkerChannel;
    channel->key = key;
    return channel;
}

void IOWorker_ReleaseChannel(IOWorkerChannel **channel) {
    CHECK_POINTER(channel);
    if (*channel == nullptr)
        return;
    IOWorkerChannel *self = *channel;
    *channel = nullptr;
    // The table's reference keeps a registered channel alive; dissociating drops it.
    bool registered;
    {
        std::lock_guard guard(self->locks[0]);
        registered = self->fd >= 0;
    }
    if (registered && IOWorker_IsInitialized())
        IOWorker_Dissociate(self);
    DropChannel(self);
}

bool IOWorker_Associate(IOWorkerChannel *channel, int fd) {
    RequireStarted();
    CHECK_POINTER(channel);
    BothLocks guard(channel);
    CHECK_ASSERT(channel->fd < 0, "Channel already has a descriptor (%d)", channel->fd);
    uint64_t id;
    {
        std::unique_lock tableGuard(g_io_worker.channelLock);
        id = g_io_worker.nextChannelId++;
        channel->references.fetch_add(1, std::memory_order_relaxed);
        g_io_worker.channels.emplace(id, channel);
    }
    // An attempt runs under its direction's lock and a would-block leaves the operation waiting before the lock is
    // released, so readiness that arrives after an attempt always finds the operation waiting.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLOUT | EPOLLET;
    event.data.u64 = id;
    if (epoll_ctl(g_io_worker.epollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
        Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_Socket, nullptr);
        {
            std::unique_lock tableGuard(g_io_worker.channelLock);
            g_io_worker.channels.erase(id);
        }
        channel->references.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    channel->fd = fd;
    channel->id = id;
    channel->readEnded = false;
    return true;
}

bool IOWorker_AssociateSocket(IOWorkerChannel *channel, int socket) {
    return IOWorker_Associate(channel, socket);
}

bool IOWorker_Dissociate(IOWorkerChannel *channel) {
    CHECK_POINTER(channel);
    WaitingOperation aborted[2] = {};
    {
        BothLocks guard(channel);
        if (channel->fd < 0)
            return false;
        if (g_io_worker.epollFd >= 0)
            epoll_ctl(g_io_worker.epollFd, EPOLL_CTL_DEL, channel->fd, nullptr);
        {
            std::unique_lock tableGuard(g_io_worker.channelLock);
            g_io_worker.channels.erase(channel->id);
        }
        // The caller's reference remains, so this never frees the channel.
        channel->references.fetch_sub(1, std::memory_order_relaxed);
        channel->fd = -1;
        channel->id = 0;
        aborted[0] = channel->waiting[0];
        aborted[1] = channel->waiting[1];
        channel->waiting[0] = channel->waiting[1] = WaitingOperation{};
    }
    for (const WaitingOperation &operation : aborted)
        if (operation.record != nullptr)
            PostPacket(channel->key, operation.record, 0, PlatformError_OperationAborted);
    return true;
}

bool IOWorker_Submit(IOWorkerChannel *channel, IOWorkerDirection direction, IOWorkerRecord *record,
                     IOWorkerAttempt attempt) {
    CHECK_POINTER(channel);
    CHECK_POINTER(record);
    CHECK_POINTER(attempt);
    const int index = direction == IOWorkerDirection_Write ? 1 : 0;
    {
        std::lock_guard guard(channel->locks[index]);
        CHECK_ASSERT(channel->waiting[index].record == nullptr, "An operation is already waiting in this direction");
        if (channel->fd >= 0) {
            record->Overlapped.Error = 0;
            record->Overlapped.Transferred = 0;
            bool finished = attempt(channel->fd, record);
            if (index == IOWorkerDirection_Read) {
                // A read may answer without looking; when a report came meanwhile and found no read waiting, or the
                // peer has hung up, no edge will come for what is there, and only a second attempt looks.
                if (!finished && (channel->readEnded || channel->readReports != channel->readLooked))
                    finished = attempt(channel->fd, record);
                channel->readLooked = channel->readReports;
            }
            if (!finished) {
                channel->waiting[index] = WaitingOperation{record, attempt};
                return true;
            }
        } else {
            record->Overlapped.Error = PlatformError_OperationAborted;
            record->Overlapped.Transferred = 0;
        }
    }
    return PostPacket(channel->key, record, record->Overlapped.Transferred, record->Overlapped.Error, true);
}
