// SkinHandler over a folder store and an archive store of the same tree: statuses, ranges, gzip, conditional
// requests, the refused configuration, names that leave the store, the data store under the service mask and the
// OAuth redirect; the same table again through `skindriver --get`.
#include "skin/skinhandler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/thread.h"
#include "skin/skinfixture.h"
#include "support/testutil.h"

namespace {

namespace fs = std::filesystem;

// A carrier that records the response and streams the extent it was given from the handed file.
class RecordingSink : public SkinResponseSink {
public:
    std::map<std::string, std::string> request;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Status 0 and the two -1 values below mean that WriteResponse has not been called.
    int32_t status = 0;
    int64_t start = -1;
    int64_t length = -1;
    // What WriteResponse returns; false plays a carrier that refuses the response.
    bool accept = true;

    // The lookup is by exact spelling, so a test must store the header under the name the handler
    // asks for. An absent header reads as empty.
    std::string GetRequestHeader(const char *name) override {
        const auto found = request.find(name);
        return found != request.end() ? found->second : std::string();
    }
    bool WriteResponse(const char *, int32_t code, int64_t from, int64_t count) override {
        status = code;
        start = from;
        length = count;
        return accept;
    }
    void SetResponseHeader(const char *name, const char *value) override { headers.emplace_back(name, value); }
    void SetResponseBody(std::vector<uint8_t> &&bytes) override { body.assign(bytes.begin(), bytes.end()); }

