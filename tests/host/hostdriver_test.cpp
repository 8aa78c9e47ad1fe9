// The host from outside, through hostdriver: real crashes with their dumps, reports and reporter; the removal of a
// temporary install folder; restarts as the desktop user and through a stand-in authorisation program; and the
// hand-over of a second instance's arguments to the holder of the skin's name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "support/cryptofixtures.h"
#include "support/secretforms.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// The argument in single quotes for the shell that runs the tools.
std::string Quoted(const std::string &text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class HostDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = xjqtest::MakeTempFolder("hostdriver");
        fs::permissions(dir_, fs::perms::all);
        for (const char *sub : {"logs", "tmp", "home"})
            fs::create_directories(dir_ / sub);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs hostdriver with the arguments (and the environment assignments first), its output and errors in files;
    // the exit code (-1 for a signal).
    int Run(const std::vector<std::string> &arguments, const std::string &environment = "",
            const std::string &prefix = "") {
        std::string command = "env HOME=" + Quoted((dir_ / "home").string()) +
                              " TMPDIR=" + Quoted((dir_ / "tmp").string()) + " " + environment + " timeout 120 " +
                              prefix + " " + Quoted(xjqtest::ToolPath("hostdriver").string());
        for (const std::string &argument : arguments)
            command += " " + Quoted(argument);
        command += " >" + Quoted((dir_ / "out.txt").string()) + " 2>" + Quoted((dir_ / "err.txt").string());
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string Out() { return xjqtest::ReadText(dir_ / "out.txt"); }
    std::string Err() { return xjqtest::ReadText(dir_ / "err.txt"); }

    // Waits for the file to exist (or to be gone); whether it did before the hang limit.
    static bool WaitFor(const fs::path &path, bool present = true) {
        return xjqtest::Eventually([&] { return fs::exists(path) == present; });
    }
    std::vector<fs::path> Files(const fs::path &folder, const std::string &extension) {
        std::vector<fs::path> found;
        for (const auto &entry : fs::directory_iterator(folder))
            if (entry.path().extension() == extension)
                found.push_back(entry.path());
        return found;
    }

    fs::path dir_;
};

// ---- Crashes ----

struct CrashRow {
    const char *kind;
    int signal;
};

class HostDriverCrashTest : public HostDriverTest, public ::testing::WithParamInterface<CrashRow> {};

TEST_P(HostDriverCrashTest, AFaultLeavesADumpAReportAndStartsTheReporter) {
    const fs::path logs = dir_ / "logs";
    const int code = Run({"--crash=" + std::string(GetParam().kind), "--debug", "--debugdir=" + logs.string(),
                          "--verbose=Task:2 Core:1", "--debugfileid=mine", "--crashautosend", "--page=1"});
    ASSERT_EQ(code, 255) << Err();
    const std::vector<fs::path> dumps = Files(logs, ".dmp");
    ASSERT_EQ(dumps.size(), 1u) << Err();
    const std::string id = dumps[0].stem().string();
    const fs::path report = logs / (id + ".json");
    ASSERT_TRUE(fs::exists(report));

    // The report: a list whose "CrashDump" entry carries the dump itself.
    Dictionary *root = xjqtest::ParseJsonText(xjqtest::ReadText(report));
    Dictionary *list = Dictionary_UnwrapContainer(root);
    Dictionary *last = nullptr;
    ASSERT_TRUE(Dictionary_GetDictionaryByIndex(list, static_cast<int32_t>(Dictionary_GetCount(list)) - 1, &last));
    const char *event = nullptr, *minidump = nullptr, *version = nullptr;
    EXPECT_TRUE(Dictionary_GetStringByKey(last, "event", &event));
    EXPECT_STREQ(event, "CrashDump");
    ASSERT_TRUE(Dictionary_GetStringByKey(last, "minidump", &minidump));
    EXPECT_EQ(std::string(minidump), Base64_Encode(xjqtest::ReadText(dumps[0])));
    if (Dictionary_GetStringByKey(last, "appVersion", &version)) {
        EXPECT_STREQ(version, "7.2.197");
    }
    Dictionary_Release(&root);

    // The dump as the dump tool reads it.
    const std::string shown =
        xjqtest::CommandOutput(Quoted(xjqtest::ToolPath("dumpread").string()) + " " + Quoted(dumps[0].string()));
    EXPECT_EQ(shown.rfind("{\"signal\":" + std::to_string(GetParam().signal) + ",", 0), 0u) << shown;
    EXPECT_NE(shown.find("\"stack\":"), std::string::npos);
    EXPECT_NE(shown.find("hostdriver"), std::string::npos) << "the maps name the program";
    EXPECT_EQ(shown.find("\"stack\":0,"), std::string::npos) << shown.substr(0, 400);

    // The reporter: started with the report's id, the log id "crash" and the reporter's options.
    const fs::path reporter = logs / "reporter.json";
    ASSERT_TRUE(WaitFor(reporter)) << Err();
    const std::string arguments = xjqtest::ReadText(reporter);
    EXPECT_NE(arguments.find("\"--crashreport\""), std::string::npos) << arguments;
    EXPECT_NE(arguments.find("\"--crashid=" + id + "\""), std::string::npos) << arguments;
    EXPECT_NE(arguments.find("\"--crashautosend\""), std::string::npos) << arguments;
    EXPECT_NE(arguments.find("\"--verbose=\\\"Task:2 Core:1\\\"\""), std::string::npos) << arguments;
    EXPECT_NE(arguments.find("\"--debugfileid=crash\""), std::string::npos) << arguments;
    EXPECT_EQ(arguments.find("mine"), std::string::npos) << arguments;
    EXPECT_EQ(arguments.find("page"), std::string::npos) << arguments;
    // The crashed process logs the reporter's command line with each value in double quotes.
    const std::string log =
        xjqtest::ReadText(logs / "hostdriver.mine.log") + xjqtest::ReadText(logs / "hostdriver.log");
    EXPECT_NE(
        log.find("Running crash dump reporting process (--debugfileid=crash --crashreport --crashid=\"" + id + "\""),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("--verbose=\"Task:2 Core:1\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Faults, HostDriverCrashTest,
                         ::testing::Values(CrashRow{"segv", SIGSEGV}, CrashRow{"fatal", SIGTRAP}),
                         [](const auto &info) { return std::string(info.param.kind); });

// A report leaves the machine: the secrets the crashed process was given (a URL's password, a token in its query, a
// secret option that another expands) are in none of their forms in it, the copy of the stack included, nor in its
// log or its lines.
TEST_F(HostDriverTest, ACrashReportHoldsNoFormOfTheProcesssSecrets) {
    const std::vector<std::string> secrets = {"Cr4shPW1x", "Cr4shTK2y", "Cr4shMACRO3z"};
    const fs::path logs = dir_ / "logs";
    for (const char *kind : {"segv", "fatal"}) {
        fs::remove_all(logs);
        fs::create_directories(logs);
        ASSERT_EQ(Run({"--crash=" + std::string(kind), "--debug", "--verbose=99*", "--debugdir=" + logs.string(),
                       "--page=1", "--repo=http://demo:" + secrets[0] + "@h.test/?token=" + secrets[1],
                       "--apiPassword=" + secrets[2], "--combined=x{apiPassword}y"}),
                  255)
            << Err();
        const std::vector<fs::path> reports = Files(logs, ".json");
        ASSERT_FALSE(reports.empty()) << Err();
        for (const fs::path &written : {reports[0], logs / "hostdriver.log", dir_ / "out.txt", dir_ / "err.txt"})
            EXPECT_EQ(xjqtest::FindSecret(xjqtest::ReadText(written), secrets), "") << kind << " " << written;
    }
}

TEST_F(HostDriverTest, UnderADebuggerNoHandlerIsInstalled) {
    if (access("/usr/bin/gdb", X_OK) != 0)
        GTEST_SKIP() << "gdb is missing";
    const fs::path logs = dir_ / "logs";
    Run({"--crash=segv", "--debug", "--debugdir=" + logs.string()}, "", "gdb -q -batch -ex run -ex kill --args");
    EXPECT_TRUE(Files(logs, ".dmp").empty()) << Out();
    EXPECT_FALSE(fs::exists(logs / "reporter.json"));
}

// ---- Removal of the installation ----

TEST_F(HostDriverTest, TheRemovalOfATemporaryInstallFolderRunsAfterTheProgramEnds) {
    const fs::path install = dir_ / "opt" / "product" / "app";
    fs::create_directories(install);
    xjqtest::WriteText(install / "xjqhost", "x");
    xjqtest::WriteText(install / "lib.so", "y");
    ASSERT_EQ(Run({"--implode=" + install.string()}), 0) << Err();
    EXPECT_TRUE(WaitFor(install, false));
    EXPECT_TRUE(WaitFor(dir_ / "opt" / "product", false));
    EXPECT_TRUE(fs::exists(dir_ / "opt"));
    EXPECT_TRUE(WaitFor(dir_ / "tmp" / "none", false));
    EXPECT_TRUE(xjqtest::Eventually([&] { return Files(dir_ / "tmp", ".sh").empty(); })) << "the script deletes itself";

    // With the category verbose the script stays for inspection.
    fs::create_directories(install);
    xjqtest::WriteText(install / "xjqhost", "x");
    ASSERT_EQ(Run({"--implode=" + install.string(), "--verbose=1Implode", "--window"}), 0) << Err();
    EXPECT_NE(Err().find("Implode - Filename - "), std::string::npos) << Err();
    EXPECT_TRUE(WaitFor(install, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Files(dir_ / "tmp", ".sh").size(), 1u);
}

TEST_F(HostDriverTest, ARefusedRemovalPathRemovesNothing) {
    xjqtest::WriteText(dir_ / "home" / "keep", "k");
    ASSERT_EQ(Run({"--implode=" + (dir_ / "home").string(), "--window"}), 0) << Err();
    EXPECT_NE(Err().find("Implode path refused"), std::string::npos) << Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(fs::exists(dir_ / "home" / "keep"));
    EXPECT_TRUE(Files(dir_ / "tmp", ".sh").empty());
}

// ---- Self-update ----

TEST_F(HostDriverTest, TheNextStartFinishesAStagedSelfUpdate) {
    const fs::path app = dir_ / "app";
    fs::create_directories(app / "xjqhost.update");
    xjqtest::WriteText(app / "xjqhost", "program");
    xjqtest::WriteText(app / "x.so", "old");
    xjqtest::WriteText(app / "xjqhost.update" / "x.so", "new");
    // No skin and no web view: the start ends there (exit 1), after the self-update step.
    EXPECT_EQ(Run({"--module=" + (app / "xjqhost").string()}), 1) << Err();
    EXPECT_EQ(xjqtest::ReadText(app / "x.so"), "new");
    EXPECT_FALSE(fs::exists(app / "xjqhost.update"));
}

// ---- Restart ----

// A program that records its user id and arguments, one a line, in the file.
fs::path WriteRecorder(const fs::path &program, const fs::path &record) {
    xjqtest::WriteText(program, "#!/bin/sh\n{ id -u; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > " +
                                    record.string() + ".part\nmv " + record.string() + ".part " + record.string() +
                                    "\n");
    fs::permissions(program, fs::perms::all);
    return program;
}

TEST_F(HostDriverTest, ARestartAsInvokerFromRootRunsAsTheDesktopUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const fs::path record = dir_ / "restart.txt";
    const fs::path program = WriteRecorder(dir_ / "standin", record);
    ASSERT_EQ(Run({"--restart", "--restartpath=" + program.string(), "plain"}, "SUDO_UID=65534"), 0) << Err();
    ASSERT_TRUE(WaitFor(record)) << Err();
    const std::string text = xjqtest::ReadText(record);
    EXPECT_EQ(text.rfind("65534\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nplain\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("elevated"), std::string::npos) << text;
}

TEST_F(HostDriverTest, AnElevatedRestartGoesThroughTheAuthorisationProgramOnce) {
    // As a user without rights, so that the elevation is needed.
    const std::string asUser = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups" : "";
    const fs::path record = dir_ / "pkexec.txt";
    const fs::path pkexec = WriteRecorder(dir_ / "pkexec", record);
    const fs::path program = dir_ / "program";
    ASSERT_EQ(Run({"--restart=elevated", "--restartpath=" + program.string(), "--pkexec=" + pkexec.string(),
                   "--elevated", "--window"},
                  "", asUser),
              0)
        << Err();
    ASSERT_TRUE(WaitFor(record)) << Err();
    const std::string text = xjqtest::ReadText(record);
    EXPECT_NE(text.find(program.string() + "\n"), std::string::npos) << text;
    EXPECT_EQ(xjqtest::CountOf(text, "--elevated"), 1u) << text;

    // Without the authorisation program the failure is logged.
    ASSERT_EQ(Run({"--restart=elevated", "--restartpath=" + program.string(), "--pkexec=" + (dir_ / "missing").string(),
                   "--window"},
                  "", asUser),
              0);
    EXPECT_NE(Err().find("Unable to restart"), std::string::npos) << Err();
}

// ---- Hand-over ----

// xjqsingle holding a name: its output lines, read with a bound.
class Holder {
public:
    // With the environment the tools run with, so that both find the same runtime folder.
    // The tool runs under the name "hostdriver", since the tracking folder is named after the program.
    Holder(const std::string &name, const fs::path &home, const fs::path &tmp) {
        const fs::path tool = tmp / "bin" / "hostdriver";
        fs::create_directories(tool.parent_path());
        fs::copy_file(xjqtest::ToolPath("xjqsingle"), tool, fs::copy_options::overwrite_existing);
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            setenv("HOME", home.c_str(), 1);
            setenv("TMPDIR", tmp.c_str(), 1);
            const std::string option = "--name=" + name;
            execl(tool.c_str(), tool.c_str(), option.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        fd_ = out[0];
    }
    ~Holder() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(fd_);
    }
    // The next line; empty when none comes within 20 s.
    std::string ReadLine(int timeoutMs = 20000) {
        for (int waited = 0; waited <= timeoutMs; waited += 50) {
            const size_t end = buffered_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char buffer[8192];
                const ssize_t n = read(fd_, buffer, sizeof buffer);
                if (n <= 0)
                    return {};
                buffered_.append(buffer, static_cast<size_t>(n));
            }
        }
        return {};
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string buffered_;
};

TEST_F(HostDriverTest, ASecondInstanceHandsOverValidJsonThatFits) {
    const std::string name = "hostdriver-test-" + std::to_string(getpid());
    fs::create_directories(dir_ / "skin");
    xjqtest::WriteText(dir_ / "skin" / "app.json", R"({"name":")" + name + R"(","singleInstanceTimeout":0})");
    Holder holder(name + "-EXCLUSIVE", dir_ / "home", dir_ / "tmp");
    ASSERT_EQ(holder.ReadLine(), "first");

    // Only options the first instance knows: nothing but the activation.
    ASSERT_EQ(Run({"--skin=" + (dir_ / "skin").string(), "--debug", "--window", "--maxdays=2"}), 3) << Err();
    EXPECT_NE(Out().find("\"instance\":\"handedOver\""), std::string::npos) << Out();
    EXPECT_EQ(holder.ReadLine(), "activate");
    EXPECT_EQ(holder.ReadLine(500), "");

    // One other argument: exactly that one.
    ASSERT_EQ(Run({"--skin=" + (dir_ / "skin").string(), "--window", "document.txt"}), 3) << Err();
    EXPECT_EQ(holder.ReadLine(), "activate");
    EXPECT_EQ(holder.ReadLine(), R"({"args":["document.txt"]})");

    // 200 long arguments: whole ones left out, the text valid JSON within 4095 bytes.
    std::vector<std::string> arguments{"--skin=" + (dir_ / "skin").string(), "--window"};
    for (int i = 0; i < 200; i++)
        arguments.push_back("item-" + std::to_string(i) + "-" + std::string(60, 'a' + i % 26));
    ASSERT_EQ(Run(arguments), 3) << Err();
    EXPECT_EQ(holder.ReadLine(), "activate");
    const std::string message = holder.ReadLine();
    EXPECT_LE(message.size(), 4095u);
    Dictionary *root = xjqtest::ParseJsonText(message);
    Dictionary *list = nullptr;
    ASSERT_TRUE(Dictionary_GetListByKey(Dictionary_Unwrap(root), "args", &list)) << message;
    const uint32_t kept = Dictionary_GetCount(list);
    EXPECT_GT(kept, 10u);
    EXPECT_LT(kept, 200u);
    Dictionary_Release(&root);
    EXPECT_NE(Err().find(std::to_string(200 - kept) + " of 200 arguments left out"), std::string::npos) << Err();
}

// ---- The web view ----

// The first instance with a skin of a name of its own: the line it printed, its exit code in *code.
class HostDriverWebViewTest : public HostDriverTest {
protected:
    void SetUp() override {
        HostDriverTest::SetUp();
        fs::create_directories(dir_ / "skin");
        xjqtest::WriteText(dir_ / "skin" / "app.json",
                           R"({"name":"hostdriver-webview-)" + std::to_string(getpid()) + R"("})");
    }
    std::string Start(int *code, const std::string &environment, const std::string &prefix = "") {
        *code = Run({"--skin=" + (dir_ / "skin").string(), "--debug", "--debugdir=" + (dir_ / "logs").string()},
                    environment, prefix);
        return Out();
    }
};

TEST_F(HostDriverWebViewTest, WithoutADisplayIEIsChosenAndItsStartFailsCleanly) {
    int code = 0;
    const std::string line = Start(&code, "DISPLAY= WAYLAND_DISPLAY=");
    EXPECT_EQ(code, 1) << Err();
    // IE takes its files from the skin web server.
    EXPECT_EQ(line.rfind(R"({"instance":"first","webView":"","contentUrl":"http://127.0.0.1:)", 0), 0u) << line;
    const std::string log = xjqtest::ReadText(dir_ / "logs" / "hostdriver.log");
    EXPECT_NE(log.find("Unable to determine version of mshtml.dll"), std::string::npos) << log;
    EXPECT_EQ(Err().find("AddressSanitizer"), std::string::npos) << Err();
}

TEST_F(HostDriverWebViewTest, OnAVirtualDisplayEdgeIsChosenOnTheVirtualOrigin) {
    if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xvfb-run is missing";
    int code = 0;
    // The accessibility bridge stays off: its bus connection is a leak of the toolkit's own.
    const std::string line = Start(&code, "NO_AT_BRIDGE=1", "xvfb-run -a");
    EXPECT_EQ(code, 0) << Err();
    EXPECT_EQ(line.rfind(R"({"instance":"first","webView":"edge","contentUrl":"xjqskin://)", 0), 0u) << line;
}

} // namespace
