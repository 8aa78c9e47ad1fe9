// SkinRequest and SkinRequestPool: in-process answers to web requests for the skin's content host, served on the main
// thread from the skin store in pieces, one pass of the pool per event of the main queue.
#include "skin/skinrequest.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/check.h"
#include "core/eventqueue.h"
#include "core/mime.h"
#include "core/str.h"
#include "core/thread.h"
#include "net/webget.h"
#include "net/webrequest.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"

namespace {

constexpr int32_t kMethodHead = 5;

// The skin handler's view of one request: it reads the request's headers and answers into it.
class RequestSink final : public SkinResponseSink {
public:
    explicit RequestSink(WebRequest *owner) : request(owner) {}
    std::string GetRequestHeader(const char *name) override { return SkinRequest_GetRequestHeader(request, name); }
    bool WriteResponse(const char *path, int32_t status, int64_t start, int64_t length) override;
    void SetResponseHeader(const char *name, const char *value) override {
        WebRequest_AddResponseHeader(request, name, value);
    }
    void SetResponseBody(std::vector<uint8_t> &&bytes) override;

private:
    WebRequest *request;
};

// The request record first, so that the web layer's pointer is the SkinRequest's.
struct SkinRequestRecord {
    WebRequest request;
    RequestSink sink;
};

void Delete(WebRequest *request, int32_t flags);

const WebRequestOps g_skinOps = {
    [](WebRequest *request, int32_t code, int32_t codeEx) { WebRequest_SetErrorIfNone(request, code, codeEx); },
    Delete,
    SkinRequest_Start,
    SkinRequest_Stop,
};

SkinRequestRecord *RecordOf(WebRequest *request) {
    CHECK_ASSERT(request->ops == &g_skinOps, "Not a skin request");
    return reinterpret_cast<SkinRequestRecord *>(request);
}

bool IsSuccessStatus(int32_t status) {
    return status >= 100 && status <= 399;
}

bool RequestSink::WriteResponse(const char *path, int32_t status, int64_t, int64_t length) {
    if (!Str_StartsWithNoCase(path, "datastore") && IsSuccessStatus(status)) {
        const MimeType type = Mime_GetTypeForPath(path);
        WebRequest_AddResponseHeader(request, "Content-Type", fmt::format("{}/{}", type.type, type.subtype));
    }
    WebRequest_AddResponseHeader(request, "Content-Length", std::to_string(length));
    WebRequest_AnswerLocally(request, status, length);
    if (!IsSuccessStatus(status) || request->options.method == kMethodHead)
        WebRequest_Finish(request);
    return true;
}

void RequestSink::SetResponseBody(std::vector<uint8_t> &&bytes) {
    if (request->fileSink != nullptr) {
        WebRequest_SetError(request, 501, 0);
    } else {
        WebRequest_SetResponseBody(request, std::move(bytes));
    }
    WebRequest_Finish(request);
}

void Delete(WebRequest *request, int32_t flags) {
    SkinRequestRecord *record = RecordOf(request);
    if (Thread_GetMainId() == Thread_GetCurrentId())
        SkinRequestPool_Remove(request);
    WebRequest_Destroy(request);
    record->sink.~RequestSink();
    if ((flags & 1) != 0)
        ::operator delete(record);
}

// A request of the pool and the skin file being streamed into it (owned; null until the handler answered).
struct Slot {
    WebRequest *request = nullptr;
    SkinFile *file = nullptr;
};

} // namespace

struct SkinRequestPool {
    std::vector<Slot> slots;
    bool compact = false;
};

namespace {

void ReleaseFile(SkinFile **file) {
    if (*file != nullptr)
        SkinFile_Release(file);
}

void OnPoolEvent(void *user, void *) {
    if (SkinRequestPool_Process())
        EventQueue_Post(nullptr, user, nullptr, 0, OnPoolEvent, __FILE__, __LINE__);
}

void EndSlot(SkinRequestPool *pool, Slot &slot) {
    WebRequest *request = slot.request;
    if (request == nullptr)
        return;
    ReleaseFile(&slot.file);
    slot.request = nullptr;
    pool->compact = true;
    WebRequest_Reset(request, false);
    // The owner may destroy the request when told it finished: nothing touches it afterwards.
    WebRequest_Finish(request);
}

// One turn of the slot at the index. The owner hears of headers and of the end and may stop, destroy or queue
// requests meanwhile, so the slot is looked up again after each call out.
void Serve(SkinRequestPool *pool, size_t index) {
    WebRequest *request = pool->slots[index].request;
    if (pool->slots[index].file == nullptr) {
        SkinFile *file = nullptr;
        const bool answered =
            SkinHandler_HandleRequest(&RecordOf(request)->sink, request->options.url.c_str(), nullptr, true, &file);
        if (pool->slots[index].request != request) {
            ReleaseFile(&file);
            return;
        }
        pool->slots[index].file = file;
        if (!answered) {
            EndSlot(pool, pool->slots[index]);
            return;
        }
    }
    Slot &slot = pool->slots[index];
    if (!WebRequest_IsDone(request) && slot.file != nullptr) {
        // The handler always states the length, so a known 0 (an empty file, a 304) ends without reading.
        const int64_t missing = std::max<int64_t>(request->attempt.contentLength - request->attempt.bytesReceived, 0);
        const int32_t piece = static_cast<int32_t>(std::min<int64_t>(SKINREQUEST_PIECE_SIZE, missing));
        if (piece > 0) {
            std::vector<uint8_t> buffer(static_cast<size_t>(piece));
            int32_t count = 0;
            if (SkinFile_Read(slot.file, buffer.data(), piece, &count) && count > 0 &&
                WebRequest_WriteBody(request, buffer.data(), count))
                return;
        }
    }
    EndSlot(pool, pool->slots[index]);
}

} // namespace

