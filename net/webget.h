// The process-wide web settings (user agent, web macros, redirect rules, the store that checks signed web content,
// the connection-error report filter), the words of web outcomes (own error codes, HTTP status texts, method names)
// and the readers of raw CR LF header text: header lines and values, parameters, status lines, Range and
// Content-Range values, whole blocks as a Dictionary and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/dictionary.h"

struct CertStoreInterface;

// ---- The web error pair: errorCode (0, an HTTP status from 100 to 599, or an own code below) and errorCodeEx ----

enum WebErrorCode : int32_t {
    WebError_None = 0,
    WebError_Connect = 950,
    WebError_BadByteRange = 954,
    WebError_UserAbort = 956,
    WebError_SizeLimit = 959,
    WebError_Compression = 960,
    WebError_Underflow = 962,
    WebError_Validation = 963,
    WebError_OS = 964, // errorCodeEx: the OS error number
    WebError_AuthRequestCancel = 972,
    WebError_InvalidContent = 976,
    WebError_RangeNotSupported = 978,
    WebError_HashFailure = 979,
    WebError_AuthHeaderNotFound = 981,
    WebError_AuthNotSupported = 982,
    WebError_RedirectLimit = 985,
    WebError_HeaderCorrupt = 986,
    WebError_JSON = 987,
    WebError_VCDiff = 988,
    WebError_Storage = 989,
    WebError_RequestIncomplete = 990,
    WebError_Retry = 991,
    WebError_XML = 992,
    WebError_YAML = 993,
    WebError_Network = 994, // errorCodeEx: the libcurl result code
};

enum WebMethod : int32_t {
    WebMethod_Unknown = 0,
    WebMethod_Get = 1,
    WebMethod_Post = 2,
    WebMethod_Put = 3,
    WebMethod_Delete = 4,
    WebMethod_Head = 5,
    WebMethod_Options = 6,
};

// The name of an own error code; "Unknown" when it has none.
const char *WebGet_GetErrorName(int32_t code);
// The text of an HTTP status or own error code; "Unknown" when it has none.
const char *WebGet_GetStatusText(int32_t code);
// The name of a method id; "UNKNOWN" when it has none.
const char *WebGet_GetMethodName(int32_t id);
// The id of a method name (ignoring case); 0 when it has none.
int32_t WebGet_GetMethodId(std::string_view name);
// Whether a request of this method sends its body (POST and PUT); the others send none even when one is set.
bool WebGet_MethodSendsBody(int32_t method);
// The one-line wording of an error pair for users and logs: the OS error kind for 964, libcurl's message for 994,
// else the status text or, when that is unknown, the error name.
std::string WebGet_GetErrorMessage(int32_t errorCode, int32_t errorCodeEx);
// Whether a finished request failed: an error code, or none and an HTTP status of 400 or more.
bool WebGet_HasFailed(int32_t errorCode, int32_t status);
// Whether a finished request succeeded: no error code and a status from 200 to 299.
bool WebGet_HasSucceeded(int32_t errorCode, int32_t status);

// ---- Header text (lines separated by CR LF, the first one the request or status line) ----
// Results are views into the caller's text. Malformed input gives the absent result, an empty view or false.

// A header's key and value.
struct WebHeaderPair {
    std::string_view key;
    std::string_view value;
};

// The whole first line named `name` (ignoring case, the ':' right behind the name), without its line end; empty
// when there is none.
std::string_view WebGet_FindHeaderLine(std::string_view block, std::string_view name);
// The name before the first ':' and the value behind it (leading and trailing blanks dropped); both empty without a
// ':'.
WebHeaderPair WebGet_SplitHeaderLine(std::string_view line);
// The value of the first header named `name`; none when the block has no such line.
std::optional<std::string_view> WebGet_FindHeaderValue(std::string_view block, std::string_view name);
// The next key[=value] parameter of `*text` (leading blanks skipped in place), ending at the separator, CR or LF;
// `rest` (may be null, may be `text`) receives what follows that byte. Matching quotes around a value are dropped.
WebHeaderPair WebGet_NextHeaderParameter(std::string_view *text, std::string_view *rest, char separator);
// The value of the first parameter whose key equals `key` (case matters); none when absent.
std::optional<std::string_view> WebGet_FindHeaderParameter(std::string_view value, std::string_view key,
                                                           char separator);
