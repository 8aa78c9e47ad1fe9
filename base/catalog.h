// The catalog document: the remote build's id, where its metafile is and the provider's part of the copy
// configuration, fetched over the asynchronous document fetch; the URL rules of a repository's catalog request with
// the update-path catalog and its fallback to the plain one.
#pragma once

#include <string>

#include "base/alias.h"

constexpr uint32_t CATALOG_CLASS_ID = 0x3d6b14c8;

struct Catalog;
// Called with every parsed document before it is checked (the repository expands its macros there).
typedef void (*CatalogDocumentFunction)(Catalog *catalog, void *user, Dictionary *document);

struct Catalog {
    Class header;
    RepositoryDocument document;
    bool updatePath = true;
    void *documentUser = nullptr;
    CatalogDocumentFunction documentFunction = nullptr;
    void *retryUser = nullptr;
    AsyncHTTPRetryFunction retryFunction = nullptr;
};

Catalog *Catalog_Create();
// Clears skipped and starts the fetch; false when one is running.
bool Catalog_Start(Catalog *catalog, const char *url, bool authenticate);
// Sets the update path again, clears skipped, cancels the fetch.
void Catalog_Cancel(Catalog *catalog);
void Catalog_Skip(Catalog *catalog);
bool Catalog_IsSkipped(Catalog *catalog);
bool Catalog_IsBusy(Catalog *catalog);
// Skipped, or fetched without error.
bool Catalog_IsDone(Catalog *catalog);
// Skipped, or ended without error or with a failure answered Ignore.
bool Catalog_IsSettled(Catalog *catalog);
bool Catalog_GetUpdatePath(Catalog *catalog);
void Catalog_SetUpdatePath(Catalog *catalog, bool updatePath);
// Whether the fetch's failures are reported as web errors.
void Catalog_SetReportErrors(Catalog *catalog, bool report);
// Null while the fetch runs, else the parsed document unwrapped (owned by the catalog).
Dictionary *Catalog_GetDocument(Catalog *catalog);
// "id" and "metafile" of the document; null when absent.
const char *Catalog_GetId(Catalog *catalog);
const char *Catalog_GetMetaFile(Catalog *catalog);
// The document's "config" object, or null.
Dictionary *Catalog_GetConfig(Catalog *catalog);
void Catalog_SetDocumentCallback(Catalog *catalog, void *user, CatalogDocumentFunction function);
// The fetch status plus "updatePath".
void Catalog_GetStatus(Catalog *catalog, Dictionary *status);
double Catalog_GetResumeTime(Catalog *catalog);
MeterPair *Catalog_GetMeter(Catalog *catalog);
void Catalog_SetCertStore(Catalog *catalog, CertStoreInterface *store);
void Catalog_SetMaxSize(Catalog *catalog, int32_t maxSize);
// The owner's retry callback. A failure of an update-path request that means the catalog does not exist never
// reaches it: the update path is cleared and the failure answered Ignore, so the next request is the plain one.
void Catalog_AddRetryCallback(Catalog *catalog, void *user, AsyncHTTPRetryFunction function);
void Catalog_SetEventQueue(Catalog *catalog, EventQueue *queue);
void Catalog_SetLogCallback(Catalog *catalog, void *user, StorageLogFunction function);

// True for the failures that mean the catalog does not exist: a missing file (964 with an OS error of kind
// Missing), libcurl's file error (994, 37) and HTTP 404.
bool Catalog_IsMissing(int32_t code, int32_t codeEx);

// What a repository's catalog request knows.
struct CatalogRequestInput {
    std::string remoteId;      // R; empty when unknown
    std::string localId;       // L; empty when unknown
    Dictionary *configuration; // the repository's configuration ("catalog")
    Dictionary *global;        // the global configuration ("catalog.url")
    bool requireCatalog;
    bool allowUpdatePath; // allowMask or allowUpdatePath
};

enum class CatalogAction {
    Skip,        // no catalog (skipped)
    Start,       // fetched from url
    ConfigError, // a configuration error with the message: "Remote id required"
    Refused,     // an id that cannot be a path segment (976)
};

struct CatalogPlan {
    CatalogAction action = CatalogAction::Skip;
    std::string url;
    bool updatePath = false;
    bool reportErrors = true;
    std::string message;
};

// Decides the catalog request from the catalog's update path and the input, without changing anything: the
// configuration's "catalog" text (or "catalog.url"), a ".json" base fetched as it is, else base/R/catalog.json or,
// for the update path, base/R/L/catalog.json (R and L each one percent-encoded path segment).
CatalogPlan Catalog_PlanRequest(Catalog *catalog, const CatalogRequestInput &input);
// Plans and carries out the request (skip, or update path, error reporting and start with the authentication
// answer); the plan.
CatalogPlan Catalog_Request(Catalog *catalog, const CatalogRequestInput &input, bool authenticate);
