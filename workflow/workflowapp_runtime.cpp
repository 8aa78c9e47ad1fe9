// The workflow application's start and end with its notification endpoint, the analytics events of finished tasks,
// the main-loop step, its once-a-second meter statistics, shutdown (at once, deferred until running tasks end, or left
// to the other process), bandwidth limits, worker exit, and the restart and implode requests that the host carries out
// at exit.
#include "workflow/workflowapp_runtime.h"

#include <optional>
#include <string>

#include "core/check.h"
#include "core/clocks.h"
#include "core/cmdline.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/interop.h"
#include "core/log.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "core/thread.h"
#include "net/webcachestore.h"
#include "net/webpool.h"
#include "workflow/notificationep.h"
#include "workflow/task.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowrun.h"
#include "workflow/workflowservices.h"

namespace {

// OnShutdownPending fires Shutdown under this name and kObservations listens under the same one,
// so the two uses have to stay equal.
constexpr const char *kSender = "WorkflowApp";
constexpr double kStatusInterval = 1.0;
// How long the end of the application waits for cancelled global runs to end.
constexpr double kGlobalRunStopSeconds = 5.0;
// Floor in bytes per second for a limit of zero or more; Bandwidth applies it.
constexpr int32_t kLeastBandwidth = 1024;

// The state lives in one value so that WorkflowApp_StartRuntime and WorkflowApp_StopRuntime can
// reset it by assigning a fresh Runtime. The Dictionary members are owned raw pointers that such
// an assignment does not free, so they have to be released before it.
struct Runtime {
    // Refilled from both meters at each status interval, whether or not the figures moved.
    Dictionary *statistics = nullptr;
    // The last published picture. Syncing it with statistics runs the callbacks that set
    // statusChanged, so it should not be written to for other reasons.
    Dictionary *status = nullptr;
    bool statusChanged = false;
    // Monotonic time in seconds from which the next WorkflowApp_Tick gathers statistics again.
    double nextStatusTime = 0;
    Dictionary *pendingShutdown = nullptr; // a deferred shutdown's information
    // The process target that OnShutdownPending is registered under; removing the observer needs
    // the same string.
    std::string pendingTarget;
    std::string endpointId; // observed for Disconnected
    // Set by the observer and consumed by WorkflowApp_Tick, which holds it until the global runs
    // have ended.
    bool endpointDisconnected = false;
    bool readyToExit = false;
    bool restart = false;
    bool restartElevated = false;
    bool preventSystemShutdown = false;
    std::string restartPath;
    std::string implodePath;
    bool started = false;
};

Runtime gRuntime;

const char *RecordId() {
    return Class_ConvertToInstanceId(WorkflowApp_Get());
}

// The three dictionary callbacks below differ in signature and share this body. It records that
// something changed, not what, because WorkflowApp_Tick publishes the whole status dictionary
// anyway.
bool MarkChanged(Dictionary *, DictionaryItem *, void *) {
    gRuntime.statusChanged = true;
    return true;
}

bool OnStatusRemove(Dictionary *dict, DictionaryItem *item, void *user, const char *) {
    return MarkChanged(dict, item, user);
}

bool OnStatusAdd(Dictionary *dict, DictionaryItem *item, void *user, const char *, const char *) {
    return MarkChanged(dict, item, user);
}

bool OnStatusChange(Dictionary *dict, DictionaryItem *item, void *user, const char *, const char *, int32_t) {
    return MarkChanged(dict, item, user);
}

// Builds each key from the prefix and a fixed ending: "local" gives "localReadBytes",
// "localWriteSpeed", "localMaxReadSpeed" and so on. The prefix keeps the two meter pairs apart in
// the one dictionary. The same two variables are reused for the four queries, so each result has
// to be stored before the next query overwrites it.
void FillPair(Dictionary *statistics, const char *prefix, MeterPair *pair) {
    int64_t read = 0;
    int64_t write = 0;
    const std::string p = prefix;
    MeterPair_GetBytes(pair, &read, &write);
    Dictionary_SetInt64ByKey(statistics, (p + "ReadBytes").c_str(), read);
    Dictionary_SetInt64ByKey(statistics, (p + "WriteBytes").c_str(), write);
    MeterPair_GetSpeed(pair, &read, &write);
    Dictionary_SetInt64ByKey(statistics, (p + "ReadSpeed").c_str(), read);
    Dictionary_SetInt64ByKey(statistics, (p + "WriteSpeed").c_str(), write);
    MeterPair_GetMaxSpeed(pair, &read, &write);
    Dictionary_SetInt64ByKey(statistics, (p + "MaxReadSpeed").c_str(), read);
    Dictionary_SetInt64ByKey(statistics, (p + "MaxWriteSpeed").c_str(), write);
    MeterPair_GetBandwidth(pair, &read, &write);
    Dictionary_SetInt64ByKey(statistics, (p + "ReadBandwidth").c_str(), read);
    Dictionary_SetInt64ByKey(statistics, (p + "WriteBandwidth").c_str(), write);
}

void FillMeterStatistics() {
    FillPair(gRuntime.statistics, "local", WorkflowApp_GetLocalMeter());
    FillPair(gRuntime.statistics, "remote", WorkflowApp_GetRemoteMeter());
}

// ---- Shutdown -------------------------------------------------------------------------------------------------------

bool OnShutdown(void *, const char *, const char *, const char *target, Dictionary *info);

// Runs on notifications of the target process while a shutdown is deferred, and completes it once
// no task is running. Until then it returns at once and stays registered, so the check is repeated
// with the next notification.
bool OnShutdownPending(void *, const char *, const char *, const char *, Dictionary *) {
    if (WorkflowApp_HasRunningTasks() || gRuntime.pendingShutdown == nullptr)
        return true;
    // Copied because the observer is removed and the notification fired under this target, while
    // handlers of that notification may change gRuntime.
    const std::string target = gRuntime.pendingTarget;
    Dictionary *pending = gRuntime.pendingShutdown;
    // Cleared before firing, so that a nested or later call finds nothing pending and returns. The
    // local pointer now holds the reference that is released at the end.
    gRuntime.pendingShutdown = nullptr;
    NotificationCenter_RemoveProcessObserver(target.c_str(), &gRuntime, OnShutdownPending);
    // With force set, this second Shutdown cannot be deferred again: OnShutdown returns before it
    // would create another pending dictionary.
    Dictionary_SetBooleanByKey(pending, "force", true);
    NotificationCenter_Fire(kSender, "Shutdown", target.c_str(), pending);
    Dictionary_Release(&pending);
    return true;
}

// Decides among three outcomes: leave the request to the other process, let it go ahead at once
// when it is forced, or store it for OnShutdownPending. Further requests return at the first check
// while the requested flag is set.
bool OnShutdown(void *, const char *, const char *, const char *target, Dictionary *info) {
    if (WorkflowApp_IsShutdownRequested())
        return true;
    WorkflowApp_SetShutdownRequested(true);
    bool flag = false;
    if (WorkflowApp_IsWorker()) {
        // The flag variable is shared by the lookups here, so each test reads it only after its
        // own lookup succeeded.
        if (info != nullptr && Dictionary_GetBooleanByKey(info, "isRemote", &flag) && flag) {
            LOG_DEBUG("Ignoring shutdown notification from remote process");
            return true;
        }
        // A worker goes on with the shutdown itself only if the information holds "canRemote" as
        // false. No information, a missing key or the value true all leave it to the other
        // process.
        if (info == nullptr || !Dictionary_GetBooleanByKey(info, "canRemote", &flag) || flag) {
            LOG_DEBUG("Ignoring shutdown notification locally, forwarding to remote process");
            return true;
        }
    }
    int32_t exitCode = 0;
    // Done before the force check, so a forced and a deferred shutdown both take over the exit
    // code. Without the key the code set earlier stays.
    if (info != nullptr && Dictionary_GetInt32ByKey(info, "exitCode", &exitCode))
        Core_SetExitCode(exitCode);
    if (info != nullptr && Dictionary_GetBooleanByKey(info, "force", &flag) && flag)
        return true;
    // A private copy, because the shutdown fires again after this call has returned, with the
    // sender's keys such as "exitCode" still in it.
    gRuntime.pendingShutdown = Dictionary_Create();
    if (info != nullptr)
        Dictionary_Merge(gRuntime.pendingShutdown, info, DictionaryMerge_Overwrite);
    gRuntime.pendingTarget = target != nullptr ? target : "Global";
    NotificationCenter_AddProcessObserver(gRuntime.pendingTarget.c_str(), &gRuntime, OnShutdownPending);
    return true;
}

// ---- Limits ---------------------------------------------------------------------------------------------------------

int32_t Bandwidth(int32_t bytesPerSecond) {
    // Any negative request becomes exactly -1, while 0 to 1023 are raised to 1024. So 0 does not
    // switch the limit off: -5 gives -1, 0 gives 1024, 500 gives 1024 and 4096 stays 4096.
    if (bytesPerSecond < 0)
        return -1;
    return bytesPerSecond < kLeastBandwidth ? kLeastBandwidth : bytesPerSecond;
}

// Sets one direction of the pair and keeps the other at its effective limit.
void SetPairLimit(MeterPair *pair, bool read, int32_t bytesPerSecond) {
    int64_t currentRead = 0;
    int64_t currentWrite = 0;
    // The meter sets both directions in one call, so the current pair is read first and the
    // untouched direction is handed back.
    MeterPair_GetBandwidth(pair, &currentRead, &currentWrite);
    const int32_t limit = Bandwidth(bytesPerSecond);
    if (read)
        MeterPair_SetBandwidth(pair, limit, static_cast<int32_t>(currentWrite));
    else
        MeterPair_SetBandwidth(pair, static_cast<int32_t>(currentRead), limit);
}

// Each key is optional, and a missing one leaves its direction alone. With both present the second
// call reads the pair again and so carries the first change along: "readBandwidth" 500 sets the
// read limit to 1024 before the write limit is handled.
void ApplyLimits(MeterPair *pair, Dictionary *info) {
    int32_t value = 0;
    if (info != nullptr && Dictionary_GetInt32ByKey(info, "readBandwidth", &value))
        SetPairLimit(pair, true, value);
    if (info != nullptr && Dictionary_GetInt32ByKey(info, "writeBandwidth", &value))
        SetPairLimit(pair, false, value);
}

bool OnLocalLimit(void *, const char *, const char *, const char *, Dictionary *info) {
    ApplyLimits(WorkflowApp_GetLocalMeter(), info);
    return true;
}

bool OnRemoteLimit(void *, const char *, const char *, const char *, Dictionary *info) {
    ApplyLimits(WorkflowApp_GetRemoteMeter(), info);
    return true;
}

// Leaves the decision to exit to WorkflowApp_Tick, since global runs may still be active at this
// moment.
bool OnEndPointDisconnected(void *, const char *, const char *, const char *, Dictionary *) {
    gRuntime.endpointDisconnected = true;
    return true;
}

struct Observation {
    const char *notification;
    NotificationObserver function;
};

// WorkflowApp_StartRuntime and WorkflowApp_StopRuntime both walk this table, so an entry added
// here is registered and removed without further code.
constexpr Observation kObservations[] = {
    {"Shutdown", OnShutdown},
    {"LocalLimit", OnLocalLimit},
    {"RemoteLimit", OnRemoteLimit},
};

// ---- Analytics ------------------------------------------------------------------------------------------------------

void QueueTaskEvent(Task *task) {
    // The analytics functions are optional pointers. Without addEvent the task's dictionaries are
    // not copied at all.
    const WorkflowAnalyticsServices &analytics = WorkflowApp_GetAnalyticsServices();
    if (analytics.addEvent == nullptr)
        return;
    Dictionary *properties = Dictionary_Create();
    Dictionary_SetStringByKey(properties, "taskName", Task_GetName(task));
    Dictionary_SetFloat64ByKey(properties, "elapsedTime", Task_GetElapsedTime(task));
    const bool cancelled = Task_IsCancelled(task);
    Dictionary_SetBooleanByKey(properties, "cancelled", cancelled);
    // A cancelled task does not count as successful even with no errors: cancelled with 0 errors
    // gives false, not cancelled with 2 errors gives false, and not cancelled with 0 errors gives
    // true.
    Dictionary_SetBooleanByKey(properties, "successful", !cancelled && Task_GetErrorCount(task) == 0);
    Dictionary *arguments = Dictionary_AddChildDictionary(properties, "arguments", nullptr);
    Dictionary_Merge(arguments, Task_GetArgs(task), DictionaryMerge_Overwrite | DictionaryMerge_SkipAttributes);
    // Expansion works on the copy in the event, so the task's own arguments stay as they were. It
    // has to come before the "analytics" part is saved, or that part would be sent unexpanded.
    Task_ExpandDictionary(task, arguments);
    // An event says which arguments the task had, never the values it was given; the properties the workflow wrote
    // for analytics under "analytics" are the ones meant to be sent.
    Dictionary *own = nullptr;
    // Stays null if the arguments have no "analytics" dictionary, and nothing is then put back
    // below.
    Dictionary *shared = nullptr;
    if (Dictionary_GetDictionaryByKey(arguments, "analytics", &own)) {
        shared = Dictionary_Create();
        Dictionary_Merge(shared, own, DictionaryMerge_Overwrite);
    }
    // Acts on the whole arguments dictionary, including "analytics". That is why the part meant to
    // be sent was copied out first and replaces the reduced one afterwards.
    Dictionary_KeepShape(arguments);
    if (shared != nullptr) {
        Dictionary_RemoveKey(arguments, "analytics");
        Dictionary_Merge(Dictionary_AddChildDictionary(arguments, "analytics", nullptr), shared,
                         DictionaryMerge_Overwrite);
        Dictionary_Release(&shared);
    }
    Dictionary *status = Dictionary_AddChildDictionary(properties, "status", nullptr);
    Dictionary_Merge(status, Task_GetStatus(task), DictionaryMerge_Overwrite | DictionaryMerge_SkipAttributes);
    Dictionary *workflowAnalytics = Dictionary_AddChildDictionary(properties, "analytics", nullptr);
    // A task may have no workflow; the event then carries an empty "analytics" dictionary.
    if (Workflow *workflow = Task_GetWorkflow(task))
        Dictionary_Merge(workflowAnalytics, Workflow_GetAnalytics(workflow), DictionaryMerge_SkipAttributes);
    // Secrets never leave the machine: the values of secret names and the credentials in URLs are masked.
    Dictionary_Redact(properties);
    // Redaction has to be the last change before this call, as anything merged later would go out
    // unmasked. The reference held here is dropped right after, so a receiver that keeps the
    // properties needs its own reference or copy.
    analytics.addEvent(Task_GetTypeName(task), properties);
    Dictionary_Release(&properties);
}

// Installed as the task end recorder by WorkflowApp_StartRuntime. Tasks without a type definition
// and those that are definition attributes produce no event.
void RecordTaskEnd(Task *task) {
    if (Task_GetTypeDef(task) != nullptr && !Task_IsDefinitionAttribute(task))
        QueueTaskEvent(task);
}

// Skips completions marked "isRemote", whose tasks belong to the other process. For the rest the
// target is an instance id, and the object it leads to is checked to be a task before the cast.
bool OnTaskComplete(void *, const char *, const char *, const char *target, Dictionary *info) {
    bool remote = false;
    if (target == nullptr || (info != nullptr && Dictionary_GetBooleanByKey(info, "isRemote", &remote) && remote))
        return true;
    void *object = Class_ConvertFromInstanceId(target);
    if (Task_IsTask(object))
        WorkflowApp_RecordTaskEnd(static_cast<Task *>(object));
    return true;
}

// ---- Notification endpoint ------------------------------------------------------------------------------------------

// The link to the other process; owned. A worker started with --wfendpoint observes its Running to connect back.
NotificationEndPoint *gEndPoint = nullptr;
// Remembers that the option was given, so that WorkflowApp_Uninit removes the Running observer
// only if it was added.
bool gEndPointObserved = false;
// May be empty although the option was given; the server then runs, but OnEndPointRunning opens no
// connection.
std::optional<std::string> gEndPointUrl;

// The worker's endpoint listens: it opens its stream to the user-interface process's endpoint.
bool OnEndPointRunning(void *, const char *, const char *, const char *, Dictionary *) {
    if (!gEndPointUrl || gEndPoint == nullptr)
        return true;
    NotificationEndPoint_AddConnection(gEndPoint, gEndPointUrl->c_str());
    return true;
}

} // namespace

