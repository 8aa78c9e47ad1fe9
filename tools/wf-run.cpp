// wf-run: the headless workflow runner.
//   wf-run [--disablesecurity] [--event NAME]... FILE   loads the workflow document, runs "load", each event
//                                                         (default "start") and "unload" in turn, printing every Task,
//                                                         Workflow and WorkflowEvent notification as one JSON line;
//                                                         exit 0 when every event succeeded, 1 otherwise (a line on
//                                                         standard error names the event that failed, with its last
//                                                         error, or the one that is missing;
//                                                         "load" and "unload" run only where the document has them),
//                                                         2 on misuse
//   wf-run [--disablesecurity] --global URL-or-PATH [--args JSON] [--retries N] [--event NAME]...
//                                            runs the document as the process's global run: WorkflowRun/Start with
//                                            {"url"} and the keys of --args, the events (default "start") and "unload"
//                                            queued after "load", a failed fetch retried N times (default 0) and then
//                                            the run cancelled; prints WorkflowRun and WorkflowApp notifications too
//                                            and exits with the run's "exitCode", else 1 when it has errors, else 0;
//                                            SIGINT asks the application to shut down
//   wf-run [--disablesecurity] --manager URL-or-PATH [--args JSON] [--action NAME]...
//                                            drives the workflow manager as a page does, through XJQ.WorkflowManager:
//                                            "add" with a callback id, then "queueTask" for each action once the
//                                            workflow has loaded, "unload" once nothing is active or queued; prints
//                                            WorkflowManager notifications too and exits 0 when no action failed
//   wf-run --global ... --elevated            the same with "elevated": true in the run's arguments: the run goes to an
//                                            elevated worker (this program again, started as below) through the
//                                            notification endpoint
//   wf-run --wfworker --wfendpoint=URL ...   the elevated worker: connects back to URL, runs the global runs relayed
//                                            to it (file documents read here, the runner's task types) and ends once
//                                            the other side has gone and no run is under way; it prints nothing
//   wf-run --dump-config [--options=FILE]   the configuration after the defaults and the option file, as JSON,
//                                            secret values (keys, tokens, passwords) as "***"
//   wf-run --dump-types                      the application's task-type names, one a line
// --options=FILE applies the JSON option file in every mode, also to the web requests, the web pool and the analytics
// client (webGet, webGetPool, tls1, the caches' keys, analytics).
// It takes the core's logging options and --disablesecurity, which switches authentication off. Each workflow it
// makes gets two task types of its own, added through the workflow's operations table as a plug-in would: "TestPass"
// sets its "progress" and "status" and succeeds; "TestFail" records the error of its "error" argument and fails.
// A workflow that a WorkflowRun task runs inside another gets the same types and is driven as the workflow manager
// drives one: "start" after a successful "load", then "unload".
// Download tasks: --download-event NAME[@KEY[>N]] (repeatable) fires Download/NAME (Pause, Resume, Skip) at the
// download that published a Download/Status, in the order given, each at the first status after the previous one
// whose numeric KEY is above N (default 0; no KEY: any status); --clock-step SECONDS moves the run's clock on by that
// much at each round of its loop with no transfer under way, so that retry waits pass at once.
// Installer tasks: --msi-replay FILE plays the script FILE in place of an installer (workflow/tasks/msinstaller.h).
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/metafile.h"
#include "base/storage.h"
#include "core/asyncfile.h"
#include "core/asyncsocket.h"
#include "core/clocks.h"
#include "core/cmdline.h"
#include "core/console.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/path.h"
#include "core/platform-error.h"
#include "core/programargs.h"
#include "core/thread.h"
#include "core/yaml.h"
#include "crypto/auth.h"
#include "net/networklog.h"
#include "net/url.h"
#include "net/webget.h"
#include "net/webpool.h"
#include "workflow/notificationep.h"
#include "workflow/task.h"
#include "workflow/taskrequest.h"
#include "workflow/tasks/msinstaller.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflow.h"
#include "workflow/workflowapi.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"
#include "workflow/workflowinterop.h"
#include "workflow/workflowmgr.h"
#include "workflow/workflownet.h"

