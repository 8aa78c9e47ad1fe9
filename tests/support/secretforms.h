// The forms a secret can take in what the system writes (as given, percent-encoded, base64 from any byte alignment,
// hex), and a scan of a text for any form of any secret, so that every test of "no secret on any output" looks for the
// same forms. A new form a secret turns up in belongs here.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace xjqtest {

inline std::string PercentEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

inline std::string HexText(std::string_view text, bool upper) {
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        out += digits[u >> 4];
        out += digits[u & 15];
    }
    return out;
}

inline std::string Base64Text(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            out += kAlphabet[(v >> shift) & 63];
    }
    return out; // whole groups only: the caller keeps the characters that depend on the secret alone
}

// The base64 characters that stand for the secret alone when it begins `offset` bytes (0, 1 or 2) into a group of
// three: the groups holding a byte before or after it left out.
inline std::string Base64Inner(std::string_view secret, size_t offset) {
    const size_t skip = offset == 0 ? 0 : 3 - offset;
    if (secret.size() < skip + 3)
        return {};
    const std::string_view whole = secret.substr(skip, (secret.size() - skip) / 3 * 3);
    return Base64Text(whole);
}

// Every form of one secret to look for; each at least four characters long.
inline std::vector<std::string> SecretForms(std::string_view secret) {
    std::vector<std::string> forms = {std::string(secret), PercentEncoded(secret), HexText(secret, false),
                                      HexText(secret, true)};
    for (size_t offset = 0; offset < 3; ++offset)
        forms.push_back(Base64Inner(secret, offset));
    std::vector<std::string> kept;
    for (std::string &form : forms)
        if (form.size() >= 4)
            kept.push_back(std::move(form));
    return kept;
}

// What a scan found: empty when no form of any secret is in the text, else the secret, the form and the text around
// it.
inline std::string FindSecret(std::string_view text, const std::vector<std::string> &secrets) {
    for (const std::string &secret : secrets)
        for (const std::string &form : SecretForms(secret)) {
            const size_t at = text.find(form);
            if (at == std::string_view::npos)
                continue;
            const size_t from = at > 160 ? at - 160 : 0;
            return secret + " as " + form + " in ..." + std::string(text.substr(from, at - from + form.size() + 80)) +
                   "...";
        }
    return {};
}

// The bodies of the POST requests in the record of tests/data/workflow/webpeer.py (one JSON line a request), from
// their "body" member on: what an analytics client sent, without the peer's record of the key header.
inline std::vector<std::string> PostedBodies(const std::string &record) {
    std::vector<std::string> bodies;
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);)
        if (line.find(R"("method": "POST")") != std::string::npos && line.find(R"("body")") != std::string::npos)
            bodies.push_back(line.substr(line.find(R"("body")")));
    return bodies;
}

} // namespace xjqtest
