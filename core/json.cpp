// JSON text for a Dictionary. The reader is an explicit machine of modes with a 32-level stack that keeps all of its
// state in the Json record, so it can stop and resume anywhere; the writer streams straight into its target.
#include "core/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>
#include <sstream>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/bufstream.h"
#include "core/check.h"
#include "core/file.h"
#include "core/log.h"
#include "core/nullstream.h"
#include "core/output.h"
#include "core/str.h"
#include "core/streamview.h"
#include "core/strformat.h"
#include "core/strw.h"

namespace {

constexpr const char *kErrorNames[] = {
    "Unknown", "ZeroLength", "UnknownLength",   "Type",         "FieldType", "String", "Integer",
    "Boolean", "Null",       "DecodeSignature", "Authenticate", "Build",
};

constexpr uint32_t kItemTypeOfMode[] = {
    DictionaryType_Unknown, DictionaryType_String,  DictionaryType_Float64, DictionaryType_Dictionary,
    DictionaryType_List,    DictionaryType_Boolean, DictionaryType_Null,
};

// Node lines of the reader are written from this verbose level of "JSON" on.
constexpr int32_t kTraceLevel = 9;

Json *Checked(Json *json) {
    CHECK_POINTER(json);
    return json;
}

// ---- Writer ---------------------------------------------------------------------------------------------------------

// Collects the text in a fixed block and hands it to the output stream a block at a time: a std::ostream over a
// Stream has no buffer of its own, and one call per byte would dominate the writing.
class Writer {
public:
    explicit Writer(std::ostream &out) : out_(out) {}
    ~Writer() { Flush(); }

    void Put(char c) {
        if (used_ == sizeof(buffer_))
            Flush();
        buffer_[used_++] = c;
    }

    void Put(const char *text, size_t length) {
        if (length > sizeof(buffer_) - used_) {
            Flush();
            if (length > sizeof(buffer_)) {
                if (out_.good())
                    out_.write(text, (std::streamsize)length);
                return;
            }
        }
        memcpy(buffer_ + used_, text, length);
        used_ += length;
    }

    void Put(std::string_view text) { Put(text.data(), text.size()); }

    void Spaces(int32_t count) {
        while (count > 0) {
            static const char kBlanks[] = "                                                                ";
            int32_t n = std::min<int32_t>(count, (int32_t)sizeof(kBlanks) - 1);
            Put(kBlanks, (size_t)n);
            count -= n;
        }
    }

    void Flush() {
        if (used_ > 0 && out_.good())
            out_.write(buffer_, (std::streamsize)used_);
        used_ = 0;
    }

    // Writes what was collected, then puts the output stream into its failed state.
    void Fail() {
        Flush();
        out_.setstate(std::ios::failbit);
    }

    bool Good() const { return out_.good(); }

private:
    std::ostream &out_;
    size_t used_ = 0;
    char buffer_[16384];
};

void PutEscape(Writer &writer, const char *prefix, uint32_t value, int digits) {
    static const char kHex[] = "0123456789ABCDEF";
    char text[8];
    size_t n = strlen(prefix);
    memcpy(text, prefix, n);
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        text[n++] = kHex[(value >> shift) & 0xF];
    writer.Put(text, n);
}

// The code point of a surrogate encoded as a three-byte sequence at the bytes; 0 when they hold none.
uint32_t EncodedSurrogate(const uint8_t *p, size_t available) {
    if (available < 3 || p[0] != 0xED || p[1] < 0xA0 || p[1] > 0xBF || (p[2] & 0xC0) != 0x80)
        return 0;
    return 0xD000u | ((uint32_t)(p[1] & 0x3F) << 6) | (p[2] & 0x3Fu);
}

// Escapes a key or String value. Control characters become "\u00XX" and the characters that are no text (C1
// controls but U+0085, U+FFFE, U+FFFF) "\uXXXX", both valid JSON, as is "\uD800" for a lone encoded surrogate; a
// byte that starts no UTF-8 sequence becomes "\xHH", which the reader turns back into that byte, so any bytes
// survive a round trip.
void PutEscaped(Writer &writer, const char *text, size_t length) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text);
    const uint8_t *end = p + length;
    bool afterHighSurrogate = false;
    while (p < end) {
        const uint8_t *run = p;
        while (p < end && *p >= 0x20 && *p < 0x7F && *p != '"' && *p != '\\')
            ++p;
        if (p > run) {
            writer.Put(reinterpret_cast<const char *>(run), (size_t)(p - run));
            afterHighSurrogate = false;
        }
        if (p == end)
            break;
        const bool joinsHigh = afterHighSurrogate;
        afterHighSurrogate = false;
        uint8_t c = *p;
        switch (c) {
        case '"':
            writer.Put("\\\"", 2);
            ++p;
            continue;
        case '\\':
            writer.Put("\\\\", 2);
            ++p;
            continue;
        case '\b':
            writer.Put("\\b", 2);
            ++p;
            continue;
        case '\t':
            writer.Put("\\t", 2);
            ++p;
            continue;
        case '\n':
            writer.Put("\\n", 2);
            ++p;
            continue;
        case '\f':
            writer.Put("\\f", 2);
            ++p;
            continue;
        case '\r':
            writer.Put("\\r", 2);
            ++p;
            continue;
        default:
            break;
        }
        if (c < 0x80) {
            PutEscape(writer, "\\u00", c, 2);
            ++p;
            continue;
        }
        uint32_t cp = 0;
        size_t n = StrW_DecodeUtf8Strict(p, (size_t)(end - p), &cp);
        if (n == 0) {
            // A lone surrogate (what the reader makes of an unpaired "\\uD800") goes back as its escape. A low half
            // right after a high one would join it on reading, so that one stays bytes.
            const uint32_t surrogate = EncodedSurrogate(p, (size_t)(end - p));
            if (surrogate != 0 && !(surrogate >= 0xDC00 && joinsHigh)) {
                PutEscape(writer, "\\u", surrogate, 4);
                afterHighSurrogate = surrogate < 0xDC00;
                p += 3;
                continue;
            }
            PutEscape(writer, "\\x", c, 2);
            ++p;
            continue;
        }
        bool text = !((cp >= 0x80 && cp <= 0x9F && cp != 0x85) || cp == 0xFFFE || cp == 0xFFFF);
        if (text)
            writer.Put(reinterpret_cast<const char *>(p), n);
        else
            PutEscape(writer, "\\u", cp, 4);
        p += n;
    }
}

// The digits at text[i], as many as there are; the position after them.
size_t SkipDigits(std::string_view text, size_t i) {
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    return i;
}

