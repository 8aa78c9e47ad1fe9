// The repository task types. A repository task owns a repository and a private event queue, both driven on the
// task's worker thread: the configuration is made on the main thread while the worker waits, the actions (start,
// sync, stop, pause, resume) are posted to the private queue, and the repository's state changes come back as
// notifications and as steps posted to the main thread. The file check walks a metafile's list on a worker thread.
#include "workflow/tasks/repositorytasks.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "base/metafile.h"
#include "base/repository.h"
#include "base/storagefile.h"
#include "base/storagefilepiece.h"
#include "base/storagehttp.h"
#include "base/storagehttppiece.h"
#include "core/clocks.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/platform.h"
#include "core/signal.h"
#include "core/str.h"
#include "core/strexpand.h"
#include "core/thread.h"
#include "crypto/certstorei.h"
#include "crypto/certstorelist.h"
#include "net/analytics.h"
#include "net/webget.h"
#include "workflow/taskrequest.h"
#include "workflow/tasks/workerhandler.h"
#include "workflow/tasktypedef.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"

namespace {

constexpr const char *kSender = "Repository";
constexpr const char *kErrorStallTimeout = "RepositorySync_Error_StallTimeout";
constexpr const char *kErrorConfig = "Repository_ErrorSource_Config";
constexpr const char *kErrorMetaFile = "RepositoryFileCheck_Error_MetaFile";
constexpr const char *kStalledEvent = "RepositorySyncStalled";
constexpr double kStatusInterval = 1.0;

// Indexed by the repository's error source code, so the order of the rows ties a code to its name:
// 1 reads "Alias", 9 reads "Config", and 10 or -1 reads "Unknown" through NameOf. A new source
// code needs its row at the matching position.
constexpr const char *kSourceNames[] = {"Unknown",        "Alias",        "Catalog",       "MetaFileLocal",
                                        "MetaFileRemote", "StorageLocal", "StorageRemote", "StorageDelta",
                                        "StoragePending", "Config"};
// Indexed in the same way by request method code; the seven rows cover 0 to 6, so code 7 reads
// "Unknown".
constexpr const char *kMethodNames[] = {"UNKNOWN", "GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS"};

// N is deduced from the table passed in, so the bound follows the table when rows are added.
template <size_t N> const char *NameOf(const char *const (&names)[N], int32_t code) {
    // The sign is tested before the cast, because a negative code turned into size_t would become
    // a huge index.
    return code >= 0 && static_cast<size_t>(code) < N ? names[code] : "Unknown";
}

const char *SourceName(int32_t code) {
    return NameOf(kSourceNames, code);
}

const char *MethodName(int32_t code) {
    return NameOf(kMethodNames, code);
}

const char *PlatformKindName(int32_t code) {
    return Platform_GetErrorKindName(static_cast<uint32_t>(code));
}

// A number of a configuration dictionary: typed by a JSON reader, a text by a YAML one.
bool ReadNumber(Dictionary *dictionary, const char *key, double *value) {
    // The typed read comes first; a text value is parsed only when it fails.
    if (Dictionary_GetFloat64ByKey(dictionary, key, value))
        return true;
    const char *text = nullptr;
    if (!Dictionary_GetStringByKey(dictionary, key, &text) || text == nullptr)
        return false;
    const char *end = text + strlen(text);
    double parsed = 0;
    // from_chars ignores the locale and skips no leading blanks. The whole text must be a number:
    // "12.5" gives 12.5, while "", " 12" and "12 MB" are refused and the parsed value is not
    // stored.
    const auto [stop, error] = std::from_chars(text, end, parsed);
    if (error != std::errc() || stop != end || stop == text)
        return false;
    *value = parsed;
    return true;
}

// The macros a document a server sent may name: those the workflow defines for itself (the task's and its parents'
// macros, the workflow's, the application's named ones), never a value of this machine (its environment, user,
// folders, command line, registry, clock), a task's arguments or status, or where the workflow was read from.
constexpr const char *kLocalWorkflowMacros[] = {"workflowUrl", "workflowPath", "workflowDirectory"};

// Resolver handed to Str_ExpandDictionaryResolverOnly by the expand callback set in
// RepositoryTask_Create. It asks the task's macros, then the workflow's, then the application's;
// the first hit is appended to what value already holds, and false means that none of the three
// knows the name.
bool ResolveOwnMacro(void *context, const char *name, char *, std::string &value) {
    Task *task = static_cast<Task *>(context);
    std::string text;
    if (Task_LookupMacro(task, name, text)) {
        value += text;
        return true;
    }
    // Looks the name up in one table. A null table or a null value counts as not found, so the
    // search goes on; the text is appended by its stored length.
    const auto named = [&](Dictionary *macros) {
        const char *found = nullptr;
        size_t length = 0;
        if (macros == nullptr || !Dictionary_GetValueByKey(macros, name, &found, &length) || found == nullptr)
            return false;
        value.append(found, length);
        return true;
    };
    // The comparison ignores case, so "WORKFLOWURL" is held back from the workflow's table just
    // like "workflowUrl".
    const bool local = std::any_of(std::begin(kLocalWorkflowMacros), std::end(kLocalWorkflowMacros),
                                   [name](const char *each) { return Str_EqualNoCase(each, name); });
    Workflow *workflow = Task_GetWorkflow(task);
    if (!local && workflow != nullptr && named(Workflow_GetMacros(workflow)))
        return true;
    return named(WorkflowApp_GetMacros());
}

// ---- Repository tasks -----------------------------------------------------------------------------------------------

enum PhaseIndex { kCopy, kApply, kClean, kPhaseCount };
// Keys of the "phases" argument, in PhaseIndex order. The repository's own status names the last
// phase "cleanup", so Publish spells that key out and does not take it from here.
constexpr const char *kPhaseKeys[kPhaseCount] = {"copy", "apply", "clean"};
// Paths of the default weights in the application's configuration, also in PhaseIndex order;
// Prepare reads both tables with one index.
constexpr const char *kWeightPaths[kPhaseCount] = {"repository.copyWeight", "repository.applyWeight",
                                                   "repository.cleanWeight"};

// What is shown for one phase and how much it counts. Weights are relative, not percentages:
// Publish divides by the sum of those that apply, and a phase left at 0 does not move the
// progress.
struct Phase {
    std::string status;
    double weight = 0;
};

enum class Action : int32_t { Start, Sync, Stop, Pause, Resume };

// Data of a step on the private queue. The kind comes first and is compared with kActionStepKind
// before the action is read, so that data of another step is caught.
struct ActionStep {
    uint32_t kind;
    Action action;
};
constexpr uint32_t kActionStepKind = 0x5e7a0c11;

// The repository's last error as the worker read it, for the main thread to record.
struct ErrorStep {
    // Tag checked by RecordError before it reads the rest.
    uint32_t kind;
    int32_t source, type, code, codeEx;
    bool stalled;
    // Byte counts of the last published status, carried in the step so that the main thread need
    // not read the worker's dictionary.
    int64_t totalBytes, completeBytes;
};
constexpr uint32_t kErrorStepKind = 0x5e7a0c12;

// State of one repository task, shared between the main thread and the worker. What both may touch
// while the worker runs is atomic, or is handed over by a posted step or by the configured signal.
// The status dictionaries belong to the worker until Finish.
struct RepositoryTask : WorkerHandler {
    static constexpr uint32_t kClassId = REPOSITORYTASK_CLASS_ID;
    // Made in RepositoryTask_Create and released by Finish; the destructor releases it when Finish
    // has not.
    Repository *repository = nullptr;
    // Private queue for the actions. It exists from construction, so an action can be posted
    // before the worker runs; Work makes the worker its owner.
    EventQueue *queue = nullptr;
    // Copy of the application's configuration handed to the repository as its limits. Work
    // detaches it from the repository before it ends, and the destructor releases it.
    Dictionary *limits = nullptr;
    std::string failure; // the repository's failure, written by the worker before it posts RecordFailure
    // The status being built by Publish, empty between two calls.
    Dictionary *scratch = nullptr;
    // The status as last shown. Publish brings it level with scratch, and the callbacks of
    // WatchPublished note whether that changed anything.
    Dictionary *published = nullptr;
    // Exists just while Work waits for Configure, which sets it.
    Signal *configured = nullptr;
    // Instance identifiers of the task and the repository, the targets under which notifications
    // are observed and fired.
    std::string taskId;
    std::string repositoryId;
    std::string repositoryName; // the configured "repository" text, for the analytics event
    // Longest stall allowed before a run that is not a check is ended with an error; 0 or less
    // means no limit.
    double stallTimeout = 0;
    // Monotonic time before which an unforced Publish returns at once.
    double nextStatusTime = 0;
    Phase phases[kPhaseCount];
    bool checkMode = false;
    bool eraseMode = false;
    bool repair = false;
    // Set by the callbacks on published and taken back by Publish; both happen on the worker, so
    // it is no atomic.
    bool statusChanged = false;
    // Set by the worker when the repository turns out not installed or out of date; Finish reads
    // it to decide whether a successful run announces "UpToDate".
    std::atomic<bool> outOfDateSeen{false};
    // The task's error count as the main thread last left it, for the check's end on the worker.
    std::atomic<int32_t> taskErrors{0};
    // The identifiers the current stall recorded (main thread): the only ones its end takes back.
    std::vector<std::string> stallErrors;

