// A frameless skin window on a virtual X server with a real window manager (openbox): the page's drag call moves it
// with the pointer, the system's size command hands the pointer to the window manager's resize, whose steps reach the
// window as WM_SIZING before WM_SIZE, and a change of the display's scale (an XSETTINGS change served by xsettingsd)
// reaches it as WM_DPICHANGED. The pointer is driven by xdotool.
#include <algorithm>
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/eventqueue.h"
#include "core/notification.h"
#include "skin/skinwindow_internal.h"
#include "skin/ui/uidriver.h"
#include "support/recordingbrowser.h"
#include "support/skinfixtures.h"
#include "support/testutil.h"
#include "tests/skin/desktopgui.h"

namespace {

constexpr auto kWait = std::chrono::seconds(20);

using xjqtest::HaveProgram;

void Xdotool(const std::string &arguments) {
    ASSERT_EQ(system(("xdotool " + arguments).c_str()), 0) << arguments;
}

// What the window received of the messages these tests look at, in order.
struct Seen {
    UINT message;
    WPARAM wParam;
};
std::vector<Seen> &Messages() {
    static std::vector<Seen> seen;
    return seen;
}
WNDPROC gSkinProcedure = nullptr;

LRESULT Recording(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SIZING || message == WM_SIZE || message == WM_DPICHANGED || message == WM_GETDPISCALEDSIZE ||
        message == WM_CAPTURECHANGED || message == WM_LBUTTONDOWN)
        Messages().push_back(Seen{message, wParam});
    return CallWindowProcW(gSkinProcedure, hwnd, message, wParam, lParam);
}

class SkinWindowDragGui : public ::testing::Test, public xjqtest::SkinWindowHarness {
protected:
    void SetUp() override {
        if (getenv("DISPLAY") == nullptr || !HaveProgram("xdotool") || !HaveProgram("openbox"))
            GTEST_SKIP() << "needs a display, xdotool and openbox";
        folder_ = xjqtest::MakeTempFolder("xjq_drag.");
        settings_ = folder_ / "xsettingsd.conf";
        // The scale is served before the toolkit opens the display, so that a later change is a change.
        if (HaveProgram("xsettingsd")) {
            xjqtest::WriteText(settings_, "Gdk/WindowScalingFactor 1\n");
            xsettings_ = xjqtest::SpawnProgram({"xsettingsd", "-c", settings_.string()});
        }
        wm_ = xjqtest::StartWindowManager(folder_, kWait);
        ASSERT_GT(wm_, 0) << "the window manager did not start";

        StartWindowLayer("skinwindow_drag_gui_test");
        UIDriver *desktop = UIDriver_OpenDesktop();
        ASSERT_NE(desktop, nullptr);
        delete UIDriver_Set(desktop);
        ui_ = nullptr;
        table_ = recordingbrowser::MakeTable(0);
        WebBrowser_Initialize(&table_, "");
        ASSERT_NO_FATAL_FAILURE(StartSkin("Drag Test"));
        started_ = true;
    }
    void TearDown() override {
        if (started_) {
            StopSkin();
            StopWindowLayer();
        }
        xjqtest::StopProgram(wm_);
        xjqtest::StopProgram(xsettings_);
        std::error_code ignored;
        if (!folder_.empty())
            std::filesystem::remove_all(folder_, ignored);
    }

