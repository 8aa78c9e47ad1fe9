// URL texts read by a lenient byte grammar: only the separator bytes matter, '/' and '\' both separate path segments,
// so Windows-style paths and file URLs take the same road as web addresses. Nothing here keeps state.
#include "net/url.h"

#include <curl/curl.h>
#include <libpsl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>
#include <optional>

#include "core/check.h"
#include "core/path.h"
#include "core/str.h"
#include "net/urlrecord.h"

namespace {

constexpr size_t npos = std::string_view::npos;

// Default ports of the schemes the completion of typed URLs knows; the first row answers what is not listed.
constexpr StringTableEntry UrlSchemeTable[] = {
    {0, ""}, {443, "https"}, {80, "http"}, {21, "ftp"}, {23, "telnet"}, {8000, "shout"}, {70, "gopher"},
};

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

size_t FindOrEnd(std::string_view s, const char *set, size_t from) {
    const size_t p = s.find_first_of(set, from);
    return p == npos ? s.size() : p;
}

// The first of the bytes Set from `from` on, or the end. find_first_of looks each byte up in the set through a
// call, and the host readers run on every request.
template <char... Set> size_t FindAnyOrEnd(std::string_view s, size_t from) {
    for (size_t i = from; i < s.size(); i++)
        if (((s[i] == Set) || ...))
            return i;
    return s.size();
}

// Behind the "://" of the scheme, when the text has one for the host rules: its first ':', '/', '?' or '#' must be
// the ':' of a "://". npos otherwise.
size_t SchemeEnd(std::string_view s) {
    const size_t p = FindAnyOrEnd<':', '/', '?', '#'>(s, 0);
    if (p < s.size() && s[p] == ':' && s.substr(p, 3) == "://")
        return p + 3;
    return npos;
}

size_t HostStart(std::string_view s) {
    const size_t end = SchemeEnd(s);
    return end == npos ? 0 : end;
}

// Behind the "http:/" or "https:/" of a text whose scheme has a single slash ("http:/h/"); npos otherwise.
size_t WebSchemeWithOneSlash(std::string_view s) {
    for (const std::string_view web : {"http:/", "https:/"})
        if (s.size() > web.size() && StringView_EqualNoCase(s.substr(0, web.size()), web) && s[web.size()] != '/')
            return web.size();
    return npos;
}

// The authority as a client that connects reads it (RFC 3986): from the host start to the first '/', '?' or '#'.
// A '\' does not end it, nor does a raw '@', so that nothing of the user info is taken for the host.
std::string_view Authority(std::string_view s) {
    size_t start = HostStart(s);
    // A client also takes a third slash behind the scheme of anything but a file URL: "http:///h/" connects to h.
    if (start > 0 && start < s.size() && s[start] == '/' && !StringView_EqualNoCase(s.substr(0, start - 3), "file"))
        start++;
    // And a web scheme with a single slash: "https:/h/" connects to h, whatever "://" comes later.
    if (start == 0 && WebSchemeWithOneSlash(s) != npos)
        start = WebSchemeWithOneSlash(s);
    return s.substr(start, FindAnyOrEnd<'/', '?', '#'>(s, start) - start);
}

// The user info: the authority up to its last '@'; none (a null view) without one.
std::string_view UserInfo(std::string_view s) {
    const std::string_view authority = Authority(s);
    const size_t at = authority.rfind('@');
    return at == npos ? std::string_view() : authority.substr(0, at);
}

// The host with its port: behind the user info up to the end of the authority, or to a '\' before it (a path
// separator of this grammar; no client connects to a host that holds one).
std::string_view Host(std::string_view s) {
    std::string_view host = Authority(s);
    const size_t at = host.rfind('@');
    if (at != npos)
        host.remove_prefix(at + 1);
    return host.substr(0, FindAnyOrEnd<'\\'>(host, 0));
}

// Where the port's ':' stands in a host: the first ':', or the first behind the ']' of a bracketed address.
size_t PortColon(std::string_view host) {
    const size_t from = !host.empty() && host.front() == '[' ? FindAnyOrEnd<']'>(host, 0) : 0;
    return FindAnyOrEnd<':'>(host, from);
}

std::string_view WithoutPort(std::string_view host) {
    return host.substr(0, PortColon(host));
}

} // namespace

