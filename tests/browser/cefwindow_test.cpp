// The CEF client handler with a real skin window on the headless window layer: developer tools inspecting the
// element under the cursor, the icon, placement, title and frame of the popup windows the engine opens, and a
// renderer that ends while the system shuts down.
#include "browser/cef/clienthandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "browser/cef/cefruntime.h"
#include "browser/cef/cefwebbrowser.h"
#include "core/core.h"
#include "crypto/authenticate.h"
#include "skin/skinapp.h"
#include "skin/skinwindow.h"
#include "skin/ui/nativeui.h"
#include "skin/ui/uidriver.h"
#include "support/recordingbrowser.h"
#include "support/skinfixtures.h"
#include "support/testutil.h"
#include "tests/plugins/fakecef.h"

namespace {

// A monitor at 150 %: the page's logical sizes become half as large again in pixels.
constexpr UIMonitor kMonitor{{0, 0, 2880, 1620}, {0, 0, 2880, 1560}, 144, 150, true};
constexpr const char *kEngineClass = "TestEngineWindow";

class CefWindowTest : public xjqtest::LogFileTest, public xjqtest::SkinWindowHarness {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        StartWindowLayer("cefwindow_test");
        ui_->SetMonitors({kMonitor});
        ui_->AdvanceClock(10000);
        table_ = recordingbrowser::MakeTable(0);
        WebBrowser_Initialize(&table_, "");
        ASSERT_NO_FATAL_FAILURE(StartSkin("Cef Window Test"));
        ASSERT_TRUE(NativeUI_RegisterWindowClass(kEngineClass, DefWindowProcW));
        ASSERT_TRUE(CEFWebBrowser_Initialize(XJQ_FAKECEF_PATH));
    }
    void TearDown() override {
        for (cef_browser_t *browser : browsers_)
            CefRef_Release(browser);
        if (handler_ != nullptr) {
            ClientHandler_SetBrowser(handler_, nullptr);
            ClientHandler_Release(handler_);
        }
        CEFWebBrowser_Shutdown();
        fakecef_reset();
        CEFWebBrowser_ResetForTesting();
        UIDriver_SystemShuttingDown(false);
        NativeUI_UnregisterWindowClass(kEngineClass);
        Authenticate_SetEnabled(true);
        StopSkin();
        StopWindowLayer();
        LogFileTest::TearDown();
    }

    // A skin window of the configuration and a client handler for its page.
    SkinWindow *Open(const std::string &json) {
        SkinWindow *window = SkinWindowHarness::Open(json);
        if (window != nullptr)
            handler_ = ClientHandler_Create(nullptr, window);
        return window;
    }
    // A browser of the fake engine whose host answers with a window of the layer (borrowed by the test).
    cef_browser_t *NewBrowser(HWND *window = nullptr, HWND opener = HWND()) {
        cef_window_info_t info{};
        cef_browser_settings_t settings{};
        settings.size = sizeof settings;
        CefString url("https://content.example/");
        cef_browser_t *browser =
            cef_browser_host_create_browser_sync(&info, nullptr, url.Get(), &settings, nullptr, nullptr);
        browsers_.push_back(browser);
        if (window != nullptr) {
            EXPECT_TRUE(NativeUI_CreateWindow(window, nullptr, "engine", kEngineClass, NATIVEUI_FRAME_BORDERLESS, 200,
                                              100, false));
            fakecef_set_host_windows(browser, static_cast<cef_window_handle_t>(window->value),
                                     static_cast<cef_window_handle_t>(opener.value));
        }
        return browser;
    }
    // Lets a row's handler go and closes its window, when the row left it open.
    void EndRow(SkinWindow *window, HWND hwnd) {
        ClientHandler_Release(handler_);
        handler_ = nullptr;
        if (IsWindow(hwnd)) {
            SkinWindow_SetCanClose(window, true);
            SkinWindow_Close(window);
            Pump();
        }
        ASSERT_FALSE(IsWindow(hwnd));
    }
    static std::vector<std::string> DevToolsCalls() {
        std::vector<std::string> found;
        for (const std::string &call : fakecef_calls())
            if (call.rfind("show_dev_tools", 0) == 0)
                found.push_back(call);
        return found;
    }

    ClientHandler *handler_ = nullptr;
    WebBrowserOps table_{};
    std::vector<cef_browser_t *> browsers_;
};

