// tsan
// Request routing and authentication questions of the CEF back end on the fake engine runtime, driven from its IO
// thread as the engine does: which requests reach the skin store, the interop bridge or nobody, and how credential
// answers reach the engine's waiting callbacks.
#include "browser/cef/requestrouter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "browser/cef/authcredentials.h"
#include "browser/cef/cefrender.h"
#include "browser/cef/cefruntime.h"
#include "browser/cef/cefwebbrowser.h"
#include "browser/cef/headerfilter.h"
#include "browser/cef/resourceloader.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/notification.h"
#include "crypto/authenticate.h"
#include "net/challenge.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "support/centertest.h"
#include "support/fakecefharness.h"
#include "support/scopedvariable.h"
#include "support/testutil.h"
#include "tests/plugins/fakecef.h"
#include "workflow/workflowapp.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a running fake engine and a loaded skin store in its own temporary folder. Tests
// that need the routes register them themselves, because the configuration passed to the
// registration is part of what they check.
class CefRoutingTest : public ::testing::Test, public xjqtest::FakeCefHarness {
protected:
    void SetUp() override {
        StartServices("prog", true);
        ASSERT_NO_FATAL_FAILURE(StartEngine());
        dir_ = xjqtest::MakeTempFolder("cefrouting");
        fs::create_directories(dir_ / "skin");
        xjqtest::WriteText(dir_ / "skin" / "app.json", "{}");
        // A file with the same name as the bridge's path prefix, so a test can tell "instances" in
        // the store from "instances/..." on the bridge.
        xjqtest::WriteText(dir_ / "skin" / "instances", "a skin file");
        ASSERT_TRUE(SkinFile_LoadStore((dir_ / "skin").c_str()));
        content_ = SkinApp_GetContentUrl();
        ASSERT_FALSE(content_.empty());
        // The tests append relative paths directly, so the base has to end in a slash whether or
        // not the configured URL does.
        if (content_.back() != '/')
            content_ += '/';
    }
    // Routes and waiting credential questions both hold on to engine objects, so they go before
    // the engine stops. The store is unloaded before its folder is removed.
    void TearDown() override {
        CefRequestRouter_Unregister();
        AuthCredentials_CancelAll();
        StopEngine();
        SkinFile_UnloadStore();
        StopServices();
        fs::remove_all(dir_);
    }
    // A browser showing the page: the fake engine's main frame then has its URL.
    void OpenPage(const std::string &url) {
        cef_window_info_t info{};
        cef_browser_settings_t settings{};
        settings.size = sizeof settings;
        CefString target(url);
        // The browser's creation returns a reference nobody here needs, so it is dropped at once.
        CefRef_Release(cef_browser_host_create_browser_sync(&info, nullptr, target.Get(), &settings, nullptr, nullptr));
    }

    fs::path dir_;
    std::string content_;
};

