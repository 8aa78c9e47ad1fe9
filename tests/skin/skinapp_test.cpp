// SkinApp in the process: the application configuration and switches, the window list and phase machine over a
// fake window module, the content URL and developer server, the data store read from an ELF section and verified
// against a key (tokens signed with openssl), forced shutdown requests, and the local storage erase.
#include "skin/skinapp.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/notification.h"
#include "crypto/auth.h"
#include "crypto/authenticate.h"
#include "skin/skinfile.h"
#include "support/centertest.h"
#include "support/serverprocess.h"
#include "support/signedfiles.h"
#include "support/testutil.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

namespace fs = std::filesystem;

struct SkinWindow {
    std::string id;
    int ticksLeft = -1; // ticks until it ends; -1: open until closed
    bool closed = false;
    int activated = 0;
};

namespace {

// The fake window module: windows that end after a number of ticks or once closed.
struct FakeWindows {
    // One text per call in call order, such as "open w1 J" or "close w1"; tick, id and activate
    // calls leave no entry.
    std::vector<std::string> log;
    std::vector<int> ticksToLive; // for the windows made next, in order
    // Makes the open step report failure, after the window was made and the call logged.
    bool openFails = false;
    // Only grows, so ids run w1, w2 and so on and are not reused within a test.
    int made = 0;
};
// The operations are lambdas without captures, so they reach the current test's record through
// this pointer. It is null outside a test, and they must not be called then.
FakeWindows *gWindows = nullptr;

// The entries are matched to the members by position, so their order has to follow the declaration
// of SkinAppWindowOps.
const SkinAppWindowOps kFakeOps = {
    [] {
        // Owned by the application from here on; the release entry below deletes it.
        auto *window = new SkinWindow();
        window->id = "w" + std::to_string(++gWindows->made);
        // With no lifetime left in the list the window keeps -1 and stays open until it is closed.
        if (!gWindows->ticksToLive.empty()) {
            window->ticksLeft = gWindows->ticksToLive.front();
            gWindows->ticksToLive.erase(gWindows->ticksToLive.begin());
        }
        return window;
    },
    [](SkinWindow *window, Dictionary *config) {
        // Stays null when the configuration has no title, which the log shows as "-".
        const char *title = nullptr;
        Dictionary_GetStringByKey(config, "title", &title);
        gWindows->log.push_back("open " + window->id + " " + (title != nullptr ? title : "-"));
        return !gWindows->openFails;
    },
    [](SkinWindow *window) {
        // A close only marks the window; the next tick reports the end by returning false.
        if (window->closed)
            return false;
        // A negative count is tested first and is not decremented. With 1 the first tick brings it
        // to 0 and ends the window; with 2 the window survives one tick and ends on the second.
        return window->ticksLeft < 0 || --window->ticksLeft > 0;
    },
    [](SkinWindow *window) {
        gWindows->log.push_back("close " + window->id);
        window->closed = true;
        return true;
    },
    [](SkinWindow *window) { return window->id; },
    [](SkinWindow **window) {
        gWindows->log.push_back("release " + (*window)->id);
        delete *window;
        *window = nullptr;
    },
    [](const char *identity) {
        gWindows->log.push_back(std::string("register ") + identity);
        return true;
    },
    [] {
        gWindows->log.push_back("unregister");
        return true;
    },
    [](SkinWindow *window) {
        window->activated++;
        return true;
    },
};

// The URL is "xjqskin://", 32 lower-case Base32 characters, "." and the domain, then "/".
bool IsOrigin(const std::string &url, const std::string &domain) {
    const std::string scheme = "xjqskin://";
    // For the domain "skin" the length is 10 + 32 + 1 + 4 + 1 = 48. Checking it first keeps the
    // indexing below within the string.
    if (url.size() != scheme.size() + 32 + 1 + domain.size() + 1 || url.rfind(scheme, 0) != 0)
        return false;
    for (size_t i = scheme.size(); i < scheme.size() + 32; i++)
        if (!((url[i] >= 'a' && url[i] <= 'z') || (url[i] >= '2' && url[i] <= '7')))
            return false;
    // What is left after the random part must be exactly the dot, the domain and the slash, for
    // example ".skin/".
    return url.substr(scheme.size() + 32) == "." + domain + "/";
}

void SetCommandLine(const char *text) {
    // SetUp has already initialised a command line, so the old one is dropped before the new text
    // is parsed.
    CmdLine_Uninitialize();
    CmdLine_Initialize(text);
}

// Reports failure and leaves the buffer unfilled, so a caller that ignored the result would use
// bytes that were never made.
bool FailingRandom(void *, size_t) {
    return false;
}

class SkinAppTest : public xjqtest::LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        CmdLine_Initialize("skinapp_test");
        xjqtest::StartNotificationCenter();
        Auth_Start();
        WorkflowApp_Init(nullptr);
        Debug_SetFlags(Debug_Flags() | DEBUG_FLAG_CMDLINE); // message boxes are logged, not shown
        skin_ = folder_ / "skin";
        fs::create_directories(skin_);
        gWindows = &windows_;
        // Set after gWindows, because the operations use that pointer as soon as one of them is
        // called.
        SkinApp_SetWindowOps(&kFakeOps);
        SkinApp_Init();
        SkinApp_SetAppConfigCallback(nullptr, SkinApp_ApplyToWorkflowApp);
    }
    void TearDown() override {
        // Goes first, while the fake operations and gWindows are still in place: shutting down
        // calls back into them, for example to unregister the window class.
        SkinApp_Shutdown();
        SkinApp_SetWindowOps(nullptr);
        // Also covers a test that stopped at a failed assertion before it could put the normal
        // source back.
        SkinApp_SetRandomSource(nullptr);
        gWindows = nullptr;
        SkinFile_UnloadStore();
        WorkflowApp_Uninit();
        Auth_Stop();
        xjqtest::StopNotificationCenter();
        CmdLine_Uninitialize();
        LogFileTest::TearDown();
    }
    // Writes the skin's files and loads the folder as the store.
    void WriteSkin(const std::map<std::string, std::string> &files) {
        // Files from earlier calls stay in the folder, so an empty map just loads the store from
        // what is already there. Tests that write app.json themselves rely on this.
        for (const auto &[name, text] : files)
            xjqtest::WriteText(skin_ / name, text);
        ASSERT_TRUE(SkinFile_LoadStore(skin_.c_str()));
    }
    // The settings go into the workflow configuration, which outlives a single load. Tests that
    // load several configurations recreate WorkflowApp between rows where old values would show
    // through.
    bool Load() { return SkinApp_LoadAppConfig(WorkflowApp_GetConfig()); }
    // The fallback text tells a missing value from an empty one.
    std::string Config(const char *path) { return WorkflowApp_GetConfigString(path, "<none>"); }

    fs::path skin_;
    FakeWindows windows_;
};

