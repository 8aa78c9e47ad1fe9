// The script-visible pipe: a name, a buffer size and two flags; it opens a platform pipe on request, writes into it
// and, on every per-object tick of the notification pump, fires what arrived as "Pipe"/"Read" {"buffer": Base64}.
// A process object hands its platform pipe to a child as a standard descriptor.
#pragma once

#include "core/core-class.h"

#include <cstddef>
#include <cstdint>

struct PlatformPipe;

constexpr uint32_t PIPE_CLASS_ID = 0xd37c58a8;
// The longest name, with its terminator.
constexpr size_t PIPE_NAME_SIZE = 320;
// The most one poll reads.
constexpr size_t PIPE_POLL_READ_SIZE = 4096;

struct Pipe;

// A new closed pipe with one reference, tracked under a fresh instance id: no name (anonymous), buffer size 0,
// not opening an existing pipe, the parent reading.
Pipe *Pipe_Create();
// One more reference; the pipe.
Pipe *Pipe_AddRef(Pipe *pipe);
// Drops a reference and clears the variable; the last one untracks, closes and frees the pipe. The count left.
int32_t Pipe_Release(Pipe **pipe);
// Whether a non-null object carries the pipe's class tag.
bool Pipe_IsPipe(const void *object);

// Keeps at most PIPE_NAME_SIZE - 1 bytes of the name; true. A null name is fatal.
bool Pipe_SetName(Pipe *pipe, const char *name);
const char *Pipe_GetName(Pipe *pipe);
// Stores the buffer size; false for 0 or less.
bool Pipe_SetBufferSize(Pipe *pipe, int32_t size);
int32_t Pipe_GetBufferSize(Pipe *pipe);
void Pipe_SetOpenExisting(Pipe *pipe, bool openExisting);
bool Pipe_GetOpenExisting(Pipe *pipe);
void Pipe_SetParentReads(Pipe *pipe, bool parentReads);
bool Pipe_GetParentReads(Pipe *pipe);
// The open platform pipe (for a child's standard descriptor); null when closed.
PlatformPipe *Pipe_GetHandle(Pipe *pipe);

// Closes an open pipe, then opens the named pipe of that name in the pipe folder (a single file name: ".", ".." and
// names holding '/' are refused with error 123) or, without a name, an anonymous one; false (last error set) on
// failure.
bool Pipe_Open(Pipe *pipe);
// Closes the platform pipe; true.
bool Pipe_Close(Pipe *pipe);
bool Pipe_IsOpen(Pipe *pipe);
// Reads up to n bytes; the count (a terminating zero stored behind fewer than n), -1 when closed or the read failed.
int32_t Pipe_Read(Pipe *pipe, void *buffer, int32_t n);
// Writes the bytes; the count written, -1 when closed or the write failed.
int32_t Pipe_Write(Pipe *pipe, const void *bytes, int32_t n);
// The per-object tick: when the parent reads, reads up to PIPE_POLL_READ_SIZE bytes and fires them; true.
bool Pipe_Poll(Pipe *pipe);
// Fires "Pipe"/"Read" with the pipe's instance id as target and {"buffer": the bytes in Base64}.
void Pipe_NotifyRead(Pipe *pipe, const void *bytes, size_t n);
