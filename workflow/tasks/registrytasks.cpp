// The registry task types: one handler kind each, sharing the reading of hive, location and views.
#include "workflow/tasks/registrytasks.h"

#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/registry.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasktypedef.h"

namespace {

// Creates, deletes, checks, reads and writes registry keys on behalf of tasks, all within the
// start function and without waiting. The start functions first check hive and location through
// shared helpers, which end the task themselves on bad input, so the caller only has to return.
// Create, delete and write work through one view and report failures as task errors; check and
// read try a list of views in order and end in an outcome such as "exists" or "notRead". Delete
// and write keep their settings in the handler, because the work is done per location or per pair.
constexpr const char *kAccessInvalid = "Platform_Error_AccessInvalid";

using RegistryKeyCreateTask = PlainTaskHandler<REGISTRYKEYCREATETASK_CLASS_ID>;
// Holds what DeleteAt needs. Hive, view and failIfMissing are set once per start, while the
// location is replaced for each entry of the "location" argument.
struct RegistryKeyDeleteTask : TaskHandler {
    static constexpr uint32_t kClassId = REGISTRYKEYDELETETASK_CLASS_ID;
    std::string hive;
    std::string view;
    std::string location;
    bool failIfMissing = false;
};
using RegistryKeyExistsTask = PlainTaskHandler<REGISTRYKEYEXISTSTASK_CLASS_ID>;
// WritePair gets only the handler as its user pointer, so everything that is the same for all
// pairs is kept here.
struct RegistryKeyWriteTask : TaskHandler {
    static constexpr uint32_t kClassId = REGISTRYKEYWRITETASK_CLASS_ID;
    std::string hive;
    std::string location;
    std::string view;
    std::string security;
    bool onlyIfExists = false;
};
using RegistryKeyReadTask = PlainTaskHandler<REGISTRYKEYREADTASK_CLASS_ID>;

// A view name the registry knows: the text when it is one of the three names, else "default".
std::string ViewName(const std::string &text) {
    // An unknown view name is thus no error: a misspelt one quietly works on the default view.
    return Registry_ParseView(text.c_str()) != RegistryView_Invalid ? text : std::string("default");
}

// The expanded text of an argument, or the fallback when it holds none.
std::string ArgOr(Task *task, const char *name, const char *fallback) {
    std::optional<std::string> text = Task_GetArgString(task, name);
    return text ? *text : std::string(fallback);
}

// The expanded hive name; none (the task ended) when it is missing or names no hive.
std::optional<std::string> RequireHive(Task *task) {
    if (!TaskHandler_RequireArg(task, "hive"))
        return std::nullopt;
    std::string hive = ArgOr(task, "hive", "");
    // Checked after macro expansion, so a hive that comes from a macro is judged by its final
    // text.
    if (Registry_ParseRoot(hive.c_str()) == RegistryRoot_Invalid) {
        Task_Log(task, "Unknown registry hive %s", hive.c_str());
        TaskHandler_Fail(task, Task_Error_InvalidArg);
        return std::nullopt;
    }
    return hive;
}

// The hive and the normalised location of the common start; false (the task ended) when either is missing or the
// hive is unknown. The hive is looked at first.
bool RequireKey(Task *task, std::string *hive, std::string *location) {
    // The outputs are written only when both checks pass; on false they keep what they held.
    std::optional<std::string> root = RequireHive(task);
    if (!root || !TaskHandler_RequireArg(task, "location"))
        return false;
    *hive = *root;
    *location = Registry_FixPath(ArgOr(task, "location", "").c_str());
    return true;
}

// The views to try (exists, read): the texts of a non-empty "view" list, each expanded; else the one "view" text;
// else "default".
std::vector<std::string> ViewsToTry(Task *task) {
    // The result always has at least one entry, so callers can loop over it without an empty case.
    // The order of the list is kept and matters, because both callers stop at the first view that
    // answers.
    std::vector<std::string> views;
    // Starts as unknown, so a missing "view" falls through to "default" at the end.
    uint32_t type = DictionaryType_Unknown;
    if (Task_GetArgType(task, "view", &type) && type == DictionaryType_List) {
        Dictionary_ForEachStringByKey(Task_GetArgs(task), "view", [&](const std::string &text) {
            views.push_back(Task_ExpandMacros(task, text));
            return true;
        });
        if (!views.empty())
            return views;
    }
    // A list that yielded no text also arrives here; its type is not string, so it gives "default"
    // as well.
    views.push_back(type == DictionaryType_String ? ArgOr(task, "view", "default") : std::string("default"));
    return views;
}

// ---- RegistryKeyCreate ---------------------------------------------------------------------------------------------

bool CreateTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<RegistryKeyCreateTask>(user)->task;
    std::string hive, location;
    if (!RequireKey(task, &hive, &location))
        return true;
    const std::string view = ViewName(ArgOr(task, "view", "default"));
    // A failure is only recorded; the task completes below either way.
    if (!Registry_EnsureKey(view.c_str(), hive.c_str(), location.c_str()))
        Task_AddError(task, RegistryKey_Error_Create);
    Task_Complete(task, nullptr);
    return true;
}

