// SkinWebServer: the local HTTP server's handler for skin files and the "instances/" REST form, and the connection
// filter that decides which local processes may use it.
#include "skin/skinwebserver.h"

#include <algorithm>
#include <cstring>
#include <sstream>
#include <vector>

#include "core/check.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/path.h"
#include "core/platform-machine.h"
#include "core/platform-tcp.h"
#include "core/platform.h"
#include "core/str.h"
#include "net/porttracker.h"
#include "net/url.h"
#include "net/webserver.h"
#include "net/webserver_internal.h"
#include "skin/skinapp.h"
#include "skin/skinhandler.h"
#include "skin/skininterop.h"
#include "skin/skinplatform.h"

namespace {

// Serves skin content and instance calls over HTTP to local peers, on a server bound to loopback.
// A peer is first graded full, limited or blocked by its socket's owner and process. Each
// connection then carries one RequestState from OnOpen to OnClose: the request steps fill its path
// and body, OnResponseHeader picks the answer, and OnResponseBody sends it piece by piece. The
// exported functions wrap this for the application through a table of operations. Access rules and
// mode are copied into the filter at start, so they must be set before it, and the stop has to
// precede the filter's removal.
constexpr const char *kLogName = "SkinWebServer";
constexpr const char *kInstancesPrefix = "instances/";
constexpr const char *kCorsMethods = "GET, HEAD, POST, DELETE, OPTIONS";
constexpr int32_t kListenRetrySeconds = 2;

// 127.0.0.1 as a socket address holds it (network order).
uint32_t LoopbackAddress() {
    // Copying the bytes fixes their order in memory whatever the machine's endianness; on a
    // little-endian machine the value reads 0x0100007F. Peer addresses are compared with it
    // directly, so they must be in the same form.
    const uint8_t bytes[4] = {127, 0, 0, 1};
    uint32_t address = 0;
    memcpy(&address, bytes, sizeof address);
    return address;
}

// ---- Connection filter ----

// The user key of a peer whose socket could not be found (it closed at once, or the kernel would not say).
constexpr uint32_t kUnknownUser = UINT32_MAX;

// The server holds only a WebServerFilter pointer, and the callbacks cast it back to this type.
// That works only while the tracker is the first member here and Filter sits at the very start of
// the tracker. The settings are copies made at creation, which lets the screen read them from a
// worker thread without following later changes to the SkinWebServer.
struct SkinConnectionFilter {
    PortTracker tracker; // first: the server reaches the tracker through the filter pointer
    uint8_t generations = 0;
    // Borrowed: the filter never frees it, so the dictionary must outlive the filter. Null means
    // there is no limited access, and peers that do not earn full access are blocked.
    Dictionary *externalPaths = nullptr;
    const uint32_t *listenPort = nullptr; // the server's, read at each check (it changes when it listens anew)
    // The server's screen has identified the peer before the connection reached this check (the server lowers this
    // check's answer to the screen's); the check keeps to the port tracker and the address then.
    bool screened = false;
};

// The tracker is torn down in either case, but the memory is freed only when bit 0 of the flag is
// set; the failure path in SkinWebServer_Start passes 1 to get both.
void FilterDestroy(WebServerFilter *filter, uint32_t deleteFlag) {
    SkinConnectionFilter *own = reinterpret_cast<SkinConnectionFilter *>(filter);
    PortTracker_Destroy(&own->tracker);
    if ((deleteFlag & 1) != 0)
        delete own;
}

// Who the peer of a loopback connection is: full access for this process and its descendants of this user, else
// limited when external paths are configured, else blocked. The peer's user comes from one kernel query for the
// connection's socket, and only a peer of this user leads to the look at processes, which is kept to this process
// and its descendants. A descendant that runs as another user (a program started as the desktop user from an
// elevated host) is another principal: it never gets full access. *user is the peer's user (kUnknownUser when its
// socket could not be found: it closed at once, or the kernel would not say).
uint8_t IdentifyPeer(uint8_t generations, bool external, uint32_t address, int32_t port, uint32_t serverPort,
                     uint32_t *user) {
    uint32_t uid = 0;
    uint64_t inode = 0;
    uint32_t pid = 0;
    *user = kUnknownUser;
    // The lookup is made from the peer's side: its own address and port come first, and the
    // server's loopback address and port are the remote end. Swapping the pairs would find the
    // server's socket instead of the peer's.
    if (Platform_GetTcpPeerOwner(address, static_cast<uint16_t>(port), LoopbackAddress(),
                                 static_cast<uint16_t>(serverPort), &uid, &inode)) {
        *user = uid;
        // The user comparison comes first so that the walk over processes is skipped for other
        // users. The inode ties the connection to a process in the tree, and generations is handed
        // on to that search.
        if (uid == SkinPlatform_GetUserId() &&
            Platform_FindSocketInProcessTree(inode, Platform_GetProcessId(), generations, &pid))
            return WEBSERVER_ACCESS_FULL;
    }
    // Reached also when the lookup failed, so an unidentified peer is treated like a foreign one
    // and never gets full access.
    return external ? WEBSERVER_ACCESS_LIMITED : WEBSERVER_ACCESS_BLOCKED;
}

// The port tracker is consulted before anything else, so its refusal holds even for a peer the
// screen has already graded. Then the address must be loopback, and only after that is the peer's
// identity looked at, if the screen has not done so.
uint8_t FilterCheckConnection(WebServerFilter *filter, const uint32_t *address, int32_t port, double time) {
    SkinConnectionFilter *own = reinterpret_cast<SkinConnectionFilter *>(filter);
    if (PortTracker_Filter(filter, address, port, time) == WEBSERVER_ACCESS_BLOCKED || *address != LoopbackAddress())
        return WEBSERVER_ACCESS_BLOCKED;
    if (own->screened)
        return WEBSERVER_ACCESS_FULL;
    // Without the server's port the peer's socket cannot be looked up, so full access is out of
    // reach and the configured paths alone decide between limited and blocked.
    if (own->listenPort == nullptr)
        return own->externalPaths != nullptr ? WEBSERVER_ACCESS_LIMITED : WEBSERVER_ACCESS_BLOCKED;
    uint32_t user = kUnknownUser;
    return IdentifyPeer(own->generations, own->externalPaths != nullptr, *address, port, *own->listenPort, &user);
}

// The server's screen, on an I/O worker thread for each accepted connection, with the filter's settings: other local
// users are refused or held to their share there, so that however many connections they make, the main thread never
// spends anything on them.
uint8_t FilterScreen(void *user, uint32_t address, int32_t port, uint32_t, int32_t localPort, uint32_t *key) {
    // Held as const and read only for the settings, because this runs off the main thread; the
    // tracker must not be touched from here.
    const SkinConnectionFilter *own = static_cast<const SkinConnectionFilter *>(user);
    *key = kUnknownUser;
    if (address != LoopbackAddress())
        return WEBSERVER_ACCESS_BLOCKED;
    // The port of the accepted connection itself is used, not the filter's listenPort. The peer's
    // user goes out as the key, even when the peer is limited or blocked.
    return IdentifyPeer(own->generations, own->externalPaths != nullptr, address, port,
                        static_cast<uint32_t>(localPort), key);
}

// Full access skips the path check. A limited peer's path is decoded with macros off, exactly as
// OnRequestHeader does for it, so the path tested against the patterns is the one later served. A
// path that does not decode is refused.
bool FilterCheckRequest(WebServerFilter *filter, const char *path, uint8_t access) {
    if (access == WEBSERVER_ACCESS_FULL)
        return true;
    SkinConnectionFilter *own = reinterpret_cast<SkinConnectionFilter *>(filter);
    std::string decoded;
    return SkinWebServer_DecodePath(path, false, &decoded) &&
           SkinWebServer_IsExternalPathAllowed(own->externalPaths, decoded.c_str());
}

constexpr WebServerFilterOps kFilterOps = {FilterDestroy, FilterCheckConnection, FilterCheckRequest};

// ---- Per-connection state ----

class RequestSink;

// One per connection, made in OnOpen and deleted in OnClose. With keep-alive it serves several
// requests in turn, so whatever belongs to a single request has to be cleared before the next one
// uses it.
struct RequestState {
    std::string body;
    std::string path; // decoded
    // Held from the handler's answer until the last piece is sent, an error ends the response, or
    // the connection closes. When it is null the response comes from bodyArray.
    SkinFile *file = nullptr;
    int64_t bodyLength = 0;
    int64_t rangeStart = 0;
    // Inclusive: a start of 100 and a length of 50 give 149. Zero or less means OnResponseBody has
    // no end to stop at and reads until the file gives nothing more.
    int64_t rangeEnd = 0;
    // For a file this is an absolute offset that starts at rangeStart; for bodyArray it counts
    // from 0.
    int64_t bytesSent = 0;
    // Set once bytesSent has been moved to rangeStart, so that this happens on the first piece
    // only.
    bool positioned = false;
    std::vector<uint8_t> bodyArray;

