// SkinWindow geometry: page-driven drag-move and drag-resize, the size limits and aspect ratio every size change
// respects, the geometry messages of the window procedure, centring on the window's monitor, and keeping the
// logical size and the web view's DPI right across monitors.
#include <algorithm>
#include <climits>
#include <cmath>

#include "core/check.h"
#include "core/dictionary.h"
#include "skin/skinwindow_internal.h"
#include "skin/ui/nativeui.h"
#include "skin/webbrowser.h"

namespace {

// A DPI change is dropped when it comes within this many seconds of the last accepted one; a
// dropped change does not restart the wait.
constexpr double kDpiDebounceSeconds = 0.1;

// The cursor in client coordinates of the window.
POINT ClientCursor(HWND hwnd) {
    // Client coordinates travel with the window, so once the window has caught up with the cursor,
    // the cursor reads the same value here as when it was grabbed. SkinWindow_Moving relies on
    // this.
    POINT cursor{};
    GetCursorPos(&cursor);
    ScreenToClient(hwnd, &cursor);
    return cursor;
}

// Capture keeps mouse messages coming to the window when the cursor leaves it during a drag. A
// hidden window does not take it.
void CaptureIfVisible(SkinWindow *window) {
    if (IsWindowVisible(window->hwnd) && !(GetCapture() == window->hwnd))
        SetCapture(window->hwnd);
}

// Pixels to logical units of the window's monitor (unchanged when it cannot be read).
void ToLogical(HWND hwnd, int32_t *x, int32_t *y) {
    NativeUI_ToLogicalUnits(hwnd, x, y);
}

// A maximised window that is dragged comes back to its normal size at the top of its monitor, under the cursor
// unless that would cross an edge of the work area.
void RestoreForMove(SkinWindow *window, int32_t x) {
    WINDOWPLACEMENT placement{sizeof(WINDOWPLACEMENT), 0, 0, {}, {}, {}};
    if (!GetWindowPlacement(window->hwnd, &placement) || placement.showCmd != static_cast<UINT>(SW_SHOWMAXIMIZED))
        return;
    // A window that lies on no monitor gives null here and stays maximised, since there is no work
    // area to place it in.
    const HMONITOR monitor = MonitorFromWindow(window->hwnd, MONITOR_DEFAULTTONULL);
    MONITORINFO info{sizeof(MONITORINFO), {}, {}, 0};
    if (!monitor || !GetMonitorInfoW(monitor, &info))
        return;
    // With the show command changed too, the single SetWindowPlacement call below both restores
    // the window and puts it in place.
    placement.showCmd = SW_SHOWNORMAL;
    RECT &normal = placement.rcNormalPosition;
    const LONG width = normal.right - normal.left, height = normal.bottom - normal.top;
    const RECT &work = info.rcWork;
    LONG left;
    // For a work area from 0 to 1920 and a width of 800: x = 300 is in the left half-width and
    // gives left = 0, x = 1700 is past 1520 and gives 1120, and x = 1000 centres the window on the
    // cursor at 600.
    if (x >= work.left && x < work.left + width / 2)
        left = work.left;
    else if (x > work.right - width / 2)
        left = work.right - width;
    else
        left = x - width / 2;
    // The layer's placements are in screen coordinates: the top of the work area is the top of the monitor's
    // usable part.
    normal = RECT{left, work.top, left + width, work.top + height};
    SkinWindow_NotifyFrame(window, "Restore");
    SetWindowPlacement(window->hwnd, &placement);
}

// Sizes include the frame. INT_MAX stands for no maximum, and each minimum is at most its maximum,
// which std::clamp needs in SkinWindow_OnSizing.
struct Limits {
    LONG minWidth, minHeight, maxWidth, maxHeight;
};

// The limits of the outer size in pixels.
Limits OuterLimits(SkinWindow *window) {
    int32_t minWidth = window->settings.minWidth, minHeight = window->settings.minHeight;
    NativeUI_ToPixels(window->hwnd, &minWidth, &minHeight);
    int32_t extraWidth = 0, extraHeight = 0;
    // The extra values are what the frame adds to a client area; they are measured once, at the
    // minimum size, and used for the maximum as well.
    NativeUI_ClientToWindowSize(window->hwnd, minWidth, minHeight, &extraWidth, &extraHeight);
    Limits limits{minWidth + extraWidth, minHeight + extraHeight, INT_MAX, INT_MAX};
    int32_t maxWidth = window->settings.maxWidth, maxHeight = window->settings.maxHeight;
    NativeUI_ToPixels(window->hwnd, &maxWidth, &maxHeight);
    // A setting of zero or less means no limit. A maximum below the minimum is raised to it:
    // minimum 400 and maximum 300 give 400 for both.
    if (window->settings.maxWidth > 0)
        limits.maxWidth = std::max<LONG>(maxWidth + extraWidth, limits.minWidth);
    if (window->settings.maxHeight > 0)
        limits.maxHeight = std::max<LONG>(maxHeight + extraHeight, limits.minHeight);
    return limits;
}

} // namespace

