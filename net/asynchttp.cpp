// The asynchronous document fetch: runs, transfer callbacks, body checks and parsing, includes, saves, retries.
#include "net/asynchttp.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/asyncfile.h"
#include "core/check.h"
#include "core/clocks.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/output.h"
#include "core/path.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/xml.h"
#include "core/yaml.h"
#include "crypto/certstorei.h"
#include "crypto/hash.h"
#include "crypto/jws.h"
#include "crypto/jwsclaims.h"
#include "net/url.h"
#include "net/webget.h"

// Fetches a document over a web request, checks it against a digest or signature, parses it into a
// dictionary, merges the documents it includes, and can save it to a file. A run starts in
// AsyncHTTP_Start, drives its request on the main thread, and returns to the fetch's event queue
// for parsing and includes. The busy flag admits one run or save at a time, and the first error
// recorded in a run is the one it ends with. Both runs and saves end in DecideRetry, which either
// marks the fetch finished or leaves a time to resume.
struct AsyncHTTPReader {
    int32_t kind = 0; // ASYNCHTTP_FORMAT_JSON, _XML or _YAML
    // Only the member that kind names is initialised, by MakeReader, so kind must be looked at
    // before any of the three is used.
    Json json;
    Xml xml;
    YAML yaml;
};

namespace {

constexpr int32_t CHILD_RETRY_ANSWER = 3;
// Includes nest at most this deep, so that documents that include each other end in an error.
constexpr int32_t MAX_INCLUDE_DEPTH = 8;
constexpr const char *REQUEST_NAME = "asyncHttp";
constexpr const char *INCLUDE_KEY = "include";

// Pairs the start of a Content-Type with the reader it calls for. Matching the start lets
// parameters follow, so "application/json; charset=utf-8" still selects JSON.
struct ContentTypeReader {
    const char *prefix;
    int32_t kind;
};
constexpr ContentTypeReader CONTENT_TYPE_READERS[] = {{"text/x-yaml", ASYNCHTTP_FORMAT_YAML},
                                                      {"text/vnd.yaml", ASYNCHTTP_FORMAT_YAML},
                                                      {"application/json", ASYNCHTTP_FORMAT_JSON},
                                                      {"application/xml", ASYNCHTTP_FORMAT_XML}};

// Pairs a file extension, without its dot, with a format. The whole extension must match, in any
// case: "YML" selects YAML.
struct ExtensionFormat {
    const char *extension;
    int32_t format;
};
constexpr ExtensionFormat EXTENSION_FORMATS[] = {{"json", ASYNCHTTP_FORMAT_JSON},
                                                 {"xml", ASYNCHTTP_FORMAT_XML},
                                                 {"yaml", ASYNCHTTP_FORMAT_YAML},
                                                 {"yml", ASYNCHTTP_FORMAT_YAML}};

// A failure code with its detail. It is small and plain so that it can be passed as the data of a
// queued event.
struct ErrorPair {
    int32_t code;
    int32_t extra;
};

// Guards the entry points: a null pointer, or memory whose tag is not that of a created fetch, is
// caught before any field is used.
void Check(AsyncHTTP *fetch) {
    CHECK_POINTER(fetch);
    CHECK_TAG(fetch, ASYNCHTTP_TAG, fetch->tag);
}

// The request's callbacks pointer is the fetch that Run gave to the factory, which is how a
// transfer callback finds its fetch again.
AsyncHTTP *FetchOf(WebRequest *request) {
    auto *fetch = static_cast<AsyncHTTP *>(request->options.callbacks);
    Check(fetch);
    return fetch;
}

// Requests are created, started, reset and deleted on the main thread; callers ask this to choose
// between acting directly and posting an event there.
bool IsMain() {
    return Thread_GetMainId() == Thread_GetCurrentId();
}

// Tells whether the current thread is the one that owns the fetch's queue, where its bodies are
// parsed and its includes merged.
bool OnOwnerThread(AsyncHTTP *fetch) {
    return EventQueue_GetOwnerThread(EventQueue_Resolve(fetch->eventQueue)) == Thread_GetCurrentId();
}

// Queues an event under the fetch as its user, which is what lets AsyncHTTP_Reset remove the
// events still waiting for it.
void Post(AsyncHTTP *fetch, EventQueueCallback callback, const void *data = nullptr, size_t size = 0) {
    EVENTQUEUE_POST(fetch->eventQueue, fetch, data, size, callback);
}

// Keeps the first error only: the exchange succeeds just when the code is still 0. If a child
// fails with 404 and another then with 500, the parent keeps 404 and its detail. Start must
// therefore set the code to 0, or nothing of the new run would be recorded.
void RecordError(AsyncHTTP *fetch, int32_t code, int32_t extra) {
    int32_t expected = 0;
    if (fetch->errorCode.compare_exchange_strong(expected, code))
        fetch->errorCodeEx = extra;
}

// ---- Reader ----

void DestroyReader(AsyncHTTP *fetch) {
    // The XML and YAML readers have a destroy step that must run before the memory is freed, and
    // only on the member that was initialised.
    if (fetch->reader == nullptr)
        return;
    if (fetch->reader->kind == ASYNCHTTP_FORMAT_XML)
        Xml_Destroy(&fetch->reader->xml);
    else if (fetch->reader->kind == ASYNCHTTP_FORMAT_YAML)
        YAML_Destroy(&fetch->reader->yaml);
    delete fetch->reader;
    fetch->reader = nullptr;
}

// Clears the reader together with the dictionary it fills, so that a new parse never adds to the
// remains of an older one. The dictionary is cleared even when there is no reader.
void ResetReader(AsyncHTTP *fetch) {
    if (fetch->reader != nullptr) {
        if (fetch->reader->kind == ASYNCHTTP_FORMAT_JSON)
            Json_Reset(&fetch->reader->json);
        else if (fetch->reader->kind == ASYNCHTTP_FORMAT_XML)
            Xml_Reset(&fetch->reader->xml);
        else
            YAML_Reset(&fetch->reader->yaml);
    }
    Dictionary_Clear(fetch->result);
}

// A reader of the kind over the result: an existing one of that kind is reset, one of another kind replaced.
void MakeReader(AsyncHTTP *fetch, int32_t kind) {
    if (fetch->reader != nullptr && fetch->reader->kind == kind) {
        ResetReader(fetch);
        return;
    }
    DestroyReader(fetch);
    fetch->reader = new AsyncHTTPReader();
    fetch->reader->kind = kind;
    if (kind == ASYNCHTTP_FORMAT_JSON)
        Json_Init(&fetch->reader->json, fetch->result, false);
    else if (kind == ASYNCHTTP_FORMAT_XML)
        Xml_Init(&fetch->reader->xml, fetch->result);
    else
        YAML_Init(&fetch->reader->yaml, fetch->result);
}

// ---- Run ----

void EndRun(AsyncHTTP *fetch);
void Finish(AsyncHTTP *fetch, int32_t code, int32_t extra);
void LoadIncludes(AsyncHTTP *fetch);

// The request keeps the body; the fetch counts it as read from the remote, as its owners' meters do.
std::optional<bool> DeclineBody(WebRequest *request, const void *, size_t size) {
    MeterPair_AddRead(&FetchOf(request)->meters, static_cast<int64_t>(size));
    return std::nullopt;
}

// Notes the Content-Type for the later choice of reader, taking the raw header when the request
// reports none. A status from 200 to 399, or 401 or 407, passes without an error here. Others are
// set as the request's error: 404 gives error 404 and lets the transfer go on, and only status 0
// returns false.
bool OnHeaders(WebRequest *request, int32_t status) {
    AsyncHTTP *fetch = FetchOf(request);
    const char *type = WebRequest_GetContentType(request);
    if (type != nullptr && *type != '\0') {
        fetch->contentType = type;
    } else {
        const std::optional<std::string_view> header =
            WebGet_FindHeaderValue(*request->attempt.responseHeaders, "Content-Type");
        fetch->contentType = header ? std::string(*header) : std::string();
    }
    if ((status >= 200 && status <= 399) || status == 401 || status == 407)
        return true;
    WebRequest_SetError(request, status, 0);
    return status != 0;
}

void OnBodyEvent(void *user, void *);
void EndRunEvent(void *user, void *);

// Decides how the transfer ended. Just 200, or no status at all, counts as a document; other codes
// become the error, so a final 401 or 204 that passed OnHeaders still fails the run here.
void OnComplete(WebRequest *request) {
    AsyncHTTP *fetch = FetchOf(request);
    int32_t code = 0;
    int32_t extra = 0;
    WebRequest_GetError(request, &code, &extra);
    if (code == 0) {
        const int32_t status = WebRequest_GetStatusCode(request);
        if (status != 200 && status != 0)
            code = status;
    }
    if (code == 0) {
        // Parsing is left to the fetch's own queue, so that the transfer callback returns quickly
        // and the result is written there.
        Post(fetch, OnBodyEvent);
        return;
    }
    RecordError(fetch, code, extra);
    // A failed transfer goes straight to EndRun and skips Finish: the completion callback is not
    // called and the request is not reset here.
    if (OnOwnerThread(fetch))
        EndRun(fetch);
    else
        Post(fetch, EndRunEvent);
}

const WebRequestCallbacks g_callbacks = {DeclineBody, OnHeaders, OnComplete};

// Starts a transfer on the main thread, reusing the request of an earlier run when there is one. A
// request that cannot be made or started ends the run at once through Finish, so callbacks may
// fire before AsyncHTTP_Start returns to a caller on the main thread.
void Run(AsyncHTTP *fetch) {
    if (fetch->request != nullptr) {
        (*WebRequest_GetFetchStop())(fetch->request);
        // The old transfer has to be stopped before its request is cleared for the new one.
        WebRequest_Reset(fetch->request, true);
    } else {
        (*WebRequest_GetFactory())(&fetch->request, REQUEST_NAME, fetch, &fetch->log);
        if (fetch->request == nullptr) {
            Finish(fetch, WebError_Validation, 0);
            return;
        }
    }
    WebRequest *request = fetch->request;
    request->options.limitBodySize = fetch->maxSize > 0 ? fetch->maxSize : 0;
    WebRequest_SetUrl(request, fetch->url.c_str());
    request->options.cacheStore = fetch->cacheStore;
    request->options.reportErrors = fetch->reportErrors;
    // Zero leaves the request's own low-speed time as it is.
    if (fetch->silenceLimit > 0)
        request->options.lowSpeedTime = fetch->silenceLimit;
    AsyncHTTPConfigureFunction configure = nullptr;
    void *user = nullptr;
    // The configure callback comes after the fetch's own options and before the start, so it can
    // override any of them for this run.
    if (Callback_GetAs(&fetch->configure, &user, &configure))
        configure(fetch, user, request);
    if (!(*WebRequest_GetFetchStart())(request))
        Finish(fetch, WebError_Validation, 0);
}

// Brings a run that was started on another thread over to the main thread.
void RunEvent(void *user, void *) {
    Run(static_cast<AsyncHTTP *>(user));
}

// ---- Body ----

// An expected digest that is checked pins the body's bytes, whatever format they are read in.
bool DigestPinned(const AsyncHTTP *fetch) {
    return fetch->digestAlgorithm != nullptr && !fetch->digest.empty();
}

// A required signature with nothing else vouching for the body: only a JWS that verifies may be read.
bool MustVerify(const AsyncHTTP *fetch) {
    return fetch->requireSignature && !DigestPinned(fetch);
}

// Tries the text as a signed JWS when there is a certificate store, and as plain JSON only when no
// signature has to vouch for it. A required signature with no store fails without reading the
// text.
bool ParseJson(AsyncHTTP *fetch, const char *text, size_t length, ErrorPair *failure) {
    Json *json = &fetch->reader->json;
    const bool verify = MustVerify(fetch);
    bool parsed = false;
    if (fetch->certStore != nullptr) {
        JWSClaims *claims = JWSClaims_Create();
        // Expiry and not-before are checked as claims, so a correctly signed document can still be
        // refused for its time.
        JWSClaims_AddValidator(claims, JWSClaims_ValidateExp, {true, false});
        JWSClaims_AddValidator(claims, JWSClaims_ValidateNbf, {true, false});
        parsed = JWS_VerifyAndParse(json, claims, fetch->certStore, text, length, verify);
        JWSClaims_Release(&claims);
    } else if (verify) {
        json->error = JsonError_Authenticate;
    }
    // Plain JSON is a fallback for text that is no JWS. An authentication error ends the attempt
    // even when the signature was optional, so a bad signature is never treated as a missing one.
    if (!parsed && !verify && json->error != JsonError_Authenticate) {
        // The JWS attempt may have left an error or partial items behind, so the reader and the
        // result start afresh.
        ResetReader(fetch);
        parsed = Json_ParseBuffer(json, text, static_cast<int64_t>(length));
    }
    if (!parsed)
        *failure = {WebError_JSON, json->error};
    return parsed;
}

// Runs on the fetch's queue once the transfer has succeeded: checks the digest, settles the
// reader, parses, then hands over to LoadIncludes. A request without a body, or a format for which
// no reader was found, ends the run without error and without parsing.
void OnBody(AsyncHTTP *fetch) {
    const std::vector<uint8_t> *body = fetch->request != nullptr ? WebRequest_GetResponseBody(fetch->request) : nullptr;
    if (body == nullptr) {
        Finish(fetch, 0, 0);
        return;
    }
    // An empty body still has an address, so that no reader ever sees a null text.
    static const char EMPTY[1] = {0};
    const char *text = body->empty() ? EMPTY : reinterpret_cast<const char *>(body->data());
    const size_t length = body->size();
    // The digest covers the raw bytes as received, so it is checked before any reader sees them.
    if (DigestPinned(fetch)) {
        const std::string actual = Hash_ComputeHex(fetch->digestAlgorithm, text, length);
        // Hex digits may be in either case, so "AB12" equals "ab12"; the lengths must agree first.
        if (actual.size() != fetch->digest.size() || !Str_EqualNoCase(actual.c_str(), fetch->digest.c_str())) {
            Finish(fetch, WebError_HashFailure, 0);
            return;
        }
        if (ObjectLog_GetLevel(&fetch->log) >= 0)
            ObjectLog_Print(&fetch->log, LOG_LEVEL_DEBUG, 0, "Digest verification successful");
    }
    if (MustVerify(fetch)) {
        // The signature travels in a JWS only: a Content-Type or an extension naming another kind would choose a
        // reader with no signature to check, so whoever answers for the server could serve any document unsigned.
        if (fetch->reader == nullptr || fetch->reader->kind != ASYNCHTTP_FORMAT_JSON)
            MakeReader(fetch, ASYNCHTTP_FORMAT_JSON);
    } else if (fetch->format == ASYNCHTTP_FORMAT_AUTO) {
        // The first matching row wins. When none matches, a reader that already exists is kept,
        // and without one the body stays unparsed.
        for (const ContentTypeReader &row : CONTENT_TYPE_READERS)
            if (Str_StartsWithNoCase(fetch->contentType.c_str(), row.prefix)) {
                if (fetch->reader == nullptr || fetch->reader->kind != row.kind)
                    MakeReader(fetch, row.kind);
                break;
            }
    }
    if (fetch->reader == nullptr) {
        Finish(fetch, 0, 0);
        return;
    }
    ErrorPair failure = {0, 0};
    bool parsed = false;
    if (fetch->reader->kind == ASYNCHTTP_FORMAT_JSON) {
        parsed = ParseJson(fetch, text, length, &failure);
    } else if (fetch->reader->kind == ASYNCHTTP_FORMAT_XML) {
        parsed = Xml_ParseBuffer(&fetch->reader->xml, text, static_cast<int64_t>(length));
        // Filled in whether or not the parse worked, but used only when it did not.
        failure = {WebError_XML, fetch->reader->xml.error};
    } else {
        parsed = YAML_ParseBuffer(&fetch->reader->yaml, text, static_cast<int64_t>(length));
        failure = {WebError_YAML, fetch->reader->yaml.error};
    }
    if (parsed)
        LoadIncludes(fetch);
    else
        Finish(fetch, failure.code, failure.extra);
}

void OnBodyEvent(void *user, void *) {
    OnBody(static_cast<AsyncHTTP *>(user));
}

// ---- Includes ----

void FinishEvent(void *user, void *) {
    auto *fetch = static_cast<AsyncHTTP *>(user);
    Finish(fetch, fetch->errorCode, fetch->errorCodeEx);
}

// Moves the child to the finished list; true when it was pending and none is pending any more.
bool SettleChild(AsyncHTTP *fetch, AsyncHTTP *child, const ErrorPair *failure) {
    // Children can end on different threads, so the move, the error and the emptiness test share
    // one lock. That way just one child is told it was the last, and FinishEvent is posted once.
    std::lock_guard hold(fetch->lock);
    auto at = std::find(fetch->pendingChildren.begin(), fetch->pendingChildren.end(), child);
    // AsyncHTTP_Reset has already taken this child off the list, so its late answer must not
    // finish the parent.
    if (at == fetch->pendingChildren.end())
        return false;
    fetch->pendingChildren.erase(at);
    fetch->finishedChildren.push_back(child);
    if (failure != nullptr)
        RecordError(fetch, failure->code, failure->extra);
    return fetch->pendingChildren.empty();
}

// The child's completion callback. It merges the child's result, which by then contains the
// child's own includes, into the parent before settling the child; the reverse order could let the
// parent finish without it.
bool OnChildSuccess(AsyncHTTP *child, void *user, int32_t *, int32_t *) {
    auto *fetch = static_cast<AsyncHTTP *>(user);
    Dictionary_Merge(Dictionary_UnwrapContainer(fetch->result), Dictionary_UnwrapContainer(child->result), 1);
    // The parent finishes from an event of its own: the child is still inside its own finish here.
    if (SettleChild(fetch, child, nullptr))
        Post(fetch, FinishEvent);
    return true;
}

// Settles an include at its first failure. The parent waits for the remaining children and then
// ends with the recorded error.
int32_t OnChildFailure(AsyncHTTP *child, void *user, int32_t, int32_t, int32_t code, int32_t extra, double *) {
    auto *fetch = static_cast<AsyncHTTP *>(user);
    const ErrorPair failure = {code, extra};
    if (SettleChild(fetch, child, &failure))
        Post(fetch, FinishEvent);
    return CHILD_RETRY_ANSWER;
}

// Compares the URL text with the fetch itself and each document above it, so a document including
// itself, or A including B including A, is refused at once.
bool IsAncestorUrl(AsyncHTTP *fetch, const std::string &url) {
    for (AsyncHTTP *at = fetch; at != nullptr; at = at->parent)
        if (at->url == url)
            return true;
    return false;
}

// An include is fetched under the trust of the document that names it: the same scheme (so https stays https and a
// file is read only for a file document), the same certificate store and signature requirement.
AsyncHTTP *MakeInclude(AsyncHTTP *fetch, std::string_view text, std::string *url) {
    // A document at depth 8 can have no include of its own, which bounds chains whose URLs keep
    // changing and so escape the ancestor test.
    if (text.empty() || fetch->includeDepth >= MAX_INCLUDE_DEPTH)
        return nullptr;
    *url = URL_Join(fetch->url.c_str(), text);
    const std::string_view scheme = URL_GetProtocol(fetch->url);
    const std::string_view childScheme = URL_GetProtocol(*url);
    // Works on the joined URL, so a relative include takes its parent's scheme and passes, while a
    // file: include inside an https: document is refused.
    if (scheme.empty() || !StringView_EqualNoCase(scheme, childScheme) || IsAncestorUrl(fetch, *url)) {
        ObjectLog_Print(&fetch->log, LOG_LEVEL_ERROR, 0, "Include refused [{}] in [{}]", Output_Url(*url),
                        Output_Url(fetch->url));
        return nullptr;
    }
    // The memory is allocated raw because AsyncHTTP_Create constructs in place; AsyncHTTP_Reset
    // undoes it with AsyncHTTP_Destroy and the matching operator delete.
    auto *child = AsyncHTTP_Create(static_cast<AsyncHTTP *>(::operator new(sizeof(AsyncHTTP))));
    child->parent = fetch;
    child->includeDepth = fetch->includeDepth + 1;
    // The parent's format is already settled here, so unless it is still AUTO the include is read
    // in that same format whatever its own extension says.
    AsyncHTTP_SetFormat(child, fetch->format);
    child->cacheStore = fetch->cacheStore;
    // Sharing the queue brings the children's completion callbacks to where the parent's result is
    // handled.
    child->eventQueue = fetch->eventQueue;
    AsyncHTTP_SetCertStore(child, fetch->certStore);
    AsyncHTTP_AddCompletionCallback(child, fetch, OnChildSuccess);
    AsyncHTTP_AddRetryCallback(child, fetch, OnChildFailure);
    return child;
}

// Takes the include entries out of the result and loads each as a child fetch. The value may be a
// string or a list, in which entries that are not strings are skipped: ["a.json", 5, "b.json"]
// gives two children.
void LoadIncludes(AsyncHTTP *fetch) {
    Dictionary *root = Dictionary_UnwrapContainer(fetch->result);
    std::vector<std::string> texts;
    DictionaryItem *item = nullptr;
    while (Dictionary_FindItemByKey(root, INCLUDE_KEY, nullptr, &item)) {
        const uint32_t type = Dictionary_GetItemType(root, item);
        const char *text = nullptr;
        Dictionary *list = nullptr;
        if (type == DictionaryType_String && Dictionary_GetItemString(root, item, &text)) {
            texts.emplace_back(text);
        } else if (type == DictionaryType_List && Dictionary_GetItemChild(root, item, &list)) {
            DictionaryItem *entry = nullptr;
            for (bool more = Dictionary_GetFirstItem(list, &entry); more;
                 more = Dictionary_GetNextItem(list, entry, &entry))
                if (Dictionary_GetItemType(list, entry) == DictionaryType_String &&
                    Dictionary_GetItemString(list, entry, &text))
                    texts.emplace_back(text);
        }
        // Removing the item, whatever its type, is what ends the loop, and it also copes with a
        // key that occurs more than once. The texts were copied before, since they belong to the
        // item.
        Dictionary_RemoveItem(root, &item);
        item = nullptr;
    }
    std::vector<std::pair<AsyncHTTP *, std::string>> started;
    {
        // Every child is listed as pending before any is started. Otherwise a quick first child
        // could find the list empty and finish the parent while others had yet to begin.
        std::lock_guard hold(fetch->lock);
        for (const std::string &text : texts) {
            std::string url;
            AsyncHTTP *child = MakeInclude(fetch, text, &url);
            if (child == nullptr) {
                // A refused include fails the parent, but the others are still loaded before it
                // ends.
                RecordError(fetch, WebError_Validation, 0);
                continue;
            }
            fetch->pendingChildren.push_back(child);
            started.emplace_back(child, std::move(url));
        }
        if (started.empty()) {
            // Nothing to wait for.
        }
    }
    if (started.empty()) {
        Finish(fetch, fetch->errorCode, fetch->errorCodeEx);
        return;
    }
    // Starting happens outside the lock, because a child can fail within AsyncHTTP_Start and its
    // callback then takes that lock in SettleChild. The walk uses the separate list, since
    // pendingChildren shrinks as children settle.
    for (auto &[child, url] : started)
        if (!AsyncHTTP_Start(child, url.c_str(), fetch->requireSignature)) {
            const ErrorPair failure = {WebError_Validation, 0};
            if (SettleChild(fetch, child, &failure))
                Post(fetch, FinishEvent);
        }
}

// ---- Ends ----

void DecideRetry(AsyncHTTP *fetch, int32_t phase, int32_t code, int32_t extra) {
    // Chooses what follows a run or a save. With an error and a retry callback, the callback
    // either gives up or sets the time to resume; nothing is restarted here. Success, or an error
    // with no callback, finishes the fetch and clears the error count.
    AsyncHTTPRetryFunction retry = nullptr;
    void *user = nullptr;
    if (code != 0 && Callback_GetAs(&fetch->retry, &user, &retry)) {
        double resume = fetch->resumeTime;
        const int32_t answer = retry(fetch, user, fetch->errorCount, phase, code, extra, &resume);
        if (answer == ASYNCHTTP_RETRY_GIVE_UP) {
            fetch->finished = true;
        } else {
            fetch->errorCount++;
            fetch->resumeTime = resume;
        }
        return;
    }
    // After earlier failures the resume time may lie in the future, so it is brought back to now
    // along with the count.
    if (fetch->errorCount > 0) {
        fetch->resumeTime = Time_GetMonotonic();
        fetch->errorCount = 0;
    }
    fetch->finished = true;
}

void EndRun(AsyncHTTP *fetch) {
    // A failed run leaves no partial result. This must precede the release of busy, after which
    // another thread may start a new run on the same reader.
    if (fetch->errorCode != 0)
        ResetReader(fetch);
    // Released before the retry callback is asked, so the callback finds the fetch idle.
    fetch->busy = 0;
    DecideRetry(fetch, ASYNCHTTP_PHASE_FETCH, fetch->errorCode, fetch->errorCodeEx);
}

void EndRunEvent(void *user, void *) {
    EndRun(static_cast<AsyncHTTP *>(user));
}

// The request belongs to the main thread, whose pool may still be finishing it when an owner thread gets here.
void ResetRequestEvent(void *user, void *) {
    auto *fetch = static_cast<AsyncHTTP *>(user);
    // A new run may have begun, or the request may have been dropped, between the post and this
    // event; resetting then would break that run or touch a null request.
    if (fetch->request != nullptr && fetch->busy.load() == 0)
        WebRequest_Reset(fetch->request, true);
}

// The common end of a run that got past the transfer or never began it. The completion callback is
// asked only on success and may turn it into a failure by writing to code and extra.
void Finish(AsyncHTTP *fetch, int32_t code, int32_t extra) {
    AsyncHTTPCompletionFunction completion = nullptr;
    void *user = nullptr;
    if (code == 0 && Callback_GetAs(&fetch->completion, &user, &completion))
        completion(fetch, user, &code, &extra);
    // This follows the completion callback, which can therefore still read the body through
    // AsyncHTTP_GetBody.
    if (!fetch->keepRequest && fetch->request != nullptr) {
        if (IsMain())
            WebRequest_Reset(fetch->request, true);
        else
            EVENTQUEUE_POST(nullptr, fetch, nullptr, 0, ResetRequestEvent);
    }
    // Leaves an earlier error alone, and a code of 0 cannot erase one.
    RecordError(fetch, code, extra);
    EndRun(fetch);
}

// ---- Save ----

void FinishSave(AsyncHTTP *fetch, int32_t code, int32_t extra) {
    // Ends a save on every path, good or bad. It sets the error directly and not through
    // RecordError, because the outcome of the save replaces whatever the fetch held before.
    AsyncFile_Close(fetch->file);
    // Swapping with an empty vector gives the memory back, which clear() need not do.
    std::vector<uint8_t>().swap(fetch->saveBuffer);
    fetch->errorCode = code;
    fetch->errorCodeEx = extra;
    fetch->saved = code == 0;
    fetch->busy = 0;
    DecideRetry(fetch, ASYNCHTTP_PHASE_SAVE, code, extra);
}

void FinishSaveEvent(void *user, void *data) {
    const auto *pair = static_cast<const ErrorPair *>(data);
    FinishSave(static_cast<AsyncHTTP *>(user), pair->code, pair->extra);
}

bool OnWritten(AsyncFile *, void *user, int64_t, void *, int32_t transferred, int32_t error) {
    auto *fetch = static_cast<AsyncHTTP *>(user);
    // A short write is a failure even when the system reports no error: 80 of 100 bytes gives
    // WebError_OS with detail 0.
    if (error != 0 || transferred != static_cast<int32_t>(fetch->saveBuffer.size()))
        RecordError(fetch, WebError_OS, error);
    const ErrorPair pair = {fetch->errorCode, fetch->errorCodeEx};
    // The pair is a local, so its bytes travel with the event. The file is then closed from that
    // event and not inside its own write callback.
    Post(fetch, FinishSaveEvent, &pair, sizeof pair);
    return true;
}

// The parsed document written back out into the save buffer; 0 or the failure code (with *extra).
int32_t SerialiseResult(AsyncHTTP *fetch, int32_t *extra) {
    AsyncHTTPReader *reader = fetch->reader;
    int64_t size = 0;
    // Without a reader the size stays 0 and the underflow code is returned, so the code after the
    // size tests can rely on a reader.
    if (reader != nullptr)
        size = reader->kind == ASYNCHTTP_FORMAT_JSON  ? Json_GetWriteSize(&reader->json)
               : reader->kind == ASYNCHTTP_FORMAT_XML ? Xml_GetWriteSize(&reader->xml)
                                                      : YAML_GetWriteSize(&reader->yaml);
    // The file write takes its length as an int32, hence the upper bound even when maxSize sets no
    // limit.
    if ((fetch->maxSize > 0 && size > fetch->maxSize) || size > INT32_MAX)
        return WebError_SizeLimit;
    if (size <= 0)
        return WebError_Underflow;
    fetch->saveBuffer.resize(static_cast<size_t>(size));
    int64_t written = 0;
    int32_t code = WebError_JSON;
    if (reader->kind == ASYNCHTTP_FORMAT_JSON) {
        written = Json_WriteBuffer(&reader->json, fetch->saveBuffer.data(), size);
        *extra = reader->json.error;
    } else if (reader->kind == ASYNCHTTP_FORMAT_XML) {
        written = Xml_WriteBuffer(&reader->xml, fetch->saveBuffer.data(), size);
        code = WebError_XML;
        *extra = reader->xml.error;
    } else {
        written = YAML_WriteBuffer(&reader->yaml, fetch->saveBuffer.data(), size);
        code = WebError_YAML;
        *extra = reader->yaml.error;
    }
    if (written <= 0)
        return code;
    // Trims the buffer to what was really written: a size of 100 with 98 bytes written leaves 98.
    // The minimum keeps a larger return value from growing it.
    fetch->saveBuffer.resize(static_cast<size_t>(std::min(written, size)));
    *extra = 0;
    return 0;
}

void StopAndDelete(WebRequest *request) {
    (*WebRequest_GetFetchStop())(request);
    request->ops->Delete(request, 1);
}

// Gets the request as a copied pointer in the event data and no fetch, which may be gone by now.
void StopAndDeleteEvent(void *, void *data) {
    StopAndDelete(*static_cast<WebRequest **>(data));
}

} // namespace

