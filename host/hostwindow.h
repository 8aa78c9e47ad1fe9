// The heartbeat: a hidden window whose 15 ms timer ticks the workflow application, the workflow manager and the skin
// application on the main thread, and whose wake message drains the main event queue when another thread posts to
// it; and the main loop of every mode (the web view's loop, or a plain loop in the worker modes).
#pragma once

#include <cstdint>

#include "skin/ui/win32.h"

constexpr const char16_t *HOSTWINDOW_CLASS_NAME = u"XJQHostWindow";
constexpr uintptr_t HOSTWINDOW_TIMER_ID = 1000;
constexpr UINT HOSTWINDOW_TIMER_PERIOD_MS = 15;
constexpr UINT HOSTWINDOW_TICK_MESSAGE = WM_USER + 2;
constexpr UINT HOSTWINDOW_WAKE_MESSAGE = WM_USER + 3;
// Seconds after the start of the last tick from which any message handled posts the next tick at once.
constexpr double HOSTWINDOW_OVERDUE_SECONDS = 0.015;

// One heartbeat: the workflow application's step, the workflow manager's progress, then the skin application's tick;
// false when the skin application has reached its end.
bool Host_Tick();
// The heartbeat window's procedure.
LRESULT HostWindow_Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The main thread's wake-up hook (Thread_SetMainWakeHandler); any thread. Posts one wake message unless one is
// pending; nothing when the wake is not for an event.
void Host_WakeMainThread(uint32_t threadId, bool forEvent);
// Registers the class, creates the hidden window, starts its timer and the image library; false when the window
// could not be made (the image library is started in any case).
bool HostWindow_Create();
// The heartbeat window, or a null handle.
HWND HostWindow_Get();
// Stops the timer, destroys the window and unregisters the class (when a window exists), shuts the image library
// down; true.
bool HostWindow_Destroy();
// The main loop: in the user-interface mode the web view's loop until the tick asks it to end; in the worker and
// self-update modes a loop of the web server's poll, the workflow step and a 1 ms wait until the mode's end. The
// result of the web view's loop, else true.
bool Host_RunMainLoop();

// Replaces Host_Tick in the heartbeat (null: Host_Tick again); for tests.
void HostWindow_SetTickForTesting(bool (*tick)());
// What the main loop asks of the workflow application; tests replace it (null: the workflow application again).
struct HostLoopOps {
    bool (*isWorker)();
    bool (*isSelfUpdateWorker)();
    bool (*isGlobalRunActive)();
    bool (*isReadyToExit)();
    bool (*tick)();
    bool (*wait)(uint32_t milliseconds);
};
void Host_SetLoopOpsForTesting(const HostLoopOps *ops);
