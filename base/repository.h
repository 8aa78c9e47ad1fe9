// The content repository: one installed content tree kept in step with one remote build. It owns the alias, catalog
// and metafile documents, the storages and the step pipelines, and is driven by its owner's ticks on one thread.
#pragma once
#include <cstdint>
#include <string>

#include "base/storage.h"
#include "core/interop.h"

struct CertStoreInterface;
struct Dictionary;
struct EventQueue;
struct Repository;
struct StorageRequest;

constexpr uint32_t REPOSITORY_CLASS_ID = 0x8e5b0194;

// The largest decoded body of an alias, catalog or metafile document while no "<document>.limitSize" setting names
// another (0 there: no limit). A metafile of this size lists about a million files or two million pieces (terabytes
// at the default piece size), far beyond any build; a body that inflates past it is refused while it is decoded.
constexpr int32_t REPOSITORY_DOCUMENT_LIMIT = 64 * 1024 * 1024;
// The memory that the buffers of the pieces in flight may take together while the process-wide configuration's
// REPOSITORY_PIECE_MEMORY_KEY names no other; a server's catalog cannot raise it. As many requests run at once as
// their buffers fit in it (at least one), and a build whose single piece's buffer passes it is refused.
constexpr int64_t REPOSITORY_PIECE_MEMORY_LIMIT = 256 * 1024 * 1024;
constexpr const char *REPOSITORY_PIECE_MEMORY_KEY = "storage.pieceMemoryLimit";
// The key of the repository configuration (this machine's, never a catalog's "config") that lets link entries
// point outside the installed tree; false when absent.
constexpr const char *REPOSITORY_ALLOW_OUTSIDE_LINKS_KEY = "allowOutsideLinks";

// Action flags.
constexpr uint32_t REPOSITORY_ACTIONFLAG_SYNC = 0x01;
constexpr uint32_t REPOSITORY_ACTIONFLAG_REFRESH = 0x02;
constexpr uint32_t REPOSITORY_ACTIONFLAG_ACTIVE = 0x04;
constexpr uint32_t REPOSITORY_ACTIONFLAG_STOP = 0x08;
constexpr uint32_t REPOSITORY_ACTIONFLAG_ERASE = 0x10;

// State flags, recomputed on every tick.
constexpr uint32_t REPOSITORY_STATEFLAG_NOT_INSTALLED = 0x1;
constexpr uint32_t REPOSITORY_STATEFLAG_OUT_OF_DATE = 0x2;
constexpr uint32_t REPOSITORY_STATEFLAG_STALLED = 0x4;
constexpr uint32_t REPOSITORY_STATEFLAG_BUSY = 0x8;
constexpr uint32_t REPOSITORY_STATEFLAG_LOCAL_METAFILE = 0x10;
constexpr uint32_t REPOSITORY_STATEFLAG_REMOTE_ID = 0x20;
constexpr uint32_t REPOSITORY_STATEFLAG_LOCAL_READY = 0x40;
constexpr uint32_t REPOSITORY_STATEFLAG_REMOTE_METAFILE = 0x80;
constexpr uint32_t REPOSITORY_STATEFLAG_LOCAL_METAFILE_LOADING = 0x100;
constexpr uint32_t REPOSITORY_STATEFLAG_REMOTE_METAFILE_LOADING = 0x200;
constexpr uint32_t REPOSITORY_STATEFLAG_CATALOG = 0x400;
constexpr uint32_t REPOSITORY_STATEFLAG_CATALOG_LOADING = 0x800;
constexpr uint32_t REPOSITORY_STATEFLAG_ALIAS = 0x1000;
constexpr uint32_t REPOSITORY_STATEFLAG_ALIAS_LOADING = 0x2000;
constexpr uint32_t REPOSITORY_STATEFLAG_COPYING = 0x4000;
constexpr uint32_t REPOSITORY_STATEFLAG_PENDING = 0x20000;
constexpr uint32_t REPOSITORY_STATEFLAG_LOCAL_CLEANING = 0x40000;
constexpr uint32_t REPOSITORY_STATEFLAG_SYNC = 0x80000;
constexpr uint32_t REPOSITORY_STATEFLAG_REFRESH = 0x100000;
constexpr uint32_t REPOSITORY_STATEFLAG_PAUSED = 0x200000;
constexpr uint32_t REPOSITORY_STATEFLAG_ERASE = 0x400000;
constexpr uint32_t REPOSITORY_STATEFLAG_APPLYING = 0x800000;
constexpr uint32_t REPOSITORY_STATEFLAG_PENDING_CLEANING = 0x1000000;

// Error sources of the error policy and the last error.
enum RepositoryErrorSource : int32_t {
    RepositoryErrorSource_Unknown = 0,
    RepositoryErrorSource_Alias = 1,
    RepositoryErrorSource_Catalog = 2,
    RepositoryErrorSource_MetaFileLocal = 3,
    RepositoryErrorSource_MetaFileRemote = 4,
    RepositoryErrorSource_StorageLocal = 5,
    RepositoryErrorSource_StorageRemote = 6,
    RepositoryErrorSource_StorageDelta = 7,
    RepositoryErrorSource_StoragePending = 8,
    RepositoryErrorSource_Config = 9,
};

