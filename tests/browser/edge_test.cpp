// The Edge back end over a scripted runtime: skin windows of the headless window layer embed fake views; the tests
// raise the views' events and read what the back end asked of them and answered.
#include "browser/edge/edgewebbrowser.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "browser/edge/edgeresponse.h"
#include "browser/edge/nativeinterop.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/log.h"
#include "core/notification.h"
#include "crypto/auth.h"
#include "net/webget.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"
#include "skin/skininterop.h"
#include "skin/skinwindow.h"
#include "skin/skinwindow_internal.h"
#include "skin/ui/headlessui.h"
#include "skin/ui/nativeui.h"
#include "skin/webbrowser.h"
#include "support/centertest.h"
#include "support/fakeclock.h"
#include "support/fakewebview2.h"
#include "support/skinfixtures.h"
#include "support/testutil.h"
#include "workflow/workflowapp.h"

namespace fs = std::filesystem;

namespace {

std::string gDataStore;

class EdgeTest : public ::testing::Test, public xjqtest::SkinWindowHarness {
protected:
    void SetUp() override {
        StartWindowLayer("edge_test");
        Debug_SetFlags(Debug_Flags() | DEBUG_FLAG_CMDLINE);
        dir_ = xjqtest::MakeSkinStore("edge", {{"app.json", "{}"},
                                               {"Main.json", R"({"title": "main", "url": "{contentUrl}index.html"})"},
                                               {"index.html", "<html></html>"},
                                               {"style.css", "body{}"}});
        ASSERT_FALSE(dir_.empty());
        runtime_ = new fakewv::Runtime();
        EdgeRuntime_Set(runtime_);
        WebGet_Init();
        WebBrowser_Initialize(EdgeWebBrowser_GetOps(), "");
        ASSERT_NO_FATAL_FAILURE(StartSkin("Edge Test"));
        ASSERT_TRUE(SkinApp_LoadAppConfig(WorkflowApp_GetConfig()));
        ASSERT_NE(SkinInterop_RegisterLibrary(), nullptr);
        xjqtest::TestObject::Register("pong");
        content_ = SkinApp_GetContentUrl();
        ASSERT_FALSE(content_.empty());
    }
    void TearDown() override {
        StopSkin();
        WebGet_Shutdown();
        delete runtime_;
        EdgeRuntime_Set(nullptr);
        SkinFile_UnloadStore();
        StopWindowLayer();
        fs::remove_all(dir_);
    }
    // Opens the main window; its id.
    std::string OpenWindow() {
        const std::string id = SkinApp_LoadWindowConfig("Main.json");
        Pump();
        return id;
    }
    fakewv::Controller *ControllerAt(size_t index) { return runtime_->environment->controllers.at(index); }
    fakewv::View *ViewAt(size_t index) { return ControllerAt(index)->view; }
    // The content origin, as a document of it names itself in a request's Origin.
    std::string SkinOrigin() const { return content_.substr(0, content_.size() - 1); }
    // Status and body of a request of the content origin; without headers, one that a skin document made.
    std::pair<int32_t, std::string> Ask(fakewv::View *view, const std::string &method, const std::string &path,
                                        const std::string &body = "",
                                        std::optional<std::map<std::string, std::string>> headers = std::nullopt) {
        fakewv::Response *response = view->Request(
            method, content_ + path, body, headers.value_or(decltype(headers)::value_type{{"Origin", SkinOrigin()}}));
        if (response == nullptr)
            return {0, ""};
        std::pair<int32_t, std::string> answer{response->status, response->Body()};
        response->Release();
        return answer;
    }
    std::string CreateBody(const std::string &type, const std::string &window, const std::string &instanceId = "") {
        return R"({"typename": ")" + type + R"(", "window": ")" + window + R"(", "instanceId": ")" + instanceId +
               R"("})";
    }

    fakewv::Runtime *runtime_ = nullptr;
    fs::path dir_;
    std::string content_;
};