bool SkinRequest_InstallFactory() {
    *WebRequest_GetFactory() = SkinRequest_Create;
    return true;
}

namespace {
const bool g_installed = SkinRequest_InstallFactory();
} // namespace

void SkinRequest_Create(WebRequest **out, const char *name, void *callbacks, const ObjectLog *parentLog) {
    CHECK_POINTER(out);
    (void)g_installed;
    void *memory = ::operator new(sizeof(SkinRequestRecord), std::nothrow);
    if (memory == nullptr) {
        *out = nullptr;
        return;
    }
    auto *record = static_cast<SkinRequestRecord *>(memory);
    WebRequest *request = WebRequest_Create(&record->request, name, callbacks, parentLog);
    new (&record->sink) RequestSink(request);
    WebRequest_SetOps(request, &g_skinOps);
    *out = request;
}

bool SkinRequest_Is(WebRequest *request) {
    return request != nullptr && request->ops == &g_skinOps;
}

bool SkinRequest_Start(WebRequest *request) {
    CHECK_POINTER(request);
    if (!SkinApp_IsContentUrl(WebRequest_GetUrl(request).c_str()))
        return WebRequest_Start(request);
    WebRequest_Reset(request, true);
    WebRequest_ClearLocalAnswer(request);
    SkinRequestPool_Add(request);
    return true;
}

void SkinRequest_Stop(WebRequest *request) {
    CHECK_POINTER(request);
    if (!SkinRequestPool_Remove(request))
        WebRequest_Stop(request);
}

std::string SkinRequest_GetRequestHeader(WebRequest *request, const char *name) {
    CHECK_POINTER(name);
    std::string value = WebRequest_GetSentHeader(request, name);
    if (!value.empty())
        return value;
    if (Str_EqualNoCase(name, "Range")) {
        int64_t start = 0;
        int64_t end = 0;
        WebRequest_GetRange(request, &start, &end);
        if (end > 0)
            return fmt::format("bytes={}-{}", start, end);
        if (start > 0)
            return fmt::format("bytes={}-", start);
    }
    return WebRequest_GetRequestHeader(request, name);
}

SkinRequestPool *SkinRequestPool_Get() {
    static SkinRequestPool *pool = new SkinRequestPool;
    return pool;
}

void SkinRequestPool_Add(WebRequest *request) {
    THREAD_CHECK_MAIN();
    CHECK_POINTER(request);
    SkinRequestPool *pool = SkinRequestPool_Get();
    pool->slots.push_back({request, nullptr});
    EventQueue_RemoveUser(nullptr, pool);
    EventQueue_Post(nullptr, pool, nullptr, 0, OnPoolEvent, __FILE__, __LINE__);
}

bool SkinRequestPool_Remove(WebRequest *request) {
    THREAD_CHECK_MAIN();
    SkinRequestPool *pool = SkinRequestPool_Get();
    for (Slot &slot : pool->slots) {
        if (slot.request != request)
            continue;
        ReleaseFile(&slot.file);
        slot.request = nullptr;
        pool->compact = true;
        return true;
    }
    return false;
}

bool SkinRequestPool_Process() {
    THREAD_CHECK_MAIN();
    SkinRequestPool *pool = SkinRequestPool_Get();
    if (pool->compact) {
        std::erase_if(pool->slots, [](const Slot &slot) { return slot.request == nullptr; });
        pool->compact = false;
    }
    // Indexes, not iterators: an owner told of its end may queue another request, which appends a slot.
    const size_t visit = std::min<size_t>(pool->slots.size(), SKINREQUEST_PASS_LIMIT);
    for (size_t i = 0; i < visit; ++i)
        if (pool->slots[i].request != nullptr)
            Serve(pool, i);
    // Asked after the pass: a pass that ended the last request needs no further turn, which would otherwise come
    // in the same flush as the events the finished requests' owners post, and run only to find the pool empty.
    return SkinRequestPool_Count() > 0;
}

int32_t SkinRequestPool_Count() {
    SkinRequestPool *pool = SkinRequestPool_Get();
    return static_cast<int32_t>(
        std::count_if(pool->slots.begin(), pool->slots.end(), [](const Slot &s) { return s.request != nullptr; }));
}
