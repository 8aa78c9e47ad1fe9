// SkinHandler: maps a request path to the skin store, the data store's JSON, the refused application configuration
// or the OAuth redirect, and answers through the carrier's response sink.
#include "skin/skinhandler.h"

#include <atomic>
#include <mutex>
#include <string_view>

#include "core/check.h"
#include "core/clocks.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/str.h"
#include "net/url.h"
#include "net/webget.h"

namespace {

// Answers one request by its path: the name is tested against the refused configuration files,
// then the OAuth redirect, then the data store, and whatever remains is looked up in the skin
// store. Each branch reports status and headers through the sink; only the file branch hands an
// open SkinFile back to the caller, who then owns it. Settings are shared between threads under
// one lock, apart from the service mask, which is atomic. The application callbacks must be set
// before the web server settings are configured, because configuring expands the redirect URL
// through them.
constexpr const char *kSender = "SkinApp";
constexpr const char *kNewAuthCode = "NewAuthCode";
constexpr const char *kDataStoreName = "datastore";
constexpr const char *kRefusedNames[] = {"app.json", "app.yaml"};
constexpr const char *kRedirectUrlKey = "oauth.redirectUrl";
constexpr const char *kSuccessUrlKey = "oauth.successUrl";
constexpr const char *kErrorUrlKey = "oauth.errorUrl";
constexpr const char *kExternalPathsKey = "externalPaths";
constexpr const char *kAccessiblePathKey = "#accessiblePath";

// Written during start-up, read by every request afterwards (the carriers' threads among them).
struct Settings {
    // Guards the three fields below. It is not recursive and is held while dataStoreJson runs, and
    // while expand runs during configuration, so those callbacks must not call functions here that
    // take it.
    std::mutex lock;
    SkinHandlerApp app;
    // The caller's dictionary, kept without taking a reference here: it has to stay alive until
    // another one, or null, is configured.
    Dictionary *webServer = nullptr;
    // Without a leading slash, like the request names it is compared with; empty when no redirect
    // is configured.
    std::string redirectName;
};

Settings &TheSettings() {
    static Settings settings;
    return settings;
}

// 0 means that no restriction is set, not that nothing is served.
std::atomic<uint8_t> g_serviceMask{0};

std::string Expand(const SkinHandlerApp &app, const char *text) {
    return app.expand != nullptr ? app.expand(text) : std::string(text);
}

std::string HttpDate(double time) {
    std::string text;
    Time_Format(time, TIME_FORMAT_HTTP, &text);
    return text;
}

// The store finds archive entries without regard to case and folder files through "." and "..", so the application
// configuration is refused under every name that reaches it.
bool IsRefusedName(const std::string &name) {
    // The added slash makes the name absolute before it is resolved, so "images/../APP.JSON" is
    // compared as "APP.JSON" and refused.
    const std::string canonical = File_MakeFixedPath("/" + name, false);
    const size_t start = canonical.find_first_not_of("/\\");
    for (const char *refused : kRefusedNames)
        if (start != std::string::npos && Str_CompareNoCase(canonical.c_str() + start, refused) == 0)
            return true;
    return false;
}

// An answer without a body. The caller's file variable stays null, and the result is whether the
// sink accepted the response.
bool Answer(SkinResponseSink *sink, const std::string &name, int32_t status) {
    return sink->WriteResponse(name.c_str(), status, 0, 0);
}

// Turns the provider's answer into a "NewAuthCode" notification and a reply for the browser.
// Request data takes precedence over the URL's query: "?code=abc&state=1" loses its question mark
// and yields the code "abc".
bool AnswerRedirect(SkinResponseSink *sink, const std::string &name, const char *url, const char *data) {
    std::string query = data != nullptr && *data != '\0' ? std::string(data) : std::string(URL_GetQuery(url));
    if (!query.empty() && query[0] == '?')
        query.erase(0, 1);
    // Without parameters there is nothing to report, so no notification is fired.
    if (query.empty())
        return Answer(sink, name, 400);

    Dictionary *info = Dictionary_Create();
    Dictionary *parameters = Dictionary_AddChildDictionary(info, "query", nullptr);
    if (parameters != nullptr)
        URL_ParseQueryToDictionary(query, parameters);
    const char *code = nullptr;
    uint32_t type = 0;
    // Only a code of string type counts as success. Otherwise the notification still goes out with
    // successful false, and the parsed query in it lets the observer see what the provider sent.
    const bool successful = parameters != nullptr && Dictionary_GetTypeByKey(parameters, "code", &type) &&
                            type == DictionaryType_String && Dictionary_GetStringByKey(parameters, "code", &code);
    Dictionary_AddBoolean(info, "successful", successful, nullptr);
    if (successful)
        Dictionary_AddString(info, "code", code, nullptr);

    SkinHandlerApp app;
    std::string followUp;
    {
        Settings &settings = TheSettings();
        std::lock_guard<std::mutex> hold(settings.lock);
        // Copied so that the notification and the URL expansion below run without the lock.
        app = settings.app;
        const char *text = nullptr;
        if (settings.webServer != nullptr &&
            Dictionary_GetStringByPath(settings.webServer, successful ? kSuccessUrlKey : kErrorUrlKey, &text) &&
            text != nullptr)
            followUp = text;
    }
    NotificationCenter_FireAfterDelay(kSender, kNewAuthCode, app.instanceId.c_str(), 0, info);
    Dictionary_Release(&info);

    int32_t status = successful ? 200 : 400;
    // A configured follow-up page replaces the plain 200 or 400 with a redirect, for failure as
    // well as success.
    if (!followUp.empty()) {
        sink->SetResponseHeader("location", Expand(app, followUp.c_str()).c_str());
        status = 302;
    }
    return Answer(sink, name, status);
}

bool AnswerDataStore(SkinResponseSink *sink, const std::string &name) {
    if (!SkinHandler_IsAllowed(SKINHANDLER_SERVE_DATASTORE))
        return Answer(sink, name, 404);
    std::string json;
    {
        Settings &settings = TheSettings();
        std::lock_guard<std::mutex> hold(settings.lock);
        // The callback runs under the lock, so requests for the data store are served one at a
        // time. No callback and an empty text both end in 404.
        if (settings.app.dataStoreJson != nullptr)
            json = settings.app.dataStoreJson();
    }
    if (json.empty())
        return Answer(sink, name, 404);
    sink->SetResponseHeader("Content-Type", "application/json; charset=utf-8");
    // The body is set only once the sink has accepted the status and length.
    if (!sink->WriteResponse(name.c_str(), 200, 0, (int64_t)json.size()))
        return false;
    sink->SetResponseBody(std::vector<uint8_t>(json.begin(), json.end()));
    return true;
}

// Hands the open file to the caller when the sink accepts the response, else releases it.
bool Deliver(SkinResponseSink *sink, const std::string &name, int32_t status, int64_t start, int64_t length,
             SkinFile *opened, SkinFile **file) {
    const bool accepted = sink->WriteResponse(name.c_str(), status, start, length);
    if (accepted)
        *file = opened;
    else
        SkinFile_Release(&opened);
    return accepted;
}

bool AnswerFile(SkinResponseSink *sink, const std::string &name, bool gzipAllowed, SkinFile **file) {
    if (!SkinHandler_IsAllowed(SKINHANDLER_SERVE_FILES))
        return Answer(sink, name, 404);
    const std::string range = sink->GetRequestHeader("Range");
    // An end of -1 stands for "up to the last byte" and is resolved once the size is known.
    int64_t start = 0, end = -1;
    if (!range.empty() && !WebGet_ParseRange(range, &start, &end))
        return Answer(sink, name, 416);

    SkinFile *opened = SkinFile_Construct();
    // Compressed delivery is left out for ranges, whose offsets count uncompressed bytes. It has
    // to be allowed before the file is opened, since that is when it takes effect.
    if (range.empty() && gzipAllowed && Str_ContainsNoCase(sink->GetRequestHeader("Accept-Encoding").c_str(), "gzip"))
        SkinFile_SetGzipAllowed(opened, true);
    if (!SkinFile_Open(opened, name.c_str())) {
        SkinFile_Release(&opened);
        return Answer(sink, name, 404);
    }
    const int64_t size = (int64_t)SkinFile_GetSize(opened);
    // Leaves before the range arithmetic, where the last position, size - 1, would be -1.
    if (size == 0)
        return Deliver(sink, name, 200, 0, 0, opened, file);

    const double modified = SkinFile_GetModifiedTime(opened);
    const std::string since = sink->GetRequestHeader("If-Modified-Since");
    if (!since.empty()) {
        // A result of 0 is treated as no usable date, and the file is then sent in full. A file
        // time of 1700000000.6 is cut to 1700000000 and so matches the date sent out for it
        // earlier.
        const double asked = Time_ParseHttpDate(since.c_str());
        // The header carries whole seconds; the file's time may carry a fraction.
        if (asked != 0 && modified > 0 && asked >= (double)(int64_t)modified)
            return Deliver(sink, name, 304, 0, 0, opened, file);
    }

    int64_t length = size;
    if (!range.empty()) {
        // A negative start counts back from the end. For 1000 bytes, -200 becomes 800 to 999, and
        // -5000 covers the whole file from 0.
        if (start < 0) {
            start = -start > size ? 0 : size + start;
            end = size - 1;
        }
        // An open or overlong end becomes the last byte: a range from 100 without an end gives 100
        // to 999, or 900 bytes.
        if (end < 0 || end >= size)
            end = size - 1;
        // A start past the end selects nothing: unsatisfiable, never a negative or overlong extent.
        if (start >= size) {
            sink->SetResponseHeader("Content-Range", ("bytes */" + std::to_string(size)).c_str());
            SkinFile_Release(&opened);
            return Answer(sink, name, 416);
        }
        length = end - start + 1;
        // Start 0 needs no seek. In an archive entry a seek reads its way forward, so a late start
        // costs as much as reading up to it.
        if (start > 0 && !SkinFile_Seek(opened, start, STREAM_SEEK_SET)) {
            SkinFile_Release(&opened);
            return sink->WriteResponse(name.c_str(), 416, start, length);
        }
        sink->SetResponseHeader(
            "Content-Range",
            ("bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" + std::to_string(size)).c_str());
    } else if (SkinFile_IsGzip(opened)) {
        sink->SetResponseHeader("Content-Encoding", "gzip");
        uint64_t gzipSize = 0;
        SkinFile_GetGzipSize(opened, &gzipSize);
        // The length announced is that of the gzip member: a compressed size of 982 bytes gives
        // 1000.
        length = (int64_t)gzipSize;
    }
    if (modified > 0)
        sink->SetResponseHeader("Last-Modified", HttpDate(modified).c_str());
    // Clients may keep a copy but have to ask again before using it, which is what brings the
    // If-Modified-Since requests handled above.
    sink->SetResponseHeader("Pragma", "no-cache");
    sink->SetResponseHeader("Cache-Control", "no-cache");
    sink->SetResponseHeader("Expires", HttpDate(Time_GetWallClock()).c_str());
    return Deliver(sink, name, range.empty() ? 200 : 206, range.empty() ? 0 : start, length, opened, file);
}

} // namespace

