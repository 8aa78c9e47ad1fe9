// SkinWindow: one top-level window of the skin. It is made from a window configuration, hosts one web-view
// instance, ends through a small per-heartbeat state machine, reports what happens to it as "SkinWindow"
// notifications, and keeps its logical size across monitors of different DPI. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "skin/ui/win32.h"

struct Dictionary;
struct SkinAppWindowOps;
struct SkinWindow;

// CRC-32 of "SkinWindowStruct".
constexpr uint32_t SKINWINDOW_CLASS_ID = 0xc65da205;

// The suffix every skin window class name ends with, in every process.
constexpr const char *SKINWINDOW_CLASS_SUFFIX = "_XJQSkinWindow";

// Private window messages.
constexpr UINT SKINWINDOW_MSG_NOTIFYICON = 1026;   // the notification-area icon's callback
constexpr UINT SKINWINDOW_MSG_ISHIDDEN = 1028;     // answers the hidden flag
constexpr UINT SKINWINDOW_MSG_IDENTITY = 1029;     // answers the process's identity value
constexpr UINT SKINWINDOW_MSG_SCRIPTDONE = 1031;   // a script-made change is done: frameNotification again
constexpr UINT SKINWINDOW_MSG_PAINTFRAME = 1032;   // repaint the frame
constexpr uintptr_t SKINWINDOW_CLOSE_TIMER = 1001; // retries a close that waits for script instances
constexpr UINT SKINWINDOW_NOTIFYICON_ID = 128;

// Power messages a window receives (WM_POWERBROADCAST, WM_QUERYENDSESSION).
constexpr WPARAM PBT_APMSUSPEND = 4, PBT_APMRESUMEAUTOMATIC = 18;
constexpr LPARAM ENDSESSION_CLOSEAPP = 1;
constexpr UINT SPI_SETICONTITLELOGFONT = 34;
constexpr LRESULT HTCLIENT = 1;

// ---- Life cycle ----

// Installs the window module in the skin application (its window table) and observes SkinApp/OpenWindow, which
// shows the window named by {"skinWindow": id}; true.
bool SkinWindow_Init();
// Undoes SkinWindow_Init; true.
bool SkinWindow_Uninit();
// The table the skin application creates, ticks and closes windows through.
const SkinAppWindowOps *SkinWindow_GetAppOps();

// A new window (one reference) with the default configuration and, when a web view is active, its browser.
SkinWindow *SkinWindow_Construct();
// Merges the configuration over the defaults, decodes the sprite sheet and, with a browser, creates the native
// window; false only when the native window could not be created.
bool SkinWindow_Open(SkinWindow *window, Dictionary *config);
// One heartbeat step; false once the window has ended (state 3).
bool SkinWindow_Tick(SkinWindow *window);
// Script-style close: frameNotification false, WM_CLOSE and then 1031 posted.
void SkinWindow_Close(SkinWindow *window);
// Leaves the web view: state 2 (3 without a browser or when unembedding fails); nothing past state 2.
void SkinWindow_Unembed(SkinWindow *window);
// The delete function: runs the destruction in order, frees the record and clears the variable.
void SkinWindow_Delete(SkinWindow **window);
// Adds a reference (the script class's add-reference); the window.
SkinWindow *SkinWindow_AddRef(SkinWindow *window);
// Drops a reference and clears the variable.
void SkinWindow_Release(SkinWindow **window);
void SkinWindow_ScriptRelease(SkinWindow **window);

// The per-process window class: "<uuid>_XJQSkinWindow", with the identity value (the byte-reversed CRC-32 of the
// upper-cased identity text) that 1029 answers; true when registered.
bool SkinWindow_RegisterClass(const char *identity);
bool SkinWindow_UnregisterClass();
const std::string &SkinWindow_GetClassName();
uint32_t SkinWindow_GetIdentityValue();
// The identity value of a text (any letter case gives the same value).
uint32_t SkinWindow_IdentityOf(const char *identity);
// Brings the window to the front: from the notification area (SC_RESTORE), from the taskbar (SW_SHOWNORMAL); true.
bool SkinWindow_Activate(SkinWindow *window);

