// Helper programs on Linux: posix_spawn (the C library's vfork and exec, so nothing of this multithreaded process
// runs in the child before the exec), a stream socket pair as the channel, poll for the parent's waits, and a pidfd
// through which the child is signalled and handed to the platform's reaper the moment the parent lets it go.
#include "net/proxy/child.h"

#include "core/platform-process.h"
#include "net/proxy/linux/channelio.h"
#include "net/proxy/log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

extern char **environ;

struct QuilletChild {
    int fd = -1;
    pid_t pid = 0;
    int pidfd = -1;
    // What arrived beyond the last read: a message's head and bytes come in one piece, and are read in one call.
    std::string pending;
    size_t taken = 0;
};

namespace {

const char *const kNullDevice = "/dev/null";

// Starts the program with the channel on the descriptor given, standard input and output on the null device, the
// standard error shared, nothing else inherited, every signal at its default action and none blocked.
bool Spawn(const char *program, int channel, int descriptor, pid_t *pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&actions, 0, kNullDevice, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, kNullDevice, O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, channel, descriptor);
    posix_spawn_file_actions_addclosefrom_np(&actions, descriptor + 1);
    char *const argv[] = {const_cast<char *>(program), nullptr};
    const int result = posix_spawn(pid, program, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0)
        errno = result;
    return result == 0;
}

} // namespace

QuilletChild *quillet_child_start(const char *program, int channelDescriptor) {
    auto *parentEnd = new (std::nothrow) QuilletChild;
    if (parentEnd == nullptr)
        return nullptr;
    int ends[2];
    // Close-on-exec keeps a program another thread starts from holding either end.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        quillet_log_error("Failed to make a channel for %s (%s)", program, strerror(errno));
        delete parentEnd;
        return nullptr;
    }
    // The child's end must not already sit on the descriptor it is moved to: a move onto itself would keep its
    // close-on-exec flag, and the child would start without its channel.
    if (ends[1] <= channelDescriptor) {
        const int moved = fcntl(ends[1], F_DUPFD_CLOEXEC, channelDescriptor + 1);
        close(ends[1]);
        ends[1] = moved;
    }
    pid_t pid = 0;
    const bool started = ends[1] >= 0 && Spawn(program, ends[1], channelDescriptor, &pid);
    const int startError = errno;
    if (ends[1] >= 0)
        close(ends[1]);
    if (!started) {
        quillet_log_error("Failed to start %s (%s)", program, strerror(startError));
        close(ends[0]);
        delete parentEnd;
        return nullptr;
    }
    parentEnd->fd = ends[0];
    parentEnd->pid = pid;
    // The child cannot have been reaped yet, so the descriptor names it and no process that took its number later.
    parentEnd->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return parentEnd;
}

// Reads what the channel holds, up to a chunk, into the child's pending bytes, so that a message's head and bytes,
// which come in one piece, take one call; a read larger than a chunk goes straight to the caller's buffer.
bool quillet_child_read(QuilletChild *child, void *buffer, size_t size, int32_t milliseconds) {
    constexpr size_t kChunk = 64 << 10;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
    const auto timeLeft = [&] { return milliseconds < 0 ? -1 : QuilletChannel_MillisecondsLeft(deadline); };
    auto *at = static_cast<char *>(buffer);
    while (size > 0) {
        if (child->taken < child->pending.size()) {
            const size_t ready = std::min(size, child->pending.size() - child->taken);
            memcpy(at, child->pending.data() + child->taken, ready);
            child->taken += ready;
            at += ready;
            size -= ready;
            continue;
        }
        child->pending.clear();
        child->taken = 0;
        if (size >= kChunk)
            return QuilletChannel_Read(child->fd, at, size, timeLeft());
        child->pending.resize(kChunk);
        const ssize_t got = recv(child->fd, child->pending.data(), kChunk, MSG_DONTWAIT);
        child->pending.resize(got > 0 ? static_cast<size_t>(got) : 0);
        if (got > 0)
            continue;
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;
        if (errno == EINTR)
            continue;
        pollfd entry{child->fd, POLLIN, 0};
        const int ready = poll(&entry, 1, timeLeft());
        if (ready == 0 && timeLeft() == 0)
            return false;
        if (ready < 0 && errno != EINTR)
            return false;
    }
    return true;
}

bool quillet_child_write(QuilletChild *child, const void *buffer, size_t size) {
    return QuilletChannel_Write(child->fd, buffer, size);
}

bool quillet_child_is_idle(QuilletChild *child) {
    if (child == nullptr || child->taken < child->pending.size())
        return false;
    pollfd entry{child->fd, POLLIN, 0};
    int ready = poll(&entry, 1, 0);
    while (ready < 0 && errno == EINTR)
        ready = poll(&entry, 1, 0);
    return ready == 0;
}

int32_t quillet_child_get_pid(QuilletChild *child) {
    return child != nullptr ? static_cast<int32_t>(child->pid) : 0;
}

QuilletChildEnd quillet_child_finish(QuilletChild **child, QuilletChildFinish how) {
    QuilletChildEnd end;
    if (child == nullptr || *child == nullptr)
        return end;
    QuilletChild *self = *child;
    *child = nullptr;
    close(self->fd);
    if (how != QuilletChildFinish_Close) {
        if (self->pidfd >= 0)
            syscall(SYS_pidfd_send_signal, self->pidfd, SIGKILL, nullptr, 0U);
        else
            kill(self->pid, SIGKILL);
    }
    if (how == QuilletChildFinish_KillAndWait) {
        int status = 0;
        pid_t waited = waitpid(self->pid, &status, 0);
        while (waited < 0 && errno == EINTR)
            waited = waitpid(self->pid, &status, 0);
        if (waited == self->pid && WIFSIGNALED(status))
            end.signal = WTERMSIG(status);
        else if (waited == self->pid && WIFEXITED(status))
            end.code = WEXITSTATUS(status);
        if (self->pidfd >= 0)
            close(self->pidfd);
    } else if (self->pidfd >= 0) {
        // Reaped at once when it has gone already, else by the platform's reaper as soon as it goes.
        PlatformProcessHandle handle;
        handle.pid = static_cast<int32_t>(self->pid);
        handle.pidfd = self->pidfd;
        handle.child = true;
        Platform_CloseProcess(&handle);
    } else {
        // Without a pidfd (an old kernel) only a wait here reaps it; a killed child goes at once, a closed one at
        // the end of its channel.
        while (waitpid(self->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    delete self;
    return end;
}

char *quillet_child_path_beside_program(const char *name) {
    std::string path(PATH_MAX, '\0');
    const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0)
        return nullptr;
    path.resize(static_cast<size_t>(length));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return nullptr;
    path.resize(slash + 1);
    path += name;
    return strdup(path.c_str());
}