int32_t URL_ParsePort(std::string_view text) {
    if (text.empty())
        return -1;
    int32_t port = 0;
    for (const char c : text) {
        if (!Str_IsDigitChar(c))
            return -1;
        port = port * 10 + (c - '0');
        if (port > 65535)
            return -1;
    }
    return port;
}

namespace {

// The port written behind the host, read as libcurl reads it (the one that connects): decimal digits only, leading
// zeros allowed ("010" is 10), at most 65535. None when no ':' or nothing behind it is written; -1 for any other text,
// which libcurl refuses.
std::optional<int32_t> WrittenPort(std::string_view s) {
    const std::string_view host = Host(s);
    const size_t colon = PortColon(host);
    if (colon + 1 >= host.size())
        return std::nullopt;
    return URL_ParsePort(host.substr(colon + 1));
}

int32_t ExplicitPort(std::string_view s) {
    return std::max(WrittenPort(s).value_or(0), 0);
}

// Where the path begins: the first '/' or '\' behind the host (or from the start without a scheme), or the letter of
// a drive written behind it ("/C:/dir"); npos when a '?' or '#' comes first or nothing does.
size_t PathStart(std::string_view s) {
    // From the host on: a '/' or '\' of the user info, or a slash behind the scheme's, begins no path.
    const size_t from = static_cast<size_t>(Host(s).data() - s.data());
    const size_t p = s.find_first_of("/\\?#", from);
    if (p == npos || s[p] == '?' || s[p] == '#')
        return npos;
    if (p + 2 < s.size() && Str_IsAlphaChar(s[p + 1]) && s[p + 2] == ':')
        return p + 1;
    return p;
}

size_t PathEnd(std::string_view s, size_t pathStart) {
    return FindOrEnd(s, "?#", pathStart);
}

size_t QueryStart(std::string_view s) {
    const size_t path = PathStart(s);
    const size_t q = path == npos ? npos : s.find('?', path);
    return q != npos ? q : s.find('?');
}

std::string_view Path(std::string_view s) {
    const size_t start = PathStart(s);
    if (start == npos)
        return {};
    return s.substr(start, PathEnd(s, start) - start);
}

// Where the file name begins inside the text: behind the path's last separator (or ':' when asked); npos without a
// path.
size_t FilenameStart(std::string_view s, const char *separators) {
    const size_t start = PathStart(s);
    if (start == npos)
        return npos;
    const std::string_view path = s.substr(start, PathEnd(s, start) - start);
    const size_t last = path.find_last_of(separators);
    return start + (last == npos ? 0 : last + 1);
}

size_t Position(const char *text, const char *at) {
    return static_cast<size_t>(at - text);
}

// Hands a position found in the terminated text to an out pointer: null and false for npos.
bool SetPosition(const char *text, size_t at, const char **out) {
    *out = at == npos ? nullptr : text + at;
    return at != npos;
}

// What removing the query takes away: from its '?' to the last '#' behind it (the fragment stays), else to the end;
// npos without a query.
struct Span {
    size_t start = npos;
    size_t end = npos;
};

Span QuerySpan(std::string_view s) {
    const size_t q = QueryStart(s);
    if (q == npos)
        return {};
    // The fragment begins at the first '#' behind the '?' and stays whole, whatever '#' it holds itself.
    return {q, FindOrEnd(s, "#", q)};
}

void AppendEscaped(std::string &out, std::string_view text, bool (*safe)(unsigned char)) {
    static const char digits[] = "0123456789ABCDEF";
    for (const char c : text) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (safe(b)) {
            out += c;
        } else {
            out += '%';
            out += digits[b >> 4];
            out += digits[b & 15];
        }
    }
}

bool IsAlphaNumeric(unsigned char b) {
    return Str_IsAlphaChar(static_cast<char>(b)) || Str_IsDigitChar(static_cast<char>(b));
}

