// The program's user-interface mode on a virtual display: the startup window shows the skin's page through the web
// view, and an interrupt, a closed terminal or a termination closes the windows and ends the program with 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/hostprogram.h"

namespace {

// The threads of the process whose signal mask leaves the signal unblocked, main thread excluded: a libraries' thread
// started before the program set its mask, or the thread that watches for the signals.
std::vector<pid_t> ThreadsTaking(pid_t process, int signal) {
    std::vector<pid_t> threads;
    for (const auto &entry : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/task")) {
        const pid_t thread = std::stoi(entry.path().filename().string());
        std::ifstream status(entry.path() / "status");
        for (std::string line; thread != process && std::getline(status, line);)
            if (line.starts_with("SigBlk:") && ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) == 0)
                threads.push_back(thread);
    }
    return threads;
}

// The processes whose parent is the test (it is made the reaper of what the program leaves behind).
std::vector<pid_t> ChildrenOfTheTest() {
    std::vector<pid_t> children;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::isdigit(static_cast<unsigned char>(name[0])) || !std::getline(stat, text))
            continue;
        const size_t close = text.rfind(')');
        char state = 0;
        int parent = 0;
        if (close != std::string::npos && sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
            parent == getpid())
            children.push_back(std::stoi(name));
    }
    return children;
}

// Writes a skin whose startup window shows the page; name: the skin's "name" (none when empty). Its folder.
std::string WriteWindowSkin(xjqtest::HostProgram &program, const std::string &name, const std::string &page,
                            std::map<std::string, std::string> files = {}) {
    files["app.json"] =
        (name.empty() ? "{" : R"({"name": ")" + name + R"(", )") + R"("startupWindowConfig": "main.json"})";
    files["main.json"] = R"({"url": "{contentUrl}index.html", "width": 320, "height": 240})";
    files["index.html"] = page;
    return program.WriteSkin("skin", files).string();
}

// Starts the program on a skin whose startup window shows a page; whether the page's file reached the web view (the
// window is open and showing it).
bool StartShowingAPage(xjqtest::HostProgram &program) {
    const std::string skin = WriteWindowSkin(program, "", "<html><body style='background:#1e90ff'>page</body></html>");
    program.Start({"--skin=" + skin}, true);
    return program.WaitForLog("index.html - Closed");
}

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
        ASSERT_TRUE(StartShowingAPage(program)) << row.name << "\n" << program.Log();
        program.Signal(row.signal);
        EXPECT_EQ(program.Wait(), 0) << row.name << "\n" << program.Log();
        EXPECT_NE(program.Log().find("Exit Code - 0"), std::string::npos) << row.name;
    }
}

