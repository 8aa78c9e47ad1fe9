// The repository's record and its step pipelines, shared by the repository's own source files only.
#pragma once
#include <array>
#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/alias.h"
#include "base/catalog.h"
#include "base/metafile.h"
#include "base/repository.h"
#include "base/storage.h"
#include "base/storagedelta.h"
#include "core/core-class.h"
#include "core/meter.h"
#include "net/asynchttp.h"

struct RepositoryPipeline;

// A step of a pipeline: destroy, start, tick and stop, in this order; start, tick and stop may be null.
struct RepositoryStepOps {
    void (*destroy)(struct RepositoryStep *step);
    void (*start)(RepositoryPipeline *pipeline, struct RepositoryStep *step);
    void (*tick)(RepositoryPipeline *pipeline, struct RepositoryStep *step);
    void (*stop)(RepositoryPipeline *pipeline, struct RepositoryStep *step);
};

struct RepositoryStep {
    const RepositoryStepOps *ops = nullptr;
    Repository *repository = nullptr;
    std::string url; // the alias step's URL
};

struct RepositoryPipeline {
    Repository *repository = nullptr;
    const char *name = "";
    double tickTime = 0;
    int32_t current = -1;
    std::vector<RepositoryStep *> steps;
};

// Moves to the step (an index outside the list: idle), stopping the current one and starting the new one.
void RepositoryPipeline_GoTo(RepositoryPipeline *pipeline, int32_t index);
void RepositoryPipeline_Next(RepositoryPipeline *pipeline);
// Ticks the current step with the time of this tick.
void RepositoryPipeline_Tick(RepositoryPipeline *pipeline);
void RepositoryPipeline_Destroy(RepositoryPipeline *pipeline);
bool RepositoryPipeline_IsIdle(const RepositoryPipeline *pipeline);

// A metafile document: the fetch of its body (no parsing by the fetch) and the metafile read from it.
struct RepositoryMetaFile {
    AsyncHTTP fetch;
    MetaFile *metafile = nullptr;
    bool loaded = false; // the last fetch gave a metafile
};

// Settled: the fetch ended without error, or with a failure answered Ignore.
bool RepositoryMetaFile_IsSettled(RepositoryMetaFile *document);
bool RepositoryMetaFile_IsBusy(RepositoryMetaFile *document);
// Drops the parsed content and cancels the fetch.
void RepositoryMetaFile_Reset(RepositoryMetaFile *document);
// The id when a metafile was loaded; null otherwise.
const char *RepositoryMetaFile_GetId(RepositoryMetaFile *document);

constexpr int kStateFlagMaxBits = 32;

struct Repository {
    Class header;
    void *logUser = nullptr;
    StorageLogFunction logFunction = nullptr;
    std::vector<Storage *> remoteStorages;
    RepositoryPipeline refresh, sync, erase;
    EventQueue *eventQueue = nullptr;
    // What another thread reads to hand a change to the owner.
    std::atomic<EventQueue *> postQueue{nullptr};
    Dictionary *global = nullptr;
    Dictionary *configuration = nullptr;
    Alias *alias = nullptr;
    Catalog *catalog = nullptr;
    Storage local, pending;
    StorageDelta *delta = nullptr;
    MeterPair localMeters, remoteMeters;
    RepositoryMetaFile localMetaFile, remoteMetaFile;
    std::atomic<uint32_t> ownerThread{0};
    std::atomic<uint32_t> actionFlags{0};
    uint32_t stateFlags = 0;
    uint32_t timedFlags = 0;
    int32_t deltaFailures = 0;
    int32_t errorCount = 0;
    int32_t lastErrorSource = 0, lastErrorIndex = 0, lastErrorType = 0, lastErrorCode = 0, lastErrorCodeEx = 0;
    double activeSince = NAN;
    double eraseRetryTime = 0;
    double stallTime = 30;
    std::array<double, kStateFlagMaxBits> flagStart{};
    std::array<double, kStateFlagMaxBits> flagTime{};
    std::string configuredRemoteId;
    std::string name;
    bool metafileSave = true;
    bool hasLocalMetafile = false;
    bool configured = false;
    bool cleanup = true;
    bool requireCatalog = true;
    bool allowUpdatePath = true;
    bool allowMask = false;
    bool apply = false;
    bool progressed = false; // the last tick changed the flags or moved a pipeline
    void *authenticateUser = nullptr;
    RepositoryAuthenticateFunction authenticate = nullptr;
    void *stateChangeUser = nullptr;
    RepositoryStateChangeFunction stateChange = nullptr;
    void *expandUser = nullptr;
    RepositoryExpandFunction expand = nullptr;
    void *randomUser = nullptr;
    RepositoryRandomFunction random = nullptr;
    std::minstd_rand generator;
};

Repository *Repository_Check(Repository *repository);
// The time of the repository clock.
double Repository_Now();
// A random draw of the replaceable generator.
uint32_t Repository_Random(Repository *repository);
bool Repository_SetActionFlags(Repository *repository, uint32_t flags);
bool Repository_IsBusy(Repository *repository);

// The Refresh pipeline's steps, in order.
void RepositoryRefresh_Build(Repository *repository, RepositoryPipeline *pipeline);
// A one-step pipeline whose step clears the action flag (the pipelines of the phases still to come).
void RepositoryPipeline_BuildFinish(Repository *repository, RepositoryPipeline *pipeline, uint32_t actionFlag);
// Runs the catalog request with the repository's ids and switches.
void Repository_RequestCatalog(Repository *repository);
// The retry callbacks of the documents.
int32_t Repository_OnAliasRetry(AsyncHTTP *fetch, void *user, int32_t count, int32_t phase, int32_t code,
                                int32_t codeEx, double *resume);
int32_t Repository_OnCatalogFetchRetry(AsyncHTTP *fetch, void *user, int32_t count, int32_t phase, int32_t code,
                                       int32_t codeEx, double *resume);
int32_t Repository_OnLocalMetaFileRetry(AsyncHTTP *fetch, void *user, int32_t count, int32_t phase, int32_t code,
                                        int32_t codeEx, double *resume);
int32_t Repository_OnRemoteMetaFileRetry(AsyncHTTP *fetch, void *user, int32_t count, int32_t phase, int32_t code,
                                         int32_t codeEx, double *resume);