// Whether the text is a number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view text) {
    size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
    size_t digits = SkipDigits(text, i);
    if (digits == i || (text[i] == '0' && digits > i + 1))
        return false;
    i = digits;
    if (i < text.size() && text[i] == '.') {
        digits = SkipDigits(text, i + 1);
        if (digits == i + 1)
            return false;
        i = digits;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        digits = SkipDigits(text, i);
        if (digits == i)
            return false;
        i = digits;
    }
    return i == text.size();
}

// The JSON number of a number text that other readers take (YAML's "0x1F", "0o17", "+1", ".5", "5.", "007"; the
// lenient reader's "+1" and ".123"), digit for digit where it can be; false when the text has no value as a number.
bool ToJsonNumber(std::string_view text, std::string *out) {
    out->clear();
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (negative)
        out->push_back('-');
    if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'o')) {
        const int base = text[i + 1] == 'x' ? 16 : 8;
        uint64_t value = 0;
        double wide = 0; // takes over past 64 bits
        bool overflow = false;
        for (i += 2; i < text.size(); ++i) {
            const int digit = Str_HexDigitValue(text[i]);
            if (digit < 0 || digit >= base)
                return false;
            overflow = overflow || value > (UINT64_MAX - (uint64_t)digit) / (uint64_t)base;
            value = value * (uint64_t)base + (uint64_t)digit;
            wide = wide * base + digit;
        }
        if (!overflow) {
            out->append(std::to_string(value));
            return true;
        }
        if (!std::isfinite(wide))
            return false;
        char number[32];
        auto [last, ec] = std::to_chars(number, number + sizeof(number), wide);
        out->append(number, ec == std::errc() ? last : number);
        return ec == std::errc();
    }
    // Decimal: digits with at most one point and at least one digit, then an exponent with digits.
    const size_t whole = i;
    i = SkipDigits(text, i);
    const size_t wholeEnd = i;
    size_t fraction = i;
    size_t fractionEnd = i;
    if (i < text.size() && text[i] == '.') {
        fraction = i + 1;
        fractionEnd = i = SkipDigits(text, fraction);
    }
    if (wholeEnd == whole && fractionEnd == fraction)
        return false;
    size_t exponent = i;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t digits = i + 1;
        if (digits < text.size() && (text[digits] == '+' || text[digits] == '-'))
            ++digits;
        i = SkipDigits(text, digits);
        if (i == digits)
            return false;
    }
    if (i != text.size())
        return false;
    size_t lead = whole;
    while (lead + 1 < wholeEnd && text[lead] == '0')
        ++lead;
    if (lead == wholeEnd)
        out->push_back('0');
    else
        out->append(text.substr(lead, wholeEnd - lead));
    if (fractionEnd > fraction) {
        out->push_back('.');
        out->append(text.substr(fraction, fractionEnd - fraction));
    }
    out->append(text.substr(exponent));
    return true;
}

// A number item's text: as it stands when it is a JSON number (or null), else as the JSON number of its value, else
// (a text that is no number at all) as a String, so that the output stays JSON.
void PutNumber(Writer &writer, std::string_view text) {
    // "null" is how a Dictionary holds a value that is not a number.
    if (IsJsonNumber(text) || text == "null") {
        writer.Put(text);
        return;
    }
    std::string number;
    if (ToJsonNumber(text, &number)) {
        writer.Put(number);
        return;
    }
    writer.Put('"');
    PutEscaped(writer, text.data(), text.size());
    writer.Put('"');
}

bool WriteItems(Json *json, Writer &writer, Dictionary *dictionary, uint32_t containerType, int32_t depth) {
    const bool pretty = !json->compact;
    const int32_t indent = depth * json->indentWidth;
    DictionaryItem *item = nullptr;
    bool more = Dictionary_GetFirstItem(dictionary, &item);
    while (more) {
        const char *key = nullptr;
        if (Dictionary_GetItemKey(dictionary, item, &key)) {
            if (pretty)
                writer.Spaces(indent);
            writer.Put('"');
            if (json->attributePrefix && Dictionary_IsItemAttribute(dictionary, item))
                writer.Put('.');
            PutEscaped(writer, key, strlen(key));
            writer.Put("\":", 2);
            if (pretty)
                writer.Put(' ');
        }
        if (containerType == DictionaryType_List && pretty)
            writer.Spaces(indent);

        uint32_t type = Dictionary_GetItemType(dictionary, item);
        switch (type) {
        case DictionaryType_String: {
            const char *text = nullptr;
            size_t length = 0;
            Dictionary_GetItemValue(dictionary, item, &text, &length);
            writer.Put('"');
            PutEscaped(writer, text, length);
            writer.Put('"');
            break;
        }
        case DictionaryType_List:
        case DictionaryType_Dictionary: {
            Dictionary *child = nullptr;
            Dictionary_GetItemChild(dictionary, item, &child);
            writer.Put(type == DictionaryType_List ? '[' : '{');
            if (pretty)
                writer.Put('\n');
            if (child != nullptr && !WriteItems(json, writer, child, type, depth + 1))
                return false;
            if (pretty)
                writer.Spaces(indent);
            writer.Put(type == DictionaryType_List ? ']' : '}');
            break;
        }
        case DictionaryType_Null:
        case DictionaryType_Boolean:
        case DictionaryType_Int64:
        case DictionaryType_Float64: {
            const char *text = nullptr;
            size_t length = 0;
            if (!Dictionary_GetItemValue(dictionary, item, &text, &length) || length == 0) {
                writer.Fail();
                return false;
            }
            if (type == DictionaryType_Int64 || type == DictionaryType_Float64)
                PutNumber(writer, std::string_view(text, length));
            else
                writer.Put(text, length);
            break;
        }
        default:
            ObjectLog_Print(&json->log, LOG_LEVEL_ERROR, 0, "Unknown dictionary item type");
            writer.Fail();
            return false;
        }
        more = Dictionary_GetNextItem(dictionary, item, &item);
        if (more)
            writer.Put(',');
        if (pretty)
            writer.Put('\n');
        if (!writer.Good())
            return false;
    }
    return writer.Good();
}

// ---- Reader ---------------------------------------------------------------------------------------------------------

enum class Flow { Continue, Stop, Fail };

enum StringState : uint8_t { kStringNormal = 0, kStringEscape = 1, kStringUnicode = 2, kStringHex = 3 };

// The bytes passed over between tokens: blanks, the name separator and NUL.
constexpr auto kBetweenTokens = [] {
    std::array<bool, 256> table{};
    for (uint8_t c : {' ', '\t', '\n', '\r', '\v', '\f', ':', '\0'})
        table[c] = true;
    return table;
}();

constexpr uint64_t kEightSpaces = 0x2020202020202020ull;

