// SkinWindow's window procedure: window messages become "SkinWindow" notifications, the can-flags filter the system
// commands, a close waits for the window's script instances or is left to the page, a shutdown is refused while
// workflows run, and keyboard and mouse input is forwarded to the web view.
#include <cstring>

#include "core/check.h"
#include "core/interop.h"
#include "core/log.h"
#include "core/platform-library.h"
#include "skin/l10n.h"
#include "skin/skinapp.h"
#include "skin/skinwindow_internal.h"
#include "skin/ui/nativeui.h"
#include "skin/webbrowser.h"
#include "workflow/workflowapp_runtime.h"
#include "workflow/workflowmgr.h"

namespace {

// SkinWindow_WndProc finds the record of a window under this property name; a window without the
// property gets default handling.
constexpr const char *kPropertyName = "SkinWindowHandle";
// How long a close waits for the objects of the window's page: a page that answers lets go of them as it leaves, so
// what is left after this is held by something else. The end of the run (a signal, a page lost for good) waits
// kEndWaitSeconds at most.
constexpr double kCloseWaitSeconds = 30.0;
constexpr double kEndWaitSeconds = 2.0;
// Each tick leads to a fresh WM_CLOSE, so a full wait of 30 seconds is about 120 passes through
// OnClose, and the 2 seconds at the end of the run about 8.
constexpr UINT kCloseRetryMs = 250;
// Where a closing window's web view goes, so that the page it showed ends.
constexpr const char *kLeavePageUrl = "about:blank";
// The MK_ values are bits tested with a mask, while the VK_ values are whole key codes compared
// for equality.
constexpr WPARAM MK_LBUTTON = 0x1, MK_RBUTTON = 0x2, MK_SHIFT = 0x4, MK_CONTROL = 0x8, MK_MBUTTON = 0x10, MK_ALT = 0x20;
constexpr WPARAM VK_SHIFT = 0x10, VK_CONTROL = 0x11, VK_MENU = 0x12;
// Bits of the modifiers value passed to the web view; they add up, so Ctrl with the left button is
// 32 + 1 = 33.
constexpr int32_t kLeft = 1, kMiddle = 2, kRight = 4, kShift = 8, kAlt = 16, kCtrl = 32;

// The layer keeps no asynchronous key state: the procedure keeps its own from the key and button messages it sees.
struct KeyState {
    bool shift = false, ctrl = false, alt = false;
    bool left = false, middle = false, right = false;
};

// One state serves all windows, so a Ctrl press seen by one window also counts for input that
// reaches another.
KeyState &Keys() {
    static KeyState keys;
    return keys;
}

// Has to run before the message is handled, since the handlers build their modifiers from this
// state: the key-down of Ctrl itself is already forwarded with kCtrl set.
void TrackKeys(UINT message, WPARAM wParam) {
    KeyState &keys = Keys();
    const bool down = message == WM_KEYDOWN;
    if (message == WM_KEYDOWN || message == WM_KEYUP) {
        if (wParam == VK_SHIFT)
            keys.shift = down;
        else if (wParam == VK_CONTROL)
            keys.ctrl = down;
        else if (wParam == VK_MENU)
            keys.alt = down;
        // Key messages end here because their wParam is a key code and must not be read as a mask
        // of buttons.
        return;
    }
    // The range relies on the numbering of the Win32 messages: 0x200 to 0x208 covers the move and
    // the down, up and double-click messages of three buttons. The wheel, 0x20A, lies outside it.
    if (message >= WM_MOUSEMOVE && message <= WM_MBUTTONUP) {
        keys.left = (wParam & MK_LBUTTON) != 0;
        keys.right = (wParam & MK_RBUTTON) != 0;
        keys.middle = (wParam & MK_MBUTTON) != 0;
        // A release clears its own button whatever the mask says, so the state after it never
        // shows that button as held.
        if (message == WM_LBUTTONUP)
            keys.left = false;
        else if (message == WM_RBUTTONUP)
            keys.right = false;
        else if (message == WM_MBUTTONUP)
            keys.middle = false;
    }
}

// Bit 24 of a key message's lParam marks an extended key, such as an arrow key or the right Ctrl:
// 0x01000000 shifted right by 24 gives 1. The unsigned cast keeps a set top bit from being spread
// by the shift.
bool IsExtended(LPARAM lParam) {
    return ((static_cast<uintptr_t>(lParam) >> 24) & 1) != 0;
}

// A repeated position is dropped whole, so a drag takes no step for it either. The new position is
// stored before the calls below, so a nested message with the same point stops at the first test.
void MouseMoveForward(SkinWindow *window, int32_t x, int32_t y, int32_t modifiers, bool leave) {
    if (x == window->native.lastMouseX && y == window->native.lastMouseY)
        return;
    window->native.lastMouseX = x;
    window->native.lastMouseY = y;
    WebBrowser_SimulateMouseMove(window->browser, x, y, modifiers, leave);
    if (window->drag.kind == SkinWindowDrag_Move)
        SkinWindow_Moving(window);
    if (window->drag.kind == SkinWindowDrag_Size)
        SkinWindow_Sizing(window);
}

// The order is fixed: a left release cancels the drag first, then the web view hears of the
// button, and SkinWindow_EndDrag comes last for all three buttons.
void MouseUpForward(SkinWindow *window, int32_t x, int32_t y, int32_t button) {
    if (button == kLeft)
        SkinWindow_CancelDrag(window);
    WebBrowser_SimulateMouseUp(window->browser, x, y, button);
    SkinWindow_EndDrag(window);
}

// Shared by cancel-mode, lost capture and mouse leave. All three stop the tracking, but the page
// is told of a leave only for WM_MOUSELEAVE with the cursor really outside the window; moving onto
// a child window inside it does not count.
void OnMouseLeave(SkinWindow *window, UINT message) {
    POINT cursor{};
    RECT rect{};
    GetCursorPos(&cursor);
    GetWindowRect(window->hwnd, &rect);
    // The cursor and the window rectangle are both in screen coordinates, so they compare without
    // conversion.
    const bool outside = cursor.x < rect.left || cursor.x > rect.right || cursor.y < rect.top || cursor.y > rect.bottom;
    if (outside)
        SkinWindow_CancelDrag(window);
    if (window->native.trackingMouse) {
        TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), 0,
                              window->native.trackWindow ? window->native.trackWindow : window->hwnd, 0};
        TrackMouseEvent(&track);
        // Clearing the flag lets the next WM_MOUSEMOVE ask for tracking again; Windows uses a
        // leave request up when it delivers WM_MOUSELEAVE.
        window->native.trackingMouse = false;
        if (outside && message == WM_MOUSELEAVE) {
            // The position -1, -1 is also stored as the last one, so the next move inside the
            // client area differs from it and is forwarded, even at the point where the mouse
            // left.
            MouseMoveForward(window, -1, -1, kLeft, true);
            SkinWindow_Notify(window, "MouseLeave", nullptr);
        }
    }
}

