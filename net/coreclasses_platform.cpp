// The script classes XJQ.Platform and XJQ.FileSystem: machine, user, environment, credential, process, shortcut and
// file-system services for pages, one method a row, selected by method hash.
#include "core/clocks.h"
#include "core/credentials.h"
#include "core/file.h"
#include "core/machinefacts.h"
#include "core/platform-access.h"
#include "core/platform-machine.h"
#include "core/platform-process.h"
#include "core/platform-shortcut.h"
#include "core/platform.h"
#include "crypto/auth.h"
#include "crypto/versioninfo.h"
#include "net/coreclasses_internal.h"

#include <cstring>
#include <iterator>
#include <string>

namespace {

// The size of each of the user name and password buffers a credential is read into.
constexpr size_t kCredentialBufferSize = 8192;

// Reads a credential through the reader into two buffers and answers: the flag, "username" and "password" (empty
// when none was found). The password buffer is wiped once copied into the answer.
template <typename Reader> bool ReturnCredential(const ScriptCall &call, Reader read) {
    // Both strings are created at full length, not just reserved, so the reader may write anywhere
    // in the 8192 characters through data().
    std::string user(kCredentialBufferSize, '\0');
    std::string password(kCredentialBufferSize, '\0');
    // The reader gets bare pointers. Its lambda must pass kCredentialBufferSize as the length of
    // both buffers, or the service would be told a size that differs from the real one.
    const bool found = read(user.data(), password.data());
    if (!found) {
        // A reader that fails may have written part of a text; a zero in the first place makes
        // both read as empty below.
        user[0] = '\0';
        password[0] = '\0';
    }
    // A credential that was not found is still a completed call: the flag goes into the answer and
    // the function returns true either way.
    call.Return(found);
    // c_str() makes the length end at the first zero. Passing the string itself would send its
    // full size: "user1" would go out as 8192 characters instead of 5.
    call.Extra("username", user.c_str());
    call.Extra("password", password.c_str());
    std::memset(password.data(), 0, password.size());
    return true;
}

// Rows are in ascending order of hash, and a new one belongs in its place. These services take no
// instance, so a simple row is a PlainMethod or TextMethod and its answer's type follows the
// service's return type.
const ScriptMethodEntry kPlatformMethods[] = {
    {"access", 0x06692b54,
     [](const ScriptCall &c) {
         const char *path = nullptr;
         int32_t permissions = 0;
         bool recurse = false;
         if (!c.Text("path", &path) || !c.Int32("permissions", &permissions) || !c.Flag("recurse", &recurse))
             return false;
         // The request offers a signed number, while the service takes an unsigned mask. The cast
         // keeps the bits, so -1 arrives as 0xffffffff.
         return c.Return(Platform_CheckFileAccess(path, static_cast<uint32_t>(permissions), recurse));
     }},
    {"formatHttpDate", 0x07bfa61d,
     [](const ScriptCall &c) {
         double date = 0;
         if (!c.Real("date", &date))
             return false;
         std::string text;
         // A date that cannot be formatted gives an empty text, not a failed call; clearing drops
         // whatever the formatter may have left behind.
         if (!Time_Format(date, TIME_FORMAT_HTTP, &text))
             text.clear();
         return c.ReturnText(text);
     }},
    {"urlOpen", 0x1c12e5f2, [](const ScriptCall &c) { return TextMethod<Platform_OpenUrl>(c, "url"); }},
    {"getUserLanguage", 0x1ed34f4b, PlainMethod<Platform_GetLanguageName>},
    {"getCredential", 0x2b56d600,
     [](const ScriptCall &c) {
         const char *target = nullptr;
         if (!c.Text("target", &target))
             return false;
         // The lambda captures target by reference, which holds because ReturnCredential calls it
         // before returning and does not keep it.
         return ReturnCredential(c, [&](char *user, char *password) {
             return Platform_ReadCredentialToBuffers(target, user, kCredentialBufferSize, password,
                                                     kCredentialBufferSize);
         });
     }},
    {"unsetEnvironmentVariable", 0x34fa6b67,
     [](const ScriptCall &c) { return TextMethod<Platform_UnsetEnvironmentVariable>(c, "name"); }},
    {"getCurrentProcessId", 0x3b3065f7, PlainMethod<Platform_GetProcessId>},
    {"getProcessPath", 0x3bef935b,
     [](const ScriptCall &c) {
         int32_t id = 0;
         if (!c.Int32("id", &id))
             return false;
         // The sign is tested before the cast, as -1 would otherwise become process 4294967295.
         // Zero and negative ids answer an empty text without asking the service. The temporary
         // string lives until the end of the statement, long enough for ReturnText to read it.
         return c.ReturnText(id > 0 ? Platform_GetProcessImageName(static_cast<uint32_t>(id)) : std::string());
     }},
    {"getDataStore", 0x453a06f7, PlainMethod<Platform_ReadOwnDataStoreBase64>},
    {"getBitness", 0x4699d37b,
     [](const ScriptCall &c) {
         // Starts at zero so the answer is defined even if the service stores nothing; its result
         // is not tested.
         int bits = 0;
         Platform_GetNativeBits(&bits);
         return c.ReturnInt(bits);
     }},
    {"findWindow", 0x48a1ac89,
     [](const ScriptCall &c) {
         const char *caption = nullptr;
         const char *className = nullptr;
         bool visibleOnly = false;
         if (!c.Text("caption", &caption) || !c.Text("className", &className) ||
             !c.Flag("searchOnlyVisible", &visibleOnly))
             return false;
         // The page learns only whether a window matched; the handle itself stays on this side.
         // All three arguments have to be present, even for a search meant to use just one of
         // them.
         return c.Return(Platform_FindWindow(caption, className, visibleOnly, 0) != 0);
     }},
    {"removeWebCredential", 0x4a734581,
     [](const ScriptCall &c) {
         int32_t accessType = 0;
         const char *host = nullptr;
         const char *realm = nullptr;
         if (!c.Int32("accessType", &accessType) || !c.Text("host", &host) || !c.Text("realm", &realm))
             return false;
         // Removal uses the same service as setWebCredential; the null user name and password are
         // what set it apart, so keep them null and do not turn them into empty texts.
         return c.Return(Platform_StoreWebCredential(accessType, host, realm, nullptr, nullptr));
     }},
    {"authenticateFile", 0x4ad55b1c,
     [](const ScriptCall &c) { return TwoTextMethod<Auth_ValidateFileWithStore>(c, "certStoreName", "path"); }},
    {"getUserName", 0x4cd17bcc, PlainMethod<Platform_GetUserName>},
    {"getName", 0x58437bd7, PlainMethod<Platform_GetOSName>},
    {"getShortName", 0x59fc4220, PlainMethod<Platform_GetSystemShortName>},
    {"setCredential", 0x5fe81a4c,
     [](const ScriptCall &c) {
         const char *target = nullptr;
         const char *user = nullptr;
         const char *password = nullptr;
         if (!c.Text("target", &target) || !c.Text("username", &user) || !c.Text("password", &password))
             return false;
         // removeCredential calls this same service with nulls for the user name and password.
         // Here both are required arguments, so a call that leaves one out is refused before the
         // service is reached.
         return c.Return(Platform_WriteCredential(target, user, password));
     }},
    {"getEnvironmentVariable", 0x6f5a6d98,
     [](const ScriptCall &c) { return TextMethod<Platform_GetEnvironmentVariable>(c, "name"); }},
    {"killProcess", 0x73eb7a99,
     [](const ScriptCall &c) {
         int32_t id = 0;
         int32_t exitCode = 0;
         if (!c.Int32("id", &id) || !c.Int32("exitCode", &exitCode))
             return false;
         // An id of 0 or below answers false without reaching the service, and the && has to come
         // first for that. The exit code may be negative: -1 is passed on as 0xffffffff.
         return c.Return(id > 0 &&
                         Platform_TerminateProcessById(static_cast<uint32_t>(id), static_cast<uint32_t>(exitCode)));
     }},
    {"createShortcut", 0x81fe2bb0,
     [](const ScriptCall &c) {
         const char *executable = nullptr;
         const char *parameter = nullptr;
         int32_t iconId = 0;
         const char *location = nullptr;
         const char *description = nullptr;
         const char *iconLocation = nullptr;
         int32_t flags = 0;
         // The arguments are read in the order the service takes them. Five of the seven are plain
         // text pointers, so two exchanged names would still compile and produce a wrong shortcut.
         // A refusal at any point leaves nothing created.
         if (!c.Text("executable", &executable) || !c.Text("parameter", &parameter) || !c.Int32("iconId", &iconId) ||
             !c.Text("location", &location) || !c.Text("description", &description) ||
             !c.Text("iconLocation", &iconLocation) || !c.Int32("flags", &flags))
             return false;
         return c.Return(Platform_CreateShortcut(executable, parameter, iconId, location, description, iconLocation,
                                                 static_cast<uint32_t>(flags)));
     }},
    {"getModuleDistribution", 0x88508404, PlainMethod<Platform_GetModuleDist>},
    {"removeCredential", 0x943cbedd,
     [](const ScriptCall &c) {
         const char *target = nullptr;
         // Null for both user name and password asks the shared write service for removal; the
         // target alone names the entry.
         return c.Text("target", &target) && c.Return(Platform_WriteCredential(target, nullptr, nullptr));
     }},
    {"setEnvironmentVariable", 0x9a0cb4d9,
     [](const ScriptCall &c) { return TwoTextMethod<Platform_SetEnvironmentVariable>(c, "name", "value"); }},
    {"terminateProcess", 0xbc7fc4f0,
     [](const ScriptCall &c) {
         int32_t id = 0;
         if (!c.Int32("id", &id))
             return false;
         // Despite its name this row works on the windows of the process, while killProcess is the
         // one that ends it by id with an exit code. The id is tested before the cast for the same
         // reason as there.
         return c.Return(id > 0 && Platform_CloseProcessWindows(static_cast<uint32_t>(id)));
     }},
    {"reboot", 0xc153848c, PlainMethod<Platform_RebootSystem>},
    {"preventSystemSleep", 0xcd62c621,
     [](const ScriptCall &c) {
         bool prevent = false;
         // One method serves both directions: true asks for the system to be kept awake and false
         // withdraws that. The answer is the service's own bool, not an echo of the flag.
         return c.Flag("prevent", &prevent) && c.Return(Platform_SetKeepAwake(prevent));
     }},
    {"getWebCredential", 0xcf618ab4,
     [](const ScriptCall &c) {
         int32_t accessType = 0;
         const char *host = nullptr;
         const char *realm = nullptr;
         if (!c.Int32("accessType", &accessType) || !c.Text("host", &host) || !c.Text("realm", &realm))
             return false;
         // Same path as getCredential, with access type, host and realm naming the entry instead
         // of one target; the two lambdas differ only in the service they call.
         return ReturnCredential(c, [&](char *user, char *password) {
             return Platform_ReadWebCredentialToBuffers(accessType, host, realm, user, kCredentialBufferSize, password,
                                                        kCredentialBufferSize);
         });
     }},
    {"getFileDataStore", 0xd3ee7032,
     [](const ScriptCall &c) { return TextMethod<Platform_ReadDataStoreBase64>(c, "path"); }},
    {"getUserCountry", 0xe18fbd97, PlainMethod<Platform_GetCountryName>},
    {"removeShortcut", 0xe3b8dbed,
     [](const ScriptCall &c) { return TwoTextMethod<Platform_DeleteShortcut>(c, "location", "description"); }},
    {"translateError", 0xe8cdf3b8,
     [](const ScriptCall &c) {
         int32_t error = 0;
         // Error codes with the top bit set reach a signed argument as negative numbers, and the
         // cast restores them: -2147024891 becomes 0x80070005.
         return c.Int32("error", &error) && c.ReturnText(Platform_GetErrorKindName(static_cast<uint32_t>(error)));
     }},
    {"findProcess", 0xead8c82e,
     [](const ScriptCall &c) {
         const char *path = nullptr;
         if (!c.Text("path", &path))
             return false;
         int32_t id = 0;
         // Zero stands for "not found", even if the service stored something in id before failing.
         // The process rows above treat 0 as no process, so a page can pass this answer straight
         // to killProcess and get false back.
         return c.ReturnInt(Platform_FindProcessByName(path, &id) ? id : 0);
     }},
    {"shellOpen", 0xf3559519,
     [](const ScriptCall &c) {
         const char *path = nullptr;
         const char *arguments = nullptr;
         if (!c.Text("path", &path))
             return false;
         // The argument may be left out, so the reader's result is deliberately not tested; the
         // pointer starts as null, and Platform_ShellOpen has to accept that.
         c.Text("arguments", &arguments, true);
         return c.Return(Platform_ShellOpen(path, arguments));
     }},
    {"getSystemTheme", 0xfb7dba32, PlainMethod<Platform_GetThemeName>},
    {"setWebCredential", 0xfd77f8ad,
     [](const ScriptCall &c) {
         int32_t accessType = 0;
         const char *host = nullptr;
         const char *realm = nullptr;
         const char *user = nullptr;
         const char *password = nullptr;
         if (!c.Int32("accessType", &accessType) || !c.Text("host", &host) || !c.Text("realm", &realm) ||
             !c.Text("username", &user) || !c.Text("password", &password))
             return false;
         // Compare removeWebCredential, which sends the same access type, host and realm with
         // nulls in the last two places; changes to how an entry is named must be made in both
         // rows.
         return c.Return(Platform_StoreWebCredential(accessType, host, realm, user, password));
     }},
};

// These rows do not use the context either. The key given to each helper is the argument name a
// page must send, and it is not uniform: pathConvertFromUrl reads "url", and fileCopy and
// fileRename read "sourceFilename" and "targetFilename".
const ScriptMethodEntry kFileSystemMethods[] = {
    {"pathResolve", 0x31f5c758, [](const ScriptCall &c) { return TextMethod<FileSystem_PathResolve>(c, "path"); }},
    {"fileErase", 0x33014eb3,
     [](const ScriptCall &c) {
         // The folder test comes before the erase, so for a directory FileSystem_FileErase is not
         // called and the answer is the number 0. ReturnInt keeps the answer numeric in both
         // cases.
         const char *path = nullptr;
         if (!c.Text("path", &path))
             return false;
         // A folder is not this method's to erase, and that is no error of the call.
         return c.ReturnInt(File_IsDirectory(path) ? 0 : FileSystem_FileErase(path));
     }},
    {"directoryIsEmpty", 0x42cacdf8,
     [](const ScriptCall &c) {
         const char *path = nullptr;
         bool ignoreMetadata = false;
         if (!c.Text("path", &path))
             return false;
         // Optional, with false as the value when it is left out. The result is not tested, so
         // this argument cannot fail the call; only a refused "path" does.
         c.Flag("ignoreMetadata", &ignoreMetadata, true);
         return c.Return(FileSystem_DirectoryIsEmpty(path, ignoreMetadata));
     }},
    {"pathConvertToUrl", 0x498eae40,
     [](const ScriptCall &c) { return TextMethod<FileSystem_PathConvertToUrl>(c, "path"); }},
    {"pathParseExtension", 0x4b8e3623,
     [](const ScriptCall &c) { return TextFlagMethod<FileSystem_PathParseExtension>(c, "path", "includeDot"); }},
    {"directoryCreate", 0x4c305d0c,
     [](const ScriptCall &c) { return TextMethod<FileSystem_DirectoryCreate>(c, "path"); }},
    {"pathConvertFromUrl", 0x5e9b09cf,
     [](const ScriptCall &c) { return TextMethod<FileSystem_PathConvertFromUrl>(c, "url"); }},
    {"setGroup", 0x64e3f953, [](const ScriptCall &c) { return TwoTextMethod<FileSystem_SetGroup>(c, "path", "type"); }},
    {"directoryExists", 0x7179db47,
     [](const ScriptCall &c) { return TextMethod<FileSystem_DirectoryExists>(c, "path"); }},
    {"fileGetSize", 0x7f39d91b, [](const ScriptCall &c) { return TextMethod<FileSystem_FileGetSize>(c, "path"); }},
    {"fileCopy", 0x8fa083df,
     [](const ScriptCall &c) {
         // The key order is the service's parameter order: source, target, then the flag.
         // Exchanging the first two keys would compile and copy in the wrong direction.
         return TwoTextFlagMethod<FileSystem_FileCopy>(c, "sourceFilename", "targetFilename", "failIfExists");
     }},
    {"pathParseDirectory", 0x92414f8e,
     [](const ScriptCall &c) { return TextMethod<FileSystem_PathParseDirectory>(c, "path"); }},
    {"fileExists", 0x95883f2d, [](const ScriptCall &c) { return TextMethod<FileSystem_FileExists>(c, "path"); }},
    {"pathParseName", 0x9c69d6b3,
     [](const ScriptCall &c) { return TextFlagMethod<FileSystem_PathParseName>(c, "path", "removeExtension"); }},
    {"getFreeDiskSpace", 0xb4d59855,
     [](const ScriptCall &c) { return TextMethod<FileSystem_GetFreeDiskSpace>(c, "path"); }},
    {"pathFixSlash", 0xc05cda25,
     [](const ScriptCall &c) { return TextFlagMethod<FileSystem_PathFixSlash>(c, "path", "trailingSlash"); }},
    {"directoryErase", 0xcc2a2f3f,
     [](const ScriptCall &c) { return TextMethod<FileSystem_DirectoryErase>(c, "path"); }},
    {"getCreationTime", 0xe6cc6031,
     [](const ScriptCall &c) { return TextMethod<FileSystem_GetCreationTime>(c, "path"); }},
    {"pathCompare", 0xead94b39,
     [](const ScriptCall &c) {
         // The flag is required here, unlike "ignoreMetadata" in directoryIsEmpty: a call without
         // "ignoreCase" is refused and no comparison is made.
         return TwoTextFlagMethod<FileSystem_PathCompare>(c, "path", "comparePath", "ignoreCase");
     }},
    {"getModifiedTime", 0xeb30fe54,
     [](const ScriptCall &c) { return TextMethod<FileSystem_GetModifiedTime>(c, "path"); }},
    {"fileRename", 0xfe8a0dd3,
     [](const ScriptCall &c) { return TwoTextMethod<FileSystem_FileRename>(c, "sourceFilename", "targetFilename"); }},
};

} // namespace

const ScriptClassTable kPlatformClass = {"XJQ.Platform", "Platform", kPlatformMethods, std::size(kPlatformMethods)};
// The log name is "Path", not "FileSystem", so look for that name when searching the log for
// refused arguments of this class.
const ScriptClassTable kFileSystemClass = {"XJQ.FileSystem", "Path", kFileSystemMethods, std::size(kFileSystemMethods)};

// The context is passed on untested, since no row of this table reads it; a row built on
// ObjectMethod would need a null test here first, as in Process_Dispatch.
bool Platform_Dispatch(void *context, Dictionary *request, Dictionary *response) {
    return ScriptClass_Dispatch(kPlatformClass, context, request, response);
}

bool FileSystem_Dispatch(void *context, Dictionary *request, Dictionary *response) {
    // Null is fine as the context for the same reason as in Platform_Dispatch: these methods find
    // their target through the path arguments alone.
    return ScriptClass_Dispatch(kFileSystemClass, context, request, response);
}