TEST_F(CefRoutingTest, RoutesByOriginAndFrame) {
    ASSERT_TRUE(CefRequestRouter_Register(nullptr));
    ASSERT_TRUE(CefRequestRouter_Register(nullptr)) << "a second browser's start registers nothing more";
    // The count is taken after both registrations: three factories in all, where a repeated
    // registration would have given six.
    EXPECT_EQ(fakecef_count("cef_register_scheme_handler_factory"), 3) << "http, https and the content scheme";
    OpenPage(content_ + "index.html");
    const std::string pseudo = std::string("https://") + CEF_INTEROP_HOST;
    struct Row {
        const char *name;
        std::string url;
        bool mainFrame;
        bool handled;
        int status;
    };
    // The statuses tell who answered. No instance is called "nosuch", so a 404 comes from the
    // bridge, while a 200 comes from the store. Rows that are not handled carry a 0 that is not
    // compared.
    const Row rows[] = {
        {"a bridge call on the content origin from the page", content_ + "instances/nosuch", true, true, 404},
        {"the same call from a frame of another origin", content_ + "instances/nosuch", false, false, 0},
        {"\"/instances\" without a slash is a skin file", content_ + "instances", true, true, 200},
        {"the pseudo-host from the page", pseudo + "/?a=nosuch&b=&c=", true, true, 404},
        {"the pseudo-host from another origin", pseudo + "/?a=nosuch&b=&c=", false, false, 0},
        {"outside content without header rules is the engine's", "https://cdn.example/lib.js", true, false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The last argument chooses the asking frame: true is the page opened above, false a frame
        // of another origin.
        const FakeCefResponse answer = fakecef_request("HEAD", row.url.c_str(), nullptr, 4096, 1, row.mainFrame);
        EXPECT_EQ(answer.handled, row.handled);
        if (row.handled) {
            EXPECT_EQ(answer.status, row.status);
        }
    }
    // Reads the body as well, since a status of 200 alone would not show that the bytes came from
    // the skin file.
    const FakeCefResponse file = fakecef_request("GET", (content_ + "instances").c_str(), nullptr);
    EXPECT_EQ(file.body, "a skin file");
}

// Builds one rule set with two URL patterns and follows it to its three effects: the list leaves
// the configuration, the header filter knows the URLs, and the engine is told which hosts to
// allow.
TEST_F(CefRoutingTest, RegistrationTakesTheHeaderRules) {
    Dictionary *cef = Dictionary_Create();
    Dictionary *sets = nullptr, *set = nullptr, *urls = nullptr, *rules = nullptr, *rule = nullptr;
    Dictionary_AddList(cef, "responseHeaders", &sets, nullptr);
    Dictionary_AddDictionary(sets, nullptr, &set, nullptr);
    Dictionary_AddList(set, "urls", &urls, nullptr);
    Dictionary_AddString(urls, nullptr, "https://cdn.example/*", nullptr);
    Dictionary_AddString(urls, nullptr, "*.fonts.example/*", nullptr);
    Dictionary_AddList(set, "rules", &rules, nullptr);
    Dictionary_AddDictionary(rules, nullptr, &rule, nullptr);
    Dictionary_SetStringByKey(rule, "header", "X-Frame-Options");
    Dictionary_SetStringByKey(rule, "pattern", ".+");
    Dictionary_SetStringByKey(rule, "replacement", "");
    const fs::path journal = dir_ / "journal.jsonl";
    {
        // The journal is on only inside this block, so it holds what the registration itself wrote
        // and can be compared as a whole.
        xjqtest::ScopedVariable journalVariable("XJQ_FAKECEF_JOURNAL", journal.c_str());
        ASSERT_TRUE(CefRequestRouter_Register(cef));
    }
    EXPECT_FALSE(Dictionary_HasKey(cef, "responseHeaders")) << "the rules leave the configuration";
    EXPECT_TRUE(RegexHeaderFilter_MatchesAnyUrl("https://cdn.example/a.html"));
    // The rules' hosts reach the engine's whitelist for pages of the content origin.
    const std::string origin = content_.substr(0, content_.find('/', content_.find("://") + 3));
    // Builds one journal line exactly as it is expected, with spacing and the closing newline,
    // because the comparison below is on the full text.
    auto entry = [&](const char *protocol, const char *domain, bool subdomains) {
        return std::string(R"({"call": "add_cross_origin_whitelist_entry", "source_origin": ")") + origin +
               R"(", "target_protocol": ")" + protocol + R"(", "target_domain": ")" + domain +
               R"(", "allow_target_subdomains": )" + (subdomains ? "true" : "false") + R"(, "added": true})" + "\n";
    };
    EXPECT_EQ(xjqtest::ReadText(journal), entry("https", "cdn.example", false) + entry("https", "fonts.example", true) +
                                              entry("http", "fonts.example", true));
    Dictionary_Release(&cef);
    // The filter's rules are global and would otherwise still apply in later tests.
    RegexHeaderFilter_Load(nullptr);
}

// ---- The resource loader ----

// Engine objects of the test whose references are not counted: they live as long as the test.
void NoCount(cef_base_ref_counted_t &base, size_t size) {
    base.size = size;
    base.add_ref = [](cef_base_ref_counted_t *) {};
    // Answering 0 means the object is never reported as freed, which suits objects on the stack or
    // in globals.
    base.release = [](cef_base_ref_counted_t *) { return 0; };
    base.has_one_ref = [](cef_base_ref_counted_t *) { return 1; };
    base.has_at_least_one_ref = [](cef_base_ref_counted_t *) { return 1; };
}

// The URL request a frame makes for the loader: it keeps the loader's client and answers with the test's response.
struct UrlRequestStub {
    cef_urlrequest_t cef{};
    cef_response_t response{};
    cef_urlrequest_client_t *client = nullptr;
    cef_request_t *request = nullptr;
    // When false, get_response answers null, as for a request that ended without reaching a
    // server.
    bool hasResponse = true;
};
// A global, because the engine's function pointers can only be made from lambdas without captures,
// which leaves no other way to reach the test's state.
UrlRequestStub gUrlRequest;

