// Binary property lists ("bplist00"), read only: the trailer, offset table and typed objects decoded into Dictionary
// items, with every offset, count, reference and nesting level checked against the file before it is used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/stream.h"

constexpr uint32_t PLIST_BINARY_TAG = 0x62706c21;
// Containers nested deeper than this are refused.
constexpr int32_t PLIST_BINARY_MAX_DEPTH = 256;
// Files larger than this are refused.
constexpr int64_t PLIST_BINARY_MAX_SIZE = int64_t(1) << 30;

// The reader's record: bound to the caller's Dictionary, logging under its parent's name.
struct PlistBinary {
    uint32_t tag = 0;
    ObjectLog log = {};
    Dictionary *dictionary = nullptr;
};

// Binds the Dictionary; the log nests under the parent (may be null); the reader.
PlistBinary *PlistBinary_Init(PlistBinary *plist, const ObjectLog *parent, Dictionary *dictionary);

// Reads the binary property list from the stream's position to its end and inserts its top object as the first
// (keyless) item of the bound Dictionary; false, with the reason logged, for anything that is not a well-formed
// binary property list of the supported object kinds (what was converted before the failure stays).
bool PlistBinary_Parse(PlistBinary *plist, Stream *stream);

// The UTC text "YYYY-MM-DDTHH:MM:SS.sssZ" of a time in seconds since 1970; false (empty text) outside the years
// 1 to 9999 and for a value that is not finite.
bool PlistDate_Format(double seconds, std::string *out);
// The seconds since 1970 of a date text "YYYY-MM-DDTHH:MM:SS" with an optional fraction and a closing 'Z'; false
// when the text is no such date.
bool PlistDate_Parse(std::string_view text, double *seconds);
