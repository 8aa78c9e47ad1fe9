// NativeUI on the headless driver: frame names and re-styling, monitor facts with the text scale, menus from
// dictionaries, the taskbar and notification area, message boxes under `cmdline` and without a display, and the
// file, folder and progress dialogs.
#include "skin/ui/nativeui.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/json.h"
#include "core/log.h"
#include "core/logfile.h"
#include "skin/ui/shell.h"
#include "tests/skin/ui/headlessfixture.h"
#include "tests/support/testutil.h"

namespace {

using xjqtest::HeadlessTest;

// Runs the NativeUI functions against the headless driver and checks them from two sides: by
// asking the window functions, and by reading what the driver recorded, such as taskbar state,
// notification icons, file requests and progress. Where a user would have to answer, a responder
// set on the driver answers in their place and often keeps what it was shown. Windows use the
// recording class that the base fixture registers, and they are noted in `created_` so that its
// teardown destroys those a test leaves open. Many tests walk a table of rows, and in some the
// rows build on the state left by the one before.
class NativeUITest : public HeadlessTest {
protected:
    HWND MakeNativeWindow(uint32_t flags, bool activate = true, int width = 400, int height = 300) {
        HWND hwnd;
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
        // returns void.
        EXPECT_TRUE(NativeUI_CreateWindow(&hwnd, nullptr, "Native", "RecordingWindow", flags, width, height, activate));
        created_.push_back(hwnd);
        return hwnd;
    }
    // The client area in screen coordinates. GetClientRect always starts at (0, 0), so its right
    // and bottom are the width and height to add to the converted origin.
    static RECT ClientOnScreen(HWND hwnd) {
        RECT client;
        GetClientRect(hwnd, &client);
        POINT origin{0, 0};
        ClientToScreen(hwnd, &origin);
        return RECT{origin.x, origin.y, origin.x + client.right, origin.y + client.bottom};
    }
};

// The caller owns the dictionary and must release it, also when parsing fails, since a failure is
// only recorded and the dictionary is returned all the same.
Dictionary *ParseJson(const char *text) {
    Dictionary *dict = Dictionary_Create();
    Json json;
    Json_Init(&json, dict, false);
    EXPECT_TRUE(Json_ParseText(&json, text)) << text;
    return dict;
}

TEST(NativeUINames, FrameStylesAndCursorsMatchInAnyCase) {
    // Letter case makes no difference, and a name that is not known, such as "Sizable", gives 0
    // just as "normal", an empty name and null do.
    const struct {
        const char *name;
        uint32_t frame;
    } frames[] = {{"Resizable", 4},  {"RESIZABLE", 4}, {"rEsIzAbLe", 4}, {"popup", 2},
                  {"Borderless", 1}, {"normal", 0},    {"Sizable", 0},   {"", 0}};
    for (const auto &row : frames)
        EXPECT_EQ(NativeUI_FrameStyleFromName(row.name), row.frame) << row.name;
    EXPECT_EQ(NativeUI_FrameStyleFromName(nullptr), 0u);
    EXPECT_STREQ(NativeUI_FrameStyleName(4), "Resizable");
    EXPECT_STREQ(NativeUI_FrameStyleName(2), "Popup");
    // 7 is no single frame style, so the name falls back to "Normal".
    EXPECT_STREQ(NativeUI_FrameStyleName(7), "Normal");

    // "grab" is not among the known names here and gets the same 0 as "auto".
    const struct {
        const char *name;
        int32_t value;
    } cursors[] = {{"POINTER", 8}, {"not-allowed", 7}, {"W-Resize", 23}, {"auto", 0}, {"grab", 0}};
    for (const auto &row : cursors)
        EXPECT_EQ(NativeUI_CursorFromName(row.name), row.value) << row.name;
}

TEST_F(NativeUITest, WindowStylesFollowTheFrameFlagsBothWays) {
    // Flag 4 combines with the frames 0, 1 and 2, so 5 is 1 | 4 and 6 is 2 | 4. In each case it
    // adds the same 0x50000, WS_THICKFRAME and WS_MAXIMIZEBOX, to the style and leaves the
    // extended style alone.
    const struct {
        uint32_t flags;
        DWORD style;
        DWORD exStyle;
    } rows[] = {{0, 0x00CA0000, 0},           {1, 0x800A0000, 0},           {2, 0x80000000, 0x80},
                {4, 0x00CA0000 | 0x50000, 0}, {5, 0x800A0000 | 0x50000, 0}, {6, 0x80000000 | 0x50000, 0x80}};
    for (const auto &row : rows) {
        DWORD style = 0, exStyle = 0;
        NativeUI_FrameStyleToWindowStyles(row.flags, &style, &exStyle);
        EXPECT_EQ(style, row.style) << row.flags;
        EXPECT_EQ(exStyle, row.exStyle) << row.flags;
        const HWND hwnd = MakeNativeWindow(row.flags);
        // The way back: the flags are asked of the window and must come out as they went in, the
        // combined ones included.
        EXPECT_EQ(NativeUI_GetFrameStyle(hwnd), row.flags);
        int32_t width = 0, height = 0;
        // The size given at creation is that of the client area, so it stays 400 x 300 whatever
        // room the frame takes around it.
        NativeUI_GetClientSize(hwnd, &width, &height);
        EXPECT_EQ(width, 400) << row.flags;
        EXPECT_EQ(height, 300) << row.flags;
    }
    // A window made without activation carries WS_EX_NOACTIVATE and no other extended bit;
    // allowing activation later takes it off again.
    const HWND quiet = MakeNativeWindow(0, false);
    EXPECT_EQ((DWORD)GetWindowLongW(quiet, GWL_EXSTYLE), WS_EX_NOACTIVATE);
    NativeUI_SetCanActivate(quiet, true);
    EXPECT_EQ((DWORD)GetWindowLongW(quiet, GWL_EXSTYLE), 0u);
}

TEST_F(NativeUITest, SetFrameStyleKeepsTheClientAreaAndDropsOtherStyleBits) {
    // Made without activation, so WS_EX_NOACTIVATE is set from the start.
    const HWND hwnd = MakeNativeWindow(NATIVEUI_FRAME_NORMAL | NATIVEUI_FRAME_RESIZABLE, false);
    NativeUI_ShowWindow(hwnd);
    // A second extended bit, put on behind NativeUI's back. The change of frame must drop both,
    // which the check for 0 below shows.
    SetWindowLongW(hwnd, GWL_EXSTYLE, (LONG)(GetWindowLongW(hwnd, GWL_EXSTYLE) | (LONG)WS_EX_LAYERED));
    // Taken on screen because the frame around the client area changes; the window has to move and
    // resize its outer rectangle for these four edges to stay.
    const RECT before = ClientOnScreen(hwnd);
    ASSERT_TRUE(NativeUI_SetFrameStyle(hwnd, NATIVEUI_FRAME_BORDERLESS));
    const RECT after = ClientOnScreen(hwnd);
    EXPECT_EQ(after.left, before.left);
    EXPECT_EQ(after.top, before.top);
    EXPECT_EQ(after.right, before.right);
    EXPECT_EQ(after.bottom, before.bottom);
    // Resizable stays as the window had it; the extended bits are gone.
    EXPECT_EQ((DWORD)GetWindowLongW(hwnd, GWL_STYLE),
              WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_THICKFRAME | WS_MAXIMIZEBOX | WS_VISIBLE);
    EXPECT_EQ((DWORD)GetWindowLongW(hwnd, GWL_EXSTYLE), 0u);
    // The driver's own record must agree with GetWindowLongW. WS_CAPTION is made of two bits, and
    // a result of 0 means both are gone.
    EXPECT_EQ(ui_->Window(hwnd).style & WS_CAPTION, 0u);

    // Taking the resizable flag away narrows the frame, yet the client area keeps its left edge
    // and its width of 400, and the frame reads as plain borderless again.
    ASSERT_TRUE(NativeUI_SetResizable(hwnd, false));
    EXPECT_FALSE(NativeUI_IsResizable(hwnd));
    const RECT fixed = ClientOnScreen(hwnd);
    EXPECT_EQ(fixed.left, before.left);
    EXPECT_EQ(fixed.right - fixed.left, 400);
    EXPECT_EQ(NativeUI_GetFrameStyle(hwnd), NATIVEUI_FRAME_BORDERLESS);
}

TEST_F(NativeUITest, MonitorFactsCarryTheDisplayAndTextScale) {
    // The factor is the display scale times the text scale: 200% with 125% gives 2.5, so the
    // reported dpi is 96 * 2.5 = 240 and the width 1920 / 2.5 = 768. The first two rows reach 1.5
    // by different ways and must give the same facts. The last column is 150 pixels in logical
    // units, 150 / 2.5 = 60 in the last row.
    const struct {
        UINT dpi, scale, text;
        int32_t width, dpiX;
        double factor;
        int32_t logical150;
    } rows[] = {
        {96, 100, 150, 1280, 144, 1.5, 100},
        {144, 150, 100, 1280, 144, 1.5, 100},
        {96, 100, 100, 1920, 96, 1.0, 150},
        {192, 200, 125, 768, 240, 2.5, 60},
    };
    for (const auto &row : rows) {
        UIMonitor monitor;
        monitor.bounds = RECT{0, 0, 1920, 1080};
        monitor.work = RECT{0, 0, 1920, 1040};
        monitor.dpi = row.dpi;
        monitor.scalePercent = row.scale;
        monitor.primary = true;
        // Replaces the whole monitor list, so the null window used below can only resolve to this
        // one monitor.
        ui_->SetMonitors({monitor});
        ui_->SetTextScale(row.text);
        MonitorInfo info;
        ASSERT_TRUE(NativeUI_GetMonitorInfo(HWND(), &info));
        EXPECT_EQ(info.boundsWidth, row.width) << row.dpi << "/" << row.text;
        EXPECT_EQ(info.dpiX, row.dpiX);
        EXPECT_DOUBLE_EQ(info.scaleFactor, row.factor);
        EXPECT_TRUE(info.primary);
        int32_t width = 150;
        ASSERT_TRUE(NativeUI_ToLogicalUnits(HWND(), &width, nullptr));
        EXPECT_EQ(width, row.logical150);
        // `width` now holds the logical value, so this is the way back to 150 pixels; the margin
        // of 2 leaves room for rounding to whole units in both directions.
        ASSERT_TRUE(NativeUI_ToPixels(HWND(), &width, nullptr));
        EXPECT_NEAR(width, 150, 2);
    }
    // The monitor and the text scale of the last row still hold: with the factor 2.5, a height of
    // 1080 becomes 432 and the work area's 1040 becomes 416.
    MonitorInfo info;
    NativeUI_GetMonitorInfo(HWND(), &info);
    Dictionary *dict = Dictionary_Create();
    NativeUI_MonitorInfoToDictionary(&info, dict);
    EXPECT_EQ(xjqtest::DescribeDictionary(dict, {'#', true}),
              "primary:Btrue,scaleFactor:F2.5,dpi:D{x:I240,y:I240},bounds:D{x:I0,y:I0,width:I768,height:I432},"
              "size:D{width:I768,height:I432},workArea:D{x:I0,y:I0,width:I768,height:I416},"
              "workAreaSize:D{width:I768,height:I416}");
    Dictionary_Release(&dict);
}

TEST_F(NativeUITest, MenusFromDictionariesStopAtABadItemAndKeepWhatCameBefore) {
    Dictionary *items = ParseJson(R"([{"id": 1, "text": "Open"}, {"text": "No id"}, {"id": 3, "text": "Never"}])");
    // Left unset on purpose of the call: the function fills it even when it returns false, so the
    // caller has a menu to destroy in both cases.
    HMENU menu;
    EXPECT_FALSE(NativeUI_CreatePopupMenu(HWND(), items, &menu));
    ASSERT_TRUE(menu);
    // Only "Open" is in: the item without an id ends the filling, so the valid one after it is not
    // added either.
    EXPECT_EQ(GetMenuItemCount(menu), 1);
    // Takes the address of the handle and clears it, as the next check shows.
    NativeUI_DestroyMenu(&menu);
    EXPECT_FALSE(menu);
    Dictionary_Release(&items);

    // Covers three rules at once: entities in a text are decoded, a text of "-" makes a separator
    // whose id of 9 is dropped to 0, and a "subMenu" list is built into a nested menu.
    items = ParseJson(R"([{"id": 1, "text": "Save &amp; quit", "checked": true}, {"id": 9, "text": "-"},
                          {"id": 2, "text": "More", "subMenu": [{"id": 21, "text": "Inner"}]}])");
    ASSERT_TRUE(NativeUI_CreatePopupMenu(HWND(), items, &menu));
    // Released before the menu is shown, so the menu must not depend on the dictionary any more.
    Dictionary_Release(&items);
    std::vector<UIMenuItem> shown;
    HeadlessUI::Responder responder;
    // Called each time the menu is tracked. It copies the items as they stand at that moment, and
    // its 0 stands for no choice.
    responder.menu = [&](const std::vector<UIMenuItem> &all) {
        shown = all;
        return 0;
    };
    ui_->SetResponder(responder);
    TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, HWND(), nullptr);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].text, "Save & quit");
    EXPECT_TRUE(shown[0].checked);
    EXPECT_TRUE(shown[1].separator);
    EXPECT_EQ(shown[1].id, 0u);
    ASSERT_EQ(shown[2].subMenu.size(), 1u);
    EXPECT_EQ(shown[2].subMenu[0].id, 21u);

    EXPECT_TRUE(NativeUI_CheckMenuItem(menu, 1, false));
    // Item 21 lies in the sub-menu but is found from the handle of the outer menu; an id found
    // nowhere, or a null menu, gives false.
    EXPECT_TRUE(NativeUI_CheckMenuItem(menu, 21, true));
    EXPECT_FALSE(NativeUI_CheckMenuItem(menu, 77, true));
    EXPECT_FALSE(NativeUI_CheckMenuItem(HMENU(), 1, true));
    // `shown` is a copy from the first call, so the menu has to be tracked again for the new check
    // marks to appear in it.
    TrackPopupMenu(menu, TPM_RETURNCMD, 0, 0, 0, HWND(), nullptr);
    EXPECT_FALSE(shown[0].checked);
    EXPECT_TRUE(shown[2].subMenu[0].checked);

    // A sub-menu with a bad item is dropped, and filling stops there.
    items = ParseJson(R"([{"id": 5, "text": "Sub", "subMenu": [{"id": "x", "text": "Bad"}]}])");
    HMENU broken;
    EXPECT_FALSE(NativeUI_CreatePopupMenu(HWND(), items, &broken));
    // The parent entry goes along with its sub-menu, so nothing is left, though the menu itself
    // exists and must be destroyed.
    EXPECT_EQ(GetMenuItemCount(broken), 0);
    NativeUI_DestroyMenu(&broken);
    Dictionary_Release(&items);
    NativeUI_DestroyMenu(&menu);
}

