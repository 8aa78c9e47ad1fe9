// tsan
// Storage connections and their operations over a back end that serves bodies from memory: configuration, name
// templates, every generated stored form through the read path with its error pair, password challenges, the write
// refusals, the cache, stops and failures mid-operation, and containers checked against openssl.
#include "base/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/metafile.h"
#include "base/storagerequest.h"
#include "core/base64.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "crypto/hash.h"
#include "net/challenge.h"
#include "support/storagetest.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

// Non-ASCII letters and a space, so the password has to survive UTF-8 handling, key derivation and
// the shell. RepodriverReadsAPiece puts it between single quotes, so it must not hold one itself.
constexpr const char *kPassword = "pässwörd 7";

// A back end over bodies held in memory, one per piece; the first member of a piece receives the whole body.
struct MemoryBackend {
    // MemoryRead looks a piece up with operator[], so a piece no test has filled reads as an empty
    // body and not as a back-end error.
    std::map<int32_t, std::string> bodies;
    // Atomic because reads run off the test's thread while the test compares the count.
    std::atomic<int32_t> reads{0};
    std::atomic<int32_t> writes{0};
    // A code other than 0 makes reads end with this pair before any byte is written.
    int32_t failCode = 0, failDetail = 0;
    // While held, a read waits inside the back end until released.
    std::mutex mutex;
    std::condition_variable changed;
    // Both are guarded by `mutex`. A read sets `entered` and nothing in the back end clears it, so
    // a test that waits for it must set it to false first.
    bool hold = false, entered = false;
};

struct BackendCounts {
    int creates = 0, destroys = 0, stops = 0;
    MemoryBackend *last = nullptr;
};
BackendCounts g_counts;

// The storage keeps the returned instance and gives it back to MemoryDestroy, which deletes it.
// `last` is a borrowed pointer to the newest one.
void *MemoryCreate() {
    g_counts.creates++;
    return g_counts.last = new MemoryBackend;
}
void MemoryDestroy(void **instance) {
    g_counts.destroys++;
    // Compared before the delete, so `last` never points at a freed back end; an older instance
    // going away leaves it alone.
    if (g_counts.last == *instance)
        g_counts.last = nullptr;
    delete static_cast<MemoryBackend *>(*instance);
    *instance = nullptr;
}
void MemoryAttach(void *, Storage *, StorageMessageFunction) {}
// The connection's "path" becomes the storage's identity, with "memory" standing in when there is
// none. PasswordChallenges sees this identity again as the "host" of a password request.
bool MemoryConfigure(void *, Storage *storage, Dictionary *, Dictionary *connection, uint32_t *) {
    const char *identity = nullptr;
    Storage_SetIdentity(storage, Dictionary_GetStringByKey(connection, "path", &identity) ? identity : "memory");
    return true;
}
// Counts the stops that reach the back end, which can be fewer than the calls to Storage_Stop: two
// calls in a row are expected to count as one.
void MemoryStop(void *, Storage *) {
    g_counts.stops++;
}
// Adds one key of its own, which the status test finds after the storage's own keys.
void MemoryStatus(void *, Storage *, Dictionary *status) {
    Dictionary_SetBooleanByKey(status, "memory", true);
}
// Each path ends the operation exactly once. The read first announces itself and waits while held,
// then fails on request, then writes the whole body for the first member of a piece.
void MemoryRead(void *instance, StorageRequest *request, PieceMember *member, StorageOperations *operation) {
    auto *backend = static_cast<MemoryBackend *>(instance);
    backend->reads++;
    {
        std::unique_lock lock(backend->mutex);
        // Set under the mutex before the wait, so a test that holds the read can be sure it is
        // inside the back end before acting.
        backend->entered = true;
        backend->changed.notify_all();
        // The wait gives the mutex up while it sleeps, so the test can lock it to clear `hold`.
        // Unless held, the predicate is already true and the read goes straight on.
        backend->changed.wait(lock, [&] { return !backend->hold; });
    }
    if (backend->failCode != 0)
        return StorageOperations_Complete(operation, backend->failCode, backend->failDetail);
    // Later members of the piece write nothing, as their bytes came with the first one. They still
    // count as reads: a piece of two members gives `reads == 2`.
    if (!member->FirstOfPiece)
        return StorageOperations_Complete(operation, 0, 0);
    const std::string &body = backend->bodies[member->PieceIndex];
    // The body is stored data and may be longer than the piece. With a capacity of 1000 and an
    // offset of 100, 900 bytes fit and 901 end as a size limit error instead of being written past
    // the buffer.
    if ((int64_t)body.size() > StorageRequest_GetCapacity(request) - member->PaddedOffset)
        return StorageOperations_Complete(operation, WebError_SizeLimit, 0);
    // Written in order, as the piece back ends do: a reused request decodes without being zeroed first.
    StorageRequest_Write(request, member->PaddedOffset, body.data(), (int32_t)body.size());
    // The length is added apart from the write; it is what Data() later takes as the number of
    // valid bytes.
    StorageRequest_AddLength(request, (int32_t)body.size());
    StorageOperations_Complete(operation, 0, 0);
}
// Stores nothing. The count shows how many members reached the back end, and 0 shows that a write
// was refused before it.
void MemoryWrite(void *instance, StorageRequest *, PieceMember *, StorageOperations *operation) {
    static_cast<MemoryBackend *>(instance)->writes++;
    StorageOperations_Complete(operation, 0, 0);
}
void MemoryErasePiece(void *, const MetaFile *, int32_t, StorageOperations *operation) {
    StorageOperations_Complete(operation, 0, 0);
}
// Fills both file slots of the table, so file operations end with an error pair that a test can
// tell from success.
void MemoryFile(void *, const FileListMember *, StorageOperations *operation) {
    StorageOperations_Complete(operation, STORAGE_ERROR_NOT_IMPLEMENTED, 0);
}

// One table per kind, so that each kind is told apart by its table.
constexpr BackendOps MakeOps(const char *name) {
    // The values are matched to the slots by position, so they must follow the order of
    // BackendOps. The null is the slot between stop and status, and MemoryFile serves the last
    // two.
    return {name,         MemoryCreate, MemoryDestroy, MemoryAttach,     MemoryConfigure, MemoryStop, nullptr,
            MemoryStatus, MemoryRead,   MemoryWrite,   MemoryErasePiece, MemoryFile,      MemoryFile};
}
// SetUp indexes this array with the kind's number, so the order must be that of StorageKind: File,
// FilePiece, HTTP, HTTPPiece. The array is static because the registered pointers are used long
// after SetUp returns.
const BackendOps kOps[] = {MakeOps("StorageFile"), MakeOps("StorageFilePiece"), MakeOps("StorageHTTP"),
                           MakeOps("StorageHTTPPiece")};

// Fixtures come from the build folder, so they must have been generated before the tests run.
std::string Fixture(const std::string &name) {
    return xjqtest::ReadText(fs::path(XJQ_BINARY_DIR) / "fixtures" / "pieces" / name);
}

