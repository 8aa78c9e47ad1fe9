// Core start-up and shutdown: the debug flag word from the command line, the log file with its header, the object
// tracker and the allocator, the exit code, random bytes and the credits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "core/check.h"

// Exit code of a run that ended with memory still allocated (and no other code set). Not 128 plus a signal's
// number: a caller would read such a code as the process killed by that signal.
constexpr int32_t CORE_EXIT_LEAKED = 4;

// Called when the user or the system asks the program to end through its console (interrupt key, terminal
// closed), with the kind of request; returns true when it handled the request.
typedef bool (*CoreConsoleHandler)(int controlType);

// Turns the logging and memory options of a command-line text (null: the process's) into the debug flag word;
// a `debug=LEVEL` value also sets the logger's level.
uint32_t Debug_ParseOptions(const char *commandLine);

// Starts the core once per process: allocator, main thread, flags, log file with its header, credits, object
// tracker. The log name may be a bare file name, a path, or empty ("debug.log"). True; a second call stops.
bool Core_Init(const char *logName, const char *version, uint32_t flags);

// Stops the core (object tracker, allocator with its leak report) and returns the exit code; stops when the core
// is not started.
int32_t Core_Uninit();

// Stores the exit code that Core_Uninit returns; true.
bool Core_SetExitCode(int32_t code);

// The stored exit code (0 until set).
int32_t Core_GetExitCode();

// The current process id once Core_Init has run (in a child made by fork, the child's own); 0 before.
uint32_t Core_GetProcessId();

// Installs the function called when the console asks the program to end (null removes it); true.
bool Core_SetConsoleHandler(CoreConsoleHandler handler);

// Writes the log header lines (level, file name, versions, company, command line); true.
bool Debug_LogHeader(const char *commandLine, const char *version);

// With the option `credits` on the command-line text (null: the process's), writes the credits to the log, to
// standard output and to the file "credits.txt" beside the log; failures are silent. True when they were shown.
bool Core_ShowCredits(const char *commandLine);

