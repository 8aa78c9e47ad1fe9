// A stream that enciphers what is written and deciphers what is read over an inner stream, with a symmetric cipher
// object; the cipher's state runs with the bytes, so the stream is read or written front to back.
#pragma once

#include <cstdint>

#include "core/stream.h"
#include "crypto/cryptsymmetric.h"

constexpr uint32_t CRYPTSTREAM_CLASS_ID = 0x6473f75b;

struct CryptStream;

// A new stream with its cipher object made and no cipher bound.
CryptStream *CryptStream_Create();
// Clears *stream, releases the cipher object and frees the stream; true.
bool CryptStream_Destroy(CryptStream **stream);
// The embedded stream.
Stream *CryptStream_GetStream(CryptStream *stream);
// Sets the stream that is read and written; true.
bool CryptStream_SetStream(CryptStream *stream, Stream *inner);
// Binds a cipher operations table (such as RC4Interface) to the stream's cipher object; true. Fatal for a null or
// incomplete table.
bool CryptStream_SetCipher(CryptStream *stream, const CryptSymmetricInterface *table);
// Keys the cipher for the bytes written or read; the cipher's result. Fatal before a cipher is bound.
bool CryptStream_SetEncipherKey(CryptStream *stream, const uint8_t *key, int32_t keyLength,
                                const uint8_t *vector = nullptr, int32_t vectorLength = 0);
bool CryptStream_SetDecipherKey(CryptStream *stream, const uint8_t *key, int32_t keyLength,
                                const uint8_t *vector = nullptr, int32_t vectorLength = 0);

// The slots of the embedded stream: write enciphers a copy and writes all of it to the inner stream (the caller's
// bytes stay as they are); read deciphers in place what the inner stream gave (false for none); seek, tell, flush,
// getSize, isOpen and close are the inner stream's (false where it lacks the slot). A seek does not move the
// cipher's state.
