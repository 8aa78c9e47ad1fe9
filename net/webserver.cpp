// The local HTTP server: its record, start and stop, the listener with its port list and retries, and the polls that
// adopt accepted sockets and step every connection. Connections and their phases are in webserverconnection.cpp.
#include "net/webserver.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "core/asyncsocket.h"
#include "core/check.h"
#include "core/clocks.h"
#include "core/eventqueue.h"
#include "core/log.h"
#include "core/thread.h"
#include "net/platform-address.h"
#include "net/webserver_internal.h"

namespace {

constexpr const char *kDefaultDocument = "default.htm";
constexpr int32_t kListenBacklog = 1000;
constexpr int32_t kDefaultPort = 80;
constexpr int32_t kDefaultRetryInterval = 30;
constexpr int32_t kDefaultConnectionTimeout = 60;
constexpr uint32_t kUptimeUnits =
    DURATION_WEEKS | DURATION_DAYS | DURATION_HOURS | DURATION_MINUTES | DURATION_SECONDS | DURATION_WORD_UNITS;

void ListenEvent(void *user) {
    WebServer_Listen(static_cast<WebServer *>(user));
}

// Asks the screen about a freshly accepted socket (I/O worker thread); false when it is to be closed unserved.
bool ScreenAccepted(WebServer *server, WebServerAccepted *item) {
    uint32_t peer = 0, local = 0;
    int32_t peerPort = 0, localPort = 0;
    if (!AsyncSocket_GetRemoteAddress(item->Socket, &peer, &peerPort) ||
        !AsyncSocket_GetLocalAddress(item->Socket, &local, &localPort))
        return false;
    item->Access = server->Screen(server->ScreenUser, peer, peerPort, local, localPort, &item->Key);
    if (item->Access == WEBSERVER_ACCESS_BLOCKED) {
        WebServer_LogRefusal(server, fmt::format("peer {}", item->Key),
                             fmt::format("Remote TCP connection has been blocked ({}:{})", WebServer_AddressText(peer),
                                         peerPort));
        return false;
    }
    // The screen finds the peer by the addresses of both ends; the answer is this connection's peer only while the
    // connection holds them, so this look comes after the screen's (a reset frees them for anyone's new one).
    if (!WebServer_IsStillConnected(item->Socket))
        return false;
    if (item->Access != WEBSERVER_ACCESS_LIMITED || server->LimitedConnections <= 0)
        return true;
    std::lock_guard guard(server->AcceptLock);
    int32_t &held = server->LimitedCounts[item->Key];
    if (held >= server->LimitedConnections) {
        WebServer_LogRefusal(server, fmt::format("peer {}", item->Key),
                             fmt::format("Connection refused: peer {} holds {} connections ({}:{})", item->Key, held,
                                         WebServer_AddressText(peer), peerPort));
        return false;
    }
    held++;
    item->Counted = true;
    return true;
}

// Runs on an I/O worker thread: the socket is handed to the server thread, which makes the connection at its next
// poll. Taking the connection lock here instead could wait on a handler that is stopping the server, which in turn
// waits for this callback to return. A peer the screen refuses is closed here, before it costs the server thread
// anything.
bool AcceptCallback(AsyncSocket *listener, void *user, AsyncSocket *accepted) {
    WebServer *server = static_cast<WebServer *>(user);
    WebServerAccepted item{accepted, WEBSERVER_ACCESS_FULL, 0, false};
    if (server->Screen != nullptr && !ScreenAccepted(server, &item))
        return false;
    {
        std::lock_guard guard(server->AcceptLock);
        item.Socket = AsyncSocket_AddRef(accepted);
        server->Accepted.push_back(item);
        // A peer that connects faster than the server thread takes connections on would otherwise use up every
        // descriptor of the process before any filter saw it. At the limit no more are taken: they wait in the
        // system's queue, so one of this program's own is never closed unanswered for another's flood.
        if (server->Accepted.size() >= WEBSERVER_MAX_PENDING_ACCEPTS)
            AsyncSocket_PauseAccept(listener);
    }
    WebServer_Wake(server);
    return true;
}

// The key under which the connections of a peer that ended before admission are summed, beside its refusals.
constexpr std::string_view kEndedKey = "ended before admission: ";

void LogRefusalSummary(WebServer *server, const std::string &key, int64_t count, double seconds) {
    if (key.starts_with(kEndedKey))
        ObjectLog_Print(&server->Log, LOG_LEVEL_DEBUG, 0,
                        "{} more connections of {} ended before they were admitted in {:.0f}s", count,
                        std::string_view(key).substr(kEndedKey.size()), seconds);
    else
        ObjectLog_Print(&server->Log, LOG_LEVEL_DEBUG, 0, "Refused {} more connections of {} in {:.0f}s", count, key,
                        seconds);
}

// Sums up the intervals that are over and forgets their peers.
void FlushRefusals(WebServer *server) {
    std::lock_guard guard(server->RefusalLock);
    for (auto it = server->Refusals.begin(); it != server->Refusals.end();) {
        const auto [start, count] = it->second;
        if (server->CurrentTime - start < WEBSERVER_REFUSAL_SUMMARY_SECONDS) {
            ++it;
            continue;
        }
        if (count > 0)
            LogRefusalSummary(server, it->first, count, server->CurrentTime - start);
        it = server->Refusals.erase(it);
    }
}

void CloseListener(WebServer *server) {
    AsyncSocket_Close(server->Listener);
    server->ListenAddress = 0;
    server->ListenPort = 0;
}

bool TryListen(WebServer *server, int32_t port) {
    CloseListener(server);
    // A first byte of 0 stands for "this network": every address.
    const uint32_t address = (server->BindAddress & 0xFF) == 0 ? 0 : server->BindAddress;
    const int32_t bindPort = port < 1 ? 0 : port;
    if (!AsyncSocket_Open(server->Listener, ASYNCSOCKET_TCP)) {
        ObjectLog_Print(&server->Log, LOG_LEVEL_DEBUG, 0, "Unable to open socket for listen ({}:{}) [{}]",
                        WebServer_AddressText(address), bindPort, AsyncSocket_GetLastError(server->Listener));
        return false;
    }
    // A port whose last connections wait in TIME_WAIT can be bound again; a port another socket listens on cannot.
    AsyncSocket_SetReuseAddress(server->Listener);
    if (!AsyncSocket_Bind(server->Listener, &address, bindPort)) {
        ObjectLog_Print(&server->Log, LOG_LEVEL_DEBUG, 0, "Unable to bind for listen ({}:{}) [{}]",
                        WebServer_AddressText(address), bindPort, AsyncSocket_GetLastError(server->Listener));
        AsyncSocket_Close(server->Listener);
        return false;
    }
    if (!AsyncSocket_Listen(server->Listener, kListenBacklog)) {
        ObjectLog_Print(&server->Log, LOG_LEVEL_DEBUG, 0, "Unable to listen ({}:{}) [{}]",
                        WebServer_AddressText(address), bindPort, AsyncSocket_GetLastError(server->Listener));
        AsyncSocket_Close(server->Listener);
        return false;
    }
    uint32_t local = 0;
    int32_t localPort = 0;
    AsyncSocket_GetLocalAddress(server->Listener, &local, &localPort);
    server->ListenAddress = local;
    server->ListenPort = static_cast<uint32_t>(localPort);
    ObjectLog_Print(&server->Log, LOG_LEVEL_DEBUG, 0, "Listening for incoming connections ({}:{})",
                    WebServer_AddressText(local), localPort);
    return true;
}

// Listens when the socket is closed and an attempt is due; true when this call started listening.
bool ListenIfDue(WebServer *server) {
    if (AsyncSocket_IsOpen(server->Listener))
        return false;
    int32_t port = 0;
    {
        std::unique_lock guard(server->PortLock);
        const size_t count = server->Ports.size();
        const size_t index = count == 0 ? 0 : static_cast<size_t>(server->ListenAttempts) % count;
        port = count == 0 ? 0 : server->Ports[index];
        // The later ports of a cycle are tried at once; a new cycle waits for the retry interval.
        const bool due = index != 0 || server->ListenAttempts == 0 ||
                         server->CurrentTime - server->LastAttemptTime > server->RetryInterval;
        if (!due)
            return false;
        server->ListenAttempts++;
        server->LastAttemptTime = server->CurrentTime;
    }
    return TryListen(server, port);
}

void Unlist(WebServer *server, WebServerConnection *connection) {
    auto &list = server->Connections;
    list.erase(std::remove(list.begin(), list.end(), connection), list.end());
}

// Makes room for one more connection under the limit: peers that stop reading or sit idle would otherwise hold
// every descriptor until their idle limit, and new requests would wait as long. The connection idle the longest goes
// (one that made progress was stamped when it did); one a worker is stepping is passed over.
void MakeRoom(WebServer *server) {
    if (server->MaxConnections <= 0 || server->Connections.size() < static_cast<size_t>(server->MaxConnections))
        return;
    // A connection's fields are its step's: each is looked at under its step lock, and one held is passed over.
    const auto idleSince = [](WebServerConnection *connection, double *since) {
        std::unique_lock step(connection->StepLock, std::try_to_lock);
        if (!step.owns_lock() || connection->Busy || connection->Closing)
            return false;
        *since = connection->ActivityTime;
        return true;
    };
    WebServerConnection *oldest = nullptr;
    double oldestSince = 0;
    for (WebServerConnection *connection : server->Connections)
        if (double since = 0; idleSince(connection, &since) && (oldest == nullptr || since < oldestSince)) {
            oldest = connection;
            oldestSince = since;
        }
    if (oldest == nullptr)
        return;
    std::unique_lock step(oldest->StepLock, std::try_to_lock);
    if (!step.owns_lock() || oldest->Busy || oldest->Closing)
        return;
    ObjectLog_Print(&oldest->Log, LOG_LEVEL_DEBUG, 0, "Closed for a new connection [idle {:.1f}s]",
                    server->CurrentTime - oldest->ActivityTime);
    WebServer_CloseConnection(server, oldest, true);
    step.unlock();
    Unlist(server, oldest);
    WebServer_FreeConnection(server, oldest);
}

// Makes connections of the sockets the accept callback handed over.
void AdoptAccepted(WebServer *server) {
    std::vector<WebServerAccepted> accepted;
    {
        std::lock_guard guard(server->AcceptLock);
        accepted.swap(server->Accepted);
    }
    for (WebServerAccepted &item : accepted) {
        MakeRoom(server);
        // Under the connection lock and before the socket wakes it: no step sees the connection unscreened.
        WebServerConnection *connection = WebServer_AddConnection(server, item.Socket);
        connection->Screened = item.Access;
        connection->PeerKey = item.Key;
        connection->Counted = item.Counted;
        AsyncSocket_Release(&item.Socket);
        WebServer_AttachConnection(connection);
    }
}

void DropAccepted(WebServer *server) {
    std::vector<WebServerAccepted> accepted;
    {
        std::lock_guard guard(server->AcceptLock);
        accepted.swap(server->Accepted);
    }
    for (WebServerAccepted &item : accepted) {
        AsyncSocket_Close(item.Socket);
        AsyncSocket_Release(&item.Socket);
        if (item.Counted)
            WebServer_ReleaseShare(server, item.Key);
    }
}

void StopListening(WebServer *server) {
    AsyncSocket_SetAcceptCallback(server->Listener, nullptr, nullptr);
    CloseListener(server);
    DropAccepted(server);
    std::lock_guard guard(server->ConnectionLock);
    // Copies: OnClose may call back into the server.
    std::vector<WebServerConnection *> open = server->Connections;
    for (WebServerConnection *connection : open) {
        // After a step a worker is running; a step of this thread (a handler stopping the server) holds it already.
        std::lock_guard step(connection->StepLock);
        if (!connection->Closing)
            WebServer_CloseConnection(server, connection, true);
    }
    std::vector<WebServerConnection *> all = server->Connections;
    for (WebServerConnection *connection : all) {
        // A connection whose step is running (a handler stopping the server) is freed by that step's caller.
        std::unique_lock step(connection->StepLock);
        if (connection->Busy)
            continue;
        step.unlock();
        Unlist(server, connection);
        WebServer_FreeConnection(server, connection);
    }
    server->StopTime = Time_GetMonotonic();
    server->Running = false;
    std::string uptime;
    Time_FormatDuration(&uptime, server->StopTime - server->StartTime, kUptimeUnits);
    ObjectLog_Print(&server->Log, LOG_LEVEL_DEBUG, 0, "Uptime - {}", uptime);
}

} // namespace

