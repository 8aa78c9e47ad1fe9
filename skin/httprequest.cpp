// XJQ.HttpRequest: one web request per instance on a multi handle of its own (or served by the skin for the content
// host), driven by the per-tick step on the main thread, with redirects, retries, credential challenges, the HAR
// hand-off, and a download that replaces its target only by rename once it is complete.
#include "skin/httprequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdarg>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/check.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/memory.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/str.h"
#include "net/challenge.h"
#include "net/coreclasses_internal.h"
#include "net/httpauth.h"
#include "net/networklog.h"
#include "net/webget.h"
#include "net/webrequest.h"
#include "net/webrequestasyncfile.h"
#include "skin/skinapp.h"
#include "skin/skinrequest.h"

namespace {

// Script calls reach the method table, whose handlers set options on the WebRequest each object
// owns or read its results. HttpRequest_Start launches the transfer; HttpRequest_Process and
// HttpRequest_Wait then move a curl transfer on through Drive, which hands its end to Settle.
// Settle puts the handle back on the multi for a redirect or a retry, parks the object on a
// credential record, or calls End. End finishes the WebRequest, whose listener OnFinished puts the
// file in place and posts "Complete". The fields `state`, `attached`, `servedBySkin` and
// `challenged` tell these steps apart and have to change together.
constexpr const char *kLogName = "HttpRequest";
constexpr const char *kSender = "HttpRequest";
constexpr const char *kPartialExtension = ".partial";
// The attempt count given to the file erases and to the move in this file.
constexpr int32_t kFileAttempts = 4;
// Idle means that a new start is accepted. Running also covers the time spent waiting for
// credentials, since a challenge leaves the state as it is.
constexpr int32_t kStateIdle = 0;
constexpr int32_t kStateRunning = 1;

} // namespace

// The request's owner interface: the web request calls the table through `callbacks`, which points here.
struct HttpRequestListener {
    // Stays the first member: the web request is given the address of this struct and finds the
    // table pointer there. OnHeaders and OnFinished cast the same address back to reach `owner`.
    const WebRequestCallbacks *ops;
    HttpRequest *owner;
};

// One script-visible request. It owns `request` and `multi`, both given up in Delete, and it holds
// `listener` by value, so its address must not change while the web request lives.
struct HttpRequest {
    Class header;
    HttpRequestListener listener;
    // Made once in HttpRequest_Create and used again for each start after a WebRequest_Reset, so
    // options and results are read from the same object throughout.
    WebRequest *request = nullptr;
    // Made by the first start that needs curl and kept for later ones; a start served by the skin
    // throws it away. Null therefore also means that there is nothing to drive.
    CURLM *multi = nullptr;
    int32_t state = kStateIdle;
    // The final target after expansion. The web request itself is only told the partial name.
    std::string fileName;
    // Matters only together with a file name: the start then sends the target's modified time as a
    // condition.
    bool useCache = false;
    bool allowAuthentication = false;
    // Makes the target and its partial file last no longer than the object: Delete erases both.
    bool cleanup = false;
    // Set by getResponseHeaderSize and not cleared again, so from that call on getResponseHeader
    // answers in Base64.
    bool headersBase64 = false;
    // The transfer is the skin's (SkinRequest), not on the multi handle.
    bool servedBySkin = false;
    // The easy handle is on the multi handle.
    bool attached = false;
    // The last perform step left the transfer running.
    bool transferring = false;
    // A credential request was sent for this record; the transfer waits for its response.
    HttpAuth *challenged = nullptr;
};

