// tsan
// Single-instance tracking: one holder per name (in this process too), names that stay single file names, messages
// handed to the receiver on the main thread, senders that give up on a hung holder, and the xjqsingle tool across
// processes, with a killed holder freeing its name.
#include "core/apptrack.h"

#include "core/eventqueue.h"
#include "core/folders.h"
#include "core/thread.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

class Recorder : public AppTrackReceiver {
public:
    void OnAppTrackMessage(const void *data, size_t length) override {
        messages.emplace_back(static_cast<const char *>(data), length);
        onMainThread = onMainThread && Thread_GetCurrentId() == Thread_GetMainId();
    }
    std::vector<std::string> messages;
    bool onMainThread = true;
};

// A holder of a name with a receiver (not yet registered) and a sender of the same name; both go at the end.
struct HolderAndSender {
    HolderAndSender(const char *name, AppTrackReceiver *receiver)
        : holder(AppTrack_Create(name)), sender(AppTrack_Create(name)) {
        AppTrack_SetReceiver(holder, receiver);
    }
    ~HolderAndSender() {
        AppTrack_Destroy(&sender);
        AppTrack_Destroy(&holder);
    }
    HolderAndSender(const HolderAndSender &) = delete;
    HolderAndSender &operator=(const HolderAndSender &) = delete;

    AppTrack *holder;
    AppTrack *sender;
};

class AppTrackTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char *old = getenv("XDG_RUNTIME_DIR");
        oldRuntime_ = old != nullptr ? old : "";
        setenv("XDG_RUNTIME_DIR", dir_.Path().c_str(), 1);
        Thread_Initialize();
        EventQueue_InitGlobal();
    }
    void TearDown() override {
        EventQueue_UninitGlobal();
        Thread_Uninitialize();
        if (oldRuntime_.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
    }

    // Sends from another thread while this (main) thread runs its events; the send's result.
    static bool SendWhileRunningEvents(AppTrack *sender, const std::string &text) {
        std::atomic<int> result{-1};
        std::thread thread([&] { result = AppTrack_SendToRunningInstance(sender, text.data(), text.size()) ? 1 : 0; });
        while (result.load() == -1) {
            Thread_Sleep(50);
            EventQueue_Flush(nullptr);
        }
        thread.join();
        return result.load() == 1;
    }

    xjqtest::TempFolder dir_{"xjq_apptrack."};
    std::string oldRuntime_;
};

TEST_F(AppTrackTest, ANameHasOneHolderAndStaysOneFileName) {
    const std::string names[] = {
        "XJQ-EXCLUSIVE",
        "a/b/../../c",
        "..",
        ".",
        "with blanks %2F and %",
        "a%2Fb",
        std::string(300, 'n'),
        std::string(300, 'n') + "x",
    };
    std::vector<AppTrack *> holders;
    for (const std::string &name : names) {
        AppTrack *first = AppTrack_Create(name.c_str());
        AppTrack *second = AppTrack_Create(name.c_str());
        EXPECT_TRUE(AppTrack_Register(first, 0)) << name;
        EXPECT_TRUE(AppTrack_IsFirstInstance(first)) << "a holder stays the holder: " << name;
        // Time-outs that once looped forever or slept a negative time return.
        for (int32_t timeout : {0, 1, -1})
            EXPECT_FALSE(AppTrack_Register(second, timeout)) << name << " " << timeout;
        EXPECT_FALSE(AppTrack_IsFirstInstance(second)) << name;
        EXPECT_TRUE(AppTrack_Unregister(first));
        EXPECT_TRUE(AppTrack_IsFirstInstance(second)) << "free again: " << name;
        AppTrack_Destroy(&first);
        EXPECT_EQ(first, nullptr);
        // Kept, so that every name is held at once: escaped and hashed names must not meet.
        holders.push_back(second);
    }

    // Everything stays in the one pipe folder, as plain entries of its own.
    std::vector<fs::path> top;
    for (const auto &entry : fs::directory_iterator(dir_.Path()))
        top.push_back(entry.path());
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].string() + "/", Platform_GetPipePath());
    size_t locks = 0;
    for (const auto &entry : fs::directory_iterator(top[0])) {
        EXPECT_FALSE(entry.is_directory()) << entry.path();
        EXPECT_LT(entry.path().string().size(), sizeof(sockaddr_un{}.sun_path)) << entry.path();
        locks += entry.path().extension() == ".lock";
    }
    EXPECT_EQ(locks, std::size(names));
    for (AppTrack *&holder : holders)
        AppTrack_Destroy(&holder);

    AppTrack *unnamed = AppTrack_Create("");
    EXPECT_FALSE(AppTrack_Register(unnamed, 0));
    EXPECT_FALSE(AppTrack_SendToRunningInstance(unnamed, "x", 1));
    AppTrack_Destroy(&unnamed);
}

