// The document read and write task types over the core's INI, JSON, property-list and XML documents.
#include "workflow/tasks/documenttasks.h"

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "core/file.h"
#include "core/ini.h"
#include "core/json.h"
#include "core/path.h"
#include "core/plist.h"
#include "core/stream.h"
#include "core/xml.h"
#include "workflow/taskrequest.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasktypedef.h"

namespace {

// ---- Handler kinds -------------------------------------------------------------------------------------------------

template <uint32_t Id> struct DocumentTask : TaskHandler { static constexpr uint32_t kClassId = Id; };

using IniReadTask = DocumentTask<INIREADTASK_CLASS_ID>;
using IniWriteTask = DocumentTask<INIWRITETASK_CLASS_ID>;
using PlistReadTask = DocumentTask<PLISTREADTASK_CLASS_ID>;
using PlistWriteTask = DocumentTask<PLISTWRITETASK_CLASS_ID>;
using XMLReadTask = DocumentTask<XMLREADTASK_CLASS_ID>;
using XMLWriteTask = DocumentTask<XMLWRITETASK_CLASS_ID>;
using JSONWriteTask = DocumentTask<JSONWRITETASK_CLASS_ID>;

// Keeps its document for its whole life: a fetch merges into it on a later pump.
struct JSONReadTask : TaskHandler {
    static constexpr uint32_t kClassId = JSONREADTASK_CLASS_ID;
    // Made together with the handler and never null, so the file, "content" and fetched sources
    // can all fill the same document and JSONRead_Finish need not know which one did.
    Dictionary *document = Dictionary_Create();
    ~JSONReadTask() { Dictionary_Release(&document); }
};

// ---- Keys of the read types ----------------------------------------------------------------------------------------

struct ReadKey {
    std::string written;  // as the definition writes it
    std::string expanded; // what is looked up
    bool defined;         // a text: a list or number entry names no key
};

void AddKeyItem(Task *task, Dictionary *container, DictionaryItem *item, std::vector<ReadKey> *keys) {
    const char *text = nullptr;
    size_t length = 0;
    // An item with no text still adds an entry, marked as not defined. It then counts as a miss
    // and leads to "notRead", where dropping it would let the remaining keys pass as a full
    // success.
    if (Dictionary_IsItemContainer(container, item) || !Dictionary_GetItemValue(container, item, &text, &length) ||
        text == nullptr) {
        keys->push_back({"", "", false});
        return;
    }
    // Both forms are kept because the readers use them differently: IniRead publishes under the
    // written key, while every lookup uses the expanded one.
    const std::string written(text, length);
    keys->push_back({written, Task_ExpandMacros(task, written), true});
}

bool CollectList(Task *task, std::vector<ReadKey> *keys) {
    Dictionary *list = nullptr;
    // An empty list counts the same as none, so CollectKeys can still fall back to the other
    // argument.
    if (!Dictionary_GetListByKey(Task_GetArgs(task), "keys", &list) || Dictionary_GetCount(list) == 0)
        return false;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(list, &item); more; more = Dictionary_GetNextItem(list, item, &item)) {
        // Only texts name keys in a list read by its strings; anything else is looked up as no key.
        if (Dictionary_GetItemType(list, item) != DictionaryType_String)
            keys->push_back({"", "", false});
        else
            AddKeyItem(task, list, item, keys);
    }
    return true;
}

bool CollectSingle(Task *task, std::vector<ReadKey> *keys) {
    Dictionary *args = Task_GetArgs(task);
    DictionaryItem *item = nullptr;
    // A "key" that is present but holds a list or dictionary still returns true, with one
    // undefined entry. It is then reported as a key not found, not as a missing argument.
    if (!Dictionary_FindItemByKey(args, "key", nullptr, &item))
        return false;
    AddKeyItem(task, args, item, keys);
    return true;
}

// The keys to look up, "keys" first or "key" first; false, with the message logged and Task_Error_MissingArg
// recorded, when neither names any.
bool CollectKeys(Task *task, bool listFirst, const char *message, std::vector<ReadKey> *keys) {
    // The first source that names something wins and the other is ignored. With both arguments
    // present IniRead uses "keys" alone, and the other readers use "key" alone.
    const bool any = listFirst ? CollectList(task, keys) || CollectSingle(task, keys)
                               : CollectSingle(task, keys) || CollectList(task, keys);
    if (any)
        return true;
    // The message is passed as an argument, not as the format, so a percent sign in it would be
    // printed as it is.
    Task_Log(task, "%s", message);
    Task_AddError(task, Task_Error_MissingArg);
    return false;
}

