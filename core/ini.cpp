// INI files for a Dictionary. The reader decodes UTF-8 or UTF-16 into UTF-8 lines and classifies each; the writer
// builds the whole text first and refuses names and values that would read back as something else.
#include "core/ini.h"

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "core/check.h"
#include "core/file.h"
#include "core/log.h"
#include "core/str.h"
#include "core/strw.h"

namespace {

// How much of a line that is too long its error shows.
constexpr size_t kShownLineStart = 64;

// Bytes asked for in one read. The size is even, but a read may return an odd count, so the UTF-16
// loop still has to carry half a unit from one block to the next.
constexpr size_t kBlockSize = 16384;

// Run first by the entry points that take an ini already set up. The tag is 0 until Ini_Init sets
// it, so a record that was never initialised is caught here and not used.
Ini *Checked(Ini *ini) {
    CHECK_POINTER(ini);
    CHECK_TAG(ini, INI_TAG, ini->tag);
    return ini;
}

// False for encoding 0 (nothing read yet) as well as for UTF-8, so a write before any read takes
// the UTF-8 path.
bool IsUtf16(int32_t encoding) {
    return encoding == TextEncoding_Utf16LittleEndian || encoding == TextEncoding_Utf16BigEndian ||
           encoding == TextEncoding_Utf16LittleEndianNoBom || encoding == TextEncoding_Utf16BigEndianNoBom;
}

// Meaningful only together with IsUtf16: false stands for little-endian UTF-16 and for UTF-8
// alike.
bool IsBigEndian(int32_t encoding) {
    return encoding == TextEncoding_Utf16BigEndian || encoding == TextEncoding_Utf16BigEndianNoBom;
}

// Runs the operation with attribute mode off when the key starts with a character attribute mode would strip, so
// that keys keep every character they were read with.
template <typename Operation> void WithLiteralKey(Dictionary *dict, const char *key, Operation operation) {
    // An empty key is fine here, since key[0] is then the terminator. The mode is switched, and
    // later switched back on, only if it was on before; a Dictionary that had it off is left
    // alone.
    const bool literal = (key[0] == '#' || key[0] == '.') && Dictionary_GetAttributeMode(dict);
    if (literal)
        Dictionary_SetAttributeMode(dict, false);
    operation();
    if (literal)
        Dictionary_SetAttributeMode(dict, true);
}

// ---- Reader ---------------------------------------------------------------------------------------------------------

class Reader {
public:
    // The current section starts as the root Dictionary, so keys that come before the first header
    // land there.
    explicit Reader(Ini *ini) : ini_(ini), section_(ini->dictionary) {}

    // Takes one byte of UTF-8 text; false stops reading with the failure logged.
    bool PutByte(uint8_t byte) {
        // Either character ends a line, which covers CR, LF and CRLF. With CRLF the CR ends the
        // line and the LF then finds line_ empty and does nothing.
        if (byte == '\r' || byte == '\n') {
            if (line_.empty())
                return true;
            return EndLine();
        }
        line_ += (char)byte;
        // Counts the raw bytes before escapes are undone: 8191 bytes pass and the 8192nd fails.
        // Testing at each byte also keeps input without line breaks from growing the buffer
        // without bound. EndLine has not counted this line yet, hence the + 1 in the message.
        if (line_.size() > (size_t)INI_MAX_LINE) {
            // The line's start names it; the whole of it would be cut from the log line, its number with it.
            ObjectLog_Print(&ini_->log, LOG_LEVEL_ERROR, 0, "Line too long [{}... @ Line {}]",
                            std::string_view(line_).substr(0, kShownLineStart), lineNumber_ + 1);
            return false;
        }
        return true;
    }

    // Takes one character of UTF-16 text.
    bool PutCodePoint(uint32_t codePoint) {
        char bytes[8];
        size_t count = 0;
        // A code point that the encoder does not accept is dropped and reading goes on.
        if (!StrW_EncodeUtf8Char(codePoint, bytes, sizeof(bytes), &count))
            return true;
        for (size_t i = 0; i < count; ++i) {
            if (!PutByte((uint8_t)bytes[i]))
                return false;
        }
        return true;
    }

