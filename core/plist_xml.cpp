// XML property lists. Reading runs the XML reader with text kept whole and converts the plist element's children;
// writing builds the XML tree (declaration, DOCTYPE, plist element) and hands it to the XML writer.
#include "core/plist_xml.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/check.h"
#include "core/log.h"
#include "core/plist_binary.h"
#include "core/xml.h"

namespace {

// The quotation marks are part of both texts: BuildDocument passes the identifiers to
// Xml_SetDoctype exactly as they stand here.
constexpr const char *kPublicId = "\"-//Apple//DTD PLIST 1.0//EN\"";
constexpr const char *kSystemId = "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"";

// Guards the public read and write calls. The pointer is checked before the tag because reading
// the tag dereferences it; PlistXML_Init is what sets the tag, so it has to run first.
PlistXML *Checked(PlistXML *plist) {
    CHECK_POINTER(plist);
    CHECK_TAG(plist, PLIST_XML_TAG, plist->tag);
    return plist;
}

// Folds only the ASCII letters, whatever the locale, so "Dict" and "dict" name the same element
// while bytes above 127 must match exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? (char)(a[i] + 32) : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? (char)(b[i] + 32) : b[i];
        if (x != y)
            return false;
    }
    return true;
}

// The six characters C counts as white space in its default locale, tested directly so that a
// negative char value is no problem.
bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string PreciseText(double value) {
    char text[40];
    auto [end, ec] = std::to_chars(text, text + sizeof(text), value);
    (void)ec;
    return std::string(text, end);
}

// Passes the leading white space and sign of a number; the position after them.
size_t SkipSpaceAndSign(std::string_view text, bool *negative) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i]))
        ++i;
    // At most one sign is taken, and the flag is written only when there is one, so the caller
    // must start it at false. For " -12" the flag becomes true and the result is 2.
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        *negative = text[i++] == '-';
    return i;
}

// The integer at the start of the text with C's base rules: "0x" hexadecimal, a leading 0 octal, else decimal; no
// digits give 0. False for a value beyond the signed 64-bit range, which the binary form cannot hold either.
bool ParseInteger(std::string_view text, int64_t *result) {
    bool negative = false;
    size_t i = SkipSpaceAndSign(text, &negative);
    int base = 10;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        // Higher than any base used here, so a character that is no digit ends the number just as
        // a digit too large for the base does.
        return 99;
    };
    // The prefix counts only with a hexadecimal digit behind it: "0x1F" gives 31. A bare "0x"
    // falls to the octal branch, which reads the 0, stops at the 'x' and gives 0.
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        digit(text[i + 2]) < 16) {
        base = 16;
        i += 2;
    } else if (i < text.size() && text[i] == '0') {
        // The leading 0 need not be skipped, as it adds nothing to the value. "010" gives 8, and
        // "09" gives 0 because 9 is no octal digit.
        base = 8;
    }
    // The magnitude is gathered unsigned, and a negative number may reach 2^63, one more than a
    // positive one, so that the lowest int64_t can be read too.
    const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
    uint64_t value = 0;
    // Stops quietly at the first character that is no digit of the base, so "12abc" gives 12.
    for (; i < text.size() && digit(text[i]) < base; ++i) {
        const uint64_t d = (uint64_t)digit(text[i]);
        // Tested before multiplying, so the product cannot overflow. With value 922337203685477580
        // in base 10, a next digit 7 gives the bound 922337203685477580 and passes; a next digit 8
        // gives 922337203685477579 and is refused. The result is then left unwritten.
        if (value > (limit - d) / (uint64_t)base)
            return false;
        value = value * (uint64_t)base + d;
    }
    *result = negative ? (int64_t)(0 - value) : (int64_t)value;
    return true;
}

