/*
 * Links this endpoint with peer processes on the same machine by paired HTTP streams: it serves
 * its local notifications as an RC4-enciphered chunked answer and reads the peer's through curl. A
 * request names the requester and can carry a one-time URL, which makes the receiver open a stream
 * back; the id at the end of the URL both admits the request and keys the cipher. Start must come
 * first, then repeated Tick calls, which listen, drive the curl transfers and drop one finished
 * stream at a time. Both directions report to ConnectionChanged, which merges them per peer id,
 * fires Connected and Disconnected, and runs the keep-alive cycle that moves the deadlines.
 */
#include "workflow/notificationep.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/memstream.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/platform-process.h"
#include "core/platform-tcp.h"
#include "core/platform.h"
#include "core/str.h"
#include "crypto/rc4.h"
#include "net/platform-address.h"
#include "net/porttracker.h"
#include "net/url.h"
#include "net/webserver.h"
#include "workflow/workflowapp.h"

namespace {

// An endpoint URL for log lines: its last segment is the session id, which keys the streams and admits the peer, so
// it stays out of the log.
std::string LoggedUrl(const std::string &url) {
    const size_t slash = url.rfind('/');
    return slash == std::string::npos || slash < url.find("//") + 2 ? url : url.substr(0, slash + 1) + "...";
}

constexpr const char *kSender = "NotificationEndPoint";
// A session id is 32 characters; the request path keeps at most 35.
constexpr size_t kMaxSessionId = 35;

// State of one peer, keyed by the EndPoint-ID it sends. Outgoing is the stream served to it,
// incoming the one read from it. wasBothUp is recomputed only when a direction comes up, so after
// a drop it still tells that the pair had been complete.
struct Peer {
    bool outgoing = false;
    bool incoming = false;
    bool wasBothUp = false;
};

struct EndPointSession;
struct EndPointConnection;

// The server's connection filter: the port tracker first, then 127.0.0.1 and the owner process of the remote end.
struct EndPointPortFilter {
    // FilterDestroy and FilterCheckConnection cast the server's filter pointer back to this
    // struct, so the tracker must stay the first member.
    PortTracker tracker; // first: the server reads it as its filter
    std::set<uint32_t> allowed;
    // Process ids are positive and port keys negative, so the two kinds cannot collide in one map.
    std::map<int64_t, double> pending;    // owner pid (or -port for a socket of no traceable process) -> deadline
    const uint32_t *listenPort = nullptr; // the server's, read at each check (it changes when it listens anew)
    const int *handshakes = nullptr;      // the endpoint's streams still waiting for their answer's head
};

} // namespace

// The endpoint is itself the web server's handler. It owns its sessions and connections, and both
// keep a raw pointer back to it, so they have to be destroyed before it is.
struct NotificationEndPoint : public WebServerHandler {
    Class header;
    ObjectLog log;
    // Ids handed out by MakeUrl and not used yet. Only the keys matter; OnResponseHeader removes
    // an id when a stream claims it, and RevokeUrl removes one beforehand.
    Dictionary *acceptedIds = nullptr;
    bool elevated = false;
    // Decides which side shares its process id: an endpoint that is not a worker sends
    // EndPoint-PID in its answers, and a worker reads it to allow that process through its own
    // filter.
    bool worker = false;
    // Holds sessions from the moment their answer is accepted; one that is merely open is
    // reachable through the request's user data alone.
    std::set<EndPointSession *> sessions;
    std::vector<EndPointConnection *> connections;
    std::map<std::string, Peer> peers;
    WebServer server;
    EndPointPortFilter *filter = nullptr; // owned by the server once started
    bool keepAliveObserved = false;
    // Streams of this endpoint whose answer has not yet named the peer (its EndPoint-ID line, after EndPoint-PID).
    int handshakes = 0;

    void OnRequestHeader(WebServerConnection *connection) override;
    bool OnRequestBody(WebServerConnection *, uint32_t) override { return false; }
    bool OnResponseHeader(WebServerConnection *connection) override;
    bool OnResponseBody(WebServerConnection *connection, uint32_t space) override;
    bool OnOpen(WebServerConnection *connection) override;
    void OnClose(WebServerConnection *connection) override;
    void OnListen(WebServer *server, const uint32_t *address, uint32_t port) override;
};

