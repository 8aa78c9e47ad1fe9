// The "MSI" handler: sets the installer up from the task's arguments and follows its notifications on the main thread.
#include "workflow/tasks/msitask.h"

#include <iterator>
#include <string_view>

#include "core/dictionary.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/path.h"
#include "workflow/tasks/msinstaller.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasktypedef.h"

namespace {

// Runs one installer package per task. Creating the handler makes an installer object and
// subscribes to its two notifications under that object's id; the start function then turns the
// task's arguments into path, property text, silent mode and log settings and launches it. From
// there control comes back through the notifications: events update progress and status text, and
// the completion notice records a failure, if there is one, and completes the task. The handler is
// the user pointer of both subscriptions, so its destructor must remove them before it goes away.
constexpr int32_t kEventProgress = 1;
constexpr int32_t kEventActionStart = 9;

struct MSITask : TaskHandler {
    static constexpr uint32_t kClassId = MSITASK_CLASS_ID;
    MSInstaller *installer = nullptr;
    // Both flags are read again from the arguments at each start and only gate what OnEvent shows;
    // OnComplete does not look at them.
    bool reportStatus = true;
    bool reportProgress = true;

    ~MSITask();
};

// The mapped identifier of the code, or the default one when "errorMap" has none for it: a failure is never left
// without an error.
void AddFailure(Task *task, int32_t code, const char *defaultId) {
    // The map is keyed by the code as signed decimal text: exit code 1603 looks for "1603", and a
    // start that fails looks for "-1".
    Dictionary *map = nullptr;
    const char *mapped = nullptr;
    if (Dictionary_GetDictionaryByKey(Task_GetArgs(task), "errorMap", &map) &&
        Dictionary_GetStringByKey(map, std::to_string(code).c_str(), &mapped))
        Task_AddMappedError(task, code, defaultId);
    else
        Task_AddError(task, defaultId);
}

bool OnEvent(void *user, const char *, const char *, const char *, Dictionary *info) {
    MSITask *handler = TaskHandler_Of<MSITask>(user);
    Task *task = handler->task;
    // Once the task has completed, a late event must not change its progress or status text.
    if (info == nullptr || Task_IsCompleted(task))
        return true;
    // -1 equals neither event constant, so a dictionary without "type" changes nothing.
    int64_t type = -1;
    Dictionary_GetInt64ByKey(info, "type", &type);
    if (type == kEventProgress && handler->reportProgress) {
        double progress = 0;
        double total = 0;
        Dictionary_GetFloat64ByKey(info, "progress", &progress);
        Dictionary_GetFloat64ByKey(info, "total", &total);
        Task_Log(task, "Progress %.02f/%.02f", progress, total);
        // 30 of 120 gives 0.25. Progress beyond the total is held at 1, and a total of 0 gives 0
        // instead of a division by zero.
        Task_SetProgress(task, total > 0 ? std::min(progress / total, 1.0) : 0.0);
    } else if (type == kEventActionStart && handler->reportStatus) {
        const std::string message = Dictionary_GetOptionalStringByKey(info, "message").value_or("");
        // Keeps what follows the first ". ", so "Action 10:15:00. Copying files" shows "Copying
        // files". A message without that mark, or with nothing after it, leaves the previous
        // status text in place.
        const size_t dot = message.find(". ");
        if (dot != std::string::npos && dot + 2 < message.size())
            Task_SetStatusText(task, message.c_str() + dot + 2);
    }
    return true;
}

bool OnComplete(void *user, const char *, const char *, const char *, Dictionary *info) {
    MSITask *handler = TaskHandler_Of<MSITask>(user);
    Task *task = handler->task;
    // A repeated notice must not add a second error or complete the task twice.
    if (Task_IsCompleted(task))
        return true;
    // When the notice carries no dictionary, these defaults make it a failure with code -1.
    bool successful = false;
    int64_t code = -1;
    if (info != nullptr) {
        Dictionary_GetBooleanByKey(info, "successful", &successful);
        Dictionary_GetInt64ByKey(info, "exitCode", &code);
    }
    Task_Log(task, "Successful %d ExitCode 0x%04x (%d)", successful ? 1 : 0, static_cast<uint32_t>(code),
             static_cast<int32_t>(code));
    if (successful)
        Task_SetProgress(task, 1);
    else
        AddFailure(task, static_cast<int32_t>(code), MsiError_Install);
    Task_Complete(task, nullptr);
    return true;
}

bool OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    MSITask *handler = TaskHandler_Of<MSITask>(user);
    Task *task = handler->task;
    if (!TaskHandler_RequireArg(task, "path"))
        return false;
    std::string path = Task_GetArgString(task, "path").value_or("");
    File_FixPathWithFlags(path, 0);
    std::string properties;
    Dictionary *dictionary = nullptr;
    if (Dictionary_GetDictionaryByKey(Task_GetArgs(task), "properties", &dictionary)) {
        std::optional<std::string> joined = MSITask_JoinProperties(dictionary);
        // None means an unusable property name; an empty text is a valid result and simply passes
        // no properties.
        if (!joined) {
            Task_Log(task, "\"properties\" argument not usable");
            return TaskHandler_Fail(task, Task_Error_InvalidArg);
        }
        properties = *joined;
    }
    handler->reportStatus = Task_GetArgBoolDefault(task, "reportStatus", true);
    handler->reportProgress = Task_GetArgBoolDefault(task, "reportProgress", true);
    // The chain stops at the first setter that refuses, and the installer is then not started.
    bool configured = MSInstaller_SetPath(handler->installer, path.c_str()) &&
                      MSInstaller_SetProperties(handler->installer, properties.c_str()) &&
                      MSInstaller_SetSilent(handler->installer, Task_GetArgBoolDefault(task, "silent", true));
    if (std::optional<std::string> logFile = Task_GetArgString(task, "logFilename"))
        configured = configured && MSInstaller_SetLogEnabled(handler->installer, true) &&
                     MSInstaller_SetLogFile(handler->installer, logFile->c_str());
    Task_Log(task, "Running installer %s %s", path.c_str(), properties.c_str());
    // A refused setting and a failed launch both end the task here, under a different default
    // error id from the one OnComplete uses. After a successful launch the task stays open until
    // OnComplete runs.
    if (!configured || !MSInstaller_Start(handler->installer)) {
        if (!configured)
            Task_Log(task, "Installer arguments too long");
        AddFailure(task, -1, Msi_Error_Install);
        Task_Complete(task, nullptr);
    }
    return true;
}

