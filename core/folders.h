// Folder codes: the well-known folders of the user, the machine and the program, by code and by macro name, and the
// program's default log folder.
#pragma once

#include "core/platform.h"

#include <cstdint>
#include <string>
#include <string_view>

// Every folder ends with '/'; an empty text means the folder is not available.
enum DirectoryType : int32_t {
    DirectoryType_UserStartMenu = 1,
    DirectoryType_CommonStartMenu = 2,
    DirectoryType_ProgramFiles = 3,
    DirectoryType_ProgramFiles32 = 4,
    DirectoryType_ProgramFiles64 = 5,
    DirectoryType_UserHome = 6,
    DirectoryType_UserDocuments = 7,
    DirectoryType_UserDesktop = 8,
    DirectoryType_CommonDesktop = 9,
    DirectoryType_UserAppData = 10,
    DirectoryType_UserAppDataRoaming = 11,
    DirectoryType_CommonAppData = 12,
    DirectoryType_Temp = 13,
    DirectoryType_AdminTemp = 14,
    DirectoryType_SystemDirectory = 15,
    DirectoryType_SystemDirectory64 = 16,
    DirectoryType_SystemDrive = 17,
    DirectoryType_ModulePath = 18,
    DirectoryType_ModuleDirectory = 19,
    DirectoryType_ModuleAppPath = 20,
    DirectoryType_ModuleAppDirectory = 21,
    DirectoryType_ModuleDllPath = 22,
    DirectoryType_ModuleDllDirectory = 23,
    DirectoryType_PipePath = 24,
    DirectoryType_WorkingDirectory = 25,
    DirectoryType_UserDownloads = 26,
    DirectoryType_UserAppDataLow = 27,
};

// The macro name of a folder code ("userAppData", ...); null for a code outside 1 to 27.
const char *Platform_GetDirectoryTypeName(int32_t type);
// The folder code of a macro name (exact case); false when the name is not a folder name.
bool Platform_GetDirectoryTypeByName(std::string_view name, int32_t *type);

// The folder (or, for 18, 20 and 22, the file) of a folder code; codes outside 1 to 27 are fatal.
std::string Platform_GetDirectory(int32_t type);
// The user and shared folders: codes 1 to 12, 14 and 27; any other code is fatal ("Unsupported directory [Type: %d]").
std::string Platform_GetKnownDirectory(int32_t type);
// The system library folder.
std::string Platform_GetSystemDirectory();
// The folder of the private channels (sockets) of the product, created with mode 0700 when missing; empty when it
// cannot be made or is not owned by this user alone.
std::string Platform_GetPipePath();
// The user's downloads folder (user-dirs.dirs, else ~/Downloads/).
std::string Platform_GetDownloadsDirectory();
// The user's state folder ($XDG_STATE_HOME, else ~/.local/state/).
std::string Platform_GetAppDataLowDirectory();
// The program's default log folder: the state folder (the shared data folder for the system account) joined with
// the module's company and product names; the module's own folder when either name is missing. Null = the program.
std::string Platform_GetModuleLogDirectory(PlatformModule module);
