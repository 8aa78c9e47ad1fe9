// The host's exit step and restart, and the self-update's start and end.
#include "host/hostexit.h"

#include <filesystem>
#include <mutex>

#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/path.h"
#include "core/platform-error.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "core/str.h"
#include "host/implode.h"
#include "skin/l10n.h"
#include "skin/skinapp.h"
#include "skin/ui/nativeui.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"
#include "workflow/workflowmgr.h"

namespace {

// Passed to the file moves and folder erasures below; the single file erased in
// Host_FinishSelfUpdate gets 1 instead.
constexpr int32_t kAttempts = 20;

std::mutex gModuleLock;
std::string gModulePathForTesting;

// The testing path wins while it is not empty. The result is copied under the lock, so a caller's
// string is unaffected by a later Host_SetModulePathForTesting.
std::string ModulePath() {
    std::lock_guard<std::mutex> hold(gModuleLock);
    return !gModulePathForTesting.empty() ? gModulePathForTesting : Platform_GetModulePath(nullptr);
}

std::string ModuleDirectory() {
    return std::string(File_GetDirectory(ModulePath()));
}

// An empty folder stays empty: adding the slash would turn it into "/", the root folder.
std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

// ---- Self-update progress ----

struct ProgressHolder {
    std::mutex lock;
    // The dialog now on show, null when none. Whoever swaps it out under the lock has to pass it
    // to Stop, which destroys it.
    NativeUI_ProgressDialog *dialog = nullptr;
};

ProgressHolder &Holder() {
    static ProgressHolder holder;
    return holder;
}

// `user` is the dialog itself, as registered by StartProgress. A status without "overallProgress",
// or with a negative one, leaves the bar where it is.
bool OnStatus(void *user, const char *, const char *, const char *, Dictionary *info) {
    double progress = 0;
    if (info != nullptr && Dictionary_GetFloat64ByKey(info, "overallProgress", &progress) && progress >= 0)
        NativeUI_ProgressDialog_SetProgress(static_cast<NativeUI_ProgressDialog *>(user), progress);
    return true;
}

// Declared ahead because Stop unregisters OnComplete, while OnComplete calls Stop.
bool OnComplete(void *user, const char *, const char *, const char *, Dictionary *);

// Both observers go before the dialog does, since OnStatus draws into the pointer it was
// registered with. Names and pointer must match those in StartProgress.
void Stop(NativeUI_ProgressDialog *dialog) {
    NotificationCenter_RemoveObserver("WorkflowRun", "Complete", dialog, OnComplete);
    NotificationCenter_RemoveObserver("Task", "Status", dialog, OnStatus);
    NativeUI_ProgressDialog_Destroy(&dialog);
}

// Ignores its arguments and takes the dialog from the holder, which lets
// SelfUpdateProgress_StopAll call it with nulls. Emptying the holder under the lock means that of
// two calls only one gets the dialog and destroys it; the other finds null.
bool OnComplete(void *, const char *, const char *, const char *, Dictionary *) {
    NativeUI_ProgressDialog *dialog = nullptr;
    {
        std::lock_guard<std::mutex> hold(Holder().lock);
        dialog = Holder().dialog;
        Holder().dialog = nullptr;
    }
    if (dialog != nullptr)
        Stop(dialog);
    return true;
}

bool StartProgress(NativeUI_ProgressDialog *dialog) {
    NotificationCenter_AddObserver("WorkflowRun", "Complete", dialog, OnComplete);
    NotificationCenter_AddObserver("Task", "Status", dialog, OnStatus);
    NativeUI_ProgressDialog *earlier = nullptr;
    {
        std::lock_guard<std::mutex> hold(Holder().lock);
        earlier = Holder().dialog;
        Holder().dialog = dialog;
    }
    // A second start replaces the first: the earlier dialog was swapped out above and is stopped
    // here, outside the lock.
    if (earlier != nullptr)
        Stop(earlier);
    return true;
}

} // namespace

bool Host_ShowSelfUpdateProgress(const char *captionKey, const char *textKey) {
    NativeUI_ProgressDialog *dialog =
        NativeUI_ShowProgressDialog(L10n_Localize(captionKey).c_str(), L10n_Localize(textKey).c_str());
    return dialog != nullptr && StartProgress(dialog);
}