namespace {

// One served stream. OnOpen creates it with an unkeyed cipher, OnResponseHeader keys it and starts
// the streaming, SessionOnNotification fills the output, OnResponseBody drains it and OnClose
// destroys it.
struct EndPointSession {
    uint32_t classId = ENDPOINTSESSION_CLASS_ID;
    std::string peerId;
    RC4 *encipher = nullptr;
    std::string output; // chunks waiting to be sent
    NotificationEndPoint *endpoint = nullptr;
    uint32_t counter = 0;
    bool streaming = false;
};

// One stream read from a peer. The reader parses into the message dictionary and keeps its place
// between calls, so a message may arrive split over several OnData calls.
struct EndPointConnection {
    Class header;
    std::string peerId;
    std::string url;
    bool urlHeaderSent = false;
    int32_t peerProcessId = 0;
    CURLM *multi = nullptr;
    CURL *easy = nullptr;
    curl_slist *headers = nullptr;
    RC4 *decipher = nullptr;
    Dictionary *message = nullptr;
    Json reader{};
    MemoryStream *input = nullptr; // deciphered bytes not yet parsed
    NotificationEndPoint *endpoint = nullptr;
    // Monotonic time after which OnKeepAlive reports the incoming side as down. It is set at
    // creation and pushed forward by each KeepAlive message from the peer.
    double deadline = 0;
    bool handshaking = true; // counted in the endpoint's handshakes until its answer names the peer
};

NotificationEndPoint *Checked(NotificationEndPoint *endpoint) {
    CHECK_POINTER(endpoint);
    CHECK_TAG(endpoint, NOTIFICATIONENDPOINT_CLASS_ID, Class_GetClassId(&endpoint->header));
    return endpoint;
}

// Relies on OnOpen having stored the session as the request's user data. OnClose clears that data,
// so a close handler has to test for null before calling this.
EndPointSession *SessionOf(WebServer *server, WebServerConnection *connection) {
    void *user = WebServer_GetRequestUserData(server, connection);
    CHECK_POINTER(user);
    EndPointSession *session = static_cast<EndPointSession *>(user);
    CHECK_TAG(session, ENDPOINTSESSION_CLASS_ID, session->classId);
    return session;
}

const char *Id(NotificationEndPoint *endpoint) {
    return Class_ConvertToInstanceId(&endpoint->header);
}

bool LogAt(NotificationEndPoint *endpoint, int32_t level) {
    return ObjectLog_GetLevel(&endpoint->log) >= level;
}

// Dumps a redacted copy, so the arguments that are sent or delivered keep their values.
void DumpForLog(Dictionary *dict) {
    Dictionary *copy = NotificationEndPoint_CopyForLog(dict);
    Dictionary_Dump(copy);
    Dictionary_Release(&copy);
}

// ---- Connection filter --------------------------------------------------------------------------------------------

void FilterDestroy(WebServerFilter *filter, uint32_t deleteFlag) {
    EndPointPortFilter *own = reinterpret_cast<EndPointPortFilter *>(filter);
    PortTracker_Destroy(&own->tracker);
    if ((deleteFlag & 1) != 0)
        delete own;
}

// Returns full access, blocked, or undecided, the last meaning that the question is to be asked
// again. The allowed set is consulted anew at each call, so a waiting stream gets through as soon
// as AllowProcess has named its process.
uint8_t FilterCheckConnection(WebServerFilter *filter, const uint32_t *address, int32_t port, double time) {
    // The time given is the connection's arrival, which stays put while it waits; the wait is measured from now.
    EndPointPortFilter *own = reinterpret_cast<EndPointPortFilter *>(filter);
    if (!PortTracker_Test(&own->tracker, port, time) || *address != Platform_LoopbackAddress())
        return WEBSERVER_ACCESS_BLOCKED;
    // The peer is the one socket whose ends are this connection's, asked of the kernel by both ends: a socket of
    // the same client port towards another server is not it.
    uint32_t uid = 0;
    uint64_t inode = 0;
    if (!Platform_GetTcpPeerOwner(*address, static_cast<uint16_t>(port), Platform_LoopbackAddress(),
                                  static_cast<uint16_t>(*own->listenPort), &uid, &inode))
        return WEBSERVER_ACCESS_BLOCKED;
    uint32_t pid = 0;
    // The search covers the process tree of each allowed id, so the socket need not be held by the
    // allowed process itself.
    for (uint32_t allowed : own->allowed)
        if (Platform_FindSocketInProcessTree(inode, allowed, 0, &pid))
            return WEBSERVER_ACCESS_FULL;
    // Not (yet) an allowed process's: which process holds it keys the wait for it to be allowed.
    Platform_FindSocketProcess(inode, &pid);
    int64_t key = pid;
    if (pid == 0) {
        // A socket whose process cannot be traced (another user's, such as a root worker's seen from the user's
        // side): accepted when its user is the user of an allowed process.
        for (uint32_t allowed : own->allowed) {
            uint32_t allowedUid = 0;
            if (Platform_GetProcessUserId(allowed, &allowedUid) && allowedUid == uid)
                return WEBSERVER_ACCESS_FULL;
        }
        // Without a process id the client port stands in: port 50123 gives key -50123.
        key = -static_cast<int64_t>(port);
    }
    const double now = Time_GetMonotonic();
    auto found = own->pending.find(key);
    // The first check starts the wait and later ones measure against the stored deadline. A stream
    // first seen at t = 100 stays undecided until 100 plus the admit seconds, and while a
    // handshake is open until the deadline seconds beyond that.
    if (found == own->pending.end()) {
        own->pending[key] = now + NOTIFICATIONENDPOINT_ADMIT_SECONDS;
        return WEBSERVER_ACCESS_UNDECIDED;
    }
    if (now < found->second)
        return WEBSERVER_ACCESS_UNDECIDED;
    // A peer answers our stream and opens its own back to us at once, so its stream may come before we have read the
    // answer that names its process: while one of ours waits for that, the wait goes on, up to a stream's keep-alive
    // deadline (a stream of ours still without an answer by then is as good as dead, and holds no stranger longer).
    if (own->handshakes != nullptr && *own->handshakes > 0 &&
        now < found->second + NOTIFICATIONENDPOINT_DEADLINE_SECONDS)
        return WEBSERVER_ACCESS_UNDECIDED;
    // Forgetting the entry gives a later connection under the same key a full wait of its own.
    own->pending.erase(found);
    return WEBSERVER_ACCESS_BLOCKED;
}

// A request passes with full access only; an undecided connection is refused here just as a
// blocked one is.
bool FilterCheckRequest(WebServerFilter *, const char *, uint8_t access) {
    return access == WEBSERVER_ACCESS_FULL;
}

constexpr WebServerFilterOps kFilterOps = {FilterDestroy, FilterCheckConnection, FilterCheckRequest};

// ---- Sessions (the streams this endpoint serves) -------------------------------------------------------------------

void AppendChunk(EndPointSession *session, const std::string &json) {
    char size[32];
    const int n = snprintf(size, sizeof size, "%llx\r\n", static_cast<unsigned long long>(json.size()));
    std::string &out = session->output;
    out.append(size, static_cast<size_t>(n));
    const size_t start = out.size();
    out.append(json);
    // RC4 keeps the length, so the size written before enciphering still holds. Only the bytes
    // from start on are touched; what lies before them is framing or already enciphered.
    RC4_Crypt(session->encipher, reinterpret_cast<uint8_t *>(out.data() + start), static_cast<int32_t>(json.size()));
    out.append("\r\n");
}

// The compact JSON text of a Dictionary's items as one object.
std::string ObjectJson(Dictionary *items) {
    // The items go into a nameless child of a fresh root. Working on that copy lets "canLocal" be
    // removed without changing the caller's dictionary, and releasing the root frees the child
    // too.
    Dictionary *root = Dictionary_Create();
    Dictionary *copy = nullptr;
    Dictionary_AddDictionary(root, nullptr, &copy, nullptr);
    Dictionary_Merge(copy, items, DictionaryMerge_Overwrite);
    Dictionary_RemoveKey(copy, "canLocal");
    Json json{};
    Json_Init(&json, root, true);
    std::ostringstream text;
    Json_WriteToOutputStream(text, &json);
    Dictionary_Release(&root);
    return text.str();
}

// Turns one local notification into a message for the peer. The field names are shifted: the
// notification's sender travels as "type" and its target as "sender", with "Global" for no target.
// HandleMessage maps them back when it fires the event.
bool SessionOnNotification(void *user, const char *sender, const char *notification, const char *target,
                           Dictionary *info) {
    EndPointSession *session = static_cast<EndPointSession *>(user);
    bool flag = false;
    // An event marked isRemote came in through HandleMessage, and sending it on would make the two
    // peers echo it to each other without end. canRemote holds an event back only when it is
    // present and false; without it the event is sent.
    if (info != nullptr && ((Dictionary_GetBooleanByKey(info, "isRemote", &flag) && flag) ||
                            (Dictionary_GetBooleanByKey(info, "canRemote", &flag) && !flag)))
        return true;
    std::string json = "{\"id\":";
    // The number counts the events sent on this stream, starting at "0"; events held back above
    // use none.
    Json_AppendQuoted(&json, std::to_string(session->counter++));
    json += ",\"type\":";
    Json_AppendQuoted(&json, sender != nullptr ? sender : "");
    json += ",\"notification\":";
    Json_AppendQuoted(&json, notification != nullptr ? notification : "");
    json += ",\"sender\":";
    Json_AppendQuoted(&json, target != nullptr ? target : "Global");
    if (info != nullptr) {
        json += ",\"arguments\":";
        json += ObjectJson(info);
    }
    json += '}';
    NotificationEndPoint *endpoint = session->endpoint;
    if (LogAt(endpoint, 1)) {
        ObjectLog_Print(&endpoint->log, LOG_LEVEL_DEBUG, 0, "Outgoing event - {}.{}", sender, notification);
        if (info != nullptr)
            DumpForLog(info);
    }
    AppendChunk(session, json);
    return true;
}

// Stops the notifications before the session is freed, since the observer holds a raw pointer to
// it. A session that never streamed has no observer and was not reported as connected, so it
// reports no disconnect either.
void SessionDestroy(EndPointSession *session) {
    NotificationEndPoint *endpoint = session->endpoint;
    if (session->streaming) {
        NotificationCenter_RemoveObserver(nullptr, nullptr, session, SessionOnNotification);
        NotificationEndPoint_ConnectionChanged(endpoint, session->peerId.c_str(), false, false);
    }
    RC4_Delete(&session->encipher);
    session->classId = 0;
    delete session;
}

// ---- Connections (the streams this endpoint reads) -----------------------------------------------------------------

bool OnKeepAlive(void *user, const char *, const char *, const char *, Dictionary *);

// Delivers one parsed message as a local notification, provided it names a type, a notification
// and a sender and may be fired here.
void HandleMessage(EndPointConnection *connection, Dictionary *message) {
    NotificationEndPoint *endpoint = connection->endpoint;
    const auto type = Dictionary_GetOptionalStringByKey(message, "type");
    const auto notification = Dictionary_GetOptionalStringByKey(message, "notification");
    const auto sender = Dictionary_GetOptionalStringByKey(message, "sender");
    if (!type || !notification || !sender) {
        if (LogAt(endpoint, 1))
            ObjectLog_Print(&endpoint->log, LOG_LEVEL_ERROR, 0, "Invalid - {}.{} ({})", type.value_or(""),
                            notification.value_or(""), sender.value_or(""));
        return;
    }
    bool allowed = true;
    // The peer's keep-alive is used up here: it moves this stream's deadline and is not fired
    // locally.
    if (*type == kSender && *notification == "KeepAlive") {
        connection->deadline = Time_GetMonotonic() + NOTIFICATIONENDPOINT_DEADLINE_SECONDS;
        allowed = false;
    }
    // An elevated process takes the answer of the fixed list instead. That list has no KeepAlive
    // row, so the refusal set above stays in force.
    if (endpoint->elevated)
        allowed = NotificationEndPoint_IsAllowed(true, type->c_str(), notification->c_str());
    if (!allowed) {
        if (LogAt(endpoint, 1))
            ObjectLog_Print(&endpoint->log, LOG_LEVEL_ERROR, 0, "Not allowed - {}.{}", *type, *notification);
        return;
    }
    // A dictionary of its own, so that a message without arguments also has a place for the
    // isRemote mark.
    Dictionary *arguments = Dictionary_Create();
    Dictionary *given = nullptr;
    if (Dictionary_GetDictionaryByKey(message, "arguments", &given) && given != nullptr)
        Dictionary_Merge(arguments, given, DictionaryMerge_Overwrite);
    if (LogAt(endpoint, 1)) {
        ObjectLog_Print(&endpoint->log, LOG_LEVEL_INFO, 0, "Incoming event - {}.{}", *type, *notification);
        DumpForLog(arguments);
    }
    // This mark is what SessionOnNotification tests. It is set after the merge so that a value
    // sent by the peer cannot replace it.
    Dictionary_SetBooleanByKey(arguments, "isRemote", true);
    NotificationCenter_FireAfterDelay(type->c_str(), notification->c_str(), sender->c_str(), 0, arguments);
    Dictionary_Release(&arguments);
}

// Parses every complete message held in the input; what is incomplete waits for more bytes.
void ReadMessages(EndPointConnection *connection) {
    Stream *stream = MemoryStream_GetStream(connection->input);
    while (MemoryStream_GetLength(connection->input) > 0) {
        int64_t consumed = 0;
        const bool more = Json_ParseNext(&connection->reader, stream, &consumed);
        // The bytes taken are dropped even when the message is incomplete, because the reader
        // already holds their effect; parsing them again would double them.
        MemoryStream_Consume(connection->input, static_cast<int32_t>(consumed));
        if (more)
            return;
        if (connection->reader.error != 0) {
            ObjectLog_Print(&connection->endpoint->log, LOG_LEVEL_ERROR, 0, "Unreadable message from {}",
                            LoggedUrl(connection->url));
            // After an error the start of the next message is unknown, so everything buffered is
            // dropped and reading resumes with the bytes that arrive next.
            MemoryStream_Clear(connection->input);
            Json_Reset(&connection->reader);
            return;
        }
        if (consumed == 0 && MemoryStream_GetLength(connection->input) > 0) {
            // Nothing taken and nothing complete: drop one byte so that the stream goes on.
            MemoryStream_Consume(connection->input, 1);
            Json_Reset(&connection->reader);
            continue;
        }
        // The parsed object sits inside the root dictionary. When unwrapping gives back the root
        // itself, there is no single message object inside and nothing is delivered.
        Dictionary *message = Dictionary_Unwrap(connection->message);
        if (message != connection->message)
            HandleMessage(connection, message);
        Json_Reset(&connection->reader);
    }
}

// Deciphers the bytes in arrival order and parses what is complete. The cipher state has to pass
// over each byte exactly once, so none may be skipped or deciphered again. Returning a count other
// than the one given would make curl abort the transfer.
size_t OnData(char *data, size_t size, size_t count, void *user) {
    EndPointConnection *connection = static_cast<EndPointConnection *>(user);
    const size_t length = size * count;
    if (length == 0)
        return 0;
    std::string bytes(data, length);
    RC4_Crypt(connection->decipher, reinterpret_cast<uint8_t *>(bytes.data()), static_cast<int32_t>(length));
    int32_t appended = 0;
    MemoryStream_Append(connection->input, bytes.data(), static_cast<int32_t>(length), &appended);
    ReadMessages(connection);
    return length;
}

// Lowers the endpoint's count at most once per connection. It is called when the answer names the
// peer and again on destruction, which covers streams that end unanswered.
void EndHandshake(EndPointConnection *connection) {
    if (!connection->handshaking)
        return;
    connection->handshaking = false;
    connection->endpoint->handshakes--;
}

// Called by curl for each header line of the answer. A line without a colon, such as the status
// line, is passed over; the length is returned so that curl goes on.
size_t OnHeader(char *data, size_t size, size_t count, void *user) {
    EndPointConnection *connection = static_cast<EndPointConnection *>(user);
    NotificationEndPoint *endpoint = connection->endpoint;
    const size_t length = size * count;
    std::string_view line(data, length);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return length;
    const std::string name(Str_Trim(line.substr(0, colon)));
    const std::string value(Str_Trim(line.substr(colon + 1)));
    // The process id is kept until the EndPoint-ID line arrives, which is why OnResponseHeader
    // sets EndPoint-PID first. With base 0 both "1234" and "0x4d2" read as 1234.
    if (endpoint->worker && Str_EqualNoCase(name.c_str(), "EndPoint-PID")) {
        connection->peerProcessId = static_cast<int32_t>(strtol(value.c_str(), nullptr, 0));
    } else if (Str_EqualNoCase(name.c_str(), "EndPoint-ID")) {
        connection->peerId = value.substr(0, kMaxSessionId);
        // The process is allowed before the handshake count falls, so the filter does not end the
        // peer's longer wait while its process is still unlisted.
        if (connection->peerProcessId > 0)
            NotificationEndPoint_AllowProcess(endpoint, static_cast<uint32_t>(connection->peerProcessId));
        EndHandshake(connection);
        NotificationEndPoint_ConnectionChanged(endpoint, connection->peerId.c_str(), true, true);
        Json_Reset(&connection->reader);
    }
    return length;
}

// Prepares the request and hands it to the multi handle; the transfer itself moves when Tick calls
// curl_multi_perform.
void ConnectionSetup(EndPointConnection *connection) {
    CURL *easy = connection->easy;
    // An empty proxy string keeps curl from using a proxy named in the environment, which could
    // not reach this machine's loopback address.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, connection);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, connection);
    curl_easy_setopt(easy, CURLOPT_URL, connection->url.c_str());
    const std::string id = std::string("EndPoint-ID: ") + Id(connection->endpoint);
    connection->headers = curl_slist_append(connection->headers, id.c_str());
    if (!connection->urlHeaderSent) {
        // Offers the peer a fresh one-time URL to open its own stream back to this endpoint. The
        // server's port has to be settled by now, as it becomes part of the URL.
        const std::string url = "EndPoint-URL: " + NotificationEndPoint_MakeUrl(connection->endpoint);
        connection->headers = curl_slist_append(connection->headers, url.c_str());
        connection->urlHeaderSent = true;
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, connection->headers);
    curl_multi_add_handle(connection->multi, easy);
}

EndPointConnection *ConnectionCreate(NotificationEndPoint *endpoint, const char *url) {
    EndPointConnection *connection = new EndPointConnection();
    Class_Construct(connection, ENDPOINTCONNECTION_CLASS_ID, nullptr);
    connection->url = url;
    connection->endpoint = endpoint;
    connection->message = Dictionary_Create();
    Json_Init(&connection->reader, connection->message, true);
    connection->input = MemoryStream_Create();
    MemoryStream_SetGrowable(connection->input, true);
    // The last segment of the URL is the key. The serving side keys its cipher with the same text,
    // the request path without its leading slash, so for ".../abc" both use "abc".
    const std::string key = URL_GetFilename(url);
    connection->decipher = RC4_Create();
    RC4_SetKey(connection->decipher, reinterpret_cast<const uint8_t *>(key.data()),
               static_cast<int32_t>(std::min<size_t>(key.size(), RC4_MAX_KEY_LENGTH)));
    connection->deadline = Time_GetMonotonic() + NOTIFICATIONENDPOINT_DEADLINE_SECONDS;
    // Counted from creation, before the request is sent, so the filter already extends its wait
    // when the peer's stream back arrives early.
    endpoint->handshakes++;
    // curl counts these calls, so each connection pairs this one with the curl_global_cleanup in
    // ConnectionDestroy.
    curl_global_init(CURL_GLOBAL_ALL);
    connection->multi = curl_multi_init();
    connection->easy = curl_easy_init();
    ConnectionSetup(connection);
    ObjectLog_Print(&endpoint->log, LOG_LEVEL_INFO, 0, "Added endpoint - {}", LoggedUrl(connection->url));
    return connection;
}

// The caller must have taken the connection out of the endpoint's list already. The easy handle
// leaves the multi handle before either is cleaned up, and the header list is freed after the easy
// handle that refers to it.
void ConnectionDestroy(EndPointConnection *connection) {
    NotificationEndPoint *endpoint = connection->endpoint;
    EndHandshake(connection);
    curl_multi_remove_handle(connection->multi, connection->easy);
    curl_easy_cleanup(connection->easy);
    curl_multi_cleanup(connection->multi);
    curl_slist_free_all(connection->headers);
    curl_global_cleanup();
    MemoryStream_Release(&connection->input);
    RC4_Delete(&connection->decipher);
    Dictionary_Release(&connection->message);
    ObjectLog_Print(&endpoint->log, LOG_LEVEL_INFO, 0, "Removed endpoint - {}", LoggedUrl(connection->url));
    if (!connection->peerId.empty())
        endpoint->peers.erase(connection->peerId);
    connection->header.ClassId = 0;
    delete connection;
}

// Starts one chain of delayed KeepAlive events; the flag prevents a second chain beside it. The
// event does two jobs: it calls OnKeepAlive here, and the session observers send it to the peers,
// where it renews their deadlines.
void StartKeepAlive(NotificationEndPoint *endpoint) {
    if (endpoint->keepAliveObserved)
        return;
    endpoint->keepAliveObserved = true;
    NotificationCenter_AddInstanceObserver(kSender, "KeepAlive", Id(endpoint), endpoint, OnKeepAlive);
    NotificationCenter_FireAfterDelay(kSender, "KeepAlive", Id(endpoint), NOTIFICATIONENDPOINT_KEEPALIVE_MS, nullptr);
}

void StopKeepAlive(NotificationEndPoint *endpoint) {
    if (!endpoint->keepAliveObserved)
        return;
    endpoint->keepAliveObserved = false;
    NotificationCenter_RemoveInstanceObserver(kSender, "KeepAlive", Id(endpoint), endpoint, OnKeepAlive);
}

bool OnKeepAlive(void *user, const char *, const char *, const char *, Dictionary *) {
    NotificationEndPoint *endpoint = static_cast<NotificationEndPoint *>(user);
    // Schedules the next beat. Once the server no longer listens the chain ends by itself.
    if (WebServer_IsListening(&endpoint->server))
        NotificationCenter_FireAfterDelay(kSender, "KeepAlive", Id(endpoint), NOTIFICATIONENDPOINT_KEEPALIVE_MS,
                                          nullptr);
    const double now = Time_GetMonotonic();
    // A copy: a change may stop the cycle, but never removes a connection.
    const std::vector<EndPointConnection *> list = endpoint->connections;
    for (EndPointConnection *connection : list) {
        if (now <= connection->deadline)
            continue;
        ObjectLog_Print(&endpoint->log, LOG_LEVEL_INFO, 0, "Connection Changed - {} - Incoming - Timeout",
                        connection->peerId);
        NotificationEndPoint_ConnectionChanged(endpoint, connection->peerId.c_str(), true, false);
    }
    return true;
}

} // namespace