// ---- Construction ----

AsyncHTTP *AsyncHTTP_Create(AsyncHTTP *fetch) {
    // Constructs the fetch in memory the caller provides. No format reader exists yet;
    // AsyncHTTP_Start makes one through AsyncHTTP_SetFormat.
    CHECK_POINTER(fetch);
    new (fetch) AsyncHTTP{};
    fetch->ops = &g_callbacks;
    ObjectLog_Init(&fetch->log, "AsyncHTTP", nullptr);
    fetch->tag = ASYNCHTTP_TAG;
    fetch->result = Dictionary_Create();
    fetch->file = AsyncFile_Create();
    AsyncFile_SetRetries(fetch->file, 1);
    MeterPair_Init(&fetch->meters);
    // The file's meters feed the fetch's own, so bytes saved are counted beside bytes fetched.
    MeterPair_SetParent(AsyncFile_GetMeters(fetch->file), &fetch->meters);
    fetch->resumeTime = Time_GetMonotonic();
    // A fetch that has not run holds an error, so it cannot be mistaken for one that succeeded.
    fetch->errorCode = WebError_RequestIncomplete;
    fetch->format = ASYNCHTTP_FORMAT_JSON;
    fetch->reportErrors = true;
    return fetch;
}

void AsyncHTTP_Destroy(AsyncHTTP *fetch) {
    Check(fetch);
    // Comes first: it removes queued events, destroys the children and lets go of the request,
    // which could otherwise still reach the parts released below.
    AsyncHTTP_Reset(fetch, true);
    if (fetch->certStore != nullptr)
        CertStoreInterface_Release(&fetch->certStore);
    // The file's meters are detached before their parent goes, since the file is released only
    // afterwards.
    MeterPair_SetParent(AsyncFile_GetMeters(fetch->file), nullptr);
    MeterPair_Destroy(&fetch->meters);
    AsyncFile_Release(&fetch->file);
    // The reader works on the result dictionary, so it is destroyed first.
    DestroyReader(fetch);
    Dictionary_Release(&fetch->result);
    Callback_Clear(&fetch->retry);
    Callback_Clear(&fetch->completion);
    Callback_Clear(&fetch->configure);
    // The record goes back to its empty state, so that an owner's member destructor may still run over it.
    fetch->~AsyncHTTP();
    new (fetch) AsyncHTTP{};
}

