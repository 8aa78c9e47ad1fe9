// tsan
// The storage clean-up over map storages on a stepped clock: the keep rules of file mode (same name, folder of the
// kept build, names that differ in case) and piece mode (a digest anywhere in the kept build), nothing kept, an empty
// build, the answers to failed erasures, and a second run that counts from zero.
#include "base/storagecleanup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/thread.h"
#include "support/mapstoretest.h"

namespace {

using xjqtest::StoreOf;
using xjqtest::TestFile;

constexpr int32_t kPieceSize = 16;

std::vector<TestFile> Files(const std::vector<std::string> &names) {
    std::vector<TestFile> files;
    for (const std::string &name : names)
        files.push_back({name, std::string(16, name[0])});
    return files;
}

class StorageCleanupTest : public ::testing::Test {
protected:
    void SetUp() override {
        xjqtest::StartMapStorageModules();
        cleanup = StorageCleanup_Create();
    }
    void TearDown() override {
        StorageCleanup_Stop(cleanup);
        storage.Close();
        StorageCleanup_Destroy(&cleanup);
        MetaFile_Destroy(&cleaned);
        MetaFile_Destroy(&kept);
        xjqtest::StopMapStorageModules();
    }
    void Open(const char *type) { ASSERT_TRUE(xjqtest::OpenMapStorage(&storage, type, STORAGE_FLAG_PAD)); }
    // Cleans the first build against the second (null: nothing kept).
    void Builds(const std::vector<TestFile> &first, const std::vector<TestFile> *second) {
        MetaFile_Destroy(&cleaned);
        MetaFile_Destroy(&kept);
        cleaned = xjqtest::LoadBuild(first, kPieceSize, "cleaned");
        StorageCleanup_SetStorage(cleanup, &storage.storage);
        StorageCleanup_SetMetaFile(cleanup, cleaned);
        if (second != nullptr) {
            kept = xjqtest::LoadBuild(*second, kPieceSize, "kept");
            StorageCleanup_SetKeepMetaFile(cleanup, kept);
        } else {
            StorageCleanup_KeepNothing(cleanup);
        }
    }
    void Run() {
        StorageCleanup_Start(cleanup);
        for (int i = 0; i < 10000 && !StorageCleanup_IsDone(cleanup); i++) {
            StorageCleanup_Tick(cleanup);
            if (EventQueue_Flush(nullptr))
                Thread_Sleep(20);
            xjqtest::StepClock(0.5);
        }
        ASSERT_TRUE(StorageCleanup_IsDone(cleanup));
    }
    std::vector<std::string> Erased() {
        std::vector<std::string> erased = StoreOf(&storage.storage)->erased;
        std::sort(erased.begin(), erased.end());
        return erased;
    }