// Brings up the state, the endpoint and the runtime in that order, and marks the application
// initialised last. WorkflowApp_Uninit does nothing until that mark is set.
bool WorkflowApp_Init(const char *commandLine) {
    WorkflowApp_InitState(commandLine);
    const char *line = commandLine != nullptr ? commandLine : CmdLine_GetText();
    // The notification endpoint towards the other process. A worker started with --wfendpoint starts its server at
    // once and, when it listens, connects back to the URL it was given.
    gEndPoint = NotificationEndPoint_Create();
    const char *endpointId = NotificationEndPoint_GetId(gEndPoint);
    gEndPointObserved = CmdLine_HasOption(line, "wfendpoint");
    if (gEndPointObserved) {
        gEndPointUrl = CmdLine_GetOptionValue(line, "wfendpoint");
        NotificationEndPoint_Start(gEndPoint);
        NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Running", endpointId, &gEndPoint,
                                               OnEndPointRunning);
    }

    // The registry, status and limit observers of target "Global", then the global run.
    WorkflowApp_StartRuntime();
    // Has to follow WorkflowApp_StartRuntime, which resets gRuntime and would otherwise lose the
    // observed id, leaving the Disconnected observer registered for good.
    if (gEndPointObserved)
        WorkflowApp_ObserveEndPoint(endpointId);
    WorkflowRun_SetEndPoint(gEndPoint);
    WorkflowApp_MarkInitialised();
    return true;
}