TEST(EdgeEscaperTest, ScriptStringEscapes) {
    struct Row {
        std::string in, out;
    } rows[] = {
        {"say \"hi\"", "say \\\"hi\\\""},
        {"a\\b\nc\td\re\bf\fg", "a\\\\b\\nc\\td\\re\\bf\\fg"},
        {std::string("x\x01y"), "x\\x01y"},
        {"del\x7f", "del\\x7F"},
        {"\xff broken", "\\xFF broken"},
        {"line\xe2\x80\xa8sep", "line\xe2\x80\xa8sep"}, // U+2028 is text
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"\xef\xbf\xbe", "\\uFFFE"}, // a noncharacter
    };
    for (const Row &row : rows) {
        std::string script;
        EdgeWebBrowser_EscapeScriptString(row.in, &script);
        EXPECT_EQ(script, row.out) << row.in;
    }
}

TEST_F(EdgeTest, EmbedConfiguresTheViewAndLearnsTheUserAgentOnce) {
    const std::string first = OpenWindow();
    ASSERT_EQ(runtime_->environment->controllers.size(), 1u);
    fakewv::View *view = ViewAt(0);
    ASSERT_EQ(view->documentScripts.size(), 1u);
    EXPECT_EQ(view->documentScripts[0], EdgeWebBrowser_GetPageScript());
    EXPECT_EQ(view->filters, std::vector<std::string>{content_ + "*"});
    EXPECT_EQ(view->settings->devTools, FALSE);
    EXPECT_EQ(view->settings->webMessages, FALSE);
    EXPECT_TRUE(view->ContextMenu());
    EXPECT_EQ(WebGet_GetUserAgent(), "Fake/1.0");

    OpenWindow();
    ASSERT_EQ(runtime_->environment->controllers.size(), 2u);
    for (const std::string &script : ViewAt(1)->executed)
        EXPECT_NE(script, "navigator.userAgent");
    EXPECT_EQ(WebGet_GetUserAgent(), "Fake/1.0");
}

TEST_F(EdgeTest, SetSizeOnlyWhenTheBoundsDiffer) {
    const std::string id = OpenWindow();
    WebBrowserInstance *browser = SkinWindow_FromId(id.c_str())->browser;
    fakewv::Controller *controller = ControllerAt(0);
    controller->bounds = RECT{0, 0, 640, 480};
    controller->boundsSet = 0;
    struct Row {
        int32_t width, height;
        int sets;
    } rows[] = {{640, 480, 0}, {641, 480, 1}, {641, 480, 1}, {641, 200, 2}};
    for (const Row &row : rows) {
        EXPECT_TRUE(WebBrowser_SetSize(browser, row.width, row.height));
        EXPECT_EQ(controller->boundsSet, row.sets) << row.width << "x" << row.height;
    }
    EXPECT_EQ(controller->bounds.right, 641);
    EXPECT_EQ(controller->bounds.bottom, 200);
}

TEST_F(EdgeTest, NavigationGivesSkinPagesTheHostObjectOnly) {
    const std::string id = OpenWindow();
    fakewv::View *view = ViewAt(0);
    view->StartNavigation(content_ + "index.html");
    ASSERT_EQ(view->hostObjects.count("NativeInterop"), 1u);
    const int added = view->hostObjectsAdded;

    std::string object;
    InteropBridge bridge;
    InteropBridge_Init(&bridge, id.c_str());
    ASSERT_TRUE(InteropBridge_CreateInstance(&bridge, nullptr, "Test.Object", &object));
    view->StartNavigation("https://example.invalid/");
    // A sweep goes on from where an earlier one ran out of time: the first ends that one, the second visits all. On
    // a clock that stands still a sweep never runs out of its time budget however long a starved machine keeps it.
    {
        xjqtest::FakeClock still(0);
        Interop_RemoveReleased();
        Interop_RemoveReleased();
    }
    EXPECT_FALSE(Interop_HasInstance(object.c_str()));
    EXPECT_EQ(view->hostObjectsAdded, added);
}

