// Program start: argv as the child sees it, the descriptors and signal state it inherits, exit codes and reaping,
// the choice between the three starts, the elevation and desktop openers (stand-ins that record their argv), the
// browser walk, and the xjqlaunch tool.
#include "core/cmdline.h"
#include "core/platform-pipe.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "core/registry.h"
#include "support/scopedvariable.h"
#include "support/testutil.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr auto kPatience = std::chrono::seconds(8);

using xjqtest::ScopedVariable;

// Everything the child writes to the pipe until it ends, and its exit code.
struct ChildRun {
    bool started = false;
    std::string out;
    uint32_t code = 0;
};

std::string Drain(PlatformPipe *pipe) {
    std::string out;
    char buffer[4096];
    size_t count = 0;
    while (PlatformPipe_Read(pipe, buffer, sizeof buffer, &count) && count > 0)
        out.append(buffer, count);
    return out;
}

// Starts the child through the start function (its pipe given) and collects what it writes until it ends.
ChildRun RunWithPipe(const std::function<bool(PlatformPipe *, PlatformProcessHandle *)> &start) {
    ChildRun run;
    PlatformPipe *pipe = nullptr;
    EXPECT_TRUE(PlatformPipe_Open(&pipe, nullptr, 0, PLATFORM_PIPE_PARENT_READS));
    PlatformProcessHandle process;
    run.started = start(pipe, &process);
    if (run.started) {
        while (!Platform_WaitProcess(process, 50))
            run.out += Drain(pipe);
        run.out += Drain(pipe);
        EXPECT_TRUE(Platform_GetProcessExitCode(process, &run.code));
        Platform_CloseProcess(&process);
    }
    PlatformPipe_Close(&pipe);
    return run;
}

ChildRun RunNormal(const char *program, const std::string &arguments, const char *folder = "") {
    return RunWithPipe([&](PlatformPipe *pipe, PlatformProcessHandle *process) {
        return Platform_ExecuteNormal(program, arguments.c_str(), folder, 0, nullptr, pipe, nullptr, process);
    });
}