TEST_F(NativeUITest, TaskbarProgressTakesMinusTwoToOneHundred) {
    const HWND hwnd = MakeNativeWindow(0);
    // The order matters, because the taskbar keeps its state between rows: 101 is refused and must
    // still show the 100 set just before it. -1 means progress of unknown length and -2 takes the
    // progress away.
    const struct {
        int32_t value;
        bool accepted;
        int state;
        uint64_t done;
    } rows[] = {{-3, false, 0, 0},
                {-1, true, (int)TBPF_INDETERMINATE, 0},
                {40, true, (int)TBPF_NORMAL, 40},
                {100, true, (int)TBPF_NORMAL, 100},
                {101, false, (int)TBPF_NORMAL, 100},
                {-2, true, (int)TBPF_NOPROGRESS, 0}};
    for (const auto &row : rows) {
        EXPECT_EQ(NativeUI_SetTaskbarProgress(hwnd, row.value), row.accepted) << row.value;
        // Nothing has been accepted for this window yet, so there is no state to compare.
        if (row.value == -3)
            continue;
        const HeadlessUI::TaskbarRecord shown = ui_->Taskbar(hwnd);
        EXPECT_EQ(shown.state, row.state) << row.value;
        EXPECT_EQ(shown.done, row.done) << row.value;
    }
    // The last row, -2, has cleared the total as well as the amount done.
    EXPECT_EQ(ui_->Taskbar(hwnd).total, 0u);
    EXPECT_FALSE(NativeUI_SetTaskbarProgress(HWND(0x999), 50));
    HICON icon;
    ASSERT_TRUE(NativeUI_LoadAppIcon(hwnd, &icon));
    EXPECT_TRUE(NativeUI_SetTaskbarOverlay(hwnd, icon));
    EXPECT_TRUE(ui_->Taskbar(hwnd).overlay == icon);
}

