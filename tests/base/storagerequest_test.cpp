// Storage requests: cutting pieces into members by both padding rules, the piece header, moving members between
// the padded and compact layouts, and the refusals of bodies and geometries that do not fit.
#include "base/storagerequest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <zlib.h>

#include "base/metafile.h"
#include "core/base64.h"
#include "crypto/hash.h"

namespace {

std::string Digests(int count) {
    std::string out = "[";
    for (int i = 0; i < count; i++) {
        std::vector<uint8_t> digest(20, (uint8_t)(i + 1));
        out += (i ? ",\"" : "\"") + Base64_Encode(std::span<const uint8_t>(digest)) + "\"";
    }
    return out + "]";
}

class StorageRequestTest : public ::testing::Test {
protected:
    void Load(const std::string &files, const std::string &pad, int pieces) {
        std::string document = R"({"id": "b", "files": )" + files + (pad.empty() ? "" : R"(, "pad": )" + pad) +
                               R"(, "pieces": {"size": 16, "digests": )" + Digests(pieces) + "}}";
        MetaFile_Reset(metafile);
        ASSERT_TRUE(MetaFile_LoadBuffer(metafile, document.data(), (int64_t)document.size())) << document;
        StorageRequest_SetMetaFile(request, metafile);
    }
    void TearDown() override {
        StorageRequest_Free(&request);
        MetaFile_Destroy(&metafile);
    }
    // name:contentOffset/fileOffset/length+padding with the flags F(irst of piece), P (last of piece), E (end of
    // file), one member a line.
    std::string Members() {
        std::string out;
        for (const PieceMember &m : StorageRequest_GetMembers(request))
            out += m.File->Name + ":" + std::to_string(m.ContentOffset) + "/" + std::to_string(m.FileOffset) + "/" +
                   std::to_string(m.Length) + "+" + std::to_string(m.Padding) + "@" + std::to_string(m.CompactOffset) +
                   "," + std::to_string(m.PaddedOffset) + (m.FirstOfPiece ? "F" : "") + (m.LastOfPiece ? "P" : "") +
                   (m.LastOfFile ? "E" : "") + " ";
        return out;
    }
    void SetData(const std::string &bytes) {
        uint8_t *buffer = StorageRequest_GetBuffer(request, 0);
        memcpy(buffer, bytes.data(), bytes.size());
        StorageRequest_ReleaseBuffer(request, &buffer);
        StorageRequest_SetLength(request, (int32_t)bytes.size());
    }
    std::string Data(size_t extra = 0) {
        uint8_t *buffer = StorageRequest_GetBuffer(request, 0);
        std::string out(reinterpret_cast<char *>(buffer), (size_t)StorageRequest_GetLength(request) + extra);
        StorageRequest_ReleaseBuffer(request, &buffer);
        return out;
    }

    MetaFile *metafile = MetaFile_Create();
    StorageRequest *request = StorageRequest_Create();
};

// Files padded on their own: x spans three pieces, the empty y carries only padding in the last.
const char *kOwnPadding = R"([{"name": "x", "size": 40, "pad": 8}, {"name": "y", "size": 0, "pad": 6},
                              {"name": "z", "size": 10}])";

TEST_F(StorageRequestTest, MembersOfFilesPaddedOnTheirOwn) {
    Load(kOwnPadding, "", 4);
    struct Row {
        std::vector<int32_t> pieces;
        std::string members;
        int32_t index, total;
    } rows[] = {
        {{0, 1}, "x:0/0/16+0@0,0FP x:16/16/16+0@16,16FPE ", 0, 32},
        {{2}, "x:32/32/8+8@0,0FPE ", 2, 16},
        {{3}, "y:48/0/0+6@0,0FE z:54/0/10+0@0,6PE ", 3, 16},
        {{3, 2, 3}, "y:48/0/0+6@0,0FE z:54/0/10+0@0,6PE x:32/32/8+8@10,16FPE ", 2, 32},
    };
    for (const Row &row : rows) {
        StorageRequest_Reset(request);
        for (int32_t piece : row.pieces)
            ASSERT_TRUE(StorageRequest_AddPiece(request, piece));
        EXPECT_EQ(Members(), row.members);
        EXPECT_EQ(StorageRequest_GetIndex(request), row.index);
        EXPECT_EQ(StorageRequest_GetTotal(request), row.total);
    }
}

