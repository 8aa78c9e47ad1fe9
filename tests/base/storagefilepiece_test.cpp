// tsan
// The file-piece back end in temporary folders: pieces at the paths of the name template, padded and compact
// writes, a rewritten piece cut to its new length, reads of one and of two pieces, missing pieces, erasing with
// folder collapse, configuration and the slots it does not offer.
#include "base/storagefilepiece.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/digestlist.h"
#include "base/metafile.h"
#include "base/storagerequest.h"
#include "core/asyncfile.h"
#include "core/base64.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/thread.h"
#include "crypto/hash.h"
#include "support/storagetest.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

// Must agree with the "size": 1024 in the metafile texts below, which spell the number out.
constexpr int32_t kPieceSize = 1024;

using Result = xjqtest::StorageResult;
constexpr auto OnDone = xjqtest::OnStorageDone;

// Returns the Base64 text of the 20-byte SHA1 with its JSON quotes already on, so that callers can
// splice it straight into a "digests" array.
std::string Digest(const std::string &bytes) {
    uint8_t digest[20];
    Hash_Compute(Hash_GetInterfaceByName("SHA1"), bytes.data(), bytes.size(), digest, sizeof digest);
    return "\"" + Base64_Encode(std::span<const uint8_t>(digest, sizeof digest)) + "\"";
}

// Fixture with a two-piece build and a storage opened on a folder inside a temporary one. StartPut
// and StartGet only begin a transfer; Put, Get and Erase also wait for its completion, so tests
// use the first pair when several transfers must overlap.
class FilePieceStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        xjqtest::StartFileStorageModules();
        Storage_RegisterBackendOps(StorageKind::FilePiece, StorageFilePiece_GetOps());
        // a: 1000 bytes and 24 of padding; b: one whole piece.
        for (int i = 0; i < 1000; i++)
            a += (char)('a' + i % 23);
        // The letters run from 'B' to 'T', while piece 0 uses 'a' to 'w'. The contents differ, so
        // the digests and the piece paths differ too.
        for (int i = 0; i < kPieceSize; i++)
            b += (char)('B' + i % 19);
        // Digests are taken over these padded bytes, matching "hashPadding": true. Piece 0 is
        // hashed as 1000 + 24 = 1024 bytes even when a compact write stores fewer.
        padded = {a + std::string(24, '\0'), b};
        const std::string text =
            "{\"id\": \"build\", \"files\": [{\"name\": \"a\", \"size\": 1000, \"pad\": 24}, {\"name\": "
            "\"b\", \"size\": 1024}], \"pieces\": {\"size\": 1024, \"algorithm\": \"SHA1\", "
            "\"hashPadding\": true, \"digests\": [" +
            Digest(padded[0]) + ", " + Digest(padded[1]) + "]}}";
        metafile = MetaFile_Create();
        ASSERT_TRUE(MetaFile_LoadBuffer(metafile, text.data(), (int64_t)text.size()));
        // Only named here, not created. MissingPiecesAndErasing depends on the folder being absent
        // until the first write.
        out = folder / "out";
        global = Dictionary_Create();
        Dictionary_SetStringByPath(global, STORAGE_PIECE_FORMAT_KEY, STORAGE_DEFAULT_PIECE_FORMAT);
    }
    void TearDown() override {
        // The connection was opened with the global dictionary and its requests refer to the
        // metafile, so it is closed before either goes away.
        connection.Close();
        MetaFile_Destroy(&metafile);
        Dictionary_Release(&global);
        xjqtest::StopFileStorageModules();
    }
    // adjust runs after the defaults are set, so a test can override or remove any of them. A test
    // may call this repeatedly; files written through the earlier connection stay in the folder.
    bool OpenStorage(const char *flags, const std::function<void(Dictionary *)> &adjust = nullptr) {
        const bool ok = connection.Open(global, nullptr, [&](Dictionary *settings) {
            Dictionary_SetStringByKey(settings, "type", "FILEPIECE");
            Dictionary_SetStringByKey(settings, "flags", flags);
            Dictionary_SetStringByKey(settings, "path", out.c_str());
            if (adjust)
                adjust(settings);
        });
        result = connection.result;
        return ok;
    }
    template <typename Condition> void Wait(Condition condition) { xjqtest::RunUntil(condition); }
    // Pieces are added before the buffer is allocated, since the buffer has to hold all of them.
    // The caller frees the request.
    StorageRequest *Request(std::initializer_list<int32_t> pieces) {
        StorageRequest *request = StorageRequest_Create();
        StorageRequest_SetMetaFile(request, metafile);
        for (int32_t index : pieces)
            EXPECT_TRUE(StorageRequest_AddPiece(request, index));
        EXPECT_TRUE(StorageRequest_AllocateBuffer(request));
        return request;
    }
    // Starts writing the pieces' bytes; the request, for Bytes and StorageRequest_Free once done.
    StorageRequest *StartPut(std::initializer_list<int32_t> pieces, Result *done) {
        StorageRequest *request = Request(pieces);
        std::string bytes;
        // The bytes follow the order of the request, so {0, 1} gives 2048 bytes with piece 1
        // starting at offset 1024.
        for (int32_t index : pieces)
            bytes += padded[index];
        uint8_t *buffer = StorageRequest_GetBuffer(request, 0);
        memcpy(buffer, bytes.data(), bytes.size());
        StorageRequest_ReleaseBuffer(request, &buffer);
        StorageRequest_SetLength(request, (int32_t)bytes.size());
        // Describes the buffer, not the file: the bytes always include the padding here, whichever
        // flags the storage was opened with. A storage opened without "pad" still writes only the
        // 1000 bytes of piece 0.
        StorageRequest_SetFlags(request, STORAGE_FLAG_PAD);
        Storage_Put(&storage, request, done, OnDone);
        return request;
    }
    // Both the request and done must outlive the transfer, because completion is reported through
    // done and the bytes land in the request's buffer.
    StorageRequest *StartGet(std::initializer_list<int32_t> pieces, Result *done) {
        StorageRequest *request = Request(pieces);
        Storage_Get(&storage, request, nullptr, done, OnDone);
        return request;
    }
    static std::string Bytes(StorageRequest *request) {
        uint8_t *buffer = StorageRequest_GetBuffer(request, 0);
        std::string bytes((const char *)buffer, (size_t)StorageRequest_GetLength(request));
        StorageRequest_ReleaseBuffer(request, &buffer);
        return bytes;
    }
    // done lives on this stack frame and is filled by the callback, so the wait has to come before
    // the request is freed and the function returns.
    Result Put(std::initializer_list<int32_t> pieces) {
        Result done;
        StorageRequest *request = StartPut(pieces, &done);
        Wait([&] { return done.done; });
        StorageRequest_Free(&request);
        return done;
    }
    Result Get(std::initializer_list<int32_t> pieces, std::string *bytes) {
        Result done;
        StorageRequest *request = StartGet(pieces, &done);
        Wait([&] { return done.done; });
        *bytes = Bytes(request);
        StorageRequest_Free(&request);
        return done;
    }
    Result Erase(int32_t index) {
        Result done;
        Storage_Erase(&storage, metafile, index, &done, OnDone);
        Wait([&] { return done.done; });
        return done;
    }
    // Builds the default template's path by hand: a digest text starting "3fa9" lies at
    // pieces/3f/3fa9... under the output folder. It does not follow a changed template, and pieces
    // with equal digests get the same path.
    fs::path PiecePath(int32_t index) {
        const std::string digest = PieceList_GetDigestText(MetaFile_GetPieceList(metafile), index);
        return out / "pieces" / digest.substr(0, 2) / (digest + ".vexelpiece");
    }

    xjqtest::TempFolder folder{"storagefilepiece-"};
    fs::path out;
    Dictionary *global = nullptr;
    MetaFile *metafile = nullptr;
    std::string a, b;
    std::vector<std::string> padded;
    xjqtest::StorageConnection connection;
    // An alias of the connection's member, so it must be declared after connection. It keeps
    // naming the same object when a test reopens the storage.
    Storage &storage = connection.storage;
    uint32_t result = 0;
};