// Codes of the repository's own failures: configuration errors and stalls.
constexpr int32_t REPOSITORY_ERROR_CONFIG = WebError_HeaderCorrupt;
constexpr int32_t REPOSITORY_ERROR_STALL = 961;

typedef bool (*RepositoryAuthenticateFunction)(Repository *repository, void *user, const char *url, size_t length);
typedef void (*RepositoryExpandFunction)(Repository *repository, void *user, Dictionary *document);
typedef void (*RepositoryStateChangeFunction)(Repository *repository, void *user, uint32_t oldFlags, uint32_t newFlags);
// The back-off's random draws: any 32-bit value, reduced by the policy.
typedef uint32_t (*RepositoryRandomFunction)(void *user);

// ---- Object, configuration and action flags ----

// A new idle repository (stall time 30 s, pipelines idle), tracked by instance id; released with Class_Release.
Repository *Repository_Create();
// Checks the class tag; the repository.
Repository *Repository_Cast(void *object);
// Keeps an exact copy of the dictionary and reads its name; false (with a configuration error) without "repository".
bool Repository_Configure(Repository *repository, Dictionary *configuration);
// The process-wide configuration (borrowed, may be null) and the documents' body limits read from it; a limit it does
// not name stays REPOSITORY_DOCUMENT_LIMIT.
bool Repository_SetLimits(Repository *repository, Dictionary *global);
// The bytes one request's buffer takes for a piece of that size, and how many of the wanted requests fit in the
// budget together: at least one when one fits, 0 when a single piece's whole cost is over the budget.
int64_t Repository_GetPieceBufferBytes(int64_t pieceSize);
// The bytes a piece in flight holds at once when its stores hold it in those encodings (StorageRequestFlag bits):
// its buffer, and a copy of it as the input of inflating or delta decoding, and for a delta the source window too.
int64_t Repository_GetPieceCost(int64_t pieceSize, uint8_t storeFlags);
int32_t Repository_GetRequestsWithin(int64_t budget, int64_t pieceSize, int32_t wanted, uint8_t storeFlags = 0);
bool Repository_SetCertStore(Repository *repository, CertStoreInterface *store);
// The owner thread's queue: every completion and timed retry of the sub-objects runs there.
void Repository_SetEventQueue(Repository *repository, EventQueue *queue);
// The thread woken when a request returns to the pool, and the one action-flag changes from elsewhere are posted to.
bool Repository_SetOwnerThread(Repository *repository, uint32_t threadId);
bool Repository_SetLogCallback(Repository *repository, void *user, StorageLogFunction function);
bool Repository_SetAuthenticateCallback(Repository *repository, void *user, RepositoryAuthenticateFunction function);
bool Repository_SetExpandCallback(Repository *repository, void *user, RepositoryExpandFunction function);
bool Repository_SetStateChangeCallback(Repository *repository, void *user, RepositoryStateChangeFunction function);
// Replaces the back-off's generator (null: the repository's own).
bool Repository_SetRandomCallback(Repository *repository, void *user, RepositoryRandomFunction function);
// The time without a byte moving after which the repository counts as stalled (default 30 s); its transfers that stay
// silent that long are given up as timed out, for the error policy to try again. Set before the owner thread runs.
bool Repository_SetStallTime(Repository *repository, double seconds);
bool Repository_SetRequireCatalog(Repository *repository, bool require);
bool Repository_SetAllowUpdatePath(Repository *repository, bool allow);
bool Repository_SetAllowMask(Repository *repository, bool allow);
// May be called from any thread: off the owner thread the change is posted to the owner's queue.
bool Repository_SetActive(Repository *repository, bool active);
bool Repository_SetSync(Repository *repository, bool sync);
bool Repository_SetRefresh(Repository *repository, bool refresh);
bool Repository_SetErase(Repository *repository, bool erase);
// Requests the stop (once): clears active, sync, refresh and erase and stops every storage; true.
bool Repository_Stop(Repository *repository);
// Stop requested and neither busy, sync nor refresh in the state flags.
bool Repository_IsStopped(Repository *repository);
uint32_t Repository_GetActionFlags(Repository *repository);
// The installed build's id, or null.
const char *Repository_GetLocalId(Repository *repository);
// Records a configuration error (source Config, code 986), clears refresh, sync and erase and stops the pipelines.
void Repository_ConfigError(Repository *repository, const char *message);
// The authenticate callback's answer for the URL; true without a callback.
bool Repository_NeedsAuthentication(Repository *repository, const char *url);
void Repository_Log(Repository *repository, const char *format, ...);
// Logs only when a level is configured for "Repository".
void Repository_LogVerbose(Repository *repository, int32_t level, const char *format, ...);
bool Repository_IsLogEnabled(Repository *repository, int32_t level);
int32_t Repository_GetPendingRequestCount(Repository *repository);

// ---- Tick, state flags and flag clocks ----

