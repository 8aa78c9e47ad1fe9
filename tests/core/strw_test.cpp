// Text conversions: UTF-8 and UTF-16 both ways (surrogate pairs, lone surrogates, invalid bytes), bounded buffers,
// UTF-32, Windows-1252, BSTRs, wide-text operations and HTML character references.
#include "core/strw.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace {

// Spells out the units so that lone surrogates and NULs are readable in a failure message. A blank
// follows each unit, the last one too, so literals compared with the result need a trailing blank.
std::string Hex16(std::u16string_view units) {
    std::string out;
    char buffer[8];
    for (char16_t u : units) {
        snprintf(buffer, sizeof buffer, "%04X ", static_cast<unsigned>(u));
        out += buffer;
    }
    return out;
}

std::string Hex8(std::string_view bytes) {
    std::string out;
    char buffer[8];
    for (char b : bytes) {
        // The step through unsigned char prevents sign extension: where char is signed, C3 would
        // otherwise print as FFFFFFC3.
        snprintf(buffer, sizeof buffer, "%02X ", static_cast<unsigned>(static_cast<unsigned char>(b)));
        out += buffer;
    }
    return out;
}

// The texts are views with a length of their own, because one row holds an embedded NUL that a
// plain C string would end at.
struct Utf8Utf16Row {
    const char *name;
    std::string_view utf8;
    std::u16string_view utf16;
    std::string_view utf8Back; // what the units convert back to
};

TEST(StrW, Utf8ToUtf16AndBack) {
    using namespace std::literals;
    // A byte that starts no complete sequence becomes the code point of its own value, one unit
    // per byte, so the cut F0 9F 98 gives three units. Surrogates written as three-byte sequences
    // survive singly and join when paired. U+1F600 splits as 0x1F600 - 0x10000 = 0xF600, with
    // upper ten bits 0x3D giving D83D and lower ten bits 0x200 giving DE00. Complete sequences
    // beyond U+10FFFF shrink to one U+FFFD.
    const Utf8Utf16Row rows[] = {
        {"ascii", "abc"sv, u"abc"sv, "abc"sv},
        {"latin small e acute", "\xC3\xA9"sv, u"\u00E9"sv, "\xC3\xA9"sv},
        {"invalid byte as Latin-1", "\xE9"sv, u"\u00E9"sv, "\xC3\xA9"sv},
        {"stray continuation byte", "a\x80z"sv, u"a\u0080z"sv, "a\xC2\x80z"sv},
        {"cut sequence", "\xF0\x9F\x98"sv, u"\u00F0\u009F\u0098"sv, "\xC3\xB0\xC2\x9F\xC2\x98"sv},
        {"byte FE", "\xFE"sv, u"\u00FE"sv, "\xC3\xBE"sv},
        {"euro", "\xE2\x82\xAC"sv, u"\u20AC"sv, "\xE2\x82\xAC"sv},
        {"U+FFFF", "\xEF\xBF\xBF"sv, u"\uFFFF"sv, "\xEF\xBF\xBF"sv},
        {"emoji pair", "\xF0\x9F\x98\x80"sv, u"\xD83D\xDE00"sv, "\xF0\x9F\x98\x80"sv},
        {"first non-BMP", "\xF0\x90\x80\x80"sv, u"\xD800\xDC00"sv, "\xF0\x90\x80\x80"sv},
        {"last code point", "\xF4\x8F\xBF\xBF"sv, u"\xDBFF\xDFFF"sv, "\xF4\x8F\xBF\xBF"sv},
        {"mixed",
         "a\xF0\x9F\x98\x80"
         "b\xC3\xA9"sv,
         u"a\xD83D\xDE00"
         u"b\u00E9"sv,
         "a\xF0\x9F\x98\x80"
         "b\xC3\xA9"sv},
        {"pair as two 3-byte sequences", "\xED\xA0\xBD\xED\xB8\x80"sv, u"\xD83D\xDE00"sv, "\xF0\x9F\x98\x80"sv},
        {"lone high surrogate", "\xED\xA0\xBDx"sv, u"\xD83Dx"sv, "\xED\xA0\xBDx"sv},
        {"lone low surrogate", "\xED\xB8\x80"sv, u"\xDE00"sv, "\xED\xB8\x80"sv},
        {"beyond Unicode", "\xF4\x90\x80\x80"sv, u"\uFFFD"sv, "\xEF\xBF\xBD"sv},
        {"five-byte sequence", "\xF8\x88\x80\x80\x80"sv, u"\uFFFD"sv, "\xEF\xBF\xBD"sv},
        {"embedded NUL", "a\0b"sv, u"a\0b"sv, "a\0b"sv},
    };
    for (const auto &row : rows) {
        std::u16string wide = StrW_ToWide(row.utf8);
        EXPECT_EQ(Hex16(wide), Hex16(row.utf16)) << row.name;
        EXPECT_EQ(StrW_Utf8ToWide(row.utf8), wide) << row.name;
        std::string back = StrW_ToUtf8(row.utf16);
        EXPECT_EQ(Hex8(back), Hex8(row.utf8Back)) << row.name;
        EXPECT_EQ(StrW_ViewToUtf8(row.utf16), back) << row.name;
        // The length is worked out separately from the conversion and has to agree with it: the
        // pair D83D DE00 counts 4 bytes, not 3 + 3.
        EXPECT_EQ(StrW_Utf8LengthOfWide(row.utf16), row.utf8Back.size()) << row.name;
    }
}

