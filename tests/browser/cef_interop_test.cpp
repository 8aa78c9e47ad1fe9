// tsan
// The CEF back end's resource handlers on the fake engine runtime, driven from its IO thread as the engine does:
// the page bridge's requests answered through the interop layer on the main thread, and the content origin's skin
// files and in-memory bodies.
#include "browser/cef/cefinterop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "browser/cef/cefrender.h"
#include "browser/cef/cefruntime.h"
#include "browser/cef/cefwebbrowser.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "crypto/authenticate.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"
#include "skin/skininterop.h"
#include "skin/skinwindow.h"
#include "support/centertest.h"
#include "support/fakecefharness.h"
#include "support/fakeskinwindows.h"
#include "support/scopedvariable.h"
#include "support/skinfixtures.h"
#include "support/testutil.h"
#include "tests/plugins/fakecef.h"
#include "workflow/workflowapp.h"

namespace fs = std::filesystem;

namespace {

// No trailing slash, so the tests append a path such as "/big.js" or "/instances/" directly.
constexpr const char *kContent = "https://content.test";
const std::string kPseudo = std::string("https://") + CEF_INTEROP_HOST;

using xjqtest::TestObject;

// Backs DataStoreJson, a plain function with no captures, so the test can compare the answered
// body with the very text it set here.
std::string gDataStore;
std::string DataStoreJson() {
    return gDataStore;
}

// A stand-in for the request router: bridge requests to the interop handler, the rest to the skin store.
cef_resource_handler_t *Route(cef_scheme_handler_factory_t *, cef_browser_t *browser, cef_frame_t *frame,
                              const cef_string_t *, cef_request_t *request) {
    // Under the CEF C API's rules a callee owns a reference to each object argument it is passed,
    // so browser and frame, unused here, are still released.
    CefRef_Release(browser);
    CefRef_Release(frame);
    const std::string url = CefString_TakeUserFree(request->get_url(request));
    cef_resource_handler_t *handler = url.rfind(kPseudo, 0) == 0 || url.find("/instances/") != std::string::npos
                                          ? CefInteropHandler_Create(url.c_str(), request)
                                          : CefSkinResource_Create(url.c_str(), request);
    // Released after the create calls, which are still handed the request; url is a string of its
    // own and doesn't depend on it.
    CefRef_Release(request);
    // A null handler is passed on as it is; the engine then treats the request as not taken, which
    // the tests see as handled being false.
    return handler;
}
// The factory is a static object, so its counting functions do nothing: release returns 0, meaning
// not the last reference, and the last function returns 1, meaning a reference is still held.
cef_scheme_handler_factory_t gFactory = {
    {sizeof(cef_scheme_handler_factory_t), [](cef_base_ref_counted_t *) {}, [](cef_base_ref_counted_t *) { return 0; },
     [](cef_base_ref_counted_t *) { return 0; }, [](cef_base_ref_counted_t *) { return 1; }},
    Route,
};

class CefInteropTest : public ::testing::Test, public xjqtest::FakeCefHarness {
protected:
    void Start(const char *commandLine) {
        StartServices(commandLine, true);
        // Test.Object's methods answer a long text.
        TestObject::Register(std::string(300, 'p'));
        // A fatal failure inside StartEngine returns from StartEngine alone; the macro makes Start
        // return as well, before it uses the engine's function table.
        ASSERT_NO_FATAL_FAILURE(StartEngine());
        CefString https("https");
        // With a null domain the factory gets the https requests of every host, so both kContent
        // and kPseudo arrive at Route.
        CefApi_Get()->cef_register_scheme_handler_factory(https.Get(), nullptr, &gFactory);
        // Builds 3000 characters, the digits 0 to 9 repeated, so a lost, doubled or misplaced
        // piece of the body shows up in a comparison.
        big_.clear();
        for (int i = 0; i < 3000; ++i)
            big_ += std::to_string(i % 10);
        dir_ = xjqtest::MakeSkinStore("cefskin", {{"app.json", "{}"}, {"big.js", big_}});
        ASSERT_FALSE(dir_.empty());
    }
    // The engine stops first because its IO thread answers from the app callbacks and the skin
    // store that are cleared next. The folder goes last, once the store is unloaded.
    void TearDown() override {
        StopEngine();
        SkinHandler_SetApp(SkinHandlerApp{});
        SkinFile_UnloadStore();
        StopServices();
        fs::remove_all(dir_);
    }
    // Creates the object through the interop layer directly, with no window. A failure is recorded
    // but doesn't stop the test, and the id may then be empty.
    std::string NewObject() {
        std::string id;
        EXPECT_TRUE(Interop_NewInstance("Test.Object", &id, nullptr, nullptr, nullptr));
        return id;
    }

