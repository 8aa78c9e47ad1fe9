// The workflow application: defaults and the option changes they fire, configuration look-ups, global macros and
// macroCoalesce, own options, the web caches and TLS minimum handed to the web layer, the certificate stores the
// options name, JWS checks against named stores and against one key (tokens made with python3-cryptography), signed
// interop plug-ins loaded from the file that was authenticated, the lock folder clean-up, crash information, entity
// coding and the proxy library's log lines.
// The web layer is a test double installed through the application's service entries.
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/notification.h"
#include "core/platform-file.h"
#include "core/thread.h"
#include "crypto/auth.h"
#include "crypto/authenticate.h"
#include "crypto/certstorei.h"
#include "net/proxy/log.h"
#include "support/fakeclock.h"
#include "support/signedfiles.h"
#include "support/testutil.h"
#include "workflow/tasktypelist.h"
#include "workflow/workflowservices.h"

namespace {

// ---- Test doubles ----------------------------------------------------------------------------------------------

struct WebRecord {
    std::map<std::string, int64_t> minAge;
    std::map<std::string, uint32_t> maxSize;
    std::vector<int32_t> tlsVersions;
    int32_t maxHosts = -1;
} gWebRecord;

// Caches are their names.
std::map<std::string, std::string> gCaches;

// The store last handed to the web requests, with a reference of the double's own.
CertStoreInterface *gWebStore = nullptr;

const WorkflowWebServices kWebDouble{
    nullptr,
    nullptr,
    nullptr,
    [](int32_t hosts) { gWebRecord.maxHosts = hosts; },
    nullptr,
    nullptr,
    [](int32_t version) { gWebRecord.tlsVersions.push_back(version); },
    [](CertStoreInterface *store) {
        if (gWebStore != nullptr)
            CertStoreInterface_Release(&gWebStore);
        gWebStore = CertStoreInterface_Clone(store);
    },
    [](const char *name) { return reinterpret_cast<WebCacheStore *>(&gCaches[name]); },
    [](WebCacheStore *cache, int64_t seconds) {
        for (auto &[name, value] : gCaches)
            if (reinterpret_cast<WebCacheStore *>(&value) == cache)
                gWebRecord.minAge[name] = seconds;
    },
    [](WebCacheStore *cache, uint32_t bytes) {
        for (auto &[name, value] : gCaches)
            if (reinterpret_cast<WebCacheStore *>(&value) == cache)
                gWebRecord.maxSize[name] = bytes;
    },
};

// The token of tests/data/jws/tokens.txt with that name.
std::string Token(const std::string &name) {
    std::istringstream lines(xjqtest::ReadText(std::string(XJQ_TEST_DATA_DIR) + "/jws/tokens.txt"));
    std::string key;
    std::string token;
    while (lines >> key >> token)
        if (key == name)
            return token;
    ADD_FAILURE() << "no token " << name;
    return "";
}

// A key file of tests/data/jws/ as one line of Base64.
std::string JwsKey(const std::string &name) {
    std::string text = xjqtest::ReadText(std::string(XJQ_TEST_DATA_DIR) + "/jws/" + name);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

struct Fired {
    std::string notification;
    std::string key;
    std::string value;
};

class WorkflowAppTest : public xjqtest::LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        xjqtest::UseTestRoot();
        Class_Init();
        Thread_Initialize();
        EventQueue_InitGlobal();
        NotificationCenter_Init();
        Interop_Init();
        gWebRecord = WebRecord{};
        gCaches.clear();
        WorkflowApp_SetWebServices(&kWebDouble);
        WorkflowApp_Init("prog --wfworker");
        NotificationCenter_AddInstanceObserver("Config", "OptionChanged",
                                               Class_ConvertToInstanceId(WorkflowApp_GetConfig()), this, OnFired);
        for (const char *name : {"Load", "Unload"})
            NotificationCenter_AddInstanceObserver("Interop", name, Class_ConvertToInstanceId(WorkflowApp_Get()), this,
                                                   OnFired);
    }
    void TearDown() override {
        WorkflowApp_Uninit();
        WorkflowApp_SetWebServices(nullptr);
        if (gWebStore != nullptr)
            CertStoreInterface_Release(&gWebStore);
        // Stores the options registered leave the settings with the test.
        Auth_Stop();
        Auth_Start();
        Interop_Uninit();
        NotificationCenter_Uninit();
        EventQueue_UninitGlobal();
        Thread_Uninitialize();
        Class_Uninit();
        Authenticate_SetEnabled(true);
        LogFileTest::TearDown();
    }

