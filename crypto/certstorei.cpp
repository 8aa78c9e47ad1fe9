// The certificate store interface: cells read at each question, and the authentication switch answered here, once,
// so that no store kind has to know about it.
#include "crypto/certstorei.h"

#include "core/check.h"
#include "core/core-class.h"
#include "crypto/authenticate.h"

namespace {

// Sends each question about a store through the callback cells of its interface record. Init
// empties and tags the record, the setters fill its cells through SetCell, and the operations
// check the tag, read a function with its user from one cell and call it. Init has to come first,
// because a setter stops the program on an untagged record. For stores that are core objects,
// SetClassCallbacks installs a ready clone and release pair that counts references on the object
// itself.
CertStoreInterface *Checked(CertStoreInterface *store) {
    CHECK_POINTER(store);
    CHECK_TAG(store, CERTSTOREINTERFACE_CLASS_ID, store->tag);
    return store;
}

// The member pointer picks the cell, so one body serves all five setters. The function is stored
// untyped, so each cell must be read back as the same function type its setter accepts.
template <typename F> bool SetCell(CertStoreInterface *store, Callback CertStoreInterface::*cell, void *user, F fn) {
    return Callback_Set(&(Checked(store)->*cell), false, user, reinterpret_cast<void *>(fn));
}

// The cell's user and function; fatal when the cell is empty.
template <typename F> F RequiredCell(const Callback *cell, void **user) {
    F function = nullptr;
    Callback_GetAs(cell, user, &function);
    CHECK_POINTER(function);
    return function;
}

// The interface is embedded in the object, so a clone is the same pointer with one more reference
// on the object.
CertStoreInterface *CloneClassObject(CertStoreInterface *store, void *object) {
    Class_AddRef(object);
    return store;
}

// Clears the caller's variable before the release, because the last reference destroys the object
// together with the interface inside it. Class_Release gets the address of the local parameter,
// not of the caller's variable.
int32_t ReleaseClassObject(CertStoreInterface **store, void *object) {
    *store = nullptr;
    return Class_Release(&object);
}

} // namespace

bool CertStoreInterface_SetClassCallbacks(CertStoreInterface *store, void *object) {
    CHECK_POINTER(object);
    return CertStoreInterface_SetCloneCallback(store, object, CloneClassObject) &&
           CertStoreInterface_SetReleaseCallback(store, object, ReleaseClassObject);
}

CertStoreInterface *CertStoreInterface_Init(CertStoreInterface *store) {
    CHECK_POINTER(store);
    *store = CertStoreInterface{};
    // The tag follows the reset, which would otherwise wipe it.
    store->tag = CERTSTOREINTERFACE_CLASS_ID;
    return store;
}

bool CertStoreInterface_SetCloneCallback(CertStoreInterface *store, void *user, CertStoreCloneFunction function) {
    return SetCell(store, &CertStoreInterface::clone, user, function);
}

bool CertStoreInterface_SetReleaseCallback(CertStoreInterface *store, void *user, CertStoreReleaseFunction function) {
    return SetCell(store, &CertStoreInterface::release, user, function);
}

bool CertStoreInterface_SetGetKeyCallback(CertStoreInterface *store, void *user, CertStoreGetKeyFunction function) {
    return SetCell(store, &CertStoreInterface::getKey, user, function);
}

bool CertStoreInterface_SetIsTrustedCallback(CertStoreInterface *store, void *user,
                                             CertStoreIsTrustedFunction function) {
    return SetCell(store, &CertStoreInterface::isTrusted, user, function);
}

bool CertStoreInterface_SetFindKeyCallback(CertStoreInterface *store, void *user, CertStoreFindKeyFunction function) {
    return SetCell(store, &CertStoreInterface::findKey, user, function);
}

CertStoreInterface *CertStoreInterface_Clone(CertStoreInterface *store) {
    Checked(store);
    void *user = nullptr;
    auto clone = RequiredCell<CertStoreCloneFunction>(&store->clone, &user);
    return clone(store, user);
}

int32_t CertStoreInterface_Release(CertStoreInterface **store) {
    CHECK_POINTER(store);
    CertStoreInterface *held = Checked(*store);
    void *user = nullptr;
    // Function and user are copied out of the cell before the call, since the record may be gone
    // once the release returns.
    auto release = RequiredCell<CertStoreReleaseFunction>(&held->release, &user);
    int32_t left = release(store, user);
    *store = nullptr;
    return left;
}

bool CertStoreInterface_GetKey(CertStoreInterface *store, const uint8_t **key, int32_t *keyLength) {
    Checked(store);
    CHECK_POINTER(key);
    CHECK_POINTER(keyLength);
    void *user = nullptr;
    CertStoreGetKeyFunction getKey = nullptr;
    // Unlike the other cells, this one may stay empty: a store without raw key bytes just answers
    // false, and the outputs are left untouched.
    if (!Callback_GetAs(&store->getKey, &user, &getKey))
        return false;
    return getKey(store, user, key, keyLength);
}

bool CertStoreInterface_IsTrusted(CertStoreInterface *store, X509 *certificate, bool *stop) {
    Checked(store);
    CHECK_POINTER(stop);
    void *user = nullptr;
    // The cell is read before the authentication switch, so a store built without it is fatal even
    // while authentication is off.
    auto isTrusted = RequiredCell<CertStoreIsTrustedFunction>(&store->isTrusted, &user);
    if (!Authenticate_Enabled()) {
        *stop = false;
        return true;
    }
    return isTrusted(store, user, certificate, stop);
}

bool CertStoreInterface_FindKey(CertStoreInterface *store, Dictionary *header, CryptAsymmetric **key, bool *stop) {
    Checked(store);
    CHECK_POINTER(key);
    CHECK_POINTER(stop);
    void *user = nullptr;
    auto findKey = RequiredCell<CertStoreFindKeyFunction>(&store->findKey, &user);
    // With the switch off, true comes with a null key, so a caller must test the key before using
    // or releasing it.
    if (!Authenticate_Enabled()) {
        *key = nullptr;
        *stop = false;
        return true;
    }
    return findKey(store, user, header, key, stop);
}