// ---- Server handler -------------------------------------------------------------------------------------------------

bool NotificationEndPoint::OnOpen(WebServerConnection *connection) {
    // Made when the connection opens, so the later handlers find a session even if the request
    // turns out to be refused.
    EndPointSession *session = new EndPointSession();
    session->endpoint = this;
    session->encipher = RC4_Create();
    WebServer_SetRequestUserData(&server, connection, session);
    return true;
}

void NotificationEndPoint::OnRequestHeader(WebServerConnection *connection) {
    EndPointSession *session = SessionOf(&server, connection);
    // The peer id stays fixed once streaming has begun, because SessionDestroy must report the
    // disconnect under the name that was reported as connected.
    if (!session->streaming)
        session->peerId = WebServer_GetRequestHeader(&server, connection, "EndPoint-ID");
    // The peer's URL leads to a stream back to it. That request carries a URL of ours in turn, and
    // the exchange ends there because AddConnection finds a stream to the same host already in
    // place.
    const char *url = nullptr;
    if (WebServer_FindRequestHeader(&server, connection, "EndPoint-URL", &url))
        NotificationEndPoint_AddConnection(this, url);
}

// Admits a stream or answers 403. Refused are a connection that already streams, an empty path and
// an id not in the accepted list.
bool NotificationEndPoint::OnResponseHeader(WebServerConnection *connection) {
    EndPointSession *session = SessionOf(&server, connection);
    std::string path = WebServer_GetRequestUrl(&server, connection);
    if (!path.empty() && path[0] == '/')
        path.erase(0, 1);
    path = path.substr(0, kMaxSessionId);
    if (session->streaming || path.empty() || !Dictionary_HasKey(acceptedIds, path.c_str())) {
        WebServer_SetResponse(&server, connection, 403, 0);
        return false;
    }
    RC4_SetKey(session->encipher, reinterpret_cast<const uint8_t *>(path.data()), static_cast<int32_t>(path.size()));
    // An id opens one stream. A second request with the same URL gets 403, and no two streams are
    // enciphered with the same key sequence.
    Dictionary_RemoveKey(acceptedIds, path.c_str());
    WebServer_SetResponse(&server, connection, 200, -1);
    WebServer_SetResponseHeader(&server, connection, "Content-Type", "%s", "application/octet-stream");
    WebServer_SetResponseHeader(&server, connection, "Transfer-Encoding", "%s", "chunked");
    if (!worker)
        WebServer_SetResponseHeader(&server, connection, "EndPoint-PID", "%d",
                                    static_cast<int>(Platform_GetProcessId()));
    WebServer_SetResponseHeader(&server, connection, "EndPoint-ID", "%s", Id(this));
    // Registered after the cipher has its key, since the first notification is enciphered at once.
    // With neither sender nor name given, the observer applies no filter of its own;
    // SessionOnNotification does the choosing.
    NotificationCenter_AddObserver(nullptr, nullptr, session, SessionOnNotification);
    session->streaming = true;
    sessions.insert(session);
    NotificationEndPoint_ConnectionChanged(this, session->peerId.c_str(), false, true);
    return true;
}

