// The one rule for what is a secret in the text the system writes out (log lines, dumps, task statuses, analytics
// events, printed configurations), and the functions that show such values as "***" while keeping every name.
#pragma once

#include <string>
#include <string_view>

// URL parsing lives in the web tier, which fills this table at start; before that (and in programs without it) a
// plain reading stands in: the user info behind "://" up to the last '@' of the authority, and "%XX" decoding.
struct RedactUrlOps {
    // The user info of a URL as URL_GetUserInfo reads it; empty when there is none.
    std::string_view (*getUserInfo)(std::string_view url);
    // The percent-decoded text as URL_Decode gives it.
    std::string (*decode)(std::string_view text);
};
// Installs the table (kept, not copied); true.
bool Redact_SetUrlOps(const RedactUrlOps *ops);

// What stands in place of a secret value.
constexpr const char *REDACT_MASK = "***";

// Whether a name (an option, a key, a header, a form field, a query parameter) names a secret: it holds "password",
// "passwd", "secret", "token", "auth", "cookie" or "credential" anywhere, or "key"/"keys" not followed by a
// lower-case letter ("apiKey", "api-key", "privatekey", but not "keyboard" or "keyword"), ASCII case ignored.
bool Redact_IsSecretName(std::string_view name);
// The name of an option word behind its one or two dashes, up to an '=' ("password" of "--password=x" and of
// "-password"); empty for a word that is no option.
std::string_view Redact_OptionName(std::string_view word);

// A URL with its user info masked (the password after the user name's ':', all of it without one; the user info
// runs to the last '@' before the first '/', '?' or '#', as a connecting client reads it) and the values of
// secret-named parameters of its query and fragment masked.
std::string Redact_Url(std::string_view url, std::string_view mask = REDACT_MASK);

// A form body or query text ("name=value&...", a leading '?' or '#' kept) with secret-named fields masked. Both
// take another mask for formats that name their own.
std::string Redact_Form(std::string_view pairs, std::string_view mask = REDACT_MASK);

// A command line, a log line or a string value, word by word (blanks separate words, quotes hold them together and
// are kept): the values of secret-named options in both forms `--name=value` and `--name value` (one or two dashes),
// of `name=value` words and of `name = value` (a changed setting: the '=' a word of its own) masked, the rest of a header line "Name: value" with a secret name masked, and every URL
// (or path with a query) as Redact_Url gives it.
std::string Redact_Text(std::string_view text);

// A document reader's trace of one scalar at a path of names ("start\\value"): "***" when a name on the path is a
// secret name, when the scalar is the "value" of a pair (`key: DB_PASSWORD`, `value: ...`), whose name the trace
// showed on another line, or when it follows a secret `--name` scalar at the same path (a list of arguments);
// a scalar of base64 (a body handed over encoded) is shown by its size; else the scalar as Redact_Text gives it.
// `optionPath` is the reader's: the path of such a `--name`, else empty.
std::string Redact_PathValue(std::string_view path, std::string_view value, std::string &optionPath);