TEST_F(StorageRequestTest, MembersAroundPadRanges) {
    // The worked layout: A's padding ends piece 1, B sits alone in piece 2, D ends with a range.
    Load(R"([{"name": "A", "size": 20}, {"name": "B", "size": 1}, {"name": "C", "size": 0, "pad": 99},
             {"name": "D", "size": 10}])",
         R"([{"offset": 58, "size": 6}, {"offset": 20, "size": 12}, {"offset": 33, "size": 15}])", 4);
    const char *expected[] = {"A:0/0/16+0@0,0FPE ", "A:16/16/4+12@0,0FPE ", "B:32/0/1+15@0,0FPE ",
                              "D:48/0/10+6@0,0FPE "};
    for (int32_t piece = 0; piece < 4; piece++) {
        StorageRequest_Reset(request);
        ASSERT_TRUE(StorageRequest_AddPiece(request, piece));
        EXPECT_EQ(Members(), expected[piece]) << piece;
    }
    // A hole in the middle of a file: two members of one file, the file offset running on past the hole.
    Load(R"([{"name": "f", "size": 20}])", R"([{"offset": 4, "size": 3}, {"offset": 23, "size": 9}])", 2);
    StorageRequest_Reset(request);
    ASSERT_TRUE(StorageRequest_AddPiece(request, 0));
    ASSERT_TRUE(StorageRequest_AddPiece(request, 1));
    EXPECT_EQ(Members(), "f:0/0/4+3@0,0F f:7/4/9+0@4,7P f:16/13/7+9@13,16FPE ");
}

TEST_F(StorageRequestTest, PiecesBeyondTheDigestsAreRefused) {
    Load(kOwnPadding, "", 4);
    EXPECT_FALSE(StorageRequest_AddPiece(request, 4));
    EXPECT_TRUE(StorageRequest_GetMembers(request).empty());
    EXPECT_EQ(StorageRequest_GetIndex(request), -1);
    EXPECT_EQ(StorageRequest_GetTotal(request), 0);
}

TEST_F(StorageRequestTest, PieceHeaders) {
    Load(kOwnPadding, "", 4);
    ASSERT_TRUE(StorageRequest_AddPiece(request, 3));
    ASSERT_TRUE(StorageRequest_AllocateBuffer(request));
    struct Row {
        std::string body;
        PieceHeaderResult result;
        std::string data;
        uint8_t flags;
    } rows[] = {
        {std::string("n+;a\0\0", 6), PieceHeaderResult::Read, "", 0},
        {std::string("n+;a\x09\x03xyz", 9), PieceHeaderResult::Read, "xyz", 3},
        {std::string("n+;a\0\x04\0\0\0\x02\x03rest", 15), PieceHeaderResult::Read, "rest", 4},
        {"n+;b\0\x02 other", PieceHeaderResult::None, "n+;b", 1},
        {"n+;", PieceHeaderResult::None, "n+;", 1},
        {std::string("n+;a\0", 5), PieceHeaderResult::Malformed, std::string("n+;a\0", 5), 1},
        {std::string("n+;a\0\x04\0\0\0\x02", 10), PieceHeaderResult::Malformed, std::string("n+;a\0\x04\0\0\0\x02", 10),
         1},
    };
    for (const Row &row : rows) {
        StorageRequest_SetFlags(request, STORAGE_FLAG_PAD);
        SetData(row.body);
        EXPECT_EQ(StorageRequest_ReadPieceHeader(request), row.result) << row.body;
        EXPECT_EQ(Data(), row.data) << row.body;
        EXPECT_EQ(StorageRequest_GetFlags(request), row.flags) << row.body;
    }
}

