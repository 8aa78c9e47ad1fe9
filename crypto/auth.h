// The process-wide authentication settings: the named certificate stores that documents, libraries, files and servers
// are judged against ("app", "platform" and "null" always present), the named key stores, and the library and
// certificate file checks built on them. Every check reads the authentication switch when it runs.
#pragma once

#include <string_view>

struct CertStoreInterface;

// The process-wide record (opaque), built on first use with the default stores; safe against concurrent first use.
struct Auth;
Auth *Auth_Get();

// Makes whichever default store or table is missing (a second call leaves the existing ones in place); true.
bool Auth_Start();
// Releases both tables and the "app" store; lookups until the next Auth_Start find nothing. True.
bool Auth_Stop();

// A new reference to the named certificate store; for a name not in the table an ERROR line and the "null" store
// (a fresh null store while the settings are stopped).
CertStoreInterface *Auth_GetCertStore(std::string_view name);
// A new reference to the named certificate store, or null without a log line when the name is not in the table.
CertStoreInterface *Auth_FindCertStore(std::string_view name);
// A new reference to the named key store, looked for in the key store table and then in the certificate store table,
// where the configuration puts its key stores; for a name in neither a DEBUG line and a fresh null store.
CertStoreInterface *Auth_GetKeyStore(std::string_view name);
// Gives back one reference of a lookup; a null store is fatal.
void Auth_ReleaseCertStore(CertStoreInterface *store);

// Adds a store of the configuration to the certificate store table under the name with a reference of its own; false
// when the name is taken (the first store stays) or the settings are stopped. Null name or store is fatal.
bool Auth_AddCertStore(const char *name, CertStoreInterface *store);
// Empties the "app" store and fills it with the named stores of the table in order; false when a name is not in the
// table (it is skipped, with the ERROR line of Auth_GetCertStore) or the settings are stopped.
bool Auth_SetAppStores(const std::string_view *names, size_t count);

// Whether the library at the path carries a signature that the store trusts; with the switch off a DEBUG line and
// true. On failure a DEBUG line and false. A null store or path is fatal.
bool Auth_ValidateLibrary(CertStoreInterface *store, const char *path);
// Whether the file at the path holds one DER certificate that the store trusts; with the switch off a DEBUG line
// and true. A missing, empty (ERROR line) or larger than 2 GiB file, a short read, a parse failure or an untrusted
// certificate: a DEBUG line and false. A null store or path is fatal.
bool Auth_ValidateFile(CertStoreInterface *store, const char *path);
// Auth_ValidateFile against a list store holding the named key store (Auth_GetKeyStore, so an unknown name trusts
// nothing). A null name or path is fatal.
bool Auth_ValidateFileWithStore(const char *keyStoreName, const char *path);
