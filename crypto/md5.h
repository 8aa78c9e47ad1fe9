// MD5 (RFC 1321) as a reference-counted context: the context of the "MD5" digest.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t MD5_CLASS_ID = 0x92a4c5a7;

struct MD5;

// A new context with one reference and an open computation; null when the library cannot make one.
MD5 *MD5_Create();
// Drops one reference and clears the variable; true when it was the last (the context is freed).
bool MD5_Delete(MD5 **context);
// Drops an open computation and opens a new one; false when the library cannot begin.
bool MD5_Reset(MD5 *context);
// Feeds the bytes (null only with a length of 0); false when no computation is open (after a final).
bool MD5_Update(MD5 *context, const void *bytes, size_t length);
// Writes the 16-byte digest and closes the computation; false when the capacity is below 16 or none is open.
bool MD5_Final(MD5 *context, uint8_t *output, size_t capacity);