TEST_F(CefWindowTest, ShortcutsInspectTheElementUnderTheCursorOrToggleTheTools) {
    Authenticate_SetEnabled(false);
    // Without a frame the window's client area starts at its left and top edge.
    SkinWindow *window = Open(R"({"title": "Main", "windowFrame": {"style": "Borderless"}, "width": 400,
                                  "height": 300})");
    ASSERT_NE(window, nullptr);
    const int32_t left = SkinWindow_GetLeft(window), top = SkinWindow_GetTop(window);
    ui_->SetCursorPos(POINT{left + 37, top + 21});
    cef_browser_t *browser = NewBrowser();
    cef_client_t *client = ClientHandler_GetClient(handler_);
    cef_keyboard_handler_t *keys = client->get_keyboard_handler(client);
    const struct {
        char16_t character;
        const char *call;
    } rows[] = {
        {3, "show_dev_tools Main - DevTools at 37 21"},
        {9, "show_dev_tools Main - DevTools"},
    };
    for (const auto &row : rows) {
        fakecef_clear_calls();
        cef_key_event_t event{};
        event.type = KEYEVENT_RAWKEYDOWN;
        event.modifiers = EVENTFLAG_CONTROL_DOWN | EVENTFLAG_SHIFT_DOWN;
        event.unmodified_character = row.character;
        CefRef_Add(browser);
        EXPECT_EQ(keys->on_key_event(keys, browser, &event, nullptr), 1);
        EXPECT_EQ(DevToolsCalls(), std::vector<std::string>{row.call});
    }
    CefRef_Release(keys);
    CefRef_Release(client);
}

TEST_F(CefWindowTest, EnginePopupsGetTheIconPlacementTitleAndFrameOfTheirSkinWindow) {
    SkinWindow *window = Open(R"({"title": "Owner", "popupFrame": "resizable", "width": 800, "height": 600})");
    ASSERT_NE(window, nullptr);
    const HWND owner = SkinWindow_GetHwnd(window);
    HICON appIcon;
    ASSERT_TRUE(NativeUI_LoadAppIcon(owner, &appIcon));
    // The owner's screen facts give its pages the monitor's scale.
    cef_screen_info_t screen{};
    ASSERT_TRUE(ClientHandler_GetScreenInfo(handler_, &screen));

    struct Row {
        const char *name;
        bool positioned;
    } rows[] = {{"placed by the page", true}, {"centred over its owner", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        cef_popup_features_t features{};
        features.width = 400;
        features.widthSet = 1;
        features.height = 300;
        features.heightSet = 1;
        features.x = 50;
        features.xSet = row.positioned ? 1 : 0;
        features.y = 60;
        features.ySet = row.positioned ? 1 : 0;
        CefString target("https://content.example/popup.html");
        cef_window_info_t info{};
        cef_client_t *popupClient = nullptr;
        ASSERT_TRUE(ClientHandler_OnBeforePopup(handler_, target.Get(), &features, &info, &popupClient));
        HWND popup;
        cef_browser_t *browser = NewBrowser(&popup, owner);
        cef_life_span_handler_t *life = popupClient->get_life_span_handler(popupClient);
        CefRef_Add(browser);
        life->on_after_created(life, browser);

        EXPECT_EQ(Win32_GetWindowIcon(popup), appIcon) << "the skin window's icon";
        int32_t width = 0, height = 0;
        ASSERT_TRUE(NativeUI_GetClientSize(popup, &width, &height));
        EXPECT_EQ(width, 600) << "400 x 300 at 150 %";
        EXPECT_EQ(height, 450);
        // The engine's window had no frame: its client area starts where the window was placed.
        POINT origin{0, 0};
        ClientToScreen(popup, &origin);
        RECT around{};
        GetWindowRect(owner, &around);
        if (row.positioned) {
            EXPECT_EQ(origin.x, 50);
            EXPECT_EQ(origin.y, 60);
        } else {
            // Centred over the owner as it was created (200 x 100), then grown to the right and down.
            EXPECT_NEAR(origin.x + 100, (around.left + around.right) / 2, 1);
            EXPECT_NEAR(origin.y + 50, (around.top + around.bottom) / 2, 1);
        }
        EXPECT_EQ(NativeUI_GetFrameStyle(popup), NATIVEUI_FRAME_NORMAL)
            << "the owner's popup frame, keeping the window's resizability";

        cef_display_handler_t *display = popupClient->get_display_handler(popupClient);
        CefString title("The page's own title");
        CefRef_Add(browser);
        display->on_title_change(display, browser, title.Get());
        EXPECT_EQ(NativeUI_GetWindowText(popup), NativeUI_GetWindowText(owner)) << "the owner's title stays";

        CefRef_Add(browser);
        life->on_before_close(life, browser);
        CefRef_Release(display);
        CefRef_Release(life);
        CefRef_Release(popupClient);
        DestroyWindow(popup);
    }
}

// Outside a shutdown, the renderer's end is the page's end whatever its status, as with every engine: the first end
// after a document of the skin took the view shows the page again; an end before that, or a second end, closes the
// windows and ends the run with 1 (a crashed renderer had left a dead page and a run that never ended).
TEST_F(CefWindowTest, TheRenderersEndShowsThePageAgainOnceElseEndsTheRun) {
    const struct {
        const char *name;
        cef_termination_status_t status;
        bool started; // a document of the skin took the view before the first end
        int ends;
        int reloads;
        bool runEnds;
        const char *said;
    } rows[] = {
        {"killed before the page", TS_PROCESS_WAS_KILLED, false, 1, 0, true,
         "ended before the window's page had loaded (Render process was killed)"},
        {"killed once", TS_PROCESS_WAS_KILLED, true, 1, 1, false, "the page is loaded again"},
        {"crashed once", TS_PROCESS_CRASHED, true, 1, 1, false, "the page is loaded again"},
        {"out of memory twice", TS_PROCESS_OOM, true, 2, 1, true,
         "ended a second time (Render process was killed by OOM killer)"},
        {"an unknown status twice", static_cast<cef_termination_status_t>(9), true, 2, 1, true,
         "ended a second time (render process status 9)"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Core_SetExitCode(0);
        SkinWindow *window = Open("{}");
        ASSERT_NE(window, nullptr);
        const HWND hwnd = SkinWindow_GetHwnd(window);
        cef_browser_t *browser = NewBrowser();
        cef_client_t *client = ClientHandler_GetClient(handler_);
        cef_request_handler_t *requests = client->get_request_handler(client);
        cef_load_handler_t *load = client->get_load_handler(client);
        const auto showPage = [&] {
            cef_frame_t *frame = browser->get_main_frame(browser);
            CefString page(SkinApp_GetContentUrl() + "index.html");
            frame->load_url(frame, page.Get());
            CefRef_Add(browser);
            load->on_load_start(load, browser, frame, TT_LINK);
            SkinWindow_SetLoaded(window, true);
            SkinWindow_SetCanClose(window, false);
        };
        if (row.started)
            showPage();
        recordingbrowser::Calls().clear();
        const std::string log = xjqtest::ConsoleLog([&] {
            for (int end = 1; end <= row.ends; ++end) {
                requests->on_render_process_terminated(requests, nullptr, row.status);
                if (end < row.ends)
                    showPage();
            }
        });
        EXPECT_NE(log.find(row.said), std::string::npos) << log;
        const auto &calls = recordingbrowser::Calls();
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const std::string &call) { return call.rfind("Navigate ", 0) == 0; }),
                  row.reloads);
        EXPECT_EQ(Core_GetExitCode(), row.runEnds ? 1 : 0);
        ui_->AdvanceClock(250);
        Pump();
        EXPECT_EQ(IsWindow(hwnd), !row.runEnds);
        CefRef_Release(load);
        CefRef_Release(requests);
        CefRef_Release(client);
        ASSERT_NO_FATAL_FAILURE(EndRow(window, hwnd));
        TakeLog();
    }
    Core_SetExitCode(0);
}