TEST_F(NativeUITest, NotificationIconCarriesTheTitleAndBalloons) {
    const HWND hwnd = MakeNativeWindow(0);
    // Longer than a notification tip can hold. The window keeps all 200 characters, while the tip
    // below is cut to 127, which with the terminator fills its 128 places.
    NativeUI_SetWindowText(hwnd, std::string(200, 'T').c_str());
    EXPECT_EQ(NativeUI_GetWindowText(hwnd), std::string(200, 'T'));
    ASSERT_TRUE(NativeUI_AddNotifyIcon(hwnd, 128, HICON(), 1026));
    // The same window and id a second time is refused, and the list still holds one icon.
    EXPECT_FALSE(NativeUI_AddNotifyIcon(hwnd, 128, HICON(), 1026));
    ASSERT_EQ(ui_->NotifyIcons().size(), 1u);
    EXPECT_EQ(ui_->NotifyIcons()[0].tip, std::string(127, 'T'));
    EXPECT_EQ(ui_->NotifyIcons()[0].callbackMessage, 1026u);

    // Type 1 is a warning and 2 an error; 0 and a type that is not known, such as 7, both show as
    // information.
    const struct {
        int32_t type;
        DWORD flags;
    } balloons[] = {{1, NIIF_WARNING}, {2, NIIF_ERROR}, {0, NIIF_INFO}, {7, NIIF_INFO}};
    for (const auto &row : balloons) {
        // Each call replaces the balloon of the same icon. The caption has its entities decoded,
        // and the 300 characters of text are cut to 255, one less than the 256 places with the
        // terminator.
        ASSERT_TRUE(NativeUI_ModifyNotifyIcon(hwnd, 128, HICON(), row.type, "Caption &lt;1&gt;",
                                              std::string(300, 'm').c_str()));
        const UINotifyIcon icon = ui_->NotifyIcons()[0];
        EXPECT_EQ(icon.balloonFlags, row.flags);
        EXPECT_EQ(icon.balloonTitle, "Caption <1>");
        EXPECT_EQ(icon.balloonText, std::string(255, 'm'));
    }
    // A null text is allowed and gives an empty balloon text, not the 255 characters left from the
    // row before.
    ASSERT_TRUE(NativeUI_ModifyNotifyIcon(hwnd, 128, HICON(), 0, "Only a caption", nullptr));
    EXPECT_EQ(ui_->NotifyIcons()[0].balloonText, "");
    EXPECT_TRUE(NativeUI_RemoveNotifyIcon(hwnd, 128));
    EXPECT_FALSE(NativeUI_RemoveNotifyIcon(hwnd, 128));
    EXPECT_TRUE(ui_->NotifyIcons().empty());
}

