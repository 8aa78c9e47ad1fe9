// The alias document: repository names mapped to remote build ids, fetched over the asynchronous document fetch;
// the alias keeps the id found under its name. Also the document record the alias and the catalog share: the fetch
// set up for JSON, its log route, and the skipped and settled states.
#pragma once

#include <cstdarg>
#include <string>

#include "base/storage.h"
#include "core/core-class.h"
#include "net/asynchttp.h"

constexpr uint32_t ALIAS_CLASS_ID = 0x8a67bdea;

// A fetched repository document: the fetch (JSON, the web cache store of its name when one exists) and its log route.
struct RepositoryDocument {
    AsyncHTTP fetch;
    void *logUser = nullptr;
    StorageLogFunction logFunction = nullptr;
    const char *logName = "";
    bool skipped = false;
    // The rule the last fetched document broke, naming the member; empty when it was taken or failed otherwise.
    std::string refusal;
};

// Sets the document record up: its fetch for JSON bodies, the web cache store of that name when it exists, the name
// of its log lines, the completion function with the owner as user.
void RepositoryDocument_Init(RepositoryDocument *document, const char *cacheName, const char *logName, void *owner,
                             AsyncHTTPCompletionFunction completion);
void RepositoryDocument_Destroy(RepositoryDocument *document);
// Writes a line through the log callback, or without one to the program log at DEBUG level.
void RepositoryDocument_Log(RepositoryDocument *document, const char *format, ...);
// The object a fetched document is read through (Dictionary_Unwrap), or null with the document's refusal set when
// the document is no JSON object.
Dictionary *RepositoryDocument_Object(RepositoryDocument *document, Dictionary *parsed);
// Whether the member, when present, is of the type (a DictionaryType), and a required text not empty; when it is
// absent, whether it may be. False with the document's refusal set naming the member and the rule it broke.
bool RepositoryDocument_CheckMember(RepositoryDocument *document, Dictionary *object, const char *key, uint32_t type,
                                    bool required);
// Whether the text can be a build id (non-empty, one path segment); false with the document's refusal set.
bool RepositoryDocument_CheckId(RepositoryDocument *document, const char *id);
// Refuses the document for the rule, naming the member: sets its refusal and logs it; false.
bool RepositoryDocument_Refuse(RepositoryDocument *document, const char *rule, const std::string &member);
// Ended without error.
bool RepositoryDocument_IsFetched(RepositoryDocument *document);
// Ended without error, or with a failure that the retry callback answered Ignore.
bool RepositoryDocument_IsSettled(RepositoryDocument *document);

struct Alias {
    Class header;
    RepositoryDocument document;
    std::string name;
    std::string remoteId;
};

Alias *Alias_Create();
// The repository name to look up.
void Alias_SetName(Alias *alias, const char *name, size_t length);
// Clears skipped and starts the fetch; false when one is running. A document that is no JSON object, or that maps the
// name to anything but an id (a non-empty text that is one path segment), is refused (976, the refusal naming the
// rule); one that lacks the name fails with 976 and no refusal, as the server may be adding the build.
bool Alias_Start(Alias *alias, const char *url, bool authenticate);
// Clears the remote id and skipped and cancels the fetch.
void Alias_Cancel(Alias *alias);
void Alias_Skip(Alias *alias);
bool Alias_IsBusy(Alias *alias);
// Skipped, or fetched without error.
bool Alias_IsDone(Alias *alias);
// Skipped, or ended without error or with a failure answered Ignore.
bool Alias_IsSettled(Alias *alias);
bool Alias_IsSkipped(Alias *alias);
// The id found under the name; empty until found.
std::string Alias_GetRemoteId(Alias *alias);
double Alias_GetResumeTime(Alias *alias);
MeterPair *Alias_GetMeter(Alias *alias);
// "errorCount", "errorCode", "errorCodeEx", "resumeTime" and "digest" when set.
void Alias_GetStatus(Alias *alias, Dictionary *status);
void Alias_SetCertStore(Alias *alias, CertStoreInterface *store);
void Alias_SetMaxSize(Alias *alias, int32_t maxSize);
void Alias_AddRetryCallback(Alias *alias, void *user, AsyncHTTPRetryFunction function);
void Alias_SetEventQueue(Alias *alias, EventQueue *queue);
void Alias_SetLogCallback(Alias *alias, void *user, StorageLogFunction function);
