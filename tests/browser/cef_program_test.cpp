// The host with the fake engine runtime beside it as "libcef.so": a skin whose "cef.enabled" is true starts the CEF
// back end, which starts the engine with the settings the journal shows (through hostdriver, the host's start), and
// the program xjqhost runs a scripted page to its end: skin files, bridge calls by frame, a certificate error and the
// page's close or a termination request, either of which ends the program.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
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

// xjqhost run with the fake runtime beside it (a link of the program in a folder of its own on the build's file
// system, where the program looks for the runtime) on a CEF skin whose page the script drives.
class CefHostProgramTest : public ::testing::Test {
protected:
    CefHostProgramTest() : program_("cef_xjqhost"), bin_(fs::path(XJQ_BINARY_DIR) / ("cefxjqhost-" + Pid())) {
        fs::remove_all(bin_);
        fs::create_directories(bin_);
        fs::create_hard_link(xjqtest::HostProgram::Binary(), bin_ / "xjqhost");
        fs::copy_file(XJQ_FAKECEF_PATH, bin_ / "libcef.so");
        skin_ = program_.WriteSkin(
            "skin",
            {{"app.json", R"({"name": "Acme", "startupWindowConfig": "main.json", "cef": {"enabled": true}})"},
             {"main.json", R"({"title": "main", "url": "{contentUrl}index.html", "width": 320, "height": 240})"},
             {"index.html", "<html><body>skin page</body></html>\n"}});
    }
    ~CefHostProgramTest() override { fs::remove_all(bin_); }
    static std::string Pid() { return std::to_string(getpid()); }

    // Starts the program on the script's steps.
    void Start(const std::vector<std::string> &steps) {
        std::string list;
        for (const std::string &step : steps)
            list += (list.empty() ? "[" : ",\n") + step;
        xjqtest::WriteText(Script(), list + "]");
        xjqtest::ScopedVariable scriptVariable("XJQ_FAKECEF_SCRIPT", Script().c_str());
        xjqtest::ScopedVariable journalVariable("XJQ_FAKECEF_JOURNAL", Journal().c_str());
        program_.Start({"--skin=" + skin_.string()}, false, bin_ / "xjqhost");
    }
    fs::path Script() const { return program_.Dir() / "script.json"; }
    fs::path Journal() const { return program_.Dir() / "journal.jsonl"; }
    std::vector<std::string> JournalLines() const {
        std::vector<std::string> lines;
        std::istringstream in(xjqtest::ReadText(Journal()));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Waits for the program's end: exit code 0 and a clean log.
    void ExpectCleanEnd(int code = 0) {
        EXPECT_EQ(program_.Wait(120), code) << program_.Log();
        const std::string log = program_.Log();
        EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("leaked"), std::string::npos) << log;
    }
    // The engine's start with the settings of the user's data folder, the blank browser and its page on the content
    // origin, whose origin is returned.
    std::string ExpectStart(const std::vector<std::string> &lines) {
        EXPECT_EQ(lines[0], R"({"call": "cef_initialize", "settings": {"size": 440, "root_cache_path": ")" +
                                (program_.Dir() / "home").string() +
                                R"(/Acme/CEF/User Data", "log_severity": 99, "accept_language_list": "zz"}})");
        EXPECT_EQ(lines[1], R"({"call": "create_browser", "url": "about:blank"})");
        const std::string pageUrl = UrlOf(lines[2]);
        const std::string origin = pageUrl.substr(0, pageUrl.find('/', pageUrl.find("://") + 3));
        EXPECT_EQ(pageUrl.rfind(origin + "/index.html?window=", 0), 0u) << lines[2];
        const std::string digest = xjqtest::CommandOutput("sha256sum " + (skin_ / "index.html").string()).substr(0, 64);
        EXPECT_EQ(lines[3], R"({"call": "response", "url": ")" + origin +
                                R"(/index.html", "status": 200, "sha256": ")" + digest + "\"}");
        return origin;
    }

    xjqtest::HostProgram program_;
    fs::path bin_;
    fs::path skin_;
};

