#include "net/webrequest.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sstream>
#include <unordered_set>

#include "core/check.h"
#include "core/clocks.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/mime.h"
#include "core/output.h"
#include "core/path.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/strexpand.h"
#include "crypto/certstorei.h"
#include "crypto/x509.h"
#include "crypto/x509chain.h"
#include "net/httpauth.h"
#include "net/networklog.h"
#include "net/proxy/resolver.h"
#include "net/sslhook.h"
#include "net/tls1.h"
#include "net/url.h"
#include "net/urlrecord.h"
#include "net/webcachestore.h"
#include "net/webget.h"
#include "net/webpool.h"
#include "net/webrequestasyncfile.h"
#include "net/webshare.h"
#include "net/xcache.h"

namespace {

constexpr const char *ACCEPT_LANGUAGE = "Accept-Language: en-us, en;q=0.9";
constexpr size_t HEADER_BLOCK_RESERVE = 1024;

void OpsSetErrorIfNone(WebRequest *request, int32_t code, int32_t codeEx) {
    WebRequest_SetErrorIfNone(request, code, codeEx);
}

const WebRequestOps g_defaultOps = {OpsSetErrorIfNone, WebRequest_Delete, WebRequest_Start, WebRequest_Stop};

// A failed write of the file sink, through the request's ops as a replacement factory's table may route it.
void ReportFileError(WebRequest *request, int32_t code, int32_t codeEx) {
    request->ops->SetErrorIfNone(request, code, codeEx);
}

WebRequestCreateFunction g_create = WebRequest_DefaultCreate;
WebRequestStepFunction g_fetchStart = AsyncHTTP_DefaultStartRequest;
WebRequestStepFunction g_fetchStop = AsyncHTTP_DefaultStopRequest;

bool Verbose(WebRequest *request) {
    return ObjectLog_GetLevel(&request->log) >= 0;
}

const WebRequestCallbacks *Callbacks(WebRequest *request) {
    if (request->options.callbacks == nullptr)
        return nullptr;
    return *static_cast<const WebRequestCallbacks *const *>(request->options.callbacks);
}

int64_t ParseDecimal(std::string_view text) {
    text = Str_Trim(text);
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            break;
        if (value > (INT64_MAX - (c - '0')) / 10)
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The scheme of an absolute reference ("file" of "file:///x", "data" of "data:,x"); empty for a relative one.
std::string_view SchemeOf(std::string_view reference) {
    reference = Str_Trim(reference);
    if (reference.empty() || !Str_IsAlphaChar(reference[0]))
        return {};
    size_t end = 1;
    while (end < reference.size() && (Str_IsAlphaChar(reference[end]) || Str_IsDigitChar(reference[end]) ||
                                      reference[end] == '+' || reference[end] == '-' || reference[end] == '.'))
        end++;
    return end < reference.size() && reference[end] == ':' ? reference.substr(0, end) : std::string_view();
}

// The scheme that keeps a redirect from being followed, empty when the redirect leads to http or https. Both the
// server's own Location and the target made of it are judged, so that a scheme libcurl cannot resolve is not taken
// for a relative path.
std::string_view RefusedRedirectScheme(WebRequest *request, const std::string &target) {
    const auto web = [](std::string_view scheme) {
        return StringView_EqualNoCase(scheme, "http") || StringView_EqualNoCase(scheme, "https");
    };
    if (const std::optional<std::string_view> location = WebRequest_FindResponseHeader(request, "Location")) {
        const std::string_view scheme = SchemeOf(*location);
        if (!scheme.empty() && !web(scheme))
            return scheme;
    }
    const std::string_view scheme = SchemeOf(target);
    if (web(scheme) && std::string_view(target).substr(scheme.size()).starts_with("://"))
        return {};
    return scheme.empty() ? std::string_view("none") : scheme;
}

// Hands the record to the easy handle (null for none). libcurl keeps the text of the URL it used last and takes a new
// one from the record only when it has none, so the text is cleared with it: otherwise the effective URL (and what
// reads it) would still name the record before.
CURLcode HandOverRecord(CURL *easy, const UrlRecord *record) {
    curl_easy_setopt(easy, CURLOPT_URL, nullptr);
    return curl_easy_setopt(easy, CURLOPT_CURLU, record != nullptr ? UrlRecord_GetHandle(record) : nullptr);
}

// The host of the request's record as libcurl resolves it; empty without a record.
std::string RecordHost(const WebRequest *request) {
    return request->options.record != nullptr ? UrlRecord_GetHost(request->options.record) : std::string();
}

// Whether a header line's name is one that carries a credential of the origin it was given for: the
// authentication and cookie lines, and every name the secret rule calls secret (an API key, a token).
bool IsOriginSecretLine(std::string_view line) {
    const std::string_view name = Str_Trim(line.substr(0, std::min(line.find_first_of(":;"), line.size())));
    for (const std::string_view secret : {"Authorization", "Proxy-Authorization", "Cookie", "Cookie2"})
        if (StringView_EqualNoCase(name, secret))
            return true;
    return Output_IsSecretName(name);
}

void ApplyHeaderLines(WebRequest *request);

// Drops the owner's lines that carry a credential of the origin (IsOriginSecretLine).
void RemoveOriginSecretLines(WebRequest *request) {
    curl_slist *kept = nullptr;
    for (curl_slist *line = request->options.requestHeaders; line != nullptr; line = line->next)
        if (!IsOriginSecretLine(line->data))
            kept = curl_slist_append(kept, line->data);
    curl_slist_free_all(request->options.requestHeaders);
    request->options.requestHeaders = kept;
    ApplyHeaderLines(request);
}

void ResetProxy(WebRequest *request) {
    request->attempt.proxy.clear();
    request->attempt.proxyList.clear();
    request->handle.proxyApplied.clear();
    request->attempt.proxyIndex = -1;
    // The handle may still name the former proxy: only a request that never uses one knows it goes direct.
    request->handle.proxySet = !request->options.allowProxy;
    if (request->attempt.proxyLookup != nullptr)
        quillet_resolver_delete(&request->attempt.proxyLookup);
}

// An empty header text for the next attempt. One the network log still holds for its entry is left to it; one the
// request alone holds is emptied in place, keeping its memory.
void RenewText(SharedText &text) {
    if (text != nullptr && text.use_count() == 1)
        text->clear();
    else
        text = std::make_shared<std::string>();
}

// A byte moved. The silence check, which libcurl's progress call makes right after the bytes of a receive were
// handed over, takes the time: the header lines and blocks of one receive read the clock once.
void MarkByte(WebRequest *request) {
    request->attempt.byteMoved = true;
}

void SetPause(WebRequest *request, bool pause) {
    if (request->attempt.paused == pause)
        return;
    request->attempt.paused = pause;
    // Time held back by our own file writes is not the server's silence.
    MarkByte(request);
    curl_easy_pause(request->easy, pause ? CURLPAUSE_RECV : CURLPAUSE_CONT);
}

// Process-wide counts of the web pool's transfers (sending, transferring) and the time before they may drop.
struct Concurrency {
    std::mutex lock;
    int32_t sending = 1;
    int32_t transferring = 1;
    double threshold = 0;
} g_concurrency;

// The sites whose responses carried cookies for libcurl's engine, which may add them to the Cookie line of a later
// request to the same site; the flag spares the lock while there are none. Bounded: past the limit every site counts
// as one (every request is traced), since a site forgotten would leave a Cookie line out of an untraced head.
constexpr size_t COOKIE_SITES_MAX = 4096;

struct CookieSites {
    std::mutex lock;
    std::unordered_set<std::string> sites;
    std::atomic<bool> any{false};
    std::atomic<bool> every{false};
} g_cookieSites;

// A host's site as far as cookies go: its last two labels, or the whole of an address (a cookie's domain may name a
// parent of the host that set it, never beyond).
std::string SiteOf(std::string host) {
    const bool address =
        host.find_first_not_of("0123456789.") == std::string::npos || host.find(':') != std::string::npos;
    const size_t last = host.rfind('.');
    if (!address && last != std::string::npos && last > 0) {
        const size_t before = host.rfind('.', last - 1);
        if (before != std::string::npos)
            host.erase(0, before + 1);
    }
    return host;
}

void AddCookieSite(const std::string &host) {
    if (g_cookieSites.every.load(std::memory_order_acquire))
        return;
    std::string site = SiteOf(host);
    std::lock_guard hold(g_cookieSites.lock);
    if (g_cookieSites.sites.size() >= COOKIE_SITES_MAX && g_cookieSites.sites.count(site) == 0) {
        std::unordered_set<std::string>().swap(g_cookieSites.sites);
        g_cookieSites.every.store(true, std::memory_order_release);
    } else {
        g_cookieSites.sites.insert(std::move(site));
    }
    g_cookieSites.any.store(true, std::memory_order_release);
}

bool IsCookieSite(const std::string &host) {
    if (!g_cookieSites.any.load(std::memory_order_acquire))
        return false;
    if (g_cookieSites.every.load(std::memory_order_acquire))
        return true;
    const std::string site = SiteOf(host);
    std::lock_guard hold(g_cookieSites.lock);
    return g_cookieSites.sites.count(site) != 0;
}

// The request's macro resolver: {header:N,V} and {cookie:N,V}.
bool ResolveMacro(void *context, const char *name, char *argument, std::string &value) {
    CHECK_POINTER(name);
    auto *request = static_cast<WebRequest *>(context);
    if (argument == nullptr || std::strlen(name) != 6)
        return false;
    const bool header = Str_EqualNoCase(name, "header");
    if (!header && !Str_EqualNoCase(name, "cookie"))
        return false;
    char *comma = std::strchr(argument, ',');
    value.clear();
    if (comma == nullptr)
        return true;
    *comma = '\0';
    if (header)
        WebRequest_SetRequestHeader(request, argument, comma + 1, true);
    else
        WebRequest_SetCookie(request, argument, comma + 1, "");
    return true;
}

// ---- Certificates -------------------------------------------------------------------------------------------

X509 *FromDer(std::string_view der) {
    X509 *certificate = X509_Create();
    if (certificate != nullptr &&
        !X509_FromDer(certificate, reinterpret_cast<const uint8_t *>(der.data()), der.size())) {
        X509_Delete(certificate);
        return nullptr;
    }
    return certificate;
}

// The server's leaf (and only the leaf) must name the host the request connects to, port aside, and be within its
// validity now; its chain must lead to a trusted root of the web settings' store through issuers valid now, unless
// the leaf was verified within the cache's lifetime.
bool CheckServerChain(WebRequest *request, const std::vector<std::string_view> &certificates, std::string *problem) {
    X509 *leaf = certificates.empty() ? nullptr : FromDer(certificates[0]);
    if (leaf == nullptr) {
        ObjectLog_Print(&request->log, LOG_LEVEL_ERROR, 0, "Failed to build certificate");
        *problem = "the server's certificate cannot be read";
        return false;
    }
    const std::string host = RecordHost(request);
    const double now = Time_GetWallClock();
    bool passed = false;
    X509_LoadPart(leaf, X509Part_Subject); // with the subject's alternative names
    if (!X509_MatchesHost(leaf, host)) {
        ObjectLog_Print(&request->log, LOG_LEVEL_ERROR, 0, "Failed to validate host [{}]", host);
        *problem = "the server's certificate is not for the host " + host;
    } else if (!X509_IsValidAt(leaf, now)) {
        ObjectLog_Print(&request->log, LOG_LEVEL_ERROR, 0, "Certificate expired or not yet valid [{}]", host);
        *problem = "the server's certificate has expired or is not yet valid";
    } else if (WebShare_HasCertificate(leaf)) {
        passed = true;
    } else {
        X509List *list = X509List_Create();
        for (size_t i = 1; i < certificates.size(); i++) {
            X509 *intermediate = FromDer(certificates[i]);
            if (intermediate != nullptr)
                X509List_Append(list, &intermediate);
        }
        CertStoreInterface *store = WebGet_GetCertStore();
        if (store != nullptr && X509List_VerifyChainAt(list, leaf, store, now)) {
            WebShare_AddCertificate(leaf);
            passed = true;
        } else {
            ObjectLog_Print(&request->log, LOG_LEVEL_ERROR, 0, "Failed to verify certificate chain");
            X509List_Describe(list);
            *problem = "the server's certificate chain does not lead to a trusted root through valid issuers";
        }
        if (store != nullptr)
            CertStoreInterface_Release(&store);
        X509List_Free(&list);
    }
    X509_Delete(leaf);
    return passed;
}

bool VerifyServer(void *user, const std::vector<std::string_view> &certificates) {
    auto *request = static_cast<WebRequest *>(user);
    std::string problem;
    if (CheckServerChain(request, certificates, &problem))
        return true;
    if (request->attempt.errorCode == 0)
        request->attempt.certificateProblem = problem;
    WebRequest_SetErrorIfNone(request, WebError_Connect, 1);
    return false;
}

CURLcode OnSslContext(CURL *, void *sslContext, void *user) {
    SslHook_InstallVerify(sslContext, VerifyServer, user);
    return CURLE_OK;
}

// ---- Callbacks ----------------------------------------------------------------------------------------------

bool ProcessHeaders(WebRequest *request);
bool ResolveFileName(WebRequest *request);
bool ReplayCached(WebRequest *request);

// Header blocks are dumped with the values of credential headers hidden.
void LogBlock(WebRequest *request, const char *kind, std::string_view block) {
    ObjectLog_Print(&request->log, LOG_LEVEL_INFO, 0, "---- Header {} Begin --", kind);
    ObjectLog_Print(&request->log, LOG_LEVEL_INFO, 0, "{}", WebGet_HideSecretHeaders(block));
    ObjectLog_Print(&request->log, LOG_LEVEL_INFO, 0, "---- Header {} End --", kind);
}

// The print function of the hex dumps: the format is always "%s" with the row.
void PrintDumpRow(void *context, const char *format, ...) {
    va_list args;
    va_start(args, format);
    const char *row = va_arg(args, const char *);
    va_end(args);
    ObjectLog_Print(&static_cast<WebRequest *>(context)->log, LOG_LEVEL_INFO, 0, "{}", row != nullptr ? row : "");
}

// Body bytes in a dump: text as it is between the two marker lines, anything else as a hex dump from the offset.
void LogChunk(WebRequest *request, std::string_view chunk, bool text, int64_t offset, const char *endLine) {
    if (text) {
        ObjectLog_Print(&request->log, LOG_LEVEL_INFO, 0, "{}", chunk);
        ObjectLog_Print(&request->log, LOG_LEVEL_INFO, 0, "{}", endLine);
        return;
    }
    Debug_HexDump(request, PrintDumpRow, true, static_cast<int32_t>(offset), chunk.data(),
                  static_cast<int32_t>(chunk.size()));
}

// libcurl's cookie engine reports each cookie it stores as `Added cookie NAME="VALUE" for domain ...` (or
// "Replaced"); the value is a credential and is shown as "***".
std::string HideCookieValue(std::string_view line) {
    if (!line.starts_with("Added cookie ") && !line.starts_with("Replaced cookie "))
        return std::string(line);
    const size_t open = line.find("=\"");
    const size_t close = open == std::string_view::npos ? open : line.find('"', open + 2);
    if (close == std::string_view::npos)
        return std::string(line.substr(0, line.find(' ', line.find(' ') + 1)));
    return fmt::format("{}***{}", line.substr(0, open + 2), line.substr(close));
}

bool IsTextBody(std::string_view headers, std::string_view defaultType) {
    if (WebGet_FindHeaderValue(headers, "Content-Encoding"))
        return false;
    const std::optional<std::string_view> type = WebGet_FindHeaderValue(headers, "Content-Type");
    return Mime_IsText(type ? *type : defaultType);
}

// The file libcurl opens: the record's path (dot segments taken out, no query), decoded.
std::string FileUrlPath(WebRequest *request) {
    const std::string path = request->options.record != nullptr ? UrlRecord_GetPath(request->options.record) : "";
    if (path.size() <= 1)
        return {};
    std::string decoded = URL_Decode(path);
    File_FixPath(decoded, false);
    return decoded;
}

// The local answer of a file URL from the size libcurl reported (or the file's own size).
bool AnswerFileUrl(WebRequest *request, std::string_view block) {
    request->attempt.statusOverride = 200;
    const std::string path = FileUrlPath(request);
    if (path.empty()) {
        ObjectLog_Print(&request->log, LOG_LEVEL_ERROR, 0, "Invalid file URL ({})", Output_Url(request->options.url));
        return false;
    }
    const std::optional<std::string_view> length = WebGet_FindHeaderValue(block, "Content-Length");
    const int64_t size = length ? ParseDecimal(*length) : 0;
    const bool ranged = request->options.rangeStart > 0 || request->options.rangeEnd > 0;
    // A range that starts at or past the end cannot be satisfied.
    if (ranged)
        request->attempt.statusOverride = request->options.rangeStart >= size ? 416 : 206;
    const int32_t status = static_cast<int32_t>(request->attempt.statusOverride);
    request->attempt.statusLine = fmt::format("HTTP/1.1 {} {}", status, WebGet_GetStatusText(status));
    const MimeType type = Mime_GetTypeForPath(path);
    request->attempt.headerText =
        fmt::format("{}\r\nServer: FileSystem\r\nConnection: Close\r\nContent-Type: {}/{}\r\n",
                    request->attempt.statusLine, type.type, type.subtype);
    if (status == 206) {
        const int64_t last = (request->options.rangeEnd < 1 || request->options.rangeEnd > size - 1)
                                 ? size - 1
                                 : request->options.rangeEnd;
        request->attempt.headerText +=
            fmt::format("Content-Range: bytes {}-{}/{}\r\nContent-Length: {}\r\n", request->options.rangeStart, last,
                        size, last + 1 - request->options.rangeStart);
    } else {
        request->attempt.headerText += block;
    }
    return true;
}

// libcurl gives header lines for file URLs only in some configurations: the answer is made from the file's size
// before the first body byte or at the end of a transfer that delivered none.
bool EnsureFileAnswer(WebRequest *request) {
    if (!request->attempt.isFileUrl || !request->attempt.responseHeaders->empty())
        return true;
    if (request->attempt.statusOverride != 0) {
        // A transfer without body (a range past the end) leaves the local answer's block open.
        if (request->attempt.headerText.empty())
            return true;
        request->attempt.headerText += "\r\n";
        *request->attempt.responseHeaders = std::move(request->attempt.headerText);
        request->attempt.headerText.clear();
        return ProcessHeaders(request);
    }
    if (request->fileSink != nullptr && !ResolveFileName(request))
        return false;
    const int64_t size = File_GetSize(FileUrlPath(request).c_str());
    if (!AnswerFileUrl(request, fmt::format("Content-Length: {}\r\n", size < 0 ? 0 : size)))
        return false;
    request->attempt.headerText += "\r\n";
    *request->attempt.responseHeaders = std::move(request->attempt.headerText);
    request->attempt.headerText.clear();
    return ProcessHeaders(request);
}

size_t LimitBody(WebRequest *request, size_t n) {
    if (request->options.limitBodySize <= 0)
        return n;
    const uint64_t used = request->fileSink != nullptr ? request->attempt.fileBytes : request->attempt.body.size();
    const uint64_t limit = static_cast<uint64_t>(request->options.limitBodySize);
    const uint64_t allowance = used >= limit ? 0 : limit - used;
    if (n > allowance) {
        request->attempt.errorCode.exchange(WebError_SizeLimit);
        n = static_cast<size_t>(allowance);
    }
    if (request->fileSink != nullptr)
        request->attempt.fileBytes += n;
    return n;
}

size_t StoreMemory(WebRequest *request, const char *data, size_t n) {
    request->attempt.bytesReceived += static_cast<int64_t>(n);
    const int32_t status = WebRequest_GetStatusCode(request);
    const WebRequestCallbacks *callbacks = Callbacks(request);
    if (status >= 200 && status <= 299 && callbacks != nullptr && callbacks->OnBody != nullptr) {
        const std::optional<bool> taken = callbacks->OnBody(request, data, n);
        if (taken.has_value())
            return *taken ? n : 0;
    }
    request->attempt.body.insert(request->attempt.body.end(), data, data + n);
    MeterPair_AddWrite(&request->contentMeters, static_cast<int64_t>(n));
    return n;
}

bool CheckRange(WebRequest *request, int32_t status) {
    const bool ranged = request->options.rangeStart != 0 || request->options.rangeEnd != 0;
    bool passed = true;
    if (status == 416) {
        passed = false;
    } else if (!ranged) {
        passed = true;
    } else if (status == 206) {
        int64_t first = 0;
        int64_t last = 0;
        int64_t total = -1;
        const std::optional<std::string_view> value =
            WebGet_FindHeaderValue(*request->attempt.responseHeaders, "Content-Range");
        // A range reaching past the end of the entity is answered up to its last byte.
        passed = value && WebGet_ParseContentRangeValue(*value, &first, &last, &total) &&
                 first == request->options.rangeStart &&
                 (request->options.rangeEnd <= 0 || last == request->options.rangeEnd ||
                  (total > 0 && request->options.rangeEnd >= total && last == total - 1));
        if (passed && request->fileSink != nullptr)
            request->fileSink->resumable = true;
    } else if (status == 200) {
        passed = request->options.rangeEnd - request->options.rangeStart + 1 == request->attempt.contentLength;
    }
    if (!passed)
        request->attempt.errorCode = status == 200 ? WebError_RangeNotSupported : WebError_BadByteRange;
    return passed;
}

bool ProcessHeaders(WebRequest *request) {
    const std::string &block = *request->attempt.responseHeaders;
    if (ObjectLog_GetLevel(&request->log) >= 7)
        LogBlock(request, "Response", block);
    int32_t status = WebRequest_GetStatusCode(request);
    if (status != 0 && request->attempt.pendingCacheItem != nullptr) {
        if (status == 304) {
            request->attempt.fromCache = ReplayCached(request);
            if (!request->attempt.fromCache)
                return true;
        } else if (status == 407) {
            WebCacheItem_Invalidate(request->attempt.pendingCacheItem.get());
        } else {
            WebCacheItem_ClearData(request->attempt.pendingCacheItem.get());
            WebCacheItem_SetResponseHeaders(request->attempt.pendingCacheItem.get(), block);
        }
    }
    if (status == 0 && !request->attempt.proxy.empty())
        status = WebRequest_GetProxyConnectCode(request);
    curl_off_t length = -1;
    if (curl_easy_getinfo(request->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
        length = -1;
    request->attempt.contentLength = length;
    if (length == -1)
        if (const std::optional<std::string_view> value = WebGet_FindHeaderValue(block, "Content-Length"))
            request->attempt.contentLength = ParseDecimal(*value);
    if (!request->attempt.fromCache && !request->attempt.isFileUrl && !request->attempt.isLocalHost)
        XCache_AddResponse(XCache_Get(), RecordHost(request), block);
    const WebRequestCallbacks *callbacks = Callbacks(request);
    if (callbacks != nullptr && callbacks->OnHeaders != nullptr && !callbacks->OnHeaders(request, status))
        return false;
    if (!CheckRange(request, status))
        return false;
    if (request->fileSink != nullptr && (status == 200 || status == 206)) {
        bool resumable = status == 206;
        if (const std::optional<std::string_view> ranges = WebGet_FindHeaderValue(block, "Accept-Ranges"))
            resumable = ranges->size() > 4 && StringView_StartsWithNoCase(*ranges, "bytes");
        request->fileSink->resumable = resumable;
        WebRequestAsyncFile_ReadHeaders(request->fileSink, block);
        if (!ResolveFileName(request))
            return false;
        if (request->attempt.contentLength == 0 && !WebRequestAsyncFile_Write(request->fileSink, {}))
            return false;
    }
    return true;
}

bool ResolveFileName(WebRequest *request) {
    CHECK_POINTER(request->fileSink);
    const std::string url = WebRequest_GetUrl(request);
    const std::string &suggested = request->fileSink->dispositionName;
    std::string path = request->options.filePath;
    const bool folder = !path.empty() && (path.back() == '/' || path.back() == '\\');
    if (folder || path.empty()) {
        std::string name = suggested.empty() ? WebRequestAsyncFile_SafeName(URL_GetFilename(url.c_str())) : suggested;
        path += name;
        if (path.empty() || path.back() == '/' || path.back() == '\\') {
            if (folder)
                ObjectLog_Print(&request->log, LOG_LEVEL_ERROR, 0, "Invalid file name [{}][{}]", path, Output_Url(url));
            else
                ObjectLog_Print(&request->log, LOG_LEVEL_ERROR, 0, "No file name set [{}]", Output_Url(url));
            return false;
        }
        request->options.filePath = path;
    }
    WebRequestAsyncFile_SetPath(request->fileSink, request->options.filePath);
    return true;
}

CURLcode ReadPostData(char *buffer, size_t size, size_t count, void *user) {
    auto *request = static_cast<WebRequest *>(user);
    if (request->options.postData == nullptr)
        return static_cast<CURLcode>(0);
    const size_t wanted = size * count;
    const size_t left = request->options.postData->size() -
                        std::min<size_t>(request->attempt.readPosition, request->options.postData->size());
    const size_t n = std::min(wanted, left);
    std::memcpy(buffer, request->options.postData->data() + request->attempt.readPosition, n);
    request->attempt.readPosition += static_cast<uint32_t>(n);
    return static_cast<CURLcode>(n);
}

size_t ReadCallback(char *buffer, size_t size, size_t count, void *user) {
    return static_cast<size_t>(ReadPostData(buffer, size, count, user));
}

// A body sent as the dump shows it, whatever its type (Output_Body).
std::string RedactedBody(std::string_view headers, std::string_view text) {
    const std::optional<std::string_view> type = WebGet_FindHeaderValue(headers, "Content-Type");
    return Output_Body(type.value_or(std::string_view()), text);
}

int OnDebug(CURL *, curl_infotype type, char *data, size_t size, void *user) {
    auto *request = static_cast<WebRequest *>(user);
    const std::string_view text(data, size);
    switch (type) {
    case CURLINFO_TEXT: {
        size_t prefix = 0;
        if (text.starts_with("h2 ["))
            prefix = 4;
        else if (text.starts_with("h2h3 ["))
            prefix = 6;
        if (prefix != 0 && text.size() >= prefix + 2) {
            request->attempt.sentHeaders->append(text.substr(prefix, text.size() - prefix - 2));
            request->attempt.sentHeaders->append("\r\n");
        } else if (Verbose(request)) {
            ObjectLog_Print(&request->log, LOG_LEVEL_DEBUG, 0, "{}", Output_Masked(HideCookieValue(Str_Trim(text))));
        }
        break;
    }
    case CURLINFO_HEADER_IN:
        MarkByte(request);
        if (!request->attempt.isLocalHost)
            MeterPair_AddRead(&request->wireMeters, static_cast<int64_t>(size));
        break;
    case CURLINFO_DATA_IN: {
        MarkByte(request);
        if (!request->attempt.isLocalHost)
            MeterPair_AddRead(&request->wireMeters, static_cast<int64_t>(size));
        const int32_t level = ObjectLog_GetLevel(&request->log);
        if (level < 9)
            break;
        const int32_t status = WebRequest_GetStatusCode(request);
        const bool first = request->attempt.bytesReceived == 0;
        if (!(status < 200 || status > 299) && level < (first ? 10 : 11))
            break;
        if (first)
            request->attempt.bodyIsText = IsTextBody(*request->attempt.responseHeaders, {});
        ObjectLog_Print(&request->log, LOG_LEVEL_INFO, 0, "---- Response Body Chunk Size ({}) ----", size);
        LogChunk(request, text, request->attempt.bodyIsText, request->attempt.bytesReceived,
                 "---- Response Body Chunk End ----");
        break;
    }
    case CURLINFO_HEADER_OUT:
        MarkByte(request);
        if (!request->attempt.isLocalHost)
            MeterPair_AddWrite(&request->wireMeters, static_cast<int64_t>(size));
        if (request->attempt.sentHeaders->empty())
            request->attempt.sentHeaders->assign(text);
        if (request->options.logRequestHeaders || ObjectLog_GetLevel(&request->log) >= 8)
            LogBlock(request, "Request", text);
        break;
    case CURLINFO_DATA_OUT:
        MarkByte(request);
        if (!request->attempt.isLocalHost)
            MeterPair_AddWrite(&request->wireMeters, static_cast<int64_t>(size));
        if (ObjectLog_GetLevel(&request->log) >= 8) {
            ObjectLog_Print(&request->log, LOG_LEVEL_INFO, 0, "---- POST Data Size ({}) ----",
                            request->options.postData != nullptr ? request->options.postData->size() : 0);
            LogChunk(request, RedactedBody(*request->attempt.sentHeaders, text),
                     IsTextBody(*request->attempt.sentHeaders, "application/x-www-form-urlencoded"), 0,
                     "---- POST Data End ----");
        }
        break;
    case CURLINFO_SSL_DATA_IN:
    case CURLINFO_SSL_DATA_OUT:
        MarkByte(request);
        break;
    default:
        break;
    }
    return 0;
}

int OnResolverStart(void *, void *, void *user) {
    auto *request = static_cast<WebRequest *>(user);
    request->attempt.blockedTime = Time_GetWallClock() - request->attempt.startTime;
    char *effective = nullptr;
    if (curl_easy_getinfo(request->easy, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || effective == nullptr)
        return 1;
    WebRequest_ResetMeters(request);
    return 0;
}

// ---- Trace --------------------------------------------------------------------------------------------------

// Bytes that an untraced attempt moved: they count on the wire meters (loopback aside) and as a sign of life.
void CountReceived(WebRequest *request, int64_t size) {
    MarkByte(request);
    if (!request->attempt.isLocalHost)
        MeterPair_AddRead(&request->wireMeters, size);
}

void CountSent(WebRequest *request, int64_t size) {
    MarkByte(request);
    if (!request->attempt.isLocalHost)
        MeterPair_AddWrite(&request->wireMeters, size);
}

bool OnlyHttp1() {
    static const bool http1 = CmdLine_HasOption(nullptr, "http1");
    return http1;
}

// Easy handles of destroyed requests, reset, for the requests created next: a reset costs a fraction of libcurl's
// clean-up and creation of a handle. Bounded; a handle no request has taken for a while goes when the next is kept or
// taken, and the web module's stop lets go of all of them (each kept handle holds about 10-15 KB).
constexpr size_t IDLE_HANDLES_MAX = 1024;
constexpr double IDLE_HANDLE_LIFE = 30.0; // seconds

struct IdleHandle {
    CURL *easy;
    // It was given a user agent (WebRequest::agentGiven).
    bool agent;
    // The share it stays attached to, and whether its cookie engine runs on that share's jar.
    void *share;
    bool sharedJar;
    // It is told to use no proxy (WebRequestHandle::direct).
    bool direct;
    // It holds the results of its last request's transfer.
    bool results;
    // The header lines of its last request when they were the ones a request starts with, for the next; else null.
    curl_slist *lines;
    double keptAt; // monotonic
};

struct IdleHandles {
    std::mutex lock;
    std::vector<IdleHandle> handles;
};

IdleHandles &GetIdleHandles() {
    static IdleHandles *idle = [] {
        WebGet_SetHandleRelease(WebRequest_ReleaseIdleHandles);
        return new IdleHandles;
    }();
    return *idle;
}

// An owner's line of that name as libcurl tells it: the name, then ':' or ';' (a "Name;" line sends the header
// empty, and a "Host;x: name" line is a Host line to libcurl all the same).
bool HasOwnerLine(const WebRequest *request, const char *name) {
    const size_t length = std::strlen(name);
    for (const curl_slist *line = request->options.requestHeaders; line != nullptr; line = line->next)
        if (Str_StartsWithNoCase(line->data, name) && (line->data[length] == ':' || line->data[length] == ';'))
            return true;
    return false;
}

// What every handle of a request carries from its making or reset on: the request, and no signal handling (the core
// ignores SIGPIPE from its start, so libcurl need not set and restore that signal's action around each of its calls, a
// system call pair per call on every transfer and every clean-up).
void SetHandleOwner(WebRequest *request) {
    curl_easy_setopt(request->easy, CURLOPT_PRIVATE, request);
    curl_easy_setopt(request->easy, CURLOPT_NOSIGNAL, 1L);
}

// The handle to read this request's results from: none while they are another request's (libcurl then answers
// nothing).
CURL *Results(const WebRequest *request) {
    return request->handle.othersResults ? nullptr : request->easy;
}

// Gives the request a new or kept handle, with what the handle still holds from before (nothing for a new one).
void UseHandle(WebRequest *request, const IdleHandle &handle) {
    request->easy = handle.easy;
    request->handle.agentGiven = handle.agent;
    request->handle.shareSet = handle.share;
    request->handle.cookieEngineOn = handle.sharedJar;
    request->handle.jarShared = handle.sharedJar;
    request->handle.direct = handle.direct;
    request->handle.othersResults = handle.results;
    request->handle.sendLimit = 0;
    request->handle.tailored = false;
    request->handle.hostLineGiven = false;
    SetHandleOwner(request);
}

// Cleans up handles taken out of the kept ones, each with the hold on libcurl's global state it kept.
void CleanUpHandles(const std::vector<IdleHandle> &handles) {
    for (const IdleHandle &handle : handles) {
        curl_slist_free_all(handle.lines);
        curl_easy_cleanup(handle.easy);
        curl_global_cleanup();
    }
}

// Takes out the handles kept since before `before` (the oldest are first); the caller holds the lock.
std::vector<IdleHandle> TakeExpired(IdleHandles &idle, double before) {
    std::vector<IdleHandle> expired;
    auto end = idle.handles.begin();
    while (end != idle.handles.end() && end->keptAt < before)
        ++end;
    if (end != idle.handles.begin()) {
        expired.assign(idle.handles.begin(), end);
        idle.handles.erase(idle.handles.begin(), end);
    }
    return expired;
}

IdleHandle TakeIdleHandle() {
    IdleHandles &idle = GetIdleHandles();
    IdleHandle handle{};
    std::vector<IdleHandle> expired;
    {
        std::lock_guard hold(idle.lock);
        if (idle.handles.empty())
            return handle;
        expired = TakeExpired(idle, Time_GetMonotonic() - IDLE_HANDLE_LIFE);
        if (!idle.handles.empty()) {
            handle = idle.handles.back();
            idle.handles.pop_back();
        }
    }
    CleanUpHandles(expired);
    return handle;
}

// Keeps the handle of a request that is going, reset when tailored (the share and the cookie engine stay), so that
// no credentials, body or callback of the request stay in it; false when enough are kept. An untailored one holds only
// what the next request's options set again: it is not reset, and loses its pointers into the request.
bool KeepIdleHandle(const IdleHandle &handle, bool tailored) {
    IdleHandles &idle = GetIdleHandles();
    {
        std::lock_guard hold(idle.lock);
        if (idle.handles.size() >= IDLE_HANDLES_MAX)
            return false;
        idle.handles.reserve(IDLE_HANDLES_MAX);
    }
    IdleHandle kept = handle;
    if (tailored) {
        curl_easy_reset(handle.easy);
        kept.direct = false;
    } else {
        curl_easy_setopt(handle.easy, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(handle.easy, CURLOPT_PRIVATE, nullptr);
        HandOverRecord(handle.easy, nullptr);
    }
    std::vector<IdleHandle> expired;
    {
        std::lock_guard hold(idle.lock);
        if (idle.handles.size() >= IDLE_HANDLES_MAX)
            return false;
        const double now = Time_GetMonotonic();
        expired = TakeExpired(idle, now - IDLE_HANDLE_LIFE);
        idle.handles.push_back(kept);
        idle.handles.back().keptAt = now;
    }
    CleanUpHandles(expired);
    return true;
}

// The Accept-Encoding value libcurl sends for "" (every decoder it was built with), in its order.
const std::string &AllEncodings() {
    static const std::string list = [] {
        const int features = curl_version_info(CURLVERSION_NOW)->features;
        std::string text;
        const auto add = [&text](const char *name) {
            if (!text.empty())
                text += ", ";
            text += name;
        };
        if ((features & CURL_VERSION_LIBZ) != 0) {
            add("deflate");
            add("gzip");
        }
        if ((features & CURL_VERSION_BROTLI) != 0)
            add("br");
        if ((features & CURL_VERSION_ZSTD) != 0)
            add("zstd");
        return text;
    }();
    return list;
}

// libcurl writes its own Accept-Encoding line through its printf twice, a byte at a time, which costs a small request
// more than any other line; handed over as one of the request's lines it goes out once, and libcurl leaves its own
// out. Decoding still follows CURLOPT_ACCEPT_ENCODING.
char *EncodingLine() {
    static std::string line = "Accept-Encoding: " + AllEncodings();
    return line.data();
}

// The header lines handed to libcurl: the owner's, headed by the Accept-Encoding line libcurl would send when the
// request decodes and no owner's line names that header. libcurl without decoders would send "identity": left to it.
curl_slist *SentLines(WebRequest *request) {
    if (!request->handle.decodes || AllEncodings().empty() || HasOwnerLine(request, "Accept-Encoding"))
        return request->options.requestHeaders;
    request->handle.encodingLine.data = EncodingLine();
    request->handle.encodingLine.next = request->options.requestHeaders;
    return &request->handle.encodingLine;
}

void ApplyHeaderLines(WebRequest *request) {
    curl_easy_setopt(request->easy, CURLOPT_HTTPHEADER, SentLines(request));
}

// The share and the cookie jar of the handle's next attempt (the handle is in no multi handle). Attaching a share takes
// its lock twice and hands the handle its jar again: a handle keeps its share across resets, so only a change is set.
// Leaving a share whose jar the engine used leaves the engine without a jar. An owner's Host line makes libcurl send
// the cookies of that line's host to the real destination and store that destination's cookies for the host: such a
// handle gets the share without cookies and a jar of its own.
void ApplyShare(WebRequest *request) {
    request->handle.hostLineGiven = request->handle.hostLineGiven || HasOwnerLine(request, "Host");
    const bool sharedJar =
        request->options.useShare && !request->options.offMainThread && !request->handle.hostLineGiven;
    CURLSH *share = !request->options.useShare ? nullptr
                    : sharedJar                ? WebShare_GetHandle(WebShare_Get())
                                               : WebShare_GetHandle(WebShare_GetThreaded());
    if (share != request->handle.shareSet) {
        curl_easy_setopt(request->easy, CURLOPT_SHARE, share);
        request->handle.shareSet = share;
        if (request->handle.jarShared)
            request->handle.cookieEngineOn = false;
    }
    // The cookie engine, once per handle (libcurl keeps it across resets). A share's jar does not switch it on; the
    // cookie jar option without a file name does, on the jar the handle holds (the share's, set just before), where
    // the cookie list option would first make a jar of the handle's own only for the share to free it again.
    if (!request->handle.cookieEngineOn)
        curl_easy_setopt(request->easy, CURLOPT_COOKIEJAR, nullptr);
    request->handle.cookieEngineOn = true;
    request->handle.jarShared = sharedJar;
}

// An HTTP token: the characters a header's name is made of.
bool IsHeaderName(std::string_view name) {
    constexpr std::string_view SIGNS = "!#$%&'*+-.^_`|~";
    return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
        return Str_IsAlphaChar(c) || Str_IsDigitChar(c) || SIGNS.find(c) != std::string_view::npos;
    });
}

// A field value holds no control character but a tab (RFC 9110): a CR or LF would add a line, a NUL end the line's
// text for libcurl, and the others are bytes servers and proxies read each their own way.
bool HasControl(std::string_view value) {
    return std::any_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && c != '\t') || byte == 0x7f;
    });
}
// A cookie also ends at a ';' (or a ',', where older servers split the header).
constexpr std::string_view kCookieBreaks(";,");

// A name as a refusal may show it: up to its first byte of the set (what follows may be a value with a secret in it).
std::string_view ShownUpTo(std::string_view name, std::string_view refused) {
    return name.substr(0, std::min(name.find_first_of(refused), name.size()));
}

// libcurl reads the string forms of the protocol options by a search of its protocol table on every call, a good part
// of a small request's options when each request has a new handle; the bit forms, deprecated for the list of names
// but kept by every later libcurl, are a store.
void SetProtocols(CURL *easy, bool redirect) {
    constexpr long WEB = CURLPROTO_HTTP | CURLPROTO_HTTPS;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS, redirect ? WEB : WEB | CURLPROTO_FILE);
    if (!redirect)
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, WEB);
#pragma GCC diagnostic pop
}

