// Starts and stops the core with the options it is given, so that tests can look at the log file, the leak report,
// the credits and the exit code from outside. Its own options: --logname=NAME (default "host.developer.log"),
// --say=TEXT (one INFO line), --exitcode=N, --leak=BYTES (an allocation that is never freed), --expand=TEXT (the
// text with its {macros} expanded, on standard output), --expand alone (each line of standard input so expanded),
// --redirects=FILE (the web settings with the redirect rules of the JSON file; each line of standard input printed as
// the rules and web macros rewrite it), --invoke=CLASS --call=FILE (an instance of the core script class, the JSON
// call of the file invoked on it, the answer printed as compact JSON; exit code 2 when the call fails).
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/platform.h"
#include "core/programargs.h"
#include "core/strexpand.h"
#include "core/thread.h"
#include "core/version.h"
#include "crypto/auth.h"
#include "net/coreclasses.h"
#include "net/webget.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

namespace {

std::optional<long long> NumberOption(const char *name) {
    std::optional<std::string> text = CmdLine_GetOptionValue(nullptr, name);
    long long value = 0;
    if (!text || std::from_chars(text->data(), text->data() + text->size(), value).ec != std::errc())
        return std::nullopt;
    return value;
}

// Loads the redirect Dictionary of the file into fresh web settings and rewrites each input line; false when the
// file does not parse.
// The main-thread services the web settings and the script classes stand on, started and stopped in order.
void StartServices() {
    Thread_Initialize();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    Auth_Start();
    WebGet_Init();
}

void StopServices() {
    WebGet_Shutdown();
    Auth_Stop();
    NotificationCenter_Uninit();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
}

bool RunRedirects(const std::string &path) {
    StartServices();
    Dictionary *root = Dictionary_Create();
    Json json;
    Json_Init(&json, root, false);
    const bool loaded = Json_LoadFile(&json, path.c_str()) && json.error == 0;
    if (loaded) {
        WebGet_LoadRedirects(Dictionary_Unwrap(root));
        for (std::string line; std::getline(std::cin, line);)
            Output_Message("%s\n", WebGet_RedirectUrl(RedirectFlag_Expand, line).c_str());
        std::fflush(stdout);
    } else {
        Output_Error("Unable to read redirects (%s)\n", path.c_str());
    }
    Dictionary_Release(&root);
    StopServices();
    return loaded;
}

// Makes an instance of the class through the core's interop library and invokes the call read from the file; the
// answer goes to standard output. False when the file cannot be read, the class is not made or the call fails.
bool RunInvoke(const std::string &className, const std::string &callPath) {
    std::ifstream file(callPath, std::ios::binary);
    std::ostringstream call;
    call << file.rdbuf();
    if (!file) {
        Output_Error("Unable to read call (%s)\n", callPath.c_str());
        return false;
    }
    StartServices();
    Interop_Init();
    CoreClasses_RegisterLibrary();
    std::string id;
    bool invoked = false;
    if (!Interop_NewInstance(className.c_str(), &id, nullptr, nullptr, nullptr)) {
        Output_Error("Unable to create instance (%s)\n", className.c_str());
    } else {
        std::ostringstream answer;
        invoked = Interop_InvokeJson(id.c_str(), call.str().c_str(), &answer);
        answer << '\n';
        if (invoked)
            Output_Payload(answer.str().data(), answer.str().size());
        else
            Output_Error("Call failed (%s)\n", callPath.c_str());
    }
    Interop_Uninit();
    StopServices();
    return invoked;
}

} // namespace

constexpr ProgramArgs kProgram = {
    .name = "coredriver",
    .usage = "usage: coredriver [--logname=NAME] [--say=TEXT] [--exitcode=N] [--leak=BYTES] [--expand[=TEXT]]\n"
             "                  [--redirects=FILE] [--invoke=CLASS --call=FILE] [core options]\n"
             "Starts and stops the core with the options it is given.\n",
    .hiddenOptions = "memorycrt har xcache debuganalytics",
    .coreOptions = true};

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    if (std::optional<int> refusal = ProgramArgs_Check(kProgram, argc, argv, false))
        return *refusal;
    CmdLine_Initialize(CmdLine_FromArguments(argc, argv).c_str());
    if (std::optional<std::string> defaults = VersionInfo_GetCommandLine(nullptr))
        CmdLine_Append(defaults->c_str());

    const uint32_t flags = Debug_ParseOptions(nullptr);
    const std::string logName = CmdLine_GetOptionValue(nullptr, "logname").value_or("host.developer.log");
    Core_Init(logName.c_str(), "0.0.1", flags);

    if (std::optional<std::string> text = CmdLine_GetOptionValue(nullptr, "say"))
        LOG_INFO("%s", text->c_str());
    if (Debug_IsVerbose("Driver", 2))
        LOG_DEBUG("Driver is verbose");
    if (std::optional<long long> code = NumberOption("exitcode"))
        Core_SetExitCode(static_cast<int32_t>(*code));
    if (std::optional<std::string> text = CmdLine_GetOptionValue(nullptr, "expand"); text && !text->empty()) {
        Output_Message("%s\n", Str_Expand(*text, nullptr, nullptr).c_str());
    } else if (CmdLine_HasOption(nullptr, "expand")) {
        for (std::string line; std::getline(std::cin, line);)
            Output_Message("%s\n", Str_Expand(line, nullptr, nullptr).c_str());
        fflush(stdout);
    }
    if (std::optional<std::string> path = CmdLine_GetOptionValue(nullptr, "redirects"); path && !RunRedirects(*path))
        Core_SetExitCode(2);
    if (std::optional<std::string> className = CmdLine_GetOptionValue(nullptr, "invoke");
        className && !RunInvoke(*className, CmdLine_GetOptionValue(nullptr, "call").value_or("")))
        Core_SetExitCode(2);
    if (std::optional<long long> bytes = NumberOption("leak"); bytes && *bytes > 0)
        MEMORY_ALLOC(static_cast<uint64_t>(*bytes), 0);

    const int32_t code = Core_Uninit();
    CmdLine_Uninitialize();
    return code;
}
