// The thumbprint store: trusts certificates whose digest is configured, and remembers certificates for a while (the
// web requests' certificate cache keeps one with limit 256 and lifetime 1800 s). JWS signing keys come from "x5c"
// chains that reach a trusted certificate.
#pragma once

#include <cstdint>

struct CertStoreInterface;
struct Dictionary;
struct X509;

constexpr uint32_t CERTSTORETHUMBPRINT_CLASS_ID = 0x72fb4c45;

// A reference-counted store whose tables are locked, so that one instance may be shared between threads (the
// certificate cache is used by the main thread and the analytics thread). A null store or one of another class is
// fatal in every operation.
struct CertStoreThumbprint;

// printf-style line writer for the store's messages.
typedef void (*CertStoreThumbprintLogFunction)(void *user, const char *format, ...);

// A new store with limit 256, lifetime 1800 s and one reference.
CertStoreThumbprint *CertStoreThumbprint_Create();
// Its interface, with one more reference.
CertStoreInterface *CertStoreThumbprint_GetInterface(CertStoreThumbprint *store);
// Drops one reference (the store goes with the last) and clears the variable; the references left. A null variable
// pointer is fatal.
int32_t CertStoreThumbprint_Release(CertStoreThumbprint **store);
// From now on the store's messages go to this function with this user (null: ERROR lines of the main log); true.
bool CertStoreThumbprint_SetCallback(CertStoreThumbprint *store, void *user, CertStoreThumbprintLogFunction print);
// Sets the entry limit and the lifetime of remembered certificates; true.
bool CertStoreThumbprint_SetLimits(CertStoreThumbprint *store, uint32_t limit, uint32_t lifetimeSeconds);
// Adds each Base64 thumbprint of the dictionary's scalar items; texts that do not decode to a digest size are
// reported and skipped. True when at least one was added.
bool CertStoreThumbprint_AddThumbprints(CertStoreThumbprint *store, Dictionary *thumbprints);
// Whether the certificate is remembered (and not expired) or its thumbprint (the digest of its own signature
// algorithm; with allDigests also SHA-1, SHA-256, SHA-384 and SHA-512) is configured. *stop is always cleared.
bool CertStoreThumbprint_HasCertificate(CertStoreThumbprint *store, X509 *certificate, bool allDigests, bool *stop);
// Remembers the certificate for the lifetime (an entry already there keeps its expiry); a full table drops expired
// entries, then the first entries, first. True.
bool CertStoreThumbprint_AddCertificate(CertStoreThumbprint *store, X509 *certificate);
// The number of remembered certificates (expired ones included until they are looked up or pruned).
uint32_t CertStoreThumbprint_GetRememberedCount(CertStoreThumbprint *store);
// Empties both tables; true.
bool CertStoreThumbprint_Destruct(CertStoreThumbprint *store);