void WebServer_LogEndedBeforeAdmission(WebServer *server, const std::string &peer, int32_t port) {
    WebServer_LogRefusal(server, std::string(kEndedKey) + peer,
                         fmt::format("Connection ended before it was admitted ({}:{})", peer, port));
}

void WebServer_LogRefusal(WebServer *server, const std::string &peer, const std::string &line) {
    // The refusals of a flood come from the I/O workers by the thousand: one line each would bury the log.
    const double now = Time_GetMonotonic();
    std::lock_guard guard(server->RefusalLock);
    auto [it, first] = server->Refusals.try_emplace(peer, now, 0);
    auto &[start, count] = it->second;
    if (!first && now - start < WEBSERVER_REFUSAL_SUMMARY_SECONDS) {
        count++;
        return;
    }
    if (count > 0)
        LogRefusalSummary(server, peer, count, now - start);
    start = now;
    count = 0;
    ObjectLog_Print(&server->Log, LOG_LEVEL_DEBUG, 0, "{}", line);
}

void WebServer_RunConnection(WebServer *server, WebServerConnection *connection) {
    std::lock_guard guard(server->ConnectionLock);
    auto &list = server->Connections;
    if (std::find(list.begin(), list.end(), connection) == list.end())
        return; // freed meanwhile
    // A step posted by the socket runs between polls: its times (activity, lingering, idleness) are those of now.
    server->CurrentTime = Time_GetMonotonic();
    std::unique_lock step(connection->StepLock);
    bool remove = connection->Closing;
    if (!remove && (connection->Failed.load() || !WebServer_StepConnection(server, connection))) {
        WebServer_CloseConnection(server, connection, true);
        remove = true;
    }
    remove = remove || connection->Closing || connection->Phase == ConnectionPhase_Done;
    // A step of this thread that is running further out (a handler that polls) still holds the lock.
    step.unlock();
    if (remove) {
        Unlist(server, connection);
        WebServer_FreeConnection(server, connection);
    }
}

