// YAML text for a Dictionary. The reader walks the document line by line over a stack of open levels (flow
// collections recursively), a large one through a window of the stream; the writer streams block-style text through
// a block buffer.
#include "core/yaml.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/check.h"
#include "core/file.h"
#include "core/log.h"
#include "core/output.h"
#include "core/str.h"
#include "core/streamview.h"
#include "core/strw.h"

namespace {

constexpr const char *kErrorNames[] = {
    "None",      "DocumentEnd", "ZeroLength", "EndOfStream", "FieldType",  "String",
    "Structure", "Type",        "Alias",      "FlowLine",    "AnchorName", "AliasLimit",
};

// Node lines of the reader are written from this verbose level of "YAML" on.
constexpr int32_t kTraceLevel = 9;
// Input is taken from streams in blocks of this size.
constexpr int32_t kReadBlock = 65536;
// A document larger than this is read through a window of the stream rather than whole, so that the text is not held
// beside the tree it becomes. Each line is begun with at least kReadAhead bytes of the document ahead of it (or all
// that is left), which every line and every quoted scalar or flow collection of a workflow document fits in; one
// that runs longer has the document read again whole.
constexpr size_t kWindowDocument = 4 << 20;
constexpr size_t kReadAhead = 1 << 20;
// Files are opened for reading with others allowed to read.
// Aliases may not nest a document deeper than this.
constexpr int32_t kMaxTreeDepth = 4 * YAML_MAX_LEVELS;

// Token kinds, as the node trace names them.
enum TokenKind : uint8_t {
    kTokenNull = 1,
    kTokenBlockSequence = 2,
    kTokenFlowSequence = 3,
    kTokenBlockMapping = 4,
    kTokenFlowMapping = 5,
    kTokenPlain = 8,
    kTokenDoubleQuoted = 9,
    kTokenSingleQuoted = 10,
    kTokenAlias = 12,
};

YAML *Checked(YAML *yaml) {
    CHECK_POINTER(yaml);
    CHECK_TAG(yaml, YAML_TAG, yaml->tag);
    return yaml;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}
bool IsSpace(char c) {
    return IsBlank(c) || c == '\n';
}
bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}
bool IsAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsFlowIndicator(char c) {
    return c == ',' || c == '[' || c == ']' || c == '{' || c == '}';
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (LowerAscii(text[i]) != lower[i])
            return false;
    }
    return true;
}

// The numbers of plain scalars. Block context: a sign, then "0o" with octal digits, "0x" with hexadecimal digits,
// or a decimal form; flow context: a minus and a decimal form. The decimal form is digits with at most one point
// (at least one character), optionally followed by an exponent with digits.
bool IsNumberText(std::string_view s, bool flow) {
    size_t i = 0;
    const size_t n = s.size();
    if (n == 0)
        return false;
    if (s[0] == '-' || (!flow && s[0] == '+'))
        i = 1;
    if (i == n)
        return false;
    if (!flow && n - i >= 3 && s[i] == '0' && (s[i + 1] == 'o' || s[i + 1] == 'x')) {
        const bool hex = s[i + 1] == 'x';
        for (size_t k = i + 2; k < n; ++k) {
            if (hex ? Str_HexDigitValue(s[k]) < 0 : (s[k] < '0' || s[k] > '7'))
                return false;
        }
        return true;
    }
    size_t j = i;
    int points = 0;
    while (j < n && (IsDigit(s[j]) || s[j] == '.')) {
        if (s[j] == '.' && ++points > 1)
            return false;
        ++j;
    }
    if (j == i)
        return false;
    if (j == n)
        return true;
    if (s[j] != 'e' && s[j] != 'E')
        return false;
    ++j;
    if (j < n && (s[j] == '+' || s[j] == '-'))
        ++j;
    const size_t digits = j;
    while (j < n && IsDigit(s[j]))
        ++j;
    return j > digits && j == n;
}

// The type a plain scalar's text gives it; "null", "true" and "false" match in any case in block context only.
uint32_t PlainType(std::string_view text, bool flow) {
    if (text.empty())
        return DictionaryType_Null;
    if (flow ? text == "null" : EqualsNoCase(text, "null"))
        return DictionaryType_Null;
    if (flow ? (text == "true" || text == "false") : (EqualsNoCase(text, "true") || EqualsNoCase(text, "false")))
        return DictionaryType_Boolean;
    if (IsNumberText(text, flow))
        return DictionaryType_Float64;
    return DictionaryType_String;
}

// The characters with a one-letter escape in double quotes, each with its letter; the reader and the writer share it.
constexpr std::pair<char, char> kLetterEscapes[] = {{'\0', '0'},   {'\a', 'a'}, {'\b', 'b'}, {'\t', 't'},
                                                    {'\n', 'n'},   {'\v', 'v'}, {'\f', 'f'}, {'\r', 'r'},
                                                    {'\x1b', 'e'}, {'"', '"'},  {'\\', '\\'}};

// The letter that escapes the character; false when it has none.
bool EscapeLetter(char c, char *letter) {
    for (const auto &[plain, escape] : kLetterEscapes) {
        if (plain == c) {
            *letter = escape;
            return true;
        }
    }
    return false;
}

// The character a one-letter escape stands for; false when the letter escapes none.
bool EscapedChar(char letter, char *c) {
    for (const auto &[plain, escape] : kLetterEscapes) {
        if (escape == letter) {
            *c = plain;
            return true;
        }
    }
    return false;
}

// A character printed into a message: itself when printable ASCII, else its byte value.
std::string Shown(char c) {
    if (c >= 0x20 && c < 0x7F)
        return std::string(1, c);
    static const char kHex[] = "0123456789abcdef";
    return std::string{'\\', 'x', kHex[(uint8_t)c >> 4], kHex[(uint8_t)c & 0xF]};
}

// ---- Reader ---------------------------------------------------------------------------------------------------------

enum class LevelKind : uint8_t { Root, BlockMapping, BlockSequence, FlowSequence, FlowMapping };

// Where a plain scalar in a flow collection ends.
enum class FlowPlace : uint8_t { Sequence, Key, Value };

} // namespace

struct YamlLevel {
    LevelKind kind = LevelKind::Root;
    int32_t indent = -1;            // column of the level's first token minus 1
    Dictionary *dict = nullptr;     // receives the level's items
    DictionaryItem *item = nullptr; // the item whose child dict is (null for the root)
    bool slot = false;              // a node may follow: a key or a dash without its value yet, or the empty root
    std::string key;                // the mapping key waiting for its value
};

// What an anchor names: a node's item, or a mapping key (no item: its text, with the type its text gives it).
struct YamlAnchor {
    DictionaryItem *item = nullptr;
    Dictionary *owner = nullptr;
    std::string key;
    uint32_t keyType = DictionaryType_String;
};

struct YamlReader {
    YamlLevel levels[YAML_MAX_LEVELS + 1]; // the root and the open collections
    int32_t top = 0;
    std::string scalar;
    std::string key;
    std::string anchorName; // anchor waiting for the next node
    bool anchorPending = false;
    std::string keyAnchor; // anchor read before a node on its line, which may turn out to be a key
    bool keyAnchorPending = false;
    std::unordered_map<std::string, YamlAnchor> anchors;
    std::string tracedOption; // the path of a traced secret `--name` scalar, whose value comes next

    void Clear() {
        for (YamlLevel &level : levels) {
            level.kind = LevelKind::Root;
            level.indent = -1;
            level.dict = nullptr;
            level.item = nullptr;
            level.slot = false;
            level.key.clear();
        }
        top = 0;
        scalar.clear();
        key.clear();
        anchorName.clear();
        anchorPending = false;
        keyAnchor.clear();
        keyAnchorPending = false;
        anchors.clear();
        tracedOption.clear();
    }
};

namespace {

// Reads up to length bytes; the count, also when the slot reports the end of the data with the last bytes.
int32_t ReadSome(Stream *stream, char *buffer, int32_t length) {
    int32_t count = 0;
    if (!Stream_CanRead(stream))
        return 0;
    const bool more = stream->operations->read(stream->context, buffer, length, &count);
    if (count < 0)
        count = 0;
    return more || count > 0 ? count : 0;
}

class Parser {
public:
    Parser(YAML *yaml, const char *data, size_t size, int64_t base)
        : yaml_(yaml), r_(yaml->reader), begin_(data), p_(data), end_(data + size), lineStart_(data), base_(base) {
        trace_ = ObjectLog_GetLevel(&yaml->log) >= kTraceLevel;
        aliasBudget_ = YAML_ALIAS_GROWTH_LIMIT * (int64_t)size;
    }

    // Reads the document through the window instead of a text held whole: the window starts empty, and `total` is
    // the document's size.
    void ReadThrough(Stream *source, std::string *window, int64_t total) {
        source_ = source;
        window_ = window;
        final_ = false;
        aliasBudget_ = YAML_ALIAS_GROWTH_LIMIT * total;
    }

