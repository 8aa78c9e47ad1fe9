/*
 * Keeps the one application record of the process and what hangs on it: configuration, macros,
 * certificate stores, JWS checks, interop library loads, meters and log clean-up.
 * WorkflowApp_InitState builds the state, WorkflowApp_MarkInitialised declares it ready,
 * WorkflowApp_ApplyOptions merges options and passes the results on to the other parts, and
 * WorkflowApp_UninitState takes it down. The web, analytics and signature layers are reached
 * through tables of function pointers; an empty web or analytics slot just skips its step. Interop
 * loads are brought to their end by repeated calls of WorkflowApp_PollInteropLoads.
 */
#include "workflow/workflowapp.h"

#include <charconv>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <list>
#include <memory>
#include <vector>

#include "base/repository.h"
#include "core/check.h"
#include "core/clocks.h"
#include "core/cmdline.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/path.h"
#include "core/platform-file.h"
#include "core/platform-machine.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/strexpand.h"
#include "core/strw.h"
#include "core/version.h"
#include "crypto/auth.h"
#include "crypto/authenticate.h"
#include "crypto/certstorei.h"
#include "crypto/certstorekey.h"
#include "crypto/certstorelist.h"
#include "crypto/certstorenull.h"
#include "crypto/certstorethumbprint.h"
#include "crypto/jws.h"
#include "crypto/jwsclaims.h"
#include "net/authasync.h"
#include "net/challenge.h"
#include "net/proxy/log.h"
#include "net/tls1.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflowservices.h"

namespace {

// A JWS checked against one store: its signature, then the time claims exp and nbf; the payload parsed into the
// Dictionary.
bool VerifyJwsAgainst(CertStoreInterface *store, std::string_view text, Dictionary *payload) {
    Json reader{};
    Json_Init(&reader, payload, true);
    JWSClaims *claims = JWSClaims_Create();
    JWSClaims_AddValidator(claims, JWSClaims_ValidateExp, {true, false});
    JWSClaims_AddValidator(claims, JWSClaims_ValidateNbf, {true, false});
    // The view need not end in a zero byte, so a copy supplies a terminated text.
    const std::string terminated(text);
    bool verified = JWS_VerifyAndParse(&reader, claims, store, terminated.c_str(), terminated.size(), true);
    JWSClaims_Release(&claims);
    return verified;
}

// A new reference to a store that trusts nothing, standing in for a name that is not configured.
CertStoreInterface *NewNullStore() {
    CertStoreNull *store = CertStoreNull_Create();
    // The interface is a reference of its own, so the concrete store's reference is dropped here
    // and the caller has one thing to release.
    CertStoreInterface *face = CertStoreNull_GetInterface(store);
    CertStoreNull_Release(&store);
    return face;
}

// A new list store holding the stores in order (a null entry: a store that trusts nothing); its interface.
CertStoreInterface *NewListStore(const std::vector<CertStoreInterface *> &stores) {
    CertStoreList *list = CertStoreList_Create();
    for (CertStoreInterface *store : stores) {
        if (store != nullptr) {
            CertStoreList_Add(list, store);
        } else {
            // The list holds its own reference after the add, hence the release right away. The
            // stores passed in stay the caller's to release.
            CertStoreInterface *empty = NewNullStore();
            CertStoreList_Add(list, empty);
            CertStoreInterface_Release(&empty);
        }
    }
    CertStoreInterface *face = CertStoreList_GetInterface(list);
    CertStoreList_Release(&list);
    return face;
}

// The verifier in use unless the signature services bring their own. The stores are offered as one
// list store, so a single verification covers them together.
bool VerifyJwsBuiltIn(const std::vector<CertStoreInterface *> &stores, std::string_view text, Dictionary *payload) {
    CertStoreInterface *list = NewListStore(stores);
    bool verified = VerifyJwsAgainst(list, text, payload);
    CertStoreInterface_Release(&list);
    return verified;
}

constexpr WorkflowSignatureServices kBuiltInSignatures{Auth_FindCertStore, VerifyJwsBuiltIn};

// Copies of the callers' tables, replaced by the three setters. The web and analytics tables start
// with empty slots, which the code below tests before a call; the signature table starts with the
// built-in functions.
WorkflowWebServices gWeb{};
WorkflowAnalyticsServices gAnalytics{};
WorkflowSignatureServices gSignatures = kBuiltInSignatures;

// One interop library on its way in: its file is open from the request on, checked through its descriptor on the
// check's own thread, and loaded from that same open file, so that what was checked is what runs.
struct InteropLoad {
    // INTEROPLOAD_CLASS_ID while the load lives and 0 once RemoveLoad takes it; the check's
    // callback and the poll test it before they use the load.
    uint32_t tag;
    AuthenticateAsync *check;
    std::string name; // cut to 119 characters
    std::string path;
    // Stays open until RemoveLoad, because both the check and the load reach the file through this
    // number; below 0 when the file could not be opened.
    int descriptor;
    // Set once the check has ended or the open has failed; the poll then removes the load.
    bool done;
    void *user;                        // the owner told of the end, with callback; none: Interop/Load is fired
    WorkflowAppInteropLoaded callback; // cleared when the owner goes first
    bool abandoned;                    // the owner went: the library is not loaded
};

// Called, when set, after a check has passed and before the library is loaded, with the path as it
// was given.
void (*gInteropCheckedHook)(const char *path) = nullptr;

} // namespace

struct WorkflowAppRecord {
    Class header;
    MeterPair localMeter;
    MeterPair remoteMeter;
    // Changes to it are reported by OnConfigChanged, except while MergeOptions runs its merge.
    Dictionary *config;
    Dictionary *macros;
    double startTime;
    // Each load has a fixed address for as long as it is listed, which the running check needs: it
    // holds that address as its callback's user pointer.
    std::list<std::unique_ptr<InteropLoad>> interopLoads;
    CertStoreInterface *interopStore;   // none: no library passes while authentication is on
    CertStoreInterface *dataStoreStore; // none: the data store is not trusted
    TaskTypeList taskTypes;
    bool configVerbose;
    bool workflowVerbose;
    bool worker;
    bool selfUpdateWorker;
    std::string commandLine;
    bool forwardingOptions; // ForwardOptionToInterop observes Config/OptionChanged
    bool initialised;
    bool allowUnsecureWorkflows;
    bool shutdownRequested;
    std::string restartArguments;
};

namespace {

// Null entries are allowed, since a name that was not found is kept as null. Clearing the vector
// leaves no released pointer behind.
void ReleaseStores(std::vector<CertStoreInterface *> &stores) {
    for (CertStoreInterface *&store : stores)
        if (store != nullptr)
            CertStoreInterface_Release(&store);
    stores.clear();
}

// Made on the first call, which the language makes thread-safe for a static, and never deleted, so
// it can still be reached while other static objects are destroyed at exit. Just the parts that
// need no command line are set here; the configuration and the macros come with
// WorkflowApp_InitState.
WorkflowAppRecord &Record() {
    static WorkflowAppRecord *record = [] {
        WorkflowAppRecord *r = new WorkflowAppRecord();
        r->header.ClassId = WORKFLOWAPP_CLASS_ID;
        r->header.RefCount = 1;
        MeterPair_Init(&r->localMeter);
        MeterPair_Init(&r->remoteMeter);
        TaskTypeList_Init(&r->taskTypes, nullptr);
        return r;
    }();
    return *record;
}

// For calls that need the finished state: they stop on the assertion before
// WorkflowApp_MarkInitialised and after WorkflowApp_UninitState, where Record alone would hand out
// a record that is partly filled.
WorkflowAppRecord &Initialised() {
    WorkflowAppRecord &record = Record();
    CHECK_ASSERT(record.initialised, "WorkflowApp not initialized");
    return record;
}

const char *CommandLineOrProcess(const char *commandLine) {
    return commandLine != nullptr ? commandLine : CmdLine_GetText();
}

// The setting belongs to a single Dictionary, so the walk repeats it for the nested ones. A merge
// can bring in children that still tell upper from lower case, so this has to run after it.
void SetCaseInsensitiveTree(Dictionary *dict) {
    Dictionary_SetCaseSensitive(dict, false);
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
        Dictionary *child = nullptr;
        if (Dictionary_GetItemChild(dict, item, &child) && child != nullptr)
            SetCaseInsensitiveTree(child);
    }
}

