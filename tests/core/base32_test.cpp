// Base32 encoding: the RFC 4648 test vectors for both of its alphabets, padding of every last-group size, and a
// null byte pointer.
#include "core/base32.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks Base32_Encode with known answers, then with lengths 0 to 20 against arithmetic, and last
// with a null pointer. The tests share no state, so they can run in any order.
TEST(Base32, Rfc4648Vectors) {
    const char *vectors[][3] = {
        {"", "", ""},
        {"f", "MY======", "CO======"},
        {"fo", "MZXQ====", "CPNG===="},
        {"foo", "MZXW6===", "CPNMU==="},
        {"foob", "MZXW6YQ=", "CPNMUOG="},
        {"fooba", "MZXW6YTB", "CPNMUOJ1"},
        {"foobar", "MZXW6YTBOI======", "CPNMUOJ1E8======"},
    };
    for (const auto &v : vectors) {
        SCOPED_TRACE(v[0]);
        EXPECT_EQ(Base32_Encode(v[0], strlen(v[0]), kBase32Alphabet), v[1]);
        EXPECT_EQ(Base32_Encode(v[0], strlen(v[0]), "0123456789ABCDEFGHIJKLMNOPQRSTUV"), v[2]);
    }
}

TEST(Base32, LengthIsWholeGroups) {
    uint8_t bytes[20];
    for (size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = static_cast<uint8_t>(0xF7 * i);
    for (size_t length = 0; length <= sizeof bytes; ++length) {
        std::string text = Base32_Encode(bytes, length, kBase32Alphabet);
        EXPECT_EQ(text.size(), (length + 4) / 5 * 8);
        // Indexed by the bytes in the last group. One byte is 8 bits and needs two 5-bit
        // characters, which leaves 6 of 8 places to pad; four bytes are 32 bits, need seven and
        // leave 1.
        static const size_t kPadding[5] = {0, 6, 4, 3, 1};
        size_t pad = text.size() - text.find_last_not_of('=') - 1;
        EXPECT_EQ(text.empty() ? 0 : pad, kPadding[length % 5]) << length;
    }
    EXPECT_EQ(Base32_Encode(bytes, 20, kBase32Alphabet).size(), 32u); // the random host name's length
    const uint8_t ones[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(Base32_Encode(ones, 5, kBase32Alphabet), "77777777");
}

TEST(Base32, NullBytesAreFatal) {
    // The length is 0, so the pointer is refused even when there is nothing to read.
    EXPECT_EXIT(Base32_Encode(nullptr, 0, kBase32Alphabet), ::testing::ExitedWithCode(1),
                "ABORT - Pointer is NULL \\(.*base32\\.cpp");
}

} // namespace
