// A storage connection of the content repository: the back end chosen by the connection's type, the flags that say
// how pieces are held there, counters, meters, the content password, and the operations (read, write, erase,
// complete file) that run as chains of steps on a small thread pool and complete on the owner's event queue.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/metafile.h"
#include "base/storagerequest.h"
#include "core/callback.h"
#include "core/core-class.h"
#include "core/meter.h"
#include "net/webget.h"

constexpr uint32_t STORAGE_CLASS_ID = 0xe9acbc51;
constexpr uint32_t STORAGEFORMAT_CLASS_ID = 0x42049fba;
constexpr uint32_t STORAGECHALLENGE_CLASS_ID = 0xe309a329;
constexpr uint32_t STORAGECOMPLETEEVENT_CLASS_ID = 0x0f2f73fb;
constexpr uint32_t STORAGECALLBACKEVENT_CLASS_ID = 0x043ba395;

// Results of operations: (code, detail), (0, 0) for success; the codes of the shared web error table
// (WebErrorCode), and 501.
constexpr int32_t STORAGE_ERROR_NOT_IMPLEMENTED = 501;
// A bit a back end's configure sets in the caller's result word: the storage holds nothing yet.
constexpr uint32_t STORAGE_CONFIGURE_EMPTY = 0x1;
// Details of 989 beside the decipher results of storagerequest.h.
constexpr int32_t STORAGE_DETAIL_STOPPED = 1;
constexpr int32_t STORAGE_DETAIL_CANCELLED = 9;
// A password was given and refused, and the request for another was cancelled.
constexpr int32_t STORAGE_DETAIL_PASSWORD_REFUSED = 10;
// No memory for a piece's buffer: the value the decipher step gives for the same want.
constexpr int32_t STORAGE_DETAIL_NO_MEMORY = STORAGE_DECRYPT_NO_MEMORY;

// The answers of an error callback of the copies and clean-ups (and of the repository's error policy).
constexpr int32_t STORAGE_RESPONSE_RESET = 3;
constexpr int32_t STORAGE_RESPONSE_RETRY = 4;
constexpr int32_t STORAGE_RESPONSE_IGNORE = 5;

// The thread pool of every storage.
constexpr int32_t STORAGE_POOL_MIN_THREADS = 1;
constexpr int32_t STORAGE_POOL_MAX_THREADS = 4;

// Name templates of stored pieces and deltas: the global configuration keys and the defaults the workflow
// application gives them.
constexpr const char *STORAGE_PIECE_FORMAT_KEY = "storage.pieceFormat";
constexpr const char *STORAGE_DELTA_FORMAT_KEY = "storage.deltaFormat";
constexpr const char *STORAGE_DEFAULT_PIECE_FORMAT = "pieces/{subString:0,2,{targetDigest}}/{targetDigest}.vexelpiece";
constexpr const char *STORAGE_DEFAULT_DELTA_FORMAT =
    "delta/{targetInfoHash}/{sourceInfoHash}/{targetDigest}.vexeldelta";

struct Dictionary;
struct EventQueue;
struct Storage;
struct StorageChallenge;
struct StorageOperations;
struct quillet_threadpool;

// Where a storage's messages for the user's log go.
typedef void (*StorageLogFunction)(void *user, const char *format, ...);
// How a back end prints: Storage_Log.
typedef void (*StorageMessageFunction)(Storage *storage, const char *format, ...);
// The end of an operation, on the owner's thread: (operation, user, request or null, code, detail). The result is
// ignored.
typedef bool (*StorageCompletion)(StorageOperations *operation, void *user, StorageRequest *request, int32_t error,
                                  int32_t detail);
// Asked on the owner's thread for a delta's source: fill the request's source request, then complete the operation's
// step with StorageOperations_Complete ((operation, user, request, operation): the operation comes twice).
typedef void (*StorageDeltaSourceFunction)(StorageOperations *operation, void *user, StorageRequest *request,
                                           StorageOperations *same);