    static bool OnFired(void *user, const char *, const char *notification, const char *, Dictionary *info) {
        Fired fired{notification, "", ""};
        const char *text = nullptr;
        if (Dictionary_GetStringByKey(info, "key", &text))
            fired.key = text;
        if (Dictionary_GetStringByKey(info, "name", &text))
            fired.key = text;
        if (Dictionary_GetStringByKey(info, "value", &text))
            fired.value = text;
        bool successful = false;
        if (Dictionary_GetBooleanByKey(info, "successful", &successful))
            fired.value = successful ? "true" : "false";
        static_cast<WorkflowAppTest *>(user)->fired.push_back(fired);
        return true;
    }

    void Apply(const char *json) {
        Dictionary *options = Dictionary_Create();
        Json reader{};
        Json_Init(&reader, options, false);
        ASSERT_TRUE(Json_ParseText(&reader, json)) << json;
        WorkflowApp_ApplyOptions(Dictionary_Unwrap(options));
        Dictionary_Release(&options);
    }

    std::string Expand(const char *text) { return WorkflowApp_ExpandMacros(text); }

    std::vector<Fired> fired;
};

TEST_F(WorkflowAppTest, DefaultsFireNothingAndEachChangedOptionFiresOnceWithItsPath) {
    EXPECT_TRUE(fired.empty());
    EXPECT_EQ(WorkflowApp_GetConfigString("storage.requests", nullptr), "12");
    EXPECT_EQ(WorkflowApp_GetConfigString("STORAGE.Requests", nullptr), "12");
    EXPECT_EQ(WorkflowApp_GetConfigString("repository.copyWeight", nullptr), "0.800000011920929");
    EXPECT_EQ(WorkflowApp_GetConfigString("tls1.versionMin", nullptr), "1.2");
    EXPECT_EQ(WorkflowApp_GetConfigString("missing.key", "fallback"), "fallback");
    EXPECT_EQ(WorkflowApp_GetConfigBool("storage.selfUpdate"), std::optional<bool>(false));
    EXPECT_EQ(WorkflowApp_GetConfigBool("storage.requests"), std::nullopt);
    EXPECT_EQ(WorkflowApp_GetConfigBool("missing"), std::nullopt);

    Apply(R"({"storage": {"requests": 4, "fileCompletes": 10}, "requiresElevated": true})");
    std::vector<std::string> keys;
    for (const Fired &f : fired)
        keys.push_back(f.key + "=" + f.value);
    // An option equal to its default changes nothing and fires nothing.
    EXPECT_EQ(keys, (std::vector<std::string>{"storage.requests=4", "requiresElevated=true"}));
    EXPECT_EQ(WorkflowApp_GetConfigString("storage", nullptr).find("requests"), std::string::npos); // not a String
}

