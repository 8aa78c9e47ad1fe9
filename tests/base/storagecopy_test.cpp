// tsan
// The storage copy over map storages on a stepped clock: exists and pending skips, the answers of the error callback
// with their resume times, masks and auto-masks, file completion, masked bytes, the piece-time average and the
// status keys.
#include "base/storagecopy.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/storagefile.h"
#include "core/base64.h"
#include "crypto/hash.h"
#include "support/mapstoretest.h"
#include "support/testutil.h"

namespace {

using xjqtest::MapStore;
using xjqtest::StoreOf;
using xjqtest::TestFile;

constexpr int32_t kPieceSize = 16;

std::string Bytes(size_t size, char seed) {
    std::string bytes;
    for (size_t i = 0; i < size; i++)
        bytes += (char)(seed + (char)(i % 23));
    return bytes;
}

std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// a: pieces 0-2; b: piece 3; an empty file at the start of piece 4; d: pieces 4 and 5.
std::vector<TestFile> FourFiles() {
    return {{"a", Bytes(40, 'a'), 8}, {"b", Bytes(16, 'b')}, {"c/empty", ""}, {"d", Bytes(20, 'd'), 12}};
}

struct ErrorCall {
    int32_t source, index, count, method, code;
};

class StorageCopyTest : public ::testing::Test {
protected:
    void SetUp() override {
        xjqtest::StartMapStorageModules();
        ASSERT_TRUE(xjqtest::OpenMapStorage(&source, "filePiece", STORAGE_FLAG_PAD));
        ASSERT_TRUE(xjqtest::OpenMapStorage(&target, "file", STORAGE_FLAG_PAD));
        ASSERT_TRUE(xjqtest::OpenMapStorage(&pending, "filePiece", STORAGE_FLAG_PAD));
        copy = StorageCopy_Create();
        StorageCopy_SetLogCallback(copy, this, Collect);
        StorageCopy_SetTarget(copy, &target.storage);
        StorageCopy_SetPending(copy, &pending.storage);
        StorageCopy_SetRequests(copy, 3);
        StorageCopy_SetSourceCallback(copy, this, [](StorageCopy *, void *user) {
            return &static_cast<StorageCopyTest *>(user)->source.storage;
        });
        StorageCopy_SetErrorCallback(copy, this, Answer);
        StorageCopy_SetRequestCallback(
            copy, this, [](StorageCopy *, void *user) { return static_cast<StorageCopyTest *>(user)->pool.Take(); });
        StorageCopy_SetReleaseCallback(copy, this, [](StorageCopy *, void *user, StorageRequest **request) {
            static_cast<StorageCopyTest *>(user)->pool.Give(request);
        });
    }
    void TearDown() override {
        StorageCopy_Stop(copy);
        source.Close();
        target.Close();
        pending.Close();
        StorageCopy_Destroy(&copy);
        MetaFile_Destroy(&metafile);
        MetaFile_Destroy(&local);
        xjqtest::StopMapStorageModules();
    }
    static void Collect(void *user, const char *format, ...) {
        char text[256];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        auto *self = static_cast<StorageCopyTest *>(user);
        self->lines.push_back(text);
        if (!self->stopAt.empty() && std::string(text).rfind(self->stopAt, 0) == 0) {
            self->stopAt.clear();
            StorageCopy_Stop(self->copy);
        }
    }
    bool Logged(const std::string &line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
    // The build to copy; the source holds every piece.
    void Use(const std::vector<TestFile> &files) {
        pieces = xjqtest::PaddedPieces(files, kPieceSize);
        metafile = xjqtest::LoadBuild(files, kPieceSize);
        for (size_t i = 0; i < pieces.size(); i++)
            StoreOf(&source.storage)->bodies[Key((int32_t)i)] = pieces[i];
        StorageCopy_SetMetaFile(copy, metafile);
    }
    std::string Key(int32_t index) const { return PieceList_GetDigestText(MetaFile_GetPieceList(metafile), index); }
    void Begin(uint8_t flags) {
        StorageCopy_SetFlags(copy, flags);
        StorageCopy_Configure(copy);
        StorageCopy_Start(copy);
    }
    // One tick, the answers now due, and everything they led to: every operation started, and every one those started
    // in turn, has come back through the event queue, so that the clock never moves while one is on a pool thread.
    void Step() {
        StorageCopy_Tick(copy);
        EventQueue_Flush(nullptr);
        xjqtest::RunUntil([&] {
            return Storage_GetPendingRequests(&source.storage) == 0 &&
                   Storage_GetPendingRequests(&target.storage) == 0 &&
                   Storage_GetPendingRequests(&pending.storage) == 0;
        });
    }
    void RunToEnd() {
        for (int i = 0; i < 100000 && !StorageCopy_IsDone(copy); i++) {
            Step();
            xjqtest::StepClock(0.25);
        }
        ASSERT_TRUE(StorageCopy_IsDone(copy));
    }
    // Ends a row of a table: the copy stopped and reset, the builds gone, every store empty.
    void EndRun() {
        StorageCopy_Stop(copy);
        StorageCopy_Reset(copy);
        MetaFile_Destroy(&metafile);
        MetaFile_Destroy(&local);
        for (xjqtest::StorageConnection *connection : {&source, &target, &pending}) {
            MapStore *store = StoreOf(&connection->storage);
            std::lock_guard guard(store->lock);
            store->bodies.clear();
            store->failures.clear();
            store->reads.clear();
            store->writes = 0;
            store->completed.clear();
        }
    }
    int64_t Status(const char *key) {
        Dictionary *status = Dictionary_Create();
        StorageCopy_GetStatus(copy, status);
        int64_t value = -1;
        Dictionary_GetInt64ByKey(status, key, &value);
        Dictionary_Release(&status);
        return value;
    }
    // Every piece of the build is in the store, byte for byte.
    void ExpectAllIn(MapStore *store) {
        for (size_t i = 0; i < pieces.size(); i++)
            EXPECT_EQ(store->bodies[Key((int32_t)i)], pieces[i]) << i;
    }
    // A check that finds no piece is passed over, as the repository does; every other failure is recorded and
    // answered with the response and delay set here (a retry at once until then).
    static int32_t Answer(StorageCopy *, void *user, StorageRequest *, int32_t source, int32_t index, int32_t count,
                          int32_t method, int32_t code, int32_t detail, double *resume) {
        auto *self = static_cast<StorageCopyTest *>(user);
        if (method == STORAGE_METHOD_GET && source != STORAGECOPY_SOURCE_REMOTE && code == WebError_OS && detail == 2)
            return STORAGE_RESPONSE_IGNORE;
        self->errors.push_back({source, index, count, method, code});
        if (!self->answers.empty()) {
            const auto [response, delay] = self->answers.front();
            self->answers.pop_front();
            *resume = xjqtest::TestClock() + delay;
            return response;
        }
        *resume = xjqtest::TestClock() + self->answerDelay;
        return self->answer;
    }
    void AnswerErrors(int32_t response, double delay) {
        answer = response;
        answerDelay = delay;
    }

    xjqtest::StorageConnection source, target, pending;
    StorageCopy *copy = nullptr;
    MetaFile *metafile = nullptr;
    MetaFile *local = nullptr;
    std::vector<std::string> pieces;
    xjqtest::RequestPool pool{3};
    std::vector<std::string> lines;
    std::string stopAt; // the copy stops as it logs a line that begins so
    std::vector<ErrorCall> errors;
    std::deque<std::pair<int32_t, double>> answers; // the first answers, in order, before the one set above
    int32_t answer = STORAGE_RESPONSE_RETRY;
    double answerDelay = 0;
};

TEST_F(StorageCopyTest, ExistingAndPendingPiecesAreSkippedOrTakenAsTheFlagsSay) {
    struct Row {
        uint8_t flags;
        std::vector<int32_t> inTarget, inPending;
        int written, skipped, sourceReads;
        const char *line;
        bool toPending;
    } rows[] = {
        {0x0d, {0, 3}, {}, 4, 2, 4, "Piece Skipped (Exists) (3)", false},
        {0x0f, {}, {1}, 6, 0, 5, "Piece Pending (1)", false},
        {0x1f, {}, {1, 5}, 4, 2, 4, "Piece Skipped (Pending) (5)", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.line);
        Use(FourFiles());
        for (int32_t index : row.inTarget)
            StoreOf(&target.storage)->bodies[Key(index)] = pieces[(size_t)index];
        for (int32_t index : row.inPending)
            StoreOf(&pending.storage)->bodies[Key(index)] = pieces[(size_t)index];
        lines.clear();
        Begin(row.flags);
        RunToEnd();
        EXPECT_TRUE(Logged(row.line));
        EXPECT_EQ(StorageCopy_GetPiecesWritten(copy), row.written);
        EXPECT_EQ(StorageCopy_GetPiecesSkipped(copy), row.skipped);
        EXPECT_EQ(StoreOf(&source.storage)->Reads(), row.sourceReads);
        MapStore *destination = StoreOf(row.toPending ? &pending.storage : &target.storage);
        ExpectAllIn(destination);
        EXPECT_EQ(Sorted(destination->Completed()), (std::vector<std::string>{"a", "b", "c/empty", "d"}));
        // A piece found pending is written without an exists check.
        if (row.flags == 0x0f) {
            EXPECT_EQ(StoreOf(&target.storage)->ReadsOf(Key(1)), 0);
        }
        EXPECT_EQ(Status("piecesComplete"), 6);
        // Byte counts are piece data lengths: whole pieces here, file padding included.
        EXPECT_EQ(Status("bytesComplete"), 96);
        EXPECT_EQ(Status("bytesRemaining"), 0);
        EXPECT_EQ(Status("filesComplete"), 4);
        EndRun();
    }
}

TEST_F(StorageCopyTest, ARetryWaitsForItsResumeTime) {
    Use(FourFiles());
    StoreOf(&source.storage)->failures[Key(2)].push_back({WebError_OS, 5});
    AnswerErrors(STORAGE_RESPONSE_RETRY, 5);
    Begin(0x0c);
    for (int i = 0; i < 5000 && errors.empty(); i++)
        Step();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].source, STORAGECOPY_SOURCE_REMOTE);
    EXPECT_EQ(errors[0].method, STORAGE_METHOD_GET);
    EXPECT_EQ(errors[0].count, 0);
    for (int i = 0; i < 20; i++)
        Step();
    EXPECT_EQ(StoreOf(&source.storage)->ReadsOf(Key(2)), 1);
    xjqtest::StepClock(4.9);
    for (int i = 0; i < 20; i++)
        Step();
    EXPECT_EQ(StoreOf(&source.storage)->ReadsOf(Key(2)), 1);
    xjqtest::StepClock(0.1);
    RunToEnd();
    EXPECT_EQ(StoreOf(&source.storage)->ReadsOf(Key(2)), 2);
    ExpectAllIn(StoreOf(&target.storage));
}