TEST_F(StorageRequestTest, PaddingComesOffAndBack) {
    Load(kOwnPadding, "", 4);
    ASSERT_TRUE(StorageRequest_AddPiece(request, 2));
    ASSERT_TRUE(StorageRequest_AddPiece(request, 3));
    ASSERT_TRUE(StorageRequest_AllocateBuffer(request));
    // Padding bytes that are not zero come back as zeros.
    const std::string padded = "xxxxxxxx"
                               "PPPPPPPP"
                               "QQQQQQ"
                               "zzzzzzzzzz";
    SetData(padded);
    StorageRequest_RemovePadding(request);
    EXPECT_EQ(Data(14), std::string("xxxxxxxxzzzzzzzzzz") + std::string(14, '\0'));
    EXPECT_FALSE(StorageRequest_HasFlag(request, STORAGE_FLAG_PAD));
    StorageRequest_AddPadding(request);
    EXPECT_EQ(Data(), "xxxxxxxx" + std::string(14, '\0') + "zzzzzzzzzz");
    EXPECT_TRUE(StorageRequest_HasFlag(request, STORAGE_FLAG_PAD));
}

// The container's bytes followed by their SHA-1 integrity digest.
std::string WithIntegrity(const std::string &body) {
    uint8_t digest[20];
    Hash_Compute(&SHA1Interface, body.data(), body.size(), digest, sizeof digest);
    return body + "\x04SHA1" + std::string(reinterpret_cast<char *>(digest), sizeof digest);
}

TEST_F(StorageRequestTest, ContainersAreCheckedAgainstTheBody) {
    Load(kOwnPadding, "", 4);
    ASSERT_TRUE(StorageRequest_AddPiece(request, 0));
    ASSERT_TRUE(StorageRequest_AllocateBuffer(request));
    struct Row {
        std::string body;
        int32_t keyBits;
        int32_t result;
    } rows[] = {
        {std::string(21, '\0'), 256, STORAGE_DECRYPT_MALFORMED},
        // key-check length 32, an unknown hash name
        {std::string("\0\x01\0\0\0\0\0\x20", 8) + std::string(32, 'k') + "\x03MD5", 256, STORAGE_DECRYPT_MALFORMED},
        // key-check length not a multiple of the block
        {std::string("\0\x01\0\0\0\0\0\x18", 8) + std::string(40, 'k'), 256, STORAGE_DECRYPT_MALFORMED},
        // a key longer than the derivation can make, in an otherwise sound container
        {WithIntegrity(std::string("\0\x01\0\0\0\0\0\0", 8) + "\x04SHA1" + std::string(20, 'd') + std::string(5, '\0')),
         16 * 8 * 4100, STORAGE_DECRYPT_NO_MEMORY},
    };
    for (const Row &row : rows) {
        SetData(row.body);
        StorageRequest_SetFlags(request, STORAGE_FLAG_AES256);
        EXPECT_EQ(StorageRequest_DecryptAes256(request, row.keyBits, "pw", 2), row.result) << row.body.size();
        EXPECT_TRUE(StorageRequest_HasFlag(request, STORAGE_FLAG_AES256));
    }
}

TEST_F(StorageRequestTest, ResetKeepsMemoryAndClearsState) {
    Load(kOwnPadding, "", 4);
    ASSERT_TRUE(StorageRequest_AddPiece(request, 1));
    ASSERT_TRUE(StorageRequest_AllocateBuffer(request));
    SetData("secret");
    StorageRequest_SetFlags(request, STORAGE_FLAG_GZIP);
    StorageRequest_SetDeltaAllowed(request, false);
    StorageRequest_AddError(request);
    uint8_t *held = StorageRequest_GetBuffer(request, 0);
    const uint8_t *before = held;
    StorageRequest_ReleaseBuffer(request, &held);
    StorageRequest_Reset(request);
    EXPECT_TRUE(StorageRequest_GetMembers(request).empty());
    EXPECT_EQ(StorageRequest_GetFlags(request), STORAGE_FLAG_PAD);
    EXPECT_EQ(StorageRequest_GetIndex(request), -1);
    EXPECT_TRUE(StorageRequest_IsDeltaAllowed(request));
    EXPECT_EQ(StorageRequest_GetErrorCount(request), 1);
    ASSERT_TRUE(StorageRequest_AddPiece(request, 2));
    ASSERT_TRUE(StorageRequest_AllocateBuffer(request));
    uint8_t *after = StorageRequest_GetBuffer(request, 0);
    EXPECT_EQ(after, before);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(after), 6), std::string(6, '\0'));
    StorageRequest_ReleaseBuffer(request, &after);
}

