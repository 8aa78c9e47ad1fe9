// The WebBrowser facade over a recording back end: which dispatchers reach their entry for an embedded instance and
// which are held back otherwise, the debug lines, the calls without a table, and a window torn down after the
// shutdown cleared the table.
#include "skin/webbrowser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/log.h"
#include "core/logfile.h"
#include "support/recordingbrowser.h"
#include "support/testutil.h"

namespace {

using recordingbrowser::Calls;

// One guarded dispatcher: how to call it, what it answers when held back, and the entry call it makes.
struct GuardedCall {
    const char *name;
    std::function<bool(WebBrowserInstance *)> call;
    bool heldBackAnswer;
    const char *entryCall; // null: the slot is the no-op filler, which records nothing
    const char *logLine;   // null: the dispatcher writes none
};

const GuardedCall kGuarded[] = {
    {"Navigate", [](WebBrowserInstance *i) { return WebBrowser_Navigate(i, "https://a.skin/x"); }, false,
     "Navigate https://a.skin/x", "WebBrowser - Navigate - https://a.skin/x"},
    {"NotifyMoved", [](WebBrowserInstance *i) { return WebBrowser_NotifyMoved(i, 0, 0), true; }, true, nullptr,
     nullptr},
    {"Hide", [](WebBrowserInstance *i) { return WebBrowser_Hide(i), true; }, true, "Hide", "WebBrowser - Hide"},
    {"Show", [](WebBrowserInstance *i) { return WebBrowser_Show(i), true; }, true, "Show", "WebBrowser - Show"},
    {"SetSize", [](WebBrowserInstance *i) { return WebBrowser_SetSize(i, 640, 480); }, false, "SetSize 640 480",
     "WebBrowser - SetSize - Width 640 Height 480"},
    {"SetDpi", [](WebBrowserInstance *i) { return WebBrowser_SetDpi(i, 96, 144), true; }, true, "SetDpi 96 144",
     nullptr},
    {"Invalidate", [](WebBrowserInstance *i) { return WebBrowser_Invalidate(i), true; }, true, "Invalidate", nullptr},
    {"SimulateFocus", [](WebBrowserInstance *i) { return WebBrowser_SimulateFocus(i, true); }, false, "SimulateFocus 1",
     "WebBrowser - SimulateFocus 1"},
    {"SimulateCaptureLost", [](WebBrowserInstance *i) { return WebBrowser_SimulateCaptureLost(i), true; }, true,
     "SimulateCaptureLost", "WebBrowser - SimulateCaptureLost"},
    {"SimulateKeyDown", [](WebBrowserInstance *i) { return WebBrowser_SimulateKeyDown(i, 65, 97, true, 8); }, false,
     "SimulateKeyDown 65 97 1 8", "WebBrowser - SimulateKeyDown - VirtualKey 65 Char 97 Extended 1 Modifiers 8"},
    {"SimulateKeyUp", [](WebBrowserInstance *i) { return WebBrowser_SimulateKeyUp(i, 65, 97, false, 0); }, false,
     "SimulateKeyUp 65 97 0 0", "WebBrowser - SimulateKeyUp - VirtualKey 65 Char 97 Extended 0 Modifiers 0"},
    {"SimulateCharacter", [](WebBrowserInstance *i) { return WebBrowser_SimulateCharacter(i, 0, 98, false, 32); },
     false, "SimulateCharacter 0 98 0 32",
     "WebBrowser - SimulateCharacter - VirtualKey 0 Char 98 Extended 0 Modifiers 32"},
    {"SimulateMouseMove", [](WebBrowserInstance *i) { return WebBrowser_SimulateMouseMove(i, 5, 6, 1, true); }, false,
     "SimulateMouseMove 5 6 1 1", "WebBrowser - SimulateMouseMove - X 5 Y 6 Modifiers 1 Leave 1"},
    {"SimulateMouseDown", [](WebBrowserInstance *i) { return WebBrowser_SimulateMouseDown(i, 5, 6, 4); }, false,
     "SimulateMouseDown 5 6 4", "WebBrowser - SimulateMouseDown - X 5 Y 6 Modifiers 4"},
    {"SimulateMouseUp", [](WebBrowserInstance *i) { return WebBrowser_SimulateMouseUp(i, 5, 6, 4); }, false,
     "SimulateMouseUp 5 6 4", "WebBrowser - SimulateMouseUp - X 5 Y 6 Modifiers 4"},
    {"SimulateMouseWheel", [](WebBrowserInstance *i) { return WebBrowser_SimulateMouseWheel(i, 5, 6, -120); }, false,
     "SimulateMouseWheel 5 6 -120", "WebBrowser - SimulateMouseWheel - X 5 Y 6 Delta -120"},
    {"SimulateUndo", [](WebBrowserInstance *i) { return WebBrowser_SimulateUndo(i); }, false, "SimulateUndo",
     "WebBrowser - SimulateUndo"},
    {"SimulateSelectAll", [](WebBrowserInstance *i) { return WebBrowser_SimulateSelectAll(i); }, false,
     "SimulateSelectAll", "WebBrowser - SimulateSelectAll"},
    {"DispatchInteropCallback",
     [](WebBrowserInstance *i) { return WebBrowser_DispatchInteropCallback(i, "7", "{\"a\":1}"); }, false,
     "DispatchInteropCallback 7 {\"a\":1}", nullptr},
};

class WebBrowserTest : public xjqtest::LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        Calls().clear();
    }
    void TearDown() override {
        WebBrowser_Shutdown();
        LogFileTest::TearDown();
    }
    // Starts the facade with the "WebBrowser" verbose level given (none: no verbose option).
    void Start(const char *verbose) {
        const std::string options = verbose != nullptr ? std::string("--verbose=") + verbose : std::string();
        Log_Init(Log_Get(), options.c_str(), path_.c_str(), LOG_LEVEL_DEBUG);
        ASSERT_TRUE(WebBrowser_Initialize(&table_, nullptr));
        Calls().clear();
        TakeLog();
    }
    WebBrowserOps table_ = recordingbrowser::MakeTable(0);
};