// ---- RegistryKeyDelete ---------------------------------------------------------------------------------------------

// Deletes the named values (used exactly as given, never read as paths) or the whole key at the handler's location.
void DeleteAt(RegistryKeyDeleteTask *handler) {
    Task *task = handler->task;
    const char *view = handler->view.c_str();
    const char *hive = handler->hive.c_str();
    const char *location = handler->location.c_str();
    Task_Log(task, "Erasing registry key %s%c%s (%s)", hive, '\\', location, view);
    // A key that is already missing counts as deleted unless "failIfMissing" is set. Returning
    // here also keeps the delete calls away from a key that is not there.
    if (!Registry_KeyExists(view, hive, location)) {
        if (handler->failIfMissing)
            Task_AddError(task, kAccessInvalid);
        return;
    }
    // The presence of "value" decides between values and the whole key. If it is present but
    // yields no text, nothing is deleted; the key itself goes only when the argument is absent.
    if (!Task_HasArg(task, "value")) {
        if (!Registry_DeleteKey(view, hive, location))
            Task_AddError(task, RegistryKey_Error_Delete);
        return;
    }
    Dictionary_ForEachStringByKey(Task_GetArgs(task), "value", [&](const std::string &text) {
        const std::string name = Task_ExpandMacros(task, text);
        // The first value that cannot be deleted stops the loop; those deleted before it stay
        // deleted.
        if (Registry_DeleteValue(view, hive, location, name.c_str()))
            return true;
        Task_AddError(task, RegistryKey_Error_Delete);
        return false;
    });
}

bool DeleteTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    RegistryKeyDeleteTask *handler = TaskHandler_Of<RegistryKeyDeleteTask>(user);
    Task *task = handler->task;
    std::optional<std::string> hive = RequireHive(task);
    if (!hive)
        return true;
    handler->hive = *hive;
    handler->view = ViewName(ArgOr(task, "view", "default"));
    handler->failIfMissing = Task_GetArgBoolDefault(task, "failIfMissing", false);
    // Tells whether at least one location was visited, which the check after the loop needs.
    bool handled = false;
    Dictionary_ForEachStringByKey(Task_GetArgs(task), "location", [&](const std::string &text) {
        handled = true;
        handler->location = Registry_FixPath(Task_ExpandMacros(task, text).c_str());
        DeleteAt(handler);
        // Goes on only while the task has no error. If the second of three locations fails, the
        // first stays erased and the third is not touched. A missing key without "failIfMissing"
        // adds no error and so does not stop the loop.
        return Task_GetErrorCount(task) == 0;
    });
    // Only an absent argument is an error; one that is present but yields no text completes the
    // task with nothing erased.
    if (!handled && !Task_HasArg(task, "location")) {
        Task_Log(task, "\"location\" argument not defined");
        Task_AddError(task, Task_Error_MissingArg);
    }
    Task_Complete(task, nullptr);
    return true;
}

// ---- RegistryKeyExists ---------------------------------------------------------------------------------------------

bool ExistsTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<RegistryKeyExistsTask>(user)->task;
    std::string hive, location;
    if (!RequireKey(task, &hive, &location))
        return true;
    bool exists = false;
    for (const std::string &view : ViewsToTry(task)) {
        // Logs the view as it was given, while the check below uses ViewName; for an unknown name
        // the log therefore shows that name although the default view was searched.
        Task_Log(task, "Checking if registry key exists %s%c%s (%s)", hive.c_str(), '\\', location.c_str(),
                 view.c_str());
        if (Registry_KeyExists(ViewName(view).c_str(), hive.c_str(), location.c_str())) {
            exists = true;
            break;
        }
    }
    // A key that is not found is an outcome of its own and adds no error to the task.
    return TaskHandler_RunOutcome(task, exists ? "exists" : "missing");
}

// ---- RegistryKeyRead -----------------------------------------------------------------------------------------------

