// The buffered stream: at most one of its two buffers holds bytes at a time, and the inner stream stands at
// `position`: the end of the read buffer's bytes while reading, where the write buffer's first byte goes while writing.
#include "core/bufstream.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/core-class.h"
#include "core/check.h"
#include "core/memory.h"

struct BufferedStream {
    Class header;
    Stream stream;
    uint8_t *readBuffer;
    int32_t read_buffer_size;
    int32_t readFill; // bytes held in readBuffer
    int32_t readPos;  // bytes of readBuffer already consumed
    int32_t readCopies;
    int32_t readFills;
    uint8_t *writeBuffer;
    int32_t write_buffer_size;
    int32_t writeLen; // bytes held in writeBuffer
    int32_t writePos; // next write offset inside writeBuffer
    int32_t writeCopies;
    int32_t writeFlushes;
    int64_t position;
};

// The null stream shares the tag and keeps its Stream at this same offset, which is what lets the operations table
// tell the two apart.
static_assert(offsetof(BufferedStream, stream) == sizeof(Class));

namespace {

constexpr const char *kLogName = "BufferedStream";
constexpr int32_t kTraceClose = 0;
constexpr int32_t kTraceDetail = 11;

bool BufferedStream_Peek(void *context, void *buffer, int32_t length, int32_t *count);
bool BufferedStream_Write(void *context, const void *buffer, int32_t length, int32_t *count);
bool BufferedStream_Read(void *context, void *buffer, int32_t length, int32_t *count);
bool BufferedStream_Seek(void *context, int64_t offset, int whence);
bool BufferedStream_Flush(void *context);
bool BufferedStream_Tell(void *context, int64_t *position);
bool BufferedStream_GetSize(void *context, int64_t *size);
bool BufferedStream_IsOpen(void *context);
bool BufferedStream_Close(void *context);

const StreamOps kBufferedStreamOps = {
    BufferedStream_Peek, BufferedStream_Write,   BufferedStream_Read,   BufferedStream_Seek,  BufferedStream_Flush,
    BufferedStream_Tell, BufferedStream_GetSize, BufferedStream_IsOpen, BufferedStream_Close,
};

BufferedStream *Checked(void *object) {
    CHECK_POINTER(object);
    CHECK_TAG(object, BUFFEREDSTREAM_CLASS_ID, Class_GetClassId(object));
    BufferedStream *bs = static_cast<BufferedStream *>(object);
    if (bs->stream.operations != &kBufferedStreamOps)
        FATAL("Class mismatch pointer (0x%p: expected a BufferedStream but found another stream of tag 0x%08x)", object,
              (unsigned)BUFFEREDSTREAM_CLASS_ID);
    return bs;
}

void Trace(BufferedStream *bs, int32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ClassLog_TraceV(&bs->header.Log, bs, kLogName, level, format, args);
    va_end(args);
}

// The inner read slot directly, so that bytes delivered together with a failure are not lost.
int32_t InnerRead(BufferedStream *bs, void *buffer, int32_t length) {
    Stream *inner = bs->stream.inner;
    int32_t count = 0;
    inner->operations->read(inner->context, buffer, length, &count);
    return std::max(count, 0);
}

int64_t LogicalPosition(const BufferedStream *bs) {
    if (bs->readFill > 0)
        return bs->position - (bs->readFill - bs->readPos);
    if (bs->writeLen > 0)
        return bs->position + bs->writePos;
    return bs->position;
}

void DropReadBuffer(BufferedStream *bs) {
    bs->readFill = 0;
    bs->readPos = 0;
}

// Writes the buffered bytes. Afterwards the inner stream stands at the logical position (which is behind the last
// buffered byte when a seek went back inside the buffer). On failure the bytes not yet written stay buffered.
bool FlushBuffer(BufferedStream *bs) {
    if (bs->writeLen <= 0)
        return true;
    Stream *inner = bs->stream.inner;
    if (!Stream_CanWrite(inner))
        return false;
    int64_t target = bs->position + bs->writePos;
    int32_t length = bs->writeLen;
    int32_t written = 0;
    while (written < length) {
        int32_t count = 0;
        bool ok = Stream_Write(inner, bs->writeBuffer + written, length - written, &count);
        bs->writeFlushes++;
        Trace(bs, kTraceDetail, "Write flush [%d:%d Len %d]", length, length - written, bs->writeLen);
        if (count > 0)
            written += std::min(count, length - written);
        if (!ok || count <= 0) {
            memmove(bs->writeBuffer, bs->writeBuffer + written, (size_t)(length - written));
            bs->position += written;
            bs->writeLen = length - written;
            bs->writePos = std::max(0, bs->writePos - written);
            return false;
        }
    }
    bs->position += length;
    bs->writeLen = 0;
    bs->writePos = 0;
    if (target != bs->position) {
        if (!Stream_Seek(inner, target, STREAM_SEEK_SET))
            return false;
        bs->position = target;
    }
    return true;
}

// Reading after writing: the written bytes go out first, so that the read starts where the writer stood.
bool SwitchToRead(BufferedStream *bs) {
    if (bs->writeLen <= 0)
        return true;
    Trace(bs, kTraceDetail, "Switch from write to read [%lli]", (long long)bs->position);
    return FlushBuffer(bs);
}

bool BufferedStream_Read(void *context, void *buffer, int32_t size, int32_t *count) {
    BufferedStream *bs = Checked(context);
    CHECK_POINTER(count);
    *count = 0;
    if (!Stream_CanRead(bs->stream.inner) || size < 0)
        return false;
    Trace(bs, kTraceDetail, "Read [Size %d Pos %lli]", size, (long long)bs->position);
    if (!SwitchToRead(bs))
        return false;
    if (size == 0)
        return true;
    CHECK_POINTER(buffer);
    if (bs->readBuffer == nullptr)
        return false;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    int32_t delivered = 0;
    while (delivered < size) {
        if (bs->readPos >= bs->readFill) {
            if (bs->readFill == bs->read_buffer_size)
                DropReadBuffer(bs);
            int32_t asked = bs->read_buffer_size - bs->readFill;
            int32_t got = InnerRead(bs, bs->readBuffer + bs->readFill, asked);
            bs->readFills++;
            bs->readFill += got;
            bs->position += got;
            Trace(bs, kTraceDetail, "Filled [Read %d/%d Buf %d:%d Pos %lli]", got, asked, bs->readPos, bs->readFill,
                  (long long)bs->position);
            if (got == 0) {
                *count = delivered;
                return false;
            }
        }
        int32_t n = std::min(bs->readFill - bs->readPos, size - delivered);
        memcpy(out + delivered, bs->readBuffer + bs->readPos, (size_t)n);
        bs->readPos += n;
        delivered += n;
        bs->readCopies++;
        Trace(bs, kTraceDetail, "Emptied [Copied %d Remaining %d Buf %d:%d Pos %lli]", n, size - delivered, bs->readPos,
              bs->readFill, (long long)bs->position);
    }
    *count = size;
    return true;
}

bool BufferedStream_Peek(void *context, void *buffer, int32_t size, int32_t *count) {
    BufferedStream *bs = Checked(context);
    CHECK_POINTER(count);
    *count = 0;
    if (size <= 0)
        return false;
    CHECK_POINTER(buffer);
    if (!SwitchToRead(bs))
        return false;
    int32_t held = bs->readFill > 0 ? bs->readFill - bs->readPos : 0;
    int32_t copied = std::min(held, size);
    if (copied > 0)
        memcpy(buffer, bs->readBuffer + bs->readPos, (size_t)copied);
    if (copied == size) {
        *count = size;
        return true;
    }
    Stream *inner = bs->stream.inner;
    if (!Stream_CanPeek(inner))
        return false;
    int32_t peeked = 0;
    bool result = Stream_Peek(inner, static_cast<uint8_t *>(buffer) + copied, size - copied, &peeked);
    *count = copied + std::max(peeked, 0);
    return result;
}

bool BufferedStream_Write(void *context, const void *buffer, int32_t size, int32_t *count) {
    BufferedStream *bs = Checked(context);
    CHECK_POINTER(count);
    *count = 0;
    Stream *inner = bs->stream.inner;
    if (!Stream_CanWrite(inner) || size < 0)
        return false;
    Trace(bs, kTraceDetail, "Write [Size %d Len %d Pos %lli]", size, bs->writeLen, (long long)bs->position);
    if (bs->readFill > 0) {
        // The inner stream ran ahead of the reader by the unread bytes; the writer starts where the reader was.
        int32_t unread = bs->readFill - bs->readPos;
        if (unread > 0 && !Stream_Seek(inner, bs->position - unread, STREAM_SEEK_SET))
            return false;
        bs->position -= unread;
        DropReadBuffer(bs);
        Trace(bs, kTraceDetail, "Switch from read to write [%lli]", (long long)bs->position);
    }
    if (size == 0)
        return true;
    // The logical position behind the last byte must stay a position a stream can have.
    if (bs->position > INT64_MAX - bs->writePos - size)
        return false;
    CHECK_POINTER(buffer);
    const uint8_t *in = static_cast<const uint8_t *>(buffer);
    int32_t taken = 0;
    while (taken < size) {
        int32_t room = bs->write_buffer_size - bs->writePos;
        int32_t n = std::min(room, size - taken);
        if (n <= 0) {
            if (bs->writeLen <= 0 || !FlushBuffer(bs)) {
                *count = taken;
                return false;
            }
            continue;
        }
        memcpy(bs->writeBuffer + bs->writePos, in + taken, (size_t)n);
        Trace(bs, kTraceDetail, "Write copy [Remaining %d Write %d:%d Len %d]", n, size, size - taken, bs->writeLen);
        taken += n;
        bs->writeCopies++;
        bs->writePos += n;
        bs->writeLen = std::max(bs->writeLen, bs->writePos);
    }
    *count = size;
    return true;
}

bool BufferedStream_Flush(void *context) {
    BufferedStream *bs = Checked(context);
    if (!Stream_CanWrite(bs->stream.inner) || bs->writeLen <= 0)
        return false;
    return FlushBuffer(bs);
}

// Leaves the buffers for a place outside them: the inner stream is moved there, so the next read or flush happens
// at the place the caller asked for.
bool SeekOutside(BufferedStream *bs, int64_t target) {
    if (target < 0 || !FlushBuffer(bs))
        return false;
    // position stays where the inner stream stands, which is past the unread bytes of a dropped read buffer.
    DropReadBuffer(bs);
    if (target == bs->position)
        return true;
    if (!Stream_CanSeek(bs->stream.inner) || !Stream_Seek(bs->stream.inner, target, STREAM_SEEK_SET))
        return false;
    bs->position = target;
    return true;
}

bool BufferedStream_Seek(void *context, int64_t offset, int whence) {
    BufferedStream *bs = Checked(context);
    Trace(bs, kTraceDetail, "Seek [Origin %d Offset %lli Pos %lli]\n", whence, (long long)offset,
          (long long)bs->position);
    int64_t target;
    switch (whence) {
    case STREAM_SEEK_SET:
        target = offset;
        break;
    case STREAM_SEEK_CUR:
        if (__builtin_add_overflow(LogicalPosition(bs), offset, &target))
            return false;
        break;
    case STREAM_SEEK_END: {
        Stream *inner = bs->stream.inner;
        if (!Stream_CanSeek(inner) || !FlushBuffer(bs))
            return false;
        DropReadBuffer(bs);
        if (!Stream_Seek(inner, offset, STREAM_SEEK_END))
            return false;
        int64_t place = 0;
        if (Stream_Tell(inner, &place)) {
            bs->position = place;
            return true;
        }
        if (!Stream_GetSize(inner, &place) || __builtin_add_overflow(place, offset, &place))
            return false;
        bs->position = place;
        return true;
    }
    default:
        // Emptying the buffers here would throw away unwritten bytes.
        return false;
    }
    if (bs->writeLen > 0 && target >= bs->position && target - bs->position <= bs->writeLen) {
        bs->writePos = (int32_t)(target - bs->position);
        return true;
    }
    if (bs->readFill > 0 && target >= 0 && target <= bs->position && bs->position - target <= bs->readFill) {
        bs->readPos = bs->readFill - (int32_t)(bs->position - target);
        return true;
    }
    return SeekOutside(bs, target);
}

bool BufferedStream_Tell(void *context, int64_t *position) {
    BufferedStream *bs = Checked(context);
    CHECK_POINTER(position);
    *position = 0;
    Stream *inner = bs->stream.inner;
    if (!Stream_CanTell(inner))
        return false;
    int64_t innerPosition = 0;
    if (!Stream_Tell(inner, &innerPosition))
        return false;
    bs->position = innerPosition;
    Trace(bs, kTraceDetail, "Tell [Pos %lli ReadPos %d WritePos %d]\n", (long long)bs->position, bs->readPos,
          bs->writePos);
    *position = LogicalPosition(bs);
    return true;
}

bool BufferedStream_GetSize(void *context, int64_t *size) {
    BufferedStream *bs = Checked(context);
    CHECK_POINTER(size);
    *size = 0;
    if (!Stream_CanGetSize(bs->stream.inner) || !Stream_GetSize(bs->stream.inner, size))
        return false;
    // Bytes still in the write buffer belong to the stream's size already.
    if (bs->writeLen > 0)
        *size = std::max(*size, bs->position + bs->writeLen);
    return true;
}

bool BufferedStream_IsOpen(void *context) {
    BufferedStream *bs = Checked(context);
    return Stream_CanCheckOpen(bs->stream.inner) && Stream_IsOpen(bs->stream.inner);
}

bool BufferedStream_Close(void *context) {
    BufferedStream *bs = Checked(context);
    bool flushed = FlushBuffer(bs);
    Trace(bs, kTraceClose, "Close");
    if (bs->readCopies + bs->readFills > 0)
        Trace(bs, kTraceClose, "Read efficiency %.02f%%",
              (double)bs->readCopies / (double)(bs->readCopies + bs->readFills) * 100.0);
    if (bs->writeCopies + bs->writeFlushes > 0)
        Trace(bs, kTraceClose, "Write efficiency %.02f%%",
              (double)bs->writeCopies / (double)(bs->writeCopies + bs->writeFlushes) * 100.0);
    DropReadBuffer(bs);
    bs->writeLen = 0;
    bs->writePos = 0;
    Stream *inner = bs->stream.inner;
    bool closed = Stream_CanClose(inner) && Stream_Close(inner);
    return closed && flushed;
}

void Delete(void **object) {
    BufferedStream *bs = Checked(*object);
    MEMORY_FREE(bs->readBuffer);
    MEMORY_FREE(bs->writeBuffer);
    bs->~BufferedStream();
    MEMORY_FREE(bs);
    *object = nullptr;
}

// Replaces a buffer; bytes still held in the old one would be lost, which is a caller's mistake.
void ReplaceBuffer(uint8_t **buffer, int32_t *capacity, int32_t n) {
    MEMORY_FREE(*buffer);
    *buffer = nullptr;
    *capacity = 0;
    if (n > 0) {
        *buffer = static_cast<uint8_t *>(MEMORY_ALLOC((uint64_t)n, 0));
        *capacity = n;
    }
}

} // namespace

