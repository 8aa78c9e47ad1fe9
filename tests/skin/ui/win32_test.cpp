// tsan
// The window layer on the headless driver: creation, the geometry message sequence, destruction, queues across
// threads, timers on the virtual clock, handles that are gone, layered frames and menus.
#include "skin/ui/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "skin/ui/headlessui.h"
#include "skin/ui/shell.h"
#include "tests/skin/ui/headlessfixture.h"

namespace {

using xjqtest::HeadlessTest;

class Win32Test : public HeadlessTest {};

TEST_F(Win32Test, CreationHandsTheParameterToNcCreateAndARefusalLeavesNoWindow) {
    int marker = 0;
    void *seen = nullptr;
    Hooks()[WM_NCCREATE] = [&](HWND, WPARAM, LPARAM lParam, LRESULT *) {
        seen = reinterpret_cast<CREATESTRUCTW *>(lParam)->lpCreateParams;
        return false;
    };
    const HWND hwnd = MakeWindow(WS_CAPTION, 0, 10, 20, 300, 200, &marker);
    ASSERT_TRUE(hwnd);
    EXPECT_EQ(seen, &marker);
    EXPECT_EQ(Names(hwnd, {WM_NCCREATE, WM_CREATE}), (std::vector<std::string>{"WM_NCCREATE", "WM_CREATE"}));

    Recorded().clear();
    Hooks()[WM_NCCREATE] = [](HWND, WPARAM, LPARAM, LRESULT *result) {
        *result = 0;
        return true;
    };
    EXPECT_FALSE(MakeWindow());
    for (const auto &[window, message] : Recorded())
        EXPECT_NE(message.message, WM_CREATE);
}

TEST_F(Win32Test, SetWindowPosAsksBeforeItSizesAndTheAnswerDecides) {
    const HWND hwnd = MakeWindow(WS_POPUP, 0, 0, 0, 400, 300);
    Recorded().clear();
    ASSERT_TRUE(SetWindowPos(hwnd, HWND(), 50, 60, 500, 350, SWP_NOZORDER));
    EXPECT_EQ(Names(hwnd), (std::vector<std::string>{"WM_GETMINMAXINFO", "WM_WINDOWPOSCHANGING", "WM_NCCALCSIZE",
                                                     "WM_WINDOWPOSCHANGED", "WM_SIZE", "WM_MOVE"}));
    auto size = Of(hwnd, WM_SIZE);
    ASSERT_EQ(size.size(), 1u);
    EXPECT_EQ(GET_X_LPARAM(size[0].lParam), 500);
    EXPECT_EQ(GET_Y_LPARAM(size[0].lParam), 350);

    // The handler of WM_WINDOWPOSCHANGING vetoes the move and shrinks the size.
    Recorded().clear();
    Hooks()[WM_WINDOWPOSCHANGING] = [](HWND, WPARAM, LPARAM lParam, LRESULT *) {
        auto *pos = reinterpret_cast<WINDOWPOS *>(lParam);
        pos->flags |= SWP_NOMOVE;
        pos->cx = 320;
        return false;
    };
    SetWindowPos(hwnd, HWND(), 900, 900, 640, 480, SWP_NOZORDER);
    RECT r;
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.left, 50);
    EXPECT_EQ(r.right - r.left, 320);
    EXPECT_EQ(Names(hwnd), (std::vector<std::string>{"WM_GETMINMAXINFO", "WM_WINDOWPOSCHANGING", "WM_NCCALCSIZE",
                                                     "WM_WINDOWPOSCHANGED", "WM_SIZE"}));

    // Nothing changes: no WM_SIZE and no WM_MOVE.
    Hooks().clear();
    Recorded().clear();
    SetWindowPos(hwnd, HWND(), 50, 60, 320, 480, SWP_NOZORDER);
    EXPECT_EQ(Names(hwnd),
              (std::vector<std::string>{"WM_GETMINMAXINFO", "WM_WINDOWPOSCHANGING", "WM_WINDOWPOSCHANGED"}));
}