TEST_F(NativeUITest, AUniqueClassIsRegisteredOnceUnderAFreshNameEndingInTheSuffix) {
    const WNDPROC procedure = [](HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
        return DefWindowProcW(hwnd, message, wParam, lParam);
    };
    std::string first, other;
    // `first` is empty here, which asks for a new name; the call writes the name back into it.
    ASSERT_TRUE(NativeUI_RegisterUniqueWindowClass(&first, "_XJQTest", procedure, "no class"));
    ASSERT_GT(first.size(), strlen("_XJQTest"));
    // 8 is the length of "_XJQTest"; what stands before it makes the name unique, so only the end
    // can be compared.
    EXPECT_EQ(first.substr(first.size() - 8), "_XJQTest");
    const std::string kept = first;
    // With a name already in the string the call succeeds without registering anything, so it can
    // be repeated freely.
    EXPECT_TRUE(NativeUI_RegisterUniqueWindowClass(&first, "_XJQTest", procedure, "no class"));
    EXPECT_EQ(first, kept) << "a second ask keeps the class it has";
    EXPECT_FALSE(NativeUI_RegisterWindowClass(first.c_str(), procedure)) << "the name is taken";
    // The same suffix with another empty string gives a class of its own.
    ASSERT_TRUE(NativeUI_RegisterUniqueWindowClass(&other, "_XJQTest", procedure, "no class"));
    EXPECT_NE(other, first);
    HWND hwnd = nullptr;
    ASSERT_TRUE(NativeUI_CreateWindow(&hwnd, nullptr, "Unique", first.c_str(), 0, 100, 100, false));
    // The window goes first, since a class cannot be unregistered while a window of it exists.
    DestroyWindow(hwnd);
    EXPECT_TRUE(NativeUI_UnregisterWindowClass(first.c_str()));
    EXPECT_TRUE(NativeUI_UnregisterWindowClass(other.c_str()));
}