void WebServer_ReleaseShare(WebServer *server, uint32_t key) {
    std::lock_guard guard(server->AcceptLock);
    auto found = server->LimitedCounts.find(key);
    if (found != server->LimitedCounts.end() && --found->second <= 0)
        server->LimitedCounts.erase(found);
}

std::string WebServer_AddressText(uint32_t address) {
    uint8_t bytes[4];
    std::memcpy(bytes, &address, sizeof bytes);
    char text[PLATFORM_ADDRESS_TEXT_MAX + 1];
    Platform_FormatAddress(false, bytes, text);
    return text;
}

int32_t WebServer_GetVerboseLevel(WebServer *server) {
    return ObjectLog_GetLevel(&server->Log);
}

WebServer *WebServer_Init(WebServer *server, ObjectLog *parentLog, WebServerHandler *handler) {
    CHECK_POINTER(server);
    ObjectLog_Init(&server->Log, "WebServer", parentLog);
    server->ThreadId = 0;
    snprintf(server->DefaultDocument, sizeof server->DefaultDocument, "%s", kDefaultDocument);
    server->StartTime = server->StopTime = server->CurrentTime = 0;
    server->Connections.clear();
    server->ListenAddress = 0;
    server->ListenPort = 0;
    server->BindAddress = Platform_LoopbackAddress();
    server->ListenAttempts = 0;
    server->LastAttemptTime = 0;
    server->Listener = AsyncSocket_Create();
    server->Running = false;
    server->KeepAlive = false;
    server->OwnThread = false;
    server->AnswerOnWorkers = false;
    server->Handler = handler;
    server->Filter = nullptr;
    server->Screen = nullptr;
    server->ScreenUser = nullptr;
    server->LimitedConnections = 0;
    server->Accepted.clear();
    server->LimitedCounts.clear();
    WebServer_SetPort(server, kDefaultPort);
    server->RetryInterval = kDefaultRetryInterval;
    server->ConnectionTimeout = kDefaultConnectionTimeout;
    server->LimitedTimeout = 0;
    server->MaxConnections = 0;
    return server;
}

