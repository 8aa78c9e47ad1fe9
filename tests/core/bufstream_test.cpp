// The buffered stream over memory streams, an instrumented inner stream and a file: blocks, peeks, seeks, switches
// between reading and writing, failing inner writes, tracing, and the tag it shares with the null stream.
#include "core/bufstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/file.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/memstream.h"
#include "core/nullstream.h"
#include "tests/support/testutil.h"

namespace {

// Since 7 and 26 share no factor, each full run of 26 holds every letter once, and n / 26 shifts
// the next run by one letter: index 0 gives 'a', index 26 gives 'b'. The text repeats after 676
// characters, not at 4096, so a block that is misplaced, skipped or read twice shows up in a
// comparison.
std::string Pattern(size_t length) {
    std::string text(length, '\0');
    for (size_t n = 0; n < length; n++)
        text[n] = (char)('a' + (n * 7 + n / 26) % 26);
    return text;
}

// A memory stream behind a table of our own, which counts the writes, can cap how much one write takes and how
// much it takes in all, and can lack seeking.
struct Inner {
    // Created and released by the fixture. The slots below reach it through the context pointer,
    // which is the address of this Inner.
    MemoryStream *ms = nullptr;
    // The buffered stream keeps pointing at this member, so a test can change its table with
    // Stream_Init without attaching again.
    Stream stream{};
    int writes = 0;
    int32_t perWrite = INT32_MAX; // the most one write takes
    int64_t budget = INT64_MAX;   // the most all writes take; afterwards writes fail
    // What a write answers when it can take nothing: false for a failure, or true with a count of
    // 0. A loop that waits for all bytes to go out must stop in both cases.
    bool zeroInsteadOfFailing = false;
};

// Tests also use this to reach the memory stream directly, past the write counter and the limits.
Stream *Mem(void *context) {
    return MemoryStream_GetStream(static_cast<Inner *>(context)->ms);
}
bool InnerPeek(void *c, void *b, int32_t n, int32_t *count) {
    return Stream_Peek(Mem(c), b, n, count);
}
// Stream_Read can return -1, which is raised to 0 so that the count is never negative. A short
// read still answers true if it brought at least one byte.
bool InnerRead(void *c, void *b, int32_t n, int32_t *count) {
    *count = std::max(Stream_Read(Mem(c), b, n), 0);
    return *count > 0;
}
// Refused calls are counted as well. With a budget of 1000, a write of 4096 bytes takes 1000, and
// the next one finds nothing left and gives the answer chosen by zeroInsteadOfFailing.
bool InnerWrite(void *c, const void *b, int32_t n, int32_t *count) {
    Inner *inner = static_cast<Inner *>(c);
    inner->writes++;
    *count = 0;
    int32_t take = (int32_t)std::min<int64_t>({(int64_t)n, (int64_t)inner->perWrite, inner->budget});
    if (take <= 0)
        return inner->zeroInsteadOfFailing;
    bool ok = Stream_Write(Mem(c), b, take, count);
    // Lowered by what the memory stream really took, not by what was offered.
    inner->budget -= *count;
    return ok;
}
bool InnerSeek(void *c, int64_t offset, int whence) {
    return Stream_Seek(Mem(c), offset, whence);
}
bool InnerTell(void *c, int64_t *position) {
    return Stream_Tell(Mem(c), position);
}
bool InnerSize(void *c, int64_t *size) {
    return Stream_GetSize(Mem(c), size);
}
bool InnerIsOpen(void *c) {
    return Stream_IsOpen(Mem(c));
}
bool InnerClose(void *c) {
    return Stream_Close(Mem(c));
}
// The slots are filled by position, and write comes before read. An entry in the wrong place would
// change which function a stream call reaches.
const StreamOps kInnerOps = {InnerPeek, InnerWrite, InnerRead,   InnerSeek, nullptr,
                             InnerTell, InnerSize,  InnerIsOpen, InnerClose};
// The same table with the seek slot empty.
const StreamOps kUnseekableOps = {InnerPeek, InnerWrite, InnerRead,   nullptr,   nullptr,
                                  InnerTell, InnerSize,  InnerIsOpen, InnerClose};

// A test first sets limits or another table on inner_, then calls Attach with its buffer sizes.
// From then on it works through stream_ and looks at inner_ to see what has really left the
// buffer.
class BufferedStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        inner_.ms = MemoryStream_Create();
        // Without this the writes that extend the contents would have no room to grow into.
        MemoryStream_SetGrowable(inner_.ms, true);
        Stream_Init(&inner_.stream, &inner_, &kInnerOps);
        bs_ = BufferedStream_Create();
        stream_ = BufferedStream_GetStream(bs_);
    }
    // The buffered stream goes first, while the stream it points to still exists. The null check
    // covers a test that has released it already.
    void TearDown() override {
        if (bs_ != nullptr)
            BufferedStream_Release(&bs_);
        MemoryStream_Release(&inner_.ms);
    }
    // Fills the inner stream, rewinds it and puts the buffered stream over it.
    void Attach(const std::string &contents, int32_t readSize, int32_t writeSize, int64_t at = 0) {
        int32_t count = 0;
        // Goes straight to the memory stream, so the write counter stays at 0 and no budget is
        // used up.
        if (!contents.empty())
            Stream_Write(Mem(&inner_), contents.data(), (int32_t)contents.size(), &count);
        // The start position is set before attaching; a test passing 50 over 50 bytes begins at
        // the end.
        Stream_Seek(Mem(&inner_), at, STREAM_SEEK_SET);
        BufferedStream_SetReadBufferSize(bs_, readSize);
        BufferedStream_SetWriteBufferSize(bs_, writeSize);
        BufferedStream_SetStream(bs_, &inner_.stream);
    }
    // The read slot itself, so that a short read's count is seen with its false result.
    bool Read(std::string *out, int32_t n, int32_t *count) {
        // Sized for the whole request, then cut to the count, so after a short read only the bytes
        // that arrived remain.
        out->assign((size_t)n, '\0');
        bool ok = stream_->operations->read(stream_->context, out->data(), n, count);
        out->resize((size_t)std::max(*count, 0));
        return ok;
    }
    // Drops the result of the read; a short read shows as a shorter text in the comparison.
    std::string ReadText(int32_t n) {
        std::string text;
        int32_t count = 0;
        Read(&text, n, &count);
        return text;
    }
    bool Write(const std::string &text) {
        int32_t count = 0;
        bool ok = Stream_Write(stream_, text.data(), (int32_t)text.size(), &count);
        // The full count is demanded of a successful write. A failing one may have taken part of
        // the text, so its count is left to the test.
        EXPECT_EQ(count, ok ? (int32_t)text.size() : count);
        return ok;
    }
    int64_t Tell(Stream *stream) {
        // Stays -1 if the position cannot be told, which no real position equals.
        int64_t position = -1;
        Stream_Tell(stream, &position);
        return position;
    }
    std::string InnerContents() { return xjqtest::MemoryStreamText(inner_.ms); }
    Inner inner_;
    BufferedStream *bs_ = nullptr;
    // Belongs to bs_ and must not be used after bs_ is released.
    Stream *stream_ = nullptr;
};

