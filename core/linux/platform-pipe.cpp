// Platform pipes on Linux: a named pipe is a local stream socket (a non-blocking listener whose connections are the
// pipe's clients, or a client's non-blocking connection); an anonymous pipe is a kernel pipe whose end in this
// process never blocks.
#include "core/platform-pipe.h"

#include "core/check.h"
#include "core/linux/errno_internal.h"
#include "core/log.h"
#include "core/platform-error.h"
#include "core/platform.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// Serves two kinds of pipe behind one set of calls: a Unix stream socket found by its path, and a
// kernel pipe shared with a child. PlatformPipe_Open picks the kind and stores its function table
// in ops; the other public calls on a pipe check their pointers and go through that table.
// Transfers never wait for data here: they move what they can at once and report the outcome
// through the result, the count and the last error. A listening pipe takes a waiting client the
// first time a call needs one, and drops a client that has closed so that the next can follow.
struct PlatformPipe {
    const PlatformPipeOps *ops;
};

namespace {

// A failed read or write: the other end closed (109), nothing now (232), or the mapped errno.
uint32_t TransferError(int err) {
    // A stream socket whose peer closed with bytes still unread reports ECONNRESET rather than
    // EPIPE; both mean the other end is gone.
    if (err == EPIPE || err == ECONNRESET)
        return PlatformError_BrokenPipe;
    if (err == EAGAIN || err == EWOULDBLOCK)
        return PlatformError_NoData;
    return Platform_MapErrno(err);
}

// Setting the descriptor to -1 makes a second call harmless and keeps a number the kernel may
// reuse from being closed again.
void CloseFd(int *fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

// Builds the socket address, or fails with the last error set. The path must fit sun_path with its
// terminator: with Linux's 108 bytes a path of 107 characters passes and one of 108 is refused. An
// empty path is refused with the same error.
bool FillAddress(const char *path, sockaddr_un *address) {
    *address = {};
    address->sun_family = AF_UNIX;
    const size_t length = strlen(path);
    if (length == 0 || length >= sizeof address->sun_path) {
        Platform_SetLastError(PlatformError_NameTooLong);
        return false;
    }
    memcpy(address->sun_path, path, length + 1);
    return true;
}

// A size of 0 or less keeps the system's default. The results are not checked, so a refused size
// leaves the pipe usable with the buffers it has.
void SetBufferSize(int fd, int32_t size) {
    if (size <= 0)
        return;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// A non-blocking read of what is waiting: success with the count, 0 with 232 when nothing is, false with 109 once
// the writer closed.
bool ReadNow(int fd, void *buffer, size_t size, size_t *count) {
    *count = 0;
    // A read of zero bytes returns 0, which would be taken below for the writer having closed.
    if (size == 0)
        return true;
    ssize_t n = 0;
    do {
        n = read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        *count = static_cast<size_t>(n);
        return true;
    }
    // A result of 0 is the end of the stream and sets no errno, so it is turned into the broken
    // pipe error here. Only an empty but open pipe counts as success.
    const uint32_t error = n == 0 ? PlatformError_BrokenPipe : TransferError(errno);
    Platform_SetLastError(error);
    return error == PlatformError_NoData;
}

// Writes what fits now, which may be less than size, so callers must look at the count. Unlike
// ReadNow, a full pipe is a failure with 232. On failure the count is left alone;
// PlatformPipe_Write has already set it to 0.
bool WriteNow(int fd, const void *buffer, size_t size, size_t *count, bool socket) {
    ssize_t n = 0;
    do {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE signal. A kernel pipe
        // is no socket and refuses send, so it takes a plain write.
        n = socket ? send(fd, buffer, size, MSG_NOSIGNAL | MSG_DONTWAIT) : write(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        *count = static_cast<size_t>(n);
        return true;
    }
    Platform_SetLastError(TransferError(errno));
    return false;
}

// The bytes waiting without taking them; false with 109 when nothing waits and the writer closed.
bool Available(int fd, size_t *available) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) != 0) {
        Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_Pipe, nullptr);
        return false;
    }
    *available = n > 0 ? static_cast<size_t>(n) : 0;
    // Bytes left behind by a writer that has closed must still be readable, so the hang-up is
    // looked at only once nothing is waiting.
    if (*available > 0)
        return true;
    pollfd entry = {fd, POLLIN, 0};
    if (poll(&entry, 1, 0) > 0 && (entry.revents & POLLHUP) != 0) {
        Platform_SetLastError(PlatformError_BrokenPipe);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Named pipes

struct NamedPipe : PlatformPipe {
    int listener = -1;   // the server's listening socket; -1 on a client or an accepted connection
    int connection = -1; // the connected socket; a server adopts its first client on use
    std::string path;
    // Kept so that each connection accepted later gets the size the server was opened with.
    int32_t bufferSize = 0;
    uint32_t flags = 0;
};

// The cast is valid because NamedPipe objects alone carry kNamedOps, through which these functions
// are reached.
NamedPipe *AsNamed(PlatformPipe *pipe) {
    return static_cast<NamedPipe *>(pipe);
}

// Declared ahead because NamedAccept creates pipes, while the definition needs kNamedOps, which in
// turn names NamedAccept.
NamedPipe *NewNamed(const std::string &path, int32_t bufferSize, uint32_t flags);

// Whether a just accepted client has already gone without a word (as the probe of a second server does).
bool GoneSilently(int fd) {
    int waiting = 0;
    pollfd entry = {fd, POLLIN | POLLRDHUP, 0};
    // A client that wrote and then closed still has bytes waiting and is kept, so its message is
    // not lost. Only a hang-up with nothing to read counts as gone.
    return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLRDHUP)) != 0 &&
           ioctl(fd, FIONREAD, &waiting) == 0 && waiting == 0;
}

