// ASN.1 DER/BER reading into a zero-copy node tree, typed readers, the object-identifier search and the two small
// writers used for DER ECDSA signatures.
#include "crypto/asn.h"

#include <cstring>

#include "core/check.h"
#include "core/clocks.h"
#include "core/strw.h"
#include "crypto/bigint.h"

namespace {

// Constructed elements nest at most this deep; deeper input is refused rather than recursed into.
constexpr int kMaxDepth = 64;

// Stops the program for a null node or one of another class. Functions that accept a missing node
// must test for null and return before they call this.
void Check(const ASN1 *node) {
    CHECK_POINTER(node);
    CHECK_TAG(node, ASN1_CLASS_ID, node->classId);
}

// What ReadHeader learns about one element. Content begins size octets after the header's start;
// for an indefinite element length stays 0 and the real extent is known only after its content is
// parsed.
struct Header {
    uint8_t identifier = 0;
    int64_t length = 0; // -1 for an invalid length
    size_t size = 0;    // identifier plus length octets; 0 when invalid
    bool indefinite = false;
};

// Reads the header at p; every octet read through a bound that yields 0 past the end. False when invalid.
bool ReadHeader(const uint8_t *buffer, size_t n, size_t p, Header *header) {
    auto at = [&](size_t i) -> uint8_t { return i < n ? buffer[i] : 0; };
    *header = Header();
    size_t q = p;
    uint8_t b = at(q++);
    uint8_t identifier = b;
    // Low five bits all set announce a tag number in the following octets, seven bits each, with
    // the high bit meaning that more follow. 1F 81 01 gives 1 << 7 | 1 = 129, kept as 0x81. A
    // number needing a sixth octet, or one cut off by the buffer's end, is refused.
    if ((b & 0x1F) == 0x1F) {
        uint32_t tag = 0;
        for (int count = 0;; count++) {
            if (count == 5 || q >= n)
                return false;
            uint8_t digit = at(q++);
            tag = tag << 7 | (digit & 0x7F);
            if (!(digit & 0x80))
                break;
        }
        identifier = (uint8_t)tag;
    }
    // Refuses these tag numbers whatever the upper three bits say, so 0x2D fails like 0x0D. The
    // value 31 can only come from the multi-octet form above.
    switch (identifier & 0x1F) {
    case 13:
    case 14:
    case 15:
    case 29:
    case 31:
        return false;
    default:
        break;
    }
    // A length octet missing at the buffer's end reads as 0 here. The callers catch that, because
    // the header's size then reaches beyond the data they have.
    uint8_t l = at(q++);
    int64_t length = 0;
    bool indefinite = false;
    if (l < 0x80) {
        length = l;
    } else if (l == 0xFF) {
        header->length = -1;
        return false;
    } else if (l == 0x80) {
        indefinite = true;
    } else {
        // Long form: the low bits count the big-endian length octets that follow, so 82 01 00 is
        // 256.
        int count = l & 0x7F;
        if (count > 4)
            return false;
        for (int i = 0; i < count; i++)
            length = length << 8 | at(q++);
        // Node lengths are int32_t, so a larger value could not be stored.
        if (length > 0x7FFFFFFF)
            return false;
    }
    header->identifier = identifier;
    header->length = length;
    header->indefinite = indefinite;
    header->size = q - p;
    return true;
}

// Declared ahead because ParseEncapsulated and ParseElements call each other.
bool ParseElements(const uint8_t *buffer, size_t n, size_t s, size_t extent, std::vector<ASN1> *into, bool indefinite,
                   int depth, size_t *consumed);

// Reads an encapsulated encoding inside a BIT STRING or OCTET STRING, when there is one; otherwise leaves no children.
void ParseEncapsulated(const uint8_t *buffer, size_t n, ASN1 *child, int depth) {
    // Too deep is no error here, unlike for a constructed element: the string simply stays a leaf.
    if (depth >= kMaxDepth)
        return;
    size_t start = (size_t)(child->content - buffer), used = 0;
    // Most strings hold plain data, so a failed parse only means there is nothing nested; children
    // gathered before the failure are dropped.
    if (!ParseElements(buffer, n, start, (size_t)child->length, &child->children, false, depth + 1, &used))
        ASN1_ReleaseChildren(&child->children);
}

// Reads consecutive elements from offset s, within extent octets, and appends them to the list,
// recursing into constructed ones. With indefinite set, a zero identifier closes the list. On
// success consumed is the number of octets used from s, the closing marker included. An empty
// extent fails, so callers skip the call for empty content.
bool ParseElements(const uint8_t *buffer, size_t n, size_t s, size_t extent, std::vector<ASN1> *into, bool indefinite,
                   int depth, size_t *consumed) {
    size_t end = s + extent;
    size_t p = s;
    for (;;) {
        if (p >= n || p >= end)
            return false;
        Header header;
        if (!ReadHeader(buffer, n, p, &header))
            return false;
        // The marker's own octets count as used, which lets the outer level step past them. For 30
        // 80 02 01 05 00 00 the content is 3 + 2 = 5 octets.
        if (header.identifier == 0 && indefinite) {
            *consumed = p + header.size - s;
            return *consumed <= extent;
        }
        size_t contentStart = p + header.size;
        if (contentStart > end)
            return false;
        // Compared by subtraction so that a huge length cannot wrap a sum; the test before
        // guarantees that end is not below contentStart.
        if (!header.indefinite && (uint64_t)header.length > end - contentStart)
            return false;
        ASN1 child;
        ASN1_Init(&child, buffer + p, header.identifier, (int32_t)header.length, buffer + contentStart);
        bool constructed = header.identifier & 0x20;
        if (constructed) {
            // An indefinite element may use everything left in its parent; the nested call reports
            // how much it really took.
            size_t inner = header.indefinite ? end - contentStart : (size_t)header.length;
            if (inner > 0) {
                if (depth >= kMaxDepth) {
                    ASN1_ReleaseChildren(into);
                    return false;
                }
                size_t used = 0;
                if (!ParseElements(buffer, n, contentStart, inner, &child.children, header.indefinite, depth + 1,
                                   &used)) {
                    ASN1_ReleaseChildren(&child.children);
                    ASN1_ReleaseChildren(into);
                    return false;
                }
                // A definite element keeps its declared length; an indefinite one spans what its parse used.
                if (header.indefinite)
                    child.length = (int32_t)used;
            }
        } else if (header.indefinite) {
            return false; // only constructed elements may have an indefinite length
        } else if (header.length > 0 && ((header.identifier & 0x1F) == 3 || (header.identifier & 0x1F) == 4)) {
            ParseEncapsulated(buffer, n, &child, depth);
        }
        into->push_back(std::move(child));
        // The step uses the stored node's length, not the header's, which is 0 for an indefinite
        // element.
        p = contentStart + (size_t)into->back().length;
        // A header takes at least two octets, so with fewer left no further element can begin.
        if (p + 1 >= end) {
            *consumed = p - s;
            return true;
        }
    }
}

// Number of octets of a long-form length.
size_t LengthOctetCount(size_t length) {
    if (length < 0x100)
        return 1;
    if (length < 0x10000)
        return 2;
    if (length < 0x1000000)
        return 3;
    // Four octets cover every length ReadHeader accepts.
    return 4;
}

// Writes the length octets at out (short form up to 127); the count written.
size_t WriteLength(uint8_t *out, size_t length) {
    if (length <= 127) {
        out[0] = (uint8_t)length;
        return 1;
    }
    // Long form, most significant octet first: 300 is written as 82 01 2C.
    size_t count = LengthOctetCount(length);
    out[0] = (uint8_t)(0x80 + count);
    for (size_t i = 0; i < count; i++)
        out[1 + i] = (uint8_t)(length >> (8 * (count - 1 - i)));
    return 1 + count;
}

// Tells in advance how many octets WriteLength will write, so content can be placed before its
// header. The two must agree: 127 takes 1, 128 takes 2, 300 takes 3.
size_t LengthFieldSize(size_t length) {
    return length <= 127 ? 1 : 1 + LengthOctetCount(length);
}

// Searches depth first. True with found still null means that this node is the OID; the parent
// call then turns that into the sibling after it.
bool FindOid(const ASN1 *node, const std::string &oid, int32_t depth, const ASN1 **found) {
    if ((node->identifier & 0x1F) == 6 && ASN1_GetOidText(node) == oid)
        return true;
    // A depth of 0 examines this node only and 1 adds its children; -1 is passed down unchanged
    // and never runs out.
    if (depth != -1 && --depth < 0)
        return false;
    for (size_t i = 0; i < node->children.size(); i++) {
        if (!FindOid(&node->children[i], oid, depth, found))
            continue;
        // A deeper level has already settled the answer, so it goes up untouched.
        if (*found != nullptr)
            return true;
        // The OID is the last child and has no successor, so this branch reports no match and the
        // caller goes on with its next child.
        if (i + 1 == node->children.size())
            return false;
        *found = &node->children[i + 1];
        return true;
    }
    return false;
}

} // namespace

