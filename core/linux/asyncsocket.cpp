// Asynchronous sockets on Linux: each direction's step issues a non-blocking accept, recv or send through the I/O
// worker's reactor, which completes it once (at once, on readiness, or as cancelled when the socket closes).
#include "core/asyncsocket.h"

#include "core/check.h"
#include "core/core-class.h"
#include "core/ioworker.h"
#include "core/linux/errno_internal.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/platform-error.h"
#include "core/platform.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <shared_mutex>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>

namespace {

constexpr uint32_t ASYNCSOCKET_CLASS_ID = 0x810f9a4f;
constexpr int32_t kAcceptAreaSize = 64;
// The first data area of a direction; it doubles up to ASYNCSOCKET_BUFFER_SIZE as the traffic asks for more.
constexpr int32_t kFirstAreaSize = 4096;
// A file stretch up to this long is read into the send area behind the placed bytes and leaves with them in one send;
// for a few kilobytes that costs less than a second call that hands the pages over. Longer ones go by sendfile.
constexpr int64_t kCopiedFileMost = 16384;

enum SlotIndex {
    Slot_Accept,
    Slot_ReceiveSpace,
    Slot_Receive,
    Slot_SendSize,
    Slot_SendData,
    Slot_SendFile,
    Slot_Close,
    Slot_Count
};

// A callback slot: read without the lock to skip empty slots cheaply, called under its recursive lock so that a
// setter that returned knows the former function is no longer running elsewhere.
struct CallbackSlot {
    std::atomic<void *> user{nullptr};
    std::atomic<void *> function{nullptr};
    std::recursive_mutex lock;
};

// The record one direction reuses for every step of its loop. Its data area belongs to the loop: made by the loop's
// first step and grown between steps, so a socket that never moves data (most a flood opens) never has one.
struct SocketRecord {
    IOWorkerRecord record; // first: the worker hands this back
    AsyncSocket *owner;
    int32_t length;   // bytes asked for (receive) or placed (send)
    int32_t done;     // bytes sent so far by the operation in flight
    int32_t capacity; // size of the data area
    uint8_t *data;    // the data area (owned by the receive and send records; null until needed)
    bool filled;      // the last receive filled the whole area
    // The last receive took less than it asked for, so the system had no more: the next one waits for readiness
    // before it asks (a request's answer comes before the peer's next request), saving a call that would block.
    bool drained;
    // A stretch of a file the send operation sends after its bytes: the descriptor (owned; -1 when none), where the
    // rest begins, how much is left and how much went.
    int file;
    int64_t fileOffset;
    int64_t fileLeft;
    int64_t fileSent;
};

struct ProtocolKind {
    int32_t kind;
    int type;
    int protocol;
};

constexpr ProtocolKind kProtocolKinds[] = {
    {ASYNCSOCKET_TCP, SOCK_STREAM, IPPROTO_TCP},
    {ASYNCSOCKET_UDP, SOCK_DGRAM, IPPROTO_UDP},
    {ASYNCSOCKET_GGP, SOCK_DGRAM, 3},
    {ASYNCSOCKET_ICMP, SOCK_DGRAM, IPPROTO_ICMP},
    {ASYNCSOCKET_DGRAM5, SOCK_DGRAM, 0},
    {ASYNCSOCKET_DGRAM6, SOCK_DGRAM, 0},
    {ASYNCSOCKET_RAW, SOCK_RAW, 0},
};

struct ModuleState {
    std::atomic<int32_t> pending{0};
    std::atomic<bool> initialized{false};
};

ModuleState g_async_socket;

// The socket whose receive callback this loop thread is running. A loop that the callback starts on the same socket
// (an answer to what was received) runs next on this thread, right after the callback's own step, instead of waking
// another loop for it.
thread_local AsyncSocket *t_receiving = nullptr;

} // namespace

struct AsyncSocket {
    Class header;
    std::atomic<int> socket{-1};
    // Held shared while an owner call hands the descriptor to the system, exclusively while it is closed: the number
    // is free for the next accepted socket once closed, and a call that read it before must not reach that socket.
    std::shared_mutex descriptorLock;
    std::atomic<int> accept_socket_{-1};
    int32_t kind = 0;
    std::atomic<int32_t> lastError{0};
    uint32_t address = 0;
    int32_t port = 0;
    std::atomic<int32_t> acceptActive{0};
    // Set by AsyncSocket_PauseAccept, cleared by AsyncSocket_Accept: the accept loop stops after the socket at hand.
    std::atomic<bool> acceptPaused{false};
    std::atomic<int32_t> receiveActive{0};
    std::atomic<int32_t> sendActive{0};
    // Set by the owner's start calls before they try to start a loop; a loop that stops looks at them afterwards, so
    // that a start arriving while the loop was stopping is not lost.
    std::atomic<bool> receiveWanted{false};
    std::atomic<bool> sendWanted{false};
    std::atomic<int32_t> open{0};
    std::atomic<int32_t> connected{0};
    CallbackSlot slots[Slot_Count];
    IOWorkerChannel *channel = nullptr;
    SocketRecord receiveRecord{};
    SocketRecord sendRecord{};
    SocketRecord acceptRecord{};
    uint8_t acceptArea[kAcceptAreaSize];
};

