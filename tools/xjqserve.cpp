// Serves the files of a folder over the local HTTP server on 127.0.0.1 with a port the system picks: GET and HEAD,
// a byte range (several get the whole file), keep-alive, 404, "default.htm" for a folder. Prints "listening on
// 127.0.0.1:PORT" first and runs until SIGTERM or SIGINT. For tests with curl and for benchmarks; --idle=SECONDS sets
// the idle limit (60 s).
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/openat2.h>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/asyncfile.h"
#include "core/asyncsocket.h"
#include "core/eventqueue.h"
#include "core/mime.h"
#include "core/output.h"
#include "core/programargs.h"
#include "core/str.h"
#include "core/thread.h"
#include "net/url.h"
#include "net/webget.h"
#include "net/webserver.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kDefaultDocument = "default.htm";
constexpr int32_t kIdleSeconds = 60;
// The sockets the server may hold accepted before it takes them on (256), and the program's own descriptors.
constexpr int64_t kReservedDescriptors = 256 + 64;
constexpr int64_t kMinConnections = 8;

std::atomic<bool> g_stop{false};

// What a connection is sending: the open file and the byte range still to go.
struct Transfer {
    int fd = -1;
    int64_t offset = 0;
    int64_t remaining = 0;

    void Close() {
        if (fd >= 0)
            close(fd);
        fd = -1;
        remaining = 0;
    }
};

// Opens a path below the folder; the kernel refuses any way out of it (".." or a link) with EXDEV.
int OpenBeneath(int folder, const char *path) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    return static_cast<int>(syscall(SYS_openat2, folder, path, &how, sizeof how));
}

class FolderHandler : public WebServerHandler {
public:
    explicit FolderHandler(int folder) : folder_(folder) {}

    void OnRequestHeader(WebServerConnection *) override {}
    bool OnRequestBody(WebServerConnection *, uint32_t) override { return false; }

    bool OnResponseHeader(WebServerConnection *connection) override {
        WebServer *server = WebServer_GetConnectionServer(connection);
        Transfer *transfer = Of(connection);
        transfer->Close();
        const char *method = WebServer_GetRequestMethod(server, connection);
        const bool head = Str_EqualNoCase(method, "HEAD");
        if (!head && !Str_EqualNoCase(method, "GET"))
            return Answer(connection, 501);
        struct stat status {};
        MimeType type{};
        const int32_t code = Open(WebServer_GetRequestUrl(server, connection), &transfer->fd, &status, &type);
        if (code != 200)
            return Answer(connection, code);
        const int64_t size = status.st_size;
        int64_t first = 0;
        int64_t last = size - 1;
        int32_t answer = 200;
        const std::string range = WebServer_GetRequestHeader(server, connection, "Range");
        int64_t start = 0, end = 0;
        // Several ranges get the whole file, as a server may answer any range request: one range of them alone
        // would be taken for all the client asked.
        const bool single = range.find(',') == std::string::npos;
        if (!range.empty() && single && WebGet_ParseRange(range, &start, &end)) {
            first = start < 0 ? std::max<int64_t>(0, size + start) : start;
            last = end < 0 || end >= size ? size - 1 : end;
            if (first >= size || size == 0) {
                transfer->Close();
                WebServer_SetResponseHeader(server, connection, "Content-Range", "bytes */%lld",
                                            static_cast<long long>(size));
                return Answer(connection, 416);
            }
            answer = 206;
            WebServer_SetResponseHeader(server, connection, "Content-Range", "bytes %lld-%lld/%lld",
                                        static_cast<long long>(first), static_cast<long long>(last),
                                        static_cast<long long>(size));
        }
        WebServer_SetResponseHeader(server, connection, "Content-Type", "%s/%s", type.type, type.subtype);
        const int64_t length = last - first + 1;
        WebServer_SetResponse(server, connection, answer, length);
        if (head || length == 0) {
            transfer->Close();
            return false;
        }
        transfer->offset = first;
        transfer->remaining = length;
        return true;
    }

    // The whole stretch goes to the socket at once, straight from the file; the server takes the descriptor.
    bool OnResponseBody(WebServerConnection *connection, uint32_t) override {
        Transfer *transfer = Of(connection);
        const int fd = transfer->fd;
        transfer->fd = -1;
        WebServer_WriteFile(WebServer_GetConnectionServer(connection), connection, fd, transfer->offset,
                            transfer->remaining);
        transfer->Close();
        return false; // a stretch not sent ends the connection: the length check fails
    }

    bool OnOpen(WebServerConnection *connection) override {
        WebServer_SetRequestUserData(WebServer_GetConnectionServer(connection), connection, new Transfer);
        return true;
    }

    void OnClose(WebServerConnection *connection) override {
        WebServer *server = WebServer_GetConnectionServer(connection);
        Transfer *transfer = static_cast<Transfer *>(WebServer_GetRequestUserData(server, connection));
        if (transfer != nullptr) {
            transfer->Close();
            delete transfer;
            WebServer_SetRequestUserData(server, connection, nullptr);
        }
    }

