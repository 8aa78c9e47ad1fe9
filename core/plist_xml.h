// XML property lists: reads the plist element of an XML document into Dictionary items and writes a Dictionary back
// as an indented XML property list, both through the XML reader and writer.
#pragma once

#include <cstdint>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/stream.h"

constexpr uint32_t PLIST_XML_TAG = 0x70786d21;

// The reader's and writer's record: bound to the caller's Dictionary, logging under its parent's name.
struct PlistXML {
    uint32_t tag = 0;
    ObjectLog log = {};
    Dictionary *dictionary = nullptr;
};

// Binds the Dictionary; the log nests under the parent (may be null); the object.
PlistXML *PlistXML_Init(PlistXML *plist, const ObjectLog *parent, Dictionary *dictionary);

// Reads an XML property list from the stream and appends its values (keyless, normally one) to the bound
// Dictionary; false, with the reason logged, without a plist element, for an unknown value element, a key without
// a value, or a failed read (what was converted before the failure stays).
bool PlistXML_Parse(PlistXML *plist, Stream *stream);

// Writes the bound Dictionary as an XML property list (a top level with keyed items becomes one dict); false, with
// nothing written, for a Null item, an item without a key inside a dict, or text XML cannot carry, and false when
// the stream fails.
bool PlistXML_WriteStream(PlistXML *plist, Stream *stream);
// The same property list saved as Xml_SaveFile saves (a new file renamed over the path); false as
// PlistXML_WriteStream and when the file cannot be written or replaced. A null path is fatal.
bool PlistXML_Save(PlistXML *plist, const char *path);
