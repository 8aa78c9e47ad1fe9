// A task's status: free values, the error and warning ids that decide its success, and the mapping of numeric codes
// of the web, platform, JSON and XML layers to error ids. Every change is a Task/Status notification that the task's
// own observer records on the main thread, so whoever observes a task sees exactly what it records.
#include <algorithm>
#include <mutex>
#include <span>
#include <string>

#include "base/repository.h"
#include "core/check.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/xml.h"
#include "net/webget.h"
#include "workflow/task.h"
#include "workflow/task_internal.h"

namespace {

// Reports changes of a task's status as notifications, reads the recorded status back, and turns
// error ids into sentences. Code that changes something builds a small update Dictionary, passes
// it to Task_UpdateStatus and releases it; nothing here writes to task->status directly, and reads
// of it take statusLock shared. An added error has its macros expanded, is checked against the
// ignored ids and logged, then goes out as a whole new list followed by a notification of its own.
// Numeric codes become ids first and then take that same path. The describing functions work on
// the id text alone and need no task or lock.
constexpr const char *kSender = "Task";

// Which of the two id lists an operation works on, with the notification that reports its changes.
struct IdList {
    // Names the list both in the status and in a Dictionary given to Task_AddErrors or
    // Task_AddWarnings.
    const char *key;
    const char *notification;
};
constexpr IdList kErrors{"errors", "Error"};
constexpr IdList kWarnings{"warnings", "Warning"};

void AppendStrings(Dictionary *to, Dictionary *from) {
    Dictionary_ForEachString(from, [&](const std::string &entry) {
        Dictionary_AddString(to, nullptr, entry.c_str(), nullptr);
        return true;
    });
}

// Copies the source's list into the target's (created when missing), replacing what the target list held when the
// source list is not empty; nothing when the source has no such list.
void CopyList(Dictionary *source, Dictionary *target, const char *key) {
    Dictionary *from = nullptr;
    if (!Dictionary_GetListByKey(source, key, &from))
        return;
    // The target gets its list even when the source's is empty, but in that case entries it
    // already had stay.
    Dictionary *to = nullptr;
    Dictionary_EnsureListByKey(target, key, nullptr, &to);
    if (Dictionary_GetCount(from) == 0)
        return;
    Dictionary_Clear(to);
    AppendStrings(to, from);
}

// A null source means the task's own status, which is read under the shared lock; a given source
// is read without it. The result is true even when there was no list to copy.
bool CopyListOf(Task *task, Dictionary *source, Dictionary *target, const char *key) {
    CHECK_POINTER(target);
    if (source != nullptr) {
        CopyList(source, target, key);
        return true;
    }
    std::shared_lock lock(task->statusLock);
    CopyList(task->status, target, key);
    return true;
}

// {key: the current list plus the id unless it holds it already}, read under the shared lock.
Dictionary *ListWith(Task *task, const IdList &list, const std::string &id) {
    Dictionary *update = Dictionary_Create();
    Dictionary *entries = nullptr;
    Dictionary_AddList(update, list.key, &entries, nullptr);
    {
        // The lock covers only the copying of the recorded entries; what follows works on the
        // local Dictionary.
        std::shared_lock lock(task->statusLock);
        Dictionary *current = nullptr;
        if (Dictionary_GetListByKey(task->status, list.key, &current))
            AppendStrings(entries, current);
    }
    if (!Dictionary_HasValue(entries, id.c_str()))
        Dictionary_AddString(entries, nullptr, id.c_str(), nullptr);
    return update;
}

// A list that was never recorded counts as 0, the same as an empty one.
int32_t CountOf(Task *task, const char *key) {
    std::shared_lock lock(Task_Check(task)->statusLock);
    Dictionary *entries = nullptr;
    return Dictionary_GetListByKey(task->status, key, &entries) ? static_cast<int32_t>(Dictionary_GetCount(entries))
                                                                : 0;
}

const char *EntryAt(Task *task, const char *key, int32_t index) {
    std::shared_lock lock(Task_Check(task)->statusLock);
    Dictionary *entries = nullptr;
    DictionaryItem *item = nullptr;
    const char *text = nullptr;
    // Each call fills the variable the next one needs, so the order matters. A negative index, a
    // missing list, an index without an item and an entry that is not a String all give nullptr.
    if (index < 0 || !Dictionary_GetListByKey(task->status, key, &entries) ||
        !Dictionary_GetItemByIndex(entries, index, nullptr, &item) || !Dictionary_GetItemString(entries, item, &text))
        return nullptr;
    return text;
}

// A null id asks whether the list has any entry at all.
bool Holds(Task *task, const char *key, const char *id) {
    std::shared_lock lock(Task_Check(task)->statusLock);
    Dictionary *entries = nullptr;
    if (!Dictionary_GetListByKey(task->status, key, &entries))
        return false;
    return id != nullptr ? Dictionary_HasValue(entries, id) : Dictionary_GetCount(entries) > 0;
}

bool Clear(Task *task, const IdList &list) {
    Task_Check(task);
    Dictionary *update = Dictionary_Create();
    // Clearing sends an empty list under the key rather than removing the key. The update has no
    // "message", unlike the one Task_AddError sends, so an observer of "Error" can tell clearing
    // from adding.
    Dictionary_AddList(update, list.key, nullptr, nullptr);
    Task_UpdateStatus(task, update);
    NotificationCenter_Fire(kSender, list.notification, Task_Id(task), update);
    Dictionary_Release(&update);
    return true;
}

// "ignoreError" true ignores every error; a List ignores the ids it holds. The engine's own ids are never ignored.
bool IsIgnored(Task *task, const std::string &id) {
    // This comes before the argument is read, so even "ignoreError" true does not reach these ids.
    if (id.size() >= 11 && id.starts_with(TASK_ERROR_PREFIX))
        return false;
    bool all = false;
    // A Bool argument settles it either way: with false nothing is ignored, and no list is looked
    // for.
    if (Task_GetArgBool(task, "ignoreError", &all))
        return all;
    Dictionary *ids = nullptr;
    return Dictionary_GetListByKey(task->args, "ignoreError", &ids) && Dictionary_HasValue(ids, id.c_str());
}

// Adds each String of the Dictionary's list under the key, in order.
bool AddEach(Task *task, Dictionary *dictionary, const char *key, bool (*add)(Task *, const char *)) {
    CHECK_POINTER(dictionary);
    Dictionary_ForEachStringByKey(dictionary, key, [&](const std::string &id) {
        add(task, id.c_str());
        return true;
    });
    return true;
}

// Adapts the unsigned parameter to the signature that Task_AddSourceError expects of its name
// function.
const char *PlatformErrorKindName(int32_t code) {
    return Platform_GetErrorKindName(static_cast<uint32_t>(code));
}

// ---- Words of error ids ----

struct IdWords {
    // The platform and source tables hold the part after the area prefix; kEngineWords holds whole
    // ids.
    std::string_view name;
    std::string_view words; // "" for an id that another id of the same error says
};

// The system or network error that follows says which failure it was.
constexpr int32_t kSaidByTheNextId[] = {WebError_OS, WebError_Network};

// The web layer's own errors, where its status text is a name rather than words.
constexpr struct {
    int32_t code;
    std::string_view words;
} kWebWords[] = {
    {WebError_Connect, "The server could not be connected to."},
    {WebError_BadByteRange, "The server sent another part of the file than was asked for."},
    {WebError_UserAbort, "The transfer was stopped."},
    {WebError_SizeLimit, "The answer was larger than allowed."},
    {WebError_Compression, "The compressed answer could not be unpacked."},
    {WebError_Underflow, "The answer ended before its announced length."},
    {WebError_Validation, "The answer failed its validation."},
    {WebError_AuthRequestCancel, "The request for credentials was cancelled, so the server refused access."},
    {WebError_InvalidContent, "The answer's content is not what was asked for."},
    {WebError_RangeNotSupported, "The server does not send parts of files."},
    {WebError_HashFailure, "The file's digest does not match the one it should have."},
    {WebError_AuthHeaderNotFound, "The server asked for credentials without saying how."},
    {WebError_AuthNotSupported, "The server asks for credentials in a way this program does not support."},
    {WebError_RedirectLimit, "The server redirected too many times."},
    {WebError_HeaderCorrupt, "The server's answer has damaged headers."},
    {WebError_JSON, "A document is not valid JSON."},
    {WebError_XML, "A document is not valid XML."},
    {WebError_YAML, "A document is not valid YAML."},
    {WebError_VCDiff, "A delta could not be applied to its file."},
    {WebError_Storage, "The storage could not keep or give the data."},
    {WebError_RequestIncomplete, "The transfer ended before it was complete."},
    {WebError_Retry, "The server asked to try again later."},
};

// A name that is not listed here still gets a sentence, made from its own words by
// Task_DescribeErrorId.
constexpr IdWords kPlatformWords[] = {
    {"None", ""},
    {"Missing", "A file or folder it needs is missing."},
    {"AccessDenied", "Writing or reading a file or folder was refused (no permission, or a read-only disk)."},
    {"AccessInvalid", "A file or folder name cannot be used there: it is not valid, or something of that name is "
                      "there already."},
    {"NotEnoughSpace", "The disk is full."},
    {"Locked", "A file is in use by another process."},
    {"NotSupported", "The file system does not support what was asked."},
};

// Task_AddSourceError writes the number where a code's name is "None" or "Unknown", which is how
// an id can end in "0".
constexpr IdWords kSourceWords[] = {
    {"0", ""},
    {"Alias", "The repository's alias could not be resolved."},
    {"Catalog", "The repository's catalog could not be fetched."},
    {"MetaFileLocal", "The local metafile could not be read or written."},
    {"MetaFileRemote", "The build's metafile could not be fetched."},
    {"StorageLocal", "A file of the local folder could not be written."},
    {"StorageRemote", "A piece could not be fetched from the repository."},
    {"StorageDelta", "A delta could not be applied."},
    {"StoragePending", "The pending pieces could not be written."},
    {"Config", "The repository's configuration is not valid."},
};

constexpr IdWords kEngineWords[] = {
    {"Task_Error_Cancelled", ""},
    {"Task_Error_MissingSubTask", "A workflow names a task it does not define."},
    {"Task_Error_MissingArg", "A task lacks an argument it needs."},
    {"Task_Error_InvalidArg", "A task has an argument it cannot use."},
    {"Task_Error_LoopBound", "A loop through a task that keeps every round went round more times than its bound."},
    {"Task_Error_DependencyFailure", "A task this one depends on failed."},
    {"RepositorySync_Error_StallTimeout", "The server sent no data for longer than the stall time, and the sync gave "
                                          "up."},
};

// The result may point into the text given as otherwise. A caller that builds that text on the
// spot must copy the result within the same expression, as Task_DescribeErrorId does.
std::string_view Find(std::span<const IdWords> table, std::string_view name, std::string_view otherwise) {
    for (const IdWords &row : table)
        if (row.name == name)
            return row.words;
    return otherwise;
}

// Empty text is not a number, so an id that ends right after its area is not read as code 0.
bool AllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only, as AllDigits confirms. Nine digits reach at most 999999999, which fits in
// int32_t, while ten could overflow; longer text is cut, so 4294967296 is read as 429496729.
int32_t Number(std::string_view digits) {
    int32_t value = 0;
    for (const char c : digits.substr(0, 9))
        value = value * 10 + (c - '0');
    return value;
}

// "RunElevated" as "run elevated": a name made of capitalised words, said as words.
std::string Spoken(std::string_view name) {
    std::string words;
    for (size_t i = 0; i < name.size(); i++) {
        const char c = name[i];
        const bool upper = c >= 'A' && c <= 'Z';
        // A space goes only before a capital that follows something other than a capital, so a row
        // of capitals stays together: "RunHTTPGet" becomes "run httpget".
        if (upper && i > 0 && !(name[i - 1] >= 'A' && name[i - 1] <= 'Z'))
            words += ' ';
        words += upper ? static_cast<char>(c - 'A' + 'a') : c == '_' ? ' ' : c;
    }
    return words;
}

// An empty result means that another id of the same error does the telling. The table is asked
// before the status text, so its sentences win.
std::string WebWords(int32_t code) {
    if (std::find(std::begin(kSaidByTheNextId), std::end(kSaidByTheNextId), code) != std::end(kSaidByTheNextId))
        return {};
    for (const auto &row : kWebWords)
        if (row.code == code)
            return std::string(row.words);
    const std::string text = WebGet_GetStatusText(code);
    // Codes from 100 to 599 are worded as answers of the server, others as failures of the
    // request. With the status text "Not Found", 404 gives "The server answered 404 Not Found."; a
    // code whose text is "Unknown" is told by its number alone.
    if (code >= 100 && code <= 599)
        return "The server answered " + std::to_string(code) + (text == "Unknown" ? "" : " " + text) + ".";
    return "The request failed with error " + std::to_string(code) + (text == "Unknown" ? "" : " (" + text + ")") + ".";
}

// The id holds only a name, so the codes 1 to 99 are tried until one gives that name. "Other", or
// a name that none of them gives, gets the general sentence.
std::string NetworkWords(std::string_view name) {
    // The words of the first result code the repository tells apart by that name.
    for (int32_t curl = 1; curl < 100 && name != "Other"; curl++)
        if (name == Repository_GetNetworkErrorName(curl))
            return Repository_DescribeError(WebError_Network, curl);
    return "The network connection failed.";
}

} // namespace