// Whether a decimal number text too large or too small for a double (at the start of the text, after its sign)
// is too small: its first significant digit stands after the decimal point, exponent included.
bool IsBelowOne(std::string_view number) {
    size_t i = 0;
    int64_t position = 0; // the power of ten of the first significant digit
    bool found = false;
    // Once a significant digit is found, each further integer digit raises its power: "250" ends
    // with position 2.
    for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
        if (found)
            ++position;
        else if (number[i] != '0')
            found = true;
    }
    if (i < number.size() && number[i] == '.') {
        for (++i; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i) {
            // Every place up to and including the first nonzero digit lowers the power: in "0.004"
            // the position goes to -1, -2 and then -3, where the 4 is found.
            if (!found) {
                --position;
                found = number[i] != '0';
            }
        }
    }
    // Nothing but zeros has no significant digit and counts as too small.
    if (!found)
        return true;
    int64_t exponent = 0;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        ++i;
        const bool minus = i < number.size() && number[i] == '-';
        if (i < number.size() && (number[i] == '+' || number[i] == '-'))
            ++i;
        // The exponent is held at 2^40, so a long run of digits cannot overflow the multiplication
        // or the sum below.
        for (; i < number.size() && number[i] >= '0' && number[i] <= '9'; ++i)
            exponent = std::min<int64_t>(exponent * 10 + (number[i] - '0'), int64_t(1) << 40);
        if (minus)
            exponent = -exponent;
    }
    // "1e-400" gives 0 - 400 and is too small; "0.001e400" gives -3 + 400 and is too large. The
    // mantissa has to be counted along with the exponent's sign.
    return position + exponent < 0;
}

// The number at the start of the text as C's decimal reading gives it; no number gives 0.
double ParseReal(std::string_view text) {
    bool negative = false;
    size_t i = SkipSpaceAndSign(text, &negative);
    double value = 0;
    const char *begin = text.data() + i;
    // from_chars always takes '.' as the decimal point, whatever the locale. The general format
    // reads plain and exponent forms but not hexadecimal, so "0x10" gives 0. When the number is
    // out of range, the value stays unset and end still marks where the number stops, which is
    // what IsBelowOne needs.
    auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // As C's conversion gives it: 0 below the smallest double, infinity above the largest.
        value =
            IsBelowOne(std::string_view(begin, (size_t)(end - begin))) ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc()) {
        value = 0;
    }
    // The sign is applied last, so it also reaches the substituted values: "-1e400" gives minus
    // infinity.
    return negative ? -value : value;
}

// Runs the operation with the Dictionary's attribute mode off when the key starts with '#' or '.',
// so that a property list key spelled that way is added as plain text. For other keys, a null key,
// or a mode already off, the operation simply runs.
template <typename Operation> void WithLiteralKey(Dictionary *dict, const char *key, Operation operation) {
    // Decided once and remembered: asking for the mode again after the operation would find it off
    // and never restore it.
    const bool literal = key != nullptr && (key[0] == '#' || key[0] == '.') && Dictionary_GetAttributeMode(dict);
    if (literal)
        Dictionary_SetAttributeMode(dict, false);
    operation();
    if (literal)
        Dictionary_SetAttributeMode(dict, true);
}

// Text is known by either of two forms: the key "#text", or the key "text" on an item flagged as
// an attribute. An unflagged "text" does not count, nor does an item without a key.
bool IsTextItem(Dictionary *dict, DictionaryItem *item) {
    const char *key = nullptr;
    if (!Dictionary_GetItemKey(dict, item, &key))
        return false;
    return strcmp(key, "#text") == 0 || (strcmp(key, "text") == 0 && Dictionary_IsItemAttribute(dict, item));
}

// The text of an element: a String item's value, or the "#text" of an element read as a Dictionary ("" for one
// without content); none for an element that holds other elements.
std::optional<std::string> ElementText(Dictionary *dict, DictionaryItem *item) {
    const char *value = nullptr;
    size_t length = 0;
    const uint32_t type = Dictionary_GetItemType(dict, item);
    if (type == DictionaryType_String) {
        Dictionary_GetItemValue(dict, item, &value, &length);
        // Built from the length, not up to a terminator, so an embedded NUL survives and Converter
        // can refuse it in a key.
        return std::string(value != nullptr ? value : "", length);
    }
    Dictionary *child = nullptr;
    if (type != DictionaryType_Dictionary || !Dictionary_GetItemChild(dict, item, &child))
        return std::nullopt;
    // Starts as an empty text rather than none: an element without entries is valid and reads as
    // "".
    std::optional<std::string> text = std::string();
    DictionaryItem *entry = nullptr;
    for (bool more = Dictionary_GetFirstItem(child, &entry); more;
         more = Dictionary_GetNextItem(child, entry, &entry)) {
        const char *key = nullptr;
        Dictionary_GetItemKey(child, entry, &key);
        // Keys with these prefixes carry no text and are stepped over. An item flagged as an
        // attribute is not skipped, so it must pass IsTextItem or the whole element counts as
        // having no text.
        if (key != nullptr && (key[0] == '-' || key[0] == '!' || key[0] == '?') &&
            !Dictionary_IsItemAttribute(child, entry))
            continue;
        if (!IsTextItem(child, entry))
            return std::nullopt;
        // An element may hold several text items; they are joined in order, "ab" and "cd" giving
        // "abcd".
        Dictionary_GetItemValue(child, entry, &value, &length);
        text->append(value != nullptr ? value : "", length);
    }
    return text;
}

