// The CEF back end's web-view table: loading and starting the engine, its settings and loop, and the per-window
// CEFWebBrowser that drives the engine's browser through the window's client handler.
#include "browser/cef/cefwebbrowser.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "browser/cef/cefapp.h"
#include "browser/cef/cefruntime.h"
#include "core/check.h"
#include "core/cmdline.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/folders.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/version.h"
#include "skin/skinwindow.h"
#include "skin/ui/win32.h"
#include "workflow/workflowapp.h"

// The object behind the opaque WebBrowserInstance pointer: CEFWebBrowser_Create hands it out
// through a cast, and AsCef casts back after checking the class id in header. It starts without a
// handler, gains one in Embed and loses it in CEFWebBrowser_ReleaseHandler, so an entry that needs
// the handler must cope with null both before and after the life of the engine's browser.
struct CEFWebBrowser {
    Class header;
    void *handler = nullptr;
    cef_browser_settings_t settings{};
    // The size last given to SetSize, which skips a repeat of it. Hide zeroes both fields so that
    // the next SetSize gets through even when it brings the size used before hiding.
    int32_t lastWidth = 0;
    int32_t lastHeight = 0;
    // Set and cleared on the windowless path alone; a windowed browser is hidden by shrinking it
    // and leaves this false.
    bool hidden = false;
    // Decided in Embed from IsWindowless; the entries below use it to choose between engine
    // notifications and real window calls.
    bool windowless = false;
    // The paint receiver's own argument, handed back with each frame. It is set together with
    // paint and both are cleared by Unembed.
    void *paintContext = nullptr;
    WebBrowserPaintFunction paint = nullptr;
};

namespace {

constexpr uint32_t kDllSearchFlags = 0xA00;

// The engine asks for its next turn from any thread, each request replacing the one before. The request is kept
// here and a posted message wakes the loop's thread, which looks at the request before it waits again: a turn asked
// for now runs at once, a later one waits on a timer of the window layer, and the loop sleeps in between. A nested
// loop (a modal dialog) that swallows the wake-up leaves the request in place for the main loop.
constexpr UINT kPumpWakeMessage = WM_USER + 0x3EF;
struct PumpRequests {
    std::mutex lock;
    // Zero while no loop is running; SchedulePumpWork then stores the request without posting a
    // wake-up.
    DWORD loopThread = 0;
    // Empty when nothing is asked for. The steady clock keeps a change of the system time from
    // moving the deadline.
    std::optional<std::chrono::steady_clock::time_point> due;
};
// Built on the first call, which the language guards when two threads arrive together, so a
// request may come from another thread before the loop exists.
PumpRequests &Pump() {
    static PumpRequests pump;
    return pump;
}
uintptr_t gPumpTimer = 0; // the loop's thread only

// Runs on whatever thread the engine calls from. The deadline is stored before the wake-up is
// posted, so the woken loop finds it, and the post happens after the lock is released. A negative
// delay counts as 0, which means a turn is due at once.
void SchedulePumpWork(int64_t delayMs) {
    DWORD thread = 0;
    {
        std::lock_guard<std::mutex> guard(Pump().lock);
        Pump().due = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(delayMs, 0));
        thread = Pump().loopThread;
    }
    if (thread != 0)
        PostThreadMessageW(thread, kPumpWakeMessage, 0, 0);
}

// The timer belongs to no window, so the id that SetTimer returned is the one handle for stopping
// it; zeroing it marks that no timer is set.
void StopPumpTimer() {
    if (gPumpTimer != 0)
        KillTimer(HWND(), gPumpTimer);
    gPumpTimer = 0;
}

// A timer made by SetTimer keeps firing until it is killed, so it is stopped first; otherwise one
// delayed request would bring turn after turn.
void PumpTurn() {
    StopPumpTimer();
    CefApi_Get()->cef_do_message_loop_work();
}

// Takes the engine's latest request: runs a turn that is due, or sets the timer for one that is not.
void ServePumpRequest() {
    std::optional<std::chrono::steady_clock::time_point> due;
    {
        std::lock_guard<std::mutex> guard(Pump().lock);
        // Takes the request out and leaves the slot empty. The lock must be gone before the turn
        // runs, because the engine may call SchedulePumpWork from inside it and this mutex cannot
        // be locked twice by one thread.
        due.swap(Pump().due);
    }
    if (!due)
        return;
    // Rounds up, so a turn does not run early: 0.4 ms left becomes a timer of 1 ms, where rounding
    // down would give 0 and run it now.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
        PumpTurn();
        return;
    }
    // SetTimer without a window creates a new timer on each call, so the earlier one has to be
    // killed before its id is overwritten.
    StopPumpTimer();
    // The cap keeps a very long delay from wrapping in the narrower UINT. DispatchMessageW calls
    // the timer's function itself, so a turn set here also comes while a modal dialog runs its own
    // loop.
    gPumpTimer = SetTimer(HWND(), 0, static_cast<UINT>(std::min<int64_t>(left, INT32_MAX)),
                          [](HWND, UINT, uintptr_t, DWORD) { PumpTurn(); });
}