// Closes the window now, with the objects of a page that cannot let go of them.
LRESULT CloseNow(SkinWindow *window, HWND hwnd) {
    // The timer goes first so that it posts no further WM_CLOSE. The instances are removed before
    // DefWindowProcW, which destroys the window, so WM_DESTROY is handled inside that call.
    KillTimer(hwnd, SKINWINDOW_CLOSE_TIMER);
    Interop_RemoveOwnerInstances(window);
    return DefWindowProcW(hwnd, WM_CLOSE, 0, 0);
}

// Runs once for the first request and again for each retry of the timer, so every step must bear
// repeating. Returning 0 leaves the window open; passing WM_CLOSE to DefWindowProcW destroys it.
LRESULT OnClose(SkinWindow *window, HWND hwnd) {
    // The page's veto holds against a user's close, never against the end of the run.
    const bool forGood = SkinApp_IsClosingForGood();
    // The page is asked only once it is loaded; before that nobody would act on "Close" and the
    // window could not be closed at all.
    if (!window->settings.canClose && window->loaded && !forGood) {
        SkinWindow_NotifyFrame(window, "Close");
        return 0;
    }
    window->native.closing = true;
    const int32_t count = Interop_CountOwnerInstances(window);
    // A retry that finds the last instance gone ends here too, which is the normal way out of the
    // wait.
    if (count == 0)
        return DefWindowProcW(hwnd, WM_CLOSE, 0, 0);
    // A page that does not answer cannot leave, nor let go of what it made: waiting for it would wait for nothing.
    if (window->pageUnresponsive) {
        LOG_WARNING("Closing without waiting for the page, which does not answer (%s): its %d native instance(s) "
                    "released with the window",
                    window->header.InstanceId, count);
        return CloseNow(window, hwnd);
    }
    const double now = SkinWindow_Now();
    // Zero means that no wait has begun. The start is stored once, so retries measure from the
    // first attempt and do not navigate the web view again.
    if (window->native.closeWaitStart == 0) {
        window->native.closeWaitStart = now;
        // The page goes before its window: the objects it made are released when the web view leaves it, as at any
        // navigation, so the wait is only for objects that something besides the page still holds.
        if (window->state == SKINWINDOW_STATE_NAVIGATED && WebBrowser_IsEmbedded(window->browser))
            WebBrowser_Navigate(window->browser, kLeavePageUrl);
    }
    const double waited = now - window->native.closeWaitStart;
    // A page that answers has left within a moment; the end of the run does not wait long for one that has not.
    if (forGood && waited > kEndWaitSeconds) {
        LOG_WARNING("The page did not leave within %.0f seconds as the run ends (%s): its %d native instance(s) "
                    "released with the window",
                    kEndWaitSeconds, window->header.InstanceId, count);
        return CloseNow(window, hwnd);
    }
    if (waited > kCloseWaitSeconds) {
        KillTimer(hwnd, SKINWINDOW_CLOSE_TIMER);
        // The instances are not removed here as in CloseNow; their number is logged and the window
        // goes. The restarted clock gives any later WM_CLOSE a full wait of its own.
        window->native.closeWaitStart = now;
        LOG_WARNING("%d native instance(s) leaked", count);
        return DefWindowProcW(hwnd, WM_CLOSE, 0, 0);
    }
    KillTimer(hwnd, SKINWINDOW_CLOSE_TIMER);
    // The timer is set afresh on each pass, so the 250 ms count from the end of this attempt. Its
    // tick is turned into WM_CLOSE under WM_TIMER in Handle.
    SetTimer(hwnd, SKINWINDOW_CLOSE_TIMER, kCloseRetryMs, nullptr);
    return 0;
}