    RepositoryTask() {
        queue = EventQueue_Create();
        EventQueue_SetName(queue, "RepositoryTask");
        limits = Dictionary_Create();
        // Keys of the limits match whatever their case.
        Dictionary_SetCaseSensitive(limits, false);
        scratch = Dictionary_Create();
        published = Dictionary_Create();
    }
    ~RepositoryTask();

    static bool Prepare(RepositoryTask *self);
    static void Work(RepositoryTask *self);
    static void Finish(RepositoryTask *self);
};

// Gets the handler back from the user pointer of a step, an observer or a repository callback.
RepositoryTask *Of(void *user) {
    return TaskHandler_Of<RepositoryTask>(user);
}

// ---- Steps on the worker's queue ----

void RunAction(void *user, void *data) {
    const ActionStep *step = static_cast<const ActionStep *>(data);
    // Checked before the action is used; a step with another tag was not posted by PostAction.
    CHECK_TAG(step, kActionStepKind, step->kind);
    RepositoryTask *self = Of(user);
    Repository *repository = self->repository;
    // Runs when the worker's queue is flushed, so the repository is driven from the thread that
    // owns it, whichever thread asked for the action.
    switch (step->action) {
    case Action::Start:
        Repository_ResetStatistics(repository);
        // A check may go on without a catalog; the other modes demand one.
        Repository_SetRequireCatalog(repository, !self->checkMode);
        Repository_SetActive(repository, true);
        // Erasing needs no refresh. The run then ends when the erase flag falls, which
        // OnStateChange answers with a stop.
        if (self->eraseMode) {
            Repository_SetErase(repository, true);
            break;
        }
        // A repair works on the configured path and the full file set, so changes of path and
        // masks are both switched off for it.
        Repository_SetAllowUpdatePath(repository, !self->repair);
        Repository_SetAllowMask(repository, !self->repair);
        Repository_SetRefresh(repository, true);
        break;
    case Action::Sync:
        // With neither flag set there is nothing to bring up to date and the run ends here. A
        // repair goes on regardless, since it is asked for even when the state looks current.
        if (!self->repair && (Repository_GetStateFlags(repository) &
                              (REPOSITORY_STATEFLAG_NOT_INSTALLED | REPOSITORY_STATEFLAG_OUT_OF_DATE)) == 0) {
            Repository_Stop(repository);
            break;
        }
        Repository_SetAllowUpdatePath(repository, !self->repair);
        Repository_SetAllowMask(repository, !self->repair);
        Repository_SetSync(repository, true);
        break;
    case Action::Stop:
        Repository_Stop(repository);
        break;
    case Action::Pause:
    case Action::Resume:
        // Pause and resume share one switch: Resume passes true, Pause passes false.
        Repository_SetActive(repository, step->action == Action::Resume);
        break;
    }
}

// Queues an action for the worker; callable from the main thread and from the worker's own
// callbacks. It takes effect when the worker next flushes the queue, not before this returns.
void PostAction(RepositoryTask *self, Action action) {
    const ActionStep step{kActionStepKind, action};
    EVENTQUEUE_POST(self->queue, self, &step, sizeof step, RunAction);
}

// ---- Steps on the main thread ----

// Records the repository's last error on the task: source, request method, web error, system error kind.
void RecordError(void *user, void *data) {
    const ErrorStep *step = static_cast<const ErrorStep *>(data);
    CHECK_TAG(step, kErrorStepKind, step->kind);
    RepositoryTask *self = Of(user);
    Task *task = self->task;
    // A completed task takes no more errors; the step may arrive after the end.
    if (Task_IsCompleted(task))
        return;
    // The count before and after brackets what this step added: with 2 errors before and 4 after,
    // entries 2 and 3 are its own.
    const int32_t before = Task_GetErrorCount(task);
    Task_AddSourceError(task, "Repository_ErrorSource", step->source, SourceName);
    Task_AddSourceError(task, "Repository_ErrorType", step->type, MethodName);
    if (step->code > 0)
        Task_AddSourceError(task, "WebGet_Error", step->code, WebGet_GetErrorName);
    // The meaning of codeEx depends on code: a system error kind here, a network failure below.
    if (step->code == WebError_OS)
        Task_AddSourceError(task, "Platform_Error", step->codeEx, PlatformKindName);
    // Which network failure it was: a refused connection, an unknown host, a TLS handshake against plain HTTP...
    if (step->code == WebError_Network)
        Task_AddSourceError(task, "Network_Error", step->codeEx, Repository_GetNetworkErrorName);
    const int32_t after = Task_GetErrorCount(task);
    if (step->stalled)
        for (int32_t index = before; index < after; ++index)
            self->stallErrors.emplace_back(Task_GetError(task, index));
    // Tells the worker. In a check this count ends the run: the loop in Work stops once it is
    // above zero.
    self->taskErrors.store(after);
    // The analytics event is for stalls alone, and not for a task that is an attribute of a
    // definition.
    if (!step->stalled || Task_IsDefinitionAttribute(task))
        return;
    // A fixed set of fields: the arguments can carry keys, request headers and tokens.
    Dictionary *properties = Dictionary_Create();
    // A task without a name or type is sent with an empty text, not a null.
    Dictionary_SetStringByKey(properties, "task", Task_GetName(task) != nullptr ? Task_GetName(task) : "");
    Dictionary_SetStringByKey(properties, "type", Task_GetTypeName(task) != nullptr ? Task_GetTypeName(task) : "");
    Dictionary_SetStringByKey(properties, "repository", self->repositoryName.c_str());
    Dictionary_SetStringByKey(properties, "errorSource", SourceName(step->source));
    Dictionary_SetInt64ByKey(properties, "errorCode", step->code);
    Dictionary_SetInt64ByKey(properties, "totalBytes", step->totalBytes);
    Dictionary_SetInt64ByKey(properties, "completeBytes", step->completeBytes);
    Analytics_AddEvent(kStalledEvent, properties);
    Dictionary_Release(&properties);
}

// The stall ended: its own identifiers go, every other error stays; a cancelled task keeps everything.
void ClearStallErrors(void *user, void *) {
    RepositoryTask *self = Of(user);
    Task *task = self->task;
    if (Task_IsCompleted(task) || Task_IsCancelled(task) || self->stallErrors.empty())
        return;
    // Matching is by text. With errors A, B, C and B recorded by the stall, A and C are kept in
    // their order.
    std::vector<std::string> kept;
    for (int32_t index = 0; index < Task_GetErrorCount(task); ++index) {
        // Copied into a string, as the list it comes from is cleared below and rebuilt from the
        // copies.
        const std::string error = Task_GetError(task, index);
        if (std::find(self->stallErrors.begin(), self->stallErrors.end(), error) == self->stallErrors.end())
            kept.push_back(error);
    }
    self->stallErrors.clear();
    // The list is rebuilt only if something was dropped; equal counts mean that it can stay as it
    // is.
    if (kept.size() != static_cast<size_t>(Task_GetErrorCount(task))) {
        Task_ClearErrors(task);
        for (const std::string &error : kept)
            Task_AddError(task, error.c_str());
    }
    // Stored even when nothing was dropped, so that the worker sees the count as it now stands.
    self->taskErrors.store(Task_GetErrorCount(task));
}

// The cause of a failure that ended the repository's work, in its own words naming the document, folder or URL and
// the rule or figure: the error after the identifiers, so that the page, the program's last line and a runner's
// output say it. Braces are written as %7B and %7D: a name a server chose is text, never a macro of this machine.
void RecordFailure(void *user, void *) {
    RepositoryTask *self = Of(user);
    Task *task = self->task;
    if (Task_IsCompleted(task))
        return;
    // Each brace grows to three characters: "{user}" becomes "%7Buser%7D".
    std::string text;
    for (const char c : self->failure)
        text += c == '{' ? "%7B" : c == '}' ? "%7D" : std::string(1, c);
    Task_AddError(task, text.c_str());
    self->taskErrors.store(Task_GetErrorCount(task));
}

// Called on the worker. It gathers the repository's last error and the published byte counts there
// and sends them as one step; a count that is not published stays 0.
void PostError(RepositoryTask *self, bool stalled) {
    ErrorStep step{kErrorStepKind, 0, 0, 0, 0, stalled, 0, 0};
    Repository_GetLastError(self->repository, &step.source, nullptr, &step.type, &step.code, &step.codeEx);
    Dictionary_GetInt64ByKey(self->published, "totalBytes", &step.totalBytes);
    Dictionary_GetInt64ByKey(self->published, "completeBytes", &step.completeBytes);
    EVENTQUEUE_POST(nullptr, self, &step, sizeof step, RecordError);
}

// The configuration, made on the main thread while the worker waits on the signal.
void Configure(void *user, void *) {
    RepositoryTask *self = Of(user);
    Task *task = self->task;
    // Cleared first, so that the limits hold the current configuration alone; without one they
    // stay empty.
    Dictionary_Clear(self->limits);
    if (Dictionary *global = WorkflowApp_GetConfig())
        Dictionary_Merge(self->limits, global, DictionaryMerge_Overwrite);
    Repository_SetLimits(self->repository, self->limits);
    // The repository's meters become children of the application's, local to local and remote to
    // remote.
    MeterPair_SetParent(Repository_GetLocalMeter(self->repository), WorkflowApp_GetLocalMeter());
    MeterPair_SetParent(Repository_GetRemoteMeter(self->repository), WorkflowApp_GetRemoteMeter());
    // Makes the first status due at once, without waiting for an interval to pass.
    self->nextStatusTime = Time_GetMonotonic();
    // Macros are expanded in a copy, which leaves the task's own arguments as they were written.
    Dictionary *configuration = Dictionary_Create();
    Dictionary_Merge(configuration, Task_GetArgs(task), DictionaryMerge_Overwrite);
    Task_ExpandDictionary(task, configuration);
    const char *name = nullptr;
    // Read after the expansion, so the analytics event names the repository with its macros
    // replaced.
    if (Dictionary_GetStringByKey(configuration, "repository", &name) && name != nullptr)
        self->repositoryName = name;
    const bool ready = Repository_Configure(self->repository, configuration);
    Dictionary_Release(&configuration);
    // Queued before the signal is set, so the action is already waiting when the worker starts to
    // pump. A configuration that failed gets Stop, which lets the loop in Work end in the usual
    // way and report the error.
    PostAction(self, ready ? Action::Start : Action::Stop);
    // Must stay last: from here the worker goes on, uses the repository and closes the signal.
    SIGNAL_SET(self->configured, true);
}

// ---- The repository's callbacks (worker thread) ----

void FireCheck(RepositoryTask *self, const char *notification, bool check) {
    // The information tells observers whether the finding comes from a check or from a run that
    // also changes files. The notification is fired with the repository's identifier as its
    // target.
    Dictionary *info = Dictionary_Create();
    Dictionary_SetBooleanByKey(info, "check", check);
    NotificationCenter_Fire(kSender, notification, self->repositoryId.c_str(), info);
    Dictionary_Release(&info);
}

// Turns changes of the repository's state into the next step of the run: the end of a refresh
// leads to a sync or a stop, the end of a sync or an erase leads to a stop, and a stall records
// errors that its end takes back.
void OnStateChange(Repository *repository, void *user, uint32_t oldFlags, uint32_t newFlags) {
    RepositoryTask *self = Of(user);
    // Once a stop is under way, the flags that fall because of it must not start a sync or record
    // a stall.
    if ((Repository_GetActionFlags(repository) & REPOSITORY_ACTIONFLAG_STOP) != 0)
        return;
    // Bits set now and not before, and the reverse. From old 0110 to new 0011, rising is 0001 and
    // falling is 0100.
    const uint32_t rising = newFlags & ~oldFlags;
    const uint32_t falling = oldFlags & ~newFlags;
    if ((falling & REPOSITORY_STATEFLAG_REFRESH) != 0) {
        // Synchronising needs the catalog, and nothing follows a failure that ended the refresh.
        if ((newFlags & REPOSITORY_STATEFLAG_CATALOG) == 0 || !Repository_GetFailure(repository).empty()) {
            Repository_Stop(repository);
            return;
        }
        // Posted, not called, so that the rest of this callback, with its "OutOfDate"
        // notifications, runs before the repository is told to sync or stop.
        PostAction(self, self->checkMode ? Action::Stop : Action::Sync);
    }
    // Both bits may rise in one change; each then fires its own notification.
    for (const uint32_t bit : {REPOSITORY_STATEFLAG_NOT_INSTALLED, REPOSITORY_STATEFLAG_OUT_OF_DATE}) {
        if ((rising & bit) == 0)
            continue;
        self->outOfDateSeen.store(true);
        FireCheck(self, "OutOfDate", self->checkMode);
    }
    // No return here: a stall that rises or falls in the same change is still handled below.
    if ((falling & (REPOSITORY_STATEFLAG_SYNC | REPOSITORY_STATEFLAG_ERASE)) != 0)
        Repository_Stop(repository);
    if ((rising & REPOSITORY_STATEFLAG_STALLED) != 0)
        PostError(self, true);
    if ((falling & REPOSITORY_STATEFLAG_STALLED) != 0) {
        const uint32_t kind = 0;
        EVENTQUEUE_POST(nullptr, self, &kind, sizeof kind, ClearStallErrors);
    }
}

// ---- Status ----

double ProgressOf(Dictionary *status, const char *key) {
    // A phase that is missing from the status, or has no progress, counts as 0; other values are
    // held between 0 and 1 so that one phase cannot outweigh its share.
    Dictionary *phase = nullptr;
    double progress = 0;
    if (Dictionary_GetDictionaryByKey(status, key, &phase) && phase != nullptr)
        Dictionary_GetFloat64ByKey(phase, "progress", &progress);
    return std::clamp(progress, 0.0, 1.0);
}

// Whether the run ended well, as far as the worker can tell: the final publication shows 1 only then. A failure that
// ended the repository's work counts at once: its errors reach the task on the main thread only after that
// publication.
bool Succeeded(RepositoryTask *self) {
    return !Task_IsCancelled(self->task) && !WorkerTask_HasError(self->worker) && self->taskErrors.load() == 0 &&
           Repository_GetFailure(self->repository).empty();
}

// Builds the status in scratch, works out the overall progress and syncs the result into
// published. Unforced calls come with every turn of the loop in Work and mostly return at the time
// test; the forced call is the final one, after the loop.
void Publish(RepositoryTask *self, bool forced) {
    const double now = Time_GetMonotonic();
    if (!forced && now < self->nextStatusTime)
        return;
    Repository *repository = self->repository;
    // The final status is sent whatever the time, so the meters are brought up to date for it
    // first.
    if (forced) {
        MeterPair_Update(Repository_GetRemoteMeter(repository));
        MeterPair_Update(Repository_GetLocalMeter(repository));
    }
    Dictionary *status = self->scratch;
    Dictionary_SetStringByKey(status, "task", self->taskId.c_str());
    // The repository's own status goes in first; the overall values set further down are added to
    // it.
    Repository_GetStatus(repository, status);
    const uint32_t state = Repository_GetStateFlags(repository);
    const uint32_t actions = Repository_GetActionFlags(repository);
    const Phase &copy = self->phases[kCopy], &apply = self->phases[kApply], &clean = self->phases[kClean];
    const bool hasApply = Repository_HasApplyCopy(repository);
    // An erase consists of cleaning, so it counts the clean weight even when cleanup is not
    // enabled.
    const bool hasClean = self->eraseMode || Repository_IsCleanupEnabled(repository);
    const bool copying = (state & REPOSITORY_STATEFLAG_COPYING) != 0;
    const bool applying = (state & REPOSITORY_STATEFLAG_APPLYING) != 0;
    const bool cleaning = (state & (REPOSITORY_STATEFLAG_LOCAL_CLEANING | REPOSITORY_STATEFLAG_PENDING_CLEANING)) != 0;
    // A finished phase adds its full weight, a running one its share. With weights 8, 1 and 1, all
    // in use, and the copy half done, done is 4 of 10 and the progress 0.4.
    double total = 0, done = 0;
    if (!self->eraseMode) {
        // Apply counts just for a repository that has an apply copy; otherwise its weight would
        // keep the sum from being reached.
        total = copy.weight + (hasApply ? apply.weight : 0);
        if (Repository_IsCopyDone(repository))
            done += copy.weight;
        else if (copying)
            done += copy.weight * ProgressOf(status, "copy");
        if (hasApply && Repository_IsApplyDone(repository))
            done += apply.weight;
        else if (hasApply && applying)
            done += apply.weight * ProgressOf(status, "apply");
    }
    if (hasClean) {
        total += clean.weight;
        if (Repository_IsCleanDone(repository))
            done += clean.weight;
        else if (cleaning)
            done += clean.weight * ProgressOf(status, "cleanup");
    }
    std::string text;
    int64_t totalBytes = 0, completeBytes = 0, remainingBytes = 0;
    double remainingTime = -1;
    // Takes the text and figures of a running phase. Called for copy, apply and cleanup in that
    // order, so a later phase overrides an earlier one when they overlap; an empty text or a
    // missing value leaves what was there.
    const auto take = [&](const Phase &phase, const char *key, bool bytes) {
        if (!phase.status.empty())
            text = phase.status;
        Dictionary *values = nullptr;
        if (!Dictionary_GetDictionaryByKey(status, key, &values) || values == nullptr)
            return;
        // Cleaning passes false, so the byte counts of a copy or apply running beside it survive.
        if (bytes) {
            Dictionary_GetInt64ByKey(values, "bytesTotal", &totalBytes);
            Dictionary_GetInt64ByKey(values, "bytesComplete", &completeBytes);
            Dictionary_GetInt64ByKey(values, "bytesRemaining", &remainingBytes);
        }
        Dictionary_GetFloat64ByKey(values, "remainingTime", &remainingTime);
    };
    if (copying)
        take(copy, "copy", true);
    if (applying)
        take(apply, "apply", true);
    if (cleaning)
        take(clean, "cleanup", false);
    // Weights that add up to nothing give no progress rather than a division by zero.
    double progress = total > 0 ? std::min(0.99, done / total) : 0;
    // The cap of 0.99 above keeps 1 for this case: all phases done still show 0.99 until the final
    // call finds that the run succeeded.
    if (forced && Succeeded(self))
        progress = 1;
    // Empty when no running phase has a text; likewise the remaining time stays -1 when no phase
    // supplies one.
    Dictionary_SetStringByKey(status, "status", text.c_str());
    Dictionary_SetBooleanByKey(status, "paused", (state & REPOSITORY_STATEFLAG_PAUSED) != 0);
    Dictionary_SetBooleanByKey(status, "active", (actions & REPOSITORY_ACTIONFLAG_ACTIVE) != 0);
    Dictionary_SetBooleanByKey(status, "canPauseResume",
                               (state & (REPOSITORY_STATEFLAG_SYNC | REPOSITORY_STATEFLAG_PAUSED)) != 0);
    Dictionary_SetFloat64ByKey(status, "progress", progress);
    Dictionary_SetInt64ByKey(status, "totalBytes", totalBytes);
    Dictionary_SetInt64ByKey(status, "completeBytes", completeBytes);
    Dictionary_SetInt64ByKey(status, "remainingBytes", remainingBytes);
    Dictionary_SetFloat64ByKey(status, "remainingTime", remainingTime);
    Dictionary_SetBooleanByKey(status, "supportResume", true);
    Dictionary_SetBooleanByKey(status, "supportPause", true);
    // The callbacks of WatchPublished run inside this call and set statusChanged for a value that
    // was added, removed or changed.
    Dictionary_Sync(self->published, status, nullptr, nullptr);
    // However many values changed, one notification goes out; a status equal to the last one sends
    // none.
    if (self->statusChanged) {
        self->statusChanged = false;
        NotificationCenter_FireAfterDelay(kSender, "Status", self->repositoryId.c_str(), 0, self->published);
    }
    // Counted from this call and not from the time it was due, so late calls do not bunch up.
    self->nextStatusTime = now + kStatusInterval;
    // Emptied so that a key the repository no longer reports is absent next time, and the sync can
    // drop it from published.
    Dictionary_Clear(status);
}

// The three callbacks do nothing but mark the status as changed. Their user pointer is the handler
// as WatchPublished passed it, so a plain cast gets it back.
bool OnPublishedRemove(Dictionary *, DictionaryItem *, void *user, const char *) {
    static_cast<RepositoryTask *>(user)->statusChanged = true;
    return true;
}

bool OnPublishedAdd(Dictionary *, DictionaryItem *, void *user, const char *, const char *) {
    static_cast<RepositoryTask *>(user)->statusChanged = true;
    return true;
}

bool OnPublishedChange(Dictionary *, DictionaryItem *, void *user, const char *, const char *, int32_t) {
    static_cast<RepositoryTask *>(user)->statusChanged = true;
    return true;
}

// Switches the three callbacks together. They are on while the loop in Work runs and off before
// the worker ends, so later use of published does not write to statusChanged.
void WatchPublished(RepositoryTask *self, bool watch) {
    void *user = watch ? self : nullptr;
    Dictionary_SetRemoveCallback(self->published, user, watch ? OnPublishedRemove : nullptr);
    Dictionary_SetAddCallback(self->published, user, watch ? OnPublishedAdd : nullptr);
    Dictionary_SetChangeCallback(self->published, user, watch ? OnPublishedChange : nullptr);
}

// ---- Notifications observed (main thread) ----

bool OnPause(void *user, const char *, const char *, const char *, Dictionary *) {
    // Observers run on the main thread; the repository belongs to the worker, so the request goes
    // through its queue.
    PostAction(Of(user), Action::Pause);
    return true;
}

bool OnResume(void *user, const char *, const char *, const char *, Dictionary *) {
    PostAction(Of(user), Action::Resume);
    return true;
}

// Receives the status that Publish fired for this task's own repository and puts it on the task,
// unless the task has completed.
bool OnRepositoryStatus(void *user, const char *, const char *, const char *, Dictionary *info) {
    RepositoryTask *self = Of(user);
    if (info != nullptr && !Task_IsCompleted(self->task))
        Task_UpdateStatus(self->task, info);
    return true;
}

// One observed notification. ofTask chooses the target: the task's identifier when true, the
// repository's when false.
struct Observed {
    const char *sender;
    const char *notification;
    bool ofTask;
    NotificationObserver function;
};
// Pause and resume are heard under both identifiers, so a caller that knows just the task or just
// the repository can use either.
constexpr Observed kObserved[] = {
    {"Task", "Pause", true, OnPause},
    {"Task", "Resume", true, OnResume},
    {kSender, "Pause", false, OnPause},
    {kSender, "Resume", false, OnResume},
    {kSender, "Status", false, OnRepositoryStatus},
};

// Adds or removes the whole table with the same arguments, so that a removal matches what was
// added. Both identifiers must be set before the first call and not change afterwards.
void Observe(RepositoryTask *self, bool observe) {
    for (const Observed &row : kObserved) {
        const char *target = row.ofTask ? self->taskId.c_str() : self->repositoryId.c_str();
        if (observe)
            NotificationCenter_AddInstanceObserver(row.sender, row.notification, target, self, row.function);
        else
            NotificationCenter_RemoveInstanceObserver(row.sender, row.notification, target, self, row.function);
    }
}

RepositoryTask::~RepositoryTask() {
    // Observers go first: one that ran later would post a new step to the queue that is about to
    // be emptied and released.
    Observe(this, false);
    // No step of ours may run once the handler is gone.
    EventQueue_RemoveUser(queue, this);
    EventQueue_Release(&queue);
    // Taken off before published is released, since the callbacks write to this object.
    WatchPublished(this, false);
    Dictionary_Release(&limits);
    Dictionary_Release(&scratch);
    Dictionary_Release(&published);
    if (repository != nullptr)
        Class_Release(&repository);
}

// ---- The WorkerTask steps ----

bool RepositoryTask::Prepare(RepositoryTask *self) {
    // Reads the modes, phases, stall times and callbacks from the task's arguments. Work and
    // Configure rely on the modes being settled here.
    Task *task = self->task;
    // A check is asked for by the task type or by the "check" argument, so a sync with that
    // argument behaves as a check.
    self->checkMode = Task_IsType(task, "RepositoryCheck") || Task_GetArgBoolDefault(task, "check", false);
    self->eraseMode = Task_IsType(task, "RepositoryErase");
    self->repair = Task_GetArgBoolDefault(task, "repair", false);
    Dictionary *global = WorkflowApp_GetConfig();
    for (int32_t index = 0; index < kPhaseCount; ++index) {
        Phase &phase = self->phases[index];
        phase.status.clear();
        phase.weight = 0;
        // The configuration gives the default weights; the "phases" argument replaces them below,
        // phase by phase and value by value. With a configured copy weight of 8 and a given one of
        // "4", the copy weighs 4 and the other phases keep theirs.
        if (global != nullptr)
            Dictionary_GetFloat64ByPath(global, kWeightPaths[index], &phase.weight);
    }
    Dictionary *given = nullptr;
    if (Dictionary_GetDictionaryByKey(Task_GetArgs(task), "phases", &given) && given != nullptr) {
        // Expanded in a copy, so the argument itself keeps its macros.
        Dictionary *phases = Dictionary_Create();
        Dictionary_Merge(phases, given, DictionaryMerge_Overwrite);
        Task_ExpandDictionary(task, phases);
        for (int32_t index = 0; index < kPhaseCount; ++index) {
            Dictionary *entry = nullptr;
            if (!Dictionary_GetDictionaryByKey(phases, kPhaseKeys[index], &entry) || entry == nullptr)
                continue;
            const char *text = nullptr;
            if (Dictionary_GetStringByKey(entry, "status", &text) && text != nullptr)
                self->phases[index].status = text;
            double weight = 0;
            // An unreadable or missing weight leaves the configured one in place.
            if (ReadNumber(entry, "weight", &weight))
                self->phases[index].weight = weight;
        }
        Dictionary_Release(&phases);
    }
    double stallTime = 0;
    // A check waits twice as long before it counts as stalled. For a check the stall is also the
    // end: its recorded errors make the loop in Work stop.
    if (!Task_GetArgNumber(task, "stallTime", &stallTime))
        stallTime = self->checkMode ? 60 : 30;
    Repository_SetStallTime(self->repository, stallTime);
    // Without the argument there is no limit, and the test in Work is switched off by the 0.
    if (!Task_GetArgNumber(task, "stallTimeout", &self->stallTimeout))
        self->stallTimeout = 0;
    // The task decides for each URL whether it needs authentication. The text is passed with its
    // length, so no terminating null is assumed.
    Repository_SetAuthenticateCallback(
        self->repository, task, [](Repository *, void *user, const char *url, size_t length) {
            return Task_NeedsAuthentication(static_cast<Task *>(user), std::string_view(url, length));
        });
    if (CertStoreList *stores = Task_GetCertStoreList(task)) {
        CertStoreInterface *store = CertStoreList_GetInterface(stores);
        Repository_SetCertStore(self->repository, store);
        // Gives back the reference taken two lines above; the repository has been handed the store
        // by then.
        CertStoreInterface_Release(&store);
    }
    return true;
}

// Runs the repository on the worker from configuration to shutdown. It takes ownership of queue
// and repository, waits for Configure, pumps until the repository has nothing left to do, then
// reports errors, the final status and the shutdown, in that order.
void RepositoryTask::Work(RepositoryTask *self) {
    Repository *repository = self->repository;
    const uint32_t thread = Thread_GetCurrentId();
    // Ownership must be set before Configure is posted, since that step already puts an action on
    // the queue.
    EventQueue_SetOwnerThread(self->queue, thread);
    Repository_SetOwnerThread(repository, thread);
    Repository_SetEventQueue(repository, self->queue);

    self->configured = Signal_Create();
    const uint32_t kind = 0;
    EVENTQUEUE_POST(nullptr, self, &kind, sizeof kind, Configure);
    bool signalled = false;
    // Waits without a time limit: the main thread must get round to Configure before this task can
    // go on.
    SIGNAL_WAIT(self->configured, &signalled, -1);
    Signal_Close(&self->configured);

    // Set after the configuration, so state changes made while configuring do not reach
    // OnStateChange; the queued action runs later, inside the loop.
    Repository_SetStateChangeCallback(repository, self, OnStateChange);
    WatchPublished(self, true);
    for (;;) {
        // The pump flushes the private queue and ticks, and waits at most 1 ms on the wake signal only when the
        // tick moved nothing, so a busy sync never sleeps between its steps.
        Thread_ProcessEvents();
        // False ends the loop. After a stop it is this call that decides when the repository has
        // wound down.
        if (!Repository_Pump(repository, 1))
            break;
        Publish(self, false);
        // While stopping, the loop still pumps and publishes but no longer looks for stalls or
        // errors, so a stop is not requested again.
        if ((Repository_GetActionFlags(repository) & REPOSITORY_ACTIONFLAG_STOP) != 0)
            continue;
        if (self->checkMode) {
            // The count rises when the main thread records a stall, or when the task is cancelled.
            // Either ends a check, which therefore never reaches the stallTimeout test below.
            if (self->taskErrors.load() > 0) {
                Repository_Log(repository, "Maximum timeout reached for check");
                PostError(self, false);
                Repository_Stop(repository);
            }
            continue;
        }
        double stalled = 0;
        // The stall time is read from the published status, so it can lag by one status interval.
        // With a limit of 120, a published 120 goes on and 121 stops the run.
        if (self->stallTimeout > 0 && Dictionary_GetFloat64ByKey(self->published, "stallTime", &stalled) &&
            stalled > 0 && stalled > self->stallTimeout) {
            WorkerTask_SetError(self->worker, "%s", kErrorStallTimeout);
            Repository_Stop(repository);
        }
    }
    // A configuration error gets its own identifier; otherwise a failure is recorded with its
    // source and its text. The two cases exclude each other.
    int32_t source = 0;
    Repository_GetLastError(repository, &source, nullptr, nullptr, nullptr, nullptr);
    if (source == RepositoryErrorSource_Config)
        WorkerTask_SetError(self->worker, "%s", kErrorConfig);
    else if (const std::string failure = Repository_GetFailure(repository); !failure.empty()) {
        PostError(self, false); // recorded before the finish, which is posted after it
        self->failure = failure; // read by the event, which the queue orders after this write
        EVENTQUEUE_POST(nullptr, self, nullptr, 0, RecordFailure);
    }
    // Comes after the errors are set, because Succeeded looks at them to choose between 1 and a
    // progress of at most 0.99.
    Publish(self, true);
    NotificationCenter_Fire(kSender, "Shutdown", self->repositoryId.c_str(), nullptr);
    // From here the repository and published no longer call into this object or refer to its
    // limits.
    WatchPublished(self, false);
    Repository_SetStateChangeCallback(repository, nullptr, nullptr);
    Repository_SetLimits(repository, nullptr);
    // Completions still due run here; retries timed for later are dropped with the queue.
    for (int32_t round = 0; round < 100 && !EventQueue_Flush(self->queue); ++round) {
    }
}

// Takes the last status, then completes the task: cancelled, as a check with an outcome, or as a
// plain run. Each path releases the repository before it completes the task.
void RepositoryTask::Finish(RepositoryTask *self) {
    Task *task = self->task;
    // The last publication may still wait in the notification queue: the task takes it now.
    if (!Task_IsCompleted(task) && Dictionary_GetCount(self->published) > 0)
        Task_UpdateStatus(task, self->published);
    // A cancelled task completes as it is; an error left by the worker is not added to it.
    if (Task_IsCancelled(task)) {
        Class_Release(&self->repository);
        Task_Complete(task, nullptr);
        return;
    }
    const std::string error = WorkerTask_GetError(self->worker);
    // Added before the error counts below are tested, so a run that failed on the worker gets
    // neither an outcome nor "UpToDate".
    if (!error.empty())
        Task_AddError(task, error.c_str());
    if (Task_GetErrorCount(task) == 0 && self->checkMode) {
        // Stays 0 when the status has no "stateFlags", which reads as up to date.
        int64_t flags = 0;
        Dictionary_GetInt64ByKey(self->published, "stateFlags", &flags);
        const char *outcome = "upToDate";
        // Not installed is tested first: with both flags set the outcome is "install", not
        // "update".
        if ((flags & REPOSITORY_STATEFLAG_NOT_INSTALLED) != 0)
            outcome = "install";
        else if ((flags & REPOSITORY_STATEFLAG_OUT_OF_DATE) != 0)
            outcome = "update";
        else
            FireCheck(self, "UpToDate", true);
        Class_Release(&self->repository);
        TaskHandler_RunOutcome(task, outcome);
        return;
    }
    // Announced after a sync that had found something out of date and ended without errors; a run
    // that found nothing to do stays silent.
    if (Task_GetErrorCount(task) == 0 && self->outOfDateSeen.load())
        FireCheck(self, "UpToDate", false);
    Class_Release(&self->repository);
    Task_Complete(task, nullptr);
}

// The cancel callback of the worker. It records the cancellation once and stops the repository
// through its queue.
bool Cancel(RepositoryTask *self) {
    Task *task = self->task;
    if (!Task_IsCancelled(task))
        Task_AddError(task, Task_Error_Cancelled);
    // Lets the worker see the cancellation as an error, which by itself ends a check even when no
    // stop is posted below.
    self->taskErrors.store(Task_GetErrorCount(task));
    // With "allowPartial" false no stop is posted: a sync already running goes on to its end, and
    // Finish then completes the task as cancelled.
    if (Task_GetArgBoolDefault(task, "allowPartial", true))
        PostAction(self, Action::Stop);
    return true;
}

// The storage kinds a repository's configuration may name, registered once for the process.
void RegisterStorageKinds() {
    // A local static is initialised once, even if several threads arrive together, so the later
    // calls made for each new task do nothing.
    static const bool registered = [] {
        Storage_RegisterBackendOps(StorageKind::File, StorageFile_GetOps());
        Storage_RegisterBackendOps(StorageKind::FilePiece, StorageFilePiece_GetOps());
        Storage_RegisterBackendOps(StorageKind::HTTP, StorageHTTP_GetOps());
        Storage_RegisterBackendOps(StorageKind::HTTPPiece, StorageHTTPPiece_GetOps());
        return true;
    }();
    (void)registered;
}

// ---- RepositoryFileCheck --------------------------------------------------------------------------------------------

struct RepositoryFileCheckTask : WorkerHandler {
    static constexpr uint32_t kClassId = REPOSITORYFILECHECKTASK_CLASS_ID;
    std::string metafile;
    std::string path;
    // Whether modified times are compared besides existence and size.
    bool timestamp = true;
    // The worker's verdict, read by Finish. It starts as false and is set at the end of a
    // completed walk.
    bool valid = false;