// Looks at the prefix only, so Json_Error_ and Xml_Error_ ids do not count, nor do those of the
// repository or a task family.
bool Task_IsCauseErrorId(std::string_view id) {
    for (const std::string_view area : {"WebGet_Error_", "Platform_Error_", "Network_Error_"})
        if (id.starts_with(area))
            return true;
    return false;
}

// Returns an empty string for an id that adds nothing to the others of its error, so callers must
// expect one. The known areas are tried first, then the engine's table, then the general family
// pattern.
std::string Task_DescribeErrorId(std::string_view id) {
    // An id with a space in it is taken to be a message already and is returned unchanged.
    if (id.find(' ') != std::string_view::npos)
        return std::string(id);
    const auto rest = [&](std::string_view area) { return id.substr(area.size()); };
    if (id.starts_with("WebGet_Error_")) {
        const std::string_view name = rest("WebGet_Error_");
        // The id ends in digits when the code had no name of its own: "WebGet_Error_404" is read
        // back as 404.
        if (AllDigits(name))
            return WebWords(Number(name));
        // A name has to be turned back into its code, as WebWords works on codes. Only 900 to 999
        // are searched; a name not found there is spelled out instead.
        for (int32_t code = 900; code < 1000; code++)
            if (name == WebGet_GetErrorName(code))
                return WebWords(code);
        return "The request failed (" + Spoken(name) + ").";
    }
    if (id.starts_with("Platform_Error_")) {
        const std::string_view name = rest("Platform_Error_");
        // A name is looked up in the table, while digits are taken as a system error code and put
        // into words by the platform. If the platform has no text, the number itself is shown.
        if (!AllDigits(name))
            return std::string(Find(kPlatformWords, name, "A file operation failed (" + Spoken(name) + ")."));
        const std::string text = Platform_FormatErrorMessage(static_cast<uint32_t>(Number(name)));
        return text.empty() ? "A file operation failed with system error " + std::string(name) + "." : text;
    }
    if (id.starts_with("Network_Error_"))
        return NetworkWords(rest("Network_Error_"));
    if (id.starts_with("Repository_ErrorSource_"))
        return std::string(Find(kSourceWords, rest("Repository_ErrorSource_"), "The repository failed."));
    if (id.starts_with("Repository_ErrorType_"))
        return {};
    // A reader's error is followed by the web error of the document, which says it (the log has the reader's name).
    if ((id.starts_with("Json_Error_") || id.starts_with("Xml_Error_")) && !id.ends_with("Open") &&
        !id.ends_with("Write") && !id.ends_with("Save"))
        return {};
    // The table must be searched before the family pattern below, which these ids would match as
    // well: "Task_Error_Cancelled" would become "The task task failed (cancelled)." instead of
    // staying silent.
    for (const IdWords &row : kEngineWords)
        if (row.name == id)
            return std::string(row.words);
    // A task family's own id, "Family_Error_Name": that task failed, and how.
    if (const size_t mark = id.find("_Error_"); mark != std::string_view::npos && mark > 0)
        return "The " + Spoken(id.substr(0, mark)) + " task failed (" + Spoken(id.substr(mark + 7)) + ").";
    // Reached by an id without "_Error_", or with nothing before it: "RunElevated" gives "A step
    // failed (run elevated)."
    return "A step failed (" + Spoken(id) + ").";
}

