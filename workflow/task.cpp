// The task record: creation and destruction, page references, the setters of its creator, argument readers, macro
// resolution in the task's context, the certificate store list and the task's log.
#include "workflow/task.h"

#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/check.h"
#include "core/clocks.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/str.h"
#include "core/strexpand.h"
#include "core/strformat.h"
#include "crypto/certstorei.h"
#include "crypto/certstorelist.h"
#include "crypto/certstorenull.h"
#include "crypto/certstoretable.h"
#include "workflow/task_internal.h"
#include "workflow/taskrequest.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflowapp.h"

namespace {

// Builds, configures and destroys the task record and serves what other code asks of it:
// arguments, macros, log lines and certificate stores. Argument text is expanded through
// Task_ExpandMacros, which has Task_ResolveMacro try an object path first, then the macros of the
// task and its ancestors, then the workflow or the application. Workflows are reached through a
// table of hooks, so this code needs no knowledge of their layout. A task's type row and its
// handler are swapped together, and the row that created a handler also releases it.
constexpr const char *kClassLogName = "Task";
constexpr const char *kSender = "Task";
constexpr int32_t kLevelUnknown = -1;

// Any hook may be null, so each is tested before it is called.
TaskWorkflowHooks gHooks{};

// ---- Log ------------------------------------------------------------------------------------------------------------

// The print function of the task's log context: one finished line to the sink, or to the debug log.
void PrintLine(void *context, const char *format, ...) {
    Task *task = static_cast<Task *>(context);
    std::string line;
    va_list args;
    va_start(args, format);
    Str_FormatV(format, line, args);
    va_end(args);
    // For the debug log the finished line is passed as an argument of "%s", since a percent sign
    // in it must not be read as a format again.
    if (task->logSink != nullptr)
        task->logSink(task->logSinkUser, line.c_str());
    else
        Debug_Log(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, "%s", line.c_str());
}

bool LogV(Task *task, const char *format, va_list args) {
    CHECK_POINTER(format);
    // Held until the line has reached the sink, so lines logged from several threads come out one
    // at a time.
    std::lock_guard hold(task->logLock);
    return ClassLog_Print(&task->head.header.Log, 0, format, args);
}

// ---- Destruction and page references --------------------------------------------------------------------------------

bool OnRetain(void *user, const char *, const char *, const char *, Dictionary *info);

// Replaces row and handler in a fixed order: publish the new row, release the old handler through
// the old row, drop the old row, then create the new handler. A null row only tears down, which is
// how Delete uses it.
void SetTypeRow(Task *task, const TaskTypeDef *row, bool retain) {
    // The release half of this exchange pairs with the acquire load in Task_GetTypeDef, so a
    // reader that sees the new row also sees its contents.
    const TaskTypeDef *old = std::atomic_ref(task->typeDef).exchange(row, std::memory_order_acq_rel);
    const bool oldRetained = task->typeRetained;
    task->typeRetained = false;
    if (old != nullptr && old->release != nullptr && task->handler != nullptr)
        old->release(&task->handler);
    // Cleared here too, since a row without a release function leaves the pointer in place.
    task->handler = nullptr;
    // The old row is let go only now, because its release function was needed just above and
    // dropping the reference may free the row.
    if (oldRetained)
        TaskTypeList_ReleaseRow(&old);
    if (row == nullptr)
        return;
    // Retained before create runs, so the row cannot vanish while its own function is executing.
    if (retain) {
        TaskTypeList_RetainRow(row);
        task->typeRetained = true;
    }
    // The row is already published at this point, so code called from create can read the task's
    // type. With a null create the task has no handler.
    if (row->create != nullptr)
        task->handler = row->create(task);
}

void Delete(void **object) {
    Task *task = static_cast<Task *>(*object);
    *object = nullptr;
    // A fetch still pending would otherwise call back into the freed task.
    TaskRequest_DropForTask(task);
    if (task->result != nullptr)
        Dictionary_Release(&task->result);
    if (task->certStores != nullptr)
        CertStoreList_Release(&task->certStores);
    Task_DropHandedOver(task);
    // The handler is released while arguments, macros and status still exist, as its release may
    // still read them or log.
    SetTypeRow(task, nullptr, false);
    Task_StopObservingStatus(task);
    // Has to come before untracking, because it names the task by its instance id.
    NotificationCenter_RemoveRetainObserver(Task_Id(task), task, OnRetain);
    Dictionary_Release(&task->macros);
    Dictionary_Release(&task->args);
    Class_UntrackInstance(task);
    // Released after untracking, as Task_CreateAs creates it before tracking: while the task can
    // be found by its id, it has a status.
    Dictionary_Release(&task->status);
    delete task;
}

// A page holds the task while it refers to its instance id: {"addRef": true} takes a reference, false drops one.
bool OnRetain(void *user, const char *, const char *, const char *, Dictionary *info) {
    Task *task = static_cast<Task *>(user);
    bool addRef = false;
    if (info == nullptr || !Dictionary_GetBooleanByKey(info, "addRef", &addRef))
        return false;
    // The release may drop the last reference and delete the task, so nothing touches the task
    // after it.
    if (addRef)
        Task_AddRef(task);
    else
        Task_Release(&task);
    return true;
}

// ---- Arguments --------------------------------------------------------------------------------------------------

DictionaryItem *FindArg(Task *task, const char *name) {
    CHECK_POINTER(name);
    DictionaryItem *item = nullptr;
    // Gives the stored item as it is, with its macros not yet expanded.
    return Dictionary_FindItemByKey(task->args, name, nullptr, &item) ? item : nullptr;
}

// An optional '-', then digits and dots only, with at least one digit, reading whole as a decimal number.
bool ParseStrictNumber(std::string_view text, double *value) {
    size_t digits = 0;
    // The sign is skipped only for this check; from_chars below reads it itself.
    for (size_t i = text.starts_with('-') ? 1 : 0; i < text.size(); ++i) {
        // This check keeps out forms that the number parser would take, such as "inf" and "nan",
        // as well as a plus sign, spaces and exponents: "1e3" fails at the e.
        if (Str_IsDigitChar(text[i]))
            digits++;
        else if (text[i] != '.')
            return false;
    }
    // Catches empty text, "-" and ".", which contain no forbidden character.
    if (digits == 0)
        return false;
    const char *end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, *value, std::chars_format::fixed);
    // Demanding that the whole text was read rejects "1.2.3": its characters all pass the loop,
    // but parsing stops at the second dot. The value has then already been set to 1.2, so a caller
    // must not use it after false.
    return error == std::errc() && stop == end;
}