bool NotificationEndPoint::OnResponseBody(WebServerConnection *connection, uint32_t space) {
    EndPointSession *session = SessionOf(&server, connection);
    if (!session->output.empty()) {
        // Sends what fits and keeps the rest: with 1000 bytes waiting and room for 400, up to 400
        // go out now and the others wait for the next call. Only the bytes reported as written are
        // removed.
        const int32_t n = static_cast<int32_t>(std::min<size_t>(space, session->output.size()));
        int32_t written = 0;
        if (!WebServer_Write(&server, connection, session->output.data(), n, &written))
            return false;
        session->output.erase(0, static_cast<size_t>(written));
    }
    return true;
}

// The user data is null when no session was stored or it has been cleared. It is cleared before
// the session is freed, so that the request keeps no pointer to it.
void NotificationEndPoint::OnClose(WebServerConnection *connection) {
    void *user = WebServer_GetRequestUserData(&server, connection);
    if (user == nullptr)
        return;
    EndPointSession *session = SessionOf(&server, connection);
    sessions.erase(session);
    WebServer_SetRequestUserData(&server, connection, nullptr);
    SessionDestroy(session);
}

void NotificationEndPoint::OnListen(WebServer *, const uint32_t *, uint32_t) {
    NotificationCenter_FireAfterDelay(kSender, "Running", Id(this), 0, nullptr);
}