// The headers libcurl writes itself: an owner's line of one of these names changes or removes libcurl's own.
constexpr std::string_view LIBCURL_HEADERS[] = {
    "Host",   "User-Agent",     "Accept",       "Accept-Encoding",   "Cookie", "Connection",
    "Expect", "Content-Length", "Content-Type", "Transfer-Encoding", "Range",  "If-Modified-Since",
    "TE",     "Referer"};

// Every owner's line goes out as it is, after libcurl's own lines: a name and a value, and none of libcurl's names
// (an empty value or a "Name;" line asks libcurl for something else).
bool OwnerLinesArePlain(WebRequest *request) {
    for (curl_slist *line = request->options.requestHeaders; line != nullptr; line = line->next) {
        const std::string_view text(line->data);
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos || Str_Trim(text.substr(colon + 1)).empty())
            return false;
        const std::string_view name = text.substr(0, colon);
        for (const std::string_view own : LIBCURL_HEADERS)
            if (name.size() == own.size() && StringView_EqualNoCase(name, own))
                return false;
    }
    return true;
}

// Without a proxy option libcurl takes one from the environment.
bool EnvironmentProxy() {
    for (const char *name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        if (!Platform_GetEnvironmentVariable(name).empty())
            return true;
    return false;
}

// libcurl's debug trace is the only exact record of a request as sent, and the source of libcurl's info texts,
// whose formatting costs a small request more than all of its own work. An attempt runs traced when something reads
// the trace (the request's log, the network log, a skin that logs sent headers), and when libcurl would send what
// the request cannot tell from what it hands over: credentials (records, or user info in the URL), a proxy's
// headers, a body and the lines describing it, a range, a time condition, an agent set on the handle, HTTP/2's
// pseudo headers (https without the option "http1"), cookies from libcurl's engine, a host name libcurl converts,
// or owner's lines that change libcurl's own. Everything else is the head UntracedHead writes.
bool NeedsTrace(WebRequest *request) {
    if (Verbose(request) || request->options.logRequestHeaders || NetworkLog_IsEnabled())
        return true;
    if (request->attempt.isFileUrl)
        return false;
    const bool direct = !request->options.allowProxy ||
                        (request->handle.proxySet ? request->handle.proxyApplied.empty() : !EnvironmentProxy());
    const bool body = request->options.postData != nullptr && WebGet_MethodSendsBody(request->options.method);
    const bool ranged = request->options.rangeStart > 0 || request->options.rangeEnd > 0;
    const bool plainUrl = std::none_of(request->options.url.begin(), request->options.url.end(),
                                       [](char c) { return c == '@' || static_cast<unsigned char>(c) >= 0x80; });
    return !direct || body || ranged || request->handle.conditional || request->handle.agentSet || !plainUrl ||
           (!OnlyHttp1() && URL_HasProtocol(request->options.url, "https")) || request->serverAuth != nullptr ||
           request->proxyAuth != nullptr || (request->options.allowGzip && AllEncodings().empty()) ||
           IsCookieSite(RecordHost(request)) || !OwnerLinesArePlain(request);
}

// The head of an untraced attempt as libcurl writes an HTTP/1.1 request without body: the request line (the
// effective method and URL's path and query), Host (with the port unless it is the scheme's), User-Agent when the
// web settings name one, Accept, Cookie with the request's own list, then the lines handed to libcurl in their order
// (Accept-Encoding when allowed, the owner's). NeedsTrace keeps every request that would send more traced.
std::string UntracedHead(WebRequest *request) {
    char *method = nullptr;
    char *effective = nullptr;
    curl_easy_getinfo(request->easy, CURLINFO_EFFECTIVE_METHOD, &method);
    curl_easy_getinfo(request->easy, CURLINFO_EFFECTIVE_URL, &effective);
    const std::string_view url = effective != nullptr && *effective != '\0' ? std::string_view(effective)
                                                                            : std::string_view(request->options.url);
    const size_t schemeEnd = url.find("://");
    const size_t hostStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    size_t targetStart = hostStart;
    while (targetStart < url.size() && url[targetStart] != '/' && url[targetStart] != '?' && url[targetStart] != '#')
        targetStart++;
    std::string_view host = url.substr(hostStart, targetStart - hostStart);
    const std::string_view scheme = url.substr(0, hostStart == 0 ? 0 : schemeEnd);
    if ((StringView_EqualNoCase(scheme, "http") && host.ends_with(":80")) ||
        (StringView_EqualNoCase(scheme, "https") && host.ends_with(":443")))
        host = host.substr(0, host.rfind(':'));
    std::string_view target = url.substr(targetStart);
    target = target.substr(0, target.find('#'));
    using namespace std::string_view_literals;
    std::string head;
    head.reserve(256);
    head.append(method != nullptr ? method : "GET").append(" "sv);
    if (!target.starts_with('/'))
        head += '/';
    head.append(target).append(" HTTP/1.1\r\nHost: "sv).append(host).append("\r\n"sv);
    if (const std::string &agent = WebGet_GetUserAgent(); !agent.empty())
        head.append("User-Agent: "sv).append(agent).append("\r\n"sv);
    head.append("Accept: */*\r\n"sv);
    if (const std::string cookie = WebRequest_BuildCookieHeader(request); !cookie.empty())
        head.append("Cookie: "sv).append(cookie).append("\r\n"sv);
    for (curl_slist *line = SentLines(request); line != nullptr; line = line->next)
        head.append(line->data).append("\r\n"sv);
    head.append("\r\n"sv);
    return head;
}

// An untraced attempt that went out: its head counts on the meters as sent, in the bytes libcurl counted for it, and
// is written out only when something reads it (most requests never have their head read).
void RecordUntracedHead(WebRequest *request) {
    if (request->attempt.traced || request->attempt.isFileUrl || request->attempt.headPending ||
        !request->attempt.sentHeaders->empty())
        return;
    long sent = 0;
    if (curl_easy_getinfo(Results(request), CURLINFO_REQUEST_SIZE, &sent) != CURLE_OK || sent <= 0)
        return;
    request->attempt.headPending = true;
    CountSent(request, sent);
}

// Writes a pending head out while the handle still describes its attempt.
void SettleSentHead(WebRequest *request) {
    if (!request->attempt.headPending)
        return;
    request->attempt.headPending = false;
    if (request->attempt.sentHeaders->empty())
        *request->attempt.sentHeaders = UntracedHead(request);
}

// An empty sent head for the next attempt; a reader that holds the last one keeps it whole.
void RenewSentHeaders(WebRequest *request) {
    if (request->attempt.sentHeaders.use_count() > 1)
        SettleSentHead(request);
    request->attempt.headPending = false;
    RenewText(request->attempt.sentHeaders);
}

// The header function libcurl calls: a response header line proves the request went out, and its bytes are the
// wire's. Replayed cache answers enter at WebRequest_OnHeaderLine and count for neither.
size_t OnResponseHeaderLine(char *data, size_t size, size_t count, void *user) {
    auto *request = static_cast<WebRequest *>(user);
    const std::string_view line(data, size * count);
    if (line.size() > 11 && (line[0] == 'S' || line[0] == 's') && StringView_StartsWithNoCase(line, "Set-Cookie:"))
        AddCookieSite(RecordHost(request));
    if (!request->attempt.traced) {
        RecordUntracedHead(request);
        CountReceived(request, static_cast<int64_t>(line.size()));
    }
    return WebRequest_OnHeaderLine(data, size, count, user);
}

// Switches libcurl's trace for the next attempt (the handle is in no multi handle).
void ChooseTrace(WebRequest *request) {
    const bool trace = NeedsTrace(request);
    if (trace == request->attempt.traced)
        return;
    request->attempt.traced = trace;
    curl_easy_setopt(request->easy, CURLOPT_VERBOSE, trace ? 1L : 0L);
    if (trace) {
        request->handle.tailored = true;
        curl_easy_setopt(request->easy, CURLOPT_DEBUGFUNCTION, OnDebug);
        curl_easy_setopt(request->easy, CURLOPT_DEBUGDATA, request);
    }
}

// A server that sends nothing for the low-speed time has gone silent. A slow one that still sends is left alone:
// libcurl's own check averages over a few seconds and would end a transfer that gets a byte every other second.
// The clock starts once libcurl has a connection for the request and is about to send it: before, a transfer may be
// attached while the pool's throttle holds every perform, and name resolution, connecting, a proxy's tunnel and the
// TLS handshake are bounded by libcurl's connect time limit (300 s), not by the server's silence.
bool IsSilent(WebRequest *request) {
    if (request->attempt.paused || request->options.lowSpeedTime == 0)
        return false;
    if (request->attempt.lastByteTime < 0) {
        curl_off_t ready = 0;
        if (curl_easy_getinfo(request->easy, CURLINFO_PRETRANSFER_TIME_T, &ready) != CURLE_OK || ready <= 0)
            return false;
        request->attempt.byteMoved = false;
        request->attempt.lastByteTime = Time_GetMonotonic();
        return false;
    }
    const double now = Time_GetMonotonic();
    if (request->attempt.byteMoved) {
        request->attempt.byteMoved = false;
        request->attempt.lastByteTime = now;
    }
    if (now - request->attempt.lastByteTime < request->options.lowSpeedTime)
        return false;
    ObjectLog_Print(&request->log, LOG_LEVEL_INFO, 0, "Operation too slow. No byte moved for {} seconds",
                    request->options.lowSpeedTime);
    WebRequest_SetErrorIfNone(request, WebError_Network, CURLE_OPERATION_TIMEDOUT);
    return true;
}

int OnProgress(void *user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto *request = static_cast<WebRequest *>(user);
    if (request->attempt.isFileUrl)
        return 0;
    // Untraced, the body's bytes are known from libcurl's counts (as received, before any decoding).
    if (!request->attempt.traced) {
        if (downloaded > request->attempt.progressIn)
            CountReceived(request, downloaded - request->attempt.progressIn);
        if (uploaded > request->attempt.progressOut)
            CountSent(request, uploaded - request->attempt.progressOut);
        request->attempt.progressIn = std::max<int64_t>(request->attempt.progressIn, downloaded);
        request->attempt.progressOut = std::max<int64_t>(request->attempt.progressOut, uploaded);
    }
    if (!request->attempt.isLocalHost && (downloaded > 0 || uploaded > 0))
        WebRequest_UpdateSendLimit(request);
    if (request->fileSink != nullptr) {
        const int32_t pending = WebRequestAsyncFile_GetWritesInFlight(request->fileSink);
        if (downloaded > 0 && pending > request->attempt.maxPendingWrites)
            SetPause(request, true);
        else if (pending < request->attempt.maxPendingWrites)
            SetPause(request, false);
    }
    return IsSilent(request) ? 1 : 0;
}

// ---- Cache --------------------------------------------------------------------------------------------------

bool ReplayCached(WebRequest *request) {
    const std::string data =
        WebCacheItem_GetData(request->attempt.pendingCacheItem != nullptr ? request->attempt.pendingCacheItem.get()
                                                                          : request->attempt.cacheItem.get(),
                             true);
    if (data.empty())
        return false;
    const size_t separator = data.find("\r\n\r\n");
    if (separator == std::string::npos) {
        ObjectLog_Print(&request->log, LOG_LEVEL_INFO, 0, "Wrong data cached [{}]", Output_Url(request->options.url));
        return false;
    }
    int32_t status = 0;
    WebGet_ParseStatusCode(WebGet_GetFirstLine(data), &status);
    request->attempt.statusOverride = static_cast<uint32_t>(status);
    // Headers of the replayed block are fed without a pending item, so the cache is not filled from itself.
    std::shared_ptr<WebCacheItem> pending = std::move(request->attempt.pendingCacheItem);
    request->attempt.headerText.clear();
    std::string head = data.substr(0, separator + 2);
    WebRequest_OnHeaderLine(head.data(), 1, head.size(), request);
    char end[] = "\r\n";
    WebRequest_OnHeaderLine(end, 1, 2, request);
    std::string rest = data.substr(separator + 4);
    if (!rest.empty()) {
        if (request->fileSink != nullptr)
            WebRequest_WriteFile(rest.data(), 1, rest.size(), request);
        else
            WebRequest_WriteMemory(rest.data(), 1, rest.size(), request);
    }
    request->attempt.pendingCacheItem = std::move(pending);
    return true;
}

// The proxy of the list's current entry ("direct://" = none); not ok past the end of the list or for an empty list.
// A look-up that has not answered yet gives pending: the caller keeps the request back and asks again later.
bool SelectProxy(WebRequest *request, bool next, std::string *choice, bool *pending) {
    *pending = false;
    choice->clear();
    const bool verbose = Verbose(request);
    if (!next && request->attempt.proxyIndex != -1) {
        *choice = request->attempt.proxy;
        return true;
    }
    if (next && !request->attempt.proxyList.empty()) {
        request->attempt.proxyIndex++;
    } else if (request->attempt.proxyList.empty()) {
        if (request->attempt.proxyLookup == nullptr) {
            request->attempt.proxyLookup = quillet_resolver_create();
            if (request->attempt.proxyLookup == nullptr)
                return false;
            if (!quillet_resolver_get_proxies_for_url(request->attempt.proxyLookup, request->options.url.c_str())) {
                quillet_resolver_delete(&request->attempt.proxyLookup);
                return false;
            }
        }
        // Never wait here: automatic discovery can take seconds on the library's threads.
        if (!quillet_resolver_wait(request->attempt.proxyLookup, 1)) {
            *pending = true;
            return true;
        }
        const char *list = quillet_resolver_get_list(request->attempt.proxyLookup);
        request->attempt.proxyList = list != nullptr ? list : "";
        if (list == nullptr) {
            const int32_t error = quillet_resolver_get_error(request->attempt.proxyLookup);
            if (error != 0)
                ObjectLog_Print(&request->log, LOG_LEVEL_WARNING, 0, "Cannot retrieve proxy list ({}) [Err: {}]",
                                Output_Url(request->options.url), error);
        }
        quillet_resolver_delete(&request->attempt.proxyLookup);
        request->attempt.proxyIndex = 0;
        request->attempt.proxy.clear();
        if (request->attempt.proxyList.empty())
            return false;
        if (verbose)
            ObjectLog_Print(&request->log, LOG_LEVEL_DEBUG, 0, "Proxy list retrieved: {}",
                            Output_Masked(request->attempt.proxyList));
    }
    std::string_view rest = request->attempt.proxyList;
    std::optional<std::string_view> entry = Str_GetDelimitedField(&rest, ',', true, request->attempt.proxyIndex);
    if (!entry || entry->empty()) {
        request->attempt.proxyList.clear();
        request->attempt.proxyIndex = -1;
        return false;
    }
    std::string proxy(*entry);
    if (StringView_EqualNoCase(proxy, "direct://")) {
        proxy.clear();
    } else if (StringView_StartsWithNoCase(proxy, "https://") &&
               (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_HTTPS_PROXY) == 0) {
        proxy.erase(4, 1);
    }
    request->attempt.proxy = proxy;
    if (verbose) {
        if (proxy.empty())
            ObjectLog_Print(&request->log, LOG_LEVEL_DEBUG, 0, "Next proxy is DIRECT");
        else
            ObjectLog_Print(&request->log, LOG_LEVEL_DEBUG, 0, "Next proxy {}", Output_Url(proxy));
    }
    *choice = proxy;
    return true;
}

// An explicit direct choice is "" (no proxy, not even from the environment).
void SetProxy(WebRequest *request, const std::string &proxy) {
    if (request->handle.proxyApplied == proxy && !proxy.empty())
        return;
    curl_easy_setopt(request->easy, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(request->easy, CURLOPT_PROXYUSERNAME, nullptr);
    curl_easy_setopt(request->easy, CURLOPT_PROXYPASSWORD, nullptr);
    // No proxy is what the next options undo themselves; a named one is this request's.
    if (proxy.empty())
        request->handle.direct = true;
    else
        request->handle.tailored = true;
    request->handle.proxyApplied = proxy;
    request->handle.proxySet = true;
}

} // namespace

// ---- Factory, creation ------------------------------------------------------------------------------------------

WebRequestCreateFunction *WebRequest_GetFactory() {
    return &g_create;
}

WebRequestStepFunction *WebRequest_GetFetchStart() {
    return &g_fetchStart;
}

WebRequestStepFunction *WebRequest_GetFetchStop() {
    return &g_fetchStop;
}

bool AsyncHTTP_DefaultStartRequest(WebRequest *request) {
    return request->ops->Start(request);
}

bool AsyncHTTP_DefaultStopRequest(WebRequest *request) {
    request->ops->Stop(request);
    return true;
}

const WebRequestOps *WebRequest_GetDefaultOps() {
    return &g_defaultOps;
}

void WebRequest_DefaultCreate(WebRequest **out, const char *name, void *callbacks, const ObjectLog *parentLog) {
    CHECK_POINTER(out);
    void *memory = ::operator new(sizeof(WebRequest), std::nothrow);
    *out =
        memory == nullptr ? nullptr : WebRequest_Create(static_cast<WebRequest *>(memory), name, callbacks, parentLog);
}

WebRequest *WebRequest_Create(WebRequest *record, const char *name, void *callbacks, const ObjectLog *parentLog) {
    WebRequest *request = new (record) WebRequest{};
    request->ops = &g_defaultOps;
    ObjectLog_Init(&request->log, "WebRequest", parentLog);
    request->name = name;
    request->options.callbacks = callbacks;
    request->attempt.responseHeaders = std::make_shared<std::string>();
    request->attempt.sentHeaders = std::make_shared<std::string>();
    request->options.method = 1;
    request->attempt.maxPendingWrites = 16;
    request->options.redirectLimit = 4;
    request->attempt.proxyIndex = -1;
    request->options.lowSpeedTime = 30;
    request->attempt.contentLength = -1;
    MeterPair_Init(&request->contentMeters);
    MeterPair_Init(&request->wireMeters);
    request->options.allowProxy = true;
    request->options.allowGzip = true;
    request->options.reportErrors = true;
    request->options.useShare = true;
    IdleHandle idle = TakeIdleHandle();
    if (idle.easy == nullptr) {
        curl_global_init(CURL_GLOBAL_ALL);
        idle.easy = curl_easy_init();
    }
    UseHandle(request, idle);
    request->options.requestHeaders = idle.lines != nullptr ? idle.lines : curl_slist_append(nullptr, ACCEPT_LANGUAGE);
    return request;
}

void WebRequest_Destroy(WebRequest *request) {
    request->ops = &g_defaultOps;
    WebRequest_Stop(request);
    // Lines no one changed go with the handle to the next request, which would make the same.
    curl_slist *lines = request->options.requestHeaders;
    const bool startLines =
        lines != nullptr && lines->next == nullptr && std::strcmp(lines->data, ACCEPT_LANGUAGE) == 0;
    // A handle in an owner's multi handle is taken out of it by the clean-up only; a private jar would carry this
    // request's cookies to the next, and an owner's Host line the host libcurl picks and stores cookies for.
    const bool idle = request->state != WebRequestState_Attached &&
                      (!request->handle.cookieEngineOn || request->handle.jarShared) &&
                      !request->handle.hostLineGiven && !HasOwnerLine(request, "Host") &&
                      KeepIdleHandle({request->easy, request->handle.agentGiven, request->handle.shareSet,
                                      request->handle.cookieEngineOn && request->handle.jarShared,
                                      request->handle.direct, !request->handle.tailored, startLines ? lines : nullptr},
                                     request->handle.tailored);
    request->options.requestHeaders = nullptr;
    if (!idle || !startLines)
        curl_slist_free_all(lines);
    if (!idle)
        curl_easy_cleanup(request->easy);
    request->easy = nullptr;
    if (request->attempt.proxyLookup != nullptr)
        quillet_resolver_delete(&request->attempt.proxyLookup);
    if (request->fileSink != nullptr) {
        WebRequestAsyncFile_Destroy(request->fileSink);
        delete request->fileSink;
        request->fileSink = nullptr;
    }
    MeterPair_Destroy(&request->contentMeters);
    MeterPair_Destroy(&request->wireMeters);
    UrlRecord_Delete(&request->options.record);
    if (request->serverAuth != nullptr) {
        HttpAuth_Destroy(request->serverAuth);
        ::operator delete(request->serverAuth);
    }
    if (request->proxyAuth != nullptr) {
        HttpAuth_Destroy(request->proxyAuth);
        ::operator delete(request->proxyAuth);
    }
    request->~WebRequest();
    // A kept handle keeps its hold on libcurl's global state until a request takes it again.
    if (!idle)
        curl_global_cleanup();
}

void WebRequest_ReleaseIdleHandles() {
    IdleHandles &idle = GetIdleHandles();
    std::vector<IdleHandle> handles;
    {
        std::lock_guard hold(idle.lock);
        handles.swap(idle.handles);
    }
    CleanUpHandles(handles);
}

void WebRequest_ClearCookies() {
    if (CURL *easy = curl_easy_init()) {
        curl_easy_setopt(easy, CURLOPT_SHARE, WebShare_GetHandle(WebShare_Get()));
        curl_easy_setopt(easy, CURLOPT_COOKIELIST, "ALL");
        curl_easy_cleanup(easy);
    }
    std::lock_guard hold(g_cookieSites.lock);
    g_cookieSites.sites.clear();
    g_cookieSites.any.store(false, std::memory_order_release);
}

size_t WebRequest_GetIdleHandleCount() {
    IdleHandles &idle = GetIdleHandles();
    std::lock_guard hold(idle.lock);
    return idle.handles.size();
}

void WebRequest_Delete(WebRequest *request, int32_t flags) {
    WebRequest_Destroy(request);
    if ((flags & 1) != 0)
        ::operator delete(request);
}

// ---- Lifecycle ----------------------------------------------------------------------------------------------------

bool WebRequest_Start(WebRequest *request) {
    WebRequest_Reset(request, true);
    // The send limit comes with the options (WebRequest_ApplyOptions): set here, the handle's reset would drop it.
    return WebPool_Add(WebPool_Get(), request);
}

void WebRequest_Stop(WebRequest *request) {
    if (WebPool *pool = WebPool_Peek(); pool != nullptr)
        WebPool_Remove(pool, request);
}

void WebRequest_Reset(WebRequest *request, bool full) {
    if (full) {
        if (request->state == WebRequestState_Done)
            WebRequest_SetState(request, WebRequestState_Idle);
        request->attempt.fromCache = false;
        request->attempt.optionsApplied = false;
        request->attempt.errorCode = 0;
        request->attempt.errorCodeEx = 0;
        request->attempt.certificateProblem.clear();
        RenewSentHeaders(request);
        RenewText(request->attempt.responseHeaders);
        request->attempt.headerText.clear();
        request->attempt.maxPendingWrites = 16;
        request->attempt.growthTime = 0;
        std::vector<uint8_t>().swap(request->attempt.body);
        ResetProxy(request);
    }
    WebRequest_CloseFile(request);
    request->attempt.fileBytes = 0;
    if (request->attempt.pendingCacheItem != nullptr) {
        if (!WebCacheItem_IsCommitted(request->attempt.pendingCacheItem.get()))
            WebCacheItem_Invalidate(request->attempt.pendingCacheItem.get());
        request->attempt.pendingCacheItem.reset();
    }
    if (request->serverAuth != nullptr)
        HttpAuth_Clear(request->serverAuth);
    if (request->proxyAuth != nullptr)
        HttpAuth_Clear(request->proxyAuth);
}

int32_t WebRequest_ApplyOptions(WebRequest *request, const char *ifModifiedSince) {
    if (request->attempt.optionsApplied)
        return 0;
    CURL *easy = request->easy;
    request->attempt.isLocalHost = request->options.record != nullptr && UrlRecord_IsLocalHost(request->options.record);
    request->attempt.contentLength = -1;
    if (!request->attempt.isLocalHost) {
        WebRequest_SetRequestHeader(request, "Pragma",
                                    "akamai-x-cache-on, akamai-x-cache-remote-on, akamai-x-get-request-id", false);
        WebRequest_SetRequestHeader(request, "X-LDebug", "1", false);
    }
    request->attempt.errorCode = 0;
    const std::string &agent = WebGet_GetUserAgent();
    if (request->handle.agentGiven && agent.empty()) {
        // The handle would send the agent it was given last: only a new handle sends none.
        curl_easy_cleanup(easy);
        UseHandle(request, {curl_easy_init()});
        easy = request->easy;
    }
    if (request->handle.tailored) {
        curl_easy_reset(easy);
        SetHandleOwner(request);
        request->handle.sendLimit = 0;
        request->handle.direct = false;
        request->handle.tailored = false;
    }
    // From here the handle holds libcurl's defaults (all but the share and the cookie engine, which a reset keeps) and
    // what every attempt sets anew: options whose value would be the default are left alone. An option set below only
    // for some requests tailors the handle.
    // A reset (or a new handle) leaves the trace off; WebRequest_AddToMulti chooses it for each attempt.
    request->attempt.traced = false;
    request->handle.agentSet = false;
    request->attempt.statusLine.clear();
    request->handle.proxyApplied.clear();
    request->handle.proxySet = !request->options.allowProxy;
    if (request->handle.direct != !request->options.allowProxy) {
        request->handle.direct = !request->options.allowProxy;
        // With no proxy at all the environment's exceptions mean nothing; named, they spare libcurl reading the
        // environment on every connection.
        curl_easy_setopt(easy, CURLOPT_PROXY, request->handle.direct ? "" : nullptr);
        curl_easy_setopt(easy, CURLOPT_NOPROXY, request->handle.direct ? "" : nullptr);
    }
    // libcurl is handed the record itself: it connects to the host, port and credentials every judgement read.
    const CURLcode urlResult = request->options.record == nullptr
                                   ? CURLE_URL_MALFORMAT
                                   : HandOverRecord(easy, request->options.record);
    if (urlResult != CURLE_OK) {
        ObjectLog_Print(&request->log, LOG_LEVEL_ERROR, 0, "Unable to construct URL [{}]",
                        request->options.record != nullptr ? UrlRecord_GetRedacted(request->options.record)
                                                           : std::string());
        WebRequest_SetError(request, WebError_Network, urlResult);
        return urlResult;
    }
    // Only web URLs and local files: a redirect must not lead to another protocol.
    SetProtocols(easy, false);
    const bool ranged = request->options.rangeStart > 0 || request->options.rangeEnd > 0;
    // User info in the URL becomes libcurl's credentials.
    if (ranged || UrlRecord_HasUserInfo(request->options.record))
        request->handle.tailored = true;
    if (ranged) {
        if (request->options.rangeEnd > 0) {
            const std::string range = fmt::format("{}-{}", request->options.rangeStart, request->options.rangeEnd);
            curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
        } else {
            curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(request->options.rangeStart));
        }
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr);
    } else {
        // libcurl lists its decoders anew for "" on every call: the same list, made once, spares that.
        const std::string &encodings = AllEncodings();
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING,
                         !request->options.allowGzip ? nullptr
                         : encodings.empty()         ? ""
                                                     : encodings.c_str());
    }
    request->handle.decodes = !ranged && request->options.allowGzip;
    if (request->attempt.isFileUrl && ranged &&
        request->options.rangeStart >= File_GetSize(FileUrlPath(request).c_str())) {
        // Nothing of the file is wanted: the local answer is 416 without reading.
        request->handle.tailored = true;
        curl_easy_setopt(easy, CURLOPT_RANGE, nullptr);
        curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    }
    const bool hasPost = request->options.postData != nullptr;
    // Anything else, a POST or PUT without a body included, goes as the default GET.
    if (request->options.method != WebMethod_Get)
        request->handle.tailored = true;
    if (request->options.method == WebMethod_Post && hasPost) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(request->options.postData->size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request->options.postData->data());
    } else if (request->options.method == WebMethod_Put && hasPost) {
        curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(easy, CURLOPT_INFILESIZE, static_cast<long>(request->options.postData->size()));
        curl_easy_setopt(easy, CURLOPT_READFUNCTION, ReadCallback);
        curl_easy_setopt(easy, CURLOPT_READDATA, request);
        request->attempt.readPosition = 0;
    } else if (request->options.method == WebMethod_Delete) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else if (request->options.method == WebMethod_Head) {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request->options.method == WebMethod_Options) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "OPTIONS");
    }
    if (request->options.timeout > 0) {
        request->handle.tailored = true;
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(request->options.timeout));
    }
    curl_easy_setopt(easy, CURLOPT_CERTINFO, 1L);
    // libcurl reads a file's time from the file system; for HTTP it would parse every response's Last-Modified
    // (several sscanf per response) for the few callers that ask, so WebRequest_GetFileTime parses it on demand.
    if (request->attempt.isFileUrl) {
        request->handle.tailored = true;
        curl_easy_setopt(easy, CURLOPT_FILETIME, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnResponseHeaderLine);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, request);
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, OnResolverStart);
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, request);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, request);
    ApplyHeaderLines(request);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, request);
    ApplyShare(request);
    if (!WebGet_GetReuseConnections()) {
        request->handle.tailored = true;
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    // libcurl's default (HTTP/2 over TLS where offered, else HTTP/1.1) is what a reset handle holds.
    if (OnlyHttp1())
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // The server certificate is checked inside the handshake (VerifyServer), for every new connection and before
    // anything is sent; libcurl's own host check is replaced by ours, which ignores the port.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, request);
    curl_easy_setopt(easy, CURLOPT_SSL_FALSESTART, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION,
                     request->fileSink != nullptr ? WebRequest_WriteFile : WebRequest_WriteMemory);
    // A body streamed to a file or to the owner is received a file block at a time: with libcurl's 16 KiB a large
    // download spent more in the receive calls and the callbacks around each than in moving its bytes.
    const WebRequestCallbacks *callbacks = Callbacks(request);
    if (request->fileSink != nullptr || (callbacks != nullptr && callbacks->OnBody != nullptr)) {
        request->handle.tailored = true;
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(WEBREQUEST_FILE_BLOCK));
    }
    double since = 0;
    if ((request->options.method == WebMethod_Get || request->options.method == WebMethod_Head) &&
        ifModifiedSince != nullptr && *ifModifiedSince != '\0') {
        since = Time_ParseHttpDate(ifModifiedSince);
        if (since < 1)
            since = 0;
    }
    request->handle.conditional = since != 0;
    if (since != 0) {
        request->handle.tailored = true;
        curl_easy_setopt(easy, CURLOPT_TIMEVALUE_LARGE, static_cast<curl_off_t>(since));
        curl_easy_setopt(easy, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_IFMODSINCE));
    }
    if (!agent.empty()) {
        curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
        request->handle.agentGiven = true;
    }
    int32_t tls = TLS_VERSION_1_2;
    Tls_GetMinimumVersion(&tls);
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(tls | CURL_SSLVERSION_MAX_DEFAULT));
    const std::string cookie = WebRequest_BuildCookieHeader(request);
    if (!cookie.empty()) {
        request->handle.tailored = true;
        curl_easy_setopt(easy, CURLOPT_COOKIE, cookie.c_str());
    }
    request->attempt.body.clear();
    request->attempt.statusLine.clear();
    request->attempt.statusOverride = 0;
    request->attempt.bytesReceived = 0;
    request->attempt.redirectCount = 0;
    // After the reset, so that the limit holds from the body's first byte; the progress callback renews it only for
    // remote hosts and only once bytes have moved.
    WebRequest_UpdateSendLimit(request);
    request->attempt.optionsApplied = true;
    return 0;
}

