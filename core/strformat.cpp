// The system's own printf engine: a fixed conversion table, integer digits in any base, floats with digits of its
// own making (the same text on every machine), wide text arguments and the JSON forms.
#include "core/strformat.h"

#include "core/check.h"
#include "core/strw.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <string_view>

namespace {

// Expands a format string in a single walk: FormatAppend copies the literal runs, parses each
// directive into a Directive, finds the row for its letter in kConversions and hands both to the
// Format function of the row's type. The arguments are read through one shared va_list pointer, so
// they are consumed strictly in the order of the format. Output goes straight to the end of the
// result, and a field remembers where it began so that PadField can insert blanks there
// afterwards. The public functions are thin wrappers that differ in where the text ends up. During
// static initialisation the formatter also registers itself for abort messages.
enum class StringFormatType : uint8_t {
    kUnknown,
    kInteger,
    kText,
    kGeneralFloat,
    kCharacter,
    kFixedFloat,
    kExponentFloat,
    kPercent,
    kPointer,
    kOrdinal,
    kIPv4,
    kJsonText,
};

// One row of the conversion table. The meaning of digitSet depends on the type: for integers it is
// an offset into kDigitSet (0 upper case, 16 lower case), for floats the index of the exponent
// letter there (14 is 'E', 30 is 'e'), and for text and characters 1 means upper-casing. The
// prefix is an index into kPrefixes and takes effect under the '#' or '!' flag.
struct Conversion {
    char letter;
    uint8_t base;
    uint8_t sign; // 1: signed argument, 2: text pointer
    StringFormatType type;
    uint8_t digitSet;
    uint8_t prefix;
};

// Signed rows all have prefix 0 and prefixed rows are all unsigned, so a sign and a prefix cannot
// meet in one number. FormatInteger relies on this when it writes the prefix before the sign.
constexpr Conversion kConversions[] = {
    {'d', 10, 1, StringFormatType::kInteger, 0, 0},       {'s', 0, 2, StringFormatType::kText, 0, 0},
    {'g', 0, 1, StringFormatType::kGeneralFloat, 30, 0},  {'c', 0, 0, StringFormatType::kCharacter, 0, 0},
    {'o', 8, 0, StringFormatType::kInteger, 0, 1},        {'u', 10, 0, StringFormatType::kInteger, 0, 0},
    {'x', 16, 0, StringFormatType::kInteger, 16, 2},      {'X', 16, 0, StringFormatType::kInteger, 0, 3},
    {'f', 0, 1, StringFormatType::kFixedFloat, 0, 0},     {'e', 0, 1, StringFormatType::kExponentFloat, 30, 0},
    {'E', 0, 1, StringFormatType::kExponentFloat, 14, 0}, {'G', 0, 1, StringFormatType::kGeneralFloat, 14, 0},
    {'i', 10, 1, StringFormatType::kInteger, 0, 0},       {'%', 0, 0, StringFormatType::kPercent, 0, 0},
    {'p', 16, 0, StringFormatType::kPointer, 0, 2},       {'r', 10, 1, StringFormatType::kOrdinal, 0, 0},
    {'v', 0, 2, StringFormatType::kIPv4, 0, 0},           {'S', 0, 2, StringFormatType::kText, 1, 0},
    {'C', 0, 0, StringFormatType::kCharacter, 1, 0},      {'j', 0, 2, StringFormatType::kJsonText, 0, 0},
};

// Two sets of sixteen digits back to back, upper case first, so that a row selects its case by an
// offset alone.
constexpr char kDigitSet[] = "0123456789ABCDEF0123456789abcdef";
constexpr std::string_view kPrefixes[] = {"", "0", "0x", "0X"};
// Two letters per entry, found at twice the last digit: 0 gives "th", 1 "st", 2 "nd" and 3 "rd".
constexpr char kOrdinalSuffixes[] = "thstndrd";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Default precision of the float conversions, and the significant digits they compute.
constexpr int kDefaultFloatPrecision = 12;
constexpr int kFloatDigits = 16;
constexpr int kFloatDigitsExtended = 26;
// The decimal exponent written for an infinity in the JSON-safe forms: beyond every finite double.
constexpr int kJsonInfinityExponent = 310;

const Conversion *FindConversion(char letter) {
    for (const Conversion &conversion : kConversions) {
        if (conversion.letter == letter)
            return &conversion;
    }
    return nullptr;
}

enum Alternate : uint8_t { kAltNone = 0, kAltHash = 1, kAltBang = 2 };

// The parsed form of one directive, built afresh for each '%'. Width 0 means no width, while
// precision needs -1 for "none" because an explicit 0, as in "%.0f" or "%.s", has its own meaning.
struct Directive {
    bool blank = false;
    bool plus = false;
    bool left = false;
    bool zero = false;
    uint8_t alternate = kAltNone;
    int width = 0;
    int precision = -1; // none
    bool sizeL = false;
    bool sizeLL = false;
    bool sizeI64 = false;
    bool sizeW = false;
    bool sizeZ = false;
    bool jsonSafe = false;

