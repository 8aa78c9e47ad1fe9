// A real workflow for the task library's tests whose tasks reach the workflow's own parts (analytics properties,
// certificate stores, handler registrations): a document loaded into a Workflow, events run to their end on the
// main thread, and each task that ran summarised as "name!errors" the way the wf-run tests read them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/interop.h"
#include "core/notification.h"
#include "support/centertest.h"
#include "support/testutil.h"
#include "workflow/workflow.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

namespace tasktest {

class WorkflowTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        xjqtest::StartNotificationCenter();
        Interop_Init();
        WorkflowApp_Init("prog");
        NotificationCenter_AddObserver(nullptr, nullptr, this, OnTask);
        workflow = Workflow_Create();
        Workflow_SetLogSink(workflow, this, [](void *user, const char *line) {
            static_cast<WorkflowTaskTest *>(user)->log.emplace_back(line);
        });
    }
    void TearDown() override {
        xjqtest::PumpNotificationRounds(50);
        Workflow_Release(&workflow);
        NotificationCenter_RemoveObserver(nullptr, nullptr, this, OnTask);
        WorkflowApp_Uninit();
        Interop_Uninit();
        xjqtest::StopNotificationCenter();
    }
    void Load(const std::string &json) {
        ASSERT_TRUE(Workflow_LoadText(workflow, json.c_str(), json.size(), true)) << json;
    }
    // Runs the event to its end (bounded; the pump runs at each look); one line per task that ran, in order of
    // start: its name and, after "!", the errors it completed with.
    std::string Run(
        const char *event, const std::function<void()> &pump = [] {}) {
        ran.clear();
        bool ended = false;
        Workflow_RunTask(workflow, event, nullptr, &ended,
                         [](Workflow *, void *user, Dictionary *) { *static_cast<bool *>(user) = true; });
        EXPECT_TRUE(xjqtest::PumpNotificationsUntil([&] {
            pump();
            return ended;
        })) << event
            << DumpLog();
        std::string text;
        for (const std::string &line : ran)
            text += line + "\n";
        return text;
    }
    std::string DumpLog() const {
        std::string text;
        for (const std::string &line : log)
            text += "\n" + line;
        return text;
    }
    size_t CountLog(const std::string &needle) const {
        size_t count = 0;
        for (const std::string &line : log)
            count += xjqtest::CountOf(line, needle);
        return count;
    }

    static bool OnTask(void *user, const char *sender, const char *notification, const char *target, Dictionary *info) {
        WorkflowTaskTest *self = static_cast<WorkflowTaskTest *>(user);
        if (strcmp(sender, "Task") != 0)
            return true;
        if (strcmp(notification, "Start") == 0 && info != nullptr) {
            const char *name = nullptr;
            Dictionary_GetStringByKey(info, "name", &name);
            self->index[target] = self->ran.size();
            self->ran.emplace_back(name != nullptr ? name : "?");
        } else if (strcmp(notification, "Complete") == 0 && info != nullptr && self->index.count(target) != 0) {
            Dictionary *errors = nullptr;
            if (!Dictionary_GetListByKey(info, "errors", &errors) || Dictionary_GetCount(errors) == 0)
                return true;
            std::string &line = self->ran[self->index[target]];
            line += "!";
            bool first = true;
            Dictionary_ForEachString(errors, [&](const std::string &error) {
                line += (first ? "" : ",") + error;
                first = false;
                return true;
            });
        }
        return true;
    }

    Workflow *workflow = nullptr;
    std::vector<std::string> log;
    std::vector<std::string> ran;
    std::map<std::string, size_t> index;
};

} // namespace tasktest