bool WebRequest_AddToMulti(WebRequest *request, CURLM *multi) {
    if (!request->attempt.optionsApplied && WebRequest_ApplyOptions(request, nullptr) != 0)
        return false;
    RenewSentHeaders(request);
    RenewText(request->attempt.responseHeaders);
    request->attempt.headerText.clear();
    request->attempt.body.clear();
    request->attempt.startTime = Time_GetWallClock();
    request->attempt.blockedTime = 0;
    request->attempt.lastByteTime = -1;
    request->attempt.byteMoved = false;
    request->attempt.bytesReceived = 0;
    request->attempt.progressIn = 0;
    request->attempt.progressOut = 0;
    // Every attempt sends the whole body: after a 307 or a challenge the upload starts again from its first byte.
    request->attempt.readPosition = 0;
    request->handle.othersResults = false;
    // An owner's Host line set since the options were applied takes the handle off the shared jar before it goes out.
    ApplyShare(request);
    ChooseTrace(request);
    const bool added = curl_multi_add_handle(multi, request->easy) == CURLM_OK;
    if (added)
        WebRequest_SetState(request, WebRequestState_Attached);
    return added;
}

bool WebRequest_RemoveFromMulti(WebRequest *request, CURLM *multi) {
    const bool removed = curl_multi_remove_handle(multi, request->easy) == CURLM_OK;
    if (removed && request->state == WebRequestState_Attached)
        WebRequest_SetState(request, WebRequestState_Idle);
    return removed;
}