bool SkinWindow_BeginMove(SkinWindow *window) {
    SkinWindow_Checked(window);
    // One drag at a time: a resize under way ends before the move begins (a move begun again restarts).
    if (window->drag.kind == SkinWindowDrag_Size)
        SkinWindow_EndSize(window);
    POINT cursor{};
    GetCursorPos(&cursor);
    // Kept in screen coordinates for now. The conversion to client coordinates waits until the
    // restore and the BeginMove notification are over, as either may shift the window and the grab
    // point must fit its final position.
    window->drag.start = cursor;
    // Runs before the drag kind is set, so on a fresh drag SkinWindow_OnWindowPosChanging still
    // treats the restore as an ordinary move and reports it.
    RestoreForMove(window, cursor.x);
    window->drag.kind = SkinWindowDrag_Move;
    Dictionary *info = Dictionary_Create();
    Dictionary_SetInt64ByKey(info, "x", cursor.x);
    Dictionary_SetInt64ByKey(info, "y", cursor.y);
    SkinWindow_Notify(window, "BeginMove", info);
    Dictionary_Release(&info);
    ScreenToClient(window->hwnd, &window->drag.start);
    CaptureIfVisible(window);
    return true;
}

// Each call moves the window by the distance the cursor has drifted from its grab point, not by
// the whole distance since the drag began.
void SkinWindow_Moving(SkinWindow *window) {
    SkinWindow_Checked(window);
    CHECK_ASSERT(window->drag.kind == SkinWindowDrag_Move, "Moving called when window was not in move state");
    const POINT cursor = ClientCursor(window->hwnd);
    const int32_t left = NativeUI_GetWindowLeft(window->hwnd), top = NativeUI_GetWindowTop(window->hwnd);
    // With the grab point at client x = 50 and the window at 200, a cursor now at client x = 65
    // gives 215. After the move the cursor reads 50 again, so a repeated call finds nothing to do.
    const int32_t x = left + (cursor.x - window->drag.start.x), y = top + (cursor.y - window->drag.start.y);
    // A window that may not move still goes through the drag states; it just stays where it is and
    // sends no Move.
    if ((x == left && y == top) || !window->settings.canMove)
        return;
    WebBrowser_NotifyMoved(window->browser, 0, 0);
    // The position change comes back through SkinWindow_OnWindowPosChanging, which skips its own
    // Move event during a move drag, so the notification below is the one the page gets.
    NativeUI_SetWindowPosition(window->hwnd, x, y);
    // The window is placed in pixels while the page is told logical units, so the conversion works
    // on copies.
    int32_t logicalX = x, logicalY = y;
    ToLogical(window->hwnd, &logicalX, &logicalY);
    SkinWindow_NotifyFrame(window, "Move", "x", logicalX, "y", logicalY);
}