TEST_F(EdgeTest, InstancesRestForm) {
    const std::string window = OpenWindow();
    fakewv::View *view = ViewAt(0);
    view->StartNavigation(content_ + "index.html");

    EXPECT_EQ(Ask(view, "POST", "instances/", CreateBody("Test.Object", "0123456789abcdef0123456789abcdef")).first,
              404);
    EXPECT_EQ(Ask(view, "POST", "instances/", CreateBody("No.Such", window)).first, 400);
    EXPECT_EQ(Ask(view, "POST", "instances/", "not json").first, 0);

    const std::string longId = "0123456789abcdef0123456789abcdef012"; // 35 digits
    auto created = Ask(view, "POST", "instances/", CreateBody("Test.Object", window, longId));
    ASSERT_EQ(created.first, 201);
    ASSERT_EQ(created.second, longId);
    EXPECT_EQ(Ask(view, "HEAD", "instances/" + longId + "34567").first, 204);
    EXPECT_EQ(Ask(view, "HEAD", "instances/" + longId.substr(0, 20) + "?x=1").first, 404);
    auto invoked = Ask(view, "POST", "instances/" + longId + "99999", R"({"method": "ping"})");
    EXPECT_EQ(invoked.first, 200);
    EXPECT_NE(invoked.second.find("pong"), std::string::npos) << invoked.second;
    EXPECT_EQ(Ask(view, "DELETE", "instances/" + longId).first, 204);
    EXPECT_EQ(Ask(view, "PUT", "instances/" + longId).first, 0);
}

// A page's objects go with its view: a window closing after its view has gone waits for nothing, while the live
// page's objects are still counted (and waited for) until then.
TEST_F(EdgeTest, ClosingTheViewReleasesThePageObjects) {
    const std::string id = OpenWindow();
    SkinWindow *window = SkinWindow_FromId(id.c_str());
    fakewv::View *view = ViewAt(0);
    view->StartNavigation(content_ + "index.html");
    const auto created = Ask(view, "POST", "instances/", CreateBody("Test.Object", id));
    ASSERT_EQ(created.first, 201);
    Pump();
    EXPECT_EQ(Interop_CountOwnerInstances(window), 1);

    SkinWindow_Unembed(window);
    EXPECT_EQ(Interop_CountOwnerInstances(window), 0);
    EXPECT_FALSE(Interop_HasInstance(created.second.c_str()));
    EXPECT_EQ(xjqtest::TestObject::released, 1);
}

// A window that closes while its page holds objects sends its view away from the page first: the navigation releases
// them, and the close goes through at its next try instead of waiting out the objects' time.
TEST_F(EdgeTest, AClosingWindowLeavesItsPageSoThePageObjectsGoAtOnce) {
    const std::string id = OpenWindow();
    SkinWindow *window = SkinWindow_FromId(id.c_str());
    const HWND hwnd = SkinWindow_GetHwnd(window);
    fakewv::View *view = ViewAt(0);
    ASSERT_TRUE(SkinWindow_Tick(window)); // the window sends its view to its page
    ASSERT_EQ(view->navigated.size(), 1u);
    view->StartNavigation(view->navigated.back());
    ASSERT_EQ(Ask(view, "POST", "instances/", CreateBody("Test.Object", id)).first, 201);
    Pump();
    ASSERT_EQ(Interop_CountOwnerInstances(window), 1);

    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(hwnd));
    ASSERT_FALSE(view->navigated.empty());
    EXPECT_EQ(view->navigated.back(), "about:blank");
    view->StartNavigation("about:blank");
    EXPECT_EQ(Interop_CountOwnerInstances(window), 0);
    EXPECT_EQ(xjqtest::TestObject::released, 1);
    const std::string log = xjqtest::ConsoleLog([&] {
        ui_->AdvanceClock(250);
        Pump();
    });
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(log.find("leaked"), std::string::npos) << log;
}