    static bool Prepare(RepositoryFileCheckTask *self);
    static void Work(RepositoryFileCheckTask *self);
    static void Finish(RepositoryFileCheckTask *self);
};

bool RepositoryFileCheckTask::Prepare(RepositoryFileCheckTask *self) {
    // Both arguments are required; a missing one ends the preparation before anything is read.
    if (!WorkerTask_RequireArg(self->worker, "metafile") || !WorkerTask_RequireArg(self->worker, "path"))
        return false;
    Task *task = self->task;
    self->metafile = Task_GetArgString(task, "metafile").value_or("");
    self->path = Task_GetArgString(task, "path").value_or("");
    self->timestamp = Task_GetArgBoolDefault(task, "timestamp", true);
    Task_Log(task, "Checking repository files - %s", self->path.c_str());
    return true;
}

// The whole file as text; false unless every byte was read.
bool ReadWholeFile(const std::string &path, std::string *text) {
    File *file = File_Create();
    bool ok = File_Open(file, path.c_str(), FileMode_Read | FileMode_ShareRead);
    const int64_t length = ok ? File_GetLength(file) : -1;
    // The limit keeps the length within the 32-bit counts used for reading, with room for the
    // spare byte below.
    ok = ok && length >= 0 && length < INT32_MAX;
    int64_t done = 0;
    if (ok) {
        text->assign(static_cast<size_t>(length) + 1, '\0');
        int32_t count = 0;
        // A read may return less than asked for: a file of 10 bytes can come as 6 and then 4. A
        // failed or empty read ends the loop, and the final comparison reports the shortfall.
        while (done < length && File_Read(file, text->data() + done, static_cast<uint32_t>(length - done), &count) &&
               count > 0)
            done += count;
        // Cuts the spare byte and whatever was not read, so the size is the number of bytes that
        // came from the file.
        text->resize(static_cast<size_t>(done));
    }
    File_Close(file);
    File_Release(&file);
    return ok && done == length;
}

// Examines one listed file; false when it does not match or the entry is unusable (then with the error text).
bool Examine(RepositoryFileCheckTask *self, Dictionary *entry) {
    Task *task = self->task;
    const char *name = nullptr;
    double size = 0;
    // An unusable entry sets the worker's error, while a file that differs is just logged; the
    // first fails the task, the second gives the outcome "notValid".
    if (!Dictionary_GetStringByKey(entry, "name", &name) || name == nullptr || !ReadNumber(entry, "size", &size)) {
        Task_Log(task, "Invalid metafile format (%s)", "missing name or size");
        WorkerTask_SetError(self->worker, "%s", kErrorMetaFile);
        return false;
    }
    // A name may not probe outside the folder.
    if (!MetaFile_IsSafeName(name)) {
        Task_Log(task, "Invalid metafile format (%s)", "name outside the folder");
        WorkerTask_SetError(self->worker, "%s", kErrorMetaFile);
        return false;
    }
    std::string full = self->path;
    File_FixPath(full, true);
    full += name;
    if (!File_Exists(full.c_str())) {
        Task_Log(task, "File does not exist - %s", full.c_str());
        return false;
    }
    // Compared as whole numbers, since the list's size is read as a double.
    const long long expected = static_cast<long long>(size);
    const long long actual = File_GetSize(full.c_str());
    if (actual != expected) {
        Task_Log(task, "File size does not match - %s (%lli:%lli)", full.c_str(), expected, actual);
        return false;
    }
    if (!self->timestamp)
        return true;
    double mtime = 0;
    if (!ReadNumber(entry, "mtime", &mtime)) {
        Task_Log(task, "Invalid metafile format (%s)", "missing mtime");
        WorkerTask_SetError(self->worker, "%s", kErrorMetaFile);
        return false;
    }
    // Both times are cut to whole seconds: a file modified at 1700000000.75 matches a listed
    // 1700000000.
    const long long listed = static_cast<long long>(mtime);
    double modified = 0;
    if (!File_GetModifiedTime(full.c_str(), &modified) || static_cast<long long>(modified) != listed) {
        Task_Log(task, "File modified time does not match - %s (%lli:%.0f)", full.c_str(), listed, modified);
        return false;
    }
    return true;
}

// Reads and parses the metafile, then examines its files one by one until the first that does not
// match.
void RepositoryFileCheckTask::Work(RepositoryFileCheckTask *self) {
    Task *task = self->task;
    self->valid = false;
    std::string text;
    Dictionary *document = Dictionary_Create();
    // Points into the document, which is therefore released after the walk and not before.
    Dictionary *files = nullptr;
    // Evaluated left to right, each step needing the one before: read, parse as signed JSON, find
    // "files", and make sure it is not empty. An empty list is an error, not a success, and also
    // keeps the division below from zero.
    if (!ReadWholeFile(self->metafile, &text) || !Task_ParseSignedJson(task, text.data(), text.size(), document) ||
        !Dictionary_GetListByKey(Dictionary_Unwrap(document), "files", &files) || files == nullptr ||
        Dictionary_GetCount(files) == 0) {
        WorkerTask_SetError(self->worker, "%s", kErrorMetaFile);
        Dictionary_Release(&document);
        return;
    }
    const uint32_t count = Dictionary_GetCount(files);
    bool valid = true;
    uint32_t examined = 0;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(files, &item); more; more = Dictionary_GetNextItem(files, item, &item)) {
        // Counts skipped entries too, as the total does, so the progress stays in step: the third
        // of four entries gives 0.75.
        ++examined;
        if (Dictionary_GetItemType(files, item) != DictionaryType_Dictionary)
            continue;
        Dictionary *entry = nullptr;
        Dictionary_GetItemChild(files, item, &entry);
        // Cancellation is looked at after each examined file; a walk that was cut short counts as
        // not valid.
        if (entry == nullptr || !Examine(self, entry) || self->cancelled.load() != 0) {
            valid = false;
            break;
        }
        WorkerHandler_PostProgress(self, static_cast<double>(examined) / count);
    }
    self->valid = valid;
    Dictionary_Release(&document);
}