// ---- Status ---------------------------------------------------------------------------------------------------------

bool Task_UpdateStatus(Task *task, Dictionary *values) {
    Task_Check(task);
    CHECK_POINTER(values);
    // A status is shown (a page, a printed line, the log of what observers do with it): it leaves as the writer shows
    // it, whatever the task put into it.
    Dictionary *shown = Dictionary_Create();
    // Redaction is applied to this merged Dictionary, not to the one the caller passed in, and it
    // has to happen before the notification goes out.
    Dictionary_Merge(shown, values, DictionaryMerge_Overwrite);
    Dictionary_Redact(shown);
    NotificationCenter_Fire(kSender, "Status", Task_Id(task), shown);
    Dictionary_Release(&shown);
    return true;
}

// Sends an update with this one key. Null text is not accepted, so a text is emptied with "".
bool Task_SetStatusString(Task *task, const char *key, const char *text) {
    CHECK_POINTER(key);
    CHECK_POINTER(text);
    Dictionary *values = Dictionary_Create();
    Dictionary_SetStringByKey(values, key, text);
    Task_UpdateStatus(task, values);
    Dictionary_Release(&values);
    return true;
}

// The value goes out as a Float64, even when it is a whole number.
bool Task_SetStatusNumber(Task *task, const char *key, double value) {
    CHECK_POINTER(key);
    Dictionary *values = Dictionary_Create();
    Dictionary_SetFloat64ByKey(values, key, value);
    Task_UpdateStatus(task, values);
    Dictionary_Release(&values);
    return true;
}

