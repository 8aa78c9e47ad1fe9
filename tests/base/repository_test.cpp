// The repository: the error policy's answers and delays with the generator and the clock injected, the copies'
// error callback, the catalog fallback; the state flags tick by tick while documents settle between ticks (phases,
// configuration errors and stalls, pauses, callbacks); and repodriver sync --refresh-only against repo_server.py.
#include "base/repository.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/baseinterop.h"
#include "base/repository_internal.h"
#include "base/storagecopy.h"
#include "base/storagefile.h"
#include "base/storagehttp.h"
#include "base/storagerequest.h"
#include "core/clocks.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/path.h"
#include "core/str.h"
#include "crypto/crc.h"
#include "support/fakeclock.h"
#include "support/serverlog.h"
#include "support/serverprocess.h"
#include "support/storagetest.h"
#include "support/testutil.h"
#include "support/webpooltest.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t GET = 1, PUT = 3, DELETE = 4;
constexpr int32_t OS_MISSING = 2, OS_DENIED = 5, OS_LOCKED = 32, OS_FULL = 112;

uint32_t g_draw = 0;
uint32_t FixedDraw(void *) {
    return g_draw;
}

Dictionary *ParseJson(const std::string &text) {
    Dictionary *root = Dictionary_Create();
    Json json;
    Json_Init(&json, root, false);
    EXPECT_TRUE(Json_ParseText(&json, text)) << text;
    return root;
}

class RepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The web pool's scope runs the I/O workers through each test: a death test's child must start the program
        // again rather than be forked beside them.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        repository = Repository_Create();
        Repository_SetLogCallback(repository, &messages, xjqtest::CollectStorageMessage);
        Repository_SetRandomCallback(repository, nullptr, FixedDraw);
        // The documents here are not signed.
        Repository_SetAuthenticateCallback(repository, nullptr,
                                           [](Repository *, void *, const char *, size_t) { return false; });
    }
    void TearDown() override {
        if (repository != nullptr)
            Class_Release(&repository);
    }
    void Configure(const std::string &json) {
        Dictionary *root = ParseJson(json);
        Dictionary *configuration = Dictionary_Unwrap(root);
        Repository_Configure(repository, configuration);
        Dictionary_Release(&root);
    }
    // One tick, then the main thread's events until no document is being fetched: every fetch a tick starts has
    // settled before the next tick.
    uint32_t Tick() {
        Repository_Tick(repository);
        EXPECT_TRUE(xjqtest::PumpUntil([&] {
            return !Alias_IsBusy(repository->alias) && !Catalog_IsBusy(repository->catalog) &&
                   !RepositoryMetaFile_IsBusy(&repository->localMetaFile);
        }));
        xjqtest::PumpMainThread();
        return Repository_GetStateFlags(repository);
    }
    bool Logged(const std::string &text) {
        for (const std::string &line : messages.lines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

    xjqtest::WebPoolScope services;
    xjqtest::StorageMessages messages;
    // The system's clock plus the seconds a test moves it forward.
    xjqtest::FakeClock clock_{0, xjqtest::FakeClock::Motion::FollowSystem};
    Repository *repository = nullptr;
};

// ---- Error policy ----

struct PolicyCase {
    int32_t source, method, code, codeEx, count;
    int32_t response;
    double low, high; // the delay with the smallest and with the largest draw
};

TEST_F(RepositoryTest, ThePolicyAnswersEachFailureWithItsResponseAndDelay) {
    const PolicyCase cases[] = {
        // Certificate problems, cancelled authentication and a cancelled password wait 30 to 44 s from any source.
        {RepositoryErrorSource_StorageRemote, GET, 994, 58, 0, 3, 30, 44},
        {RepositoryErrorSource_Alias, GET, 972, 0, 3, 3, 30, 44},
        {RepositoryErrorSource_StoragePending, PUT, 989, 9, 0, 3, 30, 44},
        {RepositoryErrorSource_MetaFileLocal, GET, 964, OS_LOCKED, 0, 3, 5, 5},
        {RepositoryErrorSource_MetaFileLocal, GET, 964, OS_MISSING, 0, 5, 0, 0},
        {RepositoryErrorSource_MetaFileLocal, GET, 987, 3, 0, 5, 0, 0},
        {RepositoryErrorSource_MetaFileLocal, DELETE, 964, OS_DENIED, 4, 4, 5, 5},
        // Writing the state file into a place the file system refuses is recorded, to end the work.
        {RepositoryErrorSource_MetaFileLocal, PUT, 964, OS_DENIED, 0, 4, 5, 5},
        {RepositoryErrorSource_MetaFileLocal, PUT, 964, OS_LOCKED, 0, 5, 0, 0},
        // The back-off: at once, then 15, 30, 60 and from then on 120 seconds, each plus up to 14.
        {RepositoryErrorSource_MetaFileRemote, GET, 404, 0, 0, 3, 0, 0},
        {RepositoryErrorSource_MetaFileRemote, GET, 404, 0, 1, 3, 15, 29},
        {RepositoryErrorSource_StorageRemote, GET, 503, 0, 2, 3, 30, 44},
        {RepositoryErrorSource_StorageRemote, GET, 503, 0, 3, 3, 60, 74},
        {RepositoryErrorSource_StorageRemote, GET, 503, 0, 4, 3, 120, 134},
        {RepositoryErrorSource_StorageRemote, GET, 503, 0, 40, 3, 120, 134},
        {RepositoryErrorSource_StorageLocal, GET, 960, 0, 1, 3, 15, 29},
        {RepositoryErrorSource_StorageLocal, PUT, 964, OS_FULL, 0, 4, 5, 5},
        {RepositoryErrorSource_StorageLocal, PUT, 962, 0, 0, 4, 5, 5},
        {RepositoryErrorSource_StorageLocal, GET, 964, OS_MISSING, 0, 5, 0, 0},
        {RepositoryErrorSource_StorageLocal, GET, 979, 0, 0, 5, 0, 0},
        {RepositoryErrorSource_StorageLocal, GET, 962, 0, 0, 5, 0, 0},
        {RepositoryErrorSource_StorageLocal, GET, 964, OS_DENIED, 0, 4, 5, 5},
        {RepositoryErrorSource_StoragePending, GET, 404, 0, 0, 5, 0, 0},
        {RepositoryErrorSource_StoragePending, PUT, 964, OS_LOCKED, 0, 5, 0, 0},
        {RepositoryErrorSource_StoragePending, PUT, 964, OS_DENIED, 0, 4, 5, 5},
        // A full disk is waited for wherever this machine writes: the state file, the folder, the pending pieces.
        {RepositoryErrorSource_MetaFileLocal, PUT, 964, OS_FULL, 1, 4, 5, 5},
        {RepositoryErrorSource_StoragePending, PUT, 964, OS_FULL, 0, 4, 5, 5},
        {RepositoryErrorSource_StorageRemote, GET, 989, 10, 0, 3, 30, 44},
        {RepositoryErrorSource_StorageDelta, DELETE, 964, OS_DENIED, 3, 4, 5, 5},
        {RepositoryErrorSource_StorageDelta, GET, 988, 0, 2, 3, 30, 44},
        {RepositoryErrorSource_Alias, GET, 976, 0, 0, 3, 0, 0},
        {RepositoryErrorSource_Catalog, GET, 500, 0, 1, 3, 15, 29},
        {RepositoryErrorSource_Config, 5, 986, 0, 4, 3, 120, 134},
        {42, GET, 500, 0, 2, 3, 30, 44},
    };
    for (const PolicyCase &row : cases) {
        for (const auto &[draw, expected] : {std::pair{0u, row.low}, std::pair{14u + 15 * 7, row.high}}) {
            SCOPED_TRACE(testing::Message() << "source " << row.source << " method " << row.method << " code "
                                            << row.code << "/" << row.codeEx << " count " << row.count);
            g_draw = draw;
            Repository_ResetStatistics(repository);
            double next = -1;
            const double before = Time_GetMonotonic();
            const int32_t response =
                RepositoryErrorPolicy(repository, row.source, 7, row.count, row.method, row.code, row.codeEx, &next);
            const double after = Time_GetMonotonic();
            EXPECT_EQ(response, row.response);
            EXPECT_GE(next, before + expected);
            EXPECT_LE(next, after + expected);
            int32_t source = -1, index = -1, type = -1, code = -1, codeEx = -1;
            Repository_GetLastError(repository, &source, &index, &type, &code, &codeEx);
            Dictionary *status = Dictionary_Create();
            Repository_GetStatus(repository, status);
            int64_t errors = -1;
            Dictionary_GetInt64ByPath(status, "errorCount", &errors);
            Dictionary_Release(&status);
            if (response == STORAGE_RESPONSE_IGNORE) {
                EXPECT_EQ(errors, 0);
                EXPECT_EQ(code, 0);
            } else {
                EXPECT_EQ(errors, 1);
                EXPECT_EQ(std::vector<int32_t>({source, index, type, code, codeEx}),
                          std::vector<int32_t>({row.source, 7, row.method, row.code, row.codeEx}));
            }
        }
    }
}

TEST_F(RepositoryTest, RecordedFailuresAreLoggedAndIgnoredOnesAreNot) {
    double next = 0;
    RepositoryErrorPolicy(repository, RepositoryErrorSource_StorageLocal, 3, 0, GET, 979, 0, &next);
    EXPECT_TRUE(messages.lines.empty());
    RepositoryErrorPolicy(repository, RepositoryErrorSource_StorageRemote, 7, 0, GET, 503, 0, &next);
    ASSERT_EQ(messages.lines.size(), 1u);
    EXPECT_NE(messages.lines[0].find("Error: Source(StorageRemote:6) Index(7) Count(1) Type (GET:1) Code(503) "
                                     "CodeEx(0) Response(Reset: 3) Retry(0.00) - "),
              std::string::npos)
        << messages.lines[0];
    // A name that says little is followed by the cause in words.
    RepositoryErrorPolicy(repository, RepositoryErrorSource_StorageLocal, 2, 0, PUT, 964, 206, &next);
    ASSERT_EQ(messages.lines.size(), 2u);
    EXPECT_TRUE(messages.lines[1].ends_with(" - Unknown: The file name or extension is too long."))
        << messages.lines[1];
}

struct CopyErrorCase {
    const char *what;
    uint8_t kind;
    int32_t method, code, codeEx, count;
    int32_t response;
    double low, high;
    bool deltaAllowedAfter;
    int32_t deltaFailures;
    bool recorded;
};

TEST_F(RepositoryTest, TheCopiesErrorCallbackFallsBackFromDeltasAndWaitsOutTimeouts) {
    const CopyErrorCase cases[] = {
        {"a failed delta read fetches the whole piece at once", 0, GET, 404, 0, 2, 3, 0, 0, false, 1, true},
        {"a timeout waits 60 to 74 s and keeps deltas", 0, GET, 994, 28, 0, 3, 60, 74, true, 0, true},
        {"a locked pending file keeps deltas", 3, GET, 964, OS_LOCKED, 1, 3, 15, 29, true, 0, true},
        {"an ignored check leaves the record alone", 1, GET, 979, 0, 0, 5, 0, 0, true, 0, false},
    };
    for (const CopyErrorCase &row : cases) {
        SCOPED_TRACE(row.what);
        for (uint32_t draw : {0u, 14u}) {
            g_draw = draw;
            Repository_ResetStatistics(repository);
            messages.lines.clear();
            repository->local.errorCount = 1;
            StorageRequest *request = StorageRequest_Create();
            StorageRequest_SetDeltaAllowed(request, true);
            double next = -1;
            const double before = Time_GetMonotonic();
            const int32_t response = Repository_OnCopyError(nullptr, repository, request, row.kind, 9, row.count,
                                                            row.method, row.code, row.codeEx, &next);
            EXPECT_EQ(response, row.response);
            const double delay = draw == 0 ? row.low : row.high;
            EXPECT_GE(next, before + delay);
            EXPECT_LE(next, Time_GetMonotonic() + delay);
            EXPECT_EQ(StorageRequest_IsDeltaAllowed(request), row.deltaAllowedAfter);
            EXPECT_EQ(repository->deltaFailures, row.deltaFailures);
            EXPECT_EQ(Logged("Disabling vcdiff (9)"), row.deltaFailures > 0);
            EXPECT_EQ(repository->errorCount, row.recorded ? 1 : 0);
            // An ignored failure of the local storage gives its error back.
            EXPECT_EQ(Storage_GetErrorCount(&repository->local), row.recorded ? 1 : 0);
            // A piece that may still come whole ends nothing, though the same miss of a whole piece would.
            EXPECT_EQ(Repository_GetFailure(repository), "");
            StorageRequest_Free(&request);
        }
    }
}

struct EndCase {
    int32_t source, method, code, codeEx, count;
    bool ends;
};

// Failures that no repetition mends end the work at the next tick, with the cause in words and the file or URL;
// a refused connection once its immediate repetition failed too, a full disk once its attempts are spent; failures
// that can pass never do. The tick ends the running phases and clears the phase flags.
TEST_F(RepositoryTest, FailuresThatCannotPassEndTheWorkWithTheirCause) {
    constexpr int32_t NAME_TOO_LONG = 206, NOT_A_FOLDER = 3;
    const EndCase cases[] = {
        {RepositoryErrorSource_StorageRemote, GET, 404, 0, 0, true},
        {RepositoryErrorSource_MetaFileRemote, GET, 403, 0, 0, true},
        {RepositoryErrorSource_Alias, GET, 401, 0, 0, true},
        {RepositoryErrorSource_Catalog, GET, 410, 0, 0, true},
        {RepositoryErrorSource_Alias, GET, 994, 1, 0, true},
        {RepositoryErrorSource_StorageRemote, GET, 994, 58, 0, true},
        {RepositoryErrorSource_StoragePending, PUT, 989, 9, 0, true},
        {RepositoryErrorSource_StorageLocal, PUT, 964, NAME_TOO_LONG, 0, true},
        {RepositoryErrorSource_StorageLocal, PUT, 964, NOT_A_FOLDER, 0, true},
        {RepositoryErrorSource_StorageLocal, GET, 964, OS_DENIED, 0, true},
        {RepositoryErrorSource_Catalog, GET, 994, 7, 0, false},
        {RepositoryErrorSource_Catalog, GET, 994, 7, 1, true},
        {RepositoryErrorSource_StorageLocal, PUT, 964, OS_FULL, 0, false},
        {RepositoryErrorSource_StorageLocal, PUT, 964, OS_FULL, 1, false},
        {RepositoryErrorSource_StorageLocal, PUT, 964, OS_FULL, 2, true},
        {RepositoryErrorSource_MetaFileLocal, PUT, 964, OS_DENIED, 0, true},
        {RepositoryErrorSource_MetaFileLocal, GET, 964, OS_DENIED, 0, false},
        {RepositoryErrorSource_MetaFileLocal, PUT, 964, OS_FULL, 1, false},
        {RepositoryErrorSource_MetaFileLocal, PUT, 964, OS_FULL, 2, true},
        {RepositoryErrorSource_StoragePending, PUT, 964, OS_FULL, 1, false},
        {RepositoryErrorSource_StoragePending, PUT, 964, OS_FULL, 2, true},
        // A catalog or metafile refused as it is, or past its size limit, comes the same again; an alias may gain the
        // name, a piece may come whole.
        {RepositoryErrorSource_Alias, GET, 976, 0, 3, false},
        {RepositoryErrorSource_Catalog, GET, 959, 0, 0, true},
        {RepositoryErrorSource_MetaFileRemote, GET, 976, 0, 0, true},
        {RepositoryErrorSource_StorageRemote, GET, 959, 0, 0, false},
        // A TLS handshake that fails twice at once: an https:// URL for a plain server.
        {RepositoryErrorSource_Catalog, GET, 994, 35, 0, false},
        {RepositoryErrorSource_Catalog, GET, 994, 35, 1, true},
        {RepositoryErrorSource_StorageRemote, GET, 989, 10, 0, true},
        {RepositoryErrorSource_StorageRemote, GET, 503, 0, 9, false},
        {RepositoryErrorSource_StorageRemote, GET, 994, 28, 9, false},
        {RepositoryErrorSource_StorageLocal, PUT, 964, OS_LOCKED, 9, false},
        {RepositoryErrorSource_StorageLocal, GET, 964, NOT_A_FOLDER, 0, false},
        {RepositoryErrorSource_MetaFileLocal, GET, 404, 0, 0, false},
        {RepositoryErrorSource_StorageDelta, GET, 404, 0, 0, false},
    };
    for (const EndCase &row : cases) {
        SCOPED_TRACE(testing::Message() << "source " << row.source << " method " << row.method << " code " << row.code
                                        << "/" << row.codeEx << " count " << row.count);
        Repository_ResetStatistics(repository);
        Repository_SetRefresh(repository, true);
        messages.lines.clear();
        double next = 0;
        RepositoryErrorPolicy(repository, row.source, 7, row.count, row.method, row.code, row.codeEx, &next,
                              "http://host/x");
        const std::string failure = Repository_GetFailure(repository);
        Repository_Tick(repository);
        EXPECT_EQ((Repository_GetActionFlags(repository) & REPOSITORY_ACTIONFLAG_REFRESH) == 0, row.ends);
        if (!row.ends) {
            EXPECT_EQ(failure, "");
            continue;
        }
        // A full disk names the folder the write went to (none here) with its free space instead.
        const bool full = row.code == 964 && row.codeEx == OS_FULL;
        EXPECT_TRUE(
            failure.starts_with(Repository_DescribeError(row.code, row.codeEx) + (full ? " (): " : " (http://host/x)")))
            << failure;
        EXPECT_TRUE(Logged("Failed: " + failure));
        EXPECT_EQ(Repository_GetFailure(repository), failure);
    }
    Repository_ResetStatistics(repository);
    EXPECT_EQ(Repository_GetFailure(repository), "");
}

// A full disk names the bytes missing whatever the write: also one of the state file's whose size nothing counts, or
// one that seemed to fit the free space.
TEST_F(RepositoryTest, AFullDiskNamesTheBytesMissingForEveryWrite) {
    xjqtest::TempFolder folder{"repository-full-"};
    const std::string state = (folder.Path() / "game.json").string();
    Configure(R"({"repository": "game", "metafile": ")" + state + R"("})");
    Repository_SetRefresh(repository, true);
    for (int32_t count = 0; count < 3; count++) {
        double next = 0;
        RepositoryErrorPolicy(repository, RepositoryErrorSource_MetaFileLocal, -1, count, PUT, 964, OS_FULL, &next,
                              state);
    }
    const std::string failure = Repository_GetFailure(repository);
    EXPECT_TRUE(failure.starts_with(Repository_DescribeError(964, OS_FULL) + " (" + folder.Path().string() + "/): "))
        << failure;
    EXPECT_TRUE(failure.ends_with(" bytes missing")) << failure;
    bool said = false;
    for (const std::string &line : messages.lines)
        if (line.find("Disk full (") != std::string::npos) {
            said = true;
            EXPECT_TRUE(line.ends_with(" bytes missing")) << line;
        }
    EXPECT_TRUE(said);
}

// The words beside the numbers: the system's message for an OS error, our own for the network failures a user acts
// on and libcurl's for the others, the storage's own for its password answers; and the names that tell the network
// failures apart in the user's sentences.
TEST_F(RepositoryTest, ErrorsAreDescribedInWords) {
    const std::pair<std::pair<int32_t, int32_t>, const char *> cases[] = {
        {{964, 206}, "The file name or extension is too long."},
        {{964, 112}, "There is not enough space on the disk."},
        {{994, 7}, "The server refused the connection or cannot be reached."},
        {{994, 6}, "The server's host name could not be resolved."},
        {{994, 35}, "The TLS handshake failed: a server that speaks plain http:// answers an https:// URL so."},
        {{994, 23}, "Failed writing received data to disk/application"},
        {{989, 9}, "No password was given for the enciphered storage."},
        {{989, 10}, "The password given for the enciphered storage is wrong."},
        {{404, 0}, "The server answered 404 Object not found."},
        {{418, 0}, "The server answered 418."},
        {{961, 0}, "No data arrived for the stall time."},
    };
    for (const auto &[pair, words] : cases)
        EXPECT_EQ(Repository_DescribeError(pair.first, pair.second), words) << pair.first << "/" << pair.second;
    for (const auto &[curl, name] : std::vector<std::pair<int32_t, std::string>>{
             {7, "ConnectionRefused"}, {6, "HostNotResolved"}, {28, "TimedOut"}, {35, "TlsHandshake"}, {23, "Other"}})
        EXPECT_EQ(Repository_GetNetworkErrorName(curl), name) << curl;
}

TEST_F(RepositoryTest, AnUnknownStorageKindIsFatal) {
    double next = 0;
    EXPECT_DEATH(Repository_OnCopyError(nullptr, repository, nullptr, 4, 0, 0, GET, 404, 0, &next),
                 "Invalid error source \\(4\\)");
}

TEST_F(RepositoryTest, AnUpdatePathMissFallsBackWithoutAnError) {
    double next = -1;
    Catalog_SetUpdatePath(repository->catalog, true);
    EXPECT_EQ(Repository_OnCatalogRetry(repository->catalog, repository, 0, GET, 404, 0, &next),
              STORAGE_RESPONSE_IGNORE);
    EXPECT_FALSE(Catalog_GetUpdatePath(repository->catalog));
    EXPECT_EQ(repository->errorCount, 0);
    EXPECT_TRUE(messages.lines.empty());
    // The plain catalog's miss is an error of the catalog.
    EXPECT_EQ(Repository_OnCatalogRetry(repository->catalog, repository, 0, GET, 404, 0, &next),
              STORAGE_RESPONSE_RESET);
    int32_t source = 0, code = 0;
    Repository_GetLastError(repository, &source, nullptr, nullptr, &code, nullptr);
    EXPECT_EQ(source, RepositoryErrorSource_Catalog);
    EXPECT_EQ(code, 404);
}

// ---- Tick and state flags ----

constexpr uint32_t LOCAL = REPOSITORY_STATEFLAG_LOCAL_METAFILE | REPOSITORY_STATEFLAG_LOCAL_READY;
constexpr uint32_t REFRESHING = REPOSITORY_STATEFLAG_REFRESH | REPOSITORY_STATEFLAG_BUSY;

class RepositoryTickTest : public RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        root = folder.Path();
        xjqtest::WriteText(root / "alias.json", R"({"game": "build2"})");
        fs::create_directories(root / "cat" / "build2");
        xjqtest::WriteText(root / "cat" / "build2" / "catalog.json", R"({"id": "build2", "metafile": "m.json"})");
        Repository_SetStateChangeCallback(repository, this, OnChange);
    }
    static void OnChange(Repository *, void *user, uint32_t oldFlags, uint32_t newFlags) {
        auto *test = static_cast<RepositoryTickTest *>(user);
        test->changes.emplace_back(oldFlags, newFlags);
        if (test->onChange)
            test->onChange(oldFlags, newFlags);
    }
    std::string Url(const char *name) { return File_PathToUrl((root / name).string()); }
    void Start() {
        Repository_SetActive(repository, true);
        Repository_SetRefresh(repository, true);
    }

    xjqtest::TempFolder folder{"repository-"};
    fs::path root;
    std::vector<std::pair<uint32_t, uint32_t>> changes;
    std::function<void(uint32_t, uint32_t)> onChange;
};

