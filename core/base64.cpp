// Base64 and Base64url encoders and decoders for binary data carried in text.
// Decoding is forgiving in lenient mode (bytes up to the first bad group) and all-or-nothing in strict mode.
#include "core/base64.h"

#include <algorithm>
#include <array>
#include <limits>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Padding gets 64, one past the 6-bit values 0 to 63, so the table can tell it from data as well
// as from invalid characters.
constexpr uint8_t kPad = 64;
constexpr uint8_t kInvalid = 255;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
    std::array<uint8_t, 256> table{};
    for (auto &value : table)
        value = kInvalid;
    for (uint8_t i = 0; i < 64; ++i)
        table[static_cast<uint8_t>(kAlphabet[i])] = i;
    table['='] = kPad;
    return table;
}

constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

inline uint8_t Lookup(char c) {
    return kDecode[static_cast<uint8_t>(c)];
}

// '=' stands for zero bits wherever it is accepted.
inline uint32_t Bits(uint8_t value) {
    return value == kPad ? 0 : value;
}

} // namespace

// Computes the size from the length and the last two characters alone, without validating
// anything, so the decoder may produce fewer bytes than this.
size_t Base64_GetDecodedSize(std::string_view text) {
    const size_t n = text.size();
    if (n < 2)
        return 0;
    // Without whole groups the size is rounded up: 6 characters give 6 - 8 / 4 = 4, one full group
    // of 3 bytes plus 1 for the two left over.
    if (n % 4 != 0)
        return n - (n + 2) / 4;
    size_t size = n / 4 * 3;
    if (text[n - 1] == '=')
        --size;
    if (text[n - 2] == '=')
        --size;
    return size;
}

std::vector<uint8_t> Base64_Decode(std::string_view text, bool lenient) {
    std::vector<uint8_t> bytes;
    bytes.reserve(Base64_GetDecodedSize(text));
    size_t i = 0;
    // i advances only when at least 4 characters remain, so the unsigned subtraction cannot wrap.
    for (; text.size() - i >= 4; i += 4) {
        const uint8_t c0 = Lookup(text[i]);
        const uint8_t c1 = Lookup(text[i + 1]);
        const uint8_t c2 = Lookup(text[i + 2]);
        const uint8_t c3 = Lookup(text[i + 3]);
        if (c0 == kInvalid || c1 == kInvalid || c2 == kInvalid)
            return lenient ? bytes : std::vector<uint8_t>();
        size_t count;
        // A pad in third place must be followed by another pad; the group then holds one byte.
        if (c2 == kPad) {
            if (c3 != kPad)
                return lenient ? bytes : std::vector<uint8_t>();
            count = 1;
        } else {
            if (c3 == kInvalid)
                return lenient ? bytes : std::vector<uint8_t>();
            count = c3 == kPad ? 2 : 3;
        }
        // For "QQ==" both Q are 16, so the group is 0x410000 and its top byte 0x41 is the single
        // byte stored.
        const uint32_t group = Bits(c0) << 18 | Bits(c1) << 12 | Bits(c2) << 6 | Bits(c3);
        bytes.push_back(static_cast<uint8_t>(group >> 16));
        if (count > 1)
            bytes.push_back(static_cast<uint8_t>(group >> 8));
        if (count > 2)
            bytes.push_back(static_cast<uint8_t>(group));
    }
    // Here 1 to 3 characters are left over; lenient mode ignores them, strict mode rejects the
    // whole text.
    if (i < text.size() && !lenient)
        return std::vector<uint8_t>();
    return bytes;
}

std::string Base64_Encode(std::span<const uint8_t> bytes, int64_t maxLength) {
    constexpr uint64_t kMaxOutput = std::numeric_limits<uint32_t>::max();
    uint64_t limit = maxLength < 0 ? kMaxOutput : std::min<uint64_t>(static_cast<uint64_t>(maxLength), kMaxOutput);
    // A single character of a group carries only 6 of a byte's 8 bits; never end on one.
    if (limit % 4 == 1)
        --limit;
    // Each started group of 3 bytes takes 4 characters: 4 bytes give 6 / 3 * 4 = 8.
    const uint64_t full = (static_cast<uint64_t>(bytes.size()) + 2) / 3 * 4;
    const size_t length = static_cast<size_t>(std::min(limit, full));

    std::string text;
    text.reserve(length + 3);
    // length never exceeds full, so bytes[i] exists on every pass and empty input skips the loop.
    // Whole groups are appended, which may overshoot a limit; the resize below cuts the surplus.
    // With 6 bytes and a limit of 6, 8 characters are written and 6 kept.
    for (size_t i = 0; text.size() < length; i += 3) {
        const size_t left = bytes.size() - i;
        uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        if (left > 1)
            group |= static_cast<uint32_t>(bytes[i + 1]) << 8;
        if (left > 2)
            group |= bytes[i + 2];
        text.push_back(kAlphabet[group >> 18 & 63]);
        text.push_back(kAlphabet[group >> 12 & 63]);
        text.push_back(left > 1 ? kAlphabet[group >> 6 & 63] : '=');
        text.push_back(left > 2 ? kAlphabet[group & 63] : '=');
    }
    text.resize(length);
    return text;
}

std::string Base64_EncodeUrl(std::span<const uint8_t> bytes) {
    std::string text = Base64_Encode(bytes);
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    for (char &c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return text;
}

// Works on its own copy of the text. Characters of the standard alphabet pass through unchanged,
// so '+' and '/' are accepted as well.
std::vector<uint8_t> Base64_DecodeUrl(std::string text) {
    for (char &c : text) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    // Restores the padding that strict decoding needs. One leftover character carries 6 bits, too
    // few for a byte, so it is refused; already padded text has a multiple of 4 and stays as it
    // is.
    switch (text.size() % 4) {
    case 1:
        return std::vector<uint8_t>();
    case 2:
        text += "==";
        break;
    case 3:
        text += '=';
        break;
    default:
        break;
    }
    return Base64_Decode(text, false);
}
