// The local HTTP server's connections: a phase machine per accepted socket that reads a request head, lets the
// handler take the body and write the response, sends the response head, and keeps the connection for the next
// request or lingers and closes; plus the per-request operations handlers call.
#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "core/asyncsocket.h"
#include "core/check.h"
#include "core/clocks.h"
#include "core/dictionary.h"
#include "core/dupstream.h"
#include "core/eventqueue.h"
#include "core/log.h"
#include "core/mime.h"
#include "core/platform-file.h"
#include "core/str.h"
#include "core/strformat.h"
#include "net/url.h"
#include "net/webget.h"
#include "net/webserver.h"
#include "net/webserver_internal.h"

namespace {

constexpr const char *kServerName = "Rara-Zuv";
constexpr const char *kNotSetReason = "Response code not set";
constexpr size_t kMaxVersion = 79;
// ParseHead's answer for a head that is malformed beyond any answer; a sound head gives 0, a refused one its status.
constexpr int32_t kMalformedHead = -1;
// Verbose levels of the gated lines and of the header dumps.
constexpr int32_t kVerbosePhases = 0;
constexpr int32_t kVerboseBlocked = 1;
constexpr int32_t kVerboseHeaders = 8;

struct StatusRow {
    int32_t code;
    const char *text;
};

constexpr StatusRow kStatusTable[] = {
    {0, ""},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Authorization Required"},
    {403, "Forbidden"},
    {404, "Object Not Found"},
    {416, "Requested Range Not Satisfiable"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {509, "Bandwidth Limit Exceeded"},
};

constexpr const char *kPhaseNames[] = {"Unknown",        "Open",         "RequestHeader",  "RequestBody",
                                       "ResponseHeader", "ResponseBody", "ResponseFinish", "Linger",
                                       "Close",          "Done"};

bool Verbose(WebServer *server, int32_t level) {
    return WebServer_GetVerboseLevel(server) >= level;
}

template <typename... Args>
void Print(WebServerConnection *connection, fmt::format_string<Args...> format, Args &&...args) {
    ObjectLog_Print(&connection->Log, LOG_LEVEL_DEBUG, 0, format, std::forward<Args>(args)...);
}

// A header dump at verbose level 8, one line per item.
void DumpHeaders(WebServerConnection *connection, Dictionary *headers, const char *begin, const char *end) {
    Print(connection, "{}", begin);
    std::string text = WebGet_FormatHeaders(headers);
    for (std::string_view rest = text; !rest.empty();) {
        const size_t eol = rest.find("\r\n");
        const std::string_view line = rest.substr(0, eol);
        if (!line.empty())
            Print(connection, "{}", line);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    }
    Print(connection, "{}", end);
}

// The time of the step at hand: a worker's own, else the server thread's.
double Now(const WebServer *server, const WebServerConnection *connection) {
    return connection->OnWorker ? connection->WorkerTime : server->CurrentTime;
}

void SetPhase(WebServer *server, WebServerConnection *connection, ConnectionPhase phase) {
    if (phase == connection->Phase || connection->Phase == ConnectionPhase_Done)
        return;
    if (Verbose(server, kVerbosePhases))
        Print(connection, "Phase change - {} > {}", WebServer_GetPhaseName(connection->Phase),
              WebServer_GetPhaseName(phase));
    connection->Phase = phase;
    connection->ActivityTime = Now(server, connection);
}

// ---- Socket callbacks (I/O worker threads): only the byte queues, the close request and wake-ups ----

int32_t ReceiveSpace(AsyncSocket *, void *user) {
    return DupStream_GetInboundFree(static_cast<WebServerConnection *>(user)->Queues);
}

bool AnswerOnWorker(WebServerConnection *connection);

void Receive(AsyncSocket *, void *user, const uint8_t *data, int32_t count) {
    WebServerConnection *connection = static_cast<WebServerConnection *>(user);
    DupStream_WriteInbound(connection->Queues, data, count);
    if (!AnswerOnWorker(connection))
        WebServer_WakeConnection(connection);
}

int32_t SendSize(AsyncSocket *, void *user) {
    WebServerConnection *connection = static_cast<WebServerConnection *>(user);
    const int32_t size = DupStream_GetOutboundSize(connection->Queues);
    if (size == 0 && connection->BodyFile.load() < 0) {
        // Asked for once the bytes taken before are sent: all output is with the system.
        connection->OutputDrained = true;
        if (connection->WantsSent.exchange(false))
            WebServer_WakeConnection(connection); // a closing response may go on
    }
    return size;
}

int32_t SendData(AsyncSocket *, void *user, uint8_t *area, int32_t maximum) {
    WebServerConnection *connection = static_cast<WebServerConnection *>(user);
    // Before the bytes leave the queue, so that no moment shows them neither queued nor pending.
    connection->OutputDrained = false;
    DupStream_LockOutbound(connection->Queues);
    const int32_t taken = DupStream_ReadOutbound(connection->Queues, area, maximum);
    DupStream_UnlockOutbound(connection->Queues);
    // Room again: the handler may write the next part of its body.
    if (taken > 0 && connection->WantsRoom.exchange(false))
        WebServer_WakeConnection(connection);
    return taken;
}

bool SendFile(AsyncSocket *, void *user, int *fd, int64_t *offset, int64_t *length) {
    WebServerConnection *connection = static_cast<WebServerConnection *>(user);
    // The body follows its head: it waits while bytes queued before it are still to be placed.
    if (connection->BodyFile.load() < 0 || DupStream_GetOutboundSize(connection->Queues) > 0)
        return false;
    connection->OutputDrained = false;
    *offset = connection->BodyOffset;
    *length = connection->BodyLength;
    *fd = connection->BodyFile.exchange(-1);
    // The response may go on: what it queues now leaves after the file.
    if (connection->WantsRoom.exchange(false))
        WebServer_WakeConnection(connection);
    return *fd >= 0;
}

void Closed(AsyncSocket *, void *user) {
    WebServerConnection *connection = static_cast<WebServerConnection *>(user);
    uint32_t open = 0;
    connection->CloseRequest.compare_exchange_strong(open, 1);
    WebServer_WakeConnection(connection);
}

void RemoveCallbacks(AsyncSocket *socket) {
    AsyncSocket_SetReceiveSpaceCallback(socket, nullptr, nullptr);
    AsyncSocket_SetReceiveCallback(socket, nullptr, nullptr);
    AsyncSocket_SetSendSizeCallback(socket, nullptr, nullptr);
    AsyncSocket_SetSendDataCallback(socket, nullptr, nullptr);
    AsyncSocket_SetSendFileCallback(socket, nullptr, nullptr);
    AsyncSocket_SetCloseCallback(socket, nullptr, nullptr);
}

// Whether pending() holds; the flag then has the socket side wake the connection once it no longer does. The look
// after the flag is set catches a change the socket side made before it could see the flag.
template <typename Pending> bool Await(WebServerConnection *connection, std::atomic<bool> &flag, Pending pending) {
    if (!pending())
        return false;
    flag = true;
    if (!pending() && flag.exchange(false))
        WebServer_WakeConnection(connection);
    return true;
}

// Whether a body file still waits for the socket to take it; the connection is woken once it has.
bool WaitForFile(WebServerConnection *connection) {
    return Await(connection, connection->WantsRoom, [connection] { return connection->BodyFile.load() >= 0; });
}

void StepEvent(void *user) {
    WebServerConnection *connection = static_cast<WebServerConnection *>(user);
    WebServer_RunConnection(connection->Server, connection);
}

// ---- Phases ----

void ResetRequest(WebServer *server, WebServerConnection *connection) {
    connection->Method.clear();
    connection->Version.clear();
    connection->Target.clear();
    connection->UserAgent.clear();
    connection->Path.clear();
    Dictionary_Clear(connection->RequestHeaders);
    Dictionary_Clear(connection->ResponseHeaders);
    connection->RequestLength = -1;
    connection->ResponseLength = -1;
    connection->RequestConsumed = 0;
    connection->ResponseWritten = 0;
    connection->Status = 0;
    connection->Persistent = false;
    connection->HeadSent = false;
    connection->ActivityTime = Now(server, connection);
}

// The filter's answer lowered to the most the screen grants; undecided stays undecided.
uint8_t AtMost(uint8_t access, uint8_t most) {
    if (access == WEBSERVER_ACCESS_UNDECIDED)
        return access;
    if (access == WEBSERVER_ACCESS_BLOCKED || most == WEBSERVER_ACCESS_BLOCKED)
        return WEBSERVER_ACCESS_BLOCKED;
    if (access == WEBSERVER_ACCESS_LIMITED || most == WEBSERVER_ACCESS_LIMITED)
        return WEBSERVER_ACCESS_LIMITED;
    return WEBSERVER_ACCESS_FULL;
}

bool StepOpen(WebServer *server, WebServerConnection *connection) {
    WebServerFilter *filter = server->Filter;
    const uint8_t access =
        AtMost(filter == nullptr ? WEBSERVER_ACCESS_FULL
                                 : filter->Ops->CheckConnection(filter, &connection->PeerAddress, connection->PeerPort,
                                                                connection->ActivityTime),
               connection->Screened);
    connection->Access = access;
    if (access == WEBSERVER_ACCESS_UNDECIDED)
        return true;
    // A filter finds the peer by the addresses of both ends. The answer is this connection's peer only while the
    // connection holds those addresses, so this look comes after the filter's: a connection reset before it may
    // have left them to a new one of any program, and what it sent is not served.
    if (!WebServer_IsStillConnected(connection->Socket)) {
        WebServer_LogEndedBeforeAdmission(server, WebServer_AddressText(connection->PeerAddress), connection->PeerPort);
        SetPhase(server, connection, ConnectionPhase_Close);
        return true;
    }
    const std::string peer = WebServer_AddressText(connection->PeerAddress);
    if (Verbose(server, kVerbosePhases))
        Print(connection, "Open connection [{}:{}]", peer, connection->PeerPort);
    if (access != WEBSERVER_ACCESS_BLOCKED) {
        const bool open = server->Handler == nullptr || server->Handler->OnOpen(connection);
        SetPhase(server, connection, open ? ConnectionPhase_RequestHeader : ConnectionPhase_Close);
        return true;
    }
    // The refusal is not recorded against the port: the peer it refused may be another user's, and the port its
    // next owner's, which a block would refuse for nothing.
    SetPhase(server, connection, ConnectionPhase_Close);
    WebServer_LogRefusal(server, peer,
                         fmt::format("Remote TCP connection has been blocked ({}:{})", peer, connection->PeerPort));
    return true;
}

// Whose failures the port tracker counts for the connection: this server's own peers (full access) share the
// tracker's own sets; any other peer counts under the screen's key for it.
uint64_t TrackerOwner(const WebServerConnection *connection) {
    return connection->Access == WEBSERVER_ACCESS_FULL ? PORTTRACKER_OWN : connection->PeerKey;
}

// A C integer literal (0x hexadecimal, a leading 0 octal, else decimal) with nothing but blanks after it; false for
// anything else, a sign or a value past 2^62.
bool ParseLength(std::string_view text, int64_t *value) {
    text = Str_Trim(text);
    int base = 10;
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
    }
    if (text.empty())
        return false;
    int64_t result = 0;
    for (char c : text) {
        int digit = Str_IsDigitChar(c) ? c - '0' : Str_IsHexDigitChar(c) ? Str_LowerChar(c) - 'a' + 10 : 99;
        if (digit >= base || result > (int64_t{1} << 62) / base)
            return false;
        result = result * base + digit;
    }
    *value = result;
    return true;
}

// The words of the request line: the keyless list that heads the parsed request headers.
std::vector<std::string> RequestLineWords(Dictionary *headers) {
    std::vector<std::string> words;
    DictionaryItem *item = nullptr;
    Dictionary *list = nullptr;
    if (!Dictionary_GetFirstItem(headers, &item) || !Dictionary_GetItemChild(headers, item, &list))
        return words;
    for (bool more = Dictionary_GetFirstItem(list, &item); more; more = Dictionary_GetNextItem(list, item, &item)) {
        const char *text = nullptr;
        size_t length = 0;
        if (Dictionary_GetItemValue(list, item, &text, &length) && text != nullptr)
            words.emplace_back(text, length);
    }
    return words;
}

const char *HeaderValue(Dictionary *headers, const char *name) {
    const char *value = nullptr;
    return Dictionary_GetStringByKey(headers, name, &value) && value != nullptr ? value : nullptr;
}

// The values of every request header of the name (ignoring case), in order.
std::vector<std::string_view> HeaderValues(Dictionary *headers, const char *name) {
    std::vector<std::string_view> values;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(headers, &item); more;
         more = Dictionary_GetNextItem(headers, item, &item)) {
        const char *key = nullptr;
        const char *text = nullptr;
        size_t length = 0;
        if (!Dictionary_GetItemKey(headers, item, &key) || key == nullptr || !Str_EqualNoCase(key, name))
            continue;
        if (!Dictionary_GetItemValue(headers, item, &text, &length) || text == nullptr)
            length = 0;
        values.push_back(Str_Trim(std::string_view(text != nullptr ? text : "", length)));
    }
    return values;
}