// ---- Operations -----------------------------------------------------------------------------------------------------

NotificationEndPoint *NotificationEndPoint_Create() {
    NotificationEndPoint *endpoint = new NotificationEndPoint();
    Class_Construct(&endpoint->header, NOTIFICATIONENDPOINT_CLASS_ID, nullptr);
    Class_TrackInstance(&endpoint->header);
    ObjectLog_Init(&endpoint->log, kSender, nullptr);
    Str_Copy(endpoint->log.InstanceId, Id(endpoint), sizeof endpoint->log.InstanceId);
    endpoint->acceptedIds = Dictionary_Create();
    endpoint->elevated = WorkflowApp_IsProcessElevated();
    endpoint->worker = WorkflowApp_IsWorker();
    WebServer_Init(&endpoint->server, &endpoint->log, endpoint);
    const uint32_t loopback = Platform_LoopbackAddress();
    // Binding to the loopback address matches the filter, which blocks other remote addresses.
    WebServer_SetBindAddress(&endpoint->server, &loopback);
    // Port 0 lets the system choose a free port; MakeUrl asks the server for the actual number.
    WebServer_SetPort(&endpoint->server, 0);
    WebServer_SetKeepAlive(&endpoint->server, true);
    // Streams live as long as their peers: the keep-alive deadlines decide, not the server's idle timeout.
    WebServer_SetConnectionTimeout(&endpoint->server, 0);
    return endpoint;
}

