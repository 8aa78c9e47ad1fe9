// The HTTP back end and the request-record machine it shares with the HTTP piece back end.
#include "base/storagehttp.h"

#include <mutex>
#include <optional>

#include "base/storagehttp_internal.h"
#include "base/storagehttppiece.h"
#include "core/check.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/log.h"
#include "core/output.h"
#include "core/thread.h"
#include "net/url.h"
#include "net/urlrecord.h"
#include "net/webrequest.h"

// One transfer slot. Its first field is the listener table the web request calls through.
struct StorageWebRequest {
    const WebRequestCallbacks *listener;
    uint32_t tag = STORAGEWEBREQUEST_CLASS_ID;
    StorageWebBackend *backend = nullptr;
    StorageOperations *operation = nullptr; // owner thread
    StorageRequest *request = nullptr;
    PieceMember *member = nullptr;
    WebRequest *web = nullptr;
    std::atomic<int32_t> busy{0};
    // Counts the starts; a start or a finish of an earlier one is stale and ignored.
    std::atomic<uint32_t> generation{0};
    uint32_t running = 0; // main thread: the generation of the transfer in flight
    int32_t received = 0; // main thread
    StorageWebTarget target;
};

namespace {

// Guards the link from a web request to its record, so that a stop cuts it while no listener entry runs.
std::mutex g_listenerLock;

struct ReadEvent {
    StorageWebBackend *backend;
    StorageOperations *operation;
    PieceMember *member;
};

struct RequestEvent {
    StorageWebRequest *record;
    int32_t code;
    int32_t codeEx;
    uint32_t generation;
};

void CheckOwner(const StorageWebBackend *backend) {
    const uint32_t current = Thread_GetCurrentId();
    CHECK_ASSERT(current == backend->ownerThread, "Thread assertion failed (%d vs. %d)", (int)current,
                 (int)backend->ownerThread);
}

void CheckMain() {
    const uint32_t current = Thread_GetCurrentId();
    CHECK_ASSERT(current == Thread_GetMainId(), "Thread assertion failed (%d vs. %d)", (int)current,
                 (int)Thread_GetMainId());
}

// The record behind a web request while it is linked and the transfer is its current one (not paused since); call
// under the listener lock.
StorageWebRequest *LinkedRecord(WebRequest *web) {
    auto *record = static_cast<StorageWebRequest *>(web->options.callbacks);
    if (record == nullptr)
        return nullptr;
    CHECK_TAG(record, STORAGEWEBREQUEST_CLASS_ID, record->tag);
    return record->running == record->generation.load() ? record : nullptr;
}

// Ends the record's operation once: only the change from busy to idle completes it. Owner thread.
void FinishRecord(StorageWebRequest *record, int32_t code, int32_t codeEx) {
    int32_t expected = 1;
    if (!record->busy.compare_exchange_strong(expected, 0))
        return;
    StorageOperations *operation = record->operation;
    record->operation = nullptr;
    record->member = nullptr;
    record->request = nullptr;
    if (operation != nullptr)
        StorageOperations_Complete(operation, code, codeEx);
}

// Main thread: hands the web request's outcome to the owner's thread.
void PostFinish(StorageWebRequest *record) {
    RequestEvent event{record, 0, 0, record->running};
    WebRequest_GetError(record->web, &event.code, &event.codeEx);
    EVENTQUEUE_POST(Storage_GetEventQueue(record->backend->storage), record->backend, &event, sizeof event,
                    [](void *, void *data) {
                        const auto *done = static_cast<RequestEvent *>(data);
                        StorageWebRequest *record = done->record;
                        CheckOwner(record->backend);
                        if (done->generation != record->generation.load())
                            return; // a transfer paused or stopped since
                        record->backend->lastError = done->code;
                        record->backend->lastErrorEx = done->codeEx;
                        FinishRecord(record, done->code, done->codeEx);
                    });
}

std::optional<bool> OnBody(WebRequest *web, const void *data, size_t size) {
    std::lock_guard guard(g_listenerLock);
    StorageWebRequest *record = LinkedRecord(web);
    if (record == nullptr)
        return false;
    const int32_t status = WebRequest_GetStatusCode(web);
    if (status < 200 || status > 299)
        return true;
    if ((int64_t)record->received + (int64_t)size > record->target.limit) {
        // More than the member's room: the bytes are dropped and the read fails once the transfer ends.
        WebRequest_SetError(web, WebError_SizeLimit, 0);
        return true;
    }
    StorageRequest_Write(record->request, record->target.bufferOffset + record->received, data, (int32_t)size);
    record->received += (int32_t)size;
    WebRequest_CountTakenBody(web, (int64_t)size); // read from the remote, as the storage's meters count it
    Storage_Touch(record->backend->storage);
    return true;
}

bool OnHeaders(WebRequest *web, int32_t status) {
    std::lock_guard guard(g_listenerLock);
    StorageWebRequest *record = LinkedRecord(web);
    if (record == nullptr)
        return false;
    if (record->target.ranged && status == 200) {
        // The server ignored the range: the whole file is more than the member holds.
        WebRequest_SetError(web, WebError_SizeLimit, 0);
        return false;
    }
    // Headers come before the pool reports the failed request, so an expected miss is never reported as an error;
    // every other failure of the same request still is.
    if (record->target.mayBeMissing && status == 404) {
        WebRequest_SetReportErrors(web, false);
        LOG_INFO("%s - No delta on the server (%s)", record->backend->variant->logName,
                 Output_Url(record->target.url).c_str());
    }
    return true;
}

void OnComplete(WebRequest *web) {
    std::lock_guard guard(g_listenerLock);
    StorageWebRequest *record = LinkedRecord(web);
    if (record == nullptr)
        return;
    const int32_t status = WebRequest_GetStatusCode(web);
    // A redirect that was not followed (to a refused scheme, or one too many) keeps libcurl's reason: the status
    // alone would pass for an answer worth asking again.
    if (status >= 300 && status <= 399)
        WebRequest_SetErrorIfNone(web, status, 0);
    else if (status != 0 && (status < 200 || status > 299))
        WebRequest_SetError(web, status, 0);
    else
        StorageRequest_AddLength(record->request, record->target.padding + record->received);
    PostFinish(record);
}

const WebRequestCallbacks kListener = {OnBody, OnHeaders, OnComplete};

struct StartEvent {
    StorageWebRequest *record;
    uint32_t generation;
};

// Main thread: applies the prepared target and starts the web request.
void OnStartEvent(void *, void *data) {
    CheckMain();
    const auto *start = static_cast<StartEvent *>(data);
    StorageWebRequest *record = start->record;
    if (start->generation != record->generation.load() || record->web == nullptr)
        return;
    WebRequest *web = record->web;
    record->running = start->generation;
    record->received = 0;
    WebRequest_SetReportErrors(web, true);
    WebRequest_SetAllowGzip(web, record->backend->variant->decodeContent);
    WebRequest_SetLimitBodySize(web, record->target.limit);
    if (record->target.silenceLimit > 0)
        WebRequest_SetLowSpeedTime(web, record->target.silenceLimit);
    WebRequest_SetUrl(web, record->target.url.c_str());
    WebRequest_SetRange(web, record->target.rangeStart, record->target.rangeEnd);
    // The header is written out too: the web request takes a range of the first byte alone for no range.
    const std::string range = record->target.ranged ? "bytes=" + std::to_string(record->target.rangeStart) + "-" +
                                                          std::to_string(record->target.rangeEnd)
                                                    : std::string();
    WebRequest_SetRequestHeader(web, "Range", range, true);
    if (!web->ops->Start(web)) {
        WebRequest_SetErrorIfNone(web, WebError_Network, CURLE_FAILED_INIT);
        PostFinish(record);
    }
}

// Owner thread: prepares the member's transfer and posts its start to the main thread (at once, or on resume).
void StartRequest(StorageWebRequest *record) {
    StorageWebBackend *backend = record->backend;
    CheckOwner(backend);
    record->target = StorageWebTarget{};
    if (!backend->variant->prepare(backend, record->request, record->member, &record->target))
        return FinishRecord(record, 0, 0);
    record->target.silenceLimit = backend->silenceLimit.load();
    const uint32_t generation = record->generation.fetch_add(1) + 1;
    if (!backend->active)
        return; // paused: the resume starts it
    LOG_DEBUG("%s - Get (%s)", backend->variant->logName, Output_Url(record->target.url).c_str());
    StartEvent event{record, generation};
    EVENTQUEUE_POST(nullptr, record, &event, sizeof event, OnStartEvent);
}

// Owner thread: the first idle record with a web request, else a new one; the record is busy.
StorageWebRequest *AcquireRequest(StorageWebBackend *backend) {
    for (StorageWebRequest *record : backend->requests) {
        int32_t expected = 0;
        if (record->web != nullptr && record->busy.compare_exchange_strong(expected, 1))
            return record;
    }
    auto *record = new StorageWebRequest;
    record->listener = &kListener;
    record->backend = backend;
    record->busy = 1;
    (*WebRequest_GetFactory())(&record->web, backend->variant->requestName, record, nullptr);
    CHECK_POINTER(record->web);
    if (backend->meterParent != nullptr)
        MeterPair_SetParent(&record->web->contentMeters, backend->meterParent);
    backend->requests.push_back(record);
    return record;
}

void OnReadEvent(void *, void *data) {
    const auto *read = static_cast<ReadEvent *>(data);
    StorageWebBackend *backend = read->backend;
    CheckOwner(backend);
    if (backend->stopped)
        return StorageOperations_Complete(read->operation, WebError_Storage, STORAGE_DETAIL_STOPPED);
    StorageWebRequest *record = AcquireRequest(backend);
    record->operation = read->operation;
    record->request = StorageOperations_GetRequest(read->operation);
    record->member = read->member;
    StartRequest(record);
}

// Main thread: ends a detached web request.
void StopAndDelete(void *user) {
    auto *web = static_cast<WebRequest *>(user);
    web->ops->Stop(web);
    web->ops->Delete(web, 1);
}

} // namespace