bool Task_SetStatusText(Task *task, const char *text) {
    return Task_SetStatusString(task, "status", text);
}

// The number is passed on as given; no range is enforced here.
bool Task_SetProgress(Task *task, double progress) {
    return Task_SetStatusNumber(task, "progress", progress);
}

// ---- Errors and warnings --------------------------------------------------------------------------------------------

bool Task_AddError(Task *task, const char *id) {
    Task_Check(task);
    CHECK_POINTER(id);
    // An error may carry a server's message or a script's: bounded as all text from outside.
    const std::string expanded = Output_Bounded(Task_ExpandMacros(task, id));
    const bool ignored = IsIgnored(task, expanded);
    Task_Log(task, "Error - %s%s", expanded.c_str(), ignored ? " (Ignored)" : "");
    // An ignored error leaves a line in the log but does not join the list and fires no
    // notification. The result is true all the same, so it does not tell whether the error
    // counted.
    if (ignored)
        return true;
    Dictionary *update = ListWith(task, kErrors, expanded);
    // The status goes out before "message" is added, so that key reaches observers of "Error" but
    // does not become part of the status. An id that is in the list already leaves the list
    // unchanged, yet both notifications are fired again.
    Task_UpdateStatus(task, update);
    Dictionary_SetStringByKey(update, "message", expanded.c_str());
    NotificationCenter_Fire(kSender, kErrors.notification, Task_Id(task), update);
    Dictionary_Release(&update);
    return true;
}

