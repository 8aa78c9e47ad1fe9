// The program from outside, without a display: the modes that end without a main loop and their exit codes, the
// self-update runner running the skin's workflow (fetched through the workflow URL filter), the exit code read
// before the shutdown, the option `skin` standing back behind an embedded store, and the skin's web and analytics
// options reaching a loopback peer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/hostprogram.h"
#include "support/scopedvariable.h"
#include "support/secretforms.h"
#include "support/serverprocess.h"
#include "support/signedfiles.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

const std::map<std::string, std::string> kSkin = {
    {"app.json", R"({"startupWindowConfig": "main.json"})"},
    {"main.json", R"({"url": "{contentUrl}index.html", "width": 320, "height": 240})"},
    {"index.html", "<html><body>skin</body></html>"},
    {"selfupdate.yaml", xjqtest::ShutdownWorkflow(5)},
};

struct StartRow {
    const char *name;
    std::vector<std::string> arguments;
    bool skin;
    int exitCode;
    const char *logLine;
};

// Each run ends without a main loop: the crash reporter and its missing id still end with 0; every other refusal
// ends with 1 and its own line.
TEST(XjqHostTest, StartsThatEndWithoutAMainLoop) {
    const StartRow rows[] = {
        {"crash reporter without id", {"--crashreport"}, true, 0, "Crash report id not specified"},
        {"worker and self-update", {"--wfworker", "--wfselfupdate"}, true, 1, "Misconfigured self-update process"},
        {"missing skin", {"--skin=/nonexistent/skin"}, false, 1, "Skin not found (/nonexistent/skin)"},
        {"no skin at all", {}, false, 1, "Failed to load the embedded skin resources"},
        // Without a display the IE stand-in is the only web view, and it does not start.
        {"no web view", {}, true, 1, "Exit Code - 1"},
    };
    for (const StartRow &row : rows) {
        xjqtest::HostProgram program("xjqhost");
        std::vector<std::string> arguments = row.arguments;
        if (row.skin)
            arguments.push_back("--skin=" + program.WriteSkin("skin", kSkin).string());
        EXPECT_EQ(program.Run(arguments), row.exitCode) << row.name << "\n" << program.Log();
        EXPECT_NE(program.Log().find(row.logLine), std::string::npos) << row.name << "\n" << program.Log();
    }
}

// A runtime folder that refuses the single-instance lock (read-only, or full) and a display that does not open are
// named with the system's reason, never taken for another running instance or for a missing web engine; the run ends
// with 1 and tries no other engine. The folders are file systems of the run's own (a mount namespace of its own),
// which a run without the right to make one skips.
TEST(XjqHostTest, ARefusedRuntimeFolderOrDisplayIsNamedWithTheSystemsReason) {
    // A folder that takes no file at all is refused by the start's write check; one that takes the check's file but
    // not the lock and its socket, by the lock.
    const struct {
        const char *name;
        const char *mount; // the options of the runtime folder's file system; null: the display row
        const char *line;  // the start of the line naming the runtime folder
        const char *reason;
    } rows[] = {
        {"read-only runtime folder", "ro,mode=700", "xjqhost: the runtime folder $XDG_RUNTIME_DIR=",
         "Read-only file system"},
        {"full runtime folder", "nr_inodes=2,mode=700", "xjqhost: the single-instance lock could not be made in ",
         "There is not enough space on the disk"},
        {"display not there", nullptr, nullptr, "the display :987 could not be opened"},
    };
    const bool mounts = std::system("unshare -m true >/dev/null 2>&1") == 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.mount != nullptr && !mounts) {
            std::cout << "[ skipped ] " << row.name << ": no mount namespace of its own\n";
            continue;
        }
        xjqtest::HostProgram program("xjqhostrefused");
        const std::string skin = program.WriteSkin("skin", kSkin).string();
        int code = 0;
        if (row.mount != nullptr) {
            const fs::path wrapper = program.Dir() / "in-namespace.sh";
            xjqtest::WriteText(wrapper, "#!/bin/sh\nexec unshare -m sh -c 'mount -t tmpfs -o " + std::string(row.mount) +
                                            " tmpfs \"$XDG_RUNTIME_DIR\" && exec \"$0\" \"$@\"' " +
                                            xjqtest::HostProgram::Binary().string() + " \"$@\"\n");
            fs::permissions(wrapper, fs::perms::owner_all);
            program.Start({"--skin=" + skin}, false, wrapper);
            code = program.Wait();
            const std::string line = row.line + (program.Dir() / "runtime").string();
            EXPECT_NE(program.Log().find(line), std::string::npos) << program.Log();
        } else {
            const xjqtest::ScopedVariable display("DISPLAY", ":987");
            program.Start({"--skin=" + skin}, true);
            code = program.Wait();
            EXPECT_EQ(program.Log().find("Internet Explorer"), std::string::npos) << program.Log();
            EXPECT_EQ(program.Log().find("mshtml"), std::string::npos) << program.Log();
        }
        EXPECT_EQ(code, 1) << program.Log();
        EXPECT_NE(program.Log().find(row.reason), std::string::npos) << program.Log();
        EXPECT_EQ(program.Log().find("another instance"), std::string::npos) << program.Log();
    }
}