TEST(StrW, CodePointLengthsAndEncoding) {
    // The rows sit on both sides of the limits of the long UTF-8 form, whose one to six bytes hold
    // 7, 11, 16, 21, 26 and 31 bits. From 0x80000000 on there is no encoding, and length 0 says
    // so.
    const struct {
        uint32_t codePoint;
        size_t length;
    } rows[] = {{0, 1},         {0x7F, 1},       {0x80, 2},       {0x7FF, 2},     {0x800, 3},
                {0xFFFF, 3},    {0x10000, 4},    {0x1FFFFF, 4},   {0x200000, 5},  {0x3FFFFFF, 5},
                {0x4000000, 6}, {0x7FFFFFFF, 6}, {0x80000000, 0}, {0xFFFFFFFF, 0}};
    for (const auto &row : rows) {
        EXPECT_EQ(StrW_Utf8LengthOfCodePoint(row.codePoint), row.length) << std::hex << row.codePoint;
        char buffer[8];
        // Starts at a value no row expects, which proves that the count is also written when
        // encoding fails.
        size_t count = 99;
        bool ok = StrW_EncodeUtf8Char(row.codePoint, buffer, sizeof buffer, &count);
        EXPECT_EQ(ok, row.length != 0);
        EXPECT_EQ(count, row.length);
        if (row.length != 0) {
            size_t decoded = 0;
            // Decoding must undo the encoding, five and six byte forms included, and report the
            // same number of bytes.
            EXPECT_EQ(StrW_DecodeUtf8View(std::string_view(buffer, count), &decoded), row.codePoint);
            EXPECT_EQ(decoded, count);
        }
    }
    char small[2];
    size_t count = 99;
    // The euro sign needs three bytes and the buffer has two: the result is still true because the
    // code point can be encoded, and only the count of 0 tells that nothing was stored.
    EXPECT_TRUE(StrW_EncodeUtf8Char(0x20AC, small, sizeof small, &count));
    EXPECT_EQ(count, 0u);
}

TEST(StrW, SequenceLengths) {
    // While a byte is available these rows expect at least 1, so a loop that steps by the result
    // moves forward even over bad bytes. A stray continuation, a cut or broken sequence and the
    // bytes FE and FF count as one byte each. The second row measures the NUL itself.
    const struct {
        const char *bytes;
        size_t available;
        size_t length;
    } rows[] = {
        {"", 0, 0},
        {"", 1, 1},
        {"a", 1, 1},
        {"\xC3\xA9", 2, 2},
        {"\xC3\xA9", 1, 1},
        {"\xC3"
         "A",
         2, 1},
        {"\x80", 1, 1},
        {"\xBF\x80", 2, 1},
        {"\xE2\x82\xAC", 3, 3},
        {"\xF0\x9F\x98\x80", 4, 4},
        {"\xF8\x88\x80\x80\x80", 5, 5},
        {"\xFC\x84\x80\x80\x80\x80", 6, 6},
        {"\xFE\x80", 2, 1},
        {"\xFF", 1, 1},
    };
    for (const auto &row : rows)
        EXPECT_EQ(StrW_Utf8SequenceLength(row.bytes, row.available), row.length) << Hex8(row.bytes);
}

