// Memory streams and stream views: growth, short writes, reads and seeks at the edges, consuming from the front,
// buffer references and the fatal checks that guard them.
#include "core/memstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/core-class.h"
#include "core/streamview.h"

namespace {

// stream_ is obtained from ms_ and is not released on its own, so it must not be used once ms_ has
// been released.
class MemoryStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ms_ = MemoryStream_Create();
        stream_ = MemoryStream_GetStream(ms_);
    }
    void TearDown() override {
        if (ms_ != nullptr)
            MemoryStream_Release(&ms_);
    }
    // Returns how many bytes were taken and drops the success result. The count starts at -1, so a
    // call that never sets it does not look like a write of zero bytes.
    int32_t Write(std::string_view bytes) {
        int32_t count = -1;
        Stream_Write(stream_, bytes.data(), (int32_t)bytes.size(), &count);
        return count;
    }
    int64_t Position() {
        int64_t position = -1;
        Stream_Tell(stream_, &position);
        return position;
    }
    // Copies the data without moving the position. The buffer is borrowed only for the copy,
    // because a reference still held when the buffer is reset is fatal; an empty stream is not
    // asked for one at all.
    std::string Contents() {
        std::string text((size_t)MemoryStream_GetLength(ms_), '\0');
        if (!text.empty()) {
            uint8_t *start = MemoryStream_GetBufferStart(ms_);
            memcpy(text.data(), start, text.size());
            MemoryStream_ReleaseBuffer(ms_, &start);
        }
        return text;
    }
    MemoryStream *ms_ = nullptr;
    Stream *stream_ = nullptr;
};

TEST_F(MemoryStreamTest, GrowsWithTheWrites) {
    MemoryStream_SetGrowable(ms_, true);
    // Being growable does not open the stream; the first write creates the buffer.
    EXPECT_FALSE(Stream_IsOpen(stream_));
    EXPECT_EQ(Write(std::string(10, 'a')), 10);
    EXPECT_TRUE(Stream_IsOpen(stream_));
    // Capacity grows in steps of 4096: 10 bytes need one step, 5010 need two and 9010 need three.
    EXPECT_EQ(MemoryStream_GetCapacity(ms_), 4096);
    EXPECT_EQ(MemoryStream_GetLength(ms_), 10);
    EXPECT_EQ(Position(), 10);

    uint8_t *before = MemoryStream_GetBufferStart(ms_);
    MemoryStream_ReleaseBuffer(ms_, &before);
    EXPECT_EQ(Write(std::string(5000, 'b')), 5000);
    EXPECT_EQ(MemoryStream_GetCapacity(ms_), 8192);
    EXPECT_EQ(MemoryStream_GetLength(ms_), 5010);
    EXPECT_EQ(Position(), 5010);

    // The allocation of 12288 bytes already holds the next growth.
    uint8_t *grown = MemoryStream_GetBufferStart(ms_);
    // MemoryStream_ReleaseBuffer sets the pointer it is given to null, so the address is copied
    // for the later comparison.
    uint8_t *kept = grown;
    MemoryStream_ReleaseBuffer(ms_, &grown);
    EXPECT_EQ(Write(std::string(4000, 'c')), 4000);
    EXPECT_EQ(MemoryStream_GetCapacity(ms_), 12288);
    uint8_t *after = MemoryStream_GetBufferStart(ms_);
    // The same address shows that growing from 8192 to 12288 did not move the data.
    EXPECT_EQ(after, kept);
    MemoryStream_ReleaseBuffer(ms_, &after);
    EXPECT_EQ(Contents(), std::string(10, 'a') + std::string(5000, 'b') + std::string(4000, 'c'));
}

TEST_F(MemoryStreamTest, FixedStreamTakesShortWrites) {
    EXPECT_EQ(Write("abc"), 0); // not growable, no buffer
    int32_t count = -1;
    // A write that takes nothing returns false, while a short one that takes at least a byte
    // succeeds.
    EXPECT_FALSE(Stream_Write(stream_, "abc", 3, &count));
    MemoryStream_Resize(ms_, 4, false, false);
    // Four of the six bytes fit, and the next write finds the stream full.
    EXPECT_EQ(Write("abcdef"), 4);
    EXPECT_EQ(Write("g"), 0);
    EXPECT_EQ(Contents(), "abcd");
    EXPECT_FALSE(Stream_Write(stream_, "", 0, &count));
}

TEST_F(MemoryStreamTest, ReadsStopAtTheLength) {
    MemoryStream_SetGrowable(ms_, true);
    Write("abcdefghijkl");
    // From position 8 of 12 four bytes are left, so both calls asking for ten get four.
    ASSERT_TRUE(Stream_Seek(stream_, 8, STREAM_SEEK_SET));
    char buffer[10];
    int32_t count = -1;
    // Peek leaves the position alone, so the read after it gets the same bytes. At the end Read
    // answers -1, while Peek returns false with a count of 0.
    EXPECT_TRUE(Stream_Peek(stream_, buffer, 10, &count));
    EXPECT_EQ(count, 4);
    EXPECT_EQ(Stream_Read(stream_, buffer, 10), 4);
    EXPECT_EQ(std::string(buffer, 4), "ijkl");
    EXPECT_EQ(Stream_Read(stream_, buffer, 10), -1);
    EXPECT_FALSE(Stream_Peek(stream_, buffer, 10, &count));
    EXPECT_EQ(count, 0);
}

