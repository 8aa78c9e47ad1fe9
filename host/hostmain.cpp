// The program's entry and its start-up and shutdown order. One executable serves five modes, tested in this order:
// engine subprocess (`type`), crash reporter (`crashreport`), workflow worker, self-update runner, user interface.
#include "host/hostmain.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/baseinterop.h"
#include "core/asyncfile.h"
#include "core/asyncsocket.h"
#include "core/clocks.h"
#include "core/cmdline.h"
#include "core/console.h"
#include "core/core.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/interop.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/memory.h"
#include "core/meter.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/path.h"
#include "core/platform.h"
#include "core/programargs.h"
#include "core/registry.h"
#include "core/socket.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/version.h"
#include "crypto/auth.h"
#include "crypto/versioninfo.h"
#include "host/crashreport.h"
#include "host/hostcli.h"
#include "host/hostcontent.h"
#include "host/hostexit.h"
#include "host/hostoptions.h"
#include "host/hostwebview.h"
#include "host/hostwindow.h"
#include "net/analytics.h"
#include "net/coreclasses.h"
#include "net/proxy/config.h"
#include "net/proxy/quillet.h"
#include "net/webget.h"
#include "skin/l10n.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skininterop.h"
#include "skin/skinobjects.h"
#include "skin/skinwebserver.h"
#include "skin/skinwindow.h"
#include "skin/ui/nativeui.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"
#include "workflow/workflowinterop.h"
#include "workflow/workflowmgr.h"
#include "workflow/workflownet.h"