using Result = xjqtest::StorageResult;
using Messages = xjqtest::StorageMessages;
using xjqtest::RunUntil;
constexpr auto OnDone = xjqtest::OnStorageDone;
constexpr auto CollectMessage = xjqtest::CollectStorageMessage;

// The password requests seen, in order.
struct Requests {
    // The three lists grow together: entry i of each describes the same request. The target is
    // what an answer has to be addressed to.
    std::vector<std::string> targets;
    std::vector<std::string> pictures;
    std::vector<bool> failed;
};

// The dictionary is turned into text at once, so nothing of the request has to be kept after the
// callback. `failed` stays false when the key is absent.
bool RecordRequest(void *user, const char *, const char *, const char *target, Dictionary *info) {
    auto *requests = static_cast<Requests *>(user);
    requests->targets.push_back(target);
    requests->pictures.push_back(xjqtest::DescribeDictionary(info));
    bool failed = false;
    Dictionary_GetBooleanByKey(info, CHALLENGE_KEY_FAILED, &failed);
    requests->failed.push_back(failed);
    return true;
}

// Answers the one challenge whose target is given. A null password leaves the key out, so a cancel
// carries no password.
void Answer(const std::string &target, const char *password, bool cancel) {
    Dictionary *answer = Dictionary_Create();
    if (cancel)
        Dictionary_SetBooleanByKey(answer, CHALLENGE_KEY_CANCEL, true);
    if (password != nullptr)
        Dictionary_SetStringByKey(answer, CHALLENGE_KEY_PASSWORD, password);
    NotificationCenter_Fire(CHALLENGE_SENDER, CHALLENGE_RESPONSE, target.c_str(), answer);
    Dictionary_Release(&answer);
}

// Brings up the class, thread, queue and notification services, puts a storage on the memory back
// ends, and gives the tests one reusable request and metafile. Tests load a metafile, configure
// the storage, fill the back end's bodies, then prepare and read. Storage operations end through
// callbacks, so a test waits with RunUntil before it looks at a result. TearDown stops the storage
// and drains it before freeing what its operations use.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        Class_Init();
        Thread_Initialize();
        EventQueue_InitGlobal();
        NotificationCenter_Init();
        // Tables are registered before any Storage_Configure, and again for each test: the step
        // test puts its own table in the File slot, and this brings the memory one back.
        for (StorageKind kind : {StorageKind::File, StorageKind::FilePiece, StorageKind::HTTP, StorageKind::HTTPPiece})
            Storage_RegisterBackendOps(kind, &kOps[(int)kind]);
        // The counts are global, so without this a test would see the creates and destroys of the
        // ones before it.
        g_counts = {};
        // The observer keeps the address of `requests`. Tests may assign `requests = {}` to empty
        // it, since the address stays the same.
        NotificationCenter_AddObserver(CHALLENGE_SENDER, CHALLENGE_REQUEST, &requests, RecordRequest);
        Storage_Init(&storage);
        Storage_SetLogCallback(&storage, &messages, CollectMessage);
    }
    void TearDown() override {
        // Stopping first makes operations still under way end early, so the wait that follows does
        // not depend on their finishing normally.
        Storage_Stop(&storage);
        // Operations still pending may use the request and the metafile, so neither is freed until
        // the count is 0.
        RunUntil([&] { return Storage_GetPendingRequests(&storage) == 0; });
        Storage_Destroy(&storage);
        StorageRequest_Free(&request);
        MetaFile_Destroy(&metafile);
        // Needs the same four values as the registration, and comes before `requests` goes away
        // with the fixture.
        NotificationCenter_RemoveObserver(CHALLENGE_SENDER, CHALLENGE_REQUEST, &requests, RecordRequest);
        NotificationCenter_Uninit();
        EventQueue_UninitGlobal();
        Thread_Uninitialize();
        Class_Uninit();
    }

    // Builds the connection dictionary, configures and drops the dictionary again. Without a path
    // the "path" key is left out altogether, so the back end takes its default identity.
    bool Configure(const char *type, int64_t flags, const char *path = nullptr) {
        Dictionary *connection = Dictionary_Create();
        Dictionary_SetStringByKey(connection, "type", type);
        Dictionary_SetInt64ByKey(connection, "flags", flags);
        if (path != nullptr)
            Dictionary_SetStringByKey(connection, "path", path);
        const bool ok = Storage_Configure(&storage, nullptr, connection, nullptr);
        Dictionary_Release(&connection);
        return ok;
    }
    // Borrowed from the storage, and right only for kinds on the MemoryOps tables. Ask again after
    // closing, destroying or changing the kind; a second Configure of the same kind keeps the
    // instance.
    MemoryBackend *Backend() { return static_cast<MemoryBackend *>(Storage_GetBackend(&storage)); }

    void LoadMetaFile(const std::string &name) {
        // The old metafile goes first. A request prepared with it must go through Prepare again
        // before its next use, which gives it the new one.
        MetaFile_Destroy(&metafile);
        metafile = MetaFile_Create();
        const std::string document = Fixture(name);
        ASSERT_TRUE(MetaFile_LoadBuffer(metafile, document.data(), (int64_t)document.size())) << name;
    }
    // A request for one piece, with a source request for deltas.
    void Prepare(int32_t index) {
        // One request serves the whole test, so later reads decode into a request that has been
        // used before. TearDown frees it.
        if (request == nullptr) {
            request = StorageRequest_Create();
            StorageRequest_CreateSource(request);
        }
        // The order matters: the metafile tells which members a piece has, AddPiece lists them,
        // and the buffer is allocated for the pieces added by then.
        StorageRequest_Reset(request);
        StorageRequest_SetMetaFile(request, metafile);
        ASSERT_TRUE(StorageRequest_AddPiece(request, index));
        ASSERT_TRUE(StorageRequest_AllocateBuffer(request));
    }
    // Starts the read and waits for its end. The callback writes into `result` on this stack
    // frame, so returning before `done` would leave it a dead address. `calls` then shows that the
    // completion came once.
    Result Read(const StorageCache *cache = nullptr) {
        Result result;
        EXPECT_TRUE(Storage_Get(&storage, request, cache, &result, OnDone));
        RunUntil([&] { return result.done; });
        EXPECT_EQ(result.calls, 1);
        return result;
    }
    // Copies the valid bytes before giving the buffer back; each GetBuffer is paired with a
    // ReleaseBuffer.
    std::string Data() {
        uint8_t *bytes = StorageRequest_GetBuffer(request, 0);
        std::string data(reinterpret_cast<char *>(bytes), (size_t)StorageRequest_GetLength(request));
        StorageRequest_ReleaseBuffer(request, &bytes);
        return data;
    }

    // Held by value and renewed in place by tests with Destroy and Init. Init leaves out the log
    // callback, so a test that reads `messages` afterwards must set it again.
    Storage storage;
    MetaFile *metafile = nullptr;
    StorageRequest *request = nullptr;
    Messages messages;
    Requests requests;
};

