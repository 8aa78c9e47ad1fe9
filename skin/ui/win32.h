// The window system the skin is written against: Win32-shaped types, constants and calls over tables of our own
// records (windows, classes, timers, menus, bitmaps, icons), carried out on screen by a driver (see uidriver.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- Handles ----

// A handle is a record holding a number the layer's tables know; it is never a pointer. A handle that no table
// holds (never made, or destroyed) is refused by every call with an error, never followed.
template <typename Tag> struct Win32Handle {
    uint64_t value = 0;
    constexpr Win32Handle() = default;
    constexpr Win32Handle(std::nullptr_t) {}
    constexpr explicit Win32Handle(uint64_t v) : value(v) {}
    constexpr explicit operator bool() const { return value != 0; }
    friend constexpr bool operator==(Win32Handle, Win32Handle) = default;
};
using HWND = Win32Handle<struct Win32WindowTag>;
using HMENU = Win32Handle<struct Win32MenuTag>;
using HICON = Win32Handle<struct Win32IconTag>;
using HCURSOR = Win32Handle<struct Win32CursorTag>;
using HBITMAP = Win32Handle<struct Win32BitmapTag>;
using HDC = Win32Handle<struct Win32DcTag>;
using HMONITOR = Win32Handle<struct Win32MonitorTag>;
using HINSTANCE = Win32Handle<struct Win32InstanceTag>;
using HGDIOBJ = HBITMAP;

typedef uint32_t UINT;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint16_t WORD;
typedef uint16_t ATOM;
typedef uint8_t BYTE;
typedef intptr_t LONG_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uint32_t COLORREF;
typedef int32_t HRESULT;

typedef LRESULT (*WNDPROC)(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
typedef void (*TIMERPROC)(HWND hwnd, UINT message, uintptr_t id, DWORD time);

struct POINT {
    LONG x, y;
};
struct SIZE {
    LONG cx, cy;
};
struct RECT {
    LONG left, top, right, bottom;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
};

struct WNDCLASSEXW {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    uintptr_t hbrBackground;
    const char16_t *lpszMenuName;
    const char16_t *lpszClassName;
    HICON hIconSm;
};

struct CREATESTRUCTW {
    void *lpCreateParams;
    HINSTANCE hInstance;
    HMENU hMenu;
    HWND hwndParent;
    int cy, cx, y, x;
    LONG style;
    const char16_t *lpszName;
    const char16_t *lpszClass;
    DWORD dwExStyle;
};

struct WINDOWPOS {
    HWND hwnd;
    HWND hwndInsertAfter;
    int x, y, cx, cy;
    UINT flags;
};

struct MINMAXINFO {
    POINT ptReserved, ptMaxSize, ptMaxPosition, ptMinTrackSize, ptMaxTrackSize;
};

struct WINDOWPLACEMENT {
    UINT length;
    UINT flags;
    UINT showCmd;
    POINT ptMinPosition, ptMaxPosition;
    RECT rcNormalPosition;
};

struct MONITORINFO {
    DWORD cbSize;
    RECT rcMonitor;
    RECT rcWork;
    DWORD dwFlags;
};

struct PAINTSTRUCT {
    HDC hdc;
    bool fErase;
    RECT rcPaint;
};

struct TRACKMOUSEEVENT {
    DWORD cbSize;
    DWORD dwFlags;
    HWND hwndTrack;
    DWORD dwHoverTime;
};

struct BLENDFUNCTION {
    BYTE BlendOp, BlendFlags, SourceConstantAlpha, AlphaFormat;
};

struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight; // negative: rows top-down
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter, biYPelsPerMeter;
    DWORD biClrUsed, biClrImportant;
};
struct BITMAPINFO {
    BITMAPINFOHEADER bmiHeader;
};

struct ICONINFO {
    bool fIcon;
    DWORD xHotspot, yHotspot;
    HBITMAP hbmMask;
    HBITMAP hbmColor;
};

struct MENUITEMINFOW {
    UINT cbSize;
    UINT fMask;
    UINT fType;
    UINT fState;
    UINT wID;
    HMENU hSubMenu;
    HBITMAP hbmpChecked, hbmpUnchecked;
    uintptr_t dwItemData;
    char16_t *dwTypeData;
    UINT cch;
    HBITMAP hbmpItem;
};

// ---- Constants (their Win32 values) ----