    // Called from several places for the same request, so it must do nothing when no file is held.
    void ReleaseFile() {
        if (file != nullptr) {
            SkinFile_Close(file);
            SkinFile_Release(&file);
        }
    }
    // Leaves path and body alone, since the request steps have already filled them when this runs,
    // and leaves the file to ReleaseFile.
    void ResetResponse() {
        bodyArray.clear();
        bodyLength = 0;
        rangeStart = 0;
        rangeEnd = 0;
        bytesSent = 0;
        positioned = false;
    }
};

// Lets the skin handler answer without knowing the web server: status and headers go straight to
// the connection, while the length, range and body are kept in the RequestState for
// OnResponseBody. It lives only for the one call in AnswerContent.
class RequestSink : public SkinResponseSink {
public:
    RequestSink(WebServer *server, WebServerConnection *connection, RequestState *state)
        : server_(server), connection_(connection), state_(state) {}
    std::string GetRequestHeader(const char *name) override {
        return WebServer_GetRequestHeader(server_, connection_, name);
    }
    // Records what OnResponseBody needs to send the range, and reports true only for a 2xx status,
    // so an error answer is set on the connection but yields false.
    bool WriteResponse(const char *, int32_t status, int64_t start, int64_t length) override {
        WebServer_SetResponse(server_, connection_, status, length);
        state_->bodyLength = length;
        state_->rangeStart = start;
        state_->rangeEnd = start + length - 1;
        return status >= 200 && status <= 299;
    }
    void SetResponseHeader(const char *name, const char *value) override {
        // The value passes through "%s" because the server's function takes a format; a percent
        // sign in the value would otherwise be read as a conversion.
        WebServer_SetResponseHeader(server_, connection_, name, "%s", value);
    }
    void SetResponseBody(std::vector<uint8_t> &&body) override { state_->bodyArray = std::move(body); }

private:
    WebServer *server_;
    WebServerConnection *connection_;
    RequestState *state_;
};

} // namespace

