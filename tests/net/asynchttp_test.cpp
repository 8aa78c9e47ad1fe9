// tsan
// Document fetches through the web pool against a python3 server: formats by extension and content type, digests,
// JWS documents made by python3-jwt with and without a store, includes under the parent's trust, retries and saves.
#include "net/asynchttp.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "core/dictionary.h"
#include "core/json.h"
#include "crypto/certstorei.h"
#include "crypto/certstorekey.h"
#include "crypto/hash.h"
#include "support/redirecttargets.h"
#include "support/testutil.h"
#include "support/webpooltest.h"

using namespace xjqtest;

namespace {

// The tests compare this text with whole literals, so member order counts here: the parent's own
// members come before merged ones, as in {"top":1,"a":"signed"}. Where several includes may finish
// in any order, Members is the one to use.
std::string Compact(Dictionary *dict) {
    Json json{};
    Json_Init(&json, dict, true);
    std::ostringstream out;
    Json_WriteToOutputStream(out, &json);
    return out.str();
}

// The top-level members as "key=value" lines in key order: merged children finish in any order.
std::string Members(Dictionary *dict) {
    // The sorted map, not the dictionary's own order, fixes the order of the lines, so a.json and
    // sub/b.json may be merged in either order and still give a, b, own, shared.
    std::map<std::string, std::string> members;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more; more = Dictionary_GetNextItem(dict, item, &item)) {
        const char *key = nullptr;
        const char *text = nullptr;
        // An item without a key, such as a list entry, has no place in the map and is passed over.
        if (!Dictionary_GetItemKey(dict, item, &key) || key == nullptr)
            continue;
        int64_t number = 0;
        // Text is tried before integers. A value that neither call can read, such as a nested
        // list, adds no line, so a mismatch there goes unnoticed by this helper.
        if (Dictionary_GetItemString(dict, item, &text) && text != nullptr)
            members[key] = text;
        else if (Dictionary_GetItemInt64(dict, item, &number))
            members[key] = std::to_string(number);
    }
    std::string lines;
    for (const auto &[key, value] : members)
        lines += key + "=" + value + "\n";
    return lines;
}

// Shared between a test and OnRetry: answer is what the callback returns and may be changed
// between fetches, while the other fields hold what the latest call was given.
struct RetryLog {
    int32_t answer = 4;
    int calls = 0;
    int32_t code = 0;
    int32_t phase = 0;
};

// Writes 1e9 as the resume time whatever it answers, a value far from what the fetch would set
// itself, so the test can recognise it in fetch_.resumeTime.
int32_t OnRetry(AsyncHTTP *, void *user, int32_t, int32_t phase, int32_t code, int32_t, double *resume) {
    auto *log = static_cast<RetryLog *>(user);
    log->calls++;
    log->code = code;
    log->phase = phase;
    *resume = 1e9;
    return log->answer;
}