// Set as soon as the library is loaded, so it is true even when the engine's start fails
// afterwards.
bool gLoaded = false;
// Borrowed, not copied: the table has to stay alive as long as it is installed. Null means no
// client handler module, and the helpers below test for it.
const CefClientHandlerOps *gHandlerOps = nullptr;
CefRouterRegisterFunction gRouterRegistration = nullptr;

CEFWebBrowser *AsCef(WebBrowserInstance *instance) {
    CHECK_POINTER(instance);
    CEFWebBrowser *browser = reinterpret_cast<CEFWebBrowser *>(instance);
    CHECK_TAG(browser, CEFWEBBROWSER_CLASS_ID, browser->header.ClassId);
    return browser;
}

// The host of the instance's browser, one reference; null when the handler, browser or host is missing.
cef_browser_host_t *HostOf(CEFWebBrowser *browser) {
    if (browser->handler == nullptr || gHandlerOps == nullptr)
        return nullptr;
    CefHeld<cef_browser_t> held(gHandlerOps->getBrowser(browser->handler));
    if (!held)
        return nullptr;
    return held->get_host(held.get());
}

// The reference passes to the caller, which has to release it; the callers here do so by putting
// the result in a CefHeld.
cef_browser_t *BrowserOf(CEFWebBrowser *browser) {
    if (browser->handler == nullptr || gHandlerOps == nullptr)
        return nullptr;
    return gHandlerOps->getBrowser(browser->handler);
}

// The result is positive in each case, since MouseEvent divides by it: a missing handler or a
// scale of zero or less gives 1.0.
double DeviceScale(CEFWebBrowser *browser) {
    if (browser->handler == nullptr || gHandlerOps == nullptr)
        return 1.0;
    const double scale = gHandlerOps->getDeviceScale(browser->handler);
    return scale > 0 ? scale : 1.0;
}

// The destructor function that CEFWebBrowser_Create registers with the class header. It frees the
// record alone; the handler is let go through CEFWebBrowser_ReleaseHandler.
void CEFWebBrowser_Delete(void **object) {
    CEFWebBrowser *browser = static_cast<CEFWebBrowser *>(*object);
    delete browser;
    *object = nullptr;
}

// Looks up two names for one setting, and the first one found decides, even when it is false: with
// first = false and second = true the result is STATE_DISABLED. The fallback applies when neither
// is found or there is no configuration.
cef_state_t StateOf(Dictionary *config, const char *first, const char *second, cef_state_t fallback) {
    bool value = false;
    if (config != nullptr &&
        (Dictionary_GetBooleanByPath(config, first, &value) || Dictionary_GetBooleanByPath(config, second, &value)))
        return value ? STATE_ENABLED : STATE_DISABLED;
    return fallback;
}

// Either the option or the configuration is enough. FillSettings asks this for the whole engine
// and Embed for each browser, so both must use the same answer: a browser without a window needs
// the engine started with that mode enabled.
bool IsWindowless() {
    return CmdLine_HasOption(nullptr, "cef-windowless") ||
           WorkflowApp_GetConfigBool("cef.offscreenRender").value_or(false);
}

// The engine's flags of the modifier keys held, which keys and the mouse share.
uint32_t HeldKeyFlags(int32_t modifiers) {
    uint32_t flags = 0;
    if (modifiers & WEBBROWSER_MOD_CONTROL)
        flags |= EVENTFLAG_CONTROL_DOWN;
    if (modifiers & WEBBROWSER_MOD_SHIFT)
        flags |= EVENTFLAG_SHIFT_DOWN;
    if (modifiers & WEBBROWSER_MOD_ALT)
        flags |= EVENTFLAG_ALT_DOWN;
    if (modifiers & WEBBROWSER_MOD_COMMAND)
        flags |= EVENTFLAG_COMMAND_DOWN;
    return flags;
}

// An extended key is reported as the right-hand one, so Shift with extended set gives
// EVENTFLAG_SHIFT_DOWN and EVENTFLAG_IS_RIGHT. Caps Lock is added here and not in HeldKeyFlags,
// which keeps it out of mouse events.
uint32_t KeyModifiers(uint8_t extended, int32_t modifiers) {
    uint32_t flags = HeldKeyFlags(modifiers) | (extended ? EVENTFLAG_IS_RIGHT : 0);
    if (modifiers & WEBBROWSER_MOD_CAPS_LOCK)
        flags |= EVENTFLAG_CAPS_LOCK_ON;
    return flags;
}

