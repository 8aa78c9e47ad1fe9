// The Download task and its inspector. Everything here runs on the main thread: the requests are served by the web
// pool, whose hooks arrive during its steps on the main thread, and a per-task tick after each notification pump
// polls the download request.
#include "workflow/tasks/downloadtask.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "core/check.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/path.h"
#include "core/platform.h"
#include "core/thread.h"
#include "net/url.h"
#include "net/webget.h"
#include "net/webrequest.h"
#include "workflow/task.h"
#include "workflow/taskrequest.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasktypedef.h"
#include "workflow/workflowapp.h"

namespace {

// Downloads one file for a task, resuming from bytes already on disk where it can, retrying with
// growing waits and publishing progress. OnStart prepares the request and calls Restart; StartStep
// then starts the transfer or, when there are bytes to resume from, an inspector whose verdict
// comes back as a special error code on the download request. Tick sees that request done, and
// OnFinished picks another StartStep, a timed retry or the end. Status passes from a scratch
// dictionary to a published one and, when something changed, out as a notification whose observer
// here updates the task's status.
constexpr int32_t kSpeedWindow = 12;
// Seconds between two unforced status passes. Each pass while not paused also takes one speed
// sample, so the averaging window covers roughly twelve seconds.
constexpr double kStatusInterval = 1.0;
// A double because the "maxRetries" argument is read as a number; a negative value means no limit.
constexpr double kDefaultMaxRetries = 3;
// The transfer writes under the output name followed by this; the file takes its own name only once the transfer
// succeeded, so a file under the output name is always a whole one.
constexpr const char *kPartialExtension = ".vexelpartial";

// The keys Publish writes into the status, kept in step by hand: a key added there has to be added
// here too. What MergeResponse and SetOutputStatus write, such as "responseCode" and "outputPath",
// goes to the task directly and is not listed.
constexpr const char *kStatusKeys[] = {
    "task",
    "name",
    "paused",
    "active",
    "skipped",
    "totalBytes",
    "existingBytes",
    "progress",
    "completeBytes",
    "remainingBytes",
    "canPauseResume",
    "remoteReadBytes",
    "remoteWriteBytes",
    "remoteReadSpeed",
    "remoteWriteSpeed",
    "remoteMaxReadSpeed",
    "remoteMaxWriteSpeed",
    "localReadBytes",
    "localWriteBytes",
    "localReadSpeed",
    "localWriteSpeed",
    "localMaxReadSpeed",
    "localMaxWriteSpeed",
    "remoteAvgReadSpeed",
    "remoteAvgWriteSpeed",
    "remainingTime",
    "supportResume",
    "supportPause",
    "supportSkip",
    "activeTime",
    "pauseTime",
    "retryCount",
    "retryMax",
};

struct DownloadTask;
struct DownloadInspector;

// What an inspector asks of the task it inspects for.
struct DownloadInspectorDelegate {
    const std::string &(*outputPath)(DownloadTask *task);
    int64_t (*existingBytes)(DownloadTask *task);
    Task *(*task)(DownloadTask *task);
    // The verdict: overwrite the file, the server's length (-1 unknown), the error pair and reporting flag the
    // inspection request ended with; repeat asks for another inspection with GET.
    void (*verdict)(DownloadTask *task, bool overwrite, int64_t length, bool repeat);
};

// A short-lived request that looks at the server's answer for the file before the download starts.
struct DownloadInspector {
    const WebRequestCallbacks *owner; // the request's callbacks object starts here
    const DownloadInspectorDelegate *delegate;
    DownloadTask *client;
    WebRequest *request = nullptr;
    // Survives from one inspection to the next, so once a 401 has cleared it, the repeated
    // inspection uses GET and a second 401 cannot ask for yet another.
    bool useHead = true;
    // Set by whichever hook reaches a verdict first, so one run of the request delivers one
    // verdict. Inspector_Run clears it before each start.
    bool decided = false;
};

struct DownloadTask {
    const WebRequestCallbacks *owner; // the download request's callbacks object starts here
    const DownloadInspectorDelegate *delegate;
    TaskHandler handler;
    WebRequest *request = nullptr;
    DownloadInspector *inspector = nullptr;
    // -1 while the server's length is unknown, 0 before anything was learned; Publish treats the
    // two differently.
    int64_t totalBytes = 0;
    int64_t existingBytes = 0;
    std::string outputPath;
    std::string existingPath; // the file the existing bytes are in: the output file, or else the partial file
    // Nothing sets this back, neither a pause nor a resume, so the retry allowance is for the
    // whole life of the task.
    int32_t retryCount = 0;
    double maxRetries = kDefaultMaxRetries;
    // Monotonic time of the pending retry; 0 means none is pending, which is why a due time is
    // never stored as 0.
    double nextRetryTime = 0;
    // Ring buffers of remote speeds. readSum and writeSum hold the sums of their contents, so an
    // average needs no pass over the samples; change a slot and its sum together.
    std::array<int64_t, kSpeedWindow> readSamples{};
    std::array<int64_t, kSpeedWindow> writeSamples{};
    int64_t readSum = 0;
    int64_t writeSum = 0;
    int32_t samplePosition = 0;
    // -1 means that the next sample is to be dropped; from then on, the number of filled slots, up
    // to kSpeedWindow.
    int32_t sampleCount = -1;
    // Publish fills this from empty, then syncs it into the published dictionary, whose callbacks
    // fire on differences. Writing to the published one directly would lose that single comparison
    // per pass.
    Dictionary *scratch = nullptr;
    Dictionary *published = nullptr;
    double nextStatusTime = 0;
    // Start of the stretch now being timed, active or paused according to the paused flag; 0 when
    // none is running. The stretch is added to activeTime or pauseTime when it is closed.
    double periodStart = 0;
    double activeTime = 0;
    double pauseTime = 0;
    // Kept apart from the request because a pause resets the request, while the status must go on
    // showing how far the download came.
    int64_t completeBytes = 0;
    std::string name;
    std::string id; // the handler's instance id, the target of its Download notifications
    bool allowSkip = false;
    bool allowHead = true;
    bool paused = false;
    bool skipped = false;
    // True when StartStep may go straight to the transfer: the existing bytes were judged, or
    // there are none to judge.
    bool inspected = false;
    // The verdict of the current run, cleared by an overwrite or by a server without range
    // support, and set again by Restart. The user's own setting is kept separately so that this
    // reset cannot override it.
    bool resumeAllowed = true;
    bool configuredResume = true; // the task's own "allowResume"
    bool statusChanged = false;
    // Keeps adding and removing the tick observer paired, so StopTick can be called from several
    // endings of the task without harm.
    bool observingTick = false;
};

// Handler callbacks get the address of the embedded header, which is not the start of the
// DownloadTask, so the offset of the handler is taken off. The tag check stops a header of another
// class before that arithmetic is used.
DownloadTask *FromHeader(void *header) {
    CHECK_POINTER(header);
    CHECK_TAG(header, DOWNLOADTASK_CLASS_ID, static_cast<TaskHandler *>(header)->header.ClassId);
    return reinterpret_cast<DownloadTask *>(static_cast<char *>(header) - offsetof(DownloadTask, handler));
}

// The callbacks pointer of a request is the address of the owner field handed to the factory, so
// taking off its offset gives the object around it. This holds for the download request alone; the
// inspector's request points into a DownloadInspector and needs InspectorFromRequest.
DownloadTask *FromRequest(WebRequest *request) {
    return reinterpret_cast<DownloadTask *>(static_cast<char *>(request->options.callbacks) -
                                            offsetof(DownloadTask, owner));
}

DownloadInspector *InspectorFromRequest(WebRequest *request) {
    return reinterpret_cast<DownloadInspector *>(static_cast<char *>(request->options.callbacks) -
                                                 offsetof(DownloadInspector, owner));
}

const char *IdOf(Task *task) {
    return Class_ConvertToInstanceId(task);
}

// The length a response announces for the whole entity: the last byte of Content-Range plus 1, else its length
// (-1 unknown).
int64_t ResponseLength(WebRequest *request) {
    if (const std::optional<std::string_view> range =
            WebGet_FindHeaderValue(*request->attempt.responseHeaders, "Content-Range")) {
        int64_t first = 0;
        int64_t last = 0;
        int64_t total = -1;
        // For a resumed answer, Content-Length counts just the rest: "bytes 500-999/1000" has a
        // length of 500, but last + 1 gives 1000, which can be compared with the size of the file
        // on disk.
        if (WebGet_ParseContentRangeValue(*range, &first, &last, &total))
            return last + 1;
    }
    return request->attempt.contentLength;
}

// Stops the request before deleting it and clears the caller's pointer, so calling this again, or
// with a request that was never created, does nothing.
void DeleteRequest(WebRequest **request) {
    if (*request == nullptr)
        return;
    (*request)->ops->Stop(*request);
    (*request)->ops->Delete(*request, 1);
    *request = nullptr;
}

// ---- Inspector ------------------------------------------------------------------------------------------------------

std::optional<bool> DeclineBody(WebRequest *, const void *, size_t) {
    // Both callback tables share this hook, which does not look at the bytes; those of the
    // download reach the disk through the file StartStep sets on the request.
    return std::nullopt;
}

// Judges the existing file from the first 2xx answer, by length and then by date, and hands the
// verdict to the task. With 500 bytes on disk, a length of 400 means overwrite, 1000 means resume
// from 500, and 500 means that the file is already whole.
bool Inspector_OnHeaders(WebRequest *request, int32_t status) {
    DownloadInspector *inspector = InspectorFromRequest(request);
    if (inspector->decided || status < 200 || status > 299)
        return true; // redirects and challenges go on
    inspector->decided = true;
    DownloadTask *client = inspector->client;
    const DownloadInspectorDelegate *delegate = inspector->delegate;
    Task *task = delegate->task(client);
    const std::string &path = delegate->outputPath(client);
    const int64_t existing = delegate->existingBytes(client);
    const int64_t length = ResponseLength(request);
    // This looks at the file that holds the existing bytes, which may be the partial file and not
    // the final output.
    const bool exists = File_Exists(path.c_str());
    bool overwrite = false;
    if (length < 0) {
        Task_Log(task, "Content length unknown detected");
        // Without a length there is no telling whether the existing bytes are a whole file or a
        // piece, so the download starts over.
        overwrite = exists;
    } else {
        Task_Log(task, "Content length detected %lliB", static_cast<long long>(length));
        if (length < existing) {
            Task_Log(task, "Output file too large (%lli > %lli)", static_cast<long long>(existing),
                     static_cast<long long>(length));
            overwrite = true;
        } else {
            overwrite = existing == 0;
        }
    }
    if (exists) {
        const std::optional<std::string_view> modified =
            WebGet_FindHeaderValue(*request->attempt.responseHeaders, "Last-Modified");
        // A missing Last-Modified header leaves 0, which skips both date checks below.
        const double remote = modified ? Time_ParseHttpDate(std::string(*modified).c_str()) : 0;
        double local = 0;
        uint32_t error = 0;
        if (remote != 0 && File_GetModifiedTime(path.c_str(), &local, &error)) {
            // The date checks can turn a keep into an overwrite but not the reverse. A file of
            // exactly the right length is still fetched again when the server's copy is newer and
            // "overwriteIfNewer" is set.
            if (Task_GetArgBoolDefault(task, "overwriteIfNewer", false) && remote > local) {
                Task_Log(task, "Remote is newer than local (%.0f > %.0f)", remote, local);
                overwrite = true;
            }
            if (Task_GetArgBoolDefault(task, "overwriteIfOlder", false) && remote < local) {
                Task_Log(task, "Remote is older than local (%.0f < %.0f)", remote, local);
                overwrite = true;
            }
        }
    }
    // Without resume, a file that is neither empty nor of the announced length cannot be
    // continued, so it has to be replaced; one of equal length is kept.
    if (!WebRequest_GetAllowResume(request) && existing > 0 && length >= 0 && length != existing)
        overwrite = true;
    // Ending after the headers is the intended outcome here, so error reporting goes off before
    // the special code is set.
    WebRequest_SetReportErrors(request, false);
    WebRequest_SetError(request, DOWNLOADTASK_INSPECTED_CODE, 0);
    // The verdict finishes the download request but leaves this inspector alive, which matters
    // because its own request is still inside this hook. The inspector is deleted later, through
    // StopRequest or DeleteDownload.
    delegate->verdict(client, overwrite, length, false);
    return false; // the transfer ends after the headers
}

// Covers an inspection that ended without a 2xx answer, so that a verdict still arrives; without
// it the download request would stay unfinished and Tick would wait for ever.
void Inspector_OnComplete(WebRequest *request) {
    DownloadInspector *inspector = InspectorFromRequest(request);
    if (inspector->decided)
        return;
    inspector->decided = true;
    // A server that refuses HEAD to an anonymous client is asked again with GET; any other end keeps the file and
    // lets the download itself meet the server's answer.
    const bool repeat = inspector->useHead && WebRequest_GetStatusCode(request) == 401;
    if (repeat)
        inspector->useHead = false;
    inspector->delegate->verdict(inspector->client, false, -1, repeat);
}

const WebRequestCallbacks kInspectorCallbacks = {DeclineBody, Inspector_OnHeaders, Inspector_OnComplete};

// The request goes first, since its callbacks pointer leads into the inspector that is about to be
// freed.
void Inspector_Delete(DownloadInspector **inspector) {
    if (*inspector == nullptr)
        return;
    DeleteRequest(&(*inspector)->request);
    delete *inspector;
    *inspector = nullptr;
}

// Points the inspection request at the URL with the resume permission and starts it; false when it cannot start.
bool Inspector_Run(DownloadInspector *inspector, const std::string &url, bool allowResume) {
    WebRequest *request = inspector->request;
    // The same request serves the HEAD inspection and its GET repeat, so what is left of the
    // earlier run is cleared before the new settings go in.
    request->ops->Stop(request);
    WebRequest_Reset(request, true);
    WebRequest_SetUrl(request, url.c_str());
    WebRequest_SetAllowResume(request, allowResume);
    WebRequest_SetMethod(request, inspector->useHead ? WebMethod_Head : WebMethod_Get);
    // The previous verdict turned reporting off and the deciding hook set the flag below; both are
    // put back before Start, or the hooks of the new run would be ignored.
    WebRequest_SetReportErrors(request, true);
    inspector->decided = false;
    return request->ops->Start(request);
}

// ---- Download task --------------------------------------------------------------------------------------------------

void StartStep(DownloadTask *download);
void Publish(DownloadTask *download, bool force);
bool OnTick(void *user, const char *, const char *, const char *, Dictionary *);

// Gives the inspector the file with the existing bytes, not the final output path. Its existence
// and date checks must look at the same file that existingBytes was measured on.
const std::string &Delegate_OutputPath(DownloadTask *download) {
    return download->existingPath;
}
int64_t Delegate_ExistingBytes(DownloadTask *download) {
    return download->existingBytes;
}
Task *Delegate_Task(DownloadTask *download) {
    return download->handler.task;
}

// Takes the inspector's verdict and wakes the state machine. The download request has not been
// started at this point; finishing it with the special code makes the next Tick see it as done,
// and OnFinished then acts on the numbers stored here.
void Delegate_Verdict(DownloadTask *download, bool overwrite, int64_t length, bool repeat) {
    if (overwrite) {
        // Both are needed: StartStep reads the flag to refuse a resume, and the zero size keeps
        // OnFinished from taking the old file for a complete one.
        download->resumeAllowed = false;
        download->existingBytes = 0;
    }
    download->completeBytes = download->existingBytes;
    download->totalBytes = length;
    WebRequest *request = download->request;
    WebRequest_SetError(request, DOWNLOADTASK_INSPECTED_CODE, 0);
    WebRequest_SetReportErrors(request, false);
    WebRequest_Finish(request);
    // On a repeat this stays false, so the next StartStep inspects again, now with GET, instead of
    // starting the transfer.
    download->inspected = !repeat;
}

const DownloadInspectorDelegate kDelegate = {Delegate_OutputPath, Delegate_ExistingBytes, Delegate_Task,
                                             Delegate_Verdict};

bool Download_OnHeaders(WebRequest *request, int32_t status) {
    DownloadTask *download = FromRequest(request);
    // The inspection went through with HEAD, but the transfer itself was refused. The inspection
    // is repeated once with GET; clearing useHead makes a later 401 skip this branch and count as
    // an ordinary failure.
    if (status == 401 && download->inspector != nullptr && download->inspector->useHead) {
        download->inspected = false;
        download->inspector->useHead = false;
        WebRequest_SetReportErrors(request, false);
        WebRequest_SetError(request, DOWNLOADTASK_INSPECTED_CODE, 0);
        // An unknown total cannot equal existingBytes, so OnFinished goes on to StartStep instead
        // of reporting the file as already there.
        download->totalBytes = -1;
        return false;
    }
    if (status >= 200 && status <= 299)
        download->totalBytes = ResponseLength(request);
    return true;
}

void Download_OnComplete(WebRequest *) {}

const WebRequestCallbacks kDownloadCallbacks = {DeclineBody, Download_OnHeaders, Download_OnComplete};

// The name is one path component: no separators, no "." or "..", no control characters.
bool IsPlainFileName(std::string_view name) {
    if (name.empty() || name == "." || name == "..")
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
    });
}

