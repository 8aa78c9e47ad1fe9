// YAML text for a Dictionary: a reader of the block and flow forms that configuration and workflow documents use,
// typing plain scalars by their text, and a block-style writer whose output reads back to the same types.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/stream.h"

constexpr uint32_t YAML_TAG = 0x7a4d1c35;
// Open collections (block and flow together) that a document may nest.
constexpr int32_t YAML_MAX_LEVELS = 32;
// Aliases may add at most this many times the document's own size to what it holds.
constexpr int64_t YAML_ALIAS_GROWTH_LIMIT = 64;

// Error codes kept in YAML::error and handed to the stream's error.
enum YamlError : uint8_t {
    YamlError_None = 0,
    YamlError_DocumentEnd = 1, // a second document ("---" after content) or content after "..."
    YamlError_ZeroLength = 2,  // the stream holds nothing
    YamlError_EndOfStream = 3, // the stream ended inside a quoted scalar
    YamlError_FieldType = 4,   // not UTF-8, collections nested too deep, a bad "---" line, a stray flow indicator
    YamlError_String = 5,      // a bad escape in a double-quoted scalar
    YamlError_Structure = 6,   // a node where the indentation allows none
    YamlError_Type = 7,        // internal: a reader state without a handler
    YamlError_Alias = 8,       // an alias without an anchor, or of a node that is still open
    YamlError_FlowLine = 9,    // a line whose first non-blank character is "[" or "{"
    YamlError_AnchorName = 10, // a flow indicator or nothing in an anchor or alias name
    YamlError_AliasLimit = 11, // aliases would grow the document past YAML_ALIAS_GROWTH_LIMIT times its size
};

struct YamlReader;

// The reader's and writer's record, owned by its user and bound to one caller-owned Dictionary for life.
struct YAML {
    uint32_t tag = 0;
    ObjectLog log = {};
    Dictionary *dictionary = nullptr;
    int32_t line = 1; // position of the last read, for messages: line and column from 1
    int32_t column = 1;
    uint8_t error = 0;            // YamlError of the last read
    bool attributePrefix = true;  // the writer puts "." before the keys of attribute items
    YamlReader *reader = nullptr; // level stack, scalar buffers and anchors of the reader
};

// Binds the Dictionary (not referenced: it must outlive the object); line and column 1, no error, attribute prefix
// on; returns the yaml.
YAML *YAML_Init(YAML *yaml, Dictionary *dictionary);
// Frees the reader's levels, buffers and anchors; the Dictionary stays with its owner.
void YAML_Destroy(YAML *yaml);
// "None", "DocumentEnd", "ZeroLength", "EndOfStream", "FieldType", "String", "Structure", "Type", "Alias",
// "FlowLine", "AnchorName", "AliasLimit"; "Unknown" for any other code.
const char *YAML_GetErrorName(int32_t code);

// ---- Reader -------------------------------------------------------------------------------------------------------

// Clears levels, buffers, anchors and the error, line and column back to 1, and empties the bound Dictionary; true.
bool YAML_Reset(YAML *yaml);
// Empties the bound Dictionary and reads the UTF-8 YAML document from the stream into it (its top node as the
// single keyless item); false with YAML::error set, the reason logged and the code recorded in the stream (when it
// holds none) on failure, what was read before the failure staying in the Dictionary.
bool YAML_ParseStream(YAML *yaml, Stream *stream);
// YAML_ParseStream for streams without buffering of their own (files): the reader takes its input in large blocks.
bool YAML_ParseStreamBuffered(YAML *yaml, Stream *stream);
// YAML_ParseStream over the bytes, read in place; a null pointer is fatal.
bool YAML_ParseBuffer(YAML *yaml, const void *data, int64_t length);
// Reads the file (opened for reading, others may read); false with "Unable to open file (<path>)" logged and the
// Dictionary unchanged when it cannot be opened, else as YAML_ParseStream.
bool YAML_LoadFile(YAML *yaml, const char *path);

// ---- Writer -------------------------------------------------------------------------------------------------------

// The writer refuses, with nothing written and the reason logged, a Dictionary that YAML cannot carry as it is: a
// mapping holding an item without a key ("Mapping holds an item without a key"), a sequence holding an item with
// one, or a top level that mixes keyed and keyless items (only all keyed items, or one keyless node, can be
// written). Such text would read back as another tree.

// Writes the bound Dictionary as block-style YAML followed by a line feed; false for an empty Dictionary or one the
// writer refuses (nothing written) and when the stream refuses a byte.
bool YAML_WriteStream(YAML *yaml, Stream *stream);
// Writes the text into the caller's buffer, cut at the capacity without notice and not terminated; the bytes
// written (0 for an empty Dictionary or one the writer refuses).
int64_t YAML_WriteBuffer(YAML *yaml, void *buffer, int64_t capacity);
// The number of bytes YAML_WriteStream would write (0 for an empty Dictionary or one the writer refuses).
int64_t YAML_GetWriteSize(YAML *yaml);
// Writes the text into a new file beside the path and renames it over the path once it is complete and committed;
// false (logged, an existing file left as it was) when the file cannot be written or the Dictionary is empty.
bool YAML_SaveFile(YAML *yaml, const char *path);