    void Run() {
        YamlLevel &root = r_->levels[0];
        root.kind = LevelKind::Root;
        root.indent = -1;
        root.dict = yaml_->dictionary;
        root.item = nullptr;
        root.slot = true;
        r_->top = 0;
        for (;;) {
            if (!final_ && (size_t)(end_ - p_) < kReadAhead)
                Refill();
            if (p_ >= end_ || stop_)
                break;
            ParseLine();
            // Only a line of the last window may end the text or the reading: otherwise a quoted scalar or a flow
            // collection ran past the read-ahead, or the document is faulty, and the text is read whole instead.
            if (!final_ && (p_ >= end_ || stop_)) {
                overrun_ = true;
                return;
            }
        }
        if (yaml_->error == 0)
            Finish();
        yaml_->line = line_;
        yaml_->column = Column(p_ < end_ ? p_ : end_);
    }

    // Whether the window was too short for a line (nothing of the reading holds then).
    bool Overran() const { return overrun_; }

private:
    // ---- The window ----

    // Between lines: drops the text before the current line (but the byte before it, which a comment's start looks
    // back at), and reads on until the window holds the read-ahead or the stream ends.
    void Refill() {
        const char *keep = std::min(p_, lineStart_);
        if (keep > begin_)
            --keep;
        const size_t dropped = (size_t)(keep - window_->data());
        const size_t at = (size_t)(p_ - keep);
        const size_t lineAt = (size_t)(lineStart_ - keep);
        const size_t beginAt = (size_t)(std::max(begin_, keep) - keep);
        window_->erase(0, dropped);
        base_ += (int64_t)dropped;
        while (window_->size() < kReadAhead + at + kReadBlock) {
            const size_t used = window_->size();
            window_->resize(used + kReadBlock);
            const int32_t got = ReadSome(source_, window_->data() + used, kReadBlock);
            window_->resize(used + (size_t)got);
            if (got == 0) {
                final_ = true;
                break;
            }
        }
        begin_ = window_->data() + beginAt;
        p_ = window_->data() + at;
        lineStart_ = window_->data() + lineAt;
        end_ = window_->data() + window_->size();
    }

    // ---- Positions and failures ----

    int32_t Column(const char *at) const { return (int32_t)(at - lineStart_) + 1; }

    void PassNewline(const char *newline) {
        ++line_;
        lineStart_ = newline + 1;
    }

    const char *FindEol(const char *q) const {
        const void *nl = memchr(q, '\n', (size_t)(end_ - q));
        return nl != nullptr ? static_cast<const char *>(nl) : end_;
    }

    // Moves past the line feed at eol (or to the end).
    void NextLine(const char *eol) {
        if (eol < end_) {
            PassNewline(eol);
            p_ = eol + 1;
        } else {
            p_ = end_;
        }
    }

    const char *SkipBlanks(const char *q, const char *eol) const {
        while (q < eol && IsBlank(*q))
            ++q;
        return q;
    }

    void Fail(uint8_t code) {
        if (yaml_->error == 0)
            yaml_->error = code;
        stop_ = true;
    }

    template <typename... Args> void Log(fmt::format_string<Args...> format, Args &&...args) {
        // A failure in a window that is not the last is told by the reading of the whole text that follows.
        if (!final_)
            return;
        ObjectLog_Print(&yaml_->log, LOG_LEVEL_ERROR, 0, format, std::forward<Args>(args)...);
    }

    void FailAt(uint8_t code, const char *message, const char *at) {
        Log("{} [{} @ {}:{}]", message, Shown(at < end_ ? *at : '\0'), line_, Column(at));
        Fail(code);
    }

    YamlLevel &Top() { return r_->levels[r_->top]; }

    // ---- Building the Dictionary ----

    // Removes the anchors recorded below a container item whose child is about to be freed.
    void ForgetAnchorsBelow(Dictionary *child) {
        for (auto it = r_->anchors.begin(); it != r_->anchors.end();) {
            bool below = false;
            for (Dictionary *d = it->second.owner; d != nullptr && !below;) {
                below = d == child;
                Dictionary *parent = nullptr;
                Dictionary_GetParent(d, &parent, nullptr);
                d = parent;
            }
            it = below ? r_->anchors.erase(it) : std::next(it);
        }
    }

    void TraceNode(uint8_t kind, std::string_view text) {
        std::string path;
        for (int32_t i = 1; i <= r_->top; ++i) {
            const YamlLevel &level = r_->levels[i];
            if (level.kind == LevelKind::BlockMapping || level.kind == LevelKind::FlowMapping) {
                if (!path.empty())
                    path.push_back('\\');
                path += level.key;
            }
        }
        // The trace line puts the name and the value words apart, where the log writer cannot pair them.
        ObjectLog_Print(&yaml_->log, LOG_LEVEL_DEBUG, 0, "path {} type {} buffer {} buffer_size {} stream_position {}",
                        path, kind, Output_PathValue(path, text, r_->tracedOption), text.size(), base_ + (p_ - begin_));
    }

    // The Dictionary of an open level, made now (with those of the levels above) when its items are still held in
    // its container item.
    Dictionary *LevelDict(int32_t i) {
        YamlLevel &level = r_->levels[i];
        if (level.dict == nullptr)
            Dictionary_GetItemChild(LevelDict(i - 1), level.item, &level.dict);
        return level.dict;
    }

    // Appends the item of a finished node, with its value when `valued`, to the innermost level (under its pending
    // key in a mapping) and records the pending anchor on it. An anchored node and an alias need the level's
    // Dictionary; other items are held in the level's container item.
    DictionaryItem *CreateItem(uint32_t type, uint8_t kind, std::string_view text, bool valued) {
        if (r_->anchorPending)
            LevelDict(r_->top);
        YamlLevel &level = Top();
        const bool mapping = level.kind == LevelKind::BlockMapping || level.kind == LevelKind::FlowMapping;
        const char *key = mapping ? level.key.c_str() : nullptr;
        DictionaryItem *item = nullptr;
        if (level.dict == nullptr) {
            const char *value = !valued ? nullptr : text.data() != nullptr ? text.data() : "";
            Dictionary_AddTypedValueToItem(yaml_->dictionary, level.item, key, type, value, valued ? text.size() : 0,
                                           &item);
        } else {
            const uint32_t before = Dictionary_GetCount(level.dict);
            Dictionary_AddItem(level.dict, key, &item);
            Dictionary *child = nullptr;
            if (Dictionary_GetCount(level.dict) == before && Dictionary_GetItemChild(level.dict, item, &child)) {
                // A Dictionary that refuses duplicate keys gave back the item it holds: the new node replaces its
                // children, and the anchors among them go.
                ForgetAnchorsBelow(child);
                Dictionary_Clear(child);
            }
            Dictionary_SetItemType(level.dict, item, type);
            if (valued)
                Dictionary_SetItemValue(level.dict, item, text.data(), text.size());
        }
        level.slot = false;
        if (r_->anchorPending) {
            r_->anchors[r_->anchorName] = YamlAnchor{item, level.dict, {}, DictionaryType_Unknown};
            r_->anchorPending = false;
        }
        if (trace_)
            TraceNode(kind, text);
        return item;
    }

    void AddScalar(uint32_t type, uint8_t kind, std::string_view text) {
        CreateItem(type, kind, text, type != DictionaryType_Null);
    }

    void AddPlain(std::string_view text, bool flow) { AddScalar(PlainType(text, flow), kTokenPlain, text); }

    void AddEmpty() { CreateItem(DictionaryType_Null, kTokenNull, {}, false); }

    void OpenLevel(LevelKind kind, int32_t indent) {
        const bool sequence = kind == LevelKind::BlockSequence || kind == LevelKind::FlowSequence;
        uint8_t token = kind == LevelKind::BlockSequence  ? kTokenBlockSequence
                        : kind == LevelKind::FlowSequence ? kTokenFlowSequence
                        : kind == LevelKind::BlockMapping ? kTokenBlockMapping
                                                          : kTokenFlowMapping;
        DictionaryItem *item = CreateItem(sequence ? DictionaryType_List : DictionaryType_Dictionary, token, {}, false);
        // A tree that refuses duplicate keys checks each key in the level's Dictionary; any other holds the items in
        // the container item, and the Dictionary is made only when someone asks for it.
        Dictionary *child = nullptr;
        if (!Dictionary_GetAllowDuplicates(yaml_->dictionary))
            Dictionary_GetItemChild(Top().dict, item, &child);
        YamlLevel &level = r_->levels[++r_->top];
        level.kind = kind;
        level.indent = indent;
        level.dict = child;
        level.item = item;
        level.slot = false;
        level.key.clear();
    }

    void CloseLevel() {
        if (Top().slot)
            AddEmpty();
        --r_->top;
    }