namespace {

// Message boxes: an OK button with the error icon; Yes/No with the warning icon, system modal.
constexpr uint32_t kErrorBox = MB_OK | MB_ICONERROR;
constexpr uint32_t kCrashQuestion = MB_YESNO | MB_ICONWARNING | MB_SYSTEMMODAL;
constexpr int kAnswerYes = IDYES;
// Exit code of a command line the program does not take.
constexpr int32_t kUsageCode = 2;
// Exit code of a start that failed without a code of its own.
constexpr int32_t kFailedStartCode = 1;
// How long the shutdown keeps flushing a main queue that still holds events.
constexpr double kShutdownFlushSeconds = 1.0;

// Decisions taken once in Host_Run.
struct HostRunState {
    const char *commandLine = nullptr; // null: the process's
    std::string defaultLog;            // the log path of a run without log options (Host_Main only)
    bool program = false;              // started by Host_Main: the log keeps to the level the user chose
    bool subprocess = false;
    bool userInterface = false;
    bool watchingPower = false;
    // The code a console request fixed: its own when it stopped workflows at work, the work's own when it came after
    // the workflow had stated its outcome (the closing pause of a finished run).
    std::optional<int32_t> stoppedCode;
};
HostRunState gRun;

bool HasOption(const char *name) {
    return CmdLine_HasOption(gRun.commandLine, name);
}

// Whether one of the process's own arguments is exactly the word.
bool HasArgument(std::string_view word) {
    int count = 0;
    const char *const *arguments = CmdLine_GetArguments(&count);
    for (int i = 0; i < count; i++)
        if (arguments[i] == word)
            return true;
    return false;
}

std::string OptionValue(const char *name) {
    return CmdLine_GetOptionValue(gRun.commandLine, name).value_or("");
}

// A start that cannot go on: the process ends with 1 unless something stored a code of its own.
bool FailStart() {
    if (Core_GetExitCode() == 0)
        Core_SetExitCode(kFailedStartCode);
    return false;
}

bool InitFailed() {
    FailStart();
    Host_Exit();
    return false;
}

// How many logs of earlier runs stay beside the default log.
constexpr int kKeptLogs = 3;

// The program's own run writes its log into the user's state folder unless a log option says otherwise; the engine's
// subprocesses log to the console only, and the workflow worker, a child of a run that logs already, keeps to its
// parent's options.
std::string DefaultLogPath(const char *commandLine) {
    for (const char *option : {"type", "wfworker", "debugdir", "debugfile", "perday", "perprocess"})
        if (CmdLine_HasOption(commandLine, option))
            return {};
    const std::string folder = HostCli_DefaultLogFolder();
    return folder.empty() ? std::string() : folder + HOST_LOG_NAME;
}

// The program's own lines for the terminal; the writer masks what a skin's sentence may have expanded (a macro that
// holds a URL with its credentials).
void WriteStandardError(const std::string &text) {
    if (!text.empty())
        Output_ErrorText(text);
}

// The name the user typed the program by, without its folder.
std::string ProgramName(const char *argument0) {
    std::string name = argument0 != nullptr ? argument0 : "";
    if (const size_t slash = name.rfind('/'); slash != std::string::npos)
        name.erase(0, slash + 1);
    return name.empty() ? "xjqhost" : name;
}

// Whether a display is named that a window could open on.
bool HasDisplay() {
    return !Platform_GetEnvironmentVariable("DISPLAY").empty() ||
           !Platform_GetEnvironmentVariable("WAYLAND_DISPLAY").empty();
}

// What a user reads when the window cannot open: the missing display, else the missing web engine.
std::string MissingWebViewReason() {
    if (!HasDisplay())
        return "no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set); run it in a desktop "
               "session or under xvfb-run, or run the workflow alone with --wfselfupdate";
    return "no web engine to show the window with: WebKitGTK (libwebkit2gtk-4.1) could not be started on this display";
}

// The self-update workflow's addition is not followed: its run ends the program.
void IgnoreAddResult(void *, Dictionary *) {}

// Where a console request goes: nowhere of ours (its default action ends the process: in an engine subprocess, in the
// crash reporter, and, once logged, in the worker modes, which have no windows to close), kept until the main queue
// exists (a window run's start), to the main queue, or dropped once the shutdown is under way. The signal thread
// posts under the lock, so the queue cannot go away in the middle of a post.
enum class ConsoleRoute { Default, Starting, Worker, MainQueue, Dropped };
std::mutex gConsoleLock;
ConsoleRoute gConsoleRoute = ConsoleRoute::Default;
// The first request that came while the route was Starting (a control type), or -1.
int gStartingRequest = -1;
// Whether a request was taken for the main queue: the start looks at it between its steps.
std::atomic<bool> gRequestTaken{false};

void OnConsoleCloseEvent(void *user);

void PostConsoleRequest(int controlType) {
    gRequestTaken = true;
    EventQueue_PostToThread(Thread_GetMainId(), reinterpret_cast<void *>(static_cast<intptr_t>(controlType)),
                            OnConsoleCloseEvent);
}

// A request kept while the run started goes to the main queue with the route that opens it: the run it cut short
// ends as one cut short later would.
void SetConsoleRoute(ConsoleRoute route) {
    std::lock_guard<std::mutex> hold(gConsoleLock);
    gConsoleRoute = route;
    if (route == ConsoleRoute::Starting)
        return;
    if (route == ConsoleRoute::MainQueue && gStartingRequest >= 0)
        PostConsoleRequest(gStartingRequest);
    gStartingRequest = -1;
}

// A console request on the main thread: the windows close whatever their pages say. Until a workflow has stated the
// run's outcome the work is not done, from the run's first instant on: workflows still at work stop unfinished, and
// the run ends with the request's own code and says so, rather than with what the workflows set so far or set while
// they stop. After it, what still runs only leads to the end (a pause before the window closes): the work keeps its
// own code. The first code that ended the run stays.
void OnConsoleCloseEvent(void *user) {
    const HostConsoleRequest request = Host_DescribeConsoleRequest(static_cast<int>(reinterpret_cast<intptr_t>(user)));
    if (gRun.stoppedCode) {
        LOG_INFO("%s received while the run ends already (exit code %d): closing", request.name, *gRun.stoppedCode);
    } else if (HostCli_HasStatedOutcome()) {
        const int32_t code = WorkflowApp_GetExitCode();
        LOG_INFO("%s received after the work had ended (exit code %d): closing", request.name, code);
        gRun.stoppedCode = code;
    } else {
        const bool atWork = WorkflowManager_IsActive() || WorkflowManager_CountQueuedActions() > 0;
        if (atWork)
            LOG_WARNING("%s received while workflows run: closing, their work stops unfinished (exit code %d)",
                        request.name, request.exitCode);
        else
            LOG_WARNING("%s received before the work had ended: closing, the run ends unfinished (exit code %d)",
                        request.name, request.exitCode);
        gRun.stoppedCode = request.exitCode;
        WorkflowApp_SetExitCode(request.exitCode);
        HostCli_SetFailure(std::string("stopped by ") + request.name + " before its work had finished");
    }
    Host_OnConsoleClose();
}

// Whether a console request came during the start: then it is acted on now (the code and the line are set), and the
// start stops before it opens what it would only close again.
bool StoppedWhileStarting() {
    if (!gRequestTaken)
        return false;
    EventQueue_Flush(nullptr);
    return gRun.stoppedCode.has_value();
}

// A window lost its page for good (the web engine's process ended before the page had loaded, or a second time): the
// windows close and workflows still at work stop unfinished, so the run ends with the window's code, whatever they
// store as they stop, and says why.
bool OnPageFailure(void *, const char *, const char *, const char *, Dictionary *info) {
    const char *reason = nullptr;
    int64_t code = kFailedStartCode;
    if (info != nullptr) {
        Dictionary_GetStringByKey(info, "reason", &reason);
        Dictionary_GetInt64ByKey(info, "exitCode", &code);
    }
    const std::string what = reason != nullptr ? std::string(reason) : std::string("the web engine's process ended");
    if (gRun.stoppedCode) {
        // A console request ended the run first: its code stays.
        LOG_INFO("%s while the run ends already (exit code %d)", what.c_str(), *gRun.stoppedCode);
        return true;
    }
    if (HostCli_HasStatedOutcome()) {
        // Only the pause before the window closes was left: the work is done and keeps its own code.
        gRun.stoppedCode = WorkflowApp_GetExitCode();
        LOG_INFO("%s after the work had ended (exit code %d): closing", what.c_str(), *gRun.stoppedCode);
        return true;
    }
    gRun.stoppedCode = code != 0 ? static_cast<int32_t>(code) : kFailedStartCode;
    WorkflowApp_SetExitCode(*gRun.stoppedCode);
    HostCli_SetFailure(what + ": the window closed before its work had finished");
    return true;
}

void LogProxyValue(const char *format, char *value) {
    if (value != nullptr) {
        LOG_INFO(format, value);
        free(value);
    }
}

// What the program says on standard error beside its log, as "<program>: <text>"; nothing when the run was not
// started by Host_Main (a test's run in its own process).
std::string gProgramName;

void Tell(const std::string &text) {
    if (!gProgramName.empty())
        WriteStandardError(gProgramName + ": " + text + "\n");
}

// Steps 8 and 9 of Host_Init: the embedded store first, then the option `skin` when there is none. False (the reason
// stored) when the option names nothing: a run would otherwise go on without the skin the user asked for.
bool LoadSkinStore(const std::string &modulePath) {
    const bool named = HasOption("skin");
    std::string path = File_MakeExpandedPath(OptionValue("skin"));
    if (!path.empty())
        File_FixPath(path, false);
    if (named && (path.empty() || !File_Exists(path.c_str()))) {
        LOG_ERROR("Skin not found (%s)", path.c_str());
        HostCli_SetFailure(path.empty() ? "--skin takes a folder: --skin=FOLDER"
                                        : "the skin folder " + path + " does not exist");
        return false;
    }
    const bool embedded = SkinFile_LoadStore(modulePath.c_str());
    VersionInfo_SetModulePath(modulePath.c_str());
    if (embedded) {
        // A worker receives the option from its parent, which said this already.
        if (named && !WorkflowApp_IsWorker()) {
            LOG_WARNING("Skin option ignored: the program carries its own skin (%s)", path.c_str());
            Tell("--skin is ignored: this program carries its own skin");
        }
        return true;
    }
    if (path.empty())
        return true;
    if (!File_IsDirectory(path.c_str()) && VersionInfo_IsExecutable(path.c_str()))
        VersionInfo_SetModulePath(path.c_str());
    SkinFile_LoadStore(path.c_str());
    return true;
}

// The crash reporter's run; the run step ends without a main loop whatever happens here.
void RunCrashReporter() {
    const std::string id = OptionValue("crashid");
    if (id.empty()) {
        LOG_ERROR("Crash report id not specified");
        return;
    }
    // The question waits for an answer: where no one can give one (no display to show it on) it is not asked, and
    // the answer is the one a run without message boxes (`cmdline`) gets.
    if (HasOption("crashautosend")) {
        CrashReport_SendDump(id.c_str());
    } else if (!HasDisplay()) {
        LOG_INFO("Crash report not sent: no display to ask the user on (%s)", id.c_str());
        CrashReport_DeleteDump(id.c_str());
    } else if (LOG_INFO("Asking whether to send the crash report (%s)", id.c_str()),
               NativeUI_MessageBox(HWND(), "Crash_Message", "Crash_Title", kCrashQuestion) == kAnswerYes) {
        CrashReport_SendDump(id.c_str());
    } else {
        CrashReport_DeleteDump(id.c_str());
    }
}

// What the hand-over of a second instance did; the instance's end says so.
enum class HandOver { NotAsked, NothingDue, Sent, Failed };
HandOver gHandOver = HandOver::NotAsked;

bool HandOverToRunningInstance() {
    int count = 0;
    const char *const *arguments = CmdLine_GetArguments(&count);
    if (Host_BuildHandOver(arguments, count).empty()) {
        gHandOver = HandOver::NothingDue;
        return true;
    }
    const bool sent = Host_ForwardToRunningInstance();
    gHandOver = sent ? HandOver::Sent : HandOver::Failed;
    return sent;
}

// The end of a run that found the application running already: it ends without a window, and the user learns why.
// Only a hand-over that was due and failed makes it a failure.
bool EndSecondInstance() {
    const HandOver handOver = std::exchange(gHandOver, HandOver::NotAsked);
    const std::string name = WorkflowApp_GetConfigString("name", "");
    const std::string running =
        "another instance of " + (name.empty() ? std::string("this application") : name) + " is running";
    if (handOver == HandOver::Failed) {
        HostCli_SetFailure(running + ", and this run's arguments could not be handed to it");
        return FailStart();
    }
    const std::string log = (Debug_Flags() & DEBUG_FLAG_FILE) != 0 ? Log_GetFileName(Log_Get()) : std::string();
    Tell(running +
         (handOver == HandOver::Sent ? ": this run's arguments were handed to it (its log lists them, and its pages "
                                       "receive them as a new command line: what it does with them is the skin's "
                                       "choice), and this run ends"
                                     : ": this run ends and leaves the work to it") +
         (log.empty() ? "" : "; log of this run: " + log));
    return false;
}

// Steps 12 and 13 of Host_Run for the user interface, the worker and the self-update runner.
bool StartMode(bool cefSwitch, bool devToolsSwitch) {
    const bool worker = WorkflowApp_IsWorker();
    const bool selfUpdate = WorkflowApp_IsSelfUpdateWorker();
    if (!worker && !selfUpdate) {
        gRun.userInterface = true;
        NotificationCenter_AddObserver("SkinWindow", "PageFailure", &gRun, OnPageFailure);
        if (!SkinApp_CheckSingleInstance(HandOverToRunningInstance)) {
            if (const std::string refused = SkinApp_GetSingleInstanceFailure(); !refused.empty()) {
                HostCli_SetFailure(refused);
                return FailStart();
            }
            return EndSecondInstance();
        }
        if (StoppedWhileStarting())
            return false;
        const WebBrowserOps *nativeTable = nullptr;
        const bool selected = Host_SelectWebView(&nativeTable);
        // No engine shows a window on a display that does not open: none other is tried.
        if (const std::string display = HostWebView_GetUnopenedDisplay(); !display.empty()) {
            HostCli_SetFailure("the display " + display + " could not be opened: run it in a desktop session or "
                               "under xvfb-run, or run the workflow alone with --wfselfupdate");
            return FailStart();
        }
        if (!selected) {
            HostCli_SetFailure(MissingWebViewReason());
            return FailStart();
        }
        if (!cefSwitch)
            cefSwitch = SkinApp_IsCefEnabled();
        const bool inProcess = cefSwitch || nativeTable == HostWebView_GetEdgeOps();
        Dictionary *config = WorkflowApp_GetConfig();
        const bool external = Dictionary_HasPath(config, "webServer.externalPaths");
        if (!Host_SetContentUrl(inProcess, external))
            return FailStart();
        bool showDevTools = false;
        if (devToolsSwitch && !Dictionary_GetBooleanByKey(config, "showDeveloperTools", &showDevTools))
            Dictionary_SetBooleanByKey(config, "showDeveloperTools", true);
        if (StoppedWhileStarting())
            return false;
        if (!Host_StartWebView(cefSwitch, SkinApp_GetCefNativeFallback(), nativeTable)) {
            // The engine asked for: CEF from the program's folder (the log says what was wrong with it), else the
            // native one.
            if (cefSwitch)
                HostCli_SetFailure("the web engine asked for (CEF, " + Host_GetCefLibraryPath() +
                                   ") did not start: the log says why");
            else if (nativeTable != HostWebView_GetEdgeOps())
                HostCli_SetFailure(MissingWebViewReason());
            else
                HostCli_SetFailure("the web engine (WebKitGTK) did not start");
            return FailStart();
        }
    }

    CrashReport_Enable("", false);
    if (!worker && !selfUpdate && StoppedWhileStarting())
        return false;
    const std::string startupConfig = WorkflowApp_ExpandMacros(WorkflowApp_GetConfigString("startupWindowConfig", ""));
    const std::string windowId = SkinApp_LoadWindowConfig(startupConfig.c_str());

    if (worker || selfUpdate) {
        Host_SetContentUrl(true, false);
        if (worker && selfUpdate) {
            LOG_ERROR("Misconfigured self-update process");
            return FailStart();
        }
        if (selfUpdate) {
            Host_ShowSelfUpdateProgress("Host", "Host_SelfUpdating");
            LOG_INFO("Applying self-update");
            const std::string url = WorkflowApp_ExpandMacros(
                "{contentUrl}" + WorkflowApp_GetConfigString("selfUpdateWorkflow", "selfupdate.yaml"));
            WorkflowManager_AddUrl(url.c_str(), nullptr, IgnoreAddResult);
        }
        return SkinApp_Start(HOST_VERSION) || FailStart();
    }

    SkinApp_CreateLocalStorage();
    gRun.watchingPower = SkinWindow_WatchSystemPower();
    // Without its startup window the run shows nothing and ends at once: a failure, whatever follows.
    if (windowId.empty()) {
        HostCli_SetFailure("the startup window's configuration \"" + startupConfig +
                           "\" could not be opened or read (\"startupWindowConfig\" of app.json)");
        FailStart();
    }
    Host_OpenStartupWindow(windowId.c_str());
    return SkinApp_Start(HOST_VERSION) || FailStart();
}

// The code of a console request that stopped workflows at work outlasts what their failure paths store as they stop.
void KeepStoppedCode() {
    if (gRun.stoppedCode)
        WorkflowApp_SetExitCode(*gRun.stoppedCode);
}

// Builds with tests honour XJQ_TEST_LEAK=1: one block stays allocated through the core's shutdown, which then
// reports it as a leak, so that what the program does with that report can be observed. Release builds never read
// it. The block stays reachable, so the sanitizers' leak check does not count it.
void KeepTestLeak() {
#if defined(XJQ_TEST_LEAK_HOOK)
    static void *kept = nullptr;
    if (kept == nullptr && Platform_GetEnvironmentVariable("XJQ_TEST_LEAK") == "1")
        kept = MEMORY_ALLOC(16, 0);
#endif
}

} // namespace

