// A stream that wraps another with a read buffer and a write buffer, so that readers and writers of many small
// pieces (the document readers and savers) reach the file or socket underneath in large blocks.
#pragma once

#include <cstdint>

#include "core/stream.h"

// Shared with NullStream; the two are told apart by their operations tables.
constexpr uint32_t BUFFEREDSTREAM_CLASS_ID = 0xfe7794fa;

struct BufferedStream;

// A new stream with one reference, no buffers and no inner stream.
BufferedStream *BufferedStream_Create();
// Drops a reference and clears *stream; true when it was the last (the buffers are freed). Does not flush: close the
// stream first.
bool BufferedStream_Release(BufferedStream **stream);
// The embedded stream.
Stream *BufferedStream_GetStream(BufferedStream *stream);
// Sets the stream that is read and written; true.
bool BufferedStream_SetStream(BufferedStream *stream, Stream *inner);
// Replaces the read or write buffer with one of n bytes (none for n of 0 or less); true. Call before use: the fill
// and position counters are not touched.
bool BufferedStream_SetReadBufferSize(BufferedStream *stream, int32_t n);
bool BufferedStream_SetWriteBufferSize(BufferedStream *stream, int32_t n);

// The slots of the embedded stream, reached through the Stream_* calls:
// - read fills the whole request or returns false with the bytes it delivered (end of data, no read buffer);
// - peek copies without consuming, asking the inner stream for what the buffer lacks;
// - write returns true once every byte is buffered or written, false when a flush fails;
// - flush writes the buffered bytes; false when there were none or the inner stream failed;
// - seek stays inside the buffered bytes when it can, else flushes and moves the inner stream;
// - tell is the logical position; getSize and isOpen ask the inner stream (buffered writes are not in the size);
// - close flushes and closes the inner stream; false when either fails.
