// One URL parsed once by libcurl's URL parser. The record owns a CURLU handle; every part is read back from it, so that
// what the program judges is what libcurl connects to and logs in with.
#include "net/urlrecord.h"

#include "core/check.h"
#include "core/output.h"
#include "core/str.h"

struct UrlRecord {
    CURLU *handle;
};

namespace {

// Schemes libcurl may not be built with still parse: which of them a transfer may use is the request's choice.
constexpr unsigned int kParseFlags = CURLU_NON_SUPPORT_SCHEME;
// A text without a scheme is read as libcurl reads the URL of a transfer ("h:8080/x" is http); a reference resolved
// against a base is never read so, since it may be a relative path.
constexpr unsigned int kTextFlags = kParseFlags | CURLU_GUESS_SCHEME;

std::string Part(const UrlRecord *record, CURLUPart part, unsigned int flags = 0) {
    CHECK_POINTER(record);
    char *value = nullptr;
    std::string text;
    if (curl_url_get(record->handle, part, &value, flags) == CURLUE_OK && value != nullptr)
        text = value;
    curl_free(value);
    return text;
}

UrlRecord *Adopt(CURLU *handle) {
    if (handle == nullptr)
        return nullptr;
    return new UrlRecord{handle};
}

} // namespace

UrlRecord *UrlRecord_Create(std::string_view text) {
    // libcurl reads a C string: a NUL inside the text would cut what is judged from what was written.
    if (text.empty() || text.find('\0') != std::string_view::npos)
        return nullptr;
    CURLU *handle = curl_url();
    if (handle == nullptr || curl_url_set(handle, CURLUPART_URL, std::string(text).c_str(), kTextFlags) != CURLUE_OK) {
        curl_url_cleanup(handle);
        return nullptr;
    }
    return Adopt(handle);
}

UrlRecord *UrlRecord_Resolve(const UrlRecord *base, std::string_view reference) {
    CHECK_POINTER(base);
    if (reference.empty() || reference.find('\0') != std::string_view::npos)
        return nullptr;
    // libcurl resolves a relative reference against the URL the handle holds and takes an absolute one as it is.
    CURLU *handle = curl_url_dup(base->handle);
    if (handle == nullptr ||
        curl_url_set(handle, CURLUPART_URL, std::string(reference).c_str(), kParseFlags) != CURLUE_OK) {
        curl_url_cleanup(handle);
        return nullptr;
    }
    return Adopt(handle);
}

UrlRecord *UrlRecord_Copy(const UrlRecord *record) {
    return record == nullptr ? nullptr : Adopt(curl_url_dup(record->handle));
}

void UrlRecord_Delete(UrlRecord **record) {
    CHECK_POINTER(record);
    if (*record == nullptr)
        return;
    curl_url_cleanup((*record)->handle);
    delete *record;
    *record = nullptr;
}

CURLU *UrlRecord_GetHandle(const UrlRecord *record) {
    CHECK_POINTER(record);
    return record->handle;
}

std::string UrlRecord_GetText(const UrlRecord *record) {
    return Part(record, CURLUPART_URL);
}

std::string UrlRecord_GetRedacted(const UrlRecord *record) {
    CHECK_POINTER(record);
    CURLU *copy = curl_url_dup(record->handle);
    std::string text;
    if (copy != nullptr && curl_url_set(copy, CURLUPART_USER, nullptr, 0) == CURLUE_OK &&
        curl_url_set(copy, CURLUPART_PASSWORD, nullptr, 0) == CURLUE_OK &&
        curl_url_set(copy, CURLUPART_OPTIONS, nullptr, 0) == CURLUE_OK) {
        const UrlRecord bare{copy};
        text = Output_Url(Part(&bare, CURLUPART_URL));
    }
    curl_url_cleanup(copy);
    return text;
}

std::string UrlRecord_GetScheme(const UrlRecord *record) {
    return Str_ToLowerCopy(Part(record, CURLUPART_SCHEME));
}

std::string UrlRecord_GetHost(const UrlRecord *record) {
    return Str_ToLowerCopy(Part(record, CURLUPART_HOST));
}