void WebRequest_Finish(WebRequest *request) {
    EnsureFileAnswer(request);
    // An untraced attempt that went out but got no answer still sent its head.
    if (!request->attempt.traced && !request->attempt.fromCache)
        RecordUntracedHead(request);
    if (request->fileSink != nullptr)
        WebRequestAsyncFile_Flush(request->fileSink);
    WebRequest_SettleCache(request);
    request->attempt.bytesReceived =
        std::max<int64_t>(request->attempt.bytesReceived, static_cast<int64_t>(request->attempt.body.size()));
    const bool first = request->state != WebRequestState_Done;
    WebRequest_SetState(request, WebRequestState_Done);
    const WebRequestCallbacks *callbacks = Callbacks(request);
    if (first && callbacks != nullptr && callbacks->OnComplete != nullptr)
        callbacks->OnComplete(request);
}

namespace {

constexpr const char *kStateNames[] = {"Idle", "Queued", "Attached", "Done"};

constexpr uint8_t StateBit(WebRequestState state) {
    return static_cast<uint8_t>(1u << state);
}

// The moves a request's life has, a row for each state it leaves: it finishes only while in no list and no multi
// handle, and a finished one may go out again without a reset (an owner answering a challenge after the end).
constexpr uint8_t kStateMoves[] = {
    StateBit(WebRequestState_Queued) | StateBit(WebRequestState_Attached) | StateBit(WebRequestState_Done),
    StateBit(WebRequestState_Idle),
    StateBit(WebRequestState_Idle),
    StateBit(WebRequestState_Idle) | StateBit(WebRequestState_Queued) | StateBit(WebRequestState_Attached),
};
static_assert(std::size(kStateNames) == std::size(kStateMoves) && std::size(kStateMoves) == WebRequestState_Done + 1);

} // namespace

