// A pair of bounded in-memory byte queues (inbound and outbound) between a connection's socket callbacks on I/O
// threads and the code that parses its requests and writes its responses on another thread.
#pragma once

#include <cstdint>

constexpr uint32_t DUPSTREAM_CLASS_ID = 0x6d8a9d1f;
// The most bytes each queue holds.
constexpr int32_t DUPSTREAM_QUEUE_CAPACITY = 0x100000;

struct DupStream;

// A new record with two empty queues.
DupStream *DupStream_Create();
// Clears *stream and frees both queues and the record; true.
bool DupStream_Destroy(DupStream **stream);

// Appends all count bytes, or nothing and false when they would take the queue past its capacity (or count is
// negative). Safe against concurrent writers and readers.
bool DupStream_WriteInbound(DupStream *stream, const void *bytes, int32_t count);
bool DupStream_WriteOutbound(DupStream *stream, const void *bytes, int32_t count);
// Moves up to count bytes from the front of the queue into the destination; the number moved (0 when empty).
int32_t DupStream_ReadInbound(DupStream *stream, void *destination, int32_t count);
int32_t DupStream_ReadOutbound(DupStream *stream, void *destination, int32_t count);

// Bytes held, and room left (capacity minus bytes held); read without taking the queue's lock.
int32_t DupStream_GetInboundSize(DupStream *stream);
int32_t DupStream_GetOutboundSize(DupStream *stream);
int32_t DupStream_GetInboundFree(DupStream *stream);
int32_t DupStream_GetOutboundFree(DupStream *stream);

// Hold a queue's lock across several calls; the locks are recursive, so the holder may read and write that queue.
void DupStream_LockInbound(DupStream *stream);
void DupStream_UnlockInbound(DupStream *stream);
void DupStream_LockOutbound(DupStream *stream);
void DupStream_UnlockOutbound(DupStream *stream);

// The inbound bytes in place: *bytes points at the first (null when empty), *count is how many. Hold the inbound
// lock from the peek to the consume; the pointer is valid until the queue changes.
void DupStream_PeekInbound(DupStream *stream, const uint8_t **bytes, int32_t *count);
// Drops count bytes from the front of the inbound queue (hold the inbound lock); more than it holds is fatal.
void DupStream_ConsumeInbound(DupStream *stream, int32_t count);