// Undoes WorkflowApp_Init, and does nothing when the application is not initialised, so a repeated
// call is harmless once the state is gone.
bool WorkflowApp_Uninit() {
    if (!WorkflowApp_IsInitialised())
        return true;
    // While the endpoint still carries a cancel to an elevated worker and a Stop to a requester of the other process.
    WorkflowApp_StopGlobalRuns();
    if (gEndPoint != nullptr)
        NotificationEndPoint_Stop(gEndPoint);
    // The endpoint is stopped by now but still exists; it is destroyed only after its observers
    // are removed, because the removal below asks it for its id.
    WorkflowApp_StopRuntime();
    if (gEndPointObserved)
        NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Running",
                                                  NotificationEndPoint_GetId(gEndPoint), &gEndPoint, OnEndPointRunning);
    gEndPointObserved = false;
    gEndPointUrl.reset();
    NotificationEndPoint_Destroy(&gEndPoint);
    WorkflowApp_UninitState();
    return true;
}

NotificationEndPoint *WorkflowApp_GetEndPoint() {
    return gEndPoint;
}

// The counterpart is WorkflowApp_StopRuntime, which has to run before a second start. Settings
// made through the setters before this call are lost, because gRuntime is reset.
void WorkflowApp_StartRuntime() {
    CHECK_ASSERT(!gRuntime.started, "WorkflowApp runtime already started");
    gRuntime = Runtime();
    WorkflowApp_SetRestartArguments("");
    // Due immediately, so the first WorkflowApp_Tick already gathers statistics.
    gRuntime.nextStatusTime = Time_GetMonotonic();
    // Default for a restart: the running module itself, until WorkflowApp_SetRestartPath replaces
    // it.
    gRuntime.restartPath = Platform_GetModulePath(nullptr);
    gRuntime.statistics = Dictionary_Create();
    gRuntime.status = Dictionary_Create();
    Dictionary_SetRemoveCallback(gRuntime.status, nullptr, OnStatusRemove);
    Dictionary_SetAddCallback(gRuntime.status, nullptr, OnStatusAdd);
    Dictionary_SetChangeCallback(gRuntime.status, nullptr, OnStatusChange);
    for (const Observation &o : kObservations)
        NotificationCenter_AddObserver(kSender, o.notification, &gRuntime, o.function);
    WorkflowAppRegistry_Start();
    NotificationCenter_AddObserver("Task", "Complete", &gRuntime, OnTaskComplete);
    WorkflowApp_SetTaskEndRecorder(RecordTaskEnd);
    WorkflowRun_InitGlobal();
    // Set last, so until here WorkflowApp_Tick gathers no statistics and WorkflowApp_IsReadyToExit
    // reports true.
    gRuntime.started = true;
}

