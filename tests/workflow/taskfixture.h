// What the task tests share: a fake workflow installed through the task's workflow hooks (definitions, macros,
// subtask creation), a test task type whose handler acts on its own arguments when the task starts, a recorder of
// the notifications a task fires and of its log lines, and a fixture that starts and stops the core services.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/strexpand.h"
#include "core/thread.h"
#include "support/testutil.h"
#include "workflow/task.h"
#include "workflow/tasktypedef.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

namespace tasktest {

// A JSON text as a Dictionary (the parsed root, to be released).
inline Dictionary *ParseJson(const char *json) {
    Dictionary *root = Dictionary_Create();
    Json reader{};
    Json_Init(&reader, root, false);
    EXPECT_TRUE(Json_ParseText(&reader, json)) << json;
    return root;
}

// The workflow the hooks see: its definitions, macros and status, the tasks it made (holding their first reference)
// and the names it was asked to make.
struct FakeWorkflow {
    Dictionary *root = nullptr;
    Dictionary *definitions = nullptr;
    Dictionary *status = Dictionary_Create();
    std::map<std::string, std::string> macros;
    std::vector<Task *> tasks;
    std::vector<std::string> log;
    mutable std::mutex logLock;           // worker threads log too
    std::function<void(Task *)> onCreate; // told of every task made

    FakeWorkflow() = default;
    FakeWorkflow(const FakeWorkflow &) = delete;
    FakeWorkflow &operator=(const FakeWorkflow &) = delete;
    ~FakeWorkflow() {
        for (Task *&task : tasks)
            Task_Release(&task);
        if (root != nullptr)
            Dictionary_Release(&root);
        Dictionary_Release(&status);
    }
    void Load(const char *json) {
        root = ParseJson(json);
        definitions = Dictionary_Unwrap(root);
    }
    Workflow *AsWorkflow() { return reinterpret_cast<Workflow *>(this); }
    static FakeWorkflow *Of(Workflow *workflow) { return reinterpret_cast<FakeWorkflow *>(workflow); }
    size_t CountLog(const std::string &needle) const {
        std::lock_guard hold(logLock);
        size_t count = 0;
        for (const std::string &line : log)
            count += xjqtest::CountOf(line, needle);
        return count;
    }
};

inline void CollectLine(void *user, const char *line) {
    FakeWorkflow *fake = static_cast<FakeWorkflow *>(user);
    std::lock_guard hold(fake->logLock);
    fake->log.emplace_back(line);
}

// ---- The test task type ------------------------------------------------------------------------------------------
// On Task/Start the handler adds the error named by "addError", then, unless "manual" is true, completes the task
// with the Dictionary under "result" (or none).

struct TestHandler {
    Task *task;
};

inline bool OnTestStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = static_cast<TestHandler *>(user)->task;
    if (std::optional<std::string> error = Task_GetArgString(task, "addError"))
        Task_AddError(task, error->c_str());
    if (Task_GetArgBoolDefault(task, "manual", false))
        return true;
    Dictionary *result = nullptr;
    Dictionary_GetDictionaryByKey(Task_GetArgs(task), "result", &result);
    Task_Complete(task, result);
    return true;
}

inline void *TestHandler_Create(Task *task) {
    TestHandler *handler = new TestHandler{task};
    NotificationCenter_AddInstanceObserver("Task", "Start", Class_ConvertToInstanceId(task), handler, OnTestStart);
    return handler;
}

inline void TestHandler_Release(void **handler) {
    TestHandler *test = static_cast<TestHandler *>(*handler);
    NotificationCenter_RemoveInstanceObserver("Task", "Start", Class_ConvertToInstanceId(test->task), test,
                                              OnTestStart);
    delete test;
    *handler = nullptr;
}

inline const TaskTypeDef kTestType{"Test", TestHandler_Create, nullptr, TestHandler_Release};

// ---- The hooks ---------------------------------------------------------------------------------------------------

inline bool ResolveFakeMacro(Workflow *workflow, const char *name, char *, std::string &value) {
    FakeWorkflow *fake = FakeWorkflow::Of(workflow);
    auto found = fake->macros.find(name);
    if (found == fake->macros.end())
        return false;
    value = found->second;
    return true;
}

inline bool ResolveFakeMacroContext(void *context, const char *name, char *argument, std::string &value) {
    return ResolveFakeMacro(static_cast<Workflow *>(context), name, argument, value);
}

inline std::string ExpandFakeText(Workflow *workflow, std::string_view text) {
    return Str_Expand(text, workflow, ResolveFakeMacroContext);
}

inline bool CreateFakeTask(Workflow *workflow, const char *name, Dictionary *overrides, Task *parent, Task **task) {
    FakeWorkflow *fake = FakeWorkflow::Of(workflow);
    *task = nullptr;
    Task *created = Task_Create();
    Task_SetWorkflow(created, workflow);
    Task_SetParent(created, parent);
    Task_SetLogSink(created, fake, CollectLine);
    if (fake->definitions == nullptr || !Task_LoadDefinition(created, fake->definitions, name)) {
        fake->log.push_back(std::string("Cannot find task ") + name);
        Task_Release(&created);
        return false;
    }
    if (overrides != nullptr)
        Dictionary_Merge(Task_GetArgs(created), overrides, DictionaryMerge_Overwrite);
    Task_SetType(created, &kTestType);
    fake->tasks.push_back(created);
    if (fake->onCreate)
        fake->onCreate(created);
    *task = created;
    return true;
}

