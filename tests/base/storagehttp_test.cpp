// tsan
// The two HTTP back ends against tools/repo_server.py: members fetched as exact ranges (whole files without one),
// whole pieces and deltas by their name templates, failed answers, ignored ranges and oversized bodies, content
// encoding left to the read path, pause and resume, stop, configuration and the slots they do not offer.
#include "base/storagehttp.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/digestlist.h"
#include "base/metafile.h"
#include "base/storagehttppiece.h"
#include "base/storagerequest.h"
#include "core/base64.h"
#include "core/dictionary.h"
#include "crypto/hash.h"
#include "net/url.h"
#include "support/serverlog.h"
#include "support/serverprocess.h"
#include "support/storagetest.h"
#include "support/testutil.h"
#include "support/webpooltest.h"

namespace {

namespace fs = std::filesystem;

// Writes the file, making its folders first.
void WriteFile(const fs::path &path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    xjqtest::WriteText(path, bytes);
}

constexpr int32_t kPieceSize = 1024;
using Result = xjqtest::StorageResult;
constexpr auto OnDone = xjqtest::OnStorageDone;

std::string Digest(const std::string &bytes) {
    uint8_t digest[20];
    Hash_Compute(Hash_GetInterfaceByName("SHA1"), bytes.data(), bytes.size(), digest, sizeof digest);
    return "\"" + Base64_Encode(std::span<const uint8_t>(digest, sizeof digest)) + "\"";
}

std::string Pattern(size_t size, int seed) {
    std::string text;
    for (size_t i = 0; i < size; i++)
        text += (char)('0' + (i * 7 + (size_t)seed) % 61);
    return text;
}

// A build of five files in five pieces: "a" (1000 bytes and 24 of padding) is piece 0 whole; "dir/c d#1?.bin" (2048
// bytes, a name that must travel as path segments) is pieces 1 and 2; "x", "y" and the first byte of "z" share piece
// 3, whose other bytes are piece 4.
class HttpStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        a = Pattern(1000, 1);
        c = Pattern(2048, 2);
        x = Pattern(500, 3);
        y = Pattern(523, 4);
        z = "z" + Pattern(1024, 5);
        pieces = {a + std::string(24, '\0'), c.substr(0, 1024), c.substr(1024), x + y + "z", z.substr(1)};
        std::string digests;
        for (const std::string &piece : pieces)
            digests += (digests.empty() ? "" : ", ") + Digest(piece);
        const std::string text = "{\"id\": \"build2\", \"files\": [{\"name\": \"a\", \"size\": 1000, \"pad\": 24}, "
                                 "{\"name\": \"dir/c d#1?.bin\", \"size\": 2048}, {\"name\": \"x\", \"size\": 500}, "
                                 "{\"name\": \"y\", \"size\": 523}, {\"name\": \"z\", \"size\": 1025}], \"pieces\": "
                                 "{\"size\": 1024, \"algorithm\": "
                                 "\"SHA1\", \"hashPadding\": true, \"digests\": [" +
                                 digests + "]}}";
        metafile = MetaFile_Create();
        ASSERT_TRUE(MetaFile_LoadBuffer(metafile, text.data(), (int64_t)text.size()));
        root = folder.Path() / "root";
        WriteFile(root / "files" / "a", a);
        WriteFile(root / "files" / "dir" / "c d#1?.bin", c);
        WriteFile(root / "files" / "x", x);
        WriteFile(root / "files" / "y", y);
        WriteFile(root / "files" / "z", z);
        global = Dictionary_Create();
        Dictionary_SetStringByPath(global, STORAGE_PIECE_FORMAT_KEY, STORAGE_DEFAULT_PIECE_FORMAT);
        Dictionary_SetStringByPath(global, STORAGE_DELTA_FORMAT_KEY, STORAGE_DEFAULT_DELTA_FORMAT);
        Storage_RegisterBackendOps(StorageKind::HTTP, StorageHTTP_GetOps());
        Storage_RegisterBackendOps(StorageKind::HTTPPiece, StorageHTTPPiece_GetOps());
    }
    void TearDown() override {
        connection.Close();
        xjqtest::PumpMainThread();
        server.reset();
        MetaFile_Destroy(&metafile);
        Dictionary_Release(&global);
    }
    void StartServer(const std::string &rules = "[]") {
        xjqtest::WriteText(folder.Path() / "rules.json", rules);
        const std::string script = (fs::path(XJQ_TEST_DATA_DIR) / ".." / ".." / "tools" / "repo_server.py").string();
        server.reset(); // a new server forgets how often each rule was used
        log.Remove();
        std::vector<std::string> command{"python3", script, root.string()};
        log.AddOptions(&command);
        command.insert(command.end(), {"--rules", (folder.Path() / "rules.json").string(), "--idle", "60"});
        server = std::make_unique<xjqtest::ServerProcess>(command);
        ASSERT_GT(server->port(), 0);
    }
    std::string Base(const char *path) const { return "http://127.0.0.1:" + std::to_string(server->port()) + path; }
    bool Open(const char *type, const char *flags, const std::function<void(Dictionary *)> &fill) {
        return connection.Open(global, &messages, [&](Dictionary *settings) {
            Dictionary_SetStringByKey(settings, "type", type);
            Dictionary_SetStringByKey(settings, "flags", flags);
            fill(settings);
        });
    }
    bool OpenHttp() {
        return Open("http", "", [&](Dictionary *s) { Dictionary_SetStringByKey(s, "url", Base("/files/").c_str()); });
    }
    bool OpenPieces(const char *flags, const char *source = "") {
        return Open("httpPiece", flags, [&](Dictionary *s) {
            Dictionary_SetStringByKey(s, "url", Base("/store/").c_str());
            Dictionary_SetStringByKey(s, "source", source);
        });
    }
    StorageRequest *Request(int32_t index, bool deltaAllowed = true) {
        StorageRequest *request = StorageRequest_Create();
        StorageRequest_SetMetaFile(request, metafile);
        EXPECT_TRUE(StorageRequest_AddPiece(request, index));
        EXPECT_TRUE(StorageRequest_AllocateBuffer(request));
        StorageRequest_SetDeltaAllowed(request, deltaAllowed);
        return request;
    }
    // Reads one piece to its completion; its bytes through `bytes` when given.
    Result Get(int32_t index, std::string *bytes = nullptr, bool deltaAllowed = true) {
        StorageRequest *request = Request(index, deltaAllowed);
        Result done;
        EXPECT_TRUE(Storage_Get(&storage, request, nullptr, &done, OnDone));
        EXPECT_TRUE(xjqtest::PumpUntil([&] { return done.done; }));
        if (bytes != nullptr) {
            uint8_t *buffer = StorageRequest_GetBuffer(request, 0);
            bytes->assign((const char *)buffer, (size_t)StorageRequest_GetLength(request));
            StorageRequest_ReleaseBuffer(request, &buffer);
        }
        StorageRequest_Free(&request);
        return done;
    }
    // The name the piece template gives a piece, under the store folder.
    std::string PieceName(int32_t index) {
        return Storage_Format(&storage, STORAGE_DEFAULT_PIECE_FORMAT, metafile, index, nullptr);
    }
    xjqtest::WebPoolScope services;
    xjqtest::TempFolder folder{"storagehttp-"};
    xjqtest::ServerLog log{folder / "log.jsonl"};
    fs::path root;
    std::unique_ptr<xjqtest::ServerProcess> server;
    Dictionary *global = nullptr;
    MetaFile *metafile = nullptr;
    std::string a, c, x, y, z;
    std::vector<std::string> pieces;
    xjqtest::StorageMessages messages;
    xjqtest::StorageConnection connection;
    Storage &storage = connection.storage;
};

