// The worker thread pool on std::thread: threads start on demand up to the maximum, the ones above the minimum retire
// after a while without work, and a job list with its count lets owners wait for all jobs to finish.
#include "core/threadpool.h"

#include "core/check.h"
#include "core/platform.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Threads above the minimum leave after this long without a job.
constexpr auto kIdleRetirement = std::chrono::seconds(10);
const char *const kThreadName = "ThreadPool";

struct Job {
    quillet_threadpool_callback callback;
    void *user;
};

} // namespace

struct quillet_threadpool {
    int32_t minimum = 1;
    int32_t maximum = 1;
    std::mutex lock;
    std::condition_variable work;     // a job arrived, or the pool is being deleted
    std::condition_variable finished; // the outstanding count reached 0, or a thread ended
    std::deque<Job> queue;            // jobs not yet taken by a thread
    int64_t outstanding = 0;          // jobs queued or running
    int32_t idleThreads = 0;          // threads waiting for a job
    bool deleting = false;
    std::map<std::thread::id, std::thread> threads;
    std::vector<std::thread> retired; // threads that left on their own, joined by the next caller
};

namespace {

thread_local quillet_threadpool *t_ownPool = nullptr;

void JoinRetired(std::vector<std::thread> &retired) {
    for (std::thread &thread : retired)
        if (thread.joinable())
            thread.join();
    retired.clear();
}

void WorkerMain(quillet_threadpool *pool) {
    t_ownPool = pool;
    Platform_SetThreadName(kThreadName);
    std::unique_lock guard(pool->lock);
    for (;;) {
        while (pool->queue.empty() && !pool->deleting) {
            pool->idleThreads++;
            std::cv_status status = pool->work.wait_for(guard, kIdleRetirement);
            pool->idleThreads--;
            if (status == std::cv_status::timeout && pool->queue.empty() && !pool->deleting &&
                static_cast<int32_t>(pool->threads.size()) > pool->minimum) {
                auto self = pool->threads.find(std::this_thread::get_id());
                pool->retired.push_back(std::move(self->second));
                pool->threads.erase(self);
                pool->finished.notify_all();
                return;
            }
        }
        if (pool->queue.empty())
            break; // deleting, and nothing left to run
        Job job = pool->queue.front();
        pool->queue.pop_front();
        guard.unlock();
        job.callback(job.user);
        // A job may have renamed its thread for its own logs; the next job starts from the pool's name.
        Platform_SetThreadName(kThreadName);
        guard.lock();
        if (--pool->outstanding == 0)
            pool->finished.notify_all();
    }
}

// Starts one thread; false when the system refuses. Called with the pool's lock held.
bool StartThread(quillet_threadpool *pool) {
    try {
        std::thread thread(WorkerMain, pool);
        std::thread::id id = thread.get_id();
        pool->threads.emplace(id, std::move(thread));
        return true;
    } catch (const std::system_error &) {
        return false;
    }
}

} // namespace

quillet_threadpool *quillet_threadpool_create(int32_t minimum, int32_t maximum) {
    quillet_threadpool *pool = new (std::nothrow) quillet_threadpool;
    if (pool == nullptr)
        return nullptr;
    pool->minimum = minimum < 1 ? 1 : minimum;
    pool->maximum = maximum < pool->minimum ? pool->minimum : maximum;
    return pool;
}

bool quillet_threadpool_enqueue(quillet_threadpool *pool, void *user, quillet_threadpool_callback callback) {
    if (pool == nullptr || callback == nullptr)
        return false;
    std::vector<std::thread> retired;
    bool queued = true;
    {
        std::lock_guard guard(pool->lock);
        retired.swap(pool->retired);
        if (pool->deleting)
            return false;
        pool->queue.push_back(Job{callback, user});
        pool->outstanding++;
        const int32_t running = static_cast<int32_t>(pool->threads.size());
        if (static_cast<int64_t>(pool->queue.size()) > pool->idleThreads && running < pool->maximum &&
            !StartThread(pool) && running == 0) {
            // No thread will ever take the job.
            pool->queue.pop_back();
            pool->outstanding--;
            queued = false;
        }
        if (queued)
            pool->work.notify_one();
    }
    JoinRetired(retired);
    return queued;
}

void quillet_threadpool_wait(quillet_threadpool *pool) {
    if (pool == nullptr)
        return;
    CHECK_ASSERT(t_ownPool != pool, "Waiting for the pool from one of its own threads");
    std::vector<std::thread> retired;
    {
        std::unique_lock guard(pool->lock);
        pool->finished.wait(guard, [pool] { return pool->outstanding == 0; });
        retired.swap(pool->retired);
    }
    JoinRetired(retired);
}

bool quillet_threadpool_delete(quillet_threadpool **pool) {
    if (pool == nullptr || *pool == nullptr)
        return false;
    quillet_threadpool *self = *pool;
    CHECK_ASSERT(t_ownPool != self, "Deleting the pool from one of its own threads");
    std::map<std::thread::id, std::thread> threads;
    std::vector<std::thread> retired;
    {
        std::unique_lock guard(self->lock);
        self->deleting = true;
        self->work.notify_all();
        // Queued jobs still run: their owners count on every job running once.
        self->finished.wait(guard, [self] { return self->outstanding == 0; });
        threads.swap(self->threads);
        retired.swap(self->retired);
    }
    for (auto &entry : threads)
        entry.second.join();
    JoinRetired(retired);
    delete self;
    *pool = nullptr;
    return true;
}

int32_t quillet_threadpool_get_thread_count(quillet_threadpool *pool) {
    if (pool == nullptr)
        return 0;
    std::lock_guard guard(pool->lock);
    return static_cast<int32_t>(pool->threads.size());
}
