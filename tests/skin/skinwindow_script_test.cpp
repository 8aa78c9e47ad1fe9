// tsan
// XJQ.SkinWindow through the interop layer on the headless window layer: the method groups (state, geometry,
// can-flags, icons and notification area, menus and cursor, dialogs) with their refusals, the dialog queue on a
// dialog thread, and windowless frames (layering, saving, dropped frames).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/image.h"
#include "core/interop.h"
#include "core/json.h"
#include "crypto/auth.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skininterop.h"
#include "skin/skinwindow_internal.h"
#include "skin/skinwindowdlg.h"
#include "skin/ui/headlessui.h"
#include "skin/ui/nativeui.h"
#include "skin/webbrowser.h"
#include "support/centertest.h"
#include "support/recordingbrowser.h"
#include "support/skinfixtures.h"
#include "support/testutil.h"
#include "workflow/workflowapp.h"

namespace {

// The list is a function-local static, so it is built on the first call and then lives until the
// process ends. Batches of one test would show up in the next, which is why SetUp clears it and
// some tests clear it again between steps.
std::vector<std::string> &Batches() {
    static std::vector<std::string> batches;
    return batches;
}

// The context arguments are ignored, so everything goes to the shared list and not to a fixture. A
// null batch is kept as an empty string, because building a std::string from a null pointer is
// undefined.
void CollectBatch(void *, const char *, const char *batch) {
    Batches().push_back(batch != nullptr ? batch : "");
}

using xjqtest::RecordWindowNotification;
using xjqtest::WindowNotifications;

// Tests act on a window as a page script would: JSON calls go in by instance id, and what the
// window sends back is recorded on two ways, notifications through the observer and callback
// batches through the sink. A test pumps before it looks at callback answers, since these are
// delivered only by Pump.
class SkinWindowScriptTest : public xjqtest::LogFileTest, public xjqtest::SkinWindowHarness {
protected:
    // The order matters: log and window layer first, then the browser table, then the skin that
    // opens windows on both. The observer and the sink come last, so the start of the skin itself
    // is not recorded.
    void SetUp() override {
        LogFileTest::SetUp();
        StartWindowLayer("skinwindow_script_test");
        // The cursor is the process's, as on the desktop: one a test set stays for the next test's windows.
        SetCursor(HCURSOR());
        ui_->AdvanceClock(10000);
        Batches().clear();
        WindowNotifications().clear();
        // Zero selects the table without a dialog thread. A test that needs the thread calls
        // UseTable(1) before it opens its window.
        UseTable(0);
        // A fatal failure inside a helper only returns from that helper. The wrapper makes it end
        // SetUp as well, and the test body is then not run.
        ASSERT_NO_FATAL_FAILURE(StartSkin("Script Host"));
        SkinInterop_RegisterLibrary();
        NotificationCenter_AddObserver(nullptr, nullptr, nullptr, RecordWindowNotification);
        Interop_AddExecute(&sink_, this, CollectBatch);
    }
    // This undoes SetUp from the end: the recorders are detached before the skin stops, the window
    // layer outlasts the skin that uses it, and the log goes last because it was set up first.
    void TearDown() override {
        NotificationCenter_RemoveObserver(nullptr, nullptr, nullptr, RecordWindowNotification);
        InteropExecute_Release(&sink_);
        StopSkin();
        StopWindowLayer();
        LogFileTest::TearDown();
    }
    // Replaces the browser table, also when one is already installed. The shutdown comes before
    // table_ is overwritten, because the table was handed over by address; for the same reason it
    // is a member and not a local.
    void UseTable(uint32_t usesDialogThread) {
        WebBrowser_Shutdown();
        table_ = recordingbrowser::MakeTable(usesDialogThread);
        WebBrowser_Initialize(&table_, "");
    }

    // Opens the window and gives it its XJQ.SkinWindow object.
    SkinWindow *Open(const std::string &json) {
        // The qualified name is needed: this Open hides the harness's function of the same name,
        // and an unqualified call would recurse without end.
        SkinWindow *window = SkinWindowHarness::Open(json);
        if (window != nullptr) {
            std::string instance;
            EXPECT_TRUE(Interop_NewInstance("XJQ.SkinWindow", &instance, window, window, nullptr));
            // Call and RunRows address the object by the id the window reports, so the new object
            // must carry exactly that id, or every later call would miss it.
            EXPECT_EQ(instance, SkinWindow_GetInstanceId(window));
        }
        // A window that failed to open comes back as null without an object; callers stop on that
        // with ASSERT_NE.
        return window;
    }

    // One call on the window's XJQ.SkinWindow: the JSON answer, or "failed".
    static std::string Call(SkinWindow *window, const std::string &json) {
        std::ostringstream answer;
        // Two kinds of refusal stay apart here. "failed" means that the call itself was turned
        // down, as for an unknown method or a missing parameter, while {"returnValue":false} means
        // that the method ran and said no, as setSize does for a width of -1.
        if (!Interop_InvokeJson(SkinWindow_GetInstanceId(window), json.c_str(), &answer))
            return "failed";
        return answer.str();
    }

    // Callbacks are delivered after the harness has done its own round, so answers queued during
    // that round reach CollectBatch within the same call.
    void Pump() override {
        SkinWindowHarness::Pump();
        Interop_DeliverCallbacks();
    }

    // The page events delivered so far, as one text.
    static std::string Delivered() {
        // Joining the batches makes searches and counts independent of how many events were put
        // into one batch.
        std::string all;
        for (const std::string &batch : Batches())
            all += batch;
        return all;
    }
    // The search goes on one character after the start of the last match, so overlapping matches
    // count too: "aa" is found twice in "aaa".
    static size_t Count(const std::string &text, const std::string &part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            count++;
        return count;
    }