// Turns the XML reader's tree into property list items. Items walks one level and pairs each key
// with the value after it; Value converts one element and calls Items again for an array or dict.
// A false from either ends the whole conversion, with the reason already logged.
class Converter {
public:
    explicit Converter(PlistXML *plist) : plist_(plist) {}

    // Converts the value elements of an XML element's Dictionary into items of the target.
    bool Items(Dictionary *source, Dictionary *target) {
        // The key waiting for its value. While it is unset, a value is added without a key, which
        // is how array entries and the root value arrive.
        std::optional<std::string> pendingKey;
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(source, &item); more;
             more = Dictionary_GetNextItem(source, item, &item)) {
            const char *name = nullptr;
            Dictionary_GetItemKey(source, item, &name);
            // An item without a name becomes an empty element name, which matches no type and is
            // refused by Value.
            std::string_view element = name != nullptr ? name : "";
            if (!element.empty() && (element[0] == '!' || element[0] == '-' || element[0] == '?') &&
                !Dictionary_IsItemAttribute(source, item))
                continue;
            if (EqualNoCase(element, "key")) {
                pendingKey = ElementText(source, item);
                if (!pendingKey)
                    return Fail("Key without text");
                // A key is a terminated text: a NUL would cut it short.
                if (pendingKey->find('\0') != std::string::npos)
                    return Fail("Key holds a NUL character [{:?}]", *pendingKey);
                continue;
            }
            // No key is passed as null, not as "", so an empty key element stays distinct from a
            // missing one. The pointer is into pendingKey, so the reset must come after the call.
            if (!Value(source, item, element, target, pendingKey ? pendingKey->c_str() : nullptr))
                return false;
            pendingKey.reset();
        }
        // A key that closes the level has no value to pair with.
        if (pendingKey)
            return Fail("Key without value [{}]", *pendingKey);
        return true;
    }