    // Handles a last line that has no line break after it. Must be called once after the last
    // byte, or that line would be lost.
    bool Finish() { return line_.empty() || EndLine(); }

private:
    // Undoes the escapes in place. An escape turns two characters into one, so the write index
    // never passes the read index, and a line that had characters keeps at least one. An unknown
    // escape such as \q and a backslash at the very end stay as they are.
    static void Unescape(std::string &line) {
        size_t out = 0;
        for (size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            if (c == '\\' && i + 1 < line.size()) {
                char next = line[i + 1];
                // 0 means "no known escape"; none of the replacements is 0, so it cannot be
                // confused with one.
                char replacement = 0;
                switch (next) {
                case ':':
                case ';':
                case '\\':
                    replacement = next;
                    break;
                case 'n':
                    replacement = '\n';
                    break;
                case 'r':
                    replacement = '\r';
                    break;
                case 't':
                    replacement = '\t';
                    break;
                default:
                    break;
                }
                if (replacement != 0) {
                    line[out++] = replacement;
                    // Skips the second character of the pair, so that it is not looked at again:
                    // two backslashes followed by n give one backslash and the letter n, not a
                    // line break.
                    ++i;
                    continue;
                }
            }
            line[out++] = c;
        }
        line.resize(out);
    }

    // Keys and section names are terminated texts: a NUL in one would cut it short.
    bool IsKeyText(const std::string &name) {
        // The Dictionary calls take names as c_str() without a length, so two names that differ
        // only after a NUL would become the same key. Values are passed with their length and need
        // no such test.
        if (name.find('\0') == std::string::npos)
            return true;
        ObjectLog_Print(&ini_->log, LOG_LEVEL_ERROR, 0, "Name holds a NUL character [{:?} @ Line {}]", name,
                        lineNumber_);
        return false;
    }

    // Classifies one finished line: blank, section header, comment or key=value. The escapes are
    // undone before the classification, so a line that starts with \; counts as a comment and an
    // escape cannot hide a '[' or '='.
    bool EndLine() {
        std::string line;
        // The swap leaves line_ empty for the next line on whichever path this method returns.
        line.swap(line_);
        // A line of blanks only is an empty line.
        if (std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t'; }))
            return true;
        // Only lines that hold more than blanks are counted, so the number in a message leaves out
        // empty lines.
        ++lineNumber_;
        if (ini_->escape)
            Unescape(line);
        // Guards the DEBUG messages only; errors are logged whatever the level.
        const bool verbose = ObjectLog_GetLevel(&ini_->log) >= 0;
        // Reading line[0] is valid: the blank test above also catches an empty line, and Unescape
        // never empties one.
        if (line[0] == '[') {
            // The first ']' closes the name and the rest of the line is ignored: "[a] b" opens
            // section "a".
            size_t close = line.find(']', 1);
            if (close == std::string::npos) {
                ObjectLog_Print(&ini_->log, LOG_LEVEL_ERROR, 0, "Malformed section header [{} @ Line {}]", line,
                                lineNumber_);
                return false;
            }
            std::string name = line.substr(1, close - 1);
            if (!IsKeyText(name))
                return false;
            Dictionary *root = ini_->dictionary;
            // A section named like a key before the sections would take that key over and lose its value; a
            // document that says both cannot be read as one tree.
            uint32_t existing = DictionaryType_Unknown;
            bool found = false;
            // The look-up and the creation below both go through WithLiteralKey, so they see the
            // same key. If only one did, a name starting with '#' or '.' could be checked under
            // one key and stored under another.
            WithLiteralKey(root, name.c_str(), [&] { found = Dictionary_GetTypeByKey(root, name.c_str(), &existing); });
            if (found && existing != DictionaryType_Dictionary) {
                ObjectLog_Print(&ini_->log, LOG_LEVEL_ERROR, 0, "Section name is also a key [{} @ Line {}]", name,
                                lineNumber_);
                return false;
            }
            Dictionary *section = nullptr;
            WithLiteralKey(root, name.c_str(),
                           [&] { Dictionary_EnsureDictionaryByKey(root, name.c_str(), nullptr, &section); });
            if (section != nullptr)
                section_ = section;
            if (verbose)
                ObjectLog_Print(&ini_->log, LOG_LEVEL_DEBUG, 0, "Found section [{} @ Line {}]", name, lineNumber_);
            return true;
        }
        if (line[0] == ';') {
            if (verbose)
                ObjectLog_Print(&ini_->log, LOG_LEVEL_DEBUG, 0, "Found comment [{} @ Line {}]", line, lineNumber_);
            return true;
        }
        // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c". Blanks are not
        // trimmed: "a = 1" gives key "a " and value " 1".
        size_t equals = line.find('=');
        if (equals == std::string::npos) {
            ObjectLog_Print(&ini_->log, LOG_LEVEL_ERROR, 0, "Malformed key/value pair format [{} @ Line {}]", line,
                            lineNumber_);
            return false;
        }
        std::string key = line.substr(0, equals);
        std::string_view value = std::string_view(line).substr(equals + 1);
        // Only the log treats this as a comment: "a=;x" goes on and is stored with the value ";x".
        if (!value.empty() && value[0] == ';' && verbose)
            ObjectLog_Print(&ini_->log, LOG_LEVEL_DEBUG, 0, "Found comment [{} @ Line {}]", line, lineNumber_);
        // A line such as "=x" is passed over without an error, unlike a line with no '=' at all.
        if (key.empty())
            return true;
        if (!IsKeyText(key))
            return false;
        if (verbose)
            ObjectLog_Print(&ini_->log, LOG_LEVEL_DEBUG, 0, "Found parameter [{}={} @ Line {}]", key, value,
                            lineNumber_);
        Dictionary *section = section_;
        // The item's type is set to String before its text. The value is passed with its length
        // because it is a view into the line, and it may hold a NUL.
        WithLiteralKey(section, key.c_str(), [&] {
            DictionaryItem *item = nullptr;
            Dictionary_AddItem(section, key.c_str(), &item);
            Dictionary_SetItemType(section, item, DictionaryType_String);
            Dictionary_SetItemValue(section, item, value.data(), value.size());
        });
        return true;
    }

    Ini *ini_;
    // Borrowed: the root, or a child Dictionary that the root owns. Keys go here until the next
    // header.
    Dictionary *section_;
    // The bytes of the current line so far, escapes still in place and without its line break.
    std::string line_;
    int32_t lineNumber_ = 0;
};

// ---- Writer ---------------------------------------------------------------------------------------------------------

class Builder {
public:
    explicit Builder(Ini *ini) : ini_(ini) {}

