// tsan
// The platform layer: service start and stop, process and module facts, the environment, error numbers and kinds,
// atomic counters, thread primitives, the start-path choice, version values and the clocks.
#include "core/clocks.h"
#include "core/console.h"
#include "core/linux/errno_internal.h"
#include "core/platform.h"
#include "core/version.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A temporary folder owned by one test.
class TempFolder {
public:
    // mkdtemp puts the real name into the pattern in place and returns a pointer to it, which is
    // then copied into path_.
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "platform_test.XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    // The folder and its contents go when the object does, so a test must keep the object alive as
    // long as it uses the files. A copy of the object would remove the same folder a second time,
    // so helpers take it by reference.
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const std::string &path() const { return path_; }
    std::string File(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The kernel's link names the running program by its absolute path, whatever path or working
// folder it was started with.
std::string SelfPath() {
    return fs::read_symlink("/proc/self/exe").string();
}

// Binary mode writes the bytes as given. The stream closes at the end of the function, so the
// content is complete on disk before another program reads the file.
void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

// ---------------------------------------------------------------------------------------------------------------
// Service

TEST(PlatformService, StartAndStopOnceEach) {
    // Puts the default action back first, so that SIG_IGN afterwards must come from
    // Platform_Initialize and not from something that ran earlier in this process.
    signal(SIGPIPE, SIG_DFL);
    EXPECT_TRUE(Platform_Initialize());
    struct sigaction current;
    sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    EXPECT_TRUE(Platform_Uninitialize());
}

// The shutdown handler is a plain function, so its records are global. The lock guards the list,
// because the handler and the waiting test run on different threads.
std::mutex g_requestLock;
std::condition_variable g_requestSeen;
std::vector<int> g_requests;

// Takes the same lock that Request holds while it sends a signal. It must therefore run on a
// thread other than the sender's: called from a signal handler on that thread, it would wait for
// itself.
bool RecordRequest(int controlType) {
    std::lock_guard guard(g_requestLock);
    g_requests.push_back(controlType);
    g_requestSeen.notify_all();
    return true;
}

// Sends the signal to the thread (0: the whole process) and waits until the handler has seen one more request.
bool Request(int signal, pid_t thread = 0) {
    // The lock is held from the count until the wait begins, so a request that arrives at once
    // cannot be recorded unnoticed between the two. The wait releases the lock and lets the
    // handler in.
    std::unique_lock guard(g_requestLock);
    const size_t before = g_requests.size();
    if (thread == 0)
        kill(getpid(), signal);
    else
        tgkill(getpid(), thread, signal);
    // Comparing the count guards against wake-ups without a new request. After five seconds
    // without one the result is false.
    return g_requestSeen.wait_for(guard, std::chrono::seconds(5), [&] { return g_requests.size() > before; });
}

// Starts a thread, then the platform, then another thread, and asks the process to end in every way, also through
// the thread that predates the platform's mask (as a library's thread does); 0 when each request reached the handler
// with its kind.
int AskToEndInEveryWay() {
    // The threads wait on a condition variable, a wait that a sanitizer lets a signal handler run in.
    std::mutex lock;
    // One condition serves two waits, for earlyThread being set and for stop. Each wait tests its
    // own value, and notify_all makes sure that the right waiter is among those woken.
    std::condition_variable changed;
    pid_t earlyThread = 0;
    bool stop = false;
    auto idle = [&] {
        std::unique_lock hold(lock);
        changed.wait(hold, [&] { return stop; });
    };
    std::thread before([&] {
        // As a library's thread has it: nothing blocked (a start earlier in this process may have blocked them).
        sigset_t none;
        // A new thread inherits the signal mask of its creator, so the mask is cleared here by
        // hand.
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        {
            std::lock_guard hold(lock);
            // Stored only after the mask is cleared. Whoever sees a number other than 0 knows that
            // the thread is ready to be sent signals.
            earlyThread = gettid();
        }
        changed.notify_all();
        idle();
    });
    {
        std::unique_lock hold(lock);
        // Platform_Initialize must not run before this thread exists with its empty mask.
        // Otherwise the case of a thread older than the platform would not be tested.
        changed.wait(hold, [&] { return earlyThread != 0; });
    }
    Platform_Initialize();
    Platform_SetShutdownHandler(RecordRequest);
    // A thread started after the platform start, idle where the kernel may pick it for the signal.
    std::thread after(idle);
    // Each request waits until it has been recorded before the next is sent, so the order in the
    // list is fixed. The last two go straight to the early thread instead of to the process.
    const bool all = Request(SIGINT) && Request(SIGHUP) && Request(SIGTERM) && Request(SIGTERM, earlyThread) &&
                     Request(SIGINT, earlyThread);
    {
        std::lock_guard hold(lock);
        // Set under the lock, so that a thread between testing stop and going to sleep cannot miss
        // the wake-up and block the join.
        stop = true;
    }
    changed.notify_all();
    before.join();
    after.join();
    // SIGINT arrives as interrupt, SIGHUP as close and SIGTERM as shutdown, in the order in which
    // they were sent above.
    const std::vector<int> expected = {CONSOLE_CONTROL_INTERRUPT, CONSOLE_CONTROL_CLOSE, CONSOLE_CONTROL_SHUTDOWN,
                                       CONSOLE_CONTROL_SHUTDOWN, CONSOLE_CONTROL_INTERRUPT};
    return all && g_requests == expected ? 0 : 2;
}

TEST(PlatformServiceDeath, EndRequestsReachTheShutdownHandlerWhateverThreadRuns) {
    // The signals go to getpid(), which inside the death test is the child. The test program
    // itself does not receive them.
    EXPECT_EXIT(_exit(AskToEndInEveryWay()), ::testing::ExitedWithCode(0), "");
    // Without a handler the request ends the process as the signal would.
    EXPECT_EXIT(
        {
            Platform_Initialize();
            kill(getpid(), SIGTERM);
            for (;;)
                pause();
        },
        ::testing::KilledBySignal(SIGTERM), "");
}

TEST(PlatformServiceDeath, SecondStartAndStopWithoutStartAreFatal) {
    EXPECT_EXIT(
        {
            Platform_Initialize();
            Platform_Initialize();
        },
        ::testing::ExitedWithCode(1),
        "ABORT - Assertion failed \\(!g_platform.initialized\\) Platform already initialized");
    // Fails in the child only if no start is still open in this process, so a test that starts the
    // platform here must also stop it.
    EXPECT_EXIT(Platform_Uninitialize(), ::testing::ExitedWithCode(1),
                "ABORT - Assertion failed \\(g_platform.initialized\\) Platform not initialized");
}

// ---------------------------------------------------------------------------------------------------------------
// Process and modules

TEST(PlatformProcess, IdsAreTheKernels) {
    EXPECT_EQ(Platform_GetProcessId(), static_cast<uint32_t>(getpid()));
    EXPECT_EQ(Platform_GetCurrentThreadId(), static_cast<uint32_t>(gettid()));
    uint32_t other = 0;
    // The thread has been joined before its id is compared, so the value is complete and no lock
    // is needed.
    std::thread([&] { other = Platform_GetCurrentThreadId(); }).join();
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, Platform_GetCurrentThreadId());

    // A forked child is a process of its own, and a thread of its own whose id is its process id; both ids were
    // asked for in the parent first.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        const uint32_t self = static_cast<uint32_t>(getpid());
        // Each wrong id sets its own bit in the exit code, 1 for the thread and 2 for the process,
        // so the parent can report the two failures separately.
        _exit((Platform_GetCurrentThreadId() == self ? 0 : 1) | (Platform_GetProcessId() == self ? 0 : 2));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the child reported its parent's thread";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the child reported its parent's process";
}

TEST(PlatformProcess, ModulePathsAndSymbols) {
    std::string self = SelfPath();
    EXPECT_EQ(Platform_GetModulePath(nullptr), self);
    // A null name and an empty name both stand for the program itself, as the null handle does.
    EXPECT_EQ(Platform_GetModulePath(Platform_GetModuleHandle(nullptr)), self);
    EXPECT_EQ(Platform_GetModulePath(Platform_GetModuleHandle("")), self);
    // The directory keeps its trailing '/', hence the + 1 after the position of the last
    // separator.
    EXPECT_EQ(Platform_GetModuleDirectory(nullptr), self.substr(0, self.rfind('/') + 1));
    // The module holding the core: the program it is linked into, or the core's own library where the test build
    // links the tiers as shared libraries.
    const std::string coreLibrary = XJQ_CORE_LIBRARY_PATH;
    EXPECT_EQ(Platform_GetModulePath(Platform_GetCurrentModule()), coreLibrary.empty() ? self : coreLibrary);

    // The C library is already loaded into the program. The handle is found by name without a
    // path, and the lookup does not load a library: the unknown name below just gives null.
    PlatformModule libc = Platform_GetModuleHandle("libc.so.6");
    ASSERT_NE(libc, nullptr);
    EXPECT_EQ(Platform_GetProcAddress(libc, "getpid"), dlsym(RTLD_DEFAULT, "getpid"));
    EXPECT_EQ(Platform_GetProcAddress(libc, "no_such_function_here"), nullptr);
    EXPECT_EQ(Platform_GetProcAddress(nullptr, "getpid"), nullptr);
    std::string libcPath = Platform_GetModulePath(libc);
    EXPECT_NE(libcPath.find("libc.so.6"), std::string::npos) << libcPath;
    EXPECT_EQ(Platform_GetModuleHandle("libnot-loaded-anywhere.so"), nullptr);
    EXPECT_TRUE(Platform_FreeLibrary(nullptr));
    EXPECT_FALSE(Platform_SetDefaultDllDirectories(0x800));
}

TEST(PlatformProcess, WorkingAndTempFolders) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The root already ends with the separator that other folders get appended, so it must not
    // become "//".
    std::string expected = std::string(cwd) == "/" ? "/" : std::string(cwd) + "/";
    EXPECT_EQ(Platform_GetWorkingDirectory(), expected);

