// RSA public-key operations behind the asymmetric cipher objects: key import from DER, strict PKCS#1 v1.5 signature
// verification, and PKCS#1 v1.5 signing and enciphering.
#pragma once

#include <cstddef>
#include <cstdint>

struct BigInt;

constexpr uint32_t RSA_CLASS_ID = 0x8f84840d;
// Moduli above this many bits are refused (the verification block holds 1024 bytes).
constexpr int32_t RSA_MAX_MODULUS_BITS = 8192;

struct RSA;

// A new key record with no key.
RSA *RSA_Create();
// Frees the record the variable holds and clears the variable; true.
bool RSA_Delete(RSA **rsa);
// Ignored for RSA; true.
bool RSA_SetCurve(RSA *rsa, const char *oid);
// True after a successful private-key import.
bool RSA_HasPrivateKey(RSA *rsa);
// Reads a PKCS#8 PrivateKeyInfo or PKCS#1 RSAPrivateKey; false when malformed or the key is refused.
bool RSA_ImportPrivateKey(RSA *rsa, const uint8_t *der, int32_t length);
// Reads a SubjectPublicKeyInfo or PKCS#1 RSAPublicKey; false when malformed or the key is refused.
bool RSA_ImportPublicKey(RSA *rsa, const uint8_t *der, int32_t length);
// Sets the key from its numbers; false when the exponent or the modulus is refused (zero, one, even, too long).
bool RSA_SetPublicKey(RSA *rsa, const BigInt *e, const BigInt *n);
// PKCS#1 v1.5 block type 2 enciphered with e into output (k bytes); false without a key or room for k + 1 bytes.
bool RSA_Encrypt(RSA *rsa, const uint8_t *data, int32_t length, uint8_t *output, int32_t capacity, int32_t *outLength);
// PKCS#1 v1.5 block type 1 signed with d into output (k bytes); false without a key or room for k + 1 bytes.
bool RSA_Sign(RSA *rsa, const uint8_t *data, int32_t length, uint8_t *output, int32_t capacity, int32_t *outLength);
// True when the signature carries the digest: mode 2 a DigestInfo naming the digest of that size, mode 1 the bare
// digest; always true while authentication is switched off.
bool RSA_Verify(RSA *rsa, const uint8_t *digest, int32_t digestSize, const uint8_t *signature, int32_t signatureLength,
                int32_t mode);
// Back to the empty state; true.
bool RSA_Clear(RSA *rsa);