TEST(XjqHostTest, AnUnreadableApplicationConfigurationEndsWithOne) {
    xjqtest::HostProgram program("xjqhost");
    const fs::path skin = program.WriteSkin("skin", {{"app.json", "{ not json"}, {"main.json", "{}"}});
    EXPECT_EQ(program.Run({"--skin=" + skin.string(), "--wfselfupdate"}), 1) << program.Log();
}

// The self-update runner adds "{contentUrl}selfupdate.yaml", which the URL filter answers from the skin store; the
// workflow's Shutdown sets the process's exit code.
TEST(XjqHostTest, TheSelfUpdateRunnerRunsTheSkinsWorkflowAndExitsWithItsCode) {
    xjqtest::HostProgram program("xjqhost");
    const fs::path skin = program.WriteSkin("skin", kSkin);
    EXPECT_EQ(program.Run({"--skin=" + skin.string(), "--wfselfupdate"}), 5) << program.Log();
    EXPECT_NE(program.Log().find("Applying self-update"), std::string::npos);
    EXPECT_NE(program.Log().find("Exit Code - 5"), std::string::npos);
}

// A workflow the program runs reaches the skin's own files through "{contentUrl}": the macro expands to the content
// origin, whose requests the skin store answers (without a signature, as skin files need none).
TEST(XjqHostTest, AWorkflowReadsASkinFileThroughTheContentUrl) {
    xjqtest::HostProgram program("xjqhost");
    std::map<std::string, std::string> files = kSkin;
    files["answer.json"] = R"({"answer": "forty-two"})";
    files["selfupdate.yaml"] = "apply:\n  type: JSONRead\n  url: \"{contentUrl}answer.json\"\n  key: answer\n"
                               "  read: found\n  notRead: missing\n  failure: missing\n"
                               "found:\n  type: Shutdown\n  exitCode: 7\n"
                               "missing:\n  type: Shutdown\n  exitCode: 3\n";
    const fs::path skin = program.WriteSkin("skin", files);
    EXPECT_EQ(program.Run({"--skin=" + skin.string(), "--wfselfupdate"}), 7) << program.Log();
}

// Every service the program started is stopped before the core counts what is left: the analytics client that the
// skin application's last tick reached included.
TEST(XjqHostTest, TheSelfUpdateRunnerLeavesNothingAllocated) {
    xjqtest::HostProgram program("xjqhost");
    const fs::path skin = program.WriteSkin("skin", kSkin);
    EXPECT_EQ(program.Run({"--skin=" + skin.string(), "--wfselfupdate", "--memorytracking"}), 5) << program.Log();
    EXPECT_EQ(program.Log().find("Not all memory was free'd"), std::string::npos) << program.Log();
}