void WebRequest_SetState(WebRequest *request, WebRequestState state) {
    const WebRequestState from = request->state;
    if (from == state)
        return;
    CHECK_ASSERT((kStateMoves[from] & StateBit(state)) != 0, "WebRequest state %s cannot become %s", kStateNames[from],
                 kStateNames[state]);
    request->state = state;
    if (Verbose(request))
        ObjectLog_Print(&request->log, LOG_LEVEL_DEBUG, 0, "State {} -> {}", kStateNames[from], kStateNames[state]);
}

WebRequestState WebRequest_GetState(const WebRequest *request) {
    return request->state;
}

bool WebRequest_IsDone(const WebRequest *request) {
    return request->state == WebRequestState_Done;
}

WebRequest *WebRequest_FromEasyHandle(CURL *easy) {
    WebRequest *request = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char **>(&request));
    return request;
}

bool WebRequest_Perform(WebRequest *request, CURLM *multi) {
    WebRequest_Reset(request, true);
    if (WebRequest_ApplyOptions(request, nullptr) != 0)
        return false;
    if (request->options.cacheStore != nullptr) {
        const auto [answered, wait] = WebRequest_PrepareFromCache(request);
        if (answered && !wait) {
            if (!WebRequest_FollowRedirect(request)) {
                WebRequest_Finish(request);
                return true;
            }
        }
    }
    // The proxy look-up runs on the library's threads; the request waits here without blocking inside it.
    while (WebRequest_PrepareTransfer(request))
        quillet_resolver_wait(request->attempt.proxyLookup, 50);
    if (!WebRequest_AddToMulti(request, multi))
        return false;
    while (true) {
        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        CURLMsg *message = nullptr;
        bool ended = false;
        CURLcode result = CURLE_OK;
        while ((message = curl_multi_info_read(multi, &queued)) != nullptr)
            if (message->msg == CURLMSG_DONE && message->easy_handle == request->easy) {
                ended = true;
                result = message->data.result;
            }
        if (!ended) {
            // A transfer paused for its file waits on the file's writes, not on the socket it no longer reads.
            if (request->attempt.paused && request->fileSink != nullptr) {
                WebRequestAsyncFile_WaitForWrites(request->fileSink, request->attempt.maxPendingWrites, 100);
                WebRequest_CheckBackPressure(request);
                continue;
            }
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
            continue;
        }
        if (result != CURLE_OK)
            WebRequest_SetErrorIfNone(request, WebError_Network, result);
        WebRequest_RemoveFromMulti(request, multi);
        bool again = WebRequest_FollowRedirect(request);
        if (!again) {
            HttpAuth *challenge = WebRequest_GetChallenge(request);
            // The record's credentials answer one challenge: a second one after sending them ends the request.
            if (challenge != nullptr && !challenge->username.empty()) {
                again = WebRequest_ApplyCredentials(request, challenge->username.c_str(), challenge->password.c_str());
                HttpAuth_ClearPassword(challenge);
                challenge->username.clear();
                // A refused tunnel ended the attempt with a receive error; the answered one starts clean.
                if (again) {
                    request->attempt.errorCode = 0;
                    request->attempt.errorCodeEx = 0;
                }
            }
        }
        if (!again && request->attempt.errorCode == WebError_Network && WebRequest_CanRetry(request)) {
            request->attempt.errorCode = 0;
            request->attempt.errorCodeEx = 0;
            again = true;
        }
        if (!again)
            break;
        if (!WebRequest_AddToMulti(request, multi))
            break;
    }
    WebRequest_Finish(request);
    WebRequest_CloseFile(request);
    return true;
}