// The single-precision weights as the double-precision values they widen to.
constexpr double kCopyWeight = static_cast<double>(0.8f);
// The three weights nominally add up to 1: 0.8 + 0.12 + 0.08.
constexpr double kApplyWeight = static_cast<double>(0.12f);
constexpr double kCleanWeight = static_cast<double>(0.08f);

// A Float64 stored as the shortest text that reads back as the same double, so that a widened single-precision value
// keeps all its digits (the general text format would cut it to 0.800000011921).
void SetExactFloat64ByPath(Dictionary *config, const char *path, double value) {
    // The first call makes the item as a Float64; its text is then replaced. The widened 0.8f
    // comes out as 0.800000011920929. to_chars writes no closing zero, so the length comes from
    // its end pointer, and 32 bytes are enough for the shortest form of a double, which takes at
    // most 24 characters.
    Dictionary_SetFloat64ByPath(config, path, value);
    char text[32];
    std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
    Dictionary *owner = nullptr;
    DictionaryItem *item = nullptr;
    if (Dictionary_FindItemByPath(config, path, &owner, &item))
        Dictionary_SetItemValue(owner, item, text, static_cast<size_t>(result.ptr - text));
}

// Runs before the change callback is set, so the defaults fire no Config/OptionChanged. Macros in
// the texts are stored as written, not expanded here.
void SetDefaults(Dictionary *config) {
    Dictionary_SetStringByKey(config, "localStorage", "{userAppData}Kestrane{pathSlash}");
    Dictionary_SetStringByKey(config, "credentialStorage", "{localStorage}");
    Dictionary_SetBooleanByKey(config, "requiresElevated", false);
    // Child dictionaries are made first so that their keys too ignore letter case.
    for (const char *child :
         {"alias", "catalog", "metafile", "storage", "repository", "tls1", "workflow", "webGetPool"}) {
        Dictionary *made = nullptr;
        Dictionary_EnsureDictionaryByKey(config, child, nullptr, &made);
        Dictionary_SetCaseSensitive(made, false);
    }
    Dictionary_SetInt64ByPath(config, "alias.limitSize", REPOSITORY_DOCUMENT_LIMIT);
    Dictionary_SetInt64ByPath(config, "catalog.limitSize", REPOSITORY_DOCUMENT_LIMIT);
    Dictionary_SetInt64ByPath(config, "metafile.limitSize", REPOSITORY_DOCUMENT_LIMIT);
    Dictionary_SetInt64ByPath(config, "storage.requests", 12);
    Dictionary_SetStringByPath(config, "storage.deltaFormat",
                               "delta/{targetInfoHash}/{sourceInfoHash}/{targetDigest}.vexeldelta");
    Dictionary_SetStringByPath(config, "storage.pieceFormat",
                               "pieces/{subString:0,2,{targetDigest}}/{targetDigest}.vexelpiece");
    Dictionary_SetStringByPath(config, "storage.partialExtension", ".vexelpartial");
    Dictionary_SetInt64ByPath(config, "storage.fileCompletes", 10);
    Dictionary_SetStringByPath(config, "storage.lockDirectory", "{moduleDirectory}_lock{pathSlash}");
    Dictionary_SetInt64ByPath(config, "storage.deltaCacheSize", 0x2000000);
    Dictionary_SetBooleanByPath(config, "storage.skipTimestamp", false);
    Dictionary_SetBooleanByPath(config, "storage.skipAttributes", false);
    Dictionary_SetBooleanByPath(config, "storage.selfUpdate", false);
    SetExactFloat64ByPath(config, "repository.copyWeight", kCopyWeight);
    SetExactFloat64ByPath(config, "repository.applyWeight", kApplyWeight);
    SetExactFloat64ByPath(config, "repository.cleanWeight", kCleanWeight);
    // The web layer refuses anything below TLS 1.2; only an explicit option lowers the minimum.
    Dictionary_SetStringByPath(config, "tls1.versionMin", "1.2");
    // ApplyCache builds these paths from a cache name and ".webGetCacheMinAge", so the keys must
    // keep that form.
    Dictionary_SetInt64ByPath(config, "alias.webGetCacheMinAge", 60);
    Dictionary_SetInt64ByPath(config, "catalog.webGetCacheMinAge", 60);
    Dictionary_SetInt64ByPath(config, "metafile.webGetCacheMinAge", 60);
    Dictionary_SetInt64ByPath(config, "workflow.webGetCacheMinAge", 60);
    Dictionary_SetInt64ByPath(config, "webGetPool.maxHosts", 5);
    Dictionary_SetInt64ByPath(config, "webGetPool.maxHostConnections", 6);
}

// Text with JSON-style backslash escapes, for the change log line.
std::string Escaped(std::string_view text) {
    // Bytes other than the five cases go through unchanged. A value of two lines is written with a
    // visible \n between them, so that the log entry stays on one line.
    std::string out;
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    return out;
}

void FireOptionChanged(WorkflowAppRecord *record, const char *path, std::string_view value) {
    Dictionary *info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "key", path);
    // The value goes in with its length, since the view need not end in a zero byte.
    Dictionary_SetStringByKeyN(info, "value", value.data(), value.size());
    NotificationCenter_Fire("Config", "OptionChanged", Class_ConvertToInstanceId(record->config), info);
    Dictionary_Release(&info);
    if (record->configVerbose)
        LOG_DEBUG("Config Changed - ['%s' = '%s']", path, Escaped(value).c_str());
}

// The config's change callback. It reads the value back by its path, so what is reported is the
// text now stored. A change without a path, or one whose value cannot be read as text, fires
// nothing.
bool OnConfigChanged(Dictionary *config, DictionaryItem *, void *user, const char *path, const char *, int32_t) {
    const char *text = nullptr;
    size_t length = 0;
    if (path != nullptr && Dictionary_GetValueByPath(config, path, &text, &length))
        FireOptionChanged(static_cast<WorkflowAppRecord *>(user), path, std::string_view(text, length));
    return true;
}

// Keeps a path without a value apart from one with an empty text; MergeOptions needs the
// difference to see that an option is new.
std::optional<std::string> ScalarAt(Dictionary *dict, const std::string &path) {
    const char *text = nullptr;
    size_t length = 0;
    if (!Dictionary_GetValueByPath(dict, path.c_str(), &text, &length))
        return std::nullopt;
    return std::string(text, length);
}

// The dotted paths of the scalars under a Dictionary of options (Lists are not walked).
void CollectScalarPaths(Dictionary *dict, const std::string &prefix, std::vector<std::string> &paths) {
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
        const char *key = nullptr;
        // A key that itself contains a dot is skipped, as its joined path would read as several
        // levels. Options with versionMin inside tls1 give the path tls1.versionMin.
        if (!Dictionary_GetItemKey(dict, item, &key) || key == nullptr || strchr(key, '.') != nullptr)
            continue;
        std::string path = prefix.empty() ? key : prefix + "." + key;
        uint32_t type = Dictionary_GetItemType(dict, item);
        Dictionary *child = nullptr;
        if (type == DictionaryType_Dictionary && Dictionary_GetItemChild(dict, item, &child) && child != nullptr)
            CollectScalarPaths(child, path, paths);
        else if (type != DictionaryType_List)
            paths.push_back(path);
    }
}

