// SkinWindow frames, icons and notification area: the frames of a windowless web view kept in bitmaps and shown
// (per-pixel alpha for Borderless frames), icons cut from the sprite sheet, the notification-area icon with its
// balloons, taskbar progress and overlay, and saving the shown frame as an image file.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/check.h"
#include "core/image.h"
#include "core/log.h"
#include "skin/skinwindow_internal.h"
#include "skin/ui/nativeui.h"

namespace {

// The largest frame side a web view can paint; anything larger is a broken frame.
constexpr int32_t kMaxFrameSide = 16384;

// Makes a 32-bit bitmap whose pixels the caller reaches directly through `bits`. That memory
// belongs to the bitmap and goes with it at DeleteObject. When creation fails the handle is empty,
// so callers test the handle before they touch the pixels.
HBITMAP CreateDib(int32_t width, int32_t height, void **bits) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    // A negative height makes the rows run top-down, matching the order of the web view's frames
    // and the sprite sheet, so both can be copied in without flipping.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    *bits = nullptr;
    return CreateDIBSection(HDC(), &info, DIB_RGB_COLORS, bits, nullptr, 0);
}

// Copies a rectangle between bitmaps through two memory device contexts.
void BlitBitmap(HBITMAP target, int32_t x, int32_t y, int32_t width, int32_t height, HBITMAP source, int32_t sourceX,
                int32_t sourceY) {
    const HDC targetDc = CreateCompatibleDC(HDC());
    const HDC sourceDc = CreateCompatibleDC(HDC());
    const HGDIOBJ oldTarget = SelectObject(targetDc, target);
    const HGDIOBJ oldSource = SelectObject(sourceDc, source);
    BitBlt(targetDc, x, y, width, height, sourceDc, sourceX, sourceY, SRCCOPY);
    // The old bitmaps go back in before the contexts are deleted, because GDI does not delete a
    // bitmap that is still selected, and EnsureFrameBitmap deletes its source right after this
    // copy.
    SelectObject(targetDc, oldTarget);
    SelectObject(sourceDc, oldSource);
    DeleteDC(targetDc);
    DeleteDC(sourceDc);
}

// The frame bitmap covers at least width x height; it only grows, keeping its content in the top-left corner.
void EnsureFrameBitmap(SkinWindow *window, int32_t width, int32_t height) {
    // Both sides must fit, otherwise the bitmap is replaced by one that takes the larger value per
    // side: holding 800x600 and asked for 1000x500, it becomes 1000x600. Growing only avoids a new
    // allocation on each step of a resize.
    if (window->frames.frameBitmap && window->frames.frameWidth >= width && window->frames.frameHeight >= height)
        return;
    const int32_t newWidth = std::max(width, window->frames.frameWidth);
    const int32_t newHeight = std::max(height, window->frames.frameHeight);
    void *bits = nullptr;
    const HBITMAP bitmap = CreateDib(newWidth, newHeight, &bits);
    if (!bitmap) {
        LOG_ERROR("Unable to create frame bitmap (%dx%d)", newWidth, newHeight);
        // The previous bitmap and its sizes stay untouched here, so the caller may be left with a
        // smaller bitmap or none and has to check frameBitmap itself.
        return;
    }
    // The old content is copied before its bitmap is deleted, so the window can still show the
    // last picture until the next frame arrives.
    if (window->frames.frameBitmap) {
        BlitBitmap(bitmap, 0, 0, std::min(newWidth, window->frames.frameWidth),
                   std::min(newHeight, window->frames.frameHeight), window->frames.frameBitmap, 0, 0);
        DeleteObject(window->frames.frameBitmap);
    }
    window->frames.frameBitmap = bitmap;
    window->frames.frameBits = bits;
    window->frames.frameWidth = newWidth;
    window->frames.frameHeight = newHeight;
    // Sides within kMaxFrameSide cannot overflow this product: 16384 x 16384 x 4 is 1073741824,
    // which fits in 32 bits.
    window->frames.frameBytes = static_cast<uint32_t>(newWidth) * static_cast<uint32_t>(newHeight) * 4;
}

enum class IconKind { Big, Small, NotificationArea };

// Returns a reference into the settings, so that SetIcon can destroy and replace the stored handle
// in place. Any kind without its own case lands on the notification icon.
HICON &IconField(SkinWindow *window, IconKind kind) {
    switch (kind) {
    case IconKind::Big:
        return window->settings.bigIcon;
    case IconKind::Small:
        return window->settings.smallIcon;
    default:
        return window->settings.notificationIcon;
    }
}

