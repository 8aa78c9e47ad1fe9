// The asynchronous document fetch: one document over a pooled web request, checked against an expected digest or as
// a JSON Web Signature, parsed as JSON, XML or YAML, merged with the documents its "include" keys name, and handed to
// its owner through callbacks on the owner's event queue. It never retries by itself: the owner's retry callback
// decides. Owners embed the record and construct it in place.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/callback.h"
#include "core/core-class.h"
#include "core/meter.h"
#include "net/webrequest.h"

struct AsyncFile;
struct AsyncHTTPReader;
struct CertStoreInterface;
struct Dictionary;
struct EventQueue;
struct HashInterface;
struct Json;
struct WebCacheStore;

constexpr uint32_t ASYNCHTTP_TAG = 0x2ddb4bab;

// Formats.
constexpr int32_t ASYNCHTTP_FORMAT_AUTO = 1;
constexpr int32_t ASYNCHTTP_FORMAT_JSON = 2;
constexpr int32_t ASYNCHTTP_FORMAT_XML = 3;
constexpr int32_t ASYNCHTTP_FORMAT_YAML = 4;

// Retry phases.
constexpr int32_t ASYNCHTTP_PHASE_FETCH = 1;
constexpr int32_t ASYNCHTTP_PHASE_SAVE = 3;
// A retry callback's answer that gives up (any other answer asks for a later start at the resume time).
constexpr int32_t ASYNCHTTP_RETRY_GIVE_UP = 5;

struct AsyncHTTP;

// After a failure: (fetch, user, errorCount, phase, errorCode, errorCodeEx, resume time in and out) -> 5 gives up.
typedef int32_t (*AsyncHTTPRetryFunction)(AsyncHTTP *fetch, void *user, int32_t errorCount, int32_t phase,
                                          int32_t errorCode, int32_t errorCodeEx, double *resumeTime);
// On success, before the outcome is recorded; may write a failure into the two codes. The result is not used.
typedef bool (*AsyncHTTPCompletionFunction)(AsyncHTTP *fetch, void *user, int32_t *errorCode, int32_t *errorCodeEx);
// Before every start of the request: the owner applies its own request options. The result is not used.
typedef bool (*AsyncHTTPConfigureFunction)(AsyncHTTP *fetch, void *user, WebRequest *request);
// The owner's printf-style line writer of the log route.
typedef void (*AsyncHTTPPrintFunction)(void *user, const char *format, ...);

struct AsyncHTTPLogRoute {
    void *owner;
    const char *name;
    const char *subName;
    int32_t level;
    void *printUser;
    AsyncHTTPPrintFunction print;
};

struct AsyncHTTP {
    const WebRequestCallbacks *ops; // first: the request's owner pointer leads here
    ObjectLog log;
    uint32_t tag;
    AsyncHTTPLogRoute route;
    const HashInterface *digestAlgorithm;
    Dictionary *result;
    AsyncHTTPReader *reader;
    WebRequest *request;
    AsyncFile *file;
    MeterPair meters;
    CertStoreInterface *certStore;
    WebCacheStore *cacheStore; // owners set it before a start
    double resumeTime;
    std::vector<uint8_t> saveBuffer;
    int32_t maxSize;
    std::atomic<int32_t> errorCode;
    std::atomic<int32_t> errorCodeEx;
    int32_t errorCount;
    int32_t format;
    std::atomic<int32_t> busy;
    std::string url;
    std::mutex lock; // guards the two child lists
    std::vector<AsyncHTTP *> pendingChildren;
    std::vector<AsyncHTTP *> finishedChildren;
    std::string contentType;
    std::string digest;
    bool reportErrors;
    bool keepRequest;
    bool requireSignature;
    Callback retry;
    Callback completion;
    Callback configure;
    EventQueue *eventQueue; // owners set it before a start; null: the main thread's queue
    bool finished;          // the last run reached its final outcome
    bool saved;             // the last save succeeded
    AsyncHTTP *parent;      // the fetch whose include this is; null for a document of its own
    int32_t includeDepth;   // 0 for the owner's document, one more for each include level
    uint32_t silenceLimit;  // seconds without a byte that end an attempt (994, 28); 0: the request's own
};