void AsyncHTTP_Cancel(AsyncHTTP *fetch) {
    AsyncHTTP_Reset(fetch, false);
}

// Returns the fetch to its state before a run, keeping the error count and resume time. With drop
// it also gives up the request, the parsed result and the expected digest; without it they stay.
void AsyncHTTP_Reset(AsyncHTTP *fetch, bool drop) {
    Check(fetch);
    std::vector<AsyncHTTP *> children;
    {
        // Emptying the pending list first makes any child that still ends find itself unlisted in
        // SettleChild, so it posts no new event for this fetch.
        std::lock_guard hold(fetch->lock);
        fetch->finishedChildren.insert(fetch->finishedChildren.end(), fetch->pendingChildren.begin(),
                                       fetch->pendingChildren.end());
        fetch->pendingChildren.clear();
    }
    // Events for this fetch wait in two places: runs and request resets on the main thread,
    // parsing and finishing on its own queue.
    EventQueue_RemoveUserOnThread(Thread_GetMainId(), fetch);
    if (fetch->eventQueue != nullptr)
        EventQueue_RemoveUser(fetch->eventQueue, fetch);
    {
        std::lock_guard hold(fetch->lock);
        children.swap(fetch->finishedChildren);
    }
    // The children are destroyed outside the lock, which their callbacks also take.
    for (AsyncHTTP *child : children) {
        AsyncHTTP_Destroy(child);
        ::operator delete(child);
    }
    if (AsyncFile_IsOpen(fetch->file))
        AsyncFile_Close(fetch->file);
    if (drop && fetch->request != nullptr) {
        WebRequest *request = fetch->request;
        // Cuts the request loose, because the fetch may be destroyed before the main thread gets
        // to deleting it.
        request->options.callbacks = nullptr;
        fetch->request = nullptr;
        // The event is posted with no user, so that removing this fetch's events cannot remove it
        // and leak the request.
        if (IsMain())
            StopAndDelete(request);
        else
            EVENTQUEUE_POST(nullptr, nullptr, &request, sizeof request, StopAndDeleteEvent);
        ResetReader(fetch);
        fetch->digestAlgorithm = nullptr;
        fetch->digest.clear();
    }
    fetch->busy = 0;
    fetch->finished = false;
    fetch->saved = false;
    fetch->errorCode = WebError_RequestIncomplete;
    fetch->errorCodeEx = 0;
    std::vector<uint8_t>().swap(fetch->saveBuffer);
}

