// SHA-1, SHA-256, SHA-384 and SHA-512 (FIPS 180-4) behind one context type: the context of the four SHA digests,
// which chooses its algorithm by the digest size it is initialised with.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t SHA_CLASS_ID = 0xb92ebd33;

struct SHA;

// A new context running SHA-256 until SHA_Init chooses another; null when the library cannot make one.
SHA *SHA_Create();
// Frees the context and clears the variable; true.
bool SHA_Delete(SHA **context);
// Chooses the algorithm by digest size (20, 32, 48 or 64; any other size is fatal) and begins it; false when the
// library cannot begin.
bool SHA_Init(SHA *context, int32_t digestSize);
// Begins the chosen algorithm again from no input; false when the library cannot begin.
bool SHA_Reset(SHA *context);
// Feeds the bytes (null only with a length of 0); false after a final until the next reset, or for a length of 2^31
// bytes or more.
bool SHA_Update(SHA *context, const void *bytes, size_t length);
// Writes the digest and finishes the context; false when the capacity is below the digest size or the context is
// already finished.
bool SHA_Final(SHA *context, uint8_t *output, size_t capacity);

// The digest of one buffer (digest size 20, 32, 48 or 64; any other size is fatal) on a context that each thread keeps
// for these calls, so that small inputs pay for no set-up; false when the capacity is below the digest size, for a
// length of 2^31 bytes or more, or when the library fails.
bool SHA_Digest(int32_t digestSize, const void *bytes, size_t length, uint8_t *output, size_t capacity);
