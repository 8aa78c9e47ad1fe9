// Skin windows on the headless layer with a virtual clock and a recording web view: configuration defaults and
// limits, the load timeout, the close protocol with the page's veto and the wait for script instances, the
// system-command filter and the notification area, sizing with limits and aspect ratio, drag-move, centring on the
// window's own monitor, DPI changes, input forwarding, and the phase machine's end over real windows.
#include "skin/skinwindow.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/image.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/log.h"
#include "crypto/auth.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinwindow_internal.h"
#include "skin/ui/headlessui.h"
#include "skin/ui/nativeui.h"
#include "skin/webbrowser.h"
#include "support/centertest.h"
#include "support/recordingbrowser.h"
#include "support/skinfixtures.h"
#include "support/testutil.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

namespace {

using recordingbrowser::Calls;

using Fired = xjqtest::WindowNotification;
using xjqtest::RecordWindowNotification;
using xjqtest::WindowNotifications;

using xjqtest::kPrimaryMonitor;

class SkinWindowTest : public xjqtest::LogFileTest, public xjqtest::SkinWindowHarness {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        StartWindowLayer("skinwindow_test");
        ui_->AdvanceClock(10000);
        HeadlessUI::Responder responder;
        responder.messageBox = [this](const std::string &text, const std::string &, UINT) {
            boxes_.push_back(text);
            return IDOK;
        };
        ui_->SetResponder(responder);
        Calls().clear();
        WindowNotifications().clear();
        table_ = recordingbrowser::MakeTable(0);
        WebBrowser_Initialize(&table_, "");
        ASSERT_NO_FATAL_FAILURE(StartSkin("Kestrane Host"));
        NotificationCenter_AddObserver(nullptr, nullptr, nullptr, RecordWindowNotification);
        // Test.Object: its objects leave their id to the registry, as most page objects do.
        xjqtest::TestObject::Register();
    }
    void TearDown() override {
        // A load timeout stores the run's exit code, which would become the test program's.
        Core_SetExitCode(0);
        NotificationCenter_RemoveObserver(nullptr, nullptr, nullptr, RecordWindowNotification);
        StopSkin();
        StopWindowLayer();
        LogFileTest::TearDown();
    }
    void Advance(uint64_t ms) {
        ui_->AdvanceClock(ms);
        Pump();
    }

    std::vector<Fired> Named(const char *name) {
        std::vector<Fired> found;
        for (const Fired &fired : WindowNotifications())
            if (fired.name == name)
                found.push_back(fired);
        return found;
    }
    static SIZE Client(HWND hwnd) {
        RECT rect{};
        GetClientRect(hwnd, &rect);
        return SIZE{rect.right, rect.bottom};
    }
    static RECT Outer(HWND hwnd) {
        RECT rect{};
        GetWindowRect(hwnd, &rect);
        return rect;
    }
    size_t CountCalls(const std::string &call) {
        size_t count = 0;
        for (const std::string &c : Calls())
            count += c == call;
        return count;
    }

    WebBrowserOps table_{};
    std::vector<std::string> boxes_;
};

TEST_F(SkinWindowTest, ConfigurationGivesTitleFrameLimitsAndAspectRatio) {
    struct Row {
        const char *json;
        int32_t minWidth, minHeight, maxWidth, maxHeight;
        double aspect;
        uint32_t frame;
        bool customFrame;
    };
    const Row rows[] = {
        {"{}", 600, 400, 0, 0, 0, NATIVEUI_FRAME_NORMAL, false},
        {R"({"minWidth": 0, "minHeight": 1, "maxWidth": 300, "maxHeight": 500})", 1, 1, 300, 500, 0,
         NATIVEUI_FRAME_NORMAL, false},
        {R"({"maxWidth": 300, "maxHeight": 100})", 600, 400, 600, 400, 0, NATIVEUI_FRAME_NORMAL, false},
        {R"({"aspectRatio": {"width": 16, "height": 0}})", 600, 400, 0, 0, 16, NATIVEUI_FRAME_NORMAL, false},
        {R"({"aspectRatio": {"width": 16}})", 600, 400, 0, 0, 0, NATIVEUI_FRAME_NORMAL, false},
        {R"({"aspectRatio": 1.5, "windowFrame": "Resizable"})", 600, 400, 0, 0, 1.5,
         NATIVEUI_FRAME_NORMAL | NATIVEUI_FRAME_RESIZABLE, false},
        {R"({"windowFrame": {"style": "Borderless", "resizable": true}})", 600, 400, 0, 0, 0,
         NATIVEUI_FRAME_BORDERLESS | NATIVEUI_FRAME_RESIZABLE, true},
        {R"({"windowFrame": "NoSuchStyle"})", 600, 400, 0, 0, 0, NATIVEUI_FRAME_NORMAL, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.json);
        SkinWindow *window = Open(row.json);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(window->settings.minWidth, row.minWidth);
        EXPECT_EQ(window->settings.minHeight, row.minHeight);
        EXPECT_EQ(window->settings.maxWidth, row.maxWidth);
        EXPECT_EQ(window->settings.maxHeight, row.maxHeight);
        EXPECT_DOUBLE_EQ(window->settings.aspectRatio, row.aspect);
        EXPECT_EQ(NativeUI_GetFrameStyle(window->hwnd) | (NativeUI_IsResizable(window->hwnd) ? 4u : 0u), row.frame);
        EXPECT_EQ(window->settings.customFrame, row.customFrame);
    }
    // The defaults: a 600 x 400 client titled by the key "Host", a 30 s load timeout, hidden until shown.
    SkinWindow *window = Open("{}");
    EXPECT_EQ(NativeUI_GetWindowText(window->hwnd), "Host");
    EXPECT_EQ(Client(window->hwnd).cx, 600);
    EXPECT_EQ(Client(window->hwnd).cy, 400);
    EXPECT_EQ(SkinWindow_GetConfigString(window, "loadTimeout", ""), "30");
    EXPECT_EQ(SkinWindow_GetConfigString(window, "CEF.webSecurity", ""), "true");
    EXPECT_FALSE(IsWindowVisible(window->hwnd));
    EXPECT_EQ(CountCalls("Embed"), 9u);
}