    fs::path dir_;
    std::string big_;
};

TEST_F(CefInteropTest, HasInvokeAndReleaseInBothForms) {
    Start("prog");
    const std::string id = NewObject();
    struct Row {
        const char *method;
        std::string url;
        const char *body;
        int status;
    };
    // The rows share one object and depend on their order: it is found in both address forms, the
    // first DELETE releases it, and from then on the same id gives 404 to DELETE and HEAD alike.
    const Row rows[] = {
        {"HEAD", kPseudo + "/?a=" + id + "&b=&c=", nullptr, 204},
        {"HEAD", std::string(kContent) + "/instances/" + id + "?x=1", nullptr, 204},
        {"HEAD", kPseudo + "/?a=nosuch&b=&c=", nullptr, 404},
        {"DELETE", std::string(kContent) + "/instances/" + id, nullptr, 204},
        {"DELETE", kPseudo + "/?a=" + id + "&b=&c=", nullptr, 404},
        {"HEAD", kPseudo + "/?a=" + id + "&b=&c=", nullptr, 404},
    };
    for (const Row &row : rows) {
        const FakeCefResponse answer = fakecef_request(row.method, row.url.c_str(), row.body);
        EXPECT_TRUE(answer.handled) << row.method << " " << row.url;
        EXPECT_EQ(answer.status, row.status) << row.method << " " << row.url;
        // The header is expected on the 404 answers too, not just on the successful ones.
        EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), "*");
        EXPECT_TRUE(answer.body.empty());
    }
    // The count is read after this sweep, and is 1 although two DELETE requests named the object,
    // since the second one found nothing.
    Interop_RemoveReleased();
    EXPECT_EQ(TestObject::released, 1);

    const std::string other = NewObject();
    // The last argument is the read buffer's size. The reply is 16 characters of JSON, the 300 of
    // text and 2 to close, 318 in all, so 64 at a time takes at least five reads.
    const FakeCefResponse invoked =
        fakecef_request("POST", (kPseudo + "/?a=" + other).c_str(), R"({"method": "ping"})", 64);
    EXPECT_EQ(invoked.status, 200);
    EXPECT_EQ(invoked.mime, "application/json");
    EXPECT_EQ(invoked.body, R"({"returnValue":")" + std::string(300, 'p') + R"("})");
    EXPECT_GT(invoked.reads, 4) << "a reply longer than the read buffer arrives over several reads";
    const FakeCefResponse rest =
        fakecef_request("POST", (std::string(kContent) + "/instances/" + other).c_str(), R"({"method": "ping"})");
    EXPECT_EQ(rest.status, 200);
}

TEST_F(CefInteropTest, CreateForAnOpenWindowAnswersTheIdOverSeveralReads) {
    Start("prog");
    xjqtest::WriteText(dir_ / "skin" / "Main.json", R"({"title": "main"})");
    SkinApp_SetWindowOps(&xjqtest::kFakeSkinWindowOps);
    SkinApp_Init();
    ASSERT_TRUE(SkinApp_LoadAppConfig(WorkflowApp_GetConfig()));
    // Takes out the routing by window for this test; it is global state, so the end of the test
    // puts SkinWindow_InteropRoute back.
    InteropBridge_SetOwnerCallback(nullptr);
    const std::string window = SkinApp_LoadWindowConfig("Main.json");
    ASSERT_FALSE(window.empty());
    // 36 characters, longer than the 32 of the id checked further down, so the answer may be a
    // shortened form of it.
    const std::string wanted = "0123456789abcdef0123456789abcdef0123";
    const FakeCefResponse created =
        fakecef_request("GET", (kPseudo + "/?a=" + window + "&b=Test.Object&c=" + wanted).c_str(), nullptr, 8);
    EXPECT_EQ(created.status, 201);
    EXPECT_EQ(created.mime, "text/plain");
    EXPECT_EQ(created.Header("Access-Control-Allow-Origin"), "*");
    ASSERT_GT(created.body.size(), 8u);
    // Asks whether wanted starts with the answered id, not whether they are equal. An id of 32
    // characters read 8 at a time gives the four reads expected next.
    EXPECT_EQ(wanted.rfind(created.body, 0), 0u) << created.body;
    EXPECT_GE(created.reads, 4);
    // The answered id must name a live object, and one created through the pseudo host must be
    // found through the content origin as well.
    EXPECT_EQ(fakecef_request("HEAD", (std::string(kContent) + "/instances/" + created.body).c_str(), nullptr).status,
              204);
    const FakeCefResponse posted =
        fakecef_request("POST", (std::string(kContent) + "/instances/").c_str(),
                        (R"({"typename": "Test.Object", "window": ")" + window + R"("})").c_str());
    EXPECT_EQ(posted.status, 201);
    EXPECT_EQ(posted.body.size(), 32u);
    // The interop layer is taken down while the app still exists, then started again at the end so
    // that TearDown finds it running, as Start left it.
    Interop_Uninit();
    SkinApp_Shutdown();
    SkinApp_SetWindowOps(nullptr);
    InteropBridge_SetOwnerCallback(SkinWindow_InteropRoute);
    Interop_Init();
}