namespace {

bool PrintTypeName(std::string_view name) {
    Output_Message("%.*s\n", static_cast<int>(name.size()), name.data());
    return true;
}

// ---- The runner's own task types ------------------------------------------------------------------------------------

struct TestHandler {
    Task *task;
    bool pass;
};

bool OnTestStart(void *user, const char *, const char *, const char *, Dictionary *) {
    TestHandler *handler = static_cast<TestHandler *>(user);
    Task *task = handler->task;
    if (handler->pass) {
        double progress = 0;
        if (Task_GetArgNumber(task, "progress", &progress))
            Task_SetProgress(task, progress);
        if (std::optional<std::string> status = Task_GetArgString(task, "status"))
            Task_SetStatusText(task, status->c_str());
    } else {
        Task_AddError(task, Task_GetArgString(task, "error").value_or("Test_Error_Failed").c_str());
    }
    Task_Complete(task, nullptr);
    return true;
}

void *CreateHandler(Task *task, bool pass) {
    TestHandler *handler = new TestHandler{task, pass};
    NotificationCenter_AddInstanceObserver("Task", "Start", Class_ConvertToInstanceId(task), handler, OnTestStart);
    return handler;
}

void ReleaseHandler(void **pointer) {
    TestHandler *handler = static_cast<TestHandler *>(*pointer);
    NotificationCenter_RemoveInstanceObserver("Task", "Start", Class_ConvertToInstanceId(handler->task), handler,
                                              OnTestStart);
    delete handler;
    *pointer = nullptr;
}

const TaskTypeDef kTestPass{"TestPass", [](Task *task) { return CreateHandler(task, true); }, nullptr, ReleaseHandler};
const TaskTypeDef kTestFail{"TestFail", [](Task *task) { return CreateHandler(task, false); }, nullptr, ReleaseHandler};

// ---- Printing -------------------------------------------------------------------------------------------------------

// Whether the user asked for detail (a log level or per-component traces).
bool DetailAsked() {
    static const bool asked = CmdLine_HasOption(nullptr, "debug") || CmdLine_HasOption(nullptr, "verbose");
    return asked;
}

bool PrintNotification(void *, const char *sender, const char *notification, const char *target, Dictionary *info) {
    static constexpr const char *kPrinted[] = {"Task",        "Workflow",        "WorkflowEvent", "WorkflowRun",
                                               "WorkflowApp", "WorkflowManager", "Download",      "Repository",
                                               "MSInstaller"};
    if (std::none_of(std::begin(kPrinted), std::end(kPrinted),
                     [sender](const char *s) { return strcmp(s, sender) == 0; }))
        return true;
    Dictionary *root = Dictionary_Create();
    Dictionary *line = nullptr;
    Dictionary_AddDictionary(root, nullptr, &line, nullptr);
    Dictionary_SetStringByKey(line, "sender", sender);
    Dictionary_SetStringByKey(line, "notification", notification);
    Dictionary_SetStringByKey(line, "target", target != nullptr ? target : "");
    if (info != nullptr) {
        Dictionary *copy = nullptr;
        Dictionary_AddDictionary(line, "info", &copy, nullptr);
        Dictionary_Merge(copy, info, DictionaryMerge_Overwrite);
        // A task's start carries its whole definition and a run's notifications its arguments: without a detail
        // option asked for, the line names what the task received and not the values it was given; with one, the
        // values show masked like the log.
        if (!DetailAsked()) {
            const char *name = nullptr;
            Dictionary *received = nullptr;
            if (strcmp(sender, "Task") == 0 && strcmp(notification, "Start") == 0 &&
                Dictionary_GetStringByKey(copy, "name", &name) && Dictionary_GetDictionaryByKey(copy, name, &received))
                Dictionary_KeepShape(received);
            if (Dictionary_GetDictionaryByKey(copy, "arguments", &received))
                Dictionary_KeepShape(received);
        }
        Dictionary_Redact(copy);
    }
    Json json{};
    Json_Init(&json, root, true);
    std::ostringstream text;
    Json_WriteToOutputStream(text, &json);
    Dictionary_Release(&root);
    std::string out = text.str();
    // A fire without information prints "info": null.
    if (info == nullptr && !out.empty() && out.back() == '}')
        out.insert(out.size() - 1, ",\"info\":null");
    // The line's values were masked by the writer's rule above; the stream itself is the runner's payload.
    out += '\n';
    Output_Payload(out.data(), out.size());
    return true;
}

// ---- Download events ------------------------------------------------------------------------------------------------

struct DownloadEvent {
    std::string name;
    std::string key;
    double above = 0;
};

struct DownloadEvents {
    std::vector<DownloadEvent> events;
    size_t next = 0;
};

bool OnDownloadStatus(void *user, const char *, const char *, const char *target, Dictionary *info) {
    DownloadEvents *events = static_cast<DownloadEvents *>(user);
    if (events->next == events->events.size() || info == nullptr)
        return true;
    const DownloadEvent &event = events->events[events->next];
    if (!event.key.empty()) {
        double value = 0;
        int64_t whole = 0;
        if (Dictionary_GetInt64ByKey(info, event.key.c_str(), &whole))
            value = static_cast<double>(whole);
        else if (!Dictionary_GetFloat64ByKey(info, event.key.c_str(), &value))
            return true;
        if (!(value > event.above))
            return true;
    }
    events->next++;
    NotificationCenter_FireAfterDelay("Download", event.name.c_str(), target, 0, nullptr);
    return true;
}

// The run's clock under --clock-step: the system's monotonic clock plus the time skipped, which grows by the step at
// each round of the run's loop with no transfer under way, so that retry waits pass at once while every transfer's
// silence limit keeps real time.
double gClockStep = 0;
std::atomic<double> gSkipped{0};

double VirtualClock() {
    return Time_GetSystemMonotonic() + gSkipped.load();
}

void SkipIdleTime() {
    if (gClockStep <= 0)
        return;
    const WebPoolStats stats = WebPool_GetStats(WebPool_Get());
    if (stats.queued + stats.ready + stats.sending + stats.receiving == 0)
        gSkipped.store(gSkipped.load() + gClockStep);
}

// ---- Nested runs ----------------------------------------------------------------------------------------------------

// Gives a workflow that a run creates the runner's own task types.
bool OnRegisterTaskHandlers(void *, const char *, const char *, const char *target, Dictionary *) {
    Workflow *workflow = static_cast<Workflow *>(Class_ConvertFromInstanceId(target));
    if (Workflow_IsWorkflow(workflow)) {
        WorkflowApi_Of(workflow)->AddTaskType(workflow, &kTestPass);
        WorkflowApi_Of(workflow)->AddTaskType(workflow, &kTestFail);
    }
    return true;
}

// The workflow manager's flow control for the workflows that a WorkflowRun task creates inside another workflow:
// "start" after a successful "load", "unload" after a failed "load" or after "start". The runner drives its own
// workflow (the user, an instance id; empty for the global run) and the global run's workflow itself.
bool OnNestedEventComplete(void *user, const char *, const char *, const char *, Dictionary *info) {
    const std::string own = static_cast<const char *>(user);
    bool flag = false;
    if (info == nullptr || (Dictionary_GetBooleanByKey(info, "isRemote", &flag) && flag))
        return true;
    const std::string id = Dictionary_GetOptionalStringByKey(info, "workflow").value_or("");
    const std::string name = Dictionary_GetOptionalStringByKey(info, "name").value_or("");
    Workflow *workflow = static_cast<Workflow *>(Class_ConvertFromInstanceId(id.c_str()));
    if (id.empty() || id == own || !Workflow_IsWorkflow(workflow) || Workflow_IsGlobal(workflow))
        return true;
    bool successful = false;
    Dictionary_GetBooleanByKey(info, "successful", &successful);
    const WorkflowApiTable *api = WorkflowApi_Of(workflow);
    if (name == "load" && successful)
        api->QueueTask(workflow, "start", nullptr, nullptr, nullptr);
    else if ((name == "load" || name == "start") && !Workflow_IsTaskQueued(workflow, "unload"))
        api->QueueTask(workflow, "unload", nullptr, nullptr, nullptr);
    return true;
}

// Observes for the lifetime of one run.
class NestedRuns {
public:
    explicit NestedRuns(const char *own) : own_(own) {
        NotificationCenter_AddObserver("Workflow", "RegisterTaskHandlers", this, OnRegisterTaskHandlers);
        NotificationCenter_AddObserver("WorkflowEvent", "Complete", own_.data(), OnNestedEventComplete);
    }
    ~NestedRuns() {
        NotificationCenter_RemoveObserver("Workflow", "RegisterTaskHandlers", this, OnRegisterTaskHandlers);
        NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", own_.data(), OnNestedEventComplete);
    }
    NestedRuns(const NestedRuns &) = delete;
    NestedRuns &operator=(const NestedRuns &) = delete;

private:
    std::string own_;
};

// ---- Running the events in turn ------------------------------------------------------------------------------------

struct Run {
    std::vector<std::string> events;
    size_t next = 0;
    bool allSuccessful = true;
    bool done = false;
};

void QueueNext(Workflow *workflow, Run *run);

void StopWeb() {
    if (WebPool *pool = WebPool_Peek())
        WebPool::Shutdown(pool);
    EventQueue_Flush(nullptr);
    // With --har, the entries of the last seconds are still waiting for their batch.
    NetworkLog_Flush();
    WebGet_Shutdown();
    AsyncFile_Shutdown();
}

// ": " and the last error of a result, which says why the task failed (a repository task's cause in words, with the
// document or file and its URL); empty when it has none.
std::string LastError(Dictionary *result) {
    Dictionary *errors = nullptr;
    DictionaryItem *last = nullptr;
    const char *text = nullptr;
    if (result == nullptr || !Dictionary_GetListByKey(result, "errors", &errors) || errors == nullptr ||
        !Dictionary_GetLastItem(errors, &last) || !Dictionary_GetItemString(errors, last, &text) || text == nullptr ||
        *text == '\0')
        return {};
    return std::string(": ") + text;
}

void OnEventComplete(Workflow *workflow, void *user, Dictionary *result) {
    Run *run = static_cast<Run *>(user);
    bool successful = false;
    Dictionary_GetBooleanByKey(result, "successful", &successful);
    if (!successful) {
        const char *event = run->events[run->next - 1].c_str();
        if (Workflow_HasTaskDefinition(workflow, event))
            Output_Error("wf-run: the event \"%s\" failed%s\n", event, LastError(result).c_str());
        else
            Output_Error("wf-run: the document defines no event \"%s\"\n", event);
    }
    run->allSuccessful = run->allSuccessful && successful;
    QueueNext(workflow, run);
}

void QueueNext(Workflow *workflow, Run *run) {
    if (run->next == run->events.size()) {
        run->done = true;
        return;
    }
    WorkflowApi_Of(workflow)->QueueTask(workflow, run->events[run->next++].c_str(), nullptr, run, OnEventComplete);
}

// Where a YAML document stops parsing, as "FILE:LINE:COLUMN: ..."; "" for a document that parses, one that is
// JSON, or a file that cannot be read (the load says so).
std::string YamlFault(const std::string &file) {
    if (file.ends_with(".json"))
        return {};
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return {};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Dictionary *document = Dictionary_Create();
    YAML reader{};
    YAML_Init(&reader, document);
    std::string fault;
    if (!YAML_ParseBuffer(&reader, text.data(), static_cast<int64_t>(text.size())) && reader.error != YamlError_None)
        fault = file + ":" + std::to_string(reader.line) +
                (reader.column > 0 ? ":" + std::to_string(reader.column) : std::string()) +
                ": the document is no valid YAML (" + YAML_GetErrorName(reader.error) + ")";
    YAML_Destroy(&reader);
    Dictionary_Release(&document);
    return fault;
}

int RunWorkflow(const std::string &file, std::vector<std::string> events) {
    // A document that does not parse would load as an empty one, and the run would blame its first event.
    if (const std::string fault = YamlFault(file); !fault.empty()) {
        Output_Error("wf-run: %s\n", fault.c_str());
        return 1;
    }
    Workflow *workflow = Workflow_Create();
    const WorkflowApiTable *api = WorkflowApi_Of(workflow);
    api->AddTaskType(workflow, &kTestPass);
    api->AddTaskType(workflow, &kTestFail);
    if (!api->LoadFile(workflow, file.c_str())) {
        Output_Error("wf-run: cannot load %s\n", file.c_str());
        Workflow_Release(&workflow);
        return 1;
    }
    NestedRuns nested(Class_ConvertToInstanceId(workflow));
    Run run;
    if (events.empty())
        events.push_back("start");
    // A document needs no "load" or "unload" of its own; an event asked for by name fails when it is not there.
    if (Workflow_HasTaskDefinition(workflow, "load"))
        run.events.push_back("load");
    run.events.insert(run.events.end(), events.begin(), events.end());
    if (Workflow_HasTaskDefinition(workflow, "unload"))
        run.events.push_back("unload");
    QueueNext(workflow, &run);
    // Drains the notification pump, the main event queue and the remaining deferred fires.
    bool pending = true;
    while (!run.done || pending) {
        pending = NotificationCenter_Pump();
        pending = !EventQueue_Flush(nullptr) || pending;
        SkipIdleTime();
        if (!run.done && !pending)
            Thread_Sleep(5);
    }
    api->Stop(workflow);
    Workflow_Release(&workflow);
    return run.allSuccessful ? 0 : 1;
}

// ---- The global run -------------------------------------------------------------------------------------------------

// Documents of "file:" URLs, read the way a fetch reads them: JSON through the signed-document check of the task, YAML
// only where the task's documents need no signature.
bool StartFileFetch(void *, TaskRequest *request, const char *url, bool authenticate, int32_t, int32_t *code,
                    int32_t *extraCode) {
    const std::string path = URL_HasProtocol(url, "file") ? File_PathFromUrl(url) : std::string();
    std::string text;
    std::ifstream in(path, std::ios::binary);
    if (path.empty() || !in) {
        *code = WebError_OS;
        *extraCode = PlatformError_FileNotFound;
        return false;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    Dictionary *document = Dictionary_Create();
    bool parsed = false;
    const bool json = path.size() >= 5 && path.compare(path.size() - 5, 5, ".json") == 0;
    if (json) {
        parsed = Task_ParseSignedJson(TaskRequest_GetTask(request), text.c_str(), text.size(), document);
    } else if (!authenticate) {
        YAML reader{};
        YAML_Init(&reader, document);
        parsed = YAML_ParseBuffer(&reader, text.data(), static_cast<int64_t>(text.size()));
        YAML_Destroy(&reader);
    }
    if (parsed) {
        TaskRequest_FinishAttempt(request, document, 0, 0);
    } else {
        *code = WebError_InvalidContent;
        *extraCode = 0;
    }
    Dictionary_Release(&document);
    return parsed;
}

const TaskFetcher kFileFetcher{nullptr, StartFileFetch, [](void *, TaskRequest *) {}};

// A file document is read by the file fetcher; any other goes over the web pool.
void StartDocumentSource(const std::string &url) {
    if (URL_HasProtocol(url, "file"))
        TaskRequest_SetFetcher(&kFileFetcher);
}

void StopDocumentSource() {
    TaskRequest_SetFetcher(nullptr);
}

// Between a failed fetch and the retry that answers it.
constexpr uint32_t kRetryDelayMs = 500;

volatile std::sig_atomic_t gInterrupted = 0;

// An interrupt asks the run to end the way the application's shutdown does, whether the core's console watcher takes
// it or the thread it reaches runs the signal handler.
bool AskInterrupt(int) {
    gInterrupted = 1;
    return true;
}

struct GlobalRun {
    char requester[CLASS_INSTANCE_ID_SIZE] = {};
    std::vector<std::string> events;
    int retries = 0;
    std::string taskId;
    std::string workflowId;
    bool complete = false;
    int exitCode = 0;
    size_t eventsLeft = 0; // events queued after "load" that have not completed yet
};

void OnGlobalEventDone(Workflow *workflow, void *user, Dictionary *) {
    GlobalRun *run = static_cast<GlobalRun *>(user);
    if (run->eventsLeft > 0 && --run->eventsLeft == 0)
        WorkflowApi_Of(workflow)->QueueTask(workflow, "unload", nullptr, nullptr, nullptr);
}

void CancelRun(GlobalRun *run) {
    if (Task *task = static_cast<Task *>(Class_ConvertFromInstanceId(run->taskId.c_str())); Task_IsTask(task))
        Task_Cancel(task);
}

bool OnGlobalNotification(void *user, const char *sender, const char *notification, const char *target,
                          Dictionary *info);

// The worker drives each global run it was sent: the events after "load", then "unload". Notifications relayed from
// the other process are not its own.
bool OnWorkerNotification(void *user, const char *sender, const char *notification, const char *target,
                          Dictionary *info) {
    GlobalRun *run = static_cast<GlobalRun *>(user);
    bool remote = false;
    if (info != nullptr && Dictionary_GetBooleanByKey(info, "isRemote", &remote) && remote)
        return true;
    if (strcmp(sender, "WorkflowRun") == 0 && strcmp(notification, "RunStart") == 0) {
        run->taskId.clear();
        run->workflowId.clear();
    }
    if (strcmp(sender, "WorkflowRun") == 0 && strcmp(notification, "Complete") == 0)
        return true;
    return OnGlobalNotification(user, sender, notification, target, info);
}

bool OnGlobalNotification(void *user, const char *sender, const char *notification, const char *target,
                          Dictionary *info) {
    GlobalRun *run = static_cast<GlobalRun *>(user);
    const std::string s = sender;
    const std::string n = notification;
    if (s == "WorkflowRun" && n == "RunStart" && info != nullptr && run->taskId.empty()) {
        // The first run is the global one; later ones are nested in it.
        run->taskId = Dictionary_GetOptionalStringByKey(info, "task").value_or("");
        run->workflowId = Dictionary_GetOptionalStringByKey(info, "workflow").value_or("");
    } else if (s == "WorkflowEvent" && n == "Complete" && info != nullptr && target == run->workflowId &&
               Dictionary_GetOptionalStringByKey(info, "name").value_or("") == "load") {
        // The workflow manager's flow control: the events after "load", then "unload" once the last of them has
        // completed (an "unload" queued earlier would cancel the event still running).
        Workflow *workflow = static_cast<Workflow *>(Class_ConvertFromInstanceId(target));
        if (Workflow_IsWorkflow(workflow)) {
            run->eventsLeft = run->events.size();
            for (const std::string &event : run->events)
                WorkflowApi_Of(workflow)->QueueTask(workflow, event.c_str(), nullptr, run, OnGlobalEventDone);
        }
    } else if (s == "Workflow" && n == "Status" && info != nullptr && target == run->workflowId) {
        bool canRetry = false;
        if (Dictionary_GetBooleanByKey(info, "canRetry", &canRetry) && canRetry) {
            if (run->retries-- > 0)
                NotificationCenter_FireAfterDelay("Workflow", "Retry", target, kRetryDelayMs, nullptr);
            else
                CancelRun(run);
        }
    } else if (s == "WorkflowApp" && n == "Shutdown" && info != nullptr) {
        bool force = false;
        if (Dictionary_GetBooleanByKey(info, "force", &force) && force)
            CancelRun(run);
    } else if (s == "WorkflowRun" && n == "Complete" && target == std::string(run->requester)) {
        run->complete = true;
        int32_t code = 0;
        Dictionary *errors = nullptr;
        if (info != nullptr && Dictionary_GetInt32ByKey(info, "exitCode", &code))
            run->exitCode = code;
        else
            run->exitCode =
                info != nullptr && Dictionary_GetListByKey(info, "errors", &errors) && Dictionary_GetCount(errors) > 0
                    ? 1
                    : 0;
    }
    return true;
}

int RunGlobal(const std::string &target, const std::string &argsJson, int retries, std::vector<std::string> events,
              bool elevated) {
    GlobalRun run;
    Class_NewInstanceId(run.requester);
    run.events = events.empty() ? std::vector<std::string>{"start"} : std::move(events);
    run.retries = retries;
    const std::string url = URL_GetProtocol(target).empty() ? File_PathToUrl(target) : target;
    StartDocumentSource(url);

    Dictionary *request = Dictionary_Create();
    if (!argsJson.empty()) {
        Json reader{};
        Json_Init(&reader, request, false);
        // Only an object: its keys join the request.
        if (!Json_ParseText(&reader, argsJson.c_str()) || Dictionary_Unwrap(request) == request) {
            Output_Error("wf-run: --args is not a JSON object\n");
            Dictionary_Release(&request);
            return 2;
        }
    }
    Dictionary *info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "url", url.c_str());
    if (!argsJson.empty())
        Dictionary_Merge(info, Dictionary_Unwrap(request), DictionaryMerge_Overwrite);
    if (elevated) {
        // The endpoint's server and streams run on the asynchronous sockets of the I/O worker.
        Dictionary_SetBooleanByKey(info, "elevated", true);
        AsyncSocket_Initialize();
    }
    Dictionary_Release(&request);

    NestedRuns nested("");
    NotificationCenter_AddObserver(nullptr, nullptr, &run, OnGlobalNotification);
    Platform_SetShutdownHandler(AskInterrupt);
    std::signal(SIGINT, [](int) { gInterrupted = 1; });
    NotificationCenter_Fire("WorkflowRun", "Start", run.requester, info);
    Dictionary_Release(&info);
    bool shutdownAsked = false;
    while (!run.complete) {
        if (gInterrupted != 0 && !shutdownAsked) {
            shutdownAsked = true;
            NotificationCenter_Fire("WorkflowApp", "Shutdown", nullptr, nullptr);
        }
        WorkflowApp_Tick();
        SkipIdleTime();
        if (!run.complete)
            WorkflowApp_Wait(5);
    }
    // The notifications still queued are printed before the end.
    for (int round = 0; round < 100 && NotificationCenter_Pump(); round++) {
    }
    std::signal(SIGINT, SIG_DFL);
    Platform_SetShutdownHandler(nullptr);
    NotificationCenter_RemoveObserver(nullptr, nullptr, &run, OnGlobalNotification);
    if (elevated) {
        // The streams close with the endpoint, which the application owns; the sockets stop after it, and the
        // asynchronous files they use after them.
        WorkflowApp_Uninit();
        AsyncSocket_Shutdown();
    }
    StopDocumentSource();
    return run.exitCode;
}

// ---- The workflow manager ------------------------------------------------------------------------------------------

struct ManagerRun {
    std::string managerId;
    std::vector<std::string> actions;
    std::string workflowId;
    bool queued = false;
    bool unloadAsked = false;
    bool done = false;
    bool failed = false;
    size_t completed = 0;
};

// Calls a method of the manager's script instance with the JSON request; the answer's "returnValue" as a flag.
bool InvokeManager(ManagerRun *run, const std::string &request) {
    std::ostringstream answer;
    const bool called = Interop_InvokeJson(run->managerId.c_str(), request.c_str(), &answer);
    return called && answer.str().find("\"returnValue\":true") != std::string::npos;
}

std::string Quoted(const std::string &text) {
    std::string quoted;
    Json_AppendQuoted(&quoted, text);
    return quoted;
}

// The manager's add request: the keys of --args (a JSON object) with "url" over them, as one JSON object text; empty
// when --args is no JSON object.
std::string AddRequestJson(const std::string &url, const std::string &argsJson) {
    Dictionary *root = Dictionary_Create();
    Json reader{};
    Json_Init(&reader, root, false);
    if (!Json_ParseText(&reader, argsJson.empty() ? "{}" : argsJson.c_str()) || Dictionary_Unwrap(root) == root) {
        Dictionary_Release(&root);
        return {};
    }
    Dictionary_SetStringByKey(Dictionary_Unwrap(root), "url", url.c_str());
    Json writer{};
    Json_Init(&writer, root, true);
    std::ostringstream text;
    Json_WriteToOutputStream(text, &writer);
    Dictionary_Release(&root);
    return text.str();
}

void OnManagerAdded(void *user, Dictionary *message) {
    ManagerRun *run = static_cast<ManagerRun *>(user);
    run->workflowId = Dictionary_GetOptionalStringByKey(message, "sender").value_or("");
}

void OnManagerUnloaded(void *user, Dictionary *) {
    static_cast<ManagerRun *>(user)->done = true;
}

bool OnManagerEvent(void *user, const char *, const char *, const char *target, Dictionary *info) {
    ManagerRun *run = static_cast<ManagerRun *>(user);
    if (info == nullptr || run->workflowId.empty() || target == nullptr || run->workflowId != target)
        return true;
    const std::string name = Dictionary_GetOptionalStringByKey(info, "name").value_or("");
    bool successful = false;
    Dictionary_GetBooleanByKey(info, "successful", &successful);
    Workflow *workflow = static_cast<Workflow *>(Class_ConvertFromInstanceId(target));
    // The actions go to the manager once the workflow has loaded and, when it has one, its "state" has run.
    const bool waitsForState = Workflow_IsWorkflow(workflow) && Workflow_HasTaskDefinition(workflow, "state");
    if (name == "load" && !successful) {
        run->failed = true;
    } else if (!run->queued && ((name == "load" && !waitsForState) || name == "state")) {
        run->queued = true;
        for (const std::string &action : run->actions)
            if (!InvokeManager(run, "{\"method\": \"queueTask\", \"workflow\": " + Quoted(run->workflowId) +
                                        ", \"name\": " + Quoted(action) + "}"))
                run->failed = true;
    }
    if (std::find(run->actions.begin(), run->actions.end(), name) != run->actions.end()) {
        run->completed++;
        run->failed = run->failed || !successful;
    } else if (name == "start") {
        run->failed = run->failed || !successful;
    }
    return true;
}

int RunManager(const std::string &target, const std::string &argsJson, std::vector<std::string> actions) {
    ManagerRun run;
    run.actions = std::move(actions);
    const std::string url = URL_GetProtocol(target).empty() ? File_PathToUrl(target) : target;
    const std::string json = AddRequestJson(url, argsJson);
    if (json.empty()) {
        Output_Error("wf-run: --args is not a JSON object\n");
        return 2;
    }
    StartDocumentSource(url);
    WorkflowInterop_RegisterLibrary();
    WorkflowManager_Init();
    NotificationCenter_AddObserver("Workflow", "RegisterTaskHandlers", nullptr, OnRegisterTaskHandlers);
    NotificationCenter_AddObserver("WorkflowEvent", "Complete", &run, OnManagerEvent);
    Interop_NewInstance("XJQ.WorkflowManager", &run.managerId, nullptr, nullptr, nullptr);
    // The callbacks the manager is given by id are ours: they keep our functions.
    InteropCallback *added = Interop_AddCallback("wf-run-add", &run, OnManagerAdded);
    InteropCallback *unloaded = Interop_AddCallback("wf-run-unload", &run, OnManagerUnloaded);

    if (!InvokeManager(&run, "{\"method\": \"add\", \"json\": " + json + ", \"callbackId\": \"wf-run-add\"}")) {
        Output_Error("wf-run: the manager refused the workflow\n");
        run.failed = true;
        run.done = true;
    }
    Platform_SetShutdownHandler(AskInterrupt);
    std::signal(SIGINT, [](int) { gInterrupted = 1; });
    while (!run.done) {
        const bool idle = WorkflowManager_CountActiveActions() == 0 && WorkflowManager_CountActiveStateActions() == 0 &&
                          WorkflowManager_CountQueuedActions() == 0;
        const bool finished = run.failed || (run.queued && run.completed >= run.actions.size());
        if (!run.unloadAsked && ((idle && finished) || gInterrupted != 0)) {
            run.unloadAsked = true;
            InvokeManager(&run, "{\"method\": \"unload\", \"callbackId\": \"wf-run-unload\"}");
        }
        WorkflowApp_Tick();
        WorkflowManager_UpdateProgress();
        SkipIdleTime();
        if (!run.done)
            WorkflowApp_Wait(5);
    }
    for (int round = 0; round < 100 && NotificationCenter_Pump(); round++) {
    }
    std::signal(SIGINT, SIG_DFL);
    Platform_SetShutdownHandler(nullptr);
    InteropCallback_Release(&added);
    InteropCallback_Release(&unloaded);
    Interop_ReleaseInstance(run.managerId.c_str());
    NotificationCenter_RemoveObserver("WorkflowEvent", "Complete", &run, OnManagerEvent);
    NotificationCenter_RemoveObserver("Workflow", "RegisterTaskHandlers", nullptr, OnRegisterTaskHandlers);
    WorkflowManager_Uninit();
    StopDocumentSource();
    return run.failed ? 1 : 0;
}

// Seconds a worker waits for its first stream before it gives up.
constexpr double kWorkerConnectSeconds = 30;

int RunWorker() {
    TaskRequest_SetFetcher(&kFileFetcher);
    AsyncSocket_Initialize();
    NestedRuns nested("");
    GlobalRun run;
    run.events = {"start"};
    NotificationCenter_AddObserver(nullptr, nullptr, &run, OnWorkerNotification);
    const double start = Time_GetMonotonic();
    bool linked = false;
    while (!WorkflowApp_IsReadyToExit()) {
        WorkflowApp_Tick();
        NotificationEndPoint *endpoint = WorkflowApp_GetEndPoint();
        linked = linked || (endpoint != nullptr && NotificationEndPoint_IsConnected(endpoint));
        // Nobody came: a worker must not outlive a peer that never linked up.
        if (!linked && Time_GetMonotonic() - start > kWorkerConnectSeconds)
            break;
        WorkflowApp_Wait(1);
    }
    for (int round = 0; round < 100 && NotificationCenter_Pump(); round++) {
    }
    NotificationCenter_RemoveObserver(nullptr, nullptr, &run, OnWorkerNotification);
    TaskRequest_SetFetcher(nullptr);
    return linked ? 0 : 1;
}

} // namespace