// Writes and fills into a reset buffer that held data: bytes written in order from the start stand, and every byte
// no write reached (or a fill wrote but did not report) reads as zero, whether the writes stayed in order or left a
// gap, and whether the buffer's zeroing ran before, during or after a fill.
TEST_F(StorageRequestTest, WritesIntoAResetBufferLeaveOnlyZerosBesideThem) {
    constexpr int32_t kWrite = -1;
    struct Step {
        int32_t offset;
        std::string bytes;
        int32_t fill = kWrite; // the range a fill asks for, or kWrite for StorageRequest_Write
        int32_t reported = 0;  // the bytes a fill says it wrote
        bool readDuring = false;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"in order", {{0, "ab"}, {2, "cd"}, {4, "e"}}},
        {"rewrite inside", {{0, "abcd"}, {1, "XY"}, {4, "e"}}},
        {"gap", {{0, "ab"}, {5, "z"}}},
        {"not from the start", {{3, "q"}}},
        {"none", {}},
        {"fill in order, short", {{0, "ab"}, {2, "cdef", 9, 4}, {6, "g"}}},
        {"fill from the start", {{0, "abc", 16, 3}}},
        {"failed fill", {{0, "ab"}, {2, "xyz", 8, 0}}},
        {"fill inside the written bytes", {{0, "abcdef"}, {1, "X", 2, 1}}},
        {"fill past a gap", {{0, "ab"}, {4, "q", 3, 1}}},
        {"zeroing during a fill", {{0, "ab", 8, 2, true}, {2, "c"}}},
        {"zeroing during a failed fill", {{0, "ab", 8, 0, true}}},
    };
    Load(kOwnPadding, "", 4);
    for (const Case &row : cases) {
        StorageRequest_Reset(request);
        ASSERT_TRUE(StorageRequest_AddPiece(request, 0));
        ASSERT_TRUE(StorageRequest_AllocateBuffer(request));
        const int32_t capacity = StorageRequest_GetCapacity(request);
        SetData(std::string((size_t)capacity, 'x'));
        StorageRequest_Reset(request);
        ASSERT_TRUE(StorageRequest_AddPiece(request, 0));
        ASSERT_TRUE(StorageRequest_AllocateBuffer(request));
        std::string expected((size_t)capacity, '\0');
        for (const Step &step : row.steps) {
            if (step.fill == kWrite) {
                ASSERT_TRUE(StorageRequest_Write(request, step.offset, step.bytes.data(), (int32_t)step.bytes.size()));
                expected.replace((size_t)step.offset, step.bytes.size(), step.bytes);
                continue;
            }
            uint8_t *fill = StorageRequest_GetBufferToFill(request, step.offset, step.fill);
            ASSERT_NE(fill, nullptr);
            memcpy(fill, step.bytes.data(), step.bytes.size());
            if (step.readDuring) {
                uint8_t *reader = StorageRequest_GetBuffer(request, 0);
                StorageRequest_ReleaseBuffer(request, &reader);
            }
            StorageRequest_ReleaseFilled(request, &fill, step.reported);
            EXPECT_EQ(fill, nullptr);
            expected.replace((size_t)step.offset, (size_t)step.reported, step.bytes.substr(0, (size_t)step.reported));
        }
        StorageRequest_SetLength(request, capacity);
        EXPECT_EQ(Data(), expected) << row.name;
    }
}