// Converts device pixels to the engine's scale-independent units, dropping the fraction: at a
// scale of 1.5, x = 300 becomes 200, and so does 301. One button at most is reported, left before
// right before middle, in the same order as SendClick.
cef_mouse_event_t MouseEvent(CEFWebBrowser *browser, int32_t x, int32_t y, int32_t modifiers) {
    const double scale = DeviceScale(browser);
    cef_mouse_event_t event{};
    event.x = static_cast<int>(x / scale);
    event.y = static_cast<int>(y / scale);
    event.modifiers = HeldKeyFlags(modifiers);
    if (modifiers & WEBBROWSER_MOD_LEFT)
        event.modifiers |= EVENTFLAG_LEFT_MOUSE_BUTTON;
    else if (modifiers & WEBBROWSER_MOD_RIGHT)
        event.modifiers |= EVENTFLAG_RIGHT_MOUSE_BUTTON;
    else if (modifiers & WEBBROWSER_MOD_MIDDLE)
        event.modifiers |= EVENTFLAG_MIDDLE_MOUSE_BUTTON;
    return event;
}

// ---- Entries ----

bool Embed(WebBrowserInstance *instance, SkinWindow *window, Dictionary *config) {
    CEFWebBrowser *browser = AsCef(instance);
    if (gHandlerOps == nullptr || CefApi_Get() == nullptr)
        return false;
    browser->handler = gHandlerOps->create(browser, window);
    CEFWebBrowser_FillBrowserSettings(config, &browser->settings);
    gHandlerOps->setDeveloperTools(browser->handler, WorkflowApp_GetConfigBool("showDeveloperTools").value_or(false));
    int32_t width = 0, height = 0;
    if (window != nullptr)
        SkinWindow_GetClientSize(window, &width, &height);
    browser->windowless = IsWindowless();
    cef_window_info_t info{};
    CefString_Assign(&info.window_name, "CefBrowserWindow");
    info.bounds = {0, 0, width, height};
    info.parent_window =
        window != nullptr ? static_cast<cef_window_handle_t>(SkinWindow_GetEmbedParent(window).value) : 0;
    info.windowless_rendering_enabled = browser->windowless ? 1 : 0;
    if (browser->windowless)
        LOG_WARNING("CEF windowless rendering enabled");
    CefString url("about:blank");
    // Two references change hands here: the new one from getClient goes to the engine with the
    // call, and the one on the created browser goes to the handler through setBrowser. Releasing
    // either in this function would be one release too many.
    cef_browser_t *created = CefApi_Get()->cef_browser_host_create_browser_sync(
        &info, gHandlerOps->getClient(browser->handler), url.Get(), &browser->settings, nullptr, nullptr);
    // The window record is a plain struct that does not free its text, so the name assigned above
    // is cleared by hand once the engine has used it.
    CefApi_Get()->cef_string_utf16_clear(&info.window_name);
    gHandlerOps->setBrowser(browser->handler, created);
    return true;
}

bool IsEmbedded(WebBrowserInstance *instance) {
    CefHeld<cef_browser_t> held(BrowserOf(AsCef(instance)));
    return static_cast<bool>(held);
}

// Starts the closing and does not wait for it: the handler stays until it calls
// CEFWebBrowser_ReleaseHandler. The paint receiver is dropped first, so frames composed while the
// browser closes no longer reach the window. The 1 forces the close, so the page cannot hold it up
// with a prompt.
bool Unembed(WebBrowserInstance *instance) {
    CEFWebBrowser *browser = AsCef(instance);
    CefHeld<cef_browser_host_t> host(HostOf(browser));
    if (!host)
        return false;
    browser->paint = nullptr;
    browser->paintContext = nullptr;
    host->close_dev_tools(host.get());
    host->close_browser(host.get(), 1);
    return true;
}

// Loads into the main frame whichever frame has the focus, unlike FrameCommand. False means that
// there was no browser or main frame to load into.
bool Navigate(WebBrowserInstance *instance, const char *url) {
    CefHeld<cef_browser_t> held(BrowserOf(AsCef(instance)));
    if (!held)
        return false;
    CefHeld<cef_frame_t> frame(held->get_main_frame(held.get()));
    if (!frame)
        return false;
    CefString target(url != nullptr ? url : "");
    frame->load_url(frame.get(), target.Get());
    return true;
}

bool NotifyMoved(WebBrowserInstance *instance, int32_t, int32_t) {
    CefHeld<cef_browser_host_t> host(HostOf(AsCef(instance)));
    if (host)
        host->notify_move_or_resize_started(host.get());
    return true;
}

// Passed on for a windowless browser alone, which has no window of its own from which the engine
// could learn its visibility.
bool NotifyHidden(WebBrowserInstance *instance, uint8_t hidden) {
    CEFWebBrowser *browser = AsCef(instance);
    CefHeld<cef_browser_host_t> host(HostOf(browser));
    if (host && browser->windowless)
        host->was_hidden(host.get(), hidden ? 1 : 0);
    return true;
}

