// BitField: piece masks as bits in bytes, most significant bit first, with an exact count of set bits; and the
// case-insensitive string hash that goes with the case-insensitive key comparison of string-keyed maps.
#include "core/bitfield.h"

#include "core/base64.h"
#include "core/check.h"
#include "core/log.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace {

// The bits that stay valid in the final byte, by bit count mod 8.
constexpr uint8_t kKeepMask[8] = {255, 128, 192, 224, 240, 248, 252, 254};

void CheckBit(const BitField *field, int32_t bit) {
    if (bit < 0 || bit >= field->bitCount)
        FATAL("Bit outside boundary %d >= %d", static_cast<int>(bit), static_cast<int>(field->bitCount));
}

// Keeps the unused low bits of the last byte at zero, which counting by whole bytes relies on.
// With 10 bits there are 2 bytes, and 10 % 8 = 2 picks mask 192, keeping the top two bits. A
// remainder of 0 keeps the full byte.
void ClearTail(BitField *field) {
    if (!field->bytes.empty())
        field->bytes.back() &= kKeepMask[field->bitCount % 8];
}

} // namespace

void BitField_Init(BitField *field) {
    CHECK_POINTER(field);
    field->logName = "BitField";
    field->bytes.clear();
    field->bitCount = 0;
    field->setCount = 0;
}

// A negative count is refused before anything changes. The contents survive only when the count
// stays the same and clear is false; any other call leaves all bits zero.
bool BitField_Resize(BitField *field, int32_t bitCount, bool clear) {
    CHECK_POINTER(field);
    if (bitCount < 0)
        return false;
    if (clear || bitCount != field->bitCount) {
        std::fill(field->bytes.begin(), field->bytes.end(), 0);
        field->setCount = 0;
    }
    field->bytes.resize((static_cast<size_t>(bitCount) + 7) / 8, 0);
    field->bitCount = bitCount;
    return true;
}

int32_t BitField_GetBitCount(const BitField *field) {
    CHECK_POINTER(field);
    return field->bitCount;
}

bool BitField_Test(const BitField *field, int32_t bit) {
    CHECK_POINTER(field);
    CheckBit(field, bit);
    // Bit 10 lies in byte 1 under mask 128 >> 2 = 32.
    return (field->bytes[static_cast<size_t>(bit) / 8] & (128u >> (bit % 8))) != 0;
}

void BitField_SetBit(BitField *field, int32_t bit, bool value) {
    CHECK_POINTER(field);
    CheckBit(field, bit);
    uint8_t &byte = field->bytes[static_cast<size_t>(bit) / 8];
    auto mask = static_cast<uint8_t>(128u >> (bit % 8));
    bool was = (byte & mask) != 0;
    // Returning when nothing changes keeps setCount exact, since it is adjusted by one below
    // without a recount.
    if (was == value)
        return;
    if (value) {
        byte |= mask;
        field->setCount++;
    } else {
        byte &= static_cast<uint8_t>(~mask);
        field->setCount--;
    }
}

void BitField_Copy(BitField *field, const BitField *other) {
    CHECK_POINTER(field);
    CHECK_POINTER(other);
    // The log name is not copied; the target keeps its own.
    field->bytes = other->bytes;
    field->bitCount = other->bitCount;
    field->setCount = other->setCount;
}

void BitField_Combine(BitField *field, const BitField *other) {
    CHECK_POINTER(field);
    CHECK_POINTER(other);
    // Equal bit counts also mean equally long byte vectors, so the loop may index both with one
    // bound.
    if (field->bitCount != other->bitCount)
        FATAL("Bit mismatch on combine (%d != %d)", static_cast<int>(field->bitCount),
              static_cast<int>(other->bitCount));
    for (size_t i = 0; i < field->bytes.size(); i++)
        field->bytes[i] |= other->bytes[i];
    // Bits set in both fields would be counted twice if the two counts were added, so the result
    // is counted afresh.
    field->setCount = BitField_CountSet(field);
}