// The skin's application configuration reaches the network layer: the workflow's request carries the configured
// User-Agent, and the analytics client the application started delivers the run's task events to the configured end
// point with its key when the application stops, leaving nothing allocated.
TEST(XjqHostTest, TheSkinsWebAndAnalyticsOptionsReachTheNetwork) {
    xjqtest::TempFolder root("hostnet");
    xjqtest::WriteText(root / "answer.json", R"({"answer": "forty-two"})");
    xjqtest::ServerProcess server(
        {"/usr/bin/python3", std::string(XJQ_TEST_DATA_DIR) + "/workflow/webpeer.py", root.Path().string()});
    ASSERT_GT(server.port(), 0);
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    xjqtest::HostProgram program("xjqhost");
    std::map<std::string, std::string> files = kSkin;
    files["app.json"] = R"({"startupWindowConfig": "main.json", "webGet": {"userAgent": "H/2"},
                            "analytics": {"endPoint": ")" +
                        origin + R"(/collect", "key": "k2"}})";
    files["selfupdate.yaml"] = "apply:\n  type: JSONRead\n  url: \"" + origin +
                               "/answer.json\"\n  key: answer\n  read: found\n  notRead: missing\n"
                               "  failure: missing\nfound:\n  type: Shutdown\n  exitCode: 7\n"
                               "missing:\n  type: Shutdown\n  exitCode: 3\n";
    const fs::path skin = program.WriteSkin("skin", files);
    EXPECT_EQ(program.Run({"--skin=" + skin.string(), "--wfselfupdate", "--disablesecurity", "--memorytracking"}), 7)
        << program.Log();
    EXPECT_EQ(program.Log().find("Not all memory was free'd"), std::string::npos) << program.Log();

    const std::string requests = server.Stop();
    EXPECT_EQ(requests.substr(0, requests.find('\n')), R"({"method": "GET", "path": "/answer.json", "agent": "H/2"})")
        << requests;
    const size_t post = requests.find(R"({"method": "POST", "path": "/collect", "agent": "H/2", "key": "k2", )");
    ASSERT_NE(post, std::string::npos) << requests;
    EXPECT_NE(requests.find(R"(\"taskName\":\"apply\")", post), std::string::npos) << requests;
}

// Secrets in the proxy variable, the workflow's URL, a task's arguments, its request headers and cookies, and the
// analytics key reach neither the log, standard output and error, nor the analytics events the peer receives: at the
// default level, with --debug, and at verbose levels that reach every component's trace.
TEST(XjqHostTest, SecretsReachNoLogOutputOrEvent) {
    xjqtest::TempFolder root("hostsecrets");
    xjqtest::WriteText(root / "answer.json", R"({"answer": "forty-two"})");
    xjqtest::ServerProcess server(
        {"/usr/bin/python3", std::string(XJQ_TEST_DATA_DIR) + "/workflow/webpeer.py", root.Path().string()});
    ASSERT_GT(server.port(), 0);
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    xjqtest::HostProgram program("xjqhost");
    std::map<std::string, std::string> files = kSkin;
    files["app.json"] = R"({"startupWindowConfig": "main.json",
                            "analytics": {"endPoint": "http://)" +
                        host + R"(/collect", "key": "an4lyt1cskey"}})";
    files["selfupdate.yaml"] = "apply:\n  type: JSONRead\n  url: \"http://demo:d3m0pw@" + host +
                               "/answer.json?token=qt0k3n\"\n  password: t4skpw\n  headers:\n"
                               "    Authorization: 'Bearer b34r3r'\n  cookies:\n    session: c00k1e\n"
                               "  key: answer\n  read: found\n  notRead: missing\n  failure: missing\n"
                               "found:\n  type: Shutdown\n  exitCode: 7\nmissing:\n  type: Shutdown\n  exitCode: 3\n";
    const fs::path skin = program.WriteSkin("skin", files);
    const std::string secrets[] = {"pr0xypw", "d3m0pw", "qt0k3n", "t4skpw", "b34r3r", "c00k1e", "an4lyt1cskey"};
    const char *levels[] = {"", "--debug", "--debug --verbose=1*", "--debug --verbose=8*", "--debug --verbose=11*",
                            "--debug --verbose=99*"};
    for (const char *level : levels) {
        const fs::path logs = program.Dir() / "logs";
        fs::remove_all(logs);
        const std::string out = (program.Dir() / "out.txt").string(), err = (program.Dir() / "err.txt").string();
        const std::string command =
            "unset all_proxy ALL_PROXY no_proxy NO_PROXY DISPLAY WAYLAND_DISPLAY XDG_STATE_HOME; HOME=" +
            (program.Dir() / "home").string() + " http_proxy='http://puser:pr0xypw@" + host + "' " +
            xjqtest::HostProgram::Binary().string() + " --skin=" + skin.string() +
            " --wfselfupdate --disablesecurity --debugdir=" + logs.string() + " " + level + " > " + out + " 2> " +
            err + "; echo $?";
        EXPECT_EQ(xjqtest::CommandOutput(command), "7\n") << level << "\n" << xjqtest::ReadText(err);
        std::string log;
        for (const auto &entry : fs::directory_iterator(logs))
            log += xjqtest::ReadText(entry.path());
        EXPECT_NE(log.find("Proxy: http://puser:***@" + host), std::string::npos) << level << "\n" << log;
        const std::string texts[] = {log, xjqtest::ReadText(out), xjqtest::ReadText(err)};
        for (const std::string &text : texts) {
            for (const std::string &secret : secrets) {
                const size_t found = text.find(secret);
                EXPECT_EQ(found, std::string::npos)
                    << level << ": " << secret << " in "
                    << text.substr(found > 300 ? found - 300 : 0, found == std::string::npos ? 0 : 400);
            }
        }
    }
    const std::vector<std::string> events = xjqtest::PostedBodies(server.Stop());
    for (const std::string &body : events)
        for (const std::string &secret : secrets)
            EXPECT_EQ(body.find(secret), std::string::npos) << secret << " in " << body;
    EXPECT_EQ(events.size(), std::size(levels)) << "one batch of events from each run";
}