TEST_F(SkinWindowTest, IdentityValueAndClassNameAnswerAnotherInstance) {
    // zlib's CRC-32 of "KESTRANE HOST" is 0x47560554; the value is stored with its bytes reversed.
    EXPECT_EQ(SkinWindow_IdentityOf("Kestrane Host"), 0x54055647u);
    EXPECT_EQ(SkinWindow_IdentityOf("kestrane HOST"), 0x54055647u);
    EXPECT_NE(SkinWindow_IdentityOf("Other Host"), 0x54055647u);
    const std::string &name = SkinWindow_GetClassName();
    ASSERT_EQ(name.size(), 32 + strlen(SKINWINDOW_CLASS_SUFFIX));
    EXPECT_EQ(name.substr(32), "_XJQSkinWindow");

    SkinWindow *window = Open("{}");
    EXPECT_EQ((uint32_t)SendMessageW(window->hwnd, SKINWINDOW_MSG_IDENTITY, 0, 0), 0x54055647u);
    EXPECT_EQ(SendMessageW(window->hwnd, SKINWINDOW_MSG_ISHIDDEN, 0, 0), 0);
}

TEST_F(SkinWindowTest, SpriteSheetIsDecodedAndABadOneIsIgnored) {
    const std::filesystem::path skin = folder_ / "skin";
    std::filesystem::create_directories(skin);
    std::filesystem::copy_file(std::filesystem::path(XJQ_TEST_DATA_DIR) / "image" / "known.png", skin / "sprites.png");
    xjqtest::WriteText(skin / "broken.png", "not an image");
    ASSERT_TRUE(SkinFile_LoadStore(skin.c_str()));
    struct Row {
        const char *name;
        bool decoded;
        const char *logged;
    };
    const Row rows[] = {
        {"sprites.png", true, nullptr},
        {"broken.png", false, "Unable to read sprite sheet (broken.png)"},
        {"missing.png", false, "Unable to open sprite sheet (missing.png)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SkinWindow *window = Open(std::string(R"({"spriteSheet": ")") + row.name + "\"}");
        ASSERT_NE(window, nullptr); // the window opens either way
        int32_t width = 0, height = 0;
        EXPECT_EQ(Image_GetSize(window->spriteSheet, &width, &height), row.decoded);
        if (row.decoded) {
            EXPECT_EQ(width, 3);
            EXPECT_EQ(height, 2);
        }
        const std::string log = TakeLog();
        if (row.logged != nullptr) {
            EXPECT_NE(log.find(row.logged), std::string::npos) << log;
        }
    }
    SkinFile_UnloadStore();
}

TEST_F(SkinWindowTest, OpenWindowNotificationShowsTheWindow) {
    SkinWindow *window = Open("{}");
    NotificationCenter_FireAfterDelayWithJSON("SkinApp", "OpenWindow", SkinApp_GetInstanceId().c_str(), 0,
                                              "{\"skinWindow\": \"%s\"}", SkinWindow_GetInstanceId(window));
    Pump();
    EXPECT_TRUE(IsWindowVisible(window->hwnd));
    // The page did not ask for it: the Show that the script-side change fired carries false.
    ASSERT_EQ(Named("Show").size(), 1u);
    EXPECT_FALSE(Named("Show")[0].frameNotification);
    EXPECT_TRUE(SkinWindow_GetFrameNotification(window));
}

TEST_F(SkinWindowTest, LoadTimeoutEndsOnlyAnInvisibleMainWindowBeforeItsPageLoaded) {
    struct Row {
        const char *what;
        const char *json;
        bool second, visible, loaded;
        bool ends;
        int32_t stored; // an exit code stored before (a workflow's), which stays
    };
    const Row rows[] = {
        {"main window", R"({"loadTimeout": 5})", false, false, false, true, 0},
        {"main window after a code of its own", R"({"loadTimeout": 5})", false, false, false, true, 3},
        {"visible main window", R"({"loadTimeout": 5})", false, true, false, false, 0},
        {"loaded page", R"({"loadTimeout": 5})", false, false, true, false, 0},
        {"timeout off", R"({"loadTimeout": 0})", false, false, false, false, 0},
        {"other window after navigating", R"({"loadTimeout": 5})", true, false, false, false, 0},
    };
    // "LoadTimeout" as "<target> <loadTimeout>".
    static std::vector<std::string> timeouts;
    const NotificationObserver record = [](void *, const char *, const char *, const char *target, Dictionary *info) {
        int64_t seconds = 0;
        Dictionary_GetInt64ByKey(info, "loadTimeout", &seconds);
        timeouts.push_back(std::string(target) + " " + std::to_string(seconds));
        return true;
    };
    NotificationCenter_AddObserver("SkinWindow", "LoadTimeout", nullptr, record);
    ASSERT_TRUE(SkinApp_Start("1.0"));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        boxes_.clear();
        timeouts.clear();
        Core_SetExitCode(row.stored);
        // Each row opens on a whole second: the window counts in seconds as doubles, where 20.001 - 15.001 is above 5.
        ui_->AdvanceClock(1000 - GetTickCount64() % 1000);
        SkinWindow *main = Open(row.json);
        SkinWindow *other = row.second ? Open(row.json) : nullptr;
        SkinWindow *window = row.second ? other : main;
        if (row.second)
            SkinWindow_Show(main); // the main window is not what this row is about
        if (row.visible)
            SkinWindow_Show(window);
        SkinWindow_SetLoaded(window, row.loaded);
        SkinApp_Tick();
        ASSERT_EQ(window->state, SKINWINDOW_STATE_NAVIGATED);
        Advance(5000);
        SkinApp_Tick();
        EXPECT_EQ(window->state, SKINWINDOW_STATE_NAVIGATED); // not above the timeout yet
        Advance(1);
        SkinApp_Tick();
        EXPECT_EQ(window->state, row.ends ? SKINWINDOW_STATE_UNEMBEDDING : SKINWINDOW_STATE_NAVIGATED);
        EXPECT_EQ(boxes_, row.ends ? std::vector<std::string>{"Host_WindowLoadTimeout"} : std::vector<std::string>{});
        // A window that never loaded fails the run: the exit code, and the notification that tells the host why.
        EXPECT_EQ(Core_GetExitCode(), row.stored != 0 ? row.stored : row.ends ? 1 : 0);
        EXPECT_EQ(timeouts, row.ends ? std::vector<std::string>{SkinWindow_GetInstanceId(window) + std::string(" 5")}
                                     : std::vector<std::string>{});
        // Close everything for the next row.
        SkinApp_ForEachWindow(nullptr, [](void *, SkinWindow *open) {
            SkinWindow_SetCanClose(open, true);
            return true;
        });
        SkinApp_CloseAllWindows();
        Pump();
        for (int tick = 0; tick < 6 && SkinApp_CountWindows() > 0; tick++)
            SkinApp_Tick();
        ASSERT_EQ(SkinApp_CountWindows(), 0u);
        SkinApp_Shutdown();
        SkinApp_Init();
        ASSERT_TRUE(SkinApp_Start("1.0"));
    }
    NotificationCenter_RemoveObserver("SkinWindow", "LoadTimeout", nullptr, record);
    EXPECT_NE(TakeLog().find("Timeout waiting for window to load"), std::string::npos);
}