    bool IsBlockLevel(const YamlLevel &level) const {
        return level.kind == LevelKind::BlockMapping || level.kind == LevelKind::BlockSequence;
    }

    bool RoomForLevel(const char *at, bool flow) {
        if (r_->top < YAML_MAX_LEVELS)
            return true;
        if (flow)
            FailAt(YamlError_FieldType, "Unknown field type", at);
        else
            FailAt(YamlError_FieldType, "Too many levels", at);
        return false;
    }

    // A key at indentation n closes the deeper levels and a sequence at n; a mapping at n continues.
    void OpenKey(int32_t n, const char *at) {
        explicitKey_ = false;
        if (!KeyIsText(r_->key, at))
            return;
        while (r_->top > 0 && IsBlockLevel(Top()) &&
               (Top().indent > n || (Top().kind == LevelKind::BlockSequence && Top().indent == n)))
            CloseLevel();
        YamlLevel &level = Top();
        if (level.kind == LevelKind::BlockMapping && level.indent == n) {
            if (level.slot)
                AddEmpty();
        } else if (level.slot && (level.kind == LevelKind::Root || level.indent < n)) {
            if (!RoomForLevel(at, false))
                return;
            OpenLevel(LevelKind::BlockMapping, n);
        } else {
            FailAt(YamlError_Structure, "Unexpected indentation of key", at);
            return;
        }
        Top().key.swap(r_->key);
        Top().slot = true;
        content_ = true;
    }

    // A sequence entry at indentation n closes the deeper levels; a sequence at n continues, a mapping key at n or
    // above it takes a new sequence as its value.
    void OpenEntry(int32_t n, const char *at) {
        explicitKey_ = false;
        while (r_->top > 0 && IsBlockLevel(Top()) && Top().indent > n)
            CloseLevel();
        YamlLevel &level = Top();
        if (level.kind == LevelKind::BlockSequence && level.indent == n) {
            if (level.slot)
                AddEmpty();
        } else if (level.slot &&
                   (level.kind == LevelKind::Root || (level.kind == LevelKind::BlockMapping && level.indent <= n) ||
                    (level.kind == LevelKind::BlockSequence && level.indent < n))) {
            if (!RoomForLevel(at, false))
                return;
            OpenLevel(LevelKind::BlockSequence, n);
        } else {
            FailAt(YamlError_Structure, "Unexpected indentation of sequence entry", at);
            return;
        }
        Top().slot = true;
        content_ = true;
    }

    // A key is a terminated text: a NUL in it (from an escape) would cut it short.
    bool KeyIsText(const std::string &key, const char *at) {
        if (key.find('\0') == std::string::npos)
            return true;
        FailAt(YamlError_String, "Key holds a NUL character", at);
        return false;
    }

    // ---- Anchors and aliases ----

    // The anchor read on the line goes to the next node after all.
    void SettleLineAnchor() {
        if (!r_->keyAnchorPending)
            return;
        r_->anchorName.swap(r_->keyAnchor);
        r_->anchorPending = true;
        r_->keyAnchorPending = false;
    }

    // An anchor on a mapping key names the key's text; an alias of it is a scalar of that text.
    void AnchorKey(std::string_view name, const std::string &key, uint32_t type) {
        r_->anchors[std::string(name)] = YamlAnchor{nullptr, nullptr, key, type};
    }

    // Reads the name after '&' or '*' at q; names end at white space, and in flow context at a flow indicator.
    bool ReadName(const char *q, bool flow, bool anchor, std::string_view *name, const char **after) {
        const char *start = q + 1;
        const char *e = start;
        while (e < end_ && !IsSpace(*e)) {
            if (IsFlowIndicator(*e)) {
                if (flow)
                    break;
                Log("Unexpected char in {} [{}]", anchor ? "anchor" : "alias", Shown(*e));
                Fail(YamlError_AnchorName);
                return false;
            }
            ++e;
        }
        if (e == start) {
            Log("Unexpected char in {} [{}]", anchor ? "anchor" : "alias", Shown(e < end_ ? *e : '\0'));
            Fail(YamlError_AnchorName);
            return false;
        }
        *name = std::string_view(start, (size_t)(e - start));
        *after = e;
        return true;
    }

    // Reads an anchor for the next node; or, read before a node on its block line (onLine), one that belongs to a
    // key when a key follows, else to the node.
    bool ReadAnchor(const char *q, bool flow, const char **after, bool onLine = false) {
        std::string_view name;
        if (!ReadName(q, flow, true, &name, after))
            return false;
        (onLine ? r_->keyAnchor : r_->anchorName).assign(name);
        (onLine ? r_->keyAnchorPending : r_->anchorPending) = true;
        return true;
    }

    // The size an alias adds: the texts of its items and two bytes an item; false as soon as it passes the budget or
    // the copy would nest deeper than the document may.
    bool Weigh(Dictionary *dict, DictionaryItem *item, int32_t depth, int64_t *weight) {
        const char *text = nullptr;
        size_t length = 0;
        *weight += 2;
        if (depth > kMaxTreeDepth)
            return false;
        if (Dictionary_GetItemKey(dict, item, &text))
            *weight += (int64_t)strlen(text);
        Dictionary *child = nullptr;
        if (Dictionary_GetItemChild(dict, item, &child)) {
            DictionaryItem *it = nullptr;
            for (bool more = Dictionary_GetFirstItem(child, &it); more; more = Dictionary_GetNextItem(child, it, &it)) {
                if (!Weigh(child, it, depth + 1, weight))
                    return false;
            }
        } else if (Dictionary_GetItemValue(dict, item, &text, &length)) {
            *weight += (int64_t)length;
        }
        return *weight <= aliasBudget_;
    }

    // Copies the items of a container (those present at the start) with their children.
    void CopyItems(Dictionary *target, Dictionary *source) {
        DictionaryItem *last = nullptr;
        if (!Dictionary_GetLastItem(source, &last))
            return;
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(source, &item); more;
             more = Dictionary_GetNextItem(source, item, &item)) {
            const char *key = nullptr;
            Dictionary_GetItemKey(source, item, &key);
            DictionaryItem *copy = nullptr;
            if (Dictionary_AddItem(target, nullptr, &copy)) {
                // The key is stored without its attribute prefix: set it as it stands, then the flag.
                if (key != nullptr) {
                    const bool mode = Dictionary_GetAttributeMode(target);
                    Dictionary_SetAttributeMode(target, false);
                    Dictionary_SetItemKeyN(target, copy, key, strlen(key));
                    Dictionary_SetAttributeMode(target, mode);
                }
                Dictionary_SetItemAttribute(target, copy, Dictionary_IsItemAttribute(source, item));
                CopyValue(target, copy, source, item);
            }
            if (item == last)
                break;
        }
    }

    void CopyValue(Dictionary *target, DictionaryItem *to, Dictionary *source, DictionaryItem *from) {
        Dictionary_SetItemType(target, to, Dictionary_GetItemType(source, from));
        Dictionary *fromChild = nullptr;
        Dictionary *toChild = nullptr;
        if (Dictionary_GetItemChild(source, from, &fromChild)) {
            if (Dictionary_GetItemChild(target, to, &toChild) && toChild != fromChild)
                CopyItems(toChild, fromChild);
            return;
        }
        const char *text = nullptr;
        size_t length = 0;
        if (Dictionary_GetItemValue(source, from, &text, &length) &&
            Dictionary_GetItemType(source, from) != DictionaryType_Null)
            Dictionary_SetItemValue(target, to, text, length);
    }

    // An alias stands for a copy of the anchored node: its text, or its children.
    void AddAlias(std::string_view name, const char *at) {
        auto found = r_->anchors.find(std::string(name));
        if (found == r_->anchors.end()) {
            Log("Unknown alias [{} @ {}:{}]", name, line_, Column(at));
            Fail(YamlError_Alias);
            return;
        }
        const YamlAnchor anchor = found->second;
        if (anchor.item == nullptr) {
            const int64_t weight = 2 + (int64_t)anchor.key.size();
            if (weight > aliasBudget_) {
                Log("Alias expansion too large [{} @ {}:{}]", name, line_, Column(at));
                Fail(YamlError_AliasLimit);
                return;
            }
            aliasBudget_ -= weight;
            AddScalar(anchor.keyType, kTokenAlias, anchor.key);
            return;
        }
        for (int32_t i = 1; i <= r_->top; ++i) {
            if (r_->levels[i].item == anchor.item) {
                Log("Recursive alias [{} @ {}:{}]", name, line_, Column(at));
                Fail(YamlError_Alias);
                return;
            }
        }
        int64_t weight = 0;
        if (!Weigh(anchor.owner, anchor.item, r_->top + 1, &weight)) {
            Log("Alias expansion too large [{} @ {}:{}]", name, line_, Column(at));
            Fail(YamlError_AliasLimit);
            return;
        }
        aliasBudget_ -= weight;

        const uint32_t type = Dictionary_GetItemType(anchor.owner, anchor.item);
        LevelDict(r_->top);
        YamlLevel &level = Top();
        const bool mapping = level.kind == LevelKind::BlockMapping || level.kind == LevelKind::FlowMapping;
        DictionaryItem *existing = nullptr;
        if (mapping && !Dictionary_GetAllowDuplicates(level.dict) &&
            Dictionary_FindItemByKey(level.dict, level.key.c_str(), nullptr, &existing)) {
            // The item the alias lands on may hold the anchored node itself: copy through a scratch Dictionary.
            Dictionary *scratch = Dictionary_Create();
            DictionaryItem *held = nullptr;
            Dictionary_AddItem(scratch, nullptr, &held);
            CopyValue(scratch, held, anchor.owner, anchor.item);
            DictionaryItem *item = CreateItem(type, kTokenAlias, name, false);
            CopyValue(Top().dict, item, scratch, held);
            Dictionary_Release(&scratch);
            return;
        }
        DictionaryItem *item = CreateItem(type, kTokenAlias, name, false);
        if (item != anchor.item)
            CopyValue(Top().dict, item, anchor.owner, anchor.item);
    }