// Non-zero when one of the eight bytes of the word equals the byte.
constexpr uint64_t HasByte(uint64_t word, uint8_t byte) {
    const uint64_t x = word ^ (0x0101010101010101ull * byte);
    return (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
}

bool HasName(const Json *json, int32_t depth) {
    return depth >= 0 && (json->nameFlags >> depth) & 1u;
}

void SetNameFlag(Json *json, int32_t depth, bool on) {
    if (on)
        json->nameFlags |= 1u << depth;
    else
        json->nameFlags &= ~(1u << depth);
}

bool ParentIs(const Json *json, uint8_t mode) {
    return json->depth > 0 && json->modes[json->depth - 1] == mode;
}

// Per-parse settings read once.
struct ParseContext {
    bool trace = false;
    // Without a handler or trace, node paths are never made, so a short member name is kept here (terminated) from
    // its end to its member's node, which uses it up, instead of in the name text of its depth. The name moves to
    // that text when the block ends, as the block it was read from does not outlive the run.
    bool shortNames = false;
    bool namePending = false;
    uint8_t nameLength = 0;
    char name[64];
    std::string tracedOption; // the path of a traced secret `--name` scalar, whose value comes next
};

// Copies a name of fewer bytes than the context's buffer, which is small: a few loads and stores, not a call. True
// when the name holds a NUL, found in the same loads.
bool CopyShortName(char *to, const char *from, size_t length) {
    uint64_t nul = 0;
    if (length >= 8) {
        uint64_t word;
        for (size_t at = 0; at + 8 < length; at += 8) {
            memcpy(&word, from + at, 8);
            nul |= HasByte(word, 0);
            memcpy(to + at, &word, 8);
        }
        memcpy(&word, from + length - 8, 8);
        nul |= HasByte(word, 0);
        memcpy(to + length - 8, &word, 8);
    } else if (length >= 4) {
        uint32_t head, tail;
        memcpy(&head, from, 4);
        memcpy(&tail, from + length - 4, 4);
        nul = HasByte(head | uint64_t(tail) << 32, 0);
        memcpy(to, &head, 4);
        memcpy(to + length - 4, &tail, 4);
    } else {
        for (size_t at = 0; at < length; at++) {
            to[at] = from[at];
            nul |= from[at] == '\0';
        }
    }
    to[length] = '\0';
    return nul != 0;
}

// Moves a name kept in the context to the name text of its depth.
void KeepPendingName(Json *json, ParseContext &context) {
    if (context.namePending) {
        json->names[json->depth - 1].assign(context.name, context.nameLength);
        context.namePending = false;
    }
}

const std::string &NodePath(Json *json) {
    std::string &path = json->nodePath;
    path.clear();
    for (int32_t d = 0; d < json->depth; ++d) {
        if (d > 0)
            path.push_back('\\');
        path.append(json->names[d]);
    }
    return path;
}

// Reports the node at the current depth to the trace and the handler; false when the handler stopped the parse.
[[gnu::noinline]] bool ReportNode(Json *json, ParseContext &context, uint8_t mode, std::string_view value) {
    const int64_t size = (int64_t)value.size();
    const int64_t position = json->streamPosition - size;
    const std::string &path = NodePath(json);
    // The trace line puts the name and the value words apart, where the log writer cannot pair them.
    if (context.trace)
        ObjectLog_Print(&json->log, LOG_LEVEL_DEBUG, 0,
                        "Path {} Type {} Buf {} BufSize {} StreamPos {} NodePos {} NodeSize {}", path, mode,
                        Output_PathValue(path, value, context.tracedOption), size, json->streamPosition, position,
                        size);
    if (json->handler != nullptr) {
        int32_t code = 0;
        if (!json->handler->OnNode(json, path, mode, value, position, size, &code)) {
            if (code == 0)
                FATAL("Assertion failed (%s) Error code not set during json parsing", "error_code != 0");
            json->error = code;
            return false;
        }
    }
    return true;
}

// Reports the node at the current depth to the handler and stores it in the Dictionary. The value is the token, or
// for a scalar that lay whole in one block and needed no decoding, those bytes of the block. Inlined by force: it
// runs once per value, and without a handler the store is all it does.
[[gnu::always_inline]] inline bool EmitNode(Json *json, ParseContext &context, uint8_t mode, std::string_view value) {
    const int32_t d = json->depth;
    if ((context.trace || json->handler != nullptr) && !ReportNode(json, context, mode, value))
        return false;
    const char *key = nullptr;
    size_t keyLength = 0;
    if (HasName(json, d - 1)) {
        if (context.namePending) {
            key = context.name;
            keyLength = context.nameLength;
        } else {
            key = json->names[d - 1].c_str();
            keyLength = json->names[d - 1].size();
        }
    }
    context.namePending = false;
    // Below the top, members and elements go into their container's item: its Dictionary is made only when someone
    // asks for it, which a document read and released never does.
    Dictionary *container = json->containers[d];
    DictionaryItem *containerItem = json->containerItems[d];
    if (container == nullptr && containerItem == nullptr)
        return true;
    const bool opens = mode == JsonMode_Object || mode == JsonMode_Array;
    const char *text = opens ? nullptr : value.data();
    const size_t length = opens ? 0 : value.size();
    DictionaryItem *item = nullptr;
    if (container != nullptr)
        Dictionary_AddTypedValue(container, key, kItemTypeOfMode[mode], text, length, opens ? &item : nullptr);
    else
        Dictionary_AddTypedValueToItemN(json->containers[0], containerItem, key, keyLength, kItemTypeOfMode[mode], text,
                                        length, opens ? &item : nullptr);
    if (opens) {
        json->containers[d + 1] = nullptr;
        json->containerItems[d + 1] = item;
    }
    return true;
}

// A scalar value (or nothing) is complete at the current depth.
bool CompleteValue(Json *json, ParseContext &context, std::string_view value) {
    uint8_t mode = json->modes[json->depth];
    // A member or element whose value never started ('{"a":,' or '[,') has nothing to store.
    if (mode == JsonMode_Value)
        return true;
    if (!EmitNode(json, context, mode, value))
        return false;
    json->valueDone = true;
    json->token.clear();
    return true;
}

// The element index after the one in the text ("0" after none), counted up in its decimal digits.
void NextIndex(std::string &index) {
    if (index.empty()) {
        index.push_back('0');
        return;
    }
    size_t k = index.size();
    while (k > 0 && index[k - 1] == '9')
        index[--k] = '0';
    if (k == 0)
        index.insert(index.begin(), '1');
    else
        index[k - 1]++;
}

// Inlined by force: it runs once per value, and the call cost more than its few stores.
[[gnu::always_inline]] inline bool Push(Json *json, ParseContext &context, uint8_t mode, bool container) {
    const int32_t d = json->depth;
    json->valueDone = false;
    json->commaSeen = false;
    // The string state, its escape count and a pending surrogate are back at rest whenever a string has ended, and
    // the token is emptied by every value that completes, so only the number state needs setting here.
    if (mode == JsonMode_Number) {
        json->numberState = 0;
        json->numberFlags = 0;
    }
    if (container && d + 1 >= JSON_MAX_DEPTH)
        return false;
    json->modes[d] = mode;
    if (d > 0 && json->modes[d - 1] == JsonMode_Array)
        NextIndex(json->names[d - 1]);
    if (!container)
        return true;
    if (!EmitNode(json, context, mode, {}))
        return false;
    json->depth = d + 1;
    json->modes[d + 1] = JsonMode_Value;
    return true;
}

// A '}' or ']' closes the innermost container (and drops a name still waiting for its value).
bool PopClosing(Json *json, ParseContext &context) {
    if (json->depth < 1)
        return false;
    context.namePending = false;
    const int32_t d = --json->depth;
    json->names[d].clear();
    SetNameFlag(json, d, false);
    if (d > 0 && json->modes[d - 1] == JsonMode_Object) {
        json->names[d - 1].clear();
        SetNameFlag(json, d - 1, false);
    }
    json->modes[d] = JsonMode_Value;
    // A closed container is a complete value for the comma check of what follows.
    json->valueDone = true;
    json->commaSeen = false;
    return true;
}

[[gnu::noinline]] bool RefuseKey(Json *json, std::string_view key) {
    ObjectLog_Print(&json->log, LOG_LEVEL_ERROR, 0, "Key holds a NUL character [{:?} @ {}:{}]", key, json->line,
                    json->column);
    json->error = JsonError_String;
    return false;
}

// A scalar ended, or a ',' ended an object member.
bool PopValue(Json *json, ParseContext &context, std::string_view value) {
    const int32_t d = json->depth;
    if (ParentIs(json, JsonMode_Object)) {
        if (HasName(json, d - 1)) {
            if (!CompleteValue(json, context, value))
                return false;
            json->names[d - 1].clear();
            context.namePending = false;
            SetNameFlag(json, d - 1, false);
        } else {
            // Whatever stands in name position becomes the name; an empty string is a valid name. A key is a
            // terminated text, so a NUL would cut it short.
            bool named = !value.empty() || json->modes[d] == JsonMode_String;
            if (context.shortNames && named && value.size() < sizeof context.name) {
                if (CopyShortName(context.name, value.data(), value.size()))
                    return RefuseKey(json, value);
                context.nameLength = static_cast<uint8_t>(value.size());
                context.namePending = true;
                json->names[d - 1].clear();
            } else if (!value.empty() && memchr(value.data(), '\0', value.size()) != nullptr) {
                return RefuseKey(json, value);
            } else if (value.data() == json->token.data()) {
                json->names[d - 1].swap(json->token);
            } else {
                json->names[d - 1].assign(value);
            }
            json->token.clear();
            SetNameFlag(json, d - 1, named);
        }
    } else if (!CompleteValue(json, context, value)) {
        return false;
    }
    json->modes[d] = JsonMode_Value;
    return true;
}

Flow Finish(Json *json, ParseContext &context, bool valueDone, bool containerClosed, std::string_view value) {
    if (valueDone) {
        if (!PopValue(json, context, value))
            return Flow::Fail;
        if (json->depth == 0)
            return Flow::Stop;
    } else if (containerClosed && json->depth == 0) {
        return Flow::Stop;
    }
    return Flow::Continue;
}

Flow Fail(Json *json, int32_t code) {
    json->error = code;
    return Flow::Fail;
}

void LogUnknownField(Json *json, uint8_t c) {
    if (c < 0x20 || c > 0x7E)
        ObjectLog_Print(&json->log, LOG_LEVEL_ERROR, 0, "Unknown field type [\\x{:02x} @ {}:{}]", c, json->line,
                        json->column);
    else
        ObjectLog_Print(&json->log, LOG_LEVEL_ERROR, 0, "Unknown field type [{} @ {}:{}]", (char)c, json->line,
                        json->column);
}

void AppendUtf8(std::string &token, uint32_t cp) {
    char bytes[4];
    size_t n;
    if (cp < 0x80) {
        bytes[0] = (char)cp;
        n = 1;
    } else if (cp < 0x800) {
        bytes[0] = (char)(0xC0 | (cp >> 6));
        bytes[1] = (char)(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        bytes[0] = (char)(0xE0 | (cp >> 12));
        bytes[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        bytes[2] = (char)(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        bytes[0] = (char)(0xF0 | (cp >> 18));
        bytes[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
        bytes[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
        bytes[3] = (char)(0x80 | (cp & 0x3F));
        n = 4;
    }
    // Byte by byte: a call to copy one to four bytes costs more than the bytes.
    for (size_t k = 0; k < n; k++)
        token.push_back(bytes[k]);
}

// A high surrogate from a "\u" escape waits for its low half; anything else written first releases it alone.
void FlushSurrogate(Json *json) {
    if (json->pendingSurrogate != 0) {
        AppendUtf8(json->token, json->pendingSurrogate);
        json->pendingSurrogate = 0;
    }
}

void AppendEscapedCodePoint(Json *json, uint32_t cp) {
    if (json->pendingSurrogate != 0 && cp >= 0xDC00 && cp <= 0xDFFF) {
        cp = 0x10000 + ((uint32_t)(json->pendingSurrogate - 0xD800) << 10) + (cp - 0xDC00);
        json->pendingSurrogate = 0;
        AppendUtf8(json->token, cp);
        return;
    }
    FlushSurrogate(json);
    if (cp >= 0xD800 && cp <= 0xDBFF)
        json->pendingSurrogate = (uint16_t)cp;
    else
        AppendUtf8(json->token, cp);
}

// The stream position of a byte and the column derived from it are written back only where a node is emitted or a
// message names them; the scanning loops keep them implicit in the block index.
void SyncAt(Json *json, int64_t position) {
    json->streamPosition = position;
    json->column = (int32_t)(position - json->lineStart);
}

void NewLine(Json *json, int64_t position) {
    json->line++;
    json->lineStart = position + 1;
}

// The byte at the position opens a value.
void CommaCheckOpening(Json *json, uint8_t c, int64_t position) {
    if (json->valueDone && !json->commaSeen) {
        SyncAt(json, position);
        ObjectLog_Print(&json->log, LOG_LEVEL_ERROR, 0, "Comma expected [{} @ {}:{}]", (char)c, json->line,
                        json->column);
    }
}

// Bytes that end a run of plain string content.
constexpr bool IsStringStop(uint8_t c) {
    return c == '"' || c == '\\' || c == '\n';
}

// The end of the run of plain string bytes from data[i]: the first byte that ends it, or n.
[[gnu::always_inline]] inline size_t PlainRunEnd(const uint8_t *data, size_t n, size_t i) {
#if defined(__SSE2__)
    // Sixteen bytes in a few vector instructions where the processor has them: names, texts and digests of a
    // document are mostly runs of this kind.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lineFeed = _mm_set1_epi8('\n');
    while (i + 16 <= n) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(data + i));
        const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                                           _mm_cmpeq_epi8(bytes, lineFeed));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(stops));
        if (mask != 0)
            return i + static_cast<size_t>(__builtin_ctz(mask));
        i += 16;
    }
#endif
    // Eight bytes at a time; the lowest byte flagged is always a true match, so it is the end.
    while (i + 8 <= n) {
        uint64_t word;
        memcpy(&word, data + i, 8);
        const uint64_t stops = HasByte(word, '"') | HasByte(word, '\\') | HasByte(word, '\n');
        if (stops != 0)
            return i + static_cast<size_t>(__builtin_ctzll(stops) >> 3);
        i += 8;
    }
    while (i < n && !IsStringStop(data[i]))
        ++i;
    return i;
}

// The end of the run of decimal digits from data[i]: the first other byte, or n.
[[gnu::always_inline]] inline size_t DigitRunEnd(const uint8_t *data, size_t n, size_t i) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    // Eight bytes at a time. A digit (0x30-0x39) has 3 in its high half, and so does the digit plus 6; any other byte
    // fails one of the two. Only a byte that is no digit can carry into the byte above it, so the lowest byte flagged
    // is the end.
    while (i + 8 <= n) {
        uint64_t word;
        memcpy(&word, data + i, 8);
        const uint64_t other =
            ((word & (0xF0 * kOnes)) ^ (0x30 * kOnes)) | (((word + 0x06 * kOnes) & (0xF0 * kOnes)) ^ (0x30 * kOnes));
        if (other != 0)
            return i + static_cast<size_t>(__builtin_ctzll(other) >> 3);
        i += 8;
    }
    while (i < n && static_cast<uint8_t>(data[i] - '0') < 10)
        ++i;
    return i;
}

// "true" or "false" (boolean), or "null", when the bytes begin with it whole; empty otherwise.
std::string_view Literal(const uint8_t *data, size_t n, bool boolean) {
    static constexpr std::string_view kLiterals[] = {"true", "false", "null"};
    for (size_t k = boolean ? 0 : 2; k < (boolean ? 2u : 3u); k++) {
        if (n >= kLiterals[k].size() && memcmp(data, kLiterals[k].data(), kLiterals[k].size()) == 0)
            return kLiterals[k];
    }
    return {};
}

// Reads string content from data[i]: a run of plain bytes, or one special byte. valueDone is set at the closing quote.
[[gnu::always_inline]] inline Flow StringBytes(Json *json, const uint8_t *data, size_t n, size_t &i, int64_t base,
                                               bool &valueDone) {
    uint8_t c = data[i];
    switch (json->stringState) {
    case kStringNormal: {
        if (!IsStringStop(c)) {
            size_t j = PlainRunEnd(data, n, i + 1);
            FlushSurrogate(json);
            json->token.append(reinterpret_cast<const char *>(data + i), j - i);
            i = j;
            return Flow::Continue;
        }
        // A backslash may start the low half of a pending surrogate pair.
        if (c == '\\') {
            json->stringState = kStringEscape;
            break;
        }
        FlushSurrogate(json);
        if (c == '"') {
            valueDone = true;
        } else {
            json->token.push_back((char)c);
            NewLine(json, base + (int64_t)i);
        }
        break;
    }
    case kStringEscape: {
        char plain = 0;
        switch (c) {
        case '"':
        case '/':
        case '\\':
            plain = (char)c;
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u':
            // Four valid digits in this block are read at once; anything else goes digit by digit.
            if (i + 4 < n) {
                int32_t value = 0;
                for (size_t k = 1; k <= 4 && value >= 0; k++) {
                    const int digit = Str_HexDigitValue(static_cast<char>(data[i + k]));
                    value = digit < 0 ? -1 : value << 4 | digit;
                }
                if (value >= 0) {
                    AppendEscapedCodePoint(json, (uint32_t)value);
                    json->stringState = kStringNormal;
                    i += 4;
                    break;
                }
            }
            json->stringState = kStringUnicode;
            json->escapeCount = 0;
            break;
        case 'x':
            json->stringState = kStringHex;
            json->escapeCount = 0;
            break;
        default:
            SyncAt(json, base + (int64_t)i);
            ObjectLog_Print(&json->log, LOG_LEVEL_ERROR, 0, "Unexpected escape character in string [{} @ {}:{}]",
                            (char)c, json->line, json->column);
            return Fail(json, JsonError_String);
        }
        if (plain != 0) {
            FlushSurrogate(json);
            json->token.push_back(plain);
            json->stringState = kStringNormal;
        }
        break;
    }
    case kStringUnicode:
    case kStringHex: {
        const bool unicode = json->stringState == kStringUnicode;
        const uint8_t digits = unicode ? 4 : 2;
        json->escapeDigits[json->escapeCount++] = (char)c;
        if (c == '\n')
            NewLine(json, base + (int64_t)i);
        if (json->escapeCount < digits)
            break;
        uint32_t value = 0;
        for (uint8_t k = 0; k < digits; ++k) {
            int v = Str_HexDigitValue(json->escapeDigits[k]);
            if (v < 0) {
                SyncAt(json, base + (int64_t)i);
                if (unicode)
                    ObjectLog_Print(&json->log, LOG_LEVEL_ERROR, 0, "Unexpected unicode hex characters [{} @ {}:{}]",
                                    std::string_view(json->escapeDigits, 4), json->line, json->column);
                else
                    ObjectLog_Print(&json->log, LOG_LEVEL_ERROR, 0, "Unexpected hex escape characters [{} @ {}:{}]",
                                    std::string_view(json->escapeDigits, 2), json->line, json->column);
                return Fail(json, JsonError_String);
            }
            value = value << 4 | (uint32_t)v;
        }
        if (unicode) {
            AppendEscapedCodePoint(json, value);
        } else {
            FlushSurrogate(json);
            json->token.push_back((char)value);
        }
        json->stringState = kStringNormal;
        break;
    }
    default:
        break;
    }
    ++i;
    return Flow::Continue;
}

// String content from data[i], nothing of it read yet. A string that ends in this block without an escape or a line
// break is taken where it lies: true, i past its closing quote and flow what finishing it gave. Otherwise its run of
// plain bytes goes to the token, i stops at the byte that ended the run (or the block's end), and false.
[[gnu::always_inline]] inline bool WholeString(Json *json, ParseContext &context, const uint8_t *data, size_t n,
                                               size_t &i, int64_t base, Flow &flow) {
    const size_t end = PlainRunEnd(data, n, i);
    if (end < n && data[end] == '"') {
        const std::string_view value(reinterpret_cast<const char *>(data + i), end - i);
        i = end + 1;
        SyncAt(json, base + (int64_t)i);
        flow = Finish(json, context, true, false, value);
        return true;
    }
    json->token.append(reinterpret_cast<const char *>(data + i), end - i);
    i = end;
    return false;
}

// Tests a number byte against the number state before it is appended; false when the byte cannot stand there.
// The accepted set is wider than JSON's ('+1', '.5', '00'); the text is stored as it was read.
bool NumberByte(Json *json, uint8_t c, bool &ends) {
    uint8_t &s = json->numberState;
    switch (c) {
    case '+':
        if (s != 0 && s != 3)
            return false;
        s = 4;
        return true;
    case '-':
        if (s == 0)
            s = 5;
        else if (s == 3)
            s = 4;
        else
            return false;
        return true;
    case '.':
        if ((json->numberFlags & 1) || s == 4)
            return false;
        json->numberFlags |= 1;
        s = 4;
        return true;
    case '0':
        if (s == 0 || s == 5)
            s = 1;
        else if (s == 3 || s == 4)
            s = 2;
        return true;
    case 'e':
    case 'E':
        if ((json->numberFlags & 2) || s == 0 || s == 4 || s == 5)
            return false;
        json->numberFlags |= 2;
        s = 3;
        return true;
    default:
        if (c >= '1' && c <= '9') {
            if (s == 1)
                return false;
            s = 2;
            return true;
        }
        // A sign, point or exponent without the digits it needs is no number.
        if (s == 3 || s == 4 || s == 5)
            return false;
        ends = true;
        return true;
    }
}

// Runs the machine over one block. Each turn of the outer loop reads one token (or the part of it in this block) in
// the mode of the current depth, so the mode is looked up per token rather than per byte. Inlined into Run, whose
// local index it advances: that one stays in a register, where the caller's would be stored at every byte (the
// token's byte stores may write anywhere, as far as the compiler knows).
[[gnu::always_inline]] inline Flow RunFrom(Json *json, ParseContext &context, const uint8_t *data, size_t n,
                                           size_t &i) {
    const int64_t base = json->streamPosition - (int64_t)i;
    while (i < n) {
        switch (json->modes[json->depth]) {
        case JsonMode_Value: {
            uint8_t c = data[i];
            while (kBetweenTokens[c]) {
                if (c == '\n') {
                    NewLine(json, base + (int64_t)i);
                    // An indented document puts a long run of spaces after each line break.
                    uint64_t word;
                    while (i + 9 <= n && (memcpy(&word, data + i + 1, 8), word == kEightSpaces))
                        i += 8;
                }
                if (++i == n) {
                    SyncAt(json, base + (int64_t)i);
                    return Flow::Continue;
                }
                c = data[i];
            }
            // The position is written back only where a node is emitted or a message names it: a string, number or
            // literal does so where it ends.
            switch (c) {
            case '"': {
                CommaCheckOpening(json, c, base + (int64_t)i);
                Push(json, context, JsonMode_String, false);
                ++i;
                Flow flow = Flow::Continue;
                if (WholeString(json, context, data, n, i, base, flow) && flow != Flow::Continue)
                    return flow;
                break;
            }
            case '+':
            case '-':
            case '.':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9':
                CommaCheckOpening(json, c, base + (int64_t)i);
                Push(json, context, JsonMode_Number, false);
                break;
            case 't':
            case 'f':
                CommaCheckOpening(json, c, base + (int64_t)i);
                Push(json, context, JsonMode_Boolean, false);
                break;
            case 'n':
                CommaCheckOpening(json, c, base + (int64_t)i);
                Push(json, context, JsonMode_Null, false);
                break;
            case '{':
            case '[':
                SyncAt(json, base + (int64_t)i);
                CommaCheckOpening(json, c, base + (int64_t)i);
                if (!Push(json, context, c == '{' ? JsonMode_Object : JsonMode_Array, true)) {
                    if (json->error != 0)
                        return Flow::Fail;
                    LogUnknownField(json, c);
                    return Fail(json, JsonError_FieldType);
                }
                ++i;
                break;
            case '}':
            case ']': {
                SyncAt(json, base + (int64_t)i);
                if (!json->valueDone && json->commaSeen)
                    ObjectLog_Print(&json->log, LOG_LEVEL_ERROR, 0, "Comma not expected [, @ {}:{}]", json->line,
                                    json->column);
                if (!PopClosing(json, context)) {
                    LogUnknownField(json, c);
                    return Fail(json, JsonError_FieldType);
                }
                ++i;
                SyncAt(json, base + (int64_t)i);
                Flow flow = Finish(json, context, false, true, {});
                if (flow != Flow::Continue)
                    return flow;
                break;
            }
            case ',':
                // After a member's value the member is already stored and its name dropped; only a name left
                // without a value ('{"a",') has anything to finish here.
                if (ParentIs(json, JsonMode_Object) && !(json->valueDone && !HasName(json, json->depth - 1)) &&
                    !PopValue(json, context, json->token))
                    return Flow::Fail;
                json->valueDone = false;
                json->commaSeen = true;
                ++i;
                break;
            default:
                SyncAt(json, base + (int64_t)i);
                LogUnknownField(json, c);
                return Fail(json, JsonError_FieldType);
            }
            break;
        }
        case JsonMode_String: {
            if (json->token.empty() && json->stringState == kStringNormal && json->pendingSurrogate == 0) {
                Flow flow = Flow::Continue;
                if (WholeString(json, context, data, n, i, base, flow)) {
                    if (flow != Flow::Continue)
                        return flow;
                    break;
                }
                if (i == n)
                    break;
            }
            bool valueDone = false;
            Flow flow = StringBytes(json, data, n, i, base, valueDone);
            if (flow != Flow::Continue)
                return flow;
            if (valueDone) {
                SyncAt(json, base + (int64_t)i);
                flow = Finish(json, context, true, false, json->token);
                if (flow != Flow::Continue)
                    return flow;
            }
            break;
        }
        case JsonMode_Number: {
            const size_t start = i;
            bool ends = false;
            while (i < n) {
                // Digits after a non-zero digit change nothing: the common case skips the state machine.
                if (json->numberState == 2) {
                    i = DigitRunEnd(data, n, i);
                    if (i == n)
                        break;
                }
                const uint8_t c = data[i];
                if (!NumberByte(json, c, ends)) {
                    SyncAt(json, base + (int64_t)i);
                    ObjectLog_Print(&json->log, LOG_LEVEL_ERROR, 0, "Unexpected character parsing integer [{} @ {}:{}]",
                                    (char)c, json->line, json->column);
                    return Fail(json, JsonError_Integer);
                }
                if (ends)
                    break;
                ++i;
            }
            const std::string_view digits(reinterpret_cast<const char *>(data + start), i - start);
            SyncAt(json, base + (int64_t)i);
            if (ends && json->token.empty()) {
                Flow flow = Finish(json, context, true, false, digits);
                if (flow != Flow::Continue)
                    return flow;
                break;
            }
            json->token.append(digits);
            if (ends) {
                Flow flow = Finish(json, context, true, false, json->token);
                if (flow != Flow::Continue)
                    return flow;
            }
            break;
        }
        case JsonMode_Boolean:
        case JsonMode_Null: {
            const bool boolean = json->modes[json->depth] == JsonMode_Boolean;
            const size_t longest = boolean ? 5 : 4;
            if (json->token.empty()) {
                std::string_view literal = Literal(data + i, n - i, boolean);
                if (!literal.empty()) {
                    i += literal.size();
                    SyncAt(json, base + (int64_t)i);
                    Flow flow = Finish(json, context, true, false, literal);
                    if (flow != Flow::Continue)
                        return flow;
                    break;
                }
            }
            bool complete = false;
            while (i < n) {
                const std::string &token = json->token;
                if (boolean ? (token == "true" || token == "false") : token == "null") {
                    complete = true;
                    break;
                }
                if (token.size() >= longest) {
                    SyncAt(json, base + (int64_t)i);
                    if (boolean)
                        ObjectLog_Print(&json->log, LOG_LEVEL_ERROR, 0,
                                        "Unexpected characters parsing boolean [{} @ {}:{}]",
                                        std::string_view(token).substr(0, 5), json->line, json->column);
                    else
                        ObjectLog_Print(&json->log, LOG_LEVEL_ERROR, 0,
                                        "Unexpected characters parsing null [{} @ {}:{}]",
                                        std::string_view(token).substr(0, 3), json->line, json->column);
                    return Fail(json, boolean ? JsonError_Boolean : JsonError_Null);
                }
                json->token.push_back((char)data[i]);
                if (data[i] == '\n')
                    NewLine(json, base + (int64_t)i);
                ++i;
            }
            SyncAt(json, base + (int64_t)i);
            if (complete) {
                Flow flow = Finish(json, context, true, false, json->token);
                if (flow != Flow::Continue)
                    return flow;
            }
            break;
        }
        default:
            SyncAt(json, base + (int64_t)i);
            ObjectLog_Print(&json->log, LOG_LEVEL_ERROR, 0, "Unknown type [{}]", json->modes[json->depth]);
            return Fail(json, JsonError_Type);
        }
    }
    SyncAt(json, base + (int64_t)i);
    return Flow::Continue;
}

Flow Run(Json *json, ParseContext &context, const uint8_t *data, size_t n, size_t &consumed) {
    size_t i = consumed;
    const Flow flow = RunFrom(json, context, data, n, i);
    consumed = i;
    return flow;
}

// The data ended: a value that is complete as it stands is finished; anything cut off is an error.
void EndOfData(Json *json, ParseContext &context) {
    int32_t code = JsonError_FieldType;
    bool complete = false;
    switch (json->modes[json->depth]) {
    case JsonMode_String:
        code = JsonError_String;
        break;
    case JsonMode_Number:
        code = JsonError_Integer;
        complete = json->numberState == 1 || json->numberState == 2;
        break;
    case JsonMode_Boolean:
        code = JsonError_Boolean;
        complete = json->token == "true" || json->token == "false";
        break;
    case JsonMode_Null:
        code = JsonError_Null;
        complete = json->token == "null";
        break;
    default:
        break;
    }
    if (complete) {
        if (Finish(json, context, true, false, json->token) == Flow::Fail)
            return;
        if (json->depth == 0)
            return;
        code = JsonError_FieldType;
    }
    ObjectLog_Print(&json->log, LOG_LEVEL_ERROR, 0, "Unexpected end of data [@ {}:{}]", json->line, json->column);
    json->error = code;
}

[[gnu::noinline]] bool NoLength(Json *json) {
    ObjectLog_Print(&json->log, LOG_LEVEL_ERROR, 0, "Document has no length");
    json->error = JsonError_ZeroLength;
    return false;
}

ParseContext ContextFor(Json *json) {
    ParseContext context;
    context.trace = ObjectLog_GetLevel(&json->log) >= kTraceLevel;
    context.shortNames = !context.trace && json->handler == nullptr;
    return context;
}

// Clears the parse state and reads the byte order mark; false (the error set) for a text that is not UTF-8.
bool StartParse(Json *json, Stream *stream) {
    Json_Reset(json);
    int32_t encoding = Stream_DetectTextEncoding(stream);
    if (encoding != TextEncoding_Utf8) {
        ObjectLog_Print(&json->log, LOG_LEVEL_ERROR, 0, "Document is not UTF-8 [{}]", encoding);
        json->error = JsonError_FieldType;
        Stream_SetError(stream, JsonError_FieldType);
        return false;
    }
    return true;
}

// One value from the bytes in memory after `start` (past a byte order mark), read as one block: what
// Json_ParseStream does over a stream of those bytes.
bool ParseInPlace(Json *json, const uint8_t *data, int64_t size, int64_t start) {
    if (size <= 0)
        return NoLength(json);
    ParseContext context = ContextFor(json);
    size_t used = 0;
    const Flow flow = Run(json, context, data + start, static_cast<size_t>(size - start), used);
    KeepPendingName(json, context);
    if (flow == Flow::Continue)
        EndOfData(json, context);
    return json->error == 0;
}

} // namespace

