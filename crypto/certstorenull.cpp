// The null store: both questions answered with no decision.
#include "crypto/certstorenull.h"

#include "crypto/certstore_internal.h"

// Answers trust and key questions through the shared callbacks CertStore_NoDecision and
// CertStore_NoKey, so the store keeps no state beyond its class header and interface. Creation,
// the interface getter and release all go through the common helpers with this class id.
struct CertStoreNull {
    Class header;
    CertStoreInterface store;
};

CertStoreNull *CertStoreNull_Create() {
    CertStoreNull *self = CertStore_New<CertStoreNull>(CERTSTORENULL_CLASS_ID);
    CertStoreInterface_SetIsTrustedCallback(&self->store, self, CertStore_NoDecision);
    CertStoreInterface_SetFindKeyCallback(&self->store, self, CertStore_NoKey);
    return self;
}

CertStoreInterface *CertStoreNull_GetInterface(CertStoreNull *store) {
    return CertStore_GetInterface(store, CERTSTORENULL_CLASS_ID);
}

int32_t CertStoreNull_Release(CertStoreNull **store) {
    return CertStore_Release(store, CERTSTORENULL_CLASS_ID);
}
