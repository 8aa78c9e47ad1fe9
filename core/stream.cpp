// The stream interface: generic calls through a stream's operations table, the first-error rule, copying, encoding
// detection and the std::streambuf adapter for writers built on standard output streams.
#include "core/stream.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <string>

#include "core/check.h"
#include "core/strformat.h"

// Gives callers one set of calls over streams of different kinds: each call finds its slot in the
// operations table and passes it the stream's context, not the stream itself. A slot may be
// missing, so the wrappers test for it first and answer failure (-1 from a read), while a null
// stream, buffer or out pointer stops at a check. The typed reads, formatted output, copy loops
// and encoding detection are built on these wrappers and never touch the table. The two writer
// classes at the end sit on Stream_Write in the same way. Initialise a stream here before any
// other call, since this sets the table, clears the error and unlinks the inner stream.
void Stream_Init(Stream *stream, void *context, const StreamOps *operations) {
    CHECK_POINTER(stream);
    stream->context = context;
    stream->operations = operations;
    stream->error.store(0);
    stream->inner = nullptr;
}

// Expects a variable named stream at the place of use; slot is pasted in as the member name. The
// tests run left to right, so a null stream or a null table gives false instead of being
// dereferenced.
#define STREAM_CAN(slot) (stream != nullptr && stream->operations != nullptr && stream->operations->slot != nullptr)

bool Stream_CanPeek(const Stream *stream) {
    return STREAM_CAN(peek);
}
bool Stream_CanWrite(const Stream *stream) {
    return STREAM_CAN(write);
}
bool Stream_CanRead(const Stream *stream) {
    return STREAM_CAN(read);
}
bool Stream_CanSeek(const Stream *stream) {
    return STREAM_CAN(seek);
}
bool Stream_CanFlush(const Stream *stream) {
    return STREAM_CAN(flush);
}
bool Stream_CanTell(const Stream *stream) {
    return STREAM_CAN(tell);
}
bool Stream_CanGetSize(const Stream *stream) {
    return STREAM_CAN(getSize);
}
bool Stream_CanCheckOpen(const Stream *stream) {
    return STREAM_CAN(isOpen);
}
bool Stream_CanClose(const Stream *stream) {
    return STREAM_CAN(close);
}

bool Stream_Peek(Stream *stream, void *buffer, int32_t length, int32_t *count) {
    CHECK_POINTER(stream);
    CHECK_POINTER(buffer);
    CHECK_POINTER(count);
    *count = 0;
    if (!Stream_CanPeek(stream))
        return false;
    return stream->operations->peek(stream->context, buffer, length, count);
}

// Three outcomes: a positive count of bytes, 0 when the slot succeeded but delivered nothing, and
// -1 when it failed without data or there is no read slot. The count may be smaller than length.
int32_t Stream_Read(Stream *stream, void *buffer, int32_t length) {
    CHECK_POINTER(stream);
    CHECK_POINTER(buffer);
    if (!Stream_CanRead(stream))
        return -1;
    // A slot may report the end of data (false) together with the last bytes it delivered: those bytes are
    // returned, and the next call answers -1.
    int32_t count = 0;
    bool ok = stream->operations->read(stream->context, buffer, length, &count);
    if (count > 0)
        return count;
    return ok ? 0 : -1;
}

bool Stream_Write(Stream *stream, const void *buffer, int32_t length, int32_t *count) {
    CHECK_POINTER(stream);
    CHECK_POINTER(buffer);
    CHECK_POINTER(count);
    *count = 0;
    if (!Stream_CanWrite(stream))
        return false;
    return stream->operations->write(stream->context, buffer, length, count);
}

bool Stream_Seek(Stream *stream, int64_t offset, int whence) {
    CHECK_POINTER(stream);
    if (!Stream_CanSeek(stream))
        return false;
    return stream->operations->seek(stream->context, offset, whence);
}

bool Stream_Flush(Stream *stream) {
    CHECK_POINTER(stream);
    if (!Stream_CanFlush(stream))
        return false;
    return stream->operations->flush(stream->context);
}

bool Stream_Tell(Stream *stream, int64_t *position) {
    CHECK_POINTER(stream);
    CHECK_POINTER(position);
    *position = 0;
    if (!Stream_CanTell(stream))
        return false;
    return stream->operations->tell(stream->context, position);
}

