// The null stream: position and size follow the writes as a file's would, so that a writer's output size can be
// measured; reading finds nothing, seeking and closing behave as designed.
#include "core/nullstream.h"

#include <gtest/gtest.h>

#include <string>

#include "core/bufstream.h"

namespace {

class NullStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ns_ = NullStream_Create();
        stream_ = NullStream_GetStream(ns_);
    }
    void TearDown() override {
        if (ns_ != nullptr)
            NullStream_Release(&ns_);
    }
    int32_t Write(int32_t n) {
        std::string bytes((size_t)n, 'x');
        int32_t count = -1;
        EXPECT_TRUE(Stream_Write(stream_, bytes.data(), n, &count));
        return count;
    }
    int64_t Tell() {
        int64_t position = -1;
        EXPECT_TRUE(Stream_Tell(stream_, &position));
        return position;
    }
    NullStream *ns_ = nullptr;
    Stream *stream_ = nullptr;
};

TEST_F(NullStreamTest, SizeFollowsTheWrites) {
    EXPECT_EQ(Write(10), 10);
    ASSERT_TRUE(Stream_Seek(stream_, 5, STREAM_SEEK_SET));
    EXPECT_EQ(Write(10), 10);
    EXPECT_EQ(NullStream_GetWrittenSize(ns_), 15);
    EXPECT_EQ(Tell(), 15);

    // Overwriting inside keeps the size; a write from a place past the end covers the gap.
    ASSERT_TRUE(Stream_Seek(stream_, -12, STREAM_SEEK_CUR));
    Write(4);
    EXPECT_EQ(NullStream_GetWrittenSize(ns_), 15);
    ASSERT_TRUE(Stream_Seek(stream_, 100, STREAM_SEEK_END)); // from the end: the offset is not used
    EXPECT_EQ(Tell(), 15);
    ASSERT_TRUE(Stream_Seek(stream_, 40, STREAM_SEEK_SET));
    Write(2);
    int64_t size = 0;
    ASSERT_TRUE(Stream_GetSize(stream_, &size));
    EXPECT_EQ(size, 42);
    EXPECT_FALSE(Stream_Seek(stream_, -1, STREAM_SEEK_SET));
    EXPECT_EQ(Tell(), 42);
    // Nothing moves past the largest position a stream can have.
    EXPECT_FALSE(Stream_Seek(stream_, INT64_MAX, STREAM_SEEK_CUR));
    EXPECT_EQ(Tell(), 42);
    ASSERT_TRUE(Stream_Seek(stream_, INT64_MAX - 2, STREAM_SEEK_SET));
    int32_t count = -1;
    EXPECT_FALSE(Stream_Write(stream_, "abcd", 4, &count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Tell(), INT64_MAX - 2);
    EXPECT_EQ(NullStream_GetWrittenSize(ns_), 42);
    ASSERT_TRUE(Stream_Seek(stream_, 42, STREAM_SEEK_SET));

    EXPECT_TRUE(Stream_Flush(stream_));
    EXPECT_TRUE(Stream_IsOpen(stream_));
    EXPECT_TRUE(Stream_Close(stream_));
    EXPECT_EQ(Tell(), 0);
    EXPECT_EQ(NullStream_GetWrittenSize(ns_), 0);
    EXPECT_TRUE(Stream_IsOpen(stream_));
}

TEST_F(NullStreamTest, ReadingFindsTheEnd) {
    Write(10);
    char buffer[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(Stream_Read(stream_, buffer, 4), -1);
    int32_t count = -1;
    EXPECT_FALSE(Stream_Peek(stream_, buffer, 4, &count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // A copy out of it ends at once rather than running forever.
    NullStream *other = NullStream_Create();
    EXPECT_TRUE(Stream_Copy(NullStream_GetStream(other), stream_));
    EXPECT_EQ(NullStream_GetWrittenSize(other), 0);
    NullStream_Release(&other);
}

TEST_F(NullStreamTest, MeasuresWhatABufferedWriterWrites) {
    BufferedStream *bs = BufferedStream_Create();
    BufferedStream_SetWriteBufferSize(bs, 4096);
    BufferedStream_SetStream(bs, stream_);
    Stream *buffered = BufferedStream_GetStream(bs);
    int32_t count = 0;
    for (int n = 0; n < 1000; n++)
        ASSERT_TRUE(Stream_Printf(buffered, "line %d\n", n));
    ASSERT_TRUE(Stream_WriteString(buffered, "end", &count));
    EXPECT_TRUE(Stream_Flush(buffered));
    int64_t expected = 3;
    for (int n = 0; n < 1000; n++)
        expected += (int64_t)std::to_string(n).size() + 6;
    EXPECT_EQ(NullStream_GetWrittenSize(ns_), expected);
    BufferedStream_Release(&bs);
}

TEST_F(NullStreamTest, FatalChecks) {
    EXPECT_EXIT(Stream_Seek(stream_, 0, 3), ::testing::ExitedWithCode(1), "ABORT - Invalid seek origin \\(3\\)");
    EXPECT_EXIT(NullStream_GetWrittenSize(nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    EXPECT_EXIT(Stream_Write(stream_, "x", 1, nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
}

} // namespace