Json *Json_Init(Json *json, Dictionary *dictionary, bool compact) {
    CHECK_POINTER(json);
    *json = Json{};
    json->tag = JSON_TAG;
    ObjectLog_Init(&json->log, "JSON", nullptr);
    json->dictionary = dictionary;
    json->containers[0] = dictionary;
    json->indentWidth = 4;
    json->attributePrefix = true;
    json->compact = compact;
    return json;
}

bool Json_SetNodeHandler(Json *json, JsonNodeHandler *handler) {
    Checked(json)->handler = handler;
    return true;
}

const char *Json_GetErrorName(int32_t code) {
    if (code < 0 || code >= (int32_t)(sizeof(kErrorNames) / sizeof(kErrorNames[0])))
        return kErrorNames[0];
    return kErrorNames[code];
}

bool Json_WriteItems(Json *json, std::ostream &out, Dictionary *dictionary, uint32_t containerType, int32_t depth) {
    Checked(json);
    CHECK_POINTER(dictionary);
    Writer writer(out);
    bool result = WriteItems(json, writer, dictionary, containerType, depth);
    writer.Flush();
    return result && out.good();
}

std::ostream &Json_WriteToOutputStream(std::ostream &out, Json *json) {
    Checked(json);
    if (json->dictionary != nullptr)
        Json_WriteItems(json, out, json->dictionary, 0, 0);
    return out;
}