// Waits until the condition holds or the patience runs out; whether it held.
bool WaitFor(const std::function<bool()> &condition) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Whether the process is gone for good (neither running nor a zombie waiting to be reaped).
bool Gone(int32_t pid) {
    return !fs::exists("/proc/" + std::to_string(pid));
}

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The bytes of a text of hex digit pairs.
std::string FromHex(const std::string &hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// A stand-in program: records its user, display and arguments (one a line) in the file, then exits with the code.
void WriteStandIn(const fs::path &script, const fs::path &record, int exitCode) {
    xjqtest::WriteText(script,
                       "#!/bin/sh\n{ id -u; echo \"display=$DISPLAY\"; for a in \"$@\"; do echo \"$a\"; done; } > '" +
                           record.string() + ".part'\nmv '" + record.string() + ".part' '" + record.string() +
                           "'\nexit " + std::to_string(exitCode) + "\n");
    chmod(script.c_str(), 0755);
}

class ProcessTest : public xjqtest::FolderTest {
protected:
    ProcessTest() : FolderTest("xjq_process.") {}
    void SetUp() override {
        FolderTest::SetUp();
        // Stand-ins run as nobody where the test is root, so their folder is open to everyone.
        open_ = dir_ / "open";
        fs::create_directories(open_);
        chmod(open_.c_str(), 0777);
    }
    void TearDown() override {
        Platform_SetLaunchPathsForTesting(nullptr);
        Platform_SetExecuteRecorderForTesting(nullptr);
        FolderTest::TearDown();
    }
    fs::path open_;
};

// ---------------------------------------------------------------------------------------------------------------
// argv, descriptors, signals, folders

TEST_F(ProcessTest, ChildSeesEachArgumentAsGiven) {
    // Each row: the arguments, and what the child receives where it differs from them.
    struct Row {
        std::vector<std::string> arguments;
        std::vector<std::string> received;
    };
    const Row rows[] = {
        {{"plain", "two words", "tab\there"}, {}},
        {{"quote\"inside", "it's", "back\\slash", "\\\\server\\share"}, {}},
        {{"", "x", ""}, {}},
        {{"$HOME", "*", ";", "|", "-", "--", "--flag", "--opt=plain"}, {}},
        {{"--opt=two words", "--opt=\"quoted\"", "a=\"b\""}, {}},
        // Arguments that only an escaped token holds arrive as they were, too.
        {{"trailing blank\\", "both ' and \" here", "end\\"}, {}},
    };
    // One child for all rows, which a marker token separates.
    constexpr const char *kEnd = "ROW-END";
    std::string text;
    std::vector<std::string> texts;
    for (const Row &row : rows) {
        std::vector<const char *> pointers;
        for (const std::string &argument : row.arguments)
            pointers.push_back(argument.c_str());
        texts.push_back(CmdLine_FromArguments(static_cast<int>(pointers.size()), pointers.data()));
        text += texts.back() + " " + kEnd + " ";
    }
    xjqtest::WriteText(dir_ / "argv.py", "import sys\nfor a in sys.argv[1:]: print(a.encode().hex())\n");
    const ChildRun run = RunNormal("python3", P("argv.py") + " " + text);
    ASSERT_TRUE(run.started);
    ASSERT_EQ(run.code, 0u);
    std::vector<std::vector<std::string>> received(1);
    for (const std::string &hex : Lines(run.out)) {
        const std::string bytes = FromHex(hex);
        if (bytes == kEnd)
            received.emplace_back();
        else
            received.back().push_back(bytes);
    }
    ASSERT_EQ(received.size(), std::size(rows) + 1);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row &row = rows[i];
        EXPECT_EQ(received[i], row.received.empty() ? row.arguments : row.received) << texts[i];
        if (row.received.empty()) {
            std::vector<const char *> back;
            for (const std::string &argument : received[i])
                back.push_back(argument.c_str());
            EXPECT_EQ(CmdLine_FromArguments(static_cast<int>(back.size()), back.data()), texts[i]);
        }
    }
}

// A command line written by hand reaches the child as the value look-ups read it: an option's value and a
// whole-quoted token without their quotes, escapes in double quotes resolved, and the child's own command line,
// built from its argv as the program's entry does, reads the same values back.
TEST_F(ProcessTest, QuotedValuesReachTheChildWithoutTheirQuotes) {
    const std::string text = R"(--session="a b" --x="a \"q\" b" plain "whole quoted" "" --s="s1" --v='it''s' --w=x)";
    const std::vector<std::string> expected = {"--session=a b", R"(--x=a "q" b)", "plain", "whole quoted", "",
                                               "--s=s1",        "--v=it",         "s",     "--w=x"};
    xjqtest::WriteText(dir_ / "argv.py", "import sys\nfor a in sys.argv[1:]: print(a.encode().hex())\n");
    const ChildRun run = RunNormal("python3", P("argv.py") + " " + text);
    ASSERT_TRUE(run.started);
    ASSERT_EQ(run.code, 0u);
    std::vector<std::string> received;
    for (const std::string &hex : Lines(run.out))
        received.push_back(FromHex(hex));
    EXPECT_EQ(received, expected);
    std::vector<const char *> pointers;
    for (const std::string &argument : received)
        pointers.push_back(argument.c_str());
    const std::string child = CmdLine_FromArguments(static_cast<int>(pointers.size()), pointers.data());
    for (const char *name : {"session", "x", "s", "v", "w"})
        EXPECT_EQ(CmdLine_GetOptionValue(child.c_str(), name), CmdLine_GetOptionValue(text.c_str(), name)) << name;
}

