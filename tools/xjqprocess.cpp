// Runs a program through a process object and prints each notification it observes as one compact JSON line
// {"sender", "notification", "info"}; the Process's log lines go to standard error:
//   xjqprocess [--digest=ALG:HEX] [--authenticate[=PATH]] [--cert-store=NAME] [--stdout-pipe] PROGRAM [ARGUMENT-TEXT]
// --authenticate checks the signature of PATH (without one, of the program) before the start. The program runs as
// this tool's user. The exit code is 0 when "Complete" is successful, 1 when not, 2 for a wrong call.
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/pipe.h"
#include "core/programargs.h"
#include "core/strformat.h"
#include "core/thread.h"
#include "net/process.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

// Turns the command line into settings on one Process, starts it and polls it on the main thread
// until the observer has seen its "Complete". One Run on main's stack ties the parts together:
// main fills in the process and the optional pipe, Observe writes the outcome, and the loop and
// the exit code read it. The program's output takes a detour: DrainOutput reads the pipe and lets
// it announce the bytes, and Observe prints that notification like the others. The global services
// come up before the first object is created and go down in reverse order after the last one is
// released.
constexpr auto kTick = std::chrono::milliseconds(5);

// The notification center gets a bare pointer to this, so the observer must be removed before main
// returns. output stays null unless --stdout-pipe is given.
struct Run {
    Process *process = nullptr;
    Pipe *output = nullptr;
    bool complete = false;
    bool successful = false;
};

constexpr ProgramArgs kProgram = {"xjqprocess",
                                  "usage: xjqprocess [--digest=ALG:HEX] [--authenticate[=PATH]] [--cert-store=NAME] "
                                  "[--stdout-pipe] PROGRAM [ARGUMENT-TEXT]\n",
                                  nullptr, true};

// Only root is released; line and copy are entries inside it. info is merged into a dictionary of
// its own, so the caller's is left unchanged, and a null info still gives an "info" entry, with
// nothing in it.
void PrintLine(const char *sender, const char *notification, Dictionary *info) {
    Dictionary *root = Dictionary_Create();
    Dictionary *line = nullptr;
    Dictionary_AddDictionary(root, nullptr, &line, nullptr);
    Dictionary_SetStringByKey(line, "sender", sender);
    Dictionary_SetStringByKey(line, "notification", notification);
    Dictionary *copy = nullptr;
    Dictionary_AddDictionary(line, "info", &copy, nullptr);
    if (info != nullptr)
        Dictionary_Merge(copy, info, DictionaryMerge_Overwrite);
    Json json{};
    Json_Init(&json, root, true);
    Json_WriteToStandardOutput(&json);
    Dictionary_Release(&root);
}

// Everything the program wrote so far, as "Pipe" "Read" notifications.
void DrainOutput(Run *run) {
    if (run->output == nullptr || !Pipe_IsOpen(run->output))
        return;
    char buffer[PIPE_POLL_READ_SIZE];
    int32_t n = 0;
    // Zero and negative results both end the loop, so "nothing there now" and a failed read are
    // treated alike. Each chunk becomes its own notification, so the lines need not match the
    // program's writes.
    while ((n = Pipe_Read(run->output, buffer, static_cast<int32_t>(sizeof buffer))) > 0)
        Pipe_NotifyRead(run->output, buffer, static_cast<size_t>(n));
}

// Registered for every sender and notification, so it does the filtering itself. Draining may lead
// back into this method with the pipe's "Read"; the nesting ends there, because only a "Process"
// notification drains.
bool Observe(void *user, const char *sender, const char *notification, const char *, Dictionary *info) {
    Run *run = static_cast<Run *>(user);
    const bool fromProcess = strcmp(sender, "Process") == 0;
    if (!fromProcess && strcmp(sender, "Pipe") != 0)
        return true;
    // Output written before the program ended is shown before its end is.
    if (fromProcess && (strcmp(notification, "Ready") == 0 || strcmp(notification, "Complete") == 0))
        DrainOutput(run);
    PrintLine(sender, notification, info);
    if (fromProcess && strcmp(notification, "Complete") == 0) {
        run->complete = true;
        // Starts as false, so a lookup that writes nothing counts as not successful.
        bool successful = false;
        Dictionary_GetBooleanByKey(info, "successful", &successful);
        run->successful = successful;
    }
    return true;
}