// Reads the request line and headers out of the head: 0 for a request to serve, the status that refuses a head no
// request may be taken from, or kMalformedHead for one closed without an answer.
int32_t ParseHead(WebServer *server, WebServerConnection *connection, std::string_view head) {
    // A NUL would cut the target or a header short of what the peer sent: what is checked must be what was asked.
    if (head.find('\0') != std::string_view::npos)
        return 400;
    WebGet_ParseHeaders(head, connection->RequestHeaders, true);
    const std::vector<std::string> words = RequestLineWords(connection->RequestHeaders);
    if (words.size() < 3)
        return kMalformedHead;
    connection->Method = words[0];
    Dictionary *headers = connection->RequestHeaders;
    // Lengths that disagree leave it open where this request's body ends and the next request begins.
    const std::vector<std::string_view> lengths = HeaderValues(headers, "Content-Length");
    for (std::string_view other : lengths)
        if (other != lengths.front())
            return 400;
    const char *length = HeaderValue(headers, "Content-Length");
    const bool isPost = Str_EqualNoCase(connection->Method.c_str(), "POST");
    if (isPost && length != nullptr && !ParseLength(length, &connection->RequestLength))
        return kMalformedHead;
    connection->Target = words[1];
    connection->Path = URL_GetPath(connection->Target.c_str(), false);
    if (connection->Path.empty())
        connection->Path = server->DefaultDocument;
    const size_t slash = words[2].find('/');
    if (slash == std::string::npos)
        return kMalformedHead;
    connection->Version = words[2].substr(slash + 1, kMaxVersion);
    if (const char *agent = HeaderValue(headers, "User-Agent"))
        connection->UserAgent = agent;
    connection->Persistent = server->KeepAlive;
    const char *close = HeaderValue(headers, "connection");
    if (close != nullptr && Str_StartsWithNoCase(close, "close"))
        connection->Persistent = false;
    // Before HTTP/1.1 a connection ends after its answer unless the client asked to keep it.
    const bool before11 = connection->Version == "1.0" || Str_StartsWith(connection->Version.c_str(), "0.");
    if (before11 && (close == nullptr || StringView_FindNoCase(close, "keep-alive", 0) < 0))
        connection->Persistent = false;
    // A body this server does not read must not be taken for the next request: one announced by a request other
    // than POST, or sent in chunks (which this server does not decode, whatever length comes with them).
    int64_t announced = 0;
    const bool hasBody = length != nullptr && (!ParseLength(length, &announced) || announced > 0);
    if ((hasBody && !isPost) || Dictionary_HasKey(headers, "Transfer-Encoding"))
        connection->Persistent = false;
    return 0;
}