void DumpDocument(Task *task, Dictionary *document) {
    if (!Task_GetArgBoolDefault(task, "verbose", false))
        return;
    void *user = nullptr;
    DictionaryPrintCallback previous = nullptr;
    // The document's own print callback is saved and put back, so that it does not keep pointing
    // at the task after the dump.
    Dictionary_GetPrintCallback(document, &user, &previous);
    Dictionary_SetPrintCallback(document, task, Task_PrintLine);
    Dictionary_Dump(document);
    Dictionary_SetPrintCallback(document, user, previous);
}

// Runs "read" or "notRead" when no error is recorded, else completes; true.
bool FinishRead(Task *task, bool found) {
    // An error outranks the lookup: even with every key found, neither outcome runs once an error
    // is recorded.
    if (Task_HasError(task, nullptr)) {
        Task_Complete(task, nullptr);
        return true;
    }
    return TaskHandler_RunOutcome(task, found ? "read" : "notRead");
}

// Records the error id unless some error is recorded already.
void AddFirstError(Task *task, const char *id) {
    if (!Task_HasError(task, nullptr))
        Task_AddError(task, id);
}

// ---- IniRead
// ---------------------------------------------------------------------------------------------------------

bool IniReadTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<IniReadTask>(user)->task;
    if (!TaskHandler_RequireArg(task, "path"))
        return false;
    const std::string path = Task_GetArgString(task, "path").value_or("");
    Dictionary *document = Dictionary_Create();
    Ini ini{};
    // "escape" is passed on to the INI reader and is on unless the task turns it off; IniWrite
    // reads it with the same default, so both sides agree on the format.
    Ini_Init(&ini, document, Task_GetArgBoolDefault(task, "escape", true));
    bool found = false;
    if (!Ini_LoadFile(&ini, path.c_str())) {
        Task_AddError(task, "Ini_Error_Open");
    } else {
        DumpDocument(task, document);
        std::vector<ReadKey> keys;
        // Without "section" the keys are looked up at the top of the document; with one, lookup is
        // moved to that section's dictionary.
        Dictionary *lookup = document;
        const std::optional<std::string> section = Task_GetArgString(task, "section");
        // The keys are collected before the section is looked for, so a missing key argument is
        // reported even if the section is absent too. A named section that does not exist leaves
        // found false and publishes nothing.
        if (CollectKeys(task, true, "keys/key argument not defined", &keys) &&
            (!section || Dictionary_GetDictionaryByKey(document, section->c_str(), &lookup))) {
            // Starts true and is narrowed by each key, so "read" needs all of them. CollectKeys
            // has added at least one entry by now, so an empty set cannot pass as found.
            found = true;
            for (const ReadKey &key : keys) {
                const char *value = nullptr;
                const bool has = key.defined && Dictionary_GetStringByKey(lookup, key.expanded.c_str(), &value);
                found = found && has;
                if (!key.defined)
                    continue;
                // A key that is not there is published as an empty text, so its status entry
                // exists after either outcome and does not keep a value from before.
                Task_SetStatusString(task, key.written.c_str(), has ? value : "");
                Task_Log(task, "Read value %s = %s", key.written.c_str(), has ? value : "");
            }
        }
    }
    // Released only after the loop, because lookup is either the document itself or a section
    // inside it and holds no reference of its own.
    Dictionary_Release(&document);
    return FinishRead(task, found);
}

// ---- JSONRead and XMLRead: the found item lands in the status under its own key
// --------------------------------------

