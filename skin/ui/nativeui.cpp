// NativeUI over the window layer: frames, geometry, monitors, menus, cursor, notification area and taskbar, message
// boxes and the file, folder and progress dialogs.
#include "skin/ui/nativeui.h"

#include <cmath>
#include <cstdarg>
#include <mutex>
#include <vector>

#include "core/check.h"
#include "core/core-class.h"
#include "core/dir.h"
#include "core/file.h"
#include "core/log.h"
#include "core/path.h"
#include "core/str.h"
#include "core/strw.h"
#include "skin/ui/headlessui.h"
#include "skin/ui/shell.h"
#include "skin/ui/uidriver.h"

namespace {

// One shared record. The lock guards both the flag and the handler. It is a plain, non-recursive
// mutex, so nothing that may come back into this module, such as a failed check or a message box
// handler, may run while it is held.
struct NativeUIState {
    std::mutex lock;
    bool initialized = false;
    NativeUIMessageBoxHandler messageBoxHandler = nullptr;
};

// The state is built on the first call, which C++ makes thread-safe, so it can be used from any
// thread and before NativeUI_Init has run.
NativeUIState &State() {
    static NativeUIState state;
    return state;
}

const struct {
    const char *name;
    uint32_t value;
} kFrameStyles[] = {
    {"Normal", NATIVEUI_FRAME_NORMAL},
    {"Popup", NATIVEUI_FRAME_POPUP},
    {"Borderless", NATIVEUI_FRAME_BORDERLESS},
    {"Resizable", NATIVEUI_FRAME_RESIZABLE},
};

// A row's index is the cursor number that NativeUI_CursorFromName returns and NativeUI_SetCursor
// takes, for example "pointer" is 8. Reordering rows changes the meaning of numbers callers
// already hold, and row 0 must stay the default because unknown names map to it.
const struct {
    const char *name;
    uint32_t cursor;
} kCursors[] = {
    {"auto", IDC_ARROW},
    {"default", IDC_ARROW},
    {"crosshair", IDC_CROSS},
    {"allscroll", IDC_SIZEALL},
    {"help", IDC_HELP},
    {"move", IDC_SIZEALL},
    {"nodrop", IDC_NO},
    {"not-allowed", IDC_NO},
    {"pointer", IDC_HAND},
    {"progress", IDC_APPSTARTING},
    {"text", IDC_IBEAM},
    {"wait", IDC_WAIT},
    {"n-resize", IDC_SIZENS},
    {"ne-resize", IDC_SIZENESW},
    {"nesw-resize", IDC_SIZENESW},
    {"ns-resize", IDC_SIZENS},
    {"nw-resize", IDC_SIZENWSE},
    {"nwse-resize", IDC_SIZENWSE},
    {"e-resize", IDC_SIZEWE},
    {"ew-resize", IDC_SIZEWE},
    {"s-resize", IDC_SIZENS},
    {"se-resize", IDC_SIZENWSE},
    {"sw-resize", IDC_SIZENESW},
    {"w-resize", IDC_SIZEWE},
};

constexpr size_t kFileBufferUnits = 1024;
// Counts the terminating zero, so NativeUI_GetWindowText returns at most 511 UTF-16 units of a
// longer title.
constexpr int kWindowTextUnits = 512;
// Matches the length of the szTip array in NOTIFYICONDATAW, terminator included.
constexpr int kTipUnits = 128;
const char *const kFatalCaption = "Internal error...";

// Null counts as an empty string here, which is why many functions below can take a null title or
// text without a check of their own.
std::u16string Wide(const char *text) {
    return StrW_ToWide(text != nullptr ? text : "");
}
// Decodes HTML entities before widening, so an encoded ampersand shows as a plain one. Menu
// labels, balloon texts and the titles of the browse dialogs come through here; window titles,
// message boxes and the progress dialog use Wide and show their text as given.
std::u16string DecodedWide(const char *text) {
    return StrW_ToWide(StrW_HtmlDecode(text != nullptr ? text : ""));
}

// Installed by NativeUI_Init. The call ends in NativeUI_MessageBox, which takes the state lock, so
// a check that fails while that lock is held would block its own thread.
void AbortCallback(const char *file, int line, const char *message) {
    NativeUI_FatalErrorBox(file, line, message);
}

// Gives the window the frame flags' styles with its client area kept where it is on screen.
bool Restyle(HWND window, uint32_t flags) {
    RECT client;
    // A client rectangle starts at 0,0, so its right and bottom are the width and height used
    // below.
    if (!GetClientRect(window, &client))
        return false;
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    DWORD style = 0, exStyle = 0;
    NativeUI_FrameStyleToWindowStyles(flags, &style, &exStyle);
    // The style is replaced as a whole further down. Without carrying this bit over, a shown
    // window would lose its visible state.
    if (IsWindowVisible(window))
        style |= WS_VISIBLE;
    // Grows the client rectangle, in screen coordinates, by the new frame. For example, a client
    // area of 800x600 at 100,100 with 8 pixel borders and a 31 pixel top edge gives an outer
    // rectangle from 92,69 to 908,708, and the content does not move.
    RECT outer{origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
    AdjustWindowRectEx(&outer, style, false, exStyle);
    SetWindowLongW(window, GWL_STYLE, (LONG)style);
    SetWindowLongW(window, GWL_EXSTYLE, (LONG)exStyle);
    // Must follow the two style writes: SWP_FRAMECHANGED makes the system work out the frame again
    // from the new styles. SWP_NOZORDER makes the null insert-after handle irrelevant.
    SetWindowPos(window, HWND(), outer.left, outer.top, outer.right - outer.left, outer.bottom - outer.top,
                 SWP_FRAMECHANGED | SWP_NOACTIVATE | SWP_NOZORDER);
    return true;
}

// A notification-area record of the window and id.
NOTIFYICONDATAW IconData(HWND window, uint32_t id) {
    NOTIFYICONDATAW data{};
    // The size tells the shell which layout of the record it is reading; this one includes the
    // balloon fields that NativeUI_ModifyNotifyIcon fills in.
    data.cbSize = NOTIFYICONDATAW_V2_SIZE;
    data.hWnd = window;
    data.uID = id;
    return data;
}

// Deleting needs just the window and id and returns at once. Any other operation adds the icon and
// then sets its version, and it reports success when both steps succeed.
bool UpdateNotifyIcon(HWND window, uint32_t id, HICON icon, uint32_t callbackMessage, DWORD operation) {
    NOTIFYICONDATAW data = IconData(window, id);
    data.uFlags = NIF_TIP;
    // The tip is the window's title at the time the icon is added. NativeUI_ModifyNotifyIcon does
    // not send a tip, so a later title change does not reach the icon.
    GetWindowTextW(window, data.szTip, kTipUnits);
    if (icon) {
        data.uFlags |= NIF_ICON;
        data.hIcon = icon;
    }
    if (callbackMessage > 0) {
        data.uFlags |= NIF_MESSAGE;
        data.uCallbackMessage = callbackMessage;
    }
    if (operation == NIM_DELETE)
        return Shell_NotifyIconW(NIM_DELETE, &data);
    if (!Shell_NotifyIconW(NIM_ADD, &data))
        return false;
    // The version is set on an icon that already exists, so this has to come after the add. It
    // selects how the shell reports mouse and keyboard events to the callback message.
    data.uVersion = NOTIFYICON_VERSION;
    return Shell_NotifyIconW(NIM_SETVERSION, &data);
}

// Creates a taskbar object for this one call and releases it afterwards, so the callable must not
// keep the pointer. The callable returns an HRESULT, and COM has to be initialized on the calling
// thread for the creation to succeed.
template <typename Call> bool WithTaskbar(Call call) {
    ITaskbarList3 *taskbar = nullptr;
    if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_ALL, IID_ITaskbarList3,
                                reinterpret_cast<void **>(&taskbar))))
        return false;
    const HRESULT hr = call(taskbar);
    taskbar->Release();
    return SUCCEEDED(hr);
}

