// CRC-32 of the IEEE 802.3 polynomial, reflected, eight bytes at a time through eight derived tables (the
// "slicing" method), so that long buffers cost about one table look-up per byte.
#include "crypto/crc.h"

#include "core/check.h"
#include "core/core-class.h"
#include "core/memory.h"

#include <array>
#include <cstring>
#include <new>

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

} // namespace

uint32_t CRC_Compute(uint32_t crc, const void *buffer, size_t length) {
    CHECK_POINTER(buffer);
    const uint8_t *p = static_cast<const uint8_t *>(buffer);
    uint32_t c = ~crc;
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
