// What the store kinds share: each is a reference-counted object of the core whose interface is embedded in it as
// the member `store`, built here with its clone and release cells.
#pragma once

#include <new>

#include "core/check.h"
#include "core/core-class.h"
#include "core/memory.h"
#include "crypto/certstorei.h"

template <typename T> void CertStore_Delete(void **object) {
    T *store = static_cast<T *>(*object);
    store->~T();
    MEMORY_FREE(store);
    *object = nullptr;
}

// A new store object of kind T (first member `Class header`, a member `CertStoreInterface store`) with one reference
// and its clone and release cells set.
template <typename T> T *CertStore_New(uint32_t classId) {
    void *block = MEMORY_ALLOC(sizeof(T), MEMORY_ZERO);
    T *store = new (block) T{};
    Class_Construct(store, classId, CertStore_Delete<T>);
    CertStoreInterface_Init(&store->store);
    CertStoreInterface_SetClassCallbacks(&store->store, store);
    return store;
}

// The store itself; fatal for null or another class.
template <typename T> T *CertStore_Checked(T *store, uint32_t classId) {
    CHECK_POINTER(store);
    CHECK_TAG(store, classId, Class_GetClassId(store));
    return store;
}

// The store's interface with one more reference.
template <typename T> CertStoreInterface *CertStore_GetInterface(T *store, uint32_t classId) {
    Class_AddRef(CertStore_Checked(store, classId));
    return &store->store;
}

// Drops the reference the variable holds and clears it; the references left.
template <typename T> int32_t CertStore_Release(T **store, uint32_t classId) {
    CHECK_POINTER(store);
    CertStore_Checked(*store, classId);
    return Class_Release(store);
}

// The store kind of the interface a cell receives (the cell's user).
template <typename T> T *CertStore_Of(void *user) {
    return static_cast<T *>(user);
}

// The answers of a store that has no say: no decision on a certificate, no signing key.
inline bool CertStore_NoDecision(CertStoreInterface *, void *, X509 *, bool *stop) {
    *stop = false;
    return false;
}
inline bool CertStore_NoKey(CertStoreInterface *, void *, Dictionary *, CryptAsymmetric **key, bool *stop) {
    *key = nullptr;
    *stop = false;
    return false;
}
