// The shape every handler of the task library shares: a reference-counted object that begins with the class header
// and the task it serves, observes its own task's Task/Start and ends the task exactly once, either with Task_Complete
// (the engine picks "success" or "failure") or through an outcome of its own (Task_RunSubaction).
//
// Writing a handler kind:
//   struct FooTask : TaskHandler {
//       static constexpr uint32_t kClassId = 0x...;   // the kind's tag, a constant; never computed
//       ... own fields (value-initialised: 0, false, empty) ...
//       ~FooTask();                                   // undoes anything of its own (observers, held objects)
//   };
//   bool FooTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *);
//   void *FooTask_Create(Task *task) { return TaskHandler_New<FooTask>(task, FooTask_OnStart); }
// The row is {"Foo", FooTask_Create, TaskHandler_AddRef, TaskHandler_Release}. A start function checks required
// arguments with TaskHandler_RequireArg (which ends the task on its own), records TaskHandler_Fail for an unusable
// value, then works and ends the task. An own outcome only runs while no error is recorded; otherwise the task
// completes and its errors select "failure". Several rows may share one kind; the kind tells them apart with
// Task_IsType, so nothing may key on the class tag alone. Everything here runs on the main thread.
#pragma once

#include <cstdint>

#include "core/check.h"
#include "core/core-class.h"
#include "core/notification.h"
#include "workflow/task.h"

// The header of every handler: the class header, then the task it serves (not referenced: the task owns the handler).
struct TaskHandler {
    Class header;
    Task *task;
    NotificationObserver start; // the kind's start function, observed on Task/Start of the task
};

// Fills the header, tracks a fresh instance id and observes Task/Start of the task with the start function; the
// handler. Used by TaskHandler_New.
TaskHandler *TaskHandler_Init(TaskHandler *handler, Task *task, uint32_t classId, NotificationObserver start,
                              ClassDeleteFunction deleteFunction);
// Checks the tag, removes the Task/Start observer and the instance id; the handler's own destructor runs after.
void TaskHandler_Teardown(TaskHandler *handler, uint32_t classId);

// A kind with no fields of its own: using FooTask = PlainTaskHandler<FOOTASK_CLASS_ID>;
template <uint32_t ClassId> struct PlainTaskHandler : TaskHandler { static constexpr uint32_t kClassId = ClassId; };

// The handler a kind's create function returns (one reference), or null for a null task.
template <typename Kind> Kind *TaskHandler_New(Task *task, NotificationObserver start) {
    if (task == nullptr)
        return nullptr;
    Kind *handler = new Kind();
    TaskHandler_Init(handler, task, Kind::kClassId, start, [](void **object) {
        Kind *dying = static_cast<Kind *>(static_cast<TaskHandler *>(*object));
        *object = nullptr;
        TaskHandler_Teardown(dying, Kind::kClassId);
        delete dying;
    });
    return handler;
}

// The handler of a start function's user pointer, checked against the kind's tag.
template <typename Kind> Kind *TaskHandler_Of(void *user) {
    CHECK_POINTER(user);
    CHECK_TAG(user, Kind::kClassId, static_cast<TaskHandler *>(user)->header.ClassId);
    return static_cast<Kind *>(static_cast<TaskHandler *>(user));
}

// True when the task has the argument; otherwise logs "\"name\" argument not defined", records
// Task_Error_MissingArg, completes the task and returns false.
bool TaskHandler_RequireArg(Task *task, const char *name);
// Records the error id (when given) and completes the task; false, for a start function to return.
bool TaskHandler_Fail(Task *task, const char *errorId);
// Runs the own outcome under the key and completes the task with its result (a failed outcome fails the task); true.
bool TaskHandler_RunOutcome(Task *task, const char *key);
// Runs the first outcome, then the second (handed the first one's result), and completes the task with what the
// second gives; true. The pair must be one of the listed ones
// ("notEqualTo" then "greaterThan" or "lessThan").
bool TaskHandler_RunOutcomes(Task *task, const char *first, const char *second);