// A startup window whose configuration is missing or unreadable leaves the run with nothing to show: it ends at once
// as a failure that names the file.
TEST(XjqHostGuiTest, AStartupWindowThatDoesNotLoadFailsTheRun) {
    if (getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no display";
    const struct {
        const char *name;
        std::map<std::string, std::string> files;
    } rows[] = {
        {"missing", {{"app.json", R"({"startupWindowConfig": "nowhere.json"})"}}},
        {"unreadable", {{"app.json", R"({"startupWindowConfig": "main.json"})"}, {"main.json", "{\"url\": "}}},
    };
    for (const auto &row : rows) {
        xjqtest::HostProgram program("xjqhostnowin");
        const std::string skin = program.WriteSkin("skin", row.files).string();
        program.Start({"--skin=" + skin}, true);
        EXPECT_EQ(program.Wait(), 1) << row.name << "\n" << program.Log();
        EXPECT_NE(program.Log().find("the startup window's configuration \""), std::string::npos) << row.name << "\n"
                                                                                                  << program.Log();
    }
}

// The kernel hands a process's signal to any thread that does not block it, threads the toolkit or the engine
// started before the program's own start included; while every thread blocks it, it waits on the process for the
// watcher. Wherever it lands, the windows close as they do for the page's close, and the program waits for its
// children.
TEST(XjqHostGuiTest, ATerminationReachingAnyThreadClosesAndLeavesNoDefunctChild) {
    if (getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no display";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    xjqtest::HostProgram program("xjqhostterm");
    ASSERT_TRUE(StartShowingAPage(program)) << program.Log();
    // Each thread that takes it gets one, and the process one more; the requests after the first find the close
    // under way (or the program gone).
    for (pid_t thread : ThreadsTaking(program.Pid(), SIGTERM))
        tgkill(program.Pid(), thread, SIGTERM);
    kill(program.Pid(), SIGTERM);
    EXPECT_EQ(program.Wait(), 0) << program.Log();
    EXPECT_NE(program.Log().find("Exit Code - 0"), std::string::npos) << program.Log();
    // The engine's helper processes outlive the program by a moment and then end on their own (they became the
    // test's children); none is left stopped or running.
    for (pid_t child : ChildrenOfTheTest())
        EXPECT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_TRUE(ChildrenOfTheTest().empty());
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The web engine's data of a run lives as long as the run: once the window has closed and the engine's helper
// processes (which write the page's storage as it closes) have ended, no folder of the run is left in either
// temporary folder (the user's, or the administrator's that a run as root takes).
TEST(XjqHostGuiTest, AClosedWindowLeavesNoFolderInTheTemporaryFolders) {
    if (getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no display";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    xjqtest::HostProgram program("xjqhosttemp");
    const std::string name = "LeftBehind" + std::to_string(getpid());
    const std::string skin = WriteWindowSkin(program, name,
                                             "<html><body><script>localStorage.setItem('k', 'v');</script>page"
                                             "</body></html>");
    program.Start({"--skin=" + skin}, true);
    ASSERT_TRUE(program.WaitForLog("index.html - Closed")) << program.Log();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0) << program.Log();
    for (pid_t child : ChildrenOfTheTest())
        EXPECT_EQ(waitpid(child, nullptr, 0), child);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    for (const std::filesystem::path &temp : {program.Dir() / "tmp", std::filesystem::path("/var/tmp")})
        EXPECT_FALSE(std::filesystem::exists(temp / name)) << temp;
    EXPECT_TRUE(std::filesystem::is_empty(program.Dir() / "tmp"));
}

// A page that adds the skin's workflow "work.yaml", as a skin's page starts its work.
const char kWorkingPage[] =
    "<html><body>page<script>\n"
    "function call(instance, method, args) {\n"
    "  const reply = NativeInterop.invoke(instance, JSON.stringify(Object.assign({method: method}, args)));\n"
    "  return (typeof reply === 'string' ? JSON.parse(reply) : reply).returnValue;\n"
    "}\n"
    "const app = NativeInterop.createInstance('XJQ.SkinApp', '');\n"
    "const manager = NativeInterop.createInstance('XJQ.WorkflowManager', '');\n"
    "const url = call(app, 'expandString', {expand: '{contentUrl}work.yaml'});\n"
    "call(manager, 'add', {json: JSON.stringify({url: url}), callbackId: 'work'});\n"
    "</script></body></html>";

// A signal while the workflow still works stops it unfinished: 128 + the signal's number and a line on standard
// error. Once the workflow has stated its outcome (the End task of a finished install) only the pause before the
// window closes is left: the run ends with the work's own code and no such line.
TEST(XjqHostGuiTest, ASignalInTheClosingPauseKeepsTheWorksOwnCode) {
    if (getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no display";
    const struct {
        const char *name;
        const char *workflow;
        int exitCode;
        const char *logLine;
    } rows[] = {
        {"at work", "start:\n  type: Queue\n  actions: [linger]\n", 128 + SIGTERM,
         "xjqhost: stopped by SIGTERM before its work had finished [exit code 143]"},
        {"closing pause",
         "start:\n  type: Queue\n  actions: [installed, linger]\ninstalled:\n  type: End\n"
         "  exitCode: 0\n",
         0, "SIGTERM received after the work had ended (exit code 0): closing"},
    };
    for (const auto &row : rows) {
        xjqtest::HostProgram program("xjqhostpause");
        const std::string skin =
            WriteWindowSkin(program, "", kWorkingPage,
                            {{"work.yaml", std::string(row.workflow) + "linger:\n  type: Sleep\n  seconds: 60\n"}});
        program.Start({"--skin=" + skin}, true);
        ASSERT_TRUE(program.WaitForLog("linger - Waiting")) << row.name << "\n" << program.Log();
        program.Signal(SIGTERM);
        EXPECT_EQ(program.Wait(), row.exitCode) << row.name << "\n" << program.Log();
        EXPECT_NE(program.Log().find(row.logLine), std::string::npos) << row.name << "\n" << program.Log();
        if (row.exitCode == 0)
            EXPECT_EQ(program.Log().find("before its work had finished"), std::string::npos) << program.Log();
    }
}

// A second start of a running skin hands its arguments over: the running instance logs them and passes them to its
// pages, and the second start says so, naming its own log.
TEST(XjqHostGuiTest, ASecondStartsArgumentsReachTheRunningInstance) {
    if (getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no display";
    xjqtest::HostProgram first("xjqhostfirst");
    const std::string name = "HandOver" + std::to_string(getpid());
    const std::string skin = WriteWindowSkin(first, name, "<html><body>page</body></html>");
    first.Start({"--skin=" + skin}, true);
    ASSERT_TRUE(first.WaitForLog("index.html - Closed")) << first.Log();
    const std::string second = xjqtest::CommandOutput(
        "env HOME=" + (first.Dir() / "home").string() + " XDG_RUNTIME_DIR=" + (first.Dir() / "runtime").string() +
        " ASAN_OPTIONS=detect_leaks=0 " + xjqtest::HostProgram::Binary().string() + " --skin=" + skin +
        " alpha 'b c' 2>&1 >/dev/null; echo $?");
    EXPECT_NE(
        second.find("xjqhost: another instance of " + name + " is running: this run's arguments were handed to it"),
        std::string::npos)
        << second;
    EXPECT_NE(second.find("; log of this run: "), std::string::npos) << second;
    EXPECT_EQ(second.substr(second.size() - 2), "0\n") << second;
    EXPECT_TRUE(first.WaitForLog(R"(Arguments handed over by a second start: {"args":["alpha","b c"]})"))
        << first.Log();
    first.Signal(SIGTERM);
    EXPECT_EQ(first.Wait(), 0) << first.Log();
}

// Without a runtime folder the single-instance lock lives in /tmp/Xjq_Host-<uid>/: the run removes its lock, and
// the folder when it made it; the toolkit's settings store leaves nothing in the home folder either (dconf's flag
// file in the cache folder). Only the log stays.
TEST(XjqHostGuiTest, WithoutARuntimeFolderNothingIsLeftBehind) {
    if (getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no display";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    xjqtest::HostProgram program("xjqhostnoruntime");
    const std::string name = "NoRuntime" + std::to_string(getpid());
    const std::filesystem::path fallback = "/tmp/Xjq_Host-" + std::to_string(geteuid());
    const bool fallbackExisted = std::filesystem::exists(fallback);
    const std::string skin = WriteWindowSkin(program, name, "<html><body>page</body></html>");
    program.Unset("XDG_RUNTIME_DIR");
    program.Unset("GSETTINGS_BACKEND");
    program.Start({"--skin=" + skin}, true);
    ASSERT_TRUE(program.WaitForLog("index.html - Closed")) << program.Log();
    EXPECT_TRUE(std::filesystem::exists(fallback / (name + "-EXCLUSIVE.lock")));
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 0) << program.Log();
    for (pid_t child : ChildrenOfTheTest())
        EXPECT_EQ(waitpid(child, nullptr, 0), child);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_FALSE(std::filesystem::exists(fallback / (name + "-EXCLUSIVE.lock")));
    if (!fallbackExisted)
        EXPECT_FALSE(std::filesystem::exists(fallback));
    // The graphics driver's shader cache is a cache of the system's every GL program, runtime folder or not.
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(program.Dir() / "home"))
        if (!entry.is_directory() && entry.path().filename().string().rfind("host.developer.log", 0) != 0 &&
            entry.path().string().find("/mesa_shader_cache/") == std::string::npos)
            left.push_back(entry.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_TRUE(std::filesystem::is_empty(program.Dir() / "tmp"));
}

} // namespace