bool Json_WriteToStandardOutput(Json *json) {
    std::ostringstream out;
    Json_WriteToOutputStream(out, json) << '\n';
    const std::string text = out.str();
    return Output_Payload(text.data(), text.size());
}

bool Json_WriteStream(Json *json, Stream *stream) {
    Checked(json);
    CHECK_POINTER(stream);
    StreamWriteBuffer buffer(stream);
    std::ostream out(&buffer);
    Json_WriteToOutputStream(out, json);
    return out.good();
}

int64_t Json_GetWriteSize(Json *json) {
    Checked(json);
    NullStream *counter = NullStream_Create();
    const bool written = Json_WriteStream(json, NullStream_GetStream(counter));
    const int64_t size = written ? NullStream_GetWrittenSize(counter) : 0;
    NullStream_Release(&counter);
    return size;
}

bool Json_SaveFile(Json *json, const char *path) {
    Checked(json);
    return File_SaveDocument(path, &json->log, [json](Stream *stream) { return Json_WriteStream(json, stream); });
}

bool Json_ParseStreamBuffered(Json *json, Stream *stream) {
    Checked(json);
    CHECK_POINTER(stream);
    BufferedStream *buffered = BufferedStream_Create();
    BufferedStream_SetStream(buffered, stream);
    BufferedStream_SetReadBufferSize(buffered, 4096);
    const bool parsed = Json_ParseStream(json, BufferedStream_GetStream(buffered));
    BufferedStream_Release(&buffered);
    return parsed;
}

