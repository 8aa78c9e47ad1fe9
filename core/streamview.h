// A reference-counted stream laid over memory the caller owns, without copying: readers parse texts and buffers
// through one, and writers fill a caller's fixed buffer through one.
#pragma once

#include <cstdint>
#include <functional>

#include "core/stream.h"

constexpr uint32_t STREAMVIEW_CLASS_ID = 0x48929fc0;

struct StreamView;

// A new empty view (no memory, nothing to read or write), one reference.
StreamView *StreamView_Create();
// Drops a reference and clears *view; true when it was the last (the view is cleared and freed).
bool StreamView_Release(StreamView **view);
// The embedded stream.
Stream *StreamView_GetStream(StreamView *view);
// Clears the view, then with non-null data lays it over the memory: length bytes to read, room for the larger of
// length and capacity bytes of writes, position 0. The memory must outlive the view's use. True.
bool StreamView_SetBuffer(StreamView *view, void *data, int64_t length, int64_t capacity);
// Forgets the memory: data, capacity, position and length 0; true.
bool StreamView_Clear(StreamView *view);

// Hands the reader a read-only view of the bytes (nothing is written through it); the reader's result.
bool StreamView_ReadBytes(const void *data, int64_t length, const std::function<bool(Stream *)> &reader);
// Hands the writer a view of the caller's buffer that takes at most capacity bytes; the bytes written.
int64_t StreamView_WriteBytes(void *buffer, int64_t capacity, const std::function<void(Stream *)> &writer);
