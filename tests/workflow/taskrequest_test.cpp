// tsan
// A task's document decisions and fetches: which URLs need a verified signature, signed and plain JSON under that
// decision, arguments read as Dictionaries and applied to web requests, and fetches with their retries and teardown,
// on a fake fetcher and over the web pool against tools/repo_server.py.
#include "workflow/taskrequest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/asyncfile.h"
#include "core/eventqueue.h"
#include "crypto/authenticate.h"
#include "crypto/certstorei.h"
#include "crypto/certstorejwks.h"
#include "net/webget.h"
#include "net/webpool.h"
#include "net/webrequest.h"
#include "support/fakeclock.h"
#include "support/serverlog.h"
#include "support/serverprocess.h"
#include "support/testutil.h"
#include "support/webpooltest.h"
#include "workflow/taskfixture.h"
#include "workflow/workflowservices.h"

namespace {

using tasktest::TaskFixture;

// Signed with a key no store of the test trusts; payload {"iss": "xjq-test", "sub": "catalog", "exp": 4102444800}.
constexpr const char *kToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpc3MiOiJ4anEtdGVzdCIsInN1YiI6ImNhdGFsb2ciLCJleHAiOjQxMDI0NDQ4MDB9."
    "WPRQH_VX57XpNHMuCCvsohuheeixWW-W-g8VJNIXxlA";

class TaskRequestTest : public TaskFixture {
protected:
    void SetUp() override {
        TaskFixture::SetUp();
        WorkflowApp_SetMacro("contentUrl", "https://content.example/app/");
    }
    // A loose task that records its errors (recording runs from its start).
    Task *MakeStarted(const char *argsJson) {
        Task *task = MakeLoose(argsJson);
        Task_Start(task);
        return task;
    }
    void TearDown() override {
        Authenticate_SetEnabled(true);
        TaskFixture::TearDown();
    }
};

TEST_F(TaskRequestTest, AuthenticationFollowsTheUrlTheArgumentsAndTheGlobalSwitch) {
    struct Row {
        const char *args;
        const char *url;
        bool enabled;
        bool expected;
    } rows[] = {
        {"{}", "http://host/doc.json", true, true},
        {"{}", "https://host/doc.json", true, false},
        {"{}", "", true, true},
        {"{}", "HTTPS://CONTENT.EXAMPLE/APP/DataStore/x.json", true, true},
        {"{}", "https://content.example/app/pages/x.json", true, false},
        {"{}", "http://content.example/app/pages/x.json", true, true},
        // Another server's spelling never passes for the content server's.
        {"{}", "https://content.example.evil.test/app/pages/x.json", true, false},
        {"{}", "http://content.example:443/app/pages/x.json", true, true},
        {"{}", "https://content.example/appdatastore/x.json", true, false},
        {"{}", "https://content.ex%61mple/app/datastore/x.json", true, true},
        {R"({"authenticate": "false"})", "http://host/doc.json", true, false},
        {R"({"authenticate": "true"})", "https://host/doc.json", true, true},
        {R"({"authenticate": "maybe"})", "https://host/doc.json", true, false},
        {R"({"authenticate": "false", "store": "app"})", "http://host/doc.json", true, true},
        {R"({"store": "app"})", "http://host/doc.json", false, false},
        {"{}", "http://host/doc.json", false, false},
    };
    for (const Row &row : rows) {
        Authenticate_SetEnabled(row.enabled);
        Task *task = MakeLoose(row.args);
        EXPECT_EQ(Task_NeedsAuthentication(task, row.url), row.expected) << row.args << " " << row.url;
    }
    // A plain-http content server written without its trailing '/': only its own pages go without authentication,
    // not a host whose name merely begins with its name.
    Authenticate_SetEnabled(true);
    WorkflowApp_SetMacro("contentUrl", "http://content.example");
    for (const auto &[url, expected] : {std::pair{"http://content.example/pages/x.json", false},
                                        std::pair{"http://content.example.evil.test/pages/x.json", true},
                                        std::pair{"http://content.example/datastore/x.json", true}})
        EXPECT_EQ(Task_NeedsAuthentication(MakeLoose("{}"), url), expected) << url;
}

TEST_F(TaskRequestTest, SignedJsonIsCheckedOnlyWhenTheTaskAuthenticates) {
    struct Row {
        const char *args;
        const char *text;
        bool parsed;
        const char *error; // the error id recorded, or "" for none
        const char *subject;
    } rows[] = {
        // Not authenticated: a JWS gives its payload unchecked, plain JSON is read as JSON.
        {R"({"url": "https://host/doc"})", kToken, true, "", "catalog"},
        {R"({"url": "https://host/doc"})", R"({"sub": "plain"})", true, "", "plain"},
        {R"({"url": "https://host/doc"})", "{broken", false, "Json_Error_", ""},
        // Authenticated: plain JSON is no signed document, and nothing here trusts the token's key.
        {R"({"url": "http://host/doc"})", R"({"sub": "plain"})", false, "Json_Error_DecodeSignature", ""},
        {R"({"url": "http://host/doc"})", kToken, false, "Json_Error_Authenticate", ""},
    };
    for (const Row &row : rows) {
        Task *task = MakeStarted(row.args);
        Dictionary *document = Dictionary_Create();
        const std::string text = row.text;
        EXPECT_EQ(Task_ParseSignedJson(task, text.c_str(), text.size(), document), row.parsed) << row.text;
        const std::string error = Task_GetErrorCount(task) > 0 ? Task_GetError(task, 0) : "";
        EXPECT_EQ(error.rfind(row.error, 0), 0u) << row.text << " gave " << error;
        EXPECT_EQ(row.error[0] == '\0', error.empty()) << row.text;
        const char *subject = nullptr;
        Dictionary_GetStringByKey(Dictionary_Unwrap(document), "sub", &subject);
        EXPECT_STREQ(subject != nullptr ? subject : "", row.subject) << row.text;
        Dictionary_Release(&document);
    }
}

// The workflow documents of tests/data/workflow/fetch/ (tools/genwfdocs.py).
std::string FetchFixture(const char *name) {
    return xjqtest::ReadText(std::filesystem::path(XJQ_TEST_DATA_DIR) / "workflow" / "fetch" / name);
}

// "trusted" holds the key set with the public key that signed the fixtures; no other name is known.
CertStoreInterface *FindTrustedStore(std::string_view name) {
    if (name != "trusted")
        return nullptr;
    Dictionary *keys =
        tasktest::ParseJson(xjqtest::ReadText(std::filesystem::path(XJQ_TEST_DATA_DIR) / "jws" / "jwks.json").c_str());
    CertStoreJWKS *store = CertStoreJWKS_Create();
    CertStoreJWKS_SetKeys(store, keys);
    Dictionary_Release(&keys);
    CertStoreInterface *face = CertStoreJWKS_GetInterface(store);
    CertStoreJWKS_Release(&store);
    return face;
}

TEST_F(TaskRequestTest, SignedWorkflowDocumentsVerifyAgainstATrustingStore) {
    const WorkflowSignatureServices services{FindTrustedStore, nullptr};
    WorkflowApp_SetSignatureServices(&services);
    struct Row {
        const char *args;
        const char *file;
        const char *error; // "" when the document is read
    } rows[] = {
        {R"({"url": "http://host/doc", "store": "trusted"})", "doc.jws", ""},
        {R"({"url": "http://host/doc", "store": "trusted"})", "forged.jws", "Json_Error_Authenticate"},
        {R"({"url": "http://host/doc", "store": "trusted"})", "doc.json", "Json_Error_DecodeSignature"},
        {R"({"url": "http://host/doc", "store": "unknown"})", "doc.jws", "Json_Error_Authenticate"},
        // Not authenticated: the forged payload is read as it stands, as any unsigned document would be.
        {R"({"url": "https://host/doc"})", "forged.jws", ""},
    };
    for (const Row &row : rows) {
        Task *task = MakeStarted(row.args);
        const std::string text = FetchFixture(row.file);
        Dictionary *document = Dictionary_Create();
        EXPECT_EQ(Task_ParseSignedJson(task, text.data(), text.size(), document), row.error[0] == '\0')
            << row.args << " " << row.file;
        EXPECT_EQ(Task_GetErrorCount(task) > 0 ? Task_GetError(task, 0) : "", std::string(row.error)) << row.file;
        const char *type = nullptr;
        EXPECT_EQ(Dictionary_GetStringByPath(Dictionary_Unwrap(document), "load.type", &type), row.error[0] == '\0')
            << row.file;
        Dictionary_Release(&document);
    }
    WorkflowApp_SetSignatureServices(nullptr);
}

TEST_F(TaskRequestTest, ArgumentsReadAsDictionariesByTheirForm) {
    Task *task = MakeStarted(R"({"url": "https://host/doc", "object": {"a": 1}, "list": ["x", "y"],
                              "text": "{\"b\": \"two\"}", "macro": "{\"c\": \"{suffix}\"}", "bad": "{nope"})");
    Dictionary_SetStringByKey(Task_GetMacros(task), "suffix", "expanded");
    Dictionary *target = tasktest::ParseJson(R"({"a": 0, "kept": true})");
    Dictionary *into = Dictionary_Unwrap(target);
    EXPECT_TRUE(Task_GetArgDictionary(task, "object", into));
    EXPECT_TRUE(Task_GetArgDictionary(task, "text", into));
    EXPECT_TRUE(Task_GetArgDictionary(task, "macro", into));
    EXPECT_EQ(xjqtest::DescribeDictionary(into), R"(a:F1,kept:Btrue,b:S"two",c:S"expanded")");
    EXPECT_FALSE(Task_GetArgDictionary(task, "missing", into));
    EXPECT_FALSE(Task_GetArgDictionary(task, "bad", into));
    EXPECT_TRUE(Task_HasError(task, nullptr));
    EXPECT_EQ(std::string(Task_GetError(task, 0)).rfind("Json_Error_", 0), 0u);
    Dictionary *listed = Dictionary_Create();
    EXPECT_TRUE(Task_GetArgDictionary(task, "list", listed));
    EXPECT_EQ(xjqtest::DescribeDictionary(listed), R"(L[S"x",S"y"])");
    Dictionary_Release(&listed);
    Dictionary_Release(&target);
}

TEST_F(TaskRequestTest, DumpedArgumentsNeverShowHeaderOrCookieValues) {
    Task *task = MakeLoose(R"({"url": "https://host/doc", "headers": {"Authorization": "Bearer secret-token"},
                              "cookies": {"session": "secret-cookie"}})");
    workflow->log.clear();
    EXPECT_TRUE(Task_DumpArgs(task));
    EXPECT_EQ(workflow->CountLog("secret-"), 0u);
    EXPECT_EQ(workflow->CountLog("Authorization"), 1u);
    EXPECT_EQ(workflow->CountLog("session"), 1u);
    EXPECT_EQ(workflow->CountLog("https://host/doc"), 1u);
    // The task's own arguments keep their values.
    Dictionary *headers = nullptr;
    ASSERT_TRUE(Dictionary_GetDictionaryByKey(Task_GetArgs(task), "headers", &headers));
    EXPECT_EQ(xjqtest::DescribeDictionary(headers), R"(Authorization:S"Bearer secret-token")");
}

TEST_F(TaskRequestTest, ArgumentsConfigureTheWebRequest) {
    struct Row {
        const char *args;
        bool verbose;
        const char *expected; // log level, timeout, proxy, gzip, resume, body limit, headers, cookies
    } rows[] = {
        {"{}", false, "-2 0 1 1 0 0 | "},
        {R"({"timeout": "30.9", "allowProxy": "false", "allowGzip": "no", "allowResume": "yes",
             "limitBodySize": 4096})",
         true, "2147483647 30 0 0 1 4096 | "},
        // Words that do not parse leave the request as it was.
        {R"({"timeout": "soon", "allowProxy": "maybe", "limitBodySize": "big"})", false, "-2 0 1 1 0 0 | "},
        {R"({"headers": {"X-Token": "{token}", "X-Plain": "a", "X-List": ["skipped"]},
             "cookies": {"session": "{token}", "n": 7}})",
         true, "7 0 1 1 0 0 |X-Token: T0k3n|X-Plain: a| session=T0k3n@ n=7@"},
    };
    for (const Row &row : rows) {
        Task *task = MakeLoose(row.args);
        Task_SetVerbose(task, row.verbose);
        Dictionary_SetStringByKey(Task_GetMacros(task), "token", "T0k3n");
        WebRequest *request = nullptr;
        WebRequest_DefaultCreate(&request, "task", nullptr, nullptr);
        ASSERT_NE(request, nullptr);
        Task_ConfigureWebRequest(task, request);
        std::string got = std::to_string(request->log.Level) + " " + std::to_string(request->options.timeout) + " " +
                          std::to_string(request->options.allowProxy) + " " +
                          std::to_string(request->options.allowGzip) + " " +
                          std::to_string(WebRequest_GetAllowResume(request)) + " " +
                          std::to_string(request->options.limitBodySize) + " |";
        for (const char *name : {"X-Token", "X-Plain", "X-List"}) {
            const std::string value = WebRequest_GetRequestHeader(request, name);
            if (!value.empty())
                got += std::string(name) + ": " + value + "|";
        }
        got += " ";
        for (const WebRequestCookie &cookie : request->options.cookies)
            got += cookie.name + "=" + cookie.value + "@" + cookie.domain +
                   (&cookie != &request->options.cookies.back() ? " " : "");
        EXPECT_EQ(got, row.expected) << row.args;
        WebRequest_Delete(request, 1);
    }
}

// A task's header and cookie values come from macros (a file, a previous task, a server): one that would end its line
// or its cookie is refused by the request, and the others are set.
TEST_F(TaskRequestTest, HeaderAndCookieValuesThatWouldAddALineAreRefused) {
    for (const char *bad :
         {"1\r\nX-Injected: yes", "1\nX-Injected: yes", "1\rX-Injected: yes", "1; injected=yes", "1, injected=yes"}) {
        Task *task = MakeLoose(R"({"headers": {"X-Bad": "{bad}", "X-Good": "g"},
                                   "cookies": {"bad": "{bad}", "good": "g"}})");
        Dictionary_SetStringByKey(Task_GetMacros(task), "bad", bad);
        WebRequest *request = nullptr;
        WebRequest_DefaultCreate(&request, "task", nullptr, nullptr);
        ASSERT_NE(request, nullptr);
        Task_ConfigureWebRequest(task, request);
        std::string lines;
        for (curl_slist *line = request->options.requestHeaders; line != nullptr; line = line->next)
            lines.append(line->data).append("|");
        const bool cookieBreak = std::string_view(bad).find_first_of(";,") != std::string_view::npos;
        EXPECT_EQ(lines.find("X-Injected"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("X-Bad: 1") != std::string::npos, cookieBreak) << lines; // a ';' ends no header line
        EXPECT_NE(lines.find("X-Good: g"), std::string::npos) << lines;
        // The task's cookies go to the host of the URL the task names.
        ASSERT_TRUE(WebRequest_SetUrl(request, "http://127.0.0.1:9/"));
        EXPECT_EQ(WebRequest_BuildCookieHeader(request).substr(0, 6), "good=g") << bad;
        WebRequest_Delete(request, 1);
    }
}

// ---- Fetches on a fake fetcher and a test clock
// ----------------------------------------------------------------------

struct FakeFetcher {
    std::vector<std::string> urls;
    TaskRequest *pending = nullptr;
    int32_t failWith = 0; // non-zero: every attempt fails at once with this code
    int cancelled = 0;
};

struct Delivery {
    std::string document;
    int32_t code;
};

class TaskFetchTest : public TaskRequestTest {
protected:
    void SetUp() override {
        TaskRequestTest::SetUp();
        const TaskFetcher fetcher{&fake, Start, Cancel};
        TaskRequest_SetFetcher(&fetcher);
    }
    void TearDown() override {
        TaskRequest_SetFetcher(nullptr);
        TaskRequestTest::TearDown();
    }
    static bool Start(void *user, TaskRequest *request, const char *url, bool, int32_t, int32_t *code, int32_t *) {
        FakeFetcher *fake = static_cast<FakeFetcher *>(user);
        fake->urls.emplace_back(url);
        fake->pending = fake->failWith == 0 ? request : nullptr;
        *code = fake->failWith;
        return fake->failWith == 0;
    }
    static void Cancel(void *user, TaskRequest *request) {
        FakeFetcher *fake = static_cast<FakeFetcher *>(user);
        EXPECT_EQ(fake->pending, request);
        fake->pending = nullptr;
        ++fake->cancelled;
    }
    // Runs a few pumps: a result is delivered at the pump after the attempt ended.
    static void Step() {
        for (int i = 0; i < 3; ++i)
            NotificationCenter_Pump();
    }
    static void Deliver(Task *, void *user, Dictionary *document, int32_t code, int32_t) {
        static_cast<std::vector<Delivery> *>(user)->push_back(
            {document != nullptr ? xjqtest::DescribeDictionary(document) : "-", code});
    }
    xjqtest::FakeClock clock_{100};
    FakeFetcher fake;
    std::vector<Delivery> delivered;
};

TEST_F(TaskFetchTest, FailuresAreRetriedAfter15_30And60SecondsThenTheLastErrorIsDelivered) {
    Task *task = MakeStarted("{}");
    fake.failWith = 983;
    ASSERT_TRUE(Task_HttpGet(task, "http://host/doc.json", &delivered, Deliver));
    Step();
    EXPECT_EQ(fake.urls.size(), 1u);
    for (double wait : {15.0, 30.0, 60.0}) {
        clock_.Advance(wait - 1);
        Step();
        EXPECT_EQ(fake.urls.size(), static_cast<size_t>(wait == 15 ? 1 : wait == 30 ? 2 : 3)) << "early at " << wait;
        clock_.Advance(1);
        Step();
    }
    ASSERT_EQ(fake.urls.size(), 4u);
    EXPECT_EQ(fake.urls[3], "http://host/doc.json");
    EXPECT_EQ(workflow->CountLog("Waiting for retry 15.00s (1/3)"), 1u);
    EXPECT_EQ(workflow->CountLog("Waiting for retry 30.00s (2/3)"), 1u);
    EXPECT_EQ(workflow->CountLog("Waiting for retry 60.00s (3/3)"), 1u);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].code, 983);
    // Each attempt clears the errors of the one before: the last attempt's error is what stays.
    EXPECT_EQ(Task_GetErrorCount(task), 1);
    clock_.Advance(1000);
    Step();
    EXPECT_EQ(fake.urls.size(), 4u);
}

TEST_F(TaskFetchTest, AFileUrlIsTriedOnceAndOnlyTheNewerOfTwoFetchesCallsBack) {
    Task *task = MakeStarted("{}");
    fake.failWith = 983;
    ASSERT_TRUE(Task_HttpGet(task, "file:///nonexistent/doc.json", &delivered, Deliver));
    Step();
    clock_.Advance(1000);
    Step();
    EXPECT_EQ(fake.urls.size(), 1u);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(workflow->CountLog("Waiting for retry"), 0u);

    delivered.clear();
    fake.failWith = 0;
    std::vector<Delivery> first;
    ASSERT_TRUE(Task_HttpGetJson(task, "http://host/first.json", &first, Deliver));
    ASSERT_TRUE(Task_HttpGetJson(task, "http://host/second.json", &delivered, Deliver));
    Step();
    ASSERT_EQ(fake.urls.back(), "http://host/second.json");
    Dictionary *document = tasktest::ParseJson(R"({"ok": true})");
    TaskRequest_FinishAttempt(fake.pending, Dictionary_Unwrap(document), 0, 0);
    Dictionary_Release(&document);
    Step();
    EXPECT_TRUE(first.empty());
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].code, 0);
    EXPECT_EQ(delivered[0].document, "ok:Btrue");
    EXPECT_EQ(Task_GetErrorCount(task), 0);
}

TEST_F(TaskFetchTest, ATaskReleasedWithItsFetchPendingTakesTheFetchAlong) {
    // Released while an attempt runs, or while a failed attempt waits for its retry: the fetch is cancelled or
    // dropped, and later pumps and clock steps touch nothing of the freed task. Only a task that had completed
    // already tells the callback that its fetch was aborted.
    struct Row {
        int32_t failWith;
        bool completed;
        int cancelled;
        const char *delivered;
    } rows[] = {
        {0, false, 1, ""},
        {983, false, 0, ""},
        {0, true, 1, "956"},
    };
    for (const Row &row : rows) {
        fake.failWith = row.failWith;
        fake.cancelled = 0;
        delivered.clear();
        Task *task = Task_Create();
        Task_SetLogSink(task, workflow.get(), tasktest::CollectLine);
        Task_Start(task);
        if (row.completed) {
            Task_Complete(task, nullptr);
            Pump();
        }
        ASSERT_TRUE(Task_HttpGet(task, "http://host/doc.json", &delivered, Deliver));
        Step();
        ASSERT_EQ(fake.pending != nullptr, row.failWith == 0);
        Task_Release(&task);
        EXPECT_EQ(fake.cancelled, row.cancelled);
        EXPECT_EQ(fake.pending, nullptr);
        clock_.Advance(1000);
        Step();
        std::string codes;
        for (const Delivery &delivery : delivered)
            codes += std::to_string(delivery.code);
        EXPECT_EQ(codes, row.delivered) << row.failWith << " " << row.completed;
    }
}

TEST_F(TaskFetchTest, ACallbackMayDropTheLastReferenceOfItsTask) {
    for (int32_t failWith : {0, 983}) {
        fake.failWith = failWith;
        Task *task = Task_Create();
        Task_Start(task);
        ASSERT_TRUE(
            Task_HttpGet(task, "file:///doc.json", task, [](Task *, void *user, Dictionary *, int32_t, int32_t) {
                Task *owned = static_cast<Task *>(user);
                Task_Release(&owned);
            }));
        Step();
        if (fake.pending != nullptr)
            TaskRequest_FinishAttempt(fake.pending, nullptr, 0, 0);
        Step();
        EXPECT_EQ(fake.pending != nullptr, failWith == 0);
        fake.pending = nullptr;
    }
}

// ---- Fetches over the web pool against tools/repo_server.py ------------------------------------------------------

class TaskWebFetchTest : public TaskRequestTest {
protected:
    void SetUp() override {
        TaskRequestTest::SetUp();
        AsyncFile_Initialize();
        WebGet_Init();
        for (const char *name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        setenv("GSETTINGS_BACKEND", "memory", 1);
        folder = xjqtest::MakeTempFolder("taskfetch");
        const std::filesystem::path fixtures = std::filesystem::path(XJQ_TEST_DATA_DIR) / "workflow" / "fetch";
        std::filesystem::create_directories(folder / "root");
        for (const char *name : {"doc.json", "doc.yaml", "doc.jws", "forged.jws"})
            std::filesystem::copy_file(fixtures / name, folder / "root" / name);
        // The first three answers for fail.json are 503, then it is served.
        xjqtest::WriteText(folder / "rules.json", R"([{"path": "/fail.json", "count": 3, "status": 503},
                                                     {"path": "/down.json", "status": 503},
                                                     {"path": "/slow.json", "delay": 1.5}])");
        std::filesystem::copy_file(fixtures / "doc.json", folder / "root" / "fail.json");
        std::filesystem::copy_file(fixtures / "doc.json", folder / "root" / "slow.json");
        const std::string script =
            (std::filesystem::path(XJQ_TEST_DATA_DIR) / ".." / ".." / "tools" / "repo_server.py").string();
        served = xjqtest::ServerLog(folder / "log.jsonl");
        std::vector<std::string> command{
            "python3", script, (folder / "root").string(), "--rules", (folder / "rules.json").string(), "--idle", "60"};
        served.AddOptions(&command);
        server = std::make_unique<xjqtest::ServerProcess>(command);
        ASSERT_GT(server->port(), 0);
        const WorkflowSignatureServices services{FindTrustedStore, nullptr};
        WorkflowApp_SetSignatureServices(&services);
    }
    void TearDown() override {
        // The fetches go with their tasks before the pool stops.
        for (Task *&task : tasks)
            Task_Release(&task);
        tasks.clear();
        WebPool::Shutdown(WebPool_Get());
        EventQueue_Flush(nullptr);
        server.reset();
        WebGet_Shutdown();
        AsyncFile_Shutdown();
        WorkflowApp_SetSignatureServices(nullptr);
        std::filesystem::remove_all(folder);
        TaskRequestTest::TearDown();
    }
    std::string Url(const char *path) const { return "http://127.0.0.1:" + std::to_string(server->port()) + path; }
    // Runs the main loop until the deliveries reach the count (bounded). Two seconds pass at each round with no
    // transfer under way, so that waits of a minute pass within a few hundred rounds while every transfer's silence
    // is measured in real time.
    bool RunUntilDelivered(const std::vector<Delivery> &deliveries, size_t count = 1) {
        for (int round = 0; round < 20000 && deliveries.size() < count; ++round) {
            NotificationCenter_Pump();
            EventQueue_Flush(nullptr);
            usleep(500);
            if (xjqtest::WebPoolIsIdle())
                clock_.Advance(2);
        }
        return deliveries.size() >= count;
    }
    // The paths the server was asked for, in order.
    std::vector<std::string> RequestedPaths() const {
        std::vector<std::string> paths;
        for (const xjqtest::ServedRequest &request : served.Answered())
            paths.push_back(request.path);
        return paths;
    }
    static void Deliver(Task *, void *user, Dictionary *document, int32_t code, int32_t) {
        static_cast<std::vector<Delivery> *>(user)->push_back(
            {document != nullptr ? xjqtest::DescribeDictionary(Dictionary_Unwrap(document)) : "-", code});
    }

