// XML text for a Dictionary. The reader is a byte-driven machine of modes that keeps its state in the Xml record and
// scans text runs with memchr; the writer checks the whole tree first, so a refused tree writes nothing.
#include "core/xml.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/check.h"
#include "core/file.h"
#include "core/log.h"
#include "core/streamview.h"
#include "core/strw.h"

namespace {

constexpr size_t kBlockSize = 65536;
// Node lines of the reader are written from this verbose level of "XML" on.
constexpr int32_t kTraceLevel = 9;
constexpr std::string_view kCDataOpen = "![CDATA[";
// A quoted word in progress uses the quote character; an unquoted value in progress uses this marker.
constexpr uint8_t kUnquoted = 1;

inline bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

Xml *Checked(Xml *xml) {
    CHECK_POINTER(xml);
    CHECK_TAG(xml, XML_TAG, xml->tag);
    return xml;
}

bool IsTextKey(Dictionary *dict, DictionaryItem *item, const char *key) {
    if (key == nullptr)
        return false;
    if (strcmp(key, "#text") == 0)
        return true;
    return strcmp(key, "text") == 0 && Dictionary_IsItemAttribute(dict, item);
}

// ---- Reader ---------------------------------------------------------------------------------------------------------

// Whether the text holds a reference or a line break, the characters decoding changes (a plain loop: the set
// search of std::string runs a memchr per character).
bool NeedsDecoding(std::string_view text) {
    for (char c : text) {
        if (c == '&' || c == '\r' || c == '\n')
            return true;
    }
    return false;
}

// Appends the text decoded as StrW_HtmlDecode decodes it (references replaced, line breaks removed): the five XML
// entities in place, and from the first other reference on through StrW_HtmlDecode itself.
void AppendDecoded(std::string &out, std::string_view raw) {
    static constexpr struct {
        std::string_view name;
        char value;
    } kEntities[] = {{"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
    size_t i = 0;
    while (i < raw.size()) {
        size_t run = i;
        while (run < raw.size() && raw[run] != '&' && raw[run] != '\r' && raw[run] != '\n')
            ++run;
        out.append(raw.data() + i, run - i);
        i = run;
        if (i >= raw.size())
            break;
        if (raw[i] != '&') {
            ++i;
            continue;
        }
        bool matched = false;
        for (const auto &entity : kEntities) {
            if (raw.substr(i + 1, entity.name.size()) == entity.name) {
                out += entity.value;
                i += 1 + entity.name.size();
                matched = true;
                break;
            }
        }
        if (!matched) {
            std::string rest(raw.substr(i));
            out += StrW_HtmlDecodeInPlace(rest);
            return;
        }
    }
}

// Appends the raw text decoded; with preserveText line breaks are kept, normalised to LF.
void DecodeInto(const Xml *xml, std::string_view raw, std::string &out) {
    if (!NeedsDecoding(raw)) {
        out.append(raw);
        return;
    }
    if (!xml->preserveText) {
        AppendDecoded(out, raw);
        return;
    }
    size_t start = 0;
    while (true) {
        size_t lineBreak = start;
        while (lineBreak < raw.size() && raw[lineBreak] != '\r' && raw[lineBreak] != '\n')
            ++lineBreak;
        AppendDecoded(out, raw.substr(start, lineBreak - start));
        if (lineBreak >= raw.size())
            break;
        out += '\n';
        if (raw[lineBreak] == '\r' && lineBreak + 1 < raw.size() && raw[lineBreak + 1] == '\n')
            ++lineBreak;
        start = lineBreak + 1;
    }
}

// Names and attribute values: references decoded and line breaks removed, only when there are any.
void DecodeInPlace(std::string &text) {
    if (!NeedsDecoding(text))
        return;
    std::string decoded;
    AppendDecoded(decoded, text);
    text.swap(decoded);
}

void Fail(Xml *xml, uint8_t code) {
    if (xml->error == XmlError_None)
        xml->error = code;
}

void Trace(Xml *xml, size_t valueLength) {
    if (xml->traceLevel < kTraceLevel)
        return;
    std::string path;
    for (int32_t level = 1; level < xml->depth; ++level) {
        if (!path.empty())
            path += '\\';
        path += xml->names[level];
    }
    ObjectLog_Print(&xml->log, LOG_LEVEL_DEBUG, 0,
                    "Path {} Depth {} Type  Buf BufSize {} StreamPos {} NodePos {} NodeSize {}", path, xml->depth,
                    valueLength, xml->streamPosition, xml->nodePosition, xml->streamPosition - xml->nodePosition);
}

// An element's item is made when the element first needs its Dictionary (an attribute, a child, a comment, a
// second text run); an element that ends holding only its text becomes a String item directly. Parents are made
// before their children, so items keep document order.
Dictionary *Materialize(Xml *xml, int32_t level) {
    if (xml->levels[level] != nullptr)
        return xml->levels[level];
    Dictionary *parent = Materialize(xml, level - 1);
    Dictionary *child = nullptr;
    DictionaryItem *item = nullptr;
    Dictionary_AddDictionary(parent, xml->names[level].c_str(), &child, &item);
    xml->levels[level] = child;
    xml->items[level] = item;
    if (xml->hasPendingText && level == xml->depth - 1) {
        Dictionary_AddStringN(child, "#text", xml->pendingText.data(), xml->pendingText.size(), nullptr);
        xml->hasPendingText = false;
        xml->pendingText.clear();
    }
    return child;
}

Dictionary *Current(Xml *xml) {
    return Materialize(xml, xml->depth - 1);
}

// The mode that follows a completed tag: text inside an element is content, text outside any element is ignored.
uint8_t ModeAfterTag(const Xml *xml) {
    return xml->depth > 1 ? XmlMode_Content : XmlMode_Between;
}

// Names become item keys, which are terminated texts: a NUL (written as a character reference) would cut one short.
bool NameIsText(Xml *xml, const std::string &name) {
    if (name.find('\0') == std::string::npos)
        return true;
    ObjectLog_Print(&xml->log, LOG_LEVEL_ERROR, 0, "Name holds a NUL character [{:?} @ {}]", name, xml->nodePosition);
    Fail(xml, XmlError_Name);
    return false;
}

bool OpenLevel(Xml *xml, const std::string &name, uint8_t kind) {
    if (!NameIsText(xml, name))
        return false;
    if (xml->depth >= XML_MAX_DEPTH) {
        ObjectLog_Print(&xml->log, LOG_LEVEL_ERROR, 0, "Elements nested too deeply [{} @ {}]", name, xml->nodePosition);
        Fail(xml, XmlError_TooDeep);
        return false;
    }
    // The text before a child stays ahead of it.
    if (xml->hasPendingText)
        Current(xml);
    xml->names[xml->depth] = name;
    xml->levels[xml->depth] = nullptr;
    xml->items[xml->depth] = nullptr;
    xml->kinds[xml->depth] = kind;
    xml->depth++;
    Trace(xml, name.size());
    return true;
}

// Closes the innermost level. For an end tag, an element holding only its text becomes a String item: keyed by its
// name when the end tag names it, keyless when the names differ.
void CloseLevel(Xml *xml, const std::string *endName) {
    if (xml->depth <= 1)
        return;
    const int32_t level = xml->depth - 1;
    if (xml->levels[level] == nullptr) {
        Dictionary *parent = Materialize(xml, level - 1);
        if (xml->hasPendingText && endName != nullptr) {
            const char *key = *endName == xml->names[level] ? xml->names[level].c_str() : nullptr;
            Dictionary_AddStringN(parent, key, xml->pendingText.data(), xml->pendingText.size(), nullptr);
            xml->hasPendingText = false;
            xml->pendingText.clear();
        } else {
            Materialize(xml, level);
        }
    }
    xml->depth--;
    xml->names[level].clear();
    xml->levels[level] = nullptr;
    xml->items[level] = nullptr;
    xml->kinds[level] = 0;
}

// Adds the decoded raw text to the element's text; without preserveText leading blanks of the text and (at its end)
// trailing blanks are dropped before decoding, so that blanks written as references stay.
void AppendRawText(Xml *xml, std::string_view raw, bool atEnd) {
    if (!xml->preserveText) {
        if (xml->text.empty() && !xml->textKept) {
            size_t start = 0;
            while (start < raw.size() && IsBlank(raw[start]))
                ++start;
            raw.remove_prefix(start);
        }
        if (atEnd) {
            size_t end = raw.size();
            while (end > 0 && IsBlank(raw[end - 1]))
                --end;
            raw = raw.substr(0, end);
        }
    }
    // Blanks written as references count as content: the test is on the raw text.
    if (!xml->textKept && std::any_of(raw.begin(), raw.end(), [](char c) { return !IsBlank(c); }))
        xml->textKept = true;
    DecodeInto(xml, raw, xml->text);
}

// The text run of the element ended at a tag: it becomes a "#text" item unless it was empty or all blank. With
// preserveText, blank text is kept too when it is all the element holds (its end tag follows): "<string> </string>".
void FlushText(Xml *xml, bool endTag) {
    xml->textPending = false;
    AppendRawText(xml, xml->rawText, true);
    xml->rawText.clear();
    if (!xml->textKept && xml->preserveText && endTag && !xml->text.empty() && xml->depth > 1 &&
        xml->levels[xml->depth - 1] == nullptr && !xml->hasPendingText)
        xml->textKept = true;
    if (xml->textKept && xml->depth > 1) {
        if (xml->levels[xml->depth - 1] == nullptr && !xml->hasPendingText) {
            xml->pendingText.swap(xml->text);
            xml->hasPendingText = true;
        } else {
            Dictionary_AddStringN(Current(xml), "#text", xml->text.data(), xml->text.size(), nullptr);
        }
        Trace(xml, xml->hasPendingText ? xml->pendingText.size() : xml->text.size());
    }
    xml->text.clear();
    xml->textKept = false;
}

// Appends the bytes up to the delimiter to the token and moves past the delimiter; false, with every byte left
// appended, when the block holds no delimiter.
bool TakeTokenUntil(Xml *xml, const char *data, size_t length, size_t &i, char delimiter) {
    const char *found = static_cast<const char *>(memchr(data + i, delimiter, length - i));
    if (found == nullptr) {
        xml->token.append(data + i, length - i);
        i = length;
        return false;
    }
    xml->token.append(data + i, (size_t)(found - (data + i)));
    i = (size_t)(found - data) + 1;
    return true;
}

void BeginTag(Xml *xml, int64_t position) {
    xml->mode = XmlMode_TagName;
    xml->token.clear();
    xml->attributeName.clear();
    xml->declaration = false;
    xml->endTag = false;
    xml->emptyElement = false;
    xml->wordPending = false;
    xml->quote = 0;
    xml->nodePosition = position;
}

// A processing instruction ("<?name ...?>") ends only at "?>": a '>' without the '?' right before it is text of
// the instruction.
bool InInstruction(const Xml *xml) {
    return xml->declaration && xml->depth > 1 && !xml->names[xml->depth - 1].empty() &&
           xml->names[xml->depth - 1][0] == '?';
}

void EndOfStartTag(Xml *xml) {
    xml->token.clear();
    xml->wordPending = false;
    xml->quote = 0;
    if (xml->declaration || xml->emptyElement)
        CloseLevel(xml, nullptr);
    xml->mode = xml->declaration || xml->emptyElement ? ModeAfterTag(xml) : (uint8_t)XmlMode_Content;
    xml->declaration = false;
    xml->emptyElement = false;
}

void EndOfEndTag(Xml *xml) {
    CloseLevel(xml, &xml->attributeName);
    xml->attributeName.clear();
    xml->token.clear();
    xml->endTag = false;
    xml->wordPending = false;
    xml->quote = 0;
    xml->mode = ModeAfterTag(xml);
}

// A valueless word of the tag: a Null item "-" + word.
void EmitWord(Xml *xml) {
    xml->wordPending = false;
    if (xml->token.empty() || xml->endTag)
        return;
    DecodeInPlace(xml->token);
    xml->key.assign(1, '-');
    xml->key += xml->token;
    if (!NameIsText(xml, xml->key))
        return;
    Dictionary_AddNull(Current(xml), xml->key.c_str(), nullptr);
    Trace(xml, 0);
    xml->token.clear();
}

void EmitAttribute(Xml *xml) {
    if (!xml->endTag) {
        DecodeInPlace(xml->attributeName);
        xml->key.assign(1, '-');
        xml->key += xml->attributeName;
        DecodeInPlace(xml->token);
        if (NameIsText(xml, xml->key)) {
            Dictionary_AddStringN(Current(xml), xml->key.c_str(), xml->token.data(), xml->token.size(), nullptr);
            Trace(xml, xml->token.size());
        }
    }
    xml->attributeName.clear();
    xml->token.clear();
    xml->quote = 0;
    xml->mode = XmlMode_Attribute;
}

// '>' in the attribute part of a tag.
void CloseTag(Xml *xml) {
    if (xml->endTag) {
        EndOfEndTag(xml);
        return;
    }
    if (!xml->token.empty()) {
        if (xml->token == "/") {
            xml->emptyElement = !xml->declaration;
            xml->token.clear();
        } else if (!xml->declaration && xml->token.back() == '/' && xml->quote == 0) {
            xml->token.pop_back();
            xml->emptyElement = true;
        } else if (xml->declaration && xml->token.size() > 1 && xml->token.back() == '?' &&
                   xml->names[xml->depth - 1][0] == '?') {
            // "<?name word?>": the closing '?' is a word of its own, as after a quoted value.
            xml->token.pop_back();
            EmitWord(xml);
            xml->token = "?";
        }
        EmitWord(xml);
    }
    EndOfStartTag(xml);
}

// The tag name is complete (ended by a blank, '=' or '>').
void NameDone(Xml *xml, char terminator) {
    if (xml->textPending)
        FlushText(xml, !xml->token.empty() && xml->token[0] == '/');
    if (xml->token.empty()) {
        if (terminator == '>')
            xml->mode = ModeAfterTag(xml);
        return;
    }
    if (xml->token[0] == '/') {
        xml->endTag = true;
        xml->attributeName.assign(xml->token, 1);
        DecodeInPlace(xml->attributeName);
        xml->token.clear();
        if (terminator == '>')
            EndOfEndTag(xml);
        else
            xml->mode = XmlMode_Attribute;
        return;
    }
    xml->declaration = xml->token[0] == '?' || xml->token[0] == '!';
    if (!xml->declaration && xml->token.size() > 1 && xml->token.back() == '/') {
        xml->token.pop_back();
        xml->emptyElement = true;
    }
    // "<?name?>": the closing '?' is a word of its own, as it is after other words. A '>' without it goes on with
    // the instruction, starting its first word.
    const bool instruction = xml->token[0] == '?';
    const bool closingMark = terminator == '>' && instruction && xml->token.size() > 2 && xml->token.back() == '?';
    if (closingMark)
        xml->token.pop_back();
    DecodeInPlace(xml->token);
    const bool opened = OpenLevel(xml, xml->token, XmlNode_Element);
    xml->token.clear();
    if (!opened)
        return;
    if (closingMark) {
        xml->token = "?";
        EmitWord(xml);
    } else if (instruction && terminator == '>') {
        xml->token = ">";
        xml->mode = XmlMode_Attribute;
        return;
    }
    if (terminator == '>')
        EndOfStartTag(xml);
    else
        xml->mode = XmlMode_Attribute;
}

// Consumes the bytes of one block; stops early only on an error.
void Feed(Xml *xml, const char *data, size_t length) {
    size_t i = 0;
    while (i < length && xml->error == XmlError_None) {
        switch (xml->mode) {
        case XmlMode_Between: {
            const char *lt = static_cast<const char *>(memchr(data + i, '<', length - i));
            if (lt == nullptr) {
                i = length;
                break;
            }
            i = (size_t)(lt - data) + 1;
            BeginTag(xml, xml->streamPosition + (int64_t)i - 1);
            break;
        }
        case XmlMode_Content: {
            if (!TakeTokenUntil(xml, data, length, i, '<'))
                break;
            std::swap(xml->token, xml->rawText);
            xml->textPending = true;
            BeginTag(xml, xml->streamPosition + (int64_t)i - 1);
            break;
        }
        case XmlMode_TagName: {
            // Only names that may open a comment or a CDATA section go a character at a time.
            const bool special =
                xml->token.empty() ? data[i] == '!' : xml->token[0] == '!' && xml->token.size() < kCDataOpen.size();
            if (!special) {
                const size_t start = i;
                while (i < length && !IsBlank(data[i]) && data[i] != '>' && data[i] != '=')
                    ++i;
                if (i > start) {
                    if (xml->textPending)
                        FlushText(xml, data[start] == '/');
                    xml->token.append(data + start, i - start);
                }
                if (i < length) {
                    char c = data[i++];
                    if (!xml->token.empty() || c == '>')
                        NameDone(xml, c);
                }
                break;
            }
            char c = data[i++];
            if (IsBlank(c) || c == '>' || c == '=') {
                if (!xml->token.empty() || c == '>')
                    NameDone(xml, c);
                break;
            }
            xml->token += c;
            if (xml->token.size() > kCDataOpen.size())
                break;
            if (xml->token == "!--") {
                if (xml->textPending)
                    FlushText(xml, false);
                xml->token.clear();
                xml->mode = XmlMode_Comment;
                xml->commentStart = true;
            } else if (xml->token == kCDataOpen) {
                xml->token.clear();
                if (xml->textPending) {
                    xml->textPending = false;
                    AppendRawText(xml, xml->rawText, false);
                    xml->rawText.clear();
                }
                xml->mode = XmlMode_CData;
            } else if (xml->textPending && !kCDataOpen.starts_with(xml->token)) {
                FlushText(xml, false);
            }
            break;
        }
        case XmlMode_Attribute: {
            if (xml->quote != 0) {
                if (!TakeTokenUntil(xml, data, length, i, xml->quote))
                    break;
                // A declaration keeps the quotes of its words (identifiers that may hold blanks).
                if (xml->declaration)
                    xml->token += (char)xml->quote;
                xml->quote = 0;
                xml->wordPending = true;
                break;
            }
            char c = data[i++];
            if (IsBlank(c)) {
                if (!xml->token.empty())
                    xml->wordPending = true;
            } else if (c == '>' && InInstruction(xml) &&
                       (xml->wordPending || xml->token.empty() || xml->token.back() != '?')) {
                if (xml->wordPending)
                    EmitWord(xml);
                xml->token += c;
            } else if (c == '>') {
                CloseTag(xml);
            } else if (c == '=') {
                if (!xml->token.empty() && !xml->endTag) {
                    xml->attributeName = xml->token;
                    xml->token.clear();
                    xml->wordPending = false;
                    xml->quote = 0;
                    xml->mode = XmlMode_Value;
                }
            } else {
                if (xml->wordPending)
                    EmitWord(xml);
                if ((c == '"' || c == '\'') && xml->token.empty()) {
                    xml->quote = (uint8_t)c;
                    if (xml->declaration)
                        xml->token += c;
                } else {
                    xml->token += c;
                }
            }
            break;
        }
        case XmlMode_Value: {
            if (xml->quote == '"' || xml->quote == '\'') {
                if (!TakeTokenUntil(xml, data, length, i, xml->quote))
                    break;
                EmitAttribute(xml);
                break;
            }
            char c = data[i++];
            if (xml->quote == 0) {
                if (IsBlank(c))
                    break;
                if (c == '"' || c == '\'') {
                    xml->quote = (uint8_t)c;
                    break;
                }
                xml->quote = kUnquoted;
            }
            if (IsBlank(c)) {
                EmitAttribute(xml);
            } else if (c == '>' && InInstruction(xml)) {
                // "x=1?>": the '?' closes the instruction and is no part of the value.
                if (xml->token.empty() || xml->token.back() != '?') {
                    xml->token += c;
                } else {
                    xml->token.pop_back();
                    EmitAttribute(xml);
                    xml->token = "?";
                    CloseTag(xml);
                }
            } else if (c == '>') {
                EmitAttribute(xml);
                CloseTag(xml);
            } else {
                xml->token += c;
            }
            break;
        }
        case XmlMode_Comment:
        case XmlMode_CData: {
            if (xml->commentStart) {
                xml->commentStart = false;
                if (xml->mode == XmlMode_Comment && IsBlank(data[i])) {
                    ++i;
                    break;
                }
            }
            if (!TakeTokenUntil(xml, data, length, i, '>'))
                break;
            const char *closing = xml->mode == XmlMode_Comment ? "--" : "]]";
            if (xml->token.size() < 2 || xml->token.compare(xml->token.size() - 2, 2, closing) != 0) {
                xml->token += '>';
                break;
            }
            xml->token.resize(xml->token.size() - 2);
            if (xml->mode == XmlMode_Comment) {
                Dictionary_AddStringN(Current(xml), "!--", xml->token.data(), xml->token.size(), nullptr);
                Trace(xml, xml->token.size());
            } else if (xml->depth > 1) {
                xml->text += xml->token;
                xml->textKept = true;
            }
            xml->token.clear();
            xml->mode = ModeAfterTag(xml);
            break;
        }
        default:
            xml->mode = XmlMode_Between;
            break;
        }
    }
    xml->streamPosition += (int64_t)length;
}

// ---- Writer ---------------------------------------------------------------------------------------------------------

bool IsNameStart(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool IsNameChar(uint8_t c) {
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The first character XML cannot carry: a control character other than tab, LF and CR, a byte that starts no UTF-8
// sequence, an encoded surrogate, U+FFFE or U+FFFF. Its position, or npos; shown names it for a message.
size_t FindForbiddenChar(std::string_view text, std::string *shown) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(text.data());
    for (size_t i = 0; i < text.size();) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
                *shown = fmt::format("\\x{:02x}", b);
                return i;
            }
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t length = StrW_DecodeUtf8Strict(p + i, text.size() - i, &cp);
        if (length == 0 || cp == 0xFFFE || cp == 0xFFFF) {
            *shown = length == 0 ? fmt::format("\\x{:02x}", b) : fmt::format("U+{:04X}", cp);
            return i;
        }
        i += length;
    }
    return std::string_view::npos;
}

bool IsXmlText(std::string_view text) {
    std::string shown;
    return FindForbiddenChar(text, &shown) == std::string_view::npos;
}

bool IsName(std::string_view name) {
    if (name.empty() || !IsNameStart((uint8_t)name[0]))
        return false;
    return std::all_of(name.begin() + 1, name.end(), [](char c) { return IsNameChar((uint8_t)c); }) && IsXmlText(name);
}

// A valueless word of a declaration: a quoted literal, or a word without blanks, quotes, '=' or angle brackets
// (which a processing instruction may hold, as long as no "?>" ends it early). An '&' would be read back as the
// start of a reference, so a word holding one cannot be written as it stands.
bool IsDeclarationWord(std::string_view word, bool instruction) {
    if (word.empty() || word.find('&') != std::string_view::npos || !IsXmlText(word))
        return false;
    if (instruction ? word.find("?>") != std::string_view::npos : word.find_first_of("<>") != std::string_view::npos)
        return false;
    if (word[0] == '"' || word[0] == '\'')
        return word.size() >= 2 && word.back() == word[0] &&
               word.substr(1, word.size() - 2).find(word[0]) == std::string_view::npos;
    return word.find_first_of(" \t\r\n\"'=") == std::string_view::npos;
}

class Writer {
public:
    Writer(Xml *xml, StreamBlockWriter &sink) : xml_(xml), sink_(sink) {}

    bool Items(Dictionary *dict, int32_t depth, bool inList, const char *listKey) {
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
            if (!Item(dict, item, depth, inList, listKey))
                return false;
        }
        return true;
    }

private:
    bool Refuse(const char *what, std::string_view text) {
        ObjectLog_Print(&xml_->log, LOG_LEVEL_ERROR, 0, "Invalid {} [{}]", what, text);
        return false;
    }

    bool CheckText(std::string_view text, const char *where) {
        std::string shown;
        const size_t at = FindForbiddenChar(text, &shown);
        if (at == std::string_view::npos)
            return true;
        ObjectLog_Print(&xml_->log, LOG_LEVEL_ERROR, 0, "Character not allowed in XML [{}] in {} [{:?}]", shown, where,
                        text.substr(0, std::min<size_t>(at + 16, 64)));
        return false;
    }

    void Indent(int32_t depth) {
        if (!xml_->compact)
            sink_.Spaces(4 * depth);
    }
    void LineEnd() {
        if (!xml_->compact)
            sink_.Put('\n');
    }

    // Character data: '&', '<' and '>' as entities; line breaks, and blanks at either end, as character references
    // so that a reader that trims and joins lines gives the text back.
    void Text(std::string_view text) {
        size_t first = 0;
        while (first < text.size() && (text[first] == ' ' || text[first] == '\t'))
            ++first;
        size_t last = text.size();
        while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t'))
            --last;
        PutEscaped(text, "&<>\n\r", first, last);
    }

    void AttributeValue(std::string_view text) { PutEscaped(text, "&<\"\n\r\t", 0, text.size()); }

    // Writes the text with the characters of `always` as references, and blanks and tabs outside first..last too.
    void PutEscaped(std::string_view text, std::string_view always, size_t first, size_t last) {
        for (size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            const bool edgeBlank = (c == ' ' || c == '\t') && (i < first || i >= last);
            if (always.find(c) != std::string_view::npos || edgeBlank)
                sink_.Put(ReferenceOf(c));
            else
                sink_.Put(c);
        }
    }

    static std::string_view ReferenceOf(char c) {
        switch (c) {
        case '&':
            return "&amp;";
        case '<':
            return "&lt;";
        case '>':
            return "&gt;";
        case '"':
            return "&quot;";
        case '\n':
            return "&#10;";
        case '\r':
            return "&#13;";
        case '\t':
            return "&#9;";
        default: // the blank
            return "&#32;";
        }
    }

    // A comment cannot hold "--" or end with '-': a blank goes after each such dash.
    void Comment(std::string_view text) {
        for (size_t i = 0; i < text.size(); ++i) {
            sink_.Put(text[i]);
            if (text[i] == '-' && (i + 1 == text.size() || text[i + 1] == '-'))
                sink_.Put(' ');
        }
    }

    static std::string_view ValueOf(Dictionary *dict, DictionaryItem *item) {
        const char *value = nullptr;
        size_t length = 0;
        if (!Dictionary_GetItemValue(dict, item, &value, &length) || value == nullptr)
            return {};
        return std::string_view(value, length);
    }

    static bool IsScalar(uint32_t type) {
        return type == DictionaryType_Null || type == DictionaryType_Boolean || type == DictionaryType_Int64 ||
               type == DictionaryType_Float64 || type == DictionaryType_String;
    }

    bool Item(Dictionary *dict, DictionaryItem *item, int32_t depth, bool inList, const char *listKey) {
        const char *key = listKey;
        bool isText = false;
        if (!inList) {
            Dictionary_GetItemKey(dict, item, &key);
            if (key != nullptr && key[0] == '-' && !Dictionary_IsItemAttribute(dict, item))
                return true;
            isText = key == nullptr || IsTextKey(dict, item, key);
        } else {
            isText = key == nullptr;
        }
        const uint32_t type = Dictionary_GetItemType(dict, item);
        if (IsScalar(type)) {
            std::string_view value = ValueOf(dict, item);
            if (isText) {
                if (!CheckText(value, "text"))
                    return false;
                Indent(depth);
                Text(value);
                LineEnd();
            } else if (strcmp(key, "!--") == 0) {
                if (!CheckText(value, "comment"))
                    return false;
                Indent(depth);
                sink_.Put("<!-- ");
                Comment(value);
                sink_.Put("-->");
                LineEnd();
            } else {
                if (!IsName(key))
                    return Refuse("element name", key);
                if (!CheckText(value, key))
                    return false;
                Indent(depth);
                sink_.Put('<');
                sink_.Put(key);
                sink_.Put('>');
                Text(value);
                sink_.Put("</");
                sink_.Put(key);
                sink_.Put('>');
                LineEnd();
            }
            return true;
        }
        Dictionary *child = nullptr;
        if (type == DictionaryType_List) {
            if (!Dictionary_GetItemChild(dict, item, &child))
                return true;
            return Items(child, depth, true, key);
        }
        if (type != DictionaryType_Dictionary)
            return true;
        if (key == nullptr)
            return Refuse("element name", "");
        Dictionary_GetItemChild(dict, item, &child);
        return Element(key, child, depth);
    }

    static DictionaryItem *LastAttribute(Dictionary *dict) {
        DictionaryItem *last = nullptr;
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
            const char *name = nullptr;
            if (Dictionary_GetItemKey(dict, item, &name) && name[0] == '-' && !Dictionary_IsItemAttribute(dict, item))
                last = item;
        }
        return last;
    }