// The core stores its leak code while shutting down; the process still ends with the run's own code.
TEST(XjqHostTest, ALeakCodeStoredDuringTheShutdownDoesNotReachTheExitCode) {
#if !defined(XJQ_TEST_HOOKS)
    GTEST_SKIP() << "needs the test hooks (XJQ_TEST_HOOKS), which optimised builds leave out";
#endif
    xjqtest::HostProgram program("xjqhost");
    std::map<std::string, std::string> files = kSkin;
    files["selfupdate.yaml"] = xjqtest::ShutdownWorkflow(0);
    const fs::path skin = program.WriteSkin("skin", files);
    // The test builds' switch keeps one block allocated through the shutdown.
    const xjqtest::ScopedVariable leak("XJQ_TEST_LEAK", "1");
    EXPECT_EQ(program.Run({"--skin=" + skin.string(), "--wfselfupdate", "--memorytracking"}), 0) << program.Log();
    EXPECT_NE(program.Log().find("Not all memory was free'd (1 / "), std::string::npos) << program.Log();
}

// A program with a store of its own ignores the option `skin`; the option counts only without one.
TEST(XjqHostTest, TheSkinOptionCountsOnlyWithoutAnEmbeddedStore) {
    xjqtest::HostProgram program("xjqhost");
    std::map<std::string, std::string> embedded = kSkin, option = kSkin;
    embedded["selfupdate.yaml"] = xjqtest::ShutdownWorkflow(6);
    option["selfupdate.yaml"] = xjqtest::ShutdownWorkflow(7);
    const fs::path embeddedSkin = program.WriteSkin("embedded", embedded);
    const fs::path optionSkin = program.WriteSkin("option", option);
    const fs::path sealed = program.Dir() / "skin.store";
    const fs::path binary = program.Dir() / "xjqhost";
    const std::string command = "'" + xjqtest::ToolPath("skinpack").string() + "' '" + embeddedSkin.string() + "' '" +
                                sealed.string() + "' && objcopy --add-section .skinstore='" + sealed.string() +
                                "' --set-section-flags .skinstore=noload,readonly '" +
                                xjqtest::HostProgram::Binary().string() + "' '" + binary.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    // The option standing back is said on standard error; one that names nothing ends the run before it starts.
    const std::string ignored = "\nxjqhost: --skin is ignored: this program carries its own skin\n";
    program.Start({"--skin=" + optionSkin.string(), "--wfselfupdate"}, false, binary);
    EXPECT_EQ(program.Wait(), 6) << program.Log();
    EXPECT_NE(program.Log().find(ignored), std::string::npos) << program.Log();
    program.Start({"--wfselfupdate"}, false, binary);
    EXPECT_EQ(program.Wait(), 6) << program.Log();
    EXPECT_EQ(program.Log().find(ignored), std::string::npos) << program.Log();
    program.Start({"--skin=/nonexistent", "--wfselfupdate"}, false, binary);
    EXPECT_EQ(program.Wait(), 1) << program.Log();
    EXPECT_NE(program.Log().find("xjqhost: the skin folder /nonexistent does not exist [exit code 1]"),
              std::string::npos)
        << program.Log();
    EXPECT_EQ(program.Run({"--skin=" + optionSkin.string(), "--wfselfupdate"}), 7) << program.Log();
}

