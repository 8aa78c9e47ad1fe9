// CRC-32 of the IEEE 802.3 polynomial (reflected 0xEDB88320), the checksum that zip, gzip and PNG use; it also
// names script methods by the hash of their names.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC-32 of the bytes continued from crc (0 to start); a null buffer stops the program.
uint32_t CRC_Compute(uint32_t crc, const void *buffer, size_t length);

constexpr uint32_t CRC_CLASS_ID = 0x6f0ac388;

// A running CRC-32 as a reference-counted object: the context behind the "CRC" digest. Unlike the other digests it
// is never finished: after a final more bytes continue the running value.
struct CRC;

// A new context with one reference and the value of no input.
CRC *CRC_Create();
// Drops one reference and clears the variable; true when it was the last (the context is freed).
bool CRC_Delete(CRC **context);
// Restarts from no input; true.
bool CRC_Reset(CRC *context);
// Continues the value over the bytes (null only with a length of 0); true.
bool CRC_Update(CRC *context, const void *bytes, size_t length);
// Writes the value in 4 bytes, most significant first; true. A capacity below 4 zeroes those bytes and fails.
bool CRC_Final(CRC *context, uint8_t *output, size_t capacity);