// ---- Macro paths ----------------------------------------------------------------------------------------------------

struct PathResult {
    TaskPathKind kind = TaskPath_None;
    void *object = nullptr;
    // The last task or workflow left on the way to the current object. For a dictionary this is
    // its owner, in whose context the values are expanded.
    TaskPathKind previousKind = TaskPath_None;
    void *previousObject = nullptr;
    // Points into the path given to ResolvePath, so it lives no longer than that text. Null when
    // the path ended at an object.
    const char *keyPath = nullptr;
};

// Walks the leading object words and leaves the rest as key path. In
// "this.parent.status.result.code" the walk goes from the task to its parent and on to the
// parent's status, then stops at "result": the object is the status dictionary, the previous
// object is the parent and the key path is "result.code".
PathResult ResolvePath(Task *task, const char *path) {
    PathResult r;
    bool logged = false;
    auto move = [&](TaskPathKind kind, void *object) {
        // Leaving a dictionary or nothing does not count as a step from an owner, so the previous
        // object is kept.
        if (r.kind == TaskPath_Task || r.kind == TaskPath_Workflow) {
            r.previousKind = r.kind;
            r.previousObject = r.object;
        }
        // A missing object resets the kind to none, so the words behind it cannot act on a null
        // pointer, and the path is logged once at most.
        r.kind = object != nullptr ? kind : TaskPath_None;
        r.object = object;
        if (object == nullptr && !logged) {
            logged = true;
            Task_Log(task, "Path could not be evaluated to an object (%s)", path);
        }
    };
    const char *p = path;
    // Opening braces are skipped, and a closing brace ends a word as a dot does, so a path may
    // come with or without its braces.
    while (*p == '{')
        p++;
    while (*p != '\0') {
        const size_t length = strcspn(p, ".}");
        const std::string_view word(p, length);
        Task *current = r.kind == TaskPath_Task ? static_cast<Task *>(r.object) : nullptr;
        // Object words ignore case. A "this" after an object has been reached is passed over and
        // changes nothing.
        if (StringView_EqualNoCase(word, "this")) {
            if (r.kind == TaskPath_None)
                move(TaskPath_Task, task);
        } else if (StringView_EqualNoCase(word, "workflow")) {
            if (r.kind == TaskPath_None)
                move(TaskPath_Workflow, task->workflow);
            else if (current != nullptr)
                move(TaskPath_Workflow, current->workflow);
        } else if (r.kind == TaskPath_None) {
            break; // every other object word needs an object
        } else if (StringView_EqualNoCase(word, "parent")) {
            if (current != nullptr)
                move(TaskPath_Task, current->parent);
        } else if (StringView_StartsWithNoCase(word, "parent:")) {
            if (current != nullptr) {
                // Cuts the seven characters of "parent:", so "parent:Build" looks for an ancestor
                // named "Build".
                const std::string name(word.substr(7));
                // Without a workflow no search is made and the step counts as a missing object.
                move(TaskPath_Task,
                     current->workflow != nullptr ? Task_FindAncestorByName(current, name.c_str()) : nullptr);
            }
        } else if (StringView_EqualNoCase(word, "status")) {
            if (current != nullptr)
                move(TaskPath_Dictionary, current->status);
            else if (r.kind == TaskPath_Workflow)
                move(TaskPath_Dictionary,
                     gHooks.getStatus != nullptr ? gHooks.getStatus(static_cast<Workflow *>(r.object)) : nullptr);
        } else if (StringView_EqualNoCase(word, "args")) {
            if (current != nullptr)
                move(TaskPath_Dictionary, current->args);
        } else {
            // Not an object word: p still stands at its start, so the key path begins with this
            // word.
            break;
        }
        p += length;
        if (*p != '\0')
            p++;
    }
    // Distinguishes a path that names only an object from one that goes on to a key in it.
    r.keyPath = *p != '\0' ? p : nullptr;
    return r;
}

