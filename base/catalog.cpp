// The catalog document and the URL rules of a repository's catalog request.
#include "base/catalog.h"

#include <curl/curl.h>

#include "base/metafile.h"
#include "core/check.h"
#include "core/dictionary.h"
#include "core/platform.h"
#include "core/str.h"
#include "net/url.h"

namespace {

// Decides which catalog URL a repository asks for, fetches it and checks the document before
// anyone relies on it. Catalog_Request has Catalog_PlanRequest choose an action, then applies it
// to the catalog; the fetch ends in OnFetched for a parsed document or passes through OnFailed for
// a failure. The updatePath flag links the rounds: it permits the catalog made for one local
// build, and OnFailed clears it when that catalog is missing, so that the next Catalog_Request
// plans the plain one. Catalog_Cancel turns it on again.
constexpr int32_t HTTP_NOT_FOUND = 404;

Catalog *Check(Catalog *catalog) {
    CHECK_POINTER(catalog);
    CHECK_TAG(catalog, CATALOG_CLASS_ID, catalog->header.ClassId);
    return catalog;
}

void DeleteCatalog(void **object) {
    auto *catalog = static_cast<Catalog *>(*object);
    RepositoryDocument_Destroy(&catalog->document);
    delete catalog;
    *object = nullptr;
}

Dictionary *Unwrapped(Catalog *catalog) {
    return Dictionary_Unwrap(AsyncHTTP_GetResult(&catalog->document.fetch));
}

// Null covers three cases alike: no document, no such key, or a value that cannot be read as a
// string.
const char *Text(Dictionary *document, const char *key) {
    const char *text = nullptr;
    return document != nullptr && Dictionary_GetStringByKey(document, key, &text) ? text : nullptr;
}

bool OnFetched(AsyncHTTP *fetch, void *user, int32_t *code, int32_t *codeEx) {
    Catalog *catalog = Check(static_cast<Catalog *>(user));
    // The callback gets the result as parsed, before unwrapping and before the checks, so whatever
    // it changes in the document is what gets checked below.
    if (catalog->documentFunction != nullptr)
        catalog->documentFunction(catalog, catalog->documentUser, AsyncHTTP_GetResult(fetch));
    RepositoryDocument *record = &catalog->document;
    Dictionary *document = RepositoryDocument_Object(record, AsyncHTTP_GetResult(fetch));
    // The chain stops at the first broken rule, so the refusal names that one. "config" may be
    // absent but must be a dictionary when present; "metafile" needs only to be non-empty text,
    // while "id" must also be fit for a path segment.
    if (document != nullptr && RepositoryDocument_CheckMember(record, document, "id", DictionaryType_String, true) &&
        RepositoryDocument_CheckMember(record, document, "metafile", DictionaryType_String, true) &&
        RepositoryDocument_CheckMember(record, document, "config", DictionaryType_Dictionary, false) &&
        RepositoryDocument_CheckId(record, Text(document, "id")))
        return true;
    *code = WebError_InvalidContent;
    *codeEx = 0;
    return false;
}

// Handles the update-path fallback before the owner's retry callback is asked. With updatePath
// set, a 404 clears the flag and gives up without telling the owner; the same 404 on a plain
// request goes to the owner, who may choose to retry.
int32_t OnFailed(AsyncHTTP *fetch, void *user, int32_t errorCount, int32_t phase, int32_t code, int32_t codeEx,
                 double *resumeTime) {
    Catalog *catalog = Check(static_cast<Catalog *>(user));
    if (catalog->updatePath && Catalog_IsMissing(code, codeEx)) {
        catalog->updatePath = false; // the provider has no catalog for this way: the plain one next
        return ASYNCHTTP_RETRY_GIVE_UP;
    }
    // With no callback from the owner, a failure is final.
    if (catalog->retryFunction == nullptr)
        return ASYNCHTTP_RETRY_GIVE_UP;
    return catalog->retryFunction(fetch, catalog->retryUser, errorCount, phase, code, codeEx, resumeTime);
}

// The size test must come first: for a shorter text, size() - 5 would wrap around and substr would
// throw. Case is ignored, so "A.JSON" counts, but "a.json?v=1" does not, because only the last
// five characters are compared.
bool EndsWithJson(const std::string &base) {
    return base.size() >= 5 && Str_EqualNoCase(base.substr(base.size() - 5).c_str(), ".json");
}

} // namespace