TEST_F(SkinAppTest, AppConfigDefaultsSwitchesAndFailures) {
    // With nothing configured Edge and IE are on and CEF is off, and a row changes only what it
    // names: "json" turns Edge off and CEF on while IE keeps its default. A missing file is logged
    // but still loads the defaults, whereas a broken one fails the load.
    struct Row {
        const char *what;
        std::map<std::string, std::string> files;
        bool loads;
        const char *name;
        bool edge, ie, cef;
        const char *logged;
    } rows[] = {
        {"no configuration", {}, true, "Kestrane Host", true, true, false, "Unable to open app config"},
        {"json",
         {{"app.json", R"({"name":"Demo","edge":{"enabled":false},"cef":{"enabled":true}})"}},
         true,
         "Demo",
         false,
         true,
         true,
         nullptr},
        {"yaml", {{"app.yaml", "name: Yam\nie:\n  enabled: false\n"}}, true, "Yam", true, false, false, nullptr},
        {"json before yaml",
         {{"app.json", R"({"name":"J"})"}, {"app.yaml", "name: Y\n"}},
         true,
         "J",
         true,
         true,
         false,
         nullptr},
        {"broken json",
         {{"app.json", R"({"name":)"}},
         false,
         nullptr,
         true,
         true,
         false,
         "Unable to parse app config (app.json)"},
    };
    for (const Row &row : rows) {
        // The folder is emptied and the store unloaded, or a row without app.json would still find
        // the file of the row before it.
        fs::remove_all(skin_);
        fs::create_directories(skin_);
        SkinFile_UnloadStore();
        WriteSkin(row.files);
        EXPECT_EQ(Load(), row.loads) << row.what;
        // The failing row has a null name, so the values are compared only after a successful
        // load.
        if (row.loads) {
            EXPECT_EQ(Config("name"), row.name) << row.what;
            EXPECT_EQ(Config("startupWindowConfig"), "main.json") << row.what;
            EXPECT_EQ(WorkflowApp_GetConfigBool("allowMultipleInstances"), false) << row.what;
            EXPECT_EQ(SkinApp_IsEdgeEnabled(), row.edge) << row.what;
            EXPECT_EQ(SkinApp_IsIEEnabled(), row.ie) << row.what;
            EXPECT_EQ(SkinApp_IsCefEnabled(), row.cef) << row.what;
        }
        const std::string log = TakeLog();
        if (row.logged != nullptr) {
            EXPECT_NE(log.find(row.logged), std::string::npos) << row.what << ": " << log;
        }
        // The next row starts from a fresh workflow configuration.
        WorkflowApp_Uninit();
        WorkflowApp_Init(nullptr);
    }
}

TEST_F(SkinAppTest, RequiredDataStoreMissingRefusesTheStart) {
    // This test program carries no data store.
    WriteSkin({{"app.json", R"({"requiresDataStore":true})"}});
    EXPECT_FALSE(Load());
    const std::string log = TakeLog();
    EXPECT_NE(log.find("Required embedded datastore is missing"), std::string::npos) << log;
    // The refusal is also shown in a message box, which the flag from SetUp sends to the log; its
    // text appears there as the key.
    EXPECT_NE(log.find("Host_DataStoreMissing"), std::string::npos) << log;
}

TEST_F(SkinAppTest, WindowConfigsByTypeAndThePhaseMachine) {
    WriteSkin({{"main.json", R"({"title":"J"})"},
               {"side.yml", "title: Y\n"},
               {"notes.txt", R"({"title":"T"})"},
               {"bad.json", "{"}});
    ASSERT_TRUE(Load());
    // An empty id means that no window was kept. The extension decides the parser: notes.txt holds
    // valid JSON and is refused all the same.
    struct Row {
        const char *path;
        const char *id;
        const char *logged;
    } rows[] = {
        {"main.json", "w1", nullptr},
        {"side.yml", "w2", nullptr},
        {"notes.txt", "", "Unable to parse window config (notes.txt)"},
        {"bad.json", "", "Unable to parse window config (bad.json)"},
        {"missing.json", "", "Unable to open window config (missing.json)"},
    };
    // Both windows end at their first tick, yet they leave one at a time: the count goes from 2 to
    // 1 to 0 over the two ticks after the start.
    windows_.ticksToLive = {1, 1};
    for (const Row &row : rows) {
        EXPECT_EQ(SkinApp_LoadWindowConfig(row.path), row.id) << row.path;
        if (row.logged != nullptr) {
            const std::string log = TakeLog();
            EXPECT_NE(log.find(row.logged), std::string::npos) << row.path << ": " << log;
        }
    }
    // Only two entries: a file that is missing or does not parse is refused before a window is
    // asked to open.
    EXPECT_EQ(windows_.log, (std::vector<std::string>{"open w1 J", "open w2 Y"}));
    // The window loaded first is the main one.
    EXPECT_TRUE(SkinApp_IsMainWindow("w1"));
    EXPECT_FALSE(SkinApp_IsMainWindow("w2"));

    // Phase 1 ticks as an unknown state; once started, one ended window leaves per tick.
    EXPECT_TRUE(SkinApp_Tick());
    EXPECT_NE(TakeLog().find("Unknown state in app (1)"), std::string::npos);
    ASSERT_TRUE(SkinApp_Start("1.2.3"));
    EXPECT_TRUE(SkinApp_Tick());
    EXPECT_EQ(SkinApp_CountWindows(), 1u);
    EXPECT_TRUE(SkinApp_Tick());
    EXPECT_EQ(SkinApp_CountWindows(), 0u);
    // The tick that removes the last window still returns true and moves the phase on; the tick
    // after it returns false, and a further start is refused.
    EXPECT_EQ(SkinApp_GetPhase(), SKINAPP_PHASE_ENDED);
    EXPECT_FALSE(SkinApp_Tick());
    EXPECT_FALSE(SkinApp_Start("1.2.3"));
}

