// The metafile reader and the content geometry: the worked layout, the documented defaults and refusals, and the
// malformed geometries a later copy would cut wrongly, each document read whole and again one byte at a time.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/digestlist.h"
#include "base/metafile.h"
#include "base/padding.h"
#include "base/storagerequest.h"
#include "core/base64.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/stream.h"
#include "crypto/hash.h"
#include "support/documentshapes.h"
#include "support/testutil.h"
#include "support/webpooltest.h"

namespace {

// A stream that hands over one byte per read, so the reader's state must survive every cut.
struct ByteStream {
    Stream stream;
    std::string data;
    size_t position = 0;

    explicit ByteStream(std::string text) : data(std::move(text)) {
        // The table is static, so it outlives each ByteStream that uses it. Of the operations,
        // just reading and the size are supplied.
        static const StreamOps kOps = {nullptr, nullptr, Read, nullptr, nullptr, nullptr, GetSize};
        // The stream keeps this object's address as its context, so a ByteStream must stay where
        // it was constructed and outlive the load.
        Stream_Init(&stream, this, &kOps);
    }
    static bool Read(void *context, void *buffer, int32_t length, int32_t *count) {
        auto *self = static_cast<ByteStream *>(context);
        *count = 0;
        // The end of the data and a length of zero or less both return false with a count of 0.
        // Otherwise one byte is delivered, however many were asked for.
        if (length <= 0 || self->position >= self->data.size())
            return false;
        memcpy(buffer, self->data.data() + self->position++, 1);
        *count = 1;
        return true;
    }
    // Reports the length of the whole text, not what is left to read.
    static bool GetSize(void *context, int64_t *size) {
        *size = (int64_t) static_cast<ByteStream *>(context)->data.size();
        return true;
    }
};

// A JSON list of `count` distinct Base64 digests of `length` bytes.
std::string Digests(int count, int length = 20) {
    std::string out = "[";
    for (int i = 0; i < count; i++) {
        // Digest i is filled with the byte i + 1, so a test can tell from the first byte which
        // piece a digest belongs to. The cast wraps at 256, so the digests are distinct up to 255
        // pieces and beyond that they repeat.
        std::vector<uint8_t> digest(length, (uint8_t)(i + 1));
        out += (i ? ",\"" : "\"") + Base64_Encode(std::span<const uint8_t>(digest)) + "\"";
    }
    return out + "]";
}

// Loads the document whole into one metafile and byte by byte into another; both must agree on the outcome.
struct Loaded {
    // Both metafiles belong to this object, so lists and strings fetched from them are to be used
    // while the Loaded is in scope.
    MetaFile *whole = MetaFile_Create();
    MetaFile *bytewise = MetaFile_Create();
    bool ok = false;
    int32_t code = 0, extra = 0;