// A close that has passed the page's veto is final: the page's leave question, raised as the view leaves the page, is
// answered "leave". Before that (the page navigating itself, or a close the page vetoes) the question is refused.
TEST_F(EdgeTest, ALeaveQuestionIsAnsweredLeaveOnlyOnceTheWindowClosesForGood) {
    const std::string id = OpenWindow();
    SkinWindow *window = SkinWindow_FromId(id.c_str());
    const HWND hwnd = SkinWindow_GetHwnd(window);
    fakewv::View *view = ViewAt(0);
    ASSERT_TRUE(SkinWindow_Tick(window));
    view->StartNavigation(view->navigated.back());
    ASSERT_EQ(Ask(view, "POST", "instances/", CreateBody("Test.Object", id)).first, 201);
    const std::string page = content_ + "index.html";
    auto leaves = [&] { return view->ScriptDialog(COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD, page, ""); };
    EXPECT_FALSE(leaves()) << "the page's own navigation";

    SkinWindow_SetLoaded(window, true);
    SkinWindow_SetCanClose(window, false);
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_FALSE(SkinWindow_IsClosing(window));
    EXPECT_FALSE(leaves()) << "a close the page vetoes";

    SkinWindow_SetCanClose(window, true);
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    ASSERT_EQ(view->navigated.back(), "about:blank");
    bool left = false;
    const std::string log = xjqtest::ConsoleLog([&] { left = leaves(); });
    EXPECT_TRUE(left) << "a close past the veto";
    EXPECT_NE(log.find("Script dialog of the page answered \"leave\", its window closing (beforeunload)"),
              std::string::npos)
        << log;
    view->StartNavigation("about:blank");
    ui_->AdvanceClock(250);
    Pump();
    EXPECT_FALSE(IsWindow(hwnd));
}

// The end of the page's web process: the window recovers (its veto and its objects go); the first end after the page
// started shows the page again, while an end before the page started, or a second end, closes the windows and ends
// the run with 1 and its reason, even when the page had vetoed its close; an end while the window closes only lets
// the close go on.
TEST_F(EdgeTest, TheEndOfTheWebProcessShowsThePageAgainOnceElseEndsTheRun) {
    static std::vector<std::string> reasons;
    const NotificationObserver observe = [](void *, const char *, const char *, const char *, Dictionary *info) {
        const char *reason = nullptr;
        if (info != nullptr && Dictionary_GetStringByKey(info, "reason", &reason))
            reasons.push_back(reason);
        return true;
    };
    NotificationCenter_AddObserver("SkinWindow", "PageFailure", nullptr, observe);
    const struct {
        const char *name;
        bool started; // the page took the view before the first end
        int ends;     // ends of the process
        bool closing; // the window was closing at the ends
        int reloads;  // navigations to the page after the first
        bool runEnds;
        const char *said;
    } rows[] = {
        {"before the page", false, 1, false, 0, true, "ended before the window's page had loaded (it crashed)"},
        {"once", true, 1, false, 1, false, "the page is loaded again"},
        {"twice", true, 2, false, 1, true, "ended a second time (it crashed)"},
        {"while closing", true, 1, true, 0, false, "while its window closes"},
    };
    for (const auto &row : rows) {
        reasons.clear();
        Core_SetExitCode(0);
        const std::string id = OpenWindow();
        SkinWindow *window = SkinWindow_FromId(id.c_str());
        const HWND hwnd = SkinWindow_GetHwnd(window);
        fakewv::View *view = runtime_->environment->controllers.back()->view;
        ASSERT_TRUE(SkinWindow_Tick(window));
        const std::string url = view->navigated.back();
        const std::string page = content_ + "index.html";
        if (row.started) {
            view->StartNavigation(page);
            ASSERT_EQ(Ask(view, "POST", "instances/", CreateBody("Test.Object", id)).first, 201);
            SkinWindow_SetLoaded(window, true);
            SkinWindow_SetCanClose(window, false);
        }
        if (row.closing) {
            SkinWindow_SetCanClose(window, true);
            SendMessageW(hwnd, WM_CLOSE, 0, 0);
        }
        const size_t navigations = view->navigated.size();
        const std::string log = xjqtest::ConsoleLog([&] {
            for (int end = 1; end <= row.ends; ++end) {
                view->EndProcess("it crashed");
                if (end == row.ends)
                    break;
                view->StartNavigation(page); // the page again, which vetoes its close again
                SkinWindow_SetLoaded(window, true);
                SkinWindow_SetCanClose(window, false);
            }
        });
        EXPECT_NE(log.find(row.said), std::string::npos) << row.name << "\n" << log;
        EXPECT_EQ(Interop_CountOwnerInstances(window), 0) << row.name;
        size_t reloads = 0;
        for (size_t i = navigations; i < view->navigated.size(); ++i)
            reloads += view->navigated[i] == url ? 1 : 0;
        EXPECT_EQ(reloads, static_cast<size_t>(row.reloads)) << row.name;
        EXPECT_EQ(Core_GetExitCode(), row.runEnds ? 1 : 0) << row.name;
        EXPECT_EQ(reasons.size(), row.runEnds ? 1u : 0u) << row.name;
        ui_->AdvanceClock(250);
        Pump();
        EXPECT_EQ(IsWindow(hwnd), !row.runEnds && !row.closing) << row.name;
        if (IsWindow(hwnd)) {
            SkinWindow_SetCanClose(window, true);
            SendMessageW(hwnd, WM_CLOSE, 0, 0);
            Pump();
        }
        Pump();
    }
    Core_SetExitCode(0);
    NotificationCenter_RemoveObserver("SkinWindow", "PageFailure", nullptr, observe);
}