// Works like Task_AddError but without the check for ignored ids: "ignoreError" has no effect on
// warnings.
bool Task_AddWarning(Task *task, const char *id) {
    Task_Check(task);
    CHECK_POINTER(id);
    const std::string expanded = Output_Bounded(Task_ExpandMacros(task, id));
    Task_Log(task, "Warning - %s", expanded.c_str());
    Dictionary *update = ListWith(task, kWarnings, expanded);
    Task_UpdateStatus(task, update);
    Dictionary_Release(&update);
    // The "Warning" notification carries only the message, where "Error" carries the list as well.
    Dictionary *info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "message", expanded.c_str());
    NotificationCenter_Fire(kSender, kWarnings.notification, Task_Id(task), info);
    Dictionary_Release(&info);
    return true;
}

// Reads the ids under "errors", the key the status uses too, so the errors of one task can be
// added to another. The receiving task's own "ignoreError" decides about each of them.
bool Task_AddErrors(Task *task, Dictionary *dictionary) {
    return AddEach(task, dictionary, kErrors.key, Task_AddError);
}

bool Task_AddWarnings(Task *task, Dictionary *dictionary) {
    return AddEach(task, dictionary, kWarnings.key, Task_AddWarning);
}

// Returns true whether or not an error was added.
bool Task_AddMappedError(Task *task, int32_t code, const char *defaultId) {
    Dictionary *map = nullptr;
    // Once the task has an "errorMap", it alone decides and defaultId is not used. Its keys are
    // the codes in decimal: with only "404" mapped, code 404 adds the mapped id and code 500 adds
    // nothing.
    if (Dictionary_GetDictionaryByKey(Task_Check(task)->args, "errorMap", &map)) {
        const char *id = nullptr;
        if (Dictionary_GetStringByKey(map, std::to_string(code).c_str(), &id))
            Task_AddError(task, id);
        return true;
    }
    // Without a map, a null defaultId means that the code is no error.
    if (defaultId != nullptr)
        Task_AddError(task, defaultId);
    return true;
}

