// The host with the fake engine runtime beside it as "libcef.so": a skin whose "cef.enabled" is true starts the CEF
// back end, which starts the engine with the settings the journal shows (through hostdriver, the host's start), and
// the program xjqhost runs a scripted page to its end: skin files, bridge calls by frame, a certificate error and the
// page's close, which ends the program.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/hostprogram.h"
#include "support/scopedvariable.h"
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

// The value of a journal line's "url" member; empty when the line has none.
std::string UrlOf(const std::string &line) {
    const std::string key = R"("url": ")";
    const size_t at = line.find(key);
    if (at == std::string::npos)
        return {};
    const size_t start = at + key.size();
    return line.substr(start, line.find('"', start) - start);
}

TEST(CefProgramTest, ProgramServesTheScriptedPageAndEndsWhenItCloses) {
    xjqtest::HostProgram program("cef_xjqhost");
    // The program looks for the runtime in its own folder: a link of the program on the build's file system.
    const fs::path bin = fs::path(XJQ_BINARY_DIR) / ("cefxjqhost-" + std::to_string(getpid()));
    fs::remove_all(bin);
    fs::create_directories(bin);
    fs::create_hard_link(xjqtest::HostProgram::Binary(), bin / "xjqhost");
    fs::copy_file(XJQ_FAKECEF_PATH, bin / "libcef.so");
    const fs::path skin = program.WriteSkin(
        "skin", {{"app.json", R"({"name": "Acme", "startupWindowConfig": "main.json", "cef": {"enabled": true}})"},
                 {"main.json", R"({"title": "main", "url": "{contentUrl}index.html", "width": 320, "height": 240})"},
                 {"index.html", "<html><body>skin page</body></html>\n"}});
    // The page creates a bridge object and closes without releasing it: the close must not wait for the object.
    const std::string create = R"("url": "/instances/", "method": "POST", )"
                               R"("body": "{\"typename\": \"XJQ.SkinFileExtract\", \"window\": \"{window}\"}")";
    const std::vector<std::string> steps = {
        R"({"request": {"url": "/index.html"}})",
        R"({"request": {)" + create + "}}",
        R"({"request": {)" + create + R"(, "frame": "https://other.example/frame.html"}})",
        R"({"certificateError": "https://external.example/page.html"})",
        R"({"close": true})",
    };
    std::string steplist;
    for (const std::string &step : steps)
        steplist += (steplist.empty() ? "[" : ",\n") + step;
    const fs::path script = program.Dir() / "script.json";
    xjqtest::WriteText(script, steplist + "]");
    const fs::path journal = program.Dir() / "journal.jsonl";
    xjqtest::ScopedVariable scriptVariable("XJQ_FAKECEF_SCRIPT", script.c_str());
    xjqtest::ScopedVariable journalVariable("XJQ_FAKECEF_JOURNAL", journal.c_str());

    program.Start({"--skin=" + skin.string()}, false, bin / "xjqhost");
    const int code = program.Wait(120);
    fs::remove_all(bin);
    const std::string log = program.Log();
    EXPECT_EQ(code, 0) << log;
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("leaked"), std::string::npos) << log;

    const std::string text = xjqtest::ReadText(journal);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 9u) << text;
    EXPECT_EQ(lines[0], R"({"call": "cef_initialize", "settings": {"size": 440, "root_cache_path": ")" +
                            (program.Dir() / "home").string() +
                            R"(/Acme/CEF/User Data", "log_severity": 99, "accept_language_list": "zz"}})");
    EXPECT_EQ(lines[1], R"({"call": "create_browser", "url": "about:blank"})");
    // The browser is created blank and then sent to the window's page on the content origin.
    const std::string pageUrl = UrlOf(lines[2]);
    const std::string origin = pageUrl.substr(0, pageUrl.find('/', pageUrl.find("://") + 3));
    EXPECT_EQ(pageUrl.rfind(origin + "/index.html?window=", 0), 0u) << lines[2];
    const std::string digest = xjqtest::CommandOutput("sha256sum " + (skin / "index.html").string()).substr(0, 64);
    EXPECT_EQ(lines[3], R"({"call": "response", "url": ")" + origin + R"(/index.html", "status": 200, "sha256": ")" +
                            digest + "\"}");
    EXPECT_NE(lines[4].find(R"({"call": "response", "url": ")" + origin + R"(/instances/", "status": 201, )"),
              std::string::npos)
        << lines[4];
    EXPECT_NE(lines[5].find(R"({"call": "response", "url": ")" + origin + R"(/instances/", "status": 0, )"),
              std::string::npos)
        << "a frame of another origin gets no bridge answer\n"
        << lines[5];
    EXPECT_EQ(lines[6], R"({"call": "certificate_error", "url": "https://external.example/page.html", )"
                        R"("continued": false})");
    EXPECT_EQ(lines[7], R"({"call": "close"})");
    EXPECT_EQ(lines[8], R"({"call": "cef_shutdown"})");
}

} // namespace