    // Runs the window layer and the toolkit until the condition holds or the wait ends; whether it held.
    bool PumpUntil(const std::function<bool()> &done) {
        const auto end = std::chrono::steady_clock::now() + kWait;
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            WaitMessageTimeout(50);
            Pump();
        }
        return true;
    }
    void Pump() override {
        MSG msg;
        while (PeekMessageW(&msg, HWND(), 0, 0, PM_REMOVE))
            if (msg.message != WM_QUIT)
                DispatchMessageW(&msg);
        NotificationCenter_Pump();
        EventQueue_Flush(nullptr);
    }

    // The window as the X server places it: the client area's origin and size in pixels.
    static RECT OnScreen(HWND hwnd) {
        GtkWidget *window = static_cast<GtkWidget *>(UIDriver_Get()->NativeWindow(hwnd));
        GdkWindow *surface = window != nullptr ? gtk_widget_get_window(window) : nullptr;
        if (surface == nullptr)
            return RECT{};
        int x = 0, y = 0;
        gdk_window_get_origin(surface, &x, &y);
        return RECT{x, y, x + gdk_window_get_width(surface), y + gdk_window_get_height(surface)};
    }
    // The title as the window manager shows it (_NET_WM_VISIBLE_NAME, which it sets on each title change).
    static std::string VisibleName(HWND hwnd) {
        GtkWidget *window = static_cast<GtkWidget *>(UIDriver_Get()->NativeWindow(hwnd));
        GdkWindow *surface = window != nullptr ? gtk_widget_get_window(window) : nullptr;
        if (surface == nullptr)
            return std::string();
        guchar *data = nullptr;
        gint length = 0;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        const bool read = gdk_property_get(surface, gdk_atom_intern_static_string("_NET_WM_VISIBLE_NAME"),
                                           gdk_atom_intern_static_string("UTF8_STRING"), 0, 1024, FALSE, nullptr,
                                           nullptr, &length, &data);
        G_GNUC_END_IGNORE_DEPRECATIONS
        std::string name = read && data != nullptr ? std::string(reinterpret_cast<char *>(data), (size_t)length) : "";
        g_free(data);
        return name;
    }
    // Whether the window manager has taken the window on (ICCCM: it puts WM_STATE on each window it manages), which
    // is when it has placed it.
    static bool Managed(HWND hwnd) {
        GtkWidget *window = static_cast<GtkWidget *>(UIDriver_Get()->NativeWindow(hwnd));
        GdkWindow *surface = window != nullptr ? gtk_widget_get_window(window) : nullptr;
        if (surface == nullptr)
            return false;
        const GdkAtom state = gdk_atom_intern_static_string("WM_STATE");
        guchar *data = nullptr;
        gint length = 0;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        const bool read = gdk_property_get(surface, state, state, 0, 2, FALSE, nullptr, nullptr, &length, &data);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_free(data);
        return read && length > 0;
    }
    static RECT Client(HWND hwnd) {
        RECT client{};
        GetClientRect(hwnd, &client);
        POINT origin{0, 0};
        ClientToScreen(hwnd, &origin);
        return RECT{origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
    }

    // A visible frameless window whose messages are recorded.
    SkinWindow *OpenFrameless() {
        SkinWindow *window = Open(R"({"windowFrame": {"style": "Borderless", "resizable": true}, "visible": true})");
        if (window == nullptr)
            return nullptr;
        gSkinProcedure = (WNDPROC)GetWindowLongPtrW(window->hwnd, GWLP_WNDPROC);
        SetWindowLongPtrW(window->hwnd, GWLP_WNDPROC, (LONG_PTR)Recording);
        const HWND hwnd = window->hwnd;
        // Placed away from the edges, and shown where and as large as the layer has it: the tests press at the
        // client area's far corner, which misses the window while the X server still has it at another size or place.
        // The window manager places a window it takes on where it likes, so the move waits until it has, and the
        // window is then awaited where the move put it: a look that finds the X server agreeing with the layer before
        // the manager has acted on the move only sees the window on its way.
        EXPECT_TRUE(PumpUntil([&] { return Managed(hwnd); })) << "the window manager did not take the window on";
        SetWindowPos(hwnd, HWND(), 200, 150, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        const RECT placed = Client(hwnd);
        EXPECT_TRUE(PumpUntil([&] {
            const RECT screen = OnScreen(hwnd), layer = Client(hwnd);
            return screen.right > screen.left && screen.left == placed.left && screen.top == placed.top &&
                   screen.right == placed.right && screen.bottom == placed.bottom && layer.left == placed.left &&
                   layer.top == placed.top && layer.right == placed.right && layer.bottom == placed.bottom;
        })) << "the window was not shown where it was placed";
        Messages().clear();
        return window;
    }

    WebBrowserOps table_{};
    std::filesystem::path folder_, settings_;
    pid_t wm_ = -1, xsettings_ = -1;
    bool started_ = false;
};

// A frameless resizable window draws its own caption: its client area keeps the top of the outer rectangle and
// leaves the sizing border on the other three sides, and the X server's window is that client area, also after a
// size change.
TEST_F(SkinWindowDragGui, TheClientAreaOnScreenIsWhatTheSkinsFrameLeaves) {
    SkinWindow *window = OpenFrameless();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->settings.customFrame);
    const HWND hwnd = window->hwnd;
    const auto frameLeft = [&] {
        RECT outer{};
        GetWindowRect(hwnd, &outer);
        const RECT client = Client(hwnd);
        return std::vector<LONG>{client.left - outer.left, client.top - outer.top, outer.right - client.right,
                                 outer.bottom - client.bottom};
    };
    const std::vector<LONG> expected{window->native.frameCx, 0, window->native.frameCx, window->native.frameCy};
    EXPECT_EQ(frameLeft(), expected);
    const auto shownAsTheLayerHasIt = [&] {
        const RECT screen = OnScreen(hwnd), layer = Client(hwnd);
        return screen.left == layer.left && screen.top == layer.top && screen.right == layer.right &&
               screen.bottom == layer.bottom;
    };
    EXPECT_TRUE(PumpUntil(shownAsTheLayerHasIt));
    RECT outer{};
    GetWindowRect(hwnd, &outer);
    SetWindowPos(hwnd, HWND(), 0, 0, outer.right - outer.left + 60, outer.bottom - outer.top + 40,
                 SWP_NOMOVE | SWP_NOZORDER);
    EXPECT_EQ(frameLeft(), expected);
    EXPECT_TRUE(PumpUntil(shownAsTheLayerHasIt)) << "the X server's window is not the client area";
}

