// MSInstaller: one installation of an installer package on a thread of its own. The installer's four calls sit behind
// an engine table; this system has no package installer of that kind, so the default engine logs a line and answers
// 1633 (platform not supported). The installer's messages are answered here, and every message and the result reach
// the main thread as notifications of the sender "MSInstaller" with the installer's id as target:
//   "Event"    {"canRemote": false, "type", "message", "progress", "total"}
//   "Complete" {"canRemote": false, "successful", "exitCode"}
#pragma once

#include <cstdint>

constexpr uint32_t MSINSTALLER_CLASS_ID = 0xb3ed9467;

// The message kinds the installer reports (the top byte of the message word, mask 0x0F000000).
enum MSInstallerMessage : uint32_t {
    MSInstallerMessage_FatalExit = 0x00000000,
    MSInstallerMessage_Error = 0x01000000,
    MSInstallerMessage_Warning = 0x02000000,
    MSInstallerMessage_User = 0x03000000,
    MSInstallerMessage_Info = 0x04000000,
    MSInstallerMessage_FilesInUse = 0x05000000,
    MSInstallerMessage_ResolveSource = 0x06000000,
    MSInstallerMessage_OutOfDiskSpace = 0x07000000,
    MSInstallerMessage_ActionStart = 0x08000000,
    MSInstallerMessage_ActionData = 0x09000000,
    MSInstallerMessage_Progress = 0x0A000000,
    MSInstallerMessage_CommonData = 0x0B000000,
    MSInstallerMessage_Initialize = 0x0C000000,
    MSInstallerMessage_Terminate = 0x0D000000,
    MSInstallerMessage_ShowDialog = 0x0E000000,
};
constexpr uint32_t MSINSTALLER_MESSAGE_KIND_MASK = 0x0F000000;
// The message kinds handed to the handler: every kind from fatal exit to show dialog except files in use, one bit per
// kind number.
constexpr uint32_t MSINSTALLER_MESSAGE_FILTER = 0x7FDF;

// User-interface levels, log mode and attribute of the engine calls.
constexpr int32_t MSINSTALLER_UILEVEL_DEFAULT = 1;
constexpr int32_t MSINSTALLER_UILEVEL_NONE = 2;
constexpr uint32_t MSINSTALLER_LOGMODE_VERBOSE = 0x1000;
constexpr uint32_t MSINSTALLER_LOGATTRIBUTES_APPEND = 1;

// Return codes of an installation.
constexpr uint32_t MSINSTALLER_ERROR_USER_EXIT = 1602;
constexpr uint32_t MSINSTALLER_ERROR_PLATFORM_UNSUPPORTED = 1633;

// The message handler: (context, message word, UTF-8 text or null); answers 0 (left to the installer), 1 (OK) or 2
// (cancel the installation).
typedef int32_t (*MSInstallerHandler)(void *context, uint32_t message, const char *text);

// The installer's calls, process-wide like the installer's own settings. Texts are UTF-8.
struct MSInstallerEngine {
    // Sets the user-interface level; the previous one.
    int32_t (*setInternalUI)(int32_t level);
    // Switches the installer's log on (mode not 0: the file, appended with the attribute 1) or off; 0 on success.
    uint32_t (*enableLog)(uint32_t mode, const char *logFile, uint32_t attributes);
    // Installs (or with null removes) the message handler for the kinds of the filter; the previous handler.
    MSInstallerHandler (*setExternalUI)(MSInstallerHandler handler, uint32_t filter, void *context);
    // Installs the package with the property text; the return code (0: installed).
    uint32_t (*installProduct)(const char *packagePath, const char *properties);
};

// Installs the engine (null: the default engine, which cannot install); true. Not while an installation runs.
bool MSInstaller_SetEngine(const MSInstallerEngine *engine);
// Installs the replay engine, which plays the JSON script file instead of installing: {"messages": [{"kind": a kind
// name or number, "text", "delay": ms, "waitFor": a file to wait for (30 s at most, even when a stop was requested)}],
// "exitCode": n}. Messages outside the filter are skipped; a handler answer of 2 ends the replay with 1602. With the
// log switched on it appends "install <path> [<properties>] ui <level>", "answer <kind name> <answer>" and "exit
// <code>" lines to the log file. True.
bool MSInstaller_UseReplayEngine(const char *scriptPath);

struct MSInstaller;

// A new installer (one reference), idle. Main thread.
MSInstaller *MSInstaller_Create();
// Copy the text into the field; false (the field unchanged) for a text that does not fit: a package path or log file
// of 1,024 bytes or more, a property text of 4,098 bytes or more, since a cut text would install something else.
bool MSInstaller_SetPath(MSInstaller *installer, const char *path);
bool MSInstaller_SetProperties(MSInstaller *installer, const char *properties);
bool MSInstaller_SetLogFile(MSInstaller *installer, const char *logFile);
bool MSInstaller_SetSilent(MSInstaller *installer, bool silent);
bool MSInstaller_SetLogEnabled(MSInstaller *installer, bool enabled);
// Starts the install thread; false when it was started before or cannot be started.
bool MSInstaller_Start(MSInstaller *installer);
// The id that the installer's notifications carry as target.
const char *MSInstaller_GetId(MSInstaller *installer);
// Drops the owner's reference and clears the variable. A running installation is asked to stop (its next message is
// answered "cancel"); the object goes once the install thread has ended, which the main thread learns through its
// event queue, so this never waits for the installer.
void MSInstaller_Release(MSInstaller **installer);

// The name of a message kind ("ActionStart", ...; "Unknown" for common data and any other word).
const char *MSInstaller_GetKindName(uint32_t kind);
// The kind of a name of MSInstaller_GetKindName (not "Unknown"); false when none has it.
bool MSInstaller_GetKindByName(const char *name, uint32_t *kind);
// Reads a progress message ("1: 0 2: 1500 3: 0 4: 1") into four fields (missing ones 0); false when it is none.
bool MSInstaller_ParseProgress(const char *text, int32_t fields[4]);
