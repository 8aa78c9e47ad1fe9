// The CEF back end's process side on the fake engine runtime: loading, the settings drawn from the configuration,
// subprocess exits, shutdown, and the switches of the browser process and of launched subprocesses.
#include "browser/cef/cefwebbrowser.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "browser/cef/cefapp.h"
#include "browser/cef/cefruntime.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "crypto/authenticate.h"
#include "net/proxy/config.h"
#include "skin/ui/win32.h"
#include "support/centertest.h"
#include "support/scopedvariable.h"
#include "support/testutil.h"
#include "tests/plugins/fakecef.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

namespace {

// Exercises the process-wide start, message loop and shutdown of the browser back end, and the
// switches it puts on command lines, against a fake engine library. A test calls Start with a
// command line, adjusts the configuration, and then either runs the full Initialize or loads only
// the API table and questions the application object directly. The fake's counters, settings dump
// and command line text show what the engine was asked to do. Nearly all of this state is global
// to the process, so TearDown resets it, and table tests run TearDown by hand after each row.
int gRouterCalls = 0;
// Starts as a pointer that is neither null nor valid, so a registration called with null can be
// told from one that was never called. It must not be dereferenced before a call has replaced it.
Dictionary *gRouterConfig = reinterpret_cast<Dictionary *>(1);
// Stores the pointer without taking a reference, so a test may look into the dictionary only until
// TearDown ends the configuration.
bool CountRouter(Dictionary *config) {
    ++gRouterCalls;
    gRouterConfig = config;
    return true;
}

std::vector<std::pair<std::string, int>> gForwardAsked;
// Agrees to the two debug options for kind 0 only, and records every question, so a test can check
// the kind even for options that were refused.
bool ForwardDebugOptions(std::string_view name, int kind) {
    gForwardAsked.push_back({std::string(name), kind});
    return kind == 0 && (name == "debugdir" || name == "debugfile");
}

class CefRuntimeTest : public ::testing::Test {
protected:
    void Start(const char *commandLine) {
        CmdLine_Initialize(commandLine);
        xjqtest::StartNotificationCenter();
        WorkflowApp_Init(nullptr);
        // Set last, so TearDown undoes the three steps above only after all of them have run.
        started_ = true;
    }
    // Runs after each test and also by hand between table rows. The hooks and overrides are put
    // back whether or not the test called Start, while the services are ended, in reverse order of
    // Start, only when started_ is set.
    void TearDown() override {
        fakecef_reset();
        CEFWebBrowser_ResetForTesting();
        CefApp_ResetForTesting();
        CefApp_SetForwardFilter(nullptr);
        CefApp_SetDefaultArgumentsForTesting(nullptr);
        CEFWebBrowser_SetRouterRegistration(nullptr);
        quillet_config_set_proxy_override(nullptr);
        Authenticate_SetEnabled(true);
        // The exit code is global, and the subprocess test stores 3 in it, which would otherwise
        // carry over into later tests.
        Core_SetExitCode(0);
        if (started_) {
            WorkflowApp_Uninit();
            xjqtest::StopNotificationCenter();
            CmdLine_Uninitialize();
        }
    }
    // Needs a prior Start, since the configuration belongs to the running application. A failed
    // assertion here marks the test as failed but returns only from this helper.
    void Config(const char *path, const char *value) {
        ASSERT_TRUE(Dictionary_SetStringByPath(WorkflowApp_GetConfig(), path, value));
    }
    // Initialize on the fake runtime, with its log lines.
    bool Initialize(std::string *log = nullptr) {
        bool result = false;
        const std::string text = xjqtest::ConsoleLog([&] { result = CEFWebBrowser_Initialize(XJQ_FAKECEF_PATH); });
        if (log != nullptr)
            *log = text;
        return result;
    }
    // The switches the application object adds to an empty command line of the browser process.
    std::string BrowserSwitches(const char *existing = "") {
        cef_app_t *app = CefApp_Get();
        cef_command_line_t *line = fakecef_command_line_create(existing);
        // The callee releases the command line it is given; the extra reference keeps the object
        // alive for reading its text.
        CefRef_Add(line);
        // The null process type stands for the browser process.
        app->on_before_command_line_processing(app, nullptr, line);
        const std::string text = fakecef_command_line_text(line);
        CefRef_Release(line);
        CefRef_Release(app);
        return text;
    }
    // Plays one launch of a child process, where the argument holds the switches the engine has
    // already chosen. Each call counts as a launch and so moves the number in the log id on by
    // one.
    std::string SubprocessSwitches(const char *existing) {
        cef_app_t *app = CefApp_Get();
        cef_browser_process_handler_t *handler = app->get_browser_process_handler(app);
        cef_command_line_t *line = fakecef_command_line_create(existing);
        CefRef_Add(line);
        handler->on_before_child_process_launch(handler, line);
        const std::string text = fakecef_command_line_text(line);
        CefRef_Release(line);
        CefRef_Release(handler);
        CefRef_Release(app);
        return text;
    }