void BitField_Except(BitField *field, const BitField *other) {
    CHECK_POINTER(field);
    CHECK_POINTER(other);
    if (field->bitCount != other->bitCount)
        FATAL("Bit mismatch on except (%d != %d)", static_cast<int>(field->bitCount),
              static_cast<int>(other->bitCount));
    for (size_t i = 0; i < field->bytes.size(); i++)
        field->bytes[i] &= static_cast<uint8_t>(~other->bytes[i]);
    field->setCount = BitField_CountSet(field);
}

void BitField_Invert(BitField *field) {
    CHECK_POINTER(field);
    for (uint8_t &byte : field->bytes)
        byte = static_cast<uint8_t>(~byte);
    // Inverting also turns on the unused bits of the last byte, so they are cleared again. The new
    // count needs no scan: 3 set bits of 10 become 7.
    ClearTail(field);
    field->setCount = field->bitCount - field->setCount;
}

// A range that is empty or starts outside the field counts as set, and one running past the end is
// judged by the part inside.
bool BitField_IsRangeSet(const BitField *field, int32_t first, int32_t length) {
    CHECK_POINTER(field);
    if (first < 0 || length <= 0 || first >= field->bitCount)
        return true;
    // Comparing length with the remaining bits avoids overflow in first + length.
    int32_t end = length > field->bitCount - first ? field->bitCount : first + length;
    int32_t bit = first;
    // Goes bit by bit to a byte boundary, then by whole bytes, then bit by bit again. For first 5
    // and length 14, bits 5 to 7 are tested singly, byte 1 at once and bits 16 to 18 singly.
    while (bit < end && bit % 8 != 0) {
        if (!BitField_Test(field, bit))
            return false;
        bit++;
    }
    while (end - bit >= 8) {
        if (field->bytes[static_cast<size_t>(bit) / 8] != 255)
            return false;
        bit += 8;
    }
    while (bit < end) {
        if (!BitField_Test(field, bit))
            return false;
        bit++;
    }
    return true;
}

int32_t BitField_CountSet(const BitField *field) {
    CHECK_POINTER(field);
    int32_t count = 0;
    for (uint8_t byte : field->bytes)
        count += std::popcount(byte);
    return count;
}

int32_t BitField_PopCount(uint32_t value) {
    return std::popcount(value);
}

// Fills a field already sized by BitField_Resize; the text never changes the bit count. An empty
// text clears all bits, while a non-empty one that yields no bytes fails and leaves the field
// untouched.
bool BitField_Decode(BitField *field, const char *text) {
    CHECK_POINTER(field);
    CHECK_POINTER(text);
    std::vector<uint8_t> decoded = Base64_Decode(text, true);
    if (text[0] != 0 && decoded.empty()) {
        if (Debug_IsVerbose(field->logName, 0))
            LOG_DEBUG("Error: Unable to decode bitfield");
        return false;
    }
    // Shorter data is filled up with zero bytes and longer data cut, so the vector still matches
    // bitCount. The tail must be cleared before counting, as the text may carry bits beyond the
    // last valid one.
    decoded.resize(field->bytes.size(), 0);
    field->bytes = std::move(decoded);
    ClearTail(field);
    field->setCount = BitField_CountSet(field);
    return true;
}

// Folds only ASCII A to Z, so keys differing just in that case get equal hashes; other bytes are
// hashed as they are. The product wraps modulo 2^64.
uint64_t Str_HashNoCase(std::string_view text) {
    uint64_t hash = 2166136261u;
    for (char c : text) {
        auto byte = static_cast<uint8_t>(c);
        if (byte >= 'A' && byte <= 'Z')
            byte = static_cast<uint8_t>(byte - 'A' + 'a');
        hash ^= byte;
        hash *= 16777619u;
    }
    return hash;
}