TEST_F(StorageTest, ConnectionTypesAndFlags) {
    struct Row {
        const char *type; // null: missing
        const char *flagsText;
        double flagsNumber; // used when flagsText is null; NaN: no "flags"
        bool booleanFlags;
        bool ok;
        const char *backend;
        int flags;
        const char *message;
    };
    // NaN is unequal to itself, so the test `row.flagsNumber == row.flagsNumber` below is false
    // for these rows and "flags" is left out. A 0 could not serve as the mark, being a proper
    // flags value.
    const double none = __builtin_nan("");
    // Types match in any letter case, and an empty or unknown one becomes httpPiece. Flag text is
    // split at commas, trimmed and summed, with unknown words dropped: " vcdiff ,bogus,pad" is 4 +
    // 1 = 5. A number loses its fraction (12.9 gives 12) and keeps its low byte (0x10a gives 0x0a
    // = 10). The file and http rows end with 1 whatever was asked.
    const Row rows[] = {
        {"FILEPIECE", nullptr, none, false, true, "filePiece", 0, nullptr},
        {"", nullptr, none, false, true, "httpPiece", 0, nullptr},
        {"ftp", nullptr, none, false, true, "httpPiece", 0, nullptr},
        {"filePiece", "gzip, AES256", 0, false, true, "filePiece", 10, nullptr},
        {"filePiece", "pad,,zip", 0, false, true, "filePiece", 1, nullptr},
        {"filePiece", " vcdiff ,bogus,pad", 0, false, true, "filePiece", 5, nullptr},
        {"httpPiece", nullptr, 12, false, true, "httpPiece", 12, nullptr},
        {"httpPiece", nullptr, 12.9, false, true, "httpPiece", 12, nullptr},
        {"httpPiece", nullptr, 0x10a, false, true, "httpPiece", 10, nullptr},
        {"file", "gzip,aes256", 0, false, true, "file", 1, nullptr},
        {"HTTP", nullptr, 14, false, true, "http", 1, nullptr},
        {"filePiece", nullptr, 0, true, false, "none", 0, "Configuration dictionary invalid flag type (2)"},
        {nullptr, nullptr, 3, false, false, "none", 0, "Configuration dictionary missing type"},
    };
    for (const Row &row : rows) {
        // Without this a row that fails to configure could still show the back end and flags of
        // the row before instead of "none" and 0.
        Storage_Close(&storage);
        messages.lines.clear();
        Dictionary *connection = Dictionary_Create();
        if (row.type != nullptr)
            Dictionary_SetStringByKey(connection, "type", row.type);
        // The boolean is tried first, then the text, then the number, so a row sets one form of
        // "flags" at most.
        if (row.booleanFlags)
            Dictionary_SetBooleanByKey(connection, "flags", true);
        else if (row.flagsText != nullptr)
            Dictionary_SetStringByKey(connection, "flags", row.flagsText);
        else if (row.flagsNumber == row.flagsNumber)
            Dictionary_SetFloat64ByKey(connection, "flags", row.flagsNumber);
        EXPECT_EQ(Storage_Configure(&storage, nullptr, connection, nullptr), row.ok) << row.type;
        Dictionary_Release(&connection);
        EXPECT_STREQ(Storage_GetBackendName(Storage_GetOps(&storage)), row.backend) << row.type;
        EXPECT_EQ(Storage_GetFlags(&storage), row.flags) << row.type;
        // The log is compared as a whole: the failing rows must give this one line and no second
        // one. Rows without a message do not look at the log.
        if (row.message != nullptr) {
            EXPECT_EQ(messages.lines, std::vector<std::string>{row.message});
        }
    }
    // This table was never registered for a kind. Its slots equal those of the others, so the name
    // must come from which table it is and not from what it holds.
    static const BackendOps kOther = MakeOps("Other");
    EXPECT_STREQ(Storage_GetBackendName(&kOther), "unknown");
}

TEST_F(StorageTest, ReconfiguringKeepsOrReplacesTheBackEnd) {
    ASSERT_TRUE(Configure("filePiece", 0));
    MemoryBackend *first = Backend();
    // The same kind in other letter case and with other flags: the instance, and any bodies it
    // holds, stay.
    ASSERT_TRUE(Configure("FilePiece", 2));
    EXPECT_EQ(Backend(), first);
    EXPECT_EQ(g_counts.creates, 1);
    // Another kind replaces the instance: creates goes from 1 to 2 and destroys to 1. `first` must
    // not be used after this.
    ASSERT_TRUE(Configure("http", 0));
    EXPECT_EQ(g_counts.creates, 2);
    EXPECT_EQ(g_counts.destroys, 1);

    // The second stop finds the storage already stopped and does not reach the back end again.
    Storage_Stop(&storage);
    Storage_Stop(&storage);
    EXPECT_EQ(g_counts.stops, 1);
    EXPECT_TRUE(Storage_IsStopped(&storage));

    // The description lists keys in the order they were set, so the text also fixes that order.
    Dictionary *status = Dictionary_Create();
    Storage_GetStatus(&storage, status);
    EXPECT_EQ(xjqtest::DescribeDictionary(status),
              "type:S\"http\",id:S\"\",errorCount:I0,pendingRequests:I0,readBytes:I0,writeBytes:I0,maxReadSpeed:I0,"
              "maxWriteSpeed:I0,readSpeed:I0,writeSpeed:I0,memory:Btrue");
    Dictionary_Release(&status);
}

