// Asynchronous file authentication. What the worker reads and writes (the path, its own store reference, the result
// and its log prefix) lives in a job that the check and the worker own together, so a release that gives up waiting
// frees nothing the worker still uses. Workers given up on are joined later, when they have ended.
#include "net/authasync.h"

#include "core/callback.h"
#include "core/check.h"
#include "core/core-class.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/platform.h"
#include "core/thread.h"
#include "crypto/auth.h"
#include "crypto/authenticate.h"
#include "crypto/certstorei.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// Runs a signature check on a worker thread while the owner polls for its outcome. Start copies
// the path and store into a job and gives the worker a share of it; the worker leaves its verdict
// there, and Poll joins the thread, moves the verdict into the check and calls the callback on the
// polling thread. With authentication off no thread is made, and the next Poll delivers a pass.
// Workers that outlast a release go to a global list, swept on later creates and releases.
constexpr const char *kLogName = "AuthenticateAsync";
constexpr uint32_t kDefaultShutdownTimeout = 120000;

enum State : uint8_t { State_Idle = 0, State_Running = 1 };

struct Job {
    std::string path;
    CertStoreInterface *store = nullptr; // the job's own reference
    std::string logPrefix;
    // Written by the worker and read by Poll only after the join, so a poll never reports a
    // half-done check.
    std::atomic<bool> result{false};

    ~Job() {
        if (store != nullptr)
            CertStoreInterface_Release(&store);
    }
};

std::atomic<uint32_t> g_shutdownTimeout{kDefaultShutdownTimeout};

// Workers whose check was freed before they ended; kept reachable and joined once they have.
std::mutex g_abandonedLock;
std::vector<Thread *> g_abandoned;

// A join with a zero wait tests each thread without blocking; those still running stay listed for
// a later sweep.
void JoinEndedAbandoned() {
    std::lock_guard hold(g_abandonedLock);
    std::erase_if(g_abandoned, [](Thread *&thread) { return Thread_Join(0, &thread); });
}

} // namespace

struct AuthenticateAsync {
    Class header;
    // Start refuses while this is set, whatever the state says.
    Thread *worker = nullptr;
    CertStoreInterface *store = nullptr;
    // Running means an outcome is still owed to the callback, which includes a skipped check that
    // has no worker.
    uint8_t state = State_Idle;
    std::string path;
    Callback callback{};
    bool result = false;
    // Null when the check was skipped; Poll then delivers the result that Start stored.
    std::shared_ptr<Job> job;
};

namespace {

AuthenticateAsync *Checked(AuthenticateAsync *check) {
    CHECK_POINTER(check);
    CHECK_TAG(check, AUTHENTICATEASYNC_CLASS_ID, Class_GetClassId(check));
    return check;
}

void Log(AuthenticateAsync *check, const char *format, ...) {
    ClassLog_Attach(&check->header.Log, check, kLogName, nullptr);
    va_list args;
    va_start(args, format);
    ClassLog_Print(&check->header.Log, 0, format, args);
    va_end(args);
}

// The callback and its user pointer are copied to locals first, and the check is not touched after
// the call, so the callback may release it.
void Complete(AuthenticateAsync *check, bool passed) {
    void *user = nullptr;
    AuthenticateAsyncCallback callback = nullptr;
    if (Callback_GetAs(&check->callback, &user, &callback))
        callback(check, user, passed);
}

// Takes ownership of the heap-allocated share and drops it on return, which frees the job if the
// check has already let go of its own. The verdict travels through the job, not the return value.
uint64_t Worker(void *user) {
    // The worker's own share of the job, handed over by Start.
    std::unique_ptr<std::shared_ptr<Job>> held(static_cast<std::shared_ptr<Job> *>(user));
    Job &job = **held;
    Platform_SetThreadName(kLogName);
    // Asked again here because authentication may have been switched off since Start; the check
    // then passes.
    if (!Authenticate_Enabled()) {
        LOG_DEBUG("%s - Skipping authentication (%s)", job.logPrefix.c_str(), job.path.c_str());
        job.result.store(true);
    } else {
        // Without a store the check fails and the validator is not called.
        job.result.store(job.store != nullptr && Auth_ValidateLibrary(job.store, job.path.c_str()));
    }
    return 0;
}

void Delete(void **object) {
    auto *check = static_cast<AuthenticateAsync *>(*object);
    if (check->worker != nullptr && !Thread_Join(static_cast<int32_t>(g_shutdownTimeout.load()), &check->worker)) {
        Log(check, "Timeout waiting on authenticate thread shutdown");
        // This lock ends with the block, before JoinEndedAbandoned below takes the same
        // non-recursive mutex.
        std::lock_guard hold(g_abandonedLock);
        g_abandoned.push_back(check->worker);
        check->worker = nullptr;
    }
    if (check->store != nullptr)
        CertStoreInterface_Release(&check->store);
    Callback_Clear(&check->callback);
    // The block came from MEMORY_ALLOC and placement new, so the destructor is run by hand before
    // the memory is freed. It drops the check's share of the job; an abandoned worker still holds
    // its own.
    check->~AuthenticateAsync();
    MEMORY_FREE(check);
    *object = nullptr;
    JoinEndedAbandoned();
}

} // namespace