bool SetSize(WebBrowserInstance *instance, int32_t width, int32_t height) {
    CEFWebBrowser *browser = AsCef(instance);
    // A repeated size is skipped, but a zero is not. Hide depends on this: it sets the last size
    // to 0 by 0 and then calls SetSize with 0 by 0, which must still reach the window.
    if (width == browser->lastWidth && height == browser->lastHeight && width != 0 && height != 0)
        return true;
    browser->lastWidth = width;
    browser->lastHeight = height;
    CefHeld<cef_browser_host_t> host(HostOf(browser));
    if (!host)
        return true;
    // The windowless call carries no size, as the engine then asks the client for the view's
    // rectangle. For a real window, SWP_NOMOVE makes the 0, 0 position ignored, and SWP_NOACTIVATE
    // keeps a resize from taking the activation.
    if (browser->windowless)
        host->was_resized(host.get());
    else
        SetWindowPos(HWND(host->get_window_handle(host.get())), nullptr, 0, 0, width, height,
                     SWP_NOMOVE | SWP_NOACTIVATE);
    return true;
}

// A windowless browser loses the focus and is told once that it is hidden, however often Hide is
// called. A windowed one is shrunk to 0 by 0 instead.
void Hide(WebBrowserInstance *instance) {
    CEFWebBrowser *browser = AsCef(instance);
    browser->lastWidth = 0;
    browser->lastHeight = 0;
    if (browser->windowless) {
        CefHeld<cef_browser_host_t> host(HostOf(browser));
        if (host)
            host->set_focus(host.get(), 0);
        if (!browser->hidden) {
            browser->hidden = true;
            NotifyHidden(instance, 1);
        }
    } else {
        SetSize(instance, 0, 0);
    }
}

void Show(WebBrowserInstance *instance) {
    CEFWebBrowser *browser = AsCef(instance);
    // A windowed browser comes back with the next SetSize, which cannot be skipped as a repeat
    // because Hide has zeroed the last size.
    if (!browser->windowless)
        return;
    // The mirror of Hide: the engine hears that the view is visible before it gets the focus, and
    // a view that was not hidden just gets the focus.
    if (browser->hidden) {
        NotifyHidden(instance, 0);
        browser->hidden = false;
    }
    CefHeld<cef_browser_host_t> host(HostOf(browser));
    if (host)
        host->set_focus(host.get(), 1);
}

// 96 dpi is a scale of 1, so 144 gives 1.5. The horizontal value stands for both directions. The
// scale is stored in the handler before the engine is notified, because the notification makes the
// engine ask for the screen's data again.
bool SetDpi(WebBrowserInstance *instance, int32_t dpiX, int32_t) {
    CEFWebBrowser *browser = AsCef(instance);
    if (browser->handler == nullptr || gHandlerOps == nullptr)
        return true;
    gHandlerOps->setDeviceScale(browser->handler, dpiX / 96.0);
    CefHeld<cef_browser_host_t> host(HostOf(browser));
    if (host && browser->windowless)
        host->notify_screen_info_changed(host.get());
    return true;
}

void Invalidate(WebBrowserInstance *instance) {
    CEFWebBrowser *browser = AsCef(instance);
    CefHeld<cef_browser_host_t> host(HostOf(browser));
    if (host && browser->windowless)
        host->invalidate(host.get(), PET_VIEW);
}

// The flag lives in the handler, not in the instance: without a handler this call leaves no trace
// and IsEnabled answers true.
bool SetEnabled(WebBrowserInstance *instance, uint8_t enabled) {
    CEFWebBrowser *browser = AsCef(instance);
    if (browser->handler != nullptr && gHandlerOps != nullptr)
        gHandlerOps->setDisabled(browser->handler, !enabled);
    return true;
}

bool IsEnabled(WebBrowserInstance *instance) {
    CEFWebBrowser *browser = AsCef(instance);
    if (browser->handler == nullptr || gHandlerOps == nullptr)
        return true;
    return !gHandlerOps->isDisabled(browser->handler);
}

bool SimulateFocus(WebBrowserInstance *instance, uint8_t focused) {
    CEFWebBrowser *browser = AsCef(instance);
    // A hidden view must not regain the focus that Hide took away; Show gives it back.
    if (!browser->windowless || browser->hidden)
        return true;
    CefHeld<cef_browser_host_t> host(HostOf(browser));
    if (host)
        host->set_focus(host.get(), focused ? 1 : 0);
    return true;
}

bool SimulateCaptureLost(WebBrowserInstance *instance) {
    CefHeld<cef_browser_host_t> host(HostOf(AsCef(instance)));
    if (host)
        host->send_capture_lost_event(host.get());
    return true;
}

// The shared path of key down, key up and character events. The same key code fills both code
// fields, and character is cut to one UTF-16 unit. A missing browser swallows the key and still
// returns true.
bool SendKey(WebBrowserInstance *instance, cef_key_event_type_t type, int32_t virtualKey, int32_t character,
             uint8_t extended, int32_t modifiers) {
    CefHeld<cef_browser_host_t> host(HostOf(AsCef(instance)));
    if (!host)
        return true;
    cef_key_event_t event{};
    event.type = type;
    event.windows_key_code = virtualKey;
    event.native_key_code = virtualKey;
    event.character = static_cast<char16_t>(character);
    event.modifiers = KeyModifiers(extended, modifiers);
    host->send_key_event(host.get(), &event);
    return true;
}

