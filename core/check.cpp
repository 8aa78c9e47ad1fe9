// The fatal path: formats the located message, hands it to the installed writer (the log once it runs) and the
// abort callback, then ends the process. Depends on nothing else of the project.
#include "core/check.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<DebugAbortCallback> g_abortCallback{nullptr};
std::atomic<DebugAbortWriter> g_abortWriter{nullptr};
std::atomic<DebugAbortFormatter> g_abortFormatter{nullptr};
thread_local bool t_aborting = false;

// Room for the message and for the whole line; longer messages are cut, never allocated.
constexpr size_t kMessageSize = 4096;
constexpr size_t kLineSize = kMessageSize + 512;

} // namespace

void Debug_Abort(const char *file, int line, const char *format, ...) {
    // A check that fails while the abort itself runs (in the formatter or the writer) ends the process at once.
    if (t_aborting) {
        static const char kNested[] = "ABORT - fatal error while stopping\n";
        Debug_WriteStandardError(kNested, sizeof kNested - 1);
        Debug_BreakAndExit();
    }
    t_aborting = true;

    static thread_local char message[kMessageSize];
    static thread_local char text[kLineSize];
    va_list args;
    va_start(args, format);
    if (DebugAbortFormatter formatter = g_abortFormatter.load()) {
        formatter(message, sizeof message, format, args);
    } else {
        vsnprintf(message, sizeof message, format, args);
    }
    va_end(args);
    message[sizeof message - 1] = '\0';

    int length = snprintf(text, sizeof text, "ABORT - %s (%s:%d)", message, file, line);
    size_t size = length < 0 ? 0 : (static_cast<size_t>(length) < sizeof text ? length : sizeof text - 1);
    if (DebugAbortWriter writer = g_abortWriter.load()) {
        writer(text, size);
    } else {
        Debug_WriteStandardError(text, size);
        Debug_WriteStandardError("\n", 1);
    }

    if (DebugAbortCallback callback = g_abortCallback.load())
        callback(file, line, text);
    Debug_BreakAndExit();
}

bool Debug_SetAbortCallback(DebugAbortCallback callback) {
    g_abortCallback.store(callback);
    return true;
}

DebugAbortCallback Debug_GetAbortCallback() {
    return g_abortCallback.load();
}

bool Debug_SetAbortWriter(DebugAbortWriter writer) {
    g_abortWriter.store(writer);
    return true;
}

bool Debug_SetAbortFormatter(DebugAbortFormatter formatter) {
    g_abortFormatter.store(formatter);
    return true;
}
