// tsan
// The web-view choice and start with recording back-end tables: which native table the options and the skin's
// switches give, when a CEF library in the application folder is used, what the skin web server serves for each
// kind of engine, and the startup window's notification.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "core/asyncfile.h"
#include "core/asyncsocket.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/logfile.h"
#include "crypto/auth.h"
#include "host/hostwebview.h"
#include "host/hostwindow.h"
#include "skin/skinapp.h"
#include "skin/skinapp_internal.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"
#include "skin/skinplatform.h"
#include "skin/skinwebserver.h"
#include "skin/ui/headlessfixture.h"
#include "skin/ui/nativeui.h"
#include "skin/webbrowser.h"
#include "support/centertest.h"
#include "support/recordingbrowser.h"
#include "support/signedfiles.h"
#include "support/testutil.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

namespace fs = std::filesystem;

namespace {

// Three separate tables, so a test can tell by address which one was chosen. Their calls go into
// one shared list, recordingbrowser::Calls().
WebBrowserOps gIE = recordingbrowser::MakeTable(0);
WebBrowserOps gEdge = recordingbrowser::MakeTable(0);
WebBrowserOps gCef = recordingbrowser::MakeTable(0);
// The fakes read these switches when they are called, so a test can change them after the back
// ends are installed.
bool gEdgeAvailable = false;
bool gCefExists = true;
std::vector<std::string> gBoxes;

const HostWebViewBackEnds kFakes = {
    [] { return static_cast<const WebBrowserOps *>(&gIE); },
    [] { return static_cast<const WebBrowserOps *>(&gEdge); },
    [] { return gCefExists ? static_cast<const WebBrowserOps *>(&gCef) : nullptr; },
    [] { return gEdgeAvailable; },
};

// Stands in for the message box, so a failing choice leaves its text in gBoxes and does not wait
// for a click.
int RecordBox(HWND, const char *text, const char *, uint32_t) {
    gBoxes.push_back(text);
    return 0;
}

// SetUp prepares the folder, the log and the fake back ends, but starts no services. Start does
// that, because arguments and app.json differ from row to row. A test with a table calls Start and
// Stop for each row, so that no row sees the state, log or files of the one before.
class HostWebViewTest : public xjqtest::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        folder_ = xjqtest::MakeTempFolder("hostwebview");
        log_ = folder_ / "test.log";
        Debug_SetFlags(DEBUG_FLAG_FILE);
        Log_Init(Log_Get(), "test", log_.c_str(), LOG_LEVEL_DEBUG);
        gEdgeAvailable = false;
        gCefExists = true;
        gBoxes.clear();
        // The call list is shared by the whole program, so the calls of an earlier test would
        // otherwise be compared too.
        recordingbrowser::Calls().clear();
        HostWebView_SetBackEndsForTesting(&kFakes);
        HostWebView_SetApplicationFolderForTesting(folder_.c_str());
        fs::create_directories(folder_ / "skin");
        xjqtest::WriteText(folder_ / "skin" / "index.html", "<p>index</p>");
    }
    void TearDown() override {
        // Services are taken down only if Start ran. After a final Stop the flag is false, so the
        // TearDown that gtest calls handles just what SetUp made.
        if (started_) {
            // The view and its window go first, while the services they were started on still run.
            // This also runs for tests that never started a view or have already released it.
            Host_ReleaseWebView();
            HostWindow_Destroy();
            SkinApp_Shutdown();
            SkinFile_UnloadStore();
            WorkflowApp_Uninit();
            SkinHandler_SetServiceMask(0);
            NativeUI_Uninit();
            AsyncSocket_Shutdown();
            AsyncFile_Shutdown();
            Auth_Stop();
            xjqtest::StopNotificationCenter();
            CmdLine_Uninitialize();
            curl_global_cleanup();
        }
        HostWebView_SetBackEndsForTesting(nullptr);
        HostWebView_SetApplicationFolderForTesting(nullptr);
        // The log lies inside folder_, so it is closed before the folder is deleted.
        Log_CloseFile(Log_Get());
        Debug_SetFlags(0);
        fs::remove_all(folder_);
        HeadlessTest::TearDown();
    }

    // Starts the services with the arguments and the skin's app.json, as the host has them when it chooses.
    void Start(const std::string &arguments, const std::string &appJson) {
        // The first token of a command line is the program's name, so one is put before the
        // arguments.
        CmdLine_Initialize(("hostwebview_test " + arguments).c_str());
        xjqtest::StartNotificationCenter();
        Auth_Start();
        AsyncFile_Initialize();
        AsyncSocket_Initialize();
        NativeUI_Init();
        NativeUI_SetMessageBoxHandler(RecordBox);
        WorkflowApp_Init(nullptr);
        SkinWebServer_Init();
        SkinApp_Init();
        // Registered before app.json is loaded at the end of Start, so that this load already
        // passes the skin's settings on to the workflow application.
        SkinApp_SetAppConfigCallback(nullptr, SkinApp_ApplyToWorkflowApp);
        // The requests of Status run on other threads; the library's global state is set up here, once.
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // Set before the assertions below: when one fails, it leaves Start early, and TearDown
        // must still stop what is running.
        started_ = true;
        // The file must be in the skin folder before the store is loaded from it.
        xjqtest::WriteText(folder_ / "skin" / "app.json", appJson);
        ASSERT_TRUE(SkinFile_LoadStore((folder_ / "skin").c_str()));
        ASSERT_TRUE(SkinApp_LoadAppConfig(WorkflowApp_GetConfig()));
    }
    // Runs the fixture's own TearDown and SetUp between rows. The flag is cleared in between,
    // since TearDown leaves it set and SetUp starts no services.
    void Stop() {
        TearDown();
        started_ = false;
        SetUp();
    }
    std::string Log() { return xjqtest::ReadText(log_); }
    // Reads the URL through the #contentUrl macro, so the tests see what the workflow application
    // was given and not just what the skin application holds.
    static std::string ContentUrl() {
        std::string value;
        WorkflowApp_GetMacro(nullptr, "#contentUrl", nullptr, value);
        return value;
    }
    // The status of a request to the skin web server from this process, made on another thread while this one
    // polls the server.
    static std::string Status(const std::string &method, const std::string &url) {
        // Method and URL are captured by copy, so the other thread shares no strings with this
        // one.
        std::future<long> answer = std::async(std::launch::async, [=] {
            CURL *curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            // The time limit also ends the polling loop below if the server never answers.
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
            // Without a write function libcurl prints the body to standard output. Returning the
            // full size tells it that everything was taken.
            curl_easy_setopt(
                curl, CURLOPT_WRITEFUNCTION, +[](char *, size_t size, size_t count, void *) { return size * count; });
            if (method == "POST")
                curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
            // The code stays 0 when the request fails, so a lost connection reads as "0" and
            // matches no expected status.
            long code = 0;
            if (curl_easy_perform(curl) == CURLE_OK)
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
            curl_easy_cleanup(curl);
            return code;
        });
        // The server makes progress only while this thread ticks it. Waiting in get() at once
        // would leave the request unanswered until its time limit.
        while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            SkinApp_TickWebServer();
        return std::to_string(answer.get());
    }

    fs::path folder_;
    fs::path log_;
    bool started_ = false;
};