    WebBrowserOps table_{};
    // Filled in by Interop_AddExecute in SetUp and given back in TearDown.
    InteropExecute *sink_ = nullptr;
};

// Both members point at string literals, so a row owns nothing. The answer is compared as a whole,
// and "failed" stands for a call that was turned down, as in Call.
struct CallRow {
    const char *call;
    const char *answer;
};

// The rows run in order on one window, and each sees the state the earlier ones left, so a getter
// row checks the setter row above it. Moving a row can change the answers of those after it.
void RunRows(SkinWindow *window, const std::vector<CallRow> &rows) {
    for (const CallRow &row : rows) {
        // All rows share one EXPECT_EQ line, so the trace is what tells which call went wrong.
        SCOPED_TRACE(row.call);
        std::ostringstream answer;
        const bool done = Interop_InvokeJson(SkinWindow_GetInstanceId(window), row.call, &answer);
        EXPECT_EQ(done ? answer.str() : std::string("failed"), row.answer);
    }
}

// The flag separates changes a script asked for from those the user made: false while a script's
// command is being carried out, true otherwise. Both origins are tried here, hide through the
// script and minimise through a system command.
TEST_F(SkinWindowScriptTest, StateCommandsCarryFrameNotificationFalseUntilTheirChangeIsDone) {
    SkinWindow *window = Open("{}");
    ASSERT_NE(window, nullptr);
    RunRows(window, {
                        {R"({"method":"show"})", R"({"returnValue":true})"},
                        {R"({"method":"isVisible"})", R"({"returnValue":true})"},
                        {R"({"method":"maximize"})", R"({"returnValue":true})"},
                        {R"({"method":"isMaximized"})", R"({"returnValue":true})"},
                        {R"({"method":"restore"})", R"({"returnValue":true})"},
                        {R"({"method":"isMaximized"})", R"({"returnValue":false})"},
                        {R"({"method":"setOrigin","x":40,"y":30})", R"({"returnValue":true})"},
                        {R"({"method":"getX"})", R"({"returnValue":40})"},
                        {R"({"method":"getY"})", R"({"returnValue":30})"},
                        {R"({"method":"noSuchMethod"})", "failed"},
                    });
    // Finishes what the rows above left pending. Without this and the clearing, front() below
    // could be a notification of show or setOrigin instead of hide.
    Pump();
    WindowNotifications().clear();
    EXPECT_EQ(Call(window, R"({"method":"hide"})"), R"({"returnValue":true})");
    // The call has returned but its change is not finished, so the flag is still down; the Pump
    // that follows completes it and raises the flag again.
    EXPECT_FALSE(window->frameNotification);
    Pump();
    EXPECT_TRUE(window->frameNotification);
    ASSERT_FALSE(WindowNotifications().empty());
    EXPECT_EQ(WindowNotifications().front().name, "Hide");
    // The record holds the flag as it was when the notification went out, so it stays false
    // although the window's own flag is true again by now.
    EXPECT_FALSE(WindowNotifications().front().frameNotification);
    // The user minimising is the user's change.
    WindowNotifications().clear();
    // The message goes straight to the window and not through the script object. SendMessageW
    // returns only after it was handled, so the notification is there without a Pump.
    SendMessageW(window->hwnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    ASSERT_FALSE(WindowNotifications().empty());
    EXPECT_EQ(WindowNotifications().front().name, "Minimize");
    EXPECT_TRUE(WindowNotifications().front().frameNotification);
    EXPECT_EQ(Call(window, R"({"method":"isMinimized"})"), R"({"returnValue":true})");
}

TEST_F(SkinWindowScriptTest, GeometryFrameAndConfiguration) {
    // The additional keys exercise getConfig, which answers in text whatever the JSON type is: the
    // number 42 comes back as "42". The character reference &#38; is decoded, so "a&#38;b" reads
    // as "a&b", and setTitle decodes &amp; in the same way.
    SkinWindow *window = Open(R"({"windowFrame": {"style": "Normal", "resizable": true}, "popupFrame": "resizable",
                                  "answer": 42, "entity": "a&#38;b"})");
    ASSERT_NE(window, nullptr);
    // A true answer does not mean that the value was taken as given. setSize to 100 by 100 leaves
    // the window at 600 by 400, a maximum of 0 by 0 reads back as 600 by 400, and a minimum of -5
    // by 10 becomes 0 by 10. The maximum is set before the minimum is lowered, and that order
    // belongs to the expected numbers. Changing the frame to Borderless also turns resizable off,
    // although the configuration asked for it.
    RunRows(window,
            {
                {R"({"method":"setSize","width":-1,"height":100})", R"({"returnValue":false})"},
                {R"({"method":"getWidth"})", R"({"returnValue":600})"},
                {R"({"method":"setSize","width":100,"height":100})", R"({"returnValue":true})"},
                {R"({"method":"getWidth"})", R"({"returnValue":600})"},
                {R"({"method":"getHeight"})", R"({"returnValue":400})"},
                {R"({"method":"setMaxSize","width":0,"height":0})", R"({"returnValue":true})"},
                {R"({"method":"getMaxWidth"})", R"({"returnValue":600})"},
                {R"({"method":"getMaxHeight"})", R"({"returnValue":400})"},
                {R"({"method":"setMinSize","width":-5,"height":10})", R"({"returnValue":true})"},
                {R"({"method":"getMinWidth"})", R"({"returnValue":0})"},
                {R"({"method":"getMinHeight"})", R"({"returnValue":10})"},
                {R"({"method":"getScreenWidth"})", R"({"returnValue":1920})"},
                {R"({"method":"getWindowFrame"})", R"({"returnValue":"Normal"})"},
                {R"({"method":"getWindowResizable"})", R"({"returnValue":true})"},
                {R"({"method":"setWindowFrame","windowFrame":"Borderless"})", R"({"returnValue":true})"},
                {R"({"method":"getWindowFrame"})", R"({"returnValue":"Borderless"})"},
                {R"({"method":"getWindowResizable"})", R"({"returnValue":false})"},
                {R"({"method":"getPopupFrame"})", R"({"returnValue":"resizable"})"},
                {R"({"method":"getConfig","key":"minWidth","defaultValue":"x"})", R"({"returnValue":"600"})"},
                {R"({"method":"getConfig","key":"answer","defaultValue":"x"})", R"({"returnValue":"42"})"},
                {R"({"method":"getConfig","key":"entity","defaultValue":"x"})", R"({"returnValue":"a&b"})"},
                {R"({"method":"getConfig","key":"missing","defaultValue":"dflt"})", R"({"returnValue":"dflt"})"},
                {R"({"method":"setTitle","title":"Skin &amp; Title"})", R"({"returnValue":true})"},
                {R"({"method":"getTitle"})", R"({"returnValue":"Skin & Title"})"},
                {R"({"method":"loaded"})", R"({"returnValue":true})"},
            });
    EXPECT_TRUE(window->loaded);
    // Only the bounds are matched, so the rest of the answer may vary. Their width is the 1920
    // that getScreenWidth gave above.
    const std::string info = Call(window, R"({"method":"getScreenInfo"})");
    EXPECT_NE(info.find(R"("bounds":{"x":0,"y":0,"width":1920,"height":1080})"), std::string::npos) << info;
}

TEST_F(SkinWindowScriptTest, MissingOrMistypedParameterFailsWithItsLineAndChangesNothing) {
    SkinWindow *window = Open("{}");
    ASSERT_NE(window, nullptr);
    // Drops the lines logged while the window opened, so the text taken below comes from the
    // refused calls.
    TakeLog();
    // Types are not converted: "300" in quotes is not a number and 1 is not a boolean. One missing
    // or mistyped parameter is enough to refuse the call, even when the others are good.
    RunRows(window, {
                        {R"({"method":"setSize","width":500})", "failed"},
                        {R"({"method":"setSize","width":500,"height":"300"})", "failed"},
                        {R"({"method":"setCanClose","canClose":1})", "failed"},
                        {R"({"method":"setTitle"})", "failed"},
                        {R"({"method":"setBigIcon","x":0,"y":0,"width":16})", "failed"},
                        {R"({"method":"messageBox","text":"t","caption":"c","type":1})", "failed"},
                    });
    const std::string log = TakeLog();
    // A missing and a mistyped height give different lines, and each names the class, the method
    // and the parameter.
    EXPECT_NE(log.find("Parameter missing (SkinWindow.setSize::height)"), std::string::npos) << log;
    EXPECT_NE(log.find("Incorrect parameter type (SkinWindow.setSize::height)"), std::string::npos) << log;
    EXPECT_NE(log.find("Incorrect parameter type (SkinWindow.setCanClose::canClose)"), std::string::npos) << log;
    EXPECT_NE(log.find("Parameter missing (SkinWindow.messageBox::callbackId)"), std::string::npos) << log;
    // The refused calls must not have been applied in part: width, close flag and title still hold
    // what the window opened with.
    EXPECT_EQ(Call(window, R"({"method":"getWidth"})"), R"({"returnValue":600})");
    EXPECT_EQ(Call(window, R"({"method":"getCanClose"})"), R"({"returnValue":false})");
    EXPECT_EQ(NativeUI_GetWindowText(window->hwnd), "Host");
}

TEST_F(SkinWindowScriptTest, EachCanFlagPairStoresAndAnswersItsFlag) {
    SkinWindow *window = Open("{}");
    ASSERT_NE(window, nullptr);
    // The method and the parameter are both built from the flag name: "Close" gives setCanClose
    // with the parameter canClose, and getCanClose to read it back.
    for (const char *flag : {"Activate", "Close", "Move", "Show", "Hide", "Maximize", "Minimize", "Restore"}) {
        SCOPED_TRACE(flag);
        std::string key = std::string("can") + flag;
        // Going from false to true and back shows both changes whatever the flag started as. Each
        // flag ends at false, and the style and maximize checks after the loop depend on that.
        for (bool value : {false, true, false}) {
            EXPECT_EQ(Call(window, R"({"method":"setCan)" + std::string(flag) + R"(",")" + key +
                                       "\":" + (value ? "true" : "false") + "}"),
                      R"({"returnValue":true})");
            EXPECT_EQ(Call(window, R"({"method":"getCan)" + std::string(flag) + "\"}"),
                      std::string(R"({"returnValue":)") + (value ? "true" : "false") + "}");
        }
    }
    // canActivate reaches the window's style.
    EXPECT_NE(GetWindowLongW(window->hwnd, GWL_EXSTYLE) & (LONG)WS_EX_NOACTIVATE, 0);
    // The style is the inverse of the flag: WS_EX_NOACTIVATE was set while canActivate was false
    // and has to go once it is true.
    Call(window, R"({"method":"setCanActivate","canActivate":true})");
    EXPECT_EQ(GetWindowLongW(window->hwnd, GWL_EXSTYLE) & (LONG)WS_EX_NOACTIVATE, 0);
    // canMaximize governs the script's maximize too.
    Call(window, R"({"method":"show"})");
    EXPECT_EQ(Call(window, R"({"method":"maximize"})"), R"({"returnValue":true})");
    // maximize answered true although canMaximize is false, so the answer alone does not show
    // whether the window changed; its real state has to be asked.
    EXPECT_FALSE(IsZoomed(window->hwnd));
}

