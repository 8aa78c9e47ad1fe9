// The Singleton task type over the single-instance tracker.
#include "workflow/tasks/singletontask.h"

#include <iterator>
#include <string>

#include "core/apptrack.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasktypedef.h"

namespace {

// Holds the registered tracker while the "missing" subaction runs. The outcome callback normally
// gives it up; the destructor covers a handler destroyed before any outcome arrived.
struct SingletonTask : TaskHandler {
    static constexpr uint32_t kClassId = SINGLETONTASK_CLASS_ID;
    AppTrack *lock;
    ~SingletonTask() { AppTrack_Destroy(&lock); }
};

// Whatever the outcome gave, the Singleton task itself succeeds unless it recorded an error.
bool SingletonTask_OnOutcome(Task *task, void *user, Dictionary *) {
    SingletonTask *singleton = TaskHandler_Of<SingletonTask>(user);
    // The lock goes before the task completes, so whatever reacts to the completion no longer
    // finds this task holding the name.
    AppTrack_Destroy(&singleton->lock);
    Task_Complete(task, nullptr);
    return true;
}

bool SingletonTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    SingletonTask *singleton = TaskHandler_Of<SingletonTask>(user);
    Task *task = singleton->task;
    if (!TaskHandler_RequireArg(task, "name"))
        return true;
    const std::string name = Task_GetArgString(task, "name").value_or("");
    AppTrack *track = AppTrack_Create(name.c_str());
    // Registration decides the branch. On success the tracker passes to the handler, before the
    // subaction starts, because the outcome callback destroys it through that field. On failure it
    // stays local and is destroyed before "exists" runs.
    if (AppTrack_Register(track, 0)) {
        singleton->lock = track;
        Task_Log(task, "Lock does not exist (%s)", name.c_str());
        return Task_RunSubaction(task, "missing", singleton, SingletonTask_OnOutcome);
    }
    AppTrack_Destroy(&track);
    Task_Log(task, "Lock already exists (%s)", name.c_str());
    // Both branches share one outcome callback, so this one also completes the task there.
    return Task_RunSubaction(task, "exists", singleton, SingletonTask_OnOutcome);
}

} // namespace

void *SingletonTask_Create(Task *task) {
    return TaskHandler_New<SingletonTask>(task, SingletonTask_OnStart);
}

void SingletonTask_RegisterTypes() {
    static constexpr TaskTypeDef kTypes[] = {
        {"Singleton", SingletonTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
