// Asymmetric cipher objects: the one reference-counted holder through which the system handles a public key, bound
// to RSA or ECDSA through a constant operations table chosen by the key's algorithm identifier.
#pragma once

#include <cstdint>

struct ASN1;
struct BigInt;

constexpr uint32_t CRYPTASYMMETRIC_CLASS_ID = 0xe6f040d7;

// The operations of one algorithm. Functions take the implementation record first unless said otherwise.
struct CryptAsymmetricInterface {
    const char *name; // "RSA" or "ECDSA"
    // A new empty record.
    void *(*create)();
    // Frees the record the variable holds and clears the variable.
    bool (*destroy)(void **record);
    // Selects the curve by dotted identifier (optional).
    bool (*setCurve)(void *record, const char *oid);
    bool (*hasPrivateKey)(void *record);
    bool (*importPrivateKey)(void *record, const uint8_t *der, int32_t length);
    // RSA: RSAPublicKey or SubjectPublicKeyInfo DER; ECDSA: a SEC 1 point.
    bool (*importPublicKey)(void *record, const uint8_t *bytes, int32_t length);
    // RSA: e then n; ECDSA: x then y (optional).
    bool (*setPublicKey)(void *record, const BigInt *first, const BigInt *second);
    bool (*encrypt)(void *record, const uint8_t *data, int32_t length, uint8_t *output, int32_t capacity,
                    int32_t *outLength);
    // Optional.
    bool (*sign)(void *record, const uint8_t *digest, int32_t length, uint8_t *output, int32_t capacity,
                 int32_t *outLength);
    bool (*verify)(void *record, const uint8_t *digest, int32_t digestSize, const uint8_t *signature,
                   int32_t signatureLength, int32_t mode);
    // Optional.
    bool (*clear)(void *record);
};

extern const CryptAsymmetricInterface RSAInterface;
extern const CryptAsymmetricInterface ECDSAInterface;

struct CryptAsymmetric;

// printf-style line writer of an object's class log.
typedef void (*CryptAsymmetricLogFunction)(void *context, const char *format, ...);

// A new object with one reference and no interface.
CryptAsymmetric *CryptAsymmetric_Create();
// Adds a reference; the object.
CryptAsymmetric *CryptAsymmetric_AddRef(CryptAsymmetric *object);
// Drops a reference and clears the variable; at zero the key and the object are freed. The count left.
int32_t CryptAsymmetric_Release(CryptAsymmetric **object);
// The table of an algorithm identifier; false (with an ERROR log line) for one not supported.
bool CryptAsymmetric_GetInterfaceByOid(const char *oid, const CryptAsymmetricInterface **table);
// Binds the table (fatal when it lacks a required slot): the old key is destroyed, a fresh record made; true.
bool CryptAsymmetric_SetInterface(CryptAsymmetric *object, const CryptAsymmetricInterface *table);
// Forwards to the bound table's curve, public-key and verify slots; their results. Fatal when unbound.
bool CryptAsymmetric_SetCurve(CryptAsymmetric *object, const char *oid);
bool CryptAsymmetric_ImportPublicKey(CryptAsymmetric *object, const uint8_t *bytes, int32_t length);
bool CryptAsymmetric_SetPublicKey(CryptAsymmetric *object, const BigInt *first, const BigInt *second);
bool CryptAsymmetric_Verify(CryptAsymmetric *object, const uint8_t *digest, int32_t digestSize,
                            const uint8_t *signature, int32_t signatureLength, int32_t mode);
// Imports the key of a SubjectPublicKeyInfo node, choosing the table and curve it names; false (logged) otherwise.
bool CryptAsymmetric_ImportSubjectPublicKeyInfo(CryptAsymmetric *object, const ASN1 *info);
// Makes the function and context the printer of the object's class log; true.
bool CryptAsymmetric_SetLogCallback(CryptAsymmetric *object, void *context, CryptAsymmetricLogFunction print);
