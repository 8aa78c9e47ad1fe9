// tsan
// The offset cache (eviction by capacity, a key stored twice, a cache switched off, lookups that copy while pool
// threads store) and the delta source over a map storage: windows without sources, ranges outside the installed
// build, source reads that the cache spares, and the status.
#include "base/storagedelta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/thread.h"
#include "support/mapstoretest.h"

namespace {

using xjqtest::StoreOf;

// The value starts at -1, so a path whose lookup writes nothing shows as -1 and cannot pass for a
// counter that stands at zero.
int64_t StatusValue(Dictionary *status, const char *path) {
    int64_t value = -1;
    Dictionary_GetInt64ByPath(status, path, &value);
    return value;
}

// The user pointer must be a vector of strings that outlives the delta's use of the callback.
// vsnprintf cuts a message at 255 characters plus the terminator.
void KeepMessage(void *user, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char text[256];
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    static_cast<std::vector<std::string> *>(user)->push_back(text);
}

class OffsetCacheTest : public ::testing::Test {
protected:
    void SetUp() override { Class_Init(); }
    void TearDown() override {
        OffsetCache_Destroy(&cache);
        Class_Uninit();
    }
    bool Store(uint64_t key, const std::string &bytes) {
        return OffsetCache_Store(cache, key, reinterpret_cast<const uint8_t *>(bytes.data()), (int32_t)bytes.size());
    }
    std::string Lookup(uint64_t key) {
        uint8_t out[64];
        const int32_t length = OffsetCache_Lookup(cache, key, out, sizeof out);
        return length < 0 ? "<none>" : std::string(reinterpret_cast<char *>(out), (size_t)length);
    }
    int64_t Status(const char *key) {
        Dictionary *status = Dictionary_Create();
        OffsetCache_GetStatus(cache, status);
        const int64_t value = StatusValue(status, key);
        Dictionary_Release(&status);
        return value;
    }
    // A new cache for each test, with no capacity set. Until OffsetCache_SetCapacity is called it
    // refuses stores, so a test that needs entries has to set one first.
    OffsetCache *cache = OffsetCache_Create();
};

// Two entries of 6 bytes make 12, over the capacity of 10, so storing key 2 pushes out key 1 and
// leaves 6 bytes used.
TEST_F(OffsetCacheTest, ACapacityOfTenBytesEvictsTheOldestAndRefusesWhatCanNeverFit) {
    OffsetCache_SetCapacity(cache, 10);
    EXPECT_TRUE(Store(1, "aaaaaa"));
    EXPECT_TRUE(Store(2, "bbbbbb"));
    EXPECT_EQ(Lookup(1), "<none>");
    EXPECT_EQ(Lookup(2), "bbbbbb");
    EXPECT_EQ(Status("used"), 6);
    // The result is true although nothing is kept, so success from a store does not promise that a
    // later lookup finds the key.
    EXPECT_TRUE(Store(3, "ccccccccccc")); // 11 bytes: the cache empties and keeps nothing
    EXPECT_EQ(Lookup(2), "<none>");
    EXPECT_EQ(Lookup(3), "<none>");
    EXPECT_EQ(Status("used"), 0);
    // The single hit is key 2 before the oversized store. The three misses are key 1, then keys 2
    // and 3 after it.
    EXPECT_EQ(Status("hits"), 1);
    EXPECT_EQ(Status("misses"), 3);
    EXPECT_EQ(Status("size"), 10);
}

TEST_F(OffsetCacheTest, AKeyStoredTwiceKeepsItsFirstBytesAndALookupRenewsIt) {
    OffsetCache_SetCapacity(cache, 12);
    Store(1, "first!");
    Store(2, "second");
    // The second store succeeds but changes neither the bytes nor the amount used: 6 + 6 stays 12,
    // which fills the capacity exactly.
    EXPECT_TRUE(Store(1, "other!"));
    EXPECT_EQ(Status("used"), 12);
    EXPECT_EQ(Lookup(1), "first!");
    Store(3, "third!"); // 1 was used last: 2 goes
    EXPECT_EQ(Lookup(2), "<none>");
    EXPECT_EQ(Lookup(1), "first!");
    // Only hits add to this count: two lookups of key 1 at 6 bytes each give 12, and the miss on
    // key 2 adds nothing.
    EXPECT_EQ(Status("readBytes"), 12);
}

TEST_F(OffsetCacheTest, ACacheSwitchedOffStoresAndCountsNothing) {
    EXPECT_FALSE(Store(1, "abc"));
    EXPECT_EQ(Lookup(1), "<none>");
    EXPECT_EQ(Status("hits"), 0);
    EXPECT_EQ(Status("misses"), 0);
    OffsetCache_SetCapacity(cache, 100);
    Store(1, "abc");
    OffsetCache_SetCapacity(cache, 200); // a new capacity empties the cache
    EXPECT_EQ(Lookup(1), "<none>");
}

// The capacity of 64 holds two of the 32-byte entries while the writers go round 16 keys, so
// entries are evicted all the time. Each key has its own letter (0 gives 'a', 15 gives 'p'), so a
// copy mixed with another entry's bytes would differ from the expected string.
TEST_F(OffsetCacheTest, LookupsCopyWhatTheyFindWhileOtherThreadsEvictIt) {
    OffsetCache_SetCapacity(cache, 64);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; t++) {
        // t is captured by value because the loop changes it while earlier threads are already
        // running; the rest is shared by reference and must live until the join.
        writers.emplace_back([&, t] {
            for (uint64_t i = 0; !stop; i++) {
                // A step of 3 shares no factor with 16, so each writer reaches all 16 keys, and t
                // gives each a different starting key.
                const uint64_t key = (i * 3 + (uint64_t)t) % 16;
                Store(key, std::string(32, (char)('a' + key)));
            }
        });
    }
    // Until the lookups have found bytes often enough (the writers may start late on a busy machine).
    int hits = 0;
    for (int i = 0; hits < 500 && i < 5000000; i++) {
        const uint64_t key = (uint64_t)i % 16;
        const std::string found = Lookup(key);
        if (found == "<none>")
            continue;
        hits++;
        ASSERT_EQ(found, std::string(32, (char)('a' + key)));
    }
    // The writers loop until they see this flag, so it must be set before the joins or they would
    // wait forever.
    stop = true;
    for (std::thread &writer : writers)
        writer.join();
    // Fails if the loop ran out of attempts before finding enough entries, so a run that hardly
    // tested anything does not pass.
    EXPECT_EQ(hits, 500);
}

