// The platform store: hands trust decisions to the operating system's trust store. The authentication settings
// register one as "platform" and make it the first member of "app".
#pragma once

#include <cstdint>

struct CertStoreInterface;

constexpr uint32_t CERTSTOREPLATFORM_CLASS_ID = 0xffb0c947;

// A reference-counted store that any thread may ask at any time. A null store or one of another class is fatal in
// every operation.
struct CertStorePlatform;

// A new platform store, one reference.
CertStorePlatform *CertStorePlatform_Create();
// Its interface, with one more reference.
CertStoreInterface *CertStorePlatform_GetInterface(CertStorePlatform *store);
// Drops one reference and clears the variable; the references left.
int32_t CertStorePlatform_Release(CertStorePlatform **store);