    std::string Header(const std::string &name) const {
        for (const auto &[key, value] : headers)
            if (key == name)
                return value;
        return "<none>";
    }
};

// Answers the request and streams the file's extent into the sink's body; the handler's result.
bool Get(RecordingSink &sink, const std::string &url, bool gzipAllowed = true, const char *data = nullptr) {
    // The handler hands over an open file when the body comes from the store, and the caller must
    // release it. It stays null for errors and for bodies set through SetResponseBody.
    SkinFile *file = nullptr;
    const bool result = SkinHandler_HandleRequest(&sink, url.c_str(), data, gzipAllowed, &file);
    if (file != nullptr) {
        EXPECT_TRUE(result);
        char buffer[4096];
        // Reading begins where the handler left the file: sink.start is not used to seek, so a
        // file not placed at the range's start yields the wrong bytes. A read that fails early
        // leaves the body short, which the callers' comparisons catch.
        int64_t left = sink.length;
        int32_t count = 0;
        while (left > 0 && SkinFile_Read(file, buffer, (int32_t)std::min<int64_t>(left, sizeof(buffer)), &count)) {
            sink.body.append(buffer, (size_t)count);
            left -= count;
        }
        SkinFile_Release(&file);
    }
    return result;
}

// The ranges are worked out for 1000 bytes. "bytes=-100" means the last 100, so 900-999;
// "bytes=-5000" is cut to the whole file, 0-999; "bytes=999-" is the last byte, and "bytes=1000-"
// starts past the end and gets 416.
struct Row {
    const char *url;
    const char *range; // the Range header, or null
    int32_t status;
    const char *contentRange; // expected Content-Range, or "<none>"
    // For errors the count is 0, which requires both a stated length of 0 and an empty body.
    int64_t from, count;      // the body: that stretch of data.bin
    // A marked row needs a url that starts with a slash, since the driver test cuts off the first
    // character, and one the shell takes unquoted.
    bool throughDriver;       // asked again through skindriver
};

// The 1000-byte data.bin and the other names of the tree.
const Row kRows[] = {
    {"/data.bin", nullptr, 200, "<none>", 0, 1000, false},
    {"/data.bin", "bytes=100-199", 206, "bytes 100-199/1000", 100, 100, true},
    {"/data.bin", "bytes=500-", 206, "bytes 500-999/1000", 500, 500, false},
    {"/data.bin", "bytes=-100", 206, "bytes 900-999/1000", 900, 100, false},
    {"/data.bin", "bytes=-5000", 206, "bytes 0-999/1000", 0, 1000, false},
    {"/data.bin", "bytes=0-5000", 206, "bytes 0-999/1000", 0, 1000, true},
    {"/data.bin", "bytes=999-", 206, "bytes 999-999/1000", 999, 1, false},
    {"/data.bin", "bytes=1000-", 416, "bytes */1000", 0, 0, false},
    {"/data.bin", "bytes=2000-", 416, "bytes */1000", 0, 0, true},
    {"/data.bin", "bytes=2000-3000", 416, "bytes */1000", 0, 0, false},
    {"/data.bin", "bytes=abc", 416, "<none>", 0, 0, false},
    {"/data.bin", "bytes=5-1", 416, "<none>", 0, 0, false},
    {"http://127.0.0.1:8080/data.bin?x=1#top", nullptr, 200, "<none>", 0, 1000, false},
    {"/missing.bin", nullptr, 404, "<none>", 0, 0, false},
    {"/", nullptr, 404, "<none>", 0, 0, false},
    {"", nullptr, 404, "<none>", 0, 0, false},
    {"/app.json", nullptr, 403, "<none>", 0, 0, false},
    {"/App.JSON", nullptr, 403, "<none>", 0, 0, false},
    {"/./app.json", nullptr, 403, "<none>", 0, 0, false},
    {"/sub/../app.json", nullptr, 403, "<none>", 0, 0, false},
    {"/../../etc/passwd", nullptr, 404, "<none>", 0, 0, true},
    {"/sub/../../../../etc/passwd", nullptr, 404, "<none>", 0, 0, false},
    {"/linkout/secret.txt", nullptr, 404, "<none>", 0, 0, true},
    {"/datastore", nullptr, 404, "<none>", 0, 0, false},
    {"/a:data.bin", nullptr, 200, "<none>", 0, 1000, false}, // a name that looks like a drive letter's path
};

// The store a test reads: a copy of the tree with a link out of it (folder), or that copy as the packer seals it,
// the link left out (archive).
class StoreFixture {
protected:
    void MakeStore(bool archive) {
        ASSERT_FALSE(dir_.Path().empty());
        data_ = xjqtest::ReadText(skintest::SkinTree() / "data.bin");
        // The table's numbers hold for exactly this size; a changed data.bin is reported here
        // instead of as a row of puzzling mismatches.
        ASSERT_EQ(data_.size(), 1000u);
        // Works on a copy, so the link and the extra file below never touch the shared test data.
        fs::copy(skintest::SkinTree(), dir_ / "tree", fs::copy_options::recursive);
        fs::copy_file(dir_ / "tree" / "data.bin", dir_ / "tree" / "a:data.bin");
        fs::create_directories(dir_ / "outside");
        xjqtest::WriteText(dir_ / "outside" / "secret.txt", "secret");
        // The link's target really exists, so the 404 for "/linkout/secret.txt" shows that the
        // link was not followed and not that the file was absent.
        fs::create_directory_symlink(dir_ / "outside", dir_ / "tree" / "linkout");
        store_ = (dir_ / (archive ? "skin.store" : "tree")).string();
        if (archive) {
            // Packed last, when the tree is complete, so the archive also holds "a:data.bin".
            const std::string pack =
                xjqtest::ToolPath("skinpack").string() + " " + (dir_ / "tree").string() + " " + store_;
            ASSERT_EQ(std::system(pack.c_str()), 0);
        }
    }