// Cuts trailing slashes, then everything after the last remaining one, and keeps that slash:
// "/a/b/" gives "/a/", "/a" gives "/", and a name without a slash gives an empty string. The size
// test keeps a lone "/" from being cut to nothing.
std::string ParentOf(const std::string &folder) {
    std::string path = folder;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return "";
    return path.substr(0, slash + 1);
}

// Folders a folder dialog made so that it could open on a start folder that did not exist.
struct PreparedFolder {
    std::string start;    // the start folder, with a trailing separator
    std::string existing; // the nearest folder above it that existed
    // Set only when folders were really made; RemovePreparedFolder does nothing without it, so
    // folders that were there before are left alone.
    bool created = false;
};

// Climbs from the start folder to the first ancestor that exists, then creates the whole chain.
// With start "/data/x/y/" and just "/data/" present, existing ends as "/data/" and both x and y
// are made.
void PrepareStartFolder(PreparedFolder *prepared) {
    std::string existing = prepared->start;
    bool missing = false;
    while (!existing.empty() && !File_IsDirectory(existing.c_str())) {
        missing = true;
        existing = ParentOf(existing);
    }
    // An empty result means no ancestor was found, and then nothing is created. A start folder
    // that already existed also skips this, leaving created false.
    if (missing && !existing.empty() && File_CreateDirectories(prepared->start.c_str(), false)) {
        prepared->existing = existing;
        prepared->created = true;
    }
}

// Undoes PrepareStartFolder unless the user chose the start folder or something inside it. The
// trailing separator in start keeps a sibling such as "/data/xy/" from matching "/data/x/".
void RemovePreparedFolder(const PreparedFolder &prepared, const std::string &chosen) {
    if (!prepared.created || (!chosen.empty() && Str_StartsWithNoCase(chosen.c_str(), prepared.start.c_str())))
        return;
    std::string current = prepared.start;
    // Removes upwards until it meets the chosen folder, the folder that existed before, or one
    // that is not empty. With start "/data/x/y/" and existing "/data/", choosing "/data/x/"
    // removes just y. After a cancel both y and x go, and the walk stops because "/data/" is no
    // longer than existing.
    while (current != chosen && current.size() > prepared.existing.size() &&
           Str_StartsWith(current.c_str(), prepared.existing.c_str()) && File_IsDirectoryEmpty(current.c_str(), true)) {
        File_ErasePath(current.c_str(), 1);
        current = ParentOf(current);
    }
}

} // namespace

// The handle callers hold. It owns one reference to the COM dialog, which
// NativeUI_ProgressDialog_Destroy gives back.
struct NativeUI_ProgressDialog {
    char instanceId[48];
    IProgressDialog *dialog;
};

// ---- Life cycle ----

bool NativeUI_Init() {
    bool already;
    {
        // Test and set happen under one lock, so of two racing calls just one sees the flag clear.
        std::lock_guard<std::mutex> hold(State().lock);
        already = State().initialized;
        State().initialized = true;
    }
    // Checked outside the lock: the fatal path shows its box through this module.
    CHECK_ASSERT(!already, "NativeUI already initialized");
    // The driver is chosen now, on the starting thread: with a display, that thread runs the toolkit.
    UIDriver_Get();
    Debug_SetAbortCallback(AbortCallback);
    return true;
}

// Can be called repeatedly or without a prior NativeUI_Init; it then changes nothing. Dropping the
// handler sends later message boxes to the built-in path.
bool NativeUI_Uninit() {
    std::lock_guard<std::mutex> hold(State().lock);
    if (State().initialized) {
        Debug_SetAbortCallback(nullptr);
        State().initialized = false;
        State().messageBoxHandler = nullptr;
    }
    return true;
}

// ---- Windows and classes ----

bool NativeUI_RegisterWindowClass(const char *className, WNDPROC procedure) {
    CHECK_POINTER(className);
    // Held in a local because lpszClassName points into it until RegisterClassExW returns.
    const std::u16string name = Wide(className);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = 80;
    windowClass.lpfnWndProc = procedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(IDI_APPLICATION_RESOURCE));
    windowClass.hIconSm = windowClass.hIcon;
    // A null instance selects the system's predefined cursors rather than this module's resources.
    windowClass.hCursor = LoadCursorW(HINSTANCE(), MAKEINTRESOURCEW(IDC_ARROW));
    windowClass.lpszClassName = name.c_str();
    return RegisterClassExW(&windowClass) != 0;
}

// The name doubles as the "already registered" mark: a non-empty one returns true without
// registering again. It is written only after success, so a failed call can be repeated. There is
// no lock here, so callers sharing one name string must serialize their calls, and suffix must not
// be null.
bool NativeUI_RegisterUniqueWindowClass(std::string *name, const char *suffix, WNDPROC procedure, const char *failure) {
    CHECK_POINTER(name);
    if (!name->empty())
        return true;
    const std::string candidate = Str_NewUuid(false) + suffix;
    if (!NativeUI_RegisterWindowClass(candidate.c_str(), procedure)) {
        LOG_ERROR("%s", failure);
        return false;
    }
    *name = candidate;
    return true;
}

