// Single-instance tracking on a file lock and a local socket in the user's private pipe folder. The lock goes with
// its holder's descriptor, so a holder that is killed frees the name at once; a socket left behind by it is replaced
// by the next holder. The listener thread reads one message at a time, has the main thread's queue run the receiver
// and answers once that returned.
#include "core/apptrack.h"

#include "core/check.h"
#include "core/clocks.h"
#include "core/eventqueue.h"
#include "core/folders.h"
#include "core/linux/errno_internal.h"
#include "core/log.h"
#include "core/platform-error.h"
#include "core/platform.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

struct AppTrack {
    std::string name;
    AppTrackReceiver *receiver = nullptr;
    uint32_t answerTimeoutMs = APPTRACK_ANSWER_TIMEOUT_MS;
    int lockFd = -1; // held while this tracker owns the name
    std::string lockPath;

    // The listener, while registered.
    int listenFd = -1;
    int stopFd = -1;
    std::string socketPath;
    EventQueue *queue = nullptr;
    std::thread listener;

    // The message being handed to the main thread.
    std::mutex mutex;
    std::condition_variable changed;
    bool stopping = false;
    bool delivered = false;
    std::vector<uint8_t> message;
};

namespace {

constexpr size_t kLengthBytes = 4;
// A peer that stalls in the middle of a message is dropped after this long.
constexpr int kReadTimeoutMs = 20000;

AppTrack *Checked(AppTrack *track) {
    CHECK_POINTER(track);
    return track;
}

// The name as one file name of its own: bytes outside [A-Za-z0-9_-] and a leading '.' are written as %XX (the
// escape itself too), so that no name reaches another folder or file; a name too long for a socket path becomes a
// hash of itself.
std::string FileNameFor(const std::string &name, size_t room) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string safe;
    for (size_t i = 0; i < name.size(); i++) {
        const unsigned char c = (unsigned char)name[i];
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-' || (c == '.' && i > 0);
        if (plain) {
            safe += (char)c;
        } else {
            safe += '%';
            safe += kHex[c >> 4];
            safe += kHex[c & 15];
        }
    }
    if (safe.size() <= room)
        return safe;
    uint64_t hash = 14695981039346656037ull; // FNV-1a
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    std::string hashed = "%H";
    for (int shift = 60; shift >= 0; shift -= 4)
        hashed += kHex[(hash >> shift) & 15];
    return hashed;
}

// The lock and socket paths of a name; false (last error set) when the pipe folder is missing or too long.
bool PathsFor(const std::string &name, std::string *lockPath, std::string *socketPath) {
    const std::string folder = Platform_GetPipePath();
    if (folder.empty())
        return false;
    constexpr size_t kSocketRoom = sizeof(sockaddr_un{}.sun_path) - 1;
    const std::string kSuffix = ".sock";
    if (folder.size() + kSuffix.size() + 18 > kSocketRoom) {
        Platform_SetLastError(PlatformError_NameTooLong);
        return false;
    }
    const std::string base = folder + FileNameFor(name, kSocketRoom - folder.size() - kSuffix.size());
    *lockPath = base + ".lock";
    *socketPath = base + kSuffix;
    return true;
}

bool MakeAddress(const std::string &path, sockaddr_un *address) {
    *address = sockaddr_un{};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path)
        return false;
    memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool PeerIsThisUser(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == geteuid();
}

int RemainingMs(double deadline) {
    const double left = (deadline - Time_GetSystemMonotonic()) * 1000.0;
    return left <= 0 ? 0 : (int)std::min(left + 1, (double)INT_MAX);
}

// Waits until fd is ready for the events, the deadline passes or the stop descriptor (optional) is signalled.
bool WaitReady(int fd, short events, double deadline, int stopFd) {
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        const int ready = poll(fds, stopFd >= 0 ? 2 : 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || (stopFd >= 0 && fds[1].revents != 0))
            return false;
        return fds[0].revents != 0;
    }
}