// Takes the parts down in dependency order. Sessions and connections go while the log, the peer
// map and the instance id still exist, since their destruction uses these. Closing the streams
// reports disconnects only, so the keep-alive stopped at the start is not begun again.
void NotificationEndPoint_Destroy(NotificationEndPoint **pointer) {
    CHECK_POINTER(pointer);
    if (*pointer == nullptr)
        return;
    NotificationEndPoint *endpoint = Checked(*pointer);
    *pointer = nullptr;
    StopKeepAlive(endpoint);
    WebServer_Stop(&endpoint->server); // closes every session
    for (EndPointSession *session : std::vector<EndPointSession *>(endpoint->sessions.begin(),
                                                                   endpoint->sessions.end()))
        SessionDestroy(session);
    endpoint->sessions.clear();
    while (!endpoint->connections.empty()) {
        EndPointConnection *connection = endpoint->connections.front();
        endpoint->connections.erase(endpoint->connections.begin());
        ConnectionDestroy(connection);
    }
    WebServer_Destroy(&endpoint->server);
    endpoint->peers.clear();
    Dictionary_Release(&endpoint->acceptedIds);
    Class_UntrackInstance(&endpoint->header);
    endpoint->header.ClassId = 0;
    delete endpoint;
}

const char *NotificationEndPoint_GetId(NotificationEndPoint *endpoint) {
    return Id(Checked(endpoint));
}

