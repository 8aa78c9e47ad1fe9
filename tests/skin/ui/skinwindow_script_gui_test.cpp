// A page's script calls on a skin window on a virtual X server: skindriver --call runs them on the window's
// XJQ.SkinWindow and the window that xdotool sees carries their title and size.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/lineprogram.h"
#include "tests/support/testutil.h"

// Checks a skin window from two sides: the answers skindriver prints for a scripted list of calls,
// and the title and size the X server reports afterwards. The test writes the calls to a temporary
// JSON file, starts the driver on it and gathers the answers in call order. Only then does it look
// the window up by its new title and measure it through xdotool. The suppressions keep
// LeakSanitizer from reporting allocations in the toolkit libraries.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:libcairo.so\nleak:libX11.so\nleak:libgdk_pixbuf\n";
}

namespace {

int Geometry(const std::string &window, const std::string &field) {
    const std::string text = xjqtest::CommandOutput("xdotool getwindowgeometry --shell " + window);
    const size_t at = text.find(field + "=");
    // For "WIDTH=500" the number starts size + 1 = 6 characters in, and atoi stops at the line's
    // end; -1 means the field was absent.
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + field.size() + 1);
}

TEST(SkinWindowScriptGui, CallsSetTheTitleAndSizeThatTheDesktopShows) {
    if (system("command -v xdotool >/dev/null 2>&1") != 0 || getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no xdotool or no display";
    const std::filesystem::path folder = xjqtest::MakeTempFolder("xjq_wscall.");
    const std::filesystem::path calls = folder / "calls.json";
    // The setters precede the getters, so getWidth must answer 500; the title goes in as "&amp;"
    // and is expected back as "&".
    xjqtest::WriteText(calls, R"([{"method":"setTitle","title":"Skin &amp; Title"},
                                  {"method":"setSize","width":500,"height":300},
                                  {"method":"getWidth"},
                                  {"method":"getTitle"}])");
    xjqtest::LineProgram driver({xjqtest::ToolPath("skindriver").string(),
                                 "--skin=" + (std::filesystem::path(XJQ_TEST_DATA_DIR) / "skin" / "windows").string(),
                                 "--open=main.json", "--webview=none", "--call=" + calls.string()});
    ASSERT_TRUE(driver.Started());

    // The answers are the lines that begin with "returnValue".
    std::vector<std::string> answers;
    // A failed wait ends the loop early, and the comparison below then fails on the short list.
    while (answers.size() < 4 && driver.WaitForLine(R"({"returnValue":)"))
        if (driver.Lines().back().starts_with(R"({"returnValue":)"))
            answers.push_back(driver.Lines().back());
    const std::vector<std::string> expected{R"({"returnValue":true})", R"({"returnValue":true})",
                                            R"({"returnValue":500})", R"({"returnValue":"Skin & Title"})"};
    EXPECT_EQ(answers, expected);

    const std::string window = xjqtest::FindWindowNamed("Skin & Title");
    ASSERT_FALSE(window.empty());
    // The result is ignored because the checks below report the actual size.
    xjqtest::Eventually([&] { return Geometry(window, "WIDTH") == 500; });
    EXPECT_EQ(Geometry(window, "WIDTH"), 500);
    EXPECT_EQ(Geometry(window, "HEIGHT"), 300);

    EXPECT_EQ(driver.Terminate(), 0);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

} // namespace