bool IsPathSafe(unsigned char b) {
    return IsAlphaNumeric(b) || (b != 0 && std::strchr("@*-_./:\\", b) != nullptr);
}

bool IsQuerySafe(unsigned char b) {
    return IsAlphaNumeric(b) || (b != 0 && std::strchr("-_.~", b) != nullptr);
}

// What a rebuilt query may carry unescaped: the query characters of RFC 3986 but the ones that separate or
// transform pairs ('&', '=', '+'); '#', '%', blanks, control and non-ASCII bytes are escaped too, so a decoded value
// comes back as the same single value.
bool IsMergedValueSafe(unsigned char b) {
    return IsAlphaNumeric(b) || (b != 0 && std::strchr("-._~!$'()*,;:@/?", b) != nullptr);
}

// A name also escapes '?', which the reader skips in front of a name.
bool IsMergedNameSafe(unsigned char b) {
    return b != '?' && IsMergedValueSafe(b);
}

// ---- The parts that urlParse writes ----

// An absent part is an empty view without a pointer: nothing to copy.
void WriteView(std::string &value, std::string_view part) {
    if (!part.empty())
        value.append(part);
}

// The text from a position found in the terminated URL to its end.
void WriteFrom(std::string &value, bool found, const char *at) {
    if (found)
        value += at;
}

struct UrlPart {
    const char *key;
    void (*write)(const char *url, std::string &value);
};

const UrlPart UrlPartTable[] = {
    {"protocol", [](const char *url, std::string &v) { WriteView(v, URL_GetProtocol(url)); }},
    {"username", [](const char *url, std::string &v) { WriteView(v, URL_GetUsername(url)); }},
    {"password", [](const char *url, std::string &v) { WriteView(v, URL_GetPassword(url)); }},
    {"host", [](const char *url, std::string &v) { WriteView(v, URL_GetHost(url, false)); }},
    {"hostWithoutPort", [](const char *url, std::string &v) { WriteView(v, URL_GetHost(url, true)); }},
    {"domain", [](const char *url, std::string &v) { WriteView(v, URL_GetDomain(url)); }},
    {"port",
     [](const char *url, std::string &v) {
         if (int32_t port = URL_GetPort(url); port != 0)
             v += std::to_string(port);
     }},
    {"path", [](const char *url, std::string &v) { WriteView(v, URL_GetPath(url, false)); }},
    {"pathWithoutFilename", [](const char *url, std::string &v) { WriteView(v, URL_GetPath(url, true)); }},
    {"pathWithQuery",
     [](const char *url, std::string &v) {
         const char *path = nullptr;
         bool found = URL_GetPathWithQuery(url, &path);
         WriteFrom(v, found, path);
     }},
    {"filename", [](const char *url, std::string &v) { v += URL_GetFilename(url); }},
    {"query", [](const char *url, std::string &v) { WriteView(v, URL_GetQuery(url)); }},
    {"queryWithFragment",
     [](const char *url, std::string &v) {
         const char *query = nullptr;
         bool found = URL_FindQuery(url, &query);
         WriteFrom(v, found, query);
     }},
    {"fragment", [](const char *url, std::string &v) { WriteView(v, URL_FindFragment(url)); }},
    {"urlWithoutQuery",
     [](const char *url, std::string &v) {
         std::string text(url);
         URL_RemoveQuery(text);
         v += text;
     }},
    {"urlWithoutFragment",
     [](const char *url, std::string &v) {
         std::string text(url);
         URL_RemoveFragment(text);
         v += text;
     }},
    {"urlWithoutFilename",
     [](const char *url, std::string &v) {
         std::string text(url);
         URL_RemoveFilename(text);
         v += text;
     }},
};

// urlParse: "key,url"; an unknown key or a missing ',' writes nothing.
void WriteUrlPart(char *argument, std::string &value) {
    char *comma = std::strchr(argument, ',');
    if (comma == nullptr)
        return;
    *comma = '\0';
    const std::string_view key(argument);
    const char *url = comma + 1;
    for (const UrlPart &part : UrlPartTable) {
        if (StringView_EqualNoCase(key, part.key)) {
            part.write(url, value);
            return;
        }
    }
    const size_t equals = key.find('=');
    if (StringView_StartsWithNoCase(key, "query") && equals != npos) {
        const std::string name(key.substr(equals + 1));
        value += URL_GetQueryValue(url, name.c_str()).value_or(std::string());
    }
}

} // namespace