// The value text at the key path, retried once with its first letter in lower case; false when neither is there.
bool FindPathValue(Dictionary *dict, std::string keyPath, std::string &text) {
    // Lets "ErrorCode" find a key stored as "errorCode". Only the first letter of the whole path
    // changes, and an exact match is tried first.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Dictionary *owner = nullptr;
        DictionaryItem *item = nullptr;
        const char *value = nullptr;
        size_t length = 0;
        // The item may sit in a nested dictionary, so its value is read through the owner that the
        // search returned, not through the outer dictionary.
        if (Dictionary_FindItemByPath(dict, keyPath.c_str(), &owner, &item) && item != nullptr &&
            Dictionary_GetItemValue(owner, item, &value, &length)) {
            text.assign(value, length);
            return true;
        }
        // Stops when there is no capital to lower, which covers an empty path and also ends the
        // second attempt.
        if (keyPath[0] < 'A' || keyPath[0] > 'Z')
            return false;
        keyPath[0] = static_cast<char>(keyPath[0] - 'A' + 'a');
    }
    return false;
}

// Step 1 of the resolution: a value reached through an object path.
bool ResolveObjectPath(Task *task, const char *path, std::string &value) {
    const PathResult r = ResolvePath(task, path);
    // A path that ends at an object has no text to offer.
    if (r.keyPath == nullptr || r.keyPath[0] == '\0')
        return false;
    if (r.kind == TaskPath_Dictionary) {
        Dictionary *dict = static_cast<Dictionary *>(r.object);
        Task *ownerTask = r.previousKind == TaskPath_Task ? static_cast<Task *>(r.previousObject) : nullptr;
        std::string text;
        bool found;
        if (ownerTask != nullptr && dict == ownerTask->status) {
            // Only the lookup runs under the lock. The text is copied out and expanded after the
            // lock is gone, because expanding it may look into the same status again.
            std::shared_lock lock(ownerTask->statusLock);
            found = FindPathValue(dict, r.keyPath, text);
        } else {
            found = FindPathValue(dict, r.keyPath, text);
        }
        if (!found)
            return false;
        // The value is expanded for the owner, not for the task that asked: a macro inside an
        // argument of the parent is resolved with the parent's macros and paths.
        if (ownerTask != nullptr)
            value = Task_ExpandMacros(ownerTask, text);
        else if (r.previousKind == TaskPath_Workflow && gHooks.expandText != nullptr)
            value = gHooks.expandText(static_cast<Workflow *>(r.previousObject), text);
        else
            value = text;
        return true;
    }
    if (r.kind == TaskPath_Task) {
        Task *target = static_cast<Task *>(r.object);
        // The name is answered here, so the macro callback is not asked for it.
        if (Str_EqualNoCase(r.keyPath, "name")) {
            value = target->name;
            return true;
        }
        void *user = nullptr;
        TaskMacroCallback callback = nullptr;
        if (Callback_GetAs(&target->macroCallback, &user, &callback)) {
            auto buffer = std::make_unique<char[]>(TASK_MACRO_BUFFER_SIZE);
            // Starts as empty text, so a callback that returns true without writing yields an
            // empty value.
            buffer[0] = '\0';
            if (callback(target, user, r.keyPath, buffer.get(), TASK_MACRO_BUFFER_SIZE)) {
                // Ends the text even if the callback filled the buffer to its last byte.
                buffer[TASK_MACRO_BUFFER_SIZE - 1] = '\0';
                value = buffer.get();
                return true;
            }
        }
    }
    // A plain macro name also ends here: it meets no object word, so there is no object to ask,
    // and Task_ResolveMacro goes on to the macro tables.
    return false;
}

} // namespace