TEST_F(SkinAppTest, CloseAllRunsOnceThroughTheMainQueue) {
    WriteSkin({{"main.json", "{}"}});
    ASSERT_TRUE(Load());
    ASSERT_EQ(SkinApp_LoadWindowConfig("main.json"), "w1");
    ASSERT_EQ(SkinApp_LoadWindowConfig("main.json"), "w2");
    SkinApp_Start("1");
    // The request takes effect in stages: the next tick puts the closing on the main queue, the
    // pump runs it, and the ticks after that remove the closed windows.
    SkinApp_RequestCloseAll(true);
    EXPECT_TRUE(SkinApp_Tick());
    EXPECT_EQ(std::count(windows_.log.begin(), windows_.log.end(), "close w1"), 0) << "closed through the queue";
    xjqtest::PumpMainThread();
    // A second tick and pump would log each close twice if the request were still pending; the
    // counts below stay at 1.
    EXPECT_TRUE(SkinApp_Tick());
    xjqtest::PumpMainThread();
    EXPECT_EQ(std::count(windows_.log.begin(), windows_.log.end(), "close w1"), 1);
    EXPECT_EQ(std::count(windows_.log.begin(), windows_.log.end(), "close w2"), 1);
    // One closed window left in the tick before the second pump and the other leaves here, so the
    // next tick is the first to return false.
    EXPECT_TRUE(SkinApp_Tick());
    EXPECT_FALSE(SkinApp_Tick());
    EXPECT_FALSE(SkinApp_Tick());

    // A window that does not open is not kept.
    windows_.openFails = true;
    EXPECT_EQ(SkinApp_LoadWindowConfig("main.json"), "");
    EXPECT_EQ(SkinApp_CountWindows(), 0u);
}

TEST_F(SkinAppTest, ShutdownUnregistersTheClassAndStartsAFreshRecord) {
    WriteSkin({{"app.json", R"({"name":"Multi","allowMultipleInstances":true})"}});
    ASSERT_TRUE(Load());
    const std::string id = SkinApp_GetInstanceId();
    EXPECT_EQ(id.size(), 32u);
    // Several instances allowed: no tracker, yet the window class is registered under the name.
    EXPECT_TRUE(SkinApp_CheckSingleInstance(nullptr));
    // Without a tracker there is no running instance to reach, so sending reports failure.
    EXPECT_FALSE(SkinApp_SendToRunningInstance("x", 1));
    EXPECT_TRUE(SkinApp_Shutdown());
    // No window configuration was loaded, so registering and unregistering the class are the only
    // calls the fake saw.
    EXPECT_EQ(windows_.log, (std::vector<std::string>{"register Multi", "unregister"}));
    EXPECT_EQ(SkinApp_GetPhase(), SKINAPP_PHASE_NEW);
    // Shutting down also replaces the instance id and drops the configuration, so neither value
    // may be kept across it.
    EXPECT_NE(SkinApp_GetInstanceId(), id);
    EXPECT_EQ(SkinApp_GetConfig(), nullptr);
    EXPECT_FALSE(SkinApp_Tick()) << "phase 0 is the end";
}

TEST_F(SkinAppTest, ContentUrlIsARandomOriginOfTheConfiguredDomain) {
    // The domain comes from an enabled browser's settings. Edge is on by default and comes first,
    // hence "edge.test". CEF counts only when it is enabled, so "cef.test" is ignored with Edge
    // off. Surrounding dots are trimmed, ".example." giving "example", and an empty or absent
    // domain becomes "skin".
    struct Row {
        const char *appJson;
        const char *domain;
    } rows[] = {
        {"{}", "skin"},
        {R"({"cef":{"enabled":true,"contentDomain":".example."}})", "example"},
        {R"({"cef":{"enabled":true,"contentDomain":""}})", "skin"},
        {R"({"cef":{"contentDomain":"cef.test"},"edge":{"contentDomain":"edge.test"}})", "edge.test"},
        {R"({"cef":{"contentDomain":"cef.test"},"edge":{"enabled":false}})", "skin"},
    };
    for (const Row &row : rows) {
        xjqtest::WriteText(skin_ / "app.json", row.appJson);
        // The loaded store is dropped so that the app.json just written is the one read.
        SkinFile_UnloadStore();
        WriteSkin({});
        ASSERT_TRUE(Load()) << row.appJson;
        const std::string url = SkinApp_GetContentUrl();
        EXPECT_TRUE(IsOrigin(url, row.domain)) << row.appJson << ": " << url;
        EXPECT_EQ(SkinApp_GetContentUrl(), url) << "kept until the configuration loads again";
        EXPECT_TRUE(SkinApp_IsContentUrl((url + "index.html?a=1").c_str()));
        std::string upper = url;
        // The scheme and host of a URL do not depend on case, so the upper-case form has to be
        // recognised as the same origin.
        std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return (char)std::toupper(c); });
        EXPECT_TRUE(SkinApp_IsContentUrl(upper.c_str())) << upper;
        // Scheme and domain match here, but the random label does not, so another origin under the
        // same domain is not taken for this one.
        EXPECT_FALSE(SkinApp_IsContentUrl("xjqskin://other.skin/"));
        ASSERT_TRUE(Load());
        EXPECT_NE(SkinApp_GetContentUrl(), url) << "a new origin per configuration load";
        WorkflowApp_Uninit();
        WorkflowApp_Init(nullptr);
    }
}

