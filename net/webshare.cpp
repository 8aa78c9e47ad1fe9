#include "net/webshare.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "crypto/certstorethumbprint.h"

struct WebShare {
    CURLSH *share = nullptr;
    int32_t index = 0;          // which of the two shares: picks the calling thread's hold records
    std::shared_mutex locks[8]; // one per libcurl lock-data value
};

namespace {

constexpr uint32_t CERTIFICATE_LIMIT = 256;
constexpr uint32_t CERTIFICATE_LIFETIME = 1800;

// Each thread records how it holds each slot, so that a release matches its own acquisition even while other
// threads hold the same slot shared.
thread_local uint8_t t_modes[2][8];

void Lock(CURL *, curl_lock_data data, curl_lock_access access, void *user) {
    auto *share = static_cast<WebShare *>(user);
    if (data < 0 || data >= 8)
        return;
    if (access == CURL_LOCK_ACCESS_SHARED) {
        share->locks[data].lock_shared();
        t_modes[share->index][data] = 1;
    } else if (access == CURL_LOCK_ACCESS_SINGLE) {
        share->locks[data].lock();
        t_modes[share->index][data] = 2;
    }
}

void Unlock(CURL *, curl_lock_data data, void *user) {
    auto *share = static_cast<WebShare *>(user);
    if (data < 0 || data >= 8)
        return;
    uint8_t &mode = t_modes[share->index][data];
    if (mode == 1)
        share->locks[data].unlock_shared();
    else if (mode == 2)
        share->locks[data].unlock();
    mode = 0;
}

WebShare *MakeShare(int32_t index, bool full) {
    auto *object = new WebShare;
    object->index = index;
    curl_global_init(CURL_GLOBAL_ALL);
    object->share = curl_share_init();
    if (full)
        curl_share_setopt(object->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(object->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (full)
        curl_share_setopt(object->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(object->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(object->share, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(object->share, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(object->share, CURLSHOPT_USERDATA, object);
    return object;
}

// The certificate cache has no lock of its own and is used from every thread that runs a handshake.
struct CertificateCache {
    std::mutex lock;
    CertStoreThumbprint *store = nullptr;
};

CertificateCache &Certificates() {
    static CertificateCache cache;
    return cache;
}

CertStoreThumbprint *CacheStore(CertificateCache &cache) {
    if (cache.store == nullptr) {
        cache.store = CertStoreThumbprint_Create();
        if (cache.store != nullptr)
            CertStoreThumbprint_SetLimits(cache.store, CERTIFICATE_LIMIT, CERTIFICATE_LIFETIME);
    }
    return cache.store;
}

} // namespace

WebShare *WebShare_Get() {
    // Requests still holding the share at exit are not waited for; the handle is cleaned up with the process.
    static WebShare *share = MakeShare(0, true);
    return share;
}

WebShare *WebShare_GetThreaded() {
    static WebShare *share = MakeShare(1, false);
    return share;
}

CURLSH *WebShare_GetHandle(WebShare *share) {
    return share->share;
}

bool WebShare_HasCertificate(X509 *certificate) {
    CertificateCache &cache = Certificates();
    std::lock_guard guard(cache.lock);
    CertStoreThumbprint *store = CacheStore(cache);
    bool stop = false;
    return store != nullptr && CertStoreThumbprint_HasCertificate(store, certificate, false, &stop);
}

bool WebShare_AddCertificate(X509 *certificate) {
    CertificateCache &cache = Certificates();
    std::lock_guard guard(cache.lock);
    CertStoreThumbprint *store = CacheStore(cache);
    return store != nullptr && CertStoreThumbprint_AddCertificate(store, certificate);
}

void WebShare_ReleaseCertificates() {
    CertificateCache &cache = Certificates();
    std::lock_guard guard(cache.lock);
    if (cache.store != nullptr)
        CertStoreThumbprint_Release(&cache.store);
}
