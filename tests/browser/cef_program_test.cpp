// The host's start with the fake engine runtime beside it as "libcef.so" (through hostdriver, the host's start as
// far as it exists): a skin whose "cef.enabled" is true starts the CEF back end, which starts the engine with the
// settings the journal shows.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

TEST(CefProgramTest, SkinWithCefEnabledStartsTheEngine) {
    // The program's folder must hold the library, so the test links the program into a folder of its own, on the
    // build's file system.
    const fs::path dir = fs::path(XJQ_BINARY_DIR) / ("cefprogram-" + std::to_string(getpid()));
    fs::remove_all(dir);
    for (const char *sub : {"bin", "skin", "home", "data", "tmp"})
        fs::create_directories(dir / sub);
    fs::create_hard_link(xjqtest::ToolPath("hostdriver"), dir / "bin" / "hostdriver");
    fs::copy_file(XJQ_FAKECEF_PATH, dir / "bin" / "libcef.so");
    xjqtest::WriteText(dir / "skin" / "app.json", R"({"name": "Acme", "cef": {"enabled": true}})");
    xjqtest::WriteText(dir / "skin" / "main.json", R"({"title": "main", "url": "{contentUrl}index.html"})");
    xjqtest::WriteText(dir / "skin" / "index.html", "<html></html>");
    const fs::path journal = dir / "journal.jsonl";
    const std::string command = "env HOME=" + (dir / "home").string() + " XDG_DATA_HOME=" + (dir / "data").string() +
                                " TMPDIR=" + (dir / "tmp").string() + " XJQ_FAKECEF_JOURNAL=" + journal.string() +
                                " timeout 120 " + (dir / "bin" / "hostdriver").string() +
                                " --skin=" + (dir / "skin").string() + " >" + (dir / "out.txt").string() + " 2>" +
                                (dir / "err.txt").string();
    const int status = std::system(command.c_str());
    const std::string out = xjqtest::ReadText(dir / "out.txt");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out << xjqtest::ReadText(dir / "err.txt");
    EXPECT_NE(out.find(R"("webView":"cef")"), std::string::npos) << out;
    const std::string text = xjqtest::ReadText(journal);
    EXPECT_NE(text.find(R"({"call": "cef_initialize", "settings": {"size": 440, "root_cache_path": ")" +
                        (dir / "data").string() +
                        R"(/Acme/CEF/User Data", "log_severity": 99, )"
                        R"("accept_language_list": "zz"}})"),
              std::string::npos)
        << text;
    fs::remove_all(dir);
}

} // namespace