TEST_F(StorageCopyTest, AResetPutsThePieceBackUntilItsTimeAndFetchesItWhole) {
    Use(FourFiles());
    StoreOf(&source.storage)->failures[Key(0)].push_back({WebError_HashFailure, 0});
    AnswerErrors(STORAGE_RESPONSE_RESET, 3);
    Begin(0x4c);
    for (int i = 0; i < 5000 && errors.empty(); i++)
        Step();
    ASSERT_EQ(errors.size(), 1u);
    for (int i = 0; i < 5000 && StorageCopy_GetPiecesWritten(copy) < 5; i++)
        Step();
    // Every other piece is done, the request went back, and piece 0 waits.
    EXPECT_EQ(StorageCopy_GetPiecesWritten(copy), 5);
    EXPECT_EQ(pool.free.size(), 3u);
    EXPECT_EQ(StoreOf(&source.storage)->ReadsOf(Key(0)), 1);
    EXPECT_EQ(PieceQueue_GetErrorCount(StorageCopy_GetPieceQueue(copy), 0), 1);
    xjqtest::StepClock(3);
    RunToEnd();
    EXPECT_EQ(StoreOf(&source.storage)->ReadsOf(Key(0)), 2);
    EXPECT_TRUE(Logged("Piece Queue (0)"));
    ExpectAllIn(StoreOf(&target.storage));
}