TEST_F(SkinAppTest, FailedRandomSourceGivesNoOrigin) {
    WriteSkin({});
    ASSERT_TRUE(Load());
    // Set only after the load has succeeded: the random part is drawn when the URL is first asked
    // for, not while loading.
    SkinApp_SetRandomSource(FailingRandom);
    EXPECT_EQ(SkinApp_GetContentUrl(), "");
    // With no origin made, a URL with an empty random label must not match by accident.
    EXPECT_FALSE(SkinApp_IsContentUrl("xjqskin://.skin/"));
    EXPECT_NE(TakeLog().find("Unable to make content url"), std::string::npos);
    SkinApp_SetRandomSource(nullptr);
    // The failure is not remembered; the next request with a working source makes an origin.
    EXPECT_TRUE(IsOrigin(SkinApp_GetContentUrl(), "skin"));
}

TEST_F(SkinAppTest, DevServerOnlyWithAuthenticationOff) {
    WriteSkin({});
    ASSERT_TRUE(Load());
    SetCommandLine("skinapp_test --devserver=http://127.0.0.1:5173/");
    // A fixed value in place of the random origin lets the expected URLs below be written out.
    WorkflowApp_SetMacro("#contentUrl", "xjqskin://abc.skin/");
    // The configured URL brings a query of its own, so adding the window id has to extend that
    // query and keep "b=2".
    Dictionary *root = xjqtest::ParseJsonText(R"({"url":"{contentUrl}index.html?b=2"})");
    Dictionary *config = Dictionary_Unwrap(root);

    // The first half depends on authentication being on: the switch is on the command line, but it
    // has no effect yet.
    ASSERT_TRUE(Authenticate_Enabled());
    EXPECT_EQ(SkinApp_GetDevServerOrigin(), "");
    EXPECT_FALSE(SkinApp_IsDevServerUrl("http://127.0.0.1:5173/x"));
    EXPECT_EQ(SkinApp_ExpandString("{contentUrl}"), "xjqskin://abc.skin/");
    std::string url = SkinApp_BuildWindowUrl("w9", config);
    EXPECT_EQ(url.rfind("xjqskin://abc.skin/index.html?", 0), 0u) << url;
    EXPECT_NE(url.find("b=2"), std::string::npos) << url;
    EXPECT_NE(url.find("window=w9"), std::string::npos) << url;
    EXPECT_EQ(url.find("skinserver"), std::string::npos) << url;

    Authenticate_SetEnabled(false);
    // The slash at the end of the switch is not part of the origin, while the expanded
    // {contentUrl} below ends in one.
    EXPECT_EQ(SkinApp_GetDevServerOrigin(), "http://127.0.0.1:5173");
    EXPECT_TRUE(SkinApp_IsDevServerUrl("http://127.0.0.1:5173/x"));
    EXPECT_EQ(SkinApp_ExpandString("{contentUrl}"), "http://127.0.0.1:5173/");
    url = SkinApp_BuildWindowUrl("w9", config);
    EXPECT_EQ(url.rfind("http://127.0.0.1:5173/index.html?", 0), 0u) << url;
    EXPECT_NE(url.find("window=w9"), std::string::npos) << url;
    // The page now comes from the developer server, so the content URL it would have had travels
    // along as a parameter.
    EXPECT_NE(url.find("skinserver=xjqskin://abc.skin/&"), std::string::npos) << url;
    // The fixture does not reset this setting, so the test puts it back itself.
    Authenticate_SetEnabled(true);
    // The configuration was obtained by unwrapping this root, so only the root is released, and
    // only after the last use.
    Dictionary_Release(&root);
}

