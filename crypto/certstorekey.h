// The key store: one raw key given as Base64 text, an HMAC secret or a DER SubjectPublicKeyInfo for JWS checks. It
// answers get key and nothing else.
#pragma once

#include <cstdint>
#include <string_view>

struct CertStoreInterface;

constexpr uint32_t CERTSTOREKEY_CLASS_ID = 0x3f1c0a15;

// A reference-counted store; a null store or one of another class is fatal in every operation.
struct CertStoreKey;

// A new key store without a key, one reference.
CertStoreKey *CertStoreKey_Create();
// The key becomes the text decoded leniently (decoding stops quietly at an invalid character); true when at least
// one byte resulted (otherwise the key is empty and get key answers false).
bool CertStoreKey_SetKey(CertStoreKey *store, std::string_view base64);
// Its interface, with one more reference.
CertStoreInterface *CertStoreKey_GetInterface(CertStoreKey *store);
// Drops one reference and clears the variable; the references left.
int32_t CertStoreKey_Release(CertStoreKey **store);