StorageWebBackend *StorageWeb_Checked(void *instance) {
    CHECK_POINTER(instance);
    auto *backend = static_cast<StorageWebBackend *>(instance);
    CHECK_TAG(backend, backend->variant->tag, backend->tag);
    return backend;
}

void StorageWeb_SetSilenceLimit(Storage *storage, uint32_t seconds) {
    const BackendOps *ops = Storage_GetOps(storage);
    if (ops == nullptr || (ops != StorageHTTP_GetOps() && ops != StorageHTTPPiece_GetOps()))
        return;
    StorageWeb_Checked(Storage_GetBackend(storage))->silenceLimit = seconds;
}

void *StorageWeb_Create(const StorageWebVariant *variant) {
    auto *backend = new StorageWebBackend;
    backend->tag = variant->tag;
    backend->variant = variant;
    backend->ownerThread = Thread_GetCurrentId();
    return backend;
}

void StorageWeb_Destroy(void **instance) {
    StorageWebBackend *backend = StorageWeb_Checked(*instance);
    StorageWeb_Stop(backend, nullptr);
    for (StorageWebRequest *&record : backend->requests) {
        delete record;
        record = nullptr;
    }
    delete backend;
    *instance = nullptr;
}

void StorageWeb_Attach(void *instance, Storage *storage, StorageMessageFunction print) {
    StorageWebBackend *backend = StorageWeb_Checked(instance);
    backend->storage = storage;
    backend->print = print;
}