// ---- Setup ----

bool AsyncHTTP_SetFormat(AsyncHTTP *fetch, int32_t format) {
    // Naming a concrete format makes its reader and clears the current result, even when the
    // format is unchanged. AUTO makes none and leaves the choice to the URL's extension or the
    // Content-Type.
    Check(fetch);
    if (format != fetch->format && fetch->reader != nullptr)
        DestroyReader(fetch);
    if (format == ASYNCHTTP_FORMAT_JSON || format == ASYNCHTTP_FORMAT_XML || format == ASYNCHTTP_FORMAT_YAML)
        MakeReader(fetch, format);
    fetch->format = format;
    return true;
}

bool AsyncHTTP_SetCertStore(AsyncHTTP *fetch, CertStoreInterface *store) {
    Check(fetch);
    if (fetch->certStore != nullptr)
        CertStoreInterface_Release(&fetch->certStore);
    // The fetch keeps a reference of its own from the clone, released when the store is replaced
    // or the fetch destroyed. Null removes the store.
    if (store != nullptr)
        fetch->certStore = CertStoreInterface_Clone(store);
    return true;
}

bool AsyncHTTP_SetDigest(AsyncHTTP *fetch, const char *text) {
    Check(fetch);
    // An empty text lifts the digest check.
    if (text == nullptr || *text == '\0') {
        fetch->digestAlgorithm = nullptr;
        fetch->digest.clear();
        return true;
    }
    // The algorithm follows from the length, two hex digits to a byte: 64 characters ask for a
    // 32-byte hash. A length that fits no known hash returns false.
    fetch->digestAlgorithm = Hash_GetInterfaceBySize(std::strlen(text) / 2);
    if (fetch->digestAlgorithm == nullptr)
        return false;
    fetch->digest = text;
    return true;
}

