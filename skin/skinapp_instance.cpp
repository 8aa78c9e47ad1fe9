// SkinApp towards other instances and the exit: single-instance hand-over of arguments (sender and receiver),
// restart or self-update after the workflow application was forced down, and the local storage folder.
#include <string>
#include <string_view>

#include "core/apptrack.h"
#include "core/check.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/path.h"
#include "core/platform-file.h"
#include "core/platform-machine.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "core/str.h"
#include "net/networklog.h"
#include "skin/skinapp.h"
#include "skin/skinapp_internal.h"
#include "skin/ui/nativeui.h"
#include "workflow/workflowapp_runtime.h"

namespace {

// Appended to the configured name to form the tracker's name: "demo" is tracked as
// "demo-EXCLUSIVE". Instances find each other only while both parts stay the same.
constexpr const char *kTrackerSuffix = "-EXCLUSIVE";
constexpr const char *kCloseOthers = "Please close all instances of this application and rerun";
constexpr int32_t kEraseAttempts = 3;

// Null information, a missing key and a value that is not a boolean all read as false.
bool ReadBool(Dictionary *info, const char *key) {
    bool value = false;
    return info != nullptr && Dictionary_GetBooleanByKey(info, key, &value) && value;
}

void ShowSingleInstanceBox() {
    NativeUI_MessageBox(HWND(), "Host_SingleInstance", "Host", 0);
}

// Returns true whatever activate says, so that SkinApp_ForEachWindow goes on to the next window.
// The table is not checked here; the caller has to do that first.
bool ActivateWindow(void *, SkinWindow *window) {
    SkinApp_WindowOps()->activate(window);
    return true;
}

// The path with its links followed; the path itself when they cannot be followed.
std::string Resolved(const std::string &path) {
    std::string resolved = File_ResolveLinks(path.c_str());
    return resolved.empty() ? path : resolved;
}

// The folder in the canonical form the erase compares, without a trailing separator ("/" for the root).
std::string Canonical(std::string_view path) {
    return File_MakeFixedPath(path, false);
}

} // namespace

// Tries for the lock first; if another instance holds it, either terminates that instance and
// tries again or asks it to come to the front and hands over. A true result lets this process go
// on, and every path that did not get the lock under an active rule ends in false.
bool SkinApp_CheckSingleInstance(SkinAppHandOver handOver) {
    SkinApp &app = *SkinApp_Get();
    const std::string name = SkinApp_ConfigString("name").value_or("");
    const bool allow = SkinApp_ConfigBool("allowMultipleInstances").value_or(false);

    // Registering the class and naming the log creator come before the early return, because a
    // process that may run beside others needs them too.
    if (const SkinAppWindowOps *ops = SkinApp_WindowOps())
        ops->registerClass(name.c_str());
    app.windowClassRegistered = true;
    NetworkLog_SetCreatorName(NetworkLog_Get(), name.c_str());

    if (!app.singleInstanceCheck || allow)
        return true;
    // The setting is in seconds: 5 becomes 5000 ms, and a missing one gives 1000 ms.
    const int32_t timeoutMs = SkinApp_ConfigInt32("singleInstanceTimeout").value_or(1) * 1000;
    // The tracker is made once and reused by later checks. Its receiver is set before the first
    // registration, so that it is in place when this process becomes the holder.
    if (app.tracker == nullptr) {
        app.tracker = AppTrack_Create((name + kTrackerSuffix).c_str());
        AppTrack_SetReceiver(app.tracker, &app.receiver);
    }
    app.singleInstanceFailure.clear();
    // Clears any error left by earlier calls; otherwise a plain "already held" would be taken
    // below for a lock that could not be made.
    Platform_SetLastError(0);
    if (AppTrack_Register(app.tracker, timeoutMs))
        return true;
    // A lock that could not even be made says nothing of another instance: the runtime folder refused it.
    if (const uint32_t error = Platform_GetLastError(); error != 0) {
        // The folder is worked out only for the message: XDG_RUNTIME_DIR when it is an absolute
        // path, else /tmp.
        const std::string runtime = Platform_GetEnvironmentVariable("XDG_RUNTIME_DIR");
        const std::string folder = !runtime.empty() && runtime.front() == '/' ? runtime : std::string("/tmp");
        std::string reason = Platform_FormatErrorMessage(error);
        // The reason becomes part of a longer sentence, so "Permission denied. " is cut to
        // "Permission denied". If nothing remains, the error number is shown instead.
        while (!reason.empty() && (reason.back() == '.' || reason.back() == ' '))
            reason.pop_back();
        app.singleInstanceFailure = "the single-instance lock could not be made in " + folder + ": " +
                                    (reason.empty() ? "error " + std::to_string(error) : reason);
        LOG_ERROR("Single instance check failed (%s): %s", name.c_str(), app.singleInstanceFailure.c_str());
        // Leaves before any killing or hand-over, since nothing shows that there is another
        // instance to act on.
        return false;
    }
    LOG_INFO("Another instance of this application is open (%s)", name.c_str());

    if (SkinApp_ConfigBool("killOtherInstances").value_or(false)) {
        SkinApp_KillOtherInstances();
        // The lock may be free once its holder has been terminated, so it is tried again with the
        // same timeout. If that fails too, the user is asked to close the others and no hand-over
        // takes place.
        if (AppTrack_Register(app.tracker, timeoutMs))
            return true;
        LOG_INFO("%s", kCloseOthers);
        ShowSingleInstanceBox();
        return false;
    }

    LOG_DEBUG("Locating window of opened instance of this application");
    const std::string_view activate = SKINAPP_ACTIVATE_MESSAGE;
    // A failed activation brings up the message box, but the hand-over below is still tried.
    if (AppTrack_SendToRunningInstance(app.tracker, activate.data(), activate.size())) {
        LOG_INFO("Focus sent to window of opened instance");
    } else {
        LOG_INFO("%s", kCloseOthers);
        ShowSingleInstanceBox();
    }
    if (handOver != nullptr && !handOver())
        LOG_ERROR("Unable to inform another open instance");
    // Also false after a successful hand-over: the running instance has the work now, and this
    // process must not go on as a second one.
    return false;
}