// The option `disablesecurity` counts only in an executable without an embedded signature: there a JSON document
// without a signature reads; a signed executable keeps checking and refuses it.
TEST(XjqHostTest, DisableSecurityCountsOnlyWithoutAnEmbeddedSignature) {
    const struct {
        const char *name;
        bool sign;
        bool disable;
        int exitCode;
    } rows[] = {{"unsigned, checks on", false, false, 4},
                {"unsigned, disablesecurity", false, true, 3},
                {"signed, disablesecurity", true, true, 4}};
    for (const auto &row : rows) {
        xjqtest::HostProgram program("xjqhost");
        const fs::path document = program.Dir() / "doc.json";
        xjqtest::WriteText(document, R"({"name": "value"})");
        std::map<std::string, std::string> files = kSkin;
        files["selfupdate.yaml"] = "apply:\n  type: JSONRead\n  url: \"file://" + document.string() +
                                   "\"\n  key: name\n  read: ok\n  notRead: refused\n  failure: refused\n"
                                   "ok:\n  type: Shutdown\n  exitCode: 3\nrefused:\n  type: Shutdown\n  exitCode: 4\n";
        const fs::path skin = program.WriteSkin("skin", files);
        const fs::path binary = program.Dir() / "xjqhost";
        fs::copy_file(xjqtest::HostProgram::Binary(), binary);
        if (row.sign) {
            ASSERT_EQ(xjqtest::SignElf(binary), 0) << row.name;
        }
        std::vector<std::string> arguments = {"--skin=" + skin.string(), "--wfselfupdate"};
        if (row.disable)
            arguments.push_back("--disablesecurity");
        program.Start(arguments, false, binary);
        EXPECT_EQ(program.Wait(), row.exitCode) << row.name << "\n" << program.Log();
    }
}

// The worker modes have no windows that a console request could close: a termination ends the self-update runner
// while its workflow waits on a server that never answers, and the log and standard error say what ended it.
TEST(XjqHostTest, ATerminationEndsTheSelfUpdateRunner) {
    xjqtest::ServerProcess silent({"/usr/bin/python3", "-c",
                                   "import socket, time\n"
                                   "s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen()\n"
                                   "print(s.getsockname()[1], flush=True)\n"
                                   "s.settimeout(60)\n"
                                   "try:\n    c = s.accept(); time.sleep(60)\nexcept OSError:\n    pass\n"});
    ASSERT_GT(silent.port(), 0);
    xjqtest::HostProgram program("xjqhost");
    std::map<std::string, std::string> files = kSkin;
    files["selfupdate.yaml"] =
        "apply:\n  type: JSONRead\n  url: \"http://127.0.0.1:" + std::to_string(silent.port()) + "/doc.json\"\n";
    const fs::path skin = program.WriteSkin("skin", files);
    program.Start({"--skin=" + skin.string(), "--wfselfupdate", "--disablesecurity"}, false);
    ASSERT_TRUE(program.WaitForLog("Event apply started")) << program.Log();
    program.Signal(SIGTERM);
    EXPECT_EQ(program.Wait(30), -1) << program.Log();
    EXPECT_EQ(program.Log().find("Exit Code - "), std::string::npos) << program.Log();
    EXPECT_NE(program.Log().find("SIGTERM received: the process ends at once"), std::string::npos) << program.Log();
    // Beside the log, the terminal learns why the run ended.
    EXPECT_NE(program.Log().find("\nxjqhost: stopped by SIGTERM before its work had finished; log: "),
              std::string::npos)
        << program.Log();
}

