// The program's user-interface mode on a virtual display: the startup window shows the skin's page through the web
// view, and an interrupt, a closed terminal or a termination closes the windows and ends the program with 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>

#include "support/hostprogram.h"

namespace {

struct SignalRow {
    const char *name;
    int signal;
};

TEST(XjqHostGuiTest, AConsoleSignalClosesTheOpenWindowsAndEndsWithZero) {
    if (getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no display";
    const SignalRow rows[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const SignalRow &row : rows) {
        xjqtest::HostProgram program("xjqhostgui");
        const std::string skin =
            program
                .WriteSkin("skin", {{"app.json", R"({"startupWindowConfig": "main.json"})"},
                                    {"main.json", R"({"url": "{contentUrl}index.html", "width": 320, "height": 240})"},
                                    {"index.html", "<html><body style='background:#1e90ff'>page</body></html>"}})
                .string();
        program.Start({"--skin=" + skin}, true);
        // The page's file was handed to the web view: the window is open and showing it.
        ASSERT_TRUE(program.WaitForLog("index.html - Closed")) << row.name << "\n" << program.Log();
        program.Signal(row.signal);
        EXPECT_EQ(program.Wait(), 0) << row.name << "\n" << program.Log();
        EXPECT_NE(program.Log().find("Exit Code - 0"), std::string::npos) << row.name;
    }
}

} // namespace