    // Destroyed with the fixture, after TearDown has unloaded the store that lies in it.
    xjqtest::TempFolder dir_{"xjq_skinhandler."};
    std::string data_;
    std::string store_;
};

// The parameter is true for the archive store and false for the folder.
class SkinHandlerTest : public ::testing::TestWithParam<bool>, protected StoreFixture {
protected:
    void SetUp() override {
        MakeStore(GetParam());
        ASSERT_TRUE(SkinFile_LoadStore(store_.c_str()));
        // Mask, app and configuration belong to the handler and not to a request, so they would
        // carry over from one test to the next. Mask 0 restricts nothing.
        SkinHandler_SetServiceMask(0);
        SkinHandler_SetApp({});
        SkinHandler_Configure(nullptr);
    }
    void TearDown() override {
        SkinFile_UnloadStore();
        SkinHandler_SetApp({});
        SkinHandler_Configure(nullptr);
    }
};

TEST_P(SkinHandlerTest, RequestTable) {
    for (const Row &row : kRows) {
        // A fresh sink per row, because headers and body are appended to and would mix with the
        // previous answer.
        RecordingSink sink;
        if (row.range != nullptr)
            sink.request["Range"] = row.range;
        const std::string label = std::string(row.url) + " " + (row.range != nullptr ? row.range : "");
        // True means that a response was delivered, whatever its status: the 403, 404 and 416 rows
        // expect it as well.
        EXPECT_TRUE(Get(sink, row.url)) << label;
        EXPECT_EQ(sink.status, row.status) << label;
        EXPECT_EQ(sink.Header("Content-Range"), row.contentRange) << label;
        EXPECT_EQ(sink.length, row.count) << label;
        EXPECT_EQ(sink.body, data_.substr((size_t)row.from, (size_t)row.count)) << label;
        const bool served = row.status == 200 || row.status == 206;
        EXPECT_EQ(sink.Header("Cache-Control"), served ? "no-cache" : "<none>") << label;
        // Checks both directions: a served file must carry the date, and an error must not.
        EXPECT_EQ(sink.Header("Last-Modified") != "<none>", served) << label;
    }
}

TEST_P(SkinHandlerTest, GzipOnlyWithoutRangeAndConditionalRequests) {
    const std::string page = xjqtest::ReadText(skintest::SkinTree() / "index.html");
    RecordingSink gzip;
    // The list and the capitals check that gzip is found among other encodings and in any case.
    gzip.request["Accept-Encoding"] = "deflate, GZIP";
    EXPECT_TRUE(Get(gzip, "/index.html"));
    EXPECT_EQ(gzip.status, 200);
    if (GetParam()) {
        // The deflated entry goes out as stored, framed as gzip; the length covers the whole member.
        EXPECT_EQ(gzip.Header("Content-Encoding"), "gzip");
        // The length counts the compressed bytes that are sent, not the size of the page.
        EXPECT_EQ((size_t)gzip.length, gzip.body.size());
        EXPECT_LT(gzip.body.size(), page.size());
        EXPECT_EQ(gzip.body.substr(0, 2), "\x1f\x8b");
    } else {
        // The folder store has no deflated copy to pass on, so the page goes out as it is.
        EXPECT_EQ(gzip.Header("Content-Encoding"), "<none>");
        EXPECT_EQ(gzip.body, page);
    }
    // A range never comes as gzip, nor does anything when the carrier cannot take gzip.
    for (bool withRange : {true, false}) {
        RecordingSink plain;
        plain.request["Accept-Encoding"] = "gzip";
        if (withRange)
            plain.request["Range"] = "bytes=0-9";
        // withRange doubles as gzipAllowed, so each pass has one reason against gzip: first a
        // range while gzip is allowed, then no range while the carrier cannot take it.
        EXPECT_TRUE(Get(plain, "/index.html", withRange));
        EXPECT_EQ(plain.Header("Content-Encoding"), "<none>");
        EXPECT_EQ(plain.body, withRange ? page.substr(0, 10) : page);
    }

    // The Last-Modified sent back is answered 304; a second earlier or an unreadable date gets the file.
    RecordingSink first;
    EXPECT_TRUE(Get(first, "/data.bin"));
    const std::string lastModified = first.Header("Last-Modified");
    // Sending back the exact date gives 304 with no body. The file is newer than the first second
    // of 1970, so that row gets all 1000 bytes, and text that is no date is ignored, not refused.
    const struct {
        std::string since;
        int32_t status;
    } conditions[] = {{lastModified, 304}, {"Thu, 01 Jan 1970 00:00:01 GMT", 200}, {"not a date", 200}};
    for (const auto &condition : conditions) {
        RecordingSink sink;
        sink.request["If-Modified-Since"] = condition.since;
        EXPECT_TRUE(Get(sink, "/data.bin"));
        EXPECT_EQ(sink.status, condition.status) << condition.since;
        EXPECT_EQ(sink.body.size(), condition.status == 304 ? 0u : 1000u) << condition.since;
    }

    // A carrier that refuses the response gets no file and a false result.
    RecordingSink refusing;
    refusing.accept = false;
    SkinFile *file = nullptr;
    // Calls the handler directly, since Get would release a file and hide whether one was handed
    // out.
    EXPECT_FALSE(SkinHandler_HandleRequest(&refusing, "/data.bin", nullptr, true, &file));
    EXPECT_EQ(file, nullptr);
}

// Serves both as the app's hook and as the expected body, which is 12 bytes long.
std::string DataStoreJson() {
    return "{\"claims\":1}";
}

TEST_P(SkinHandlerTest, ServiceMaskDecidesWhatIsServed) {
    SkinHandlerApp app;
    app.dataStoreJson = DataStoreJson;
    SkinHandler_SetApp(app);
    // Mask 0 serves both. Otherwise a bit opens its own service and closes the others, so
    // SKINHANDLER_SERVE_INSTANCES alone gives 404 for the data store and the file alike.
    const struct {
        uint8_t mask;
        int32_t dataStore, file;
    } rows[] = {{0, 200, 200},
                {SKINHANDLER_SERVE_FILES, 404, 200},
                {SKINHANDLER_SERVE_DATASTORE, 200, 404},
                {SKINHANDLER_SERVE_INSTANCES, 404, 404}};
    for (const auto &row : rows) {
        SkinHandler_SetServiceMask(row.mask);
        RecordingSink store, file;
        EXPECT_TRUE(Get(store, "/datastore"));
        EXPECT_TRUE(Get(file, "/data.bin"));
        EXPECT_EQ(store.status, row.dataStore) << (int)row.mask;
        EXPECT_EQ(file.status, row.file) << (int)row.mask;
        if (row.dataStore == 200) {
            EXPECT_EQ(store.body, DataStoreJson());
            // This body comes from memory, not from a file to stream, so the stated length has to
            // be checked against the text itself.
            EXPECT_EQ(store.length, (int64_t)DataStoreJson().size());
            EXPECT_EQ(store.Header("Content-Type"), "application/json; charset=utf-8");
        }
    }
    SkinHandler_SetServiceMask(0);
}

struct Seen {
    std::vector<std::string> fires;
};

// Flattens a notification into one line, sender.name.target and then the info, so that a whole
// firing is compared as one string.
bool Record(void *user, const char *sender, const char *notification, const char *target, Dictionary *info) {
    static_cast<Seen *>(user)->fires.push_back(std::string(sender) + "." + notification + "." + target + " " +
                                               xjqtest::DescribeDictionary(info));
    return true;
}

std::string Expand(const char *text) {
    std::string out(text);
    const size_t at = out.find("{host}");
    if (at != std::string::npos)
        out.replace(at, 6, "127.0.0.1");
    return out;
}

// The redirect needs no store: it is answered before any file is looked for.
TEST(SkinHandlerRedirect, OAuthRedirectFiresNewAuthCode) {
    // This test has no fixture, so it brings up the class system, threads, event queue and
    // notifications itself and takes them down in reverse order at its end.
    Class_Init();
    Thread_Initialize();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    Seen seen;
    NotificationCenter_AddInstanceObserver("SkinApp", "NewAuthCode", "app-1", &seen, Record);
    SkinHandlerApp app;
    app.instanceId = "app-1";
    app.expand = Expand;
    // Set before SkinHandler_Configure, so that the expand hook is in place when the URLs with
    // "{host}" are read.
    SkinHandler_SetApp(app);

    Dictionary *webServer = Dictionary_Create();
    Json json;
    Json_Init(&json, webServer, false);
    ASSERT_TRUE(Json_ParseText(&json, R"({"oauth": {"redirectUrl": "http://{host}/oauth/done",
                                                    "successUrl": "https://{host}/welcome"}})"));
    // Points at the "oauth" entry inside webServer and is not released on its own; it is good as
    // long as webServer lives.
    Dictionary *config = nullptr;
    ASSERT_TRUE(Dictionary_GetDictionaryByIndex(webServer, 0, &config));
    SkinHandler_Configure(config);
    // Scheme, host and leading slash are gone: what is left has the form of a store name, which
    // request paths can be compared with.
    EXPECT_EQ(SkinHandler_GetRedirectName(), "oauth/done");
    // The parsed text has no such entry. Configure writes it into the dictionary it is given, so
    // the caller's configuration changes.
    EXPECT_EQ(Dictionary_GetOptionalStringByPath(config, "externalPaths.#accessiblePath").value_or(""), "oauth/done");