// A second start finds the log of the running instance in use: it writes its own beside it (named by its process)
// and moves nothing, so every line of the running instance's log is still there afterwards, and the next start
// that finds the log free rotates it and removes the second start's file. The same with a log folder both name.
TEST(XjqHostTest, ASecondStartLeavesTheRunningInstancesLogWhole) {
    xjqtest::ScopedVariable state("XDG_STATE_HOME", nullptr);
    for (const bool folder : {false, true}) {
        xjqtest::HostProgram program("xjqhost");
        std::map<std::string, std::string> files = kSkin;
        files["selfupdate.yaml"] = "apply:\n  type: Sleep\n  seconds: 60\n";
        const fs::path skin = program.WriteSkin("skin", files);
        const fs::path logs = folder ? program.Dir() / "logs" : program.Dir() / "home/.local/state/Kestrane";
        std::vector<std::string> arguments = {"--skin=" + skin.string(), "--wfselfupdate"};
        if (folder)
            arguments.push_back("--debugdir=" + logs.string());
        program.Start(arguments, false);
        ASSERT_TRUE(program.WaitForLog("Event apply started")) << program.Log();
        const fs::path first = logs / "host.developer.log";
        const std::string before = xjqtest::ReadText(first);
        ASSERT_NE(before.find("Event apply started"), std::string::npos) << before;

        const std::string start = "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + (program.Dir() / "home").string() +
                                  " ASAN_OPTIONS=detect_leaks=0 " + xjqtest::HostProgram::Binary().string() +
                                  " --skin=/nonexistent" + (folder ? " --debugdir=" + logs.string() : "") +
                                  " 2>&1 >/dev/null";
        const std::string line = xjqtest::CommandOutput(start);
        const std::string prefix = "xjqhost: the skin folder /nonexistent does not exist [exit code 1]; log: " +
                                   (logs / "host.developer.P").string();
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        const fs::path second = line.substr(line.find("; log: ") + 7, line.size() - line.find("; log: ") - 8);
        EXPECT_NE(xjqtest::ReadText(second).find("is written by another running process"), std::string::npos);
        EXPECT_FALSE(fs::exists(logs / "host.developer.log.1"));

        program.Signal(SIGTERM);
        EXPECT_EQ(program.Wait(30), -1) << program.Log();
        const std::string after = xjqtest::ReadText(first);
        EXPECT_EQ(after.rfind(before, 0), 0u) << after;
        EXPECT_EQ(after.find('\0'), std::string::npos);
        EXPECT_NE(after.find("SIGTERM received"), std::string::npos) << after;
        EXPECT_EQ(after.find("/nonexistent"), std::string::npos) << after;
        if (!folder) {
            xjqtest::CommandOutput(start);
            EXPECT_EQ(xjqtest::ReadText(logs / "host.developer.log.1"), after);
            EXPECT_FALSE(fs::exists(second));
        }
    }
}

// The version values' "Environment" becomes the macro BuildEnv, and StageEnv unless it names production.
TEST(XjqHostTest, TheEnvironmentValueSetsTheBuildAndStageMacros) {
    const struct {
        const char *environment;
        const char *expanded;
    } rows[] = {{"Production", "Production|"}, {"LIVE", "LIVE|"}, {"staging", "staging|staging"}};
    for (const auto &row : rows) {
        xjqtest::HostProgram program("xjqhost");
        std::map<std::string, std::string> files = kSkin;
        files["selfupdate.yaml"] = "apply:\n  type: StringCompare\n  stringOne: \"{BuildEnv}|{StageEnv}\"\n"
                                   "  stringTwo: \"-\"\n";
        const fs::path skin = program.WriteSkin("skin", files);
        const fs::path values = program.Dir() / "version.json";
        xjqtest::WriteText(values,
                           std::string(R"({"ProductVersion": "7.2.197", "Environment": ")") + row.environment + "\"}");
        const fs::path binary = program.Dir() / "xjqhost";
        const std::string command = "objcopy --update-section .version.json='" + values.string() + "' '" +
                                    xjqtest::HostProgram::Binary().string() + "' '" + binary.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        program.Start({"--skin=" + skin.string(), "--wfselfupdate"}, false, binary);
        EXPECT_EQ(program.Wait(), 0) << program.Log();
        EXPECT_NE(program.Log().find(std::string("Compare string ") + row.expanded + " to -"), std::string::npos)
            << row.environment << "\n"
            << program.Log();
    }
}

