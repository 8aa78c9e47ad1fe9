// The wake pair on a local stream socket pair.
#include "net/wakepair.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/check.h"

bool WakePair_Create(int *first, int *second) {
    int pair[2];
    // On failure the caller's old pair stays open and unchanged.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    // The old descriptors are closed below; were one equal to a new one, the fresh socket would be
    // closed with it.
    CHECK_ASSERT(*first == -1 || *first != pair[0], "Self-reset is not allowed");
    CHECK_ASSERT(*second == -1 || *second != pair[1], "Self-reset is not allowed");
    WakePair_Close(first);
    WakePair_Close(second);
    *first = pair[0];
    *second = pair[1];
    return true;
}

bool WakePair_Send(int socket) {
    if (socket < 0)
        return false;
    const char byte = 1;
    // With MSG_NOSIGNAL a closed peer gives false instead of SIGPIPE; a full buffer gives false
    // too.
    return send(socket, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

int32_t WakePair_Drain(int socket, int32_t max) {
    char buffer[64];
    if (socket < 0 || max <= 0)
        return 0;
    // One call takes at most 64 bytes: a max of 100 reads up to 64, a max of 10 up to 10.
    const ssize_t n =
        recv(socket, buffer, static_cast<size_t>(max) < sizeof buffer ? max : sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? static_cast<int32_t>(n) : 0;
}

void WakePair_Close(int *socket) {
    if (*socket >= 0)
        close(*socket);
    *socket = -1;
}

bool WakePair_Wait(int socket, int32_t ms) {
    pollfd entry = {socket, POLLIN, 0};
    if (socket < 0) {
        // Without a socket the time is still spent, so a caller that waits in a loop does not
        // spin.
        poll(nullptr, 0, ms);
        return false;
    }
    return poll(&entry, 1, ms) > 0 && (entry.revents & POLLIN) != 0;
}
