// The stream interface: unsupported slots, the first-error rule, typed reads, copying, encoding detection, byte-order
// marks and the std::streambuf adapter, exercised over memory streams, views and hand-made operations tables.
#include "core/stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "core/bufstream.h"
#include "core/memstream.h"
#include "core/streamview.h"
#include "tests/support/testutil.h"

namespace {

// A memory stream holding the bytes, positioned at 0.
struct Memory {
    // Growth is switched on before the append, because the new stream has not been given any size.
    // An empty view skips the append and leaves a stream of length 0.
    explicit Memory(std::string_view bytes = {}) {
        ms = MemoryStream_Create();
        MemoryStream_SetGrowable(ms, true);
        int32_t count = 0;
        if (!bytes.empty())
            MemoryStream_Append(ms, bytes.data(), (int32_t)bytes.size(), &count);
    }
    // The wrapper owns the memory stream, so a Stream pointer taken from stream() must not be used
    // after the wrapper's scope ends.
    ~Memory() { MemoryStream_Release(&ms); }
    Stream *stream() { return MemoryStream_GetStream(ms); }
    std::string Contents() { return xjqtest::MemoryStreamText(ms); }
    MemoryStream *ms;
};

// With every slot null and a null context, each call has to answer by itself. The outputs start at
// 7, so a result of 0 proves that the failing call cleared them.
TEST(Stream, UnsupportedSlotsAnswerWithoutCalling) {
    static const StreamOps kNone = {};
    Stream stream;
    Stream_Init(&stream, nullptr, &kNone);
    char buffer[4];
    int32_t count = 7;
    int64_t value = 7;
    EXPECT_EQ(Stream_Read(&stream, buffer, 4), -1);
    EXPECT_FALSE(Stream_Peek(&stream, buffer, 4, &count));
    EXPECT_EQ(count, 0);
    count = 7;
    EXPECT_FALSE(Stream_Write(&stream, buffer, 4, &count));
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(Stream_Seek(&stream, 0, STREAM_SEEK_SET));
    EXPECT_FALSE(Stream_Flush(&stream));
    EXPECT_FALSE(Stream_Tell(&stream, &value));
    EXPECT_EQ(value, 0);
    value = 7;
    EXPECT_FALSE(Stream_GetSize(&stream, &value));
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(Stream_IsOpen(&stream));
    EXPECT_FALSE(Stream_Close(&stream));
    EXPECT_FALSE(Stream_CanRead(&stream));

    // A real stream may lack a slot too: the memory stream can read but has no flush, so
    // Stream_Flush reports false here although nothing went wrong.
    Memory memory;
    EXPECT_TRUE(Stream_CanRead(memory.stream()));
    EXPECT_FALSE(Stream_CanFlush(memory.stream()));
    EXPECT_FALSE(Stream_Flush(memory.stream()));
}

// One call and its expected answer. The target field counts only when ok is true; for refused
// seeks the loop checks the output's preset value instead.
struct SeekCase {
    int64_t position, size, offset;
    int whence;
    bool ok;
    int64_t target;
};

// Position 2 of 3 bytes is the usual start. Moving on by 1 gives 3, just past the last byte, which
// is allowed; moving on by 2 would give 4 and is refused. From the end, -3 reaches 0. The extreme
// offsets must be refused without wrapping around into the valid range.
TEST(Stream, SeekTargetStaysInsideTheBytes) {
    const SeekCase cases[] = {
        {2, 3, 1, STREAM_SEEK_SET, true, 1},
        {2, 3, 1, STREAM_SEEK_CUR, true, 3},
        {2, 3, -3, STREAM_SEEK_END, true, 0},
        {2, 3, 2, STREAM_SEEK_CUR, false, 0},
        {2, 3, -1, STREAM_SEEK_SET, false, 0},
        {2, 3, 0, 7, false, 0},
        {2, 3, INT64_MAX, STREAM_SEEK_CUR, false, 0}, // the sum leaves the 64-bit range
        {2, 3, INT64_MAX, STREAM_SEEK_END, false, 0},
        {2, 3, INT64_MIN, STREAM_SEEK_CUR, false, 0},
        {INT64_MAX, INT64_MAX, INT64_MAX, STREAM_SEEK_END, false, 0},
        {INT64_MAX, INT64_MAX, 0, STREAM_SEEK_CUR, true, INT64_MAX},
    };
    for (const SeekCase &c : cases) {
        // A refused seek must leave its output alone, so -7 has to survive. This differs from
        // Stream_Tell and Stream_GetSize, which set theirs to 0 on failure.
        int64_t target = -7;
        EXPECT_EQ(Stream_SeekTarget(c.position, c.size, c.offset, c.whence, &target), c.ok)
            << c.position << " " << c.size << " " << c.offset << " " << c.whence;
        EXPECT_EQ(target, c.ok ? c.target : -7) << c.offset;
    }
}

// EXPECT_EXIT runs each statement in a child process and matches the message against its error
// output, so the abort does not end the test run and the second check still has a live stream.
TEST(Stream, NullBufferIsFatal) {
    Memory memory("abc");
    EXPECT_EXIT(Stream_Read(memory.stream(), nullptr, 1), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    EXPECT_EXIT(Stream_Tell(memory.stream(), nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
}

TEST(Stream, FirstErrorStaysUntilCleared) {
    Memory memory;
    Stream *stream = memory.stream();
    // The refused 7 leaves 5 in place. Setting 0 is accepted even while an error is held, and that
    // is how the error is cleared.
    EXPECT_TRUE(Stream_SetError(stream, 5));
    EXPECT_FALSE(Stream_SetError(stream, 7));
    EXPECT_EQ(Stream_GetError(stream), 5);
    EXPECT_TRUE(Stream_HasError(stream));
    EXPECT_TRUE(Stream_SetError(stream, 0));
    EXPECT_EQ(Stream_GetError(stream), 0);
    // A negative code is accepted on a cleared stream, yet Stream_HasError does not count it as an
    // error.
    EXPECT_TRUE(Stream_SetError(stream, -3));
    EXPECT_FALSE(Stream_HasError(stream));
}

TEST(Stream, TypedReadsNeedTheWholeValue) {
    // Seven bytes serve one 4-byte and one 2-byte value and leave a single byte over. The values
    // are little-endian: 01 02 03 04 reads as 0x04030201.
    Memory memory(std::string_view("\x01\x02\x03\x04\x05\x06\x07", 7));
    Stream *stream = memory.stream();
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    uint8_t u8 = 0;
    int32_t count = -1;
    EXPECT_TRUE(Stream_ReadUInt32(stream, &u32, &count));
    EXPECT_EQ(u32, 0x04030201u);
    EXPECT_TRUE(Stream_ReadUInt16(stream, &u16, &count));
    EXPECT_EQ(u16, 0x0605);
    EXPECT_FALSE(Stream_ReadUInt16(stream, &u16, &count)); // one byte left
    EXPECT_EQ(count, 1);
    // The failed 16-bit read has consumed the last byte, so even a one-byte read now finds
    // nothing. A caller cannot retry with a smaller type.
    EXPECT_FALSE(Stream_ReadUInt8(stream, &u8, &count));
    EXPECT_EQ(count, 0);
}

TEST(Stream, PrintfReturnsTheFormattersResult) {
    Memory memory;
    EXPECT_TRUE(Stream_Printf(memory.stream(), "%s=%d;", "size", 42));
    int32_t count = 0;
    EXPECT_TRUE(Stream_WriteString(memory.stream(), "x", &count));
    EXPECT_TRUE(Stream_WriteByte(memory.stream(), 'y', &count));
    EXPECT_EQ(memory.Contents(), "size=42;xy");
    // An unknown conversion makes the formatter fail, and that failure comes back as false. The
    // contents are compared before this call, so the test does not fix what a failed format leaves
    // behind.
    EXPECT_FALSE(Stream_Printf(memory.stream(), "%Q"));
}

TEST(Stream, CopyLengthStopsAtTheSourcesEnd) {
    Memory source(std::string(10000, 'a'));
    Memory target;
    // Asking for more than the source holds returns false, but the 10000 bytes that were there are
    // still copied.
    EXPECT_FALSE(Stream_CopyLength(target.stream(), source.stream(), 20000));
    EXPECT_EQ(MemoryStream_GetLength(target.ms), 10000);
    EXPECT_FALSE(Stream_CopyLength(target.stream(), source.stream(), -1));
    // The source is already at its end here. A length of 0 succeeds all the same, while a negative
    // one is refused.
    EXPECT_TRUE(Stream_CopyLength(target.stream(), source.stream(), 0));
}

TEST(Stream, CopyMovesEverything) {
    // Since 7 is odd, the pattern runs through all 256 byte values, zeros included, so a copy that
    // stopped at a zero byte would show. The length is no multiple of the 4096-byte block: 10000 =
    // 2 * 4096 + 1808.
    std::string bytes;
    for (int i = 0; i < 10000; ++i)
        bytes.push_back((char)(i * 7));
    Memory source(bytes);
    Memory target;
    EXPECT_TRUE(Stream_Copy(target.stream(), source.stream()));
    EXPECT_EQ(target.Contents(), bytes);

    Memory empty;
    Memory untouched;
    EXPECT_TRUE(Stream_Copy(untouched.stream(), empty.stream()));
    EXPECT_EQ(MemoryStream_GetLength(untouched.ms), 0);
}

TEST(Stream, CopyFailsWhenTheDestinationIsFull) {
    Memory source(std::string(100, 'a'));
    // The view writes into these 10 bytes and cannot grow them, so the 100-byte source does not
    // fit. The array must outlive the view.
    char room[10];
    StreamView *view = StreamView_Create();
    StreamView_SetBuffer(view, room, 0, sizeof(room));
    EXPECT_FALSE(Stream_Copy(StreamView_GetStream(view), source.stream()));
    StreamView_Release(&view);
}

// A source that delivers one block and then fails, recording the failure as a file does.
struct FailingSource {
    Stream stream;
    int reads = 0;
    // The context is the object that holds the stream, which lets the callback record error 5 on
    // it. That recorded error tells a broken source from one that merely ended, as both return
    // false.
    static bool Read(void *context, void *buffer, int32_t length, int32_t *count) {
        auto *self = static_cast<FailingSource *>(context);
        if (self->reads++ > 0) {
            Stream_SetError(&self->stream, 5);
            return false;
        }
        memset(buffer, 'z', (size_t)length);
        *count = length;
        return true;
    }
};

TEST(Stream, CopyReportsAFailedRead) {
    // Read is the third slot of the table; the slots after it are null by initialization.
    static const StreamOps kOps = {nullptr, nullptr, FailingSource::Read};
    FailingSource source;
    Stream_Init(&source.stream, &source, &kOps);
    Memory target;
    EXPECT_FALSE(Stream_Copy(target.stream(), &source.stream));
    // The block that arrived before the failure stays in the target, so a false result does not
    // mean that nothing was written.
    EXPECT_EQ(MemoryStream_GetLength(target.ms), 4096);
}

// A buffered reader ends its last partial block with false and the bytes it still delivered; none may be lost.
TEST(Stream, ReadKeepsTheBytesOfTheLastPartialBlock) {
    std::string bytes(10000, 'q');
    // A different last byte reveals a tail that was lost or repeated, not just a wrong length.
    bytes.back() = 'z';
    Memory source(bytes);
    BufferedStream *buffered = BufferedStream_Create();
    BufferedStream_SetStream(buffered, source.stream());
    BufferedStream_SetReadBufferSize(buffered, 4096);
    Memory target;
    EXPECT_TRUE(Stream_Copy(target.stream(), BufferedStream_GetStream(buffered)));
    EXPECT_TRUE(target.Contents() == bytes) << "copied " << target.Contents().size() << " of " << bytes.size();
    BufferedStream_Release(&buffered);
}

TEST(Stream, DetectsTheTextEncoding) {
    struct Case {
        std::string bytes;
        int32_t encoding;
        std::string rest; // what the next read gives
    };
    // Strings with a zero byte need an explicit length, or they would end at the zero. Without a
    // mark, the zero's place decides: second means little-endian, first means big-endian. A mark
    // is consumed, whereas bytes that were merely inspected remain for the next read.
    const Case cases[] = {
        {std::string("a\0", 2), TextEncoding_Utf16LittleEndianNoBom, std::string("a\0", 2)},
        {std::string("\0a", 2), TextEncoding_Utf16BigEndianNoBom, std::string("\0a", 2)},
        {"ab", TextEncoding_Utf8, "ab"},
        {"\xEF\xBB\xBFx", TextEncoding_Utf8, "x"},
        {"\xFF\xFEx", TextEncoding_Utf16LittleEndian, "x"},
        {"\xFE\xFFx", TextEncoding_Utf16BigEndian, "x"},
        {"a", TextEncoding_Utf8, "a"},
        {"", TextEncoding_Utf8, ""},
    };
    for (const Case &c : cases) {
        Memory memory(c.bytes);
        EXPECT_EQ(Stream_DetectTextEncoding(memory.stream()), c.encoding) << c.bytes;
        char rest[8] = {};
        int32_t read = Stream_Read(memory.stream(), rest, sizeof(rest));
        EXPECT_EQ(std::string(rest, read > 0 ? (size_t)read : 0), c.rest);
    }
}

TEST(Stream, WritesByteOrderMarks) {
    struct Case {
        int32_t encoding;
        bool result;
        std::string bytes;
    };
    // The encodings without a mark succeed and write nothing; an unknown value also writes nothing
    // but returns false. In both cases the count must change from -1 to 0.
    const Case cases[] = {
        {TextEncoding_Utf16LittleEndian, true, "\xFF\xFE"}, {TextEncoding_Utf16BigEndian, true, "\xFE\xFF"},
        {TextEncoding_Utf8, true, "\xEF\xBB\xBF"},          {TextEncoding_Utf16LittleEndianNoBom, true, ""},
        {TextEncoding_Utf16BigEndianNoBom, true, ""},       {12345, false, ""},
    };
    for (const Case &c : cases) {
        Memory memory;
        int32_t count = -1;
        EXPECT_EQ(Stream_WriteBom(memory.stream(), c.encoding, &count), c.result) << c.encoding;
        EXPECT_EQ(count, (int32_t)c.bytes.size());
        EXPECT_EQ(memory.Contents(), c.bytes);
    }
}

TEST(Stream, WriteBufferFeedsAStandardStream) {
    Memory memory;
    StreamWriteBuffer buffer(memory.stream());
    std::ostream out(&buffer);
    // The memory stream has no flush of its own, yet std::flush must not put the std::ostream into
    // a failed state.
    out << "count " << 12 << '!' << std::flush;
    EXPECT_TRUE(out.good());
    EXPECT_EQ(memory.Contents(), "count 12!");

    char room[4];
    StreamView *view = StreamView_Create();
    StreamView_SetBuffer(view, room, 0, sizeof(room));
    StreamWriteBuffer full(StreamView_GetStream(view));
    std::ostream refused(&full);
    // Six characters meet four bytes of room: "abcd" is stored, and the shortfall has to surface
    // in the state of the std::ostream.
    refused << "abcdef";
    EXPECT_FALSE(refused.good());
    EXPECT_EQ(std::string(room, 4), "abcd");
    StreamView_Release(&view);
}

} // namespace
