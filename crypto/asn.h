// The ASN.1 reader and writer: DER (and BER indefinite lengths) parsed into a tree of nodes that point into the
// caller's buffer, typed readers, an object-identifier search and the two writers behind DER ECDSA signatures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct BigInt;

constexpr uint32_t ASN1_CLASS_ID = 0xe7d274d9;

// One element; its pointers refer to the caller's buffer, which must outlive the tree unchanged.
struct ASN1 {
    uint32_t classId = ASN1_CLASS_ID;
    const uint8_t *start = nullptr;   // the identifier octet
    uint8_t identifier = 0;           // first identifier octet (low byte of a high tag number)
    int32_t length = 0;               // content length
    const uint8_t *content = nullptr; // first content octet
    std::vector<ASN1> children;
};

// A new empty root node, owned by the caller (free with ASN1_Delete).
ASN1 *ASN1_Create();
// Sets the node up with the values given and no children.
void ASN1_Init(ASN1 *node, const uint8_t *start, uint8_t identifier, int32_t length, const uint8_t *content);
// Appends the buffer's top-level elements to the node's children; true when the whole buffer parsed, false for a
// missing node or buffer or malformed input.
bool ASN1_Parse(ASN1 *node, const uint8_t *buffer, size_t size);
// Frees the node and all its descendants; a missing node stops the program.
void ASN1_Delete(ASN1 *node);
// Frees all children and keeps the node; false for a missing node.
bool ASN1_Clear(ASN1 *node);
// Frees every node of the list with its descendants and releases the list's storage.
void ASN1_ReleaseChildren(std::vector<ASN1> *children);
// The child at index; null for a missing node or an index out of range.
const ASN1 *ASN1_GetChild(const ASN1 *node, int32_t index);
// Sets count to the number of children; false for a missing node.
bool ASN1_GetChildCount(const ASN1 *node, int32_t *count);
// The identifier octet's address; null for a missing node.
const uint8_t *ASN1_GetStart(const ASN1 *node);
// Header plus content size; 0 for a missing node.
size_t ASN1_GetEncodedSize(const ASN1 *node);
// The identifier octet; a missing node stops the program.
uint8_t ASN1_GetIdentifier(const ASN1 *node);
// The tag number (identifier & 0x1F); 0 for a missing node.
uint8_t ASN1_GetTag(const ASN1 *node);
// The content pointer; null for a missing node.
const uint8_t *ASN1_GetData(const ASN1 *node);
// The content length; 0 for a missing node.
int32_t ASN1_GetLength(const ASN1 *node);
// An INTEGER's content as an unsigned magnitude; false for another tag.
bool ASN1_GetBigInt(const ASN1 *node, BigInt *value);
// An INTEGER of at most four content bytes, unsigned; false (value 0) otherwise.
bool ASN1_GetInt(const ASN1 *node, int32_t *value);
// Dotted decimal text of an OBJECT IDENTIFIER; empty for another tag or a truncated one.
std::string ASN1_GetOidText(const ASN1 *node);
// UTF-8 text of a character string (BMPString converted); empty for another tag.
std::string ASN1_GetString(const ASN1 *node);
// Seconds of a UTCTime; false (seconds 0) for another tag or content below 6 bytes.
bool ASN1_GetTime(const ASN1 *node, double *seconds);
// Searches depth levels (-1 unlimited) for the OID text; true with found = the element after it (null when the
// node itself is the OID).
bool ASN1_FindOid(const ASN1 *node, const char *oid, int32_t depth, const ASN1 **found);
// Writes the value as a DER INTEGER at the buffer's start; false when it does not fit.
bool ASN1_EncodeInteger(const BigInt *value, uint8_t *buffer, size_t capacity);
// Appends an encoded element to the SEQUENCE in the buffer (a zeroed buffer is an empty one); total = the whole
// SEQUENCE's size; false when the element is malformed or the result does not fit.
bool ASN1_AppendToSequence(uint8_t *buffer, size_t capacity, const uint8_t *element, size_t elementSize, size_t *total);
