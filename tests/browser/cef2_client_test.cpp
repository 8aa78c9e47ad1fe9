// The client handler object on the fake engine runtime: certificate errors, the user's language on requests, the page
// of a failed load, and the close sequence of a browser with popups open.
#include "browser/cef/clienthandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "browser/cef/cefruntime.h"
#include "browser/cef/cefwebbrowser.h"
#include "browser/cef/popupclient.h"
#include "browser/cef/requestrouter.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "crypto/authenticate.h"
#include "skin/l10n.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "support/centertest.h"
#include "support/fakecefharness.h"
#include "support/scopedvariable.h"
#include "support/skinfixtures.h"
#include "support/testutil.h"
#include "tests/plugins/fakecef.h"
#include "workflow/workflowapp.h"

namespace fs = std::filesystem;

namespace {

// Calls the handler through its C function tables as the engine would. A pointer argument passed
// into such a call carries a reference the callee drops, so the tests add one first for any object
// they still need afterwards.
class CefClientTest : public ::testing::Test, public xjqtest::FakeCefHarness {
protected:
    // The services come first because the engine and the handler run on top of them. The ASSERT
    // leaves SetUp when the engine does not start, so no handler is made without one.
    void SetUp() override {
        StartServices("prog", true);
        ASSERT_NO_FATAL_FAILURE(StartEngine());
        handler_ = ClientHandler_Create(nullptr, nullptr);
        client_ = ClientHandler_GetClient(handler_);
    }
    // Undoes SetUp in reverse: the client and the handler's browser go while the engine still
    // runs, and the services stop last. Setting a null browser also covers tests that left one in
    // the handler.
    void TearDown() override {
        CefRef_Release(client_);
        ClientHandler_SetBrowser(handler_, nullptr);
        ClientHandler_Release(handler_);
        StopEngine();
        L10n_Reset();
        StopServices();
    }
    // A browser of the fake engine (one reference).
    cef_browser_t *NewBrowser(const char *url) {
        cef_window_info_t info{};
        cef_browser_settings_t settings{};
        // The engine's C structures state their own size, so the field has to be filled in even
        // when all settings stay at their defaults.
        settings.size = sizeof settings;
        CefString target(url);
        return cef_browser_host_create_browser_sync(&info, nullptr, target.Get(), &settings, nullptr, nullptr);
    }
    // Reports a missing handler at the getter that failed to give it. The returned pointer carries
    // a reference that the test releases itself.
    template <typename T> static T *Got(T *handler) {
        EXPECT_NE(handler, nullptr);
        return handler;
    }