bool Json_LoadFile(Json *json, const char *path) {
    Checked(json);
    return File_LoadDocument(path, &json->log,
                             [json](Stream *stream) { return Json_ParseStreamBuffered(json, stream); });
}

int64_t Json_WriteBuffer(Json *json, void *buffer, int64_t capacity) {
    Checked(json);
    return StreamView_WriteBytes(buffer, capacity, [json](Stream *stream) { Json_WriteStream(json, stream); });
}

bool Json_Reset(Json *json) {
    Checked(json);
    json->error = 0;
    json->depth = 0;
    memset(json->modes, 0, sizeof(json->modes));
    for (std::string &name : json->names)
        name.clear();
    json->numberState = 0;
    json->numberFlags = 0;
    memset(json->escapeDigits, 0, sizeof(json->escapeDigits));
    json->nameFlags = 0;
    memset(json->containers, 0, sizeof(json->containers));
    memset(json->containerItems, 0, sizeof(json->containerItems));
    json->containers[0] = json->dictionary;
    json->token.clear();
    json->streamPosition = 0;
    json->line = 0;
    json->column = 0;
    json->lineStart = 0;
    json->valueDone = false;
    json->commaSeen = false;
    json->stringState = kStringNormal;
    json->escapeCount = 0;
    json->pendingSurrogate = 0;
    if (json->dictionary != nullptr)
        Dictionary_Clear(json->dictionary);
    return true;
}

