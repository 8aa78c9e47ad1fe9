// JSON text for a Dictionary: a writer (indented or compact) into any Stream or std::ostream, and a streaming reader
// that reports every node to an optional handler before storing it, so very large documents can be consumed in flight.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/stream.h"

constexpr uint32_t JSON_TAG = 0xc9b82f72;
// Levels of the reader: containers may open at depths 0 to 30.
constexpr int JSON_MAX_DEPTH = 32;

// Error codes kept in Json::error and handed to the stream's error.
enum JsonError : int32_t {
    JsonError_Unknown = 0,    // no error
    JsonError_ZeroLength = 1, // the stream reports size 0 (or none)
    JsonError_UnknownLength = 2,
    JsonError_Type = 3,            // impossible parser mode
    JsonError_FieldType = 4,       // unexpected character between values, too deep, not UTF-8, cut-off document
    JsonError_String = 5,          // bad escape in a string, or a string cut off
    JsonError_Integer = 6,         // bad character in a number, or a number cut off
    JsonError_Boolean = 7,         // a literal starting with 't' or 'f' that is not true or false
    JsonError_Null = 8,            // a literal starting with 'n' that is not null
    JsonError_DecodeSignature = 9, // signed documents: the text is not a signed document
    JsonError_Authenticate = 10,   // signed documents: the signature or the claims did not verify
    JsonError_Build = 11,
};

// Reader modes, one per depth; also the node type handed to the node handler.
enum JsonMode : uint8_t {
    JsonMode_Value = 0, // between values
    JsonMode_String = 1,
    JsonMode_Number = 2,
    JsonMode_Object = 3,
    JsonMode_Array = 4,
    JsonMode_Boolean = 5,
    JsonMode_Null = 6,
};

struct Json;

// Receives every completed node: each scalar when it ends and each object or array when it opens. The path joins
// the member names and element indexes above the node with '\' ("files\12\name"); the position is the stream
// position minus the token's length. Returning false stops the parse and requires a non-zero *errorCode.
class JsonNodeHandler {
public:
    virtual ~JsonNodeHandler() = default;
    virtual bool OnNode(Json *json, std::string_view path, uint8_t mode, std::string_view token, int64_t position,
                        int64_t size, int32_t *errorCode) = 0;
};

// The reader's and writer's record, embedded in its user. It borrows its Dictionary and handler.
struct Json {
    uint32_t tag = 0;
    ObjectLog log = {};
    JsonNodeHandler *handler = nullptr;
    Dictionary *dictionary = nullptr; // null: writing writes nothing, reading only reports nodes
    int32_t error = 0;                // JsonError
    int32_t indentWidth = 4;

    // The reader's state, kept between passes so that a document may be fed in pieces.
    int32_t depth = 0;
    uint8_t modes[JSON_MAX_DEPTH] = {};
    std::string names[JSON_MAX_DEPTH]; // member name or element index under which depth + 1 hangs
    uint8_t numberState = 0;
    uint8_t numberFlags = 0; // 1: decimal point seen, 2: exponent seen
    char escapeDigits[4] = {};
    uint32_t nameFlags = 0; // bit d: the member at depth d has its name
    Dictionary *containers[JSON_MAX_DEPTH] = {};
    // The item of each open container; its members and elements are added to the item, and its Dictionary is made
    // only when first asked for, so that the containers of a document read and released cost none.
    DictionaryItem *containerItems[JSON_MAX_DEPTH] = {};
    std::string token;
    int64_t streamPosition = 0;
    int32_t line = 0;
    int32_t column = 0;
    int64_t lineStart = 0; // stream position where the current line begins

    bool attributePrefix = true; // write attribute keys with a leading '.'
    bool compact = false;        // no white space at all
    bool valueDone = false;
    bool commaSeen = false;

