// The request-record machine the two HTTP back ends share: records of one transfer each, reused once idle; reads
// posted to the owner's thread, web requests started, paused and stopped on the main thread, completions handed
// back to the owner's thread. Each back end supplies its table's name, its configuration and how a member becomes
// a URL.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "base/storage.h"

struct StorageWebBackend;
struct StorageWebRequest;

// What one transfer asks of the server, prepared on the owner's thread and applied on the main thread.
struct StorageWebTarget {
    std::string name; // what the member is called (the file name, or the expanded piece or delta name)
    std::string url;
    bool ranged = false; // a byte range of the resource, from rangeStart to rangeEnd
    int64_t rangeStart = 0;
    int64_t rangeEnd = 0;
    int64_t limit = 0;        // the most body bytes the member's room takes
    int32_t bufferOffset = 0; // where in the request buffer the body goes
    int32_t padding = 0;      // bytes counted as delivered after the body
    uint32_t silenceLimit = 0; // the web request's low-speed time; 0: its default
    // The server may well not have it (a delta): its absence is logged as information and the caller falls back.
    bool mayBeMissing = false;
};

// What differs between the two kinds.
struct StorageWebVariant {
    uint32_t tag;
    const char *logName;     // the back end's name in log lines
    const char *requestName; // the web requests' log name
    bool wholePieces;        // one transfer per piece (its first member) rather than one per member
    bool decodeContent;      // let the web request undo a Content-Encoding
    // Fills the target of a member; false completes the read at once with (0, 0) (nothing to fetch).
    bool (*prepare)(StorageWebBackend *backend, StorageRequest *request, PieceMember *member, StorageWebTarget *out);
};

struct StorageWebBackend {
    uint32_t tag;
    const StorageWebVariant *variant;
    Storage *storage = nullptr;
    StorageMessageFunction print = nullptr;
    std::deque<StorageWebRequest *> requests;
    std::string baseUrl;
    std::string pieceFormat;
    std::string deltaFormat;
    std::string source;
    uint32_t ownerThread = 0;
    MeterPair *meterParent = nullptr;
    std::atomic<int32_t> lastError{0};
    std::atomic<int32_t> lastErrorEx{0};
    std::atomic<uint32_t> silenceLimit{0}; // set from any thread, read on the owner's
    bool active = false;
    bool stopped = false;
};

// Slots shared by both tables.
void *StorageWeb_Create(const StorageWebVariant *variant);
StorageWebBackend *StorageWeb_Checked(void *instance);
void StorageWeb_Destroy(void **instance);
void StorageWeb_Attach(void *instance, Storage *storage, StorageMessageFunction print);
void StorageWeb_Stop(void *instance, Storage *storage);
bool StorageWeb_SetActive(void *instance, Storage *storage, bool run);
void StorageWeb_Status(void *instance, Storage *storage, Dictionary *status);
void StorageWeb_Read(void *instance, StorageRequest *request, PieceMember *member, StorageOperations *operation);
void StorageWeb_Write(void *instance, StorageRequest *request, PieceMember *member, StorageOperations *operation);
void StorageWeb_ErasePiece(void *instance, const MetaFile *metafile, int32_t index, StorageOperations *operation);
void StorageWeb_FileOperation(void *instance, const FileListMember *file, StorageOperations *operation);
// What configure does once the back end's own values are read: the base URL read once as a folder (a '/' added when
// its path lacks one), meter parent, identity (the base URL without its user information), active. False (a log line
// naming it) when libcurl's parser cannot read the base URL.
bool StorageWeb_FinishConfigure(StorageWebBackend *backend, Storage *storage);
// The name (a relative path) resolved by libcurl's parser against the base URL's folder, each segment percent-encoded
// so that no name can leave the base's path; the base's query kept, its fragment dropped.
std::string StorageWeb_MakeUrl(const StorageWebBackend *backend, const std::string &name);

// The operations table of a kind: its name, create and configure, and the shared slots.
constexpr BackendOps StorageWeb_MakeOps(const char *name, void *(*create)(),
                                        bool (*configure)(void *, Storage *, Dictionary *, Dictionary *, uint32_t *)) {
    return {name,
            create,
            StorageWeb_Destroy,
            StorageWeb_Attach,
            configure,
            StorageWeb_Stop,
            StorageWeb_SetActive,
            StorageWeb_Status,
            StorageWeb_Read,
            StorageWeb_Write,
            StorageWeb_ErasePiece,
            StorageWeb_FileOperation,
            StorageWeb_FileOperation};
}