// ---- Shared helpers -------------------------------------------------------------------------------------------------

Task *Task_Check(Task *task) {
    // Returns its argument so that a check and a field access fit in one expression.
    CHECK_POINTER(task);
    CHECK_TAG(task, TASK_CLASS_ID, task->head.header.ClassId);
    return task;
}

const TaskWorkflowHooks &Task_Hooks() {
    return gHooks;
}

bool Task_SetWorkflowHooks(const TaskWorkflowHooks *hooks) {
    // The table is copied, so the caller's struct need not stay alive. Null clears every hook, and
    // tasks then fall back to what works without a workflow.
    gHooks = hooks != nullptr ? *hooks : TaskWorkflowHooks{};
    return true;
}

std::string Task_ExpandWorkflowText(Task *task, std::string_view text) {
    // Leaves out the task's own paths and macros, unlike Task_ExpandMacros; without a workflow or
    // its hook, the application expands the text.
    if (task->workflow != nullptr && gHooks.expandText != nullptr)
        return gHooks.expandText(task->workflow, text);
    return WorkflowApp_ExpandMacros(text);
}

// The caller owns the copy and has to release it. A null source gives an empty dictionary, so
// callers need no test of their own.
Dictionary *Task_CopyDictionary(Dictionary *source) {
    Dictionary *copy = Dictionary_Create();
    if (source != nullptr)
        Dictionary_Merge(copy, source, DictionaryMerge_Overwrite);
    return copy;
}

// ---- Creation, references and identity ----------------------------------------------------------------------------

Task *Task_Create() {
    return Task_CreateAs(nullptr);
}

Task *Task_CreateAs(const uint8_t *packedId) {
    Task *task = new Task();
    // The class functions are given the task pointer itself, so the head must share its address.
    CHECK_ASSERT(static_cast<void *>(&task->head) == static_cast<void *>(task), "Task head is not first");
    Class_Construct(task, TASK_CLASS_ID, Delete);
    task->status = Dictionary_Create();
    // If tracking under the wanted id fails, the task gets a fresh id instead of an error. A
    // caller that passed an id can learn the one in use only from the task.
    if (packedId == nullptr || !Class_TrackInstanceAs(task, packedId))
        Class_TrackInstance(task);
    task->head.api = Task_GetApiTable();
    // The certificate store used when the arguments name none, until Task_SetDefaultStore replaces
    // it.
    Str_Copy(task->defaultStore, "app", sizeof task->defaultStore);
    task->args = Dictionary_Create();
    task->macros = Dictionary_Create();
    for (Dictionary *dict : {task->args, task->macros, task->status})
        Dictionary_SetPrintCallback(dict, task, Task_PrintLine);
    ClassLog_Attach(&task->head.header.Log, task, kClassLogName, PrintLine);
    NotificationCenter_AddRetainObserver(Task_Id(task), task, OnRetain);
    // Fired last, so an observer that looks the task up by its id finds it fully set up.
    NotificationCenter_Fire(kSender, "Create", Task_Id(task), nullptr);
    return task;
}

Task *Task_AddRef(Task *task) {
    Task_Check(task);
    return Class_AddRef(task);
}

int32_t Task_Release(Task **task) {
    CHECK_POINTER(task);
    Task_Check(*task);
    return Class_Release(task);
}

