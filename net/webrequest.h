// The system's HTTP(S) request: a record around one libcurl easy handle holding what one logical request needs
// across its attempts (URL, method, headers, body, range, proxy choice, cookies, credentials, limits) and what one
// attempt produces (status, header blocks, body in memory or in a file, error pair, byte meters); the transfer
// callbacks and the steps the owner of a multi handle calls between attempts.
#pragma once
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core-class.h"
#include "core/meter.h"

struct HttpAuth;
struct WebPool;
struct WebPoolHost;
struct WebCacheItem;
struct WebCacheStore;
struct WebRequest;
struct WebRequestAsyncFile;
struct quillet_resolver;
struct UrlRecord;

struct WebRequestOps {
    void (*SetErrorIfNone)(WebRequest *request, int32_t code, int32_t codeEx);
    void (*Delete)(WebRequest *request, int32_t flags);
    bool (*Start)(WebRequest *request);
    void (*Stop)(WebRequest *request);
};

// The owner's table; the owner's callbacks object starts with a pointer to it.
struct WebRequestCallbacks {
    // Each 2xx body chunk before the request stores it: no value stores it, true takes it, false aborts.
    std::optional<bool> (*OnBody)(WebRequest *request, const void *data, size_t size);
    // The end of each response header block; false aborts.
    bool (*OnHeaders)(WebRequest *request, int32_t status);
    // Once, from WebRequest_Finish.
    void (*OnComplete)(WebRequest *request);
};

struct WebRequestCookie {
    std::string name;
    std::string domain; // host without port; empty for the host of the URL its owner set (WebRequestOptions::ownHost)
    std::string value;
};

struct WebRequestCacheInfo {
    int64_t values[3] = {-1, -1, -1};
    std::string etag;
    std::shared_ptr<WebCacheItem> item;
};

using SharedText = std::shared_ptr<std::string>;

// The life of a request, one value changed only by WebRequest_SetState.
enum WebRequestState : uint8_t {
    WebRequestState_Idle,     // made, reset or taken back: in no list and no multi handle
    WebRequestState_Queued,   // in the web pool's lists (queued, ready, or held back for its host's connections)
    WebRequestState_Attached, // the easy handle is in a multi handle: an attempt runs
    WebRequestState_Done,     // WebRequest_Finish ran; the results stay until the next full reset
};

// What the owner asks for, set through the WebRequest_Set... functions before a start; the request's own steps only
// complete it (a redirect's target, the file name added to a folder, the lines every request sends).
struct WebRequestOptions {
    // The owner's object; its first member points to a WebRequestCallbacks table; null for none.
    void *callbacks;
    WebCacheStore *cacheStore;
    // The URL parsed once (net/urlrecord.h): what libcurl is handed (CURLOPT_CURLU), what the cache keys by and what
    // every judgement of host, port, origin and credentials reads; null when none was set or it was refused. `url` is
    // its text, kept beside it for the owners that read one.
    UrlRecord *record;
    std::string url;
    // The host of the URL the owner set (a redirect keeps it): the one host the owner's cookies without a domain go to.
    std::string ownHost;
    std::string filePath;
    curl_slist *requestHeaders;
    std::shared_ptr<std::vector<uint8_t>> postData;
    std::vector<WebRequestCookie> cookies;
    int32_t method;
    int32_t timeout;
    int32_t redirectLimit;
    // An attempt that moves no byte, in or out, for this many seconds ends as a time-out (994, 28); 0 = never. A slow
    // transfer that still moves bytes runs on.
    uint32_t lowSpeedTime;
    int64_t limitBodySize;
    int64_t rangeStart;
    int64_t rangeEnd;
    bool allowProxy;
    bool allowGzip;
    bool allowResume;
    bool reportErrors;
    bool logRequestHeaders;
    // The request is driven off the main thread and uses the share without cookies and connections.
    bool offMainThread;
    bool useShare;
};