// Runs the main-loop step itself until the global runs have ended or the time is up, since the
// caller's own loop is not turning meanwhile. It needs the runtime and the endpoint still working,
// so it comes before both are stopped.
void WorkflowApp_StopGlobalRuns() {
    if (!gRuntime.started || !WorkflowApp_IsGlobalRunActive())
        return;
    LOG_DEBUG("Stopping %d unfinished global runs", WorkflowRun_StopGlobal());
    // The cancels reach the running tasks (and through them their worker threads) on the workflows' ticks, and the
    // Stops reach the requesters on the pump; a task that never ends is given up, and released with the rest.
    const double deadline = Time_GetSystemMonotonic() + kGlobalRunStopSeconds;
    // Time is checked between steps only: started at 100.0 the loop begins no new step from 105.0
    // on, but a long step can run past that. It ends early as soon as no run is active.
    while (WorkflowApp_IsGlobalRunActive() && Time_GetSystemMonotonic() < deadline) {
        WorkflowApp_Tick();
        WorkflowApp_Wait(1);
    }
    // The Complete that follows the last Stop.
    WorkflowApp_Tick();
    if (WorkflowApp_IsGlobalRunActive())
        LOG_WARNING("Global runs still running after %.0f seconds, released unfinished", kGlobalRunStopSeconds);
}