// The strict decoder takes only well-formed sequences beyond ASCII: no overlong forms, surrogates, code points past
// U+10FFFF, cut or broken sequences.
TEST(StrW, StrictDecodingTakesOnlyWellFormedSequences) {
    // Length 0 means that no multi-byte sequence was accepted, so a caller has to deal with ASCII
    // such as 'A' itself. Among the refused rows, C0 80 is an overlong NUL, E0 9F BF is 0x7FF in
    // three bytes, F0 8F BF BF is 0xFFFF in four, ED A0 80 is the surrogate D800 and F4 90 80 80
    // is 0x110000.
    const struct {
        std::string bytes;
        size_t length;
        uint32_t codePoint;
    } cases[] = {
        {"\xC3\xA9", 2, 0xE9},
        {"\xE2\x82\xAC", 3, 0x20AC},
        {"\xF0\x9F\x98\x80", 4, 0x1F600},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"A", 0, 0},
        {"\x80", 0, 0},
        {"\xC0\x80", 0, 0},
        {"\xC1\xBF", 0, 0},
        {"\xE0\x9F\xBF", 0, 0},
        {"\xED\xA0\x80", 0, 0},
        {"\xF0\x8F\xBF\xBF", 0, 0},
        {"\xF4\x90\x80\x80", 0, 0},
        {"\xE2\x82", 0, 0},
        {"\xE2\x28\xAC", 0, 0},
        {"\xF5\x80\x80\x80", 0, 0},
    };
    for (const auto &c : cases) {
        uint32_t codePoint = 0;
        EXPECT_EQ(StrW_DecodeUtf8Strict(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(), &codePoint),
                  c.length)
            << c.bytes;
        // The code point is compared only after success; the test expects nothing of it on
        // refusal.
        if (c.length != 0) {
            EXPECT_EQ(codePoint, c.codePoint) << c.bytes;
        }
    }
    // The available count bounds the look-ahead.
    uint32_t codePoint = 0;
    EXPECT_EQ(StrW_DecodeUtf8Strict(reinterpret_cast<const uint8_t *>("\xC3\xA9"), 1, &codePoint), 0u);
}

TEST(StrW, DecodingATerminatedTextStopsAtItsEnd) {
    // A cut sequence at the very end of an exactly sized heap block: the decoder must not read past the NUL.
    auto text = std::make_unique<char[]>(3);
    // Copies three bytes, the two of the cut sequence and the literal's NUL, which fills the
    // block. A read of a fourth byte would leave the allocation, where a memory checker can report
    // it.
    memcpy(text.get(), "\xF0\x9F", 3);
    size_t count = 0;
    // The NUL is no continuation byte, so the lead byte falls back to its own value and counts as
    // one.
    EXPECT_EQ(StrW_DecodeUtf8Char(text.get(), &count), 0xF0u);
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(StrW_IsTextChar(text.get(), &count));
    EXPECT_EQ(count, 1u);

    EXPECT_EQ(StrW_DecodeUtf8Char("\xF0\x9F\x98\x80", &count), 0x1F600u);
    EXPECT_EQ(count, 4u);
    // An empty view and a NUL character both decode to 0; the count tells them apart, 0 here and 1
    // for the NUL.
    EXPECT_EQ(StrW_DecodeUtf8View({}, &count), 0u);
    EXPECT_EQ(count, 0u);
}

TEST(StrW, TextCharacters) {
    // Tab, line feed, carriage return and U+0085 are the controls accepted here; DEL, the rest of
    // the U+0080 to U+009F rows, surrogates, U+FFFE and U+FFFF are not. The count is set on
    // refusal as well, so a caller can pass over the whole sequence: 2 for C2 80, 3 for a
    // surrogate, but 1 for a lead byte whose sequence lies beyond U+10FFFF.
    const struct {
        const char *text;
        bool isText;
        size_t count;
    } rows[] = {
        {"a", true, 1},
        {"\t", true, 1},
        {"\n", true, 1},
        {"\r", true, 1},
        {"~", true, 1},
        {"", false, 1},
        {"\x01", false, 1},
        {"\x7F", false, 1},
        {"\xE9", false, 1},
        {"\xC2\x85", true, 2},
        {"\xC2\x80", false, 2},
        {"\xC2\x9F", false, 2},
        {"\xC2\xA0", true, 2},
        {"\xED\x9F\xBF", true, 3},
        {"\xED\xA0\x80", false, 3},
        {"\xEE\x80\x80", true, 3},
        {"\xEF\xBF\xBD", true, 3},
        {"\xEF\xBF\xBE", false, 3},
        {"\xEF\xBF\xBF", false, 3},
        {"\xF0\x9F\x98\x80", true, 4},
        {"\xF4\x8F\xBF\xBF", true, 4},
        {"\xF4\x90\x80\x80", false, 1},
    };
    for (const auto &row : rows) {
        size_t count = 0;
        EXPECT_EQ(StrW_IsTextChar(row.text, &count), row.isText) << Hex8(row.text);
        EXPECT_EQ(count, row.count) << Hex8(row.text);
    }
    // One letter, one accented letter, one emoji and one undecodable byte make 4.
    EXPECT_EQ(StrW_CountUtf8Chars("a\xC3\xA9\xF0\x9F\x98\x80\xE9"), 4u);
    EXPECT_EQ(StrW_CountUtf8Chars(""), 0u);
}