MSITask::~MSITask() {
    // The id is taken from the installer, so both removals come before the release. They repeat
    // the arguments used in MSITask_Create, and without them a later notification would be
    // delivered to a destroyed handler.
    const char *id = MSInstaller_GetId(installer);
    NotificationCenter_RemoveInstanceObserver("MSInstaller", "Event", id, this, OnEvent);
    NotificationCenter_RemoveInstanceObserver("MSInstaller", "Complete", id, this, OnComplete);
    MSInstaller_Release(&installer);
}

bool NeedsQuotes(std::string_view value) {
    return value.find_first_of(" \t\r\n\"") != std::string_view::npos;
}

bool IsUsableKey(std::string_view key) {
    if (key.empty())
        return false;
    // As unsigned char, bytes from 0x80 up (UTF-8 text) stay above the control range and are
    // accepted; a negative signed char would fail the first comparison.
    for (unsigned char c : key)
        if (c <= 0x20 || c == 0x7F || c == '=' || c == '"')
            return false;
    return true;
}

} // namespace

void *MSITask_Create(Task *task) {
    MSITask *handler = TaskHandler_New<MSITask>(task, OnStart);
    if (handler == nullptr)
        return nullptr;
    handler->installer = MSInstaller_Create();
    const char *id = MSInstaller_GetId(handler->installer);
    // Subscribing at creation, before any start, means that no event of the run can come too early
    // to be seen.
    NotificationCenter_AddInstanceObserver("MSInstaller", "Event", id, handler, OnEvent);
    NotificationCenter_AddInstanceObserver("MSInstaller", "Complete", id, handler, OnComplete);
    return handler;
}

std::optional<std::string> MSITask_JoinProperties(Dictionary *properties) {
    std::string joined;
    DictionaryItem *item = nullptr;
    for (Dictionary_GetFirstItem(properties, &item); item != nullptr; Dictionary_GetNextItem(properties, item, &item)) {
        const uint32_t type = Dictionary_GetItemType(properties, item);
        // Tested before the key, so an item of another type is left out even if its name would be
        // unusable.
        if (type != DictionaryType_String && type != DictionaryType_Boolean)
            continue;
        const std::string key = Dictionary_GetOptionalItemKey(properties, item).value_or("");
        if (!IsUsableKey(key)) {
            LOG_ERROR("MSI - Property name not usable (%s)", key.c_str());
            return std::nullopt;
        }
        if (!joined.empty())
            joined += ' ';
        joined += key;
        if (type == DictionaryType_Boolean)
            continue;
        const std::string value = Dictionary_GetOptionalItemString(properties, item).value_or("");
        joined += '=';
        if (!NeedsQuotes(value)) {
            joined += value;
            continue;
        }
        // The value say "hi" under the key NOTE becomes NOTE="say ""hi""". An empty value does not
        // get here and is written as NOTE= without quotes.
        joined += '"';
        for (char c : value) {
            if (c == '"')
                joined += '"';
            joined += c;
        }
        joined += '"';
    }
    return joined;
}

void MSITask_RegisterTypes() {
    static constexpr TaskTypeDef kTypes[] = {
        {"MSI", MSITask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
