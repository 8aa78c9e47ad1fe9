// Bit fields (sizes, bit order, set counts, combine, except, invert, ranges, Base64 loading) and the
// case-insensitive string hash.
#include "core/bitfield.h"

#include "core/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Takes ints so that expected bytes can be written as plain lists. The cast keeps the low eight
// bits, so a value above 255 would wrap without notice.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> bytes;
    for (int v : values)
        bytes.push_back(static_cast<uint8_t>(v));
    return bytes;
}

// The field is initialised before it is resized, and resized with clearing, so a test starts from
// zero bits. A failing resize is reported, but the field is still returned because EXPECT does not
// stop the test.
BitField Field(int32_t bits) {
    BitField field;
    BitField_Init(&field);
    EXPECT_TRUE(BitField_Resize(&field, bits, true));
    return field;
}

TEST(BitField, BitOrderIsMostSignificantFirst) {
    BitField field = Field(12);
    EXPECT_EQ(field.bytes.size(), 2u);
    // Bit 11 lies in byte 11 / 8 = 1, at place 11 % 8 = 3 from the top: 0x80 >> 3 = 16.
    BitField_SetBit(&field, 11, true);
    EXPECT_EQ(field.bytes, Bytes({0, 16}));
    BitField_SetBit(&field, 0, true);
    EXPECT_EQ(field.bytes, Bytes({128, 16}));
    EXPECT_TRUE(BitField_Test(&field, 0));
    EXPECT_FALSE(BitField_Test(&field, 1));
    EXPECT_EQ(field.setCount, 2);

    BitField_SetBit(&field, 11, true); // already set: counted once
    EXPECT_EQ(field.setCount, 2);
    // Clearing must lower the count only when the bit was set: the first call takes 2 to 1, the
    // second leaves it.
    BitField_SetBit(&field, 11, false);
    BitField_SetBit(&field, 11, false);
    EXPECT_EQ(field.setCount, 1);
    EXPECT_EQ(BitField_CountSet(&field), 1);
}

TEST(BitField, ResizeKeepsOrClears) {
    BitField field = Field(12);
    BitField_SetBit(&field, 3, true);
    EXPECT_TRUE(BitField_Resize(&field, 12, false)); // same count without clear keeps the bits
    EXPECT_TRUE(BitField_Test(&field, 3));
    EXPECT_TRUE(BitField_Resize(&field, 12, true));
    EXPECT_EQ(field.setCount, 0);
    EXPECT_EQ(field.bytes, Bytes({0, 0}));

    BitField_SetBit(&field, 3, true);
    EXPECT_TRUE(BitField_Resize(&field, 20, false)); // another count clears
    EXPECT_EQ(field.bytes, Bytes({0, 0, 0}));
    EXPECT_EQ(field.setCount, 0);
    EXPECT_EQ(BitField_GetBitCount(&field), 20);

    // A refused count leaves the field at 20 bits, while 0 is a valid count that leaves no bytes.
    EXPECT_FALSE(BitField_Resize(&field, -1, true));
    EXPECT_EQ(BitField_GetBitCount(&field), 20);
    EXPECT_TRUE(BitField_Resize(&field, 0, false));
    EXPECT_TRUE(field.bytes.empty());
}

TEST(BitField, InvertKeepsTheTailClear) {
    BitField field = Field(12);
    BitField_Invert(&field);
    // The last four bits of the second byte lie outside the field and stay 0, so the result is
    // 255, 240 and not 255, 255. Otherwise they would be counted as set.
    EXPECT_EQ(field.bytes, Bytes({255, 240}));
    EXPECT_EQ(field.setCount, 12);
    // Bit 4 is the one clear bit here, so inverting makes it the one set bit: 0x80 >> 4 = 8.
    BitField_SetBit(&field, 4, false);
    BitField_Invert(&field);
    EXPECT_EQ(field.bytes, Bytes({8, 0}));
    EXPECT_EQ(field.setCount, 1);

    // Sizes on and around byte boundaries. With 9 bits the second byte has seven places that must
    // not be counted.
    for (int32_t bits : {1, 7, 8, 9, 15, 16, 17}) {
        BitField f = Field(bits);
        BitField_Invert(&f);
        EXPECT_EQ(f.setCount, bits);
        EXPECT_EQ(BitField_CountSet(&f), bits) << bits;
    }
}

TEST(BitField, CombineExceptAndCopy) {
    BitField a = Field(12), b = Field(12);
    BitField_SetBit(&a, 1, true);
    BitField_SetBit(&a, 10, true);
    BitField_SetBit(&b, 10, true);
    BitField_SetBit(&b, 11, true);
    // The union is bits 1, 10 and 11: 64, then 32 + 16 = 48. Bit 10 is in both fields and counts
    // once, giving 3.
    BitField_Combine(&a, &b);
    EXPECT_EQ(a.bytes, Bytes({64, 48}));
    EXPECT_EQ(a.setCount, 3);
    // Clears in a whatever is set in b: bits 10 and 11 go, bit 1 stays.
    BitField_Except(&a, &b);
    EXPECT_EQ(a.bytes, Bytes({64, 0}));
    EXPECT_EQ(a.setCount, 1);

    // Not initialised first, so the copy itself has to set the bytes and both counts.
    BitField c;
    BitField_Copy(&c, &b);
    EXPECT_EQ(c.bytes, b.bytes);
    EXPECT_EQ(c.bitCount, 12);
    EXPECT_EQ(c.setCount, 2);
}

