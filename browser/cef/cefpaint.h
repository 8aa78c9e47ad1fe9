// Windowless frames of a CEF view: the view and the open select-box popup painted by CEF are composed into one BGRA
// buffer (rows top-down, 4 x width bytes a row) that the skin window's paint receiver shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct CefPaintRect {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const CefPaintRect &) const = default;
};

// The kinds of painted element, numbered as the runtime numbers them.
enum CefPaintElement : int32_t { CefPaintElement_View = 0, CefPaintElement_Popup = 1 };

// What the owner must ask the runtime to repaint after a call (bits).
enum CefPaintRepaint : uint32_t { CefPaintRepaint_None = 0, CefPaintRepaint_View = 1, CefPaintRepaint_Popup = 2 };

// The composed frame and the popup state of one view; the owner holds one per browser.
struct CefPaintState {
    int32_t viewWidth = 0, viewHeight = 0;
    std::vector<uint8_t> view;  // 4 x viewWidth x viewHeight bytes
    std::vector<uint8_t> popup; // the last popup frame, rows of CefPaint_PopupStride bytes
    CefPaintRect popupRect;     // in pixels
    CefPaintRect lastDrawnPopup;
    double deviceScale = 1.0;
};

// Takes one painted frame of the element (`dirty` lists the changed rectangles of a view frame) and composes the
// popup over the view. True when the view buffer (state.view, viewWidth x viewHeight) is to be handed to the paint
// receiver, false for an empty view; `repaint` receives CefPaintRepaint bits.
bool CefPaint_OnPaint(CefPaintState *state, int32_t element, const CefPaintRect *dirty, size_t dirtyCount,
                      const void *pixels, int32_t width, int32_t height, uint32_t *repaint);

// Shows or hides the popup; hiding drops it and returns CefPaintRepaint_View, showing returns CefPaintRepaint_None.
uint32_t CefPaint_OnPopupShow(CefPaintState *state, bool show);

// Records the popup's rectangle in view units, scaled to pixels by the device scale (truncated).
void CefPaint_OnPopupSize(CefPaintState *state, const CefPaintRect &rect);

// The bytes of one popup row: the popup frame is one pixel wider than its scaled rectangle when twice the device
// scale has a fraction.
size_t CefPaint_PopupStride(const CefPaintState &state, int32_t width);

// Whether a monitor scale is reported to the runtime: it differs from the runtime's current one and lies within 1.0 to
// 11.25.
bool CefPaint_AcceptScale(double scale, float current);