// Drains outstanding work first, while the observers are still in place, then removes the
// observers and releases what they use. Calling it without a started runtime has no effect.
void WorkflowApp_StopRuntime() {
    if (!gRuntime.started)
        return;
    // Repeats until the flush reports true. The bound of 1000 rounds keeps events that go on
    // queueing new ones from blocking the exit forever.
    for (int round = 0; round < 1000 && !EventQueue_Flush(nullptr); round++) {
    }
    NotificationCenter_Pump();
    Interop_RemoveReleased();
    const WorkflowAnalyticsServices &analytics = WorkflowApp_GetAnalyticsServices();
    if (analytics.reportXCache != nullptr)
        analytics.reportXCache();
    // Peek may give null, in which case there is no pool to shut down.
    if (WebPool *pool = WebPool_Peek())
        WebPool::Shutdown(pool);
    WebCacheStore_DeleteAll();
    // A second pump, for notifications fired since the first one; the observers are removed right
    // after it.
    NotificationCenter_Pump();
    for (const Observation &o : kObservations)
        NotificationCenter_RemoveObserver(kSender, o.notification, &gRuntime, o.function);
    // A deferred shutdown that did not get to fire is dropped here, together with its observer.
    if (gRuntime.pendingShutdown != nullptr) {
        NotificationCenter_RemoveProcessObserver(gRuntime.pendingTarget.c_str(), &gRuntime, OnShutdownPending);
        Dictionary_Release(&gRuntime.pendingShutdown);
    }
    if (!gRuntime.endpointId.empty())
        NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Disconnected", gRuntime.endpointId.c_str(),
                                                  &gRuntime, OnEndPointDisconnected);
    WorkflowRun_UninitGlobal();
    // Stopped only after the global runs are torn down, while the recorder and the Complete
    // observer are still installed.
    if (analytics.stop != nullptr)
        analytics.stop();
    WorkflowApp_SetTaskEndRecorder(nullptr);
    NotificationCenter_RemoveObserver("Task", "Complete", &gRuntime, OnTaskComplete);
    WorkflowAppRegistry_Stop();
    Dictionary_Release(&gRuntime.statistics);
    // The callbacks are taken off before the release, so that emptying the dictionary cannot call
    // back into gRuntime.
    Dictionary_SetRemoveCallback(gRuntime.status, nullptr, nullptr);
    Dictionary_SetAddCallback(gRuntime.status, nullptr, nullptr);
    Dictionary_SetChangeCallback(gRuntime.status, nullptr, nullptr);
    Dictionary_Release(&gRuntime.status);
    MeterPair_Clear(WorkflowApp_GetLocalMeter());
    MeterPair_Clear(WorkflowApp_GetRemoteMeter());
    // Also clears the restart and implode requests, so a host has to read them before the runtime
    // stops.
    gRuntime = Runtime();
    WorkflowApp_SetRestartArguments("");
}

