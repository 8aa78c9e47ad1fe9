// Text conversions between UTF-8 and UTF-16, UTF-32, Windows-1252 and HTML character references, and the operations
// on wide texts. Decoding never fails: a byte that starts no valid sequence stands for its Latin-1 code point.
#include "core/strw.h"

#include "core/check.h"
#include "core/str.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace {

// Converts texts through single code points: a decoder takes one character from the source and
// advances a position, and an encoder writes it in the target form. The lenient UTF-8 decoding,
// the encoders and the UTF-16 reader are shared helpers, so the functions that measure, fill a
// buffer or return a string agree on lengths. Buffer functions reserve room for a terminator and
// report the count without it. Character references are resolved through one table, sorted at its
// first use, and a numeric reader that serves narrow and wide text alike. Wide comparison, search
// and wildcard matching share one simple case mapping.
constexpr uint32_t kReplacementChar = 0xFFFD;
constexpr uint32_t kMaxUnicode = 0x10FFFF;

// Sequence length announced by a lead byte; stray continuation bytes and 0xFE/0xFF stand alone.
constexpr size_t LeadLength(uint8_t byte) {
    // The five- and six-byte forms are included, which modern UTF-8 no longer allows, so that
    // whatever EncodeUnchecked writes can be read back, up to 31 bits.
    if (byte < 0xC0)
        return 1;
    if (byte < 0xE0)
        return 2;
    if (byte < 0xF0)
        return 3;
    if (byte < 0xF8)
        return 4;
    if (byte < 0xFC)
        return 5;
    if (byte < 0xFE)
        return 6;
    return 1;
}

// Indexed by sequence length: the bits of the lead byte that carry the value. Entry 0 is a
// placeholder, as a sequence has at least one byte.
constexpr uint8_t kLeadMask[7] = {0, 0xFF, 0x1F, 0x0F, 0x07, 0x03, 0x01};

// Bytes are checked in order, so a terminator ends the check before anything past it is read.
size_t SequenceLength(const unsigned char *bytes, size_t available) {
    // Gives 0 only when nothing is available; a broken or cut sequence counts as one byte, so
    // loops that advance by this length make progress on bad input. Overlong forms and encoded
    // surrogates are accepted here; StrW_DecodeUtf8Strict is the one that refuses them.
    if (available == 0)
        return 0;
    size_t length = LeadLength(bytes[0]);
    if (length == 1 || length > available)
        return 1;
    for (size_t i = 1; i < length; ++i) {
        if ((bytes[i] & 0xC0) != 0x80)
            return 1;
    }
    return length;
}

// The length must come from SequenceLength, since nothing is checked again. For E2 82 AC the lead
// gives 2, the second byte makes it 0x82 and the third 0x20AC, the euro sign. A single byte stands
// for its own value, which makes stray bytes Latin-1.
uint32_t DecodeSequence(const unsigned char *bytes, size_t length) {
    if (length == 1)
        return bytes[0];
    uint32_t codePoint = bytes[0] & kLeadMask[length];
    for (size_t i = 1; i < length; ++i)
        codePoint = (codePoint << 6) | (bytes[i] & 0x3F);
    return codePoint;
}

// Takes one character at pos and moves pos past it. The position must lie inside the text, so
// callers test for the end first.
uint32_t Decode(std::string_view text, size_t &pos) {
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data()) + pos;
    size_t length = SequenceLength(bytes, text.size() - pos);
    pos += length;
    return DecodeSequence(bytes, length);
}

