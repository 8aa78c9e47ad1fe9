// The stream interface: the record every byte producer and consumer embeds (files, memory streams, views, wrapper
// streams), the generic calls through its operations table, the first-error rule, copying and text-encoding detection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <streambuf>
#include <string_view>

// The operations of one kind of stream. A null slot means the kind does not support the operation.
struct StreamOps {
    // Copies up to length bytes at the position into the buffer without moving it; true when *count > 0.
    bool (*peek)(void *context, void *buffer, int32_t length, int32_t *count);
    // Writes at the position and moves it by *count.
    bool (*write)(void *context, const void *buffer, int32_t length, int32_t *count);
    // Reads at the position and moves it by *count.
    bool (*read)(void *context, void *buffer, int32_t length, int32_t *count);
    // Moves the position; whence is STREAM_SEEK_SET, STREAM_SEEK_CUR or STREAM_SEEK_END.
    bool (*seek)(void *context, int64_t offset, int whence);
    // Pushes buffered data to the final target.
    bool (*flush)(void *context);
    bool (*tell)(void *context, int64_t *position);
    // The total size in bytes.
    bool (*getSize)(void *context, int64_t *size);
    // True while the stream can deliver or take data.
    bool (*isOpen)(void *context);
    bool (*close)(void *context);
};

constexpr int STREAM_SEEK_SET = 0;
constexpr int STREAM_SEEK_CUR = 1;
constexpr int STREAM_SEEK_END = 2;

// The record embedded in the owning object.
struct Stream {
    void *context; // first argument of every operation: the owner
    const StreamOps *operations;
    std::atomic<int32_t> error; // the first failure recorded, 0 for none
    Stream *inner;              // the stream a wrapper reads and writes, or null
};

// Text encodings found by Stream_DetectTextEncoding and written by Stream_WriteBom.
enum TextEncoding : int32_t {
    TextEncoding_Utf16LittleEndianNoBom = 1,
    TextEncoding_Utf16BigEndianNoBom = 2,
    TextEncoding_Utf16LittleEndian = 0xFEFF,
    TextEncoding_Utf16BigEndian = 0xFFFE,
    TextEncoding_Utf8 = 0xBFBBEF,
};

// Sets context and operations, error 0, no inner stream.
void Stream_Init(Stream *stream, void *context, const StreamOps *operations);

// True when the matching slot is set.
bool Stream_CanPeek(const Stream *stream);
bool Stream_CanWrite(const Stream *stream);
bool Stream_CanRead(const Stream *stream);
bool Stream_CanSeek(const Stream *stream);
bool Stream_CanFlush(const Stream *stream);
bool Stream_CanTell(const Stream *stream);
bool Stream_CanGetSize(const Stream *stream);
bool Stream_CanCheckOpen(const Stream *stream);
bool Stream_CanClose(const Stream *stream);

// Calls through the table; an unsupported slot gives false (Stream_Read: -1) and out values stay 0. Null buffers and
// null out values are fatal.
bool Stream_Peek(Stream *stream, void *buffer, int32_t length, int32_t *count);
// The number of bytes read (bytes a slot delivers together with its end-of-data false are returned, not dropped), or
// -1 when reading is unsupported or the slot reports failure with nothing read (also at the end of data).
int32_t Stream_Read(Stream *stream, void *buffer, int32_t length);
bool Stream_Write(Stream *stream, const void *buffer, int32_t length, int32_t *count);
bool Stream_Seek(Stream *stream, int64_t offset, int whence);
bool Stream_Flush(Stream *stream);
bool Stream_Tell(Stream *stream, int64_t *position);
bool Stream_GetSize(Stream *stream, int64_t *size);
bool Stream_IsOpen(Stream *stream);
bool Stream_Close(Stream *stream);