bool LookupItems(Task *task, Dictionary *document, const std::vector<ReadKey> &keys) {
    // A miss does not stop the loop. With keys a, b and c and only b missing, a and c still reach
    // the status, but the result is false and leads to "notRead".
    bool found = true;
    for (const ReadKey &key : keys) {
        Dictionary *owner = nullptr;
        DictionaryItem *item = nullptr;
        if (!key.defined || !Dictionary_FindItemByPath(document, key.expanded.c_str(), &owner, &item)) {
            Task_Log(task, "Key not found - %s", key.expanded.c_str());
            found = false;
            continue;
        }
        Task_Log(task, "Key found - %s", key.expanded.c_str());
        // The item goes into a dictionary of its own first, since Task_UpdateStatus takes a whole
        // dictionary. Merging it as an item spares this code a switch over its type such as
        // PlistLookup has.
        Dictionary *copy = Dictionary_Create();
        Dictionary_MergeItem(copy, nullptr, owner, item, DictionaryMerge_Overwrite);
        Dictionary_SetPrintCallback(copy, task, Task_PrintLine);
        Dictionary_Dump(copy);
        Task_UpdateStatus(task, copy);
        // The copy was made only to carry the item; this lets go of the reference held here once
        // the status has been updated.
        Dictionary_Release(&copy);
    }
    return found;
}

// The common end of all JSON sources; had tells whether the document was filled. Without it the
// lookup still runs, so the log names each key that could not be found, and the recorded error
// then keeps FinishRead from running an outcome.
bool JSONRead_Finish(JSONReadTask *read, bool had) {
    Task *task = read->task;
    if (!had)
        AddFirstError(task, "Json_Error_Open");
    else
        DumpDocument(task, read->document);
    std::vector<ReadKey> keys;
    bool found = false;
    if (CollectKeys(task, false, "key/keys argument not defined", &keys))
        found = LookupItems(task, Dictionary_Unwrap(read->document), keys);
    return FinishRead(task, found);
}

void JSONRead_OnFetched(Task *, void *user, Dictionary *document, int32_t code, int32_t) {
    JSONReadTask *read = TaskHandler_Of<JSONReadTask>(user);
    // Both are needed: a fetch can finish with a code other than 0, or without a document, and
    // either counts as not loaded.
    const bool had = code == 0 && document != nullptr;
    // The fetched content is merged into the handler's own document, so nothing has to hold on to
    // the fetched one after this callback returns.
    if (had)
        Dictionary_Merge(read->document, document, DictionaryMerge_Overwrite);
    JSONRead_Finish(read, had);
}

bool JSONReadTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    JSONReadTask *read = TaskHandler_Of<JSONReadTask>(user);
    Task *task = read->task;
    const char *text = nullptr;
    // The first source present wins, in the order "url", "path", "content". Only the url finishes
    // later, through JSONRead_OnFetched; the other two are done before this function returns.
    if (Task_GetArgText(task, "url", &text))
        return Task_HttpGetJson(task, Task_ExpandMacros(task, text), read, JSONRead_OnFetched);
    if (Task_GetArgText(task, "path", &text)) {
        const std::string path = Task_ExpandMacros(task, text);
        // The reader can be a local because the load ends within this call, while the document it
        // fills belongs to the handler.
        Json reader{};
        Json_Init(&reader, read->document, false);
        return JSONRead_Finish(read, Json_LoadFile(&reader, path.c_str()));
    }
    if (Task_HasArg(task, "content"))
        return JSONRead_Finish(read, Task_GetArgDictionary(task, "content", read->document));
    Task_Log(task, "path/content argument not defined");
    Task_AddError(task, Task_Error_MissingArg);
    // No source is given, but the keys are still gone through against the empty document, so the
    // log also shows a missing key argument or the keys that go unread.
    std::vector<ReadKey> keys;
    if (CollectKeys(task, false, "key/keys argument not defined", &keys))
        LookupItems(task, Dictionary_Unwrap(read->document), keys);
    // Completed directly and not through FinishRead, so this path runs no outcome whatever errors
    // are recorded.
    Task_Complete(task, nullptr);
    return false;
}

// The fetched document is used only inside this callback, so the XML handler keeps none of its
// own. Unlike JSONRead, a failed fetch completes at once and the keys are not gone through.
void XMLRead_OnFetched(Task *task, void *, Dictionary *document, int32_t code, int32_t) {
    if (code != 0 || document == nullptr) {
        Task_AddError(task, "Xml_Error_Open");
        Task_Complete(task, nullptr);
        return;
    }
    DumpDocument(task, document);
    std::vector<ReadKey> keys;
    bool found = false;
    // The lookup starts at the document itself, with no unwrapping, so key paths begin with the
    // name of the root element.
    if (CollectKeys(task, false, "key/keys argument not defined", &keys))
        found = LookupItems(task, document, keys);
    FinishRead(task, found);
}