TEST_F(RepositoryTickTest, RefreshMovesThroughAliasAndCatalogOneTickAtATime) {
    Configure(R"({"repository": "game", "alias": ")" + Url("alias.json") + R"(", "catalog": ")" + Url("cat") + R"("})");
    Start();
    constexpr uint32_t ALIAS = REPOSITORY_STATEFLAG_ALIAS, ID = REPOSITORY_STATEFLAG_REMOTE_ID,
                       CATALOG = REPOSITORY_STATEFLAG_CATALOG, NEW = REPOSITORY_STATEFLAG_NOT_INSTALLED;
    std::vector<uint32_t> flags;
    for (int i = 0; i < 6; ++i)
        flags.push_back(Tick());
    EXPECT_EQ(flags, (std::vector<uint32_t>{
                         REFRESHING | LOCAL,                              // no metafile to load; the alias is fetched
                         REFRESHING | LOCAL | ALIAS | ID | NEW,           // the alias gave the id
                         REFRESHING | LOCAL | ALIAS | ID | NEW,           // the catalog is fetched
                         REFRESHING | LOCAL | ALIAS | ID | NEW | CATALOG, // checked: refresh cleared
                         LOCAL | ALIAS | ID | NEW | CATALOG,
                         LOCAL | ALIAS | ID | NEW | CATALOG,
                     }));
    EXPECT_EQ(Repository_GetRemoteId(repository), "build2");
    EXPECT_EQ(changes.size(), 4u); // each change reported once, none for a tick that changed nothing
    EXPECT_TRUE(Logged("Refresh started (game)"));
    EXPECT_TRUE(Logged("Refresh stopped (game)"));

    // Refresh and sync asked for together raise both phases in one tick; only Refresh's steps run until it ends.
    Repository_SetRefresh(repository, true);
    Repository_SetSync(repository, true);
    const uint32_t both = Tick();
    EXPECT_EQ(both & (REPOSITORY_STATEFLAG_REFRESH | REPOSITORY_STATEFLAG_SYNC),
              REPOSITORY_STATEFLAG_REFRESH | REPOSITORY_STATEFLAG_SYNC);
    EXPECT_EQ(changes.back().first & REPOSITORY_STATEFLAG_SYNC, 0u);
    for (int i = 0; i < 8; ++i)
        Tick();
    // The sync flag keeps both phases up (Refresh ends only when nothing is busy) until it is taken away.
    EXPECT_EQ(Repository_GetActionFlags(repository) & REPOSITORY_ACTIONFLAG_REFRESH, 0u);
    Repository_SetSync(repository, false);
    for (int i = 0; i < 8 && (Repository_GetStateFlags(repository) & REPOSITORY_STATEFLAG_BUSY) != 0; ++i)
        Tick();
    EXPECT_EQ(Repository_GetStateFlags(repository) & ~REPOSITORY_STATEFLAG_REMOTE_METAFILE,
              LOCAL | ALIAS | ID | NEW | CATALOG);
    EXPECT_TRUE(Logged("Synchronize stopped (game)"));
}