    bool started_ = false;
};

// Each row starts the application afresh and compares the complete settings, so a setting that
// appears without reason fails as surely as a missing one.
TEST_F(CefRuntimeTest, SettingsFollowTheConfiguration) {
    const auto home = xjqtest::MakeTempFolder("cefdata");
    // Moves the data home to a temporary folder, which makes the default root path predictable and
    // keeps the test out of the user's own data.
    xjqtest::ScopedVariable dataHome("XDG_DATA_HOME", home.c_str());
    const std::string root = home.string() + "/Acme/CEF/User Data";
    struct Row {
        const char *commandLine;
        std::vector<std::pair<const char *, const char *>> config;
        std::string settings;
        const char *logged;
    };
    // A configured name yields a root path below the data home, such as Acme/CEF/User Data. It is
    // left out when there is no name, when --user-data-dir is typed or when cef.cachePath is set.
    // Persistent cookies without a cache path are dropped with a log line. In the last row the
    // name N shapes the path, while the product macro Acme shapes the user agent.
    const Row rows[] = {
        {"prog", {}, R"({"size": 440, "log_severity": 99, "accept_language_list": "zz"})", nullptr},
        {"prog",
         {{"name", "Acme"}},
         R"({"size": 440, "root_cache_path": ")" + root + R"(", "log_severity": 99, "accept_language_list": "zz"})",
         nullptr},
        {"prog --user-data-dir=/u",
         {{"name", "Acme"}},
         R"({"size": 440, "log_severity": 99, "accept_language_list": "zz"})",
         nullptr},
        {"prog",
         {{"name", "Acme"}, {"cef.cachePath", "/c/{product}"}, {"allowMultipleInstances", "true"}},
         R"({"size": 440, "cache_path": "/c/Acme", "log_severity": 99, "accept_language_list": "zz"})",
         "Manually setting cache path is incompatible with multiple instances"},
        {"prog",
         {{"cef.persistSessionCookies", "true"}},
         R"({"size": 440, "log_severity": 99, "accept_language_list": "zz"})",
         "cef.cachePath must be specified to enable cef.persistSessionCookies"},
        {"prog",
         {{"cef.persistSessionCookies", "true"}, {"cef.cachePath", "/c"}},
         R"({"size": 440, "cache_path": "/c", "persist_session_cookies": 1, "log_severity": 99, )"
         R"("accept_language_list": "zz"})",
         nullptr},
        {"prog --no-sandbox --log-severity=info --cef-windowless",
         {{"cef.userAgent", "Agent/{product}"}, {"name", "N"}},
         R"({"size": 440, "no_sandbox": 1, "windowless_rendering_enabled": 1, "root_cache_path": ")" + home.string() +
             R"(/N/CEF/User Data", "user_agent": "Agent/Acme", "accept_language_list": "zz"})",
         nullptr},
    };
    for (const Row &row : rows) {
        Start(row.commandLine);
        for (auto &[path, value] : row.config)
            Config(path, value);
        // Must be set before Initialize, which expands {product} in the cache path and the user
        // agent.
        WorkflowApp_SetMacro("product", "Acme");
        std::string log;
        EXPECT_TRUE(Initialize(&log)) << row.commandLine;
        EXPECT_EQ(fakecef_settings_json(), row.settings) << row.commandLine;
        if (row.logged != nullptr) {
            EXPECT_NE(log.find(row.logged), std::string::npos) << log;
        }
        // Ends this row's application and resets the loaded back end, since a second load would be
        // refused otherwise. Clearing started_ afterwards keeps the fixture's final TearDown from
        // ending the services twice.
        TearDown();
        started_ = false;
    }
    std::filesystem::remove_all(home);
}