    bool Element(const char *key, Dictionary *child, int32_t depth) {
        const bool declaration = key[0] == '?' || key[0] == '!';
        if (!IsName(declaration ? key + 1 : key))
            return Refuse("element name", key);
        Indent(depth);
        sink_.Put('<');
        sink_.Put(key);
        int32_t contentCount = 0;
        bool closed = false; // a processing instruction got its closing '?'
        DictionaryItem *textItem = nullptr;
        DictionaryItem *item = nullptr;
        for (bool more = child != nullptr && Dictionary_GetFirstItem(child, &item); more;
             more = Dictionary_GetNextItem(child, item, &item)) {
            const char *name = nullptr;
            Dictionary_GetItemKey(child, item, &name);
            const uint32_t type = Dictionary_GetItemType(child, item);
            if (name == nullptr || name[0] != '-' || Dictionary_IsItemAttribute(child, item)) {
                if (type != DictionaryType_Unknown) {
                    ++contentCount;
                    if (IsScalar(type) && (name == nullptr || IsTextKey(child, item, name)))
                        textItem = item;
                }
                continue;
            }
            std::string_view attribute(name + 1);
            if (type == DictionaryType_Null) {
                if (declaration ? !IsDeclarationWord(attribute, key[0] == '?') : !IsName(attribute))
                    return Refuse("attribute name", attribute);
                // Only the closing '?' of "<?name ...?>" goes without a blank.
                const bool closing = attribute == "?" && key[0] == '?' && item == LastAttribute(child);
                if (!closing)
                    sink_.Put(' ');
                sink_.Put(attribute);
                closed = closed || closing;
            } else if (IsScalar(type)) {
                if (!IsName(attribute))
                    return Refuse("attribute name", attribute);
                std::string_view value = ValueOf(child, item);
                if (!CheckText(value, name))
                    return false;
                sink_.Put(' ');
                sink_.Put(attribute);
                sink_.Put("=\"");
                AttributeValue(value);
                sink_.Put('"');
            }
        }
        // A processing instruction ends only at "?>", whatever its words.
        if (key[0] == '?' && !closed)
            sink_.Put('?');
        sink_.Put('>');
        bool wroteText = false;
        if (contentCount == 1 && textItem != nullptr) {
            std::string_view value = ValueOf(child, textItem);
            if (!CheckText(value, key))
                return false;
            Text(value);
            wroteText = true;
        } else {
            LineEnd();
            if (child != nullptr && !Items(child, depth + 1, false, nullptr))
                return false;
        }
        if (!declaration) {
            if (!wroteText)
                Indent(depth);
            sink_.Put("</");
            sink_.Put(key);
            sink_.Put('>');
            LineEnd();
        }
        return true;
    }