TEST_F(SkinAppTest, DataStoreJsonFromAVerifiedToken) {
    const std::string key = std::string(XJQ_TEST_DATA_DIR) + "/jws/rsa.key";
    const std::string spki = xjqtest::ReadText(std::string(XJQ_TEST_DATA_DIR) + "/jws/rsa.spki.b64");
    // The store's name is what "dataStorePublicKey" refers to; a name without a store must fail,
    // as the last row shows.
    ASSERT_TRUE(WorkflowApp_AddKeyStore("dskey", spki.c_str()));
    // A filled list or object under "data" is returned alone; with "data" absent or empty the
    // whole payload comes back. The times are seconds since 1970: 1000 is long past and
    // 99999999999 far ahead, so these rows do not depend on the day they run.
    struct Row {
        const char *what;
        const char *payload;
        const char *keyName; // null: no key configured
        const char *expected;
    } rows[] = {
        {"list under data", R"({"data":[1,"two"],"iss":"x"})", "dskey", R"([1,"two"])"},
        {"object under data", R"({"data":{"a":"b"}})", "dskey", R"({"a":"b"})"},
        {"no data member", R"({"a":1})", "dskey", R"({"a":1})"},
        {"empty data member", R"({"data":[],"a":1})", "dskey", R"({"data":[],"a":1})"},
        {"expired", R"({"data":[1],"exp":1000})", "dskey", ""},
        {"not yet valid", R"({"data":[1],"nbf":99999999999})", "dskey", ""},
        {"valid window", R"({"data":[1],"nbf":1000,"exp":99999999999})", "dskey", "[1]"},
        {"key naming no store", R"({"data":[1]})", "nostore", ""},
    };
    int n = 0;
    for (const Row &row : rows) {
        const std::string token = xjqtest::SignJwsWithOpenssl(folder_, row.payload, key);
        ASSERT_FALSE(token.empty()) << row.what;
        // Each row gets a program file of its own, prog0, prog1 and so on, carrying the token in
        // an added section.
        const fs::path program = xjqtest::CopyWithSections(folder_, "prog" + std::to_string(n++),
                                                           {{".datastore", xjqtest::DataStoreBlock(token)}});
        xjqtest::WriteText(skin_ / "app.json", std::string(R"({"dataStorePublicKey":")") + row.keyName + "\"}");
        SkinFile_UnloadStore();
        WriteSkin({});
        ASSERT_TRUE(Load()) << row.what;
        EXPECT_EQ(SkinApp_GetDataStoreJson(program.c_str()), row.expected) << row.what;
        // The rows are signed with the same key, so a refusal comes from the times or the key name
        // and not from the signature.
        if (std::string(row.expected).empty()) {
            EXPECT_NE(TakeLog().find("Failed to authenticate datastore"), std::string::npos) << row.what;
        }
        // The counter was already raised above, so this is the first row. The app.json of the next
        // row sets the removed key again.
        if (n == 1) {
            // Without a key the bytes come as they are.
            Dictionary_RemoveKey(WorkflowApp_GetConfig(), "dataStorePublicKey");
            EXPECT_EQ(SkinApp_GetDataStoreJson(program.c_str()), token);
        }
    }
    // A program without the section gives an empty text.
    EXPECT_EQ(SkinApp_GetDataStoreJson("/bin/true"), "");
}

TEST_F(SkinAppTest, ForcedShutdownSetsRestartRequests) {
    WriteSkin({{"main.json", "{}"}});
    ASSERT_TRUE(Load());
    ASSERT_EQ(SkinApp_LoadWindowConfig("main.json"), "w1");
    // Without "force" the request changes nothing. With it, a self-update appends its switches to
    // the restart arguments: the log id "abc" becomes "abc.selfupdate", and with no id it is plain
    // "selfupdate". "restart" is taken as given, so the third row has arguments and still no
    // restart.
    struct Row {
        const char *commandLine;
        const char *info;
        const char *arguments;
        bool restart, removeLocalStorage, closes;
    } rows[] = {
        {"p", R"({"selfUpdate":true,"restart":true})", "", false, true, false},
        {"p --debugfileid=abc", R"({"force":true,"selfUpdate":true,"restart":true})",
         "--debugfileid=abc.selfupdate --wfselfupdate", true, false, true},
        {"p", R"({"force":true,"selfUpdate":true,"restartArguments":"--a"})",
         "--a --debugfileid=selfupdate --wfselfupdate", false, false, true},
        {"p", R"({"force":true,"removeLocalStorage":true})", "", false, true, true},
    };
    for (const Row &row : rows) {
        SetCommandLine(row.commandLine);
        WorkflowApp_SetRestartArguments("");
        WorkflowApp_SetRestart(false);
        // Starts as true so that a forced request without the option is seen to clear it, while
        // the unforced first row leaves it alone.
        SkinApp_SetRemoveLocalStorage(true);
        windows_.log.clear();
        Dictionary *root = xjqtest::ParseJsonText(row.info);
        NotificationCenter_Fire("WorkflowApp", "Shutdown", nullptr, Dictionary_Unwrap(root));
        Dictionary_Release(&root);
        // The closing is queued on the main thread, so the fake's log stays empty until this runs.
        xjqtest::PumpMainThread();
        EXPECT_EQ(WorkflowApp_GetRestartArguments(), row.arguments) << row.info;
        EXPECT_EQ(WorkflowApp_GetRestart(), row.restart) << row.info;
        EXPECT_EQ(SkinApp_GetRemoveLocalStorage(), row.removeLocalStorage) << row.info;
        // No tick runs in this test, so w1 stays in the list and each forced row closes it exactly
        // once more.
        EXPECT_EQ(windows_.log == std::vector<std::string>{"close w1"}, row.closes) << row.info;
    }
}