TEST_F(SkinWindowDragGui, PageDragMovesTheWindowWithThePointer) {
    SkinWindow *window = OpenFrameless();
    ASSERT_NE(window, nullptr);
    const HWND hwnd = window->hwnd;
    const RECT before = Client(hwnd);
    Xdotool("mousemove " + std::to_string(before.left + 50) + " " + std::to_string(before.top + 20) + " mousedown 1");
    ASSERT_TRUE(SkinWindow_BeginMove(window)); // the page's title bar asked for the drag on the press
    EXPECT_EQ(GetCapture(), hwnd);
    Xdotool("mousemove " + std::to_string(before.left + 150) + " " + std::to_string(before.top + 80));
    EXPECT_TRUE(PumpUntil([&] { return Client(hwnd).left == before.left + 100; }));
    Xdotool("mouseup 1");
    EXPECT_TRUE(PumpUntil([&] { return window->drag.kind != SkinWindowDrag_Move; }))
        << "the release did not end the drag";
    EXPECT_FALSE(GetCapture() == hwnd);
    const RECT after = Client(hwnd);
    EXPECT_EQ(after.left, before.left + 100);
    EXPECT_EQ(after.top, before.top + 60);
    EXPECT_TRUE(PumpUntil([&] { return OnScreen(hwnd).left == after.left && OnScreen(hwnd).top == after.top; }))
        << "the X server has the window at " << OnScreen(hwnd).left << "," << OnScreen(hwnd).top;
}

