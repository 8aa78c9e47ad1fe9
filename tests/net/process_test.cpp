// The process object: its notifications in order, the digest check (case, mismatch, a program swapped after the
// check), the launch flags and quotes, pipes, the reaping of programs no longer watched, the elevation names and
// the settings log, and the xjqprocess tool.
#include "net/process.h"

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/pipe.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "core/strformat.h"
#include "core/thread.h"
#include "crypto/auth.h"
#include "crypto/authenticate.h"
#include "support/centertest.h"
#include "support/signedfiles.h"
#include "support/testutil.h"

#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The limit for a wait that fails; a wait that succeeds returns within about one 5 ms step of its
// condition.
constexpr auto kPatience = std::chrono::seconds(8);

// Waits until the condition holds or the patience runs out; whether it held.
bool WaitFor(const std::function<bool()> &condition) {
    // The steady clock does not jump when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Whether the process is gone for good (neither running nor a zombie waiting to be reaped).
bool Gone(uint32_t pid) {
    // The kernel keeps the /proc folder of a zombie until its parent has waited for it, so a
    // missing folder proves the reaping as well as the end.
    return !fs::exists("/proc/" + std::to_string(pid));
}

// The "Process" notifications, as "Start", "Ready" and "Complete:<successful>:<exitCode>".
std::vector<std::string> g_fires;
// Kept apart from g_fires because the id differs from run to run and would spoil the comparison
// with fixed lines.
int64_t g_readyId = 0;

// Turns each notification into one short line, so that a test can compare a whole run at once: a
// program that exits with 7 gives "Complete:true:7". Notifications of other senders, pipes for
// example, are passed over.
bool RecordFire(void *, const char *sender, const char *notification, const char *, Dictionary *info) {
    if (strcmp(sender, "Process") != 0)
        return true;
    std::string line = notification;
    if (line == "Complete") {
        bool successful = false;
        // No test expects -1, so a code that was not filled in shows up in the comparison.
        int64_t code = -1;
        Dictionary_GetBooleanByKey(info, "successful", &successful);
        Dictionary_GetInt64ByKey(info, "exitCode", &code);
        line += std::string(":") + (successful ? "true" : "false") + ":" + std::to_string(code);
    } else if (line == "Ready") {
        Dictionary_GetInt64ByKey(info, "id", &g_readyId);
    }
    g_fires.push_back(line);
    return true;
}

std::vector<std::string> g_logLines;

// Formats the line as the real log would and drops everything up to the first " - ". Later
// separators stay, so "Application name - /bin/tool" survives whole.
void CollectLog(void *, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text;
    Str_FormatV(format, text, args);
    va_end(args);
    g_logLines.push_back(text.substr(text.find(" - ") + 3));
}

// Matches a part of any line collected since the last clear, so loops clear g_logLines before each
// row to keep earlier rows from answering.
bool Logged(const std::string &text) {
    return std::any_of(g_logLines.begin(), g_logLines.end(),
                       [&](const std::string &line) { return line.find(text) != std::string::npos; });
}

// Each test drives one Process by hand: it sets the launch up, starts it and calls Process_Poll
// until the notifications recorded in g_fires show the end. Nothing polls in the background, which
// lets a test look at the state between two polls.
class ProcessTest : public xjqtest::FolderTest {
protected:
    ProcessTest() : FolderTest("xjq_procobj.") {}
    void SetUp() override {
        FolderTest::SetUp();
        // The scope has to exist before the observer is added. Being optional, it can begin after
        // the base SetUp and end before the base TearDown.
        notifications_.emplace();
        NotificationCenter_AddObserver(nullptr, nullptr, nullptr, RecordFire);
        // The records are globals and would otherwise carry lines over from the test before.
        g_fires.clear();
        g_logLines.clear();
        process_ = Process_Create();
        Process_SetLogHandler(process_, nullptr, CollectLog);
        // A root test process would start its programs as the desktop user; these run as the test's own user.
        Process_SetElevation(process_, ProcessElevation_AsInvoker);
    }
    void TearDown() override {
        // The hook and the recorder belong to no single Process, so one left in place would act on
        // the next test's starts.
        Process_SetLaunchHookForTesting(nullptr, nullptr);
        Platform_SetExecuteRecorderForTesting(nullptr);
        // The reaping test has already released its process.
        if (process_ != nullptr)
            Process_Release(&process_);
        // These are the test's own references; those of the process's slots are separate and go
        // with the slots.
        for (Pipe *&pipe : pipes_)
            Pipe_Release(&pipe);
        notifications_.reset();
        FolderTest::TearDown();
    }

    // Polls until "Complete" was fired.
    bool RunToComplete() {
        // Only the last line is looked at, so g_fires must be cleared before a second run. A
        // "Complete" left from the first would end the wait at once.
        return WaitFor([&] {
            Process_Poll(process_);
            return !g_fires.empty() && g_fires.back().rfind("Complete", 0) == 0;
        });
    }

    // A new pipe in the slot the setter fills; the pipe.
    Pipe *AttachPipe(bool (*setter)(Process *, Dictionary *)) {
        // The slot is described by a dictionary that holds the pipe's instance id, not by the
        // pointer. The dictionary is needed only for the call, while the pipe stays referenced
        // through pipes_ until TearDown.
        Pipe *pipe = Pipe_Create();
        pipes_.push_back(pipe);
        Dictionary *slot = Dictionary_Create();
        Dictionary_SetStringByKey(slot, "instanceId", Class_ConvertToInstanceId(pipe));
        EXPECT_TRUE(setter(process_, slot));
        Dictionary_Release(&slot);
        return pipe;
    }

    // Collects output until a read gives nothing more or fails. It is meant for after the
    // program's end; during the run it could stop at a pause.
    static std::string ReadAll(Pipe *pipe) {
        std::string out;
        char buffer[4096];
        int32_t n = 0;
        while ((n = Pipe_Read(pipe, buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(n));
        return out;
    }

    fs::path Script(const std::string &name, const std::string &body) {
        const fs::path path = dir_ / name;
        xjqtest::WriteText(path, "#!/bin/sh\n" + body + "\n");
        // Without the execute bits the kernel would refuse to start the script through its "#!"
        // line.
        fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
        return path;
    }

    // sha256sum prints 64 hex digits and then the file name, so the first 64 characters are the
    // digest. It comes from another program, which makes it an independent check of the process
    // object's own hashing.
    static std::string Sha256Of(const fs::path &path) {
        const std::string out = xjqtest::CommandOutput("sha256sum '" + path.string() + "'");
        return out.substr(0, 64);
    }

    std::optional<xjqtest::NotificationScope> notifications_;
    Process *process_ = nullptr;
    // Holds the pipes in the order they were attached; PipeSlotsFollowTheirInstanceIds relies on
    // index 0 being its output pipe.
    std::vector<Pipe *> pipes_;
};

// ---------------------------------------------------------------------------------------------------------------
// Notifications and the watch

TEST_F(ProcessTest, StartWithoutApplicationCompletesUnsuccessfully) {
    // A start that fails still fires both "Start" and "Complete", and does so before it returns,
    // without a poll.
    EXPECT_FALSE(Process_Start(process_));
    EXPECT_EQ(g_fires, (std::vector<std::string>{"Start", "Complete:false:0"}));
    EXPECT_TRUE(Logged("Application name is empty"));
    EXPECT_EQ(Process_GetState(process_), ProcessState_Idle);
}

TEST_F(ProcessTest, ProgramEndedBeforeThePollGivesReadyThenCompleteWithItsExitCode) {
    Process_SetApplication(process_, "sh");
    // The single quotes make "exit 7" one argument, the command that sh runs.
    Process_SetArguments(process_, "-c 'exit 7'");
    ASSERT_TRUE(Process_Start(process_));
    EXPECT_EQ(Process_GetState(process_), ProcessState_Running);
    const uint32_t pid = Process_GetProcessId(process_);
    EXPECT_NE(pid, 0u);
    uint32_t code = 0;
    // Waits on the exit code alone, without polling, so the program has surely ended before the
    // first poll. Until that poll only "Start" has been sent.
    ASSERT_TRUE(WaitFor([&] { return Process_GetExitCode(process_, &code); }));
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(g_fires, std::vector<std::string>{"Start"});

    // One poll delivers both notifications in order: even a program that is already over gets its
    // "Ready" before "Complete".
    Process_Poll(process_);
    EXPECT_EQ(g_fires, (std::vector<std::string>{"Start", "Ready", "Complete:true:7"}));
    EXPECT_EQ(g_readyId, static_cast<int64_t>(pid));
    // The id is cleared at the end of the watch, because the system may give the same number to
    // another process.
    EXPECT_EQ(Process_GetProcessId(process_), 0u);
    code = 0;
    EXPECT_TRUE(Process_GetExitCode(process_, &code)) << "the code outlives the watch, for every reader";
    EXPECT_EQ(code, 7u);
    const double runTime = Process_GetRunTime(process_);
    EXPECT_GT(runTime, 0.0);
    // A poll after the end must change nothing: the run time stands still and no fourth
    // notification follows.
    Process_Poll(process_);
    EXPECT_EQ(Process_GetRunTime(process_), runTime) << "run time stops at Complete";
    EXPECT_EQ(g_fires.size(), 3u);
    EXPECT_TRUE(Gone(pid));
}

TEST_F(ProcessTest, RunningProgramIsReadyOnceAndItsRunTimeGrows) {
    // The shell blocks in "read line" until the test writes to this pipe, so it cannot end before
    // "Ready" has been observed.
    Pipe *input = AttachPipe(Process_SetStandardInputPipe);
    Process_SetApplication(process_, "sh");
    Process_SetArguments(process_, "-c 'read line; exit 3'");
    ASSERT_TRUE(Process_Start(process_));
    const double first = Process_GetRunTime(process_);
    ASSERT_TRUE(WaitFor([&] {
        Process_Poll(process_);
        return g_fires.size() == 2;
    }));
    EXPECT_EQ(g_fires.back(), "Ready");
    // "Ready" for a program that is still running comes only once PROCESS_READY_DELAY has passed,
    // so the run time cannot be below it here.
    EXPECT_GE(Process_GetRunTime(process_), PROCESS_READY_DELAY);
    EXPECT_GT(Process_GetRunTime(process_), first);
    Process_Poll(process_);
    EXPECT_EQ(g_fires.size(), 2u) << "Ready is sent once";

    // The newline completes the shell's read, after which it exits with 3.
    EXPECT_EQ(Pipe_Write(input, "go\n", 3), 3);
    ASSERT_TRUE(RunToComplete());
    EXPECT_EQ(g_fires, (std::vector<std::string>{"Start", "Ready", "Complete:true:3"}));
}

TEST_F(ProcessTest, ProgramNoLongerWatchedIsReapedWhenItEnds) {
    // A second start while running, then the object's release: neither leaves a zombie behind.
    for (bool release : {false, true}) {
        // The release has to be the second round, since there is no object left to start
        // afterwards.
        SCOPED_TRACE(release ? "released" : "started again");
        Process_SetApplication(process_, "sleep");
        Process_SetArguments(process_, "60");
        g_fires.clear();
        ASSERT_TRUE(Process_Start(process_));
        const uint32_t pid = Process_GetProcessId(process_);
        ASSERT_NE(pid, 0u);
        if (release) {
            Process_Release(&process_);
        } else {
            // The second start launches nothing. It reports its own "Start" and failed "Complete"
            // and gives up the watch on the first program, which leaves the object idle while that
            // program runs on.
            EXPECT_FALSE(Process_Start(process_));
            EXPECT_TRUE(Logged("Application already launched, waiting for exit"));
            EXPECT_EQ(g_fires, (std::vector<std::string>{"Start", "Start", "Complete:false:0"}));
            EXPECT_EQ(Process_GetState(process_), ProcessState_Idle);
        }
        EXPECT_FALSE(Gone(pid)) << "the program runs on";
        // After the kill the program would stay a zombie, and Gone would stay false, if nobody
        // waited for it. No Process watches it any more, so the reaping must happen elsewhere in
        // the library.
        kill(static_cast<pid_t>(pid), SIGKILL);
        EXPECT_TRUE(WaitFor([&] { return Gone(pid); }));
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The digest check

TEST_F(ProcessTest, DigestDecidesWhetherTheProgramRuns) {
    // The program writes this file, so its presence shows directly whether the program ran,
    // whatever the notifications say.
    const fs::path marker = dir_ / "ran";
    const fs::path program = Script("program", "echo ran > '" + marker.string() + "'");
    std::string upper = Sha256Of(program);
    // sha256sum prints lower-case digits. Taking 32 from a letter gives its upper-case form ('a'
    // 97 becomes 'A' 65), so the first row shows that the comparison ignores case.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' ? c - 32 : c; });
    const struct {
        const char *name;
        std::string digest;
        bool runs;
    } rows[] = {
        {"upper-case digest of sha256sum", upper, true},
        {"another digest", std::string(64, '0'), false},
        {"a digest of another length", "abc", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The marker of the row before would make a refused program look as if it had run.
        fs::remove(marker);
        g_fires.clear();
        g_logLines.clear();
        ASSERT_TRUE(Process_SetDigest(process_, "SHA256", row.digest.c_str()));
        Process_SetApplication(process_, program.c_str());
        // The start succeeds even with a wrong digest, because the hashing finishes during later
        // polls. The mismatch then shows as "Complete:false:0" without a "Ready".
        EXPECT_TRUE(Process_Start(process_));
        EXPECT_EQ(Process_GetState(process_), ProcessState_Hashing);
        ASSERT_TRUE(RunToComplete());
        EXPECT_EQ(fs::exists(marker), row.runs);
        if (row.runs) {
            EXPECT_EQ(g_fires, (std::vector<std::string>{"Start", "Ready", "Complete:true:0"}));
        } else {
            EXPECT_EQ(g_fires, (std::vector<std::string>{"Start", "Complete:false:0"}));
            // The log names the digest computed from the file first and the expected one after "
            // != ".
            EXPECT_TRUE(Logged("Hash verification failed " + Sha256Of(program) + " != "));
        }
    }

    // An algorithm without a hash interface changes nothing.
    EXPECT_FALSE(Process_SetDigest(process_, "SHA-256", "00"));
    // The digest of the last row is still set, so the refused call replaced nothing.
    EXPECT_STREQ(Process_GetDigest(process_), "abc");

    // A digest target that does not open ends the run.
    g_fires.clear();
    Process_SetDigestTarget(process_, (dir_ / "missing").c_str());
    // Unlike a mismatch, a target that cannot be opened is found during the start itself: it
    // returns false and both notifications are there without a poll.
    EXPECT_FALSE(Process_Start(process_));
    EXPECT_EQ(g_fires, (std::vector<std::string>{"Start", "Complete:false:0"}));
}

// The hook puts another program at the checked program's path between the check and the start.
void SwapProgram(Process *, void *user) {
    // The pair holds the checked path first and the replacement second.
    const auto *paths = static_cast<const std::pair<fs::path, fs::path> *>(user);
    // Both files lie in the same folder, so the rename replaces the checked path in one step. The
    // replacement's own name disappears, which the tests use as proof that the hook ran.
    fs::rename(paths->second, paths->first);
}

TEST_F(ProcessTest, ProgramSwappedAfterItsCheckDoesNotRun) {
    const fs::path checked = Script("tool", "echo checked");
    const fs::path swapped = Script("other", "echo swapped");
    const fs::path elf = dir_ / "echo";
    // A copy in the test's folder, because the test needs a real executable whose path it may
    // replace.
    fs::copy_file("/bin/echo", elf);
    // This one prints nothing and exits with 1, so both the output and the exit code would give it
    // away if it ran.
    const fs::path elfSwap = dir_ / "false";
    fs::copy_file("/bin/false", elfSwap);
    const struct {
        const char *name;
        fs::path program;
        fs::path replacement;
        std::string arguments;
        std::string output;
    } rows[] = {
        {"a script, read by its interpreter through the checked file", checked, swapped, "", "checked\n"},
        {"an executable", elf, elfSwap, "checked", "checked\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh pipe for every row keeps one program's output out of the next comparison.
        Pipe *output = AttachPipe(Process_SetStandardOutputPipe);
        g_fires.clear();
        // The algorithm is in lower case here and in upper case elsewhere; either is accepted.
        ASSERT_TRUE(Process_SetDigest(process_, "sha256", Sha256Of(row.program).c_str()));
        Process_SetApplication(process_, row.program.c_str());
        Process_SetArguments(process_, row.arguments.c_str());
        const std::pair<fs::path, fs::path> paths{row.program, row.replacement};
        // The hook takes a plain void pointer, hence the cast; SwapProgram only reads the pair.
        // The pair must live until the launch, which happens inside RunToComplete.
        Process_SetLaunchHookForTesting(SwapProgram, const_cast<std::pair<fs::path, fs::path> *>(&paths));
        ASSERT_TRUE(Process_Start(process_));
        ASSERT_TRUE(RunToComplete());
        EXPECT_EQ(g_fires.back(), "Complete:true:0");
        EXPECT_EQ(ReadAll(output), row.output);
        EXPECT_FALSE(fs::exists(row.replacement)) << "the hook ran";
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The signature check

int g_launches = 0;

// The hook runs after the checks and just before the start. A count of zero therefore shows that
// the program was refused before any launch, not that it was started and then failed.
void CountLaunch(Process *, void *) {
    g_launches++;
}

TEST_F(ProcessTest, ProgramStartsOnlyAfterItsSignatureChecksOut) {
    xjqtest::UseTestRoot();
    // The switch is global to the test process, so the test sets it itself instead of relying on
    // what ran before.
    Authenticate_SetEnabled(true);
    const fs::path signedProgram = xjqtest::MakeElfProgram(dir_, "signed");
    ASSERT_EQ(xjqtest::SignElf(signedProgram), 0);
    const fs::path unsignedProgram = xjqtest::MakeElfProgram(dir_, "unsigned");
    // The first and third rows use the same signed file, so only the certificate store can explain
    // their different outcomes.
    const struct {
        const char *name;
        fs::path program;
        const char *store;
        bool runs;
    } rows[] = {
        {"signed by the trusted root", signedProgram, "app", true},
        {"unsigned", unsignedProgram, "app", false},
        {"signed, against a store that trusts nothing", signedProgram, "null", false},
    };
    Process_SetLaunchHookForTesting(CountLaunch, nullptr);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        g_fires.clear();
        g_logLines.clear();
        g_launches = 0;
        ASSERT_TRUE(Process_SetCertificateStore(process_, row.store));
        Process_SetApplication(process_, row.program.c_str());
        // The target names the file whose signature is checked, here the program itself. It is set
        // again in each row because the process object is reused.
        Process_SetAuthenticateTarget(process_, row.program.c_str());
        ASSERT_TRUE(Process_Start(process_));
        // With no digest set the run goes straight to the signature check, which like the hashing
        // ends during later polls.
        EXPECT_EQ(Process_GetState(process_), ProcessState_Authenticating);
        ASSERT_TRUE(RunToComplete());
        EXPECT_EQ(g_launches, row.runs ? 1 : 0);
        if (row.runs) {
            EXPECT_EQ(g_fires, (std::vector<std::string>{"Start", "Ready", "Complete:true:0"}));
        } else {
            EXPECT_EQ(g_fires, (std::vector<std::string>{"Start", "Complete:false:0"}));
            EXPECT_TRUE(Logged("Authentication failed (" + row.program.string() + ")"));
        }
    }
}

TEST_F(ProcessTest, DigestThenSignatureThenTheCheckedFileRuns) {
    xjqtest::UseTestRoot();
    Authenticate_SetEnabled(true);
    const fs::path program = xjqtest::MakeElfProgram(dir_, "signed");
    ASSERT_EQ(xjqtest::SignElf(program), 0);
    // Would print "swapped" if it were started. The signed program prints nothing, so empty output
    // tells the two apart.
    const fs::path swapped = Script("swapped", "echo swapped");
    Pipe *output = AttachPipe(Process_SetStandardOutputPipe);
    ASSERT_TRUE(Process_SetDigest(process_, "SHA256", Sha256Of(program).c_str()));
    Process_SetApplication(process_, program.c_str());
    Process_SetAuthenticateTarget(process_, program.c_str());
    const std::pair<fs::path, fs::path> paths{program, swapped};
    Process_SetLaunchHookForTesting(SwapProgram, const_cast<std::pair<fs::path, fs::path> *>(&paths));
    ASSERT_TRUE(Process_Start(process_));
    // With both checks set the digest comes first; the signature is looked at only after it
    // matches.
    EXPECT_EQ(Process_GetState(process_), ProcessState_Hashing);
    ASSERT_TRUE(RunToComplete());
    EXPECT_EQ(g_fires, (std::vector<std::string>{"Start", "Ready", "Complete:true:0"}));
    EXPECT_EQ(ReadAll(output), "") << "the signed program ran, not the file put in its place";
    EXPECT_FALSE(fs::exists(swapped)) << "the hook ran";
}

// ---------------------------------------------------------------------------------------------------------------
// Launch settings and pipes

struct RecordedStart {
    std::string application;
    std::string arguments;
    std::string folder;
    uint32_t flags = 0;
};
// Holds the latest start only, so the comparisons after the loop in LaunchFlagsAndQuotes see the
// strings of its last row.
RecordedStart g_started;

// Stands in for the platform's launch and copies what it was given. By returning false it reports
// a failed start, so no program runs and every row ends in "Complete:false:0".
bool RecordStart(PlatformExecuteKind, const char *application, const char *arguments, const char *folder,
                 uint32_t flags) {
    g_started = {application, arguments, folder, flags};
    return false;
}

TEST_F(ProcessTest, LaunchFlagsAndQuotes) {
    Platform_SetExecuteRecorderForTesting(RecordStart);
    // The quotes around the whole application path and the whole folder are removed, while quotes
    // within the arguments are kept for whoever splits them.
    Process_SetApplication(process_, "\"/opt/my app/tool\"");
    Process_SetArguments(process_, "--name=\"two words\"");
    Process_SetWorkingDirectory(process_, "\"/srv/a folder\"");
    // The flags combine by bits. The two AsInvoker rows differ by 0x1, which marks the hidden
    // window, and AsInvoker itself is 0x10. Elevated adds 0x8, so elevated and hidden together
    // give 0x8 + 0x1 = 0x9.
    const struct {
        int32_t elevation;
        bool show;
        uint32_t flags;
    } rows[] = {
        {ProcessElevation_User, true, 0},
        {ProcessElevation_Elevated, false, 0x9},
        {ProcessElevation_AsInvoker, true, 0x10},
        {ProcessElevation_AsInvoker, false, 0x11},
    };
    for (const auto &row : rows) {
        Process_SetElevation(process_, row.elevation);
        Process_SetShowWindow(process_, row.show);
        g_fires.clear();
        EXPECT_FALSE(Process_Start(process_)) << "the recorder refuses every start";
        EXPECT_EQ(g_started.flags, row.flags) << row.elevation << " " << row.show;
        EXPECT_EQ(g_fires, (std::vector<std::string>{"Start", "Complete:false:0"}));
    }
    EXPECT_EQ(g_started.application, "/opt/my app/tool");
    EXPECT_EQ(g_started.folder, "/srv/a folder");
    EXPECT_EQ(g_started.arguments, "--name=\"two words\"") << "arguments pass unchanged";
}

TEST_F(ProcessTest, PipeSlotsFollowTheirInstanceIds) {
    Pipe *output = AttachPipe(Process_SetStandardOutputPipe);
    Pipe *input = AttachPipe(Process_SetStandardInputPipe);
    // The setter also fixes the pipe's direction: the parent reads what the program writes to
    // standard output, and writes what it reads from standard input.
    EXPECT_TRUE(Pipe_GetParentReads(output));
    EXPECT_FALSE(Pipe_GetParentReads(input));

    Dictionary *dict = Dictionary_Create();
    EXPECT_TRUE(Process_GetStandardOutputPipe(process_, dict));
    const char *id = nullptr;
    ASSERT_TRUE(Dictionary_GetStringByKey(dict, "instanceId", &id));
    // Compared while the dictionary that supplied the string still exists.
    EXPECT_STREQ(id, Class_ConvertToInstanceId(output));
    Dictionary_Release(&dict);

    // The same pipe again keeps one reference; an id of no pipe leaves the slot.
    dict = Dictionary_Create();
    Dictionary_SetStringByKey(dict, "instanceId", Class_ConvertToInstanceId(output));
    EXPECT_TRUE(Process_SetStandardOutputPipe(process_, dict));
    // A valid instance id, but that of a Process, so the setter has to refuse it and keep the pipe
    // it holds.
    Dictionary_SetStringByKey(dict, "instanceId", Class_ConvertToInstanceId(process_));
    EXPECT_FALSE(Process_SetStandardOutputPipe(process_, dict));
    // Clearing a slot that holds nothing counts as success.
    Dictionary_SetStringByKey(dict, "instanceId", "");
    EXPECT_TRUE(Process_SetStandardErrorPipe(process_, dict));
    Dictionary_Release(&dict);
    // A way to read the reference count: one reference is added, and the release that takes it
    // back returns what is left. Two remain, so setting the same pipe twice has not added a third.
    EXPECT_EQ(Class_AddRef(output), output);
    EXPECT_EQ(Pipe_Release(&output), 2) << "the test's and the slot's";
    // The release was given the variable's address, so the pointer is taken afresh from the list.
    output = pipes_[0];

    // An empty id releases the pipe held; the getter then adds nothing.
    dict = Dictionary_Create();
    Dictionary_SetStringByKey(dict, "instanceId", "");
    EXPECT_TRUE(Process_SetStandardOutputPipe(process_, dict));
    Dictionary_Release(&dict);
    EXPECT_EQ(Class_AddRef(output), output);
    EXPECT_EQ(Pipe_Release(&output), 1) << "only the test's";
    dict = Dictionary_Create();
    // The getter succeeds for an empty slot as well; callers learn that there is no pipe from the
    // missing "instanceId".
    EXPECT_TRUE(Process_GetStandardOutputPipe(process_, dict));
    EXPECT_FALSE(Dictionary_GetStringByKey(dict, "instanceId", &id));
    Dictionary_Release(&dict);
}

TEST_F(ProcessTest, ElevationNamesAndSettingsLog) {
    // Names match whatever their case, and "Invoker" is accepted although the name given back is
    // "AsInvoker". An unknown name such as "root" falls back to User, as does a number outside the
    // range, such as 7 below.
    EXPECT_EQ(Process_ParseElevation("Invoker"), ProcessElevation_AsInvoker);
    EXPECT_EQ(Process_ParseElevation("elevated"), ProcessElevation_Elevated);
    EXPECT_EQ(Process_ParseElevation("root"), ProcessElevation_User);
    EXPECT_STREQ(Process_GetElevationName(2), "AsInvoker");
    EXPECT_STREQ(Process_GetElevationName(7), "User");

    Process_SetApplication(process_, "/bin/tool");
    Process_LogSettings(process_);
    // Settings that were never made get no line. The elevation always shows; SetUp chose
    // AsInvoker.
    EXPECT_EQ(g_logLines, (std::vector<std::string>{"Application name - /bin/tool", "Elevation rights - AsInvoker"}));
    g_logLines.clear();
    Process_SetWorkingDirectory(process_, "/tmp");
    Process_SetArguments(process_, "-v");
    // The digest is kept in lower case, so "ABC" is logged as "abc". Its length is not checked
    // here, which is why a short one can fail later, in the comparison.
    Process_SetDigest(process_, "MD5", "ABC");
    Process_LogSettings(process_);
    EXPECT_EQ(g_logLines, (std::vector<std::string>{"Application name - /bin/tool", "Working directory - /tmp",
                                                    "Arguments - -v", "Elevation rights - AsInvoker", "Digest - abc"}));
}

// ---------------------------------------------------------------------------------------------------------------
// The tool

struct ToolRow {
    // Goes through a shell, so a row has to quote arguments that contain spaces, as the "-c 'exit
    // 7'" row does.
    std::string command;
    std::vector<std::string> lines; // with the process id of Ready left out
    // The exit status of the tool, not that of the program it ran.
    int status;
};

constexpr const char *kToolStart = R"({"sender":"Process","notification":"Start","info":{}})";
// The id is left empty, to match the line after ExpectToolRows has cut the number out.
constexpr const char *kToolReady = R"({"sender":"Process","notification":"Ready","info":{"id":}})";
constexpr const char *kToolFailed =
    R"({"sender":"Process","notification":"Complete","info":{"successful":false,"exitCode":0}})";

// Takes the program's own exit code, which can be other than zero although the run counts as
// successful.
std::string ToolCompleted(int exitCode) {
    return R"({"sender":"Process","notification":"Complete","info":{"successful":true,"exitCode":)" +
           std::to_string(exitCode) + "}}";
}

// Runs xjqprocess with each row's arguments and compares its lines and exit status.
void ExpectToolRows(const std::vector<ToolRow> &rows) {
    const std::string tool = xjqtest::ToolPath("xjqprocess").string();
    for (const ToolRow &row : rows) {
        SCOPED_TRACE(row.command);
        // CommandOutput gives only text, so the shell appends the exit status as a last line.
        // Standard error is dropped to leave nothing but the notifications.
        const std::string out = xjqtest::CommandOutput(tool + " " + row.command + " 2>/dev/null; echo status=$?");
        std::vector<std::string> lines;
        std::stringstream in(out);
        for (std::string line; std::getline(in, line);) {
            const size_t id = line.find("\"id\":");
            // Removes the digits between the five characters of "id": and the closing brace, so
            // "id":123} becomes "id":}.
            if (id != std::string::npos)
                line.erase(id + 5, line.find('}', id) - id - 5);
            lines.push_back(line);
        }
        // Stops here if there is no output, because back() on an empty vector is undefined.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "status=" + std::to_string(row.status));
        // With the status line gone, the rest must equal the expected notifications exactly, in
        // number and order.
        lines.pop_back();
        EXPECT_EQ(lines, row.lines);
    }
}

TEST(ProcessToolTest, PrintsTheNotificationsAndExitsWithTheOutcome) {
    // Computed at run time, since /bin/true differs from system to system.
    const std::string trueDigest = xjqtest::CommandOutput("sha256sum /bin/true").substr(0, 64);
    // The tool's status tells whether the run completed, not how the program ended: the shell that
    // exits with 7 still gives 0, while a refused digest gives 1.
    ExpectToolRows({
        {"--stdout-pipe /bin/echo hello",
         {kToolStart, R"({"sender":"Pipe","notification":"Read","info":{"buffer":"aGVsbG8K"}})", kToolReady,
          ToolCompleted(0)},
         0},
        {"sh \"-c 'exit 7'\"", {kToolStart, kToolReady, ToolCompleted(7)}, 0},
        {"--digest=SHA256:" + trueDigest + " /bin/true", {kToolStart, kToolReady, ToolCompleted(0)}, 0},
        {"--digest=SHA256:" + std::string(64, 'a') + " /bin/true", {kToolStart, kToolFailed}, 1},
    });
}

TEST(ProcessToolTest, ChecksTheSignatureBeforeTheStart) {
    // The tool's certificate store trusts the test root, through the variable it inherits.
    xjqtest::UseTestRoot();
    xjqtest::TempFolder dir("xjq_proctool.");
    const fs::path signedProgram = xjqtest::MakeElfProgram(dir.Path(), "signed");
    ASSERT_EQ(xjqtest::SignElf(signedProgram), 0);
    const fs::path unsignedProgram = xjqtest::MakeElfProgram(dir.Path(), "unsigned");
    // The signed program passes and the unsigned one ends without a "Ready", just as with the
    // process object itself.
    ExpectToolRows({
        {"--authenticate " + signedProgram.string(), {kToolStart, kToolReady, ToolCompleted(0)}, 0},
        {"--authenticate " + unsignedProgram.string(), {kToolStart, kToolFailed}, 1},
    });
}

} // namespace