// A new or reset request for the URL, then the output path; false when the task has been completed. The URL is set
// first: the request expands its macros ("{header:N,V}", "{cookie:N,V}" become a header and a cookie), and the file
// is named from what it will fetch, never from the macro text.
bool PrepareRequest(DownloadTask *download) {
    CHECK_ASSERT(Thread_GetMainId() == Thread_GetCurrentId(), "Thread assertion failed (%d vs. %d)",
                 static_cast<int>(Thread_GetMainId()), static_cast<int>(Thread_GetCurrentId()));
    Task *task = download->handler.task;
    const std::string url = URL_Normalize(Task_GetArgString(task, "url").value_or(""));
    std::string path = Task_GetArgString(task, "outputPath").value_or("");
    if (url.empty()) {
        Task_Log(task, "Request for url %s", Output_Url(url).c_str());
        Task_Log(task, "url argument is not defined");
        return TaskHandler_Fail(task, Task_Error_InvalidArg);
    }
    // An existing request is reused rather than replaced; the parent meters are attached just
    // once, when it is created.
    if (download->request != nullptr) {
        download->request->ops->Stop(download->request);
        WebRequest_Reset(download->request, true);
    } else {
        (*WebRequest_GetFactory())(&download->request, "download", &download->owner, nullptr);
        if (download->request == nullptr)
            return TaskHandler_Fail(task, "Platform_Error_NotEnoughMemory");
        MeterPair_SetParent(&download->request->wireMeters, WorkflowApp_GetRemoteMeter());
        MeterPair_SetParent(&download->request->contentMeters, WorkflowApp_GetLocalMeter());
    }
    WebRequest *request = download->request;
    WebRequest_SetUrl(request, url.c_str());
    const std::string fetched = request->options.url;
    Task_Log(task, "Request for url %s", Output_Url(fetched).c_str());
    const bool folder = !path.empty() && File_IsDirectoryFollowLink(path.c_str());
    // A folder, or a path that ends without a file name, takes the name from the URL: "/tmp/dl" as
    // a directory with a URL ending in "/a%20b.zip" becomes "/tmp/dl/a b.zip".
    if (folder || File_GetNameView(path).empty()) {
        const std::string urlName = URL_Decode(URL_GetFilename(fetched.c_str()));
        if (urlName.empty()) {
            Task_Log(task, "Filename not specified in output path or url");
            return TaskHandler_Fail(task, Task_Error_InvalidArg);
        }
        // The decoded name must not lead out of the folder ("..%2Fx") or name anything but one file in it.
        if (!IsPlainFileName(urlName)) {
            Task_Log(task, "Filename in url is not a plain file name");
            return TaskHandler_Fail(task, Task_Error_InvalidArg);
        }
        if (folder && path.back() != '/')
            path += '/';
        path += urlName;
    }
    download->outputPath = path;
    // These defaults go in before the task's own configuration, which therefore has the last word
    // on whatever it sets.
    WebRequest_SetMethod(request, WebMethod_Get);
    WebRequest_SetReportErrors(request, true);
    Task_ConfigureWebRequest(task, request);
    download->configuredResume = Task_GetArgBoolDefault(task, "allowResume", true);
    return true;
}