private:
    // Returns false so that a caller can log and give up in one statement.
    template <typename... Args> bool Fail(fmt::format_string<Args...> format, Args &&...args) {
        ObjectLog_Print(&plist_->log, LOG_LEVEL_ERROR, 0, format, std::forward<Args>(args)...);
        return false;
    }

    // Every branch of Value that produces an item comes through here, so all of them treat keys
    // with '#' or '.' alike. The type is set before the caller stores the value or asks for the
    // child Dictionary.
    DictionaryItem *Add(Dictionary *target, const char *key, uint32_t type) {
        DictionaryItem *added = nullptr;
        WithLiteralKey(target, key, [&] { Dictionary_AddItem(target, key, &added); });
        Dictionary_SetItemType(target, added, type);
        return added;
    }

    bool Value(Dictionary *source, DictionaryItem *item, std::string_view element, Dictionary *target,
               const char *key) {
        if (EqualNoCase(element, "string") || EqualNoCase(element, "date")) {
            // An element that holds other elements has no text and is read here as an empty one,
            // not refused.
            std::string text = ElementText(source, item).value_or(std::string());
            double seconds = 0;
            std::string normalised;
            // A date that parses is rewritten in one form: "2024-01-02T03:04:05Z" becomes
            // "2024-01-02T03:04:05.000Z". Any other text is kept as it stands. Both are stored as
            // a String, so Builder writes them back as a string element.
            if (EqualNoCase(element, "date") && PlistDate_Parse(text, &seconds) &&
                PlistDate_Format(seconds, &normalised))
                text = normalised;
            DictionaryItem *added = Add(target, key, DictionaryType_String);
            Dictionary_SetItemValue(target, added, text.data(), text.size());
            return true;
        }
        if (EqualNoCase(element, "true") || EqualNoCase(element, "false")) {
            DictionaryItem *added = Add(target, key, DictionaryType_Boolean);
            Dictionary_SetItemBoolean(target, added, EqualNoCase(element, "true"));
            return true;
        }
        if (EqualNoCase(element, "integer")) {
            const std::string text = ElementText(source, item).value_or(std::string());
            int64_t number = 0;
            // Checked before Add, so a refused integer leaves no half-made item behind.
            if (!ParseInteger(text, &number))
                return Fail("Integer out of range [{}]", text);
            DictionaryItem *added = Add(target, key, DictionaryType_Int64);
            Dictionary_SetItemInt64(target, added, number);
            return true;
        }
        if (EqualNoCase(element, "real")) {
            // The number is stored as its shortest exact text, not as the spelling in the file:
            // "1.50" becomes "1.5", and text that is no number becomes "0".
            std::string text = PreciseText(ParseReal(ElementText(source, item).value_or(std::string())));
            DictionaryItem *added = Add(target, key, DictionaryType_Float64);
            Dictionary_SetItemValue(target, added, text.data(), text.size());
            return true;
        }
        if (EqualNoCase(element, "data")) {
            std::string text = ElementText(source, item).value_or(std::string());
            std::string compact;
            compact.reserve(text.size());
            // Base64 in property lists is usually broken into indented lines, and the reader keeps
            // that white space, so it is taken out before decoding.
            for (char c : text) {
                if (!IsSpace(c))
                    compact += c;
            }
            std::vector<uint8_t> bytes = Base64_Decode(compact, true);
            // The Unknown type stands for raw bytes here; Builder turns the same type back into a
            // data element.
            DictionaryItem *added = Add(target, key, DictionaryType_Unknown);
            Dictionary_SetItemValue(target, added, reinterpret_cast<const char *>(bytes.data()), bytes.size());
            return true;
        }
        const bool isArray = EqualNoCase(element, "array");
        if (isArray || EqualNoCase(element, "dict")) {
            DictionaryItem *added = Add(target, key, isArray ? DictionaryType_List : DictionaryType_Dictionary);
            Dictionary *child = nullptr;
            Dictionary_GetItemChild(target, added, &child);
            Dictionary *elements = nullptr;
            // An element not read as a Dictionary has no children to convert. The new container is
            // already in the target and stays empty, so an empty array is kept rather than lost.
            if (Dictionary_GetItemType(source, item) != DictionaryType_Dictionary ||
                !Dictionary_GetItemChild(source, item, &elements))
                return true;
            // The nested call has its own pending key, so keys of one level never pair with values
            // of another.
            return Items(elements, child);
        }
        return Fail("Unsupported data type encountered [{}]", element);
    }

    // Borrowed, and used only for its log.
    PlistXML *plist_;
};

// The reverse of Converter: Items walks one Dictionary or List, and Value adds one XML element for
// each item, calling Items again for containers. It only adds to the target; after a failure the
// tree is incomplete, and BuildDocument discards it.
class Builder {
public:
    explicit Builder(PlistXML *plist) : plist_(plist) {}

    // Converts the items of a Dictionary or List into value elements of the target element; inside a dict every
    // value is preceded by its key.
    bool Items(Dictionary *source, Dictionary *target, bool keyed) {
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(source, &item); more;
             more = Dictionary_GetNextItem(source, item, &item)) {
            // A dict needs a key for every value and an array has no place for one.
            const char *key = nullptr;
            const bool hasKey = Dictionary_GetItemKey(source, item, &key);
            if (keyed && !hasKey) {
                ObjectLog_Print(&plist_->log, LOG_LEVEL_ERROR, 0, "Dictionary item without a key");
                return false;
            }
            if (!keyed && hasKey) {
                ObjectLog_Print(&plist_->log, LOG_LEVEL_ERROR, 0, "Array item with a key [{}]", key);
                return false;
            }
            // The key element must go in directly before its value, since order alone ties the two
            // together when the list is read.
            if (keyed)
                Dictionary_AddString(target, "key", key, nullptr);
            if (!Value(source, item, target))
                return false;
        }
        return true;
    }