bool Catalog_IsMissing(int32_t code, int32_t codeEx) {
    // The meaning of codeEx depends on code: a system error number for WebError_OS, a libcurl
    // result for WebError_Network. An HTTP status arrives in code itself, so codeEx is not looked
    // at for 404.
    return (code == WebError_OS && Platform_IsErrorMissing((uint32_t)codeEx)) ||
           (code == WebError_Network && codeEx == CURLE_FILE_COULDNT_READ_FILE) || code == HTTP_NOT_FOUND;
}

Catalog *Catalog_Create() {
    auto *catalog = new Catalog{};
    Class_Construct(catalog, CATALOG_CLASS_ID, DeleteCatalog);
    RepositoryDocument_Init(&catalog->document, "catalog", "Catalog", catalog, OnFetched);
    // OnFailed is always the callback the fetch knows; the owner's is kept in the catalog and
    // called from there. That is what lets the fallback come first.
    AsyncHTTP_AddRetryCallback(&catalog->document.fetch, catalog, OnFailed);
    return catalog;
}

bool Catalog_Start(Catalog *catalog, const char *url, bool authenticate) {
    Check(catalog)->document.skipped = false;
    catalog->document.refusal.clear();
    return AsyncHTTP_Start(&catalog->document.fetch, url, authenticate);
}

void Catalog_Cancel(Catalog *catalog) {
    // Back to the state of a new catalog, so the next request may try the update path again.
    Check(catalog)->updatePath = true;
    catalog->document.skipped = false;
    AsyncHTTP_Cancel(&catalog->document.fetch);
}

void Catalog_Skip(Catalog *catalog) {
    Check(catalog)->document.skipped = true;
}

bool Catalog_IsSkipped(Catalog *catalog) {
    return Check(catalog)->document.skipped;
}

bool Catalog_IsBusy(Catalog *catalog) {
    return AsyncHTTP_IsBusy(&Check(catalog)->document.fetch);
}

bool Catalog_IsDone(Catalog *catalog) {
    return Check(catalog)->document.skipped || RepositoryDocument_IsFetched(&catalog->document);
}

bool Catalog_IsSettled(Catalog *catalog) {
    return Check(catalog)->document.skipped || RepositoryDocument_IsSettled(&catalog->document);
}

bool Catalog_GetUpdatePath(Catalog *catalog) {
    return Check(catalog)->updatePath;
}

void Catalog_SetUpdatePath(Catalog *catalog, bool updatePath) {
    Check(catalog)->updatePath = updatePath;
}

void Catalog_SetReportErrors(Catalog *catalog, bool report) {
    AsyncHTTP_SetReportErrors(&Check(catalog)->document.fetch, report);
}

// The getters for id, metafile and config all read through here, so each answers null while a
// fetch is running.
Dictionary *Catalog_GetDocument(Catalog *catalog) {
    if (Catalog_IsBusy(catalog))
        return nullptr;
    return Unwrapped(catalog);
}

const char *Catalog_GetId(Catalog *catalog) {
    return Text(Catalog_GetDocument(catalog), "id");
}

const char *Catalog_GetMetaFile(Catalog *catalog) {
    return Text(Catalog_GetDocument(catalog), "metafile");
}

Dictionary *Catalog_GetConfig(Catalog *catalog) {
    Dictionary *document = Catalog_GetDocument(catalog);
    Dictionary *config = nullptr;
    return document != nullptr && Dictionary_GetDictionaryByKey(document, "config", &config) ? config : nullptr;
}

void Catalog_SetDocumentCallback(Catalog *catalog, void *user, CatalogDocumentFunction function) {
    Check(catalog)->documentUser = user;
    catalog->documentFunction = function;
}

void Catalog_GetStatus(Catalog *catalog, Dictionary *status) {
    AsyncHTTP_GetStatus(&Check(catalog)->document.fetch, status);
    // Written after the fetch's own entries, into the same dictionary.
    Dictionary_SetBooleanByKey(status, "updatePath", catalog->updatePath);
}

double Catalog_GetResumeTime(Catalog *catalog) {
    return Check(catalog)->document.fetch.resumeTime;
}

MeterPair *Catalog_GetMeter(Catalog *catalog) {
    return AsyncHTTP_GetMeters(&Check(catalog)->document.fetch);
}

void Catalog_SetCertStore(Catalog *catalog, CertStoreInterface *store) {
    AsyncHTTP_SetCertStore(&Check(catalog)->document.fetch, store);
}

void Catalog_SetMaxSize(Catalog *catalog, int32_t maxSize) {
    AsyncHTTP_SetMaxSize(&Check(catalog)->document.fetch, maxSize);
}

// Stores one callback, so a second call replaces the first instead of adding to it.
void Catalog_AddRetryCallback(Catalog *catalog, void *user, AsyncHTTPRetryFunction function) {
    Check(catalog)->retryUser = user;
    catalog->retryFunction = function;
}