void LogToStandardError(void *, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text;
    Str_FormatV(format, text, args);
    va_end(args);
    // The finished text goes through "%s", so a percent sign in it is not read as a format again.
    Output_Error("%s\n", text.c_str());
}

} // namespace

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    // An optional tells an option left out from an empty one: the bare --authenticate is kept as
    // "", which later selects the program itself. A repeated option replaces the earlier one.
    std::optional<std::string> digest;
    std::optional<std::string> authenticate;
    std::optional<std::string> certStore;
    bool stdoutPipe = false;
    int at = 1;
    // Every argument before the program that begins with '-' is an option of ours: a program's name never does.
    for (; at < argc && argv[at][0] == '-'; at++) {
        const std::string option = argv[at];
        // The number given to substr is the prefix's length: "--digest=" has 9 characters, so
        // "--digest=MD5:ab" leaves "MD5:ab".
        if (option.rfind("--digest=", 0) == 0)
            digest = option.substr(9);
        else if (option == "--authenticate")
            authenticate = "";
        else if (option.rfind("--authenticate=", 0) == 0)
            authenticate = option.substr(15);
        else if (option.rfind("--cert-store=", 0) == 0)
            certStore = option.substr(13);
        else if (option == "--stdout-pipe")
            stdoutPipe = true;
        else
            return ProgramArgs_Refuse(kProgram, argc, argv);
    }
    if (at >= argc || argc - at > 2)
        return ProgramArgs_Refuse(kProgram, argc, argv);
    // Splits at the first colon: "MD5:ab" has it at 3, which gives "MD5" and "ab". Only the colon
    // is checked here; Process_SetDigest judges the two parts.
    const size_t colon = digest ? digest->find(':') : std::string::npos;
    if (digest && colon == std::string::npos)
        return ProgramArgs_Refuse(kProgram, argc, argv);

    Class_Init();
    Thread_Initialize();
    EventQueue_InitGlobal();
    NotificationCenter_Init();

    Run run;
    run.process = Process_Create();
    Process_SetLogHandler(run.process, nullptr, LogToStandardError);
    // Added before the start, so that the notifications of the whole run are seen.
    NotificationCenter_AddObserver(nullptr, nullptr, &run, Observe);
    Process_SetApplication(run.process, argv[at]);
    Process_SetArguments(run.process, at + 1 < argc ? argv[at + 1] : "");
    Process_SetElevation(run.process, ProcessElevation_AsInvoker);
    bool ready = true;
    if (digest)
        ready = Process_SetDigest(run.process, digest->substr(0, colon).c_str(), digest->substr(colon + 1).c_str());
    if (authenticate)
        Process_SetAuthenticateTarget(run.process, authenticate->empty() ? argv[at] : authenticate->c_str());
    if (ready && certStore)
        ready = Process_SetCertificateStore(run.process, certStore->c_str());
    if (ready && stdoutPipe) {
        run.output = Pipe_Create();
        Dictionary *slot = Dictionary_Create();
        // The process is told the pipe's instance id, not given the pointer. run keeps the Pipe,
        // for DrainOutput to read and for main to release after the process.
        Dictionary_SetStringByKey(slot, "instanceId", Class_ConvertToInstanceId(run.output));
        ready = Process_SetStandardOutputPipe(run.process, slot);
        Dictionary_Release(&slot);
    }
    if (!ready) {
        Output_Error("xjqprocess: the settings were refused\n");
    } else {
        Process_Start(run.process);
        // Draining on each pass keeps a full pipe from blocking the program. "Complete" may arrive
        // during the poll or the flush, so the flag is tested again before sleeping.
        while (!run.complete) {
            DrainOutput(&run);
            Process_Poll(run.process);
            EventQueue_Flush(nullptr);
            if (!run.complete)
                std::this_thread::sleep_for(kTick);
        }
    }

    NotificationCenter_RemoveObserver(nullptr, nullptr, &run, Observe);
    Process_Release(&run.process);
    if (run.output != nullptr)
        Pipe_Release(&run.output);
    NotificationCenter_Uninit();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    Class_Uninit();
    // Refused settings leave successful false, so they end with 1 as well.
    return run.successful ? 0 : 1;
}
