// The web settings every request shares, web outcomes in words, and raw header text read without copying: the
// tables are the fixed contract every report of a web operation is worded from; the header readers return views
// into the caller's text.
#include "net/webget.h"

// Has to stand before the pcre2.h include: it makes the generic PCRE2 names mean the 8-bit
// library, so patterns, URLs and replacements are handled as bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <curl/curl.h>
#include <pcre2.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "core/check.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/strexpand.h"
#include "crypto/auth.h"
#include "crypto/certstorei.h"
#include "net/webshare.h"
#include "net/xcache.h"

namespace {

constexpr size_t npos = std::string_view::npos;

// Names of the own error codes; 992 and 993 stand between 987 and 988 as they always have.
constexpr StringTableEntry WebErrorNameTable[] = {
    {0, "Unknown"},
    {950, "Connect"},
    {954, "BadByteRange"},
    {956, "UserAbort"},
    {959, "SizeLimit"},
    {960, "Compression"},
    {962, "Underflow"},
    {963, "Validation"},
    {964, "OS"},
    {972, "AuthRequestCancel"},
    {976, "InvalidContent"},
    {978, "RangeNotSupported"},
    {979, "HashFailure"},
    {981, "AuthHeaderNotFound"},
    {982, "AuthNotSupported"},
    {985, "RedirectLimit"},
    {986, "HeaderCorrupt"},
    {987, "JSON"},
    {992, "XML"},
    {993, "YAML"},
    {988, "VCDiff"},
    {989, "Storage"},
    {994, "Network"},
};

// The system's own wording of HTTP statuses (not the standard's reason phrases) and of the own codes.
constexpr StringTableEntry WebStatusTextTable[] = {
    {0, "Unknown"},
    {100, "Continue"},
    {101, "Switching protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-authoritative information"},
    {204, "No content"},
    {205, "Reset content"},
    {206, "Partial content"},
    {300, "Multiple choices"},
    {301, "Moved permanently"},
    {302, "Moved temporarily"},
    {303, "See other"},
    {304, "Not modified"},
    {305, "Use proxy"},
    {306, "Unused"},
    {307, "Temporary redirect"},
    {400, "Bad request"},
    {401, "Authorization required"},
    {402, "Payment required"},
    {403, "Forbidden"},
    {404, "Object not found"},
    {405, "Method not allowed"},
    {406, "Not acceptable"},
    {407, "Proxy authorization required"},
    {408, "Request timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length required"},
    {412, "Precondition failed"},
    {413, "Request entity too large"},
    {414, "Request-URI too long"},
    {415, "Unsupported media type"},
    {416, "Requested range not satisfiable"},
    {417, "Expectation failed"},
    {500, "Internal server error"},
    {501, "Not implemented"},
    {502, "Bad gateway"},
    {503, "Service unavailable"},
    {504, "Gateway timeout"},
    {505, "HTTP version not supported"},
    {950, "Unable to connect"},
    {954, "Byte range failure"},
    {956, "User abort"},
    {959, "Exceeded size limit"},
    {960, "Error decompressing content"},
    {962, "Underflow"},
    {963, "Failed validation"},
    {964, "OS error"},
    {972, "Authentication request canceled"},
    {976, "Invalid content"},
    {978, "Range requests not supported"},
    {979, "Hash failure"},
    {981, "Authentication header not found"},
    {982, "Unsupported authentication scheme"},
    {985, "Exceeded redirection limit"},
    {986, "Header corrupt"},
    {987, "JSON error"},
    {988, "Error deflating vcdiff content"},
    {989, "Storage"},
    {990, "Request incomplete"},
    {991, "Retry"},
};

// Read in both directions, number to name by WebGet_GetMethodName and name to number by
// WebGet_GetMethodId, so numbers and names both have to stay unique.
constexpr StringTableEntry WebMethodTable[] = {
    {0, "UNKNOWN"}, {1, "GET"}, {2, "POST"}, {3, "PUT"}, {4, "DELETE"}, {5, "HEAD"}, {6, "OPTIONS"},
};

// Pins the row counts: a row added or lost by accident stops the build until the number here is
// changed too.
static_assert(std::size(WebErrorNameTable) == 23 && std::size(WebStatusTextTable) == 63 &&
              std::size(WebMethodTable) == 7);

// CR and LF are not blanks here, so trimming with it stops at a line break.
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

// The end of the line that starts at `from`: its first CR or LF, or the end of the block. Two memchr calls, as a
// string_view's find_first_of with a set of two looks up the set once per character of the block.
size_t LineEnd(std::string_view block, size_t from) {
    // `from` must not be greater than the block's size, or the remaining length below wraps around
    // to a huge number.
    const char *start = block.data() + from;
    const size_t rest = block.size() - from;
    const void *lf = std::memchr(start, '\n', rest);
    const size_t lfAt = lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - start) : rest;
    // Only a CR in front of the LF can end the line earlier, so the second search stops at the LF.
    // For "ab\r\ncd" from 0 the LF is at 3, the CR at 2, and the result is 2. Without either
    // character both lengths stay at the rest of the block, which gives its end.
    const void *cr = std::memchr(start, '\r', lfAt);
    return from + (cr != nullptr ? static_cast<size_t>(static_cast<const char *>(cr) - start) : lfAt);
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && StringView_FindNoCase(a, b, 0) == 0;
}

std::string_view TrimBlanks(std::string_view t) {
    while (!t.empty() && IsBlank(t.front()))
        t.remove_prefix(1);
    while (!t.empty() && IsBlank(t.back()))
        t.remove_suffix(1);
    return t;
}

