// The console of the process (its standard error stream): opening and leaving it for the log, its title, the
// handler that turns an interrupt or a closed terminal into the program's own shutdown, and the start-up debug key.
#pragma once

#include <cstdint>

// Kinds of console requests to end the program.
constexpr int CONSOLE_CONTROL_INTERRUPT = 0; // the interrupt key (Ctrl+C)
constexpr int CONSOLE_CONTROL_CLOSE = 2;     // the terminal was closed
constexpr int CONSOLE_CONTROL_SHUTDOWN = 6;  // a logout, shutdown or kill asks to end

// Called on a thread of its own when the console asks the program to end; true when it handled the request (else
// the request ends the process as it would without a handler).
typedef bool (*PlatformShutdownHandler)(int controlType);

// Switches the console to UTF-8 and installs the console control handler; true when the handler is installed.
bool Platform_InitConsole();

// Opens a console for the process (standard error serves as one); true.
bool Platform_AllocConsole();

// Leaves the console; true.
bool Platform_FreeConsole();

// The descriptor that console output goes to.
int Platform_GetConsoleOutput();

// Sets the console's title; true.
bool Platform_SetConsoleTitle(const char *title);

// Stores the function the console control handler calls (null removes it); true.
bool Platform_SetShutdownHandler(PlatformShutdownHandler handler);

// When the debug key is held down at the call, adds file logging to the desktop and verbose level 0 for every
// component (0x40004) to the flag word and returns true; false otherwise. A null flag word stops the program.
bool Platform_CheckDebugKey(uint32_t *flags);