TEST_F(MemoryStreamTest, SeeksStayInsideTheData) {
    MemoryStream_SetGrowable(ms_, true);
    Write("0123456789");
    struct Case {
        int64_t offset;
        int whence;
        bool result;
        int64_t position;
    };
    // The rows build on each other: the second starts at 4, where the first ended, and reaches 7.
    // The position behind the last byte, 10, is allowed. The refused seeks come last and must all
    // leave it there; 3 is not a valid origin.
    const Case cases[] = {
        {4, STREAM_SEEK_SET, true, 4},    {3, STREAM_SEEK_CUR, true, 7},    {-3, STREAM_SEEK_END, true, 7},
        {0, STREAM_SEEK_END, true, 10},   {1, STREAM_SEEK_END, false, 10},  {-11, STREAM_SEEK_END, false, 10},
        {11, STREAM_SEEK_SET, false, 10}, {-1, STREAM_SEEK_SET, false, 10}, {0, 3, false, 10},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Stream_Seek(stream_, c.offset, c.whence), c.result) << c.offset << " " << c.whence;
        EXPECT_EQ(Position(), c.position) << c.offset << " " << c.whence;
    }
}

TEST_F(MemoryStreamTest, AppendLeavesThePosition) {
    MemoryStream_SetGrowable(ms_, true);
    Write("abc");
    Stream_Seek(stream_, 1, STREAM_SEEK_SET);
    int32_t count = -1;
    // The bytes go to the end of the data and not to the position, which stays at 1 for the
    // reader.
    EXPECT_TRUE(MemoryStream_Append(ms_, "def", 3, &count));
    EXPECT_EQ(count, 3);
    EXPECT_EQ(Position(), 1);
    EXPECT_EQ(Contents(), "abcdef");
    EXPECT_FALSE(MemoryStream_Append(ms_, "x", 0, &count));
    EXPECT_EQ(count, 0);
}

TEST_F(MemoryStreamTest, ConsumeKeepsTheReaderOnItsByte) {
    MemoryStream_SetGrowable(ms_, true);
    Write("abcdefgh");
    Stream_Seek(stream_, 6, STREAM_SEEK_SET);
    // Dropping 5 bytes moves the reader from 6 to 1, so it still stands on 'g'.
    EXPECT_TRUE(MemoryStream_Consume(ms_, 5));
    EXPECT_EQ(Contents(), "fgh");
    EXPECT_EQ(Position(), 1);
    char next = 0;
    EXPECT_EQ(Stream_Read(stream_, &next, 1), 1);
    EXPECT_EQ(next, 'g');

    // The byte under the reader was dropped: it reads from the new front.
    Stream_Seek(stream_, 1, STREAM_SEEK_SET);
    // The reader stood at 1 and two bytes went, so the position stops at 0 instead of becoming
    // negative.
    EXPECT_TRUE(MemoryStream_Consume(ms_, 2));
    EXPECT_EQ(Position(), 0);

    // Only one byte is left. Asking for more than that returns false but still empties the stream.
    EXPECT_FALSE(MemoryStream_Consume(ms_, 20));
    EXPECT_EQ(MemoryStream_GetLength(ms_), 0);
    EXPECT_EQ(Position(), 0);
}

TEST_F(MemoryStreamTest, ResizeKeepsOrDropsTheData) {
    MemoryStream_SetGrowable(ms_, true);
    Write("abcdef");
    EXPECT_TRUE(MemoryStream_Resize(ms_, 100000, true, true));
    EXPECT_EQ(Contents(), "abcdef");
    EXPECT_EQ(Position(), 6);
    // Without keeping the data the length falls to 0, and the capacity becomes exactly 10, not a
    // multiple of 4096.
    EXPECT_TRUE(MemoryStream_Resize(ms_, 10, false, false));
    EXPECT_EQ(MemoryStream_GetLength(ms_), 0);
    EXPECT_EQ(MemoryStream_GetCapacity(ms_), 10);
    // A size of zero gives up the buffer, which closes the stream.
    EXPECT_TRUE(MemoryStream_Resize(ms_, 0, true, false));
    EXPECT_FALSE(Stream_IsOpen(stream_));
    EXPECT_EQ(Write("again"), 5); // a growable stream opens again
    // Clear removes the data but keeps the buffer, as the unchanged capacity shows.
    EXPECT_TRUE(MemoryStream_Clear(ms_));
    EXPECT_EQ(MemoryStream_GetLength(ms_), 0);
    EXPECT_EQ(MemoryStream_GetCapacity(ms_), 4096);
}