// Begins a new run for the first start, a retry and a resume alike. The disk is measured and
// inspected afresh because the partial file may have grown since, and errors of earlier attempts
// are cleared so that a retry that succeeds does not end with them.
void Restart(DownloadTask *download) {
    download->nextRetryTime = 0;
    download->inspected = false;
    download->skipped = false;
    download->resumeAllowed = true;
    Task_ClearErrors(download->handler.task);
    StartStep(download);
}

void StopTick(DownloadTask *download) {
    if (download->observingTick)
        NotificationCenter_RemoveProcessObserver(IdOf(download->handler.task), download, OnTick);
    download->observingTick = false;
}

// Drops the inspector but keeps the download request, stopped and reset, so that Restart can use
// it again after a pause.
void StopRequest(DownloadTask *download) {
    Inspector_Delete(&download->inspector);
    if (download->request != nullptr) {
        download->request->ops->Stop(download->request);
        WebRequest_Reset(download->request, true);
    }
}

// Records the request's error pair (its HTTP status when it has no code of its own) and completes the task.
void FailWithRequestError(DownloadTask *download, WebRequest *request) {
    int32_t code = 0;
    int32_t codeEx = 0;
    // Read first: the request passed in may belong to the inspector, which StopRequest deletes
    // below.
    WebRequest_GetError(request, &code, &codeEx);
    if (code == 0)
        code = WebRequest_GetStatusCode(request);
    // With neither an error code nor an HTTP status, a connect error is recorded, so the task does
    // not complete without an error.
    if (code == 0)
        code = WebError_Connect;
    Task_AddErrorFromCode(download->handler.task, code, codeEx);
    StopTick(download);
    StopRequest(download);
    Task_Complete(download->handler.task, nullptr);
}