// Installs a new filter and starts the server thread; a running server is left as it is. The new
// filter's allowed set is empty, so processes allowed under an earlier one have to be allowed
// again.
bool NotificationEndPoint_Start(NotificationEndPoint *endpoint) {
    Checked(endpoint);
    if (endpoint->server.Running)
        return true;
    EndPointPortFilter *filter = new EndPointPortFilter();
    PortTracker_InitAt(&filter->tracker, false, Time_GetMonotonic());
    filter->tracker.Filter.Ops = &kFilterOps;
    // Pointers rather than values: the port is not known until the server listens, and the
    // handshake count changes with each stream.
    filter->listenPort = &endpoint->server.ListenPort;
    filter->handshakes = &endpoint->handshakes;
    endpoint->filter = filter;
    WebServerFilter *installed = &filter->tracker.Filter;
    WebServer_SetFilter(&endpoint->server, &installed);
    return WebServer_StartThread(&endpoint->server);
}

bool NotificationEndPoint_Stop(NotificationEndPoint *endpoint) {
    WebServer_Stop(&Checked(endpoint)->server);
    return true;
}

// One round of work, to be called repeatedly. Until the server listens it returns true and leaves
// the connections alone; after that the result tells whether connections remain.
bool NotificationEndPoint_Tick(NotificationEndPoint *endpoint) {
    Checked(endpoint);
    WebServer_Listen(&endpoint->server);
    if (!WebServer_IsListening(&endpoint->server))
        return true;
    EndPointConnection *finished = nullptr;
    // A copy: the callbacks may add connections.
    const std::vector<EndPointConnection *> list = endpoint->connections;
    for (EndPointConnection *connection : list) {
        int running = 0;
        curl_multi_perform(connection->multi, &running);
        // At most one finished stream is handled per round. The completion message of another
        // stays queued in its multi handle and is read in a later round.
        if (running != 0 || finished != nullptr)
            continue;
        int left = 0;
        while (CURLMsg *message = curl_multi_info_read(connection->multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                finished = connection;
                break;
            }
        }
    }
    if (finished != nullptr) {
        // Copied because RemoveConnection frees the connection that holds both strings.
        const std::string peer = finished->peerId;
        const std::string url = finished->url;
        NotificationEndPoint_ConnectionChanged(endpoint, peer.c_str(), true, false);
        NotificationEndPoint_RemoveConnection(endpoint, url.c_str());
    }
    return !endpoint->connections.empty();
}

bool NotificationEndPoint_IsListening(NotificationEndPoint *endpoint) {
    return WebServer_IsListening(&Checked(endpoint)->server);
}

bool NotificationEndPoint_IsConnected(NotificationEndPoint *endpoint) {
    return NotificationEndPoint_IsListening(endpoint) && !endpoint->sessions.empty();
}

// Each call records a new id and so permits one more stream; an id that is not going to be used
// can be withdrawn with RevokeUrl.
std::string NotificationEndPoint_MakeUrl(NotificationEndPoint *endpoint) {
    Checked(endpoint);
    const std::string id = Str_NewUuid(false);
    Dictionary_SetStringByKey(endpoint->acceptedIds, id.c_str(), "");
    return "http://127.0.0.1:" + std::to_string(WebServer_GetPort(&endpoint->server)) + "/" + id;
}

// Withdraws an id that has not been used. A stream already opened with it goes on, as its id left
// the list when it was admitted. An unknown id also gives true; only a URL without a slash gives
// false.
bool NotificationEndPoint_RevokeUrl(NotificationEndPoint *endpoint, const char *url) {
    Checked(endpoint);
    CHECK_POINTER(url);
    const char *slash = strrchr(url, '/');
    if (slash == nullptr)
        return false;
    Dictionary_RemoveKey(endpoint->acceptedIds, slash + 1);
    return true;
}

