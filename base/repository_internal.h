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
#include "core/bitfield.h"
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

// A metafile document: the metafile with its own fetch.
struct RepositoryMetaFile {
    MetaFile *metafile = nullptr;
};

// Settled: the fetch ended without error, or with a failure answered Ignore.
bool RepositoryMetaFile_IsSettled(RepositoryMetaFile *document);
bool RepositoryMetaFile_IsBusy(RepositoryMetaFile *document);
// Drops the parsed content and cancels the fetch.
void RepositoryMetaFile_Reset(RepositoryMetaFile *document);
// The id when a metafile was loaded; null otherwise.
const char *RepositoryMetaFile_GetId(RepositoryMetaFile *document);

constexpr int kStateFlagMaxBits = 32;

struct StorageCopy;
struct StorageCleanup;

// A slot of the request pool: the request it owns, when it may be handed out again, and whether a copy holds it.
struct RepositoryRequestSlot {
    StorageRequest *request = nullptr;
    double resumeTime = 0;
    bool active = false;
};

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
    StorageCopy *copy = nullptr;
    StorageCopy *applyCopy = nullptr;
    StorageCleanup *cleanupLocal = nullptr;
    StorageCleanup *cleanupPending = nullptr;
    BitField mask;
    std::vector<RepositoryRequestSlot> requests;
    uint8_t copyFlags = 0;
    double commitRetryTime = 0;
    double saveRetryTime = 0;
    int32_t saveFailures = 0; // failed saves of the local metafile in this step
    RepositoryMetaFile localMetaFile, remoteMetaFile;
    // The build that the state file records an update to (empty: none recorded): while it is another build than the
    // local metafile names, the tree is between the two.
    std::string updating;
    // This run takes up an update that an earlier one left between builds: the files of the tree under way may hold
    // pieces of another build than either, so no piece is taken as in place from the metafiles alone.
    bool resumesUpdate = false;
    std::atomic<uint32_t> ownerThread{0};
    std::atomic<uint32_t> actionFlags{0};
    uint32_t stateFlags = 0;
    uint32_t timedFlags = 0;
    int32_t deltaFailures = 0;
    int32_t errorCount = 0;
    int32_t lastErrorSource = 0, lastErrorIndex = 0, lastErrorType = 0, lastErrorCode = 0, lastErrorCodeEx = 0;
    // A failure that no later attempt can mend: its cause in words, naming the file or URL (empty while none), and
    // whether the next tick has still to end the work for it.
    std::string failure;
    bool failureDue = false;
    bool diskFullSaid = false; // the full disk was reported with its free and missing space
    double activeSince = NAN;
    double eraseRetryTime = 0;
    double stallTime = 30;
    int64_t meteredBytes = 0; // the bytes of both meter pairs at the last look
    double meteredTime = 0;   // when that count last changed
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
// The sub-objects' log callback: a DEBUG line under the repository's name.
void Repository_PrintLine(void *user, const char *format, ...);
// The time of the repository clock.
double Repository_Now();
// Whole seconds without a byte after which one of the repository's transfers is given up: its stall time.
uint32_t Repository_GetSilenceLimit(Repository *repository);
// A random draw of the replaceable generator.
uint32_t Repository_Random(Repository *repository);
bool Repository_SetActionFlags(Repository *repository, uint32_t flags);
bool Repository_IsBusy(Repository *repository);

// Ends the running phases and clears the phase action flags (a configuration error or a failure that cannot pass).
void Repository_EndPhases(Repository *repository);
// Ends the work for a failure that no later attempt can mend (at the next tick): the cause is logged and kept.
void Repository_Fail(Repository *repository, const std::string &cause);

// The budget for the buffers of the pieces in flight: the global configuration's, else the default.
int64_t Repository_GetPieceMemoryLimit(Repository *repository);
// Ends the work for the remote metafile at the URL whose single piece's buffer is over the budget, naming both.
void Repository_RefusePieceSize(Repository *repository, const std::string &url, int64_t pieceSize, int64_t budget,
                                int64_t cost);

// The file beside the state file that records an update under way (the build it installs); empty without a state file.
std::string Repository_GetUpdateRecordPath(Repository *repository);
// Reads that record into updating: empty when there is none.
void Repository_LoadUpdateRecord(Repository *repository);
// The state file records an update to another build than the one it names: the tree is between builds.
bool Repository_IsBetweenBuilds(Repository *repository);

// The Refresh pipeline's steps, in order.
void RepositoryRefresh_Build(Repository *repository, RepositoryPipeline *pipeline);
// The Refresh pipeline's first step (the local metafile), which Erase starts with too.
const RepositoryStepOps *RepositoryRefresh_LocalMetaFileOps();
// The Synchronize and Erase pipelines' steps, in order.
void RepositorySync_Build(Repository *repository, RepositoryPipeline *pipeline);
void RepositoryErase_Build(Repository *repository, RepositoryPipeline *pipeline);
// Creates the copies and clean-ups with the repository's callbacks; frees them and the request pool.
void RepositorySync_Init(Repository *repository);
void RepositorySync_Destroy(Repository *repository);
// Cancels both copies (with copies set) and both clean-ups.
void RepositorySync_Cancel(Repository *repository, bool copies);
// Forgets the copies' last run and clears every pooled request's pieces.
void RepositorySync_ResetPhase(Repository *repository);
// A copy or a clean-up is running.
bool RepositorySync_IsRunning(Repository *repository);
// The copying, applying, pending and cleaning state bits.
uint32_t RepositorySync_StateFlags(Repository *repository);
// Adds the copies', clean-ups', storages' and pool's keys to the status.
void RepositorySync_GetStatus(Repository *repository, Dictionary *status);
// The copy configuration and the erase configuration; false after logging why.
bool Repository_ApplyConfig(Repository *repository);
bool Repository_ApplyEraseConfig(Repository *repository);
bool Repository_AddRemoteConnection(Repository *repository, Dictionary *working, Dictionary *connection,
                                    bool *offersDeltas);
bool Repository_AddRemoteStorage(Repository *repository, Dictionary *connection, bool *offersDeltas);
// Resizes the request pool: surplus first slots are freed, the others made inactive, new ones ready now.
void Repository_SetRequestCount(Repository *repository, int32_t count);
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