    explicit Loaded(const std::string &document, bool allowOutsideLinks = false) {
        MetaFile_SetAllowOutsideLinks(whole, allowOutsideLinks);
        MetaFile_SetAllowOutsideLinks(bytewise, allowOutsideLinks);
        // The outcome and error of this load are what the tests read through ok, code and extra;
        // the bytewise load is just compared against them.
        ok = MetaFile_LoadBuffer(whole, document.data(), (int64_t)document.size());
        MetaFile_GetError(whole, &code, &extra);
        ByteStream stream(document);
        bool okBytewise = MetaFile_LoadStream(bytewise, &stream.stream);
        int32_t code2, extra2;
        MetaFile_GetError(bytewise, &code2, &extra2);
        // These are EXPECT checks because a constructor cannot hold an ASSERT, which returns from
        // the function. A disagreement therefore fails the test but lets it go on, and the
        // document is printed to identify the case.
        EXPECT_EQ(ok, okBytewise) << document;
        EXPECT_EQ(code, code2) << document;
        EXPECT_EQ(extra, extra2) << document;
    }
    ~Loaded() {
        MetaFile_Destroy(&whole);
        MetaFile_Destroy(&bytewise);
    }
};

// The text stops after "digests": so each test appends a digest list and two closing braces. The
// pad ranges are listed out of order on purpose of the sorting check, and C's own pad of 99 must
// give way to them. The layout is A at 0..19 with padding to 31, B at 32 with padding to 47, C
// empty at 48, and D at 48..57 with padding to 63.
const char *kWorkedExample = R"({"id": "build-1",
  "files": [{"name": "A", "size": 20}, {"name": "B", "size": 1}, {"name": "C", "size": 0, "pad": 99},
            {"name": "D", "size": 10}],
  "pad": [{"offset": 58, "size": 6}, {"offset": 20, "size": 12}, {"offset": 33, "size": 15}],
  "pieces": {"size": 16, "algorithm": "SHA1", "digests": )";

TEST(MetaFile, WorkedLayout) {
    Loaded loaded(std::string(kWorkedExample) + Digests(4) + "}}");
    ASSERT_TRUE(loaded.ok) << loaded.code;
    for (MetaFile *metafile : {loaded.whole, loaded.bytewise}) {
        const FileList *files = MetaFile_GetFiles(metafile);
        ASSERT_EQ(files->Entries.size(), 4u);
        // The data is 20 + 1 + 0 + 10 = 31 bytes and the padding 12 + 15 + 6 = 33, together 64
        // bytes or four pieces of 16.
        EXPECT_EQ(files->TotalLength, 31);
        EXPECT_EQ(files->TotalPadding, 33);
        const int64_t offsets[] = {0, 32, 48, 48}, pads[] = {12, 15, 0, 6};
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(files->Entries[i].Offset, offsets[i]) << i;
            EXPECT_EQ(files->Entries[i].Pad, pads[i]) << i;
        }
        EXPECT_TRUE(MetaFile_HasPadRanges(metafile));
        EXPECT_EQ(MetaFile_GetPadRanges(metafile)->front().Offset, 20); // sorted
        ASSERT_EQ(MetaFile_GetPieceDataLengthCount(metafile), 4);
        // Piece 1 covers 16..31, of which A's data takes 16..19, so 4 bytes count. Piece 2 holds
        // B's single byte, and piece 3 holds D's 10 bytes.
        const int32_t lengths[] = {16, 4, 1, 10};
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(MetaFile_GetPieceDataLength(metafile, i), lengths[i]) << i;
        // Offset 40 lies in B's padding and still finds B. Offset 48 is shared by the empty C and
        // by D, and D is found. Offset 64 is one past the content and finds nothing.
        EXPECT_EQ(FileList_FindByOffset(files, 40)->Name, "B");
        EXPECT_EQ(FileList_FindByOffset(files, 48)->Name, "D");
        EXPECT_EQ(FileList_FindByOffset(files, 64), nullptr);
        // The name is matched without regard to letter case.
        EXPECT_EQ(FileList_FindByName(files, "d")->Name, "D");
        EXPECT_EQ(FileList_FindByName(files, "E"), nullptr);
        const PieceList *pieces = MetaFile_GetPieceList(metafile);
        // The length is passed less one so that the end falls on the last byte: D ends at 48 + 15
        // = 63, which is in piece 3, whereas 48 + 16 = 64 would lie past the content. Both First
        // and Last are indices of pieces in the range.
        PieceRange d = PieceList_GetPieceRange(pieces, 48, 10 + 6 - 1, false);
        PieceRange a = PieceList_GetPieceRange(pieces, 0, 20 + 12 - 1, false);
        PieceRange c = PieceList_GetPieceRange(pieces, 48, 0, true);
        EXPECT_EQ(d.First, 3);
        EXPECT_EQ(d.Last, 3);
        EXPECT_EQ(a.First, 0);
        EXPECT_EQ(a.Last, 1);
        EXPECT_EQ(c.First, 3);
        EXPECT_EQ(c.Last, 3);
        // Offset 1000 would be piece 62 of 16 bytes; the result is held to the last piece, 3.
        PieceRange past = PieceList_GetPieceRange(pieces, 1000, 5, true);
        EXPECT_EQ(past.First, 3);
        EXPECT_EQ(past.Last, 3);
        EXPECT_STREQ(MetaFile_GetId(metafile), "build-1");
    }
}

TEST(MetaFile, PieceLookups) {
    Loaded loaded(std::string(kWorkedExample) + Digests(4) + "}}");
    ASSERT_TRUE(loaded.ok);
    const PieceList *pieces = MetaFile_GetPieceList(loaded.whole);
    // The buffer has room for the longest digest, while the SHA1 digests here fill 20 bytes of it.
    uint8_t digest[PIECELIST_MAX_DIGEST_LENGTH] = {};
    PieceList_CopyDigest(pieces, 2, digest, sizeof digest);
    // Digests fills the entry at index 2 with the byte 3.
    EXPECT_EQ(digest[0], 3);
    EXPECT_EQ(PieceList_FindDigest(pieces, digest), 2);
    EXPECT_TRUE(PieceList_DigestEquals(pieces, 2, digest, 20));
    // The first 19 bytes do match, so it is the differing length that makes the comparison fail.
    EXPECT_FALSE(PieceList_DigestEquals(pieces, 2, digest, 19));
    EXPECT_EQ(PieceList_GetDigestText(pieces, 0), "0101010101010101010101010101010101010101");
    EXPECT_NE(PieceList_GetHash(pieces), nullptr);
    memset(digest, 9, sizeof digest);
    EXPECT_EQ(PieceList_FindDigest(pieces, digest), -1);
    // Index 4 equals the count, which is the first index out of range.
    EXPECT_DEATH(PieceList_CopyDigest(pieces, 4, digest, sizeof digest), "index out of bounds");
    EXPECT_DEATH(MetaFile_GetPieceDataLength(loaded.whole, 4), "Index out of range");

    PieceList empty;
    PieceList_Init(&empty);
    EXPECT_EQ(PieceList_FindDigest(&empty, digest), -1);
    // An empty list still answers with the range 0..0, so a caller cannot learn from the range
    // whether piece 0 exists and has to look at the count.
    PieceRange range = PieceList_GetPieceRange(&empty, 100, 0, true);
    EXPECT_EQ(range.First, 0);
    EXPECT_EQ(range.Last, 0);
}