TEST_F(RepositoryTickTest, SyncWithoutAnEarlierRefreshIsFatal) {
    Configure(R"({"repository": "game", "remoteId": "build2"})");
    Start();
    Repository_SetSync(repository, true);
    EXPECT_DEATH(Tick(), "Repository refresh must be called before sync");
}

TEST_F(RepositoryTickTest, AConfigurationErrorStallsOnceTheStallTimeHasPassed) {
    Configure(R"({"repository": "game", "catalog": ")" + Url("cat") + R"("})");
    Start();
    for (int i = 0; i < 5; ++i)
        Tick();
    EXPECT_TRUE(Logged("Remote id required"));
    int32_t source = 0, index = 0, type = 0, code = 0, codeEx = -1;
    Repository_GetLastError(repository, &source, &index, &type, &code, &codeEx);
    EXPECT_EQ(std::vector<int32_t>({source, index, type, code, codeEx}), std::vector<int32_t>({9, -1, 5, 986, 0}));
    EXPECT_EQ(Repository_GetStateFlags(repository) & (REPOSITORY_STATEFLAG_STALLED | REPOSITORY_STATEFLAG_REFRESH), 0u);
    clock_.Advance(25);
    EXPECT_EQ(Tick() & REPOSITORY_STATEFLAG_STALLED, 0u);
    clock_.Advance(5);
    EXPECT_NE(Tick() & REPOSITORY_STATEFLAG_STALLED, 0u);
    Repository_GetLastError(repository, &source, nullptr, nullptr, &code, nullptr);
    EXPECT_EQ(source, RepositoryErrorSource_Config); // the stall does not replace the recorded error
    EXPECT_EQ(code, 986);
}

TEST_F(RepositoryTickTest, AnInactiveRepositoryNeitherStallsNorCountsTime) {
    Configure(R"({"repository": "game", "alias": ")" + Url("alias.json") + R"("})");
    Repository_SetRefresh(repository, true);
    EXPECT_EQ(Tick(), REFRESHING | LOCAL | REPOSITORY_STATEFLAG_PAUSED);
    clock_.Advance(100);
    EXPECT_EQ(Tick(), REFRESHING | LOCAL | REPOSITORY_STATEFLAG_PAUSED);
    EXPECT_EQ(Repository_GetFlagTime(repository, REPOSITORY_STATEFLAG_REFRESH), 0);
    EXPECT_EQ(Repository_GetFlagTime(repository, REPOSITORY_STATEFLAG_BUSY), 0);
    // Active again: the refresh clock runs from now.
    Repository_SetActive(repository, true);
    Tick();
    clock_.Advance(10);
    EXPECT_GE(Repository_GetFlagTime(repository, REPOSITORY_STATEFLAG_BUSY), 10);
    EXPECT_LT(Repository_GetFlagTime(repository, REPOSITORY_STATEFLAG_BUSY), 20);
    EXPECT_DEATH(Repository_GetFlagTime(repository, 0x80000000u), "Index exceeds state range");
}

TEST_F(RepositoryTickTest, ConfigurationErrorsEndRefreshWithTheConfigSource) {
    struct Case {
        const char *configuration;
        const char *message;
    } cases[] = {
        {R"({"metafile": "x.json"})", "Configuration dictionary missing repository"},
        {R"({"repository": "game"})", "Remote metafile not loaded"}, // no alias, no id, no catalog
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.message);
        Repository_ResetStatistics(repository);
        Configure(row.configuration);
        Start();
        for (int i = 0; i < 5; ++i)
            Tick();
        EXPECT_TRUE(Logged(row.message));
        EXPECT_EQ(Repository_GetActionFlags(repository), REPOSITORY_ACTIONFLAG_ACTIVE);
        int32_t source = 0, code = 0;
        Repository_GetLastError(repository, &source, nullptr, nullptr, &code, nullptr);
        EXPECT_EQ(source, RepositoryErrorSource_Config);
        EXPECT_EQ(code, 986);
    }
}

TEST_F(RepositoryTickTest, WithoutALocalMetafileTheLocalFlagsHoldFromTheFirstTick) {
    Configure(R"({"repository": "game"})");
    EXPECT_EQ(Tick() & LOCAL, LOCAL);
    EXPECT_EQ(Tick(), LOCAL);
    // Activated while nothing changes in the state: the clocks of the flags that hold run from the activation.
    Repository_ResetStatistics(repository);
    clock_.Advance(50);
    EXPECT_EQ(Repository_GetFlagTime(repository, REPOSITORY_STATEFLAG_LOCAL_METAFILE), 0);
    Repository_SetActive(repository, true);
    clock_.Advance(5);
    EXPECT_GE(Repository_GetFlagTime(repository, REPOSITORY_STATEFLAG_LOCAL_METAFILE), 5);
    EXPECT_LT(Repository_GetFlagTime(repository, REPOSITORY_STATEFLAG_LOCAL_METAFILE), 15);
}

TEST_F(RepositoryTickTest, AMissingOrCorruptLocalMetafileSettlesAsNotInstalled) {
    xjqtest::WriteText(root / "corrupt.json", R"({"id": "build1", "files": [)");
    for (const char *name : {"missing.json", "corrupt.json"}) {
        SCOPED_TRACE(name);
        Configure(R"({"repository": "game", "remoteId": "build2", "metafile": ")" + (root / name).string() + R"("})");
        Repository_SetRequireCatalog(repository, false);
        Start();
        for (int i = 0; i < 6; ++i)
            Tick();
        EXPECT_EQ(Repository_GetStateFlags(repository),
                  LOCAL | REPOSITORY_STATEFLAG_ALIAS | REPOSITORY_STATEFLAG_CATALOG | REPOSITORY_STATEFLAG_REMOTE_ID |
                      REPOSITORY_STATEFLAG_NOT_INSTALLED);
        EXPECT_EQ(Repository_GetLocalId(repository), nullptr);
        EXPECT_EQ(repository->errorCount, 0);
    }
}

// The record of an update beside the state file: one naming another build than the state file says the tree is
// between builds (out of date even where the state file names the remote build, the status naming the build under
// way); one naming the installed build, or none, says nothing.
TEST_F(RepositoryTickTest, AnUpdateRecordedBesideTheStateFileIsOutOfDate) {
    const struct {
        const char *record; // null: none
        bool between;
        const char *updating;
    } rows[] = {
        {nullptr, false, ""},
        {"build2", false, ""},
        {"BUILD2", false, ""},
        {"build3", true, "build3"},
        {"", true, "?"},
    };
    const fs::path state = root / "state.json";
    xjqtest::WriteText(state, R"({"id": "build2", "files": [], "pieces": {"digests": []}})");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.record != nullptr ? row.record : "none");
        fs::remove(root / "state.json.update");
        if (row.record != nullptr)
            xjqtest::WriteText(root / "state.json.update", row.record);
        Configure(R"({"repository": "game", "remoteId": "build2", "metafile": ")" + state.string() + R"("})");
        Repository_SetRequireCatalog(repository, false);
        Start();
        for (int i = 0; i < 6; ++i)
            Tick();
        ASSERT_STREQ(Repository_GetLocalId(repository), "build2");
        EXPECT_EQ((Repository_GetStateFlags(repository) & REPOSITORY_STATEFLAG_OUT_OF_DATE) != 0, row.between);
        Dictionary *status = Dictionary_Create();
        Repository_GetStatus(repository, status);
        const char *updating = nullptr;
        EXPECT_TRUE(Dictionary_GetStringByKey(status, "updating", &updating));
        EXPECT_STREQ(updating, row.updating);
        Dictionary_Release(&status);
    }
}

