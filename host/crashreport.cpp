// Crash reports: the enable rules, the report a crash leaves beside its dump, the reporter's command line, and the
// reporter's send and delete. The handler itself is the platform's (host/crashhandler.h).
#include "host/crashreport.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/check.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/json.h"
#include "core/log.h"
#include "core/output.h"
#include "core/path.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "host/crashhandler.h"
#include "host/hostoptions.h"
#include "net/analytics.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowservices.h"

namespace {

// Turns a fault into a report and hands it to a second run of the program. Enabling installs the
// platform handler with CrashReport_OnCrash as its callback and hooks the debug abort callback, so
// that fatal checks reach the same handler. On a fault, the callback wraps the dump in a JSON file
// of the same id and launches the reporter with that id. Sending loads the JSON, queues its events
// and deletes both files. gCrash carries the folder override, the last id and the keep-running
// choice between these calls.
constexpr const char *kEventName = "CrashDump";
constexpr const char *kFormat = "Native";

struct CrashState {
    std::mutex lock;
    // Empty selects the log file's folder, or failing that the temporary folder.
    std::string folderOverride;
    // Set by CrashReport_OnCrash once the id has passed the plain-name check; stands in when send
    // or delete is called without an id.
    std::string lastId;
    bool keepRunning = false;
    bool enabled = false;
    // The callback that OnAbort replaced, which may be null; OnAbort calls it first and
    // uninstalling puts it back.
    DebugAbortCallback previousAbort = nullptr;
};

CrashState gCrash;

// An empty folder stays empty, because adding the slash would turn it into the root folder.
std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

// The fatal path exits quietly without a debugger; with crash reporting on, it ends in the breakpoint signal so
// that the handler makes a report of it, after the box or line that the earlier callback gives.
void OnAbort(const char *file, int line, const char *message) {
    if (gCrash.previousAbort != nullptr)
        gCrash.previousAbort(file, line, message);
    Platform_RaiseBreakpoint();
}

// The id given, or the last crash's for an empty one; "" when neither is a plain name.
std::string ResolveId(const char *id) {
    // The stored id goes through the same check, so an empty request before any crash is refused
    // too: an empty text is not a plain name.
    std::string resolved = id != nullptr && id[0] != '\0' ? id : gCrash.lastId;
    if (!CrashReport_IsPlainId(resolved.c_str())) {
        LOG_ERROR("Crash id is not a plain name [%s]", resolved.c_str());
        return {};
    }
    return resolved;
}

// Replaces the contents of bytes. An empty file counts as read; false means that opening failed or
// the stream went bad.
bool ReadWhole(const std::string &path, std::string *bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

} // namespace

// The id becomes part of file names that are written and deleted, so the accepted characters leave
// out '/' and '.': "a1-b_2" passes, "../x" does not. Spelling out the ranges keeps the answer
// independent of the locale.
bool CrashReport_IsPlainId(const char *id) {
    if (id == nullptr)
        return false;
    const std::string_view text(id);
    if (text.empty() || text.size() > 64)
        return false;
    for (char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

std::string CrashReport_GetDumpDirectory() {
    {
        // Held for this block alone, so the workflow and platform calls below run without it.
        std::lock_guard<std::mutex> hold(gCrash.lock);
        if (!gCrash.folderOverride.empty())
            return WithSlash(gCrash.folderOverride);
    }
    const std::string log = WorkflowApp_GetLogFilePath();
    const std::string folder(File_GetDirectory(log));
    if (!log.empty() && !folder.empty())
        return WithSlash(folder);
    return WithSlash(Platform_GetTempDirectory());
}

// True also covers the two cases where reporting is skipped on purpose, so only
// CrashReport_IsEnabled tells whether a handler is in place.
bool CrashReport_Enable(const char *folderOverride, bool keepRunning) {
    if (!keepRunning && Debug_IsDebuggerPresent()) {
        LOG_DEBUG("Crash reporting disabled to attached debugger");
        return true;
    }
    if (!Analytics_IsEventAllowed(kEventName)) {
        LOG_DEBUG("Crash reporting disabled due to configuration");
        return true;
    }
    {
        // The block must end before CrashReport_GetDumpDirectory is called: that takes the same
        // mutex, which is not recursive. The override must also be stored by then, or the old
        // folder would be used.
        std::lock_guard<std::mutex> hold(gCrash.lock);
        gCrash.folderOverride = folderOverride != nullptr ? folderOverride : "";
        gCrash.keepRunning = keepRunning;
        gCrash.enabled = true;
    }
    const std::string folder = CrashReport_GetDumpDirectory();
    const bool installed = CrashReport_InstallHandler(folder.c_str(), nullptr, CrashReport_OnCrash);
    if (installed)
        LOG_DEBUG("Crash reporting enabled");
    return installed;
}

bool CrashReport_Disable() {
    // The handler goes first, so that the state is cleared only after it has been told to stop.
    CrashReport_UninstallHandler();
    std::lock_guard<std::mutex> hold(gCrash.lock);
    gCrash.folderOverride.clear();
    gCrash.lastId.clear();
    gCrash.keepRunning = false;
    gCrash.enabled = false;
    return true;
}

bool CrashReport_IsEnabled() {
    return CrashHandler_IsInstalled();
}

bool CrashReport_InstallHandler(const char *folder, void *context,
                                bool (*callback)(void *context, const char *folder, const char *id)) {
    if (folder == nullptr || folder[0] == '\0' || callback == nullptr)
        return false;
    // The abort hook follows only a successful installation; without the handler, OnAbort's
    // breakpoint would have nothing to turn it into a report.
    if (!CrashHandler_Install(folder, context, callback))
        return false;
    // On a repeated installation OnAbort is already current. Saving it as the previous callback
    // would make it call itself without end.
    if (Debug_GetAbortCallback() != OnAbort) {
        gCrash.previousAbort = Debug_GetAbortCallback();
        Debug_SetAbortCallback(OnAbort);
    }
    return true;
}

bool CrashReport_UninstallHandler() {
    // If other code has set its own callback since, that one stays, and previousAbort is kept for
    // the case that it still calls OnAbort.
    if (Debug_GetAbortCallback() == OnAbort) {
        Debug_SetAbortCallback(gCrash.previousAbort);
        gCrash.previousAbort = nullptr;
    }
    return CrashHandler_Uninstall();
}

bool CrashReport_IsReporterMode() {
    return CmdLine_HasOption(nullptr, "crashreport");
}

std::vector<std::string> CrashReport_BuildReporterArguments(const char *id, const std::string &sessionId) {
    std::vector<std::string> out = {"--debugfileid=crash", "--crashreport", "--crashid=" + std::string(id),
                                    "--session=" + sessionId};
    if (CmdLine_HasOption(nullptr, "crashautosend"))
        out.push_back("--crashautosend");
    int count = 0;
    const char *const *arguments = CmdLine_GetArguments(&count);
    for (int i = 0; i < count; i++) {
        const std::string name = CmdLine_ParseOptionName(arguments[i]);
        // Arguments without an option name are dropped, as are options not meant for the crash
        // reporter.
        if (name.empty() || !Host_ShouldForwardOption(name, HostChild_CrashReporter))
            continue;
        const char *valueStart = nullptr;
        if (CmdLine_SplitOption(arguments[i], &valueStart))
            out.push_back("--" + name + "=" + CmdLine_ParseOptionValue(arguments[i]));
        else
            out.push_back("--" + name);
    }
    return out;
}

// For the log only; the process is started from the list itself. "--debugfileid=crash",
// "--crashreport", "--crashid=a1" becomes --debugfileid=crash --crashreport --crashid="a1". The
// split is at the first '=', so later ones stay inside the quotes.
std::string CrashReport_DescribeArguments(const std::vector<std::string> &arguments) {
    std::string text;
    for (size_t i = 0; i < arguments.size(); i++) {
        const std::string &argument = arguments[i];
        if (i > 0)
            text += ' ';
        // The log id leads bare, as the reporter's command line has always been written.
        const size_t equals = argument.find('=');
        if (i == 0 || equals == std::string::npos)
            text += argument;
        else
            text += argument.substr(0, equals + 1) + "\"" + argument.substr(equals + 1) + "\"";
    }
    return text;
}

bool CrashReport_OnCrash(void *, const char *folder, const char *id) {
    if (!CrashReport_IsPlainId(id)) {
        LOG_ERROR("Crash id is not a plain name [%s]", id != nullptr ? id : "");
        return false;
    }
    bool keepRunning = false;
    {
        std::lock_guard<std::mutex> hold(gCrash.lock);
        gCrash.lastId = id;
        // Copied out so that the decision at the end needs no lock while the report is built.
        keepRunning = gCrash.keepRunning;
    }
    // Uses the folder the handler passed rather than working it out again, so the report lands
    // beside its dump.
    const std::string base = WithSlash(folder);
    const std::string dump = base + id + ".dmp", report = base + id + ".json";
    // Returning false here skips the exit at the end even when the process is not to keep running;
    // the fault then takes its default course.
    if (!File_Exists(dump.c_str())) {
        LOG_ERROR("Unable to locate crash dump [%s]", dump.c_str());
        return false;
    }
    std::string bytes;
    if (!ReadWhole(dump, &bytes)) {
        LOG_ERROR("Unable to open crash dump [%s]", dump.c_str());
        return false;
    }

    Dictionary *root = Dictionary_Create();
    Dictionary *list = nullptr;
    // The root holds a single list without a key, which CrashReport_SendDump unwraps again. The
    // events already queued come first and the crash event last.
    Dictionary_AddList(root, nullptr, &list, nullptr);
    Analytics_CopyEvents(list);
    Dictionary *event = nullptr;
    Dictionary_AddDictionary(list, nullptr, &event, nullptr);
    WorkflowApp_AddCrashInfo(kFormat, event);
    if (WorkflowApp_GetAnalyticsServices().addCrashDump == nullptr)
        Analytics_AddCrashDump(kFormat, WORKFLOWAPP_VERSION, event);
    // The report leaves the machine: its fields as every output shows them, and no secret the process met in the
    // memory it copies.
    Dictionary_Redact(root);
    // Has to come before the encoding: in Base64 a secret's bytes no longer appear as themselves
    // and could not be matched.
    Output_MaskBytes(bytes);
    Dictionary_SetStringByKey(event, "minidump", Base64_Encode(bytes).c_str());
    Json json{};
    Json_Init(&json, root, true);
    // Saved before the reporter is started, since that process works from this file.
    Json_SaveFile(&json, report.c_str());
    // The list and the event were made inside the root and get no release of their own.
    Dictionary_Release(&root);

    // The arguments go to the reporter as they are, one each, so that no value is read as more of them.
    std::vector<std::string> argv = CrashReport_BuildReporterArguments(id, Analytics_GetSessionId());
    LOG_DEBUG("Running crash dump reporting process (%s)", CrashReport_DescribeArguments(argv).c_str());
    // Added after the logging, because CrashReport_DescribeArguments leaves the first item
    // unquoted and expects the log id there.
    argv.insert(argv.begin(), Platform_GetModulePath(nullptr));
    PlatformProcessHandle process;
    if (Platform_ExecuteArguments(argv, Platform_GetModuleDirectory(nullptr).c_str(), nullptr, nullptr, nullptr,
                                  &process)) {
        LOG_DEBUG("Crash dump reporting process started (%u)", Platform_GetProcessIdOfHandle(process));
        Platform_CloseProcess(&process);
    } else {
        LOG_ERROR("Unable to start the crash dump reporting process");
    }
    // Reached whether or not the reporter started. The exit does not return, so the result below
    // matters only to a process that keeps running.
    if (!keepRunning)
        CrashHandler_ExitNow(0xFFFFFFFF);
    return true;
}

bool CrashReport_SendDump(const char *id) {
    const std::string resolved = ResolveId(id);
    if (resolved.empty())
        return false;
    const std::string path = CrashReport_GetDumpDirectory() + resolved + ".json";
    Dictionary *dict = Dictionary_Create();
    Json json{};
    Json_Init(&json, dict, true);
    bool result = false;
    if (File_Exists(path.c_str()) && Json_LoadFile(&json, path.c_str())) {
        LOG_INFO("Sending crash dump to server");
        result = Analytics_AddEventsFromList(Dictionary_UnwrapContainer(dict));
    } else {
        LOG_ERROR("Unable to open crash json [%s]", path.c_str());
    }
    Dictionary_Release(&dict);
    // Follows a failed load as well, so each report gets one attempt. The outcome of the deletion
    // is not passed on; the result speaks of the queueing alone.
    CrashReport_DeleteDump(resolved.c_str());
    return result;
}

bool CrashReport_DeleteDump(const char *id) {
    const std::string resolved = ResolveId(id);
    if (resolved.empty())
        return false;
    const std::string base = CrashReport_GetDumpDirectory() + resolved;
    const std::string dump = base + ".dmp", report = base + ".json";
    LOG_DEBUG("Deleting crash dump [%s]", dump.c_str());
    // Both deletions run before their results are combined, so a dump that cannot be deleted does
    // not leave its report behind untried.
    const bool dumpDeleted = Platform_DeletePath(-1, dump.c_str());
    LOG_DEBUG("Deleting crash json [%s]", report.c_str());
    const bool reportDeleted = Platform_DeletePath(-1, report.c_str());
    return dumpDeleted && reportDeleted;
}

bool CrashReport_HasPendingDumps() {
    // Errors go into this code instead of being thrown: a folder that is missing or cannot be read
    // counts as having nothing pending.
    std::error_code error;
    std::filesystem::directory_iterator it(CrashReport_GetDumpDirectory(), error), end;
    for (; !error && it != end; it.increment(error)) {
        const std::filesystem::path &path = it->path();
        if (path.extension() != ".dmp" || !it->is_regular_file(error))
            continue;
        // For "a1.dmp" this looks for "a1.json"; a dump whose report was never written does not
        // count.
        std::filesystem::path partner = path;
        partner.replace_extension(".json");
        if (std::filesystem::exists(partner, error))
            return true;
    }
    return false;
}
