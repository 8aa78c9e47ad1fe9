// Property lists for a Dictionary: reads XML or binary ("bplist00") property lists, sets values by key path, and
// writes the Dictionary back as an XML property list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/stream.h"

constexpr uint32_t PLIST_TAG = 0x706c7321;

// The facade's record, bound to the caller's Dictionary.
struct Plist {
    uint32_t tag = 0;
    ObjectLog log = {};
    Dictionary *dictionary = nullptr;
};

// Binds the Dictionary; the plist.
Plist *Plist_Init(Plist *plist, Dictionary *dictionary);

// Reads a property list from the stream into the bound Dictionary: XML when the text (after a UTF-8 byte-order mark)
// begins with "<?xml ", binary otherwise; false without a Dictionary, for text that is not UTF-8, and when the
// reader fails.
bool Plist_ParseStream(Plist *plist, Stream *stream);

// Opens the file for reading (others may read) and reads it as Plist_ParseStream does; false, with "Unable to open
// file (path)" logged, when it cannot be opened. A null path is fatal.
bool Plist_LoadFile(Plist *plist, const char *path);
// Saves the bound Dictionary as an XML property list (PlistXML_Save). A null path is fatal.
bool Plist_SaveFile(Plist *plist, const char *path);

// Writes the bound Dictionary as an XML property list; false as PlistXML_WriteStream.
bool Plist_WriteStream(Plist *plist, Stream *stream);

// Set a value at a key path of the unwrapped Dictionary. An existing String-setter target becomes a String; the
// other setters keep the type of an existing item; a missing path is created with the value's type. False without
// a Dictionary or when the path runs through a scalar; a null path is fatal.
bool Plist_SetBooleanByPath(Plist *plist, const char *path, bool value);
bool Plist_SetInt64ByPath(Plist *plist, const char *path, int64_t value);
bool Plist_SetFloat64ByPath(Plist *plist, const char *path, double value);
bool Plist_SetStringByPath(Plist *plist, const char *path, const char *text, size_t length);

// Formats the line with the core formatter and logs it through the plist at level DEBUG; true.
bool Plist_PrintCallback(Plist *plist, const char *format, ...);
