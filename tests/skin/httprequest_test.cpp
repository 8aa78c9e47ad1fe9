// XJQ.HttpRequest against a python3 server on loopback: downloads dated by Last-Modified, the If-Modified-Since cache,
// a server without Last-Modified, 401 refused, cancelled and answered, abort, the header and body readers, the Range
// text before sending, a move that fails, and a request for the skin's own content served from the store.
#include "skin/httprequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/asyncfile.h"
#include "core/base64.h"
#include "core/file.h"
#include "net/challenge.h"
#include "net/webget.h"
#include "net/webpool.h"
#include "net/webrequest.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinobjecttest.h"
#include "support/centertest.h"
#include "support/redirecttargets.h"
#include "support/serverprocess.h"
#include "support/testpaths.h"
#include "support/testutil.h"

namespace fs = std::filesystem;
using namespace xjqtest;
using skintest::CallMethod;
using skintest::NotificationRecorder;

namespace {

// A whole number of seconds is exact in a double, so the tests can compare a file's time with it
// for equality.
constexpr double kServerTime = 1445412480; // Wed, 21 Oct 2015 07:28:00 GMT

// The python server and the folder it serves are shared by the whole suite. The network layer, the
// request object and its recorder are made anew for each test, so no request state passes from one
// test to the next.
class HttpRequestTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A proxy set in the environment could take the loopback requests away from the test's
        // server, so both spellings are removed.
        for (const char *name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            unsetenv(name);
        // The memory backend keeps GSettings away from the settings stored for the user who runs
        // the tests.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        served_ = new TempFolder("httprequestpeer");
        // 70000 bytes and "end" make 70003, the file position the download test expects.
        WriteText(*served_ / "data.bin", std::string(70000, 'd') + "end");
        server_ = new ServerProcess({"python3", (fs::path(XJQ_TEST_DATA_DIR) / "httprequest" / "server.py").string(),
                                     served_->Path().string()});
    }
    static void TearDownTestSuite() {
        // The server goes before the folder it serves.
        delete server_;
        delete served_;
    }
    void SetUp() override {
        StartNotificationCenter();
        ASSERT_TRUE(AsyncFile_Initialize());
        ASSERT_TRUE(WebGet_Init());
        // Without a port the server did not come up, and no URL of the tests would lead anywhere.
        ASSERT_GT(server_->port(), 0);
        object_ = HttpRequest_Create();
        ASSERT_NE(object_, nullptr);
        recorder_ = new NotificationRecorder("HttpRequest", HttpRequest_GetInstanceId(object_),
                                             {"Start", "HeaderDone", "Complete"});
    }
    void TearDown() override {
        // Takes down in reverse: the recorder before the object it listens to, the object before
        // the pool and the network layer, and the notification center last. The pool is only
        // peeked at, so a test that never made one does not create it here.
        delete recorder_;
        HttpRequest_Release(&object_);
        if (WebPool *pool = WebPool_Peek())
            WebPool::Shutdown(pool);
        PumpMainThread();
        SkinApp_Shutdown();
        WebGet_Shutdown();
        AsyncFile_Shutdown();
        StopNotificationCenter();
    }
    std::string Url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    }
    std::string Call(const char *method, const std::string &arguments = {}) {
        return CallMethod(HttpRequest_Dispatch, object_, method, arguments);
    }
    // Adds the quotes of a JSON string but escapes nothing, so it suits only values without
    // quotes, backslashes or control characters, such as the paths, URLs and Base64 text used
    // here.
    static std::string Text(const std::string &value) { return "\"" + value + "\""; }
    // Starts the request for the URL and waits for it; the last Complete line.
    std::string Fetch(const std::string &url) {
        // Old lines are dropped first, so the Complete returned at the end can only belong to this
        // request.
        recorder_->seen.clear();
        EXPECT_EQ(Call("setUrl", R"("url":)" + Text(url)), R"({"returnValue":true})");
        EXPECT_EQ(Call("start"), R"({"returnValue":true})");
        EXPECT_EQ(Call("waitForRequest"), R"({"returnValue":true})");
        EXPECT_TRUE(recorder_->WaitFor("Complete"));
        return Last("Complete");
    }
    std::string Last(const std::string &name) const {
        for (auto it = recorder_->seen.rbegin(); it != recorder_->seen.rend(); ++it)
            if (it->starts_with(name))
                return *it;
        return "<none>";
    }
    // Builds the line exactly as the recorder writes it: Complete(404, "Not Found", 0) gives
    // httpCode 404, the status text, and both error codes 0.
    static std::string Complete(int status, const char *text, int code, int codeEx = 0) {
        return "Complete httpCode:I" + std::to_string(status) + ",httpStatus:S\"" + text + "\",errorCode:I" +
               std::to_string(code) + ",errorCodeEx:I" + std::to_string(codeEx);
    }
    // Gives 0 when the time cannot be read, which matches none of the expected times.
    static double Modified(const fs::path &path) {
        double seconds = 0;
        File_GetModifiedTime(path.c_str(), &seconds);
        return seconds;
    }
    static inline TempFolder *served_ = nullptr;
    static inline ServerProcess *server_ = nullptr;
    TempFolder folder_{"httprequest"};
    HttpRequest *object_ = nullptr;
    NotificationRecorder *recorder_ = nullptr;
};