bool XMLReadTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    XMLReadTask *read = TaskHandler_Of<XMLReadTask>(user);
    Task *task = read->task;
    const char *text = nullptr;
    std::string url;
    if (Task_GetArgText(task, "url", &text)) {
        url = Task_ExpandMacros(task, text);
    } else if (Task_GetArgText(task, "path", &text)) {
        // A file path is turned into a URL, so local files and remote ones share one request and
        // one callback, and a local file too is handled only when XMLRead_OnFetched is called.
        url = File_PathToUrl(Task_ExpandMacros(task, text));
    } else {
        Task_Log(task, "path/url argument not defined");
        // Recorded separately, so the log of errors names the missing argument next to the open
        // error that ends the task.
        Task_AddError(task, Task_Error_MissingArg);
        return TaskHandler_Fail(task, "Xml_Error_Open");
    }
    return Task_HttpGetXml(task, url, read, XMLRead_OnFetched);
}

// ---- PlistRead: the value lands in the status under the key path, by its type
// -----------------------------------------

bool PlistLookup(Task *task, Dictionary *document, const ReadKey &key) {
    Dictionary *owner = nullptr;
    DictionaryItem *item = nullptr;
    if (!key.defined || !Dictionary_FindItemByPath(document, key.expanded.c_str(), &owner, &item)) {
        Task_Log(task, "Key not found - %s", key.expanded.c_str());
        return false;
    }
    // The status entry is named by the whole expanded path, unlike JSONRead and XMLRead, which use
    // the item's own key, and IniRead, which uses the key as written.
    const char *name = key.expanded.c_str();
    switch (Dictionary_GetItemType(owner, item)) {
    case DictionaryType_Boolean: {
        bool value = false;
        Dictionary_GetItemBoolean(owner, item, &value);
        Task_Log(task, "Key found - %s (%s)", name, value ? "true" : "false");
        // Put into a dictionary of one entry so that the status keeps a true boolean; the status
        // calls used below take only texts and numbers.
        Dictionary *one = Dictionary_Create();
        Dictionary_SetBooleanByKey(one, name, value);
        Task_UpdateStatus(task, one);
        Dictionary_Release(&one);
        return true;
    }
    case DictionaryType_Int64: {
        int64_t value = 0;
        Dictionary_GetItemInt64(owner, item, &value);
        Task_Log(task, "Key found - %s=%lli", name, static_cast<long long>(value));
        // Status numbers are passed as double, which holds whole numbers exactly up to 2^53. The
        // log line prints the integer itself.
        Task_SetStatusNumber(task, name, static_cast<double>(value));
        return true;
    }
    case DictionaryType_Float64: {
        double value = 0;
        Dictionary_GetItemFloat64(owner, item, &value);
        Task_Log(task, "Key found - %s=%f", name, value);
        Task_SetStatusNumber(task, name, value);
        return true;
    }
    case DictionaryType_String: {
        const char *value = nullptr;
        Dictionary_GetItemString(owner, item, &value);
        // A string item without text is read as empty and still counts as found.
        Task_Log(task, "Key found - %s=%s", name, value != nullptr ? value : "");
        Task_SetStatusString(task, name, value != nullptr ? value : "");
        return true;
    }
    // Lists, dictionaries and the remaining types have no single value to publish, so the key
    // counts as not read although it exists.
    default:
        return false;
    }
}

bool PlistReadTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<PlistReadTask>(user)->task;
    if (!TaskHandler_RequireArg(task, "path"))
        return false;
    const std::string path = Task_GetArgString(task, "path").value_or("");
    Dictionary *document = Dictionary_Create();
    Plist plist{};
    Plist_Init(&plist, document);
    bool found = false;
    if (!Plist_LoadFile(&plist, path.c_str())) {
        Task_AddError(task, "Plist_Error_Open");
    } else {
        DumpDocument(task, document);
        std::vector<ReadKey> keys;
        if (CollectKeys(task, false, "key/keys argument not defined", &keys)) {
            found = true;
            for (const ReadKey &key : keys)
                found = PlistLookup(task, Dictionary_Unwrap(document), key) && found;
        }
    }
    Dictionary_Release(&document);
    return FinishRead(task, found);
}

// ---- The write family
// ------------------------------------------------------------------------------------------------