// What the engine's URL request drops when it is done: its client and its request.
void ReleaseUrlRequest() {
    CefRef_Release(gUrlRequest.client);
    CefRef_Release(gUrlRequest.request);
    gUrlRequest.client = nullptr;
    gUrlRequest.request = nullptr;
}

cef_frame_t MakeMainFrame() {
    cef_frame_t frame{};
    NoCount(frame.base, sizeof frame);
    frame.is_main = [](cef_frame_t *) { return 1; };
    // Nothing is sent: the references passed in are kept, and the test plays the network itself by
    // calling the client's functions.
    frame.create_urlrequest = [](cef_frame_t *, cef_request_t *request,
                                 cef_urlrequest_client_t *client) -> cef_urlrequest_t * {
        gUrlRequest.client = client;
        gUrlRequest.request = request;
        return &gUrlRequest.cef;
    };
    return frame;
}

void InitUrlRequest() {
    // Resetting comes first, because it also wipes the function pointers that the lines below fill
    // in and sets hasResponse back to true.
    gUrlRequest = UrlRequestStub{};
    NoCount(gUrlRequest.cef.base, sizeof gUrlRequest.cef);
    NoCount(gUrlRequest.response.base, sizeof gUrlRequest.response);
    gUrlRequest.cef.get_response = [](cef_urlrequest_t *) -> cef_response_t * {
        return gUrlRequest.hasResponse ? &gUrlRequest.response : nullptr;
    };
    cef_response_t &r = gUrlRequest.response;
    r.get_status = [](cef_response_t *) { return 200; };
    // The caller frees the returned string through the engine's API, so it has to be allocated
    // there. The last argument 1 asks for a copy of the characters, which is needed because the
    // local text is gone after the return.
    r.get_mime_type = [](cef_response_t *) {
        CefString text("text/html");
        cef_string_userfree_t copy = CefApi_Get()->cef_string_userfree_utf16_alloc();
        CefApi_Get()->cef_string_utf16_set(text.Get()->str, text.Get()->length, copy, 1);
        return copy;
    };
    r.get_url = [](cef_response_t *) {
        CefString text("https://cdn.example/page.html");
        cef_string_userfree_t copy = CefApi_Get()->cef_string_userfree_utf16_alloc();
        CefApi_Get()->cef_string_utf16_set(text.Get()->str, text.Get()->length, copy, 1);
        return copy;
    };
    // Two headers, of which the rules name only X-Frame-Options, so a test sees both a removed
    // header and one that passes.
    r.get_header_map = [](cef_response_t *, cef_string_multimap_t map) {
        CefString frame("X-Frame-Options"), deny("DENY"), type("Content-Type"), html("text/html");
        CefApi_Get()->cef_string_multimap_append(map, type.Get(), html.Get());
        CefApi_Get()->cef_string_multimap_append(map, frame.Get(), deny.Get());
    };
}

// A read callback that notes what it was given.
struct ReadCallback {
    cef_resource_read_callback_t cef{};
    int refs = 1;
    // Starts at -1 because 0 is a real answer, the end of the data; -1 means the callback has not
    // run.
    int bytes = -1;
};
ReadCallback *NewReadCallback() {
    auto *c = new ReadCallback();
    c->cef.base.size = sizeof(c->cef);
    c->cef.base.add_ref = [](cef_base_ref_counted_t *s) { reinterpret_cast<ReadCallback *>(s)->refs++; };
    // The object outlives its last release, so the test can check that the count reached 0 before
    // it deletes the object.
    c->cef.base.release = [](cef_base_ref_counted_t *s) {
        return --reinterpret_cast<ReadCallback *>(s)->refs == 0 ? 1 : 0;
    };
    c->cef.base.has_one_ref = [](cef_base_ref_counted_t *) { return 0; };
    c->cef.base.has_at_least_one_ref = [](cef_base_ref_counted_t *) { return 1; };
    c->cef.cont = [](cef_resource_read_callback_t *s, int bytes) {
        reinterpret_cast<ReadCallback *>(s)->bytes = bytes;
    };
    return c;
}