// Records a failure: a non-zero code is stored only while none is stored (the first stays); 0 clears. True when the
// store happened.
bool Stream_SetError(Stream *stream, int32_t code);
// The stored code.
int32_t Stream_GetError(const Stream *stream);
// True when the stored code is above 0.
bool Stream_HasError(const Stream *stream);
// Stores the stream a wrapper reads and writes; true.
bool Stream_SetInner(Stream *stream, Stream *inner);

// For streams over bytes held in memory: the position a seek from the origin asks for, given where the stream stands
// and its size; false (target untouched) for an unknown origin and for a target outside 0 to size.
bool Stream_SeekTarget(int64_t position, int64_t size, int64_t offset, int whence, int64_t *target);

// Typed reads in memory order; *count is the bytes read (never negative); true when the whole value came.
bool Stream_ReadUInt8(Stream *stream, uint8_t *value, int32_t *count);
bool Stream_ReadUInt16(Stream *stream, uint16_t *value, int32_t *count);
bool Stream_ReadUInt32(Stream *stream, uint32_t *value, int32_t *count);
bool Stream_ReadInt32(Stream *stream, int32_t *value, int32_t *count);

// Writes one byte; the write's result.
bool Stream_WriteByte(Stream *stream, uint8_t value, int32_t *count);
// Writes the text without its terminator; the write's result.
bool Stream_WriteString(Stream *stream, const char *text, int32_t *count);
// Formats with the core formatter and writes the text; the formatter's result (false at an unknown conversion).
bool Stream_Printf(Stream *stream, const char *format, ...);

// Copies the source from its position to its end; false when a write fails or comes short, and when the source
// fails before its end (a recorded error, or a read that stops short of the size it reports).
bool Stream_Copy(Stream *destination, Stream *source);
// Copies exactly length bytes; true when all of them were copied (0 bytes: true; a negative length: false).
bool Stream_CopyLength(Stream *destination, Stream *source, int64_t length);

// Looks at the first bytes: consumes a UTF-8 or UTF-16 byte-order mark and returns its TextEncoding, or guesses
// UTF-16 without a mark from a zero byte; UTF-8 when the stream cannot be peeked or holds fewer than 2 bytes.
int32_t Stream_DetectTextEncoding(Stream *stream);
// Writes the byte-order mark of the encoding (nothing, and true, for the encodings without one); false for an
// unknown code.
bool Stream_WriteBom(Stream *stream, int32_t encoding, int32_t *count);

// A standard stream buffer without buffering of its own over a Stream, so that writers built on std::ostream write
// straight into any Stream. A refused byte or block puts the std::ostream into its failed state.
class StreamWriteBuffer : public std::streambuf {
public:
    explicit StreamWriteBuffer(Stream *stream);

protected:
    int_type overflow(int_type character) override;
    std::streamsize xsputn(const char *data, std::streamsize count) override;

private:
    Stream *stream_;
};

// Collects text in a fixed block and hands it to the stream a block at a time (a short write goes on with the rest);
// without a stream it only counts, which is how writers learn the size of what they will write. After a failed write
// nothing more goes to the stream, but the count goes on.
class StreamBlockWriter {
public:
    explicit StreamBlockWriter(Stream *stream) : stream_(stream) {}
    StreamBlockWriter(const StreamBlockWriter &) = delete;
    StreamBlockWriter &operator=(const StreamBlockWriter &) = delete;

    void Put(const char *text, size_t length);
    void Put(std::string_view text) { Put(text.data(), text.size()); }
    void Put(char c) { Put(&c, 1); }
    // Puts count blanks.
    void Spaces(int32_t count);
    // Hands what is collected to the stream; false once a write has failed.
    bool Flush();

    // The bytes put so far, written or not.
    int64_t Count() const { return count_; }
    // False once a write has failed.
    bool Good() const { return good_; }

private:
    void WriteOut(const char *data, size_t length);

    Stream *stream_;
    bool good_ = true;
    int64_t count_ = 0;
    size_t used_ = 0;
    char buffer_[16384];
};
