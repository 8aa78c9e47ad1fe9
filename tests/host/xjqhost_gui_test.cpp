// The program's user-interface mode on a virtual display: the startup window shows the skin's page through the web
// view, and an interrupt, a closed terminal or a termination closes the windows, a page's veto or leave question
// holding nothing, and ends a run whose work has not stated its outcome (here: a skin without a workflow) with 128 +
// the signal's number. The end of the engine's web process is seen: the page is shown again once, and an
// end before the page loaded, or a second one, ends the run with 1 and its reason, a page's veto notwithstanding.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/hostprogram.h"
#include "support/serverprocess.h"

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

// The processes whose parent is the one given, of that command name unless it is empty; the dead ones (not yet
// reaped) only with any name.
std::vector<pid_t> ChildrenOf(pid_t parentWanted, const std::string &command = {}) {
    std::vector<pid_t> children;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::isdigit(static_cast<unsigned char>(name[0])) || !std::getline(stat, text))
            continue;
        const size_t open = text.find('('), close = text.rfind(')');
        char state = 0;
        int parent = 0;
        if (open == std::string::npos || close == std::string::npos ||
            sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) != 2 || parent != parentWanted)
            continue;
        if (command.empty() || (text.compare(open + 1, close - open - 1, command) == 0 && state != 'Z'))
            children.push_back(std::stoi(name));
    }
    return children;
}