TEST_F(NativeUITest, CursorAndForeground) {
    const HWND hwnd = MakeNativeWindow(0);
    NativeUI_SetCursor(hwnd, NativeUI_CursorFromName("pointer"));
    EXPECT_EQ(GetCursor().value, IDC_HAND);
    EXPECT_EQ(ui_->Window(hwnd).cursor, IDC_HAND);
    // A value that stands for no cursor falls back to the arrow and replaces the hand set before.
    NativeUI_SetCursor(hwnd, 999);
    EXPECT_EQ(GetCursor().value, IDC_ARROW);
    EXPECT_TRUE(NativeUI_ForceForeground(hwnd));
    EXPECT_TRUE(GetForegroundWindow() == hwnd);
    // The foreground lock timeout is a setting for the whole system, not for this window, so its
    // value is checked once ForceForeground has returned.
    DWORD timeout = 0;
    SystemParametersInfoW(SPI_GETFOREGROUNDLOCKTIMEOUT, 0, &timeout, 0);
    EXPECT_EQ(timeout, 200000u);
    DestroyWindow(hwnd);
    EXPECT_FALSE(NativeUI_ForceForeground(hwnd));
}

// Adds a log file in a temporary folder, so that tests can check what a message box wrote when
// nobody could be asked. TakeLog hands over the text since the last call.
class NativeUIBoxTest : public NativeUITest {
protected:
    // The base comes first because it installs the driver and the window class.
    void SetUp() override {
        NativeUITest::SetUp();
        folder_ = xjqtest::MakeTempFolder("xjq_nativeui.");
        log_ = folder_ / "test.log";
        Debug_SetFlags(DEBUG_FLAG_FILE);
        Log_Init(Log_Get(), "test", log_.c_str(), LOG_LEVEL_DEBUG);
    }
    // The log is closed before its folder is removed, and NativeUI is shut down while the driver
    // is still installed, since the base teardown deletes that. Uninit also runs after tests that
    // never called Init, so it has to accept that.
    void TearDown() override {
        Debug_SetFlags(0);
        Log_CloseFile(Log_Get());
        std::filesystem::remove_all(folder_);
        NativeUI_Uninit();
        NativeUITest::TearDown();
    }
    // Closes the log before reading it and deletes it afterwards, so each call returns only what
    // was logged since the one before. Callers that take the log in a loop rely on the next
    // message opening the file anew.
    std::string TakeLog() {
        Log_CloseFile(Log_Get());
        std::string text = xjqtest::ReadText(log_);
        std::filesystem::remove(log_);
        return text;
    }
    std::filesystem::path folder_, log_;
};