cef_request_t *NewPageRequest(const char *url, int resourceType) {
    cef_request_t *request = CefApi_Get()->cef_request_create();
    CefString text(url), method("GET");
    request->set_url(request, text.Get());
    request->set_method(request, method.Get());
    // The getter is replaced on this one request, since the loader decides by resource type.
    // RT_XHR keeps the runtime's own getter, RT_MAIN_FRAME gets a fixed answer, and any other
    // value answers 2, whatever number was passed.
    request->get_resource_type =
        resourceType == RT_XHR
            ? request->get_resource_type
            : (resourceType == RT_MAIN_FRAME ? [](cef_request_t *) { return RT_MAIN_FRAME; }
                                             : [](cef_request_t *) { return static_cast<cef_resource_type_t>(2); });
    return request;
}

// The response the engine hands the loader to fill.
struct OutResponse {
    cef_response_t cef{};
    int status = 0;
    int64_t length = 0;
    HeaderMap headers;
};
// Global for the same reason as the URL request: the setters are plain functions and need a fixed
// place to write to.
OutResponse gOut;

// Asks the loader for its headers the way the engine does and returns a copy, so a later call does
// not change an earlier result. The reset keeps values of the previous call from passing as new
// ones.
OutResponse HeadersOf(cef_resource_handler_t *loader) {
    gOut = OutResponse{};
    NoCount(gOut.cef.base, sizeof gOut.cef);
    gOut.cef.set_status = [](cef_response_t *, int status) { gOut.status = status; };
    gOut.cef.set_mime_type = [](cef_response_t *, const cef_string_t *) {};
    gOut.cef.set_header_map = [](cef_response_t *, cef_string_multimap_t map) {
        // The map is turned into a container of the test inside the call, so the result does not
        // depend on how long the engine's map lives.
        gOut.headers = ResourceLoader_ReadHeaderMap(map);
    };
    cef_string_t redirect{};
    int64_t length = 0;
    loader->get_response_headers(loader, &gOut.cef, &length, &redirect);
    gOut.length = length;
    return gOut;
}

// Builds one set with a single "url" string where the registration test uses a "urls" list. The
// pattern ".+" matches any value that is not empty, so "DENY" becomes "", and the loader test
// expects the header to vanish with it.
void LoadRulesForLoader() {
    Dictionary *sets = Dictionary_Create();
    Dictionary *set = nullptr, *rules = nullptr, *rule = nullptr;
    Dictionary_AddDictionary(sets, nullptr, &set, nullptr);
    Dictionary_SetStringByKey(set, "url", "https://cdn.example/*");
    Dictionary_AddList(set, "rules", &rules, nullptr);
    Dictionary_AddDictionary(rules, nullptr, &rule, nullptr);
    Dictionary_SetStringByKey(rule, "header", "X-Frame-Options");
    Dictionary_SetStringByKey(rule, "pattern", ".+");
    Dictionary_SetStringByKey(rule, "replacement", "");
    RegexHeaderFilter_Load(sets);
    Dictionary_Release(&sets);
}

TEST_F(CefRoutingTest, LoaderWithoutAnyResponseAnswers502) {
    LoadRulesForLoader();
    InitUrlRequest();
    // Set after InitUrlRequest, which would turn it back to true.
    gUrlRequest.hasResponse = false;
    cef_frame_t frame = MakeMainFrame();
    cef_request_t *page = NewPageRequest("https://cdn.example/page.html", RT_MAIN_FRAME);
    cef_resource_handler_t *loader = ResourceLoader_Create(page, nullptr, &frame);
    CefRef_Release(page);
    ASSERT_NE(loader, nullptr);
    // The request ends without data and without a response, so the loader has to make up a status
    // of its own: 502 with a known length of 0.
    gUrlRequest.client->on_request_complete(gUrlRequest.client, &gUrlRequest.cef);
    const OutResponse out = HeadersOf(loader);
    EXPECT_EQ(out.status, 502);
    EXPECT_EQ(out.length, 0);
    char buffer[4];
    int read = -1;
    // The end is already known, so read answers 0 at once and needs no callback to wait with.
    EXPECT_EQ(loader->read(loader, buffer, 4, &read, nullptr), 0) << "no body";
    ReleaseUrlRequest();
    CefRef_Release(loader);
    RegexHeaderFilter_Load(nullptr);
}