// The folder and the server are made once for all tests because signing and starting a server are
// slow steps, while the web pool scope and the fetch are new for each test. Results, formats and
// digests therefore carry over between the rows of one test but not between tests.
class AsyncHTTPTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = new TempFolder("asynchttp");
        const std::filesystem::path &dir = folder_->Path();
        WriteText(dir / "doc.json", R"({"name":"doc","n":1})");
        WriteText(dir / "doc.yml", "name: yml\nlist:\n  - 1\n");
        WriteText(dir / "plain", "just text");
        // Include names are relative to the document holding them: from /doc/parent.json these two
        // become /doc/a.json and /doc/sub/b.json.
        WriteText(dir / "parent.json", R"({"include":["a.json","sub/b.json"],"own":1})");
        WriteText(dir / "a.json", R"({"a":1,"shared":"a"})");
        std::filesystem::create_directories(dir / "sub");
        WriteText(dir / "sub" / "b.json", R"({"b":2})");
        WriteText(dir / "failing.json", R"({"include":["a.json","missing.json"],"own":1})");
        WriteText(dir / "otherscheme.json", R"({"include":"file:///etc/hostname","own":1})");
        // The simplest loop: the include resolves to the very URL that is being loaded, and the
        // test expects 963 instead of an endless chain of fetches.
        WriteText(dir / "self.json", R"({"include":"self.json"})");
        // None of the three entries names a document: a number, an object and a blank name. They
        // must fail the parent rather than be skipped, although its own member is fine.
        WriteText(dir / "oddinclude.json", R"({"include":[1,{"x":2},""],"own":1})");
        WriteText(dir / "broken.json", R"({"unterminated": )");
        WriteText(dir / "listinclude.json", R"({"include":"list.json","own":1})");
        WriteText(dir / "list.json", R"([1,2])");
        // The query makes the first include differ from its parent's URL, so comparing those two
        // does not reveal the loop. Only the document loaded as deep.json?again names its own URL.
        WriteText(dir / "deep.json", R"({"include":"deep.json?again"})");
        WriteText(dir / "unsigned-yaml", "kind: unsigned yaml\n");
        WriteText(dir / "unsigned-xml", "<doc kind=\"unsigned xml\"/>");
        // Signed documents made by the peer library with the test suite's shared secret.
        const std::string secret = ReadText(std::filesystem::path(XJQ_TEST_DATA_DIR) / "jws" / "hmac.b64");
        // The script takes the base64 key and the target folder as arguments. The claims of each
        // token are the document itself, so an include list sits inside the signed part. The last
        // file is a signed token whose name alone suggests YAML.
        const std::string script = "import base64, jwt, sys\n"
                                   "key = base64.b64decode(sys.argv[1])\n"
                                   "d = sys.argv[2]\n"
                                   "def sign(name, claims):\n"
                                   "    open(d + '/' + name, 'w').write(jwt.encode(claims, key, algorithm='HS256'))\n"
                                   "sign('signed.json', {'include': ['signed-a.json'], 'top': 1})\n"
                                   "sign('signed-a.json', {'a': 'signed'})\n"
                                   "sign('signed-plain-include.json', {'include': ['a.json'], 'top': 1})\n"
                                   "sign('signed.yaml', {'kind': 'signed behind a yaml name'})\n";
        WriteText(dir / "sign.py", script);
        // The secret is quoted for the shell and trimmed first, so the argument is the bare base64
        // text. The folder's path goes in as it is and must hold no spaces or shell characters.
        const std::string command =
            "/usr/bin/python3 " + (dir / "sign.py").string() + " '" + Trimmed(secret) + "' " + dir.string();
        ASSERT_EQ(std::system(command.c_str()), 0);
        // The server reads from the folder at request time: plain-yaml is written by a test long
        // after this start and is still served.
        server_ = StartPoolServer(dir);
    }
    // Removes line ends of either style, so "key=\r\n" becomes "key=". The signing script and
    // HmacStore both pass the secret through here and must end up with the same key, or no
    // signature would verify.
    static std::string Trimmed(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }
    // The server goes first because it serves from the folder that is deleted after it.
    static void TearDownTestSuite() {
        delete server_;
        delete folder_;
    }
    // The pool scope must exist before any fetch starts. It is held by pointer so that TearDown
    // can end it at a chosen moment rather than with the fixture's destructor.
    void SetUp() override {
        scope_ = std::make_unique<WebPoolScope>();
        ASSERT_GT(server_->port(), 0);
        AsyncHTTP_Create(&fetch_);
    }
    // The order matters: the fetch is destroyed first, then the pump runs what is already queued
    // for the main thread, and only then does the pool scope end, so that nothing queued meets a
    // pool that is gone.
    void TearDown() override {
        AsyncHTTP_Destroy(&fetch_);
        PumpMainThread();
        scope_.reset();
    }
    // The path may carry a query. The tests use ?type= to choose the Content-Type of the reply, as
    // in /doc/plain?type=text/plain, independently of the file's extension.
    std::string Url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + "/doc/" + path;
    }
    // Starts the fetch and pumps until its run has ended; the error pair.
    std::pair<int32_t, int32_t> Fetch(const std::string &url, bool requireSignature = false) {
        // These are EXPECT checks because the fatal ASSERT forms cannot be used in a function that
        // returns a value. After a refused start the function therefore goes on and returns
        // whatever error the fetch holds.
        EXPECT_TRUE(AsyncHTTP_Start(&fetch_, url.c_str(), requireSignature));
        EXPECT_TRUE(PumpUntil([&] { return !AsyncHTTP_IsBusy(&fetch_); }));
        // Neither number is a result the tests expect, so a call that left them unset would show
        // up as a mismatch instead of passing for success.
        int32_t code = -1;
        int32_t extra = -1;
        AsyncHTTP_GetError(&fetch_, &code, &extra);
        return {code, extra};
    }
    // The interface is taken before the creator's reference is dropped, so the interface alone
    // keeps the store alive from then on. The caller owns it and must give it back with
    // CertStoreInterface_Release.
    CertStoreInterface *HmacStore() {
        CertStoreKey *store = CertStoreKey_Create();
        CertStoreKey_SetKey(store, Trimmed(ReadText(std::filesystem::path(XJQ_TEST_DATA_DIR) / "jws" / "hmac.b64")));
        CertStoreInterface *result = CertStoreKey_GetInterface(store);
        CertStoreKey_Release(&store);
        return result;
    }

    // Some tests add files of their own to this shared folder, such as secret.json or saved0.json.
    // New ones need names that no other test relies on.
    static TempFolder *folder_;
    static ServerProcess *server_;
    std::unique_ptr<WebPoolScope> scope_;
    AsyncHTTP fetch_;
};

