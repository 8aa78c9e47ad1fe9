// The platform store: a certificate is trusted when the system builds a chain from it to a root it trusts (validity
// periods are not compared); a JWS key comes from an "x5c" chain that the system trusts. On Linux the system's
// decision knows no revocation, so "refused as revoked" never occurs, and it is given the one certificate only:
// intermediates come from the caller's bag, through the chain walker asking again for each issuer.
#include "crypto/certstoreplatform.h"

#include "core/platform-certchain.h"
#include "crypto/certstore_internal.h"
#include "crypto/jws.h"
#include "crypto/x509.h"

struct CertStorePlatform {
    Class header;
    CertStoreInterface store;
};

namespace {

bool IsTrusted(CertStoreInterface *, void *, X509 *certificate, bool *stop) {
    const uint8_t *der = nullptr;
    size_t size = 0;
    *stop = false;
    X509_GetDer(certificate, &der, &size);
    if (size == 0)
        return false;
    return Platform_GetCertificateChain(der, size, true, stop);
}

bool FindKey(CertStoreInterface *store, void *, Dictionary *header, CryptAsymmetric **key, bool *) {
    return JWS_FindCertificateKey(header, store, key);
}

} // namespace

CertStorePlatform *CertStorePlatform_Create() {
    CertStorePlatform *self = CertStore_New<CertStorePlatform>(CERTSTOREPLATFORM_CLASS_ID);
    CertStoreInterface_SetIsTrustedCallback(&self->store, self, IsTrusted);
    CertStoreInterface_SetFindKeyCallback(&self->store, self, FindKey);
    return self;
}

CertStoreInterface *CertStorePlatform_GetInterface(CertStorePlatform *store) {
    return CertStore_GetInterface(store, CERTSTOREPLATFORM_CLASS_ID);
}

int32_t CertStorePlatform_Release(CertStorePlatform **store) {
    return CertStore_Release(store, CERTSTOREPLATFORM_CLASS_ID);
}
