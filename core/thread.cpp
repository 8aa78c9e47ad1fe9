// Threads made by the core: records with an event queue and wake, stop and end signals, registered in one map by
// thread id; the main thread is represented by its id, two global signals and the host's wake hook.
#include "core/thread.h"

#include "core/check.h"
#include "core/eventqueue.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/platform.h"
#include "core/signal.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <unordered_map>

namespace {

constexpr uint32_t THREAD_CLASS_ID = 0x25b3fa47; // CRC-32 of "ThreadStruct"
constexpr size_t THREAD_NAME_SIZE = 32;

} // namespace

struct Thread {
    uint32_t ClassId = THREAD_CLASS_ID;
    std::atomic<int32_t> refCount{1};
    std::atomic<uint32_t> threadId{0};
    Signal *wake = nullptr; // automatic reset
    Signal *stop = nullptr; // manual reset
    Signal *end = nullptr;  // manual reset
    PlatformThreadHandle handle = nullptr;
    EventQueue *queue = nullptr;
    void *user = nullptr;
    ThreadProcedure procedure = nullptr;
    uint64_t result = 0;
};

namespace {

struct ThreadGlobals {
    bool initialized = false;
    std::atomic<uint32_t> mainId{0};
    std::atomic<Signal *> wake{nullptr}; // automatic reset
    std::atomic<Signal *> stop{nullptr}; // manual reset
    std::atomic<ThreadMainWakeHandler> mainWakeHandler{nullptr};
    // The map holds one reference on each record. Shared for look-ups, exclusive for insertion and removal.
    std::shared_mutex mapLock;
    std::unordered_map<uint32_t, Thread *> map;
};

// Never destroyed: threads still running at process exit may look the map up.
ThreadGlobals &g_thread = *new ThreadGlobals();

thread_local Thread *t_self = nullptr;

Thread *CheckRecord(Thread *thread) {
    CHECK_POINTER(thread);
    CHECK_TAG(thread, THREAD_CLASS_ID, thread->ClassId);
    return thread;
}

void FreeRecordMembers(Thread *thread) {
    EventQueue_Release(&thread->queue);
    if (thread->wake != nullptr)
        Signal_Close(&thread->wake);
    if (thread->stop != nullptr)
        Signal_Close(&thread->stop);
    if (thread->end != nullptr)
        Signal_Close(&thread->end);
    if (thread->handle != nullptr)
        Platform_CloseThread(&thread->handle);
}

Thread *RetainRecord(Thread *thread) {
    thread->refCount.fetch_add(1);
    return thread;
}

void ReleaseRecord(Thread **thread) {
    Thread *t = *thread;
    *thread = nullptr;
    if (t->refCount.fetch_sub(1) - 1 != 0)
        return;
    FreeRecordMembers(t);
    t->~Thread();
    MEMORY_FREE(t);
}

// A record with its three signals and a queue; null (nothing kept) when a signal cannot be made.
Thread *NewRecord(void *user, ThreadProcedure procedure) {
    Thread *thread = new (MEMORY_ALLOC(sizeof(Thread), MEMORY_ZERO)) Thread();
    thread->user = user;
    thread->procedure = procedure;
    thread->wake = Signal_Create();
    thread->stop = Signal_Create();
    thread->end = Signal_Create();
    if (thread->wake == nullptr || thread->stop == nullptr || thread->end == nullptr) {
        ReleaseRecord(&thread);
        return nullptr;
    }
    Signal_SetAutoReset(thread->wake, true);
    SIGNAL_SET(thread->wake, false);
    thread->queue = EventQueue_Create();
    return thread;
}

// A referenced record: the caller's own for its own id, else the map's entry; null when there is none.
Thread *Lookup(uint32_t threadId) {
    if (t_self != nullptr && t_self->threadId.load() == threadId)
        return RetainRecord(t_self);
    std::shared_lock guard(g_thread.mapLock);
    auto found = g_thread.map.find(threadId);
    return found == g_thread.map.end() ? nullptr : RetainRecord(found->second);
}

uint32_t ThreadProcedureEntry(void *user) {
    Thread *thread = static_cast<Thread *>(user);
    t_self = thread;
    // The creator holds the map exclusively until the record is registered: once this passes, the thread is findable.
    { std::shared_lock guard(g_thread.mapLock); }

    const uint32_t id = thread->threadId.load();
    char name[THREAD_NAME_SIZE] = "Thread-";
    std::to_chars(name + 7, name + sizeof name - 1, id);
    EventQueue_SetOwnerThread(thread->queue, id);
    EventQueue_SetName(thread->queue, name);
    Platform_SetThreadName(name);
    const int priority = Platform_LowerThreadPriority(false);

    thread->result = thread->procedure(thread->user);

    Thread *self = RetainRecord(thread);
    Thread *mapReference = nullptr;
    {
        std::unique_lock guard(g_thread.mapLock);
        auto found = g_thread.map.find(id);
        if (found != g_thread.map.end() && found->second == thread) {
            mapReference = found->second;
            g_thread.map.erase(found);
        }
    }
    if (mapReference != nullptr)
        ReleaseRecord(&mapReference);
    // The final drain runs without the map lock: its events may wake or post to other threads, which looks them up
    // under the shared lock. Events not yet due are waited for, a millisecond at a time.
    while (!EventQueue_Flush(thread->queue))
        Thread_Sleep(1);

    Platform_RestoreThreadPriority(priority);
    SIGNAL_SET(thread->end, true);
    t_self = nullptr;
    const uint32_t result = static_cast<uint32_t>(thread->result);
    ReleaseRecord(&self);
    return result;
}

// Waits on the signal when there is one, else sleeps; whether the signal came.
bool WaitOrSleep(Signal *signal, uint32_t ms) {
    if (signal == nullptr) {
        Platform_Sleep(ms);
        return false;
    }
    bool signalled = false;
    SIGNAL_WAIT(signal, &signalled, static_cast<int>(ms));
    return signalled;
}

} // namespace

