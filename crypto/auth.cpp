// The authentication settings: the certificate store table with its "app" list, the key store table, and the
// library and certificate file checks. The tables carry their own locks; the record's lock only guards the three
// pointers against a concurrent start or stop.
#include "crypto/auth.h"

#include "core/check.h"
#include "core/file.h"
#include "core/log.h"
#include "crypto/authenticate.h"
#include "crypto/certstorei.h"
#include "crypto/certstorelist.h"
#include "crypto/certstorenull.h"
#include "crypto/certstoreplatform.h"
#include "crypto/certstoretable.h"
#include "crypto/versioninfo.h"
#include "crypto/x509.h"
#include "crypto/x509chain.h"

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <vector>

// The one record behind all functions here. Auth_Get builds it with its default stores on first
// use, Auth_Stop empties it and Auth_Start fills it again. Lookups and additions take the lock
// shared, start and stop take it exclusively, and the pointers may be null in between, so each
// user tests them. A store handed out by a lookup carries a reference that the caller must
// release.
struct Auth {
    std::shared_mutex lock;
    CertStoreTable *certStores = nullptr;
    CertStoreList *appStore = nullptr;
    CertStoreTable *keyStores = nullptr;

    ~Auth();
};

namespace {

// The largest int32_t, which keeps the remaining count in ReadWhole within its 32-bit read size.
constexpr int64_t kMaxCertificateFileSize = 2147483647;

// The interface holds its own reference, so the creating one can be released at once; the caller
// must release the result.
CertStoreInterface *NewNullStore() {
    CertStoreNull *null = CertStoreNull_Create();
    CertStoreInterface *store = CertStoreNull_GetInterface(null);
    CertStoreNull_Release(&null);
    return store;
}

// Hands the caller's reference over to the table: after the addition it is released, so the store
// must not be used through this variable afterwards.
void AddOwned(CertStoreTable *table, const char *name, CertStoreInterface **store) {
    CertStoreTable_Add(table, name, false, *store);
    CertStoreInterface_Release(store);
}

// The missing defaults; the caller holds the record's lock exclusively.
void MakeDefaults(Auth *auth) {
    // Each pointer is tested on its own, so a repeated start keeps what exists. The list comes
    // before the certificate table because "app" is an interface on that list.
    if (auth->appStore == nullptr)
        auth->appStore = CertStoreList_Create();
    if (auth->keyStores == nullptr)
        CertStoreTable_Create(&auth->keyStores);
    if (auth->certStores != nullptr)
        return;
    CertStoreTable_Create(&auth->certStores);
    CertStoreInterface *app = CertStoreList_GetInterface(auth->appStore);
    AddOwned(auth->certStores, "app", &app);
    CertStorePlatform *platform = CertStorePlatform_Create();
    CertStoreInterface *platformStore = CertStorePlatform_GetInterface(platform);
    CertStorePlatform_Release(&platform);
    // Must precede AddOwned, which gives up this reference. The "app" list therefore starts with
    // the platform store as its only member, until Auth_SetAppStores replaces its content.
    CertStoreList_Add(auth->appStore, platformStore);
    AddOwned(auth->certStores, "platform", &platformStore);
    CertStoreInterface *null = NewNullStore();
    AddOwned(auth->certStores, "null", &null);
}

// Frees everything; the caller holds the record's lock exclusively (or is the record's destructor).
void ReleaseAll(Auth *auth) {
    // Runs from Auth_Stop and again from the destructor, hence the test before each release.
    if (auth->certStores != nullptr)
        CertStoreTable_Release(&auth->certStores);
    if (auth->keyStores != nullptr)
        CertStoreTable_Release(&auth->keyStores);
    if (auth->appStore != nullptr)
        CertStoreList_Release(&auth->appStore);
}

// A null table, as after Auth_Stop, counts as not finding the name.
CertStoreInterface *FindIn(CertStoreTable *table, std::string_view name) {
    return table != nullptr ? CertStoreTable_Find(table, name) : nullptr;
}

// Fills the vector, whose size the caller has set. One read may deliver less than asked, so it
// continues after what has arrived; an error or an early end of the file fails.
bool ReadWhole(File *file, std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        int32_t n = 0;
        if (!File_Read(file, bytes.data() + done, static_cast<uint32_t>(bytes.size() - done), &n) || n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The result starts as false and only the chain check can make it true, so a file that cannot be
// opened, read or decoded is refused.
bool CertificateFileTrusted(CertStoreInterface *store, const char *path) {
    File *file = File_Create();
    bool trusted = false;
    if (File_Open(file, path, FileMode_Read | FileMode_ShareRead)) {
        const int64_t size = File_GetLength(file);
        if (size < 1 || size > kMaxCertificateFileSize) {
            LOG_ERROR("Invalid size for file [%s] (%lli)", path, static_cast<long long>(size));
        } else {
            std::vector<uint8_t> bytes(static_cast<size_t>(size));
            if (ReadWhole(file, bytes)) {
                X509 *certificate = X509_Create();
                if (X509_FromDer(certificate, bytes.data(), bytes.size())) {
                    // The list offers no issuer: the store must trust the certificate itself or know its issuers.
                    X509List *list = X509List_Create();
                    trusted = X509List_VerifyChain(list, certificate, store);
                    X509List_Free(&list);
                }
                X509_Delete(certificate);
            }
        }
    }
    File_Release(&file);
    if (!trusted)
        LOG_DEBUG("Certificate file validation (%s) failed", path);
    return trusted;
}

// While authentication is off a check passes unasked, with a line naming what it skipped.
bool SkippedWhileOff(const char *what, const char *path) {
    if (Authenticate_Enabled())
        return false;
    LOG_DEBUG("Skipping %s authentication (%s)", what, path);
    return true;
}

} // namespace

// Runs at program exit, when the static record is destroyed, and takes no lock.
Auth::~Auth() {
    ReleaseAll(this);
}

Auth *Auth_Get() {
    // Initialisation of a local static runs once even with concurrent first calls, so nobody
    // receives the record before its defaults exist.
    static Auth *const auth = [] {
        static Auth record;
        std::unique_lock hold(record.lock);
        MakeDefaults(&record);
        return &record;
    }();
    return auth;
}

// The first Auth_Get has already made the defaults, so this matters after Auth_Stop. Stores added
// by name before the stop are not restored.
bool Auth_Start() {
    Auth *auth = Auth_Get();
    std::unique_lock hold(auth->lock);
    MakeDefaults(auth);
    return true;
}

bool Auth_Stop() {
    Auth *auth = Auth_Get();
    // Waits until running lookups have left their shared lock, so no table is released under them.
    std::unique_lock hold(auth->lock);
    ReleaseAll(auth);
    return true;
}

// Null for an unknown name, without a log line; Auth_GetCertStore is the variant that always
// returns a store.
CertStoreInterface *Auth_FindCertStore(std::string_view name) {
    Auth *auth = Auth_Get();
    std::shared_lock hold(auth->lock);
    return FindIn(auth->certStores, name);
}

CertStoreInterface *Auth_GetCertStore(std::string_view name) {
    Auth *auth = Auth_Get();
    std::shared_lock hold(auth->lock);
    if (CertStoreInterface *store = FindIn(auth->certStores, name))
        return store;
    LOG_ERROR("Unable to find certificate store (%.*s)", static_cast<int>(name.size()), name.data());
    // Falls back to the registered "null" store, or to a fresh one when the tables are gone, so
    // callers need no null test.
    if (CertStoreInterface *null = FindIn(auth->certStores, "null"))
        return null;
    return NewNullStore();
}

CertStoreInterface *Auth_GetKeyStore(std::string_view name) {
    Auth *auth = Auth_Get();
    std::shared_lock hold(auth->lock);
    if (CertStoreInterface *store = FindIn(auth->keyStores, name))
        return store;
    // The configuration registers its key stores with the certificate stores; without this look the key store table,
    // to which nothing adds, would make every check against a configured key store fail.
    if (CertStoreInterface *store = FindIn(auth->certStores, name))
        return store;
    LOG_DEBUG("Unable to find key store (%.*s)", static_cast<int>(name.size()), name.data());
    return NewNullStore();
}

// Receives a copy of the pointer, so the caller's own variable is not cleared and must not be used
// again.
void Auth_ReleaseCertStore(CertStoreInterface *store) {
    CHECK_POINTER(store);
    CertStoreInterface_Release(&store);
}

// The table takes its own reference and the caller keeps and releases its own. False while the
// tables are stopped.
bool Auth_AddCertStore(const char *name, CertStoreInterface *store) {
    CHECK_POINTER(name);
    CHECK_POINTER(store);
    Auth *auth = Auth_Get();
    std::shared_lock hold(auth->lock);
    return auth->certStores != nullptr && CertStoreTable_Add(auth->certStores, name, false, store);
}

bool Auth_SetAppStores(const std::string_view *names, size_t count) {
    CHECK_ASSERT(names != nullptr || count == 0, "Pointer is NULL");
    Auth *auth = Auth_Get();
    std::shared_lock hold(auth->lock);
    if (auth->appStore == nullptr || auth->certStores == nullptr)
        return false;
    // The new names replace the old list, so a count of 0 leaves it empty and returns true.
    CertStoreList_Clear(auth->appStore);
    bool all = true;
    for (size_t i = 0; i < count; i++) {
        CertStoreInterface *store = FindIn(auth->certStores, names[i]);
        if (store == nullptr) {
            LOG_ERROR("Unable to find certificate store (%.*s)", static_cast<int>(names[i].size()), names[i].data());
            // An unknown name does not stop the loop: with "platform" and an unregistered name,
            // the list gets the platform store and the result is false.
            all = false;
            continue;
        }
        // "app" inside itself would make every question loop.
        if (names[i] != "app")
            CertStoreList_Add(auth->appStore, store);
        // Drops the reference from the lookup, also for "app", which was not added.
        CertStoreInterface_Release(&store);
    }
    return all;
}

bool Auth_ValidateLibrary(CertStoreInterface *store, const char *path) {
    CHECK_POINTER(store);
    CHECK_POINTER(path);
    // With authentication off the answer is true without the file being looked at.
    if (SkippedWhileOff("library", path))
        return true;
    const bool valid = VersionInfo_VerifySignature(store, path);
    if (!valid)
        LOG_DEBUG("Library validation failed (%s)", path);
    return valid;
}

bool Auth_ValidateFile(CertStoreInterface *store, const char *path) {
    CHECK_POINTER(store);
    CHECK_POINTER(path);
    if (SkippedWhileOff("certificate", path))
        return true;
    return CertificateFileTrusted(store, path);
}

// Checks the file against a temporary list holding just the named store. The record's lock is free
// again once Auth_GetKeyStore returns, so a slow check does not hold up a start or stop. An
// unknown name yields a null store, not a null pointer, so no test is needed.
bool Auth_ValidateFileWithStore(const char *keyStoreName, const char *path) {
    CHECK_POINTER(keyStoreName);
    CHECK_POINTER(path);
    CertStoreInterface *keyStore = Auth_GetKeyStore(keyStoreName);
    CertStoreList *list = CertStoreList_Create();
    CertStoreList_Add(list, keyStore);
    CertStoreInterface *listStore = CertStoreList_GetInterface(list);
    const bool valid = Auth_ValidateFile(listStore, path);
    CertStoreInterface_Release(&listStore);
    CertStoreList_Release(&list);
    CertStoreInterface_Release(&keyStore);
    return valid;
}
