// A second start of the program on a display with a window manager (openbox): it hands over to the first
// instance and ends, saying so on standard error, and the first instance's window comes back from the taskbar to the
// front with the focus, taken from another program's window.
#include <gtest/gtest.h>

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/hostprogram.h"
#include "support/testutil.h"
#include "tests/skin/desktopgui.h"

namespace {

constexpr auto kWait = std::chrono::seconds(60);

std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Runs the toolkit until the condition holds or the wait ends; whether it held.
bool RunUntil(const std::function<bool()> &done) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string ActiveWindow() {
    return Trim(xjqtest::CommandOutput("xdotool getactivewindow 2>/dev/null"));
}

// The program started as HostProgram starts it, in the first one's home and runtime folders (where the first holds
// the application's name), its log in second.txt; its exit code, -1 when it did not end in time.
int RunBeside(const xjqtest::HostProgram &first, const std::string &arguments) {
    const std::string dir = "'" + first.Dir().string() + "'";
    const std::string command = "env HOME=" + dir + "/home XDG_RUNTIME_DIR=" + dir + "/runtime XDG_DATA_HOME=" + dir +
                                "/home XDG_CONFIG_HOME=" + dir + "/home XDG_CACHE_HOME=" + dir + "/home TMPDIR=" + dir +
                                "/tmp timeout 60 '" + xjqtest::HostProgram::Binary().string() +
                                "' --cmdline --window " + arguments + " >/dev/null 2>" + dir + "/second.txt";
    const int status = system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) != 124 ? WEXITSTATUS(status) : -1;
}

TEST(SkinAppInstanceGui, SecondStartRaisesAndFocusesTheFirstInstancesWindowAndEnds) {
    if (getenv("DISPLAY") == nullptr || !xjqtest::HaveProgram("xdotool") || !xjqtest::HaveProgram("openbox"))
        GTEST_SKIP() << "needs a display, xdotool and openbox";
    if (!std::filesystem::exists(xjqtest::HostProgram::Binary()))
        GTEST_SKIP() << "xjqhost is not built";
    xjqtest::HostProgram first("xjqinstance");
    const pid_t wm = xjqtest::StartWindowManager(first.Dir(), kWait);
    ASSERT_GT(wm, 0) << "the window manager did not start";

    const std::string skin =
        first
            .WriteSkin("skin", {{"app.json", R"({"name": "InstanceTest", "startupWindowConfig": "main.json"})"},
                                {"main.json", R"({"title": "First Window", "url": "{contentUrl}index.html",
                                                  "width": 320, "height": 240, "visible": true})"},
                                {"index.html", "<html><body>first</body></html>"}})
            .string();
    first.Start({"--skin=" + skin}, true);
    ASSERT_TRUE(first.WaitForLog("index.html - Closed")) << first.Log();
    const std::string window = Trim(
        xjqtest::CommandOutput("timeout " + std::to_string(kWait.count()) +
                               " xdotool search --sync --onlyvisible --name '^First Window$' 2>/dev/null | head -n 1"));
    ASSERT_FALSE(window.empty()) << first.Log();

    // The first instance's window goes to the taskbar and another program's window has the focus.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    ASSERT_EQ(system(("xdotool windowminimize --sync " + window).c_str()), 0);
    GtkWidget *other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(other), "Other Window");
    gtk_window_set_default_size(GTK_WINDOW(other), 200, 100);
    gtk_widget_show_all(other);
    ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_window(other) != nullptr; }));
    const std::string otherId = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(other)));
    gtk_window_present_with_time(GTK_WINDOW(other), gdk_x11_get_server_time(gtk_widget_get_window(other)));
    ASSERT_TRUE(RunUntil([&] { return ActiveWindow() == otherId; })) << "the other window did not take the focus";

    // The second start hands over and ends (without a window of its own), and the first's window is back in front.
    EXPECT_EQ(RunBeside(first, "'--skin=" + skin + "'"), 0) << xjqtest::ReadText(first.Dir() / "second.txt");
    EXPECT_NE(xjqtest::ReadText(first.Dir() / "second.txt").find("Focus sent to window of opened instance"),
              std::string::npos);
    EXPECT_TRUE(RunUntil([&] { return ActiveWindow() == window; }))
        << "active " << ActiveWindow() << ", first " << window << "\n"
        << first.Log();
    EXPECT_EQ(Trim(xjqtest::CommandOutput("xdotool search --onlyvisible --name '^First Window$' 2>/dev/null")), window);
    // The second start says why it ends without a window, and whether it handed words over.
    EXPECT_NE(xjqtest::ReadText(first.Dir() / "second.txt")
                  .find("\nxjqhost: another instance of InstanceTest is running: this run ends and leaves the work to "
                        "it; log of this run: "),
              std::string::npos)
        << xjqtest::ReadText(first.Dir() / "second.txt");
    EXPECT_EQ(RunBeside(first, "'--skin=" + skin + "' word"), 0) << xjqtest::ReadText(first.Dir() / "second.txt");
    EXPECT_NE(xjqtest::ReadText(first.Dir() / "second.txt")
                  .find("\nxjqhost: another instance of InstanceTest is running: this run's arguments were handed to "
                        "it (its log lists them"),
              std::string::npos)
        << xjqtest::ReadText(first.Dir() / "second.txt");

    gtk_widget_destroy(other);
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 128 + SIGTERM) << first.Log();
    xjqtest::StopProgram(wm);
}

} // namespace
