// Keyed digests (HMAC, RFC 2104) over the digest tables, with one-shot forms and the hmac macros, and the
// password-based key derivation (PBKDF2 with HMAC-SHA-1, RFC 8018).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/hash.h"

constexpr uint32_t HMAC_CLASS_ID = 0xdd12155e;

// Empty, then with a digest chosen, then keyed (a computation open) until its final. A null object or one of another
// class is fatal in every operation.
struct HMAC;

// A new object with one reference, no digest and no key.
HMAC *HMAC_Create();
// Drops one reference and clears the variable; true when it was the last (an open computation is discarded).
bool HMAC_Release(HMAC **hmac);
// Discards an open computation and chooses the digest: true for MD5, SHA1, SHA256, SHA384 and SHA512; false (the
// digest chosen before stays) for CRC and null.
bool HMAC_SetHash(HMAC *hmac, const HashInterface *table);
// Discards an open computation and opens one keyed with the key (null only with a length of 0); false when no digest
// was chosen or the key length is negative.
bool HMAC_SetKey(HMAC *hmac, const void *key, int32_t keyLength);
// Feeds the bytes; false when no computation is open.
bool HMAC_Update(HMAC *hmac, const void *bytes, size_t length);
// Writes the digest and closes the computation; false when none is open, the capacity is below the digest size or
// the digest fails.
bool HMAC_Final(HMAC *hmac, uint8_t *output, size_t capacity);
// HMAC_Final as lower-case hex cut to maxDigits characters (negative: all); empty on failure.
std::string HMAC_FinalHex(HMAC *hmac, int64_t maxDigits = -1);

// The keyed digest of the data in one call; false when any step fails.
bool HMAC_Compute(const HashInterface *table, const void *data, size_t dataLength, const void *key, int32_t keyLength,
                  uint8_t *output, size_t capacity);
// HMAC_Compute as lower-case hex; empty on failure.
std::string HMAC_ComputeHex(const HashInterface *table, const void *data, size_t dataLength, const void *key,
                            int32_t keyLength);

// True when the two digests of that length are equal, compared in constant time (the time does not tell where they
// first differ), as received MACs must be. Null pointers are fatal unless the length is 0.
bool HMAC_Equal(const void *a, const void *b, size_t length);

// PBKDF2 with HMAC-SHA-1: clears the output, then fills outputLength bytes from the password, the salt and the
// iteration count; false for a null password, salt or output, a negative length or a count below 1.
bool Crypto_DeriveKey(const void *password, int32_t passwordLength, const void *salt, int32_t saltLength,
                      int32_t iterations, uint8_t *output, uint16_t outputLength);

// The hmac macros: {hmacsha256:key,text} (the digest named after "hmac") and {hmac:SHA256,key,text} give the
// lower-case hex HMAC of the text under the key; the key cannot hold a comma, the text can. Names not beginning
// with "hmac" are not answered, nor is an empty argument (logged); otherwise a malformed argument writes nothing and
// logs one ERROR line naming only the macro.
bool HMAC_MacroProvider(const char *name, char *argument, std::string &value);