TEST_F(HttpRequestTest, DownloadsToAFileAndTheCacheKeepsIt) {
    const fs::path target = folder_ / "out" / "data.bin";
    fs::create_directories(target.parent_path());
    // The target exists beforehand, so the download has to replace its content, not merely create
    // the file.
    WriteText(target, "older content");
    EXPECT_EQ(Call("setFileName", R"("fileName":)" + Text(target.string())), R"({"returnValue":true})");
    EXPECT_EQ(Call("getPartialFileName"), R"({"returnValue":)" + Text(target.string() + ".partial") + "}");
    EXPECT_EQ(Fetch(Url("/file/data.bin")), Complete(200, "OK", 0));
    EXPECT_EQ(recorder_->seen.front(), "Start");
    EXPECT_EQ(ReadText(target), ReadText(*served_ / "data.bin"));
    EXPECT_EQ(Modified(target), kServerTime);
    EXPECT_FALSE(fs::exists(target.string() + ".partial"));
    EXPECT_EQ(Call("getFilePosition"), R"({"returnValue":70003})");

    // Unchanged on the server: 304, and the file keeps its bytes and its time.
    EXPECT_EQ(Call("setUseCache", R"("useCache":true)"), R"({"returnValue":true})");
    // Not Modified counts as a completed request without an error. The page tells it from a
    // download by the status alone.
    EXPECT_EQ(Fetch(Url("/file/data.bin")), Complete(304, "Not Modified", 0));
    EXPECT_EQ(ReadText(target), ReadText(*served_ / "data.bin"));
    EXPECT_EQ(Modified(target), kServerTime);

    // Without Last-Modified the file keeps the time of its writing.
    EXPECT_EQ(Fetch(Url("/nolm")), Complete(200, "OK", 0));
    EXPECT_EQ(ReadText(target), "no date");
    // A million seconds is about eleven and a half days, so a file dated by the present clock
    // passes easily and one that kept the server's date of 2015 does not.
    EXPECT_GT(Modified(target), kServerTime + 1e6);
}

TEST_F(HttpRequestTest, RedirectsLeadOnlyToTheWeb) {
    const fs::path secret = *served_ / "secret.txt";
    // This file lies on the local disk and is one of the inputs for the redirect targets. Its text
    // must never show up in the download.
    WriteText(secret, "secret contents");
    const fs::path target = folder_ / "got.bin";
    EXPECT_EQ(Call("setFileName", R"("fileName":)" + Text(target.string())), R"({"returnValue":true})");
    const std::string origin = Url("");
    for (const RedirectTarget &row : RedirectTargets(origin, "/body", secret)) {
        // Removed before each row, so a file left by an earlier redirect cannot pass for the
        // result of this one.
        fs::remove(target);
        // A row whose expected code is CURLE_OK must land and deliver the body. The others must
        // end with error 994, the row's own code in errorCodeEx, and no content in the target.
        const bool landed = row.codeEx == CURLE_OK;
        const std::string complete = Fetch(RedirectUrl(origin, row));
        EXPECT_TRUE(complete.ends_with(",errorCode:I" + std::to_string(landed ? 0 : 994) + ",errorCodeEx:I" +
                                       std::to_string(row.codeEx)))
            << row.location << ": " << complete;
        EXPECT_EQ(fs::exists(target) ? ReadText(target) : "", landed ? "0123456789" : "") << row.location;
    }
}