namespace {

// Gives back the pointer it was given, so that a caller can check and use it in one expression.
// The tag check catches a live pointer to an object of another class.
HttpRequest *Checked(HttpRequest *object) {
    CHECK_POINTER(object);
    CHECK_TAG(object, HTTPREQUEST_CLASS_ID, Class_GetClassId(object));
    return object;
}

void Log(HttpRequest *object, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ClassLog_WriteV(&object->header.Log, object, kLogName, format, args);
    va_end(args);
}

// "a.zip" gives "a.zip.partial", in the same folder as the target, so the final move is a rename
// within that folder. An empty name stays empty, or a request without a file would seem to own a
// file called ".partial".
std::string PartialName(const HttpRequest *object) {
    return object->fileName.empty() ? std::string() : object->fileName + kPartialExtension;
}

// An error code of 0 means no error, whatever the HTTP status is: a plain 404 arrives with
// httpCode 404 and errorCode 0. The reference made here is dropped once the notification is
// posted.
void FireComplete(HttpRequest *object, int32_t status, const std::string &statusText, int32_t code, int32_t codeEx) {
    Dictionary *info = Dictionary_Create();
    Dictionary_SetInt64ByKey(info, "httpCode", status);
    Dictionary_SetStringByKey(info, "httpStatus", statusText.c_str());
    Dictionary_SetInt64ByKey(info, "errorCode", code);
    Dictionary_SetInt64ByKey(info, "errorCodeEx", codeEx);
    NotificationCenter_FireAfterDelay(kSender, "Complete", object->header.InstanceId, 0, info);
    Dictionary_Release(&info);
}

// The reason phrase of the status line; without one, the status text the web layer's table gives for the code.
std::string StatusText(WebRequest *request) {
    // In "HTTP/1.1 404 Not Found" the spaces at 8 and 12 enclose the code, and "Not Found" is the
    // phrase. "HTTP/2 200 " ends right after its second space, so it has no phrase and the table
    // is asked instead.
    const std::string &line = request->attempt.statusLine;
    const size_t code = line.find(' ');
    if (code != std::string::npos) {
        const size_t phrase = line.find(' ', code + 1);
        if (phrase != std::string::npos && phrase + 1 < line.size())
            return std::string(Str_Trim(std::string_view(line).substr(phrase + 1)));
    }
    const int32_t status = WebRequest_GetStatusCode(request);
    // Status 0 means that no answer came; it is not looked up and gives an empty text.
    const char *text = status != 0 ? WebGet_GetStatusText(status) : nullptr;
    return text != nullptr ? text : std::string();
}

// May be called twice in a row, as happens when Settle detaches and End does so again: the flag
// lets only the first call touch the multi handle.
void Detach(HttpRequest *object) {
    if (object->attached && object->multi != nullptr)
        WebRequest_RemoveFromMulti(object->request, object->multi);
    object->attached = false;
}

// Keeps the outcome in `attached`, so Drive and Detach rely on the flag and not on curl. After a
// false, no transfer is under way and the caller has to end the request or go back to idle.
bool Attach(HttpRequest *object) {
    object->attached = WebRequest_AddToMulti(object->request, object->multi);
    return object->attached;
}

bool OnChallengeResponse(void *user, const char *, const char *, const char *target, Dictionary *info);

// Reads the instance id through the record, so it has to run before the web request is reset or
// deleted. With no challenge open it does nothing.
void StopObservingChallenge(HttpRequest *object) {
    if (object->challenged != nullptr)
        NotificationCenter_RemoveInstanceObserver(CHALLENGE_SENDER, CHALLENGE_RESPONSE, object->challenged->InstanceId,
                                                  object, OnChallengeResponse);
    object->challenged = nullptr;
}

// Ends the transfer with the error pair: the request finishes and the listener reports.
void End(HttpRequest *object, int32_t code, int32_t codeEx) {
    Detach(object);
    // A code of 0 adds no error but does not clear one either: what the request has already
    // recorded is still reported by OnFinished.
    if (code != 0)
        WebRequest_SetError(object->request, code, codeEx);
    WebRequest_Finish(object->request);
}

// Answers a 401 or 407: asks for credentials through the request's record; false when the request ended instead.
bool Challenge(HttpRequest *object) {
    WebRequest *request = object->request;
    HttpAuth *record = WebRequest_GetChallenge(request);
    // With no record there is nobody to ask, so the 401 or 407 is reported as an ordinary answer.
    if (record == nullptr) {
        End(object, 0, 0);
        return false;
    }
    // The observer and `challenged` are both set before the challenge is parsed, so that a
    // response arriving during the parse already finds its observer and its record.
    NotificationCenter_AddInstanceObserver(CHALLENGE_SENDER, CHALLENGE_RESPONSE, record->InstanceId, object,
                                           OnChallengeResponse);
    object->challenged = record;
    const int32_t code = HttpAuth_ParseChallenge(record, *request->attempt.responseHeaders);
    // The challenge could not be used: the observer just added must go again before the request
    // ends with the parser's code.
    if (code != 0) {
        StopObservingChallenge(object);
        End(object, code, 0);
        return false;
    }
    // The refused exchange gets a log entry of its own, before the credentials lead to the next
    // one.
    NetworkLogImpl_AddEntry(request);
    return true;
}

// Resumes or ends the transfer parked by Challenge. Responses for another kind of challenge, for
// another record, or arriving when none is awaited are passed over without touching the request.
bool OnChallengeResponse(void *user, const char *, const char *, const char *target, Dictionary *info) {
    auto *object = static_cast<HttpRequest *>(user);
    const char *filter = nullptr;
    if (info == nullptr || !Dictionary_GetStringByKey(info, CHALLENGE_KEY_FILTER, &filter) || filter == nullptr ||
        !(Str_EqualNoCase(filter, CHALLENGE_FILTER_WEB_SERVER) || Str_EqualNoCase(filter, CHALLENGE_FILTER_WEB_PROXY)))
        return true;
    HttpAuth *record = object->challenged;
    if (record == nullptr || !Str_EqualNoCase(record->InstanceId, target))
        return true;
    // Clears `challenged`, which is why the record was copied to a local first. From here on
    // HttpRequest_Process may drive the transfer again.
    StopObservingChallenge(object);
    bool cancel = false;
    const char *username = nullptr;
    const char *password = nullptr;
    Dictionary_GetBooleanByKey(info, CHALLENGE_KEY_CANCEL, &cancel);
    Dictionary_GetStringByKey(info, CHALLENGE_KEY_USERNAME, &username);
    Dictionary_GetStringByKey(info, CHALLENGE_KEY_PASSWORD, &password);
    // A response without a name or a password counts as a cancel, even if the cancel flag is not
    // set.
    if (cancel || username == nullptr || password == nullptr) {
        End(object, WebError_AuthRequestCancel, 0);
        return true;
    }
    // The record and the request both take the credentials before the handle goes back on the
    // multi, so the repeated transfer already carries them.
    HttpAuth_SetCredentials(record, username, password);
    WebRequest_ApplyCredentials(object->request, username, password);
    object->state = kStateRunning;
    if (!Attach(object))
        End(object, WebError_Network, CURLE_FAILED_INIT);
    return true;
}

// The transfer's end on the multi handle: redirects, retries, challenges, then the end.
void Settle(HttpRequest *object, CURLcode result) {
    WebRequest *request = object->request;
    // An error the request already holds wins over curl's code, so a cause found earlier is not
    // hidden by the transfer error that follows from it.
    if (result != CURLE_OK)
        WebRequest_SetErrorIfNone(request, WebError_Network, result);
    // The handle has to leave the multi before it can be added again: curl refuses to add one that
    // is still attached.
    Detach(object);
    if (WebRequest_FollowRedirect(request)) {
        // The counts of the hop just left must not run on into the next one. The object stays
        // running, and the next step drives the new hop.
        WebRequest_ResetMeters(request);
        NetworkLogImpl_AddEntry(request);
        if (!Attach(object))
            End(object, WebError_Network, CURLE_FAILED_INIT);
        return;
    }
    int32_t code = 0;
    int32_t codeEx = 0;
    WebRequest_GetError(request, &code, &codeEx);
    int32_t status = WebRequest_GetStatusCode(request);
    // Example: a proxy answers the CONNECT with 407. The target sent no status, so status is 0 and
    // curl reports CURLE_RECV_ERROR; the 407 is taken from the request, the code becomes 0, and
    // the challenge branch below handles it. Without such a status the error stands and goes to
    // the final End, with no retry.
    if (code == WebError_Network && status == 0 && codeEx == CURLE_RECV_ERROR) {
        // A proxy that refused the tunnel: its answer is handled as the status.
        const int32_t connect = WebRequest_TakeProxyConnectStatus(request);
        if (connect != 0) {
            status = connect;
            code = 0;
        }
    } else if (code == WebError_Network && WebRequest_CanRetry(request)) {
        // The old error must go first, or WebRequest_SetErrorIfNone would keep it and the next
        // attempt would be judged by it.
        WebRequest_ClearError(request);
        NetworkLogImpl_AddEntry(request);
        if (!Attach(object))
            End(object, WebError_Network, CURLE_FAILED_INIT);
        return;
    }
    if (code == 0 && (status == 401 || status == 407)) {
        const bool proxy = status == 407;
        // A 407 needs the proxy to be allowed as well as authentication. A refusal here gives the
        // same error code as a user's cancel in OnChallengeResponse.
        if (!object->allowAuthentication || (proxy && !request->options.allowProxy)) {
            End(object, WebError_AuthRequestCancel, 0);
            return;
        }
        Challenge(object);
        return;
    }
    // Credentials that led to a 403 are invalidated on whichever records exist; the 403 itself is
    // still reported as a normal answer.
    if (code == 0 && status == 403) {
        for (HttpAuth *record : {request->serverAuth, request->proxyAuth})
            if (record != nullptr)
                HttpAuth_InvalidateCredentials(record);
    }
    // Success and recorded errors both end here; the zero pair leaves the request's own error
    // untouched.
    End(object, 0, 0);
}

// One step that does not wait for the network, shared by HttpRequest_Process and HttpRequest_Wait.
// It may finish the request, so callers must look at `state` again afterwards.
void Drive(HttpRequest *object) {
    WebRequest *request = object->request;
    if (!object->attached) {
        // True means that the request is not ready yet; the handle stays off the multi and the
        // next step asks again.
        if (WebRequest_PrepareTransfer(request))
            return;
        if (!Attach(object)) {
            End(object, WebError_Network, CURLE_FAILED_INIT);
            return;
        }
    }
    // Checked before the perform, so that a transfer allowed to go on moves in this same step.
    if (request->attempt.paused && request->fileSink != nullptr)
        WebRequest_CheckBackPressure(request);
    int running = 0;
    curl_multi_perform(object->multi, &running);
    // HttpRequest_Wait reads this to tell a transfer waiting on its sockets from one that has
    // ended but still has writes to finish.
    object->transferring = running > 0;
    if (running > 0)
        return;
    // The end is put off until the file has its data. Nothing is lost by returning: curl's end
    // message has not been read yet and stays queued for a later step.
    if (WebRequest_HasPendingWrites(request))
        return;
    CURLcode result = CURLE_OK;
    int queued = 0;
    bool ended = false;
    // Reads the queue until it is empty. The result is copied out because curl's message does not
    // outlive the removal of the handle, which Settle does first.
    while (CURLMsg *message = curl_multi_info_read(object->multi, &queued))
        if (message->msg == CURLMSG_DONE && message->easy_handle == request->easy) {
            ended = true;
            result = message->data.result;
        }
    if (ended || running == 0)
        Settle(object, result);
}

// The time to stamp on a finished download: the server's time of the transfer, or the skin's Last-Modified header.
double RemoteTime(HttpRequest *object) {
    // Answers 0 for a time that is missing, unreadable or not positive; PlaceFile takes 0 as "no
    // time to stamp".
    WebRequest *request = object->request;
    if (!object->servedBySkin) {
        const int64_t time = WebRequest_GetFileTime(request);
        return time > 0 ? static_cast<double>(time) : 0;
    }
    const std::optional<std::string_view> value = WebRequest_FindResponseHeader(request, "Last-Modified");
    if (!value)
        return 0;
    const double time = Time_ParseHttpDate(std::string(*value).c_str());
    return time > 0 ? time : 0;
}

// An empty body that never opened the partial file still replaces the target with an empty file.
void MakeEmptyFile(const std::string &path) {
    // A failure to open is not reported here: the move that follows then has no source and fails,
    // and PlaceFile reports that.
    File *file = File_Create();
    if (File_Open(file, path.c_str(), FileMode_Write | FileMode_Truncate))
        File_Close(file);
    File_Release(&file);
}

// Puts a finished download in place. The old target is replaced only by the rename of a complete partial file, so a
// failure at any step before leaves it as it was. False with the error pair when the placement failed.
bool PlaceFile(HttpRequest *object, int32_t *code, int32_t *codeEx) {
    WebRequest *request = object->request;
    const std::string partial = PartialName(object);
    // The file is closed before it is erased or moved, since an open handle can block both and may
    // still hold data.
    WebRequest_CloseFile(request);
    const int32_t status = WebRequest_GetStatusCode(request);
    // A 200 or 206 without error is placed, a 304 or a 200 with a network error is not. Reaching
    // the size limit still counts as a body: what was received becomes the target, while the limit
    // error stays in the pair and goes out with "Complete".
    const bool body = status >= 200 && status <= 299 && (*code == 0 || *code == WebError_SizeLimit);
    if (!body) {
        // 304 keeps the cached target; an error or another answer leaves it as well: only the partial file goes.
        File_Erase(partial.c_str(), kFileAttempts);
        return true;
    }
    uint32_t error = 0;
    // The move needs a source even when the answer had no bytes.
    if (!File_Exists(partial.c_str()))
        MakeEmptyFile(partial);
    if (!File_MoveWithProgress(partial.c_str(), object->fileName.c_str(), true, kFileAttempts, &error, nullptr,
                               nullptr)) {
        Log(object, "Unable to move file (%s) to (%s) (%u)", partial.c_str(), object->fileName.c_str(), error);
        // The partial file is of no use after a failed move. The pair is overwritten, so
        // "Complete" tells of the placement and carries the system's error.
        File_Erase(partial.c_str(), kFileAttempts);
        *code = WebError_Network;
        *codeEx = static_cast<int32_t>(error);
        return false;
    }
    // The stamp is more than cosmetic: IfModifiedSince sends the target's modified time on the
    // next cached start, so it has to be the server's time and not the local time of the download.
    const double time = RemoteTime(object);
    // A missing time is no failure; the file stays with the time it has.
    if (time <= 0) {
        Log(object, "Header does not contain Last-Modified or has invalid value");
        return true;
    }
    // A target that cannot be stamped is removed, since its local time would otherwise be sent as
    // the condition of a later cached start.
    if (!File_SetModifiedTime(object->fileName.c_str(), time, &error)) {
        Log(object, "Unable to set modified date for file (%s)", object->fileName.c_str());
        File_Erase(object->fileName.c_str(), kFileAttempts);
        *code = WebError_Network;
        *codeEx = static_cast<int32_t>(error);
        return false;
    }
    return true;
}

// Posts the header block as soon as the request has it, ahead of "Complete". A byte range mismatch
// is only logged here; its error code is already in the request and is reported at the end.
bool OnHeaders(WebRequest *request, int32_t status) {
    HttpRequest *object = static_cast<HttpRequestListener *>(request->options.callbacks)->owner;
    Dictionary *info = Dictionary_Create();
    Dictionary_SetInt64ByKey(info, "httpCode", status);
    Dictionary_SetStringByKey(info, "responseHeaders", request->attempt.responseHeaders->c_str());
    NotificationCenter_FireAfterDelay(kSender, "HeaderDone", object->header.InstanceId, 0, info);
    Dictionary_Release(&info);
    if (request->attempt.errorCode == WebError_BadByteRange)
        Log(object, "Request (%s) byte range mismatch", WebRequest_GetUrl(request).c_str());
    return true;
}

// The single place where a finished request is reported, whether End finished it or the skin did.
// The state goes idle first; the error pair is read before the file is placed, because placing may
// replace it.
void OnFinished(WebRequest *request) {
    HttpRequest *object = static_cast<HttpRequestListener *>(request->options.callbacks)->owner;
    object->state = kStateIdle;
    Detach(object);
    StopObservingChallenge(object);
    int32_t code = 0;
    int32_t codeEx = 0;
    WebRequest_GetError(request, &code, &codeEx);
    const std::string statusText = StatusText(request);
    // The return value is not needed: a failed placement has already written its error into the
    // pair that FireComplete sends.
    if (!object->fileName.empty())
        PlaceFile(object, &code, &codeEx);
    NetworkLogImpl_AddEntry(request);
    FireComplete(object, WebRequest_GetStatusCode(request), statusText, code, codeEx);
}

constexpr WebRequestCallbacks kListener = {nullptr, OnHeaders, OnFinished};

// Leaves a transfer however it runs: off the multi handle, out of the skin's pool, no credential awaited.
void StopTransfer(HttpRequest *object) {
    // Every step looks at its own flag, so this can be called on an object that is idle. The
    // observer goes first, while the record it names is still there.
    StopObservingChallenge(object);
    if (object->servedBySkin)
        object->request->ops->Stop(object->request);
    Detach(object);
    object->servedBySkin = false;
}

std::string IfModifiedSince(HttpRequest *object) {
    // An empty result means an unconditional request, as for a target that does not exist yet.
    // With a date the server may answer 304, and PlaceFile then keeps the target.
    if (object->fileName.empty() || !object->useCache)
        return {};
    double modified = 0;
    if (!File_GetModifiedTime(object->fileName.c_str(), &modified) || modified <= 0)
        return {};
    std::string text;
    Time_Format(modified, TIME_FORMAT_HTTP, &text);
    return text;
}

void Delete(void **pointer) {
    // The order matters: StopTransfer takes the easy handle off the multi, then the request goes,
    // and the multi handle is cleaned up last, as curl wants it empty by then.
    HttpRequest *object = Checked(static_cast<HttpRequest *>(*pointer));
    if (object->cleanup && !object->fileName.empty()) {
        File_Erase(PartialName(object).c_str(), kFileAttempts);
        File_Erase(object->fileName.c_str(), kFileAttempts);
    }
    StopTransfer(object);
    object->request->ops->Delete(object->request, 1);
    if (object->multi != nullptr)
        curl_multi_cleanup(object->multi);
    // Balances the curl_global_init of HttpRequest_Create; curl counts these calls.
    curl_global_cleanup();
    if (object->header.InstanceId[0] != 0)
        Class_UntrackInstance(object);
    // The object was built by placement new in a raw block, so its destructor is run by hand
    // before the memory is freed, or its strings would leak.
    object->~HttpRequest();
    MEMORY_FREE(object);
    *pointer = nullptr;
}

// ---- Script methods ----

HttpRequest *ObjectOf(const ScriptCall &c) {
    return static_cast<HttpRequest *>(c.context);
}
WebRequest *RequestOf(const ScriptCall &c) {
    return ObjectOf(c)->request;
}

// The member is a template argument, so each option gets a plain function of its own that fits
// straight into a kMethods row.
template <typename T, T WebRequestOptions::*Field> bool GetOption(const ScriptCall &c) {
    return c.Answer(RequestOf(c)->options.*Field);
}
template <typename T, T WebRequestAttempt::*Field> bool GetResult(const ScriptCall &c) {
    return c.Answer(RequestOf(c)->attempt.*Field);
}
template <bool HttpRequest::*Field> bool GetFlag(const ScriptCall &c) {
    return c.Answer(ObjectOf(c)->*Field);
}
// Two results are kept apart here: returning false means that the parameter was missing, while
// c.Return(true) is the answer the script sees.
template <bool HttpRequest::*Field> bool SetFlag(const ScriptCall &c, const char *key) {
    bool value = false;
    if (!c.Flag(key, &value))
        return false;
    ObjectOf(c)->*Field = value;
    return c.Return(true);
}
template <void (*Set)(WebRequest *, int32_t)> bool SetInt32Option(const ScriptCall &c, const char *key) {
    int32_t value = 0;
    if (!c.Int32(key, &value))
        return false;
    Set(RequestOf(c), value);
    return c.Return(true);
}

// Lets a script tell "nothing at this offset" from an empty text; GetBody uses it.
bool ReturnNull(const ScriptCall &c) {
    return Dictionary_AddNull(c.response, "returnValue", nullptr);
}

bool SetUrl(const ScriptCall &c) {
    const char *url = nullptr;
    if (!c.Text("url", &url))
        return false;
    // False when the request refuses the URL (completing it would name another server): nothing will be sent.
    return c.Return(WebRequest_SetUrl(RequestOf(c), SkinApp_ExpandString(url).c_str()));
}

bool SetFileName(const ScriptCall &c) {
    const char *name = nullptr;
    if (!c.Text("fileName", &name))
        return false;
    HttpRequest *object = ObjectOf(c);
    std::string path = SkinApp_ExpandString(name);
    if (!path.empty())
        File_FixPath(path, false);
    // Stored before the next call, because PartialName reads it. For "a.zip" the request then
    // writes "a.zip.partial"; an empty name takes the file away from the request.
    object->fileName = path;
    WebRequest_SetFile(object->request, path.empty() ? nullptr : PartialName(object).c_str());
    // The time is stamped on the target once it is in place, never on the partial file.
    WebRequest_SetSkipFileTime(object->request, true);
    return c.Return(true);
}

bool SetByteRange(const ScriptCall &c) {
    int64_t start = 0;
    int64_t end = 0;
    if (!c.Int64("start", &start) || !c.Int64("end", &end))
        return false;
    // A negative end is raised to 0: start 100 and end -1 are passed on as 100 and 0.
    WebRequest_SetRange(RequestOf(c), start, std::max<int64_t>(end, 0));
    return c.Return(true);
}

bool SetHeaderValue(const ScriptCall &c) {
    const char *name = nullptr;
    const char *value = nullptr;
    if (!c.Text("name", &name) || !c.Text("value", &value))
        return false;
    return c.Return(WebRequest_SetRequestHeader(RequestOf(c), name, value, true));
}

bool AppendPostData(const ScriptCall &c) {
    const char *text = nullptr;
    if (!c.Text("postData", &text))
        return false;
    // The data comes as Base64, so it may hold any bytes. Text that decodes to nothing is refused
    // as malformed, while an empty text is accepted and adds nothing.
    const std::vector<uint8_t> bytes = Base64_Decode(text, true);
    if (bytes.empty() && text[0] != '\0')
        return false;
    WebRequest_AppendPostData(RequestOf(c), bytes.data(), static_cast<int32_t>(bytes.size()));
    return c.Return(true);
}

bool GetResponseHeaderText(const ScriptCall &c) {
    HttpRequest *object = ObjectOf(c);
    std::string_view block = *object->request->attempt.responseHeaders;
    // Line breaks left at the front are not part of the answer: "\r\nHTTP/1.1 200 OK" starts at
    // the "H". GetResponseHeaderSize has to trim in the same way, or the size and the text would
    // not agree.
    while (!block.empty() && (block.front() == '\r' || block.front() == '\n'))
        block.remove_prefix(1);
    return c.ReturnText(object->headersBase64 ? Base64_Encode(block) : std::string(block));
}

bool GetResponseHeaderSize(const ScriptCall &c) {
    HttpRequest *object = ObjectOf(c);
    std::string_view block = *object->request->attempt.responseHeaders;
    while (!block.empty() && (block.front() == '\r' || block.front() == '\n'))
        block.remove_prefix(1);
    // Asking for the size switches getResponseHeader to Base64. The size returned is that of the
    // raw block, 15 for "HTTP/1.1 200 OK", and not of its encoded form.
    object->headersBase64 = true;
    return c.ReturnInt(static_cast<int64_t>(block.size()));
}

// Reads a slice of the body, cut at its end. With 10 bytes, offset 8 and length 100 give the last
// 2; offset 10 gives null; a length of 0 or less at a valid offset fails the call. The slice is
// sent as Base64, since a body may be binary.
bool GetBody(const ScriptCall &c) {
    int64_t offset = 0;
    int32_t length = 0;
    if (!c.Int64("offset", &offset) || !c.Int32("length", &length))
        return false;
    const std::vector<uint8_t> *body = WebRequest_GetResponseBody(RequestOf(c));
    const int64_t size = body != nullptr ? static_cast<int64_t>(body->size()) : 0;
    if (offset < 0 || offset >= size)
        return ReturnNull(c);
    const int64_t count = std::min<int64_t>(length, size - offset);
    if (count <= 0)
        return false;
    return c.ReturnText(Base64_Encode(std::span<const uint8_t>(body->data() + offset, static_cast<size_t>(count))));
}

// Each row holds a script name, its hash and its handler. The rows are in ascending order of the
// hash; a new row belongs at the place its hash gives it.
constexpr ScriptMethodEntry kMethods[] = {
    {"getResponseHeaderValue", 0x06b02b5b,
     [](const ScriptCall &c) {
         const char *name = nullptr;
         if (!c.Text("name", &name))
             return false;
         // A missing header reads as an empty text; hasResponseHeader tells the two apart.
         return c.ReturnText(WebRequest_FindResponseHeader(RequestOf(c), name).value_or(""));
     }},
    {"getLimitRedirects", 0x06c5cfad, GetOption<int32_t, &WebRequestOptions::redirectLimit>},
    {"setTimeout", 0x138a9e1c, [](const ScriptCall &c) { return SetInt32Option<WebRequest_SetTimeout>(c, "timeout"); }},
    {"setLimitBodySize", 0x1609f13b,
     [](const ScriptCall &c) {
         int64_t limit = 0;
         if (!c.Int64("limitBodySize", &limit))
             return false;
         WebRequest_SetLimitBodySize(RequestOf(c), limit);
         return c.Return(true);
     }},
    {"setType", 0x192fea25, [](const ScriptCall &c) { return SetInt32Option<WebRequest_SetMethod>(c, "type"); }},
    {"getPartialFileName", 0x20cbfe6b, [](const ScriptCall &c) { return c.ReturnText(PartialName(ObjectOf(c))); }},
    {"getUrl", 0x22c68beb, [](const ScriptCall &c) { return c.ReturnText(WebRequest_GetUrl(RequestOf(c))); }},
    {"getLimitBodySize", 0x241f8322, GetOption<int64_t, &WebRequestOptions::limitBodySize>},
    {"getResponseHeaderSize", 0x3116303f, GetResponseHeaderSize},
    {"hasResponseHeader", 0x335ddeca,
     [](const ScriptCall &c) {
         const char *name = nullptr;
         return c.Text("name", &name) && c.Return(WebRequest_HasResponseHeader(RequestOf(c), name));
     }},
    {"appendPostData", 0x344c4112, AppendPostData},
    {"getTimeout", 0x3dcfbf8e, GetOption<int32_t, &WebRequestOptions::timeout>},
    {"setUseCache", 0x481dc2f0, [](const ScriptCall &c) { return SetFlag<&HttpRequest::useCache>(c, "useCache"); }},
    {"reset", 0x509dbf4d, [](const ScriptCall &c) { return c.Return(HttpRequest_Reset(ObjectOf(c))); }},
    {"getUseCache", 0x563275b9, GetFlag<&HttpRequest::useCache>},
    {"setLogging", 0x585e8974,
     [](const ScriptCall &c) {
         bool logging = false;
         if (!c.Flag("logging", &logging))
             return false;
         WebRequest_SetLogRequestHeaders(RequestOf(c), logging);
         return c.Return(true);
     }},
    {"setCleanup", 0x5883df57, [](const ScriptCall &c) { return SetFlag<&HttpRequest::cleanup>(c, "cleanup"); }},
    {"setAllowAuthentication", 0x5aeaad14,
     [](const ScriptCall &c) { return SetFlag<&HttpRequest::allowAuthentication>(c, "allowAuthentication"); }},
    {"setByteRange", 0x6121c348, SetByteRange},
    {"setLimitRedirects", 0x629c711f,
     [](const ScriptCall &c) { return SetInt32Option<WebRequest_SetRedirectLimit>(c, "limitRedirects"); }},
    {"getContentLength", 0x7159d72c, GetResult<int64_t, &WebRequestAttempt::contentLength>},
    {"getCleanup", 0x76c6fec5, GetFlag<&HttpRequest::cleanup>},
    {"getHeader", 0x863bae70,
     [](const ScriptCall &c) { return c.ReturnText(*WebRequest_GetSentHeaders(RequestOf(c))); }},
    {"getFileName", 0x888494de, [](const ScriptCall &c) { return c.ReturnText(ObjectOf(c)->fileName); }},
    {"getType", 0x8abe52f8, [](const ScriptCall &c) { return c.ReturnInt(WebRequest_GetMethod(RequestOf(c))); }},
    {"getFilePosition", 0x8f4f7d3a,
     [](const ScriptCall &c) {
         // Without a position the script gets 0, the same as at the start of a file.
         const std::optional<int64_t> position = WebRequest_GetFilePosition(RequestOf(c));
         return c.ReturnInt(position.value_or(0));
     }},
    {"getBodySize", 0x8fbe0d9c, GetResult<int64_t, &WebRequestAttempt::bytesReceived>},
    {"setFileName", 0x96ab2397, SetFileName},
    {"start", 0x9f79558f, [](const ScriptCall &c) { return c.Return(HttpRequest_Start(ObjectOf(c))); }},
    {"setAllowProxy", 0xa563d7a9,
     [](const ScriptCall &c) {
         bool allow = false;
         if (!c.Flag("allowProxy", &allow))
             return false;
         WebRequest_SetAllowProxy(RequestOf(c), allow);
         return c.Return(true);
     }},
    {"getHttpStatus", 0xabc0fba8, [](const ScriptCall &c) { return c.ReturnText(StatusText(RequestOf(c))); }},
    {"getAllowAuthentication", 0xafbc7455, GetFlag<&HttpRequest::allowAuthentication>},
    {"setHeaderValue", 0xb2297f02, SetHeaderValue},
    {"setUrl", 0xba81cb66, SetUrl},
    {"getResponseHeader", 0xbaefae82, GetResponseHeaderText},
    {"getHeaderValue", 0xcd37cc75,
     [](const ScriptCall &c) {
         const char *name = nullptr;
         return c.Text("name", &name) && c.ReturnText(SkinRequest_GetRequestHeader(RequestOf(c), name));
     }},
    {"getAllowProxy", 0xd1dd1be5, GetOption<bool, &WebRequestOptions::allowProxy>},
    {"clearPostData", 0xd55f1a17,
     [](const ScriptCall &c) {
         // A null body of length 0 empties what appendPostData has gathered so far.
         WebRequest_SetPostData(RequestOf(c), nullptr, 0);
         return c.Return(true);
     }},
    {"getBody", 0xddc80e63, GetBody},
    {"waitForRequest", 0xe131d273, [](const ScriptCall &c) { return c.Return(HttpRequest_Wait(ObjectOf(c))); }},
    {"getHttpCode", 0xf5b4ad78,
     [](const ScriptCall &c) { return c.ReturnInt(WebRequest_GetStatusCode(RequestOf(c))); }},
    {"abort", 0xfab5b424, [](const ScriptCall &c) { return c.Return(HttpRequest_Abort(ObjectOf(c))); }},
};
const ScriptClassTable kClass = {"XJQ.HttpRequest", kLogName, kMethods, std::size(kMethods)};

} // namespace

