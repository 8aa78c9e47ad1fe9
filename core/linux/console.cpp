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
#include <thread>
#include <unistd.h>

namespace {

std::atomic<PlatformShutdownHandler> g_shutdownHandler{nullptr};
// The signal handler writes each signal's number into this pipe; the watcher reads it.
int g_signalPipe[2] = {-1, -1};
pid_t g_watchingProcess = 0;

constexpr int kConsoleSignals[] = {SIGINT, SIGHUP, SIGTERM};

// A terminal closing (SIGHUP) and a logout, shutdown or `kill` (SIGTERM) both ask the program to close.
int ControlType(int signal) {
    return signal == SIGINT ? CONSOLE_CONTROL_INTERRUPT : CONSOLE_CONTROL_CLOSE;
}

void TakeDefaultAction(int signal) {
    ::signal(signal, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
}

// Runs on whichever thread the kernel picked: libraries may start threads before the mask below is set, and those
// threads take the signals too. Only async-signal-safe calls here.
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

// Waits for the console signals; an unhandled one ends the process with the signal's own default action. This
// thread leaves the signals unblocked, so that a signal always has a thread to land on.
void WatchSignals(sigset_t set) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    for (;;) {
        // The wait is a poll, not the read itself: a sanitizer that defers a handler until its thread reaches a
        // blocking call would otherwise hold back the very signal that this read waits for.
        pollfd readable = {g_signalPipe[0], POLLIN, 0};
        if (poll(&readable, 1, -1) < 0 && errno == EINTR)
            continue;
        unsigned char number = 0;
        const ssize_t got = read(g_signalPipe[0], &number, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (got != 1)
            return;
        const int signal = number;
        PlatformShutdownHandler handler = g_shutdownHandler.load();
        if (handler != nullptr && handler(ControlType(signal)))
            continue;
        TakeDefaultAction(signal);
    }
}

bool InstallSignals() {
    // A child forked from a process that had its watcher inherits the pipe but not the thread: it makes its own.
    if (g_signalPipe[0] != -1) {
        close(g_signalPipe[0]);
        close(g_signalPipe[1]);
    }
    if (pipe2(g_signalPipe, O_CLOEXEC) != 0) {
        g_signalPipe[0] = g_signalPipe[1] = -1;
        return false;
    }
    // A full pipe drops a signal rather than stopping the thread it interrupted.
    fcntl(g_signalPipe[1], F_SETFL, fcntl(g_signalPipe[1], F_GETFL) | O_NONBLOCK);
    fcntl(g_signalPipe[0], F_SETFL, fcntl(g_signalPipe[0], F_GETFL) | O_NONBLOCK);
    g_watchingProcess = getpid();
    sigset_t set;
    sigemptyset(&set);
    struct sigaction action = {};
    action.sa_handler = OnConsoleSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kConsoleSignals) {
        sigaddset(&set, signal);
        sigaddset(&action.sa_mask, signal);
    }
    for (int signal : kConsoleSignals)
        if (sigaction(signal, &action, nullptr) != 0)
            return false;
    // Threads started from here on inherit the mask, so their system calls are not interrupted; the watcher
    // unblocks the signals for itself.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        return false;
    std::thread(WatchSignals, set).detach();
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