    // A single 'l' is left out on purpose of the rule: it keeps integers at 32 bits and matters
    // only to text and characters, through WideChars. An argument must be passed with the size
    // read here, or the arguments after it are misread.
    bool Wide64() const { return sizeLL || sizeI64 || sizeZ; }
    bool WideChars() const { return sizeL || sizeLL || sizeW; }
};

// Reads a run of decimal digits, saturating instead of overflowing.
int ReadNumber(const char *&p) {
    int value = 0;
    while (*p >= '0' && *p <= '9') {
        int digit = *p++ - '0';
        // The test runs before the multiplication, so the int cannot overflow. With 214748364 read
        // so far, a 7 still fits and gives 2147483647, while an 8 exceeds the limit of 214748363
        // and saturates; later digits then leave the value at INT_MAX.
        value = value > (INT_MAX - digit) / 10 ? INT_MAX : value * 10 + digit;
    }
    return value;
}

// The absolute value of INT_MIN does not fit an int, so it is replaced by INT_MAX.
int Magnitude(int value) {
    return value == INT_MIN ? INT_MAX : std::abs(value);
}

char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Pads what was appended since begin up to the width, with blanks only; zero filling is done
// earlier by the number formatters. The width counts bytes, so a two-byte UTF-8 character uses up
// two columns.
void PadField(std::string &result, size_t begin, const Directive &directive) {
    size_t length = result.size() - begin;
    if (directive.width <= 0 || length >= static_cast<size_t>(directive.width))
        return;
    size_t fill = static_cast<size_t>(directive.width) - length;
    if (directive.left)
        result.append(fill, ' ');
    else
        result.insert(begin, fill, ' ');
}

// Writes the digits backwards ending at p; constant bases let the compiler replace the divisions.
template <unsigned Base> char *WriteDigitsIn(char *p, uint64_t value, const char *set) {
    // The loop body runs before the test so that zero still produces one digit.
    do {
        *--p = set[value % Base];
        value /= Base;
    } while (value != 0);
    return p;
}

// Bases other than 10 and 16 are written as octal, so a table row with a new base needs its own
// case here.
char *WriteDigits(char *p, uint64_t value, unsigned base, const char *set) {
    switch (base) {
    case 10:
        return WriteDigitsIn<10>(p, value, set);
    case 16:
        return WriteDigitsIn<16>(p, value, set);
    default:
        return WriteDigitsIn<8>(p, value, set);
    }
}

// Reduces the argument to a sign and an unsigned magnitude, turns zero filling into a minimum
// digit count, and then appends prefix, sign, zeros and digits in that order before padding with
// blanks. The directive is taken by value because it is adjusted on the way.
void FormatInteger(std::string &result, const Conversion &row, Directive directive, va_list *args) {
    uint64_t magnitude;
    char sign = 0;
    if (row.type == StringFormatType::kPointer) {
        magnitude = reinterpret_cast<uintptr_t>(va_arg(*args, void *));
        // Without a width a pointer is filled with zeros to 16 digits; an explicit width switches
        // this off, leaving blanks unless the '0' flag is given.
        if (directive.width == 0) {
            directive.width = 16;
            directive.zero = true;
        }
    } else if (row.sign == 1) {
        int64_t value = directive.Wide64() ? va_arg(*args, long long) : va_arg(*args, int);
        // Negating in unsigned arithmetic also covers the smallest 64-bit value, whose magnitude
        // 2^63 has no signed counterpart.
        magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        if (value < 0)
            sign = '-';
        else if (directive.plus)
            sign = '+';
        else if (directive.blank)
            sign = ' ';
    } else {
        magnitude = directive.Wide64() ? va_arg(*args, unsigned long long) : va_arg(*args, unsigned int);
    }
    // Zero gets no prefix, so "%#x" of 0 writes "0".
    if (magnitude == 0)
        directive.alternate = kAltNone;

    int precision = std::max(directive.precision, 0);
    // Zero filling becomes a precision, with one column kept for the sign: "%05d" of -42 asks for
    // 4 digits and gives "-0042". The prefix is not counted, so "%#06x" of 42 gives "0x00002a".
    if (directive.zero)
        precision = std::max(precision, directive.width - (sign != 0 ? 1 : 0));

    // Digits are formed backwards in a buffer large enough for 64 bits in base 8 and an ordinal suffix.
    char digits[32];
    char *end = digits + sizeof digits;
    char *p = end;
    if (row.type == StringFormatType::kOrdinal) {
        uint64_t last = magnitude % 10;
        // Numbers whose tens digit is 1 take "th" whatever their last digit: 11 and 112 reset last
        // to 0, while 22 keeps 2 and gets "nd". The suffix goes into the buffer before the digits
        // because the buffer fills from its end.
        if (last > 3 || (magnitude / 10) % 10 == 1)
            last = 0;
        *--p = kOrdinalSuffixes[2 * last + 1];
        *--p = kOrdinalSuffixes[2 * last];
    }
    // Marks the end of the digits without the ordinal suffix, so that precision and zero filling
    // count digits alone.
    char *digitsEnd = p;
    p = WriteDigits(p, magnitude, row.base, kDigitSet + row.digitSet);
    size_t digitCount = static_cast<size_t>(digitsEnd - p);

    size_t begin = result.size();
    if (directive.alternate != kAltNone)
        result.append(kPrefixes[row.prefix]);
    if (sign != 0)
        result += sign;
    if (static_cast<size_t>(precision) > digitCount)
        result.append(static_cast<size_t>(precision) - digitCount, '0');
    result.append(p, static_cast<size_t>(end - p));
    PadField(result, begin, directive);
}

// 0.5 times 0.1 to the precision: the amount that rounds the last written digit.
double HalfUnit(int precision) {
    // Steps of eight places keep the loop short for larger precisions. Precision 12 takes one step
    // of 1e-8 and four of 0.1, giving about 5e-13.
    double half = 0.5;
    for (; precision >= 8; precision -= 8)
        half *= 1e-8;
    for (; precision > 0; --precision)
        half *= 0.1;
    return half;
}

// Brings a positive finite value to 1 <= v < 10 and returns its decimal exponent.
int Normalise(double &v) {
    if (v == 0)
        return 0;
    // The power of ten is collected in scale and divided out once, instead of rounding the value
    // at each step. For 12345 scale reaches 10000 and e reaches 4, leaving 1.2345. Near the top of
    // the range the product with scale becomes infinite, which ends the loop for a finite value.
    int e = 0;
    double scale = 1;
    while (v >= 1e100 * scale && e <= 350) {
        scale *= 1e100;
        e += 100;
    }
    while (v >= 1e10 * scale && e <= 350) {
        scale *= 1e10;
        e += 10;
    }
    while (v >= 10 * scale && e <= 350) {
        scale *= 10;
        e += 1;
    }
    v /= scale;
    // Small values are multiplied up instead, eight places at a time and then one by one: 0.00012
    // takes four single steps and ends as 1.2 with exponent -4.
    while (v < 1e-8) {
        v *= 1e8;
        e -= 8;
    }
    while (v < 1) {
        v *= 10;
        e -= 1;
    }
    return e;
}

// Rounds by adding half a unit of the last place, scales the value to one digit before the point,
// and then peels off decimal digits one at a time. It uses no library printing, so the text does
// not depend on the platform's printf. Blank padding is left to the caller; zero filling is done
// here.
void FormatFloat(std::string &result, const Conversion &row, const Directive &directive, double value) {
    size_t begin = result.size();
    int precision = directive.precision < 0 ? kDefaultFloatPrecision : directive.precision;
    char sign = 0;
    double v = value;
    if (v < 0) {
        v = -v;
        sign = '-';
    } else if (directive.plus) {
        sign = '+';
    } else if (directive.blank) {
        sign = ' ';
    }
    StringFormatType type = row.type;
    // For 'g' and 'G' the precision counts significant digits, and one of them stands before the
    // point.
    if (type == StringFormatType::kGeneralFloat && precision > 0)
        --precision;
    double half = HalfUnit(precision);
    // Fixed notation rounds at an absolute decimal place, so the half unit goes in before scaling.
    // In "%.2f" 9.999 becomes 10.004, and Normalise then sees two integer digits, giving "10.00".
    // The other forms round relative to the leading digit and add it after scaling.
    if (type == StringFormatType::kFixedFloat)
        v += half;

    // NaN compares false with everything, so it must leave before the range tests and the digit
    // loop. No sign is written, even with '+'.
    if (std::isnan(v)) {
        result += directive.jsonSafe ? "null" : "NaN";
        return;
    }
    int e;
    if (v > DBL_MAX) {
        if (!directive.jsonSafe) {
            if (sign != 0)
                result += sign;
            result += "Inf";
            return;
        }
        // For JSON an infinity continues as an ordinary number, 1 with an exponent that no finite
        // double reaches, so "%jg" writes "1e+310".
        v = 1.0;
        e = kJsonInfinityExponent;
    } else {
        e = Normalise(v);
    }
    if (type != StringFormatType::kFixedFloat) {
        v += half;
        // Rounding can carry into a new digit, as when 9.99996 becomes 10.00001; the value is
        // scaled back and the exponent raised to keep one digit before the point.
        if (v >= 10) {
            v *= 0.1;
            ++e;
        }
    }

    bool exponentForm = type == StringFormatType::kExponentFloat;
    bool trim = directive.alternate == kAltBang;
    if (type == StringFormatType::kGeneralFloat) {
        trim = directive.alternate != kAltHash;
        // Here precision is already one less than the requested digits. When plain notation is
        // chosen, it turns from significant digits into decimals: 123456 by default has precision
        // 11 and e 5, leaving 6 decimals, which the trimming then removes.
        if (e < -4 || e > precision)
            exponentForm = true;
        else
            precision -= e;
    }

    int available = directive.alternate == kAltBang ? kFloatDigitsExtended : kFloatDigits;
    // Integer and fraction digits draw on the same allowance; once it is used up the remaining
    // places are '0' instead of binary noise. The cap at 9 covers a remainder that rounding has
    // pushed up to 10.
    auto nextDigit = [&]() -> char {
        if (available <= 0)
            return '0';
        --available;
        int digit = std::min(static_cast<int>(v), 9);
        v = (v - digit) * 10;
        return static_cast<char>('0' + digit);
    };

    if (sign != 0)
        result += sign;
    size_t digitsStart = result.size();
    if (exponentForm) {
        result += nextDigit();
    } else if (e < 0) {
        result += '0';
    } else {
        for (int i = 0; i <= e; ++i)
            result += nextDigit();
    }
    // The '#' and '!' flags keep the point even without decimals, so "%#.0f" of 3 gives "3.".
    bool point = precision > 0 || directive.alternate != kAltNone;
    if (point)
        result += '.';
    if (!exponentForm && e < 0) {
        // Zeros between the point and the first significant digit take up decimals but none of the
        // digit allowance. With "%.4f", 0.00123 has exponent -3, so two zeros are written and two
        // digits remain: "0.0012".
        int zeros = std::min(-e - 1, precision);
        result.append(static_cast<size_t>(zeros), '0');
        precision -= zeros;
    }
    for (int i = 0; i < precision; ++i)
        result += nextDigit();

    // Trimming requires a point, because otherwise the zeros of an integer such as 100 would be
    // removed. The point also stops the loop. With '!' one zero is put back, so "%!g" of 3 gives
    // "3.0".
    if (trim && point) {
        while (result.back() == '0')
            result.pop_back();
        if (result.back() == '.') {
            if (directive.alternate == kAltBang)
                result += '0';
            else
                result.pop_back();
        }
        CHECK_ASSERT(result.size() > begin, "Buffer underflow while converting float");
    }

    if (exponentForm) {
        result += kDigitSet[row.digitSet];
        int magnitude = e;
        if (e < 0) {
            result += '-';
            magnitude = -e;
        } else {
            result += '+';
        }
        // The exponent has at least two digits and a third when needed; three suffice for a double
        // and for the JSON infinity.
        if (magnitude >= 100)
            result += static_cast<char>('0' + magnitude / 100 % 10);
        result += static_cast<char>('0' + magnitude / 10 % 10);
        result += static_cast<char>('0' + magnitude % 10);
    }

    // Zeros go between the sign and the digits, so "%08.2f" of -3.14159 gives "-0003.14". The
    // field then has its full width and PadField adds nothing.
    if (directive.zero && !directive.left && directive.width > 0 &&
        result.size() - begin < static_cast<size_t>(directive.width))
        result.insert(digitsStart, static_cast<size_t>(directive.width) - (result.size() - begin), '0');
}

// Writes exactly four hex digits, so the code point must be at most 0xFFFF. The callers keep to
// this, since StrW_IsTextChar reports valid characters above that as text.
void AppendUnicodeEscape(std::string &result, uint32_t codePoint) {
    char escape[6] = {'\\',
                      'u',
                      kHexUpper[(codePoint >> 12) & 0xF],
                      kHexUpper[(codePoint >> 8) & 0xF],
                      kHexUpper[(codePoint >> 4) & 0xF],
                      kHexUpper[codePoint & 0xF]};
    result.append(escape, sizeof escape);
}

// The short escape letter of a byte in JSON, or 0.
char JsonEscapeLetter(unsigned char c) {
    switch (c) {
    case '"':
        return '"';
    case '\\':
        return '\\';
    case '\b':
        return 'b';
    case '\t':
        return 't';
    case '\n':
        return 'n';
    case '\f':
        return 'f';
    case '\r':
        return 'r';
    default:
        return 0;
    }
}

// JSON string content: short escapes, control characters as \u00XX, other characters that are no text as \uXXXX
// (C1 controls, surrogates, U+FFFE, U+FFFF) or, for bytes that start no valid character, \xHH.
void AppendJsonEscaped(std::string &result, const char *text) {
    // The variable run marks the first byte not yet copied. Bytes that need no escape only move
    // text forward, and the whole stretch is appended at the next escape or at the end.
    const char *run = text;
    while (*text != '\0') {
        auto c = static_cast<unsigned char>(*text);
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            ++text;
            continue;
        }
        size_t count = 1;
        char letter = JsonEscapeLetter(c);
        // StrW_IsTextChar is asked only about bytes from 0x80 up, and it also sets count. For
        // ASCII bytes count keeps its initial 1, which the step at the end of the loop uses.
        bool isText = letter == 0 && c >= 0x80 && StrW_IsTextChar(text, &count);
        if (isText) {
            text += count;
            continue;
        }
        result.append(run, static_cast<size_t>(text - run));
        if (letter != 0) {
            result += '\\';
            result += letter;
        } else if (c < 0x80) {
            AppendUnicodeEscape(result, c);
        } else if (count == 1) {
            char escape[4] = {'\\', 'x', kHexUpper[c >> 4], kHexUpper[c & 0xF]};
            result.append(escape, sizeof escape);
        } else {
            size_t decoded = 0;
            AppendUnicodeEscape(result, StrW_DecodeUtf8Char(text, &decoded));
        }
        text += count;
        run = text;
    }
    result.append(run, static_cast<size_t>(text - run));
}