// One write run: the document, its target and whether anything failed (a failed run saves nothing, even when the
// task ignores the error id).
struct WriteRun {
    Task *task;
    // Created and released by the start callback of the write type; the format object works on
    // this same dictionary.
    Dictionary *document;
    // The dictionary that IniPair and JsonPair write into, set by RunWrite after loading.
    // PlistPair and XmlPair reach the document by other ways.
    Dictionary *target;
    bool failed;
    const char *writeError;
    // Set by PlistWrite only, for PlistPair; null in the other kinds.
    Plist *plist;
};

void WriteFailed(WriteRun *run, const char *id) {
    run->failed = true;
    AddFirstError(run->task, id);
}

std::string ValueText(Dictionary *container, DictionaryItem *item) {
    const char *text = nullptr;
    size_t length = 0;
    // A missing item, a container and a value without text all give an empty string. The text is
    // returned before macro expansion, which is left to the callers.
    if (item == nullptr || Dictionary_IsItemContainer(container, item) ||
        !Dictionary_GetItemValue(container, item, &text, &length) || text == nullptr)
        return "";
    // Built with the length, so the copy does not depend on a closing zero and keeps a zero byte
    // inside the text.
    return std::string(text, length);
}

bool IniPair(void *user, const char *key, Dictionary *container, DictionaryItem *item) {
    WriteRun *run = static_cast<WriteRun *>(user);
    // A list or dictionary has no text form to write; the pair is left out.
    if (item == nullptr || Dictionary_IsItemContainer(container, item)) {
        Task_Log(run->task, "Write value %s skipped: no text", key);
        return true;
    }
    const std::string text = ValueText(container, item);
    const std::string expanded = Task_ExpandMacros(run->task, text);
    // The key is used whole, not split as a path, in the section or the top level chosen for the
    // run. The value is stored expanded, while the log line below shows it as the task wrote it.
    Dictionary_SetStringByKeyN(run->target, key, expanded.data(), expanded.size());
    Task_Log(run->task, "Write value %s = %s", key, text.c_str());
    return true;
}

bool JsonPair(void *user, const char *key, Dictionary *container, DictionaryItem *item) {
    WriteRun *run = static_cast<WriteRun *>(user);
    // The key is a path: its parents are created as needed below the target and the value is set
    // under the last part. A key with no parent goes straight into the target.
    const std::string parent = Dictionary_GetPathParent(key);
    const std::string leaf = Dictionary_GetPathLeaf(key);
    Dictionary *last = run->target;
    if (!parent.empty() && !Dictionary_EnsurePath(run->target, parent.c_str(), &last)) {
        WriteFailed(run, "Json_Error_Write");
        return false;
    }
    // Starts true because a value with nothing to store is no failure here. PlistPair starts from
    // false, so the same value fails there.
    bool set = true;
    switch (item != nullptr ? Dictionary_GetItemType(container, item) : DictionaryType_Unknown) {
    case DictionaryType_Boolean: {
        bool value = false;
        Dictionary_GetItemBoolean(container, item, &value);
        set = Dictionary_SetBooleanByKey(last, leaf.c_str(), value);
        break;
    }
    case DictionaryType_Int64: {
        int64_t value = 0;
        Dictionary_GetItemInt64(container, item, &value);
        set = Dictionary_SetInt64ByKey(last, leaf.c_str(), value);
        break;
    }
    case DictionaryType_Float64: {
        double value = 0;
        Dictionary_GetItemFloat64(container, item, &value);
        set = Dictionary_SetFloat64ByKey(last, leaf.c_str(), value);
        break;
    }
    case DictionaryType_String: {
        // Only strings are expanded; numbers and booleans are stored with the type they have in
        // the task's arguments.
        const std::string expanded = Task_ExpandMacros(run->task, ValueText(container, item));
        set = Dictionary_SetStringByKeyN(last, leaf.c_str(), expanded.data(), expanded.size());
        break;
    }
    default:
        break; // null, list or dictionary: nothing to store, the parents stay
    }
    if (!set) {
        WriteFailed(run, "Json_Error_Write");
        return false;
    }
    return true;
}