bool Json_ParseNext(Json *json, Stream *stream, int64_t *consumed) {
    Checked(json);
    CHECK_POINTER(stream);
    CHECK_POINTER(consumed);
    *consumed = 0;
    int64_t size = 0;
    if (!Stream_GetSize(stream, &size) || size <= 0)
        return NoLength(json);
    ParseContext context = ContextFor(json);

    // Bytes are taken a block at a time; what the parse did not consume goes back to the stream (by seeking, or by
    // reading only what a peek showed), so nothing after the value is taken from it.
    const bool seekBack = Stream_CanSeek(stream);
    const bool peekAhead = !seekBack && Stream_CanPeek(stream);
    uint8_t block[16384];
    int64_t count = 0;
    while (count < size) {
        int32_t want = (int32_t)std::min<int64_t>((int64_t)sizeof(block), size - count);
        if (!seekBack && !peekAhead)
            want = 1;
        int32_t got = 0;
        if (peekAhead)
            Stream_Peek(stream, block, want, &got);
        else
            got = Stream_Read(stream, block, want);
        if (got <= 0) {
            EndOfData(json, context);
            *consumed = count;
            return false;
        }
        size_t used = 0;
        Flow flow = Run(json, context, block, (size_t)got, used);
        KeepPendingName(json, context);
        if (peekAhead) {
            if (used > 0)
                Stream_Read(stream, block, (int32_t)used);
        } else if (used < (size_t)got) {
            Stream_Seek(stream, -(int64_t)((size_t)got - used), STREAM_SEEK_CUR);
        }
        count += (int64_t)used;
        if (flow != Flow::Continue) {
            *consumed = count;
            return false;
        }
    }
    *consumed = count;
    return true;
}