// Decimal digits at the front of the text, consumed; false without a digit or when the number leaves 63 bits.
bool ReadDigits(std::string_view *t, int64_t *value) {
    // The text and the value are written only on success, so after a false the caller still has
    // its old position.
    int64_t v = 0;
    size_t i = 0;
    for (; i < t->size() && Str_IsDigitChar((*t)[i]); ++i) {
        const int digit = (*t)[i] - '0';
        // Tested before multiplying, because signed overflow is undefined. With v at
        // 922337203685477580 a next digit 7 gives exactly INT64_MAX and passes; with 8 the bound
        // drops to 922337203685477579 and the number is refused.
        if (v > (INT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    if (i == 0)
        return false;
    t->remove_prefix(i);
    *value = v;
    return true;
}

// ReadDigits after an optional '-'.
bool ReadSigned(std::string_view *t, int64_t *value) {
    const bool negative = !t->empty() && t->front() == '-';
    // Works on a copy, so a lone "-" or a number that is too large leaves the caller's text with
    // its sign still in front.
    std::string_view rest = t->substr(negative ? 1 : 0);
    if (!ReadDigits(&rest, value))
        return false;
    *t = rest;
    // The digits give at most INT64_MAX, so the negation cannot overflow. The price is that
    // INT64_MIN is refused, as its digits alone leave the range.
    if (negative)
        *value = -*value;
    return true;
}

// The text behind a unit marker such as "bytes=": the value must hold it; its first six bytes go and the blanks
// around the rest.
std::optional<std::string_view> RangeSpec(std::string_view value, std::string_view marker) {
    // A value that holds the marker is at least as long as the marker, so the substr below cannot
    // throw. "bytes= 0-99 " with the marker "bytes=" gives "0-99".
    if (StringView_FindNoCase(value, marker, 0) < 0)
        return std::nullopt;
    return TrimBlanks(value.substr(marker.size()));
}

bool HoldsLineBreak(std::string_view t) {
    return t.find_first_of("\r\n") != npos;
}

// The String items of a child joined as key, separator, value (the value alone when keyless), and Boolean items as
// their key; false when a piece holds a line break or a separator, which would change the block when read back.
bool JoinPairs(Dictionary *dict, char keyValueSeparator, char pairSeparator, std::string &out) {
    // With '=' and ';' the strings a "1" and b "2" become "a=1;b=2"; with '\0' and ' ' keyless
    // words become "one two three". On false, `out` may already hold the pieces before the bad
    // one, so the caller has to discard it.
    DictionaryItem *item = nullptr;
    bool firstPair = true;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
        const uint32_t type = Dictionary_GetItemType(dict, item);
        const char *key = nullptr;
        const bool hasKey = Dictionary_GetItemKey(dict, item, &key);
        // Items of other types, and Booleans without a key, are passed over and leave no separator
        // behind.
        const bool writes = type == DictionaryType_String || (type == DictionaryType_Boolean && hasKey);
        if (!writes)
            continue;
        const char *text = nullptr;
        size_t length = 0;
        std::string_view value;
        // A String item without text is still written, with an empty value.
        if (type == DictionaryType_String && Dictionary_GetItemValue(dict, item, &text, &length) && text != nullptr)
            value = std::string_view(text, length);
        const std::string_view keyView = hasKey ? std::string_view(key) : std::string_view();
        // '\0' stands for "no such separator", so the test for it is switched off rather than
        // looking for a zero byte.
        auto holds = [](std::string_view t, char c) { return c != '\0' && t.find(c) != npos; };
        // The key may hold neither separator, the value only not the pair separator: a value such
        // as "ab==" is accepted when '=' parts key and value.
        if (HoldsLineBreak(keyView) || HoldsLineBreak(value) || holds(keyView, pairSeparator) ||
            holds(keyView, keyValueSeparator) || holds(value, pairSeparator))
            return false;
        // Goes in front of each written item but the first, so the text neither begins nor ends
        // with a separator of its own.
        if (!firstPair)
            out += pairSeparator;
        firstPair = false;
        out.append(keyView);
        if (type == DictionaryType_String) {
            if (hasKey && keyValueSeparator != '\0')
                out += keyValueSeparator;
            out.append(value);
        }
    }
    return true;
}

} // namespace

// ---- Words ----

const char *WebGet_GetErrorName(int32_t code) {
    return Str_TableFindName(WebErrorNameTable, code);
}

const char *WebGet_GetStatusText(int32_t code) {
    return Str_TableFindName(WebStatusTextTable, code);
}

const char *WebGet_GetMethodName(int32_t id) {
    return Str_TableFindName(WebMethodTable, id);
}

int32_t WebGet_GetMethodId(std::string_view name) {
    return Str_TableFindValue(WebMethodTable, name);
}

bool WebGet_MethodSendsBody(int32_t method) {
    return method == WebMethod_Post || method == WebMethod_Put;
}

// The meaning of errorCodeEx depends on errorCode: a platform error number for WebError_OS, a
// libcurl code for WebError_Network, and unused for all others.
std::string WebGet_GetErrorMessage(int32_t errorCode, int32_t errorCodeEx) {
    if (errorCode == WebError_OS)
        return Platform_GetErrorKindName(static_cast<uint32_t>(errorCodeEx));
    if (errorCode == WebError_Network) {
        // A number outside libcurl's codes gets its wording for an unknown code.
        const bool known = errorCodeEx >= 0 && errorCodeEx < static_cast<int32_t>(CURL_LAST);
        return curl_easy_strerror(known ? static_cast<CURLcode>(errorCodeEx) : CURL_LAST);
    }
    const char *text = WebGet_GetStatusText(errorCode);
    // "Unknown" from the status table is taken as a code without wording there, and the short
    // error name answers instead. 987 has the text "JSON error", while 992 has a row only in the
    // name table.
    return Str_Equal(text, "Unknown") ? WebGet_GetErrorName(errorCode) : text;
}

// Not the opposite of WebGet_HasSucceeded: with no error and status 302, or status 0 before an
// answer, both return false.
bool WebGet_HasFailed(int32_t errorCode, int32_t status) {
    return errorCode != 0 || status >= 400;
}

bool WebGet_HasSucceeded(int32_t errorCode, int32_t status) {
    return errorCode == 0 && status >= 200 && status <= 299;
}

// ---- Header text ----

std::string_view WebGet_FindHeaderLine(std::string_view block, std::string_view name) {
    // Returns the first matching line without its line break, or an empty view. The scan does not
    // stop at an empty line, so the caller passes the header block alone; an attached body would
    // be searched as well.
    size_t i = 0;
    while (i < block.size()) {
        const size_t end = LineEnd(block, i);
        const std::string_view line = block.substr(i, end - i);
        // The size is compared first, so the index of the colon is inside the line. The colon must
        // follow the name directly: "Age" matches neither "Agent: x" nor "Age : 1".
        if (line.size() > name.size() && line[name.size()] == ':' && EqualNoCase(line.substr(0, name.size()), name))
            return line;
        i = end;
        // Skips at most one CR LF pair, so a following empty line is read as a line of its own. At
        // least one byte goes unless the block has ended, which keeps the outer loop moving.
        for (int skipped = 0; skipped < 2 && i < block.size() && IsLineEnd(block[i]); ++skipped)
            ++i;
    }
    return {};
}

WebHeaderPair WebGet_SplitHeaderLine(std::string_view line) {
    // Anything behind the first CR LF is dropped, so a longer text may be passed; without one the
    // whole text is the line.
    line = line.substr(0, line.find("\r\n"));
    while (!line.empty() && IsBlank(line.back()))
        line.remove_suffix(1);
    if (line.size() < 2)
        return {};
    // The search starts at 1, so a key has at least one character and a leading colon belongs to
    // it: ":status: 200" splits into ":status" and "200". A line without such a colon gives an
    // empty pair.
    const size_t colon = line.find(':', 1);
    if (colon == npos)
        return {};
    // "Expires:" gives the key with an empty value, which WebGet_FindHeaderValue reports as
    // present.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && IsBlank(value.front()))
        value.remove_prefix(1);
    return {line.substr(0, colon), value};
}

std::string WebGet_HideSecretHeaders(std::string_view block) {
    // Walks the block line by line and builds a copy for display; the caller's text is not
    // changed.
    std::string shown;
    shown.reserve(block.size());
    while (!block.empty()) {
        const size_t end = LineEnd(block, 0);
        size_t next = end;
        for (int skipped = 0; skipped < 2 && next < block.size() && IsLineEnd(block[next]); ++skipped)
            ++next;
        const std::string_view line = block.substr(0, end);
        const size_t colon = line.find(':');
        // The whole value is replaced by a fixed mark, so not even its length shows. The name is
        // compared as it stands in front of the first colon.
        if (colon != npos && Output_IsSecretName(line.substr(0, colon))) {
            shown.append(line.substr(0, colon + 1));
            shown.append(" ***");
        } else {
            // The request line's target and the URLs of other headers (Referer, Location) may carry secrets too.
            shown.append(Output_Masked(line));
        }
        // The line break is copied byte for byte, so the copy has the same lines and the same
        // empty line at its end as the block.
        shown.append(block.substr(end, next - end));
        block.remove_prefix(next);
    }
    return shown;
}

std::optional<std::string_view> WebGet_FindHeaderValue(std::string_view block, std::string_view name) {
    const WebHeaderPair pair = WebGet_SplitHeaderLine(WebGet_FindHeaderLine(block, name));
    // Only a missing header has an empty key here. A header without a value gets past this test
    // and gives an empty view, so callers can tell the two apart.
    if (pair.key.empty())
        return std::nullopt;
    return pair.value;
}

WebHeaderPair WebGet_NextHeaderParameter(std::string_view *text, std::string_view *rest, char separator) {
    CHECK_POINTER(text);
    // The local copy lets `text` and `rest` be the same variable, as WebGet_FindHeaderParameter
    // passes them. For "a=1; b=2" with ';' the pair is a and 1, and the rest is " b=2", whose
    // blank the next call removes.
    std::string_view t = *text;
    while (!t.empty() && IsBlank(t.front()))
        t.remove_prefix(1);
    *text = t;
    size_t end = 0;
    // A CR or LF ends the parameter just as the separator does, so a value never runs on into the
    // next header line.
    while (end < t.size() && t[end] != separator && !IsLineEnd(t[end]))
        ++end;
    const std::string_view parameter = t.substr(0, end);
    // Written before the test for an empty text, so the rest is set on every path and a caller's
    // loop comes to its end.
    if (rest != nullptr)
        *rest = end < t.size() ? t.substr(end + 1) : std::string_view();
    if (t.empty())
        return {};
    // Without '=' the whole parameter becomes the key and the value stays empty, as for
    // "no-cache".
    const size_t equals = parameter.find('=');
    WebHeaderPair pair{parameter.substr(0, equals), {}};
    if (equals != npos) {
        std::string_view value = parameter.substr(equals + 1);
        while (!value.empty() && IsBlank(value.front()))
            value.remove_prefix(1);
        // Needs two characters, so that a lone quote is not taken for both the opening and the
        // closing one. Quotes go only as a matching pair: '"x"' gives x, while '"x' stays as it
        // is.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        pair.value = value;
    }
    return pair;
}

std::optional<std::string_view> WebGet_FindHeaderParameter(std::string_view value, std::string_view key,
                                                           char separator) {
    // Each call takes at least one character off a text that is not empty, so the loop ends. The
    // key is compared with regard to case, unlike header names, and the first match wins.
    while (!value.empty()) {
        const WebHeaderPair pair = WebGet_NextHeaderParameter(&value, &value, separator);
        if (pair.key == key)
            return pair.value;
    }
    return std::nullopt;
}

std::string_view WebGet_GetFirstLine(std::string_view block) {
    if (block.size() < 2)
        return {};
    // The returned line keeps its CR LF. A block without a CR LF, or one that begins with it, has
    // no first line and gives an empty view.
    const size_t end = block.find("\r\n");
    if (end == npos || end == 0)
        return {};
    return block.substr(0, end + 2);
}

bool WebGet_ParseStatusCode(std::string_view line, int32_t *code) {
    CHECK_POINTER(code);
    *code = 0;
    // The number behind the first space is read: "HTTP/1.1 404 Not Found" gives 404. What follows
    // the digits is not looked at.
    const size_t space = line.find(' ');
    if (space == npos)
        return false;
    std::string_view t = line.substr(space + 1);
    int64_t value = 0;
    if (!ReadSigned(&t, &value) || value > INT32_MAX || value < INT32_MIN)
        return false;
    *code = static_cast<int32_t>(value);
    // The number is stored even when it is refused: a line with 99 gives false and leaves 99 in
    // *code. There is no upper limit apart from the 32 bits.
    return *code > 99;
}

std::string_view WebGet_GetReasonPhrase(std::string_view line) {
    const size_t first = line.find(' ');
    const size_t second = first == npos ? npos : line.find(' ', first + 1);
    // A line with fewer than two spaces, such as "HTTP/2 200", has no phrase. The empty view
    // points to the line's end rather than to null, so it still lies in the caller's text.
    if (second == npos)
        return line.substr(line.size());
    const std::string_view phrase = line.substr(second + 1);
    return phrase.substr(0, phrase.find_first_of("\r\n"));
}

bool WebGet_ParseHeaders(std::string_view block, Dictionary *dict, bool firstLine) {
    CHECK_POINTER(dict);
    // Header and cookie names may begin with '.' or '#', which a Dictionary in attribute mode takes for an
    // attribute's mark and drops; the names are kept as they are.
    const bool attributes = Dictionary_GetAttributeMode(dict);
    Dictionary_SetAttributeMode(dict, false);
    size_t i = 0;
    // Only lines closed by CR LF are read; a last line without one is ignored.
    for (size_t end; (end = block.find("\r\n", i)) != npos;) {
        const std::string_view line = block.substr(i, end - i);
        // "GET /a HTTP/1.1" becomes a keyless List of its three words, the form
        // WebGet_FormatHeaders expects as the first item.
        if (firstLine) {
            Dictionary *words = nullptr;
            if (Dictionary_AddList(dict, nullptr, &words, nullptr))
                Dictionary_ParseKeyValues(words, line.data(), line.size(), '\0', ' ');
            // Cleared even when the List could not be added, so that the next line is read as a
            // header and not as a second first line.
            firstLine = false;
        } else if (const size_t colon = line.find(':'); colon == npos) {
            // A line without a colon is kept as a key without a value. The copy is needed because
            // a view into the block has no terminating zero.
            Dictionary_AddItem(dict, std::string(line).c_str(), nullptr);
        } else {
            std::string_view name = line.substr(0, colon);
            while (!name.empty() && name.back() == ' ')
                name.remove_suffix(1);
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            const std::string key(name);
            // A Cookie header becomes a child Dictionary with one item for each cookie, split at
            // ';' and '='; other headers stay plain strings. The child gets its own attribute
            // mode, as the setting above is made on the outer Dictionary.
            Dictionary *cookies = nullptr;
            if (value.empty())
                Dictionary_AddItem(dict, key.c_str(), nullptr);
            else if (EqualNoCase(name, "Cookie") && Dictionary_AddDictionary(dict, key.c_str(), &cookies, nullptr) &&
                     Dictionary_SetAttributeMode(cookies, false))
                Dictionary_ParseKeyValues(cookies, value.data(), value.size(), '=', ';');
            else
                Dictionary_AddStringN(dict, key.c_str(), value.data(), value.size(), nullptr);
        }
        i = end;
        // Takes all line breaks in a row, so empty lines produce no items and any text behind them
        // is read as further headers. The caller passes the header block without its body.
        while (i < block.size() && IsLineEnd(block[i]))
            ++i;
    }
    // Gives the caller's Dictionary back the mode it came with; a return added above this line
    // would have to do the same.
    Dictionary_SetAttributeMode(dict, attributes);
    return true;
}

std::string WebGet_FormatHeaders(Dictionary *dict) {
    CHECK_POINTER(dict);
    std::string out;
    DictionaryItem *item = nullptr;
    bool first = true;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
        const uint32_t type = Dictionary_GetItemType(dict, item);
        const char *key = nullptr;
        const bool hasKey = Dictionary_GetItemKey(dict, item, &key);
        std::string text;
        // The key is looked at only when there is one, as a null pointer cannot be made into a
        // string_view.
        bool sound = !hasKey || !HoldsLineBreak(key);
        Dictionary *child = nullptr;
        const char *value = nullptr;
        size_t length = 0;
        // Only the first item may be a List, written as the request or status line with its words
        // joined by spaces. Items of types not handled here keep an empty text, so a keyed one
        // goes out as "Name: ".
        if (first && type == DictionaryType_List && Dictionary_GetItemChild(dict, item, &child))
            sound = sound && JoinPairs(child, '\0', ' ', text);
        else if (type == DictionaryType_String && Dictionary_GetItemValue(dict, item, &value, &length) && value)
            text.assign(value, length);
        else if (type == DictionaryType_Dictionary && Dictionary_GetItemChild(dict, item, &child))
            sound = sound && JoinPairs(child, '=', ';', text);
        // Cleared for a left-out item as well, so a List in second place is never promoted to the
        // first line.
        first = false;
        // A line break inside an item would let its text pass for further headers or end the block early.
        if (!sound || HoldsLineBreak(text)) {
            LOG_ERROR("WebGet_FormatHeaders: header %s holds a line break or separator; left out",
                      hasKey ? key : "(first line)");
            // Only the bad item is dropped; the rest of the block is still written.
            continue;
        }
        if (hasKey)
            out.append(key).append(": ");
        out += text;
        out += "\r\n";
    }
    // The empty line that ends a header block. It is written for an empty Dictionary too, which
    // gives just "\r\n".
    out += "\r\n";
    return out;
}