std::string PartialPath(const DownloadTask *download) {
    return download->outputPath + kPartialExtension;
}

// Gives the file with the existing bytes the name `to`; false with the move's error recorded.
bool MoveExisting(DownloadTask *download, const std::string &to) {
    // Nothing to do when the bytes already have the wanted name, so callers need not check which
    // of the two files they started from.
    if (download->existingPath == to)
        return true;
    uint32_t error = 0;
    if (!File_Move(download->existingPath.c_str(), to.c_str(), 1, &error)) {
        Task_Log(download->handler.task, "Unable to move %s to %s", download->existingPath.c_str(), to.c_str());
        Task_AddErrorFromCode(download->handler.task, WebError_OS, static_cast<int32_t>(error));
        return false;
    }
    download->existingPath = to;
    return true;
}

// Runs in up to two passes. With 400 of 1000 bytes on disk, the first pass finds them and starts
// the inspector; its verdict brings OnFinished back here, and the second pass asks for the range
// from 400. With no existing bytes, or with resume off, one pass starts the transfer. It may
// complete the task on failure, so callers check for that.
void StartStep(DownloadTask *download) {
    THREAD_CHECK_MAIN();
    Task *task = download->handler.task;
    WebRequest *request = download->request;
    request->ops->Stop(request);
    // The URL has to survive this reset: it is not set again here, and the inspector is given what
    // the request still holds.
    WebRequest_Reset(request, true);
    // Clears a range left by an earlier attempt; the resume branch alone sets a new one.
    WebRequest_SetRange(request, 0, 0);
    const std::string partial = PartialPath(download);
    WebRequest_SetFile(request, partial.c_str());
    const bool resume = download->resumeAllowed && download->configuredResume;
    WebRequest_SetAllowResume(request, resume);
    const bool skipTimestamp = Task_GetArgBoolDefault(task, "skipTimestamp", false);
    if (skipTimestamp)
        Task_Log(task, "Server timestamps sync disabled");
    WebRequest_SetSkipFileTime(request, skipTimestamp);
    const double now = Time_GetMonotonic();
    if (!download->inspected) {
        // A whole file from an earlier run is what the inspection compares; without one, what an interrupted run
        // left under the partial name.
        download->existingPath = File_Exists(download->outputPath.c_str()) ? download->outputPath : partial;
        const int64_t size = File_GetSize(download->existingPath.c_str());
        // A negative size, as well as an empty file, counts as no existing bytes and so needs no
        // inspection.
        download->existingBytes = size > 0 ? size : 0;
        if (download->existingBytes == 0)
            download->inspected = true;
    }
    if (download->existingBytes == 0 || !resume) {
        // Starting from zero needs no verdict, also when there are bytes that may not be resumed.
        // The timers restart as well, since the earlier work is thrown away.
        download->inspected = true;
        if (download->existingBytes > 0)
            Task_Log(task, "Resume not supported");
        download->existingBytes = 0;
        download->activeTime = 0;
        download->pauseTime = 0;
    } else if (download->inspected) {
        Task_Log(task, "Resuming download from %lli", static_cast<long long>(download->existingBytes));
        WebRequest_SetRange(request, download->existingBytes, 0);
        if (download->periodStart > 0)
            download->pauseTime += now - download->periodStart;
    } else {
        DownloadInspector *inspector = download->inspector;
        // An inspector left from the first pass is kept on purpose: it remembers that HEAD was
        // refused.
        if (inspector == nullptr) {
            inspector = new DownloadInspector{&kInspectorCallbacks, &kDelegate, download};
            inspector->useHead = download->allowHead;
            (*WebRequest_GetFactory())(&inspector->request, "downloadInspector", &inspector->owner, nullptr);
            download->inspector = inspector;
        }
        if (inspector->request == nullptr || !Inspector_Run(inspector, WebRequest_GetUrl(request), resume)) {
            // Nothing would ever end the wait: the task fails with the inspection's error instead.
            Task_Log(task, "Checking content length failed to start");
            if (inspector->request != nullptr)
                FailWithRequestError(download, inspector->request);
            else
                TaskHandler_Fail(task, "Platform_Error_NotEnoughMemory");
            return;
        }
    }
    download->periodStart = now;
    // The transfer waits for the verdict; nothing has been moved or written yet, so an inspection
    // that fails leaves the files as they were.
    if (!download->inspected) {
        Task_Log(task, "Checking content length");
        return;
    }
    Task_Log(task, "Saving to %s", download->outputPath.c_str());
    // A resumed transfer appends to the existing bytes, so they move to the partial name first; a transfer from the
    // start leaves an existing output file alone until the new one replaces it.
    if (download->existingBytes > 0 && !MoveExisting(download, partial)) {
        StopTick(download);
        StopRequest(download);
        Task_Complete(task, nullptr);
        return;
    }
    if (!request->ops->Start(request))
        FailWithRequestError(download, request);
}