TEST_F(StorageCopyTest, IgnoreMovesPastAFailedCheckButNeverWritesAFailedRead) {
    struct Row {
        const char *name;
        uint8_t flags;
        bool failTarget; // else the source
        int sourceReads; // of piece 1
    } rows[] = {
        // The failed exists check is passed over: the piece is read from the source.
        {"exists check", 0x0d, true, 1},
        // The failed read is not: the piece goes back to the queue and is read again before anything is written.
        {"source read", 0x0c, false, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Use(FourFiles());
        Storage *failing = row.failTarget ? &target.storage : &source.storage;
        StoreOf(failing)->failures[Key(1)].push_back({WebError_HashFailure, 0});
        AnswerErrors(STORAGE_RESPONSE_IGNORE, 0);
        errors.clear();
        Begin(row.flags);
        RunToEnd();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].source, row.failTarget ? STORAGECOPY_SOURCE_TARGET : STORAGECOPY_SOURCE_REMOTE);
        EXPECT_EQ(StoreOf(&source.storage)->ReadsOf(Key(1)), row.sourceReads);
        EXPECT_EQ(StoreOf(&target.storage)->writes, 6);
        ExpectAllIn(StoreOf(&target.storage));
        // Ignore counts no error against the piece.
        EXPECT_EQ(PieceQueue_GetErrorCount(StorageCopy_GetPieceQueue(copy), 1), 0);
        EndRun();
    }
}

// A piece that cannot be laid out in a request fails that piece through the error callback, as the remote's invalid
// content; the copy goes on with the others and the process with it.
// With pad ranges, a piece counts the data bytes of its span: a range that began in an earlier piece, or begins at
// the piece's first byte, takes its part too. The written bytes of a whole copy are then the build's data bytes, and
// none remain; a piece of padding alone writes no data.
TEST_F(StorageCopyTest, BytesWrittenAddUpToTheDataWhenPadRangesCrossPieces) {
    // A's padding 10..21 crosses into piece 1; B's 32..51 begins at piece 2's first byte and reaches into piece 3.
    const std::vector<xjqtest::TestFile> laidOut = {
        {"A", Bytes(10, 'a'), 12}, {"B", Bytes(10, 'b'), 20}, {"C", Bytes(20, 'c'), 8}};
    pieces = xjqtest::PaddedPieces(laidOut, kPieceSize);
    std::string document =
        xjqtest::BuildDocument({{"A", Bytes(10, 'a')}, {"B", Bytes(10, 'b')}, {"C", Bytes(20, 'c')}}, kPieceSize);
    std::string digests = xjqtest::BuildDocument(laidOut, kPieceSize);
    digests = digests.substr(digests.find("\"digests\""));
    document = document.substr(0, document.find("\"digests\"")) + digests;
    document.insert(document.find("\"pieces\""),
                    R"("pad": [{"offset": 10, "size": 12}, {"offset": 32, "size": 20}, {"offset": 72, "size": 8}], )");
    metafile = MetaFile_Create();
    ASSERT_TRUE(MetaFile_LoadBuffer(metafile, document.data(), (int64_t)document.size())) << document;
    for (size_t i = 0; i < pieces.size(); i++)
        StoreOf(&source.storage)->bodies[Key((int32_t)i)] = pieces[i];
    StorageCopy_SetMetaFile(copy, metafile);
    Begin(0x0c);
    RunToEnd();
    ExpectAllIn(StoreOf(&target.storage));
    EXPECT_EQ(Status("piecesWritten"), 5);
    EXPECT_EQ(Status("bytesTotal"), 40);
    EXPECT_EQ(Status("bytesWritten"), 40);
    EXPECT_EQ(Status("bytesRemaining"), 0);
}