// Choosing an algorithm alone does not check a body, since DigestPinned also wants a digest; it
// does make AsyncHTTP_SaveToFile compute one.
bool AsyncHTTP_SetDigestAlgorithm(AsyncHTTP *fetch, const char *name) {
    Check(fetch);
    fetch->digestAlgorithm = name != nullptr ? Hash_GetInterfaceByName(name) : nullptr;
    return name == nullptr || fetch->digestAlgorithm != nullptr;
}

// Bounds both the body received and the bytes saved; zero or less means no limit.
bool AsyncHTTP_SetMaxSize(AsyncHTTP *fetch, int32_t maxSize) {
    Check(fetch);
    fetch->maxSize = maxSize;
    return true;
}

// When set, Finish leaves the request alone, so the body stays there for AsyncHTTP_GetBody and
// AsyncHTTP_SaveToFile.
bool AsyncHTTP_SetKeepRequest(AsyncHTTP *fetch, bool keep) {
    Check(fetch);
    fetch->keepRequest = keep;
    return true;
}

bool AsyncHTTP_SetReportErrors(AsyncHTTP *fetch, bool report) {
    Check(fetch);
    fetch->reportErrors = report;
    return true;
}

bool AsyncHTTP_SetSilenceLimit(AsyncHTTP *fetch, uint32_t seconds) {
    Check(fetch);
    fetch->silenceLimit = seconds;
    return true;
}