constexpr UINT WM_NULL = 0x0000, WM_CREATE = 0x0001, WM_DESTROY = 0x0002, WM_MOVE = 0x0003, WM_SIZE = 0x0005,
               WM_ACTIVATE = 0x0006, WM_SETFOCUS = 0x0007, WM_KILLFOCUS = 0x0008, WM_SETTEXT = 0x000C,
               WM_GETTEXT = 0x000D, WM_PAINT = 0x000F, WM_CLOSE = 0x0010, WM_QUERYENDSESSION = 0x0011, WM_QUIT = 0x0012,
               WM_ERASEBKGND = 0x0014, WM_SHOWWINDOW = 0x0018, WM_SETTINGCHANGE = 0x001A, WM_CANCELMODE = 0x001F,
               WM_SETCURSOR = 0x0020, WM_GETMINMAXINFO = 0x0024, WM_WINDOWPOSCHANGING = 0x0046,
               WM_WINDOWPOSCHANGED = 0x0047, WM_SETICON = 0x0080, WM_NCCREATE = 0x0081, WM_NCDESTROY = 0x0082,
               WM_NCCALCSIZE = 0x0083, WM_KEYDOWN = 0x0100, WM_KEYUP = 0x0101, WM_CHAR = 0x0102, WM_COMMAND = 0x0111,
               WM_SYSCOMMAND = 0x0112, WM_TIMER = 0x0113, WM_MOUSEMOVE = 0x0200, WM_LBUTTONDOWN = 0x0201,
               WM_LBUTTONUP = 0x0202, WM_LBUTTONDBLCLK = 0x0203, WM_RBUTTONDOWN = 0x0204, WM_RBUTTONUP = 0x0205,
               WM_MBUTTONDOWN = 0x0207, WM_MBUTTONUP = 0x0208, WM_MOUSEWHEEL = 0x020A, WM_PARENTNOTIFY = 0x0210,
               WM_SIZING = 0x0214, WM_CAPTURECHANGED = 0x0215, WM_POWERBROADCAST = 0x0218, WM_MOUSELEAVE = 0x02A3,
               WM_DPICHANGED = 0x02E0, WM_GETDPISCALEDSIZE = 0x02E4, WM_USER = 0x0400;

constexpr WPARAM SC_SIZE = 0xF000, SC_MOVE = 0xF010, SC_MINIMIZE = 0xF020, SC_MAXIMIZE = 0xF030, SC_CLOSE = 0xF060,
                 SC_RESTORE = 0xF120;

constexpr int SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOWMINIMIZED = 2, SW_SHOWMAXIMIZED = 3, SW_MAXIMIZE = 3,
              SW_SHOWNOACTIVATE = 4, SW_SHOW = 5, SW_MINIMIZE = 6, SW_SHOWNA = 8, SW_RESTORE = 9;

constexpr UINT SWP_NOSIZE = 0x0001, SWP_NOMOVE = 0x0002, SWP_NOZORDER = 0x0004, SWP_NOREDRAW = 0x0008,
               SWP_NOACTIVATE = 0x0010, SWP_FRAMECHANGED = 0x0020, SWP_SHOWWINDOW = 0x0040, SWP_HIDEWINDOW = 0x0080,
               SWP_NOOWNERZORDER = 0x0200, SWP_NOSENDCHANGING = 0x0400;

constexpr DWORD WS_OVERLAPPED = 0x00000000, WS_POPUP = 0x80000000, WS_CHILD = 0x40000000, WS_MINIMIZE = 0x20000000,
                WS_VISIBLE = 0x10000000, WS_MAXIMIZE = 0x01000000, WS_CAPTION = 0x00C00000, WS_BORDER = 0x00800000,
                WS_DLGFRAME = 0x00400000, WS_SYSMENU = 0x00080000, WS_THICKFRAME = 0x00040000,
                WS_MINIMIZEBOX = 0x00020000, WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD WS_EX_TOPMOST = 0x00000008, WS_EX_TOOLWINDOW = 0x00000080, WS_EX_APPWINDOW = 0x00040000,
                WS_EX_LAYERED = 0x00080000, WS_EX_NOACTIVATE = 0x08000000;

constexpr int GWL_STYLE = -16, GWL_EXSTYLE = -20, GWLP_WNDPROC = -4, GWLP_ID = -12, GWLP_USERDATA = -21;
constexpr int CW_USEDEFAULT = (int)0x80000000;
constexpr WPARAM SIZE_RESTORED = 0, SIZE_MINIMIZED = 1, SIZE_MAXIMIZED = 2;
constexpr UINT PM_NOREMOVE = 0, PM_REMOVE = 1;
constexpr UINT USER_TIMER_MINIMUM = 10;
constexpr int MINIMIZED_POSITION = -32000;
constexpr WPARAM ICON_SMALL = 0, ICON_BIG = 1;

