// wf-run: the headless workflow runner.
//   wf-run [--disablesecurity] [--event NAME]... FILE   loads the workflow document, runs "load", each event
//                                                         (default "start") and "unload" in turn, printing every Task,
//                                                         Workflow and WorkflowEvent notification as one JSON line;
//                                                         exit 0 when every event succeeded, 1 otherwise, 2 on misuse
//   wf-run --dump-config [--options=FILE]   the configuration after the defaults and the option file, as JSON
//   wf-run --dump-types                      the application's task-type names, one a line
// It takes the core's logging options and --disablesecurity, which switches authentication off. Each workflow it
// makes gets two task types of its own, added through the workflow's operations table as a plug-in would: "TestPass"
// sets its "progress" and "status" and succeeds; "TestFail" records the error of its "error" argument and fails.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/thread.h"
#include "crypto/auth.h"
#include "workflow/task.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflow.h"
#include "workflow/workflowapi.h"
#include "workflow/workflowapp.h"

namespace {

bool PrintTypeName(std::string_view name) {
    std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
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

bool PrintNotification(void *, const char *sender, const char *notification, const char *target, Dictionary *info) {
    if (strcmp(sender, "Task") != 0 && strcmp(sender, "Workflow") != 0 && strcmp(sender, "WorkflowEvent") != 0)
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
    std::cout << out << std::endl;
    return true;
}

// ---- Running the events in turn ------------------------------------------------------------------------------------

struct Run {
    std::vector<std::string> events;
    size_t next = 0;
    bool allSuccessful = true;
    bool done = false;
};

void QueueNext(Workflow *workflow, Run *run);

void OnEventComplete(Workflow *workflow, void *user, Dictionary *result) {
    Run *run = static_cast<Run *>(user);
    bool successful = false;
    Dictionary_GetBooleanByKey(result, "successful", &successful);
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

int RunWorkflow(const std::string &file, std::vector<std::string> events) {
    Workflow *workflow = Workflow_Create();
    const WorkflowApiTable *api = WorkflowApi_Of(workflow);
    api->AddTaskType(workflow, &kTestPass);
    api->AddTaskType(workflow, &kTestFail);
    if (!api->LoadFile(workflow, file.c_str())) {
        std::fprintf(stderr, "wf-run: cannot load %s\n", file.c_str());
        Workflow_Release(&workflow);
        return 1;
    }
    Run run;
    if (events.empty())
        events.push_back("start");
    run.events.push_back("load");
    run.events.insert(run.events.end(), events.begin(), events.end());
    run.events.push_back("unload");
    QueueNext(workflow, &run);
    // Drains the notification pump, the main event queue and the remaining deferred fires.
    bool pending = true;
    while (!run.done || pending) {
        pending = NotificationCenter_Pump();
        pending = !EventQueue_Flush(nullptr) || pending;
        if (!run.done && !pending)
            Thread_Sleep(5);
    }
    api->Stop(workflow);
    Workflow_Release(&workflow);
    return run.allSuccessful ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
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
    WorkflowApp_Init(nullptr);

    int status = 0;
    if (std::optional<std::string> file = CmdLine_GetOptionValue(nullptr, "options")) {
        Dictionary *options = Dictionary_Create();
        Json json{};
        Json_Init(&json, options, false);
        if (Json_LoadFile(&json, file->c_str())) {
            WorkflowApp_ApplyOptions(Dictionary_Unwrap(options));
        } else {
            std::fprintf(stderr, "wf-run: cannot read options %s\n", file->c_str());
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
        Json json{};
        Json_Init(&json, root, false);
        Json_WriteToOutputStream(std::cout, &json) << std::endl;
        Dictionary_Release(&root);
    }
    if (status == 0 && CmdLine_HasOption(nullptr, "dump-types"))
        TaskTypeList_ForEachName(WorkflowApp_GetTaskTypes(), PrintTypeName);

    if (status == 0 && !CmdLine_HasOption(nullptr, "dump-config") && !CmdLine_HasOption(nullptr, "dump-types")) {
        std::vector<std::string> events;
        std::vector<std::string> files;
        for (int i = 1; i < argc; i++) {
            const std::string argument = argv[i];
            if (argument == "--event" && i + 1 < argc)
                events.push_back(argv[++i]);
            else if (argument.rfind("--event=", 0) == 0)
                events.push_back(argument.substr(8));
            else if (argument == "--event" || argument.empty() || argument[0] != '-')
                files.push_back(argument);
        }
        if (files.size() != 1 || files[0] == "--event" || files[0].empty()) {
            std::fprintf(stderr, "usage: wf-run [--disablesecurity] [--event NAME]... FILE\n");
            status = 2;
        } else {
            NotificationCenter_AddObserver(nullptr, nullptr, nullptr, PrintNotification);
            status = RunWorkflow(files[0], events);
            NotificationCenter_RemoveObserver(nullptr, nullptr, nullptr, PrintNotification);
        }
    }

    WorkflowApp_Uninit();
    Interop_Uninit();
    NotificationCenter_Uninit();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    Auth_Stop();
    const int32_t code = Core_Uninit();
    CmdLine_Uninitialize();
    return status != 0 ? status : code;
}
