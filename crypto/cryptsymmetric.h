// Symmetric cipher objects: a reference-counted holder that forwards to one cipher through a constant operations
// table, so that streams and callers encipher without knowing which cipher sits behind it.
#pragma once

#include <cstdint>

constexpr uint32_t CRYPTSYMMETRIC_CLASS_ID = 0x9afb13ce;

// The operations of one cipher. Functions take the cipher context first unless said otherwise.
struct CryptSymmetricInterface {
    const char *name;
    int32_t blockSize; // bytes per block; 0 for a stream cipher
    // A new context with no key.
    void *(*create)();
    // Frees the context the variable holds and clears the variable; true.
    bool (*destroy)(void **context);
    // Selects a mode of operation (the numbers are the cipher's own); false for a mode the cipher lacks.
    bool (*setMode)(void *context, int32_t mode);
    // Keys the context for enciphering or deciphering, with an optional initialisation vector.
    bool (*setEncryptKey)(void *context, const uint8_t *key, int32_t keyLength, const uint8_t *vector,
                          int32_t vectorLength);
    bool (*setDecryptKey)(void *context, const uint8_t *key, int32_t keyLength, const uint8_t *vector,
                          int32_t vectorLength);
    // Enciphers the buffer in place; additional data is authenticated by the ciphers that take it.
    bool (*encrypt)(void *context, const uint8_t *additional, int32_t additionalLength, uint8_t *buffer,
                    int32_t length);
    // The final enciphering step of an authenticating mode: enciphers and writes the tag. Optional.
    bool (*encryptWithTag)(void *context, uint8_t *buffer, int32_t length, uint8_t *tag, int32_t tagLength);
    // Deciphers the buffer in place.
    bool (*decrypt)(void *context, const uint8_t *additional, int32_t additionalLength, uint8_t *buffer,
                    int32_t length);
    // The final deciphering step of an authenticating mode: deciphers and checks the tag. Optional.
    bool (*decryptWithTag)(void *context, uint8_t *buffer, int32_t length, const uint8_t *tag, int32_t tagLength);
};

struct CryptSymmetric;

// A new object with one reference and no cipher bound; free it with Class_Release (which destroys a bound context).
CryptSymmetric *CryptSymmetric_Create();
// Binds the table: destroys a context bound before, stores the table, makes a fresh context; true. A null table or a
// table missing name, create, destroy, setMode, a key setter, encrypt or decrypt is fatal.
bool CryptSymmetric_SetInterface(CryptSymmetric *cipher, const CryptSymmetricInterface *table);
// The bound table, or null.
const CryptSymmetricInterface *CryptSymmetric_GetInterface(CryptSymmetric *cipher);
// Keys the bound cipher for enciphering or deciphering; the cipher's result. Fatal without a bound cipher.
bool CryptSymmetric_SetEncryptKey(CryptSymmetric *cipher, const uint8_t *key, int32_t keyLength,
                                  const uint8_t *vector = nullptr, int32_t vectorLength = 0);
bool CryptSymmetric_SetDecryptKey(CryptSymmetric *cipher, const uint8_t *key, int32_t keyLength,
                                  const uint8_t *vector = nullptr, int32_t vectorLength = 0);
// Enciphers or deciphers the buffer in place; the cipher's result. Fatal without a bound cipher.
bool CryptSymmetric_Encrypt(CryptSymmetric *cipher, const uint8_t *additional, int32_t additionalLength,
                            uint8_t *buffer, int32_t length);
bool CryptSymmetric_Decrypt(CryptSymmetric *cipher, const uint8_t *additional, int32_t additionalLength,
                            uint8_t *buffer, int32_t length);
