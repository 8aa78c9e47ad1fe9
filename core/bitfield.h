// BitField: a fixed-length set of bits, most significant bit first in a byte array, with a running count of set
// bits (piece masks of the content repository); and the case-insensitive string hash of the string-keyed maps.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

struct BitField {
    const char *logName = "BitField"; // the name its log lines and verbose level go by
    std::vector<uint8_t> bytes;       // (bitCount + 7) / 8 bytes; bits past bitCount are always 0
    int32_t bitCount = 0;
    int32_t setCount = 0; // always the population count of bytes
};

// Empties the field: no bytes, both counts 0.
void BitField_Init(BitField *field);
// Sizes the field to count bits; all bits cleared when clear is set or the count changes. False for a negative count
// (nothing changes).
bool BitField_Resize(BitField *field, int32_t bitCount, bool clear);
// The number of bits.
int32_t BitField_GetBitCount(const BitField *field);
// The bit's value; a bit outside the field is fatal ("Bit outside boundary %d >= %d").
bool BitField_Test(const BitField *field, int32_t bit);
// Sets or clears a bit, keeping the set count exact; a bit outside the field is fatal.
void BitField_SetBit(BitField *field, int32_t bit, bool value);
// Takes the other's bytes and counts.
void BitField_Copy(BitField *field, const BitField *other);
// ORs the other's bits in; differing bit counts are fatal ("Bit mismatch on combine (%d != %d)").
void BitField_Combine(BitField *field, const BitField *other);
// Clears every bit that the other has set; differing bit counts are fatal ("Bit mismatch on except (%d != %d)").
void BitField_Except(BitField *field, const BitField *other);
// Flips every bit of the field.
void BitField_Invert(BitField *field);
// Whether every bit from first on (length cut at the end of the field) is set; a range with no bits gives true.
bool BitField_IsRangeSet(const BitField *field, int32_t first, int32_t length);
// The number of set bits in the byte array.
int32_t BitField_CountSet(const BitField *field);
// The number of set bits of a 32-bit value.
int32_t BitField_PopCount(uint32_t value);
// Loads the bits from Base64 text (decoding stops at the first character outside the alphabet), cut or zero-padded
// to the field's length; the bit count stays. False (field unchanged) when a non-empty text decodes to nothing.
bool BitField_Decode(BitField *field, const char *text);

// 64-bit FNV-style hash of the bytes with ASCII letters lowered: equal for keys that differ only in case.
uint64_t Str_HashNoCase(std::string_view text);