// ---- Schemes ----

const char *URL_GetProtocolForPort(int32_t port) {
    return Str_TableFindName(UrlSchemeTable, port);
}

int32_t URL_GetPortForProtocol(std::string_view scheme) {
    return Str_TableFindValue(UrlSchemeTable, scheme);
}

// ---- Parts and positions ----

std::string_view URL_GetProtocol(std::string_view url) {
    if (url.size() < 3)
        return {};
    const size_t p = url.find("://");
    return p == npos ? std::string_view() : url.substr(0, p);
}

bool URL_HasProtocol(std::string_view url, const char *scheme) {
    CHECK_POINTER(scheme);
    const size_t n = std::strlen(scheme);
    return url.size() >= n + 3 && StringView_EqualNoCase(url.substr(0, n), scheme) && url.substr(n, 3) == "://";
}

bool URL_SkipToHost(const char *url, const char **host) {
    CHECK_POINTER(url);
    CHECK_POINTER(host);
    const size_t end = SchemeEnd(url);
    *host = url + (end == npos ? 0 : end);
    return end != npos;
}

std::string_view URL_GetHost(const char *url, bool withoutPort) {
    CHECK_POINTER(url);
    const std::string_view host = Host(url);
    return withoutPort ? WithoutPort(host) : host;
}

std::string_view URL_GetUsername(const char *url) {
    CHECK_POINTER(url);
    const std::string_view user = UserInfo(url);
    return user.substr(0, FindAnyOrEnd<':'>(user, 0));
}

std::string_view URL_GetPassword(const char *url) {
    CHECK_POINTER(url);
    const std::string_view user = UserInfo(url);
    const size_t colon = FindAnyOrEnd<':'>(user, 0);
    return colon < user.size() ? user.substr(colon + 1) : std::string_view();
}

bool URL_GetExplicitPort(const char *url, int32_t *port) {
    CHECK_POINTER(url);
    CHECK_POINTER(port);
    *port = ExplicitPort(url);
    return *port > 0;
}

int32_t URL_GetPort(const char *url) {
    CHECK_POINTER(url);
    // A written port 0 is no default: libcurl takes it as written.
    if (const std::optional<int32_t> port = WrittenPort(url); port && *port >= 0)
        return *port;
    return URL_GetPortForProtocol(URL_GetProtocol(url));
}

std::string_view URL_GetDomain(const char *url) {
    CHECK_POINTER(url);
    const std::string_view s(url);
    const std::string_view host = WithoutPort(Host(s));
    // An address names one machine, never a family of them: it is its own domain.
    if (host.empty() || host.front() == '[' || host.find_first_not_of("0123456789.") == npos)
        return host;
    // The registrable domain: one label more than the public suffix ("example.co.uk", not "co.uk"). A host that is
    // a public suffix itself, or a single label, stands alone.
    static const psl_ctx_t *const list = [] {
        const psl_ctx_t *loaded = psl_latest(nullptr);
        return loaded != nullptr ? loaded : psl_builtin();
    }();
    if (list == nullptr)
        return host;
    std::string lowered(host);
    for (char &c : lowered)
        c = Str_LowerChar(c);
    const char *domain = psl_registrable_domain(list, lowered.c_str());
    if (domain == nullptr)
        return host;
    return host.substr(static_cast<size_t>(domain - lowered.c_str()));
}

bool URL_GetPathWithQuery(const char *url, const char **path) {
    CHECK_POINTER(url);
    CHECK_POINTER(path);
    return SetPosition(url, PathStart(url), path);
}

std::string_view URL_GetPath(const char *url, bool withoutFilename) {
    CHECK_POINTER(url);
    const std::string_view s(url);
    const std::string_view path = Path(s);
    if (path.empty() || !withoutFilename)
        return path;
    return path.substr(0, FilenameStart(s, "/\\:") - PathStart(s));
}