TEST_F(SkinAppTest, HandedOverMessagesBecomeNotificationsOrActivation) {
    WriteSkin({{"main.json", "{}"}});
    ASSERT_TRUE(Load());
    ASSERT_EQ(SkinApp_LoadWindowConfig("main.json"), "w1");
    struct Seen {
        std::vector<std::string> lines;
    } seen;
    // A lambda without captures, so the record arrives through the user pointer.
    auto observer = [](void *user, const char *sender, const char *notification, const char *target, Dictionary *info) {
        const char *first = nullptr;
        Dictionary *args = nullptr;
        DictionaryItem *item = nullptr;
        // Each step runs only if the one before succeeded; otherwise the line shows "-" as its
        // first argument.
        if (info != nullptr && Dictionary_GetListByKey(info, "args", &args) &&
            Dictionary_GetItemByIndex(args, 0, nullptr, &item))
            Dictionary_GetItemString(args, item, &first);
        static_cast<Seen *>(user)->lines.push_back(std::string(sender) + " " + notification + " " + target + " " +
                                                   (first != nullptr ? first : "-"));
        return true;
    };
    NotificationCenter_AddObserver("SkinApp", "NewCommandLine", &seen, observer);
    const std::string message = R"({"args":["alpha","beta"]})";
    // Three kinds of message: JSON becomes a notification, the activation text brings a window
    // forward, and text that does not parse is dropped.
    SkinApp_OnNewCommandLine(message.data(), message.size());
    SkinApp_OnNewCommandLine(SKINAPP_ACTIVATE_MESSAGE, strlen(SKINAPP_ACTIVATE_MESSAGE));
    SkinApp_OnNewCommandLine("not json", 8);
    // Notifications are delivered later, so the test pumps until the first one has arrived.
    xjqtest::PumpNotificationsUntil([&] { return !seen.lines.empty(); });
    // The observer holds a pointer to a local variable and has to be removed before that goes out
    // of scope.
    NotificationCenter_RemoveObserver("SkinApp", "NewCommandLine", &seen, observer);
    // Comparing the whole list shows that the other two messages made no notification. The target
    // is the instance id.
    EXPECT_EQ(seen.lines, std::vector<std::string>{"SkinApp NewCommandLine " + SkinApp_GetInstanceId() + " alpha"});
    int activated = 0;
    SkinApp_ForEachWindow(&activated, [](void *user, SkinWindow *window) {
        *static_cast<int *>(user) += window->activated;
        return true;
    });
    EXPECT_EQ(activated, 1);
}

TEST_F(SkinAppTest, ExecutablePathMatchesExactlyWithLinksResolved) {
    xjqtest::WriteText(folder_ / "host", "x");
    fs::create_symlink(folder_ / "host", folder_ / "link");
    const std::string host = (folder_ / "host").string();
    // Links are resolved on either side, and after that the whole path must match, case included:
    // "host2" is not "host". Paths that do not exist are compared as well, and an empty image
    // matches nothing.
    struct Row {
        std::string image, own;
        bool same;
    } rows[] = {
        {host, host, true},
        {(folder_ / "link").string(), host, true},
        {host, (folder_ / "link").string(), true},
        {host + "2", host, false},
        {host, host + "2", false},
        {"/opt/a/xjqhost2", "/opt/a/xjqhost", false},
        {"/OPT/A/XJQHOST", "/opt/a/xjqhost", false},
        {"", host, false},
    };
    for (const Row &row : rows)
        EXPECT_EQ(SkinApp_IsExecutablePath(row.image.c_str(), row.own.c_str()), row.same)
            << row.image << " / " << row.own;
}

class LocalStorageTest : public SkinAppTest {
protected:
    void SetUp() override {
        SkinAppTest::SetUp();
        WriteSkin({});
        ASSERT_TRUE(Load());
        // The home and temporary folders of these tests are folders of their own.
        home_ = folder_ / "home";
        // Serves as TMPDIR below, so a test can find a file that is moved to the temporary folder.
        temp_ = folder_ / "temp";
        fs::create_directories(home_);
        fs::create_directories(temp_);
        savedHome_ = getenv("HOME") != nullptr ? getenv("HOME") : "";
        setenv("HOME", home_.c_str(), 1);
        setenv("TMPDIR", temp_.c_str(), 1);
    }
    void TearDown() override {
        // Put back before the base fixture shuts down, so the rest of the process no longer sees
        // the test's home.
        setenv("HOME", savedHome_.c_str(), 1);
        unsetenv("TMPDIR");
        SkinAppTest::TearDown();
    }
    // Sets the localStorage option and creates the folder through the application.
    bool Create(const std::string &folder) {
        Dictionary *root = xjqtest::ParseJsonText("{}");
        // The folder goes in as an option and is not passed directly, so it takes the same way as
        // a configured value.
        Dictionary_SetStringByKey(Dictionary_Unwrap(root), "localStorage", folder.c_str());
        WorkflowApp_ApplyOptions(Dictionary_Unwrap(root));
        Dictionary_Release(&root);
        return SkinApp_CreateLocalStorage();
    }
    fs::path home_, temp_;
    std::string savedHome_;
};

TEST_F(LocalStorageTest, EraseKeepsTheLogFileInside) {
    const fs::path storage = folder_ / "storage";
    ASSERT_TRUE(Create(storage.string()));
    EXPECT_TRUE(fs::is_directory(storage));
    xjqtest::WriteText(storage / "data.bin", "1234");
    // The log goes to a file inside the local storage.
    Log_Init(Log_Get(), "", (storage / "app.log").c_str(), LOG_LEVEL_DEBUG);
    LOG_INFO("line before the erase");
    // Without a request the call succeeds and leaves the folder as it is, which the check for
    // data.bin confirms.
    EXPECT_TRUE(SkinApp_EraseLocalStorage()) << "nothing requested";
    EXPECT_TRUE(fs::exists(storage / "data.bin"));

    SkinApp_SetRemoveLocalStorage(true);
    // The log file is open inside the folder being removed. It ends up in the temporary folder and
    // stays in use, so the lines from before and after the erase are in the same file.
    EXPECT_TRUE(SkinApp_EraseLocalStorage());
    LOG_INFO("line after the erase");
    // Closed before it is read, so that both lines have reached the file.
    Log_CloseFile(Log_Get());
    EXPECT_FALSE(fs::exists(storage));
    const std::string kept = xjqtest::ReadText(temp_ / "app.log");
    EXPECT_NE(kept.find("line before the erase"), std::string::npos) << kept;
    EXPECT_NE(kept.find("line after the erase"), std::string::npos) << kept;
}

