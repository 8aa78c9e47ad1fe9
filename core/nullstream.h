// A stream that stores nothing: it takes writes and tracks position and size, so that a writer's output can be
// measured (serialised documents, request bodies) without being kept.
#pragma once

#include <cstdint>

#include "core/stream.h"

// Shared with BufferedStream; the two are told apart by their operations tables.
constexpr uint32_t NULLSTREAM_CLASS_ID = 0xfe7794fa;

struct NullStream;

// A new stream with one reference, position and size 0.
NullStream *NullStream_Create();
// Drops a reference and clears *stream; true when it was the last.
bool NullStream_Release(NullStream **stream);
// The embedded stream.
Stream *NullStream_GetStream(NullStream *stream);
// The size the writes have reached.
int64_t NullStream_GetWrittenSize(NullStream *stream);

// The slots of the embedded stream: write moves the position and grows the size to cover it; read is always the end
// of data (false, 0 bytes); seek from the start, the current place or the end (offset ignored) to any place not
// below 0; an unknown origin is fatal; flush and isOpen are always true; close sets position and size to 0.