bool NativeUI_UnregisterWindowClass(const char *className) {
    CHECK_POINTER(className);
    // The module handle must be the one used at registration. The system refuses to unregister a
    // class while windows of it still exist, so destroy them first.
    return UnregisterClassW(Wide(className).c_str(), GetModuleHandleW(nullptr));
}

void NativeUI_FrameStyleToWindowStyles(uint32_t frameFlags, DWORD *style, DWORD *exStyle) {
    CHECK_POINTER(style);
    CHECK_POINTER(exStyle);
    // The low two bits hold one of the frame kinds, not separate flags; resizability is its own
    // bit and is added after the switch. NativeUI_GetFrameStyle does the reverse mapping, so a
    // change here usually needs a matching one there.
    switch (frameFlags & 3) {
    case NATIVEUI_FRAME_NORMAL:
        *style = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
        *exStyle = 0;
        break;
    case NATIVEUI_FRAME_BORDERLESS:
        *style = WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX;
        *exStyle = 0;
        break;
    case NATIVEUI_FRAME_POPUP:
        *style = WS_POPUP;
        *exStyle = WS_EX_TOOLWINDOW;
        break;
    default:
        *style = 0;
        *exStyle = 0;
        break;
    }
    if ((frameFlags & NATIVEUI_FRAME_RESIZABLE) != 0)
        *style |= WS_THICKFRAME | WS_MAXIMIZEBOX;
}

bool NativeUI_CreateWindow(HWND *window, void *creationParameter, const char *title, const char *className,
                           uint32_t frameFlags, int32_t clientWidth, int32_t clientHeight, bool activate) {
    CHECK_POINTER(window);
    CHECK_POINTER(className);
    // The styles come first because the frame's thickness, and so the outer size computed below,
    // depends on them.
    DWORD style = 0, exStyle = 0;
    NativeUI_FrameStyleToWindowStyles(frameFlags, &style, &exStyle);
    if (!activate)
        exStyle |= WS_EX_NOACTIVATE;
    int32_t extraWidth = 0, extraHeight = 0;
    NativeUI_GetFrameExtra(clientWidth, clientHeight, style, exStyle, &extraWidth, &extraHeight);
    // Callers give the client size while CreateWindowExW wants the outer one: 800 plus a frame of
    // 16 gives 816. A zero width or height means "let the system choose" and must not have the
    // frame added to it.
    const int width = clientWidth != 0 ? clientWidth + extraWidth : CW_USEDEFAULT;
    const int height = clientHeight != 0 ? clientHeight + extraHeight : CW_USEDEFAULT;
    const std::u16string wideTitle = Wide(title), wideClass = Wide(className);
    *window = CreateWindowExW(exStyle, wideClass.c_str(), wideTitle.c_str(), style, CW_USEDEFAULT, CW_USEDEFAULT, width,
                              height, HWND(), HMENU(), GetModuleHandleW(nullptr), creationParameter);
    // On failure the caller's handle is null and the result false. No base style contains
    // WS_VISIBLE, so the window starts hidden until NativeUI_ShowWindow.
    return (bool)*window;
}

bool NativeUI_SetFrameStyle(HWND window, uint32_t frameFlags) {
    // The resizable bit in the argument is ignored and replaced by the window's present state;
    // NativeUI_SetResizable is the function that changes it.
    frameFlags =
        (frameFlags & ~NATIVEUI_FRAME_RESIZABLE) | (NativeUI_IsResizable(window) ? NATIVEUI_FRAME_RESIZABLE : 0);
    Restyle(window, frameFlags);
    return true;
}

bool NativeUI_SetResizable(HWND window, bool resizable) {
    const uint32_t current = NativeUI_GetFrameStyle(window);
    const uint32_t flags = resizable ? (current | NATIVEUI_FRAME_RESIZABLE) : (current & ~NATIVEUI_FRAME_RESIZABLE);
    // Restyling recalculates the frame and repositions the window, so it is skipped when nothing
    // would change.
    if (flags != current)
        Restyle(window, flags);
    return true;
}

// Rebuilds the frame flags from the window's live style bits; no copy of the flags is stored
// anywhere. What is neither captioned nor a tool-window popup is reported as borderless.
uint32_t NativeUI_GetFrameStyle(HWND window) {
    const DWORD style = (DWORD)GetWindowLongW(window, GWL_STYLE);
    const DWORD exStyle = (DWORD)GetWindowLongW(window, GWL_EXSTYLE);
    uint32_t flags;
    // WS_CAPTION is made of two bits, one of which is the plain border, so both must be present; a
    // simple non-zero test would take a bordered window for a captioned one.
    if ((style & WS_CAPTION) == WS_CAPTION)
        flags = NATIVEUI_FRAME_NORMAL;
    else if ((style & WS_POPUP) != 0 && (exStyle & WS_EX_TOOLWINDOW) != 0)
        flags = NATIVEUI_FRAME_POPUP;
    else
        flags = NATIVEUI_FRAME_BORDERLESS;
    if ((style & WS_THICKFRAME) != 0)
        flags |= NATIVEUI_FRAME_RESIZABLE;
    return flags;
}

bool NativeUI_IsResizable(HWND window) {
    return (GetWindowLongW(window, GWL_STYLE) & (LONG)WS_THICKFRAME) != 0;
}

// Ignores case; null and unknown names give the normal frame.
uint32_t NativeUI_FrameStyleFromName(const char *name) {
    if (name != nullptr)
        for (const auto &row : kFrameStyles)
            if (Str_EqualNoCase(row.name, name))
                return row.value;
    return NATIVEUI_FRAME_NORMAL;
}

const char *NativeUI_FrameStyleName(uint32_t value) {
    // Compares the whole value, so a combination of flags gets its own name only if it equals a
    // row. Everything else is reported under the first row's name.
    for (const auto &row : kFrameStyles)
        if (row.value == value)
            return row.name;
    return kFrameStyles[0].name;
}

bool NativeUI_SetCanActivate(HWND window, bool canActivate) {
    // Reads the extended style first so that just the one bit changes and the rest is written back
    // as it was.
    const DWORD exStyle = (DWORD)GetWindowLongW(window, GWL_EXSTYLE);
    SetWindowLongW(window, GWL_EXSTYLE,
                   (LONG)(canActivate ? (exStyle & ~WS_EX_NOACTIVATE) : (exStyle | WS_EX_NOACTIVATE)));
    return true;
}