// Skin pages get no engine dialogs: each kind of script dialog is refused (no handler accepts it), logged, and told
// to the skin as the window's "ScriptDialog" with the page's text.
TEST_F(EdgeTest, AScriptDialogIsRefusedAndToldToTheSkin) {
    struct Told {
        std::string kind, message, uri;
    };
    static std::vector<Told> told;
    told.clear();
    const NotificationObserver observe = [](void *, const char *, const char *, const char *, Dictionary *info) {
        const char *kind = nullptr, *message = nullptr, *uri = nullptr;
        if (info != nullptr && Dictionary_GetStringByKey(info, "kind", &kind) &&
            Dictionary_GetStringByKey(info, "message", &message) && Dictionary_GetStringByKey(info, "uri", &uri))
            told.push_back({kind, message, uri});
        return true;
    };
    const std::string id = OpenWindow();
    NotificationCenter_AddObserver("SkinWindow", "ScriptDialog", nullptr, observe);
    fakewv::View *view = ViewAt(0);
    view->StartNavigation(content_ + "index.html");
    const struct {
        int32_t kind;
        const char *name;
        const char *message;
        const char *logged;
    } rows[] = {
        {COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT, "alert", "alert text", "alert text"},
        {COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM, "confirm", "two\nlines", "two lines"},
        {COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT, "prompt", "--password=hunter2", "--password=***"},
        {COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD, "beforeunload", "", ""},
    };
    for (const auto &row : rows) {
        told.clear();
        bool accepted = true;
        const std::string log = xjqtest::ConsoleLog(
            [&] { accepted = view->ScriptDialog(row.kind, content_ + "index.html?x=1", row.message); });
        EXPECT_FALSE(accepted) << row.name;
        EXPECT_NE(log.find("Script dialog of the page refused (" + std::string(row.name) + ") (" + content_ +
                           "index.html?x=1): " + row.logged),
                  std::string::npos)
            << log;
        ASSERT_EQ(told.size(), 1u) << row.name;
        EXPECT_EQ(told[0].kind, row.name);
        EXPECT_EQ(told[0].message, row.message);
        EXPECT_EQ(told[0].uri, content_ + "index.html?x=1");
    }
    NotificationCenter_RemoveObserver("SkinWindow", "ScriptDialog", nullptr, observe);
}

