// The platform pipe: named pipes (local stream sockets in the private pipe folder, server or client side) and
// anonymous pipes (one end for this process, the other for a child), behind one table of operations. Reads never
// wait: a pipe with nothing to read reports success with 0 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Open an existing named pipe (the client side) instead of creating one.
constexpr uint32_t PLATFORM_PIPE_OPEN_EXISTING = 0x1;
// This process reads and the child writes: an anonymous pipe keeps its read end and hands out the write end.
constexpr uint32_t PLATFORM_PIPE_PARENT_READS = 0x4;

// How often and how long a client waits while a server has no room for another connection.
constexpr int PLATFORM_PIPE_CONNECT_ATTEMPTS = 20;
constexpr int PLATFORM_PIPE_CONNECT_WAIT_MS = 250;

struct PlatformPipe;

// The operations of a pipe kind, in slot order.
struct PlatformPipeOps {
    void (*destroy)(PlatformPipe *pipe);
    bool (*accept)(PlatformPipe *pipe, PlatformPipe **client);
    bool (*peerProcessId)(PlatformPipe *pipe, uint32_t *pid);
    bool (*peek)(PlatformPipe *pipe, void *buffer, size_t size, size_t *count);
    bool (*read)(PlatformPipe *pipe, void *buffer, size_t size, size_t *count);
    bool (*write)(PlatformPipe *pipe, const void *buffer, size_t size, size_t *count);
    bool (*flush)(PlatformPipe *pipe);
    int (*handle)(PlatformPipe *pipe);
};

// Opens a pipe: a non-empty name is the full path of a named pipe (PlatformPipe_OpenNamed), an empty or null name
// makes an anonymous pipe whose buffer holds bufferSize bytes when above 0. False (no pipe, last error set) on
// failure.
bool PlatformPipe_Open(PlatformPipe **pipe, const char *name, int32_t bufferSize, uint32_t flags);
// The descriptor of a named pipe at the path: with PLATFORM_PIPE_OPEN_EXISTING a non-blocking connection to the
// server (retried while the server is busy), else a non-blocking listener (a stale socket left by an ended server is
// replaced); -1 (last error set) on failure, 206 for a path too long for a socket. A null path is fatal.
int PlatformPipe_OpenNamed(const char *path, int32_t bufferSize, uint32_t flags);
// Destroys the pipe held in the variable (closing what it holds) and clears it; nothing for an empty variable.
void PlatformPipe_Close(PlatformPipe **pipe);

// The next client of a named server pipe as a new pipe of the caller; false when none is waiting (at once) and for
// client and anonymous pipes.
bool PlatformPipe_Accept(PlatformPipe *pipe, PlatformPipe **client);
// The process id of the other end of a connected named pipe (from the socket's credentials); false and 0 without one.
bool PlatformPipe_GetPeerProcessId(PlatformPipe *pipe, uint32_t *pid);
// Copies up to size waiting bytes without taking them (the count of waiting bytes when buffer is null); nothing
// waiting is success with 0. The count pointer is required.
bool PlatformPipe_Peek(PlatformPipe *pipe, void *buffer, size_t size, size_t *count);
// Reads what is waiting, at most size bytes; true with 0 when nothing is (error 232) or no client is connected yet;
// false with error 109 once the other end closed. Buffer and count required.
bool PlatformPipe_Read(PlatformPipe *pipe, void *buffer, size_t size, size_t *count);
// Writes as much as fits now; false with 109 when the other end closed, 232 when nothing fits. Count required.
bool PlatformPipe_Write(PlatformPipe *pipe, const void *buffer, size_t size, size_t *count);
// Nothing waits in a buffer of ours; true.
bool PlatformPipe_Flush(PlatformPipe *pipe);
// The descriptor a child process is given: the write end of an anonymous pipe this process reads from, else the
// read end; the socket of a named pipe.
int PlatformPipe_GetHandle(PlatformPipe *pipe);
