// Proxy URL and list texts. The list grammar is the one the system proxy settings use ("scheme=address" or
// "scheme://address" entries between ';' or white space); PAC answers use "KEYWORD address" entries between ';'.
#include "net/proxy/text.h"

#include "core/str.h"
#include "core/strw.h"
#include "net/proxy/log.h"
#include "net/url.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kListSeparators = "; \t\r\n";

struct SchemePort {
    const char *scheme;
    int32_t port;
};
constexpr SchemePort kDefaultPorts[] = {{"http", 80}, {"https", 443}, {"socks", 1080}, {"ftp", 21}};

struct PacKeyword {
    const char *keyword;
    const char *scheme; // null: a direct connection
};
constexpr PacKeyword kPacKeywords[] = {{"DIRECT", nullptr}, {"PROXY", "http"},   {"HTTP", "http"},   {"HTTPS", "https"},
                                       {"SOCKS", "socks"},  {"SOCKS4", "socks"}, {"SOCKS5", "socks"}};

char *Dup(std::string_view text) {
    return quillet_strndup(text.data(), text.size());
}

// Entries of a system proxy list, empty ones dropped.
std::vector<std::string_view> SplitList(std::string_view list) {
    std::vector<std::string_view> entries;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find_first_of(kListSeparators, start);
        if (end == std::string_view::npos)
            end = list.size();
        if (end > start)
            entries.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

// An entry's scheme ("http" when it names none) and address.
void SplitEntry(std::string_view entry, std::string_view *scheme, std::string_view *address) {
    const size_t equals = entry.find('=');
    const size_t separator = entry.find("://");
    const size_t end = equals < separator ? equals : separator;
    if (end == std::string_view::npos) {
        *scheme = "http";
        *address = entry;
        return;
    }
    *scheme = entry.substr(0, end);
    size_t at = end;
    while (at < entry.size() && (entry[at] == '/' || entry[at] == ':' || entry[at] == '='))
        at++;
    *address = entry.substr(at);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || Str_EqualNNoCase(a.data(), b.data(), a.size()));
}

} // namespace

char *quillet_strndup(const char *text, size_t length) {
    char *copy = static_cast<char *>(malloc(length + 1));
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

char *quillet_url_get_scheme(const char *url, const char *default_scheme) {
    const char *separator = url != nullptr ? strstr(url, "://") : nullptr;
    if (separator != nullptr)
        return quillet_strndup(url, static_cast<size_t>(separator - url));
    return default_scheme != nullptr ? strdup(default_scheme) : nullptr;
}

char *quillet_url_get_host(const char *url) {
    if (url == nullptr)
        return nullptr;
    std::string_view rest(url);
    const size_t separator = rest.find("://");
    if (separator != std::string_view::npos)
        rest.remove_prefix(separator + 3);
    // User information can only stand in the authority; an at sign in the path or query is data.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const size_t at = rest.rfind('@');
    if (at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    return Dup(rest);
}

int32_t quillet_host_get_port(const char *text, int32_t default_port) {
    if (text == nullptr)
        return default_port;
    const char *colon = nullptr;
    if (text[0] == '[') {
        const char *close = strstr(text, "]:");
        colon = close != nullptr ? close + 1 : nullptr;
    } else {
        colon = strchr(text, ':');
    }
    // Read as the request's own port is read when it connects, so that an entry's port and the URL's are judged in
    // the form libcurl uses ("010" is 10, not 8); text that is no port matches none.
    return colon != nullptr ? URL_ParsePort(colon + 1) : default_port;
}

int32_t quillet_default_port_for_scheme(const char *scheme) {
    if (scheme == nullptr)
        return 0;
    for (const SchemePort &entry : kDefaultPorts)
        if (Str_EqualNoCase(scheme, entry.scheme))
            return entry.port;
    return 0;
}

char *quillet_build_proxy_url(const char *address) {
    if (address == nullptr)
        return nullptr;
    std::string url(address);
    size_t separator = url.find("://");
    if (separator == std::string::npos) {
        url.insert(0, "http://");
        separator = 4;
    }
    while (url.size() > separator + 3 && url.back() == '/')
        url.pop_back();
    // The port follows the host, which comes after any user information and inside brackets for IPv6.
    size_t host = separator + 3;
    const size_t at = url.find('@', host);
    if (at != std::string::npos)
        host = at + 1;
    const size_t close = url.find(']', host);
    if (close != std::string::npos)
        host = close;
    if (url.find(':', host) == std::string::npos) {
        const std::string scheme = url.substr(0, separator);
        const int32_t port = quillet_default_port_for_scheme(scheme.c_str());
        if (port != 0)
            url += ":" + std::to_string(port);
    }
    return Dup(url);
}

char *quillet_proxy_list_to_urls(const char *list) {
    if (list == nullptr)
        return nullptr;
    std::string urls;
    for (std::string_view entry : SplitList(list)) {
        std::string_view scheme, address;
        SplitEntry(entry, &scheme, &address);
        if (!urls.empty())
            urls += ',';
        urls.append(scheme).append("://").append(address);
    }
    return Dup(urls);
}

char *quillet_proxy_list_get_for_scheme(const char *scheme, const char *list) {
    if (scheme == nullptr || list == nullptr)
        return nullptr;
    std::string_view wanted(scheme);
    wanted = wanted.substr(0, wanted.find("://"));
    for (std::string_view entry : SplitList(list)) {
        std::string_view entryScheme, address;
        SplitEntry(entry, &entryScheme, &address);
        if (EqualNoCase(entryScheme, wanted))
            return Dup(address);
    }
    return strdup(list);
}

char *quillet_pac_result_to_urls(const char *answer) {
    if (answer == nullptr)
        return nullptr;
    std::string urls;
    for (std::string_view entry : Str_Split(answer, ';')) {
        entry = Str_Trim(entry);
        if (entry.empty())
            continue;
        const size_t space = entry.find_first_of(" \t");
        const std::string_view keyword = entry.substr(0, space);
        const std::string_view address =
            space == std::string_view::npos ? std::string_view() : Str_Trim(entry.substr(space));
        const PacKeyword *known = nullptr;
        for (const PacKeyword &candidate : kPacKeywords)
            if (EqualNoCase(keyword, candidate.keyword))
                known = &candidate;
        // The answer becomes a comma-separated list: an address holding a comma or a blank would come out as
        // further entries without a scheme, so such an entry is not one.
        if (known == nullptr || (known->scheme != nullptr && address.empty()) ||
            address.find_first_of(", \t") != std::string_view::npos) {
            quillet_log_warn("Ignoring proxy entry \"%.*s\"", static_cast<int>(entry.size()), entry.data());
            continue;
        }
        std::string url = QUILLET_DIRECT;
        if (known->scheme != nullptr) {
            const std::string full = std::string(known->scheme) + "://" + std::string(address);
            char *built = quillet_build_proxy_url(full.c_str());
            if (built == nullptr)
                return nullptr;
            url = built;
            free(built);
        }
        if (!urls.empty())
            urls += ',';
        urls += url;
    }
    return Dup(urls.empty() ? std::string_view(QUILLET_DIRECT) : std::string_view(urls));
}

char16_t *quillet_utf8_to_wide(const char *text) {
    if (text == nullptr)
        return nullptr;
    const std::u16string wide = StrW_Utf8ToWide(text);
    auto *copy = static_cast<char16_t *>(malloc((wide.size() + 1) * sizeof(char16_t)));
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    return copy;
}

char *quillet_wide_to_utf8(const char16_t *text) {
    if (text == nullptr)
        return nullptr;
    return Dup(StrW_ToUtf8(text));
}
