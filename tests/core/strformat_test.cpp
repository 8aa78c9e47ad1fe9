// The printf engine: every conversion kind, its flags, widths and precisions, the JSON forms and the failure on an
// unlisted conversion.
#include "core/strformat.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// Keeps the verdict next to the text, because a refused conversion still leaves the text written
// before it and the tests check both.
struct Formatted {
    bool ok;
    std::string text;
};

// Variadic front for Str_FormatV. The arguments pass through an ellipsis, so nothing checks them
// against the format: a caller has to pass the type and width that the conversion reads.
Formatted Format(const char *format, ...) {
    Formatted result;
    va_list args;
    va_start(args, format);
    result.ok = Str_FormatV(format, result.text, args);
    va_end(args);
    return result;
}

// T is the type that travels through the ellipsis, so a table holds one argument type. Listing 100
// in a Row<double> turns it into 100.0 before the call, as %g needs.
template <typename T> struct Row {
    const char *format;
    T value;
    const char *expected;
};

TEST(StrFormat, Integers) {
    // Precision pads with zeros first and width pads the result: "%8.3d" of 7 gives 007, then five
    // spaces. The sign counts towards a zero-padded width, '+' wins over the blank flag, and '#'
    // adds no prefix to zero. Ordinals go by the last digit except for 11, 12 and 13, so 101 ends
    // in "st" but 111 in "th".
    const Row<int> rows[] = {
        {"%d", 42, "42"},
        {"%i", -7, "-7"},
        {"%#x", 255, "0xff"},
        {"%#X", 255, "0XFF"},
        {"%x", -1, "ffffffff"},
        {"%u", -1, "4294967295"},
        {"%o", 8, "10"},
        {"%#o", 8, "010"},
        {"%#x", 0, "0"},
        {"%+05d", 42, "+0042"},
        {"%05d", -42, "-0042"},
        {"%5d", -42, "  -42"},
        {"%-6d|", 42, "42    |"},
        {"% d", 5, " 5"},
        {"%+ d", 5, "+5"},
        {"% d", -5, "-5"},
        {"%.3d", 7, "007"},
        {"%8.3d|", 7, "     007|"},
        {"%d", INT_MIN, "-2147483648"},
        {"%r", 1, "1st"},
        {"%r", 2, "2nd"},
        {"%r", 3, "3rd"},
        {"%r", 4, "4th"},
        {"%r", 11, "11th"},
        {"%r", 12, "12th"},
        {"%r", 13, "13th"},
        {"%r", 22, "22nd"},
        {"%r", 101, "101st"},
        {"%r", 111, "111th"},
        {"%r", 0, "0th"},
        {"%6r|", 23, "  23rd|"},
    };
    // The '|' after some conversions marks where the padded field ends, so a missing or surplus
    // blank shows up in the comparison.
    for (const auto &row : rows) {
        Formatted f = Format(row.format, row.value);
        EXPECT_TRUE(f.ok) << row.format;
        EXPECT_EQ(f.text, row.expected) << row.format << " of " << row.value;
    }
}