// The connected socket; a server without one takes a waiting client. -1 while no client is connected.
int Connection(NamedPipe *pipe) {
    // Ends with a usable client or with accept4 failing, which it does at once with EAGAIN when
    // nobody waits. An existing connection is returned untouched, so a second client stays queued
    // until the first is dropped or handed over.
    while (pipe->connection < 0 && pipe->listener >= 0) {
        pipe->connection = accept4(pipe->listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (pipe->connection < 0)
            break;
        if (GoneSilently(pipe->connection)) {
            CloseFd(&pipe->connection);
            continue;
        }
        SetBufferSize(pipe->connection, pipe->bufferSize);
    }
    return pipe->connection;
}

// A server's client that closed its end leaves the server free for the next client.
bool Broken(NamedPipe *pipe) {
    // Relies on the last error the failed transfer has just set, so nothing may change it in
    // between. Only a server drops the connection; a client or an accepted pipe keeps its own and
    // goes on reporting the break.
    if (pipe->listener >= 0 && Platform_GetLastError() == PlatformError_BrokenPipe)
        CloseFd(&pipe->connection);
    // Always false, so that callers can write "transfer || Broken(pipe)" and still return the
    // failure.
    return false;
}

void NamedDestroy(PlatformPipe *pipe) {
    NamedPipe *named = AsNamed(pipe);
    CloseFd(&named->connection);
    // The file is removed while the listener is still open. Closed first, another server could
    // find the address dead and bind its own socket there, and the unlink would then delete that
    // server's file.
    if (named->listener >= 0) {
        unlink(named->path.c_str());
        CloseFd(&named->listener);
    }
    delete named;
}

// Hands the current or next waiting client over as a pipe of its own. It fails with a null client
// on a pipe that does not listen, or with the last error set when no client waits.
bool NamedAccept(PlatformPipe *pipe, PlatformPipe **client) {
    CHECK_POINTER(client);
    *client = nullptr;
    NamedPipe *named = AsNamed(pipe);
    if (named->listener < 0)
        return false;
    const int fd = Connection(named);
    if (fd < 0) {
        Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_Pipe, nullptr);
        return false;
    }
    // Ownership of the descriptor moves to the new pipe. Left here as well, it would be closed
    // twice and would keep the server from taking another client. The new pipe has no listener, so
    // destroying it leaves the socket file in place.
    named->connection = -1;
    NamedPipe *accepted = NewNamed(named->path, named->bufferSize, named->flags);
    accepted->connection = fd;
    *client = accepted;
    return true;
}

// The kernel recorded these credentials when the connection was made, so the id is not something
// the peer sends. On failure the id is 0.
bool NamedPeerProcessId(PlatformPipe *pipe, uint32_t *pid) {
    CHECK_POINTER(pid);
    *pid = 0;
    const int fd = Connection(AsNamed(pipe));
    ucred credentials = {};
    socklen_t length = sizeof credentials;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.pid <= 0)
        return false;
    *pid = static_cast<uint32_t>(credentials.pid);
    return true;
}