void WebServer_Destroy(WebServer *server) {
    CHECK_POINTER(server);
    WebServer_Stop(server);
    if (server->ThreadId != 0)
        EventQueue_RemoveUserOnThread(server->ThreadId, server);
    AsyncSocket_SetAcceptCallback(server->Listener, nullptr, nullptr);
    AsyncSocket_Release(&server->Listener);
    DropAccepted(server);
    if (server->Filter != nullptr) {
        server->Filter->Ops->Destroy(server->Filter, 1);
        server->Filter = nullptr;
    }
    std::vector<int32_t>().swap(server->Ports);
    std::lock_guard guard(server->ConnectionLock);
    for (WebServerConnection *connection : std::vector<WebServerConnection *>(server->Connections)) {
        Unlist(server, connection);
        WebServer_FreeConnection(server, connection);
    }
    std::vector<WebServerConnection *>().swap(server->Connections);
}

bool WebServer_StartThread(WebServer *server) {
    CHECK_POINTER(server);
    if (server->Running)
        return true;
    if (server->Filter == nullptr) {
        PortTracker *tracker = new PortTracker{};
        server->Filter = &PortTracker_InitAt(tracker, server->AnswerOnWorkers, Time_GetMonotonic())->Filter;
    }
    server->ThreadId = Thread_GetCurrentId();
    server->StartTime = Time_GetMonotonic();
    server->StopTime = 0;
    {
        std::unique_lock guard(server->PortLock);
        server->ListenAttempts = 0;
    }
    server->LastAttemptTime = 0;
    ObjectLog_Print(&server->Log, LOG_LEVEL_INFO, 0, "Running [{}]", server->ThreadId);
    server->Running = true;
    AsyncSocket_SetAcceptCallback(server->Listener, server, AcceptCallback);
    return true;
}

