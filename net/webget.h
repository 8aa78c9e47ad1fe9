// The words of web outcomes (own error codes, HTTP status texts, method names) and the readers of raw CR LF header
// text: header lines and values, parameters, status lines, Range and Content-Range values, whole blocks as a
// Dictionary and back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/dictionary.h"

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
// The first and last byte of the block's "Content-Range" (both 0 when absent); false when absent or unreadable.
bool WebGet_ParseContentRange(std::string_view block, int64_t *start, int64_t *end);
// Reads "bytes start-end/total", "bytes start-end/*" and "bytes */total" (start 0, end and total -1 where absent);
// false when the value is none of these or its end lies before its start.
bool WebGet_ParseContentRangeValue(std::string_view value, int64_t *start, int64_t *end, int64_t *total);
// Reads the first range of "bytes=start-end", "bytes=start-" (end -1) or "bytes=-count" (start -count); false when
// unreadable or the end lies before the start.
bool WebGet_ParseRange(std::string_view value, int64_t *start, int64_t *end);

// The first position at or after `start` where `text` occurs, ASCII case ignored; -1 when none. An empty text gives
// `start` (-1 past the end).
ptrdiff_t StrView_FindNoCase(std::string_view view, std::string_view text, size_t start);
// The first position at or after `start` of a byte not in `set`; -1 when none.
ptrdiff_t StrView_FindFirstNotOf(std::string_view view, std::string_view set, size_t start);