void Catalog_SetEventQueue(Catalog *catalog, EventQueue *queue) {
    Check(catalog)->document.fetch.eventQueue = queue;
}

void Catalog_SetLogCallback(Catalog *catalog, void *user, StorageLogFunction function) {
    Check(catalog)->document.logUser = user;
    catalog->document.logFunction = function;
}

// With base "/cat", remote "b2" and local "b1", the update path gives "/cat/b2/b1/catalog.json".
// Once OnFailed has cleared updatePath, the same input gives "/cat/b2/catalog.json".
CatalogPlan Catalog_PlanRequest(Catalog *catalog, const CatalogRequestInput &input) {
    Check(catalog);
    CatalogPlan plan;
    const std::string &remote = input.remoteId;
    uint32_t type = 0;
    const char *base = nullptr;
    // A remote id that is already known makes the catalog unnecessary unless the caller insists on
    // one.
    bool skip = !remote.empty() && !input.requireCatalog;
    // A "catalog" key in the repository's configuration wins over the global one whatever its
    // type. A value that is not text, such as false, therefore switches the catalog off even when
    // "catalog.url" is set.
    if (!skip && input.configuration != nullptr && Dictionary_GetTypeByKey(input.configuration, "catalog", &type))
        skip = type != DictionaryType_String || !Dictionary_GetStringByKey(input.configuration, "catalog", &base);
    else if (!skip && (input.global == nullptr || !Dictionary_GetStringByPath(input.global, "catalog.url", &base)))
        skip = true;
    if (skip || base == nullptr)
        return plan;
    std::string url = base;
    bool updatePath = catalog->updatePath && input.allowUpdatePath;
    // A complete file URL needs no ids, so this comes before the remote id is required. The plan
    // keeps its defaults: no update path, errors reported.
    if (EndsWithJson(url)) {
        plan.action = CatalogAction::Start;
        plan.url = url;
        return plan;
    }
    if (remote.empty()) {
        plan.action = CatalogAction::ConfigError;
        plan.message = "Remote id required";
        return plan;
    }
    const std::string &local = input.localId;
    // Ids are checked before they become part of a URL. The local id is checked only when the
    // update path could use it, so an unfit one does not block a plain request.
    if (!MetaFile_IsSafeId(remote) || (updatePath && !local.empty() && !MetaFile_IsSafeId(local))) {
        plan.action = CatalogAction::Refused;
        return plan;
    }
    // The empty test guards back(), which is undefined on an empty string.
    if (url.empty() || url.back() != '/')
        url += '/';
    // Each id is encoded on its own and the slash added afterwards, so the separators stay
    // literal.
    url += URL_QueryEncode(remote) + "/";
    // Equal ids, compared without case, mean there is nothing to update from, so the plain catalog
    // is used. Error reporting is off for the update path because a missing catalog there is an
    // expected outcome with a fallback.
    if (updatePath && !local.empty() && !Str_EqualNoCase(local.c_str(), remote.c_str())) {
        url += URL_QueryEncode(local) + "/";
        plan.reportErrors = false;
    } else {
        updatePath = false;
    }
    plan.action = CatalogAction::Start;
    plan.url = url + "catalog.json";
    plan.updatePath = updatePath;
    return plan;
}

CatalogPlan Catalog_Request(Catalog *catalog, const CatalogRequestInput &input, bool authenticate) {
    CatalogPlan plan = Catalog_PlanRequest(catalog, input);
    switch (plan.action) {
    case CatalogAction::Skip:
        if (input.requireCatalog)
            RepositoryDocument_Log(&catalog->document, "Catalog not configured");
        // Skipping also drops the update path, so the status does not show one that is not in use.
        catalog->updatePath = false;
        Catalog_Skip(catalog);
        break;
    case CatalogAction::Start:
        // Must be set before the start, since OnFailed reads it to tell an update-path failure
        // from a plain one. Error reporting is set on each start too, or the false of an earlier
        // update-path request would carry over.
        catalog->updatePath = plan.updatePath;
        Catalog_SetReportErrors(catalog, plan.reportErrors);
        Catalog_Start(catalog, plan.url.c_str(), authenticate);
        break;
    // This case and the next start no fetch and set no skipped flag, so the caller has to act on
    // the returned plan.
    case CatalogAction::Refused:
        RepositoryDocument_Log(&catalog->document, "Refused id for a catalog path (%d)", WebError_InvalidContent);
        break;
    case CatalogAction::ConfigError:
        break;
    }
    return plan;
}