    Xml *xml_;
    StreamBlockWriter &sink_;
};

// Writes the bound Dictionary into the sink; false when the tree is refused or the sink failed.
bool WriteTree(Xml *xml, StreamBlockWriter &sink) {
    if (xml->dictionary == nullptr)
        return true;
    Writer writer(xml, sink);
    bool ok = writer.Items(xml->dictionary, 0, false, nullptr);
    return sink.Flush() && ok;
}

} // namespace

const char *Xml_GetErrorName(int32_t code) {
    return code == XmlError_ZeroLength ? "ZeroLength" : "Unknown";
}

Xml *Xml_Init(Xml *xml, Dictionary *dictionary) {
    CHECK_POINTER(xml);
    *xml = Xml{};
    xml->tag = XML_TAG;
    ObjectLog_Init(&xml->log, "XML", nullptr);
    xml->dictionary = dictionary;
    xml->levels[0] = dictionary;
    xml->depth = 1;
    xml->compact = true;
    return xml;
}

bool Xml_Reset(Xml *xml) {
    Checked(xml);
    for (int32_t level = 0; level < XML_MAX_DEPTH; ++level) {
        xml->names[level].clear();
        xml->levels[level] = nullptr;
        xml->items[level] = nullptr;
        xml->kinds[level] = 0;
    }
    xml->levels[0] = xml->dictionary;
    xml->depth = 1;
    xml->token.clear();
    xml->text.clear();
    xml->rawText.clear();
    xml->pendingText.clear();
    xml->hasPendingText = false;
    xml->attributeName.clear();
    xml->error = XmlError_None;
    xml->mode = XmlMode_Between;
    xml->quote = 0;
    xml->declaration = false;
    xml->endTag = false;
    xml->emptyElement = false;
    xml->wordPending = false;
    xml->textPending = false;
    xml->textKept = false;
    xml->commentStart = false;
    xml->streamPosition = 0;
    xml->nodePosition = 0;
    if (xml->dictionary != nullptr)
        Dictionary_Clear(xml->dictionary);
    return true;
}