// An argument list reaches the child exactly, also where the text form cannot carry an argument as it stands.
TEST_F(ProcessTest, ArgumentListReachesTheChildExactly) {
    const std::vector<std::string> arguments = {
        "--opt=two words", "trailing blank\\", "both ' and \" here", "", "$HOME", "-", "tab\there"};
    xjqtest::WriteText(dir_ / "argv.py", "import sys\nfor a in sys.argv[1:]: print(a.encode().hex())\n");
    std::vector<std::string> argv = {"/usr/bin/python3", P("argv.py")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ChildRun run = RunWithPipe([&](PlatformPipe *pipe, PlatformProcessHandle *process) {
        return Platform_ExecuteArguments(argv, "", nullptr, pipe, nullptr, process);
    });
    ASSERT_TRUE(run.started);
    std::vector<std::string> received;
    for (const std::string &hex : Lines(run.out))
        received.push_back(FromHex(hex));
    EXPECT_EQ(received, arguments);
    // No program, no start.
    PlatformProcessHandle process;
    EXPECT_FALSE(Platform_ExecuteArguments({}, "", nullptr, nullptr, nullptr, &process));
    EXPECT_FALSE(Platform_ExecuteArguments({P("missing")}, "", nullptr, nullptr, nullptr, &process));
}

TEST_F(ProcessTest, ChildHasOnlyItsPipesAndNoInheritedSignalState) {
    // A descriptor opened without close-on-exec, a blocked and an ignored signal: none may reach the child.
    const int leaky = open(P("leak").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(leaky, 3);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction oldUsr = {};
    sigaction(SIGUSR2, &ignore, &oldUsr);

    const ChildRun fds = RunNormal("/bin/ls", "-l /proc/self/fd/");
    const ChildRun status = RunNormal("/bin/cat", "/proc/self/status");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGUSR2, &oldUsr, nullptr);
    close(leaky);
    // ls lists 0 to 2 and the folder it reads (3).
    std::vector<std::string> entries;
    for (const std::string &line : Lines(fds.out)) {
        const size_t arrow = line.find(" -> ");
        if (arrow != std::string::npos)
            entries.push_back(line.substr(line.rfind(' ', arrow - 1) + 1));
    }
    ASSERT_EQ(entries.size(), 4u) << fds.out;
    EXPECT_EQ(entries[0], "0 -> /dev/null");
    EXPECT_EQ(entries[1].substr(0, 11), "1 -> pipe:[");
    EXPECT_EQ(entries[2], "2 -> /dev/null");
    EXPECT_EQ(entries[3].substr(0, 11), "3 -> /proc/") << "the listing itself";
    EXPECT_NE(status.out.find("SigBlk:\t0000000000000000"), std::string::npos) << status.out;
    // The C library keeps its two internal signals (32 and 33) ignored in every child; no other may be.
    const size_t ignored = status.out.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos);
    EXPECT_EQ(std::stoull(status.out.substr(ignored + 8, 16), nullptr, 16) & ~0x180000000ull, 0u) << status.out;
}

TEST_F(ProcessTest, WorkingFolderAndQuotedExecutable) {
    const fs::path folder = fs::canonical(dir_);
    EXPECT_EQ(RunNormal("/bin/pwd", "", folder.c_str()).out, folder.string() + "\n");
    EXPECT_EQ(RunNormal("/bin/pwd", "").out, fs::current_path().string() + "\n") << "empty folder: ours";
    EXPECT_EQ(RunNormal("\"/bin/echo\"", "a").out, "a\n");
    EXPECT_EQ(RunNormal("", "/bin/echo b").out, "b\n") << "no executable: the first token is the program";

    PlatformProcessHandle process;
    EXPECT_FALSE(Platform_ExecuteNormal(P("missing").c_str(), "", "", 0, nullptr, nullptr, nullptr, &process));
    EXPECT_EQ(Platform_GetLastError(), 2u);
    EXPECT_FALSE(
        Platform_ExecuteNormal("/bin/true", "", P("no-folder").c_str(), 0, nullptr, nullptr, nullptr, &process));
    EXPECT_EQ(process.pidfd, -1);
}

