// Web outcomes in words, and raw header text read without copying: the tables are the fixed contract every report
// of a web operation is worded from; the header readers return views into the caller's text.
#include "net/webget.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <iterator>

#include "core/check.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/str.h"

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

constexpr StringTableEntry WebMethodTable[] = {
    {0, "UNKNOWN"}, {1, "GET"}, {2, "POST"}, {3, "PUT"}, {4, "DELETE"}, {5, "HEAD"}, {6, "OPTIONS"},
};

static_assert(std::size(WebErrorNameTable) == 23 && std::size(WebStatusTextTable) == 63 &&
              std::size(WebMethodTable) == 7);

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && StrView_FindNoCase(a, b, 0) == 0;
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
    int64_t v = 0;
    size_t i = 0;
    for (; i < t->size() && Str_IsDigitChar((*t)[i]); ++i) {
        const int digit = (*t)[i] - '0';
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
    std::string_view rest = t->substr(negative ? 1 : 0);
    if (!ReadDigits(&rest, value))
        return false;
    *t = rest;
    if (negative)
        *value = -*value;
    return true;
}

// The text behind a unit marker such as "bytes=": the value must hold it; its first six bytes go and the blanks
// around the rest.
std::optional<std::string_view> RangeSpec(std::string_view value, std::string_view marker) {
    if (StrView_FindNoCase(value, marker, 0) < 0)
        return std::nullopt;
    return TrimBlanks(value.substr(marker.size()));
}

bool HoldsLineBreak(std::string_view t) {
    return t.find_first_of("\r\n") != npos;
}

// The String items of a child joined as key, separator, value (the value alone when keyless), and Boolean items as
// their key; false when a piece holds a line break or a separator, which would change the block when read back.
bool JoinPairs(Dictionary *dict, char keyValueSeparator, char pairSeparator, std::string &out) {
    DictionaryItem *item = nullptr;
    bool firstPair = true;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
        const uint32_t type = Dictionary_GetItemType(dict, item);
        const char *key = nullptr;
        const bool hasKey = Dictionary_GetItemKey(dict, item, &key);
        const bool writes = type == DictionaryType_String || (type == DictionaryType_Boolean && hasKey);
        if (!writes)
            continue;
        const char *text = nullptr;
        size_t length = 0;
        std::string_view value;
        if (type == DictionaryType_String && Dictionary_GetItemValue(dict, item, &text, &length) && text != nullptr)
            value = std::string_view(text, length);
        const std::string_view keyView = hasKey ? std::string_view(key) : std::string_view();
        auto holds = [](std::string_view t, char c) { return c != '\0' && t.find(c) != npos; };
        if (HoldsLineBreak(keyView) || HoldsLineBreak(value) || holds(keyView, pairSeparator) ||
            holds(keyView, keyValueSeparator) || holds(value, pairSeparator))
            return false;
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

std::string WebGet_GetErrorMessage(int32_t errorCode, int32_t errorCodeEx) {
    if (errorCode == WebError_OS)
        return Platform_GetErrorKindName(static_cast<uint32_t>(errorCodeEx));
    if (errorCode == WebError_Network) {
        // A number outside libcurl's codes gets its wording for an unknown code.
        const bool known = errorCodeEx >= 0 && errorCodeEx < static_cast<int32_t>(CURL_LAST);
        return curl_easy_strerror(known ? static_cast<CURLcode>(errorCodeEx) : CURL_LAST);
    }
    const char *text = WebGet_GetStatusText(errorCode);
    return Str_Equal(text, "Unknown") ? WebGet_GetErrorName(errorCode) : text;
}

bool WebGet_HasFailed(int32_t errorCode, int32_t status) {
    return errorCode != 0 || status >= 400;
}

bool WebGet_HasSucceeded(int32_t errorCode, int32_t status) {
    return errorCode == 0 && status >= 200 && status <= 299;
}

// ---- Header text ----

std::string_view WebGet_FindHeaderLine(std::string_view block, std::string_view name) {
    size_t i = 0;
    while (i < block.size()) {
        const size_t end = std::min(block.find_first_of("\r\n", i), block.size());
        const std::string_view line = block.substr(i, end - i);
        if (line.size() > name.size() && line[name.size()] == ':' && EqualNoCase(line.substr(0, name.size()), name))
            return line;
        i = end;
        for (int skipped = 0; skipped < 2 && i < block.size() && IsLineEnd(block[i]); ++skipped)
            ++i;
    }
    return {};
}

WebHeaderPair WebGet_SplitHeaderLine(std::string_view line) {
    line = line.substr(0, line.find("\r\n"));
    while (!line.empty() && IsBlank(line.back()))
        line.remove_suffix(1);
    if (line.size() < 2)
        return {};
    const size_t colon = line.find(':', 1);
    if (colon == npos)
        return {};
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && IsBlank(value.front()))
        value.remove_prefix(1);
    return {line.substr(0, colon), value};
}

std::optional<std::string_view> WebGet_FindHeaderValue(std::string_view block, std::string_view name) {
    const WebHeaderPair pair = WebGet_SplitHeaderLine(WebGet_FindHeaderLine(block, name));
    if (pair.key.empty())
        return std::nullopt;
    return pair.value;
}