// Answers 1 to let the session end and 0 to refuse.
LRESULT OnQueryEndSession(SkinWindow *window, HWND hwnd, LPARAM reason) {
    const bool prevent = WorkflowApp_GetPreventSystemShutdown() || WorkflowManager_IsActive();
    // With CEF enabled, a reason other than exactly ENDSESSION_CLOSEAPP is agreed to here, before
    // the workflow checks below have a say.
    if (reason != ENDSESSION_CLOSEAPP && SkinApp_IsCefEnabled()) {
        LOG_INFO("System shutdown detected (prevent %d)", 0);
        return 1;
    }
    LOG_INFO("System shutdown detected (prevent %d)", prevent ? 1 : 0);
    if (!prevent)
        return 1;
    // An active workflow alone does not refuse; at least one of its actions must be running at
    // this moment.
    if (WorkflowManager_CountActiveActions() == 0) {
        LOG_INFO("No active tasks running, shutting down");
        return 1;
    }
    // The flag makes a repeated query refuse again without registering the reason twice.
    // SkinWindow_WndProc clears both once no action is running.
    if (!window->native.blockingShutdown) {
        LOG_INFO("Blocking system shutdown with reason");
        // Without a way to register the reason the refusal stands all the same.
        Platform_SetShutdownBlockReason(reinterpret_cast<void *>(hwnd.value),
                                        L10n_Localize("Host_ShutdownReason").c_str(), false);
    }
    window->native.blockingShutdown = true;
    return 0;
}

// The icon's message carries the icon's id in wParam and the mouse message in lParam. Until the
// page has been navigated to, clicks are ignored.
void OnNotifyIcon(SkinWindow *window, HWND hwnd, WPARAM id, LPARAM event) {
    if (id != SKINWINDOW_NOTIFYICON_ID || window->state != SKINWINDOW_STATE_NAVIGATED)
        return;
    if (static_cast<UINT>(event) == WM_LBUTTONDBLCLK) {
        // Sent as a system command instead of calling ShowWindow, so that canRestore, the
        // "Restore" notification and the hidden flag are dealt with in SkinWindow_OnSysCommand.
        SendMessageW(hwnd, WM_SYSCOMMAND, SC_RESTORE, 0);
    } else if (static_cast<UINT>(event) == WM_RBUTTONDOWN && window->settings.contextMenu) {
        POINT cursor{};
        GetCursorPos(&cursor);
        // Windows closes such a menu on a click elsewhere only if its owner is the foreground
        // window, and wants a message posted to the owner afterwards, hence the WM_NULL below. The
        // chosen item comes back as WM_COMMAND.
        SetForegroundWindow(hwnd);
        TrackPopupMenu(window->settings.contextMenu, TPM_BOTTOMALIGN, cursor.x, cursor.y, 0, hwnd, nullptr);
        PostMessageW(hwnd, WM_NULL, 0, 0);
    }
}