// Writes the sequence without a size check; the caller made room for StrW_Utf8LengthOfCodePoint bytes.
size_t EncodeUnchecked(uint32_t codePoint, char *out) {
    auto *p = reinterpret_cast<unsigned char *>(out);
    if (codePoint < 0x80) {
        p[0] = static_cast<unsigned char>(codePoint);
        return 1;
    }
    // The code point must be below 0x80000000, because the length is 0 beyond that and the loop
    // would start from a wrapped index. Bytes are filled from the last to the first, six bits
    // each, and what remains goes into the lead byte: 0x20AC gives AC, then 82, then E2.
    size_t length = StrW_Utf8LengthOfCodePoint(codePoint);
    static constexpr unsigned char kLeadBits[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    for (size_t i = length - 1; i > 0; --i) {
        p[i] = static_cast<unsigned char>(0x80 | (codePoint & 0x3F));
        codePoint >>= 6;
    }
    p[0] = static_cast<unsigned char>(kLeadBits[length] | codePoint);
    return length;
}

// A code point too large for six bytes appends nothing.
void AppendUtf8(std::string &out, uint32_t codePoint) {
    char buffer[6];
    size_t length = StrW_Utf8LengthOfCodePoint(codePoint);
    if (length == 0)
        return;
    EncodeUnchecked(codePoint, buffer);
    out.append(buffer, length);
}

bool IsHighSurrogate(uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLowSurrogate(uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// One character of UTF-16: a surrogate pair joins, anything else (a lone surrogate too) is its own unit.
uint32_t NextWideChar(std::u16string_view text, size_t &pos) {
    // Requires pos inside the text. The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is
    // U+1F600. A high surrogate at the end or before an ordinary unit is returned alone, and the
    // next unit is then read on its own.
    uint32_t unit = text[pos++];
    if (IsHighSurrogate(unit) && pos < text.size() && IsLowSurrogate(text[pos])) {
        uint32_t low = text[pos++];
        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    return unit;
}

// Has to agree with EncodeWide: values beyond Unicode count as one unit because they are written
// as U+FFFD. StrW_Utf8ToWideBuffer decides by this number whether a character still fits.
size_t WideLengthOfCodePoint(uint32_t codePoint) {
    return codePoint > 0xFFFF && codePoint <= kMaxUnicode ? 2 : 1;
}

// Writes one character as UTF-16; code points UTF-16 cannot hold become U+FFFD.
size_t EncodeWide(uint32_t codePoint, char16_t *out) {
    // The output needs room for two units. Surrogate values pass through unchanged, so a lone
    // surrogate survives a round trip through UTF-8.
    if (codePoint <= 0xFFFF) {
        out[0] = static_cast<char16_t>(codePoint);
        return 1;
    }
    if (codePoint > kMaxUnicode) {
        out[0] = static_cast<char16_t>(kReplacementChar);
        return 1;
    }
    // The 20 bits left after the subtraction are split in halves: U+1F600 leaves 0xF600, giving
    // 0xD800 + 0x3D and 0xDC00 + 0x200.
    codePoint -= 0x10000;
    out[0] = static_cast<char16_t>(0xD800 + (codePoint >> 10));
    out[1] = static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
    return 2;
}

void AppendWide(std::u16string &out, uint32_t codePoint) {
    char16_t units[2];
    out.append(units, EncodeWide(codePoint, units));
}

// Windows-1252 characters of 0x80-0x9F; 0 where the code page has none (the byte keeps its value).
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Sixteen bits are enough for the characters in the table, and StrW_HtmlDecodeWide relies on this
// when it appends a named character as one unit.
struct Entity {
    std::string_view name;
    uint16_t codePoint;
};

// HTML named character references, plus the names this system's documents also use for CR and LF.
constexpr Entity kEntities[] = {
    {"quot", 0x0022},   {"amp", 0x0026},     {"lt", 0x003C},       {"gt", 0x003E},     {"nbsp", 0x00A0},
    {"iexcl", 0x00A1},  {"cent", 0x00A2},    {"pound", 0x00A3},    {"curren", 0x00A4}, {"yen", 0x00A5},
    {"brvbar", 0x00A6}, {"sect", 0x00A7},    {"uml", 0x00A8},      {"copy", 0x00A9},   {"ordf", 0x00AA},
    {"laquo", 0x00AB},  {"not", 0x00AC},     {"shy", 0x00AD},      {"reg", 0x00AE},    {"macr", 0x00AF},
    {"deg", 0x00B0},    {"plusmn", 0x00B1},  {"sup2", 0x00B2},     {"sup3", 0x00B3},   {"acute", 0x00B4},
    {"micro", 0x00B5},  {"para", 0x00B6},    {"middot", 0x00B7},   {"cedil", 0x00B8},  {"sup1", 0x00B9},
    {"ordm", 0x00BA},   {"raquo", 0x00BB},   {"frac14", 0x00BC},   {"frac12", 0x00BD}, {"frac34", 0x00BE},
    {"iquest", 0x00BF}, {"Agrave", 0x00C0},  {"Aacute", 0x00C1},   {"Acirc", 0x00C2},  {"Atilde", 0x00C3},
    {"Auml", 0x00C4},   {"Aring", 0x00C5},   {"AElig", 0x00C6},    {"Ccedil", 0x00C7}, {"Egrave", 0x00C8},
    {"Eacute", 0x00C9}, {"Ecirc", 0x00CA},   {"Euml", 0x00CB},     {"Igrave", 0x00CC}, {"Iacute", 0x00CD},
    {"Icirc", 0x00CE},  {"Iuml", 0x00CF},    {"ETH", 0x00D0},      {"Ntilde", 0x00D1}, {"Ograve", 0x00D2},
    {"Oacute", 0x00D3}, {"Ocirc", 0x00D4},   {"Otilde", 0x00D5},   {"Ouml", 0x00D6},   {"times", 0x00D7},
    {"Oslash", 0x00D8}, {"Ugrave", 0x00D9},  {"Uacute", 0x00DA},   {"Ucirc", 0x00DB},  {"Uuml", 0x00DC},
    {"Yacute", 0x00DD}, {"THORN", 0x00DE},   {"szlig", 0x00DF},    {"agrave", 0x00E0}, {"aacute", 0x00E1},
    {"acirc", 0x00E2},  {"atilde", 0x00E3},  {"auml", 0x00E4},     {"aring", 0x00E5},  {"aelig", 0x00E6},
    {"ccedil", 0x00E7}, {"egrave", 0x00E8},  {"eacute", 0x00E9},   {"ecirc", 0x00EA},  {"euml", 0x00EB},
    {"igrave", 0x00EC}, {"iacute", 0x00ED},  {"icirc", 0x00EE},    {"iuml", 0x00EF},   {"eth", 0x00F0},
    {"ntilde", 0x00F1}, {"ograve", 0x00F2},  {"oacute", 0x00F3},   {"ocirc", 0x00F4},  {"otilde", 0x00F5},
    {"ouml", 0x00F6},   {"divide", 0x00F7},  {"oslash", 0x00F8},   {"ugrave", 0x00F9}, {"uacute", 0x00FA},
    {"ucirc", 0x00FB},  {"uuml", 0x00FC},    {"yacute", 0x00FD},   {"thorn", 0x00FE},  {"yuml", 0x00FF},
    {"OElig", 0x0152},  {"oelig", 0x0153},   {"Scaron", 0x0160},   {"scaron", 0x0161}, {"Yuml", 0x0178},
    {"fnof", 0x0192},   {"circ", 0x02C6},    {"tilde", 0x02DC},    {"Alpha", 0x0391},  {"Beta", 0x0392},
    {"Gamma", 0x0393},  {"Delta", 0x0394},   {"Epsilon", 0x0395},  {"Zeta", 0x0396},   {"Eta", 0x0397},
    {"Theta", 0x0398},  {"Iota", 0x0399},    {"Kappa", 0x039A},    {"Lambda", 0x039B}, {"Mu", 0x039C},
    {"Nu", 0x039D},     {"Xi", 0x039E},      {"Omicron", 0x039F},  {"Pi", 0x03A0},     {"Rho", 0x03A1},
    {"Sigma", 0x03A3},  {"Tau", 0x03A4},     {"Upsilon", 0x03A5},  {"Phi", 0x03A6},    {"Chi", 0x03A7},
    {"Psi", 0x03A8},    {"Omega", 0x03A9},   {"alpha", 0x03B1},    {"beta", 0x03B2},   {"gamma", 0x03B3},
    {"delta", 0x03B4},  {"epsilon", 0x03B5}, {"zeta", 0x03B6},     {"eta", 0x03B7},    {"theta", 0x03B8},
    {"iota", 0x03B9},   {"kappa", 0x03BA},   {"lambda", 0x03BB},   {"mu", 0x03BC},     {"nu", 0x03BD},
    {"xi", 0x03BE},     {"omicron", 0x03BF}, {"pi", 0x03C0},       {"rho", 0x03C1},    {"sigmaf", 0x03C2},
    {"sigma", 0x03C3},  {"tau", 0x03C4},     {"upsilon", 0x03C5},  {"phi", 0x03C6},    {"chi", 0x03C7},
    {"psi", 0x03C8},    {"omega", 0x03C9},   {"thetasym", 0x03D1}, {"upsih", 0x03D2},  {"piv", 0x03D6},
    {"ensp", 0x2002},   {"emsp", 0x2003},    {"thinsp", 0x2009},   {"zwnj", 0x200C},   {"zwj", 0x200D},
    {"lrm", 0x200E},    {"rlm", 0x200F},     {"ndash", 0x2013},    {"mdash", 0x2014},  {"lsquo", 0x2018},
    {"rsquo", 0x2019},  {"sbquo", 0x201A},   {"ldquo", 0x201C},    {"rdquo", 0x201D},  {"bdquo", 0x201E},
    {"dagger", 0x2020}, {"Dagger", 0x2021},  {"bull", 0x2022},     {"hellip", 0x2026}, {"permil", 0x2030},
    {"prime", 0x2032},  {"Prime", 0x2033},   {"lsaquo", 0x2039},   {"rsaquo", 0x203A}, {"oline", 0x203E},
    {"euro", 0x20AC},   {"trade", 0x2122},   {"larr", 0x2190},     {"uarr", 0x2191},   {"rarr", 0x2192},
    {"darr", 0x2193},   {"harr", 0x2194},    {"crarr", 0x21B5},    {"forall", 0x2200}, {"part", 0x2202},
    {"exist", 0x2203},  {"empty", 0x2205},   {"nabla", 0x2207},    {"isin", 0x2208},   {"notin", 0x2209},
    {"ni", 0x220B},     {"prod", 0x220F},    {"sum", 0x2211},      {"minus", 0x2212},  {"lowast", 0x2217},
    {"radic", 0x221A},  {"prop", 0x221D},    {"infin", 0x221E},    {"ang", 0x2220},    {"and", 0x2227},
    {"or", 0x2228},     {"cap", 0x2229},     {"cup", 0x222A},      {"int", 0x222B},    {"there4", 0x2234},
    {"sim", 0x223C},    {"cong", 0x2245},    {"asymp", 0x2248},    {"ne", 0x2260},     {"equiv", 0x2261},
    {"le", 0x2264},     {"ge", 0x2265},      {"sub", 0x2282},      {"sup", 0x2283},    {"nsub", 0x2284},
    {"sube", 0x2286},   {"supe", 0x2287},    {"oplus", 0x2295},    {"otimes", 0x2297}, {"perp", 0x22A5},
    {"sdot", 0x22C5},   {"lceil", 0x2308},   {"rceil", 0x2309},    {"lfloor", 0x230A}, {"rfloor", 0x230B},
    {"loz", 0x25CA},    {"spades", 0x2660},  {"clubs", 0x2663},    {"hearts", 0x2665}, {"diams", 0x2666},
    {"apos", 0x0027},   {"", 0x000D},        {"<br />", 0x000A},   {"<br/>", 0x000A},  {"<br>", 0x000A},
};

// The source table is ordered for reading, roughly by code point, so a copy is sorted by name
// once, on the first call, and searched by bisection. Names are compared by bytes and case
// matters: "Alpha" and "alpha" are different letters. The returned pointer stays valid until the
// program's static objects are destroyed.
const Entity *FindEntity(std::string_view name) {
    static const std::array<Entity, std::size(kEntities)> sorted = [] {
        std::array<Entity, std::size(kEntities)> table;
        std::copy(std::begin(kEntities), std::end(kEntities), table.begin());
        std::sort(table.begin(), table.end(), [](const Entity &a, const Entity &b) { return a.name < b.name; });
        return table;
    }();
    auto it = std::lower_bound(sorted.begin(), sorted.end(), name,
                               [](const Entity &entity, std::string_view key) { return entity.name < key; });
    // The search gives the first name not less than the key, so equality must still be checked.
    if (it == sorted.end() || it->name != name)
        return nullptr;
    return &*it;
}

// The value of a hexadecimal digit held in a text unit of any width; -1 for any other unit.
int HexValue(uint32_t c) {
    // The range test must precede the narrowing cast: U+0130 cut to eight bits would be 0x30 and
    // pass for the digit '0'.
    return c < 0x80 ? Str_HexDigitValue(static_cast<char>(c)) : -1;
}

// The number of a numeric reference, read from the units after "&#": decimal digits, or hexadecimal ones after 'x'
// or "0x". The digits must run up to a ';'. Gives the code point (U+FFFD for one beyond Unicode) and the position
// of the ';', or nothing when the text is no numeric reference.
template <typename Unit> std::optional<uint32_t> ReadNumericReference(const Unit *text, size_t length, size_t &pos) {
    // Works on a local index and changes pos only on success, so a caller can fall back to copying
    // the text literally. On entry pos stands just after "&#".
    size_t i = pos;
    int base = 10;
    if (i < length && (text[i] == 'x' || text[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < length && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < length; ++i, ++digits) {
        int digit = HexValue(static_cast<uint32_t>(text[i]));
        if (digit < 0 || digit >= base)
            break;
        // Once the value exceeds Unicode it stops growing, so a number of arbitrary length cannot
        // overflow; its digits are still consumed to reach the ';'.
        if (value <= kMaxUnicode)
            value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    if (digits == 0 || i >= length || text[i] != ';')
        return std::nullopt;
    pos = i;
    return value > kMaxUnicode ? kReplacementChar : static_cast<uint32_t>(value);
}

template <typename Unit> size_t UnitLength(const Unit *text) {
    size_t length = 0;
    while (text[length] != 0)
        ++length;
    return length;
}

// A simple one-to-one lower-case mapping for ASCII, Latin-1, Latin Extended-A, the main Greek and
// Cyrillic letters and the full-width Latin ones, independent of the locale. Units outside these
// ranges are returned unchanged, so letters of other scripts compare by exact value.
uint32_t LowerUnit(uint32_t u) {
    if (u < 0x80)
        return (u >= 'A' && u <= 'Z') ? u + 32 : u;
    // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
    if (u >= 0xC0 && u <= 0xDE && u != 0xD7)
        return u + 32;
    if (u >= 0x100 && u <= 0x17F) {
        if (u == 0x130)
            return 'i';
        if (u == 0x178)
            return 0xFF;
        // In this block capitals and small letters alternate, but which of them is even changes
        // between the stretches. 0x100 goes to 0x101, whereas 0x139 goes to 0x13A. The few
        // characters outside both stretches stay as they are.
        bool evenUpper = (u <= 0x137) || (u >= 0x14A && u <= 0x177);
        if (evenUpper)
            return (u % 2 == 0) ? u + 1 : u;
        if ((u >= 0x139 && u <= 0x148) || (u >= 0x179 && u <= 0x17E))
            return (u % 2 == 1) ? u + 1 : u;
        return u;
    }
    // 0x3A2 is a gap between the Greek capitals, where the small side has the final sigma, so it
    // must not be shifted.
    if (u >= 0x391 && u <= 0x3A9 && u != 0x3A2)
        return u + 32;
    if (u == 0x386)
        return 0x3AC;
    // Accented Greek capitals lie at irregular distances from their small letters, hence the
    // separate offsets: 0x388 + 37 is 0x3AD, and 0x38E + 63 is 0x3CD.
    if (u >= 0x388 && u <= 0x38A)
        return u + 37;
    if (u == 0x38C)
        return 0x3CC;
    if (u == 0x38E || u == 0x38F)
        return u + 63;
    if (u >= 0x410 && u <= 0x42F)
        return u + 32;
    if (u >= 0x400 && u <= 0x40F)
        return u + 80;
    if ((u >= 0x460 && u <= 0x481) || (u >= 0x48A && u <= 0x4BF))
        return (u % 2 == 0) ? u + 1 : u;
    if (u >= 0xFF21 && u <= 0xFF3A)
        return u + 32;
    return u;
}

// Exact equality is tried first, so the mapping is consulted only for units that differ.
bool UnitsEqual(char16_t a, char16_t b, bool ignoreCase) {
    return a == b || (ignoreCase && LowerUnit(a) == LowerUnit(b));
}

// '*' matching with backtracking to the last star only: the same answers as trying every tail, in linear steps
// per star.
bool MatchUnits(const char16_t *text, const char16_t *pattern, char16_t terminator, bool ignoreCase) {
    // Remembers the last star and the text position it was tried from. On a mismatch the star
    // swallows one more unit and matching resumes after it; without a star the match fails. For
    // "*.txt" against "a.b.txt", the attempt at ".b" fails on 'b', and the one at ".txt" succeeds.
    const char16_t *star = nullptr;
    const char16_t *starText = nullptr;
    while (*text != 0) {
        if (*pattern == u'*') {
            // A star at the end of the pattern accepts whatever text is left, without scanning it.
            if (pattern[1] == 0 || pattern[1] == terminator)
                return true;
            star = pattern++;
            starText = text;
            continue;
        }
        if (*pattern != 0 && UnitsEqual(*pattern, *text, ignoreCase)) {
            ++pattern;
            ++text;
            continue;
        }
        if (star == nullptr)
            return false;
        pattern = star + 1;
        text = ++starText;
    }
    // Stars left over once the text has ended match nothing and are skipped; the pattern must then
    // be at its end too.
    while (*pattern == u'*')
        ++pattern;
    return *pattern == 0 || *pattern == terminator;
}

// Names are ASCII; a longer name than any in the table is cut, which still finds nothing.
const Entity *FindWideEntity(std::u16string_view name) {
    char utf8[32];
    size_t length = StrW_WideToUtf8Buffer(utf8, sizeof utf8, name);
    return FindEntity(std::string_view(utf8, length));
}

// The name of a reference at text (leading '&' and '#' skipped, up to the next ';'), or nothing without a ';'.
std::optional<std::string_view> ReferenceName(const char *text) {
    // The view points into the caller's text. The name runs to the next ';' however far away that
    // is, so unrelated text in between simply yields a name that is not found.
    while (*text == '&' || *text == '#')
        ++text;
    const char *end = strchr(text, ';');
    if (end == nullptr)
        return std::nullopt;
    return std::string_view(text, static_cast<size_t>(end - text));
}

// Decodes references and drops CR and LF; `semicolon` caches the next ';' so that text full of '&' stays linear.
std::string HtmlDecodeView(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t semicolon = 0;
    bool haveSemicolon = true;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n')
            continue;
        if (c != '&') {
            out += c;
            continue;
        }
        // A new search is made only when the cached ';' lies at or behind the current position.
        // After one search without a result the flag stays false, and later '&' characters are
        // copied without looking again.
        if (haveSemicolon && semicolon <= i) {
            semicolon = text.find(';', i + 1);
            haveSemicolon = semicolon != std::string_view::npos;
        }
        if (!haveSemicolon) {
            out += c;
            continue;
        }
        // Inside a text a reference is exactly '&', name, ';': "&&amp;" keeps its first '&'.
        if (const Entity *entity = FindEntity(text.substr(i + 1, semicolon - i - 1))) {
            AppendUtf8(out, entity->codePoint);
            // The loop's own increment steps over the ';'.
            i = semicolon;
            continue;
        }
        // Numeric references are tried after the names. If this fails too, the '&' is copied and
        // the characters after it are handled as ordinary text.
        if (i + 1 < text.size() && text[i + 1] == '#') {
            size_t pos = i + 2;
            if (auto codePoint = ReadNumericReference(text.data(), text.size(), pos)) {
                AppendUtf8(out, *codePoint);
                i = pos;
                continue;
            }
        }
        out += c;
    }
    return out;
}

} // namespace

// ---- Code points and UTF-8 sequences ----

size_t StrW_Utf8LengthOfCodePoint(uint32_t codePoint) {
    // The limits must match LeadLength and the lead bits in EncodeUnchecked. A result of 0 means
    // the value cannot be encoded; surrogates and values beyond Unicode still get a length.
    if (codePoint < 0x80)
        return 1;
    if (codePoint < 0x800)
        return 2;
    if (codePoint < 0x10000)
        return 3;
    if (codePoint < 0x200000)
        return 4;
    if (codePoint < 0x4000000)
        return 5;
    if (codePoint < 0x80000000)
        return 6;
    return 0;
}

// The result and the count tell two failures apart: false means the code point has no encoding,
// while true with a count of 0 means the buffer is too small. No terminator is written, and the
// buffer pointer is checked only when something will be stored.
bool StrW_EncodeUtf8Char(uint32_t codePoint, char *buffer, size_t size, size_t *count) {
    CHECK_POINTER(count);
    *count = 0;
    size_t length = StrW_Utf8LengthOfCodePoint(codePoint);
    if (length == 0)
        return false;
    if (length > size)
        return true;
    CHECK_POINTER(buffer);
    *count = EncodeUnchecked(codePoint, buffer);
    return true;
}

size_t StrW_Utf8SequenceLength(const char *bytes, size_t available) {
    if (available == 0)
        return 0;
    CHECK_POINTER(bytes);
    return SequenceLength(reinterpret_cast<const unsigned char *>(bytes), available);
}

uint32_t StrW_DecodeUtf8View(std::string_view text, size_t *count) {
    CHECK_POINTER(count);
    size_t pos = 0;
    // An empty text gives 0 with a count of 0, while a text that begins with a NUL byte gives 0
    // with a count of 1; the count is what tells them apart.
    uint32_t codePoint = text.empty() ? 0 : Decode(text, pos);
    *count = pos;
    return codePoint;
}

// Accepts only well-formed sequences of two to four bytes. ASCII also returns 0, so a caller has
// to deal with single bytes before asking. On 0 the code point is left untouched.
size_t StrW_DecodeUtf8Strict(const uint8_t *text, size_t available, uint32_t *codePoint) {
    CHECK_POINTER(text);
    CHECK_POINTER(codePoint);
    if (available == 0)
        return 0;
    const uint8_t b0 = text[0];
    // The bound is tested before the byte is read, so a sequence cut off by the end of the data is
    // refused without reading past it.
    auto continuation = [&](size_t i) { return i < available && (text[i] & 0xC0) == 0x80; };
    // Leads C0 and C1 could only begin overlong forms of ASCII, and leads above F4 would exceed
    // Unicode, so the ranges leave them out.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (!continuation(1))
            return 0;
        *codePoint = ((b0 & 0x1Fu) << 6) | (text[1] & 0x3Fu);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (!continuation(1) || !continuation(2))
            return 0;
        const uint32_t cp = ((b0 & 0x0Fu) << 12) | ((text[1] & 0x3Fu) << 6) | (text[2] & 0x3Fu);
        // Overlong forms and encoded surrogates are no UTF-8.
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))
            return 0;
        *codePoint = cp;
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (!continuation(1) || !continuation(2) || !continuation(3))
            return 0;
        const uint32_t cp =
            ((b0 & 0x07u) << 18) | ((text[1] & 0x3Fu) << 12) | ((text[2] & 0x3Fu) << 6) | (text[3] & 0x3Fu);
        // F0 can begin an overlong form and F4 can pass 0x10FFFF, so the value itself must be
        // tested as well.
        if (cp < 0x10000 || cp > kMaxUnicode)
            return 0;
        *codePoint = cp;
        return 4;
    }
    return 0;
}

uint32_t StrW_DecodeUtf8Char(const char *text, size_t *count) {
    CHECK_POINTER(text);
    CHECK_POINTER(count);
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    // Six is the longest sequence, not a promise about the text: the terminator is no continuation
    // byte and stops the check. At the terminator itself the result is 0 with a count of 1, so
    // loops must test for the end themselves.
    size_t length = SequenceLength(bytes, 6);
    *count = length;
    return DecodeSequence(bytes, length);
}

// Tells whether the character at text is printable or ordinary white space, and gives its length
// in either case. The caller uses count to skip it or to choose an escape.
bool StrW_IsTextChar(const char *text, size_t *count) {
    CHECK_POINTER(text);
    CHECK_POINTER(count);
    const auto *bytes = reinterpret_cast<const unsigned char *>(text);
    size_t length = SequenceLength(bytes, 6);
    *count = length;
    // A length of 1 with a byte from 0x80 up means that no valid sequence starts here, so it is
    // not text, even though decoding would give a Latin-1 character.
    if (length == 1) {
        unsigned char c = bytes[0];
        return c == 9 || c == 10 || c == 13 || (c >= 32 && c <= 126);
    }
    uint32_t codePoint = DecodeSequence(bytes, length);
    if (codePoint > kMaxUnicode) {
        // No Unicode character: its bytes are reported one at a time like other invalid bytes.
        *count = 1;
        return false;
    }
    // Excludes the C1 controls apart from U+0085, the surrogates, U+FFFE and U+FFFF. An overlong
    // form that decodes to ASCII also falls outside these ranges.
    return codePoint == 0x85 || (codePoint >= 0xA0 && codePoint <= 0xD7FF) ||
           (codePoint >= 0xE000 && codePoint <= 0xFFFD) || codePoint >= 0x10000;
}

// Each byte that starts no valid sequence counts as one character, just as decoding would return
// it.
size_t StrW_CountUtf8Chars(std::string_view text) {
    size_t characters = 0;
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t pos = 0; pos < text.size(); ++characters)
        pos += SequenceLength(bytes + pos, text.size() - pos);
    return characters;
}

// ---- Conversions to UTF-8 ----

size_t StrW_Utf8LengthOfWide(std::u16string_view text) {
    // Walks the text exactly as StrW_ViewToUtf8 does, which sizes its string by this result and
    // then writes unchecked; the two must stay in step. A pair counts 4 bytes and a lone surrogate
    // 3.
    size_t length = 0;
    for (size_t pos = 0; pos < text.size();)
        length += StrW_Utf8LengthOfCodePoint(NextWideChar(text, pos));
    return length;
}

size_t StrW_WideToUtf8Buffer(char *buffer, size_t size, std::u16string_view text) {
    if (size == 0)
        return 0;
    CHECK_POINTER(buffer);
    size_t written = 0;
    for (size_t pos = 0; pos < text.size();) {
        uint32_t codePoint = NextWideChar(text, pos);
        size_t length = StrW_Utf8LengthOfCodePoint(codePoint);
        // Stops before a character that would not fit together with the terminator, so the output
        // ends at a whole character.
        if (written + length + 1 > size)
            break;
        written += EncodeUnchecked(codePoint, buffer + written);
    }
    buffer[written] = '\0';
    return written;
}

std::string StrW_ViewToUtf8(std::u16string_view text) {
    std::string out(StrW_Utf8LengthOfWide(text), '\0');
    size_t written = 0;
    for (size_t pos = 0; pos < text.size();)
        written += EncodeUnchecked(NextWideChar(text, pos), out.data() + written);
    out.resize(written);
    return out;
}

std::string StrW_ToUtf8(std::u16string_view text) {
    return StrW_ViewToUtf8(text);
}

// Converts the entire text and cuts the bytes afterwards, so unlike StrW_WideToUtf8Buffer the cut
// may fall inside a character. The size also comes last in the parameter list here.
size_t StrW_CopyToUtf8Buffer(char *buffer, std::u16string_view text, size_t size) {
    if (size == 0)
        return 0;
    CHECK_POINTER(buffer);
    std::string utf8 = StrW_ViewToUtf8(text);
    size_t count = std::min(utf8.size(), size - 1);
    memcpy(buffer, utf8.data(), count);
    buffer[count] = '\0';
    return count;
}

// Each unit is read before it is written, so source and destination may be the same array;
// StrW_Utf16BeToUtf8 depends on that. A stored 0x4100 becomes 0x0041, the letter 'A'.
void StrW_SwapUtf16Bytes(char16_t *destination, const char16_t *source, size_t count) {
    if (count == 0)
        return;
    CHECK_POINTER(destination);
    CHECK_POINTER(source);
    for (size_t i = 0; i < count; ++i) {
        auto unit = static_cast<uint16_t>(source[i]);
        destination[i] = static_cast<char16_t>(static_cast<uint16_t>((unit >> 8) | (unit << 8)));
    }
}

std::string StrW_Utf16BeToUtf8(std::u16string &&text) {
    // Takes over the caller's string so that the bytes can be swapped in place without a second
    // copy; the caller should not rely on its content afterwards.
    std::u16string units = std::move(text);
    StrW_SwapUtf16Bytes(units.data(), units.data(), units.size());
    return StrW_ViewToUtf8(units);
}

// One character that cannot be encoded makes the whole result 0. The conversions below behave
// differently and keep the text before such a character, so 0 here does not mean that they produce
// nothing.
size_t StrW_Utf8LengthOfUtf32(std::u32string_view text) {
    size_t length = 0;
    for (char32_t c : text) {
        size_t one = StrW_Utf8LengthOfCodePoint(c);
        if (one == 0)
            return 0;
        length += one;
    }
    return length;
}

size_t StrW_Utf32ToUtf8Buffer(char *buffer, size_t size, std::u32string_view text) {
    if (size == 0)
        return 0;
    CHECK_POINTER(buffer);
    size_t written = 0;
    for (char32_t c : text) {
        size_t length = StrW_Utf8LengthOfCodePoint(c);
        if (length == 0 || written + length + 1 > size)
            break;
        written += EncodeUnchecked(c, buffer + written);
    }
    buffer[written] = '\0';
    return written;
}

std::string StrW_Utf32ToUtf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        // The text ends at the first value that has no encoding, and what came before is returned.
        if (StrW_Utf8LengthOfCodePoint(c) == 0)
            break;
        AppendUtf8(out, c);
    }
    return out;
}