// Answers the request with the status and no body, then closes the connection: what follows a refused head cannot
// be told apart from a request.
void Refuse(WebServer *server, WebServerConnection *connection, int32_t status) {
    connection->Status = status;
    connection->ResponseLength = 0;
    connection->Persistent = false;
    SetPhase(server, connection, ConnectionPhase_ResponseFinish);
}

bool StepRequestHeader(WebServer *server, WebServerConnection *connection) {
    DupStream *queues = connection->Queues;
    // The next answer's head must not overtake the body file of the last one: a request that came meanwhile waits
    // until the socket has taken the file.
    if (DupStream_GetInboundSize(queues) > 0 && WaitForFile(connection))
        return true;
    char head[8192];
    int32_t headLength = 0;
    DupStream_LockInbound(queues);
    const uint8_t *bytes = nullptr;
    int32_t count = 0;
    DupStream_PeekInbound(queues, &bytes, &count);
    const std::string_view queued(reinterpret_cast<const char *>(bytes), bytes != nullptr ? count : 0);
    const size_t end = queued.substr(0, sizeof head).find("\r\n\r\n");
    if (end == std::string_view::npos || end == 0) {
        DupStream_UnlockInbound(queues);
        if (end == std::string_view::npos && queued.size() >= sizeof head) {
            Print(connection, "Header too large");
            Refuse(server, connection, 431);
        }
        return true; // wait for more
    }
    headLength = static_cast<int32_t>(end + 4);
    if (headLength > WEBSERVER_MAX_HEAD) {
        DupStream_UnlockInbound(queues);
        Print(connection, "Header too large");
        Refuse(server, connection, 431);
        return true;
    }
    const int32_t read = DupStream_ReadInbound(queues, head, headLength);
    DupStream_UnlockInbound(queues);
    if (read != headLength) {
        Print(connection, "Bad stream reading request headers");
        return false;
    }
    const int32_t verdict = ParseHead(server, connection, std::string_view(head, static_cast<size_t>(headLength)));
    if (Verbose(server, kVerboseHeaders)) {
        Print(connection, "Method [{}]", connection->Method);
        Print(connection, "URL [{}] [{}]", connection->Target, connection->Path);
        Print(connection, "User Agent [{}]", connection->UserAgent);
        Print(connection, "Version [{}]", connection->Version);
        Print(connection, "Persistent [{}]", connection->Persistent ? "true" : "false");
        DumpHeaders(connection, connection->RequestHeaders, "---- Header In Begin ----", "---- Header In End ----");
    }
    if (verdict != 0) {
        Print(connection, "Malformed request headers");
        if (verdict == kMalformedHead)
            return false;
        Refuse(server, connection, verdict);
        return true;
    }
    Dictionary_Clear(connection->ResponseHeaders);
    if (server->Handler != nullptr)
        server->Handler->OnRequestHeader(connection);
    SetPhase(server, connection,
             connection->RequestLength >= 1 ? ConnectionPhase_RequestBody : ConnectionPhase_ResponseHeader);
    return true;
}