// With Ctrl held, the editing letters become commands of the web view and the page gets no
// key-down for them; other combinations, such as Ctrl+S, go on as ordinary keys.
void OnKeyDown(SkinWindow *window, WPARAM key, LPARAM lParam) {
    const int32_t modifiers = SkinWindow_GetKeyModifiers();
    if ((modifiers & kCtrl) != 0) {
        // Letter keys arrive as their capital's code, so C is 0x43 and is lowered to 'c' for the
        // switch.
        char letter = static_cast<char>(key & 0xFF);
        if (letter >= 'A' && letter <= 'Z')
            letter = static_cast<char>(letter - 'A' + 'a');
        switch (letter) {
        case 'c':
            WebBrowser_SimulateCopy(window->browser);
            return;
        case 'x':
            WebBrowser_SimulateCut(window->browser);
            return;
        case 'v':
            WebBrowser_SimulatePaste(window->browser);
            return;
        case 'z':
            WebBrowser_SimulateUndo(window->browser);
            return;
        case 'y':
            WebBrowser_SimulateRedo(window->browser);
            return;
        case 'a':
            WebBrowser_SimulateSelectAll(window->browser);
            return;
        default:
            break;
        }
    }
    WebBrowser_SimulateKeyDown(window->browser, static_cast<int32_t>(key), 0, IsExtended(lParam), modifiers);
}