TEST_F(StorageTest, NameTemplates) {
    LoadMetaFile("files.json");
    // The digest of the same piece 2 that is formatted below, so the expected names need no fixed
    // digest.
    const std::string digest = PieceList_GetDigestText(MetaFile_GetPieceList(metafile), 2);
    // Placeholders match in any letter case. The default piece name goes into a folder named by
    // the first two characters of its digest. Without a source, {sourceInfoHash} stays in the
    // result as it was written instead of turning into nothing.
    struct Row {
        const char *text;
        const char *source;
        std::string expected;
    } rows[] = {
        {"x/{TARGETINDEX}", nullptr, "x/2"},
        {STORAGE_DEFAULT_PIECE_FORMAT, nullptr, "pieces/" + digest.substr(0, 2) + "/" + digest + ".vexelpiece"},
        {STORAGE_DEFAULT_DELTA_FORMAT, "old", "delta/build-files/old/" + digest + ".vexeldelta"},
        {"{sourceInfoHash}/{targetinfohash}", nullptr, "{sourceInfoHash}/build-files"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(Storage_Format(&storage, row.text, metafile, 2, row.source), row.expected) << row.text;

    // The templates come from the global configuration alone.
    Dictionary *global = Dictionary_Create();
    std::string found;
    // An empty configuration has no template, and the caller is told so instead of being given the
    // default.
    EXPECT_FALSE(Storage_GetNameTemplate(global, STORAGE_PIECE_FORMAT_KEY, &found));
    Dictionary *storageKeys = nullptr;
    // Makes the "storage" dictionary inside `global` when it is absent. It is not released here;
    // the release of `global` covers it.
    Dictionary_EnsureDictionaryByKey(global, "storage", nullptr, &storageKeys);
    Dictionary_SetStringByKey(storageKeys, "pieceFormat", "p/{targetIndex}");
    EXPECT_TRUE(Storage_GetNameTemplate(global, STORAGE_PIECE_FORMAT_KEY, &found));
    // The template comes back as written; filling in its placeholders is left to Storage_Format.
    EXPECT_EQ(found, "p/{targetIndex}");
    Dictionary_Release(&global);
}

// One generated case: the body, the connection flags, the password, and the error pair the read ends with.
struct Case {
    // LoadCases fills this by position, the four texts first and the four numbers after them, so
    // members cannot be reordered here alone.
    std::string name, metafile, password, body;
    int32_t index, flags, code, detail;
};

std::vector<Case> LoadCases() {
    std::vector<Case> cases;
    // The columns are name, metafile, index, flags, password, code, detail and body. The body is a
    // fixture's name, so several cases can share one.
    std::istringstream lines(Fixture("cases.tsv"));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        // getline gives no field after a final tab, so an empty last column would be lost. The
        // password column writes "-" for none, which is turned into an empty text below.
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        // Skips blank or incomplete lines. The callers check how many cases they got, so a damaged
        // table cannot pass by yielding none.
        if (fields.size() != 8)
            continue;
        cases.push_back({fields[0], fields[1], fields[4] == "-" ? "" : fields[4], fields[7], std::stoi(fields[2]),
                         std::stoi(fields[3]), std::stoi(fields[5]), std::stoi(fields[6])});
    }
    return cases;
}

// Fills a delta's source request with the compact bytes of its source pieces, as the delta reader would.
struct DeltaSource {
    // Borrowed from the fixture, so the source must be built after LoadMetaFile, which may have
    // replaced the metafile.
    const MetaFile *metafile;
    std::string build;
    int calls = 0;
};

void ProvideSource(StorageOperations *operation, void *user, StorageRequest *request, StorageOperations *) {
    auto *source = static_cast<DeltaSource *>(user);
    source->calls++;
    int32_t first = 0, count = 0;
    // The delta's own header says which source pieces it needs. When it cannot be read, the
    // operation ends here, before the source request is touched.
    if (!StorageRequest_ReadDeltaWindow(request, &first, &count))
        return StorageOperations_Complete(operation, WebError_VCDiff, 0);
    // The source request was attached by Prepare and is reused between deltas, so it is reset
    // before its new pieces are added.
    StorageRequest *sources = StorageRequest_GetSource(request);
    StorageRequest_Reset(sources);
    StorageRequest_SetMetaFile(sources, source->metafile);
    std::string bytes;
    // The window is a run of neighbouring pieces: first = 2 and count = 2 join the bodies of
    // pieces 2 and 3, in that order.
    for (int32_t i = first; i < first + count; i++) {
        EXPECT_TRUE(StorageRequest_AddPiece(sources, i));
        bytes += Fixture(source->build + "-" + std::to_string(i) + "-compact.body");
    }
    EXPECT_TRUE(StorageRequest_AllocateBuffer(sources));
    uint8_t *buffer = StorageRequest_GetBuffer(sources, 0);
    memcpy(buffer, bytes.data(), bytes.size());
    StorageRequest_ReleaseBuffer(sources, &buffer);
    // The memcpy goes round StorageRequest_Write and AddLength, so the length is set by hand.
    // Flags 0 say that these bytes are neither padded nor otherwise encoded.
    StorageRequest_SetLength(sources, (int32_t)bytes.size());
    StorageRequest_SetFlags(sources, 0);
    StorageOperations_Complete(operation, 0, 0);
}

// Runs the generated cases through one storage and one request, so state left by one case would
// show in the next. For each it checks the error pair, the decoded piece, the error count and that
// no password was asked for.
TEST_F(StorageTest, EveryStoredFormDecodesOrFailsAsExpected) {
    const std::vector<Case> cases = LoadCases();
    ASSERT_GT(cases.size(), 100u);
    int failures = 0, deltas = 0;
    std::string loaded;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cases that follow each other with the same metafile share one load.
        if (c.metafile != loaded) {
            LoadMetaFile(c.metafile);
            loaded = c.metafile;
        }
        Storage_Close(&storage);
        messages.lines.clear();
        // The count is compared as a difference, so it does not matter what earlier cases added.
        const int32_t errorsBefore = Storage_GetErrorCount(&storage);
        ASSERT_TRUE(Configure("filePiece", c.flags));
        // Dropping the five characters of ".json" turns "files.json" into "files", the prefix of
        // the source fixtures. The object lives on the stack for one turn, and Read() returns
        // after the operation has ended, so the callback does not outlive it.
        DeltaSource source{metafile, c.metafile.substr(0, c.metafile.size() - 5)};
        Storage_SetDeltaSourceCallback(&storage, &source, ProvideSource);
        Storage_SetPassword(&storage, c.password.c_str());
        Backend()->bodies[c.index] = Fixture(c.body);
        Prepare(c.index);
        const Result result = Read();
        EXPECT_EQ(result.error, c.code);
        EXPECT_EQ(result.detail, c.detail);
        // Compared inside EXPECT_TRUE, so a mismatch does not print two whole binary pieces.
        if (c.code == 0) {
            EXPECT_TRUE(Data() == Fixture(c.name + ".piece"));
        }
        if (c.name == "broken-short") {
            EXPECT_EQ(messages.lines, std::vector<std::string>{"Not enough bytes to calculate digest (0)"});
        }
        EXPECT_EQ(Storage_GetPendingRequests(&storage), 0);
        // A failed read counts once, however many steps it went through.
        EXPECT_EQ(Storage_GetErrorCount(&storage) - errorsBefore, c.code != 0 ? 1 : 0);
        // `requests` is not emptied in this loop, so this also covers the cases before.
        EXPECT_TRUE(requests.targets.empty());
        failures += c.code != 0;
        deltas += source.calls;
    }
    // These minimums keep the test honest: a fixture table that lost its failing or delta cases
    // would otherwise still pass.
    EXPECT_GE(failures, 10);
    EXPECT_GE(deltas, 7);
}