TEST_F(CefRoutingTest, LoaderDeliversPiecesAndFiltersHeaders) {
    LoadRulesForLoader();
    InitUrlRequest();
    cef_frame_t frame = MakeMainFrame();
    // A script (resource type 2) and a URL without rules are left to the engine.
    cef_request_t *script = NewPageRequest("https://cdn.example/lib.js", 2);
    EXPECT_EQ(ResourceLoader_Create(script, nullptr, &frame), nullptr) << "scripts are never proxied";
    CefRef_Release(script);
    cef_request_t *unmatched = NewPageRequest("https://other.example/", RT_MAIN_FRAME);
    EXPECT_EQ(ResourceLoader_Create(unmatched, nullptr, &frame), nullptr);
    CefRef_Release(unmatched);

    cef_request_t *page = NewPageRequest("https://cdn.example/page.html", RT_MAIN_FRAME);
    cef_resource_handler_t *loader = ResourceLoader_Create(page, nullptr, &frame);
    CefRef_Release(page);
    ASSERT_NE(loader, nullptr);
    ASSERT_NE(gUrlRequest.client, nullptr);
    // The mask keeps just the two flags of interest, so further flags on the request do not fail
    // the test. Both have to be set: the expected value is the full mask.
    EXPECT_EQ(gUrlRequest.request->get_flags(gUrlRequest.request) &
                  (UR_FLAG_ALLOW_STORED_CREDENTIALS | UR_FLAG_STOP_ON_REDIRECT),
              UR_FLAG_ALLOW_STORED_CREDENTIALS | UR_FLAG_STOP_ON_REDIRECT);
    EXPECT_EQ(CefString_TakeUserFree(gUrlRequest.request->get_url(gUrlRequest.request)),
              "https://cdn.example/page.html");
    cef_urlrequest_client_t *client = gUrlRequest.client;

    // A read before any data waits; the first piece serves it, the next read takes the rest of that piece.
    char buffer[4] = {};
    int read = -1;
    ReadCallback *waiting = NewReadCallback();
    // The result 1 with 0 bytes read means "wait for the callback". The loader keeps the buffer's
    // address and fills it later, so the buffer must stay alive until then.
    EXPECT_EQ(loader->read(loader, buffer, 4, &read, &waiting->cef), 1);
    EXPECT_EQ(read, 0);
    // Six bytes arrive for a read of four: "abcd" goes straight into the waiting buffer, and "ef"
    // stays in the loader for the next read.
    client->on_download_data(client, &gUrlRequest.cef, "abcdef", 6);
    EXPECT_EQ(waiting->bytes, 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // Two bytes are already there, so the read finishes at once with a count of 2, and the null
    // callback is never used.
    EXPECT_EQ(loader->read(loader, buffer, 4, &read, nullptr), 1);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(read)), "ef");
    ReadCallback *last = NewReadCallback();
    // The first piece is used up, so this read waits again; the single byte "g" then completes it
    // with 1 instead of holding it until four bytes have come.
    EXPECT_EQ(loader->read(loader, buffer, 4, &read, &last->cef), 1);
    client->on_download_data(client, &gUrlRequest.cef, "g", 1);
    EXPECT_EQ(last->bytes, 1);
    ReadCallback *end = NewReadCallback();
    EXPECT_EQ(loader->read(loader, buffer, 4, &read, &end->cef), 1);
    // Completion has to wake a read that is still waiting, or the engine would wait forever. Zero
    // bytes is the sign for the end, and reads after it answer 0 directly.
    client->on_request_complete(client, &gUrlRequest.cef);
    EXPECT_EQ(end->bytes, 0) << "the waiting read learns the end of the data";
    EXPECT_EQ(loader->read(loader, buffer, 4, &read, nullptr), 0);

    // The response's headers pass the filter.
    OutResponse out = HeadersOf(loader);
    EXPECT_EQ(out.status, 200);
    // The length -1 means unknown, so the engine reads until the end of the data instead of
    // counting bytes.
    EXPECT_EQ(out.length, -1);
    EXPECT_EQ(out.headers, (HeaderMap{{"Content-Type", "text/html"}})) << "the rule removed X-Frame-Options";
    // Each callback started with one reference, and read took it over, so a count of 0 shows it
    // was dropped exactly once. Deleting is left to the test because release frees nothing.
    for (ReadCallback *callback : {waiting, last, end}) {
        EXPECT_EQ(callback->refs, 0) << "every waiting read's reference was dropped";
        delete callback;
    }
    ReleaseUrlRequest();
    CefRef_Release(loader);
    RegexHeaderFilter_Load(nullptr);
}

// ---- Authentication questions ----