// The processes whose parent is the test (it is made the reaper of what the program leaves behind).
std::vector<pid_t> ChildrenOfTheTest() {
    return ChildrenOf(getpid());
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

TEST(XjqHostGuiTest, AConsoleSignalClosesTheOpenWindowsAndEndsWithTheSignalsCode) {
    if (getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no display";
    const SignalRow rows[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
    for (const SignalRow &row : rows) {
        xjqtest::HostProgram program("xjqhostgui");
        ASSERT_TRUE(StartShowingAPage(program)) << row.name << "\n" << program.Log();
        program.Signal(row.signal);
        EXPECT_EQ(program.Wait(), 128 + row.signal) << row.name << "\n" << program.Log();
        EXPECT_NE(program.Log().find("xjqhost: stopped by " + std::string(row.name) + " before its work had finished"),
                  std::string::npos)
            << row.name << "\n"
            << program.Log();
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
    EXPECT_EQ(program.Wait(), 128 + SIGTERM) << program.Log();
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
    EXPECT_EQ(program.Wait(), 128 + SIGTERM) << program.Log();
    for (pid_t child : ChildrenOfTheTest())
        EXPECT_EQ(waitpid(child, nullptr, 0), child);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    for (const std::filesystem::path &temp : {program.Dir() / "tmp", std::filesystem::path("/var/tmp")})
        EXPECT_FALSE(std::filesystem::exists(temp / name)) << temp;
    EXPECT_TRUE(std::filesystem::is_empty(program.Dir() / "tmp"));
}

// Kills the program's web process once it has one; whether one was killed.
bool KillTheWebProcess(pid_t program) {
    std::vector<pid_t> processes;
    // The engine's web process, as the kernel names it (15 characters).
    xjqtest::Eventually([&] { return !(processes = ChildrenOf(program, "WebKitWebProces")).empty(); });
    for (pid_t process : processes)
        kill(process, SIGKILL);
    return !processes.empty();
}

// A loaded page that holds an object of the skin (so that its window's close leaves the page first), vetoes its close
// or not, and may ask the leave question; it fetches "ready.txt" once it has done so.
std::string HoldingPage(bool veto, bool leaveQuestion) {
    std::string script = "const w = NativeInterop.createInstance('XJQ.SkinWindow', '');\n"
                         "const call = (m) => NativeInterop.invoke(w, JSON.stringify(m));\n"
                         "call({method: 'loaded'});\n";
    script += std::string("call({method: 'setCanClose', canClose: ") + (veto ? "false" : "true") + "});\n";
    if (leaveQuestion)
        script += "addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'stay'; });\n";
    script += "fetch('ready.txt');\n";
    return "<html><body>page<script>\n" + script + "</script></body></html>";
}

std::map<std::string, std::string> HoldingSkin(const std::string &page,
                                               const std::string &url = "{contentUrl}index.html") {
    return {{"app.json", R"({"startupWindowConfig": "main.json"})"},
            {"main.json", R"({"url": ")" + url + R"(", "width": 320, "height": 240})"},
            {"index.html", page},
            {"ready.txt", "ready"}};
}

// A termination while the page asks its leave question on every navigation (the engine asks it only of a page the
// user has touched: a click first): the close is final, the question is answered "leave", and the program ends (well
// before the hang limit).
TEST(XjqHostGuiTest, APageWithALeaveQuestionDoesNotHoldTheClose) {
    if (getenv("DISPLAY") == nullptr || system("command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no display or no xdotool";
    xjqtest::HostProgram program("xjqhostleave");
    const std::string skin = program.WriteSkin("skin", HoldingSkin(HoldingPage(false, true))).string();
    program.Start({"--skin=" + skin}, true);
    ASSERT_TRUE(program.WaitForLog("ready.txt - Closed")) << program.Log();
    const std::string window = xjqtest::CommandOutput("timeout " + std::to_string(xjqtest::kHangLimit.count()) +
                                                      " xdotool search --sync --onlyvisible --pid " +
                                                      std::to_string(program.Pid()) + " 2>/dev/null | head -n 1");
    ASSERT_FALSE(window.empty()) << program.Log();
    EXPECT_EQ(
        system(("xdotool mousemove --sync --window " + window.substr(0, window.find('\n')) + " 40 40 click 1").c_str()),
        0);
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(), 128 + SIGTERM) << program.Log();
    const std::string log = program.Log();
    EXPECT_NE(log.find("Script dialog of the page answered \"leave\", its window closing (beforeunload)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("leaked"), std::string::npos) << log;
}

// The web process killed while the page is at work (a page that vetoes its close): the page is shown again with a
// log line; killed again, the window closes in spite of the veto and the run ends with 1, its reason on standard
// error.
TEST(XjqHostGuiTest, TheEndOfTheWebProcessShowsThePageAgainOnceThenEndsTheRun) {
    if (getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no display";
    xjqtest::HostProgram program("xjqhostwebend");
    const std::string skin = program.WriteSkin("skin", HoldingSkin(HoldingPage(true, false))).string();
    program.Start({"--skin=" + skin}, true);
    ASSERT_TRUE(program.WaitForLog("ready.txt - Closed")) << program.Log();
    ASSERT_TRUE(KillTheWebProcess(program.Pid()));
    ASSERT_TRUE(program.WaitForLog("the page is loaded again")) << program.Log();
    ASSERT_TRUE(xjqtest::Eventually([&] { return xjqtest::CountOf(program.Log(), "ready.txt - Closed") == 2; }))
        << program.Log();
    ASSERT_TRUE(KillTheWebProcess(program.Pid()));
    EXPECT_EQ(program.Wait(), 1) << program.Log();
    const std::string log = program.Log();
    EXPECT_NE(log.find("The web process of the page ended (it crashed or was killed)"), std::string::npos) << log;
    EXPECT_NE(log.find("the web engine's process ended a second time (it crashed or was killed): the window closed "
                       "before its work had finished"),
              std::string::npos)
        << log;
}

// Serves a page that never ends: its beginning, whose script asks for "/mark" (written down as the marker file), and
// then nothing more; ends when its input closes.
constexpr const char *kStallingServer = R"PY(
import http.server, os, sys, threading, time
marker = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.0'
    def do_GET(self):
        if self.path == '/mark':
            open(marker, 'w').close()
            self.send_response(204)
            self.end_headers()
            return
        self.send_response(200)
        self.send_header('Content-Type', 'text/html; charset=utf-8')
        self.end_headers()
        self.wfile.write(b'<html><body>' + b' ' * 4096 + b'<script>fetch("/mark")</script>' + b' ' * 4096)
        self.wfile.flush()
        time.sleep(600)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
print(server.server_address[1], flush=True)
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
threading.Timer(180, lambda: os._exit(0)).start()
server.serve_forever()
)PY";

// The web process killed while the window's page is still loading (the rest of it never comes): nothing to show
// again, so the run ends with 1 and its reason instead of a blank window.
TEST(XjqHostGuiTest, TheEndOfTheWebProcessBeforeThePageLoadedEndsTheRun) {
    if (getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no display";
    xjqtest::HostProgram program("xjqhostwebearly");
    const std::filesystem::path marker = program.Dir() / "asked";
    xjqtest::ServerProcess server({"/usr/bin/python3", "-c", kStallingServer, marker.string()});
    ASSERT_GT(server.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/page.html";
    const std::string skin = program.WriteSkin("skin", HoldingSkin(HoldingPage(false, false), url)).string();
    program.Start({"--skin=" + skin}, true);
    ASSERT_TRUE(xjqtest::Eventually([&] { return std::filesystem::exists(marker); })) << program.Log();
    ASSERT_TRUE(KillTheWebProcess(program.Pid()));
    EXPECT_EQ(program.Wait(), 1) << program.Log();
    EXPECT_NE(program.Log().find("the web engine's process ended before the window's page had loaded"),
              std::string::npos)
        << program.Log();
}

// The web process killed in its first moments, at several points after it was started (the engine may not even have
// learnt its process id yet, an error it takes as fatal): the run ends with 1 and its reason on standard error, leaves
// no crash dump, starts no crash reporter and leaves no process behind. The page never finishes loading, so that
// each point is before it loaded.
TEST(XjqHostGuiTest, AWebProcessEndingAsItStartsEndsTheRunWithItsReason) {
    if (getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no display";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const int milliseconds : {0, 50, 150, 300}) {
        SCOPED_TRACE(milliseconds);
        xjqtest::HostProgram program("xjqhostwebstart");
        const std::filesystem::path marker = program.Dir() / "asked";
        std::optional<xjqtest::ServerProcess> server;
        server.emplace(std::vector<std::string>{"/usr/bin/python3", "-c", kStallingServer, marker.string()});
        ASSERT_GT(server->port(), 0);
        const std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/page.html";
        const std::string skin = program.WriteSkin("skin", HoldingSkin(HoldingPage(false, false), url)).string();
        program.Start({"--skin=" + skin}, true);
        std::vector<pid_t> processes;
        // Looked for without a pause: the first point is the first instant the process can be seen.
        const auto deadline = std::chrono::steady_clock::now() + xjqtest::kHangLimit;
        while ((processes = ChildrenOf(program.Pid(), "WebKitWebProces")).empty() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_FALSE(processes.empty()) << program.Log();
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        for (pid_t process : processes)
            kill(process, SIGKILL);
        EXPECT_EQ(program.Wait(), 1) << program.Log();
        const std::string log = program.Log();
        EXPECT_NE(log.find("xjqhost: the web engine's process ended before the window's page had loaded"),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("crashreport"), std::string::npos) << log;
        const std::filesystem::path logs = program.Dir() / "home/.local/state/Kestrane";
        for (const auto &entry : std::filesystem::directory_iterator(logs))
            EXPECT_NE(entry.path().extension(), ".dmp") << entry.path();
        server.reset();
        for (pid_t child : ChildrenOfTheTest())
            EXPECT_EQ(waitpid(child, nullptr, 0), child);
        EXPECT_TRUE(ChildrenOfTheTest().empty());
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The crash reporter asks whether to send a dump only where someone can answer: without a display (as under
// --cmdline) the question is not asked and the dump goes. While its question waits, a signal ends it as it ends any
// program: the reporter has no window a request could close.
TEST(XjqHostGuiTest, TheCrashReporterAsksOnlyWhereSomeoneCanAnswerAndEndsOnASignal) {
    if (getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no display";
    for (const bool display : {false, true}) {
        SCOPED_TRACE(display ? "display" : "no display");
        xjqtest::HostProgram program("xjqhostcrashq");
        const std::string skin = WriteWindowSkin(program, "", "<html><body>page</body></html>");
        const std::filesystem::path logs = program.Dir() / "home/.local/state/Kestrane";
        std::filesystem::create_directories(logs);
        for (const char *extension : {".dmp", ".json"})
            std::ofstream(logs / (std::string("crash-1") + extension)) << "{}";
        program.Start({"--skin=" + skin, "--crashreport", "--crashid=crash-1"}, display, {}, true);
        if (!display) {
            EXPECT_EQ(program.Wait(), 0) << program.Log();
            EXPECT_NE(program.Log().find("Crash report not sent: no display to ask the user on (crash-1)"),
                      std::string::npos)
                << program.Log();
            EXPECT_FALSE(std::filesystem::exists(logs / "crash-1.dmp"));
            continue;
        }
        ASSERT_TRUE(program.WaitForLog("Asking whether to send the crash report (crash-1)")) << program.Log();
        program.Signal(SIGTERM);
        EXPECT_EQ(program.Wait(), -1) << program.Log(); // ended by the signal
        EXPECT_TRUE(std::filesystem::exists(logs / "crash-1.dmp"));
    }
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

// Whether the program's main thread blocks the signal: from then on the program takes every console signal itself.
bool BlocksSignal(pid_t process, int signal) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigBlk:"))
            return ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) != 0;
    return false;
}

// What a page of the signal table does besides holding an object of the skin and saying it loaded.
enum class PageKind { Plain, Vetoing, LeaveQuestion, Stopped, Looping, Reloaded };

// The page: holds the window's object, vetoes its close or not, may ask the leave question, adds the skin's workflow
// "work.yaml", fetches "ready.txt", and, when it hangs in a script, asks for "hung.txt" and never returns.
std::string SignalTablePage(PageKind kind) {
    std::string script = "function call(instance, method, args) {\n"
                         "  const reply = NativeInterop.invoke(instance, JSON.stringify(Object.assign({method: "
                         "method}, args)));\n"
                         "  return (typeof reply === 'string' ? JSON.parse(reply) : reply).returnValue;\n"
                         "}\n"
                         "const w = NativeInterop.createInstance('XJQ.SkinWindow', '');\n"
                         "call(w, 'loaded', {});\n";
    const bool veto = kind != PageKind::Plain && kind != PageKind::LeaveQuestion;
    script += std::string("call(w, 'setCanClose', {canClose: ") + (veto ? "false" : "true") + "});\n";
    if (kind == PageKind::LeaveQuestion)
        script += "addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'stay'; });\n";
    script += "const app = NativeInterop.createInstance('XJQ.SkinApp', '');\n"
              "const manager = NativeInterop.createInstance('XJQ.WorkflowManager', '');\n"
              "const url = call(app, 'expandString', {expand: '{contentUrl}work.yaml'});\n"
              "call(manager, 'add', {json: JSON.stringify({url: url}), callbackId: 'work'});\n"
              "fetch('ready.txt');\n";
    if (kind == PageKind::Looping)
        script += "setTimeout(() => { const r = new XMLHttpRequest(); r.open('GET', 'hung.txt', false); r.send();\n"
                  "  for (;;) {} }, 0);\n";
    return "<html><body>page<script>\n" + script + "</script></body></html>";
}

// A signal closes every window whatever its page says or does (a veto, a leave question, a page that does not answer
// because its web process is stopped or busy in a script, a page shown again after its web process ended). Until the
// workflow has stated the run's outcome, from the run's first instant on, the run ends with 128 + the signal's number
// and says so on standard error; in the closing pause after the outcome, with the work's own code and no such line.
// A representative part of signal x moment x page, each signal, moment and page at least once: the whole product
// would start the program some ninety times.
TEST(XjqHostGuiTest, ASignalEndsTheRunWhateverThePageSaysOrDoes) {
    if (getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no display";
    enum class Moment { FirstInstant, AfterStart, PageLoading, AtWork, ClosingPause };
    const struct {
        const char *name;
        int signal;
        const char *signalName;
        Moment moment;
        PageKind page;
    } rows[] = {
        {"first instant", SIGTERM, "SIGTERM", Moment::FirstInstant, PageKind::Vetoing},
        {"0.3 s", SIGINT, "SIGINT", Moment::AfterStart, PageKind::Vetoing},
        {"page loading", SIGHUP, "SIGHUP", Moment::PageLoading, PageKind::Plain},
        {"at work, plain", SIGTERM, "SIGTERM", Moment::AtWork, PageKind::Plain},
        {"at work, veto", SIGINT, "SIGINT", Moment::AtWork, PageKind::Vetoing},
        {"at work, leave question", SIGHUP, "SIGHUP", Moment::AtWork, PageKind::LeaveQuestion},
        {"at work, stopped", SIGTERM, "SIGTERM", Moment::AtWork, PageKind::Stopped},
        {"at work, looping", SIGHUP, "SIGHUP", Moment::AtWork, PageKind::Looping},
        {"at work, reloaded", SIGINT, "SIGINT", Moment::AtWork, PageKind::Reloaded},
        {"closing pause, veto", SIGTERM, "SIGTERM", Moment::ClosingPause, PageKind::Vetoing},
        {"closing pause, stopped", SIGINT, "SIGINT", Moment::ClosingPause, PageKind::Stopped},
        {"closing pause, looping", SIGHUP, "SIGHUP", Moment::ClosingPause, PageKind::Looping},
    };
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        xjqtest::HostProgram program("xjqhostsignal");
        const std::string work = row.moment == Moment::ClosingPause
                                     ? "start:\n  type: Queue\n  actions: [installed, linger]\ninstalled:\n"
                                       "  type: End\n  exitCode: 0\n"
                                     : "start:\n  type: Queue\n  actions: [linger]\n";
        std::map<std::string, std::string> files = HoldingSkin(SignalTablePage(row.page));
        files["work.yaml"] = work + "linger:\n  type: Sleep\n  seconds: 60\n";
        files["hung.txt"] = "hung";
        std::optional<xjqtest::ServerProcess> server;
        const std::filesystem::path marker = program.Dir() / "asked";
        if (row.moment == Moment::PageLoading) {
            server.emplace(std::vector<std::string>{"/usr/bin/python3", "-c", kStallingServer, marker.string()});
            ASSERT_GT(server->port(), 0);
            files["main.json"] = R"({"url": "http://127.0.0.1:)" + std::to_string(server->port()) +
                                 R"(/page.html", "width": 320, "height": 240})";
        }
        const std::string skin = program.WriteSkin("skin", files).string();
        const auto started = std::chrono::steady_clock::now();
        program.Start({"--skin=" + skin}, true);
        std::vector<pid_t> stopped;
        switch (row.moment) {
        case Moment::FirstInstant:
        case Moment::AfterStart:
            // The program's first instant is the one at which it takes the signals itself.
            ASSERT_TRUE(xjqtest::Eventually([&] { return BlocksSignal(program.Pid(), row.signal); }));
            if (row.moment == Moment::AfterStart)
                std::this_thread::sleep_until(started + std::chrono::milliseconds(300));
            break;
        case Moment::PageLoading:
            ASSERT_TRUE(xjqtest::Eventually([&] { return std::filesystem::exists(marker); })) << program.Log();
            break;
        case Moment::AtWork:
        case Moment::ClosingPause:
            ASSERT_TRUE(program.WaitForLog("linger - Waiting")) << program.Log();
            ASSERT_TRUE(program.WaitForLog("ready.txt - Closed")) << program.Log();
            if (row.page == PageKind::Looping)
                ASSERT_TRUE(program.WaitForLog("hung.txt - Closed")) << program.Log();
            if (row.page == PageKind::Stopped) {
                stopped = ChildrenOf(program.Pid(), "WebKitWebProces");
                ASSERT_FALSE(stopped.empty());
                for (pid_t process : stopped)
                    kill(process, SIGSTOP);
            }
            if (row.page == PageKind::Reloaded) {
                ASSERT_TRUE(KillTheWebProcess(program.Pid()));
                ASSERT_TRUE(xjqtest::Eventually(
                    [&] { return xjqtest::CountOf(program.Log(), "ready.txt - Closed") == 2; }))
                    << program.Log();
            }
            break;
        }
        program.Signal(row.signal);
        const auto signalled = std::chrono::steady_clock::now();
        const int code = program.Wait();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        std::cout << "[ signal table ] " << row.name << " (" << row.signalName << "): ended " << seconds
                  << " s after the signal" << std::endl;
        const std::string log = program.Log();
        const std::string line = std::string("xjqhost: stopped by ") + row.signalName +
                                 " before its work had finished [exit code " + std::to_string(128 + row.signal) + "]";
        if (row.moment == Moment::ClosingPause) {
            EXPECT_EQ(code, 0) << log;
            EXPECT_EQ(log.find("before its work had finished"), std::string::npos) << log;
        } else {
            EXPECT_EQ(code, 128 + row.signal) << log;
            EXPECT_NE(log.find(line), std::string::npos) << log;
        }
        EXPECT_EQ(log.find("leaked"), std::string::npos) << log;
        for (pid_t process : stopped)
            kill(process, SIGKILL);
        server.reset();
        for (pid_t child : ChildrenOfTheTest())
            waitpid(child, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A page that stops answering (its web process stopped, or busy in a script that never returns) is noticed within a
// few seconds and named with its address in the log; a stopped one that goes on answers again, which is logged too.
TEST(XjqHostGuiTest, APageThatStopsAnsweringIsNamedInTheLog) {
    if (getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no display";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    for (const PageKind kind : {PageKind::Stopped, PageKind::Looping}) {
        const bool stopped = kind == PageKind::Stopped;
        SCOPED_TRACE(stopped ? "stopped" : "looping");
        xjqtest::HostProgram program("xjqhostsilent");
        std::map<std::string, std::string> files = HoldingSkin(SignalTablePage(kind));
        files["work.yaml"] = "start:\n  type: Queue\n  actions: [linger]\nlinger:\n  type: Sleep\n  seconds: 60\n";
        files["hung.txt"] = "hung";
        program.Start({"--skin=" + program.WriteSkin("skin", files).string()}, true);
        ASSERT_TRUE(program.WaitForLog(stopped ? "ready.txt - Closed" : "hung.txt - Closed")) << program.Log();
        std::vector<pid_t> processes = ChildrenOf(program.Pid(), "WebKitWebProces");
        if (stopped)
            for (pid_t process : processes)
                kill(process, SIGSTOP);
        EXPECT_TRUE(program.WaitForLog("The page does not answer: its web process is busy or stopped (xjqskin://"))
            << program.Log();
        EXPECT_NE(program.Log().find("/index.html"), std::string::npos) << program.Log();
        if (stopped) {
            for (pid_t process : processes)
                kill(process, SIGCONT);
            EXPECT_TRUE(program.WaitForLog("The page answers again (xjqskin://")) << program.Log();
        }
        program.Signal(SIGTERM);
        EXPECT_EQ(program.Wait(), 128 + SIGTERM) << program.Log();
        for (pid_t child : ChildrenOfTheTest())
            waitpid(child, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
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
    EXPECT_EQ(first.Wait(), 128 + SIGTERM) << first.Log();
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
    EXPECT_EQ(program.Wait(), 128 + SIGTERM) << program.Log();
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
