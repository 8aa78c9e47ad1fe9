// The version values of executables: the program's own (company, product, version, default command line, ...) and
// those of any executable file, looked up without regard to the case of their names.
#pragma once

#include <map>
#include <optional>
#include <string>

// The values are a JSON object in the ELF section ".version.json" of the executable, added when it is built.

// Orders names byte by byte after upper-casing ASCII letters; a prefix comes first.
struct VersionInfoNameLess {
    bool operator()(const std::string &a, const std::string &b) const;
};
typedef std::map<std::string, std::string, VersionInfoNameLess> VersionInfoValues;

// The version values of an executable file; empty for a folder, a file without values or a missing file.
VersionInfoValues VersionInfo_Load(const char *path);
// The named value of the executable at the path (null or empty path: the default module); nothing when missing.
std::optional<std::string> VersionInfo_GetValue(const char *path, const char *name);
// "commandLine", "companyName", "productName", "productVersion", "fileVersion", "legalCopyright" of a file.
std::optional<std::string> VersionInfo_GetCommandLine(const char *path);
std::optional<std::string> VersionInfo_GetCompanyName(const char *path);
std::optional<std::string> VersionInfo_GetProductName(const char *path);
std::optional<std::string> VersionInfo_GetProductVersion(const char *path);
std::optional<std::string> VersionInfo_GetFileVersion(const char *path);
std::optional<std::string> VersionInfo_GetLegalNotice(const char *path);
// The named value of the default module. Name required.
std::optional<std::string> VersionInfo_GetOwnValue(const char *name);
// The default module's path (the program until VersionInfo_SetModulePath names another file).
std::string VersionInfo_GetOwnModulePath();
// Makes the file the default module and loads its values; the same path changes nothing. Call at start only.
void VersionInfo_SetModulePath(const char *path);

// The executable formats are parsed in the crypto tier, which fills this table at start; until then no file has
// version values and none asks for administrator rights.
struct ExecutableFileOps {
    // Reads a PE image's version resource into the values; false (nothing read) when the file is not a PE image.
    bool (*readPeVersion)(const char *path, VersionInfoValues *values);
    // The text of an ELF file's ".version.json" section; false when the file has none.
    bool (*readElfVersionJson)(const char *path, std::string *json);
    // Whether the executable's manifest asks for administrator rights.
    bool (*requiresAdministrator)(const char *path);
};
// Installs the table (kept, not copied); true.
bool VersionInfo_SetFileOps(const ExecutableFileOps *ops);
// The installed table; null before one is installed.
const ExecutableFileOps *VersionInfo_GetFileOps();