// A frame that asks for dialogs in a loop: each frame origin's first dialogs of a period are logged and told to the
// skin one by one, the rest only counted and summed in one line once the period is over; another frame's dialogs are
// counted apart.
TEST_F(EdgeTest, AFramesDialogsPastTheLimitAreSummedPerPeriod) {
    static int told = 0;
    told = 0;
    const NotificationObserver observe = [](void *, const char *, const char *, const char *, Dictionary *) {
        ++told;
        return true;
    };
    const std::string id = OpenWindow();
    NotificationCenter_AddObserver("SkinWindow", "ScriptDialog", nullptr, observe);
    fakewv::View *view = ViewAt(0);
    view->StartNavigation(content_ + "index.html");
    const std::string foreign = "http://127.0.0.1:9";
    std::string log = xjqtest::ConsoleLog([&] {
        for (int i = 0; i < 25; ++i)
            view->ScriptDialog(COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT, foreign, "again");
        view->ScriptDialog(COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT, content_ + "index.html", "the page's own");
    });
    EXPECT_EQ(xjqtest::CountOf(log, "Script dialog of the page refused (alert) (" + foreign + "): again"), 10u) << log;
    EXPECT_EQ(xjqtest::CountOf(log, "Script dialogs of " + foreign + " beyond 10 in 10 seconds are counted"), 1u)
        << log;
    EXPECT_NE(log.find("the page's own"), std::string::npos) << log;
    EXPECT_EQ(told, 11);
    ui_->AdvanceClock(10000);
    log = xjqtest::ConsoleLog([&] { view->ScriptDialog(COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT, foreign, "later"); });
    EXPECT_NE(log.find("15 more script dialog(s) of " + foreign + " refused in 10 seconds"), std::string::npos) << log;
    EXPECT_NE(log.find("): later"), std::string::npos) << log;
    EXPECT_EQ(told, 12);
    NotificationCenter_RemoveObserver("SkinWindow", "ScriptDialog", nullptr, observe);
}

// The requesting document's origin decides, never the page the view shows: while it shows the skin's page, a
// request of another origin, of an opaque origin ("null") or of none named is refused and makes no object; so is
// one without an Origin while the view shows a page of another origin.
TEST_F(EdgeTest, OtherOriginsGetForbiddenAndNoCall) {
    const std::string window = OpenWindow();
    fakewv::View *view = ViewAt(0);
    const std::string body = CreateBody("Test.Object", window);
    const int before = Interop_CountOwnerInstances(SkinWindow_FromId(window.c_str()));
    const std::map<std::string, std::string> refused[] = {
        {{"Origin", "http://127.0.0.1:8080"}},
        {{"Origin", "null"}},
        {},
        {{"Referer", content_ + "index.html"}},
    };
    for (const std::string &page : {content_ + "index.html", std::string("http://127.0.0.1:8080/page.html")}) {
        view->StartNavigation(page);
        for (const auto &headers : refused) {
            const std::string origin = headers.count("Origin") != 0 ? headers.at("Origin") : "(none)";
            EXPECT_EQ(Ask(view, "POST", "instances/", body, headers).first, 403) << page << " " << origin;
            EXPECT_EQ(Interop_CountOwnerInstances(SkinWindow_FromId(window.c_str())), before) << page << " " << origin;
        }
    }
    // The skin's own origin is served.
    view->StartNavigation(content_ + "index.html");
    EXPECT_EQ(Ask(view, "POST", "instances/", body).first, 201);
}

TEST_F(EdgeTest, DispatchInteropCallbackQuotesBothTextsAndWaitsForTheSyncAnswer) {
    const std::string id = OpenWindow();
    SkinWindow *window = SkinWindow_FromId(id.c_str());
    fakewv::View *view = ViewAt(0);
    view->executed.clear();
    ASSERT_TRUE(SkinWindow_DispatchInteropCallback(window, "x\"); alert(1); (\"", "{\"a\":\"b\\n\"}"));
    ASSERT_EQ(view->executed.size(), 1u);
    EXPECT_EQ(view->executed[0], "DispatchInteropCallback(\"x\\\"); alert(1); (\\\"\", \"{\\\"a\\\":\\\"b\\\\n\\\"}\");");

    view->executed.clear();
    EdgeWebBrowser_BeginSyncAnswer();
    ASSERT_TRUE(SkinWindow_DispatchInteropCallback(window, "id", "{}"));
    EXPECT_TRUE(view->executed.empty());
    EdgeWebBrowser_EndSyncAnswer();
    EXPECT_EQ(view->executed, std::vector<std::string>{"DispatchInteropCallback(\"id\", \"{}\");"});
}

// ---- NativeInterop ----

