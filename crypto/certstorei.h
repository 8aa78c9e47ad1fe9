// The certificate store interface: the record through which every trust decision is asked. A store of any kind
// embeds one and fills its five callback cells while it is built; callers never learn which kind they hold.
#pragma once

#include <cstdint>

#include "core/callback.h"

constexpr uint32_t CERTSTOREINTERFACE_CLASS_ID = 0x3c9e052b;

struct CryptAsymmetric;
struct Dictionary;
struct X509;
struct CertStoreInterface;

// Takes one more reference on the store and returns the interface to use with it.
typedef CertStoreInterface *(*CertStoreCloneFunction)(CertStoreInterface *store, void *user);
// Drops one reference on the store and clears the caller's variable; the references left.
typedef int32_t (*CertStoreReleaseFunction)(CertStoreInterface **store, void *user);
// True when the store holds raw key bytes, which stay owned by the store.
typedef bool (*CertStoreGetKeyFunction)(CertStoreInterface *store, void *user, const uint8_t **key, int32_t *keyLength);
// True: the certificate is trusted. False with *stop clear: no decision, the caller may look further (issuers, the
// next store). False with *stop set: refused outright.
typedef bool (*CertStoreIsTrustedFunction)(CertStoreInterface *store, void *user, X509 *certificate, bool *stop);
// True: *key is a new reference to the public key that signed the JWS with this protected header, which the caller
// releases. False with *stop clear: no key here. False with *stop set: refused outright.
typedef bool (*CertStoreFindKeyFunction)(CertStoreInterface *store, void *user, Dictionary *header,
                                         CryptAsymmetric **key, bool *stop);

// The cells hold no reference on their user (the store object itself); an empty cell has no function. Cells are
// written while the store is built, before it is shared, and only read after that.
struct CertStoreInterface {
    uint32_t tag;
    Callback clone;
    Callback release;
    Callback getKey;
    Callback isTrusted;
    Callback findKey;
};

// Every operation below is fatal for a null interface or one whose tag is not CERTSTOREINTERFACE_CLASS_ID.

// Sets the tag and empties the five cells; the interface. For store objects that embed one.
CertStoreInterface *CertStoreInterface_Init(CertStoreInterface *store);

// Fills the clone and release cells of a store that is a reference-counted object of the core (its user pointer is
// the object, whose header comes first): clone adds a reference, release drops one; true.
bool CertStoreInterface_SetClassCallbacks(CertStoreInterface *store, void *object);

// Store {user, function} in one cell without taking a reference on the user; true.
bool CertStoreInterface_SetCloneCallback(CertStoreInterface *store, void *user, CertStoreCloneFunction function);
bool CertStoreInterface_SetReleaseCallback(CertStoreInterface *store, void *user, CertStoreReleaseFunction function);
bool CertStoreInterface_SetGetKeyCallback(CertStoreInterface *store, void *user, CertStoreGetKeyFunction function);
bool CertStoreInterface_SetIsTrustedCallback(CertStoreInterface *store, void *user,
                                             CertStoreIsTrustedFunction function);
bool CertStoreInterface_SetFindKeyCallback(CertStoreInterface *store, void *user, CertStoreFindKeyFunction function);

// A new reference to the store, released with CertStoreInterface_Release. An empty clone cell is fatal.
CertStoreInterface *CertStoreInterface_Clone(CertStoreInterface *store);
// Gives back the reference the variable holds and clears the variable; the references left. A null variable, an
// empty variable and an empty release cell are fatal.
int32_t CertStoreInterface_Release(CertStoreInterface **store);
// The store's raw key bytes (owned by the store); false when the store has none. Null outs are fatal.
bool CertStoreInterface_GetKey(CertStoreInterface *store, const uint8_t **key, int32_t *keyLength);
// Whether the store trusts the certificate (see CertStoreIsTrustedFunction). While authentication is switched off
// the store is not asked: *stop is cleared and the answer is true. An empty cell or a null stop is fatal.
bool CertStoreInterface_IsTrusted(CertStoreInterface *store, X509 *certificate, bool *stop);
// The key that signed a JWS with this protected header (see CertStoreFindKeyFunction). While authentication is
// switched off the store is not asked: *key is null, *stop clear, and the answer is true (pass without a key). An
// empty cell or a null out is fatal.
bool CertStoreInterface_FindKey(CertStoreInterface *store, Dictionary *header, CryptAsymmetric **key, bool *stop);