// ---- The native table ----

TEST_F(HostWebViewTest, TheNativeTableFollowsTheOptionTheRuntimeAndTheSkin) {
    // The rule behind the rows: Edge wins if its runtime is there, the skin leaves it on and --ie
    // is not given. Otherwise IE is taken, provided the skin leaves it on. With neither the choice
    // fails, and an enabled CEF does not rescue it, because this choice is about the native table
    // alone.
    struct Row {
        const char *what;
        const char *arguments;
        bool edgeAvailable;
        const char *appJson;
        const WebBrowserOps *chosen; // null: the choice fails
    } rows[] = {
        {"Edge when it is there", "", true, "{}", &gEdge},
        {"IE without the runtime", "", false, "{}", &gIE},
        {"IE when the skin turns Edge off", "", true, R"({"edge":{"enabled":false}})", &gIE},
        {"ie forces IE with Edge there", "--ie", true, "{}", &gIE},
        {"ie with IE off fails", "--ie", true, R"({"ie":{"enabled":false}})", nullptr},
        {"IE off and no runtime fails, CEF on or not", "", false, R"({"ie":{"enabled":false},"cef":{"enabled":true}})",
         nullptr},
        {"IE off is no matter with Edge", "", true, R"({"ie":{"enabled":false}})", &gEdge},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Start(row.arguments, row.appJson);
        // Set after Start, whose SetUp had cleared it; the fake is asked when Host_SelectWebView
        // runs.
        gEdgeAvailable = row.edgeAvailable;
        const WebBrowserOps *table = nullptr;
        EXPECT_EQ(Host_SelectWebView(&table), row.chosen != nullptr);
        if (row.chosen != nullptr) {
            EXPECT_EQ(table, row.chosen);
            EXPECT_TRUE(HostWindow_Get()) << "the heartbeat window exists once the view is chosen";
            EXPECT_TRUE(gBoxes.empty());
        } else {
            // A failed choice creates no window, shows exactly one message box and writes the
            // reason to the log.
            EXPECT_FALSE(HostWindow_Get());
            EXPECT_EQ(gBoxes, std::vector<std::string>{"Host_IENotSupported"});
            EXPECT_NE(Log().find("Edge WebView2 must be installed and enabled to use this application"),
                      std::string::npos);
        }
        Stop();
    }
}