bool Task_IsTask(const void *pointer) {
    // Reads the class id from the object, so a pointer that is not null must lead to a live class
    // object.
    return pointer != nullptr && Class_GetClassId(pointer) == TASK_CLASS_ID;
}

// ---- Setters --------------------------------------------------------------------------------------------------------

bool Task_SetWorkflow(Task *task, Workflow *workflow) {
    // No reference is taken here or in Task_SetParent; the caller has to see to it that the
    // pointer stays valid while the task uses it.
    Task_Check(task)->workflow = workflow;
    return true;
}

bool Task_SetParent(Task *task, Task *parent) {
    Task_Check(task)->parent = parent;
    return true;
}

bool Task_SetName(Task *task, const char *name) {
    Task_Check(task);
    CHECK_POINTER(name);
    task->name = name;
    return true;
}

bool Task_SetLogLabel(Task *task, const char *label) {
    Task_Check(task);
    CHECK_POINTER(label);
    task->label = label;
    // The log header borrows the label's characters, so it must be set again after each
    // assignment, which may move them. An empty label is passed as null.
    task->head.header.Log.SubName = task->label.empty() ? nullptr : task->label.c_str();
    return true;
}

bool Task_SetLogSink(Task *task, void *user, TaskLogSink sink) {
    Task_Check(task);
    task->logSink = sink;
    task->logSinkUser = user;
    return true;
}

bool Task_SetVerbose(Task *task, bool verbose) {
    Task_Check(task);
    // Atomic because the level may be read by other threads while they log.
    std::atomic_ref(task->head.header.Log.Level).store(verbose ? TASK_LOG_VERBOSE : kLevelUnknown);
    return true;
}

bool Task_SetDefinitionAttribute(Task *task, bool attribute) {
    Task_Check(task)->attribute = attribute;
    return true;
}

bool Task_IsDefinitionAttribute(Task *task) {
    return Task_Check(task)->attribute;
}

bool Task_SetType(Task *task, const TaskTypeDef *row) {
    // No reference is held on the row, so it must outlive its use by the task.
    SetTypeRow(Task_Check(task), row, false);
    return true;
}

bool Task_SetListType(Task *task, const TaskTypeDef *row) {
    // The task holds a reference on the row until the type is replaced or the task is deleted, so
    // removing the type from its list does not pull the row away.
    SetTypeRow(Task_Check(task), row, true);
    return true;
}

bool Task_SetDefaultStore(Task *task, const char *name) {
    Task_Check(task);
    CHECK_POINTER(name);
    Str_Copy(task->defaultStore, name, sizeof task->defaultStore);
    return true;
}

bool Task_SetMacroCallback(Task *task, void *user, TaskMacroCallback function) {
    return Task_SetSlot(&Task_Check(task)->macroCallback, user, reinterpret_cast<void *>(function));
}

bool Task_GetMacroCallback(Task *task, void **user, TaskMacroCallback *function) {
    Task_Check(task);
    return Callback_GetAs(&task->macroCallback, user, function);
}

// ---- Getters --------------------------------------------------------------------------------------------------------

const char *Task_GetName(Task *task) {
    return Task_Check(task)->name.c_str();
}

Workflow *Task_GetWorkflow(Task *task) {
    return Task_Check(task)->workflow;
}

Task *Task_GetParent(Task *task) {
    return Task_Check(task)->parent;
}

Dictionary *Task_GetArgs(Task *task) {
    return Task_Check(task)->args;
}

Dictionary *Task_GetMacros(Task *task) {
    return Task_Check(task)->macros;
}

Dictionary *Task_GetStatus(Task *task) {
    return Task_Check(task)->status;
}

const TaskTypeDef *Task_GetTypeDef(Task *task) {
    return std::atomic_ref(Task_Check(task)->typeDef).load(std::memory_order_acquire);
}

const char *Task_GetDefaultStore(Task *task) {
    return Task_Check(task)->defaultStore;
}

const char *Task_GetTypeName(Task *task) {
    const TaskTypeDef *iface = Task_GetTypeDef(task);
    // A task without a type is fatal here, while Task_IsType just answers false for it.
    CHECK_ASSERT(iface, "Task interface is not set");
    return iface->name;
}

bool Task_IsType(Task *task, const char *name) {
    CHECK_POINTER(name);
    const TaskTypeDef *row = Task_GetTypeDef(task);
    return row != nullptr && Str_EqualNoCase(row->name, name);
}

