// The machine's processes and windows: a child found by its file name and by a path pattern with its parent, windows
// of a private X server found by patterns and process and asked to close, keep-awake's one lock per change, restart
// through a stand-in program, and privileges.
#include "core/platform-machine.h"

#include "core/linux/platform-machine_internal.h"
#include "core/platform.h"
#include "support/testutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;

namespace {

// A child process started from a program file, killed and reaped when the holder goes.
class Child {
public:
    // The argument pointers borrow from argv, which outlives the spawn call. The first entry must
    // be a full path, because posix_spawn does not search PATH.
    explicit Child(const std::vector<std::string> &argv) {
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        // A failed start resets the id to -1, which the destructor skips; passed to kill, -1 would
        // signal every process this user may reach.
        if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0)
            pid_ = -1;
    }
    ~Child() {
        if (pid_ > 0) {
            // SIGKILL cannot be caught, so the wait that follows ends soon; without that wait the
            // child would stay behind as a zombie.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Two holders of one id would kill and reap it twice, and by the second time the id might
    // belong to another process.
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// Links are resolved so that the result names the program file itself. Only the first line of the
// output counts: "/usr/bin/sleep\n" is cut at the newline before realpath sees it. The result is
// empty when no such file exists.
std::string SleepProgram() {
    char resolved[PATH_MAX];
    const std::string found = xjqtest::CommandOutput("command -v sleep");
    return realpath(found.substr(0, found.find('\n')).c_str(), resolved) != nullptr ? resolved : "";
}

TEST(ProcessListTest, TheWalkHoldsThisProcessWithItsParent) {
    DirectoryEntry record;
    int snapshot = -1;
    bool found = false;
    size_t count = 0;
    // The first call opens the snapshot and fills the record, and each further call overwrites
    // that same record, so its fields are checked inside the loop.
    for (bool more = Platform_ProcessListFirst(&record, &snapshot); more;
         more = Platform_ProcessListNext(snapshot, &record)) {
        count++;
        if (record.processId != (int32_t)getpid())
            continue;
        found = true;
        EXPECT_EQ(record.parentProcessId, (int32_t)getppid());
        EXPECT_EQ(record.name, fs::read_symlink("/proc/self/exe").string());
        // The comm file ends in a newline, which the cut to the record's own length removes before
        // comparing.
        EXPECT_EQ(record.shortName, xjqtest::ReadText("/proc/self/comm").substr(0, record.shortName.size()));
    }
    EXPECT_TRUE(found) << count << " processes walked";
    EXPECT_GE(snapshot, 0);
    // The end of the walk leaves the snapshot open, so the caller closes it; closing sets the
    // variable to -1, which makes a second close succeed without effect.
    EXPECT_TRUE(Platform_CloseHandle(&snapshot));
    EXPECT_EQ(snapshot, -1);
    EXPECT_TRUE(Platform_CloseHandle(&snapshot)) << "closing -1 is harmless";
    EXPECT_EQ(Platform_GetParentProcessId(getpid()), (uint32_t)getppid());
    EXPECT_EQ(Platform_DevicePathToDrivePath("/usr/bin/x"), "/usr/bin/x");
}

// A name with blanks and parentheses: the parent is read behind the last ')' of the process's status line.
TEST(ProcessListTest, AChildIsFoundByFileNameAndPathPattern) {
    xjqtest::TempFolder dir("xjq_proc.");
    const std::string sleep = SleepProgram();
    ASSERT_FALSE(sleep.empty());
    const fs::path program = dir / "sl) (eep";
    fs::copy_file(sleep, program);
    Child child({program.string(), "30"});
    ASSERT_GT(child.Pid(), 0);

    EXPECT_EQ(Platform_GetProcessImageName(child.Pid()), program.string());
    EXPECT_EQ(Platform_GetParentProcessId(child.Pid()), (uint32_t)getpid());

    const std::string folderName = dir.Path().filename().string();
    // A plain name is compared with the file name and a pattern with a slash with the whole path,
    // both ignoring case. The temporary folder's name in the patterns keeps other running programs
    // from matching.
    const std::string byName[] = {"sl) (eep", "SL) (EEP", "*/" + folderName + "/sl*", "*/" + folderName + "/*EEP"};
    for (const std::string &name : byName) {
        int32_t pid = 0;
        EXPECT_TRUE(Platform_FindProcessByName(name.c_str(), &pid)) << name;
        EXPECT_EQ(pid, child.Pid()) << name;
    }
    // The first name is one letter short, which shows that a plain name must match whole. A miss
    // overwrites the 0 in pid with -1.
    for (const char *name : {"sl) (ee", "", "*/nothing-runs-under-this-name/*"}) {
        int32_t pid = 0;
        EXPECT_FALSE(Platform_FindProcessByName(name, &pid)) << name;
        EXPECT_EQ(pid, -1) << name;
    }

    DirectoryEntry record;
    int snapshot = -1;
    bool seen = false;
    // The walk stops early once the child is seen, but the step still runs once more and replaces
    // the record, so the checks stand in the body.
    for (bool more = Platform_ProcessListFirst(&record, &snapshot); more && !seen;
         more = Platform_ProcessListNext(snapshot, &record)) {
        if (record.processId != child.Pid())
            continue;
        seen = true;
        EXPECT_EQ(record.parentProcessId, (int32_t)getpid());
        EXPECT_EQ(record.shortName, "sl) (eep");
        EXPECT_EQ(record.name, program.string());
    }
    Platform_CloseHandle(&snapshot);
    EXPECT_TRUE(seen);
}

TEST(ProcessListTest, AnEndedProcessHasNoParentOrPath) {
    pid_t pid = fork();
    // The child leaves through _exit, so it neither runs the test program's exit handlers nor
    // flushes its copied output buffers.
    if (pid == 0)
        _exit(0);
    // Until it is reaped, the ended child would still have an entry under /proc with a parent to
    // read.
    waitpid(pid, nullptr, 0);
    EXPECT_EQ(Platform_GetParentProcessId(pid), 0u);
    EXPECT_EQ(Platform_GetProcessImageName(pid), "");
}

// ---- Windows ----

// A private X server on a display number of its own choice; DISPLAY points at it while the holder lives.
class XServer {
public:
    // Starts the server with a pipe as its descriptor 3, reads the display number it writes there,
    // and connects to it. Every failure leaves display_ null, which the test takes as its reason
    // to skip.
    XServer() {
        if (xjqtest::CommandOutput("command -v Xvfb").empty())
            return;
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both pipe ends are close-on-exec; the duplicate at 3 is not, so it is the one the server
        // keeps.
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char *argv[] = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "320x240x24", nullptr};
        const bool started = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char **>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        // With our copy of the write end closed, a server that dies early gives end of file
        // instead of a wait for the full timeout.
        close(fds[1]);
        std::string number;
        char c = 0;
        pollfd wait{fds[0], POLLIN, 0};
        // Reads one byte at a time up to the newline, waiting at most eight seconds for each:
        // "5\n" gives "5", and DISPLAY becomes ":5".
        while (started && poll(&wait, 1, 8000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (!started)
            pid_ = -1;
        if (number.empty())
            return;
        const char *old = getenv("DISPLAY");
        oldDisplay_ = old != nullptr ? old : "";
        // Set before the connection is opened, because XOpenDisplay(nullptr) takes its address
        // from DISPLAY, as do the look-ups under test.
        setenv("DISPLAY", (":" + number).c_str(), 1);
        display_ = XOpenDisplay(nullptr);
    }
    ~XServer() {
        // The connection closes before the server is stopped: Xlib ends the whole process when it
        // finds its connection broken.
        if (display_ != nullptr)
            XCloseDisplay(display_);
        if (!oldDisplay_.empty())
            setenv("DISPLAY", oldDisplay_.c_str(), 1);
        else
            unsetenv("DISPLAY");
        if (pid_ > 0) {
            // SIGTERM rather than SIGKILL lets the server remove its lock file and socket.
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    Display *Get() const { return display_; }

    // A top-level window with class hint, both titles and _NET_WM_PID, mapped when shown.
    Window MakeWindow(const char *title, const char *instance, const char *className, long pid, bool shown) {
        Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 40, 30, 0, 0, 0);
        XClassHint hint{const_cast<char *>(instance), const_cast<char *>(className)};
        XSetClassHint(display_, window, &hint);
        // The classic title is the same for all windows and differs from the UTF-8 one, so a
        // search can show which of the two is read.
        XStoreName(display_, window, "classic name");
        XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False),
                        XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(title), (int)strlen(title));
        // Xlib expects data of format 32 as an array of long, even where long has 64 bits, which
        // is why pid is a long here.
        XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(&pid), 1);
        Atom deleteWindow = XInternAtom(display_, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(display_, window, &deleteWindow, 1);
        if (shown)
            XMapWindow(display_, window);
        // Waits until the server has handled all requests, so that another connection finds the
        // window complete.
        XSync(display_, False);
        return window;
    }

    // The window of the first WM_DELETE_WINDOW request that arrives within five seconds; 0 when none does.
    Window NextCloseRequest() {
        const Atom deleteWindow = XInternAtom(display_, "WM_DELETE_WINDOW", False);
        // Fifty rounds of at most 100 ms each make up the five seconds.
        for (int rounds = 0; rounds < 50; rounds++) {
            // The queue is emptied before the poll, since events Xlib has already read no longer
            // show on the socket. Events of other kinds are dropped on the way.
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                if (event.type == ClientMessage && (Atom)event.xclient.data.l[0] == deleteWindow)
                    return event.xclient.window;
            }
            pollfd wait{ConnectionNumber(display_), POLLIN, 0};
            poll(&wait, 1, 100);
        }
        return 0;
    }

private:
    pid_t pid_ = -1;
    std::string oldDisplay_;
    Display *display_ = nullptr;
};

TEST(WindowTest, WindowsAreFoundByPatternsAndProcessAndAskedToClose) {
    XServer server;
    if (server.Get() == nullptr)
        GTEST_SKIP() << "no Xvfb";
    const long self = getpid();
    const Window shown = server.MakeWindow("xjq test window", "xjqwin", "XjqWindow", self, true);
    const Window hidden = server.MakeWindow("xjq hidden window", "xjqwin", "XjqWindow", self, false);
    // The process id is only a property of the window, so self + 1 need not belong to a running
    // process.
    const Window other = server.MakeWindow("someone else's", "other", "Other", self + 1, true);

    // An empty pattern or a pid of 0 leaves that condition out, and an expected 0 means that no
    // window may match.
    struct Row {
        const char *title;
        const char *className;
        bool visibleOnly;
        uint32_t pid;
        Window expected;
    } rows[] = {
        {"xjq test*", "", true, 0, shown},
        {"*window", "XjqWindow", true, (uint32_t)self, shown},
        {"", "xjqwin", true, 0, shown},  // the instance name of the class hint matches too
        {"XJQ TEST*", "", true, 0, 0},   // titles match case-sensitively
        {"", "xjqWINDOW", true, 0, 0},   // and so do classes
        {"xjq hidden*", "", true, 0, 0}, // hidden windows are skipped when visible only
        {"xjq hidden*", "", false, 0, hidden},
        {"", "", true, (uint32_t)self + 1, other}, // the first window of that process
        {"xjq test*", "", true, (uint32_t)self + 1, 0},
        {"classic name", "", true, 0, 0}, // the desktop's UTF-8 title stands before the classic one
    };
    for (const Row &row : rows)
        EXPECT_EQ(Platform_FindWindow(row.title, row.className, row.visibleOnly, row.pid), row.expected)
            << row.title << " / " << row.className;

    EXPECT_TRUE(Platform_CloseProcessWindows(self + 1));
    // The request arrives at this connection, and the first one names the window of self + 1, not
    // one of the two that carry our own id.
    EXPECT_EQ(server.NextCloseRequest(), other);
    EXPECT_FALSE(Platform_CloseProcessWindows(self + 2));

    // The server still runs and its windows exist; just the way to it is gone, so even a search
    // without conditions finds nothing.
    unsetenv("DISPLAY");
    EXPECT_EQ(Platform_FindWindow("", "", false, 0), 0u) << "no display, no windows";
    EXPECT_FALSE(Platform_CloseProcessWindows(self));
}

// ---- Keep-awake, restart, privileges ----

int g_inhibitCalls = 0;
// The descriptor handed out last; the test copies it before a later call replaces it.
int g_lastInhibitor = -1;

// Stands in for the session manager with a real descriptor, so that closing it can be observed.
// The caller owns the descriptor, and the counter is never reset.
int RecordingInhibitor() {
    g_inhibitCalls++;
    g_lastInhibitor = eventfd(0, EFD_CLOEXEC);
    return g_lastInhibitor;
}

// F_GETFD fails on a closed descriptor. Numbers are reused, so the answer counts only right after
// the expected close, before anything else is opened.
bool IsOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

TEST(KeepAwakeTest, EachChangeTakesOrDropsOneLock) {
    PlatformMachine_SetInhibitFunction(RecordingInhibitor);
    EXPECT_TRUE(Platform_SetKeepAwake(true));
    // Switching on while already on succeeds without asking for another lock, so the count stays
    // at 1.
    EXPECT_TRUE(Platform_SetKeepAwake(true));
    EXPECT_EQ(g_inhibitCalls, 1);
    const int held = g_lastInhibitor;
    EXPECT_TRUE(IsOpen(held));

    EXPECT_TRUE(Platform_SetKeepAwake(false));
    EXPECT_FALSE(IsOpen(held)) << "switching off drops the lock";
    EXPECT_TRUE(Platform_SetKeepAwake(false));
    EXPECT_EQ(g_inhibitCalls, 1);

    EXPECT_TRUE(Platform_SetKeepAwake(true));
    EXPECT_EQ(g_inhibitCalls, 2);
    // Switched off before the recorder is removed, so no lock from this test is still held when
    // the next one starts.
    EXPECT_TRUE(Platform_SetKeepAwake(false));
    PlatformMachine_SetInhibitFunction(nullptr);
}

// Through the session manager where there is one; without one nothing is held, and the switch still answers true.
TEST(KeepAwakeTest, TheSessionManagersLockIsTakenAndDropped) {
    EXPECT_TRUE(Platform_SetKeepAwake(true));
    EXPECT_TRUE(Platform_SetKeepAwake(false));
}

TEST(PrivilegeTest, OnlyTheKnownCodesAreGranted) {
    // The codes next to the two granted ones, 0 and 3, mark both ends of the range.
    const std::pair<int32_t, bool> rows[] = {{1, true}, {2, true}, {0, false}, {3, false}, {-1, false}};
    for (const auto &[code, granted] : rows)
        EXPECT_EQ(Platform_EnablePrivilege(code), granted) << code;
}

TEST(RebootTest, TheServiceManagersAnswerIsTheResult) {
    xjqtest::TempFolder dir("xjq_reboot.");
    const fs::path record = dir / "args";
    struct Row {
        const char *name;
        int exitCode;
        bool accepted;
    } rows[] = {{"accepts", 0, true}, {"refuses", 1, false}};
    for (const Row &row : rows) {
        const fs::path program = dir / row.name;
        // The script writes its arguments on one line and ends with the row's code, so the file
        // shows what was asked and the code decides the answer: 0 reads as accepted, 1 as refused.
        xjqtest::WriteText(program, "#!/bin/sh\necho \"$@\" > '" + record.string() + "'\nexit " +
                                        std::to_string(row.exitCode) + "\n");
        fs::permissions(program, fs::perms::owner_all);
        // Must come before the call below, which would otherwise ask the real service manager to
        // restart the machine.
        PlatformMachine_SetRebootProgram(program.c_str());
        EXPECT_EQ(Platform_RebootSystem(), row.accepted) << row.name;
        EXPECT_EQ(xjqtest::ReadText(record), "reboot\n") << row.name;
    }
    // A program that cannot be started counts as a refusal.
    PlatformMachine_SetRebootProgram((dir / "missing").c_str());
    EXPECT_FALSE(Platform_RebootSystem());
    PlatformMachine_SetRebootProgram(nullptr);
}

} // namespace
