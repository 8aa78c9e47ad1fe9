// Asynchronous IPv4 sockets on the I/O worker, pulling from their owner: callbacks tell how much may be received, take
// received bytes and fill the socket's send area; each direction is a loop of steps that the owner restarts.
//
// References: every posted step and every operation in flight holds its own reference on the socket, so an owner may
// release its reference at any time. An accepted socket is made with one reference that belongs to the module: the
// accept callback receives it borrowed, and an owner that keeps the socket takes its own reference in the callback
// (AsyncSocket_AddRef). After the callback returns the module drops the creation reference, so a socket the owner
// did not keep is closed and freed once its last step has finished.
#pragma once

#include <cstdint>

// An asynchronous socket (opaque, reference counted).
struct AsyncSocket;

// Protocol kinds of AsyncSocket_Open (all IPv4).
constexpr int32_t ASYNCSOCKET_TCP = 1;    // stream, TCP
constexpr int32_t ASYNCSOCKET_UDP = 2;    // datagram, UDP
constexpr int32_t ASYNCSOCKET_GGP = 3;    // datagram, protocol 3
constexpr int32_t ASYNCSOCKET_ICMP = 4;   // datagram, ICMP
constexpr int32_t ASYNCSOCKET_DGRAM5 = 5; // datagram, protocol 0
constexpr int32_t ASYNCSOCKET_DGRAM6 = 6; // datagram, protocol 0
constexpr int32_t ASYNCSOCKET_RAW = 10;   // raw, protocol 0

// The most bytes one receive or one send step moves.
constexpr int32_t ASYNCSOCKET_BUFFER_SIZE = 65536;

// Directions of AsyncSocket_ShutdownDirection.
constexpr int32_t ASYNCSOCKET_SHUT_RECEIVE = 0;
constexpr int32_t ASYNCSOCKET_SHUT_SEND = 1;
constexpr int32_t ASYNCSOCKET_SHUT_BOTH = 2;

// Callbacks run on I/O worker loops, each under its slot's lock, with the socket and the user pointer first.
// accept: a new connected socket (borrowed, see above); false counts it as failed (it is closed).
typedef bool (*AsyncSocketAcceptCallback)(AsyncSocket *socket, void *user, AsyncSocket *accepted);
// receive space: bytes the owner can take now; 0 or less pauses receiving.
typedef int32_t (*AsyncSocketReceiveSpaceCallback)(AsyncSocket *socket, void *user);
// receive: the bytes received.
typedef void (*AsyncSocketReceiveCallback)(AsyncSocket *socket, void *user, const uint8_t *data, int32_t count);
// send size: bytes ready to send; 0 or less pauses sending.
typedef int32_t (*AsyncSocketSendSizeCallback)(AsyncSocket *socket, void *user);
// send data: places up to maximum bytes in the area and returns how many (0 or less pauses sending). The placed
// bytes count as sent: the socket sends all of them or closes.
typedef int32_t (*AsyncSocketSendDataCallback)(AsyncSocket *socket, void *user, uint8_t *area, int32_t maximum);
// send file: asked when the send step finds nothing queued, or has just placed all the bytes the send size said;
// true hands over a stretch of an open regular file that follows them: the socket takes the descriptor (*fd) and
// sends length bytes from offset straight from the file (sendfile; a stretch of up to 16 KiB is read and sent with the
// bytes before it in one send), then closes the descriptor, as it does when the socket closes first. The stretch counts
// as sent like placed bytes; a file that ends short of it closes the socket.
typedef bool (*AsyncSocketSendFileCallback)(AsyncSocket *socket, void *user, int *fd, int64_t *offset, int64_t *length);
// close: the socket was closed (by its owner, an error or the peer); told once per opening.
typedef void (*AsyncSocketCloseCallback)(AsyncSocket *socket, void *user);

// Module start: true. A second start is fatal ("AsyncSocket already initialized"). The I/O worker runs the steps.
bool AsyncSocket_Initialize();
// Module stop: waits until no step or operation of any socket is pending, then clears the module; true. Owners
// must have closed their sockets first.
bool AsyncSocket_Shutdown();
// Steps and operations of all sockets posted or in flight (a diagnostic).
int32_t AsyncSocket_GetPendingCount();

// A new socket object without a system socket, one reference.
AsyncSocket *AsyncSocket_Create();
// The socket after one more reference.
AsyncSocket *AsyncSocket_AddRef(AsyncSocket *socket);
// Drops a reference and clears the variable; the last one closes the system sockets (without the close callback)
// and frees the object. True when it was the last.
bool AsyncSocket_Release(AsyncSocket **socket);