// The repository's delta format: a window naming its source pieces, whose target is three added bytes.
std::string Window(uint32_t first, uint32_t count, uint32_t sourceLength) {
    // Seven bits to a byte, highest group first, with the top bit set on every byte but the last.
    // For 300 the low group gives 2c and the remaining 2 goes in front as 82, so the result is 82
    // 2c. Zero still gives one byte.
    auto varint = [](uint32_t value) {
        std::string out(1, (char)(value & 0x7f));
        while (value >>= 7)
            out.insert(out.begin(), (char)(0x80 | (value & 0x7f)));
        return out;
    };
    std::string window(1, '\x08');
    for (uint32_t value : {sourceLength, 0u, 3u, 0u, 3u, 1u, 0u})
        window += varint(value);
    return window + varint(first) + varint(count) + "abc" + std::string(1, '\x04');
}

class StorageDeltaTest : public ::testing::Test {
protected:
    void SetUp() override {
        xjqtest::StartFileStorageModules();
        Storage_RegisterBackendOps(StorageKind::FilePiece, xjqtest::MapPieceOps());
        ASSERT_TRUE(xjqtest::OpenMapStorage(&installed, "filePiece", STORAGE_FLAG_PAD));
        // The installed build: two pieces, both held.
        const std::vector<xjqtest::TestFile> files = {{"f", std::string(16, 'p') + std::string(16, 'q')}};
        // Pieces of 16 bytes split the 32-byte file into piece 0, all 'p', and piece 1, all 'q'.
        old = xjqtest::LoadBuild(files, 16, "old");
        const std::vector<std::string> pieces = xjqtest::PaddedPieces(files, 16);
        // The map storage finds a body by its piece's digest text, so each body is filed under the
        // digest that the old build lists for it.
        for (int32_t i = 0; i < 2; i++)
            StoreOf(&installed.storage)->bodies[PieceList_GetDigestText(MetaFile_GetPieceList(old), i)] =
                pieces[(size_t)i];
        next = xjqtest::LoadBuild({{"g", "abc", 13}}, 16, "new");
        delta = StorageDelta_Create();
        StorageDelta_SetSource(delta, &installed.storage);
        StorageDelta_SetMetaFile(delta, old);
        request = StorageRequest_Create();
        StorageRequest_CreateSource(request);
        // The source request is bound to the old build once, here. Read binds only the outer
        // request, to the new build, each time.
        StorageRequest_SetMetaFile(StorageRequest_GetSource(request), old);
    }
    void TearDown() override {
        installed.Close();
        StorageRequest_Free(&request);
        StorageDelta_Destroy(&delta);
        MetaFile_Destroy(&old);
        MetaFile_Destroy(&next);
        xjqtest::StopFileStorageModules();
    }
    struct Outcome {
        bool done = false;
        // Starts at -1 so that an outcome no callback has filled in cannot be taken for success,
        // which is 0.
        int32_t error = -1;
        int calls = 0;
    };
    // Reads the sources of a delta whose window names them, until the callback ran. The waiting operation is only
    // carried through to the callback, so it stands in for the outcome here.
    Outcome Read(const std::string &window) {
        // Puts the window into the request's buffer as if piece 0 of the new build had been
        // fetched as a delta, then starts the source read and waits for it. The request is reset
        // first because a test may call this several times.
        StorageRequest_Reset(request);
        StorageRequest_SetMetaFile(request, next);
        EXPECT_TRUE(StorageRequest_AddPiece(request, 0));
        EXPECT_TRUE(StorageRequest_AllocateBuffer(request));
        uint8_t *bytes = StorageRequest_GetBuffer(request, 0);
        // With the small arguments used here a window takes 14 bytes, under the 16-byte piece
        // size. A value of 128 or more needs a longer varint and makes the window grow.
        memcpy(bytes, window.data(), window.size());
        StorageRequest_ReleaseBuffer(request, &bytes);
        StorageRequest_SetLength(request, (int32_t)window.size());
        StorageRequest_SetFlags(request, STORAGE_FLAG_VCDIFF);
        Outcome outcome;
        EXPECT_TRUE(StorageDelta_Read(
            delta, request, reinterpret_cast<StorageOperations *>(&outcome),
            [](StorageDelta *, StorageRequest *, StorageOperations *operation, int32_t error, int32_t) {
                auto *out = reinterpret_cast<Outcome *>(operation);
                out->done = true;
                out->error = error;
                out->calls++;
            }));
        // The callback writes into the local outcome, so this function must not return before it
        // has run.
        xjqtest::RunUntil([&] { return outcome.done; });
        EXPECT_EQ(outcome.calls, 1);
        return outcome;
    }
    int64_t Status(const char *path) {
        Dictionary *status = Dictionary_Create();
        StorageDelta_GetStatus(delta, status);
        const int64_t value = StatusValue(status, path);
        Dictionary_Release(&status);
        return value;
    }

