// What the server and its connections share inside the module: the connection record, its phases and the steps the
// server drives. Not for owners; the fuzz target drives connections through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/core-class.h"
#include "net/webserver.h"

struct AsyncSocket;
struct Dictionary;
struct DupStream;

enum ConnectionPhase : uint8_t {
    ConnectionPhase_Unknown = 0,
    ConnectionPhase_Open = 1,
    ConnectionPhase_RequestHeader = 2,
    ConnectionPhase_RequestBody = 3,
    ConnectionPhase_ResponseHeader = 4,
    ConnectionPhase_ResponseBody = 5,
    ConnectionPhase_ResponseFinish = 6,
    ConnectionPhase_Linger = 7,
    ConnectionPhase_Close = 8,
    ConnectionPhase_Done = 9,
};

// The longest request head, blank line included.
constexpr int32_t WEBSERVER_MAX_HEAD = 8191;
// Accepted sockets that may wait for the server thread to take them on; further connections wait in the system's
// queue until it has.
constexpr size_t WEBSERVER_MAX_PENDING_ACCEPTS = 256;
// Seconds a connection may linger after its last response before it is closed.
constexpr double WEBSERVER_LINGER_SECONDS = 5;

struct WebServerConnection {
    ObjectLog Log;
    AsyncSocket *Socket; // own reference
    DupStream *Queues;
    Dictionary *RequestHeaders;
    Dictionary *ResponseHeaders;
    std::string Method;
    std::string Version;
    int32_t Status;
    uint32_t PeerAddress;
    int32_t PeerPort;
    std::string Target;
    std::string UserAgent;
    std::string Path;
    int64_t RequestLength;
    int64_t ResponseLength;
    int64_t RequestConsumed;
    int64_t ResponseWritten;
    ConnectionPhase Phase;
    std::atomic<uint32_t> CloseRequest;
    // Set while a step waits for the socket: for room in the outbound queue, or for all output to be sent.
    std::atomic<bool> WantsRoom;
    std::atomic<bool> WantsSent;
    // No byte taken from the outbound queue is still on its way to the system.
    std::atomic<bool> OutputDrained;
    // A file the body is sent from, waiting for the socket to take it once the bytes queued before it are sent
    // (owned; -1 when none), and its stretch.
    std::atomic<int> BodyFile;
    int64_t BodyOffset;
    int64_t BodyLength;
    void *UserData;
    double ActivityTime;
    // The peer's acknowledged bytes when last looked at: output that moves counts as activity.
    uint64_t AckedBytes;
    // The idle limit passed: the close does not wait for output the peer is not taking.
    bool TimedOut;
    bool HeadSent;
    bool Closing;
    bool Persistent;
    bool Busy;
    // Held by whichever thread steps the connection: the server thread, or the I/O worker that answers what it
    // received (which only tries it, and leaves the step to the server thread when it is taken).
    std::recursive_mutex StepLock;
    // Set while a worker steps the connection, with the time of that step.
    bool OnWorker;
    double WorkerTime;
    // A step on a worker failed: the server thread closes the connection by force.
    std::atomic<bool> Failed;
    WebServer *Server;
    uint8_t Access;
    uint8_t Screened; // the screen's answer: the most access the filter's may give
    uint32_t PeerKey; // the screen's key
    bool Counted;     // holds one of the key's limited connections until it is freed
};

// The name of a phase as logged; "Unknown" outside the list.
const char *WebServer_GetPhaseName(uint8_t phase);
// A new connection in phase Open for the socket (the connection takes its own reference), unscreened, appended to the
// server's list under its lock; the connection.
WebServerConnection *WebServer_AddConnection(WebServer *server, AsyncSocket *socket);
// Whether the system still counts the socket as connected (its own end may have been shut down).
bool WebServer_IsStillConnected(AsyncSocket *socket);
// Gives back the share of the key that a limited connection held.
void WebServer_ReleaseShare(WebServer *server, uint32_t key);
// Installs the socket callbacks, no delay and linger on an accepted connection and starts receiving.
void WebServer_AttachConnection(WebServerConnection *connection);
// One step of the connection's phases; false when it failed (the server then closes it by force and removes it).
bool WebServer_StepConnection(WebServer *server, WebServerConnection *connection);
// Steps a listed connection under the connection lock and its step lock, and removes and frees it when it failed or
// closed.
void WebServer_RunConnection(WebServer *server, WebServerConnection *connection);
// Closes the connection (forced: at once, else once pending output is sent); OnClose is called once.
void WebServer_CloseConnection(WebServer *server, WebServerConnection *connection, bool force);
// Takes the connection's pending events off the server thread's queue and frees it (it must be off the list).
void WebServer_FreeConnection(WebServer *server, WebServerConnection *connection);
// Posts one step of the connection to the server thread unless one is pending.
void WebServer_WakeConnection(WebServerConnection *connection);
// The verbose level of the server's log ("WebServer"), -2 when none is configured.
int32_t WebServer_GetVerboseLevel(WebServer *server);
// The dotted text of an IPv4 address in network order.
std::string WebServer_AddressText(uint32_t address);
// Seconds over which the refused connections of one peer are summed up in one line.
constexpr double WEBSERVER_REFUSAL_SUMMARY_SECONDS = 10;
// Logs a refused connection of the peer (its address, or the screen's key): the first of an interval as the line
// given, the others counted and summed up in one line once the interval is over.
void WebServer_LogRefusal(WebServer *server, const std::string &peer, const std::string &line);
// Logs a connection of the peer (its address) that ended before it was admitted, summed up per peer and interval as
// refusals are: a connect-and-close flood writes a line or two per interval.
void WebServer_LogEndedBeforeAdmission(WebServer *server, const std::string &peer, int32_t port);
// The bytes sent on the socket that its peer has acknowledged so far (0 when the system does not tell).
uint64_t WebServer_GetAckedBytes(AsyncSocket *socket);