double Task_GetElapsedTime(Task *task) {
    Task_Check(task);
    // An end time of 0 means the task has not ended, and the value keeps growing. A task started
    // at 100 and ended at 103.5 stays at 3.5.
    const double end = task->endTime == 0 ? Time_GetMonotonic() : task->endTime;
    return end - task->startTime;
}

Task *Task_FindAncestorByName(Task *task, const char *name) {
    Task_Check(task);
    CHECK_POINTER(name);
    // Begins at the parent, so the task never finds itself, and the nearest ancestor of that name
    // wins.
    for (Task *ancestor = task->parent; ancestor != nullptr; ancestor = ancestor->parent)
        if (StringView_EqualNoCase(ancestor->name, name))
            return ancestor;
    return nullptr;
}

// ---- Arguments --------------------------------------------------------------------------------------------------

bool Task_HasArg(Task *task, const char *name) {
    CHECK_POINTER(name);
    return Dictionary_HasKey(Task_Check(task)->args, name);
}

bool Task_GetArgText(Task *task, const char *name, const char **text) {
    CHECK_POINTER(text);
    *text = nullptr;
    DictionaryItem *item = FindArg(Task_Check(task), name);
    size_t length = 0;
    // Lists and dictionaries are refused, as they have no single text. The text is borrowed from
    // the arguments and its macros are not expanded.
    return item != nullptr && !Dictionary_IsItemContainer(task->args, item) &&
           Dictionary_GetItemValue(task->args, item, text, &length);
}

bool Task_GetArgType(Task *task, const char *name, uint32_t *type) {
    CHECK_POINTER(type);
    return Dictionary_GetTypeByKey(Task_Check(task)->args, name, type);
}

std::optional<std::string> Task_GetArgString(Task *task, const char *name) {
    const char *text = nullptr;
    // A missing argument and a list or dictionary both give no value; Task_HasArg tells them
    // apart.
    if (!Task_GetArgText(task, name, &text))
        return std::nullopt;
    return Task_ExpandMacros(task, text);
}

bool Task_GetArgBool(Task *task, const char *name, bool *value) {
    CHECK_POINTER(value);
    *value = false;
    const std::optional<std::string> text = Task_GetArgString(task, name);
    const std::optional<bool> parsed = text ? Str_ParseBool(*text) : std::nullopt;
    // Text that is no boolean counts as missing, so Task_GetArgBoolDefault returns its default for
    // it too.
    if (!parsed)
        return false;
    *value = *parsed;
    return true;
}

bool Task_GetArgBoolDefault(Task *task, const char *name, bool defaultValue) {
    bool value = false;
    return Task_GetArgBool(task, name, &value) ? value : defaultValue;
}

bool Task_GetArgNumber(Task *task, const char *name, double *value) {
    CHECK_POINTER(value);
    *value = 0;
    const std::optional<std::string> text = Task_GetArgString(task, name);
    // A failed parse may leave a partial number behind, such as 1.2 from "1.2.3", so the value is
    // set back to 0 below.
    if (text && ParseStrictNumber(*text, value))
        return true;
    *value = 0;
    return false;
}

std::optional<std::string> Task_GetArgCommandLine(Task *task, const char *name) {
    Dictionary *list = nullptr;
    // A plain text is taken as a finished command line and is not quoted; only the items of a list
    // are.
    if (!Dictionary_GetListByKey(Task_Check(task)->args, name, &list))
        return Task_GetArgString(task, name);
    std::string line;
    Dictionary_ForEachString(list, [&](const std::string &item) {
        // Expanded first and quoted afterwards, so a macro that brings in spaces still ends up as
        // one token. The line keeps a space after its last token.
        line += CmdLine_QuoteToken(Task_ExpandMacros(task, item));
        line += ' ';
        return true;
    });
    return line;
}

namespace {

bool CopyArg(Task *task, const char *name, char *buffer, uint32_t size, const std::optional<std::string> &text) {
    CHECK_POINTER(buffer);
    // With no room even for the terminator, nothing is written.
    if (size == 0)
        return false;
    Str_CopyView(buffer, text.value_or(std::string()), size);
    // Tells whether the argument exists, not whether text was copied: a dictionary under that name
    // gives an empty buffer and true.
    return Task_HasArg(task, name);
}

} // namespace

bool Task_CopyArgString(Task *task, const char *name, char *buffer, uint32_t size) {
    return CopyArg(task, name, buffer, size, Task_GetArgString(task, name));
}

