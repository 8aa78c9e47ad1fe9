/*
 * Holds the static table of built-in task types and moves its rows into and out of a type list.
 * The table starts with names alone; TaskTypeDef_AddBuiltins has to fill in the functions before a
 * row is looked up by name or registered, because those paths stop the program on a row without a
 * create function. Lookup covers the whole table, while registering and unregistering walk only
 * its leading part. Two generic functions for counting handler references complete the set, with
 * signatures that fit a row's addRef and release fields.
 */
#include "workflow/tasktypedef.h"

#include <cstring>

#include "core/check.h"
#include "core/core-class.h"
#include "workflow/tasktypelist.h"

void TaskHandler_AddRef(void *handler) {
    Class_AddRef(handler);
}

// The null check is on the address of the caller's variable, not on the handler stored in it.
void TaskHandler_Release(void **handler) {
    CHECK_POINTER(handler);
    Class_Release(handler);
}

namespace {

// The first TASKTYPEDEF_REGISTERED_COUNT rows are registered, in this order; the rest are second names and the row of
// script-defined types. The task library gives each row its functions before main (TaskTypeDef_AddBuiltins), so the
// engine names its built-in types without including their handlers.
constinit TaskTypeDef gBuiltins[TASKTYPEDEF_BUILTIN_COUNT] = {
    {"InteropLoad", nullptr, nullptr, nullptr},
    {"InteropUnload", nullptr, nullptr, nullptr},
    {"CertStoreLoad", nullptr, nullptr, nullptr},
    {"Queue", nullptr, nullptr, nullptr},
    {"Aggregate", nullptr, nullptr, nullptr},
    {"End", nullptr, nullptr, nullptr},
    {"Error", nullptr, nullptr, nullptr},
    {"Shutdown", nullptr, nullptr, nullptr},
    {"Implode", nullptr, nullptr, nullptr},
    {"Sleep", nullptr, nullptr, nullptr},
    {"Log", nullptr, nullptr, nullptr},
    {"Notification", nullptr, nullptr, nullptr},
    {"Status", nullptr, nullptr, nullptr},
    {"StringContains", nullptr, nullptr, nullptr},
    {"StringCompare", nullptr, nullptr, nullptr},
    {"NumberCompare", nullptr, nullptr, nullptr},
    {"VersionCompare", nullptr, nullptr, nullptr},
    {"Singleton", nullptr, nullptr, nullptr},
    {"Environment", nullptr, nullptr, nullptr},
    {"EnvironmentGet", nullptr, nullptr, nullptr},
    {"EnvironmentSet", nullptr, nullptr, nullptr},
    {"EnvironmentUnset", nullptr, nullptr, nullptr},
    {"Macro", nullptr, nullptr, nullptr},
    {"PlistWrite", nullptr, nullptr, nullptr},
    {"PlistRead", nullptr, nullptr, nullptr},
    {"FileCompare", nullptr, nullptr, nullptr},
    {"FileCopy", nullptr, nullptr, nullptr},
    {"FileMove", nullptr, nullptr, nullptr},
    {"FileDelete", nullptr, nullptr, nullptr},
    {"FileExists", nullptr, nullptr, nullptr},
    {"FileTruncate", nullptr, nullptr, nullptr},
    {"FileHash", nullptr, nullptr, nullptr},
    {"FileAuthenticate", nullptr, nullptr, nullptr},
    {"DirectoryCreate", nullptr, nullptr, nullptr},
    {"DirectoryCopy", nullptr, nullptr, nullptr},
    {"DirectoryMove", nullptr, nullptr, nullptr},
    {"DirectoryDelete", nullptr, nullptr, nullptr},
    {"DirectoryExists", nullptr, nullptr, nullptr},
    {"DirectoryList", nullptr, nullptr, nullptr},
    {"DirectoryIsEmpty", nullptr, nullptr, nullptr},
    {"DirectoryIsWritable", nullptr, nullptr, nullptr},
    {"DiskSpaceCheck", nullptr, nullptr, nullptr},
    {"Launch", nullptr, nullptr, nullptr},
    {"RepositoryCheck", nullptr, nullptr, nullptr},
    {"RepositoryFileCheck", nullptr, nullptr, nullptr},
    {"RepositorySync", nullptr, nullptr, nullptr},
    {"RepositoryErase", nullptr, nullptr, nullptr},
    {"Open", nullptr, nullptr, nullptr},
    {"ProgramOpen", nullptr, nullptr, nullptr},
    {"ProcessOpen", nullptr, nullptr, nullptr},
    {"ProgramIsOpen", nullptr, nullptr, nullptr},
    {"ProcessIsOpen", nullptr, nullptr, nullptr},
    {"ProgramClose", nullptr, nullptr, nullptr},
    {"ProcessClose", nullptr, nullptr, nullptr},
    {"ProcessList", nullptr, nullptr, nullptr},
    {"WMI", nullptr, nullptr, nullptr},
    {"MSI", nullptr, nullptr, nullptr},
    {"RegistryKeyWrite", nullptr, nullptr, nullptr},
    {"RegistryKeyRead", nullptr, nullptr, nullptr},
    {"RegistryKeyCreate", nullptr, nullptr, nullptr},
    {"RegistryKeyDelete", nullptr, nullptr, nullptr},
    {"RegistryKeyExists", nullptr, nullptr, nullptr},
    {"RestorePoint", nullptr, nullptr, nullptr},
    {"restorePointSet", nullptr, nullptr, nullptr},
    {"ShortcutCreate", nullptr, nullptr, nullptr},
    {"ShortcutDelete", nullptr, nullptr, nullptr},
    {"URLRedirect", nullptr, nullptr, nullptr},
    {"URLRedirectMacro", nullptr, nullptr, nullptr},
    {"Unzip", nullptr, nullptr, nullptr},
    {"Download", nullptr, nullptr, nullptr},
    {"IniRead", nullptr, nullptr, nullptr},
    {"IniWrite", nullptr, nullptr, nullptr},
    {"XMLRead", nullptr, nullptr, nullptr},
    {"XMLWrite", nullptr, nullptr, nullptr},
    {"JSONRead", nullptr, nullptr, nullptr},
    {"JSONWrite", nullptr, nullptr, nullptr},
    {"Analytics", nullptr, nullptr, nullptr},
    {"Progress", nullptr, nullptr, nullptr},
    {"WorkflowRun", nullptr, nullptr, nullptr},
    {"AnalyticsTask", nullptr, nullptr, nullptr},
    {"RepositoryTask", nullptr, nullptr, nullptr},
    {"ProgramList", nullptr, nullptr, nullptr},
    {"ScriptTask", nullptr, nullptr, nullptr},
};

// A row the task library never filled means the program was linked without it; nothing can run a task then.
const TaskTypeDef *Filled(const TaskTypeDef &row) {
    // Only create is tested, since a null addRef is legitimate for script-defined types. The
    // address returned is that of the static row, so it stays valid for the life of the program.
    CHECK_ASSERT(row.create != nullptr, "Built-in task type \"%s\" has no handler", row.name);
    return &row;
}

TaskTypeList *CheckedList(TaskTypeList *list) {
    CHECK_POINTER(list);
    CHECK_TAG(list, TASKTYPELIST_CLASS_ID, list->tag);
    return list;
}

} // namespace