bool AsyncHTTP_SetUserData(AsyncHTTP *fetch, void *owner, AsyncHTTPPrintFunction print) {
    Check(fetch);
    fetch->route.owner = owner;
    fetch->route.printUser = owner;
    fetch->route.print = print;
    fetch->route.name = fetch->log.Name;
    return true;
}

bool AsyncHTTP_AddRetryCallback(AsyncHTTP *fetch, void *user, AsyncHTTPRetryFunction function) {
    Check(fetch);
    // The function is stored untyped, so DecideRetry must take it back as exactly this type.
    return Callback_Set(&fetch->retry, false, user, reinterpret_cast<void *>(function));
}

bool AsyncHTTP_AddCompletionCallback(AsyncHTTP *fetch, void *user, AsyncHTTPCompletionFunction function) {
    Check(fetch);
    return Callback_Set(&fetch->completion, false, user, reinterpret_cast<void *>(function));
}

bool AsyncHTTP_AddConfigureCallback(AsyncHTTP *fetch, void *user, AsyncHTTPConfigureFunction function) {
    Check(fetch);
    return Callback_Set(&fetch->configure, false, user, reinterpret_cast<void *>(function));
}

// ---- Running ----

bool AsyncHTTP_Start(AsyncHTTP *fetch, const char *url, bool requireSignature) {
    Check(fetch);
    CHECK_POINTER(url);
    int32_t idle = 0;
    // Claims the fetch in one atomic step. False means a run or save is under way, and nothing has
    // been changed.
    if (!fetch->busy.compare_exchange_strong(idle, 1))
        return false;
    Dictionary_Clear(fetch->result);
    // A known extension replaces AUTO for good: after "config.yml" the format is YAML, and the
    // Content-Type is no longer consulted.
    if (fetch->format == ASYNCHTTP_FORMAT_AUTO) {
        const std::string name = URL_GetFilename(url);
        const std::string_view extension = File_GetExtension(name, false);
        for (const ExtensionFormat &row : EXTENSION_FORMATS)
            if (!extension.empty() && StringView_EqualNoCase(extension, row.extension))
                fetch->format = row.format;
    }
    // Called even when the format is unchanged, because it creates the reader if needed and resets
    // an old one.
    AsyncHTTP_SetFormat(fetch, fetch->format);
    fetch->requireSignature = requireSignature;
    fetch->errorCode = 0;
    fetch->errorCodeEx = 0;
    fetch->finished = false;
    fetch->url = url;
    if (IsMain())
        Run(fetch);
    else
        EVENTQUEUE_POST(nullptr, fetch, nullptr, 0, RunEvent);
    // True means only that the run was accepted; its outcome arrives through the callbacks and the
    // error fields.
    return true;
}

