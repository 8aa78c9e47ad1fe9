// Base64 and Base64url: binary data (digests, keys, signatures, tokens) carried through text documents and
// macros. Decoders never fail hard: invalid text ends decoding with the bytes so far or with nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Capacity to reserve for decoding the text (an upper bound of the decoded length).
size_t Base64_GetDecodedSize(std::string_view text);
// Decodes standard Base64 ('+', '/', '=' padding; padded groups may follow one another). At an invalid character or
// an incomplete last group, lenient mode returns the bytes decoded before it and strict mode an empty vector.
std::vector<uint8_t> Base64_Decode(std::string_view text, bool lenient);
// Standard Base64 of the bytes, cut to at most maxLength characters (negative: no limit).
std::string Base64_Encode(std::span<const uint8_t> bytes, int64_t maxLength = -1);
// Base64 of the bytes of a text.
inline std::string Base64_Encode(std::string_view text, int64_t maxLength = -1) {
    return Base64_Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size()),
                         maxLength);
}
// Base64url ('-', '_') of the bytes, without padding.
std::string Base64_EncodeUrl(std::span<const uint8_t> bytes);
// Base64url of the bytes of a text.
inline std::string Base64_EncodeUrl(std::string_view text) {
    return Base64_EncodeUrl(std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
}
// Decodes Base64url with or without padding (strict); an empty vector for invalid text.
std::vector<uint8_t> Base64_DecodeUrl(std::string text);
