// Version-information macros and the data store as page scripts see it: the version values of an executable and
// its data store, on top of the platform's version-value reader and the data-store reader.
#pragma once

#include <string>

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
