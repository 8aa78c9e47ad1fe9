// The workflow URL filter and the raw response writer that turns a skin file into a cached HTTP response.
#include "host/hostcontent.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "core/log.h"
#include "core/mime.h"
#include "net/webcachestore.h"
#include "net/webserver.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"

namespace {

constexpr const char *kWorkflowCache = "workflow";
constexpr uint64_t kLargestDocument = 2147483647;
constexpr int32_t kReadChunk = 65536;
// Headers that would give the cached response a lifetime of its own.
constexpr const char *kDroppedHeaders[] = {"Pragma", "Cache-Control", "Expires"};

// The whole file; false when it is too large for a cached response or a read fails.
bool ReadWhole(SkinFile *file, std::string *bytes) {
    const uint64_t size = SkinFile_GetSize(file);
    if (size > kLargestDocument)
        return false;
    bytes->reserve(static_cast<size_t>(size));
    char buffer[kReadChunk];
    int32_t count = 0;
    while (SkinFile_Read(file, buffer, kReadChunk, &count))
        bytes->append(buffer, static_cast<size_t>(count));
    return true;
}

} // namespace

std::string HostResponse::GetRequestHeader(const char *) {
    return {};
}

bool HostResponse::WriteResponse(const char *path, int32_t status, int64_t, int64_t length) {
    const MimeType type = Mime_GetTypeForPath(path != nullptr ? path : "");
    text_ = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nContent-type: {}/{}\r\n", status,
                        WebServer_GetStatusText(status), length, type.type, type.subtype);
    return status < 400;
}

void HostResponse::SetResponseHeader(const char *name, const char *value) {
    for (const char *dropped : kDroppedHeaders)
        if (strcmp(name, dropped) == 0)
            return;
    text_ += fmt::format("{}: {}\r\n", name, value);
}

void HostResponse::SetResponseBody(std::vector<uint8_t> &&) {}

bool Host_ServeContentRequest(const char *url, void *) {
    if (url == nullptr)
        return false;
    const std::string contentUrl = SkinApp_GetContentUrl();
    if (contentUrl.empty() || strncmp(url, contentUrl.c_str(), contentUrl.size()) != 0)
        return false;

    HostResponse response;
    SkinFile *file = nullptr;
    SkinHandler_HandleRequest(&response, url, nullptr, false, &file);
    if (file == nullptr)
        return false;
    std::string body;
    const bool read = ReadWhole(file, &body);
    SkinFile_Release(&file);
    if (!read)
        return false;

    WebCacheStore *store = WebCacheStore_Find(kWorkflowCache);
    if (store == nullptr)
        store = WebCacheStore_GetOrCreate(kWorkflowCache);
    WebCacheLookup lookup = WebCacheStore_Lookup(store, url);
    if (lookup.item != nullptr && WebCacheItem_IsCommitted(lookup.item.get())) {
        // Added before: the skin's document replaces whatever the entry held.
        WebCacheItem_Invalidate(lookup.item.get());
        lookup = WebCacheStore_Lookup(store, url);
    }
    if (lookup.wait || lookup.item == nullptr)
        return false;
    WebCacheItem_SetMaxAge(lookup.item.get(), std::numeric_limits<int64_t>::max());
    std::string data = response.Text();
    data += "\r\n";
    data += body;
    WebCacheItem_AppendData(lookup.item.get(), data.data(), data.size());
    WebCacheStore_Commit(lookup.item, url);
    return true;
}