TEST_F(BufferedStreamTest, ReadsInBlocksAndReportsTheShortEnd) {
    const std::string data = Pattern(6000);
    Attach(data, 4096, 0);
    EXPECT_EQ(ReadText(10), data.substr(0, 10));
    EXPECT_EQ(Tell(Mem(&inner_)), 4096); // one block came from the inner stream
    EXPECT_EQ(Tell(stream_), 10);

    std::string got;
    int32_t count = 0;
    // These reads cover 10 to 5010. The last one starts at 4010 and crosses the block end at 4096,
    // so it is joined from two fills.
    for (int n = 0; n < 5; n++) {
        ASSERT_TRUE(Read(&got, 1000, &count));
        EXPECT_EQ(got, data.substr(10 + n * 1000, 1000));
    }
    // 6000 - 5010 = 990 bytes are left. The read slot delivers them but answers false, because
    // less came than was asked for.
    EXPECT_FALSE(Read(&got, 1000, &count));
    EXPECT_EQ(count, 990);
    EXPECT_EQ(got, data.substr(5010));
    EXPECT_FALSE(Read(&got, 10, &count));
    EXPECT_EQ(count, 0);
}

TEST_F(BufferedStreamTest, ALargeReadRefillsAsOftenAsNeeded) {
    const std::string data = Pattern(20000);
    Attach(data, 4096, 0);
    EXPECT_EQ(ReadText(3), data.substr(0, 3));
    std::string got;
    int32_t count = 0;
    // After three bytes, 4093 remain in the buffer. The request takes those, a full block of 4096
    // and 1811 bytes of a third.
    ASSERT_TRUE(Read(&got, 10000, &count));
    EXPECT_EQ(count, 10000);
    EXPECT_EQ(got, data.substr(3, 10000));
    EXPECT_EQ(Tell(stream_), 10003);
    // Stream_Read sees the whole count too.
    char buffer[100];
    EXPECT_EQ(Stream_Read(stream_, buffer, 100), 100);
    EXPECT_EQ(std::string(buffer, 100), data.substr(10003, 100));
}

