// The skin window record shared by the window's source files (creation, window procedure, geometry, script
// methods).
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "skin/skinwindow.h"
#include "skin/webbrowserops.h"

struct Image;
struct SkinWindowDialog;
struct SkinWindowDialogCounts;

// Heartbeat states.
constexpr uint8_t SKINWINDOW_STATE_CREATED = 0, SKINWINDOW_STATE_NAVIGATED = 1, SKINWINDOW_STATE_UNEMBEDDING = 2,
                  SKINWINDOW_STATE_CLOSED = 3;

// What the window's owner sets: the configuration read at open and the page's script through the setters. The window
// procedure and the geometry only read it (a destroyed window takes its notification-area icon away through the
// setter).
struct SkinWindowSettings {
    bool canActivate;
    bool canClose;
    bool canMove, canShow, canHide, canMaximize, canMinimize, canRestore;
    bool useNotificationArea;
    bool minimizeToNotificationArea;
    bool customFrame;
    int32_t minWidth, minHeight, maxWidth, maxHeight;
    double aspectRatio;
    HICON bigIcon, smallIcon, notificationIcon;
    HMENU contextMenu;
};

// What the window procedure and the geometry learn of the native window (main thread).
struct SkinWindowNative {
    HWND trackWindow; // the window whose mouse leave is tracked: the web view's child once navigated, else hwnd
    bool hidden;      // hidden to the notification area (or by a hiding show message)
    bool activated;
    bool destroyed;
    bool maximizing;
    bool blockingShutdown;
    bool settingCursor; // while the page's script sets the cursor: its WM_SETCURSOR is not skipped
    bool trackingMouse;
    int16_t lastHitTest;
    // Messages of this window being handled (nested when one of them pumps others, as a web view's close does); the
    // window does not report its end to the skin application before the outermost one has returned.
    uint16_t procDepth;
    double closeWaitStart;
    bool closing; // a close request passed the page's veto: the window goes once its script instances have
    int32_t lastMouseX, lastMouseY;
    int32_t frameCx, frameCy; // the sizing border at the system's DPI
    int32_t dpi;
    double lastDpiChange;
};

// A page-driven drag of the window (skinwindow_size.cpp).
enum SkinWindowDragKind : uint8_t { SkinWindowDrag_None = 0, SkinWindowDrag_Move, SkinWindowDrag_Size };
struct SkinWindowDrag {
    SkinWindowDragKind kind;
    POINT start; // the cursor where the drag began, in client coordinates
    SIZE startSize;
};

// Windowless frames (skinwindow_paint.cpp): the latest frame as delivered, and the bitmap shown, which only grows.
struct SkinWindowFrames {
    HBITMAP frameBitmap, stagingBitmap;
    void *frameBits, *stagingBits;
    uint32_t frameBytes;
    int32_t frameWidth, frameHeight;
    int32_t stagingWidth, stagingHeight;
    int32_t layeredWidth, layeredHeight;
};

// The record: its parts, made at construction or open and freed with it, and its life (state), changed only through
// the one setter of skinwindow.cpp; then the groups above, each with its writer.
struct SkinWindow {
    Class header;
    Dictionary *config;
    WebBrowserInstance *browser;
    SkinWindowDialog *dialog;
    Image *spriteSheet;
    HWND hwnd;
    uint8_t state; // SKINWINDOW_STATE_*, set through the heartbeat's one setter
    bool loaded;   // the page said it has loaded
    uint8_t pageEnds; // ends of the web process that ran the page
    bool pageLost;    // an end of it closed the windows and ends the run
    bool pageUnresponsive; // the engine says the page does not answer
    double openTime;
    // False from a script-made change until its message is handled, so that the notifications it causes say so.
    bool frameNotification;
    SkinWindowSettings settings;
    SkinWindowNative native;
    SkinWindowDrag drag;
    SkinWindowFrames frames;
    // The script dialogs of the page's frames in the current period, by the frame's origin (made at the first).
    SkinWindowDialogCounts *dialogCounts;
};

