// CEFWebBrowser on the fake engine runtime with a stand-in client handler: the browser settings of a window
// configuration, and what each entry asks of the engine's browser host and frames.
#include "browser/cef/cefwebbrowser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser/cef/cefapp.h"
#include "browser/cef/cefruntime.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "support/centertest.h"
#include "support/fakecefharness.h"
#include "tests/plugins/fakecef.h"
#include "workflow/workflowapp.h"

namespace {

// The client handler's part the instance uses, over the browser the engine made.
struct StubHandler {
    // A reference the stub owns: the setter in kStubOps stores the pointer without adding one, and
    // the destroy entry gives it back.
    cef_browser_t *browser = nullptr;
    double scale = 1.0;
    bool disabled = false;
    bool developerTools = false;
    std::vector<std::string> dispatched;
};
// The handler made last, through which a test can see state that leaves no trace in the fake
// engine's call log. Null before the first create and again once that handler is destroyed.
StubHandler *gLastHandler = nullptr;

// Entries are matched to CefClientHandlerOps by position, so their order must follow that struct.
// The lambdas capture nothing, which lets them convert to plain function pointers; their state
// arrives through the void pointer.
const CefClientHandlerOps kStubOps = {
    [](CEFWebBrowser *, SkinWindow *) -> void * { return gLastHandler = new StubHandler(); },
    [](void *handler) {
        StubHandler *stub = static_cast<StubHandler *>(handler);
        CefRef_Release(stub->browser);
        // Destroying an older handler must not clear the pointer to a newer one.
        if (gLastHandler == stub)
            gLastHandler = nullptr;
        delete stub;
    },
    [](void *) -> cef_client_t * { return nullptr; },
    [](void *handler, cef_browser_t *browser) { static_cast<StubHandler *>(handler)->browser = browser; },
    [](void *handler) -> cef_browser_t * {
        cef_browser_t *browser = static_cast<StubHandler *>(handler)->browser;
        // The caller gets a reference of its own to release, so the one the stub holds survives
        // the call.
        CefRef_Add(browser);
        return browser;
    },
    [](void *handler, double scale) { static_cast<StubHandler *>(handler)->scale = scale; },
    [](void *handler) { return static_cast<StubHandler *>(handler)->scale; },
    [](void *handler, bool disabled) { static_cast<StubHandler *>(handler)->disabled = disabled; },
    [](void *handler) { return static_cast<StubHandler *>(handler)->disabled; },
    [](void *handler, bool show) { static_cast<StubHandler *>(handler)->developerTools = show; },
    [](void *handler, const char *id, const char *json) {
        static_cast<StubHandler *>(handler)->dispatched.push_back(std::string(id) + " " + json);
        return true;
    },
};

// A test calls Start with the command line it needs, usually then Embed, drives the instance
// through ops_, and compares Calls with the exact sequence the fake engine recorded.
class CefBrowserTest : public ::testing::Test, public xjqtest::FakeCefHarness {
protected:
    // The stub operations are installed before the engine starts and before an instance exists, so
    // the instance is created with them in place. The log is cleared last, which keeps startup
    // calls out of a test's expectations.
    void Start(const char *commandLine) {
        StartServices(commandLine, false);
        CEFWebBrowser_SetClientHandlerOps(&kStubOps);
        // A fatal failure inside StartEngine only leaves StartEngine; the macro makes Start return
        // as well, with ops_ and instance_ still null.
        ASSERT_NO_FATAL_FAILURE(StartEngine());
        ops_ = CEFWebBrowser_GetOps();
        instance_ = ops_->createBrowser();
        fakecef_clear_calls();
    }
    // Undoes Start in reverse. The handler holds an engine reference, so it and the instance go
    // before the engine stops. A null instance means Start ended early, and then ops_ is null too
    // and must not be used.
    void TearDown() override {
        if (instance_ != nullptr) {
            CEFWebBrowser_ReleaseHandler(reinterpret_cast<CEFWebBrowser *>(instance_));
            ops_->releaseBrowser(&instance_);
        }
        StopEngine();
        CEFWebBrowser_SetClientHandlerOps(nullptr);
        StopServices();
    }
    // Discards the create_browser record, so tests that check creation itself call ops_->embed
    // directly.
    void Embed(Dictionary *config = nullptr) {
        ASSERT_TRUE(ops_->embed(instance_, nullptr, config));
        fakecef_clear_calls();
    }
    // Reading also empties the log, so each call returns only what was recorded since the previous
    // one. The copy is taken before the clear.
    std::vector<std::string> Calls() {
        std::vector<std::string> calls = fakecef_calls();
        fakecef_clear_calls();
        return calls;
    }