// Size and flags decide the type of the pointer taken from the arguments, so they must agree with
// what the caller passed. Wide text is converted first and held in converted, which has to outlive
// text. A null pointer gives an empty field, still padded to the width.
void FormatText(std::string &result, const Conversion &row, const Directive &directive, va_list *args) {
    size_t begin = result.size();
    std::string converted;
    const char *text;
    size_t length;
    if (directive.WideChars() || directive.alternate == kAltBang) {
        const auto *wide = va_arg(*args, const char16_t *);
        if (wide != nullptr)
            converted = StrW_ViewToUtf8(wide);
        text = converted.c_str();
        length = converted.size();
    } else if (directive.alternate == kAltHash) {
        const auto *wide = va_arg(*args, const char32_t *);
        if (wide != nullptr)
            converted = StrW_Utf32ToUtf8(wide);
        text = converted.c_str();
        length = converted.size();
    } else {
        text = va_arg(*args, const char *);
        if (text == nullptr)
            text = "";
        // For JSON text the precision is ignored, because the escaping runs to the terminator;
        // such text must be terminated.
        if (row.type != StringFormatType::kJsonText && directive.precision >= 0) {
            // The text need not be terminated within the precision.
            const void *nul = memchr(text, '\0', static_cast<size_t>(directive.precision));
            length = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - text)
                                    : static_cast<size_t>(directive.precision);
        } else {
            length = strlen(text);
        }
    }

    if (row.type == StringFormatType::kJsonText) {
        AppendJsonEscaped(result, text);
    } else {
        // The precision limits bytes of UTF-8, not characters, and for wide text it applies after
        // the conversion.
        if (directive.precision >= 0)
            length = std::min(length, static_cast<size_t>(directive.precision));
        result.append(text, length);
        if (row.digitSet == 1) {
            for (size_t i = begin; i < result.size(); ++i)
                result[i] = UpperAscii(result[i]);
        }
    }
    PadField(result, begin, directive);
}

