// The key store: holds the decoded bytes and hands them out through the get key cell.
#include "crypto/certstorekey.h"

#include <vector>

#include "core/base64.h"
#include "crypto/certstore_internal.h"

// Keeps one decoded key and lends it out by pointer. SetKey fills the vector and GetKey, reached
// through the interface, returns its address and length without copying, so a borrowed pointer
// lasts only until the key is set again or the store is destroyed.
struct CertStoreKey {
    Class header;
    CertStoreInterface store;
    std::vector<uint8_t> key;
};

namespace {

bool GetKey(CertStoreInterface *, void *user, const uint8_t **key, int32_t *length) {
    CertStoreKey *self = CertStore_Of<CertStoreKey>(user);
    *key = self->key.data();
    *length = (int32_t)self->key.size();
    return !self->key.empty();
}

} // namespace

CertStoreKey *CertStoreKey_Create() {
    CertStoreKey *self = CertStore_New<CertStoreKey>(CERTSTOREKEY_CLASS_ID);
    CertStoreInterface_SetGetKeyCallback(&self->store, self, GetKey);
    // Both cells need a function although this store has no say, because the interface treats an
    // empty one as fatal when asked.
    CertStoreInterface_SetIsTrustedCallback(&self->store, self, CertStore_NoDecision);
    CertStoreInterface_SetFindKeyCallback(&self->store, self, CertStore_NoKey);
    return self;
}

bool CertStoreKey_SetKey(CertStoreKey *store, std::string_view base64) {
    // Replaces the previous key even when nothing decodes. A result too long for the int32_t
    // length GetKey reports is dropped as well.
    CertStore_Checked(store, CERTSTOREKEY_CLASS_ID)->key = Base64_Decode(base64, true);
    if (store->key.size() > 0x7FFFFFFF)
        store->key.clear();
    return !store->key.empty();
}

CertStoreInterface *CertStoreKey_GetInterface(CertStoreKey *store) {
    return CertStore_GetInterface(store, CERTSTOREKEY_CLASS_ID);
}

int32_t CertStoreKey_Release(CertStoreKey **store) {
    return CertStore_Release(store, CERTSTOREKEY_CLASS_ID);
}