int32_t Host_Main(int argc, const char *const *argv) {
    Host_RestrictLibraryLoading();
    Host_BeginTimerPeriod();
    const std::string text = CmdLine_FromArguments(argc, argv);
    CmdLine_Initialize(text.c_str());
    if (std::optional<std::string> defaults = VersionInfo_GetCommandLine(nullptr); defaults && !defaults->empty())
        CmdLine_Append(defaults->c_str());
    const bool component = OptionValue("type").empty();
    const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
    gProgramName = component ? program : std::string();
    // The answers that need nothing started: no log, no display. The short forms are the ones a user tries first.
    // Each stands alone: beside other arguments it is a command line the program does not take.
    if (component) {
        const std::string help = HostCli_HelpText(program);
        const ProgramArgs answers = {.name = program.c_str(), .usage = help.c_str(), .coreOptions = true};
        std::optional<int> answer = ProgramArgs_Answer(answers, argc, argv);
        if (!answer && HasArgument("--credits"))
            answer = argc == 2 && Core_ShowCredits(text.c_str())
                         ? 0
                         : ProgramArgs_Refuse(answers, argc, argv, "--credits takes no other argument");
        if (answer) {
            CmdLine_Uninitialize();
            return *answer;
        }
    }
    // Refused before the log is opened: a log folder option without a folder would put it into the working folder.
    for (const std::string &refusal :
         {HostCli_CheckLogLevel(program, CmdLine_GetOptionValue(nullptr, "debug")),
          HostCli_CheckLogFolder(program, HasOption("debugdir"), CmdLine_GetOptionValue(nullptr, "debugdir"))}) {
        if (component && !refusal.empty()) {
            WriteStandardError(refusal);
            CmdLine_Uninitialize();
            return kUsageCode;
        }
    }
    // A window run takes console requests from here on: one that comes before the run can act on it is kept for the
    // main queue, so that the run ends as cut short from its first instant (the other modes keep the default action
    // until their start says otherwise).
    if (component && !HasOption("wfworker") && !HasOption("wfselfupdate") && !HasOption("crashreport")) {
        SetConsoleRoute(ConsoleRoute::Starting);
        Core_SetConsoleHandler(Host_OnConsoleSignal);
        Platform_InitConsole();
    }
    gRun.defaultLog = DefaultLogPath(nullptr);
    // The folders the environment names are the user's setup, not the command line: refused with 1, before the log.
    if (component && !HasOption("wfworker")) {
        if (const std::string refusal = HostCli_CheckEnvironmentFolders(program, gRun.defaultLog); !refusal.empty()) {
            WriteStandardError(refusal);
            CmdLine_Uninitialize();
            gRun = HostRunState{};
            return kFailedStartCode;
        }
    }
    gRun.program = true;
    if (component)
        Host_InitComponentRuntime();
    if (Host_Run(nullptr, 0))
        Host_RunMainLoop();
    KeepStoppedCode();
    // Read before the teardown: a code the core stores while shutting down (leaked memory) is not the run's.
    const int32_t exitCode = Host_GetExitCode();
    const std::string logPath = (Debug_Flags() & DEBUG_FLAG_FILE) != 0 ? Log_GetFileName(Log_Get()) : std::string();
    Host_Shutdown();
    if (exitCode != 0 && component)
        WriteStandardError(HostCli_TakeFailureLine(program, exitCode, logPath));
    CmdLine_Uninitialize();
    gProgramName.clear();
    if (component)
        Host_UninitComponentRuntime();
    Host_EndTimerPeriod();
    return exitCode;
}

