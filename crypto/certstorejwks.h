// The JSON Web Key Set store: finds the public key that signed a JWS from the header's key identifiers ("kid",
// "x5t#S256", "x5t", the first "x5c" certificate's thumbprint), and trusts a certificate whose thumbprint is listed on
// a signing key. Only keys with "use" "sig" and an "alg" of the table count.
#pragma once

#include <cstdint>

struct CertStoreInterface;
struct Dictionary;

constexpr uint32_t CERTSTOREJWKS_CLASS_ID = 0xd573d6e0;

// A reference-counted store; its key set is written while the store is built and only read once it is shared. A
// null store or one of another class is fatal in every operation.
struct CertStoreJWKS;

// A new store with an empty key set, one reference.
CertStoreJWKS *CertStoreJWKS_Create();
// Makes the key set a copy of the document ({"keys": [...]}); true. A null document is fatal.
bool CertStoreJWKS_SetKeys(CertStoreJWKS *store, Dictionary *keys);
// Its interface, with one more reference.
CertStoreInterface *CertStoreJWKS_GetInterface(CertStoreJWKS *store);
// Drops one reference and clears the variable; the references left.
int32_t CertStoreJWKS_Release(CertStoreJWKS **store);