WebHeaderPair WebGet_NextHeaderParameter(std::string_view *text, std::string_view *rest, char separator) {
    CHECK_POINTER(text);
    std::string_view t = *text;
    while (!t.empty() && IsBlank(t.front()))
        t.remove_prefix(1);
    *text = t;
    size_t end = 0;
    while (end < t.size() && t[end] != separator && !IsLineEnd(t[end]))
        ++end;
    const std::string_view parameter = t.substr(0, end);
    if (rest != nullptr)
        *rest = end < t.size() ? t.substr(end + 1) : std::string_view();
    if (t.empty())
        return {};
    const size_t equals = parameter.find('=');
    WebHeaderPair pair{parameter.substr(0, equals), {}};
    if (equals != npos) {
        std::string_view value = parameter.substr(equals + 1);
        while (!value.empty() && IsBlank(value.front()))
            value.remove_prefix(1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        pair.value = value;
    }
    return pair;
}

std::optional<std::string_view> WebGet_FindHeaderParameter(std::string_view value, std::string_view key,
                                                           char separator) {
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
    const size_t end = block.find("\r\n");
    if (end == npos || end == 0)
        return {};
    return block.substr(0, end + 2);
}

bool WebGet_ParseStatusCode(std::string_view line, int32_t *code) {
    CHECK_POINTER(code);
    *code = 0;
    const size_t space = line.find(' ');
    if (space == npos)
        return false;
    std::string_view t = line.substr(space + 1);
    int64_t value = 0;
    if (!ReadSigned(&t, &value) || value > INT32_MAX || value < INT32_MIN)
        return false;
    *code = static_cast<int32_t>(value);
    return *code > 99;
}

std::string_view WebGet_GetReasonPhrase(std::string_view line) {
    const size_t first = line.find(' ');
    const size_t second = first == npos ? npos : line.find(' ', first + 1);
    if (second == npos)
        return line.substr(line.size());
    const std::string_view phrase = line.substr(second + 1);
    return phrase.substr(0, phrase.find_first_of("\r\n"));
}

bool WebGet_ParseHeaders(std::string_view block, Dictionary *dict, bool firstLine) {
    CHECK_POINTER(dict);
    size_t i = 0;
    for (size_t end; (end = block.find("\r\n", i)) != npos;) {
        const std::string_view line = block.substr(i, end - i);
        if (firstLine) {
            Dictionary *words = nullptr;
            if (Dictionary_AddList(dict, nullptr, &words, nullptr))
                Dictionary_ParseKeyValues(words, line.data(), line.size(), '\0', ' ');
            firstLine = false;
        } else if (const size_t colon = line.find(':'); colon == npos) {
            Dictionary_AddItem(dict, std::string(line).c_str(), nullptr);
        } else {
            std::string_view name = line.substr(0, colon);
            while (!name.empty() && name.back() == ' ')
                name.remove_suffix(1);
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.remove_prefix(1);
            const std::string key(name);
            Dictionary *cookies = nullptr;
            if (value.empty())
                Dictionary_AddItem(dict, key.c_str(), nullptr);
            else if (EqualNoCase(name, "Cookie") && Dictionary_AddDictionary(dict, key.c_str(), &cookies, nullptr))
                Dictionary_ParseKeyValues(cookies, value.data(), value.size(), '=', ';');
            else
                Dictionary_AddStringN(dict, key.c_str(), value.data(), value.size(), nullptr);
        }
        i = end;
        while (i < block.size() && IsLineEnd(block[i]))
            ++i;
    }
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
        bool sound = !hasKey || !HoldsLineBreak(key);
        Dictionary *child = nullptr;
        const char *value = nullptr;
        size_t length = 0;
        if (first && type == DictionaryType_List && Dictionary_GetItemChild(dict, item, &child))
            sound = sound && JoinPairs(child, '\0', ' ', text);
        else if (type == DictionaryType_String && Dictionary_GetItemValue(dict, item, &value, &length) && value)
            text.assign(value, length);
        else if (type == DictionaryType_Dictionary && Dictionary_GetItemChild(dict, item, &child))
            sound = sound && JoinPairs(child, '=', ';', text);
        first = false;
        // A line break inside an item would let its text pass for further headers or end the block early.
        if (!sound || HoldsLineBreak(text)) {
            LOG_ERROR("WebGet_FormatHeaders: header %s holds a line break or separator; left out",
                      hasKey ? key : "(first line)");
            continue;
        }
        if (hasKey)
            out.append(key).append(": ");
        out += text;
        out += "\r\n";
    }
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
    if (t.empty() || !readTotal())
        return false;
    *start = first;
    *end = last;
    return last >= first;
}

bool WebGet_ParseRange(std::string_view value, int64_t *start, int64_t *end) {
    CHECK_POINTER(start);
    CHECK_POINTER(end);
    *start = 0;
    *end = -1;
    std::optional<std::string_view> ranges = RangeSpec(value, "bytes=");
    if (!ranges || ranges->size() < 2)
        return false;
    std::string_view t = *ranges;
    int64_t first = 0;
    if (!ReadSigned(&t, &first))
        return false;
    *start = first;
    if (t.empty())
        return first < 0;
    if (first < 0 || t.front() != '-')
        return false;
    t.remove_prefix(1);
    if (t.empty())
        return true;
    int64_t last = 0;
    if (!ReadDigits(&t, &last) || (!t.empty() && t.front() != ','))
        return false;
    *end = last;
    return last >= first;
}

ptrdiff_t StrView_FindNoCase(std::string_view view, std::string_view text, size_t start) {
    if (start > view.size())
        return -1;
    if (text.empty())
        return static_cast<ptrdiff_t>(start);
    for (size_t i = start; text.size() <= view.size() - i; ++i) {
        size_t matched = 0;
        while (matched < text.size() && Str_LowerChar(view[i + matched]) == Str_LowerChar(text[matched]))
            ++matched;
        if (matched == text.size())
            return static_cast<ptrdiff_t>(i);
    }
    return -1;
}

ptrdiff_t StrView_FindFirstNotOf(std::string_view view, std::string_view set, size_t start) {
    if (start >= view.size())
        return -1;
    const size_t p = view.find_first_not_of(set, start);
    return p == npos ? -1 : static_cast<ptrdiff_t>(p);
}