TEST_F(StorageCopyTest, APieceThatCannotBeLaidOutFailsThePieceNotTheProcess) {
    Use(FourFiles());
    MetaFile *oneFile = xjqtest::LoadBuild({{"a", Bytes(16, 'a')}}, kPieceSize);
    AnswerErrors(STORAGE_RESPONSE_RETRY, 1000);
    Begin(0x0c);
    // The requests now lay out their pieces against a build of one piece: every later piece is out of its reach.
    PieceQueue_SetMetaFile(StorageCopy_GetPieceQueue(copy), oneFile);
    for (int i = 0; i < 20; i++) {
        Step();
        xjqtest::StepClock(0.25);
    }
    ASSERT_FALSE(errors.empty());
    for (const ErrorCall &call : errors) {
        EXPECT_GE(call.index, 1);
        EXPECT_EQ(call.source, STORAGECOPY_SOURCE_REMOTE);
        EXPECT_EQ(call.code, WebError_InvalidContent);
    }
    EXPECT_TRUE(Logged("Piece does not fit a request (1)"));
    EXPECT_EQ(StoreOf(&target.storage)->bodies[Key(0)], pieces[0]);
    StorageCopy_Stop(copy);
    MetaFile_Destroy(&oneFile);
}

TEST_F(StorageCopyTest, AFailedFileCompletionIsIssuedAgainAtItsTime) {
    Use(FourFiles());
    StoreOf(&target.storage)->failures["b"].push_back({WebError_OS, 32});
    AnswerErrors(STORAGE_RESPONSE_RETRY, 2);
    Begin(0x0c);
    RunToEnd();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].index, -1);
    EXPECT_EQ(errors[0].method, STORAGE_METHOD_PUT);
    EXPECT_EQ(errors[0].source, STORAGECOPY_SOURCE_TARGET);
    // Completions run side by side; the failed one comes again after its delay, last.
    const std::vector<std::string> completed = StoreOf(&target.storage)->Completed();
    EXPECT_EQ(Sorted(completed), (std::vector<std::string>{"a", "b", "c/empty", "d"}));
    EXPECT_EQ(completed.back(), "b");
}

TEST_F(StorageCopyTest, MaskedFilesCompleteAtOnceAndMaskedBytesAreCountedOverTicks) {
    // 1500 masked pieces take two ticks to count; the empty file waits for the piece at its offset.
    const std::vector<TestFile> files = {
        {"masked", Bytes(1500 * kPieceSize, 'm')}, {"empty", ""}, {"e", Bytes(16, 'e')}};
    Use(files);
    BitField mask;
    BitField_Resize(&mask, 1501, true);
    for (int32_t i = 0; i < 1500; i++)
        BitField_SetBit(&mask, i, true);
    StorageCopy_SetMask(copy, &mask);
    Begin(0x0c);
    StorageCopy_Tick(copy);
    xjqtest::RunUntil([&] { return !StoreOf(&target.storage)->Completed().empty(); });
    EXPECT_EQ(StoreOf(&target.storage)->Completed(), std::vector<std::string>{"masked"});
    EXPECT_EQ(Status("bytesMasked"), 0);
    EXPECT_EQ(Status("piecesMasked"), 1500);
    StorageCopy_Tick(copy);
    EXPECT_EQ(Status("bytesMasked"), 1500 * kPieceSize);
    EXPECT_EQ(Status("bytesTotal"), 16);
    RunToEnd();
    EXPECT_EQ(StoreOf(&source.storage)->Reads(), 1);
    EXPECT_EQ(Sorted(StoreOf(&target.storage)->Completed()), (std::vector<std::string>{"e", "empty", "masked"}));
    EXPECT_EQ(Status("piecesComplete"), 1);
    EXPECT_EQ(Status("bytesRemaining"), 0);

    StorageCopy *bare = StorageCopy_Create();
    Dictionary *status = Dictionary_Create();
    StorageCopy_GetStatus(bare, status);
    int64_t ignored = 0;
    EXPECT_FALSE(Dictionary_GetInt64ByKey(status, "bytesTotal", &ignored));
    EXPECT_TRUE(Dictionary_GetInt64ByKey(status, "bytesRemaining", &ignored));
    Dictionary_Release(&status);
    StorageCopy_Destroy(&bare);
}

