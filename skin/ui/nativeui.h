// The program's thin layer over the window system: window classes and top-level windows with their frame styles,
// DPI and monitor facts, CSS cursor names, popup menus from dictionaries, the notification-area icon, the taskbar
// button, message boxes, the file and folder dialogs and the progress dialog.
#pragma once

#include <cstdint>
#include <string>

#include "core/dictionary.h"
#include "skin/ui/win32.h"

// Frame flags: the low two bits choose the frame, 4 makes it resizable.
constexpr uint32_t NATIVEUI_FRAME_NORMAL = 0, NATIVEUI_FRAME_BORDERLESS = 1, NATIVEUI_FRAME_POPUP = 2,
                   NATIVEUI_FRAME_RESIZABLE = 4;
// A frame the page draws itself: borderless and resizable.
constexpr bool NativeUI_IsCustomFrame(uint32_t flags) {
    constexpr uint32_t custom = NATIVEUI_FRAME_BORDERLESS | NATIVEUI_FRAME_RESIZABLE;
    return (flags & custom) == custom;
}

// Facts of a window's monitor: bounds and work area in logical units, DPI with the user's text scale, the display
// scale times the text scale, and whether it is the primary monitor.
struct MonitorInfo {
    int32_t boundsX, boundsY, boundsWidth, boundsHeight;
    int32_t workX, workY, workWidth, workHeight;
    int32_t dpiX, dpiY;
    double scaleFactor;
    bool primary;
};

// Answers a message box: (owner, text, caption, flags) -> IDOK ...
typedef int (*NativeUIMessageBoxHandler)(HWND owner, const char *text, const char *caption, uint32_t flags);
// Receives a dialog's choice: a path, or "" when cancelled.
typedef void (*NativeUIPathCallback)(void *user, const char *path);

// ---- Life cycle ----

// Starts the layer once (a second call is fatal): chooses the window driver on this thread (the desktop's when a
// display opens, else headless) and installs the fatal-error box as the abort callback; true.
bool NativeUI_Init();
// Clears the layer's state (the message-box handler included) and removes the abort callback; true.
bool NativeUI_Uninit();

// ---- Windows and classes ----

// Registers a class of the program with the arrow cursor and the program's icon; true (false when the name is
// taken).
bool NativeUI_RegisterWindowClass(const char *className, WNDPROC procedure);
bool NativeUI_UnregisterWindowClass(const char *className);
// Registers the procedure's class the first time it is asked, under a fresh name (a new UUID, then the suffix) kept in
// *name; true once registered, false with the failure text logged when the class could not be registered.
bool NativeUI_RegisterUniqueWindowClass(std::string *name, const char *suffix, WNDPROC procedure, const char *failure);
// Creates a top-level window whose client area has the size (0: the default), at the default position, with the
// frame's styles and WS_EX_NOACTIVATE unless activate; *window is stored before the result (false: not created).
bool NativeUI_CreateWindow(HWND *window, void *creationParameter, const char *title, const char *className,
                           uint32_t frameFlags, int32_t clientWidth, int32_t clientHeight, bool activate);
// The complete style and extended style of frame flags.
void NativeUI_FrameStyleToWindowStyles(uint32_t frameFlags, DWORD *style, DWORD *exStyle);
// Gives the window the frame, keeping its resizable bit and its client area where it is on screen; true.
bool NativeUI_SetFrameStyle(HWND window, uint32_t frameFlags);
// Switches the resizable bit with the same re-styling; true.
bool NativeUI_SetResizable(HWND window, bool resizable);
uint32_t NativeUI_GetFrameStyle(HWND window);
bool NativeUI_IsResizable(HWND window);
// The frame flags of a name, any letter case ("Normal", 0, for a name not in the table); the first name of a value.
uint32_t NativeUI_FrameStyleFromName(const char *name);
const char *NativeUI_FrameStyleName(uint32_t value);
bool NativeUI_SetCanActivate(HWND window, bool canActivate);
// The title (a missing text is fatal); GetWindowText keeps at most 511 characters.
bool NativeUI_SetWindowText(HWND window, const char *text);
std::string NativeUI_GetWindowText(HWND window);
bool NativeUI_ShowWindow(HWND window);
bool NativeUI_HideWindow(HWND window);
bool NativeUI_Maximize(HWND window);
bool NativeUI_Minimize(HWND window);
bool NativeUI_Restore(HWND window);
bool NativeUI_IsMaximized(HWND window);
bool NativeUI_IsMinimized(HWND window);
bool NativeUI_IsVisible(HWND window);
bool NativeUI_PostClose(HWND window);
bool NativeUI_SetBigIcon(HWND window, HICON icon);
bool NativeUI_SetSmallIcon(HWND window, HICON icon);
// The program's icon into *icon (a missing pointer is fatal); false when there is none.
bool NativeUI_LoadAppIcon(HWND window, HICON *icon);
// Brings the window to the front from any thread; false when it no longer exists.
bool NativeUI_ForceForeground(HWND window);

// ---- Geometry and DPI (pixels unless named logical) ----

bool NativeUI_GetClientSize(HWND window, int32_t *width, int32_t *height);
bool NativeUI_GetWindowSize(HWND window, int32_t *width, int32_t *height);
int32_t NativeUI_GetWindowLeft(HWND window);
int32_t NativeUI_GetWindowTop(HWND window);
int32_t NativeUI_GetCursorX();
int32_t NativeUI_GetCursorY();
bool NativeUI_SetWindowPosition(HWND window, int32_t x, int32_t y);
bool NativeUI_SetWindowSize(HWND window, int32_t width, int32_t height);
// Centres the window on the other window (none: the primary monitor); true.
bool NativeUI_CenterWindow(HWND window, HWND other);
// What a frame of the styles adds to a client size (missing out pointers are fatal); true.
bool NativeUI_GetFrameExtra(int32_t clientWidth, int32_t clientHeight, DWORD style, DWORD exStyle, int32_t *extraWidth,
                            int32_t *extraHeight);