HttpRequest *HttpRequest_Create() {
    void *block = MEMORY_ALLOC(sizeof(HttpRequest), MEMORY_ZERO);
    auto *object = new (block) HttpRequest{};
    Class_Construct(object, HTTPREQUEST_CLASS_ID, Delete);
    // Called once for each object, and undone once in Delete or in the failure path below.
    curl_global_init(CURL_GLOBAL_ALL);
    // Filled in before the factory runs, because the factory is handed its address.
    object->listener = {&kListener, object};
    (*WebRequest_GetFactory())(&object->request, "httpRequest", &object->listener, nullptr);
    // Undone by hand, since Delete would use the request that is missing here. The instance is not
    // tracked yet, so there is nothing to untrack.
    if (object->request == nullptr) {
        curl_global_cleanup();
        object->~HttpRequest();
        MEMORY_FREE(object);
        return nullptr;
    }
    Class_TrackInstance(object);
    return object;
}

int32_t HttpRequest_Release(HttpRequest **object) {
    CHECK_POINTER(object);
    Checked(*object);
    return Class_Release(reinterpret_cast<void **>(object));
}

const char *HttpRequest_GetInstanceId(HttpRequest *object) {
    return Checked(object)->header.InstanceId;
}

WebRequest *HttpRequest_GetWebRequest(HttpRequest *object) {
    return Checked(object)->request;
}