    uint8_t stringState = 0; // normal, after a backslash, in "\u", in "\x"
    uint8_t escapeCount = 0;
    uint16_t pendingSurrogate = 0; // a "\u" high surrogate waiting for its low half
    std::string nodePath;          // the path handed to the handler, kept to reuse its buffer
};

// Initialises every field: tag, log context "JSON", no handler, the Dictionary, indent width 4, attribute prefix on,
// compact from the argument; returns the json.
Json *Json_Init(Json *json, Dictionary *dictionary, bool compact);
// Appends the text as a quoted JSON string with the writer's escaping.
void Json_AppendQuoted(std::string *out, std::string_view text);
// Sets the node handler (null: none); true.
bool Json_SetNodeHandler(Json *json, JsonNodeHandler *handler);
// "Unknown", "ZeroLength", "UnknownLength", "Type", "FieldType", "String", "Integer", "Boolean", "Null",
// "DecodeSignature", "Authenticate", "Build"; "Unknown" for any other code.
const char *Json_GetErrorName(int32_t code);

// ---- Writer -------------------------------------------------------------------------------------------------------

// Writes the bound Dictionary as JSON text to the stream; true when every byte was taken and no item failed.
bool Json_WriteStream(Json *json, Stream *stream);
// The number of bytes the text would take, measured without storing it; 0 when an item cannot be written.
int64_t Json_GetWriteSize(Json *json);
// Writes the text to the file through a temporary file beside it that replaces the file only when the whole text was
// written, so a failed save keeps the old file; false (with an ERROR line) when the file cannot be written.
bool Json_SaveFile(Json *json, const char *path);
// Writes the same text into a standard output stream; its failure state tells the outcome.
std::ostream &Json_WriteToOutputStream(std::ostream &out, Json *json);
// Writes the text and a line feed to the program's standard output as its payload (core/output); false when it could
// not be written whole.
bool Json_WriteToStandardOutput(Json *json);
// Writes the text into the caller's buffer, cut at the capacity without notice and not terminated; the bytes
// written.
int64_t Json_WriteBuffer(Json *json, void *buffer, int64_t capacity);
// Writes the items of a Dictionary (containerType: the DictionaryType of the item holding it, 0 at the top) at the
// depth; true when the output stream has not failed. An Unknown item, or a scalar without a value text, stops the
// writing with false.
bool Json_WriteItems(Json *json, std::ostream &out, Dictionary *dictionary, uint32_t containerType, int32_t depth);

// ---- Reader -------------------------------------------------------------------------------------------------------

// Empties the bound Dictionary and reads one UTF-8 JSON value from the stream into it (as its single keyless item);
// false with Json::error set, the reason logged and the stream's error set, on any failure, including a document
// that ends before its value is complete.
bool Json_ParseStream(Json *json, Stream *stream);
// Json_ParseStream through a 4096-byte read buffer over the stream.
bool Json_ParseStreamBuffered(Json *json, Stream *stream);
// Opens the file (reading, others may read) and parses it buffered; false with the ERROR line "Unable to open file
// (<path>)" when it cannot be opened (the error code is not changed).
bool Json_LoadFile(Json *json, const char *path);
// Json_ParseStream over the bytes; a null pointer is fatal.
bool Json_ParseBuffer(Json *json, const void *data, int64_t length);
// Json_ParseBuffer of the text; also true when the parse failed without an error code of its own.
bool Json_ParseText(Json *json, std::string_view text);
// Formats the text with the core formatter and parses it as Json_ParseText does.
bool Json_ParseFormatV(Json *json, const char *format, va_list args);
// Clears the reader's state and the bound Dictionary; true.
bool Json_Reset(Json *json);
// One pass over the stream: reads until the value is complete (false), the data ends (false), a failure (false) or
// the stream's size was consumed (true); *consumed is the bytes consumed.
bool Json_ParseNext(Json *json, Stream *stream, int64_t *consumed);
// The n-th (from 0) '\'-separated component of a node path; empty when there are fewer components.
std::string_view Json_GetPathComponent(std::string_view path, int32_t n);
