// CRC-32 of the IEEE 802.3 polynomial (reflected 0xEDB88320), the checksum that zip, gzip and PNG use; it also
// names script methods by the hash of their names.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of the bytes continued from crc (0 to start); a null buffer stops the program.
uint32_t CRC_Compute(uint32_t crc, const void *buffer, size_t length);