bool Stream_GetSize(Stream *stream, int64_t *size) {
    CHECK_POINTER(stream);
    CHECK_POINTER(size);
    *size = 0;
    if (!Stream_CanGetSize(stream))
        return false;
    return stream->operations->getSize(stream->context, size);
}

bool Stream_IsOpen(Stream *stream) {
    CHECK_POINTER(stream);
    if (!Stream_CanCheckOpen(stream))
        return false;
    return stream->operations->isOpen(stream->context);
}

bool Stream_Close(Stream *stream) {
    CHECK_POINTER(stream);
    if (!Stream_CanClose(stream))
        return false;
    return stream->operations->close(stream->context);
}

// With code 5 and then 7, the first call stores 5 and returns true; the second finds 5 where it
// expects 0, changes nothing and returns false. Code 0 expects the value just loaded, so it clears
// the error unless another thread changes it in between.
bool Stream_SetError(Stream *stream, int32_t code) {
    CHECK_POINTER(stream);
    // One exchange: the first failure of a chain survives until someone clears it on purpose.
    int32_t expected = code != 0 ? 0 : stream->error.load();
    return stream->error.compare_exchange_strong(expected, code);
}

int32_t Stream_GetError(const Stream *stream) {
    CHECK_POINTER(stream);
    return stream->error.load();
}

// Tests for codes above zero only, whereas ReachedEnd takes every nonzero code as a failure.
bool Stream_HasError(const Stream *stream) {
    return Stream_GetError(stream) > 0;
}

// Only records the pointer: a previous inner stream is replaced without being closed, and null
// unlinks it.
bool Stream_SetInner(Stream *stream, Stream *inner) {
    CHECK_POINTER(stream);
    stream->inner = inner;
    return true;
}

// Works out the absolute place for a seek without moving anything. With position 100, size 200 and
// offset -50, STREAM_SEEK_CUR gives 50 and STREAM_SEEK_END gives 150. On failure the target is
// left unchanged.
bool Stream_SeekTarget(int64_t position, int64_t size, int64_t offset, int whence, int64_t *target) {
    CHECK_POINTER(target);
    int64_t place;
    switch (whence) {
    case STREAM_SEEK_SET:
        place = offset;
        break;
    case STREAM_SEEK_CUR:
        // The checked addition rejects a sum outside int64_t, which as plain signed overflow would
        // be undefined behaviour.
        if (__builtin_add_overflow(position, offset, &place))
            return false;
        break;
    case STREAM_SEEK_END:
        if (__builtin_add_overflow(size, offset, &place))
            return false;
        break;
    default:
        return false;
    }
    // A place equal to size is accepted, so seeking to the very end works; one byte further does
    // not.
    if (place < 0 || place > size)
        return false;
    *target = place;
    return true;
}

namespace {

// Makes a single read and does not loop for the rest. After a short read the result is false,
// count tells how many bytes arrived, and those bytes are already consumed and stored in value.
// The bytes go in as they come, so a multi-byte number is taken in the machine's own byte order.
bool ReadExactly(Stream *stream, void *value, int32_t size, int32_t *count) {
    CHECK_POINTER(value);
    CHECK_POINTER(count);
    int32_t read = Stream_Read(stream, value, size);
    *count = read > 0 ? read : 0;
    return read == size;
}

} // namespace

bool Stream_ReadUInt8(Stream *stream, uint8_t *value, int32_t *count) {
    return ReadExactly(stream, value, 1, count);
}
bool Stream_ReadUInt16(Stream *stream, uint16_t *value, int32_t *count) {
    return ReadExactly(stream, value, 2, count);
}
bool Stream_ReadUInt32(Stream *stream, uint32_t *value, int32_t *count) {
    return ReadExactly(stream, value, 4, count);
}
bool Stream_ReadInt32(Stream *stream, int32_t *value, int32_t *count) {
    return ReadExactly(stream, value, 4, count);
}

bool Stream_WriteByte(Stream *stream, uint8_t value, int32_t *count) {
    return Stream_Write(stream, &value, 1, count);
}

bool Stream_WriteString(Stream *stream, const char *text, int32_t *count) {
    CHECK_POINTER(text);
    size_t length = strlen(text);
    // Must come before the cast below, because Stream_Write takes its length as int32_t.
    CHECK_ASSERT(length <= (size_t)std::numeric_limits<int32_t>::max(), "Text too long to write [%zu]", length);
    return Stream_Write(stream, text, (int32_t)length, count);
}