TEST_F(CefRuntimeTest, StartSetsHostMacrosAndRegistersTheRouterWithoutACefDictionary) {
    Start("prog --cef");
    CEFWebBrowser_SetRouterRegistration(CountRouter);
    // The counter outlives a test, so it is zeroed before the start whose calls are to be counted.
    gRouterCalls = 0;
    ASSERT_TRUE(Initialize());
    EXPECT_EQ(gRouterCalls, 1);
    EXPECT_EQ(gRouterConfig, nullptr);
    EXPECT_EQ(WorkflowApp_ExpandMacros("{host} {hostVersion} {hostMajorVersion} {hostEngineVersion}"),
              "CEF 109.1.18 109 109.1.18.2640");
    EXPECT_EQ(fakecef_count("cef_enable_highdpi_support"), 1);
    // Checked before the shutdown: the sandbox information is already given back during the start.
    EXPECT_EQ(fakecef_count("cef_sandbox_info_destroy"), 1);
    EXPECT_TRUE(CEFWebBrowser_Shutdown());
    EXPECT_EQ(fakecef_count("cef_shutdown"), 1);
    EXPECT_FALSE(CefApp_Exists()) << "the application object goes with the engine's last reference";
}

// This platform's release of the engine exports no high-DPI switch (only the Windows builds do) and no sandbox calls:
// a library without them loads, starts and shuts down.
TEST_F(CefRuntimeTest, ALibraryWithThisPlatformsExportsLoadsAndStarts) {
    Start("prog");
    // The variant library lies beside the regular fake, so its path is derived from that one.
    const std::string path =
        (std::filesystem::path(XJQ_FAKECEF_PATH).parent_path() / "libfakecef_linuxexports.so").string();
    bool started = false;
    const std::string log = xjqtest::ConsoleLog([&] { started = CEFWebBrowser_Initialize(path.c_str()); });
    ASSERT_TRUE(started) << log;
    // A missing optional export leaves a null entry in the API table instead of failing the load,
    // so code must test such an entry before calling it.
    EXPECT_EQ(CefApi_Get()->cef_enable_highdpi_support, nullptr);
    EXPECT_EQ(CefApi_Get()->cef_sandbox_info_create, nullptr);
    EXPECT_NE(CefApi_Get()->cef_initialize, nullptr);
    EXPECT_TRUE(CEFWebBrowser_Shutdown());
}

TEST_F(CefRuntimeTest, RouterGetsTheCefDictionaryWhenThereIsOne) {
    Start("prog");
    Config("cef.cachePath", "/c");
    CEFWebBrowser_SetRouterRegistration(CountRouter);
    gRouterCalls = 0;
    ASSERT_TRUE(Initialize());
    EXPECT_EQ(gRouterCalls, 1);
    ASSERT_NE(gRouterConfig, nullptr);
    // The key sits at the top level of the dictionary, which shows that the router got the cef
    // part and not the whole configuration, where it would lie one level deeper.
    EXPECT_TRUE(Dictionary_HasKey(gRouterConfig, "cachePath"));
}