bool WebGet_ParseContentRange(std::string_view block, int64_t *start, int64_t *end) {
    CHECK_POINTER(start);
    CHECK_POINTER(end);
    *start = 0;
    *end = 0;
    const std::optional<std::string_view> value = WebGet_FindHeaderValue(block, "Content-Range");
    if (!value)
        return false;
    // The total is read and then dropped. With the header missing, start and end stay 0; otherwise
    // WebGet_ParseContentRangeValue sets them, beginning from 0 and -1.
    int64_t total = -1;
    return WebGet_ParseContentRangeValue(*value, start, end, &total);
}

bool WebGet_ParseContentRangeValue(std::string_view value, int64_t *start, int64_t *end, int64_t *total) {
    CHECK_POINTER(start);
    CHECK_POINTER(end);
    CHECK_POINTER(total);
    *start = 0;
    *end = -1;
    *total = -1;
    std::optional<std::string_view> ranges = RangeSpec(value, "bytes ");
    if (!ranges || ranges->size() < 3)
        return false;
    std::string_view t = *ranges;
    // The total: '*' for unknown, else a number; nothing may follow it.
    auto readTotal = [&]() {
        if (t == "*")
            return true;
        int64_t n = 0;
        if (!ReadDigits(&t, &n) || !t.empty())
            return false;
        *total = n;
        return true;
    };
    if (t.substr(0, 2) == "*/") {
        t.remove_prefix(2);
        return readTotal();
    }
    int64_t first = 0;
    int64_t last = 0;
    if (!ReadDigits(&t, &first) || t.empty() || t.front() != '-')
        return false;
    t.remove_prefix(1);
    while (!t.empty() && t.front() == ' ')
        t.remove_prefix(1);
    if (!ReadDigits(&t, &last) || t.empty() || t.front() != '/')
        return false;
    t.remove_prefix(1);
    // Start and end are still at their defaults when the total cannot be read, as they are stored
    // only after this test.
    if (t.empty() || !readTotal())
        return false;
    *start = first;
    *end = last;
    // Both ends are inclusive, so equal numbers mean one byte. A reversed range such as "5-2/10"
    // gives false with its numbers already stored, so the return value has to be checked first.
    return last >= first;
}