TEST_F(StorageTest, PasswordChallenges) {
    LoadMetaFile("files.json");
    struct Row {
        const char *label;
        std::vector<const char *> answers; // a password, or null to cancel; "stop" stops the storage instead
        int32_t error, detail;
    } rows[] = {
        {"wrong then right", {"wrong", kPassword}, 0, 0},
        {"cancel", {nullptr}, WebError_Storage, STORAGE_DETAIL_CANCELLED},
        // No other password after a refused one: the one given is said to be wrong, not missing.
        {"wrong then cancel", {"wrong", nullptr}, WebError_Storage, STORAGE_DETAIL_PASSWORD_REFUSED},
        {"stop while waiting", {"stop"}, WebError_Storage, STORAGE_DETAIL_STOPPED},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // A new storage for each row: an accepted password, a stop or an error count from the row
        // before would change what is expected.
        Storage_Destroy(&storage);
        Storage_Init(&storage);
        Storage_SetLogCallback(&storage, &messages, CollectMessage);
        requests = {};
        ASSERT_TRUE(Configure("filePiece", STORAGE_FLAG_PAD | STORAGE_FLAG_AES256, "/store/one"));
        Backend()->bodies[1] = Fixture("files-1-aes.body");
        Prepare(1);
        Result result;
        // Started directly and not through Read(), which would block until the end and leave no
        // chance to answer.
        ASSERT_TRUE(Storage_Get(&storage, request, nullptr, &result, OnDone));
        for (size_t i = 0; i < row.answers.size(); i++) {
            // Answer i is sent after request i has arrived, since its target is known only then.
            RunUntil([&] { return requests.targets.size() == i + 1; });
            // The refused password never travels; the request says only that one was refused.
            EXPECT_EQ(requests.pictures[i],
                      std::string("filter:S\"storagedecrypt\",host:S\"/store/one\",password:S\"\","
                                  "failed:B") +
                          (i > 0 ? "true" : "false"));
            // The null check comes before strcmp, as null stands for a cancel here.
            if (row.answers[i] != nullptr && strcmp(row.answers[i], "stop") == 0)
                Storage_Stop(&storage);
            else
                Answer(requests.targets[i], row.answers[i], row.answers[i] == nullptr);
        }
        RunUntil([&] { return result.done; });
        EXPECT_EQ(result.error, row.error);
        EXPECT_EQ(result.detail, row.detail);
        // The last answer must settle the read, with no further question after it.
        EXPECT_EQ(requests.targets.size(), row.answers.size());
        EXPECT_EQ(Storage_GetPendingRequests(&storage), 0);
        EXPECT_EQ(Storage_GetErrorCount(&storage), row.error != 0 ? 1 : 0);
        if (row.error == 0) {
            EXPECT_TRUE(Data() == Fixture("files-1-aes.piece"));
        }
        // An answer to a challenge that has ended changes nothing.
        Answer(requests.targets[0], "late", false);
        // The refused password must not appear in the log. `messages` is not emptied between rows,
        // so lines of earlier rows count too. The search is for the bare word, so no log text may
        // contain "wrong" either.
        for (const std::string &line : messages.lines)
            EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
    }
}

TEST_F(StorageTest, ContainerWithoutKeyCheckTrustsOnlyAMatchingPiece) {
    // Such a container takes any password; only the piece it decodes to tells. Reads one after another on one
    // storage, each with the answer its password request gets, or null when the read must not ask.
    LoadMetaFile("files.json");
    // One storage switches between these two encodings by row; both have AES-256, so a password is
    // needed throughout.
    constexpr int32_t kPadded = STORAGE_FLAG_PAD | STORAGE_FLAG_AES256, kGzip = STORAGE_FLAG_GZIP | STORAGE_FLAG_AES256;
    // The rows depend on their order: the refusal in one decides whether the next asks, and the
    // password accepted in the fourth is what the last two use silently.
    struct Row {
        const char *label;
        const char *body;
        int32_t index, flags;
        const char *answer;
        int32_t error, detail;
    } rows[] = {
        {"a wrong password fails as the password's", "files-1-nocheck-aes", 1, kPadded, nullptr, WebError_Storage,
         STORAGE_DECRYPT_PASSWORD},
        {"and is not taken again unasked", "files-1-nocheck-aes", 1, kPadded, "also wrong", WebError_Storage,
         STORAGE_DECRYPT_PASSWORD},
        {"an inflate failure counts the same", "files-0-nocheck-gzip-aes", 0, kGzip, "still wrong", WebError_Storage,
         STORAGE_DECRYPT_PASSWORD},
        {"the right answer reads the piece", "files-0-nocheck-gzip-aes", 0, kGzip, kPassword, 0, 0},
        {"and is kept", "files-1-nocheck-aes", 1, kPadded, nullptr, 0, 0},
        // Piece 1's container read as piece 0: a password that has proved itself is not blamed for the mismatch.
        {"a trusted password is not blamed", "files-1-nocheck-aes", 0, kPadded, nullptr, WebError_HashFailure, 0},
    };
    Storage_Destroy(&storage);
    Storage_Init(&storage);
    ASSERT_TRUE(Configure("filePiece", STORAGE_FLAG_PAD | STORAGE_FLAG_AES256, "/store/one"));
    // Given before the first read, so that read tries it without asking and fails by it.
    Storage_SetPassword(&storage, "wrong");
    int32_t errors = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        requests = {};
        // The back end stays the same for all rows, so the body of the row before has to be taken
        // out.
        Backend()->bodies.clear();
        Backend()->bodies[row.index] = Fixture(std::string(row.body) + ".body");
        // Changes the encoding without configuring again, so the storage goes on with the password
        // state the rows are about.
        Storage_SetFlags(&storage, (uint8_t)row.flags);
        Prepare(row.index);
        Result result;
        ASSERT_TRUE(Storage_Get(&storage, request, nullptr, &result, OnDone));
        if (row.answer != nullptr) {
            // A read that ends without asking has failed the row.
            RunUntil([&] { return !requests.targets.empty() || result.done; });
            ASSERT_EQ(requests.targets.size(), 1u);
            // The request says that a password was refused even though that happened in an earlier
            // read: the storage remembers it from one read to the next.
            EXPECT_TRUE(requests.failed[0]);
            Answer(requests.targets[0], row.answer, false);
        }
        RunUntil([&] { return result.done; });
        EXPECT_EQ(result.error, row.error);
        EXPECT_EQ(result.detail, row.detail);
        // Rows without an answer must end silently, and the others must have asked exactly once.
        EXPECT_EQ(requests.targets.size(), row.answer != nullptr ? 1u : 0u);
        errors += row.error != 0;
        // The storage lives through all rows, so the count runs on: 1, 2, 3, then stays at 3 for
        // the two good reads and ends at 4.
        EXPECT_EQ(Storage_GetErrorCount(&storage), errors);
        if (row.error == 0) {
            EXPECT_TRUE(Data() == Fixture(std::string(row.body) + ".piece"));
        }
    }
}

TEST_F(StorageTest, WritesRefuseEncodingsTheyCannotMake) {
    LoadMetaFile("files.json");
    // The casts give the three values one type, int, which the braced list needs.
    for (int flags : {STORAGE_FLAG_PAD | STORAGE_FLAG_GZIP, (int)STORAGE_FLAG_AES256, (int)STORAGE_FLAG_GZIP}) {
        Storage_Close(&storage);
        ASSERT_TRUE(Configure("filePiece", flags));
        Prepare(2);
        StorageRequest_SetLength(request, 1024);
        Result result;
        // The refusal does not show in the return value: Storage_Put accepts the operation and the
        // error comes through the callback.
        ASSERT_TRUE(Storage_Put(&storage, request, &result, OnDone));
        RunUntil([&] { return result.done; });
        EXPECT_EQ(result.error, STORAGE_ERROR_NOT_IMPLEMENTED) << flags;
        EXPECT_EQ(result.detail, 0);
        // The write was turned down before any member reached the back end, so nothing was stored
        // halfway.
        EXPECT_EQ(Backend()->writes, 0) << flags;
    }
    // Data already in the storage's encoding is written member by member.
    Storage_Close(&storage);
    ASSERT_TRUE(Configure("filePiece", STORAGE_FLAG_PAD));
    Prepare(2);
    Result result;
    ASSERT_TRUE(Storage_Put(&storage, request, &result, OnDone));
    RunUntil([&] { return result.done; });
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(Backend()->writes, (int)StorageRequest_GetMembers(request).size());
}