// A run that takes up an update an earlier run left between builds skips no piece on the metafiles' word alone: the
// files under way beside the installed ones may hold pieces of a build that is neither, so each piece is checked
// where it lies. Without such an update the pieces the installed build already has are skipped as before.
TEST_F(RepositoryTickTest, AnUpdateLeftUnderWayTurnsTheAutomaticMaskOff) {
    const struct {
        const char *record; // null: none
        bool autoMask;
    } rows[] = {{nullptr, true}, {"build2", true}, {"build3", false}, {"build4", false}};
    const std::string file = R"({"name": "a", "size": 4})";
    const std::string pieces = R"(], "pieces": {"size": 4, "digests": ["AAAAAAAAAAAAAAAAAAAAAAAAAAA="]}})";
    xjqtest::WriteText(root / "state.json", R"({"id": "build2", "files": [)" + file + pieces);
    xjqtest::WriteText(root / "m4.json", R"({"id": "build4", "files": [)" + file + pieces);
    fs::create_directories(root / "store");
    Storage_RegisterBackendOps(StorageKind::File, StorageFile_GetOps());
    Dictionary *global = Dictionary_Create();
    Dictionary_SetStringByPath(global, "storage.partialExtension", ".vexelpartial");
    Dictionary_SetStringByPath(global, "storage.lockDirectory", (root / "lock/").string().c_str());
    Dictionary_SetBooleanByPath(global, "storage.skipTimestamp", false);
    Dictionary_SetBooleanByPath(global, "storage.skipAttributes", false);
    Dictionary_SetBooleanByPath(global, "storage.selfUpdate", false);
    Repository_SetLimits(repository, global);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.record != nullptr ? row.record : "none");
        fs::remove(root / "state.json.update");
        if (row.record != nullptr)
            xjqtest::WriteText(root / "state.json.update", row.record);
        Configure(R"({"repository": "game", "remoteId": "build4", "metafile": ")" + (root / "state.json").string() +
                  R"(", "remote": {"type": "file", "path": ")" + (root / "store").string() + R"(", "metafile": ")" +
                  (root / "m4.json").string() + R"("}, "local": {"type": "file", "path": ")" + (root / "out").string() +
                  R"("}, "fileCompletes": 1, "requests": 1})");
        Repository_SetRequireCatalog(repository, false);
        Repository_SetAllowMask(repository, true);
        Start();
        for (int i = 0; i < 6; ++i)
            Tick();
        ASSERT_STREQ(Repository_GetLocalId(repository), "build2");
        Repository_SetSync(repository, true);
        for (int i = 0; i < 20 && !repository->configured; ++i)
            Tick();
        ASSERT_TRUE(repository->configured) << testing::PrintToString(messages.lines);
        EXPECT_EQ((StorageCopy_GetFlags(repository->copy) & STORAGECOPY_FLAG_AUTO_MASK) != 0, row.autoMask);
        Repository_SetSync(repository, false);
        for (int i = 0; i < 20 && (Repository_GetStateFlags(repository) & REPOSITORY_STATEFLAG_BUSY) != 0; ++i)
            Tick();
    }
    Repository_SetLimits(repository, nullptr);
    Dictionary_Release(&global);
}

TEST_F(RepositoryTickTest, AFlagClearedInTheCallbackTakesEffectOnTheNextTick) {
    Configure(R"({"repository": "game", "remoteId": "build2"})");
    Repository_SetRequireCatalog(repository, false);
    onChange = [&](uint32_t oldFlags, uint32_t newFlags) {
        if ((newFlags & ~oldFlags & REPOSITORY_STATEFLAG_REFRESH) != 0)
            Repository_SetRefresh(repository, false);
    };
    Start();
    EXPECT_NE(Tick() & REPOSITORY_STATEFLAG_REFRESH, 0u);
    EXPECT_EQ(Repository_GetActionFlags(repository), REPOSITORY_ACTIONFLAG_ACTIVE);
    EXPECT_EQ(Tick() & REPOSITORY_STATEFLAG_REFRESH, 0u);
}

TEST_F(RepositoryTickTest, StopEndsOnlyOnceNothingIsBusy) {
    Configure(R"({"repository": "game", "alias": ")" + Url("alias.json") + R"("})");
    Start();
    Repository_Tick(repository); // the alias fetch is under way
    EXPECT_TRUE(Repository_Stop(repository));
    EXPECT_TRUE(Repository_Stop(repository));
    Repository_Tick(repository);
    if (Alias_IsBusy(repository->alias)) {
        EXPECT_FALSE(Repository_IsStopped(repository));
    }
    EXPECT_TRUE(xjqtest::PumpUntil([&] {
        Repository_Tick(repository);
        return Repository_IsStopped(repository);
    }));
}

// ---- repodriver sync --refresh-only ----

class RepoDriverSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = folder.Path() / "root";
        local = folder.Path() / "local";
        fs::create_directories(local);
        Write("alias.json", R"({"game": "build2", "other": "x"})");
        Write("cat/build2/catalog.json", R"({"id": "build2", "metafile": "build2.json"})");
        Write("cat/build2/build1/catalog.json", R"({"id": "build2", "metafile": "build2-from-1.json"})");
    }
    void Write(const std::string &name, const std::string &text) {
        fs::create_directories((root / name).parent_path());
        xjqtest::WriteText(root / name, text);
    }
    void Serve(const std::string &rules = "[]") {
        xjqtest::WriteText(folder.Path() / "rules.json", rules);
        const std::string script = (fs::path(XJQ_TEST_DATA_DIR) / ".." / ".." / "tools" / "repo_server.py").string();
        std::vector<std::string> command{"/usr/bin/python3", script, root.string(), "--idle", "30"};
        command.insert(command.end(), {"--rules", (folder.Path() / "rules.json").string()});
        log.AddOptions(&command);
        server = std::make_unique<xjqtest::ServerProcess>(command);
        base = "http://127.0.0.1:" + std::to_string(server->port());
    }
    // The tool's exit code, its status (or an empty dictionary) and what it wrote on standard error (the repository's
    // detail lines included).
    int Sync(const std::string &configuration, const std::string &check = "--no-authenticate",
             const char *phase = "--refresh-only") {
        xjqtest::WriteText(folder.Path() / "config.json", configuration);
        const std::string command = "'" + xjqtest::ToolPath("repodriver").string() + "' sync '" +
                                    (folder.Path() / "config.json").string() + "' " + phase + " " + check +
                                    " --timeout 30 --verbose 2>'" + (folder.Path() / "stderr.txt").string() + "'; echo \" $?\"";
        std::string output = xjqtest::CommandOutput(command);
        const size_t mark = output.rfind(' ');
        const int code = std::stoi(output.substr(mark + 1));
        errors = xjqtest::ReadText(folder.Path() / "stderr.txt");
        if (status != nullptr)
            Dictionary_Release(&status);
        status = ParseJson(output.substr(0, mark).empty() ? "{}" : output.substr(0, mark));
        return code;
    }
    int64_t Int(const char *key) {
        int64_t value = -1;
        Dictionary_GetInt64ByPath(Dictionary_Unwrap(status), key, &value);
        return value;
    }
    std::string Text(const char *key) {
        return Dictionary_GetOptionalStringByPath(Dictionary_Unwrap(status), key).value_or("<none>");
    }
    std::string Config(const std::string &extra) {
        return R"({"repository": "game", "metafile": ")" + (local / "game.json").string() + R"(", "alias": ")" + base +
               R"(/alias.json", "catalog": ")" + base + "/cat\"" + extra + "}";
    }
    void TearDown() override {
        if (status != nullptr)
            Dictionary_Release(&status);
    }

    xjqtest::TempFolder folder{"repodriver-sync-"};
    xjqtest::ServerLog log{folder / "log.jsonl"};
    fs::path root, local;
    std::unique_ptr<xjqtest::ServerProcess> server;
    std::string base, errors;
    Dictionary *status = nullptr;
};

const char *kBuild1 = R"({"id": "build1", "files": [{"name": "A", "size": 4, "pad": 12}],
  "pieces": {"size": 16, "algorithm": "SHA1", "digests": ["AQEBAQEBAQEBAQEBAQEBAQEBAQE="]}})";

TEST_F(RepoDriverSyncTest, AFreshFolderIsNotInstalledAndTakesTheAliasId) {
    Serve();
    ASSERT_EQ(Sync(Config("")), 0) << errors;
    EXPECT_EQ(Int("stateFlags") & 0x401, 0x401);
    EXPECT_EQ(Text("remoteId"), "build2");
    EXPECT_EQ(Text("localId"), "");
    EXPECT_EQ(Int("errorCount"), 0);
    EXPECT_EQ(log.PathsAndStatuses(), (std::vector<std::string>{"/alias.json 200", "/cat/build2/catalog.json 200"}));
}