// A compressed body written in order into a reused buffer is decoded without the buffer being zeroed first: the
// decoded bytes must survive the zeroing still owed to the rest, and every byte past them, stale before, reads as zero.
TEST_F(StorageRequestTest, DecodingAReusedBufferKeepsTheOutputAndZerosTheRest) {
    auto compress = [](const std::string &text) {
        uLongf size = compressBound(text.size());
        std::string out(size, '\0');
        compress2(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(text.data()),
                  text.size(), 9);
        out.resize(size);
        return out;
    };
    const std::string header("n+;a\0\x02", 6);
    struct Case {
        const char *name;
        std::string body;
        std::string piece;
    };
    const std::string longer = std::string(30, 'a') + "bcd";
    const std::vector<Case> cases = {
        {"output longer than the body", compress(longer), longer},
        {"output shorter than the body", compress("ab"), "ab"},
        {"empty output", compress(""), ""},
        {"after a piece header", header + compress(longer), longer},
    };
    Load(R"([{"name": "f", "size": 48}])", "", 3);
    ASSERT_TRUE(StorageRequest_AddPiece(request, 0));
    ASSERT_TRUE(StorageRequest_AllocateBuffer(request));
    const int32_t capacity = StorageRequest_GetCapacity(request);
    auto reuse = [&](const std::string &body, int32_t length) {
        SetData(std::string((size_t)capacity, 'x'));
        StorageRequest_Reset(request);
        ASSERT_TRUE(StorageRequest_AddPiece(request, 0));
        ASSERT_TRUE(StorageRequest_AllocateBuffer(request));
        ASSERT_TRUE(StorageRequest_Write(request, 0, body.data(), (int32_t)body.size()));
        StorageRequest_SetLength(request, length);
    };
    for (const Case &row : cases) {
        reuse(row.body, (int32_t)row.body.size());
        StorageRequest_SetFlags(request, STORAGE_FLAG_GZIP);
        StorageRequest_ReadPieceHeader(request);
        ASSERT_EQ(StorageRequest_Inflate(request), 0) << row.name;
        EXPECT_EQ(StorageRequest_GetLength(request), (int32_t)row.piece.size()) << row.name;
        EXPECT_EQ(Data((size_t)capacity - row.piece.size()),
                  row.piece + std::string((size_t)capacity - row.piece.size(), '\0'))
            << row.name;
    }
    // Data counted past the written bytes (padding a back end did not write) reads as zero, not as the stale bytes.
    reuse("n+;a", 6);
    EXPECT_EQ(StorageRequest_ReadPieceHeader(request), PieceHeaderResult::Read);
    EXPECT_EQ(StorageRequest_GetFlags(request), 0);
}

// The copy inflating reads from is made anew when a body outgrows it: a reused request decodes bodies that grow past
// the copy and shrink again, each whole, with nothing of the body before it.
TEST_F(StorageRequestTest, InflatingBodiesThatOutgrowTheInputCopy) {
    constexpr int32_t kPiece = 8192;
    const std::string document = R"({"id": "b", "files": [{"name": "f", "size": )" + std::to_string(kPiece) +
                                 R"(}], "pieces": {"size": )" + std::to_string(kPiece) + R"(, "digests": )" +
                                 Digests(1) + "}}";
    ASSERT_TRUE(MetaFile_LoadBuffer(metafile, document.data(), (int64_t)document.size()));
    StorageRequest_SetMetaFile(request, metafile);
    // Bodies of about 200 bytes to 8 KiB: the input copy starts at 1 KiB and grows twice.
    uint64_t state = 88172645463325252ull;
    for (const size_t randomBytes : {200, 3000, 1500, 8000, 100}) {
        std::string piece(kPiece, 'r');
        for (size_t i = 0; i < randomBytes; i++) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            piece[i] = (char)state;
        }
        uLongf size = compressBound(piece.size());
        std::string body(size, '\0');
        compress2(reinterpret_cast<Bytef *>(body.data()), &size, reinterpret_cast<const Bytef *>(piece.data()),
                  piece.size(), 9);
        body.resize(size);
        StorageRequest_Reset(request);
        ASSERT_TRUE(StorageRequest_AddPiece(request, 0));
        ASSERT_TRUE(StorageRequest_AllocateBuffer(request));
        ASSERT_TRUE(StorageRequest_Write(request, 0, body.data(), (int32_t)body.size()));
        StorageRequest_SetLength(request, (int32_t)body.size());
        StorageRequest_SetFlags(request, STORAGE_FLAG_GZIP);
        ASSERT_EQ(StorageRequest_Inflate(request), 0) << randomBytes;
        EXPECT_EQ(Data(), piece) << randomBytes;
    }
}

} // namespace
