// The redirect targets every owner of a web request is tried with: http and https are followed, a relative reference
// is followed on the same server, and a file, ftp or data target is refused without being read.
#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "net/url.h"

namespace xjqtest {

struct RedirectTarget {
    std::string location; // the server's Location header
    int32_t codeEx;       // the CURLcode the request ends with: 0 when it landed
};

// The rows for a server at `origin` (scheme, host and port) whose `landing` path answers; `secret` is a local file
// that a refused row names and that must never come back as the body.
inline std::vector<RedirectTarget> RedirectTargets(const std::string &origin, const std::string &landing,
                                                   const std::filesystem::path &secret) {
    return {
        {origin + landing, CURLE_OK},
        {landing, CURLE_OK},
        // Followed: nothing listens at port 1, so the attempt fails to connect instead of being refused.
        {"https://127.0.0.1:1" + landing, CURLE_COULDNT_CONNECT},
        {"file://" + secret.string(), CURLE_UNSUPPORTED_PROTOCOL},
        {"FILE://localhost" + secret.string(), CURLE_UNSUPPORTED_PROTOCOL},
        {"ftp://127.0.0.1:1/secret.txt", CURLE_UNSUPPORTED_PROTOCOL},
        {"data:text/plain,secret%20contents", CURLE_UNSUPPORTED_PROTOCOL},
    };
}

// The server's URL that answers 302 with the target as its Location.
inline std::string RedirectUrl(const std::string &origin, const RedirectTarget &target) {
    return origin + "/to?url=" + URL_Encode(target.location);
}

} // namespace xjqtest