// 0x80 gives U+20AC, while 0x81 has no entry and keeps its value, as do the bytes outside
// 0x80-0x9F. The table has no character above U+2122, so a byte becomes at most three bytes of
// UTF-8.
uint32_t StrW_Cp1252CodePoint(uint8_t byte) {
    if (byte >= 0x80 && byte <= 0x9F && kCp1252High[byte - 0x80] != 0)
        return kCp1252High[byte - 0x80];
    return byte;
}

bool StrW_EncodeCp1252Char(uint8_t byte, char *buffer, size_t size, size_t *count) {
    return StrW_EncodeUtf8Char(StrW_Cp1252CodePoint(byte), buffer, size, count);
}

size_t StrW_Cp1252CharUtf8Length(uint8_t byte) {
    return StrW_Utf8LengthOfCodePoint(StrW_Cp1252CodePoint(byte));
}

size_t StrW_Cp1252Utf8Length(const char *text) {
    CHECK_POINTER(text);
    size_t length = 0;
    for (; *text != '\0'; ++text)
        length += StrW_Cp1252CharUtf8Length(static_cast<uint8_t>(*text));
    return length;
}

// Converts exactly count bytes, including any zero bytes among them, and cuts at a whole
// character. The source may be null when count is 0.
size_t StrW_Cp1252ToUtf8Buffer(char *buffer, size_t size, const char *bytes, size_t count) {
    if (size == 0)
        return 0;
    CHECK_POINTER(buffer);
    if (count > 0)
        CHECK_POINTER(bytes);
    size_t written = 0;
    for (size_t i = 0; i < count; ++i) {
        uint32_t codePoint = StrW_Cp1252CodePoint(static_cast<uint8_t>(bytes[i]));
        if (written + StrW_Utf8LengthOfCodePoint(codePoint) + 1 > size)
            break;
        written += EncodeUnchecked(codePoint, buffer + written);
    }
    buffer[written] = '\0';
    return written;
}