TEST(StrW, BoundedConversionsKeepWholeCharactersAndTerminate) {
    const std::u16string_view wide = u"a\xD83D\xDE00z";
    // The text takes 1 + 4 + 1 bytes and a terminator. At size 5 the emoji would leave no room for
    // the NUL, so only "a" is kept; it first fits at size 6.
    const struct {
        size_t size;
        const char *expected;
    } toUtf8[] = {
        {1, ""}, {2, "a"}, {5, "a"}, {6, "a\xF0\x9F\x98\x80"}, {7, "a\xF0\x9F\x98\x80z"}, {20, "a\xF0\x9F\x98\x80z"}};
    for (const auto &row : toUtf8) {
        char buffer[32];
        memset(buffer, 'Z', sizeof buffer);
        size_t written = StrW_WideToUtf8Buffer(buffer, row.size, wide);
        EXPECT_EQ(written, strlen(row.expected)) << row.size;
        EXPECT_STREQ(buffer, row.expected) << row.size;
        // The first byte after the permitted size must still hold the filler.
        EXPECT_EQ(buffer[row.size], 'Z') << row.size;
    }
    char untouched = 'Z';
    // Size 0 must not even write a terminator.
    EXPECT_EQ(StrW_WideToUtf8Buffer(&untouched, 0, wide), 0u);
    EXPECT_EQ(untouched, 'Z');

    const std::string_view utf8 = "a\xF0\x9F\x98\x80z";
    // Here the sizes count UTF-16 units. At size 3 only half of the surrogate pair would fit
    // beside the terminator, so the pair is left out completely.
    const struct {
        size_t size;
        std::u16string_view expected;
    } toWide[] = {{1, u""}, {2, u"a"}, {3, u"a"}, {4, u"a\xD83D\xDE00"}, {5, u"a\xD83D\xDE00z"}};
    for (const auto &row : toWide) {
        char16_t buffer[16];
        std::fill(std::begin(buffer), std::end(buffer), u'Z');
        size_t written = StrW_Utf8ToWideBuffer(buffer, row.size, utf8);
        EXPECT_EQ(Hex16(std::u16string_view(buffer, written)), Hex16(row.expected)) << row.size;
        EXPECT_EQ(buffer[written], 0) << row.size;
        EXPECT_EQ(buffer[row.size], u'Z') << row.size;
    }

    char copy[4];
    // The size comes last in this call. Of the four bytes the accented letter takes two, the 't'
    // one and the terminator one.
    EXPECT_EQ(StrW_CopyToUtf8Buffer(copy, u"\u00E9tat", sizeof copy), 3u);
    EXPECT_STREQ(copy, "\xC3\xA9t");
}