// The icon the notification area shows: the notification icon, else the small icon, else the program's.
HICON NotificationAreaIcon(SkinWindow *window) {
    // The default is fetched only when both settings are empty, and it is not stored in them, so
    // SetIcon never destroys it as a replaced icon.
    HICON icon = window->settings.notificationIcon ? window->settings.notificationIcon : window->settings.smallIcon;
    if (!icon)
        SkinWindow_GetDefaultIcon(window, &icon);
    return icon;
}

// Shared body of the three icon setters. The new icon is cut first, and a rectangle outside the
// sprite sheet returns before the stored icon is touched, so a refused call leaves the old one in
// use. The settings own the stored handle.
bool SetIcon(SkinWindow *window, IconKind kind, int32_t x, int32_t y, int32_t width, int32_t height) {
    SkinWindow_Checked(window);
    if (x < 0 || y < 0 || width < 0 || height < 0)
        return false;
    HICON icon;
    if (width > 0 && height > 0 && !SkinWindow_SpriteToIcon(window, x, y, width, height, &icon))
        return false;
    HICON &field = IconField(window, kind);
    if (field)
        DestroyIcon(field);
    field = icon;
    // Without a native window the icon is only kept in the settings, and that counts as success.
    if (!window->hwnd)
        return true;
    if (kind == IconKind::Big)
        NativeUI_SetBigIcon(window->hwnd, icon);
    else if (kind == IconKind::Small)
        NativeUI_SetSmallIcon(window->hwnd, icon);
    else if (window->settings.useNotificationArea)
        NativeUI_ModifyNotifyIcon(window->hwnd, SKINWINDOW_NOTIFYICON_ID, NotificationAreaIcon(window), 0, nullptr,
                                  nullptr);
    return true;
}

} // namespace

// A frame passes through two bitmaps: it is copied into a staging bitmap of exactly its own size,
// then blitted to the top-left corner of the frame bitmap, which may be larger.
// SkinWindow_PaintFrame then shows the result. A dropped frame leaves both bitmaps as they were.
bool SkinWindow_OnPaint(void *context, const void *pixels, size_t byteCount, int32_t width, int32_t height) {
    SkinWindow *window = SkinWindow_Checked(context);
    // The range checks come first, so the product is computed only from sides between 0 and 16384.
    // For 800x600 the byte count must be exactly 1920000.
    if (width < 0 || height < 0 || width > kMaxFrameSide || height > kMaxFrameSide || pixels == nullptr ||
        byteCount != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
        LOG_ERROR("Frame dropped (%dx%d, %zu bytes)", width, height, byteCount);
        return true;
    }
    // An empty frame has nothing to copy, so the picture already held is shown again.
    if (width == 0 || height == 0)
        return SkinWindow_PaintFrame(window, HDC());
    EnsureFrameBitmap(window, width, height);
    // The staging bitmap has to match the frame exactly, because the single memcpy below relies on
    // equal row lengths of width x 4 bytes. The frame bitmap can be wider, which is why the pixels
    // are not copied straight into it.
    if (!window->frames.stagingBitmap || width != window->frames.stagingWidth ||
        height != window->frames.stagingHeight) {
        if (window->frames.stagingBitmap)
            DeleteObject(window->frames.stagingBitmap);
        window->frames.stagingBitmap = CreateDib(width, height, &window->frames.stagingBits);
        // A failed creation records zero sizes, and the next frame tries again.
        window->frames.stagingWidth = window->frames.stagingBitmap ? width : 0;
        window->frames.stagingHeight = window->frames.stagingBitmap ? height : 0;
    }
    if (window->frames.stagingBitmap)
        memcpy(window->frames.stagingBits, pixels, byteCount);
    if (window->frames.stagingBitmap && window->frames.frameBitmap)
        BlitBitmap(window->frames.frameBitmap, 0, 0, width, height, window->frames.stagingBitmap, 0, 0);
    return SkinWindow_PaintFrame(window, HDC());
}