constexpr UINT MB_OK = 0x0, MB_OKCANCEL = 0x1, MB_ABORTRETRYIGNORE = 0x2, MB_YESNOCANCEL = 0x3, MB_YESNO = 0x4,
               MB_RETRYCANCEL = 0x5, MB_TYPEMASK = 0xF, MB_ICONERROR = 0x10, MB_ICONQUESTION = 0x20,
               MB_ICONWARNING = 0x30, MB_ICONINFORMATION = 0x40, MB_ICONMASK = 0xF0, MB_SYSTEMMODAL = 0x1000,
               MB_TASKMODAL = 0x2000,
               MB_SETFOREGROUND = 0x10000;
constexpr int IDOK = 1, IDCANCEL = 2, IDABORT = 3, IDRETRY = 4, IDIGNORE = 5, IDYES = 6, IDNO = 7;

// System cursors (LoadCursorW with no instance).
constexpr uint32_t IDC_ARROW = 32512, IDC_IBEAM = 32513, IDC_WAIT = 32514, IDC_CROSS = 32515, IDC_SIZENWSE = 32642,
                   IDC_SIZENESW = 32643, IDC_SIZEWE = 32644, IDC_SIZENS = 32645, IDC_SIZEALL = 32646, IDC_NO = 32648,
                   IDC_HAND = 32649, IDC_APPSTARTING = 32650, IDC_HELP = 32651;
// The program's icon resource.
constexpr uint32_t IDI_APPLICATION_RESOURCE = 128;

constexpr DWORD MONITOR_DEFAULTTONULL = 0, MONITOR_DEFAULTTOPRIMARY = 1, MONITOR_DEFAULTTONEAREST = 2;
constexpr DWORD MONITORINFOF_PRIMARY = 1;
constexpr int MDT_EFFECTIVE_DPI = 0;
constexpr UINT USER_DEFAULT_SCREEN_DPI = 96;

constexpr int SM_CXSCREEN = 0, SM_CYSCREEN = 1, SM_CYCAPTION = 4, SM_CXFIXEDFRAME = 7, SM_CYFIXEDFRAME = 8,
              SM_CXFRAME = 32, SM_CYFRAME = 33, SM_CXPADDEDBORDER = 92, SM_SHUTTINGDOWN = 0x2000;

constexpr UINT MIIM_STATE = 0x1, MIIM_ID = 0x2, MIIM_SUBMENU = 0x4, MIIM_TYPE = 0x10, MIIM_STRING = 0x40,
               MIIM_FTYPE = 0x100;
constexpr UINT MFT_STRING = 0x0, MFT_SEPARATOR = 0x800, MFS_CHECKED = 0x8, MFS_DISABLED = 0x3;
constexpr UINT TPM_BOTTOMALIGN = 0x20, TPM_RETURNCMD = 0x100;

constexpr DWORD TME_LEAVE = 0x2, TME_CANCEL = 0x80000000;
constexpr UINT SPI_GETFOREGROUNDLOCKTIMEOUT = 0x2000, SPI_SETFOREGROUNDLOCKTIMEOUT = 0x2001;
constexpr UINT SPIF_UPDATEINIFILE = 0x1, SPIF_SENDCHANGE = 0x2;
constexpr DWORD ASFW_ANY = 0xFFFFFFFF;

constexpr DWORD BI_RGB = 0;
constexpr UINT DIB_RGB_COLORS = 0;
constexpr DWORD SRCCOPY = 0x00CC0020;
constexpr BYTE AC_SRC_OVER = 0, AC_SRC_ALPHA = 1;
constexpr DWORD ULW_ALPHA = 0x2;

constexpr int WMSZ_LEFT = 1, WMSZ_RIGHT = 2, WMSZ_TOP = 3, WMSZ_TOPLEFT = 4, WMSZ_TOPRIGHT = 5, WMSZ_BOTTOM = 6,
              WMSZ_BOTTOMLEFT = 7, WMSZ_BOTTOMRIGHT = 8;