bool StepRequestBody(WebServer *server, WebServerConnection *connection) {
    const int64_t due = connection->RequestLength - connection->RequestConsumed;
    const int64_t available = std::min<int64_t>(DupStream_GetInboundSize(connection->Queues), due);
    if (available > 0 &&
        !(server->Handler != nullptr && server->Handler->OnRequestBody(connection, static_cast<uint32_t>(available)))) {
        DupStream_LockInbound(connection->Queues);
        DupStream_ConsumeInbound(connection->Queues, static_cast<int32_t>(available));
        DupStream_UnlockInbound(connection->Queues);
        connection->RequestConsumed += available;
        if (connection->RequestConsumed == connection->RequestLength) {
            WebServer_SetResponse(server, connection, 405, 0);
            SetPhase(server, connection, ConnectionPhase_ResponseFinish);
            return true;
        }
    }
    if (connection->RequestConsumed == connection->RequestLength)
        SetPhase(server, connection, ConnectionPhase_ResponseHeader);
    return true;
}

// The Date header's text of this second, written once a second on each thread that answers.
const char *DateText() {
    thread_local int64_t second = -1;
    thread_local std::string text;
    const double now = Time_GetWallClock();
    if (static_cast<int64_t>(now) != second) {
        second = static_cast<int64_t>(now);
        Time_Format(now, TIME_FORMAT_HTTP, &text);
    }
    return text.c_str();
}

bool StepResponseHeader(WebServer *server, WebServerConnection *connection) {
    Dictionary *headers = connection->ResponseHeaders;
    Dictionary_SetStringByKey(headers, "Server", kServerName);
    Dictionary_SetStringByKey(headers, "Date", DateText());
    const MimeType type = Mime_GetTypeForPath(connection->Path);
    Dictionary_SetStringFormatByKey(headers, "Content-Type", "%s/%s", type.type, type.subtype);
    WebServerFilter *filter = server->Filter;
    const bool allowed =
        filter == nullptr ||
        (filter->Ops->CheckRequest(filter, connection->Path.c_str(), connection->Access) &&
         PortTracker_TestOwnerPort(reinterpret_cast<PortTracker *>(filter), TrackerOwner(connection),
                                   connection->PeerPort, connection->ActivityTime));
    if (allowed) {
        const bool body = server->Handler == nullptr || server->Handler->OnResponseHeader(connection);
        SetPhase(server, connection, body ? ConnectionPhase_ResponseBody : ConnectionPhase_ResponseFinish);
        return true;
    }
    if (Verbose(server, kVerboseBlocked))
        Print(connection, "Request blocked ({}:{})", WebServer_AddressText(connection->PeerAddress),
              connection->PeerPort);
    WebServer_SetResponse(server, connection, 403, 0);
    SetPhase(server, connection, ConnectionPhase_ResponseFinish);
    return true;
}