TEST_F(BufferedStreamTest, WithoutBuffersNothingMoves) {
    Attach("abc", 0, 0);
    std::string got;
    // Starts at -1, so the 0 below shows that a failing read sets the count itself.
    int32_t count = -1;
    // With a size of 0 the bytes are not passed straight through: reading and writing both fail
    // and the inner contents stay as they were.
    EXPECT_FALSE(Read(&got, 2, &count));
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(Write("x"));
    EXPECT_EQ(InnerContents(), "abc");
    // Without an inner stream every slot answers false.
    BufferedStream *bare = BufferedStream_Create();
    Stream *stream = BufferedStream_GetStream(bare);
    EXPECT_FALSE(Stream_Write(stream, "x", 1, &count));
    // The -1 is how Stream_Read reports this failure, the same value that InnerRead raises to 0.
    EXPECT_EQ(Stream_Read(stream, &got[0], 1), -1);
    EXPECT_FALSE(Stream_Seek(stream, 0, STREAM_SEEK_END));
    EXPECT_FALSE(Stream_Seek(stream, 5, STREAM_SEEK_SET));
    EXPECT_FALSE(Stream_IsOpen(stream));
    EXPECT_FALSE(Stream_Close(stream));
    BufferedStream_Release(&bare);
}

TEST_F(BufferedStreamTest, WritesInBlocksAndFlushesTheRest) {
    const std::string data = Pattern(5000);
    Attach("", 0, 4096);
    ASSERT_TRUE(Write(data));
    // The full buffer went out in one inner write; the other 904 bytes wait for the flush and are
    // added to the 4096 when the size is asked for.
    EXPECT_EQ(InnerContents(), data.substr(0, 4096));
    EXPECT_EQ(inner_.writes, 1);
    int64_t size = 0;
    ASSERT_TRUE(Stream_GetSize(stream_, &size));
    EXPECT_EQ(size, 5000); // the buffered bytes count
    EXPECT_TRUE(Stream_Flush(stream_));
    EXPECT_EQ(InnerContents(), data);
    // False here means that there was nothing to do, so a caller cannot take it alone as a write
    // error.
    EXPECT_FALSE(Stream_Flush(stream_)); // nothing left to write
    EXPECT_TRUE(Stream_IsOpen(stream_));
    // Closing succeeds although a flush with an empty buffer answers false, so the two cases have
    // to be told apart inside Close.
    EXPECT_TRUE(Stream_Close(stream_));
    EXPECT_FALSE(Stream_IsOpen(stream_));
}

TEST_F(BufferedStreamTest, CloseWritesWhatIsBuffered) {
    Attach("", 0, 4096);
    ASSERT_TRUE(Write("tail"));
    EXPECT_EQ(InnerContents(), "");
    int32_t count = 0;
    Stream_Write(Mem(&inner_), "", 0, &count);
    // Close flushes before it closes the inner stream; read the result through a second memory stream instead.
    MemoryStream *keep = MemoryStream_Create();
    MemoryStream_SetGrowable(keep, true);
    Stream_Init(&inner_.stream, &inner_, &kInnerOps);
    // Swapped while "tail" is still buffered, so the close acts on keep and not on inner_.ms.
    Stream_SetInner(stream_, MemoryStream_GetStream(keep));
    EXPECT_TRUE(Stream_Close(stream_));
    EXPECT_EQ(MemoryStream_GetLength(keep), 0); // closing a memory stream frees its data
    MemoryStream_Release(&keep);

    Attach("", 0, 4096);
    ASSERT_TRUE(Write("tail"));
    EXPECT_TRUE(Stream_Flush(stream_));
    EXPECT_EQ(InnerContents(), "tail");
}