// Reads one value through one view into the task's status: a string as text, a QWORD or DWORD as a signed number;
// false for a missing key or value, a value of another type, and the "unknown" hive.
bool ReadValue(Task *task, const std::string &hive, const std::string &location, const std::string &view,
               const std::string &name) {
    const int32_t root = Registry_ParseRoot(hive.c_str());
    const int32_t viewCode = Registry_ParseView(ViewName(view).c_str());
    // RequireHive lets the "unknown" hive through, as it only refuses invalid names, so it is
    // turned away here before a key is opened.
    if (root == RegistryRoot_Unknown || root == RegistryRoot_Invalid ||
        !Registry_KeyExistsEx(viewCode, root, location.c_str()))
        return false;
    RegistryKey *key = Registry_OpenKeyReadOnly(viewCode, root, location.c_str());
    if (key == nullptr)
        return false;
    bool read = true;
    uint64_t qword = 0;
    uint32_t dword = 0;
    // The queries are tried in the order string, QWORD, DWORD, and the first that succeeds decides
    // how the value is stored. The status entry takes the name of the value.
    if (std::optional<std::string> text = Registry_QueryString(key, name.c_str()))
        Task_SetStatusString(task, name.c_str(), text->c_str());
    else if (Registry_QueryQword(key, name.c_str(), &qword))
        Task_SetStatusNumber(task, name.c_str(), static_cast<double>(static_cast<int64_t>(qword)));
    else if (Registry_QueryDword(key, name.c_str(), &dword))
        Task_SetStatusNumber(task, name.c_str(), static_cast<double>(static_cast<int32_t>(dword)));
    else
        read = false;
    // Reached whether or not a value was read, so the opened key is closed on both paths.
    Registry_CloseKey(&key);
    return read;
}

bool ReadTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<RegistryKeyReadTask>(user)->task;
    std::string hive, location;
    if (!RequireKey(task, &hive, &location))
        return true;
    std::vector<std::string> names;
    // A single "key" takes precedence; "keys" is read only when it is absent.
    if (std::optional<std::string> key = Task_GetArgString(task, "key")) {
        names.push_back(*key);
    } else {
        Dictionary_ForEachStringByKey(Task_GetArgs(task), "keys", [&](const std::string &text) {
            names.push_back(Task_ExpandMacros(task, text));
            return true;
        });
    }
    // Starts false without names, since otherwise an empty list would count as fully read.
    bool allRead = !names.empty();
    if (names.empty()) {
        Task_Log(task, "key/keys argument not defined");
        // No return is needed here: the loop below has no names to visit, and the error count then
        // completes the task without an outcome.
        Task_AddError(task, Task_Error_MissingArg);
    }
    const std::vector<std::string> views = ViewsToTry(task);
    for (const std::string &name : names) {
        bool read = false;
        for (const std::string &view : views) {
            read = ReadValue(task, hive, location, view, name);
            if (read)
                break;
            // Leaves the name defined but empty after a miss, so a value from an earlier run
            // cannot be taken for a fresh one. A later view that has the value overwrites it.
            Task_SetStatusString(task, name.c_str(), "");
        }
        // One miss decides the outcome but does not end the loop. If the first name is found and
        // the second is not, the status holds the first value and an empty second one, and the
        // task runs "notRead".
        allRead = allRead && read;
    }
    if (Task_GetErrorCount(task) != 0) {
        Task_Complete(task, nullptr);
        return true;
    }
    return TaskHandler_RunOutcome(task, allRead ? "read" : "notRead");
}

// ---- RegistryKeyWrite ----------------------------------------------------------------------------------------------

// The integer part of a number, 0 beyond the signed 64-bit range (and for NaN).
int64_t IntegerPart(double number) {
    const double whole = std::trunc(number);
    // Both bounds are powers of two that a double holds exactly. The largest int64_t is not, so
    // the upper test is a strict comparison with the next number. The negated form also catches
    // NaN, for which both comparisons are false. 7.9 gives 7, -7.9 gives -7 and 1e19 gives 0.
    if (!(whole >= -9223372036854775808.0 && whole < 9223372036854775808.0))
        return 0;
    return static_cast<int64_t>(whole);
}

