// The fixture of the program and process task tests: loose tasks of the built-in rows run on the fake workflow
// (whose "yes" and "no" tasks stand for outcomes), and children of the test that are ended when the test ends.
#pragma once

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <string>

#include "core/platform-process.h"
#include "workflow/taskfixture.h"

namespace tasktest {

// The program the tests start: sleeps and exits with a given code, or maps an X11 window (tests/support).
inline std::string ChildProgramPath() {
    return (std::filesystem::path(XJQ_BINARY_DIR) / "tests" / "xjq_launchchild").string();
}

class ChildTaskFixture : public TaskFixture {
protected:
    void SetUp() override {
        TaskFixture::SetUp();
        workflow->Load(R"({"yes": {}, "no": {}, "each": {}})");
    }
    void TearDown() override {
        for (PlatformProcessHandle &child : children) {
            Platform_TerminateProcess(child, 1);
            Platform_CloseProcess(&child);
        }
        Platform_SetLaunchPathsForTesting(nullptr);
        TaskFixture::TearDown();
    }
    // Starts the program with the arguments; its handle, kept until the test ends.
    PlatformProcessHandle &StartChild(const std::string &program, const char *arguments) {
        PlatformProcessHandle child;
        EXPECT_TRUE(Platform_ExecuteNormal(program.c_str(), arguments, "", 0, nullptr, nullptr, nullptr, &child));
        children.push_back(child);
        return children.back();
    }
    // A loose task of the built-in row with the arguments, started and pumped; then pumped every 10 ms until it
    // completed, for at most the patience in seconds.
    Task *Run(const char *type, const std::string &argsJson, double patience = 0) {
        Task *task = MakeLoose(argsJson.c_str());
        Task_SetWorkflow(task, workflow->AsWorkflow());
        Watch(task);
        Task_SetType(task, TaskTypeDef_FindBuiltin(type));
        Task_Start(task);
        Pump();
        for (int round = 0; round < patience * 100 && !Task_IsCompleted(task); round++) {
            usleep(10000);
            Pump();
        }
        return task;
    }
    // The outcome tasks that started ("yes", "no"), in order.
    std::string Outcome() const {
        std::string ran;
        for (const Fired &f : fired)
            if ((f.task == "yes" || f.task == "no") && f.notification == "Start")
                ran += f.task;
        return ran;
    }

    std::deque<PlatformProcessHandle> children; // references stay valid as it grows
};

} // namespace tasktest