    // The lines of a Dictionary's scalar items; false when one of them cannot be written.
    bool Scalars(Dictionary *dict, int32_t *written) {
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
            // Containers, items of unknown type and items without a key get no line here.
            // BuildText writes the Dictionary items of the root as sections.
            const uint32_t type = Dictionary_GetItemType(dict, item);
            const char *key = nullptr;
            if (type == DictionaryType_Unknown || Dictionary_IsItemContainer(dict, item) ||
                !Dictionary_GetItemKey(dict, item, &key))
                continue;
            const char *value = nullptr;
            size_t length = 0;
            if (!Dictionary_GetItemValue(dict, item, &value, &length) || value == nullptr) {
                // A String without a value is written as "key=" and reads back as an empty String;
                // an item of another type without a value is left out.
                if (type != DictionaryType_String)
                    continue;
                value = "";
                length = 0;
            }
            if (!Line(key, std::string_view(value, length)))
                return false;
            ++*written;
        }
        return true;
    }

    // The section's header; refused when the root holds a value of the same name, which would read back refused.
    bool Section(Dictionary *root, const char *name) {
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(root, &item); more; more = Dictionary_GetNextItem(root, item, &item)) {
            const char *key = nullptr;
            // The comparison ignores case, so a root value "main" and a section "Main" clash as
            // well.
            if (!Dictionary_IsItemContainer(root, item) && Dictionary_GetItemKey(root, item, &key) &&
                Str_EqualNoCase(key, name))
                return Refuse("Section name is also a key", name);
        }
        std::string escaped;
        if (!Escape(name, "section name", &escaped))
            return false;
        // The reader ends the name at the first ']' and there is no escape for it, so such a name
        // would come back cut short.
        if (escaped.find(']') != std::string::npos)
            return Refuse("Section name holds ']'", name);
        text_ += '[';
        text_ += escaped;
        text_ += "]\r\n";
        // The 2 counts the brackets. The line break is left out, just as the reader does not count
        // it.
        return CheckLength(name, escaped.size() + 2);
    }

    void EmptyLine() { text_ += "\r\n"; }

    const std::string &Text() const { return text_; }

private:
    // Returns false in every case, so that callers can log and fail in one statement.
    bool Refuse(const char *why, std::string_view what) {
        ObjectLog_Print(&ini_->log, LOG_LEVEL_ERROR, 0, "{} [{}]", why, what);
        return false;
    }