bool SimulateKeyDown(WebBrowserInstance *instance, int32_t key, int32_t character, uint8_t extended,
                     int32_t modifiers) {
    return SendKey(instance, KEYEVENT_KEYDOWN, key, character, extended, modifiers);
}
bool SimulateKeyUp(WebBrowserInstance *instance, int32_t key, int32_t character, uint8_t extended, int32_t modifiers) {
    return SendKey(instance, KEYEVENT_KEYUP, key, character, extended, modifiers);
}
bool SimulateCharacter(WebBrowserInstance *instance, int32_t key, int32_t character, uint8_t extended,
                       int32_t modifiers) {
    return SendKey(instance, KEYEVENT_CHAR, key, character, extended, modifiers);
}

bool SimulateMouseMove(WebBrowserInstance *instance, int32_t x, int32_t y, int32_t modifiers, uint8_t leave) {
    CEFWebBrowser *browser = AsCef(instance);
    CefHeld<cef_browser_host_t> host(HostOf(browser));
    if (!host)
        return true;
    const cef_mouse_event_t event = MouseEvent(browser, x, y, modifiers);
    host->send_mouse_move_event(host.get(), &event, leave ? 1 : 0);
    return true;
}

// The button is chosen in the same order as in MouseEvent, so the button and the event's flag
// agree: left and right together give MBT_LEFT with the left flag. With no button among the
// modifiers it returns false before looking for a browser.
bool SendClick(WebBrowserInstance *instance, int32_t x, int32_t y, int32_t modifiers, bool up) {
    CEFWebBrowser *browser = AsCef(instance);
    cef_mouse_button_type_t button;
    if (modifiers & WEBBROWSER_MOD_LEFT)
        button = MBT_LEFT;
    else if (modifiers & WEBBROWSER_MOD_RIGHT)
        button = MBT_RIGHT;
    else if (modifiers & WEBBROWSER_MOD_MIDDLE)
        button = MBT_MIDDLE;
    else
        return false;
    CefHeld<cef_browser_host_t> host(HostOf(browser));
    if (!host)
        return true;
    const cef_mouse_event_t event = MouseEvent(browser, x, y, modifiers);
    // The last argument is the click count, fixed at 1 for presses and releases alike.
    host->send_mouse_click_event(host.get(), &event, button, up ? 1 : 0, 1);
    return true;
}

bool SimulateMouseDown(WebBrowserInstance *instance, int32_t x, int32_t y, int32_t modifiers) {
    return SendClick(instance, x, y, modifiers, false);
}
bool SimulateMouseUp(WebBrowserInstance *instance, int32_t x, int32_t y, int32_t modifiers) {
    return SendClick(instance, x, y, modifiers, true);
}

// The delta goes in as vertical movement; the 0 before it is the horizontal part.
bool SimulateMouseWheel(WebBrowserInstance *instance, int32_t x, int32_t y, int32_t delta) {
    CEFWebBrowser *browser = AsCef(instance);
    CefHeld<cef_browser_host_t> host(HostOf(browser));
    if (!host)
        return true;
    const cef_mouse_event_t event = MouseEvent(browser, x, y, 0);
    host->send_mouse_wheel_event(host.get(), &event, 0, delta);
    return true;
}

// The engine's frame is a C record of function pointers, so Command points to one of its members,
// and each use in the table yields a plain function of the type the table wants. The command goes
// to the focused frame, where the selection or caret is; without one, nothing happens and the
// result is still true.
template <void (*cef_frame_t::*Command)(cef_frame_t *)> bool FrameCommand(WebBrowserInstance *instance) {
    CefHeld<cef_browser_t> held(BrowserOf(AsCef(instance)));
    if (!held)
        return true;
    CefHeld<cef_frame_t> frame(held->get_focused_frame(held.get()));
    if (frame)
        (frame.get()->*Command)(frame.get());
    return true;
}

bool DispatchInteropCallback(WebBrowserInstance *instance, const char *callbackId, const char *json) {
    CEFWebBrowser *browser = AsCef(instance);
    if (browser->handler == nullptr || gHandlerOps == nullptr)
        return false;
    return gHandlerOps->dispatchInteropCallback(browser->handler, callbackId, json);
}

// Works before Embed too, since the pair is kept in the instance. Unembed clears it, so a receiver
// has to be set again before the instance is embedded anew. A null paint stops the delivery.
bool SetPaintCallback(WebBrowserInstance *instance, void *context, WebBrowserPaintFunction paint) {
    CEFWebBrowser *browser = AsCef(instance);
    browser->paintContext = context;
    browser->paint = paint;
    return true;
}

