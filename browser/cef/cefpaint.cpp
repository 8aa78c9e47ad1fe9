// Windowless frames of a CEF view: whole or dirty-rectangle copies of the view frame, the popup frame kept aside and
// drawn over the view at every paint, clipped to the view.
#include "browser/cef/cefpaint.h"

#include "core/check.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kScaleEpsilon = 1.1920928955078125e-07;
constexpr double kMinScale = 1.0;
constexpr double kMaxScale = 11.25;

// Four bytes a pixel, widened before the multiplication: 1920 x 1080 pixels give 8,294,400 bytes.
// Callers must rule out negative counts, which would become huge sizes.
size_t Bytes(int64_t pixels) {
    return static_cast<size_t>(pixels) * 4;
}

void CopyViewFrame(CefPaintState &state, const CefPaintRect *dirty, size_t dirtyCount, const uint8_t *pixels,
                   int32_t width, int32_t height) {
    // Compared before the new size is stored, because afterwards the difference would be lost.
    bool resized = width != state.viewWidth || height != state.viewHeight;
    state.viewWidth = width;
    state.viewHeight = height;
    // An empty frame empties the buffer, which makes CefPaint_OnPaint return false.
    if (width <= 0 || height <= 0) {
        state.view.clear();
        return;
    }
    const size_t total = Bytes(int64_t{width} * height);
    // After a size change the old rows have another length, so the whole frame is taken whatever
    // the dirty list says. A single rectangle covering the frame takes the same short way.
    if (resized || (dirtyCount == 1 && dirty[0] == CefPaintRect{0, 0, width, height})) {
        state.view.assign(pixels, pixels + total);
        return;
    }
    for (size_t n = 0; n < dirtyCount; ++n) {
        // Rectangles are clipped to the frame, so a wrong one can never reach outside either buffer.
        const int32_t left = std::max(dirty[n].x, 0), top = std::max(dirty[n].y, 0);
        // The sum is formed in 64 bits so that a large x plus width cannot overflow. In a frame
        // 100 wide, x 90 with width 20 ends at 100, and x -5 with width 20 covers columns 0 to 14.
        const int32_t right = std::min(int64_t{dirty[n].x} + dirty[n].width, int64_t{width});
        const int32_t bottom = std::min(int64_t{dirty[n].y} + dirty[n].height, int64_t{height});
        for (int32_t row = top; row < bottom && left < right; ++row) {
            // One offset serves both buffers, as they have the same size and row length here.
            const size_t offset = Bytes(int64_t{row} * width + left);
            std::memcpy(state.view.data() + offset, pixels + offset, Bytes(right - left));
        }
    }
}

void CopyPopupFrame(CefPaintState &state, const uint8_t *pixels, int32_t width, int32_t height) {
    const CefPaintRect &rect = state.popupRect;
    // The rectangle must be known before the popup's pixels, because it decides how many bytes are
    // kept. Without it the frame is ignored.
    if (rect.width <= 0 || rect.height <= 0)
        return;
    // The buffer holds whole rows of the frame's stride, never more than the frame has.
    const size_t wanted = CefPaint_PopupStride(state, rect.width) * static_cast<size_t>(rect.height);
    const size_t available = width > 0 && height > 0 ? Bytes(int64_t{width} * height) : 0;
    state.popup.assign(pixels, pixels + std::min(wanted, available));
}