// Identity lies in the functions, so a second name filled with the same three functions counts as
// the same type. Two rows not yet filled also compare equal, all their functions being null.
bool TaskTypeDef_IsSameType(const TaskTypeDef *a, const TaskTypeDef *b) {
    CHECK_POINTER(a);
    CHECK_POINTER(b);
    return a->create == b->create && a->addRef == b->addRef && a->release == b->release;
}

// Returns the rows as they are, without the check for missing functions, so it can also be used
// before the table is filled. A caller that does not need the count may pass null.
const TaskTypeDef *TaskTypeDef_GetBuiltins(size_t *count) {
    if (count != nullptr)
        *count = TASKTYPEDEF_BUILTIN_COUNT;
    return gBuiltins;
}

const TaskTypeDef *TaskTypeDef_FindBuiltin(const char *name) {
    CHECK_POINTER(name);
    // Relies on every row having a name: the table's size is a constant, and a constant larger
    // than the list of rows would leave trailing rows with a null name, which strcmp cannot take.
    // Change the two together.
    for (const TaskTypeDef &row : gBuiltins)
        if (strcmp(row.name, name) == 0)
            return Filled(row);
    // An unknown name is an ordinary outcome and gives null, unlike a known name without
    // functions, which is fatal.
    return nullptr;
}

// Can run from other files' static initialisers because the table is constinit: its names are in
// place before any dynamic initialisation, whatever the order of the files.
void TaskTypeDef_AddBuiltins(const TaskTypeDef *rows, size_t count) {
    CHECK_POINTER(rows);
    for (size_t i = 0; i < count; i++) {
        CHECK_POINTER(rows[i].name);
        // Searched afresh for each incoming row, so the caller's rows may come in any order and
        // cover just part of the table.
        TaskTypeDef *found = nullptr;
        for (TaskTypeDef &row : gBuiltins)
            if (strcmp(row.name, rows[i].name) == 0)
                found = &row;
        CHECK_ASSERT(found != nullptr, "\"%s\" is not a built-in task type", rows[i].name);
        // Only the functions are copied; the name stays the table's own literal, so the caller's
        // array need not outlive the call. Naming a row again replaces its earlier functions.
        found->create = rows[i].create;
        found->addRef = rows[i].addRef;
        found->release = rows[i].release;
    }
}

bool TaskTypeDef_RegisterBuiltins(TaskTypeList *list) {
    CheckedList(list);
    // Stops after index 78, "WorkflowRun". The four rows behind it, from "AnalyticsTask" to
    // "ScriptTask", are reachable through TaskTypeDef_FindBuiltin but are not added, so a new
    // registered type must go before them and raise both counts.
    for (size_t i = 0; i < TASKTYPEDEF_REGISTERED_COUNT; i++)
        TaskTypeList_Add(list, false, Filled(gBuiltins[i]));
    return true;
}

bool TaskTypeDef_UnregisterBuiltins(TaskTypeList *list) {
    CheckedList(list);
    // Passes the same static rows as registration did, so the list can compare the type and not
    // just the name. Filled applies here too: unregistering also needs a filled table.
    for (size_t i = 0; i < TASKTYPEDEF_REGISTERED_COUNT; i++)
        TaskTypeList_Remove(list, Filled(gBuiltins[i]));
    return true;
}