// Makes the system socket of the kind; false with the last error (or 10044 and a DEBUG line for an unknown kind).
// Opening an open socket is fatal.
bool AsyncSocket_Open(AsyncSocket *socket, int32_t kind);
// Binds to the IPv4 address (4 bytes, network order) and port (host order; 0: the system's choice); false when not
// open or refused (the error rule applies).
bool AsyncSocket_Bind(AsyncSocket *socket, const uint32_t *address, int32_t port);
// Listens and registers the socket with the I/O worker; false when not open or refused (the error rule applies).
bool AsyncSocket_Listen(AsyncSocket *socket, int32_t backlog);
// Starts the accept loop of a listening socket, ending a pause; true when it runs (also when it already ran); false
// when not open.
bool AsyncSocket_Accept(AsyncSocket *socket);
// From the accept callback: the loop stops once the socket at hand is delivered, and further connections wait in the
// system's queue until AsyncSocket_Accept starts it again.
void AsyncSocket_PauseAccept(AsyncSocket *socket);
// Starts the receive loop of a connected socket when it is not running; true.
bool AsyncSocket_StartReceive(AsyncSocket *socket);
// Starts the send loop of a connected socket when it is not running; true. Called from the socket's receive callback,
// the loop starts on the same I/O loop thread once the callback has returned (the callback must not wait for it).
bool AsyncSocket_StartSend(AsyncSocket *socket);
// Marks the socket prompt (or not, the default): its callbacks never block, so the I/O loop that finds it ready among
// other sockets runs its steps itself rather than handing them to another loop. Kept across openings.
void AsyncSocket_SetPrompt(AsyncSocket *socket, bool prompt);
// Closes the socket when open: operations in flight complete as cancelled, and the close callback is told; true.
bool AsyncSocket_Close(AsyncSocket *socket);
// Shuts down a direction (ASYNCSOCKET_SHUT_*); false when not open or refused (the error rule applies).
bool AsyncSocket_ShutdownDirection(AsyncSocket *socket, int32_t how);
// getsockopt on the socket: true with the value and its length (in: the room at value); false when not open or
// refused, with the last error set and the socket left open.
bool AsyncSocket_GetOption(AsyncSocket *socket, int32_t level, int32_t option, void *value, int32_t *length);
// SO_LINGER with the flag and seconds; false when not open or refused.
bool AsyncSocket_SetLinger(AsyncSocket *socket, bool on, int32_t seconds);
// Nagle's algorithm on or off (TCP_NODELAY is its opposite); false when not open or refused.
bool AsyncSocket_SetNagle(AsyncSocket *socket, bool on);
// Lets a listener bind a port whose last connections still wait out their close (never a port another socket
// listens on); false when not open or refused.
bool AsyncSocket_SetReuseAddress(AsyncSocket *socket);
// setsockopt on the socket; success clears the last error, failure applies the error rule; false when not open.
bool AsyncSocket_SetOption(AsyncSocket *socket, int32_t level, int32_t option, const void *value, int32_t length);

// Installs (or with a null function clears) a callback slot. Once a setter returns, the former function is no
// longer running on another thread; a callback may change its own slot.
void AsyncSocket_SetAcceptCallback(AsyncSocket *socket, void *user, AsyncSocketAcceptCallback function);
void AsyncSocket_SetReceiveSpaceCallback(AsyncSocket *socket, void *user, AsyncSocketReceiveSpaceCallback function);
void AsyncSocket_SetReceiveCallback(AsyncSocket *socket, void *user, AsyncSocketReceiveCallback function);
void AsyncSocket_SetSendSizeCallback(AsyncSocket *socket, void *user, AsyncSocketSendSizeCallback function);
void AsyncSocket_SetSendDataCallback(AsyncSocket *socket, void *user, AsyncSocketSendDataCallback function);
void AsyncSocket_SetSendFileCallback(AsyncSocket *socket, void *user, AsyncSocketSendFileCallback function);
void AsyncSocket_SetCloseCallback(AsyncSocket *socket, void *user, AsyncSocketCloseCallback function);

// The bound local address (network order) and port (host order); false (both 0) when not open or on failure.
bool AsyncSocket_GetLocalAddress(AsyncSocket *socket, uint32_t *address, int32_t *port);
// The stored address and port (the peer's for an accepted socket); false when not open.
bool AsyncSocket_GetRemoteAddress(AsyncSocket *socket, uint32_t *address, int32_t *port);
// Open: a system socket is held.
bool AsyncSocket_IsOpen(AsyncSocket *socket);
// Connected and open.
bool AsyncSocket_IsConnected(AsyncSocket *socket);
// The send loop runs.
bool AsyncSocket_IsSending(AsyncSocket *socket);
// The error that closed the socket, or why the last call failed; 0 when none.
int32_t AsyncSocket_GetLastError(AsyncSocket *socket);
// Clears the last error; true.
bool AsyncSocket_ClearError(AsyncSocket *socket);