private:
    bool Value(Dictionary *source, DictionaryItem *item, Dictionary *target) {
        const uint32_t type = Dictionary_GetItemType(source, item);
        const char *value = nullptr;
        size_t length = 0;
        Dictionary *child = nullptr;
        Dictionary *element = nullptr;
        switch (type) {
        case DictionaryType_Boolean: {
            bool flag = false;
            Dictionary_GetItemBoolean(source, item, &flag);
            // An empty Dictionary makes an element without content; the element's name is the
            // whole value.
            Dictionary_AddDictionary(target, flag ? "true" : "false", nullptr, nullptr);
            return true;
        }
        case DictionaryType_Int64: {
            int64_t number = 0;
            // The stored value may not convert to an integer; its original text is then logged,
            // which shows more than a number could.
            if (!Dictionary_GetItemInt64(source, item, &number)) {
                Dictionary_GetItemValue(source, item, &value, &length);
                ObjectLog_Print(&plist_->log, LOG_LEVEL_ERROR, 0, "Invalid integer [{}]",
                                std::string_view(value != nullptr ? value : "", length));
                return false;
            }
            Dictionary_AddString(target, "integer", std::to_string(number).c_str(), nullptr);
            return true;
        }
        case DictionaryType_Float64: {
            double number = 0;
            Dictionary_GetItemFloat64(source, item, &number);
            Dictionary_AddString(target, "real", PreciseText(number).c_str(), nullptr);
            return true;
        }
        case DictionaryType_String:
            Dictionary_GetItemValue(source, item, &value, &length);
            // The length is passed along, so the value need not end at its first NUL.
            Dictionary_AddStringN(target, "string", value != nullptr ? value : "", length, nullptr);
            return true;
        case DictionaryType_Unknown: {
            Dictionary_GetItemValue(source, item, &value, &length);
            std::string encoded = Base64_Encode(std::string_view(value != nullptr ? value : "", length));
            Dictionary_AddStringN(target, "data", encoded.data(), encoded.size(), nullptr);
            return true;
        }
        case DictionaryType_List:
        case DictionaryType_Dictionary: {
            const bool isList = type == DictionaryType_List;
            // Added before the child is looked up, so a container without a child Dictionary is
            // still written, as an empty element.
            Dictionary_AddDictionary(target, isList ? "array" : "dict", &element, nullptr);
            if (!Dictionary_GetItemChild(source, item, &child))
                return true;
            return Items(child, element, !isList);
        }
        // An item of any other type, a Null one included, fails the whole document instead of
        // being left out.
        default:
            ObjectLog_Print(&plist_->log, LOG_LEVEL_ERROR, 0, "Unsupported data type encountered [{}]", type);
            return false;
        }
    }

    PlistXML *plist_;
};

} // namespace

// Clears the whole record before filling it, so it may be uninitialised memory. The Dictionary is
// only referred to and must outlive the record's use; with a null one, reading and writing return
// false.
PlistXML *PlistXML_Init(PlistXML *plist, const ObjectLog *parent, Dictionary *dictionary) {
    CHECK_POINTER(plist);
    *plist = PlistXML{};
    plist->tag = PLIST_XML_TAG;
    ObjectLog_Init(&plist->log, "PlistXML", parent);
    plist->dictionary = dictionary;
    return plist;
}

bool PlistXML_Parse(PlistXML *plist, Stream *stream) {
    Checked(plist);
    CHECK_POINTER(stream);
    if (plist->dictionary == nullptr)
        return false;
    // The XML goes into a temporary tree first and is converted from there, so markup that fails
    // to parse leaves the bound Dictionary untouched.
    Dictionary *document = Dictionary_Create();
    Xml xml;
    Xml_Init(&xml, document);
    // Has to be set between Xml_Init and the parse, so that white space inside string values is
    // kept.
    xml.preserveText = true;
    bool ok = Xml_ParseStream(&xml, stream);
    // The tree lives in document, so the reader can go before the conversion starts.
    Xml_Destroy(&xml);
    if (ok) {
        Dictionary *element = nullptr;
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(document, &item); more;
             more = Dictionary_GetNextItem(document, item, &item)) {
            const char *key = nullptr;
            // The first plist element read as a Dictionary is taken and later ones are ignored. An
            // item of that name but another type is passed over, which can end in the message
            // below.
            if (Dictionary_GetItemKey(document, item, &key) && EqualNoCase(key, "plist") &&
                Dictionary_GetItemType(document, item) == DictionaryType_Dictionary) {
                Dictionary_GetItemChild(document, item, &element);
                break;
            }
        }
        if (element == nullptr) {
            ObjectLog_Print(&plist->log, LOG_LEVEL_ERROR, 0, "Failed to find plist doctype");
            ok = false;
        } else {
            Converter converter(plist);
            ok = converter.Items(element, plist->dictionary);
            if (!ok)
                ObjectLog_Print(&plist->log, LOG_LEVEL_ERROR, 0, "Error while trying to parse plist");
        }
    }
    // Reached on success and on failure alike, so the temporary tree is released once either way.
    Dictionary_Release(&document);
    return ok;
}