bool Host_Run(const char *commandLine, uint32_t debugFlags, const char *modulePathParameter) {
    const std::string defaultLog = std::move(gRun.defaultLog);
    const bool program = gRun.program;
    gRun = HostRunState{};
    gRun.commandLine = commandLine;
    // The program always logs; a log folder given alone only moves the log.
    const bool logByDefault =
        !defaultLog.empty() || (program && HasOption("debugdir") && !HasOption("wfworker") && !HasOption("type"));
    // The log holds what a user needs to read (INFO and above) unless `debug` names another level; `debug` alone and
    // `verbose`, which asks for detail lines, lower it to DEBUG.
    if (logByDefault && !HasOption("debug") && !HasOption("verbose"))
        Log_SetLevel(Log_Get(), LOG_LEVEL_INFO);
    Log_SetLevelFilter(Log_Get(), program);
    uint32_t flags = Debug_ParseOptions(commandLine) | debugFlags;
    gRun.subprocess = HasOption("type");
    if (gRun.subprocess && !HasOption("no-sandbox"))
        flags = (flags & ~DEBUG_FLAG_FILE) | DEBUG_FLAG_CMDLINE; // a sandboxed engine: no log file, console only
    if (logByDefault)
        flags |= DEBUG_FLAG_FILE;
    if (!defaultLog.empty() && (flags & DEBUG_FLAG_APPEND) == 0)
        HostCli_RotateLog(defaultLog, kKeptLogs);
    Core_Init(defaultLog.empty() ? HOST_LOG_NAME : defaultLog.c_str(), HOST_VERSION, flags);

    NativeUI_Init();
    Platform_Initialize();
    Auth_Start();
    Thread_Initialize();
    Meter_Initialize();
    NotificationCenter_Init();
    HostCli_StartWatching();
    Interop_Init();
    Registry_Initialize();
    Socket_LogMachineInfo();
    WebGet_Init();
    EventQueue_InitGlobal();
    Thread_SetMainWakeHandler(Host_WakeMainThread);

    std::string modulePath = modulePathParameter != nullptr ? modulePathParameter : "";
    if (modulePath.empty())
        Host_GetModulePath(&modulePath, nullptr);

    bool cefSwitch = false, devToolsSwitch = false;
    if (File_Exists(modulePath.c_str()) && !VersionInfo_HasSignature(modulePath.c_str())) {
        if (HasOption("disablesecurity"))
            WorkflowApp_SetAuthenticationEnabled(false);
        cefSwitch = HasOption("cef");
        devToolsSwitch = HasOption("devtools");
    }

    if (const std::string type = OptionValue("type"); !type.empty()) {
        if (type == "renderer" || !CrashReport_HasPendingDumps()) {
            Analytics_Start();
            Analytics_SetEnabled(false);
            CrashReport_Enable("", false);
        }
        return Host_StartWebView(true, false, nullptr);
    }

    AsyncFile_Initialize();
    AsyncSocket_Initialize();
    quillet_global_init();
    Host_LogProxySettings();
    Host_FinishSelfUpdate();
    if (!Host_Init(commandLine, flags, modulePath.c_str()))
        return false;

    if (const std::string proxy = OptionValue("proxy"); !proxy.empty())
        quillet_config_set_proxy_override(proxy.c_str());
    if (const std::string wpad = OptionValue("proxy-wpad"); !wpad.empty())
        quillet_config_set_auto_config_url_override(wpad.c_str());

    if (HasOption("crashreport")) {
        RunCrashReporter();
        return false;
    }
    return StartMode(cefSwitch, devToolsSwitch);
}