bool WebGet_ParseRange(std::string_view value, int64_t *start, int64_t *end) {
    CHECK_POINTER(start);
    CHECK_POINTER(end);
    *start = 0;
    *end = -1;
    std::optional<std::string_view> ranges = RangeSpec(value, "bytes=");
    // Two characters are the shortest useful forms, "0-" and "-5".
    if (!ranges || ranges->size() < 2)
        return false;
    std::string_view t = *ranges;
    int64_t first = 0;
    // Read with a sign, so that "-500", the last 500 bytes, arrives as the start -500 with the end
    // left at -1.
    if (!ReadSigned(&t, &first))
        return false;
    *start = first;
    // With nothing behind the number only the suffix form is complete: "-500" is accepted, while
    // "500" and "-0" are not.
    if (t.empty())
        return first < 0;
    if (first < 0 || t.front() != '-')
        return false;
    t.remove_prefix(1);
    // The open form: "500-" means from byte 500 on, with `end` left at -1.
    if (t.empty())
        return true;
    int64_t last = 0;
    // A comma begins a further range, and only the first one is read: "0-9,20-29" gives 0 and 9.
    if (!ReadDigits(&t, &last) || (!t.empty() && t.front() != ','))
        return false;
    *end = last;
    return last >= first;
}

ptrdiff_t StrView_FindFirstNotOf(std::string_view view, std::string_view set, size_t start) {
    // A start behind the end, or a view holding only characters of the set, gives -1 instead of
    // npos, so callers test the sign.
    if (start >= view.size())
        return -1;
    const size_t p = view.find_first_not_of(set, start);
    return p == npos ? -1 : static_cast<ptrdiff_t>(p);
}

// ---- Web settings ----------------------------------------------------------------------------------------------