// The precision acts as a repeat count here: "%.3c" with '*' writes "***", and a missing or zero
// precision writes the character once.
void FormatCharacter(std::string &result, const Conversion &row, const Directive &directive, va_list *args) {
    size_t begin = result.size();
    int argument = va_arg(*args, int);
    char single[6];
    size_t length = 1;
    if (directive.WideChars() || directive.alternate == kAltBang) {
        // The argument is one UTF-16 unit, so it takes at most three bytes; a surrogate is encoded
        // by itself and not joined with a neighbour.
        StrW_EncodeUtf8Char(static_cast<uint32_t>(argument) & 0xFFFF, single, sizeof single, &length);
    } else {
        single[0] = static_cast<char>(argument & 0xFF);
        if (row.digitSet == 1)
            single[0] = UpperAscii(single[0]);
    }

    std::string_view one(single, length);
    // Declared outside the branches because the view called one may point into it until the repeat
    // loop has finished.
    char escape[6];
    if (directive.jsonSafe && length == 1) {
        auto c = static_cast<unsigned char>(single[0]);
        if (char letter = JsonEscapeLetter(c)) {
            escape[0] = '\\';
            escape[1] = letter;
            one = std::string_view(escape, 2);
        } else if (c < 0x20) {
            std::string unicode;
            AppendUnicodeEscape(unicode, c);
            memcpy(escape, unicode.data(), 6);
            one = std::string_view(escape, 6);
        }
    }
    int count = std::max(directive.precision, 1);
    for (int i = 0; i < count; ++i)
        result.append(one);
    if (!directive.jsonSafe)
        PadField(result, begin, directive);
}