std::string SkinApp_GetSingleInstanceFailure() {
    return SkinApp_Get()->singleInstanceFailure;
}

// Read when SkinApp_CheckSingleInstance runs, so it has to be set before that call.
void SkinApp_SetSingleInstanceCheck(bool check) {
    SkinApp_Get()->singleInstanceCheck = check;
}

bool SkinApp_IsExecutablePath(const char *imagePath, const char *ownPath) {
    CHECK_POINTER(imagePath);
    CHECK_POINTER(ownPath);
    // Empty paths are turned away first; otherwise two unknown paths would compare equal and count
    // as the same program.
    if (imagePath[0] == '\0' || ownPath[0] == '\0')
        return false;
    return Resolved(imagePath) == Resolved(ownPath);
}

void SkinApp_KillOtherInstances() {
    LOG_INFO("Killing other open instances of this application");
    const std::string own = Resolved(Platform_GetModulePath(nullptr));
    const int32_t self = static_cast<int32_t>(Platform_GetProcessId());
    DirectoryEntry record{};
    int snapshot = -1;
    for (bool more = Platform_ProcessListFirst(&record, &snapshot); more;
         more = Platform_ProcessListNext(snapshot, &record)) {
        // Our own process has the same executable path, so it must be skipped by its id or the
        // loop would end this program.
        if (record.processId == self || !SkinApp_IsExecutablePath(record.name.c_str(), own.c_str()))
            continue;
        LOG_DEBUG("Killing process (%d)", record.processId);
        // The result is not looked at; SkinApp_CheckSingleInstance finds out by trying for the
        // lock again.
        Platform_TerminateProcessById(static_cast<uint32_t>(record.processId), 0);
    }
    // The handle starts at -1 and is closed only if the listing opened one.
    if (snapshot >= 0)
        Platform_CloseHandle(&snapshot);
}

bool SkinApp_SendToRunningInstance(const void *data, uint32_t length) {
    AppTrack *tracker = SkinApp_Get()->tracker;
    // There is no tracker until SkinApp_CheckSingleInstance gets past its early return, for
    // example when multiple instances are allowed.
    return tracker != nullptr && AppTrack_SendToRunningInstance(tracker, data, length);
}

void SkinApp_OnNewCommandLine(const void *data, size_t length) {
    const std::string_view text(static_cast<const char *>(data), length);
    // The whole text must match exactly: "activate" is the command, while "Activate" or "activate
    // now" is passed on as arguments.
    if (text == SKINAPP_ACTIVATE_MESSAGE) {
        if (SkinApp_WindowOps() != nullptr)
            SkinApp_ForEachWindow(nullptr, ActivateWindow);
        return;
    }
    // What a second start handed over reaches the pages (and the log, where a user looks for what became of it).
    LOG_INFO("Arguments handed over by a second start: %s", Output_Masked(text).c_str());
    // The bytes carry a length and need no terminating null, so "%.*s" limits the read to that
    // length. It also keeps percent signs in the arguments from being taken as format directives.
    NotificationCenter_FireAfterDelayWithJSON("SkinApp", "NewCommandLine", SkinApp_GetInstanceId().c_str(), 0, "%.*s",
                                              static_cast<int>(length), text.data());
}