struct TestAuthCallback {
    cef_auth_callback_t cef{};
    // Atomic, since the questions are asked on the engine's IO thread while the test's own thread
    // reads the count.
    std::atomic<int> refs{1};
    std::string answer; // "cont user pw", "cancel" or empty
};

TestAuthCallback *NewAuthCallback() {
    auto *callback = new TestAuthCallback();
    auto &base = callback->cef.base;
    base.size = sizeof(cef_auth_callback_t);
    base.add_ref = [](cef_base_ref_counted_t *self) { reinterpret_cast<TestAuthCallback *>(self)->refs++; };
    // Frees nothing at zero, so the test can read the answer and the count at any time and deletes
    // the object at the end.
    base.release = [](cef_base_ref_counted_t *self) {
        return --reinterpret_cast<TestAuthCallback *>(self)->refs == 0 ? 1 : 0;
    };
    base.has_one_ref = [](cef_base_ref_counted_t *self) {
        return reinterpret_cast<TestAuthCallback *>(self)->refs == 1 ? 1 : 0;
    };
    base.has_at_least_one_ref = [](cef_base_ref_counted_t *) { return 1; };
    // Both strings go into one text, so a single comparison covers the call, the user and the
    // password, and a later call would overwrite it visibly.
    callback->cef.cont = [](cef_auth_callback_t *self, const cef_string_t *user, const cef_string_t *password) {
        reinterpret_cast<TestAuthCallback *>(self)->answer =
            "cont " + CefString_ToUtf8(user) + " " + CefString_ToUtf8(password);
    };
    callback->cef.cancel = [](cef_auth_callback_t *self) {
        reinterpret_cast<TestAuthCallback *>(self)->answer = "cancel";
    };
    return callback;
}

struct Question {
    std::string target;
    std::string filter, host, realm;
    int64_t type = -1;
    bool hasPassword = false;
};
std::vector<Question> gQuestions;

// Copies what it needs out of the dictionary during the call, because the information belongs to
// the notification. The questions are kept in order of arrival.
bool RecordQuestion(void *, const char *, const char *, const char *target, Dictionary *info) {
    Question question;
    question.target = target;
    question.filter = Dictionary_GetOptionalStringByKey(info, CHALLENGE_KEY_FILTER).value_or("");
    question.host = Dictionary_GetOptionalStringByKey(info, CHALLENGE_KEY_HOST).value_or("");
    // The fallback "?" differs from an empty realm, so the test can tell a question that carries
    // an empty realm from one without the key.
    question.realm = Dictionary_GetOptionalStringByKey(info, CHALLENGE_KEY_REALM).value_or("?");
    Dictionary_GetInt64ByKey(info, CHALLENGE_KEY_TYPE, &question.type);
    // Only the key's presence is noted, so even an empty password in a question would be caught.
    question.hasPassword = Dictionary_HasKey(info, CHALLENGE_KEY_PASSWORD);
    gQuestions.push_back(question);
    return true;
}

// The arguments for one call on the IO thread, which can take only a single pointer. The object
// has to stay alive until that call has run.
struct Ask {
    bool proxy;
    const char *host;
    int port;
    const char *realm;
    TestAuthCallback *callback;
};

void AskOnIo(void *context) {
    auto *ask = static_cast<Ask *>(context);
    AuthCredentials_Request(ask->proxy, ask->host, ask->port, ask->realm, &ask->callback->cef);
}

// Plays the page's part of the exchange. A null user or password leaves its key out completely,
// which is a different answer from an empty string.
void Answer(const std::string &target, const char *user, const char *password, bool cancel = false) {
    Dictionary *info = Dictionary_Create();
    if (user != nullptr)
        Dictionary_SetStringByKey(info, CHALLENGE_KEY_USERNAME, user);
    if (password != nullptr)
        Dictionary_SetStringByKey(info, CHALLENGE_KEY_PASSWORD, password);
    if (cancel)
        Dictionary_SetBooleanByKey(info, CHALLENGE_KEY_CANCEL, true);
    // The target is the id recorded with the question, and it alone decides which waiting callback
    // gets the answer.
    NotificationCenter_Fire(CHALLENGE_SENDER, CHALLENGE_RESPONSE, target.c_str(), info);
    Dictionary_Release(&info);
    // The answer travels through the notification queue, so a few rounds are pumped here and
    // callers can check the callback right after.
    xjqtest::PumpNotificationRounds(5);
}