TEST_F(SkinWindowScriptTest, IconsNotificationAreaAndTaskbar) {
    const std::filesystem::path skin = folder_ / "skin";
    std::filesystem::create_directories(skin);
    const std::filesystem::path known = std::filesystem::path(XJQ_TEST_DATA_DIR) / "image" / "known.png";
    std::filesystem::copy_file(known, skin / "sprites.png");
    // The store has to be loaded before the window opens, because the window's configuration names
    // a sprite sheet inside it.
    ASSERT_TRUE(SkinFile_LoadStore(skin.c_str()));
    SkinWindow *window = Open(R"({"spriteSheet": "sprites.png"})");
    ASSERT_NE(window, nullptr);

    // An icon is a rectangle of the sheet, which is 3 pixels wide. Starting at 0 with width 3
    // fits, while starting at 2 with width 2 would end at column 4 and is refused. Progress values
    // of 101 and -3 are refused too. The first notify comes before the notification area is in
    // use: it answers true but must leave no icon behind.
    RunRows(window,
            {
                {R"({"method":"setBigIcon","x":1,"y":0,"width":2,"height":2})", R"({"returnValue":true})"},
                {R"({"method":"setSmallIcon","x":0,"y":0,"width":3,"height":2})", R"({"returnValue":true})"},
                {R"({"method":"setSmallIcon","x":2,"y":0,"width":2,"height":2})", R"({"returnValue":false})"},
                {R"({"method":"setSmallIcon","x":0,"y":0,"width":16,"height":-1})", R"({"returnValue":false})"},
                {R"({"method":"setTaskbarProgress","value":101})", R"({"returnValue":false})"},
                {R"({"method":"setTaskbarProgress","value":-3})", R"({"returnValue":false})"},
                {R"({"method":"setTaskbarProgress","value":40})", R"({"returnValue":true})"},
                {R"({"method":"setTaskbarOverlay","x":0,"y":0,"width":1,"height":1})", R"({"returnValue":true})"},
                {R"({"method":"notify","type":1,"caption":"c","message":"m"})", R"({"returnValue":true})"},
                {R"({"method":"getUseNotificationArea"})", R"({"returnValue":false})"},
                {R"({"method":"setUseNotificationArea","useNotificationArea":true})", R"({"returnValue":true})"},
                {R"({"method":"setNotificationAreaIcon","x":0,"y":1,"width":1,"height":1})", R"({"returnValue":true})"},
                {R"({"method":"notify","type":2,"caption":"Cap","message":"Msg"})", R"({"returnValue":true})"},
                {R"({"method":"setMinimizeToNotificationArea","minimizeToNotificationArea":true})",
                 R"({"returnValue":true})"},
                {R"({"method":"getMinimizeToNotificationArea"})", R"({"returnValue":true})"},
            });
    // The cut icon keeps the sheet's pixels.
    Image *sheet = Image_Create();
    const std::string bytes = xjqtest::ReadText(known);
    ASSERT_TRUE(Image_LoadFromMemory(sheet, bytes.data(), bytes.size()));
    const std::span<const uint8_t> pixels = Image_GetPixels(sheet);
    std::string expected;
    // The big icon was cut at x 1 with width 2, so two pixels of 4 bytes are taken from each row.
    // Row 0 starts at byte (0 * 3 + 1) * 4 = 4 and row 1 at (1 * 3 + 1) * 4 = 16.
    for (int row = 0; row < 2; row++)
        expected.append(reinterpret_cast<const char *>(pixels.data()) + (row * 3 + 1) * 4, 8);
    // The span only views the pixels and owns nothing, so they are copied into expected before the
    // image is released.
    Image_Release(&sheet);
    std::string iconPixels;
    int width = 0, height = 0;
    ASSERT_TRUE(Win32_GetIconPixels(window->settings.bigIcon, &iconPixels, &width, &height));
    EXPECT_EQ(width, 2);
    EXPECT_EQ(height, 2);
    EXPECT_EQ(iconPixels, expected);

    const std::vector<UINotifyIcon> icons = ui_->NotifyIcons();
    // Exactly one icon: the area holds one for this window, and its balloon is from the second
    // notify, made after the area was turned on.
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].icon, window->settings.notificationIcon);
    EXPECT_EQ(icons[0].balloonTitle, "Cap");
    EXPECT_EQ(icons[0].balloonText, "Msg");
    EXPECT_EQ(ui_->Taskbar(window->hwnd).done, 40u);

    // Zero sizes remove an icon.
    EXPECT_EQ(Call(window, R"({"method":"setBigIcon","x":0,"y":0,"width":0,"height":0})"), R"({"returnValue":true})");
    EXPECT_FALSE(window->settings.bigIcon);
    EXPECT_EQ(Call(window, R"({"method":"setUseNotificationArea","useNotificationArea":false})"),
              R"({"returnValue":true})");
    // Leaving the notification area takes the icon away at once, without a Pump.
    EXPECT_TRUE(ui_->NotifyIcons().empty());
    SkinFile_UnloadStore();
}