// What one attempt writes, from its start on a multi handle to its end (cleared by WebRequest_Reset, or by
// WebRequest_AddToMulti for each attempt).
struct WebRequestAttempt {
    std::vector<uint8_t> body;
    std::string headerText;
    SharedText responseHeaders;
    SharedText sentHeaders;
    std::string statusLine;
    // Which check a server's certificate failed, in words, when that failure is the request's error (950); set on the
    // transfer's thread before the error, read once the request is done.
    std::string certificateProblem;
    std::atomic<int32_t> errorCode;
    std::atomic<int32_t> errorCodeEx;
    uint32_t statusOverride;
    uint32_t readPosition;
    int32_t redirectCount;
    int32_t maxPendingWrites;
    double growthTime;
    int64_t contentLength;
    int64_t bytesReceived;
    uint64_t fileBytes;
    // The proxy of the attempt (empty = direct), the resolver's list and its place in it (-1 = no list fetched), and a
    // look-up in progress.
    std::string proxy;
    std::string proxyList;
    int32_t proxyIndex;
    quillet_resolver *proxyLookup;
    std::shared_ptr<WebCacheItem> cacheItem;
    std::shared_ptr<WebCacheItem> pendingCacheItem;
    WebRequestCacheInfo cacheInfo;
    bool cacheInfoValid;
    double startTime;
    double blockedTime;
    // Monotonic time the attempt's request went out or, since, of the last silence check after a byte moved; negative
    // until the request went out.
    double lastByteTime;
    // Body bytes received and sent by the attempt at its last progress call, for an untraced attempt's byte meters.
    int64_t progressIn;
    int64_t progressOut;
    // The easy options of this attempt are set.
    bool optionsApplied;
    bool fromCache;
    bool bodyIsText;
    bool isLocalHost;
    bool isFileUrl;
    // Receiving is paused while the file sink's writes catch up.
    bool paused;
    // A byte moved since the last silence check.
    bool byteMoved;
    // libcurl's debug trace runs for the attempt (WebRequest_AddToMulti chooses).
    bool traced;
    // An untraced attempt sent its head and `sentHeaders` does not hold it yet: WebRequest_GetSentHeaders writes it
    // from the handle on the first read, while the handle still describes the attempt.
    bool headPending;
};

// What the easy handle holds: libcurl keeps some settings across a reset, so the request remembers what it gave.
// Written only by the request's own steps (the options, the share, the handle kept for the next request).
struct WebRequestHandle {
    // Heads the header lines handed to libcurl with the Accept-Encoding line when the request offers compression.
    curl_slist encodingLine;
    // The proxy last given to libcurl.
    std::string proxyApplied;
    // The share the easy handle is attached to (libcurl keeps it across resets); null for none.
    void *shareSet;
    // The send speed limit the easy handle holds (0, libcurl's default, after a reset).
    int64_t sendLimit;
    // libcurl's cookie engine was switched on for the easy handle.
    bool cookieEngineOn;
    // The engine's jar is the process-wide share's, not one of the handle's own.
    bool jarShared;
    // The easy handle was handed an owner's Host line: libcurl then picks and stores cookies for that line's host,
    // and keeps the host across resets, so the handle runs on a jar of its own for the rest of its life.
    bool hostLineGiven;
    // The easy handle was given a user agent: libcurl keeps its line across a reset and sends it again until
    // another agent replaces it.
    bool agentGiven;
    // The easy handle holds an option beyond libcurl's defaults and those every attempt's options set anew (a method,
    // a body, credentials, a range, a time-out, a proxy, the trace...): the next options start with a reset. A handle
    // that holds none is used again as it is.
    bool tailored;
    // The easy handle is told to use no proxy, not even the environment's (CURLOPT_PROXY "", and CURLOPT_NOPROXY ""
    // when the options allow none).
    bool direct;
    // libcurl's results on the easy handle are another request's (a kept handle is not reset) until this request
    // attaches it.
    bool othersResults;
    // The options name a proxy, or no proxy at all (not even the environment's).
    bool proxySet;
    // The options carry a time condition (If-Modified-Since).
    bool conditional;
    // An owner set the user agent on the handle (WebRequest_SetUserAgent).
    bool agentSet;
    // The options ask libcurl to decode the body (CURLOPT_ACCEPT_ENCODING "").
    bool decodes;
};

// The web pool's bookkeeping, the pool's to set and clear.
struct WebRequestPoolEntry {
    // The pool the request was handed to and not removed from since: only such a pool stops it.
    WebPool *member;
    // The pool's record of the host whose connections the attached transfer is counted against; null when it is
    // counted against none.
    WebPoolHost *host;
};