// Merges the options and fires one change for each scalar whose text the merge changed: the merge itself may
// rewrite a value it leaves as it was.
void MergeOptions(WorkflowAppRecord &record, Dictionary *options) {
    // The old texts are read before the merge and kept at the same index as their paths. The
    // callback is off during the merge, or it would also report values that were rewritten without
    // a change. With tls1.versionMin at 1.2, options that say 1.2 again fire nothing, while 1.3
    // fires one change.
    std::vector<std::string> paths;
    CollectScalarPaths(options, "", paths);
    std::vector<std::optional<std::string>> before;
    for (const std::string &path : paths)
        before.push_back(ScalarAt(record.config, path));
    Dictionary_SetChangeCallback(record.config, nullptr, nullptr);
    Dictionary_Merge(record.config, options, DictionaryMerge_Overwrite);
    Dictionary_SetChangeCallback(record.config, &record, OnConfigChanged);
    for (size_t i = 0; i < paths.size(); i++) {
        std::optional<std::string> after = ScalarAt(record.config, paths[i]);
        // A path without a value before differs from one with a value now, so a new option is
        // reported too; one that has no value after the merge is passed over.
        if (after && after != before[i])
            FireOptionChanged(&record, paths[i].c_str(), *after);
    }
}

// Passes a Config/OptionChanged pair on to the interop libraries. Both entries must be there as
// strings, or nothing is forwarded.
bool ForwardOptionToInterop(void *, const char *, const char *, const char *, Dictionary *info) {
    const char *key = nullptr;
    const char *value = nullptr;
    if (Dictionary_GetStringByKey(info, "key", &key) && Dictionary_GetStringByKey(info, "value", &value))
        Interop_SetOptionAll(key, value);
    return true;
}