std::unique_ptr<char[]> StrW_NewUtf8FromCp1252(const char *text) {
    CHECK_POINTER(text);
    size_t length = StrW_Cp1252Utf8Length(text);
    // Measured first, so the buffer is an exact fit and the conversion does not cut anything.
    auto out = std::make_unique<char[]>(length + 1);
    StrW_Cp1252ToUtf8Buffer(out.get(), length + 1, text, strlen(text));
    return out;
}

// ---- Conversions to UTF-16 ----

size_t StrW_Utf8ToWideBuffer(char16_t *buffer, size_t size, std::string_view text) {
    if (size == 0)
        return 0;
    CHECK_POINTER(buffer);
    size_t written = 0;
    for (size_t pos = 0; pos < text.size();) {
        uint32_t codePoint = Decode(text, pos);
        // A surrogate pair is written whole or not at all, with one unit kept back for the
        // terminator.
        if (written + WideLengthOfCodePoint(codePoint) + 1 > size)
            break;
        written += EncodeWide(codePoint, buffer + written);
    }
    buffer[written] = 0;
    return written;
}

std::u16string StrW_ToWide(std::string_view text) {
    // A character never needs more units than it has bytes.
    std::u16string out(text.size(), u'\0');
    // A four-byte sequence gives two units and shorter ones give one, so the unchecked writes stay
    // within the string, which is shrunk to the written length at the end.
    size_t written = 0;
    for (size_t pos = 0; pos < text.size();)
        written += EncodeWide(Decode(text, pos), out.data() + written);
    out.resize(written);
    return out;
}