std::string URL_GetFilename(const char *url) {
    CHECK_POINTER(url);
    const std::string_view s(url);
    const size_t start = FilenameStart(s, "/\\:");
    if (start == npos)
        return {};
    return std::string(s.substr(start, PathEnd(s, start) - start));
}

bool URL_FindFilename(const char *url, const char **filename) {
    CHECK_POINTER(url);
    CHECK_POINTER(filename);
    const std::string_view s(url);
    *filename = nullptr;
    const size_t start = FilenameStart(s, "/\\");
    if (start == npos || start == PathEnd(s, start))
        return false;
    *filename = url + start;
    return true;
}

bool URL_FindQuery(const char *url, const char **query) {
    CHECK_POINTER(url);
    CHECK_POINTER(query);
    return SetPosition(url, QueryStart(url), query);
}

std::string_view URL_GetQuery(const char *url) {
    CHECK_POINTER(url);
    const std::string_view s(url);
    const size_t q = QueryStart(s);
    if (q == npos)
        return {};
    return s.substr(q, FindOrEnd(s, "#", q) - q);
}

std::string_view URL_FindFragment(std::string_view url) {
    const size_t f = url.find('#');
    return f == npos ? url.substr(url.size()) : url.substr(f);
}

// ---- Edits in place ----

void URL_RemoveFragment(std::string &url) {
    const size_t f = url.find('#');
    if (f != npos)
        url.resize(f);
}

void URL_RemoveQuery(std::string &url) {
    const Span query = QuerySpan(url);
    if (query.start != npos)
        url.erase(query.start, query.end - query.start);
}

void URL_RemoveFilename(std::string &url) {
    const char *name = nullptr;
    if (!URL_FindFilename(url.c_str(), &name))
        return;
    const size_t start = Position(url.c_str(), name);
    url.erase(start, PathEnd(url, start) - start);
}

bool URL_StripQueryInPlace(char *url) {
    CHECK_POINTER(url);
    const size_t length = std::strlen(url);
    const Span query = QuerySpan(std::string_view(url, length));
    if (query.start == npos)
        return false;
    std::memmove(url + query.start, url + query.end, length - query.end + 1);
    return true;
}

void URL_CanonicalizePath(std::string &url) {
    const size_t start = PathStart(url);
    if (start == npos)
        return;
    // The canonicaliser works to the end of the text, so query and fragment wait aside.
    const size_t end = PathEnd(url, start);
    const std::string tail = url.substr(end);
    url.resize(end);
    File_FixPathWithFlags(url, '/', start);
    url += tail;
}

// ---- Transforms ----

std::string URL_Normalize(std::string_view url) {
    std::string out;
    out.reserve(url.size() + 8);
    // A file URL keeps the run of slashes after "file:" as written: its count tells a local path from a share.
    bool fixing = !URL_HasProtocol(url, "file");
    bool colonSeen = false;
    bool inQuery = false;
    bool inFragment = false;
    char last = '\0';
    // The user info stays as written: a '\' or a doubled '/' in it turned into a path separator would end the
    // authority there and name another host, with the password moved into the path.
    const std::string_view user = UserInfo(url);
    const size_t keptFrom = user.data() == nullptr ? npos : static_cast<size_t>(user.data() - url.data());
    const size_t keptTo = user.data() == nullptr ? 0 : keptFrom + user.size() + 1;
    for (size_t i = 0; i < url.size(); ++i) {
        const char c = url[i];
        if (i >= keptFrom && i < keptTo) {
            out += c;
            last = c;
            colonSeen = colonSeen || c == ':';
            continue;
        }
        if (!fixing && colonSeen && !inQuery && !inFragment && !IsSeparator(c))
            fixing = true;
        if (c == ' ') {
            out += "%20";
            last = '0';
            continue;
        }
        if (c == '\\' && fixing) {
            if (last != '/') {
                out += '/';
                last = '/';
            }
            continue;
        }
        if (c == '/' && fixing && i + 1 < url.size() && IsSeparator(url[i + 1]) && last != ':') {
            out += '/';
            last = '/';
            ++i;
            continue;
        }
        out += c;
        last = c;
        if (c == ':') {
            colonSeen = true;
        } else if (c == '?' && !inFragment) {
            inQuery = true;
            fixing = false;
        } else if (c == '#') {
            inFragment = true;
            fixing = false;
        }
    }
    URL_CanonicalizePath(out);
    return out;
}