// A program opened before another file is put at its path: each kind of start runs the program that was opened.
TEST_F(ProcessTest, OpenProgramFileRunsTheFileOpenedNotTheOneAtItsPathNow) {
    const fs::path program = open_ / "tool";
    // Written anew by whoever runs (a file of another user could not be rewritten in place).
    const auto writeScripts = [&] {
        fs::remove(program);
        fs::remove(open_ / "other");
        xjqtest::WriteText(program, "#!/bin/sh\necho opened \"$@\"\n");
        xjqtest::WriteText(open_ / "other", "#!/bin/sh\necho replaced\n");
        chmod(program.c_str(), 0755);
        chmod((open_ / "other").c_str(), 0755);
    };
    // Opens the program, swaps the other file in and starts the open one; its output, or "" when it did not run.
    const auto run = [&](uint32_t flags, PlatformPipe *pipe, const fs::path &record) {
        writeScripts();
        PlatformProgramFile file;
        if (!Platform_OpenProgramFile(program.c_str(), &file))
            return std::string("not opened");
        fs::rename(open_ / "other", program);
        PlatformProcessHandle process;
        std::string out;
        if (Platform_ExecuteProgramFile(file, program.c_str(), "arg", "", flags, nullptr, pipe, nullptr, &process)) {
            while (!Platform_WaitProcess(process, 20))
                out += pipe != nullptr ? Drain(pipe) : "";
            out += pipe != nullptr ? Drain(pipe) : xjqtest::ReadText(record);
            Platform_CloseProcess(&process);
        }
        Platform_CloseProgramFile(&file);
        return out;
    };
    PlatformPipe *pipe = nullptr;
    ASSERT_TRUE(PlatformPipe_Open(&pipe, nullptr, 0, PLATFORM_PIPE_PARENT_READS));
    EXPECT_EQ(run(PlatformExecute_AsInvoker, pipe, {}), "opened arg\n") << "a normal start";
    if (geteuid() == 0) {
        ScopedVariable sudo("SUDO_UID", "65534");
        EXPECT_EQ(run(0, pipe, {}), "opened arg\n") << "a start as the desktop user";
    }
    PlatformPipe_Close(&pipe);

    // The authorisation program runs its program as another process, through this process's descriptor; as a user
    // without rights, so that the elevated start is the one chosen.
    const fs::path record = open_ / "elevated.txt";
    xjqtest::WriteText(open_ / "pkexec", "#!/bin/sh\nexec \"$@\" > '" + record.string() + "'\n");
    chmod((open_ / "pkexec").c_str(), 0755);
    PlatformLaunchPaths paths;
    paths.pkexec = (open_ / "pkexec").string();
    Platform_SetLaunchPathsForTesting(&paths);
    EXPECT_EQ(xjqtest::RunAsNobody([&] {
                  // A process that changed its user is not dumpable, which hides its descriptors from every other
                  // process; a desktop program is.
                  prctl(PR_SET_DUMPABLE, 1);
                  return run(PlatformExecute_Elevated, nullptr, record) == "opened arg\n" ? 0 : 1;
              }),
              0)
        << xjqtest::ReadText(record);

    PlatformProgramFile file;
    EXPECT_FALSE(Platform_OpenProgramFile(P("missing").c_str(), &file));
    EXPECT_EQ(Platform_GetLastError(), 2u);
    EXPECT_FALSE(Platform_OpenProgramFile(dir_.c_str(), &file)) << "a folder is no program";
    EXPECT_EQ(file.fd, -1);
}

// ---------------------------------------------------------------------------------------------------------------
// Handles, exit codes, reaping