// The operations of one back-end kind, in this fixed order. Back ends finish the slots that take an operation with
// StorageOperations_Complete.
struct BackendOps {
    const char *name;
    void *(*create)();
    void (*destroy)(void **instance);
    void (*attach)(void *instance, Storage *storage, StorageMessageFunction print);
    bool (*configure)(void *instance, Storage *storage, Dictionary *global, Dictionary *connection, uint32_t *result);
    void (*stop)(void *instance, Storage *storage);
    bool (*pause)(void *instance, Storage *storage, bool run); // may be null
    void (*status)(void *instance, Storage *storage, Dictionary *status);
    void (*read)(void *instance, StorageRequest *request, PieceMember *member, StorageOperations *operation);
    void (*write)(void *instance, StorageRequest *request, PieceMember *member, StorageOperations *operation);
    void (*erasePiece)(void *instance, const MetaFile *metafile, int32_t index, StorageOperations *operation);
    void (*eraseFile)(void *instance, const FileListMember *file, StorageOperations *operation);
    void (*completeFile)(void *instance, const FileListMember *file, StorageOperations *operation);
};

// The four kinds of connection, by "type".
enum class StorageKind { File, FilePiece, HTTP, HTTPPiece };

// A cache of member bytes by content offset, consulted while a read is built and filled after the back end read.
struct StorageCache {
    void *context;
    // Copies the bytes held under the offset into `out` when they fit in `capacity`; their length, or -1 for none.
    int32_t (*lookup)(void *context, uint64_t contentOffset, uint8_t *out, int32_t capacity);
    // Keeps a copy of the bytes under the offset; true when the cache is on.
    bool (*store)(void *context, uint64_t contentOffset, const uint8_t *bytes, int32_t length);
};

// One storage, embedded by its owner: Storage_Init, configure, run operations, Storage_Stop, Storage_Destroy.
// The fields are the module's own; use the functions.
struct Storage {
    Class header;
    const BackendOps *ops;
    void *backend;
    std::shared_mutex lock; // password and last activity
    MeterPair meters;
    uint8_t flags;
    std::atomic<int32_t> errorCount;
    std::atomic<int32_t> pendingRequests;
    std::string identity;
    std::string password;
    uint32_t passwordSerial; // a new password gets a new number
    uint8_t passwordTrust;   // a StoragePasswordTrust
    Callback deltaSource;
    double lastActivity;
    std::atomic<bool> stopped;
    std::list<StorageOperations *> operations;
    std::list<StorageChallenge *> challenges;
    quillet_threadpool *pool;
    EventQueue *queue;
    void *logUser;
    StorageLogFunction logFunction;
};

// The durations of the last 100 items of a copy or a clean-up.
constexpr int32_t STORAGE_TIME_RING_SIZE = 100;
struct StorageTimeRing {
    int32_t position = 0;
    int32_t samples = 0;
    double durations[STORAGE_TIME_RING_SIZE] = {};
};
// Stores a duration in the next slot (wrapping after the last) and counts the sample.
void StorageTimeRing_Add(StorageTimeRing *ring, double seconds);
// -1 below 20 samples; the mean of the slots below 70; from 70 the mean without the 25 smallest and 25 largest.
double StorageTimeRing_GetAverage(const StorageTimeRing *ring);
// items × average ÷ concurrency (divisor 1 below 2), or -1 while the average is -1.
double StorageTimeRing_GetRemaining(const StorageTimeRing *ring, int64_t items, int32_t concurrency);

// Registers the operations table of a back-end kind (the repository does this for the kinds it links); true.
bool Storage_RegisterBackendOps(StorageKind kind, const BackendOps *ops);
// The table for a type name ("file", "filePiece", "http", anything else the HTTP piece kind), compared without regard
// to case; null when that kind has no table registered.
const BackendOps *Storage_GetBackendOps(const char *typeName);
// "none" for null, else "file", "filePiece", "http", "httpPiece" by the table's identity, or "unknown".
const char *Storage_GetBackendName(const BackendOps *ops);

// Constructs the storage: no back end, flags 0, counters 0, last activity now, the thread pool; stops when the pool
// cannot be made.
void Storage_Init(Storage *storage);
// Destroys the back end, waits for the pool's queued jobs, drops queued events, waiting challenges and undelivered
// operations, and frees the rest.
void Storage_Destroy(Storage *storage);
// Applies a connection dictionary (type, flags, then the back end's own keys); false with a log line when "type" is
// missing or "flags" has a wrong type, or the back end refuses its keys.
bool Storage_Configure(Storage *storage, Dictionary *global, Dictionary *connection, uint32_t *result);
// Installs a table (null: none), destroying the previous back end unless the table is the same; a table with a
// missing slot (pause aside) stops the program.
void Storage_SetBackend(Storage *storage, const BackendOps *ops);
bool Storage_HasBackend(const Storage *storage);
const BackendOps *Storage_GetOps(const Storage *storage);
void *Storage_GetBackend(const Storage *storage);
// True when the storage's back end is one of the piece kinds (whose bodies may carry a piece header).
bool Storage_IsPieceBackend(const Storage *storage);