namespace {

// True for an http or https URL that fixing would give back unchanged: a lower-case scheme, only bytes of the URL
// grammar's unreserved, reserved and percent sets (no blank, backslash, control or non-ASCII byte), and behind the
// scheme no "//" (a doubled separator), no "/." (a dot segment, or the start of one) and no ':' after the first
// '/' (a drive letter the path rules keep apart). It may say false for a URL in normal form: that one takes the
// long way and comes out the same.
bool IsNormalWebUrl(std::string_view s) {
    size_t i = 0;
    if (s.starts_with("http://"))
        i = 7;
    else if (s.starts_with("https://"))
        i = 8;
    else
        return false;
    bool inPath = false;
    char last = '/';
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '/') {
            if (last == '/')
                return false;
            inPath = true;
        } else if (c == ':') {
            if (inPath)
                return false;
        } else if (c == '.') {
            if (last == '/')
                return false;
        } else if (c == '\0' ||
                   !(Str_IsAlphaChar(c) || Str_IsDigitChar(c) || std::strchr("-._~!$&'()*+,;=%?#[]@", c))) {
            return false;
        }
        last = c;
    }
    return true;
}

} // namespace

std::string URL_Fix(const char *url) {
    CHECK_POINTER(url);
    std::string_view s(url);
    if (s.empty())
        return {};
    // Most URLs handed over are complete already: they skip the copy and the path canonicaliser.
    if (IsNormalWebUrl(s))
        return std::string(s);
    if (StringView_StartsWithNoCase(s, "javascript:") || StringView_StartsWithNoCase(s, "mailto:"))
        return std::string(s);
    std::string out;
    if (const size_t rest = WebSchemeWithOneSlash(s); rest != npos) {
        // "http:/h/" names h to every reader: it gets its second slash, whatever "://" its query holds.
        out.assign(s.substr(0, rest)).append("/");
        s.remove_prefix(rest);
    } else if (s.find("://") == npos) {
        const int32_t port = URL_GetPort(url);
        out = URL_GetProtocolForPort(port != 0 ? port : 80);
        out += "://";
    }
    out += URL_Normalize(s);
    Str_TrimInPlace(out, " \r\n");
    return out;
}

const char *URL_FixForRequest(const char *url, std::string *fixed) {
    CHECK_POINTER(fixed);
    *fixed = URL_Fix(url);
    // libcurl would read "mailto:u@h" as user "mailto" with a password.
    if (StringView_StartsWithNoCase(*fixed, "mailto:") || StringView_StartsWithNoCase(*fixed, "javascript:"))
        return "it is no web address";
    if (!URL_SameServer(url, fixed->c_str()))
        return "completing it would name another server";
    return nullptr;
}

bool URL_SameServer(const char *url1, const char *url2) {
    CHECK_POINTER(url1);
    CHECK_POINTER(url2);
    const std::string_view user1 = UserInfo(url1);
    const std::string_view user2 = UserInfo(url2);
    return (user1.data() == nullptr) == (user2.data() == nullptr) && user1 == user2 &&
           WithoutPort(Host(url1)) == WithoutPort(Host(url2)) &&
           WrittenPort(url1) == WrittenPort(url2);
}