ASN1 *ASN1_Create() {
    ASN1 *node = new ASN1();
    return node;
}

// Tests only for null, since the class id is set here. The pointers are borrowed and earlier
// children are dropped.
void ASN1_Init(ASN1 *node, const uint8_t *start, uint8_t identifier, int32_t length, const uint8_t *content) {
    CHECK_POINTER(node);
    node->classId = ASN1_CLASS_ID;
    node->start = start;
    node->identifier = identifier;
    node->length = length;
    node->content = content;
    node->children.clear();
}

// Existing children are not cleared first; call ASN1_Clear before reusing a node for another
// buffer. An empty buffer gives false.
bool ASN1_Parse(ASN1 *node, const uint8_t *buffer, size_t size) {
    if (node == nullptr || buffer == nullptr)
        return false;
    Check(node);
    size_t consumed = 0;
    return ParseElements(buffer, size, 0, size, &node->children, false, 0, &consumed);
}

// Only for nodes from ASN1_Create: children live inside their parent's vector and must not be
// deleted singly.
void ASN1_Delete(ASN1 *node) {
    Check(node);
    ASN1_ReleaseChildren(&node->children);
    delete node;
}

bool ASN1_Clear(ASN1 *node) {
    if (node == nullptr)
        return false;
    Check(node);
    ASN1_ReleaseChildren(&node->children);
    return true;
}

