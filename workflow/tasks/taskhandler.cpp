// The shared parts of the task library's handlers: creation and deletion of the header, the start observer, and the
// common ways of ending a task.
#include "workflow/tasks/taskhandler.h"

#include <array>
#include <cstring>

#include "core/check.h"
#include "core/thread.h"

namespace {

const char *TaskIdOf(Task *task) {
    return Class_ConvertToInstanceId(task);
}

// The pairs of outcomes that run one after the other; user pointers of continuations must be aligned, which an
// array element is and a text literal need not be.
struct OutcomePair {
    const char *first;
    const char *second;
};
constexpr std::array<OutcomePair, 2> kOutcomePairs = {{
    {"notEqualTo", "greaterThan"},
    {"notEqualTo", "lessThan"},
}};

bool RunSecondOutcome(Task *task, void *user, Dictionary *result) {
    const OutcomePair *pair = static_cast<const OutcomePair *>(user);
    return Task_RunSubactionWithArgs(task, pair->second, result, nullptr, Task_CompleteWithResult);
}

} // namespace

TaskHandler *TaskHandler_Init(TaskHandler *handler, Task *task, uint32_t classId, NotificationObserver start,
                              ClassDeleteFunction deleteFunction) {
    CHECK_POINTER(handler);
    CHECK_POINTER(task);
    CHECK_POINTER(start);
    THREAD_CHECK_MAIN();
    Class_Construct(handler, classId, deleteFunction);
    Class_TrackInstance(handler);
    handler->task = task;
    handler->start = start;
    NotificationCenter_AddInstanceObserver("Task", "Start", TaskIdOf(task), handler, start);
    return handler;
}

void TaskHandler_Teardown(TaskHandler *handler, uint32_t classId) {
    CHECK_POINTER(handler);
    CHECK_TAG(handler, classId, handler->header.ClassId);
    NotificationCenter_RemoveInstanceObserver("Task", "Start", TaskIdOf(handler->task), handler, handler->start);
    Class_UntrackInstance(handler);
}

bool TaskHandler_RequireArg(Task *task, const char *name) {
    CHECK_POINTER(name);
    if (Task_HasArg(task, name))
        return true;
    Task_Log(task, "\"%s\" argument not defined", name);
    return TaskHandler_Fail(task, Task_Error_MissingArg);
}

bool TaskHandler_Fail(Task *task, const char *errorId) {
    if (errorId != nullptr)
        Task_AddError(task, errorId);
    Task_Complete(task, nullptr);
    return false;
}

bool TaskHandler_RunOutcome(Task *task, const char *key) {
    CHECK_POINTER(key);
    return Task_RunSubaction(task, key, nullptr, Task_CompleteWithResult);
}

bool TaskHandler_RunOutcomes(Task *task, const char *first, const char *second) {
    CHECK_POINTER(first);
    CHECK_POINTER(second);
    for (const OutcomePair &pair : kOutcomePairs)
        if (strcmp(pair.first, first) == 0 && strcmp(pair.second, second) == 0)
            return Task_RunSubaction(task, first, const_cast<OutcomePair *>(&pair), RunSecondOutcome);
    CHECK_ASSERT(false, "Outcome pair not listed");
    return false;
}