bool NativeUI_ClientToWindowSize(HWND window, int32_t clientWidth, int32_t clientHeight, int32_t *extraWidth,
                                 int32_t *extraHeight);
// The client rectangle made into the outer one for the window's styles (each value optional, in and out); true.
bool NativeUI_AdjustWindowRect(HWND window, int32_t *left, int32_t *top, int32_t *width, int32_t *height);
// Facts of the window's monitor (none: the primary); false when no monitor or no DPI could be read.
bool NativeUI_GetMonitorInfo(HWND window, MonitorInfo *info);
// Logical units to pixels and back with the DPI of the window's monitor; false (values unchanged) when it cannot be
// read.
bool NativeUI_ToPixels(HWND window, int32_t *width, int32_t *height);
bool NativeUI_ToLogicalUnits(HWND window, int32_t *width, int32_t *height);
void NativeUI_MonitorInfoToDictionary(const MonitorInfo *info, Dictionary *dict);

// ---- Menus, cursor, notification area, taskbar ----

// A popup menu filled from a list of {"id", "text", "checked", "subMenu"} items; the menu stays even when filling
// fails (false).
bool NativeUI_CreatePopupMenu(HWND owner, Dictionary *items, HMENU *menu);
// Appends the items in order; false at the first item without an integer "id" and a text "text".
bool NativeUI_FillMenu(HMENU menu, Dictionary *items);
bool NativeUI_DestroyMenu(HMENU *menu);
bool NativeUI_CheckMenuItem(HMENU menu, uint32_t commandId, bool checked);
// The value of a CSS cursor name (any case), 0 for one not in the table; SetCursor shows its system cursor.
int32_t NativeUI_CursorFromName(const char *name);
bool NativeUI_SetCursor(HWND window, int32_t value);
bool NativeUI_AddNotifyIcon(HWND window, uint32_t id, HICON icon, uint32_t callbackMessage);
bool NativeUI_RemoveNotifyIcon(HWND window, uint32_t id);
// Changes the icon, and shows a balloon (type 1 warning, 2 error, else information) when caption and message are
// both given.
bool NativeUI_ModifyNotifyIcon(HWND window, uint32_t id, HICON icon, int32_t balloonType, const char *caption,
                               const char *message);
bool NativeUI_SetTaskbarOverlay(HWND window, HICON icon);
// -2 removes the progress, -1 shows it indeterminate, 0 to 100 shows that value; false for any other value.
bool NativeUI_SetTaskbarProgress(HWND window, int32_t value);

// ---- Message boxes and dialogs ----

bool NativeUI_SetMessageBoxHandler(NativeUIMessageBoxHandler handler);
// Through the installed handler when the layer is started, else shown as it stands; the answer.
int NativeUI_MessageBox(HWND owner, const char *text, const char *caption, uint32_t flags);
// Shows the box, or under `cmdline` logs it and answers negatively.
int NativeUI_ShowMessageBox(HWND owner, const char *text, const char *caption, uint32_t flags);
// Logs "caption: text" and answers IDCANCEL for OK/Cancel and Yes/No/Cancel, IDNO for Yes/No, else 0.
int NativeUI_LogMessageBox(const char *text, const char *caption, uint32_t flags);
// The abort callback: the message in an "Internal error..." box; true.
bool NativeUI_FatalErrorBox(const char *file, int line, const char *message);
// Flags of the file-open dialog.
enum NativeUIBrowseFlag : uint32_t {
    NativeUIBrowse_AllFiles = 1,          // adds "All Files" to the filter
    NativeUIBrowse_MultiSelect = 2,       // allows several files
    NativeUIBrowse_NoOverwritePrompt = 4, // drops the overwrite prompt
};
// A file-open dialog; the callback gets the chosen path or "" (cancelled); true. The variable arguments are
// filterPairs (description, pattern) pairs of const char *.
bool NativeUI_BrowseForFile(HWND owner, const char *title, const char *initialFolder, const char *initialFile,
                            void *user, NativeUIPathCallback callback, uint32_t flags, int32_t filterPairs, ...);
// A folder dialog that may open on a folder that does not exist yet (made for it and removed again when not
// chosen); the callback gets the folder with a trailing separator or ""; false when no dialog could be made.
bool NativeUI_BrowseForFolder(HWND owner, const char *title, const char *startFolder, void *user,
                              NativeUIPathCallback callback);

// The filter text of the file-open dialog: the pairs, then "All Files (*.*)" with flag 1, then the closing
// terminator.
std::u16string NativeUI_BuildFileFilter(uint32_t flags, int32_t pairs, const char *const *texts);
// The default extension derived from a filter pattern ("*.png" gives "*"; see the implementation).
std::string NativeUI_DefaultExtension(const char *pattern);

// A progress dialog on the shell's side; none when it cannot be shown.
struct NativeUI_ProgressDialog;
NativeUI_ProgressDialog *NativeUI_ShowProgressDialog(const char *title, const char *text);
// Shows the fraction as truncate(fraction x 1000) of 1000; the dialog's instance id.
void NativeUI_ProgressDialog_SetProgress(NativeUI_ProgressDialog *dialog, double fraction);
const char *NativeUI_ProgressDialog_GetInstanceId(NativeUI_ProgressDialog *dialog);
// Stops and releases the dialog and clears the variable.
void NativeUI_ProgressDialog_Destroy(NativeUI_ProgressDialog **dialog);
