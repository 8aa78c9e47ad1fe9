// Base32 encoding: groups of 5 bytes become 8 characters of 5 bits each, most significant first, with '='
// padding to a whole group.
#include "core/base32.h"

#include "core/check.h"

#include <cstdint>
#include <cstring>

std::string Base32_Encode(const void *bytes, size_t length, const char *alphabet) {
    CHECK_POINTER(bytes);
    CHECK_POINTER(alphabet);
    CHECK_ASSERT(strnlen(alphabet, 32) == 32, "Base32 alphabet needs 32 characters");
    // Characters that carry data for a last group of 1, 2, 3 or 4 bytes; the rest of its 8 are '='.
    static constexpr size_t kDataChars[5] = {0, 2, 4, 5, 7};
    const auto *data = static_cast<const uint8_t *>(bytes);
    std::string text;
    text.reserve((length + 4) / 5 * 8);
    for (size_t i = 0; i < length; i += 5) {
        const size_t count = length - i < 5 ? length - i : 5;
        uint64_t group = 0;
        for (size_t k = 0; k < 5; ++k)
            group = group << 8 | (k < count ? data[i + k] : 0);
        const size_t chars = count == 5 ? 8 : kDataChars[count];
        for (size_t k = 0; k < 8; ++k)
            text.push_back(k < chars ? alphabet[group >> (35 - 5 * k) & 31] : '=');
    }
    return text;
}