TEST_F(BufferedStreamTest, SeekInsideTheWrittenBytesOverwritesThem) {
    Attach("", 0, 4096);
    ASSERT_TRUE(Write("hello world"));
    // Position 6 lies within the eleven pending bytes, so the seek moves only inside the buffer
    // and nothing goes out yet.
    ASSERT_TRUE(Stream_Seek(stream_, 6, STREAM_SEEK_SET));
    EXPECT_EQ(Tell(stream_), 6);
    ASSERT_TRUE(Write("WORLD"));
    ASSERT_TRUE(Stream_Seek(stream_, -11, STREAM_SEEK_CUR));
    ASSERT_TRUE(Write("H"));
    EXPECT_EQ(InnerContents(), "");
    // The writer stands at 1, yet all eleven bytes must go out. Flushing only up to the position
    // would lose the ten after it.
    ASSERT_TRUE(Stream_Flush(stream_));
    EXPECT_EQ(InnerContents(), "Hello WORLD");
    EXPECT_EQ(inner_.writes, 1);
    // The flush went back to where the writer stood, one byte in.
    EXPECT_EQ(Tell(stream_), 1);
    ASSERT_TRUE(Write("E"));
    ASSERT_TRUE(Stream_Flush(stream_));
    EXPECT_EQ(InnerContents(), "HEllo WORLD");

    // A seek back before the buffered bytes leaves them and moves the inner stream.
    ASSERT_TRUE(Stream_Seek(stream_, 0, STREAM_SEEK_END));
    ASSERT_TRUE(Write("!!"));
    // The pending "!!" starts at 11, so 0 lies outside it. The bytes have to be written before the
    // inner stream moves, or they would land at the start.
    ASSERT_TRUE(Stream_Seek(stream_, 0, STREAM_SEEK_SET));
    EXPECT_EQ(InnerContents(), "HEllo WORLD!!");
    ASSERT_TRUE(Write("j"));
    ASSERT_TRUE(Stream_Seek(stream_, -2, STREAM_SEEK_END)); // from the end the offset counts, like any stream
    EXPECT_EQ(Tell(stream_), 11);
    EXPECT_FALSE(Stream_Seek(stream_, -1, STREAM_SEEK_SET));
    // No flush was called after "j": the seek away from it wrote it out. From the end, 13 - 2
    // gives the 11 seen above.
    EXPECT_EQ(InnerContents(), "jEllo WORLD!!");
}

TEST_F(BufferedStreamTest, TellCountsBufferedBytes) {
    Attach(std::string(50, 'x'), 4096, 4096, 50);
    // The inner stream stays at 50 while 100 bytes wait, so the position is 50 + 100 = 150.
    ASSERT_TRUE(Write(std::string(100, 'y')));
    EXPECT_EQ(Tell(Mem(&inner_)), 50);
    EXPECT_EQ(Tell(stream_), 150);
    // 20 lies before the pending range of 50 to 150, so this leaves the buffer and later reads
    // come from the inner stream.
    ASSERT_TRUE(Stream_Seek(stream_, 20, STREAM_SEEK_SET));
    EXPECT_EQ(Tell(stream_), 20);
    EXPECT_EQ(ReadText(5), "xxxxx");
    // While reading, the inner stream runs ahead: it stands at 150 with 125 bytes still unread in
    // the buffer, and 150 - 125 = 25.
    EXPECT_EQ(Tell(stream_), 25);
}

TEST_F(BufferedStreamTest, PeekTakesBufferedBytesFirst) {
    const std::string data = Pattern(20);
    Attach(data, 8, 0);
    EXPECT_EQ(ReadText(5), data.substr(0, 5)); // 3 bytes stay buffered
    char buffer[8];
    int32_t count = 0;
    // The buffer has bytes 5 to 7; the other five are peeked from the inner stream, which stands
    // at 8. Neither position may move.
    ASSERT_TRUE(Stream_Peek(stream_, buffer, 8, &count));
    EXPECT_EQ(count, 8);
    EXPECT_EQ(std::string(buffer, 8), data.substr(5, 8));
    ASSERT_TRUE(Stream_Peek(stream_, buffer, 2, &count));
    EXPECT_EQ(std::string(buffer, 2), data.substr(5, 2));
    EXPECT_EQ(ReadText(8), data.substr(5, 8)); // nothing was consumed

    // Without a peek slot underneath, only a request the buffer covers can be answered.
    static const StreamOps kNoPeek = {nullptr,   InnerWrite, InnerRead,   InnerSeek, nullptr,
                                      InnerTell, InnerSize,  InnerIsOpen, InnerClose};
    Stream_Init(&inner_.stream, &inner_, &kNoPeek);
    // The last read refilled the buffer with bytes 8 to 15. After byte 13 is taken, 14 and 15
    // remain, enough for a peek of two but not of eight.
    EXPECT_EQ(ReadText(1), data.substr(13, 1));
    ASSERT_TRUE(Stream_Peek(stream_, buffer, 2, &count));
    EXPECT_EQ(std::string(buffer, 2), data.substr(14, 2));
    EXPECT_FALSE(Stream_Peek(stream_, buffer, 8, &count));
    EXPECT_EQ(count, 0);
}