void Xml_Destroy(Xml *xml) {
    Checked(xml);
    for (std::string &name : xml->names)
        std::string().swap(name);
    std::string().swap(xml->token);
    std::string().swap(xml->text);
    std::string().swap(xml->rawText);
    std::string().swap(xml->pendingText);
    std::string().swap(xml->key);
    std::string().swap(xml->attributeName);
    xml->dictionary = nullptr;
    xml->levels[0] = nullptr;
}

bool Xml_ParseStream(Xml *xml, Stream *stream) {
    Checked(xml);
    CHECK_POINTER(stream);
    Xml_Reset(xml);
    if (xml->dictionary == nullptr) {
        ObjectLog_Print(&xml->log, LOG_LEVEL_ERROR, 0, "No dictionary to read into");
        return false;
    }
    int64_t size = 0;
    const bool sized = Stream_GetSize(stream, &size);
    if (sized && size <= 0) {
        ObjectLog_Print(&xml->log, LOG_LEVEL_ERROR, 0, "Document has no length");
        xml->error = XmlError_ZeroLength;
        Stream_SetError(stream, xml->error);
        return false;
    }
    int64_t remaining = -1;
    int64_t position = 0;
    if (sized)
        remaining = Stream_Tell(stream, &position) && position >= 0 && position <= size ? size - position : size;
    xml->traceLevel = ObjectLog_GetLevel(&xml->log);

    std::unique_ptr<char[]> block(new char[kBlockSize]);
    while (remaining != 0 && xml->error == XmlError_None) {
        int32_t want = (int32_t)(remaining < 0 ? (int64_t)kBlockSize : std::min<int64_t>(remaining, kBlockSize));
        int32_t got = Stream_Read(stream, block.get(), want);
        if (got <= 0) {
            if (remaining > 0 || Stream_HasError(stream)) {
                ObjectLog_Print(&xml->log, LOG_LEVEL_ERROR, 0, "Read failed after {} bytes [LE:{}]",
                                xml->streamPosition, Stream_GetError(stream));
                Fail(xml, XmlError_Read);
            }
            break;
        }
        Feed(xml, block.get(), (size_t)got);
        if (remaining > 0)
            remaining -= got;
    }
    // Elements still open at the end keep their items.
    if (xml->depth > 1)
        Materialize(xml, xml->depth - 1);
    if (xml->error != XmlError_None || Stream_HasError(stream)) {
        if (xml->error != XmlError_None)
            Stream_SetError(stream, xml->error);
        return false;
    }
    return true;
}