std::u16string StrW_Utf8ToWide(std::string_view text) {
    return StrW_ToWide(text);
}

// Allocates one block holding a 32-bit byte count, the units and a terminator, and returns a
// pointer to the units. It must be released with Bstr_Free, since the pointer is not the start of
// the block. Null units give zeroed text of that length; null is returned when the size or the
// allocation fails.
Bstr Bstr_AllocLen(const char16_t *units, uint32_t count) {
    // The largest count for which prefix, units and terminator together still fit in 32 bits, so
    // the byte count computed below cannot wrap.
    constexpr uint32_t kMaxUnits = (UINT32_MAX - sizeof(uint32_t) - sizeof(char16_t)) / sizeof(char16_t);
    if (count > kMaxUnits)
        return nullptr;
    uint32_t bytes = count * static_cast<uint32_t>(sizeof(char16_t));
    auto *block = static_cast<unsigned char *>(malloc(sizeof(uint32_t) + bytes + sizeof(char16_t)));
    if (block == nullptr)
        return nullptr;
    // The stored count leaves out the prefix and the terminator. It is copied as bytes here and in
    // Bstr_Length, which avoids accessing the raw block through a typed pointer.
    memcpy(block, &bytes, sizeof bytes);
    auto *text = reinterpret_cast<char16_t *>(block + sizeof(uint32_t));
    if (units != nullptr)
        memcpy(text, units, bytes);
    else
        memset(text, 0, bytes);
    text[count] = 0;
    return text;
}