// Adds one pair of speeds to the running window. Once twelve slots are full, the oldest value
// leaves the sum before its slot is reused: twelve samples of 100 followed by 220 give 1200 - 100
// + 220 = 1320, an average of 110.
void SetSample(DownloadTask *download, int64_t read, int64_t write) {
    // The first sample after a start or a pause is dropped and merely opens the window.
    if (download->sampleCount < 0) {
        download->sampleCount = 0;
        return;
    }
    const int32_t at = download->samplePosition;
    if (download->sampleCount == kSpeedWindow) {
        download->readSum -= download->readSamples[at];
        download->writeSum -= download->writeSamples[at];
    } else {
        download->sampleCount++;
    }
    download->readSamples[at] = read;
    download->writeSamples[at] = write;
    download->readSum += read;
    download->writeSum += write;
    download->samplePosition = (at + 1) % kSpeedWindow;
}

void ClearSamples(DownloadTask *download) {
    download->readSamples.fill(0);
    download->writeSamples.fill(0);
    download->readSum = download->writeSum = 0;
    download->samplePosition = 0;
    download->sampleCount = -1;
}

// A null pair still writes all six keys, as zeros, so the status has the same keys before the
// request exists.
void FillPair(Dictionary *status, const char *prefix, MeterPair *pair) {
    int64_t read = 0;
    int64_t write = 0;
    int64_t readSpeed = 0;
    int64_t writeSpeed = 0;
    int64_t readMax = 0;
    int64_t writeMax = 0;
    if (pair != nullptr) {
        MeterPair_GetBytes(pair, &read, &write);
        MeterPair_GetSpeed(pair, &readSpeed, &writeSpeed);
        MeterPair_GetMaxSpeed(pair, &readMax, &writeMax);
    }
    const std::string p = prefix;
    Dictionary_SetInt64ByKey(status, (p + "ReadBytes").c_str(), read);
    Dictionary_SetInt64ByKey(status, (p + "WriteBytes").c_str(), write);
    Dictionary_SetInt64ByKey(status, (p + "ReadSpeed").c_str(), readSpeed);
    Dictionary_SetInt64ByKey(status, (p + "WriteSpeed").c_str(), writeSpeed);
    Dictionary_SetInt64ByKey(status, (p + "MaxReadSpeed").c_str(), readMax);
    Dictionary_SetInt64ByKey(status, (p + "MaxWriteSpeed").c_str(), writeMax);
}