void ComposePopup(CefPaintState &state) {
    // Draws at the rectangle recorded by the previous paint. CefPaint_OnPaint moves lastDrawnPopup
    // on after this call, so a new rectangle takes effect one paint later.
    const CefPaintRect rect = state.lastDrawnPopup;
    if (state.view.empty() || state.popup.empty() || rect.width <= 0 || rect.height <= 0)
        return;
    const int32_t column = std::max(rect.x, 0);
    if (column >= state.viewWidth)
        return;
    const size_t stride = CefPaint_PopupStride(state, rect.width);
    // A popup reaching past the view's left edge shows its right part from the view's first column; rows are cut at
    // the view's right edge and at its bottom.
    const int32_t skipped = rect.x < 0 ? std::min(-rect.x, rect.width) : 0;
    // With x -10, width 50 and a view 200 wide, 10 columns are skipped and 40 pixels, or 160
    // bytes, are copied per row. A popup wholly left of the view gives 0 and the loop does not
    // run.
    const size_t rowBytes = std::min(Bytes(rect.width - skipped), Bytes(state.viewWidth - column));
    // Rows above the view are passed over: with y -3 the loop starts at popup row 3, which lands
    // on view row 0.
    for (int32_t i = std::max(0, -rect.y); i < rect.height && rowBytes > 0; ++i) {
        const int64_t viewRow = int64_t{rect.y} + i;
        if (viewRow >= state.viewHeight)
            break;
        const size_t target = Bytes(viewRow * state.viewWidth + column);
        const size_t source = static_cast<size_t>(i) * stride + Bytes(skipped);
        // The stored frame may hold fewer rows than the rectangle asks for, so copying stops at
        // its end and the last row may be partial.
        if (source >= state.popup.size())
            break;
        std::memcpy(state.view.data() + target, state.popup.data() + source,
                    std::min(rowBytes, state.popup.size() - source));
    }
}

} // namespace

size_t CefPaint_PopupStride(const CefPaintState &state, int32_t width) {
    // At scale 1.25 twice the scale is 2.5, so a width of 100 has rows of 101 pixels, 404 bytes.
    // At 1.5 it is 3.0 and the row stays at 400 bytes.
    double twice = state.deviceScale * 2.0;
    bool fractional = twice != std::floor(twice);
    return Bytes(int64_t{width} + (fractional ? 1 : 0));
}

bool CefPaint_OnPaint(CefPaintState *state, int32_t element, const CefPaintRect *dirty, size_t dirtyCount,
                      const void *pixels, int32_t width, int32_t height, uint32_t *repaint) {
    CHECK_POINTER(state);
    CHECK_POINTER(repaint);
    *repaint = CefPaintRepaint_None;
    const uint8_t *bytes = static_cast<const uint8_t *>(pixels);
    if (element == CefPaintElement_View)
        CopyViewFrame(*state, dirty, dirtyCount, bytes, width, height);
    else if (element == CefPaintElement_Popup)
        CopyPopupFrame(*state, bytes, width, height);

    // Needed after both kinds of frame, since a view copy may have overwritten the popup's pixels
    // in the shared buffer.
    ComposePopup(*state);

    // When a visible popup has moved or changed size, a view paint asks for a popup repaint and
    // records the new rectangle. For a popup that has just opened the old rectangle is empty, so
    // it is recorded without a request.
    if (!(state->popupRect == state->lastDrawnPopup)) {
        if (element == CefPaintElement_View && state->lastDrawnPopup.width > 0 && state->lastDrawnPopup.height > 0)
            *repaint |= CefPaintRepaint_Popup;
        state->lastDrawnPopup = state->popupRect;
    }
    return state->viewWidth > 0 && state->viewHeight > 0 && !state->view.empty();
}

uint32_t CefPaint_OnPopupShow(CefPaintState *state, bool show) {
    CHECK_POINTER(state);
    if (show)
        return CefPaintRepaint_None;
    state->popupRect = CefPaintRect{};
    // The swap gives the memory back, which clear would not do. The empty buffer also keeps
    // ComposePopup from drawing while lastDrawnPopup still holds the old place. The view must be
    // repainted because the popup was drawn into its pixels.
    std::vector<uint8_t>().swap(state->popup);
    return CefPaintRepaint_View;
}

void CefPaint_OnPopupSize(CefPaintState *state, const CefPaintRect &rect) {
    CHECK_POINTER(state);
    // The cast cuts towards zero, also for negative positions: at scale 1.5, 33 becomes 49 and -3
    // becomes -4.
    auto scaled = [state](int32_t value) { return static_cast<int32_t>(value * state->deviceScale); };
    state->popupRect = CefPaintRect{scaled(rect.x), scaled(rect.y), scaled(rect.width), scaled(rect.height)};
}

bool CefPaint_AcceptScale(double scale, float current) {
    // Both ends of the range are accepted. A scale that is not a number fails the comparisons and
    // is refused.
    return std::fabs(scale - current) > kScaleEpsilon && scale >= kMinScale && scale <= kMaxScale;
}