// ---- Errors -------------------------------------------------------------------------------------------------------

void WebRequest_GetError(WebRequest *request, int32_t *code, int32_t *codeEx) {
    *code = request->attempt.errorCode.load();
    *codeEx = request->attempt.errorCodeEx.load();
}

bool WebRequest_SetError(WebRequest *request, int32_t code, int32_t codeEx) {
    request->attempt.errorCode = code;
    request->attempt.errorCodeEx.exchange(codeEx);
    if (request->attempt.isFileUrl && code == WebError_Network && codeEx == CURLE_FILE_COULDNT_READ_FILE)
        request->attempt.statusOverride = 404;
    return code != 0;
}

void WebRequest_SetErrorIfNone(WebRequest *request, int32_t code, int32_t codeEx) {
    int32_t expected = 0;
    if (request->attempt.errorCode.compare_exchange_strong(expected, code))
        request->attempt.errorCodeEx.exchange(codeEx);
    if (request->attempt.isFileUrl && code == WebError_Network && codeEx == CURLE_FILE_COULDNT_READ_FILE)
        request->attempt.statusOverride = 404;
}

int32_t WebRequest_GetStatusCode(WebRequest *request) {
    if (request->attempt.statusOverride != 0)
        return static_cast<int32_t>(request->attempt.statusOverride);
    long code = 0;
    if (curl_easy_getinfo(Results(request), CURLINFO_RESPONSE_CODE, &code) != CURLE_OK)
        return 0;
    return static_cast<int32_t>(code);
}

bool WebRequest_IsSuccess(WebRequest *request) {
    const int32_t status = WebRequest_GetStatusCode(request);
    return request->state == WebRequestState_Done && request->attempt.errorCode == 0 && status >= 200 && status <= 299;
}