    // ---- Scalars ----

    // Reads a single- or double-quoted scalar at q into out; line breaks fold (one space, or a line feed per empty
    // line), the white space around them removed. Returns the position after the closing quote, or null on failure.
    const char *ParseQuoted(const char *q, std::string &out) {
        const char quote = *q++;
        const bool dq = quote == '"';
        out.clear();
        size_t keep = 0; // length of out without the white space that a line break would remove
        for (;;) {
            const char *run = q;
            while (q < end_ && *q != quote && *q != '\n' && !(dq && *q == '\\'))
                ++q;
            if (q > run) {
                out.append(run, (size_t)(q - run));
                const char *last = q;
                while (last > run && (last[-1] == ' ' || last[-1] == '\t' || last[-1] == '\r'))
                    --last;
                if (last > run)
                    keep = out.size() - (size_t)(q - last);
            }
            if (q >= end_) {
                Log("Unexpected end of stream [{}:{}]", line_, Column(end_));
                Fail(YamlError_EndOfStream);
                return nullptr;
            }
            if (*q == quote) {
                if (!dq && q + 1 < end_ && q[1] == '\'') {
                    out.push_back('\'');
                    keep = out.size();
                    q += 2;
                    continue;
                }
                return q + 1;
            }
            if (*q == '\n') {
                out.resize(keep);
                q = FoldLineBreak(q, out, false);
                keep = out.size();
                continue;
            }
            // A backslash in a double-quoted scalar.
            q = ParseEscape(q, out);
            if (q == nullptr)
                return nullptr;
            keep = out.size();
        }
    }

    // At a line feed: passes it, the lines holding only blanks after it and the next line's indentation; the
    // number of such empty lines.
    int32_t PassLineBreak(const char *&q) {
        int32_t empty = 0;
        PassNewline(q);
        ++q;
        for (;;) {
            while (q < end_ && IsBlank(*q))
                ++q;
            if (q < end_ && *q == '\n') {
                ++empty;
                PassNewline(q);
                ++q;
                continue;
            }
            return empty;
        }
    }

    // At a line feed inside a quoted scalar: skips it, the empty lines after it and the next line's indentation,
    // and appends the fold (nothing when escaped). Returns the position of the next content.
    const char *FoldLineBreak(const char *q, std::string &out, bool escaped) {
        const int32_t empty = PassLineBreak(q);
        if (empty > 0)
            out.append((size_t)empty, '\n');
        else if (!escaped)
            out.push_back(' ');
        return q;
    }

    bool AppendCodePoint(uint32_t cp, std::string &out, const char *at) {
        char bytes[8];
        size_t count = 0;
        if (cp > 0x10FFFF || !StrW_EncodeUtf8Char(cp, bytes, sizeof(bytes), &count) || count == 0) {
            Log("Unexpected Unicode ch value [\\u{:x} @ {}:{}]", cp, line_, Column(at));
            Fail(YamlError_String);
            return false;
        }
        out.append(bytes, count);
        return true;
    }

    // Reads the hexadecimal digits of an escape; false (failed) when they are cut off or not hexadecimal.
    bool ReadHex(const char *q, int digits, uint32_t *value) {
        if (end_ - q < digits) {
            Log("Unexpected end of stream [{}:{}]", line_, Column(end_));
            Fail(YamlError_EndOfStream);
            return false;
        }
        uint32_t v = 0;
        for (int k = 0; k < digits; ++k) {
            int h = Str_HexDigitValue(q[k]);
            if (h < 0) {
                Log("Unexpected Unicode hex characters [{:.4s} @ {}:{}]", std::string_view(q, (size_t)digits), line_,
                    Column(q));
                Fail(YamlError_String);
                return false;
            }
            v = v << 4 | (uint32_t)h;
        }
        *value = v;
        return true;
    }

    const char *ParseEscape(const char *q, std::string &out) {
        const char *backslash = q++;
        if (q >= end_) {
            Log("Unexpected end of stream [{}:{}]", line_, Column(end_));
            Fail(YamlError_EndOfStream);
            return nullptr;
        }
        const char c = *q;
        char plain = 0;
        switch (c) {
        case ' ':
        case '/':
        case '\t':
            plain = c;
            break;
        case 'N':
            return AppendCodePoint(0x85, out, q) ? q + 1 : nullptr;
        case '_':
            return AppendCodePoint(0xA0, out, q) ? q + 1 : nullptr;
        case 'L':
            return AppendCodePoint(0x2028, out, q) ? q + 1 : nullptr;
        case 'P':
            return AppendCodePoint(0x2029, out, q) ? q + 1 : nullptr;
        case '\r':
        case '\n': {
            // An escaped line break joins the lines without a space.
            const char *nl = c == '\r' && q + 1 < end_ && q[1] == '\n' ? q + 1 : q;
            if (*nl != '\n') {
                out.push_back('\r');
                return q + 1;
            }
            return FoldLineBreak(nl, out, true);
        }
        case 'x':
        case 'u':
        case 'U': {
            const int digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
            uint32_t cp = 0;
            if (!ReadHex(q + 1, digits, &cp))
                return nullptr;
            q += 1 + digits;
            // A UTF-16 pair written as two escapes is one character.
            if (c == 'u' && cp >= 0xD800 && cp <= 0xDBFF && end_ - q >= 6 && q[0] == '\\' && q[1] == 'u') {
                uint32_t low = 0;
                bool hex = true;
                for (int k = 0; k < 4 && hex; ++k) {
                    int h = Str_HexDigitValue(q[2 + k]);
                    hex = h >= 0;
                    low = low << 4 | (uint32_t)(h & 0xF);
                }
                if (hex && low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    q += 6;
                }
            }
            return AppendCodePoint(cp, out, backslash) ? q : nullptr;
        }
        default:
            if (!EscapedChar(c, &plain)) {
                Log("Unexpected escape ch in string [{} @ {}:{}]", Shown(c), line_, Column(q));
                Fail(YamlError_String);
                return nullptr;
            }
            break;
        }
        out.push_back(plain);
        return q + 1;
    }

    // The end of a plain scalar's text on its line: the line's end or a comment, trailing blanks removed.
    const char *PlainEnd(const char *q, const char *eol) const {
        const char *e = eol;
        for (const char *h = q; h < eol;) {
            const void *found = memchr(h, '#', (size_t)(eol - h));
            if (found == nullptr)
                break;
            const char *hash = static_cast<const char *>(found);
            if (hash > q && IsBlank(hash[-1])) {
                e = hash;
                break;
            }
            h = hash + 1;
        }
        while (e > q && IsBlank(e[-1]))
            --e;
        return e;
    }

    // ---- Block context ----

    struct KeyScan {
        const char *colon = nullptr;
        bool quoted = false;
    };

    // Whether the text at q is a key: quoted text closed on this line, or plain text, followed by ':' and white
    // space (or the line's end).
    bool FindKey(const char *q, const char *eol, KeyScan *scan) const {
        const char c = *q;
        // Flow collections are never keys here.
        if (c == '[' || c == '{')
            return false;
        if (c == '"' || c == '\'') {
            const char *t = q + 1;
            for (; t < eol; ++t) {
                if (c == '"' && *t == '\\') {
                    ++t;
                    continue;
                }
                if (*t == c) {
                    if (c == '\'' && t + 1 < eol && t[1] == '\'') {
                        ++t;
                        continue;
                    }
                    break;
                }
            }
            if (t >= eol)
                return false;
            t = SkipBlanks(t + 1, eol);
            if (t < eol && *t == ':' && (t + 1 == eol || IsBlank(t[1]))) {
                scan->colon = t;
                scan->quoted = true;
                return true;
            }
            return false;
        }
        for (const char *t = q; t < eol; ++t) {
            const void *found = memchr(t, ':', (size_t)(eol - t));
            const char *colon = found != nullptr ? static_cast<const char *>(found) : eol;
            // A comment before the colon ends the text.
            for (const char *h = t; h < colon; ++h) {
                if (*h == '#' && h > q && IsBlank(h[-1]))
                    return false;
            }
            if (colon == eol)
                return false;
            if (colon + 1 == eol || IsBlank(colon[1])) {
                scan->colon = colon;
                scan->quoted = false;
                return true;
            }
            t = colon;
        }
        return false;
    }

