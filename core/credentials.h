// Stored credentials: user names and passwords that the user or a page chose to remember, kept by the desktop's
// secret store under this program's own schema, so that no other program's secrets can be reached through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

// The largest password the store keeps, in bytes.
constexpr size_t CREDENTIAL_MAX_SECRET_SIZE = 2560;

// Where credentials are kept: the session's Secret Service, or a store in this process's memory (for tests).
enum CredentialBackend {
    CredentialBackend_SecretService = 0,
    CredentialBackend_Memory = 1,
};

// Chooses the store for all later calls; the memory store starts empty each time it is chosen.
void Platform_SetCredentialBackend(CredentialBackend backend);

// With user and password stores (creates or replaces) the target's credential, else deletes it. False when the
// password is over CREDENTIAL_MAX_SECRET_SIZE (logged; the old credential stays), the store is unavailable, or there
// was nothing to delete. A null target is fatal.
bool Platform_WriteCredential(const char *target, const char *user, const char *password);

// The target's user name and password; empty when there is none or the store is unavailable. A null target is fatal.
std::optional<std::pair<std::string, std::string>> Platform_ReadCredential(const char *target);

// Copies the target's user name and password into the buffers, each cut to its size less one and terminated; true
// when the credential exists and both sizes are above 0.
bool Platform_ReadCredentialToBuffers(const char *target, char *user, size_t userSize, char *password,
                                      size_t passwordSize);

// The stored name of a web server's or proxy's credential: "qorv.webget:" host, then ":" realm when there is one,
// then ":%04x" with the access type. A null host is fatal.
std::string Platform_GetWebCredentialTarget(int32_t accessType, const char *host, const char *realm);

// The web credential of that access type, host and realm. The access types 0 and 1 stand for the pairs 2 and 3, and
// 4 and 5: the first of the pair that holds a credential answers. Empty when none is stored. A null host is fatal.
std::optional<std::pair<std::string, std::string>> Platform_ReadWebCredential(int32_t accessType, const char *host,
                                                                              const char *realm);

// Stores the web credential (a null user or password deletes it); the access types 0 and 1 write both targets of
// their pair and succeed when either write did. A null host is fatal.
bool Platform_StoreWebCredential(int32_t accessType, const char *host, const char *realm, const char *user,
                                 const char *password);

// Platform_ReadCredentialToBuffers for the web credential that Platform_ReadWebCredential finds.
bool Platform_ReadWebCredentialToBuffers(int32_t accessType, const char *host, const char *realm, char *user,
                                         size_t userSize, char *password, size_t passwordSize);
