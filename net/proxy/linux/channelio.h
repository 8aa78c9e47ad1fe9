// Whole-message reads and writes on a stream socket, for both ends of a helper's channel: the library's (with a
// time limit) and the helper's (blocking).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>

// The milliseconds to the deadline for poll, rounded up so that a wait never ends before it; 0 once it has passed.
inline int QuilletChannel_MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return rest.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(rest.count(), INT32_MAX));
}

// Reads exactly size bytes, waiting at most milliseconds in all (-1: without limit); false when the time ran out or
// the other end closed first.
inline bool QuilletChannel_Read(int fd, void *buffer, size_t size, int32_t milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
    const auto left = [deadline] { return QuilletChannel_MillisecondsLeft(deadline); };
    auto *at = static_cast<char *>(buffer);
    while (size > 0) {
        if (milliseconds >= 0) {
            pollfd entry{fd, POLLIN, 0};
            const int ready = poll(&entry, 1, left());
            if ((ready < 0 && errno == EINTR) || (ready == 0 && left() > 0))
                continue;
            if (ready <= 0)
                return false;
        }
        const ssize_t got = read(fd, at, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// Writes all the bytes, waiting while the channel is full; false when the other end has gone (no SIGPIPE).
inline bool QuilletChannel_Write(int fd, const void *buffer, size_t size) {
    const auto *at = static_cast<const char *>(buffer);
    while (size > 0) {
        const ssize_t sent = send(fd, at, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        at += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}