    // The tests share one process, so TMPDIR is put back at the end. An unset variable reads as an
    // empty text, and in that case it stays unset.
    std::string saved = Platform_GetEnvironmentVariable("TMPDIR");
    // The value is brought into canonical form with one trailing separator. A relative value is
    // not used, and the answer is then "/tmp/", the same as without the variable.
    Platform_SetEnvironmentVariable("TMPDIR", "/var/tmp//");
    EXPECT_EQ(Platform_GetTempDirectory(), "/var/tmp/");
    Platform_SetEnvironmentVariable("TMPDIR", "relative/tmp");
    EXPECT_EQ(Platform_GetTempDirectory(), "/tmp/");
    Platform_UnsetEnvironmentVariable("TMPDIR");
    EXPECT_EQ(Platform_GetTempDirectory(), "/tmp/");
    if (!saved.empty())
        Platform_SetEnvironmentVariable("TMPDIR", saved.c_str());
}

TEST(PlatformProcess, EnvironmentUnderConcurrentUse) {
    EXPECT_TRUE(Platform_SetEnvironmentVariable("XJQ_PLATFORM_TEST", "one"));
    EXPECT_EQ(Platform_GetEnvironmentVariable("XJQ_PLATFORM_TEST"), "one");
    EXPECT_TRUE(Platform_UnsetEnvironmentVariable("XJQ_PLATFORM_TEST"));
    EXPECT_EQ(Platform_GetEnvironmentVariable("XJQ_PLATFORM_TEST"), "");
    // An '=' would end the name inside the environment's "name=value" entries, so such a name is
    // refused with 87, the code for EINVAL.
    EXPECT_FALSE(Platform_SetEnvironmentVariable("BAD=NAME", "x"));
    EXPECT_EQ(Platform_GetLastError(), 87u);

    // Writers and readers at once: every read sees a whole value.
    std::vector<std::thread> threads;
    std::atomic<int> torn{0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &torn] {
            // t % 2 pairs the threads: 0 writes what 2 reads, and 1 writes what 3 reads.
            std::string name = "XJQ_PLATFORM_TEST_" + std::to_string(t % 2);
            for (int i = 0; i < 300; i++) {
                if (t < 2) {
                    // Both values have eight characters, so a read that overlaps a write would
                    // show up as a mix of the two letters or as a cut text.
                    Platform_SetEnvironmentVariable(name.c_str(), i % 2 ? "aaaaaaaa" : "bbbbbbbb");
                } else {
                    std::string v = Platform_GetEnvironmentVariable(name.c_str());
                    // An empty value is accepted, because a reader may run before its writer has
                    // set the variable for the first time.
                    if (!v.empty() && v != "aaaaaaaa" && v != "bbbbbbbb")
                        torn++;
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(torn.load(), 0);
    Platform_UnsetEnvironmentVariable("XJQ_PLATFORM_TEST_0");
    Platform_UnsetEnvironmentVariable("XJQ_PLATFORM_TEST_1");
}

TEST(PlatformProcessDeath, NullNameIsFatal) {
    EXPECT_EXIT(Platform_GetEnvironmentVariable(nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    // A null value is as fatal as a null name. Removing a variable has a call of its own.
    EXPECT_EXIT(Platform_SetEnvironmentVariable("A", nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
}

TEST(PlatformProcess, ConsoleWriteReachesTheDescriptor) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    size_t written = 0;
    EXPECT_TRUE(Platform_WriteConsole(fds[1], "line\n", 5, &written));
    EXPECT_EQ(written, 5u);
    char buffer[8] = {};
    EXPECT_EQ(read(fds[0], buffer, sizeof buffer), 5);
    EXPECT_STREQ(buffer, "line\n");
    close(fds[0]);
    // Without this the write to a pipe with no reader would end the test program by SIGPIPE before
    // the error could be checked.
    auto previous = signal(SIGPIPE, SIG_IGN);                      // as the platform service has it
    EXPECT_FALSE(Platform_WriteConsole(fds[1], "x", 1, &written)); // no reader left: the pipe is closed
    EXPECT_EQ(Platform_GetLastError(), 109u);
    signal(SIGPIPE, previous);
    close(fds[1]);
    EXPECT_EQ(Platform_GetStdHandle(PlatformStdHandle_Error), 2);
}

// ---------------------------------------------------------------------------------------------------------------
// Machine facts

TEST(PlatformMachine, FactsAndNames) {
    // The fixed names tie this test to a 64-bit x86 Linux build. The processor count and the page
    // size are facts of the machine, so they are checked against a lower limit and against the
    // system's own answer.
    EXPECT_STREQ(Platform_GetArchitectureName(), "x86_64");
    int bits = 0;
    EXPECT_TRUE(Platform_GetNativeBits(&bits));
    EXPECT_EQ(bits, 64);
    int count = 0;
    EXPECT_TRUE(Platform_GetProcessorCount(&count));
    EXPECT_GE(count, 1);
    EXPECT_EQ(Platform_GetPageSize(), static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    EXPECT_STREQ(Platform_GetOSName(), "Linux");
    EXPECT_STREQ(Platform_GetSystemShortName(), "linux");
    EXPECT_STREQ(Platform_GetModuleDist(), "linux64");
    EXPECT_STREQ(Platform_GetLibraryPrefix(), "lib");
    EXPECT_STREQ(Platform_GetLibraryExtension(), "so");
}

TEST(PlatformMachine, LanguageAndCountryFromTheLocaleVariables) {
    struct Row {
        const char *lcAll, *lcMessages, *lang, *language, *country;
    };
    // The first variable that is not empty wins, in the order LC_ALL, LC_MESSAGES, LANG. The
    // language is the part before '_' and the country the part up to '.', so "fr_CA.UTF-8@euro"
    // gives "fr" and "CA". "C" and "POSIX" name no language and give empty texts.
    const Row rows[] = {
        {"", "", "de_AT.UTF-8", "de", "AT"},
        {"", "pt_BR", "de_AT.UTF-8", "pt", "BR"},
        {"fr_CA.UTF-8@euro", "pt_BR", "de_AT", "fr", "CA"},
        {"", "", "en", "en", ""},
        {"", "", "C.UTF-8", "", ""},
        {"", "", "POSIX", "", ""},
        {"", "", "", "", ""},
    };
    const char *names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::string saved[3];
    // The locale variables belong to the whole process, so they are saved here and written back
    // after the last row.
    for (int i = 0; i < 3; i++)
        saved[i] = Platform_GetEnvironmentVariable(names[i]);
    for (const Row &row : rows) {
        // Must keep the order of the names array, since both are read with the same index.
        const char *values[] = {row.lcAll, row.lcMessages, row.lang};
        for (int i = 0; i < 3; i++)
            Platform_SetEnvironmentVariable(names[i], values[i]);
        EXPECT_EQ(Platform_GetLanguageName(), row.language) << row.lang;
        EXPECT_EQ(Platform_GetCountryName(), row.country) << row.lang;
    }
    for (int i = 0; i < 3; i++)
        Platform_SetEnvironmentVariable(names[i], saved[i].c_str());
}

// Makes getrandom fail with ENOSYS for the rest of the process, as on a kernel without it.
bool DenyRandomSource() {
    // The filter loads the number of the system call. If it is getrandom, the jump of 0 goes on to
    // the next instruction, which returns ENOSYS without running the call; otherwise the jump of 1
    // skips to the instruction that allows it.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    // A process without privileges may install a filter only after giving up new privileges. A
    // filter cannot be taken off again, so this belongs in a child process that is about to end.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(PlatformMachine, GuidsAreRandomVersionFour) {
    uint8_t a[16], b[16];
    ASSERT_TRUE(Platform_CreateGuid(a));
    ASSERT_TRUE(Platform_CreateGuid(b));
    EXPECT_NE(memcmp(a, b, 16), 0);
    // The upper half of byte 6 holds the version, 4 for random GUIDs, and the two top bits of byte
    // 8 hold the variant, binary 10. The other bits are random, so two calls must give different
    // values.
    EXPECT_EQ(a[6] >> 4, 4);
    EXPECT_EQ(a[8] & 0xC0, 0x80);
}

TEST(PlatformMachineDeath, NoGuidWithoutARandomSource) {
    // The exit code tells the cases apart: 3 means that the filter could not be installed, 2 that
    // the call reported success or left bytes behind. The buffer starts as 0xAA, so zeros at the
    // end show that the failed call cleared it.
    EXPECT_EXIT(
        {
            if (!DenyRandomSource())
                _exit(3);
            uint8_t guid[16];
            memset(guid, 0xAA, sizeof guid);
            const bool created = Platform_CreateGuid(guid);
            const uint8_t zero[16] = {};
            _exit(!created && memcmp(guid, zero, 16) == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------------------------
// Errors

TEST(PlatformErrors, ErrnoMapping) {
    struct Row {
        int err;
        PlatformErrnoContext context;
        uint32_t code;
    };
    // The context decides where one errno has several meanings. EAGAIN is 32 for a lock, 232 for a
    // pipe and 10035 for a socket, and EEXIST is 80 for an exclusive create but otherwise 183. An
    // errno without a code of its own is kept by joining it to PlatformError_ErrnoBase, so it can
    // be recovered from the result.
    const Row rows[] = {
        {0, PlatformErrnoContext_General, 0},
        {ENOENT, PlatformErrnoContext_General, 2},
        {ENOTDIR, PlatformErrnoContext_General, 3},
        {EACCES, PlatformErrnoContext_General, 5},
        {EPERM, PlatformErrnoContext_General, 5},
        {EISDIR, PlatformErrnoContext_General, 5},
        {EBADF, PlatformErrnoContext_General, 6},
        {EMFILE, PlatformErrnoContext_General, 4},
        {ENFILE, PlatformErrnoContext_General, 4},
        {EROFS, PlatformErrnoContext_General, 19},
        {EXDEV, PlatformErrnoContext_General, 17},
        {EEXIST, PlatformErrnoContext_General, 183},
        {EEXIST, PlatformErrnoContext_ExclusiveCreate, 80},
        {EINVAL, PlatformErrnoContext_General, 87},
        {ENOSPC, PlatformErrnoContext_General, 112},
        {EDQUOT, PlatformErrnoContext_General, 112},
        {EBUSY, PlatformErrnoContext_General, 32},
        {ETXTBSY, PlatformErrnoContext_General, 32},
        {EAGAIN, PlatformErrnoContext_Lock, 32},
        {EACCES, PlatformErrnoContext_Lock, 32},
        {ENOTEMPTY, PlatformErrnoContext_General, 145},
        {ENAMETOOLONG, PlatformErrnoContext_General, 206},
        {ENOTSUP, PlatformErrnoContext_General, 50},
        {ENOSYS, PlatformErrnoContext_General, 120},
        {EPIPE, PlatformErrnoContext_General, 109},
        {EPIPE, PlatformErrnoContext_Pipe, 109},
        {EAGAIN, PlatformErrnoContext_Pipe, 232},
        {ECANCELED, PlatformErrnoContext_General, 995},
        {ECONNREFUSED, PlatformErrnoContext_Socket, 10061},
        {ECONNRESET, PlatformErrnoContext_Socket, 10054},
        {EWOULDBLOCK, PlatformErrnoContext_Socket, 10035},
        {EADDRINUSE, PlatformErrnoContext_Socket, 10048},
        {ETIMEDOUT, PlatformErrnoContext_Socket, 10060},
        {EPIPE, PlatformErrnoContext_Socket, 109},
        {EAGAIN, PlatformErrnoContext_General, PlatformError_ErrnoBase | EAGAIN},
        {ERANGE, PlatformErrnoContext_General, PlatformError_ErrnoBase | ERANGE},
    };
    for (const Row &row : rows)
        EXPECT_EQ(Platform_MapErrnoEx(row.err, row.context, nullptr), row.code) << "errno " << row.err;
    // The short form gives what the general context gives.
    EXPECT_EQ(Platform_MapErrno(ENOENT), 2u);
}

TEST(PlatformErrors, MissingParentTurnsFileNotFoundIntoPathNotFound) {
    TempFolder temp;
    // Neither file exists. The two paths differ only in whether the parent folder does, and this
    // is what separates code 2 from code 3.
    std::string inExisting = temp.File("absent.txt");
    std::string inMissing = temp.File("no-folder/absent.txt");
    EXPECT_EQ(Platform_MapErrnoEx(ENOENT, PlatformErrnoContext_Path, inExisting.c_str()), 2u);
    EXPECT_EQ(Platform_MapErrnoEx(ENOENT, PlatformErrnoContext_Path, inMissing.c_str()), 3u);
    EXPECT_EQ(Platform_MapErrnoEx(ENOENT, PlatformErrnoContext_ExclusiveCreate, inMissing.c_str()), 3u);
    // A bare name has no folder part that could be missing, so it stays "file not found".
    EXPECT_EQ(Platform_MapErrnoEx(ENOENT, PlatformErrnoContext_Path, "relative-name"), 2u);

    // The same through a real failing call, stored as the thread's last error.
    ASSERT_EQ(open(inMissing.c_str(), O_RDONLY), -1);
    // errno is read right after the failed open, because later calls may overwrite it. The
    // function returns the code that it stores.
    EXPECT_EQ(Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_Path, inMissing.c_str()), 3u);
    EXPECT_EQ(Platform_GetLastError(), 3u);
    // Starts at 99, so that 0 shows what a new thread reads. The last error belongs to the thread
    // that set it.
    uint32_t otherThread = 99;
    std::thread([&] { otherThread = Platform_GetLastError(); }).join();
    EXPECT_EQ(otherThread, 0u);
    // Socket errors are read from the same place as the last error, so the 3 from the failed open
    // appears here too.
    EXPECT_EQ(Platform_GetSocketError(), 3u);
}

TEST(PlatformErrors, KindsAndTexts) {
    struct Row {
        uint32_t code;
        const char *kind;
    };
    // Several codes share one kind. Both "already exists" codes, 80 and 183, are AccessInvalid,
    // and a code that fits no kind, also one built from PlatformError_ErrnoBase, is Unknown.
    const Row rows[] = {
        {0, "None"},
        {2, "Missing"},
        {3, "Missing"},
        {126, "Missing"},
        {127, "Missing"},
        {5, "AccessDenied"},
        {19, "AccessDenied"},
        {4, "AccessInvalid"},
        {15, "AccessInvalid"},
        {67, "AccessInvalid"},
        {80, "AccessInvalid"},
        {123, "AccessInvalid"},
        {161, "AccessInvalid"},
        {183, "AccessInvalid"},
        {39, "NotEnoughSpace"},
        {112, "NotEnoughSpace"},
        {32, "Locked"},
        {33, "Locked"},
        {108, "Locked"},
        {50, "NotSupported"},
        {120, "NotSupported"},
        {632, "NotSupported"},
        {1630, "NotSupported"},
        {1234, "Unknown"},
        {6, "Unknown"},
        {PlatformError_ErrnoBase | EAGAIN, "Unknown"},
    };
    for (const Row &row : rows)
        EXPECT_STREQ(Platform_GetErrorKindName(row.code), row.kind) << row.code;
    // Narrower than the mapping above: 183 counts as "already exists", while 80, the code from an
    // exclusive create, does not.
    EXPECT_TRUE(Platform_IsErrorAlreadyExists(183));
    EXPECT_FALSE(Platform_IsErrorAlreadyExists(80));

    EXPECT_EQ(Platform_GetErrorText(5), "Access is denied.");
    EXPECT_EQ(Platform_FormatErrorMessage(10061), "The connection was refused.");
    // For a code that carries an errno the text is the C library's description of that errno. A
    // number that is not known at all gives an empty text.
    EXPECT_EQ(Platform_FormatErrorMessage(PlatformError_ErrnoBase | ERANGE), strerrordesc_np(ERANGE));
    EXPECT_EQ(Platform_FormatErrorMessage(4242), "");
    // Every code the errno mapping can produce has a text.
    for (int err = 1; err < 134; err++) {
        for (PlatformErrnoContext context : {PlatformErrnoContext_General, PlatformErrnoContext_Socket,
                                             PlatformErrnoContext_Pipe, PlatformErrnoContext_Lock}) {
            uint32_t code = Platform_MapErrnoEx(err, context, nullptr);
            // Some numbers in this range are not assigned to an errno. The C library returns null
            // for them, and they are left out.
            if (strerrordesc_np(err) != nullptr) {
                EXPECT_FALSE(Platform_GetErrorText(code).empty()) << "errno " << err << " code " << code;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Atomic counters

TEST(PlatformAtomics, CountersAndCompareExchange) {
    // Increment and Decrement return the value after the change, and counting below zero is
    // allowed.
    alignas(4) int32_t value = 0;
    EXPECT_EQ(Platform_Increment(&value), 1);
    EXPECT_EQ(Platform_Increment(&value), 2);
    EXPECT_EQ(Platform_Decrement(&value), 1);
    EXPECT_EQ(Platform_Decrement(&value), 0);
    EXPECT_EQ(Platform_Decrement(&value), -1);
    // The arguments are the target, the new value and the expected value, and the result is what
    // the target held before. Here -1 is not the expected 3, so nothing is stored. In the next
    // call -1 matches and becomes 7, and the result is again -1.
    EXPECT_EQ(Platform_CompareExchange(&value, 7, 3), -1); // no match: unchanged
    EXPECT_EQ(value, -1);
    EXPECT_EQ(Platform_CompareExchange(&value, 7, -1), -1);
    EXPECT_EQ(value, 7);

    int a = 0, b = 0;
    void *slot = &a;
    // The pointer form follows the same order and also returns the old content. The slot holds &a
    // and not null, so it is left alone.
    EXPECT_EQ(Platform_CompareExchangePointer(&slot, &b, nullptr), &a);
    EXPECT_EQ(slot, &a);
    EXPECT_EQ(Platform_CompareExchangePointer(&slot, &b, &a), &a);
    EXPECT_EQ(slot, &b);
}

TEST(PlatformAtomics, NoCountIsLostAcrossThreads) {
    alignas(4) int32_t counter = 0;
    alignas(4) int32_t claimed = 0;
    std::vector<std::thread> threads;
    std::atomic<int> winners{0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                // Two steps up and one down add 1 per round: 4 threads with 10000 rounds each must
                // end at exactly 40000. A lost update would change the sum.
                Platform_Increment(&counter);
                Platform_Increment(&counter);
                Platform_Decrement(&counter);
            }
            // The exchange succeeded if the old value equals the expected one. The first thread to
            // arrive sees 0 and the others see 1, so there is one winner.
            if (Platform_CompareExchange(&claimed, 1, 0) == 0)
                winners++;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(winners.load(), 1);
}

TEST(PlatformAtomicsDeath, UnalignedCountersAreFatal) {
    // The buffer is aligned to 8, so the offsets decide. Adding 2 breaks the 4-byte alignment of
    // an int32_t. Adding 4 is fine for that type but breaks the 8-byte alignment of a pointer.
    alignas(8) unsigned char buffer[32] = {};
    auto *odd = reinterpret_cast<int32_t *>(buffer + 2);
    // The text is a regular expression, so the parentheses of the assertion are escaped.
    EXPECT_EXIT(Platform_Increment(odd), ::testing::ExitedWithCode(1),
                "ABORT - Assertion failed \\(\\(reinterpret_cast<intptr_t>\\(value\\) & 3\\) == 0\\) Unaligned value");
    EXPECT_EXIT(Platform_CompareExchange(odd, 1, 0), ::testing::ExitedWithCode(1), "Unaligned value");
    auto *oddPointer = reinterpret_cast<void **>(buffer + 4);
    EXPECT_EXIT(Platform_CompareExchangePointer(oddPointer, nullptr, nullptr), ::testing::ExitedWithCode(1),
                "ABORT - Assertion failed \\(\\(reinterpret_cast<intptr_t>\\(pointer\\) & \\(sizeof\\(void \\*\\) - "
                "1\\)\\) == 0\\) Unaligned value");
}

// ---------------------------------------------------------------------------------------------------------------
// Thread primitives

struct ThreadProbe {
    // 0 means that the thread has not reported yet, since a real thread id is not 0. It is stored
    // after the name, so whoever sees an id may also read the name.
    std::atomic<uint32_t> seenId{0};
    char name[32] = {};
};

uint32_t ProbeThread(void *user) {
    auto *probe = static_cast<ThreadProbe *>(user);
    // Linux keeps 15 characters of a thread name, and the C library refuses a longer one outright.
    // The name must be cut before it is set, which leaves "platform-probe-".
    Platform_SetThreadName("platform-probe-thread-long-name");
    pthread_getname_np(pthread_self(), probe->name, sizeof probe->name);
    // This is the thread's last use of the probe. Once the id is visible, the owner may let the
    // probe go out of scope although the thread has not returned yet.
    probe->seenId = Platform_GetCurrentThreadId();
    return 42;
}

TEST(PlatformThreads, CreateWaitAndClose) {
    ThreadProbe probe;
    uint32_t id = 0;
    PlatformThreadHandle handle = nullptr;
    ASSERT_TRUE(Platform_CreateThread(ProbeThread, &probe, &id, &handle));
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(Platform_WaitThread(handle));
    EXPECT_TRUE(Platform_WaitThread(handle)); // a finished thread stays finished
    EXPECT_EQ(probe.seenId.load(), id);       // the id handed out is the thread's own
    EXPECT_STREQ(probe.name, "platform-probe-");
    EXPECT_TRUE(Platform_CloseThread(&handle));
    // Closing sets the caller's handle to null, and closing a null handle succeeds, so a second
    // close does no harm.
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(Platform_CloseThread(&handle));
}

// Runs on a thread of its own, so that a priority left lowered would not affect the tests that
// follow.
uint32_t LowerAndRestore(void *user) {
    auto *ok = static_cast<std::atomic<bool> *>(user);
    int before = Platform_LowerThreadPriority(false);
    // Lowering returns the earlier value, which must be handed back to restore it. The call with
    // false reports the same value, so it serves as the reading before and after.
    int saved = Platform_LowerThreadPriority(true);
    // Read while the priority is lowered. The scheduler must be SCHED_BATCH at this point and
    // SCHED_OTHER again after the restore.
    bool batch = sched_getscheduler(0) == SCHED_BATCH;
    Platform_RestoreThreadPriority(saved);
    *ok = before == saved && batch && sched_getscheduler(0) == SCHED_OTHER &&
          Platform_LowerThreadPriority(false) == before;
    return 0;
}

TEST(PlatformThreads, BackgroundModeIsLeftAgain) {
    std::atomic<bool> ok{false};
    uint32_t id = 0;
    PlatformThreadHandle handle = nullptr;
    ASSERT_TRUE(Platform_CreateThread(LowerAndRestore, &ok, &id, &handle));
    Platform_WaitThread(handle);
    Platform_CloseThread(&handle);
    EXPECT_TRUE(ok.load());
}

TEST(PlatformThreads, ThreadNotWaitedForIsDetachedOnClose) {
    ThreadProbe probe;
    uint32_t id = 0;
    PlatformThreadHandle handle = nullptr;
    ASSERT_TRUE(Platform_CreateThread(ProbeThread, &probe, &id, &handle));
    // Closing is allowed while the thread still runs, but the probe lives on this stack. So the
    // test waits for the id, after which the thread no longer touches the probe.
    while (probe.seenId.load() == 0)
        Platform_Yield();
    EXPECT_TRUE(Platform_CloseThread(&handle));
    // Nothing can wait for a detached thread, so this gives it a moment to finish returning.
    Platform_Sleep(5);
}

// ---------------------------------------------------------------------------------------------------------------
// Start path

TEST(PlatformExecute, ChoiceOfStartPath) {
    // The input is the flags, whether the program demands administrator rights and whether this
    // process is elevated. The output is the way to start and the flags to start with.
    struct Row {
        uint32_t flags;
        bool requiresAdmin, elevated;
        PlatformExecuteKind kind;
        uint32_t adjusted;
    };
    const uint32_t E = PlatformExecute_Elevated, I = PlatformExecute_AsInvoker, H = PlatformExecute_Hide;
    const Row rows[] = {
        {0, false, false, PlatformExecuteKind_Normal, 0},
        {0, false, true, PlatformExecuteKind_Downgrade, 0},
        {H, false, true, PlatformExecuteKind_Downgrade, H},
        {E, false, false, PlatformExecuteKind_Elevated, E},
        {E, false, true, PlatformExecuteKind_Normal, E},
        {E | I, false, false, PlatformExecuteKind_Normal, E | I},
        {E | I, true, false, PlatformExecuteKind_Normal, E | I},
        {I, false, true, PlatformExecuteKind_Normal, I},
        {I, true, false, PlatformExecuteKind_Elevated, E}, // the demand replaces "as invoker"
        {0, true, false, PlatformExecuteKind_Elevated, E},
        {H, true, true, PlatformExecuteKind_Normal, H | E},
    };
    for (const Row &row : rows) {
        // Starts with bits that no row expects, so a call that left it unwritten would fail the
        // check.
        uint32_t adjusted = 0xFFFF;
        EXPECT_EQ(Platform_ChooseExecuteKind(row.flags, row.requiresAdmin, row.elevated, &adjusted), row.kind)
            << row.flags << " " << row.requiresAdmin << " " << row.elevated;
        EXPECT_EQ(adjusted, row.adjusted);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Version values

// A copy of this test program with the JSON document added as its version section.
std::string ExecutableWithVersion(const TempFolder &temp, const std::string &json, const std::string &name) {
    std::string jsonPath = temp.File(name + ".json");
    WriteFile(jsonPath, json);
    std::string out = temp.File(name);
    // A version section that the program already has is removed first, as objcopy would not
    // replace it when adding. With noload the section is not mapped when the program runs, so its
    // values have to be read from the file. The paths stand in single quotes and must not contain
    // one.
    std::string command = "objcopy --remove-section .version.json --add-section .version.json='" + jsonPath +
                          "' --set-section-flags .version.json=noload,readonly '" + SelfPath() + "' '" + out + "'";
    // A failure here prints the command. It usually means that objcopy is not installed or that
    // the temporary folder is full.
    EXPECT_EQ(system(command.c_str()), 0) << command;
    return out;
}

TEST(PlatformVersion, ValuesFromTheSectionWithoutRegardToCase) {
    TempFolder temp;
    std::string exe = ExecutableWithVersion(temp,
                                            "{\"CompanyName\": \"Acme\", \"productName\": \"Viewer\",\n"
                                            " \"ProductVersion\": \"2.3.0.0\", \"build\": 17, \"flags\": [1, {\"a\": "
                                            "null}],\n \"CommandLine\": \"--debugdir={userAppData}/Brenvo/\",\n"
                                            " \"COMPANYNAME\": \"Second\", \"Environment\": \"stage\\tq\\u00e9\"}",
                                            "app");
    VersionInfoValues values = VersionInfo_Load(exe.c_str());
    // Of the eight entries, the number and the array are skipped and "COMPANYNAME" repeats an
    // earlier name in another case, which leaves 5.
    EXPECT_EQ(values.size(), 5u); // strings only; the second spelling of a name is not taken
    EXPECT_EQ(VersionInfo_GetCompanyName(exe.c_str()), "Acme");
    EXPECT_EQ(VersionInfo_GetProductName(exe.c_str()), "Viewer");
    EXPECT_EQ(VersionInfo_GetProductVersion(exe.c_str()), "2.3.0.0");
    EXPECT_EQ(VersionInfo_GetCommandLine(exe.c_str()), "--debugdir={userAppData}/Brenvo/");
    EXPECT_EQ(VersionInfo_GetValue(exe.c_str(), "environment"), "stage\tq\xC3\xA9");
    // A name whose value is not a text gives the same answer as a name that is not there at all.
    EXPECT_EQ(VersionInfo_GetValue(exe.c_str(), "build"), std::nullopt);
    EXPECT_EQ(VersionInfo_GetFileVersion(exe.c_str()), std::nullopt);

    // The same file through a path with "." and ".." parts.
    std::string roundabout = temp.path() + "/./sub/../app";
    // The folder "sub" does not exist, so opening this path as written would fail. It works
    // because "sub/.." is cancelled in the text first.
    EXPECT_EQ(VersionInfo_GetCompanyName(roundabout.c_str()), "Acme");
}

TEST(PlatformVersion, TextsWrittenByPythonReadTheSame) {
    TempFolder temp;
    std::string script = temp.File("make.py");
    WriteFile(script, "import json,sys\n"
                      "v={'companyName':'A\"c\\\\me \\u00c4\\U0001F600','productName':'x/y\\n','fileVersion':'1.2'}\n"
                      "open(sys.argv[1],'w').write(json.dumps(v, ensure_ascii=True))\n"
                      "open(sys.argv[2],'w').write(json.dumps(v, ensure_ascii=False))\n");
    std::string ascii = temp.File("ascii.json"), utf8 = temp.File("utf8.json");
    ASSERT_EQ(system(("python3 '" + script + "' '" + ascii + "' '" + utf8 + "'").c_str()), 0);
    for (const std::string &json : {ascii, utf8}) {
        std::ifstream in(json);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string exe = ExecutableWithVersion(temp, content, "py");
        // The pair of escapes must end up as the single four-byte sequence F0 9F 98 80 and not as
        // two separate three-byte ones.
        EXPECT_EQ(VersionInfo_GetCompanyName(exe.c_str()), "A\"c\\me \xC3\x84\xF0\x9F\x98\x80");
        EXPECT_EQ(VersionInfo_GetProductName(exe.c_str()), "x/y\n");
        EXPECT_EQ(VersionInfo_GetFileVersion(exe.c_str()), "1.2");
    }
}

TEST(PlatformVersion, FilesWithoutValues) {
    TempFolder temp;
    WriteFile(temp.File("text.txt"), "{\"companyName\": \"Acme\"}");
    // In order: an object that is not closed, an array in place of an object, a misspelt literal,
    // and a text in place of an object. None of them yields values, not even the readable
    // companyName of the first.
    const std::string broken[] = {"{\"companyName\": \"Acme\"", "[\"companyName\"]", "{\"a\": tru}", "\"Acme\""};
    // A folder, a missing file and a file that is not an ELF program give an empty result and not
    // a fatal error. The text file holds valid JSON, which shows that the content is not read
    // outside the section.
    EXPECT_TRUE(VersionInfo_Load(temp.path().c_str()).empty());
    EXPECT_TRUE(VersionInfo_Load(temp.File("missing").c_str()).empty());
    EXPECT_TRUE(VersionInfo_Load(temp.File("text.txt").c_str()).empty());
    EXPECT_TRUE(VersionInfo_Load("/bin/sh").empty()); // an ELF file without the section
    int n = 0;
    for (const std::string &json : broken) {
        // The counter runs on into the next loop, so each document gets an executable with a name
        // of its own.
        std::string exe = ExecutableWithVersion(temp, json, "broken" + std::to_string(n++));
        EXPECT_TRUE(VersionInfo_Load(exe.c_str()).empty()) << json;
    }
    // The section is read as every other JSON document is, with the same tolerance for a trailing comma and for
    // text after the value.
    for (const std::string json : {"{\"companyName\": \"Acme\",}", "{\"companyName\": \"Acme\"} extra"}) {
        std::string exe = ExecutableWithVersion(temp, json, "lenient" + std::to_string(n++));
        EXPECT_EQ(VersionInfo_Load(exe.c_str())["companyName"], "Acme") << json;
    }
    // A cut-off executable: the section headers lie past the end of the file.
    std::string whole = ExecutableWithVersion(temp, "{\"companyName\": \"Acme\"}", "whole");
    fs::copy_file(whole, temp.File("cut"));
    // Half of the file still has the ELF header at its start. The file is thus recognised as a
    // program, and reading has to stop at the section headers that the header points to.
    fs::resize_file(temp.File("cut"), fs::file_size(whole) / 2);
    EXPECT_TRUE(VersionInfo_Load(temp.File("cut").c_str()).empty());
}

TEST(PlatformVersion, DefaultModule) {
    // This test program carries no version section of its own.
    EXPECT_EQ(VersionInfo_GetOwnModulePath(), SelfPath());
    EXPECT_EQ(VersionInfo_GetOwnValue("companyName"), std::nullopt);
    // Null stands for the module set as the process's own, and so does the empty text further
    // down. Until another path is set, that is the running program.
    EXPECT_EQ(VersionInfo_GetCompanyName(nullptr), std::nullopt);

    TempFolder temp;
    std::string exe = ExecutableWithVersion(temp, "{\"companyName\": \"Acme\"}", "app");
    // This changes a setting of the whole process, so the test puts its own path back at the end
    // for the tests that follow.
    VersionInfo_SetModulePath(exe.c_str());
    EXPECT_EQ(VersionInfo_GetOwnModulePath(), exe);
    EXPECT_EQ(VersionInfo_GetOwnValue("COMPANYNAME"), "Acme");
    EXPECT_EQ(VersionInfo_GetCompanyName(""), "Acme");
    // The cached values stand even when the file changes under them.
    fs::remove(exe);
    // The file is gone, so the answer can only come from the values kept since the first read. A
    // program that rewrites a file under the same path must not expect to see the new values here.
    EXPECT_EQ(VersionInfo_GetCompanyName(exe.c_str()), "Acme");
    VersionInfo_SetModulePath(SelfPath().c_str());
    EXPECT_EQ(VersionInfo_GetOwnValue("companyName"), std::nullopt);
}

// ---------------------------------------------------------------------------------------------------------------
// Clocks

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override { saved_ = Platform_GetEnvironmentVariable("TZ"); }
    // The time zone belongs to the whole process, so each clock test puts back what SetUp found.
    void TearDown() override { SetZone(saved_.c_str()); }
    static void SetZone(const char *zone) {
        Platform_SetEnvironmentVariable("TZ", zone);
        // The C library keeps the zone it has worked out, and the new TZ value takes effect
        // reliably only after tzset.
        tzset();
    }
    std::string saved_;
};

TEST_F(ClockTest, MonotonicNeverGoesBack) {
    double last = Time_GetMonotonic();
    for (int i = 0; i < 10000; i++) {
        double now = Time_GetMonotonic();
        // Equal readings are allowed, since two calls may fall into the same tick.
        ASSERT_GE(now, last);
        last = now;
    }
    uint64_t us = Time_GetMonotonicMicroseconds();
    // Both functions count from the same starting point. The tolerance of one second covers the
    // time between the two calls.
    EXPECT_NEAR(static_cast<double>(us) / 1e6, Time_GetMonotonic(), 1.0);
}

TEST_F(ClockTest, WallClockIsTheSystemsTime) {
    double wall = Time_GetWallClock();
    double system = static_cast<double>(time(nullptr));
    // time() drops the fraction and is read after the wall clock, so the two may differ a little
    // in either direction.
    EXPECT_GE(wall, system - 1);
    EXPECT_LE(wall, system + 2);
}

TEST_F(ClockTest, MakeTimeReadsFieldsAsUtcInEveryZone) {
    // The set covers no offset, a fixed offset, daylight saving in the north, and daylight saving
    // in the south, where July is winter. In this notation a minus sign means east of UTC.
    for (const char *zone : {"UTC", "XST-2", "EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3"}) {
        SetZone(zone);
        struct tm epoch = {};
        epoch.tm_year = 70;
        epoch.tm_mday = 1;
        // mktime would read this flag as daylight saving and move the result by an hour. Here it
        // must have no effect on the result and must still be 1 afterwards.
        epoch.tm_isdst = 1;
        EXPECT_EQ(Time_MakeTime(&epoch), 0) << zone;
        EXPECT_EQ(epoch.tm_isdst, 1); // the caller's fields stay as they were
        struct tm summer = {};
        // Years count from 1900 and months from 0, so this is 1 July 2024 at 12:00. An answer that
        // depended on the zone would differ between the rounds.
        summer.tm_year = 124;
        summer.tm_mon = 6;
        summer.tm_mday = 1;
        summer.tm_hour = 12;
        EXPECT_EQ(Time_MakeTime(&summer), 1719835200) << zone;
    }
}

TEST_F(ClockTest, GmTimeKeepsTheFraction) {
    struct tm fields;
    double seconds = 0;
    // The fields hold whole seconds, and the optional double keeps the fraction: tm_sec is 1 and
    // seconds is 1.25.
    ASSERT_TRUE(Time_GmTime(&fields, 1.25, &seconds));
    EXPECT_EQ(fields.tm_year, 70);
    EXPECT_EQ(fields.tm_mon, 0);
    EXPECT_EQ(fields.tm_mday, 1);
    EXPECT_EQ(fields.tm_hour, 0);
    EXPECT_EQ(fields.tm_min, 0);
    EXPECT_EQ(fields.tm_sec, 1);
    EXPECT_DOUBLE_EQ(seconds, 1.25);
    EXPECT_EQ(fields.tm_wday, 4); // a Thursday

    ASSERT_TRUE(Time_GmTime(&fields, 951782400.5, nullptr)); // 2000-02-29, a leap day
    EXPECT_EQ(fields.tm_mon, 1);
    EXPECT_EQ(fields.tm_mday, 29);
    // Days of the year count from 0: 31 days of January and 28 of February come before the 29th,
    // which makes 59. Turning the fields back gives the time without its half second.
    EXPECT_EQ(fields.tm_yday, 59);
    EXPECT_EQ(Time_MakeTime(&fields), 951782400);

    // A time that is not a number or is too large for the calendar returns false. The fields are
    // then set to zero, which the day of month 0 shows, since a real date has at least 1, while
    // the seconds keep the value the caller had put there.
    seconds = -7;
    EXPECT_FALSE(Time_GmTime(&fields, NAN, &seconds));
    EXPECT_EQ(fields.tm_year, 0);
    EXPECT_EQ(fields.tm_mday, 0);
    EXPECT_EQ(seconds, -7);
    EXPECT_FALSE(Time_GmTime(&fields, 1e300, &seconds));
}

TEST_F(ClockTest, LocalTimeFollowsTheZone) {
    SetZone("XST-2"); // two hours east of UTC, no daylight saving
    struct tm fields;
    ASSERT_TRUE(Time_LocalTime(0, &fields));
    // The start of 1970 in UTC is two o'clock on the same day in this zone.
    EXPECT_EQ(fields.tm_hour, 2);
    EXPECT_EQ(fields.tm_mday, 1);

    struct tm now;
    double wall = Time_GetWallClock();
    double local = Time_GetLocalTime(&now);
    // The result is the wall clock moved by the zone's offset, here 2 * 3600 = 7200 seconds. It is
    // a local reading and no longer a point in time that can be compared with UTC values.
    EXPECT_NEAR(local - wall, 7200.0, 1.0);
    double fraction = local - std::floor(local);
    EXPECT_GE(fraction, 0.0);
    EXPECT_LT(fraction, 1.0);
    // The fields hold local time, and Time_MakeTime reads fields as UTC. That gives the shifted
    // seconds again, without the fraction.
    EXPECT_EQ(static_cast<double>(Time_MakeTime(&now)), std::floor(local));

    SetZone("UTC");
    // The fields are optional. In UTC the offset is 0, so both clocks agree apart from the time
    // between the calls.
    EXPECT_NEAR(Time_GetLocalTime(nullptr) - Time_GetWallClock(), 0.0, 1.0);
}

} // namespace