TEST(MetaFile, DefaultsAndLenientValues) {
    {
        Loaded loaded(R"({"id": "t", "files": [], "pieces": {"digests": []}})");
        ASSERT_TRUE(loaded.ok);
        const PieceList *pieces = MetaFile_GetPieceList(loaded.whole);
        EXPECT_EQ(pieces->PieceSize, 4194304);
        EXPECT_STREQ(pieces->Algorithm, "SHA1");
        EXPECT_TRUE(pieces->HashPadding);
        EXPECT_EQ(pieces->Count, 0);
        EXPECT_EQ(MetaFile_GetFiles(loaded.whole)->TotalLength, 0);
        EXPECT_EQ(MetaFile_GetFiles(loaded.whole)->TotalPadding, 0);
        EXPECT_STREQ(MetaFile_GetId(loaded.whole), "t");
    }
    // Member names are matched in any letter case. For hashPadding the text "TRUE" is true, but
    // the number 1 is not. A size given as text is read up to the first character that is no
    // digit, so "16abc" gives 16, and text without leading digits leaves the default of 4194304.
    struct Row {
        const char *pieces;
        int32_t size;
        bool hashPadding;
    } rows[] = {
        {R"("HASHPADDING": "TRUE")", 4194304, true},
        {R"("hashPadding": 1)", 4194304, false},
        {R"("hashPadding": false)", 4194304, false},
        {R"("Size": "16abc")", 16, true},
        {R"("size": "")", 4194304, true},
        {R"("size": "x")", 4194304, true},
    };
    for (const Row &row : rows) {
        Loaded loaded(std::string(R"({"pieces": {"digests": [], )") + row.pieces + R"(}, "files": [], "id": "t"})");
        const PieceList *pieces = MetaFile_GetPieceList(loaded.whole);
        EXPECT_EQ(pieces->PieceSize, row.size) << row.pieces;
        EXPECT_EQ(pieces->HashPadding, row.hashPadding) << row.pieces;
    }
    Loaded longId(R"({"id": ")" + std::string(200, 'x') + R"(", "files": [], "pieces": {"digests": []}})");
    // An id that is too long is cut to its first 133 characters instead of being refused.
    EXPECT_EQ(std::string(MetaFile_GetId(longId.whole)), std::string(133, 'x'));
}

TEST(MetaFile, EntriesByIndexAppearance) {
    // Indices 0, 1, 0 make three entries (a member name holding the path separator reaches element 0 again); keys in
    // other letter case still count; unknown keys are ignored.
    Loaded loaded(R"({"id": "t", "FILES": [{"name": "a", "SIZE": 4, "mtime": 12.5, "attr": "264", "other": [1, 2]},
                                {"name": "b", "size": 4, "pad": 8}],
                      "files\\0\\name": "c",
                      "pieces": {"size": 8, "digests": )" +
                  Digests(2) + "}}");
    // The sizes have to add up for the load to succeed: 4 for a, 4 + 8 for b and 0 for c make 16
    // bytes, which is two pieces of 8.
    ASSERT_TRUE(loaded.ok) << loaded.code;
    const FileList *files = MetaFile_GetFiles(loaded.whole);
    ASSERT_EQ(files->Entries.size(), 3u);
    // The member written as a path opens a third entry with its own name; it does not rename the
    // first one.
    EXPECT_EQ(files->Entries[2].Name, "c");
    EXPECT_EQ(files->Entries[0].Mtime, 12.5);
    EXPECT_TRUE(files->Entries[0].HasAttr);
    // The text "264" is 256 + 8, and what is kept is 8, the value of its low byte.
    EXPECT_EQ(files->Entries[0].Attr, 8);
    EXPECT_FALSE(files->Entries[1].HasAttr);
}