TEST_F(WorkflowAppTest, MacrosFromOptionsAndTheProvider) {
    Apply(R"({"localStorage": "", "macros": {"a.b.productName": "Ab&#233;", "plain": "p"}})");
    EXPECT_EQ(Expand("{productName}"), "Ab\xc3\xa9");
    EXPECT_EQ(Expand("{plain}"), "p");
    EXPECT_EQ(Expand("[{localStorage}]"), "[]"); // defined, as empty text

    WorkflowApp_SetMacro("Mixed", "one");
    WorkflowApp_SetMacro("mixed", "two");
    EXPECT_EQ(Dictionary_GetCount(WorkflowApp_GetMacros()),
              5u); // productName, plain, localStorage, lockDirectory, mixed
    EXPECT_EQ(Expand("{MIXED}"), "two");

    struct Case {
        const char *text;
        const char *expanded;
    } cases[] = {
        {"{macroCoalesce:undefinedOne,plain}", "p"},
        {"{macroCoalesce:plain,mixed}", "p"},
        {"{macroCoalesce:undefinedOne, plain}", "{macroCoalesce:undefinedOne, plain}"}, // " plain" is not "plain"
        {"{macroCoalesce:x,y}", "{macroCoalesce:x,y}"},
        {"{APPVERSION}", "7.2.197"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Expand(c.text), c.expanded) << c.text;
}

TEST_F(WorkflowAppTest, OwnOptionsAndWorkerFlag) {
    struct Case {
        const char *name;
        bool own;
    } cases[] = {{"wfworker", true}, {"WFWORKER", false},  {"wfwork", false},      {"debuginterop", true},
                 {"maxdays", true},  {"wfendpoint", true}, {"wfselfupdate", true}, {"wfworkerx", false},
                 {"", false},        {"aaa", false},       {"zzz", false}};
    for (const Case &c : cases)
        EXPECT_EQ(WorkflowApp_IsOwnOption(c.name), c.own) << c.name;
    EXPECT_TRUE(WorkflowApp_IsWorker()); // from the stored flag of "prog --wfworker"
    WorkflowApp_Uninit();
    EXPECT_FALSE(WorkflowApp_IsWorker()); // the process's own command line has no --wfworker
    WorkflowApp_Init("prog");
    EXPECT_FALSE(WorkflowApp_IsWorker());
    EXPECT_FALSE(WorkflowApp_IsSelfUpdateWorker());
    EXPECT_EQ(TaskTypeList_GetCount(WorkflowApp_GetTaskTypes()), 79u);
}

TEST_F(WorkflowAppTest, WebCacheMinimumAgesAndTlsMinimum) {
    Apply(R"({"alias": {"webGetCacheMinAge": 0, "webGetCacheMaxSize": 100},
              "catalog": {"webGetCacheMinAge": 5, "webGetCacheMaxSize": 200},
              "metafile": {"webGetCacheMaxSize": 0},
              "workflow": {"webGetCacheMinAge": 0, "webGetCacheMaxSize": 300},
              "webGetPool": {"maxHosts": 9},
              "tls1": {"versionMin": "1.3"}})");
    EXPECT_EQ(gWebRecord.minAge, (std::map<std::string, int64_t>{{"catalog", 5}, {"metafile", 60}, {"workflow", 0}}));
    EXPECT_EQ(gWebRecord.maxSize, (std::map<std::string, uint32_t>{{"catalog", 200}, {"workflow", 300}}));
    EXPECT_EQ(gCaches.count("alias"), 0u); // a minimum age of 0 takes no alias cache, and its size is ignored
    EXPECT_EQ(gWebRecord.maxHosts, 9);
    EXPECT_TRUE(gWebRecord.tlsVersions.empty()); // an unknown version leaves the minimum alone

    Apply(R"({"tls1": {"versionMin": "1.0"}})");
    EXPECT_EQ(gWebRecord.tlsVersions, std::vector<int32_t>{4});
}

TEST_F(WorkflowAppTest, VerifyJwsAgainstNamedStores) {
    // The x5c token carries the test PKI's chain: the platform store trusts it through the test root, and a
    // thumbprint store of the options through its leaf.
    const std::string thumbprint = Base64_Encode(xjqtest::DigestOf("SHA256", xjqtest::X509FixtureDer("leaf.pem")));
    const std::string options = R"({"thumbprintStores": {"pinned": {"leaf": ")" + thumbprint +
                                R"("}, "notADictionary": "x"}, "keyStores": {"rsaKey": ")" + JwsKey("rsa.spki.b64") +
                                R"(", "bad": "!!!!"}})";
    Apply(options.c_str());
    const std::string x5c = Token("x5c");
    struct Case {
        const char *stores;
        bool verified;
        int unknownLogged; // "Unable to find certificate store" lines
    } cases[] = {
        {"", true, 0}, // the "app" store, whose first member is the platform store
        {"platform", true, 0},
        {"pinned", true, 0},
        {"  null ,\tpinned ", true, 0}, // blanks around each name trimmed
        {"unknown,platform", true, 1},  // an unknown name only empties its own entry
        {"unknown", false, 1},
        {"null", false, 0},
        {"rsaKey", false, 0},   // a key store names no certificate
        {"Platform", false, 1}, // store names keep their letter case
    };
    TakeLog();
    for (const Case &c : cases) {
        EXPECT_EQ(WorkflowApp_VerifyJws(x5c.c_str(), c.stores), c.verified) << c.stores;
        const std::string log = TakeLog();
        size_t count = 0;
        for (size_t at = log.find("Unable to find certificate store"); at != std::string::npos;
             at = log.find("Unable to find certificate store", at + 1))
            count++;
        EXPECT_EQ(count, static_cast<size_t>(c.unknownLogged)) << c.stores << "\n" << log;
    }
    EXPECT_FALSE(WorkflowApp_VerifyJws((x5c + "x").c_str(), "platform")); // signature no longer matches

    // What the options registered: the valid key and the thumbprint store, nothing for the bad key or the non-table.
    for (const char *name : {"rsaKey", "pinned"}) {
        CertStoreInterface *store = Auth_FindCertStore(name);
        EXPECT_NE(store, nullptr) << name;
        if (store != nullptr)
            Auth_ReleaseCertStore(store);
    }
    EXPECT_EQ(Auth_FindCertStore("bad"), nullptr);
    EXPECT_EQ(Auth_FindCertStore("notADictionary"), nullptr);
    EXPECT_FALSE(WorkflowApp_AddKeyStore("empty", ""));
}