// A case that returns has answered the message completely; one that breaks still gets the default
// handling at the end. Forwarding input to the web view is therefore done in addition to what
// Windows does with it.
LRESULT Handle(SkinWindow *window, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DESTROY:
        // The flag lets the teardown run only once, even if WM_DESTROY comes again.
        if (!window->native.destroyed) {
            window->native.destroyed = true;
            window->native.hidden = false;
            SkinWindow_SetUseNotificationArea(window, false);
            SkinWindow_Unembed(window);
        }
        return 0;
    case WM_SIZE:
        SkinWindow_OnSize(window, wParam);
        break;
    case WM_ACTIVATE: {
        // The high word of wParam is non-zero for a minimized window, so wParam alone could pass
        // for active; IsIconic settles it. The activated flag then lets only real changes reach
        // the listeners.
        const bool active = wParam != 0 && !IsIconic(hwnd);
        if (active && !window->native.activated) {
            window->native.activated = true;
            SkinWindow_Notify(window, "Activate", nullptr);
        } else if (!active && window->native.activated) {
            window->native.activated = false;
            SkinWindow_Notify(window, "Deactivate", nullptr);
        }
        break;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        // wParam is the other window of the focus change, or zero if there is none. A change to or
        // from an invisible window is kept from the web view.
        if (wParam == 0 || IsWindowVisible(HWND(static_cast<uint64_t>(wParam))))
            WebBrowser_SimulateFocus(window->browser, message == WM_SETFOCUS);
        break;
    case WM_CLOSE:
        return OnClose(window, hwnd);
    case WM_QUERYENDSESSION:
        return OnQueryEndSession(window, hwnd, lParam);
    case WM_SHOWWINDOW:
        if (wParam == 0)
            window->native.hidden = true;
        break;
    case WM_SETTINGCHANGE:
        if (wParam == SPI_SETICONTITLELOGFONT)
            SkinWindow_ApplyDpi(window, 0, true);
        break;
    case WM_CANCELMODE:
    case WM_CAPTURECHANGED:
    case WM_MOUSELEAVE:
        OnMouseLeave(window, message);
        break;
    case WM_SETCURSOR: {
        // The hit-test code is a signed 16-bit value, as some codes, such as HTERROR (-2), are
        // negative.
        const int16_t hit = static_cast<int16_t>(LOWORD(static_cast<uintptr_t>(lParam)));
        // Answering 1 keeps the default handling from replacing the cursor while the mouse stays
        // in the client area. The script's SetCursor raises settingCursor so that its own change
        // is not stopped here.
        if (hit == window->native.lastHitTest && hit == HTCLIENT && !window->native.settingCursor)
            return 1;
        window->native.lastHitTest = hit;
        break;
    }
    case WM_GETMINMAXINFO:
        SkinWindow_OnGetMinMaxInfo(window, reinterpret_cast<MINMAXINFO *>(lParam));
        return 0;
    case WM_WINDOWPOSCHANGING:
        SkinWindow_OnWindowPosChanging(window, reinterpret_cast<WINDOWPOS *>(lParam));
        break;
    case WM_NCCALCSIZE:
        // The rectangle comes in as the window's and goes out as the client area. The top is left
        // alone, so the client area reaches the upper edge: with borders of 8, a window of (0, 0,
        // 800, 600) gets the client area (8, 0, 792, 592).
        if (wParam != 0 && window->settings.customFrame && lParam != 0) {
            // The sizing border at the window's DPI, as the layer measures the frames it computes (frameCx and frameCy
            // hold it at the system's): a size computed for the window's styles then gives the client area asked for.
            const UINT dpi = GetDpiForWindow(hwnd);
            const int32_t frameX = dpi != 0 ? GetSystemMetricsForDpi(SM_CXFRAME, dpi) : window->native.frameCx;
            const int32_t frameY = dpi != 0 ? GetSystemMetricsForDpi(SM_CYFRAME, dpi) : window->native.frameCy;
            RECT *client = reinterpret_cast<RECT *>(lParam);
            client->left += frameX;
            client->right -= frameX;
            client->bottom -= frameY;
            return 0;
        }
        break;
    case WM_KEYDOWN:
        OnKeyDown(window, wParam, lParam);
        break;
    case WM_KEYUP:
        WebBrowser_SimulateKeyUp(window->browser, static_cast<int32_t>(wParam), 0, IsExtended(lParam),
                                 SkinWindow_GetKeyModifiers());
        break;
    case WM_CHAR:
        WebBrowser_SimulateCharacter(window->browser, static_cast<int32_t>(wParam), 0, IsExtended(lParam),
                                     SkinWindow_GetKeyModifiers());
        break;
    case WM_COMMAND: {
        Dictionary *info = Dictionary_Create();
        Dictionary_SetInt64ByKey(info, "id", LOWORD(wParam));
        SkinWindow_Notify(window, "ContextMenuSelect", info);
        Dictionary_Release(&info);
        break;
    }
    case WM_SYSCOMMAND:
        // Windows uses the low four bits of the command itself, so they are masked off: 0xF012
        // becomes 0xF010, SC_MOVE. A true result means the command was carried out or refused, and
        // the default must not act on it.
        if (SkinWindow_OnSysCommand(window, wParam & 0xFFF0))
            return 0;
        break;
    case WM_TIMER:
        if (wParam == SKINWINDOW_CLOSE_TIMER) {
            // The tick only asks again; whether the window may go is judged anew in OnClose.
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
            return 0;
        }
        break;
    case WM_MOUSEMOVE:
        // Leave tracking is requested once per stay of the mouse; OnMouseLeave resets the flag.
        if (!window->native.trackingMouse) {
            TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE,
                                  window->native.trackWindow ? window->native.trackWindow : hwnd, 0};
            TrackMouseEvent(&track);
            window->native.trackingMouse = true;
        }
        MouseMoveForward(window, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), SkinWindow_GetMouseModifiers(wParam),
                         false);
        break;
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
        WebBrowser_SimulateMouseDown(window->browser, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam),
                                     SkinWindow_GetMouseModifiers(wParam));
        break;
    case WM_LBUTTONUP:
        MouseUpForward(window, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), kLeft);
        break;
    case WM_RBUTTONUP:
        MouseUpForward(window, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), kRight);
        break;
    case WM_MBUTTONUP:
        MouseUpForward(window, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam), kMiddle);
        break;
    case WM_MOUSEWHEEL: {
        POINT point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
        // Unlike the other mouse messages, the wheel reports screen coordinates. Its distance is
        // the signed high word, so 0xFF88 means -120, one notch towards the user.
        ScreenToClient(hwnd, &point);
        WebBrowser_SimulateMouseWheel(window->browser, point.x, point.y,
                                      static_cast<int16_t>(HIWORD(static_cast<uintptr_t>(wParam))));
        break;
    }
    case WM_PARENTNOTIFY:
        if (wParam == WM_DESTROY)
            SkinWindow_Close(window);
        break;
    case WM_SIZING:
        return SkinWindow_OnSizing(window, wParam, reinterpret_cast<RECT *>(lParam));
    case WM_POWERBROADCAST:
        if (wParam == PBT_APMSUSPEND)
            SkinWindow_Notify(window, "Sleep", nullptr);
        else if (wParam == PBT_APMRESUMEAUTOMATIC)
            SkinWindow_Notify(window, "Wake", nullptr);
        break;
    case WM_DPICHANGED:
        SkinWindow_OnDpiChanged(window, wParam, reinterpret_cast<const RECT *>(lParam));
        break;
    case WM_GETDPISCALEDSIZE:
        if (SkinWindow_OnGetDpiScaledSize(window, wParam, reinterpret_cast<SIZE *>(lParam)))
            return 1;
        break;
    case SKINWINDOW_MSG_NOTIFYICON:
        OnNotifyIcon(window, hwnd, wParam, lParam);
        break;
    case SKINWINDOW_MSG_ISHIDDEN:
        return window->native.hidden ? 1 : 0;
    case SKINWINDOW_MSG_IDENTITY:
        return static_cast<LRESULT>(SkinWindow_GetIdentityValue());
    case SKINWINDOW_MSG_SCRIPTDONE:
        window->frameNotification = true;
        break;
    case SKINWINDOW_MSG_PAINTFRAME:
        // This message is posted outside any paint cycle, so there is no device context to hand
        // over and an empty handle is passed.
        SkinWindow_PaintFrame(window, HDC());
        break;
    case WM_PAINT: {
        PAINTSTRUCT paint{};
        // BeginPaint marks the area as painted; without the pair Windows would keep sending
        // WM_PAINT.
        const HDC dc = BeginPaint(hwnd, &paint);
        SkinWindow_PaintFrame(window, dc);
        EndPaint(hwnd, &paint);
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Carried through SkinApp_ForEachWindow as its user pointer: the message goes out to each window
// and refusals gather in the last field.
struct Broadcast {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool refused;
};

bool SendToWindow(void *user, SkinWindow *window) {
    auto *broadcast = static_cast<Broadcast *>(user);
    const HWND hwnd = SkinWindow_GetHwnd(window);
    // Zero means a refusal only for WM_QUERYENDSESSION, so the answers to a power broadcast are
    // ignored. SendMessageW waits for each window, so the result is complete when the round ends.
    if (hwnd && SendMessageW(hwnd, broadcast->message, broadcast->wParam, broadcast->lParam) == 0 &&
        broadcast->message == WM_QUERYENDSESSION)
        broadcast->refused = true;
    return true;
}

} // namespace

