// What the tests of the queue-driven task types share: a real workflow holding the test task type and the Queue,
// Progress and Aggregate rows, a recorder of every task's notifications by task name, and a run of one named task to
// its end.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core-class.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "support/centertest.h"
#include "support/fakeclock.h"
#include "workflow/taskfixture.h"
#include "workflow/tasktypedef.h"
#include "workflow/workflow.h"

namespace queuetest {

struct Seen {
    std::string task; // the task's name ("?" when the target is not a task)
    std::string notification;
    std::string info;
    Dictionary *copy; // owned copy of the info, or null
};

class WorkflowFixture : public ::testing::Test {
protected:
    void SetUp() override {
        tasktest::StartAppServices();
        // Each reading moves on a full second, so that every pump may tick.
        clock_.SetStep(1);
        NotificationCenter_AddObserver(nullptr, nullptr, this, OnTask);
        NewWorkflow();
    }
    // A fresh workflow with the task types (the previous one stopped and released).
    void NewWorkflow() {
        if (workflow != nullptr) {
            Workflow_Stop(workflow);
            Pump();
            Workflow_Release(&workflow);
        }
        workflow = Workflow_Create();
        Workflow_SetLogSink(workflow, this, [](void *user, const char *line) {
            static_cast<WorkflowFixture *>(user)->log.emplace_back(line);
        });
        Workflow_AddTaskType(workflow, &tasktest::kTestType);
        for (const char *name : {"Queue", "Progress", "Aggregate"})
            Workflow_AddTaskType(workflow, TaskTypeDef_FindBuiltin(name));
    }
    void TearDown() override {
        Pump();
        if (workflow != nullptr)
            Workflow_Release(&workflow);
        NotificationCenter_RemoveObserver(nullptr, nullptr, this, OnTask);
        ClearSeen();
        tasktest::StopAppServices();
    }
    void ClearSeen() {
        for (Seen &s : seen)
            if (s.copy != nullptr)
                Dictionary_Release(&s.copy);
        seen.clear();
    }
    static bool OnTask(void *user, const char *sender, const char *notification, const char *target, Dictionary *info) {
        if (strcmp(sender, "Task") != 0 || target == nullptr)
            return true;
        WorkflowFixture *self = static_cast<WorkflowFixture *>(user);
        void *object = Class_ConvertFromInstanceId(target);
        const std::string name = Task_IsTask(object) ? Task_GetName(static_cast<Task *>(object)) : "?";
        Dictionary *copy = nullptr;
        if (info != nullptr) {
            copy = Dictionary_Create();
            Dictionary_Merge(copy, info, DictionaryMerge_Overwrite);
        }
        self->seen.push_back({name, notification, info != nullptr ? xjqtest::DescribeDictionary(info) : "-", copy});
        return true;
    }
    template <typename Condition> bool PumpUntil(Condition condition) { return xjqtest::PumpNotificationsUntil(condition); }
    void Pump() { xjqtest::PumpNotificationRounds(3000); }
    void Load(const char *json) { ASSERT_TRUE(Workflow_LoadText(workflow, json, strlen(json), false)) << json; }
    static void RecordEnd(Workflow *, void *user, Dictionary *result) {
        *static_cast<std::string *>(user) = result != nullptr ? xjqtest::DescribeDictionary(result) : "-";
    }
    // Runs the named task as an event and waits for its end; the description of its result ("" when it never ended).
    std::string Run(const char *name) {
        std::string result;
        Workflow_RunTask(workflow, name, nullptr, &result, RecordEnd);
        PumpUntil([&] { return !result.empty(); });
        return result;
    }
    // The names of the tasks that started, in order, joined by blanks.
    std::string Started() const {
        std::string text;
        for (const Seen &s : seen)
            if (s.notification == "Start")
                text += (text.empty() ? "" : " ") + s.task;
        return text;
    }
    // The infos of the task's notifications of that name, in order.
    std::vector<const Seen *> Of(const std::string &task, const std::string &notification) const {
        std::vector<const Seen *> found;
        for (const Seen &s : seen)
            if (s.task == task && s.notification == notification)
                found.push_back(&s);
        return found;
    }
    size_t CountLog(const std::string &needle) const {
        size_t count = 0;
        for (const std::string &line : log)
            count += xjqtest::CountOf(line, needle);
        return count;
    }

    xjqtest::FakeClock clock_{1000};
    Workflow *workflow = nullptr;
    std::vector<std::string> log;
    std::vector<Seen> seen;
};

inline bool Contains(const std::string &text, const std::string &needle) {
    return text.find(needle) != std::string::npos;
}

} // namespace queuetest
