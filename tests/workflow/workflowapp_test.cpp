// The workflow application: defaults and the option changes they fire, configuration look-ups, global macros and
// macroCoalesce, own options, the web caches and TLS minimum handed to the web layer, JWS checks against named stores,
// interop plug-ins loaded from the file that was authenticated, the lock folder clean-up and crash information.
// The web layer, the certificate stores and the signature checks are test doubles installed through the
// application's service entries.
#include "workflow/workflowapp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/clocks.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/thread.h"
#include "crypto/authenticate.h"
#include "crypto/certstorei.h"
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

const WorkflowWebServices kWebDouble{
    nullptr,
    nullptr,
    nullptr,
    [](int32_t hosts) { gWebRecord.maxHosts = hosts; },
    nullptr,
    nullptr,
    [](int32_t version) { gWebRecord.tlsVersions.push_back(version); },
    nullptr,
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

// A store that trusts one key id; the JWS double accepts a text whose header names a key id that one of the stores
// trusts. The real signature check belongs to the signature layer.
struct KeyIdStore {
    CertStoreInterface face;
    std::string keyId;
    int references = 1;
};

std::map<std::string, KeyIdStore *> gStores;

CertStoreInterface *MakeStore(const std::string &keyId) {
    KeyIdStore *store = new KeyIdStore();
    store->keyId = keyId;
    CertStoreInterface_Init(&store->face);
    CertStoreInterface_SetCloneCallback(&store->face, store, [](CertStoreInterface *face, void *user) {
        static_cast<KeyIdStore *>(user)->references++;
        return face;
    });
    CertStoreInterface_SetReleaseCallback(&store->face, store, [](CertStoreInterface **face, void *user) {
        KeyIdStore *self = static_cast<KeyIdStore *>(user);
        *face = nullptr;
        int left = --self->references;
        if (left == 0)
            delete self;
        return static_cast<int32_t>(left);
    });
    return &store->face;
}

std::vector<std::string> gLastStoreKeyIds;

const WorkflowSignatureServices kSignatureDouble{
    [](std::string_view name) -> CertStoreInterface * {
        auto it = gStores.find(std::string(name));
        return it == gStores.end() ? nullptr : CertStoreInterface_Clone(&it->second->face);
    },
    [](const std::vector<CertStoreInterface *> &stores, std::string_view text, Dictionary *) {
        gLastStoreKeyIds.clear();
        bool trusted = false;
        for (CertStoreInterface *store : stores) {
            std::string keyId = store != nullptr ? reinterpret_cast<KeyIdStore *>(store)->keyId : "";
            gLastStoreKeyIds.push_back(keyId);
            trusted = trusted || (!keyId.empty() && text.starts_with(keyId + "."));
        }
        return trusted;
    },
    // A file is "signed" when its bytes, read through the descriptor handed over, match the trusted copy.
    [](int descriptor, const char *, const std::vector<CertStoreInterface *> &) {
        std::string bytes;
        char buffer[65536];
        for (ssize_t n; (n = pread(descriptor, buffer, sizeof buffer, static_cast<off_t>(bytes.size()))) > 0;)
            bytes.append(buffer, static_cast<size_t>(n));
        return bytes == xjqtest::ReadText(XJQ_TEST_PLUGIN_PATH);
    },
};

struct Fired {
    std::string notification;
    std::string key;
    std::string value;
};

class WorkflowAppTest : public ::testing::Test {
protected:
    void SetUp() override {
        Class_Init();
        Thread_Initialize();
        EventQueue_InitGlobal();
        NotificationCenter_Init();
        Interop_Init();
        gWebRecord = WebRecord{};
        gCaches.clear();
        for (const char *name : {"app", "second"})
            gStores[name] = reinterpret_cast<KeyIdStore *>(MakeStore(std::string("kid-") + name));
        WorkflowApp_SetWebServices(&kWebDouble);
        WorkflowApp_SetSignatureServices(&kSignatureDouble);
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
        WorkflowApp_SetSignatureServices(nullptr);
        for (auto &[name, store] : gStores) {
            CertStoreInterface *face = &store->face;
            CertStoreInterface_Release(&face);
        }
        gStores.clear();
        Interop_Uninit();
        NotificationCenter_Uninit();
        EventQueue_UninitGlobal();
        Thread_Uninitialize();
        Class_Uninit();
        Authenticate_SetEnabled(true);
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
    struct Case {
        const char *text;
        const char *stores;
        bool verified;
        std::vector<std::string> asked;
    } cases[] = {
        {"kid-app.payload.sig", "", true, {"kid-app"}},
        {"kid-second.payload.sig", "", false, {"kid-app"}},
        {"kid-second.payload.sig", "  app ,\tsecond ", true, {"kid-app", "kid-second"}},
        {"kid-second.payload.sig", "unknown,second", true, {"", "kid-second"}},
        {"kid-app.payload.sig", "unknown", false, {""}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(WorkflowApp_VerifyJws(c.text, c.stores), c.verified) << c.text << " / " << c.stores;
        EXPECT_EQ(gLastStoreKeyIds, c.asked) << c.stores;
    }
    for (auto &[name, store] : gStores)
        EXPECT_EQ(store->references, 1) << name; // every reference taken was given back
}

TEST_F(WorkflowAppTest, InteropLibraryLoadsOnlyFromATrustedFile) {
    xjqtest::TempFolder folder("wfinterop");
    const std::string tampered = (folder / "tampered.so").string();
    {
        std::ofstream out(tampered, std::ios::binary);
        out << xjqtest::ReadText(XJQ_TEST_PLUGIN_PATH) << "tail";
    }
    WorkflowApp_LoadInterop("good", XJQ_TEST_PLUGIN_PATH);
    WorkflowApp_LoadInterop("bad", tampered.c_str());
    WorkflowApp_LoadInterop("missing", (folder / "none.so").c_str());
    while (WorkflowApp_PollInteropLoads() > 0)
        std::this_thread::yield();
    std::map<std::string, std::string> loads;
    for (const Fired &f : fired)
        loads[f.key] = f.value;
    EXPECT_EQ(loads, (std::map<std::string, std::string>{{"good", "true"}, {"bad", "false"}, {"missing", "false"}}));
    EXPECT_EQ(Interop_GetLibraryCount(), 1);

    // Registered under its own path, so it unloads by that path.
    WorkflowApp_UnloadInterop("good", XJQ_TEST_PLUGIN_PATH);
    EXPECT_EQ(fired.back().notification + fired.back().value, "Unloadtrue");

    // With authentication off the file is loaded unchecked.
    WorkflowApp_SetAuthenticationEnabled(false);
    WorkflowApp_LoadInterop("bad", tampered.c_str());
    EXPECT_EQ(WorkflowApp_PollInteropLoads(), 0);
    EXPECT_EQ(fired.back().notification + fired.back().key + fired.back().value, "Loadbadtrue");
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

double gNow = 0;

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

    WorkflowApp_SetWallClock([] { return gNow; });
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
    for (const Case &c : cases) {
        WorkflowApp_Uninit();
        WorkflowApp_Init(c.commandLine);
        gNow = Time_GetWallClock() + c.ageSeconds;
        WorkflowApp_RemoveExpiredLogs();
        for (const std::string &name : matching)
            EXPECT_EQ(std::filesystem::exists(folder / name), !c.removed) << c.commandLine << " " << name;
    }
    for (const std::string &name : others)
        EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
    WorkflowApp_SetWallClock(nullptr);
    Debug_SetFlags(flags);
}

} // namespace