AuthenticateAsync *AuthenticateAsync_Create() {
    JoinEndedAbandoned();
    void *block = MEMORY_ALLOC(sizeof(AuthenticateAsync), MEMORY_ZERO);
    auto *check = new (block) AuthenticateAsync();
    Class_Construct(check, AUTHENTICATEASYNC_CLASS_ID, Delete);
    return check;
}

int32_t AuthenticateAsync_Release(AuthenticateAsync **check) {
    CHECK_POINTER(check);
    Checked(*check);
    return Class_Release(check);
}

bool AuthenticateAsync_SetPath(AuthenticateAsync *check, const char *path) {
    CHECK_POINTER(path);
    Checked(check)->path = path;
    return true;
}

const char *AuthenticateAsync_GetPath(AuthenticateAsync *check) {
    return Checked(check)->path.c_str();
}

bool AuthenticateAsync_SetCertStore(AuthenticateAsync *check, CertStoreInterface *store) {
    Checked(check);
    if (check->store != nullptr)
        CertStoreInterface_Release(&check->store);
    if (store != nullptr)
        check->store = CertStoreInterface_Clone(store);
    return true;
}

bool AuthenticateAsync_AddCallback(AuthenticateAsync *check, void *user, AuthenticateAsyncCallback callback) {
    Checked(check);
    Callback_Clear(&check->callback);
    return Callback_Set(&check->callback, false, user, reinterpret_cast<void *>(callback));
}

bool AuthenticateAsync_Start(AuthenticateAsync *check) {
    Checked(check);
    if (check->worker != nullptr) {
        Log(check, "Already running");
        return false;
    }
    if (Authenticate_Enabled()) {
        check->result = false;
        auto job = std::make_shared<Job>();
        // The job gets copies, so a later SetPath or SetCertStore affects the next start, not this
        // run.
        job->path = check->path;
        if (check->store != nullptr)
            job->store = CertStoreInterface_Clone(check->store);
        char prefix[64];
        // At least eight hex digits of the check's address: a check at 0x1234 logs as
        // "AuthenticateAsync.00001234". Even 16 digits need only 35 bytes with the terminator.
        snprintf(prefix, sizeof prefix, "%s.%08llx", kLogName,
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(check)));
        job->logPrefix = prefix;
        // The thread takes a single raw pointer, so the share is boxed on the heap; the worker
        // frees it, or the failure branch below does when no thread started.
        auto *share = new std::shared_ptr<Job>(job);
        if (!Thread_Create(&check->worker, share, Worker)) {
            delete share;
            Log(check, "Unable to create authentication process thread");
            Complete(check, false);
            return false;
        }
        check->job = std::move(job);
    } else {
        Log(check, "Skipping authentication (%s)", check->path.c_str());
        check->result = true;
    }
    check->state = State_Running;
    return true;
}

bool AuthenticateAsync_Poll(AuthenticateAsync *check) {
    Checked(check);
    switch (check->state) {
    case State_Idle:
        break;
    case State_Running:
        // A null worker means a skipped check, which completes at once; otherwise the zero-wait
        // join fails while the thread runs, and the state stays Running for the next poll.
        if (check->worker == nullptr || Thread_Join(0, &check->worker)) {
            if (check->job != nullptr) {
                check->result = check->job->result.load();
                check->job.reset();
            }
            // Set to idle before the callback, so that a callback which starts the check again
            // does not have its new Running state overwritten.
            check->state = State_Idle;
            // The callback may release the check: nothing of it is touched afterwards.
            Complete(check, check->result);
        }
        break;
    default:
        Log(check, "Unknown state (%d)", static_cast<int>(check->state));
        break;
    }
    return true;
}

int32_t AuthenticateAsync_JoinEnded() {
    JoinEndedAbandoned();
    // Locked anew because the sweep released the mutex on return.
    std::lock_guard hold(g_abandonedLock);
    return static_cast<int32_t>(g_abandoned.size());
}

uint32_t AuthenticateAsync_SetShutdownTimeout(uint32_t milliseconds) {
    // Shared by all checks and read at deletion, so a new value also applies to checks that
    // already exist.
    return g_shutdownTimeout.exchange(milliseconds);
}