// In CEF, a result of zero or more from the process call means that this was a subprocess and its
// work is done. The start therefore ends before cef_initialize, and false here tells the program
// to leave with the stored code, even though nothing failed.
TEST_F(CefRuntimeTest, SubprocessStoresItsExitCodeAndAnswersFalse) {
    Start("prog --type=renderer");
    fakecef_set_execute_result(3);
    std::string log;
    EXPECT_FALSE(Initialize(&log));
    EXPECT_EQ(Core_GetExitCode(), 3);
    EXPECT_NE(log.find("Exit Code - 3 (CEF)"), std::string::npos) << log;
    EXPECT_EQ(fakecef_count("cef_initialize"), 0);
    EXPECT_EQ(WorkflowApp_ExpandMacros("{host}"), "{host}") << "a subprocess sets no host macros";
    // The early exit must give back the sandbox information too.
    EXPECT_EQ(fakecef_count("cef_sandbox_info_destroy"), 1);
}

// Three attempts in one process, and their order matters: a missing file leaves the library
// unloaded and permits another try, the second attempt loads but fails to initialize, and the
// third is refused because of that load.
TEST_F(CefRuntimeTest, FailuresOfTheStart) {
    Start("prog");
    std::string log;
    // The inner expectation checks the result, the outer one that the failure left something in
    // the log.
    EXPECT_FALSE(xjqtest::ConsoleLog([] { EXPECT_FALSE(CEFWebBrowser_Initialize("/nonexistent/libcef.so")); }).empty());
    EXPECT_FALSE(CEFWebBrowser_IsLoaded());

    fakecef_set_api_hash("0000");
    fakecef_set_initialize_result(0);
    EXPECT_FALSE(Initialize(&log));
    EXPECT_NE(log.find("CEF library is incompatible with required one"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to initialize CEF"), std::string::npos) << log;
    EXPECT_EQ(fakecef_count("cef_initialize"), 1) << "a wrong hash does not stop the start";

    // Initialization would succeed from here on, so a failure can come only from the refused load.
    fakecef_set_initialize_result(1);
    EXPECT_FALSE(Initialize(&log)) << "a second load in the same process is refused";
    EXPECT_NE(log.find("Failed to load CEF library"), std::string::npos) << log;
    EXPECT_EQ(fakecef_count("cef_initialize"), 1);
}

// A UI task that ends the loop it runs in.
class QuitTask : public CefObject<QuitTask, true> {
public:
    CefInterface<cef_task_t> task{};
    QuitTask() {
        Bind<cef_task_t, &QuitTask::task>();
        // A lambda without captures converts to the plain function pointer that the C structure
        // holds.
        task.cef.execute = [](cef_task_t *) { CEFWebBrowser_QuitLoop(); };
    }
};

// The loop gives the engine a turn only when the engine asks for one: an idle second costs the start-up turn and
// the last turn at the quit, not one every few milliseconds; a task posted from another thread wakes the sleeping
// loop, which would otherwise never return.
TEST_F(CefRuntimeTest, LoopTurnsTheEngineWhenTheEngineAsks) {
    Start("prog");
    ASSERT_TRUE(Initialize());
    EXPECT_EQ(fakecef_count("schedule_pump"), 1) << "the engine is pumped by the program";
    SetTimer(HWND(), 0, 1000, [](HWND, UINT, uintptr_t id, DWORD) {
        // A timer repeats until it is killed, so it would fire again in the second loop below.
        KillTimer(HWND(), id);
        CEFWebBrowser_QuitLoop();
    });
    CEFWebBrowser_RunLoop();
    EXPECT_GE(fakecef_count("cef_do_message_loop_work"), 1);
    // The limit leaves one turn to spare, yet a loop that polled through the idle second would
    // exceed it many times over.
    EXPECT_LE(fakecef_count("cef_do_message_loop_work"), 3);

    QuitTask *quit = new QuitTask();
    std::thread poster([quit] { CefApi_Get()->cef_post_task(TID_UI, quit->Share<cef_task_t, &QuitTask::task>()); });
    CEFWebBrowser_RunLoop();
    // Joined only after the loop has returned; joined earlier, the task would always be queued
    // before the loop began, and waking it would not be tried.
    poster.join();
    quit->Release();
    EXPECT_EQ(fakecef_count("post_task_ui"), 1);
    // The count runs on from the first loop, so this limit covers both loops together.
    EXPECT_LE(fakecef_count("cef_do_message_loop_work"), 5);
    CEFWebBrowser_Shutdown();
}

// A nested loop (a modal dialog) that takes the loop's wake-up off the queue does not lose the engine's request: the
// main loop serves it when the nested loop returns. The stall timer only ends a loop that lost it.
bool gStalled = false;
TEST_F(CefRuntimeTest, RequestSurvivesANestedLoopThatTakesTheWakeUp) {
    Start("prog");
    ASSERT_TRUE(Initialize());
    gStalled = false;
    SetTimer(HWND(), 0, 10, [](HWND, UINT, uintptr_t id, DWORD) {
        KillTimer(HWND(), id);
        QuitTask *quit = new QuitTask();
        CefApi_Get()->cef_post_task(TID_UI, quit->Share<cef_task_t, &QuitTask::task>());
        // The engine holds its own reference from Share, so the task outlives this release and can
        // run later.
        quit->Release();
        MSG msg;
        // Empties the queue as a modal loop would, so the wake-up is gone by the time the main
        // loop looks for it.
        while (PeekMessageW(&msg, HWND(), 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
    });
    // Far longer than the 10 ms of the first timer, so it fires only if the request was lost, and
    // then turns an endless loop into a failed test.
    const uintptr_t stall = SetTimer(HWND(), 0, 30000, [](HWND, UINT, uintptr_t id, DWORD) {
        KillTimer(HWND(), id);
        gStalled = true;
        CEFWebBrowser_QuitLoop();
    });
    CEFWebBrowser_RunLoop();
    // Normally the timer has not fired yet, and left alive it could end the loop of a later test.
    KillTimer(HWND(), stall);
    EXPECT_FALSE(gStalled) << "the posted task never ran";
    EXPECT_EQ(fakecef_count("post_task_ui"), 1);
    CEFWebBrowser_Shutdown();
}

// Shutdown answers true even where it does nothing, so the count of cef_shutdown is what tells a
// real shutdown from a skipped one.
TEST_F(CefRuntimeTest, ShutdownOnlyWhenLoadedAndOnTheUiThread) {
    Start("prog");
    EXPECT_TRUE(CEFWebBrowser_Shutdown());
    EXPECT_EQ(fakecef_count("cef_shutdown"), 0);
    ASSERT_TRUE(Initialize());
    // CEF must be shut down on the thread that initialized it, so a call from another thread
    // leaves the engine running for the proper call below.
    std::thread other([] { EXPECT_TRUE(CEFWebBrowser_Shutdown()); });
    other.join();
    EXPECT_EQ(fakecef_count("cef_shutdown"), 0);
    EXPECT_TRUE(CEFWebBrowser_Shutdown());
    EXPECT_EQ(fakecef_count("cef_shutdown"), 1);
}

TEST_F(CefRuntimeTest, CrossOriginWhitelistTakesHostsWithoutPorts) {
    Start("prog");
    Dictionary *config = WorkflowApp_GetConfig();
    Json json;
    Dictionary *parsed = Dictionary_Create();
    Json_Init(&json, parsed, true);
    ASSERT_TRUE(Json_ParseText(&json, R"({"cef": {"crossOriginWhitelist": ["https://api.example.com:8443/x",
                                                                             "https://&#99;dn.example.org/"]}})"));
    Dictionary_Merge(config, Dictionary_Unwrap(parsed), 0);
    Dictionary_Release(&parsed);
    // Loading the API table is enough to create and question the application object; the engine
    // itself is not started.
    CefApi_Load(XJQ_FAKECEF_PATH);
    cef_app_t *app = CefApp_Get();
    EXPECT_TRUE(CefApp_IsCrossOriginHost("api.example.com"));
    EXPECT_TRUE(CefApp_IsCrossOriginHost("cdn.example.org"));
    EXPECT_FALSE(CefApp_IsCrossOriginHost("example.com"));
    CefRef_Release(app);
    EXPECT_FALSE(CefApp_Exists());
}

TEST_F(CefRuntimeTest, ProxyRules) {
    struct Row {
        const char *commandLine;
        const char *rules;
    };
    const Row rows[] = {
        {"prog", ""},
        {"prog --proxy=http://a:3128;https://b:3129", "http=a;https=b"},
        {"prog --proxy=http://a:3128,https://b:3129", "http=a;https=b"},
        {"prog --proxy=:1;b:3129", ";b"},
        {"prog --proxy=http://user:pw@h:8080;x", "http=h;x"},
    };
    for (const Row &row : rows) {
        Start(row.commandLine);
        EXPECT_EQ(CefApp_BuildProxyRules(), row.rules) << row.commandLine;
        TearDown();
        started_ = false;
    }
}

TEST_F(CefRuntimeTest, BrowserSwitchesCarryProxyGpuAndDefaults) {
    Start("prog --proxy=http://a:3128;https://b:3129 --b");
    CefApi_Load(XJQ_FAKECEF_PATH);
    // Placed in the environment before the proxy configuration is initialized, so the bypass list
    // can be drawn from it.
    xjqtest::ScopedVariable noProxy("no_proxy", "a.test,b.test");
    ASSERT_TRUE(quillet_config_init());
    // Applies to both schemes and is appended after the typed rules. It keeps its port, where the
    // typed proxies lose theirs.
    quillet_config_set_proxy_override("c:8080");
    // Of these three only --a=1 is added: --b is on the program's command line, and --c is already
    // among the engine's switches.
    CefApp_SetDefaultArgumentsForTesting("--a=1 --b --c");
    // Brings in the three GPU switches checked below.
    Config("cef.offscreenRender", "true");
    const std::string text = BrowserSwitches("--c");
    EXPECT_NE(text.find("--a=1 "), std::string::npos) << text;
    EXPECT_EQ(xjqtest::CountOf(text, "--b"), 0u) << "typed on the command line: " << text;
    EXPECT_EQ(xjqtest::CountOf(text, "--c"), 1u) << "already a switch: " << text;
    EXPECT_NE(text.find("--disable-gpu --disable-gpu-compositing --disable-gpu-shader-disk-cache"), std::string::npos)
        << text;
    EXPECT_NE(text.find("--proxy-server=http=a;https=b;http=c:8080;https=c:8080 --proxy-bypass-list="),
              std::string::npos)
        << text;
    // Takes everything up to the end of the text, which works because the bypass list is the last
    // switch added.
    const std::string bypass = text.substr(text.find("--proxy-bypass-list=") + strlen("--proxy-bypass-list="));
    EXPECT_NE(bypass.find("a.test;"), std::string::npos) << bypass;
    // The commas of no_proxy must become semicolons, and the local names close the list.
    EXPECT_EQ(bypass.find(','), std::string::npos) << bypass;
    EXPECT_EQ(bypass.substr(bypass.size() - strlen(";localhost;127.0.0.1")), ";localhost;127.0.0.1") << bypass;

    // A bypass list that is already present keeps the back end from adding a proxy server of its
    // own.
    const std::string given = BrowserSwitches("--proxy-bypass-list=x");
    EXPECT_EQ(given.find("--proxy-server"), std::string::npos) << given;
    // TearDown clears only the override, so the configuration initialized in this test is ended
    // here.
    quillet_config_uninit();
}

// Only the debugging port depends on authentication; the language switch stays in both cases.
TEST_F(CefRuntimeTest, AuthenticationDropsRemoteDebugging) {
    Start("prog");
    CefApi_Load(XJQ_FAKECEF_PATH);
    Config("cef.cachePath", "/c");
    Authenticate_SetEnabled(true);
    EXPECT_EQ(BrowserSwitches("--remote-debugging-port=9222 --lang=de"), "--lang=de");
    Authenticate_SetEnabled(false);
    EXPECT_EQ(BrowserSwitches("--remote-debugging-port=9222 --lang=de"), "--remote-debugging-port=9222 --lang=de");
}

// The log id is made of the parent's debugfileid if there is one, then cef, a two-digit launch
// number and the process type if known: A7.cef.00.gpu, or cef.01 for a launch without a type.
// Numbers begin at 00 again in each row. The filter is asked with kind 0 under --no-sandbox and
// with kind 1 otherwise, so --debugdir is forwarded only in the second row, while --enable-logging
// passes although the filter refuses it.
TEST_F(CefRuntimeTest, SubprocessesGetNumberedLogIdsAndForwardedOptions) {
    struct Row {
        const char *commandLine;
        std::vector<std::string> launches;
        int kind;
    };
    const Row rows[] = {
        {"prog --debugdir=/d --enable-logging --other=1",
         {"--type=renderer --enable-logging --debugfileid=cef.00.renderer", "--enable-logging --debugfileid=cef.01"},
         1},
        {"prog --no-sandbox --debugfileid=A7 --debugdir=/d",
         {"--type=gpu --debugdir=/d --debugfileid=A7.cef.00.gpu",
          "--type=renderer --debugdir=/d --debugfileid=A7.cef.01.renderer"},
         0},
    };
    for (const Row &row : rows) {
        Start(row.commandLine);
        CefApi_Load(XJQ_FAKECEF_PATH);
        CefApp_SetForwardFilter(ForwardDebugOptions);
        gForwardAsked.clear();
        // These are the switches the engine itself chose for the two launches; the empty one plays
        // a launch without a process type.
        const char *types[] = {row.kind == 1 ? "--type=renderer" : "--type=gpu",
                               row.kind == 1 ? "" : "--type=renderer"};
        for (size_t i = 0; i < row.launches.size(); ++i)
            EXPECT_EQ(SubprocessSwitches(types[i]), row.launches[i]) << row.commandLine;
        // The loop below would pass on an empty list, so the filter must have been asked at least
        // once.
        ASSERT_FALSE(gForwardAsked.empty());
        for (auto &[name, kind] : gForwardAsked)
            EXPECT_EQ(kind, row.kind) << name;
        TearDown();
        started_ = false;
    }
}

// The script has to yield two numbers, width and height. A shorter array or a missing context
// gives the pair of -1, which callers must tell from a real size.
TEST_F(CefRuntimeTest, MeasureContent) {
    Start("prog");
    ASSERT_TRUE(Initialize());
    CefString url("https://content/");
    cef_window_info_t info{};
    cef_browser_settings_t settings{};
    cef_browser_t *browser =
        CefApi_Get()->cef_browser_host_create_browser_sync(&info, nullptr, url.Get(), &settings, nullptr, nullptr);
    ASSERT_NE(browser, nullptr);
    // The frame goes into three calls without an added reference, so measuring must leave the
    // caller's reference alone, unlike the engine callbacks.
    cef_frame_t *frame = fakecef_main_frame();
    fakecef_set_eval_value(fakecef_v8_int_array({1200, 3000}));
    EXPECT_EQ(CefApp_MeasureContent(frame), std::make_pair(1200, 3000));
    fakecef_set_eval_value(fakecef_v8_int_array({1200}));
    EXPECT_EQ(CefApp_MeasureContent(frame), std::make_pair(-1, -1));
    fakecef_set_context(false);
    EXPECT_EQ(CefApp_MeasureContent(frame), std::make_pair(-1, -1));
    CefRef_Release(browser);
}

} // namespace