TEST_F(SkinWindowDragGui, SizeCommandHandsThePointerToTheWindowManager) {
    SkinWindow *window = OpenFrameless();
    ASSERT_NE(window, nullptr);
    const HWND hwnd = window->hwnd;
    const RECT before = Client(hwnd);
    Xdotool("mousemove " + std::to_string(before.right - 2) + " " + std::to_string(before.bottom - 2) + " mousedown 1");
    // The page asks for the size command on the press, as the system menu's size item does on Win32.
    ASSERT_TRUE(PumpUntil([] {
        return std::any_of(Messages().begin(), Messages().end(),
                           [](const Seen &seen) { return seen.message == WM_LBUTTONDOWN; });
    }));
    Messages().clear();
    // The window manager handles requests in order: once it has shown the title set after the size command, it has
    // taken the pointer for the resize, and the pointer may move.
    SendMessageW(hwnd, WM_SYSCOMMAND, SC_SIZE + WMSZ_BOTTOMRIGHT, 0);
    SetWindowTextW(hwnd, u"Sizing");
    EXPECT_TRUE(PumpUntil([&] { return VisibleName(hwnd) == "Sizing"; })) << "the window manager did not answer";
    Xdotool("mousemove " + std::to_string(before.right + 78) + " " + std::to_string(before.bottom + 48));
    EXPECT_TRUE(PumpUntil([&] { return Client(hwnd).right - Client(hwnd).left >= before.right - before.left + 80; }))
        << "width " << Client(hwnd).right - Client(hwnd).left;
    Xdotool("mouseup 1");
    EXPECT_TRUE(PumpUntil([&] { return Client(hwnd).bottom - Client(hwnd).top >= before.bottom - before.top + 50; }));
    const RECT after = Client(hwnd);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
    EXPECT_EQ(after.right - after.left, before.right - before.left + 80);
    EXPECT_EQ(after.bottom - after.top, before.bottom - before.top + 50);
    // Each step of the resize is offered to the window (bottom-right edge) before its WM_SIZE.
    ASSERT_FALSE(Messages().empty());
    EXPECT_EQ(Messages().front().message, (UINT)WM_SIZING);
    EXPECT_EQ(Messages().front().wParam, (WPARAM)WMSZ_BOTTOMRIGHT);
    size_t sizes = 0;
    for (size_t i = 0; i < Messages().size(); i++)
        if (Messages()[i].message == WM_SIZE) {
            sizes++;
            ASSERT_GT(i, 0u);
            EXPECT_EQ(Messages()[i - 1].message, (UINT)WM_SIZING) << "WM_SIZE " << sizes << " without WM_SIZING";
        }
    EXPECT_GT(sizes, 0u);
}

TEST_F(SkinWindowDragGui, ScaleChangeOfTheDisplayReachesTheWindowAsDpiChange) {
    if (xsettings_ <= 0)
        GTEST_SKIP() << "needs xsettingsd";
    SkinWindow *window = OpenFrameless();
    ASSERT_NE(window, nullptr);
    const HWND hwnd = window->hwnd;
    int32_t logicalWidth = 0, logicalHeight = 0;
    ASSERT_TRUE(SkinWindow_GetClientSize(window, &logicalWidth, &logicalHeight));
    xjqtest::WriteText(settings_, "Gdk/WindowScalingFactor 2\n");
    kill(xsettings_, SIGHUP);
    const auto dpiChange = [] {
        for (const Seen &seen : Messages())
            if (seen.message == WM_DPICHANGED)
                return true;
        return false;
    };
    ASSERT_TRUE(PumpUntil(dpiChange)) << "no WM_DPICHANGED";
    size_t changes = 0;
    for (const Seen &seen : Messages())
        if (seen.message == WM_DPICHANGED) {
            changes++;
            EXPECT_EQ(LOWORD(seen.wParam), 192u);
        }
    EXPECT_EQ(changes, 1u);
    EXPECT_EQ(GetDpiForWindow(hwnd), 192u);
    // The window keeps its size in logical units: twice the pixels.
    int32_t width = 0, height = 0;
    EXPECT_TRUE(PumpUntil([&] {
        return SkinWindow_GetClientSize(window, &width, &height) && width == logicalWidth && height == logicalHeight;
    })) << width
        << "x" << height;
}

} // namespace