    ClientHandler *handler_ = nullptr;
    cef_client_t *client_ = nullptr;
};

// A callback of the engine that notes whether it was continued.
struct Continued {
    // Has to stay the first member: the callbacks get a pointer to this part and cast it back to
    // the whole object.
    cef_callback_t cef{};
    int refs = 1;
    bool continued = false;
};
Continued *NewContinued() {
    auto *c = new Continued();
    c->cef.base.size = sizeof(cef_callback_t);
    c->cef.base.add_ref = [](cef_base_ref_counted_t *s) { reinterpret_cast<Continued *>(s)->refs++; };
    // Reports the last release but frees nothing, so a test can still read the count and the flag
    // after the handler is done, and then deletes the object itself.
    c->cef.base.release = [](cef_base_ref_counted_t *s) {
        return --reinterpret_cast<Continued *>(s)->refs == 0 ? 1 : 0;
    };
    c->cef.base.has_one_ref = [](cef_base_ref_counted_t *s) {
        return reinterpret_cast<Continued *>(s)->refs == 1 ? 1 : 0;
    };
    c->cef.base.has_at_least_one_ref = [](cef_base_ref_counted_t *) { return 1; };
    c->cef.cont = [](cef_callback_t *s) { reinterpret_cast<Continued *>(s)->continued = true; };
    c->cef.cancel = [](cef_callback_t *) {};
    return c;
}

TEST_F(CefClientTest, CertificateErrorsContinueOnlyWithoutAuthentication) {
    cef_request_handler_t *requests = Got(client_->get_request_handler(client_));
    CefString url("https://expired.example/");
    // Both settings run through the same handler object, which shows that the setting is looked up
    // at each error and not kept from creation.
    for (const bool authentication : {true, false}) {
        Authenticate_SetEnabled(authentication);
        Continued *callback = NewContinued();
        // The count goes from 1 to 2 here and must be back at 1 after the call, whether the
        // handler continued the request or refused it.
        CefRef_Add(&callback->cef);
        const int result =
            requests->on_certificate_error(requests, nullptr, ERR_FAILED, url.Get(), nullptr, &callback->cef);
        // The return value and the callback have to agree: with authentication on, the result is 0
        // and nothing is continued; with it off, the result is nonzero and the callback has run.
        EXPECT_EQ(result != 0, !authentication);
        EXPECT_EQ(callback->continued, !authentication) << "authentication " << authentication;
        EXPECT_EQ(callback->refs, 1);
        delete callback;
    }
    CefRef_Release(requests);
}

TEST_F(CefClientTest, RequestsGetTheUserLanguageUnlessThePageSetOne) {
    L10n_SetLanguage("en-US");
    cef_request_handler_t *requests = Got(client_->get_request_handler(client_));
    cef_resource_request_handler_t *resources =
        Got(requests->get_resource_request_handler(requests, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr));
    // The encoding column shows which branch ran. When the handler fills in the language it sets
    // the encoding too; a page's own "fr" leaves both alone, so the encoding reads back empty. A
    // preset "zz" is replaced just as if no language had been set.
    struct Row {
        const char *set;
        const char *language;
        const char *encoding;
    } rows[] = {{nullptr, "en-US,en;q=0.9", "gzip, deflate, br"},
                {"zz", "en-US,en;q=0.9", "gzip, deflate, br"},
                {"fr", "fr", ""}};
    for (const Row &row : rows) {
        // Each row gets a new request, so headers written for one row cannot satisfy the next.
        cef_request_t *request = CefApi_Get()->cef_request_create();
        CefString url("https://site.example/"), name("Accept-Language"), encoding("Accept-Encoding");
        request->set_url(request, url.Get());
        if (row.set != nullptr) {
            CefString value(row.set);
            request->set_header_by_name(request, name.Get(), value.Get(), 1);
        }
        // The handler drops one reference of the request, and the headers are read back after the
        // call, so the test needs one of its own.
        CefRef_Add(request);
        EXPECT_EQ(resources->on_before_resource_load(resources, nullptr, nullptr, request, nullptr), 1);
        EXPECT_EQ(CefString_TakeUserFree(request->get_header_by_name(request, name.Get())), row.language);
        EXPECT_EQ(CefString_TakeUserFree(request->get_header_by_name(request, encoding.Get())), row.encoding);
        CefRef_Release(request);
    }
    CefRef_Release(resources);
    CefRef_Release(requests);
}

TEST_F(CefClientTest, FailedLoadsShowTheErrorPageButAbortsDoNot) {
    cef_browser_t *browser = NewBrowser("https://content.example/");
    cef_load_handler_t *loads = Got(client_->get_load_handler(client_));
    CefString text("net::ERR_ABORTED"), url("https://site.example/");
    // Creating the browser may leave calls in the record, so it is emptied here and the counts
    // below belong to the load errors alone.
    fakecef_clear_calls();
    cef_frame_t *frame = browser->get_main_frame(browser);
    CefRef_Add(frame);
    loads->on_load_error(loads, nullptr, frame, ERR_ABORTED, text.Get(), url.Get());
    EXPECT_TRUE(fakecef_calls().empty()) << "an aborted load shows nothing";
    CefRef_Add(frame);
    // The text still says aborted while the code is now ERR_FAILED: the page appears because of
    // the code, not the text.
    loads->on_load_error(loads, nullptr, frame, ERR_FAILED, text.Get(), url.Get());
    const std::vector<std::string> calls = fakecef_calls();
    ASSERT_EQ(calls.size(), 1u);
    // A search with rfind from position 0 can match only at the start, so this checks the prefix
    // and leaves the encoded page open.
    EXPECT_EQ(calls[0].rfind("load_url data:text/html;base64,", 0), 0u) << calls[0];
    CefRef_Release(frame);
    CefRef_Release(loads);
    CefRef_Release(browser);
}

// Walks through a deferred close: the main browser's close is reported while two popups are open,
// and the handler may let go of that browser only when its popup list is empty.
TEST_F(CefClientTest, ClosingWithTwoPopupsWaitsForTheSecond) {
    // The new browser's reference passes to the handler, so the test does not release it.
    ClientHandler_SetBrowser(handler_, NewBrowser("https://content.example/"));
    cef_browser_t *first = NewBrowser("https://content.example/a");
    cef_browser_t *second = NewBrowser("https://content.example/b");
    ClientHandler_AddPopup(handler_, first);
    ClientHandler_AddPopup(handler_, second);
    cef_life_span_handler_t *life = Got(client_->get_life_span_handler(client_));
    fakecef_clear_calls();
    // ClientHandler_GetBrowser returns a reference of its own, and this call uses it up as the
    // argument's reference. That is why no CefRef_Release follows, unlike for the held pointers
    // below.
    life->on_before_close(life, ClientHandler_GetBrowser(handler_));
    const std::vector<std::string> calls = fakecef_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "close_browser 1"), 2) << "both popups are force-closed";

    cef_browser_t *held = ClientHandler_GetBrowser(handler_);
    EXPECT_NE(held, nullptr) << "the browser stays until its popups are gone";
    CefRef_Release(held);
    // With one of two popups gone the browser must still be there; a handler that finished on the
    // first removal would fail the next check.
    ClientHandler_RemovePopup(handler_, first);
    held = ClientHandler_GetBrowser(handler_);
    EXPECT_NE(held, nullptr);
    CefRef_Release(held);
    ClientHandler_RemovePopup(handler_, second);
    EXPECT_EQ(ClientHandler_GetBrowser(handler_), nullptr) << "the close finishes with the last popup";
    EXPECT_EQ(ClientHandler_PopupCount(handler_), 0u);
    CefRef_Release(life);
    // The test kept its own references to both popups, so the pointers stayed valid through the
    // removals above.
    CefRef_Release(first);
    CefRef_Release(second);
}

