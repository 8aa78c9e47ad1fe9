// The URL readers against libcurl's own parser, for the fuzz target and the unit tests that run it: where libcurl would
// connect over http or https with the text a request hands it, our host, user name, password and port of the text as
// written must be the ones it connects and logs in with, and a redacted URL, written or sent, must no longer carry a
// password it would send.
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
    std::string port; // the scheme's default when none is written
};

inline std::optional<Connected> CurlConnects(const std::string &text) {
    CURLU *parsed = curl_url();
    if (parsed == nullptr)
        return std::nullopt;
    auto part = [parsed](CURLUPart which, unsigned flags = 0) {
        char *value = nullptr;
        std::string out;
        if (curl_url_get(parsed, which, &value, flags) == CURLUE_OK && value != nullptr)
            out = value;
        curl_free(value);
        return out;
    };
    std::optional<Connected> connected;
    if (curl_url_set(parsed, CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        const std::string scheme = part(CURLUPART_SCHEME);
        // An address with a zone is read apart from its zone by libcurl: no request here names one.
        if ((scheme == "http" || scheme == "https") && part(CURLUPART_ZONEID).empty())
            connected = Connected{part(CURLUPART_HOST), part(CURLUPART_USER), part(CURLUPART_PASSWORD),
                                  part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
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

// True when the redacted text no longer carries a password that libcurl would send.
inline bool Masked(const std::string &redacted) {
    const std::optional<Connected> after = CurlConnects(redacted);
    return !after || after->password.empty() || after->password == REDACT_MASK;
}

// The first difference between our reading of the text we judge and libcurl's of the text it is handed; empty when
// they agree or libcurl would not connect. Both texts redacted, by Redact_Url and by the log writer's Redact_Text,
// must leave none of the passwords libcurl would send.
inline std::string CompareText(const std::string &judged, const std::string &sent) {
    const std::optional<Connected> curl = CurlConnects(sent);
    if (!curl)
        return {};
    const auto differs = [&](const char *what, std::string_view ours, const std::string &theirs) {
        return "[" + judged + "] sent as [" + sent + "] " + what + ": ours [" + std::string(ours) + "], libcurl's [" +
               theirs + "]";
    };
    const char *text = judged.c_str();
    if (std::string_view host = URL_GetHost(text, true); CurlSpelling(host) != curl->host)
        return differs("host", host, curl->host);
    if (std::string_view user = URL_GetUsername(text); user != curl->user)
        return differs("user", user, curl->user);
    if (std::string_view password = URL_GetPassword(text); password != curl->password)
        return differs("password", password, curl->password);
    // A text without a scheme has no default port of ours: its written one is compared.
    const int32_t port = URL_GetPort(text);
    const bool web = URL_HasProtocol(judged, "http") || URL_HasProtocol(judged, "https");
    if ((port != 0 || web) && std::to_string(port) != curl->port)
        return differs("port", std::to_string(port), curl->port);
    if (!curl->password.empty())
        for (const std::string &form : {judged, sent}) {
            if (const std::string redacted = Redact_Url(form); !Masked(redacted))
                return differs("password after Redact_Url", redacted, curl->password);
            const std::string line = Redact_Text("Request for url " + form);
            if (const std::string redacted = line.substr(line.find("url ") + 4); !Masked(redacted))
                return differs("password after Redact_Text", redacted, curl->password);
        }
    return {};
}

// The URL as it is written and as a request hands it to libcurl (URL_FixForRequest; nothing when a request refuses
// it): what we read from the written text, and from the sent one, is what libcurl reads from the sent one.
inline std::string Compare(const std::string &url) {
    std::string sent;
    if (URL_FixForRequest(url.c_str(), &sent) != nullptr)
        return {};
    if (std::string found = CompareText(url, sent); !found.empty())
        return found;
    return CompareText(sent, sent);
}

} // namespace urlprop