// The record of one request, grouped by who writes it. The members outside the groups are made with the record and
// kept for its life; its life is `state`, changed only by WebRequest_SetState.
struct WebRequest {
    const WebRequestOps *ops;
    ObjectLog log;
    const char *name;
    CURL *easy;
    WebRequestState state;
    HttpAuth *serverAuth;
    HttpAuth *proxyAuth;
    MeterPair contentMeters;
    MeterPair wireMeters;
    WebRequestAsyncFile *fileSink;
    WebRequestOptions options;
    WebRequestAttempt attempt;
    WebRequestHandle handle;
    WebRequestPoolEntry pool;
};

typedef void (*WebRequestCreateFunction)(WebRequest **out, const char *name, void *callbacks,
                                         const ObjectLog *parentLog);
typedef bool (*WebRequestStepFunction)(WebRequest *request);

// The cell holding the create function every HTTP user calls through; a replacement keeps the record layout.
WebRequestCreateFunction *WebRequest_GetFactory();
// The cells of the asynchronous document fetch's start and stop (defaults call the request's ops; true).
WebRequestStepFunction *WebRequest_GetFetchStart();
WebRequestStepFunction *WebRequest_GetFetchStop();
bool AsyncHTTP_DefaultStartRequest(WebRequest *request);
bool AsyncHTTP_DefaultStopRequest(WebRequest *request);

// Allocates and constructs a request; null through out when memory is exhausted.
void WebRequest_DefaultCreate(WebRequest **out, const char *name, void *callbacks, const ObjectLog *parentLog);
// Constructs a request in the record's memory with its easy handle; the record.
WebRequest *WebRequest_Create(WebRequest *record, const char *name, void *callbacks, const ObjectLog *parentLog);
// Stops the request and frees everything it holds (not its memory).
void WebRequest_Destroy(WebRequest *request);
// WebRequest_Destroy, then frees the memory when bit 0 of the flags is set.
void WebRequest_Delete(WebRequest *request, int32_t flags);
// The default ops table.
const WebRequestOps *WebRequest_GetDefaultOps();

// Lifecycle.
// Resets and hands the request to the web pool (main thread); false when the pool refused it (queued already, or its
// options failed). Owners of their own multi handle use WebRequest_Perform instead.
bool WebRequest_Start(WebRequest *request);
// Takes the request out of the web pool when the pool holds it.
void WebRequest_Stop(WebRequest *request);
// Clears an attempt's results; with full also the error pair, header texts, body and proxy choice.
void WebRequest_Reset(WebRequest *request, bool full);
// Sets every easy option of the next attempt, the send limit last; 0, or the CURLcode of a URL libcurl refused.
int32_t WebRequest_ApplyOptions(WebRequest *request, const char *ifModifiedSince);
// Applies the options when needed and adds the handle; false when the options failed or libcurl refused.
bool WebRequest_AddToMulti(WebRequest *request, CURLM *multi);
bool WebRequest_RemoveFromMulti(WebRequest *request, CURLM *multi);
// Completes the attempt (last file block written, cache settled, done); OnComplete on the first call only.
void WebRequest_Finish(WebRequest *request);
// Moves the request to the state with a debug line; a move its life does not have stops the program.
void WebRequest_SetState(WebRequest *request, WebRequestState state);
WebRequestState WebRequest_GetState(const WebRequest *request);
// WebRequest_Finish ran since the last full reset.
bool WebRequest_IsDone(const WebRequest *request);
WebRequest *WebRequest_FromEasyHandle(CURL *easy);
// Runs the request to its end on the multi handle as an owner does: proxy step, attempts, redirects, credentials
// from the HttpAuth records, proxy failover, then Finish. Credentials come from the request's records (set with
// HttpAuth_SetCredentials); false when the request could not be started.
bool WebRequest_Perform(WebRequest *request, CURLM *multi);

// Errors and outcome.
void WebRequest_GetError(WebRequest *request, int32_t *code, int32_t *codeEx);
bool WebRequest_SetError(WebRequest *request, int32_t code, int32_t codeEx);
void WebRequest_SetErrorIfNone(WebRequest *request, int32_t code, int32_t codeEx);
int32_t WebRequest_GetStatusCode(WebRequest *request);
bool WebRequest_IsSuccess(WebRequest *request);
bool WebRequest_IsRedirectStatus(WebRequest *request);
int32_t WebRequest_GetProxyConnectCode(WebRequest *request);
// Counts body bytes an owner took in its OnBody callback, as read, in the content meters.
void WebRequest_CountTakenBody(WebRequest *request, int64_t size);
// Starts the byte meters again (for the next attempt after a redirect).
void WebRequest_ResetMeters(WebRequest *request);
// Brings the byte meters' rates up to now, for an owner about to read them.
void WebRequest_UpdateMeters(WebRequest *request);
// Clears the error pair for another attempt.
void WebRequest_ClearError(WebRequest *request);
// A proxy's answer to the tunnel becomes the status and the error pair is cleared; that answer's code, 0 (changing
// nothing) when the proxy gave none.
int32_t WebRequest_TakeProxyConnectStatus(WebRequest *request);