// Queues the response head once per request, without starting to send it; false when it could not be queued whole.
bool SendResponseHead(WebServer *server, WebServerConnection *connection) {
    if (connection->HeadSent)
        return true;
    if (Verbose(server, kVerbosePhases))
        Print(connection, "Response code set [{}:{}:{}]", connection->Path, connection->Status,
              connection->ResponseLength);
    int32_t code = connection->Status;
    const char *reason = WebServer_GetStatusText(code);
    if (code == 0) {
        Print(connection, "Bad status message ({})", code);
        code = 500;
        reason = kNotSetReason;
    }
    Dictionary *headers = connection->ResponseHeaders;
    DictionaryItem *item = nullptr;
    Dictionary *words = nullptr;
    Dictionary_InsertItem(headers, nullptr, nullptr, &item);
    Dictionary_SetItemType(headers, item, DictionaryType_List);
    Dictionary_GetItemChild(headers, item, &words);
    Dictionary_AddString(words, nullptr, "HTTP/1.1", nullptr);
    Dictionary_AddString(words, nullptr, std::to_string(code).c_str(), nullptr);
    // The reason's own spaces are kept: its words are joined again by single spaces.
    for (std::string_view word : Str_Split(reason, ' '))
        Dictionary_AddStringN(words, nullptr, word.data(), word.size(), nullptr);
    if (connection->ResponseLength < 0) {
        connection->Persistent = false;
    } else {
        Dictionary_SetStringFormatByKey(headers, "Content-Length", "%lld",
                                        static_cast<long long>(connection->ResponseLength));
        Dictionary_SetStringByKey(headers, "Accept-Ranges", "bytes");
    }
    Dictionary_SetStringByKey(headers, "connection", connection->Persistent ? "keep-alive" : "close");
    if (Verbose(server, kVerboseHeaders))
        DumpHeaders(connection, headers, "---- Header Out Begin ----", "---- Header Out End ----");
    const std::string text = WebGet_FormatHeaders(headers);
    if (!DupStream_WriteOutbound(connection->Queues, text.data(), static_cast<int32_t>(text.size())))
        return false;
    // Sent with the body that follows it, by whichever call queues that; a response without one starts the sending
    // as it finishes.
    connection->HeadSent = true;
    return true;
}

bool StepResponseBody(WebServer *server, WebServerConnection *connection) {
    if (!SendResponseHead(server, connection))
        return false;
    if (WaitForFile(connection))
        return true;
    const int32_t space = DupStream_GetOutboundFree(connection->Queues);
    if (server->Handler == nullptr)
        return true; // nothing will answer: the connection waits for its timeout
    if (space > 0 && !server->Handler->OnResponseBody(connection, static_cast<uint32_t>(space))) {
        SetPhase(server, connection, ConnectionPhase_ResponseFinish);
        return true;
    }
    // More is to come: go on at once while there is room, else once the socket has taken some.
    connection->WantsRoom = true;
    if (DupStream_GetOutboundFree(connection->Queues) > 0 && connection->WantsRoom.exchange(false))
        WebServer_WakeConnection(connection);
    return true;
}

// Whether output is still queued or being sent; the socket then wakes the connection once all is sent. The send
// loop's own state is not asked: a loop seen running may stop without another word.
bool WaitForOutput(WebServerConnection *connection) {
    return Await(connection, connection->WantsSent, [connection] {
        return DupStream_GetOutboundSize(connection->Queues) > 0 || connection->BodyFile.load() >= 0 ||
               !connection->OutputDrained;
    });
}

bool StepResponseFinish(WebServer *server, WebServerConnection *connection) {
    // A response to HEAD announces the length of a body it does not carry.
    const bool head = Str_EqualNoCase(connection->Method.c_str(), "HEAD");
    if (connection->ResponseLength > 0 && connection->ResponseWritten != connection->ResponseLength && !head)
        return false;
    if (!SendResponseHead(server, connection))
        return false;
    // A body file still waiting for the socket holds back the next request (StepRequestHeader), not this step.
    if (connection->Persistent) {
        ResetRequest(server, connection);
        SetPhase(server, connection, ConnectionPhase_RequestHeader);
        return true;
    }
    AsyncSocket_StartSend(connection->Socket);
    if (WaitForOutput(connection))
        return true;
    AsyncSocket_ShutdownDirection(connection->Socket, ASYNCSOCKET_SHUT_SEND);
    if (!AsyncSocket_IsConnected(connection->Socket))
        return false;
    SetPhase(server, connection, ConnectionPhase_Linger);
    return true;
}

bool StepLinger(WebServer *server, WebServerConnection *connection) {
    // What the peer still sends is dropped unread: a close with unread bytes would reset the connection, and the
    // peer could lose the answer before it read it.
    DupStream_LockInbound(connection->Queues);
    DupStream_ConsumeInbound(connection->Queues, DupStream_GetInboundSize(connection->Queues));
    DupStream_UnlockInbound(connection->Queues);
    // Counted from this connection's own start of lingering (its phase change), whatever others do meanwhile.
    if (server->CurrentTime - connection->ActivityTime >= WEBSERVER_LINGER_SECONDS) {
        if (Verbose(server, kVerbosePhases))
            Print(connection, "Forcing connection close");
        AsyncSocket_Close(connection->Socket); // its close callback requests the close
    }
    return true;
}