TEST_F(CefInteropTest, RequestsThatGetNoHandlerOrFail) {
    Start("prog");
    const std::string id = NewObject();
    const std::string pseudo = kPseudo + "/?a=" + id;
    const std::string content = std::string(kContent) + "/instances/";
    struct Row {
        const char *method;
        std::string url;
        const char *body;
        // The number of pieces the body is sent in. The ping that succeeds elsewhere in one piece
        // is refused here when sent in two.
        int elements;
        bool handled;
    };
    const Row rows[] = {
        {"PUT", pseudo, nullptr, 1, false},
        {"OPTIONS", pseudo, nullptr, 1, false},
        {"POST", pseudo, R"({"method": "ping"})", 2, false},
        {"POST", pseudo, nullptr, 1, false},
        {"POST", content, R"({"typename": "Test.Object"})", 1, false},
        {"POST", content, "not json", 1, false},
        {"POST", pseudo, "not json", 1, false},
        {"POST", content, R"({"typename": "Test.Object", "window": "nosuchwindow"})", 1, false},
        {"GET", content + "?b=Test.Object", nullptr, 1, false},
        {"GET", kPseudo + "/?a=nosuchwindow&b=Test.Object&c=", nullptr, 1, false},
    };
    for (const Row &row : rows) {
        const FakeCefResponse answer = fakecef_request(row.method, row.url.c_str(), row.body, 4096, row.elements);
        // A null body is replaced by an empty text because streaming a null character pointer is
        // not allowed.
        EXPECT_EQ(answer.handled, row.handled) << row.method << " " << row.url << " " << (row.body ? row.body : "");
    }
    EXPECT_EQ(TestObject::released, 0);
}

TEST_F(CefInteropTest, ReleaseFromTheIoThreadRunsOnTheMainThread) {
    Start("prog");
    const std::string id = NewObject();
    // A default id equals that of no running thread, so the final comparison can't pass on a value
    // left by an earlier release.
    TestObject::releaseThread = std::thread::id();
    EXPECT_EQ(fakecef_request("HEAD", (kPseudo + "/?a=" + id).c_str(), nullptr).status, 204);
    // Each request costs one posted task: the count is 1 after the HEAD and 2 after the DELETE.
    EXPECT_EQ(fakecef_count("post_task_ui"), 1) << "the IO thread handed the question to the main thread";
    const FakeCefResponse answer = fakecef_request("DELETE", (kPseudo + "/?a=" + id).c_str(), nullptr);
    EXPECT_EQ(answer.status, 204);
    EXPECT_EQ(fakecef_count("post_task_ui"), 2);
    Interop_RemoveReleased();
    EXPECT_EQ(TestObject::released, 1);
    EXPECT_EQ(TestObject::releaseThread, std::this_thread::get_id());
}