TEST_F(MemoryStreamTest, BufferReferences) {
    MemoryStream_SetGrowable(ms_, true);
    Write("abc");
    // The offset is checked against the capacity, and the first one outside gives null, so there
    // is no reference to release.
    EXPECT_EQ(MemoryStream_GetBuffer(ms_, MemoryStream_GetCapacity(ms_)), nullptr);
    uint8_t *at = MemoryStream_GetBuffer(ms_, 1);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(*at, 'b');
    EXPECT_TRUE(MemoryStream_ReleaseBuffer(ms_, &at));
    EXPECT_EQ(at, nullptr);
    // The first release has set the pointer to null, and releasing null is refused without being
    // fatal.
    EXPECT_FALSE(MemoryStream_ReleaseBuffer(ms_, &at));

    // The child keeps a reference on purpose: closing would pull the buffer away from its holder,
    // so it has to abort.
    EXPECT_EXIT(
        {
            uint8_t *held = MemoryStream_GetBufferStart(ms_);
            (void)held;
            MemoryStream_Close(ms_);
        },
        ::testing::ExitedWithCode(1),
        "ABORT - Assertion failed .* Reference to buffer not released before being reset");
    // A pointer that does not lie in the stream's buffer must not be counted as a returned
    // reference.
    EXPECT_EXIT(
        {
            uint8_t foreign[4];
            uint8_t *pointer = foreign;
            MemoryStream_ReleaseBuffer(ms_, &pointer);
        },
        ::testing::ExitedWithCode(1), "ABORT - Assertion failed .* Invalid pointer");
}

TEST(MemoryStream, WrongObjectIsFatal) {
    StreamView *view = StreamView_Create();
    // The view is a live object of another class, so the call must recognize it by its class and
    // not just by a null test. Null has its own message below.
    EXPECT_EXIT(MemoryStream_GetLength(reinterpret_cast<MemoryStream *>(view)), ::testing::ExitedWithCode(1),
                "ABORT - Class mismatch pointer");
    EXPECT_EXIT(MemoryStream_GetLength(nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    StreamView_Release(&view);
}

TEST(MemoryStream, ReleaseTellsWhetherItWasTheLast) {
    MemoryStream *ms = MemoryStream_Create();
    MemoryStream *second = Class_AddRef(ms);
    // One reference is left, so the answer is false, but the caller's pointer is set to null all
    // the same. The second release drops the last one and returns true.
    EXPECT_FALSE(MemoryStream_Release(&ms));
    EXPECT_EQ(ms, nullptr);
    EXPECT_TRUE(MemoryStream_Release(&second));
}

TEST(StreamView, WritesStopAtTheCapacity) {
    char room[100];
    StreamView *view = StreamView_Create();
    Stream *stream = StreamView_GetStream(view);
    EXPECT_FALSE(Stream_IsOpen(stream));
    // The view starts with length 0 and room for 100 bytes, so everything read back later has to
    // be written first.
    StreamView_SetBuffer(view, room, 0, sizeof(room));
    EXPECT_TRUE(Stream_IsOpen(stream));
    std::string bytes(100, 'x');
    int32_t count = -1;
    EXPECT_TRUE(Stream_Write(stream, bytes.data(), 60, &count));
    // 60 bytes are in, so only 40 of these fit; the short write still succeeds, and the next one
    // takes nothing and fails.
    EXPECT_TRUE(Stream_Write(stream, bytes.data(), 60, &count));
    EXPECT_EQ(count, 40);
    EXPECT_FALSE(Stream_Write(stream, bytes.data(), 10, &count));
    EXPECT_EQ(count, 0);
    int64_t size = 0;
    EXPECT_TRUE(Stream_GetSize(stream, &size));
    EXPECT_EQ(size, 100);
    StreamView_Release(&view);
}

TEST(StreamView, ReadsTheCallersMemory) {
    char text[] = "hello world";
    StreamView *view = StreamView_Create();
    Stream *stream = StreamView_GetStream(view);
    StreamView_SetBuffer(view, text, 11, 5); // a capacity below the length becomes the length
    char buffer[16] = {};
    EXPECT_EQ(Stream_Read(stream, buffer, 5), 5);
    // Two bytes before the end of 11 is position 9, so a read of 16 gets just "ld".
    EXPECT_TRUE(Stream_Seek(stream, -2, STREAM_SEEK_END));
    EXPECT_EQ(Stream_Read(stream, buffer, 16), 2);
    EXPECT_EQ(std::string(buffer, 2), "ld");
    int32_t count = 0;
    Stream_Seek(stream, 0, STREAM_SEEK_SET);
    EXPECT_TRUE(Stream_Write(stream, "J", 1, &count));
    // The view works directly on the caller's memory, so the write shows up in text, which has to
    // stay alive as long as the view uses it.
    EXPECT_EQ(text[0], 'J');
    Stream_Seek(stream, 0, STREAM_SEEK_END);
    EXPECT_FALSE(Stream_Write(stream, "!", 1, &count)); // capacity is the length, 11

    // Closing detaches the stream, so a read answers -1 as at the end of the data. The view itself
    // must still be released.
    EXPECT_TRUE(Stream_Close(stream));
    EXPECT_EQ(Stream_Read(stream, buffer, 1), -1);
    StreamView_Release(&view);
}

} // namespace