    const WebBrowserOps *ops_ = nullptr;
    WebBrowserInstance *instance_ = nullptr;
};

TEST(CefBrowserSettings, WindowConfigurationKeys) {
    struct Row {
        const char *config;
        cef_state_t localStorage, databases, webgl;
    };
    // The rows fix defaults and precedence. Without keys, local storage and databases are disabled
    // while webgl stays at the engine's default. The spelling with enable wins over the short one:
    // enableWebGl false beats webGl true, and enableLocalStorage true beats localStorage false.
    const Row rows[] = {
        {"{}", STATE_DISABLED, STATE_DISABLED, STATE_DEFAULT},
        {R"({"cef": {"localStorage": true, "databases": true, "webGl": true}})", STATE_ENABLED, STATE_ENABLED,
         STATE_ENABLED},
        {R"({"cef": {"enableWebGl": false, "webGl": true}})", STATE_DISABLED, STATE_DISABLED, STATE_DISABLED},
        {R"({"cef": {"enableLocalStorage": true, "localStorage": false, "enableDatabases": false}})", STATE_ENABLED,
         STATE_DISABLED, STATE_DEFAULT},
    };
    for (const Row &row : rows) {
        Dictionary *config = Dictionary_Create();
        Json json;
        Json_Init(&json, config, true);
        ASSERT_TRUE(Json_ParseText(&json, row.config)) << row.config;
        cef_browser_settings_t settings{};
        CEFWebBrowser_FillBrowserSettings(Dictionary_Unwrap(config), &settings);
        EXPECT_EQ(settings.size, CEF_BROWSER_SETTINGS_SIZE);
        EXPECT_EQ(settings.javascript_close_windows, STATE_ENABLED);
        EXPECT_EQ(settings.javascript_dom_paste, STATE_DISABLED);
        EXPECT_EQ(settings.local_storage, row.localStorage) << row.config;
        EXPECT_EQ(settings.databases, row.databases) << row.config;
        EXPECT_EQ(settings.webgl, row.webgl) << row.config;
        Dictionary_Release(&config);
    }
}

// Embedding with a null configuration gives the same states as an empty one in the settings test:
// 2 is disabled, 0 is default. Unembedding closes the developer tools before it force-closes the
// browser.
TEST_F(CefBrowserTest, EmbedCreatesABlankBrowserAndNavigateLoadsTheMainFrame) {
    Start("prog");
    EXPECT_FALSE(ops_->isEmbedded(instance_));
    EXPECT_FALSE(ops_->unembed(instance_)) << "no browser yet";
    ASSERT_TRUE(ops_->embed(instance_, nullptr, nullptr));
    EXPECT_TRUE(ops_->isEmbedded(instance_));
    const std::vector<std::string> created = Calls();
    // Fatal, because the next check indexes the first element.
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0], "create_browser about:blank windowless=0 size=0x0 name=CefBrowserWindow settings=288 "
                          "local_storage=2 databases=2 webgl=0");
    EXPECT_TRUE(ops_->navigate(instance_, "https://content/index.html"));
    EXPECT_TRUE(ops_->dispatchInteropCallback(instance_, "id1", "{}"));
    EXPECT_EQ(gLastHandler->dispatched, std::vector<std::string>{"id1 {}"});
    EXPECT_TRUE(ops_->unembed(instance_));
    EXPECT_EQ(Calls(),
              (std::vector<std::string>{"load_url https://content/index.html", "close_dev_tools", "close_browser 1"}));
    fakecef_set_main_frame(false);
    EXPECT_FALSE(ops_->navigate(instance_, "https://content/"));
}

// The second setSize is dropped because the size is unchanged. Hiding forgets the size, so the
// third one, with the same numbers, is sent again. The second hide repeats set_focus 0 but not
// was_hidden, and show sends was_hidden 0 before it gives focus back.
TEST_F(CefBrowserTest, WindowlessSizeIsAppliedOnceUntilHidden) {
    Start("prog --cef-windowless");
    Embed();
    EXPECT_TRUE(ops_->setSize(instance_, 100, 50));
    EXPECT_TRUE(ops_->setSize(instance_, 100, 50));
    ops_->hide(instance_);
    ops_->hide(instance_);
    EXPECT_TRUE(ops_->setSize(instance_, 100, 50));
    ops_->show(instance_);
    EXPECT_TRUE(ops_->simulateFocus(instance_, 1));
    ops_->invalidate(instance_);
    EXPECT_EQ(Calls(),
              (std::vector<std::string>{"was_resized", "set_focus 0", "was_hidden 1", "set_focus 0", "was_resized",
                                        "was_hidden 0", "set_focus 1", "set_focus 1", "invalidate 0"}));
}

TEST_F(CefBrowserTest, WindowedHideShrinksTheBrowserWindowAndShowLeavesItToTheNextSize) {
    Start("prog");
    Embed();
    EXPECT_TRUE(ops_->setSize(instance_, 100, 50));
    ops_->hide(instance_);
    ops_->show(instance_);
    EXPECT_TRUE(ops_->simulateFocus(instance_, 1));
    EXPECT_TRUE(Calls().empty()) << "a windowed browser is sized through its window, never told it is hidden";
}