TEST_F(CefInteropTest, SkinFilesAndBodies) {
    Start("prog");
    const std::string url = std::string(kContent) + "/big.js";
    // 3000 characters through a buffer of 1000 need at least three reads.
    const FakeCefResponse file = fakecef_request("GET", url.c_str(), nullptr, 1000);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, big_);
    EXPECT_GE(file.reads, 3);
    EXPECT_EQ(file.Header("Server"), "Rara-Zuv (0.84)");
    // Without a development server on the command line, skin files carry no such header, unlike
    // the bridge's answers.
    EXPECT_EQ(file.Header("Access-Control-Allow-Origin"), "");
    EXPECT_FALSE(file.mime.empty());

    const FakeCefResponse head = fakecef_request("HEAD", url.c_str(), nullptr);
    EXPECT_EQ(head.status, file.status);
    EXPECT_EQ(head.mime, file.mime);
    // Every header alike but "Expires", which is the time of the answer.
    auto timeless = [](std::vector<std::pair<std::string, std::string>> headers) {
        // Works on the lambda's own copy, so the headers of both answers stay whole for later
        // checks.
        std::erase_if(headers, [](const auto &header) { return header.first == "Expires"; });
        return headers;
    };
    EXPECT_EQ(timeless(head.headers), timeless(file.headers));
    EXPECT_FALSE(head.Header("Last-Modified").empty());

    const FakeCefResponse missing = fakecef_request("GET", (std::string(kContent) + "/nosuch.js").c_str(), nullptr);
    // A missing file is still taken by a handler, which answers 404, whereas the PUT below gets no
    // handler.
    EXPECT_TRUE(missing.handled);
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.body.empty());

    EXPECT_FALSE(fakecef_request("PUT", url.c_str(), nullptr).handled);

    // 12 characters, 5000 and 2 make 5014, so a buffer of 700 needs eight reads, above the bound
    // of 7 checked below.
    gDataStore = "{\"claims\": \"" + std::string(5000, 'c') + "\"}";
    SkinHandlerApp app;
    app.dataStoreJson = DataStoreJson;
    // TearDown replaces this with an empty SkinHandlerApp, so the callback doesn't reach the next
    // test.
    SkinHandler_SetApp(app);
    const FakeCefResponse store = fakecef_request("GET", (std::string(kContent) + "/datastore").c_str(), nullptr, 700);
    EXPECT_EQ(store.status, 200);
    EXPECT_EQ(store.body, gDataStore);
    EXPECT_GE(store.reads, 7);
}

TEST_F(CefInteropTest, ScriptedRequestsAreJournaled) {
    Start("prog");
    const fs::path script = dir_ / "script.json";
    const fs::path journal = dir_ / "journal.jsonl";
    // The script's addresses are relative; the journal shows them resolved against the origin of
    // the page loaded below.
    xjqtest::WriteText(script, R"([{"request": {"url": "/big.js"}},
        {"request": {"url": "/instances/", "method": "POST", "body": "{\"typename\": \"No.Such\", \"window\": \"{window}\"}"}},
        {"close": true}])");
    xjqtest::ScopedVariable scriptVariable("XJQ_FAKECEF_SCRIPT", script.c_str());
    xjqtest::ScopedVariable journalVariable("XJQ_FAKECEF_JOURNAL", journal.c_str());
    CefString blank("about:blank");
    cef_window_info_t info{};
    cef_browser_settings_t settings{};
    cef_browser_t *browser =
        CefApi_Get()->cef_browser_host_create_browser_sync(&info, nullptr, blank.Get(), &settings, nullptr, nullptr);
    // The browser and the frame are separate references: the holder gives up the frame's at the
    // end of the scope, while the browser's is released by hand.
    CefHeld<cef_frame_t> frame(browser->get_main_frame(browser));
    CefString start(std::string(kContent) + "/index.html?window=W1");
    frame->load_url(frame.get(), start.Get());
    // The quit is requested before the loop is entered, yet the journal must still show the script
    // carried through to its close.
    CEFWebBrowser_QuitLoop();
    CEFWebBrowser_RunLoop();
    CefRef_Release(browser);
    // sha256sum prints 64 hexadecimal digits before the file name, and those alone are kept.
    const std::string digest = xjqtest::CommandOutput("sha256sum " + (dir_ / "skin" / "big.js").string()).substr(0, 64);
    const std::string text = xjqtest::ReadText(journal);
    EXPECT_NE(text.find(R"({"call": "create_browser", "url": "about:blank"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"call": "response", "url": "https://content.test/big.js", "status": 200, "sha256": ")" +
                        digest + "\"}"),
              std::string::npos)
        << text;
    // Status 0 stands for a request that got no answer, here because of the type or window it
    // names; the match stops before the digest.
    EXPECT_NE(text.find(R"({"call": "response", "url": "https://content.test/instances/", "status": 0, )"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"({"call": "close"})"), std::string::npos) << text;
}

TEST_F(CefInteropTest, DevelopmentServerOriginIsAllowed) {
    Authenticate_SetEnabled(false);
    Start("prog --devserver=http://127.0.0.1:5173/");
    const FakeCefResponse file = fakecef_request("GET", (std::string(kContent) + "/big.js").c_str(), nullptr);
    EXPECT_EQ(file.status, 200);
    // The allowed origin is the server's address without the trailing slash given on the command
    // line.
    EXPECT_EQ(file.Header("Access-Control-Allow-Origin"), "http://127.0.0.1:5173");
}

} // namespace