// A cache over a map, counting its look-ups and stores.
struct MapCache {
    // Keyed by offset alone, so one map fits one metafile and one encoding.
    std::map<uint64_t, std::string> entries;
    int lookups = 0, stores = 0;
    // Returns -1 for a miss, otherwise the entry's full length. An entry larger than the room is
    // not copied: 600 bytes with a capacity of 512 return 600 and leave `out` untouched, so the
    // caller must compare the length with its capacity.
    static int32_t Lookup(void *context, uint64_t offset, uint8_t *out, int32_t capacity) {
        auto *cache = static_cast<MapCache *>(context);
        cache->lookups++;
        auto it = cache->entries.find(offset);
        if (it == cache->entries.end())
            return -1;
        if ((int32_t)it->second.size() <= capacity)
            memcpy(out, it->second.data(), it->second.size());
        return (int32_t)it->second.size();
    }
    // The bytes are copied, since the caller's buffer is reused. emplace keeps the entry already
    // there when an offset is stored twice, while `stores` still goes up.
    static bool Store(void *context, uint64_t offset, const uint8_t *bytes, int32_t length) {
        auto *cache = static_cast<MapCache *>(context);
        cache->stores++;
        cache->entries.emplace(offset, std::string(reinterpret_cast<const char *>(bytes), (size_t)length));
        return true;
    }
};

TEST_F(StorageTest, CachedMembersSkipTheBackEnd) {
    LoadMetaFile("files.json");
    ASSERT_TRUE(Configure("file", 0));
    Backend()->bodies[2] = Fixture("files-2-padded.body");
    MapCache map;
    // Holds a plain pointer to `map`, which therefore has to outlive both reads.
    const StorageCache cache{&map, MapCache::Lookup, MapCache::Store};
    Prepare(2);
    const size_t members = StorageRequest_GetMembers(request).size();
    // The counts of 2 below rest on this: one back-end read and one store for each member.
    ASSERT_EQ(members, 2u);
    Result first = Read(&cache);
    EXPECT_EQ(first.error, 0);
    EXPECT_EQ(Backend()->reads, 2);
    EXPECT_EQ(map.stores, 2);

    // Resets the request, so the second read cannot succeed on bytes left from the first.
    Prepare(2);
    Result second = Read(&cache);
    EXPECT_EQ(second.error, 0);
    EXPECT_EQ(Backend()->reads, 2) << "no back-end read for cached members";
    // A member found in the cache is not stored again.
    EXPECT_EQ(map.stores, 2);
    EXPECT_TRUE(Data() == Fixture("files-2-padded.piece"));
    for (const PieceMember &member : StorageRequest_GetMembers(request))
        EXPECT_TRUE(member.Cached);
}

TEST_F(StorageTest, FailuresAndStopsEndTheOperationOnce) {
    LoadMetaFile("files.json");
    ASSERT_TRUE(Configure("filePiece", STORAGE_FLAG_PAD));
    // Stays good through the next Configure, which names the same kind and so keeps the instance.
    MemoryBackend *backend = Backend();
    backend->bodies[2] = Fixture("files-2-padded.body");

    // A failing first read ends the operation with the back end's pair; no later step runs.
    backend->failCode = WebError_OS;
    backend->failDetail = 2;
    Prepare(2);
    Result failed = Read();
    EXPECT_EQ(failed.error, WebError_OS);
    EXPECT_EQ(failed.detail, 2);
    // Piece 2 has more than one member, yet the second is not read once the first has failed.
    EXPECT_EQ(backend->reads, 1);
    EXPECT_EQ(Storage_GetErrorCount(&storage), 1);
    // Back to 0, so the 2 expected further down is made up of the delta without a source and the
    // stopped read.
    Storage_DecrementErrorCount(&storage);
    backend->failCode = 0;

    // A delta body without anyone to give its source.
    ASSERT_TRUE(Configure("filePiece", STORAGE_FLAG_VCDIFF));
    backend->bodies[3] = Fixture("files-3-delta.body");
    Prepare(3);
    Result noSource = Read();
    EXPECT_EQ(noSource.error, STORAGE_ERROR_NOT_IMPLEMENTED);

    // A stop while a step runs ends the operation after that step.
    {
        // Set before the read starts, so it cannot slip through unheld. `entered` is still true
        // from the earlier reads and would end the wait below at once.
        std::lock_guard lock(backend->mutex);
        backend->hold = true;
        backend->entered = false;
    }
    Prepare(2);
    Result stopped;
    ASSERT_TRUE(Storage_Get(&storage, request, nullptr, &stopped, OnDone));
    {
        std::unique_lock lock(backend->mutex);
        // Blocks this thread without running its queue. That works because the read runs on
        // another thread; on this one it would never come to set `entered`.
        backend->changed.wait(lock, [&] { return backend->entered; });
    }
    // Comes while the read is held inside the back end. The back end then ends its step with
    // success, so the error below can only stem from the stop.
    Storage_Stop(&storage);
    {
        std::lock_guard lock(backend->mutex);
        backend->hold = false;
    }
    backend->changed.notify_all();
    RunUntil([&] { return stopped.done; });
    EXPECT_EQ(stopped.error, WebError_Storage);
    EXPECT_EQ(stopped.detail, STORAGE_DETAIL_STOPPED);
    EXPECT_EQ(Storage_GetPendingRequests(&storage), 0);
    EXPECT_EQ(Storage_GetErrorCount(&storage), 2);

    // One-step operations reach their slots; a kind's missing slot answers 501 and counts as an error.
    Result erased, completed;
    // A new storage, neither stopped nor with errors counted. `backend` died with the old one and
    // must not be used from here on.
    Storage_Destroy(&storage);
    Storage_Init(&storage);
    ASSERT_TRUE(Configure("filePiece", 0));
    Storage_Erase(&storage, metafile, 0, &erased, OnDone);
    Storage_FileComplete(&storage, &MetaFile_GetFiles(metafile)->Entries[0], &completed, OnDone);
    RunUntil([&] { return erased.done && completed.done; });
    EXPECT_EQ(erased.error, 0);
    EXPECT_EQ(completed.error, STORAGE_ERROR_NOT_IMPLEMENTED);
    // The erase succeeded, so the one error is that of the file operation.
    EXPECT_EQ(Storage_GetErrorCount(&storage), 1);
}