TEST_F(WorkflowAppTest, VerifyJwsWithOneKey) {
    struct Case {
        const char *token;
        std::string key;
        bool verified;
    } cases[] = {
        {"rs256-raw", JwsKey("rsa.spki.b64"), true},
        {"es256-raw", JwsKey("ec256.spki.b64"), true},
        {"hs256", JwsKey("hmac.b64"), true},
        {"rs256-raw", JwsKey("ec256.spki.b64"), false}, // another key
        {"exp-past", JwsKey("hmac.b64"), false},        // signed, but expired
        {"nbf-future", JwsKey("hmac.b64"), false},      // signed, not yet valid
        {"none", JwsKey("hmac.b64"), false},            // unsigned
        {"rs256-raw", "", false},                       // no key
        {"rs256-raw", "@@@@", false},                   // not Base64
    };
    for (const Case &c : cases)
        EXPECT_EQ(WorkflowApp_VerifyJwsWithKey(Token(c.token).c_str(), c.key.c_str()), c.verified)
            << c.token << " / " << c.key;
    EXPECT_FALSE(WorkflowApp_VerifyJwsWithKey("not a token", JwsKey("hmac.b64").c_str()));
}

TEST_F(WorkflowAppTest, CertificateStoresOfTheOptions) {
    xjqtest::TempFolder folder("wfstores");
    const std::filesystem::path signedFile = xjqtest::MakeElfProgram(folder.Path(), "signed", 0);
    ASSERT_EQ(xjqtest::SignElf(signedFile), 0);
    auto trusts = [&](CertStoreInterface *store) {
        if (store == nullptr)
            return false;
        bool trusted = Auth_ValidateLibrary(store, signedFile.c_str());
        CertStoreInterface_Release(&store);
        return trusted;
    };
    // At start both stores trust nothing.
    EXPECT_FALSE(trusts(WorkflowApp_GetInteropCertStore()));
    EXPECT_FALSE(trusts(WorkflowApp_GetDataStoreCertStore()));

    Apply(R"({"certificateStores": {"interop": ["null", "platform"], "dataStore": ["platform"],
                                    "webGet": ["unknown"], "app": ["null"]}})");
    EXPECT_TRUE(trusts(WorkflowApp_GetInteropCertStore()));
    EXPECT_TRUE(trusts(WorkflowApp_GetDataStoreCertStore()));
    ASSERT_NE(gWebStore, nullptr);
    EXPECT_FALSE(trusts(CertStoreInterface_Clone(gWebStore))); // the unknown name trusts nothing
    EXPECT_FALSE(trusts(Auth_GetCertStore("app")));            // "app" refilled with the null store only

    Apply(R"({"certificateStores": {"app": ["platform"], "webGet": ["platform"], "interop": "not a list"}})");
    EXPECT_TRUE(trusts(Auth_GetCertStore("app")));
    EXPECT_TRUE(trusts(CertStoreInterface_Clone(gWebStore)));
    EXPECT_TRUE(trusts(WorkflowApp_GetInteropCertStore())); // a value that is no List changes nothing

    WorkflowApp_SetInteropCertStores(nullptr);
    WorkflowApp_SetWebGetCertStores(nullptr);
    EXPECT_EQ(WorkflowApp_GetInteropCertStore(), nullptr);
    EXPECT_FALSE(trusts(CertStoreInterface_Clone(gWebStore))); // the "null" store
}