TEST_F(NativeUIBoxTest, UnderCmdlineEveryButtonSetIsLoggedAndAnsweredNegatively) {
    Debug_SetFlags(DEBUG_FLAG_FILE | DEBUG_FLAG_CMDLINE);
    int asked = 0;
    HeadlessUI::Responder responder;
    // Counts the call and answers IDOK. Neither may happen under `cmdline`: `asked` has to be 0 at
    // the end, and IDOK is not among the expected answers.
    responder.messageBox = [&](const std::string &, const std::string &, UINT) { return ++asked, IDOK; };
    ui_->SetResponder(responder);
    // OK/Cancel and Yes/No/Cancel are answered with IDCANCEL and Yes/No with IDNO, where an added
    // icon flag makes no difference. The other sets give 0, Retry/Cancel among them although it
    // has a Cancel button.
    const struct {
        UINT flags;
        int answer;
    } rows[] = {{MB_OK, 0},
                {MB_OKCANCEL, IDCANCEL},
                {MB_YESNO | MB_ICONQUESTION, IDNO},
                {MB_YESNOCANCEL, IDCANCEL},
                {MB_ABORTRETRYIGNORE, 0},
                {MB_RETRYCANCEL, 0}};
    for (const auto &row : rows) {
        EXPECT_EQ(NativeUI_MessageBox(HWND(), "Host_Text", "Host", row.flags), row.answer) << row.flags;
        const std::string log = TakeLog();
        // One entry for each box, no more: the log was emptied after the previous row.
        EXPECT_EQ(xjqtest::CountOf(log, "DEBUG"), 1u) << log;
        EXPECT_NE(log.find("Host: Host_Text"), std::string::npos) << log;
    }
    EXPECT_EQ(asked, 0);
}

TEST_F(NativeUIBoxTest, TheHandlerAnswersOnlyWhileStartedAndWithoutADisplayNothingWaits) {
    Debug_SetFlags(DEBUG_FLAG_FILE);
    // Static, because the handlers are lambdas without a capture and can reach no local variable.
    static std::string handled;
    // Set before Init, so it must not be called: the answer below is IDNO, not its IDYES, and
    // `handled` stays empty.
    NativeUI_SetMessageBoxHandler([](HWND, const char *text, const char *caption, uint32_t) {
        handled = std::string(caption) + "/" + text;
        return IDYES;
    });
    // Not started: the box is shown as it stands, and with nobody to ask it is logged and declined.
    EXPECT_EQ(NativeUI_MessageBox(HWND(), "Host_Question", "Host", MB_YESNO), IDNO);
    EXPECT_NE(TakeLog().find("Host: Host_Question"), std::string::npos);
    EXPECT_EQ(handled, "");
    NativeUI_Init();
    NativeUI_SetMessageBoxHandler([](HWND, const char *text, const char *caption, uint32_t) {
        handled = std::string(caption) + "/" + text;
        return IDYES;
    });
    EXPECT_EQ(NativeUI_MessageBox(HWND(), "Host_Question", "Host", MB_YESNO), IDYES);
    EXPECT_EQ(handled, "Host/Host_Question");
    // Uninit forgets the handler.
    NativeUI_Uninit();
    // Started again but with no handler set since, so the box is declined as it was at first.
    NativeUI_Init();
    handled.clear();
    EXPECT_EQ(NativeUI_MessageBox(HWND(), "Host_Question", "Host", MB_YESNO), IDNO);
    EXPECT_EQ(handled, "");
}