// Output on its way that the peer takes is activity: a slow reader of a long answer keeps its connection, one that
// stopped reading does not. The system's count of acknowledged bytes sees progress whether the bytes left from the
// queue or straight from a file.
void NoteOutputProgress(WebServer *server, WebServerConnection *connection) {
    const bool pending = DupStream_GetOutboundSize(connection->Queues) > 0 || connection->BodyFile.load() >= 0 ||
                         !connection->OutputDrained;
    if (!pending)
        return;
    const uint64_t acked = WebServer_GetAckedBytes(connection->Socket);
    if (acked > connection->AckedBytes) {
        connection->AckedBytes = acked;
        connection->ActivityTime = server->CurrentTime;
    }
}

// The seconds the connection may stay idle (0: for ever): a peer with limited access may have a shorter time.
int32_t IdleTimeout(const WebServer *server, const WebServerConnection *connection) {
    const int32_t general = server->ConnectionTimeout > 0 ? server->ConnectionTimeout : 0;
    if (connection->Access != WEBSERVER_ACCESS_LIMITED || server->LimitedTimeout <= 0)
        return general;
    return general > 0 ? std::min(general, server->LimitedTimeout) : server->LimitedTimeout;
}

bool RunPhase(WebServer *server, WebServerConnection *connection) {
    switch (connection->Phase) {
    case ConnectionPhase_Open:
        return StepOpen(server, connection);
    case ConnectionPhase_RequestHeader:
        return StepRequestHeader(server, connection);
    case ConnectionPhase_RequestBody:
        return StepRequestBody(server, connection);
    case ConnectionPhase_ResponseHeader:
        return StepResponseHeader(server, connection);
    case ConnectionPhase_ResponseBody:
        return StepResponseBody(server, connection);
    case ConnectionPhase_ResponseFinish:
        return StepResponseFinish(server, connection);
    case ConnectionPhase_Linger:
        return StepLinger(server, connection);
    case ConnectionPhase_Close:
        WebServer_CloseConnection(server, connection, connection->TimedOut);
        return true;
    case ConnectionPhase_Done:
        return true;
    default:
        Print(connection, "Unknown state ({})", static_cast<int32_t>(connection->Phase));
        return false;
    }
}

// The phases a worker may run: those of a request and its answer on a connection that stays open. Admission,
// closing answers, lingering and closing are the server thread's.
bool WorkerPhase(const WebServerConnection *connection) {
    switch (connection->Phase) {
    case ConnectionPhase_RequestHeader:
    case ConnectionPhase_RequestBody:
    case ConnectionPhase_ResponseHeader:
    case ConnectionPhase_ResponseBody:
        return true;
    case ConnectionPhase_ResponseFinish:
        // A head still to be sent without a length would end the connection.
        return connection->Persistent && (connection->HeadSent || connection->ResponseLength >= 0);
    default:
        return false;
    }
}

// Runs phases while they move on (on a worker only those it may run); false when one failed.
bool RunPhases(WebServer *server, WebServerConnection *connection) {
    for (;;) {
        if (connection->OnWorker && !WorkerPhase(connection))
            return true;
        if (connection->Phase < ConnectionPhase_Close) {
            if (DupStream_GetOutboundSize(connection->Queues) > 0 || connection->BodyFile.load() >= 0)
                AsyncSocket_StartSend(connection->Socket);
            if (DupStream_GetInboundFree(connection->Queues) > 0)
                AsyncSocket_StartReceive(connection->Socket);
        }
        const ConnectionPhase before = connection->Phase;
        if (!RunPhase(server, connection))
            return false;
        if (connection->Phase == before)
            return true;
    }
}

// Answers what the peer sent on the worker that received it, when the owner allows it and the server thread is not
// stepping the connection; false when the server thread is to step it: the lock was taken, the phase is not a
// worker's, a step failed or the peer closed.
bool AnswerOnWorker(WebServerConnection *connection) {
    WebServer *server = connection->Server;
    if (!server->AnswerOnWorkers)
        return false;
    std::unique_lock guard(connection->StepLock, std::try_to_lock);
    if (!guard.owns_lock() || connection->Busy || connection->Failed.load() || !WorkerPhase(connection))
        return false;
    connection->Busy = true;
    connection->OnWorker = true;
    connection->WorkerTime = Time_GetMonotonic();
    const bool sound = RunPhases(server, connection);
    connection->OnWorker = false;
    connection->Busy = false;
    if (!sound)
        connection->Failed = true;
    return sound && WorkerPhase(connection) && connection->CloseRequest.load() == 0;
}

} // namespace

const char *WebServer_GetPhaseName(uint8_t phase) {
    return phase < std::size(kPhaseNames) ? kPhaseNames[phase] : kPhaseNames[0];
}

const char *WebServer_GetStatusText(int32_t code) {
    for (const StatusRow &row : kStatusTable)
        if (row.code == code)
            return row.text;
    return kStatusTable[0].text;
}