TEST_F(SkinWindowTest, WindowWithoutWebViewIsDroppedAfterItsLoadTimeout) {
    WebBrowser_Shutdown();
    ASSERT_TRUE(SkinApp_Start("1.0"));
    SkinWindow *kept = Open(R"({"loadTimeout": 0})");
    SkinWindow *dropped = Open(R"({"loadTimeout": 2})");
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(dropped, nullptr);
    EXPECT_FALSE(kept->hwnd); // no native window without a web view
    EXPECT_TRUE(SkinApp_Tick());
    ui_->AdvanceClock(2001);
    EXPECT_TRUE(SkinApp_Tick());
    EXPECT_EQ(dropped->state, SKINWINDOW_STATE_CLOSED);
    EXPECT_EQ(boxes_, std::vector<std::string>{"Host_WindowLoadTimeout"});
    EXPECT_EQ(Core_GetExitCode(), 1);
    EXPECT_TRUE(SkinApp_Tick());
    EXPECT_EQ(SkinApp_CountWindows(), 1u);
    ui_->AdvanceClock(60000);
    EXPECT_TRUE(SkinApp_Tick());
    EXPECT_EQ(SkinApp_CountWindows(), 1u);
    EXPECT_EQ(kept->state, SKINWINDOW_STATE_CREATED);
}

TEST_F(SkinWindowTest, TwoWindowsClosingOnConsecutiveTicksEndThePhaseMachine) {
    ASSERT_TRUE(SkinApp_Start("1.0"));
    SkinWindow *first = Open("{}");
    SkinWindow *second = Open("{}");
    ASSERT_TRUE(SkinApp_Tick());
    ASSERT_EQ(first->state, SKINWINDOW_STATE_NAVIGATED);
    SkinApp_RequestCloseAll(true);
    ASSERT_TRUE(SkinApp_Tick()); // the request posts the close of every window
    Pump();
    EXPECT_FALSE(IsWindow(first->hwnd));
    EXPECT_FALSE(IsWindow(second->hwnd));
    EXPECT_EQ(CountCalls("Unembed"), 2u);
    EXPECT_TRUE(SkinApp_Tick()); // both see their web view gone
    EXPECT_EQ(SkinApp_CountWindows(), 2u);
    EXPECT_TRUE(SkinApp_Tick()); // one is dropped
    EXPECT_EQ(SkinApp_CountWindows(), 1u);
    EXPECT_EQ(SkinApp_GetPhase(), SKINAPP_PHASE_RUNNING);
    EXPECT_TRUE(SkinApp_Tick()); // the other, and the end
    EXPECT_EQ(SkinApp_GetPhase(), SKINAPP_PHASE_ENDED);
    EXPECT_FALSE(SkinApp_Tick());
    EXPECT_EQ(CountCalls("ReleaseBrowser"), 2u);
}

