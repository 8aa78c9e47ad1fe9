// CRC-32 of the IEEE 802.3 polynomial, reflected, eight bytes at a time through eight derived tables (the
// "slicing" method), so that long buffers cost about one table look-up per byte.
#include "crypto/crc.h"

#include "core/check.h"

#include <array>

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