// Error numbers the calls leave behind (GetLastError).
constexpr DWORD ERROR_INVALID_PARAMETER = 87, ERROR_INVALID_WINDOW_HANDLE = 1400, ERROR_INVALID_MENU_HANDLE = 1401,
                ERROR_INVALID_CURSOR_HANDLE = 1402, ERROR_INVALID_ICON_HANDLE = 1414,
                ERROR_WINDOW_OF_OTHER_THREAD = 1408, ERROR_CLASS_ALREADY_EXISTS = 1410,
                ERROR_CLASS_DOES_NOT_EXIST = 1411, ERROR_CLASS_HAS_WINDOWS = 1412, ERROR_INVALID_THREAD_ID = 1444,
                ERROR_INVALID_HANDLE = 6, ERROR_MENU_ITEM_NOT_FOUND = 1456, ERROR_CANNOT_FIND_WND_CLASS = 1407,
                ERROR_NOT_ENOUGH_MEMORY = 8, ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

constexpr WORD LOWORD(uintptr_t v) {
    return (WORD)(v & 0xFFFF);
}
constexpr WORD HIWORD(uintptr_t v) {
    return (WORD)((v >> 16) & 0xFFFF);
}
constexpr LPARAM MAKELPARAM(int low, int high) {
    return (LPARAM)(uint32_t)(((uint32_t)(uint16_t)low) | (((uint32_t)(uint16_t)high) << 16));
}
constexpr int GET_X_LPARAM(LPARAM v) {
    return (int)(int16_t)LOWORD((uintptr_t)v);
}
constexpr int GET_Y_LPARAM(LPARAM v) {
    return (int)(int16_t)HIWORD((uintptr_t)v);
}
inline const char16_t *MAKEINTRESOURCEW(uint32_t id) {
    return reinterpret_cast<const char16_t *>((uintptr_t)id);
}
inline bool IS_INTRESOURCE(const char16_t *name) {
    return (reinterpret_cast<uintptr_t>(name) >> 16) == 0;
}

// ---- Errors ----

// The calling thread's last error number; SetLastError stores one.
DWORD GetLastError();
void SetLastError(DWORD code);

// ---- Modules, threads, clock ----

// The program's own module (the only one windows and resources are registered against).
HINSTANCE GetModuleHandleW(const char16_t *name);
DWORD GetCurrentThreadId();
// Milliseconds of the layer's clock (the driver's: monotonic, or virtual under test).
uint64_t GetTickCount64();

// ---- Classes ----

// Registers a window class of the program; 0 (ERROR_CLASS_ALREADY_EXISTS) when the name is taken.
ATOM RegisterClassExW(const WNDCLASSEXW *windowClass);
// Removes a class; false when it is unknown or still has windows.
bool UnregisterClassW(const char16_t *className, HINSTANCE instance);
// Copies the window's class name (cut to fit, terminated); the units copied, 0 for an unknown window.
int GetClassNameW(HWND hwnd, char16_t *buffer, int size);

// ---- Windows ----

// Creates a top-level window: WM_NCCREATE (false refuses) and WM_CREATE (-1 refuses) reach the class's procedure
// with the CREATESTRUCTW; a window with WS_VISIBLE is shown. Null with the error on failure.
HWND CreateWindowExW(DWORD exStyle, const char16_t *className, const char16_t *title, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void *param);
// Sends WM_DESTROY (once) and WM_NCDESTROY, kills the window's timers and removes it from the table; false for an
// unknown window or one of another thread.
bool DestroyWindow(HWND hwnd);
// True while the handle names a window that is not destroyed.
bool IsWindow(HWND hwnd);
// The thread that created the window (0 for an unknown one); the process id goes to *processId when given.
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD *processId);

// Window properties by name; SetPropA false for an unknown window, GetPropA null when absent, RemovePropA gives
// the value it removed.
bool SetPropA(HWND hwnd, const char *name, void *value);
void *GetPropA(HWND hwnd, const char *name);
void *RemovePropA(HWND hwnd, const char *name);

// Window longs: GWL_STYLE, GWL_EXSTYLE, GWLP_ID, GWLP_USERDATA, GWLP_WNDPROC. The setters give the previous value;
// 0 with the error for an unknown window or index.
LONG GetWindowLongW(HWND hwnd, int index);
LONG SetWindowLongW(HWND hwnd, int index, LONG value);
LONG_PTR GetWindowLongPtrW(HWND hwnd, int index);
LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value);

// The title; GetWindowTextW copies at most size - 1 units and terminates, giving the units copied.
bool SetWindowTextW(HWND hwnd, const char16_t *text);
int GetWindowTextW(HWND hwnd, char16_t *buffer, int size);
int GetWindowTextLengthW(HWND hwnd);

