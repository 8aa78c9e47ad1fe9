// Reading a child program's output pipe for a test: one chunk at a time, each wait bounded by a deadline.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>

namespace xjqtest {

// Appends the next chunk the child writes on the pipe to *into, waiting until the deadline (time_point::max(): until
// it writes or its output ends); false at the end of its output, at the deadline, or at once when there is no pipe
// (a poll of no descriptor would sleep to the end).
inline bool AppendFromPipe(int fd, std::chrono::steady_clock::time_point deadline, std::string *into) {
    if (fd < 0)
        return false;
    const bool forever = deadline == std::chrono::steady_clock::time_point::max();
    for (;;) {
        int timeoutMs = -1;
        if (!forever) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            timeoutMs = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, timeoutMs);
        if (ready > 0)
            break;
        if (ready == 0 || errno != EINTR)
            return false;
    }
    char buffer[4096];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    into->append(buffer, static_cast<size_t>(n));
    return true;
}

} // namespace xjqtest