// The page's prompt: with one standing ready the broker keeps the questions for the answers the test gives.
bool ShowPrompt(void *, const char *, const char *, const char *, Dictionary *) {
    return true;
}

TEST_F(CefRoutingTest, CredentialQuestionsAndAnswers) {
    // The list is global and would otherwise keep questions of an earlier run, which would upset
    // the count and the indexes below.
    gQuestions.clear();
    NotificationCenter_AddObserver(CHALLENGE_SENDER, CHALLENGE_PROMPT_REQUEST, nullptr, ShowPrompt);
    NotificationCenter_AddObserver(CHALLENGE_SENDER, CHALLENGE_REQUEST, nullptr, RecordQuestion);
    TestAuthCallback *proxy = NewAuthCallback(), *server = NewAuthCallback(), *missing = NewAuthCallback();
    Ask asks[] = {{true, "proxy.test", 3128, "squid", proxy},
                  {false, "site.test", 443, nullptr, server},
                  {false, "other.test", 8080, "r", missing}};
    for (Ask &ask : asks)
        fakecef_run_on_io(AskOnIo, &ask);
    // The questions come from another thread through the notification queue, so the test pumps
    // until all three have been recorded. Without them the indexes below would be out of range.
    ASSERT_TRUE(xjqtest::PumpNotificationsUntil([] { return gQuestions.size() == 3; }));
    NotificationCenter_RemoveObserver(CHALLENGE_SENDER, CHALLENGE_REQUEST, nullptr, RecordQuestion);

    EXPECT_EQ(gQuestions[0].filter, "webgetproxy");
    // The type tells the two kinds apart, 1 for a proxy and 0 for a server, in step with the
    // filter names.
    EXPECT_EQ(gQuestions[0].type, 1);
    EXPECT_EQ(gQuestions[0].host, "proxy.test:3128");
    EXPECT_EQ(gQuestions[0].realm, "squid");
    EXPECT_EQ(gQuestions[1].filter, "webgetserver");
    EXPECT_EQ(gQuestions[1].type, 0);
    // This question was asked with a null realm and arrives with an empty one; the key itself is
    // present, or the "?" would show.
    EXPECT_EQ(gQuestions[1].realm, "");
    EXPECT_FALSE(gQuestions[0].hasPassword) << "a question never carries a password";
    EXPECT_EQ(gQuestions[0].target.size(), 32u);
    // Each question needs an id of its own, or an answer could not be matched to one callback.
    EXPECT_NE(gQuestions[0].target, gQuestions[1].target);
    // The test's own reference plus the one the broker holds while the question is open make 2.
    for (TestAuthCallback *callback : {proxy, server, missing})
        EXPECT_EQ(callback->refs, 2) << "one reference waits with each question";

    // Answered independently, in another order than asked.
    Answer(gQuestions[1].target, "ann", "secret");
    EXPECT_EQ(server->answer, "cont ann secret");
    EXPECT_EQ(proxy->answer, "");
    // Half an answer still settles the question: the callback is cancelled, so the engine is not
    // left waiting for a password that will not come.
    Answer(gQuestions[2].target, "bob", nullptr);
    EXPECT_EQ(missing->answer, "cancel") << "a missing password cancels";
    // The first answer removed the question, so this one finds nothing to settle and the stored
    // text does not change.
    Answer(gQuestions[1].target, "late", "again");
    EXPECT_EQ(server->answer, "cont ann secret") << "an answered question takes no second answer";

    // The shutdown cancels what still waits; an answer after it changes nothing.
    AuthCredentials_CancelAll();
    EXPECT_EQ(proxy->answer, "cancel");
    // Emptied so that any further call, even a second cancel, would show up in the check after the
    // late answer.
    proxy->answer.clear();
    Answer(gQuestions[0].target, "carl", "pw");
    EXPECT_EQ(proxy->answer, "");
    for (TestAuthCallback *callback : {proxy, server, missing}) {
        // Back to the test's own reference on all three paths: answered, cancelled for lack of a
        // password, and cancelled by the shutdown.
        EXPECT_EQ(callback->refs, 1) << "every reference taken was dropped";
        delete callback;
    }
    // Observers are registered outside the fixture, so the test has to take this one off itself,
    // or it would still claim a standing prompt in later tests.
    NotificationCenter_RemoveObserver(CHALLENGE_SENDER, CHALLENGE_PROMPT_REQUEST, nullptr, ShowPrompt);
}

} // namespace