// Takes effect only while this endpoint's filter is the one installed in the server; the
// comparison guards against a pointer to a filter that the server has given up. Without it the
// call returns true and records nothing, so Start has to come first.
bool NotificationEndPoint_AllowProcess(NotificationEndPoint *endpoint, uint32_t processId) {
    Checked(endpoint);
    if (endpoint->filter != nullptr && endpoint->server.Filter == &endpoint->filter->tracker.Filter) {
        endpoint->filter->allowed.insert(processId);
        endpoint->filter->pending.erase(processId);
    }
    return true;
}

// Refuses hosts other than the local one. An existing stream to the same host counts as success
// even if the session id differs, and the new URL is then left unused.
bool NotificationEndPoint_AddConnection(NotificationEndPoint *endpoint, const char *url) {
    Checked(endpoint);
    CHECK_POINTER(url);
    if (!URL_IsLocalHost(url))
        return false;
    for (EndPointConnection *connection : endpoint->connections)
        if (URL_IsSameHost(connection->url.c_str(), url))
            return true;
    endpoint->connections.push_back(ConnectionCreate(endpoint, url));
    return true;
}

bool NotificationEndPoint_RemoveConnection(NotificationEndPoint *endpoint, const char *url) {
    Checked(endpoint);
    CHECK_POINTER(url);
    auto found = std::find_if(endpoint->connections.begin(), endpoint->connections.end(),
                              [url](EndPointConnection *c) { return c->url == url; });
    if (found != endpoint->connections.end()) {
        EndPointConnection *connection = *found;
        endpoint->connections.erase(found);
        ConnectionDestroy(connection);
    }
    return true;
}

// Records that one direction of a peer came up or went down. It does nothing for an empty id,
// which is the case for a stream that ends before its answer named the peer.
bool NotificationEndPoint_ConnectionChanged(NotificationEndPoint *endpoint, const char *peerId, bool incoming,
                                            bool connected) {
    Checked(endpoint);
    if (peerId == nullptr || peerId[0] == '\0')
        return false;
    // Taken before the change is stored, so that the first direction to come up can be told from
    // later ones; that one starts the keep-alive.
    bool anyUp = false;
    for (const auto &[id, peer] : endpoint->peers)
        anyUp = anyUp || peer.incoming || peer.outgoing;
    Peer &peer = endpoint->peers[peerId];
    (incoming ? peer.incoming : peer.outgoing) = connected;
    // Incoming up alone gives false; outgoing up as well gives true and fires Connected. If
    // incoming then drops, the flag is still true, so Disconnected fires and the entry goes. When
    // outgoing drops afterwards it finds a new entry with the flag false, and no second
    // Disconnected follows.
    if (connected)
        peer.wasBothUp = peer.incoming && peer.outgoing;
    if (!anyUp && connected)
        StartKeepAlive(endpoint);
    else if (anyUp && !connected)
        StopKeepAlive(endpoint);
    ObjectLog_Print(&endpoint->log, LOG_LEVEL_INFO, 0, "Connection Changed - {} - {} - {}", peerId,
                    incoming ? "Incoming" : "Outgoing", connected ? "Connected" : "Disconnected");
    if (peer.incoming && peer.outgoing) {
        NotificationCenter_FireAfterDelay(kSender, "Connected", Id(endpoint), 0, nullptr);
    } else if (peer.wasBothUp) {
        NotificationCenter_FireAfterDelay(kSender, "Disconnected", Id(endpoint), 0, nullptr);
        // Comes last because peer refers into the entry being erased.
        endpoint->peers.erase(peerId);
    }
    return true;
}

size_t NotificationEndPoint_GetConnectionCount(NotificationEndPoint *endpoint) {
    return Checked(endpoint)->connections.size();
}

// Without elevation everything passes. With it, type and notification must match one row exactly,
// including case: "Task" with "Pause" passes, "Task" with "Cancel" does not.
bool NotificationEndPoint_IsAllowed(bool elevated, const char *type, const char *notification) {
    CHECK_POINTER(type);
    CHECK_POINTER(notification);
    if (!elevated)
        return true;
    static constexpr const char *kAllowed[][2] = {
        {"Task", "Pause"},          {"Task", "Resume"},           {"WebGet", "RedirectChanged"},
        {"Workflow", "Cancel"},     {"WorkflowRun", "Start"},     {"WorkflowApp", "RemoteLimit"},
        {"WorkflowApp", "LocalLimit"}, {"Challenge", "Response"}, {"Repository", "ChallengeResponse"},
    };
    for (const auto &row : kAllowed)
        if (strcmp(row[0], type) == 0 && strcmp(row[1], notification) == 0)
            return true;
    return false;
}

// A null source gives an empty dictionary. The caller owns the result and has to release it.
Dictionary *NotificationEndPoint_CopyForLog(Dictionary *source) {
    Dictionary *copy = Dictionary_Create();
    if (source != nullptr)
        Dictionary_Merge(copy, source, DictionaryMerge_Overwrite);
    Dictionary_Redact(copy);
    return copy;
}

// Replaces the roles that Create took from the process. They are read at each use, so a change
// applies to the next header or message and leaves earlier ones as they were.
bool NotificationEndPoint_SetRoles(NotificationEndPoint *endpoint, bool worker, bool elevated) {
    Checked(endpoint)->worker = worker;
    endpoint->elevated = elevated;
    return true;
}

// Level 1 or higher turns on the lines and dumps for single events; connection changes are passed
// to the log without that test.
bool NotificationEndPoint_SetLogLevel(NotificationEndPoint *endpoint, int32_t level) {
    Checked(endpoint)->log.Level = level;
    return true;
}