LRESULT SkinWindow_WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    void *property = GetPropA(hwnd, kPropertyName);
    // Before the window is tied to its record (creation messages) the layer's defaults hold; non-client DPI scaling is
    // the layer's own, as frames are always measured at the monitor's DPI.
    if (property == nullptr)
        return DefWindowProcW(hwnd, message, wParam, lParam);
    SkinWindow *window = SkinWindow_Checked(property);
    // The refusal is lifted by the first message that arrives after the last action has ended; no
    // separate event announces it.
    if (window->native.blockingShutdown && WorkflowManager_CountActiveActions() == 0) {
        Platform_SetShutdownBlockReason(reinterpret_cast<void *>(hwnd.value), "", true);
        window->native.blockingShutdown = false;
    }
    TrackKeys(message, wParam);
    // Counts how deep the procedure is nested, since handlers send messages to their own window.
    // The record is written again after Handle returns, so it must outlive even a message that
    // destroys the window.
    window->native.procDepth++;
    const LRESULT result = Handle(window, hwnd, message, wParam, lParam);
    window->native.procDepth--;
    return result;
}

// True tells the caller that the command is finished, either refused by a can-flag or carried out
// here; false leaves it to the default handling. The script's maximize, minimize and restore come
// through here as well.
bool SkinWindow_OnSysCommand(SkinWindow *window, WPARAM command) {
    SkinWindow_Checked(window);
    const HWND hwnd = window->hwnd;
    switch (command) {
    case SC_MOVE:
        // Moving a maximized window takes it out of that state, so the page hears "Restore".
        if (IsZoomed(hwnd))
            SkinWindow_NotifyFrame(window, "Restore");
        return false;
    case SC_MINIMIZE:
        if (!window->settings.canMinimize)
            return true;
        SkinWindow_NotifyFrame(window, "Minimize");
        // The window is hidden instead of minimized, and the flag tells a later maximize or
        // restore that it must be shown again.
        if (window->settings.useNotificationArea && window->settings.minimizeToNotificationArea) {
            ShowWindow(hwnd, SW_HIDE);
            window->native.hidden = true;
            return true;
        }
        return false;
    case SC_MAXIMIZE:
        if (!window->settings.canMaximize)
            return true;
        SkinWindow_NotifyFrame(window, "Maximize");
        // Posted, not sent, so that the frame is painted after the window has changed its state.
        PostMessageW(hwnd, SKINWINDOW_MSG_PAINTFRAME, 0, 0);
        if (window->settings.useNotificationArea && window->native.hidden) {
            ShowWindow(hwnd, SW_SHOWMAXIMIZED);
            window->native.hidden = false;
            return true;
        }
        window->native.maximizing = true;
        return false;
    case SC_RESTORE:
        if (!window->settings.canRestore)
            return true;
        SkinWindow_NotifyFrame(window, "Restore");
        PostMessageW(hwnd, SKINWINDOW_MSG_PAINTFRAME, 0, 0);
        if (window->settings.useNotificationArea && window->native.hidden) {
            ShowWindow(hwnd, SW_SHOWNORMAL);
            window->native.hidden = false;
            return true;
        }
        return false;
    default:
        return false;
    }
}

