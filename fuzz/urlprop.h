// The URL readers against libcurl's own parser, for the fuzz target and the unit test that run it: where libcurl would
// connect over http or https, our host, user name and password must be the ones it connects and logs in with, and a
// redacted URL must no longer carry a password it would send.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/redact.h"
#include "core/str.h"
#include "net/url.h"

namespace urlprop {

// What libcurl connects with when a request hands it the text (CURLOPT_URL's reading: a missing scheme guessed, any
// scheme taken); none when it refuses the text or reads a scheme a request does not connect with.
struct Connected {
    std::string host;
    std::string user;
    std::string password;
};

inline std::optional<Connected> CurlConnects(const std::string &text) {
    CURLU *parsed = curl_url();
    if (parsed == nullptr)
        return std::nullopt;
    auto part = [parsed](CURLUPart which) {
        char *value = nullptr;
        std::string out;
        if (curl_url_get(parsed, which, &value, 0) == CURLUE_OK && value != nullptr)
            out = value;
        curl_free(value);
        return out;
    };
    std::optional<Connected> connected;
    if (curl_url_set(parsed, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        const std::string scheme = part(CURLUPART_SCHEME);
        // An address with a zone is read apart from its zone by libcurl: no request here names one.
        if ((scheme == "http" || scheme == "https") && part(CURLUPART_ZONEID).empty())
            connected = Connected{part(CURLUPART_HOST), part(CURLUPART_USER), part(CURLUPART_PASSWORD)};
    }
    curl_url_cleanup(parsed);
    return connected;
}

// A host as libcurl writes it: it decodes percent-escapes and writes numeric IPv4 addresses in full ("1.2.3" as
// "1.2.0.3"). The same host spelt another way is not another host, so ours is compared in libcurl's spelling.
inline std::string CurlSpelling(std::string_view host) {
    const std::optional<Connected> read = CurlConnects("http://" + std::string(host) + "/");
    return read ? read->host : std::string(host);
}

// The first difference between our reading of one text and libcurl's; empty when they agree or libcurl would not
// connect.
inline std::string CompareText(const std::string &text) {
    const std::optional<Connected> curl = CurlConnects(text);
    if (!curl)
        return {};
    const auto differs = [&](const char *what, std::string_view ours, const std::string &theirs) {
        return "[" + text + "] " + what + ": ours [" + std::string(ours) + "], libcurl's [" + theirs + "]";
    };
    if (std::string_view host = URL_GetHost(text.c_str(), true); CurlSpelling(host) != curl->host)
        return differs("host", host, curl->host);
    if (std::string_view user = URL_GetUsername(text.c_str()); user != curl->user)
        return differs("user", user, curl->user);
    if (std::string_view password = URL_GetPassword(text.c_str()); password != curl->password)
        return differs("password", password, curl->password);
    if (!curl->password.empty()) {
        const std::string redacted = Redact_Url(text);
        const std::optional<Connected> after = CurlConnects(redacted);
        if (after && !after->password.empty() && after->password != REDACT_MASK)
            return differs("password after redaction", redacted, after->password);
    }
    return {};
}

// The URL as it is written and as a request completes it before handing it to libcurl: the first difference of
// either; empty when both agree. The written form is compared when it names http or https with "://" itself, the
// form a client reads alike.
inline std::string Compare(const std::string &url) {
    const std::string_view scheme = URL_GetProtocol(url);
    if (StringView_EqualNoCase(scheme, "http") || StringView_EqualNoCase(scheme, "https"))
        if (std::string found = CompareText(url); !found.empty())
            return found;
    return CompareText(URL_Fix(url.c_str()));
}

} // namespace urlprop