// ---- Accessors ----

// The open window with that instance id (no reference taken), or null.
SkinWindow *SkinWindow_FromId(const char *id);
const char *SkinWindow_GetInstanceId(SkinWindow *window);
HWND SkinWindow_GetHwnd(SkinWindow *window);
HWND SkinWindow_GetEmbedParent(SkinWindow *window);
Dictionary *SkinWindow_GetConfig(SkinWindow *window);
// The configuration's text at the key path, or the default.
std::string SkinWindow_GetConfigString(SkinWindow *window, const char *path, const char *defaultValue);
// The frame of the popups the window's page opens: "resizable" when the configuration's "popupFrame" is exactly that,
// else "Normal".
const char *SkinWindow_GetPopupFrame(SkinWindow *window);
// Client size in logical units; false (values left in pixels) when the monitor cannot be read.
bool SkinWindow_GetClientSize(SkinWindow *window, int32_t *width, int32_t *height);
bool SkinWindow_GetDefaultIcon(SkinWindow *window, HICON *icon);
bool SkinWindow_GetCustomIcon(SkinWindow *window, HICON *icon);
int32_t SkinWindow_GetLeft(SkinWindow *window);
int32_t SkinWindow_GetTop(SkinWindow *window);
bool SkinWindow_IsResizable(SkinWindow *window);
int32_t SkinWindow_GetMinWidth(SkinWindow *window);
int32_t SkinWindow_GetMinHeight(SkinWindow *window);
int32_t SkinWindow_GetMaxWidth(SkinWindow *window);
int32_t SkinWindow_GetMaxHeight(SkinWindow *window);
double SkinWindow_GetAspectRatio(SkinWindow *window);
uint8_t SkinWindow_GetState(SkinWindow *window);
bool SkinWindow_GetFrameNotification(SkinWindow *window);
// Script-style changes: frameNotification false, the change, then 1031 posted; false for a negative size.
bool SkinWindow_SetSize(SkinWindow *window, int32_t width, int32_t height);
bool SkinWindow_SetTitle(SkinWindow *window, const char *title);
bool SkinWindow_Show(SkinWindow *window);
// The page called `loaded`: ends the load timeout and lets the page veto closing.
void SkinWindow_SetLoaded(SkinWindow *window, bool loaded);
void SkinWindow_SetCanClose(SkinWindow *window, bool canClose);
void SkinWindow_SetCanMove(SkinWindow *window, bool canMove);
void SkinWindow_SetCanShow(SkinWindow *window, bool canShow);
void SkinWindow_SetCanHide(SkinWindow *window, bool canHide);
void SkinWindow_SetCanMaximize(SkinWindow *window, bool canMaximize);
void SkinWindow_SetCanMinimize(SkinWindow *window, bool canMinimize);
void SkinWindow_SetCanRestore(SkinWindow *window, bool canRestore);
// Adds or removes the notification-area icon (the small icon, else the program's); true.
bool SkinWindow_SetUseNotificationArea(SkinWindow *window, bool use);

// ---- Script instances and events ----