TEST_F(LocalStorageTest, RefusedFoldersEraseNothing) {
    // Marker files in the folders an erase could hit; they are checked at the end.
    xjqtest::WriteText(home_ / "keep.txt", "k");
    fs::create_directories(folder_ / "cwd" / "rel");
    xjqtest::WriteText(folder_ / "cwd" / "rel" / "keep.txt", "k");
    const fs::path saved = fs::current_path();
    // The relative name has to point at a folder that exists, or a wrong erase would go unnoticed.
    fs::current_path(folder_ / "cwd");
    // Refused are relative paths, the home folder with or without a trailing slash, its parent, an
    // unknown macro, the root, folders directly below it, and an empty text.
    const std::string rows[] = {
        "rel",
        home_.string(),
        home_.string() + "/",
        home_.parent_path().string(),
        "{noSuchMacro}x",
        "/",
        "/opt",
        "/home/",
        "",
    };
    for (const std::string &folder : rows) {
        EXPECT_FALSE(SkinApp_IsErasableFolder(folder)) << folder;
        // Only rows that lie within the test's own folders or name no absolute path go on to a
        // real erase attempt. "/", "/opt", "/home/" and the parent of the home folder are only
        // asked about.
        if (folder.empty() || folder == "rel" || folder.find('{') != std::string::npos ||
            folder.rfind(home_.string(), 0) == 0) {
            Create(folder);
            SkinApp_SetRemoveLocalStorage(true);
            EXPECT_FALSE(SkinApp_EraseLocalStorage()) << folder;
        }
    }
    fs::current_path(saved);
    EXPECT_TRUE(fs::exists(home_ / "keep.txt"));
    EXPECT_TRUE(fs::exists(folder_ / "cwd" / "rel" / "keep.txt"));
    // A folder deep below the home is accepted although it does not exist; the check looks at the
    // path.
    EXPECT_TRUE(SkinApp_IsErasableFolder((home_ / ".local" / "share" / "Kestrane").string()));
    EXPECT_TRUE(SkinApp_IsErasableFolder("/tmp/x"));
}

// ---- Two processes: skindriver --skin as the host starts, xjqsingle as another sender ----

class SkinAppProcessTest : public xjqtest::FolderTest {
protected:
    SkinAppProcessTest() : FolderTest("skinapp_process.") {}
    void SetUp() override {
        FolderTest::SetUp();
        static int counter = 0;
        // The application name is what running instances find each other by, so the process id and
        // a counter keep tests and parallel runs apart.
        name_ = "skinapp-test-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
        skin_ = dir_ / "skin";
        fs::create_directories(skin_);
        WriteAppJson("");
    }
    // Further members are appended as text and must begin with a comma, for example
    // ,"killOtherInstances":true.
    void WriteAppJson(const std::string &more, int timeout = 0) {
        xjqtest::WriteText(skin_ / "app.json", R"({"name":")" + name_ + R"(","singleInstanceTimeout":)" +
                                                   std::to_string(timeout) + more + "}");
    }
    std::unique_ptr<xjqtest::ChildProcess> Start(std::vector<std::string> arguments, const fs::path &program = {}) {
        // The fixed options go in front of the test's own arguments, and without a program given
        // the driver itself is started.
        arguments.insert(arguments.begin(),
                         {program.empty() ? xjqtest::ToolPath("skindriver").string() : program.string(),
                          "--skin=" + skin_.string(), "--window", "--cmdline"});
        return std::make_unique<xjqtest::ChildProcess>(arguments,
                                                       (dir_ / ("errors" + std::to_string(++runs_) + ".txt")).string());
    }
    // Reads the error file of the run started last, so a run's errors have to be read before the
    // next start.
    std::string Errors() { return xjqtest::ReadText(dir_ / ("errors" + std::to_string(runs_) + ".txt")); }
    // The {"contentUrl", "instance"} line as the instance kind; the URL in *url.
    static std::string Instance(const std::string &line, std::string *url) {
        // A program that ended without printing gives an empty line, which is read as an empty
        // object and yields an empty kind.
        Dictionary *root = xjqtest::ParseJsonText(line.empty() ? "{}" : line);
        const char *text = nullptr;
        std::string kind;
        // The text belongs to the dictionary released below, so it is copied first. Without a
        // "contentUrl" the caller's string stays unchanged.
        if (Dictionary_GetStringByKey(Dictionary_Unwrap(root), "instance", &text))
            kind = text;
        if (Dictionary_GetStringByKey(Dictionary_Unwrap(root), "contentUrl", &text))
            *url = text;
        Dictionary_Release(&root);
        return kind;
    }

    std::string name_;
    fs::path skin_;
    int runs_ = 0;
};