void Bstr_Free(Bstr text) {
    // Steps back over the length prefix to the address malloc returned. Passing a pointer from
    // elsewhere would free a wrong address.
    if (text != nullptr)
        free(reinterpret_cast<unsigned char *>(text) - sizeof(uint32_t));
}

// Read from the prefix and not by scanning, so zero units inside the text are counted. Null counts
// as empty.
uint32_t Bstr_Length(const Bstr text) {
    if (text == nullptr)
        return 0;
    uint32_t bytes;
    memcpy(&bytes, reinterpret_cast<const unsigned char *>(text) - sizeof(uint32_t), sizeof bytes);
    return bytes / static_cast<uint32_t>(sizeof(char16_t));
}

Bstr StrW_ToBstr(std::string_view text) {
    std::u16string wide = StrW_ToWide(text);
    Bstr result = nullptr;
    // The size is tested before the cast, which would otherwise shorten an oversized length
    // without notice. A text that is too long or a failed allocation leaves the result null and
    // ends in the check below. The caller owns the result and releases it with Bstr_Free.
    if (wide.size() <= UINT32_MAX)
        result = Bstr_AllocLen(wide.data(), static_cast<uint32_t>(wide.size()));
    CHECK_POINTER(result);
    return result;
}

// ---- Wide texts ----