TEST_F(HttpStorageTest, MembersAreExactRangesAndWholeFilesGoWithoutOne) {
    StartServer();
    ASSERT_TRUE(OpenHttp());
    for (int32_t index = 0; index < 5; index++) {
        std::string bytes;
        const Result done = Get(index, &bytes);
        EXPECT_EQ(done.error, 0) << index;
        EXPECT_EQ(bytes, pieces[index]) << index;
    }
    const std::vector<xjqtest::ServedRequest> answered = log.Answered();
    ASSERT_EQ(answered.size(), 7u);
    EXPECT_EQ(answered[0].path, "/files/a");
    EXPECT_EQ(answered[0].range, "");
    EXPECT_EQ(answered[1].path, "/files/dir/c d#1?.bin");
    EXPECT_EQ(answered[1].range, "bytes=0-1023");
    EXPECT_EQ(answered[2].range, "bytes=1024-2047");
    // Two whole files and the first byte of a third (fetched at once, in any order); its other bytes are the next
    // piece.
    std::multiset<std::string> shared;
    for (size_t i = 3; i < 6; i++)
        shared.insert(answered[i].path + " " + (answered[i].range.empty() ? "-" : answered[i].range));
    EXPECT_EQ(shared, (std::multiset<std::string>{"/files/x -", "/files/y -", "/files/z bytes=0-0"}));
    EXPECT_EQ(answered[6].range, "bytes=1-1024");
    Dictionary *status = Dictionary_Create();
    Storage_GetStatus(&storage, status);
    const char *url = nullptr;
    ASSERT_TRUE(Dictionary_GetStringByKey(status, "url", &url));
    EXPECT_EQ(std::string(url), Base("/files/"));
    Dictionary_Release(&status);
}

