// The seam between the window layer and what shows it: a driver keeps the screen side of each window record (or
// none, headless), answers dialogs, gives monitors, clock and cursor, and reports the user's changes back.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "skin/ui/win32.h"

// The operations on a notification-area icon, which the shell hands the driver as they are.
constexpr DWORD NIM_ADD = 0, NIM_MODIFY = 1, NIM_DELETE = 2, NIM_SETVERSION = 4;

// What a driver is told of one window. Rectangles are screen pixels.
struct UIWindowState {
    HWND hwnd;
    std::string title;
    DWORD style = 0;
    DWORD exStyle = 0;
    RECT window{};
    RECT client{};
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    uint32_t cursor = IDC_ARROW;
};

// What changed of a window (UIDriver::UpdateWindow).
constexpr uint32_t UI_CHANGE_TITLE = 0x1, UI_CHANGE_STYLE = 0x2, UI_CHANGE_GEOMETRY = 0x4, UI_CHANGE_VISIBLE = 0x8,
                   UI_CHANGE_STATE = 0x10, UI_CHANGE_CURSOR = 0x20, UI_CHANGE_ICON = 0x40, UI_CHANGE_ACTIVATE = 0x80;

// One monitor: bounds and work area in pixels, DPI (96 times the display scale) and the display scale in percent.
struct UIMonitor {
    RECT bounds{};
    RECT work{};
    UINT dpi = 96;
    UINT scalePercent = 100;
    bool primary = false;
};

// A menu as shown: items in order, sub-menus nested.
struct UIMenuItem {
    UINT id = 0;
    std::string text;
    bool separator = false;
    bool checked = false;
    std::vector<UIMenuItem> subMenu;
};

// A file-open request: filters are (description, pattern) pairs.
struct UIFileRequest {
    HWND owner;
    std::string title;
    std::string initialFolder;
    std::string initialFile;
    std::string defaultExtension;
    std::vector<std::pair<std::string, std::string>> filters;
    DWORD flags = 0;
};

// One notification-area icon as the shell keeps it.
struct UINotifyIcon {
    HWND hwnd;
    UINT id = 0;
    UINT callbackMessage = 0;
    HICON icon;
    std::string tip;
    std::string balloonTitle;
    std::string balloonText;
    DWORD balloonFlags = 0;
};

// The operations of a driver. Window operations run on the thread that owns the window.
class UIDriver {
public:
    virtual ~UIDriver() = default;
    virtual const char *Name() const = 0;

    // Milliseconds of the driver's clock.
    virtual uint64_t Now() = 0;
    // True when the driver's own loop runs on that thread: waiting there is Pump, not a condition wait.
    virtual bool OwnsThread(DWORD threadId) = 0;
    // Runs the driver's loop once on its thread, waiting up to the time (negative: until woken).
    virtual void Pump(int64_t timeoutMs) = 0;
    // Ends a Pump from any thread.
    virtual void Wake() = 0;
    // True when time passes only when a test says so: waits then have no time limit.
    virtual bool HasVirtualClock() const = 0;

    virtual bool CreateWindow(const UIWindowState &state) = 0;
    virtual void DestroyWindow(HWND hwnd) = 0;
    virtual void UpdateWindow(const UIWindowState &state, uint32_t changes) = 0;
    // The window's pixels changed (BGRA, premultiplied alpha, rows top-down).
    virtual void Present(HWND hwnd, const uint8_t *pixels, int width, int height) = 0;

    virtual std::vector<UIMonitor> Monitors() = 0;
    virtual UINT TextScalePercent() = 0;
    virtual POINT CursorPos() = 0;
    virtual void SetCursorPos(POINT point) = 0;