TEST_F(AppTrackTest, MessagesReachTheReceiverOnTheMainThread) {
    Recorder recorder;
    HolderAndSender pair("messages", nullptr);
    AppTrack *&holder = pair.holder;
    AppTrack *sender = pair.sender;
    EXPECT_FALSE(AppTrack_SendToRunningInstance(sender, "x", 1)) << "no holder yet";
    ASSERT_TRUE(AppTrack_Register(holder, 0));

    // Answered also without a receiver.
    EXPECT_TRUE(SendWhileRunningEvents(sender, "dropped"));
    AppTrack_SetReceiver(holder, &recorder);
    const std::string args = "{\"args\":[\"x\"]}";
    const std::string large(APPTRACK_MAX_MESSAGE, 'L');
    EXPECT_TRUE(SendWhileRunningEvents(sender, args));
    EXPECT_TRUE(SendWhileRunningEvents(sender, ""));
    EXPECT_TRUE(SendWhileRunningEvents(sender, large));
    EXPECT_FALSE(SendWhileRunningEvents(sender, large + "!")) << "over the limit";
    ASSERT_EQ(recorder.messages.size(), 3u);
    EXPECT_EQ(recorder.messages[0], args);
    EXPECT_EQ(recorder.messages[1], "");
    EXPECT_TRUE(recorder.messages[2] == large);
    EXPECT_TRUE(recorder.onMainThread);

    // A peer that announces more than the limit gets no answer and no delivery.
    std::string socketPath;
    for (const auto &entry : fs::directory_iterator(Platform_GetPipePath()))
        if (entry.path().extension() == ".sock")
            socketPath = entry.path().string();
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << socketPath;
    const uint8_t header[4] = {1, 0, 0x10, 0}; // 1 MiB + 1
    ASSERT_EQ(send(fd, header, 4, MSG_NOSIGNAL), 4);
    char answer = 0;
    EXPECT_EQ(recv(fd, &answer, 1, 0), 0) << "closed without an answer";
    close(fd);
    EventQueue_Flush(nullptr);
    EXPECT_EQ(recorder.messages.size(), 3u);

    AppTrack_Destroy(&holder);
    EXPECT_FALSE(AppTrack_SendToRunningInstance(sender, "x", 1)) << "the holder went";
}

TEST_F(AppTrackTest, ASenderGivesUpOnAHolderThatDoesNotRunItsEvents) {
    Recorder recorder;
    HolderAndSender pair("hung", &recorder);
    AppTrack *holder = pair.holder;
    AppTrack *sender = pair.sender;
    ASSERT_TRUE(AppTrack_Register(holder, 0));
    AppTrack_SetAnswerTimeout(sender, 300);
    bool answered = true;
    std::thread thread([&] { answered = AppTrack_SendToRunningInstance(sender, "late", 4); });
    thread.join();
    EXPECT_FALSE(answered);

    // The message is still delivered once the events run, and the holder serves the next sender.
    EventQueue_Flush(nullptr);
    AppTrack_SetAnswerTimeout(sender, APPTRACK_ANSWER_TIMEOUT_MS);
    EXPECT_TRUE(SendWhileRunningEvents(sender, "next"));
    EXPECT_EQ(recorder.messages, (std::vector<std::string>{"late", "next"}));
}