void ASN1_ReleaseChildren(std::vector<ASN1> *children) {
    CHECK_POINTER(children);
    // Swapping with an empty vector gives the storage back, where clear() would keep the capacity.
    std::vector<ASN1>().swap(*children);
}

const ASN1 *ASN1_GetChild(const ASN1 *node, int32_t index) {
    if (node == nullptr)
        return nullptr;
    Check(node);
    if (index < 0 || (size_t)index >= node->children.size())
        return nullptr;
    // Points into the parent's vector, so it is valid only until that list is changed or released.
    return &node->children[(size_t)index];
}

bool ASN1_GetChildCount(const ASN1 *node, int32_t *count) {
    CHECK_POINTER(count);
    *count = 0;
    if (node == nullptr)
        return false;
    Check(node);
    *count = (int32_t)node->children.size();
    return true;
}

const uint8_t *ASN1_GetStart(const ASN1 *node) {
    if (node == nullptr)
        return nullptr;
    Check(node);
    return node->start;
}

size_t ASN1_GetEncodedSize(const ASN1 *node) {
    if (node == nullptr)
        return 0;
    Check(node);
    // For an indefinite element the content length includes the end marker, so the size covers it
    // too.
    return (size_t)(node->content + node->length - node->start);
}

uint8_t ASN1_GetIdentifier(const ASN1 *node) {
    Check(node);
    return node->identifier;
}

uint8_t ASN1_GetTag(const ASN1 *node) {
    if (node == nullptr)
        return 0;
    Check(node);
    return node->identifier & 0x1F;
}

const uint8_t *ASN1_GetData(const ASN1 *node) {
    if (node == nullptr)
        return nullptr;
    Check(node);
    return node->content;
}

int32_t ASN1_GetLength(const ASN1 *node) {
    if (node == nullptr)
        return 0;
    Check(node);
    return node->length;
}

bool ASN1_GetBigInt(const ASN1 *node, BigInt *value) {
    // ASN1_GetTag gives 0 for a missing node, so null leaves here before it is dereferenced; the
    // other typed readers rely on the same.
    if (ASN1_GetTag(node) != 2)
        return false;
    return BigInt_FromBytes(value, node->content, (size_t)node->length);
}

bool ASN1_GetInt(const ASN1 *node, int32_t *value) {
    CHECK_POINTER(value);
    *value = 0;
    if (ASN1_GetTag(node) != 2 || node->length > 4)
        return false;
    // Big-endian without sign extension: the single octet FF gives 255. Empty content gives 0 and
    // true.
    uint32_t v = 0;
    for (int32_t i = 0; i < node->length; i++)
        v = v << 8 | node->content[i];
    *value = (int32_t)v;
    return true;
}