void SkinWindow_EndMove(SkinWindow *window) {
    SkinWindow_Checked(window);
    CHECK_ASSERT(window->drag.kind == SkinWindowDrag_Move, "EndMove called when window was not in move state");
    // Takes in the last cursor position. It must come while the kind is still Move, because
    // SkinWindow_Moving asserts that; the kind is therefore cleared at the very end.
    SkinWindow_Moving(window);
    POINT cursor{};
    GetCursorPos(&cursor);
    Dictionary *info = Dictionary_Create();
    Dictionary_SetInt64ByKey(info, "x", cursor.x);
    Dictionary_SetInt64ByKey(info, "y", cursor.y);
    Dictionary_SetInt64ByKey(info, "deltaX", cursor.x - window->drag.start.x);
    Dictionary_SetInt64ByKey(info, "deltaY", cursor.y - window->drag.start.y);
    SkinWindow_Notify(window, "EndMove", info);
    Dictionary_Release(&info);
    window->drag.kind = SkinWindowDrag_None;
}

bool SkinWindow_BeginSize(SkinWindow *window) {
    SkinWindow_Checked(window);
    // Ending the move first applies its last step and sends EndMove, so the size read below
    // belongs to a window that has come to rest.
    if (window->drag.kind == SkinWindowDrag_Move)
        SkinWindow_EndMove(window);
    window->drag.kind = SkinWindowDrag_Size;
    GetCursorPos(&window->drag.start);
    int32_t width = 0, height = 0;
    NativeUI_GetClientSize(window->hwnd, &width, &height);
    // The client size in pixels at the grab. Together with drag.start it stays fixed for the whole
    // drag, and SkinWindow_Sizing computes each new size from this pair.
    window->drag.startSize = SIZE{width, height};
    ScreenToClient(window->hwnd, &window->drag.start);
    CaptureIfVisible(window);
    return true;
}

void SkinWindow_Sizing(SkinWindow *window) {
    SkinWindow_Checked(window);
    CHECK_ASSERT(window->drag.kind == SkinWindowDrag_Size, "Sizing called when window was not in size state");
    const POINT cursor = ClientCursor(window->hwnd);
    if (cursor.x == window->drag.start.x && cursor.y == window->drag.start.y)
        return;
    // The window's origin stays put while it is resized, so the difference is the total since the
    // grab: a start width of 800, grabbed at 790 with the cursor now at 840, gives 850.
    int32_t width = window->drag.startSize.cx + (cursor.x - window->drag.start.x);
    int32_t height = window->drag.startSize.cy + (cursor.y - window->drag.start.y);
    int32_t outerWidth = 0, outerHeight = 0;
    NativeUI_GetWindowSize(window->hwnd, &outerWidth, &outerHeight);
    // The limits in the settings are logical units, so the pixel sizes must be converted before
    // they are compared.
    ToLogical(window->hwnd, &width, &height);
    ToLogical(window->hwnd, &outerWidth, &outerHeight);
    const SkinWindowSettings &limits = window->settings;
    width = std::max(width, limits.minWidth);
    height = std::max(height, limits.minHeight);
    if (limits.maxWidth > 0)
        width = std::min(width, limits.maxWidth);
    if (limits.maxHeight > 0)
        height = std::min(height, limits.maxHeight);
    const double ratio = limits.aspectRatio;
    // The ratio is width divided by height, and zero or less turns it off. The side that is too
    // short grows: with ratio 2, 900x600 becomes 1200x600 and 1400x600 becomes 1400x700. The
    // limits win over the ratio, so a maximum width of 1000 turns the first case into 1000x600.
    if (ratio > 0) {
        if (ratio > static_cast<double>(width) / std::max(height, 1)) {
            width = std::max(limits.minWidth, static_cast<int32_t>(height * ratio));
            if (limits.maxWidth > 0)
                width = std::min(width, limits.maxWidth);
        } else {
            height = std::max(limits.minHeight, static_cast<int32_t>(width / ratio));
            if (limits.maxHeight > 0)
                height = std::min(height, limits.maxHeight);
        }
    }
    if (width == outerWidth && height == outerHeight)
        return;
    // SkinWindow_OnWindowPosChanging sends no Size event during a size drag, so it is sent from
    // here after the change.
    SkinWindow_SetClientSize(window, width, height);
    SkinWindow_NotifyFrame(window, "Size", "width", width, "height", height);
}