TEST(MetaFile, RefusedDocuments) {
    const std::string digests1 = Digests(1);
    // Several rows agree in every respect but one, so that the intended rule does the refusing. In
    // "padding across pieces" the bytes add up to 16, two full pieces, but a's padding covers 6..9
    // and crosses the boundary at 8. In "negative pad" 16 - 8 would match the single digest, and
    // in "pad above 2^31-1" the pad is exactly four pieces for four digests. The overlapping
    // ranges 4..6 and 6..7 share byte 6.
    struct Row {
        const char *name;
        std::string document;
        // An extra of -1 means that the value is not checked, as for the JSON error.
        int32_t code, extra;
    } rows[] = {
        {"not JSON", "{\"files\": [", 987, -1},
        {"file without a name", R"({"id": "t", "files": [{"size": 0}]})", 976, 0},
        {"digests of two lengths", R"({"id": "t", "files": [], "pieces": {"digests": ["AAAA", "AAAAAAAA"]}})", 987, 11},
        {"digest decoding to nothing", R"({"id": "t", "files": [], "pieces": {"digests": ["!!"]}})", 987, 11},
        {"digest over 64 bytes", R"({"id": "t", "files": [], "pieces": {"digests": )" + Digests(1, 65) + "}}", 987, 11},
        {"fewer digests than pieces",
         R"({"id": "t", "files": [{"name": "a", "size": 16}], "pieces": {"size": 8, "digests": )" + digests1 + "}}", 976, 0},
        {"more digests than pieces",
         R"({"id": "t", "files": [{"name": "a", "size": 8}], "pieces": {"size": 8, "digests": )" + Digests(2) + "}}", 976, 0},
        {"last piece not filled",
         R"({"id": "t", "files": [{"name": "a", "size": 7}], "pieces": {"size": 8, "digests": )" + digests1 + "}}", 976, 0},
        {"padding across pieces",
         R"({"id": "t", "files": [{"name": "a", "size": 6, "pad": 4}, {"name": "b", "size": 6}],
             "pieces": {"size": 8, "digests": )" +
             Digests(2) + "}}",
         976, 0},
        {"overlapping pad ranges",
         R"({"id": "t", "files": [{"name": "a", "size": 4}], "pad": [{"offset": 4, "size": 3}, {"offset": 6, "size": 2}],
             "pieces": {"size": 8, "digests": )" +
             digests1 + "}}",
         976, 0},
        {"pad range past the content",
         R"({"id": "t", "files": [{"name": "a", "size": 4}], "pad": [{"offset": 4, "size": 4}, {"offset": 20, "size": 2}],
             "pieces": {"size": 8, "digests": )" +
             digests1 + "}}",
         976, 0},
        {"negative size", R"({"id": "t", "files": [{"name": "a", "size": -8}], "pieces": {"size": 8, "digests": []}})", 976, 0},
        {"negative pad",
         R"({"id": "t", "files": [{"name": "a", "size": 16, "pad": -8}], "pieces": {"size": 8, "digests": )" + digests1 + "}}",
         976, 0},
        {"pad above 2^31-1",
         R"({"id": "t", "files": [{"name": "a", "size": 0, "pad": 4294967296}], "pieces": {"size": 1073741824, "digests": )" +
             Digests(4) + "}}",
         976, 0},
        {"piece size 0", R"({"id": "t", "files": [], "pieces": {"size": 0, "digests": []}})", 976, 0},
        {"no pad range after a file",
         R"({"id": "t", "files": [{"name": "a", "size": 4}, {"name": "b", "size": 4}],
             "pad": [{"offset": 4, "size": 4}], "pieces": {"size": 8, "digests": )" +
             Digests(2) + "}}",
         976, 0},
    };
    for (const Row &row : rows) {
        Loaded loaded(row.document);
        EXPECT_FALSE(loaded.ok) << row.name;
        EXPECT_EQ(loaded.code, row.code) << row.name;
        if (row.extra >= 0) {
            EXPECT_EQ(loaded.extra, row.extra) << row.name;
        }
    }
}

// A document that is not a metafile is refused as it loads, naming the rule, whatever its shape: no JSON object, a
// required member missing, a member of a type the reader cannot take, another build than the one expected. Read
// whole and a byte at a time, each case leaves nothing loaded; the well-formed document it was made from loads.
TEST(MetaFile, EveryWrongShapeIsRefusedNamingTheRule) {
    const std::string digest = Base64_Encode(std::span<const uint8_t>(std::vector<uint8_t>(20, 1)));
    const auto load = [](MetaFile *metafile, const std::string &document, bool bytewise) {
        // One metafile serves all the cases, so each load starts from a reset. The expected id is
        // set again after it, so that no case depends on whether a reset keeps that setting.
        MetaFile_Reset(metafile);
        MetaFile_SetExpectedId(metafile, "build-1");
        if (!bytewise)
            return MetaFile_LoadBuffer(metafile, document.data(), (int64_t)document.size());
        ByteStream stream(document);
        return MetaFile_LoadStream(metafile, &stream.stream);
    };
    MetaFile *metafile = MetaFile_Create();
    // The good document has to load first; otherwise the cases derived from it could be refused
    // for a reason of its own.
    ASSERT_TRUE(load(metafile, xjqtest::MetafileDocument("build-1", digest, 12, 16), false))
        << MetaFile_GetRefusal(metafile);
    // The id differs from the expected one in letter case alone and is accepted.
    ASSERT_TRUE(load(metafile, xjqtest::MetafileDocument("BUILD-1", digest, 12, 16), true));
    const std::vector<xjqtest::DocumentShape> cases = xjqtest::MetafileShapes("build-1", digest, 12, 16);
    // Guards the loop below, which would pass without checking anything if the list of shapes came
    // back empty.
    EXPECT_GT(cases.size(), 100u);
    for (const xjqtest::DocumentShape &shape : cases) {
        SCOPED_TRACE(shape.what + ": " + shape.document);
        for (const bool bytewise : {false, true}) {
            EXPECT_FALSE(load(metafile, shape.document, bytewise));
            int32_t code = 0, extra = 0;
            MetaFile_GetError(metafile, &code, &extra);
            EXPECT_EQ(code, 976);
            // The text is compared whole, so a document that is refused under another rule than
            // the one its shape breaks fails here, although the code is the same 976.
            EXPECT_EQ(MetaFile_GetRefusal(metafile), shape.rule);
            // The good documents were loaded into this same metafile, so a count of 0 also shows
            // that nothing of them is left.
            EXPECT_EQ(MetaFile_GetPieceDataLengthCount(metafile), 0);
        }
    }
    MetaFile_Destroy(&metafile);
}