// --help, --version and --credits answer without a display, a skin or a log; a run without log options writes its
// log into the user's state folder and moves the earlier runs' logs aside, keeping three; a failed start says why in
// one line.
TEST(XjqHostTest, HelpVersionAndTheDefaultLog) {
    xjqtest::TempFolder home("hosthome");
    const std::string environment = "env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_STATE_HOME HOME=" + home.Path().string() +
                                    " ASAN_OPTIONS=detect_leaks=0 " + xjqtest::HostProgram::Binary().string();
    const std::string help = xjqtest::CommandOutput(environment + " --help 2>&1; echo $?");
    EXPECT_NE(help.find("\n  --wfselfupdate "), std::string::npos) << help;
    EXPECT_NE(help.find("\n  --debugdir=FOLDER "), std::string::npos) << help;
    EXPECT_NE(help.find("\n  --debug[=LEVEL] "), std::string::npos) << help;
    EXPECT_EQ(help.find("--no-sandbox"), std::string::npos) << help;
    EXPECT_EQ(help.substr(help.size() - 3), "\n0\n") << help;
    EXPECT_EQ(xjqtest::CommandOutput(environment + " --version 2>&1; echo $?"), "xjqhost 7.2.197\n0\n");
    // The short forms a user tries first.
    EXPECT_EQ(xjqtest::CommandOutput(environment + " -h 2>&1; echo $?"), help);
    EXPECT_EQ(xjqtest::CommandOutput(environment + " -v 2>&1; echo $?"), "xjqhost 7.2.197\n0\n");
    // The credits are an answer too: printed, and nothing started.
    const std::string credits = xjqtest::CommandOutput(environment + " --credits 2>/dev/null; echo $?");
    EXPECT_GT(credits.size(), 100u) << credits;
    EXPECT_EQ(credits.substr(credits.size() - 2), "0\n") << credits;
    EXPECT_EQ(xjqtest::CommandOutput(environment + " --credits --skin=/nonexistent 2>&1; echo $?"),
              "xjqhost: --credits takes no other argument (xjqhost --help shows the usage)\n2\n");
    EXPECT_TRUE(fs::is_empty(home.Path()));

    const fs::path logs = home / ".local/state/Kestrane";
    for (int run = 0; run < 5; run++) {
        const std::string line = xjqtest::CommandOutput(environment + " --skin=/nonexistent 2>&1 >/dev/null");
        EXPECT_EQ(line, "xjqhost: the skin folder /nonexistent does not exist [exit code 1]; log: " +
                            (logs / "host.developer.log").string() + "\n");
    }
    // The level is a filter: DEBUG lines only with --debug (or --verbose), and a log folder given alone still logs.
    const std::string quiet = xjqtest::ReadText(logs / "host.developer.log");
    EXPECT_NE(quiet.find("Log Level: INFO"), std::string::npos) << quiet;
    EXPECT_EQ(quiet.find("DEBUG - "), std::string::npos) << quiet;
    EXPECT_EQ(xjqtest::CommandOutput(environment + " --skin=/nonexistent --debug=verbose 2>&1; echo $?"),
              "xjqhost: --debug takes ERROR, WARNING, INFO or DEBUG\n2\n");
    for (const char *option : {"--debug", "--debug=debug", "--verbose=Nothing"}) {
        xjqtest::CommandOutput(environment + " --skin=/nonexistent " + option + " 2>&1");
        EXPECT_NE(xjqtest::ReadText(logs / "host.developer.log").find("DEBUG - "), std::string::npos) << option;
    }
    const fs::path elsewhere = home / "logs";
    EXPECT_EQ(xjqtest::CommandOutput(environment + " --skin=/nonexistent --debugdir=" + elsewhere.string() +
                                     " 2>&1 >/dev/null | sed 's/.*; log: //'"),
              (elsewhere / "host.developer.log").string() + "\n");
    EXPECT_NE(xjqtest::ReadText(elsewhere / "host.developer.log").find("Log Level: INFO"), std::string::npos);

    // Without a display the window cannot open: the line says so, not which stand-in web view did not start.
    xjqtest::HostProgram program("xjqhost");
    const std::string skin = program.WriteSkin("skin", kSkin).string();
    const std::string line = xjqtest::CommandOutput(environment + " --skin=" + skin + " 2>&1 >/dev/null");
    EXPECT_EQ(line.rfind("xjqhost: no display to open the window on (neither DISPLAY nor WAYLAND_DISPLAY is set)", 0),
              0u)
        << line;
    EXPECT_EQ(xjqtest::CountOf(line, "\n"), 1u) << line;
    EXPECT_TRUE(fs::exists(logs / "host.developer.log.3"));
    EXPECT_FALSE(fs::exists(logs / "host.developer.log.4"));
}