// The first line with its CR LF; empty when the block has no CR LF after its first byte.
std::string_view WebGet_GetFirstLine(std::string_view block);
// The status code after the line's first space; true when it is 100 or more (code 0 when unreadable).
bool WebGet_ParseStatusCode(std::string_view line, int32_t *code);
// The reason phrase: the line after its second space, to its end; empty when there is no second space.
std::string_view WebGet_GetReasonPhrase(std::string_view line);
// Appends the block's lines to the dictionary: the first line (when asked) as a keyless List of its words, each
// header as a String item under its name, a "Cookie" header as a Dictionary of its pairs. True.
bool WebGet_ParseHeaders(std::string_view block, Dictionary *dict, bool firstLine);
// The dictionary written back as a header block ending in an empty line; an item whose text would break its line
// (CR or LF in a key or value) is left out and logged.
std::string WebGet_FormatHeaders(Dictionary *dict);
// The block for logs and dumps: the values of headers with a secret name (Output_IsSecretName: Authorization,
// Cookie, X-Api-Key, ...) written as "***", the other lines as Output_Text shows them, the line ends as they were.
std::string WebGet_HideSecretHeaders(std::string_view block);

// The first and last byte of the block's "Content-Range" (both 0 when absent); false when absent or unreadable.
bool WebGet_ParseContentRange(std::string_view block, int64_t *start, int64_t *end);
// Reads "bytes start-end/total", "bytes start-end/*" and "bytes */total" (start 0, end and total -1 where absent);
// false when the value is none of these or its end lies before its start.
bool WebGet_ParseContentRangeValue(std::string_view value, int64_t *start, int64_t *end, int64_t *total);
// Reads the first range of "bytes=start-end", "bytes=start-" (end -1) or "bytes=-count" (start -count); false when
// unreadable or the end lies before the start.
bool WebGet_ParseRange(std::string_view value, int64_t *start, int64_t *end);

// The first position at or after `start` of a byte not in `set`; -1 when none.
ptrdiff_t StrView_FindFirstNotOf(std::string_view view, std::string_view set, size_t start);

// ---- Web settings: one process-wide instance between WebGet_Init and WebGet_Shutdown ----
// Operations marked "requires initialised" return false (and change nothing) outside that span.

constexpr uint32_t WEBGET_CLASS_ID = 0x189f2056;

// The notification that announces rule and macro changes: payload {"macros": {...}, "redirect": {...}}, with
// "isRemote" true when relayed from another process of the program.
constexpr const char *WEBGET_SENDER = "WebGet";
constexpr const char *WEBGET_REDIRECT_CHANGED = "RedirectChanged";

// Rule flags and request flags of WebGet_ApplyRedirects. A rule applies to a request when both agree on Resource.
enum RedirectFlag : int32_t {
    RedirectFlag_None = 0,
    RedirectFlag_Expand = 1,   // request: expand web macros before the rewrite and, after one, again with {url}
    RedirectFlag_Resource = 2, // the rule or request concerns a web view's resource requests
};

// The option name tables: rule flags, PCRE2 compile options and PCRE2 substitute options.
enum RedirectOptionTable : int32_t {
    RedirectOptions_Flags = 0,
    RedirectOptions_Compile = 1,
    RedirectOptions_Substitute = 2,
};

// Each PCRE2 substitution may spend at most this many match steps; a rule that passes it fails for that URL.
constexpr uint32_t WEBGET_REDIRECT_MATCH_LIMIT = 1000000;

// Starts the settings: tracked instance id, the "app" certificate store, macro set, system agent, the "RedirectChanged"
// observer and libcurl's global state. Main thread, after the notification center. Fatal when called twice; true.
bool WebGet_Init();
// Ends them in reverse; rules, macros, reports and the user agent are dropped. Fatal when not initialised; true.
bool WebGet_Shutdown();
// Sets what WebGet_Shutdown calls before libcurl's global state ends, so that the holder of kept transfer handles
// frees them first (null: nothing); true. The request layer sets it when it first keeps a handle.
bool WebGet_SetHandleRelease(void (*release)());
// The instance id of the settings (the id of the script object); fatal when not initialised.
const char *WebGet_AssertInitialized();
// Whether the settings are initialised.
bool WebGet_IsInitialized();