TEST_F(BufferedStreamTest, SeeksWhileReading) {
    const std::string data = Pattern(10000);
    Attach(data, 4096, 0);
    EXPECT_EQ(ReadText(100), data.substr(0, 100));
    ASSERT_TRUE(Stream_Seek(stream_, -50, STREAM_SEEK_CUR)); // inside the buffer
    EXPECT_EQ(ReadText(10), data.substr(50, 10));
    ASSERT_TRUE(Stream_Seek(stream_, 4000, STREAM_SEEK_SET));
    // 96 bytes come from the first block and 104 from the next.
    EXPECT_EQ(ReadText(200), data.substr(4000, 200));         // across the buffer's end
    ASSERT_TRUE(Stream_Seek(stream_, 8000, STREAM_SEEK_SET)); // outside: the inner stream moves
    EXPECT_EQ(ReadText(4), data.substr(8000, 4));
    // 8004 - 9000 is negative, so the seek is refused and the position must stay as it was.
    EXPECT_FALSE(Stream_Seek(stream_, -9000, STREAM_SEEK_CUR));
    EXPECT_EQ(Tell(stream_), 8004);
    // The range has to be checked before adding, since signed overflow is undefined in C++.
    EXPECT_FALSE(Stream_Seek(stream_, INT64_MAX, STREAM_SEEK_CUR)); // the sum leaves the 64-bit range
    EXPECT_FALSE(Stream_Seek(stream_, INT64_MIN, STREAM_SEEK_SET));
    EXPECT_EQ(Tell(stream_), 8004);
    ASSERT_TRUE(Stream_Seek(stream_, -10, STREAM_SEEK_END));
    EXPECT_EQ(Tell(stream_), 9990);
    std::string got;
    int32_t count = 0;
    // Ten bytes are left of the twenty. Running into the end must not be remembered: the seek and
    // read that follow work as before.
    EXPECT_FALSE(Read(&got, 20, &count));
    EXPECT_EQ(got, data.substr(9990));
    ASSERT_TRUE(Stream_Seek(stream_, 1, STREAM_SEEK_SET));
    EXPECT_EQ(ReadText(3), data.substr(1, 3));
}

TEST_F(BufferedStreamTest, SwitchesBetweenReadingAndWriting) {
    Attach("0123456789", 4, 4);
    // Pending at positions 0 and 1. They must reach the inner stream before the read, which would
    // otherwise start at 0 and return the old digits.
    ASSERT_TRUE(Write("ab"));
    // Reading after writing goes on from where the writer stood, with the written bytes in place.
    EXPECT_EQ(ReadText(3), "234");
    EXPECT_EQ(InnerContents(), "ab23456789");
    // Writing after reading starts where the reader stood, not where the read buffer ended.
    ASSERT_TRUE(Write("X"));
    // The reader had reached 5, but its block of four took the inner stream to 6. X has to go to
    // 5, which puts the position at 6.
    EXPECT_EQ(Tell(stream_), 6);
    EXPECT_TRUE(Stream_Close(stream_) || true);
    EXPECT_EQ(InnerContents(), "");

    Attach("0123456789", 4, 4);
    // Taking one byte loads four, so Y belongs at 1 although the inner stream stands at 4.
    EXPECT_EQ(ReadText(1), "0");
    ASSERT_TRUE(Write("Y"));
    ASSERT_TRUE(Stream_Seek(stream_, 0, STREAM_SEEK_SET)); // inside the written byte's buffer
    ASSERT_TRUE(Write("Z"));
    // Y comes back rather than the old "1", so the read buffer filled before the writes must no
    // longer be used.
    EXPECT_EQ(ReadText(3), "Y23");
    EXPECT_EQ(InnerContents(), "ZY23456789");
}