TEST_F(SkinAppProcessTest, SecondInstanceHandsItsArgumentsOver) {
    std::unique_ptr<xjqtest::ChildProcess> first = Start({});
    std::string firstUrl, secondUrl;
    ASSERT_EQ(Instance(first->ReadLine(), &firstUrl), "first") << Errors();
    EXPECT_TRUE(IsOrigin(firstUrl, "skin")) << firstUrl;

    std::unique_ptr<xjqtest::ChildProcess> second = Start({"alpha", "--verbose=x", "b c"});
    EXPECT_EQ(Instance(second->ReadLine(), &secondUrl), "handedOver");
    // Handing over has an exit code of its own, 3, apart from 0 for a normal end and 1 for a
    // refused start.
    EXPECT_EQ(second->Wait(), 3);
    EXPECT_NE(Errors().find("Focus sent to window of opened instance"), std::string::npos) << Errors();
    EXPECT_TRUE(IsOrigin(secondUrl, "skin"));
    EXPECT_NE(secondUrl, firstUrl) << "every run makes its own origin";

    const std::string line = first->ReadLine();
    EXPECT_EQ(line.rfind(R"({"sender":"SkinApp","notification":"NewCommandLine","target":")", 0), 0u) << line;
    // Only the plain words are handed over: "--verbose=x" is left out, and "b c" stays one
    // argument despite its space.
    EXPECT_NE(line.find(R"("info":{"args":["alpha","b c"]}})"), std::string::npos) << line;

    // Another program of the same product sends to the tracker's name the same way.
    const fs::path sender = dir_ / "bin" / "skindriver";
    fs::create_directories(sender.parent_path());
    // The other sender is copied under the driver's file name before it runs.
    fs::copy_file(xjqtest::ToolPath("xjqsingle"), sender);
    // The single quotes keep the shell from touching the JSON, and the name carries the suffix the
    // tracker adds to the application's name.
    const std::string send = sender.string() + " --name=" + name_ + "-EXCLUSIVE --send='{\"args\":[\"z\"]}'";
    EXPECT_EQ(std::system(send.c_str()), 0);
    EXPECT_NE(first->ReadLine().find(R"("info":{"args":["z"]}})"), std::string::npos);

    // A holder killed outright frees the name at once.
    first->Signal(SIGKILL);
    // Waits until the killed process is gone before the next start asks for the name.
    first->Wait();
    std::unique_ptr<xjqtest::ChildProcess> third = Start({});
    EXPECT_EQ(Instance(third->ReadLine(), &firstUrl), "first") << Errors();
    third->Signal(SIGTERM);
    EXPECT_EQ(third->Wait(), 0) << Errors();
}

TEST_F(SkinAppProcessTest, KillOtherInstancesTakesOnlyTheSameExecutable) {
    // The second acquire waits for the killed holder to be gone.
    WriteAppJson(R"(,"killOtherInstances":true)", 2);
    fs::create_directories(dir_ / "bin");
    // Two copies of one driver: the contents are the same and only the paths differ, with "host"
    // being a prefix of "host2".
    const fs::path host = dir_ / "bin" / "host", bystander = dir_ / "bin" / "host2";
    fs::copy_file(xjqtest::ToolPath("skindriver"), host);
    fs::copy_file(xjqtest::ToolPath("skindriver"), bystander);
    std::string url;
    std::unique_ptr<xjqtest::ChildProcess> first = Start({}, host);
    ASSERT_EQ(Instance(first->ReadLine(), &url), "first") << Errors();
    // A program whose path only begins with ours is not ours.
    std::unique_ptr<xjqtest::ChildProcess> other = Start({}, bystander);
    ASSERT_EQ(Instance(other->ReadLine(), &url), "first") << Errors();

    std::unique_ptr<xjqtest::ChildProcess> second = Start({}, host);
    EXPECT_EQ(Instance(second->ReadLine(), &url), "first") << Errors();
    EXPECT_NE(Errors().find("Killing other open instances of this application"), std::string::npos) << Errors();
    // The wait gives -1 for a process ended by a signal, so the first copy did not leave by
    // itself.
    EXPECT_EQ(first->Wait(), -1) << "ended by a signal";
    // Both must still be running to answer SIGTERM with exit code 0, which shows that the
    // bystander was spared.
    for (xjqtest::ChildProcess *alive : {second.get(), other.get()}) {
        alive->Signal(SIGTERM);
        EXPECT_EQ(alive->Wait(), 0) << Errors();
    }
}

TEST_F(SkinAppProcessTest, RequiredDataStoreOfTheProgram) {
    const std::string key = std::string(XJQ_TEST_DATA_DIR) + "/jws/rsa.key";
    const std::string spki = xjqtest::ReadText(std::string(XJQ_TEST_DATA_DIR) + "/jws/rsa.spki.b64");
    WriteAppJson(R"(,"requiresDataStore":true,"dataStorePublicKey":"dskey","keyStores":{"dskey":")" + spki + R"("}})");
    // A program of its own for each data store: the driver with the signed token in its ".datastore" section.
    auto program = [&](const std::string &name, const std::string &payload) {
        const fs::path copy = dir_ / name;
        // The section is added to a copy, so the driver the other tests start stays as it was.
        fs::copy_file(xjqtest::ToolPath("skindriver"), copy);
        const std::string token = xjqtest::SignJwsWithOpenssl(dir_, payload, key);
        xjqtest::WriteText(dir_ / (name + ".block"), xjqtest::DataStoreBlock(token));
        // With no output file named, objcopy rewrites the copy in place.
        const std::string command =
            "objcopy --add-section .datastore=" + (dir_ / (name + ".block")).string() + " " + copy.string();
        EXPECT_EQ(std::system(command.c_str()), 0);
        return copy;
    };
    // The programs are built while this table is filled, so every copy exists before the first one
    // starts.
    struct Row {
        const char *what;
        fs::path program;
        const char *refusal; // null: starts
    } rows[] = {
        {"no data store", xjqtest::ToolPath("skindriver"), "Required embedded datastore is missing"},
        {"expired", program("expired", R"({"data":[1],"exp":1000})"),
         "Required embedded datastore is expired and no longer valid"},
        {"valid", program("valid", R"({"data":[1],"exp":99999999999})"), nullptr},
    };
    for (const Row &row : rows) {
        std::unique_ptr<xjqtest::ChildProcess> child = Start({}, row.program);
        std::string url;
        if (row.refusal != nullptr) {
            // A refused start prints no instance line and ends with 1; the reason is found only in
            // its error output.
            EXPECT_EQ(child->ReadLine(), "") << row.what;
            EXPECT_EQ(child->Wait(), 1) << row.what;
            EXPECT_NE(Errors().find(row.refusal), std::string::npos) << row.what << ": " << Errors();
        } else {
            EXPECT_EQ(Instance(child->ReadLine(), &url), "first") << row.what << ": " << Errors();
            child->Signal(SIGTERM);
            EXPECT_EQ(child->Wait(), 0) << row.what << ": " << Errors();
        }
    }
}

} // namespace