TEST_F(SkinWindowScriptTest, ContextMenuCursorAndMessages) {
    SkinWindow *window = Open("{}");
    ASSERT_NE(window, nullptr);
    // The select comes first on purpose: with no menu yet there is nothing to select, and the
    // answer is false. The menu is itself JSON inside a JSON string, hence the escaped quotes. An
    // item whose text is "-" becomes a separator.
    RunRows(
        window,
        {
            {R"({"method":"setContextMenuSelect","id":1,"select":true})", R"({"returnValue":false})"},
            {R"({"method":"setContextMenu","menu":"[{\"id\":1,\"text\":\"Open &amp; go\"},{\"id\":2,\"text\":\"-\"},{\"id\":3,\"text\":\"Quit\",\"checked\":true}]"})",
             R"({"returnValue":true})"},
        });
    ASSERT_TRUE(window->settings.contextMenu);
    ASSERT_EQ(GetMenuItemCount(window->settings.contextMenu), 3);
    MENUITEMINFOW item{};
    item.cbSize = sizeof item;
    item.fMask = MIIM_FTYPE | MIIM_STATE;
    // The third argument asks by position, counted from zero: position 1 is the item with id 2 and
    // position 2 the one with id 3. setContextMenuSelect, in contrast, takes the id.
    ASSERT_TRUE(GetMenuItemInfoW(window->settings.contextMenu, 1, true, &item));
    EXPECT_NE(item.fType & MFT_SEPARATOR, 0u);
    ASSERT_TRUE(GetMenuItemInfoW(window->settings.contextMenu, 2, true, &item));
    EXPECT_NE(item.fState & MFS_CHECKED, 0u);
    EXPECT_EQ(Call(window, R"({"method":"setContextMenuSelect","id":3,"select":false})"), R"({"returnValue":true})");
    ASSERT_TRUE(GetMenuItemInfoW(window->settings.contextMenu, 2, true, &item));
    EXPECT_EQ(item.fState & MFS_CHECKED, 0u);
    EXPECT_EQ(Call(window, R"({"method":"setContextMenuSelect","id":9,"select":true})"), R"({"returnValue":false})");

    // A bad menu leaves none; a malformed item ends the filling with false.
    TakeLog();
    EXPECT_EQ(Call(window, R"({"method":"setContextMenu","menu":"[{"})"), R"({"returnValue":false})");
    // The earlier menu of three items is gone as well: a text that does not parse does not leave
    // the old menu in place.
    EXPECT_FALSE(window->settings.contextMenu);
    EXPECT_NE(TakeLog().find("Unable to parse json context_menu"), std::string::npos);
    EXPECT_EQ(Call(window, R"({"method":"setContextMenu","menu":"[{\"id\":1,\"text\":\"A\"},{\"text\":\"B\"}]"})"),
              R"({"returnValue":false})");
    // The second item has no id, so filling stops there. The answer is false, yet the item added
    // before it stays in the menu.
    EXPECT_EQ(GetMenuItemCount(window->settings.contextMenu), 1);

    // The cursor changes only while the window is visible.
    EXPECT_EQ(Call(window, R"({"method":"setCursor","cursor":"pointer"})"), R"({"returnValue":true})");
    // The call answered true while the window was hidden, but the cursor is still the arrow.
    EXPECT_EQ(ui_->Window(window->hwnd).cursor, IDC_ARROW);
    Call(window, R"({"method":"show"})");
    EXPECT_EQ(Call(window, R"({"method":"setCursor","cursor":"pointer"})"), R"({"returnValue":true})");
    EXPECT_EQ(ui_->Window(window->hwnd).cursor, IDC_HAND);

    WindowNotifications().clear();
    EXPECT_EQ(Call(window, R"({"method":"sendMessage","message":"hello"})"), R"({"returnValue":true})");
    ASSERT_FALSE(WindowNotifications().empty());
    EXPECT_EQ(WindowNotifications().back().name, "Message");
}

TEST(SkinWindowDialogFlags, TypeBitsGiveButtonsAndIconAndAnswersTheirBits) {
    struct Row {
        int32_t type;
        uint32_t flags;
    };
    // The type is a sum of bits. Buttons: 1 is OK, 2 Cancel, 4 Yes and 8 No, so 12 gives yes and
    // no, and 14 adds cancel. Sets without a matching box fall back: 2 or 8 alone give OK, and 15
    // gives OK and cancel. Icons: 32 is a warning and 64 an error, and when 16, 32 and 64 are all
    // set the question icon wins.
    const Row rows[] = {
        {0, MB_OK},
        {1, MB_OK},
        {3, MB_OKCANCEL},
        {2, MB_OK},
        {12, MB_YESNO},
        {12 + 32, MB_YESNO | MB_ICONWARNING},
        {14, MB_YESNOCANCEL},
        {15, MB_OKCANCEL},
        {8, MB_OK},
        {1 + 16 + 32 + 64, MB_OK | MB_ICONQUESTION},
        {64, MB_OK | MB_ICONERROR},
    };
    for (const Row &row : rows)
        EXPECT_EQ(SkinWindowDialog_TypeToFlags(row.type), row.flags) << row.type;
    // Answers use the same bits as the button part of the type, so a script can compare the two. A
    // button outside these four gives 0.
    EXPECT_EQ(SkinWindowDialog_MapAnswer(IDOK), 1);
    EXPECT_EQ(SkinWindowDialog_MapAnswer(IDCANCEL), 2);
    EXPECT_EQ(SkinWindowDialog_MapAnswer(IDYES), 4);
    EXPECT_EQ(SkinWindowDialog_MapAnswer(IDNO), 8);
    EXPECT_EQ(SkinWindowDialog_MapAnswer(IDABORT), 0);
}

TEST_F(SkinWindowScriptTest, DialogsAnswerTheirCallbacksOnce) {
    std::vector<UINT> types;
    HeadlessUI::Responder responder;
    responder.messageBox = [&](const std::string &, const std::string &, UINT type) {
        types.push_back(type);
        // Yes for a yes-no box and cancel for any other, so the two boxes below end with different
        // answers.
        return (type & MB_TYPEMASK) == MB_YESNO ? IDYES : IDCANCEL;
    };
    ui_->SetResponder(responder); // no file or folder answer: both are cancelled
    SkinWindow *window = Open("{}");
    ASSERT_NE(window, nullptr);
    RunRows(window, {
                        {R"({"method":"messageBox","text":"t","caption":"c","type":3,"callbackId":"box1"})",
                         R"({"returnValue":true})"},
                        {R"({"method":"messageBox","text":"t","caption":"c","type":44,"callbackId":"box2"})",
                         R"({"returnValue":true})"},
                    });
    Pump();
    ASSERT_EQ(types.size(), 2u);
    // The mask keeps the low 16 bits, which hold buttons and icon, so flags above them do not
    // matter. Type 3 is 1 + 2, and type 44 is 4 + 8 + 32.
    EXPECT_EQ(types[0] & 0xFFFF, MB_OKCANCEL);
    EXPECT_EQ(types[1] & 0xFFFF, MB_YESNO | MB_ICONWARNING);
    std::string delivered = Delivered();
    // The responder cancelled this box, and IDCANCEL is reported as 2. The match spans the
    // callback id, the sender and the result, so an answer sent under another id would not pass.
    EXPECT_NE(delivered.find(R"("callbackId":"box1","type":"SkinWindow","sender":")" +
                             std::string(SkinWindow_GetInstanceId(window)) +
                             R"(","info":{"successful":true,"result":2}})"),
              std::string::npos)
        << delivered;
    EXPECT_NE(delivered.find(R"("callbackId":"box2")"), std::string::npos) << delivered;

    // Removes the message box answers, so the counts below cover the browse requests alone.
    Batches().clear();
    RunRows(
        window,
        {
            {R"({"method":"browseForFile","text":"Pick","fileTypeDesc":"Text","fileTypeExt":"*.txt","startPath":"/tmp","startFile":"a.txt","callbackId":"file1"})",
             R"({"returnValue":true})"},
            {R"({"method":"browseForFolder","text":"Folder","startPath":"","callbackId":"dir1"})",
             R"({"returnValue":true})"},
        });
    Pump();
    Pump();
    delivered = Delivered();
    EXPECT_NE(delivered.find(R"("callbackId":"file1","type":"SkinWindow","sender":")"), std::string::npos);
    // A cancelled browse is still answered, with successful false and an empty path, so the page
    // is not left waiting.
    EXPECT_NE(delivered.find(R"("info":{"successful":false,"path":""})"), std::string::npos) << delivered;
    EXPECT_EQ(Count(delivered, R"("callbackId":"dir1")"), 1u) << delivered;
    EXPECT_EQ(Count(delivered, R"("callbackId":"file1")"), 1u) << delivered;
    const std::vector<UIFileRequest> files = ui_->FileRequests();
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.front().title, "Pick");
    ASSERT_FALSE(files.front().filters.empty());
    EXPECT_EQ(files.front().filters.front().second, "*.txt");
}

TEST_F(SkinWindowScriptTest, DialogThreadShowsQueuedRequestsOneAfterTheOtherEachAnsweringItsOwnCallback) {
    // The table has to be replaced before the window opens, so that its dialogs run on a thread of
    // their own.
    UseTable(1);
    // The responder outlives the test body: the dialog thread may still hold it until the window goes.
    struct Seen {
        // open is the number of boxes showing now, and most is the highest number seen at one
        // time. Two boxes showing together would raise most to 2.
        std::atomic<int> open{0}, most{0};
        std::mutex lock;
        std::vector<std::string> order;
    };
    auto seen = std::make_shared<Seen>();
    HeadlessUI::Responder responder;
    responder.messageBox = [seen](const std::string &text, const std::string &, UINT) {
        const int now = ++seen->open;
        seen->most = std::max(seen->most.load(), now);
        {
            std::lock_guard<std::mutex> hold(seen->lock);
            seen->order.push_back(text);
        }
        // Keeps each box open for a while. Without the pause, two boxes shown in parallel could
        // miss each other and the overlap would go unnoticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        --seen->open;
        return text == "first" ? IDOK : IDCANCEL;
    };
    ui_->SetResponder(responder);
    SkinWindow *window = Open("{}");
    ASSERT_NE(window, nullptr);
    // The callback ids repeat in each round and the batches are cleared first, so a late or
    // doubled answer of one round would disturb the count of the next. Three rounds of two boxes
    // give the 6 entries checked at the end.
    for (int round = 0; round < 3; round++) {
        Batches().clear();
        Call(window, R"({"method":"messageBox","text":"first","caption":"c","type":3,"callbackId":"a"})");
        Call(window, R"({"method":"messageBox","text":"second","caption":"c","type":3,"callbackId":"b"})");
        // The boxes run on another thread, so one Pump may come too early. Pumping is part of the
        // condition because answers are delivered only from there.
        xjqtest::Eventually([&] {
            Pump();
            return Count(Delivered(), "\"result\"") >= 2;
        });
        const std::string delivered = Delivered();
        EXPECT_EQ(Count(delivered, "\"result\""), 2u) << delivered;
        EXPECT_NE(delivered.find(R"("callbackId":"a","type":"SkinWindow")"), std::string::npos);
        // "first" is answered with IDOK, reported as 1, and "second" with IDCANCEL, reported as 2.
        // The different results show that each answer went to its own callback.
        EXPECT_NE(delivered.find(R"("callbackId":"a","type":"SkinWindow","sender":")" +
                                 std::string(SkinWindow_GetInstanceId(window)) +
                                 R"(","info":{"successful":true,"result":1}})"),
                  std::string::npos)
            << delivered;
        EXPECT_NE(delivered.find(R"("callbackId":"b","type":"SkinWindow","sender":")" +
                                 std::string(SkinWindow_GetInstanceId(window)) +
                                 R"(","info":{"successful":true,"result":2}})"),
                  std::string::npos)
            << delivered;
    }
    EXPECT_EQ(seen->most.load(), 1);
    std::lock_guard<std::mutex> hold(seen->lock);
    ASSERT_EQ(seen->order.size(), 6u);
    EXPECT_EQ(seen->order[0], "first");
    EXPECT_EQ(seen->order[1], "second");
}