    xjqtest::StorageConnection installed;
    MetaFile *old = nullptr, *next = nullptr;
    StorageDelta *delta = nullptr;
    StorageRequest *request = nullptr;
};

// The installed build has pieces 0 and 1. Starting at 2 is already outside, and 1 + 2 ends at 3,
// past the last piece. The source length always matches the count, so the range alone decides the
// result.
TEST_F(StorageDeltaTest, WindowsOutsideTheInstalledBuildFailWithoutARead) {
    struct Row {
        uint32_t first, count;
        int32_t error;
    } rows[] = {
        {0, 0, 0},               // no source: done at once
        {2, 1, WebError_VCDiff}, // the first piece past the installed build's last
        {1, 2, WebError_VCDiff}, // a range running past it
    };
    for (const Row &row : rows) {
        EXPECT_EQ(Read(Window(row.first, row.count, row.count * 16)).error, row.error) << row.first << "+" << row.count;
    }
    // The byte 80 announces a further varint byte, and none follows.
    EXPECT_EQ(Read("\x08\x80").error, WebError_VCDiff); // a window cut short
    EXPECT_EQ(StoreOf(&installed.storage)->Reads(), 0);
    EXPECT_EQ(Status("readBytes"), 0);
    EXPECT_EQ(Status("cache.misses"), 0);
}

// A window naming more installed bytes than a delta may hold fails before any read, so that the piece is fetched
// whole; one within the room is read as ever.
TEST_F(StorageDeltaTest, WindowsOverTheSourceRoomFailWithoutARead) {
    // Two pieces need 32 bytes, so rooms of 16 and 31 fail and 32 is just enough; one piece fits
    // 16 exactly. A room of 0 sets no limit. No cache size is configured, so pieces read for an
    // earlier row are read again.
    const struct Row {
        int64_t room;
        uint32_t count;
        int32_t error;
        int reads;
    } rows[] = {{16, 2, WebError_VCDiff, 0}, {31, 2, WebError_VCDiff, 0}, {16, 1, 0, 1}, {32, 2, 0, 2}, {0, 2, 0, 2}};
    for (const Row &row : rows) {
        StorageDelta_SetSourceLimit(delta, row.room);
        const int before = StoreOf(&installed.storage)->Reads();
        EXPECT_EQ(Read(Window(0, row.count, row.count * 16)).error, row.error) << row.room << " " << row.count;
        EXPECT_EQ(StoreOf(&installed.storage)->Reads() - before, row.reads) << row.room << " " << row.count;
    }
}