TEST_F(HttpRequestTest, AFailedMoveKeepsWhatWasThere) {
    // The target is a folder with content: the rename cannot replace it, and nothing of it is erased.
    const fs::path target = folder_ / "taken";
    fs::create_directories(target);
    WriteText(target / "keep.txt", "kept");
    Call("setFileName", R"("fileName":)" + Text(target.string()));
    const std::string complete = Fetch(Url("/file/data.bin"));
    // The transfer itself succeeded, hence status 200; the error comes from the move afterwards.
    // The extended code is left open by comparing only the start of the line.
    EXPECT_TRUE(complete.starts_with("Complete httpCode:I200,httpStatus:S\"OK\",errorCode:I994,")) << complete;
    EXPECT_EQ(ReadText(target / "keep.txt"), "kept");
    EXPECT_FALSE(fs::exists(target.string() + ".partial"));

    // An answer other than a body leaves an existing file alone.
    const fs::path file = folder_ / "file.txt";
    WriteText(file, "previous");
    Call("setFileName", R"("fileName":)" + Text(file.string()));
    // A 404 is an answer, not a transfer error, so errorCode stays 0, and its body must not
    // replace the file.
    EXPECT_EQ(Fetch(Url("/missing")), Complete(404, "Not Found", 0));
    EXPECT_EQ(ReadText(file), "previous");
}

TEST_F(HttpRequestTest, ABodyOverTheLimitIsKeptCutAndCleanupErasesTheFiles) {
    const fs::path target = folder_ / "limited.txt";
    Call("setFileName", R"("fileName":)" + Text(target.string()));
    // With a limit of 4, the body "0123456789" is cut to "0123". The cut part is still moved to
    // the target, and error 959 tells the page that it is incomplete.
    EXPECT_EQ(Call("setLimitBodySize", R"("limitBodySize":4)"), R"({"returnValue":true})");
    EXPECT_EQ(Call("getLimitBodySize"), R"({"returnValue":4})");
    const std::string complete = Fetch(Url("/body"));
    EXPECT_TRUE(complete.starts_with("Complete httpCode:I200,httpStatus:S\"OK\",errorCode:I959,")) << complete;
    EXPECT_EQ(ReadText(target), "0123");
    EXPECT_EQ(Call("setCleanup", R"("cleanup":true)"), R"({"returnValue":true})");
    // The object is released within the test because that is when the cleanup erases the file. The
    // recorder must go first, and its pointer is cleared so that TearDown does not delete it
    // again.
    delete recorder_;
    recorder_ = nullptr;
    HttpRequest_Release(&object_);
    EXPECT_FALSE(fs::exists(target));
    // Gives TearDown an object to release, as after the other tests.
    object_ = HttpRequest_Create();
}

// Plays the part of the page in a login: it records a description of each challenge and, when an
// answer is set, fires it back at the target the challenge came with. With a null answer it only
// records.
struct ChallengeAnswer {
    std::vector<std::string> requests;
    Dictionary *answer = nullptr;
    static bool OnRequest(void *user, const char *, const char *, const char *target, Dictionary *info) {
        auto *self = static_cast<ChallengeAnswer *>(user);
        self->requests.push_back(DescribeDictionary(info));
        if (self->answer != nullptr)
            NotificationCenter_FireAfterDelay(CHALLENGE_SENDER, CHALLENGE_RESPONSE, target, 0, self->answer);
        return true;
    }
};

