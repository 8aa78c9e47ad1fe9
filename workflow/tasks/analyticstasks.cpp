// The Analytics and CertStoreLoad task types.
#include "workflow/tasks/analyticstasks.h"

#include <iterator>
#include <string>

#include "core/dictionary.h"
#include "core/output.h"
#include "crypto/authenticate.h"
#include "crypto/certstorei.h"
#include "crypto/certstorejwks.h"
#include "crypto/certstoretable.h"
#include "crypto/certstorethumbprint.h"
#include "net/analytics.h"
#include "net/url.h"
#include "workflow/taskrequest.h"
#include "workflow/tasks/taskhandler.h"
#include "workflow/tasktypedef.h"
#include "workflow/workflow.h"

namespace {

// Runs two kinds of task that end in shared state: one merges properties into an analytics
// Dictionary, the other builds a certificate store and puts it in the workflow's table. The create
// functions bind a handler to its task and name the OnStart function that does the work. The
// analytics side finishes inside its OnStart. The store side works in two halves: OnStart checks
// the arguments and the channel and begins a JSON fetch, and the fetch callback later builds,
// registers and completes, with the handler passed through as the user pointer.
constexpr uint32_t kThumbprintLimit = 256;
constexpr uint32_t kThumbprintLifetime = 1800;

using AnalyticsTask = PlainTaskHandler<ANALYTICSTASK_CLASS_ID>;

struct CertStoreLoadTask : TaskHandler {
    static constexpr uint32_t kClassId = CERTSTORELOADTASK_CLASS_ID;
    // Kept in the handler because the store is registered in the fetch callback, after OnStart has
    // returned; it must be set before the fetch begins.
    std::string name;
};

// Sets the key in the target to a copy of the item, type and value alike.
void SetTypedItem(Dictionary *target, const char *key, Dictionary *source, DictionaryItem *item) {
    // The item goes through a scratch Dictionary so that it can be renamed without touching the
    // source. With key "build" and the number 7 as value, the scratch ends as build = 7, and
    // merging it gives the target a number, not a text.
    Dictionary *single = Dictionary_Create();
    DictionaryItem *copy = nullptr;
    Dictionary_MergeItem(single, &copy, source, item, DictionaryMerge_Overwrite);
    // When the merge yields no item there is nothing to rename, and the target stays as it was.
    if (copy != nullptr) {
        Dictionary_SetItemKey(single, copy, key);
        Dictionary_Merge(target, single, DictionaryMerge_Overwrite);
    }
    Dictionary_Release(&single);
}

bool AnalyticsTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    Task *task = TaskHandler_Of<AnalyticsTask>(user)->task;
    Dictionary *args = Task_GetArgs(task);
    Dictionary *target = nullptr;
    if (Task_GetArgBoolDefault(task, "global", false))
        target = Analytics_GetProperties();
    else if (Workflow *workflow = Task_GetWorkflow(task))
        target = Workflow_GetAnalytics(workflow);
    // Records that usable arguments were given, not that they were stored: without a workflow the
    // target is null, yet the task still completes with only a log line.
    bool applied = false;
    const std::optional<std::string> key = Dictionary_GetOptionalStringByKey(args, "key");
    DictionaryItem *value = nullptr;
    // A "key" without a "value" does not count, so the task then depends on "keyValuePairs" alone.
    if (key && Dictionary_FindItemByKey(args, "value", nullptr, &value)) {
        if (target != nullptr)
            SetTypedItem(target, key->c_str(), args, value);
        applied = true;
    }
    Dictionary *pairs = nullptr;
    if (Dictionary_GetDictionaryByKey(args, "keyValuePairs", &pairs)) {
        // Macros are expanded in a copy so that the task's own arguments keep their unexpanded
        // text. This merge comes after the single key, so a pair with the same key overwrites it.
        Dictionary *copy = Dictionary_Create();
        Dictionary_Merge(copy, pairs, DictionaryMerge_Overwrite);
        Task_ExpandDictionary(task, copy);
        if (target != nullptr)
            Dictionary_Merge(target, copy, DictionaryMerge_Overwrite);
        Dictionary_Release(&copy);
        applied = true;
    }
    if (!applied) {
        Task_Log(task, "key/keyValuePairs argument not defined");
        return TaskHandler_Fail(task, Task_Error_MissingArg);
    }
    if (target == nullptr)
        Task_Log(task, "No workflow to hold analytics properties");
    Task_Complete(task, nullptr);
    return true;
}

// Registers the store under the name in the workflow's table; false when the task has no workflow table.
bool Register(Task *task, const std::string &name, CertStoreInterface *store) {
    Workflow *workflow = Task_GetWorkflow(task);
    // A missing workflow and a workflow without a table both end as a null table and share the
    // failure path below.
    CertStoreTable *table = workflow != nullptr ? Workflow_GetCertStoreTable(workflow) : nullptr;
    if (table == nullptr) {
        Task_Log(task, "No workflow to hold certificate store (%s)", name.c_str());
        return false;
    }
    CertStoreTable_Add(table, name.c_str(), true, store);
    return true;
}

