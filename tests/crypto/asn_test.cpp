// The ASN.1 reader and writer: byte cases for the parser's shapes and refusals, the typed readers, the OID search
// and the two writers.
#include "crypto/asn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/clocks.h"
#include "crypto/bigint.h"

namespace {

// Feeds hand-written byte strings to the ASN.1 parser and checks the tree it builds, then runs the
// typed readers, the OID search and the two writers. Each input is parsed as soon as its holder is
// constructed, and the checks reach the elements through the children of an artificial root.
// Failing reads are judged by the value they leave behind as well as by their result. The writer
// test closes the circle by parsing its own output.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> bytes;
    for (int v : values)
        bytes.push_back((uint8_t)v);
    return bytes;
}

// A tree for the bytes, freed with the holder; ok tells whether the parse succeeded.
struct Tree {
    // Declared first, so it is filled before the constructor body hands its address to the parser.
    // It also outlives the tree, which the destructor body deletes before members go away.
    std::vector<uint8_t> bytes;
    ASN1 *root = ASN1_Create();
    bool ok = false;
    explicit Tree(std::vector<uint8_t> b) : bytes(std::move(b)) { ok = ASN1_Parse(root, bytes.data(), bytes.size()); }
    ~Tree() { ASN1_Delete(root); }
    // The root is only a container: the first element of the input is its child 0.
    const ASN1 *Top(int i = 0) const { return ASN1_GetChild(root, i); }
};

TEST(ASN1, ParseShapes) {
    struct Case {
        std::vector<uint8_t> bytes;
        bool ok;
        int top; // top-level children when parsed
    };
    std::vector<uint8_t> deep;
    // Each pass opens one more SEQUENCE of indefinite length, so the INTEGER 5 ends up 70 levels
    // down.
    for (int i = 0; i < 70; i++)
        deep.insert(deep.end(), {0x30, 0x80});
    deep.insert(deep.end(), {0x02, 0x01, 0x05});
    // Elements are tag, length, content: 02 01 05 is the INTEGER 5. An empty input is refused,
    // while elements side by side at the top level are accepted. In 02 FF 05 the length byte
    // announces 127 further length bytes that are not there.
    const Case cases[] = {
        {{}, false, 0},
        {Bytes({0x02, 0x01, 0x05}), true, 1},
        {Bytes({0x30, 0x00, 0x02, 0x01, 0x05}), true, 2},
        {Bytes({0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00}), true, 1},
        {Bytes({0x02, 0xFF, 0x05}), false, 0},
        {Bytes({0x0D, 0x01, 0x05}), false, 0},
        {Bytes({0x0E, 0x01, 0x05}), false, 0},
        {Bytes({0x0F, 0x01, 0x05}), false, 0},
        {Bytes({0x1D, 0x01, 0x05}), false, 0},
        {Bytes({0x30, 0x03, 0x02, 0x05, 0x05}), false, 0},             // runs past its SEQUENCE
        {Bytes({0x02, 0x84, 0x7F, 0xFF, 0xFF, 0xFF, 0x00}), false, 0}, // length far past the buffer
        {Bytes({0x02, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}), false, 0}, // length beyond 32 bits
        {Bytes({0x02, 0x80, 0x00, 0x00}), false, 0},                   // primitive with indefinite length
        {deep, false, 0},                                              // nesting beyond the limit
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        Tree tree(cases[i].bytes);
        EXPECT_EQ(tree.ok, cases[i].ok) << "case " << i;
        if (cases[i].ok) {
            // Starts at -1 so that a count that was never written cannot match a row.
            int32_t count = -1;
            ASN1_GetChildCount(tree.root, &count);
            EXPECT_EQ(count, cases[i].top) << "case " << i;
        }
    }

    Tree indefinite(Bytes({0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00}));
    // The length of an indefinite element includes its end marker: 3 bytes of INTEGER and 2
    // closing zeros make 5.
    EXPECT_EQ(ASN1_GetLength(indefinite.Top()), 5);
    int32_t five = 0;
    EXPECT_TRUE(ASN1_GetInt(ASN1_GetChild(indefinite.Top(), 0), &five));
    EXPECT_EQ(five, 5);
    // The 5 content bytes plus the tag and length bytes.
    EXPECT_EQ(ASN1_GetEncodedSize(indefinite.Top()), 7u);
}