TEST(MetaFile, NamesThatLeaveTheTree) {
    const char *refused[] = {"/etc/passwd", "\\\\server\\\\share", "a/../b", "../a", "./a",      "a//b",
                             "a/",          "a\\\\..\\\\b",        "a\\tb",  "..",   "a/\\u007f"};
    for (const char *name : refused) {
        // The file has no size and the digest list is empty, so the geometry agrees and the name
        // is what gets refused.
        Loaded loaded(std::string(R"({"id": "t", "files": [{"name": ")") + name + R"("}], "pieces": {"size": 8, "digests": []}})");
        EXPECT_FALSE(loaded.ok) << name;
        EXPECT_EQ(loaded.code, 976) << name;
    }
    // Dots are fine inside a component or at its start; what is refused is a component that is
    // nothing but "." or "..". A backslash is accepted as a separator.
    Loaded fine(R"({"id": "t", "files": [{"name": "dir/sub\\file..txt"}, {"name": ".hidden"}], "pieces": {"size": 8, "digests": []}})");
    EXPECT_TRUE(fine.ok);
}

// What a hostile server can list and neither the copy nor the tree can hold: each is refused when the document
// loads, with the entry named, before any piece is cut or any file written.
TEST(MetaFile, HostileDocumentsAreRefusedAtLoadNamingTheEntry) {
    // The piece size and the size of a named file both default to 8, so each such file fills one
    // piece and the number of digests equals the number of files.
    const auto files = [](const std::string &list, int pieces, int64_t size = 8) {
        return R"({"id": "t", "files": [)" + list + R"(], "pieces": {"size": )" + std::to_string(size) + R"(, "digests": )" +
               Digests(pieces) + "}}";
    };
    const auto named = [](const std::string &name, int64_t size = 8) {
        return R"({"name": ")" + name + R"(", "size": )" + std::to_string(size) + "}";
    };
    // A link entry has no size and adds no content, which is why the rows made of links ask for 0
    // digests.
    const auto link = [](const std::string &name, const std::string &target) {
        return R"({"name": ")" + name + R"(", "attr": 8, "link": ")" + target + R"("})";
    };
    const std::string longComponent(5000, 'c');
    // Twenty components of 250 bytes with their separators and the final "f" make 5,021 bytes.
    // Each component is within the limit that the longest row shows to load, so the path as a
    // whole is what is too long.
    std::string longPath;
    for (int i = 0; i < 20; i++)
        longPath += std::string(250, (char)('a' + i)) + "/";
    longPath += "f";
    std::string longest(255, 'n'); // 16 components of 255 bytes: 4,095 bytes and the terminating zero
    for (int i = 1; i < 16; i++)
        longest += "/" + std::string(255, 'n');
    // The largest piece size that still leaves the slack below INT32_MAX. The expected texts spell
    // out edge + 1 as 2147475456, so a change of STORAGEREQUEST_SLACK has to be carried over to
    // that row.
    const int64_t edge = INT32_MAX - STORAGEREQUEST_SLACK;
    // The row with a size past 64 bits swaps its number into a finished document. It searches for
    // the size with a comma after it, which finds the piece size, because the file's own size is
    // followed by a brace.
    struct Row {
        const char *what;
        std::string document;
        // A long name is cut to 200 characters followed by three dots, hence "d/" and 198 more.
        // When a file and a folder collide, the deeper name is reported whichever came first:
        // x/y/z, although x/y is listed after it. An entry without a name is given by its index
        // from zero, so #1 is the second.
        std::string refusal; // empty: the document loads
    } rows[] = {
        {"largest piece a request holds", files(named("big", edge), 1, edge), ""},
        {"piece size one past it", files(named("big", edge + 1), 1, edge + 1), "Piece size out of range (2147475456)"},
        {"piece size 2^31-1", files(named("big", INT32_MAX), 1, INT32_MAX), "Piece size out of range (2147483647)"},
        // Past 32 bits the size is refused by itself, not by the digests that the default size would not match.
        {"piece size 2 GiB", files(named("big", 2147483648), 1, 2147483648), "Piece size out of range (2147483648)"},
        {"piece size past 64 bits", files(named("big", 8), 1, 8).replace(
                                        files(named("big", 8), 1, 8).find("\"size\": 8,"), 11, "\"size\": 99999999999999999999,"),
         "Piece size out of range (99999999999999999999)"},
        {"the same name twice", files(named("dir/a") + "," + named("dir/a"), 2), "Name listed twice (dir/a)"},
        {"the same name by another separator", files(named("dir/a") + "," + named("dir\\\\a"), 2),
         "Name listed twice (dir\\a)"},
        {"a file and a folder", files(named("a") + "," + named("a/b"), 2), "Name is a file and a folder (a/b)"},
        {"a folder, then the same name as a file", files(named("x/y/z") + "," + named("x/y"), 2),
         "Name is a file and a folder (x/y/z)"},
        {"a 5,000-byte component", files(named("d/" + longComponent), 1),
         "Name component too long (d/" + std::string(198, 'c') + "...)"},
        {"a path over the path limit", files(named(longPath), 1), "Path too long (" + longPath.substr(0, 200) + "...)"},
        {"an id that climbs", R"({"id": "../../../x", "files": [], "pieces": {"digests": []}})",
         "Invalid id (../../../x)"},
        {"an id with a separator", R"({"id": "a/b", "files": [], "pieces": {"digests": []}})", "Invalid id (a/b)"},
        {"an absolute link", files(link("l", "/etc"), 0), "Link target outside the tree (l)"},
        {"a link climbing out", files(link("sub/l", "../../home"), 0), "Link target outside the tree (sub/l)"},
        {"a link climbing out by backslashes", files(link("sub/l", "..\\\\..\\\\x"), 0),
         "Link target outside the tree (sub/l)"},
        {"a link inside the tree", files(link("sub/l", "../other/./x") + "," + link("m", "sub/l"), 0), ""},
        {"the longest component and path", files(named(longest), 1), ""},
        {"a file without a name", files(named("a") + R"(, {"size": 0})", 1), "File cannot be laid out (#1)"},
        {"no pad range after a file",
         R"({"id": "t", "files": [{"name": "a", "size": 4}, {"name": "b", "size": 4}], "pad": [{"offset": 4, "size": 4}],
             "pieces": {"size": 8, "digests": )" +
             Digests(2) + "}}",
         "File cannot be laid out (b)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Loaded loaded(row.document);
        EXPECT_EQ(loaded.ok, row.refusal.empty());
        EXPECT_EQ(loaded.code, row.refusal.empty() ? 0 : 976);
        // Loaded compares just the codes of its two loads, so the texts are checked here for each
        // of them.
        EXPECT_EQ(MetaFile_GetRefusal(loaded.whole), row.refusal);
        EXPECT_EQ(MetaFile_GetRefusal(loaded.bytewise), row.refusal);
    }
    // A machine that allows links out of its tree takes them; the setting never lets a bad name through.
    Loaded allowed(files(link("l", "/etc") + "," + link("sub/l", "../../home"), 0), true);
    EXPECT_TRUE(allowed.ok) << MetaFile_GetRefusal(allowed.whole);
    // Two files of the same name, with links out of the tree allowed, so the setting is shown to
    // leave the name rules in force.
    Loaded still(files(named("a") + "," + named("a"), 2), true);
    EXPECT_EQ(still.code, 976);
}

TEST(MetaFile, PerFilePadding) {
    // Without pad ranges each file keeps its own padding and every piece counts the full piece size.
    Loaded loaded(R"({"id": "t", "files": [{"name": "a", "size": 5, "pad": 3}, {"name": "e", "pad": 0},
                                {"name": "b", "size": 8}],
                      "pieces": {"size": 8, "digests": )" +
                  Digests(2) + "}}");
    ASSERT_TRUE(loaded.ok) << loaded.code;
    const FileList *files = MetaFile_GetFiles(loaded.whole);
    // The first file takes 5 + 3 bytes and the empty one none, so the third starts at 8.
    EXPECT_EQ(files->Entries[2].Offset, 8);
    EXPECT_EQ(files->TotalPadding, 3);
    // Just 5 of the bytes in piece 0 are data, yet the full 8 are counted, unlike a build with pad
    // ranges.
    EXPECT_EQ(MetaFile_GetPieceDataLength(loaded.whole, 0), 8);
    EXPECT_FALSE(MetaFile_HasPadRanges(loaded.whole));
    // Of the empty file and the next one at the same offset, the later is found.
    EXPECT_EQ(FileList_FindByOffset(files, 8)->Name, "b");
    // The prefix too is matched without regard to letter case.
    EXPECT_EQ(FileList_FindByPrefix(files, "B")->Name, "b");
}

TEST(Padding, CollectClipsToTheSpan) {
    // The ranges are in order and do not overlap. As a size they cover 0..3, 10..13 and 20..29,
    // and the spans in the rows include both their first and last byte: 0..24 keeps 20..24 of the
    // last range, which is 5 bytes, and 13..13 keeps one.
    const std::vector<PadRange> ranges = {{0, 4}, {10, 4}, {20, 10}};
    struct Row {
        int64_t first, last;
        std::vector<PadRange> parts;
    } rows[] = {
        {0, 24, {{0, 4}, {10, 4}, {20, 5}}}, // a range that begins at the span's first byte counts
        {2, 11, {{2, 2}, {10, 2}}},          // one that began before the span counts its part inside
        {22, 40, {{22, 8}}},
        {13, 13, {{13, 1}}},
        {4, 9, {}},
        {30, 99, {}},
    };
    Padding *padding = Padding_Create();
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.first << ".." << row.last);
        // The same object is used for each row, so it is emptied to let the parts and the total
        // start from nothing.
        Padding_Clear(padding);
        Padding_Collect(padding, ranges, row.first, row.last);
        const std::vector<PadRange> &parts = Padding_GetRanges(padding);
        ASSERT_EQ(parts.size(), row.parts.size());
        int64_t total = 0;
        for (size_t i = 0; i < parts.size(); i++) {
            EXPECT_EQ(parts[i].Offset, row.parts[i].Offset) << i;
            EXPECT_EQ(parts[i].Size, row.parts[i].Size) << i;
            total += row.parts[i].Size;
        }
        EXPECT_EQ(Padding_GetTotal(padding), total);
        // The count made without collecting has to agree with the collected total, as the two
        // answer the same question about a span.
        EXPECT_EQ(PadRanges_CountInSpan(ranges, row.first, row.last), total);
    }
    Padding_Clear(padding);
    EXPECT_EQ(Padding_GetTotal(padding), 0);
    Padding_Destroy(&padding);
    // Destroying also clears the caller's pointer.
    EXPECT_EQ(padding, nullptr);
}

