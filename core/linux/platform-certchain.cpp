// The system trust decision on Linux: OpenSSL's certificate store with its default locations (the ca-certificates
// bundle and hashed folder; SSL_CERT_FILE and SSL_CERT_DIR name others, as tests and tools do to add a root), read
// once per process. Validity periods are never compared here (signatures on files outlive their certificates; the
// walk for a TLS peer compares the periods of the certificates it hands over), no certificate revocation list is
// loaded, so "revoked" cannot occur, and a missing intermediate is not fetched: only the one certificate is handed
// over, and the caller's chain walker finds intermediates in its own bag and asks again for each.
#include "core/platform-certchain.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

#include "core/check.h"
#include "core/log.h"

namespace {

struct StoreDeleter {
    void operator()(X509_STORE *store) const { X509_STORE_free(store); }
};
struct CertificateDeleter {
    void operator()(X509 *certificate) const { X509_free(certificate); }
};
struct ContextDeleter {
    void operator()(X509_STORE_CTX *context) const { X509_STORE_CTX_free(context); }
};

// The process's trust store, loaded on first use; null when it cannot be made. Stores are safe to share between
// threads once loaded, each verification having its own context.
X509_STORE *TrustStore() {
    static std::unique_ptr<X509_STORE, StoreDeleter> store = []() {
        std::unique_ptr<X509_STORE, StoreDeleter> made(X509_STORE_new());
        if (made == nullptr || X509_STORE_set_default_paths(made.get()) != 1)
            return std::unique_ptr<X509_STORE, StoreDeleter>();
        X509_STORE_set_flags(made.get(), X509_V_FLAG_NO_CHECK_TIME);
        return made;
    }();
    return store.get();
}

} // namespace

bool Platform_GetCertificateChain(const uint8_t *der, size_t length, bool allowRootUpdate, bool *revoked) {
    CHECK_POINTER(der);
    CHECK_POINTER(revoked);
    // Roots are never fetched on this system: the trust store is what the system administrator installed.
    (void)allowRootUpdate;
    *revoked = false;
    ERR_clear_error();
    const unsigned char *cursor = der;
    std::unique_ptr<X509, CertificateDeleter> certificate(
        length > 0 && length <= 0x7FFFFFFF ? d2i_X509(nullptr, &cursor, (long)length) : nullptr);
    if (certificate == nullptr) {
        LOG_ERROR("Unable to create certificate context (0x%08lx)", (unsigned long)ERR_get_error());
        return false;
    }
    X509_STORE *store = TrustStore();
    std::unique_ptr<X509_STORE_CTX, ContextDeleter> context(X509_STORE_CTX_new());
    if (store == nullptr || context == nullptr ||
        X509_STORE_CTX_init(context.get(), store, certificate.get(), nullptr) != 1) {
        LOG_ERROR("Unable to get certificate chain (0x%08lx)", (unsigned long)ERR_get_error());
        return false;
    }
    int result = X509_verify_cert(context.get());
    if (result < 0) {
        LOG_ERROR("Unable to get certificate chain (0x%08lx)", (unsigned long)ERR_get_error());
        return false;
    }
    if (result == 1)
        return true;
    *revoked = X509_STORE_CTX_get_error(context.get()) == X509_V_ERR_CERT_REVOKED &&
               X509_STORE_CTX_get_error_depth(context.get()) == 0;
    return false;
}