inline const TaskWorkflowHooks kFakeHooks{
    ExpandFakeText,
    ResolveFakeMacro,
    [](Workflow *workflow, const char *name) {
        FakeWorkflow *fake = FakeWorkflow::Of(workflow);
        return fake->definitions != nullptr && Dictionary_HasKey(fake->definitions, name);
    },
    CreateFakeTask,
    [](Workflow *workflow) { return FakeWorkflow::Of(workflow)->status; },
    nullptr,
    [](Workflow *) { return "0123456789abcdef0123456789abcdef"; },
};

// ---- Notifications -----------------------------------------------------------------------------------------------

// The services a task needs: the object tracker, the main thread, the main event queue and the notification center.
inline void StartServices() {
    Class_Init();
    Thread_Initialize();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
}

inline void StopServices() {
    NotificationCenter_Uninit();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    Class_Uninit();
}

// A workflow application's services on top of those: interop and the application itself, started with its command
// line; stopped in the reverse order, without workflow hooks left installed.
inline void StartAppServices(const char *commandLine = "prog") {
    StartServices();
    Interop_Init();
    WorkflowApp_Init(commandLine);
}

inline void StopAppServices() {
    Task_SetWorkflowHooks(nullptr);
    WorkflowApp_Uninit();
    Interop_Uninit();
    StopServices();
}

struct Fired {
    std::string task;
    std::string notification;
    std::string info;
};

constexpr const char *kTaskNotifications[] = {"Start", "Status", "Error", "Warning", "End", "Complete", "Cancel"};

class TaskFixture : public ::testing::Test {
protected:
    void SetUp() override {
        StartServices();
        Interop_Init();
        WorkflowApp_Init("prog");
        Task_SetWorkflowHooks(&kFakeHooks);
        workflow->onCreate = [this](Task *task) { Watch(task); };
    }
    void TearDown() override {
        Pump();
        for (auto &[id, task] : watched)
            for (const char *name : kTaskNotifications)
                NotificationCenter_RemoveInstanceObserver("Task", name, id.c_str(), this, OnFired);
        workflow.reset();
        for (Task *&task : tasks)
            Task_Release(&task);
        Task_SetWorkflowHooks(nullptr);
        WorkflowApp_Uninit();
        Interop_Uninit();
        StopServices();
    }

    // A task of the fake workflow made from its definitions, watched; null when the workflow cannot make it.
    Task *Make(const char *name, Dictionary *overrides = nullptr) {
        Task *task = nullptr;
        CreateFakeTask(workflow->AsWorkflow(), name, overrides, nullptr, &task);
        return task;
    }
    // A task outside any workflow with the arguments of the JSON object, owned by the fixture.
    Task *MakeLoose(const char *argsJson = "{}") {
        Task *task = Task_Create();
        Task_SetName(task, "loose");
        Task_SetLogSink(task, workflow.get(), CollectLine);
        Dictionary *root = ParseJson(argsJson);
        Dictionary_Merge(Task_GetArgs(task), Dictionary_Unwrap(root), DictionaryMerge_Overwrite);
        Dictionary_Release(&root);
        tasks.push_back(task);
        return task;
    }
    void Watch(Task *task) {
        const std::string id = Class_ConvertToInstanceId(task);
        watched[id] = task;
        for (const char *name : kTaskNotifications)
            NotificationCenter_AddInstanceObserver("Task", name, id.c_str(), this, OnFired);
    }
    static bool OnFired(void *user, const char *, const char *notification, const char *target, Dictionary *info) {
        TaskFixture *self = static_cast<TaskFixture *>(user);
        auto found = self->watched.find(target);
        const std::string name = found != self->watched.end() ? Task_GetName(found->second) : target;
        self->fired.push_back({name, notification, info != nullptr ? xjqtest::DescribeDictionary(info) : "-"});
        return true;
    }
    // Delivers every deferred notification, including those fired while delivering.
    static void Pump() {
        for (int round = 0; round < 1000 && NotificationCenter_Pump(); ++round) {
        }
    }
    // Pumps notifications and the main event queue (where worker threads post) until the condition holds, at most
    // about `rounds` milliseconds; whether it holds.
    static bool RunUntil(const std::function<bool()> &done, int rounds = 5000) {
        for (int i = 0; i < rounds; ++i) {
            Pump();
            EventQueue_Flush(nullptr);
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }
    // The notifications recorded, as "task.Notification" joined by blanks (Status and Error left out unless asked).
    std::string Sequence(bool withStatus = false) const {
        std::string text;
        for (const Fired &f : fired) {
            if (!withStatus && (f.notification == "Status" || f.notification == "Error" || f.notification == "Warning"))
                continue;
            if (!text.empty())
                text += ' ';
            text += f.task + "." + f.notification;
        }
        return text;
    }
    // The information of the last recorded notification of that task and name ("" when none).
    std::string Last(const std::string &task, const std::string &notification) const {
        for (auto it = fired.rbegin(); it != fired.rend(); ++it)
            if (it->task == task && it->notification == notification)
                return it->info;
        return "";
    }

    std::unique_ptr<FakeWorkflow> workflow = std::make_unique<FakeWorkflow>();
    std::vector<Task *> tasks;
    std::map<std::string, Task *> watched;
    std::vector<Fired> fired;
};

} // namespace tasktest