bool Host_Init(const char *commandLine, uint32_t, const char *modulePath) {
    Core_SetConsoleHandler(Host_OnConsoleSignal);
    // The application hands its web options and its analytics to the network layer from its start on: the pool
    // meter and the analytics client are set up by WorkflowApp_Init, the options by the skin's configuration.
    WorkflowApp_InstallNetServices();
    WorkflowApp_Init(commandLine);
    // The crash reporter has no window a request could close, and its question may have no one to answer it: a
    // request ends it as it would end any program.
    SetConsoleRoute(HasOption("crashreport")                                             ? ConsoleRoute::Default
                    : WorkflowApp_IsWorker() || WorkflowApp_IsSelfUpdateWorker() ? ConsoleRoute::Worker
                                                                                         : ConsoleRoute::MainQueue);
    Dictionary *config = WorkflowApp_GetConfig();

    if (std::optional<std::string> environment = VersionInfo_GetOwnValue("Environment")) {
        WorkflowApp_SetMacro("BuildEnv", environment->c_str());
        const bool production = Str_EqualNoCase(environment->c_str(), "production") ||
                                Str_EqualNoCase(environment->c_str(), "prod") ||
                                Str_EqualNoCase(environment->c_str(), "live");
        WorkflowApp_SetMacro("StageEnv", production ? "" : environment->c_str());
    }

    WorkflowManager_Init();
    WorkflowManager_SetUrlFilter(nullptr, Host_ServeContentRequest);

    SkinWebServer_Init();
    SkinApp_Init();
    SkinApp_SetAppConfigCallback(nullptr, Host_ApplyAppConfig);
    SkinWindow_Init();
    if (WorkflowApp_IsWorker())
        SkinApp_SetSingleInstanceCheck(false);
    Host_ForwardOptionsToWorkflow();

    if (!LoadSkinStore(modulePath != nullptr ? modulePath : ""))
        return InitFailed();
    if (!SkinFile_IsLoaded()) {
        LOG_ERROR("Failed to load the embedded skin resources");
        HostCli_SetFailure("no skin to run: this build carries none, so name a skin folder with --skin=FOLDER");
        NativeUI_MessageBox(HWND(), "Unable to load skin", "Host", kErrorBox);
        return InitFailed();
    }
    if (!Host_IsSupportedOs()) {
        LOG_ERROR("This system does not meet the minimum OS version requirements");
        NativeUI_MessageBox(HWND(), "Host_UnsupportedOsVersion", "Host", kErrorBox);
        return InitFailed();
    }
    if (!SkinApp_LoadAppConfig(config)) {
        HostCli_SetFailure("the skin's application configuration (app.json) could not be read");
        return InitFailed();
    }
    // Only the process's own arguments are checked: a command-line text handed in comes from code, not from a user.
    int count = 0;
    const char *const *arguments = commandLine == nullptr ? CmdLine_GetArguments(&count) : nullptr;
    if (const std::string unknown = HostCli_FindUnknownOption(arguments, count, config); !unknown.empty()) {
        LOG_ERROR("Unknown option %s", unknown.c_str());
        HostCli_SetFailure("unknown option " + unknown + " (--help lists the options)");
        Core_SetExitCode(kUsageCode);
        return InitFailed();
    }
    // Before the skin's workflow reads them: a folder that only reads as another would otherwise reach the root.
    if (const std::string refusal = HostCli_CheckArguments(arguments, count, config); !refusal.empty()) {
        LOG_ERROR("Command line refused: %s", refusal.c_str());
        HostCli_SetFailure(refusal);
        Core_SetExitCode(kUsageCode);
        return InitFailed();
    }
    if (HasOption("elevated") && !Platform_IsProcessElevated()) {
        LOG_ERROR("Failed to restart this application with elevated privileges");
        NativeUI_MessageBox(HWND(), "Host_ElevationFail", "Host", kErrorBox);
        return InitFailed();
    }

    CoreClasses_RegisterLibrary();
    BaseInterop_RegisterLibrary();
    WorkflowInterop_RegisterLibrary();
    SkinInterop_RegisterLibrary();
    SkinObjects_Register();
    return true;
}