bool Xml_ParseBuffer(Xml *xml, const void *data, int64_t length) {
    Checked(xml);
    return StreamView_ReadBytes(data, length, [xml](Stream *stream) { return Xml_ParseStream(xml, stream); });
}

bool Xml_LoadFile(Xml *xml, const char *path) {
    Checked(xml);
    CHECK_POINTER(path);
    return File_LoadDocument(path, &xml->log, [xml](Stream *stream) { return Xml_ParseStream(xml, stream); });
}

bool Xml_SaveFile(Xml *xml, const char *path) {
    Checked(xml);
    CHECK_POINTER(path);
    StreamBlockWriter check(nullptr);
    if (!WriteTree(xml, check))
        return false;
    return File_SaveDocument(path, &xml->log, [xml](Stream *stream) {
        StreamBlockWriter sink(stream);
        return WriteTree(xml, sink);
    });
}

bool Xml_WriteStream(Xml *xml, Stream *stream) {
    Checked(xml);
    CHECK_POINTER(stream);
    StreamBlockWriter check(nullptr);
    if (!WriteTree(xml, check))
        return false;
    StreamBlockWriter sink(stream);
    return WriteTree(xml, sink) && !Stream_HasError(stream);
}

int64_t Xml_WriteBuffer(Xml *xml, void *buffer, int64_t capacity) {
    Checked(xml);
    CHECK_POINTER(buffer);
    StreamBlockWriter check(nullptr);
    if (!WriteTree(xml, check))
        return 0;
    return StreamView_WriteBytes(buffer, capacity, [xml](Stream *stream) {
        StreamBlockWriter sink(stream);
        WriteTree(xml, sink);
    });
}