TEST_F(NativeUIBoxTest, AFatalErrorWithoutADisplayIsLoggedAndTheProcessEnds) {
    // The threadsafe style runs the test binary anew for the child process instead of only
    // forking, which matters once threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so neither its Init nor its exit touches this one. The
    // console flag is set there because the pattern is matched against the child's error output.
    EXPECT_EXIT(
        {
            Debug_SetFlags(DEBUG_FLAG_CONSOLE);
            NativeUI_Init();
            FATAL("broken invariant %d", 7);
        },
        ::testing::ExitedWithCode(1), "Internal error...: .*broken invariant 7");
    // The second Init in a row is fatal. Both happen in the child, so this process stays
    // uninitialized.
    EXPECT_DEATH(
        {
            NativeUI_Init();
            NativeUI_Init();
        },
        "NativeUI already initialized");
}

TEST_F(NativeUITest, FileDialogFlagsFilterAndAnswers) {
    // Static, so that `keep` needs no capture and can be passed as a plain function pointer.
    static std::string chosen;
    auto keep = [](void *, const char *path) { chosen = path; };
    HeadlessUI::Responder responder;
    // Plays the user: the initial file name "cancel" closes the dialog without a choice, and any
    // other name is picked under /data/.
    responder.openFile = [](const UIFileRequest &request, std::string *path) {
        if (request.initialFile == "cancel")
            return false;
        *path = "/data/" + request.initialFile;
        return true;
    };
    ui_->SetResponder(responder);
    // Against the first row, flag 4 takes the bit 0x2 off the dialog flags and flag 2 adds 0x200.
    // Flag 1 leaves them alone and adds a second filter instead.
    const struct {
        uint32_t flags;
        DWORD dialogFlags;
        size_t filters;
    } rows[] = {{0, 0x00881806, 1}, {4, 0x00881804, 1}, {2, 0x00881A06, 1}, {1, 0x00881806, 2}};
    for (const auto &row : rows) {
        // Reset for each row, so a callback that was not called cannot pass with the path from the
        // row before.
        chosen = "unset";
        ASSERT_TRUE(NativeUI_BrowseForFile(HWND(), "Pick &amp; go", "/tmp", "a.png", nullptr, keep, row.flags, 1,
                                           "Images", "*.png"));
        EXPECT_EQ(chosen, "/data/a.png");
        const UIFileRequest request = ui_->FileRequests().back();
        EXPECT_EQ(request.flags, row.dialogFlags) << row.flags;
        EXPECT_EQ(request.title, "Pick & go");
        EXPECT_EQ(request.initialFolder, "/tmp");
        EXPECT_EQ(request.defaultExtension, "*");
        ASSERT_EQ(request.filters.size(), row.filters);
        EXPECT_EQ(request.filters[0], (std::pair<std::string, std::string>{"Images", "*.png"}));
    }
    // The last row had flag 1, so its request ends with the filter for all files.
    EXPECT_EQ(ui_->FileRequests().back().filters[1].first, "All Files (*.*)");
    // Canceling still counts as success, and the callback does run, with an empty path.
    ASSERT_TRUE(NativeUI_BrowseForFile(HWND(), "t", "", "cancel", nullptr, keep, 0, 0));
    EXPECT_EQ(chosen, "");

    const char *pair[] = {"Text", "*.txt"};
    // The length is spelled out because the text holds null characters, at which a plain literal
    // would end. Name and pattern each carry their own terminator: 5 + 6 + 16 + 4 = 31, and one
    // more closes the list.
    EXPECT_EQ(NativeUI_BuildFileFilter(1, 1, pair), std::u16string(u"Text\0*.txt\0All Files (*.*)\0*.*\0\0", 32));
    EXPECT_EQ(NativeUI_BuildFileFilter(1, 0, nullptr).size(), 21u); // 20 characters and the list's terminator
    const struct {
        const char *pattern, *extension;
    } extensions[] = {{"*.png", "*"}, {"name.", "name."}, {"*", "*"}, {"a.b.c", "a"}};
    for (const auto &row : extensions)
        EXPECT_EQ(NativeUI_DefaultExtension(row.pattern), row.extension) << row.pattern;
}

