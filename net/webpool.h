// The web pool: every pooled HTTP transfer of the process on one libcurl multi handle, driven by steps on the main
// thread; a poll thread only waits for network activity (and the wake pair) and hands each step to the main queue.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/meter.h"

struct Thread;
struct WebRequest;

// What a step may do at most with queued and ready requests before it hands over to the next step.
constexpr int32_t WEBPOOL_STEP_LIMIT = 10;

// Counters the pool keeps for its owner (and for tests and benchmarks).
struct WebPoolStats {
    int64_t steps;     // steps run since the pool was made
    int64_t performs;  // steps that reached curl_multi_perform
    int32_t queued;    // requests waiting to be prepared
    int32_t ready;     // prepared requests waiting to be attached
    int32_t sending;   // attached transfers that have not received a response header yet
    int32_t receiving; // attached transfers that are receiving their response
    int64_t wakes;     // waits of the poll thread that a wake ended (another thread's news: an answer, a write)
};

// Plain-HTTP transfers to one host and port that connect directly, each on a connection of its own. libcurl parks
// those beyond the connection limits and takes them up again on every transfer's end, parsing their URL anew each
// time; the pool holds them back itself and attaches one when a transfer of the host has ended.
struct WebPoolHost {
    struct Held {
        WebRequest *request;
        double since;   // wall time it was first due to be attached: its wait shows as blocked time
        uint64_t order; // among every host's held requests, the order they were ready in
    };
    const std::string *key; // the pool's key of this record: host and port
    int32_t attached;       // attached transfers counted against the host
    std::deque<Held> waiting;
};

struct WebPool {
    int32_t maxHosts;
    int32_t maxHostConnections;
    int32_t sending;
    int32_t receiving;
    CURLM *multi;
    std::vector<WebRequest *> queued;
    std::vector<WebRequest *> ready;
    std::vector<WebRequest *> attached; // attached to the multi handle, in attachment order
    // Ready requests held back by the connection limits, by host and port ("ready" in the counters).
    std::unordered_map<std::string, WebPoolHost> hosts;
    int32_t hostTransfers; // attached transfers counted against a host
    int32_t waiting;       // requests in the hosts' waiting lists
    uint64_t heldOrder;
    WebRequest *completing;
    Meter *meter;
    // Set by the step and cleared with the meter on the main thread; read by the poll thread.
    std::atomic<double> resumeAt;
    // A step found the throttle holding the performs (main thread).
    bool throttleHeld;
    Thread *pollThread;
    // The wake pair: made with the pool, closed only when it is destroyed.
    int wakeSend;
    int wakeRecv;
    std::atomic<bool> stopping;
    std::atomic<int64_t> wakes;
    std::mutex lock;
    std::condition_variable condition;
    // Written under the lock; the main thread also reads it without, to tell whether the poll thread waits for it.
    std::atomic<bool> stepFinished;
    bool allHeldBack;
    std::atomic<bool> must_shutdown_;
    int64_t steps;
    int64_t performs;

    // Stops the poll thread and drops every queued and ready request without completing it, and the meter with its
    // throttle; attached transfers stay.
    // Must run before the pool is destroyed once a step was posted. Main thread.
    static void Shutdown(WebPool *pool);
};

// The process-wide pool, made on first use (thread-safe); destroyed at process exit.
WebPool *WebPool_Get();
// The pool when it was made already, else null (never makes it).
WebPool *WebPool_Peek();
// Destroys a pool: fatal when a step was posted since the last WebPool::Shutdown; stops the poll thread and frees the
// multi handle and the wake pair.
void WebPool_Destroy(WebPool *pool);

// Ends the poll thread's current wait, from any thread; nothing when the process has no pool or it never polled.
void WebPool_Wake();
// Queues a request (main thread); false, nothing changed, when it is queued or ready already, its transfer runs on a
// multi handle or its options are refused.
bool WebPool_Add(WebPool *pool, WebRequest *request);
// Takes a request out of the pool (main thread while it is not finished); a request the pool never held is left
// alone.
void WebPool_Remove(WebPool *pool, WebRequest *request);
// Connection limits (5 hosts of 6 connections each; libcurl is handed them only once set): n <= 0 gives false and
// changes nothing.
bool WebPool_SetMaxHosts(WebPool *pool, int32_t n);
bool WebPool_SetConnectionsPerHost(WebPool *pool, int32_t n);
// The download meter that throttles the pool (null: no throttling); a throttle of the meter it replaces ends.
void WebPool_SetMeter(WebPool *pool, Meter *meter);
// The pool's counters.
WebPoolStats WebPool_GetStats(WebPool *pool);
// The monotonic time before which no perform happens (0 when none).
double WebPool_GetResumeAt(WebPool *pool);
