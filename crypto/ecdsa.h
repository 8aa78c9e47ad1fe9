// ECDSA over the built-in curves behind the asymmetric cipher objects: public points, RFC 5915 private keys, DER
// signatures. Verification always checks, whatever the authentication switch says.
#pragma once

#include <cstddef>
#include <cstdint>

struct BigInt;

constexpr uint32_t ECDSA_CLASS_ID = 0x0f4213ba;

struct ECDSA;

// A new key record with no curve and no key.
ECDSA *ECDSA_Create();
// Frees the record the variable holds and clears the variable; true.
bool ECDSA_Delete(ECDSA **ecdsa);
// Selects the curve by its dotted identifier; false for an unknown one.
bool ECDSA_SetCurve(ECDSA *ecdsa, const char *oid);
// True after a successful private-key import.
bool ECDSA_HasPrivateKey(ECDSA *ecdsa);
// Reads an ECPrivateKey (version 1); false when malformed.
bool ECDSA_ImportPrivateKey(ECDSA *ecdsa, const uint8_t *der, int32_t length);
// Decodes a SEC 1 point as the public key; false when malformed or not on the curve.
bool ECDSA_ImportPublicKey(ECDSA *ecdsa, const uint8_t *bytes, int32_t length);
// Sets the public key from its coordinates; false when the point is not on the curve.
bool ECDSA_SetPublicKey(ECDSA *ecdsa, const BigInt *x, const BigInt *y);
// Never enciphers; false.
bool ECDSA_Encrypt(ECDSA *ecdsa, const uint8_t *data, int32_t length, uint8_t *output, int32_t capacity,
                   int32_t *outLength);
// Signs the digest with d into a DER SEQUENCE of r and s; false without a private key or when no k was found.
bool ECDSA_Sign(ECDSA *ecdsa, const uint8_t *digest, int32_t length, uint8_t *output, int32_t capacity,
                int32_t *outLength);
// True when the DER signature is valid for the digest and the public key (mode ignored).
bool ECDSA_Verify(ECDSA *ecdsa, const uint8_t *digest, int32_t digestSize, const uint8_t *signature,
                  int32_t signatureLength, int32_t mode);
// Back to the empty state; true.
bool ECDSA_Clear(ECDSA *ecdsa);