// Ties the server, its log, the instance bridge and the application's settings together and
// receives the server's callbacks. The server keeps pointers to this object and its log, so it
// must stay at one place in memory while the server exists.
struct SkinWebServer : public WebServerHandler {
    WebServer server;
    ObjectLog log;
    // Not freed here. This and generations are read only in SkinWebServer_Start, so a change while
    // running takes effect at the next stop and start.
    Dictionary *externalPaths = nullptr;
    uint8_t generations = 0;
    InteropBridge bridge{};
    // Built on demand by SkinWebServer_GetUrl and emptied in OnListen and SkinWebServer_Stop,
    // because the port may differ the next time.
    std::string url;
    void *listenUser = nullptr;
    SkinWebServerListenCallback listenCallback = nullptr;

    SkinWebServer() {
        ObjectLog_Init(&log, kLogName, nullptr);
        WebServer_Init(&server, &log, this);
        InteropBridge_Init(&bridge, nullptr);
    }
    ~SkinWebServer() override { WebServer_Destroy(&server); }

    static RequestState *StateOf(WebServer *server, WebServerConnection *connection) {
        return static_cast<RequestState *>(WebServer_GetRequestUserData(server, connection));
    }

    // A path that cannot be decoded is left empty, which OnResponseHeader later answers with 404.
    // The body is emptied here because a previous request on the same connection may have left
    // one, and a non-empty body changes how AnswerContent calls the handler.
    void OnRequestHeader(WebServerConnection *connection) override {
        RequestState *state = StateOf(&server, connection);
        const bool full = WebServer_GetConnectionAccess(&server, connection) == WEBSERVER_ACCESS_FULL;
        // Only this program's own processes may have the skin's macros expanded in what they ask for.
        if (!SkinWebServer_DecodePath(WebServer_GetRequestUrl(&server, connection), full, &state->path))
            state->path.clear();
        state->body.clear();
    }

