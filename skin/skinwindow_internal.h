// The skin window record shared by the window's source files (creation, window procedure, geometry, script
// methods).
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "skin/skinwindow.h"
#include "skin/webbrowserops.h"

struct Image;

// Heartbeat states.
constexpr uint8_t SKINWINDOW_STATE_CREATED = 0, SKINWINDOW_STATE_NAVIGATED = 1, SKINWINDOW_STATE_UNEMBEDDING = 2,
                  SKINWINDOW_STATE_CLOSED = 3;

struct SkinWindow {
    Class header;
    Dictionary *config;
    WebBrowserInstance *browser;
    HICON bigIcon, smallIcon, notificationIcon;
    int16_t lastHitTest;
    bool canActivate;
    bool canClose;
    bool canMove, canShow, canHide, canMaximize, canMinimize, canRestore;
    bool loaded;
    bool blockingShutdown;
    bool useNotificationArea;
    bool minimizeToNotificationArea;
    bool hidden;
    bool moving, sizing;
    bool destroyed;
    bool activated;
    bool frameNotification;
    bool customFrame;
    bool nonClientDpiScaling;
    bool settingCursor;
    uint8_t state;
    int32_t minWidth, minHeight, maxWidth, maxHeight;
    double aspectRatio;
    HWND hwnd;
    HWND trackWindow;
    double openTime;
    double closeWaitStart;
    POINT dragStart;
    SIZE sizeStart;
    HMENU contextMenu;
    Image *spriteSheet;
    int32_t trackingMouse;
    int32_t lastMouseX, lastMouseY;
    int32_t frameCx, frameCy;
    int32_t dpi;
    double lastDpiChange;
    bool maximizing;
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
void SkinWindow_OnSize(SkinWindow *window, WPARAM kind);
void SkinWindow_OnWindowPosChanging(SkinWindow *window, WINDOWPOS *pos);
void SkinWindow_OnGetMinMaxInfo(SkinWindow *window, MINMAXINFO *info);
LRESULT SkinWindow_OnSizing(SkinWindow *window, WPARAM edge, RECT *rect);
void SkinWindow_OnDpiChanged(SkinWindow *window, WPARAM wParam, const RECT *suggested);
bool SkinWindow_OnGetDpiScaledSize(SkinWindow *window, WPARAM dpi, SIZE *size);
