// skindriver on a virtual X server: the window xdotool finds has the asked client size, a resize from outside
// arrives as WM_SIZE, a layered frame shows its colour on the screen, and SIGTERM ends the program cleanly; a skin
// window opened from a configuration has its title and logical size on a scaled monitor and tells the user's resizes
// from the page's.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/lineprogram.h"
#include "tests/support/testutil.h"

// GTK keeps caches for the life of the process.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:libcairo.so\nleak:libX11.so\nleak:libgdk_pixbuf\n";
}

namespace {

using xjqtest::Eventually;
using xjqtest::FindWindowNamed;

// A running skindriver with its standard output read line by line.
class Driver : public xjqtest::LineProgram {
public:
    explicit Driver(std::vector<std::string> arguments) : LineProgram(WithTool(std::move(arguments))) {}

private:
    static std::vector<std::string> WithTool(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), xjqtest::ToolPath("skindriver").string());
        return arguments;
    }
};

// "X", "Y", "WIDTH" or "HEIGHT" of the window from xdotool.
int Geometry(const std::string &window, const std::string &field) {
    const std::string text = xjqtest::CommandOutput("xdotool getwindowgeometry --shell " + window);
    const size_t at = text.find(field + "=");
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + field.size() + 1);
}

class SkinDriverGui : public ::testing::Test {
protected:
    void SetUp() override {
        if (system("command -v xdotool >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "xdotool is missing";
        if (getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "no display";
    }
};

TEST_F(SkinDriverGui, TheWindowHasTheClientSizeAndAnOutsideResizeArrivesAsWmSize) {
    Driver driver({"--window=320x200", "--title=T"});
    ASSERT_TRUE(driver.Started());
    ASSERT_TRUE(driver.WaitForLine("\"WM_SHOWWINDOW\""));
    const std::string window = FindWindowNamed("T");
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(Geometry(window, "WIDTH"), 320);
    EXPECT_EQ(Geometry(window, "HEIGHT"), 200);

    xjqtest::CommandOutput("xdotool windowsize " + window + " 400 300");
    EXPECT_TRUE(driver.WaitForLine(R"({"message": "WM_SIZE", "width": 400, "height": 300})"));
    // WM_WINDOWPOSCHANGING comes before the WM_SIZE it leads to.
    const auto &lines = driver.Lines();
    ASSERT_GE(lines.size(), 2u);
    bool asked = false;
    for (size_t i = 0; i + 1 < lines.size(); i++)
        asked = asked || lines[i].find("WM_WINDOWPOSCHANGING") != std::string::npos;
    EXPECT_TRUE(asked);

    EXPECT_EQ(driver.Terminate(), 0);
    EXPECT_EQ(xjqtest::CountOf(
                  [&] {
                      std::string all;
                      for (const auto &l : driver.Lines())
                          all += l + "\n";
                      return all;
                  }(),
                  "WM_DESTROY"),
              1u);
}

TEST_F(SkinDriverGui, ALayeredFrameShowsItsColourOnTheScreen) {
    ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
    Driver driver({"--window=64x48", "--title=Painted", "--paint=3366CC"});
    ASSERT_TRUE(driver.Started());
    ASSERT_TRUE(driver.WaitForLine("\"painted\""));
    const std::string window = FindWindowNamed("Painted");
    ASSERT_FALSE(window.empty());
    const int x = Geometry(window, "X") + 20, y = Geometry(window, "Y") + 20;
    // The frame reaches the screen when the driver's loop draws it: the root window is read until it shows.
    guchar rgb[3] = {0, 0, 0};
    Eventually([&] {
        GdkPixbuf *shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
        if (shot == nullptr)
            return false;
        memcpy(rgb, gdk_pixbuf_get_pixels(shot), 3);
        g_object_unref(shot);
        return rgb[0] == 0x33 && rgb[1] == 0x66 && rgb[2] == 0xCC;
    });
    EXPECT_EQ(rgb[0], 0x33);
    EXPECT_EQ(rgb[1], 0x66);
    EXPECT_EQ(rgb[2], 0xCC);
    EXPECT_EQ(driver.Terminate(), 0);
}

TEST_F(SkinDriverGui, TimersTickWhileTheLoopWaitsOnTheToolkit) {
    Driver driver({"--window=50x50", "--title=Ticks", "--timer=15"});
    ASSERT_TRUE(driver.Started());
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(driver.WaitForLine(R"({"message": "WM_TIMER", "id": 1})")) << i;
    EXPECT_EQ(driver.Terminate(), 0);
}

// The fixture skin's main window: 320 x 240 logical units, titled "Fixture Window", resizable.
std::vector<std::string> OpenFixture() {
    return {"--skin=" + (std::filesystem::path(XJQ_TEST_DATA_DIR) / "skin" / "windows").string(), "--open=main.json",
            "--webview=none"};
}

TEST_F(SkinDriverGui, SkinWindowShowsItsTitleAtItsLogicalSizeAndTellsWhoResizedIt) {
    // A monitor scale of 2: every logical unit is two pixels.
    setenv("GDK_SCALE", "2", 1);
    Driver driver(OpenFixture());
    unsetenv("GDK_SCALE");
    ASSERT_TRUE(driver.Started());
    ASSERT_TRUE(driver.WaitForLine("\"notification\":\"Show\""));
    const std::string window = FindWindowNamed("Fixture Window");
    ASSERT_FALSE(window.empty());
    EXPECT_EQ(Geometry(window, "WIDTH"), 640);
    EXPECT_EQ(Geometry(window, "HEIGHT"), 480);

    // The user's resize is reported in logical units with "frameNotification" true.
    xjqtest::CommandOutput("xdotool windowsize " + window + " 800 600");
    EXPECT_TRUE(driver.WaitForLine(R"("Size","target")"));
    EXPECT_NE(driver.Lines().back().find(R"("info":{"frameNotification":true,"width":400,"height":300})"),
              std::string::npos)
        << driver.Lines().back();
    // A page's setSize carries false.
    ASSERT_TRUE(driver.Send("size 500 400"));
    EXPECT_TRUE(driver.WaitForLine(R"("info":{"frameNotification":false,"width":500,"height":400})"));
    // The window on screen follows.
    Eventually([&] { return Geometry(window, "WIDTH") == 1000; });
    EXPECT_EQ(Geometry(window, "WIDTH"), 1000);
    EXPECT_EQ(Geometry(window, "HEIGHT"), 800);

    // The page closes its window: the phase machine ends and so does the program.
    ASSERT_TRUE(driver.Send("close"));
    EXPECT_EQ(driver.WaitExit(), 0);
}

TEST_F(SkinDriverGui, SkinWindowClosedByTheStopSignalEndsTheProgram) {
    Driver driver(OpenFixture());
    ASSERT_TRUE(driver.Started());
    ASSERT_TRUE(driver.WaitForLine("\"notification\":\"Show\""));
    EXPECT_FALSE(FindWindowNamed("Fixture Window").empty());
    EXPECT_EQ(driver.Terminate(), 0);
}

TEST_F(SkinDriverGui, BadArgumentsAreRefused) {
    for (const char *size : {"--window=0x10", "--window=10", "--window=axb", "--window=10x10 --paint=12345G",
                             "--window=10x10 --timer=0", "--window=10x10 --timer=x"}) {
        const std::string command = xjqtest::ToolPath("skindriver").string() + " " + size + " >/dev/null 2>&1";
        EXPECT_EQ(WEXITSTATUS(system(command.c_str())), 2) << size;
    }
}

} // namespace