TEST(StrW, BigEndianAndUtf32) {
    // The units hold big-endian bytes as a little-endian machine reads them: 0x4100 is 'A', and
    // 3DD8 00DE becomes the pair D83D DE00. The string is handed over with std::move, so it should
    // not be used afterwards.
    std::u16string bigEndian = {0x4100, 0xE900, 0x3DD8, 0x00DE};
    EXPECT_EQ(StrW_Utf16BeToUtf8(std::move(bigEndian)), "A\xC3\xA9\xF0\x9F\x98\x80");

    char16_t units[3] = {0x1234, 0xABCD, 0x00FF};
    // Source and destination are the same array, so the swap has to work in place.
    StrW_SwapUtf16Bytes(units, units, 3);
    EXPECT_EQ(Hex16(std::u16string_view(units, 3)), "3412 CDAB FF00 ");

    EXPECT_EQ(StrW_Utf32ToUtf8(U"a\u00E9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(StrW_Utf8LengthOfUtf32(U"a\u00E9\U0001F600"), 7u);
    const char32_t unencodable[] = {U'a', 0x80000000, U'b', 0};
    // One value without an encoding makes the whole length 0, whereas the conversions below stop
    // in front of it and keep the "a". A length of 0 therefore does not prove that the text is
    // empty.
    EXPECT_EQ(StrW_Utf8LengthOfUtf32(unencodable), 0u);
    EXPECT_EQ(StrW_Utf32ToUtf8(unencodable), "a");
    char buffer[8];
    EXPECT_EQ(StrW_Utf32ToUtf8Buffer(buffer, sizeof buffer, unencodable), 1u);
    EXPECT_STREQ(buffer, "a");
    // Two accented letters need four bytes plus the terminator, so size 4 holds just the first.
    EXPECT_EQ(StrW_Utf32ToUtf8Buffer(buffer, 4, U"\u00E9\u00E9"), 2u);
    EXPECT_STREQ(buffer, "\xC3\xA9");
}

TEST(StrW, Windows1252AgainstPython) {
    // Python's cp1252 codec is the reference; the five bytes it leaves undefined keep their own value here.
    FILE *pipe = popen("python3 -c \"import sys\n"
                       "for b in range(1, 256):\n"
                       "    try: c = bytes([b]).decode('cp1252')\n"
                       "    except UnicodeDecodeError: c = chr(b)\n"
                       "    sys.stdout.write('%d %d\\n' % (b, ord(c)))\"",
                       "r");
    // This only covers a failure to start the shell. A missing python3 shows up in the exit status
    // and the line count checked after the loop.
    ASSERT_NE(pipe, nullptr);
    int byte = 0;
    unsigned codePoint = 0;
    int lines = 0;
    while (fscanf(pipe, "%d %u", &byte, &codePoint) == 2) {
        ++lines;
        EXPECT_EQ(StrW_Cp1252CodePoint(static_cast<uint8_t>(byte)), codePoint) << byte;
        char expected[8];
        size_t expectedLength = 0;
        // The expected bytes come from the general encoder, which the code point test checks by
        // decoding its output again.
        StrW_EncodeUtf8Char(codePoint, expected, sizeof expected, &expectedLength);
        char buffer[8];
        size_t count = 0;
        EXPECT_TRUE(StrW_EncodeCp1252Char(static_cast<uint8_t>(byte), buffer, sizeof buffer, &count));
        EXPECT_EQ(std::string_view(buffer, count), std::string_view(expected, expectedLength)) << byte;
        EXPECT_EQ(StrW_Cp1252CharUtf8Length(static_cast<uint8_t>(byte)), expectedLength) << byte;
    }
    EXPECT_EQ(pclose(pipe), 0);
    // Byte 0 is left out of the Python range, which leaves 255 lines; without this count an empty
    // pipe would pass the loop unnoticed.
    EXPECT_EQ(lines, 255);
}

TEST(StrW, Windows1252Texts) {
    const char *text = "caf\xE9 \x80\x81";
    // The sum is 3 for "caf", 2 for E9, 1 for the blank, 3 for byte 80, the euro sign, and 2 for
    // byte 81, which has no assignment and becomes U+0081.
    EXPECT_EQ(StrW_Cp1252Utf8Length(text), 11u);
    std::unique_ptr<char[]> utf8 = StrW_NewUtf8FromCp1252(text);
    EXPECT_STREQ(utf8.get(), "caf\xC3\xA9 \xE2\x82\xAC\xC2\x81");
    char buffer[8];
    // The euro sign would bring the text to nine bytes plus the terminator, so copying ends after
    // the blank, at six.
    EXPECT_EQ(StrW_Cp1252ToUtf8Buffer(buffer, sizeof buffer, text, strlen(text)), 6u);
    EXPECT_STREQ(buffer, "caf\xC3\xA9 ");
}

TEST(StrW, Bstr) {
    Bstr text = StrW_ToBstr("a\xF0\x9F\x98\x80");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(Bstr_Length(text), 3u);
    // The view is one unit longer than the text in order to include the terminator.
    EXPECT_EQ(Hex16(std::u16string_view(text, 4)), "0061 D83D DE00 0000 ");
    uint32_t bytes = 0;
    // The four bytes in front of the text hold its size in bytes without the terminator, 3 units *
    // 2 = 6. The pointer thus lies inside its allocation and has to be released with Bstr_Free.
    memcpy(&bytes, reinterpret_cast<const char *>(text) - 4, 4);
    EXPECT_EQ(bytes, 6u);
    Bstr_Free(text);

    // Without a source text the units are expected to be zero; index 2 is the terminator behind
    // the two requested units.
    Bstr zeroed = Bstr_AllocLen(nullptr, 2);
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(zeroed[0], 0);
    EXPECT_EQ(zeroed[2], 0);
    Bstr_Free(zeroed);
    // Null is accepted by both calls: freeing it does nothing and its length is 0.
    Bstr_Free(nullptr);
    EXPECT_EQ(Bstr_Length(nullptr), 0u);
}

TEST(StrW, WideTexts) {
    EXPECT_TRUE(StrW_Equal(u"abc", u"abc"));
    EXPECT_FALSE(StrW_Equal(u"abc", u"abd"));
    EXPECT_FALSE(StrW_Equal(u"ab", u"abc"));
    // Case pairs are needed beyond ASCII: Latin-1, Greek, Cyrillic and the OE ligature. Their
    // distances differ, 0x20 for U+0416 but 0x50 for U+0401 and 1 for U+0152, so a single offset
    // would not do.
    EXPECT_TRUE(StrW_EqualNoCase(u"\u00C0B\u00C7-\u0391\u03A3-\u0416\u0401-\u0152",
                                 u"\u00E0b\u00E7-\u03B1\u03C3-\u0436\u0451-\u0153"));
    EXPECT_FALSE(StrW_EqualNoCase(u"abc", u"abcd"));
    // The multiplication and division signs are 0x20 apart like the accented letters around them,
    // but they are not a case pair.
    EXPECT_FALSE(StrW_EqualNoCase(u"\u00D7", u"\u00F7"));
    EXPECT_TRUE(StrW_StartsWith(u"abc", u""));
    EXPECT_TRUE(StrW_StartsWith(u"abc", u"ab"));
    EXPECT_FALSE(StrW_StartsWith(u"abc", u"abcd"));
    EXPECT_TRUE(StrW_StartsWithNoCase(u"ABC", u"ab"));
    EXPECT_FALSE(StrW_StartsWithNoCase(u"A", u"ab"));
    EXPECT_EQ(StrW_Length(u"a\xD83D\xDE00"), 3u);
    EXPECT_EQ(StrW_Length(u""), 0u);

    const char16_t *text = u"Hello World";
    const char16_t *found = nullptr;
    EXPECT_TRUE(StrW_FindChar(text, u'o', &found));
    EXPECT_EQ(found, text + 4);
    EXPECT_FALSE(StrW_FindChar(text, u'z', &found));
    // A failed search sets the result to null, so the position of the earlier hit does not linger.
    EXPECT_EQ(found, nullptr);
    // The terminator does not count as a character that can be found.
    EXPECT_FALSE(StrW_FindChar(text, 0, &found));
    EXPECT_TRUE(StrW_FindNoCase(text, u"WORLD", &found));
    EXPECT_EQ(found, text + 6);
    EXPECT_FALSE(StrW_FindNoCase(text, u"worlds", &found));
    // An empty pattern is found at the start of a text with characters but not in an empty text,
    // so a hit needs at least one unit to point at.
    EXPECT_FALSE(StrW_FindNoCase(u"", u"", &found));
    EXPECT_TRUE(StrW_FindNoCase(text, u"", &found));
    EXPECT_EQ(found, text);

    char16_t buffer[4];
    // The size of 4 includes the terminator, which the view built from the bare buffer below
    // depends on.
    EXPECT_EQ(StrW_CopyView(buffer, u"abcdef", 4), 3u);
    EXPECT_EQ(std::u16string_view(buffer), u"abc");
    EXPECT_EQ(StrW_CopyView(buffer, u"", 4), 0u);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(StrW_CopyView(buffer, u"x", 0), 0u);
}

TEST(StrW, WildcardMatching) {
    // The pattern has to cover the whole text, and a star may also stand for nothing. The
    // terminator ends the pattern early, so "abc;def" with ';' acts as "abc" and one entry of a
    // list can be matched without copying it out. The long run of 'a' has no 'b': a matcher that
    // retried every star in every position would practically never finish.
    const struct {
        const char16_t *text;
        const char16_t *pattern;
        char16_t terminator;
        bool ignoreCase;
        bool match;
    } rows[] = {
        {u"a", u"a*b", 0, false, false},
        {u"a", u"a*", 0, false, true},
        {u"abc", u"*c", 0, false, true},
        {u"abc", u"*", 0, false, true},
        {u"abc", u"", 0, false, false},
        {u"", u"", 0, false, true},
        {u"", u"**", 0, false, true},
        {u"abcbd", u"a*b*d", 0, false, true},
        {u"abcbe", u"a*b*d", 0, false, false},
        {u"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", u"a*a*a*a*a*a*a*a*a*a*a*a*b", 0, false, false},
        {u"Setup.EXE", u"*.exe", 0, false, false},
        {u"Setup.EXE", u"*.exe", 0, true, true},
        {u"https://x.example/A", u"HTTPS://*/a", 0, true, true},
        {u"abc", u"abc;def", u';', false, true},
        {u"ab", u"a*;zz", u';', false, true},
        {u"abx", u"a*x;", u';', false, true},
        {u"a;b", u"a;b", u';', false, true},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(StrW_MatchWildcard(row.text, row.pattern, row.terminator, row.ignoreCase), row.match)
            << Hex16(row.text) << "/ " << Hex16(row.pattern);
    }
    EXPECT_TRUE(StrW_MatchWildcardNoCase(u"FILE.TXT", u"file.*"));
}

TEST(StrW, NamedReferenceTableAgainstPython) {
    // Python's table of HTML 4.01 names is the reference for every name the table keeps.
    FILE *pipe = popen("python3 -c \"import html.entities as h\n"
                       "for n, c in sorted(h.name2codepoint.items()): print(n, c)\"",
                       "r");
    ASSERT_NE(pipe, nullptr);
    // The blanks around the names let the search below compare whole words. Without them the kept
    // name "ang" would be found inside "lang" and wrongly count as omitted.
    const std::string omitted = " frasl weierp image real alefsym lArr uArr rArr dArr hArr lang rang ";
    // The field width of 31 in the fscanf format leaves room for the terminator; the two numbers
    // have to change together.
    char name[32];
    unsigned codePoint = 0;
    int known = 0;
    while (fscanf(pipe, "%31s %u", name, &codePoint) == 2) {
        std::string reference = std::string("&") + name + ";";
        bool kept = omitted.find(std::string(" ") + name + " ") == std::string::npos;
        std::u16string wide = StrW_ToWide(reference);
        // An omitted name must give 0, the not-found value, so adding one of them to the table
        // fails here as well.
        EXPECT_EQ(StrW_LookupEntityWide(wide.c_str()), kept ? codePoint : 0u) << name;
        char buffer[8];
        size_t count = StrW_LookupEntity(reference.c_str(), buffer, sizeof buffer);
        char expected[8];
        size_t expectedLength = 0;
        StrW_EncodeUtf8Char(codePoint, expected, sizeof expected, &expectedLength);
        EXPECT_EQ(std::string_view(buffer, count), kept ? std::string_view(expected, expectedLength) : "") << name;
        known += kept ? 1 : 0;
    }
    EXPECT_EQ(pclose(pipe), 0);
    // HTML 4.01 defines 252 names and 12 are omitted. The total also catches a Python run that
    // printed nothing.
    EXPECT_EQ(known, 240);
}

TEST(StrW, ReferenceLookup) {
    char buffer[8];
    EXPECT_EQ(StrW_LookupEntity("&apos;", buffer, sizeof buffer), 1u);
    EXPECT_EQ(buffer[0], '\'');
    // The table has entries besides the standard names: an empty name gives a carriage return and
    // the spellings of a br tag give a line feed.
    EXPECT_EQ(StrW_LookupEntity("&;", buffer, sizeof buffer), 1u);
    EXPECT_EQ(buffer[0], '\r');
    EXPECT_EQ(StrW_LookupEntity("&<br />;", buffer, sizeof buffer), 1u);
    EXPECT_EQ(buffer[0], '\n');
    EXPECT_EQ(StrW_LookupEntity("<br>;", buffer, sizeof buffer), 1u);
    // A '#' after the ampersand is skipped, and what follows the semicolon is ignored.
    EXPECT_EQ(StrW_LookupEntity("&#amp;rest", buffer, sizeof buffer), 1u);
    EXPECT_EQ(buffer[0], '&');
    // Names are case-sensitive here, and the next line shows that the semicolon is required.
    EXPECT_EQ(StrW_LookupEntity("&AMP;", buffer, sizeof buffer), 0u);
    EXPECT_EQ(StrW_LookupEntity("&amp", buffer, sizeof buffer), 0u);
    // The trade mark sign needs three bytes, so 0 can also mean that the buffer is too small.
    EXPECT_EQ(StrW_LookupEntity("&trade;", buffer, 2), 0u);
    EXPECT_EQ(StrW_LookupEntityWide(u"&AElig;"), 0xC6u);
    EXPECT_EQ(StrW_LookupEntityWide(u"&<br/>;"), 0x0Au);
    EXPECT_EQ(StrW_LookupEntityWide(u"&nosuchname;"), 0u);
}

TEST(StrW, HtmlDecode) {
    // Raw line breaks are dropped, but one written as &#10; is kept. Numbers past U+10FFFF, such
    // as 1114112 = 0x110000, and numbers too long for an integer become U+FFFD. Unknown or
    // malformed references stay as written, and in "&&amp;" the first ampersand is plain text.
    // "&#amp;" stays too, although StrW_LookupEntity accepts it.
    const struct {
        const char *text;
        const char *decoded;
    } rows[] = {
        {"a&amp;b&#65;&#x42;&lt;", "a&bAB<"},
        {"x&y", "x&y"},
        {"x&foo;y", "x&foo;y"},
        {"a&trade;", "a\xE2\x84\xA2"},
        {"&AElig;", "\xC3\x86"},
        {"line\r\nbreak\n", "linebreak"},
        {"&#128512;", "\xF0\x9F\x98\x80"},
        {"&#x1F600;&#X41;", "\xF0\x9F\x98\x80"
                            "A"},
        {"&#065;", "A"},
        {"&#1114112;", "\xEF\xBF\xBD"},
        {"&#99999999999999999999;", "\xEF\xBF\xBD"},
        {"AT&T; fine", "AT&T; fine"},
        {"&#65abc; kept", "&#65abc; kept"},
        {"&#; &#x; &#-1;", "&#; &#x; &#-1;"},
        {"a&;b", "a\rb"},
        {"&&amp;", "&&"},
        {"&#amp;", "&#amp;"},
        {"&lt;&gt;&quot;&apos;", "<>\"'"},
        {"&#10;", "\n"},
        {"", ""},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(StrW_HtmlDecode(row.text), row.decoded) << row.text;
        std::string inPlace = row.text;
        // The in-place form both returns the decoded text and leaves it in its argument, so the
        // two are compared separately.
        EXPECT_EQ(StrW_HtmlDecodeInPlace(inPlace), row.decoded) << row.text;
        EXPECT_EQ(inPlace, row.decoded) << row.text;
    }
}

TEST(StrW, HtmlDecodeWide) {
    // A code point beyond U+FFFF has to come out as a surrogate pair, and the 0x prefix is
    // accepted beside the plain x. After an ampersand that starts no reference, decoding has to
    // resume at the next one: "&&#65;" gives "&A". A blank before the semicolon leaves the
    // reference undecoded.
    const struct {
        const char16_t *text;
        std::u16string_view decoded;
    } rows[] = {
        {u"&#65;x", u"Ax"},
        {u"&amp;&lt;\r\n&euro;", u"&<\u20AC"},
        {u"&#128512;", u"\xD83D\xDE00"},
        {u"&#x41;&#0x42;", u"AB"},
        {u"&&#65;", u"&A"},
        {u"&&x;", u"&&x;"},
        {u"&&amp;", u"&&"},
        {u"x&foo;y", u"x&foo;y"},
        {u"&#65 ;", u"&#65 ;"},
        {u"a&b", u"a&b"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(Hex16(StrW_HtmlDecodeWide(row.text)), Hex16(row.decoded)) << Hex16(row.text);
}

TEST(StrW, NumericReferencesAndEncoding) {
    // Only numbers are decoded here, so &amp; stays. A '#' may take the place of the ampersand, as
    // in "##66;", and a reference without its semicolon or with other text after the digits is
    // left alone.
    const struct {
        const char *text;
        const char *decoded;
    } rows[] = {
        {"&#65;", "A"},
        {"##66;", "B"},
        {"&#0x43;&#x44;", "CD"},
        {"&#233;t&#233;", "\xC3\xA9t\xC3\xA9"},
        {"&#128512;", "\xF0\x9F\x98\x80"},
        {"x &#65 y; z", "x &#65 y; z"},
        {"# &# ## &amp;", "# &# ## &amp;"},
        {"&#65", "&#65"},
    };
    for (const auto &row : rows)
        EXPECT_EQ(StrW_DecodeNumericEntities(row.text), row.decoded) << row.text;

    // Characters beyond ASCII become decimal references, while ASCII stays as it is, even '<' two
    // lines below, so the result is not escaped markup. The lone byte E9 there is read as its own
    // value, 233.
    EXPECT_EQ(StrW_EncodeEntities("caf\xC3\xA9"), "caf&#233;");
    EXPECT_EQ(StrW_EncodeEntities("\xF0\x9F\x98\x80!"), "&#128512;!");
    EXPECT_EQ(StrW_EncodeEntities("\xE9<"), "&#233;<");
    // Encoding and decoding must cancel out, for a character within the first 65536 code points
    // and for one beyond them.
    EXPECT_EQ(StrW_DecodeNumericEntities(StrW_EncodeEntities("\xE2\x82\xAC \xF0\x9F\x98\x80").c_str()),
              "\xE2\x82\xAC \xF0\x9F\x98\x80");
}

TEST(StrWDeath, NullTextsAreFatal) {
    EXPECT_EXIT(StrW_Length(nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    EXPECT_EXIT(StrW_HtmlDecode(nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    // Only the second text is null here, so checking the first argument alone would not be enough.
    EXPECT_EXIT(StrW_Equal(u"a", nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
}

} // namespace