    // A code, from the query or from the posted data, redirects to successUrl; "x%20y" arrives
    // decoded as "x y". An error answers 400 but still fires, with successful false and no code.
    // With neither there is nothing to report: 400 and no notification.
    const struct {
        const char *url;
        const char *data;
        int32_t status;
        const char *location;
        const char *fired; // null: nothing fired
    } rows[] = {
        {"/oauth/done?code=abc&state=1", nullptr, 302, "https://127.0.0.1/welcome",
         "SkinApp.NewAuthCode.app-1 query:D{code:S\"abc\",state:S\"1\"},successful:Btrue,code:S\"abc\""},
        {"/oauth/done", "code=x%20y", 302, "https://127.0.0.1/welcome",
         "SkinApp.NewAuthCode.app-1 query:D{code:S\"x y\"},successful:Btrue,code:S\"x y\""},
        {"/oauth/done?error=denied", nullptr, 400, "<none>",
         "SkinApp.NewAuthCode.app-1 query:D{error:S\"denied\"},successful:Bfalse"},
        {"/oauth/done", nullptr, 400, "<none>", nullptr},
    };
    for (const auto &row : rows) {
        seen.fires.clear();
        RecordingSink sink;
        EXPECT_TRUE(Get(sink, row.url, true, row.data)) << row.url;
        EXPECT_EQ(sink.status, row.status) << row.url;
        EXPECT_EQ(sink.Header("location"), row.location) << row.url;
        // The response is complete before observers hear of the code, so nothing may have fired by
        // the time Get returns.
        EXPECT_TRUE(seen.fires.empty()) << "queued for the main thread's next pump";
        // Flushes until the queue reports that it is done, since a single call need not deliver
        // everything.
        while (!EventQueue_Flush(nullptr)) {
        }
        // Compares the whole list, so a notification sent twice fails as surely as a missing one.
        EXPECT_EQ(seen.fires, row.fired != nullptr ? std::vector<std::string>{row.fired} : std::vector<std::string>{})
            << row.url;
    }