bool ReadAll(int fd, void *buffer, size_t count, double deadline, int stopFd) {
    auto *at = static_cast<uint8_t *>(buffer);
    while (count > 0) {
        const ssize_t n = recv(fd, at, count, MSG_DONTWAIT);
        if (n > 0) {
            at += n;
            count -= (size_t)n;
        } else if (n == 0) {
            return false;
        } else if (errno == EAGAIN || errno == EINTR) {
            if (!WaitReady(fd, POLLIN, deadline, stopFd))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

bool WriteAll(int fd, const void *buffer, size_t count, double deadline) {
    const auto *at = static_cast<const uint8_t *>(buffer);
    while (count > 0) {
        const ssize_t n = send(fd, at, count, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            at += n;
            count -= (size_t)n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!WaitReady(fd, POLLOUT, deadline, -1))
                return false;
        } else {
            return false;
        }
    }
    return true;
}

// Runs on the main thread: hands the message to the receiver and lets the listener answer.
void DeliverOnMainThread(void *user, void *) {
    auto *track = static_cast<AppTrack *>(user);
    if (track->receiver != nullptr)
        track->receiver->OnAppTrackMessage(track->message.data(), track->message.size());
    std::lock_guard<std::mutex> hold(track->mutex);
    track->delivered = true;
    track->changed.notify_all();
}

// Reads one message, has the main thread deliver it and answers 1; a peer of another user, a message over the limit
// or a stalled peer gets no answer.
void HandleConnection(AppTrack *track, int fd) {
    if (!PeerIsThisUser(fd)) {
        LOG_DEBUG("Single instance message from another user refused (%s)", track->name.c_str());
        return;
    }
    const double deadline = Time_GetSystemMonotonic() + kReadTimeoutMs / 1000.0;
    uint8_t header[kLengthBytes];
    if (!ReadAll(fd, header, sizeof header, deadline, track->stopFd))
        return;
    const uint32_t length = header[0] | (header[1] << 8) | (header[2] << 16) | ((uint32_t)header[3] << 24);
    if (length > APPTRACK_MAX_MESSAGE) {
        LOG_DEBUG("Single instance message too large (%u bytes) (%s)", length, track->name.c_str());
        return;
    }
    std::vector<uint8_t> message(length);
    if (!ReadAll(fd, message.data(), length, deadline, track->stopFd))
        return;
    {
        std::unique_lock<std::mutex> hold(track->mutex);
        if (track->stopping)
            return;
        track->message = std::move(message);
        track->delivered = false;
        EventQueue_Post(track->queue, track, nullptr, 0, DeliverOnMainThread, __FILE__, __LINE__);
        track->changed.wait(hold, [track] { return track->delivered || track->stopping; });
        if (!track->delivered)
            return;
    }
    const uint8_t answer = 1;
    WriteAll(fd, &answer, 1, Time_GetSystemMonotonic() + 1.0);
}

void Listen(AppTrack *track) {
    Platform_SetThreadName("AppTrack");
    for (;;) {
        pollfd fds[2] = {{track->listenFd, POLLIN, 0}, {track->stopFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        const int fd = accept4(track->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        HandleConnection(track, fd);
        close(fd);
    }
}

bool StartListening(AppTrack *track) {
    std::string lockPath;
    if (!PathsFor(track->name, &lockPath, &track->socketPath))
        return false;
    sockaddr_un address;
    if (!MakeAddress(track->socketPath, &address))
        return false;
    // A socket left by a holder that was killed; only the lock's holder comes here.
    unlink(track->socketPath.c_str());
    track->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (track->listenFd < 0 || bind(track->listenFd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(track->listenFd, 8) != 0) {
        Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_Socket, nullptr);
        return false;
    }
    track->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (track->stopFd < 0)
        return false;
    track->queue = EventQueue_AddRef(EventQueue_Resolve(nullptr));
    track->stopping = false;
    track->listener = std::thread(Listen, track);
    return true;
}

void StopListening(AppTrack *track) {
    {
        std::lock_guard<std::mutex> hold(track->mutex);
        track->stopping = true;
    }
    // No message handed over before this point is delivered any more, so the listener may drop it.
    if (track->queue != nullptr)
        EventQueue_RemoveUser(track->queue, track);
    {
        std::lock_guard<std::mutex> hold(track->mutex);
        track->changed.notify_all();
    }
    if (track->stopFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(track->stopFd, &one, sizeof one);
    }
    if (track->listener.joinable())
        track->listener.join();
    if (track->listenFd >= 0) {
        close(track->listenFd);
        unlink(track->socketPath.c_str());
    }
    if (track->stopFd >= 0)
        close(track->stopFd);
    track->listenFd = -1;
    track->stopFd = -1;
    EventQueue_Release(&track->queue);
    track->message.clear();
}

} // namespace

AppTrack *AppTrack_Create(const char *name) {
    CHECK_POINTER(name);
    AppTrack *track = new AppTrack;
    track->name = name;
    return track;
}

void AppTrack_Destroy(AppTrack **track) {
    CHECK_POINTER(track);
    if (*track == nullptr)
        return;
    AppTrack_Unregister(*track);
    delete *track;
    *track = nullptr;
}

void AppTrack_SetReceiver(AppTrack *track, AppTrackReceiver *receiver) {
    Checked(track)->receiver = receiver;
}

void AppTrack_SetAnswerTimeout(AppTrack *track, uint32_t timeoutMs) {
    Checked(track)->answerTimeoutMs = timeoutMs;
}

bool AppTrack_IsFirstInstance(AppTrack *track) {
    Checked(track);
    if (track->lockFd >= 0)
        return true;
    std::string lockPath, socketPath;
    if (track->name.empty() || !PathsFor(track->name, &lockPath, &socketPath)) {
        LOG_DEBUG("Failed to create semaphore (%d)", (int)Platform_GetLastError());
        return false;
    }
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        LOG_DEBUG("Failed to create semaphore (%d)",
                  (int)Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_Path, lockPath.c_str()));
        return false;
    }
    // The lock belongs to this open file description: a second tracker of the name, in this process too, is refused.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    // A holder removes the file as it lets go: a lock taken on the file it removed names nothing any more, and the
    // next try makes the file anew.
    struct stat held {
    }, named{};
    if (fstat(fd, &held) != 0 || stat(lockPath.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
        close(fd);
        return false;
    }
    track->lockFd = fd;
    track->lockPath = lockPath;
    return true;
}

bool AppTrack_Register(AppTrack *track, int32_t timeoutMs) {
    Checked(track);
    const int32_t step = std::max<int32_t>(1, std::min<int32_t>(timeoutMs / 2, 500));
    int32_t remaining = timeoutMs;
    while (!AppTrack_IsFirstInstance(track)) {
        if (remaining <= 0)
            return false;
        Platform_Sleep((uint32_t)step);
        remaining -= step;
        if (remaining <= 0)
            return false;
    }
    if (track->listenFd < 0 && !StartListening(track)) {
        LOG_DEBUG("Unable to listen for other instances (%s) (%d)", track->name.c_str(), (int)Platform_GetLastError());
        StopListening(track);
    }
    return true;
}

bool AppTrack_SendToRunningInstance(AppTrack *track, const void *data, size_t length) {
    Checked(track);
    if (track->name.empty())
        return false;
    CHECK_POINTER(data);
    if (length > APPTRACK_MAX_MESSAGE) {
        LOG_DEBUG("Single instance message too large (%zu bytes) (%s)", length, track->name.c_str());
        return false;
    }
    std::string lockPath, socketPath;
    sockaddr_un address;
    if (!PathsFor(track->name, &lockPath, &socketPath) || !MakeAddress(socketPath, &address))
        return false;
    const double deadline = Time_GetSystemMonotonic() + track->answerTimeoutMs / 1000.0;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    bool answered = false;
    // A holder whose backlog is full refuses for the moment (EAGAIN): try again until the deadline.
    int connected = -1;
    while ((connected = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address)) != 0 &&
           (errno == EAGAIN || errno == EINTR) && RemainingMs(deadline) > 0)
        Platform_Sleep(10);
    if (connected == 0 && PeerIsThisUser(fd)) {
        const uint32_t size = (uint32_t)length;
        const uint8_t header[kLengthBytes] = {(uint8_t)size, (uint8_t)(size >> 8), (uint8_t)(size >> 16),
                                              (uint8_t)(size >> 24)};
        uint8_t answer = 0;
        answered = WriteAll(fd, header, sizeof header, deadline) && WriteAll(fd, data, length, deadline) &&
                   ReadAll(fd, &answer, 1, deadline, -1) && answer != 0;
    }
    close(fd);
    return answered;
}

bool AppTrack_Unregister(AppTrack *track) {
    Checked(track);
    if (track->listener.joinable() || track->listenFd >= 0)
        StopListening(track);
    if (track->lockFd >= 0) {
        // Nothing of the name is left behind: the file goes while it is still locked (a contender that opened it
        // sees that it was removed), and the folder with it once it holds nothing else.
        unlink(track->lockPath.c_str());
        close(track->lockFd);
        track->lockFd = -1;
        rmdir(track->lockPath.substr(0, track->lockPath.rfind('/')).c_str());
    }
    return true;
}