bool NativeUI_SetWindowText(HWND window, const char *text) {
    CHECK_POINTER(text);
    SetWindowTextW(window, Wide(text).c_str());
    return true;
}

std::string NativeUI_GetWindowText(HWND window) {
    char16_t buffer[kWindowTextUnits];
    const int length = GetWindowTextW(window, buffer, kWindowTextUnits);
    // A negative length would turn into a huge size after the cast, so it is held at 0.
    return StrW_ToUtf8(std::u16string_view(buffer, (size_t)std::max(0, length)));
}

bool NativeUI_ShowWindow(HWND window) {
    // ShowWindow reports whether the window was visible before, not whether the call worked, so
    // the first show of a hidden window returns false.
    return ShowWindow(window, SW_SHOW);
}

bool NativeUI_HideWindow(HWND window) {
    ShowWindow(window, SW_HIDE);
    return true;
}

bool NativeUI_Maximize(HWND window) {
    // Sent as a system command, as the window's own caption button would do, so the window
    // procedure gets to see it and can react. SendMessageW returns after it has been handled.
    // Minimizing and restoring work the same way.
    SendMessageW(window, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    return true;
}

bool NativeUI_Minimize(HWND window) {
    SendMessageW(window, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    return true;
}

bool NativeUI_Restore(HWND window) {
    SendMessageW(window, WM_SYSCOMMAND, SC_RESTORE, 0);
    return true;
}

bool NativeUI_IsMaximized(HWND window) {
    return IsZoomed(window);
}
bool NativeUI_IsMinimized(HWND window) {
    return IsIconic(window);
}
bool NativeUI_IsVisible(HWND window) {
    return IsWindowVisible(window);
}

bool NativeUI_PostClose(HWND window) {
    // Posted rather than sent: the call returns before the window has dealt with it, so the window
    // may still exist afterwards, and its procedure can decline to close.
    PostMessageW(window, WM_CLOSE, 0, 0);
    return true;
}

bool NativeUI_SetBigIcon(HWND window, HICON icon) {
    // The window uses the icon without taking ownership, so the handle must stay valid as long as
    // it is set. The same goes for the small icon.
    SendMessageW(window, WM_SETICON, ICON_BIG, (LPARAM)icon.value);
    return true;
}

bool NativeUI_SetSmallIcon(HWND window, HICON icon) {
    SendMessageW(window, WM_SETICON, ICON_SMALL, (LPARAM)icon.value);
    return true;
}

bool NativeUI_LoadAppIcon(HWND, HICON *icon) {
    CHECK_POINTER(icon);
    *icon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_APPLICATION_RESOURCE));
    return (bool)*icon;
}

// The system normally limits which process may take the foreground. This attaches to the
// foreground thread's input and turns the foreground lock timeout off for the moment of the
// switch. Apart from an invalid window it returns true, which does not prove that the window came
// to the front.
bool NativeUI_ForceForeground(HWND window) {
    if (!IsWindow(window))
        return false;
    const HWND foreground = GetForegroundWindow();
    const DWORD self = GetCurrentThreadId();
    // Stays 0 when there is no foreground window, which never equals this thread's id, so the
    // longer path is taken.
    const DWORD owner = foreground ? GetWindowThreadProcessId(foreground, nullptr) : 0;
    // When this thread already owns the foreground window, no special steps are needed.
    if (owner == self) {
        SetForegroundWindow(window);
        return true;
    }
    AttachThreadInput(self, owner, true);
    // The user's timeout is read before it is set to 0. The change is system-wide and also written
    // to the user's profile, so nothing between here and the restoring call may return early.
    DWORD timeout = 0;
    SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &timeout, 0);
    SystemParametersInfoW(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, nullptr, SPIF_SENDCHANGE | SPIF_UPDATEINIFILE);
    AllowSetForegroundWindow(ASFW_ANY);
    SetForegroundWindow(window);
    // For this setting the value itself travels in the pointer argument, not the address of a
    // variable.
    SystemParametersInfoW(SPI_SETFOREGROUNDLOCKTIMEOUT, 0, reinterpret_cast<void *>((uintptr_t)timeout),
                          SPIF_SENDCHANGE | SPIF_UPDATEINIFILE);
    // Undoes the attachment above; left attached, the two threads would go on sharing input state
    // such as focus.
    AttachThreadInput(self, owner, false);
    return true;
}

// ---- Geometry and DPI ----

namespace {
// Writes the rectangle's width and height to the optional outputs; true.
bool SizeOf(const RECT &r, int32_t *width, int32_t *height) {
    if (width != nullptr)
        *width = r.right - r.left;
    if (height != nullptr)
        *height = r.bottom - r.top;
    return true;
}
} // namespace

bool NativeUI_GetClientSize(HWND window, int32_t *width, int32_t *height) {
    // Zeroed first, so a call that fails for a bad window yields a size of 0x0 instead of random
    // values. The other rectangle and point getters below rely on the same.
    RECT r{};
    GetClientRect(window, &r);
    return SizeOf(r, width, height);
}

bool NativeUI_GetWindowSize(HWND window, int32_t *width, int32_t *height) {
    RECT r{};
    GetWindowRect(window, &r);
    return SizeOf(r, width, height);
}

int32_t NativeUI_GetWindowLeft(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return r.left;
}

int32_t NativeUI_GetWindowTop(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    return r.top;
}

int32_t NativeUI_GetCursorX() {
    POINT p{};
    GetCursorPos(&p);
    return p.x;
}

int32_t NativeUI_GetCursorY() {
    POINT p{};
    GetCursorPos(&p);
    return p.y;
}