bool StorageWeb_FinishConfigure(StorageWebBackend *backend, Storage *storage) {
    // One reading of the base for every document and piece: the folder libcurl's parser makes of it. A base it cannot
    // read is refused here, before anything is fetched from it.
    std::string folder = UrlRecord_JoinAsFolder(backend->baseUrl, {});
    if (folder.empty()) {
        Storage_Log(storage, "The base URL [%s] is no URL", Output_Url(backend->baseUrl).c_str());
        return false;
    }
    backend->baseUrl = std::move(folder);
    backend->meterParent = Storage_GetMeters(storage);
    Storage_SetIdentity(storage, URL_WithoutUserInfo(backend->baseUrl).c_str());
    backend->active = true;
    return true;
}

std::string StorageWeb_MakeUrl(const StorageWebBackend *backend, const std::string &name) {
    return UrlRecord_JoinAsFolder(backend->baseUrl, URL_EncodePathSegments(name));
}

void StorageWeb_Stop(void *instance, Storage *storage) {
    StorageWebBackend *backend = StorageWeb_Checked(instance);
    backend->stopped = true;
    if (storage == nullptr)
        storage = backend->storage;
    if (storage != nullptr)
        EventQueue_RemoveUser(Storage_GetEventQueue(storage), backend);
    EventQueue_RemoveUser(nullptr, backend);
    for (StorageWebRequest *record : backend->requests) {
        EventQueue_RemoveUser(nullptr, record);
        WebRequest *web = nullptr;
        {
            std::lock_guard guard(g_listenerLock);
            std::swap(web, record->web);
            if (web != nullptr)
                WebRequest_SetCallbacks(web, nullptr);
        }
        record->generation.fetch_add(1);
        if (web != nullptr)
            EventQueue_PostOnce(nullptr, web, StopAndDelete);
        FinishRecord(record, WebError_Storage, STORAGE_DETAIL_STOPPED);
    }
}