    // The counterpart of Reader::Unescape. Without escapes a line break cannot be expressed and is
    // refused. The first letter of `what` picks the message, so a section name is reported with
    // the wording for keys.
    bool Escape(std::string_view text, const char *what, std::string *out) {
        out->clear();
        if (!ini_->escape) {
            if (text.find_first_of("\r\n") != std::string_view::npos)
                return Refuse(what[0] == 'v' ? "Line break in value" : "Line break in key", text);
            out->assign(text);
            return true;
        }
        for (char c : text) {
            switch (c) {
            case '\t':
                *out += "\\t";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\r':
                *out += "\\r";
                break;
            // A backslash must be doubled: "C:\new" written plainly would read back with a line
            // break in place of "\n".
            case '\\':
                *out += "\\\\";
                break;
            default:
                *out += c;
                break;
            }
        }
        return true;
    }

    // Applies the reader's limit to the escaped text, which is what the reader will count. Callers
    // have already added the line to text_; that does no harm, because a false result makes
    // BuildText give up the whole text.
    bool CheckLength(std::string_view what, size_t length) {
        if (length > (size_t)INI_MAX_LINE)
            return Refuse("Line too long", what.substr(0, 64));
        return true;
    }

    bool Line(const char *key, std::string_view value) {
        std::string escapedKey;
        std::string escapedValue;
        if (!Escape(key, "key", &escapedKey) || !Escape(value, "value", &escapedValue))
            return false;
        // Keys that would read back as something else: nothing, a section, a comment, or a shorter key.
        if (escapedKey.empty())
            return Refuse("Empty key", key);
        // Escaping would not help these keys: the reader undoes escapes first and only then looks
        // for '[', ';' and '='.
        if (escapedKey[0] == '[' || escapedKey[0] == ';' || escapedKey.find('=') != std::string::npos)
            return Refuse("Key cannot be written", key);
        if (std::all_of(escapedKey.begin(), escapedKey.end(), [](char c) { return c == ' ' || c == '\t'; }) &&
            escapedValue.empty())
            return Refuse("Key cannot be written", key);
        text_ += escapedKey;
        text_ += '=';
        text_ += escapedValue;
        text_ += "\r\n";
        // The 1 is the '=' sign; again the line break is not counted.
        return CheckLength(key, escapedKey.size() + 1 + escapedValue.size());
    }

    Ini *ini_;
    std::string text_;
};

// Writes in pieces of at most 1 MiB, which fits the stream's 32-bit count, and goes on after a
// short write from where it stopped. A write that reports success but takes nothing counts as a
// failure, as the loop would otherwise never end.
bool WriteAll(Stream *stream, const void *data, size_t length) {
    const char *bytes = static_cast<const char *>(data);
    while (length > 0) {
        int32_t chunk = (int32_t)std::min<size_t>(length, 1u << 20);
        int32_t written = 0;
        if (!Stream_Write(stream, bytes, chunk, &written) || written <= 0)
            return false;
        bytes += written;
        length -= (size_t)written;
    }
    return true;
}

} // namespace

Ini *Ini_Init(Ini *ini, Dictionary *dictionary, bool escape) {
    CHECK_POINTER(ini);
    *ini = Ini{};
    ini->tag = INI_TAG;
    ObjectLog_Init(&ini->log, "Ini", nullptr);
    ini->dictionary = dictionary;
    // 0 together with a cleared bom makes a save before any load come out as UTF-8 without a mark.
    ini->encoding = 0;
    ini->escape = escape;
    return ini;
}

