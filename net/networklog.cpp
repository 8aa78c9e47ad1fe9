// The network log: HAR entries built from finished requests on the main thread, batched, and written by a task that
// opens the file anew each time and writes over the previous trailer.
#include "net/networklog.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/clocks.h"
#include "core/cmdline.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/mime.h"
#include "core/output.h"
#include "core/str.h"
#include "core/strw.h"
#include "core/thread.h"
#include "net/url.h"
#include "net/webcachestore.h"
#include "net/webget.h"
#include "net/webrequest.h"

namespace {

// The time entries gather before a write; StartWrite waits as long again when the previous write
// is still running.
constexpr double WRITE_DELAY = 3.0;
// Closes the entries array, the log object and the document. OpenFile compares a file's end with
// exactly these bytes, so a file that ends in any other text is started anew, not continued.
constexpr std::string_view TRAILER = "\n    ]\n  }\n}\n";
constexpr const char *REDACTED = "[redacted]";
// Doubled braces are fmt's way to write single ones; the two {} take the creator texts with their
// quotes already on. The text stops inside the entries array, where the first entry follows.
constexpr const char *HEADER_TEMPLATE = "{{\n"
                                        "  \"log\":{{\n"
                                        "    \"version\":\"1.2\",\n"
                                        "    \"creator\":{{\n"
                                        "      \"name\":{},\n"
                                        "      \"version\":{}\n"
                                        "    }},\n"
                                        "    \"pages\":[],\n"
                                        "    \"entries\":[";

// A hit count of -1 marks a state that was never filled; WriteCacheState writes it as null.
struct EntryCacheState {
    int32_t hitCount = -1;
    double expires = -1;
    double lastAccess = -1;
    std::string etag;
};

// What the log keeps of a request, so that the write task never touches the WebRequest itself.
// Header texts and post data are shared with the request, the other texts are copied.
struct Entry {
    const char *initiator = "";
    std::optional<int64_t> connection;
    int32_t method = 0;
    std::string url;
    int32_t httpVersion = 0;
    SharedText sentHeaders;
    std::shared_ptr<std::vector<uint8_t>> postData;
    int32_t status = 0;
    std::string statusText;
    SharedText receivedHeaders;
    int64_t contentSize = 0;
    int64_t compression = 0;
    std::string mimeType;
    int64_t bodySize = -1;
    std::string redirectUrl;
    std::optional<EntryCacheState> cacheBefore;
    EntryCacheState cacheAfter;
    std::string serverAddress;
    // Index 0 is the start time, 1 the total, and 2 to 8 the phases in the order of NAMES in
    // WriteEntry; all but the start are milliseconds.
    std::array<double, 9> timings = {};
};

using Batch = std::vector<Entry>;

// The batch and the schedule flag belong to the main thread, the creator texts and the header are
// set under the lock, and at most one write task runs at a time.
struct NetworkLogImpl {
    std::mutex lock; // guards the settings the write task copies
    std::string creatorName;
    std::string creatorVersion;
    std::string headerText;
    Batch pending;
    std::future<void> writer;
    double writeDelay = WRITE_DELAY;
    // Whether the next write goes on in the existing file. The write task reads and sets it
    // without the lock, so other code may touch it only while no task runs, as
    // NetworkLog_Configure does after its wait.
    bool continuing = false;
    // Read by requests on any thread when they choose whether to trace.
    std::atomic<bool> enabled = false;
    bool writeScheduled = false;
    // Spaces per level. Negative writes no line breaks at all, while 0 breaks lines but does not
    // indent them.
    int32_t indent = -1;
    std::string path; // empty: the log file's sibling
};

// The creator texts are quoted and escaped like every other text of the file.
std::string BuildHeader(const std::string &name, const std::string &version) {
    std::string quotedName;
    std::string quotedVersion;
    Json_AppendQuoted(&quotedName, name);
    Json_AppendQuoted(&quotedVersion, version);
    return fmt::format(fmt::runtime(HEADER_TEMPLATE), quotedName, quotedVersion);
}

NetworkLogImpl &Impl() {
    // Made on first use and never deleted, so that a write task or a late request still finds it
    // while the program's statics are being destroyed.
    static NetworkLogImpl *impl = [] {
        auto *made = new NetworkLogImpl();
        made->enabled = CmdLine_HasOption(nullptr, "har");
        made->continuing = (Debug_Flags() & DEBUG_FLAG_APPEND) != 0;
        made->headerText = BuildHeader("%s", "%s");
        // The option's value is the indent when it starts with a digit: "2" gives 2 and, as base 0
        // reads prefixes, "0x4" gives 4. Any other value leaves the indent at -1.
        if (std::optional<std::string> value = CmdLine_GetOptionValue(nullptr, "har");
            value && !value->empty() && (*value)[0] >= '0' && (*value)[0] <= '9')
            made->indent = static_cast<int32_t>(std::strtol(value->c_str(), nullptr, 0));
        return made;
    }();
    return *impl;
}

// Only an address to hand out; the functions that take a NetworkLog ignore it and work on Impl().
NetworkLog g_token;

// ---- Entry ----

double Info(CURL *easy, CURLINFO what) {
    // Stays 0 when curl has no value to give.
    double value = 0;
    curl_easy_getinfo(easy, what, &value);
    return value;
}

std::array<double, 9> Timings(WebRequest *request) {
    // The answer for a response from the cache or a transfer without a total time: a token 0.001
    // for total and connect, and -1 for phases that did not take place.
    std::array<double, 9> t = {request->attempt.startTime, 0.001, 0, -1, 0.001, -1, -1, -1, -1};
    if (request->attempt.fromCache)
        return t;
    CURL *easy = request->easy;
    const double total = Info(easy, CURLINFO_TOTAL_TIME);
    if (total <= 0)
        return t;
    const bool file = request->attempt.isFileUrl;
    const double lookup = Info(easy, CURLINFO_NAMELOOKUP_TIME);
    const double start = Info(easy, CURLINFO_STARTTRANSFER_TIME);
    const double pre = Info(easy, CURLINFO_PRETRANSFER_TIME);
    // For a file URL curl's pretransfer and first-byte times trade places, and connect takes the
    // same value as pretransfer; without a TLS time the send phase is then 0.
    const double connect = file ? start : Info(easy, CURLINFO_CONNECT_TIME);
    const double appConnect = Info(easy, CURLINFO_APPCONNECT_TIME);
    const double pretransfer = file ? start : pre;
    const double starttransfer = file ? pre : start;
    // Takes the name lookup off a time. One smaller than the lookup, such as the 0 of a step that
    // did not happen, is left as it is rather than turned negative.
    auto since = [lookup](double value) { return value >= lookup ? value - lookup : value; };
    t[1] = total * 1000;
    t[2] = request->attempt.blockedTime > 0 ? request->attempt.blockedTime * 1000 : 0;
    t[3] = lookup * 1000;
    t[4] = since(connect) * 1000;
    // Counted from the end of the lookup, not of the connect, so for https this phase contains the
    // connect phase.
    t[5] = Str_StartsWithNoCase(request->options.url.c_str(), "https") ? since(appConnect) * 1000 : -1;
    // Sending starts after the TLS handshake, or after the connect when there was none.
    t[6] = (pretransfer - (appConnect > 0 ? appConnect : connect)) * 1000;
    t[7] = (starttransfer - pretransfer) * 1000;
    t[8] = (total - starttransfer) * 1000;
    return t;
}

EntryCacheState StateOf(WebCacheItem *item) {
    EntryCacheState state;
    state.hitCount = static_cast<int32_t>(WebCacheItem_GetHitCount(item));
    // The moment the item stops being fresh: stored at 1000 with a maximum age of 60, it expires
    // at 1060. The last access is not filled here and stays -1.
    state.expires = WebCacheItem_GetCommitTime(item) + static_cast<double>(WebCacheItem_GetMaxAge(item));
    state.etag = std::string(WebCacheItem_GetETag(item));
    return state;
}

// Must run while the request still has its curl handle and its last attempt, since headers, sizes
// and times are read from them here.
Entry BuildEntry(WebRequest *request) {
    Entry entry;
    entry.initiator = request->name != nullptr ? request->name : "";
    entry.connection = WebRequest_GetConnectionId(request);
    entry.method = WebRequest_GetMethod(request);
    entry.url = WebRequest_GetUrl(request);
    // Version 0 has no name, so a response from the cache is logged with an empty HTTP version.
    entry.httpVersion = request->attempt.fromCache ? 0 : WebRequest_GetHttpVersion(request);
    entry.sentHeaders = WebRequest_GetSentHeaders(request);
    entry.postData = request->options.postData;
    entry.status = WebRequest_GetStatusCode(request);
    entry.statusText = std::string(WebGet_GetReasonPhrase(request->attempt.statusLine));
    entry.receivedHeaders = request->attempt.responseHeaders;
    entry.contentSize = request->attempt.bytesReceived;
    // What decoding added: 5000 bytes received for a content length of 1200 give 3800. A negative
    // length means it is unknown, and nothing is claimed.
    entry.compression = request->attempt.contentLength >= 0 ? entry.contentSize - request->attempt.contentLength : 0;
    const char *type = WebRequest_GetContentType(request);
    entry.mimeType = type != nullptr ? type : "";
    // A 304 carries no body whatever its length header says; an unknown length stays negative.
    entry.bodySize = entry.status == 304 ? 0 : request->attempt.contentLength;
    entry.redirectUrl = WebRequest_GetRedirectUrl(request);
    if (request->attempt.cacheInfoValid && request->attempt.cacheInfo.item != nullptr &&
        static_cast<int32_t>(WebCacheItem_GetCacheMode(request->attempt.cacheInfo.item.get())) != 2) {
        WebCacheItem *item = request->attempt.cacheInfo.item.get();
        // The item is read after the request, so its hit count and ETag may have moved on; the
        // ones noted in the request's cache info replace them. The expiry is the item's present
        // one.
        EntryCacheState before = StateOf(item);
        if (request->attempt.cacheInfo.values[0] >= 0)
            before.hitCount = static_cast<int32_t>(request->attempt.cacheInfo.values[0]);
        before.etag = request->attempt.cacheInfo.etag;
        entry.cacheBefore = before;
        // For an item that is no longer valid the state after the request stays unfilled and is
        // written as null.
        if (WebCacheItem_IsValid(item))
            entry.cacheAfter = StateOf(item);
    }
    entry.serverAddress = WebRequest_GetPrimaryIp(request);
    entry.timings = Timings(request);
    return entry;
}

// ---- Writing ----

// The value as written: the values of secret names (headers, query and form fields) never are, and no secret the
// writer knows stands in the others.
std::string Shown(std::string_view name, std::string_view value) {
    std::string shown(Output_IsSecretName(name) ? std::string_view(REDACTED) : value);
    Output_MaskBytes(shown);
    return shown;
}

// A JSON document must hold text: bytes that are no UTF-8 are written as U+FFFD.
std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto *p = reinterpret_cast<const uint8_t *>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        // ASCII is copied byte by byte without the decoder.
        if (p[i] < 0x80) {
            out.push_back(static_cast<char>(p[i++]));
            continue;
        }
        uint32_t cp = 0;
        const size_t n = StrW_DecodeUtf8Strict(p + i, text.size() - i, &cp);
        if (n == 0) {
            // Only one byte is given up before decoding starts again, so the good text behind it
            // survives: 'a', 0xFF, 'b' becomes 'a', U+FFFD, 'b'.
            out.append("\xEF\xBF\xBD");
            i++;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Appends JSON to a string and keeps no account of the nesting: the caller passes the level, says
// which member is the first and so takes no comma, and writes the brackets itself through Raw.
class EntryWriter {
public:
    EntryWriter(std::string *out, int32_t width) : out_(out), width_(width) {}

    // Level 3 at width 2 gives a line break and 6 spaces.
    void Indent(int level) {
        if (width_ < 0)
            return;
        out_->push_back('\n');
        out_->append(static_cast<size_t>(level * width_), ' ');
    }
    void Text(std::string_view text) { Json_AppendQuoted(out_, ValidUtf8(text)); }
    // The key is written without escaping, so it must be a plain literal; names that come from a
    // request go through Text as values.
    void Key(int level, std::string_view key, bool first = false) {
        if (!first)
            out_->push_back(',');
        Indent(level);
        out_->push_back('"');
        out_->append(key);
        out_->append("\":");
    }
    void Member(int level, std::string_view key, std::string_view text, bool first = false) {
        Key(level, key, first);
        Text(text);
    }
    void Integer(int level, std::string_view key, int64_t value, bool first = false) {
        Key(level, key, first);
        out_->append(std::to_string(value));
    }
    void Real(int level, std::string_view key, double value, bool first = false) {
        Key(level, key, first);
        // Six significant digits: 1234.5678 is written as 1234.57.
        out_->append(fmt::format("{:g}", value));
    }
    void Time(int level, std::string_view key, double value, bool first = false) {
        std::string text;
        // A negative time stands for an unknown one; it is written as an empty string, so the
        // member is still there.
        if (value < 0 || !Time_Format(value, TIME_FORMAT_UTC_ISO, &text))
            text.clear();
        Member(level, key, text, first);
    }
    void Raw(std::string_view text) { out_->append(text); }
    // One {"name", "value"} element of an array at the level, after a comma unless it is the first.
    void Pair(int level, std::string_view name, std::string_view value, bool *first) {
        if (!*first)
            Raw(",");
        *first = false;
        Indent(level);
        Raw("{");
        Member(level + 1, "name", name, true);
        Member(level + 1, "value", value);
        Indent(level);
        Raw("}");
    }

private:
    std::string *out_;
    int32_t width_;
};

// Calls back with every "name: value" line of the header block, up to its empty line.
template <typename F> void ForEachHeaderLine(const SharedText &text, F f) {
    std::string_view rest = text ? std::string_view(*text) : std::string_view();
    while (!rest.empty()) {
        const size_t end = rest.find("\r\n");
        // An empty line ends the block, and so does a last line without its line break, which is
        // not reported.
        if (end == std::string_view::npos || end == 0)
            break;
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        // A field name holds no blank: the request line to a proxy ("GET http://host/...") is no header.
        const size_t colon = line.find(':');
        if (colon != std::string_view::npos && line.substr(0, colon).find(' ') == std::string_view::npos)
            f(WebGet_SplitHeaderLine(line));
    }
}

// Calls back with the value of every header line of that name.
template <typename F> void ForEachHeader(const SharedText &text, std::string_view name, F f) {
    ForEachHeaderLine(text, [&](const WebHeaderPair &pair) {
        if (StringView_EqualNoCase(pair.key, name))
            f(pair.value);
    });
}

void WriteHeaders(EntryWriter &w, const SharedText &text) {
    w.Raw("[");
    bool first = true;
    ForEachHeaderLine(text,
                      [&](const WebHeaderPair &pair) { w.Pair(6, pair.key, Shown(pair.key, pair.value), &first); });
    // The bracket gets its own line whenever there was a header text, even if no line of it made a
    // pair.
    if (text && !text->empty())
        w.Indent(5);
    w.Raw("]");
}

void WriteRequestCookies(EntryWriter &w, const SharedText &text) {
    w.Raw("[");
    bool first = true;
    ForEachHeader(text, "Cookie", [&](std::string_view value) {
        std::string_view rest;
        std::string_view remaining = value;
        while (!remaining.empty()) {
            const WebHeaderPair parameter = WebGet_NextHeaderParameter(&remaining, &rest, ';');
            remaining = rest;
            // A cookie's value is a credential whatever its name, so it is replaced without asking
            // Output_IsSecretName. Empty parts, as between two semicolons, are skipped.
            if (!parameter.key.empty())
                w.Pair(6, parameter.key, REDACTED, &first);
        }
    });
    if (text && !text->empty())
        w.Indent(5);
    w.Raw("]");
}

// Each Set-Cookie line becomes one object: its first named part is the cookie, the later ones are
// attributes. Attributes without a branch below, such as Max-Age or SameSite, are left out.
void WriteResponseCookies(EntryWriter &w, const SharedText &text) {
    w.Raw("[");
    bool first = true;
    ForEachHeader(text, "Set-Cookie", [&](std::string_view value) {
        if (value.empty())
            return;
        if (!first)
            w.Raw(",");
        first = false;
        w.Indent(6);
        w.Raw("{");
        bool firstMember = true;
        bool pairSeen = false;
        std::string_view rest;
        std::string_view remaining = value;
        while (!remaining.empty()) {
            const WebHeaderPair parameter = WebGet_NextHeaderParameter(&remaining, &rest, ';');
            remaining = rest;
            if (parameter.key.empty())
                continue;
            // Position decides, not the name: in "path=1; Path=/" the first part is a cookie
            // called path and the second its path attribute.
            if (!pairSeen) {
                pairSeen = true;
                w.Member(7, "name", parameter.key, firstMember);
                w.Member(7, "value", REDACTED);
            } else if (StringView_EqualNoCase(parameter.key, "path") ||
                       StringView_EqualNoCase(parameter.key, "domain")) {
                w.Member(7, StringView_EqualNoCase(parameter.key, "path") ? "path" : "domain", parameter.value,
                         firstMember);
            } else if (StringView_EqualNoCase(parameter.key, "expires")) {
                double when = Time_ParseHttpDate(std::string(parameter.value).c_str());
                // A date that parses to a negative time is written as time 0, since Time would
                // turn it into an empty string.
                w.Time(7, "expires", when < 0 ? 0 : when, firstMember);
            } else if (StringView_EqualNoCase(parameter.key, "httpOnly")) {
                w.Key(7, "httpOnly", firstMember);
                w.Raw(" true");
            } else if (StringView_EqualNoCase(parameter.key, "secure")) {
                w.Key(7, "secure", firstMember);
                w.Raw(" true");
            } else {
                continue;
            }
            // Reached only by the branches that wrote a member, so a skipped attribute does not
            // affect the commas.
            firstMember = false;
        }
        w.Indent(6);
        w.Raw("}");
    });
    if (text && !text->empty())
        w.Indent(5);
    w.Raw("]");
}

// The state that must last from one query parameter to the next, as the callback gets only a
// pointer.
struct QueryWriter {
    EntryWriter *w;
    bool first = true;
};

bool OnQueryParameter(void *user, int32_t, std::string_view name, std::string_view value) {
    auto *query = static_cast<QueryWriter *>(user);
    query->w->Pair(6, name, Shown(name, value), &query->first);
    return true;
}

const char *HttpVersion(int32_t code) {
    return NetworkLog_HttpVersionName(code);
}

int64_t HeadersSize(int32_t version, const SharedText &text) {
    // Codes above 2 are HTTP/2 and HTTP/3, which send headers compressed, so the length of the
    // text is not the size on the wire; -1 says unknown.
    return version > 2 ? -1 : static_cast<int64_t>(text ? text->size() : 0);
}

// Needs post data to be present, which WriteEntry checks before the call. Without a Content-Type
// among the sent headers the object stays empty.
void WritePostData(EntryWriter &w, const Entry &entry) {
    w.Raw("{");
    const std::optional<std::string_view> type =
        entry.sentHeaders ? WebGet_FindHeaderValue(*entry.sentHeaders, "Content-Type") : std::nullopt;
    if (type) {
        const std::string_view body(reinterpret_cast<const char *>(entry.postData->data()), entry.postData->size());
        const bool form = StringView_EqualNoCase(*type, "application/x-www-form-urlencoded");
        w.Member(6, "mimeType", *type, true);
        // A body of a type that is not text is represented by its type alone. Form bodies are
        // redacted field by field, others by the rules for their type.
        if (Mime_IsText(*type))
            w.Member(6, "text", form ? Output_Form(body, REDACTED) : Output_Body(*type, body));
        if (form) {
            w.Key(6, "params");
            w.Raw("[");
            std::string_view rest = body;
            bool first = true;
            // Splits at '&' and then at the first '=', without decoding: "a=1&b&" gives a with 1
            // and b with an empty value, and the final '&' adds no empty pair.
            while (!rest.empty() || first) {
                const size_t amp = rest.find('&');
                const std::string_view part = rest.substr(0, amp);
                rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
                const size_t eq = part.find('=');
                w.Pair(7, part.substr(0, eq),
                       eq == std::string_view::npos ? std::string_view()
                                                    : Shown(part.substr(0, eq), part.substr(eq + 1)),
                       &first);
                if (rest.empty())
                    break;
            }
            w.Raw("]");
        }
    }
    w.Raw("}");
}

void WriteCacheState(EntryWriter &w, const EntryCacheState &state) {
    // The mark of an unfilled state, as after a request whose cache item became invalid.
    if (state.hitCount < 0) {
        w.Raw("null");
        return;
    }
    w.Raw("{");
    w.Time(6, "expires", state.expires, true);
    w.Time(6, "lastAccess", state.lastAccess > 0 ? state.lastAccess : -1);
    w.Member(6, "eTag", state.etag);
    w.Integer(6, "hitCount", state.hitCount);
    w.Raw("}");
}

// Appends one element of the entries array, at level 3 of the document. The comma before it is
// left to WriteEntries, which knows whether another entry stands in front.
void WriteEntry(std::string *out, const Entry &entry, int32_t width) {
    EntryWriter w(out, width);
    w.Indent(3);
    w.Raw("{");
    w.Key(4, "_initiator", true);
    w.Raw("{");
    w.Member(5, "type", entry.initiator, true);
    w.Raw("}");
    w.Key(4, "cache");
    w.Raw("{");
    if (entry.cacheBefore) {
        w.Key(5, "beforeRequest", true);
        WriteCacheState(w, *entry.cacheBefore);
        w.Key(5, "afterRequest");
        WriteCacheState(w, entry.cacheAfter);
    }
    w.Raw("}");
    if (entry.connection)
        w.Member(4, "connection", std::to_string(*entry.connection));
    // request
    w.Key(4, "request");
    w.Raw("{");
    w.Member(5, "method", WebGet_GetMethodName(entry.method), true);
    // Secrets can stand in the URL as well as in the query list below, so both are redacted, the
    // list by OnQueryParameter.
    w.Member(5, "url", Output_Url(entry.url, REDACTED));
    w.Member(5, "httpVersion", HttpVersion(entry.httpVersion));
    w.Key(5, "headers");
    WriteHeaders(w, entry.sentHeaders);
    w.Key(5, "queryString");
    w.Raw("[");
    QueryWriter query{&w};
    const std::string url = entry.url;
    URL_ParseQuery(URL_GetQuery(url.c_str()), &query, OnQueryParameter);
    w.Indent(5);
    w.Raw("]");
    w.Key(5, "cookies");
    WriteRequestCookies(w, entry.sentHeaders);
    w.Integer(5, "headersSize", HeadersSize(entry.httpVersion, entry.sentHeaders));
    // Post data may be set on a request whose method sends no body; it was not sent then, and the
    // size is 0.
    if (entry.postData != nullptr && !entry.postData->empty() && WebGet_MethodSendsBody(entry.method)) {
        w.Integer(5, "bodySize", static_cast<int64_t>(entry.postData->size()));
        w.Key(5, "postData");
        WritePostData(w, entry);
    } else {
        w.Integer(5, "bodySize", 0);
    }
    w.Raw("}");
    // response
    w.Key(4, "response");
    w.Raw("{");
    w.Integer(5, "status", entry.status, true);
    w.Member(5, "statusText", entry.statusText);
    w.Member(5, "httpVersion", HttpVersion(entry.httpVersion));
    w.Key(5, "headers");
    WriteHeaders(w, entry.receivedHeaders);
    w.Key(5, "cookies");
    WriteResponseCookies(w, entry.receivedHeaders);
    w.Key(5, "content");
    w.Raw("{");
    w.Integer(6, "size", entry.contentSize, true);
    w.Integer(6, "compression", entry.compression);
    w.Member(6, "mimeType", entry.mimeType);
    w.Raw("}");
    w.Member(5, "redirectURL", Output_Url(entry.redirectUrl, REDACTED));
    w.Integer(5, "headersSize", HeadersSize(entry.httpVersion, entry.receivedHeaders));
    w.Integer(5, "bodySize", entry.bodySize);
    w.Raw("}");
    if (!entry.serverAddress.empty())
        w.Member(4, "serverIPAddress", entry.serverAddress);
    w.Time(4, "startedDateTime", entry.timings[0]);
    w.Real(4, "time", entry.timings[1]);
    w.Key(4, "timings");
    w.Raw("{");
    static constexpr const char *NAMES[] = {"blocked", "dns", "connect", "ssl", "send", "wait", "receive"};
    // Index i of the names belongs to timing i + 2, so a change to either order must be made in
    // both.
    for (size_t i = 0; i < 7; i++)
        w.Real(5, NAMES[i], entry.timings[i + 2], i == 0);
    w.Raw("}");
    w.Raw("}");
}

// Everything a write needs, taken along by value, so that settings changed meanwhile apply to the
// next write only.
struct WriteJob {
    std::string path;
    std::string header;
    int32_t indent;
    Batch batch;
};

// Opens the file for a batch: continuing over the old trailer when the file ends in one, else anew.
FILE *OpenFile(const std::string &path, bool *continuing) {
    // Mode "r+b" does not create a file, so a missing one has to be started with "wb".
    if (*continuing)
        *continuing = File_Exists(path.c_str());
    FILE *file = std::fopen(path.c_str(), *continuing ? "r+b" : "wb");
    if (file == nullptr) {
        LOG_ERROR("NetworkLog: cannot open file %s for writing", path.c_str());
        return nullptr;
    }
    if (!*continuing)
        return file;
    char tail[TRAILER.size()] = {};
    // The first seek fails for a file shorter than the trailer. The second goes back over the
    // trailer just read, so that it gets overwritten; C also demands a seek between reading and
    // writing the same stream.
    if (std::fseek(file, -static_cast<long>(TRAILER.size()), SEEK_END) == 0 &&
        std::fread(tail, 1, sizeof tail, file) == sizeof tail && std::string_view(tail, sizeof tail) == TRAILER &&
        std::fseek(file, -static_cast<long>(TRAILER.size()), SEEK_END) == 0)
        return file;
    // No trailer to continue after (a short or foreign file): the file is written anew.
    std::fclose(file);
    *continuing = false;
    file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        LOG_ERROR("NetworkLog: cannot open file %s for writing", path.c_str());
    return file;
}

// Runs on the writer's thread. It works on its own copy of the flag and stores it back at the end;
// if the file cannot be opened, the batch is dropped and the stored flag stays as it was.
void WriteEntries(NetworkLogImpl *impl, WriteJob job) {
    bool continuing = impl->continuing;
    FILE *file = OpenFile(job.path, &continuing);
    if (file == nullptr)
        return;
    std::string text;
    if (!continuing)
        text = job.header;
    for (const Entry &entry : job.batch) {
        // Each entry but the first of a new file follows another one, in this batch or in the
        // file.
        if (continuing)
            text.push_back(',');
        WriteEntry(&text, entry, job.indent);
        continuing = true;
    }
    // With the trailer after every batch the file is a complete document between writes. A
    // continued file grows by at least one entry, so the new text covers the whole old trailer.
    text.append(TRAILER);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    impl->continuing = continuing;
}

std::string FileName(NetworkLogImpl &impl) {
    if (!impl.path.empty())
        return impl.path;
    return Log_GetSiblingFileName(Log_Get(), "har");
}

bool WriterRunning(NetworkLogImpl &impl) {
    // A wait of zero only asks. Before the first write there is no valid future, and waiting on it
    // would not be allowed.
    return impl.writer.valid() && impl.writer.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
}

// Call only when no write is running: two tasks would share the file and the continuing flag, and
// replacing the future of a running std::async task blocks until that task ends.
void LaunchWrite(NetworkLogImpl &impl) {
    WriteJob job;
    job.path = FileName(impl);
    {
        std::lock_guard hold(impl.lock);
        job.header = impl.headerText;
    }
    job.indent = impl.indent;
    // The swap hands over the batch without copying it and leaves an empty one for the requests
    // that finish during the write.
    job.batch.swap(impl.pending);
    impl.writer = std::async(std::launch::async, WriteEntries, &impl, std::move(job));
}

// The delayed event's handler. It ends in one of three ways: nothing to write, a write launched,
// or a new delay.
void StartWrite(void *, void *) {
    NetworkLogImpl &impl = Impl();
    if (impl.pending.empty()) {
        impl.writeScheduled = false;
        return;
    }
    if (WriterRunning(impl)) {
        // Waiting here would hold up the event queue for a slow disk. The schedule flag stays set,
        // so no second event is posted beside this one.
        EventQueue_PostDelayed(nullptr, &impl, impl.writeDelay, nullptr, 0, StartWrite);
        return;
    }
    impl.writeScheduled = false;
    LaunchWrite(impl);
}

// One event is under way at most; entries that arrive before it fires join the same batch. The
// event carries the log as its user, by which Configure and Flush find and remove it.
void ScheduleWrite(NetworkLogImpl &impl) {
    if (impl.writeScheduled)
        return;
    impl.writeScheduled = true;
    EventQueue_PostDelayed(nullptr, &impl, impl.writeDelay, nullptr, 0, StartWrite);
}

} // namespace

NetworkLog *NetworkLog_Get() {
    // Forces the log into being, so that the command line is read now.
    Impl();
    return &g_token;
}

void NetworkLog_HoldRequest(NetworkLog *, WebRequest **holder, WebRequest *request) {
    *holder = request;
}

void NetworkLog_AddRequest(WebRequest **holder) {
    // Emptying the holder makes a second call do nothing, so a held request is logged once.
    if (*holder != nullptr)
        NetworkLogImpl_AddEntry(*holder);
    *holder = nullptr;
}

void NetworkLog_Submit(WebRequest **holder) {
    NetworkLog_AddRequest(holder);
}

void NetworkLogImpl_AddEntry(WebRequest *request) {
    NetworkLogImpl &impl = Impl();
    // Checked before the entry is built, so a log that is off costs no copying.
    if (!impl.enabled || request == nullptr)
        return;
    impl.pending.push_back(BuildEntry(request));
    ScheduleWrite(impl);
}

void NetworkLog_SetCreatorName(NetworkLog *, const char *text) {
    NetworkLogImpl &impl = Impl();
    std::lock_guard hold(impl.lock);
    impl.creatorName = text != nullptr ? text : "";
    // The header is rebuilt whole from both texts. It reaches a file only when that file is
    // started anew; a continued one keeps the header it has.
    impl.headerText = BuildHeader(impl.creatorName, impl.creatorVersion);
}

void NetworkLog_SetCreatorVersion(NetworkLog *, const char *text) {
    NetworkLogImpl &impl = Impl();
    std::lock_guard hold(impl.lock);
    impl.creatorVersion = text != nullptr ? text : "";
    impl.headerText = BuildHeader(impl.creatorName, impl.creatorVersion);
}

const char *NetworkLog_HttpVersionName(int32_t code) {
    switch (code) {
    case 1:
        return "HTTP/1.0";
    case 2:
        return "HTTP/1.1";
    case 3:
        return "http/2";
    case 30:
        return "http/3";
    // Includes 0, the version given to responses from the cache.
    default:
        return "";
    }
}

bool NetworkLog_Configure(bool enabled, const std::string &path, int32_t indent, bool append) {
    NetworkLogImpl &impl = Impl();
    // The task stores the continuing flag as its last act and would overwrite the value set below,
    // so it must have ended first.
    if (impl.writer.valid())
        impl.writer.wait();
    // Entries gathered so far are discarded together with their event; left in the queue, it would
    // fire early for the next batch.
    EventQueue_RemoveUserOnThread(Thread_GetMainId(), &impl);
    impl.pending.clear();
    impl.writeScheduled = false;
    impl.enabled = enabled;
    impl.path = path;
    impl.indent = indent;
    // Even with append, OpenFile starts the file anew unless it exists and ends in the trailer.
    impl.continuing = append;
    return true;
}

bool NetworkLog_Flush() {
    NetworkLogImpl &impl = Impl();
    // A write under way holds earlier entries; it has to end before the next may start.
    if (impl.writer.valid())
        impl.writer.wait();
    if (impl.pending.empty())
        return true;
    // The event's batch is written right here. With the flag reset, the next entry posts an event
    // of its own.
    EventQueue_RemoveUserOnThread(Thread_GetMainId(), &impl);
    impl.writeScheduled = false;
    LaunchWrite(impl);
    // The entries are out of the process's hands only when the task has closed the file.
    impl.writer.wait();
    return true;
}

bool NetworkLog_IsEnabled() {
    return Impl().enabled;
}

double NetworkLog_GetWriteDelay() {
    return Impl().writeDelay;
}