// The key path goes to the property-list setters whole, so no parents are split off here. A value
// that is null, a list or a dictionary matches no case, leaves set false and fails the whole run.
bool PlistPair(void *user, const char *key, Dictionary *container, DictionaryItem *item) {
    WriteRun *run = static_cast<WriteRun *>(user);
    bool set = false;
    switch (item != nullptr ? Dictionary_GetItemType(container, item) : DictionaryType_Unknown) {
    case DictionaryType_Boolean: {
        bool value = false;
        Dictionary_GetItemBoolean(container, item, &value);
        set = Plist_SetBooleanByPath(run->plist, key, value);
        break;
    }
    case DictionaryType_Int64: {
        int64_t value = 0;
        Dictionary_GetItemInt64(container, item, &value);
        set = Plist_SetInt64ByPath(run->plist, key, value);
        break;
    }
    case DictionaryType_Float64: {
        double value = 0;
        Dictionary_GetItemFloat64(container, item, &value);
        set = Plist_SetFloat64ByPath(run->plist, key, value);
        break;
    }
    case DictionaryType_String: {
        const std::string expanded = Task_ExpandMacros(run->task, ValueText(container, item));
        set = Plist_SetStringByPath(run->plist, key, expanded.data(), expanded.size());
        break;
    }
    default:
        break;
    }
    if (!set) {
        WriteFailed(run, "Plist_Error_Write");
        return false;
    }
    return true;
}

// The text an XML element or attribute gets for the value.
std::string XmlText(Task *task, Dictionary *container, DictionaryItem *item) {
    // XML holds nothing but text, so every type is turned into one. A null, list or dictionary
    // becomes an empty text and its element or attribute is still written, whereas IniPair leaves
    // such a pair out.
    switch (item != nullptr ? Dictionary_GetItemType(container, item) : DictionaryType_Unknown) {
    case DictionaryType_Boolean: {
        bool value = false;
        Dictionary_GetItemBoolean(container, item, &value);
        return value ? "true" : "false";
    }
    case DictionaryType_Int64: {
        int64_t value = 0;
        Dictionary_GetItemInt64(container, item, &value);
        return fmt::format("{}", value);
    }
    case DictionaryType_Float64: {
        double value = 0;
        Dictionary_GetItemFloat64(container, item, &value);
        // With "{}" fmt writes the shortest decimal that reads back as the same double, so 0.1
        // becomes "0.1" without a tail of digits.
        return fmt::format("{}", value);
    }
    case DictionaryType_String:
        return Task_ExpandMacros(task, ValueText(container, item));
    default:
        return "";
    }
}

bool XmlSetElement(Task *task, Dictionary *document, const char *key, const std::string &text) {
    const std::string parentPath = Dictionary_GetPathParent(key);
    const std::string name = Dictionary_GetPathLeaf(key);
    // Stays the document for a key of a single part; otherwise Dictionary_EnsurePath moves it to
    // the last parent.
    Dictionary *parent = document;
    if (!parentPath.empty() && !Dictionary_EnsurePath(document, parentPath.c_str(), &parent)) {
        Task_Log(task, "Unable to create key xml [%s]", key);
        return false;
    }
    // A last part that starts with "-" is an attribute, kept as a plain string on its parent.
    // "-id" with "7" sets parent["-id"] to "7", while "name" with "x" gives parent["name"] a
    // dictionary whose "#text" is "x".
    if (name.starts_with("-"))
        return Dictionary_SetStringByKeyN(parent, name.c_str(), text.data(), text.size());
    DictionaryItem *item = nullptr;
    Dictionary *element = nullptr;
    if (!Dictionary_FindItemByKey(parent, name.c_str(), nullptr, &item) ||
        Dictionary_GetItemType(parent, item) == DictionaryType_Dictionary) {
        element = Dictionary_AddChildDictionary(parent, name.c_str(), nullptr);
    } else if (Dictionary_SetItemType(parent, item, DictionaryType_Dictionary)) {
        Dictionary_GetItemChild(parent, item, &element);
    }
    // A null element means that no dictionary could be had for the name, and the pair then fails.
    return element != nullptr && Dictionary_SetStringByKeyN(element, "#text", text.data(), text.size());
}

bool XmlPair(void *user, const char *key, Dictionary *container, DictionaryItem *item) {
    WriteRun *run = static_cast<WriteRun *>(user);
    // Writes from the document down and not from run->target; XMLWrite chooses the document as its
    // target, so the two are the same.
    if (!XmlSetElement(run->task, run->document, key, XmlText(run->task, container, item))) {
        WriteFailed(run, "Xml_Error_Write");
        return false;
    }
    return true;
}