// Exactly 32 characters, each a hex digit of either case, so a name with an extension fails.
bool IsHexName(std::string_view name) {
    if (name.size() != 32)
        return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

// Storage leaves lock files named by 32 hex digits in a folder whose name ends in "_lock". Only those are removed:
// the configured text may name any folder once expanded.
void CleanLockDirectory(const std::string &configured) {
    // The folder's name is judged after macros are expanded and the path is fixed, since that is
    // the folder whose files would go. The size is tested first because size() - 5 would wrap
    // round on a shorter text.
    std::string folder = File_MakeFixedPath(WorkflowApp_ExpandMacros(configured), false);
    if (folder.size() < 5 || folder.compare(folder.size() - 5, 5, "_lock") != 0)
        return;
    std::error_code error;
    // With an error_code, a folder that cannot be opened gives an empty walk instead of an
    // exception.
    for (const auto &entry : std::filesystem::directory_iterator(folder, error)) {
        std::error_code typeError;
        // is_regular_file follows a symbolic link to its target, so links are ruled out by a test
        // of their own.
        if (entry.is_regular_file(typeError) && !entry.is_symlink(typeError) &&
            IsHexName(entry.path().filename().string()))
            File_Erase(entry.path().c_str(), 1);
    }
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Without acceptZero, a cache whose minimum age is missing or below 1 is not made at all. With it,
// the cache is made in any case and an age of 0 is set as well. An age of 60 is set in both modes;
// an age of -1 is set in neither, though with acceptZero the maximum size is still applied.
void ApplyCache(WorkflowAppRecord &record, const char *name, bool acceptZero) {
    std::string minAgeKey = std::string(name) + ".webGetCacheMinAge";
    std::string maxSizeKey = std::string(name) + ".webGetCacheMaxSize";
    int32_t minAge = 0;
    bool hasMinAge = Dictionary_GetInt32ByPath(record.config, minAgeKey.c_str(), &minAge);
    bool always = acceptZero; // the workflow cache is always taken
    if (!always && !(hasMinAge && minAge >= 1))
        return;
    if (gWeb.getOrCreateCache == nullptr)
        return;
    WebCacheStore *cache = gWeb.getOrCreateCache(name);
    if (cache == nullptr)
        return;
    if (hasMinAge && minAge >= (acceptZero ? 0 : 1) && gWeb.setCacheMinAge != nullptr)
        gWeb.setCacheMinAge(cache, minAge);
    int32_t maxSize = 0;
    if (Dictionary_GetInt32ByPath(record.config, maxSizeKey.c_str(), &maxSize) && maxSize >= 1 &&
        gWeb.setCacheMaxSize != nullptr)
        gWeb.setCacheMaxSize(cache, static_cast<uint32_t>(maxSize));
}

// A list store of the named stores of the authentication settings, in order (an unknown name logs an error and
// trusts nothing); its interface.
CertStoreInterface *ListStoreOfNames(Dictionary *names) {
    // The references collected here are released once the list store has taken its own, so the
    // caller is left with just the list's interface.
    std::vector<CertStoreInterface *> stores;
    Dictionary_ForEachString(names, [&](const std::string &name) {
        stores.push_back(Auth_GetCertStore(name));
        return true;
    });
    CertStoreInterface *list = NewListStore(stores);
    ReleaseStores(stores);
    return list;
}

// Replaces the store the variable holds by a list of the named ones (none for a null List).
void ReplaceStore(CertStoreInterface *&held, Dictionary *names) {
    // The old store goes first, so a null List leaves no store at all, which is a different state
    // from a List without names: that gives a store with nothing in it.
    if (held != nullptr)
        CertStoreInterface_Release(&held);
    if (names != nullptr)
        held = ListStoreOfNames(names);
}

void RemoveLoad(WorkflowAppRecord &record, std::list<std::unique_ptr<InteropLoad>>::iterator it) {
    // The check is released before the descriptor is closed, because the path it was given leads
    // through that descriptor. The tag is cleared before the erase frees the load.
    InteropLoad &load = **it;
    if (load.check != nullptr)
        AuthenticateAsync_Release(&load.check);
    Platform_CloseFileDescriptor(&load.descriptor);
    load.tag = 0;
    record.interopLoads.erase(it);
}

// Interop/Load and Interop/Unload share this form: the outcome, the name and the path, sent under
// the record's instance id.
void FireInterop(const char *notification, bool successful, const std::string &name, const std::string &path) {
    Dictionary *info = Dictionary_Create();
    Dictionary_SetBooleanByKey(info, "successful", successful);
    Dictionary_SetStringByKey(info, "name", name.c_str());
    Dictionary_SetStringByKey(info, "path", path.c_str());
    NotificationCenter_Fire("Interop", notification, Class_ConvertToInstanceId(&Record()), info);
    Dictionary_Release(&info);
}

} // namespace

bool WorkflowApp_SetWebServices(const WorkflowWebServices *services) {
    // The table is copied, so the caller's own need not outlive the call; null empties the slots.
    // It has to be set before WorkflowApp_InitState for the pool meter to reach the web layer, as
    // setPoolMeter is called just there.
    gWeb = services != nullptr ? *services : WorkflowWebServices{};
    return true;
}

bool WorkflowApp_SetAnalyticsServices(const WorkflowAnalyticsServices *services) {
    // start and getMeter are used in WorkflowApp_InitState, so a table set later misses both.
    gAnalytics = services != nullptr ? *services : WorkflowAnalyticsServices{};
    return true;
}

bool WorkflowApp_SetSignatureServices(const WorkflowSignatureServices *services) {
    gSignatures = services != nullptr ? *services : kBuiltInSignatures;
    // A slot left empty falls back to the built-in function, which is why WorkflowApp_VerifyJws
    // can call verifyJws without a test.
    if (gSignatures.findCertStore == nullptr)
        gSignatures.findCertStore = kBuiltInSignatures.findCertStore;
    if (gSignatures.verifyJws == nullptr)
        gSignatures.verifyJws = kBuiltInSignatures.verifyJws;
    return true;
}

const WorkflowWebServices &WorkflowApp_GetWebServices() {
    return gWeb;
}

const WorkflowAnalyticsServices &WorkflowApp_GetAnalyticsServices() {
    return gAnalytics;
}

WorkflowAppRecord *WorkflowApp_Get() {
    return &Record();
}

namespace {

// The proxy library's messages, as lines of the program's log at their own level; its debug chatter is dropped.
void ProxyLog(int level, const char *format, va_list args) {
    // The lines carry this function's place in the source, as the library's callback passes no
    // place of its own.
    Debug_LogV(level, __FILE__, __LINE__, 0, true, format, args);
}
void ProxyLogError(const char *format, va_list args) {
    ProxyLog(LOG_LEVEL_ERROR, format, args);
}
void ProxyLogWarning(const char *format, va_list args) {
    ProxyLog(LOG_LEVEL_WARNING, format, args);
}
void ProxyLogInfo(const char *format, va_list args) {
    ProxyLog(LOG_LEVEL_INFO, format, args);
}
void ProxyLogNothing(const char *, va_list) {}

} // namespace

void WorkflowApp_InitState(const char *commandLine) {
    // Builds the state but leaves it unmarked, so WorkflowApp_ApplyOptions still stops on its
    // assertion until WorkflowApp_MarkInitialised. A new call after that mark needs
    // WorkflowApp_UninitState first.
    WorkflowAppRecord &record = Record();
    CHECK_ASSERT(!record.initialised, "WorkflowApp already initialized");
    quillet_log_set_error_func(ProxyLogError);
    quillet_log_set_warn_func(ProxyLogWarning);
    quillet_log_set_info_func(ProxyLogInfo);
    quillet_log_set_debug_func(ProxyLogNothing);
    const char *line = CommandLineOrProcess(commandLine);
    record.commandLine = line;
    Class_TrackSelf(&record);
    if (CmdLine_HasOption(line, "debuginterop"))
        Interop_SetVerbose(true);
    record.configVerbose = Debug_IsVerbose("Config", 1);
    record.workflowVerbose = Debug_IsVerbose("Workflow", 2);
    record.startTime = Time_GetMonotonic();
    record.worker = CmdLine_HasOption(line, "wfworker");
    record.selfUpdateWorker = CmdLine_HasOption(line, "wfselfupdate");

    record.config = Dictionary_Create();
    Dictionary_SetCaseSensitive(record.config, false);
    Class_TrackInstance(record.config);
    SetDefaults(record.config);
    Dictionary_SetChangeCallback(record.config, &record, OnConfigChanged);

    if (record.worker)
        Platform_EnablePrivilege(1); // the debug privilege
    // Until options name other stores, both hold a store that trusts nothing, so with
    // authentication on no interop library passes by default.
    record.interopStore = Auth_GetCertStore("null");
    record.dataStoreStore = Auth_GetCertStore("null");

    record.macros = Dictionary_Create();
    Dictionary_SetCaseSensitive(record.macros, false);
    Dictionary_SetAllowDuplicates(record.macros, false);

    TaskTypeDef_RegisterBuiltins(&record.taskTypes);

    // Both meters hang under the root meter, and the analytics meter is put under the remote one
    // further down. WorkflowApp_UninitState takes the two from the root again.
    MeterPair_SetParents(&record.localMeter, Meter_GetRoot(), Meter_GetRoot());
    MeterPair_SetParents(&record.remoteMeter, Meter_GetRoot(), Meter_GetRoot());
    if (gWeb.setPoolMeter != nullptr)
        gWeb.setPoolMeter(&record.remoteMeter);

    // The X-Cache statistics are made by the web layer on its first response: made here, with nothing to free them
    // before the core stops, they would count as leaked.
    if (gAnalytics.start != nullptr)
        gAnalytics.start();
    if (gAnalytics.getMeter != nullptr)
        if (MeterPair *analytics = gAnalytics.getMeter())
            MeterPair_SetParent(analytics, &record.remoteMeter);

    Challenge_Init(record.worker);
}

void WorkflowApp_MarkInitialised() {
    // From here on the assertion in Initialised passes, and the config readers, the worker
    // questions and the shutdown question answer from the record.
    Record().initialised = true;
}

bool WorkflowApp_IsInitialised() {
    return Record().initialised;
}

void WorkflowApp_UninitState() {
    // Undoes WorkflowApp_InitState. The observer goes first, since it was added with the record as
    // its user, and the config is taken out of instance tracking before it is released. The
    // restart arguments are not cleared, so they can still be read afterwards.
    WorkflowAppRecord &record = Record();
    if (record.forwardingOptions)
        NotificationCenter_RemoveInstanceObserver("Config", "OptionChanged", nullptr, &record, ForwardOptionToInterop);
    record.forwardingOptions = false;
    if (record.interopStore != nullptr)
        CertStoreInterface_Release(&record.interopStore);
    if (record.dataStoreStore != nullptr)
        CertStoreInterface_Release(&record.dataStoreStore);
    // Loads that are still pending are removed here, and RemoveLoad itself tells no owner about
    // them.
    while (!record.interopLoads.empty())
        RemoveLoad(record, record.interopLoads.begin());
    TaskTypeDef_UnregisterBuiltins(&record.taskTypes);
    TaskTypeList_Clear(&record.taskTypes);
    Dictionary_Release(&record.macros);
    MeterPair_SetParent(&record.localMeter, nullptr);
    MeterPair_SetParent(&record.remoteMeter, nullptr);
    Challenge_Shutdown();
    Class_UntrackInstance(record.config);
    Dictionary_Release(&record.config);
    Class_UntrackSelf(&record);
    record.commandLine.clear();
    record.worker = record.selfUpdateWorker = record.allowUnsecureWorkflows = false;
    record.shutdownRequested = false;
    record.initialised = false;
}

bool WorkflowApp_ApplyOptions(Dictionary *options) {
    // May be called again with further options: each call merges them over the config and then
    // runs the steps below on the merged result. The order follows what the steps need: macros
    // before the texts that use them, and single stores before the lists that name them.
    WorkflowAppRecord &record = Initialised();
    CHECK_POINTER(options);
    Dictionary *config = record.config;

    // The observer is off while the options are merged, so the changes that MergeOptions fires are
    // not forwarded to the interop libraries one by one. Taking it off also keeps a second call
    // from registering it twice.
    if (record.forwardingOptions)
        NotificationCenter_RemoveInstanceObserver("Config", "OptionChanged", nullptr, &record, ForwardOptionToInterop);
    MergeOptions(record, options);
    SetCaseInsensitiveTree(config);
    NotificationCenter_AddInstanceObserver("Config", "OptionChanged", nullptr, &record, ForwardOptionToInterop);
    record.forwardingOptions = true;

    Dictionary *macros = nullptr;
    if (Dictionary_GetDictionaryByKey(config, "macros", &macros)) {
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(macros, &item); more;
             more = Dictionary_GetNextItem(macros, item, &item)) {
            const char *key = nullptr;
            const char *text = nullptr;
            size_t length = 0;
            if (!Dictionary_GetItemKey(macros, item, &key) || key == nullptr ||
                !Dictionary_GetItemValue(macros, item, &text, &length) || text == nullptr)
                continue;
            // The part after the last dot becomes the macro's name: the key "a.b.version" sets
            // "version", and a key without a dot is used whole.
            const char *dot = strrchr(key, '.');
            std::string value = StrW_DecodeNumericEntities(std::string(text, length).c_str());
            WorkflowApp_SetMacro(dot != nullptr ? dot + 1 : key, value.c_str());
        }
    }

    const char *localStorage = nullptr;
    std::string localFolder;
    if (Dictionary_GetStringByKey(config, "localStorage", &localStorage) && localStorage[0] != '\0')
        localFolder = File_MakeFixedPath(WorkflowApp_ExpandMacros(localStorage), true);
    // Set even when localStorage is missing or empty, so the macro does not keep the folder of an
    // earlier call. The macros from the config are already in place, so localStorage may use them.
    WorkflowApp_SetMacro("#localStorage", localFolder.c_str());

    if (gAnalytics.configure != nullptr)
        gAnalytics.configure(config);

    const char *lockDirectory = nullptr;
    if (Dictionary_GetStringByPath(config, "storage.lockDirectory", &lockDirectory)) {
        std::string canonical = lockDirectory[0] != '\0' ? File_MakeFixedPath(lockDirectory, true) : std::string();
        WorkflowApp_SetMacro("#lockDirectory", canonical.c_str());
        // An empty setting gives an empty macro and no clean-up, and the self-update worker leaves
        // the lock files alone.
        if (!record.selfUpdateWorker && !canonical.empty())
            CleanLockDirectory(canonical);
    }

    // The key and thumbprint stores are added first because the certificateStores lists below find
    // them by name; a name looked up before its store exists logs an error and trusts nothing.
    Dictionary *keyStores = nullptr;
    if (Dictionary_GetDictionaryByKey(config, "keyStores", &keyStores)) {
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(keyStores, &item); more;
             more = Dictionary_GetNextItem(keyStores, item, &item)) {
            const char *key = nullptr;
            if (!Dictionary_GetItemKey(keyStores, item, &key) || key == nullptr)
                continue;
            if (std::optional<std::string> value = Dictionary_GetListStringByKey(keyStores, key))
                WorkflowApp_AddKeyStore(key, value->c_str());
        }
    }
    Dictionary *thumbprintStores = nullptr;
    if (Dictionary_GetDictionaryByKey(config, "thumbprintStores", &thumbprintStores)) {
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(thumbprintStores, &item); more;
             more = Dictionary_GetNextItem(thumbprintStores, item, &item)) {
            const char *key = nullptr;
            Dictionary *thumbprints = nullptr;
            if (Dictionary_GetItemKey(thumbprintStores, item, &key) && key != nullptr &&
                Dictionary_GetItemType(thumbprintStores, item) == DictionaryType_Dictionary &&
                Dictionary_GetItemChild(thumbprintStores, item, &thumbprints) && thumbprints != nullptr)
                WorkflowApp_AddThumbprintStore(key, false, thumbprints);
        }
    }
    Dictionary *stores = nullptr;
    if (Dictionary_GetDictionaryByKey(config, "certificateStores", &stores)) {
        // Pairs each key with the setter that takes its List. A key missing from the config leaves
        // its store as it was, since the setter is then not called.
        static constexpr struct {
            const char *key;
            bool (*set)(Dictionary *names);
        } kStoreSets[] = {{"app", WorkflowApp_SetAppCertStores},
                          {"interop", WorkflowApp_SetInteropCertStores},
                          {"webGet", WorkflowApp_SetWebGetCertStores},
                          {"dataStore", WorkflowApp_SetDataStoreCertStores}};
        for (const auto &row : kStoreSets) {
            Dictionary *names = nullptr;
            if (Dictionary_GetListByKey(stores, row.key, &names))
                row.set(names);
        }
    }

    Dictionary *webGet = nullptr;
    if (Dictionary_GetDictionaryByKey(config, "webGet", &webGet)) {
        const char *userAgent = nullptr;
        if (Dictionary_GetStringByKey(webGet, "userAgent", &userAgent) && gWeb.setUserAgent != nullptr)
            gWeb.setUserAgent(WorkflowApp_ExpandMacros(userAgent));
        Dictionary *webMacros = nullptr;
        if (Dictionary_GetDictionaryByKey(webGet, "macros", &webMacros) && gWeb.loadMacros != nullptr)
            gWeb.loadMacros(webMacros);
    }
    // Read from the options of this call, not from the merged config, so redirects given in an
    // earlier call are not loaded a second time.
    Dictionary *redirects = nullptr;
    if (Dictionary_GetChildByPath(options, "webGet.redirect", &redirects) && gWeb.loadRedirects != nullptr)
        gWeb.loadRedirects(redirects);

    int32_t value = 0;
    if (Dictionary_GetInt32ByPath(config, "webGetPool.maxHosts", &value) && gWeb.setMaxHosts != nullptr)
        gWeb.setMaxHosts(value);
    if (Dictionary_GetInt32ByPath(config, "webGetPool.maxHostConnections", &value) &&
        gWeb.setConnectionsPerHost != nullptr)
        gWeb.setConnectionsPerHost(value);

    const char *tls = nullptr;
    if (Dictionary_GetStringByPath(config, "tls1.versionMin", &tls)) {
        int32_t version = Tls_ParseVersion(tls);
        // A text that does not give a version of at least 1 is passed over, and the web layer
        // keeps the minimum it had.
        if (version >= 1 && gWeb.setMinimumTlsVersion != nullptr)
            gWeb.setMinimumTlsVersion(version);
    }

    for (const char *name : {"alias", "catalog", "metafile"})
        ApplyCache(record, name, false);
    ApplyCache(record, "workflow", true);

    // Without the setting the flag stays as an earlier call or
    // WorkflowApp_SetAllowUnsecureWorkflows left it.
    bool allow = false;
    if (Dictionary_GetBooleanByPath(config, "workflow.allowUnsecureWorkflows", &allow))
        record.allowUnsecureWorkflows = allow;
    return true;
}