TEST_F(WorkflowAppTest, InteropLibraryLoadsOnlyFromATrustedFile) {
    xjqtest::TempFolder folder("wfinterop");
    const std::filesystem::path signedCopy = folder / "signed.so";
    const std::filesystem::path untrusted = folder / "untrusted.so";
    const std::filesystem::path unsignedCopy = folder / "unsigned.so";
    const std::filesystem::path swapped = folder / "swapped.so";
    for (const std::filesystem::path &copy : {signedCopy, untrusted, unsignedCopy, swapped})
        std::filesystem::copy_file(XJQ_TEST_PLUGIN_PATH, copy);
    ASSERT_EQ(xjqtest::SignElf(signedCopy), 0);
    ASSERT_EQ(xjqtest::SignElf(swapped), 0);
    ASSERT_EQ(xjqtest::SignElf(untrusted, false), 0);

    auto loadAll = [&](const std::vector<std::pair<std::string, std::filesystem::path>> &loads) {
        fired.clear();
        for (const auto &[name, path] : loads)
            WorkflowApp_LoadInterop(name.c_str(), path.c_str());
        while (WorkflowApp_PollInteropLoads() > 0)
            std::this_thread::yield();
        std::map<std::string, std::string> outcomes;
        for (const Fired &f : fired)
            outcomes[f.key] = f.value;
        return outcomes;
    };
    // The interop store of a fresh start trusts nothing.
    EXPECT_EQ(loadAll({{"signed", signedCopy}}), (std::map<std::string, std::string>{{"signed", "false"}}));
    EXPECT_EQ(Interop_GetLibraryCount(), 0);

    Apply(R"({"certificateStores": {"interop": ["app"]}})");
    // The file at the path is replaced by an unsigned one right after the request: what was opened is what is
    // checked and loaded.
    WorkflowApp_LoadInterop("swapped", swapped.c_str());
    std::filesystem::rename(unsignedCopy, swapped);
    std::filesystem::copy_file(XJQ_TEST_PLUGIN_PATH, unsignedCopy);
    EXPECT_EQ(loadAll({{"signed", signedCopy},
                       {"untrusted", untrusted},
                       {"unsigned", unsignedCopy},
                       {"missing", folder / "none.so"}}),
              (std::map<std::string, std::string>{{"signed", "true"},
                                                  {"swapped", "true"},
                                                  {"untrusted", "false"},
                                                  {"unsigned", "false"},
                                                  {"missing", "false"}}));
    EXPECT_EQ(Interop_GetLibraryCount(), 2); // the signed copy and the file first opened as swapped.so

    // Registered under its own path, so it unloads by that path.
    WorkflowApp_UnloadInterop("signed", signedCopy.c_str());
    EXPECT_EQ(fired.back().notification + fired.back().value, "Unloadtrue");
    WorkflowApp_UnloadInterop("swapped", swapped.c_str());

    // With authentication off the file is loaded unchecked.
    WorkflowApp_SetAuthenticationEnabled(false);
    EXPECT_EQ(loadAll({{"unsigned", unsignedCopy}}), (std::map<std::string, std::string>{{"unsigned", "true"}}));
}