TEST_F(CefClientTest, WindowlessPopupHidingRepaintsTheView) {
    cef_browser_t *browser = NewBrowser("https://content.example/");
    ClientHandler_SetBrowser(handler_, browser);
    cef_render_handler_t *render = Got(client_->get_render_handler(client_));
    // The popup covers 2 by 2 pixels at (1, 1), inside the 8 by 8 view painted below, so hiding it
    // uncovers a part of the view.
    const cef_rect_t popup{1, 1, 2, 2};
    CefRef_Add(browser);
    render->on_popup_size(render, browser, &popup);
    // One 32-bit value for each pixel, 64 in all, which matches the width and height given to
    // on_paint.
    std::vector<uint32_t> frame(8 * 8, 0);
    const cef_rect_t whole{0, 0, 8, 8};
    CefRef_Add(browser);
    render->on_paint(render, browser, PET_VIEW, 1, &whole, frame.data(), 8, 8);
    // Only what the hiding causes may be counted, so calls from the size and paint steps are
    // dropped first.
    fakecef_clear_calls();
    CefRef_Add(browser);
    render->on_popup_show(render, browser, 0);
    const std::vector<std::string> calls = fakecef_calls();
    ASSERT_EQ(calls.size(), 1u);
    // The 0 is the value of PET_VIEW, the element that has to be painted again.
    EXPECT_EQ(calls[0], "invalidate 0") << "the view is painted again without the popup";
    CefRef_Release(render);
}

TEST_F(CefClientTest, PopupSizes) {
    cef_popup_features_t sized{};
    sized.width = 400;
    sized.widthSet = 1;
    sized.height = 300;
    sized.heightSet = 1;
    const cef_popup_features_t unsized{};
    int32_t width = 0, height = 0;
    // The requested size is multiplied by the scale: 400 * 1.5 = 600 and 300 * 1.5 = 450. The 800
    // by 600 passed in is ignored because both sizes are set.
    CefPopupClient_ClientSize(sized, 1.5, 800, 600, &width, &height);
    EXPECT_EQ(width, 600);
    EXPECT_EQ(height, 450);
    // The fallback is used without scaling; otherwise the width would come out as 800 * 1.5 =
    // 1200.
    CefPopupClient_ClientSize(unsized, 1.5, 800, 600, &width, &height);
    EXPECT_EQ(width, 800) << "without a requested size the window keeps its own";
    EXPECT_EQ(height, 600);
}