std::string ASN1_GetOidText(const ASN1 *node) {
    if (ASN1_GetTag(node) != 6)
        return {};
    std::string text;
    uint32_t value = 0;
    bool first = true, pending = false;
    for (int32_t i = 0; i < node->length; i++) {
        uint8_t octet = node->content[i];
        // Each octet adds seven bits and a clear high bit ends the number: 86 48 is 6 * 128 + 72 =
        // 840.
        value = value << 7 | (octet & 0x7F);
        pending = true;
        if (octet & 0x80)
            continue;
        if (first) {
            // The first number packs two arcs as 40 * x + y with x at most 2: 42 gives "1.2" and
            // 120 gives "2.40".
            uint32_t x = value < 40 ? 0 : value < 80 ? 1 : 2;
            text = std::to_string(x) + "." + std::to_string((int32_t)(value - 40 * x));
            first = false;
        } else {
            text += "." + std::to_string((int32_t)value);
        }
        value = 0;
        pending = false;
    }
    // The last octet promised another one, so the identifier is cut short.
    if (pending)
        return {};
    return text;
}

std::string ASN1_GetString(const ASN1 *node) {
    switch (ASN1_GetTag(node)) {
    case 12:
    case 19:
    case 20:
    case 22:
        return std::string((const char *)node->content, (size_t)node->length);
    case 30: {
        std::u16string units;
        // Two octets make one unit, high octet first, so 00 41 is "A"; an odd last octet is
        // ignored.
        for (int32_t i = 0; i + 1 < node->length; i += 2)
            units += (char16_t)(node->content[i] << 8 | node->content[i + 1]);
        return StrW_ToUtf8(units);
    }
    default:
        return {};
    }
}

bool ASN1_GetTime(const ASN1 *node, double *seconds) {
    CHECK_POINTER(seconds);
    *seconds = 0;
    if (ASN1_GetTag(node) != 23 || node->length < 6)
        return false;
    // Reads two decimal digits, or 0 when the content ends before them, so a bare YYMMDD means
    // midnight.
    auto field = [&](int32_t offset) {
        if (node->length < offset + 2)
            return 0;
        return (node->content[offset] - '0') * 10 + (node->content[offset + 1] - '0');
    };
    *seconds = Time_FromFields(field(6), field(8), field(10), field(2), field(4), 2000 + field(0));
    return true;
}

// Clears found before searching, because FindOid takes a null there as a match on the node itself.
bool ASN1_FindOid(const ASN1 *node, const char *oid, int32_t depth, const ASN1 **found) {
    CHECK_POINTER(found);
    *found = nullptr;
    if (node == nullptr || oid == nullptr)
        return false;
    Check(node);
    return FindOid(node, oid, depth, found);
}

bool ASN1_EncodeInteger(const BigInt *value, uint8_t *buffer, size_t capacity) {
    size_t length = (size_t)BigInt_ByteLength(value);
    size_t header = 1 + LengthFieldSize(length);
    // Checked before the first write, so a buffer that is too small stays untouched.
    if (header + length > capacity)
        return false;
    buffer[0] = 0x02;
    WriteLength(buffer + 1, length);
    size_t count = 0;
    return BigInt_ToBytes(value, buffer + header, length, &count);
}

// Grows the SEQUENCE in place, so a signature is built by one call per INTEGER. The element must
// lie outside the buffer.
bool ASN1_AppendToSequence(uint8_t *buffer, size_t capacity, const uint8_t *element, size_t elementSize,
                           size_t *total) {
    CHECK_POINTER(total);
    CHECK_ASSERT(capacity >= 2, "DataSize is too small");
    CHECK_POINTER(buffer);
    *total = 0;
    if (element == nullptr)
        return false;
    Header item;
    // The element must fit in elementSize; that many octets are copied, so pass its exact encoded
    // size.
    if (!ReadHeader(element, elementSize, 0, &item) || item.indefinite || item.size < 2 ||
        item.size + (size_t)item.length > elementSize)
        return false;
    Header sequence;
    if (!ReadHeader(buffer, capacity, 0, &sequence) || sequence.indefinite)
        return false;
    // With length 0 both a zeroed buffer and an empty SEQUENCE (30 00) pass; content is accepted
    // only under tag 16.
    if (sequence.length > 0 ? (sequence.identifier & 0x1F) != 16 : (sequence.identifier & 0x0F) != 0)
        return false;
    size_t old = (size_t)sequence.length;
    if (sequence.size + old > capacity)
        return false;
    size_t grown = old + elementSize;
    size_t header = 1 + LengthFieldSize(grown);
    if (header + grown > capacity)
        return false;
    // The header can grow: 120 + 10 = 130 content octets need three header octets instead of two.
    // The old content must move before the header is written, or its first octet would be
    // overwritten.
    memmove(buffer + header, buffer + sequence.size, old);
    memcpy(buffer + header + old, element, elementSize);
    buffer[0] = 0x30;
    WriteLength(buffer + 1, grown);
    *total = header + grown;
    return true;
}