WebServerConnection *WebServer_AddConnection(WebServer *server, AsyncSocket *socket) {
    CHECK_POINTER(server);
    CHECK_POINTER(socket);
    WebServerConnection *connection = new WebServerConnection{};
    ObjectLog_Init(&connection->Log, "Connection", &server->Log);
    connection->Log.Level = WebServer_GetVerboseLevel(server);
    connection->Socket = AsyncSocket_AddRef(socket);
    connection->Queues = DupStream_Create();
    connection->RequestHeaders = Dictionary_Create();
    // Header names are not case-sensitive in HTTP.
    Dictionary_SetCaseSensitive(connection->RequestHeaders, false);
    connection->ResponseHeaders = Dictionary_Create();
    connection->Server = server;
    ResetRequest(server, connection);
    connection->Phase = ConnectionPhase_Open;
    connection->OutputDrained = true;
    connection->BodyFile = -1;
    connection->Screened = WEBSERVER_ACCESS_FULL;
    AsyncSocket_GetRemoteAddress(socket, &connection->PeerAddress, &connection->PeerPort);
    std::lock_guard guard(server->ConnectionLock);
    server->Connections.push_back(connection);
    return connection;
}

void WebServer_AttachConnection(WebServerConnection *connection) {
    AsyncSocket *socket = connection->Socket;
    AsyncSocket_SetNagle(socket, false);
    // The callbacks move bytes between the socket and the queues and, where the owner lets workers answer, answer what
    // came without waiting for anything: a loop that finds several connections ready serves them all itself.
    AsyncSocket_SetPrompt(socket, true);
    // No SO_LINGER: a close on the server thread returns at once even when the peer stopped reading; the system
    // still sends what is queued, after the sending side was shut down at the end of the answer.
    AsyncSocket_SetReceiveSpaceCallback(socket, connection, ReceiveSpace);
    AsyncSocket_SetReceiveCallback(socket, connection, Receive);
    AsyncSocket_SetSendSizeCallback(socket, connection, SendSize);
    AsyncSocket_SetSendDataCallback(socket, connection, SendData);
    AsyncSocket_SetSendFileCallback(socket, connection, SendFile);
    AsyncSocket_SetCloseCallback(socket, connection, Closed);
    AsyncSocket_StartReceive(socket);
    WebServer_WakeConnection(connection);
}

void WebServer_WakeConnection(WebServerConnection *connection) {
    EventQueue_PostToThread(connection->Server->ThreadId, connection, StepEvent);
}

bool WebServer_StepConnection(WebServer *server, WebServerConnection *connection) {
    if (connection->Busy)
        return true;
    connection->Busy = true;
    if (!RunPhases(server, connection)) {
        connection->Busy = false;
        return false;
    }
    bool closing = false;
    uint32_t requested = 1;
    if (connection->CloseRequest.compare_exchange_strong(requested, 0)) {
        closing = true;
    } else if (const int32_t timeout = IdleTimeout(server, connection); timeout > 0) {
        NoteOutputProgress(server, connection);
        if (server->CurrentTime - connection->ActivityTime > timeout) {
            Print(connection, "Timeout [{:.1f}]", server->CurrentTime - connection->ActivityTime);
            connection->TimedOut = true;
            closing = true;
        }
    }
    if (closing && connection->Phase < ConnectionPhase_Close) {
        SetPhase(server, connection, ConnectionPhase_Close);
        WebServer_WakeConnection(connection); // the close itself runs at the next step
    }
    connection->Busy = false;
    return true;
}

void WebServer_CloseConnection(WebServer *server, WebServerConnection *connection, bool force) {
    if (connection->Phase == ConnectionPhase_Done)
        return;
    if (!force && AsyncSocket_IsConnected(connection->Socket) && WaitForOutput(connection))
        return;
    if (Verbose(server, kVerbosePhases))
        Print(connection, "Close connection [Phase {} Elapsed {:.1f}s]", WebServer_GetPhaseName(connection->Phase),
              server->CurrentTime - connection->ActivityTime);
    SetPhase(server, connection, ConnectionPhase_Done);
    connection->Closing = true;
    RemoveCallbacks(connection->Socket);
    if (server->Handler != nullptr)
        server->Handler->OnClose(connection);
    AsyncSocket_Close(connection->Socket);
}

void WebServer_FreeConnection(WebServer *server, WebServerConnection *connection) {
    RemoveCallbacks(connection->Socket);
    if (int file = connection->BodyFile.exchange(-1); file >= 0)
        Platform_CloseFileDescriptor(&file);
    if (server->ThreadId != 0)
        EventQueue_RemoveUserOnThread(server->ThreadId, connection);
    AsyncSocket_Release(&connection->Socket);
    DupStream_Destroy(&connection->Queues);
    Dictionary_Release(&connection->RequestHeaders);
    Dictionary_Release(&connection->ResponseHeaders);
    if (connection->Counted)
        WebServer_ReleaseShare(server, connection->PeerKey);
    delete connection;
}

// ---- Per-request operations ----

WebServer *WebServer_GetConnectionServer(WebServerConnection *connection) {
    CHECK_POINTER(connection);
    return connection->Server;
}

const char *WebServer_GetRequestUrl(WebServer *, WebServerConnection *connection) {
    CHECK_POINTER(connection);
    return connection->Path.c_str();
}

const char *WebServer_GetRequestMethod(WebServer *, WebServerConnection *connection) {
    CHECK_POINTER(connection);
    return connection->Method.c_str();
}

const char *WebServer_GetRequestTarget(WebServer *, WebServerConnection *connection) {
    CHECK_POINTER(connection);
    return connection->Target.c_str();
}

const char *WebServer_GetRequestVersion(WebServer *, WebServerConnection *connection) {
    CHECK_POINTER(connection);
    return connection->Version.c_str();
}

double WebServer_GetRequestTime(WebServer *, WebServerConnection *connection) {
    CHECK_POINTER(connection);
    return connection->ActivityTime;
}