bool Json_ParseStream(Json *json, Stream *stream) {
    Checked(json);
    CHECK_POINTER(stream);
    if (!StartParse(json, stream))
        return false;
    int64_t consumed = 0;
    while (Json_ParseNext(json, stream, &consumed)) {
    }
    if (json->error != 0 || Stream_HasError(stream)) {
        if (json->error != 0)
            Stream_SetError(stream, json->error);
        return false;
    }
    return true;
}

bool Json_ParseBuffer(Json *json, const void *data, int64_t length) {
    Checked(json);
    // The bytes are parsed where they lie rather than copied block by block as a stream's are; the view serves only
    // to read the byte order mark as every stream parse does.
    return StreamView_ReadBytes(data, length, [json, data, length](Stream *stream) {
        if (!StartParse(json, stream))
            return false;
        int64_t start = 0;
        Stream_Tell(stream, &start);
        return ParseInPlace(json, static_cast<const uint8_t *>(data), length, start);
    });
}

bool Json_ParseText(Json *json, std::string_view text) {
    Checked(json);
    const char *data = text.data() != nullptr ? text.data() : "";
    return Json_ParseBuffer(json, data, (int64_t)text.size()) || json->error == 0;
}

bool Json_ParseFormatV(Json *json, const char *format, va_list args) {
    Checked(json);
    std::string text;
    Str_FormatV(format, text, args);
    return Json_ParseText(json, text);
}

std::string_view Json_GetPathComponent(std::string_view path, int32_t n) {
    size_t start = 0;
    for (int32_t k = 0; k < n; ++k) {
        size_t separator = path.find('\\', start);
        if (separator == std::string_view::npos)
            return {};
        start = separator + 1;
    }
    size_t end = path.find('\\', start);
    return path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

void Json_AppendQuoted(std::string *out, std::string_view text) {
    CHECK_POINTER(out);
    std::ostringstream stream;
    {
        Writer writer(stream);
        writer.Put("\"", 1);
        PutEscaped(writer, text.data(), text.size());
        writer.Put("\"", 1);
        writer.Flush();
    }
    out->append(stream.str());
}