// Removes every script instance the window owns, whatever its count; true.
bool SkinWindow_ReleaseInstances(SkinWindow *window);
// A script dialog of the window's page (kind "alert", "confirm", "prompt" or "beforeunload"), as skin pages get no
// engine dialogs: logged (the page's text cut short, on one line, secrets masked) and fired at the window as
// "ScriptDialog" {"kind", "message", "uri"}, so that the skin can show it its own way. The answer: true ("leave")
// for a leave question while the window closes for good (a close the user, a signal or the page asked for, past the
// page's veto), which the page cannot hold; false (the refusal) for everything else.
bool SkinWindow_OnScriptDialog(SkinWindow *window, const char *kind, const char *message, const char *uri);
// Whether a close of the window is under way that nothing can stop any more (it waits only for script instances).
bool SkinWindow_IsClosing(SkinWindow *window);
// After a page failure: canClose, the "Normal" frame, the window's script instances removed; true.
bool SkinWindow_RecoverFromPageFailure(SkinWindow *window);
// The web process that ran the window's page ended (reason: the engine's, in words); pageStarted: a document of
// the skin had taken the view. Logged, and the window recovers as from any page failure. The first end after the
// page had started shows the page again; an end before it had, or a second end, ends the run: every window closes,
// the exit code becomes 1 (unless one is set), and "PageFailure" {"reason", "exitCode"} tells the host why. An end
// while the window closes only lets the close go on.
void SkinWindow_OnPageProcessEnded(SkinWindow *window, const char *reason, bool pageStarted);
// The engine's word that the window's page stopped answering (its web process busy in a script, or stopped), or
// answers again; uri: the page's address. Logged with the address; a close does not wait for a page that does not
// answer, and the objects it holds go with its window without being counted as leaked.
void SkinWindow_OnPageResponsive(SkinWindow *window, bool responsive, const char *uri);
// The event sink of the window's script instances: passes the call to the web view (a call of a second or more is
// logged); the web view's answer.
bool SkinWindow_DispatchInteropCallback(SkinWindow *window, const char *instanceId, const char *json);
// The route the interop layer is given for a window's instances (owner: the window).
void SkinWindow_InteropRoute(void *owner, const char *instanceId, const char *json);

// ---- Window procedure ----

LRESULT SkinWindow_WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The system-command filter (command = wParam & 0xFFF0); true when the system must not act.
bool SkinWindow_OnSysCommand(SkinWindow *window, WPARAM command);
// Modifier bits of forwarded input: 1 left, 2 middle, 4 right button, 8 Shift, 16 Alt, 32 Ctrl.
int32_t SkinWindow_GetMouseModifiers(WPARAM keyFlags);
int32_t SkinWindow_GetKeyModifiers();
// The system is about to sleep (true) or woke (false), or a shutdown is coming: the messages a window gets for them,
// sent to every skin window. The desktop's power manager calls these; tests call them directly.
void SkinWindow_BroadcastSleep(bool sleeping);
// WM_QUERYENDSESSION to every skin window; false when one refused.
bool SkinWindow_BroadcastQueryEndSession(LPARAM reason);
// Listens to the session manager's PrepareForSleep and PrepareForShutdown when a system bus is there; true when
// listening.
bool SkinWindow_WatchSystemPower();
void SkinWindow_UnwatchSystemPower();

// ---- Moving, sizing and DPI ----

bool SkinWindow_BeginMove(SkinWindow *window);
bool SkinWindow_BeginSize(SkinWindow *window);
void SkinWindow_Moving(SkinWindow *window);
void SkinWindow_EndMove(SkinWindow *window);
void SkinWindow_Sizing(SkinWindow *window);
void SkinWindow_EndSize(SkinWindow *window);
void SkinWindow_CancelDrag(SkinWindow *window);
// Client size in logical units, each raised to its minimum.
void SkinWindow_SetClientSize(SkinWindow *window, int32_t width, int32_t height);
// Centres the window on its own monitor; false when the monitor or the client size cannot be read.
bool SkinWindow_Center(SkinWindow *window);
// Applies the DPI (0: the monitor's) to the web view, keeping a fixed-size window's logical size when asked.
void SkinWindow_ApplyDpi(SkinWindow *window, int32_t dpi, bool fixSize);
// The outer rectangle of a client rectangle for the window's styles at the DPI (0: the window's); true.
bool SkinWindow_AdjustRectForDpi(SkinWindow *window, RECT *rect, UINT dpi);
