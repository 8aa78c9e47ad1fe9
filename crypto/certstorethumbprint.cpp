// The thumbprint store: a set of configured digests and a map of remembered certificates with their expiry on the
// monotonic clock, both under one mutex.
#include "crypto/certstorethumbprint.h"

#include <cstdarg>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/base64.h"
#include "core/clocks.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "crypto/certstore_internal.h"
#include "crypto/hash.h"
#include "crypto/jws.h"
#include "crypto/x509.h"

// Decides trust by comparing raw digest bytes of a certificate against two tables. AddThumbprints
// fills the configured set from Base64 text, AddCertificate fills the remembered map with expiry
// times, and HasCertificate consults the remembered map first, then the configured set. The
// interface callbacks lead trust questions into HasCertificate and key questions into the JWS
// chain search. Digests are computed before the mutex is taken, so it covers only the table work.
struct CertStoreThumbprint {
    Class header;
    CertStoreThumbprintLogFunction print = nullptr;
    void *printUser = nullptr;
    CertStoreInterface store;
    uint32_t limit = 256;
    uint32_t lifetime = 1800;
    std::mutex lock;
    // Keys are the digest bytes themselves, not their Base64 text: 20 bytes for SHA-1, 32 for
    // SHA-256. Digests of different algorithms can therefore share the set.
    std::unordered_set<std::string> configured;
    // Maps the digest made with the certificate's own signature hash to an absolute monotonic
    // time: added at 1000 with lifetime 1800, an entry holds 2800.
    std::unordered_map<std::string, double> remembered;
};

namespace {

constexpr const char *kLogName = "CertStoreThumbprint";
const HashInterface *const kAllDigests[] = {&SHA1Interface, &SHA256Interface, &SHA384Interface, &SHA512Interface};

CertStoreThumbprint *Checked(CertStoreThumbprint *store) {
    return CertStore_Checked(store, CERTSTORETHUMBPRINT_CLASS_ID);
}

// A message through the class log to the callback when one is set, otherwise an ERROR line of the main log.
void Report(CertStoreThumbprint *store, const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (store->print == nullptr) {
        Debug_LogV(LOG_LEVEL_ERROR, __FILE__, __LINE__, 0, true, format, args);
    } else {
        // The callback and its user are copied into the class log for every message, so a change
        // made by SetCallback shows from the next message on.
        ClassLog *log = &store->header.Log;
        ClassLog_Attach(log, store, kLogName, store->print);
        log->Print = store->print;
        log->Context = store->printUser;
        ClassLog_Print(log, 0, format, args);
    }
    va_end(args);
}

// The digest of the certificate's DER with that table as raw bytes; empty when it cannot be computed.
std::string Thumbprint(X509 *certificate, const HashInterface *table) {
    uint8_t digest[HASH_MAXSIZE];
    if (table == nullptr || !X509_GetThumbprint(certificate, table, digest, sizeof(digest)))
        return {};
    // The length is given explicitly because a digest may contain zero bytes, which would cut
    // short a string built from a C pointer.
    return std::string(reinterpret_cast<const char *>(digest), (size_t)table->kDigestSize);
}

// Asks with allDigests set, so a SHA-256 signed certificate also matches when only its SHA-1
// thumbprint is configured.
bool IsTrusted(CertStoreInterface *, void *user, X509 *certificate, bool *stop) {
    return CertStoreThumbprint_HasCertificate(CertStore_Of<CertStoreThumbprint>(user), certificate, true, stop);
}

// Passes this store's own interface on, so the certificates of the chain are judged by this
// store's tables.
bool FindKey(CertStoreInterface *store, void *, Dictionary *header, CryptAsymmetric **key, bool *stop) {
    *stop = false;
    return JWS_FindCertificateKey(header, store, key);
}

} // namespace

CertStoreThumbprint *CertStoreThumbprint_Create() {
    CertStoreThumbprint *self = CertStore_New<CertStoreThumbprint>(CERTSTORETHUMBPRINT_CLASS_ID);
    CertStoreInterface_SetIsTrustedCallback(&self->store, self, IsTrusted);
    CertStoreInterface_SetFindKeyCallback(&self->store, self, FindKey);
    return self;
}

CertStoreInterface *CertStoreThumbprint_GetInterface(CertStoreThumbprint *store) {
    return CertStore_GetInterface(store, CERTSTORETHUMBPRINT_CLASS_ID);
}

int32_t CertStoreThumbprint_Release(CertStoreThumbprint **store) {
    return CertStore_Release(store, CERTSTORETHUMBPRINT_CLASS_ID);
}

bool CertStoreThumbprint_SetCallback(CertStoreThumbprint *store, void *user, CertStoreThumbprintLogFunction print) {
    Checked(store);
    std::lock_guard<std::mutex> hold(store->lock);
    store->print = print;
    store->printUser = user;
    return true;
}