// Without a buffer the count is all that waits; with one it is what was copied. With 10 bytes
// waiting and a size of 4, a null buffer gives 10 and a real one gives 4. A server without a
// client succeeds with 0.
bool NamedPeek(PlatformPipe *pipe, void *buffer, size_t size, size_t *count) {
    *count = 0;
    const int fd = Connection(AsNamed(pipe));
    if (fd < 0)
        return true;
    size_t available = 0;
    if (!Available(fd, &available))
        return Broken(AsNamed(pipe));
    if (buffer == nullptr || available == 0) {
        *count = available;
        return true;
    }
    const ssize_t n = recv(fd, buffer, size, MSG_PEEK | MSG_DONTWAIT);
    *count = n > 0 ? static_cast<size_t>(n) : 0;
    return true;
}

// No client yet reads as success with 0 bytes, the same as a connected client that has sent
// nothing.
bool NamedRead(PlatformPipe *pipe, void *buffer, size_t size, size_t *count) {
    *count = 0;
    const int fd = Connection(AsNamed(pipe));
    if (fd < 0)
        return true;
    return ReadNow(fd, buffer, size, count) || Broken(AsNamed(pipe));
}

// Without a client nothing is sent and the call succeeds with the count PlatformPipe_Write set to
// 0, so success alone does not mean the bytes went out.
bool NamedWrite(PlatformPipe *pipe, const void *buffer, size_t size, size_t *count) {
    const int fd = Connection(AsNamed(pipe));
    if (fd < 0)
        return true;
    return WriteNow(fd, buffer, size, count, true) || Broken(AsNamed(pipe));
}

// Written bytes are already with the kernel and nothing is buffered in this process, so there is
// nothing to push out.
bool NoFlush(PlatformPipe *) {
    return true;
}

// The call may itself accept a waiting client. The descriptor therefore changes over a server's
// life: the listener while nobody is connected, then the client's socket.
int NamedHandle(PlatformPipe *pipe) {
    NamedPipe *named = AsNamed(pipe);
    const int fd = Connection(named);
    return fd >= 0 ? fd : named->listener;
}

// The entries are matched by position and must follow the member order of PlatformPipeOps.
constexpr PlatformPipeOps kNamedOps = {NamedDestroy, NamedAccept, NamedPeerProcessId, NamedPeek, NamedRead,
                                       NamedWrite,   NoFlush,     NamedHandle};

NamedPipe *NewNamed(const std::string &path, int32_t bufferSize, uint32_t flags) {
    NamedPipe *pipe = new NamedPipe;
    pipe->ops = &kNamedOps;
    pipe->path = path;
    pipe->bufferSize = bufferSize;
    pipe->flags = flags;
    return pipe;
}

// Whether a server listens at the address now.
bool ServerListens(const sockaddr_un &address) {
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // When in doubt the answer is yes, because Listen deletes the socket file on a no.
    if (probe < 0)
        return true;
    const int result = connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    close(probe);
    // Only a refused connection proves that nobody listens. A full queue, for example, gives
    // EAGAIN and still means a live server.
    return result == 0 || err != ECONNREFUSED;
}

// A non-blocking local stream socket with the buffer size asked for; -1 (last error set) on failure.
int NewSocket(int32_t bufferSize) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_General, nullptr);
    else
        SetBufferSize(fd, bufferSize);
    return fd;
}

// Binds and listens at the path and returns the descriptor, which the caller then owns, or -1 with
// the last error set. A path in use is taken over only when no server answers there.
int Listen(const char *path, const sockaddr_un &address, int32_t bufferSize) {
    const int fd = NewSocket(bufferSize);
    if (fd < 0)
        return -1;
    int result = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    if (result != 0 && errno == EADDRINUSE) {
        if (ServerListens(address)) {
            close(fd);
            Platform_SetLastError(PlatformError_PipeBusy);
            return -1;
        }
        // An ended server's socket file: nobody answers at it any more.
        unlink(path);
        // Tried once more only; if another process took the path in the meantime, this fails and
        // is reported below.
        result = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    }
    if (result != 0 || listen(fd, SOMAXCONN) != 0) {
        Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_Path, path);
        close(fd);
        return -1;
    }
    return fd;
}