    void OnListen(WebServer *, const uint32_t *, uint32_t port) override {
        Output_Message("listening on 127.0.0.1:%u\n", port);
        std::fflush(stdout);
    }

private:
    static Transfer *Of(WebServerConnection *connection) {
        WebServer *server = WebServer_GetConnectionServer(connection);
        auto *transfer = static_cast<Transfer *>(WebServer_GetRequestUserData(server, connection));
        if (transfer == nullptr) {
            transfer = new Transfer;
            WebServer_SetRequestUserData(server, connection, transfer);
        }
        return transfer;
    }

    static bool Answer(WebServerConnection *connection, int32_t status) {
        WebServer_SetResponse(WebServer_GetConnectionServer(connection), connection, status, 0);
        return false;
    }

    // Opens the file a request path names: 200 with the descriptor and its status, 400 for an undecodable path, 403
    // for a path that would leave the folder, 404 for anything that is not a file.
    int32_t Open(const char *requestPath, int *fd, struct stat *status, MimeType *type) const {
        std::string relative = URL_Decode(requestPath);
        if (relative.empty() || relative.find('\0') != std::string::npos || relative.front() != '/')
            return 400;
        relative.erase(0, relative.find_first_not_of('/'));
        if (relative.empty() || relative.back() == '/')
            relative += kDefaultDocument;
        *fd = OpenBeneath(folder_, relative.c_str());
        bool known = *fd >= 0 && fstat(*fd, status) == 0;
        if (known && S_ISDIR(status->st_mode)) {
            const int inner = OpenBeneath(*fd, kDefaultDocument);
            close(*fd);
            *fd = inner;
            relative += std::string("/") + kDefaultDocument;
            known = *fd >= 0 && fstat(*fd, status) == 0;
        }
        if (*fd < 0)
            return errno == EXDEV || errno == ELOOP ? 403 : 404;
        if (!known || !S_ISREG(status->st_mode)) {
            close(*fd);
            *fd = -1;
            return 404;
        }
        *type = Mime_GetTypeForPath(relative);
        return 200;
    }

    int folder_;
};

void StopOnSignal(sigset_t signals) {
    int received = 0;
    sigwait(&signals, &received);
    g_stop = true;
    Thread_WakeEx(Thread_GetMainId(), false);
}

// The connections the descriptor limit leaves room for: each may hold its socket and a file it answers from, beside
// the sockets accepted but not yet taken on and the program's own descriptors.
int32_t ConnectionBudget() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    const int64_t spare = static_cast<int64_t>(limit.rlim_cur) - kReservedDescriptors;
    return static_cast<int32_t>(std::clamp<int64_t>(spare / 2, kMinConnections, INT32_MAX));
}

} // namespace

constexpr ProgramArgs kProgram = {"xjqserve", "usage: xjqserve [--idle=SECONDS] DIR\n"};

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    // The idle limit: seconds a connection may go without a request or without its answer moving.
    int32_t idleSeconds = kIdleSeconds;
    if (argc == 3 && std::strncmp(argv[1], "--idle=", 7) == 0) {
        idleSeconds = std::atoi(argv[1] + 7);
        argv++;
        argc--;
    }
    if (argc != 2 || idleSeconds <= 0 || argv[1][0] == '-')
        return ProgramArgs_Refuse(kProgram, argc, argv);
    std::error_code error;
    const fs::path root = fs::canonical(argv[1], error);
    if (error || !fs::is_directory(root)) {
        Output_Error("xjqserve: %s is no folder\n", argv[1]);
        return 2;
    }
    // Every thread started from here on leaves the two signals to the one that waits for them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    Thread_Initialize();
    EventQueue_InitGlobal();
    AsyncFile_Initialize();
    AsyncSocket_Initialize();
    std::thread(StopOnSignal, signals).detach();

    const int folder = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FolderHandler handler(folder);
    WebServer server;
    WebServer_Init(&server, nullptr, &handler);
    WebServer_SetPort(&server, 0);
    WebServer_SetKeepAlive(&server, true);
    WebServer_SetConnectionTimeout(&server, idleSeconds);
    WebServer_SetMaxConnections(&server, ConnectionBudget());
    // The handler keeps its state per connection and only reads the folder: requests are answered where they arrive.
    WebServer_SetAnswerOnWorkers(&server, true);
    WebServer_StartThread(&server);
    while (!g_stop) {
        EventQueue_Flush(nullptr);
        WebServer_Listen(&server);
        Thread_Sleep(100);
    }
    WebServer_Destroy(&server);
    EventQueue_Flush(nullptr);
    AsyncSocket_Shutdown();
    AsyncFile_Shutdown();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    close(folder);
    return 0;
}