// ---- CEF from the application folder ----

TEST_F(HostWebViewTest, ACefLibraryIsUsedAtVersion109Point1ElseTheFallbackOrAnError) {
    struct Row {
        const char *what;
        const char *version; // null: no library file; "": a file without version values
        bool cefTable;
        bool fallback;
        const char *started; // the view started, or null for a failed start
        const char *logged;
    } rows[] = {
        {"109.1.0 is accepted", "109.1.0", true, false, "cef", nullptr},
        {"the build does not count", "109.1.77.3", true, false, "cef", nullptr},
        {"no version values count as usable", "", true, false, "cef", nullptr},
        {"110.0.0 falls back", "110.0.0", true, true, "native", nullptr},
        {"110.0.0 without fallback fails", "110.0.0", true, false, nullptr, "Wrong CEF version (110.0.0 / 109.1.18)"},
        {"109.2 is wrong too", "109.2.0", true, false, nullptr, "Wrong CEF version (109.2.0 / 109.1.18)"},
        {"no library file", nullptr, true, false, nullptr, "CEF library missing ("},
        {"no CEF table", "109.1.5", false, false, nullptr, "Wrong CEF version (109.1.5 / 109.1.18)"},
        {"no CEF table, fallback", "109.1.5", false, true, "native", nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Start("", "{}");
        // Without a CEF table even a library of the right version cannot be used, and the log
        // reports this with the same "Wrong CEF version" line.
        gCefExists = row.cefTable;
        const fs::path library = folder_ / HOSTWEBVIEW_CEF_LIBRARY;
        // Three cases: an empty version gives a library without a version section, a set one gives
        // a library whose .version.json section holds it, and null leaves the folder without a
        // library.
        if (row.version != nullptr && *row.version == '\0')
            xjqtest::CopyWithSections(folder_, HOSTWEBVIEW_CEF_LIBRARY, {});
        else if (row.version != nullptr)
            xjqtest::CopyWithSections(folder_, HOSTWEBVIEW_CEF_LIBRARY,
                                      {{".version.json", std::string(R"({"productVersion":")") + row.version + "\"}"}});
        // CEF is asked for in each row, with Edge as the native table. The fallback flag decides
        // whether an unusable library ends in Edge or in an error.
        EXPECT_EQ(Host_StartWebView(true, row.fallback, &gEdge), row.started != nullptr);
        if (row.started == nullptr) {
            // After a failed start no table may stay installed, or later code would call into an
            // engine that never started.
            EXPECT_EQ(WebBrowser_GetOps(), nullptr);
            // The line names what it found wrong and the library's path.
            EXPECT_NE(Log().find(std::string(row.logged)), std::string::npos) << Log();
            EXPECT_NE(Log().find(library.string() + ")"), std::string::npos) << Log();
        } else {
            const bool cef = std::string(row.started) == "cef";
            // "native" in the rows means the table passed in above, here Edge.
            EXPECT_EQ(WebBrowser_GetOps(), cef ? &gCef : &gEdge);
            EXPECT_STREQ(Host_GetWebViewName(), cef ? "cef" : "edge");
            // The back end is given the library's path, the native one too when it stands in for CEF.
            EXPECT_EQ(recordingbrowser::Calls(), std::vector<std::string>{"Initialize " + library.string()});
            // When the native table stands in, the start counts as a success and the version is
            // not logged as an error.
            EXPECT_EQ(Log().find("Wrong CEF version"), std::string::npos);
        }
        Stop();
    }
}

// With no CEF wanted the back end gets an empty library path, hence the recorded "Initialize "
// with nothing after the blank. The release must call Shutdown and uninstall the table.
TEST_F(HostWebViewTest, WithoutCefTheNativeTableStartsAndIsReleased) {
    Start("", "{}");
    EXPECT_TRUE(Host_StartWebView(false, false, &gIE));
    EXPECT_STREQ(Host_GetWebViewName(), "ie");
    EXPECT_EQ(recordingbrowser::Calls(), std::vector<std::string>{"Initialize "});
    EXPECT_TRUE(Host_ReleaseWebView());
    EXPECT_EQ(WebBrowser_GetOps(), nullptr);
    EXPECT_EQ(recordingbrowser::Calls().back(), "Shutdown");

    // The fallback flag does not help when there is no native table to use: the start fails and
    // says so in the log.
    EXPECT_FALSE(Host_StartWebView(false, true, nullptr));
    EXPECT_NE(Log().find("Native webview failed to load"), std::string::npos);
}

// ---- Content URL and the skin web server ----

TEST_F(HostWebViewTest, AnInProcessEngineWithoutExternalPathsGetsTheVirtualOrigin) {
    // rfind with position 0 tests for a prefix, so the URL has to begin with the content scheme.
    // The phase shows that the web server was never brought up.
    Start("", "{}");
    EXPECT_TRUE(Host_SetContentUrl(true, false));
    EXPECT_EQ(ContentUrl().rfind(std::string(SkinPlatform_ContentScheme()) + "://", 0), 0u) << ContentUrl();
    EXPECT_EQ(SkinApp_GetPhase(), SKINAPP_PHASE_INITIALISED) << "no web server";
}

TEST_F(HostWebViewTest, TheWebServerServesSkinFilesOnlyToAnInProcessEngineAndEverythingToIE) {
    // The status tells where a request ended. 404 means the mask kept the handler from serving it.
    // 400 means the handler was reached and turned down a create request without a body. 200 on
    // the data store means its content was served.
    struct Row {
        const char *what;
        bool inProcess;
        bool externalPaths;
        uint8_t mask;
        const char *instancesStatus; // a create request without a body
        const char *dataStoreStatus;
    } rows[] = {
        {"CEF with external paths", true, true, HOSTWEBVIEW_MASK_IN_PROCESS, "404", "404"},
        {"IE with external paths", false, true, HOSTWEBVIEW_MASK_IE, "400", "200"},
        {"IE without", false, false, HOSTWEBVIEW_MASK_IE, "400", "200"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The app.json agrees with the flag passed to Host_SetContentUrl below, as it would in the
        // host.
        Start("", row.externalPaths ? R"({"webServer":{"externalPaths":["/index.html"]}})" : "{}");
        // A data store the handler would serve where allowed.
        SkinHandler_SetApp(SkinHandlerApp{SkinApp_GetInstanceId(), [] { return std::string(R"({"a":1})"); }});
        SkinHandler_SetServiceMask(2); // whatever was there is replaced
        // This call sets the mask and starts the server, so the URL is read after it.
        ASSERT_TRUE(Host_SetContentUrl(row.inProcess, row.externalPaths));
        EXPECT_EQ(SkinHandler_GetServiceMask(), row.mask);
        const std::string url = ContentUrl();
        // The check stops after the colon because the port can differ from run to run. The paths
        // below are appended directly, so the URL must end with a slash.
        ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
        EXPECT_EQ(url, SkinApp_GetContentUrl());
        // Skin files are served in all three rows; the mask affects just the other two requests.
        EXPECT_EQ(Status("GET", url + "index.html"), "200");
        EXPECT_EQ(Status("POST", url + "instances/"), row.instancesStatus);
        EXPECT_EQ(Status("GET", url + "datastore"), row.dataStoreStatus);
        Stop();
    }
}

TEST_F(HostWebViewTest, EdgeWithExternalPathsKeepsTheVirtualOriginBesideTheWebServer) {
    Start("", R"({"webServer":{"externalPaths":["/index.html"]}})");
    gEdgeAvailable = true;
    const WebBrowserOps *table = nullptr;
    // Edge has to be chosen before the content URL is set. The call below passes the same two
    // flags as the CEF row of the test above, where the content URL became the server's; here it
    // stays at the virtual origin.
    ASSERT_TRUE(Host_SelectWebView(&table));
    ASSERT_EQ(table, &gEdge);
    SkinHandler_SetApp(SkinHandlerApp{SkinApp_GetInstanceId(), [] { return std::string(R"({"a":1})"); }});
    ASSERT_TRUE(Host_SetContentUrl(true, true));
    // The server beside Edge is as restricted as the one for CEF, which the two requests at the
    // end confirm: the skin file is served, the data store is not.
    EXPECT_EQ(SkinHandler_GetServiceMask(), HOSTWEBVIEW_MASK_IN_PROCESS);
    const std::string origin = std::string(SkinPlatform_ContentScheme()) + "://";
    EXPECT_EQ(ContentUrl().rfind(origin, 0), 0u) << ContentUrl();
    EXPECT_EQ(SkinApp_GetContentUrl(), ContentUrl());
    // The content URL does not show the server's address here, so the server itself is asked for
    // it.
    const std::string server = SkinWebServer_GetUrl(SkinApp_WebServer());
    ASSERT_EQ(server.rfind("http://127.0.0.1:", 0), 0u) << server;
    EXPECT_EQ(Status("GET", server + "index.html"), "200");
    EXPECT_EQ(Status("GET", server + "datastore"), "404");
}

// ---- The startup window ----

TEST_F(HostWebViewTest, TheStartupWindowIsAskedForEvenWithAnEmptyId) {
    Start("", "{}");
    // Static because the observer captures nothing and so can reach no local variable. It is
    // cleared since it would keep its content if the test ran twice in one process.
    static std::vector<std::string> seen;
    seen.clear();
    const NotificationObserver observer = [](void *, const char *, const char *, const char *target, Dictionary *info) {
        const char *id = nullptr;
        seen.push_back(std::string(target) + " " +
                       (info != nullptr && Dictionary_GetStringByKey(info, "skinWindow", &id) ? id : "<none>"));
        return true;
    };
    // No target is given, so the observer hears all of them, and the comparison below checks that
    // the target was this application's instance.
    NotificationCenter_AddObserver("SkinApp", "OpenWindow", nullptr, observer);
    for (const char *id : {"", "0123456789abcdef0123456789abcdef"})
        EXPECT_TRUE(Host_OpenStartupWindow(id));
    EXPECT_TRUE(seen.empty()) << "fired on the next pump, not at once";
    EXPECT_TRUE(xjqtest::PumpNotificationsUntil([] { return seen.size() == 2; }));
    const std::string app = SkinApp_GetInstanceId();
    // The notifications arrive in the order of the calls. The first entry ends in a blank: the
    // empty id was passed on, neither dropped nor replaced.
    EXPECT_EQ(seen, (std::vector<std::string>{app + " ", app + " 0123456789abcdef0123456789abcdef"}));
    NotificationCenter_RemoveObserver("SkinApp", "OpenWindow", nullptr, observer);
}

} // namespace
