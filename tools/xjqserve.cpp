// Serves the files of a folder over the local HTTP server on 127.0.0.1 with a port the system picks: GET and HEAD,
// byte ranges, keep-alive, 404, "default.htm" for a folder. Prints "listening on 127.0.0.1:PORT" first and runs
// until SIGTERM or SIGINT. For tests with curl and for benchmarks.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <system_error>
#include <thread>

#include "core/asyncfile.h"
#include "core/asyncsocket.h"
#include "core/eventqueue.h"
#include "core/file.h"
#include "core/mime.h"
#include "core/str.h"
#include "core/thread.h"
#include "net/url.h"
#include "net/webget.h"
#include "net/webserver.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kDefaultDocument = "default.htm";
constexpr int32_t kChunk = 65536;

std::atomic<bool> g_stop{false};

// What a connection is sending: the open file and the byte range still to go.
struct Transfer {
    File *file = nullptr;
    int64_t remaining = 0;

    void Close() {
        if (file != nullptr)
            File_Release(&file);
        remaining = 0;
    }
};

class FolderHandler : public WebServerHandler {
public:
    explicit FolderHandler(fs::path root) : root_(std::move(root)) {}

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
        fs::path path;
        const int32_t status = Resolve(WebServer_GetRequestUrl(server, connection), &path);
        if (status != 200)
            return Answer(connection, status);
        transfer->file = File_Create();
        File_SetRetries(transfer->file, 1);
        if (!File_Open(transfer->file, path.c_str(), FileMode_Read | FileMode_ShareRead | FileMode_QuietMissing)) {
            transfer->Close();
            return Answer(connection, 404);
        }
        const int64_t size = File_GetLength(transfer->file);
        int64_t first = 0;
        int64_t last = size - 1;
        int32_t code = 200;
        const std::string range = WebServer_GetRequestHeader(server, connection, "Range");
        int64_t start = 0, end = 0;
        if (!range.empty() && WebGet_ParseRange(range, &start, &end)) {
            first = start < 0 ? std::max<int64_t>(0, size + start) : start;
            last = end < 0 || end >= size ? size - 1 : end;
            if (first >= size || size == 0) {
                transfer->Close();
                WebServer_SetResponseHeader(server, connection, "Content-Range", "bytes */%lld",
                                            static_cast<long long>(size));
                return Answer(connection, 416);
            }
            code = 206;
            WebServer_SetResponseHeader(server, connection, "Content-Range", "bytes %lld-%lld/%lld",
                                        static_cast<long long>(first), static_cast<long long>(last),
                                        static_cast<long long>(size));
        }
        const MimeType type = Mime_GetTypeForPath(path.native());
        WebServer_SetResponseHeader(server, connection, "Content-Type", "%s/%s", type.type, type.subtype);
        const int64_t length = last - first + 1;
        WebServer_SetResponse(server, connection, code, length);
        if (head || length == 0 || !File_Seek(transfer->file, first, SEEK_SET)) {
            transfer->Close();
            return false;
        }
        transfer->remaining = length;
        return true;
    }

    bool OnResponseBody(WebServerConnection *connection, uint32_t space) override {
        WebServer *server = WebServer_GetConnectionServer(connection);
        Transfer *transfer = Of(connection);
        static thread_local char buffer[kChunk];
        const int64_t wanted = std::min<int64_t>({transfer->remaining, static_cast<int64_t>(space), kChunk});
        int32_t read = 0;
        if (transfer->file == nullptr || wanted <= 0 ||
            !File_Read(transfer->file, buffer, static_cast<uint32_t>(wanted), &read) || read <= 0) {
            transfer->Close();
            return false; // a short file ends the connection: the length check fails
        }
        int32_t written = 0;
        if (!WebServer_Write(server, connection, buffer, read, &written) || written != read) {
            transfer->Close();
            return false;
        }
        transfer->remaining -= written;
        if (transfer->remaining > 0)
            return true;
        transfer->Close();
        return false;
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
        std::printf("listening on 127.0.0.1:%u\n", port);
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

    // The file a request path names: 200 and the path, 400 for an undecodable path, 403 for a path that would
    // leave the folder, 404 for anything that is not a file.
    int32_t Resolve(const char *requestPath, fs::path *out) const {
        std::string relative = URL_Decode(requestPath);
        if (relative.empty() || relative.find('\0') != std::string::npos || relative.front() != '/')
            return 400;
        for (std::string_view segment : Str_Split(relative, '/'))
            if (segment == "..")
                return 403;
        if (relative.back() == '/')
            relative += kDefaultDocument;
        std::error_code error;
        fs::path path = fs::weakly_canonical(root_ / relative.substr(1), error);
        if (error)
            return 404;
        // A link inside the folder may point out of it.
        const std::string text = path.native();
        if (text.compare(0, root_.native().size(), root_.native()) != 0 ||
            (text.size() > root_.native().size() && text[root_.native().size()] != '/'))
            return 403;
        if (fs::is_directory(path, error))
            path /= kDefaultDocument;
        if (!fs::is_regular_file(path, error))
            return 404;
        *out = path;
        return 200;
    }

    fs::path root_;
};

void StopOnSignal(sigset_t signals) {
    int received = 0;
    sigwait(&signals, &received);
    g_stop = true;
    Thread_WakeEx(Thread_GetMainId(), false);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: xjqserve DIR\n");
        return 2;
    }
    std::error_code error;
    const fs::path root = fs::canonical(argv[1], error);
    if (error || !fs::is_directory(root)) {
        std::fprintf(stderr, "xjqserve: %s is no folder\n", argv[1]);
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

    FolderHandler handler(root);
    WebServer server;
    WebServer_Init(&server, nullptr, &handler);
    WebServer_SetPort(&server, 0);
    WebServer_SetKeepAlive(&server, true);
    WebServer_SetConnectionTimeout(&server, 60);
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
    return 0;
}