TEST_F(StorageCopyTest, AutoMaskSkipsPiecesInPlaceInTheInstalledBuild) {
    const std::vector<TestFile> build = {{"lead", Bytes(48, 'l')}, {"tail", Bytes(16, 't')}};
    struct Row {
        const char *name;
        std::vector<TestFile> installed;
        const char *algorithm;
        int masked;
    } rows[] = {
        {"same leading file", {{"lead", Bytes(48, 'l')}, {"old", Bytes(16, 'o')}}, "SHA1", 3},
        {"same bytes under another name", {{"LEAD", Bytes(48, 'l')}, {"tail", Bytes(16, 't')}}, "SHA1", 1},
        {"the leading file moved to another piece", {{"x", Bytes(16, 'x')}, {"lead", Bytes(48, 'l')}}, "SHA1", 3},
        {"the same bytes at another offset in the file", {{"lead", Bytes(16, 'x') + Bytes(48, 'l')}}, "SHA1", 0},
        {"another algorithm", {{"lead", Bytes(48, 'l')}, {"tail", Bytes(16, 't')}}, "SHA256", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Use(build);
        std::string document = xjqtest::BuildDocument(row.installed, kPieceSize, "installed");
        if (std::string(row.algorithm) != "SHA1") {
            // The same digests read as another algorithm's: nothing may be taken as in place.
            document.replace(document.find("\"SHA1\""), 6, std::string("\"") + row.algorithm + "\"");
        }
        local = MetaFile_Create();
        ASSERT_TRUE(MetaFile_LoadBuffer(local, document.data(), (int64_t)document.size()) ||
                    std::string(row.algorithm) != "SHA1");
        StorageCopy_SetLocalMetaFile(copy, local);
        Begin(0x2c);
        RunToEnd();
        EXPECT_EQ(StorageCopy_GetPiecesAutoMasked(copy), row.masked);
        EXPECT_EQ(StoreOf(&source.storage)->Reads(), 4 - row.masked);
        EXPECT_EQ(Status("bytesSkipped"), 16 * row.masked);
        StorageCopy_Stop(copy);
        StorageCopy_Reset(copy);
        MetaFile_Destroy(&metafile);
        MetaFile_Destroy(&local);
        StoreOf(&source.storage)->reads.clear();
    }
}

TEST_F(StorageCopyTest, ThePieceAverageNeedsTwentySamplesOfWrittenPieces) {
    struct Row {
        int existing; // leading pieces already in the target
        bool average;
    } rows[] = {{1, false}, {0, true}};
    for (const Row &row : rows) {
        Use({{"f", Bytes(20 * kPieceSize, 'f')}});
        for (int32_t i = 0; i < row.existing; i++)
            StoreOf(&target.storage)->bodies[Key(i)] = pieces[(size_t)i];
        Begin(0x0d);
        RunToEnd();
        EXPECT_EQ(StorageCopy_GetPieceAverageTime(copy) >= 0, row.average) << row.existing;
        EXPECT_EQ(StorageCopy_GetRemainingTime(copy) >= 0, row.average) << row.existing;
        StorageCopy_Stop(copy);
        StorageCopy_Reset(copy);
        MetaFile_Destroy(&metafile);
        StoreOf(&target.storage)->bodies.clear();
    }
}

// Twelve pieces of four digests: zeros (pieces 0-3 and 10), X (4-7; piece 6 spans the files p and q), half of X
// then zeros (8 from h's data and padding, 9 from k's data alone) and the last piece, five bytes and padding (11).
std::vector<TestFile> RepeatedPieces() {
    const std::string x = Bytes(16, 'x');
    return {{"zeros", std::string(64, '\0')},
            {"x2", x + x},
            {"p", x.substr(0, 8)},
            {"q", x.substr(8) + x},
            {"h", x.substr(0, 8), 8},
            {"k", x.substr(0, 8) + std::string(8, '\0')},
            {"tail", std::string(16, '\0') + "abcde", 11}};
}
constexpr int kRepeatedDigests = 4;
constexpr int kRepeatedPieces = 12;

// Pieces of one digest are fetched once a run: the first to reach the source read fetches, the others wait for it and
// are read back from where it was written, each checked against its own digest. Whatever happens to the first fetch,
// its write or the read-back, no piece is left waiting, each is written right, and the counts add up.
TEST_F(StorageCopyTest, PiecesOfOneDigestAreFetchedOncePerRun) {
    enum class Fault { None, Fetch, Write, ReadBack };
    using Answers = std::vector<std::pair<int32_t, double>>;
    constexpr int32_t kRetry = STORAGE_RESPONSE_RETRY, kReset = STORAGE_RESPONSE_RESET, kIgnore = STORAGE_RESPONSE_IGNORE;
    struct Row {
        const char *name;
        uint8_t flags;
        Fault fault;     // met by the first pieces of X to meet it, this many times
        int times;       //
        Answers answers; // to those failures, in order
        const char *line;
        int reads;   // at the source
        int shared;  // filled by a read-back
        int written; // the others are skipped (auto-masked) or passed over
        bool toPending = false;
        bool pendingHoldsX = false;
        bool installedZeros = false;
    };
    constexpr int kDigests = kRepeatedDigests, kPieces = kRepeatedPieces;
    const Row rows[] = {
        {"read and write", 0x0c, Fault::None, 0, {}, "Piece Shared (5) (4)", kDigests, 8, kPieces},
        {"to the pending storage", 0x1c, Fault::None, 0, {}, "Piece Shared (5) (4)", kDigests, 8, kPieces, true},
        // X's pieces are taken from the pending storage; the rest are fetched once a digest.
        {"pending first", 0x0e, Fault::None, 0, {}, "Piece Pending (5)", kDigests - 1, 5, kPieces, false, true},
        {"deltas allowed", 0x4c, Fault::None, 0, {}, "Piece Shared (5) (4)", kDigests, 8, kPieces},
        // Pieces 0-3 stay in place; piece 10 is the first zeros of the run and is fetched.
        {"auto-mask", 0x2c, Fault::None, 0, {}, "Piece Skipped (Mask) (3)", kDigests, 4, kPieces - 4, false, false,
         true},
        // While the first fetch waits for its retry, the pieces after it wait for it.
        {"the first fetch is retried later", 0x0c, Fault::Fetch, 1, {{kRetry, 2}}, "Piece Waiting (5) (4)",
         kDigests + 1, 8, kPieces},
        {"the first fetch is put back at once", 0x0c, Fault::Fetch, 1, {{kReset, 3}}, "Piece Queue (4)", kDigests + 1,
         8, kPieces},
        // Put back or passed over after others began to wait: they go back to the queue and fetch X themselves.
        {"the first fetch is put back while others wait", 0x0c, Fault::Fetch, 2, {{kRetry, 2}, {kReset, 3}},
         "Piece Not Shared (5) (4)", kDigests + 2, 8, kPieces},
        {"the first fetch is passed over while others wait", 0x0c, Fault::Fetch, 2, {{kRetry, 2}, {kIgnore, 0}},
         "Piece Not Shared (5) (4)", kDigests + 2, 8, kPieces},
        {"the first write is put back while others wait", 0x0c, Fault::Write, 2, {{kRetry, 2}, {kReset, 3}},
         "Piece Not Shared (5) (4)", kDigests + 1, 8, kPieces},
        // The piece passed over is done unwritten; the others of X fetch it anew rather than read nothing back.
        {"the first write is passed over while others wait", 0x0c, Fault::Write, 2, {{kRetry, 2}, {kIgnore, 0}},
         "Piece Not Shared (5) (4)", kDigests + 1, 7, kPieces - 1},
        // A read-back that fails is no error: that piece fetches X again, and the pieces after it wait for it.
        {"a read-back fails", 0x0c, Fault::ReadBack, 1, {}, "Piece Not Read Back (5) (4) 964 5", kDigests + 1, 7,
         kPieces},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<TestFile> files = RepeatedPieces();
        Use(files);
        ASSERT_EQ(pieces.size(), (size_t)kPieces);
        ASSERT_EQ(pieces[11], "abcde" + std::string(11, '\0'));
        for (int i = 0; i < row.times; i++) {
            if (row.fault == Fault::Fetch)
                StoreOf(&source.storage)->failures[Key(4)].push_back({WebError_HashFailure, 0});
            if (row.fault == Fault::Write)
                StoreOf(&target.storage)->failures[Key(4) + "/write"].push_back({WebError_OS, 28});
            if (row.fault == Fault::ReadBack)
                StoreOf(&target.storage)->failures[Key(4)].push_back({WebError_OS, 5});
        }
        if (row.pendingHoldsX)
            StoreOf(&pending.storage)->bodies[Key(4)] = pieces[4];
        if (row.installedZeros) {
            local = xjqtest::LoadBuild({files[0], {"old", Bytes(16, 'o')}}, kPieceSize, "installed");
            StorageCopy_SetLocalMetaFile(copy, local);
        }
        answers.assign(row.answers.begin(), row.answers.end());
        errors.clear();
        lines.clear();
        Begin(row.flags);
        RunToEnd();
        EXPECT_TRUE(Logged(row.line));
        EXPECT_EQ(StoreOf(&source.storage)->Reads(), row.reads);
        // Only the piece that met the failures reported them; a read-back's is none.
        EXPECT_EQ(errors.size(), row.fault == Fault::ReadBack ? 0u : (size_t)row.times);
        for (const ErrorCall &call : errors)
            EXPECT_EQ(call.index, 4);
        EXPECT_EQ(StorageCopy_GetPiecesShared(copy), row.shared);
        ExpectAllIn(StoreOf(row.toPending ? &pending.storage : &target.storage));
        EXPECT_EQ(StorageCopy_GetPiecesWritten(copy), row.written);
        EXPECT_EQ(StorageCopy_GetPiecesAutoMasked(copy), row.installedZeros ? 4 : 0);
        EXPECT_EQ(StorageCopy_GetPiecesSkipped(copy), row.installedZeros ? 4 : 0);
        EXPECT_EQ(Status("piecesComplete"), kPieces);
        EXPECT_EQ(Status("bytesWritten"), row.written * kPieceSize);
        EXPECT_EQ(Status("filesComplete"), (int64_t)files.size());
        EXPECT_DOUBLE_EQ(StorageCopy_GetProgress(copy), 1.0);
        EXPECT_EQ(pool.free.size(), 3u);
        EndRun();
    }
}

// A copy stopped while pieces wait for another of their digest, or while one is read back into a waiter's buffer, drops
// them (the buffer lent to a read-back goes with it); after the reset the next run fetches each digest once again and
// gives the whole build.
TEST_F(StorageCopyTest, AStopWhilePiecesWaitOrAreReadBackLeavesTheNextRunWhole) {
    for (const char *line : {"Piece Waiting (5) (4)", "Piece Read Back (5) (4)", "Piece Shared (5) (4)"}) {
        SCOPED_TRACE(line);
        Use(RepeatedPieces());
        // The first fetch of X waits 2 s for its retry: the pieces of X after it wait for it meanwhile.
        StoreOf(&source.storage)->failures[Key(4)].push_back({WebError_HashFailure, 0});
        answers = {{STORAGE_RESPONSE_RETRY, 2}};
        stopAt = line;
        Begin(0x0c);
        for (int i = 0; i < 1000 && StorageCopy_IsActive(copy); i++) {
            Step();
            xjqtest::StepClock(0.25);
        }
        ASSERT_TRUE(stopAt.empty());
        Step();
        EXPECT_LT(StorageCopy_GetPiecesWritten(copy), kRepeatedPieces);
        StorageCopy_Reset(copy);
        // The owner takes every request back, as the repository does before the next run.
        pool.free = pool.all;
        StoreOf(&source.storage)->reads.clear();
        StorageCopy_SetMetaFile(copy, metafile);
        Begin(0x0c);
        RunToEnd();
        EXPECT_EQ(StoreOf(&source.storage)->Reads(), kRepeatedDigests);
        EXPECT_EQ(StorageCopy_GetPiecesWritten(copy), kRepeatedPieces);
        EXPECT_EQ(StorageCopy_GetPiecesShared(copy), kRepeatedPieces - kRepeatedDigests);
        ExpectAllIn(StoreOf(&target.storage));
        EndRun();
    }
}

// A build's pieces as its digests cover them: with the padding in place, or the data bytes alone.
std::vector<std::string> CoveredPieces(const std::vector<TestFile> &files, bool padded) {
    std::string content, padding;
    for (const TestFile &file : files) {
        content += file.bytes + std::string((size_t)file.pad, '\0');
        padding += std::string(file.bytes.size(), '\0') + std::string((size_t)file.pad, '\1');
    }
    std::vector<std::string> pieces;
    for (size_t at = 0; at < content.size(); at += (size_t)kPieceSize) {
        std::string piece;
        for (size_t i = at; i < std::min(content.size(), at + (size_t)kPieceSize); i++)
            if (padded || padding[i] == '\0')
                piece += content[i];
        pieces.push_back(piece);
    }
    return pieces;
}

// The metafile document of the files: their padding as each file's own or as pad ranges (where the content may end
// inside the last piece), SHA1 digests over the pieces with or without it.
std::string CoveredDocument(const std::vector<TestFile> &files, bool hashPadding, bool ranges) {
    std::string list, pads, digests;
    int64_t offset = 0;
    for (const TestFile &file : files) {
        list += std::string(list.empty() ? "" : ", ") + "{\"name\": \"" + file.name +
                "\", \"size\": " + std::to_string(file.bytes.size()) + ", \"mtime\": 1600000000";
        if (!ranges && file.pad > 0)
            list += ", \"pad\": " + std::to_string(file.pad);
        list += "}";
        offset += (int64_t)file.bytes.size();
        if (ranges && file.pad > 0)
            pads += std::string(pads.empty() ? "" : ", ") + "{\"offset\": " + std::to_string(offset) +
                    ", \"size\": " + std::to_string(file.pad) + "}";
        offset += file.pad;
    }
    for (const std::string &piece : CoveredPieces(files, hashPadding)) {
        uint8_t digest[20];
        Hash_Compute(Hash_GetInterfaceByName("SHA1"), piece.data(), piece.size(), digest, sizeof digest);
        digests += std::string(digests.empty() ? "\"" : ", \"") +
                   Base64_Encode(std::span<const uint8_t>(digest, sizeof digest)) + "\"";
    }
    return "{\"id\": \"build\", \"files\": [" + list + "]" + (ranges ? ", \"pad\": [" + pads + "]" : "") +
           ", \"pieces\": {\"size\": " + std::to_string(kPieceSize) +
           ", \"algorithm\": \"SHA1\", \"hashPadding\": " + (hashPadding ? "true" : "false") + ", \"digests\": [" +
           digests + "]}}";
}

// The copy into files on disk: a piece of a digest already written is read back from the files it was written to,
// whichever files the two pieces span and wherever their padding lies, and each file comes out whole.
class StorageCopyFileTest : public StorageCopyTest {
protected:
    void SetUp() override {
        StorageCopyTest::SetUp();
        Storage_RegisterBackendOps(StorageKind::File, StorageFile_GetOps());
        global = Dictionary_Create();
        Dictionary_SetStringByPath(global, "storage.partialExtension", ".partial");
        Dictionary_SetStringByPath(global, "storage.lockDirectory", ((folder / "lock").string() + "/").c_str());
        Dictionary_SetBooleanByPath(global, "storage.skipTimestamp", false);
        Dictionary_SetBooleanByPath(global, "storage.skipAttributes", false);
        Dictionary_SetBooleanByPath(global, "storage.selfUpdate", false);
        ASSERT_TRUE(target.Open(global, nullptr, [&](Dictionary *connection) {
            Dictionary_SetStringByKey(connection, "type", "file");
            Dictionary_SetStringByKey(connection, "path", (folder / "out").c_str());
        }));
    }
    void TearDown() override {
        StorageCopyTest::TearDown();
        Dictionary_Release(&global);
    }
    xjqtest::TempFolder folder{"storagecopy-"};
    Dictionary *global = nullptr;
};

TEST_F(StorageCopyFileTest, APieceReadBackFromOtherFilesFillsItsOwn) {
    const std::string x = Bytes(16, 'x');
    const std::string half = x.substr(0, 8);
    struct Row {
        const char *name;
        std::vector<TestFile> files;
        bool hashPadding, ranges;
        int digests;
    } rows[] = {
        // Piece 6 spans p and q; piece 8 is h's data and padding, 9 the same bytes as k's data.
        {"digests over the padding", RepeatedPieces(), true, false, kRepeatedDigests},
        // The content ends six bytes into the last piece: k's data, the tail's and the one byte of its padding.
        {"pad ranges and a short last piece",
         {{"zeros", std::string(32, '\0')}, {"p", half}, {"q", x.substr(8) + x}, {"h", half, 8}, {"k", half},
          {"tail", "abcde", 1}},
         true, true, 4},
        // The same eight bytes with their padding after them, or split in two with padding after each half.
        {"digests over the data alone",
         {{"h", half, 8}, {"m", half.substr(0, 4), 4}, {"n", half.substr(4), 4}, {"h2", half, 8}, {"x", x}},
         false, false, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The source holds each digest's bytes as the digest covers them, which any piece of it can be cut from.
        ASSERT_TRUE(xjqtest::OpenMapStorage(&source, "filePiece", row.hashPadding ? STORAGE_FLAG_PAD : 0));
        const std::string document = CoveredDocument(row.files, row.hashPadding, row.ranges);
        metafile = MetaFile_Create();
        ASSERT_TRUE(MetaFile_LoadBuffer(metafile, document.data(), (int64_t)document.size())) << document;
        const std::vector<std::string> covered = CoveredPieces(row.files, row.hashPadding);
        for (size_t i = 0; i < covered.size(); i++)
            StoreOf(&source.storage)->bodies[Key((int32_t)i)] = covered[i];
        StorageCopy_SetMetaFile(copy, metafile);
        Begin(0x0c);
        RunToEnd();
        EXPECT_EQ(StoreOf(&source.storage)->Reads(), row.digests);
        EXPECT_EQ(StorageCopy_GetPiecesShared(copy), (int32_t)covered.size() - row.digests);
        EXPECT_EQ(StorageCopy_GetPiecesWritten(copy), (int32_t)covered.size());
        for (const TestFile &file : row.files)
            EXPECT_EQ(xjqtest::ReadText(folder / "out" / file.name), file.bytes) << file.name;
        EXPECT_FALSE(std::filesystem::exists(folder / "out" / "p.partial"));
        StorageCopy_Stop(copy);
        StorageCopy_Reset(copy);
        MetaFile_Destroy(&metafile);
        std::filesystem::remove_all(folder / "out");
    }
}

// Generated builds: pieces drawn from four patterns (zeros, data then zeros, zeros then data, all data) cut into files
// at random places, with padding over zero bytes wherever it may lie, digests over the padding or the data alone.
// Whatever the layout, the source is asked once per digest (and covered length), and every file comes out whole.
TEST_F(StorageCopyFileTest, GeneratedBuildsFetchEachDigestOnceAndComeOutWhole) {
    const std::string patterns[] = {std::string(16, '\0'), std::string(8, 'x') + std::string(8, '\0'),
                                    std::string(8, '\0') + std::string(8, 'w'), std::string(16, 'y')};
    for (uint32_t seed = 1; seed <= 24; seed++) {
        std::mt19937 random(seed);
        const bool hashPadding = seed % 2 == 0;
        SCOPED_TRACE("seed " + std::to_string(seed) + (hashPadding ? ", digests over the padding" : ""));
        std::string content;
        for (int i = 0, count = 4 + (int)(random() % 12); i < count; i++)
            content += patterns[random() % 4];
        // Files end at random places; the zero bytes after an end may be its padding, up to the piece's end.
        std::vector<TestFile> files;
        for (size_t at = 0; at < content.size();) {
            TestFile file{"f" + std::to_string(files.size()), "", 0};
            const size_t end = std::min(content.size(), at + 1 + random() % 40);
            file.bytes = content.substr(at, end - at);
            at = end;
            const size_t pieceEnd = (at / kPieceSize + 1) * kPieceSize;
            int64_t zeros = 0;
            while (at + (size_t)zeros < std::min(pieceEnd, content.size()) && content[at + (size_t)zeros] == '\0')
                zeros++;
            file.pad = zeros > 0 ? (int64_t)(random() % (uint64_t)(zeros + 1)) : 0;
            at += (size_t)file.pad;
            files.push_back(file);
        }
        const std::string document = CoveredDocument(files, hashPadding, false);
        metafile = MetaFile_Create();
        ASSERT_TRUE(MetaFile_LoadBuffer(metafile, document.data(), (int64_t)document.size())) << document;
        ASSERT_TRUE(xjqtest::OpenMapStorage(&source, "filePiece", hashPadding ? STORAGE_FLAG_PAD : 0));
        const std::vector<std::string> covered = CoveredPieces(files, hashPadding);
        for (size_t i = 0; i < covered.size(); i++)
            StoreOf(&source.storage)->bodies[Key((int32_t)i)] = covered[i];
        const std::set<std::string> distinct(covered.begin(), covered.end());
        StorageCopy_SetMetaFile(copy, metafile);
        Begin(0x0c);
        RunToEnd();
        EXPECT_EQ(StoreOf(&source.storage)->Reads(), (int)distinct.size());
        EXPECT_EQ(StorageCopy_GetPiecesWritten(copy), (int32_t)covered.size());
        for (const TestFile &file : files)
            EXPECT_EQ(xjqtest::ReadText(folder / "out" / file.name), file.bytes) << file.name;
        StorageCopy_Stop(copy);
        StorageCopy_Reset(copy);
        MetaFile_Destroy(&metafile);
        std::filesystem::remove_all(folder / "out");
    }
}

TEST(StorageTimeRingTest, TheAverageIsAPlainMeanBelowSeventySamplesAndATrimmedOneFrom) {
    struct Row {
        int small, middle, large; // samples of 0, 1 and 100 seconds
        double average;
    } rows[] = {
        {0, 19, 0, -1},
        {0, 20, 0, 1},
        {10, 49, 10, (49 + 1000) / 69.0},
        {25, 20, 25, 1},
        // The ring keeps the last 100 (20 of 1 s, 40 of 0 s, 40 of 100 s); the trim leaves 15, 20 and 15 of them.
        {40, 80, 40, (20 + 1500) / 50.0},
    };
    for (const Row &row : rows) {
        StorageTimeRing ring;
        for (int i = 0; i < row.middle; i++)
            StorageTimeRing_Add(&ring, 1);
        for (int i = 0; i < std::max(row.small, row.large); i++) {
            if (i < row.small)
                StorageTimeRing_Add(&ring, 0);
            if (i < row.large)
                StorageTimeRing_Add(&ring, 100);
        }
        EXPECT_DOUBLE_EQ(StorageTimeRing_GetAverage(&ring), row.average) << row.small << " " << row.middle;
    }
}

} // namespace
