// The shortcut tasks: the arguments, their defaults and the error identifiers around the platform's shortcut calls.
#include "workflow/tasks/shortcuttasks.h"

#include <iterator>
#include <string>

#include "core/folders.h"
#include "core/platform-shortcut.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasktypedef.h"

namespace {

using ShortcutCreateTask = PlainTaskHandler<SHORTCUTCREATETASK_CLASS_ID>;

using ShortcutDeleteTask = PlainTaskHandler<SHORTCUTDELETETASK_CLASS_ID>;

// "location" as written, then expanded; the user's desktop folder when it is absent or expands to nothing.
std::string Folder(Task *task) {
    // The raw text is fetched first and expanded here, so the emptiness test below sees the final
    // path: a "location" made only of a macro that expands to "" takes the same route as a missing
    // one.
    const char *raw = nullptr;
    std::string folder;
    if (Task_GetArgText(task, "location", &raw) && raw != nullptr)
        folder = Task_ExpandMacros(task, raw);
    if (folder.empty())
        folder = Platform_GetDirectory(DirectoryType_UserDesktop);
    return folder;
}

// Gathers the arguments, makes one platform call and completes the task within this same call. A
// missing "path" or "name" returns before the folder is resolved or anything is created.
bool OnCreateStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<ShortcutCreateTask>(user)->task;
    if (!TaskHandler_RequireArg(task, "path") || !TaskHandler_RequireArg(task, "name"))
        return false;
    const std::string target = Task_GetArgString(task, "path").value_or("");
    // Kept optional so that absent and empty stay distinct: without "arguments" the platform call
    // gets a null pointer, with an empty value it gets "".
    const std::optional<std::string> arguments = Task_GetArgCommandLine(task, "arguments");
    const std::string name = Task_GetArgString(task, "name").value_or("");
    const std::string folder = Folder(task);
    // Stays 0 unless the argument is given. The number is read as a double and the cast below
    // drops its fraction, so 2.7 is passed on as 2.
    double iconIndex = 0;
    if (Task_HasArg(task, "iconIndex")) {
        Task_GetArgNumber(task, "iconIndex", &iconIndex);
        Task_Log(task, "\"iconIndex\" has no meaning for shortcuts here");
    }
    const std::string iconLocation = Task_GetArgString(task, "iconLocation").value_or("");
    const bool runAsAdmin = Task_GetArgBoolDefault(task, "runAsAdmin", false);
    Task_Log(task, "Creating shortcut - %s - %s%s", name.c_str(), folder.c_str(), runAsAdmin ? " (admin)" : "");
    // A failure only records an error. Control still reaches Task_Complete, so the error must be
    // added before that call for the completion to reflect it.
    if (!Platform_CreateShortcut(target.c_str(), arguments ? arguments->c_str() : nullptr,
                                 static_cast<int32_t>(iconIndex), folder.c_str(), name.c_str(), iconLocation.c_str(),
                                 runAsAdmin ? PLATFORM_SHORTCUT_RUN_AS_ADMIN : 0))
        Task_AddError(task, Shortcut_Error_Create);
    Task_Complete(task, nullptr);
    return true;
}

bool OnDeleteStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<ShortcutDeleteTask>(user)->task;
    if (!TaskHandler_RequireArg(task, "name"))
        return false;
    const std::string name = Task_GetArgString(task, "name").value_or("");
    // The same lookup as in creation, so a shortcut made without "location" is also deleted
    // without one, from the user's desktop folder.
    const std::string folder = Folder(task);
    Task_Log(task, "Deleting shortcut - %s - %s", name.c_str(), folder.c_str());
    // As in creation, a failed call adds its error first and the task is then completed either
    // way.
    if (!Platform_DeleteShortcut(folder.c_str(), name.c_str()))
        Task_AddError(task, Shortcut_Error_Delete);
    Task_Complete(task, nullptr);
    return true;
}

} // namespace

void *ShortcutCreateTask_Create(Task *task) {
    return TaskHandler_New<ShortcutCreateTask>(task, OnCreateStart);
}

void *ShortcutDeleteTask_Create(Task *task) {
    return TaskHandler_New<ShortcutDeleteTask>(task, OnDeleteStart);
}

void ShortcutTasks_RegisterTypes() {
    static constexpr TaskTypeDef kTypes[] = {
        {"ShortcutCreate", ShortcutCreateTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"ShortcutDelete", ShortcutDeleteTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