// 144 dpi is a scale of 144 / 96 = 1.5, and the division truncates: 301 becomes 200 and 100
// becomes 66, where rounding would give 201 and 67. The wheel position is scaled from 150 to 100,
// but its delta of -120 is passed on as it is.
TEST_F(CefBrowserTest, MouseAndKeysReachTheHostInDips) {
    Start("prog");
    Embed();
    EXPECT_FALSE(ops_->simulateMouseDown(instance_, 10, 10, 0)) << "no button";
    EXPECT_TRUE(Calls().empty());
    EXPECT_TRUE(ops_->setDpi(instance_, 144, 144));
    EXPECT_TRUE(ops_->simulateMouseMove(instance_, 301, 100, WEBBROWSER_MOD_SHIFT | WEBBROWSER_MOD_LEFT, 0));
    // With two buttons given, right wins over middle: the event carries button 2 and only the
    // right button's flag.
    EXPECT_TRUE(ops_->simulateMouseDown(instance_, 301, 100, WEBBROWSER_MOD_RIGHT | WEBBROWSER_MOD_MIDDLE));
    EXPECT_TRUE(ops_->simulateMouseUp(instance_, 3, 3, WEBBROWSER_MOD_MIDDLE));
    EXPECT_TRUE(ops_->simulateMouseWheel(instance_, 150, 150, -120));
    // The argument 1 after the character turns into EVENTFLAG_IS_RIGHT; the character event below
    // passes 0 and gets no such flag.
    EXPECT_TRUE(ops_->simulateKeyDown(instance_, 65, 97, 1, WEBBROWSER_MOD_CONTROL | WEBBROWSER_MOD_CAPS_LOCK));
    EXPECT_TRUE(ops_->simulateCharacter(instance_, 65, 97, 0, WEBBROWSER_MOD_SHIFT));
    EXPECT_TRUE(ops_->simulateCopy(instance_));
    const uint32_t move = EVENTFLAG_SHIFT_DOWN | EVENTFLAG_LEFT_MOUSE_BUTTON;
    const uint32_t key = EVENTFLAG_IS_RIGHT | EVENTFLAG_CONTROL_DOWN | EVENTFLAG_CAPS_LOCK_ON;
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "send_mouse_move_event 200 66 " + std::to_string(move) + " 0",
                           "send_mouse_click_event 200 66 " + std::to_string(EVENTFLAG_RIGHT_MOUSE_BUTTON) + " 2 0 1",
                           "send_mouse_click_event 2 2 " + std::to_string(EVENTFLAG_MIDDLE_MOUSE_BUTTON) + " 1 1 1",
                           "send_mouse_wheel_event 100 100 0 0 -120",
                           "send_key_event 1 65 65 97 " + std::to_string(key),
                           "send_key_event 3 65 65 97 " + std::to_string(EVENTFLAG_SHIFT_DOWN),
                           "copy",
                       }));
    EXPECT_TRUE(ops_->setEnabled(instance_, 0));
    EXPECT_FALSE(ops_->isEnabled(instance_));
}

// No dpi is set here, so the position 4, 6 arrives unscaled and the modifier flag is the only
// thing that varies between rows.
TEST_F(CefBrowserTest, KeysAndMouseCarryTheSameModifierKeys) {
    Start("prog");
    Embed();
    const struct {
        int32_t modifier;
        uint32_t flag;
    } rows[] = {
        {WEBBROWSER_MOD_CONTROL, EVENTFLAG_CONTROL_DOWN},
        {WEBBROWSER_MOD_SHIFT, EVENTFLAG_SHIFT_DOWN},
        {WEBBROWSER_MOD_ALT, EVENTFLAG_ALT_DOWN},
        {WEBBROWSER_MOD_COMMAND, EVENTFLAG_COMMAND_DOWN},
    };
    for (const auto &row : rows) {
        fakecef_clear_calls();
        EXPECT_TRUE(ops_->simulateMouseMove(instance_, 4, 6, row.modifier, 0));
        EXPECT_TRUE(ops_->simulateKeyDown(instance_, 65, 97, 0, row.modifier));
        const std::string flag = std::to_string(row.flag);
        EXPECT_EQ(Calls(), (std::vector<std::string>{"send_mouse_move_event 4 6 " + flag + " 0",
                                                     "send_key_event 1 65 65 97 " + flag}))
            << row.modifier;
    }
}

// Paints are handed straight to the instance without embedding. The one with width 0 must be
// swallowed, so a single frame of width 2 is counted.
TEST_F(CefBrowserTest, PaintReachesTheReceiverOnlyWithAFrame) {
    Start("prog");
    struct Seen {
        int frames = 0;
        int32_t width = 0;
    } seen;
    // The callback is a plain function pointer and can't capture, so the counters travel through
    // the context argument.
    ops_->setPaintCallback(instance_, &seen, [](void *context, const void *, size_t, int32_t width, int32_t) {
        static_cast<Seen *>(context)->frames++;
        static_cast<Seen *>(context)->width = width;
        return true;
    });
    const uint32_t pixels[2] = {0, 0};
    CEFWebBrowser *browser = reinterpret_cast<CEFWebBrowser *>(instance_);
    CEFWebBrowser_OnPaint(browser, pixels, sizeof(pixels), 0, 1);
    CEFWebBrowser_OnPaint(browser, pixels, sizeof(pixels), 2, 1);
    EXPECT_EQ(seen.frames, 1);
    EXPECT_EQ(seen.width, 2);
}

} // namespace