    bool IsEntry(const char *q, const char *eol) const { return IsIndicator(q, eol, '-'); }

    // The character followed by a blank or the line's end: "- " entries, "? " explicit keys, ": " their values.
    bool IsIndicator(const char *q, const char *eol, char c) const {
        return *q == c && (q + 1 == eol || IsBlank(q[1]));
    }

    bool IsMarker(const char *q, const char *eol, char c) const {
        return eol - q >= 3 && q[0] == c && q[1] == c && q[2] == c && (q + 3 == eol || IsBlank(q[3]));
    }

    void ParseLine() {
        lineStart_ = p_;
        const char *eol = FindEol(p_);
        const char *q = SkipBlanks(p_, eol);
        if (q == eol) {
            if (plain_)
                ++plainEmptyLines_;
            NextLine(eol);
            return;
        }
        if (*q == '#') {
            NextLine(eol);
            return;
        }
        if (q == p_ && IsMarker(q, eol, '-')) {
            DocumentStart(q, eol);
            return;
        }
        if (q == p_ && IsMarker(q, eol, '.')) {
            DocumentEnd(q, eol);
            return;
        }
        if (plain_) {
            KeyScan scan;
            if (!IsEntry(q, eol) && !IsIndicator(q, eol, '?') && !IsIndicator(q, eol, ':') && !FindKey(q, eol, &scan)) {
                ContinuePlain(q, eol);
                NextLine(eol);
                return;
            }
            FinishPlain();
            if (stop_)
                return;
        }
        ParseContent(q, eol);
    }

    void DocumentStart(const char *q, const char *eol) {
        if (plain_)
            FinishPlain();
        if (content_) {
            // A second document: this reader holds one.
            Log("Second document at [{}:{}]", line_, Column(q));
            Fail(YamlError_DocumentEnd);
            return;
        }
        const char *rest = SkipBlanks(q + 3, eol);
        if (rest < eol && *rest != '#') {
            Log("Unexpected ch in document directive [{:?} @ {}:{}]", *rest, line_, Column(rest));
            Fail(YamlError_FieldType);
            return;
        }
        NextLine(eol);
    }

    // "..." ends the document; only blank lines and comments may follow it.
    void DocumentEnd(const char *q, const char *eol) {
        if (plain_)
            FinishPlain();
        const char *t = SkipBlanks(q + 3, eol);
        if (t < eol && *t != '#') {
            FailAt(YamlError_DocumentEnd, "Content after the document end", t);
            return;
        }
        NextLine(eol);
        while (p_ < end_) {
            lineStart_ = p_;
            const char *e = FindEol(p_);
            t = SkipBlanks(p_, e);
            if (t < e && *t != '#') {
                FailAt(YamlError_DocumentEnd, "Content after the document end", t);
                return;
            }
            NextLine(e);
        }
        stop_ = true;
    }

    // The content of a line from its first non-blank character: sequence dashes, an anchor, a key, then a node.
    void ParseContent(const char *q, const char *eol) {
        const char *first = q;
        const char *properties = nullptr; // where the anchor before the node at q began
        for (;;) {
            const char c = *q;
            if (IsEntry(q, eol)) {
                SettleLineAnchor();
                properties = nullptr;
                OpenEntry(Column(q) - 1, q);
                if (stop_)
                    return;
                q = SkipBlanks(q + 1, eol);
                if (q == eol || *q == '#') {
                    NextLine(eol);
                    return;
                }
                continue;
            }
            if (c == '@' || c == '`') {
                Log("Invalid use of Reserved Indicator [{} @ {}:{}]", c, line_, Column(q));
                q = SkipBlanks(q + 1, eol);
                if (q == eol || *q == '#') {
                    NextLine(eol);
                    return;
                }
                continue;
            }
            if (c == '&') {
                // An anchor followed by a key on its line names the key, which then starts where the anchor
                // starts; on a line of its own it names the next node.
                if (properties == nullptr)
                    properties = q;
                if (!ReadAnchor(q, false, &q, true))
                    return;
                q = SkipBlanks(q, eol);
                if (q == eol || *q == '#') {
                    SettleLineAnchor();
                    NextLine(eol);
                    return;
                }
                continue;
            }
            if (IsIndicator(q, eol, '?')) {
                SettleLineAnchor();
                ExplicitKey(q, eol);
                return;
            }
            if (explicitKey_ && IsIndicator(q, eol, ':')) {
                SettleLineAnchor();
                ExplicitValue(q, eol);
                return;
            }
            KeyScan scan;
            if (c != '*' && FindKey(q, eol, &scan)) {
                if (scan.quoted) {
                    if (ParseQuoted(q, r_->key) == nullptr)
                        return;
                } else {
                    const char *e = scan.colon;
                    while (e > q && IsBlank(e[-1]))
                        --e;
                    r_->key.assign(q, (size_t)(e - q));
                }
                OpenKey(Column(properties != nullptr ? properties : q) - 1, q);
                if (stop_)
                    return;
                if (r_->keyAnchorPending) {
                    r_->keyAnchorPending = false;
                    AnchorKey(r_->keyAnchor, Top().key,
                              scan.quoted ? (uint32_t)DictionaryType_String : PlainType(Top().key, false));
                }
                q = SkipBlanks(scan.colon + 1, eol);
                if (q == eol || *q == '#') {
                    NextLine(eol);
                    return;
                }
                ParseNode(q, eol, false);
                return;
            }
            SettleLineAnchor();
            ParseNode(q, eol, q == first);
            return;
        }
    }

    // After a node that ends inside its line: only blanks and a comment may follow.
    void EndOfNode(const char *q) {
        const char *eol = FindEol(q);
        q = SkipBlanks(q, eol);
        if (q < eol && *q != '#') {
            FailAt(YamlError_FieldType, "Unexpected ch after node", q);
            return;
        }
        NextLine(eol);
    }

    // One node in the innermost level's open slot.
    void ParseNode(const char *q, const char *eol, bool lineStart) {
        for (;;) {
            const char c = *q;
            if (lineStart && (c == '[' || c == '{')) {
                FailAt(YamlError_FlowLine, "Flow collection at the start of a line", q);
                return;
            }
            if (!Top().slot) {
                FailAt(YamlError_Structure, "Unexpected node", q);
                return;
            }
            content_ = true;
            switch (c) {
            case '[':
            case '{': {
                const char *after = ParseFlow(q);
                if (!stop_)
                    EndOfNode(after);
                return;
            }
            case '"':
            case '\'': {
                const char *after = ParseQuoted(q, r_->scalar);
                if (after == nullptr)
                    return;
                AddScalar(DictionaryType_String, c == '"' ? kTokenDoubleQuoted : kTokenSingleQuoted, r_->scalar);
                EndOfNode(after);
                return;
            }
            case '*': {
                std::string_view name;
                const char *after = nullptr;
                if (!ReadName(q, false, false, &name, &after))
                    return;
                AddAlias(name, q);
                if (!stop_)
                    EndOfNode(after);
                return;
            }
            case '&':
                if (!ReadAnchor(q, false, &q))
                    return;
                q = SkipBlanks(q, eol);
                if (q == eol || *q == '#') {
                    NextLine(eol);
                    return;
                }
                lineStart = false;
                continue;
            case '@':
            case '`':
                Log("Invalid use of Reserved Indicator [{} @ {}:{}]", c, line_, Column(q));
                q = SkipBlanks(q + 1, eol);
                if (q == eol || *q == '#') {
                    NextLine(eol);
                    return;
                }
                lineStart = false;
                continue;
            default: {
                const char *e = PlainEnd(q, eol);
                r_->scalar.assign(q, (size_t)(e - q));
                plain_ = true;
                plainEmptyLines_ = 0;
                NextLine(eol);
                return;
            }
            }
        }
    }

    // A line that holds neither a key nor a sequence entry continues the plain scalar, whatever its indentation.
    void ContinuePlain(const char *q, const char *eol) {
        const char *e = PlainEnd(q, eol);
        if (e == q)
            return;
        if (plainEmptyLines_ > 0)
            r_->scalar.append((size_t)plainEmptyLines_, '\n');
        else
            r_->scalar.push_back(' ');
        plainEmptyLines_ = 0;
        r_->scalar.append(q, (size_t)(e - q));
    }