bool Task_CopyArgCommandLine(Task *task, const char *name, char *buffer, uint32_t size) {
    return CopyArg(task, name, buffer, size, Task_GetArgCommandLine(task, name));
}

bool Task_HasKeyValueArgs(Task *task) {
    Dictionary *args = Task_Check(task)->args;
    return Dictionary_HasKey(args, "keyValuePairs") ||
           (Dictionary_HasKey(args, "key") && Dictionary_HasKey(args, "value"));
}

bool Task_ForEachKeyValue(Task *task, void *user, TaskKeyValueVisitor visitor) {
    CHECK_POINTER(visitor);
    Dictionary *args = Task_Check(task)->args;
    Dictionary *pairs = nullptr;
    // A filled "keyValuePairs" takes precedence; when it is empty or missing, the single "key" and
    // "value" are used.
    if (Dictionary_GetDictionaryByKey(args, "keyValuePairs", &pairs) && Dictionary_GetCount(pairs) > 0) {
        bool any = false;
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(pairs, &item); more;
             more = Dictionary_GetNextItem(pairs, item, &item)) {
            const char *key = nullptr;
            if (!Dictionary_GetItemKey(pairs, item, &key) || key == nullptr)
                break;
            // Only the key is expanded. The visitor gets the item as stored and has to expand its
            // value if it wants that.
            const std::string expanded = Task_ExpandMacros(task, key);
            // A visitor that returns false ends the walk. If it refuses the second of three pairs,
            // the third is not visited, yet the result is true because the first was accepted.
            if (!visitor(user, expanded.c_str(), pairs, item))
                break;
            any = true;
        }
        return any;
    }
    const char *key = nullptr;
    DictionaryItem *value = nullptr;
    if (Dictionary_GetStringByKey(args, "key", &key) && Dictionary_FindItemByKey(args, "value", nullptr, &value)) {
        const std::string expanded = Task_ExpandMacros(task, key);
        return visitor(user, expanded.c_str(), args, value);
    }
    return false;
}

bool Task_DumpDictionary(Task *task, Dictionary *dict) {
    Task_Check(task);
    // Arguments carry passwords, tokens, headers and URLs with credentials: a dump shows every name, those values
    // masked.
    Dictionary *shown = Task_CopyDictionary(dict);
    Dictionary_SetPrintCallback(shown, task, Task_PrintLine);
    // Works on the copy, so the task goes on using the unmasked values.
    Dictionary_Redact(shown);
    const bool dumped = Dictionary_Dump(shown);
    Dictionary_Release(&shown);
    return dumped;
}

bool Task_DumpArgs(Task *task) {
    return Task_DumpDictionary(task, Task_Check(task)->args);
}

// ---- Macros ---------------------------------------------------------------------------------------------------------

std::string Task_ExpandMacros(Task *task, std::string_view text) {
    return Str_Expand(text, Task_Check(task), Task_ResolveMacro);
}

bool Task_ExpandDictionary(Task *task, Dictionary *dictionary) {
    CHECK_POINTER(dictionary);
    return Str_ExpandDictionary(dictionary, Task_Check(task), Task_ResolveMacro);
}

bool Task_CopyExpandedText(Task *task, char *buffer, uint32_t size) {
    Task_Check(task);
    CHECK_POINTER(buffer);
    if (size == 0)
        return false;
    // The bounded length keeps a buffer without a terminator from being read past its end, and the
    // result is built apart before it overwrites the text it came from.
    const std::string expanded = Task_ExpandMacros(task, std::string_view(buffer, strnlen(buffer, size)));
    Str_CopyView(buffer, expanded, size);
    return true;
}

bool Task_ResolveMacro(void *context, const char *name, char *argument, std::string &value) {
    Task *task = Task_Check(static_cast<Task *>(context));
    CHECK_POINTER(name);
    // The expander cuts "parent:NAME" at its colon; the path is read whole.
    std::string path = name;
    // For "this.parent:Build.status.code" the name is "this.parent" and the argument
    // "Build.status.code"; joining them restores the path.
    if (argument != nullptr && argument[0] != '\0') {
        path += ':';
        path += argument;
    }
    // Object paths come before macros, so a macro whose name reads as a resolvable path is not
    // reached.
    if (ResolveObjectPath(task, path.c_str(), value))
        return true;
    value.clear();
    if (Task_LookupMacro(task, name, value))
        return true;
    // With a workflow its answer is final: when it returns false, the application is not asked
    // from here.
    if (task->workflow != nullptr && gHooks.resolveMacro != nullptr)
        return gHooks.resolveMacro(task->workflow, name, argument, value);
    return WorkflowApp_GetMacro(nullptr, name, argument, value);
}