TEST(StrFormat, SixtyFourBitPrefixesAndThirtyTwoBitL) {
    // LLONG_MIN has no positive counterpart in 64 bits, so its digits cannot come from a plain
    // negation. The values 1 << 40 and -(1 << 33) lie outside the 32-bit range and would change if
    // a prefix were read at half width.
    const Row<long long> rows[] = {
        {"%lli", -9223372036854775807LL, "-9223372036854775807"},
        {"%lld", LLONG_MIN, "-9223372036854775808"},
        {"%I64d", 1LL << 40, "1099511627776"},
        {"%zd", -(1LL << 33), "-8589934592"},
        {"%llx", 0x123456789abcdefLL, "123456789abcdef"},
        {"%llu", -1LL, "18446744073709551615"},
        {"%lli", 0, "0"},
        // "l" alone keeps integers at 32 bits: only the low half of the argument is read.
        {"%ld", 0x100000005LL, "5"},
        {"%lx", 0x1ffffffffLL, "ffffffff"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(Format(row.format, row.value).text, row.expected) << row.format;
    // Kept out of the table because the argument is a size_t; the expected text is 2^64 - 1, so
    // the test needs a 64-bit size_t.
    EXPECT_EQ(Format("%zu", SIZE_MAX).text, "18446744073709551615");
}

// Without a width the address is filled with zeros to 16 digits; an explicit width replaces that
// filling with blanks. The 0x of '#' comes on top of the 16 digits and is dropped for null, as
// "%#x" does for zero.
TEST(StrFormat, Pointers) {
    const void *p = reinterpret_cast<const void *>(uintptr_t{0x1234});
    EXPECT_EQ(Format("%p", p).text, "0000000000001234");
    EXPECT_EQ(Format("%#p", p).text, "0x0000000000001234");
    EXPECT_EQ(Format("%8p|", p).text, "    1234|");
    // A nullptr passed through an ellipsis is converted to void *, so the engine can fetch it like
    // another pointer.
    EXPECT_EQ(Format("%p", nullptr).text, "0000000000000000");
    EXPECT_EQ(Format("%#p", nullptr).text, "0000000000000000");
}

// A star takes an int from the argument list ahead of the value, width before precision. A
// negative width means left-aligned in its absolute size. A negative precision also counts by its
// absolute size, so -3 gives 007, where the C library would treat it as omitted.
TEST(StrFormat, StarWidthAndPrecision) {
    EXPECT_EQ(Format("%*d|", 5, 42).text, "   42|");
    EXPECT_EQ(Format("%*d|", -5, 42).text, "42   |");
    EXPECT_EQ(Format("%.*d", -3, 7).text, "007");
    EXPECT_EQ(Format("%*.*f|", 8, 2, 3.14159).text, "    3.14|");
    EXPECT_EQ(Format("%.*s|", 3, "abcdef").text, "abc|");
}

TEST(StrFormat, Floats) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The default precision is 12, not the 6 of the C library: %g writes 123456789012 in full but
    // 1e12 with an exponent, and changes over again between 1e-4 and 1e-5. '#' keeps trailing
    // zeros, '!' strips them but leaves one decimal. Halves round away from zero, so 2.5 becomes
    // 3. JSON has no literal for NaN or infinity, hence null and 1e+310, which lies beyond
    // DBL_MAX.
    const Row<double> rows[] = {
        {"%g", 0.1, "0.1"},
        {"%g", 1234567, "1234567"},
        {"%g", 1e20, "1e+20"},
        {"%g", 0, "0"},
        {"%g", -0.0, "0"},
        {"%g", 100, "100"},
        {"%g", 1e-4, "0.0001"},
        {"%g", 1e-5, "1e-05"},
        {"%g", 123456789012.0, "123456789012"},
        {"%g", 1e12, "1e+12"},
        {"%g", 0.1 + 0.2, "0.3"},
        {"%g", 2.0 / 3.0, "0.666666666667"},
        {"%g", DBL_MAX, "1.79769313486e+308"},
        {"%g", 5e-324, "4.94065645841e-324"},
        {"%g", 1e-300, "1e-300"},
        {"%g", 9.9999999999999, "10"},
        {"%+g", 1, "+1"},
        {"%.3g", 3.14159, "3.14"},
        {"%#g", 1, "1.00000000000"},
        {"%!g", 1, "1.0"},
        {"%G", 1e-10, "1E-10"},
        {"%f", 1.5, "1.500000000000"},
        {"%f", 0.001, "0.001000000000"},
        {"%f", 0, "0.000000000000"},
        {"%.2f", 2.345, "2.35"},
        {"%.0f", 2.5, "3"},
        {"%#.0f", 2.0, "2."},
        {"%!f", 1.25, "1.25"},
        {"%!f", 1, "1.0"},
        {"%08.2f", -1.5, "-0001.50"},
        {"%8.3f|", 3.14159, "   3.142|"},
        {"%-8.1f|", 2.0, "2.0     |"},
        {"%e", 0, "0.000000000000e+00"},
        {"%e", 1e7, "1.000000000000e+07"},
        {"%E", 12345.678, "1.234567800000E+04"},
        {"%.2e", -1e-300, "-1.00e-300"},
        {"%!e", 1e7, "1.0e+07"},
        {"%g", inf, "Inf"},
        {"%g", -inf, "-Inf"},
        {"%g", nan, "NaN"},
        {"%f", inf, "Inf"},
        {"%6g|", inf, "   Inf|"},
        {"%jg", nan, "null"},
        {"%jg", inf, "1e+310"},
        {"%jg", -inf, "-1e+310"},
        {"%jG", inf, "1E+310"},
        {"%jg", 0.5, "0.5"},
        {"%jg", 100, "100"},
        {"%jg", 1e-5, "1e-05"},
        {"%jg", 0.1 + 0.2, "0.3"},
        {"%jg", 123456789012.0, "123456789012"},
        {"%jg", 1e12, "1e+12"},
        {"%jf", nan, "null"},
        {"%jf", 0.25, "0.250000000000"},
        // The JSON-safe forms are never padded.
        {"%10jg|", 1.5, "1.5|"},
    };
    for (const auto &row : rows) {
        Formatted f = Format(row.format, row.value);
        EXPECT_TRUE(f.ok) << row.format;
        EXPECT_EQ(f.text, row.expected) << row.format << " of " << row.value;
    }
}

TEST(StrFormat, SameDigitsForEveryValueOfARun) {
    // The digits are computed, never taken from the C library: a run of values gives stable, round texts.
    for (int i = 1; i <= 1000; ++i) {
        // The smallest value is 0.001, above the point where %g changes to an exponent, so the
        // longest texts have the shape 0.123, five characters.
        double value = i / 1000.0;
        std::string text = Format("%jg", value).text;
        EXPECT_LE(text.size(), 5u) << text;
        // Stays 0 if nothing can be parsed, and since value is at least 0.001 the comparison below
        // then fails.
        double back = 0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        // Exact equality is justified: the division rounds i / 1000 to the nearest double, and
        // from_chars rounds the decimal text of the same number to the nearest double too.
        EXPECT_EQ(back, value) << text;
    }
}

TEST(StrFormat, Utf8Text) {
    // Null prints as empty text yet still gets its padding. %S raises ASCII letters only, so the
    // two bytes of the accented letter come through unchanged.
    const Row<const char *> rows[] = {
        {"%s", "abc", "abc"},          {"[%s]", nullptr, "[]"},
        {"[%5s]", nullptr, "[     ]"}, {"[%-5s]", "ab", "[ab   ]"},
        {"[%5s]", "ab", "[   ab]"},    {"%.2s", "abcdef", "ab"},
        {"%.0s", "abc", ""},           {"%S", "abc-\xC3\xA9", "ABC-\xC3\xA9"},
        {"%.2S", "abc", "AB"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(Format(row.format, row.value).text, row.expected) << row.format;
}

TEST(StrFormat, PrecisionReadsNoFurtherThanItAllows) {
    // There is no terminator, so the engine must stop after three bytes; measuring the text first
    // and cutting it afterwards would read past the array.
    const char unterminated[3] = {'a', 'b', 'c'};
    EXPECT_EQ(Format("%.3s", unterminated).text, "abc");
}

TEST(StrFormat, WideAndUtf32Text) {
    // The text mixes one, two and four byte characters, the last from a surrogate pair: 1 + 2 + 1
    // + 4 = 8 bytes of UTF-8. The prefixes '!', "l", "ll" and "w" read UTF-16, while '#' reads
    // UTF-32.
    const char16_t *wide = u"h\u00e9 \U0001F600";
    const char *utf8 = "h\xC3\xA9 \xF0\x9F\x98\x80";
    EXPECT_EQ(Format("%!s", wide).text, utf8);
    EXPECT_EQ(Format("%ls", wide).text, utf8);
    EXPECT_EQ(Format("%lls", wide).text, utf8);
    EXPECT_EQ(Format("%ws", wide).text, utf8);
    EXPECT_EQ(Format("%#s", U"h\u00e9 \U0001F600").text, utf8);
    EXPECT_EQ(Format("[%!s]", static_cast<const char16_t *>(nullptr)).text, "[]");
    // A precision counts converted bytes.
    EXPECT_EQ(Format("%!.3s", wide).text, "h\xC3\xA9");
    EXPECT_EQ(Format("%!S", u"abc").text, "ABC");
    EXPECT_EQ(Format("Script error: %!s (%!s)", u"x", u"y").text, "Script error: x (y)");
}

TEST(StrFormat, JsonText) {
    const Row<const char *> rows[] = {
        {"%js", "plain", "plain"},
        {"%js", "q\"b\\n\nt\tr\rf\fb\b", "q\\\"b\\\\n\\nt\\tr\\rf\\fb\\b"},
        {"%js", "\x01", "\\u0001"},
        {"%js",
         "a\x1b"
         "b",
         "a\\u001Bb"},
        {"%js", "\x7f", "\\u007F"},
        {"%js", "/", "/"},
        {"%js", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"%js", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"%js", "\xC2\x85", "\xC2\x85"},
        {"%js", "\xC2\x80", "\\u0080"},
        {"%js", "\xED\xA0\x80", "\\uD800"},
        {"%js", "\xEF\xBF\xBE", "\\uFFFE"},
        {"%js", "a\xE9z", "a\\xE9z"},
        {"%js", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"%j", "q\"", "q\\\""},
        {"%jx", "a", "ax"},
        {"%.1js", "abc", "abc"},
        {"[%6js]", "a\"", "[   a\\\"]"},
        {"[%js]", nullptr, "[]"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(Format(row.format, row.value).text, row.expected) << row.format;
    // The units are converted to UTF-8 before escaping, so the accented letter passes through and
    // only the newline is escaped.
    EXPECT_EQ(Format("%!js", u"\u00e9\n").text, "\xC3\xA9\\n");
}

TEST(StrFormat, Characters) {
    // Precision is a repeat count here. Plain %c keeps the low byte, so 0x141 prints as 0x41, 'A';
    // with "l", "w" or '!' the value is a code point and is written as UTF-8. The JSON form
    // ignores the width, unlike %js.
    const Row<int> rows[] = {
        {"%c", 'a', "a"},
        {"%.3c", 'a', "aaa"},
        {"%C", 'a', "A"},
        {"%.2C", 'b', "BB"},
        {"[%3c]", 'x', "[  x]"},
        {"[%-3c]", 'x', "[x  ]"},
        {"%c", 0x141, "A"},
        {"%lc", 0xE9, "\xC3\xA9"},
        {"%wc", 0x20AC, "\xE2\x82\xAC"},
        {"%!c", 0x20AC, "\xE2\x82\xAC"},
        {"%.2lc", 0xE9, "\xC3\xA9\xC3\xA9"},
        {"%jc", 'a', "a"},
        {"%jc", '\n', "\\n"},
        {"%jc", '\t', "\\t"},
        {"%jc", '\\', "\\\\"},
        {"%jc", '"', "\\\""},
        {"%jc", 0, "\\u0000"},
        {"%jc", 7, "\\u0007"},
        {"%jc", 11, "\\u000B"},
        {"%jc", 27, "\\u001B"},
        {"%.2jc", '\t', "\\t\\t"},
        {"[%3jc]", 'x', "[x]"},
    };
    for (const auto &row : rows) {
        Formatted f = Format(row.format, row.value);
        EXPECT_TRUE(f.ok) << row.format;
        EXPECT_EQ(f.text, row.expected) << row.format;
    }
    // The expected string is built by length, since a "" literal would compare as empty and hide
    // the single NUL.
    EXPECT_EQ(Format("%c", 0).text, std::string(1, '\0'));
}

TEST(StrFormat, IPv4AndPercent) {
    const unsigned char address[4] = {192, 168, 0, 1};
    const unsigned char other[4] = {10, 0, 0, 255};
    // The argument points to four bytes, printed in memory order.
    EXPECT_EQ(Format("%ipv4", address).text, "192.168.0.1");
    EXPECT_EQ(Format("%v", address).text, "192.168.0.1");
    // The address uses up one argument, so the 80 is left for %d.
    EXPECT_EQ(Format("Looked at %ipv4:%d...", other, 80).text, "Looked at 10.0.0.255:80...");
    EXPECT_EQ(Format("[%12ipv4]", other).text, "[  10.0.0.255]");
    // Only the complete word "ipv4" selects the address form; otherwise %i takes the int and "pv"
    // is ordinary text.
    EXPECT_EQ(Format("%ipv", 5).text, "5pv");
    EXPECT_EQ(Format("%%").text, "%");
    EXPECT_EQ(Format("%d%%", 5).text, "5%");
    EXPECT_EQ(Format("[%3%]").text, "[  %]");
    // A percent sign that ends the format stands for itself, whereas a specification cut after a
    // flag or width, such as "ab%-", is refused in the next test.
    EXPECT_EQ(Format("100%").text, "100%");
}

TEST(StrFormat, UnlistedConversionStopsWithTheTextBeforeIt) {
    // Covers an unlisted prefix, unlisted letters and specifications that end too early. The "cd"
    // after a refused conversion must not appear, and %n must be refused without using the int
    // passed here as an address.
    const char *formats[] = {"ab%hdcd", "ab%ncd", "ab%-", "ab%5", "ab%lq", "ab%F"};
    for (const char *format : formats) {
        Formatted f = Format(format, 1, 2);
        EXPECT_FALSE(f.ok) << format;
        EXPECT_EQ(f.text, "ab") << format;
    }
    // Str_Format returns only the text, so a caller sees the failure merely as a shortened result.
    EXPECT_EQ(Str_Format("x%hd", 1), "x");
}

TEST(StrFormat, MixedLine) {
    const unsigned char address[4] = {127, 0, 0, 1};
    // Pointers, ints, a 64-bit integer and doubles share one list, so a conversion that fetched
    // the wrong width could shift the arguments after it.
    EXPECT_EQ(Str_Format("[%5s] %-4d|%08.3f|%#x %lli %jg %ipv4 %r", "id", 42, -3.14159, 48879, -5000000000LL, 0.25,
                         address, 2),
              "[   id] 42  |-003.142|0xbeef -5000000000 0.25 127.0.0.1 2nd");
}

TEST(StrFormat, EntryPoints) {
    std::string target = "old";
    EXPECT_TRUE(Str_FormatInto(target, "%d-%s", 1, "a"));
    EXPECT_EQ(target, "1-a");
    EXPECT_TRUE(Str_FormatAppend(target, "+%d", 2));
    EXPECT_EQ(target, "1-a+2");
    // The append is not rolled back: the '!' in front of the refused conversion stays in the
    // target.
    EXPECT_FALSE(Str_FormatAppend(target, "!%hd", 3));
    EXPECT_EQ(target, "1-a+2!");
    EXPECT_FALSE(Str_FormatInto(target, "z%q"));
    EXPECT_EQ(target, "z");
}

// Variadic front for Str_FormatLength, which takes a va_list.
int32_t Length(const char *format, ...) {
    va_list args;
    va_start(args, format);
    int32_t length = Str_FormatLength(format, args);
    va_end(args);
    return length;
}

// Variadic front for Str_FormatToBuffer; size counts the terminator, the returned count does not.
size_t ToBuffer(char *buffer, size_t size, const char *format, ...) {
    va_list args;
    va_start(args, format);
    size_t count = Str_FormatToBuffer(buffer, size, format, args);
    va_end(args);
    return count;
}

TEST(StrFormat, LengthAndBoundedBuffer) {
    EXPECT_EQ(Length("%s %05d", "hello", 7), 11);
    EXPECT_EQ(Length(""), 0);

    char buffer[8];
    // The filler makes a write beyond the given size visible.
    memset(buffer, 'Z', sizeof buffer);
    // Size 5 leaves room for four characters and the NUL. The result is the number stored, not the
    // full length of 11 that vsnprintf would report.
    EXPECT_EQ(ToBuffer(buffer, 5, "%s world", "hello"), 4u);
    EXPECT_STREQ(buffer, "hell");
    EXPECT_EQ(buffer[5], 'Z');
    EXPECT_EQ(ToBuffer(buffer, sizeof buffer, "%d", 123), 3u);
    EXPECT_STREQ(buffer, "123");
    EXPECT_EQ(ToBuffer(buffer, 1, "%d", 123), 0u);
    EXPECT_STREQ(buffer, "");
    buffer[0] = 'Z';
    // With size 0 there is no room even for the terminator, so the buffer stays as it was.
    EXPECT_EQ(ToBuffer(buffer, 0, "%d", 123), 0u);
    EXPECT_EQ(buffer[0], 'Z');
}

TEST(StrFormatDeath, NullFormatIsFatal) {
    std::string target;
    // The statement runs in a child process, which must exit with code 1 and print the message;
    // dying by a signal would not pass.
    EXPECT_EXIT(Str_FormatInto(target, nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    EXPECT_EXIT(Str_Format(nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
}

} // namespace