// Returns a connected descriptor the caller owns, or -1 with the last error set. Only a full queue
// at the server is retried; other errors end the attempt at once.
int Connect(const char *path, const sockaddr_un &address, int32_t bufferSize) {
    const int fd = NewSocket(bufferSize);
    if (fd < 0)
        return -1;
    for (int attempt = 0; attempt < PLATFORM_PIPE_CONNECT_ATTEMPTS; ++attempt) {
        if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
            return fd;
        // A non-blocking local socket gets EAGAIN when the server's queue of unaccepted clients is
        // full, which passes once the server accepts one.
        if (errno != EAGAIN) {
            // A socket file nobody listens at is a pipe that does not exist.
            if (errno == ECONNREFUSED)
                Platform_SetLastError(PlatformError_FileNotFound);
            else
                Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_Path, path);
            close(fd);
            return -1;
        }
        Platform_Sleep(PLATFORM_PIPE_CONNECT_WAIT_MS);
    }
    close(fd);
    Platform_SetLastError(PlatformError_PipeBusy);
    return -1;
}

// ---------------------------------------------------------------------------------------------------------------
// Anonymous pipes

struct AnonymousPipe : PlatformPipe {
    uint32_t flags = 0;
    int readEnd = -1;
    int writeEnd = -1;
};

// Valid because AnonymousPipe objects alone carry kAnonymousOps.
AnonymousPipe *AsAnonymous(PlatformPipe *pipe) {
    return static_cast<AnonymousPipe *>(pipe);
}

void AnonymousDestroy(PlatformPipe *pipe) {
    AnonymousPipe *anonymous = AsAnonymous(pipe);
    CloseFd(&anonymous->readEnd);
    CloseFd(&anonymous->writeEnd);
    delete anonymous;
}

// An anonymous pipe has no listener and so no clients to hand out; the out-pointer is still
// cleared.
bool AnonymousAccept(PlatformPipe *, PlatformPipe **client) {
    CHECK_POINTER(client);
    *client = nullptr;
    return false;
}

bool AnonymousPeerProcessId(PlatformPipe *, uint32_t *pid) {
    CHECK_POINTER(pid);
    *pid = 0;
    return false;
}

bool AnonymousPeek(PlatformPipe *pipe, void *buffer, size_t size, size_t *count) {
    *count = 0;
    const int fd = AsAnonymous(pipe)->readEnd;
    size_t available = 0;
    if (!Available(fd, &available))
        return false;
    if (buffer == nullptr || available == 0) {
        *count = available;
        return true;
    }
    // A kernel pipe is read without taking its bytes by copying them into a second pipe.
    int scratch[2];
    if (pipe2(scratch, O_CLOEXEC | O_NONBLOCK) != 0) {
        Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_General, nullptr);
        return false;
    }
    // tee duplicates the bytes and leaves the originals in place. It copies no more than the
    // scratch pipe can hold, so the count can be below both size and what is waiting.
    const ssize_t copied = tee(fd, scratch[1], size, SPLICE_F_NONBLOCK);
    const ssize_t n = copied > 0 ? read(scratch[0], buffer, static_cast<size_t>(copied)) : 0;
    close(scratch[0]);
    close(scratch[1]);
    *count = n > 0 ? static_cast<size_t>(n) : 0;
    return true;
}

bool AnonymousRead(PlatformPipe *pipe, void *buffer, size_t size, size_t *count) {
    return ReadNow(AsAnonymous(pipe)->readEnd, buffer, size, count);
}

bool AnonymousWrite(PlatformPipe *pipe, const void *buffer, size_t size, size_t *count) {
    return WriteNow(AsAnonymous(pipe)->writeEnd, buffer, size, count, false);
}

// Gives the child's end, not the one this process uses: when the parent reads, the child writes.
// The process start code puts this descriptor in place as the child's standard input, output or
// error.
int AnonymousHandle(PlatformPipe *pipe) {
    AnonymousPipe *anonymous = AsAnonymous(pipe);
    return (anonymous->flags & PLATFORM_PIPE_PARENT_READS) != 0 ? anonymous->writeEnd : anonymous->readEnd;
}

constexpr PlatformPipeOps kAnonymousOps = {AnonymousDestroy, AnonymousAccept, AnonymousPeerProcessId,
                                           AnonymousPeek,    AnonymousRead,   AnonymousWrite,
                                           NoFlush,          AnonymousHandle};