char16_t StrW_ToLowerUnit(char16_t unit) {
    return static_cast<char16_t>(LowerUnit(unit));
}

bool StrW_Equal(const char16_t *a, const char16_t *b) {
    CHECK_POINTER(a);
    CHECK_POINTER(b);
    if (a == b)
        return true;
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    // The loop stops at a difference or at the end of a, so the two units agree only if both texts
    // ended together.
    return *a == *b;
}

bool StrW_EqualNoCase(const char16_t *a, const char16_t *b) {
    CHECK_POINTER(a);
    CHECK_POINTER(b);
    if (a == b)
        return true;
    while (*a != 0 && UnitsEqual(*a, *b, true)) {
        ++a;
        ++b;
    }
    return *a == 0 && *b == 0;
}

bool StrW_StartsWith(const char16_t *text, const char16_t *prefix) {
    CHECK_POINTER(text);
    CHECK_POINTER(prefix);
    // A text shorter than the prefix fails at its terminator, which differs from the non-zero
    // prefix unit, so nothing past the end is read. An empty prefix matches any text.
    for (; *prefix != 0; ++prefix, ++text) {
        if (*text != *prefix)
            return false;
    }
    return true;
}

bool StrW_StartsWithNoCase(const char16_t *text, const char16_t *prefix) {
    CHECK_POINTER(text);
    CHECK_POINTER(prefix);
    for (; *prefix != 0; ++prefix, ++text) {
        if (*text == 0 || !UnitsEqual(*text, *prefix, true))
            return false;
    }
    return true;
}

// The pattern ends at a zero or at the given terminator, which allows matching against one entry
// of a longer list without copying it out. Passing 0 leaves the zero as the only end.
bool StrW_MatchWildcard(const char16_t *text, const char16_t *pattern, char16_t terminator, bool ignoreCase) {
    CHECK_POINTER(text);
    CHECK_POINTER(pattern);
    return MatchUnits(text, pattern, terminator, ignoreCase);
}

bool StrW_MatchWildcardNoCase(const char16_t *text, const char16_t *pattern) {
    return StrW_MatchWildcard(text, pattern, 0, true);
}