int32_t UrlRecord_GetPort(const UrlRecord *record) {
    const std::string port = Part(record, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    int32_t value = 0;
    for (char c : port) {
        if (c < '0' || c > '9' || value > 65535)
            return 0;
        value = value * 10 + (c - '0');
    }
    return value <= 65535 ? value : 0;
}

std::string UrlRecord_GetAuthority(const UrlRecord *record) {
    std::string authority = UrlRecord_GetHost(record);
    const std::string written = Part(record, CURLUPART_PORT);
    if (!authority.empty() && !written.empty())
        authority += ":" + written;
    return authority;
}

std::string UrlRecord_GetPath(const UrlRecord *record) {
    return Part(record, CURLUPART_PATH);
}

std::string UrlRecord_GetUser(const UrlRecord *record) {
    return Part(record, CURLUPART_USER, CURLU_URLDECODE);
}

std::string UrlRecord_GetPassword(const UrlRecord *record) {
    return Part(record, CURLUPART_PASSWORD, CURLU_URLDECODE);
}

bool UrlRecord_HasUserInfo(const UrlRecord *record) {
    CHECK_POINTER(record);
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
        char *value = nullptr;
        const bool present = curl_url_get(record->handle, part, &value, 0) == CURLUE_OK && value != nullptr;
        curl_free(value);
        if (present)
            return true;
    }
    return false;
}

bool UrlRecord_SameOrigin(const UrlRecord *first, const UrlRecord *second) {
    if (first == nullptr || second == nullptr)
        return false;
    const std::string scheme = UrlRecord_GetScheme(first);
    return !scheme.empty() && scheme == UrlRecord_GetScheme(second) &&
           UrlRecord_GetHost(first) == UrlRecord_GetHost(second) &&
           UrlRecord_GetPort(first) == UrlRecord_GetPort(second);
}

bool UrlRecord_SameServer(const UrlRecord *first, const UrlRecord *second) {
    return UrlRecord_SameOrigin(first, second) && UrlRecord_GetUser(first) == UrlRecord_GetUser(second) &&
           UrlRecord_GetPassword(first) == UrlRecord_GetPassword(second) &&
           UrlRecord_HasUserInfo(first) == UrlRecord_HasUserInfo(second);
}

bool UrlRecord_IsLocalHost(const UrlRecord *record) {
    const std::string host = UrlRecord_GetHost(record);
    return host == "127.0.0.1" || host == "localhost";
}

std::string UrlRecord_ResolvedHost(std::string_view host) {
    // Only a bare host (and port) is read: bytes that end or split an authority would read another one.
    if (host.empty() || host.find_first_of("/?#@\\ ") != std::string_view::npos ||
        host.find('\0') != std::string_view::npos)
        return Str_ToLowerCopy(host);
    UrlRecord *record = UrlRecord_Create("http://" + std::string(host) + "/");
    std::string resolved = record != nullptr ? UrlRecord_GetHost(record) : Str_ToLowerCopy(host);
    UrlRecord_Delete(&record);
    return resolved;
}

std::string UrlRecord_JoinAsFolder(std::string_view base, std::string_view reference) {
    UrlRecord *folder = UrlRecord_Create(base);
    if (folder == nullptr)
        return {};
    std::string path = Part(folder, CURLUPART_PATH);
    std::string text;
    if ((!path.empty() && path.back() == '/') ||
        curl_url_set(folder->handle, CURLUPART_PATH, (path + "/").c_str(), 0) == CURLUE_OK) {
        curl_url_set(folder->handle, CURLUPART_FRAGMENT, nullptr, 0);
        const std::string query = Part(folder, CURLUPART_QUERY);
        UrlRecord *joined = reference.empty() ? UrlRecord_Copy(folder) : UrlRecord_Resolve(folder, reference);
        if (joined != nullptr && !query.empty() && Part(joined, CURLUPART_QUERY).empty())
            curl_url_set(joined->handle, CURLUPART_QUERY, query.c_str(), 0);
        if (joined != nullptr)
            text = UrlRecord_GetText(joined);
        UrlRecord_Delete(&joined);
    }
    UrlRecord_Delete(&folder);
    return text;
}

bool UrlRecord_IsWebText(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string scheme = Str_ToLowerCopy(text.substr(0, colon));
    return scheme == "http" || scheme == "https";
}