void SkinWindow_EndSize(SkinWindow *window) {
    SkinWindow_Checked(window);
    CHECK_ASSERT(window->drag.kind == SkinWindowDrag_Size, "EndSize called when window was not in size state");
    // The last step needs the Size state, which SkinWindow_Sizing asserts, so the state is cleared
    // afterwards.
    SkinWindow_Sizing(window);
    window->drag.kind = SkinWindowDrag_None;
}

// Does nothing when no drag is under way, unlike SkinWindow_EndMove and SkinWindow_EndSize, which
// assert their state.
void SkinWindow_EndDrag(SkinWindow *window) {
    if (window->drag.kind == SkinWindowDrag_Move)
        SkinWindow_EndMove(window);
    else if (window->drag.kind == SkinWindowDrag_Size)
        SkinWindow_EndSize(window);
}

// The drag is ended, not undone: the window keeps the place or size that the last cursor position
// gives it.
void SkinWindow_CancelDrag(SkinWindow *window) {
    SkinWindow_Checked(window);
    WebBrowser_SimulateCaptureLost(window->browser);
    SkinWindow_EndDrag(window);
    // The drag is already over here, so a capture message caused by the release finds none in
    // progress. The handle test matters because GetCapture returns null when nothing is captured,
    // which would equal a null handle; another window's capture is left alone.
    if (window->hwnd && GetCapture() == window->hwnd)
        ReleaseCapture();
}

