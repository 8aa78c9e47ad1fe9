// The run's failure line for a window whose page never loads: a skin window on the headless layer with a virtual
// clock and a recording web view runs past its load timeout while the host watches. The check of the words of a
// command line that a skin declaring its options cannot have meant, folders that only read as another included.
#include "host/hostcli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/dictionary.h"
#include "host/hostmain.h"
#include "skin/skinapp.h"
#include "skin/skinwindow.h"
#include "skin/skinwindow_internal.h"
#include "skin/webbrowser.h"
#include "support/recordingbrowser.h"
#include "support/skinfixtures.h"
#include "support/testutil.h"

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

struct ArgumentsRow {
    std::vector<std::string> arguments;
    const char *refusal; // a part of the refusal; "" when the words are taken
};

TEST(HostCliArguments, WordsAndFoldersTheSkinCannotHaveMeant) {
    xjqtest::TempFolder temp("hostcliargs");
    const std::string up = (temp / "up").string(), real = (temp / "real").string();
    std::filesystem::create_directory_symlink("/", up);
    std::filesystem::create_directory(real);
    const std::string root = "must name an absolute folder other than the root folder";
    const ArgumentsRow rows[] = {
        {{"--demodir=/home/someone/demo/", "--demorepo=http://127.0.0.1:8000/", "--cmdline"}, ""},
        {{"--demodir=" + real + "/missing/.."}, ""},
        {{"--demodir=/"}, root.c_str()},
        {{"--demodir=/."}, root.c_str()},
        {{"--demodir=/./"}, root.c_str()},
        {{"--demodir=/.."}, root.c_str()},
        {{"--demodir=/tmp/.."}, root.c_str()},
        {{"--demodir=//"}, root.c_str()},
        // A link to the root, and ".." after a link, which the system reads from the link's target.
        {{"--demodir=" + up}, root.c_str()},
        {{"--demodir=" + up + "/missing/.."}, root.c_str()},
        {{"--demodir=" + real + "/../up/"}, root.c_str()},
        {{"--demodir=relative/"}, "--demodir must name an absolute folder, not \"relative/\""},
        {{"--demodir="}, "--demodir must name an absolute folder"},
        {{"--demodir", "/home/someone/demo/"}, "--demodir takes its value after '=': --demodir=/home/someone/demo/"},
        {{"--demorepo", "http://127.0.0.1:8000/"}, "--demorepo takes its value after '='"},
        {{"--debugdir", "/tmp/logs"}, "--debugdir takes its value after '='"},
        {{"--cmdline", "word"}, "unexpected argument \"word\""},
        {{"-x"}, "unexpected argument \"-x\""},
    };
    Dictionary *config = Dictionary_Create();
    Dictionary_SetStringByPath(config, "commandLineOptions.demodir", "FOLDER (absolute): where the build goes");
    Dictionary_SetStringByPath(config, "commandLineOptions.demorepo", "URL: the repository");
    for (const ArgumentsRow &row : rows) {
        std::vector<const char *> arguments;
        for (const std::string &argument : row.arguments)
            arguments.push_back(argument.c_str());
        const std::string refusal =
            HostCli_CheckArguments(arguments.data(), static_cast<int>(arguments.size()), config);
        if (row.refusal[0] == '\0')
            EXPECT_EQ(refusal, "") << row.arguments[0];
        else
            EXPECT_NE(refusal.find(row.refusal), std::string::npos) << row.arguments[0] << ": " << refusal;
    }
    // A skin that declares no options takes every other word as a hand-over to its running instance.
    Dictionary *plain = Dictionary_Create();
    const char *words[] = {"word", "--demodir=/."};
    EXPECT_EQ(HostCli_CheckArguments(words, 2, plain), "");
    Dictionary_Release(&plain);
    Dictionary_Release(&config);
}

} // namespace