TEST_F(HttpRequestTest, AuthenticationRefusedCancelledAndAnswered) {
    ChallengeAnswer answer;
    // The observer gets the address of a local variable, so it has to be removed before the test
    // returns.
    NotificationCenter_AddObserver(CHALLENGE_SENDER, CHALLENGE_REQUEST, &answer, ChallengeAnswer::OnRequest);
    const std::string url = Url("/basic");
    EXPECT_EQ(Fetch(url), Complete(401, "Unauthorized", 972)) << "authentication is off by default";
    PumpMainThread();
    EXPECT_TRUE(answer.requests.empty());

    EXPECT_EQ(Call("setAllowAuthentication", R"("allowAuthentication":true)"), R"({"returnValue":true})");
    struct Row {
        const char *response;
        std::string complete;
    };
    // A cancelled login and a user name without a password both end as 401 with error 972, just as
    // when authentication is off. Only the complete answer reaches the page's content.
    const Row rows[] = {
        {R"({"filter":"webgetserver","cancel":true})", Complete(401, "Unauthorized", 972)},
        {R"({"filter":"webgetserver","username":"user"})", Complete(401, "Unauthorized", 972)},
        {R"({"filter":"webgetserver","username":"user","password":"secret"})", Complete(200, "OK", 0)},
    };
    for (const Row &row : rows) {
        answer.requests.clear();
        Dictionary *root = Dictionary_Create();
        Json json;
        Json_Init(&json, root, true);
        ASSERT_TRUE(Json_ParseText(&json, row.response));
        answer.answer = Dictionary_Unwrap(root);
        recorder_->seen.clear();
        Call("setUrl", R"("url":)" + Text(url));
        ASSERT_EQ(Call("start"), R"({"returnValue":true})");
        // Processes the request and pumps the notifications in turn, because the challenge and its
        // answer travel as notifications while the request waits for them.
        ASSERT_TRUE(PumpNotificationsUntil([&] {
            HttpRequest_Process(object_);
            return recorder_->Count("Complete") > 0;
        }));
        EXPECT_EQ(Last("Complete"), row.complete) << row.response;
        // One challenge for each request: an answer that does not help is not followed by a second
        // question.
        ASSERT_EQ(answer.requests.size(), 1u);
        EXPECT_NE(answer.requests[0].find("filter:S\"webgetserver\""), std::string::npos) << answer.requests[0];
        EXPECT_EQ(answer.requests[0].find("secret"), std::string::npos) << "no password travels with a request";
        // The answer was taken out of root, so the observer's pointer is cleared before root is
        // released.
        answer.answer = nullptr;
        Dictionary_Release(&root);
    }
    NotificationCenter_RemoveObserver(CHALLENGE_SENDER, CHALLENGE_REQUEST, &answer, ChallengeAnswer::OnRequest);
}

TEST_F(HttpRequestTest, AbortCompletesOnceAndMisuseAnswers400) {
    // A start without a URL is accepted as a call and reports the misuse through Complete, with
    // status 400 and no Start line.
    EXPECT_EQ(Call("start"), R"({"returnValue":true})");
    ASSERT_TRUE(recorder_->WaitFor("Complete"));
    EXPECT_EQ(recorder_->seen, std::vector<std::string>{Complete(400, "", 0)}) << "no URL";

    recorder_->seen.clear();
    Call("setUrl", R"("url":)" + Text(Url("/slow")));
    ASSERT_EQ(Call("start"), R"({"returnValue":true})");
    EXPECT_EQ(Call("start"), R"({"returnValue":true})") << "running already";
    // Waiting for the header makes sure that the abort meets a request in progress, not one that
    // has yet to connect.
    ASSERT_TRUE(PumpNotificationsUntil([&] {
        HttpRequest_Process(object_);
        return recorder_->Count("HeaderDone") > 0;
    }));
    EXPECT_EQ(Call("abort"), R"({"returnValue":true})");
    EXPECT_EQ(Call("abort"), R"({"returnValue":true})");
    // Keeps everything turning for 50 rounds after the abort, so that a surplus Complete from the
    // second abort would have time to appear.
    for (int i = 0; i < 50; ++i) {
        HttpRequest_Process(object_);
        NotificationCenter_Pump();
        EventQueue_Flush(nullptr);
    }
    EXPECT_EQ(recorder_->Count("Complete"), 2);
    // The refused second start adds its Complete right after the first start's Start line, at
    // index 1, and leaves the running request alone.
    EXPECT_EQ(recorder_->seen[1], Complete(400, "", 0)) << "the second start";
    // An aborted request reports status 0 and an empty text, although its header had already
    // arrived.
    EXPECT_EQ(Last("Complete"), Complete(0, "", 956));
    EXPECT_FALSE(HttpRequest_IsRunning(object_));
}

// A page's header value that would end its line is refused: the page hears false and nothing is set.
TEST_F(HttpRequestTest, HeaderValueWithALineBreakIsRefused) {
    // In these raw strings \r and \n are still JSON escapes, which the parser turns into real line
    // breaks. The rows try the pair and each character alone.
    for (const char *value : {R"(1\r\nX-Injected: yes)", R"(1\nX-Injected: yes)", R"(1\rX-Injected: yes)"}) {
        EXPECT_EQ(Call("setHeaderValue", std::string(R"("name":"X-A","value":")") + value + "\""),
                  R"({"returnValue":false})")
            << value;
        EXPECT_EQ(Call("getHeaderValue", R"("name":"X-A")"), R"({"returnValue":""})") << value;
    }
    EXPECT_EQ(Call("setHeaderValue", R"("name":"X-A","value":"a; b")"), R"({"returnValue":true})");
}