TEST_F(CefClientTest, PopupsReportToTheirOwnerAndNeverAskForCredentials) {
    Dictionary_SetStringByPath(WorkflowApp_GetConfig(), "cef.modelessPopups", "false");
    ClientHandler_SetBrowser(handler_, NewBrowser("https://content.example/"));
    cef_life_span_handler_t *life = Got(client_->get_life_span_handler(client_));
    CefString target("https://content.example/popup.html");
    cef_popup_features_t features{};
    cef_window_info_t info{};
    // Starts out nonzero so that the zero checked below can only come from on_before_popup.
    info.parent_window = 1;
    cef_client_t *popupClient = nullptr;
    // The result 0 lets the engine go on with the popup, now with the client the handler put into
    // popupClient.
    EXPECT_EQ(life->on_before_popup(life, nullptr, nullptr, target.Get(), nullptr, WOD_UNKNOWN, 1, &features, &info,
                                    &popupClient, nullptr, nullptr, nullptr),
              0);
    ASSERT_NE(popupClient, nullptr);
    EXPECT_EQ(info.parent_window, 0u) << "modeless popups have no owner window";

    cef_request_handler_t *requests = Got(popupClient->get_request_handler(popupClient));
    CefString host("proxy.test");
    // Returning 0 refuses the request at once, so the missing callback is never needed.
    EXPECT_EQ(
        requests->get_auth_credentials(requests, nullptr, nullptr, 1, host.Get(), 3128, nullptr, nullptr, nullptr), 0);
    CefRef_Release(requests);

    cef_browser_t *popup = NewBrowser("https://content.example/popup.html");
    cef_life_span_handler_t *popupLife = Got(popupClient->get_life_span_handler(popupClient));
    CefRef_Add(popup);
    // The popup's own client passes the new browser on to the owner's list; the test never calls
    // ClientHandler_AddPopup here.
    popupLife->on_after_created(popupLife, popup);
    EXPECT_EQ(ClientHandler_PopupCount(handler_), 1u);
    life->on_before_close(life, ClientHandler_GetBrowser(handler_));
    cef_browser_t *held = ClientHandler_GetBrowser(handler_);
    EXPECT_NE(held, nullptr) << "the owner waits for its popup";
    CefRef_Release(held);
    CefRef_Add(popup);
    // The popup's close takes it off the owner's list. It was the last one, so the owner's pending
    // close finishes within this same call.
    popupLife->on_before_close(popupLife, popup);
    EXPECT_EQ(ClientHandler_GetBrowser(handler_), nullptr) << "the popup's close finished the owner's";
    CefRef_Release(popupLife);
    CefRef_Release(popupClient);
    CefRef_Release(popup);
    CefRef_Release(life);
}

TEST_F(CefClientTest, ScriptedBridgeCallsAndCertificateErrors) {
    xjqtest::TestObject::Register();
    const fs::path dir = xjqtest::MakeSkinStore("cefclient", {{"app.json", "{}"}, {"index.html", "<html></html>"}});
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(CefRequestRouter_Register(nullptr));
    std::string id;
    ASSERT_TRUE(Interop_NewInstance("Test.Object", &id, nullptr, nullptr, nullptr));
    const fs::path script = dir / "script.json";
    const fs::path journal = dir / "journal.jsonl";
    // Three steps for the fake engine: a bridge call from the page, the same call from a frame of
    // another origin, and a certificate error. The raw string is broken up to insert the id of the
    // instance made above.
    xjqtest::WriteText(script, R"([{"request": {"url": "/instances/)" + id + R"(", "method": "HEAD"}},
        {"request": {"url": "/instances/)" +
                                   id + R"(", "method": "HEAD", "frame": "https://other.example/"}},
        {"certificateError": "https://expired.example/"}])");
    // Both variables stay set until the test ends, so they cover the browser's creation and the
    // load that follow.
    xjqtest::ScopedVariable scriptVariable("XJQ_FAKECEF_SCRIPT", script.c_str());
    xjqtest::ScopedVariable journalVariable("XJQ_FAKECEF_JOURNAL", journal.c_str());
    CefString blank("about:blank");
    cef_window_info_t info{};
    cef_browser_settings_t settings{};
    settings.size = sizeof settings;
    // Passes the handler's client, which NewBrowser does not, so that the scripted certificate
    // error reaches the handler under test.
    cef_browser_t *browser = CefApi_Get()->cef_browser_host_create_browser_sync(
        &info, ClientHandler_GetClient(handler_), blank.Get(), &settings, nullptr, nullptr);
    CefHeld<cef_frame_t> frame(browser->get_main_frame(browser));
    CefString start(SkinApp_GetContentUrl() + "index.html");
    frame->load_url(frame.get(), start.Get());
    // The quit is asked for before the loop starts, so RunLoop can return without anything else
    // having to stop it.
    CEFWebBrowser_QuitLoop();
    CEFWebBrowser_RunLoop();
    CefRef_Release(browser);
    const std::string text = xjqtest::ReadText(journal);
    const std::string bridge = SkinApp_GetContentUrl() + "instances/" + id;
    // A HEAD call on an existing instance answers 204, which shows that the bridge found the id;
    // the next check expects status 0 for the same URL from the foreign frame.
    EXPECT_NE(text.find(R"({"call": "response", "url": ")" + bridge + R"(", "status": 204, )"), std::string::npos)
        << text;
    EXPECT_NE(text.find(R"({"call": "response", "url": ")" + bridge + R"(", "status": 0, )"), std::string::npos)
        << "another origin's frame gets no bridge: " << text;
    EXPECT_NE(text.find(R"({"call": "certificate_error", "url": "https://expired.example/", "continued": false})"),
              std::string::npos)
        << text;
    CefRequestRouter_Unregister();
    // The store lets go of the folder before the folder is deleted.
    SkinFile_UnloadStore();
    fs::remove_all(dir);
}

} // namespace