// Shows, hides, maximises, minimises or restores (SW_*); the result tells whether the window was visible before.
bool ShowWindow(HWND hwnd, int command);
bool IsWindowVisible(HWND hwnd);
bool IsIconic(HWND hwnd);
bool IsZoomed(HWND hwnd);

// Outer rectangle (screen pixels) and client rectangle (origin 0, 0); false for an unknown window.
bool GetWindowRect(HWND hwnd, RECT *rect);
bool GetClientRect(HWND hwnd, RECT *rect);
bool ClientToScreen(HWND hwnd, POINT *point);
bool ScreenToClient(HWND hwnd, POINT *point);
// Moves and sizes as the flags say: WM_WINDOWPOSCHANGING (whose handler may change the proposal), the change,
// WM_WINDOWPOSCHANGED (whose default sends WM_MOVE and WM_SIZE). False for an unknown window.
bool SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int width, int height, UINT flags);
bool MoveWindow(HWND hwnd, int x, int y, int width, int height, bool repaint);
bool GetWindowPlacement(HWND hwnd, WINDOWPLACEMENT *placement);
bool SetWindowPlacement(HWND hwnd, const WINDOWPLACEMENT *placement);

// The default handling: WM_CLOSE destroys the window, WM_SYSCOMMAND carries out SC_CLOSE, SC_MINIMIZE,
// SC_MAXIMIZE and SC_RESTORE, WM_WINDOWPOSCHANGED sends WM_MOVE and WM_SIZE, WM_PAINT validates, WM_NCCREATE
// answers true, WM_GETTEXT/WM_SETTEXT reach the title; anything else gives 0.
LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT CallWindowProcW(WNDPROC procedure, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// ---- Messages ----

// Queues a message for the thread that owns the window; any thread may post. False (ERROR_INVALID_WINDOW_HANDLE)
// for an unknown or destroyed window. A null window posts to the calling thread.
bool PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Queues a message for a thread; false (ERROR_INVALID_THREAD_ID) when the thread has no queue.
bool PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
// Calls the window procedure, on the window's own thread (a caller on another thread waits for the answer); 0 for
// an unknown window.
LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Asks the calling thread's loop to end: GetMessageW gives WM_QUIT once the queue is empty.
void PostQuitMessage(int exitCode);
// Waits for the next message of the calling thread (sent messages are handled while waiting) in the order posted
// messages, WM_QUIT, WM_PAINT, WM_TIMER; false for WM_QUIT. Window and range filters as Win32 (0, 0: all).
bool GetMessageW(MSG *msg, HWND hwnd, UINT first, UINT last);
// The same without waiting: false when no message is there; PM_REMOVE takes it from the queue.
bool PeekMessageW(MSG *msg, HWND hwnd, UINT first, UINT last, UINT remove);
// Waits until the calling thread has a message or the time passes (milliseconds; UINT32_MAX: no limit); true when
// something arrived.
bool WaitMessageTimeout(uint32_t milliseconds);
bool TranslateMessage(const MSG *msg);
// Hands the message to its window's procedure (WM_TIMER with a callback calls it); a message for a window that was
// destroyed since it was posted is dropped (0).
LRESULT DispatchMessageW(const MSG *msg);

// Timers: WM_TIMER every period on the layer's clock (periods that elapse unseen give one message). SetTimer gives
// the id (a new one for a null window), 0 for an unknown window; KillTimer false when there is no such timer.
uintptr_t SetTimer(HWND hwnd, uintptr_t id, UINT milliseconds, TIMERPROC procedure);
bool KillTimer(HWND hwnd, uintptr_t id);

// ---- Painting ----

bool InvalidateRect(HWND hwnd, const RECT *rect, bool erase);
bool ValidateRect(HWND hwnd, const RECT *rect);
bool UpdateWindow(HWND hwnd);
HDC BeginPaint(HWND hwnd, PAINTSTRUCT *paint);
bool EndPaint(HWND hwnd, const PAINTSTRUCT *paint);
// A device context drawing into the window's client pixels; released with ReleaseDC.
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC dc);
// A memory device context; SelectObject puts a bitmap into it and gives the previous one.
HDC CreateCompatibleDC(HDC dc);
bool DeleteDC(HDC dc);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
// A 32-bit DIB section (BI_RGB, top-down when biHeight is negative) whose zeroed pixels the layer owns; *bits
// receives them. Null for any other format or size.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO *info, UINT usage, void **bits, void *section, DWORD offset);
bool DeleteObject(HGDIOBJ object);
// The size and pixels of a DIB section; false for an unknown bitmap.
bool GetDIBSectionPixels(HBITMAP bitmap, int *width, int *height, void **bits);
// Copies pixels between device contexts (SRCCOPY only), clipped to both.
bool BitBlt(HDC target, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop);
// Shows the source's BGRA pixels (premultiplied alpha) as the whole window, moved and sized (outer size) as given;
// the screen shows what lies inside the frame. The window must have WS_EX_LAYERED.
bool UpdateLayeredWindow(HWND hwnd, HDC screen, const POINT *position, const SIZE *size, HDC source,
                         const POINT *sourcePosition, COLORREF key, const BLENDFUNCTION *blend, DWORD flags);