    // Appends to the body, so it may be called several times for one request. A read that fails or
    // yields nothing ends it with false; without the check for zero the loop would never finish.
    bool OnRequestBody(WebServerConnection *connection, uint32_t available) override {
        RequestState *state = StateOf(&server, connection);
        char piece[SKINWEBSERVER_READ_PIECE];
        while (available > 0) {
            int32_t count = 0;
            const int32_t wanted = static_cast<int32_t>(std::min<uint32_t>(available, sizeof piece));
            if (!WebServer_ReadRequestBody(&server, connection, piece, wanted, &count) || count <= 0)
                return false;
            state->body.append(piece, static_cast<size_t>(count));
            available -= static_cast<uint32_t>(count);
        }
        return true;
    }

    // Sets a status with length 0 and returns false, meaning no body follows, so callers can
    // return its result directly.
    bool Answer(WebServerConnection *connection, int32_t status) {
        WebServer_SetResponse(&server, connection, status, 0);
        return false;
    }

    // The length of the text is announced even for HEAD, but the result is then false and the body
    // is not sent. For other methods OnResponseBody sends it from bodyArray.
    bool AnswerBody(WebServerConnection *connection, RequestState *state, int32_t status, const std::string &text) {
        state->bodyArray.assign(text.begin(), text.end());
        state->bodyLength = static_cast<int64_t>(text.size());
        WebServer_SetResponse(&server, connection, status, state->bodyLength);
        return !IsHead(connection) && state->bodyLength > 0;
    }

    bool IsHead(WebServerConnection *connection) {
        return Str_EqualNoCase(WebServer_GetRequestMethod(&server, connection), "HEAD");
    }

    // The bare prefix creates an instance from the request body and answers 201 with its id as
    // text. Anything longer names an existing instance: HEAD tests for it, POST invokes it with
    // the body, and DELETE releases it. An unknown id gets 404 before the method is looked at,
    // while a failed call on a known one gets 400.
    bool AnswerInstances(WebServerConnection *connection, RequestState *state, const std::string &relative) {
        if (relative == kInstancesPrefix) {
            std::string className, windowId, instanceId;
            if (!SkinWebServer_ParseCreateRequest(state->body.data(), state->body.size(), &className, &windowId,
                                                  &instanceId) ||
                !InteropBridge_CreateInstance(&bridge, windowId.c_str(), className.c_str(), &instanceId) ||
                instanceId.empty())
                return Answer(connection, 400);
            return AnswerBody(connection, state, 201, instanceId);
        }
        // Whatever follows the prefix is the id: "instances/12" gives "12".
        const std::string id = relative.substr(strlen(kInstancesPrefix));
        if (id.empty())
            return Answer(connection, 400);
        if (!InteropBridge_HasInstance(&bridge, id.c_str()))
            return Answer(connection, 404);
        const char *method = WebServer_GetRequestMethod(&server, connection);
        if (Str_EqualNoCase(method, "HEAD"))
            return Answer(connection, 200);
        if (Str_EqualNoCase(method, "POST")) {
            // The output is collected first and sent only if the call succeeds, so a failed call
            // answers 400 without partial text.
            std::ostringstream result;
            if (!InteropBridge_Invoke(&bridge, id.c_str(), state->body.c_str(), &result))
                return Answer(connection, 400);
            return AnswerBody(connection, state, 200, result.str());
        }
        if (Str_EqualNoCase(method, "DELETE"))
            return Answer(connection, InteropBridge_ReleaseInstance(&bridge, id.c_str()) ? 200 : 400);
        return false; // no status: the server answers 500
    }