bool NativeUI_SetWindowPosition(HWND window, int32_t x, int32_t y) {
    SetWindowPos(window, HWND(), x, y, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
    return true;
}

bool NativeUI_SetWindowSize(HWND window, int32_t width, int32_t height) {
    return SetWindowPos(window, HWND(), 0, 0, width, height, SWP_NOMOVE | SWP_NOACTIVATE);
}

// Centres on the other window, or on the primary monitor when that is null. The full monitor area
// is used, not the work area, so a taskbar does not shift the result.
bool NativeUI_CenterWindow(HWND window, HWND other) {
    RECT self{}, around{};
    GetWindowRect(window, &self);
    if (other) {
        GetWindowRect(other, &around);
    } else {
        MONITORINFO info{sizeof(MONITORINFO), {}, {}, 0};
        GetMonitorInfoW(MonitorFromWindow(HWND(), MONITOR_DEFAULTTOPRIMARY), &info);
        around = info.rcMonitor;
    }
    // Half of the spare room is added to the left edge: 800 wide in 1920 gives 560. A window wider
    // than its surroundings gets a negative offset and sticks out equally on both sides, for
    // example -100 for 1000 in 800.
    const int x = around.left + (((around.right - around.left) - (self.right - self.left)) >> 1);
    const int y = around.top + (((around.bottom - around.top) - (self.bottom - self.top)) >> 1);
    SetWindowPos(window, HWND(), x, y, 0, 0, SWP_NOZORDER | SWP_NOSIZE);
    return true;
}

bool NativeUI_GetFrameExtra(int32_t clientWidth, int32_t clientHeight, DWORD style, DWORD exStyle, int32_t *extraWidth,
                            int32_t *extraHeight) {
    CHECK_POINTER(extraWidth);
    CHECK_POINTER(extraHeight);
    // The client size cancels out of the result, leaving what the frame alone adds: if 800x600
    // grows to 816x639, the extras are 16 and 39. No menu bar is counted.
    RECT r{0, 0, clientWidth, clientHeight};
    AdjustWindowRectEx(&r, style, false, exStyle);
    *extraWidth = (r.right - r.left) - clientWidth;
    *extraHeight = (r.bottom - r.top) - clientHeight;
    return true;
}

bool NativeUI_ClientToWindowSize(HWND window, int32_t clientWidth, int32_t clientHeight, int32_t *extraWidth,
                                 int32_t *extraHeight) {
    // The outputs are the extra width and height of this window's current frame, not the full
    // window size; callers add them to the client size themselves.
    return NativeUI_GetFrameExtra(clientWidth, clientHeight, (DWORD)GetWindowLongW(window, GWL_STYLE),
                                  (DWORD)GetWindowLongW(window, GWL_EXSTYLE), extraWidth, extraHeight);
}

// Turns a client rectangle into the outer window rectangle in place. With 8 pixel borders and a 31
// pixel top edge, 100,100 at 800x600 becomes 92,69 at 816x639. Any pointer may be null: that part
// counts as 0 and is not written.
bool NativeUI_AdjustWindowRect(HWND window, int32_t *left, int32_t *top, int32_t *width, int32_t *height) {
    RECT r{left != nullptr ? *left : 0, top != nullptr ? *top : 0, 0, 0};
    r.right = r.left + (width != nullptr ? *width : 0);
    r.bottom = r.top + (height != nullptr ? *height : 0);
    AdjustWindowRectEx(&r, (DWORD)GetWindowLongW(window, GWL_STYLE), false, (DWORD)GetWindowLongW(window, GWL_EXSTYLE));
    if (left != nullptr)
        *left = r.left;
    if (top != nullptr)
        *top = r.top;
    if (width != nullptr)
        *width = r.right - r.left;
    if (height != nullptr)
        *height = r.bottom - r.top;
    return true;
}

bool NativeUI_GetMonitorInfo(HWND window, MonitorInfo *info) {
    CHECK_POINTER(info);
    *info = MonitorInfo{};
    // A window outside all screens still gets the nearest monitor.
    const HMONITOR monitor = MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST);
    MONITORINFO facts{sizeof(MONITORINFO), {}, {}, 0};
    if (!monitor || !GetMonitorInfoW(monitor, &facts))
        return false;
    info->primary = (facts.dwFlags & MONITORINFOF_PRIMARY) != 0;
    UINT dpiX = 0, dpiY = 0;
    // A missing DPI does not stop the function: the bounds and scale are still filled in, and just
    // the return value tells that the DPI is unusable.
    const bool haveDpi = SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY)) && dpiX > 0;
    UINT scale = 0;
    info->scaleFactor = SUCCEEDED(GetScaleFactorForMonitor(monitor, &scale)) && scale > 0 ? scale / 100.0 : 1.0;
    // The user's text size enlarges every logical unit on top of the display scale.
    const UINT textScale = Win32_GetTextScaleFactor();
    // With a display scale of 150 and a text size of 120 the factor is 1.5 * 120 / 100 = 1.8.
    info->scaleFactor = info->scaleFactor * textScale / 100.0;
    // Scaled by the same text size, so that DPI and factor agree: 144 becomes 172, with the
    // fraction cut off. The product is formed in 64 bits so it cannot overflow.
    info->dpiX = (int32_t)((uint64_t)dpiX * textScale / 100);
    info->dpiY = (int32_t)((uint64_t)dpiY * textScale / 100);
    const double f = info->scaleFactor;
    // From here on pixels become logical units, truncated toward zero: a width of 3840 at a factor
    // of 1.8 is reported as 2133.
    info->boundsX = (int32_t)(facts.rcMonitor.left / f);
    info->boundsY = (int32_t)(facts.rcMonitor.top / f);
    info->boundsWidth = (int32_t)((facts.rcMonitor.right - facts.rcMonitor.left) / f);
    info->boundsHeight = (int32_t)((facts.rcMonitor.bottom - facts.rcMonitor.top) / f);
    info->workX = (int32_t)(facts.rcWork.left / f);
    info->workY = (int32_t)(facts.rcWork.top / f);
    info->workWidth = (int32_t)((facts.rcWork.right - facts.rcWork.left) / f);
    info->workHeight = (int32_t)((facts.rcWork.bottom - facts.rcWork.top) / f);
    return haveDpi;
}

bool NativeUI_ToPixels(HWND window, int32_t *width, int32_t *height) {
    MonitorInfo info;
    if (!NativeUI_GetMonitorInfo(window, &info))
        return false;
    if (width != nullptr)
        *width = MulDiv(*width, info.dpiX, 96);
    if (height != nullptr)
        *height = MulDiv(*height, info.dpiY, 96);
    return true;
}

bool NativeUI_ToLogicalUnits(HWND window, int32_t *width, int32_t *height) {
    MonitorInfo info;
    // The DPI values are divisors here, so zero is refused before any value is changed. At 144
    // DPI, 150 pixels become 100 units.
    if (!NativeUI_GetMonitorInfo(window, &info) || info.dpiX == 0 || info.dpiY == 0)
        return false;
    if (width != nullptr)
        *width = MulDiv(*width, 96, info.dpiX);
    if (height != nullptr)
        *height = MulDiv(*height, 96, info.dpiY);
    return true;
}