// The refusal comes first, so neither a configured redirect nor the store can answer for a refused
// name. The service mask applies to the data store and files only.
bool SkinHandler_HandleRequest(SkinResponseSink *sink, const char *url, const char *data, bool gzipAllowed,
                               SkinFile **file) {
    CHECK_POINTER(file);
    *file = nullptr;
    CHECK_POINTER(sink);
    CHECK_POINTER(url);
    const std::string_view path = URL_GetPath(url, false);
    // The URL reader takes "/a:b" for a path behind a drive letter and drops its slash; the name is the same either
    // way, the one the server's filter saw.
    const std::string name(path.starts_with('/') ? path.substr(1) : path);
    if (name.empty())
        return Answer(sink, std::string(path), 404);
    if (IsRefusedName(name))
        return Answer(sink, name, 403);
    // An empty redirect name cannot match, because empty request names were answered above.
    if (name == SkinHandler_GetRedirectName())
        return AnswerRedirect(sink, name, url, data);
    // Compared with regard to case, so "DataStore" is looked up as a file.
    if (name == kDataStoreName)
        return AnswerDataStore(sink, name);
    return AnswerFile(sink, name, gzipAllowed, file);
}

// With only the files bit set, files are allowed and the data store is not; with mask 0 both are.
bool SkinHandler_IsAllowed(uint8_t kinds) {
    const uint8_t mask = g_serviceMask.load();
    return mask == 0 || (mask & kinds) != 0;
}