TEST_F(RepoDriverSyncTest, AnInstalledBuildIsOutOfDateAfterTheUpdatePathCatalog) {
    xjqtest::WriteText(local / "game.json", kBuild1);
    Serve();
    ASSERT_EQ(Sync(Config("")), 0) << errors;
    EXPECT_EQ(Int("stateFlags") & 0x403, 0x402);
    EXPECT_EQ(Text("localId"), "build1");
    EXPECT_EQ(log.PathsAndStatuses(),
              (std::vector<std::string>{"/alias.json 200", "/cat/build2/build1/catalog.json 200"}));

    // Without the update-path catalog the provider's 404 falls back to the plain one, and counts as no error.
    fs::remove(root / "cat/build2/build1/catalog.json");
    log.Clear();
    ASSERT_EQ(Sync(Config("")), 0) << errors;
    EXPECT_EQ(Int("stateFlags") & 0x403, 0x402);
    EXPECT_EQ(Int("errorCount"), 0);
    EXPECT_EQ(log.PathsAndStatuses(),
              (std::vector<std::string>{"/alias.json 200", "/cat/build2/build1/catalog.json 404",
                                        "/cat/build2/catalog.json 200"}));
}

TEST_F(RepoDriverSyncTest, ACorruptLocalMetafileSettlesAsNotInstalled) {
    xjqtest::WriteText(local / "game.json", R"({"id": "build1", "files": [{"name": )");
    Serve();
    ASSERT_EQ(Sync(Config("")), 0) << errors;
    EXPECT_EQ(Int("stateFlags") & 0x403, 0x401);
    EXPECT_EQ(Text("localId"), "");
    EXPECT_EQ(Int("errorCount"), 0);
}

TEST_F(RepoDriverSyncTest, AConfiguredRemoteIdNeedsNoAlias) {
    Serve();
    for (const char *id : {R"(, "remoteId": "build2")", R"(, "remote": {"id": "build2"})"}) {
        SCOPED_TRACE(id);
        log.Clear();
        ASSERT_EQ(Sync(Config(id)), 0) << errors;
        EXPECT_EQ(log.PathsAndStatuses(), (std::vector<std::string>{"/cat/build2/catalog.json 200"}));
    }
}

TEST_F(RepoDriverSyncTest, ACatalogNamedByItsJsonFileNeedsNoId) {
    Write("up/CATALOG.JSON", R"({"id": "build2", "metafile": "build2.json"})");
    Serve();
    ASSERT_EQ(Sync(R"({"repository": "game", "catalog": ")" + base + R"(/up/CATALOG.JSON"})"), 0) << errors;
    EXPECT_EQ(Text("remoteId"), "build2");
    EXPECT_EQ(log.PathsAndStatuses(), (std::vector<std::string>{"/up/CATALOG.JSON 200"}));
}

TEST_F(RepoDriverSyncTest, SignedDocumentsAreCheckedAgainstTheKeySet) {
    const fs::path data = fs::path(XJQ_TEST_DATA_DIR) / "repository";
    fs::copy_file(data / "alias.jws", root / "alias.jws");
    fs::create_directories(root / "signed");
    fs::copy_file(data / "catalog.jws", root / "signed" / "catalog.json");
    // The first answer of the catalog carries a broken signature, the second the right one.
    const size_t size = fs::file_size(root / "signed" / "catalog.json");
    Serve(R"([{"path": "/signed/catalog.json", "count": 1, "flip": )" + std::to_string(size - 10) + "}]");
    const std::string keys = (fs::path(XJQ_TEST_DATA_DIR) / "jws" / "jwks.json").string();
    ASSERT_EQ(Sync(R"({"repository": "repo", "alias": ")" + base + R"(/alias.jws", "catalog": ")" + base +
                       R"(/signed/catalog.json"})",
                   "--key '" + keys + "'"),
              0)
        << errors;
    EXPECT_EQ(Text("remoteId"), "build2");
    EXPECT_EQ(Int("errorCount"), 1);
    EXPECT_EQ(Int("lastErrorSource"), RepositoryErrorSource_Catalog);
}

TEST_F(RepoDriverSyncTest, ABaseWithoutJsonAndNoIdIsAConfigurationError) {
    Serve();
    ASSERT_EQ(Sync(R"({"repository": "game", "catalog": ")" + base + R"(/cat"})"), 1);
    EXPECT_NE(errors.find("Remote id required"), std::string::npos) << errors;
    EXPECT_EQ(Int("lastErrorSource"), 9);
    EXPECT_EQ(Int("lastErrorCode"), 986);
    EXPECT_TRUE(log.PathsAndStatuses().empty());
}

// A document that the loader refuses, that passes its size limit or that the server redirects off the web comes the
// same way again: the run ends after its first attempt, and its line names the document, its URL and the rule.
TEST_F(RepoDriverSyncTest, ARefusedDocumentEndsTheRunAtItsFirstAttemptNamingTheRule) {
    // 65 MiB of zeros, gzipped to some 64 kB: past the default document limit once inflated.
    const fs::path bomb = root / "cat" / "bomb" / "catalog.json";
    fs::create_directories(bomb.parent_path());
    ASSERT_EQ(xjqtest::CommandOutput("python3 -c 'import gzip, sys\n"
                                     "with gzip.open(sys.argv[1], \"wb\", 9) as out:\n"
                                     "    for _ in range(65): out.write(bytes(1 << 20))' '" +
                                     bomb.string() + "' 2>&1"),
              "");
    Write("cat/noid/catalog.json", R"({"metafile": "build2.json"})");
    Write("cat/badname/badname.json",
          R"({"id": "badname", "files": [{"name": "../outside.txt", "size": 4, "pad": 12}],
              "pieces": {"size": 16, "algorithm": "SHA1", "digests": ["AQEBAQEBAQEBAQEBAQEBAQEBAQE="]}})");
    Serve(R"([{"path": "/cat/bomb/catalog.json", "gzip": true},
              {"path": "/cat/away/catalog.json", "location": "file:///etc/hostname"}])");
    Write("cat/badname/catalog.json", R"({"id": "badname", "metafile": ")" + base + R"(/cat/badname/badname.json"})");
    // One piece of 1 GiB: a document the loader takes, whose buffer the memory budget does not.
    Write("cat/huge/huge.json", R"({"id": "huge", "files": [{"name": "big", "size": 1073741824}],
                                    "pieces": {"size": 1073741824, "digests": ["AQEBAQEBAQEBAQEBAQEBAQEBAQE="]}})");
    Write("cat/huge/catalog.json", R"({"id": "huge", "metafile": ")" + base + R"(/cat/huge/huge.json"})");
    const struct {
        const char *id;       // the remote id, which names the catalog's folder
        const char *document; // its path on the server
        const char *what;     // the document's kind in the line
        const char *rule;     // the rule it broke
        int32_t source, code;
    } rows[] = {
        {"noid", "/cat/noid/catalog.json", "catalog", "A required member is missing (id)",
         RepositoryErrorSource_Catalog, 976},
        {"bomb", "/cat/bomb/catalog.json", "catalog",
         "it is larger than the document limit of 67108864 bytes (catalog.limitSize)", RepositoryErrorSource_Catalog,
         959},
        {"away", "/cat/away/catalog.json", "catalog",
         "it redirects to file:///etc/hostname, and a server may redirect only to http:// or https://",
         RepositoryErrorSource_Catalog, 994},
        {"badname", "/cat/badname/badname.json", "metafile", "Name leaves the tree (../outside.txt)",
         RepositoryErrorSource_MetaFileRemote, 976},
        {"huge", "/cat/huge/huge.json", "metafile",
         "a piece of 1073741824 bytes needs a buffer of 1073758208 bytes, over the memory budget of 268435456 bytes "
         "for "
         "the pieces in flight (storage.pieceMemoryLimit)",
         RepositoryErrorSource_MetaFileRemote, 959},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.document);
        log.Clear();
        const std::string extra = R"(, "remoteId": ")" + std::string(row.id) +
                                  R"(", "local": {"type": "file", "path": ")" + (folder.Path() / "out").string() +
                                  R"("})";
        const std::string configuration = R"({"repository": "game", "metafile": ")" + (local / "game.json").string() +
                                          R"(", "catalog": ")" + base + "/cat\"" + extra + "}";
        EXPECT_EQ(Sync(configuration, "--no-authenticate", ""), 1) << errors;
        EXPECT_NE(errors.find(std::string("repodriver: failed: The ") + row.what + " " + base + row.document +
                              " is refused: " + row.rule + "\n"),
                  std::string::npos)
            << errors;
        EXPECT_EQ(Int("lastErrorSource"), row.source);
        EXPECT_EQ(Int("lastErrorCode"), row.code);
        EXPECT_EQ(Int("errorCount"), 1);
        size_t asked = 0;
        for (const std::string &line : log.PathsAndStatuses())
            asked += line.starts_with(std::string(row.document) + " ");
        EXPECT_EQ(asked, 1u) << ::testing::PrintToString(log.PathsAndStatuses());
        EXPECT_FALSE(fs::exists(folder.Path() / "out" / ".." / "outside.txt"));
        EXPECT_FALSE(fs::exists(folder.Path() / "out" / "big"));
    }
}