Dictionary *WorkflowApp_GetConfig() {
    return Record().config;
}

std::string WorkflowApp_GetConfigString(const char *path, const char *defaultText) {
    CHECK_POINTER(path);
    // A path to a child Dictionary gives its entries joined, so a: 1 and b: 2 read "a=1,b=2"; a
    // path to a scalar gives its text with numeric entities decoded; a path to nothing gives the
    // default. Before WorkflowApp_MarkInitialised the answer is empty, default or not.
    WorkflowAppRecord &record = Record();
    std::string fallback = defaultText != nullptr ? defaultText : "";
    if (!record.initialised)
        return "";
    Dictionary *child = nullptr;
    if (Dictionary_GetChildByPath(record.config, path, &child) && child != nullptr)
        return Dictionary_JoinKeyValues(child, '=', ',').value_or("");
    const char *text = nullptr;
    size_t length = 0;
    if (!Dictionary_GetValueByPath(record.config, path, &text, &length))
        return fallback;
    return StrW_DecodeNumericEntities(std::string(text, length).c_str());
}

std::optional<bool> WorkflowApp_GetConfigBool(const char *path) {
    CHECK_POINTER(path);
    // The path is tested first, because WorkflowApp_GetConfigString would turn a missing option
    // into an empty text and hide that it was not set.
    if (!Record().initialised || !Dictionary_HasPath(Record().config, path))
        return std::nullopt;
    return Str_ParseBool(WorkflowApp_GetConfigString(path, nullptr));
}

bool WorkflowApp_IsWorker() {
    WorkflowAppRecord &record = Record();
    // Before the record is ready the command line is asked directly, so early start-up code gets
    // an answer too. WorkflowApp_IsSelfUpdateWorker has no such way round and says false until
    // then.
    return record.initialised ? record.worker : CmdLine_HasOption(nullptr, "wfworker");
}

bool WorkflowApp_IsSelfUpdateWorker() {
    return Record().initialised && Record().selfUpdateWorker;
}

bool WorkflowApp_IsOwnOption(std::string_view name) {
    // Sorted by bytes, then length.
    static constexpr std::string_view kOwn[] = {"debuginterop", "maxdays", "wfendpoint", "wfselfupdate", "wfworker"};
    // A binary search over low up to, but without, high. For "maxdays" the middle is first 2; the
    // name sorts before "wfendpoint", so high becomes 2, and the next middle, 1, matches. A new
    // name must go in at its sorted place, or the halving can miss it. Letter case counts.
    size_t low = 0;
    size_t high = std::size(kOwn);
    while (low < high) {
        size_t middle = (low + high) / 2;
        int order = name.compare(kOwn[middle]);
        if (order == 0)
            return true;
        if (order < 0)
            high = middle;
        else
            low = middle + 1;
    }
    return false;
}

bool WorkflowApp_GetAllowUnsecureWorkflows() {
    return Record().allowUnsecureWorkflows;
}

bool WorkflowApp_SetAllowUnsecureWorkflows(bool allow) {
    Record().allowUnsecureWorkflows = allow;
    return true;
}

TaskTypeList *WorkflowApp_GetTaskTypes() {
    return &Record().taskTypes;
}

WorkflowAppRecord *WorkflowApp_GetObject() {
    return &Record();
}

bool WorkflowApp_IsProcessElevated() {
#if defined(XJQ_TEST_ELEVATION_HOOK)
    // Under the test hook the worker role stands in for real elevation: the starting process
    // answers false and its worker true.
    if (WorkflowApp_IsTestElevation())
        return WorkflowApp_IsWorker();
#endif
    return Platform_IsProcessElevated();
}