TEST_F(Win32Test, TheWindowBoundsItsSizeAndAUserChangeItRefusesIsUndoneOnScreen) {
    const HWND hwnd = MakeWindow(WS_POPUP | WS_THICKFRAME, 0, 0, 0, 400, 300);
    Hooks()[WM_GETMINMAXINFO] = [](HWND, WPARAM, LPARAM lParam, LRESULT *) {
        auto *limits = reinterpret_cast<MINMAXINFO *>(lParam);
        limits->ptMinTrackSize = POINT{216, 166};
        limits->ptMaxTrackSize = POINT{816, 616};
        return true;
    };
    const struct {
        int cx, cy, width, height;
    } rows[] = {{100, 100, 216, 166}, {1000, 1000, 816, 616}, {500, 400, 500, 400}};
    for (const auto &row : rows) {
        SetWindowPos(hwnd, HWND(), 0, 0, row.cx, row.cy, SWP_NOMOVE | SWP_NOZORDER);
        RECT r;
        GetWindowRect(hwnd, &r);
        EXPECT_EQ(r.right - r.left, row.width) << row.cx;
        EXPECT_EQ(r.bottom - r.top, row.height) << row.cy;
    }
    // The user shrinks the client area to 100 x 100 on screen: the window keeps its minimum, and the driver is
    // told the bounded size; a move the window vetoes goes back too.
    UIDriver_ClientMoved(hwnd, RECT{8, 0, 108, 100});
    UIWindowState shown = ui_->Window(hwnd);
    EXPECT_EQ(shown.client.right - shown.client.left, 200);
    EXPECT_EQ(shown.client.bottom - shown.client.top, 158);
    Hooks()[WM_WINDOWPOSCHANGING] = [](HWND, WPARAM, LPARAM lParam, LRESULT *) {
        reinterpret_cast<WINDOWPOS *>(lParam)->flags |= SWP_NOMOVE;
        return false;
    };
    UIDriver_ClientMoved(hwnd, RECT{300, 300, 500, 450});
    shown = ui_->Window(hwnd);
    EXPECT_EQ(shown.client.left, 8);
    EXPECT_EQ(shown.client.top, 0);
}