    xjqtest::FakeClock clock_{0, xjqtest::FakeClock::Motion::FollowSystem};
    std::filesystem::path folder;
    std::unique_ptr<xjqtest::ServerProcess> server;
    xjqtest::ServerLog served;
    std::vector<Delivery> delivered;
};

TEST_F(TaskWebFetchTest, FailedAnswersAreRetriedAfter15_30And60SecondsThenTheFourthErrorIsDelivered) {
    Task *task = MakeStarted(R"({"authenticate": "false"})");
    ASSERT_TRUE(Task_HttpGet(task, Url("/down.json"), &delivered, Deliver));
    ASSERT_TRUE(RunUntilDelivered(delivered));
    EXPECT_EQ(delivered[0].code, 503);
    EXPECT_EQ(RequestedPaths(), std::vector<std::string>(4, "/down.json"));
    EXPECT_EQ(workflow->CountLog("Waiting for retry 15.00s (1/3)"), 1u);
    EXPECT_EQ(workflow->CountLog("Waiting for retry 30.00s (2/3)"), 1u);
    EXPECT_EQ(workflow->CountLog("Waiting for retry 60.00s (3/3)"), 1u);
    EXPECT_EQ(workflow->CountLog("Waiting for retry"), 3u);
    EXPECT_TRUE(Task_HasError(task, nullptr));

    // Three failures and then an answer: the document arrives and no error of the failed attempts stays.
    Task *late = MakeStarted(R"({"authenticate": "false"})");
    std::vector<Delivery> lateDelivered;
    ASSERT_TRUE(Task_HttpGet(late, Url("/fail.json"), &lateDelivered, Deliver));
    ASSERT_TRUE(RunUntilDelivered(lateDelivered));
    EXPECT_EQ(lateDelivered[0].code, 0);
    EXPECT_NE(lateDelivered[0].document.find("TestPass"), std::string::npos) << lateDelivered[0].document;
    EXPECT_EQ(Task_GetErrorCount(late), 0);
}

TEST_F(TaskWebFetchTest, AFileUrlIsTriedOnceAndOnlyTheSecondOfTwoFetchesCallsBack) {
    Task *task = MakeStarted(R"({"authenticate": "false"})");
    const std::string missing = "file://" + (folder / "missing.json").string();
    ASSERT_TRUE(Task_HttpGet(task, missing, &delivered, Deliver));
    ASSERT_TRUE(RunUntilDelivered(delivered));
    EXPECT_NE(delivered[0].code, 0);
    EXPECT_EQ(workflow->CountLog("Waiting for retry"), 0u);

    std::vector<Delivery> first;
    std::vector<Delivery> second;
    ASSERT_TRUE(Task_HttpGet(task, Url("/doc.json"), &first, Deliver));
    ASSERT_TRUE(Task_HttpGet(task, Url("/doc.yaml"), &second, Deliver));
    ASSERT_TRUE(RunUntilDelivered(second));
    for (int round = 0; round < 50; ++round) {
        NotificationCenter_Pump();
        EventQueue_Flush(nullptr);
    }
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second[0].code, 0);
    EXPECT_NE(second[0].document.find("TestPass"), std::string::npos) << second[0].document;
    // The replaced fetch never went out.
    EXPECT_EQ(RequestedPaths(), std::vector<std::string>{"/doc.yaml"});
}

