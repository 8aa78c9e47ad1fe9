// Which of this process's options each kind of child process receives, the options the workflow application passes
// to its worker and to a restart, and the hand-over of a second instance's arguments to the first.
#pragma once

#include <string>
#include <string_view>

// The kinds of child process an option may be forwarded to.
enum HostChildKind : int {
    HostChild_Unsandboxed = 0, // browser-engine subprocess run with `no-sandbox`
    HostChild_Sandboxed = 1,   // sandboxed browser-engine subprocess
    HostChild_CrashReporter = 2,
    HostChild_Other = 3, // workflow worker, self-update runner, restart
};

// Binary search for the name in a table sorted by byte comparison; exact, case-sensitive.
bool OptionTable_Contains(const std::string_view *first, const std::string_view *end, std::string_view name);

// Whether a child of that kind receives the option; never when the program's default arguments hold it. Any other
// kind receives every option.
bool Host_ShouldForwardOption(std::string_view name, int kind);
bool Host_IsHostOnlyOption(std::string_view name);
bool Host_IsCoreOption(std::string_view name);
bool SkinApp_IsForwardedOption(std::string_view name);

// Appends every argument that a restart or the workflow worker may receive to the workflow application's restart
// arguments, unchanged; true.
bool Host_ForwardOptionsToWorkflow();
// Sends the arguments that are none of the core's, the host's, the skin's or the workflow application's options to
// the running instance as {"args":[...]} of at most 4095 bytes (arguments that do not fit are left out from the end,
// and their number logged); true when nothing was due, else the result of the send.
bool Host_ForwardToRunningInstance();
// The hand-over message of those arguments: "" when none is due, else {"args":[...]} of at most 4095 bytes, whole
// arguments left out from the end (their number logged) when all do not fit.
std::string Host_BuildHandOver(const char *const *arguments, int count);

// The program's default argument string (the "commandLine" of its version information, read once); tests replace
// it (null: read it again from the program).
void Host_SetDefaultArgumentsForTesting(const char *text);