TEST_F(Win32Test, AUserResizeOffersTheEdgeThatMovedBeforeTheSizeAndTheWindowsBoundIsShown) {
    // Client area (108, 100)-(508, 408) inside an 8-pixel sizing border on three sides (none at the top).
    const HWND hwnd = MakeWindow(WS_POPUP | WS_THICKFRAME, 0, 100, 100, 416, 316);
    const struct {
        const char *what;
        RECT client;
        int edge; // 0: no WM_SIZING
    } rows[] = {
        {"right edge", {108, 100, 558, 408}, WMSZ_RIGHT},
        {"left edge", {58, 100, 508, 408}, WMSZ_LEFT},
        {"top edge", {108, 50, 508, 408}, WMSZ_TOP},
        {"bottom edge", {108, 100, 508, 458}, WMSZ_BOTTOM},
        {"top-left corner", {58, 50, 508, 408}, WMSZ_TOPLEFT},
        {"top-right corner", {108, 50, 558, 408}, WMSZ_TOPRIGHT},
        {"bottom-left corner", {58, 100, 508, 458}, WMSZ_BOTTOMLEFT},
        {"both sides at once", {98, 100, 518, 408}, WMSZ_BOTTOMRIGHT},
        {"a move keeps the size", {208, 208, 608, 516}, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        SetWindowPos(hwnd, HWND(), 100, 100, 416, 316, SWP_NOZORDER);
        Recorded().clear();
        UIDriver_ClientMoved(hwnd, row.client);
        const std::vector<std::string> sizing{"WM_SIZING", "WM_WINDOWPOSCHANGING", "WM_SIZE"};
        const std::vector<std::string> moving{"WM_WINDOWPOSCHANGING"};
        EXPECT_EQ(Names(hwnd, {WM_SIZING, WM_WINDOWPOSCHANGING, WM_SIZE}), row.edge != 0 ? sizing : moving);
        if (row.edge != 0 && !Of(hwnd, WM_SIZING).empty()) {
            EXPECT_EQ(Of(hwnd, WM_SIZING).front().wParam, (WPARAM)row.edge);
        }
        RECT client;
        ASSERT_TRUE(GetClientRect(hwnd, &client));
        EXPECT_EQ(client.right, row.client.right - row.client.left);
    }
    // The window keeps its width at 300 while it is sized: the layer takes that, and so does the screen.
    Hooks()[WM_SIZING] = [](HWND, WPARAM, LPARAM lParam, LRESULT *result) {
        auto *rect = reinterpret_cast<RECT *>(lParam);
        rect->right = rect->left + 300;
        *result = 1;
        return true;
    };
    SetWindowPos(hwnd, HWND(), 100, 100, 416, 316, SWP_NOZORDER);
    UIDriver_ClientMoved(hwnd, RECT{108, 100, 608, 458});
    RECT outer;
    GetWindowRect(hwnd, &outer);
    EXPECT_EQ(outer.right - outer.left, 300);
    EXPECT_EQ(outer.bottom - outer.top, 366);
    const UIWindowState shown = ui_->Window(hwnd);
    EXPECT_EQ(shown.client.right - shown.client.left, 284);
    EXPECT_EQ(shown.client.bottom - shown.client.top, 358);
}

TEST_F(Win32Test, AWindowCrossingToAMonitorOfOtherDpiIsAskedItsSizeThenToldOnce) {
    ui_->SetMonitors({UIMonitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, 100, true},
                      UIMonitor{{1920, 0, 4800, 1620}, {1920, 0, 4800, 1560}, 144, 150, false}});
    const HWND hwnd = MakeWindow(WS_POPUP, 0, 100, 100, 400, 300);
    // As windows do, the suggested rectangle is taken; the layer must not announce the change again from there.
    Hooks()[WM_DPICHANGED] = [](HWND window, WPARAM, LPARAM lParam, LRESULT *) {
        const RECT *r = reinterpret_cast<const RECT *>(lParam);
        SetWindowPos(window, HWND(), r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER);
        return true;
    };
    const struct {
        const char *what;
        int x;
        SIZE answer; // what the window answers to WM_GETDPISCALEDSIZE; 0 x 0 leaves the layer's scaling
        UINT dpi;    // 0: no change
        SIZE size;
    } rows[] = {
        {"onto the 150 % monitor", 2000, {0, 0}, 144, {600, 450}},
        {"within it", 2200, {0, 0}, 0, {600, 450}},
        {"back, with a size of the window's own", 100, {640, 480}, 96, {640, 480}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Hooks()[WM_GETDPISCALEDSIZE] = [answer = row.answer](HWND, WPARAM, LPARAM lParam, LRESULT *result) {
            if (answer.cx == 0)
                return false;
            *reinterpret_cast<SIZE *>(lParam) = answer;
            *result = 1;
            return true;
        };
        Recorded().clear();
        SetWindowPos(hwnd, HWND(), row.x, 100, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
        const std::vector<std::string> told{"WM_GETDPISCALEDSIZE", "WM_DPICHANGED"};
        EXPECT_EQ(Names(hwnd, {WM_GETDPISCALEDSIZE, WM_DPICHANGED}), row.dpi != 0 ? told : std::vector<std::string>{});
        if (row.dpi != 0) {
            EXPECT_EQ(Of(hwnd, WM_GETDPISCALEDSIZE).front().wParam, (WPARAM)row.dpi);
            EXPECT_EQ(Of(hwnd, WM_DPICHANGED).front().wParam, (WPARAM)MAKELPARAM((int)row.dpi, (int)row.dpi));
        }
        RECT outer;
        GetWindowRect(hwnd, &outer);
        EXPECT_EQ(outer.left, row.x);
        EXPECT_EQ(outer.right - outer.left, row.size.cx);
        EXPECT_EQ(outer.bottom - outer.top, row.size.cy);
    }
}

TEST_F(Win32Test, SizeAndMoveCommandsHandThePointerToTheDesktop) {
    const HWND hwnd = MakeWindow(WS_POPUP | WS_THICKFRAME | WS_VISIBLE);
    SetCapture(hwnd);
    EXPECT_EQ(ui_->Captured(), hwnd);
    Recorded().clear();
    SendMessageW(hwnd, WM_SYSCOMMAND, SC_SIZE + WMSZ_LEFT, 0);
    SendMessageW(hwnd, WM_SYSCOMMAND, SC_MOVE, 0);
    const std::vector<std::pair<HWND, int>> drags{{hwnd, WMSZ_LEFT}, {hwnd, 0}};
    EXPECT_EQ(ui_->Drags(), drags);
    // The drag took the pointer from the window, once.
    EXPECT_FALSE(GetCapture() == hwnd);
    EXPECT_FALSE(ui_->Captured() == hwnd);
    EXPECT_EQ(Of(hwnd, WM_CAPTURECHANGED).size(), 1u);

    // The desktop taking the pointer ends the capture of the window that held it, and only of that one.
    const HWND other = MakeWindow(WS_POPUP | WS_VISIBLE);
    SetCapture(hwnd);
    Recorded().clear();
    UIDriver_CaptureLost(other);
    EXPECT_EQ(GetCapture(), hwnd);
    UIDriver_CaptureLost(hwnd);
    EXPECT_FALSE(GetCapture() == hwnd);
    EXPECT_EQ(Of(hwnd, WM_CAPTURECHANGED).size(), 1u);
    EXPECT_TRUE(Of(other, WM_CAPTURECHANGED).empty());
}

TEST_F(Win32Test, OverTheClientAreaTheClassCursorShowsUnlessTheWindowChoseItsOwn) {
    WNDCLASSEXW pointing{};
    pointing.cbSize = sizeof(pointing);
    pointing.lpfnWndProc = DefWindowProcW;
    pointing.lpszClassName = u"PointingWindow";
    pointing.hCursor = LoadCursorW(HINSTANCE(), MAKEINTRESOURCEW(IDC_HAND));
    ASSERT_NE(RegisterClassExW(&pointing), 0);
    const HWND hwnd = CreateWindowExW(0, u"PointingWindow", u"Pointing", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100, HWND(),
                                      HMENU(), HINSTANCE(), nullptr);
    const HWND chooser = MakeWindow(WS_POPUP | WS_VISIBLE);
    Hooks()[WM_SETCURSOR] = [](HWND, WPARAM, LPARAM, LRESULT *result) {
        SetCursor(LoadCursorW(HINSTANCE(), MAKEINTRESOURCEW(IDC_IBEAM)));
        *result = 1;
        return true;
    };
    const LPARAM overClient = MAKELPARAM(1, WM_MOUSEMOVE), overCaption = MAKELPARAM(2, WM_MOUSEMOVE);
    SetCursor(HCURSOR());
    EXPECT_EQ(SendMessageW(hwnd, WM_SETCURSOR, (WPARAM)hwnd.value, overCaption), 0);
    EXPECT_FALSE(GetCursor());
    EXPECT_EQ(SendMessageW(hwnd, WM_SETCURSOR, (WPARAM)hwnd.value, overClient), 1);
    EXPECT_EQ(ui_->Window(hwnd).cursor, IDC_HAND);
    EXPECT_EQ(SendMessageW(chooser, WM_SETCURSOR, (WPARAM)chooser.value, overClient), 1);
    EXPECT_EQ(ui_->Window(chooser).cursor, IDC_IBEAM);
    DestroyWindow(hwnd);
    UnregisterClassW(u"PointingWindow", HINSTANCE());
}

TEST_F(Win32Test, TheClientAreaIsTheOuterRectangleLessTheFrame) {
    const HWND hwnd = MakeWindow(WS_CAPTION | WS_THICKFRAME, 0, 100, 100, 416, 339);
    RECT client;
    GetClientRect(hwnd, &client);
    EXPECT_EQ(client.right, 400);
    EXPECT_EQ(client.bottom, 300);
    POINT origin{0, 0};
    ClientToScreen(hwnd, &origin);
    EXPECT_EQ(origin.x, 108);
    EXPECT_EQ(origin.y, 131);
    RECT outer{0, 0, 400, 300};
    AdjustWindowRectExForDpi(&outer, WS_CAPTION | WS_THICKFRAME, false, 0, 144);
    EXPECT_EQ(outer.right - outer.left, 424);
    EXPECT_EQ(outer.bottom - outer.top, 359);
}

// A window that draws its own caption keeps the top of the outer rectangle as its client area's and a thinner border
// on the other sides: the client area is what its WM_NCCALCSIZE leaves, at creation, after a size change and when
// maximised (the client area then fills the work area), and the desktop is given that client area.
TEST_F(Win32Test, TheClientAreaIsWhatTheWindowsFrameCalculationLeaves) {
    Hooks()[WM_NCCALCSIZE] = [](HWND, WPARAM wParam, LPARAM lParam, LRESULT *result) {
        EXPECT_EQ(wParam, 1u);
        RECT *client = reinterpret_cast<RECT *>(lParam);
        client->left += 4;
        client->right -= 4;
        client->bottom -= 4;
        *result = 0;
        return true;
    };
    const HWND hwnd = MakeWindow(WS_POPUP | WS_THICKFRAME | WS_VISIBLE, 0, 100, 100, 408, 304);
    const auto expectClient = [&](const RECT &outer) {
        RECT client{}, window{};
        GetClientRect(hwnd, &client);
        GetWindowRect(hwnd, &window);
        POINT origin{0, 0};
        ClientToScreen(hwnd, &origin);
        EXPECT_EQ(window.left, outer.left);
        EXPECT_EQ(window.top, outer.top);
        EXPECT_EQ(origin.x, outer.left + 4);
        EXPECT_EQ(origin.y, outer.top);
        EXPECT_EQ(client.right, outer.right - outer.left - 8);
        EXPECT_EQ(client.bottom, outer.bottom - outer.top - 4);
        const RECT shown = ui_->Window(hwnd).client;
        EXPECT_EQ(shown.left, origin.x);
        EXPECT_EQ(shown.top, origin.y);
        EXPECT_EQ(shown.right - shown.left, client.right);
        EXPECT_EQ(shown.bottom - shown.top, client.bottom);
    };
    expectClient(RECT{100, 100, 508, 404});
    SetWindowPos(hwnd, HWND(), 0, 0, 608, 404, SWP_NOMOVE | SWP_NOZORDER);
    expectClient(RECT{100, 100, 708, 504});
    SendMessageW(hwnd, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    expectClient(RECT{-4, 0, 1924, 1044});
    // A window that keeps a sizing border of its own reads its width from SM_CXFRAME: the layer's border of a window
    // without a caption is as wide, on the same three sides, at every DPI.
    for (const UINT dpi : {96u, 192u}) {
        RECT outer{0, 0, 100, 100};
        AdjustWindowRectExForDpi(&outer, WS_POPUP | WS_THICKFRAME, false, 0, dpi);
        EXPECT_EQ(-outer.left, GetSystemMetricsForDpi(SM_CXFRAME, dpi));
        EXPECT_EQ(outer.top, 0);
        EXPECT_EQ(outer.right - 100, GetSystemMetricsForDpi(SM_CXFRAME, dpi));
        EXPECT_EQ(outer.bottom - 100, GetSystemMetricsForDpi(SM_CYFRAME, dpi));
    }
}

TEST_F(Win32Test, CloseDestroysOnceAndLatePostsAreRefused) {
    const HWND hwnd = MakeWindow();
    // A handler that destroys the window again while it is being destroyed.
    Hooks()[WM_DESTROY] = [](HWND window, WPARAM, LPARAM, LRESULT *) {
        EXPECT_TRUE(DestroyWindow(window));
        return false;
    };
    ASSERT_TRUE(PostMessageW(hwnd, WM_CLOSE, 0, 0));
    ASSERT_TRUE(PostMessageW(hwnd, WM_CLOSE, 0, 0));
    ASSERT_TRUE(PostMessageW(hwnd, WM_USER + 5, 0, 0));
    Pump();
    EXPECT_EQ(Of(hwnd, WM_DESTROY).size(), 1u);
    EXPECT_EQ(Of(hwnd, WM_NCDESTROY).size(), 1u);
    EXPECT_EQ(Of(hwnd, WM_CLOSE).size(), 1u); // the second close found the window gone
    EXPECT_TRUE(Of(hwnd, WM_USER + 5).empty());
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_FALSE(ui_->HasWindow(hwnd));

    SetLastError(0);
    EXPECT_FALSE(PostMessageW(hwnd, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(Win32Test, EveryCallRefusesAHandleNoTableHolds) {
    const HWND gone = MakeWindow();
    DestroyWindow(gone);
    const HWND never(0x7777);
    for (HWND hwnd : {gone, never}) {
        RECT r;
        EXPECT_FALSE(SetWindowPos(hwnd, HWND(), 0, 0, 1, 1, 0));
        EXPECT_FALSE(ShowWindow(hwnd, SW_SHOW));
        EXPECT_FALSE(SetPropA(hwnd, "x", &r));
        EXPECT_EQ(GetPropA(hwnd, "x"), nullptr);
        EXPECT_FALSE(GetWindowRect(hwnd, &r));
        EXPECT_FALSE(DestroyWindow(hwnd));
        EXPECT_EQ(SendMessageW(hwnd, WM_USER, 0, 0), 0);
        EXPECT_EQ(SetTimer(hwnd, 1, 15, nullptr), 0u);
        EXPECT_FALSE(InvalidateRect(hwnd, nullptr, false));
        EXPECT_FALSE(GetDC(hwnd));
    }
    EXPECT_FALSE(DestroyMenu(HMENU(0x7777)));
    EXPECT_FALSE(DeleteObject(HBITMAP(0x7777)));
    EXPECT_FALSE(DestroyIcon(HICON(0x7777)));
    EXPECT_FALSE(SelectObject(CreateCompatibleDC(HDC()), HBITMAP(0x7777)));
}

TEST_F(Win32Test, TimersTickOnTheVirtualClockAndMissedPeriodsGiveOneMessage) {
    const HWND hwnd = MakeWindow();
    ASSERT_EQ(SetTimer(hwnd, 1000, 15, nullptr), 1000u);
    auto timers = [&] {
        Recorded().clear();
        Pump();
        return Of(hwnd, WM_TIMER).size();
    };
    EXPECT_EQ(timers(), 0u);
    ui_->AdvanceClock(14);
    EXPECT_EQ(timers(), 0u);
    ui_->AdvanceClock(1);
    EXPECT_EQ(timers(), 1u);
    EXPECT_EQ(timers(), 0u);
    ui_->AdvanceClock(15);
    EXPECT_EQ(timers(), 1u);
    ui_->AdvanceClock(45);
    EXPECT_EQ(timers(), 1u);
    // The beat stays on multiples of 15: 75 has passed, the next is due at 90.
    ui_->AdvanceClock(14);
    EXPECT_EQ(timers(), 0u);
    ui_->AdvanceClock(1);
    EXPECT_EQ(timers(), 1u);
    ASSERT_TRUE(KillTimer(hwnd, 1000));
    ui_->AdvanceClock(100);
    EXPECT_EQ(timers(), 0u);
    EXPECT_FALSE(KillTimer(hwnd, 1000));
}

TEST_F(Win32Test, AWaitingLoopWakesForTheVirtualClockAndForPostsFromOtherThreads) {
    const HWND hwnd = MakeWindow();
    SetTimer(hwnd, 7, 15, nullptr);
    std::atomic<bool> go{false};
    std::thread other([&] {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < 100; i++)
            PostMessageW(hwnd, WM_USER + 1, (WPARAM)i, 0);
        ui_->AdvanceClock(15);
        PostMessageW(hwnd, WM_USER + 2, 0, 0);
    });
    go = true;
    std::vector<WPARAM> order;
    bool ticked = false, last = false;
    MSG msg;
    // The loop blocks until the other thread's posts and the clock it moves wake it; it ends after both.
    while (GetMessageW(&msg, HWND(), 0, 0)) {
        if (msg.message == WM_USER + 1)
            order.push_back(msg.wParam);
        ticked = ticked || msg.message == WM_TIMER;
        last = last || msg.message == WM_USER + 2;
        if (ticked && last)
            PostQuitMessage(3);
    }
    other.join();
    EXPECT_EQ(msg.wParam, 3u);
    ASSERT_EQ(order.size(), 100u);
    for (size_t i = 0; i < order.size(); i++)
        EXPECT_EQ(order[i], i);
}

TEST_F(Win32Test, AWaitOnTheRealClockEndsWhenATimerFallsDue) {
    delete UIDriver_Set(new HeadlessUI(false));
    ui_ = nullptr;
    const uintptr_t timer = SetTimer(HWND(), 0, 10, nullptr);
    ASSERT_NE(timer, 0u);
    // Only a post long after the timer's time would end a wait that overlooked the timer.
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    const DWORD self = GetCurrentThreadId();
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(lock);
        if (!finished.wait_for(hold, std::chrono::seconds(30), [&] { return done; }))
            PostThreadMessageW(self, WM_USER + 9, 0, 0);
    });
    EXPECT_TRUE(WaitMessageTimeout(UINT32_MAX));
    MSG msg{};
    EXPECT_TRUE(PeekMessageW(&msg, HWND(), 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_TIMER);
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
    }
    finished.notify_all();
    watchdog.join();
    EXPECT_TRUE(KillTimer(HWND(), timer));
}

TEST_F(Win32Test, SendMessageFromAnotherThreadRunsOnTheWindowsThread) {
    const HWND hwnd = MakeWindow();
    const DWORD owner = GetCurrentThreadId();
    DWORD ranOn = 0;
    Hooks()[WM_USER + 9] = [&](HWND, WPARAM wParam, LPARAM, LRESULT *result) {
        ranOn = GetCurrentThreadId();
        *result = (LRESULT)wParam * 2;
        return true;
    };
    LRESULT answer = 0;
    std::thread other([&] {
        answer = SendMessageW(hwnd, WM_USER + 9, 21, 0);
        PostMessageW(hwnd, WM_USER + 10, 0, 0);
    });
    MSG msg;
    while (GetMessageW(&msg, HWND(), 0, 0) && msg.message != WM_USER + 10) {
    }
    other.join();
    EXPECT_EQ(answer, 42);
    EXPECT_EQ(ranOn, owner);
}

TEST_F(Win32Test, MaximiseFillsTheWorkAreaAndRestoreGoesBack) {
    const HWND hwnd = MakeWindow(WS_CAPTION | WS_THICKFRAME | WS_VISIBLE, 0, 100, 100, 416, 339);
    Recorded().clear();
    SendMessageW(hwnd, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
    EXPECT_TRUE(IsZoomed(hwnd));
    auto size = Of(hwnd, WM_SIZE);
    ASSERT_FALSE(size.empty());
    EXPECT_EQ(size.back().wParam, SIZE_MAXIMIZED);
    EXPECT_EQ(GET_X_LPARAM(size.back().lParam), 1920);
    EXPECT_EQ(GET_Y_LPARAM(size.back().lParam), 1040 - 23);
    EXPECT_TRUE(ui_->Window(hwnd).maximized);

    SendMessageW(hwnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(IsIconic(hwnd));
    EXPECT_EQ(Of(hwnd, WM_SIZE).back().wParam, SIZE_MINIMIZED);
    // Restoring a minimised window that was maximised maximises it again; a second restore gives the old place.
    SendMessageW(hwnd, WM_SYSCOMMAND, SC_RESTORE, 0);
    EXPECT_TRUE(IsZoomed(hwnd));
    SendMessageW(hwnd, WM_SYSCOMMAND, SC_RESTORE, 0);
    RECT r;
    GetWindowRect(hwnd, &r);
    EXPECT_EQ(r.left, 100);
    EXPECT_EQ(r.right - r.left, 416);
    WINDOWPLACEMENT placement{};
    GetWindowPlacement(hwnd, &placement);
    EXPECT_EQ(placement.showCmd, (UINT)SW_SHOWNORMAL);
}

TEST_F(Win32Test, LayeredFramesShowTheSourcePixelsAndNeedTheLayeredStyle) {
    const HWND layered = MakeWindow(WS_POPUP, WS_EX_LAYERED, 0, 0, 4, 2);
    const HWND plain = MakeWindow(WS_POPUP, 0, 0, 0, 4, 2);
    BITMAPINFO info{};
    info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 4, -2, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void *bits = nullptr;
    const HBITMAP bitmap = CreateDIBSection(HDC(), &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_TRUE(bitmap);
    auto *pixels = static_cast<uint32_t *>(bits);
    for (int i = 0; i < 8; i++)
        pixels[i] = 0xFF000000u | (uint32_t)i;
    const HDC memory = CreateCompatibleDC(HDC());
    SelectObject(memory, bitmap);
    const SIZE size{4, 2};
    const POINT zero{0, 0};
    const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    EXPECT_FALSE(UpdateLayeredWindow(plain, HDC(), nullptr, &size, memory, &zero, 0, &blend, ULW_ALPHA));
    ASSERT_TRUE(UpdateLayeredWindow(layered, HDC(), nullptr, &size, memory, &zero, 0, &blend, ULW_ALPHA));
    std::string shown;
    int width = 0, height = 0;
    ASSERT_TRUE(Win32_GetWindowPixels(layered, &shown, &width, &height));
    EXPECT_EQ(width, 4);
    EXPECT_EQ(height, 2);
    EXPECT_EQ(shown, std::string(static_cast<const char *>(bits), 32));
    EXPECT_EQ(ui_->PresentCount(layered), 1);
    // A bitmap in a device context cannot be deleted; once out of it, it can.
    EXPECT_FALSE(DeleteObject(bitmap));
    SelectObject(memory, HBITMAP());
    EXPECT_TRUE(DeleteDC(memory));
    EXPECT_TRUE(DeleteObject(bitmap));
    BITMAPINFO huge = info;
    huge.bmiHeader.biWidth = 1 << 20;
    EXPECT_FALSE(CreateDIBSection(HDC(), &huge, DIB_RGB_COLORS, &bits, nullptr, 0));
}

TEST_F(Win32Test, PaintingComesAfterPostedMessagesAndEndsWhenValidated) {
    const HWND hwnd = MakeWindow();
    InvalidateRect(hwnd, nullptr, false);
    PostMessageW(hwnd, WM_USER, 0, 0);
    Recorded().clear();
    Pump();
    EXPECT_EQ(Names(hwnd), (std::vector<std::string>{"WM_USER+0", "WM_PAINT"}));
}

TEST_F(Win32Test, PropertiesAndWindowLongs) {
    const HWND hwnd = MakeWindow(WS_CAPTION);
    int value = 0;
    EXPECT_TRUE(SetPropA(hwnd, "SkinWindowHandle", &value));
    EXPECT_EQ(GetPropA(hwnd, "SkinWindowHandle"), &value);
    EXPECT_EQ(RemovePropA(hwnd, "SkinWindowHandle"), &value);
    EXPECT_EQ(GetPropA(hwnd, "SkinWindowHandle"), nullptr);
    EXPECT_EQ((DWORD)SetWindowLongW(hwnd, GWL_EXSTYLE, (LONG)WS_EX_LAYERED), 0u);
    EXPECT_EQ((DWORD)GetWindowLongW(hwnd, GWL_EXSTYLE), WS_EX_LAYERED);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 99);
    EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 99);
    EXPECT_TRUE(SetWindowTextW(hwnd, u"Ünïcode"));
    char16_t title[4];
    EXPECT_EQ(GetWindowTextW(hwnd, title, 4), 3);
    EXPECT_EQ(std::u16string(title), u"Ünï");
    EXPECT_EQ(ui_->Window(hwnd).title, "Ünïcode");
}

TEST_F(Win32Test, MenusKeepOrderSearchSubMenusAndPostTheChoice) {
    const HWND hwnd = MakeWindow();
    const HMENU menu = CreatePopupMenu(), sub = CreatePopupMenu();
    auto add = [](HMENU m, UINT id, const char16_t *text, HMENU subMenu = HMENU()) {
        MENUITEMINFOW info{};
        info.fMask = MIIM_ID | MIIM_TYPE | (subMenu ? MIIM_SUBMENU : 0);
        info.wID = id;
        info.hSubMenu = subMenu;
        info.dwTypeData = const_cast<char16_t *>(text);
        return InsertMenuItemW(m, id, false, &info);
    };
    ASSERT_TRUE(add(sub, 21, u"Inner"));
    ASSERT_TRUE(add(menu, 1, u"First"));
    ASSERT_TRUE(add(menu, 2, u"Sub", sub));
    EXPECT_EQ(GetMenuItemCount(menu), 2);
    MENUITEMINFOW info{};
    char16_t text[16];
    info.fMask = MIIM_STRING;
    info.dwTypeData = text;
    info.cch = 15;
    ASSERT_TRUE(GetMenuItemInfoW(menu, 21, false, &info));
    EXPECT_EQ(std::u16string(text), u"Inner");
    std::vector<UIMenuItem> shown;
    HeadlessUI::Responder responder;
    responder.menu = [&](const std::vector<UIMenuItem> &items) {
        shown = items;
        return 21;
    };
    ui_->SetResponder(responder);
    EXPECT_EQ(TrackPopupMenu(menu, TPM_BOTTOMALIGN, 5, 5, 0, hwnd, nullptr), 1);
    ASSERT_EQ(shown.size(), 2u);
    ASSERT_EQ(shown[1].subMenu.size(), 1u);
    EXPECT_EQ(shown[1].subMenu[0].text, "Inner");
    Recorded().clear();
    Pump();
    ASSERT_EQ(Of(hwnd, WM_COMMAND).size(), 1u);
    EXPECT_EQ(Of(hwnd, WM_COMMAND)[0].wParam, 21u);
    EXPECT_TRUE(DestroyMenu(menu));
    EXPECT_FALSE(IsMenu(sub));
}

TEST_F(Win32Test, NotificationIconsAreAddedOnceAndChangedOnlyWhenPresent) {
    const HWND hwnd = MakeWindow();
    NOTIFYICONDATAW data{};
    data.cbSize = NOTIFYICONDATAW_V2_SIZE;
    data.hWnd = hwnd;
    data.uID = 128;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &data));
    EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &data));
    data.cbSize = 100;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &data));
    data.cbSize = NOTIFYICONDATAW_V2_SIZE;
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    EXPECT_TRUE(ui_->NotifyIcons().empty());
}

} // namespace