// True even when no dialog is on show.
bool SelfUpdateProgress_StopAll() {
    return OnComplete(nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- Restart ----

void Host_Restart(const char *path, const char *arguments, int mode) {
    const std::string folder = Platform_GetModuleDirectory(nullptr);
    PlatformProcessHandle process;
    bool started = false;
    // A special launch is needed only when the rights differ from those wanted. An elevated
    // process asked for HOST_RESTART_ELEVATED falls through to the normal launch.
    if (mode == HOST_RESTART_ELEVATED && !Platform_IsProcessElevated()) {
        started = Platform_ExecuteElevated(path, arguments, folder.c_str(), 0, &process);
    } else if (mode == HOST_RESTART_AS_INVOKER && Platform_IsProcessElevated()) {
        started = Platform_ExecuteDowngrade(path, arguments, folder.c_str(), 0, nullptr, nullptr, nullptr, &process);
        if (!started && Platform_GetLastError() == PlatformError_NoToken)
            LOG_ERROR("Unable to restart as invoker: no desktop user (%s)", path);
    } else {
        started = Platform_ExecuteNormal(path, arguments, folder.c_str(), 0, nullptr, nullptr, nullptr, &process);
    }
    if (!started) {
        LOG_ERROR("Unable to restart (%s)", path);
        return;
    }
    Platform_CloseProcess(&process);
}

bool Host_Exit() {
    if (!SkinApp_IsStarted())
        return true;
    SkinApp_EraseLocalStorage();
    SkinApp_Shutdown();
    // Both flags are read before WorkflowApp_Uninit and still decide the restart at the end.
    const bool restart = WorkflowApp_GetRestart();
    const bool elevated = WorkflowApp_GetRestartElevated();
    if (!restart && !elevated) {
        WorkflowApp_RemoveExpiredLogs();
        WorkflowManager_Uninit();
    } else {
        WorkflowManager_Uninit();
        const std::string arguments = WorkflowApp_GetRestartArguments();
        // Added at most once, and before the arguments are copied below, so that the copy handed
        // to Host_Restart contains it.
        if (elevated && !CmdLine_HasOption(arguments.c_str(), "elevated"))
            WorkflowApp_AddRestartArgument("elevated", true);
    }
    // Everything needed later is copied out here, before WorkflowApp_Uninit.
    const std::string implodePath = WorkflowApp_GetImplodePath();
    const std::string restartPath = WorkflowApp_GetRestartPath();
    const std::string restartArguments = WorkflowApp_GetRestartArguments();
    const int32_t exitCode = WorkflowApp_GetExitCode();
    WorkflowApp_Uninit();
    if (exitCode == 0)
        LOG_INFO("Exit Code - %d", exitCode);
    else
        LOG_ERROR("Exit Code - %d", exitCode);
    if (!implodePath.empty()) {
        LOG_INFO("Imploding %s", implodePath.c_str());
        Implode_CollectFiles(implodePath.c_str());
    }
    // With both flags set, elevated wins. A plain restart runs as the invoker, so an elevated
    // process then tries to step down.
    if (restart || elevated) {
        LOG_INFO("Restart as %s", elevated ? "elevated" : "invoker");
        LOG_DEBUG("Restart executable - %s", restartPath.c_str());
        // Only the log gets the masked arguments; the restart gets them unmasked.
        LOG_DEBUG("Restart arguments - %s", Output_Masked(restartArguments).c_str());
        Host_Restart(restartPath.c_str(), restartArguments.c_str(),
                     elevated ? HOST_RESTART_ELEVATED : HOST_RESTART_AS_INVOKER);
    }
    return true;
}

// ---- Self-update ----

std::string Host_GetOldExecutablePath(const std::string &modulePath) {
    // Only a '.' of the file name counts: one in a folder name ("/opt/app.v2/xjqhost") would name a file elsewhere.
    const size_t name = modulePath.find_last_of('/');
    const size_t dot = modulePath.find_last_of('.');
    // "/opt/app.v2/xjqhost" has its last '.' at 8, before the last '/' at 11, and gives "".
    // "/opt/app/xjqhost.exe" gives "/opt/app/xjqhost_update.exe".
    if (dot == std::string::npos || (name != std::string::npos && dot < name))
        return {};
    return modulePath.substr(0, dot) + "_update.exe";
}

bool Host_MoveDirectory(const char *source) {
    namespace fs = std::filesystem;
    const std::string target = WithSlash(ModuleDirectory());
    const std::string from = WithSlash(source != nullptr ? source : "");
    // The source must lie strictly below the executable's folder, compared without case. Both end
    // in '/', so "/opt/app2/" does not pass as a child of "/opt/app/"; the length test rules out
    // the folder itself.
    if (!(from.size() > target.size() && Str_StartsWithNoCase(from.c_str(), target.c_str()))) {
        if (Str_StartsWithNoCase(target.c_str(), from.c_str()))
            LOG_DEBUG("Source directory (%s) must not be the executable directory", from.c_str());
        else
            LOG_DEBUG("Source directory (%s) must be a child of the executable directory", from.c_str());
        return false;
    }
    if (!File_IsDirectory(from.c_str())) {
        LOG_DEBUG("Source directory (%s) must exist", from.c_str());
        return false;
    }
    std::error_code error;
    bool moved = true;
    // The error-code overloads report a failed walk in `error`, which ends the loop and is checked
    // after it.
    for (fs::recursive_directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
        if (it->is_directory(error))
            continue;
        const std::string entry = it->path().string();
        // Keeps the path relative to the source: "/opt/app/xjqhost.update/lib/a" goes to
        // "/opt/app/lib/a".
        const std::string destination = target + entry.substr(from.size());
        uint32_t code = 0;
        // One failed move does not stop the others, but it keeps the source folder from being
        // erased below.
        if (!File_MoveWithProgress(entry.c_str(), destination.c_str(), true, kAttempts, &code, nullptr, nullptr))
            moved = false;
    }
    if (error || !moved) {
        LOG_DEBUG("Unable to move directory (%s) to (%s)", from.c_str(), target.c_str());
        return false;
    }
    File_ErasePath(from.c_str(), kAttempts);
    return true;
}

// For "/opt/app/xjqhost" this erases "/opt/app/xjqhost_locked/" and then moves the content of
// "/opt/app/xjqhost.update/" up into "/opt/app/". Each step is skipped when its folder or file is
// absent, and no result is reported.
void Host_FinishSelfUpdate() {
    const std::string module = ModulePath();
    const std::string locked = module + "_locked/";
    if (File_IsDirectoryFollowLink(locked.c_str()))
        File_ErasePath(locked.c_str(), kAttempts);
    const std::string update = module + ".update/";
    if (File_IsDirectory(update.c_str()))
        Host_MoveDirectory(update.c_str());
    const std::string old = Host_GetOldExecutablePath(module);
    if (!old.empty() && File_Exists(old.c_str()))
        File_Erase(old.c_str(), 1);
}

// Null or "" brings back the real path. Host_Restart asks the platform for its folder directly and
// does not see this override.
void Host_SetModulePathForTesting(const char *path) {
    std::lock_guard<std::mutex> hold(gModuleLock);
    gModulePathForTesting = path != nullptr ? path : "";
}
