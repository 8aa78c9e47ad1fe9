// The run's failure line for a window whose page never loads: a skin window on the headless layer with a virtual
// clock and a recording web view runs past its load timeout while the host watches.
#include "host/hostcli.h"

#include <gtest/gtest.h>

#include "core/core.h"
#include "host/hostmain.h"
#include "skin/skinapp.h"
#include "skin/skinwindow.h"
#include "skin/skinwindow_internal.h"
#include "skin/webbrowser.h"
#include "support/recordingbrowser.h"
#include "support/skinfixtures.h"

namespace {

class HostCliWindowTest : public ::testing::Test, public xjqtest::SkinWindowHarness {
protected:
    void SetUp() override {
        StartWindowLayer("hostcli_test");
        ui_->AdvanceClock(10000);
        table_ = recordingbrowser::MakeTable(0);
        WebBrowser_Initialize(&table_, "");
        ASSERT_NO_FATAL_FAILURE(StartSkin("Kestrane Host"));
        HostCli_StartWatching();
    }
    void TearDown() override {
        HostCli_StopWatching();
        HostCli_TakeFailureLine("xjqhost", 0, "");
        // The stored code would become the test program's.
        Core_SetExitCode(0);
        StopSkin();
        StopWindowLayer();
    }
    WebBrowserOps table_{};
};

// The window is ended, the application with it, and the run ends as a failure that names the cause.
TEST_F(HostCliWindowTest, AWindowWhosePageNeverLoadsFailsTheRunAndSaysWhy) {
    ASSERT_TRUE(SkinApp_Start("1.0"));
    SkinWindow *window = Open(R"({"loadTimeout": 3})");
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(SkinApp_Tick());
    ASSERT_EQ(window->state, SKINWINDOW_STATE_NAVIGATED);
    ui_->AdvanceClock(3001);
    bool running = true;
    for (int tick = 0; tick < 10 && running; tick++) {
        running = SkinApp_Tick();
        Pump();
    }
    EXPECT_FALSE(running);
    EXPECT_EQ(Host_GetExitCode(), 1);
    EXPECT_EQ(HostCli_TakeFailureLine("xjqhost", Host_GetExitCode(), "/state/host.developer.log"),
              "xjqhost: the window's page did not load within 3 seconds (its \"loadTimeout\") [exit code 1]; log: "
              "/state/host.developer.log\n");
}

} // namespace