// Existing entries are left alone: their expiry is already fixed, and a smaller limit takes effect
// at the next AddCertificate.
bool CertStoreThumbprint_SetLimits(CertStoreThumbprint *store, uint32_t limit, uint32_t lifetimeSeconds) {
    Checked(store);
    std::lock_guard<std::mutex> hold(store->lock);
    store->limit = limit;
    store->lifetime = lifetimeSeconds;
    return true;
}

bool CertStoreThumbprint_AddThumbprints(CertStoreThumbprint *store, Dictionary *thumbprints) {
    Checked(store);
    CHECK_POINTER(thumbprints);
    // Valid digests are gathered first and inserted together under one lock, so decoding and
    // reporting run without it.
    std::vector<std::string> digests;
    Dictionary_ForEachValue(thumbprints, nullptr, [&](std::string_view text) {
        std::vector<uint8_t> bytes = Base64_Decode(text, true);
        // A string_view need not end in a zero byte, which %s requires, hence the copy.
        std::string shown(text);
        // Covers empty text as well as text that fails to decode.
        if (bytes.empty())
            Report(store, "Unable to decode certificate base64 thumbprint (%s)", shown.c_str());
        else if (Hash_GetInterfaceBySize(bytes.size()) == nullptr)
            Report(store, "Unable to detect hash for base64 thumbprint (%s)", shown.c_str());
        else
            digests.emplace_back(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        return true;
    });
    std::lock_guard<std::mutex> hold(store->lock);
    for (std::string &digest : digests)
        store->configured.insert(std::move(digest));
    // Moving the strings out leaves the vector's size unchanged, so this still tells whether any
    // text passed. A digest that was configured already counts too.
    return !digests.empty();
}

bool CertStoreThumbprint_HasCertificate(CertStoreThumbprint *store, X509 *certificate, bool allDigests, bool *stop) {
    Checked(store);
    CHECK_POINTER(certificate);
    CHECK_POINTER(stop);
    *stop = false;
    const HashInterface *own = nullptr;
    if (!X509_GetSignatureHash(certificate, &own))
        return false;
    // Also empty when no table was found for the signature hash, which ends the question with
    // false.
    std::string thumbprint = Thumbprint(certificate, own);
    if (thumbprint.empty())
        return false;
    // The own digest is skipped here because it is looked up separately; a digest that fails to
    // compute stays as an empty string and is passed over below.
    std::vector<std::string> others;
    if (allDigests)
        for (const HashInterface *table : kAllDigests)
            if (table != own)
                others.push_back(Thumbprint(certificate, table));

    std::lock_guard<std::mutex> hold(store->lock);
    auto remembered = store->remembered.find(thumbprint);
    if (remembered != store->remembered.end()) {
        // The comparison is strict: an entry with expiry 2800 no longer counts at exactly 2800.
        if (remembered->second > Time_GetMonotonic())
            return true;
        store->remembered.erase(remembered);
        return false;
    }
    if (store->configured.count(thumbprint) != 0)
        return true;
    for (const std::string &other : others)
        if (!other.empty() && store->configured.count(other) != 0)
            return true;
    return false;
}

bool CertStoreThumbprint_AddCertificate(CertStoreThumbprint *store, X509 *certificate) {
    Checked(store);
    CHECK_POINTER(certificate);
    const HashInterface *own = nullptr;
    // Must use the same digest choice as HasCertificate, or the remembered entry would not be
    // found again. A certificate without a thumbprint is skipped, still with true.
    std::string thumbprint = X509_GetSignatureHash(certificate, &own) ? Thumbprint(certificate, own) : std::string();
    if (thumbprint.empty())
        return true;
    std::lock_guard<std::mutex> hold(store->lock);
    double now = Time_GetMonotonic();
    // Makes room for one more: with limit 256 and 256 live entries, one is erased and the insert
    // brings the count back to 256. After the limit drops to 10, the loop goes down to 9. The map
    // is unordered, so the entry erased is not necessarily the oldest. The empty check ends the
    // loop when the limit is 0.
    if (store->remembered.size() >= store->limit) {
        std::erase_if(store->remembered, [now](const auto &entry) { return entry.second <= now; });
        while (!store->remembered.empty() && store->remembered.size() >= store->limit)
            store->remembered.erase(store->remembered.begin());
    }
    // emplace does nothing for a key already present, so adding again at 2000 leaves an expiry of
    // 2800 as it was.
    store->remembered.emplace(std::move(thumbprint), now + store->lifetime);
    return true;
}

uint32_t CertStoreThumbprint_GetRememberedCount(CertStoreThumbprint *store) {
    Checked(store);
    std::lock_guard<std::mutex> hold(store->lock);
    return (uint32_t)store->remembered.size();
}

// Clears the tables only: the limits, the callback and the reference count stay, and the store can
// be filled again.
bool CertStoreThumbprint_Destruct(CertStoreThumbprint *store) {
    Checked(store);
    std::lock_guard<std::mutex> hold(store->lock);
    store->configured.clear();
    store->remembered.clear();
    return true;
}
