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

// True when the path exists and is a PE image, a Mach-O file, an installer package (xar) or an ELF file.
bool VersionInfo_IsExecutable(const char *path);

// True when the file carries an embedded signature: a PE image's first certificate-table entry, a Mach-O code
// signature's CMS blob or an ELF file's appended signature; installer packages never count as signed here.
bool VersionInfo_HasSignature(const char *path);

// Whether the file's embedded signature verifies against the store: Authenticode for a PE image, the code signature
// of a Mach-O file, the xar signature and checksums of a package, the appended signature of an ELF file; false for
// a missing path, an unsigned file and every other kind.
bool VersionInfo_VerifySignature(CertStoreInterface *store, const char *path);
