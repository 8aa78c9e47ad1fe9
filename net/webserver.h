// A small HTTP/1.1 server on a local TCP port: it runs on the thread that starts it, driven by that thread's event
// queue and by the owner's regular WebServer_Listen, and hands each request to the owner's handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/core-class.h"
#include "net/porttracker.h"

struct AsyncSocket;
struct WebServer;
// One accepted connection (opaque); handlers receive it in every operation.
struct WebServerConnection;

// The owner's request handler; the operations keep this slot order. All run on the server thread, unless the owner
// lets requests be answered on I/O workers (WebServer_SetAnswerOnWorkers).
class WebServerHandler {
public:
    virtual ~WebServerHandler() = default;
    // The request head has been read: method, target, path and headers are available.
    virtual void OnRequestHeader(WebServerConnection *connection) = 0;
    // Body bytes are waiting; true when the handler takes them (WebServer_ReadRequestBody), false to have them
    // discarded and answered with 405.
    virtual bool OnRequestBody(WebServerConnection *connection, uint32_t available) = 0;
    // Sets status, length and headers; true to go on with OnResponseBody, false to finish with the head alone.
    virtual bool OnResponseHeader(WebServerConnection *connection) = 0;
    // Room for this many bytes in the outbound queue; true while more body is to come.
    virtual bool OnResponseBody(WebServerConnection *connection, uint32_t space) = 0;
    // A connection was admitted; false closes it at once.
    virtual bool OnOpen(WebServerConnection *connection) = 0;
    // Called once when a connection closes.
    virtual void OnClose(WebServerConnection *connection) = 0;
    // Listening started on the address (network order) and port.
    virtual void OnListen(WebServer *server, const uint32_t *address, uint32_t port) = 0;
};

// Who a new connection's peer is, asked on an I/O worker thread as the connection is accepted, before the server
// thread spends anything on it: the peer's end and the server's own end (addresses in network order, ports in host
// order). The answer is the most access the connection may have (the filter's answer is lowered to it):
// WEBSERVER_ACCESS_BLOCKED closes the connection there; a limited peer counts against the share of *key (its user,
// say). Runs on any I/O worker thread, possibly on several at once.
typedef uint8_t (*WebServerScreen)(void *user, uint32_t peerAddress, int32_t peerPort, uint32_t localAddress,
                                   int32_t localPort, uint32_t *key);

// A socket the accept callback handed over, with what the screen found.
struct WebServerAccepted {
    AsyncSocket *Socket; // own reference
    uint8_t Access;      // the most access the screen grants (full without a screen)
    uint32_t Key;        // the share a limited peer counts against
    bool Counted;        // holds one of the key's limited connections
};

// The server record. Owners hold it (as a member or on the heap) and initialise it in place with WebServer_Init;
// WebServer_Destroy releases what it holds and leaves it ready to be freed or initialised again. The fields belong to
// the server and its connections; owners use the functions below.
struct WebServer {
    ObjectLog Log;
    uint32_t ThreadId;
    char DefaultDocument[16];
    double StartTime;
    double StopTime;
    double CurrentTime;
    std::recursive_mutex ConnectionLock;
    std::vector<WebServerConnection *> Connections;
    uint32_t ListenAddress; // network order
    uint32_t ListenPort;
    uint32_t BindAddress; // network order; 127.0.0.1 unless the owner sets another
    std::shared_mutex PortLock;
    std::vector<int32_t> Ports;
    int32_t ListenAttempts;
    int32_t RetryInterval;
    double LastAttemptTime;
    AsyncSocket *Listener;
    int32_t ConnectionTimeout;
    int32_t LimitedTimeout;
    bool Running;
    bool KeepAlive;
    bool OwnThread;
    bool AnswerOnWorkers;
    WebServerHandler *Handler;
    WebServerFilter *Filter;
    WebServerScreen Screen;
    void *ScreenUser;
    int32_t LimitedConnections;
    int32_t MaxConnections;
    // Sockets handed over by the accept callback, adopted as connections by the next poll; and the limited
    // connections each key holds, from its accept to the connection's end.
    std::mutex AcceptLock;
    std::vector<WebServerAccepted> Accepted;
    std::map<uint32_t, int32_t> LimitedCounts;
    // Refused connections per peer in the current summary interval: its start and the refusals not yet logged.
    std::mutex RefusalLock;
    std::map<std::string, std::pair<double, int64_t>> Refusals;
};