// A file back end whose reads record how they were called: on which thread, at which stack depth, and whether an
// earlier read's call was still open. Each read ends at once inside its call, or, with `later`, from a finisher
// thread while or after the call returns.
struct StepBackend {
    struct Call {
        StorageRequest *request;
        // The member's position in its request, which the test compares with the order of the
        // calls.
        size_t member;
        std::thread::id thread;
        // The address of the call's stack frame: on one thread, equal addresses mean equal depth,
        // while steps nested in each other would each have a different one.
        uintptr_t frame;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::string body;
    std::vector<Call> calls;
    // A count and not a flag, so a call that begins inside another is noticed and both can still
    // be taken off in turn.
    std::map<StorageRequest *, int> open; // read calls not yet returned, per request
    bool nested = false;
    bool later = false, quit = false;
    std::vector<StorageOperations *> waiting;
};
// The create function takes no arguments, so the test hands its back end over here. It must be set
// before Storage_Configure and stay until the storage is destroyed.
StepBackend *g_steps = nullptr;

void *StepCreate() {
    return g_steps;
}
// The instance belongs to the test's stack, so it is let go and not deleted.
void StepDestroy(void **instance) {
    *instance = nullptr;
}
void StepRead(void *, StorageRequest *request, PieceMember *member, StorageOperations *operation) {
    StepBackend *backend = g_steps;
    {
        std::lock_guard lock(backend->mutex);
        // A pointer difference, which holds because `member` points into the request's own member
        // list.
        const size_t index = (size_t)(member - StorageRequest_GetMembers(request).data());
        backend->calls.push_back(
            {request, index, std::this_thread::get_id(), reinterpret_cast<uintptr_t>(__builtin_frame_address(0))});
        // Compares the count before the increment. The first call sees 0 and is not nested; one
        // begun before that call returned sees 1 and sets the mark for good.
        backend->nested |= backend->open[request]++ > 0;
    }
    // Unlike MemoryRead, this writes just the member's own slice, so a skipped or misplaced step
    // shows in the bytes.
    StorageRequest_Write(request, member->PaddedOffset, backend->body.data() + member->ContentOffset, member->Length);
    StorageRequest_AddLength(request, member->Length);
    // Once the operation is in the list, the finisher may complete it before this call returns.
    // The storage then has to hold the next step back until the return, which `nested` checks.
    if (backend->later) {
        std::lock_guard lock(backend->mutex);
        backend->waiting.push_back(operation);
        backend->changed.notify_all();
    } else {
        // Called without the mutex: were the next read to start inside this call, it would lock
        // the mutex again and hang instead of being recorded.
        StorageOperations_Complete(operation, 0, 0);
    }
    std::lock_guard lock(backend->mutex);
    // Comes after the completion, so a read started from within it still finds this one open.
    backend->open[request]--;
}
// Just create, destroy and read are its own. MemoryWrite treats the instance as a MemoryBackend,
// so this table is meant for reads.
constexpr BackendOps kStepOps = {"StorageFile",    StepCreate, StepDestroy,  MemoryAttach, MemoryConfigure,
                                 MemoryStop,       nullptr,    MemoryStatus, StepRead,     MemoryWrite,
                                 MemoryErasePiece, MemoryFile, MemoryFile};

struct StepResult {
    int calls = 0;
    int32_t error = -1;
    size_t readsBefore = 0; // reads of its request called before the completion
};

// Counts the reads of its own request called by now, under the mutex because the other operation
// may be adding calls at the same moment.
bool OnStepsDone(StorageOperations *, void *user, StorageRequest *request, int32_t error, int32_t) {
    auto *result = static_cast<StepResult *>(user);
    result->calls++;
    result->error = error;
    std::lock_guard lock(g_steps->mutex);
    for (const StepBackend::Call &call : g_steps->calls)
        result->readsBefore += call.request == request;
    return true;
}

TEST_F(StorageTest, StepsEndedAtOnceGoOnOnTheirThreadAfterReturning) {
    // One piece of many one-byte files: a read of many back-end steps.
    constexpr int kFiles = 300;
    // Neighbouring bytes differ, so two members swapped or shifted by one change the result.
    std::string body(kFiles, '\0');
    for (int i = 0; i < kFiles; i++)
        body[(size_t)i] = (char)('a' + i % 26);
    uint8_t digest[20];
    Hash_Compute(&SHA1Interface, reinterpret_cast<const uint8_t *>(body.data()), body.size(), digest, sizeof digest);
    std::string document = R"({"id": "steps", "files": [)";
    for (int i = 0; i < kFiles; i++)
        document += (i > 0 ? ", " : "") + std::string(R"({"name": "f)") + std::to_string(i) + R"(", "size": 1})";
    // The piece size equals the 300 bytes of all files together, so they form a single piece with
    // one digest.
    document += R"(], "pieces": {"size": )" + std::to_string(kFiles) + R"(, "digests": [")" +
                Base64_Encode(std::span<const uint8_t>(digest, sizeof digest)) + R"("]}})";
    metafile = MetaFile_Create();
    ASSERT_TRUE(MetaFile_LoadBuffer(metafile, document.data(), (int64_t)document.size()));

    // The second pass ends the reads from another thread. The storage must then go on correctly
    // whether the completion comes before or after the read call returns.
    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "ended later" : "ended at once");
        StepBackend backend;
        backend.body = body;
        backend.later = later;
        g_steps = &backend;
        // Runs in both passes; when reads end at once it sleeps until `quit`.
        std::thread finisher([&] {
            std::unique_lock lock(backend.mutex);
            for (;;) {
                backend.changed.wait(lock, [&] { return backend.quit || !backend.waiting.empty(); });
                // Woken with nothing waiting means quit. Operations still in the list are finished
                // first, even after `quit` is set.
                if (backend.waiting.empty())
                    return;
                std::vector<StorageOperations *> ready;
                // Takes the whole list in one go, so the completions below run without the mutex.
                // They may lead to further reads, and StepRead locks it.
                ready.swap(backend.waiting);
                lock.unlock();
                for (StorageOperations *operation : ready)
                    StorageOperations_Complete(operation, 0, 0);
                lock.lock();
            }
        });
        Storage_Destroy(&storage);
        Storage_Init(&storage);
        // Has to come before Configure, which takes the table of the kind from what is registered
        // at that time.
        Storage_RegisterBackendOps(StorageKind::File, &kStepOps);
        ASSERT_TRUE(Configure("file", 0));
        // Two operations at once, each with its own request.
        StorageRequest *requests[2];
        StepResult results[2];
        for (int i = 0; i < 2; i++) {
            requests[i] = StorageRequest_Create();
            StorageRequest_SetMetaFile(requests[i], metafile);
            ASSERT_TRUE(StorageRequest_AddPiece(requests[i], 0));
            ASSERT_EQ(StorageRequest_GetMembers(requests[i]).size(), (size_t)kFiles);
            ASSERT_TRUE(StorageRequest_AllocateBuffer(requests[i]));
        }
        // A loop of its own, so both requests are ready before either read starts and the two can
        // overlap.
        for (int i = 0; i < 2; i++)
            ASSERT_TRUE(Storage_Get(&storage, requests[i], nullptr, &results[i], OnStepsDone));
        RunUntil([&] { return results[0].calls > 0 && results[1].calls > 0; });
        {
            // Changed under the mutex, so the finisher cannot check the flag, miss the change and
            // then sleep through the notification.
            std::lock_guard lock(backend.mutex);
            backend.quit = true;
        }
        backend.changed.notify_all();
        // After this no completion comes from the finisher, and `backend` may safely leave scope
        // later with no thread waiting on it.
        finisher.join();
        // Nothing further is posted once both have completed.
        EventQueue_Flush(nullptr);
        EXPECT_FALSE(backend.nested) << "a read began inside an earlier read's call";
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(results[i].calls, 1);
            EXPECT_EQ(results[i].error, 0);
            // All 300 reads came before the completion, so the operation did not end early.
            EXPECT_EQ(results[i].readsBefore, (size_t)kFiles);
            // Calls of both operations are mixed in one list; picking out one request's keeps them
            // in the order they were made.
            std::vector<const StepBackend::Call *> own;
            for (const StepBackend::Call &call : backend.calls)
                if (call.request == requests[i])
                    own.push_back(&call);
            ASSERT_EQ(own.size(), (size_t)kFiles);
            // Counted and checked once below, so a failure gives one number instead of up to 300
            // messages.
            size_t outOfOrder = 0, onOwner = 0, hops = 0, deeper = 0;
            for (size_t k = 0; k < own.size(); k++) {
                outOfOrder += own[k]->member != k;
                onOwner += own[k]->thread == std::this_thread::get_id();
                hops += own[k]->thread != own[0]->thread;
                deeper += own[k]->frame != own[0]->frame;
            }
            EXPECT_EQ(outOfOrder, 0u);
            EXPECT_EQ(onOwner, 0u) << "reads on the owner's thread";
            // Holds for reads ended at once, which should run in a loop on one thread at one
            // depth. Reads ended later may go on from another thread, so nothing is asked of them
            // here.
            if (!later) {
                EXPECT_EQ(hops, 0u) << "reads that hopped to another thread";
                EXPECT_EQ(deeper, 0u) << "reads that ran deeper in the stack";
            }
            uint8_t *bytes = StorageRequest_GetBuffer(requests[i], 0);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), (size_t)StorageRequest_GetLength(requests[i])),
                      body);
            StorageRequest_ReleaseBuffer(requests[i], &bytes);
            StorageRequest_Free(&requests[i]);
        }
        // The storage goes before `backend` leaves scope, as it still refers to it. The new one is
        // there for TearDown, or the next pass, to destroy.
        Storage_Destroy(&storage);
        Storage_Init(&storage);
        g_steps = nullptr;
    }
}