    // Marks the client's port in the tracker for a failed skin request, except the misses browsers make on their own.
    void MarkFailure(WebServerConnection *connection, const std::string &path) {
        // Relies on the status already set on the connection, so it must run after the handler.
        // For "/app.js.map" a 404 is passed over, but a 403 is still recorded.
        const int32_t status = WebServer_GetResponseStatus(&server, connection);
        if (status < 400)
            return;
        if (status == 404 && (Str_EqualNoCase(path.c_str(), "/favicon.ico") || Str_EndsWithNoCase(path.c_str(), ".map")))
            return;
        WebServer_RecordFailure(&server, connection);
    }

    // A request with a body hands the handler the path and the body; one without hands it the path
    // with its query, and only there does a failure count against the client's port. The handler
    // may leave an open file in the state or a body through the sink.
    bool AnswerContent(WebServerConnection *connection, RequestState *state) {
        RequestSink sink(&server, connection, state);
        bool result = false;
        if (!state->body.empty()) {
            result = SkinHandler_HandleRequest(&sink, state->path.c_str(), state->body.c_str(), true, &state->file);
        } else {
            std::string url = state->path;
            // The decoded path carries no query, so it is taken from the request target, question
            // mark included and still encoded: the path "/a b.html" with the target
            // "/a%20b.html?x=1" gives "/a b.html?x=1".
            const char *target = WebServer_GetRequestTarget(&server, connection);
            if (const char *query = strchr(target, '?'); query != nullptr)
                url += query;
            result = SkinHandler_HandleRequest(&sink, url.c_str(), nullptr, true, &state->file);
            if (!result)
                MarkFailure(connection, state->path);
        }
        // The sink has set bodyLength by now. With HEAD, a failure or a length of 0 no body will
        // be sent, so an open file is released at once rather than held until the next request or
        // the close.
        const bool body = result && !IsHead(connection) && state->bodyLength > 0 &&
                          (state->file != nullptr || !state->bodyArray.empty());
        if (!body)
            state->ReleaseFile();
        return body;
    }

    // Clears the previous response, then decides in order: no usable path, a preflight, an
    // instance call, or skin content. The result tells the server whether OnResponseBody has
    // anything to send.
    bool OnResponseHeader(WebServerConnection *connection) override {
        RequestState *state = StateOf(&server, connection);
        state->ResetResponse();
        // Catches both "/" and the empty path left by a failed decode; past this point substr(1)
        // always leaves at least one character.
        if (state->path.size() <= 1)
            return Answer(connection, 404);
        const std::string origin = SkinApp_GetDevServerOrigin();
        // The headers are set before the branches below, so error answers from those carry them
        // too. Without a development server origin, OPTIONS gets no special treatment and runs on
        // like any other method.
        if (!origin.empty()) {
            WebServer_SetResponseHeader(&server, connection, "Access-Control-Allow-Origin", "%s", origin.c_str());
            WebServer_SetResponseHeader(&server, connection, "Access-Control-Allow-Methods", "%s", kCorsMethods);
            if (Str_EqualNoCase(WebServer_GetRequestMethod(&server, connection), "OPTIONS"))
                return Answer(connection, 200);
        }
        state->ReleaseFile();
        const std::string relative = state->path.substr(1);
        if (Str_StartsWith(relative.c_str(), kInstancesPrefix)) {
            if (!SkinHandler_IsAllowed(SKINHANDLER_SERVE_INSTANCES) || SkinApp_IsCefEnabled())
                return Answer(connection, 404);
            return AnswerInstances(connection, state, relative);
        }
        return AnswerContent(connection, state);
    }

