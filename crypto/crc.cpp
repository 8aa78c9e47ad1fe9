// CRC-32 of the IEEE 802.3 polynomial, reflected: long buffers are folded 64 bytes a step with carry-less
// multiplication where the processor has it; the rest, and every buffer elsewhere, eight bytes at a time through
// eight derived tables (the "slicing" method).
#include "crypto/crc.h"

#include "core/check.h"
#include "core/core-class.h"
#include "core/memory.h"

#include <array>
#include <cstring>
#include <new>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

constexpr uint32_t kPolynomial = 0xEDB88320u;

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables MakeTables() {
    CrcTables tables{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) != 0 ? kPolynomial ^ (c >> 1) : c >> 1;
        tables[0][n] = c;
    }
    // Table k advances a byte's contribution past k further zero bytes.
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = tables[0][n];
        for (size_t k = 1; k < tables.size(); ++k) {
            c = tables[0][c & 0xFF] ^ (c >> 8);
            tables[k][n] = c;
        }
    }
    return tables;
}

constexpr CrcTables kTables = MakeTables();

#if defined(__x86_64__)

// Folding constants of the reflected polynomial: x^(4*128+32), x^(4*128-32) mod P for the four-lane fold, the same
// for one lane (128), x^64 mod P, and P with its Barrett quotient (reflected, 33 bits each).
alignas(16) constexpr uint64_t kFold4[2] = {0x0154442bd4, 0x01c6e41596};
alignas(16) constexpr uint64_t kFold1[2] = {0x01751997d0, 0x00ccaa009e};
alignas(16) constexpr uint64_t kFold64[2] = {0x0163cd6124, 0x0000000000};
alignas(16) constexpr uint64_t kBarrett[2] = {0x01db710641, 0x01f7011641};

constexpr size_t kFoldMinimum = 64;

bool CanFold() {
    static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return can;
}

// One 128-bit lane carried past the next 16 bytes and added to them.
__attribute__((target("pclmul,sse4.1"))) inline __m128i FoldInto(__m128i lane, __m128i next, __m128i k) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(lane, k, 0x00), _mm_clmulepi64_si128(lane, k, 0x11)), next);
}

// The running (inverted) value over `length` bytes, a multiple of 16 and at least 64.
__attribute__((target("pclmul,sse4.1"))) uint32_t Fold(const uint8_t *p, size_t length, uint32_t c) {
    __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16));
    __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32));
    __m128i x4 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48));
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128((int)c));
    __m128i k = _mm_load_si128(reinterpret_cast<const __m128i *>(kFold4));
    p += 64;
    length -= 64;
    while (length >= 64) {
        const __m128i l1 = _mm_clmulepi64_si128(x1, k, 0x00), h1 = _mm_clmulepi64_si128(x1, k, 0x11);
        const __m128i l2 = _mm_clmulepi64_si128(x2, k, 0x00), h2 = _mm_clmulepi64_si128(x2, k, 0x11);
        const __m128i l3 = _mm_clmulepi64_si128(x3, k, 0x00), h3 = _mm_clmulepi64_si128(x3, k, 0x11);
        const __m128i l4 = _mm_clmulepi64_si128(x4, k, 0x00), h4 = _mm_clmulepi64_si128(x4, k, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(l1, h1), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)));
        x2 = _mm_xor_si128(_mm_xor_si128(l2, h2), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16)));
        x3 = _mm_xor_si128(_mm_xor_si128(l3, h3), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)));
        x4 = _mm_xor_si128(_mm_xor_si128(l4, h4), _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 48)));
        p += 64;
        length -= 64;
    }
    // Four lanes into one, then the 16-byte steps left.
    k = _mm_load_si128(reinterpret_cast<const __m128i *>(kFold1));
    x1 = FoldInto(x1, x2, k);
    x1 = FoldInto(x1, x3, k);
    x1 = FoldInto(x1, x4, k);
    while (length >= 16) {
        x1 = FoldInto(x1, _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), k);
        p += 16;
        length -= 16;
    }
    // 128 bits to 64, then Barrett reduction to 32.
    const __m128i mask = _mm_setr_epi32(~0, 0, ~0, 0);
    x2 = _mm_clmulepi64_si128(x1, k, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
    k = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(kFold64));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x00), x2);
    k = _mm_load_si128(reinterpret_cast<const __m128i *>(kBarrett));
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, mask), k, 0x10);
    x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, mask), k, 0x00);
    return (uint32_t)_mm_extract_epi32(_mm_xor_si128(x1, x2), 1);
}

#endif

} // namespace

uint32_t CRC_Compute(uint32_t crc, const void *buffer, size_t length) {
    CHECK_POINTER(buffer);
    const uint8_t *p = static_cast<const uint8_t *>(buffer);
    uint32_t c = ~crc;
#if defined(__x86_64__)
    if (length >= kFoldMinimum && CanFold()) {
        const size_t folded = length & ~(size_t)15;
        c = Fold(p, folded, c);
        p += folded;
        length -= folded;
    }
#endif
    while (length >= 8) {
        // Assembled byte by byte, so that the first byte of the data is the low byte on any machine.
        uint32_t low = (p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24) ^ c;
        uint32_t high = p[4] | (uint32_t)p[5] << 8 | (uint32_t)p[6] << 16 | (uint32_t)p[7] << 24;
        c = kTables[7][low & 0xFF] ^ kTables[6][(low >> 8) & 0xFF] ^ kTables[5][(low >> 16) & 0xFF] ^
            kTables[4][low >> 24] ^ kTables[3][high & 0xFF] ^ kTables[2][(high >> 8) & 0xFF] ^
            kTables[1][(high >> 16) & 0xFF] ^ kTables[0][high >> 24];
        p += 8;
        length -= 8;
    }
    while (length-- > 0)
        c = kTables[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

struct CRC {
    Class header;
    uint32_t value;
};

namespace {

CRC *CheckedCRC(void *object) {
    CHECK_POINTER(object);
    CHECK_TAG(object, CRC_CLASS_ID, Class_GetClassId(object));
    return static_cast<CRC *>(object);
}

void DeleteCRC(void **object) {
    CRC *crc = CheckedCRC(*object);
    *object = nullptr;
    crc->~CRC();
    MEMORY_FREE(crc);
}

} // namespace

CRC *CRC_Create() {
    CRC *crc = new (MEMORY_ALLOC(sizeof(CRC), MEMORY_ZERO)) CRC{};
    Class_Construct(crc, CRC_CLASS_ID, DeleteCRC);
    crc->value = 0;
    return crc;
}

bool CRC_Delete(CRC **context) {
    CHECK_POINTER(context);
    CheckedCRC(*context);
    return Class_Release(reinterpret_cast<void **>(context)) == 0;
}

bool CRC_Reset(CRC *context) {
    CheckedCRC(context)->value = 0;
    return true;
}

bool CRC_Update(CRC *context, const void *bytes, size_t length) {
    CRC *crc = CheckedCRC(context);
    if (length > 0)
        crc->value = CRC_Compute(crc->value, bytes, length);
    return true;
}

bool CRC_Final(CRC *context, uint8_t *output, size_t capacity) {
    CRC *crc = CheckedCRC(context);
    CHECK_POINTER(output);
    if (capacity < 4) {
        memset(output, 0, capacity);
        return false;
    }
    output[0] = (uint8_t)(crc->value >> 24);
    output[1] = (uint8_t)(crc->value >> 16);
    output[2] = (uint8_t)(crc->value >> 8);
    output[3] = (uint8_t)crc->value;
    return true;
}