    void FinishPlain() {
        plain_ = false;
        if (plainKey_) {
            plainKey_ = false;
            r_->key.swap(r_->scalar);
            OpenKey(plainKeyIndent_, p_);
            explicitKey_ = !stop_;
            return;
        }
        AddPlain(r_->scalar, false);
    }

    // "? key" on a line of its own, its value on a following ": value" line at the same indentation. Only scalar
    // keys: a Dictionary key is text.
    void ExplicitKey(const char *q, const char *eol) {
        const int32_t n = Column(q) - 1;
        q = SkipBlanks(q + 1, eol);
        if (q == eol || *q == '#') {
            r_->key.clear();
            OpenKey(n, q);
            explicitKey_ = !stop_;
            NextLine(eol);
            return;
        }
        if (*q == '"' || *q == '\'') {
            const char *after = ParseQuoted(q, r_->key);
            if (after == nullptr)
                return;
            OpenKey(n, q);
            if (stop_)
                return;
            explicitKey_ = true;
            EndOfNode(after);
            return;
        }
        if (IsEntry(q, eol) || *q == '?' || *q == '[' || *q == '{' || *q == '&' || *q == '*') {
            FailAt(YamlError_Structure, "Unsupported complex key", q);
            return;
        }
        // A plain key may run over several lines, as a plain value does.
        r_->scalar.assign(q, (size_t)(PlainEnd(q, eol) - q));
        plain_ = true;
        plainKey_ = true;
        plainKeyIndent_ = n;
        plainEmptyLines_ = 0;
        NextLine(eol);
    }

    void ExplicitValue(const char *q, const char *eol) {
        explicitKey_ = false;
        const YamlLevel &level = Top();
        if (level.kind != LevelKind::BlockMapping || level.indent != Column(q) - 1 || !level.slot) {
            FailAt(YamlError_Structure, "Unexpected indentation of value", q);
            return;
        }
        q = SkipBlanks(q + 1, eol);
        if (q == eol || *q == '#') {
            NextLine(eol);
            return;
        }
        ParseNode(q, eol, false);
    }

    void Finish() {
        if (plain_)
            FinishPlain();
        while (r_->top > 0)
            CloseLevel();
    }

    // ---- Flow context ----

    const char *SkipFlowSpace(const char *q) {
        while (q < end_) {
            const char c = *q;
            if (IsBlank(c)) {
                ++q;
            } else if (c == '\n') {
                PassNewline(q);
                ++q;
            } else if (c == '#' && (q == begin_ || IsSpace(q[-1]))) {
                q = FindEol(q);
            } else {
                break;
            }
        }
        return q;
    }

    bool EndsFlowPlain(const char *q, FlowPlace place) const {
        const char c = *q;
        if (c == ',')
            return true;
        // A closing bracket of either kind ends the text; a mismatched one is then an error.
        if (c == ']' || c == '}')
            return true;
        switch (place) {
        case FlowPlace::Sequence:
            return false;
        case FlowPlace::Key:
            return c == ':';
        case FlowPlace::Value:
            return c == ':' && (q + 1 == end_ || IsSpace(q[1]) || IsFlowIndicator(q[1]));
        }
        return false;
    }

    // A plain scalar inside a flow collection, which may run over several lines.
    const char *GatherFlowPlain(const char *q, FlowPlace place, std::string &out) {
        out.clear();
        int32_t fold = -1; // a line break seen: -1 none, else the empty lines after it
        size_t keep = 0;
        while (q < end_) {
            const char c = *q;
            if (c == '\n') {
                out.resize(keep);
                fold = PassLineBreak(q);
                continue;
            }
            if (EndsFlowPlain(q, place))
                break;
            if (c == '#' && (fold >= 0 || (q > begin_ && IsBlank(q[-1]))))
                break;
            if (fold >= 0) {
                if (fold > 0)
                    out.append((size_t)fold, '\n');
                else
                    out.push_back(' ');
                fold = -1;
            }
            out.push_back(c);
            if (!IsBlank(c))
                keep = out.size();
            ++q;
        }
        out.resize(keep);
        return q;
    }

    // One node of a flow collection in the innermost level's slot.
    const char *ParseFlowNode(const char *q, bool inMapping) {
        for (;;) {
            const char c = *q;
            switch (c) {
            case '[':
            case '{':
                return ParseFlow(q);
            case '"':
            case '\'': {
                const char *after = ParseQuoted(q, r_->scalar);
                if (after == nullptr)
                    return q;
                AddScalar(DictionaryType_String, c == '"' ? kTokenDoubleQuoted : kTokenSingleQuoted, r_->scalar);
                return after;
            }
            case '*': {
                std::string_view name;
                const char *after = nullptr;
                if (!ReadName(q, true, false, &name, &after))
                    return q;
                AddAlias(name, q);
                return after;
            }
            case '&':
            case '@':
            case '`':
                if (c == '&') {
                    if (!ReadAnchor(q, true, &q))
                        return q;
                } else {
                    Log("Invalid use of Reserved Indicator [{} @ {}:{}]", c, line_, Column(q));
                    ++q;
                }
                q = SkipFlowSpace(q);
                if (q == end_ || *q == ',' || *q == ']' || *q == '}') {
                    AddEmpty();
                    return q;
                }
                continue;
            default: {
                const char *after = GatherFlowPlain(q, inMapping ? FlowPlace::Value : FlowPlace::Sequence, r_->scalar);
                AddPlain(r_->scalar, true);
                return after;
            }
            }
        }
    }

    // A flow collection at q ('[' or '{'); returns the position after its closing bracket, or the end of the
    // document, which leaves the collection as read so far.
    const char *ParseFlow(const char *q) {
        const bool mapping = *q == '{';
        if (!RoomForLevel(q, true))
            return q;
        OpenLevel(mapping ? LevelKind::FlowMapping : LevelKind::FlowSequence, Column(q) - 1);
        const int32_t mine = r_->top;
        ++q;
        bool needSeparator = false;
        while (!stop_) {
            q = SkipFlowSpace(q);
            YamlLevel &level = r_->levels[mine];
            if (q == end_) {
                if (level.slot)
                    AddEmpty();
                --r_->top;
                return q;
            }
            const char c = *q;
            if (c == ']' || c == '}') {
                if (c != (mapping ? '}' : ']')) {
                    FailAt(YamlError_FieldType, "Unknown field type", q);
                    return q;
                }
                if (level.slot)
                    AddEmpty();
                --r_->top;
                return q + 1;
            }
            if (c == ',') {
                if (level.slot)
                    AddEmpty();
                needSeparator = false;
                ++q;
                continue;
            }
            if (needSeparator) {
                FailAt(YamlError_FieldType, "Unknown field type", q);
                return q;
            }
            if (mapping && !level.slot) {
                // "? " marks an explicit key; the key itself follows.
                if (c == '?' && (q + 1 == end_ || IsSpace(q[1]))) {
                    q = SkipFlowSpace(q + 1);
                    if (q == end_)
                        continue;
                }
                std::string_view keyAnchor;
                if (*q == '&') {
                    const char *after = nullptr;
                    if (!ReadName(q, true, true, &keyAnchor, &after))
                        return q;
                    q = SkipFlowSpace(after);
                    if (q == end_)
                        continue;
                }
                const char k = *q;
                const char *keyAt = q;
                if (k == '"' || k == '\'') {
                    q = ParseQuoted(q, level.key);
                    if (q == nullptr)
                        return end_;
                } else if (k == '[' || k == '{') {
                    FailAt(YamlError_FieldType, "Unknown field type", q);
                    return q;
                } else {
                    q = GatherFlowPlain(q, FlowPlace::Key, level.key);
                }
                if (!KeyIsText(level.key, keyAt))
                    return q;
                if (!keyAnchor.empty()) {
                    const bool quoted = k == '"' || k == '\'';
                    AnchorKey(keyAnchor, level.key,
                              quoted ? (uint32_t)DictionaryType_String : PlainType(level.key, true));
                }
                level.slot = true;
                q = SkipFlowSpace(q);
                if (q < end_ && *q == ':') {
                    ++q;
                } else if (q < end_ && *q != ',' && *q != '}') {
                    FailAt(YamlError_FieldType, "Unknown field type", q);
                    return q;
                }
                continue;
            }
            level.slot = true;
            q = ParseFlowNode(q, mapping);
            needSeparator = true;
        }
        return q;
    }

    YAML *yaml_;
    YamlReader *r_;
    const char *begin_;
    const char *p_;
    const char *end_;
    const char *lineStart_;
    int64_t base_;
    int32_t line_ = 1;
    bool stop_ = false;
    bool content_ = false;
    bool trace_ = false;
    bool plain_ = false;    // a plain scalar of the block context waits for continuation lines
    bool plainKey_ = false; // that plain scalar is an explicit key
    int32_t plainKeyIndent_ = 0;
    int32_t plainEmptyLines_ = 0;
    bool explicitKey_ = false; // an explicit key waits for its ": value" line
    int64_t aliasBudget_ = 0;
    Stream *source_ = nullptr; // the stream the window reads on from
    std::string *window_ = nullptr;
    bool final_ = true; // the text ends where the document does
    bool overrun_ = false;
};

