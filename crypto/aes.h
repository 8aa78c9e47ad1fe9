// AES (FIPS 197) in ECB, CBC and GCM on a context of its own, and the cipher operations table named "AES" for
// symmetric cipher objects. Buffers are enciphered and deciphered in place, without padding.
#pragma once

#include <cstdint>

#include "crypto/cryptsymmetric.h"

constexpr uint32_t AES_CLASS_ID = 0x505c4ff2;
constexpr int32_t AES_BLOCKSIZE = 16;

constexpr int32_t AES_MODE_ECB = 0;
constexpr int32_t AES_MODE_CBC = 1;
constexpr int32_t AES_MODE_GCM = 2;

// A context is used in this order: the mode, a key with its vector, then enciphering or deciphering calls. CBC
// carries its chaining value from one call to the next, so several calls make one continuous stream; GCM takes its
// additional data with the first calls and ends with one call that writes or checks the tag. A null context or one
// of another class is fatal in every operation.
struct AES;

// The table named "AES" (block size 16) over the operations below.
extern const CryptSymmetricInterface AESInterface;

// A new context in ECB mode with no key.
AES *AES_Create();
// Wipes and frees the context the variable holds and clears the variable; true.
bool AES_Delete(AES **context);
// Selects ECB (0), CBC (1) or GCM (2) for the next key; false (nothing changed) for any other mode.
bool AES_SetMode(AES *context, int32_t mode);
// Keys the context for enciphering. The key has 16, 24 or 32 bytes. The vector: none in ECB; at most 16 bytes in
// CBC (a shorter one is padded with zero bytes); the nonce in GCM: of a longer vector the first 12 bytes are used, a
// vector of 1 to 11 bytes is the nonce whole (hashed into the counter block as GCM does for such nonces). False, with an ERROR line, when the key or vector is refused.
bool AES_SetEncryptKey(AES *context, const uint8_t *key, int32_t keyLength, const uint8_t *vector,
                       int32_t vectorLength);
// AES_SetEncryptKey for deciphering.
bool AES_SetKey(AES *context, const uint8_t *key, int32_t keyLength, const uint8_t *vector, int32_t vectorLength);
// Enciphers the buffer in place after authenticating the additional data (GCM only); false, with an ERROR line, for
// a length that is not a multiple of 16, additional data outside GCM, a context not keyed for enciphering or a GCM
// computation already ended. A null buffer is fatal.
bool AES_Encrypt(AES *context, const uint8_t *additional, int32_t additionalLength, uint8_t *buffer, int32_t length);
// GCM only: enciphers the last bytes in place (any length), ends the computation and writes the tag (1 to 16
// bytes); false on failure.
bool AES_EncryptWithTag(AES *context, uint8_t *buffer, int32_t length, uint8_t *tag, int32_t tagLength);
// AES_Encrypt for deciphering, with the same checks.
bool AES_Decrypt(AES *context, const uint8_t *additional, int32_t additionalLength, uint8_t *buffer, int32_t length);
// GCM only: deciphers the last bytes in place (any length), ends the computation and checks the tag; false when the
// tag does not match.
bool AES_DecryptWithTag(AES *context, uint8_t *buffer, int32_t length, const uint8_t *tag, int32_t tagLength);