TEST_F(WorkflowAppTest, LockFolderCleanUpRemovesOnlyLockFiles) {
    xjqtest::TempFolder folder("wflock");
    const std::string hexName = "0123456789abcdef0123456789ABCDEF";
    std::filesystem::create_directories(folder / "store_lock");
    std::filesystem::create_directories(folder / "install");
    for (const char *sub : {"store_lock", "install"}) {
        std::ofstream(folder / sub / hexName) << "x";
        std::ofstream(folder / sub / "keep.txt") << "x";
    }
    std::filesystem::create_directories(folder / "store_lock" / "0123456789abcdef0123456789abcdee");

    WorkflowApp_SetMacro("testRoot", folder.Path().c_str());
    Apply(R"({"storage": {"lockDirectory": "{testRoot}/install/"}})");
    EXPECT_TRUE(std::filesystem::exists(folder / "install" / hexName));
    Apply(R"({"storage": {"lockDirectory": "{testRoot}/store_lock/"}})");
    EXPECT_FALSE(std::filesystem::exists(folder / "store_lock" / hexName));
    EXPECT_TRUE(std::filesystem::exists(folder / "store_lock" / "keep.txt"));
    EXPECT_TRUE(std::filesystem::exists(folder / "store_lock" / "0123456789abcdef0123456789abcdee"));
    const char *lockMacro = nullptr;
    ASSERT_TRUE(Dictionary_GetStringByKey(WorkflowApp_GetMacros(), "lockDirectory", &lockMacro));
    EXPECT_STREQ(lockMacro, "{testRoot}/store_lock/"); // the macro keeps the unexpanded text
}

TEST_F(WorkflowAppTest, CrashInfoCarriesMacrosWithoutSecretsOrAttributes) {
    Apply(R"({"macros": {"product": "P{appVersion}", "apiToken": "t", "userPassword": "p", "SECRETKEY": "s"}})");
    Dictionary *report = Dictionary_Create();
    WorkflowApp_AddCrashInfo("Native", report);
    std::vector<std::string> keys;
    Dictionary_ForEachKey(report, &keys, [](void *user, const char *key) {
        static_cast<std::vector<std::string> *>(user)->push_back(key);
        return true;
    });
    EXPECT_EQ(keys, std::vector<std::string>{"product"});
    const char *text = nullptr;
    ASSERT_TRUE(Dictionary_GetStringByKey(report, "product", &text));
    EXPECT_STREQ(text, "P7.2.197");
    Dictionary_Release(&report);
}

