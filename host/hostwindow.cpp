// The heartbeat window and the main loops. The tick and wake messages each carry a posted flag so that neither the
// timer nor a burst of wake-ups from other threads stacks messages, and a tick and a flush never nest inside each
// other when one of them pumps messages.
#include "host/hostwindow.h"

#include <atomic>

#include "core/eventqueue.h"
#include "core/image.h"
#include "skin/skinapp.h"
#include "skin/webbrowser.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"
#include "workflow/workflowmgr.h"

namespace {

struct Heartbeat {
    std::atomic<uint64_t> window{0};
    std::atomic<uint8_t> tickPosted{0};
    std::atomic<uint8_t> wakePosted{0};
    bool inTick = false;
    bool inFlush = false;
    bool quitRequested = false;
    uint64_t lastTickStart = 0; // milliseconds of the window layer's clock
    bool (*tick)() = nullptr;
};

const HostLoopOps kWorkflowLoop{WorkflowApp_IsWorker,
                                WorkflowApp_IsSelfUpdateWorker,
                                WorkflowApp_IsGlobalRunActive,
                                WorkflowApp_IsReadyToExit,
                                WorkflowApp_Tick,
                                WorkflowApp_Wait};
const HostLoopOps *gLoop = &kWorkflowLoop;

Heartbeat gBeat;

// Milliseconds on the window layer's clock, which tests move by hand; whole milliseconds keep the overdue rule
// exact at the timer's own period.
uint64_t Now() {
    return GetTickCount64();
}
constexpr uint64_t kOverdueMs = static_cast<uint64_t>(HOSTWINDOW_OVERDUE_SECONDS * 1000 + 0.5);

bool PostTick(HWND hwnd) {
    return PostMessageW(hwnd, HOSTWINDOW_TICK_MESSAGE, 0, 0);
}

void RunTick() {
    if (!gBeat.inTick && !gBeat.inFlush) {
        gBeat.inTick = true;
        gBeat.lastTickStart = Now();
        const bool goOn = gBeat.tick != nullptr ? gBeat.tick() : Host_Tick();
        if (!goOn && !gBeat.quitRequested) {
            gBeat.quitRequested = true;
            WebBrowser_QuitLoop();
        }
        gBeat.inTick = false;
    }
    gBeat.tickPosted.store(0);
}

void RunFlush() {
    gBeat.wakePosted.store(0);
    if (gBeat.inFlush || gBeat.inTick)
        return;
    gBeat.inFlush = true;
    EventQueue_Flush(nullptr);
    gBeat.inFlush = false;
}

} // namespace

bool Host_Tick() {
    WorkflowApp_Tick();
    WorkflowManager_UpdateProgress();
    return SkinApp_Tick();
}

LRESULT HostWindow_Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    bool handled = true;
    switch (message) {
    case WM_CLOSE:
        return 0;
    case WM_DESTROY:
        gBeat.quitRequested = false;
        handled = false;
        break;
    case WM_TIMER:
        if (wParam == HOSTWINDOW_TIMER_ID) {
            uint8_t expected = 0;
            if (gBeat.tickPosted.compare_exchange_strong(expected, 1))
                PostTick(hwnd);
        } else {
            handled = false;
        }
        break;
    case HOSTWINDOW_TICK_MESSAGE:
        RunTick();
        break;
    case HOSTWINDOW_WAKE_MESSAGE:
        RunFlush();
        break;
    default:
        handled = false;
        break;
    }
    // Keeps the heartbeat going while the loop is busy with a stream of other messages; this post leaves the
    // timer's flag alone.
    if (!gBeat.inTick && Now() > gBeat.lastTickStart + kOverdueMs)
        PostTick(hwnd);
    return handled ? 0 : DefWindowProcW(hwnd, message, wParam, lParam);
}

void Host_WakeMainThread(uint32_t, bool forEvent) {
    if (!forEvent)
        return;
    uint8_t expected = 0;
    if (!gBeat.wakePosted.compare_exchange_strong(expected, 1))
        return;
    const HWND hwnd(gBeat.window.load());
    // Nothing was posted without a window, so the flag must not stay set: no later wake would post either.
    if (!hwnd || !PostMessageW(hwnd, HOSTWINDOW_WAKE_MESSAGE, 0, 0))
        gBeat.wakePosted.store(0);
}

bool HostWindow_Create() {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = HostWindow_Proc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = HOSTWINDOW_CLASS_NAME;
    RegisterClassExW(&windowClass);
    gBeat.lastTickStart = Now();
    const HWND hwnd = CreateWindowExW(0, HOSTWINDOW_CLASS_NAME, HOSTWINDOW_CLASS_NAME, WS_POPUP, 0, 0, 0, 0, HWND(),
                                      HMENU(), GetModuleHandleW(nullptr), nullptr);
    gBeat.window.store(hwnd.value);
    if (hwnd)
        SetTimer(hwnd, HOSTWINDOW_TIMER_ID, HOSTWINDOW_TIMER_PERIOD_MS, nullptr);
    Image_Startup();
    return static_cast<bool>(hwnd);
}

HWND HostWindow_Get() {
    return HWND(gBeat.window.load());
}

bool HostWindow_Destroy() {
    const HWND hwnd(gBeat.window.load());
    if (hwnd) {
        KillTimer(hwnd, HOSTWINDOW_TIMER_ID);
        DestroyWindow(hwnd);
        gBeat.window.store(0);
        UnregisterClassW(HOSTWINDOW_CLASS_NAME, GetModuleHandleW(nullptr));
    }
    gBeat.tickPosted.store(0);
    gBeat.wakePosted.store(0);
    Image_Shutdown();
    return true;
}

bool Host_RunMainLoop() {
    const bool selfUpdate = gLoop->isSelfUpdateWorker();
    if (!gLoop->isWorker() && !selfUpdate)
        return WebBrowser_RunLoop();
    bool runSeen = false;
    for (;;) {
        if (selfUpdate) {
            if (gLoop->isGlobalRunActive())
                runSeen = true;
            else if (runSeen)
                break;
        } else if (gLoop->isReadyToExit()) {
            break;
        }
        SkinApp_TickWebServer();
        gLoop->tick();
        gLoop->wait(1);
    }
    return true;
}

void HostWindow_SetTickForTesting(bool (*tick)()) {
    gBeat.tick = tick;
}

void Host_SetLoopOpsForTesting(const HostLoopOps *ops) {
    gLoop = ops != nullptr ? ops : &kWorkflowLoop;
}