    // Sends at most one piece per call, bounded by the server's free space and the stack buffer,
    // and returns true while more remains. Each path that ends the response also releases the
    // file.
    bool OnResponseBody(WebServerConnection *connection, uint32_t space) override {
        RequestState *state = StateOf(&server, connection);
        int64_t piece = std::min<int64_t>(space, SKINWEBSERVER_SEND_PIECE);
        uint8_t buffer[SKINWEBSERVER_SEND_PIECE];
        int32_t count = 0;
        bool more = false;
        if (state->file != nullptr) {
            // The handler has positioned the file at the range start.
            if (!state->positioned) {
                state->bytesSent = state->rangeStart;
                state->positioned = true;
            }
            // The added 1 is for the inclusive end: with bytesSent at 100 and rangeEnd at 149, at
            // most 50 bytes are read. After they are sent the offset is 150, past the end, so no
            // further call is asked for.
            if (state->rangeEnd > 0)
                piece = std::min(piece, state->rangeEnd - state->bytesSent + 1);
            if (piece < 1 || !SkinFile_Read(state->file, buffer, static_cast<int32_t>(piece), &count) || count < 1) {
                state->ReleaseFile();
                return false;
            }
            more = state->rangeEnd <= 0 || state->bytesSent + count <= state->rangeEnd;
        } else {
            const int64_t left = static_cast<int64_t>(state->bodyArray.size()) - state->bytesSent;
            count = static_cast<int32_t>(std::max<int64_t>(0, std::min(piece, left)));
            if (count > 0)
                memcpy(buffer, state->bodyArray.data() + state->bytesSent, static_cast<size_t>(count));
            more = state->bytesSent + count < static_cast<int64_t>(state->bodyArray.size());
        }
        int32_t written = 0;
        // A short write counts as a failure: bytesSent moves only by whole pieces, so going on
        // after one would leave a gap in the response.
        if (count > 0 && (!WebServer_Write(&server, connection, buffer, count, &written) || written != count)) {
            state->ReleaseFile();
            return false;
        }
        state->bytesSent += count;
        if (!more)
            state->ReleaseFile();
        return more;
    }

    bool OnOpen(WebServerConnection *connection) override {
        WebServer_SetRequestUserData(&server, connection, new RequestState);
        return true;
    }

    // The null test covers a connection that has no state, and the pointer is cleared after the
    // delete so the server keeps no dangling one.
    void OnClose(WebServerConnection *connection) override {
        RequestState *state = StateOf(&server, connection);
        if (state == nullptr)
            return;
        state->ReleaseFile();
        delete state;
        WebServer_SetRequestUserData(&server, connection, nullptr);
    }

    // Drops the cached URL before the callback runs, so a callback that asks for the URL gets one
    // built from the current port.
    void OnListen(WebServer *, const uint32_t *address, uint32_t port) override {
        url.clear();
        if (listenCallback != nullptr)
            listenCallback(listenUser, address, port);
    }
};

void SkinWebServer_Init() {
    // Static because the application is given only its address and uses it after this function
    // returns. The entries are positional and must follow the order of the members of
    // SkinAppWebServerOps.
    static const SkinAppWebServerOps kAppOps = {
        SkinWebServer_Create,
        SkinWebServer_Delete,
        SkinWebServer_ClearPorts,
        SkinWebServer_AddPort,
        SkinWebServer_SetExternalPaths,
        SkinWebServer_SetMode,
        SkinWebServer_SetListenCallback,
        SkinWebServer_Start,
        SkinWebServer_Poll,
        SkinWebServer_IsListening,
        SkinWebServer_GetUrl,
    };
    SkinApp_SetWebServerOps(&kAppOps);
}