// Builds a full status from the request, the meters and the task's counters, at most once per
// interval unless forced. It must run before StopRequest when the final numbers matter, because it
// reads them from the live request.
void Publish(DownloadTask *download, bool force) {
    const double now = Time_GetMonotonic();
    if (!force && now < download->nextStatusTime)
        return;
    WebRequest *request = download->request;
    if (request != nullptr)
        WebRequest_UpdateMeters(request);
    MeterPair *remote = request != nullptr ? &request->wireMeters : nullptr;
    MeterPair *local = request != nullptr ? &request->contentMeters : nullptr;
    Dictionary *status = download->scratch;
    Dictionary_SetStringByKey(status, "task", IdOf(download->handler.task));
    // While paused the request has been reset, so the last known name is kept; the completed bytes
    // below follow the same rule.
    if (!download->paused && request != nullptr)
        download->name = URL_Decode(URL_GetFilename(WebRequest_GetUrl(request).c_str()));
    if (!download->name.empty())
        Dictionary_SetStringByKey(status, "name", download->name.c_str());
    Dictionary_SetBooleanByKey(status, "paused", download->paused);
    Dictionary_SetBooleanByKey(status, "active", !download->paused);
    Dictionary_SetBooleanByKey(status, "skipped", download->skipped);
    const int64_t total = download->totalBytes;
    Dictionary_SetInt64ByKey(status, "totalBytes", total);
    Dictionary_SetInt64ByKey(status, "existingBytes", download->existingBytes);
    if (!download->paused && request != nullptr)
        if (const std::optional<int64_t> position = WebRequest_GetFilePosition(request))
            download->completeBytes = *position;
    // With 250 of 1000 bytes, progress is 0.25 and 750 remain. An unknown total of -1 gives
    // progress -1 and remaining -1; a total of 0 reports 0 bytes complete and writes no progress
    // value.
    const int64_t complete = total != 0 ? download->completeBytes : 0;
    if (total > 0)
        Dictionary_SetFloat64ByKey(status, "progress", static_cast<double>(complete) / static_cast<double>(total));
    else if (total < 0)
        Dictionary_SetFloat64ByKey(status, "progress", -1);
    Dictionary_SetInt64ByKey(status, "completeBytes", complete);
    const int64_t remaining = total > 0 ? total - complete : -1;
    Dictionary_SetInt64ByKey(status, "remainingBytes", remaining);
    Dictionary_SetBooleanByKey(status, "canPauseResume", remaining > 0);
    FillPair(status, "remote", remote);
    FillPair(status, "local", local);
    if (!download->paused && remote != nullptr) {
        int64_t read = 0;
        int64_t write = 0;
        MeterPair_GetSpeed(remote, &read, &write);
        SetSample(download, read, write);
    }
    // The count is checked before the division: it is 0 after the dropped first sample. Paused or
    // without samples, the averages are -1, meaning unknown.
    const bool averaged = !download->paused && download->sampleCount > 0;
    const int64_t avgRead = averaged ? download->readSum / download->sampleCount : -1;
    const int64_t avgWrite = averaged ? download->writeSum / download->sampleCount : -1;
    Dictionary_SetInt64ByKey(status, "remoteAvgReadSpeed", avgRead);
    Dictionary_SetInt64ByKey(status, "remoteAvgWriteSpeed", avgWrite);
    // 750 bytes left at an average of 250 per second give 3 seconds. An average of 0 also yields
    // -1, which avoids a division by zero.
    const double remainingTime = !download->paused && avgRead > 0 && remaining >= 0
                                     ? static_cast<double>(remaining) / static_cast<double>(avgRead)
                                     : -1;
    Dictionary_SetFloat64ByKey(status, "remainingTime", remainingTime);
    Dictionary_SetBooleanByKey(status, "supportResume", true);
    Dictionary_SetBooleanByKey(status, "supportPause", true);
    Dictionary_SetBooleanByKey(status, "supportSkip", download->allowSkip);
    // The stretch still running is added to just one of the two times, and only in the published
    // values; the stored totals change when the stretch is closed.
    const double running = download->periodStart > 0 ? now - download->periodStart : 0;
    Dictionary_SetFloat64ByKey(status, "activeTime", download->activeTime + (download->paused ? 0 : running));
    Dictionary_SetFloat64ByKey(status, "pauseTime", download->pauseTime + (download->paused ? running : 0));
    Dictionary_SetInt64ByKey(status, "retryCount", download->retryCount);
    Dictionary_SetFloat64ByKey(status, "retryMax", download->maxRetries);
    // The sync calls the published dictionary's callbacks for what differs, and those set
    // statusChanged. However many keys changed, one notification follows, and an unchanged status
    // sends none.
    Dictionary_Sync(download->published, status, nullptr, nullptr);
    if (download->statusChanged) {
        download->statusChanged = false;
        NotificationCenter_FireAfterDelay("Download", "Status", download->id.c_str(), 0, download->published);
    }
    download->nextStatusTime = now + kStatusInterval;
    // Emptied so that a key left out of the next pass, such as the progress, cannot carry an old
    // value over.
    Dictionary_Clear(status);
}

// The status line and the header lines of the last response, merged into the task's status.
void MergeResponse(DownloadTask *download) {
    WebRequest *request = download->request;
    Dictionary *values = Dictionary_Create();
    Dictionary *headers = nullptr;
    Dictionary_AddDictionary(values, "#responseHeaders", &headers, nullptr);
    // The search for an earlier block end starts at size - 5, just before the final blank line, so
    // that one is not found. For a 302 block of 22 bytes followed by a 200 block, it finds
    // position 18 and removes 22 bytes. The size test keeps the subtraction from wrapping on a
    // short block.
    std::string_view block(*request->attempt.responseHeaders);
    // Only the last block counts (redirects and interim answers come before it).
    if (const size_t end = block.size() > 4 ? block.rfind("\r\n\r\n", block.size() - 5) : std::string_view::npos;
        end != std::string_view::npos)
        block.remove_prefix(end + 4);
    block.remove_prefix(WebGet_GetFirstLine(block).size()); // the status line
    WebGet_ParseHeaders(block, headers, false);
    const std::string &statusLine = request->attempt.statusLine;
    // "HTTP/1.1 200 OK" gives "HTTP/1.1"; a line without a space is taken whole.
    const std::string version = statusLine.substr(0, statusLine.find(' '));
    std::string message(WebGet_GetReasonPhrase(statusLine));
    while (!message.empty() && (message.back() == '\r' || message.back() == '\n'))
        message.pop_back();
    Dictionary_SetStringByKey(values, "#responseVersion", version.c_str());
    Dictionary_SetInt64ByKey(values, "responseCode", WebRequest_GetStatusCode(request));
    Dictionary_SetStringByKey(values, "responseMessage", message.c_str());
    Task_UpdateStatus(download->handler.task, values);
    Dictionary_Release(&values);
}

// For "/tmp/a.zip" this sets the file name "a.zip" and the directory "/tmp".
void SetOutputStatus(DownloadTask *download) {
    Task *task = download->handler.task;
    std::string path = download->outputPath;
    if (File_GetNameView(path).empty() && download->request != nullptr)
        path = download->request->options.filePath;
    Task_SetStatusString(task, "outputPath", path.c_str());
    Task_SetStatusString(task, "outputFilename", std::string(File_GetNameView(path)).c_str());
    std::string folder(File_GetDirectory(path));
    // The length test keeps the root directory "/" from becoming an empty string.
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    Task_SetStatusString(task, "outputDirectory", folder.c_str());
}