void NativeUI_MonitorInfoToDictionary(const MonitorInfo *info, Dictionary *dict) {
    CHECK_POINTER(info);
    CHECK_POINTER(dict);
    Dictionary_AddBoolean(dict, "primary", info->primary, nullptr);
    Dictionary_AddFloat64(dict, "scaleFactor", info->scaleFactor, nullptr);
    // Adds one child dictionary under the key and fills it with integers. The size groups repeat
    // the width and height of the bounds and work area, so readers can take them without the
    // position.
    auto group = [&](const char *key, std::initializer_list<std::pair<const char *, int32_t>> values) {
        Dictionary *child = Dictionary_AddChildDictionary(dict, key, nullptr);
        for (const auto &[name, value] : values)
            Dictionary_AddInt64(child, name, value, nullptr);
    };
    group("dpi", {{"x", info->dpiX}, {"y", info->dpiY}});
    group("bounds",
          {{"x", info->boundsX}, {"y", info->boundsY}, {"width", info->boundsWidth}, {"height", info->boundsHeight}});
    group("size", {{"width", info->boundsWidth}, {"height", info->boundsHeight}});
    group("workArea",
          {{"x", info->workX}, {"y", info->workY}, {"width", info->workWidth}, {"height", info->workHeight}});
    group("workAreaSize", {{"width", info->workWidth}, {"height", info->workHeight}});
}

// ---- Menus, cursor, notification area, taskbar ----

bool NativeUI_CreatePopupMenu(HWND, Dictionary *items, HMENU *menu) {
    CHECK_POINTER(menu);
    *menu = CreatePopupMenu();
    if (!*menu)
        return false;
    // If filling fails, the new menu stays in the caller's variable with the items added so far,
    // so the caller has to pass it to NativeUI_DestroyMenu even after a false result.
    return NativeUI_FillMenu(*menu, items);
}

// Adds the entries in list order and calls itself for submenus. An entry that is not a dictionary
// or lacks its id or text stops the work with false; items added before it remain in the menu. An
// empty list succeeds, a null one does not.
bool NativeUI_FillMenu(HMENU menu, Dictionary *items) {
    if (items == nullptr)
        return false;
    Dictionary *list = Dictionary_UnwrapContainer(items);
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(list, &item); more; more = Dictionary_GetNextItem(list, item, &item)) {
        Dictionary *entry = nullptr;
        int32_t id = 0;
        const char *text = nullptr;
        if (!Dictionary_IsItemType(list, item, DictionaryType_Dictionary) ||
            !Dictionary_GetItemChild(list, item, &entry) || !Dictionary_GetInt32ByKey(entry, "id", &id) ||
            !Dictionary_GetStringByKey(entry, "text", &text))
            return false;
        bool checked = false;
        Dictionary_GetBooleanByKey(entry, "checked", &checked);
        // Must live until InsertMenuItemW has returned, since dwTypeData points into it.
        const std::u16string label = DecodedWide(text);
        MENUITEMINFOW info{};
        info.cbSize = sizeof(MENUITEMINFOW);
        Dictionary *subItems = nullptr;
        // Tested before the separator case, so an entry with a submenu is a submenu whatever its
        // text starts with. Its "checked" value is not used.
        if (Dictionary_GetListByKey(entry, "subMenu", &subItems)) {
            const HMENU subMenu = CreatePopupMenu();
            if (!NativeUI_FillMenu(subMenu, subItems)) {
                // The submenu is not attached to a parent yet, so nobody else would destroy it.
                // Once inserted it belongs to the parent menu and is destroyed with it.
                DestroyMenu(subMenu);
                return false;
            }
            info.fMask = MIIM_STATE | MIIM_ID | MIIM_SUBMENU | MIIM_TYPE;
            info.fType = MFT_STRING;
            info.wID = (UINT)id;
            info.hSubMenu = subMenu;
            info.dwTypeData = const_cast<char16_t *>(label.c_str());
        } else if (text[0] == '-') {
            // A leading dash is enough to make a separator, so a normal label must not begin with
            // one. The entry's own id is dropped.
            info.fMask = MIIM_STATE | MIIM_ID | MIIM_TYPE;
            info.fType = MFT_SEPARATOR;
            info.wID = 0;
        } else {
            info.fMask = MIIM_STATE | MIIM_ID | MIIM_TYPE;
            info.fType = MFT_STRING;
            info.fState = checked ? MFS_CHECKED : 0;
            info.wID = (UINT)id;
            info.dwTypeData = const_cast<char16_t *>(label.c_str());
        }
        if (!InsertMenuItemW(menu, info.wID, false, &info))
            return false;
    }
    return true;
}

bool NativeUI_DestroyMenu(HMENU *menu) {
    CHECK_POINTER(menu);
    // Also destroys attached submenus. The handle is cleared afterwards so the caller does not
    // keep a dead one.
    DestroyMenu(*menu);
    *menu = HMENU();
    return true;
}

bool NativeUI_CheckMenuItem(HMENU menu, uint32_t commandId, bool checked) {
    if (!menu)
        return false;
    MENUITEMINFOW info{};
    info.cbSize = sizeof(MENUITEMINFOW);
    info.fMask = MIIM_STATE;
    if (!GetMenuItemInfoW(menu, commandId, false, &info))
        return false;
    // Starts from the state just read, so other bits, such as a disabled item, survive the change.
    info.fState = checked ? (info.fState | MFS_CHECKED) : (info.fState & ~MFS_CHECKED);
    return SetMenuItemInfoW(menu, commandId, false, &info);
}

int32_t NativeUI_CursorFromName(const char *name) {
    if (name != nullptr)
        for (size_t i = 0; i < std::size(kCursors); i++)
            if (Str_EqualNoCase(kCursors[i].name, name))
                return (int32_t)i;
    return 0;
}

bool NativeUI_SetCursor(HWND, int32_t value) {
    // Numbers outside the table give the arrow instead of reading past its end.
    const uint32_t id = value >= 0 && (size_t)value < std::size(kCursors) ? kCursors[value].cursor : IDC_ARROW;
    const HCURSOR cursor = LoadCursorW(HINSTANCE(), MAKEINTRESOURCEW(id));
    // Skips the call when the cursor is already the wanted one, since this may run on every mouse
    // move.
    if (!(GetCursor() == cursor))
        SetCursor(cursor);
    return true;
}

bool NativeUI_AddNotifyIcon(HWND window, uint32_t id, HICON icon, uint32_t callbackMessage) {
    return UpdateNotifyIcon(window, id, icon, callbackMessage, NIM_ADD);
}