SkinWebServer *SkinWebServer_Create() {
    SkinWebServer *server = new SkinWebServer();
    // Binding to loopback matches the filter, which refuses any other peer address and looks up
    // sockets with loopback as the server's end.
    const uint32_t loopback = LoopbackAddress();
    WebServer_SetBindAddress(&server->server, &loopback);
    WebServer_SetPort(&server->server, 0);
    WebServer_SetListenRetryInterval(&server->server, kListenRetrySeconds);
    WebServer_SetConnectionTimeout(&server->server, 0);
    WebServer_SetLimitedTimeout(&server->server, SKINWEBSERVER_LIMITED_IDLE_SECONDS);
    WebServer_SetLimitedConnections(&server->server, SKINWEBSERVER_LIMITED_CONNECTIONS);
    WebServer_SetKeepAlive(&server->server, true);
    return server;
}

void SkinWebServer_Delete(SkinWebServer **server) {
    CHECK_POINTER(server);
    if (*server == nullptr)
        return;
    // Stopping first removes the screen and the filter while the object they point into still
    // exists; the filter holds a pointer to the server's port.
    SkinWebServer_Stop(*server);
    delete *server;
    *server = nullptr;
}

void SkinWebServer_ClearPorts(SkinWebServer *server) {
    CHECK_POINTER(server);
    WebServer_ClearPorts(&server->server);
}

void SkinWebServer_AddPort(SkinWebServer *server, int32_t port) {
    CHECK_POINTER(server);
    WebServer_AddPort(&server->server, port);
}

void SkinWebServer_SetExternalPaths(SkinWebServer *server, Dictionary *paths) {
    CHECK_POINTER(server);
    server->externalPaths = paths;
}

void SkinWebServer_SetMode(SkinWebServer *server, uint8_t generations) {
    CHECK_POINTER(server);
    server->generations = generations;
}

void SkinWebServer_SetListenCallback(SkinWebServer *server, void *user, SkinWebServerListenCallback callback) {
    CHECK_POINTER(server);
    server->listenUser = user;
    server->listenCallback = callback;
}

bool SkinWebServer_Start(SkinWebServer *server) {
    CHECK_POINTER(server);
    // Running: the filter and the screen stay, for the screen may be at work on another thread.
    if (server->server.Running)
        return true;
    // Receives the address of ListenPort rather than its value, since the port is not settled
    // until the server listens.
    WebServerFilter *filter =
        SkinWebServer_CreateFilter(server->generations, server->externalPaths, &server->server.ListenPort);
    SkinConnectionFilter *own = reinterpret_cast<SkinConnectionFilter *>(filter);
    own->screened = true;
    // The screen lives as long as the filter: both go at the stop, after the server has stopped accepting.
    WebServer_SetScreen(&server->server, own, FilterScreen);
    if (!WebServer_Start(&server->server)) {
        // The screen is detached before the filter is destroyed because it holds the same pointer.
        // The filter was never handed to the server on this path, so it has to be freed here.
        WebServer_SetScreen(&server->server, nullptr, nullptr);
        filter->Ops->Destroy(filter, 1);
        return false;
    }
    WebServer_SetFilter(&server->server, &filter);
    return true;
}

void SkinWebServer_Stop(SkinWebServer *server) {
    CHECK_POINTER(server);
    server->url.clear();
    // Must come first: once the server has stopped, no worker can still be inside the screen, and
    // only then may the filter it reads be taken away.
    WebServer_Stop(&server->server);
    WebServer_SetScreen(&server->server, nullptr, nullptr);
    WebServerFilter *none = nullptr;
    WebServer_SetFilter(&server->server, &none);
}

bool SkinWebServer_Poll(SkinWebServer *server) {
    CHECK_POINTER(server);
    return WebServer_Listen(&server->server);
}

bool SkinWebServer_IsListening(SkinWebServer *server) {
    CHECK_POINTER(server);
    return WebServer_IsListening(&server->server);
}