// Stays true while credentials are awaited, although nothing is being transferred then.
bool HttpRequest_IsRunning(HttpRequest *object) {
    return Checked(object)->state == kStateRunning;
}

// A start that is refused, because one is running or the URL is empty, still returns true and
// posts a "Complete" with 400; a transfer already running goes on and reports for itself. False
// means that the transfer could not be set up, and this function posts no "Complete" for it.
bool HttpRequest_Start(HttpRequest *object) {
    Checked(object);
    WebRequest *request = object->request;
    if (object->state == kStateRunning) {
        Log(object, "Download already in progress");
        FireComplete(object, 400, {}, 0, 0);
        return true;
    }
    if (request->options.url.empty()) {
        Log(object, "Download url is empty");
        FireComplete(object, 400, {}, 0, 0);
        return true;
    }
    NotificationCenter_FireAfterDelay(kSender, "Start", object->header.InstanceId, 0, nullptr);
    // Must come before the reset: leftovers of the last run still point into the request, such as
    // an awaited credential record.
    StopTransfer(object);
    WebRequest_Reset(request, true);
    const std::string since = IfModifiedSince(object);
    if (WebRequest_ApplyOptions(request, since.c_str()) != 0)
        return false;
    // A partial file left by a broken-off run must not survive: if the new answer had an empty
    // body, PlaceFile would find the old bytes and move them onto the target.
    if (!object->fileName.empty())
        File_Erase(PartialName(object).c_str(), kFileAttempts);
    bool started = false;
    if (SkinApp_IsContentUrl(WebRequest_GetUrl(request).c_str())) {
        if (object->multi != nullptr) {
            curl_multi_cleanup(object->multi);
            object->multi = nullptr;
        }
        object->servedBySkin = true;
        // Set before the skin is started, because it may answer during the call. OnFinished then
        // sets the state to idle, and setting it to running afterwards would leave a finished
        // request looking busy.
        object->state = kStateRunning;
        started = request->ops->Start(request);
        if (!started)
            object->servedBySkin = false;
    } else {
        if (object->multi == nullptr)
            object->multi = curl_multi_init();
        object->state = kStateRunning;
        // The proxy choice settles first; the transfer is attached by the step once it has.
        started = object->multi != nullptr && (WebRequest_PrepareTransfer(request) || Attach(object));
    }
    // The skin may already have answered (and the listener reported) while starting.
    if (!started)
        object->state = kStateIdle;
    return started;
}