// Saves the body as received when the request still holds one, otherwise the parsed document
// written out again. Once the fetch is claimed the answer is true, and failures are reported
// through the error fields and the retry callback.
bool AsyncHTTP_SaveToFile(AsyncHTTP *fetch, const char *path) {
    Check(fetch);
    int32_t idle = 0;
    if (!fetch->busy.compare_exchange_strong(idle, 1))
        return false;
    // No path means nothing to write, and the save ends at once as a success.
    if (path == nullptr || *path == '\0') {
        FinishSave(fetch, 0, 0);
        return true;
    }
    const std::vector<uint8_t> *body = fetch->request != nullptr ? WebRequest_GetResponseBody(fetch->request) : nullptr;
    int32_t code = 0;
    int32_t extra = 0;
    if (body != nullptr && !body->empty()) {
        if ((fetch->maxSize >= 1 && body->size() > static_cast<size_t>(fetch->maxSize)) || body->size() > INT32_MAX)
            code = WebError_SizeLimit;
        else
            fetch->saveBuffer = *body;
    } else {
        code = SerialiseResult(fetch, &extra);
    }
    if (code == 0 && !AsyncFile_Open(fetch->file, path, FileMode_Write | FileMode_Truncate)) {
        code = WebError_OS;
        extra = AsyncFile_GetLastError(fetch->file);
    }
    if (code != 0) {
        FinishSave(fetch, code, extra);
        return true;
    }
    // The code must be 0 here, or OnWritten could not record a write error and would report the
    // old one.
    fetch->errorCode = 0;
    fetch->errorCodeEx = 0;
    // The stored digest now describes the bytes being saved, and AsyncHTTP_GetStatus reports it.
    if (fetch->digestAlgorithm != nullptr)
        fetch->digest = Hash_ComputeHex(fetch->digestAlgorithm, fetch->saveBuffer.data(), fetch->saveBuffer.size());
    if (!AsyncFile_Write(fetch->file, 0, fetch->saveBuffer.data(), static_cast<int32_t>(fetch->saveBuffer.size()),
                         fetch, OnWritten))
        FinishSave(fetch, WebError_OS, AsyncFile_GetLastError(fetch->file));
    return true;
}