// The result is that of the formatting alone; the outcome of the write is not part of it. Empty
// text causes no write.
bool Stream_Printf(Stream *stream, const char *format, ...) {
    CHECK_POINTER(stream);
    std::string text;
    va_list args;
    va_start(args, format);
    bool result = Str_FormatV(format, text, args);
    va_end(args);
    int32_t count = 0;
    if (!text.empty())
        Stream_Write(stream, text.data(), (int32_t)text.size(), &count);
    return result;
}

namespace {

// A read that gave nothing is the end of the data only when the source has no recorded failure and, where it can
// tell, stands at its size.
bool ReachedEnd(Stream *source) {
    if (!Stream_CanRead(source) || Stream_GetError(source) != 0)
        return false;
    int64_t position = 0;
    int64_t size = 0;
    // Both calls must succeed for the comparison to count. A source that cannot tell its position
    // or size is taken to be at its end.
    if (Stream_Tell(source, &position) && Stream_GetSize(source, &size))
        return position >= size;
    return true;
}

} // namespace

// Copies until a read gives no bytes, then lets ReachedEnd decide whether that was the end or a
// failure. A failed or short write ends the copy at once, and bytes already read from the source
// are not put back.
bool Stream_Copy(Stream *destination, Stream *source) {
    CHECK_POINTER(destination);
    CHECK_POINTER(source);
    uint8_t buffer[4096];
    for (;;) {
        int32_t read = Stream_Read(source, buffer, sizeof(buffer));
        if (read <= 0)
            return ReachedEnd(source);
        int32_t written = 0;
        if (!Stream_Write(destination, buffer, read, &written) || written != read)
            return false;
    }
}

bool Stream_CopyLength(Stream *destination, Stream *source, int64_t length) {
    CHECK_POINTER(destination);
    CHECK_POINTER(source);
    if (length < 0)
        return false;
    uint8_t buffer[16384];
    int64_t remaining = length;
    while (remaining > 0) {
        // Capping the chunk at what remains keeps the source from being read past length: 20000
        // bytes go as 16384 and then at most 3616. A length of 0 succeeds without a read.
        int32_t chunk = remaining < (int64_t)sizeof(buffer) ? (int32_t)remaining : (int32_t)sizeof(buffer);
        int32_t read = Stream_Read(source, buffer, chunk);
        if (read <= 0)
            break;
        int32_t written = 0;
        if (!Stream_Write(destination, buffer, read, &written) || written != read)
            break;
        remaining -= read;
    }
    // Source data that runs out early and a failed write both leave a remainder, so both give
    // false.
    return remaining == 0;
}

// Looks at up to four bytes by peeking and consumes only a byte order mark, so the caller's next
// read starts at the text itself. Without a peek slot, or with fewer than two bytes, the answer is
// UTF-8.
int32_t Stream_DetectTextEncoding(Stream *stream) {
    CHECK_POINTER(stream);
    uint8_t head[4] = {};
    int32_t count = 0;
    if (!Stream_Peek(stream, head, sizeof(head), &count) || count < 2)
        return TextEncoding_Utf8;
    if (count >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
        Stream_Read(stream, head, 3);
        return TextEncoding_Utf8;
    }
    if (head[0] == 0xFF && head[1] == 0xFE) {
        Stream_Read(stream, head, 2);
        return TextEncoding_Utf16LittleEndian;
    }
    if (head[0] == 0xFE && head[1] == 0xFF) {
        Stream_Read(stream, head, 2);
        return TextEncoding_Utf16BigEndian;
    }
    // No mark was found, so a zero byte serves as the hint: 'A' is 41 00 in little-endian UTF-16
    // and 00 41 in big-endian. The second byte is tested first, so 00 00 counts as little-endian.
    if (head[1] == 0)
        return TextEncoding_Utf16LittleEndianNoBom;
    if (head[0] == 0)
        return TextEncoding_Utf16BigEndianNoBom;
    return TextEncoding_Utf8;
}