TEST_F(CefHostProgramTest, ServesTheScriptedPageAndEndsWhenThePageCloses) {
    // The page creates a bridge object and closes without releasing it: the close must not wait for the object.
    const std::string create = R"("url": "/instances/", "method": "POST", )"
                               R"("body": "{\"typename\": \"XJQ.SkinFileExtract\", \"window\": \"{window}\"}")";
    Start({
        R"({"request": {"url": "/index.html"}})",
        R"({"request": {)" + create + "}}",
        R"({"request": {)" + create + R"(, "frame": "https://other.example/frame.html"}})",
        R"({"certificateError": "https://external.example/page.html"})",
        R"({"close": true})",
    });
    ExpectCleanEnd();
    const std::vector<std::string> lines = JournalLines();
    ASSERT_EQ(lines.size(), 9u) << xjqtest::ReadText(Journal());
    const std::string origin = ExpectStart(lines);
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

TEST_F(CefHostProgramTest, EndsWhenAskedToCloseItsWindows) {
    // A termination request closes the window, which force-closes its browser; the engine's close ends the run, cut
    // short (no workflow stated its outcome).
    Start({R"({"request": {"url": "/index.html"}})"});
    bool served = false;
    for (int i = 0; i < 6000 && !served; i++) {
        served = JournalLines().size() >= 4;
        if (!served)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(served) << xjqtest::ReadText(Journal()) << program_.Log();
    program_.Signal(SIGTERM);
    ExpectCleanEnd(128 + SIGTERM);
    const std::vector<std::string> lines = JournalLines();
    ASSERT_EQ(lines.size(), 5u) << xjqtest::ReadText(Journal());
    ExpectStart(lines);
    EXPECT_EQ(lines[4], R"({"call": "cef_shutdown"})");
}

// A folder of its own holding the program (a link to it) and, beside it, what the test puts there as "libcef.so";
// removed with the object.
struct ProgramBeside {
    explicit ProgramBeside(const std::string &prefix)
        : bin(fs::path(XJQ_BINARY_DIR) / (prefix + "-" + std::to_string(getpid()))), library(bin / "libcef.so") {
        fs::remove_all(bin);
        fs::create_directories(bin);
        fs::create_hard_link(xjqtest::HostProgram::Binary(), bin / "xjqhost");
    }
    ~ProgramBeside() { fs::remove_all(bin); }
    // Starts it on a CEF skin; its exit code.
    int Run(xjqtest::HostProgram &program) const {
        const fs::path skin = program.WriteSkin(
            "skin", {{"app.json", R"({"startupWindowConfig": "main.json", "cef": {"enabled": true}})"},
                     {"main.json", R"({"url": "{contentUrl}index.html"})"},
                     {"index.html", "<html></html>"}});
        program.Start({"--skin=" + skin.string()}, false, bin / "xjqhost");
        return program.Wait();
    }
    const fs::path bin;
    const fs::path library;
};

// A CEF skin whose library cannot serve: the run ends with 1, standard error names the engine asked for (never the
// native one) and the library's path, and the log says what was wrong with the library: missing, lacking a function
// the program calls, or of another version.
TEST(CefProgramMessagesTest, ALibraryThatCannotServeIsNamedWithWhatIsWrong) {
    const struct {
        const char *what;
        const char *library; // the stand-in put beside the program as libcef.so; null: none
        const char *version; // the productVersion written into it; null: as built
        const char *logged;  // what the log says, before the library's path
    } rows[] = {
        {"missing", nullptr, nullptr, "CEF library missing ("},
        {"lacking a function", "libfakecef_noinit.so", nullptr, "lacks the function cef_initialize (symbol not found)"},
        {"another version", "libfakecef.so", "108.0.0", "Wrong CEF version (108.0.0 / 109.1.18) ("},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        xjqtest::HostProgram program("cef_refused");
        const ProgramBeside beside("cefrefused");
        const fs::path &library = beside.library;
        if (row.library != nullptr)
            fs::copy_file(fs::path(XJQ_FAKECEF_PATH).parent_path() / row.library, library);
        if (row.version != nullptr) {
            xjqtest::WriteText(beside.bin / "version.json",
                               std::string(R"({"productVersion": ")") + row.version + "\"}");
            ASSERT_EQ(std::system(("objcopy --remove-section .version.json --add-section .version.json=" +
                                   (beside.bin / "version.json").string() + " " + library.string())
                                      .c_str()),
                      0);
        }
        EXPECT_EQ(beside.Run(program), 1) << program.Log();
        const std::string log = program.Log();
        const size_t said = log.find(row.logged);
        EXPECT_NE(said, std::string::npos) << log;
        EXPECT_NE(log.find(library.string(), said == std::string::npos ? 0 : said), std::string::npos) << log;
        EXPECT_NE(log.find("the web engine asked for (CEF, " + library.string() + ") did not start"), std::string::npos)
            << log;
        EXPECT_EQ(log.find("WebKitGTK"), std::string::npos) << log;
    }
}

// A library the system's loader refuses is named with the loader's own reason: a text file, a library of another
// machine (which the loader alone would call a missing file), one that needs a symbol nothing defines, a folder, and
// one that needs a library that is not there, each in the log with the library's path; the run ends with 1.
TEST(CefProgramMessagesTest, ALibraryTheLoaderRefusesIsNamedWithTheLoadersReason) {
    if (std::system("command -v cc >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no C compiler to make the refused libraries with";
    const fs::path fake = fs::path(XJQ_FAKECEF_PATH);
    const struct {
        const char *what;
        // Makes the stand-in at the path (the folder holds nothing else); whether it could.
        std::function<bool(const fs::path &library)> make;
        const char *reason; // what the loader says, after the library's path
    } rows[] = {
        {"a text file",
         [](const fs::path &library) {
             xjqtest::WriteText(library, std::string(200, 'x') + "\n");
             return true;
         },
         "invalid ELF header"},
        {"another machine",
         [&](const fs::path &library) {
             fs::copy_file(fake, library);
             std::fstream file(library, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(18);
             const char aarch64[2] = {'\xb7', '\0'};
             file.write(aarch64, 2);
             return file.good();
         },
         "a library for AArch64 (ELF machine 183), not for this machine's x86-64"},
        {"an undefined symbol",
         [](const fs::path &library) {
             const fs::path source = library.parent_path() / "undefined.c";
             xjqtest::WriteText(source, "extern int xjq_nowhere(void);\nint cef_api_hash(void) { return "
                                        "xjq_nowhere(); }\n");
             return std::system(("cc -shared -fPIC -o " + library.string() + " " + source.string()).c_str()) == 0;
         },
         "undefined symbol: xjq_nowhere"},
        {"a folder",
         [](const fs::path &library) {
             fs::create_directories(library);
             return true;
         },
         "Is a directory"},
        {"a missing dependency",
         [](const fs::path &library) {
             const fs::path folder = library.parent_path();
             xjqtest::WriteText(folder / "dependency.c", "int xjq_dependency(void) { return 1; }\n");
             xjqtest::WriteText(folder / "needing.c", "extern int xjq_dependency(void);\n"
                                                      "int cef_api_hash(void) { return xjq_dependency(); }\n");
             const std::string dependency = (folder / "libxjqabsent.so").string();
             const bool made =
                 std::system(("cc -shared -fPIC -o " + dependency + " " + (folder / "dependency.c").string()).c_str()) ==
                     0 &&
                 std::system(("cc -shared -fPIC -o " + library.string() + " " + (folder / "needing.c").string() +
                              " -L" + folder.string() + " -lxjqabsent")
                                 .c_str()) == 0;
             fs::remove(dependency);
             return made;
         },
         "libxjqabsent.so: cannot open shared object file: No such file or directory"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        xjqtest::HostProgram program("cef_loader");
        const ProgramBeside beside("cefloader");
        const fs::path &library = beside.library;
        ASSERT_TRUE(row.make(library));
        EXPECT_EQ(beside.Run(program), 1) << program.Log();
        const std::string log = program.Log();
        const size_t said = log.find("Unable to load the web runtime " + library.string() + " (error ");
        ASSERT_NE(said, std::string::npos) << log;
        EXPECT_NE(log.find(row.reason, said), std::string::npos) << log;
        EXPECT_EQ(log.find("missing, or a library it needs is missing"), std::string::npos) << log;
        EXPECT_NE(log.find("the web engine asked for (CEF, " + library.string() + ") did not start"), std::string::npos)
            << log;
    }
}

} // namespace