// Recomputes the state flags, runs the phase edges and ticks the running pipeline; true.
bool Repository_Tick(Repository *repository);
uint32_t Repository_GetStateFlags(Repository *repository);
// Seconds the single state-flag bit was set while active, the running interval included.
double Repository_GetFlagTime(Repository *repository, uint32_t flag);
// The owner's loop body: flushes the queue, ticks, and, when the tick moved nothing, sleeps on the thread's wake
// signal until the next document's resume time (at most maxWaitMs); true while not stopped.
bool Repository_Pump(Repository *repository, uint32_t maxWaitMs);

// ---- Error policy ----

// Decides Reset, Retry or Ignore with the time of the next attempt (seconds of Time_GetMonotonic), records and logs the
// failure. count: earlier failures of the same item; index: piece or file index, -1 for documents. A failure that
// waiting cannot mend (a refused name, a missing or forbidden remote item, a refused password, a wrong scheme), a
// refused connection tried again at once, or a full disk after its attempts ends the work at the next tick, its
// cause naming `subject` (the file or URL; may be empty).
int32_t RepositoryErrorPolicy(Repository *repository, int32_t source, int32_t index, int32_t count, int32_t method,
                              int32_t code, int32_t codeEx, double *nextTime, const std::string &subject);
// The same without a subject.
int32_t RepositoryErrorPolicy(Repository *repository, int32_t source, int32_t index, int32_t count, int32_t method,
                              int32_t code, int32_t codeEx, double *nextTime);
// The copies' error callback; storageKind 0 remote, 1 local, 2 pending, 3 delta (others are fatal).
int32_t Repository_OnCopyError(void *user, Repository *repository, StorageRequest *request, uint8_t storageKind,
                               int32_t index, int32_t count, int32_t method, int32_t code, int32_t codeEx,
                               double *nextTime);
struct Catalog;
// The catalog's retry callback: an update-path miss turns the update path off (Ignore), else the policy (Catalog).
int32_t Repository_OnCatalogRetry(Catalog *catalog, Repository *repository, int32_t count, int32_t method, int32_t code,
                                  int32_t codeEx, double *nextTime);
// The text of a response id ("Reset", "Retry", "Ignore", else "Unknown") and of an error source.
const char *Repository_GetResponseName(int32_t response);
const char *Repository_GetErrorSourceName(int32_t source);

// ---- Status ----

// The remote metafile's id, the catalog's, the alias's, the configured one; empty when none.
std::string Repository_GetRemoteId(Repository *repository);
// Any out pointer may be null; true.
bool Repository_GetLastError(Repository *repository, int32_t *source, int32_t *index, int32_t *type, int32_t *code,
                             int32_t *codeEx);
// The cause, in words naming the file or URL, of a failure that no later attempt could mend and that ended the work;
// empty when none did.
std::string Repository_GetFailure(Repository *repository);
// The words for an error pair beside its numbers: the system's message for an OS error, our own for the network
// failures the user can act on (libcurl's for the others), the status text or error name otherwise.
std::string Repository_DescribeError(int32_t code, int32_t codeEx);
// The name that tells a network failure (a libcurl result) apart in the user's sentences: "ConnectionRefused",
// "HostNotResolved", "ProxyNotResolved", "TimedOut", "TlsHandshake", "Certificate", "UnsupportedScheme",
// "MalformedUrl", "TooManyRedirects", "NoAnswer", "ConnectionBroken"; "Other" for the rest.
const char *Repository_GetNetworkErrorName(int32_t curlCode);
// Clears the last error, the failure, the counters and the flag clocks, restarts the meters; true.
bool Repository_ResetStatistics(Repository *repository);
// The flags, ids, times and errors, and the documents' status; true.
bool Repository_GetStatus(Repository *repository, Dictionary *status);

// ---- Phases and meters, for the owner's progress ----

struct MeterPair;
// The pairs every local (disk) and remote (network) transfer of the repository is metered under.
MeterPair *Repository_GetLocalMeter(Repository *repository);
MeterPair *Repository_GetRemoteMeter(Repository *repository);
// Whether the sync has an apply phase (deltas through the pending storage) and whether its clean-up is enabled.
bool Repository_HasApplyCopy(Repository *repository);
bool Repository_IsCleanupEnabled(Repository *repository);
// Whether the copy, the apply copy, and the local and pending clean-ups have finished.
bool Repository_IsCopyDone(Repository *repository);
bool Repository_IsApplyDone(Repository *repository);
bool Repository_IsCleanDone(Repository *repository);

// ---- Script class ----

// The interop factory of "XJQ.Repository" (the only class it serves): attaches to the tracked repository of the
// instance id with a reference of its own; false, with a DEBUG line, for an id of anything else.
bool Repository_CreateScriptInstance(const char *className, char *instanceId, int32_t instanceIdSize, void *owner,
                                     InteropExecuteFunction ownerCallback, InteropInvokeFunction *invoke,
                                     InteropReleaseFunction *release, InteropProcessFunction *process,
                                     void **userContext);
// "setActive" (Boolean "active") sets the active flag and answers "returnValue" true; false for any other call.
bool Repository_InvokeScript(Repository *repository, Dictionary *call, Dictionary *result);