TEST_F(CefWindowTest, RendererEndDuringShutdownClosesTheWindowOnceWorkflowsUnload) {
    const struct {
        const char *name;
        bool shuttingDown;
        cef_termination_status_t status;
        bool closes;
    } rows[] = {
        {"a crash during a shutdown is only logged", true, TS_PROCESS_CRASHED, false},
        {"a killed renderer during a shutdown ends the window", true, TS_PROCESS_WAS_KILLED, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        SkinWindow *window = Open("{}");
        ASSERT_NE(window, nullptr);
        const HWND hwnd = SkinWindow_GetHwnd(window);
        UIDriver_SystemShuttingDown(row.shuttingDown);
        EXPECT_EQ(GetSystemMetrics(SM_SHUTTINGDOWN) != 0, row.shuttingDown);
        cef_client_t *client = ClientHandler_GetClient(handler_);
        cef_request_handler_t *requests = client->get_request_handler(client);
        requests->on_render_process_terminated(requests, nullptr, row.status);
        Pump();
        EXPECT_EQ(!IsWindow(hwnd), row.closes);
        const std::string log = TakeLog();
        EXPECT_EQ(log.find("WARNING - Exit the app on Windows shutdown") != std::string::npos, row.closes) << log;
        CefRef_Release(requests);
        CefRef_Release(client);
        ASSERT_NO_FATAL_FAILURE(EndRow(window, hwnd));
    }
}

} // namespace
