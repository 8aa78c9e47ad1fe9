// Windowless frame composition on plain pixel buffers: dirty-rectangle copies, empty frames, the popup's stride at
// fractional scales, popups cut at the view's edges and with every row drawn, and the accepted monitor scales.
#include "browser/cef/cefpaint.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A frame whose every pixel holds one value.
std::vector<uint32_t> Frame(int32_t width, int32_t height, uint32_t value) {
    return std::vector<uint32_t>(static_cast<size_t>(width) * height, value);
}

uint32_t PixelAt(const CefPaintState &state, int32_t x, int32_t y) {
    uint32_t pixel = 0;
    std::memcpy(&pixel, state.view.data() + 4 * (static_cast<size_t>(y) * state.viewWidth + x), 4);
    return pixel;
}

bool PaintView(CefPaintState &state, const std::vector<uint32_t> &frame, int32_t width, int32_t height,
               std::vector<CefPaintRect> dirty = {}) {
    if (dirty.empty())
        dirty.push_back({0, 0, width, height});
    uint32_t repaint = 0;
    return CefPaint_OnPaint(&state, CefPaintElement_View, dirty.data(), dirty.size(), frame.data(), width, height,
                            &repaint);
}

// Opens a popup of the rectangle (view units) at the scale and paints its frame: pixel (x, y) of the popup frame
// holds 1000 x y + x + 1, the frame `frameWidth` pixels wide.
void OpenPopup(CefPaintState &state, const CefPaintRect &rect, int32_t frameWidth, int32_t frameHeight) {
    CefPaint_OnPopupShow(&state, true);
    CefPaint_OnPopupSize(&state, rect);
    std::vector<uint32_t> frame(static_cast<size_t>(frameWidth) * frameHeight);
    for (int32_t y = 0; y < frameHeight; ++y)
        for (int32_t x = 0; x < frameWidth; ++x)
            frame[static_cast<size_t>(y) * frameWidth + x] = 1000u * y + x + 1;
    uint32_t repaint = 0;
    CefPaint_OnPaint(&state, CefPaintElement_Popup, nullptr, 0, frame.data(), frameWidth, frameHeight, &repaint);
}

TEST(CefPaint, DirtyRectanglesCopyOnlyTheirPixels) {
    CefPaintState state;
    ASSERT_TRUE(PaintView(state, Frame(8, 6, 1), 8, 6));
    ASSERT_TRUE(PaintView(state, Frame(8, 6, 2), 8, 6, {{1, 1, 2, 2}, {5, 4, 3, 2}}));
    for (int32_t y = 0; y < 6; ++y)
        for (int32_t x = 0; x < 8; ++x) {
            bool dirty = (x >= 1 && x < 3 && y >= 1 && y < 3) || (x >= 5 && y >= 4);
            EXPECT_EQ(PixelAt(state, x, y), dirty ? 2u : 1u) << x << "," << y;
        }
    // A new size copies the whole frame whatever the rectangles say.
    ASSERT_TRUE(PaintView(state, Frame(4, 3, 3), 4, 3, {{0, 0, 1, 1}}));
    for (int32_t y = 0; y < 3; ++y)
        for (int32_t x = 0; x < 4; ++x)
            EXPECT_EQ(PixelAt(state, x, y), 3u) << x << "," << y;
}

TEST(CefPaint, EmptyFrameIsNotHandedOver) {
    CefPaintState state;
    ASSERT_TRUE(PaintView(state, Frame(4, 4, 7), 4, 4));
    std::vector<CefPaintRect> none;
    uint32_t repaint = 0;
    EXPECT_FALSE(CefPaint_OnPaint(&state, CefPaintElement_View, none.data(), 0, nullptr, 0, 0, &repaint));
    EXPECT_TRUE(state.view.empty());
}

struct PopupCase {
    const char *name;
    double scale;
    CefPaintRect rect; // view units
    int32_t frameWidth, frameHeight;
    int32_t viewX, viewY; // a view pixel
    uint32_t expected;    // the popup pixel it shows, 0 for the view's own
};

TEST(CefPaint, PopupComposition) {
    const PopupCase cases[] = {
        {"top-left popup pixel", 1.0, {2, 2, 4, 3}, 4, 3, 2, 2, 1},
        {"the popup's last row is drawn", 1.0, {2, 2, 4, 3}, 4, 3, 5, 4, 2004},
        {"below the popup stays the view's", 1.0, {2, 2, 4, 3}, 4, 3, 2, 5, 0},
        {"at 1.25 rows are read one pixel wider than the rectangle", 1.25, {4, 4, 4, 4}, 6, 5, 5, 6, 1001},
        {"at 1.25 the last row is read with the wider stride", 1.25, {4, 4, 4, 4}, 6, 5, 9, 9, 4005},
        {"a popup at y = -3 shows its fourth row at the top", 1.0, {1, -3, 3, 5}, 3, 5, 1, 0, 3001},
        {"a popup left of the view shows its right part", 1.0, {-2, 1, 4, 2}, 4, 2, 0, 1, 3},
        {"a popup past the right edge is cut, not wrapped", 1.0, {14, 1, 4, 2}, 4, 2, 0, 2, 0},
        {"a popup past the right edge keeps its visible part", 1.0, {14, 1, 4, 2}, 4, 2, 15, 2, 1002},
    };
    for (const PopupCase &row : cases) {
        SCOPED_TRACE(row.name);
        CefPaintState state;
        state.deviceScale = row.scale;
        ASSERT_TRUE(PaintView(state, Frame(16, 12, 0), 16, 12));
        OpenPopup(state, row.rect, row.frameWidth, row.frameHeight);
        // The popup known at one paint is drawn at the next.
        ASSERT_TRUE(PaintView(state, Frame(16, 12, 0), 16, 12));
        EXPECT_EQ(PixelAt(state, row.viewX, row.viewY), row.expected);
    }
}

TEST(CefPaint, HiddenPopupAsksForAViewRepaintAndIsNotDrawnAgain) {
    CefPaintState state;
    ASSERT_TRUE(PaintView(state, Frame(8, 8, 0), 8, 8));
    OpenPopup(state, {1, 1, 2, 2}, 2, 2);
    ASSERT_TRUE(PaintView(state, Frame(8, 8, 0), 8, 8));
    ASSERT_EQ(PixelAt(state, 1, 1), 1u);
    EXPECT_EQ(CefPaint_OnPopupShow(&state, false), static_cast<uint32_t>(CefPaintRepaint_View));
    ASSERT_TRUE(PaintView(state, Frame(8, 8, 0), 8, 8));
    EXPECT_EQ(PixelAt(state, 1, 1), 0u);
}

TEST(CefPaint, MonitorScales) {
    const struct {
        double scale;
        float current;
        bool accepted;
    } cases[] = {{1.25, 1.0f, true}, {1.0, 1.0f, false}, {11.25, 1.0f, true}, {12.0, 1.0f, false}, {0.75, 1.0f, false}};
    for (const auto &row : cases)
        EXPECT_EQ(CefPaint_AcceptScale(row.scale, row.current), row.accepted) << row.scale;
}

} // namespace