bool WebServer_Start(WebServer *server) {
    return WebServer_StartThread(server);
}

bool WebServer_Listen(WebServer *server) {
    CHECK_POINTER(server);
    if (!server->Running)
        return true;
    server->CurrentTime = Time_GetMonotonic();
    const bool started = ListenIfDue(server);
    if (started && server->Handler != nullptr) {
        const uint32_t address = server->ListenAddress;
        server->Handler->OnListen(server, &address, server->ListenPort);
    }
    FlushRefusals(server);
    std::lock_guard guard(server->ConnectionLock);
    AdoptAccepted(server);
    // After the adoption: a loop paused at the limit goes on with room for as many again.
    AsyncSocket_Accept(server->Listener);
    // A copy: steps remove connections, and a handler may stop the server.
    const std::vector<WebServerConnection *> list = server->Connections;
    for (WebServerConnection *connection : list)
        WebServer_RunConnection(server, connection);
    return true;
}

bool WebServer_Stop(WebServer *server) {
    CHECK_POINTER(server);
    if (server->Running)
        StopListening(server);
    return true;
}

bool WebServer_SetFilter(WebServer *server, WebServerFilter **filter) {
    CHECK_POINTER(server);
    CHECK_POINTER(filter);
    WebServerFilter *previous = server->Filter;
    server->Filter = *filter;
    *filter = nullptr;
    if (previous != nullptr && previous != server->Filter)
        previous->Ops->Destroy(previous, 1);
    return true;
}