bool Stream_WriteBom(Stream *stream, int32_t encoding, int32_t *count) {
    CHECK_POINTER(stream);
    CHECK_POINTER(count);
    *count = 0;
    static const uint8_t kUtf16Le[] = {0xFF, 0xFE};
    static const uint8_t kUtf16Be[] = {0xFE, 0xFF};
    static const uint8_t kUtf8[] = {0xEF, 0xBB, 0xBF};
    switch (encoding) {
    case TextEncoding_Utf16LittleEndian:
        return Stream_Write(stream, kUtf16Le, sizeof(kUtf16Le), count);
    case TextEncoding_Utf16BigEndian:
        return Stream_Write(stream, kUtf16Be, sizeof(kUtf16Be), count);
    case TextEncoding_Utf8:
        return Stream_Write(stream, kUtf8, sizeof(kUtf8), count);
    // These encodings carry no mark, so writing nothing is success and count stays 0.
    case TextEncoding_Utf16LittleEndianNoBom:
    case TextEncoding_Utf16BigEndianNoBom:
        return true;
    default:
        return false;
    }
}

StreamWriteBuffer::StreamWriteBuffer(Stream *stream) : stream_(stream) {
    CHECK_POINTER(stream);
}

// The constructor sets up no put area, so a single character put into the buffer arrives here and
// is written at once.
StreamWriteBuffer::int_type StreamWriteBuffer::overflow(int_type character) {
    // An eof argument means there is no character to write; not_eof turns it into a value that
    // reports success.
    if (traits_type::eq_int_type(character, traits_type::eof()))
        return traits_type::not_eof(character);
    int32_t count = 0;
    if (!Stream_WriteByte(stream_, (uint8_t)traits_type::to_char_type(character), &count) || count != 1)
        return traits_type::eof();
    return character;
}

// Writes in chunks that fit int32_t and stops at the first short write. The total returned may
// therefore be below count, which a standard output stream treats as a failure.
std::streamsize StreamWriteBuffer::xsputn(const char *data, std::streamsize count) {
    std::streamsize total = 0;
    while (total < count) {
        std::streamsize chunk = count - total;
        if (chunk > std::numeric_limits<int32_t>::max())
            chunk = std::numeric_limits<int32_t>::max();
        int32_t written = 0;
        if (!Stream_Write(stream_, data + total, (int32_t)chunk, &written) || written <= 0)
            break;
        total += written;
        if (written != chunk)
            break;
    }
    return total;
}

void StreamBlockWriter::Put(const char *text, size_t length) {
    // Counted before the early return, so the total covers all text offered, even with no stream
    // or after a failed write.
    count_ += (int64_t)length;
    if (stream_ == nullptr || !good_)
        return;
    // Subtracting from the buffer size avoids the overflow that used_ + length could have.
    // Buffered text is flushed first to keep the order; text larger than the whole buffer then
    // bypasses it, and anything else fits in the emptied buffer.
    if (length > sizeof(buffer_) - used_) {
        Flush();
        if (length > sizeof(buffer_)) {
            WriteOut(text, length);
            return;
        }
    }
    memcpy(buffer_ + used_, text, length);
    used_ += length;
}

void StreamBlockWriter::Spaces(int32_t count) {
    static const char kBlanks[] = "                                                                ";
    while (count > 0) {
        // The -1 leaves out the terminator of kBlanks. Longer runs take several rounds, and a
        // count of zero or less writes nothing.
        const int32_t n = std::min<int32_t>(count, (int32_t)sizeof(kBlanks) - 1);
        Put(kBlanks, (size_t)n);
        count -= n;
    }
}

// Hands the buffered bytes to Stream_Write but does not call Stream_Flush. The buffer is emptied
// even after a failure, so unwritten bytes are dropped.
bool StreamBlockWriter::Flush() {
    if (stream_ != nullptr && good_ && used_ > 0)
        WriteOut(buffer_, used_);
    used_ = 0;
    return good_;
}

// Unlike xsputn, it carries on after a partial write with the bytes left over. A write that fails
// or makes no progress clears good_, which ends the loop and turns later output away.
void StreamBlockWriter::WriteOut(const char *data, size_t length) {
    while (length > 0 && good_) {
        // The cap of 2^30 bytes keeps the chunk within int32_t.
        const int32_t chunk = (int32_t)std::min<size_t>(length, 1u << 30);
        int32_t written = 0;
        if (!Stream_Write(stream_, data, chunk, &written) || written <= 0) {
            good_ = false;
            break;
        }
        data += written;
        length -= (size_t)written;
    }
}