bool WorkflowApp_IsTestElevation() {
#if defined(XJQ_TEST_ELEVATION_HOOK)
    return Platform_GetEnvironmentVariable("XJQ_TEST_ELEVATION") == "spawn";
#else
    // Without the hook the environment variable is not read, so it has no effect on the elevation
    // answer in such a build.
    return false;
#endif
}

bool WorkflowApp_IsShutdownRequested() {
    const WorkflowAppRecord &record = Record();
    // A request made before the record is ready does not count until WorkflowApp_MarkInitialised,
    // and WorkflowApp_UninitState clears it.
    return record.initialised && record.shutdownRequested;
}

bool WorkflowApp_SetShutdownRequested(bool requested) {
    Record().shutdownRequested = requested;
    return true;
}

CertStoreInterface *WorkflowApp_FindCertStore(std::string_view name) {
    // Names are looked up through the signature services, so installed services decide which
    // stores exist for WorkflowApp_VerifyJws. An unknown name is the caller's to handle.
    return gSignatures.findCertStore != nullptr ? gSignatures.findCertStore(name) : nullptr;
}

bool WorkflowApp_GetArgument(int index, char *buffer, size_t size) {
    CHECK_POINTER(buffer);
    std::optional<std::string> argument = CmdLine_GetArgument(CmdLine_GetText(), index);
    // A missing argument leaves the buffer untouched, whereas WorkflowApp_GetOptionValue writes an
    // empty text for a missing option.
    if (!argument)
        return false;
    Str_CopyView(buffer, *argument, size);
    return true;
}

bool WorkflowApp_GetOptionValue(const char *name, char *buffer, size_t size) {
    CHECK_POINTER(buffer);
    std::optional<std::string> value = CmdLine_GetOptionValue(nullptr, name);
    Str_CopyView(buffer, value.value_or(""), size);
    // Tells a missing option from one with an empty value, which look the same in the buffer.
    return value.has_value();
}

int32_t WorkflowApp_CountArguments() {
    return CmdLine_CountTokens(nullptr);
}

const char *WorkflowApp_GetCommandLine() {
    return CmdLine_GetText();
}

bool WorkflowApp_HasOption(const char *name) {
    CHECK_POINTER(name);
    return CmdLine_HasOption(nullptr, name);
}

bool WorkflowApp_SetMacro(const char *name, const char *text) {
    CHECK_POINTER(name);
    CHECK_POINTER(text);
    WorkflowAppRecord &record = Record();
    // Before WorkflowApp_InitState there is no Dictionary to write to, and the call just reports
    // false.
    if (record.macros == nullptr)
        return false;
    return Dictionary_SetStringByKey(record.macros, name, text);
}

bool WorkflowApp_GetMacro(void *, const char *name, char *argument, std::string &value) {
    // The look-up given to Str_Expand and Str_ExpandDictionary: it appends the text to value and
    // says whether the name is known. The version, the restart arguments and macroCoalesce are
    // tested before the Dictionary, so a macro set under one of those names is not seen. The first
    // two work even without the Dictionary.
    WorkflowAppRecord &record = Record();
    if (Str_EqualNoCase(name, "appVersion")) {
        value += WORKFLOWAPP_VERSION;
        return true;
    }
    if (Str_EqualNoCase(name, "restartArguments")) {
        value += WorkflowApp_GetRestartArguments();
        return true;
    }
    if (record.macros == nullptr)
        return false;
    const char *text = nullptr;
    if (Str_EqualNoCase(name, "macroCoalesce")) {
        // The names stand as written: a blank after a comma belongs to the next name.
        std::string_view rest = argument != nullptr ? argument : "";
        // Gives the value of the first listed name that is set: for "a,b" with just b set, the
        // value of b. When the last name fails too, the macro counts as unknown.
        while (true) {
            size_t comma = rest.find(',');
            std::string candidate(rest.substr(0, comma));
            if (Dictionary_GetStringByKey(record.macros, candidate.c_str(), &text)) {
                // Secrecy is judged by the name that supplied the text, since macroCoalesce itself
                // says nothing about what it returns.
                if (Output_IsSecretName(candidate))
                    Output_AddSecret(text);
                value += text;
                return true;
            }
            if (comma == std::string_view::npos)
                return false;
            rest.remove_prefix(comma + 1);
        }
    }
    if (!Dictionary_GetStringByKey(record.macros, name, &text))
        return false;
    // Once expanded, a secret stands in text that names it no more: the writer masks it there.
    if (Output_IsSecretName(name))
        Output_AddSecret(text);
    value += text;
    return true;
}

std::string WorkflowApp_ExpandMacros(std::string_view text) {
    return Str_Expand(text, &Record(), WorkflowApp_GetMacro);
}

Dictionary *WorkflowApp_GetMacros() {
    return Record().macros;
}

bool WorkflowApp_SetRestartArguments(const char *arguments) {
    CHECK_POINTER(arguments);
    Record().restartArguments = arguments;
    return true;
}

std::string WorkflowApp_GetRestartArguments() {
    return Record().restartArguments;
}

bool WorkflowApp_AddRestartArgument(std::string_view argument, bool withDashes) {
    std::string &arguments = Record().restartArguments;
    // Arguments are joined by one blank and nothing is quoted here, so one that holds blanks has
    // to arrive quoted. Starting empty, "fast" with dashes and then "x" without give "--fast x".
    if (!arguments.empty())
        arguments += ' ';
    if (withDashes)
        arguments += "--";
    arguments += argument;
    return true;
}

int32_t WorkflowApp_GetExitCode() {
    return Core_GetExitCode();
}

bool WorkflowApp_SetExitCode(int32_t code) {
    Core_SetExitCode(code);
    return true;
}

MeterPair *WorkflowApp_GetLocalMeter() {
    return &Record().localMeter;
}

MeterPair *WorkflowApp_GetRemoteMeter() {
    return &Record().remoteMeter;
}

double WorkflowApp_GetCurrentTime() {
    return Time_GetMonotonic();
}

double WorkflowApp_GetStartTime() {
    return Record().startTime;
}

double WorkflowApp_GetRunningTime() {
    return Time_GetMonotonic() - Record().startTime;
}

bool WorkflowApp_IsWorkflowVerbose() {
    return Record().workflowVerbose;
}

bool WorkflowApp_VerifyJws(const char *text, const char *storeNames) {
    CHECK_POINTER(text);
    // With no names given the "app" store alone decides. Otherwise the names are split at commas
    // and trimmed, so "a, b" looks up "a" and "b".
    std::vector<CertStoreInterface *> stores;
    std::string_view names = storeNames != nullptr ? storeNames : "";
    auto find = [](std::string_view name) -> CertStoreInterface * {
        CertStoreInterface *store = WorkflowApp_FindCertStore(name);
        if (store == nullptr)
            LOG_ERROR("Unable to find certificate store (%.*s)", static_cast<int>(name.size()), name.data());
        // A null result is kept in the vector, where the built-in verifier replaces it by a store
        // that trusts nothing. One wrong name therefore logs an error but does not stop the other
        // stores from verifying the text.
        return store;
    };
    if (names.empty()) {
        stores.push_back(Auth_GetCertStore("app"));
    } else {
        while (true) {
            size_t comma = names.find(',');
            stores.push_back(find(Trimmed(names.substr(0, comma))));
            if (comma == std::string_view::npos)
                break;
            names.remove_prefix(comma + 1);
        }
    }
    // Only the verdict is wanted, so the payload goes into a Dictionary that is dropped at once.
    Dictionary *payload = Dictionary_Create();
    bool verified = gSignatures.verifyJws(stores, text, payload);
    Dictionary_Release(&payload);
    ReleaseStores(stores);
    return verified;
}