// Reads four bytes in memory order, the first being the leftmost number. Leading zeros are left
// out, while inner ones stay: 205 writes '2', '0', '5'. A null pointer gives an empty field padded
// to the width.
void FormatIPv4(std::string &result, const Directive &directive, va_list *args) {
    size_t begin = result.size();
    const auto *bytes = va_arg(*args, const unsigned char *);
    if (bytes != nullptr) {
        for (int i = 0; i < 4; ++i) {
            if (i > 0)
                result += '.';
            unsigned value = bytes[i];
            if (value >= 100)
                result += static_cast<char>('0' + value / 100);
            if (value >= 10)
                result += static_cast<char>('0' + value / 10 % 10);
            result += static_cast<char>('0' + value % 10);
        }
    }
    PadField(result, begin, directive);
}

// Returns true at the end of the format and false at a letter without a row, in which case the
// text made so far stays in the result. The parts of a directive are accepted in a fixed order:
// flags, width, precision, size, letter.
bool FormatAppend(std::string &result, const char *format, va_list *args) {
    result.reserve(result.size() + strlen(format));
    const char *p = format;
    for (;;) {
        const char *percent = strchr(p, '%');
        if (percent == nullptr) {
            result.append(p);
            return true;
        }
        result.append(p, static_cast<size_t>(percent - p));
        p = percent + 1;
        // A lone '%' at the very end is written as it is and counts as success.
        if (*p == '\0') {
            result += '%';
            return true;
        }

        Directive directive;
        for (bool flags = true; flags;) {
            switch (*p) {
            case ' ':
                directive.blank = true;
                break;
            case '+':
                directive.plus = true;
                break;
            case '-':
                directive.left = true;
                break;
            case '0':
                directive.zero = true;
                break;
            case '#':
                directive.alternate = kAltHash;
                break;
            case '!':
                directive.alternate = kAltBang;
                break;
            default:
                flags = false;
                // This continue belongs to the for loop: it skips the step below, leaving p on the
                // first character that is no flag, and the loop condition then ends the parsing.
                continue;
            }
            ++p;
        }
        if (directive.plus)
            directive.blank = false;

        if (*p == '*') {
            ++p;
            // Arguments for '*' come before the value itself, width first and then precision.
            int width = va_arg(*args, int);
            if (width < 0)
                directive.left = true;
            directive.width = Magnitude(width);
        } else {
            directive.width = ReadNumber(p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                directive.precision = Magnitude(va_arg(*args, int));
            } else {
                directive.precision = ReadNumber(p);
            }
        }

        if (*p == 'l') {
            ++p;
            if (*p == 'l') {
                ++p;
                directive.sizeLL = true;
            } else {
                directive.sizeL = true;
            }
        }
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            p += 3;
            directive.sizeI64 = true;
        }
        if (*p == 'w') {
            ++p;
            directive.sizeW = true;
        }
        if (*p == 'z') {
            ++p;
            directive.sizeZ = true;
        }

        const Conversion *row;
        // Must be tested before the single letters, because 'i' alone is an integer conversion and
        // "pv4" would then be literal text.
        if (p[0] == 'i' && p[1] == 'p' && p[2] == 'v' && p[3] == '4') {
            row = FindConversion('v');
            // The test for the terminator is needed because strchr also finds the '\0' of its own
            // string. Since "%js" is text and not a JSON-safe number, it keeps its width padding.
            // A literal G, c, f, g or s directly after "%j" is taken as part of the conversion.
            p += 4;
        } else if (p[0] == 'j' && p[1] != '\0' && strchr("Gcfgs", p[1]) != nullptr) {
            directive.jsonSafe = p[1] != 's';
            row = FindConversion(p[1] == 's' ? 'j' : p[1]);
            p += 2;
        } else {
            row = *p == '\0' ? nullptr : FindConversion(*p);
            if (row == nullptr)
                return false;
            ++p;
        }

        switch (row->type) {
        case StringFormatType::kInteger:
        case StringFormatType::kPointer:
        case StringFormatType::kOrdinal:
            FormatInteger(result, *row, directive, args);
            break;
        case StringFormatType::kGeneralFloat:
        case StringFormatType::kFixedFloat:
        case StringFormatType::kExponentFloat: {
            size_t begin = result.size();
            FormatFloat(result, *row, directive, va_arg(*args, double));
            if (!directive.jsonSafe)
                PadField(result, begin, directive);
            break;
        }
        case StringFormatType::kText:
        case StringFormatType::kJsonText:
            FormatText(result, *row, directive, args);
            break;
        case StringFormatType::kCharacter:
            FormatCharacter(result, *row, directive, args);
            break;
        case StringFormatType::kPercent: {
            size_t begin = result.size();
            result += '%';
            PadField(result, begin, directive);
            break;
        }
        case StringFormatType::kIPv4:
            FormatIPv4(result, directive, args);
            break;
        case StringFormatType::kUnknown:
            CHECK_ASSERT(row->type != StringFormatType::kUnknown, "Invalid string format type encountered [%d]",
                         static_cast<int>(row->type));
            return false;
        }
    }
}

} // namespace