bool SkinWindow_PaintFrame(SkinWindow *window, HDC dc) {
    SkinWindow_Checked(window);
    // Before navigation nothing is shown, but SkinWindow_OnPaint has already stored the frame, so
    // a later paint can use it.
    if (window->state == SKINWINDOW_STATE_CREATED || !window->hwnd)
        return true;
    const HWND hwnd = window->hwnd;
    DWORD exStyle = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_EXSTYLE));
    // An unlayered window can be drawn only through a device context. Without one it is just
    // invalidated, and the drawing is left to a call that brings one. A layered window needs none.
    if ((exStyle & WS_EX_LAYERED) == 0 && !dc) {
        InvalidateRect(hwnd, nullptr, false);
        return true;
    }
    RECT client{};
    GetClientRect(hwnd, &client);
    const int32_t width = client.right - client.left, height = client.bottom - client.top;
    if (width <= 0 || height <= 0 || !window->frames.frameBitmap)
        return true;
    const DWORD style = static_cast<DWORD>(GetWindowLongW(hwnd, GWL_STYLE));
    // Popups other than tool windows turn layered on their first paint with a device context. The
    // local exStyle is updated too, so this same call already takes the layered branch below.
    if ((style & WS_POPUP) != 0 && (exStyle & (WS_EX_LAYERED | WS_EX_TOOLWINDOW)) == 0) {
        exStyle |= WS_EX_LAYERED;
        SetWindowLongW(hwnd, GWL_EXSTYLE, static_cast<LONG>(exStyle));
    }
    if (width != window->frames.layeredWidth || height != window->frames.layeredHeight) {
        // A client area larger than the last frame needs a bitmap that covers it. This must come
        // before the bitmap is selected below, as growing replaces the handle.
        EnsureFrameBitmap(window, width, height);
        window->frames.layeredWidth = width;
        window->frames.layeredHeight = height;
    }
    const HDC memory = CreateCompatibleDC(HDC());
    const HGDIOBJ old = SelectObject(memory, window->frames.frameBitmap);
    if ((exStyle & WS_EX_LAYERED) != 0) {
        // The layered image covers the whole window while the frame bitmap holds the client area: the source starts
        // where the client area does, so a frame of any thickness keeps the window's size.
        RECT outer{};
        GetWindowRect(hwnd, &outer);
        POINT clientOrigin{0, 0};
        ClientToScreen(hwnd, &clientOrigin);
        // With the window's left edge at 100 and its client area starting at 108, the source x is
        // -8, so bitmap column 0 lands on the first client column.
        const POINT source{outer.left - clientOrigin.x, outer.top - clientOrigin.y};
        // The constant alpha of 255 leaves the transparency entirely to each pixel's own alpha.
        const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
        // The window is where it is: asking to move it there again would only come back as another paint.
        UpdateLayeredWindow(hwnd, HDC(), nullptr, nullptr, memory, &source, 0, &blend, ULW_ALPHA);
    } else {
        BitBlt(dc, 0, 0, width, height, memory, 0, 0, SRCCOPY);
    }
    SelectObject(memory, old);
    DeleteDC(memory);
    return true;
}

// On success the caller owns the icon: SetIcon stores it, and SkinWindow_SetTaskbarOverlay
// destroys it after use. On failure `icon` is left empty.
bool SkinWindow_SpriteToIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width, int32_t height, HICON *icon) {
    SkinWindow_Checked(window);
    CHECK_POINTER(icon);
    *icon = HICON();
    int32_t imageWidth = 0, imageHeight = 0;
    if (window->spriteSheet == nullptr || x < 0 || y < 0 || width <= 0 || height <= 0 ||
        !Image_GetSize(window->spriteSheet, &imageWidth, &imageHeight) ||
        static_cast<int64_t>(imageWidth) < static_cast<int64_t>(x) + width ||
        static_cast<int64_t>(imageHeight) < static_cast<int64_t>(y) + height)
        return false;
    const std::span<const uint8_t> pixels = Image_GetPixels(window->spriteSheet);
    if (pixels.size() < static_cast<size_t>(imageWidth) * static_cast<size_t>(imageHeight) * 4)
        return false;
    void *bits = nullptr;
    const HBITMAP cut = CreateDib(width, height, &bits);
    if (!cut)
        return false;
    const size_t row = static_cast<size_t>(width) * 4;
    for (int32_t line = 0; line < height; line++) {
        const size_t from = (static_cast<size_t>(y + line) * static_cast<size_t>(imageWidth) + x) * 4;
        memcpy(static_cast<uint8_t *>(bits) + row * line, pixels.data() + from, row);
    }
    ICONINFO info{};
    info.fIcon = true;
    info.hbmColor = cut;
    *icon = CreateIconIndirect(&info);
    // CreateIconIndirect makes its own copy of the bitmap, so the cut is released whether or not
    // an icon came out.
    DeleteObject(cut);
    return (bool)*icon;
}