int64_t Xml_GetWriteSize(Xml *xml) {
    Checked(xml);
    StreamBlockWriter counter(nullptr);
    return WriteTree(xml, counter) ? counter.Count() : 0;
}

bool Xml_SetDeclaration(Dictionary *dict, const char *version, const char *encoding, DictionaryItem **item) {
    CHECK_POINTER(dict);
    DictionaryItem *declaration = nullptr;
    if (!Dictionary_FindItemByKey(dict, "?xml", nullptr, &declaration))
        Dictionary_InsertItem(dict, nullptr, "?xml", &declaration);
    if (Dictionary_GetItemType(dict, declaration) != DictionaryType_Dictionary)
        Dictionary_SetItemType(dict, declaration, DictionaryType_Dictionary);
    Dictionary *child = nullptr;
    Dictionary_GetItemChild(dict, declaration, &child);
    // The closing "?" must stay the last word, so it is taken out while the values change.
    while (Dictionary_RemoveKey(child, "-?")) {
    }
    if (version != nullptr)
        Dictionary_SetStringByKey(child, "-version", version);
    else
        Dictionary_RemoveKey(child, "-version");
    if (encoding != nullptr)
        Dictionary_SetStringByKey(child, "-encoding", encoding);
    else
        Dictionary_RemoveKey(child, "-encoding");
    Dictionary_AddNull(child, "-?", nullptr);
    if (item != nullptr)
        *item = declaration;
    return true;
}