TEST_F(StorageTest, OpensslDeciphersContainerData) {
    const std::vector<Case> cases = LoadCases();
    xjqtest::TempFolder folder("xjq_storage.");
    int checked = 0;
    for (const Case &c : cases) {
        // The containers of whole pieces and of deltas; those behind headers are made the same way.
        const std::string key = Fixture(c.name + ".key");
        // Cases without a key have no encrypted data to check.
        if (key.empty() || c.name.find("header") != std::string::npos)
            continue;
        const fs::path cipher = fs::path(XJQ_BINARY_DIR) / "fixtures" / "pieces" / (c.name + ".cipher");
        const std::string plain = Fixture(c.name + ".plain");
        const std::string out = (folder / "plain").string();
        // With -nopad openssl leaves the padding in its output instead of judging it. The key and
        // the vector are passed as the text the fixtures hold.
        const std::string command = "openssl enc -d -aes-256-cbc -nopad -K " + key + " -iv " + Fixture(c.name + ".iv") +
                                    " -in " + cipher.string() + " -out " + out;
        ASSERT_EQ(std::system(command.c_str()), 0) << c.name;
        const std::string deciphered = xjqtest::ReadText(out);
        // CBC works in blocks of 16 bytes, so the output may be longer than the plain data: 20
        // bytes come back as 32, of which the first 20 are compared.
        ASSERT_GE(deciphered.size(), plain.size()) << c.name;
        EXPECT_TRUE(deciphered.compare(0, plain.size(), plain) == 0) << c.name;
        checked++;
    }
    // Guards against a pass in which the filter above left out nearly every case.
    EXPECT_GE(checked, 16);
}

TEST_F(StorageTest, RepodriverReadsAPiece) {
    xjqtest::TempFolder folder("xjq_storage.");
    const fs::path pieces = fs::path(XJQ_BINARY_DIR) / "fixtures" / "pieces";
    const std::string driver = xjqtest::ToolPath("repodriver").string();
    // Flags are given as words in some rows and as a number in others, so both forms go through
    // the driver's command line.
    struct Row {
        const char *body;
        int32_t index;
        const char *flags;
        const char *password;
        int exit;
        const char *output;
    } rows[] = {
        {"files-1-gzip-aes", 1, "gzip, aes256", kPassword, 0, ""},
        {"ranges-2-zlib", 2, "2", nullptr, 0, ""},
        // A password given and refused, with no other to follow, is the wrong one (10), not a missing one (9).
        {"files-1-aes", 1, "9", "wrong", 1, "{\"error\": 989, \"detail\": 10}\n"},
        {"broken-bomb", 0, "pad,gzip", nullptr, 1, "{\"error\": 960, \"detail\": -5}\n"},
    };
    for (const Row &row : rows) {
        // rfind with position 0 looks at the start alone, so this asks whether the name begins
        // with "ranges".
        const std::string metafile = std::string(row.body).rfind("ranges", 0) == 0 ? "ranges.json" : "files.json";
        const fs::path out = folder / "piece";
        // The flags are quoted because "gzip, aes256" has a space and would otherwise reach the
        // driver as two arguments.
        std::string command = driver + " piece --metafile " + (pieces / metafile).string() + " --index " +
                              std::to_string(row.index) + " --flags '" + row.flags + "'";
        if (row.password != nullptr)
            command += std::string(" --password '") + row.password + "'";
        command += " " + (pieces / (std::string(row.body) + ".body")).string() + " " + out.string();
        // The shell prints the exit code after the driver's own output, so one text holds both:
        // "0\n" for a silent success, the JSON line and then "1\n" for a failure.
        const std::string output = xjqtest::CommandOutput(command + "; echo $?");
        EXPECT_EQ(output, row.output + std::to_string(row.exit) + "\n") << row.body;
        if (row.exit == 0) {
            EXPECT_TRUE(xjqtest::ReadText(out) == Fixture(std::string(row.body) + ".piece")) << row.body;
        }
        // Removed so that the next row cannot compare a piece left by this one. A failing row may
        // have written none, which remove accepts.
        fs::remove(out);
    }
}

} // namespace