    // The chosen item's id, 0 when none was chosen.
    virtual int TrackMenu(const std::vector<UIMenuItem> &items, POINT at, HWND owner) = 0;
    // The answer (IDOK ...); a driver that cannot ask logs the box and answers negatively.
    virtual int MessageBox(HWND owner, const std::string &text, const std::string &caption, UINT type) = 0;
    // True with the chosen path, false when cancelled or failed.
    virtual bool OpenFile(const UIFileRequest &request, std::string *path) = 0;
    virtual bool PickFolder(HWND owner, const std::string &title, const std::string &startFolder,
                            std::string *path) = 0;
    // A progress window: its id (0 when none could be shown), its value, its end.
    virtual uint64_t ShowProgress(const std::string &title, const std::string &text) = 0;
    virtual void SetProgress(uint64_t id, uint64_t done, uint64_t total) = 0;
    virtual void CloseProgress(uint64_t id) = 0;

    // NIM_ADD, NIM_MODIFY or NIM_DELETE of one icon; false when the desktop refuses.
    virtual bool NotifyIcon(UINT operation, const UINotifyIcon &icon) = 0;
    // TBPF_* state and value of the window's taskbar button; its overlay icon (null removes it).
    virtual void TaskbarProgress(HWND hwnd, int state, uint64_t done, uint64_t total) = 0;
    virtual void TaskbarOverlay(HWND hwnd, HICON icon) = 0;
    // The toolkit's own top-level widget of a window (a GtkWindow on the desktop); null where there is none.
    virtual void *NativeWindow(HWND) { return nullptr; }
    // Hands the pointer to the desktop's own move (edge 0) or resize (a WMSZ_ edge) of the window, which then reports
    // its changes as the user's; false where the desktop has no such drag.
    virtual bool BeginDrag(HWND, int) { return false; }
    // The window holds the pointer (true) or gives it back: a desktop sends it every pointer event until then.
    virtual void Capture(HWND, bool) {}
};

// The driver in use. The first call without one chooses: the desktop's when a display opens, else headless with
// the monotonic clock.
UIDriver *UIDriver_Get();
// Replaces the driver (null: choose again at the next use) and gives the previous one, which the caller owns.
// Only while no window exists.
UIDriver *UIDriver_Set(UIDriver *driver);
// The desktop's driver when a display can be opened, else null (platform code).
UIDriver *UIDriver_OpenDesktop();

// ---- Reports from the driver to the layer (on the window's thread) ----

// The user or the system moved or sized the client area (screen pixels), or the scale of its monitor changed: the
// layer runs WM_SIZING (when the size changed, with the edge that moved) and the WM_WINDOWPOSCHANGING ... WM_SIZE
// sequence without telling the driver back, unless the window bounded the change, and WM_GETDPISCALEDSIZE and
// WM_DPICHANGED when the window's DPI changed.
void UIDriver_ClientMoved(HWND hwnd, RECT client);
// The window was minimised, maximised or restored from outside.
void UIDriver_StateChanged(HWND hwnd, bool minimized, bool maximized);
// The user asked to close the window: WM_SYSCOMMAND SC_CLOSE.
void UIDriver_CloseRequested(HWND hwnd);
// The window gained (true) or lost the focus: WM_ACTIVATE and WM_SETFOCUS or WM_KILLFOCUS.
void UIDriver_FocusChanged(HWND hwnd, bool focused);
// The driver's clock moved on (virtual clock): waiting threads look at their timers again.
void UIDriver_ClockAdvanced();
// The session manager announced the system's shutdown (true) or called it off (false): what
// GetSystemMetrics(SM_SHUTTINGDOWN) answers from then on. Any thread.
void UIDriver_SystemShuttingDown(bool shuttingDown);
// The desktop took the pointer from the window that held it: WM_CAPTURECHANGED when the window still held it.
void UIDriver_CaptureLost(HWND hwnd);
// The pointer left the window: WM_MOUSELEAVE when the window asked for it with TrackMouseEvent (once a request).
void Win32_PointerLeft(HWND hwnd);
// The icon a window shows: its big one, else its small one, else its class's.
HICON Win32_GetWindowIcon(HWND hwnd);