uint8_t Storage_GetFlags(const Storage *storage);
void Storage_SetFlags(Storage *storage, uint8_t flags);
std::string Storage_GetIdentity(const Storage *storage);
void Storage_SetIdentity(Storage *storage, const char *identity);
// A copy of the content password.
std::string Storage_GetPassword(Storage *storage);
// Replaces the content password; it is never logged.
void Storage_SetPassword(Storage *storage, const char *password);
// The owner's event queue, to which completions and delta-source requests are posted (null: "Global").
void Storage_SetEventQueue(Storage *storage, EventQueue *queue);
EventQueue *Storage_GetEventQueue(const Storage *storage);

void Storage_SetLogCallback(Storage *storage, void *user, StorageLogFunction function);
// Formats a message of the storage modules and hands it to the sink, or without one to the core log at the level as
// "name - message".
void StorageLog_WriteV(void *user, StorageLogFunction function, int level, const char *name, const char *format,
                       va_list args);
// Writes a message for the user's log through the sink (the core log without one).
void Storage_Log(Storage *storage, const char *format, ...);
void Storage_SetDeltaSourceCallback(Storage *storage, void *user, StorageDeltaSourceFunction function);

MeterPair *Storage_GetMeters(Storage *storage);
int32_t Storage_GetPendingRequests(const Storage *storage);
int32_t Storage_GetErrorCount(const Storage *storage);
void Storage_DecrementErrorCount(Storage *storage);
double Storage_GetLastActivity(Storage *storage);
void Storage_Touch(Storage *storage);
bool Storage_IsStopped(const Storage *storage);
// Writes type, id, counters, bytes and speeds, then the back end's own keys; true.
bool Storage_GetStatus(Storage *storage, Dictionary *status);
// Pauses (false) or resumes (true) the back end's transfers unless stopped; true.
bool Storage_Pause(Storage *storage, bool run);
// Once: marks the storage stopped, stops the back end and ends every waiting password challenge with 989/1.
void Storage_Stop(Storage *storage);
// Destroys the back end, forgets the password and drops queued events; the storage can be configured again.
void Storage_Close(Storage *storage);

// The name template under the key ("storage.pieceFormat" or "storage.deltaFormat") of the global configuration,
// never the connection's; false when it is missing.
bool Storage_GetNameTemplate(Dictionary *global, const char *key, std::string *out);
// Expands a name template with {sourceInfoHash}, {targetInfoHash}, {targetDigest} and {targetIndex} besides the
// built-in macros; sourceInfoHash null leaves that name to the other resolvers.
std::string Storage_Format(Storage *storage, const char *nameTemplate, const MetaFile *metafile, int32_t index,
                           const char *sourceInfoHash);

// Operations; each ends with exactly one completion on the owner's event queue. A storage without a back end stops.
// Reads the request's members (from the cache where it holds them), decodes them and checks their digests.
bool Storage_Get(Storage *storage, StorageRequest *request, const StorageCache *cache, void *user,
                 StorageCompletion callback);
// Encodes the request's data for this storage's flags and writes each member.
bool Storage_Put(Storage *storage, StorageRequest *request, void *user, StorageCompletion callback);
bool Storage_Erase(Storage *storage, const MetaFile *metafile, int32_t index, void *user, StorageCompletion callback);
bool Storage_FileErase(Storage *storage, const FileListMember *file, void *user, StorageCompletion callback);
bool Storage_FileComplete(Storage *storage, const FileListMember *file, void *user, StorageCompletion callback);

// Ends the operation's running step. Ended during the step's call, the next step runs on the calling thread once
// that call has returned; ended later, the next one is queued on the pool.
void StorageOperations_Complete(StorageOperations *operation, int32_t error, int32_t detail);
// The same; with queue false a step ended after its call returned goes on at once on this thread. File back ends end
// a transfer this way from the I/O loop that finished it: the following steps (the next member, the digest) go on
// there instead of waiting for a pool thread.
void StorageOperations_CompleteStep(StorageOperations *operation, int32_t error, int32_t detail, bool queue);
Storage *StorageOperations_GetStorage(const StorageOperations *operation);
StorageRequest *StorageOperations_GetRequest(const StorageOperations *operation);
