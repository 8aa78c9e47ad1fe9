// The list store: members asked in order under a shared lock, so that adding or clearing (exclusive) never changes
// the list under a question.
#include "crypto/certstorelist.h"

#include <deque>
#include <mutex>
#include <shared_mutex>

#include "crypto/certstore_internal.h"

struct CertStoreList {
    Class header;
    std::deque<CertStoreInterface *> members;
    CertStoreInterface store;
    std::shared_mutex lock;

    ~CertStoreList() { ReleaseMembers(); }

    void ReleaseMembers() {
        while (!members.empty()) {
            CertStoreInterface *member = members.back();
            members.pop_back();
            CertStoreInterface_Release(&member);
        }
    }
};

namespace {

bool IsTrusted(CertStoreInterface *, void *user, X509 *certificate, bool *stop) {
    CertStoreList *self = CertStore_Of<CertStoreList>(user);
    std::shared_lock<std::shared_mutex> hold(self->lock);
    *stop = false;
    for (CertStoreInterface *member : self->members) {
        if (CertStoreInterface_IsTrusted(member, certificate, stop))
            return true;
        if (*stop)
            return false;
    }
    return false;
}

bool FindKey(CertStoreInterface *, void *user, Dictionary *header, CryptAsymmetric **key, bool *stop) {
    CertStoreList *self = CertStore_Of<CertStoreList>(user);
    std::shared_lock<std::shared_mutex> hold(self->lock);
    *key = nullptr;
    *stop = false;
    for (CertStoreInterface *member : self->members) {
        if (CertStoreInterface_FindKey(member, header, key, stop))
            return true;
        if (*stop)
            return false;
    }
    return false;
}

// A key store named among the list's members gives its raw key through the list, so that a document signed with
// that key verifies against the list; the first member that holds a key answers. The bytes stay owned by that
// member, which the list keeps until it is cleared.
bool GetKey(CertStoreInterface *, void *user, const uint8_t **key, int32_t *length) {
    CertStoreList *self = CertStore_Of<CertStoreList>(user);
    std::shared_lock<std::shared_mutex> hold(self->lock);
    for (CertStoreInterface *member : self->members) {
        if (CertStoreInterface_GetKey(member, key, length))
            return true;
    }
    return false;
}

} // namespace

CertStoreList *CertStoreList_Create() {
    CertStoreList *self = CertStore_New<CertStoreList>(CERTSTORELIST_CLASS_ID);
    CertStoreInterface_SetGetKeyCallback(&self->store, self, GetKey);
    CertStoreInterface_SetIsTrustedCallback(&self->store, self, IsTrusted);
    CertStoreInterface_SetFindKeyCallback(&self->store, self, FindKey);
    return self;
}

bool CertStoreList_Add(CertStoreList *list, CertStoreInterface *member) {
    CertStore_Checked(list, CERTSTORELIST_CLASS_ID);
    CHECK_POINTER(member);
    CertStoreInterface *clone = CertStoreInterface_Clone(member);
    std::unique_lock<std::shared_mutex> hold(list->lock);
    list->members.push_back(clone);
    return true;
}

bool CertStoreList_Clear(CertStoreList *list) {
    CertStore_Checked(list, CERTSTORELIST_CLASS_ID);
    std::unique_lock<std::shared_mutex> hold(list->lock);
    list->ReleaseMembers();
    return true;
}

CertStoreInterface *CertStoreList_GetInterface(CertStoreList *list) {
    return CertStore_GetInterface(list, CERTSTORELIST_CLASS_ID);
}

int32_t CertStoreList_Release(CertStoreList **list) {
    return CertStore_Release(list, CERTSTORELIST_CLASS_ID);
}