BufferedStream *BufferedStream_Create() {
    void *block = MEMORY_ALLOC(sizeof(BufferedStream), MEMORY_ZERO);
    BufferedStream *bs = new (block) BufferedStream{};
    Class_Construct(bs, BUFFEREDSTREAM_CLASS_ID, Delete);
    Stream_Init(&bs->stream, bs, &kBufferedStreamOps);
    return bs;
}

bool BufferedStream_Release(BufferedStream **stream) {
    CHECK_POINTER(stream);
    Checked(*stream);
    return Class_Release(stream) == 0;
}

Stream *BufferedStream_GetStream(BufferedStream *stream) {
    return &Checked(stream)->stream;
}

bool BufferedStream_SetStream(BufferedStream *stream, Stream *inner) {
    BufferedStream *bs = Checked(stream);
    Stream_SetInner(&bs->stream, inner);
    // Positions are absolute: start from wherever the inner stream stands (an appending file, a half-read view).
    bs->position = 0;
    if (Stream_CanTell(inner))
        Stream_Tell(inner, &bs->position);
    return true;
}

bool BufferedStream_SetReadBufferSize(BufferedStream *stream, int32_t n) {
    BufferedStream *bs = Checked(stream);
    CHECK_ASSERT(bs->readPos == bs->readFill, "Read buffer still holds unread bytes");
    DropReadBuffer(bs);
    ReplaceBuffer(&bs->readBuffer, &bs->read_buffer_size, n);
    return true;
}

bool BufferedStream_SetWriteBufferSize(BufferedStream *stream, int32_t n) {
    BufferedStream *bs = Checked(stream);
    CHECK_ASSERT(bs->writeLen == 0, "Write buffer still holds unwritten bytes");
    ReplaceBuffer(&bs->writeBuffer, &bs->write_buffer_size, n);
    return true;
}