TempFolder *AsyncHTTPTest::folder_ = nullptr;
ServerProcess *AsyncHTTPTest::server_ = nullptr;

// The helper supplies each redirect together with the curl code it should end in. A target that
// lands gives 0 and 0; a refused one gives 994 with the curl code as the second number, so one
// expected to end in CURLE_UNSUPPORTED_PROTOCOL, which is 1, must give 994 and 1.
TEST_F(AsyncHTTPTest, RedirectsLeadOnlyToTheWeb) {
    const std::filesystem::path secret = folder_->Path() / "secret.json";
    WriteText(secret, R"({"secret":"contents"})");
    const std::string origin = "http://127.0.0.1:" + std::to_string(server_->port());
    for (const RedirectTarget &target : RedirectTargets(origin, "/doc/doc.json", secret)) {
        const bool landed = target.codeEx == CURLE_OK;
        EXPECT_EQ(Fetch(RedirectUrl(origin, target)), std::make_pair(landed ? 0 : 994, int32_t(target.codeEx)))
            << target.location;
    }
}

TEST_F(AsyncHTTPTest, FormatByExtensionThenContentType) {
    // A known extension wins over the Content-Type, so doc.json sent as text/plain is still read
    // as JSON. Reading by extension also leaves its format in the fetch, while reading by
    // Content-Type leaves the automatic one. A body of no known kind is a success too.
    struct Row {
        std::string path;
        const char *json;
        int32_t formatAfter;
    } rows[] = {
        {"doc.json", R"({"name":"doc","n":1})", ASYNCHTTP_FORMAT_JSON},
        {"doc.yml", R"({"name":"yml","list":[1]})", ASYNCHTTP_FORMAT_YAML},
        {"plain?type=text/plain", "", ASYNCHTTP_FORMAT_AUTO},
        {"doc.json?type=text/plain", R"({"name":"doc","n":1})", ASYNCHTTP_FORMAT_JSON},
        {"plain-yaml?type=text/x-yaml", "", ASYNCHTTP_FORMAT_AUTO},
    };
    WriteText(folder_->Path() / "plain-yaml", "kind: yaml by type\n");
    // This fills in the last row, so the index has to follow if rows are added or reordered above
    // it.
    rows[4].json = R"({"kind":"yaml by type"})";
    for (const Row &row : rows) {
        // Without this reset the format that doc.json leaves behind would still be set when
        // doc.yml is fetched.
        AsyncHTTP_SetFormat(&fetch_, ASYNCHTTP_FORMAT_AUTO);
        EXPECT_EQ(Fetch(Url(row.path)), std::make_pair(0, 0)) << row.path;
        EXPECT_EQ(Compact(AsyncHTTP_GetResult(&fetch_)), row.json) << row.path;
        EXPECT_EQ(fetch_.format, row.formatAfter) << row.path;
        EXPECT_TRUE(fetch_.finished);
    }
}

TEST_F(AsyncHTTPTest, DigestByLengthAndCaseIgnored) {
    const std::string body = ReadText(folder_->Path() / "doc.json");
    // SHA-256 gives 64 hex digits, and that length is all that tells SetDigest which algorithm is
    // meant, since no name is passed. The upper case shows that the comparison ignores case.
    std::string upper = Hash_ComputeHex(Hash_GetInterfaceByName("sha256"), body.data(), body.size());
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // One digit too many, 65 in all, is still accepted by SetDigest and only fails the fetch, with
    // 979. The three digits of "abc" further down are refused at once.
    struct Row {
        std::string digest;
        int32_t code;
    } rows[] = {{upper, 0}, {upper + "0", 979}, {std::string(64, '0'), 979}};
    for (const Row &row : rows) {
        ASSERT_TRUE(AsyncHTTP_SetDigest(&fetch_, row.digest.c_str()));
        EXPECT_EQ(Fetch(Url("doc.json")).first, row.code) << row.digest;
    }
    EXPECT_FALSE(AsyncHTTP_SetDigest(&fetch_, "abc")) << "no algorithm has one and a half bytes";
}