// A process-wide configuration that names no document limit keeps the default one; one that names a limit sets it.
TEST_F(RepositoryTest, DocumentLimitsTheConfigurationDoesNotNameKeepTheDefault) {
    Dictionary *global = ParseJson(R"({"catalog": {"limitSize": 1000}, "other": 1})");
    Repository_SetLimits(repository, Dictionary_Unwrap(global));
    EXPECT_EQ(repository->catalog->document.fetch.maxSize, 1000);
    EXPECT_EQ(repository->alias->document.fetch.maxSize, REPOSITORY_DOCUMENT_LIMIT);
    Repository_SetLimits(repository, nullptr);
    Dictionary_Release(&global);
}

// The buffers of the pieces in flight stay within the memory budget whatever piece size a server's metafile names and
// however many requests a configuration or a catalog asks for: as many run as fit (at least one while one fits), and
// a piece whose buffer alone is over the budget gets none, which refuses the build.
TEST(RepositoryPieceMemory, ThePiecesInFlightFitTheBudgetForEveryPieceSize) {
    const int64_t budget = REPOSITORY_PIECE_MEMORY_LIMIT;
    // A piece's whole cost: its buffer, a copy as the input of inflating or delta decoding, and a delta's source
    // window; an enciphered piece is deciphered in its buffer.
    const struct {
        uint8_t flags;
        int64_t buffers;
    } stores[] = {{STORAGE_FLAG_PAD, 1},
                  {STORAGE_FLAG_PAD | STORAGE_FLAG_AES256, 1},
                  {STORAGE_FLAG_GZIP, 2},
                  {STORAGE_FLAG_GZIP | STORAGE_FLAG_AES256, 2},
                  {STORAGE_FLAG_VCDIFF, 3},
                  {STORAGE_FLAG_GZIP | STORAGE_FLAG_VCDIFF | STORAGE_FLAG_AES256, 3}};
    for (const auto &store : stores) {
        for (const int64_t pieceSize : {int64_t{4194304}, int64_t{67108864}, int64_t{134217728}, int64_t{268435456}}) {
            SCOPED_TRACE(testing::Message() << "flags " << (int)store.flags << " piece " << pieceSize);
            const int64_t cost = Repository_GetPieceCost(pieceSize, store.flags);
            EXPECT_EQ(cost, store.buffers * Repository_GetPieceBufferBytes(pieceSize));
            const int32_t within = Repository_GetRequestsWithin(budget, pieceSize, 64, store.flags);
            EXPECT_LE(within * cost, budget);
            EXPECT_EQ(within == 0, cost > budget);
            if (within > 0 && within < 64) {
                EXPECT_GT((within + 1) * cost, budget);
            }
        }
    }
    for (const int32_t wanted : {1, 4, 64}) {
        for (int64_t size = 1; size <= (int64_t{2} << 30); size = size * 2 + (size & 1 ? 0 : 1)) {
            for (const int64_t pieceSize : {size - 1, size, size + 8191}) {
                if (pieceSize <= 0 || pieceSize > INT32_MAX)
                    continue;
                SCOPED_TRACE(testing::Message() << "piece " << pieceSize << " wanted " << wanted);
                const int64_t each = Repository_GetPieceBufferBytes(pieceSize);
                const int32_t within = Repository_GetRequestsWithin(budget, pieceSize, wanted);
                EXPECT_GE(each, pieceSize + 8192);
                EXPECT_LE(within * each, budget);
                EXPECT_LE(within, wanted);
                EXPECT_EQ(within == 0, each > budget);
                // No room left for one more that was wanted.
                if (within > 0 && within < wanted) {
                    EXPECT_GT((within + 1) * each, budget);
                }
            }
        }
    }
}

TEST_F(RepoDriverSyncTest, OneFailedFetchIsRetriedAtOnce) {
    Serve(R"([{"path": "/alias.json", "count": 1, "status": 503},
              {"path": "/cat/build2/catalog.json", "count": 1, "truncate": 5}])");
    ASSERT_EQ(Sync(Config("")), 0) << errors;
    EXPECT_EQ(Text("remoteId"), "build2");
    EXPECT_EQ(Int("errorCount"), 2);
    EXPECT_EQ(Int("lastErrorSource"), RepositoryErrorSource_Catalog);
}

} // namespace

// Whether the builds' links may leave the tree is this machine's setting: its configuration's "allowOutsideLinks"
// reaches both metafiles, and without it a link out of the tree refuses the document, naming the entry in the log.
TEST_F(RepositoryTest, OnlyTheOwnConfigurationLetsLinksLeaveTheTree) {
    const std::string document = R"({"id": "b", "files": [{"name": "l", "attr": 8, "link": "/etc"}], "pieces": {"digests": []}})";
    struct Row {
        const char *configuration;
        bool loads;
    } rows[] = {
        {R"({"repository": "game"})", false},
        {R"({"repository": "game", "allowOutsideLinks": true})", true},
        {R"({"repository": "game", "allowOutsideLinks": false})", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.configuration);
        messages.lines.clear();
        Configure(row.configuration);
        for (MetaFile *metafile : {repository->localMetaFile.metafile, repository->remoteMetaFile.metafile}) {
            MetaFile_Reset(metafile);
            EXPECT_EQ(MetaFile_LoadBuffer(metafile, document.data(), (int64_t)document.size()), row.loads);
        }
        EXPECT_EQ(Logged("Invalid content (b): Link target outside the tree (l)"), !row.loads);
    }
}

// ---- Request pool, status and script class ----

TEST_F(RepositoryTest, TheRequestPoolShrinksFromTheFrontAndGrowsWithReadySlots) {
    Repository_SetRequestCount(repository, 3);
    ASSERT_EQ(repository->requests.size(), 3u);
    StorageRequest *third = repository->requests[2].request;
    repository->requests[2].active = true;
    Repository_SetRequestCount(repository, 1);
    ASSERT_EQ(repository->requests.size(), 1u);
    EXPECT_EQ(repository->requests[0].request, third); // the first slots went
    EXPECT_FALSE(repository->requests[0].active);
    Repository_SetRequestCount(repository, 2);
    ASSERT_EQ(repository->requests.size(), 2u);
    EXPECT_LE(repository->requests[1].resumeTime, Repository_Now());
    EXPECT_FALSE(repository->requests[1].active);
}

TEST_F(RepositoryTest, TheStatusKeysComeInTheirOrderAndStartEmpty) {
    Configure(R"({"repository": "game"})");
    Repository_ResetStatistics(repository);
    Dictionary *status = Dictionary_Create();
    Repository_GetStatus(repository, status);
    std::vector<std::string> keys;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(status, &item); more; more = Dictionary_GetNextItem(status, item, &item)) {
        const char *key = nullptr;
        Dictionary_GetItemKey(status, item, &key);
        keys.push_back(key);
    }
    // clang-format off
    const std::vector<std::string> expected = {
        "name", "actionFlags", "stateFlags", "localId", "remoteId", "updating", "deltaFailures",
        "pendingRequests",
        "localMetaFileLoadTime", "remoteMetaFileLoadTime", "aliasLoadTime", "catalogLoadTime", "localCleanTime",
        "pendingCleanTime", "refreshTime", "syncTime", "eraseTime", "stallTime", "aliveTime", "pauseTime", "phases",
        "autoMask", "errorCount", "lastErrorSource", "lastErrorIndex", "lastErrorType", "lastErrorCode",
        "lastErrorCodeEx", "failure", "localReadBytes", "localWriteBytes", "localReadSpeed", "localWriteSpeed",
        "localMaxReadSpeed", "localMaxWriteSpeed", "remoteReadBytes", "remoteWriteBytes", "remoteReadSpeed",
        "remoteWriteSpeed", "remoteMaxReadSpeed", "remoteMaxWriteSpeed", "piecesTotal", "piecesSkipped",
        "piecesWritten", "piecesMasked", "piecesComplete", "pieceAverageTime", "localMetaFile", "remoteMetaFile",
        "alias", "catalog", "delta", "copy", "apply", "cleanup", "cleanupLocal", "cleanupPending", "local", "remote",
        "pending", "requests"};
    // clang-format on
    EXPECT_EQ(keys, expected);
    const char *text = nullptr;
    EXPECT_TRUE(Dictionary_GetStringByKey(status, "localId", &text) && std::string(text).empty());
    EXPECT_TRUE(Dictionary_GetStringByKey(status, "remoteId", &text) && std::string(text).empty());
    double seconds = -1;
    EXPECT_TRUE(Dictionary_GetFloat64ByKey(status, "syncTime", &seconds));
    EXPECT_EQ(seconds, 0);
    Dictionary_Release(&status);
}