// Decides what a finished request means; true when the download ends.
bool OnFinished(DownloadTask *download, double now) {
    Task *task = download->handler.task;
    WebRequest *request = download->request;
    // A request that reached a server shows its answer; one finished by an inspection has none of its own.
    if (WebRequest_GetStatusCode(request) != 0)
        MergeResponse(download);
    // A write that fails reports its error when it finishes, so the outcome is read once none is outstanding.
    if (WebRequest_IsSuccess(request) && WebRequest_HasPendingWrites(request))
        return false;
    if (WebRequest_IsSuccess(request)) {
        // The transfer wrote to the partial file, whatever file was inspected before it. Without
        // this line, an overwritten output file would still be the recorded one, and the move
        // would be skipped as already done.
        download->existingPath = PartialPath(download);
        MoveExisting(download, download->outputPath);
        return true;
    }
    int32_t code = 0;
    int32_t codeEx = 0;
    WebRequest_GetError(request, &code, &codeEx);
    if (code == DOWNLOADTASK_INSPECTED_CODE) {
        // Also true for a partial file that turned out to be complete, say 500 of 500 bytes; the
        // move then gives it its final name without any transfer.
        if (download->existingBytes > 0 && download->totalBytes == download->existingBytes) {
            Task_Log(task, "File already exists at %s", download->outputPath.c_str());
            MoveExisting(download, download->outputPath);
            return true;
        }
        StartStep(download);
        // StartStep may have completed the task on a failure. Returning true then makes Tick leave
        // it alone, with no second completion.
        return Task_IsCompleted(task);
    }
    if (code == WebError_RangeNotSupported && download->resumeAllowed) {
        Task_Log(task, "Partial resume not supported due to no range request support");
        // Cleared before the new step, which makes StartStep begin at zero. It also bounds the
        // loop: the same error a second time fails the test above and counts as an ordinary
        // failure.
        download->resumeAllowed = false;
        StartStep(download);
        return Task_IsCompleted(task);
    }
    bool finish = false;
    // Recorded even when a retry follows; Restart clears it then, so it remains only if this was
    // the last attempt.
    Task_AddErrorFromCode(task, code != 0 ? code : WebRequest_GetStatusCode(request), codeEx);
    if (code == WebError_OS && Platform_IsErrorNotEnoughSpace(static_cast<uint32_t>(codeEx))) {
        Task_Log(task, "Not enough disk space to retry");
        finish = true;
    } else if (download->maxRetries < 0 || download->maxRetries > download->retryCount) {
        // The waits are 0, 15, 30, 60 seconds and so on, with the exponent capped at 8, which
        // gives 3840 seconds. With a maximum of 3, the failures with counts 0, 1 and 2 are retried
        // and the fourth failure ends the task.
        const double delay =
            download->retryCount == 0 ? 0 : 15.0 * std::pow(2.0, std::min(download->retryCount - 1, 8));
        Task_Log(task, "Waiting for retry %.02fs (%d/%d)", delay, download->retryCount,
                 static_cast<int>(download->maxRetries));
        download->retryCount++;
        // A wait of 0 still has to come round in a later tick; a pending retry is told apart by a non-zero time.
        download->nextRetryTime = std::max(now + delay, 1e-9);
    } else {
        finish = true;
    }
    return finish;
}

// One pass over the download; the handler stays alive through it even when the task lets it go.
void Tick(DownloadTask *download) {
    Task *task = download->handler.task;
    const double now = Time_GetMonotonic();
    // A pending retry comes before everything else, because the failed request still counts as
    // done and would otherwise be judged again on each tick.
    if (download->nextRetryTime > 0) {
        if (now >= download->nextRetryTime)
            Restart(download);
        return;
    }
    if (download->paused || !WebRequest_IsDone(download->request)) {
        Publish(download, false);
        return;
    }
    const bool finish = OnFinished(download, now);
    if (!finish) {
        Publish(download, false);
    } else if (!Task_IsCompleted(task)) {
        if (download->periodStart > 0)
            download->activeTime += now - download->periodStart;
        // The stretch was just added to activeTime, so it is closed before Publish, which would
        // otherwise count it twice.
        download->periodStart = 0;
        SetOutputStatus(download);
        // Forced, so that the final state goes out even within the status interval, and done
        // before StopRequest resets the request it reads from.
        Publish(download, true);
        StopTick(download);
        StopRequest(download);
        Task_Complete(task, nullptr);
    }
}

bool OnTick(void *user, const char *, const char *, const char *, Dictionary *) {
    DownloadTask *download = static_cast<DownloadTask *>(user);
    if (Task_IsCompleted(download->handler.task))
        return true;
    void *self = Class_AddRef(&download->handler.header);
    Tick(download);
    // This may drop the last reference, so the download must not be touched after it.
    Class_Release(&self);
    return true;
}

bool OnPause(void *user, const char *, const char *, const char *, Dictionary *) {
    THREAD_CHECK_MAIN();
    DownloadTask *download = static_cast<DownloadTask *>(user);
    if (download->paused || Task_IsCompleted(download->handler.task))
        return true;
    // The tick observer stays in place while paused, so the status goes on being published, now
    // with the pause time growing.
    download->paused = true;
    // Speeds from before the pause would distort the average after it.
    ClearSamples(download);
    const double now = Time_GetMonotonic();
    // Closes the active stretch; the next line opens the paused one at the same moment, so no time
    // falls between them.
    if (download->periodStart > 0)
        download->activeTime += now - download->periodStart;
    download->periodStart = now;
    // Tick tests for a retry before it tests for a pause, so a pending one would restart the
    // download while it is paused.
    download->nextRetryTime = 0;
    StopRequest(download);
    return true;
}

bool OnResume(void *user, const char *, const char *, const char *, Dictionary *) {
    DownloadTask *download = static_cast<DownloadTask *>(user);
    if (!download->paused || Task_IsCompleted(download->handler.task))
        return true;
    download->paused = false;
    Restart(download);
    return true;
}

bool OnSkip(void *user, const char *, const char *, const char *, Dictionary *) {
    DownloadTask *download = static_cast<DownloadTask *>(user);
    Task *task = download->handler.task;
    if (Task_IsCompleted(task))
        return true;
    download->skipped = true;
    Task_ClearErrors(task);
    // Published with the skipped flag set and before StopRequest, so the last status still carries
    // the request's numbers.
    Publish(download, true);
    StopTick(download);
    StopRequest(download);
    Task_Complete(task, nullptr);
    return true;
}

// Covers a task that is completed from elsewhere. After this module's own endings it repeats the
// same cleanup, which both functions allow.
bool OnTaskComplete(void *user, const char *, const char *, const char *, Dictionary *) {
    DownloadTask *download = static_cast<DownloadTask *>(user);
    StopTick(download);
    StopRequest(download);
    return true;
}

// Closes the status path: what Publish sent to this handler's id is merged into the task's own
// status here.
bool OnDownloadStatus(void *user, const char *, const char *, const char *, Dictionary *info) {
    DownloadTask *download = static_cast<DownloadTask *>(user);
    if (info != nullptr)
        Task_UpdateStatus(download->handler.task, info);
    return true;
}