bool SkinWindow_SetBigIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width, int32_t height) {
    return SetIcon(window, IconKind::Big, x, y, width, height);
}

bool SkinWindow_SetSmallIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width, int32_t height) {
    return SetIcon(window, IconKind::Small, x, y, width, height);
}

bool SkinWindow_SetNotificationAreaIcon(SkinWindow *window, int32_t x, int32_t y, int32_t width, int32_t height) {
    return SetIcon(window, IconKind::NotificationArea, x, y, width, height);
}

bool SkinWindow_SetTaskbarOverlay(SkinWindow *window, int32_t x, int32_t y, int32_t width, int32_t height) {
    SkinWindow_Checked(window);
    if (x < 0 || y < 0 || width < 0 || height < 0)
        return false;
    // A zero side clears the overlay. The result is true whatever the native call answers.
    if (width < 1 || height < 1)
        return NativeUI_SetTaskbarOverlay(window->hwnd, HICON()) || true;
    HICON icon;
    if (!SkinWindow_SpriteToIcon(window, x, y, width, height, &icon))
        return false;
    NativeUI_SetTaskbarOverlay(window->hwnd, icon);
    // Unlike the icons set through SetIcon, the overlay is not kept in the settings, so its handle
    // is released here.
    DestroyIcon(icon);
    return true;
}

// This overload shows a balloon. The one taking a Dictionary fires a script notification instead,
// and only the argument list tells them apart.
bool SkinWindow_Notify(SkinWindow *window, int32_t type, const char *caption, const char *message) {
    SkinWindow_Checked(window);
    CHECK_POINTER(caption);
    CHECK_POINTER(message);
    if (!window->settings.useNotificationArea) {
        LOG_WARNING("Notification not sent due to notification area being disabled");
        return true;
    }
    return NativeUI_ModifyNotifyIcon(window->hwnd, SKINWINDOW_NOTIFYICON_ID, NotificationAreaIcon(window), type,
                                     caption, message);
}

bool SkinWindow_SetTaskbarProgress(SkinWindow *window, int32_t value) {
    SkinWindow_Checked(window);
    // Values from -2 to 100 are passed on unchanged, negative ones included; anything else is
    // refused before the native call.
    if (value < -2 || value > 100)
        return false;
    return NativeUI_SetTaskbarProgress(window->hwnd, value);
}

bool SkinWindow_SaveImage(SkinWindow *window, const char *path) {
    SkinWindow_Checked(window);
    CHECK_POINTER(path);
    int width = 0, height = 0;
    void *bits = nullptr;
    if (!window->frames.frameBitmap || !GetDIBSectionPixels(window->frames.frameBitmap, &width, &height, &bits)) {
        LOG_ERROR("Unable to generate image from web browser (%s)", path);
        return false;
    }
    const std::string text = path;
    const size_t slash = text.find_last_of("/\\");
    const size_t dot = text.rfind('.');
    // A dot counts only after the last slash, so "shots.bmp/frame" has no extension and is written
    // as PNG. The comparison is case-sensitive, so "frame.BMP" becomes PNG too.
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const char *type = hasExtension && text.compare(dot + 1, std::string::npos, "bmp") == 0 ? "image/bmp" : "image/png";
    const ImageBitmap bitmap{width, height, width * 4, static_cast<const uint8_t *>(bits), true};
    return Image_SaveBitmap(path, type, &bitmap);
}

void SkinWindow_FreeFrames(SkinWindow *window) {
    if (window->frames.frameBitmap)
        DeleteObject(window->frames.frameBitmap);
    if (window->frames.stagingBitmap)
        DeleteObject(window->frames.stagingBitmap);
    // Clearing the handles and sizes makes a second call harmless and lets the next frame build
    // both bitmaps afresh. The pixel pointers have to go as well, since their memory went with the
    // bitmaps.
    window->frames.frameBitmap = window->frames.stagingBitmap = HBITMAP();
    window->frames.frameBits = window->frames.stagingBits = nullptr;
    window->frames.frameWidth = window->frames.frameHeight = window->frames.stagingWidth =
        window->frames.stagingHeight = 0;
    window->frames.frameBytes = 0;
}
