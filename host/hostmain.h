// The program's entry: the choice of the process mode, the start of every process-wide service in its fixed order,
// the hand-over to the main loop, and the ordered teardown.
#pragma once

#include <cstdint>
#include <string>

#include "core/dictionary.h"
#include "core/programargs.h"

// The program's version text (log header, network log, crash reports) and the log's name.
constexpr const char *HOST_VERSION = PROGRAM_VERSION;
constexpr const char *HOST_LOG_NAME = "host.developer.log";

// The whole run of the program: command line with its defaults, start, main loop, shutdown. The exit code read
// before the shutdown began. `help` and `version` are answered before anything starts; a run that fails leaves one
// line on standard error (HostCli_TakeFailureLine).
int32_t Host_Main(int argc, const char *const *argv);
// Starts the services and the chosen mode (commandLine null: the process's; modulePath null or empty: the program's
// own executable); true when the main loop is to run. A failed start stores the exit code 1 unless one was set,
// except for a second instance that handed over and for the crash reporter.
bool Host_Run(const char *commandLine, uint32_t debugFlags, const char *modulePath = nullptr);
// The part of the start common to every mode but the engine subprocess; false (after the exit step) when the skin,
// the system, the application configuration or the elevation rule does not allow a start.
bool Host_Init(const char *commandLine, uint32_t debugFlags, const char *modulePath);
// The ordered teardown; runs after a failed start too. True.
bool Host_Shutdown();
// The core's exit code.
int32_t Host_GetExitCode();
// Asks the skin application to close every window; main thread. True.
bool Host_OnConsoleClose();
// A console request to end as the log names it, and the exit code of a run it cut short.
struct HostConsoleRequest {
    const char *name;
    int32_t exitCode;
};
// What the console request of that control type (core/console.h) is on this system.
HostConsoleRequest Host_DescribeConsoleRequest(int controlType);
// The console handler (any thread): in the user-interface mode hands the request to Host_OnConsoleClose on the main
// thread (there it is logged; while workflows are at work the run ends with the request's code); false (the default
// action ends the process) before the start and, after a log line, in the worker modes; true.
bool Host_OnConsoleSignal(int controlType);
// The web engine met an error it does not survive (the reason in words): the run ends at once with the code a
// console request or a lost page fixed, else 1, and its line on standard error, without the teardown and without a
// crash report (the engine said what happened).
[[noreturn]] void Host_EndOnEngineFailure(const char *reason);
// Ends the process at once with the code, running nothing more of it (platform step).
[[noreturn]] void Host_ExitProcessNow(int32_t code);
// The application-configuration callback: hands the configuration to the workflow application; true.
bool Host_ApplyAppConfig(void *user, Dictionary *appConfig);
// The full path of the module holding the address (null: the host's own code); the program's path when it cannot
// be found.
void Host_GetModulePath(std::string *path, const void *address);
// Logs the proxy settings the proxy library reports.
void Host_LogProxySettings();
// Whether this system is one the program runs on.
bool Host_IsSupportedOs();

// Platform steps of the entry that have no counterpart everywhere: the library search restriction, the timer
// period and the component runtime; each does nothing where the system has no such thing.
void Host_RestrictLibraryLoading();
void Host_BeginTimerPeriod();
void Host_EndTimerPeriod();
void Host_InitComponentRuntime();
void Host_UninitComponentRuntime();