bool StorageWeb_SetActive(void *instance, Storage *, bool run) {
    StorageWebBackend *backend = StorageWeb_Checked(instance);
    CheckOwner(backend);
    if (run == backend->active)
        return true;
    backend->active = run;
    for (StorageWebRequest *record : backend->requests) {
        if (record->busy.load() != 1)
            continue;
        if (run) {
            StartRequest(record); // from the member's first byte
            continue;
        }
        EventQueue_RemoveUser(nullptr, record);
        record->generation.fetch_add(1); // a finish already on its way belongs to the stopped transfer
        if (record->web != nullptr) {
            RequestEvent event{record, 0, 0, 0};
            EVENTQUEUE_POST(nullptr, record, &event, sizeof event, [](void *, void *data) {
                StorageWebRequest *paused = static_cast<RequestEvent *>(data)->record;
                if (paused->web != nullptr)
                    paused->web->ops->Stop(paused->web);
                paused->received = 0;
            });
        }
    }
    return true;
}

void StorageWeb_Status(void *instance, Storage *, Dictionary *status) {
    StorageWebBackend *backend = StorageWeb_Checked(instance);
    Dictionary_SetInt64ByKey(status, "lastError", backend->lastError.load());
    Dictionary_SetInt64ByKey(status, "lastErrorEx", backend->lastErrorEx.load());
    Dictionary_SetStringByKey(status, "url", URL_WithoutUserInfo(backend->baseUrl).c_str());
}

void StorageWeb_Read(void *instance, StorageRequest *request, PieceMember *member, StorageOperations *operation) {
    StorageWebBackend *backend = StorageWeb_Checked(instance);
    if (backend->variant->wholePieces ? !member->FirstOfPiece : member->Length == 0) {
        // A member without data still delivers its padding (whole pieces come with theirs).
        if (!backend->variant->wholePieces)
            StorageRequest_AddLength(request, member->Padding);
        return StorageOperations_Complete(operation, 0, 0);
    }
    ReadEvent event{backend, operation, member};
    EVENTQUEUE_POST(Storage_GetEventQueue(backend->storage), backend->storage, &event, sizeof event, OnReadEvent);
}

void StorageWeb_Write(void *, StorageRequest *, PieceMember *, StorageOperations *operation) {
    StorageOperations_Complete(operation, STORAGE_ERROR_NOT_IMPLEMENTED, 0);
}

void StorageWeb_ErasePiece(void *, const MetaFile *, int32_t, StorageOperations *operation) {
    StorageOperations_Complete(operation, STORAGE_ERROR_NOT_IMPLEMENTED, 0);
}

void StorageWeb_FileOperation(void *, const FileListMember *, StorageOperations *operation) {
    StorageOperations_Complete(operation, STORAGE_ERROR_NOT_IMPLEMENTED, 0);
}

namespace {

// A member is a byte range of its file; a member that is the whole file is fetched without a range.
bool PrepareMember(StorageWebBackend *backend, StorageRequest *, PieceMember *member, StorageWebTarget *out) {
    const FileListMember *file = member->File;
    if (file == nullptr || file->Name.empty() || file->Size == 0)
        return false;
    out->name = file->Name;
    out->url = StorageWeb_MakeUrl(backend, file->Name);
    if (member->FileOffset > 0 || (uint64_t)member->Length < (uint64_t)file->Size) {
        out->ranged = true;
        out->rangeStart = (int64_t)member->FileOffset;
        out->rangeEnd = (int64_t)member->FileOffset + member->Length - 1;
    }
    out->limit = member->Length;
    out->bufferOffset = member->PaddedOffset;
    out->padding = member->Padding;
    return true;
}

const StorageWebVariant kVariant = {STORAGEHTTP_CLASS_ID, "StorageHTTP", "storageHttp", false, true, PrepareMember};

void *Create() {
    return StorageWeb_Create(&kVariant);
}

bool Configure(void *instance, Storage *storage, Dictionary *, Dictionary *connection, uint32_t *) {
    StorageWebBackend *backend = StorageWeb_Checked(instance);
    const char *url = nullptr;
    size_t length = 0;
    if (!Dictionary_GetValueByKey(connection, "url", &url, &length) || url == nullptr) {
        Storage_Log(storage, "Configuration dictionary missing %s", "url");
        return false;
    }
    backend->baseUrl.assign(url, length);
    return StorageWeb_FinishConfigure(backend, storage);
}

const BackendOps kOps = StorageWeb_MakeOps("StorageHTTP", Create, Configure);

} // namespace

const BackendOps *StorageHTTP_GetOps() {
    return &kOps;
}
