// Request heads and bodies from anywhere, fed to one local HTTP server connection in two pieces: no input may crash
// the server, stop it through a fatal check or make it queue a response that does not begin with a status line.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/asyncsocket.h"
#include "core/dupstream.h"
#include "core/eventqueue.h"
#include "core/thread.h"
#include "crypto/authenticate.h"
#include "net/webserver.h"
#include "net/webserver_internal.h"

namespace {

// Takes the body of "/echo" and sends it back; answers other paths with a short text or nothing.
class EchoHandler : public WebServerHandler {
public:
    void OnRequestHeader(WebServerConnection *) override { body_.clear(); }
    bool OnRequestBody(WebServerConnection *connection, uint32_t available) override {
        WebServer *server = WebServer_GetConnectionServer(connection);
        if (strcmp(WebServer_GetRequestUrl(server, connection), "/echo") != 0)
            return false;
        char buffer[4096];
        int32_t count = 0;
        WebServer_ReadRequestBody(server, connection, buffer, available < sizeof buffer ? available : sizeof buffer,
                                  &count);
        body_.append(buffer, static_cast<size_t>(count));
        return true;
    }
    bool OnResponseHeader(WebServerConnection *connection) override {
        WebServer *server = WebServer_GetConnectionServer(connection);
        const std::string path = WebServer_GetRequestUrl(server, connection);
        if (path == "/none")
            return false; // no status: 500
        if (path != "/echo")
            body_ = WebServer_GetRequestHeader(server, connection, "X-Say");
        WebServer_SetResponse(server, connection, 200, path == "/unsized" ? -1 : static_cast<int64_t>(body_.size()));
        return true;
    }
    bool OnResponseBody(WebServerConnection *connection, uint32_t space) override {
        int32_t count = 0;
        const int32_t n = static_cast<int32_t>(body_.size() < space ? body_.size() : space);
        WebServer_Write(WebServer_GetConnectionServer(connection), connection, body_.data(), n, &count);
        body_.erase(0, static_cast<size_t>(count));
        return !body_.empty();
    }
    bool OnOpen(WebServerConnection *) override { return true; }
    void OnClose(WebServerConnection *) override {}
    void OnListen(WebServer *, const uint32_t *, uint32_t) override {}

private:
    std::string body_;
};

EchoHandler g_handler;
WebServer *g_server = nullptr;

// What the connection queued for its peer must be responses: each begins with a status line.
void DrainOutbound(WebServerConnection *connection, std::string &sent) {
    char buffer[65536];
    int32_t n;
    while ((n = DupStream_ReadOutbound(connection->Queues, buffer, sizeof buffer)) > 0)
        sent.append(buffer, static_cast<size_t>(n));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    Thread_Initialize();
    EventQueue_InitGlobal();
    Authenticate_SetEnabled(false);
    g_server = new WebServer;
    WebServer_Init(g_server, nullptr, &g_handler);
    WebServer_StartThread(g_server);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    WebServer_SetKeepAlive(g_server, (data[0] & 1) != 0);
    const size_t split = size > 1 ? 1 + (data[0] >> 1) % size : 1;
    AsyncSocket *socket = AsyncSocket_Create(); // never opened: no system socket behind it
    WebServerConnection *connection = WebServer_AddConnection(g_server, socket);
    AsyncSocket_Release(&socket);
    connection->PeerPort = 40000; // a port the tracker serves
    std::string sent;
    for (const auto &[offset, length] : {std::pair{size_t{1}, split - 1}, std::pair{split, size - split}}) {
        DupStream_WriteInbound(connection->Queues, data + offset, static_cast<int32_t>(length));
        for (int step = 0; step < 64 && !connection->Closing; step++) {
            const uint8_t phase = connection->Phase;
            const int32_t queued = DupStream_GetInboundSize(connection->Queues);
            if (!WebServer_StepConnection(g_server, connection))
                WebServer_CloseConnection(g_server, connection, true);
            DrainOutbound(connection, sent);
            if (phase == connection->Phase && queued == DupStream_GetInboundSize(connection->Queues))
                break;
        }
    }
    if (!sent.empty() && sent.compare(0, 9, "HTTP/1.1 ") != 0)
        abort();
    WebServer_CloseConnection(g_server, connection, true);
    WebServer_RunConnection(g_server, connection); // removes and frees it
    EventQueue_Flush(nullptr);
    return 0;
}