TEST_F(NativeUITest, FolderDialogMakesAMissingStartFolderAndRemovesWhatWasNotChosen) {
    xjqtest::TempFolder temp("xjq_folder.");
    const std::string root = temp.Path().string() + "/";
    const std::string start = root + "a/b/c/";
    enum Action { Cancel, ChooseInside, ChooseElsewhereAfterAddingAFile };
    // The three rows tell when a start folder made for the dialog stays: when something inside it
    // was chosen, or when it is no longer empty. Otherwise the whole chain that was made goes,
    // from c up to a.
    const struct {
        Action action;
        bool startKept;
        bool aKept;
    } rows[] = {{Cancel, false, false}, {ChooseInside, true, true}, {ChooseElsewhereAfterAddingAFile, true, true}};
    for (const auto &row : rows) {
        // Each row begins without the folder, so the dialog has to make it again.
        std::filesystem::remove_all(root + "a");
        bool existedDuringDialog = false;
        HeadlessUI::Responder responder;
        responder.pickFolder = [&](const std::string &, const std::string &folder, std::string *path) {
            // The start path is passed without a slash at its end but must arrive here with one,
            // and the folder must exist by the time the dialog is up.
            existedDuringDialog = folder == start && std::filesystem::is_directory(start);
            if (row.action == Cancel)
                return false;
            if (row.action == ChooseInside) {
                std::filesystem::create_directories(start + "d");
                *path = start + "d";
                return true;
            }
            // The choice lies outside the start folder, but this file makes it non-empty, so
            // removing it would lose data.
            xjqtest::WriteText(start + "made.txt", "x");
            *path = root;
            return true;
        };
        ui_->SetResponder(responder);
        std::string chosen = "unset";
        ASSERT_TRUE(
            NativeUI_BrowseForFolder(HWND(), "Folder", (root + "a/b/c").c_str(), &chosen,
                                     [](void *user, const char *path) { *static_cast<std::string *>(user) = path; }));
        EXPECT_TRUE(existedDuringDialog) << row.action;
        EXPECT_EQ(std::filesystem::exists(start), row.startKept) << row.action;
        EXPECT_EQ(std::filesystem::exists(root + "a"), row.aKept) << row.action;
        // The root was there before the dialog, so it must survive even when everything below it
        // is removed.
        EXPECT_TRUE(std::filesystem::exists(root)) << row.action;
        if (row.action == Cancel) {
            EXPECT_EQ(chosen, "");
        }
        if (row.action == ChooseInside) {
            // The responder returned the path without a slash at its end; the callback gets it
            // with one.
            EXPECT_EQ(chosen, start + "d/");
        }
    }
}

TEST_F(NativeUITest, ProgressDialogCountsInThousandths) {
    NativeUI_ProgressDialog *dialog = NativeUI_ShowProgressDialog("Updating", "Applying the update");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(strlen(NativeUI_ProgressDialog_GetInstanceId(dialog)) > 0, true);
    // Fractions are cut, not rounded: 0.9999 * 1000 is 999.9 and shows 999, so 1000 appears only
    // when the work is done. A value below 0 counts as 0, and going back from 500 to 0 is allowed.
    const struct {
        double fraction;
        uint64_t done;
    } rows[] = {{0.5, 500}, {0.0, 0}, {0.9999, 999}, {1.0, 1000}, {-0.25, 0}};
    for (const auto &row : rows) {
        NativeUI_ProgressDialog_SetProgress(dialog, row.fraction);
        // The driver is new for each test, so this dialog is its first and has the number 1.
        const HeadlessUI::ProgressRecord shown = ui_->Progress(1);
        EXPECT_EQ(shown.done, row.done) << row.fraction;
        EXPECT_EQ(shown.total, 1000u);
        EXPECT_EQ(shown.title, "Updating");
        EXPECT_EQ(shown.text, "Applying the update");
    }
    EXPECT_TRUE(ui_->Progress(1).open);
    // Clears the caller's pointer; the driver's record outlives the dialog and now says it is
    // closed.
    NativeUI_ProgressDialog_Destroy(&dialog);
    EXPECT_EQ(dialog, nullptr);
    EXPECT_FALSE(ui_->Progress(1).open);
}

} // namespace