TEST_F(AsyncHTTPTest, SignedDocumentsAndIncludesUnderTheParentsTrust) {
    CertStoreInterface *store = HmacStore();
    // A signed body fails without a store even when no signature was asked for, as there is no key
    // to check it with. The requirement only matters for unsigned bodies: doc.json loads without
    // it and gives 987 with it. It also passes down to includes, which is why signed-a.json has to
    // be signed as well.
    struct Row {
        const char *path;
        bool withStore;
        bool requireSignature;
        int32_t code;
        const char *json;
    } rows[] = {
        {"signed.json", true, true, 0, R"({"top":1,"a":"signed"})"},
        {"signed.json", false, true, 987, ""},
        {"signed.json", false, false, 987, ""},
        {"doc.json", true, true, 987, ""},
        {"doc.json", true, false, 0, R"({"name":"doc","n":1})"},
        // An unsigned include of a signed document is refused when signatures are required.
        {"signed-plain-include.json", true, true, 987, ""},
        // A body of no document kind cannot carry the signature asked for; it is refused, not read as empty.
        {"plain?type=text/plain", true, true, 987, ""},
        {"plain?type=text/plain", true, false, 0, ""},
    };
    for (const Row &row : rows) {
        // A fresh fetch for each row: in the automatic format a run keeps the reader the previous one chose.
        AsyncHTTP_Destroy(&fetch_);
        AsyncHTTP_Create(&fetch_);
        AsyncHTTP_SetFormat(&fetch_, ASYNCHTTP_FORMAT_AUTO);
        AsyncHTTP_SetCertStore(&fetch_, row.withStore ? store : nullptr);
        EXPECT_EQ(Fetch(Url(row.path), row.requireSignature).first, row.code) << row.path << " " << row.withStore;
        EXPECT_EQ(Compact(AsyncHTTP_GetResult(&fetch_)), row.json) << row.path;
    }
    CertStoreInterface_Release(&store);
}