// Construction and teardown (the storage stays the owner's).
AsyncHTTP *AsyncHTTP_Create(AsyncHTTP *fetch);
void AsyncHTTP_Destroy(AsyncHTTP *fetch);
// Ends the current run; keeps the request (a transfer goes on and still reaches the fetch), reader and digest.
void AsyncHTTP_Cancel(AsyncHTTP *fetch);
// Brings the fetch back to idle with (990, 0); drop also stops and deletes the request.
void AsyncHTTP_Reset(AsyncHTTP *fetch, bool drop);

// Setup, while idle; each replaces the earlier value.
bool AsyncHTTP_SetFormat(AsyncHTTP *fetch, int32_t format);
// Holds a new reference to the store (null: none); true.
bool AsyncHTTP_SetCertStore(AsyncHTTP *fetch, CertStoreInterface *store);
// The expected hex digest; its length picks the algorithm. Empty clears (true); false when no algorithm has that size.
bool AsyncHTTP_SetDigest(AsyncHTTP *fetch, const char *text);
// The algorithm by name (null clears; true); false for an unknown name.
bool AsyncHTTP_SetDigestAlgorithm(AsyncHTTP *fetch, const char *name);
bool AsyncHTTP_SetMaxSize(AsyncHTTP *fetch, int32_t maxSize);
bool AsyncHTTP_SetKeepRequest(AsyncHTTP *fetch, bool keep);
bool AsyncHTTP_SetReportErrors(AsyncHTTP *fetch, bool report);
// Seconds without a byte after which an attempt ends as a time-out (the request's low-speed time); 0: its default.
bool AsyncHTTP_SetSilenceLimit(AsyncHTTP *fetch, uint32_t seconds);
bool AsyncHTTP_SetUserData(AsyncHTTP *fetch, void *owner, AsyncHTTPPrintFunction print);
bool AsyncHTTP_AddRetryCallback(AsyncHTTP *fetch, void *user, AsyncHTTPRetryFunction function);
bool AsyncHTTP_AddCompletionCallback(AsyncHTTP *fetch, void *user, AsyncHTTPCompletionFunction function);
bool AsyncHTTP_AddConfigureCallback(AsyncHTTP *fetch, void *user, AsyncHTTPConfigureFunction function);

// Starts a run on any thread; false while busy. The outcome arrives through the callbacks on the event queue.
bool AsyncHTTP_Start(AsyncHTTP *fetch, const char *url, bool requireSignature);
// Writes the body (or the parsed document written back out) to the file; false while busy. An empty path succeeds
// at once.
bool AsyncHTTP_SaveToFile(AsyncHTTP *fetch, const char *path);
bool AsyncHTTP_IsBusy(AsyncHTTP *fetch);
// Not busy and the error pair is (0, 0).
bool AsyncHTTP_Succeeded(AsyncHTTP *fetch);
bool AsyncHTTP_GetError(AsyncHTTP *fetch, int32_t *code, int32_t *codeEx);
// The parsed document (owned by the fetch).
Dictionary *AsyncHTTP_GetResult(AsyncHTTP *fetch);
// The response body in memory; null without a request (empty after a completion unless the request is kept).
const std::vector<uint8_t> *AsyncHTTP_GetBody(AsyncHTTP *fetch);
MeterPair *AsyncHTTP_GetMeters(AsyncHTTP *fetch);
// The reader when it is a JSON reader, else null.
Json *AsyncHTTP_GetJsonReader(AsyncHTTP *fetch);
// "errorCount", "errorCode", "errorCodeEx", "resumeTime" and, when set, "digest" into the Dictionary.
void AsyncHTTP_GetStatus(AsyncHTTP *fetch, Dictionary *dict);