bool WorkflowApp_VerifyJwsWithKey(const char *text, const char *base64Key) {
    CHECK_POINTER(text);
    CHECK_POINTER(base64Key);
    CertStoreKey *key = CertStoreKey_Create();
    bool verified = false;
    // A key text that cannot be used gives false without a look at the signature. The store is
    // made for this one check and is not entered in the table of named stores.
    if (CertStoreKey_SetKey(key, base64Key)) {
        CertStoreInterface *store = CertStoreKey_GetInterface(key);
        Dictionary *payload = Dictionary_Create();
        verified = VerifyJwsAgainst(store, text, payload);
        Dictionary_Release(&payload);
        CertStoreInterface_Release(&store);
    }
    CertStoreKey_Release(&key);
    return verified;
}

bool WorkflowApp_SetAuthenticationEnabled(bool enabled) {
    return Authenticate_SetEnabled(enabled);
}

bool WorkflowApp_IsAuthenticationEnabled() {
    return Authenticate_Enabled();
}

CertStoreInterface *WorkflowApp_GetInteropCertStore() {
    CertStoreInterface *store = Record().interopStore;
    // The caller gets a clone, which stays usable when ReplaceStore releases the record's own
    // reference; it may be null when no store is set.
    return store != nullptr ? CertStoreInterface_Clone(store) : nullptr;
}

CertStoreInterface *WorkflowApp_GetDataStoreCertStore() {
    CertStoreInterface *store = Record().dataStoreStore;
    return store != nullptr ? CertStoreInterface_Clone(store) : nullptr;
}

bool WorkflowApp_SetAppCertStores(Dictionary *names) {
    // A null List leaves the app stores as they are, unlike the interop and data store setters,
    // where it takes the store away.
    if (names == nullptr)
        return true;
    std::vector<std::string> texts;
    Dictionary_ForEachString(names, [&](const std::string &name) {
        texts.push_back(name);
        return true;
    });
    // The views point into texts, so they are made after the last push_back: a growing vector
    // moves its strings.
    std::vector<std::string_view> views(texts.begin(), texts.end());
    Auth_SetAppStores(views.data(), views.size());
    return true;
}

bool WorkflowApp_SetInteropCertStores(Dictionary *names) {
    ReplaceStore(Record().interopStore, names);
    return true;
}

bool WorkflowApp_SetDataStoreCertStores(Dictionary *names) {
    ReplaceStore(Record().dataStoreStore, names);
    return true;
}

bool WorkflowApp_SetWebGetCertStores(Dictionary *names) {
    // For the web layer a null List means a store that trusts nothing, not the absence of a store,
    // so it is handed a store in either case.
    CertStoreInterface *store = names != nullptr ? ListStoreOfNames(names) : Auth_GetCertStore("null");
    if (gWeb.setCertStore != nullptr)
        gWeb.setCertStore(store);
    CertStoreInterface_Release(&store);
    return true;
}

bool WorkflowApp_AddKeyStore(const char *name, const char *base64Key) {
    CHECK_POINTER(name);
    CHECK_POINTER(base64Key);
    CertStoreKey *key = CertStoreKey_Create();
    bool valid = CertStoreKey_SetKey(key, base64Key);
    // Just a usable key enters the table; otherwise no store is added and the result is false. The
    // local references are released on both ways.
    if (valid) {
        CertStoreInterface *store = CertStoreKey_GetInterface(key);
        Auth_AddCertStore(name, store);
        CertStoreInterface_Release(&store);
    }
    CertStoreKey_Release(&key);
    return valid;
}

bool WorkflowApp_AddThumbprintStore(const char *name, bool, Dictionary *thumbprints) {
    CHECK_POINTER(name);
    CHECK_POINTER(thumbprints);
    // Entries of the store table are never replaced, so the replace flag has nothing to change yet.
    CertStoreThumbprint *thumbprintStore = CertStoreThumbprint_Create();
    CertStoreThumbprint_SetLimits(thumbprintStore, 256, 1800);
    bool added = CertStoreThumbprint_AddThumbprints(thumbprintStore, thumbprints);
    // As with a key, the store is entered in the table just when its contents were accepted.
    if (added) {
        CertStoreInterface *store = CertStoreThumbprint_GetInterface(thumbprintStore);
        Auth_AddCertStore(name, store);
        CertStoreInterface_Release(&store);
    }
    CertStoreThumbprint_Release(&thumbprintStore);
    return added;
}

namespace {

void OnInteropAuthenticated(AuthenticateAsync *, void *user, bool authenticated) {
    InteropLoad *load = static_cast<InteropLoad *>(user);
    CHECK_POINTER(load);
    CHECK_TAG(load, INTEROPLOAD_CLASS_ID, load->tag);
    // Set before the callback or the notification runs, so the poll that follows removes the load
    // whatever they do. An abandoned load ends here: nothing is loaded and nobody is told.
    load->done = true;
    if (load->abandoned)
        return;
    InteropLibrary *library = nullptr;
    if (authenticated) {
        if (gInteropCheckedHook != nullptr)
            gInteropCheckedHook(load->path.c_str());
        // The module comes from the descriptor that was checked, whatever the path names by now.
        std::string fromDescriptor = "/proc/self/fd/" + std::to_string(load->descriptor);
        // The first path opens the library and the second names it, because something like
        // /proc/self/fd/7 would tell nothing about where it came from.
        library = Interop_LoadLibraryAs(fromDescriptor.c_str(), load->path.c_str());
    } else {
        LOG_ERROR("Interop library not trusted (%s)", load->path.c_str());
    }
    // One of the two reports the end. An owner that gets no library but a true last argument knows
    // that the check passed and the load itself failed.
    if (load->callback != nullptr)
        load->callback(load->user, library, authenticated);
    else
        FireInterop("Load", library != nullptr, load->name, load->path);
}

// Starts the check of one library file; the record reports its end through the poll.
void StartInteropLoad(const char *name, const char *path, CertStoreInterface *store, void *user,
                      WorkflowAppInteropLoaded callback) {
    WorkflowAppRecord &record = Record();
    auto load = std::make_unique<InteropLoad>();
    load->tag = INTEROPLOAD_CLASS_ID;
    load->name = std::string(name).substr(0, 119);
    load->path = path;
    load->user = user;
    load->callback = callback;
    load->descriptor = Platform_OpenFileDescriptor(path, FILE_OPEN_READ_ONLY, 0, 0);
    load->check = AuthenticateAsync_Create();
    // raw stays valid after the move, because the list takes over the same object. The load is
    // listed before anything is reported, so the poll finds it in the failure case too.
    InteropLoad *raw = load.get();
    record.interopLoads.push_back(std::move(load));
    if (raw->descriptor < 0) {
        LOG_ERROR("Unable to open interop library (%s)", path);
        // A failed open is reported inside this call, so an owner's callback must be ready to run
        // before the call returns. The check is not started, and the next poll just removes the
        // load.
        raw->done = true;
        // Nothing was checked; with checks off the failure is the load's.
        if (callback != nullptr)
            callback(user, nullptr, !Authenticate_Enabled());
        else
            FireInterop("Load", false, raw->name, raw->path);
        return;
    }
    // Everything is set before the start, because the check then works on a thread of its own. The
    // path leads to the open descriptor, so the check reads the same file that is loaded later.
    AuthenticateAsync_SetPath(raw->check, ("/proc/self/fd/" + std::to_string(raw->descriptor)).c_str());
    AuthenticateAsync_AddCallback(raw->check, raw, OnInteropAuthenticated);
    AuthenticateAsync_SetCertStore(raw->check, store);
    AuthenticateAsync_Start(raw->check);
}

} // namespace

bool WorkflowApp_LoadInterop(const char *name, const char *path) {
    CHECK_POINTER(name);
    CHECK_POINTER(path);
    LOG_INFO("Loading interop library (%s) (v%s)", path, VersionInfo_GetFileVersion(path).value_or("").c_str());
    // With no owner the end is announced as Interop/Load; the true returned here says no more than
    // that the load was begun.
    StartInteropLoad(name, path, Record().interopStore, nullptr, nullptr);
    return true;
}