bool Task_ResolvePath(Task *task, const char *path, TaskPathKind *kind, void **object, const char **keyPath) {
    Task_Check(task);
    CHECK_POINTER(path);
    CHECK_POINTER(kind);
    CHECK_POINTER(object);
    // The key path handed back points into the caller's path, so that text must outlive its use.
    const PathResult r = ResolvePath(task, path);
    *kind = r.kind;
    *object = r.object;
    if (keyPath != nullptr)
        *keyPath = r.keyPath;
    return true;
}

bool Task_LookupMacro(Task *task, const char *name, std::string &value) {
    CHECK_POINTER(name);
    // The nearest level wins, so a task's own macro hides one of the same name in its parent. The
    // value is returned as stored, without expansion.
    for (Task *level = Task_Check(task); level != nullptr; level = level->parent) {
        const char *text = nullptr;
        size_t length = 0;
        if (Dictionary_GetValueByKey(level->macros, name, &text, &length)) {
            value.assign(text, length);
            return true;
        }
    }
    return false;
}

// ---- Certificate stores ---------------------------------------------------------------------------------------------

CertStoreList *Task_GetCertStoreList(Task *task) {
    Task_Check(task);
    // The list is built once and kept until the task is deleted; later changes to "store" or the
    // default store have no effect on it.
    if (task->certStores != nullptr)
        return task->certStores;
    std::vector<std::string> names;
    Dictionary_ForEachStringByKey(task->args, "store", [&](const std::string &name) {
        names.push_back(name);
        return true;
    });
    if (names.empty())
        names.emplace_back(task->defaultStore);
    CertStoreList *list = CertStoreList_Create();
    for (const std::string &name : names) {
        // The application's stores are searched first, so a workflow's store of the same name is
        // used only if the application has none.
        CertStoreInterface *store = WorkflowApp_FindCertStore(name);
        if (store == nullptr && task->workflow != nullptr && gHooks.getCertStoreTable != nullptr)
            if (CertStoreTable *table = gHooks.getCertStoreTable(task->workflow))
                store = CertStoreTable_Find(table, name);
        // An unknown name gets a null store in its place, so the list still has one entry per name
        // and the caller gets a list instead of a failure.
        if (store == nullptr) {
            Task_Log(task, "Unable to find certificate store (%s)", name.c_str());
            CertStoreNull *none = CertStoreNull_Create();
            store = CertStoreNull_GetInterface(none);
            // The interface obtained above keeps the null store alive after the creation reference
            // is dropped.
            CertStoreNull_Release(&none);
        }
        CertStoreList_Add(list, store);
        // Drops the local reference, whichever of the three ways the store was obtained.
        CertStoreInterface_Release(&store);
    }
    task->certStores = list;
    return list;
}

// ---- Log ------------------------------------------------------------------------------------------------------------

bool Task_Log(Task *task, const char *format, ...) {
    Task_Check(task);
    va_list args;
    va_start(args, format);
    LogV(task, format, args);
    va_end(args);
    return true;
}

void Task_PrintLine(void *user, const char *format, ...) {
    va_list args;
    va_start(args, format);
    LogV(static_cast<Task *>(user), format, args);
    va_end(args);
}

bool Task_LogAtLevel(Task *task, int32_t level, const char *format, ...) {
    // Tested before formatting, so a line at a disabled level costs no formatting; false tells the
    // caller it was not written.
    if (!Task_IsLogEnabled(task, level))
        return false;
    va_list args;
    va_start(args, format);
    LogV(task, format, args);
    va_end(args);
    return true;
}

bool Task_IsLogEnabled(Task *task, int32_t level) {
    return ClassLog_IsEnabled(&Task_Check(task)->head.header.Log, level);
}

bool Task_IsVerbose(Task *task) {
    return std::atomic_ref(Task_Check(task)->head.header.Log.Level).load() == TASK_LOG_VERBOSE;
}

bool Task_Print(Task *task, const char *text) {
    CHECK_POINTER(text);
    // Passed as an argument, so percent signs in the text are printed as they are.
    return Task_Log(task, "%s", text);
}