// A required signature is checked whatever reader the Content-Type, the extension or the owner's format would choose:
// a server that names an unsigned document YAML or XML gets the same refusal as for unsigned JSON, a signed document
// loads under any of those names, and only a checked digest stands in for the signature.
TEST_F(AsyncHTTPTest, ARequiredSignatureIsCheckedWhateverTheDocumentIsCalled) {
    CertStoreInterface *store = HmacStore();
    const std::string yaml = ReadText(folder_->Path() / "unsigned-yaml");
    const std::string yamlDigest = Hash_ComputeHex(Hash_GetInterfaceByName("sha256"), yaml.data(), yaml.size());
    // PINNED gives the fetch the digest of the file's bytes. TEXT_ONLY gives it the same digest
    // but takes the algorithm away again, so the text is there and nothing compares it.
    enum Digest { NONE, PINNED, TEXT_ONLY };
    // The second error number is checked because 987 alone also stands for a body that cannot be
    // parsed, as with broken.json. JsonError_DecodeSignature shows that the signature was the
    // reason.
    struct Row {
        const char *path;
        int32_t format;
        Digest digest;
        int32_t code;
        int32_t extra;
        const char *json;
    } rows[] = {
        {"unsigned-yaml?type=text/x-yaml", ASYNCHTTP_FORMAT_AUTO, NONE, 987, JsonError_DecodeSignature, ""},
        {"unsigned-yaml?type=TEXT/VND.YAML", ASYNCHTTP_FORMAT_AUTO, NONE, 987, JsonError_DecodeSignature, ""},
        {"unsigned-xml?type=application/xml", ASYNCHTTP_FORMAT_AUTO, NONE, 987, JsonError_DecodeSignature, ""},
        {"doc.yml", ASYNCHTTP_FORMAT_AUTO, NONE, 987, JsonError_DecodeSignature, ""},
        {"unsigned-yaml", ASYNCHTTP_FORMAT_YAML, NONE, 987, JsonError_DecodeSignature, ""},
        {"unsigned-xml", ASYNCHTTP_FORMAT_XML, NONE, 987, JsonError_DecodeSignature, ""},
        {"signed.json?type=text/x-yaml", ASYNCHTTP_FORMAT_AUTO, NONE, 0, 0, R"({"top":1,"a":"signed"})"},
        {"signed.json?type=application/xml", ASYNCHTTP_FORMAT_AUTO, NONE, 0, 0, R"({"top":1,"a":"signed"})"},
        {"signed.yaml?type=text/x-yaml", ASYNCHTTP_FORMAT_AUTO, NONE, 0, 0, R"({"kind":"signed behind a yaml name"})"},
        {"signed.json", ASYNCHTTP_FORMAT_XML, NONE, 0, 0, R"({"top":1,"a":"signed"})"},
        // The digest pins the bytes, so the body is read as what it is; a digest text that is never checked does not.
        {"unsigned-yaml?type=text/x-yaml", ASYNCHTTP_FORMAT_AUTO, PINNED, 0, 0, R"({"kind":"unsigned yaml"})"},
        {"unsigned-yaml?type=text/x-yaml", ASYNCHTTP_FORMAT_AUTO, TEXT_ONLY, 987, JsonError_DecodeSignature, ""},
    };
    for (const Row &row : rows) {
        // One fetch serves all rows, so format, store and digest are set anew each time; otherwise
        // a format left by an extension or a digest from a row before would decide the next
        // result.
        AsyncHTTP_SetFormat(&fetch_, row.format);
        AsyncHTTP_SetCertStore(&fetch_, store);
        ASSERT_TRUE(AsyncHTTP_SetDigest(&fetch_, row.digest == NONE ? "" : yamlDigest.c_str()));
        // This has to come after SetDigest, which picks an algorithm from the length of the text
        // and would undo an earlier removal.
        if (row.digest == TEXT_ONLY)
            AsyncHTTP_SetDigestAlgorithm(&fetch_, nullptr);
        EXPECT_EQ(Fetch(Url(row.path), true), std::make_pair(row.code, row.extra)) << row.path << " " << row.format;
        EXPECT_EQ(Compact(AsyncHTTP_GetResult(&fetch_)), row.json) << row.path << " " << row.format;
    }
    CertStoreInterface_Release(&store);
}

TEST_F(AsyncHTTPTest, IncludesMergeOrFailTheDocument) {
    // A child's failure becomes the parent's: missing.json turns failing.json into a 404 although
    // a.json loads. An include that loads but holds a list, like list.json, has no members to
    // merge and does no harm.
    struct Row {
        const char *path;
        int32_t code;
        const char *json;
    } rows[] = {
        {"parent.json", 0, "a=1\nb=2\nown=1\nshared=a\n"},
        {"failing.json", 404, ""},
        {"otherscheme.json", 963, ""},
        {"self.json", 963, ""},
        {"oddinclude.json", 963, ""},
        {"broken.json", 987, ""},
        {"listinclude.json", 0, "own=1\n"},
        {"deep.json", 963, ""},
    };
    for (const Row &row : rows) {
        // The fetch is reused, so the failing rows also show that the members merged for
        // parent.json do not linger as the result of a later run.
        EXPECT_EQ(Fetch(Url(row.path)).first, row.code) << row.path;
        EXPECT_EQ(Members(Dictionary_UnwrapContainer(AsyncHTTP_GetResult(&fetch_))), row.json) << row.path;
    }
}

TEST_F(AsyncHTTPTest, RetryCallbackDecides) {
    RetryLog log;
    // The callback stays registered for the three fetches below, and log must outlive them because
    // the fetch keeps using its address.
    AsyncHTTP_AddRetryCallback(&fetch_, &log, OnRetry);
    EXPECT_EQ(Fetch(Url("missing.json")).first, 404);
    EXPECT_EQ(log.calls, 1);
    EXPECT_EQ(log.phase, ASYNCHTTP_PHASE_FETCH);
    // With the log's first answer the failure counts as one to be retried: it is counted, the
    // callback's time is taken over and the fetch is not finished, even though it is no longer
    // busy.
    EXPECT_EQ(fetch_.errorCount, 1);
    EXPECT_DOUBLE_EQ(fetch_.resumeTime, 1e9);
    EXPECT_FALSE(fetch_.finished);
    // A start by hand does not wait for the planned time of 1e9. Its success clears the count,
    // sets the time back and finishes the fetch.
    EXPECT_EQ(Fetch(Url("doc.json")).first, 0);
    EXPECT_EQ(fetch_.errorCount, 0);
    EXPECT_LT(fetch_.resumeTime, 1e9);
    EXPECT_TRUE(fetch_.finished);
    // Giving up ends the fetch for good: it is finished with a count of 0, yet the error remains
    // and GetStatus still reports 404.
    log.answer = ASYNCHTTP_RETRY_GIVE_UP;
    EXPECT_EQ(Fetch(Url("missing.json")).first, 404);
    EXPECT_TRUE(fetch_.finished);
    EXPECT_EQ(fetch_.errorCount, 0);
    Dictionary *status = Dictionary_Create();
    AsyncHTTP_GetStatus(&fetch_, status);
    int64_t code = 0;
    Dictionary_GetInt64ByKey(status, "errorCode", &code);
    EXPECT_EQ(code, 404);
    Dictionary_Release(&status);
}