std::string URL_Join(const char *base, std::string_view relative) {
    CHECK_POINTER(base);
    std::string fixed = URL_Fix(base);
    std::string rel = URL_Normalize(relative);
    if (rel.size() >= 3 && rel.find("://") != npos)
        return rel;

    // The base's parameters first, the relative reference's after them, so that its values win.
    std::string merged;
    const char *query = nullptr;
    if (URL_FindQuery(fixed.c_str(), &query)) {
        const std::string_view q = Str_TrimLeft(query, "?");
        merged = q.substr(0, FindOrEnd(q, "#", 0));
    }
    if (URL_FindQuery(rel.c_str(), &query)) {
        const std::string_view q = Str_TrimLeft(query, "?");
        if (!q.empty() && q[0] != '#') {
            if (!merged.empty())
                merged += '&';
            merged.append(q.substr(0, FindOrEnd(q, "#", 0)));
        }
    }
    URL_RemoveQuery(fixed);
    URL_RemoveFragment(fixed);
    URL_RemoveQuery(rel);
    URL_RemoveFragment(rel);

    std::string text = std::move(fixed);
    const char *path = nullptr;
    const bool basePath = URL_GetPathWithQuery(text.c_str(), &path);
    if (!rel.empty() && IsSeparator(rel[0])) {
        if (basePath)
            text.resize(Position(text.c_str(), path));
        text += rel;
    } else if (!rel.empty()) {
        if (basePath)
            URL_RemoveFilename(text);
        else
            text += '/';
        text += rel;
    }
    if (!merged.empty())
        text = URL_MergeQuery(text.c_str(), merged);
    std::string_view fragment = URL_FindFragment(relative);
    if (fragment.empty())
        fragment = URL_FindFragment(base);
    text.append(fragment);
    return URL_Fix(text.c_str());
}

std::string URL_MergeQuery(const char *url, std::string_view parameters) {
    CHECK_POINTER(url);
    std::string fixed = URL_Fix(url);
    URL_RemoveQuery(fixed);
    const char *query = nullptr;
    const std::string_view own = URL_FindQuery(url, &query) ? std::string_view(query) : std::string_view();
    std::string merged;
    URL_AppendMergedQuery(merged, own, parameters);
    // A query behind the '#' would never reach a server.
    fixed.insert(FindOrEnd(fixed, "#", 0), merged);
    return fixed;
}

bool URL_AppendMergedQuery(std::string &output, std::string_view first, std::string_view second) {
    std::map<std::string, std::string> pairs;
    auto add = [](void *user, int32_t, std::string_view name, std::string_view value) {
        (*static_cast<std::map<std::string, std::string> *>(user))[std::string(name)] = value;
        return true;
    };
    URL_ParseQuery(first, &pairs, add);
    URL_ParseQuery(second, &pairs, add);
    if (pairs.empty())
        return true;
    output += '?';
    bool firstPair = true;
    for (const auto &[name, value] : pairs) {
        if (!firstPair)
            output += '&';
        firstPair = false;
        AppendEscaped(output, name, IsMergedNameSafe);
        output += '=';
        AppendEscaped(output, value, IsMergedValueSafe);
    }
    return true;
}

std::string URL_Decode(std::string_view text) {
    if (text.empty() || text.size() > INT_MAX)
        return {};
    int length = 0;
    char *decoded = curl_easy_unescape(nullptr, text.data(), static_cast<int>(text.size()), &length);
    if (decoded == nullptr)
        return {};
    std::string result(decoded, static_cast<size_t>(length));
    curl_free(decoded);
    return result;
}

std::string URL_Encode(std::string_view text) {
    std::string out;
    AppendEscaped(out, text, IsPathSafe);
    return out;
}

std::string URL_QueryEncode(std::string_view text) {
    std::string out;
    AppendEscaped(out, text, IsQuerySafe);
    return out;
}

std::string URL_EncodePathSegments(std::string_view path) {
    std::string out;
    size_t start = 0;
    while (true) {
        const size_t end = FindOrEnd(path, "/\\", start);
        const std::string_view segment = path.substr(start, end - start);
        // Empty segments are dropped, so that no leading "//" can name a host.
        if (!segment.empty() && !out.empty())
            out += '/';
        if (segment == "." || segment == "..")
            out += segment.size() == 1 ? "%2E" : "%2E%2E"; // never resolved as a step out of the base
        else
            AppendEscaped(out, segment, IsQuerySafe);
        if (end >= path.size())
            break;
        start = end + 1;
    }
    return out;
}

std::string_view URL_GetUserInfo(std::string_view url) {
    return UserInfo(url);
}

