// The fatal path's contact with the system: the raw write to standard error, the debugger check and the exit.
#include "core/check.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// The kernel may accept only part of the text in one call, so the loop goes on from the first
// unwritten byte.
void Debug_WriteStandardError(const char *text, size_t length) {
    while (length > 0) {
        ssize_t written = write(STDERR_FILENO, text, length);
        if (written <= 0)
            return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

bool Debug_WriteStandardStream(bool error, const void *data, size_t length) {
    const char *bytes = static_cast<const char *>(data);
    while (length > 0) {
        const ssize_t written = write(error ? STDERR_FILENO : STDOUT_FILENO, bytes, length);
        // A signal arrived before any byte was taken, so the same range is tried again.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        // With 100 bytes to write and 60 accepted, the next call starts at byte 60 with 40 left.
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

bool Debug_IsDebuggerPresent() {
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    // One byte is held back for the terminator that strstr needs.
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0)
        return false;
    buffer[n] = 0;
    const char *field = strstr(buffer, "TracerPid:");
    if (field == nullptr)
        return false;
    field += strlen("TracerPid:");
    while (*field == ' ' || *field == '\t')
        ++field;
    // The kernel writes process numbers without leading zeros, so the first digit decides: "0"
    // means no tracer, "4312" means one.
    return *field >= '1' && *field <= '9';
}

void Debug_BreakAndExit() {
    // Without a debugger the trap would end the process by signal instead of with exit code 1.
    if (Debug_IsDebuggerPresent())
        raise(SIGTRAP);
    // Leaves without running exit handlers or static destructors, which could touch state that is
    // already broken.
    _exit(1);
}