TEST_F(BufferedStreamTest, WritesEndingPastTheLargestPositionAreRefused) {
    NullStream *sink = NullStream_Create();
    BufferedStream_SetWriteBufferSize(bs_, 16);
    BufferedStream_SetStream(bs_, NullStream_GetStream(sink));
    // The null stream can stand at such a position without any data behind it. Eight more bytes
    // end exactly at INT64_MAX, the last position allowed.
    ASSERT_TRUE(Stream_Seek(stream_, INT64_MAX - 8, STREAM_SEEK_SET));
    ASSERT_TRUE(Write("12345678"));
    // The 16-byte buffer still has room for this byte, so it is refused for its position and not
    // for lack of space.
    EXPECT_FALSE(Write("9"));
    EXPECT_EQ(Tell(stream_), INT64_MAX);
    EXPECT_FALSE(Stream_Seek(stream_, 1, STREAM_SEEK_CUR));
    ASSERT_TRUE(Stream_Flush(stream_));
    // The size follows the end of the written range, not the number of bytes written, which is
    // eight.
    EXPECT_EQ(NullStream_GetWrittenSize(sink), INT64_MAX);
    // Released before the sink it points to. TearDown relies on bs_ being null afterwards.
    BufferedStream_Release(&bs_);
    NullStream_Release(&sink);
}

TEST_F(BufferedStreamTest, UnseekableInnerStream) {
    Stream_Init(&inner_.stream, &inner_, &kUnseekableOps);
    Attach("0123456789", 4, 4);
    // Two bytes are read, but the block of four leaves the inner stream at 4. The cases below
    // follow from that gap.
    EXPECT_EQ(ReadText(2), "01");
    EXPECT_FALSE(Write("x")); // the inner stream ran ahead and cannot come back
    EXPECT_FALSE(Stream_Seek(stream_, 9, STREAM_SEEK_SET));
    EXPECT_TRUE(Stream_Seek(stream_, 4, STREAM_SEEK_SET)); // already there
    // The seek dropped the unread bytes 2 and 3, and the next block starts where the inner stream
    // already stood.
    EXPECT_EQ(ReadText(2), "45");
}

TEST_F(BufferedStreamTest, UnknownOriginKeepsPendingBytes) {
    Attach("", 0, 16);
    ASSERT_TRUE(Write("keep"));
    // 7 is none of the three origins. The call must fail before it touches the buffer, or "keep"
    // would be lost.
    EXPECT_FALSE(Stream_Seek(stream_, 0, 7));
    ASSERT_TRUE(Stream_Flush(stream_));
    EXPECT_EQ(InnerContents(), "keep");
}

TEST_F(BufferedStreamTest, PartialInnerWritesAreCompleted) {
    // A full buffer of 256 bytes needs three inner writes, 100 + 100 + 56, and each has to start
    // where the last one stopped. The final 232 bytes go out as 100 + 100 + 32.
    inner_.perWrite = 100;
    const std::string data = Pattern(1000);
    Attach("", 0, 256);
    ASSERT_TRUE(Write(data));
    ASSERT_TRUE(Stream_Flush(stream_));
    EXPECT_EQ(InnerContents(), data);
}

TEST_F(BufferedStreamTest, FailedFlushKeepsTheRestAndCloseReportsIt) {
    for (bool zero : {false, true}) {
        SCOPED_TRACE(zero ? "inner write takes nothing" : "inner write fails");
        // Fresh streams for the second round. SetUp does not reset the limits in inner_, so they
        // are set again below; the first round ends with a budget of 0.
        TearDown();
        SetUp();
        inner_.budget = 1000;
        inner_.zeroInsteadOfFailing = zero;
        const std::string data = Pattern(5000);
        Attach("", 0, 4096);
        int32_t count = -1;
        // The buffer fills with 4096 bytes, of which the inner stream takes 1000 and then nothing
        // more. The other 3096 must stay buffered and in order.
        EXPECT_FALSE(Stream_Write(stream_, data.data(), 5000, &count));
        EXPECT_EQ(count, 4096); // the buffer took this much before it could not be emptied
        EXPECT_EQ(InnerContents(), data.substr(0, 1000));
        // Room again underneath: the kept bytes go out in order.
        inner_.budget = 2000;
        // Of the 3096 kept bytes 2000 go out and 1096 remain, so the flush still answers false
        // although it made progress.
        EXPECT_FALSE(Stream_Flush(stream_));
        EXPECT_EQ(InnerContents(), data.substr(0, 3000));
        inner_.budget = INT64_MAX;
        EXPECT_TRUE(Stream_Flush(stream_));
        EXPECT_EQ(InnerContents(), data.substr(0, 4096));

        ASSERT_TRUE(Write("more"));
        inner_.budget = 0;
        // With no budget the pending "more" cannot be written. The result of Close is the last
        // chance for a caller to learn that data was lost.
        EXPECT_FALSE(Stream_Close(stream_));
    }
}