// The user agent sent with every request; empty: none is sent.
const std::string &WebGet_GetUserAgent();
// Replaces the user agent; requires initialised.
bool WebGet_SetUserAgent(std::string_view userAgent);
// "(compatible; <system> <version>; <language>-<country>)", fixed by WebGet_Init; configurations embed it through
// the macro {systemAgent}.
const std::string &WebGet_GetSystemAgent();
// Whether web requests may reuse connections (always true).
bool WebGet_GetReuseConnections();
// Holds a new reference to the store (null: none) in place of the held one; requires initialised.
bool WebGet_SetCertStore(CertStoreInterface *store);
// A new reference to the held store (the caller releases it), null when none is held; while not initialised the
// "app" store of the authentication settings.
CertStoreInterface *WebGet_GetCertStore();

// Whether a failed connection to the IPv4 address and port may be reported: true at most once an hour per pair;
// false when not initialised.
bool WebGet_AllowErrorReport(uint32_t address, int32_t port);

// Adds a rule, or updates the mutable rule of that name (ASCII case ignored) in place. False when not initialised,
// when the named rule is immutable, when the compile options do not fit 32 unsigned bits or when the pattern does
// not compile; the rule list is then unchanged. Only the low 32 bits of the substitute options are used.
bool WebGet_AddRedirect(std::string_view name, int32_t flags, bool isMutable, std::string_view pattern,
                        std::string_view replacement, int64_t compileOptions, uint64_t substituteOptions);
// WebGet_AddRedirect, then "RedirectChanged" when the rule was added.
bool WebGet_AddRedirectRule(std::string_view name, int32_t flags, bool isMutable, std::string_view pattern,
                            std::string_view replacement, int64_t compileOptions, uint64_t substituteOptions);
// Adds each rule of a redirect Dictionary (name -> {"pattern", "replacement", "flags", "compileOptions",
// "substituteOptions", "mutable"}); items without name, pattern or replacement are skipped. False only when empty.
bool WebGet_ApplyRedirectDictionary(Dictionary *redirects);
// WebGet_ApplyRedirectDictionary, then "RedirectChanged" when the Dictionary had an item; false when it had none.
bool WebGet_LoadRedirects(Dictionary *redirects);
// Removes a mutable rule by name (ASCII case ignored); false when not initialised, absent or immutable.
bool WebGet_RemoveRedirect(std::string_view name);
// Writes every rule, in order, into the Dictionary in the redirect Dictionary form; requires initialised.
bool WebGet_GetRedirectDictionary(Dictionary *out);

// Sets the web macro name to the value; requires initialised.
bool WebGet_StoreMacro(const char *name, std::string_view value);
// WebGet_StoreMacro, then "RedirectChanged".
bool WebGet_SetMacro(const char *name, std::string_view value);
// Stores every keyed item of the Dictionary as a macro (its value text); false when empty or not initialised.
bool WebGet_ApplyMacroDictionary(Dictionary *macros);
// WebGet_ApplyMacroDictionary, then "RedirectChanged" when the Dictionary had an item.
bool WebGet_LoadMacros(Dictionary *macros);
// Removes a web macro; false when not initialised or absent.
bool WebGet_RemoveMacro(const char *name);
// Removes every rule, immutable ones too, and every macro; requires initialised.
bool WebGet_ClearRedirectsAndMacros();
// Fires "RedirectChanged" with the current rules and macros; false when not initialised.
bool WebGet_FireRedirectChanged();

// Rewrites the URL in place by every rule whose Resource flag equals the request's, in order, each seeing the
// previous one's output; with Expand, macros are expanded before and, after a rewrite, again with {url}. A rule whose
// substitution fails leaves the URL as it was. True when a rule rewrote it; false (URL untouched) when not
// initialised.
bool WebGet_ApplyRedirects(int32_t requestFlags, std::string *url);
// A copy of the URL passed through WebGet_ApplyRedirects.
std::string WebGet_RedirectUrl(int32_t requestFlags, std::string_view url);
// The text with its {macros} expanded, web macros and {systemAgent} included.
std::string WebGet_ExpandMacros(std::string_view text);

// The bit set of a comma-separated list of option names (blanks trimmed, ASCII case ignored, unknown names ignored).
uint64_t WebGet_ParseOptionNames(RedirectOptionTable table, std::string_view text);
// The names of the set options in table order, joined by ", "; "" for none.
std::string WebGet_FormatOptionNames(RedirectOptionTable table, uint64_t options);