uint32_t SkinWebServer_GetPort(SkinWebServer *server) {
    CHECK_POINTER(server);
    return WebServer_GetPort(&server->server);
}

std::string SkinWebServer_GetUrl(SkinWebServer *server) {
    CHECK_POINTER(server);
    uint32_t address = 0;
    // Gives an empty string while there is no listening address, without caching it, so a later
    // call can still succeed.
    if (!WebServer_GetListenAddress(&server->server, &address))
        return {};
    if (server->url.empty())
        server->url =
            "http://" + WebServer_AddressText(address) + ":" + std::to_string(WebServer_GetPort(&server->server)) + "/";
    return server->url;
}

bool SkinWebServer_ParseCreateRequest(const char *body, size_t length, std::string *className, std::string *windowId,
                                      std::string *instanceId) {
    CHECK_POINTER(body);
    // The length is passed along explicitly, so the body need not end in a NUL. The pointer must
    // not be null even when the length is 0.
    return SkinApp_ParseCreateRequest(std::string_view(body, length), className, windowId, instanceId);
}

// The caller gets a pointer to the embedded Filter and releases the whole object through its
// Destroy operation with flag 1. The screened flag stays false, so unless the caller sets it the
// filter identifies peers itself; with a null listenPort it never grants full access.
WebServerFilter *SkinWebServer_CreateFilter(uint8_t generations, Dictionary *externalPaths, const uint32_t *listenPort) {
    SkinConnectionFilter *filter = new SkinConnectionFilter();
    PortTracker_Init(&filter->tracker, false);
    // Set after PortTracker_Init so that the server calls these functions, which in turn consult
    // the tracker.
    filter->tracker.Filter.Ops = &kFilterOps;
    filter->generations = generations;
    filter->externalPaths = externalPaths;
    filter->listenPort = listenPort;
    return &filter->tracker.Filter;
}

// Clears the output first, so a refusal always leaves it empty. Macros are expanded after
// percent-decoding, and only when the caller asks.
bool SkinWebServer_DecodePath(const char *rawPath, bool expandMacros, std::string *path) {
    CHECK_POINTER(rawPath);
    CHECK_POINTER(path);
    path->clear();
    // An empty result from a non-empty input is taken as a failed decode; an empty input is
    // accepted as an empty path.
    std::string decoded = URL_Decode(rawPath);
    if (decoded.empty() && rawPath[0] != '\0')
        return false;
    // What is checked must be what is served: a decoded NUL would cut the name, a decoded "?" or "#" would split it.
    if (decoded.find_first_of(std::string_view("\0?#", 3)) != std::string::npos)
        return false;
    if (expandMacros)
        decoded = SkinApp_ExpandString(decoded.c_str());
    // Comes last so that it also covers text brought in by a macro.
    File_FixPathWithFlags(decoded, '/');
    *path = std::move(decoded);
    return true;
}

// Tests the path against each configured pattern after macro expansion, and stops at the first
// match. Without a dictionary nothing is allowed.
bool SkinWebServer_IsExternalPathAllowed(Dictionary *externalPaths, const char *path) {
    CHECK_POINTER(path);
    if (externalPaths == nullptr)
        return false;
    bool allowed = false;
    Dictionary_ForEachString(externalPaths, [&](const std::string &text) {
        const std::string pattern = SkinApp_ExpandString(text.c_str());
        std::string_view view(path);
        if (!pattern.empty() && pattern[0] != '/' && !view.empty() && view[0] == '/')
            view.remove_prefix(1);
        if (Str_MatchWildcard(view, pattern.c_str())) {
            allowed = true;
        } else if (pattern.size() >= 2 && pattern.compare(pattern.size() - 2, 2, "/*") == 0) {
            const std::string stem = pattern.substr(0, pattern.size() - 2);
            allowed = Str_MatchWildcard(view, stem.c_str());
        }
        // Returning false ends the walk, so a later pattern cannot overwrite a match already
        // found.
        return !allowed;
    });
    return allowed;
}