// Filled by position, so the order must match the members of WebBrowserOps. Swapping two entries
// of the same type, such as SimulateMouseDown and SimulateMouseUp, would compile without
// complaint.
const WebBrowserOps kOps = {
    Embed,
    IsEmbedded,
    0,
    Unembed,
    Navigate,
    NotifyMoved,
    Hide,
    Show,
    SetSize,
    SetDpi,
    NotifyHidden,
    Invalidate,
    SetEnabled,
    IsEnabled,
    WebBrowser_NoOp,
    SimulateFocus,
    SimulateCaptureLost,
    SimulateKeyDown,
    SimulateKeyUp,
    SimulateCharacter,
    SimulateMouseMove,
    SimulateMouseDown,
    SimulateMouseUp,
    SimulateMouseWheel,
    FrameCommand<&cef_frame_t::undo>,
    FrameCommand<&cef_frame_t::redo>,
    FrameCommand<&cef_frame_t::cut>,
    FrameCommand<&cef_frame_t::copy>,
    FrameCommand<&cef_frame_t::paste>,
    FrameCommand<&cef_frame_t::select_all>,
    DispatchInteropCallback,
    SetPaintCallback,
    CEFWebBrowser_Create,
    CEFWebBrowser_Release,
    CEFWebBrowser_RunLoop,
    CEFWebBrowser_QuitLoop,
    CEFWebBrowser_Initialize,
    CEFWebBrowser_Shutdown,
};

// The settings record with its texts cleared when it goes.
struct Settings {
    cef_settings_t value{};
    Settings() { value.size = CEF_SETTINGS_SIZE; }
    // A further text assigned in FillSettings must join this list, or its memory is lost. The
    // clearing goes through the engine's own function, so the record must be destroyed while the
    // engine is loaded.
    ~Settings() {
        for (cef_string_t *text :
             {&value.cache_path, &value.root_cache_path, &value.user_agent, &value.accept_language_list})
            CefApi_Get()->cef_string_utf16_clear(text);
    }
};

void FillSettings(cef_settings_t *settings) {
    settings->no_sandbox = CmdLine_HasOption(nullptr, "no-sandbox") ? 1 : 0;
    settings->log_severity = CmdLine_HasOption(nullptr, "log-severity") ? LOGSEVERITY_DEFAULT : LOGSEVERITY_DISABLE;
    // The main thread runs the window layer's loop and gives the engine its turns when the engine asks for them.
    settings->external_message_pump = 1;
    CefString_Assign(&settings->accept_language_list, "zz");
    settings->windowless_rendering_enabled = IsWindowless() ? 1 : 0;
    const std::string userAgent = WorkflowApp_ExpandMacros(WorkflowApp_GetConfigString("cef.userAgent", ""));
    if (!userAgent.empty()) {
        CefString_Assign(&settings->user_agent, userAgent);
        LOG_DEBUG("CEF UserAgent: %s", userAgent.c_str());
    }
    const std::string cachePath = WorkflowApp_ExpandMacros(WorkflowApp_GetConfigString("cef.cachePath", ""));
    // Three cases: a configured cache path wins; failing that, the user-data-dir option leaves
    // both paths unset here; otherwise the application's name gives the root path. A name of
    // "Notes" yields the application-data folder followed by Notes/CEF/User Data.
    if (!cachePath.empty()) {
        CefString_Assign(&settings->cache_path, cachePath);
        if (WorkflowApp_GetConfigBool("allowMultipleInstances").value_or(false))
            LOG_WARNING("Manually setting cache path is incompatible with multiple instances");
    } else if (!CmdLine_HasOption(nullptr, "user-data-dir")) {
        const std::string name = WorkflowApp_ExpandMacros(WorkflowApp_GetConfigString("name", ""));
        if (!name.empty()) {
            const std::string root = CEFWebBrowser_GetUserDataDirectory(name);
            if (!root.empty())
                CefString_Assign(&settings->root_cache_path, root);
        }
    }
    // The configured path is what counts: the root path derived from the name leaves cachePath
    // empty, and the cookies are then not persisted.
    if (WorkflowApp_GetConfigBool("cef.persistSessionCookies").value_or(false)) {
        if (cachePath.empty())
            LOG_ERROR("cef.cachePath must be specified to enable cef.persistSessionCookies");
        else
            settings->persist_session_cookies = 1;
    }
}

// Version parts of 1, 2, 3 and 4 give hostVersion 1.2.3, hostMajorVersion 1 and hostEngineVersion
// 1.2.3.4. Needs the loaded engine, which supplies the numbers.
void SetHostMacros() {
    const CefApi *api = CefApi_Get();
    const std::string version =
        fmt::format("{}.{}.{}", api->cef_version_info(0), api->cef_version_info(1), api->cef_version_info(2));
    WorkflowApp_SetMacro("host", "CEF");
    WorkflowApp_SetMacro("hostVersion", version.c_str());
    WorkflowApp_SetMacro("hostMajorVersion", std::to_string(api->cef_version_info(0)).c_str());
    WorkflowApp_SetMacro("hostEngineVersion", fmt::format("{}.{}", version, api->cef_version_info(3)).c_str());
}

} // namespace