// Settles a reading with the stream's error.
bool Settle(YAML *yaml, Stream *stream) {
    yaml->reader->scalar.clear();
    yaml->reader->key.clear();
    if (yaml->error != 0 || Stream_HasError(stream)) {
        if (yaml->error != 0)
            Stream_SetError(stream, yaml->error);
        return false;
    }
    return true;
}

// Parses the text and settles the result with the stream's error.
bool ParseText(YAML *yaml, Stream *stream, const char *data, size_t size, int64_t base) {
    Parser parser(yaml, data, size, base);
    parser.Run();
    return Settle(yaml, stream);
}

// Reads the document of `length` bytes at `base` through a window of the stream; none when a line ran past the
// window's read-ahead (the Dictionary then holds part of the document and the stream stands anywhere).
std::optional<bool> ParseThroughWindow(YAML *yaml, Stream *stream, int64_t base, int64_t length) {
    std::string window;
    window.reserve(kReadAhead * 2 + kReadBlock);
    Parser parser(yaml, window.data(), 0, base);
    parser.ReadThrough(stream, &window, length);
    parser.Run();
    if (parser.Overran())
        return std::nullopt;
    return Settle(yaml, stream);
}

// The encoding and size checks every read begins with; false (error set and recorded) when reading cannot start.
bool BeginRead(YAML *yaml, Stream *stream) {
    YAML_Reset(yaml);
    const int32_t encoding = Stream_DetectTextEncoding(stream);
    if (encoding != TextEncoding_Utf8) {
        ObjectLog_Print(&yaml->log, LOG_LEVEL_ERROR, 0, "Document is not UTF-8 [{:#x}]", encoding);
        yaml->error = YamlError_FieldType;
        Stream_SetError(stream, YamlError_FieldType);
        return false;
    }
    int64_t size = -1;
    if (Stream_GetSize(stream, &size) && size == 0) {
        ObjectLog_Print(&yaml->log, LOG_LEVEL_ERROR, 0, "Document has no length");
        yaml->error = YamlError_ZeroLength;
        Stream_SetError(stream, YamlError_ZeroLength);
        return false;
    }
    return true;
}

// ---- Writer ---------------------------------------------------------------------------------------------------------

enum class Style { Plain, Single, Double };

// Whether text that needs no quotes for this reader also reads back as a String in any YAML reader: it starts with
// a letter (or '_', '/', a non-ASCII character, or '.' and a letter), does not end with ':', and is none of the
// words that YAML readers take as booleans or null.
bool IsPlainSafe(std::string_view s) {
    const char c0 = s[0];
    const bool start =
        IsAlpha(c0) || c0 == '_' || c0 == '/' || (uint8_t)c0 >= 0x80 || (c0 == '.' && s.size() >= 2 && IsAlpha(s[1]));
    if (!start || s.back() == ':')
        return false;
    static constexpr std::string_view kWords[] = {"true", "false", "null", "yes", "no",   "on",
                                                  "off",  "y",     "n",    "~",   ".inf", ".nan"};
    for (std::string_view word : kWords) {
        if (EqualsNoCase(s, word))
            return false;
    }
    return true;
}

// Characters that a double-quoted scalar writes as escapes: C0 and C1 controls, DEL, the Unicode line breaks, the
// byte-order mark and the non-characters.
bool NeedsEscape(uint32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
           cp == 0xFFFE || cp == 0xFFFF;
}

// How a key or String value is written so that it reads back as the same String: double quotes for text with a
// backslash, a character to escape or bytes that are no UTF-8; single quotes for text that starts with a blank or
// an indicator, holds ": " or " #", or would read as another type; double quotes for text ending with a blank.
Style ChooseStyle(std::string_view s) {
    if (s.empty())
        return Style::Double;
    bool colonSpace = false;
    bool spaceHash = false;
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const uint8_t c = p[i];
        if (c < 0x80) {
            if (c == '\\' || NeedsEscape(c))
                return Style::Double;
            if (i + 1 < n) {
                colonSpace |= c == ':' && p[i + 1] == ' ';
                spaceHash |= c == ' ' && p[i + 1] == '#';
            }
            ++i;
            continue;
        }
        uint32_t cp = 0;
        size_t length = StrW_DecodeUtf8Strict(p + i, n - i, &cp);
        if (length == 0 || NeedsEscape(cp))
            return Style::Double;
        i += length;
    }
    const char first = s[0];
    if (first == ' ' || first == '{' || first == '[' || first == '#')
        return Style::Single;
    if (n >= 2 && (colonSpace || spaceHash))
        return Style::Single;
    if (s.back() == ' ')
        return Style::Double;
    return IsPlainSafe(s) ? Style::Plain : Style::Single;
}

void PutHexEscape(StreamBlockWriter &out, char kind, uint32_t value, int digits) {
    static const char kHex[] = "0123456789ABCDEF";
    char text[12];
    size_t n = 0;
    text[n++] = '\\';
    text[n++] = kind;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        text[n++] = kHex[(value >> shift) & 0xF];
    out.Put(text, n);
}

void PutDoubleQuoted(StreamBlockWriter &out, std::string_view s) {
    out.Put('"');
    const uint8_t *p = reinterpret_cast<const uint8_t *>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        size_t run = i;
        while (run < n && p[run] >= 0x20 && p[run] < 0x7F && p[run] != '"' && p[run] != '\\')
            ++run;
        if (run > i) {
            out.Put(s.data() + i, run - i);
            i = run;
            if (i == n)
                break;
        }
        const uint8_t c = p[i];
        if (c < 0x80) {
            char letter = 0;
            if (EscapeLetter(static_cast<char>(c), &letter)) {
                const char escape[2] = {'\\', letter};
                out.Put(escape, 2);
            } else {
                PutHexEscape(out, 'x', c, 2);
            }
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t length = StrW_DecodeUtf8Strict(p + i, n - i, &cp);
        if (length == 0) {
            // Bytes that are no UTF-8 have no escape; they go out as they are and read back as they were.
            out.Put(static_cast<char>(c));
            ++i;
            continue;
        }
        if (!NeedsEscape(cp))
            out.Put(s.data() + i, length);
        else if (cp == 0x85)
            out.Put("\\N", 2);
        else if (cp == 0x2028)
            out.Put("\\L", 2);
        else if (cp == 0x2029)
            out.Put("\\P", 2);
        else if (cp <= 0xFF)
            PutHexEscape(out, 'x', cp, 2);
        else
            PutHexEscape(out, 'u', cp, 4);
        i += length;
    }
    out.Put('"');
}

void PutText(StreamBlockWriter &out, std::string_view s) {
    switch (ChooseStyle(s)) {
    case Style::Plain:
        out.Put(s);
        break;
    case Style::Double:
        PutDoubleQuoted(out, s);
        break;
    case Style::Single: {
        out.Put('\'');
        size_t start = 0;
        for (size_t quote = s.find('\''); quote != std::string_view::npos; quote = s.find('\'', quote + 1)) {
            out.Put(s.substr(start, quote + 1 - start));
            out.Put('\'');
            start = quote + 1;
        }
        out.Put(s.substr(start));
        out.Put('\'');
        break;
    }
    }
}

// A scalar's value text: Null, Boolean and numbers as their text (a number text that would not read back as a
// number is written as a String, so that it cannot change the structure), Strings quoted as they need.
void PutScalar(StreamBlockWriter &out, Dictionary *dict, DictionaryItem *item, uint32_t type) {
    const char *text = nullptr;
    size_t length = 0;
    if (type == DictionaryType_Unknown || !Dictionary_GetItemValue(dict, item, &text, &length))
        return;
    std::string_view value(text, length);
    switch (type) {
    case DictionaryType_String:
        PutText(out, value);
        break;
    case DictionaryType_Int64:
    case DictionaryType_Float64:
        if (IsNumberText(value, false))
            out.Put(value);
        else
            PutText(out, value);
        break;
    default:
        out.Put(value);
        break;
    }
}

bool IsContainer(uint32_t type) {
    return type == DictionaryType_List || type == DictionaryType_Dictionary;
}

