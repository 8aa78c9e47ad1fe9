// Proxy bypass rules. Each entry is examined on its own in a buffer of fixed size, so a long list never costs more
// than one entry's worth of memory.
#include "net/proxy/bypass.h"

#include "core/str.h"
#include "net/platform-address.h"
#include "net/proxy/log.h"
#include "net/proxy/text.h"
#include "net/urlrecord.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kEntrySize = 260;

struct FreeText {
    void operator()(char *text) const { free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// Splits "address/n"; false when the slash or a prefix length within the limit is missing.
bool SplitRange(const char *range, int limit, char *address, size_t size, int *bits) {
    const char *slash = strchr(range, '/');
    if (slash == nullptr || static_cast<size_t>(slash - range) >= size || slash[1] == '\0')
        return false;
    int value = 0;
    for (const char *digit = slash + 1; *digit != '\0'; digit++) {
        if (!Str_IsDigitChar(*digit))
            return false;
        value = value * 10 + (*digit - '0');
        if (value > limit)
            return false;
    }
    memcpy(address, range, static_cast<size_t>(slash - range));
    address[slash - range] = '\0';
    *bits = value;
    return true;
}

// Whether the first bits of the two byte strings are equal.
bool PrefixEqual(const uint8_t *a, const uint8_t *b, int bits) {
    const size_t whole = static_cast<size_t>(bits / 8);
    if (memcmp(a, b, whole) != 0)
        return false;
    const int rest = bits % 8;
    if (rest == 0)
        return true;
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (a[whole] & mask) == (b[whole] & mask);
}

bool InCidr(bool v6, const char *address, const char *range) {
    if (address == nullptr || range == nullptr)
        return false;
    uint8_t host[16] = {}, network[16] = {};
    char text[PLATFORM_ADDRESS_TEXT_MAX + 2];
    int bits = 0;
    if (!Platform_ParseAddress(v6, address, host) || !SplitRange(range, v6 ? 128 : 32, text, sizeof text, &bits) ||
        !Platform_ParseAddress(v6, text, network))
        return false;
    return PrefixEqual(host, network, bits);
}

} // namespace

int32_t quillet_host_cut_port(char *host, int32_t default_port) {
    if (host == nullptr)
        return default_port;
    const int32_t port = quillet_host_get_port(host, default_port);
    char *cut = nullptr;
    if (host[0] == '[') {
        cut = strstr(host, "]:");
        if (cut != nullptr)
            cut++;
    } else {
        cut = strchr(host, ':');
    }
    if (cut != nullptr)
        *cut = '\0';
    return port;
}

bool quillet_host_strip_brackets(char *host) {
    if (host == nullptr || host[0] != '[')
        return false;
    const size_t length = strlen(host);
    if (length <= 2)
        return false;
    const size_t inner = host[length - 1] == ']' ? length - 2 : length - 1;
    memmove(host, host + 1, inner);
    host[inner] = '\0';
    return true;
}

bool quillet_wildcard_match(const char *text, const char *pattern, bool without_case) {
    if (text == nullptr || pattern == nullptr)
        return false;
    // Greedy match with one point of return: the last star and the text position it stood at.
    const char *star = nullptr, *resume = nullptr;
    while (*text != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = text;
        } else if (*pattern != '\0' &&
                   (without_case ? Str_LowerChar(*pattern) == Str_LowerChar(*text) : *pattern == *text)) {
            pattern++;
            text++;
        } else if (star != nullptr) {
            pattern = star + 1;
            text = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*')
        pattern++;
    return *pattern == '\0';
}

bool quillet_ipv4_in_cidr(const char *address, const char *range) {
    return InCidr(false, address, range);
}

bool quillet_ipv6_in_cidr(const char *address, const char *range) {
    return InCidr(true, address, range);
}

namespace {

// The host and port the URL connects to, as libcurl reads it: the host percent-decoded, every numeric IPv4 spelling
// written as a dotted quad and in lower case, so that no spelling of a host goes around the rules as another. The
// port is 0 when the URL names none. False for a URL without host.
bool ConnectedHost(const char *url, std::string *host, int32_t *port) {
    if (UrlRecord *record = UrlRecord_Create(url)) {
        *host = UrlRecord_GetHost(record);
        // The explicit port only: the scheme's default is the rules' own choice below.
        CURLU *handle = UrlRecord_GetHandle(record);
        char *written = nullptr;
        *port = curl_url_get(handle, CURLUPART_PORT, &written, 0) == CURLUE_OK && written != nullptr
                    ? UrlRecord_GetPort(record)
                    : 0;
        curl_free(written);
        UrlRecord_Delete(&record);
        return !host->empty();
    }
    Text text(quillet_url_get_host(url));
    if (text == nullptr || text.get()[0] == '\0')
        return false;
    *port = quillet_host_cut_port(text.get(), 0);
    *host = UrlRecord_ResolvedHost(text.get());
    return !host->empty();
}

// An entry that names one host (no wildcard, no "<...>" word, no range) in the spelling ConnectedHost gives hosts.
void NormalizeEntryHost(char *pattern, size_t size) {
    if (pattern[0] == '\0' || strpbrk(pattern, "*</") != nullptr)
        return;
    const std::string resolved = UrlRecord_ResolvedHost(pattern);
    if (resolved.size() < size)
        memcpy(pattern, resolved.c_str(), resolved.size() + 1);
}

} // namespace

bool quillet_should_bypass(const char *url, const char *list) {
    if (url == nullptr)
        return true;
    std::string hostText;
    int32_t urlPort = 0;
    if (!ConnectedHost(url, &hostText, &urlPort))
        return true;
    std::vector<char> buffer(hostText.begin(), hostText.end());
    buffer.push_back('\0');
    char *host = buffer.data();
    const bool loopback = strcmp(host, "127.0.0.1") == 0 || strcmp(host, "[::1]") == 0 ||
                          Str_EqualNoCase(host, "localhost");
    bool result = loopback;
    if (list == nullptr)
        return result;
    const bool plain = strchr(host, '.') == nullptr;
    const char *entry = list;
    while (*entry != '\0') {
        while (*entry == ' ')
            entry++;
        const char *end = strchr(entry, ',');
        if (end == nullptr)
            end = entry + strlen(entry);
        char pattern[kEntrySize];
        size_t used = 0;
        if (*entry == '.')
            pattern[used++] = '*';
        // An entry too long for the buffer is cut.
        size_t length = static_cast<size_t>(end - entry);
        if (used + length > kEntrySize - 2)
            length = kEntrySize - 2 - used;
        memcpy(pattern + used, entry, length);
        pattern[used + length] = '\0';
        if (strchr(pattern, '/') != nullptr) {
            quillet_host_strip_brackets(host);
            if (quillet_ipv4_in_cidr(host, pattern) || quillet_ipv6_in_cidr(host, pattern))
                result = true;
        } else {
            const bool hadPort = pattern[0] == '[' ? strstr(pattern, "]:") != nullptr : strchr(pattern, ':') != nullptr;
            const int32_t entryPort = quillet_host_cut_port(pattern, 0);
            NormalizeEntryHost(pattern, sizeof pattern);
            if (quillet_wildcard_match(host, pattern, true)) {
                result = true;
                if (hadPort) {
                    int32_t port = urlPort;
                    if (port == 0) {
                        Text scheme(quillet_url_get_scheme(url, "http"));
                        port = quillet_default_port_for_scheme(scheme.get());
                    }
                    result = port >= 0 && port == entryPort; // text that is no port matches none
                }
            }
            if (plain && Str_EqualNoCase(pattern, "<local>"))
                result = true;
            if (loopback && Str_EqualNoCase(pattern, "<-loopback>"))
                result = false;
        }
        entry = *end == ',' ? end + 1 : end;
    }
    return result;
}