TEST_F(HttpRequestTest, HeaderAndBodyReaders) {
    // An end of 0 leaves the range open, so 100 and 0 give "bytes=100-". With both at 0 the fetch
    // below must bring the whole body of ten bytes.
    EXPECT_EQ(Call("setByteRange", R"("start":100,"end":0)"), R"({"returnValue":true})");
    EXPECT_EQ(Call("getHeaderValue", R"("name":"Range")"), R"({"returnValue":"bytes=100-"})");
    EXPECT_EQ(Call("setByteRange", R"("start":0,"end":0)"), R"({"returnValue":true})");
    EXPECT_EQ(Call("setHeaderValue", R"("name":"X-Test","value":"one")"), R"({"returnValue":true})");
    EXPECT_EQ(Call("getHeaderValue", R"("name":"X-Test")"), R"({"returnValue":"one"})");
    // A time-out of weeks is a time-out like any other: waiting on it stays within the wait's own second.
    EXPECT_EQ(Call("setTimeout", R"("timeout":3000000)"), R"({"returnValue":true})");

    EXPECT_EQ(Fetch(Url("/body")), Complete(200, "OK", 0));
    EXPECT_TRUE(Last("HeaderDone").starts_with("HeaderDone httpCode:I200,responseHeaders:S\"HTTP/1."))
        << Last("HeaderDone");
    EXPECT_EQ(Call("getHeaderValue", R"("name":"X-Test")"), R"({"returnValue":"one"})") << "as sent";
    EXPECT_EQ(Call("getResponseHeaderValue", R"("name":"content-length")"), R"({"returnValue":"10"})");
    EXPECT_EQ(Call("hasResponseHeader", R"("name":"Last-Modified")"), R"({"returnValue":false})");
    EXPECT_EQ(Call("getContentLength"), R"({"returnValue":10})");
    EXPECT_EQ(Call("getBodySize"), R"({"returnValue":10})");

    const std::string plain = Call("getResponseHeader");
    ASSERT_TRUE(plain.starts_with(R"({"returnValue":"HTTP/1.)")) << plain;
    // Asking for the size changes the next answer: getResponseHeader gave plain text before this
    // call and gives Base64 after it. The size is that of the decoded bytes.
    const std::string size = Call("getResponseHeaderSize");
    const std::string encoded = Call("getResponseHeader");
    // Cuts the value out of its JSON: the 16 characters up to and including the opening quote, and
    // the closing quote and brace, 18 in all.
    const std::string text = encoded.substr(16, encoded.size() - 18);
    const std::vector<uint8_t> decoded = Base64_Decode(text, false);
    EXPECT_EQ(size, R"({"returnValue":)" + std::to_string(decoded.size()) + "}");
    EXPECT_TRUE(std::string(decoded.begin(), decoded.end()).starts_with("HTTP/1."));

    struct Row {
        const char *arguments;
        std::string answer;
    };
    // The body has ten bytes. A length past the end is cut, so offset 8 gives "89"; an offset at
    // the end or below zero gives null; a length of zero or none at all fails the call.
    const Row rows[] = {
        {R"("offset":0,"length":4)", R"({"returnValue":)" + Text(Base64_Encode("0123")) + "}"},
        {R"("offset":8,"length":100)", R"({"returnValue":)" + Text(Base64_Encode("89")) + "}"},
        {R"("offset":10,"length":1)", R"({"returnValue":null})"},
        {R"("offset":-1,"length":1)", R"({"returnValue":null})"},
        {R"("offset":0,"length":0)", "failed"},
        {R"("offset":0)", "failed"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(Call("getBody", row.arguments), row.answer) << row.arguments;
    EXPECT_EQ(Call("getHttpStatus"), R"({"returnValue":"OK"})");
    // Post data arrives as Base64, so text outside that alphabet is refused, while "YWJj" stands
    // for "abc".
    EXPECT_EQ(Call("appendPostData", R"("postData":"!!!")"), "failed");
    EXPECT_EQ(Call("appendPostData", R"("postData":"YWJj")"), R"({"returnValue":true})");
}

TEST_F(HttpRequestTest, ContentOfTheSkinComesFromTheStore) {
    TempFolder store("httprequestskin");
    const std::string bytes = std::string(40000, 's') + "tail";
    WriteText(store / "page.bin", bytes);
    ASSERT_TRUE(SkinFile_LoadStore(store.Path().c_str()));
    const std::string content = SkinApp_GetContentUrl();
    EXPECT_EQ(Fetch(content + "page.bin"), Complete(200, "OK", 0));
    EXPECT_EQ(Call("getBodySize"), R"({"returnValue":40004})");
    // The body has 40004 bytes: offset 39998 leaves the last two of the 40000 letters and "tail",
    // which makes "sstail".
    EXPECT_EQ(Call("getBody", R"("offset":39998,"length":100)"),
              R"({"returnValue":)" + Text(Base64_Encode("sstail")) + "}");

    // To a file, dated by the store's Last-Modified.
    const fs::path target = folder_ / "page.bin";
    Call("setFileName", R"("fileName":)" + Text(target.string()));
    EXPECT_EQ(Fetch(content + "page.bin"), Complete(200, "OK", 0));
    EXPECT_EQ(ReadText(target), bytes);
    // Last-Modified carries whole seconds, so the fraction of the source file's time is dropped
    // before the comparison.
    EXPECT_EQ(Modified(target), static_cast<double>(static_cast<int64_t>(Modified(store / "page.bin"))));
    // A name the store does not hold ends as 404, and the file downloaded before keeps its
    // content.
    EXPECT_EQ(Fetch(content + "none.bin"), Complete(404, WebGet_GetStatusText(404), 0));
    EXPECT_EQ(ReadText(target), bytes);
    SkinFile_UnloadStore();
}

// The whole page path through skindriver: the class made by the skin's factory, calls from a file, waits on the
// instance's notifications, a download from the peer and a body from the store.
TEST_F(HttpRequestTest, SkindriverInvokesTheClass) {
    const fs::path target = folder_ / "driven.bin";
    const fs::path calls = folder_ / "calls.json";
    // The first request goes to a file. The empty file name then sends the second body back to
    // memory, where getBody can read it. Each waitFor holds the script until the request before it
    // is done.
    WriteText(calls, "[{\"method\":\"setUrl\",\"url\":" + Text(Url("/file/data.bin")) +
                         "},{\"method\":\"setFileName\",\"fileName\":" + Text(target.string()) +
                         "},{\"method\":\"start\"},{\"waitFor\":\"Complete\"},{\"method\":\"getHttpCode\"},"
                         "{\"method\":\"setFileName\",\"fileName\":\"\"},"
                         "{\"method\":\"setUrl\",\"url\":\"{contentUrl}index.html\"},{\"method\":\"start\"},"
                         "{\"waitFor\":\"Complete\"},{\"method\":\"getBody\",\"offset\":0,\"length\":1000000}]");
    const std::string tree = (fs::path(XJQ_TEST_DATA_DIR) / "skin" / "tree").string();
    // The error stream is dropped, so only the driver's answers and notifications are read as
    // lines.
    const std::string command = ToolPath("skindriver").string() + " --skin=" + tree +
                                " --invoke=XJQ.HttpRequest --call=" + calls.string() + " 2>/dev/null";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> lines;
    char buffer[1 << 16];
    std::string line;
    // A line longer than the buffer comes in several pieces, so pieces are joined until one ends
    // with a line break.
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
        line += buffer;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            lines.push_back(line);
            line.clear();
        }
    }
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(ReadText(target), ReadText(*served_ / "data.bin"));
    int completes = 0;
    for (const std::string &text : lines)
        completes += text.find(R"("notification":"Complete")") != std::string::npos;
    EXPECT_EQ(completes, 2);
    // The status of the download may stand anywhere among the lines, as notifications are printed
    // between the answers.
    EXPECT_NE(std::find(lines.begin(), lines.end(), R"({"returnValue":200})"), lines.end());
    ASSERT_FALSE(lines.empty());
    // getBody is the last call, so its answer is the last line. The length of 1000000 is only an
    // upper bound and is cut to the size of index.html.
    EXPECT_EQ(lines.back(), R"({"returnValue":)" + Text(Base64_Encode(ReadText(fs::path(tree) / "index.html"))) + "}");
}

} // namespace