// Writes the items of a Dictionary: keyed items as "key: value", keyless ones as "- value" entries (at the top,
// a keyless container writes its items in place). sameLine: the first item continues the current line.
void WriteItems(YAML *yaml, StreamBlockWriter &out, Dictionary *dict, uint32_t parentType, int32_t depth,
                bool sameLine) {
    DictionaryItem *item = nullptr;
    bool first = true;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
        if (!first)
            out.Put('\n');
        const bool continues = sameLine && first;
        first = false;
        const uint32_t type = Dictionary_GetItemType(dict, item);
        Dictionary *child = nullptr;
        const bool container = IsContainer(type) && Dictionary_GetItemChild(dict, item, &child);
        const bool empty = container && Dictionary_GetCount(child) == 0;
        const char *emptyText = type == DictionaryType_List ? "[]" : "{}";

        const char *key = nullptr;
        if (Dictionary_GetItemKey(dict, item, &key)) {
            if (!continues)
                out.Spaces(2 * depth);
            if (yaml->attributePrefix && Dictionary_IsItemAttribute(dict, item))
                PutText(out, std::string(".") + key);
            else
                PutText(out, key);
            out.Put(':');
            if (container && !empty) {
                out.Put('\n');
                WriteItems(yaml, out, child, type, depth + 1, false);
            } else if (container) {
                out.Put(' ');
                out.Put(emptyText);
            } else if (type != DictionaryType_Unknown) {
                out.Put(' ');
                PutScalar(out, dict, item, type);
            }
            continue;
        }
        if (parentType == DictionaryType_Unknown && container && !empty) {
            WriteItems(yaml, out, child, type, depth, continues);
            continue;
        }
        if (!continues)
            out.Spaces(2 * depth);
        if (parentType == DictionaryType_Unknown) {
            if (container)
                out.Put(emptyText);
            else
                PutScalar(out, dict, item, type);
            continue;
        }
        if (type == DictionaryType_Unknown) {
            out.Put('-');
            continue;
        }
        out.Put("- ", 2);
        if (container && !empty)
            WriteItems(yaml, out, child, type, depth + 1, true);
        else if (container)
            out.Put(emptyText);
        else
            PutScalar(out, dict, item, type);
    }
}

// Whether YAML can carry the items as they are: every item of a mapping has a key, no entry of a sequence has one,
// and the top is either all keyed items (one mapping) or a single keyless node. Anything else would be written as
// text that reads back as another tree, or not at all.
bool CanWrite(YAML *yaml, Dictionary *dict, uint32_t type) {
    DictionaryItem *item = nullptr;
    const uint32_t count = Dictionary_GetCount(dict);
    uint32_t keyed = 0;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
        const char *key = nullptr;
        const bool hasKey = Dictionary_GetItemKey(dict, item, &key);
        keyed += hasKey ? 1 : 0;
        if (type == DictionaryType_Dictionary && !hasKey) {
            ObjectLog_Print(&yaml->log, LOG_LEVEL_ERROR, 0, "Mapping holds an item without a key");
            return false;
        }
        if (type == DictionaryType_List && hasKey) {
            ObjectLog_Print(&yaml->log, LOG_LEVEL_ERROR, 0, "Sequence holds an item with a key [{}]", key);
            return false;
        }
        const uint32_t itemType = Dictionary_GetItemType(dict, item);
        Dictionary *child = nullptr;
        if (IsContainer(itemType) && Dictionary_GetItemChild(dict, item, &child) && !CanWrite(yaml, child, itemType))
            return false;
    }
    if (type == DictionaryType_Unknown && keyed != count && count != 1) {
        ObjectLog_Print(&yaml->log, LOG_LEVEL_ERROR, 0, "Top level holds {} items, {} of them without a key", count,
                        count - keyed);
        return false;
    }
    return true;
}

// Writes the whole text; false for an empty Dictionary and for one that YAML cannot carry (nothing written), and
// when the output failed.
bool WriteDocument(YAML *yaml, StreamBlockWriter &out) {
    if (yaml->dictionary == nullptr || Dictionary_GetCount(yaml->dictionary) == 0 ||
        !CanWrite(yaml, yaml->dictionary, DictionaryType_Unknown))
        return false;
    WriteItems(yaml, out, yaml->dictionary, DictionaryType_Unknown, 0, false);
    out.Put('\n');
    out.Flush();
    return out.Good();
}

} // namespace

YAML *YAML_Init(YAML *yaml, Dictionary *dictionary) {
    CHECK_POINTER(yaml);
    *yaml = YAML{};
    yaml->tag = YAML_TAG;
    ObjectLog_Init(&yaml->log, "YAML", nullptr);
    yaml->dictionary = dictionary;
    yaml->line = 1;
    yaml->column = 1;
    yaml->error = YamlError_None;
    yaml->attributePrefix = true;
    yaml->reader = new YamlReader();
    return yaml;
}

void YAML_Destroy(YAML *yaml) {
    Checked(yaml);
    delete yaml->reader;
    yaml->reader = nullptr;
    yaml->tag = 0;
}

const char *YAML_GetErrorName(int32_t code) {
    if (code < 0 || code >= (int32_t)(sizeof(kErrorNames) / sizeof(kErrorNames[0])))
        return "Unknown";
    return kErrorNames[code];
}

bool YAML_Reset(YAML *yaml) {
    Checked(yaml);
    yaml->reader->Clear();
    yaml->error = YamlError_None;
    yaml->line = 1;
    yaml->column = 1;
    if (yaml->dictionary != nullptr)
        Dictionary_Clear(yaml->dictionary);
    return true;
}

bool YAML_ParseStream(YAML *yaml, Stream *stream) {
    Checked(yaml);
    CHECK_POINTER(stream);
    CHECK_POINTER(yaml->dictionary);
    if (!BeginRead(yaml, stream))
        return false;
    int64_t base = 0;
    Stream_Tell(stream, &base);
    int64_t size = 0;
    const bool sized = Stream_GetSize(stream, &size);
    if (sized && size - base > (int64_t)kWindowDocument && Stream_CanSeek(stream)) {
        if (std::optional<bool> read = ParseThroughWindow(yaml, stream, base, size - base))
            return *read;
        // Read again whole: the stream goes back to where the document begins.
        YAML_Reset(yaml);
        if (!Stream_Seek(stream, base, STREAM_SEEK_SET)) {
            ObjectLog_Print(&yaml->log, LOG_LEVEL_ERROR, 0, "Unable to read the document again");
            yaml->error = YamlError_EndOfStream;
            Stream_SetError(stream, YamlError_EndOfStream);
            return false;
        }
    }
    std::string text;
    if (sized && size > base)
        text.reserve((size_t)(size - base) + kReadBlock);
    for (;;) {
        const size_t used = text.size();
        text.resize(used + kReadBlock);
        const int32_t got = ReadSome(stream, text.data() + used, kReadBlock);
        text.resize(used + (size_t)got);
        if (got == 0)
            break;
    }
    if (text.empty() && size <= 0) {
        ObjectLog_Print(&yaml->log, LOG_LEVEL_ERROR, 0, "Document has no length");
        yaml->error = YamlError_ZeroLength;
        Stream_SetError(stream, YamlError_ZeroLength);
        return false;
    }
    return ParseText(yaml, stream, text.data(), text.size(), base);
}

bool YAML_ParseStreamBuffered(YAML *yaml, Stream *stream) {
    return YAML_ParseStream(yaml, stream);
}

bool YAML_ParseBuffer(YAML *yaml, const void *data, int64_t length) {
    Checked(yaml);
    CHECK_POINTER(data);
    CHECK_POINTER(yaml->dictionary);
    // The text is read in place; the view serves the byte-order mark and the position.
    return StreamView_ReadBytes(data, length, [yaml, data, length](Stream *stream) {
        if (!BeginRead(yaml, stream))
            return false;
        int64_t base = 0;
        Stream_Tell(stream, &base);
        base = std::clamp<int64_t>(base, 0, length);
        return ParseText(yaml, stream, static_cast<const char *>(data) + base, (size_t)(length - base), base);
    });
}

bool YAML_WriteStream(YAML *yaml, Stream *stream) {
    Checked(yaml);
    CHECK_POINTER(stream);
    StreamBlockWriter out(stream);
    return WriteDocument(yaml, out) && !Stream_HasError(stream);
}

int64_t YAML_WriteBuffer(YAML *yaml, void *buffer, int64_t capacity) {
    Checked(yaml);
    return StreamView_WriteBytes(buffer, capacity, [yaml](Stream *stream) { YAML_WriteStream(yaml, stream); });
}

int64_t YAML_GetWriteSize(YAML *yaml) {
    Checked(yaml);
    StreamBlockWriter out(nullptr);
    if (!WriteDocument(yaml, out))
        return 0;
    return out.Count();
}

bool YAML_LoadFile(YAML *yaml, const char *path) {
    Checked(yaml);
    CHECK_POINTER(path);
    return File_LoadDocument(path, &yaml->log,
                             [yaml](Stream *stream) { return YAML_ParseStreamBuffered(yaml, stream); });
}

bool YAML_SaveFile(YAML *yaml, const char *path) {
    Checked(yaml);
    CHECK_POINTER(path);
    return File_SaveDocument(path, &yaml->log, [yaml](Stream *stream) { return YAML_WriteStream(yaml, stream); });
}