TEST_F(FilePieceStorageTest, PiecesLieAtTheTemplatePathsPaddedOrCompact) {
    ASSERT_TRUE(OpenStorage("pad"));
    EXPECT_EQ(result & 1, 1u);
    EXPECT_EQ(Put({0, 1}).error, 0);
    EXPECT_EQ(xjqtest::ReadText(PiecePath(0)), padded[0]);
    EXPECT_EQ(xjqtest::ReadText(PiecePath(1)), padded[1]);
    std::string bytes;
    EXPECT_EQ(Get({0, 1}, &bytes).error, 0);
    EXPECT_EQ(bytes, padded[0] + padded[1]);

    // Written again without padding, the shorter piece leaves no stale tail.
    ASSERT_TRUE(OpenStorage(""));
    // Bit 0 of the open result follows the "pad" flag: set for the first connection, clear for
    // this one.
    EXPECT_EQ(result & 1, 0u);
    EXPECT_EQ(Put({0}).error, 0);
    EXPECT_EQ(xjqtest::ReadText(PiecePath(0)), a);
    EXPECT_EQ(Get({0}, &bytes).error, 0);
    // The file now holds 1000 bytes, yet the read must give back 1024, with the last 24 as zeros.
    EXPECT_EQ(bytes.substr(0, kPieceSize), padded[0]);
}