TEST_F(ProcessTest, ExitCodesAndTermination) {
    EXPECT_EQ(RunNormal("sh", "-c 'exit 7'").code, 7u);
    EXPECT_EQ(RunNormal("sh", "-c 'kill -TERM $$'").code, 128u + SIGTERM);

    PlatformProcessHandle process;
    ASSERT_TRUE(Platform_ExecuteNormal("sleep", "30", "", 0, nullptr, nullptr, nullptr, &process));
    uint32_t code = 99;
    EXPECT_TRUE(Platform_IsProcessRunning(process));
    EXPECT_FALSE(Platform_GetProcessExitCode(process, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(Platform_GetProcessIdOfHandle(process), static_cast<uint32_t>(process.pid));
    EXPECT_TRUE(Platform_TerminateProcess(process, 1));
    ASSERT_TRUE(Platform_WaitProcess(process, -1));
    EXPECT_FALSE(Platform_IsProcessRunning(process));
    for (int reading = 0; reading < 2; ++reading) {
        EXPECT_TRUE(Platform_GetProcessExitCode(process, &code));
        EXPECT_EQ(code, 128u + SIGKILL) << "the code stays readable until the handle closes";
    }
    const int32_t pid = process.pid;
    EXPECT_TRUE(Platform_CloseProcess(&process));
    EXPECT_EQ(process.pidfd, -1);
    EXPECT_TRUE(Gone(pid)) << "an ended child is reaped when its handle closes";
}

TEST_F(ProcessTest, ProcessIdsThatWouldReachGroupsAreRefused) {
    PlatformProcessHandle handle;
    for (uint32_t pid : {0u, 0xFFFFFFFFu, 0x80000000u}) {
        EXPECT_FALSE(Platform_OpenProcess(pid, &handle)) << pid;
        EXPECT_FALSE(Platform_TerminateProcessById(pid, 1)) << pid;
        EXPECT_EQ(Platform_GetLastError(), 87u);
    }
    uint32_t code = 5;
    EXPECT_FALSE(Platform_GetProcessExitCode(PlatformProcessHandle{}, &code));
    EXPECT_FALSE(Platform_TerminateProcess(PlatformProcessHandle{}, 1));
    EXPECT_FALSE(Platform_WaitProcess(PlatformProcessHandle{}, 0));

    // Another process can be opened, watched and ended, but its exit code belongs to its parent.
    PlatformProcessHandle started;
    ASSERT_TRUE(Platform_ExecuteNormal("sleep", "30", "", 0, nullptr, nullptr, nullptr, &started));
    ASSERT_TRUE(Platform_OpenProcess(static_cast<uint32_t>(started.pid), &handle));
    EXPECT_FALSE(handle.child);
    EXPECT_TRUE(Platform_TerminateProcessById(static_cast<uint32_t>(started.pid), 1));
    EXPECT_TRUE(Platform_WaitProcess(handle, -1));
    Platform_CloseProcess(&handle);
    EXPECT_TRUE(Platform_GetProcessExitCode(started, &code)) << "closing the opened handle reaped nothing";
    Platform_CloseProcess(&started);
}

TEST_F(ProcessTest, ChildClosedEarlyIsReapedWithoutTakingOtherChildren) {
    // A child of the test's own, which only the test may wait for.
    const pid_t own = fork();
    if (own == 0) {
        execl("/bin/sh", "sh", "-c", "exit 3", nullptr);
        _exit(100);
    }
    PlatformPipe *input = nullptr;
    ASSERT_TRUE(PlatformPipe_Open(&input, nullptr, 0, 0));
    PlatformProcessHandle process;
    ASSERT_TRUE(Platform_ExecuteNormal("cat", "", "", 0, input, nullptr, nullptr, &process));
    const int32_t pid = process.pid;
    Platform_CloseProcess(&process);
    EXPECT_FALSE(Gone(pid)) << "still running";
    PlatformPipe_Close(&input); // cat reads the end of its input and ends
    EXPECT_TRUE(WaitFor([&] { return Gone(pid); })) << "no zombie is left behind";

    int status = 0;
    ASSERT_EQ(waitpid(own, &status, 0), own) << "the reaper waits for its own children only";
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

// ---------------------------------------------------------------------------------------------------------------
// The choice of the start

struct Recorded {
    PlatformExecuteKind kind;
    uint32_t flags;
};
Recorded g_recorded;

bool Record(PlatformExecuteKind kind, const char *, const char *, const char *, uint32_t flags) {
    g_recorded = {kind, flags};
    return true;
}

// Runs the rows in this process (elevated or not as it is); a failed row's number + 1, or 0.
int CheckChoices(const std::string &marked, const std::string &plain) {
    // The user's compatibility settings mark one program to run as administrator.
    RegistryKey *key =
        Registry_CreateKeyPath(RegistryView_Default, RegistryRoot_User,
                               "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers");
    if (key == nullptr)
        return 100;
    std::string upper = marked;
    for (char &c : upper)
        c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    Registry_SetString(key, upper.c_str(), "~ HIGHDPIAWARE RUNASADMIN");
    Registry_SetString(key, plain.c_str(), "~ HIGHDPIAWARE");
    Registry_CloseKey(&key);
    const bool elevated = Platform_IsProcessElevated();
    struct Row {
        bool marked;
        uint32_t flags;
        PlatformExecuteKind whenElevated;
        PlatformExecuteKind otherwise;
        uint32_t adjusted;
    };
    const Row rows[] = {
        {false, 0, PlatformExecuteKind_Downgrade, PlatformExecuteKind_Normal, 0},
        {false, 0x10, PlatformExecuteKind_Normal, PlatformExecuteKind_Normal, 0x10},
        {false, 0x8, PlatformExecuteKind_Normal, PlatformExecuteKind_Elevated, 0x8},
        {false, 0x18, PlatformExecuteKind_Normal, PlatformExecuteKind_Normal, 0x18},
        {true, 0x1, PlatformExecuteKind_Normal, PlatformExecuteKind_Elevated, 0x9},
        {true, 0x10, PlatformExecuteKind_Normal, PlatformExecuteKind_Elevated, 0x8},
    };
    Platform_SetExecuteRecorderForTesting(Record);
    int failed = 0;
    for (size_t i = 0; i < std::size(rows) && failed == 0; ++i) {
        const Row &row = rows[i];
        PlatformProcessHandle process;
        g_recorded = {PlatformExecuteKind_Normal, 0xFFFF};
        const std::string &app = row.marked ? marked : plain;
        if (!Platform_Execute(app.c_str(), "", "", row.flags, nullptr, nullptr, nullptr, &process) ||
            g_recorded.kind != (elevated ? row.whenElevated : row.otherwise) || g_recorded.flags != row.adjusted)
            failed = static_cast<int>(i) + 1;
    }
    Platform_SetExecuteRecorderForTesting(nullptr);
    return failed;
}

TEST_F(ProcessTest, ChoiceFollowsFlagsCompatibilityMarkAndElevation) {
    ScopedVariable store("XJQ_REGISTRY_ROOT", open_.c_str());
    const std::string marked = P("tool.exe");
    const std::string plain = P("other.exe");
    EXPECT_EQ(CheckChoices(marked, plain), 0) << "as this user";
    if (geteuid() == 0) {
        // The user without rights keeps a registry of their own, made by them.
        const fs::path theirs = open_ / "nobody";
        fs::create_directories(theirs);
        chmod(theirs.c_str(), 0777);
        ScopedVariable theirStore("XJQ_REGISTRY_ROOT", theirs.c_str());
        EXPECT_EQ(xjqtest::RunAsNobody([&] { return CheckChoices(marked, plain); }), 0) << "as a user without rights";
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Elevated and downgraded starts

TEST_F(ProcessTest, ElevationGoesThroughTheAuthorisationProgram) {
    const fs::path record = dir_ / "pkexec.txt";
    WriteStandIn(dir_ / "pkexec", record, static_cast<int>(PLATFORM_ELEVATION_DISMISSED));
    PlatformLaunchPaths paths;
    paths.pkexec = P("pkexec");
    Platform_SetLaunchPathsForTesting(&paths);

    PlatformProcessHandle process;
    ASSERT_TRUE(Platform_ExecuteElevated("/opt/app/tool", "--x=1 'two words'", "/srv", 0, &process));
    ASSERT_TRUE(Platform_WaitProcess(process, -1));
    uint32_t code = 0;
    EXPECT_TRUE(Platform_GetProcessExitCode(process, &code));
    EXPECT_EQ(code, PLATFORM_ELEVATION_DISMISSED) << "a dismissed prompt reads as refused";
    Platform_CloseProcess(&process);
    const std::vector<std::string> expected = {std::to_string(geteuid()),
                                               "display=" + Platform_GetEnvironmentVariable("DISPLAY"),
                                               "/usr/bin/env",
                                               "--chdir=/srv",
                                               "--",
                                               "/opt/app/tool",
                                               "--x=1",
                                               "two words"};
    EXPECT_EQ(Lines(xjqtest::ReadText(record)), expected);

    paths.pkexec = P("no-pkexec");
    Platform_SetLaunchPathsForTesting(&paths);
    EXPECT_FALSE(Platform_ExecuteElevated("/bin/true", "", "", 0, &process));
    EXPECT_EQ(Platform_GetLastError(), 2u) << "no authorisation program: a failed start";
}

TEST_F(ProcessTest, DowngradeRunsAsTheInvokingUser) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can start a program as another user";
    ScopedVariable pkexec("PKEXEC_UID", nullptr);
    PlatformLaunchPaths paths;
    paths.seatFile = P("no-seat");
    Platform_SetLaunchPathsForTesting(&paths);
    PlatformProcessHandle process;
    {
        ScopedVariable sudo("SUDO_UID", nullptr);
        EXPECT_FALSE(Platform_ExecuteDowngrade("/bin/true", "", "", 0, nullptr, nullptr, nullptr, &process));
        EXPECT_EQ(Platform_GetLastError(), 1008u) << "nobody to drop to";
    }
    ScopedVariable sudo("SUDO_UID", "65534");
    PlatformPipe *pipe = nullptr;
    ASSERT_TRUE(PlatformPipe_Open(&pipe, nullptr, 0, PLATFORM_PIPE_PARENT_READS));
    ASSERT_TRUE(Platform_Execute("sh", "-c 'id -u; id -G; echo $HOME $USER $LOGNAME; pwd'", open_.c_str(), 0, nullptr,
                                 pipe, nullptr, &process));
    ASSERT_TRUE(Platform_WaitProcess(process, -1));
    uint32_t code = 1;
    EXPECT_TRUE(Platform_GetProcessExitCode(process, &code));
    EXPECT_EQ(code, 0u);
    Platform_CloseProcess(&process);
    const std::vector<std::string> lines = Lines(Drain(pipe));
    PlatformPipe_Close(&pipe);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "65534");
    EXPECT_EQ(lines[1], std::to_string(getpwuid(65534)->pw_gid)) << "the user's groups, not root's";
    EXPECT_EQ(lines[2], std::string(getpwuid(65534)->pw_dir) + " nobody nobody");
    EXPECT_EQ(lines[3], fs::canonical(open_).string());

    // The system account without an invoking user takes the active seat's user.
    xjqtest::WriteText(P("seat0"), "# This is private data. Do not parse.\nACTIVE=c2\nACTIVE_UID=65534\n");
    paths.seatFile = P("seat0");
    Platform_SetLaunchPathsForTesting(&paths);
    ScopedVariable none("SUDO_UID", nullptr);
    const std::optional<PlatformUserToken> seat = Platform_GetRestrictedToken();
    ASSERT_TRUE(seat.has_value());
    EXPECT_EQ(seat->uid, 65534u);
}

// ---------------------------------------------------------------------------------------------------------------
// Documents and URLs

TEST_F(ProcessTest, OpenerAndBrowsersGetTheTargetAsOneArgument) {
    const fs::path opened = open_ / "opened.txt";
    const fs::path browsed = open_ / "browsed.txt";
    WriteStandIn(open_ / "xdg-open", opened, 0);
    WriteStandIn(open_ / "browser", browsed, 0);
    PlatformLaunchPaths paths;
    paths.xdgOpen = (open_ / "xdg-open").string();
    paths.seatFile = P("no-seat");
    Platform_SetLaunchPathsForTesting(&paths);
    ScopedVariable pkexec("PKEXEC_UID", nullptr);
    ScopedVariable display("DISPLAY", ":42");
    // As root the opener runs as the desktop user in their session: a process of theirs with a display.
    const bool elevated = Platform_IsProcessElevated();
    ScopedVariable sudo("SUDO_UID", elevated ? "65534" : nullptr);
    PlatformProcessHandle session;
    if (elevated) {
        ASSERT_TRUE(Platform_Execute("sleep", "30", "", 0, nullptr, nullptr, nullptr, &session));
    }
    const std::string user = elevated ? "65534" : std::to_string(geteuid());

    EXPECT_TRUE(Platform_ShellOpen("-rf notes.txt", "--ignored"));
    ASSERT_TRUE(WaitFor([&] { return fs::exists(opened); }));
    EXPECT_EQ(Lines(xjqtest::ReadText(opened)), (std::vector<std::string>{user, "display=:42", "./-rf notes.txt"}));
    fs::remove(opened);

    const std::string url = "https://example.test/a b?q='1'&r=2;x|y";
    {
        ScopedVariable browsers("BROWSER", (";;" + P("missing") + ":" + (open_ / "browser").string()).c_str());
        EXPECT_TRUE(Platform_OpenUrl(url.c_str()));
        ASSERT_TRUE(WaitFor([&] { return fs::exists(browsed); }));
        EXPECT_EQ(Lines(xjqtest::ReadText(browsed)), (std::vector<std::string>{user, "display=:42", url}));
        EXPECT_FALSE(fs::exists(opened)) << "a browser that started ends the walk";
    }
    {
        ScopedVariable browsers("BROWSER", P("missing").c_str());
        EXPECT_TRUE(Platform_OpenUrl(url.c_str()));
        ASSERT_TRUE(WaitFor([&] { return fs::exists(opened); }));
        EXPECT_EQ(Lines(xjqtest::ReadText(opened)).back(), url) << "no browser started: the desktop's opener";
        fs::remove(opened);
    }
    EXPECT_FALSE(Platform_OpenUrl("www.example.test/page")) << "no scheme";
    EXPECT_FALSE(Platform_OpenUrl("-x")) << "no scheme";
    if (elevated) {
        Platform_TerminateProcess(session, 1);
        Platform_CloseProcess(&session);
    }
}

TEST_F(ProcessTest, ElevatedOpenWithoutDesktopSessionFails) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only an elevated process opens as the desktop user";
    // A system user that has no processes (other tests run programs as nobody).
    const struct passwd *bin = getpwnam("bin");
    if (bin == nullptr)
        GTEST_SKIP() << "no user bin";
    ScopedVariable pkexec("PKEXEC_UID", nullptr);
    ScopedVariable sudo("SUDO_UID", std::to_string(bin->pw_uid).c_str());
    PlatformLaunchPaths paths;
    paths.xdgOpen = P("never-started");
    paths.seatFile = P("no-seat");
    Platform_SetLaunchPathsForTesting(&paths);
    PlatformDesktopView view;
    EXPECT_FALSE(Platform_GetDesktopShellView(&view));
    EXPECT_FALSE(Platform_ShellOpen("/etc/hostname", nullptr));
}

// ---------------------------------------------------------------------------------------------------------------
// xjqlaunch

TEST_F(ProcessTest, LaunchToolPassesOutputAndExitCode) {
    // As root the tool starts programs as the invoking user; the test names itself as that user.
    const std::string tool = "SUDO_UID=" + std::to_string(getuid()) + " " + xjqtest::ToolPath("xjqlaunch").string();
    EXPECT_EQ(xjqtest::CommandOutput(tool + " /bin/echo '\"hello big\" world'"), "hello big world\n");
    const std::string big = xjqtest::CommandOutput(tool + " sh \"-c 'head -c 300000 /dev/zero'\"");
    EXPECT_EQ(big, std::string(300000, '\0')) << "more than a pipe buffer";
    struct Row {
        std::string arguments;
        int code;
    };
    const Row rows[] = {{"sh \"-c 'exit 7'\"", 7}, {"sh \"-c 'kill -9 \\$\\$'\"", 137}, {P("missing"), 125}, {"", 2}};
    for (const Row &row : rows) {
        const int status = std::system((tool + " " + row.arguments + " 2>/dev/null").c_str());
        EXPECT_EQ(WEXITSTATUS(status), row.code) << row.arguments;
    }
}

} // namespace
