// CRC-32 against zlib's crc32 as the reference: known values, every length around the eight-byte blocks, any split
// of a buffer continued from the CRC so far, and the authentication switch.
#include "crypto/crc.h"

#include "crypto/authenticate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

TEST(CrcTest, KnownValues) {
    struct Case {
        const char *text;
        uint32_t crc;
    } cases[] = {
        {"", 0},
        {"a", 0xe8b7be43u},
        {"active", 0x4b1efc02u},
        {"123456789", 0xcbf43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414fa339u},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CRC_Compute(0, c.text, strlen(c.text)), c.crc) << c.text;
}

TEST(CrcTest, MatchesZlibForEveryLengthAndSplit) {
    std::mt19937 random(7);
    std::vector<uint8_t> data(4099);
    for (uint8_t &byte : data)
        byte = static_cast<uint8_t>(random());
    // Short lengths, and lengths around the 64-byte folding steps with their 16-byte tails.
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 40; ++length)
        lengths.push_back(length);
    for (size_t length = 60; length <= 300; ++length)
        lengths.push_back(length);
    for (size_t length : lengths) {
        for (size_t offset = 0; offset < 8; ++offset) {
            uint32_t expected = static_cast<uint32_t>(crc32(0, data.data() + offset, static_cast<uInt>(length)));
            EXPECT_EQ(CRC_Compute(0, data.data() + offset, length), expected) << length << "@" << offset;
        }
    }
    const uint32_t whole = static_cast<uint32_t>(crc32(0, data.data(), static_cast<uInt>(data.size())));
    EXPECT_EQ(CRC_Compute(0, data.data(), data.size()), whole);
    for (size_t split : {size_t{1}, size_t{7}, size_t{8}, size_t{1000}, data.size() - 1}) {
        uint32_t crc = CRC_Compute(0, data.data(), split);
        EXPECT_EQ(CRC_Compute(crc, data.data() + split, data.size() - split), whole) << split;
    }
    // A start value that is no earlier CRC continues the same way as zlib's.
    EXPECT_EQ(CRC_Compute(0x12345678u, data.data(), 100), static_cast<uint32_t>(crc32(0x12345678u, data.data(), 100)));
}

TEST(CrcTest, ANullBufferStops) {
    EXPECT_EXIT(CRC_Compute(0, nullptr, 0), ::testing::ExitedWithCode(1), "ABORT - Pointer is NULL");
}

TEST(AuthenticateTest, OnAtStartAndSwitchable) {
    EXPECT_TRUE(Authenticate_Enabled());
    EXPECT_TRUE(Authenticate_SetEnabled(false));
    EXPECT_FALSE(Authenticate_Enabled());
    EXPECT_TRUE(Authenticate_SetEnabled(true));
    EXPECT_TRUE(Authenticate_Enabled());
}

} // namespace