VARIANT Text(const char *text) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = StrW_ToBstr(text);
    return value;
}
VARIANT Number(int32_t number) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_I4;
    value.lVal = number;
    return value;
}

// Calls the method with the arguments in page order; the HRESULT, the result in *result.
HRESULT Call(IDispatch *object, DISPID id, std::vector<VARIANT> args, VARIANT *result,
             const IID &iid = IID_NULL) {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    const HRESULT hr = object->Invoke(id, iid, 0, DISPATCH_METHOD, &params, result, nullptr, nullptr);
    for (VARIANT &value : reversed)
        VariantClear(&value);
    return hr;
}

std::string TextOf(const VARIANT &value) {
    return value.vt == VT_BSTR ? StrW_ToUtf8(std::u16string_view(value.bstrVal, SysStringLen(value.bstrVal))) : "";
}

TEST_F(EdgeTest, NativeInteropObject) {
    const std::string window = OpenWindow();
    IDispatch *object = NativeInteropDispatch_Create(window.c_str());
    VARIANT result;

    // Names are matched with their letter case.
    char16_t invokeName[] = u"Invoke", createName[] = u"createInstance";
    char16_t *names[] = {invokeName, createName};
    DISPID ids[2] = {0, 0};
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 2, 0, ids), DISP_E_UNKNOWNNAME);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
    EXPECT_EQ(ids[1], NATIVEINTEROP_DISPID_CREATEINSTANCE);

    // The property createInstance is a function object that creates for the owner window.
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    ASSERT_EQ(object->Invoke(NATIVEINTEROP_DISPID_CREATEINSTANCE, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result,
                             nullptr, nullptr),
              S_OK);
    ASSERT_EQ(result.vt, VT_DISPATCH);
    IDispatch *function = result.pdispVal;
    IDispatch *asked = nullptr;
    ASSERT_EQ(function->QueryInterface(IID_IDispatch, reinterpret_cast<void **>(&asked)), S_OK);
    EXPECT_EQ(asked, function);
    asked->Release();
    VARIANT created;
    EXPECT_EQ(Call(function, 0, {Text("XJQ.SkinApp")}, &created), S_OK);
    EXPECT_EQ(TextOf(created).size(), 32u);
    VariantClear(&created);
    function->Release();

    struct Row {
        DISPID id;
        std::vector<VARIANT> args;
        HRESULT hr;
        VARTYPE type;
    };
    std::vector<Row> rows;
    rows.push_back({NATIVEINTEROP_DISPID_CREATEINSTANCE, {Number(7)}, S_OK, VT_NULL});
    rows.push_back({NATIVEINTEROP_DISPID_HASINSTANCE, {}, E_INVALIDARG, VT_EMPTY});
    rows.push_back({NATIVEINTEROP_DISPID_RELEASEINSTANCE, {Text("feedfeedfeedfeedfeedfeedfeedfeed")}, S_FALSE, VT_EMPTY});
    rows.push_back({NATIVEINTEROP_DISPID_INVOKE, {Text("feedfeedfeedfeedfeedfeedfeedfeed")}, S_OK, VT_NULL});
    for (Row &row : rows) {
        VariantInit(&result);
        EXPECT_EQ(Call(object, row.id, row.args, &result), row.hr) << row.id;
        EXPECT_EQ(result.vt, row.type) << row.id;
        VariantClear(&result);
    }

    // A number as the second argument is ignored: a new id is made.
    EXPECT_EQ(Call(object, NATIVEINTEROP_DISPID_CREATEINSTANCE, {Text("Test.Object"), Number(5)}, &result), S_OK);
    const std::string made = TextOf(result);
    EXPECT_EQ(made.size(), 32u);
    VariantClear(&result);
    EXPECT_EQ(Call(object, NATIVEINTEROP_DISPID_HASINSTANCE, {Text(made.c_str())}, &result), S_OK);
    EXPECT_EQ(result.boolVal, VARIANT_TRUE);
    EXPECT_EQ(Call(object, NATIVEINTEROP_DISPID_INVOKE, {Text(made.c_str()), Text(R"({"method":"ping"})")}, &result),
              S_OK);
    EXPECT_NE(TextOf(result).find("pong"), std::string::npos);
    VariantClear(&result);
    EXPECT_EQ(Call(object, NATIVEINTEROP_DISPID_RELEASEINSTANCE, {Text(made.c_str())}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_NULL);

    EXPECT_EQ(Call(object, NATIVEINTEROP_DISPID_HASINSTANCE, {Text(made.c_str())}, &result, IID_IDispatch),
              DISP_E_UNKNOWNINTERFACE);
    object->Release();
}

