// The notification endpoint: the link between the user-interface process and its elevated workflow worker. Each
// process runs one endpoint, a local HTTP server on 127.0.0.1 whose streams carry every local notification to the
// peer, and client connections that read the peer's streams and fire its notifications here with isRemote set.
//
// Wire: a stream is the chunked body of a GET of "http://127.0.0.1:PORT/SESSION"; each chunk is one compact JSON
// message {"id","type","notification","sender"[,"arguments"]}, enciphered with RC4 keyed by the 32-character session
// id, one keystream per stream. A session id is good for one request. The request carries EndPoint-ID (the client's
// endpoint id) and EndPoint-URL (a session URL of the client's own server, for the reverse stream); the answer
// carries EndPoint-PID (only from a process that is not a worker) and EndPoint-ID.
//
// Privilege boundary: in an elevated process the endpoint fires only a short list of peer notifications (task pause
// and resume, redirect rules, workflow cancel, WorkflowRun/Start, bandwidth limits, challenge answers). Among them,
// WorkflowRun/Start runs a whole workflow document in the elevated worker: whatever can fire WorkflowRun/Start with
// "elevated" in the user-interface process (its pages and their scripts included) runs a workflow elevated.
// Connections are admitted only from 127.0.0.1 and from a process this endpoint was told to allow (or, where a
// process cannot be traced, a socket owned by the user of an allowed process).
//
// Everything runs on the main thread inside NotificationEndPoint_Tick (WorkflowApp_Tick); there are no locks.
#pragma once

#include <cstdint>
#include <string>

struct Dictionary;
struct NotificationEndPoint;

constexpr uint32_t NOTIFICATIONENDPOINT_CLASS_ID = 0x5be1c0a3;
constexpr uint32_t ENDPOINTCONNECTION_CLASS_ID = 0xa36b0c1e;
constexpr uint32_t ENDPOINTSESSION_CLASS_ID = 0x3ca4db9d;
// Milliseconds between two KeepAlive fires, and seconds a stream may stay silent before it counts as down.
constexpr uint32_t NOTIFICATIONENDPOINT_KEEPALIVE_MS = 8000;
constexpr double NOTIFICATIONENDPOINT_DEADLINE_SECONDS = 16;
// Seconds a connection from a process not (yet) allowed waits before it is refused.
constexpr double NOTIFICATIONENDPOINT_ADMIT_SECONDS = 1;

// A new endpoint: fresh endpoint id (its instance id), server on 127.0.0.1 port 0 (not started), worker and elevated
// flags from the application.
NotificationEndPoint *NotificationEndPoint_Create();
// Destroys every connection and session, the server and the tables; clears *endpoint. Null does nothing.
void NotificationEndPoint_Destroy(NotificationEndPoint **endpoint);
// The endpoint id (32 hexadecimal digits).
const char *NotificationEndPoint_GetId(NotificationEndPoint *endpoint);
// Installs the connection filter and starts the server; listening happens in NotificationEndPoint_Tick. True.
bool NotificationEndPoint_Start(NotificationEndPoint *endpoint);
// Stops the server (every session ends); true.
bool NotificationEndPoint_Stop(NotificationEndPoint *endpoint);
// Listens, accepts and serves, steps the client connections and ends at most one finished one; true while at least
// one connection exists.
bool NotificationEndPoint_Tick(NotificationEndPoint *endpoint);
bool NotificationEndPoint_IsListening(NotificationEndPoint *endpoint);
// Listening and at least one stream being served.
bool NotificationEndPoint_IsConnected(NotificationEndPoint *endpoint);
// A URL of this endpoint's server with a new session id that may be requested once.
std::string NotificationEndPoint_MakeUrl(NotificationEndPoint *endpoint);
// Withdraws the session id that ends the URL; false when the URL has no '/'.
bool NotificationEndPoint_RevokeUrl(NotificationEndPoint *endpoint, const char *url);
// Lets connections of the process through the filter; true.
bool NotificationEndPoint_AllowProcess(NotificationEndPoint *endpoint, uint32_t processId);
// Opens a stream to the peer URL: false unless its host is the local host; true without a new connection when one to
// the same host and port exists.
bool NotificationEndPoint_AddConnection(NotificationEndPoint *endpoint, const char *url);
// Destroys the first connection to exactly that URL; true.
bool NotificationEndPoint_RemoveConnection(NotificationEndPoint *endpoint, const char *url);
// Records a link direction of a peer going up or down and fires Connected / Disconnected; false for an empty peer id.
bool NotificationEndPoint_ConnectionChanged(NotificationEndPoint *endpoint, const char *peerId, bool incoming,
                                            bool connected);
// The number of client connections.
size_t NotificationEndPoint_GetConnectionCount(NotificationEndPoint *endpoint);

// Whether a peer notification is fired in a process of that kind (elevated: only the fixed list; names exact).
bool NotificationEndPoint_IsAllowed(bool elevated, const char *type, const char *notification);
// A copy of the dictionary with its secrets masked (Dictionary_Redact), for dumps.
Dictionary *NotificationEndPoint_CopyForLog(Dictionary *source);

// For tests: the roles of one endpoint (two endpoints in one process). True.
bool NotificationEndPoint_SetRoles(NotificationEndPoint *endpoint, bool worker, bool elevated);
// For tests: the verbose level of the endpoint's log (1 and more: every message in and out is logged); true.
bool NotificationEndPoint_SetLogLevel(NotificationEndPoint *endpoint, int32_t level);