bool AsyncHTTP_IsBusy(AsyncHTTP *fetch) {
    Check(fetch);
    return fetch->busy != 0;
}

bool AsyncHTTP_Succeeded(AsyncHTTP *fetch) {
    // A fetch still at work has error 0 as well, so busy is part of the test.
    Check(fetch);
    return fetch->busy == 0 && fetch->errorCode == 0 && fetch->errorCodeEx == 0;
}

bool AsyncHTTP_GetError(AsyncHTTP *fetch, int32_t *code, int32_t *codeEx) {
    Check(fetch);
    CHECK_POINTER(code);
    CHECK_POINTER(codeEx);
    *code = fetch->errorCode;
    *codeEx = fetch->errorCodeEx;
    return true;
}

Dictionary *AsyncHTTP_GetResult(AsyncHTTP *fetch) {
    // The dictionary stays the fetch's own: the next start, a failed run or a change of format
    // clears it.
    Check(fetch);
    return fetch->result;
}

const std::vector<uint8_t> *AsyncHTTP_GetBody(AsyncHTTP *fetch) {
    // The bytes belong to the request, so the pointer lasts no longer than the request's current
    // body.
    Check(fetch);
    return fetch->request != nullptr ? WebRequest_GetResponseBody(fetch->request) : nullptr;
}

MeterPair *AsyncHTTP_GetMeters(AsyncHTTP *fetch) {
    Check(fetch);
    return &fetch->meters;
}

Json *AsyncHTTP_GetJsonReader(AsyncHTTP *fetch) {
    Check(fetch);
    // Null when the document is read as another kind. The pointer ends with the reader, which a
    // change of format replaces.
    return fetch->reader != nullptr && fetch->reader->kind == ASYNCHTTP_FORMAT_JSON ? &fetch->reader->json : nullptr;
}

void AsyncHTTP_GetStatus(AsyncHTTP *fetch, Dictionary *dict) {
    Check(fetch);
    CHECK_POINTER(dict);
    Dictionary_SetInt64ByKey(dict, "errorCount", fetch->errorCount);
    Dictionary_SetInt64ByKey(dict, "errorCode", fetch->errorCode);
    Dictionary_SetInt64ByKey(dict, "errorCodeEx", fetch->errorCodeEx);
    Dictionary_SetFloat64ByKey(dict, "resumeTime", fetch->resumeTime);
    // The digest is reported only when there is one, so its absence from the dictionary means none
    // was set or computed.
    if (!fetch->digest.empty())
        Dictionary_SetStringByKey(dict, "digest", fetch->digest.c_str());
}
