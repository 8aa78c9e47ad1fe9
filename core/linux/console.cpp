// The console on Linux is standard error. Interrupt, hang-up and termination signals are handed to the program's
// shutdown handler on a thread of their own, as console control events are elsewhere.
#include "core/console.h"

#include "core/check.h"
#include "core/platform.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<PlatformShutdownHandler> g_shutdownHandler{nullptr};
// Console signals reach the watcher two ways. While every thread blocks them, they stay pending on the process and
// the watcher reads them from a signal descriptor: no handler runs, nothing depends on where the kernel delivers.
// A thread that a library started before the mask below was set still takes them; the handler there writes each
// signal's number into a pipe, and the watcher reads that as well.
int g_signalPipe[2] = {-1, -1};
int g_signalDescriptor = -1;
pid_t g_watchingProcess = 0;

constexpr int kConsoleSignals[] = {SIGINT, SIGHUP, SIGTERM};

// A terminal closing (SIGHUP) and a logout, shutdown or `kill` (SIGTERM) both ask the program to close; the program
// tells them apart only to say which it was.
int ControlType(int signal) {
    switch (signal) {
    case SIGINT:
        return CONSOLE_CONTROL_INTERRUPT;
    case SIGHUP:
        return CONSOLE_CONTROL_CLOSE;
    default:
        return CONSOLE_CONTROL_SHUTDOWN;
    }
}

void TakeDefaultAction(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
}

// Runs on a thread that does not block the signal: one a library started before the platform did. Only
// async-signal-safe calls here.
void OnConsoleSignal(int signal) {
    const int saved = errno;
    if (getpid() != g_watchingProcess) {
        // A child forked without exec has no watcher; the pipe would hand its signal to the parent.
        TakeDefaultAction(signal);
    } else {
        const unsigned char number = static_cast<unsigned char>(signal);
        [[maybe_unused]] const ssize_t written = write(g_signalPipe[1], &number, 1);
    }
    errno = saved;
}

// The next console signal from either source; 0 when both are gone.
int NextSignal() {
    for (;;) {
        pollfd sources[2] = {{g_signalDescriptor, POLLIN, 0}, {g_signalPipe[0], POLLIN, 0}};
        if (poll(sources, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return 0;
        }
        if (sources[0].revents & POLLIN) {
            signalfd_siginfo info = {};
            const ssize_t got = read(g_signalDescriptor, &info, sizeof info);
            if (got == static_cast<ssize_t>(sizeof info))
                return static_cast<int>(info.ssi_signo);
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            return 0;
        }
        if (sources[1].revents & POLLIN) {
            unsigned char number = 0;
            const ssize_t got = read(g_signalPipe[0], &number, 1);
            if (got == 1)
                return number;
            if (got < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            return 0;
        }
        if ((sources[0].revents | sources[1].revents) & (POLLERR | POLLHUP | POLLNVAL))
            return 0;
    }
}

// Hands each console signal to the shutdown handler; an unhandled one ends the process with the signal's own default
// action. This thread keeps the signals blocked like every other thread of ours.
void WatchSignals() {
    for (int signal = NextSignal(); signal != 0; signal = NextSignal()) {
        PlatformShutdownHandler handler = g_shutdownHandler.load();
        if (handler != nullptr && handler(ControlType(signal)))
            continue;
        TakeDefaultAction(signal);
    }
}

void CloseSources() {
    for (int *fd : {&g_signalPipe[0], &g_signalPipe[1], &g_signalDescriptor}) {
        if (*fd != -1)
            close(*fd);
        *fd = -1;
    }
}

bool InstallSignals() {
    // A child forked from a process that had its watcher inherits the descriptors but not the thread: it makes its
    // own, and a signal descriptor reads the signals of the process that reads it.
    CloseSources();
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kConsoleSignals)
        sigaddset(&set, signal);
    // A full pipe drops a signal rather than stopping the thread it interrupted.
    g_signalDescriptor = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (g_signalDescriptor == -1 || pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        CloseSources();
        return false;
    }
    g_watchingProcess = getpid();
    struct sigaction action = {};
    action.sa_handler = OnConsoleSignal;
    action.sa_flags = SA_RESTART;
    action.sa_mask = set;
    for (int signal : kConsoleSignals)
        if (sigaction(signal, &action, nullptr) != 0)
            return false;
    // Threads started from here on inherit the mask, so their system calls are not interrupted and the signals
    // wait on the process for the descriptor.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return false;
    std::thread(WatchSignals).detach();
    return true;
}

} // namespace

bool Platform_InitConsole() {
    static std::mutex lock;
    static bool installed = false;
    std::lock_guard hold(lock);
    if (g_watchingProcess != getpid())
        installed = InstallSignals();
    return installed;
}

bool Platform_AllocConsole() {
    return true;
}

bool Platform_FreeConsole() {
    return true;
}

int Platform_GetConsoleOutput() {
    return Platform_GetStdHandle(PlatformStdHandle_Error);
}

// A terminal's title would have to be set with escape codes written into the stream the log lines go to, where
// they would land in redirected output; the title is left alone.
bool Platform_SetConsoleTitle(const char *) {
    return true;
}

bool Platform_SetShutdownHandler(PlatformShutdownHandler handler) {
    g_shutdownHandler.store(handler);
    return true;
}

// A process has no portable view of the keyboard without a display connection, so the key never counts as held.
bool Platform_CheckDebugKey(uint32_t *flags) {
    CHECK_POINTER(flags);
    return false;
}