TEST_F(WorkflowAppTest, ExpiredLogsGoWithMaxDaysZeroAndStayWithinTheLimit) {
    xjqtest::TempFolder folder("wflogs");
    const std::vector<std::string> matching = {"run.log", "run.12.13.2026.log", "run.P42.log", "run.12.13.2026.har"};
    const std::vector<std::string> others = {"other.log", "run.txt", "run.har.txt"};
    for (const std::string &name : matching)
        std::ofstream(folder / name) << "x";
    for (const std::string &name : others)
        std::ofstream(folder / name) << "x";
    const uint32_t flags = Debug_Flags();
    Debug_SetFlags(DEBUG_FLAG_PER_DAY);
    Log_SetFileName(Log_Get(), (folder / "run.log").c_str());

    xjqtest::FakeClock clock;
    struct Case {
        const char *commandLine;
        double ageSeconds;
        bool removed;
    } cases[] = {
        {"prog", 1e9, false},                   // no --maxdays: nothing
        {"prog --maxdays=2", 86400.0, false},   // a day old, two allowed
        {"prog --maxdays=0x1", 86400.0, false}, // hexadecimal 1: a day and a second needed
        {"prog --maxdays=0", 0.5, false},       // not yet a second old
        {"prog --maxdays=0", 10.0, true},
    };
    // The files' ages are measured from when they were made, not from when a case runs: the steps before it may take
    // seconds on a loaded machine. Where they must go, every file is at least the case's age (counted from the newest);
    // where they must stay, none is older (counted from the oldest).
    double oldest = 0, newest = 0;
    for (const std::string &name : matching) {
        double created = 0;
        ASSERT_TRUE(Platform_GetFileTimesPrecise((folder / name).c_str(), -1, &created, nullptr, nullptr)) << name;
        oldest = oldest == 0 ? created : std::min(oldest, created);
        newest = std::max(newest, created);
    }
    for (const Case &c : cases) {
        WorkflowApp_Uninit();
        WorkflowApp_Init(c.commandLine);
        clock.SetWall((c.removed ? newest : oldest) + c.ageSeconds);
        WorkflowApp_RemoveExpiredLogs();
        for (const std::string &name : matching)
            EXPECT_EQ(std::filesystem::exists(folder / name), !c.removed) << c.commandLine << " " << name;
    }
    for (const std::string &name : others)
        EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
    Debug_SetFlags(flags);
}

TEST_F(WorkflowAppTest, EntitiesLogAndProcessFacts) {
    struct Case {
        const char *text;
        size_t size;
        const char *encoded;
        bool copied;
    } cases[] = {
        {"caf\xc3\xa9", 64, "caf&#233;", true},
        {"\xf0\x9f\x98\x80!", 64, "&#128512;!", true}, // one character beyond the 16-bit range
        {"plain", 3, "pl", true},                      // cut to the buffer
        {"", 64, "", false},
    };
    for (const Case &c : cases) {
        char buffer[64];
        EXPECT_EQ(WorkflowApp_EncodeEntities(c.text, buffer, c.size), c.copied) << c.text;
        EXPECT_STREQ(buffer, c.encoded);
        if (c.size == sizeof buffer) {
            EXPECT_EQ(WorkflowApp_DecodeEntities(c.encoded), c.text) << c.encoded;
        }
    }
    EXPECT_EQ(WorkflowApp_GetLogFilePath(), path_.string());
    EXPECT_EQ(WorkflowApp_GetDebugFlags(), Debug_Flags());
    EXPECT_EQ(WorkflowApp_GetObject(), WorkflowApp_Get());
    EXPECT_EQ(WorkflowApp_IsProcessElevated(), geteuid() == 0);
}

TEST_F(WorkflowAppTest, ProxyLibraryMessagesGoToTheLogAtTheirLevel) {
    TakeLog();
    quillet_log_error("proxy error %d", 1);
    quillet_log_warn("proxy warning %s", "two");
    quillet_log_info("proxy info");
    quillet_log_debug("proxy debug");
    const std::string log = TakeLog();
    for (const char *line : {"ERROR", "proxy error 1", "WARNING", "proxy warning two", "INFO", "proxy info"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("proxy debug"), std::string::npos);
}

TEST(WorkflowAppDeathTest, CrashStopsOnTheFatalPath) {
    EXPECT_DEATH(WorkflowApp_Crash(), "Crashing");
}

} // namespace