TEST_F(WebBrowserTest, GuardsHoldBackCallsOfAnInstanceThatIsNotEmbedded) {
    Start("1WebBrowser");
    WebBrowserInstance *instance = WebBrowser_CreateBrowser();
    ASSERT_NE(instance, nullptr);
    Calls().clear();
    for (const GuardedCall &row : kGuarded) {
        EXPECT_EQ(row.call(instance), row.heldBackAnswer) << row.name;
        EXPECT_EQ(row.call(nullptr), row.heldBackAnswer) << row.name << " without an instance";
    }
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(TakeLog().find("WebBrowser - "), std::string::npos);

    // Unembedding what is not embedded succeeds without the entry; embedding twice calls it once.
    EXPECT_TRUE(WebBrowser_Unembed(instance));
    EXPECT_TRUE(WebBrowser_Embed(instance, nullptr, nullptr));
    EXPECT_TRUE(WebBrowser_Embed(instance, nullptr, nullptr));
    EXPECT_EQ(Calls(), std::vector<std::string>{"Embed"});
    const std::string log = TakeLog();
    EXPECT_EQ(xjqtest::CountOf(log, "WebBrowser - Embed"), 1u) << log;
    EXPECT_EQ(log.find("WebBrowser - Unembed"), std::string::npos);
    WebBrowser_ReleaseBrowser(&instance);
    EXPECT_EQ(instance, nullptr);
}

TEST_F(WebBrowserTest, EmbeddedInstanceReachesEveryEntryWithItsDebugLine) {
    Start("1WebBrowser");
    WebBrowserInstance *instance = WebBrowser_CreateBrowser();
    ASSERT_TRUE(WebBrowser_Embed(instance, nullptr, nullptr));
    EXPECT_TRUE(WebBrowser_IsEmbedded(instance));
    for (const GuardedCall &row : kGuarded) {
        Calls().clear();
        EXPECT_TRUE(row.call(instance)) << row.name;
        if (row.entryCall != nullptr)
            EXPECT_EQ(Calls(), std::vector<std::string>{row.entryCall}) << row.name;
        else
            EXPECT_TRUE(Calls().empty()) << row.name;
        const std::string log = TakeLog();
        if (row.logLine != nullptr)
            EXPECT_NE(log.find(row.logLine), std::string::npos) << row.name << ": " << log;
        else
            EXPECT_EQ(log.find("WebBrowser - "), std::string::npos) << row.name << ": " << log;
    }
    EXPECT_TRUE(WebBrowser_SetPaintCallback(instance, nullptr, nullptr));
    EXPECT_FALSE(WebBrowser_SetPaintCallback(nullptr, nullptr, nullptr));
    EXPECT_EQ(WebBrowser_UsesDialogThread(instance), 0u);
    Calls().clear();
    EXPECT_TRUE(WebBrowser_Unembed(instance));
    EXPECT_FALSE(WebBrowser_IsEmbedded(instance));
    EXPECT_EQ(Calls(), std::vector<std::string>{"Unembed"});
    WebBrowser_ReleaseBrowser(&instance);
}

