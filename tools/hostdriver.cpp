// hostdriver: the host's start as far as it exists, for tests that look at its exit codes, output and files.
//   hostdriver [options] [arguments]
// Starts the core, the workflow application and the skin application as the host does (the skin from --skin=PATH),
// finishes a staged self-update, forwards the options to the workflow application and takes the single-instance
// check. A later instance hands its arguments over and exits 3; the first chooses its web view, publishes the
// content URL and starts the view as the user-interface mode does, prints {"instance", "webView" ("edge", "ie",
// "cef" or ""), "contentUrl"} and exits 0 when the view started, else 1. Test steps, each ending in the host's exit
// step:
//   --crash=segv | --crash=fatal   crash reporting enabled as the host enables it, then that fault (exit 255)
//   --implode=PATH                 the removal path set (exit 0)
//   --restart[=elevated]           a restart asked for (exit 0); --restartpath=P names the program to start
// and the test-only paths --pkexec=P (the authorisation program) and --module=P (the executable the self-update
// steps look beside). Started with --crashreport it writes its arguments as a JSON list to "reporter.json" in the
// dump folder and exits 0.
#include <optional>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/asyncfile.h"
#include "core/asyncsocket.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/platform-process.h"
#include "core/programargs.h"
#include "core/thread.h"
#include "crypto/auth.h"
#include "host/crashreport.h"
#include "host/hostexit.h"
#include "host/hostoptions.h"
#include "host/hostwebview.h"
#include "host/hostwindow.h"
#include "net/analytics.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinwebserver.h"
#include "skin/ui/nativeui.h"
#include "skin/webbrowser.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

namespace {

constexpr int kStarted = 0, kFailed = 1, kHandedOver = 3;
bool gNativeUIStarted = false;

void Print(const std::string &line) {
    Output_Payload(line.data(), line.size());
    Output_Payload("\n", 1);
    fflush(stdout);
}

std::string Option(const char *name) {
    return CmdLine_GetOptionValue(nullptr, name).value_or("");
}

// A store to the address, made where it is written. The address passes through a volatile so that no optimisation
// sees the constant: an inlined or specialised store to a known bad address is rejected at build time.
__attribute__((noinline, no_sanitize("address", "undefined"))) void FaultOnAddress(uintptr_t address) {
    volatile uintptr_t opaque = address;
    *reinterpret_cast<volatile int *>(opaque) = 1;
}

int WriteReporterArguments() {
    std::string list = "[";
    int count = 0;
    const char *const *arguments = CmdLine_GetArguments(&count);
    for (int i = 0; i < count; i++) {
        if (i > 0)
            list += ',';
        Json_AppendQuoted(&list, arguments[i]);
    }
    list += "]";
    // Replaced whole, so whoever waits for the file reads it whole.
    const std::string path = CrashReport_GetDumpDirectory() + "reporter.json";
    File *file = File_Create();
    int32_t written = 0;
    const bool saved = File_OpenForReplace(file, path.c_str()) &&
                       File_Write(file, list.data(), static_cast<uint32_t>(list.size()), &written) &&
                       File_CommitReplace(file);
    if (!saved)
        File_Close(file);
    File_Release(&file);
    if (!saved)
        return kFailed;
    return kStarted;
}

// The user-interface mode from the web-view choice to its start, as the host runs it.
bool StartWebView() {
    NativeUI_Init();
    gNativeUIStarted = true;
    const WebBrowserOps *native = nullptr;
    if (!Host_SelectWebView(&native))
        return false;
    // The skin application's switch already holds the option `cef`.
    const bool cef = SkinApp_IsCefEnabled();
    Dictionary *externalPaths = nullptr;
    const bool external = Dictionary_GetChildByPath(WorkflowApp_GetConfig(), "webServer.externalPaths", &externalPaths);
    const bool inProcess = cef || native == HostWebView_GetEdgeOps();
    return Host_SetContentUrl(inProcess, external) && Host_StartWebView(cef, SkinApp_GetCefNativeFallback(), native);
}

int Run() {
    if (CrashReport_IsReporterMode())
        return WriteReporterArguments();

    if (CmdLine_HasOption(nullptr, "module"))
        Host_SetModulePathForTesting(Option("module").c_str());
    if (CmdLine_HasOption(nullptr, "pkexec")) {
        static PlatformLaunchPaths paths;
        paths.pkexec = Option("pkexec");
        Platform_SetLaunchPathsForTesting(&paths);
    }
    Host_FinishSelfUpdate();
    Host_ForwardOptionsToWorkflow();

    const std::string crash = Option("crash");
    if (!crash.empty()) {
        CrashReport_Enable("", false);
        if (crash == "segv")
            FaultOnAddress(8);
        else if (crash == "fatal")
            WorkflowApp_Crash();
        Output_Error("hostdriver: unknown crash %s\n", crash.c_str());
        return kFailed;
    }

    if (CmdLine_HasOption(nullptr, "skin")) {
        const std::string store = Option("skin");
        if (!SkinFile_LoadStore(store.c_str())) {
            Output_Error("hostdriver: %s does not load as a skin store\n", store.c_str());
            return kFailed;
        }
        SkinApp_SetAppConfigCallback(nullptr, SkinApp_ApplyToWorkflowApp);
        if (!SkinApp_LoadAppConfig(WorkflowApp_GetConfig())) {
            Output_Error("hostdriver: the skin application does not start\n");
            return kFailed;
        }
    }

    if (CmdLine_HasOption(nullptr, "implode") || CmdLine_HasOption(nullptr, "restart")) {
        if (CmdLine_HasOption(nullptr, "implode"))
            WorkflowApp_SetImplodePath(Option("implode").c_str());
        if (CmdLine_HasOption(nullptr, "restart")) {
            WorkflowApp_SetRestart(true);
            WorkflowApp_SetRestartElevated(Option("restart") == "elevated");
            if (CmdLine_HasOption(nullptr, "restartpath"))
                WorkflowApp_SetRestartPath(Option("restartpath").c_str());
        }
        Host_Exit();
        return kStarted;
    }

    const bool first =
        !CmdLine_HasOption(nullptr, "skin") || SkinApp_CheckSingleInstance(Host_ForwardToRunningInstance);
    const bool started = first && CmdLine_HasOption(nullptr, "skin") && StartWebView();
    std::string contentUrl;
    WorkflowApp_GetMacro(nullptr, "#contentUrl", nullptr, contentUrl);
    std::string line = "{\"instance\":\"";
    line += first ? "first" : "handedOver";
    line += "\",\"webView\":";
    Json_AppendQuoted(&line, started ? Host_GetWebViewName() : "");
    line += ",\"contentUrl\":";
    Json_AppendQuoted(&line, contentUrl);
    Print(line + "}");
    if (!first)
        return kHandedOver;
    return started ? kStarted : kFailed;
}

} // namespace