namespace {

struct OptionName {
    uint32_t value;
    const char *name;
};

// The nameless 0 row has no effect in either direction: WebGet_FormatOptionNames skips it, and
// parsing it adds no bit.
constexpr OptionName RedirectFlagNames[] = {
    {0, ""},
    {1, "Expand"},
    {2, "Resource"},
};

// The numbers are PCRE2's own compile bits and go to pcre2_compile unchanged. The names are the
// text form of a rule in Dictionaries, so a renamed row would no longer be recognised in a rule
// written with the old name, and its option would silently drop out.
constexpr OptionName RedirectCompileOptionNames[] = {
    {0x1, "AllowEmptyClass"},    {0x2, "AltBSUX"},
    {0x200000, "AltCircumflex"}, {0x400000, "AltVerbNames"},
    {0x80000000, "Anchored"},    {0x8, "Caseless"},
    {0x10, "DollarEndOnly"},     {0x20, "DotAll"},
    {0x40, "DupNames"},          {0x20000000, "EndAnchored"},
    {0x80, "Extended"},          {0x100, "FirstLine"},
    {0x2000000, "Literal"},      {0x200, "MatchUnsetBackRef"},
    {0x400, "MultiLine"},        {0x100000, "NeverBackslashC"},
    {0x2000, "NoAutoCapture"},   {0x4000, "NoAutoPossess"},
    {0x8000, "NoDotStarAnchor"}, {0x10000, "NoStartOptimize"},
    {0x40000, "Ungreedy"},
};

// Kept apart from the compile table because the same name can stand for another bit: "Literal" is
// 0x2000000 there and 0x8000 here, "Extended" 0x80 there and 0x200 here.
constexpr OptionName RedirectSubstituteOptionNames[] = {
    {0x80000000, "Anchored"}, {0x40, "DupNames"},  {0x20000000, "EndAnchored"},  {0x1, "NotBol"},
    {0x2, "NotEol"},          {0x4, "NotEmpty"},   {0x8, "NotEmptyAtStart"},     {0x200, "Extended"},
    {0x100, "Global"},        {0x8000, "Literal"}, {0x20000, "ReplacementOnly"}, {0x800, "UnknownUnset"},
    {0x400, "UnsetEmpty"},
};

static_assert(std::size(RedirectFlagNames) == 3 && std::size(RedirectCompileOptionNames) == 21 &&
              std::size(RedirectSubstituteOptionNames) == 13);
// The tables spell PCRE2's bits as numbers, so a sample of them is compared with the library's
// header at build time, together with the error code that Substitute waits for.
static_assert(PCRE2_CASELESS == 0x8 && PCRE2_ANCHORED == 0x80000000u && PCRE2_SUBSTITUTE_GLOBAL == 0x100 &&
              PCRE2_SUBSTITUTE_REPLACEMENT_ONLY == 0x20000 && PCRE2_ERROR_NOMEMORY == -48);

// The switch has no default, so a table added to the enum can be reported as unhandled by the
// build; a number outside the enum ends at the FATAL.
std::span<const OptionName> OptionTable(RedirectOptionTable table) {
    switch (table) {
    case RedirectOptions_Flags:
        return RedirectFlagNames;
    case RedirectOptions_Compile:
        return RedirectCompileOptionNames;
    case RedirectOptions_Substitute:
        return RedirectSubstituteOptionNames;
    }
    FATAL("Unknown option table (%d)", static_cast<int>(table));
}

const char *const MSG_OVERWRITE_IMMUTABLE = "Attempted to overwrite immutable redirect (%s)";
const char *const MSG_REMOVE_IMMUTABLE = "Attempted to remove immutable redirect (%s)";
// Names that arrive as views have no terminating zero, so "%.*s" takes the length first, and it
// has to be passed as an int.
const char *const MSG_COMPILE_FAILED = "Failed to compile regex redirect (%.*s:%zu) (%d)";
const char *const MSG_COMPILE_OPTIONS = "Compile options out of range for redirect (%.*s) (%lld)";
const char *const MSG_SUBSTITUTE = "Regex substitution %s to %s";
const char *const MSG_SUBSTITUTE_FAILED = "Regex substitution failed (%s) (%d)";
const char *const MSG_ADD_REDIRECT = "Add webget redirect (%s)";
const char *const SYSTEM_AGENT_TEMPLATE =
    "(compatible; {systemName} {systemVersion}; {userISO639LangName}-{userISO3166CountryName})";
// Seconds on the monotonic clock: one hour between two reports for the same address and port.
constexpr double REPORT_INTERVAL = 3600.0;
// The first substitution writes into a buffer this small and learns the length a larger result needs.
constexpr PCRE2_SIZE FIRST_PASS_UNITS = 16;

// Lets the unique_ptr in a rule free the compiled pattern when the rule is replaced, erased or
// cleared.
struct PcreCodeFree {
    void operator()(pcre2_code *code) const { pcre2_code_free(code); }
};

// The pattern, the replacement and the options are kept beside the compiled code so that WriteRule
// can write the rule out again. The code belongs to exactly this pattern and these compile
// options, so they have to be changed together, as WebGet_AddRedirect does.
struct WebGetRedirect {
    std::string name;
    std::string pattern;
    std::string replacement;
    int32_t flags = 0;
    std::unique_ptr<pcre2_code, PcreCodeFree> code;
    uint64_t compileOptions = 0;
    uint64_t substituteOptions = 0;
    // When false, the rule can be neither replaced nor removed by its name; it goes only with
    // WebGet_ClearRedirectsAndMacros or WebGet_Shutdown.
    bool isMutable = false;
};

struct WebGetErrorReport {
    uint32_t address;
    int32_t port;
    // The monotonic time from which the next report for this address and port is let through.
    double next;
};

// rulesLock covers the rules and the macros, reportLock covers the reports; the other members are
// covered by neither.
struct WebGetSettings {
    Class header;
    std::shared_mutex rulesLock;
    // The order of the list is the order in which the rules are applied to a URL.
    std::list<WebGetRedirect> rules;
    Dictionary *macros = nullptr;
    std::mutex reportLock;
    std::vector<WebGetErrorReport> reports;
    // A reference of its own, made by cloning in WebGet_SetCertStore and released when the store
    // is replaced or at shutdown.
    CertStoreInterface *certStore = nullptr;
    std::string systemAgent;
    std::string userAgent;
    bool reuseConnections = true;
    bool verbose = false;
    std::atomic<bool> initialized{false};
    // Shared read-only by every substitution: it bounds the work of one match.
    pcre2_match_context *matchContext = nullptr;
};

WebGetSettings g_webget;
// Kept outside the settings: it may be set before WebGet_Init, and WebGet_Shutdown calls it
// without clearing it, so it also serves a later run.
std::atomic<void (*)()> g_handleRelease{nullptr};

// The settings are a static object, so deleting them through their class header must not free any
// memory and only clears the caller's pointer.
void DeleteNothing(void **object) {
    *object = nullptr;
}

// Names compare without regard to case. The caller holds rulesLock and keeps it for as long as it
// uses the iterator; end() means there is no such rule.
std::list<WebGetRedirect>::iterator FindRule(std::string_view name) {
    return std::find_if(g_webget.rules.begin(), g_webget.rules.end(),
                        [name](const WebGetRedirect &rule) { return EqualNoCase(rule.name, name); });
}

// Web macros and {systemAgent}; asked by the expander for names it does not answer itself.
bool ResolveMacro(void *, const char *name, char *, std::string &value) {
    // Answered before the macros, so a stored macro of this name is never reached.
    if (Str_EqualNoCase(name, "systemAgent")) {
        value = g_webget.systemAgent;
        return true;
    }
    // A shared_mutex must not be locked twice by one thread, so no text may be expanded with this
    // resolver while rulesLock is held. WebGet_ApplyRedirects therefore expands before and after
    // its locked block, never inside it.
    std::shared_lock guard(g_webget.rulesLock);
    const char *text = nullptr;
    if (g_webget.macros == nullptr || !Dictionary_GetStringByKey(g_webget.macros, name, &text))
        return false;
    // Copied while the lock is still held, because the text belongs to the Dictionary and may go
    // when the macro is set again.
    value = text;
    return true;
}

// ResolveMacro with {url}: the URL as it stood after the rewrites (the context). The expander expands a value that
// holds macros again, and that URL holds this very reference: its braces go percent-encoded, as a URL carries them,
// so the value stays the text it was.
bool ResolveUrlMacro(void *context, const char *name, char *argument, std::string &value) {
    // Comes before the stored macros, so {url} always means the rewritten URL here. For the URL
    // "a?u={url}" the value is "a?u=%7Burl%7D", and the expansion ends there instead of going
    // round again.
    if (Str_EqualNoCase(name, "url")) {
        value.clear();
        for (char c : *static_cast<const std::string *>(context)) {
            if (c == '{')
                value += "%7B";
            else if (c == '}')
                value += "%7D";
            else
                value += c;
        }
        return true;
    }
    return ResolveMacro(nullptr, name, argument, value);
}

// One rule into the redirect Dictionary form; the rules lock is held.
void WriteRule(Dictionary *redirects, const WebGetRedirect &rule) {
    // The keys and the option names are the ones WebGet_ApplyRedirectDictionary reads, so a rule
    // written here can be taken in again by another process.
    Dictionary *child = Dictionary_AddChildDictionary(redirects, rule.name.c_str(), nullptr);
    Dictionary_SetStringByKeyN(child, "pattern", rule.pattern.data(), rule.pattern.size());
    Dictionary_SetStringByKeyN(child, "replacement", rule.replacement.data(), rule.replacement.size());
    Dictionary_SetStringByKey(child, "flags",
                              WebGet_FormatOptionNames(RedirectOptions_Flags, (uint32_t)rule.flags).c_str());
    Dictionary_SetStringByKey(child, "compileOptions",
                              WebGet_FormatOptionNames(RedirectOptions_Compile, rule.compileOptions).c_str());
    Dictionary_SetStringByKey(child, "substituteOptions",
                              WebGet_FormatOptionNames(RedirectOptions_Substitute, rule.substituteOptions).c_str());
    Dictionary_SetBooleanByKey(child, "mutable", rule.isMutable);
}

// Rule and macro changes relayed from another process of the program are merged here without firing again; the
// ones made in this process were applied before they were announced.
bool OnRedirectChanged(void *, const char *, const char *, const char *, Dictionary *info) {
    bool remote = false;
    if (info == nullptr || !Dictionary_GetBooleanByKey(info, "isRemote", &remote) || !remote)
        return true;
    Dictionary *child = nullptr;
    // The payload is merged, not mirrored: macros and rules it names are set, and those it lacks
    // stay. An immutable rule here also wins over a relayed one of the same name.
    if (Dictionary_GetDictionaryByKey(info, "macros", &child))
        WebGet_ApplyMacroDictionary(child);
    if (Dictionary_GetDictionaryByKey(info, "redirect", &child))
        WebGet_ApplyRedirectDictionary(child);
    return true;
}

// One substitution of a rule into `output`: the number of replacements, or a negative PCRE2 error.
int Substitute(const WebGetRedirect &rule, const std::string &url, std::string &output) {
    const uint32_t options = static_cast<uint32_t>(rule.substituteOptions);
    PCRE2_UCHAR first[FIRST_PASS_UNITS];
    PCRE2_SIZE length = FIRST_PASS_UNITS;
    const auto *subject = reinterpret_cast<PCRE2_SPTR>(url.data());
    const auto *replacement = reinterpret_cast<PCRE2_SPTR>(rule.replacement.data());
    // The overflow flag makes PCRE2 finish counting when the buffer is full and report the length
    // needed, with room for a closing zero. A result of 10 bytes is done in this pass; one of 40
    // fails with NOMEMORY and sets the length to 41.
    int result = pcre2_substitute(rule.code.get(), subject, url.size(), 0, options | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
                                  nullptr, g_webget.matchContext, replacement, rule.replacement.size(), first, &length);
    if (result >= 0) {
        output.assign(reinterpret_cast<const char *>(first), length);
        return result;
    }
    // Only a full buffer that asks for more room leads to a second pass; other errors, such as a
    // reached match limit, go back to the caller as they are.
    if (result != PCRE2_ERROR_NOMEMORY || length <= FIRST_PASS_UNITS)
        return result;
    // The length reported by the first pass is enough for the same subject, so the overflow flag
    // is left out here. On success `length` becomes the true length without the closing zero; on
    // an error `output` is not written.
    std::vector<PCRE2_UCHAR> grown(length);
    result = pcre2_substitute(rule.code.get(), subject, url.size(), 0, options, nullptr, g_webget.matchContext,
                              replacement, rule.replacement.size(), grown.data(), &length);
    if (result >= 0)
        output.assign(reinterpret_cast<const char *>(grown.data()), length);
    return result;
}

} // namespace