// The steps every write type shares around its document object: load, pairs, save.
struct WriteKind {
    const char *openError;
    const char *saveError;
    // A line for the log, not an error id; the id recorded next to it is Task_Error_MissingArg.
    const char *missingPairs;
    TaskKeyValueVisitor pair;
};

// The order is fixed: load only if the file exists, then chooseTarget, then the pairs, then save.
// Each callback may rely on the earlier ones having run, and the caller keeps the document alive
// until this returns.
template <typename Load, typename Target, typename Save>
bool RunWrite(Task *task, const WriteKind &kind, WriteRun &run, Load load, Target chooseTarget, Save save) {
    const std::string path = Task_GetArgString(task, "path").value_or("");
    // A file that is not there is no error: the document stays empty and saving creates the file.
    // One that exists but cannot be loaded stops the run, so it is never overwritten with the new
    // pairs alone.
    if (File_Exists(path.c_str()) && !load(path)) {
        WriteFailed(&run, kind.openError);
    } else {
        // Chosen after loading, because a section or root object may have come from the file.
        run.target = chooseTarget();
        if (!Task_HasKeyValueArgs(task)) {
            Task_Log(task, "%s", kind.missingPairs);
            // Set by hand because WriteFailed would leave out the id when another error is
            // recorded already; here the missing argument is added in any case.
            run.failed = true;
            Task_AddError(task, Task_Error_MissingArg);
        } else {
            // The visitor reports through run, so a pair that fails shows up in run.failed below.
            Task_ForEachKeyValue(task, &run, kind.pair);
        }
    }
    // All or nothing: one failed pair leaves the file on disk as it was, even if earlier pairs
    // were already set in the document.
    if (!run.failed) {
        DumpDocument(task, run.document);
        if (!save(path))
            WriteFailed(&run, kind.saveError);
    }
    Task_Complete(task, nullptr);
    // No write type has an outcome, so the task simply completes and this value tells the caller
    // whether the file was saved.
    return !run.failed;
}

bool IniWriteTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<IniWriteTask>(user)->task;
    if (!TaskHandler_RequireArg(task, "path"))
        return false;
    WriteRun run{task, Dictionary_Create(), nullptr, false, nullptr, nullptr};
    Ini ini{};
    Ini_Init(&ini, run.document, Task_GetArgBoolDefault(task, "escape", true));
    const WriteKind kind{"Ini_Error_Open", "Ini_Error_Save", "keyValuePairs/key argument not defined", IniPair};
    // Set by the load callback, which RunWrite calls only for a file that exists, and read by the
    // target callback after it.
    bool existing = false;
    const bool done = RunWrite(
        task, kind, run,
        [&](const std::string &path) {
            existing = true;
            return Ini_LoadFile(&ini, path.c_str());
        },
        [&] {
            // A new file only: an existing one keeps the encoding it was read in.
            if (!existing && Task_GetArgBoolDefault(task, "unicode", false)) {
                // Encoding and byte order mark are set on the Ini object before the save, which is
                // the step that uses them.
                ini.encoding = TextEncoding_Utf16LittleEndian;
                ini.bom = true;
            }
            const std::optional<std::string> section = Task_GetArgString(task, "section");
            // Pairs go to the top level unless "section" is given; then that section is used and
            // created if the document lacks it.
            Dictionary *target = run.document;
            if (section)
                Dictionary_EnsureDictionaryByKey(run.document, section->c_str(), nullptr, &target);
            return target;
        },
        [&](const std::string &path) { return Ini_SaveFile(&ini, path.c_str()); });
    // Only after RunWrite has returned, since the Ini object, the target and the pairs all work on
    // this document.
    Dictionary_Release(&run.document);
    return done;
}

bool JSONWriteTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<JSONWriteTask>(user)->task;
    if (!TaskHandler_RequireArg(task, "path"))
        return false;
    WriteRun run{task, Dictionary_Create(), nullptr, false, nullptr, nullptr};
    Json json{};
    Json_Init(&json, run.document, false);
    const WriteKind kind{"Json_Error_Open", "Json_Error_Save", "key/keyValuePairs argument not defined", JsonPair};
    const bool done = RunWrite(
        task, kind, run, [&](const std::string &path) { return Json_LoadFile(&json, path.c_str()); },
        [&] {
            // Getting the document itself back means it holds no root yet, as with a new file. A
            // child without a key is then added as the root object; a loaded file keeps the root
            // it has.
            Dictionary *target = Dictionary_Unwrap(run.document);
            if (target == run.document)
                target = Dictionary_AddChildDictionary(run.document, nullptr, nullptr);
            return target;
        },
        [&](const std::string &path) { return Json_SaveFile(&json, path.c_str()); });
    Dictionary_Release(&run.document);
    return done;
}