TEST(MetaFile, PaddingAcrossPieceBoundaries) {
    // With 16-byte pieces: A's padding 10..21 crosses into piece 1; B's padding 32..51 begins at piece 2's first
    // byte, fills it and reaches into piece 3; C's padding ends the content. Each piece counts the padding bytes
    // inside its span, so the counts add up to the files' data.
    Loaded loaded(R"({"id": "t", "files": [{"name": "A", "size": 10}, {"name": "B", "size": 10}, {"name": "C", "size": 20}],
                      "pad": [{"offset": 10, "size": 12}, {"offset": 32, "size": 20}, {"offset": 72, "size": 8}],
                      "pieces": {"size": 16, "digests": )" +
                  Digests(5) + "}}");
    ASSERT_TRUE(loaded.ok) << loaded.code;
    // The data lies at 0..9, 22..31 and 52..71, in content of 80 bytes. Piece 1 (16..31) loses
    // 16..21 and keeps 10 bytes; piece 2 (32..47) is padding throughout; piece 3 (48..63) loses
    // 48..51 and keeps 12; piece 4 (64..79) keeps 64..71. The sum is 40.
    const int32_t lengths[] = {10, 10, 0, 12, 8};
    for (MetaFile *metafile : {loaded.whole, loaded.bytewise}) {
        ASSERT_EQ(MetaFile_GetPieceDataLengthCount(metafile), 5);
        int64_t sum = 0;
        for (int i = 0; i < 5; i++) {
            EXPECT_EQ(MetaFile_GetPieceDataLength(metafile, i), lengths[i]) << i;
            sum += MetaFile_GetPieceDataLength(metafile, i);
        }
        EXPECT_EQ(sum, MetaFile_GetFiles(metafile)->TotalLength);
    }
}

} // namespace

