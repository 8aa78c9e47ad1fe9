// The null store: trusts nothing and finds no key; it stands in for a store name that is not configured.
#pragma once

#include <cstdint>

struct CertStoreInterface;

constexpr uint32_t CERTSTORENULL_CLASS_ID = 0xdd07624b;

// A reference-counted store; a null store or one of another class is fatal in every operation.
struct CertStoreNull;

// A new null store, one reference.
CertStoreNull *CertStoreNull_Create();
// Its interface, with one more reference.
CertStoreInterface *CertStoreNull_GetInterface(CertStoreNull *store);
// Drops one reference and clears the variable; the references left.
int32_t CertStoreNull_Release(CertStoreNull **store);