TEST_F(RepositoryTest, TheScriptClassAttachesToARepositoryAndPausesIt) {
    InteropInvokeFunction invoke = nullptr;
    InteropReleaseFunction release = nullptr;
    InteropProcessFunction process = nullptr;
    void *context = nullptr;
    char id[64];
    Str_Copy(id, Class_ConvertToInstanceId(repository), sizeof id);
    EXPECT_FALSE(Repository_CreateScriptInstance("XJQ.repository", id, sizeof id, nullptr, nullptr, &invoke, &release,
                                                 &process, &context));
    EXPECT_EQ(invoke, nullptr);
    char wrong[64] = "00000000000000000000000000000000";
    EXPECT_FALSE(Repository_CreateScriptInstance("XJQ.Repository", wrong, sizeof wrong, nullptr, nullptr, &invoke,
                                                 &release, &process, &context));
    EXPECT_EQ(context, nullptr);

    ASSERT_TRUE(Repository_CreateScriptInstance("XJQ.Repository", id, sizeof id, nullptr, nullptr, &invoke, &release,
                                                &process, &context));
    EXPECT_EQ(context, repository);
    EXPECT_EQ(process, nullptr);
    const auto call = [&](const char *json) {
        Dictionary *root = ParseJson(json);
        Dictionary *request = Dictionary_Unwrap(root);
        Dictionary_SetInt64ByKey(request, "#methodHash", CRC_Compute(0, "setActive", 9));
        Dictionary *result = Dictionary_Create();
        const bool handled = invoke(context, request, result);
        bool value = false;
        const bool answered = Dictionary_GetBooleanByKey(result, "returnValue", &value) && value;
        Dictionary_Release(&result);
        Dictionary_Release(&root);
        return handled && answered;
    };
    Configure(R"({"repository": "game"})");
    Repository_SetActive(repository, true);
    Repository_SetRefresh(repository, true);
    EXPECT_FALSE(call(R"({"method": "setActive"})")); // no "active": not handled, nothing changes
    EXPECT_NE(Repository_GetActionFlags(repository) & REPOSITORY_ACTIONFLAG_ACTIVE, 0u);
    EXPECT_TRUE(call(R"({"method": "setActive", "active": false})"));
    EXPECT_NE(Tick() & REPOSITORY_STATEFLAG_PAUSED, 0u);
    EXPECT_TRUE(call(R"({"method": "setActive", "active": true})"));
    EXPECT_EQ(Tick() & REPOSITORY_STATEFLAG_PAUSED, 0u);
    release(&context);
    EXPECT_EQ(context, nullptr);
}

// The host's built-in library hands pages the class: an instance for the repository's id answers setActive through
// the registry; an id of no repository gets no instance.
TEST_F(RepositoryTest, TheBuiltInLibraryServesTheScriptClass) {
    ASSERT_TRUE(Interop_Init());
    ASSERT_NE(BaseInterop_RegisterLibrary(), nullptr);
    std::string wrong = "00000000000000000000000000000000";
    EXPECT_FALSE(Interop_NewInstance("XJQ.Repository", &wrong, nullptr, nullptr, nullptr));
    std::string id = Class_ConvertToInstanceId(repository);
    ASSERT_TRUE(Interop_NewInstance("XJQ.Repository", &id, nullptr, nullptr, nullptr));
    EXPECT_EQ(id, Class_ConvertToInstanceId(repository));
    Configure(R"({"repository": "game"})");
    Repository_SetActive(repository, true);
    Repository_SetRefresh(repository, true);
    std::ostringstream answer;
    EXPECT_TRUE(Interop_InvokeJson(id.c_str(), R"({"method": "setActive", "active": false})", &answer));
    EXPECT_NE(answer.str().find("\"returnValue\":true"), std::string::npos) << answer.str();
    EXPECT_NE(Tick() & REPOSITORY_STATEFLAG_PAUSED, 0u);
    EXPECT_TRUE(Interop_Uninit());
}

// ---- Copy configuration ----

class RepositoryConfigTest : public RepositoryTest {
protected:
    void SetUp() override {
        RepositoryTest::SetUp();
        Storage_RegisterBackendOps(StorageKind::File, StorageFile_GetOps());
        Storage_RegisterBackendOps(StorageKind::HTTP, StorageHTTP_GetOps());
        global = Dictionary_Create();
        Dictionary_SetStringByPath(global, "storage.partialExtension", ".vexelpartial");
        Dictionary_SetStringByPath(global, "storage.lockDirectory", (folder.Path() / "lock/").string().c_str());
        Dictionary_SetBooleanByPath(global, "storage.skipTimestamp", false);
        Dictionary_SetBooleanByPath(global, "storage.skipAttributes", false);
        Dictionary_SetBooleanByPath(global, "storage.selfUpdate", false);
        Repository_SetLimits(repository, global);
        Catalog_Skip(repository->catalog);
    }
    void TearDown() override {
        Repository_SetLimits(repository, nullptr);
        Class_Release(&repository);
        Dictionary_Release(&global);
        RepositoryTest::TearDown();
    }
    std::string Local() { return R"("local": {"type": "file", "path": ")" + (folder.Path() / "out").string() + "\"}"; }

    xjqtest::TempFolder folder{"repository-config-"};
    Dictionary *global = nullptr;
};

// The working copy's dump shows every key but no credential: neither a URL's user info nor a secret-named value,
// while the connection itself still gets them.
TEST_F(RepositoryConfigTest, TheWorkingCopyDumpMasksCredentials) {
    messages.lines.clear();
    Configure(R"({"repository": "game", "remote": {"type": "http", "url": "http://user:s3cret@127.0.0.1:9/a/",
                  "password": "hunter2"}, "fileCompletes": 2, "requests": 3, )" +
              Local() + "}");
    ASSERT_TRUE(Repository_ApplyConfig(repository));
    ASSERT_EQ(repository->remoteStorages.size(), 1u);
    bool dumped = false;
    for (const std::string &line : messages.lines) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        dumped = dumped || line.find("127.0.0.1:9/a/") != std::string::npos;
    }
    EXPECT_TRUE(dumped);
    StorageCopy_Stop(repository->copy);
    StorageCopy_Reset(repository->copy);
    StorageCopy_Reset(repository->applyCopy);
}

TEST_F(RepositoryConfigTest, TheCopyConfigurationBuildsTheRemotesOrSaysWhatIsMissing) {
    const std::string web = R"({"type": "http", "url": "http://127.0.0.1:9/a/"})";
    const std::string other = R"({"type": "http", "url": "http://127.0.0.1:9/b/"})";
    const std::string counts = R"("fileCompletes": 2, "requests": 3)";
    struct Case {
        std::string extra;
        bool ok;
        size_t remotes;
        const char *line;
    } cases[] = {
        {R"("remote": [)" + web + "," + web + "]," + Local() + "," + counts, true, 1,
         "storage connection already exists"},
        {R"("remote": {"type": "MUX", "storages": [)" + web + "," + other + "]}," + Local() + "," + counts, true, 2,
         nullptr},
        {R"("remote": {"type": "mux", "storages": []},)" + Local() + "," + counts, false, 0,
         "No remote sources defined"},
        {R"("remote": )" + web + "," + counts, false, 1, "Configuration dictionary missing local"},
        {R"("remote": )" + web + "," + Local() + R"(, "fileCompletes": 2)", false, 1,
         "Configuration dictionary missing requests"},
        {R"("remote": )" + web + "," + Local() + "," + counts + R"(, "mask": "!!!!")", false, 0,
         "Invalid mask field (game)"},
    };
    for (const Case &test : cases) {
        messages.lines.clear();
        Repository_SetAllowMask(repository, true);
        Configure(R"({"repository": "game", )" + test.extra + "}");
        EXPECT_EQ(Repository_ApplyConfig(repository), test.ok) << test.extra;
        EXPECT_EQ(repository->remoteStorages.size(), test.remotes) << test.extra;
        if (test.line != nullptr) {
            EXPECT_TRUE(Logged(test.line)) << test.extra;
        }
        if (test.ok) {
            EXPECT_EQ(repository->requests.size(), 3u);
            // Without a "metafile" path nothing is saved; a second configuration does not pile up remotes.
            EXPECT_FALSE(repository->metafileSave);
            StorageCopy_Stop(repository->copy);
            StorageCopy_Reset(repository->copy);
            StorageCopy_Reset(repository->applyCopy);
            EXPECT_TRUE(Repository_ApplyConfig(repository));
            EXPECT_EQ(repository->remoteStorages.size(), test.remotes);
        }
        StorageCopy_Stop(repository->copy);
        StorageCopy_Reset(repository->copy);
        StorageCopy_Reset(repository->applyCopy);
    }
}