bool WebRequest_IsRedirectStatus(WebRequest *request) {
    const int32_t status = WebRequest_GetStatusCode(request);
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int32_t WebRequest_GetProxyConnectCode(WebRequest *request) {
    long code = 0;
    if (curl_easy_getinfo(Results(request), CURLINFO_HTTP_CONNECTCODE, &code) != CURLE_OK)
        return 0;
    return static_cast<int32_t>(code);
}

void WebRequest_CountTakenBody(WebRequest *request, int64_t size) {
    MeterPair_AddRead(&request->contentMeters, size);
}

void WebRequest_ResetMeters(WebRequest *request) {
    MeterPair_Reset(&request->contentMeters);
    MeterPair_Reset(&request->wireMeters);
}

void WebRequest_UpdateMeters(WebRequest *request) {
    MeterPair_Update(&request->wireMeters);
    MeterPair_Update(&request->contentMeters);
}

void WebRequest_ClearError(WebRequest *request) {
    request->attempt.errorCode = 0;
    request->attempt.errorCodeEx = 0;
}

int32_t WebRequest_TakeProxyConnectStatus(WebRequest *request) {
    const int32_t code = WebRequest_GetProxyConnectCode(request);
    if (code != 0) {
        request->attempt.statusOverride = static_cast<uint32_t>(code);
        WebRequest_ClearError(request);
    }
    return code;
}

// ---- Settings -----------------------------------------------------------------------------------------------------

namespace {

// Expands and applies the request's macros ({header:N,V} and {cookie:N,V} leave nothing in the text), when everything
// that names the server (scheme, user info, host, port) is written whole before the first macro and reads the same
// with the macros expanded; else why not, in words, and the text is left as it was. A macro inside or at the end of
// the authority is refused even where it expands to nothing: what it leaves there is the macro's choice.
const char *ExpandMacros(WebRequest *request, std::string &text) {
    const size_t brace = text.find('{');
    // Expansion leaves a text without a brace as it is: such a text is not copied through it.
    if (brace == std::string::npos)
        return nullptr;
    const std::string_view written = std::string_view(text).substr(0, brace);
    const size_t authority = written.find("://");
    if (authority == std::string_view::npos ||
        written.find_first_of("/?#", authority + 3) == std::string_view::npos)
        return "a macro stands where the server is named";
    UrlRecord *before = UrlRecord_Create(written);
    if (before == nullptr)
        return "a macro stands where the server is named";
    std::string expanded = Str_Expand(text, request, ResolveMacro);
    UrlRecord *after = UrlRecord_Create(expanded);
    const char *refusal = after == nullptr                          ? "with its macros expanded it is no URL"
                          : !UrlRecord_SameServer(before, after) ? "a macro changes the server or user it names"
                                                                  : nullptr;
    UrlRecord_Delete(&before);
    UrlRecord_Delete(&after);
    if (refusal == nullptr)
        text = std::move(expanded);
    return refusal;
}

// Swaps the request's record for another (null for none) and keeps the text, the flags and the handle's URL with it.
void SetRecord(WebRequest *request, UrlRecord *record) {
    UrlRecord_Delete(&request->options.record);
    request->options.record = record;
    request->options.url = record != nullptr ? UrlRecord_GetText(record) : std::string();
    request->attempt.isFileUrl = record != nullptr && UrlRecord_GetScheme(record) == "file";
    // libcurl reads the record only during a transfer; the handle never keeps a pointer to one that is gone.
    if (request->easy != nullptr)
        HandOverRecord(request->easy, record);
}

// Takes the record (null for none) as the request's URL; a new one clears the proxy choice and the credentials kept
// for the former.
void StoreRecord(WebRequest *request, UrlRecord *record) {
    const std::string text = record != nullptr ? UrlRecord_GetText(record) : std::string();
    if (text == request->options.url && (record == nullptr) == (request->options.record == nullptr)) {
        UrlRecord_Delete(&record);
        return;
    }
    SetRecord(request, record);
    ResetProxy(request);
    // Only a tailored handle holds credentials.
    if (request->handle.tailored) {
        curl_easy_setopt(request->easy, CURLOPT_USERNAME, nullptr);
        curl_easy_setopt(request->easy, CURLOPT_PASSWORD, nullptr);
    }
    for (HttpAuth *auth : {request->serverAuth, request->proxyAuth})
        if (auth != nullptr) {
            auth->host.clear();
            auth->realm.clear();
            HttpAuth_Clear(auth);
        }
}

} // namespace

bool WebRequest_SetUrl(WebRequest *request, const char *url) {
    CHECK_POINTER(url);
    // Whatever judged the written text (its host, its user, the identity and cookies kept for it) must have judged
    // the server libcurl connects to: a text that completing would send elsewhere is refused, and nothing requested.
    // The macros are expanded before the record is made, and may not touch what names the server.
    std::string text;
    const char *refusal = URL_FixForRequest(url, &text);
    if (refusal == nullptr)
        refusal = ExpandMacros(request, text);
    if (refusal == nullptr) {
        WebGet_ApplyRedirects(RedirectFlag_Expand, &text);
        refusal = ExpandMacros(request, text);
    }
    UrlRecord *record = refusal == nullptr ? UrlRecord_Create(text) : nullptr;
    if (refusal == nullptr && record == nullptr)
        refusal = "libcurl cannot read it as a URL";
    if (refusal != nullptr) {
        ObjectLog_Print(&request->log, LOG_LEVEL_WARNING, 0, "Refused URL [{}]: {}", Output_Url(url), refusal);
        WebRequest_StoreUrl(request, std::string());
        request->options.ownHost.clear();
        return false;
    }
    StoreRecord(request, record);
    request->options.ownHost = RecordHost(request);
    return true;
}

void WebRequest_StoreUrl(WebRequest *request, std::string url) {
    StoreRecord(request, url.empty() ? nullptr : UrlRecord_Create(url));
}

bool WebRequest_SetRequestHeader(WebRequest *request, std::string_view name, std::string_view value, bool replace) {
    // A pending head is written from the lines it went out with.
    SettleSentHead(request);
    // libcurl reads a name with a ';' or a blank in it as another header or as a request to send one empty.
    if (!IsHeaderName(name)) {
        // Up to the first character that is no token's: the rest may be a value with a credential in it.
        const std::string_view shown = name.substr(0, std::find_if_not(name.begin(), name.end(), [](char c) {
                                                          return IsHeaderName(std::string_view(&c, 1));
                                                      }) - name.begin());
        ObjectLog_Print(&request->log, LOG_LEVEL_WARNING, 0, "Refused request header name [{}...]", shown);
        return false;
    }
    if (HasControl(value)) {
        ObjectLog_Print(&request->log, LOG_LEVEL_WARNING, 0,
                        "Refused request header [{}]: its value holds a control character", name);
        return false;
    }
    const std::string line = fmt::format("{}: {}", name, value);
    curl_slist *kept = nullptr;
    bool found = false;
    for (curl_slist *item = request->options.requestHeaders; item != nullptr; item = item->next) {
        const std::string_view text(item->data);
        const bool same = text.size() > name.size() && text[name.size()] == ':' &&
                          StringView_EqualNoCase(text.substr(0, name.size()), name);
        if (same && !replace) {
            curl_slist_free_all(kept);
            return false;
        }
        found = found || same;
        if (!same)
            kept = curl_slist_append(kept, item->data);
    }
    if (found) {
        curl_slist_free_all(request->options.requestHeaders);
        request->options.requestHeaders = kept;
    } else {
        curl_slist_free_all(kept);
    }
    request->options.requestHeaders = curl_slist_append(request->options.requestHeaders, line.c_str());
    if (request->attempt.optionsApplied)
        ApplyHeaderLines(request);
    return true;
}

std::string WebRequest_GetRequestHeader(WebRequest *request, const char *name) {
    CHECK_POINTER(name);
    std::string block;
    for (curl_slist *item = request->options.requestHeaders; item != nullptr; item = item->next) {
        block += item->data;
        block += "\r\n";
    }
    const std::optional<std::string_view> value = WebGet_FindHeaderValue(block, name);
    return value ? std::string(*value) : std::string();
}

void WebRequest_SetPostData(WebRequest *request, const void *data, int32_t size) {
    request->options.postData.reset();
    if (size > 0) {
        const auto *bytes = static_cast<const uint8_t *>(data);
        request->options.postData = std::make_shared<std::vector<uint8_t>>(bytes, bytes + size);
    }
}

void WebRequest_AppendPostData(WebRequest *request, const void *data, int32_t size) {
    if (size <= 0)
        return;
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (request->options.postData == nullptr)
        request->options.postData = std::make_shared<std::vector<uint8_t>>();
    request->options.postData->insert(request->options.postData->end(), bytes, bytes + size);
}

void WebRequest_SetRange(WebRequest *request, int64_t start, int64_t end) {
    if (start < 0 || end < 0 || (end > 0 && end < start))
        start = end = 0;
    request->options.rangeStart = start;
    request->options.rangeEnd = end;
}

void WebRequest_GetRange(WebRequest *request, int64_t *start, int64_t *end) {
    *start = request->options.rangeStart;
    *end = request->options.rangeEnd;
}

void WebRequest_SetAllowResume(WebRequest *request, bool allow) {
    request->options.allowResume = allow;
    if (request->fileSink != nullptr)
        request->fileSink->allowResume = allow;
}

void WebRequest_SetCallbacks(WebRequest *request, void *callbacks) {
    request->options.callbacks = callbacks;
}

void WebRequest_SetMethod(WebRequest *request, int32_t method) {
    request->options.method = method;
}

void WebRequest_SetTimeout(WebRequest *request, int32_t seconds) {
    request->options.timeout = seconds;
}

void WebRequest_SetRedirectLimit(WebRequest *request, int32_t limit) {
    request->options.redirectLimit = limit;
}

void WebRequest_SetLowSpeedTime(WebRequest *request, uint32_t seconds) {
    request->options.lowSpeedTime = seconds;
}

void WebRequest_SetLimitBodySize(WebRequest *request, int64_t limit) {
    request->options.limitBodySize = limit;
}

void WebRequest_SetAllowProxy(WebRequest *request, bool allow) {
    request->options.allowProxy = allow;
}

void WebRequest_SetAllowGzip(WebRequest *request, bool allow) {
    request->options.allowGzip = allow;
}

void WebRequest_SetReportErrors(WebRequest *request, bool report) {
    request->options.reportErrors = report;
}

void WebRequest_SetLogRequestHeaders(WebRequest *request, bool log) {
    request->options.logRequestHeaders = log;
}

void WebRequest_SetLogLevel(WebRequest *request, int32_t level) {
    request->log.Level = level;
}

void WebRequest_SetOps(WebRequest *request, const WebRequestOps *ops) {
    CHECK_POINTER(ops);
    request->ops = ops;
}

bool WebRequest_GetAllowResume(WebRequest *request) {
    return request->fileSink != nullptr ? request->fileSink->allowResume : request->options.allowResume;
}

void WebRequest_SetFile(WebRequest *request, const char *path) {
    if (path == nullptr) {
        if (request->fileSink != nullptr) {
            WebRequestAsyncFile_Destroy(request->fileSink);
            delete request->fileSink;
            request->fileSink = nullptr;
        }
        request->options.filePath.clear();
        return;
    }
    if (request->fileSink == nullptr) {
        request->fileSink = WebRequestAsyncFile_Create(new WebRequestAsyncFile, request);
        request->fileSink->reportError = ReportFileError;
        request->fileSink->log.Level = request->log.Level == INT32_MAX ? INT32_MAX : -1;
        request->fileSink->allowResume = request->options.allowResume;
        MeterPair_SetParent(&request->fileSink->meters, &request->contentMeters);
    }
    request->options.filePath = path;
}

void WebRequest_SetSkipFileTime(WebRequest *request, bool skip) {
    if (request->fileSink != nullptr)
        request->fileSink->skipFileTime = skip;
}

int32_t WebRequest_SetUserAgent(WebRequest *request, const char *agent) {
    request->handle.tailored = true;
    request->handle.agentSet = true;
    request->handle.agentGiven = request->handle.agentGiven || (agent != nullptr && *agent != '\0');
    return curl_easy_setopt(request->easy, CURLOPT_USERAGENT, agent);
}

// ---- Results ------------------------------------------------------------------------------------------------------

std::string WebRequest_GetUrl(WebRequest *request) {
    char *effective = nullptr;
    if (curl_easy_getinfo(Results(request), CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr &&
        *effective != '\0')
        return effective;
    return request->options.url;
}

int32_t WebRequest_GetMethod(WebRequest *request) {
    char *method = nullptr;
    if (request->attempt.optionsApplied &&
        curl_easy_getinfo(Results(request), CURLINFO_EFFECTIVE_METHOD, &method) == CURLE_OK && method != nullptr)
        return WebGet_GetMethodId(method);
    return request->options.method;
}

const std::vector<uint8_t> *WebRequest_GetResponseBody(WebRequest *request) {
    return request->fileSink != nullptr ? nullptr : &request->attempt.body;
}

std::string WebRequest_GetBodyPreview(WebRequest *request, int32_t max) {
    if (request->attempt.body.empty() || max <= 0)
        return {};
    const size_t n = std::min<size_t>(static_cast<size_t>(max), request->attempt.body.size());
    const bool printable =
        std::all_of(request->attempt.body.begin(), request->attempt.body.begin() + static_cast<ptrdiff_t>(n),
                    [](uint8_t c) { return c >= 0x20 || c == '\t' || c == '\r' || c == '\n'; });
    if (printable)
        return std::string(request->attempt.body.begin(), request->attempt.body.begin() + static_cast<ptrdiff_t>(n));
    return std::string("<Binary data>").substr(0, static_cast<size_t>(max));
}

std::optional<std::string_view> WebRequest_FindResponseHeader(WebRequest *request, std::string_view name) {
    return WebGet_FindHeaderValue(*request->attempt.responseHeaders, name);
}

bool WebRequest_HasResponseHeader(WebRequest *request, const char *name) {
    return !WebGet_FindHeaderLine(*request->attempt.responseHeaders, name).empty();
}

const SharedText &WebRequest_GetSentHeaders(WebRequest *request) {
    SettleSentHead(request);
    return request->attempt.sentHeaders;
}

std::string WebRequest_GetSentHeader(WebRequest *request, const char *name) {
    const std::optional<std::string_view> value = WebGet_FindHeaderValue(*WebRequest_GetSentHeaders(request), name);
    return value ? std::string(*value) : std::string();
}

void WebRequest_CloseFile(WebRequest *request) {
    if (request->fileSink != nullptr)
        WebRequestAsyncFile_Close(request->fileSink);
}

std::optional<int64_t> WebRequest_GetFilePosition(WebRequest *request) {
    if (request->fileSink == nullptr)
        return std::nullopt;
    const std::optional<int64_t> start = WebRequestAsyncFile_GetStartOffset(request->fileSink);
    if (!start)
        return std::nullopt;
    return *start + WebRequestAsyncFile_GetBytesWritten(request->fileSink);
}

bool WebRequest_HasPendingWrites(WebRequest *request) {
    return request->fileSink != nullptr && WebRequestAsyncFile_GetPendingWrites(request->fileSink) > 0;
}

int64_t WebRequest_GetFileTime(WebRequest *request) {
    if (!request->attempt.isFileUrl) {
        // As libcurl dates a response: its Last-Modified, read by libcurl's own date parser, once a final status
        // came.
        if (WebRequest_GetStatusCode(request) < 200)
            return -1;
        const std::optional<std::string_view> value = WebRequest_FindResponseHeader(request, "Last-Modified");
        return value ? static_cast<int64_t>(curl_getdate(std::string(*value).c_str(), nullptr)) : -1;
    }
    curl_off_t time = -1;
    if (curl_easy_getinfo(Results(request), CURLINFO_FILETIME_T, &time) != CURLE_OK)
        return -1;
    return time;
}

const char *WebRequest_GetContentType(WebRequest *request) {
    char *type = nullptr;
    curl_easy_getinfo(Results(request), CURLINFO_CONTENT_TYPE, &type);
    return type;
}

int32_t WebRequest_GetHttpVersion(WebRequest *request) {
    long version = 0;
    curl_easy_getinfo(Results(request), CURLINFO_HTTP_VERSION, &version);
    return static_cast<int32_t>(version);
}

std::string WebRequest_GetPrimaryIp(WebRequest *request) {
    char *ip = nullptr;
    curl_easy_getinfo(Results(request), CURLINFO_PRIMARY_IP, &ip);
    return ip != nullptr ? ip : "";
}

int32_t WebRequest_GetPrimaryPort(WebRequest *request) {
    long port = 0;
    curl_easy_getinfo(Results(request), CURLINFO_PRIMARY_PORT, &port);
    return static_cast<int32_t>(port);
}

std::string WebRequest_GetRedirectUrl(WebRequest *request) {
    char *url = nullptr;
    curl_easy_getinfo(Results(request), CURLINFO_REDIRECT_URL, &url);
    return url != nullptr ? url : "";
}

std::optional<int64_t> WebRequest_GetConnectionId(WebRequest *request) {
    if (request->attempt.isFileUrl)
        return std::nullopt;
    // libcurl 7.88 has no connection number: the two ends' ports name the connection.
    long local = 0;
    long remote = 0;
    if (curl_easy_getinfo(Results(request), CURLINFO_LOCAL_PORT, &local) != CURLE_OK || local <= 0)
        return std::nullopt;
    curl_easy_getinfo(Results(request), CURLINFO_PRIMARY_PORT, &remote);
    return (static_cast<int64_t>(remote) << 16) + local;
}

void WebRequest_GetAuthRecords(WebRequest *request, HttpAuth **proxyAuth, HttpAuth **serverAuth) {
    *proxyAuth = request->proxyAuth;
    *serverAuth = request->serverAuth;
}

WebRequestTimings WebRequest_GetTimings(WebRequest *request) {
    WebRequestTimings timings{
        request->attempt.startTime, 0.001, request->attempt.blockedTime * 1000, -1, 0.001, -1, -1, -1, -1};
    const auto milliseconds = [request](CURLINFO info) {
        curl_off_t microseconds = 0;
        if (curl_easy_getinfo(Results(request), info, &microseconds) != CURLE_OK)
            return 0.0;
        return static_cast<double>(microseconds) / 1000;
    };
    const double total = milliseconds(CURLINFO_TOTAL_TIME_T);
    if (total == 0)
        return timings;
    const double lookup = milliseconds(CURLINFO_NAMELOOKUP_TIME_T);
    const double started = milliseconds(CURLINFO_STARTTRANSFER_TIME_T);
    timings.time = total;
    timings.dns = lookup;
    if (!request->attempt.isFileUrl)
        timings.connect = milliseconds(CURLINFO_CONNECT_TIME_T);
    char *scheme = nullptr;
    if (curl_easy_getinfo(Results(request), CURLINFO_SCHEME, &scheme) == CURLE_OK && scheme != nullptr &&
        Str_StartsWithNoCase(scheme, "https"))
        timings.ssl = milliseconds(CURLINFO_APPCONNECT_TIME_T);
    timings.send = milliseconds(CURLINFO_PRETRANSFER_TIME_T);
    timings.wait = started;
    if (request->attempt.isFileUrl) {
        std::swap(timings.send, timings.wait);
        timings.connect = started;
    }
    timings.receive = total - timings.wait;
    timings.wait -= timings.send;
    timings.send -= timings.ssl > 0 ? timings.ssl : timings.connect;
    if (timings.ssl >= lookup)
        timings.ssl -= lookup;
    if (timings.connect >= lookup)
        timings.connect -= lookup;
    return timings;
}

// ---- Transfer callbacks -------------------------------------------------------------------------------------------

size_t WebRequest_OnHeaderLine(char *data, size_t size, size_t count, void *user) {
    auto *request = static_cast<WebRequest *>(user);
    const size_t length = size * count;
    const std::string_view line(data, length);
    if (request->attempt.headerText.empty()) {
        // One allocation for a usual header block instead of one per doubling as its lines arrive.
        request->attempt.headerText.reserve(HEADER_BLOCK_RESERVE);
        long version = 0;
        curl_easy_getinfo(request->easy, CURLINFO_HTTP_VERSION, &version);
        // The handle keeps the version of an earlier HTTP transfer: a file URL is told by its scheme.
        if (!request->attempt.isFileUrl || request->attempt.statusOverride != 0) {
            if (line.starts_with("HTTP/")) {
                size_t end = 0;
                while (end < line.size() && line[end] != '\r' && line[end] != '\n')
                    end++;
                request->attempt.statusLine = line.substr(0, end);
            } else if (version == CURL_HTTP_VERSION_1_0) {
                request->attempt.statusLine = "HTTP/1.0";
            } else if (version == CURL_HTTP_VERSION_1_1) {
                request->attempt.statusLine = "HTTP/1.1";
            } else if (version == CURL_HTTP_VERSION_2_0) {
                request->attempt.statusLine = "HTTP/2";
            } else if (version == CURL_HTTP_VERSION_3) {
                request->attempt.statusLine = "HTTP/3";
            }
        } else if (request->attempt.isFileUrl) {
            if (request->fileSink != nullptr && !ResolveFileName(request))
                return 0;
            if (length > 14 && StringView_StartsWithNoCase(line, "Content-Length:")) {
                request->attempt.body.clear();
                return AnswerFileUrl(request, line) ? length : 0;
            }
        }
        request->attempt.body.clear();
    } else if (!request->attempt.body.empty()) {
        return length; // trailers after the body leave the block alone
    }
    request->attempt.headerText.append(line);
    if (line == "\r\n") {
        *request->attempt.responseHeaders = std::move(request->attempt.headerText);
        request->attempt.headerText.clear();
        if (!ProcessHeaders(request))
            return 0;
    }
    return length;
}

size_t WebRequest_WriteMemory(char *data, size_t size, size_t count, void *user) {
    auto *request = static_cast<WebRequest *>(user);
    if (!EnsureFileAnswer(request))
        return 0;
    const size_t n = LimitBody(request, size * count);
    return StoreMemory(request, data, n) == n ? n : 0;
}

size_t WebRequest_WriteFile(char *data, size_t size, size_t count, void *user) {
    auto *request = static_cast<WebRequest *>(user);
    if (!EnsureFileAnswer(request))
        return 0;
    const int32_t status = WebRequest_GetStatusCode(request);
    if (status < 200 || status > 299) {
        const size_t n = LimitBody(request, size * count);
        return StoreMemory(request, data, n) == n ? n : 0;
    }
    const size_t n = LimitBody(request, size * count);
    if (!WebRequestAsyncFile_Write(request->fileSink, std::string_view(data, n)))
        return 0;
    request->attempt.bytesReceived += static_cast<int64_t>(n);
    return n;
}

// ---- Steps --------------------------------------------------------------------------------------------------------

std::pair<bool, bool> WebRequest_PrepareFromCache(WebRequest *request) {
    request->attempt.fromCache = false;
    request->attempt.cacheInfo = {};
    request->attempt.cacheInfoValid = false;
    if (request->options.cacheStore == nullptr || request->attempt.isFileUrl || request->fileSink != nullptr ||
        request->attempt.pendingCacheItem != nullptr)
        return {false, false};
    if (request->attempt.cacheItem == nullptr || !WebCacheItem_IsValid(request->attempt.cacheItem.get())) {
        WebCacheLookup lookup = WebCacheStore_Lookup(request->options.cacheStore, request->options.url);
        request->attempt.cacheItem = lookup.item;
        if (lookup.wait)
            return {true, true};
    } else if (!WebCacheItem_IsCommitted(request->attempt.cacheItem.get())) {
        // An item from an earlier wait that another request is still filling.
        return {true, true};
    }
    WebCacheItem *item = request->attempt.cacheItem.get();
    if (item == nullptr)
        return {false, false};
    const WebCacheMode mode = WebCacheItem_GetCacheMode(item);
    if (mode == WebCacheMode_NoStore) {
        request->attempt.pendingCacheItem = request->attempt.cacheItem;
        return {false, false};
    }
    if (request->options.method == WebMethod_Get || request->options.method == WebMethod_Head) {
        request->attempt.cacheInfo.etag = std::string(WebCacheItem_GetETag(item));
        request->attempt.cacheInfo.item = request->attempt.cacheItem;
        request->attempt.cacheInfoValid = true;
        if (WebCacheItem_IsCommitted(item)) {
            if (static_cast<int32_t>(mode) == 1 && WebCacheItem_GetCommitTime(item) >= 0) {
                request->handle.tailored = true;
                curl_easy_setopt(request->easy, CURLOPT_TIMEVALUE_LARGE,
                                 static_cast<curl_off_t>(WebCacheItem_GetCommitTime(item)));
                curl_easy_setopt(request->easy, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_IFMODSINCE));
                request->handle.conditional = true;
            } else if (static_cast<int32_t>(mode) == 0) {
                request->attempt.fromCache = ReplayCached(request);
            }
        }
    }
    if (request->attempt.fromCache)
        request->attempt.cacheItem.reset();
    else
        request->attempt.pendingCacheItem = std::move(request->attempt.cacheItem);
    return {request->attempt.fromCache, false};
}

void WebRequest_SettleCache(WebRequest *request) {
    if (request->attempt.pendingCacheItem == nullptr)
        return;
    if (request->attempt.errorCode != 0) {
        WebCacheItem_Invalidate(request->attempt.pendingCacheItem.get());
    } else if (!WebCacheItem_IsCommitted(request->attempt.pendingCacheItem.get())) {
        WebCacheItem_AppendData(request->attempt.pendingCacheItem.get(), request->attempt.body.data(),
                                request->attempt.body.size());
        // Keyed by the record the lookup used, never by a text libcurl wrote of it.
        WebCacheStore_Commit(request->attempt.pendingCacheItem, request->options.url);
    }
    request->attempt.pendingCacheItem.reset();
}

bool WebRequest_FollowRedirect(WebRequest *request) {
    if (!WebRequest_IsRedirectStatus(request))
        return false;
    const int32_t status = WebRequest_GetStatusCode(request);
    // The Location is resolved against the current record by the parser that made it, so that the next hop's origin
    // is read the way libcurl will connect to it.
    const std::optional<std::string_view> location = WebRequest_FindResponseHeader(request, "Location");
    if (!location || Str_Trim(*location).empty() || request->options.record == nullptr)
        return false;
    UrlRecord *next = UrlRecord_Resolve(request->options.record, Str_Trim(*location));
    const std::string target = next != nullptr ? UrlRecord_GetText(next) : std::string();
    // A redirect leads to the web only: a file, ftp or data target would hand the server's choice of local file or
    // content to the caller as if the server had sent it. A file URL is read only when the caller names it.
    // A location libcurl cannot read is still refused for its scheme when it names one that is not the web's.
    const std::string_view refused =
        next != nullptr || !SchemeOf(*location).empty() ? RefusedRedirectScheme(request, target) : std::string_view();
    if (!refused.empty()) {
        ObjectLog_Print(&request->log, LOG_LEVEL_ERROR, 0, "Redirect to another protocol refused [{}]", refused);
        WebRequest_SetErrorIfNone(request, WebError_Network, CURLE_UNSUPPORTED_PROTOCOL);
        UrlRecord_Delete(&next);
        return false;
    }
    if (next == nullptr) {
        ObjectLog_Print(&request->log, LOG_LEVEL_ERROR, 0, "Redirect to a location that is no URL refused");
        WebRequest_SetErrorIfNone(request, WebError_Network, CURLE_URL_MALFORMAT);
        return false;
    }
    request->attempt.redirectCount++;
    if (request->attempt.redirectCount > request->options.redirectLimit) {
        UrlRecord_Delete(&next);
        ObjectLog_Print(&request->log, LOG_LEVEL_ERROR, 0, "Redirect limit reached [{} > {}]",
                        request->attempt.redirectCount, request->options.redirectLimit);
        request->attempt.errorCode = WebError_RedirectLimit;
        return false;
    }
    WebRequest_SettleCache(request);
    // The head of the answered hop is settled before the handle and the lines change for the next.
    RenewSentHeaders(request);
    request->handle.tailored = true;
    // 307 and 308 keep the method and its body; the others turn the request into a GET.
    if (status != 307 && status != 308)
        curl_easy_setopt(request->easy, CURLOPT_HTTPGET, 1L);
    SetProtocols(request->easy, true);
    // Credentials follow only to the same origin (scheme, host and port, as libcurl connects); never from https to
    // plain http. The owner's cookies follow their own host (WebRequest_BuildCookieHeader).
    if (!UrlRecord_SameOrigin(request->options.record, next))
        RemoveOriginSecretLines(request);
    StoreRecord(request, next);
    const std::string cookie = WebRequest_BuildCookieHeader(request);
    curl_easy_setopt(request->easy, CURLOPT_COOKIE, cookie.empty() ? nullptr : cookie.c_str());
    request->attempt.isLocalHost = UrlRecord_IsLocalHost(request->options.record);
    RenewText(request->attempt.responseHeaders);
    request->attempt.headerText.clear();
    request->attempt.body.clear();
    request->attempt.statusLine.clear();
    request->attempt.statusOverride = 0;
    request->attempt.bytesReceived = 0;
    request->attempt.pendingCacheItem.reset();
    return true;
}

bool WebRequest_PrepareTransfer(WebRequest *request) {
    if (!request->options.allowProxy || request->attempt.isFileUrl)
        return false;
    const bool fetchedBefore = request->attempt.proxyIndex != -1;
    std::string choice;
    bool pending = false;
    if (!SelectProxy(request, false, &choice, &pending))
        return false;
    if (pending)
        return true;
    if (!fetchedBefore) {
        if (!request->attempt.optionsApplied)
            WebRequest_ApplyOptions(request, nullptr);
        SetProxy(request, choice);
    }
    return false;
}

std::string WebRequest_GetDirectHttpHost(WebRequest *request) {
    const UrlRecord *record = request->options.record;
    if (record == nullptr || request->attempt.isFileUrl || UrlRecord_GetScheme(record) != "http")
        return {};
    const bool direct = !request->options.allowProxy ||
                        (request->handle.proxySet ? request->handle.proxyApplied.empty() : !EnvironmentProxy());
    if (!direct)
        return {};
    // The host and port libcurl connects to, one spelling for each server.
    return UrlRecord_GetHost(record) + ":" + std::to_string(UrlRecord_GetPort(record));
}

bool WebRequest_CanRetry(WebRequest *request) {
    std::string choice;
    bool pending = false;
    if (!SelectProxy(request, true, &choice, &pending))
        return false;
    SetProxy(request, choice);
    return true;
}

namespace {

// The server a challenge names, as libcurl reads it: the record's host and written port, or the proxy's.
std::string ChallengeHost(WebRequest *request, bool proxy) {
    if (!proxy)
        return request->options.record != nullptr ? UrlRecord_GetAuthority(request->options.record) : std::string();
    UrlRecord *record = UrlRecord_Create(request->attempt.proxy);
    std::string host = record != nullptr ? UrlRecord_GetAuthority(record) : std::string();
    UrlRecord_Delete(&record);
    return host;
}

} // namespace

HttpAuth *WebRequest_GetChallenge(WebRequest *request) {
    const int32_t error = request->attempt.errorCode;
    if (error != 0 && !(error == WebError_Network && request->attempt.errorCodeEx == CURLE_RECV_ERROR))
        return nullptr;
    int32_t status = WebRequest_GetStatusCode(request);
    if (status == 0)
        status = WebRequest_GetProxyConnectCode(request);
    const bool proxy = status == 407;
    if (status != 401 && !proxy)
        return nullptr;
    if (proxy && !request->options.allowProxy) {
        request->attempt.errorCode = WebError_AuthRequestCancel;
        return nullptr;
    }
    HttpAuth *&record = proxy ? request->proxyAuth : request->serverAuth;
    if (record == nullptr)
        record = HttpAuth_Create(::operator new(sizeof(HttpAuth)), proxy);
    HttpAuth_SetHost(record, ChallengeHost(request, proxy));
    record->method = request->options.method;
    return record;
}

int64_t WebRequest_ChooseAuthScheme(int64_t offered) {
    if (offered < 1 || offered > 15)
        return CURLAUTH_BASIC;
    for (int64_t bit = 8; bit > 0; bit >>= 1)
        if ((offered & bit) != 0)
            return bit;
    return CURLAUTH_BASIC;
}

bool WebRequest_ApplyCredentials(WebRequest *request, const char *user, const char *password) {
    int32_t status = WebRequest_GetStatusCode(request);
    if (status == 0)
        status = WebRequest_GetProxyConnectCode(request);
    if (status != 401 && status != 407)
        return false;
    const bool proxy = status == 407;
    long offered = 0;
    curl_easy_getinfo(request->easy, proxy ? CURLINFO_PROXYAUTH_AVAIL : CURLINFO_HTTPAUTH_AVAIL, &offered);
    offered &= ~static_cast<long>(CURLAUTH_DIGEST_IE);
    request->handle.tailored = true;
    if (offered != 0)
        curl_easy_setopt(request->easy, proxy ? CURLOPT_PROXYAUTH : CURLOPT_HTTPAUTH,
                         static_cast<unsigned long>(WebRequest_ChooseAuthScheme(offered)));
    curl_easy_setopt(request->easy, proxy ? CURLOPT_PROXYUSERNAME : CURLOPT_USERNAME, user);
    curl_easy_setopt(request->easy, proxy ? CURLOPT_PROXYPASSWORD : CURLOPT_PASSWORD, password);
    return true;
}

bool WebRequest_CheckBackPressure(WebRequest *request) {
    if (request->fileSink == nullptr || !request->attempt.paused)
        return true;
    // Held back: the write that makes room wakes the pool's poll thread, so the transfer goes on without waiting
    // for a poll to time out.
    const int32_t pending = WebRequestAsyncFile_GetWritesInFlight(request->fileSink);
    if (pending >= request->attempt.maxPendingWrites &&
        WebRequestAsyncFile_WakeBelow(request->fileSink, request->attempt.maxPendingWrites, WebPool_Wake))
        return false;
    if (pending == 0) {
        const double now = Time_GetMonotonic();
        if (request->attempt.growthTime == 0)
            request->attempt.growthTime = now + 1;
        else if (now > request->attempt.growthTime)
            request->attempt.maxPendingWrites = std::min(request->attempt.maxPendingWrites + 8, 128);
    }
    SetPause(request, false);
    return true;
}

void WebRequest_UpdateConcurrency(int32_t sending, int32_t transferring, double now) {
    std::lock_guard guard(g_concurrency.lock);
    sending = std::max(sending, 1);
    transferring = std::max(transferring, 1);
    const bool late = now > g_concurrency.threshold;
    if (sending > g_concurrency.sending)
        g_concurrency.sending = sending;
    else if (sending < g_concurrency.sending && late)
        g_concurrency.sending--;
    if (transferring > g_concurrency.transferring)
        g_concurrency.transferring = transferring;
    else if (transferring < g_concurrency.transferring && late)
        g_concurrency.transferring--;
    g_concurrency.threshold = now + 1;
}

void WebRequest_UpdateSendLimit(WebRequest *request) {
    int64_t read = 0;
    int64_t write = 0;
    MeterPair_GetBandwidth(&request->wireMeters, &read, &write);
    int32_t sending = 1;
    {
        std::lock_guard guard(g_concurrency.lock);
        sending = g_concurrency.sending;
    }
    const curl_off_t limit = static_cast<curl_off_t>(std::max<int64_t>(write, 0) / sending);
    // 0 is libcurl's default (no limit): it leaves the handle as every attempt makes it.
    if (limit != 0)
        request->handle.tailored = true;
    if (limit == request->handle.sendLimit)
        return;
    request->handle.sendLimit = limit;
    curl_easy_setopt(request->easy, CURLOPT_MAX_SEND_SPEED_LARGE, limit);
}

bool WebRequest_SetCookie(WebRequest *request, const char *name, const char *value, const char *domain) {
    CHECK_POINTER(name);
    CHECK_POINTER(domain);
    const std::string text = value != nullptr ? value : "";
    // The cookie header is written from the kept pairs as they are: a ';' or ',' would add a cookie of the value's
    // choosing there, a CR or LF a header line. Printable bytes that RFC 6265 leaves out (a blank, a quote, '\')
    // stay, as servers set them.
    const std::string_view written(name);
    const size_t control = std::find_if(written.begin(), written.end(), [](char c) { return HasControl({&c, 1}); }) -
                           written.begin();
    if (const std::string_view shown = ShownUpTo(written.substr(0, control), kCookieBreaks);
        shown.size() < written.size() || text.find_first_of(kCookieBreaks) != std::string::npos || HasControl(text)) {
        ObjectLog_Print(&request->log, LOG_LEVEL_WARNING, 0,
                        "Refused cookie [{}]: its name or value holds a ';', ',' or a control character", shown);
        return false;
    }
    SettleSentHead(request);
    const bool verbose = Verbose(request);
    // A cookie's value is a credential: the log shows that there is one, not what it is.
    const char *shown = text.empty() ? "" : "***";
    for (auto it = request->options.cookies.begin(); it != request->options.cookies.end(); ++it) {
        if (!Str_EqualNoCase(it->name.c_str(), name) || !Str_EqualNoCase(it->domain.c_str(), domain))
            continue;
        if (!text.empty()) {
            it->value = text;
            if (verbose)
                ObjectLog_Print(&request->log, LOG_LEVEL_DEBUG, 0, "Cookie reset [{}][{}]({})", name, shown, domain);
        } else {
            request->options.cookies.erase(it);
            if (verbose)
                ObjectLog_Print(&request->log, LOG_LEVEL_DEBUG, 0, "Cookie delete [{}][{}]({})", name, shown, domain);
        }
        return true;
    }
    request->options.cookies.push_back({name, domain, text});
    if (verbose)
        ObjectLog_Print(&request->log, LOG_LEVEL_DEBUG, 0, "Cookie set [{}][{}]({})", name, shown, domain);
    return true;
}

std::string WebRequest_BuildCookieHeader(WebRequest *request) {
    if (request->options.cookies.empty())
        return {};
    // Each cookie goes to the one host it was given for, compared as libcurl resolves both: a redirect to another
    // host carries none of them there.
    const std::string host = RecordHost(request);
    if (host.empty())
        return {};
    std::string header;
    for (const WebRequestCookie &cookie : request->options.cookies)
        if (cookie.domain.empty() ? host == request->options.ownHost : UrlRecord_ResolvedHost(cookie.domain) == host)
            header += fmt::format("{}={}; ", cookie.name, cookie.value);
    if (!header.empty())
        header.pop_back();
    return header;
}

void WebRequest_AddResponseHeader(WebRequest *request, std::string_view name, std::string_view value) {
    request->attempt.responseHeaders->append(fmt::format("{}: {}\r\n", name, value));
}

void WebRequest_ClearLocalAnswer(WebRequest *request) {
    request->attempt.statusOverride = 0;
    request->attempt.statusLine.clear();
    request->attempt.contentLength = -1;
    request->attempt.bytesReceived = 0;
}

void WebRequest_AnswerLocally(WebRequest *request, int32_t status, int64_t length) {
    request->attempt.statusLine = fmt::format("HTTP/1.1 {} {}", status, WebGet_GetStatusText(status));
    *request->attempt.responseHeaders =
        request->attempt.statusLine + "\r\n" + *request->attempt.responseHeaders + "\r\n";
    request->attempt.statusOverride = static_cast<uint32_t>(status);
    request->attempt.contentLength = length;
    WebRequest_DeliverHeaders(request);
}

void WebRequest_SetResponseBody(WebRequest *request, std::vector<uint8_t> &&body) {
    request->attempt.body = std::move(body);
    request->attempt.bytesReceived = static_cast<int64_t>(request->attempt.body.size());
}

bool WebRequest_WriteBody(WebRequest *request, const void *data, int32_t size) {
    if (size < 0)
        return false;
    if (request->fileSink != nullptr && request->fileSink->path.empty() && !ResolveFileName(request))
        return false;
    char *bytes = static_cast<char *>(const_cast<void *>(data));
    const size_t n = static_cast<size_t>(size);
    const size_t taken = request->fileSink != nullptr ? WebRequest_WriteFile(bytes, 1, n, request)
                                                      : WebRequest_WriteMemory(bytes, 1, n, request);
    return taken == n;
}

void WebRequest_DeliverHeaders(WebRequest *request) {
    if (request->fileSink != nullptr)
        request->fileSink->resumable = request->attempt.statusOverride == 206;
    const WebRequestCallbacks *callbacks = Callbacks(request);
    if (callbacks != nullptr && callbacks->OnHeaders != nullptr)
        callbacks->OnHeaders(request, static_cast<int32_t>(request->attempt.statusOverride));
}