void CEFWebBrowser_SetClientHandlerOps(const CefClientHandlerOps *ops) {
    gHandlerOps = ops;
}

// Has to come before CEFWebBrowser_Initialize, which reads the function once, after the engine has
// started.
void CEFWebBrowser_SetRouterRegistration(CefRouterRegisterFunction function) {
    gRouterRegistration = function;
}

const WebBrowserOps *CEFWebBrowser_GetOps() {
    return &kOps;
}

// The steps depend on their order: the library is loaded before its functions are used, the macros
// are set before the settings expand them, and the subprocess check comes before the engine's
// start. The same program serves as the engine's subprocess, so this also runs there and then
// returns false with the exit code set.
bool CEFWebBrowser_Initialize(const char *libraryPath) {
    Platform_SetDefaultDllDirectories(kDllSearchFlags);
    if (!CefApi_Load(libraryPath)) {
        LOG_ERROR("Failed to load CEF library (%s)", libraryPath != nullptr ? libraryPath : "");
        return false;
    }
    gLoaded = true;
    const CefApi *api = CefApi_Get();
    const char *hash = api->cef_api_hash(0);
    if (hash == nullptr || !Str_EqualNoCase(hash, CEF_API_HASH_EXPECTED))
        LOG_ERROR("CEF library is incompatible with required one");
    LOG_INFO("CEF %s", CEF_VERSION_TEXT);
    LOG_DEBUG("CEF runtime %s", VersionInfo_GetProductVersion(libraryPath).value_or("").c_str());
    // This function and the two for the sandbox may be absent from the loaded library, hence the
    // tests for null.
    if (api->cef_enable_highdpi_support != nullptr)
        api->cef_enable_highdpi_support();
    // The engine starts its subprocesses with a "type" option, so the macros are set in the main
    // process alone. This must precede FillSettings, whose user agent and paths go through macro
    // expansion.
    if (!CmdLine_HasOption(nullptr, "type"))
        SetHostMacros();
    Settings settings;
    FillSettings(&settings.value);

    void *sandbox = api->cef_sandbox_info_create != nullptr ? api->cef_sandbox_info_create() : nullptr;
    int count = 0;
    const char *const *list = CmdLine_GetArgumentList(&count);
    std::vector<char *> argv;
    for (int i = 0; i < count; ++i)
        argv.push_back(const_cast<char *>(list[i]));
    // The closing null that C programs expect after the arguments; count leaves it out. args
    // points into this vector, so nothing may be added after args is built.
    argv.push_back(nullptr);
    cef_main_args_t args{count, argv.data()};
    cef_app_t *app = CefApp_Get();
    // Installed before the engine starts, as it may ask for turns while starting. No loop thread
    // is known yet, so such a request is just stored, and CEFWebBrowser_RunLoop serves it on its
    // first pass.
    CefApp_SetPumpScheduler(SchedulePumpWork);

    bool result = false;
    // An engine call that takes the app uses up one reference, so one is added before each of the
    // two calls; the release at the end gives back the one held here.
    CefRef_Add(app);
    const int code = api->cef_execute_process(&args, app, sandbox);
    // -1 means that this is the main process. Another value is the exit code of a subprocess,
    // whose whole work was done inside the call.
    if (code != -1) {
        Core_SetExitCode(code);
        if (code == 0)
            LOG_INFO("Exit Code - %d (CEF)", code);
        else
            LOG_ERROR("Exit Code - %d (CEF)", code);
    } else {
        CefRef_Add(app);
        if (!api->cef_initialize(&args, &settings.value, app, sandbox)) {
            LOG_ERROR("Failed to initialize CEF");
        } else {
            // The router also serves a skin whose configuration has no "cef" dictionary (CEF turned on by the
            // option alone): without it the content origin would have no handler at all.
            Dictionary *cefConfig = nullptr;
            Dictionary *config = WorkflowApp_GetConfig();
            if (config != nullptr)
                Dictionary_GetChildByPath(config, "cef", &cefConfig);
            if (gRouterRegistration != nullptr)
                gRouterRegistration(cefConfig);
            result = true;
        }
    }
    if (sandbox != nullptr && api->cef_sandbox_info_destroy != nullptr)
        api->cef_sandbox_info_destroy(sandbox);
    CefRef_Release(app);
    return result;
}

// True whether or not anything was shut down. gLoaded stays set, so CEFWebBrowser_IsLoaded still
// answers true afterwards.
bool CEFWebBrowser_Shutdown() {
    if (gLoaded && CefApi_Get() != nullptr && CefApi_Get()->cef_currently_on(TID_UI))
        CefApi_Get()->cef_shutdown();
    return true;
}