bool Host_Shutdown() {
    KeepStoppedCode();
    // Events already due run now, with what they post; an event due later would keep the queue from ever being empty
    // and is given up after a bounded wait.
    const double deadline = Time_GetSystemMonotonic() + kShutdownFlushSeconds;
    while (!EventQueue_Flush(nullptr) && Time_GetSystemMonotonic() < deadline)
        Thread_Sleep(1);
    if (gRun.subprocess) {
        Host_ReleaseWebView();
        CrashReport_Disable();
        Analytics_Stop();
    } else {
        if (gRun.userInterface) {
            NotificationCenter_RemoveObserver("SkinWindow", "PageFailure", &gRun, OnPageFailure);
            Host_ReleaseWebView();
            HostWindow_Destroy();
        }
        if (gRun.watchingPower)
            SkinWindow_UnwatchSystemPower();
        Host_Exit();
        // The exit step does nothing when the skin never started (a start that failed early); the workflow
        // application and its manager are stopped here then.
        // The workflow application stops the analytics client it started, with what the client holds, so nothing
        // of it is left over when the core stops.
        WorkflowManager_Uninit();
        WorkflowApp_Uninit();
        SkinObjects_Unregister();
        SkinWindow_Uninit();
        SkinFile_UnloadStore();
        L10n_Reset();
        quillet_global_uninit();
        AsyncSocket_Shutdown();
        AsyncFile_Shutdown();
    }
    // A console request from here on is taken and dropped: the shutdown is under way.
    SetConsoleRoute(ConsoleRoute::Dropped);
    gRequestTaken = false;
    HostCli_StopWatching();
    Thread_SetMainWakeHandler(nullptr);
    Registry_Uninitialize();
    WebGet_Shutdown();
    Interop_Uninit();
    NotificationCenter_Uninit();
    Meter_Uninitialize();
    Thread_Uninitialize();
    Auth_Stop();
    EventQueue_UninitGlobal();
    Platform_Uninitialize();
    CrashReport_Disable();
    NativeUI_Uninit();
    Core_SetConsoleHandler(nullptr);
    SetConsoleRoute(ConsoleRoute::Default);
    KeepTestLeak();
    Core_Uninit();
    gRun = HostRunState{};
    return true;
}