    // The handler lets go of the configuration before webServer, which contains it, is released.
    SkinHandler_Configure(nullptr);
    Dictionary_Release(&webServer);
    NotificationCenter_RemoveInstanceObserver("SkinApp", "NewAuthCode", "app-1", &seen, Record);
    NotificationCenter_Uninit();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    Class_Uninit();
}

// skindriver's answer to one request: the head (status line and headers) and the body.
struct DriverAnswer {
    std::string head, body;
};

// The header is quoted for the shell because it contains spaces; the store path and the name are
// passed bare and must not need quoting.
DriverAnswer AskDriver(const std::string &store, const std::string &name, const std::string &header) {
    std::string command = xjqtest::ToolPath("skindriver").string() + " --store=" + store + " --get=" + name;
    if (!header.empty())
        command += " '--header=" + header + "'";
    const std::string out = xjqtest::CommandOutput(command);
    const size_t blank = out.find("\n\n");
    EXPECT_NE(blank, std::string::npos) << name << "\n" << out;
    if (blank == std::string::npos)
        return {};
    // The head keeps its last newline, so a search for "\nName: value\n" also finds the final
    // header. For "304\n\n" the empty line is found at 3, giving the head "304\n" and an empty
    // body.
    return {out.substr(0, blank + 1), out.substr(blank + 2)};
}