namespace {

// The metafile's own fetch over a file URL: a body whose digest is the pinned one is read; another body fails with
// the digest error (979) and is not loaded, whatever was loaded before; without a pin any body is read. A
// digest text of no algorithm's length pins nothing and is refused. A second start while one runs is refused, and
// Reset drops what was loaded.
TEST(MetaFileFetch, APinnedDigestDecidesWhetherTheBodyIsRead) {
    // Declared first, so that the services are up before the metafile is made and go down after it
    // is destroyed.
    xjqtest::WebPoolScope services;
    xjqtest::TempFolder folder{"metafile-fetch-"};
    const std::string body = R"({"id": "pinned", "files": [], "pieces": {"digests": []}})";
    xjqtest::WriteText(folder.Path() / "m.json", body);
    const std::string url = "file://" + (folder.Path() / "m.json").string();
    // The pin is the digest in hex, computed over the same bytes that were written to the file.
    const std::string right = Hash_ComputeHex(Hash_GetInterfaceByName("SHA256"), body.data(), body.size());
    MetaFile *metafile = MetaFile_Create();
    EXPECT_FALSE(MetaFile_IsBusy(metafile));
    EXPECT_FALSE(MetaFile_IsDone(metafile));
    EXPECT_FALSE(MetaFile_SetDigest(metafile, "abc"));
    // The order matters: each wrong digest follows a successful load, so the failure also has to
    // drop what was loaded before. The empty digest comes right after a wrong one and has to
    // remove that pin. The last row is refused as a mismatch, not by SetDigest, because 40
    // characters is the length of a SHA1 digest.
    const struct {
        std::string digest;
        int64_t code;
    } rows[] = {{right, 0}, {std::string(64, '0'), 979}, {"", 0}, {std::string(40, 'f'), 979}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.digest);
        ASSERT_TRUE(MetaFile_SetDigest(metafile, row.digest.c_str()));
        ASSERT_TRUE(MetaFile_Start(metafile, url.c_str(), false));
        // Nothing has been pumped since the first start, so that fetch is still running.
        EXPECT_FALSE(MetaFile_Start(metafile, url.c_str(), false));
        ASSERT_TRUE(xjqtest::PumpUntil([&] { return MetaFile_IsDone(metafile); }));
        Dictionary *status = Dictionary_Create();
        MetaFile_GetStatus(metafile, status);
        // Starts at -1, so that a status without the key cannot pass for the success code 0.
        int64_t code = -1;
        EXPECT_TRUE(Dictionary_GetInt64ByKey(status, "errorCode", &code));
        EXPECT_EQ(code, row.code);
        Dictionary_Release(&status);
        EXPECT_EQ(MetaFile_IsLoaded(metafile), row.code == 0);
        if (row.code == 0) {
            EXPECT_STREQ(MetaFile_GetId(metafile), "pinned");
        }
    }
    // The last row failed and left nothing loaded, so the document is fetched once more to give
    // the reset something to drop.
    ASSERT_TRUE(MetaFile_SetDigest(metafile, ""));
    ASSERT_TRUE(MetaFile_Start(metafile, url.c_str(), false));
    ASSERT_TRUE(xjqtest::PumpUntil([&] { return MetaFile_IsDone(metafile); }));
    MetaFile_Reset(metafile);
    EXPECT_FALSE(MetaFile_IsLoaded(metafile));
    EXPECT_EQ(MetaFile_GetId(metafile), nullptr);
    // A total of -1 stands for nothing loaded, in contrast to the 0 of a loaded build without
    // files.
    EXPECT_EQ(MetaFile_GetFiles(metafile)->TotalLength, -1);
    MetaFile_Destroy(&metafile);
}

} // namespace