// One step of the main loop, also used by WorkflowApp_StopGlobalRuns while it waits. Events are
// flushed before the notification pump, so what they fire can be delivered in the same step.
bool WorkflowApp_Tick() {
    const double now = Time_GetMonotonic();
    if (gRuntime.started && now >= gRuntime.nextStatusTime) {
        FillMeterStatistics();
        // Brings status in line with statistics; the callbacks set statusChanged for an added,
        // changed or removed entry. If the figures equal those of the last interval, nothing is
        // fired.
        Dictionary_Sync(gRuntime.status, gRuntime.statistics, nullptr, nullptr);
        if (gRuntime.statusChanged) {
            WorkflowApp_FireStatus(gRuntime.status);
            gRuntime.statusChanged = false;
        }
        // Counted from now and not from the missed due time: due at 11.0 but reached at 12.5, the
        // next is 13.5, so a stalled loop does not catch up with a burst.
        gRuntime.nextStatusTime = now + kStatusInterval;
    }
    WorkflowApp_PollInteropLoads();
    EventQueue_Flush(nullptr);
    Meter_Update();
    WebCacheStore_PurgeAll(false);
    NotificationCenter_Pump();
    Interop_RemoveReleased();
    const WorkflowAnalyticsServices &analytics = WorkflowApp_GetAnalyticsServices();
    if (analytics.flush != nullptr)
        analytics.flush();
    if (NotificationEndPoint *endpoint = WorkflowApp_GetEndPoint())
        NotificationEndPoint_Tick(endpoint);
    // The flag stays set while a global run is active, so a disconnect during a run leads to the
    // exit in a later step, once the run has ended.
    if (gRuntime.endpointDisconnected && !WorkflowApp_IsGlobalRunActive()) {
        gRuntime.endpointDisconnected = false;
        gRuntime.readyToExit = true;
    }
    return true;
}