bool WebGet_Init() {
    CHECK_ASSERT(!g_webget.initialized, "WebGet already initialized");
    // Set this early because WebGet_SetCertStore, called below, refuses to work while it is false.
    g_webget.initialized = true;
    Class_Construct(&g_webget.header, WEBGET_CLASS_ID, DeleteNothing);
    Class_TrackInstance(&g_webget.header);
    g_webget.verbose = Debug_IsVerbose("WebGet", 1);
    // WebGet_SetCertStore clones what it is given, so the reference fetched here is handed back
    // right after.
    CertStoreInterface *app = Auth_GetCertStore("app");
    WebGet_SetCertStore(app);
    Auth_ReleaseCertStore(app);
    g_webget.matchContext = pcre2_match_context_create(nullptr);
    CHECK_POINTER(g_webget.matchContext);
    // A pattern that backtracks without end then fails with an error, which WebGet_ApplyRedirects
    // logs before it goes on to the next rule.
    pcre2_set_match_limit(g_webget.matchContext, WEBGET_REDIRECT_MATCH_LIMIT);
    {
        std::unique_lock guard(g_webget.rulesLock);
        g_webget.macros = Dictionary_Create();
        // Setting a macro again then replaces its value, and there is one value for each name.
        Dictionary_SetAllowDuplicates(g_webget.macros, false);
    }
    g_webget.reuseConnections = true;
    // Expanded once without the macro resolver, so stored macros have no influence on it.
    // ResolveMacro hands out the finished text.
    g_webget.systemAgent = Str_Expand(SYSTEM_AGENT_TEMPLATE, nullptr, nullptr);
    NotificationCenter_AddObserver(WEBGET_SENDER, WEBGET_REDIRECT_CHANGED, nullptr, OnRedirectChanged);
    // libcurl's global setup, paired with the curl_global_cleanup in WebGet_Shutdown; it has to
    // run before other libcurl calls.
    curl_global_init(CURL_GLOBAL_ALL);
    return true;
}

bool WebGet_SetHandleRelease(void (*release)()) {
    g_handleRelease.store(release);
    return true;
}

bool WebGet_Shutdown() {
    CHECK_ASSERT(g_webget.initialized, "WebGet not initialized");
    // Goes first, so that a change relayed from another process is not merged into rules that are
    // about to be cleared.
    NotificationCenter_RemoveObserver(WEBGET_SENDER, WEBGET_REDIRECT_CHANGED, nullptr, OnRedirectChanged);
    if (g_webget.certStore != nullptr)
        CertStoreInterface_Release(&g_webget.certStore);
    WebShare_ReleaseCertificates();
    XCache_Release();
    // The certificates, the cache and the release callback come before curl_global_cleanup, as
    // nothing may use libcurl after it.
    if (void (*release)() = g_handleRelease.load())
        release();
    curl_global_cleanup();
    {
        std::unique_lock guard(g_webget.rulesLock);
        g_webget.rules.clear();
        Dictionary_Release(&g_webget.macros);
    }
    {
        std::lock_guard guard(g_webget.reportLock);
        g_webget.reports.clear();
    }
    Class_UntrackInstance(&g_webget.header);
    // From here on the functions that test this flag refuse. It is cleared before the match
    // context is freed, so that no new call of WebGet_ApplyRedirects starts with a freed context.
    g_webget.initialized = false;
    pcre2_match_context_free(g_webget.matchContext);
    g_webget.matchContext = nullptr;
    g_webget.userAgent.clear();
    return true;
}

const char *WebGet_AssertInitialized() {
    CHECK_ASSERT(g_webget.initialized, "WebGet not initialized");
    return g_webget.header.InstanceId;
}

bool WebGet_IsInitialized() {
    return g_webget.initialized;
}

