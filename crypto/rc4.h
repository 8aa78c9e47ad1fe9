// The RC4 stream cipher, as a context of its own and as a cipher operations table for symmetric cipher objects.
// One keyed context runs one keystream: enciphering and deciphering advance the same state.
#pragma once

#include <cstdint>

#include "crypto/cryptsymmetric.h"

constexpr uint32_t RC4_CLASS_ID = 0x4d6f4aaa;
constexpr int32_t RC4_MAX_KEY_LENGTH = 255;

struct RC4 {
    uint32_t tag;
    uint8_t i;
    uint8_t j;
    uint8_t state[256]; // the permutation
    uint32_t keyLength;
    uint8_t key[256];
};

// The table named "RC4" (block size 0): both key setters are RC4_SetKey, every crypt entry is RC4_Crypt; only
// mode 0 is accepted.
extern const CryptSymmetricInterface RC4Interface;

// A new context with the identity permutation and no key.
RC4 *RC4_Create();
// Wipes and frees the context the variable holds and clears the variable; true.
bool RC4_Delete(RC4 **context);
// Restarts the context under the key; true. An empty key is refused (false, logged, context left unkeyed); a key of
// 256 bytes or more and a null key are fatal.
bool RC4_SetKey(RC4 *context, const uint8_t *key, int32_t keyLength);
// XORs the buffer in place with the next keystream bytes; true. A length of 0 or less changes nothing.
bool RC4_Crypt(RC4 *context, uint8_t *buffer, int32_t length);