// Builds the id as area, underscore and name, so the area is given without a trailing underscore:
// "WebGet_Error" and 404 give "WebGet_Error_404" if the code has no name.
bool Task_AddSourceError(Task *task, const char *area, int32_t code, TaskErrorNameFunction nameFunction) {
    CHECK_POINTER(area);
    CHECK_POINTER(nameFunction);
    const char *name = nameFunction(code);
    std::string id = area;
    id += '_';
    // "Unknown" and "None" would lose which code it was, so the number takes their place.
    // Task_DescribeErrorId reads such numbers back for the web and platform areas.
    if (name == nullptr || Str_Equal(name, "Unknown") || Str_Equal(name, "None"))
        id += std::to_string(code);
    else
        id += name;
    return Task_AddError(task, id.c_str());
}

// The extraCode matters only for the three codes listed in the switch and is ignored for the
// others.
bool Task_AddErrorFromCode(Task *task, int32_t code, int32_t extraCode) {
    switch (code) {
    case WebError_OS:
        // The system error replaces the web one here, so a single id is added.
        return Task_AddSourceError(task, "Platform_Error", extraCode, PlatformErrorKindName);
    case WebError_JSON:
        // Two ids are added, the reader's and then the general web error below.
        // Task_DescribeErrorId counts on the second, as it returns nothing for most ids of the
        // reader.
        Task_AddSourceError(task, "Json_Error", extraCode, Json_GetErrorName);
        break;
    case WebError_XML:
        Task_AddSourceError(task, "Xml_Error", extraCode, Xml_GetErrorName);
        break;
    default:
        break;
    }
    return Task_AddSourceError(task, "WebGet_Error", code, WebGet_GetErrorName);
}

int32_t Task_GetErrorCount(Task *task) {
    return CountOf(task, kErrors.key);
}

int32_t Task_GetWarningCount(Task *task) {
    return CountOf(task, kWarnings.key);
}

// Index 0 is the first id in the list, since ListWith puts new ones at the end. An index outside
// the list gives nullptr.
const char *Task_GetError(Task *task, int32_t index) {
    return EntryAt(task, kErrors.key, index);
}

const char *Task_GetWarning(Task *task, int32_t index) {
    return EntryAt(task, kWarnings.key, index);
}

// With a null id, tells whether the task has any error. Ignored errors do not count, as they never
// reach the list.
bool Task_HasError(Task *task, const char *id) {
    return Holds(task, kErrors.key, id);
}

bool Task_HasWarning(Task *task, const char *id) {
    return Holds(task, kWarnings.key, id);
}

// Fires "Status" and then "Error", even when there was nothing to clear.
bool Task_ClearErrors(Task *task) {
    return Clear(task, kErrors);
}

bool Task_ClearWarnings(Task *task) {
    return Clear(task, kWarnings);
}

// With a null source the task's own errors are copied. They replace the target's list, except that
// an empty or missing source list leaves the target's entries in place.
bool Task_CopyErrors(Task *task, Dictionary *source, Dictionary *target) {
    return CopyListOf(Task_Check(task), source, target, kErrors.key);
}

bool Task_CopyWarnings(Task *task, Dictionary *source, Dictionary *target) {
    return CopyListOf(Task_Check(task), source, target, kWarnings.key);
}
