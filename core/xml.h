// XML text for a Dictionary: a small lenient reader that maps elements, attributes ("-name"), text ("#text") and
// comments ("!--") onto Dictionary items, and a writer that turns such a tree back into well-formed XML.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/stream.h"

constexpr uint32_t XML_TAG = 0x584d4c21;
// Levels of the path stack: the root and at most 31 nested elements.
constexpr int32_t XML_MAX_DEPTH = 32;

// Error codes kept in Xml::error and handed to the stream's error.
enum XmlError : uint8_t {
    XmlError_None = 0,
    XmlError_ZeroLength = 1, // the stream reports size 0
    XmlError_TooDeep = 2,    // elements nested deeper than the path stack
    XmlError_Read = 3,       // the stream failed or ended before its reported size
    XmlError_Name = 4,       // an element or attribute name holds a NUL (from a character reference)
};

// Reader modes.
enum XmlMode : uint8_t {
    XmlMode_Between = 0, // outside any element: text is ignored
    XmlMode_TagName = 1,
    XmlMode_Attribute = 2, // attribute names and valueless words
    XmlMode_Value = 3,     // an attribute's value
    XmlMode_Content = 4,   // text inside an element
    XmlMode_Comment = 5,
    XmlMode_CData = 6,
};

// Node types handed from the reader to the tree builder.
enum XmlNode : uint8_t {
    XmlNode_Text = 1,           // attribute value or character data: String
    XmlNode_Element = 2,        // element start: Dictionary
    XmlNode_EmptyAttribute = 3, // attribute without value: Null
    XmlNode_DeclarationEnd = 5, // the last valueless word of a declaration: Null, and the level closes
    XmlNode_Comment = 6,        // String "!--"
};

// The reader's and writer's record, embedded in its user. It borrows its Dictionary.
struct Xml {
    uint32_t tag = 0;
    ObjectLog log = {};
    Dictionary *dictionary = nullptr;
    uint8_t error = XmlError_None;
    bool compact = true; // the writer adds no indentation and no line breaks
    // The reader keeps text whole (line breaks and surrounding blanks); blank text only where an element holds
    // nothing else.
    bool preserveText = false;

    // The reader's state.
    int32_t depth = 1;                         // open levels, the root included
    std::string names[XML_MAX_DEPTH];          // the element name of each open level
    Dictionary *levels[XML_MAX_DEPTH] = {};    // the Dictionary receiving each level's items, null until made
    DictionaryItem *items[XML_MAX_DEPTH] = {}; // the item holding each level's Dictionary in the level above
    uint8_t kinds[XML_MAX_DEPTH] = {};         // XmlNode of each level
    std::string token;                         // name, attribute value, comment or raw text being collected
    std::string text;                          // the current element's text, decoded
    std::string pendingText;                   // the text of an element whose item is not made yet
    bool hasPendingText = false;
    std::string rawText; // a text run that ended at '<', kept until the tag is known
    std::string attributeName;
    std::string key; // the item key being built
    uint8_t mode = XmlMode_Between;
    uint8_t quote = 0;        // the quote character of the word being collected, 0 outside quotes
    bool declaration = false; // the tag starts with '?' or '!' and has no content and no end tag
    bool endTag = false;
    bool emptyElement = false; // the start tag closes itself with '/'
    bool wordPending = false;  // a complete word waits to learn whether '=' follows
    bool textPending = false;  // '<' ended a text run whose fate depends on the next tag
    bool textKept = false;     // the text has content (a CDATA section or a character that is no blank)
    bool commentStart = false;
    int64_t streamPosition = 0; // bytes consumed
    int64_t nodePosition = 0;   // where the current tag started
    int32_t traceLevel = -2;    // the log level, looked up once per read
};

// Binds the Dictionary (may be null for a writer that writes nothing); depth 1, no error, compact on; the xml.
Xml *Xml_Init(Xml *xml, Dictionary *dictionary);
// The name of a reader error code for error ids: "ZeroLength" for 1, "Unknown" for every other code.
const char *Xml_GetErrorName(int32_t code);
// Clears the reader's state and the error, depth back to 1, and empties the bound Dictionary; true.
bool Xml_Reset(Xml *xml);
// Frees the reader's buffers; the Dictionary stays with its owner.
void Xml_Destroy(Xml *xml);

// Reads the stream from its position into the bound Dictionary (emptied first); false with Xml::error set, logged
// and recorded in the stream (when it has none) for an empty stream, nesting beyond the path stack or a failed read.
bool Xml_ParseStream(Xml *xml, Stream *stream);
// Xml_ParseStream over the bytes; a null pointer is fatal.
bool Xml_ParseBuffer(Xml *xml, const void *data, int64_t length);

// Opens the file for reading (others may read), reads it as Xml_ParseStream does and closes it; false, with
// "Unable to open file (path)" logged, when it cannot be opened.
bool Xml_LoadFile(Xml *xml, const char *path);
// Writes the bound Dictionary into a new file beside the path and renames it over the path, so a failed or refused
// save leaves the old file whole; false as Xml_WriteStream, and when the file cannot be written or replaced.
bool Xml_SaveFile(Xml *xml, const char *path);

// Writes the bound Dictionary as XML; false (nothing written) when the tree holds a name that is no XML name or a
// character XML cannot carry, and false when the stream fails.
bool Xml_WriteStream(Xml *xml, Stream *stream);
// Writes into the caller's buffer, cut at the capacity; the bytes written (0 when the tree is refused).
int64_t Xml_WriteBuffer(Xml *xml, void *buffer, int64_t capacity);
// The bytes the text needs; 0 when the tree is refused.
int64_t Xml_GetWriteSize(Xml *xml);

// Ensures the "?xml" item (first when new), sets or (for null) removes "-version" and "-encoding", and ends it with
// the Null item "-?"; true. The item comes out in *item when it is not null.
bool Xml_SetDeclaration(Dictionary *dict, const char *version, const char *encoding, DictionaryItem **item);
// Ensures the "!DOCTYPE" item (after "?xml", or first), empties it and appends one Null item "-" + text for the root
// name, the kind, the public and the system identifier (each required); true.
bool Xml_SetDoctype(Dictionary *dict, const char *root, const char *kind, const char *publicId, const char *systemId,
                    DictionaryItem **item);
// Finds or appends the Dictionary item of that name; its item and child come out (each may be null); true.
bool Xml_AddElement(Dictionary *dict, const char *name, DictionaryItem **item, Dictionary **child);
// Sets the String item "-" + name of the element's Dictionary; true.
bool Xml_SetAttribute(Dictionary *element, const char *name, const char *value);