// Detects the encoding, then feeds the stream block by block to a Reader, which adds each item as
// soon as its line ends. Decoding state is kept outside the block loop, because a UTF-16 unit or a
// surrogate pair may be split between two blocks.
bool Ini_ParseStream(Ini *ini, Stream *stream) {
    Checked(ini);
    CHECK_POINTER(stream);
    if (ini->dictionary == nullptr)
        return false;
    uint8_t head[3] = {};
    int32_t peeked = 0;
    Stream_Peek(stream, head, sizeof(head), &peeked);
    const int32_t encoding = Stream_DetectTextEncoding(stream);
    switch (encoding) {
    case TextEncoding_Utf8:
        // There is a single code for UTF-8, with or without a mark, so the mark has to be
        // recognised from the bytes peeked at. The UTF-16 codes tell it by themselves.
        ini->bom = peeked == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF;
        break;
    case TextEncoding_Utf16LittleEndian:
    case TextEncoding_Utf16BigEndian:
        ini->bom = true;
        break;
    case TextEncoding_Utf16LittleEndianNoBom:
    case TextEncoding_Utf16BigEndianNoBom:
        ini->bom = false;
        break;
    default:
        ObjectLog_Print(&ini->log, LOG_LEVEL_ERROR, 0, "Unexpected Byte Order Mark");
        return false;
    }
    // Stored only once the encoding was accepted; a refused stream leaves the encoding and mark of
    // the last good one for the next save.
    ini->encoding = encoding;
    const bool wide = IsUtf16(encoding);
    const bool bigEndian = IsBigEndian(encoding);

    int64_t size = 0;
    int64_t position = 0;
    // Bytes still to read from the current position, or -1 when the stream cannot tell. With size
    // 100 and position 3 it is 97; at 0 the loop below does not run at all.
    int64_t remaining = -1;
    if (Stream_GetSize(stream, &size) && Stream_Tell(stream, &position) && position <= size)
        remaining = size - position;

    Reader reader(ini);
    std::unique_ptr<uint8_t[]> block(new uint8_t[kBlockSize]);
    int32_t oddByte = -1; // the first byte of a UTF-16 unit cut by the block's end
    // A high surrogate waiting for its low half; 0 means none, which is no surrogate value itself.
    uint32_t highSurrogate = 0;
    while (remaining != 0) {
        // With 20000 bytes left the first read asks for 16384 and the next for 3616, provided the
        // first is filled.
        int32_t want = (int32_t)(remaining < 0 ? (int64_t)kBlockSize : std::min<int64_t>(remaining, kBlockSize));
        int32_t got = Stream_Read(stream, block.get(), want);
        if (got <= 0) {
            // With a known size, an end before that size is a failure. With an unknown one it is
            // the normal end unless the stream reports an error.
            if (remaining > 0 || Stream_HasError(stream)) {
                ObjectLog_Print(&ini->log, LOG_LEVEL_ERROR, 0, "Read failed [LE:{}]", Stream_GetError(stream));
                return false;
            }
            break;
        }
        if (remaining > 0)
            remaining -= got;
        // UTF-8 bytes can go in one at a time without decoding: CR and LF never occur inside a
        // multi-byte sequence, so a character split between blocks does no harm.
        if (!wide) {
            for (int32_t i = 0; i < got; ++i) {
                if (!reader.PutByte(block[i]))
                    return false;
            }
            continue;
        }
        int32_t i = 0;
        while (i < got) {
            uint32_t unit;
            // Completes the unit whose first byte ended the previous block, so only one byte of
            // this block is used.
            if (oddByte >= 0) {
                unit = bigEndian ? ((uint32_t)oddByte << 8) | block[i] : ((uint32_t)block[i] << 8) | (uint32_t)oddByte;
                oddByte = -1;
                i += 1;
            } else if (i + 1 < got) {
                unit = bigEndian ? ((uint32_t)block[i] << 8) | block[i + 1] : ((uint32_t)block[i + 1] << 8) | block[i];
                i += 2;
            } else {
                oddByte = block[i];
                i += 1;
                continue;
            }
            uint32_t codePoint = unit;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                // Two high surrogates in a row: the first has no partner and is handed on alone,
                // the second now waits.
                if (highSurrogate != 0 && !reader.PutCodePoint(highSurrogate))
                    return false;
                highSurrogate = unit;
                continue;
            }
            if (unit >= 0xDC00 && unit <= 0xDFFF && highSurrogate != 0) {
                // Joins the pair: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
                codePoint = 0x10000 + ((highSurrogate - 0xD800) << 10) + (unit - 0xDC00);
                highSurrogate = 0;
            } else if (highSurrogate != 0) {
                // The waiting high surrogate was not followed by a low one. It goes in first, to
                // keep the order, and the current unit follows below.
                if (!reader.PutCodePoint(highSurrogate))
                    return false;
                highSurrogate = 0;
            }
            if (!reader.PutCodePoint(codePoint))
                return false;
        }
    }
    // The text ended while a high surrogate was still waiting.
    if (highSurrogate != 0 && !reader.PutCodePoint(highSurrogate))
        return false;
    return reader.Finish();
}

