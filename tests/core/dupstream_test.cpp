// tsan
// The duplex stream's two bounded queues: the capacity edge, partial reads, free plus size, the recursive locks
// with peek and consume, and a producer and a consumer on different threads moving many megabytes through each.
#include "core/dupstream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs one stream, created anew for each test, through its inbound and outbound byte queues. A
// table of function pointers lets the capacity test repeat the same steps on both queues, while
// the other tests name the direction they use. The single-threaded tests pin down exact counts
// after writes, reads, peeks and consumes, and one test checks the exit code and message on
// misuse. The threaded tests share the stream between threads, collect what goes wrong in atomics,
// and judge it only after the threads are joined.
class DupStreamTest : public ::testing::Test {
protected:
    void SetUp() override { ds_ = DupStream_Create(); }
    void TearDown() override {
        if (ds_ != nullptr)
            DupStream_Destroy(&ds_);
    }
    DupStream *ds_ = nullptr;
};

// Both directions have functions of the same shape, so one loop body can test either queue through
// these pointers.
struct Side {
    const char *name;
    bool (*write)(DupStream *, const void *, int32_t);
    int32_t (*read)(DupStream *, void *, int32_t);
    int32_t (*size)(DupStream *);
    int32_t (*free)(DupStream *);
};
const Side kSides[] = {
    {"inbound", DupStream_WriteInbound, DupStream_ReadInbound, DupStream_GetInboundSize, DupStream_GetInboundFree},
    {"outbound", DupStream_WriteOutbound, DupStream_ReadOutbound, DupStream_GetOutboundSize, DupStream_GetOutboundFree},
};

TEST_F(DupStreamTest, EachQueueHoldsAtMostOneMebibyte) {
    std::vector<uint8_t> full(DUPSTREAM_QUEUE_CAPACITY);
    // 13 is odd, so the pattern repeats only every 256 bytes. Since 1000 is no multiple of 256,
    // data shifted by 1000 bytes cannot pass for unshifted data.
    for (size_t n = 0; n < full.size(); n++)
        full[n] = (uint8_t)(n * 13);
    for (const Side &side : kSides) {
        SCOPED_TRACE(side.name);
        EXPECT_EQ(side.free(ds_), 1048576);
        // The steps below need a completely full queue, so a failure here ends the test.
        ASSERT_TRUE(side.write(ds_, full.data(), (int32_t)full.size()));
        EXPECT_EQ(side.size(ds_), 1048576);
        EXPECT_EQ(side.free(ds_), 0);
        uint8_t one = 1;
        EXPECT_FALSE(side.write(ds_, &one, 1));
        EXPECT_EQ(side.size(ds_), 1048576);
        // An empty write succeeds even on a full queue, while a negative count is refused.
        EXPECT_TRUE(side.write(ds_, &one, 0));
        EXPECT_FALSE(side.write(ds_, &one, -1));

        // Taking from the front makes room for exactly that much.
        std::vector<uint8_t> front(1000);
        EXPECT_EQ(side.read(ds_, front.data(), 1000), 1000);
        EXPECT_EQ(0, memcmp(front.data(), full.data(), 1000));
        EXPECT_EQ(side.free(ds_) + side.size(ds_), 1048576);
        std::vector<uint8_t> more(1001, 7);
        // Exactly 1000 bytes are free, so 1001 are refused as a whole. Had a part been kept, the
        // 1000-byte write that follows would fail.
        EXPECT_FALSE(side.write(ds_, more.data(), 1001));
        ASSERT_TRUE(side.write(ds_, more.data(), 1000));

        // The request is ten bytes larger than the capacity, so what the queue holds limits the
        // read, not the buffer.
        std::vector<uint8_t> all(DUPSTREAM_QUEUE_CAPACITY + 10);
        EXPECT_EQ(side.read(ds_, all.data(), (int32_t)all.size()), 1048576);
        // The old bytes from index 1000 on come first, 1047576 of them, so the first 7 of the
        // later write sits at index 1047576.
        EXPECT_EQ(0, memcmp(all.data(), full.data() + 1000, full.size() - 1000));
        EXPECT_EQ(all[full.size() - 1000], 7);
        EXPECT_EQ(side.size(ds_), 0);
        EXPECT_EQ(side.read(ds_, all.data(), 10), 0);
    }
}