TEST_F(HttpStorageTest, FailedAnswersEndTheRead) {
    struct Case {
        const char *rules;
        int32_t piece;
        int32_t error;
    } cases[] = {
        {R"([{"path": "/files/a", "status": 404}])", 0, 404},
        {R"([{"path": "/files/a", "status": 503}])", 0, 503},
        // The whole file where a range was asked: more than the member holds.
        {R"([{"path": "/files/dir/*", "ignoreRange": true}])", 2, 959},
    };
    for (const Case &test : cases) {
        StartServer(test.rules);
        ASSERT_TRUE(OpenHttp());
        const Result done = Get(test.piece);
        EXPECT_EQ(done.error, test.error) << test.rules;
        EXPECT_EQ(done.detail, 0) << test.rules;
        EXPECT_EQ(done.calls, 1);
        Dictionary *status = Dictionary_Create();
        Storage_GetStatus(&storage, status);
        int64_t lastError = 0;
        Dictionary_GetInt64ByKey(status, "lastError", &lastError);
        EXPECT_EQ(lastError, test.error);
        Dictionary_Release(&status);
    }
}

TEST_F(HttpStorageTest, PauseKeepsReadsAndResumeStartsThemAgain) {
    StartServer(R"([{"path": "/files/a", "count": 1, "delay": 1.0}])");
    ASSERT_TRUE(OpenHttp());
    StorageRequest *request = Request(0);
    Result done;
    ASSERT_TRUE(Storage_Get(&storage, request, nullptr, &done, OnDone));
    // Paused once the server has read the first request (its answer is delayed): a request the pool has only taken
    // on may not have left yet, and a pause then ends it before the server ever sees it.
    ASSERT_TRUE(xjqtest::PumpUntil([&] { return !log.Arrived().empty(); }));
    Storage_Pause(&storage, false);
    xjqtest::PumpFor(1.5);
    EXPECT_FALSE(done.done);
    Storage_Pause(&storage, true);
    ASSERT_TRUE(xjqtest::PumpUntil([&] { return done.done; }));
    EXPECT_EQ(done.error, 0);
    EXPECT_EQ(StorageRequest_GetLength(request), kPieceSize); // the first attempt's bytes were not counted
    StorageRequest_Free(&request);
    // The paused first request is answered only after its delay, which on a loaded machine can come after the
    // second one was answered.
    auto requests = [](const std::vector<xjqtest::ServedRequest> &lines) {
        return std::count_if(lines.begin(), lines.end(), [](const auto &line) { return line.path == "/files/a"; });
    };
    EXPECT_EQ(requests(log.Answered()), 2);
    EXPECT_EQ(requests(log.Arrived()), 2);
}

TEST_F(HttpStorageTest, StopEndsEveryPendingReadOnce) {
    StartServer(R"([{"path": "*", "delay": 1.0}])");
    ASSERT_TRUE(OpenHttp());
    StorageRequest *first = Request(0);
    StorageRequest *second = Request(1);
    Result one, two;
    ASSERT_TRUE(Storage_Get(&storage, first, nullptr, &one, OnDone));
    ASSERT_TRUE(Storage_Get(&storage, second, nullptr, &two, OnDone));
    xjqtest::PumpFor(0.2);
    Storage_Stop(&storage);
    ASSERT_TRUE(xjqtest::PumpUntil([&] { return one.done && two.done; }));
    xjqtest::PumpFor(1.5); // the answers that arrive late complete nothing
    for (const Result *result : {&one, &two}) {
        EXPECT_EQ(result->error, 989);
        EXPECT_EQ(result->detail, 1);
        EXPECT_EQ(result->calls, 1);
    }
    connection.Close();
    StorageRequest_Free(&first);
    StorageRequest_Free(&second);
}

TEST_F(HttpStorageTest, WritingErasingAndCompletingAreNotOffered) {
    StartServer();
    for (bool pieceKind : {false, true}) {
        ASSERT_TRUE(pieceKind ? OpenPieces("pad") : OpenHttp());
        const FileListMember *file = &MetaFile_GetFiles(metafile)->Entries[0];
        Result erase, eraseFile, complete;
        Storage_Erase(&storage, metafile, 0, &erase, OnDone);
        Storage_FileErase(&storage, file, &eraseFile, OnDone);
        Storage_FileComplete(&storage, file, &complete, OnDone);
        ASSERT_TRUE(xjqtest::PumpUntil([&] { return erase.done && eraseFile.done && complete.done; }));
        for (const Result *result : {&erase, &eraseFile, &complete})
            EXPECT_EQ(result->error, 501);
    }
}

TEST_F(HttpStorageTest, ConfigurationNamesWhatIsMissing) {
    StartServer();
    struct Case {
        const char *type;
        const char *url;
        const char *baseUrl;
        const char *source;
        bool ok;
        const char *missing;
    } cases[] = {
        {"http", "http://127.0.0.1:9/", nullptr, nullptr, true, ""},
        {"http", nullptr, "http://127.0.0.1:9/", nullptr, false, "url"},
        {"httpPiece", "http://127.0.0.1:9/", nullptr, "", true, ""},
        {"httpPiece", nullptr, "http://127.0.0.1:9/", "", true, ""},
        {"httpPiece", nullptr, nullptr, "", false, "baseUrl"},
        {"httpPiece", "http://127.0.0.1:9/", nullptr, nullptr, false, "source"},
    };
    for (const Case &test : cases) {
        messages.lines.clear();
        const bool ok = Open(test.type, "", [&](Dictionary *s) {
            if (test.url != nullptr)
                Dictionary_SetStringByKey(s, "url", test.url);
            if (test.baseUrl != nullptr)
                Dictionary_SetStringByKey(s, "baseUrl", test.baseUrl);
            if (test.source != nullptr)
                Dictionary_SetStringByKey(s, "source", test.source);
        });
        EXPECT_EQ(ok, test.ok) << test.type << " " << test.missing;
        if (!test.ok) {
            ASSERT_FALSE(messages.lines.empty());
            EXPECT_EQ(messages.lines.back(), std::string("Configuration dictionary missing ") + test.missing);
        }
    }
    // The identity and the status never show user information.
    ASSERT_TRUE(Open("http", "", [](Dictionary *s) { Dictionary_SetStringByKey(s, "url", "http://u:pw@h/files/"); }));
    EXPECT_EQ(Storage_GetIdentity(&storage), "http://h/files/");
}

// A piece store under /store/: piece 0 plain, piece 1 as a zlib stream, piece 3 too large for any request, and a
// delta of piece 2 against build "build1".
class HttpPieceStorageTest : public HttpStorageTest {
protected:
    void SetUp() override {
        HttpStorageTest::SetUp();
        if (HasFatalFailure())
            return;
        StartServer(R"([{"path": "/store/pieces/*", "count": 1, "gzip": true}])");
        ASSERT_TRUE(OpenPieces("pad"));
        WriteFile(root / "store" / PieceName(0), pieces[0]);
        std::vector<uint8_t> packed(compressBound(kPieceSize));
        uLongf size = packed.size();
        ASSERT_EQ(compress2(packed.data(), &size, (const Bytef *)pieces[1].data(), kPieceSize, 9), Z_OK);
        WriteFile(root / "store" / PieceName(1), std::string((const char *)packed.data(), size));
        WriteFile(root / "store" / PieceName(3), std::string(kPieceSize + STORAGEREQUEST_SLACK + 1, 'z'));
    }
};

TEST_F(HttpPieceStorageTest, PiecesArriveAsSentAndDecodeInTheReadPath) {
    // The first answer claims a gzip encoding: the body still reaches the buffer as stored.
    std::string bytes;
    EXPECT_EQ(Get(0, &bytes).error, 0);
    EXPECT_EQ(bytes, pieces[0]);
    ASSERT_TRUE(OpenPieces("pad,gzip"));
    EXPECT_EQ(Get(1, &bytes).error, 0);
    EXPECT_EQ(bytes, pieces[1]);
    const Result oversized = Get(3);
    EXPECT_EQ(oversized.error, 959);
    EXPECT_EQ(oversized.detail, 0);
    const std::vector<xjqtest::ServedRequest> answered = log.Answered();
    ASSERT_EQ(answered.size(), 3u);
    EXPECT_EQ(answered[0].path, "/store/" + PieceName(0));
    EXPECT_EQ(answered[0].range, "");
    // The piece of two files was one request.
    EXPECT_EQ(answered[2].path, "/store/" + PieceName(3));
}

TEST_F(HttpPieceStorageTest, DeltasOnlyWithASourceAndPermission) {
    struct Case {
        const char *source;
        bool deltaAllowed;
        const char *path; // empty: the piece template
        int32_t error;
    } cases[] = {
        {"", true, "", 0},
        {"build1", false, "", 0},
        {"build1", true, "/store/delta/build2/build1/", 404},
    };
    for (const Case &test : cases) {
        StartServer();
        ASSERT_TRUE(OpenPieces("pad", test.source));
        const Result done = Get(0, nullptr, test.deltaAllowed);
        EXPECT_EQ(done.error, test.error) << test.source;
        const std::vector<xjqtest::ServedRequest> answered = log.Answered();
        ASSERT_EQ(answered.size(), 1u);
        const std::string expected = *test.path != '\0' ? test.path : "/store/" + PieceName(0);
        EXPECT_EQ(answered[0].path.substr(0, expected.size()), expected);
    }
}

} // namespace