// Request settings.
// Stores the URL completed (URL_Fix), macros and configured redirects applied, as one record parsed by libcurl; false
// (a WARNING, and no URL to request) when completing it would change the user info, host or port it names, when a
// macro stands where removing it would change the scheme, user info, host or port, or when it is no URL libcurl reads.
bool WebRequest_SetUrl(WebRequest *request, const char *url);
// Stores the text as the request's record, as it is (no completion, no macro); an empty text or one libcurl refuses
// leaves none.
void WebRequest_StoreUrl(WebRequest *request, std::string url);
// Adds the line "name: value"; false when the name is not an HTTP token or the value holds a control character other
// than a tab (a
// WARNING naming the header, never its value; changing nothing) or, without replace, when a line of that name is there.
bool WebRequest_SetRequestHeader(WebRequest *request, std::string_view name, std::string_view value, bool replace);
std::string WebRequest_GetRequestHeader(WebRequest *request, const char *name);
void WebRequest_SetPostData(WebRequest *request, const void *data, int32_t size);
void WebRequest_AppendPostData(WebRequest *request, const void *data, int32_t size);
void WebRequest_SetRange(WebRequest *request, int64_t start, int64_t end);
void WebRequest_GetRange(WebRequest *request, int64_t *start, int64_t *end);
void WebRequest_SetAllowResume(WebRequest *request, bool allow);
bool WebRequest_GetAllowResume(WebRequest *request);
// A path (a folder when it ends in a separator) sends the body to a file; null sends it to memory again.
void WebRequest_SetFile(WebRequest *request, const char *path);
void WebRequest_SetSkipFileTime(WebRequest *request, bool skip);
int32_t WebRequest_SetUserAgent(WebRequest *request, const char *agent);
// The owner's options read at the next start (WebRequestOptions tells each one's meaning).
void WebRequest_SetCallbacks(WebRequest *request, void *callbacks);
void WebRequest_SetMethod(WebRequest *request, int32_t method);
void WebRequest_SetTimeout(WebRequest *request, int32_t seconds);
void WebRequest_SetRedirectLimit(WebRequest *request, int32_t limit);
void WebRequest_SetLowSpeedTime(WebRequest *request, uint32_t seconds);
void WebRequest_SetLimitBodySize(WebRequest *request, int64_t limit);
void WebRequest_SetAllowProxy(WebRequest *request, bool allow);
void WebRequest_SetAllowGzip(WebRequest *request, bool allow);
void WebRequest_SetReportErrors(WebRequest *request, bool report);
void WebRequest_SetLogRequestHeaders(WebRequest *request, bool log);
// The verbose level of the request's log in place of the configured one.
void WebRequest_SetLogLevel(WebRequest *request, int32_t level);
// Installs a replacement factory's operations table in a request it made.
void WebRequest_SetOps(WebRequest *request, const WebRequestOps *ops);

// Results.
std::string WebRequest_GetUrl(WebRequest *request);
int32_t WebRequest_GetMethod(WebRequest *request);
// The body in memory; null with a file sink.
const std::vector<uint8_t> *WebRequest_GetResponseBody(WebRequest *request);
std::string WebRequest_GetBodyPreview(WebRequest *request, int32_t max);
std::optional<std::string_view> WebRequest_FindResponseHeader(WebRequest *request, std::string_view name);
bool WebRequest_HasResponseHeader(WebRequest *request, const char *name);
std::string WebRequest_GetSentHeader(WebRequest *request, const char *name);
// The head the attempt sent (empty before it went out); the shared text a reader may keep.
const SharedText &WebRequest_GetSentHeaders(WebRequest *request);
std::optional<int64_t> WebRequest_GetFilePosition(WebRequest *request);
// Writes the rest of the body's file, waits for its writes and closes it; nothing without a file sink.
void WebRequest_CloseFile(WebRequest *request);
bool WebRequest_HasPendingWrites(WebRequest *request);
int64_t WebRequest_GetFileTime(WebRequest *request);
const char *WebRequest_GetContentType(WebRequest *request);
int32_t WebRequest_GetHttpVersion(WebRequest *request);
std::string WebRequest_GetPrimaryIp(WebRequest *request);
int32_t WebRequest_GetPrimaryPort(WebRequest *request);
std::string WebRequest_GetRedirectUrl(WebRequest *request);
std::optional<int64_t> WebRequest_GetConnectionId(WebRequest *request);
void WebRequest_GetAuthRecords(WebRequest *request, HttpAuth **proxyAuth, HttpAuth **serverAuth);