bool Thread_Initialize() {
    CHECK_ASSERT(!g_thread.initialized, "Thread already initialized");
    g_thread.initialized = true;
    g_thread.mainId.store(Thread_GetCurrentId());
    Signal *wake = Signal_Create();
    if (wake != nullptr) {
        Signal_SetAutoReset(wake, true);
        SIGNAL_SET(wake, false);
    }
    g_thread.wake.store(wake);
    g_thread.stop.store(Signal_Create());
    return true;
}

bool Thread_Uninitialize() {
    CHECK_ASSERT(g_thread.initialized, "Thread not initialized");
    if (Signal *stop = g_thread.stop.exchange(nullptr))
        Signal_Close(&stop);
    if (Signal *wake = g_thread.wake.exchange(nullptr))
        Signal_Close(&wake);
    g_thread.mainId.store(0);
    g_thread.initialized = false;
    return true;
}

bool Thread_SetMainWakeHandler(ThreadMainWakeHandler handler) {
    g_thread.mainWakeHandler.store(handler);
    return true;
}

bool Thread_Create(Thread **thread, void *user, ThreadProcedure procedure) {
    CHECK_POINTER(thread);
    CHECK_POINTER(procedure);
    *thread = nullptr;
    Thread *record = NewRecord(user, procedure);
    if (record == nullptr) {
        LOG_ERROR("Unable to create thread (signals)");
        return false;
    }
    {
        std::unique_lock guard(g_thread.mapLock);
        uint32_t id = 0;
        PlatformThreadHandle handle = nullptr;
        if (!Platform_CreateThread(ThreadProcedureEntry, record, &id, &handle)) {
            guard.unlock();
            LOG_ERROR("Unable to create thread (%u)", Platform_GetLastError());
            ReleaseRecord(&record);
            return false;
        }
        record->threadId.store(id);
        record->handle = handle;
        // Posts that reach the queue before the thread runs must wake the thread, not its creator.
        EventQueue_SetOwnerThread(record->queue, id);
        g_thread.map[id] = RetainRecord(record);
    }
    *thread = record;
    return true;
}

bool Thread_Join(int32_t ms, Thread **thread) {
    CHECK_POINTER(thread);
    Thread *record = *thread;
    if (record == nullptr)
        return true;
    CheckRecord(record);
    bool ended = false;
    SIGNAL_WAIT(record->end, &ended, ms < 0 ? -1 : ms);
    if (!ended)
        return false;
    if (!Platform_WaitThread(record->handle))
        return false;
    ReleaseRecord(thread);
    return true;
}

bool Thread_RequestStop(uint32_t threadId) {
    Thread *record = Lookup(threadId);
    if (record == nullptr)
        return false;
    SIGNAL_SET(record->stop, true);
    SIGNAL_SET(record->wake, true);
    ReleaseRecord(&record);
    return true;
}

bool Thread_Wake(uint32_t threadId) {
    return Thread_WakeEx(threadId, false);
}

bool Thread_WakeForEvent(uint32_t threadId) {
    return Thread_WakeEx(threadId, true);
}

bool Thread_WakeEx(uint32_t threadId, bool forEvent) {
    if (Thread *record = Lookup(threadId)) {
        SIGNAL_SET(record->wake, true);
        ReleaseRecord(&record);
        return true;
    }
    if (Signal *wake = g_thread.wake.load())
        SIGNAL_SET(wake, true);
    if (ThreadMainWakeHandler handler = g_thread.mainWakeHandler.load())
        handler(threadId, forEvent);
    return true;
}

bool Thread_Sleep(uint32_t ms) {
    if (t_self != nullptr)
        return WaitOrSleep(t_self->wake, ms);
    if (Thread_GetCurrentId() == g_thread.mainId.load())
        return WaitOrSleep(g_thread.wake.load(), ms);
    return WaitOrSleep(nullptr, ms);
}

bool Thread_WaitForStop(uint32_t ms) {
    if (t_self != nullptr)
        return WaitOrSleep(t_self->stop, ms);
    if (Thread_GetCurrentId() == g_thread.mainId.load())
        return WaitOrSleep(g_thread.stop.load(), ms);
    return WaitOrSleep(nullptr, ms);
}

bool Thread_ProcessEvents() {
    CHECK_POINTER(t_self);
    EventQueue_Flush(t_self->queue);
    return true;
}

EventQueue *Thread_GetEventQueue(uint32_t threadId) {
    Thread *record = Lookup(threadId);
    if (record == nullptr)
        return nullptr;
    EventQueue *queue = EventQueue_AddRef(record->queue);
    ReleaseRecord(&record);
    return queue;
}

uint32_t Thread_GetCurrentId() {
    return Platform_GetCurrentThreadId();
}

uint32_t Thread_GetMainId() {
    const uint32_t id = g_thread.mainId.load();
    return id != 0 ? id : Thread_GetInitialId();
}

uint32_t Thread_GetThreadId(const Thread *thread) {
    if (thread == nullptr)
        return 0;
    CHECK_TAG(thread, THREAD_CLASS_ID, thread->ClassId);
    return thread->threadId.load();
}