bool StrW_FindChar(const char16_t *text, char16_t unit, const char16_t **found) {
    CHECK_POINTER(text);
    CHECK_POINTER(found);
    *found = nullptr;
    // The terminator is not treated as part of the text, so searching for it fails instead of
    // returning the end.
    if (unit == 0)
        return false;
    for (; *text != 0; ++text) {
        if (*text == unit) {
            *found = text;
            return true;
        }
    }
    return false;
}

bool StrW_FindNoCase(const char16_t *text, const char16_t *needle, const char16_t **found) {
    CHECK_POINTER(text);
    CHECK_POINTER(needle);
    CHECK_POINTER(found);
    *found = nullptr;
    // Tries the needle at each position in turn. An empty needle is found at the first unit, but
    // an empty text contains nothing, not even an empty needle.
    for (; *text != 0; ++text) {
        if (StrW_StartsWithNoCase(text, needle)) {
            *found = text;
            return true;
        }
    }
    return false;
}

size_t StrW_Length(const char16_t *text) {
    CHECK_POINTER(text);
    return UnitLength(text);
}

size_t StrW_CopyView(char16_t *buffer, std::u16string_view text, size_t size) {
    if (size == 0)
        return 0;
    CHECK_POINTER(buffer);
    size_t count = std::min(text.size(), size - 1);
    // The view may overlap the buffer, hence memmove; a null view of length 0 is skipped.
    if (count > 0)
        memmove(buffer, text.data(), count * sizeof(char16_t));
    buffer[count] = 0;
    return count;
}

// ---- Character references ----

size_t StrW_LookupEntity(const char *text, char *buffer, size_t size) {
    CHECK_POINTER(text);
    auto name = ReferenceName(text);
    if (!name)
        return 0;
    const Entity *entity = FindEntity(*name);
    if (entity == nullptr)
        return 0;
    size_t count = 0;
    // A buffer that is too small leaves count at 0, so the caller cannot tell it from an unknown
    // name. The bytes are not terminated. Numeric references are not resolved here, because
    // ReferenceName skips the '#' and the digits are then looked up as a name.
    StrW_EncodeUtf8Char(entity->codePoint, buffer, size, &count);
    return count;
}

// Returns the code point itself, or 0 if there is no ';' or the name is unknown. The leading '&'
// is optional.
uint32_t StrW_LookupEntityWide(const char16_t *text) {
    CHECK_POINTER(text);
    while (*text == u'&' || *text == u'#')
        ++text;
    const char16_t *end = nullptr;
    if (!StrW_FindChar(text, u';', &end))
        return 0;
    const Entity *entity = FindWideEntity(std::u16string_view(text, static_cast<size_t>(end - text)));
    return entity == nullptr ? 0 : entity->codePoint;
}

std::string StrW_HtmlDecode(const char *text) {
    CHECK_POINTER(text);
    return HtmlDecodeView(text);
}

std::string &StrW_HtmlDecodeInPlace(std::string &text) {
    // The decoded text is a separate string, complete before the assignment, so reading and
    // replacing the same string does not conflict.
    text = HtmlDecodeView(text);
    return text;
}

// The UTF-16 counterpart of HtmlDecodeView and governed by the same rules: line breaks are
// dropped, named references come before numeric ones, and an unresolved '&' is copied. A change to
// one of the two should be made in the other.
std::u16string StrW_HtmlDecodeWide(const char16_t *text) {
    CHECK_POINTER(text);
    size_t length = UnitLength(text);
    std::u16string out;
    out.reserve(length);
    size_t semicolon = 0;
    bool haveSemicolon = true;
    for (size_t i = 0; i < length; ++i) {
        char16_t c = text[i];
        if (c == u'\r' || c == u'\n')
            continue;
        if (c != u'&') {
            out += c;
            continue;
        }
        if (haveSemicolon && semicolon <= i) {
            semicolon = std::u16string_view(text, length).find(u';', i + 1);
            haveSemicolon = semicolon != std::u16string_view::npos;
        }
        if (!haveSemicolon) {
            out += c;
            continue;
        }
        if (const Entity *entity = FindWideEntity(std::u16string_view(text + i + 1, semicolon - i - 1))) {
            out += static_cast<char16_t>(entity->codePoint);
            i = semicolon;
            continue;
        }
        if (i + 1 < length && text[i + 1] == u'#') {
            size_t pos = i + 2;
            if (auto codePoint = ReadNumericReference(text, length, pos)) {
                // Unlike the named characters, a number can lie above 0xFFFF and then takes a
                // surrogate pair, so it goes through AppendWide.
                AppendWide(out, *codePoint);
                i = pos;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// Resolves numeric references and nothing else: named ones and line breaks are kept, in contrast
// to StrW_HtmlDecode.
std::string StrW_DecodeNumericEntities(const char *text) {
    CHECK_POINTER(text);
    size_t length = strlen(text);
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        // "##65;" is accepted as well as "&#65;", and both give 'A'. If no valid number follows,
        // the first character is copied and the scan resumes at the next.
        if ((text[i] == '&' || text[i] == '#') && i + 1 < length && text[i + 1] == '#') {
            size_t pos = i + 2;
            if (auto codePoint = ReadNumericReference(text, length, pos)) {
                AppendUtf8(out, *codePoint);
                i = pos;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Makes the text pure ASCII by writing other characters as decimal references: the bytes C3 A9
// become "&#233;". ASCII is copied unchanged, including '&' and '<', so this does not escape
// markup. A byte that starts no valid sequence is written by its own value, FF as "&#255;".
std::string StrW_EncodeEntities(const char *text) {
    CHECK_POINTER(text);
    std::string out;
    while (*text != '\0') {
        auto byte = static_cast<unsigned char>(*text);
        if (byte < 0x80) {
            out += *text++;
            continue;
        }
        size_t count = 0;
        uint32_t codePoint = StrW_DecodeUtf8Char(text, &count);
        text += count;
        // A decoded value has at most 31 bits, hence at most ten digits, so the conversion cannot
        // run out of room and its error code is not examined.
        char number[16];
        auto end = std::to_chars(number, number + sizeof number, codePoint).ptr;
        out += "&#";
        out.append(number, static_cast<size_t>(end - number));
        out += ';';
    }
    return out;
}