bool NativeUI_RemoveNotifyIcon(HWND window, uint32_t id) {
    return UpdateNotifyIcon(window, id, HICON(), 0, NIM_DELETE);
}

// Changes only what is given: a null icon keeps the present picture, and a balloon appears only
// when both caption and message are there. Balloon type 1 is a warning, 2 an error, and other
// values plain information.
bool NativeUI_ModifyNotifyIcon(HWND window, uint32_t id, HICON icon, int32_t balloonType, const char *caption,
                               const char *message) {
    NOTIFYICONDATAW data = IconData(window, id);
    if (icon) {
        data.uFlags |= NIF_ICON;
        data.hIcon = icon;
    }
    if (caption != nullptr && message != nullptr) {
        data.uFlags |= NIF_INFO;
        // 64 and 256 are the full lengths of the two arrays in the record, so longer texts are cut
        // to fit.
        StrW_CopyView(data.szInfoTitle, DecodedWide(caption), 64);
        StrW_CopyView(data.szInfo, DecodedWide(message), 256);
        data.dwInfoFlags = balloonType == 1 ? NIIF_WARNING : (balloonType == 2 ? NIIF_ERROR : NIIF_INFO);
    }
    return Shell_NotifyIconW(NIM_MODIFY, &data);
}

bool NativeUI_SetTaskbarOverlay(HWND window, HICON icon) {
    // A null icon takes the present overlay away.
    return WithTaskbar([&](ITaskbarList3 *taskbar) { return taskbar->SetOverlayIcon(window, icon, nullptr); });
}

bool NativeUI_SetTaskbarProgress(HWND window, int32_t value) {
    // -2 removes the progress display, -1 shows it without an amount, and 0 to 100 is a
    // percentage. Other values are refused before the taskbar object is created.
    if (value < -2 || value > 100)
        return false;
    return WithTaskbar([&](ITaskbarList3 *taskbar) {
        if (value == -2)
            return taskbar->SetProgressState(window, TBPF_NOPROGRESS);
        if (value == -1)
            return taskbar->SetProgressState(window, TBPF_INDETERMINATE);
        return taskbar->SetProgressValue(window, (uint64_t)value, 100);
    });
}

// ---- Message boxes and dialogs ----

bool NativeUI_SetMessageBoxHandler(NativeUIMessageBoxHandler handler) {
    std::lock_guard<std::mutex> hold(State().lock);
    // Null brings the built-in box back. A call that has already copied the old handler may still
    // run it after this returns, so what the handler uses must outlive that call.
    State().messageBoxHandler = handler;
    return true;
}

int NativeUI_MessageBox(HWND owner, const char *text, const char *caption, uint32_t flags) {
    NativeUIMessageBoxHandler handler = nullptr;
    {
        // The handler is copied out and called after the lock is released, so it may open boxes or
        // replace itself without blocking. A handler that wants the standard box should call
        // NativeUI_ShowMessageBox, because NativeUI_MessageBox would lead back to it.
        std::lock_guard<std::mutex> hold(State().lock);
        if (State().initialized)
            handler = State().messageBoxHandler;
    }
    if (handler != nullptr)
        return handler(owner, text, caption, flags);
    return NativeUI_ShowMessageBox(owner, text, caption, flags);
}

int NativeUI_ShowMessageBox(HWND owner, const char *text, const char *caption, uint32_t flags) {
    // In command-line mode nobody may be there to answer, so the text is logged and the call
    // returns at once instead of waiting on a box.
    if ((Debug_Flags() & DEBUG_FLAG_CMDLINE) != 0)
        return NativeUI_LogMessageBox(text, caption, flags);
    return MessageBoxW(owner, Wide(text).c_str(), Wide(caption).c_str(), flags | MB_SETFOREGROUND);
}

int NativeUI_LogMessageBox(const char *text, const char *caption, uint32_t flags) {
    LOG_DEBUG("%s: %s", caption != nullptr ? caption : "", text != nullptr ? text : "");
    // The answer is chosen from the button flags, so callers see a refusal and not a consent no
    // user gave.
    return UI_NegativeAnswer(flags);
}

bool NativeUI_FatalErrorBox(const char *, int, const char *message) {
    // Goes through the replaceable path, so an installed handler also receives fatal errors. File
    // and line are not shown.
    NativeUI_MessageBox(HWND(), message, kFatalCaption, MB_TASKMODAL | MB_ICONERROR);
    return true;
}

// Builds the list form the file dialog expects: label, zero, pattern, zero for each pair, then one
// more zero to end the list. The pair "Text" and "*.txt" gives those two strings, each closed by a
// zero, and the final zero. With no pairs the texts pointer is not read.
std::u16string NativeUI_BuildFileFilter(uint32_t flags, int32_t pairs, const char *const *texts) {
    std::u16string filter;
    for (int32_t i = 0; i < pairs; i++) {
        filter += Wide(texts[2 * i]);
        filter += u'\0';
        filter += Wide(texts[2 * i + 1]);
        filter += u'\0';
    }
    if ((flags & NativeUIBrowse_AllFiles) != 0) {
        filter += u"All Files (*.*)";
        filter += u'\0';
        filter += u"*.*";
        filter += u'\0';
    }
    filter += u'\0';
    return filter;
}

std::string NativeUI_DefaultExtension(const char *pattern) {
    const std::string text = pattern != nullptr ? pattern : "";
    const size_t dot = text.find('.');
    if (dot == std::string::npos || dot + 1 == text.size())
        return text;
    return text.substr(0, dot);
}