int32_t WebServer_GetRemotePort(WebServer *, WebServerConnection *connection) {
    CHECK_POINTER(connection);
    return connection->PeerPort;
}

void WebServer_RecordFailure(WebServer *server, WebServerConnection *connection) {
    CHECK_POINTER(server);
    CHECK_POINTER(connection);
    if (server->Filter != nullptr)
        PortTracker_SetOwnerPort(reinterpret_cast<PortTracker *>(server->Filter), TrackerOwner(connection),
                                 connection->PeerPort, connection->ActivityTime, false);
}

uint8_t WebServer_GetConnectionAccess(WebServer *, WebServerConnection *connection) {
    CHECK_POINTER(connection);
    return connection->Access;
}

std::string WebServer_GetRequestHeader(WebServer *server, WebServerConnection *connection, const char *name) {
    const char *value = nullptr;
    return WebServer_FindRequestHeader(server, connection, name, &value) ? value : "";
}

bool WebServer_FindRequestHeader(WebServer *, WebServerConnection *connection, const char *name, const char **value) {
    CHECK_POINTER(connection);
    CHECK_POINTER(name);
    CHECK_POINTER(value);
    *value = HeaderValue(connection->RequestHeaders, name);
    return *value != nullptr;
}

int64_t WebServer_GetRequestContentLength(WebServer *, WebServerConnection *connection) {
    CHECK_POINTER(connection);
    return connection->RequestLength;
}

bool WebServer_ReadRequestBody(WebServer *server, WebServerConnection *connection, void *buffer, int32_t maximum,
                               int32_t *count) {
    CHECK_POINTER(connection);
    CHECK_POINTER(count);
    connection->ActivityTime = server != nullptr ? Now(server, connection) : connection->ActivityTime;
    int64_t limit = std::max(maximum, 0);
    if (connection->RequestLength >= 0)
        limit = std::min(limit, connection->RequestLength - connection->RequestConsumed);
    DupStream_LockInbound(connection->Queues);
    const int32_t read = limit > 0 ? DupStream_ReadInbound(connection->Queues, buffer, static_cast<int32_t>(limit)) : 0;
    DupStream_UnlockInbound(connection->Queues);
    connection->RequestConsumed += read;
    *count = read;
    WebServer_WakeConnection(connection);
    return true;
}

bool WebServer_SetResponse(WebServer *, WebServerConnection *connection, int32_t status, int64_t length) {
    CHECK_POINTER(connection);
    connection->Status = status;
    connection->ResponseLength = length;
    return true;
}

bool WebServer_SetResponseHeader(WebServer *, WebServerConnection *connection, const char *name, const char *format,
                                 ...) {
    CHECK_POINTER(connection);
    CHECK_POINTER(name);
    CHECK_POINTER(format);
    va_list args;
    va_start(args, format);
    std::string value;
    Str_FormatV(format, value, args);
    va_end(args);
    Dictionary_SetStringByKey(connection->ResponseHeaders, name, value.c_str());
    return true;
}

bool WebServer_Write(WebServer *server, WebServerConnection *connection, const void *data, int32_t length,
                     int32_t *count) {
    CHECK_POINTER(server);
    CHECK_POINTER(connection);
    CHECK_POINTER(count);
    *count = 0;
    if (connection->BodyFile.load() >= 0) {
        Print(connection, "Bytes written before the body file was taken");
        return false;
    }
    if (!SendResponseHead(server, connection))
        return false;
    connection->ActivityTime = Now(server, connection);
    DupStream *queues = connection->Queues;
    DupStream_LockOutbound(queues);
    const int32_t n = std::min(std::max(length, 0), DupStream_GetOutboundFree(queues));
    const bool queued = n == 0 || DupStream_WriteOutbound(queues, data, n);
    DupStream_UnlockOutbound(queues);
    if (!queued) {
        Print(connection, "Failed writing to stream");
        return false;
    }
    *count = n;
    connection->ResponseWritten += n;
    AsyncSocket_StartSend(connection->Socket);
    // From inside a step the step itself decides when to go on.
    if (!connection->Busy)
        WebServer_WakeConnection(connection);
    return true;
}

bool WebServer_WriteFile(WebServer *server, WebServerConnection *connection, int fd, int64_t offset, int64_t length) {
    CHECK_POINTER(server);
    CHECK_POINTER(connection);
    if (fd < 0)
        return false;
    if (offset < 0 || length < 0 || connection->BodyFile.load() >= 0 || !SendResponseHead(server, connection)) {
        Platform_CloseFileDescriptor(&fd);
        return false;
    }
    connection->ActivityTime = Now(server, connection);
    if (length == 0) {
        Platform_CloseFileDescriptor(&fd);
        return true;
    }
    connection->BodyOffset = offset;
    connection->BodyLength = length;
    connection->BodyFile = fd;
    connection->ResponseWritten += length;
    AsyncSocket_StartSend(connection->Socket);
    if (!connection->Busy)
        WebServer_WakeConnection(connection);
    return true;
}

int32_t WebServer_GetResponseStatus(WebServer *, WebServerConnection *connection) {
    CHECK_POINTER(connection);
    return connection->Status;
}

bool WebServer_SetRequestUserData(WebServer *, WebServerConnection *connection, void *user) {
    CHECK_POINTER(connection);
    connection->UserData = user;
    return true;
}

void *WebServer_GetRequestUserData(WebServer *, WebServerConnection *connection) {
    CHECK_POINTER(connection);
    return connection->UserData;
}
