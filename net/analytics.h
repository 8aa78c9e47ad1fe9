// The process-wide analytics client: named usage events with properties are queued, filtered by include and exclude
// patterns, and posted in batches as JSON arrays with the X-Api-Key header by a send task on its own multi handle.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

struct Dictionary;
struct MeterPair;

// The client record; its first field is the instance id text (32 hex digits, terminated, in 36 bytes) under which
// script pages see "XJQ.Analytics".
struct Analytics;

// Status counters, for the skin and for tests.
struct AnalyticsStatus {
    uint64_t queued;        // events in the queue, in flight or not
    int32_t sendsCompleted; // finished send requests
    int32_t lastError;      // code of the last failed send; 0 after a success
    int32_t failures;       // consecutive failed sends
    double retryTime;       // monotonic seconds at which a failed send is retried; 0 for none
    bool sending;           // a send task is running
};

// What posts the client's batches, handed to it from above before main (net/analyticssender): the request layer
// reports to the client (net/xcache), so the client names no request itself. Create runs at the start, Destroy at the
// stop; Prepare and Send run on the send task, one batch after the other.
struct AnalyticsSender;
struct AnalyticsSenderOps {
    // A sender whose byte meters count under the parent; stops the program when memory is exhausted.
    AnalyticsSender *(*Create)(MeterPair *parent);
    // Sets up the next send: the body POSTed to the endpoint as JSON with the key in X-Api-Key.
    void (*Prepare)(AnalyticsSender *sender, const char *endpoint, const char *key, std::string_view body);
    // Sends what Prepare set up, waiting for the end: 0 for a 2xx answer without transfer error; else the web error
    // (the libcurl code for a network error) or the HTTP status, and 990 (incomplete) when it ended with neither.
    int32_t (*Send)(AnalyticsSender *sender);
    // Frees the sender and clears the caller's pointer.
    void (*Destroy)(AnalyticsSender **sender);
};

// Installs the sender the next start uses (before main); a start without one stops the program.
void Analytics_SetSender(const AnalyticsSenderOps *ops);

// The client, made on first use: enabled, without endpoint or key.
Analytics *Analytics_Get();
// The client, for the script class factory.
Analytics *Analytics_Instance();
// The instance id text of the client.
const char *Analytics_GetInstanceId();

// Makes the machine and session ids, the multi handle and the send request, and opens the debug copy with
// `debuganalytics`; true. The client sends nothing until an endpoint and a key are set.
bool Analytics_Start();
// Sends what is queued (waiting for it), drops the rest with an ERROR line, and frees the handles and the global
// properties (also those of a client never started); true when nothing was left unsent. The client may be used and
// started again.
bool Analytics_Stop();
// Applies the "analytics" keys of a configuration (enabled, endPoint, key, include and exclude patterns, limits,
// send interval, crashDump, sendWebGetXCache); true.
bool Analytics_Configure(Dictionary *configuration);
// false also drops every queued event and resets the counters; true.
bool Analytics_SetEnabled(bool enabled);
bool Analytics_SetEndpoint(const char *endpoint);
bool Analytics_SetKey(const char *key);
// Enabled, with an endpoint and a key.
bool Analytics_IsActive();

// Queues an event (the properties are copied); false when disabled or filtered out.
bool Analytics_AddEvent(const char *name, Dictionary *properties);
// Merges the Dictionary (or the single unnamed Dictionary its root holds) into the global properties, overwriting;
// true.
bool Analytics_AddProperties(Dictionary *properties);
// The global properties (owned by the client until it stops, made again on the next use; change them on the main
// thread: each send task takes a copy).
Dictionary *Analytics_GetProperties();
// Whether the name passes the filters: an include pattern match allows, else an exclude match refuses. A null name
// stops the program.
bool Analytics_IsEventAllowed(const char *name);

// The per-tick send check: launches the send task when the interval has passed, the batch is full or a retry is due.
void Analytics_Flush();
// Collects a finished send task and launches one when events are queued; with wait, waits for it. True when the
// queue is empty afterwards.
bool Analytics_WaitSent(bool wait);

// Appends one element per queued event to the List, with the global properties under "analytics"; true.
bool Analytics_CopyEvents(Dictionary *list);
// Queues every element of the List whose Dictionary has a String "event"; true.
bool Analytics_AddEventsFromList(Dictionary *list);
// Fills a crash report as the event "CrashDump" (format, session, appVersion, os, osVersion, analytics); queues
// nothing; true.
bool Analytics_AddCrashDump(const char *format, const char *appVersion, Dictionary *report);

// The machine id (lower-case hex SHA-1) and the session id ("" before the first start).
std::string Analytics_GetMachineId();
std::string Analytics_GetSessionId();
// The parent of the send request's meters.
MeterPair *Analytics_GetMeterPair();

// The counters and the queue length.
AnalyticsStatus Analytics_GetStatus();
// Seconds to wait after the given number of consecutive failures: 0 for none, else 15 * 2^(min(n, 9) - 1), cut to
// the send interval when that is above 0 and smaller.
int32_t Analytics_RetryDelay(int32_t failures, int32_t sendInterval);