TEST_F(AppTrackTest, AHolderUnregisteredWhileAMessageWaitsDropsIt) {
    Recorder recorder;
    HolderAndSender pair("dropped", &recorder);
    AppTrack *holder = pair.holder;
    AppTrack *sender = pair.sender;
    ASSERT_TRUE(AppTrack_Register(holder, 0));
    bool answered = true;
    std::thread thread([&] { answered = AppTrack_SendToRunningInstance(sender, "never", 5); });
    // The message's event wakes this (main) thread when it is posted; then the holder goes before running it.
    EXPECT_TRUE(Thread_Sleep(5000));
    AppTrack_Unregister(holder);
    thread.join();
    EXPECT_FALSE(answered);
    EventQueue_Flush(nullptr);
    EXPECT_TRUE(recorder.messages.empty());
}

// ---- Across processes ----

// A running xjqsingle whose standard output is read line by line; killed when the holder goes.
class Tool {
public:
    explicit Tool(const std::vector<std::string> &arguments) {
        const std::string program = xjqtest::ToolPath("xjqsingle").string();
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char *> args;
        for (std::string &arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        // The tool's leak check at every exit costs more than its start; its code is leak-checked in this process.
        std::vector<std::string> environment;
        for (char **entry = environ; *entry != nullptr; entry++) {
            if (strncmp(*entry, "ASAN_OPTIONS=", 13) != 0)
                environment.emplace_back(*entry);
        }
        const char *asan = getenv("ASAN_OPTIONS");
        environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0");
        std::vector<char *> envp;
        for (std::string &entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, args.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Tool() {
        Kill();
        if (out_ >= 0)
            close(out_);
    }
    Tool(const Tool &) = delete;
    Tool &operator=(const Tool &) = delete;

    // The next line of output; empty at the end. The minute is only a bound for a tool that never answers: a
    // sanitized start on a loaded machine takes seconds, and the test waits for the line, not for a time.
    std::string Line() {
        std::string line;
        char c = 0;
        pollfd wait{out_, POLLIN, 0};
        while (poll(&wait, 1, 60000) == 1 && read(out_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    // The exit code, waiting for the end.
    int ExitCode() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// Independent steps run side by side, in two rounds: every start of a sanitized program takes a while. A holder that
// does not run its events is tried in this process (above).
TEST_F(AppTrackTest, ProcessesHandOverTheirArgumentsAndAKilledHolderFreesTheName) {
    const std::string name = "--name=xjq-single";
    const std::string args = "{\"args\":[\"x\"]}";
    Tool holder({name});
    auto killed = std::make_unique<Tool>(std::vector<std::string>{"--name=xjq-killed"});
    auto stale = std::make_unique<Tool>(std::vector<std::string>{"--name=xjq-stale"});
    ASSERT_EQ(holder.Line(), "first");
    ASSERT_EQ(killed->Line(), "first");
    ASSERT_EQ(stale->Line(), "first");

    killed->Kill();
    stale->Kill();
    Tool second({name});
    Tool sender({name, "--send=" + args});
    Tool next({"--name=xjq-killed"});
    Tool staleSender({"--name=xjq-stale", "--send=x"});
    EXPECT_EQ(second.ExitCode(), 3) << "held already";
    EXPECT_EQ(sender.ExitCode(), 0);
    EXPECT_EQ(holder.Line(), args);
    EXPECT_EQ(next.Line(), "first") << "a killed holder frees the name";
    EXPECT_EQ(staleSender.ExitCode(), 3) << "the socket a killed holder left answers nobody";
}

} // namespace
