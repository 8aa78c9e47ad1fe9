// Stored credentials: the size limit, the buffer forms and the web credential names, over either the platform's
// secret store or a store in memory that tests choose.
#include "core/credentials.h"

#include "core/check.h"
#include "core/credentials_internal.h"
#include "core/log.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

namespace {

// Reads and writes all end in Platform_ReadCredential and Platform_WriteCredential, which look at
// g_backend and go either to the SecretStore functions or to one process-wide map guarded by its
// mutex. The web functions compose a target string for each access type and pass it to those two,
// so a web credential is an ordinary credential under a built name. The buffer forms do the same
// lookup and then copy the result out through CopyToBuffers.
constexpr const char *kWebTargetPrefix = "qorv.webget:";

// Loaded once per read or write without a lock, so a call already running when the backend changes
// finishes on the store it saw.
std::atomic<int> g_backend{CredentialBackend_SecretService};

struct MemoryStore {
    std::mutex lock;
    std::map<std::string, std::pair<std::string, std::string>> items;
};

// Built on first use, so a run that stays with the secret store never creates the map.
MemoryStore &Memory() {
    static MemoryStore store;
    return store;
}

// The cut counts bytes: "abcdef" into a size of 4 gives "abc" and the terminator, and a multi-byte
// character may be split. Size 0 must return early, since size - 1 would wrap to a huge value.
void CopyCut(char *buffer, size_t size, const std::string &text) {
    if (size == 0)
        return;
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(buffer, text.data(), n);
    buffer[n] = 0;
}

} // namespace

void Platform_SetCredentialBackend(CredentialBackend backend) {
    if (backend == CredentialBackend_Memory) {
        std::lock_guard<std::mutex> guard(Memory().lock);
        // Emptied before g_backend is set, so a call that sees the switch to memory does not find
        // items of an earlier use.
        Memory().items.clear();
    }
    g_backend = backend;
}

bool Platform_WriteCredential(const char *target, const char *user, const char *password) {
    CHECK_POINTER(target);
    const bool memory = g_backend == CredentialBackend_Memory;
    if (user == nullptr || password == nullptr) {
        if (!memory)
            return SecretStore_Delete(target);
        std::lock_guard<std::mutex> guard(Memory().lock);
        return Memory().items.erase(target) > 0;
    }
    // Refused before the store is touched, so that the target's old credential stays.
    const size_t length = strlen(password);
    // Counts the bytes before the terminator: 2560 pass, 2561 are refused. The user name has no
    // such limit here.
    if (length > CREDENTIAL_MAX_SECRET_SIZE) {
        LOG_ERROR("Credential blob size exceeds maximum size allowed (%lu > %d)", (unsigned long)length,
                  (int)CREDENTIAL_MAX_SECRET_SIZE);
        return false;
    }
    if (!memory)
        return SecretStore_Write(target, user, password);
    std::lock_guard<std::mutex> guard(Memory().lock);
    Memory().items[target] = {user, password};
    return true;
}

std::optional<std::pair<std::string, std::string>> Platform_ReadCredential(const char *target) {
    CHECK_POINTER(target);
    if (g_backend != CredentialBackend_Memory)
        return SecretStore_Read(target);
    std::lock_guard<std::mutex> guard(Memory().lock);
    auto found = Memory().items.find(target);
    if (found == Memory().items.end())
        return std::nullopt;
    // The pair is copied into the result before the guard releases the lock, so the caller holds
    // nothing that points into the map.
    return found->second;
}

namespace {

// The targets an access type stands for: the pairs of 0 and 1, else the one of its own.
std::vector<int32_t> WebAccessTypes(int32_t accessType) {
    if (accessType == 0)
        return {2, 3};
    if (accessType == 1)
        return {4, 5};
    return {accessType};
}

// Without a credential the buffers stay untouched. A size of 0 skips that buffer but not the other
// one, so a password can be copied although the result is false.
bool CopyToBuffers(const std::optional<std::pair<std::string, std::string>> &credential, char *user, size_t userSize,
                   char *password, size_t passwordSize) {
    if (!credential)
        return false;
    if (userSize > 0)
        CHECK_POINTER(user);
    CopyCut(user, userSize, credential->first);
    if (passwordSize > 0) {
        CHECK_POINTER(password);
        CopyCut(password, passwordSize, credential->second);
    }
    return userSize > 0 && passwordSize > 0;
}

} // namespace

bool Platform_ReadCredentialToBuffers(const char *target, char *user, size_t userSize, char *password,
                                      size_t passwordSize) {
    return CopyToBuffers(Platform_ReadCredential(target), user, userSize, password, passwordSize);
}

std::string Platform_GetWebCredentialTarget(int32_t accessType, const char *host, const char *realm) {
    CHECK_POINTER(host);
    std::string target = kWebTargetPrefix;
    target += host;
    if (realm != nullptr && realm[0] != 0) {
        target += ':';
        target += realm;
    }
    char type[16];
    // The mask keeps the suffix at four hex digits: 2 gives ":0002" and -1 gives ":ffff".
    snprintf(type, sizeof type, ":%04x", static_cast<unsigned>(accessType) & 0xFFFFu);
    return target + type;
}

std::optional<std::pair<std::string, std::string>> Platform_ReadWebCredential(int32_t accessType, const char *host,
                                                                              const char *realm) {
    CHECK_POINTER(host);
    for (int32_t type : WebAccessTypes(accessType)) {
        // Tests only whether a credential exists, so one with an empty user and password also ends
        // the search.
        if (auto credential = Platform_ReadCredential(Platform_GetWebCredentialTarget(type, host, realm).c_str()))
            return credential;
    }
    return std::nullopt;
}

bool Platform_StoreWebCredential(int32_t accessType, const char *host, const char *realm, const char *user,
                                 const char *password) {
    CHECK_POINTER(host);
    bool stored = false;
    for (int32_t type : WebAccessTypes(accessType))
        stored = Platform_WriteCredential(Platform_GetWebCredentialTarget(type, host, realm).c_str(), user, password) ||
                 stored;
    return stored;
}

bool Platform_ReadWebCredentialToBuffers(int32_t accessType, const char *host, const char *realm, char *user,
                                         size_t userSize, char *password, size_t passwordSize) {
    return CopyToBuffers(Platform_ReadWebCredential(accessType, host, realm), user, userSize, password, passwordSize);
}