void RepositoryFileCheckTask::Finish(RepositoryFileCheckTask *self) {
    // Completes the progress for both outcomes, valid or not, but leaves it where it was after an
    // error or a cancellation.
    if (!Task_IsCancelled(self->task) && !WorkerTask_HasError(self->worker))
        Task_SetProgress(self->task, 1);
    WorkerHandler_FinishWithOutcome(self, self->valid ? "valid" : "notValid");
}

} // namespace

void *RepositoryTask_Create(Task *task) {
    RepositoryTask *self = WorkerHandler_New<RepositoryTask>(task);
    if (self == nullptr)
        return nullptr;
    RegisterStorageKinds();
    // The callback gets the handler as a plain pointer, turned back by TaskHandler_Of.
    WorkerTask_SetCancelCallback(self->worker, self,
                                 [](WorkerTask *, void *user) { return Cancel(TaskHandler_Of<RepositoryTask>(user)); });
    // Both identifiers are needed by Observe below, so the repository is created and named before
    // the observers are added.
    self->taskId = Class_ConvertToInstanceId(task);
    self->repository = Repository_Create();
    self->repositoryId = Class_ConvertToInstanceId(self->repository);
    Repository_SetLogCallback(self->repository, task, Task_PrintLine);
    // Documents the repository reads are expanded with ResolveOwnMacro alone, unlike the task's
    // own arguments, which Task_ExpandDictionary handles.
    Repository_SetExpandCallback(self->repository, task, [](Repository *, void *user, Dictionary *document) {
        Str_ExpandDictionaryResolverOnly(document, user, ResolveOwnMacro);
    });
    // Last, when queue, repository and identifiers are in place, since a notification may arrive
    // as soon as the observers are added.
    Observe(self, true);
    return self;
}

void *RepositoryFileCheckTask_Create(Task *task) {
    return WorkerHandler_New<RepositoryFileCheckTask>(task);
}

void RepositoryTasks_RegisterTypes() {
    // Four types share one handler. Prepare tells "RepositoryCheck" and "RepositoryErase" apart by
    // name; "RepositorySync" and "RepositoryTask" take the same path, steered by their arguments.
    static constexpr TaskTypeDef kTypes[] = {
        {"RepositoryCheck", RepositoryTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"RepositoryFileCheck", RepositoryFileCheckTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"RepositorySync", RepositoryTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"RepositoryErase", RepositoryTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"RepositoryTask", RepositoryTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
