// The task operations table: each slot holds its operation in the fixed order, slot 47 is empty, and a plug-in that
// knows only the table drives a task through it, subactions and their continuations included.
#include "workflow/taskapi.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "workflow/taskfixture.h"

namespace {

using tasktest::TaskFixture;

// Compares the operations table slot by slot with the functions it must hold, then lets a library
// loaded at run time work tasks through it. The slot test reads the table alone and starts no
// services. The other tests share a fixture that brings up the services and a fake workflow before
// it loads the library. They start tasks, pump the deferred notifications, and compare the
// library's reports with the workflow's log and the recorded notifications.
TEST(TaskApiTable, SlotsHoldTheirOperationsInOrder) {
    // An entry's position in this list is its slot number, so the order here is the contract. A
    // surplus entry does not compile; a forgotten one shifts the rest up and leaves a null at the
    // end.
    const void *const expected[TASK_API_SLOT_COUNT] = {
        reinterpret_cast<const void *>(TaskApi_Reserved),
        reinterpret_cast<const void *>(Task_CompleteWithResult),
        reinterpret_cast<const void *>(Task_IsCompleted),
        reinterpret_cast<const void *>(Task_IsCancelled),
        reinterpret_cast<const void *>(Task_GetTypeName),
        reinterpret_cast<const void *>(Task_GetElapsedTime),
        reinterpret_cast<const void *>(Task_GetName),
        reinterpret_cast<const void *>(Task_HasArg),
        reinterpret_cast<const void *>(Task_GetArgText),
        reinterpret_cast<const void *>(Task_GetArgType),
        reinterpret_cast<const void *>(Task_CopyArgString),
        reinterpret_cast<const void *>(Task_CopyArgCommandLine),
        reinterpret_cast<const void *>(Task_GetArgBool),
        reinterpret_cast<const void *>(Task_GetArgNumber),
        reinterpret_cast<const void *>(Task_SetStatusText),
        reinterpret_cast<const void *>(Task_SetStatusString),
        reinterpret_cast<const void *>(Task_SetStatusNumber),
        reinterpret_cast<const void *>(Task_UpdateStatus),
        reinterpret_cast<const void *>(Task_SetProgress),
        reinterpret_cast<const void *>(Task_RunSubaction),
        reinterpret_cast<const void *>(Task_RunSubtask),
        reinterpret_cast<const void *>(Task_Start),
        reinterpret_cast<const void *>(Task_Complete),
        reinterpret_cast<const void *>(Task_Cancel),
        reinterpret_cast<const void *>(Task_DumpArgs),
        reinterpret_cast<const void *>(Task_Log),
        reinterpret_cast<const void *>(Task_LogAtLevel),
        reinterpret_cast<const void *>(Task_CopyExpandedText),
        reinterpret_cast<const void *>(Task_LoadDefinition),
        reinterpret_cast<const void *>(Task_HasError),
        reinterpret_cast<const void *>(Task_HasWarning),
        reinterpret_cast<const void *>(Task_GetErrorCount),
        reinterpret_cast<const void *>(Task_GetWarningCount),
        reinterpret_cast<const void *>(Task_AddError),
        reinterpret_cast<const void *>(Task_AddMappedError),
        reinterpret_cast<const void *>(Task_GetError),
        reinterpret_cast<const void *>(Task_AddWarning),
        reinterpret_cast<const void *>(Task_GetWarning),
        reinterpret_cast<const void *>(Task_ClearErrors),
        reinterpret_cast<const void *>(Task_ClearWarnings),
        reinterpret_cast<const void *>(Task_SetWorkerMode),
        reinterpret_cast<const void *>(Task_IsWorkerMode),
        reinterpret_cast<const void *>(Task_GetWorkflow),
        reinterpret_cast<const void *>(Task_GetArgs),
        reinterpret_cast<const void *>(Task_GetStatus),
        reinterpret_cast<const void *>(Task_SetMacroCallback),
        reinterpret_cast<const void *>(Task_GetMacroCallback),
        nullptr,
        reinterpret_cast<const void *>(Task_RunSubactionWithArgs),
    };
    // Reading the struct as an array of pointers works because its members are pointers laid end
    // to end; a member added in the middle moves the slots after it.
    const void *const *slots = reinterpret_cast<const void *const *>(Task_GetApiTable());
    for (size_t slot = 0; slot < TASK_API_SLOT_COUNT; ++slot)
        EXPECT_EQ(slots[slot], expected[slot]) << "slot " << slot;
}

class TaskApiTest : public TaskFixture {
protected:
    // A failed assertion here skips the test body, but TearDown still runs.
    void SetUp() override {
        TaskFixture::SetUp();
        // RTLD_NOW makes an unresolved symbol fail here instead of at its first call, and
        // RTLD_LOCAL keeps the library's symbols reachable through dlsym only.
        module = dlopen(XJQ_TASK_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        // The casts check nothing: each typedef below has to match the exported function's real
        // signature.
        drive = reinterpret_cast<DriveFunction>(dlsym(module, "TaskPlugin_Drive"));
        runSubaction = reinterpret_cast<RunSubactionFunction>(dlsym(module, "TaskPlugin_RunSubaction"));
        continuations = reinterpret_cast<ContinuationsFunction>(dlsym(module, "TaskPlugin_Continuations"));
        ASSERT_TRUE(drive != nullptr && runSubaction != nullptr && continuations != nullptr);
    }
    void TearDown() override {
        // The base comes first because it pumps notifications and releases tasks, which may still
        // call continuations that live in the library's code.
        TaskFixture::TearDown();
        if (module != nullptr)
            dlclose(module);
    }

    typedef bool (*DriveFunction)(Task *task, char *report, uint32_t size);
    typedef bool (*RunSubactionFunction)(Task *task, const char *key, const char *label);
    typedef const char *(*ContinuationsFunction)();
    void *module = nullptr;
    DriveFunction drive = nullptr;
    RunSubactionFunction runSubaction = nullptr;
    ContinuationsFunction continuations = nullptr;
};

TEST_F(TaskApiTest, EveryTaskCarriesTheTableAfterItsHeader) {
    Task *task = MakeLoose();
    // Compares addresses: tasks point at one shared table and hold no copies.
    EXPECT_EQ(TaskApi_Of(task), Task_GetApiTable());
    EXPECT_TRUE(TaskApi_Of(task)->Reserved(task));
    EXPECT_EQ(TaskApi_Of(task)->Empty, nullptr);
}

TEST_F(TaskApiTest, APluginDrivesATaskThroughTheTable) {
    // "manual" keeps the test handler from completing the task, so it is still running when the
    // plug-in takes over.
    workflow->Load(R"({"t": {"manual": true, "url": "http://{this.name}/", "count": "12", "flag": "on",
                              "args": ["a b", "c"], "errorMap": {"5": "P_Error_Mapped"}}})");
    Task *task = Make("t");
    Task_Start(task);
    Pump();
    char report[1024] = "";
    ASSERT_TRUE(drive(task, report, sizeof report));
    // The url appears twice, first as written and then expanded with {this.name} as "t". The args
    // list becomes a command line with each item quoted, which keeps the blank inside "a b".
    EXPECT_STREQ(report, "reserved;t;Test;has;http://{this.name}/;http://t/;12;flag;6;\"a b\" \"c\" ;4;2/1;"
                         "P_Error_Mapped,P_Warning_W;found;0;callback;42 t;worker;workflow;6;running;elapsed;quiet;");
    EXPECT_EQ(workflow->CountLog("plug-in line"), 1u);
    EXPECT_EQ(workflow->CountLog("url"), 1u); // the dump of the args
}