// Writes one pair; false stops the writes (a missing value with "onlyIfExists", or a failure, then recorded).
bool WritePair(void *user, const char *name, Dictionary *container, DictionaryItem *item) {
    RegistryKeyWriteTask *handler = TaskHandler_Of<RegistryKeyWriteTask>(user);
    Task *task = handler->task;
    const char *view = handler->view.c_str();
    const char *hive = handler->hive.c_str();
    const char *location = handler->location.c_str();
    const char *group = handler->security.c_str();
    // The first value that does not exist ends the whole run without an error: pairs written
    // before it stay, and pairs after it are not looked at.
    if (handler->onlyIfExists && !Registry_ValueExists(view, hive, location, name)) {
        Task_Log(task, "Value does not exist, skipping");
        return false;
    }
    bool written = false;
    const uint32_t type = Dictionary_GetItemType(container, item);
    if (type == DictionaryType_Float64 || type == DictionaryType_Int64) {
        int64_t integer = 0;
        // If the number cannot be fetched from the item, the integer stays 0 and 0 is written.
        if (double number = 0; type == DictionaryType_Float64 && Dictionary_GetItemFloat64(container, item, &number))
            integer = IntegerPart(number);
        else if (type == DictionaryType_Int64)
            Dictionary_GetItemInt64(container, item, &integer);
        // The size of the number picks the width: 2147483647 is written as a DWORD, 2147483648 as
        // a QWORD. -1 also fits a DWORD and comes back as -1 from ReadValue, which reads both
        // widths as signed.
        written = integer >= INT32_MIN && integer <= INT32_MAX
                      ? Registry_WriteDword(view, hive, location, group, name, static_cast<int32_t>(integer))
                      : Registry_WriteQword(view, hive, location, group, name, integer);
    } else if (type == DictionaryType_String) {
        const char *text = nullptr;
        Dictionary_GetItemString(container, item, &text);
        // The text is expanded at the moment of writing, pair by pair; a missing text is written
        // as an empty string.
        written = Registry_WriteString(view, hive, location, group, name,
                                       Task_ExpandMacros(task, text != nullptr ? text : "").c_str());
    } else {
        // A Boolean, null, list or dictionary has no registry form.
        Task_Log(task, "Unsupported value type for %s", name);
        Task_AddError(task, Task_Error_InvalidArg);
        return false;
    }
    // Adds the general write error only when the task has none yet, so a more specific one is not
    // followed by a second.
    if (!written && Task_GetErrorCount(task) == 0)
        Task_AddError(task, RegistryKey_Error_Write);
    return written;
}

bool WriteTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    RegistryKeyWriteTask *handler = TaskHandler_Of<RegistryKeyWriteTask>(user);
    Task *task = handler->task;
    // Hive and location go straight into the handler. They and the settings below must be in place
    // before the pairs are visited, because WritePair reads them from there.
    if (!RequireKey(task, &handler->hive, &handler->location))
        return true;
    handler->view = ViewName(ArgOr(task, "view", "default"));
    handler->security = ArgOr(task, "security", "default");
    handler->onlyIfExists = Task_GetArgBoolDefault(task, "onlyIfExists", false);
    if (Task_HasKeyValueArgs(task)) {
        // The result of the visit is not needed: WritePair has recorded any failure in the task,
        // and the completion below covers success, failure and an early stop alike.
        Task_ForEachKeyValue(task, handler, WritePair);
    } else {
        Task_Log(task, "key/keyValuePairs argument not defined");
        Task_AddError(task, Task_Error_MissingArg);
    }
    Task_Complete(task, nullptr);
    return true;
}

} // namespace

// Like the other create functions here, it only pairs the handler kind with its start function;
// arguments are not read until that function is called.
void *RegistryKeyCreateTask_Create(Task *task) {
    return TaskHandler_New<RegistryKeyCreateTask>(task, CreateTask_OnStart);
}

void *RegistryKeyDeleteTask_Create(Task *task) {
    return TaskHandler_New<RegistryKeyDeleteTask>(task, DeleteTask_OnStart);
}

void *RegistryKeyExistsTask_Create(Task *task) {
    return TaskHandler_New<RegistryKeyExistsTask>(task, ExistsTask_OnStart);
}

void *RegistryKeyWriteTask_Create(Task *task) {
    return TaskHandler_New<RegistryKeyWriteTask>(task, WriteTask_OnStart);
}

void *RegistryKeyReadTask_Create(Task *task) {
    return TaskHandler_New<RegistryKeyReadTask>(task, ReadTask_OnStart);
}

void RegistryTasks_RegisterTypes() {
    static constexpr TaskTypeDef kTypes[] = {
        {"RegistryKeyWrite", RegistryKeyWriteTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"RegistryKeyRead", RegistryKeyReadTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"RegistryKeyCreate", RegistryKeyCreateTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"RegistryKeyDelete", RegistryKeyDeleteTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"RegistryKeyExists", RegistryKeyExistsTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
