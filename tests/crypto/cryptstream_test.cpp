// The encrypting stream with RC4: what one stream writes under a key another reads back under the same key, the
// caller's bytes stay untouched, and partial inner writes do not put the keystream out of step.
#include "crypto/cryptstream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/memstream.h"
#include "crypto/rc4.h"
#include "tests/support/testutil.h"

namespace {

// Both ends of every round trip use this one key, so two streams built by MakeStream start from
// the same keystream.
const uint8_t kKey[] = {0x01, 0x02, 0x03, 0x04, 0x05};

// The fixed seed gives the same bytes on each run, so a failure repeats. The cast keeps the low 8
// bits of each number, so the text can contain NUL bytes and must be handled by length.
std::string Pattern(size_t length) {
    std::mt19937 random(3);
    std::string text(length, '\0');
    for (auto &c : text)
        c = (char)random();
    return text;
}

std::string Contents(MemoryStream *ms) {
    return xjqtest::MemoryStreamText(ms);
}

// The cipher is set before the key because setting a key without a cipher aborts, as MisuseStops
// checks. The caller destroys the returned stream and keeps charge of inner, which may be null.
CryptStream *MakeStream(Stream *inner, bool encipher) {
    CryptStream *cs = CryptStream_Create();
    CryptStream_SetStream(cs, inner);
    EXPECT_TRUE(CryptStream_SetCipher(cs, &RC4Interface));
    if (encipher)
        EXPECT_TRUE(CryptStream_SetEncipherKey(cs, kKey, sizeof kKey));
    else
        EXPECT_TRUE(CryptStream_SetDecipherKey(cs, kKey, sizeof kKey));
    return cs;
}

TEST(CryptStream, RoundTripsThroughAMemoryStream) {
    MemoryStream *ms = MemoryStream_Create();
    MemoryStream_SetGrowable(ms, true);
    const std::string plain = Pattern(10000);

    CryptStream *writer = MakeStream(MemoryStream_GetStream(ms), true);
    Stream *out = CryptStream_GetStream(writer);
    // The writes take their bytes from this second string, so a write that enciphered its input in
    // place would show as a difference from plain.
    std::string copy = plain;
    int32_t count = 0;
    size_t offset = 0;
    // The uneven pieces add up to the whole text: 1 + 7 + 4096 + 5000 + 896 = 10000. The keystream
    // has to carry on from one piece to the next.
    for (size_t piece : {1, 7, 4096, 5000, 896}) {
        ASSERT_TRUE(Stream_Write(out, copy.data() + offset, (int32_t)piece, &count));
        EXPECT_EQ(count, (int32_t)piece);
        offset += piece;
    }
    EXPECT_EQ(copy, plain); // the caller's bytes are not enciphered in place
    int64_t position = 0;
    EXPECT_TRUE(Stream_Tell(out, &position));
    EXPECT_EQ(position, 10000);
    int64_t size = 0;
    EXPECT_TRUE(Stream_GetSize(out, &size));
    EXPECT_EQ(size, 10000);
    EXPECT_FALSE(Stream_Flush(out)); // memory streams have nothing to flush

    // The inner stream holds the RC4 encipherment of the whole text.
    std::string cipher = Contents(ms);
    // A separate RC4 run enciphers the text in a single call. It matches the five writes only if
    // no piece boundary restarted or skipped the keystream.
    RC4 *rc4 = RC4_Create();
    RC4_SetKey(rc4, kKey, sizeof kKey);
    std::string expected = plain;
    RC4_Crypt(rc4, reinterpret_cast<uint8_t *>(expected.data()), (int32_t)expected.size());
    RC4_Delete(&rc4);
    EXPECT_EQ(cipher, expected);

    // A second stream reads it back under the same key, in pieces of any size.
    ASSERT_TRUE(Stream_Seek(out, 0, STREAM_SEEK_SET));
    // Reader and writer share the memory stream and its position. The seek above put it back at
    // the first cipher byte, where the reader's fresh keystream also begins.
    CryptStream *reader = MakeStream(MemoryStream_GetStream(ms), false);
    Stream *in = CryptStream_GetStream(reader);
    std::string back;
    char buffer[3000];
    int32_t got;
    int32_t sizes[] = {13, 3000, 1, 2999};
    int turn = 0;
    // Four sizes add up to 6013 bytes. If each read is filled, the second round takes 13, 3000 and
    // 1, and its last read returns the remaining 973. The next read finds the end and stops the
    // loop.
    while ((got = Stream_Read(in, buffer, sizes[turn++ % 4])) > 0)
        back.append(buffer, (size_t)got);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(Stream_Read(in, buffer, 10), -1);
    EXPECT_TRUE(Stream_IsOpen(in));
    EXPECT_TRUE(Stream_Close(in));
    EXPECT_FALSE(Stream_IsOpen(in));

    CryptStream_Destroy(&reader);
    CryptStream_Destroy(&writer);
    EXPECT_EQ(writer, nullptr);
    MemoryStream_Release(&ms);
}

TEST(CryptStream, WithoutAnInnerStreamEverySlotFails) {
    // Cipher and key are set as usual, so the failures below come from the null inner stream
    // alone.
    CryptStream *cs = MakeStream(nullptr, true);
    Stream *stream = CryptStream_GetStream(cs);
    // Starting at -1 shows that the failed write itself stores 0; value below does the same for
    // Tell.
    int32_t count = -1;
    char buffer[4] = {};
    EXPECT_FALSE(Stream_Write(stream, "abcd", 4, &count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(Stream_Read(stream, buffer, 4), -1);
    EXPECT_FALSE(Stream_Seek(stream, 0, STREAM_SEEK_SET));
    int64_t value = -1;
    EXPECT_FALSE(Stream_Tell(stream, &value));
    EXPECT_EQ(value, 0);
    EXPECT_FALSE(Stream_GetSize(stream, &value));
    EXPECT_FALSE(Stream_Flush(stream));
    EXPECT_FALSE(Stream_IsOpen(stream));
    EXPECT_FALSE(Stream_Close(stream));
    CryptStream_Destroy(&cs);
}

// An inner stream that takes at most 5 bytes a write.
struct Trickle {
    // Stream_Init gets the address of the enclosing struct as context, so a Trickle has to stay in
    // place once its stream is initialised.
    Stream stream;
    MemoryStream *ms;
};
// A long write succeeds with a count below the length asked for, so the caller must look at count
// and send the rest. The 23-byte write below needs five calls: 5, 5, 5, 5 and 3.
bool TrickleWrite(void *context, const void *buffer, int32_t length, int32_t *count) {
    return Stream_Write(MemoryStream_GetStream(static_cast<Trickle *>(context)->ms), buffer, std::min(length, 5),
                        count);
}
const StreamOps kTrickleOps = {nullptr, TrickleWrite, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST(CryptStream, PartialInnerWritesAreCompleted) {
    Trickle trickle{};
    trickle.ms = MemoryStream_Create();
    MemoryStream_SetGrowable(trickle.ms, true);
    Stream_Init(&trickle.stream, &trickle, &kTrickleOps);
    CryptStream *cs = MakeStream(&trickle.stream, true);
    const std::string plain = Pattern(123);
    int32_t count = 0;
    // The second write must start at keystream byte 100. Enciphering a leftover twice, or dropping
    // it, would garble the text read back.
    ASSERT_TRUE(Stream_Write(CryptStream_GetStream(cs), plain.data(), 100, &count));
    EXPECT_EQ(count, 100);
    ASSERT_TRUE(Stream_Write(CryptStream_GetStream(cs), plain.data() + 100, 23, &count));

    CryptStream *reader = MakeStream(MemoryStream_GetStream(trickle.ms), false);
    Stream_Seek(MemoryStream_GetStream(trickle.ms), 0, STREAM_SEEK_SET);
    std::string back(123, '\0');
    EXPECT_EQ(Stream_Read(CryptStream_GetStream(reader), back.data(), 200), 123);
    EXPECT_EQ(back, plain);
    CryptStream_Destroy(&reader);
    CryptStream_Destroy(&cs);
    MemoryStream_Release(&trickle.ms);
}

TEST(CryptStream, MisuseStops) {
    CryptStream *cs = CryptStream_Create();
    // EXPECT_EXIT runs its statement in a child process, so the abort leaves cs usable in this
    // one.
    EXPECT_EXIT(CryptStream_SetEncipherKey(cs, kKey, sizeof kKey), ::testing::ExitedWithCode(1),
                "ABORT - Pointer is NULL");
    EXPECT_EXIT(CryptStream_SetCipher(cs, nullptr), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
    MemoryStream *ms = MemoryStream_Create();
    EXPECT_EXIT(CryptStream_GetStream(reinterpret_cast<CryptStream *>(ms)), ::testing::ExitedWithCode(1),
                "ABORT - Class mismatch pointer .*expected 0x6473f75b but was 0xa2214518");
    MemoryStream_Release(&ms);
    CryptStream_Destroy(&cs);
}

} // namespace