TEST_F(TaskApiTest, ASubactionContinuationGetsTheSubtaskResultOrNullAtOnce) {
    // "next" names the definition "probe", while "u" has no argument called "absent".
    workflow->Load(R"({"t": {"manual": true, "next": "probe"}, "u": {"manual": true},
                       "probe": {"addError": "P_Error_Q"}})");
    Task *t = Make("t");
    Task *u = Make("u");
    Task_Start(t);
    Task_Start(u);
    Pump();

    ASSERT_TRUE(runSubaction(t, "next", "next"));
    EXPECT_STREQ(continuations(), ""); // the subtask has only been started
    Pump();
    EXPECT_STREQ(continuations(), "next:failed/1");
    // Neither the handler nor the test completes "t", so this ending, with the error of "probe" in
    // it, comes from the subaction the plug-in ran.
    EXPECT_EQ(Last("t", "Complete"), R"(successful:Bfalse,cancelled:Bfalse,errors:L[S"P_Error_Q"])");

    ASSERT_TRUE(runSubaction(u, "absent", "absent"));
    // The record is appended to, and the null result is there before any pump.
    EXPECT_STREQ(continuations(), "next:failed/1 absent:null");
    Pump();
    // With no result and no errors, "u" ends as successful.
    EXPECT_EQ(Last("u", "Complete"), "successful:Btrue,cancelled:Bfalse");
}

} // namespace