// The engine's own loop knows nothing of the window layer, whose queue carries the heartbeat, the wake-ups of the
// main queue and every window's messages. So the main thread runs the window layer's loop and gives the engine a
// turn when the engine's schedule says so, sleeping in between; a quit is posted to that loop.
bool CEFWebBrowser_RunLoop() {
    // The thread's queue must exist before other threads learn of it, or a wake-up posted to it would be refused.
    MSG msg;
    PeekMessageW(&msg, HWND(), 0, 0, PM_NOREMOVE);
    {
        std::lock_guard<std::mutex> guard(Pump().lock);
        Pump().loopThread = GetCurrentThreadId();
    }
    for (;;) {
        // Looking before each wait also picks up requests stored before the thread was known and
        // those whose wake-up a nested loop took.
        ServePumpRequest();
        if (!GetMessageW(&msg, HWND(), 0, 0))
            break;
        // The wake-up has done its work by ending the wait. The test for no window matters because
        // a window may use the same number for a message of its own, which must be dispatched.
        if (msg.message == kPumpWakeMessage && msg.hwnd == HWND())
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    {
        std::lock_guard<std::mutex> guard(Pump().lock);
        // From here on requests are stored without a post, so no wake-up goes to a queue that this
        // loop has stopped reading.
        Pump().loopThread = 0;
    }
    // One last turn lets the engine work off what is pending, and also kills a timer still set.
    PumpTurn();
    return true;
}

// The quit goes to the queue of the calling thread, so this has to be called on the thread that
// runs the loop.
bool CEFWebBrowser_QuitLoop() {
    PostQuitMessage(0);
    return true;
}

// Adds a slash only where the folder lacks one: "C:/Data" and "C:/Data/" with the name "Notes"
// both lead to "C:/Data/Notes/" and then the engine's folder. Nothing is created on disk here.
std::string CEFWebBrowser_GetUserDataDirectory(const std::string &name) {
    std::string folder = Platform_GetDirectory(DirectoryType_UserAppData);
    if (folder.empty())
        return folder;
    if (folder.back() != '/')
        folder += '/';
    if (!name.empty())
        folder += name + "/";
    return folder + CEF_USER_DATA_FOLDER;
}

bool CEFWebBrowser_IsLoaded() {
    return gLoaded;
}

// The handler table, the router registration and any stored pump request stay as they were.
void CEFWebBrowser_ResetForTesting() {
    gLoaded = false;
    CefApi_ResetForTesting();
}

// The record is zeroed first, then the class header gets the id that AsCef checks and the function
// that frees the object.
WebBrowserInstance *CEFWebBrowser_Create() {
    CEFWebBrowser *browser = new CEFWebBrowser();
    Class_Construct(&browser->header, CEFWEBBROWSER_CLASS_ID, CEFWebBrowser_Delete);
    browser->settings.size = CEF_BROWSER_SETTINGS_SIZE;
    return reinterpret_cast<WebBrowserInstance *>(browser);
}

void CEFWebBrowser_Release(WebBrowserInstance **instance) {
    CHECK_POINTER(instance);
    if (*instance == nullptr)
        return;
    // Called for its checks alone, so that a foreign object is caught before it is released. The
    // caller's pointer is then cleared ahead of the release.
    AsCef(*instance);
    void *object = *instance;
    *instance = nullptr;
    Class_Release(&object);
}

void CEFWebBrowser_ReleaseHandler(CEFWebBrowser *browser) {
    CHECK_POINTER(browser);
    void *handler = browser->handler;
    // Cleared before the release, so a call that comes back into the instance meanwhile finds no
    // handler. Afterwards HostOf and BrowserOf return null and the entries fall back to their
    // results without a browser.
    browser->handler = nullptr;
    if (handler != nullptr && gHandlerOps != nullptr)
        gHandlerOps->release(handler);
}

// A frame with an empty side, or with no receiver set, is dropped. The pixels are passed through
// without a copy.
void CEFWebBrowser_OnPaint(CEFWebBrowser *browser, const void *pixels, size_t byteCount, int32_t width,
                           int32_t height) {
    CHECK_POINTER(browser);
    if (width > 0 && height > 0 && browser->paint != nullptr)
        browser->paint(browser->paintContext, pixels, byteCount, width, height);
}

// A null configuration is allowed and gives the fallbacks: local storage and databases are off
// unless asked for, while WebGL is left to the engine's default.
void CEFWebBrowser_FillBrowserSettings(Dictionary *config, cef_browser_settings_t *settings) {
    settings->size = CEF_BROWSER_SETTINGS_SIZE;
    settings->javascript_close_windows = STATE_ENABLED;
    settings->javascript_dom_paste = STATE_DISABLED;
    settings->text_area_resize = STATE_DISABLED;
    settings->local_storage = StateOf(config, "cef.enableLocalStorage", "cef.localStorage", STATE_DISABLED);
    settings->databases = StateOf(config, "cef.enableDatabases", "cef.databases", STATE_DISABLED);
    settings->webgl = StateOf(config, "cef.enableWebGl", "cef.webGl", STATE_DEFAULT);
}