void Host_EndOnEngineFailure(const char *reason) {
    const int32_t code = gRun.stoppedCode.value_or(kFailedStartCode);
    LOG_ERROR("The run ends at once, its work unfinished: %s (exit code %d)", reason, code);
    HostCli_SetFailure(std::string(reason) + ": the window closed before its work had finished");
    CrashReport_Disable();
    const std::string logPath = (Debug_Flags() & DEBUG_FLAG_FILE) != 0 ? Log_GetFileName(Log_Get()) : std::string();
    if (!gProgramName.empty())
        WriteStandardError(HostCli_TakeFailureLine(gProgramName, code, logPath));
    Host_ExitProcessNow(code);
}

int32_t Host_GetExitCode() {
    return WorkflowApp_GetExitCode();
}

bool Host_OnConsoleClose() {
    SkinApp_RequestCloseAll(true);
    return true;
}

bool Host_OnConsoleSignal(int controlType) {
    std::lock_guard<std::mutex> hold(gConsoleLock);
    if (gConsoleRoute == ConsoleRoute::Starting && gStartingRequest < 0)
        gStartingRequest = controlType;
    if (gConsoleRoute == ConsoleRoute::MainQueue)
        PostConsoleRequest(controlType);
    if (gConsoleRoute == ConsoleRoute::Worker) {
        const char *name = Host_DescribeConsoleRequest(controlType).name;
        LOG_WARNING("%s received: the process ends at once", name);
        // The self-update runner is a user's run: the terminal learns why it ended. The worker's parent says it.
        if (WorkflowApp_IsSelfUpdateWorker()) {
            const std::string log = (Debug_Flags() & DEBUG_FLAG_FILE) != 0 ? Log_GetFileName(Log_Get()) : "";
            Tell(std::string("stopped by ") + name +
                 (HostCli_HasStatedOutcome() ? " after its work had ended" : " before its work had finished") +
                 (log.empty() ? "" : "; log: " + log));
        }
    }
    return gConsoleRoute == ConsoleRoute::Starting || gConsoleRoute == ConsoleRoute::MainQueue ||
           gConsoleRoute == ConsoleRoute::Dropped;
}

bool Host_ApplyAppConfig(void *, Dictionary *appConfig) {
    WorkflowApp_ApplyOptions(appConfig);
    return true;
}

void Host_LogProxySettings() {
    if (quillet_config_get_auto_discover())
        LOG_INFO("Proxy Auto Discover: true");
    LogProxyValue("Proxy: %s", quillet_config_get_proxy("http"));
    LogProxyValue("Proxy Bypass List: %s", quillet_config_get_bypass_list());
    LogProxyValue("Proxy Auto-Config url: %s", quillet_config_get_auto_config_url());
}
