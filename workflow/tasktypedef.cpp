#include "workflow/tasktypedef.h"

#include <cstring>

#include "core/check.h"
#include "core/core-class.h"
#include "workflow/aggregate.h"
#include "workflow/progress.h"
#include "workflow/queue.h"
#include "workflow/scripttaskhandler.h"
#include "workflow/tasks/analyticstasks.h"
#include "workflow/tasks/basictasks.h"
#include "workflow/tasks/comparisontasks.h"
#include "workflow/tasks/directorytasks.h"
#include "workflow/tasks/documenttasks.h"
#include "workflow/tasks/downloadtask.h"
#include "workflow/tasks/environmenttask.h"
#include "workflow/tasks/filetasks.h"
#include "workflow/tasks/interoptasks.h"
#include "workflow/tasks/launchtask.h"
#include "workflow/tasks/macrotask.h"
#include "workflow/tasks/msitask.h"
#include "workflow/tasks/processtasks.h"
#include "workflow/tasks/registrytasks.h"
#include "workflow/tasks/repositorytasks.h"
#include "workflow/tasks/restorepointtask.h"
#include "workflow/tasks/shortcuttasks.h"
#include "workflow/tasks/singletontask.h"
#include "workflow/tasks/unziptask.h"
#include "workflow/tasks/urlredirecttask.h"
#include "workflow/tasks/wmi.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflowrun.h"

void TaskHandler_AddRef(void *handler) {
    Class_AddRef(handler);
}

void TaskHandler_Release(void **handler) {
    CHECK_POINTER(handler);
    Class_Release(handler);
}

namespace {

// The first TASKTYPEDEF_REGISTERED_COUNT rows are registered, in this order; the rest are second names and the row of
// script-defined types.
const TaskTypeDef kBuiltins[TASKTYPEDEF_BUILTIN_COUNT] = {
    {"InteropLoad", InteropLoadTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"InteropUnload", InteropUnloadTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"CertStoreLoad", CertStoreLoadTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"Queue", Queue_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"Aggregate", Aggregate_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"End", EndTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"Error", EndTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"Shutdown", EndTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"Implode", ImplodeTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"Sleep", SleepTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"Log", LogTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"Notification", NotificationTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"Status", StatusTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"StringContains", StringContainsTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"StringCompare", StringCompareTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"NumberCompare", NumberCompareTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"VersionCompare", VersionCompareTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"Singleton", SingletonTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"Environment", EnvironmentTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"EnvironmentGet", EnvironmentTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"EnvironmentSet", EnvironmentTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"EnvironmentUnset", EnvironmentTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"Macro", MacroTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"PlistWrite", PlistWriteTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"PlistRead", PlistReadTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"FileCompare", FileCompareTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"FileCopy", FileCopyTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"FileMove", FileMoveTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"FileDelete", FileDeleteTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"FileExists", FileExistsTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"FileTruncate", FileTruncateTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"FileHash", FileHashTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"FileAuthenticate", FileAuthenticateTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"DirectoryCreate", DirectoryCreateTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"DirectoryCopy", DirectoryCopyTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"DirectoryMove", DirectoryMoveTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"DirectoryDelete", DirectoryDeleteTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"DirectoryExists", DirectoryExistsTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"DirectoryList", DirectoryListTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"DirectoryIsEmpty", DirectoryIsEmptyTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"DirectoryIsWritable", DirectoryIsWritableTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"DiskSpaceCheck", DiskSpaceCheckTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"Launch", LaunchTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"RepositoryCheck", RepositoryTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"RepositoryFileCheck", RepositoryFileCheckTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"RepositorySync", RepositoryTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"RepositoryErase", RepositoryTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"Open", OpenTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"ProgramOpen", OpenTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"ProcessOpen", OpenTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"ProgramIsOpen", ProgramIsRunningTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"ProcessIsOpen", ProgramIsRunningTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"ProgramClose", ProgramCloseTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"ProcessClose", ProgramCloseTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"ProcessList", ProcessListTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"WMI", WmiTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"MSI", MSITask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"RegistryKeyWrite", RegistryKeyWriteTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"RegistryKeyRead", RegistryKeyReadTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"RegistryKeyCreate", RegistryKeyCreateTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"RegistryKeyDelete", RegistryKeyDeleteTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"RegistryKeyExists", RegistryKeyExistsTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"RestorePoint", RestorePointTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"restorePointSet", RestorePointTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"ShortcutCreate", ShortcutCreateTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"ShortcutDelete", ShortcutDeleteTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"URLRedirect", URLRedirectTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"URLRedirectMacro", URLRedirectMacroTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"Unzip", UnzipTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"Download", DownloadTask_Create, DownloadTask_AddRef, DownloadTask_Release},
    {"IniRead", IniReadTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"IniWrite", IniWriteTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"XMLRead", XMLReadTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"XMLWrite", XMLWriteTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"JSONRead", JSONReadTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"JSONWrite", JSONWriteTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"Analytics", AnalyticsTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"Progress", Progress_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"WorkflowRun", WorkflowRun_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"AnalyticsTask", AnalyticsTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"RepositoryTask", RepositoryTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"ProgramList", ProcessListTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    {"ScriptTask", ScriptTaskHandler_Create, TaskHandler_AddRef, TaskHandler_Release},
};

TaskTypeList *CheckedList(TaskTypeList *list) {
    CHECK_POINTER(list);
    CHECK_TAG(list, TASKTYPELIST_CLASS_ID, list->tag);
    return list;
}

} // namespace

bool TaskTypeDef_IsSameType(const TaskTypeDef *a, const TaskTypeDef *b) {
    CHECK_POINTER(a);
    CHECK_POINTER(b);
    return a->create == b->create && a->addRef == b->addRef && a->release == b->release;
}

const TaskTypeDef *TaskTypeDef_GetBuiltins(size_t *count) {
    if (count != nullptr)
        *count = TASKTYPEDEF_BUILTIN_COUNT;
    return kBuiltins;
}

const TaskTypeDef *TaskTypeDef_FindBuiltin(const char *name) {
    CHECK_POINTER(name);
    for (const TaskTypeDef &row : kBuiltins)
        if (strcmp(row.name, name) == 0)
            return &row;
    return nullptr;
}

bool TaskTypeDef_RegisterBuiltins(TaskTypeList *list) {
    CheckedList(list);
    for (size_t i = 0; i < TASKTYPEDEF_REGISTERED_COUNT; i++)
        TaskTypeList_Add(list, false, &kBuiltins[i]);
    return true;
}

bool TaskTypeDef_UnregisterBuiltins(TaskTypeList *list) {
    CheckedList(list);
    for (size_t i = 0; i < TASKTYPEDEF_REGISTERED_COUNT; i++)
        TaskTypeList_Remove(list, &kBuiltins[i]);
    return true;
}