// The phases of the last attempt as the network log records them: start in seconds since 1970, the others in
// milliseconds, -1 for a phase that did not happen.
struct WebRequestTimings {
    double start;
    double time;
    double blocked;
    double dns;
    double connect;
    double ssl;
    double send;
    double wait;
    double receive;
};
// The timings from libcurl's figures; the defaults (time and connect 0.001, the phases -1) before any transfer.
WebRequestTimings WebRequest_GetTimings(WebRequest *request);

// Transfer callbacks (given to libcurl by WebRequest_ApplyOptions).
size_t WebRequest_OnHeaderLine(char *data, size_t size, size_t count, void *request);
size_t WebRequest_WriteMemory(char *data, size_t size, size_t count, void *request);
size_t WebRequest_WriteFile(char *data, size_t size, size_t count, void *request);

// Steps between attempts.
std::pair<bool, bool> WebRequest_PrepareFromCache(WebRequest *request);
bool WebRequest_PrepareTransfer(WebRequest *request);
// Re-aims the request at a 301, 302, 303 or 307 answer's target; true when it must be added again. A target other
// than http or https is refused: false with 994 and CURLE_UNSUPPORTED_PROTOCOL, as is the redirect limit with 985.
bool WebRequest_FollowRedirect(WebRequest *request);
HttpAuth *WebRequest_GetChallenge(WebRequest *request);
bool WebRequest_ApplyCredentials(WebRequest *request, const char *user, const char *password);
int64_t WebRequest_ChooseAuthScheme(int64_t offered);
bool WebRequest_CanRetry(WebRequest *request);
// Destroyed requests leave their libcurl handles, reset, for the requests created next; this lets go of all of them
// (the web module's stop does it). The count is how many are kept.
void WebRequest_ReleaseIdleHandles();
size_t WebRequest_GetIdleHandleCount();
// Empties the process's cookie jar (the cookies servers set, shared by every request) and forgets the sites that set
// them, as at the process's start.
void WebRequest_ClearCookies();
// The host and port ("host:port", the host as libcurl resolves it, in lower case) of a plain-HTTP attempt that goes to
// the server directly, where every transfer needs a connection of its own; empty for any other (a proxy, https whose
// connections may carry many transfers, a file, no URL).
std::string WebRequest_GetDirectHttpHost(WebRequest *request);
bool WebRequest_CheckBackPressure(WebRequest *request);
void WebRequest_UpdateConcurrency(int32_t sending, int32_t transferring, double now);
void WebRequest_UpdateSendLimit(WebRequest *request);
void WebRequest_SettleCache(WebRequest *request);
// Keeps the cookie for the host of its domain (the host of the URL the owner set for an empty one, never another); an
// empty value deletes it. False (a WARNING naming the cookie, never its value) when the name or value holds a ';',
// ',' or a control character.
bool WebRequest_SetCookie(WebRequest *request, const char *name, const char *value, const char *domain);
std::string WebRequest_BuildCookieHeader(WebRequest *request);
void WebRequest_AddResponseHeader(WebRequest *request, std::string_view name, std::string_view value);
// For an answer made without a transfer: clears the last one's status, length and count before the next.
void WebRequest_ClearLocalAnswer(WebRequest *request);
// Completes an answer made without a transfer as one received (status line first, the header lines added, an empty
// line) with its status and body length, then hands the headers to the owner.
void WebRequest_AnswerLocally(WebRequest *request, int32_t status, int64_t length);
// The body of an answer made without a transfer, kept in memory.
void WebRequest_SetResponseBody(WebRequest *request, std::vector<uint8_t> &&body);
bool WebRequest_WriteBody(WebRequest *request, const void *data, int32_t size);
void WebRequest_DeliverHeaders(WebRequest *request);