TEST_F(WebBrowserTest, DebugLinesNeedTheVerboseLevel) {
    for (const char *verbose : {static_cast<const char *>(nullptr), "0WebBrowser", "1Other"}) {
        Start(verbose);
        WebBrowserInstance *instance = WebBrowser_CreateBrowser();
        WebBrowser_Embed(instance, nullptr, nullptr);
        WebBrowser_Navigate(instance, "https://a.skin/");
        WebBrowser_SimulateUndo(instance);
        EXPECT_EQ(TakeLog().find("WebBrowser - "), std::string::npos) << (verbose ? verbose : "none");
        WebBrowser_ReleaseBrowser(&instance);
        WebBrowser_Shutdown();
    }
}

TEST_F(WebBrowserTest, LoopAndLifecycleWithoutATable) {
    EXPECT_TRUE(WebBrowser_QuitLoop());
    EXPECT_TRUE(WebBrowser_Shutdown());
    EXPECT_EQ(WebBrowser_CreateBrowser(), nullptr);
    EXPECT_DEATH(WebBrowser_RunLoop(), "Pointer is NULL");

    Start(nullptr);
    EXPECT_TRUE(WebBrowser_RunLoop());
    EXPECT_TRUE(WebBrowser_QuitLoop());
    EXPECT_TRUE(WebBrowser_Shutdown());
    EXPECT_EQ(Calls(), (std::vector<std::string>{"RunLoop", "QuitLoop", "Shutdown"}));
    EXPECT_EQ(WebBrowser_GetOps(), nullptr);
    EXPECT_TRUE(WebBrowser_QuitLoop());
    EXPECT_DEATH(WebBrowser_RunLoop(), "Pointer is NULL");
}

TEST(WebBrowserNoTableTest, InstanceCallsBeforeAnyTableStop) {
    // Only a process in which no table was ever installed is "before any table": the earlier tests' is not.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    WebBrowserInstance instance;
    EXPECT_DEATH(WebBrowser_Navigate(&instance, "https://a.skin/"), "Pointer is NULL");
    EXPECT_DEATH(WebBrowser_Unembed(&instance), "Pointer is NULL");
    EXPECT_DEATH(WebBrowser_IsEmbedded(&instance), "Pointer is NULL");
}

TEST_F(WebBrowserTest, WindowTornDownAfterTheShutdownIsAnsweredQuietly) {
    Start(nullptr);
    WebBrowserInstance *instance = WebBrowser_CreateBrowser();
    WebBrowser_Embed(instance, nullptr, nullptr);
    WebBrowser_Shutdown();
    Calls().clear();
    // What a skin window does as it is destroyed: none of it reaches the cleared table or stops the program.
    EXPECT_FALSE(WebBrowser_IsEmbedded(instance));
    EXPECT_FALSE(WebBrowser_Unembed(instance));
    EXPECT_FALSE(WebBrowser_Embed(instance, nullptr, nullptr));
    EXPECT_FALSE(WebBrowser_SetPaintCallback(instance, nullptr, nullptr));
    EXPECT_EQ(WebBrowser_UsesDialogThread(instance), 0u);
    for (const GuardedCall &row : kGuarded)
        EXPECT_EQ(row.call(instance), row.heldBackAnswer) << row.name;
    WebBrowser_ReleaseBrowser(&instance); // no table: the caller keeps its pointer
    EXPECT_TRUE(Calls().empty());
    delete instance;
}

TEST(WebBrowserOpsTest, NoOpFillerAnswersTrueInEverySlotType) {
    const WebBrowserOps table = recordingbrowser::MakeTable(1);
    WebBrowserInstance instance;
    recordingbrowser::Calls().clear();
    EXPECT_TRUE(table.notifyMoved(&instance, 0, 0));
    EXPECT_TRUE(table.reserved(&instance));
    const WebBrowserOps filled{WebBrowser_NoOp, WebBrowser_NoOp, 0, WebBrowser_NoOp, WebBrowser_NoOp, WebBrowser_NoOp};
    EXPECT_TRUE(filled.embed(&instance, nullptr, nullptr));
    EXPECT_TRUE(filled.navigate(&instance, "x"));
    EXPECT_TRUE(recordingbrowser::Calls().empty());
    EXPECT_EQ(table.usesDialogThread, 1u);
}

} // namespace