bool WebServer_SetPort(WebServer *server, int32_t port) {
    CHECK_POINTER(server);
    {
        std::unique_lock guard(server->PortLock);
        server->Ports.assign(1, port);
        server->ListenAttempts = 0;
    }
    AsyncSocket_Close(server->Listener);
    return true;
}

bool WebServer_AddPort(WebServer *server, int32_t port) {
    CHECK_POINTER(server);
    std::unique_lock guard(server->PortLock);
    server->Ports.push_back(port);
    return true;
}

bool WebServer_ClearPorts(WebServer *server) {
    CHECK_POINTER(server);
    {
        std::unique_lock guard(server->PortLock);
        server->Ports.clear();
        server->ListenAttempts = 0;
    }
    AsyncSocket_Close(server->Listener);
    return true;
}

bool WebServer_SetBindAddress(WebServer *server, const uint32_t *address) {
    CHECK_POINTER(server);
    CHECK_POINTER(address);
    server->BindAddress = *address;
    AsyncSocket_Close(server->Listener);
    return true;
}

bool WebServer_SetListenRetryInterval(WebServer *server, int32_t seconds) {
    CHECK_POINTER(server);
    server->RetryInterval = seconds;
    return true;
}

bool WebServer_SetMaxConnections(WebServer *server, int32_t count) {
    CHECK_POINTER(server);
    server->MaxConnections = count;
    return true;
}

bool WebServer_SetKeepAlive(WebServer *server, bool keepAlive) {
    CHECK_POINTER(server);
    server->KeepAlive = keepAlive;
    return true;
}

bool WebServer_SetConnectionTimeout(WebServer *server, int32_t seconds) {
    CHECK_POINTER(server);
    server->ConnectionTimeout = seconds;
    return true;
}

bool WebServer_SetLimitedTimeout(WebServer *server, int32_t seconds) {
    CHECK_POINTER(server);
    server->LimitedTimeout = seconds;
    return true;
}

bool WebServer_SetAnswerOnWorkers(WebServer *server, bool onWorkers) {
    CHECK_POINTER(server);
    server->AnswerOnWorkers = onWorkers;
    return true;
}

bool WebServer_SetScreen(WebServer *server, void *user, WebServerScreen screen) {
    CHECK_POINTER(server);
    server->ScreenUser = user;
    server->Screen = screen;
    return true;
}

bool WebServer_SetLimitedConnections(WebServer *server, int32_t count) {
    CHECK_POINTER(server);
    server->LimitedConnections = count;
    return true;
}

bool WebServer_GetListenAddress(WebServer *server, uint32_t *address) {
    CHECK_POINTER(server);
    CHECK_POINTER(address);
    if (!server->Running || server->Listener == nullptr || !AsyncSocket_IsOpen(server->Listener) ||
        server->ListenPort == 0)
        return false;
    *address = server->ListenAddress;
    return true;
}

uint32_t WebServer_GetPort(WebServer *server) {
    CHECK_POINTER(server);
    return server->Running ? server->ListenPort : 0;
}

bool WebServer_IsListening(WebServer *server) {
    uint32_t address = 0;
    return WebServer_GetListenAddress(server, &address);
}

bool WebServer_Wake(WebServer *server) {
    CHECK_POINTER(server);
    EventQueue_PostToThread(server->ThreadId, server, ListenEvent);
    return true;
}

size_t WebServer_GetConnectionCount(WebServer *server) {
    CHECK_POINTER(server);
    std::lock_guard guard(server->ConnectionLock);
    return server->Connections.size();
}