// True as well when the runtime is not started, so a host loop waiting for it does not hang.
bool WorkflowApp_IsReadyToExit() {
    return !gRuntime.started || gRuntime.readyToExit;
}

bool WorkflowApp_IsGlobalRunActive() {
    // Starts at zero, so a count that is not filled in reads as no active run.
    int32_t count = 0;
    WorkflowRun_GetActiveCount(&count);
    return count != 0;
}

bool WorkflowApp_Wait(uint32_t milliseconds) {
    return Thread_Sleep(milliseconds);
}

bool WorkflowApp_FireStatus(Dictionary *values) {
    return NotificationCenter_FireAfterDelay(kSender, "Status", RecordId(), 0, values);
}

// Watches one endpoint at a time: the observer of the former id is removed before the new id
// replaces it, as the removal needs the old id.
bool WorkflowApp_ObserveEndPoint(const char *endpointId) {
    CHECK_POINTER(endpointId);
    if (!gRuntime.endpointId.empty())
        NotificationCenter_RemoveInstanceObserver("NotificationEndPoint", "Disconnected", gRuntime.endpointId.c_str(),
                                                  &gRuntime, OnEndPointDisconnected);
    gRuntime.endpointId = endpointId;
    NotificationCenter_AddInstanceObserver("NotificationEndPoint", "Disconnected", endpointId, &gRuntime,
                                           OnEndPointDisconnected);
    return true;
}