// Creates both ends and stores them in one pipe object, which owns them until it is destroyed. On
// failure the out-pointer is untouched and the last error is set.
bool OpenAnonymous(PlatformPipe **pipe, int32_t bufferSize, uint32_t flags) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_General, nullptr);
        return false;
    }
    // This process's end never blocks; the child's end behaves as a child expects.
    const int own = (flags & PLATFORM_PIPE_PARENT_READS) != 0 ? ends[0] : ends[1];
    // The non-blocking flag belongs to each end separately, so setting it on this one leaves the
    // child's end blocking.
    if (fcntl(own, F_SETFL, fcntl(own, F_GETFL) | O_NONBLOCK) != 0) {
        Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_General, nullptr);
        close(ends[0]);
        close(ends[1]);
        return false;
    }
    // The size is a wish: a refusal is only logged and the pipe keeps its default capacity.
    if (bufferSize > 0 && fcntl(ends[1], F_SETPIPE_SZ, bufferSize) < 0)
        LOG_DEBUG("Pipe buffer size %d not set (%d)", static_cast<int>(bufferSize), errno);
    AnonymousPipe *anonymous = new AnonymousPipe;
    anonymous->ops = &kAnonymousOps;
    anonymous->flags = flags;
    anonymous->readEnd = ends[0];
    anonymous->writeEnd = ends[1];
    *pipe = anonymous;
    return true;
}

} // namespace

// A null or empty name asks for an anonymous pipe, any other for a socket at that path. On failure
// the pipe is null.
bool PlatformPipe_Open(PlatformPipe **pipe, const char *name, int32_t bufferSize, uint32_t flags) {
    CHECK_POINTER(pipe);
    *pipe = nullptr;
    if (name == nullptr || name[0] == 0)
        return OpenAnonymous(pipe, bufferSize, flags);
    const int fd = PlatformPipe_OpenNamed(name, bufferSize, flags);
    if (fd < 0)
        return false;
    NamedPipe *named = NewNamed(name, bufferSize, flags);
    // Which member holds the descriptor decides the pipe's role from here on: a listener makes it
    // a server that accepts clients and removes the socket file at the end.
    if ((flags & PLATFORM_PIPE_OPEN_EXISTING) != 0)
        named->connection = fd;
    else
        named->listener = fd;
    *pipe = named;
    return true;
}

// Returns a bare descriptor with no pipe object around it. The caller must close it and, for a
// listener, also remove the socket file, which otherwise only NamedDestroy does.
int PlatformPipe_OpenNamed(const char *path, int32_t bufferSize, uint32_t flags) {
    CHECK_POINTER(path);
    sockaddr_un address;
    if (!FillAddress(path, &address))
        return -1;
    if ((flags & PLATFORM_PIPE_OPEN_EXISTING) != 0)
        return Connect(path, address, bufferSize);
    return Listen(path, address, bufferSize);
}

// Closing a null pipe does nothing, and the caller's pointer is cleared so that a repeated close
// is harmless.
void PlatformPipe_Close(PlatformPipe **pipe) {
    CHECK_POINTER(pipe);
    if (*pipe != nullptr)
        (*pipe)->ops->destroy(*pipe);
    *pipe = nullptr;
}

bool PlatformPipe_Accept(PlatformPipe *pipe, PlatformPipe **client) {
    CHECK_POINTER(pipe);
    return pipe->ops->accept(pipe, client);
}

bool PlatformPipe_GetPeerProcessId(PlatformPipe *pipe, uint32_t *pid) {
    CHECK_POINTER(pipe);
    return pipe->ops->peerProcessId(pipe, pid);
}

// The buffer may be null, which asks only for the number of bytes waiting.
bool PlatformPipe_Peek(PlatformPipe *pipe, void *buffer, size_t size, size_t *count) {
    CHECK_POINTER(pipe);
    CHECK_POINTER(count);
    return pipe->ops->peek(pipe, buffer, size, count);
}

bool PlatformPipe_Read(PlatformPipe *pipe, void *buffer, size_t size, size_t *count) {
    CHECK_POINTER(pipe);
    CHECK_POINTER(buffer);
    CHECK_POINTER(count);
    return pipe->ops->read(pipe, buffer, size, count);
}

bool PlatformPipe_Write(PlatformPipe *pipe, const void *buffer, size_t size, size_t *count) {
    CHECK_POINTER(pipe);
    CHECK_POINTER(count);
    *count = 0;
    return pipe->ops->write(pipe, buffer, size, count);
}

bool PlatformPipe_Flush(PlatformPipe *pipe) {
    CHECK_POINTER(pipe);
    return pipe->ops->flush(pipe);
}

// The pipe keeps ownership of the descriptor and closes it when destroyed, so callers must not
// close it themselves.
int PlatformPipe_GetHandle(PlatformPipe *pipe) {
    CHECK_POINTER(pipe);
    return pipe->ops->handle(pipe);
}