TEST(BitField, RangeTests) {
    BitField field = Field(24);
    for (int32_t bit = 3; bit <= 20; bit++)
        BitField_SetBit(&field, bit, true);
    // Bits 3 to 20 are exactly 18 bits. Starting one earlier or going one further, to bit 21,
    // meets a clear bit.
    EXPECT_TRUE(BitField_IsRangeSet(&field, 3, 18));
    EXPECT_FALSE(BitField_IsRangeSet(&field, 2, 18));
    EXPECT_FALSE(BitField_IsRangeSet(&field, 3, 19));
    EXPECT_TRUE(BitField_IsRangeSet(&field, 8, 8)); // one whole byte
    EXPECT_TRUE(BitField_IsRangeSet(&field, 5, 0)); // no bits
    // The start equals the bit count, so nothing is left after the cut and the empty range counts
    // as set. BitField_Test on such an index is fatal instead.
    EXPECT_TRUE(BitField_IsRangeSet(&field, 24, 5));

    // The length is cut at the end of the field: from the last bit only that bit counts.
    EXPECT_FALSE(BitField_IsRangeSet(&field, 23, 100));
    BitField_SetBit(&field, 23, true);
    EXPECT_TRUE(BitField_IsRangeSet(&field, 23, 100));
    BitField_SetBit(&field, 21, true);
    BitField_SetBit(&field, 22, true);
    // From bit 3 the length 1000 is cut to 21, bits 3 to 23, now all set. From 0 it still meets
    // the clear bits 0 to 2.
    EXPECT_TRUE(BitField_IsRangeSet(&field, 3, 1000));
    EXPECT_FALSE(BitField_IsRangeSet(&field, 0, 1000));
}

TEST(BitField, DecodeFromBase64) {
    BitField field = Field(12);
    EXPECT_TRUE(BitField_Decode(&field, "/w=="));
    // The text holds one byte; the second is filled with zero, and the field keeps its 12 bits
    // rather than shrinking to 8.
    EXPECT_EQ(field.bytes, Bytes({255, 0}));
    EXPECT_EQ(field.setCount, 8);
    EXPECT_EQ(field.bitCount, 12);

    // Three bytes: only two are kept and the bits past the twelfth are cleared.
    EXPECT_TRUE(BitField_Decode(&field, Base64_Encode(std::span<const uint8_t>(Bytes({1, 255, 255}))).c_str()));
    // 255 loses its low four bits and becomes 240, so the count is 1 + 4 = 5.
    EXPECT_EQ(field.bytes, Bytes({1, 240}));
    EXPECT_EQ(field.setCount, 5);

    // Decoding stops at the first character outside the alphabet and keeps the whole groups before it.
    EXPECT_TRUE(BitField_Decode(&field, "gICA*junk"));
    EXPECT_EQ(field.bytes, Bytes({128, 128}));
    EXPECT_EQ(field.setCount, 2);

    // Nothing decodable: false, and the field stays as it was.
    EXPECT_FALSE(BitField_Decode(&field, "*gIA"));
    EXPECT_EQ(field.bytes, Bytes({128, 128}));
    EXPECT_EQ(field.setCount, 2);

    EXPECT_TRUE(BitField_Decode(&field, ""));
    EXPECT_EQ(field.bytes, Bytes({0, 0}));
    EXPECT_EQ(field.setCount, 0);
}

TEST(BitFieldDeath, BoundsAndMismatchesAreFatal) {
    BitField field = Field(12);
    // EXPECT_EXIT runs the call in a child process, so field survives here. The expected text is a
    // regular expression, hence the escaped brackets further down.
    EXPECT_EXIT(BitField_Test(&field, 12), ::testing::ExitedWithCode(1), "ABORT - Bit outside boundary 12 >= 12");
    EXPECT_EXIT(BitField_SetBit(&field, -1, true), ::testing::ExitedWithCode(1),
                "ABORT - Bit outside boundary -1 >= 12");
    // 10 and 12 bits both take two bytes, so the mismatch has to be found by bit count, not by
    // byte count.
    BitField other = Field(10);
    EXPECT_EXIT(BitField_Combine(&field, &other), ::testing::ExitedWithCode(1),
                "ABORT - Bit mismatch on combine \\(12 != 10\\)");
    EXPECT_EXIT(BitField_Except(&field, &other), ::testing::ExitedWithCode(1),
                "ABORT - Bit mismatch on except \\(12 != 10\\)");
}

TEST(BitField, PopCount) {
    EXPECT_EQ(BitField_PopCount(0), 0);
    EXPECT_EQ(BitField_PopCount(0xFFFFFFFFu), 32);
    // The highest and the lowest bit, so that neither end of the word is missed.
    EXPECT_EQ(BitField_PopCount(0x80000001u), 2);
}

TEST(StrHashNoCase, CaseDoesNotMatter) {
    EXPECT_EQ(Str_HashNoCase("pipe"), Str_HashNoCase("Pipe"));
    EXPECT_EQ(Str_HashNoCase("pipe"), Str_HashNoCase("PIPE"));
    EXPECT_NE(Str_HashNoCase("pipe"), Str_HashNoCase("pipes"));
    // Only A to Z fold; other bytes are hashed as they are.
    EXPECT_NE(Str_HashNoCase("\xC3\x84"), Str_HashNoCase("\xC3\xA4"));
    // These two differ by 0x20, just as "A" and "a" do. Folding by setting that bit without a
    // range check would make them equal.
    EXPECT_NE(Str_HashNoCase("["), Str_HashNoCase("{"));
    EXPECT_EQ(Str_HashNoCase(""), 2166136261u);
    // 64-bit arithmetic without a cut to 32 bits: "a" is (2166136261 ^ 97) * 16777619.
    EXPECT_EQ(Str_HashNoCase("A"), (2166136261ull ^ 97ull) * 16777619ull);
}

} // namespace