const std::string &WebGet_GetUserAgent() {
    // A reference to the shared string itself: WebGet_SetUserAgent changes what it shows, so a
    // caller that needs a fixed value copies it.
    return g_webget.userAgent;
}

bool WebGet_SetUserAgent(std::string_view userAgent) {
    if (!g_webget.initialized)
        return false;
    g_webget.userAgent.assign(userAgent);
    return true;
}

const std::string &WebGet_GetSystemAgent() {
    return g_webget.systemAgent;
}

bool WebGet_GetReuseConnections() {
    return g_webget.reuseConnections;
}

bool WebGet_SetCertStore(CertStoreInterface *store) {
    if (!g_webget.initialized)
        return false;
    // The old reference goes in any case, so passing null leaves the settings without a store. The
    // caller keeps its own reference to the new one.
    if (g_webget.certStore != nullptr)
        CertStoreInterface_Release(&g_webget.certStore);
    if (store != nullptr)
        g_webget.certStore = CertStoreInterface_Clone(store);
    return true;
}

CertStoreInterface *WebGet_GetCertStore() {
    if (!g_webget.initialized)
        return Auth_GetCertStore("app");
    // The clone is the caller's to release. Null means that no store is set, while before
    // WebGet_Init the "app" store answers directly.
    return g_webget.certStore != nullptr ? CertStoreInterface_Clone(g_webget.certStore) : nullptr;
}

bool WebGet_AllowErrorReport(uint32_t address, int32_t port) {
    const double now = Time_GetMonotonic();
    if (!g_webget.initialized)
        return false;
    std::lock_guard guard(g_webget.reportLock);
    for (WebGetErrorReport &report : g_webget.reports) {
        if (report.address != address || report.port != port)
            continue;
        // A refused report does not move the time on. First asked at 100, the pair is allowed and
        // its next time is 3700; at 3699 it is refused, and at 3700 it is allowed again until
        // 7300.
        if (now < report.next)
            return false;
        report.next = now + REPORT_INTERVAL;
        return true;
    }
    // The first report for an address and port passes at once. Its entry stays until shutdown, so
    // the list grows by one for each distinct pair.
    g_webget.reports.push_back({address, port, now + REPORT_INTERVAL});
    return true;
}

bool WebGet_AddRedirect(std::string_view name, int32_t flags, bool isMutable, std::string_view pattern,
                        std::string_view replacement, int64_t compileOptions, uint64_t substituteOptions) {
    if (!g_webget.initialized)
        return false;
    // Scripts hand over signed numbers; a value PCRE2 cannot take is refused rather than narrowed into other options.
    if (compileOptions < 0 || compileOptions > static_cast<int64_t>(UINT32_MAX)) {
        LOG_WARNING(MSG_COMPILE_OPTIONS, static_cast<int>(name.size()), name.data(),
                    static_cast<long long>(compileOptions));
        return false;
    }
    // Exclusive, because WebGet_ApplyRedirects runs the compiled patterns under the shared lock
    // and the code of a replaced rule is freed below.
    std::unique_lock guard(g_webget.rulesLock);
    auto found = FindRule(name);
    if (found != g_webget.rules.end() && !found->isMutable) {
        LOG_WARNING(MSG_OVERWRITE_IMMUTABLE, found->name.c_str());
        return false;
    }
    int error = 0;
    PCRE2_SIZE offset = 0;
    // Compiled before the rule is touched, so a pattern that does not compile leaves an existing
    // rule of this name working as it was.
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     static_cast<uint32_t>(compileOptions), &error, &offset, nullptr);
    if (code == nullptr) {
        LOG_DEBUG(MSG_COMPILE_FAILED, static_cast<int>(name.size()), name.data(), static_cast<size_t>(offset), error);
        return false;
    }
    // Only a new rule gets a name and goes to the end of the list. A replaced one keeps its place
    // in the order and the spelling of its first name.
    if (found == g_webget.rules.end()) {
        g_webget.rules.emplace_back();
        found = std::prev(g_webget.rules.end());
        found->name.assign(name);
    }
    found->code.reset(code);
    found->pattern.assign(pattern);
    found->replacement.assign(replacement);
    found->flags = flags;
    found->compileOptions = static_cast<uint64_t>(compileOptions);
    found->substituteOptions = substituteOptions;
    found->isMutable = isMutable;
    return true;
}

bool WebGet_AddRedirectRule(std::string_view name, int32_t flags, bool isMutable, std::string_view pattern,
                            std::string_view replacement, int64_t compileOptions, uint64_t substituteOptions) {
    if (!WebGet_AddRedirect(name, flags, isMutable, pattern, replacement, compileOptions, substituteOptions))
        return false;
    // WebGet_AddRedirect has given up rulesLock by now, which matters because the announcement
    // takes it again.
    return WebGet_FireRedirectChanged();
}

bool WebGet_ApplyRedirectDictionary(Dictionary *redirects) {
    CHECK_POINTER(redirects);
    if (Dictionary_GetCount(redirects) == 0)
        return false;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(redirects, &item); more;
         more = Dictionary_GetNextItem(redirects, item, &item)) {
        const char *name = nullptr, *pattern = nullptr, *replacement = nullptr;
        Dictionary *rule = nullptr;
        // An entry without a name, a Dictionary of its own, a pattern or a replacement is skipped,
        // and the others are still read.
        if (!Dictionary_GetItemKey(redirects, item, &name) || !Dictionary_GetItemChild(redirects, item, &rule) ||
            Dictionary_GetItemType(redirects, item) != DictionaryType_Dictionary ||
            !Dictionary_GetStringByKey(rule, "pattern", &pattern) ||
            !Dictionary_GetStringByKey(rule, "replacement", &replacement))
            continue;
        bool isMutable = false;
        Dictionary_GetBooleanByKey(rule, "mutable", &isMutable);
        // A missing key means no options. The names are turned into bits by the table that belongs
        // to the key.
        auto options = [rule](const char *key, RedirectOptionTable table) -> uint64_t {
            const char *text = nullptr;
            return Dictionary_GetStringByKey(rule, key, &text) ? WebGet_ParseOptionNames(table, text) : 0;
        };
        // Each rule stands for itself: one that is refused, for instance because an immutable rule
        // has its name, does not stop the rest.
        if (WebGet_AddRedirect(name, static_cast<int32_t>(options("flags", RedirectOptions_Flags)), isMutable, pattern,
                               replacement, static_cast<int64_t>(options("compileOptions", RedirectOptions_Compile)),
                               options("substituteOptions", RedirectOptions_Substitute)))
            LOG_INFO(MSG_ADD_REDIRECT, name);
    }
    // True means that the Dictionary was not empty, not that a rule was added.
    return true;
}

bool WebGet_LoadRedirects(Dictionary *redirects) {
    if (!WebGet_ApplyRedirectDictionary(redirects))
        return false;
    // One announcement for the whole Dictionary, after all its rules are in.
    return WebGet_FireRedirectChanged();
}

bool WebGet_RemoveRedirect(std::string_view name) {
    if (!g_webget.initialized)
        return false;
    std::unique_lock guard(g_webget.rulesLock);
    auto found = FindRule(name);
    if (found == g_webget.rules.end())
        return false;
    if (!found->isMutable) {
        LOG_WARNING(MSG_REMOVE_IMMUTABLE, std::string(name).c_str());
        return false;
    }
    // Unlike WebGet_AddRedirectRule this announces nothing, and a later announcement would not
    // remove the rule elsewhere, since receivers only merge.
    g_webget.rules.erase(found);
    return true;
}