bool Xml_SetDoctype(Dictionary *dict, const char *root, const char *kind, const char *publicId, const char *systemId,
                    DictionaryItem **item) {
    CHECK_POINTER(dict);
    CHECK_POINTER(root);
    CHECK_POINTER(kind);
    CHECK_POINTER(publicId);
    CHECK_POINTER(systemId);
    DictionaryItem *doctype = nullptr;
    if (!Dictionary_FindItemByKey(dict, "!DOCTYPE", nullptr, &doctype)) {
        DictionaryItem *declaration = nullptr;
        Dictionary_FindItemByKey(dict, "?xml", nullptr, &declaration);
        Dictionary_InsertItem(dict, declaration, "!DOCTYPE", &doctype);
    }
    Dictionary_SetItemType(dict, doctype, DictionaryType_Dictionary);
    Dictionary *child = nullptr;
    Dictionary_GetItemChild(dict, doctype, &child);
    Dictionary_Clear(child);
    for (const char *word : {root, kind, publicId, systemId}) {
        std::string key = std::string("-") + word;
        Dictionary_AddNull(child, key.c_str(), nullptr);
    }
    if (item != nullptr)
        *item = doctype;
    return true;
}

bool Xml_AddElement(Dictionary *dict, const char *name, DictionaryItem **item, Dictionary **child) {
    CHECK_POINTER(dict);
    CHECK_POINTER(name);
    return Dictionary_EnsureDictionaryByKey(dict, name, item, child);
}

bool Xml_SetAttribute(Dictionary *element, const char *name, const char *value) {
    CHECK_POINTER(element);
    CHECK_POINTER(name);
    CHECK_POINTER(value);
    std::string key = std::string("-") + name;
    return Dictionary_SetStringByKey(element, key.c_str(), value);
}