// Takes a logical client size and enforces just the minimum; a caller that has a maximum to
// respect applies it beforehand.
void SkinWindow_SetClientSize(SkinWindow *window, int32_t width, int32_t height) {
    SkinWindow_Checked(window);
    width = std::max(width, window->settings.minWidth);
    height = std::max(height, window->settings.minHeight);
    // The frame is added after scaling, since it is measured in pixels. At 150% scaling, 400x300
    // becomes 600x450, and a frame of 16x39 makes the outer size 616x489.
    NativeUI_ToPixels(window->hwnd, &width, &height);
    int32_t extraWidth = 0, extraHeight = 0;
    NativeUI_ClientToWindowSize(window->hwnd, width, height, &extraWidth, &extraHeight);
    SetWindowPos(window->hwnd, HWND(), 0, 0, width + extraWidth, height + extraHeight,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool SkinWindow_Center(SkinWindow *window) {
    SkinWindow_Checked(window);
    MonitorInfo monitor{};
    // The monitor is read twice: NativeUI gives the logical bounds used for centring, and Windows
    // gives the pixel origin used for placing.
    const HMONITOR handle = MonitorFromWindow(window->hwnd, MONITOR_DEFAULTTONEAREST);
    MONITORINFO pixels{sizeof(MONITORINFO), {}, {}, 0};
    if (!NativeUI_GetMonitorInfo(window->hwnd, &monitor) || !handle || !GetMonitorInfoW(handle, &pixels))
        return false;
    int32_t width = 0, height = 0;
    if (!SkinWindow_GetClientSize(window, &width, &height))
        return false;
    // A monitor 1920 wide and a window 800 wide give x = 560. A window larger than the monitor
    // gets 0, which keeps its top left corner on screen. The full bounds are used, not the work
    // area.
    int32_t x = std::max(0, (monitor.boundsWidth - width) / 2);
    int32_t y = std::max(0, (monitor.boundsHeight - height) / 2);
    // A window that may not move counts as success and is left in place.
    if (!window->settings.canMove)
        return true;
    // The offset is taken from the window's own monitor, whose origin need not be the virtual screen's.
    int32_t offsetX = x, offsetY = y;
    NativeUI_ToPixels(window->hwnd, &offsetX, &offsetY);
    NativeUI_SetWindowPosition(window->hwnd, pixels.rcMonitor.left + offsetX, pixels.rcMonitor.top + offsetY);
    SkinWindow_NotifyFrame(window, "Move", "x", monitor.boundsX + x, "y", monitor.boundsY + y);
    return true;
}

void SkinWindow_OnSize(SkinWindow *window, WPARAM kind) {
    // The flag makes SkinWindow_OnWindowPosChanging cap the size it reports; once the new size has
    // arrived it has done its work.
    window->native.maximizing = false;
    // A size message can arrive while the window is being created, before there is a browser.
    if (window->browser == nullptr)
        return;
    // Returning here leaves the browser at its last real size instead of passing on the empty
    // client area of a minimised window.
    if (kind == SIZE_MINIMIZED) {
        WebBrowser_Hide(window->browser);
        return;
    }
    WebBrowser_Show(window->browser);
    RECT client{};
    GetClientRect(window->hwnd, &client);
    WebBrowser_SetSize(window->browser, client.right - client.left, client.bottom - client.top);
}

// Called before the change takes effect, so clearing or setting flags in pos vetoes a part of it.
void SkinWindow_OnWindowPosChanging(SkinWindow *window, WINDOWPOS *pos) {
    CHECK_POINTER(pos);
    // The place where a minimised window is parked is no real position, so it raises no events and
    // is not vetoed.
    if (pos->x == MINIMIZED_POSITION && pos->y == MINIMIZED_POSITION)
        return;
    RECT current{};
    GetWindowRect(window->hwnd, &current);
    // During a move drag SkinWindow_Moving reports the position and checks canMove itself.
    if (window->drag.kind != SkinWindowDrag_Move && (pos->flags & SWP_NOMOVE) == 0 &&
        (pos->x != current.left || pos->y != current.top)) {
        if (window->settings.canMove) {
            int32_t x = pos->x, y = pos->y;
            ToLogical(window->hwnd, &x, &y);
            SkinWindow_NotifyFrame(window, "Move", "x", x, "y", y);
            WebBrowser_NotifyMoved(window->browser, 0, 0);
        } else {
            pos->flags |= SWP_NOMOVE;
        }
    }
    if (window->drag.kind != SkinWindowDrag_Size && (pos->flags & SWP_NOSIZE) == 0 &&
        (pos->cx != current.right - current.left || pos->cy != current.bottom - current.top)) {
        int32_t extraWidth = 0, extraHeight = 0;
        // The frame is measured by asking what it would add to the proposed size, then taken off:
        // an outer width of 816 with 16 of frame is reported as 800.
        NativeUI_ClientToWindowSize(window->hwnd, pos->cx, pos->cy, &extraWidth, &extraHeight);
        int32_t width = pos->cx - extraWidth, height = pos->cy - extraHeight;
        ToLogical(window->hwnd, &width, &height);
        MonitorInfo monitor{};
        // A maximised window with a frame reaches past the work area, so the reported size is
        // capped to it. The proposed size in pos is not touched.
        if (window->native.maximizing && NativeUI_GetMonitorInfo(window->hwnd, &monitor)) {
            width = std::min(width, monitor.workWidth);
            height = std::min(height, monitor.workHeight);
        }
        SkinWindow_NotifyFrame(window, "Size", "width", width, "height", height);
    }
    // Without canShow the flag is removed, so the rest of the position change still goes ahead
    // while the window stays hidden.
    if ((pos->flags & SWP_SHOWWINDOW) != 0) {
        if (window->settings.canShow)
            SkinWindow_NotifyFrame(window, "Show");
        else
            pos->flags &= ~SWP_SHOWWINDOW;
    }
    if ((pos->flags & SWP_HIDEWINDOW) != 0) {
        if (window->settings.canHide)
            SkinWindow_NotifyFrame(window, "Hide");
        else
            pos->flags &= ~SWP_HIDEWINDOW;
    }
    if ((pos->flags & SWP_NOSIZE) == 0)
        InvalidateRect(window->hwnd, nullptr, false);
}

void SkinWindow_OnGetMinMaxInfo(SkinWindow *window, MINMAXINFO *info) {
    CHECK_POINTER(info);
    int32_t width = window->settings.minWidth, height = window->settings.minHeight;
    NativeUI_ToPixels(window->hwnd, &width, &height);
    RECT rect{0, 0, width, height};
    // Turns the client size into an outer size in place, as Windows expects track sizes with the
    // frame included.
    SkinWindow_AdjustRectForDpi(window, &rect, static_cast<UINT>(window->native.dpi));
    info->ptMinTrackSize = POINT{rect.right - rect.left, rect.bottom - rect.top};
    // With no maximum set, the value Windows filled in stays as it is.
    if (window->settings.maxWidth <= 0 && window->settings.maxHeight <= 0)
        return;
    width = window->settings.maxWidth > 0 ? window->settings.maxWidth : info->ptMaxTrackSize.x;
    height = window->settings.maxHeight > 0 ? window->settings.maxHeight : info->ptMaxTrackSize.y;
    NativeUI_ToPixels(window->hwnd, &width, &height);
    rect = RECT{0, 0, width, height};
    SkinWindow_AdjustRectForDpi(window, &rect, static_cast<UINT>(window->native.dpi));
    info->ptMaxTrackSize = POINT{rect.right - rect.left, rect.bottom - rect.top};
}

// Keeps the aspect ratio while the user drags the frame. The rectangle and the limits are outer
// pixels, so the ratio applies to the outer size here. A result of 1 tells Windows that the
// rectangle was handled.
LRESULT SkinWindow_OnSizing(SkinWindow *window, WPARAM edge, RECT *rect) {
    const double ratio = window->settings.aspectRatio;
    if (ratio == 0 || rect == nullptr)
        return 0;
    const Limits limits = OuterLimits(window);
    const LONG width = rect->right - rect->left, height = rect->bottom - rect->top;
    // With ratio 2, a width of 1000 asks for a height of 500; a minimum height of 600 wins over
    // that and the ratio gives way. Both helpers use the size as it was before an edge is changed
    // below.
    const auto followHeight = [&] {
        return std::clamp<LONG>(static_cast<LONG>(width / ratio), limits.minHeight, limits.maxHeight);
    };
    const auto followWidth = [&] {
        return std::clamp<LONG>(static_cast<LONG>(height * ratio), limits.minWidth, limits.maxWidth);
    };
    POINT cursor{};
    GetCursorPos(&cursor);
    switch (static_cast<int>(edge)) {
    case WMSZ_LEFT:
    case WMSZ_RIGHT:
        // A side edge sets the width and the height follows. The half the cursor is in decides
        // which edge moves: in the upper half the top moves and the bottom stays.
        if (cursor.y < (rect->top + rect->bottom) / 2)
            rect->top = rect->bottom - followHeight();
        else
            rect->bottom = rect->top + followHeight();
        break;
    case WMSZ_TOP:
    case WMSZ_BOTTOM:
        if (cursor.x >= (rect->left + rect->right) / 2)
            rect->right = rect->left + followWidth();
        else
            rect->left = rect->right - followWidth();
        break;
    // At a corner the width follows the height, so the vertical movement decides the size. The
    // edge opposite the dragged corner stays fixed.
    case WMSZ_TOPRIGHT:
    case WMSZ_BOTTOMRIGHT:
        rect->right = rect->left + followWidth();
        break;
    default: // WMSZ_TOPLEFT, WMSZ_BOTTOMLEFT and any other value
        rect->left = rect->right - followWidth();
        break;
    }
    return 1;
}

void SkinWindow_ApplyDpi(SkinWindow *window, int32_t dpi, bool fixSize) {
    SkinWindow_Checked(window);
    // Zero asks for the monitor's own value; if that cannot be read, nothing is changed.
    if (dpi == 0) {
        MonitorInfo monitor{};
        if (!NativeUI_GetMonitorInfo(window->hwnd, &monitor) || monitor.dpiX == 0)
            return;
        dpi = monitor.dpiX;
    }
    const DWORD style = static_cast<DWORD>(GetWindowLongW(window->hwnd, GWL_STYLE));
    int32_t width = 0, height = 0;
    // Applies to windows without a sizing border. Those with one keep the size they have.
    if (fixSize && (style & WS_THICKFRAME) == 0 && SkinWindow_GetClientSize(window, &width, &height)) {
        // A set maximum caps the size; otherwise a minimum above 1 is taken as the exact size.
        // Current 640 with maximum 600 gives 600, and current 402 with minimum 400 and no maximum
        // gives 400.
        const auto wanted = [](int32_t current, int32_t minimum, int32_t maximum) {
            if (maximum > 0)
                return std::min(current, maximum);
            return minimum > 1 ? minimum : current;
        };
        const int32_t wantedWidth = wanted(width, window->settings.minWidth, window->settings.maxWidth);
        const int32_t wantedHeight = wanted(height, window->settings.minHeight, window->settings.maxHeight);
        if (wantedWidth != width || wantedHeight != height)
            SkinWindow_SetClientSize(window, wantedWidth, wantedHeight);
    }
    // Read after the correction above, which may have changed the client area.
    RECT client{};
    GetClientRect(window->hwnd, &client);
    WebBrowser_SetSize(window->browser, client.right - client.left, client.bottom - client.top);
    WebBrowser_SetDpi(window->browser, dpi, dpi);
    WebBrowser_Invalidate(window->browser);
}

void SkinWindow_OnDpiChanged(SkinWindow *window, WPARAM wParam, const RECT *suggested) {
    const int32_t dpi = static_cast<int16_t>(HIWORD(wParam));
    const double now = SkinWindow_Now();
    if (dpi < 0 || dpi == window->native.dpi || now - window->native.lastDpiChange <= kDpiDebounceSeconds ||
        suggested == nullptr)
        return;
    // Both fields are stored before the window is resized, because SetWindowPos can bring further
    // messages: a nested DPI change is then dropped, and SkinWindow_OnGetMinMaxInfo already
    // computes with the new DPI.
    window->native.lastDpiChange = now;
    window->native.dpi = dpi;
    const int32_t oldLeft = NativeUI_GetWindowLeft(window->hwnd);
    SetWindowPos(window->hwnd, HWND(), suggested->left, suggested->top, suggested->right - suggested->left,
                 suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
    SkinWindow_ApplyDpi(window, dpi, true);
    if (window->drag.kind == SkinWindowDrag_Move) {
        POINT cursor{};
        GetCursorPos(&cursor);
        SetCursorPos(cursor.x + (oldLeft - suggested->left), cursor.y);
    }
}

// Scales the client area and then adds the frame for the new DPI, as a frame need not grow in step
// with the content. On false, the size is left untouched.
bool SkinWindow_OnGetDpiScaledSize(SkinWindow *window, WPARAM dpi, SIZE *size) {
    const UINT current = GetDpiForWindow(window->hwnd);
    if (size == nullptr || current == 0 || dpi == 0)
        return false;
    RECT client{};
    GetClientRect(window->hwnd, &client);
    // Going from 96 to 144 gives 1.5, so a client area of 800x600 becomes 1200x900 before the
    // frame is added.
    const double scale = static_cast<double>(dpi) / current;
    RECT rect{0, 0, static_cast<LONG>(std::lround((client.right - client.left) * scale)),
              static_cast<LONG>(std::lround((client.bottom - client.top) * scale))};
    if (!SkinWindow_AdjustRectForDpi(window, &rect, static_cast<UINT>(dpi)))
        return false;
    *size = SIZE{rect.right - rect.left, rect.bottom - rect.top};
    return true;
}

// Grows a client rectangle to the outer one in place, using the window's current styles and
// counting no menu.
bool SkinWindow_AdjustRectForDpi(SkinWindow *window, RECT *rect, UINT dpi) {
    SkinWindow_Checked(window);
    CHECK_POINTER(rect);
    if (dpi == 0)
        dpi = GetDpiForWindow(window->hwnd);
    const DWORD style = static_cast<DWORD>(GetWindowLongW(window->hwnd, GWL_STYLE));
    const DWORD exStyle = static_cast<DWORD>(GetWindowLongW(window->hwnd, GWL_EXSTYLE));
    // Reached when the window's DPI cannot be read either; the frame is then taken without a given
    // DPI.
    if (dpi == 0)
        return AdjustWindowRectEx(rect, style, false, exStyle);
    return AdjustWindowRectExForDpi(rect, style, false, exStyle, dpi);
}