TEST_F(DupStreamTest, ReadTakesWhatIsThere) {
    std::string text(40, 'q');
    ASSERT_TRUE(DupStream_WriteOutbound(ds_, text.data(), 40));
    char buffer[100];
    EXPECT_EQ(DupStream_ReadOutbound(ds_, buffer, 100), 40);
    EXPECT_EQ(DupStream_GetOutboundSize(ds_), 0);
    EXPECT_EQ(DupStream_GetInboundSize(ds_), 0); // the queues are separate
    ASSERT_TRUE(DupStream_WriteInbound(ds_, "abc", 3));
    EXPECT_EQ(DupStream_ReadOutbound(ds_, buffer, 100), 0);
    EXPECT_EQ(DupStream_ReadInbound(ds_, buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "ab");
    // A read of zero bytes takes nothing, so the "c" is still held afterwards.
    EXPECT_EQ(DupStream_ReadInbound(ds_, buffer, 0), 0);
    EXPECT_EQ(DupStream_GetInboundSize(ds_), 1);
}

TEST_F(DupStreamTest, TheLockHolderPeeksConsumesAndReads) {
    // The request line and the blank line make 18 bytes and "rest" makes 4, hence 22 in all and 18
    // to consume.
    ASSERT_TRUE(DupStream_WriteInbound(ds_, "GET / HTTP/1.1\r\n\r\nrest", 22));
    DupStream_LockInbound(ds_);
    const uint8_t *bytes = nullptr;
    int32_t count = 0;
    DupStream_PeekInbound(ds_, &bytes, &count);
    ASSERT_EQ(count, 22);
    EXPECT_EQ(std::string((const char *)bytes, 3), "GET");
    DupStream_ConsumeInbound(ds_, 18);
    // Writing and reading must work while this thread already holds the lock. The 4 bytes left
    // plus this one give the 5 read below.
    ASSERT_TRUE(DupStream_WriteInbound(ds_, "!", 1));
    char buffer[8];
    EXPECT_EQ(DupStream_ReadInbound(ds_, buffer, 8), 5);
    EXPECT_EQ(std::string(buffer, 5), "rest!");
    // Both variables still hold values from the first peek, so the checks show that peeking at an
    // empty queue resets them.
    DupStream_PeekInbound(ds_, &bytes, &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(bytes, nullptr);
    DupStream_UnlockInbound(ds_);

    DupStream_LockOutbound(ds_);
    // Each lock needs its own unlock: two taken, two given back.
    DupStream_LockOutbound(ds_);
    ASSERT_TRUE(DupStream_WriteOutbound(ds_, "x", 1));
    DupStream_UnlockOutbound(ds_);
    DupStream_UnlockOutbound(ds_);
    EXPECT_EQ(DupStream_GetOutboundSize(ds_), 1);
}

TEST_F(DupStreamTest, MisuseStops) {
    ASSERT_TRUE(DupStream_WriteInbound(ds_, "abc", 3));
    // EXPECT_EXIT runs its statement in a child process, so the abort there leaves this process
    // and its stream intact.
    EXPECT_EXIT(DupStream_ConsumeInbound(ds_, 4), ::testing::ExitedWithCode(1),
                "ABORT - Assertion failed .*Consume of 4 bytes but 3 are held");
    EXPECT_EXIT(DupStream_GetInboundSize(nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    // The first word stands where a stream's tag would be, and the message must report it as the
    // value found.
    uint32_t notTagged[64] = {0x12345678};
    EXPECT_EXIT(DupStream_GetInboundSize(reinterpret_cast<DupStream *>(notTagged)), ::testing::ExitedWithCode(1),
                "ABORT - Class mismatch pointer .*expected 0x6d8a9d1f but was 0x12345678");
}

// A socket side and a parser side: writers size their writes by the free count, readers take what is there; every
// byte arrives once and in order, and no queue ever holds more than its capacity.
TEST_F(DupStreamTest, ProducerAndConsumerOnTwoThreads) {
    // More than eight times the capacity, so a writer can finish only if its reader keeps making
    // room.
    constexpr int64_t kTotal = 8 * 1048576 + 12345;
    // The low byte of n * 31 repeats every 256 bytes. The shifted part changes every 2048, so
    // losing a whole 256-byte block still shows: byte 0 is 0, byte 2048 is 1.
    auto byteAt = [](int64_t n) { return (uint8_t)((n * 31) ^ (n >> 11)); };
    std::atomic<bool> mismatch{false};
    std::atomic<int32_t> largest{0};

    auto produce = [&](bool (*write)(DupStream *, const void *, int32_t), int32_t (*freeRoom)(DupStream *)) {
        std::vector<uint8_t> chunk(70000);
        int64_t sent = 0;
        while (sent < kTotal) {
            int32_t room = freeRoom(ds_);
            // The smallest of free room, chunk size and remaining bytes: with 953 bytes left and
            // ample room, n is 953.
            int32_t n = (int32_t)std::min<int64_t>({(int64_t)room, (int64_t)chunk.size(), kTotal - sent});
            if (n <= 0) {
                std::this_thread::yield();
                continue;
            }
            for (int32_t k = 0; k < n; k++)
                chunk[(size_t)k] = byteAt(sent + k);
            // Only this thread writes the queue, so the free count it read still holds.
            if (!write(ds_, chunk.data(), n)) {
                // The flag also ends the consumer loops, which would otherwise wait for bytes that
                // never come.
                mismatch = true;
                return;
            }
            sent += n;
        }
    };
    auto consume = [&](int32_t (*read)(DupStream *, void *, int32_t), int32_t (*size)(DupStream *)) {
        std::vector<uint8_t> buffer(50000);
        int64_t received = 0;
        while (received < kTotal && !mismatch) {
            // Sampled before the read, which would lower the count.
            int32_t held = size(ds_);
            int32_t seen = largest.load();
            // A failed exchange reloads seen, so the loop ends once held is stored or the other
            // consumer has stored at least as much.
            while (held > seen && !largest.compare_exchange_weak(seen, held)) {
            }
            int32_t got = read(ds_, buffer.data(), (int32_t)buffer.size());
            if (got == 0) {
                std::this_thread::yield();
                continue;
            }
            // received is the stream position of the buffer's first byte, so byte k is checked
            // against position received + k.
            for (int32_t k = 0; k < got; k++)
                if (buffer[(size_t)k] != byteAt(received + k))
                    mismatch = true;
            received += got;
        }
    };

    std::thread inboundWriter(produce, DupStream_WriteInbound, DupStream_GetInboundFree);
    std::thread inboundReader(consume, DupStream_ReadInbound, DupStream_GetInboundSize);
    std::thread outboundWriter(produce, DupStream_WriteOutbound, DupStream_GetOutboundFree);
    // The parser side holds the inbound lock around peek and consume while the socket side keeps writing.
    std::thread peeker([&] {
        // This thread removes nothing, so the inbound reader still gets the full total.
        for (int n = 0; n < 2000; n++) {
            DupStream_LockInbound(ds_);
            const uint8_t *bytes = nullptr;
            int32_t count = 0;
            DupStream_PeekInbound(ds_, &bytes, &count);
            if (count > 0 && bytes == nullptr)
                mismatch = true;
            DupStream_UnlockInbound(ds_);
        }
    });
    // The test's own thread drains the outbound queue. This must come before the joins, because
    // the outbound writer cannot finish without a reader.
    consume(DupStream_ReadOutbound, DupStream_GetOutboundSize);
    inboundWriter.join();
    inboundReader.join();
    outboundWriter.join();
    peeker.join();
    EXPECT_FALSE(mismatch.load());
    EXPECT_LE(largest.load(), DUPSTREAM_QUEUE_CAPACITY);
    EXPECT_EQ(DupStream_GetInboundSize(ds_), 0);
    EXPECT_EQ(DupStream_GetOutboundSize(ds_), 0);
}

// Several writers racing for the last free bytes: the capacity test and the append are one step, so the queue
// never passes its capacity and every write is all or nothing.
TEST_F(DupStreamTest, RacingWritersNeverPassTheCapacity) {
    std::vector<uint8_t> block(300000, 1);
    std::atomic<int> accepted{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; t++)
        writers.emplace_back([&] {
            // Twelve attempts in all compete for room that fits three blocks.
            for (int n = 0; n < 3; n++)
                if (DupStream_WriteInbound(ds_, block.data(), (int32_t)block.size()))
                    accepted++;
        });
    for (auto &writer : writers)
        writer.join();
    EXPECT_EQ(accepted.load(), 3); // 3 * 300000 fit, a fourth would not
    // 148576 bytes stay free. A partly stored block would push the size above 900000.
    EXPECT_EQ(DupStream_GetInboundSize(ds_), 900000);
}

} // namespace