struct ObservedNotification {
    bool ofTask; // target: the task; else the handler
    const char *sender;
    const char *name;
    NotificationObserver function;
};
// One table for both adding and removing the observers, so that DeleteDownload takes off exactly
// what DownloadTask_Create put on. Pause, resume and skip can come through the task or through the
// handler's own id.
constexpr std::array<ObservedNotification, 8> kObserved = {{
    {true, "Task", "Complete", OnTaskComplete},
    {true, "Task", "Pause", OnPause},
    {true, "Task", "Resume", OnResume},
    {true, "Task", "Skip", OnSkip},
    {false, "Download", "Pause", OnPause},
    {false, "Download", "Resume", OnResume},
    {false, "Download", "Skip", OnSkip},
    {false, "Download", "Status", OnDownloadStatus},
}};

bool OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    DownloadTask *download = FromHeader(user);
    Task *task = download->handler.task;
    if (!TaskHandler_RequireArg(task, "url") || !TaskHandler_RequireArg(task, "outputPath"))
        return true;
    Task_SetProgress(task, 0);
    Task_SetProgress(task, -1);
    double retries = kDefaultMaxRetries;
    if (Task_GetArgNumber(task, "maxRetries", &retries))
        download->maxRetries = retries;
    download->allowHead = Task_GetArgBoolDefault(task, "allowHeadRequest", true);
    download->allowSkip = Task_GetArgBoolDefault(task, "allowSkip", false);
    // A download that can be skipped is retried without limit, whatever maximum was configured.
    if (download->allowSkip && download->maxRetries >= 0) {
        Task_Log(task, "Re-configuring for ability to skip download");
        download->maxRetries = -1;
    }
    if (!PrepareRequest(download))
        return true;
    Restart(download);
    // Restart can complete the task at once. Adding the tick observer then would leave it behind,
    // since the cleanup has already run.
    if (Task_IsCompleted(task))
        return true;
    download->observingTick = true;
    NotificationCenter_AddProcessObserver(IdOf(task), download, OnTick);
    return true;
}

// Merely notes that something differs; Publish sends the notification once the sync is over, so
// observers do not see a half-updated dictionary.
bool OnPublishedChange(DownloadTask *download) {
    download->statusChanged = true;
    return true;
}

// Takes the object apart in an order where nothing can call back into it: observers first, then
// the tick, the requests and the dictionaries, with the handler's teardown just before the memory
// is freed.
void DeleteDownload(void **object) {
    DownloadTask *download = FromHeader(*object);
    *object = nullptr;
    // Fetched before the teardown, because the observers were registered under the task's id and
    // have to be removed under the same one.
    Task *task = download->handler.task;
    for (const ObservedNotification &observed : kObserved)
        NotificationCenter_RemoveInstanceObserver(observed.sender, observed.name,
                                                  observed.ofTask ? IdOf(task) : download->id.c_str(), download,
                                                  observed.function);
    StopTick(download);
    Inspector_Delete(&download->inspector);
    DeleteRequest(&download->request);
    // The callbacks hold a pointer to this download, so they are detached before the dictionary is
    // released; other holders may still keep it alive.
    Dictionary_SetRemoveCallback(download->published, nullptr, nullptr);
    Dictionary_SetAddCallback(download->published, nullptr, nullptr);
    Dictionary_SetChangeCallback(download->published, nullptr, nullptr);
    Dictionary_Release(&download->published);
    Dictionary_Release(&download->scratch);
    TaskHandler_Teardown(&download->handler, DOWNLOADTASK_CLASS_ID);
    delete download;
}

} // namespace

void *DownloadTask_Create(Task *task) {
    if (task == nullptr)
        return nullptr;
    DownloadTask *download = new DownloadTask{&kDownloadCallbacks, &kDelegate, {}};
    TaskHandler_Init(&download->handler, task, DOWNLOADTASK_CLASS_ID, OnStart, DeleteDownload);
    // Copied into a string of its own, so the same target is used for registering, sending and
    // removing.
    download->id = Class_ConvertToInstanceId(&download->handler);
    download->scratch = Dictionary_Create();
    download->published = Dictionary_Create();
    Dictionary_SetRemoveCallback(download->published, download,
                                 [](Dictionary *, DictionaryItem *, void *user, const char *) {
                                     return OnPublishedChange(static_cast<DownloadTask *>(user));
                                 });
    Dictionary_SetAddCallback(download->published, download,
                              [](Dictionary *, DictionaryItem *, void *user, const char *, const char *) {
                                  return OnPublishedChange(static_cast<DownloadTask *>(user));
                              });
    Dictionary_SetChangeCallback(download->published, download,
                                 [](Dictionary *, DictionaryItem *, void *user, const char *, const char *, int32_t) {
                                     return OnPublishedChange(static_cast<DownloadTask *>(user));
                                 });
    for (const ObservedNotification &observed : kObserved)
        NotificationCenter_AddInstanceObserver(observed.sender, observed.name,
                                               observed.ofTask ? IdOf(task) : download->id.c_str(), download,
                                               observed.function);
    return download;
}

// Takes the pointer that DownloadTask_Create returned, the start of the object. The reference
// count is in the header further inside, so the header's address has to be worked out first.
void DownloadTask_AddRef(void *handler) {
    CHECK_POINTER(handler);
    Class_AddRef(&static_cast<DownloadTask *>(handler)->handler.header);
}

void DownloadTask_Release(void **handler) {
    CHECK_POINTER(handler);
    if (*handler == nullptr)
        return;
    // Worked out before the caller's pointer is cleared. A null handler is accepted, but the
    // address of the pointer itself must not be null.
    void *header = &static_cast<DownloadTask *>(*handler)->handler.header;
    *handler = nullptr;
    Class_Release(&header);
}

// The array is static and belongs to this module: callers must not free it, and count is required
// because the list has no end marker.
const char *const *DownloadTask_GetStatusKeys(size_t *count) {
    CHECK_POINTER(count);
    *count = std::size(kStatusKeys);
    return kStatusKeys;
}

void DownloadTask_RegisterTypes() {
    static constexpr TaskTypeDef kTypes[] = {
        {"Download", DownloadTask_Create, DownloadTask_AddRef, DownloadTask_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
