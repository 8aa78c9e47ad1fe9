// A reference-counted stream over a growable byte buffer that it owns; bodies, collected output and outgoing texts
// are gathered in one and handed on by pointer (buffer references) without copying.
#pragma once

#include <cstdint>

#include "core/stream.h"

constexpr uint32_t MEMORYSTREAM_CLASS_ID = 0xa2214518;

struct MemoryStream;

// A new empty stream: one reference, not growable, no buffer.
MemoryStream *MemoryStream_Create();
// Drops a reference and clears *ms; true when it was the last (the stream is closed and freed).
bool MemoryStream_Release(MemoryStream **ms);
// The embedded stream.
Stream *MemoryStream_GetStream(MemoryStream *ms);
// Lets writes that do not fit grow the buffer; true.
bool MemoryStream_SetGrowable(MemoryStream *ms, bool growable);
// The bytes held.
int32_t MemoryStream_GetLength(MemoryStream *ms);
// The usable size; writes never pass it.
int32_t MemoryStream_GetCapacity(MemoryStream *ms);
// A pointer to the byte at the offset, counted as a buffer reference until given back; null (no reference) when the
// offset is not below the usable size.
uint8_t *MemoryStream_GetBuffer(MemoryStream *ms, int32_t offset);
// MemoryStream_GetBuffer at offset 0.
uint8_t *MemoryStream_GetBufferStart(MemoryStream *ms);
// Gives a buffer pointer back and clears it; false when it is already null. A pointer outside the buffer is fatal.
bool MemoryStream_ReleaseBuffer(MemoryStream *ms, uint8_t **pointer);
// Writes at the end of the data without moving the position (growing as a write does); false with *count 0 for no
// bytes or no room.
bool MemoryStream_Append(MemoryStream *ms, const void *bytes, int32_t length, int32_t *count);
// Empties the data (length and position 0), keeping the buffer; true.
bool MemoryStream_Clear(MemoryStream *ms);
// Drops the first n bytes; the position stays on the byte it was on (at 0 when that byte was dropped). True when
// bytes remain.
bool MemoryStream_Consume(MemoryStream *ms, int32_t n);
// Sets the usable size to n, reallocating when the allocation is smaller or when forced (half again as much is
// allocated); without keepContents the data is emptied. n of 0 closes the stream. True.
bool MemoryStream_Resize(MemoryStream *ms, int32_t n, bool keepContents, bool forceReallocation);
// Frees the buffer (fatal while buffer references are out); true.
bool MemoryStream_Close(MemoryStream *ms);
