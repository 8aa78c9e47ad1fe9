// The alias document and the fetched-document record it shares with the catalog.
#include "base/alias.h"

#include "base/metafile.h"

#include "core/check.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/output.h"
#include "net/url.h"
#include "net/webcachestore.h"

// Reads one repository document at a time and keeps from it the build id stored under the alias's
// name. The RepositoryDocument functions hold the steps shared with the catalog: set up a fetch,
// check the shape of its result, and record and log a refusal. Alias_Start clears the last outcome
// and starts the fetch; its completion runs OnFetched, which has Found check the document and take
// the id. Skipping is only a flag beside the fetch, and the done and settled queries look at it
// first. Set the name before the fetch can complete, as Found reads it then.
void RepositoryDocument_Init(RepositoryDocument *document, const char *cacheName, const char *logName, void *owner,
                             AsyncHTTPCompletionFunction completion) {
    AsyncHTTP_Create(&document->fetch);
    AsyncHTTP_SetFormat(&document->fetch, ASYNCHTTP_FORMAT_JSON);
    document->fetch.cacheStore = WebCacheStore_Find(cacheName);
    AsyncHTTP_AddCompletionCallback(&document->fetch, owner, completion);
    document->logName = logName;
}

// Called from the owner's delete function while the owner's memory is still valid, because the
// fetch is embedded in the record.
void RepositoryDocument_Destroy(RepositoryDocument *document) {
    AsyncHTTP_Reset(&document->fetch, true);
    AsyncHTTP_Destroy(&document->fetch);
}

void RepositoryDocument_Log(RepositoryDocument *document, const char *format, ...) {
    va_list args;
    va_start(args, format);
    StorageLog_WriteV(document->logUser, document->logFunction, LOG_LEVEL_DEBUG, document->logName, format, args);
    va_end(args);
}

// The constant false lets a check end in "|| RepositoryDocument_Refuse(...)", so failing and
// recording the reason are one expression. User info is cut from the URL first, since it can carry
// a name and password that must not reach the log.
bool RepositoryDocument_Refuse(RepositoryDocument *document, const char *rule, const std::string &member) {
    document->refusal = MetaFile_FormatRefusal(rule, member);
    RepositoryDocument_Log(document, "Invalid content (%s): %s",
                           Output_Url(URL_WithoutUserInfo(document->fetch.url)).c_str(), document->refusal.c_str());
    return false;
}

Dictionary *RepositoryDocument_Object(RepositoryDocument *document, Dictionary *parsed) {
    // A missing parse result becomes a null object here and takes the same refusal path as a root
    // of the wrong kind.
    Dictionary *object = parsed != nullptr ? Dictionary_Unwrap(parsed) : nullptr;
    // A root the unwrap left as it was is an object only when each of its items has a name: a lone keyless scalar
    // or list is the document itself.
    bool named = object != nullptr;
    DictionaryItem *item = nullptr;
    // A root with no items never enters the loop, so it is returned as an object; a missing member
    // is then for the caller's own checks to find. The first item without a key ends the walk.
    for (bool more = named && Dictionary_GetFirstItem(object, &item); more && named;
         more = Dictionary_GetNextItem(object, item, &item)) {
        const char *key = nullptr;
        named = Dictionary_GetItemKey(object, item, &key) && key != nullptr;
    }
    if (named)
        return object;
    RepositoryDocument_Refuse(document, DOCUMENT_RULE_NOT_OBJECT, {});
    return nullptr;
}

// Null and empty are ruled out before MetaFile_IsSafeId sees the text. The refusal turns null into
// "" because a std::string must not be built from a null pointer.
bool RepositoryDocument_CheckId(RepositoryDocument *document, const char *id) {
    return (id != nullptr && *id != '\0' && MetaFile_IsSafeId(id)) ||
           RepositoryDocument_Refuse(document, DOCUMENT_RULE_UNSAFE_ID, id != nullptr ? id : "");
}

bool RepositoryDocument_CheckMember(RepositoryDocument *document, Dictionary *object, const char *key, uint32_t type,
                                    bool required) {
    uint32_t found = DictionaryType_Unknown;
    // Absence is settled before the type: a missing optional member passes, a missing required one
    // is refused.
    if (!Dictionary_GetTypeByKey(object, key, &found))
        return !required || RepositoryDocument_Refuse(document, DOCUMENT_RULE_MISSING, key);
    if (found != type)
        return RepositoryDocument_Refuse(document, DOCUMENT_RULE_WRONG_TYPE, key);
    const char *text = nullptr;
    // Only a required string must have content. For example, a required "id" of "" is refused as
    // empty, while an optional string of "" passes on its type alone.
    return !required || type != DictionaryType_String ||
           (Dictionary_GetStringByKey(object, key, &text) && text != nullptr && *text != '\0') ||
           RepositoryDocument_Refuse(document, DOCUMENT_RULE_EMPTY, key);
}

bool RepositoryDocument_IsFetched(RepositoryDocument *document) {
    return AsyncHTTP_Succeeded(&document->fetch);
}

bool RepositoryDocument_IsSettled(RepositoryDocument *document) {
    return !AsyncHTTP_IsBusy(&document->fetch) && document->fetch.finished;
}