bool PlistWriteTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<PlistWriteTask>(user)->task;
    if (!TaskHandler_RequireArg(task, "path"))
        return false;
    WriteRun run{task, Dictionary_Create(), nullptr, false, nullptr, nullptr};
    Plist plist{};
    Plist_Init(&plist, run.document);
    // Must be set before RunWrite, because PlistPair writes every value through this pointer.
    run.plist = &plist;
    const WriteKind kind{"Plist_Error_Open", "Plist_Error_Save", "key/keyValuePairs argument not defined", PlistPair};
    const bool done = RunWrite(
        task, kind, run, [&](const std::string &path) { return Plist_LoadFile(&plist, path.c_str()); },
        [&] { return run.document; }, [&](const std::string &path) { return Plist_SaveFile(&plist, path.c_str()); });
    Dictionary_Release(&run.document);
    return done;
}

bool XMLWriteTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<XMLWriteTask>(user)->task;
    if (!TaskHandler_RequireArg(task, "path"))
        return false;
    WriteRun run{task, Dictionary_Create(), nullptr, false, nullptr, nullptr};
    Xml xml{};
    Xml_Init(&xml, run.document);
    // Set after Xml_Init, so the initialisation cannot replace it, and before the save inside
    // RunWrite.
    xml.compact = false;
    const WriteKind kind{"Xml_Error_Open", "Xml_Error_Save", "key/keyValuePairs argument not defined", XmlPair};
    const bool done = RunWrite(
        task, kind, run, [&](const std::string &path) { return Xml_LoadFile(&xml, path.c_str()); },
        [&] { return run.document; }, [&](const std::string &path) { return Xml_SaveFile(&xml, path.c_str()); });
    // The Xml object was set up on the document, so it is taken down first and the document
    // released after it.
    Xml_Destroy(&xml);
    Dictionary_Release(&run.document);
    return done;
}

} // namespace

// Each create function pairs a handler kind with its start callback. The kind named here must be
// the one the callback asks TaskHandler_Of for, as they are tied together only by this line.
void *IniReadTask_Create(Task *task) {
    return TaskHandler_New<IniReadTask>(task, IniReadTask_OnStart);
}
void *IniWriteTask_Create(Task *task) {
    return TaskHandler_New<IniWriteTask>(task, IniWriteTask_OnStart);
}
// Creating this handler also creates its document, so the document is there before the start
// callback runs.
void *JSONReadTask_Create(Task *task) {
    return TaskHandler_New<JSONReadTask>(task, JSONReadTask_OnStart);
}
void *JSONWriteTask_Create(Task *task) {
    return TaskHandler_New<JSONWriteTask>(task, JSONWriteTask_OnStart);
}
void *PlistReadTask_Create(Task *task) {
    return TaskHandler_New<PlistReadTask>(task, PlistReadTask_OnStart);
}
void *PlistWriteTask_Create(Task *task) {
    return TaskHandler_New<PlistWriteTask>(task, PlistWriteTask_OnStart);
}
void *XMLReadTask_Create(Task *task) {
    return TaskHandler_New<XMLReadTask>(task, XMLReadTask_OnStart);
}
void *XMLWriteTask_Create(Task *task) {
    return TaskHandler_New<XMLWriteTask>(task, XMLWriteTask_OnStart);
}

void DocumentTasks_RegisterTypes() {
    // The first text of a row is the type name that gets the handler, so renaming it would cut off
    // definitions that use the old name. The rows have static storage and stay valid after the
    // call.
    static constexpr TaskTypeDef kTypes[] = {
        {"PlistWrite", PlistWriteTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"PlistRead", PlistReadTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"IniRead", IniReadTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"IniWrite", IniWriteTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"XMLRead", XMLReadTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"XMLWrite", XMLWriteTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"JSONRead", JSONReadTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"JSONWrite", JSONWriteTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