namespace {

// The XML tree of the property list: declaration, DOCTYPE and the plist element holding the values; null when an
// item cannot be written.
Dictionary *BuildDocument(PlistXML *plist) {
    Dictionary *source = plist->dictionary;
    Dictionary *document = Dictionary_Create();
    // The declaration, the DOCTYPE and the root element are added in the order they must have in
    // the file.
    Xml_SetDeclaration(document, "1.0", "UTF-8", nullptr);
    Xml_SetDoctype(document, "plist", "PUBLIC", kPublicId, kSystemId, nullptr);
    Dictionary *element = nullptr;
    Xml_AddElement(document, "plist", nullptr, &element);
    Xml_SetAttribute(element, "version", "1.0");

    // Keyed items at the top (a Dictionary filled by key paths) are one dict; keyless ones are the root values.
    bool keyed = false;
    DictionaryItem *item = nullptr;
    // One keyed item settles it, so the search stops there. In a mix of both kinds, the dict is
    // chosen and Builder then refuses the item without a key. An empty Dictionary counts as
    // keyless and gives a plist element without values.
    for (bool more = Dictionary_GetFirstItem(source, &item); more && !keyed;
         more = Dictionary_GetNextItem(source, item, &item)) {
        const char *key = nullptr;
        keyed = Dictionary_GetItemKey(source, item, &key);
    }
    Builder builder(plist);
    bool ok;
    if (keyed) {
        Dictionary *dict = nullptr;
        Dictionary_AddDictionary(element, "dict", &dict, nullptr);
        ok = builder.Items(source, dict, true);
    } else {
        ok = builder.Items(source, element, false);
    }
    // The release takes the pointer's address and clears it, so the return below hands back null,
    // which WriteDocument tests for.
    if (!ok)
        Dictionary_Release(&document);
    return document;
}

// Builds the XML document of the property list and hands it, indented, to the write; false when there is nothing
// to write, the tree cannot be written as a property list, or the write fails.
template <typename Write> bool WriteDocument(PlistXML *plist, Write write) {
    if (plist->dictionary == nullptr)
        return false;
    // The tree is complete before write is called, so an item that cannot be written is found
    // while the stream or file is still untouched.
    Dictionary *document = BuildDocument(plist);
    if (document == nullptr)
        return false;
    Xml xml;
    Xml_Init(&xml, document);
    xml.compact = false;
    // Makes messages of the XML writer appear under this object's log.
    xml.log.Parent = &plist->log;
    // The write has to finish within the call, as the writer and its tree are destroyed right
    // after it, the writer first because it is bound to the tree.
    const bool ok = write(&xml);
    Xml_Destroy(&xml);
    Dictionary_Release(&document);
    return ok;
}

} // namespace

bool PlistXML_WriteStream(PlistXML *plist, Stream *stream) {
    Checked(plist);
    CHECK_POINTER(stream);
    // The stream stays the caller's: it is neither opened nor closed here.
    return WriteDocument(plist, [stream](Xml *xml) { return Xml_WriteStream(xml, stream); });
}

bool PlistXML_Save(PlistXML *plist, const char *path) {
    Checked(plist);
    CHECK_POINTER(path);
    // Only the pointer is captured, which is enough because WriteDocument runs the write before it
    // returns.
    return WriteDocument(plist, [path](Xml *xml) { return Xml_SaveFile(xml, path); });
}