// ---- Popups ----

TEST_F(EdgeTest, PopupsTakeTheRequestedSizeAndCloseWhenThePageAsks) {
    OpenWindow();
    fakewv::View *view = ViewAt(0);
    fakewv::NewWindowArgs *args = new fakewv::NewWindowArgs();
    args->uri = content_ + "popup.html";
    args->features->hasSize = TRUE;
    args->features->width = 400;
    args->features->height = 300;
    view->RaiseNewWindowRequested(args);
    EXPECT_TRUE(args->handled);
    EXPECT_TRUE(args->deferral->completed);
    ASSERT_EQ(runtime_->environment->controllers.size(), 2u);
    fakewv::Controller *popup = ControllerAt(1);
    EXPECT_EQ(args->newWindow, popup->view);
    ASSERT_TRUE(IsWindow(popup->parent));
    RECT client{};
    GetClientRect(popup->parent, &client);
    EXPECT_EQ(client.right, 400);
    EXPECT_EQ(client.bottom, 300);
    // Popups answer skin files but not script objects.
    fakewv::Response *file = popup->view->Request("GET", content_ + "style.css");
    ASSERT_NE(file, nullptr);
    file->Release();
    fakewv::Response *instances = popup->view->Request("POST", content_ + "instances/", "{}");
    if (instances != nullptr) {
        EXPECT_NE(instances->status, 201);
        instances->Release();
    }

    popup->view->RequestClose();
    Pump();
    EXPECT_FALSE(IsWindow(popup->parent));
    EXPECT_TRUE(popup->closed);
    args->Release();
}

// ---- Responses ----

TEST_F(EdgeTest, SkinFileAnswers) {
    OpenWindow();
    fakewv::View *view = ViewAt(0);
    fakewv::Response *css = view->Request("GET", content_ + "style.css");
    ASSERT_NE(css, nullptr);
    EXPECT_EQ(css->status, 200);
    EXPECT_EQ(css->headers->All("Content-Type"), std::vector<std::string>{"text/css"});
    EXPECT_EQ(css->Body(), "body{}");
    // Read after the end: nothing, S_FALSE.
    char byte = 0;
    ULONG read = 7;
    EXPECT_EQ(css->content->Read(&byte, 1, &read), S_FALSE);
    EXPECT_EQ(read, 0u);
    EXPECT_EQ(css->content->Seek(0, STREAM_SEEK_SET, nullptr), E_NOTIMPL);
    css->Release();

    EXPECT_EQ(view->Request("OPTIONS", content_ + "style.css"), nullptr);

    // The data store's JSON keeps the one Content-Type its handler gave.
    SkinHandler_SetApp(SkinHandlerApp{"", [] { return std::string("{\"k\":1}"); }, nullptr});
    fakewv::Response *store = view->Request("GET", content_ + "datastore");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->headers->All("Content-Type").size(), 1u);
    EXPECT_EQ(store->Body(), "{\"k\":1}");
    store->Release();
}

TEST_F(EdgeTest, RuntimeAvailabilityAndVersionMacros) {
    EXPECT_TRUE(EdgeWebBrowser_IsRuntimeAvailable());
    EXPECT_TRUE(EdgeWebBrowser_GetOps()->initialize(""));
    EXPECT_EQ(WorkflowApp_ExpandMacros("{host} {hostVersion} {hostMajorVersion}"), "Edge 120.0.2210.91 120");
    runtime_->version.clear();
    EXPECT_FALSE(EdgeWebBrowser_IsRuntimeAvailable());
}

} // namespace