bool HttpRequest_Process(HttpRequest *object) {
    Checked(object);
    if (object->state == kStateIdle)
        return true;
    if (object->state != kStateRunning) {
        Log(object, "Unknown state (%d)", object->state);
        return true;
    }
    // The skin moves its own requests on. While a challenge is open the handle is detached, and
    // Drive would attach it again and repeat the request without credentials.
    if (object->servedBySkin || object->challenged != nullptr || object->multi == nullptr)
        return true;
    Drive(object);
    return true;
}

// Blocks until the request ends and returns true once it is idle. It returns false if it has to
// give up early, as on an open challenge, whose answer comes as a notification and not from curl.
bool HttpRequest_Wait(HttpRequest *object) {
    Checked(object);
    while (object->state == kStateRunning && object->challenged == nullptr) {
        if (object->servedBySkin) {
            // The skin serves its requests from the main queue's events; this wait runs them itself.
            if (!SkinRequestPool_Process())
                break;
            continue;
        }
        Drive(object);
        // Drive may have ended the request in this step; waiting further would then be for
        // nothing.
        if (object->state != kStateRunning || object->multi == nullptr)
            break;
        WebRequest *request = object->request;
        // A transfer paused for its file waits on the file's writes, not on the socket it no longer reads; one that
        // has ended waits for its last writes.
        if (request->fileSink != nullptr && request->attempt.paused) {
            WebRequestAsyncFile_WaitForWrites(request->fileSink, request->attempt.maxPendingWrites, 100);
            continue;
        }
        // This is the case where Drive returned early because of pending writes: the sockets are
        // done, so polling them would only sleep.
        if (object->attached && !object->transferring && WebRequest_HasPendingWrites(request)) {
            WebRequestAsyncFile_WaitForWrites(request->fileSink, 1, 100);
            continue;
        }
        // Until the sockets have something, or a second passes (a proxy look-up or a timer may be due).
        int timeout = 1000;
        // The option is in seconds and the poll takes milliseconds. The product is formed in 64
        // bits: 3,000,000 seconds make 3,000,000,000 ms, which is more than an int32_t holds.
        if (request->options.timeout > 0)
            timeout = static_cast<int>(std::min<int64_t>(timeout, int64_t{request->options.timeout} * 1000));
        // curl_multi_poll sleeps even when the multi handle has no sockets, as before the handle
        // is attached; otherwise this loop would spin.
        curl_multi_poll(object->multi, nullptr, 0, timeout, nullptr);
    }
    return object->state == kStateIdle;
}

// Posts its own "Complete" with status 0 and the abort code. An idle object is left alone, so a
// request that has already finished is not reported a second time.
bool HttpRequest_Abort(HttpRequest *object) {
    Checked(object);
    if (object->state == kStateIdle)
        return true;
    StopTransfer(object);
    object->state = kStateIdle;
    WebRequest_Reset(object->request, true);
    FireComplete(object, 0, {}, WebError_UserAbort, 0);
    return true;
}

// Does the same clearing as HttpRequest_Abort but posts nothing itself, and it also clears the
// results of a request that is already idle.
bool HttpRequest_Reset(HttpRequest *object) {
    Checked(object);
    StopTransfer(object);
    object->state = kStateIdle;
    WebRequest_Reset(object->request, true);
    return true;
}

bool HttpRequest_Dispatch(void *context, Dictionary *request, Dictionary *response) {
    return context != nullptr && ScriptClass_Dispatch(kClass, context, request, response);
}