// The window with its pointer and tag checked.
SkinWindow *SkinWindow_Checked(void *window);
// Seconds on the window layer's clock (the driver's: monotonic, or virtual under test).
double SkinWindow_Now();
// Fires a "SkinWindow" notification at the window: Move and Size queued, the others at once. `info` may be null.
void SkinWindow_Notify(SkinWindow *window, const char *notification, Dictionary *info);
// Fires one with {"frameNotification"} and, when given, further integer members.
void SkinWindow_NotifyFrame(SkinWindow *window, const char *notification, const char *keyA = nullptr, int32_t a = 0,
                            const char *keyB = nullptr, int32_t b = 0);
// The script-made change protocol: frameNotification false before, 1031 posted after.
void SkinWindow_BeginScriptChange(SkinWindow *window);
void SkinWindow_EndScriptChange(SkinWindow *window);

// Geometry message handlers (skinwindow_size.cpp).
// Ends the drag under way, if any, with its end step (SkinWindow_EndMove or SkinWindow_EndSize).
void SkinWindow_EndDrag(SkinWindow *window);
void SkinWindow_OnSize(SkinWindow *window, WPARAM kind);
void SkinWindow_OnWindowPosChanging(SkinWindow *window, WINDOWPOS *pos);
void SkinWindow_OnGetMinMaxInfo(SkinWindow *window, MINMAXINFO *info);
LRESULT SkinWindow_OnSizing(SkinWindow *window, WPARAM edge, RECT *rect);
void SkinWindow_OnDpiChanged(SkinWindow *window, WPARAM wParam, const RECT *suggested);
bool SkinWindow_OnGetDpiScaledSize(SkinWindow *window, WPARAM dpi, SIZE *size);

// Windowless frames and icons (skinwindow_paint.cpp).
// The paint receiver of a windowless web view: BGRA rows top-down; a frame whose byte count is not width x height x 4
// is dropped (logged). True.
bool SkinWindow_OnPaint(void *window, const void *pixels, size_t byteCount, int32_t width, int32_t height);
// Shows the frame bitmap: layered (Borderless frames become layered here) or painted into the device context; true.
bool SkinWindow_PaintFrame(SkinWindow *window, HDC dc);
// An icon of the sprite sheet's rectangle; false (no icon) when it does not lie inside the image.
bool SkinWindow_SpriteToIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width, int32_t height, HICON *icon);
// Icon setters: any negative value is refused (false); a zero width or height removes the icon.
bool SkinWindow_SetBigIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width, int32_t height);
bool SkinWindow_SetSmallIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width, int32_t height);
bool SkinWindow_SetNotificationAreaIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width, int32_t height);
bool SkinWindow_SetTaskbarOverlay(SkinWindow *window, int32_t x, int32_t y, int32_t width, int32_t height);
// A balloon on the notification-area icon (type 1 warning, 2 error, else information); true without the icon.
bool SkinWindow_Notify(SkinWindow *window, int32_t type, const char *caption, const char *message);
bool SkinWindow_SetTaskbarProgress(SkinWindow *window, int32_t value);
// Writes the frame bitmap: BMP for the extension "bmp" exactly, else PNG; false without a frame or on failure.
bool SkinWindow_SaveImage(SkinWindow *window, const char *path);
// Frees both frame bitmaps.
void SkinWindow_FreeFrames(SkinWindow *window);

// Script methods (skinwindow_script.cpp): the invoke entry of XJQ.SkinWindow; false for an unknown method or a
// missing or mistyped parameter.
bool SkinWindow_Invoke(void *window, Dictionary *request, Dictionary *response);
// The observer of a dialog response: removes itself and hands {"callbackId", "type", "sender", "info"} to the
// page's callback, then releases it; true.
bool SkinWindow_OnResponseNotification(void *user, const char *notification, const char *target, Dictionary *info);
// Fills the XJQ.SkinWindow slot of the skin's class factory (or empties it); true.
bool SkinWindow_RegisterScriptClass(bool registered);
