// Children on Linux: fork without exec, a stream socket pair as the channel, poll for the parent's waits, SIGKILL
// and waitpid for its end. After the fork the child closes every inherited descriptor but its standard three and
// its channel, and takes the default action for every signal, so that a fault in it ends it alone instead of
// running the parent's handlers.
#include "net/proxy/child.h"

#include "core/platform-process.h"
#include "net/proxy/log.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

struct QuilletChild {
    int fd = -1;
    pid_t pid = 0; // 0 on the child's own end
};

namespace {

// The child's start: nothing inherited but the channel and the standard descriptors, default signal actions, and
// an end of its own when the parent ends before it.
void PrepareChild(int channel, pid_t parent) {
    Platform_ResetSignalsAfterFork();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(1);
    if (channel > 3)
        syscall(SYS_close_range, 3U, static_cast<unsigned>(channel - 1), 0U);
    syscall(SYS_close_range, static_cast<unsigned>(channel + 1), ~0U, 0U);
}

// Rounded up, so that a wait never ends before the deadline.
// Children killed but not yet reaped; each start and finish reaps those that have ended.
std::mutex g_killedLock;
std::vector<pid_t> g_killed;

void ReapKilled() {
    std::lock_guard guard(g_killedLock);
    std::erase_if(g_killed, [](pid_t pid) { return waitpid(pid, nullptr, WNOHANG) != 0; });
}

int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
}

} // namespace

QuilletChild *quillet_child_start(void (*work)(void *argument, QuilletChild *channel), void *argument) {
    ReapKilled();
    auto *parentEnd = new (std::nothrow) QuilletChild;
    if (parentEnd == nullptr)
        return nullptr;
    int ends[2];
    // Close-on-exec keeps a program another thread starts from holding either end.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        quillet_log_error("Failed to make a channel for the script engine (%s)", strerror(errno));
        delete parentEnd;
        return nullptr;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends[0]);
        PrepareChild(ends[1], parent);
        QuilletChild childEnd;
        childEnd.fd = ends[1];
        work(argument, &childEnd);
        _exit(0);
    }
    const int forkError = errno;
    close(ends[1]);
    if (pid < 0) {
        quillet_log_error("Failed to start the script engine process (%s)", strerror(forkError));
        close(ends[0]);
        delete parentEnd;
        return nullptr;
    }
    parentEnd->fd = ends[0];
    parentEnd->pid = pid;
    return parentEnd;
}

bool quillet_child_read(QuilletChild *channel, void *buffer, size_t size, int32_t milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
    auto *at = static_cast<char *>(buffer);
    while (size > 0) {
        if (milliseconds >= 0) {
            pollfd entry{channel->fd, POLLIN, 0};
            const int ready = poll(&entry, 1, MillisecondsLeft(deadline));
            if ((ready < 0 && errno == EINTR) || (ready == 0 && MillisecondsLeft(deadline) > 0))
                continue;
            if (ready <= 0)
                return false;
        }
        const ssize_t got = read(channel->fd, at, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        at += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool quillet_child_write(QuilletChild *channel, const void *buffer, size_t size) {
    const auto *at = static_cast<const char *>(buffer);
    while (size > 0) {
        const ssize_t sent = send(channel->fd, at, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        at += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

QuilletChildEnd quillet_child_finish(QuilletChild **child, bool waitForEnd) {
    QuilletChildEnd end;
    if (child == nullptr || *child == nullptr)
        return end;
    QuilletChild *self = *child;
    *child = nullptr;
    close(self->fd);
    ReapKilled();
    // A child that ended already left its status, which waitpid gives whatever comes after.
    int status = 0;
    pid_t waited = waitpid(self->pid, &status, WNOHANG);
    if (waited == 0) {
        kill(self->pid, SIGKILL);
        waited = waitpid(self->pid, &status, waitForEnd ? 0 : WNOHANG);
        while (waited < 0 && errno == EINTR)
            waited = waitpid(self->pid, &status, 0);
    }
    if (waited == 0) {
        // Killed but not yet gone (a loaded machine may take a while to run its end): the caller goes on.
        end.signal = SIGKILL;
        std::lock_guard guard(g_killedLock);
        g_killed.push_back(self->pid);
    } else if (waited == self->pid) {
        if (WIFSIGNALED(status))
            end.signal = WTERMSIG(status);
        else if (WIFEXITED(status))
            end.code = WEXITSTATUS(status);
    }
    delete self;
    return end;
}
