// Pipes: a named pipe's exchange with a peer process and its peer's pid, the client's and the server's failures,
// anonymous pipes that never block, and the script pipe's names, state and "Pipe"/"Read" notifications.
#include "core/pipe.h"

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/folders.h"
#include "core/notification.h"
#include "core/platform-pipe.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "core/thread.h"
#include "support/testutil.h"

#include <chrono>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Tries the step until it reports true or the patience runs out.
bool Eventually(const std::function<bool()> &step) {
    // The steady clock keeps the limit of eight seconds unaffected by changes to the system time.
    // The step runs before the deadline is looked at, so it is tried at least once, and the pause
    // of 5 ms keeps the loop from taking a whole processor.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!step()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The pipes here are Unix sockets that live as files in the test's own folder. Their paths must
// stay short, because the address structure holds 108 bytes including the terminator.
class PlatformPipeTest : public xjqtest::FolderTest {
protected:
    PlatformPipeTest() : FolderTest("xjq_pipe.") {}
};

TEST_F(PlatformPipeTest, NamedPipeExchangesWithItsPeer) {
    const std::string path = P("channel");
    PlatformPipe *server = nullptr;
    // A name without PLATFORM_PIPE_OPEN_EXISTING makes this side the server; with that flag the
    // call connects as a client.
    ASSERT_TRUE(PlatformPipe_Open(&server, path.c_str(), 0, 0));
    char buffer[64];
    // Starts at a value that is not expected, so the 0 below shows that the call wrote it.
    size_t count = 9;
    EXPECT_TRUE(PlatformPipe_Read(server, buffer, sizeof buffer, &count)) << "no client yet is no data";
    EXPECT_EQ(count, 0u);
    PlatformPipe *client = nullptr;
    EXPECT_FALSE(PlatformPipe_Accept(server, &client));

    // The peer: a process of its own that connects, says "ping" and waits for "pong" (system calls only after the
    // fork); its exit code tells whether the answer came.
    const pid_t peer = fork();
    // The parent waits for this exit code, so the child must not run on into the rest of the test.
    // The chain stops at the first step that fails, and the read blocks until the parent has
    // written its answer.
    if (peer == 0) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        char answer[4];
        const bool answered = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                              write(fd, "ping", 4) == 4 && read(fd, answer, 4) == 4 && memcmp(answer, "pong", 4) == 0;
        // _exit skips the exit handlers and the buffered output that the child copied from the
        // test program, which exit would run and print a second time.
        _exit(answered ? 0 : 1);
    }
    ASSERT_GT(peer, 0);
    ASSERT_TRUE(Eventually([&] { return PlatformPipe_Accept(server, &client); }));
    std::string got;
    // A stream may deliver the four bytes in pieces, and a read with no data yet succeeds with a
    // count of 0. So the bytes are collected until there are enough.
    ASSERT_TRUE(Eventually([&] {
        EXPECT_TRUE(PlatformPipe_Read(client, buffer, sizeof buffer, &count));
        got.append(buffer, count);
        return got.size() >= 4;
    }));
    EXPECT_EQ(got, "ping");
    uint32_t pid = 0;
    EXPECT_TRUE(PlatformPipe_GetPeerProcessId(client, &pid));
    // The pid must be the forked child's. The test's own pid here would mean that the wrong end
    // had been asked.
    EXPECT_EQ(pid, static_cast<uint32_t>(peer));
    ASSERT_TRUE(PlatformPipe_Write(client, "pong", 4, &count));
    EXPECT_EQ(count, 4u);
    int status = 0;
    // Waiting first makes sure that the peer has ended and its socket is closed. Otherwise the
    // broken-pipe checks below could run while the connection is still up.
    ASSERT_EQ(waitpid(peer, &status, 0), peer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the peer got its answer";

    // The peer is gone: reads and writes on its connection report the broken pipe.
    EXPECT_FALSE(PlatformPipe_Read(client, buffer, sizeof buffer, &count));
    EXPECT_EQ(Platform_GetLastError(), 109u);
    // The write has to return false. A SIGPIPE with its default action would end the whole test
    // program at this point.
    EXPECT_FALSE(PlatformPipe_Write(client, "x", 1, &count));
    EXPECT_EQ(Platform_GetLastError(), 109u);
    PlatformPipe_Close(&client);
    PlatformPipe_Close(&server);
    EXPECT_FALSE(fs::exists(path)) << "the server's name goes with it";
}

TEST_F(PlatformPipeTest, NamedPipeFailures) {
    const std::string path = P("busy");
    PlatformPipe *pipe = nullptr;
    // A client does not create the name it asks for: without a server the open fails and the
    // output pointer stays null.
    EXPECT_FALSE(PlatformPipe_Open(&pipe, path.c_str(), 0, PLATFORM_PIPE_OPEN_EXISTING));
    EXPECT_EQ(Platform_GetLastError(), 2u) << "no server";
    EXPECT_EQ(pipe, nullptr);
    // 200 characters do not fit in a socket address, so the name is refused as too long (206, the
    // code that ENAMETOOLONG maps to).
    EXPECT_EQ(PlatformPipe_OpenNamed(std::string(200, 'n').c_str(), 0, 0), -1);
    EXPECT_EQ(Platform_GetLastError(), 206u);

    // A socket left behind by an ended server is taken over; a live server keeps its name.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, path.c_str());
    // bind creates the socket file and close does not remove it. That leaves a name on disk with
    // nobody listening, as a server that ended without tidying up would.
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    close(stale);
    PlatformPipe *server = nullptr;
    ASSERT_TRUE(PlatformPipe_Open(&server, path.c_str(), 0, 0));
    EXPECT_FALSE(PlatformPipe_Open(&pipe, path.c_str(), 0, 0));
    EXPECT_EQ(Platform_GetLastError(), 231u);

    // A server that reads without accepting takes its first client itself.
    PlatformPipe *client = nullptr;
    // Accept is never called on the server in this test. The connection still succeeds, and the
    // bytes written wait in the socket until the server first looks for them.
    ASSERT_TRUE(PlatformPipe_Open(&client, path.c_str(), 0, PLATFORM_PIPE_OPEN_EXISTING));
    size_t count = 0;
    ASSERT_TRUE(PlatformPipe_Write(client, "abc", 3, &count));
    char buffer[8];
    // Without a buffer, Peek reports just how many bytes are waiting. The next Peek copies two of
    // the three, and the Read after it still gets "abc", so peeking consumes nothing.
    ASSERT_TRUE(PlatformPipe_Peek(server, nullptr, 0, &count));
    EXPECT_EQ(count, 3u);
    ASSERT_TRUE(PlatformPipe_Peek(server, buffer, 2, &count));
    EXPECT_EQ(std::string(buffer, count), "ab");
    ASSERT_TRUE(PlatformPipe_Read(server, buffer, sizeof buffer, &count));
    EXPECT_EQ(std::string(buffer, count), "abc");
    uint32_t pid = 0;
    EXPECT_TRUE(PlatformPipe_GetPeerProcessId(client, &pid));
    // Both ends belong to this process, so the peer's pid is our own.
    EXPECT_EQ(pid, Platform_GetProcessId());
    PlatformPipe_Close(&client);
    PlatformPipe_Close(&server);
}

TEST_F(PlatformPipeTest, AnonymousPipeNeverBlocks) {
    PlatformPipe *pipe = nullptr;
    // An empty name, like the null one further down, asks for an anonymous pipe.
    ASSERT_TRUE(PlatformPipe_Open(&pipe, "", 65536, PLATFORM_PIPE_PARENT_READS));
    char buffer[16];
    size_t count = 7;
    EXPECT_TRUE(PlatformPipe_Read(pipe, buffer, sizeof buffer, &count));
    EXPECT_EQ(count, 0u);
    // An empty pipe is a successful read of 0 bytes with 232 as the last error, which is what
    // EAGAIN maps to for pipes. A caller can tell it from a broken pipe, where the read returns
    // false with 109.
    EXPECT_EQ(Platform_GetLastError(), 232u);
    uint32_t pid = 1;
    EXPECT_FALSE(PlatformPipe_GetPeerProcessId(pipe, &pid));
    // The output is set to 0 on failure, so the 1 from before is not mistaken for a pid.
    EXPECT_EQ(pid, 0u);
    PlatformPipe *client = nullptr;
    EXPECT_FALSE(PlatformPipe_Accept(pipe, &client));

    // The child's end (here the write end) stays blocking; ours does not.
    const int childEnd = PlatformPipe_GetHandle(pipe);
    // A child program expects ordinary blocking input and output. The flag belongs to the open
    // pipe end and would be inherited with it, so it may be set on our end alone.
    EXPECT_EQ(fcntl(childEnd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(fcntl(childEnd, F_GETPIPE_SZ), 65536);
    ASSERT_EQ(write(childEnd, "hello", 5), 5);
    ASSERT_TRUE(PlatformPipe_Peek(pipe, buffer, 3, &count));
    EXPECT_EQ(std::string(buffer, count), "hel");
    ASSERT_TRUE(PlatformPipe_Read(pipe, buffer, sizeof buffer, &count));
    EXPECT_EQ(std::string(buffer, count), "hello");
    PlatformPipe_Close(&pipe);

    // Without the parent reading, this process writes and the child gets the read end; a full pipe takes no more.
    ASSERT_TRUE(PlatformPipe_Open(&pipe, nullptr, 4096, 0));
    // The block is twice the pipe's capacity of 4096. The first write takes what fits and reports
    // 4096 as a success; the second finds no room at all and fails with 232.
    std::string block(8192, 'x');
    ASSERT_TRUE(PlatformPipe_Write(pipe, block.data(), block.size(), &count));
    EXPECT_EQ(count, 4096u);
    EXPECT_FALSE(PlatformPipe_Write(pipe, block.data(), block.size(), &count));
    EXPECT_EQ(Platform_GetLastError(), 232u);
    // Reading from the child's end returns exactly the 4096 bytes that were accepted, so the
    // refused write left nothing behind.
    EXPECT_EQ(read(PlatformPipe_GetHandle(pipe), block.data(), block.size()), 4096);
    PlatformPipe_Close(&pipe);
    PlatformPipe_Close(&pipe);
}

// ---------------------------------------------------------------------------------------------------------------
// The script pipe

class PipeTest : public xjqtest::FolderTest {
protected:
    PipeTest() : FolderTest("xjq_spipe.") {}
    // The script pipe sends its notifications through these services. They are started in this
    // order after the folder exists, and TearDown stops them in reverse before the folder's own
    // clean-up.
    void SetUp() override {
        FolderTest::SetUp();
        Class_Init();
        Thread_Initialize();
        EventQueue_InitGlobal();
        NotificationCenter_Init();
    }
    void TearDown() override {
        NotificationCenter_Uninit();
        EventQueue_UninitGlobal();
        Thread_Uninitialize();
        Class_Uninit();
        FolderTest::TearDown();
    }
};

// The observer is a plain function without captured state, so what it sees is collected here. The
// test clears the list before each part that counts entries.
std::vector<std::string> g_reads;

// Stores a notification as "sender/notification/target/buffer". A missing buffer is stored as "-",
// which keeps it apart from an empty one.
bool RecordRead(void *, const char *sender, const char *notification, const char *target, Dictionary *info) {
    const char *buffer = nullptr;
    Dictionary_GetStringByKey(info, "buffer", &buffer);
    g_reads.push_back(std::string(sender) + "/" + notification + "/" + target + "/" + (buffer ? buffer : "-"));
    return true;
}

TEST_F(PipeTest, ChildOutputIsFiredAsBase64) {
    Pipe *pipe = Pipe_Create();
    EXPECT_TRUE(Pipe_IsPipe(pipe));
    EXPECT_TRUE(Pipe_GetParentReads(pipe));
    ASSERT_TRUE(Pipe_Open(pipe));
    const std::string id = Class_ConvertToInstanceId(pipe);
    g_reads.clear();
    NotificationCenter_AddObserver("Pipe", "Read", nullptr, RecordRead);
    EXPECT_TRUE(Pipe_Poll(pipe));
    EXPECT_TRUE(g_reads.empty()) << "nothing to read fires nothing";

    PlatformProcessHandle child;
    ASSERT_TRUE(Platform_ExecuteNormal("/bin/echo", "hello", "", 0, nullptr, Pipe_GetHandle(pipe), nullptr, &child));
    // Once the child has ended, its whole output is in the pipe, so a single poll finds all of it
    // and exactly one notification is expected.
    ASSERT_TRUE(Platform_WaitProcess(child, -1));
    Platform_CloseProcess(&child);
    EXPECT_TRUE(Pipe_Poll(pipe));
    // "hello" and the line end are 6 bytes, two full groups of three, which become 8 Base64
    // characters without padding. The target is the pipe's instance id.
    EXPECT_EQ(g_reads, std::vector<std::string>{"Pipe/Read/" + id + "/aGVsbG8K"});

    // One poll forwards at most 4096 bytes.
    const std::string block(5000, 'z');
    size_t count = 0;
    ASSERT_EQ(write(PlatformPipe_GetHandle(Pipe_GetHandle(pipe)), block.data(), block.size()), 5000);
    g_reads.clear();
    // The first poll forwards 4096 of the 5000 bytes and the second the other 904, hence two
    // notifications.
    Pipe_Poll(pipe);
    Pipe_Poll(pipe);
    ASSERT_EQ(g_reads.size(), 2u);
    // 4096 bytes are 1365 full groups and one byte over: 1365 * 4 + 4 = 5464 characters. Looking
    // for the last '/' finds the start of the buffer because the text for a run of 'z' ("enp6"
    // repeated, "eg==" at the end) holds no '/' of its own.
    EXPECT_EQ(g_reads[0].size() - g_reads[0].rfind('/') - 1, 4096u / 3 * 4 + 4);
    (void)count;
    NotificationCenter_RemoveObserver("Pipe", "Read", nullptr, RecordRead);
    EXPECT_EQ(Pipe_Release(&pipe), 0);
    EXPECT_EQ(pipe, nullptr);
}

TEST_F(PipeTest, NamesSettingsAndClosedState) {
    Pipe *pipe = Pipe_Create();
    EXPECT_TRUE(Pipe_SetName(pipe, std::string(400, 'n').c_str()));
    // A long name is cut to 319 characters, and the call still reports success.
    EXPECT_EQ(strlen(Pipe_GetName(pipe)), 319u);
    EXPECT_FALSE(Pipe_SetBufferSize(pipe, 0));
    EXPECT_FALSE(Pipe_SetBufferSize(pipe, -5));
    EXPECT_TRUE(Pipe_SetBufferSize(pipe, 8192));
    EXPECT_EQ(Pipe_GetBufferSize(pipe), 8192);

    // The name must stay a single entry in the pipe folder. A name with a separator, "." or ".."
    // is accepted by Pipe_SetName but refused by Pipe_Open, and the pipe stays closed.
    for (const char *name : {"..", ".", "a/b", "../escape", "/etc/passwd"}) {
        Pipe_SetName(pipe, name);
        EXPECT_FALSE(Pipe_Open(pipe)) << name;
        EXPECT_EQ(Platform_GetLastError(), 123u) << name;
        EXPECT_FALSE(Pipe_IsOpen(pipe));
    }
    char buffer[8];
    // On a closed pipe, reading and writing return -1, which differs from the 0 of a transfer
    // without bytes.
    EXPECT_EQ(Pipe_Read(pipe, buffer, sizeof buffer), -1);
    EXPECT_EQ(Pipe_Write(pipe, "x", 1), -1);

    // A named pair in the pipe folder: the script pipe's server and a client script pipe.
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    // The pid in the name keeps test programs that run at the same time apart.
    const std::string name = "xjq-test-" + std::to_string(getpid());
    Pipe_SetName(pipe, name.c_str());
    ASSERT_TRUE(Pipe_Open(pipe));
    PlatformPipe *first = Pipe_GetHandle(pipe);
    Pipe *client = Pipe_Create();
    Pipe_SetName(client, name.c_str());
    Pipe_SetOpenExisting(client, true);
    ASSERT_TRUE(Pipe_Open(client));
    EXPECT_EQ(Pipe_Write(client, "hi", 2), 2);
    // The script server has no accept step of its own here: its read takes the waiting client and
    // then returns the two bytes.
    ASSERT_TRUE(Eventually([&] { return Pipe_Read(pipe, buffer, sizeof buffer) == 2; }));
    EXPECT_STREQ(buffer, "hi") << "a terminator follows a short read";

    // Opening again closes the open pipe first; closing leaves it closed.
    Pipe_SetName(pipe, "");
    // With the name cleared, the same object opens again, this time as an anonymous pipe.
    ASSERT_TRUE(Pipe_Open(pipe));
    EXPECT_NE(Pipe_GetHandle(pipe), first);
    EXPECT_TRUE(Pipe_Close(pipe));
    EXPECT_FALSE(Pipe_IsOpen(pipe));
    EXPECT_EQ(Pipe_Read(pipe, buffer, sizeof buffer), -1);
    Pipe_Release(&client);
    Pipe_Release(&pipe);
    unsetenv("XDG_RUNTIME_DIR");
}

} // namespace