std::string URL_WithoutUserInfo(std::string_view url) {
    const std::string_view user = URL_GetUserInfo(url);
    if (user.data() == nullptr)
        return std::string(url);
    std::string out(url);
    out.erase(static_cast<size_t>(user.data() - url.data()), user.size() + 1);
    return out;
}

// ---- Tests ----

bool URL_IsSameHost(const char *url1, const char *url2) {
    CHECK_POINTER(url1);
    CHECK_POINTER(url2);
    return StringView_EqualNoCase(Host(url1), Host(url2));
}

bool URL_IsSameDomain(const char *url1, const char *url2) {
    return StringView_EqualNoCase(URL_GetDomain(url1), URL_GetDomain(url2));
}

bool URL_IsLocalHost(const char *url) {
    CHECK_POINTER(url);
    // Read as libcurl connects: "http://localhost\@h/" goes to h, "http://2130706433/" to 127.0.0.1.
    UrlRecord *record = UrlRecord_Create(url);
    const bool local = record != nullptr && UrlRecord_IsLocalHost(record);
    UrlRecord_Delete(&record);
    return local;
}

// ---- Query readers ----

bool URL_ParseQuery(std::string_view query, void *user, UrlQueryCallback callback) {
    CHECK_POINTER(callback);
    size_t i = 0;
    for (int32_t index = 0;; ++index) {
        while (i < query.size() && (query[i] == '?' || query[i] == '&' || query[i] == ' '))
            ++i;
        const size_t nameEnd = FindOrEnd(query, "=&#", i);
        const std::string_view name = query.substr(i, nameEnd - i);
        if (name.empty())
            return true;
        std::string_view value;
        i = nameEnd;
        if (i < query.size() && query[i] == '=') {
            while (i < query.size() && (query[i] == '=' || query[i] == ' '))
                ++i;
            const size_t valueEnd = FindOrEnd(query, "&#", i);
            value = query.substr(i, valueEnd - i);
            i = valueEnd;
        }
        if (!callback(user, index, URL_Decode(name), URL_Decode(value)))
            return false;
    }
}

bool URL_ParseQueryToDictionary(std::string_view query, Dictionary *dict) {
    CHECK_POINTER(dict);
    return URL_ParseQuery(query, dict, [](void *user, int32_t, std::string_view name, std::string_view value) {
        const std::string key(name);
        Dictionary_AddStringN(static_cast<Dictionary *>(user), key.c_str(), value.data(), value.size(), nullptr);
        return true;
    });
}

std::optional<std::string> URL_GetQueryValue(const char *url, const char *name) {
    CHECK_POINTER(url);
    CHECK_POINTER(name);
    const char *query = nullptr;
    if (!URL_FindQuery(url, &query))
        return std::nullopt;
    struct Search {
        std::string_view name;
        std::optional<std::string> value;
    } search{name, std::nullopt};
    URL_ParseQuery(query, &search, [](void *user, int32_t, std::string_view n, std::string_view value) {
        auto *s = static_cast<Search *>(user);
        if (!StringView_EqualNoCase(n, s->name))
            return true;
        s->value = std::string(value);
        return false;
    });
    return search.value;
}

// ---- Macro functions ----

bool URL_MacroProvider(const char *name, char *argument, std::string &value) {
    CHECK_POINTER(name);
    if (argument == nullptr)
        return false;
    const std::string_view function(name);
    if (StringView_EqualNoCase(function, "urlFix")) {
        value += URL_Fix(argument);
    } else if (StringView_EqualNoCase(function, "urlJoin")) {
        if (char *comma = std::strchr(argument, ','); comma != nullptr) {
            *comma = '\0';
            value += URL_Join(argument, comma + 1);
        }
    } else if (StringView_EqualNoCase(function, "urlParse")) {
        WriteUrlPart(argument, value);
    } else if (StringView_EqualNoCase(function, "urlDecode")) {
        value += URL_Decode(argument);
    } else if (StringView_EqualNoCase(function, "urlEncode")) {
        value += URL_Encode(argument);
    } else if (StringView_EqualNoCase(function, "urlQueryEncode")) {
        value += URL_QueryEncode(argument);
    } else {
        return false;
    }
    return true;
}