bool NativeUI_BrowseForFile(HWND owner, const char *title, const char *initialFolder, const char *initialFile,
                            void *user, NativeUIPathCallback callback, uint32_t flags, int32_t filterPairs, ...) {
    CHECK_POINTER(callback);
    std::vector<const char *> texts;
    va_list args;
    va_start(args, filterPairs);
    // The caller must pass exactly two strings, label then pattern, for each pair; a shorter list
    // makes this read arguments that are not there. A negative count is taken as 0.
    for (int32_t i = 0; i < 2 * std::max(0, filterPairs); i++) {
        const char *text = va_arg(args, const char *);
        texts.push_back(text != nullptr ? text : "");
    }
    va_end(args);
    const std::u16string filter = NativeUI_BuildFileFilter(flags, std::max(0, filterPairs), texts.data());
    const std::u16string defaultExtension =
        filterPairs > 0 ? Wide(NativeUI_DefaultExtension(texts[1]).c_str()) : std::u16string();
    // Zero-filled, so the buffer is a valid empty string when there is no initial file. The dialog
    // reads the suggested name from it and writes the result back into it.
    std::vector<char16_t> file(kFileBufferUnits, 0), fileTitle(kFileBufferUnits, 0);
    StrW_CopyView(file.data(), Wide(initialFile), kFileBufferUnits);
    const std::u16string folder = Wide(initialFolder), wideTitle = DecodedWide(title);

    OPENFILENAMEW request{};
    request.lStructSize = OPENFILENAMEW_SIZE;
    request.hwndOwner = owner;
    request.lpstrFilter = filter.c_str();
    request.nFilterIndex = 0;
    request.lpstrFile = file.data();
    request.nMaxFile = (DWORD)kFileBufferUnits;
    request.lpstrFileTitle = fileTitle.data();
    request.nMaxFileTitle = (DWORD)kFileBufferUnits;
    // Null rather than an empty string lets the dialog pick its own starting folder.
    request.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    request.lpstrTitle = wideTitle.c_str();
    request.lpstrDefExt = defaultExtension.empty() ? nullptr : defaultExtension.c_str();
    request.Flags = OFN_EXPLORER | OFN_ENABLESIZING | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    if ((flags & NativeUIBrowse_NoOverwritePrompt) == 0)
        request.Flags |= OFN_OVERWRITEPROMPT;
    if ((flags & NativeUIBrowse_MultiSelect) != 0)
        request.Flags |= OFN_ALLOWMULTISELECT;
    std::string path;
    if (GetOpenFileNameW(&request))
        path = StrW_ToUtf8(std::u16string_view(file.data()));
    // Called once whether or not a file was picked; an empty path means cancelled or failed, while
    // the function itself returns true. The path lives in a local string, so the callback must
    // copy it to keep it.
    callback(user, path.c_str());
    return true;
}

bool NativeUI_BrowseForFolder(HWND owner, const char *title, const char *startFolder, void *user,
                              NativeUIPathCallback callback) {
    CHECK_POINTER(callback);
    PreparedFolder prepared;
    if (startFolder != nullptr && startFolder[0] != 0) {
        // Made before the dialog exists, because it can only open on a folder that is really
        // there. Each way out below has to call RemovePreparedFolder to balance this.
        prepared.start = File_MakeFixedPath(startFolder, true);
        PrepareStartFolder(&prepared);
    }
    const std::u16string wideTitle = DecodedWide(title);
    IFileOpenDialog *dialog = nullptr;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog,
                                reinterpret_cast<void **>(&dialog)))) {
        // Nothing is left behind for a dialog that never opened.
        RemovePreparedFolder(prepared, "");
        return false;
    }
    if (!prepared.start.empty()) {
        IShellItem *folder = nullptr;
        // Failing to resolve the start folder is not an error; the dialog then opens where it
        // chooses to.
        if (SUCCEEDED(SHCreateItemFromParsingName(Wide(prepared.start.c_str()).c_str(), nullptr, IID_IShellItem,
                                                  reinterpret_cast<void **>(&folder)))) {
            dialog->SetFolder(folder);
            folder->Release();
        }
    }
    dialog->SetOptions(FOS_PICKFOLDERS);
    dialog->SetTitle(wideTitle.c_str());
    std::string path;
    // Cancelling also comes back as a failure code, so the path stays empty and the callback is
    // still told.
    if (SUCCEEDED(dialog->Show(owner))) {
        IShellItem *result = nullptr;
        if (SUCCEEDED(dialog->GetResult(&result))) {
            char16_t *name = nullptr;
            if (SUCCEEDED(result->GetDisplayName(SIGDN_FILESYSPATH, &name))) {
                path = StrW_ToUtf8(name);
                File_FixPath(path, true);
                // The shell allocated the name and the caller has to free it, after it has been
                // converted.
                CoTaskMemFree(name);
            }
            result->Release();
        }
    }
    // Runs before the clean-up, so prepared folders still exist during the callback, and one it
    // puts something into is no longer empty and is kept.
    callback(user, path.c_str());
    RemovePreparedFolder(prepared, path);
    dialog->Release();
    return true;
}

NativeUI_ProgressDialog *NativeUI_ShowProgressDialog(const char *title, const char *text) {
    IProgressDialog *dialog = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ProgressDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IProgressDialog,
                                reinterpret_cast<void **>(&dialog))))
        return nullptr;
    dialog->SetTitle(Wide(title).c_str());
    dialog->SetLine(3, Wide(text).c_str(), true, nullptr);
    // The flags leave out the time estimate and the cancel button, so there is no cancelled state
    // to poll for.
    if (FAILED(dialog->StartProgressDialog(HWND(), nullptr, PROGDLG_NOTIME | PROGDLG_NOCANCEL, nullptr))) {
        dialog->Release();
        return nullptr;
    }
    // Allocated after the dialog has started, so the failure paths above have just the COM
    // reference to give back. The caller owns the handle and ends it with
    // NativeUI_ProgressDialog_Destroy.
    auto *handle = new NativeUI_ProgressDialog{};
    Class_NewInstanceId(handle->instanceId);
    handle->dialog = dialog;
    return handle;
}

void NativeUI_ProgressDialog_SetProgress(NativeUI_ProgressDialog *dialog, double fraction) {
    CHECK_POINTER(dialog);
    // Fractions outside what the dialog can count (below 0, not a number, beyond its counter) are held at its ends.
    const double scaled = fraction * 1000;
    // Writing the test as "not greater than 0" also catches not-a-number, for which every
    // comparison is false. The limits come before the cast because converting an out-of-range
    // double is undefined. A fraction of 0.2567 gives 256 of 1000.
    const DWORD done = !(scaled > 0) ? 0 : (scaled >= 4294967295.0 ? 0xFFFFFFFF : (DWORD)std::trunc(scaled));
    dialog->dialog->SetProgress(done, 1000);
}

const char *NativeUI_ProgressDialog_GetInstanceId(NativeUI_ProgressDialog *dialog) {
    CHECK_POINTER(dialog);
    // Points into the handle, so it is valid only until the dialog is destroyed.
    return dialog->instanceId;
}

void NativeUI_ProgressDialog_Destroy(NativeUI_ProgressDialog **dialog) {
    CHECK_POINTER(dialog);
    // The pointer is cleared at the end, so a second call with the same variable does nothing.
    if (*dialog == nullptr)
        return;
    (*dialog)->dialog->StopProgressDialog();
    (*dialog)->dialog->Release();
    delete *dialog;
    *dialog = nullptr;
}
