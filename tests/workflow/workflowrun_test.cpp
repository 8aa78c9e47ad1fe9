// The WorkflowRun task type and the global run: documents rewritten so that the run's macros are set first, events
// moved by the run's arguments, whole global runs from WorkflowRun/Start to WorkflowRun/Complete over a fetcher double,
// a failed fetch answered by a retry that fetches again, and the requests a process must not take.
#include "workflow/workflowrun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/eventqueue.h"
#include "core/thread.h"
#include "support/fakeclock.h"
#include "workflow/taskfixture.h"
#include "workflow/taskrequest.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasks/workertask.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

namespace {

// ---- Documents --------------------------------------------------------------------------------------------------

std::string Prepared(const char *argsJson, const char *documentJson, const char *url, const char *ownerMacro) {
    Task *task = Task_Create();
    Task_SetName(task, "run");
    Dictionary *args = tasktest::ParseJson(argsJson);
    Dictionary_Merge(Task_GetArgs(task), Dictionary_Unwrap(args), DictionaryMerge_Overwrite);
    Dictionary_Release(&args);
    Workflow *owner = nullptr;
    if (ownerMacro != nullptr) {
        owner = Workflow_Create();
        Workflow_SetMacro(owner, "shared", ownerMacro);
        Task_SetWorkflow(task, owner);
    }
    Dictionary *root = tasktest::ParseJson(documentJson);
    Dictionary *document = Dictionary_Unwrap(root);
    WorkflowRun_PrepareDocument(task, document, url, "ID");
    const std::string text = xjqtest::DescribeDictionary(document);
    Dictionary_Release(&root);
    Task_Release(&task);
    if (owner != nullptr)
        Workflow_Release(&owner);
    return text;
}

class WorkflowRunDocumentTest : public ::testing::Test {
protected:
    void SetUp() override { tasktest::StartAppServices(); }
    void TearDown() override { tasktest::StopAppServices(); }
};

TEST_F(WorkflowRunDocumentTest, LoadBecomesTheMacroTaskAndArgumentsMoveEvents) {
    struct Row {
        const char *args;
        const char *document;
        const char *url;
        const char *ownerMacro;
        const char *expected;
    } rows[] = {
        // No "load": a macro task that only sets the macros, with no outcome.
        {"{}", R"({"start": {"type": "Test"}})", "", nullptr,
         R"(start:D{type:S"Test"},#load:D{type:S"macro",keyValuePairs:D{}})"},
        // A "load" of another type runs as the outcome of the macro task.
        {"{}", R"({"load": {"type": "Test"}})", "", nullptr,
         R"(load.ID:D{type:S"Test"},load:D{type:S"macro",complete:S"load.ID",keyValuePairs:D{}})"},
        // A macro "load" stays, its key/value pair moved into keyValuePairs.
        {"{}", R"({"load": {"type": "macro", "key": "k", "value": "v"}})", "", nullptr,
         R"(load:D{type:S"macro",keyValuePairs:D{k:S"v"}})"},
        // The run's macros and its file URL.
        {R"({"macros": {"a": "1"}, "_macros": {"b": "2"}})", "{}", "file:///docs/flows/x.yaml", nullptr,
         R"(#load:D{type:S"macro",keyValuePairs:D{b:S"2",workflowUrl:S"file:///docs/flows/x.yaml",)"
         R"(workflowPath:S"/docs/flows/x.yaml",workflowDirectory:S"/docs/flows"}})"},
        {"{}", "{}", "https://example.com/x.yaml", nullptr,
         R"(#load:D{type:S"macro",keyValuePairs:D{workflowUrl:S"https://example.com/x.yaml"}})"},
        // A "start" argument naming "install": the document's own start moves away.
        {R"({"start": "install"})", R"({"start": {"type": "A"}, "install": {"type": "B"}})", "", nullptr,
         R"(start.ID:D{type:S"A"},start:D{type:S"B",_name:S"install"},#load:D{type:S"macro",keyValuePairs:D{}})"},
        // An empty argument only moves the event away; an argument equal to the event changes nothing.
        {R"({"unload": "", "start": "start"})", R"({"unload": {"type": "A"}, "start": {"type": "B"}})", "", nullptr,
         R"(unload.ID:D{type:S"A"},start:D{type:S"B"},#load:D{type:S"macro",keyValuePairs:D{}})"},
        // Progress entries keep only their two keys.
        {R"({"_progress": {"copy": {"progressId": "p1", "progressTaskName": "bar", "other": 1}}})",
         R"({"copy": {"type": "A"}})", "", nullptr,
         R"(copy:D{type:S"A",progressId:S"p1",progressTaskName:S"bar"},#load:D{type:S"macro",keyValuePairs:D{}})"},
        // The owner's macros are set last: they win over the run's own.
        {R"({"macros": {"shared": "mine", "own": "x"}})", "{}", "", "owner's",
         R"(#load:D{type:S"macro",keyValuePairs:D{shared:S"owner's",own:S"x"}})"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(Prepared(row.args, row.document, row.url, row.ownerMacro), row.expected) << row.args << row.document;
}

// ---- Global runs ------------------------------------------------------------------------------------------------

std::map<std::string, std::string> gDocuments; // file URL -> JSON
int gFetches = 0;

bool StartFetch(void *, TaskRequest *request, const char *url, bool, int32_t, int32_t *code, int32_t *extraCode) {
    gFetches++;
    auto found = gDocuments.find(url);
    if (found == gDocuments.end()) {
        *code = 964;
        *extraCode = 2;
        return false;
    }
    Dictionary *root = tasktest::ParseJson(found->second.c_str());
    TaskRequest_FinishAttempt(request, root, 0, 0);
    Dictionary_Release(&root);
    return true;
}

const TaskFetcher kFetcher{nullptr, StartFetch, [](void *, TaskRequest *) {}};

// A worker task whose work runs until its cancel tells it to stop (or the test lets it go): what it saw.
struct BusyWork {
    std::atomic<bool> started{false};
    std::atomic<bool> cancelled{false}; // the task's cancel entry ran
    std::atomic<bool> ended{false};
    std::atomic<bool> letGo{false};
};
BusyWork *gBusy = nullptr;

struct BusyTask : TaskHandler {
    static constexpr uint32_t kClassId = 0x7e57b05e;
    WorkerTask *worker;
    ~BusyTask() { WorkerTask_Release(&worker); }
};

void BusyRun(WorkerTask *, void *) {
    gBusy->started = true;
    while (!gBusy->cancelled && !gBusy->letGo)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gBusy->ended = true;
}

bool BusyCancel(WorkerTask *, void *user) {
    Task_AddError(static_cast<BusyTask *>(user)->task, Task_Error_Cancelled);
    gBusy->cancelled = true;
    return true;
}

void *BusyTask_Create(Task *task) {
    BusyTask *handler = TaskHandler_New<BusyTask>(task, WorkerTask_IgnoreStart);
    handler->worker = WorkerTask_Create();
    WorkerTask_SetTask(handler->worker, task);
    WorkerTask_SetWorkCallback(handler->worker, handler, BusyRun);
    WorkerTask_SetCancelCallback(handler->worker, handler, BusyCancel);
    return handler;
}

const TaskTypeDef kBusyType{"Busy", BusyTask_Create, TaskHandler_AddRef, TaskHandler_Release};

struct Seen {
    std::string sender;
    std::string notification;
    std::string target;
    std::string info;
};

class GlobalRunTest : public ::testing::Test {
protected:
    xjqtest::FakeClock clock_{0};
    void SetUp() override {
        tasktest::StartServices();
        Interop_Init();
        WorkflowApp_Init("prog");
        TaskRequest_SetFetcher(&kFetcher);
        // Each reading moves on a full second, so that every tick may run.
        clock_.SetStep(1);
        gDocuments.clear();
        gFetches = 0;
        for (const auto &[sender, notification] : kObserved)
            NotificationCenter_AddObserver(sender, notification, this, Record);
    }
    void TearDown() override {
        for (const auto &[sender, notification] : kObserved)
            NotificationCenter_RemoveObserver(sender, notification, this, Record);
        WorkflowApp_Uninit();
        TaskRequest_SetFetcher(nullptr);
        Core_SetExitCode(0);
        Interop_Uninit();
        tasktest::StopServices();
    }

    static constexpr std::pair<const char *, const char *> kObserved[] = {
        {"WorkflowRun", "RunStart"},          {"WorkflowRun", "Run"},        {"WorkflowRun", "Stop"},
        {"WorkflowRun", "Complete"},          {"WorkflowEvent", "Complete"}, {"Workflow", "Status"},
        {"Workflow", "RegisterTaskHandlers"},
    };

    // Records, adds the test task types to each new workflow, and runs the events after "load" as the workflow
    // manager does: "start", then "unload" (unless a cancel queued it already).
    static bool Record(void *user, const char *sender, const char *notification, const char *target, Dictionary *info) {
        GlobalRunTest *self = static_cast<GlobalRunTest *>(user);
        const std::string s = sender;
        const std::string n = notification;
        if (n == "RegisterTaskHandlers") {
            Workflow *workflow = static_cast<Workflow *>(Class_ConvertFromInstanceId(target));
            Workflow_AddTaskType(workflow, &tasktest::kTestType);
            Workflow_AddTaskType(workflow, &kBusyType);
            return true;
        }
        self->seen.push_back({s, n, target, info != nullptr ? xjqtest::DescribeDictionary(info) : "-"});
        if (s == "WorkflowRun" && n == "RunStart")
            self->workflowId = Dictionary_GetOptionalStringByKey(info, "workflow").value_or("");
        if (s == "WorkflowEvent") {
            const std::string name = Dictionary_GetOptionalStringByKey(info, "name").value_or("");
            Workflow *workflow = static_cast<Workflow *>(Class_ConvertFromInstanceId(target));
            if (name == "load")
                Workflow_QueueTask(workflow, "start", nullptr, nullptr, nullptr);
            else if (name == "start" && !Workflow_IsTaskQueued(workflow, "unload"))
                Workflow_QueueTask(workflow, "unload", nullptr, nullptr, nullptr);
        }
        return true;
    }

    void Request(const char *json) {
        Dictionary *root = tasktest::ParseJson(json);
        NotificationCenter_Fire("WorkflowRun", "Start", "REQ", Dictionary_Unwrap(root));
        Dictionary_Release(&root);
    }
    // Ticks until the requester hears WorkflowRun/Complete (or a bound is reached); its information, or "".
    std::string RunToCompletion(int ticks = 200) {
        for (int i = 0; i < ticks; i++) {
            WorkflowApp_Tick();
            for (const Seen &s : seen)
                if (s.sender == "WorkflowRun" && s.notification == "Complete")
                    return s.info;
        }
        return "";
    }
    // The sequence of WorkflowRun notifications and event ends, as "Name" and "event:successful".
    std::string Sequence() const {
        std::string text;
        for (const Seen &s : seen) {
            std::string word;
            if (s.sender == "WorkflowRun") {
                word = s.notification;
            } else if (s.sender == "WorkflowEvent") {
                const size_t name = s.info.find("name:S\"");
                const size_t ok = s.info.find("successful:B");
                word = s.info.substr(name + 7, s.info.find('"', name + 7) - name - 7) + ":" +
                       s.info.substr(ok + 12, s.info.find_first_of(",}", ok + 12) - ok - 12);
            } else {
                continue;
            }
            text += (text.empty() ? "" : " ") + word;
        }
        return text;
    }
    const Seen *Last(const char *sender, const char *notification) const {
        for (auto it = seen.rbegin(); it != seen.rend(); ++it)
            if (it->sender == sender && it->notification == notification)
                return &*it;
        return nullptr;
    }
    static int32_t Active() {
        int32_t count = -1;
        WorkflowRun_GetActiveCount(&count);
        return count;
    }

    std::vector<Seen> seen;
    std::string workflowId;
};

TEST_F(GlobalRunTest, ARunEndsWithStopThenCompleteAimedAtTheRequester) {
    struct Row {
        const char *document;
        int32_t exitCode;
        const char *complete; // a part of WorkflowRun/Complete's information
        bool withExitCode;
        const char *sequence;
    } rows[] = {
        {R"({"start": {"type": "Test"}, "unload": {"type": "Test"}})", 0, "successful:Btrue", false,
         "RunStart Run load:true start:true unload:true Stop Complete"},
        {R"({"start": {"type": "Test", "addError": "Test_Error_Bad"}})", 0, R"(errors:L[S"Test_Error_Bad"])", false,
         "RunStart Run load:true start:false unload:false Stop Complete"},
        {R"({"start": {"type": "Test"}})", 3, "exitCode:I3", true,
         "RunStart Run load:true start:true unload:false Stop Complete"},
    };
    for (const Row &row : rows) {
        seen.clear();
        Core_SetExitCode(row.exitCode);
        gDocuments["file:///flows/a.json"] = row.document;
        Request(R"({"url": "file:///flows/a.json", "callbackId": "cb"})");
        EXPECT_TRUE(WorkflowApp_IsGlobalRunActive());
        const std::string complete = RunToCompletion();
        EXPECT_NE(complete.find(row.complete), std::string::npos) << complete;
        EXPECT_EQ(complete.find("canRemote"), std::string::npos) << complete;
        EXPECT_EQ(complete.find("exitCode") != std::string::npos, row.withExitCode) << complete;
        // The run's "load" is the macro task the document was rewritten into; it succeeds before "start".
        EXPECT_EQ(Sequence(), row.sequence);
        EXPECT_EQ(Last("WorkflowRun", "Complete")->target, "REQ");
        EXPECT_NE(Last("WorkflowRun", "Stop")->info.find("canRemote:Bfalse"), std::string::npos);
        EXPECT_NE(Last("WorkflowEvent", "Complete")->info.find("global:Btrue"), std::string::npos);
        EXPECT_FALSE(WorkflowApp_IsGlobalRunActive());
        EXPECT_FALSE(WorkflowApp_HasRunningTasks());
    }
}

TEST_F(GlobalRunTest, AFailedFetchWaitsForARetryThatFetchesAgain) {
    Request(R"({"url": "file:///flows/later.json"})");
    EXPECT_EQ(RunToCompletion(20), "");
    EXPECT_EQ(gFetches, 1);
    const Seen *run = Last("WorkflowRun", "Run");
    ASSERT_NE(run, nullptr);
    EXPECT_NE(run->info.find("WorkflowRun_Error_Request"), std::string::npos) << run->info;
    EXPECT_NE(run->info.find("successful:Bfalse"), std::string::npos) << run->info;
    EXPECT_NE(std::find_if(seen.begin(), seen.end(),
                           [](const Seen &s) { return s.info == "isLoading:Bfalse,canRetry:Btrue"; }),
              seen.end());
    EXPECT_TRUE(WorkflowApp_IsGlobalRunActive());

    gDocuments["file:///flows/later.json"] = R"({"start": {"type": "Test"}})";
    NotificationCenter_Fire("Workflow", "Retry", workflowId.c_str(), nullptr);
    const std::string complete = RunToCompletion();
    EXPECT_EQ(gFetches, 2);
    EXPECT_NE(complete.find("successful:Btrue"), std::string::npos) << complete;
    EXPECT_EQ(complete.find("errors:L[S"), std::string::npos) << complete;
    EXPECT_FALSE(WorkflowApp_IsGlobalRunActive());
}

TEST_F(GlobalRunTest, RequestsAreTakenOnlyWhereTheyAreMeant) {
    gDocuments["file:///flows/a.json"] = R"({"start": {"type": "Test"}})";
    struct Row {
        const char *request;
        bool taken;
    } rows[] = {
        {R"({"url": "file:///flows/a.json", "canLocal": false})", false},
        {R"({"url": "file:///flows/a.json", "isRemote": true})", false},
        {R"({"isRemote": true, "_remote": {"url": "file:///flows/a.json"}})", true},
        {R"({"url": "file:///flows/a.json", "canLocal": true})", true},
    };
    for (const Row &row : rows) {
        seen.clear();
        Request(row.request);
        EXPECT_EQ(Active(), row.taken ? 1 : 0) << row.request;
        const std::string complete = RunToCompletion(row.taken ? 200 : 5);
        EXPECT_EQ(complete.empty(), !row.taken) << row.request;
        if (row.taken) {
            EXPECT_NE(complete.find("successful:Btrue"), std::string::npos) << complete;
        }
        EXPECT_EQ(Active(), 0);
    }
}

TEST_F(GlobalRunTest, ARunWithoutUrlOrContentFails) {
    Request("{}");
    EXPECT_NE(RunToCompletion().find(R"(errors:L[S"Task_Error_MissingArg"])"), std::string::npos);
    EXPECT_EQ(gFetches, 0);
}

TEST_F(GlobalRunTest, InlineContentRunsOnlyWhenUnsecureWorkflowsAreAllowed) {
    const char *request = R"({"content": {"start": {"type": "Test", "addError": "Test_Error_Inline"}}})";
    Request(request);
    EXPECT_NE(RunToCompletion().find("Task_Error_MissingArg"), std::string::npos);
    seen.clear();
    WorkflowApp_SetAllowUnsecureWorkflows(true);
    Request(request);
    EXPECT_NE(RunToCompletion().find("Test_Error_Inline"), std::string::npos);
}

// The application ends while a global run's task works on its thread: the run is stopped the designed way before it
// is released, so the work hears its cancel and ends, the document's "unload" runs, and the requester hears Stop and
// Complete with the cancel.
TEST_F(GlobalRunTest, AnEndingApplicationStopsARunningRunBeforeReleasingIt) {
    BusyWork busy;
    gBusy = &busy;
    gDocuments["file:///flows/busy.json"] = R"({"start": {"type": "Busy"}, "unload": {"type": "Test"}})";
    Request(R"({"url": "file:///flows/busy.json"})");
    for (int i = 0; i < 5000 && !busy.started; i++) {
        WorkflowApp_Tick();
        Thread_Sleep(1);
    }
    ASSERT_TRUE(busy.started);

    WorkflowApp_Uninit();
    const bool cancelled = busy.cancelled;
    const bool ended = busy.ended;
    // Lets a work that was never told go, so that a failure here ends cleanly.
    busy.letGo = true;
    while (!busy.ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EventQueue_Flush(nullptr);
    gBusy = nullptr;

    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(ended);
    EXPECT_EQ(Sequence(), "RunStart Run load:true start:false unload:true Stop Complete");
    const Seen *complete = Last("WorkflowRun", "Complete");
    ASSERT_NE(complete, nullptr);
    EXPECT_EQ(complete->target, "REQ");
    EXPECT_NE(complete->info.find("Task_Error_Cancelled"), std::string::npos) << complete->info;
}

} // namespace
