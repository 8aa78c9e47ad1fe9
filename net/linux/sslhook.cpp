/*
 * Puts a caller's check in the place of OpenSSL's own certificate verification for a whole SSL
 * context. Installing ties a small hook to the context; at each handshake the callback turns the
 * peer's certificates into DER, leaf first, and the check's answer decides.
 */
#include "net/sslhook.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <string>

namespace {

struct Hook {
    SslHookCheck check;
    void *user;
};

int ContextIndex() {
    // One index serves every context; registering it also registers the deleter that frees the
    // hook.
    static const int index = SSL_CTX_get_ex_new_index(
        0, nullptr, nullptr, nullptr,
        [](void *, void *pointer, CRYPTO_EX_DATA *, int, long, void *) { delete static_cast<Hook *>(pointer); });
    return index;
}

bool AppendDer(X509 *certificate, std::vector<std::string> &out) {
    // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free after the
    // copy.
    unsigned char *der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (length <= 0)
        return false;
    out.emplace_back(reinterpret_cast<const char *>(der), static_cast<size_t>(length));
    OPENSSL_free(der);
    return true;
}

int Verify(X509_STORE_CTX *context, void *arg) {
    const Hook *hook = static_cast<const Hook *>(arg);
    std::vector<std::string> certificates;
    X509 *leaf = X509_STORE_CTX_get0_cert(context);
    if (leaf == nullptr || !AppendDer(leaf, certificates)) {
        X509_STORE_CTX_set_error(context, X509_V_ERR_UNSPECIFIED);
        return 0;
    }
    STACK_OF(X509) *untrusted = X509_STORE_CTX_get0_untrusted(context);
    for (int i = 0; untrusted != nullptr && i < sk_X509_num(untrusted); i++) {
        X509 *certificate = sk_X509_value(untrusted, i);
        // The peer's list usually holds the leaf again, which already stands first.
        if (certificate != leaf)
            AppendDer(certificate, certificates);
    }
    // Made once the vector is complete, since its growth could move the strings the views point
    // into.
    const std::vector<std::string_view> views(certificates.begin(), certificates.end());
    if (hook->check(hook->user, views))
        return 1;
    X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_REJECTED);
    return 0;
}

} // namespace

bool SslHook_InstallVerify(void *sslContext, SslHookCheck check, void *user) {
    auto *context = static_cast<SSL_CTX *>(sslContext);
    auto *hook = new Hook{check, user};
    // The context owns the hook: it is freed with the context.
    SSL_CTX_set_ex_data(context, ContextIndex(), hook);
    SSL_CTX_set_cert_verify_callback(context, Verify, hook);
    return true;
}
