// Core start-up and the fatal path: the located ABORT line, the abort callback and the exit with code 1.
#include "core/core.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>
#include <unistd.h>

namespace {

std::atomic<DebugAbortCallback> g_abortCallback{nullptr};

// A debugger or another tracer is attached when /proc/self/status names a tracer process.
bool DebuggerAttached() {
    FILE *f = fopen("/proc/self/status", "re");
    if (f == nullptr)
        return false;
    char line[256];
    bool traced = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "TracerPid:", 10) == 0) {
            traced = atoi(line + 10) != 0;
            break;
        }
    }
    fclose(f);
    return traced;
}

} // namespace

void Debug_Abort(const char *file, int line, const char *format, ...) {
    char message[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);

    char text[2400];
    snprintf(text, sizeof text, "ABORT - %s (%s:%d)", message, file, line);
    fprintf(stderr, "%s\n", text);
    fflush(stderr);

    if (DebugAbortCallback callback = g_abortCallback.load())
        callback(file, line, text);
    Debug_BreakAndExit();
}

bool Debug_SetAbortCallback(DebugAbortCallback callback) {
    g_abortCallback.store(callback);
    return true;
}

void Debug_BreakAndExit() {
    if (DebuggerAttached())
        raise(SIGTRAP);
    _exit(1);
}

bool Core_FillRandom(void *buffer, size_t size) {
    if (size == 0)
        return true;
    CHECK_POINTER(buffer);
    auto *bytes = static_cast<unsigned char *>(buffer);
    size_t filled = 0;
    while (filled < size) {
        ssize_t got = getrandom(bytes + filled, size - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        CHECK_ASSERT(got > 0, "Crypt unable to fill buffer (%zu:%zu)", size, filled);
        filled += static_cast<size_t>(got);
    }
    return true;
}