TEST_F(SkinWindowTest, PageVetoesCloseOnlyAfterItLoaded) {
    SkinWindow *window = Open("{}");
    HWND hwnd = window->hwnd;
    // Not loaded: the close goes through although canClose is false.
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_TRUE(Named("Close").empty());
    EXPECT_EQ(window->state, SKINWINDOW_STATE_UNEMBEDDING);

    window = Open("{}");
    hwnd = window->hwnd;
    SkinWindow_SetLoaded(window, true);
    SendMessageW(hwnd, WM_CLOSE, 0, 0); // the user's close
    SkinWindow_Close(window);           // a script's
    Pump();
    EXPECT_TRUE(IsWindow(hwnd));
    const std::vector<Fired> closes = Named("Close");
    ASSERT_EQ(closes.size(), 2u);
    EXPECT_TRUE(closes[0].frameNotification);
    EXPECT_FALSE(closes[1].frameNotification);
    SkinWindow_SetCanClose(window, true);
    SkinWindow_Close(window);
    Pump();
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(SkinWindowTest, CloseWaitsForScriptObjectsAndGivesUpAfterThirtySecondsWithOneWarning) {
    SkinWindow *window = Open("{}");
    const HWND hwnd = window->hwnd;
    // The page names no id: the registry makes one, and the object still belongs to the window.
    std::string id;
    ASSERT_TRUE(Interop_NewInstance("Test.Object", &id, window, window, SkinWindow_InteropRoute));
    EXPECT_EQ(Interop_CountOwnerInstances(window), 1);
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    for (int step = 0; step < 119; step++)
        Advance(250);
    EXPECT_TRUE(IsWindow(hwnd)); // 29.75 s: still waiting
    for (int step = 0; step < 8 && IsWindow(hwnd); step++)
        Advance(250);
    EXPECT_FALSE(IsWindow(hwnd));
    const std::string log = TakeLog();
    const std::string line = "WARNING - 1 native instance(s) leaked";
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(log.find(line, at + 1), std::string::npos);
}

// The end of the run (the console's close-all: a signal) closes every window whatever its page says: the veto that
// holds against the user's close does not hold against it, and what the page has not let go of within two seconds
// goes with the window, without being called leaked. The user's close of a window waits as before.
TEST_F(SkinWindowTest, TheEndOfTheRunClosesPastThePagesVetoAndWaitsTwoSecondsAtMost) {
    ASSERT_TRUE(SkinApp_Start("1.0"));
    SkinWindow *vetoing = Open("{}");
    SkinWindow *holding = Open("{}");
    ASSERT_TRUE(SkinApp_Tick());
    SkinWindow_SetLoaded(vetoing, true);
    SkinWindow_SetLoaded(holding, true);
    SkinWindow_SetCanClose(holding, true);
    std::string id;
    ASSERT_TRUE(Interop_NewInstance("Test.Object", &id, holding, holding, SkinWindow_InteropRoute));
    const HWND vetoingWindow = vetoing->hwnd, holdingWindow = holding->hwnd;
    SendMessageW(vetoingWindow, WM_CLOSE, 0, 0); // the user's close: the page says no
    Pump();
    EXPECT_TRUE(IsWindow(vetoingWindow));
    EXPECT_EQ(Named("Close").size(), 1u);
    EXPECT_FALSE(SkinApp_IsClosingForGood());

    SkinApp_RequestCloseAll(true);
    ASSERT_TRUE(SkinApp_Tick());
    Pump();
    EXPECT_TRUE(SkinApp_IsClosingForGood());
    EXPECT_FALSE(IsWindow(vetoingWindow));
    EXPECT_EQ(Named("Close").size(), 1u); // the page was not asked again
    EXPECT_TRUE(IsWindow(holdingWindow)); // its page has not let go of its object
    for (int step = 0; step < 7; step++)
        Advance(250);
    EXPECT_TRUE(IsWindow(holdingWindow)); // 1.75 s
    for (int step = 0; step < 4 && IsWindow(holdingWindow); step++)
        Advance(250);
    EXPECT_FALSE(IsWindow(holdingWindow));
    EXPECT_FALSE(Interop_HasInstance(id.c_str()));
    const std::string log = TakeLog();
    EXPECT_NE(log.find("The page did not leave within 2 seconds as the run ends"), std::string::npos) << log;
    EXPECT_EQ(log.find("leaked"), std::string::npos) << log;
}

// The engine's word that a page does not answer is logged with its address; a close of its window then waits for
// nothing the page holds (the page cannot let go of it), also when the word comes while the close waits. A page that
// answers again is waited for as any.
TEST_F(SkinWindowTest, APageThatDoesNotAnswerIsNamedAndNotWaitedFor) {
    const struct {
        const char *name;
        bool answersAgain;
        bool wordDuringTheClose;
    } rows[] = {{"before the close", false, false}, {"during the close", false, true}, {"answers again", true, false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        SkinWindow *window = Open("{}");
        SkinWindow_SetLoaded(window, true);
        SkinWindow_SetCanClose(window, true);
        std::string id;
        ASSERT_TRUE(Interop_NewInstance("Test.Object", &id, window, window, SkinWindow_InteropRoute));
        const HWND hwnd = window->hwnd;
        const char *page = "https://user:secret@example.test/index.html";
        if (!row.wordDuringTheClose)
            SkinWindow_OnPageResponsive(window, false, page);
        if (row.answersAgain)
            SkinWindow_OnPageResponsive(window, true, page);
        SendMessageW(hwnd, WM_CLOSE, 0, 0);
        Pump();
        if (row.wordDuringTheClose) {
            Advance(250);
            EXPECT_TRUE(IsWindow(hwnd));
            SkinWindow_OnPageResponsive(window, false, page);
            Pump();
        }
        EXPECT_EQ(IsWindow(hwnd), row.answersAgain);
        EXPECT_EQ(Interop_HasInstance(id.c_str()), row.answersAgain);
        const std::string log = TakeLog();
        EXPECT_NE(log.find("WARNING - The page does not answer: its web process is busy or stopped "
                           "(https://user:***@example.test/index.html)"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("secret"), std::string::npos) << log;
        EXPECT_EQ(log.find("The page answers again") != std::string::npos, row.answersAgain) << log;
        EXPECT_EQ(log.find("leaked"), std::string::npos) << log;
        if (row.answersAgain) {
            Interop_RemoveOwnerInstances(window);
            Advance(250);
            EXPECT_FALSE(IsWindow(hwnd));
        }
    }
}

TEST_F(SkinWindowTest, ScriptObjectsWithoutPageGivenIdGoWithTheirWindow) {
    SkinWindow *window = Open("{}");
    std::string made, named = "page-named-1";
    ASSERT_TRUE(Interop_NewInstance("Test.Object", &made, window, window, SkinWindow_InteropRoute));
    ASSERT_TRUE(Interop_NewInstance("Test.Object", &named, window, window, SkinWindow_InteropRoute));
    EXPECT_EQ(Interop_CountOwnerInstances(window), 2);
    // Once the objects are gone the close goes through at once.
    SkinWindow_RecoverFromPageFailure(window);
    EXPECT_FALSE(Interop_HasInstance(made.c_str()));
    EXPECT_FALSE(Interop_HasInstance(named.c_str()));
    EXPECT_EQ(xjqtest::TestObject::released, 2);
    const HWND hwnd = window->hwnd;
    SkinWindow_Close(window);
    Pump();
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(SkinWindowTest, DispatchOfAStallingCallbackIsLogged) {
    table_.dispatchInteropCallback = [](WebBrowserInstance *, const char *, const char *) {
        static_cast<HeadlessUI *>(UIDriver_Get())->AdvanceClock(1000);
        return true;
    };
    SkinWindow *window = Open("{}");
    EXPECT_TRUE(SkinWindow_DispatchInteropCallback(window, "0123456789abcdef0123456789abcdef-too-long", "{}"));
    EXPECT_NE(TakeLog().find("One of the javascript callbacks is stalling the ui thread "
                             "(0123456789abcdef0123456789abcdef-to) ({})"),
              std::string::npos);
}

TEST_F(SkinWindowTest, CanFlagsSwallowSystemCommands) {
    struct Row {
        const char *what;
        void (*forbid)(SkinWindow *, bool);
        WPARAM command;
        bool maximizeFirst;
        const char *notification;
    };
    const Row rows[] = {
        {"minimise", SkinWindow_SetCanMinimize, SC_MINIMIZE, false, "Minimize"},
        {"maximise", SkinWindow_SetCanMaximize, SC_MAXIMIZE, false, "Maximize"},
        {"restore", SkinWindow_SetCanRestore, SC_RESTORE, true, "Restore"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        for (bool allowed : {false, true}) {
            SkinWindow *window = Open("{}");
            SkinWindow_Show(window);
            Pump();
            if (row.maximizeFirst)
                ShowWindow(window->hwnd, SW_MAXIMIZE);
            const bool wasZoomed = IsZoomed(window->hwnd), wasIconic = IsIconic(window->hwnd);
            row.forbid(window, allowed);
            WindowNotifications().clear();
            SendMessageW(window->hwnd, WM_SYSCOMMAND, row.command, 0);
            Pump();
            EXPECT_EQ(Named(row.notification).size(), allowed ? 1u : 0u);
            const bool changed = IsZoomed(window->hwnd) != wasZoomed || IsIconic(window->hwnd) != wasIconic;
            EXPECT_EQ(changed, allowed);
            if (allowed) {
                EXPECT_TRUE(Named(row.notification)[0].frameNotification);
            }
        }
    }
}

TEST_F(SkinWindowTest, MinimiseToNotificationAreaAndRestoreFromIt) {
    SkinWindow *window = Open(R"({"useNotificationArea": true, "minimizeToNotificationArea": true})");
    SkinWindow_Show(window);
    ASSERT_TRUE(SkinApp_Start("1.0"));
    SkinApp_Tick(); // navigated: the icon answers from now on
    Pump();
    ASSERT_EQ(ui_->NotifyIcons().size(), 1u);
    EXPECT_EQ(ui_->NotifyIcons()[0].callbackMessage, SKINWINDOW_MSG_NOTIFYICON);

    SendMessageW(window->hwnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    Pump();
    EXPECT_FALSE(IsWindowVisible(window->hwnd));
    EXPECT_FALSE(IsIconic(window->hwnd));
    EXPECT_EQ(SendMessageW(window->hwnd, SKINWINDOW_MSG_ISHIDDEN, 0, 0), 1);
    EXPECT_EQ(Named("Minimize").size(), 1u);

    SendMessageW(window->hwnd, SKINWINDOW_MSG_NOTIFYICON, SKINWINDOW_NOTIFYICON_ID, WM_LBUTTONDBLCLK);
    Pump();
    EXPECT_TRUE(IsWindowVisible(window->hwnd));
    EXPECT_EQ(SendMessageW(window->hwnd, SKINWINDOW_MSG_ISHIDDEN, 0, 0), 0);
    EXPECT_EQ(Named("Restore").size(), 1u);

    // A later instance's activation brings it back the same way.
    SendMessageW(window->hwnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(SkinWindow_Activate(window));
    EXPECT_TRUE(IsWindowVisible(window->hwnd));

    // The icon goes with the window.
    DestroyWindow(window->hwnd);
    EXPECT_TRUE(ui_->NotifyIcons().empty());
}

TEST_F(SkinWindowTest, AspectRatioDecidesTheFollowingEdgeWhileSizing) {
    // A frameless 16:9 window: the outer rectangle is the client.
    SkinWindow *window = Open(R"({"windowFrame": "Borderless", "minWidth": 160, "minHeight": 90,
                                  "maxWidth": 1600, "maxHeight": 900, "aspectRatio": {"width": 16, "height": 9}})");
    struct Row {
        const char *what;
        int edge;
        POINT cursor;
        RECT proposed;
        RECT expected;
    };
    const Row rows[] = {
        {"right edge, cursor low: bottom follows", WMSZ_RIGHT, {500, 300}, {0, 0, 480, 100}, {0, 0, 480, 270}},
        {"left edge, cursor high: top follows", WMSZ_LEFT, {0, 10}, {0, 0, 320, 100}, {0, -80, 320, 100}},
        {"bottom edge, right half: right edge follows", WMSZ_BOTTOM, {300, 180}, {0, 0, 320, 180}, {0, 0, 320, 180}},
        {"bottom edge, right half, taller", WMSZ_BOTTOM, {300, 360}, {0, 0, 320, 360}, {0, 0, 640, 360}},
        {"bottom edge, left half: left edge follows", WMSZ_BOTTOM, {10, 360}, {0, 0, 320, 360}, {-320, 0, 320, 360}},
        {"top-right corner: right edge", WMSZ_TOPRIGHT, {0, 0}, {0, 0, 100, 180}, {0, 0, 320, 180}},
        {"bottom-left corner: left edge", WMSZ_BOTTOMLEFT, {0, 0}, {0, 0, 100, 180}, {-220, 0, 100, 180}},
        {"follower held at the minimum", WMSZ_RIGHT, {500, 300}, {0, 0, 100, 50}, {0, 0, 100, 90}},
        {"follower held at the maximum", WMSZ_TOPRIGHT, {0, 0}, {0, 0, 100, 2000}, {0, 0, 1600, 2000}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        SetCursorPos(row.cursor.x, row.cursor.y);
        RECT rect = row.proposed;
        EXPECT_EQ(SendMessageW(window->hwnd, WM_SIZING, (WPARAM)row.edge, (LPARAM)&rect), 1);
        EXPECT_EQ(rect.left, row.expected.left);
        EXPECT_EQ(rect.top, row.expected.top);
        EXPECT_EQ(rect.right, row.expected.right);
        EXPECT_EQ(rect.bottom, row.expected.bottom);
    }
    // Without a ratio the proposal stands.
    window->settings.aspectRatio = 0;
    RECT rect{0, 0, 321, 123};
    EXPECT_EQ(SendMessageW(window->hwnd, WM_SIZING, WMSZ_RIGHT, (LPARAM)&rect), 0);
    EXPECT_EQ(rect.bottom, 123);

    // The limits bound every size change of the system.
    MINMAXINFO info{};
    info.ptMaxTrackSize = POINT{32767, 32767};
    SendMessageW(window->hwnd, WM_GETMINMAXINFO, 0, (LPARAM)&info);
    EXPECT_EQ(info.ptMinTrackSize.x, 160);
    EXPECT_EQ(info.ptMinTrackSize.y, 90);
    EXPECT_EQ(info.ptMaxTrackSize.x, 1600);
    EXPECT_EQ(info.ptMaxTrackSize.y, 900);
}

TEST_F(SkinWindowTest, DragResizeKeepsLimitsAndRatio) {
    SkinWindow *window = Open(R"({"windowFrame": "Borderless", "minWidth": 320, "minHeight": 180,
                                  "maxWidth": 960, "aspectRatio": 1.7777777777777777, "visible": true})");
    NativeUI_SetWindowPosition(window->hwnd, 100, 100);
    SetCursorPos(420, 280); // the bottom-right corner of the client
    SkinWindow_BeginSize(window);
    EXPECT_EQ(GetCapture(), window->hwnd);
    struct Row {
        POINT cursor;
        int width, height;
    };
    const Row rows[] = {
        {{740, 280}, 640, 360},  // wider: the height follows
        {{2000, 500}, 960, 540}, // past the maximum width: the height follows the held width
        {{10, 10}, 320, 180},    // below the minimum
    };
    for (const Row &row : rows) {
        SetCursorPos(row.cursor.x, row.cursor.y);
        WindowNotifications().clear();
        POINT client = row.cursor;
        ScreenToClient(window->hwnd, &client);
        SendMessageW(window->hwnd, WM_MOUSEMOVE, 1, MAKELPARAM(client.x, client.y));
        Pump();
        EXPECT_EQ(Client(window->hwnd).cx, row.width);
        EXPECT_EQ(Client(window->hwnd).cy, row.height);
        ASSERT_FALSE(Named("Size").empty());
        EXPECT_EQ(Named("Size").back().a, row.width);
        EXPECT_EQ(Named("Size").back().b, row.height);
    }
    SendMessageW(window->hwnd, WM_LBUTTONUP, 0, 0);
    EXPECT_FALSE(window->drag.kind == SkinWindowDrag_Size);
    EXPECT_FALSE(GetCapture() == window->hwnd);
}

TEST_F(SkinWindowTest, ScriptSizeReportsFalseUntilItsChangeIsDone) {
    SkinWindow *window = Open(R"({"windowFrame": {"style": "Normal", "resizable": true}, "visible": true})");
    Pump();
    WindowNotifications().clear();
    EXPECT_FALSE(SkinWindow_SetSize(window, -1, 100));
    EXPECT_TRUE(SkinWindow_SetSize(window, 100, 900)); // the width is raised to the minimum
    Pump();
    ASSERT_EQ(Named("Size").size(), 1u);
    EXPECT_FALSE(Named("Size")[0].frameNotification);
    EXPECT_EQ(Named("Size")[0].a, 600);
    EXPECT_EQ(Named("Size")[0].b, 900);
    // The user's resize afterwards.
    RECT client{};
    GetClientRect(window->hwnd, &client);
    POINT origin{0, 0};
    ClientToScreen(window->hwnd, &origin);
    UIDriver_ClientMoved(window->hwnd, RECT{origin.x, origin.y, origin.x + 700, origin.y + 500});
    Pump();
    ASSERT_EQ(Named("Size").size(), 2u);
    EXPECT_TRUE(Named("Size")[1].frameNotification);
    EXPECT_EQ(Named("Size")[1].a, 700);
}

// One drag at a time: a resize begun during a move ends the move first (its EndMove is told), and the release then
// ends the resize, so that no drag is left running without a button held.
TEST_F(SkinWindowTest, ADragBegunDuringAnotherEndsThatOneFirst) {
    SkinWindow *window = Open(R"({"windowFrame": {"style": "Normal", "resizable": true}, "visible": true})");
    Pump();
    WindowNotifications().clear();
    SkinWindow_BeginMove(window);
    SkinWindow_BeginSize(window);
    EXPECT_EQ(Named("EndMove").size(), 1u);
    EXPECT_EQ(window->drag.kind, SkinWindowDrag_Size);
    SendMessageW(window->hwnd, WM_LBUTTONUP, 0, 0);
    EXPECT_EQ(window->drag.kind, SkinWindowDrag_None);
    SkinWindow_BeginMove(window); // and a move after a resize
    SkinWindow_BeginMove(window); // a move begun again restarts without an end
    EXPECT_EQ(Named("EndMove").size(), 1u);
    EXPECT_EQ(Named("BeginMove").size(), 3u);
    SendMessageW(window->hwnd, WM_LBUTTONUP, 0, 0);
    EXPECT_EQ(window->drag.kind, SkinWindowDrag_None);
    EXPECT_EQ(Named("EndMove").size(), 2u);
}

TEST_F(SkinWindowTest, DragMoveFollowsTheCursorUnlessMovingIsForbidden) {
    SkinWindow *window = Open(R"({"visible": true})");
    NativeUI_SetWindowPosition(window->hwnd, 100, 100);
    for (bool canMove : {true, false}) {
        SCOPED_TRACE(canMove);
        SkinWindow_SetCanMove(window, canMove);
        const RECT before = Outer(window->hwnd);
        Pump();
        WindowNotifications().clear();
        SetCursorPos(before.left + 50, before.top + 10);
        SkinWindow_BeginMove(window);
        SetCursorPos(before.left + 250, before.top + 110);
        POINT client{before.left + 250, before.top + 110};
        ScreenToClient(window->hwnd, &client);
        SendMessageW(window->hwnd, WM_MOUSEMOVE, 1, MAKELPARAM(client.x, client.y));
        SendMessageW(window->hwnd, WM_LBUTTONUP, 0, MAKELPARAM(client.x, client.y));
        Pump();
        EXPECT_FALSE(window->drag.kind == SkinWindowDrag_Move);
        const RECT after = Outer(window->hwnd);
        EXPECT_EQ(after.left, canMove ? before.left + 200 : before.left);
        EXPECT_EQ(after.top, canMove ? before.top + 100 : before.top);
        EXPECT_EQ(Named("BeginMove").size(), 1u);
        EXPECT_EQ(Named("EndMove").size(), 1u);
        EXPECT_EQ(Named("Move").size(), canMove ? 1u : 0u);
        if (canMove) {
            EXPECT_EQ(Named("Move")[0].a, after.left);
            EXPECT_TRUE(Named("Move")[0].frameNotification);
        }
    }
    // A move the system proposes is vetoed as well.
    const RECT before = Outer(window->hwnd);
    SetWindowPos(window->hwnd, HWND(), 10, 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    EXPECT_EQ(Outer(window->hwnd).left, before.left);
    SkinWindow_SetCanMove(window, true);
    Pump();
    WindowNotifications().clear();
    SetWindowPos(window->hwnd, HWND(), 10, 10, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    Pump();
    EXPECT_EQ(Outer(window->hwnd).left, 10);
    ASSERT_EQ(Named("Move").size(), 1u);
    EXPECT_EQ(Named("Move")[0].a, 10);
}

TEST_F(SkinWindowTest, MaximisedWindowDraggedPopsOutUnderTheCursor) {
    struct Row {
        int cursorX;
        int expectedLeft; // with w the normal outer width
    };
    SkinWindow *window = Open(R"({"visible": true})");
    const RECT normal = Outer(window->hwnd);
    const int w = normal.right - normal.left;
    const Row rows[] = {
        {1000, 1000 - w / 2}, // centred under the cursor
        {100, 0},             // held at the work area's left edge
        {1900, 1920 - w},     // held at its right edge
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.cursorX);
        ShowWindow(window->hwnd, SW_MAXIMIZE);
        ASSERT_TRUE(IsZoomed(window->hwnd));
        WindowNotifications().clear();
        SetCursorPos(row.cursorX, 10);
        SkinWindow_BeginMove(window);
        EXPECT_FALSE(IsZoomed(window->hwnd));
        const RECT popped = Outer(window->hwnd);
        EXPECT_EQ(popped.left, row.expectedLeft);
        EXPECT_EQ(popped.top, 0);
        EXPECT_EQ(popped.right - popped.left, w);
        EXPECT_EQ(Named("Restore").size(), 1u);
        SendMessageW(window->hwnd, WM_CAPTURECHANGED, 0, 0);
        SetCursorPos(-500, -500); // outside: the drag is cancelled
        SendMessageW(window->hwnd, WM_CAPTURECHANGED, 0, 0);
        EXPECT_FALSE(window->drag.kind == SkinWindowDrag_Move);
    }
}

TEST_F(SkinWindowTest, CentresOnItsOwnMonitor) {
    // A second monitor to the right of the first, smaller, and not at the virtual screen's corner.
    ui_->SetMonitors({kPrimaryMonitor, UIMonitor{{1920, 200, 3200, 1224}, {1920, 200, 3200, 1184}, 96, 100, false}});
    SkinWindow *window = Open(R"({"windowFrame": "Borderless", "minWidth": 600, "minHeight": 400})");
    NativeUI_SetWindowPosition(window->hwnd, 2000, 300);
    WindowNotifications().clear();
    ASSERT_TRUE(SkinWindow_Center(window));
    Pump();
    const RECT rect = Outer(window->hwnd);
    EXPECT_EQ(rect.left, 1920 + (1280 - 600) / 2);
    EXPECT_EQ(rect.top, 200 + (1024 - 400) / 2);
    ASSERT_FALSE(Named("Move").empty());
    EXPECT_EQ(Named("Move").back().a, 1920 + 340);
    EXPECT_EQ(Named("Move").back().b, 200 + 312);
}

TEST_F(SkinWindowTest, DpiChangeKeepsTheLogicalSizeAndIsDebounced) {
    ui_->SetMonitors({kPrimaryMonitor, UIMonitor{{1920, 0, 4800, 1620}, {1920, 0, 4800, 1560}, 144, 150, false}});
    SkinWindow *window = Open(R"({"windowFrame": "Borderless", "visible": true})");
    ASSERT_EQ(Client(window->hwnd).cx, 600);
    // The system moves the window onto the 150 % monitor with the rectangle it suggests.
    Calls().clear();
    const RECT suggested{2000, 100, 2600, 500};
    SendMessageW(window->hwnd, WM_DPICHANGED, MAKELPARAM(144, 144), (LPARAM)&suggested);
    EXPECT_EQ(Outer(window->hwnd).left, 2000);
    EXPECT_EQ(Client(window->hwnd).cx, 900);
    EXPECT_EQ(Client(window->hwnd).cy, 600);
    int32_t width = 0, height = 0;
    ASSERT_TRUE(SkinWindow_GetClientSize(window, &width, &height));
    EXPECT_EQ(width, 600);
    EXPECT_EQ(height, 400);
    EXPECT_EQ(CountCalls("SetDpi 144 144"), 1u);

    // A second change within 0.1 s is ignored; after it, one is taken.
    ui_->AdvanceClock(50);
    const RECT back{100, 100, 700, 500};
    SendMessageW(window->hwnd, WM_DPICHANGED, MAKELPARAM(96, 96), (LPARAM)&back);
    EXPECT_EQ(Outer(window->hwnd).left, 2000);
    EXPECT_EQ(CountCalls("SetDpi 96 96"), 0u);
    ui_->AdvanceClock(100);
    SendMessageW(window->hwnd, WM_DPICHANGED, MAKELPARAM(96, 96), (LPARAM)&back);
    EXPECT_EQ(Outer(window->hwnd).left, 100);
    EXPECT_EQ(Client(window->hwnd).cx, 600);
    EXPECT_EQ(CountCalls("SetDpi 96 96"), 1u);

    // The size the system asks for ahead of a change scales the client.
    SIZE scaled{};
    EXPECT_EQ(SendMessageW(window->hwnd, WM_GETDPISCALEDSIZE, 144, (LPARAM)&scaled), 1);
    EXPECT_EQ(scaled.cx, 900);
    EXPECT_EQ(scaled.cy, 600);
}

TEST_F(SkinWindowTest, KeysWithCtrlBecomeEditCommands) {
    SkinWindow *window = Open("{}");
    struct Row {
        WPARAM key;
        bool shift;
        const char *call;
    };
    const Row rows[] = {
        {'C', false, "SimulateCopy"},  {'X', false, "SimulateCut"},
        {'V', false, "SimulatePaste"}, {'Z', false, "SimulateUndo"},
        {'Y', false, "SimulateRedo"},  {'A', false, "SimulateSelectAll"},
        {'C', true, "SimulateCopy"},   {'B', false, "SimulateKeyDown 66 0 0 32"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.call);
        SendMessageW(window->hwnd, WM_KEYDOWN, 0x11, 0); // Ctrl
        if (row.shift)
            SendMessageW(window->hwnd, WM_KEYDOWN, 0x10, 0);
        Calls().clear();
        SendMessageW(window->hwnd, WM_KEYDOWN, row.key, 0);
        ASSERT_EQ(Calls().size(), 1u);
        EXPECT_EQ(Calls()[0].substr(0, strlen(row.call)), row.call);
        if (row.shift)
            SendMessageW(window->hwnd, WM_KEYUP, 0x10, 0);
        SendMessageW(window->hwnd, WM_KEYUP, 0x11, 0);
    }
    Calls().clear();
    SendMessageW(window->hwnd, WM_KEYDOWN, 'C', 1 << 24);
    EXPECT_EQ(Calls(), std::vector<std::string>{"SimulateKeyDown 67 0 1 0"});
    // A mouse move to the same point forwards nothing.
    Calls().clear();
    SendMessageW(window->hwnd, WM_MOUSEMOVE, 0, MAKELPARAM(5, 6));
    SendMessageW(window->hwnd, WM_MOUSEMOVE, 0, MAKELPARAM(5, 6));
    EXPECT_EQ(Calls(), std::vector<std::string>{"SimulateMouseMove 5 6 0 0"});
}

TEST_F(SkinWindowTest, PowerMessagesBecomeSleepWakeAndShutdownAnswers) {
    Open("{}");
    Open("{}");
    SkinWindow_BroadcastSleep(true);
    SkinWindow_BroadcastSleep(false);
    EXPECT_EQ(Named("Sleep").size(), 2u);
    EXPECT_EQ(Named("Wake").size(), 2u);
    // No workflow runs: the session may end, whether or not workflows ask to hold it off.
    EXPECT_TRUE(SkinWindow_BroadcastQueryEndSession(0));
    std::string log = TakeLog();
    EXPECT_NE(log.find("System shutdown detected (prevent 0)"), std::string::npos);
    EXPECT_EQ(log.find("No active tasks running"), std::string::npos);
    WorkflowApp_SetPreventSystemShutdown(true);
    EXPECT_TRUE(SkinWindow_BroadcastQueryEndSession(ENDSESSION_CLOSEAPP));
    log = TakeLog();
    EXPECT_NE(log.find("System shutdown detected (prevent 1)"), std::string::npos);
    EXPECT_NE(log.find("No active tasks running, shutting down"), std::string::npos);
    WorkflowApp_SetPreventSystemShutdown(false);
}

// The session manager's signals on a bus of the test's own (dbus-daemon), sent by a peer that owns logind's name
// (python3's Gio), after a stranger sent the same signal without it.
TEST_F(SkinWindowTest, LogindSignalsReachTheWindowsOnlyFromLogind) {
    if (system("command -v dbus-daemon >/dev/null 2>&1") != 0 ||
        system("/usr/bin/python3 -c 'import gi' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "dbus-daemon or python3-gi is missing";
    const std::string started =
        xjqtest::CommandOutput("dbus-daemon --session --fork --print-address=1 --print-pid=1 --nopidfile");
    const size_t newline = started.find('\n');
    ASSERT_NE(newline, std::string::npos) << started;
    const std::string address = started.substr(0, newline);
    const int daemon = atoi(started.c_str() + newline + 1);
    ASSERT_GT(daemon, 0);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    Open("{}");
    const bool watching = SkinWindow_WatchSystemPower();
    const std::string script = R"(import sys
from gi.repository import Gio, GLib
flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
def connect():
    return Gio.DBusConnection.new_for_address_sync(sys.argv[1], flags, None, None)
def emit(bus, name, value):
    bus.emit_signal(None, '/org/freedesktop/login1', 'org.freedesktop.login1.Manager', name,
                    GLib.Variant('(b)', (value,)))
stranger = connect()
emit(stranger, 'PrepareForSleep', True)
stranger.flush_sync(None)
logind = connect()
logind.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'RequestName',
                 GLib.Variant('(su)', ('org.freedesktop.login1', 4)), None, 0, -1, None)
for name, value in [('PrepareForSleep', True), ('PrepareForShutdown', True), ('PrepareForSleep', False)]:
    emit(logind, name, value)
logind.flush_sync(None)
)";
    std::ofstream(folder_ / "logind.py") << script;
    const int peer = system(("/usr/bin/python3 " + (folder_ / "logind.py").string() + " '" + address + "'").c_str());
    for (int round = 0; round < 500 && Named("Wake").empty(); round++) {
        while (g_main_context_iteration(nullptr, false)) {
        }
        Pump();
        usleep(10000);
    }
    SkinWindow_UnwatchSystemPower();
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    kill(daemon, SIGTERM);
    ASSERT_TRUE(watching);
    ASSERT_EQ(peer, 0);
    EXPECT_EQ(Named("Sleep").size(), 1u);
    EXPECT_EQ(Named("Wake").size(), 1u);
    // The shutdown came before the wake.
    EXPECT_NE(TakeLog().find("System shutdown detected"), std::string::npos);
}

} // namespace