// Only one button is reported, left before middle before right. Flags of 0x9, left button and
// Ctrl, give 1 + 32 = 33. Ctrl, Shift and Alt count if either the message or the tracked state has
// them.
int32_t SkinWindow_GetMouseModifiers(WPARAM keyFlags) {
    const KeyState &keys = Keys();
    int32_t modifiers = 0;
    if ((keyFlags & MK_LBUTTON) != 0)
        modifiers |= kLeft;
    else if ((keyFlags & MK_MBUTTON) != 0)
        modifiers |= kMiddle;
    else if ((keyFlags & MK_RBUTTON) != 0)
        modifiers |= kRight;
    if ((keyFlags & MK_CONTROL) != 0 || keys.ctrl)
        modifiers |= kCtrl;
    if ((keyFlags & MK_SHIFT) != 0 || keys.shift)
        modifiers |= kShift;
    if ((keyFlags & MK_ALT) != 0 || keys.alt)
        modifiers |= kAlt;
    return modifiers;
}

// Key messages carry no button flags, so everything comes from the tracked state. Left adds to one
// of middle or right: left, right and Shift held give 1 + 4 + 8 = 13.
int32_t SkinWindow_GetKeyModifiers() {
    const KeyState &keys = Keys();
    int32_t modifiers = 0;
    if (keys.left)
        modifiers |= kLeft;
    if (keys.middle)
        modifiers |= kMiddle;
    else if (keys.right)
        modifiers |= kRight;
    if (keys.ctrl)
        modifiers |= kCtrl;
    if (keys.shift)
        modifiers |= kShift;
    if (keys.alt)
        modifiers |= kAlt;
    return modifiers;
}

// Each window turns the message into its "Sleep" or "Wake" notification in Handle.
void SkinWindow_BroadcastSleep(bool sleeping) {
    Broadcast broadcast{WM_POWERBROADCAST, sleeping ? PBT_APMSUSPEND : PBT_APMRESUMEAUTOMATIC, 0, false};
    SkinApp_ForEachWindow(&broadcast, SendToWindow);
}

// True if no window refused, which includes the case of no windows at all. The windows after a
// refusal are not skipped by SendToWindow.
bool SkinWindow_BroadcastQueryEndSession(LPARAM reason) {
    Broadcast broadcast{WM_QUERYENDSESSION, 0, reason, false};
    SkinApp_ForEachWindow(&broadcast, SendToWindow);
    return !broadcast.refused;
}