bool WebGet_GetRedirectDictionary(Dictionary *out) {
    CHECK_POINTER(out);
    if (!g_webget.initialized)
        return false;
    std::unique_lock guard(g_webget.rulesLock);
    for (const WebGetRedirect &rule : g_webget.rules)
        WriteRule(out, rule);
    return true;
}

bool WebGet_StoreMacro(const char *name, std::string_view value) {
    CHECK_POINTER(name);
    if (!g_webget.initialized)
        return false;
    std::unique_lock guard(g_webget.rulesLock);
    // Stores without announcing, which is what merging a relayed change needs; WebGet_SetMacro is
    // the variant that announces.
    return Dictionary_SetStringByKeyN(g_webget.macros, name, value.data(), value.size());
}

bool WebGet_SetMacro(const char *name, std::string_view value) {
    if (!WebGet_StoreMacro(name, value))
        return false;
    return WebGet_FireRedirectChanged();
}

bool WebGet_ApplyMacroDictionary(Dictionary *macros) {
    CHECK_POINTER(macros);
    if (!g_webget.initialized || Dictionary_GetCount(macros) == 0)
        return false;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(macros, &item); more; more = Dictionary_GetNextItem(macros, item, &item)) {
        const char *name = nullptr, *text = nullptr;
        size_t length = 0;
        if (!Dictionary_GetItemKey(macros, item, &name))
            continue;
        // A macro without a readable value is stored as empty text rather than skipped, so its
        // name still resolves.
        if (!Dictionary_GetItemValue(macros, item, &text, &length))
            text = "", length = 0;
        WebGet_StoreMacro(name, std::string_view(text, length));
    }
    return true;
}

bool WebGet_LoadMacros(Dictionary *macros) {
    if (!WebGet_ApplyMacroDictionary(macros))
        return false;
    return WebGet_FireRedirectChanged();
}

bool WebGet_RemoveMacro(const char *name) {
    CHECK_POINTER(name);
    if (!g_webget.initialized)
        return false;
    std::unique_lock guard(g_webget.rulesLock);
    return Dictionary_RemoveKey(g_webget.macros, name);
}

bool WebGet_ClearRedirectsAndMacros() {
    if (!g_webget.initialized)
        return false;
    std::unique_lock guard(g_webget.rulesLock);
    // Takes the immutable rules as well, and like the single removals it announces nothing.
    g_webget.rules.clear();
    Dictionary_Clear(g_webget.macros);
    return true;
}

bool WebGet_FireRedirectChanged() {
    if (!g_webget.initialized)
        return false;
    Dictionary *payload = Dictionary_Create();
    Dictionary *macros = Dictionary_AddChildDictionary(payload, "macros", nullptr);
    Dictionary *redirects = Dictionary_AddChildDictionary(payload, "redirect", nullptr);
    {
        // The payload is a full copy of all macros and rules, not just the last change. It is
        // built under the lock, so the two parts belong to the same moment.
        std::unique_lock guard(g_webget.rulesLock);
        Dictionary_Merge(macros, g_webget.macros, DictionaryMerge_Overwrite);
        for (const WebGetRedirect &rule : g_webget.rules)
            WriteRule(redirects, rule);
    }
    // Fired after the lock is released, since an observer may call back into functions that take
    // rulesLock. The payload carries no "isRemote", so OnRedirectChanged ignores it in this
    // process.
    NotificationCenter_Fire(WEBGET_SENDER, WEBGET_REDIRECT_CHANGED, nullptr, payload);
    Dictionary_Release(&payload);
    return true;
}

bool WebGet_ApplyRedirects(int32_t requestFlags, std::string *url) {
    CHECK_POINTER(url);
    if (!g_webget.initialized)
        return false;
    const bool expand = (requestFlags & RedirectFlag_Expand) != 0;
    // Expansion leaves a text without a brace as it is: such a text is not copied through it.
    if (expand && url->find('{') != std::string::npos)
        *url = WebGet_ExpandMacros(*url);
    bool rewritten = false;
    {
        // Shared, so several requests can rewrite at once while changes to the rules wait. The
        // block ends before the second expansion, which takes the same lock in ResolveMacro.
        std::shared_lock guard(g_webget.rulesLock);
        std::string output;
        for (const WebGetRedirect &rule : g_webget.rules) {
            // The Resource flag must be equal on both sides: resource rules see only resource
            // requests, and the other rules only the other requests.
            if ((rule.flags & RedirectFlag_Resource) != (requestFlags & RedirectFlag_Resource))
                continue;
            // Each rule works on the result of the rules before it, so their order matters: after
            // "a" to "b", a rule from "b" to "c" turns "a" into "c".
            const int result = Substitute(rule, *url, output);
            if (result < 0) {
                // A failed rule is passed over and leaves the URL as the earlier rules made it.
                LOG_DEBUG(MSG_SUBSTITUTE_FAILED, rule.name.c_str(), result);
            } else if (result > 0) {
                if (g_webget.verbose)
                    LOG_DEBUG(MSG_SUBSTITUTE, Output_Url(*url).c_str(), Output_Url(output).c_str());
                // Only a real replacement takes over the output; with a result of 0 the URL stays
                // untouched. The swap leaves the old buffer to the next rule.
                url->swap(output);
                rewritten = true;
            }
        }
    }
    // A replacement may have brought in new macros, among them {url}, so the text is expanded
    // again; without a rewrite the first expansion was enough.
    if (rewritten && expand) {
        std::string asRewritten = *url;
        *url = Str_Expand(asRewritten, &asRewritten, ResolveUrlMacro);
    }
    // Tells only whether a rule matched: when nothing but macros were expanded the URL has changed
    // and the result is still false.
    return rewritten;
}

std::string WebGet_RedirectUrl(int32_t requestFlags, std::string_view url) {
    std::string copy(url);
    WebGet_ApplyRedirects(requestFlags, &copy);
    return copy;
}

std::string WebGet_ExpandMacros(std::string_view text) {
    // Takes rulesLock shared for each macro it looks up, so it must not be called with that lock
    // held.
    return Str_Expand(text, nullptr, ResolveMacro);
}

uint64_t WebGet_ParseOptionNames(RedirectOptionTable table, std::string_view text) {
    uint64_t options = 0;
    for (std::string_view name : Str_Split(text, ',')) {
        name = TrimBlanks(name);
        for (const OptionName &row : OptionTable(table)) {
            // "Caseless, DotAll" from the compile table gives 0x8 | 0x20 = 0x28. Case does not
            // matter, and a name the table lacks adds nothing and raises no error.
            if (EqualNoCase(row.name, name))
                options |= row.value;
        }
    }
    return options;
}

std::string WebGet_FormatOptionNames(RedirectOptionTable table, uint64_t options) {
    std::string text;
    for (const OptionName &row : OptionTable(table)) {
        // A row of 0 would match every number, so it is left out. 0x28 in the compile table gives
        // "Caseless, DotAll", in the order of the rows; a bit without a row does not appear in the
        // text.
        if (row.value == 0 || (options & row.value) != row.value)
            continue;
        if (!text.empty())
            text += ", ";
        text += row.name;
    }
    return text;
}