// A folder the run would write into that takes no file is refused before any work, with one line naming it and the
// system's reason: exit 2 for an option (the log folder's and a skin's folder option), 1 for a folder the environment
// names (the default log's, the runtime folder). Read-only and full folders are tmpfs mounts in a mount namespace of
// the command's own, so nothing of them outlives it.
TEST(XjqHostTest, AFolderThatCannotBeWrittenIsRefusedAtTheStart) {
    xjqtest::TempFolder place("hostfolders");
    const fs::path skin = place / "skin", home = place / "home", ro = place / "ro", full = place / "full";
    for (const fs::path &folder : {skin, home / "run", ro, full})
        fs::create_directories(folder);
    fs::permissions(home / "run", fs::perms::owner_all);
    xjqtest::WriteText(skin / "app.json", R"({"startupWindowConfig": "main.json",
                                              "commandLineOptions": {"into": "FOLDER where the run writes"}})");
    xjqtest::WriteText(skin / "main.json", "{}");
    xjqtest::WriteText(skin / "selfupdate.yaml", xjqtest::ShutdownWorkflow(0));
    xjqtest::WriteText(place / "file", "a file");
    const bool mountable =
        xjqtest::CommandOutput("unshare -m sh -c 'mount -t tmpfs tmpfs " + ro.string() + "' 2>&1 && echo ok") == "ok\n";

    struct Kind {
        const char *name;
        fs::path folder;
        const char *reason;
        bool mounted;
    };
    const Kind kinds[] = {
        {"a folder of the kernel's", "/proc/", "No such file or directory", false},
        {"a file", place / "file", "Not a directory", false},
        {"a folder below a file", place / "file" / "below", "Not a directory", false},
        {"read-only", ro / "sub", "Read-only file system", true},
        {"full", full, "No space left on device", true},
    };
    struct Place {
        const char *names; // what the line names
        int exitCode;
        std::string (*set)(const fs::path &folder); // the option or environment assignment that names the folder
    };
    const Place places[] = {
        {"--into=", 2, [](const fs::path &f) { return "OPTION=--into=" + f.string(); }},
        {"--debugdir=", 2, [](const fs::path &f) { return "OPTION=--debugdir=" + f.string(); }},
        {"$XDG_STATE_HOME", 1, [](const fs::path &f) { return "XDG_STATE_HOME=" + f.string(); }},
        {"$XDG_RUNTIME_DIR", 1, [](const fs::path &f) { return "XDG_RUNTIME_DIR=" + f.string(); }},
    };
    const std::string mounts = "mount -t tmpfs -o ro,size=64k tmpfs " + ro.string() +
                               " && mount -t tmpfs -o size=64k " + "tmpfs " + full.string() +
                               " && { head -c 1M /dev/zero >" + full.string() + "/fill 2>/dev/null; true; } && ";
    for (const Kind &kind : kinds) {
        if (kind.mounted && !mountable) {
            std::cout << "[  SKIPPED ] the rows of " << kind.name
                      << ": no tmpfs can be mounted in a mount namespace of its own here (needs root and unshare)\n";
            continue;
        }
        for (const Place &row : places) {
            std::string assignment = row.set(kind.folder), option;
            if (assignment.rfind("OPTION=", 0) == 0) {
                option = assignment.substr(7);
                assignment.clear();
            }
            const std::string command =
                "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + home.string() +
                " XDG_STATE_HOME=" + (home / "state").string() + " XDG_RUNTIME_DIR=" + (home / "run").string() + " " +
                assignment + " ASAN_OPTIONS=detect_leaks=0 " + xjqtest::HostProgram::Binary().string() +
                " --skin=" + skin.string() + " --wfselfupdate --into=" + (place / "into").string() + " " + option +
                " 2>" + (place / "err.txt").string();
            const std::string code = xjqtest::CommandOutput(
                kind.mounted ? "unshare -m sh -c '" + mounts + command + "'; echo $?" : command + "; echo $?");
            const std::string line = xjqtest::ReadText(place / "err.txt");
            const std::string shown = std::string(kind.name) + " as " + row.names + "\n" + line;
            EXPECT_EQ(code, std::to_string(row.exitCode) + "\n") << shown;
            EXPECT_EQ(xjqtest::CountOf(line, "\n"), 1u) << shown;
            EXPECT_NE(line.find(row.names), std::string::npos) << shown;
            EXPECT_NE(line.find(std::string("(") + kind.reason + ")"), std::string::npos) << shown;
            EXPECT_FALSE(fs::exists(place / "into")) << shown;
        }
    }
    // The same folders, writable, run the work.
    const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY HOME=" + home.string() +
                                " XDG_STATE_HOME=" + (home / "state").string() +
                                " XDG_RUNTIME_DIR=" + (home / "run").string() + " ASAN_OPTIONS=detect_leaks=0 " +
                                xjqtest::HostProgram::Binary().string() + " --skin=" + skin.string() +
                                " --wfselfupdate --into=" + (place / "into").string() +
                                " --debugdir=" + (place / "logs").string() + " 2>&1; echo $?";
    EXPECT_EQ(xjqtest::CommandOutput(command), "0\n");
}

} // namespace
