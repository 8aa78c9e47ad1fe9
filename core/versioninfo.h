// Version-information macros and the data store as page scripts see it: the version values of an executable and
// its data store, on top of the platform's version-value reader and the data-store reader.
#pragma once

#include <string>

struct CertStoreInterface;

// The macro functions productVersion, fileVersion, companyName, productName, copyright (its first 9 bytes),
// dataStore and fileDataStore, appended to `value`; false for another name or a missing version value.
bool VersionInfo_MacroProvider(const char *name, char *argument, std::string &value);

// The data store of the executable at the path (null: the default module) in Base64; empty when there is none.
std::string Platform_ReadDataStoreBase64(const char *path);

// The default module's data store in Base64; empty when there is none.
std::string Platform_ReadOwnDataStoreBase64();

// Whether the executable's manifest asks for administrator rights ("requireAdministrator" anywhere before its
// first NUL byte); false for files without a manifest, and always for ELF files.
bool VersionInfo_RequiresAdministrator(const char *path);

// True when the path exists and is a PE image or an ELF file.
bool VersionInfo_IsExecutable(const char *path);

// True when the file carries an embedded signature: an ELF file with an appended signature; false otherwise.
bool VersionInfo_HasSignature(const char *path);

// Whether the file's embedded signature verifies against the store: an ELF file's appended signature; false for a
// missing path, an unsigned ELF file and every other kind.
bool VersionInfo_VerifySignature(CertStoreInterface *store, const char *path);