constexpr ProgramArgs kProgram = {
    .name = "hostdriver",
    .usage = "usage: hostdriver [--skin=PATH] [--crash=segv|fatal] [--implode=PATH] [--restart[=elevated]]\n"
             "                  [--restartpath=P] [--pkexec=P] [--module=P] [host options] [arguments]\n"
             "Starts as the host does up to the web view; a later instance hands its arguments over.\n"};

// Whether the option is one the driver or the host it stands for reads (the crash reporter's included).
bool IsDriverOption(const std::string &name) {
    return ProgramArgs_IsKnownOption(kProgram, name) || Host_IsCoreOption(name) || Host_IsHostOnlyOption(name) ||
           SkinApp_IsForwardedOption(name) || WorkflowApp_IsOwnOption(name);
}

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    // With a skin, any other option or word is the hand-over to a running instance, as the program's are under a
    // skin that declares no options of its own; a crash or a restart passes the command line on to the reporter or
    // the new process. Without any of these, an option nothing reads is a mistake.
    bool passedOn = false;
    for (int i = 1; i < argc; i++)
        for (const char *taker : {"skin", "crash", "crashreport", "restart"})
            passedOn = passedOn || CmdLine_ParseOptionName(argv[i]) == taker;
    for (int i = 1; i < argc && !passedOn; i++)
        if (argv[i][0] == '-' && !IsDriverOption(CmdLine_ParseOptionName(argv[i])))
            return ProgramArgs_Refuse(kProgram, argc, argv);
    const std::string text = CmdLine_FromArguments(argc, argv);
    CmdLine_Initialize(text.c_str());
    Core_Init("hostdriver.log", WORKFLOWAPP_VERSION, Debug_ParseOptions(nullptr));
    Auth_Start();
    Thread_Initialize();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    Interop_Init();
    Analytics_Start();
    AsyncFile_Initialize();
    AsyncSocket_Initialize();
    WorkflowApp_Init(nullptr);
    SkinWebServer_Init();
    SkinApp_Init();

    const int status = Run();

    Host_ReleaseWebView();
    HostWindow_Destroy();

    // The exit step ran already where a test step asked for it; it does nothing a second time.
    if (SkinApp_IsStarted())
        SkinApp_Shutdown();
    SkinFile_UnloadStore();
    WorkflowApp_Uninit();
    AsyncSocket_Shutdown();
    AsyncFile_Shutdown();
    Analytics_Stop();
    if (gNativeUIStarted)
        NativeUI_Uninit();
    Interop_Uninit();
    NotificationCenter_Uninit();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    Auth_Stop();
    Core_Uninit();
    CmdLine_Uninitialize();
    return status;
}