TEST(ASN1, EncapsulatedStrings) {
    // The OCTET STRING's 5 content bytes are themselves a complete SEQUENCE, so the parser hangs
    // it below the string as a child.
    Tree wrapped(Bytes({0x04, 0x05, 0x30, 0x03, 0x02, 0x01, 0x07}));
    ASSERT_TRUE(wrapped.ok);
    const ASN1 *inner = ASN1_GetChild(wrapped.Top(), 0);
    EXPECT_EQ(ASN1_GetIdentifier(inner), 0x30);
    // Content that is no ASN.1 must not fail the parse: DE AD would ask for 45 length bytes. The
    // string keeps its 4 raw bytes instead.
    Tree raw(Bytes({0x04, 0x04, 0xDE, 0xAD, 0xBE, 0xEF}));
    ASSERT_TRUE(raw.ok);
    EXPECT_EQ(ASN1_GetLength(raw.Top()), 4);
    EXPECT_EQ(ASN1_GetData(raw.Top())[0], 0xDE);
}

TEST(ASN1, TypedReaders) {
    int32_t value = 7;
    // The content is 2^32, one more than 32 bits can hold. The read fails and overwrites the
    // earlier 7 with 0.
    Tree five(Bytes({0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_FALSE(ASN1_GetInt(five.Top(), &value));
    EXPECT_EQ(value, 0);
    Tree empty(Bytes({0x02, 0x00}));
    EXPECT_TRUE(ASN1_GetInt(empty.Top(), &value));
    // Content is read as unsigned: FF gives 255, not the -1 of two's complement. The big integer
    // reader agrees.
    Tree ff(Bytes({0x02, 0x01, 0xFF}));
    EXPECT_TRUE(ASN1_GetInt(ff.Top(), &value));
    EXPECT_EQ(value, 255);
    BigInt big;
    EXPECT_TRUE(ASN1_GetBigInt(ff.Top(), &big));
    EXPECT_EQ(BigInt_ToHex(&big), "FF");
    EXPECT_FALSE(ASN1_GetBigInt(nullptr, &big));

    // The first byte 2A is 42 = 1*40 + 2, giving "1.2". Later arcs carry 7 bits per byte: 86 48 is
    // 6*128 + 72 = 840. In the second row 88 37 is 1079, and 1079 - 80 gives "2.999".
    struct Oid {
        std::vector<uint8_t> bytes;
        const char *text;
    } oids[] = {
        {Bytes({0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}), "1.2.840.113549.1.7.2"},
        {Bytes({0x06, 0x02, 0x88, 0x37}), "2.999"},
        {Bytes({0x06, 0x02, 0x2A, 0x86}), ""},
        {Bytes({0x04, 0x01, 0x2A}), ""},
    };
    // The last two rows give an empty text: one ends in a byte whose high bit promises another,
    // the other is an OCTET STRING.
    for (const Oid &oid : oids) {
        Tree tree(oid.bytes);
        EXPECT_EQ(ASN1_GetOidText(tree.Top()), oid.text);
    }

    // Tag 1E holds two bytes per character, high byte first.
    Tree bmp(Bytes({0x1E, 0x04, 0x00, 0x41, 0x00, 0x42}));
    EXPECT_EQ(ASN1_GetString(bmp.Top()), "AB");
    Tree utf8(Bytes({0x0C, 0x02, 'h', 'i'}));
    EXPECT_EQ(ASN1_GetString(utf8.Top()), "hi");

    double seconds = 1;
    // Two-digit years all land in the 2000s here: 99 is read as 2099, not 1999.
    std::string t1 = "250102030405Z", t2 = "991231235959Z";
    std::vector<uint8_t> b1 = {0x17, (uint8_t)t1.size()}, b2 = {0x17, (uint8_t)t2.size()};
    b1.insert(b1.end(), t1.begin(), t1.end());
    b2.insert(b2.end(), t2.begin(), t2.end());
    Tree time1(b1), time2(b2);
    EXPECT_TRUE(ASN1_GetTime(time1.Top(), &seconds));
    // The arguments run hour, minute, second, month, day, year.
    EXPECT_EQ(seconds, Time_FromFields(3, 4, 5, 1, 2, 2025));
    EXPECT_TRUE(ASN1_GetTime(time2.Top(), &seconds));
    EXPECT_EQ(seconds, Time_FromFields(23, 59, 59, 12, 31, 2099));
    // Tag 18, with its four-digit year, is refused, and the seconds are reset to 0.
    Tree general(Bytes({0x18, 0x0F, '2', '0', '2', '5', '0', '1', '0', '2', '0', '3', '0', '4', '0', '5', 'Z'}));
    EXPECT_FALSE(ASN1_GetTime(general.Top(), &seconds));
    EXPECT_EQ(seconds, 0);
}

TEST(ASN1, FindOid) {
    // SEQUENCE { OID 1.2.840.113549.1.1.1, NULL } and SEQUENCE { NULL, OID }
    Tree pair(Bytes({0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00}));
    const ASN1 *found = nullptr;
    // The search hands back the element after the OID, here the NULL with tag 5, not the OID
    // itself.
    EXPECT_TRUE(ASN1_FindOid(pair.Top(), "1.2.840.113549.1.1.1", 1, &found));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(ASN1_GetTag(found), 5);
    // A miss clears the pointer left by the earlier hit.
    EXPECT_FALSE(ASN1_FindOid(pair.Top(), "1.2.840.113549.1.1.2", -1, &found));
    EXPECT_EQ(found, nullptr);
    // The OID is present but nothing follows it, so there is nothing to hand back and the search
    // fails.
    Tree last(Bytes({0x30, 0x0D, 0x05, 0x00, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}));
    EXPECT_FALSE(ASN1_FindOid(last.Top(), "1.2.840.113549.1.1.1", 1, &found));
    // One level deeper needs depth 2.
    Tree nested(
        Bytes({0x30, 0x0F, 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00}));
    EXPECT_FALSE(ASN1_FindOid(nested.Top(), "1.2.840.113549.1.1.1", 1, &found));
    EXPECT_TRUE(ASN1_FindOid(nested.Top(), "1.2.840.113549.1.1.1", 2, &found));
}

TEST(ASN1, Writers) {
    uint8_t buffer[320] = {};
    BigInt r, s;
    BigInt_FromHex(&r, "80");
    BigInt_SetInt(&s, 5);
    uint8_t element[200];
    size_t total = 0;
    ASSERT_TRUE(ASN1_EncodeInteger(&r, element, sizeof(element)));
    // No zero byte is put before 80, which matches the unsigned reading above.
    EXPECT_EQ(std::vector<uint8_t>(element, element + 3), Bytes({0x02, 0x01, 0x80}));
    ASSERT_TRUE(ASN1_AppendToSequence(buffer, sizeof(buffer), element, 3, &total));
    ASSERT_TRUE(ASN1_EncodeInteger(&s, element, sizeof(element)));
    ASSERT_TRUE(ASN1_AppendToSequence(buffer, sizeof(buffer), element, 3, &total));
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + total), Bytes({0x30, 0x06, 0x02, 0x01, 0x80, 0x02, 0x01, 0x05}));
    // The element needs 3 bytes, so a buffer of 2 is refused.
    EXPECT_FALSE(ASN1_EncodeInteger(&r, element, 2));

    // Growing past 127 content bytes moves the content behind a long-form length.
    BigInt big;
    // 132 hex digits are 66 bytes (0x42), so the whole element takes 68.
    BigInt_FromHex(&big, std::string(132, 'A').c_str());
    uint8_t seq[320] = {};
    ASSERT_TRUE(ASN1_EncodeInteger(&big, element, sizeof(element)));
    EXPECT_EQ(element[1], 0x42);
    // The total still holds 8 from the first buffer, yet the result below is 139: the sequence's
    // state lives in the buffer, and a zeroed one starts afresh.
    ASSERT_TRUE(ASN1_AppendToSequence(seq, sizeof(seq), element, 68, &total));
    ASSERT_TRUE(ASN1_AppendToSequence(seq, sizeof(seq), element, 68, &total));
    // 2*68 = 136 content bytes need the header 30 81 88, and 3 + 136 = 139.
    EXPECT_EQ(total, 139u);
    EXPECT_EQ(std::vector<uint8_t>(seq, seq + 4), Bytes({0x30, 0x81, 136, 0x02}));
    Tree tree(std::vector<uint8_t>(seq, seq + total));
    ASSERT_TRUE(tree.ok);
    int32_t count = 0;
    ASN1_GetChildCount(tree.Top(), &count);
    EXPECT_EQ(count, 2);
    // A third element would need 3 + 204 = 207 bytes.
    EXPECT_FALSE(ASN1_AppendToSequence(seq, 140, element, 68, &total));
    EXPECT_FALSE(ASN1_AppendToSequence(seq, sizeof(seq), element, 5, &total)); // element longer than given
}

} // namespace