// Pieces with one digest share one file. Reads and writes of it in flight together take turns, so that none is
// refused by the share locks of another's descriptor and every read finds a whole piece.
TEST_F(FilePieceStorageTest, TransfersOfOnePieceFileTakeTurns) {
    constexpr int32_t kCopies = 16;
    std::string digests;
    for (int32_t i = 0; i < kCopies; i++)
        digests += (i == 0 ? "" : ", ") + Digest(b);
    const std::string text =
        "{\"id\": \"build\", \"files\": [{\"name\": \"same\", \"size\": " + std::to_string(kCopies * kPieceSize) +
        "}], \"pieces\": {\"size\": 1024, \"algorithm\": \"SHA1\", \"hashPadding\": true, "
        "\"digests\": [" +
        digests + "]}}";
    MetaFile_Destroy(&metafile);
    metafile = MetaFile_Create();
    ASSERT_TRUE(MetaFile_LoadBuffer(metafile, text.data(), (int64_t)text.size()));
    // StartPut takes its bytes from padded by piece index, so the list must grow to 16 entries
    // along with the replaced metafile.
    padded.assign(kCopies, b);
    ASSERT_TRUE(OpenStorage("pad"));
    // Puts the shared file in place first; otherwise a read that ran ahead of every write would
    // report a missing piece.
    ASSERT_EQ(Put({0}).error, 0);
    for (int round = 0; round < 8; round++) {
        // Sized in full before any transfer starts, because each one holds a pointer to its
        // element and growing the vector would move them.
        std::vector<Result> results(kCopies);
        std::vector<StorageRequest *> requests;
        // Every other request a write.
        for (int32_t i = 0; i < kCopies; i++)
            requests.push_back(i % 2 == 0 ? StartPut({i}, &results[i]) : StartGet({i}, &results[i]));
        // All 16 must finish before the loop below frees any request or the next round replaces
        // the results.
        Wait([&] { return std::all_of(results.begin(), results.end(), [](const Result &r) { return r.done; }); });
        for (int32_t i = 0; i < kCopies; i++) {
            EXPECT_EQ(results[i].error, 0)
                << "round " << round << ", piece " << i << ", system error " << results[i].detail;
            if (i % 2 == 1) {
                EXPECT_EQ(Bytes(requests[i]).substr(0, kPieceSize), b) << "round " << round << ", piece " << i;
            }
            StorageRequest_Free(&requests[i]);
        }
    }
    EXPECT_EQ(xjqtest::ReadText(PiecePath(0)), b);
}

TEST_F(FilePieceStorageTest, MissingPiecesAndErasing) {
    ASSERT_TRUE(OpenStorage("pad"));
    std::string bytes;
    const Result missing = Get({1}, &bytes);
    EXPECT_EQ(missing.error, 964);
    EXPECT_EQ(missing.detail, 3); // its folder is missing too
    EXPECT_EQ(Erase(0).error, 0); // nothing there
    EXPECT_EQ(Put({0, 1}).error, 0);
    // Sits next to the output folder, to show that removing emptied folders stops there and does
    // not touch the parent's other contents.
    xjqtest::WriteText(folder / "beside", "stays");
    EXPECT_EQ(Erase(0).error, 0);
    EXPECT_FALSE(fs::exists(PiecePath(0)));
    EXPECT_TRUE(fs::exists(PiecePath(1)));
    EXPECT_EQ(Erase(1).error, 0);
    // With the last piece gone, the prefix folder, "pieces" and the output folder itself have been
    // removed as well.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(xjqtest::ReadText(folder / "beside"), "stays");
}

TEST_F(FilePieceStorageTest, FileSlotsAndConfiguration) {
    ASSERT_TRUE(OpenStorage("pad"));
    const FileListMember *file = &MetaFile_GetFiles(metafile)->Entries[0];
    Result complete, erase;
    Storage_FileComplete(&storage, file, &complete, OnDone);
    Storage_FileErase(&storage, file, &erase, OnDone);
    Wait([&] { return complete.done && erase.done; });
    EXPECT_EQ(complete.error, 0);
    EXPECT_EQ(erase.error, 501);

    // The template comes from the global configuration alone.
    EXPECT_TRUE(OpenStorage(
        "pad", [](Dictionary *settings) { Dictionary_SetStringByKey(settings, "pieceFormat", "../{targetDigest}"); }));
    EXPECT_FALSE(OpenStorage("pad", [](Dictionary *settings) { Dictionary_RemoveKey(settings, "path"); }));
    // Relative to the output folder, "x/.." leads back to it and the second ".." leaves it, so the
    // piece would land directly in the temporary folder. Opening still succeeds with such a
    // template; it is the write that is refused.
    Dictionary_SetStringByPath(global, STORAGE_PIECE_FORMAT_KEY, "x/../../{targetDigest}");
    ASSERT_TRUE(OpenStorage("pad"));
    const Result outside = Put({0});
    EXPECT_EQ(outside.error, 964);
    EXPECT_EQ(outside.detail, 5);
    // The refused write must leave nothing behind, not even the output folder.
    EXPECT_TRUE(fs::is_empty(folder.Path()));
    Dictionary *settings = nullptr;
    ASSERT_TRUE(Dictionary_GetChildByPath(global, "storage", &settings));
    // Without a template in the global configuration opening fails; no built-in default steps in.
    Dictionary_RemoveKey(settings, "pieceFormat");
    EXPECT_FALSE(OpenStorage("pad"));
}

} // namespace