// The BGRA pixels the window shows now (layered frame or client painting); false when it shows none.
bool Win32_GetWindowPixels(HWND hwnd, std::string *pixels, int *width, int *height);

// ---- Frames, metrics, monitors, DPI ----

// The outer rectangle for a client rectangle with the styles (no menu), at the system DPI or at the given one.
bool AdjustWindowRectEx(RECT *rect, DWORD style, bool menu, DWORD exStyle);
bool AdjustWindowRectExForDpi(RECT *rect, DWORD style, bool menu, DWORD exStyle, UINT dpi);
int GetSystemMetrics(int index);
int GetSystemMetricsForDpi(int index, UINT dpi);

HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags);
HMONITOR MonitorFromPoint(POINT point, DWORD flags);
bool GetMonitorInfoW(HMONITOR monitor, MONITORINFO *info);
// The monitor's DPI (the display scale times 96); an error HRESULT for an unknown monitor.
HRESULT GetDpiForMonitor(HMONITOR monitor, int type, UINT *dpiX, UINT *dpiY);
// The monitor's display scale in percent.
HRESULT GetScaleFactorForMonitor(HMONITOR monitor, UINT *scale);
UINT GetDpiForWindow(HWND hwnd);
// The user's text scale in percent (100 when none is set): the desktop's text-scaling factor.
UINT Win32_GetTextScaleFactor();
int MulDiv(int number, int numerator, int denominator);

// ---- Cursor, capture, focus ----

bool GetCursorPos(POINT *point);
bool SetCursorPos(int x, int y);
// A system cursor by its IDC_ number (the instance must be null); null for any other.
HCURSOR LoadCursorW(HINSTANCE instance, const char16_t *name);
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();
HWND SetCapture(HWND hwnd);
bool ReleaseCapture();
HWND GetCapture();
bool TrackMouseEvent(TRACKMOUSEEVENT *track);
bool SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();
bool AllowSetForegroundWindow(DWORD processId);
bool AttachThreadInput(DWORD attach, DWORD attachTo, bool on);
bool SystemParametersInfoW(UINT action, UINT param, void *value, UINT winIni);

// ---- Menus ----

HMENU CreatePopupMenu();
// Destroys the menu and its sub-menus; false for an unknown menu.
bool DestroyMenu(HMENU menu);
bool IsMenu(HMENU menu);
// Inserts before the item named (by command id, or by position); an unknown command appends. False for an unknown
// menu or sub-menu.
bool InsertMenuItemW(HMENU menu, UINT item, bool byPosition, const MENUITEMINFOW *info);
bool GetMenuItemInfoW(HMENU menu, UINT item, bool byPosition, MENUITEMINFOW *info);
bool SetMenuItemInfoW(HMENU menu, UINT item, bool byPosition, const MENUITEMINFOW *info);
int GetMenuItemCount(HMENU menu);
// Shows the menu at the point; the chosen command posts WM_COMMAND to the window, or is the result with
// TPM_RETURNCMD. 0 when nothing was chosen.
int TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND hwnd, const RECT *rect);

// ---- Icons ----

// The program's icon (resource 128 of the program's module) or a system icon; null otherwise.
HICON LoadIconW(HINSTANCE instance, const char16_t *name);
// An icon holding a copy of the colour bitmap's pixels.
HICON CreateIconIndirect(const ICONINFO *info);
bool DestroyIcon(HICON icon);
// The icon's BGRA pixels; false for an unknown icon.
bool Win32_GetIconPixels(HICON icon, std::string *pixels, int *width, int *height);

// ---- Message boxes ----

// Shows a modal message box through the driver; the answer (IDOK ...).
int MessageBoxW(HWND owner, const char16_t *text, const char16_t *caption, UINT type);

// ---- Names ----

// "WM_SIZE" and the like for the messages above; "WM_USER+n" past WM_USER; "0x...." otherwise.
std::string Win32_MessageName(UINT message);