void CertStoreLoadTask_OnFetched(Task *task, void *user, Dictionary *document, int32_t code, int32_t) {
    CertStoreLoadTask *load = TaskHandler_Of<CertStoreLoadTask>(user);
    // A failed fetch completes the task without adding an error here; CertStore_Error_Load is for
    // a document that arrived but led to no registered store.
    if (code != 0 || document == nullptr) {
        Task_Complete(task, nullptr);
        return;
    }
    Dictionary *root = Dictionary_Unwrap(document);
    uint32_t keysType = DictionaryType_Unknown;
    bool loaded = false;
    // The shape of the document picks the kind of store: a "keys" List means a JWKS. A missing
    // "keys", or one of another type such as a text, goes to the thumbprint branch.
    if (Dictionary_GetTypeByKey(root, "keys", &keysType) && keysType == DictionaryType_List) {
        Task_Log(task, "Add JWKS certificate store (%s)", load->name.c_str());
        CertStoreJWKS *jwks = CertStoreJWKS_Create();
        CertStoreJWKS_SetKeys(jwks, root);
        CertStoreInterface *store = CertStoreJWKS_GetInterface(jwks);
        loaded = Register(task, load->name, store);
        // The references taken here are given back whether or not the registration succeeded.
        CertStoreInterface_Release(&store);
        CertStoreJWKS_Release(&jwks);
    } else {
        Task_Log(task, "Add thumbprint certificate store (%s)", load->name.c_str());
        CertStoreThumbprint *thumbprints = CertStoreThumbprint_Create();
        // The limits and the log callback are set before the list is read, so they are in place
        // while thumbprints are added.
        CertStoreThumbprint_SetLimits(thumbprints, kThumbprintLimit, kThumbprintLifetime);
        CertStoreThumbprint_SetCallback(thumbprints, task, Task_PrintLine);
        // If the list is refused, nothing is registered and loaded stays false, which records the
        // error below.
        if (CertStoreThumbprint_AddThumbprints(thumbprints, root)) {
            CertStoreInterface *store = CertStoreThumbprint_GetInterface(thumbprints);
            loaded = Register(task, load->name, store);
            CertStoreInterface_Release(&store);
        }
        CertStoreThumbprint_Release(&thumbprints);
    }
    if (!loaded)
        Task_AddError(task, CertStore_Error_Load);
    Task_Complete(task, nullptr);
}

bool CertStoreLoadTask_OnStart(void *user, const char *, const char *, const char *, Dictionary *) {
    CertStoreLoadTask *load = TaskHandler_Of<CertStoreLoadTask>(user);
    Task *task = load->task;
    if (!TaskHandler_RequireArg(task, "url") || !TaskHandler_RequireArg(task, "name"))
        return false;
    const char *url = nullptr;
    // The argument is known to exist by now, so a failure here means that it is not usable as
    // text, hence the invalid rather than the missing error.
    if (!Task_GetArgText(task, "url", &url)) {
        Task_Log(task, "url argument is invalid");
        return TaskHandler_Fail(task, Task_Error_InvalidArg);
    }
    load->name = Task_GetArgString(task, "name").value_or("");
    // Expanded before the protocol check, so that the check judges the same address that is
    // fetched.
    const std::string expanded = Task_ExpandMacros(task, url);
    // The document becomes trust anchors: it must come over a checked TLS peer or carry a verified signature.
    if (Authenticate_Enabled() && !URL_HasProtocol(URL_Normalize(expanded), "https") &&
        !Task_GetAuthenticationDecision(task)) {
        // Reached only when all three conditions hold. An http URL without a signature requirement
        // is refused, the same URL passes when signatures are required, and https passes either
        // way; with authentication switched off, the check does not apply.
        Task_Log(task, "Certificate store must be fetched over https or signed (%s)", Output_Url(expanded).c_str());
        return TaskHandler_Fail(task, CertStore_Error_Load);
    }
    // The document is JSON (or a JWS of JSON) whatever its name or content type says.
    return Task_HttpGetJson(task, expanded, load, CertStoreLoadTask_OnFetched);
}

} // namespace

void *AnalyticsTask_Create(Task *task) {
    return TaskHandler_New<AnalyticsTask>(task, AnalyticsTask_OnStart);
}

void *CertStoreLoadTask_Create(Task *task) {
    return TaskHandler_New<CertStoreLoadTask>(task, CertStoreLoadTask_OnStart);
}

void AnalyticsTasks_RegisterTypes() {
    // "Analytics" and "AnalyticsTask" are two names for the same handler and behave alike.
    static constexpr TaskTypeDef kTypes[] = {
        {"CertStoreLoad", CertStoreLoadTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"Analytics", AnalyticsTask_Create, TaskHandler_AddRef, TaskHandler_Release},
        {"AnalyticsTask", AnalyticsTask_Create, TaskHandler_AddRef, TaskHandler_Release},
    };
    TaskTypeDef_AddBuiltins(kTypes, std::size(kTypes));
}
