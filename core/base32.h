// Base32 encoding (RFC 4648 bit layout with '=' padding) over a caller-given alphabet; used to make random host
// names.
#pragma once

#include <cstddef>
#include <string>

// The RFC 4648 alphabet that the system passes.
inline constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Base32 text of (length + 4) / 5 * 8 characters from the 32-character alphabet; null pointers are fatal.
std::string Base32_Encode(const void *bytes, size_t length, const char *alphabet);