// The list is copied so that its address can be taken: where va_list is an array type, a parameter
// of that type is really a pointer. The copy also leaves the caller's list where it was, so it can
// be used for another pass.
bool Str_FormatAppendV(std::string &target, const char *format, va_list args) {
    CHECK_POINTER(format);
    va_list copy;
    va_copy(copy, args);
    bool ok = FormatAppend(target, format, &copy);
    va_end(copy);
    return ok;
}

// The target is emptied before the arguments are read, so no argument may point into the target's
// own text.
bool Str_FormatV(const char *format, std::string &target, va_list args) {
    CHECK_POINTER(format);
    target.clear();
    return Str_FormatAppendV(target, format, args);
}

bool Str_FormatAppend(std::string &target, const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = Str_FormatAppendV(target, format, args);
    va_end(args);
    return ok;
}

// The success flag is dropped; a caller that must notice an unlisted conversion should use
// Str_FormatInto.
std::string Str_Format(const char *format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    Str_FormatV(format, text, args);
    va_end(args);
    return text;
}

bool Str_FormatInto(std::string &target, const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = Str_FormatV(format, target, args);
    va_end(args);
    return ok;
}

// Builds the complete text just to measure it, so it costs as much as formatting. The length is
// capped at INT32_MAX to fit the return type.
int32_t Str_FormatLength(const char *format, va_list args) {
    std::string text;
    Str_FormatV(format, text, args);
    return static_cast<int32_t>(std::min<size_t>(text.size(), INT32_MAX));
}

size_t Str_FormatToBuffer(char *buffer, size_t size, const char *format, va_list args) {
    // A zero size returns before the pointer check, so a null buffer is accepted in that case.
    if (size == 0)
        return 0;
    CHECK_POINTER(buffer);
    std::string text;
    Str_FormatV(format, text, args);
    size_t count = std::min(text.size(), size - 1);
    memcpy(buffer, text.data(), count);
    buffer[count] = '\0';
    return count;
}

// The fatal path formats its messages with this formatter as soon as the program holds it.
namespace {

// Cuts the message to the buffer and terminates it. The size must be at least 1, as one byte is
// reserved for the terminator.
void FormatAbortMessage(char *buffer, size_t size, const char *format, va_list args) {
    std::string message;
    Str_FormatV(format, message, args);
    const size_t length = message.size() < size ? message.size() : size - 1;
    memcpy(buffer, message.data(), length);
    buffer[length] = '\0';
}

// The constant exists for its initialiser, which registers the formatter when the program's static
// objects are set up; nothing here reads its value.
[[maybe_unused]] const bool g_abortFormatterInstalled = Debug_SetAbortFormatter(FormatAbortMessage);

} // namespace