bool WorkflowApp_LoadInteropFile(const char *path, CertStoreInterface *store, void *user,
                                 WorkflowAppInteropLoaded callback) {
    CHECK_POINTER(path);
    CHECK_POINTER(callback);
    // The caller brings its own store instead of the record's. The name is left empty because it
    // is used just in the notification, which a load with a callback does not fire.
    StartInteropLoad("", path, store, user, callback);
    return true;
}

bool WorkflowApp_AbandonInteropLoads(void *user) {
    for (std::unique_ptr<InteropLoad> &load : Record().interopLoads) {
        // Loads without a callback belong to nobody, so a null user does not catch them. The
        // matching ones stay listed until their check ends, since the check still holds a pointer
        // to the load.
        if (load->callback == nullptr || load->user != user)
            continue;
        load->abandoned = true;
        load->callback = nullptr;
    }
    return true;
}

bool WorkflowApp_SetInteropCheckedHook(void (*hook)(const char *path)) {
    gInteropCheckedHook = hook;
    return true;
}

int32_t WorkflowApp_PollInteropLoads() {
    WorkflowAppRecord &record = Record();
    // Counts the loads still being checked, so a caller can poll until the result is 0.
    int32_t pending = 0;
    for (auto it = record.interopLoads.begin(); it != record.interopLoads.end();) {
        InteropLoad &load = **it;
        CHECK_TAG(&load, INTEROPLOAD_CLASS_ID, load.tag);
        if (!load.done)
            AuthenticateAsync_Poll(load.check);
        // Taken after the poll, not before: a callback may start another load, which is appended
        // to the list and is then reached in this same round.
        auto next = std::next(it);
        if (load.done)
            RemoveLoad(record, it);
        else
            pending++;
        it = next;
    }
    return pending;
}

bool WorkflowApp_UnloadInterop(const char *name, const char *path) {
    CHECK_POINTER(name);
    CHECK_POINTER(path);
    // The library is found by its path; the name is just passed on in the notification.
    FireInterop("Unload", Interop_RemoveLibrary(path), name, path);
    return true;
}

std::string WorkflowApp_GetLogFilePath() {
    return Log_GetFileName(Log_Get());
}

uint32_t WorkflowApp_GetDebugFlags() {
    return Debug_Flags();
}

void WorkflowApp_Crash() {
    Debug_Abort(__FILE__, __LINE__, "Crashing");
}

std::string WorkflowApp_DecodeEntities(const char *text) {
    CHECK_POINTER(text);
    return StrW_DecodeNumericEntities(text);
}

bool WorkflowApp_EncodeEntities(const char *text, char *buffer, size_t size) {
    CHECK_POINTER(text);
    CHECK_POINTER(buffer);
    return Str_CopyView(buffer, StrW_EncodeEntities(text), size) > 0;
}

bool WorkflowApp_LogLine(const char *text) {
    CHECK_POINTER(text);
    size_t length = strlen(text);
    // Drops one closing newline, not several, by passing a shorter length; the caller's text is
    // not changed.
    if (length > 0 && text[length - 1] == '\n')
        length--;
    Log_PrintRaw(Log_Get(), text, length);
    return true;
}

namespace {

// A C integer: decimal, "0x" hexadecimal, a leading 0 octal; none when the text is not one.
std::optional<int64_t> ParseCInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // The sign is read first, then the prefix: "-0x10" gives -16 and "010" gives 8, while "08" is
    // refused because 8 is no octal digit. A lone "0" stays decimal.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        int digit = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : 99;
        // A character that is no digit gets 99, which is above any base used here. The division
        // tests that value * base + digit stays within INT64_MAX before it is computed, since
        // signed overflow is undefined.
        if (digit >= base || value > (INT64_MAX - digit) / base)
            return std::nullopt;
        value = value * base + digit;
    }
    return negative ? -value : value;
}

// The birth time of the file itself where the file system keeps one, else its status-change time.
std::optional<double> CreationTime(const char *path) {
    double created = 0;
    if (!Platform_GetFileTimesPrecise(path, -1, &created, nullptr, nullptr))
        return std::nullopt;
    return created;
}

} // namespace

bool WorkflowApp_RemoveExpiredLogs() {
    // Files are removed just when this debug flag is on and maxdays is given; without either the
    // call does nothing and still reports true.
    if ((Debug_Flags() & 0x80) == 0)
        return true;
    std::optional<std::string> maxDays = CmdLine_GetOptionValue(Record().commandLine.c_str(), "maxdays");
    if (!maxDays)
        return true;
    int64_t days = ParseCInteger(*maxDays).value_or(0);
    // The base name, not today's file name: the files of earlier days carry other dates.
    std::filesystem::path logFile = Log_GetBaseFileName(Log_Get());
    if (logFile.empty())
        return true;
    const std::string stem = logFile.stem().string();
    // With maxdays 7 the cutoff lies 7 * 86400 + 1 = 604801 seconds before now, so a file goes
    // once it is a week and a second old.
    const double cutoff = Time_GetWallClock() - (static_cast<double>(days) * 86400 + 1);
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(logFile.parent_path(), error)) {
        std::error_code typeError;
        if (!entry.is_regular_file(typeError))
            continue;
        const std::string name = entry.path().filename().string();
        // For the stem "app", "app-1.log" and "app.har" match and "app.txt" does not. The four
        // extra characters make room for the extension, so it cannot overlap the stem.
        bool matches = name.compare(0, stem.size(), stem) == 0 && name.size() >= stem.size() + 4 &&
                       (name.ends_with(".log") || name.ends_with(".har"));
        if (!matches)
            continue;
        std::optional<double> created = CreationTime(entry.path().c_str());
        // A file whose time cannot be read is kept.
        if (created && *created <= cutoff) {
            LOG_DEBUG("Removing expired log - %s", entry.path().c_str());
            File_Erase(entry.path().c_str(), 1);
        }
    }
    return true;
}

void WorkflowApp_AddCrashInfo(const char *format, Dictionary *report) {
    CHECK_POINTER(format);
    CHECK_POINTER(report);
    WorkflowAppRecord &record = Record();
    if (record.initialised) {
        // Works on a copy, so removing and expanding entries leaves the application's own macros
        // as they are. The secret names go before the expansion, and the report gets the result
        // last.
        Dictionary *copy = Dictionary_Create();
        Dictionary_Merge(copy, record.macros, DictionaryMerge_Overwrite | DictionaryMerge_SkipAttributes);
        // A crash report leaves the machine: no macro that may hold a credential goes with it.
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(copy, &item); more;) {
            DictionaryItem *next = nullptr;
            // The next item is fetched while the current one still exists, because the walk cannot
            // go on from an item that has been removed.
            const bool hasNext = Dictionary_GetNextItem(copy, item, &next);
            const char *key = nullptr;
            const char *value = nullptr;
            if (Dictionary_GetItemKey(copy, item, &key) && key != nullptr && Output_IsSecretName(key)) {
                // Another macro may expand it: the writer masks it wherever it then stands.
                if (Dictionary_GetItemString(copy, item, &value) && value != nullptr)
                    Output_AddSecret(value);
                Dictionary_RemoveItem(copy, &item);
            }
            item = next;
            more = hasNext;
        }
        // Names are looked up in the live macros, not in the copy, so a macro taken out above can
        // still appear inside another one's text. That is why its value was registered as a secret
        // before this step.
        Str_ExpandDictionary(copy, &record, WorkflowApp_GetMacro);
        Dictionary_Merge(report, copy, DictionaryMerge_Overwrite | DictionaryMerge_SkipAttributes);
        Dictionary_Release(&copy);
    }
    // Reached before initialisation too; the report then goes out without the macros.
    if (gAnalytics.addCrashDump != nullptr)
        gAnalytics.addCrashDump(format, WORKFLOWAPP_VERSION, report);
}

bool WorkflowApp_SendCrashEvent(const char *format, Dictionary *report) {
    CHECK_POINTER(format);
    // Adds the macros to the caller's report, so the event below carries them as well as the crash
    // dump.
    WorkflowApp_AddCrashInfo(format, report);
    if (gAnalytics.addEvent != nullptr)
        gAnalytics.addEvent("CrashDump", report);
    return true;
}