// ---- Server ----

// Constructs the server in place: log name "WebServer" under the owner's log (may be null), default document
// "default.htm", bind address 127.0.0.1, port list [80], retry interval 30 s, connection timeout 60 s, keep-alive
// off, a new unopened listening socket; the handler may be null. The server.
WebServer *WebServer_Init(WebServer *server, ObjectLog *parentLog, WebServerHandler *handler);
// Stops, drops pending events, releases the listening socket, destroys the filter and frees every connection; the
// owner frees the storage afterwards.
void WebServer_Destroy(WebServer *server);
// Starts serving on the calling thread (a plain tracker becomes the filter when none is set); true, also when
// already running.
bool WebServer_StartThread(WebServer *server);
// WebServer_StartThread.
bool WebServer_Start(WebServer *server);
// One poll: listens when needed and steps every connection; true.
bool WebServer_Listen(WebServer *server);
// Stops listening and closes every connection (OnClose for each) when running; true.
bool WebServer_Stop(WebServer *server);
// Installs the filter taken out of *filter (which becomes null); the previous one is destroyed. True.
bool WebServer_SetFilter(WebServer *server, WebServerFilter **filter);
// The port list becomes [port] (below 1: the system's choice) and listening starts anew at the next poll; true.
bool WebServer_SetPort(WebServer *server, int32_t port);
// Appends a port to the list tried in turn; true.
bool WebServer_AddPort(WebServer *server, int32_t port);
// Empties the port list (the system then picks the port) and listening starts anew; true.
bool WebServer_ClearPorts(WebServer *server);
// The IPv4 address (network order) to bind; 0 or a first byte of 0 means every address. Listening starts anew; true.
bool WebServer_SetBindAddress(WebServer *server, const uint32_t *address);
// Seconds between cycles of listen attempts; true.
bool WebServer_SetListenRetryInterval(WebServer *server, int32_t seconds);
// Whether connections stay open for further requests; true.
bool WebServer_SetKeepAlive(WebServer *server, bool keepAlive);
// Seconds without activity before a connection closes (0 or less: never); true.
bool WebServer_SetConnectionTimeout(WebServer *server, int32_t seconds);
// Seconds without activity before a connection that the filter admitted with limited access closes, when shorter
// than the connection timeout or that is 0 (0 or less: the connection timeout alone); true.
bool WebServer_SetLimitedTimeout(WebServer *server, int32_t seconds);
// Whether a request may be answered on the I/O worker thread that received it (off by default; set it before the
// server starts). The handler's OnRequestHeader, OnRequestBody, OnResponseHeader and OnResponseBody and the filter's
// CheckRequest then run there, for several connections at once though never two at once for one connection, and must
// be safe so; the server's own tracker is made with a lock. The server thread still admits and closes connections,
// times them out and takes over every step a worker does not finish (a closing answer, a failure, a body that waits
// for room). True.
bool WebServer_SetAnswerOnWorkers(WebServer *server, bool onWorkers);
// Installs the screen of new connections (null: none), before the server starts; true.
bool WebServer_SetScreen(WebServer *server, void *user, WebServerScreen screen);
// The most connections with limited access one screen key may hold at once (0 or less: no limit); further ones are
// closed as they are accepted. True.
bool WebServer_SetLimitedConnections(WebServer *server, int32_t count);
// The most connections held at once (0 or less: no limit), for an owner that knows its descriptor budget: a new
// connection beyond it takes the place of the one idle the longest, which is closed at once. True.
bool WebServer_SetMaxConnections(WebServer *server, int32_t count);
// True and the address (network order) while running and listening; false otherwise.
bool WebServer_GetListenAddress(WebServer *server, uint32_t *address);
// The port listened on; 0 while not listening or not running.
uint32_t WebServer_GetPort(WebServer *server);
// WebServer_GetListenAddress without the address.
bool WebServer_IsListening(WebServer *server);
// Posts one WebServer_Listen to the server thread unless one is pending; true.
bool WebServer_Wake(WebServer *server);
// The number of connections listed (closed ones wait for removal at the next step).
size_t WebServer_GetConnectionCount(WebServer *server);

