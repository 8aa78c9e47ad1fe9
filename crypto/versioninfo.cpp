// Version-information macros and the data store in Base64. The argument of a macro names the executable to read;
// without one the default module answers.
#include "crypto/versioninfo.h"

#include "core/base64.h"
#include "core/check.h"
#include "core/file.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/version.h"
#include "crypto/datastore.h"
#include "crypto/elffile.h"
#include "crypto/machofile.h"
#include "crypto/pefile.h"

#include <cstring>
#include <optional>

namespace {

struct ValueMacro {
    const char *macro;
    const char *value;
};

constexpr ValueMacro kValueMacros[] = {
    {"productVersion", "productVersion"},
    {"fileVersion", "fileVersion"},
    {"companyName", "companyName"},
    {"productName", "productName"},
};

// "copyright" is matched on its first 9 bytes, so longer names that begin with it answer too.
constexpr const char *kCopyrightMacro = "copyright";
constexpr const char *kCopyrightValue = "legalCopyright";

// Adds to what the string already holds and leaves it unchanged when the value is missing.
bool AppendValue(const char *argument, const char *valueName, std::string &value) {
    std::optional<std::string> found = VersionInfo_GetValue(argument != nullptr ? argument : "", valueName);
    if (!found)
        return false;
    value += *found;
    return true;
}

} // namespace

bool VersionInfo_MacroProvider(const char *name, char *argument, std::string &value) {
    CHECK_POINTER(name);
    for (const ValueMacro &macro : kValueMacros) {
        if (Str_EqualNoCase(name, macro.macro))
            return AppendValue(argument, macro.value, value);
    }
    if (Str_StartsWithNoCase(name, kCopyrightMacro))
        return AppendValue(argument, kCopyrightValue, value);
    if (Str_EqualNoCase(name, "dataStore") || Str_EqualNoCase(name, "fileDataStore")) {
        // Without an argument the macro still counts as answered, with nothing appended.
        if (argument != nullptr && argument[0] != 0) {
            std::vector<uint8_t> bytes = DataStore_Read(argument);
            // The bytes go in raw and with their size, unlike the Base64 functions below, so zero
            // bytes inside the data store are kept.
            value.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        }
        return true;
    }
    return false;
}

std::string Platform_ReadDataStoreBase64(const char *path) {
    std::vector<uint8_t> bytes = DataStore_Read(path);
    return Base64_Encode(std::span<const uint8_t>(bytes.data(), bytes.size()));
}

std::string Platform_ReadOwnDataStoreBase64() {
    return Platform_ReadDataStoreBase64(nullptr);
}

bool VersionInfo_RequiresAdministrator(const char *path) {
    CHECK_POINTER(path);
    std::string manifest;
    if (!PeFile_ReadManifest(path, &manifest))
        return false;
    // Cuts the text at its first NUL byte, so a match behind it does not count. The size bounds
    // the scan, and a manifest without a NUL byte keeps its full length.
    manifest.resize(strnlen(manifest.data(), manifest.size()));
    return manifest.find("requireAdministrator") != std::string::npos;
}

bool VersionInfo_IsExecutable(const char *path) {
    CHECK_POINTER(path);
    return File_Exists(path) &&
           (PeFile_IsPe(path) || MachOFile_IsMachO(path) || MachOFile_IsPkg(path) || ElfFile_IsElf(path));
}

bool VersionInfo_HasSignature(const char *path) {
    CHECK_POINTER(path);
    if (!File_Exists(path))
        return false;
    return PeFile_HasSignature(path) || MachOFile_HasSignature(path) || ElfFile_HasSignature(path);
}

bool VersionInfo_VerifySignature(CertStoreInterface *store, const char *path) {
    CHECK_POINTER(store);
    CHECK_POINTER(path);
    if (!File_Exists(path))
        return false;
    // The first format that recognises the file decides: when its verifier returns false, the
    // later formats are not tried.
    if (PeFile_IsPe(path))
        return PeFile_VerifySignature(store, path);
    if (MachOFile_IsMachO(path))
        return MachOFile_VerifySignature(store, path);
    if (MachOFile_IsPkg(path))
        return MachOFile_VerifyPkg(store, path);
    // ELF files carry an appended signature of their own; an unsigned one is refused like any other unsigned file.
    if (ElfFile_IsElf(path))
        return ElfFile_VerifySignature(store, path);
    return false;
}