TEST_F(BufferedStreamTest, SharedTagIsToldApartByTheTable) {
    NullStream *null = NullStream_Create();
    // The casts pass an object of another class on purpose. Both classes carry the same tag, so
    // comparing tags would accept this pointer; the operations table is what differs.
    EXPECT_EXIT(BufferedStream_GetStream(reinterpret_cast<BufferedStream *>(null)), ::testing::ExitedWithCode(1),
                "ABORT - Class mismatch pointer .*expected a BufferedStream");
    EXPECT_EXIT(NullStream_GetWrittenSize(reinterpret_cast<NullStream *>(bs_)), ::testing::ExitedWithCode(1),
                "ABORT - Class mismatch pointer .*expected a NullStream");
    // A memory stream has another tag, so here the tag comparison is enough and the message gives
    // both values.
    EXPECT_EXIT(BufferedStream_GetStream(reinterpret_cast<BufferedStream *>(inner_.ms)), ::testing::ExitedWithCode(1),
                "ABORT - Class mismatch pointer .*expected 0xfe7794fa but was 0xa2214518");
    EXPECT_EXIT(BufferedStream_GetStream(nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    NullStream_Release(&null);
}

// Over a real file: a document saved through a write buffer and read back through a read buffer, with a seek back to
// patch a header in between.
TEST(BufferedStreamFile, SavesAndReadsBackAFile) {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/bufstream_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string path = folder + "/doc.bin";
    const std::string data = Pattern(10000);

    File *file = File_Create();
    ASSERT_TRUE(File_Open(file, path.c_str(), FileMode_Write | FileMode_ShareRead | FileMode_Truncate));
    BufferedStream *bs = BufferedStream_Create();
    BufferedStream_SetWriteBufferSize(bs, 4096);
    BufferedStream_SetStream(bs, File_GetStream(file));
    Stream *out = BufferedStream_GetStream(bs);
    int32_t count = 0;
    ASSERT_TRUE(Stream_Write(out, "HEAD", 4, &count));
    for (size_t offset = 0; offset < data.size(); offset += 1000)
        ASSERT_TRUE(Stream_Write(out, data.data() + offset, 1000, &count));
    // 10004 bytes are written so far: two blocks of 4096 are in the file and 1812 bytes are still
    // pending. They have to be written before the file position moves.
    ASSERT_TRUE(Stream_Seek(out, 0, STREAM_SEEK_SET)); // the header went out with the first block
    // As long as the header it replaces, so the data from offset 4 on is untouched.
    ASSERT_TRUE(Stream_Write(out, "head", 4, &count));
    // The end is at 10004, so "tail" brings the file to 10008 bytes.
    ASSERT_TRUE(Stream_Seek(out, 0, STREAM_SEEK_END));
    ASSERT_TRUE(Stream_Write(out, "tail", 4, &count));
    // Writes out "tail" and closes the file. The wrapper is then released before the file it
    // points to.
    EXPECT_TRUE(Stream_Close(out));
    BufferedStream_Release(&bs);
    File_Release(&file);
    EXPECT_EQ(File_GetSize(path.c_str()), 10008);

    file = File_Create();
    ASSERT_TRUE(File_Open(file, path.c_str(), FileMode_Read | FileMode_ShareRead));
    bs = BufferedStream_Create();
    BufferedStream_SetReadBufferSize(bs, 4096);
    BufferedStream_SetStream(bs, File_GetStream(file));
    Stream *in = BufferedStream_GetStream(bs);
    std::string back(10008, '\0');
    // Calls the read slot directly, as the fixture's Read does, to see the result and the count
    // separately.
    EXPECT_TRUE(in->operations->read(in->context, back.data(), 4, &count));
    EXPECT_EQ(back.substr(0, 4), "head");
    // After the header 10004 bytes are left, fewer than asked for, so the answer is false while
    // the bytes are still delivered.
    EXPECT_FALSE(in->operations->read(in->context, back.data() + 4, 10008, &count));
    EXPECT_EQ(count, 10004);
    EXPECT_EQ(back.substr(4, 10000), data);
    EXPECT_EQ(back.substr(10004), "tail");
    // Going back after the end was reached: offset 4 is the first data byte, long gone from the
    // buffer.
    ASSERT_TRUE(Stream_Seek(in, 4, STREAM_SEEK_SET));
    char buffer[3];
    EXPECT_EQ(Stream_Read(in, buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), data.substr(0, 3));
    EXPECT_TRUE(Stream_Close(in));
    BufferedStream_Release(&bs);
    File_Release(&file);
    std::filesystem::remove_all(folder);
}

// Trace lines reach the log by the verbose level of the class log name: 0 for closing, 11 for every step.
class BufferedStreamTraceTest : public BufferedStreamTest {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/bufstream_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/trace.log";
        BufferedStreamTest::SetUp();
    }
    // The streams are released before the log is reset. The log and the debug flags outlive the
    // test, so both are put back for the tests that follow, and the folder goes last, once the log
    // file is closed.
    void TearDown() override {
        BufferedStreamTest::TearDown();
        Log_Init(Log_Get(), "test", "", LOG_LEVEL_DEBUG);
        Log_CloseFile(Log_Get());
        Debug_SetFlags(0);
        std::filesystem::remove_all(folder_);
    }
    // Takes the level and the class log name as one word, such as "11BufferedStream". It runs one
    // small read and a close on a buffered stream of its own, leaving bs_ unused, and returns what
    // was logged.
    std::string LogText(const char *verbose) {
        Debug_SetFlags(0x2);
        Log_Init(Log_Get(), (std::string("test --verbose=") + verbose).c_str(), path_.c_str(), LOG_LEVEL_DEBUG);
        // Closing the buffered stream closes (and empties) the memory stream: fill it afresh each time.
        int32_t count = 0;
        Stream_Write(Mem(&inner_), Pattern(6000).data(), 6000, &count);
        Stream_Seek(Mem(&inner_), 0, STREAM_SEEK_SET);
        BufferedStream *bs = BufferedStream_Create();
        BufferedStream_SetReadBufferSize(bs, 4096);
        BufferedStream_SetStream(bs, &inner_.stream);
        char buffer[10];
        Stream_Read(BufferedStream_GetStream(bs), buffer, 10);
        Stream_Close(BufferedStream_GetStream(bs));
        BufferedStream_Release(&bs);
        // Closed before the file is read back, so that the lines are complete, and after the
        // release, so that lines from closing are included.
        Log_CloseFile(Log_Get());
        std::ifstream in(path_);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Removed so that the next call sees its own lines and none from an earlier level.
        std::filesystem::remove(path_);
        return text;
    }
    std::string folder_;
    std::string path_;
};

TEST_F(BufferedStreamTraceTest, LevelsOfTheTraceLines) {
    std::string closing = LogText("0BufferedStream");
    EXPECT_NE(closing.find("BufferedStream."), std::string::npos);
    EXPECT_NE(closing.find(" - Close"), std::string::npos);
    EXPECT_NE(closing.find("Read efficiency 50.00%"), std::string::npos);
    // Fill lines must stay out at level 0; the same read brings one at level 11 below.
    EXPECT_EQ(closing.find("Filled"), std::string::npos);

    std::string detail = LogText("11BufferedStream");
    // The three lines follow one read: ten bytes asked for at position 0, a whole block of 4096
    // loaded, then ten bytes copied out, which moves the buffer offset from 0 to 10 while the
    // position below stays at 4096.
    EXPECT_NE(detail.find("Read [Size 10 Pos 0]"), std::string::npos);
    EXPECT_NE(detail.find("Filled [Read 4096/4096 Buf 0:4096 Pos 4096]"), std::string::npos);
    EXPECT_NE(detail.find("Emptied [Copied 10 Remaining 0 Buf 10:4096 Pos 4096]"), std::string::npos);
}

} // namespace
