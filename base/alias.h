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
};

// Sets the document record up: its fetch for JSON bodies, the web cache store of that name when it exists, the name
// of its log lines, the completion function with the owner as user.
void RepositoryDocument_Init(RepositoryDocument *document, const char *cacheName, const char *logName, void *owner,
                             AsyncHTTPCompletionFunction completion);
void RepositoryDocument_Destroy(RepositoryDocument *document);
// Writes a line through the log callback, or without one to the program log at DEBUG level.
void RepositoryDocument_Log(RepositoryDocument *document, const char *format, ...);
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
// Clears skipped and starts the fetch; false when one is running.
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
