// The console on Linux is standard error. Interrupt, hang-up and termination signals are taken on a thread of their
// own and handed to the program's shutdown handler, as console control events are elsewhere.
#include "core/console.h"

#include "core/check.h"
#include "core/platform.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace {

std::atomic<PlatformShutdownHandler> g_shutdownHandler{nullptr};

// A terminal closing (SIGHUP) and a logout, shutdown or `kill` (SIGTERM) both ask the program to close.
int ControlType(int signal) {
    return signal == SIGINT ? CONSOLE_CONTROL_INTERRUPT : CONSOLE_CONTROL_CLOSE;
}

// Waits for the console signals; an unhandled one ends the process with the signal's own default action.
void WatchSignals(sigset_t set) {
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0)
            continue;
        PlatformShutdownHandler handler = g_shutdownHandler.load();
        if (handler != nullptr && handler(ControlType(signal)))
            continue;
        ::signal(signal, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, signal);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        raise(signal);
    }
}

} // namespace

bool Platform_InitConsole() {
    // The mask is inherited by every thread started afterwards, so only the watcher receives these signals; a
    // thread started before this call would take them itself, which is why the platform start calls it first.
    static const bool installed = [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGHUP);
        sigaddset(&set, SIGTERM);
        if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
            return false;
        std::thread(WatchSignals, set).detach();
        return true;
    }();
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