// skindriver answers in a process of its own: one request per test (the store kind, then the row of kRows marked
// for it, or -1 for a conditional request with the Last-Modified it gave).
class SkinDriverTest : public ::testing::TestWithParam<std::tuple<bool, int>>, protected StoreFixture {
protected:
    // Builds the store without loading it here: skindriver opens it in its own process from the
    // path in store_.
    void SetUp() override { MakeStore(std::get<0>(GetParam())); }
};

// The status line, the headers, an empty line, then exactly the extent's bytes; or 304 for the file's own time.
TEST_P(SkinDriverTest, AnswersOneRequest) {
    const int index = std::get<1>(GetParam());
    if (index < 0) {
        const DriverAnswer first = AskDriver(store_, "data.bin", "");
        const size_t at = first.head.find("\nLast-Modified: ");
        ASSERT_NE(at, std::string::npos) << first.head;
        // The searched text is 16 characters long with its leading newline, so the value starts at
        // at + 16 and runs to the next newline. A date of 29 characters found at 3 starts at 19
        // and ends before 48.
        const std::string lastModified = first.head.substr(at + 16, first.head.find('\n', at + 1) - at - 16);
        const DriverAnswer unchanged = AskDriver(store_, "data.bin", "If-Modified-Since: " + lastModified);
        // The complete head is compared, so a 304 carries no headers at all.
        EXPECT_EQ(unchanged.head, "304\n");
        EXPECT_EQ(unchanged.body, "");
        return;
    }
    const Row &row = kRows[index];
    const std::string label = std::string(row.url) + " " + (row.range != nullptr ? row.range : "");
    // The driver takes names without the leading slash: "/../../etc/passwd" is asked for as
    // "../../etc/passwd" and still has to be refused.
    const DriverAnswer answer = AskDriver(store_, std::string(row.url).substr(1),
                                          row.range != nullptr ? "Range: " + std::string(row.range) : "");
    EXPECT_EQ(answer.head.substr(0, answer.head.find('\n')), std::to_string(row.status)) << label;
    if (std::string(row.contentRange) != "<none>") {
        // The newlines on both sides make this match a whole header line and not part of a longer
        // value.
        EXPECT_NE(answer.head.find("\nContent-Range: " + std::string(row.contentRange) + "\n"), std::string::npos)
            << label;
    }
    EXPECT_EQ(answer.body, data_.substr((size_t)row.from, (size_t)row.count)) << label;
}

// Yields -1 and then the positions of the marked rows, now 1, 5, 8, 20 and 22. With two kinds of
// store that makes 12 tests, and marking another row adds two.
std::vector<int> DriverCases() {
    std::vector<int> cases{-1};
    for (size_t i = 0; i < std::size(kRows); i++)
        if (kRows[i].throughDriver)
            cases.push_back((int)i);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Stores, SkinDriverTest,
                         ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(DriverCases())),
                         [](const ::testing::TestParamInfo<std::tuple<bool, int>> &info) {
                             // Test names may hold letters, digits and underscores, so -1 is
                             // spelled NotModified. The others carry their position, as in
                             // Archive_Row20, and are renamed when a row is inserted before them.
                             const int index = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param) ? "Archive" : "Folder") + "_" +
                                    (index < 0 ? std::string("NotModified") : "Row" + std::to_string(index));
                         });

INSTANTIATE_TEST_SUITE_P(Stores, SkinHandlerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "Archive" : "Folder"; });

} // namespace