namespace {

// The whole text in UTF-8; false when a name or value cannot be written.
bool BuildText(Ini *ini, std::string *text) {
    // Gathers the whole text in memory before anything is written, so that a refused name or value
    // leaves the target untouched.
    Dictionary *dict = ini->dictionary;
    Builder builder(ini);
    int32_t rootLines = 0;
    // The root's own values must come first: after a section header the reader would put them into
    // that section.
    if (!builder.Scalars(dict, &rootLines))
        return false;
    if (rootLines > 0)
        builder.EmptyLine();
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
        const char *name = nullptr;
        Dictionary *child = nullptr;
        // Only Dictionary items with a key become sections, and this goes one level deep: Scalars
        // passes over containers inside a section.
        if (Dictionary_GetItemType(dict, item) != DictionaryType_Dictionary ||
            !Dictionary_GetItemKey(dict, item, &name) || !Dictionary_GetItemChild(dict, item, &child))
            continue;
        int32_t lines = 0;
        // The header is written even when the section has no values, so an empty section survives
        // a save and a load.
        if (!builder.Section(dict, name) || !builder.Scalars(child, &lines))
            return false;
        builder.EmptyLine();
    }
    *text = builder.Text();
    return true;
}

// The encoding with its byte-order mark: the marked form of a UTF-16 one without, UTF-8 for none.
int32_t MarkedEncoding(int32_t encoding) {
    switch (encoding) {
    case TextEncoding_Utf16LittleEndianNoBom:
        return TextEncoding_Utf16LittleEndian;
    case TextEncoding_Utf16BigEndianNoBom:
        return TextEncoding_Utf16BigEndian;
    case TextEncoding_Utf16LittleEndian:
    case TextEncoding_Utf16BigEndian:
        return encoding;
    default:
        return TextEncoding_Utf8;
    }
}

// Writes the mark and the text in the stored encoding. A text that begins with U+FEFF (the first key does) gets a
// mark even where the file had none: the reader takes the first one for the mark, and the key keeps its own.
bool WriteText(Ini *ini, Stream *stream, const std::string &text) {
    int32_t count = 0;
    // Compares at most three bytes, so a shorter text is fine and simply does not match.
    const bool leadingMark = text.compare(0, 3, "\xEF\xBB\xBF") == 0;
    if ((ini->bom || leadingMark) && !Stream_WriteBom(stream, MarkedEncoding(ini->encoding), &count))
        return false;
    if (!IsUtf16(ini->encoding))
        return WriteAll(stream, text.data(), text.size()) && !Stream_HasError(stream);
    // Surrogate pairs come out as two units here, so the loop below has only to order the bytes of
    // each: 'A' is 00 41 in big-endian and 41 00 in little-endian.
    std::u16string units = StrW_Utf8ToWide(text);
    std::string bytes;
    bytes.reserve(units.size() * 2);
    const bool bigEndian = IsBigEndian(ini->encoding);
    for (char16_t unit : units) {
        char high = (char)(unit >> 8);
        char low = (char)(unit & 0xFF);
        bytes += bigEndian ? high : low;
        bytes += bigEndian ? low : high;
    }
    // The error state is asked for as well, so a failure the stream recorded makes the save fail
    // even if the writes reported success.
    return WriteAll(stream, bytes.data(), bytes.size()) && !Stream_HasError(stream);
}

} // namespace

bool Ini_WriteStream(Ini *ini, Stream *stream) {
    Checked(ini);
    CHECK_POINTER(stream);
    std::string text;
    // The null test has to come first, since BuildText uses the Dictionary without checking it.
    if (ini->dictionary == nullptr || !BuildText(ini, &text))
        return false;
    return WriteText(ini, stream, text);
}

bool Ini_LoadFile(Ini *ini, const char *path) {
    Checked(ini);
    CHECK_POINTER(path);
    if (ini->dictionary == nullptr)
        return false;
    File *file = File_Create();
    bool ok = File_Open(file, path, FileMode_ShareRead | FileMode_Read);
    if (!ok) {
        // Logged at DEBUG only, so a file that does not exist makes no error entry; the caller
        // learns of it from the result.
        if (ObjectLog_GetLevel(&ini->log) >= 0)
            ObjectLog_Print(&ini->log, LOG_LEVEL_DEBUG, 0, "Unable to open file ({})", path);
    } else {
        ok = Ini_ParseStream(ini, File_GetStream(file));
    }
    // Reached after a failed open and a failed parse too, so the File is released on either path.
    File_Close(file);
    File_Release(&file);
    return ok;
}

bool Ini_SaveFile(Ini *ini, const char *path) {
    Checked(ini);
    CHECK_POINTER(path);
    std::string text;
    // The text is complete before File_SaveDocument is called, so a refused name or value does not
    // even start a new file. The callback then only has to encode and write it.
    if (ini->dictionary == nullptr || !BuildText(ini, &text))
        return false;
    return File_SaveDocument(path, &ini->log, [ini, &text](Stream *stream) { return WriteText(ini, stream, text); });
}