    xjqtest::StorageConnection storage;
    StorageCleanup *cleanup = nullptr;
    MetaFile *cleaned = nullptr;
    MetaFile *kept = nullptr;
};

TEST_F(StorageCleanupTest, FilesStayWhenTheKeptBuildHasThemOrFilesBelowThem) {
    const std::vector<TestFile> old = Files({"a", "b", "tools", "Readme.txt", "gone/x"});
    const std::vector<TestFile> next = Files({"a", "tools/run", "README.txt"});
    struct Row {
        const char *name;
        bool keepNext;
        std::vector<std::string> erased;
    } rows[] = {
        // A file renamed only in case is another file here: the old name must go.
        {"against the next build", true, {"Readme.txt", "b", "gone/x"}},
        {"nothing kept", false, {"Readme.txt", "a", "b", "gone/x", "tools"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Open("file");
        Builds(old, row.keepNext ? &next : nullptr);
        Run();
        EXPECT_EQ(Erased(), row.erased);
        EXPECT_EQ(StorageCleanup_GetItemsComplete(cleanup), 5);
        EXPECT_EQ(StorageCleanup_GetFilesErased(cleanup), (int32_t)row.erased.size());
        EXPECT_EQ(StorageCleanup_GetProgress(cleanup), 1.0);
    }
}

TEST_F(StorageCleanupTest, PiecesStayWhenTheirDigestIsAnywhereInTheKeptBuild) {
    Open("filePiece");
    // Piece 1 of the cleaned build is piece 0 of the kept one.
    const std::vector<TestFile> old = {{"f", std::string(16, 'x') + std::string(16, 'y') + std::string(16, 'z')}};
    const std::vector<TestFile> next = {{"g", std::string(16, 'y') + std::string(16, 'w')}};
    Builds(old, &next);
    Run();
    const PieceList *pieces = MetaFile_GetPieceList(cleaned);
    std::vector<std::string> expected = {PieceList_GetDigestText(pieces, 0), PieceList_GetDigestText(pieces, 2)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Erased(), expected);
    EXPECT_EQ(StorageCleanup_GetItemsTotal(cleanup), 3);
    EXPECT_EQ(StorageCleanup_GetItemsComplete(cleanup), 3);
}

TEST_F(StorageCleanupTest, AnEmptyBuildIsDoneOnTheFirstTick) {
    for (const char *type : {"file", "filePiece"}) {
        Open(type);
        Builds({}, nullptr);
        StorageCleanup_Start(cleanup);
        EXPECT_TRUE(StorageCleanup_IsActive(cleanup));
        StorageCleanup_Tick(cleanup);
        EXPECT_TRUE(StorageCleanup_IsDone(cleanup)) << type;
        EXPECT_EQ(StorageCleanup_GetProgress(cleanup), 0.0);
    }
}

TEST_F(StorageCleanupTest, FailedErasuresAreAnsweredAndASecondRunCountsFromZero) {
    struct Answer {
        int32_t response;
        double delay;
        std::vector<int32_t> counts;
    } answer{5, 0, {}};
    StorageCleanup_SetErrorCallback(
        cleanup, &answer, [](StorageCleanup *, void *user, int32_t count, int32_t, int32_t, int32_t, double *resume) {
            auto *a = static_cast<Answer *>(user);
            a->counts.push_back(count);
            *resume = xjqtest::TestClock() + a->delay;
            return a->response;
        });
    struct Row {
        int32_t response;
        double delay;
        std::vector<std::string> erased; // the names the store really erased
    } rows[] = {
        {5, 0, {"a", "c"}},      // Ignore: b counts as erased
        {4, 3, {"a", "b", "c"}}, // Retry after 3 s
        {3, 0, {"a", "b", "c"}}, // Reset: at once
    };
    Open("file");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.response);
        Builds(Files({"a", "b", "c"}), nullptr);
        StoreOf(&storage.storage)->erased.clear();
        StoreOf(&storage.storage)->failures["b"].push_back({WebError_OS, 32});
        answer = {row.response, row.delay, {}};
        Run();
        // Each run starts from zero: a run that added to the last one's counts would end above the total.
        EXPECT_EQ(StorageCleanup_GetItemsComplete(cleanup), 3);
        EXPECT_EQ(StorageCleanup_GetFilesErased(cleanup), 3);
        EXPECT_EQ(Erased(), row.erased);
        ASSERT_EQ(answer.counts.size(), 1u);
    }
    Dictionary *status = Dictionary_Create();
    StorageCleanup_Start(cleanup);
    StorageCleanup_GetStatus(cleanup, status);
    int64_t complete = -1, erased = -1;
    Dictionary_GetInt64ByKey(status, "itemsComplete", &complete);
    Dictionary_GetInt64ByKey(status, "filesErased", &erased);
    EXPECT_EQ(complete, 0);
    EXPECT_EQ(erased, 0);
    EXPECT_EQ(StorageCleanup_GetAverageTime(cleanup), -1);
    Dictionary_Release(&status);
    StorageCleanup_Stop(cleanup);
}

} // namespace