namespace {

AsyncSocket *Checked(AsyncSocket *socket) {
    CHECK_POINTER(socket);
    CHECK_TAG(socket, ASYNCSOCKET_CLASS_ID, Class_GetClassId(socket));
    return socket;
}

// Gives a loop's record a data area of at least `wanted` bytes (a power of two from kFirstAreaSize, at most
// ASYNCSOCKET_BUFFER_SIZE) that begins with the first `kept` bytes of the former one; called by the loop's own steps
// only, never while an operation uses the area.
void ReserveArea(SocketRecord *record, int32_t wanted, int32_t kept = 0) {
    if (record->capacity >= wanted || record->capacity >= ASYNCSOCKET_BUFFER_SIZE)
        return;
    int32_t size = kFirstAreaSize;
    while (size < wanted && size < ASYNCSOCKET_BUFFER_SIZE)
        size *= 2;
    uint8_t *area = new uint8_t[static_cast<size_t>(size)];
    if (kept > 0)
        memcpy(area, record->data, static_cast<size_t>(kept));
    delete[] record->data;
    record->data = area;
    record->capacity = size;
}

uint32_t SocketError(int err) {
    // A send to a peer that is gone: the connection was reset, not a local pipe.
    if (err == EPIPE)
        return PlatformError_SocketConnectionReset;
    return Platform_MapErrnoEx(err, PlatformErrnoContext_Socket, nullptr);
}

template <typename Function, typename Result, typename... Args>
bool Fire(AsyncSocket *socket, SlotIndex index, Result *result, Args... args) {
    CallbackSlot &slot = socket->slots[index];
    if (slot.function.load() == nullptr)
        return false;
    std::lock_guard guard(slot.lock);
    void *function = slot.function.load();
    if (function == nullptr)
        return false;
    auto call = reinterpret_cast<Function>(function);
    if constexpr (std::is_void_v<Result>)
        call(socket, slot.user.load(), args...);
    else
        *result = call(socket, slot.user.load(), args...);
    return true;
}

void SetSlot(AsyncSocket *socket, SlotIndex index, void *user, void *function) {
    CallbackSlot &slot = Checked(socket)->slots[index];
    std::lock_guard guard(slot.lock);
    slot.user.store(function != nullptr ? user : nullptr);
    slot.function.store(function);
}

// Takes the descriptor away from the socket and closes it; false when it had none.
bool CloseDescriptor(AsyncSocket *socket) {
    std::unique_lock guard(socket->descriptorLock);
    const int fd = socket->socket.exchange(-1);
    if (fd < 0)
        return false;
    // Out of the reactor before the number can be reused: waiting operations complete as cancelled.
    IOWorker_Dissociate(socket->channel);
    close(fd);
    return true;
}

// Runs the system call on the socket's descriptor while no close can take the number away; its result, with errno
// kept in *error (EBADF when the socket has no descriptor).
template <typename Call> int WithDescriptor(AsyncSocket *socket, int *error, Call call) {
    std::shared_lock guard(socket->descriptorLock);
    const int fd = socket->socket.load();
    if (fd < 0) {
        *error = EBADF;
        return -1;
    }
    const int result = call(fd);
    *error = result < 0 ? errno : 0;
    return result;
}

// Closes the file stretch a send record still holds.
void DropFile(SocketRecord *record) {
    if (record->file >= 0)
        close(record->file);
    record->file = -1;
    record->fileLeft = 0;
}

void Delete(void **object) {
    AsyncSocket *socket = Checked(static_cast<AsyncSocket *>(*object));
    CloseDescriptor(socket);
    int acceptFd = socket->accept_socket_.exchange(-1);
    if (acceptFd >= 0)
        close(acceptFd);
    IOWorker_ReleaseChannel(&socket->channel);
    delete[] socket->receiveRecord.data;
    delete[] socket->sendRecord.data;
    DropFile(&socket->sendRecord);
    socket->~AsyncSocket();
    MEMORY_FREE(socket);
    *object = nullptr;
}

void DropReference(AsyncSocket *socket) {
    Class_Release(&socket);
}

// Every posted step and every operation in flight holds one reference and one pending count.
void Hold(AsyncSocket *socket) {
    Class_AddRef(socket);
    g_async_socket.pending.fetch_add(1);
}

// The count drops last, so that the module's stop returns only after a final release has freed the object.
void Unhold(AsyncSocket *socket) {
    DropReference(socket);
    g_async_socket.pending.fetch_sub(1);
}

// Owner calls post to the queue for any loop; the steps' own posts are their last act and run next on their loop, as
// do the starts made from a receive callback, which is the last act of its step but for that step's own post.
void PostStep(AsyncSocket *socket, SocketRecord *record, IOWorkerRoutine step, bool fromStep) {
    Hold(socket);
    record->record.Routine = step;
    if (fromStep)
        IOWorker_PostNext(socket, &record->record, 0, 0);
    else
        IOWorker_Post(socket, &record->record);
}

void Issue(AsyncSocket *socket, SocketRecord *record, IOWorkerRoutine completed, IOWorkerDirection direction,
           IOWorkerAttempt attempt) {
    Hold(socket);
    record->record.Routine = completed;
    IOWorker_Submit(socket->channel, direction, &record->record, attempt);
}

// The error rule: a real failure on an open socket closes it, keeping the first error; benign errors change nothing.
bool ApplyErrorRule(AsyncSocket *socket, uint32_t error) {
    if (socket->open.load() == 0)
        return false;
    switch (error) {
    case 0:
    case PlatformError_OperationAborted:
    case PlatformError_IoPending:
    case PlatformError_SocketInterrupted:
    case PlatformError_SocketWouldBlock:
    case PlatformError_SocketShutDown:
        return false;
    default:
        break;
    }
    int32_t none = 0;
    socket->lastError.compare_exchange_strong(none, static_cast<int32_t>(error));
    AsyncSocket_Close(socket);
    return true;
}

bool ApplyLastErrorRule(AsyncSocket *socket, int err) {
    Platform_SetLastError(SocketError(err));
    return ApplyErrorRule(socket, Platform_GetLastError());
}

// Stops a loop; a start that the owner asked for meanwhile starts it again at once.
void StopLoop(AsyncSocket *socket, std::atomic<int32_t> &active, std::atomic<bool> &wanted, SocketRecord *record,
              IOWorkerRoutine step) {
    active.store(0);
    if (!wanted.load() || socket->connected.load() == 0)
        return;
    int32_t idle = 0;
    if (active.compare_exchange_strong(idle, 1))
        PostStep(socket, record, step, true);
}

// Accept loop ---------------------------------------------------------------------------------------------------

void StartAcceptStep(void *key, IOWorkerRecord *record);

bool AcceptAttempt(int fd, IOWorkerRecord *record) {
    SocketRecord *self = reinterpret_cast<SocketRecord *>(record);
    AsyncSocket *socket = self->owner;
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        int accepted = accept4(fd, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (accepted >= 0) {
            const size_t kept = length < sizeof socket->acceptArea ? length : sizeof socket->acceptArea;
            memcpy(socket->acceptArea, &peer, kept);
            socket->accept_socket_.store(accepted);
            record->Overlapped.Transferred = static_cast<uint32_t>(length);
            record->Overlapped.Error = 0;
            return true;
        }
        // A connection that the peer reset before it was taken is skipped, as the system would never show it.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        record->Overlapped.Error = SocketError(errno);
        record->Overlapped.Transferred = 0;
        return true;
    }
}

// Hands a freshly accepted connection to the owner; false when it failed on the way.
bool DeliverAccepted(AsyncSocket *listener, AsyncSocket *accepted, uint32_t addressLength) {
    if (addressLength < sizeof(sockaddr_in)) {
        LOG_DEBUG("Failed to acquire remote address (%lu)", static_cast<unsigned long>(Platform_GetLastError()));
        return false;
    }
    sockaddr_in peer{};
    memcpy(&peer, listener->acceptArea, sizeof peer);
    accepted->address = peer.sin_addr.s_addr;
    accepted->port = ntohs(peer.sin_port);
    if (accepted->port == 0)
        return false;
    if (!IOWorker_AssociateSocket(accepted->channel, accepted->socket.load())) {
        ApplyErrorRule(accepted, Platform_GetLastError());
        return false;
    }
    bool kept = true;
    Fire<AsyncSocketAcceptCallback>(listener, Slot_Accept, &kept, accepted);
    // A refused connection is ended here, so its owner's close callback (if it set one) tells it so.
    if (!kept)
        ApplyErrorRule(accepted, PlatformError_SocketConnectionAborted);
    return true;
}

void AcceptCompleted(void *key, IOWorkerRecord *record) {
    AsyncSocket *listener = static_cast<AsyncSocket *>(key);
    const uint32_t error = record->Overlapped.Error;
    const uint32_t addressLength = record->Overlapped.Transferred;
    const int fd = listener->accept_socket_.exchange(-1);
    bool succeeded = false;
    if (error == 0 && fd >= 0 && listener->open.load() != 0) {
        // Made with the module's creation reference; the owner takes its own in the accept callback.
        AsyncSocket *accepted = AsyncSocket_Create();
        accepted->socket.store(fd);
        accepted->kind = listener->kind;
        accepted->open.store(1);
        accepted->connected.store(1);
        succeeded = DeliverAccepted(listener, accepted, addressLength);
        if (!succeeded)
            ApplyErrorRule(accepted, Platform_GetLastError());
        AsyncSocket_Release(&accepted);
    } else if (fd >= 0) {
        close(fd);
    }
    const auto goOn = [listener, succeeded] {
        return succeeded && listener->open.load() != 0 && !listener->acceptPaused.load();
    };
    if (goOn()) {
        PostStep(listener, reinterpret_cast<SocketRecord *>(record), StartAcceptStep, true);
    } else {
        listener->acceptActive.store(0);
        // An AsyncSocket_Accept that ended the pause while the loop was stopping found it still active: the loop
        // goes on here instead.
        int32_t idle = 0;
        if (goOn() && listener->acceptActive.compare_exchange_strong(idle, 1))
            PostStep(listener, reinterpret_cast<SocketRecord *>(record), StartAcceptStep, true);
    }
    Unhold(listener);
}

void StartAcceptStep(void *key, IOWorkerRecord *record) {
    AsyncSocket *socket = static_cast<AsyncSocket *>(key);
    if (socket->accept_socket_.load() != -1)
        FATAL("Assertion failed (%s) Already accepting socket", "self->accept_socket_ == INVALID_SOCKET");
    if (socket->open.load() == 0)
        socket->acceptActive.store(0);
    else
        Issue(socket, reinterpret_cast<SocketRecord *>(record), AcceptCompleted, IOWorkerDirection_Read, AcceptAttempt);
    Unhold(socket);
}

// Receive loop --------------------------------------------------------------------------------------------------

void StartReceiveStep(void *key, IOWorkerRecord *record);

bool ReceiveAttempt(int fd, IOWorkerRecord *record) {
    SocketRecord *self = reinterpret_cast<SocketRecord *>(record);
    // A receive that emptied the socket saves the call that would only say so: bytes that come later are reported by
    // the reactor, and those whose report found no receive waiting make the worker call again.
    if (self->drained) {
        self->drained = false;
        return false;
    }
    for (;;) {
        ssize_t got = recv(fd, self->data, static_cast<size_t>(self->length), MSG_DONTWAIT);
        if (got >= 0) {
            record->Overlapped.Transferred = static_cast<uint32_t>(got);
            record->Overlapped.Error = 0;
            return true;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        record->Overlapped.Error = SocketError(errno);
        record->Overlapped.Transferred = 0;
        return true;
    }
}

void StopReceiving(AsyncSocket *socket, SocketRecord *record) {
    StopLoop(socket, socket->receiveActive, socket->receiveWanted, record, StartReceiveStep);
}

void ReceiveCompleted(void *key, IOWorkerRecord *record) {
    AsyncSocket *socket = static_cast<AsyncSocket *>(key);
    SocketRecord *self = reinterpret_cast<SocketRecord *>(record);
    const uint32_t error = record->Overlapped.Error;
    const int32_t count = static_cast<int32_t>(record->Overlapped.Transferred);
    if (socket->connected.load() == 0) {
        StopReceiving(socket, self);
    } else if (error != 0) {
        ApplyErrorRule(socket, error);
        StopReceiving(socket, self);
    } else if (count == 0) {
        AsyncSocket_Close(socket); // the peer closed its side
        StopReceiving(socket, self);
    } else {
        t_receiving = socket;
        Fire<AsyncSocketReceiveCallback>(socket, Slot_Receive, static_cast<void *>(nullptr),
                                         static_cast<const uint8_t *>(self->data), count);
        t_receiving = nullptr;
        self->filled = count == self->capacity;
        self->drained = count < self->length;
        PostStep(socket, self, StartReceiveStep, true);
    }
    Unhold(socket);
}

void StartReceiveStep(void *key, IOWorkerRecord *record) {
    AsyncSocket *socket = static_cast<AsyncSocket *>(key);
    SocketRecord *self = reinterpret_cast<SocketRecord *>(record);
    socket->receiveWanted.store(false);
    int32_t space = 0;
    if (socket->connected.load() != 0)
        Fire<AsyncSocketReceiveSpaceCallback>(socket, Slot_ReceiveSpace, &space);
    if (space <= 0) {
        StopReceiving(socket, self);
    } else {
        // A request fits the first area; a peer that filled it is sending more, and gets a larger one.
        ReserveArea(self, self->filled ? self->capacity * 2 : kFirstAreaSize);
        self->filled = false;
        self->length = space < self->capacity ? space : self->capacity;
        Issue(socket, self, ReceiveCompleted, IOWorkerDirection_Read, ReceiveAttempt);
    }
    Unhold(socket);
}

// Send loop -----------------------------------------------------------------------------------------------------

void StartSendStep(void *key, IOWorkerRecord *record);

// sendfile has no MSG_NOSIGNAL: a send to a peer that is gone raises SIGPIPE at the calling thread, which must not end
// the program whatever it made of the signal. The loops' threads hold the signal back, and a send that failed so
// takes its signal out again.
void HoldBackBrokenPipe() {
    thread_local bool held = false;
    if (held)
        return;
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
    held = true;
}

void TakeBrokenPipe() {
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    const timespec none{};
    while (sigtimedwait(&brokenPipe, nullptr, &none) == SIGPIPE) {
    }
}

// Sends every placed byte, then the file stretch: the owner counts them as sent, so a partial send keeps waiting for
// room.
bool SendAttempt(int fd, IOWorkerRecord *record) {
    SocketRecord *self = reinterpret_cast<SocketRecord *>(record);
    uint32_t error = 0;
    for (;;) {
        ssize_t sent = 0;
        if (self->done < self->length) {
            // With a file to follow the bytes are held back, so that a short head and its body leave together.
            const int more = self->file >= 0 && self->fileLeft > 0 ? MSG_MORE : 0;
            sent = send(fd, self->data + self->done, static_cast<size_t>(self->length - self->done),
                        MSG_DONTWAIT | MSG_NOSIGNAL | more);
            if (sent >= 0) {
                self->done += static_cast<int32_t>(sent);
                continue;
            }
        } else if (self->fileLeft > 0) {
            off_t offset = self->fileOffset;
            const int64_t most = std::min<int64_t>(self->fileLeft, int64_t{1} << 30);
            HoldBackBrokenPipe();
            sent = sendfile(fd, self->file, &offset, static_cast<size_t>(most));
            if (sent < 0 && errno == EPIPE) {
                TakeBrokenPipe();
                errno = EPIPE;
            }
            if (sent > 0) {
                self->fileOffset += sent;
                self->fileLeft -= sent;
                self->fileSent += sent;
                continue;
            }
            if (sent == 0) {
                // The file ended before the stretch did: what the peer was promised cannot be sent.
                error = PlatformError_SocketConnectionAborted;
                break;
            }
        } else {
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        error = SocketError(errno);
        break;
    }
    record->Overlapped.Error = error;
    const int64_t moved = self->done + self->fileSent;
    record->Overlapped.Transferred =
        static_cast<uint32_t>(std::min<int64_t>(moved, std::numeric_limits<uint32_t>::max()));
    return true;
}

void StopSending(AsyncSocket *socket, SocketRecord *record) {
    StopLoop(socket, socket->sendActive, socket->sendWanted, record, StartSendStep);
}

void SendCompleted(void *key, IOWorkerRecord *record) {
    AsyncSocket *socket = static_cast<AsyncSocket *>(key);
    SocketRecord *self = reinterpret_cast<SocketRecord *>(record);
    const uint32_t error = record->Overlapped.Error;
    // The operation is over (sent, failed or cancelled): the file goes with it.
    DropFile(self);
    if (socket->connected.load() == 0) {
        StopSending(socket, self);
    } else if (error != 0) {
        ApplyErrorRule(socket, error);
        StopSending(socket, self);
    } else if (record->Overlapped.Transferred == 0) {
        StopSending(socket, self);
    } else {
        PostStep(socket, self, StartSendStep, true);
    }
    Unhold(socket);
}

// Asks the owner for a file stretch; the record takes its descriptor.
void TakeFile(AsyncSocket *socket, SocketRecord *self) {
    bool given = false;
    int file = -1;
    int64_t offset = 0;
    int64_t length = 0;
    Fire<AsyncSocketSendFileCallback>(socket, Slot_SendFile, &given, &file, &offset, &length);
    if (!given || file < 0)
        return;
    self->file = file;
    self->fileOffset = offset;
    self->fileLeft = length;
    if (length <= 0)
        DropFile(self);
}

// Reads a short file stretch into the area behind the placed bytes. What is not read (a file that ends short of the
// stretch, a read error) stays for sendfile, which tells of it as it does for any stretch.
void CopyShortFile(SocketRecord *self) {
    if (self->file < 0 || self->fileLeft <= 0 || self->fileLeft > kCopiedFileMost)
        return;
    ReserveArea(self, self->length + static_cast<int32_t>(self->fileLeft), self->length);
    if (self->capacity - self->length < self->fileLeft)
        return;
    ssize_t got;
    do {
        got = pread(self->file, self->data + self->length, static_cast<size_t>(self->fileLeft), self->fileOffset);
    } while (got < 0 && errno == EINTR);
    if (got <= 0)
        return;
    self->length += static_cast<int32_t>(got);
    self->fileOffset += got;
    self->fileLeft -= got;
    if (self->fileLeft == 0)
        DropFile(self);
}

void StartSendStep(void *key, IOWorkerRecord *record) {
    AsyncSocket *socket = static_cast<AsyncSocket *>(key);
    SocketRecord *self = reinterpret_cast<SocketRecord *>(record);
    socket->sendWanted.store(false);
    int32_t ready = 0;
    int32_t placed = 0;
    if (socket->connected.load() != 0)
        Fire<AsyncSocketSendSizeCallback>(socket, Slot_SendSize, &ready);
    if (ready > 0)
        ReserveArea(self, ready);
    const int32_t most = ready < self->capacity ? ready : self->capacity;
    if (most > 0)
        Fire<AsyncSocketSendDataCallback>(socket, Slot_SendData, &placed, self->data, most);
    self->length = placed <= 0 ? 0 : placed < most ? placed : most;
    // A file stretch may follow once no queued byte is left behind.
    if (socket->connected.load() != 0 && (ready <= 0 || placed >= ready)) {
        TakeFile(socket, self);
        CopyShortFile(self);
    }
    if (self->length <= 0 && self->file < 0) {
        StopSending(socket, self);
    } else {
        self->done = 0;
        self->fileSent = 0;
        Issue(socket, self, SendCompleted, IOWorkerDirection_Write, SendAttempt);
    }
    Unhold(socket);
}

void InitRecord(AsyncSocket *socket, SocketRecord *record, uint8_t *area, int32_t capacity) {
    record->owner = socket;
    record->data = area;
    record->capacity = capacity;
    record->file = -1;
}

bool StartLoop(AsyncSocket *socket, std::atomic<int32_t> &active, std::atomic<bool> &wanted, SocketRecord *record,
               IOWorkerRoutine step) {
    if (socket->open.load() == 0 || socket->connected.load() == 0 || socket->socket.load() < 0)
        return true;
    wanted.store(true);
    int32_t idle = 0;
    if (active.compare_exchange_strong(idle, 1))
        PostStep(socket, record, step, t_receiving == socket);
    return true;
}

} // namespace

bool AsyncSocket_Initialize() {
    CHECK_ASSERT(!g_async_socket.initialized, "AsyncSocket already initialized");
    g_async_socket.initialized.store(true);
    return true;
}

bool AsyncSocket_Shutdown() {
    if (!g_async_socket.initialized.load())
        return true;
    while (g_async_socket.pending.load() > 0)
        Platform_Yield();
    g_async_socket.pending.store(0);
    g_async_socket.initialized.store(false);
    return true;
}

int32_t AsyncSocket_GetPendingCount() {
    return g_async_socket.pending.load();
}

AsyncSocket *AsyncSocket_Create() {
    void *block = MEMORY_ALLOC(sizeof(AsyncSocket), 0);
    AsyncSocket *socket = new (block) AsyncSocket;
    Class_Construct(socket, ASYNCSOCKET_CLASS_ID, Delete);
    socket->channel = IOWorker_CreateChannel(socket);
    InitRecord(socket, &socket->receiveRecord, nullptr, 0);
    InitRecord(socket, &socket->sendRecord, nullptr, 0);
    InitRecord(socket, &socket->acceptRecord, socket->acceptArea, 0);
    return socket;
}

AsyncSocket *AsyncSocket_AddRef(AsyncSocket *socket) {
    return static_cast<AsyncSocket *>(Class_AddRef(Checked(socket)));
}

bool AsyncSocket_Release(AsyncSocket **socket) {
    CHECK_POINTER(socket);
    Checked(*socket);
    return Class_Release(socket) == 0;
}

bool AsyncSocket_Open(AsyncSocket *socket, int32_t kind) {
    Checked(socket);
    CHECK_ASSERT(!AsyncSocket_IsOpen(socket), "Attempted to open an in-use socket");
    socket->lastError.store(0);
    const ProtocolKind *found = nullptr;
    for (const ProtocolKind &row : kProtocolKinds)
        if (row.kind == kind)
            found = &row;
    if (found == nullptr) {
        LOG_DEBUG("Unknown socket protocol '%d'", kind);
        socket->lastError.store(static_cast<int32_t>(PlatformError_SocketTypeNotSupported));
        return false;
    }
    int fd = ::socket(AF_INET, found->type | SOCK_NONBLOCK | SOCK_CLOEXEC, found->protocol);
    if (fd < 0) {
        socket->lastError.store(static_cast<int32_t>(SocketError(errno)));
        return false;
    }
    socket->kind = kind;
    {
        std::unique_lock guard(socket->descriptorLock);
        socket->socket.store(fd);
    }
    socket->open.store(1);
    return true;
}

bool AsyncSocket_Bind(AsyncSocket *socket, const uint32_t *address, int32_t port) {
    Checked(socket);
    CHECK_POINTER(address);
    socket->lastError.store(0);
    if (!AsyncSocket_IsOpen(socket))
        return false;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = *address;
    local.sin_port = htons(static_cast<uint16_t>(port));
    int error = 0;
    if (WithDescriptor(socket, &error, [&local](int fd) {
            return bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local);
        }) != 0) {
        ApplyLastErrorRule(socket, error);
        return false;
    }
    socket->address = *address;
    socket->port = port;
    return true;
}

bool AsyncSocket_Listen(AsyncSocket *socket, int32_t backlog) {
    Checked(socket);
    socket->lastError.store(0);
    if (!AsyncSocket_IsOpen(socket))
        return false;
    int error = 0;
    bool associated = false;
    if (WithDescriptor(socket, &error, [socket, backlog, &associated](int fd) {
            if (listen(fd, backlog) != 0)
                return -1;
            associated = IOWorker_AssociateSocket(socket->channel, fd);
            return 0;
        }) != 0) {
        ApplyLastErrorRule(socket, error);
        return false;
    }
    if (!associated) {
        ApplyErrorRule(socket, Platform_GetLastError());
        return false;
    }
    return true;
}

bool AsyncSocket_Accept(AsyncSocket *socket) {
    Checked(socket);
    if (!AsyncSocket_IsOpen(socket))
        return false;
    socket->acceptPaused.store(false);
    int32_t idle = 0;
    if (socket->acceptActive.compare_exchange_strong(idle, 1))
        PostStep(socket, &socket->acceptRecord, StartAcceptStep, false);
    return true;
}

void AsyncSocket_PauseAccept(AsyncSocket *socket) {
    Checked(socket)->acceptPaused.store(true);
}

bool AsyncSocket_StartReceive(AsyncSocket *socket) {
    Checked(socket);
    return StartLoop(socket, socket->receiveActive, socket->receiveWanted, &socket->receiveRecord, StartReceiveStep);
}

bool AsyncSocket_StartSend(AsyncSocket *socket) {
    Checked(socket);
    return StartLoop(socket, socket->sendActive, socket->sendWanted, &socket->sendRecord, StartSendStep);
}

void AsyncSocket_SetPrompt(AsyncSocket *socket, bool prompt) {
    IOWorker_SetChannelPrompt(Checked(socket)->channel, prompt);
}

bool AsyncSocket_Close(AsyncSocket *socket) {
    Checked(socket);
    if (socket->open.exchange(0) == 0)
        return true;
    socket->connected.store(0);
    CloseDescriptor(socket);
    int acceptFd = socket->accept_socket_.exchange(-1);
    if (acceptFd >= 0)
        close(acceptFd);
    Fire<AsyncSocketCloseCallback>(socket, Slot_Close, static_cast<void *>(nullptr));
    return true;
}

bool AsyncSocket_ShutdownDirection(AsyncSocket *socket, int32_t how) {
    Checked(socket);
    if (!AsyncSocket_IsOpen(socket))
        return false;
    const int direction = how == ASYNCSOCKET_SHUT_RECEIVE ? SHUT_RD
                          : how == ASYNCSOCKET_SHUT_SEND  ? SHUT_WR
                                                          : SHUT_RDWR;
    int error = 0;
    if (WithDescriptor(socket, &error, [direction](int fd) { return shutdown(fd, direction); }) != 0) {
        ApplyLastErrorRule(socket, error);
        return false;
    }
    return true;
}

bool AsyncSocket_SetOption(AsyncSocket *socket, int32_t level, int32_t option, const void *value, int32_t length) {
    Checked(socket);
    if (!AsyncSocket_IsOpen(socket))
        return false;
    int error = 0;
    if (WithDescriptor(socket, &error, [=](int fd) {
            return setsockopt(fd, level, option, value, static_cast<socklen_t>(length));
        }) != 0) {
        ApplyLastErrorRule(socket, error);
        return false;
    }
    socket->lastError.store(0);
    return true;
}

bool AsyncSocket_GetOption(AsyncSocket *socket, int32_t level, int32_t option, void *value, int32_t *length) {
    Checked(socket);
    CHECK_POINTER(length);
    socklen_t size = static_cast<socklen_t>(*length);
    int error = 0;
    if (WithDescriptor(socket, &error, [&](int fd) { return getsockopt(fd, level, option, value, &size); }) != 0) {
        Platform_SetLastError(SocketError(error));
        return false;
    }
    *length = static_cast<int32_t>(size);
    return true;
}

bool AsyncSocket_SetLinger(AsyncSocket *socket, bool on, int32_t seconds) {
    linger value{};
    value.l_onoff = on ? 1 : 0;
    value.l_linger = static_cast<uint16_t>(seconds);
    return AsyncSocket_SetOption(socket, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

bool AsyncSocket_SetNagle(AsyncSocket *socket, bool on) {
    int noDelay = on ? 0 : 1;
    return AsyncSocket_SetOption(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
}

bool AsyncSocket_SetReuseAddress(AsyncSocket *socket) {
    const int reuse = 1;
    return AsyncSocket_SetOption(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
}

void AsyncSocket_SetAcceptCallback(AsyncSocket *socket, void *user, AsyncSocketAcceptCallback function) {
    SetSlot(socket, Slot_Accept, user, reinterpret_cast<void *>(function));
}

void AsyncSocket_SetReceiveSpaceCallback(AsyncSocket *socket, void *user, AsyncSocketReceiveSpaceCallback function) {
    SetSlot(socket, Slot_ReceiveSpace, user, reinterpret_cast<void *>(function));
}

void AsyncSocket_SetReceiveCallback(AsyncSocket *socket, void *user, AsyncSocketReceiveCallback function) {
    SetSlot(socket, Slot_Receive, user, reinterpret_cast<void *>(function));
}

void AsyncSocket_SetSendSizeCallback(AsyncSocket *socket, void *user, AsyncSocketSendSizeCallback function) {
    SetSlot(socket, Slot_SendSize, user, reinterpret_cast<void *>(function));
}

void AsyncSocket_SetSendDataCallback(AsyncSocket *socket, void *user, AsyncSocketSendDataCallback function) {
    SetSlot(socket, Slot_SendData, user, reinterpret_cast<void *>(function));
}

void AsyncSocket_SetSendFileCallback(AsyncSocket *socket, void *user, AsyncSocketSendFileCallback function) {
    SetSlot(socket, Slot_SendFile, user, reinterpret_cast<void *>(function));
}

void AsyncSocket_SetCloseCallback(AsyncSocket *socket, void *user, AsyncSocketCloseCallback function) {
    SetSlot(socket, Slot_Close, user, reinterpret_cast<void *>(function));
}

bool AsyncSocket_GetLocalAddress(AsyncSocket *socket, uint32_t *address, int32_t *port) {
    Checked(socket);
    CHECK_POINTER(address);
    CHECK_POINTER(port);
    socket->lastError.store(0);
    *address = 0;
    *port = 0;
    if (!AsyncSocket_IsOpen(socket))
        return false;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    int error = 0;
    if (WithDescriptor(socket, &error,
                       [&](int fd) { return getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length); }) != 0 ||
        local.sin_family != AF_INET)
        return false;
    *address = local.sin_addr.s_addr;
    *port = ntohs(local.sin_port);
    return true;
}

bool AsyncSocket_GetRemoteAddress(AsyncSocket *socket, uint32_t *address, int32_t *port) {
    Checked(socket);
    CHECK_POINTER(address);
    CHECK_POINTER(port);
    if (!AsyncSocket_IsOpen(socket))
        return false;
    *address = socket->address;
    *port = socket->port;
    return true;
}

bool AsyncSocket_IsOpen(AsyncSocket *socket) {
    Checked(socket);
    return socket->open.load() != 0 && socket->socket.load() >= 0;
}

bool AsyncSocket_IsConnected(AsyncSocket *socket) {
    return Checked(socket)->connected.load() != 0 && AsyncSocket_IsOpen(socket);
}

bool AsyncSocket_IsSending(AsyncSocket *socket) {
    return Checked(socket)->sendActive.load() != 0;
}

int32_t AsyncSocket_GetLastError(AsyncSocket *socket) {
    return Checked(socket)->lastError.load();
}

bool AsyncSocket_ClearError(AsyncSocket *socket) {
    Checked(socket)->lastError.store(0);
    return true;
}