namespace {

// Hands the checked pointer back so a call can be chained on it; the statements that follow in the
// same function rely on that first check.
Alias *Check(Alias *alias) {
    CHECK_POINTER(alias);
    CHECK_TAG(alias, ALIAS_CLASS_ID, alias->header.ClassId);
    return alias;
}

// Class_Construct registers this as the destructor. The record goes before the delete, as it lies
// inside the alias.
void DeleteAlias(void **object) {
    auto *alias = static_cast<Alias *>(*object);
    RepositoryDocument_Destroy(&alias->document);
    delete alias;
    *object = nullptr;
}

// The id under the alias's name: true when it is found and taken; false with the refusal set for a document of the
// wrong shape, or without one when the name is missing.
bool Found(Alias *alias, Dictionary *parsed, const std::string &url) {
    Dictionary *document = RepositoryDocument_Object(&alias->document, parsed);
    if (document == nullptr)
        return false;
    // Tested before RepositoryDocument_CheckMember, which would set a refusal for an absent
    // required member. Here the absence is only logged, so the refusal stays empty and callers can
    // tell "not there yet" from "malformed".
    if (!Dictionary_HasKey(document, alias->name.c_str())) {
        RepositoryDocument_Log(&alias->document, "Unable to locate alias %s in %s", alias->name.c_str(),
                               Output_Url(URL_WithoutUserInfo(url)).c_str());
        return false;
    }
    const char *id = nullptr;
    if (!RepositoryDocument_CheckMember(&alias->document, document, alias->name.c_str(), DictionaryType_String, true) ||
        !Dictionary_GetStringByKey(document, alias->name.c_str(), &id) || !RepositoryDocument_CheckId(&alias->document, id))
        return false;
    // Reached only when every check has passed. The string takes its own copy, so the id does not
    // depend on the parsed document. A later fetch that fails leaves this id in place;
    // Alias_Cancel clears it.
    alias->remoteId = id;
    return true;
}

// Both kinds of failure end in the same error code; only the record's refusal text tells them
// apart.
bool OnFetched(AsyncHTTP *fetch, void *user, int32_t *code, int32_t *codeEx) {
    Alias *alias = Check(static_cast<Alias *>(user));
    if (Found(alias, AsyncHTTP_GetResult(fetch), fetch->url))
        return true;
    *code = WebError_InvalidContent;
    *codeEx = 0;
    return false;
}

} // namespace

Alias *Alias_Create() {
    auto *alias = new Alias{};
    Class_Construct(alias, ALIAS_CLASS_ID, DeleteAlias);
    // The alias's own address is the completion's user pointer, so the object must stay where it
    // was allocated.
    RepositoryDocument_Init(&alias->document, "alias", "Alias", alias, OnFetched);
    return alias;
}

// The length is explicit, so the name need not end in a null character.
void Alias_SetName(Alias *alias, const char *name, size_t length) {
    Check(alias)->name.assign(name, length);
}

bool Alias_Start(Alias *alias, const char *url, bool authenticate) {
    // Both resets come before the fetch is asked to start, so they happen even when it answers
    // false.
    Check(alias)->document.skipped = false;
    alias->document.refusal.clear();
    return AsyncHTTP_Start(&alias->document.fetch, url, authenticate);
}

// The refusal text survives a cancel and is cleared by the next Alias_Start.
void Alias_Cancel(Alias *alias) {
    Check(alias)->remoteId.clear();
    alias->document.skipped = false;
    AsyncHTTP_Cancel(&alias->document.fetch);
}

// Sets the flag only: a running fetch goes on, yet Alias_IsDone and Alias_IsSettled answer true
// from now on.
void Alias_Skip(Alias *alias) {
    Check(alias)->document.skipped = true;
}

bool Alias_IsBusy(Alias *alias) {
    return AsyncHTTP_IsBusy(&Check(alias)->document.fetch);
}

bool Alias_IsDone(Alias *alias) {
    return Check(alias)->document.skipped || RepositoryDocument_IsFetched(&alias->document);
}

bool Alias_IsSettled(Alias *alias) {
    return Check(alias)->document.skipped || RepositoryDocument_IsSettled(&alias->document);
}

bool Alias_IsSkipped(Alias *alias) {
    return Check(alias)->document.skipped;
}

std::string Alias_GetRemoteId(Alias *alias) {
    return Check(alias)->remoteId;
}

double Alias_GetResumeTime(Alias *alias) {
    return Check(alias)->document.fetch.resumeTime;
}

MeterPair *Alias_GetMeter(Alias *alias) {
    return AsyncHTTP_GetMeters(&Check(alias)->document.fetch);
}

void Alias_GetStatus(Alias *alias, Dictionary *status) {
    AsyncHTTP_GetStatus(&Check(alias)->document.fetch, status);
}

void Alias_SetCertStore(Alias *alias, CertStoreInterface *store) {
    AsyncHTTP_SetCertStore(&Check(alias)->document.fetch, store);
}

void Alias_SetMaxSize(Alias *alias, int32_t maxSize) {
    AsyncHTTP_SetMaxSize(&Check(alias)->document.fetch, maxSize);
}

void Alias_AddRetryCallback(Alias *alias, void *user, AsyncHTTPRetryFunction function) {
    AsyncHTTP_AddRetryCallback(&Check(alias)->document.fetch, user, function);
}

void Alias_SetEventQueue(Alias *alias, EventQueue *queue) {
    Check(alias)->document.fetch.eventQueue = queue;
}

void Alias_SetLogCallback(Alias *alias, void *user, StorageLogFunction function) {
    Check(alias)->document.logUser = user;
    alias->document.logFunction = function;
}