TEST_F(AsyncHTTPTest, SaveWritesBodyOrDocumentWithinTheLimit) {
    const std::string body = ReadText(folder_->Path() / "doc.json");
    // With the request kept, the file is the received body byte for byte; without it, the document
    // is written out anew, so only a member name is looked for. The body {"name":"doc","n":1} has
    // 20 characters: a limit of 5 stops the save with 959, and 0 sets no limit.
    struct Row {
        bool keepRequest;
        int32_t maxSize;
        int32_t code;
        bool savedBody;
    } rows[] = {{true, 0, 0, true}, {false, 0, 0, false}, {true, 5, 959, false}, {false, 5, 959, false}};
    int n = 0;
    for (const Row &row : rows) {
        AsyncHTTP_SetKeepRequest(&fetch_, row.keepRequest);
        // The limit from the row before is lifted for the fetch, so that a 959 can only come from
        // the save.
        AsyncHTTP_SetMaxSize(&fetch_, 0);
        // A save leaves the digest of what it wrote in the fetch. It must not be held against the
        // next body, which may differ from a document written out anew.
        AsyncHTTP_SetDigest(&fetch_, "");
        ASSERT_EQ(Fetch(Url("doc.json")).first, 0);
        AsyncHTTP_SetMaxSize(&fetch_, row.maxSize);
        // Set only after the fetch, this makes the save compute a digest, which is compared below
        // with one taken from the written file.
        AsyncHTTP_SetDigestAlgorithm(&fetch_, "sha256");
        const std::filesystem::path out = folder_->Path() / ("saved" + std::to_string(n++) + ".json");
        ASSERT_TRUE(AsyncHTTP_SaveToFile(&fetch_, out.c_str()));
        ASSERT_TRUE(PumpUntil([&] { return !AsyncHTTP_IsBusy(&fetch_); }));
        int32_t code = -1;
        int32_t extra = -1;
        AsyncHTTP_GetError(&fetch_, &code, &extra);
        EXPECT_EQ(code, row.code);
        EXPECT_EQ(fetch_.saved, row.code == 0);
        if (row.code != 0)
            continue;
        const std::string written = ReadText(out);
        if (row.savedBody)
            EXPECT_EQ(written, body);
        else
            EXPECT_NE(written.find("\"name\""), std::string::npos) << written;
        EXPECT_EQ(fetch_.digest, Hash_ComputeHex(Hash_GetInterfaceByName("sha256"), written.data(), written.size()));
    }
    // The last row left saved false, and no pump runs before the next check, so the flag must
    // already be set when this call returns.
    ASSERT_TRUE(AsyncHTTP_SaveToFile(&fetch_, ""));
    EXPECT_TRUE(fetch_.saved);
}

TEST_F(AsyncHTTPTest, StartWhileBusyIsRefused) {
    // No pump runs between the two starts, so the first is still under way at the second. The
    // result at the end has to be doc.json's, which shows that the refused start did not replace
    // the URL.
    ASSERT_TRUE(AsyncHTTP_Start(&fetch_, Url("doc.json").c_str(), false));
    EXPECT_FALSE(AsyncHTTP_Start(&fetch_, Url("doc.yml").c_str(), false));
    ASSERT_TRUE(PumpUntil([&] { return !AsyncHTTP_IsBusy(&fetch_); }));
    EXPECT_TRUE(AsyncHTTP_Succeeded(&fetch_));
    EXPECT_EQ(Compact(AsyncHTTP_GetResult(&fetch_)), R"({"name":"doc","n":1})");
}

} // namespace