// ---- Per-request operations (from the handler's operations, on the thread that runs them) ----

// The server that owns the connection.
WebServer *WebServer_GetConnectionServer(WebServerConnection *connection);
// The request path (not decoded, without the query); the default document when the target has none.
const char *WebServer_GetRequestUrl(WebServer *server, WebServerConnection *connection);
// The request method as received.
const char *WebServer_GetRequestMethod(WebServer *server, WebServerConnection *connection);
// The request target as received.
const char *WebServer_GetRequestTarget(WebServer *server, WebServerConnection *connection);
// The HTTP version of the request line (the text after its '/').
const char *WebServer_GetRequestVersion(WebServer *server, WebServerConnection *connection);
// The connection's activity time (the server's clock).
double WebServer_GetRequestTime(WebServer *server, WebServerConnection *connection);
// The peer's port.
int32_t WebServer_GetRemotePort(WebServer *server, WebServerConnection *connection);
// Records a failed request of the connection's peer in the filter's port tracker, under the peer's owner (this
// server's own peers apart from the screen's key of any other), so that one owner's failures block no port of another.
void WebServer_RecordFailure(WebServer *server, WebServerConnection *connection);
// The access level the filter gave the connection (WEBSERVER_ACCESS_FULL without a filter).
uint8_t WebServer_GetConnectionAccess(WebServer *server, WebServerConnection *connection);
// The value of the first request header of the name (ignoring case); empty when absent. A null name is fatal.
std::string WebServer_GetRequestHeader(WebServer *server, WebServerConnection *connection, const char *name);
// True and the value (valid until the next request) when a request header of the name (ignoring case) is present.
bool WebServer_FindRequestHeader(WebServer *server, WebServerConnection *connection, const char *name,
                                 const char **value);
// The request body length announced (-1: none).
int64_t WebServer_GetRequestContentLength(WebServer *server, WebServerConnection *connection);
// Copies up to maximum body bytes (no more than are still due) out of the inbound queue; true with the count.
bool WebServer_ReadRequestBody(WebServer *server, WebServerConnection *connection, void *buffer, int32_t maximum,
                               int32_t *count);
// Sets the status code and the response length (-1: not given, the connection then closes after the response);
// true.
bool WebServer_SetResponse(WebServer *server, WebServerConnection *connection, int32_t status, int64_t length);
// Sets a response header (replacing a value of the same name) to the printf-formatted text; true.
bool WebServer_SetResponseHeader(WebServer *server, WebServerConnection *connection, const char *name,
                                 const char *format, ...);
// Sends the head when not yet sent, then queues as much of the data as the outbound queue has room for; true with
// the count queued, false when the head or the bytes cannot be queued.
bool WebServer_Write(WebServer *server, WebServerConnection *connection, const void *data, int32_t length,
                     int32_t *count);
// Sends the head when not yet sent, then length bytes of the open regular file from offset, straight from the file to
// the socket after what is queued; takes the descriptor in every case (closed once sent or when the connection
// ends). Nothing more is queued until the socket has taken the file (WebServer_Write fails meanwhile; the response
// goes on once it has). True; false when the head cannot be queued, a file is already waiting or the stretch is
// negative.
bool WebServer_WriteFile(WebServer *server, WebServerConnection *connection, int fd, int64_t offset, int64_t length);
// The status code set (0: none).
int32_t WebServer_GetResponseStatus(WebServer *server, WebServerConnection *connection);
// Stores a pointer that stays with the connection across its requests; true.
bool WebServer_SetRequestUserData(WebServer *server, WebServerConnection *connection, void *user);
// The pointer stored with the connection (null when none).
void *WebServer_GetRequestUserData(WebServer *server, WebServerConnection *connection);
// The reason text of a status code; empty for an unlisted code.
const char *WebServer_GetStatusText(int32_t code);