// Only stores the request; nothing restarts here. WorkflowApp_StopRuntime sets it back to false.
bool WorkflowApp_SetRestart(bool restart) {
    gRuntime.restart = restart;
    return true;
}

bool WorkflowApp_GetRestart() {
    return gRuntime.restart;
}

bool WorkflowApp_SetRestartElevated(bool elevated) {
    gRuntime.restartElevated = elevated;
    return true;
}

bool WorkflowApp_GetRestartElevated() {
    return gRuntime.restartElevated;
}

bool WorkflowApp_SetRestartPath(const char *path) {
    // Checked first because assigning a null pointer to a std::string is undefined.
    CHECK_POINTER(path);
    gRuntime.restartPath = path;
    return true;
}

std::string WorkflowApp_GetRestartPath() {
    return gRuntime.restartPath;
}

bool WorkflowApp_SetImplodePath(const char *path) {
    CHECK_POINTER(path);
    gRuntime.implodePath = path;
    return true;
}

std::string WorkflowApp_GetImplodePath() {
    return gRuntime.implodePath;
}

// Requests the removal of the running module. If its path is empty or the file does not exist it
// returns false and keeps the path set earlier.
bool WorkflowApp_ImplodeDefault() {
    const std::string path = Platform_GetModulePath(nullptr);
    if (path.empty() || !File_Exists(path.c_str()))
        return false;
    gRuntime.implodePath = path;
    return true;
}

bool WorkflowApp_GetPreventSystemShutdown() {
    return gRuntime.preventSystemShutdown;
}

bool WorkflowApp_SetPreventSystemShutdown(bool prevent) {
    gRuntime.preventSystemShutdown = prevent;
    return true;
}

// Goes through the same conversion as the LocalLimit notification: 500 becomes 1024 and a negative
// value becomes -1. The local write limit is kept.
bool WorkflowApp_SetLocalReadBandwidth(int32_t bytesPerSecond) {
    SetPairLimit(WorkflowApp_GetLocalMeter(), true, bytesPerSecond);
    return true;
}

bool WorkflowApp_SetLocalWriteBandwidth(int32_t bytesPerSecond) {
    SetPairLimit(WorkflowApp_GetLocalMeter(), false, bytesPerSecond);
    return true;
}

bool WorkflowApp_SetRemoteReadBandwidth(int32_t bytesPerSecond) {
    SetPairLimit(WorkflowApp_GetRemoteMeter(), true, bytesPerSecond);
    return true;
}

bool WorkflowApp_SetRemoteWriteBandwidth(int32_t bytesPerSecond) {
    SetPairLimit(WorkflowApp_GetRemoteMeter(), false, bytesPerSecond);
    return true;
}