void SkinHandler_SetServiceMask(uint8_t mask) {
    g_serviceMask.store(mask);
}

uint8_t SkinHandler_GetServiceMask() {
    return g_serviceMask.load();
}

void SkinHandler_SetApp(const SkinHandlerApp &app) {
    Settings &settings = TheSettings();
    std::lock_guard<std::mutex> hold(settings.lock);
    settings.app = app;
}

// May be called again: the old redirect name is cleared first, so null or settings without a
// usable URL leave no redirect active.
void SkinHandler_Configure(Dictionary *webServer) {
    Settings &settings = TheSettings();
    std::lock_guard<std::mutex> hold(settings.lock);
    settings.webServer = webServer;
    settings.redirectName.clear();
    const char *configured = nullptr;
    if (webServer == nullptr || !Dictionary_GetStringByPath(webServer, kRedirectUrlKey, &configured) ||
        configured == nullptr)
        return;
    const std::string url = Expand(settings.app, configured);
    const char *pathWithQuery = nullptr;
    if (!URL_GetPathWithQuery(url.c_str(), &pathWithQuery) || pathWithQuery == nullptr)
        return;
    std::string_view name(pathWithQuery);
    // "/oauth/callback" is stored as "oauth/callback", the form a request name has after losing
    // its slash.
    if (!name.empty() && name[0] == '/')
        name.remove_prefix(1);
    settings.redirectName = std::string(name);

    Dictionary *paths = nullptr;
    // Uses the existing list or adds one, so the caller's dictionary is changed. If neither works,
    // the redirect itself stays in force.
    if (!Dictionary_GetListByKey(webServer, kExternalPathsKey, &paths) &&
        !Dictionary_AddList(webServer, kExternalPathsKey, &paths, nullptr))
        return;
    if (!Dictionary_SetStringByKey(paths, kAccessiblePathKey, settings.redirectName.c_str()))
        LOG_ERROR("Unable to list the OAuth redirect among the external paths (%s)", settings.redirectName.c_str());
}

// Returns a copy, so the caller can compare it after the lock is released.
std::string SkinHandler_GetRedirectName() {
    Settings &settings = TheSettings();
    std::lock_guard<std::mutex> hold(settings.lock);
    return settings.redirectName;
}
