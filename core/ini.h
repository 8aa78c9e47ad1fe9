// INI files for a Dictionary: sections become Dictionary items and key=value lines String items; reads UTF-8 and
// UTF-16 text with or without a byte-order mark and writes back in the encoding it read, with optional escapes.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/stream.h"

constexpr uint32_t INI_TAG = 0x494e4921;
// Bytes of UTF-8 text a line may hold.
constexpr int32_t INI_MAX_LINE = 8191;

// The reader's and writer's record, embedded in its user. It borrows its Dictionary.
struct Ini {
    uint32_t tag = 0;
    ObjectLog log = {};
    Dictionary *dictionary = nullptr;
    int32_t encoding = 0; // TextEncoding of the last stream read, 0 before any
    bool bom = false;     // the last stream read began with a byte-order mark
    bool escape = true;   // backslash escapes in keys and values
};

// Binds the Dictionary; encoding 0; the ini.
Ini *Ini_Init(Ini *ini, Dictionary *dictionary, bool escape);

// Adds the stream's sections and keys to the bound Dictionary (existing items stay); false without a Dictionary, at
// the first malformed or overlong line (the items before it stay) and when the stream fails before its end.
bool Ini_ParseStream(Ini *ini, Stream *stream);

// Opens the file for reading (others may read), adds it as Ini_ParseStream does and closes it; false without a
// Dictionary and when it cannot be opened (logged at DEBUG with "Unable to open file (path)").
bool Ini_LoadFile(Ini *ini, const char *path);
// Writes the bound Dictionary into a new file beside the path and renames it over the path, so a failed or refused
// save leaves the old file whole; false as Ini_WriteStream, and when the file cannot be written or replaced. A null
// path is fatal.
bool Ini_SaveFile(Ini *ini, const char *path);

// Writes the bound Dictionary in the encoding last read (UTF-8 without a mark before any read); false without a
// Dictionary, when a name or value cannot be written so that it reads back the same (nothing is written then), and
// when the stream fails.
bool Ini_WriteStream(Ini *ini, Stream *stream);