TEST_F(StorageDeltaTest, SourcePiecesComeThroughTheReadPathAndTheCacheSparesRereads) {
    Dictionary *configuration = Dictionary_Create();
    Dictionary_SetInt64ByKey(configuration, "deltaCacheSize", 1000);
    EXPECT_TRUE(StorageDelta_Configure(delta, nullptr, configuration));
    Dictionary_Release(&configuration);
    EXPECT_EQ(Read(Window(0, 2, 32)).error, 0);
    StorageRequest *source = StorageRequest_GetSource(request);
    uint8_t *bytes = StorageRequest_GetBuffer(source, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), 32), std::string(16, 'p') + std::string(16, 'q'));
    StorageRequest_ReleaseBuffer(source, &bytes);
    EXPECT_EQ(Read(Window(1, 1, 16)).error, 0);
    // The first window reads both pieces from storage; the second finds piece 1 in the cache.
    EXPECT_EQ(StoreOf(&installed.storage)->Reads(), 2);
    // Bytes served from the cache count here too: 32 for the first window and 16 for the second.
    // The cache's own count below has only the 16.
    EXPECT_EQ(Status("readBytes"), 48);
    EXPECT_EQ(Status("cache.hits"), 1);
    EXPECT_EQ(Status("cache.misses"), 2);
    EXPECT_EQ(Status("cache.readBytes"), 16);

    // A damaged installed piece fails the delta with the digest error.
    StoreOf(&installed.storage)->bodies[PieceList_GetDigestText(MetaFile_GetPieceList(old), 0)] = std::string(16, 'x');
    // Without this the intact copy of piece 0 would come from the cache and the damaged body would
    // never be read.
    StorageDelta_ClearCache(delta);
    EXPECT_EQ(Read(Window(0, 1, 16)).error, WebError_HashFailure);
    StorageDelta_ResetStats(delta);
    EXPECT_EQ(Status("readBytes"), 0);
    EXPECT_EQ(Status("cache.hits"), 0);
}

TEST_F(StorageDeltaTest, TheCacheSizeComesFromTheRepositoryOrTheGlobalConfiguration) {
    std::vector<std::string> messages;
    StorageDelta_SetLogCallback(delta, &messages, KeepMessage);
    Dictionary *global = Dictionary_Create();
    Dictionary *empty = Dictionary_Create();
    EXPECT_FALSE(StorageDelta_Configure(delta, global, empty));
    EXPECT_EQ(messages, std::vector<std::string>{"Configuration dictionary missing deltaCacheSize"});
    // The global configuration holds the size under "storage.", while a repository's configuration
    // has the bare key.
    Dictionary_SetInt64ByPath(global, "storage.deltaCacheSize", 33554432);
    EXPECT_TRUE(StorageDelta_Configure(delta, global, empty));
    EXPECT_EQ(Status("cache.size"), 33554432);
    // A repository's (or its catalog's) size is taken up to the process-wide one, never past it.
    Dictionary *configuration = Dictionary_Create();
    // 1000 and the global size are taken as they are, 4294967296 is cut to 33554432, and -5
    // becomes 0.
    for (const int64_t asked : {int64_t{1000}, int64_t{33554432}, int64_t{4294967296}, int64_t{-5}}) {
        Dictionary_SetInt64ByKey(configuration, "deltaCacheSize", asked);
        EXPECT_TRUE(StorageDelta_Configure(delta, global, configuration));
        EXPECT_EQ(Status("cache.size"), std::clamp<int64_t>(asked, 0, 33554432)) << asked;
    }
    Dictionary_Release(&configuration);
    Dictionary_Release(&global);
    Dictionary_Release(&empty);
}

TEST_F(OffsetCacheTest, TheDeltaStatusShowsTheCacheHits) {
    StorageDelta *delta = StorageDelta_Create();
    OffsetCache *shared = StorageDelta_GetCache(delta);
    OffsetCache_SetCapacity(shared, 1000);
    const std::string bytes(100, 'h');
    OffsetCache_Store(shared, 5, reinterpret_cast<const uint8_t *>(bytes.data()), 100);
    uint8_t out[100];
    OffsetCache_Lookup(shared, 5, out, sizeof out);
    OffsetCache_Lookup(shared, 5, out, sizeof out);
    Dictionary *status = Dictionary_Create();
    StorageDelta_GetStatus(delta, status);
    EXPECT_EQ(StatusValue(status, "cache.hits"), 2);
    EXPECT_EQ(StatusValue(status, "cache.readBytes"), 200);
    // The lookups went straight to the cache, so its count reaches 2 * 100 while the delta's own
    // count stays at zero.
    EXPECT_EQ(StatusValue(status, "readBytes"), 0);
    Dictionary_Release(&status);
    StorageDelta_Destroy(&delta);
}

} // namespace