constexpr ProgramArgs kProgram = {
    .name = "wf-run",
    .usage = "usage: wf-run [--disablesecurity] [--event NAME]... FILE\n"
             "       wf-run [--disablesecurity] --global URL-or-PATH [--args JSON] [--retries N] [--event NAME]...\n"
             "              [--elevated]\n"
             "       wf-run [--disablesecurity] --manager URL-or-PATH [--args JSON] [--action NAME]...\n"
             "       wf-run --dump-config [--options=FILE]\n"
             "       wf-run --dump-types\n"
             "Runs workflow documents without a window, printing their notifications as JSON lines; --options=FILE\n"
             "applies a JSON option file in every mode. Exit 0 when the work succeeded, 1 when it did not, 2 for a\n"
             "command line it does not take. Options written --NAME=VALUE beyond these are for the documents,\n"
             "which read them as {commandLine:NAME}.\n",
    .hiddenOptions = "logname download-event clock-step msi-replay wfworker wfendpoint wfselfupdate har xcache "
                     "debuganalytics debuginterop maxdays memorycrt",
    .coreOptions = true};

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    // Any option written with a value is one the documents may read ({commandLine:NAME}), as a skin's own options
    // are; an option without a value that none of the tables knows is refused.
    for (int i = 1; i < argc; i++) {
        const char *value = nullptr;
        if (argv[i][0] == '-' && !ProgramArgs_IsKnownOption(kProgram, CmdLine_ParseOptionName(argv[i])) &&
            !(CmdLine_SplitOption(argv[i], &value) && !CmdLine_ParseOptionName(argv[i]).empty()))
            return ProgramArgs_Refuse(kProgram, argc, argv);
    }
    CmdLine_Initialize(CmdLine_FromArguments(argc, argv).c_str());
    const uint32_t flags = Debug_ParseOptions(nullptr);
    const std::string logName = CmdLine_GetOptionValue(nullptr, "logname").value_or("wf-run.log");
    Core_Init(logName.c_str(), "0.0.1", flags);
    Auth_Start();
    Thread_Initialize();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    Interop_Init();
    if (CmdLine_HasOption(nullptr, "disablesecurity"))
        WorkflowApp_SetAuthenticationEnabled(false);
    // The web layer runs for the whole program, before the options are applied to it: every document's tasks may
    // download, whatever the document came from.
    AsyncFile_Initialize();
    WebGet_Init();
    WorkflowApp_InstallNetServices();
    WorkflowApp_Init(nullptr);

    int status = 0;
    if (std::optional<std::string> file = CmdLine_GetOptionValue(nullptr, "options")) {
        Dictionary *options = Dictionary_Create();
        Json json{};
        Json_Init(&json, options, false);
        if (Json_LoadFile(&json, file->c_str())) {
            WorkflowApp_ApplyOptions(Dictionary_Unwrap(options));
        } else {
            Output_Error("wf-run: cannot read options %s\n", file->c_str());
            status = 2;
        }
        Dictionary_Release(&options);
    }
    if (status == 0 && CmdLine_HasOption(nullptr, "dump-config")) {
        // The writer prints a root's one unnamed child as a whole JSON object.
        Dictionary *root = Dictionary_Create();
        Dictionary *copy = nullptr;
        Dictionary_AddDictionary(root, nullptr, &copy, nullptr);
        Dictionary_Merge(copy, WorkflowApp_GetConfig(), DictionaryMerge_Overwrite);
        // The analytics key and any other credential of the configuration are shown masked.
        Dictionary_Redact(copy);
        Json json{};
        Json_Init(&json, root, false);
        Json_WriteToStandardOutput(&json);
        Dictionary_Release(&root);
    }
    if (status == 0 && CmdLine_HasOption(nullptr, "dump-types"))
        TaskTypeList_ForEachName(WorkflowApp_GetTaskTypes(), PrintTypeName);

    if (status == 0 && WorkflowApp_IsWorker()) {
        status = RunWorker();
        WorkflowApp_Uninit();
        AsyncSocket_Shutdown();
    } else if (status == 0 && !CmdLine_HasOption(nullptr, "dump-config") && !CmdLine_HasOption(nullptr, "dump-types")) {
        std::vector<std::string> events;
        std::vector<std::string> files;
        std::optional<std::string> global;
        std::optional<std::string> manager;
        std::vector<std::string> actions;
        std::string argsJson;
        int retries = 0;
        DownloadEvents downloadEvents;
        for (int i = 1; i < argc; i++) {
            const std::string argument = argv[i];
            if ((argument == "--download-event" || argument == "--clock-step") && i + 1 < argc) {
                const std::string value = argv[++i];
                if (argument == "--clock-step") {
                    gClockStep = std::atof(value.c_str());
                    const TimeSource virtualTime = {VirtualClock, nullptr};
                    Time_SetSource(&virtualTime);
                } else {
                    DownloadEvent event;
                    const size_t at = value.find('@');
                    event.name = value.substr(0, at);
                    if (at != std::string::npos) {
                        event.key = value.substr(at + 1);
                        if (const size_t above = event.key.find('>'); above != std::string::npos) {
                            event.above = std::atof(event.key.c_str() + above + 1);
                            event.key.resize(above);
                        }
                    }
                    downloadEvents.events.push_back(event);
                }
            } else if (argument == "--msi-replay" && i + 1 < argc) {
                MSInstaller_UseReplayEngine(argv[++i]);
            } else if (argument == "--event" && i + 1 < argc)
                events.push_back(argv[++i]);
            else if (argument.rfind("--event=", 0) == 0)
                events.push_back(argument.substr(8));
            else if (argument == "--global" && i + 1 < argc)
                global = argv[++i];
            else if (argument.rfind("--global=", 0) == 0)
                global = argument.substr(9);
            else if (argument == "--manager" && i + 1 < argc)
                manager = argv[++i];
            else if (argument.rfind("--manager=", 0) == 0)
                manager = argument.substr(10);
            else if (argument == "--action" && i + 1 < argc)
                actions.push_back(argv[++i]);
            else if (argument.rfind("--action=", 0) == 0)
                actions.push_back(argument.substr(9));
            else if (argument == "--args" && i + 1 < argc)
                argsJson = argv[++i];
            else if (argument.rfind("--args=", 0) == 0)
                argsJson = argument.substr(7);
            else if (argument == "--retries" && i + 1 < argc)
                retries = std::atoi(argv[++i]);
            else if (argument.rfind("--retries=", 0) == 0)
                retries = std::atoi(argument.c_str() + 10);
            else if (argument == "--event" || argument == "--global" || argument == "--manager" ||
                     argument == "--action" || argument.empty() || argument[0] != '-')
                files.push_back(argument);
        }
        NotificationCenter_AddObserver("Download", "Status", &downloadEvents, OnDownloadStatus);
        if (manager) {
            if (!files.empty() || manager->empty() || global) {
                status = ProgramArgs_Refuse(kProgram, argc, argv, "--manager takes a URL or path and no FILE");
            } else {
                NotificationCenter_AddObserver(nullptr, nullptr, nullptr, PrintNotification);
                status = RunManager(*manager, argsJson, actions);
                NotificationCenter_RemoveObserver(nullptr, nullptr, nullptr, PrintNotification);
            }
        } else if (global) {
            if (!files.empty() || global->empty()) {
                status = ProgramArgs_Refuse(kProgram, argc, argv, "--global takes a URL or path and no FILE");
            } else {
                NotificationCenter_AddObserver(nullptr, nullptr, nullptr, PrintNotification);
                status = RunGlobal(*global, argsJson, retries, events, CmdLine_HasOption(nullptr, "elevated"));
                NotificationCenter_RemoveObserver(nullptr, nullptr, nullptr, PrintNotification);
            }
        } else if (files.size() != 1 || files[0] == "--event" || files[0].empty()) {
            status = ProgramArgs_Refuse(kProgram, argc, argv,
                                        files.empty() ? "a workflow FILE is missing" : "one workflow FILE only");
        } else {
            NotificationCenter_AddObserver(nullptr, nullptr, nullptr, PrintNotification);
            status = RunWorkflow(files[0], events);
            NotificationCenter_RemoveObserver(nullptr, nullptr, nullptr, PrintNotification);
        }
        NotificationCenter_RemoveObserver("Download", "Status", &downloadEvents, OnDownloadStatus);
    }

    WorkflowApp_Uninit();
    StopWeb();
    Interop_Uninit();
    NotificationCenter_Uninit();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    Auth_Stop();
    const int32_t code = Core_Uninit();
    CmdLine_Uninitialize();
    return status != 0 ? status : code;
}