namespace {

// A picture of the JSON text's values, so that two texts of the same values compare equal.
std::string JsonPicture(std::string_view text) {
    Dictionary *dict = Dictionary_Create();
    Json json;
    Json_Init(&json, dict, false);
    // Text that does not parse is returned behind a prefix, so the failed comparison shows it. The
    // picture is a string of its own, taken before the dictionary is released.
    std::string picture = Json_ParseBuffer(&json, text.data(), (int64_t)text.size())
                              ? xjqtest::DescribeDictionary(dict)
                              : "unreadable: " + std::string(text);
    Dictionary_Release(&dict);
    return picture;
}

// Builds of random trees and of a folder in both padding layouts, made by the fixture generator in one python3 run:
// the command-line reader, given them all at once, prints for each the geometry the generator laid out.
TEST(MetaFile, RepodriverReadsGeneratedBuilds) {
    namespace fs = std::filesystem;
    xjqtest::TempFolder temp("metafile_");
    const fs::path tree = temp / "tree";
    // The folder mixes an empty file, a one-byte file and nested directories with two larger
    // files.
    fs::create_directories(tree / "sub" / "deeper");
    xjqtest::WriteText(tree / "a.txt", std::string(5000, 'a'));
    xjqtest::WriteText(tree / "empty", "");
    xjqtest::WriteText(tree / "sub" / "deeper" / "b.bin", std::string(70000, 'b'));
    xjqtest::WriteText(tree / "sub" / "c", "c");
    const std::string generator = (fs::path(XJQ_TEST_DATA_DIR) / ".." / ".." / "tools" / "mkrepo.py").string();
    // The 40 random builds and the folder in its two padding layouts. The number has to match the
    // --count given to the generator.
    const int count = 40 + 2;
    ASSERT_EQ(system(("python3 " + generator + " metafiles " + (temp / "").string() +
                      " --count 40 --seed 32 --folder " + tree.string())
                         .c_str()),
              0);
    // The files are passed in the order of their numbers, and the loop below relies on getting one
    // line of output for each in that same order.
    std::string command = xjqtest::ToolPath("repodriver").string() + " metafile";
    char name[32];
    for (int i = 0; i < count; i++) {
        snprintf(name, sizeof name, "case-%03d", i);
        command += " " + (temp / name).string() + ".json";
    }
    const std::string output = xjqtest::CommandOutput(command);
    size_t at = 0;
    for (int i = 0; i < count; i++) {
        snprintf(name, sizeof name, "case-%03d", i);
        size_t end = output.find('\n', at);
        // Running out of lines means that the reader printed fewer results than it was given
        // files. The test stops there, as the positions after it would be meaningless.
        ASSERT_NE(end, std::string::npos) << name;
        EXPECT_EQ(JsonPicture(std::string_view(output).substr(at, end - at)),
                  JsonPicture(xjqtest::ReadText((temp / name).string() + ".geometry.json")))
            << name << (i % 2 ? " (pad ranges)" : " (padding per file)");
        at = end + 1;
    }
    // The folder holds 5000 + 0 + 70000 + 1 = 75001 bytes, and padding does not count, so both
    // layouts report the same length. The search is on the raw output, so the spacing and the
    // comma after the number have to stay as printed.
    EXPECT_EQ(xjqtest::CountOf(output, "\"totalLength\": 75001,"), 2u) << "the folder's two builds";
}

} // namespace