TEST_F(TaskWebFetchTest, SignedDocumentsAreAcceptedOrRefusedByTheTasksMode) {
    struct Row {
        const char *args;
        const char *path;
        const char *error; // the first error id recorded, "" when the document arrives
    } rows[] = {
        // Not authenticated: a JWS gives its payload unchecked, plain JSON is read as it is.
        {R"({"authenticate": "false"})", "/doc.jws", ""},
        {R"({"authenticate": "false"})", "/forged.jws", ""},
        {R"({"authenticate": "false"})", "/doc.json", ""},
        // Authenticated (an "http" URL, or a named store): only a JWS that a trusted key signed passes.
        {R"({"url": "http://host/doc"})", "/doc.json", "Json_Error_DecodeSignature"},
        {R"({"store": "trusted"})", "/doc.json", "Json_Error_DecodeSignature"},
        {R"({"store": "trusted"})", "/forged.jws", "Json_Error_Authenticate"},
        {R"({"store": "unknown"})", "/doc.jws", "Json_Error_Authenticate"},
        {R"({"store": "trusted"})", "/doc.jws", ""},
    };
    for (const Row &row : rows) {
        Task *task = MakeStarted(row.args);
        std::vector<Delivery> got;
        ASSERT_TRUE(Task_HttpGetJson(task, Url(row.path), &got, Deliver));
        ASSERT_TRUE(RunUntilDelivered(got)) << row.args << " " << row.path;
        const bool accepted = row.error[0] == '\0';
        EXPECT_EQ(got[0].code == 0, accepted) << row.args << " " << row.path << " gave " << got[0].code;
        EXPECT_EQ(Task_GetErrorCount(task) > 0 ? Task_GetError(task, 0) : "", std::string(row.error))
            << row.args << " " << row.path;
        EXPECT_EQ(got[0].document.find("TestPass") != std::string::npos, accepted)
            << row.path << ": " << got[0].document;
    }
}

TEST_F(TaskWebFetchTest, ATaskReleasedWhileItsTransferRunsHearsNothingOfIt) {
    Task *task = Task_Create();
    Task_SetLogSink(task, workflow.get(), tasktest::CollectLine);
    Task_Start(task);
    ASSERT_TRUE(Task_HttpGet(task, Url("/slow.json"), &delivered, Deliver));
    // Released once the server has read the request (its answer is delayed): a request not yet on the wire would
    // be dropped with the task and never reach the server.
    for (int round = 0; round < 40000 && served.Arrived().empty(); ++round) {
        NotificationCenter_Pump();
        EventQueue_Flush(nullptr);
        usleep(500);
    }
    ASSERT_FALSE(served.Arrived().empty());
    Task_Release(&task);
    // The answer arrives after the release and goes nowhere.
    xjqtest::Eventually([&] {
        NotificationCenter_Pump();
        EventQueue_Flush(nullptr);
        return !RequestedPaths().empty();
    });
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(RequestedPaths(), std::vector<std::string>{"/slow.json"});
}

TEST_F(TaskWebFetchTest, AVerboseTaskLogsItsTransferButNeverItsHeadersOrCookies) {
    Task *task = MakeStarted(R"({"authenticate": "false", "verbose": true,
                                 "headers": {"Authorization": "Bearer s3cr3t-t0ken"}, "cookies": {"sid": "c00kie-value"}})");
    Task_SetVerbose(task, true);
    const std::string console = xjqtest::ConsoleLog([&] {
        ASSERT_TRUE(Task_HttpGet(task, Url("/doc.json"), &delivered, Deliver));
        ASSERT_TRUE(RunUntilDelivered(delivered));
    });
    EXPECT_EQ(delivered[0].code, 0);
    EXPECT_NE(console.find("Header Response Begin"), std::string::npos) << console;
    EXPECT_EQ(console.find("s3cr3t"), std::string::npos) << console;
    EXPECT_EQ(console.find("c00kie"), std::string::npos) << console;
}

} // namespace