TEST_F(SkinWindowScriptTest, DestroyingTheWindowWhileABrowseWaitsEndsCleanlyAndAnswersEveryRequest) {
    UseTable(1);
    std::atomic<bool> entered{false}, release{false};
    HeadlessUI::Responder responder;
    responder.pickFolder = [&](const std::string &, const std::string &, std::string *path) {
        entered = true;
        // Holds the dialog open until the test releases it, but for 2000 turns at most, so a
        // failing test ends instead of hanging.
        for (int i = 0; i < 2000 && !release.load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        *path = "/tmp/";
        return true;
    };
    ui_->SetResponder(responder);
    SkinWindow *window = Open("{}");
    ASSERT_NE(window, nullptr);
    Call(window, R"({"method":"browseForFolder","text":"one","startPath":"","callbackId":"d1"})");
    Call(
        window,
        R"({"method":"browseForFile","text":"two","fileTypeDesc":"","fileTypeExt":"","startPath":"","startFile":"","callbackId":"f2"})");
    // The first dialog must really be open before the dialog object is destroyed. Otherwise its
    // request could still be waiting and be cancelled too, and the successful path expected below
    // would not come.
    ASSERT_TRUE(xjqtest::Eventually([&] { return entered.load(); }));
    // The window goes while the first dialog is open: the waiting request is answered cancelled at once, the open
    // one finishes, and nothing waits for the other.
    std::thread releaser([&] {
        // The release comes from a second thread and a little later, because this thread is to be
        // inside the destroy call while the dialog is still open.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release = true;
    });
    SkinWindowDialog_Destroy(&window->dialog);
    releaser.join();
    EXPECT_EQ(window->dialog, nullptr);
    Pump();
    const std::string delivered = Delivered();
    EXPECT_EQ(Count(delivered, R"("callbackId":"d1")"), 1u) << delivered;
    EXPECT_EQ(Count(delivered, R"("callbackId":"f2")"), 1u) << delivered;
    // The folder dialog was open when its owner went, and its result is still delivered as a
    // success. The waiting file request is only checked for having exactly one answer.
    EXPECT_NE(delivered.find(R"("info":{"successful":true,"path":"/tmp/"})"), std::string::npos) << delivered;
    // The window itself is still alive and had its dialog object taken away, so it gets a new one
    // before TearDown brings the window down.
    window->dialog = SkinWindowDialog_Construct();
}

TEST_F(SkinWindowScriptTest, ClosingAWindowWithAQueuedRequestAnswersItCancelled) {
    UseTable(1);
    // The responder holds its own reference to the flag, so the flag stays valid if a dialog
    // thread still reads it after the test body has ended.
    auto release = std::make_shared<std::atomic<bool>>(false);
    HeadlessUI::Responder responder;
    responder.messageBox = [release](const std::string &, const std::string &, UINT) {
        for (int i = 0; i < 2000 && !release->load(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return IDOK;
    };
    ui_->SetResponder(responder);
    SkinWindow *window = Open("{}");
    ASSERT_NE(window, nullptr);
    Call(window, R"({"method":"messageBox","text":"a","caption":"c","type":1,"callbackId":"m1"})");
    Call(window, R"({"method":"messageBox","text":"b","caption":"c","type":1,"callbackId":"m2"})");
    // From here a box returns at its first look at the flag, so the shutdown below does not have
    // to sit through the full wait.
    release->store(true);
    // Every reference goes: the window's destruction stops its dialog thread.
    Interop_RemoveOwnerInstances(window);
    // The script object was created with the window as its owner and is removed first. After this
    // call the window pointer must not be used.
    SkinApp_Shutdown();
    Pump();
    const std::string delivered = Delivered();
    // Whether the second box was still shown or was cancelled in the queue depends on timing, so
    // only the number of answers is checked: one for each request.
    EXPECT_EQ(Count(delivered, R"("callbackId":"m1")"), 1u) << delivered;
    EXPECT_EQ(Count(delivered, R"("callbackId":"m2")"), 1u) << delivered;
}

// ---- Windowless frames ----

std::vector<uint8_t> Frame(int width, int height) {
    // The cast comes first so that the whole product is computed in size_t and not in int.
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    // Each pixel takes 4 bytes, and its colour bytes follow different steps that wrap at 256: the
    // pixel at byte 4 is 28, 13, 9, 255. Swapped channels or shifted rows would therefore show in
    // a comparison. The last byte keeps every pixel opaque.
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = static_cast<uint8_t>(i * 7);
        pixels[i + 1] = static_cast<uint8_t>(i * 3 + 1);
        pixels[i + 2] = static_cast<uint8_t>(i + 5);
        pixels[i + 3] = 255;
    }
    return pixels;
}

TEST_F(SkinWindowScriptTest, FramesBeforeNavigationAreStoredAndSavedAsPaintedInTheFormatOfTheExtension) {
    SkinWindow *window = Open(R"({"windowFrame": "Borderless"})");
    ASSERT_NE(window, nullptr);
    const std::vector<uint8_t> frame = Frame(4, 3);
    // Nothing has been painted yet and the folder does not exist. The method runs and answers
    // false instead of failing as a call.
    EXPECT_EQ(Call(window, R"({"method":"saveImage","path":"/nonexistent/x.png"})"), R"({"returnValue":false})");
    ASSERT_TRUE(SkinWindow_OnPaint(window, frame.data(), frame.size(), 4, 3));
    EXPECT_TRUE(window->frames.frameBitmap);
    // The window has not been ticked into its navigated state, so the frame is only kept: nothing
    // is presented and the layered style is not set.
    EXPECT_EQ(ui_->PresentCount(window->hwnd), 0);
    EXPECT_EQ(GetWindowLongW(window->hwnd, GWL_EXSTYLE) & (LONG)WS_EX_LAYERED, 0);

    struct Row {
        const char *name;
        const char *magic;
    };
    // The extension is compared with its letter case: only ".bmp" gives a bitmap, while ".BMP" and
    // a name without extension give PNG.
    for (const Row &row :
         {Row{"shot.bmp", "BM"}, Row{"shot.BMP", "\x89PNG"}, Row{"shot.png", "\x89PNG"}, Row{"shot", "\x89PNG"}}) {
        SCOPED_TRACE(row.name);
        const std::filesystem::path path = folder_ / row.name;
        EXPECT_EQ(Call(window, R"({"method":"saveImage","path":")" + path.string() + "\"}"), R"({"returnValue":true})");
        const std::string bytes = xjqtest::ReadText(path);
        EXPECT_EQ(bytes.substr(0, strlen(row.magic)), row.magic);
        Image *image = Image_Create();
        ASSERT_TRUE(Image_LoadFromMemory(image, bytes.data(), bytes.size()));
        const std::span<const uint8_t> saved = Image_GetPixels(image);
        // Reading the file back must give the painted bytes exactly, in both formats, so neither
        // row order nor channel order may change on the way.
        EXPECT_EQ(std::vector<uint8_t>(saved.begin(), saved.end()), frame);
        Image_Release(&image);
    }
}

TEST_F(SkinWindowScriptTest, BorderlessWindowBecomesLayeredAtItsFirstShownFrameAndPopupStaysPainted) {
    struct Row {
        const char *config;
        bool layered;
    };
    for (const Row &row : {Row{R"({"windowFrame": "Borderless"})", true}, Row{R"({"windowFrame": "Popup"})", false}}) {
        SCOPED_TRACE(row.config);
        SkinWindow *window = Open(row.config);
        ASSERT_NE(window, nullptr);
        ShowWindow(window->hwnd, SW_SHOW);
        // The tick takes the shown window to its navigated state. Without it the frame would only
        // be stored, as in the test before this one.
        SkinWindow_Tick(window);
        ASSERT_EQ(window->state, SKINWINDOW_STATE_NAVIGATED);
        const std::vector<uint8_t> frame = Frame(600, 400);
        SkinWindow_OnPaint(window, frame.data(), frame.size(), 600, 400);
        Pump();
        // Only the style differs between the two rows; the pixels compared below must reach the
        // screen either way.
        EXPECT_EQ((GetWindowLongW(window->hwnd, GWL_EXSTYLE) & (LONG)WS_EX_LAYERED) != 0, row.layered);
        std::string shown;
        int width = 0, height = 0;
        ASSERT_TRUE(Win32_GetWindowPixels(window->hwnd, &shown, &width, &height));
        ASSERT_EQ(width, 600);
        ASSERT_EQ(height, 400);
        // 64 bytes are the first 16 pixels of the top row.
        EXPECT_EQ(shown.substr(0, 64), std::string(frame.begin(), frame.begin() + 64));
    }
}

TEST_F(SkinWindowScriptTest, MismatchedFramesAreDroppedWithALine) {
    SkinWindow *window = Open("{}");
    ASSERT_NE(window, nullptr);
    const std::vector<uint8_t> frame = Frame(4, 4);
    TakeLog();
    struct Row {
        size_t bytes;
        int32_t width, height;
    };
    // The buffer holds 4 * 4 * 4 = 64 bytes and must match the stated size exactly. 4 by 3 needs
    // 48, and 63 bytes are one short. -4 by -4 would multiply to the right 64, so the sign has to
    // be checked. 8 by 2 + 2^30 needs 64 + 2^35 bytes, which wraps to exactly 64 in 32 bits, so
    // the size must be computed in a wider type.
    for (const Row &row : {Row{frame.size(), 4, 3}, Row{frame.size() - 1, 4, 4}, Row{frame.size(), -4, -4},
                           Row{frame.size(), 1 << 20, 1 << 20}, Row{frame.size(), 8, 2 + (1 << 30)}}) {
        // A dropped frame still answers true; only the missing bitmap and the log line tell it
        // from a stored one.
        EXPECT_TRUE(SkinWindow_OnPaint(window, frame.data(), row.bytes, row.width, row.height));
        EXPECT_FALSE(window->frames.frameBitmap);
    }
    EXPECT_EQ(Count(TakeLog(), "Frame dropped"), 5u);
    // A frame that fits is kept, and a smaller one later does not shrink the bitmap.
    EXPECT_TRUE(SkinWindow_OnPaint(window, frame.data(), frame.size(), 4, 4));
    EXPECT_EQ(window->frames.frameWidth, 4);
    EXPECT_TRUE(SkinWindow_OnPaint(window, frame.data(), 2 * 2 * 4, 2, 2));
    EXPECT_EQ(window->frames.frameWidth, 4);
    EXPECT_EQ(window->frames.frameHeight, 4);
}

} // namespace