bool SkinApp_OnWorkflowAppShutdown(void *, const char *, const char *, const char *, Dictionary *info) {
    // An unforced shutdown changes nothing: requests made earlier stay and the windows remain
    // open.
    if (!ReadBool(info, "force"))
        return true;
    // These flags are written even when their keys are missing, so a forced shutdown without
    // "restart" clears an earlier restart request. The path and arguments below are changed only
    // when given.
    SkinApp_SetRemoveLocalStorage(ReadBool(info, "removeLocalStorage"));
    WorkflowApp_SetRestart(ReadBool(info, "restart"));
    WorkflowApp_SetRestartElevated(ReadBool(info, "restartElevated"));
    const char *text = nullptr;
    if (Dictionary_GetStringByKey(info, "restartPath", &text) && text != nullptr)
        WorkflowApp_SetRestartPath(text);
    if (Dictionary_GetStringByKey(info, "restartArguments", &text) && text != nullptr)
        WorkflowApp_SetRestartArguments(text);
    // Comes after "restartArguments" so that the option is added to the arguments set there. A
    // debug file id "ab" gives "--debugfileid=ab.selfupdate --wfselfupdate"; without an id the dot
    // is left out as well.
    if (ReadBool(info, "selfUpdate")) {
        const std::string id = CmdLine_GetOptionValue(nullptr, "debugfileid").value_or("");
        const std::string argument = "--debugfileid=" + id + (id.empty() ? "" : ".") + "selfupdate --wfselfupdate";
        WorkflowApp_AddRestartArgument(argument, false);
    }
    // Closing is only posted to the main queue, so the function returns while windows are still
    // open; the requests above are already in place when they close.
    SkinApp_CloseAllWindows();
    return true;
}

bool SkinApp_CreateLocalStorage() {
    SkinApp &app = *SkinApp_Get();
    // The expanded path is kept in the record so that SkinApp_EraseLocalStorage works on the very
    // folder made here, without expanding the macro again.
    app.localStoragePath = SkinApp_ExpandString("{localStorage}");
    File_CreateDirectories(app.localStoragePath.c_str(), false);
    return true;
}

std::string SkinApp_GetLocalStoragePath() {
    return SkinApp_Get()->localStoragePath;
}

bool SkinApp_GetRemoveLocalStorage() {
    return SkinApp_Get()->removeLocalStorage;
}

// Only records the wish; nothing is deleted until SkinApp_EraseLocalStorage runs.
void SkinApp_SetRemoveLocalStorage(bool remove) {
    SkinApp_Get()->removeLocalStorage = remove;
}

bool SkinApp_IsErasableFolder(const std::string &path) {
    // A "{" left in the path means that a macro was not expanded, so the text does not name a real
    // folder.
    if (path.empty() || !File_IsAbsolute(path) || path.find('{') != std::string::npos)
        return false;
    const std::string folder = Canonical(path);
    // The root and the folders right below it hold what is not ours.
    const size_t last = folder.find_last_of('/');
    // A last slash at position 0 means "/" itself or a folder such as "/data", and both are
    // refused. "/srv/skin" has its last slash at 4 and goes on to the home check.
    if (last == 0 || last == std::string::npos)
        return false;
    // The added "/" makes the prefix test compare whole folder names: with the home
    // "/srv/users/me", "/srv/users" is refused but "/srv/us" is not mistaken for a parent. Folders
    // inside the home folder pass.
    const std::string home = Canonical(File_MakeExpandedPath("~"));
    // The home folder and every folder above it.
    return !(home == folder || Str_StartsWith(home.c_str(), (folder + "/").c_str()));
}

bool SkinApp_EraseLocalStorage() {
    SkinApp &app = *SkinApp_Get();
    if (!app.removeLocalStorage)
        return true;
    const std::string folder = app.localStoragePath;
    // This also stops the case where SkinApp_CreateLocalStorage never ran, because the stored path
    // is then empty.
    if (!SkinApp_IsErasableFolder(folder)) {
        LOG_ERROR("Refusing to erase local storage (%s)", folder.c_str());
        return false;
    }
    Logger *logger = Log_Get();
    const std::string logPath = Log_GetFileName(logger);
    const uint32_t flags = Debug_Flags();
    // The closing "/" keeps a neighbour apart: a log in "/srv/skin-old" does not lie under
    // "/srv/skin/".
    const std::string prefix = Canonical(folder) + "/";
    if ((flags & DEBUG_FLAG_FILE) != 0 && !logPath.empty() && Str_StartsWithNoCase(logPath.c_str(), prefix.c_str())) {
        // The log file would go with the folder: carry it on in the temporary folder.
        const std::string moved = Platform_GetTempDirectory() + std::string(File_GetNameView(logPath));
        const std::string basePath = Log_GetBaseFileName(logger);
        // File logging is switched off before the name changes and the file moves, so that no line
        // is written to the old place meanwhile. It is switched on again with the append flag, so
        // that the moved file is continued and keeps its earlier lines.
        Debug_SetFlags(flags & ~DEBUG_FLAG_FILE);
        Log_SetFileName(logger, basePath.c_str());
        File_Move(logPath.c_str(), moved.c_str(), 1);
        Debug_SetFlags(flags | DEBUG_FLAG_FILE | DEBUG_FLAG_APPEND);
        Log_SetFileName(logger, moved.c_str());
    }
    // Must come after the log has been moved, or the log would be erased along with the folder.
    return File_ErasePath(folder.c_str(), kEraseAttempts);
}
