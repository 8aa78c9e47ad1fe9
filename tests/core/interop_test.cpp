// tsan
// The interop registry: a real plug-in library loaded from disk (host functions, options, method hash, unloading on
// its own thread), instances of a built-in library through creation, calls, release, sweep and forced removal,
// page events in batches to the page sinks, and shutdown with instances still alive.
#include "core/interop.h"

#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/thread.h"
#include "crypto/authenticate.h"
#include "crypto/crc.h"
#include "support/fakeclock.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- A built-in library of the test ----------------------------------------------------------------------------

struct Counter {
    // Counts the sweeps that polled this one instance; CounterInvoke returns it as "processed".
    int32_t processCount = 0;
};

// Totals over all instances of the built-in library. They are plain integers, which works because
// the tests create, sweep and shut down on the main thread; a release from a worker thread only
// marks an instance and does not run CounterRelease.
struct BuiltinStats {
    int32_t created = 0;
    int32_t released = 0;
    int32_t processed = 0;
};
BuiltinStats g_stats;

// Echoes what the registry passed in, so a test can see the hash that was added to the request.
// The method "fail" stands for a library that refuses a call. `method` is compared without a null
// check, which relies on the registry turning away requests without a method first. An instance
// without a context reports -1.
bool CounterInvoke(void *userContext, Dictionary *request, Dictionary *response) {
    const char *method = nullptr;
    int64_t hash = 0;
    Dictionary_GetStringByKey(request, "method", &method);
    Dictionary_GetInt64ByKey(request, "methodHash", &hash);
    if (strcmp(method, "fail") == 0)
        return false;
    Dictionary_SetStringByKey(response, "method", method);
    Dictionary_SetInt64ByKey(response, "hash", hash);
    Dictionary_SetInt64ByKey(response, "processed",
                             userContext != nullptr ? static_cast<Counter *>(userContext)->processCount : -1);
    return true;
}

// Takes the address of the context so that it can clear the pointer after deleting the object.
bool CounterRelease(void **userContext) {
    delete static_cast<Counter *>(*userContext);
    *userContext = nullptr;
    g_stats.released++;
    return true;
}

// Runs once per sweep for each live instance that has this entry.
bool CounterProcess(void *userContext) {
    static_cast<Counter *>(userContext)->processCount++;
    g_stats.processed++;
    return true;
}

// Classes: "Builtin.Counter" (all entries), "Builtin.Owned" (names its own id), "Builtin.Singleton" (names its own
// id, no release entry), "Builtin.Named" (keeps the id asked for), "Builtin.Mute" (no invoke entry).
bool BuiltinCreate(const char *className, char *instanceId, int32_t instanceIdSize, void *, InteropExecuteFunction,
                   InteropInvokeFunction *invoke, InteropReleaseFunction *release, InteropProcessFunction *process,
                   void **userContext) {
    // Each branch fills in only the entries its class has. `instanceId` is left alone here, so the
    // registry keeps the requested id or makes one.
    if (strcmp(className, "Builtin.Counter") == 0) {
        *invoke = CounterInvoke;
        *release = CounterRelease;
        *process = CounterProcess;
        *userContext = new Counter();
        g_stats.created++;
        return true;
    }
    // Objects that name themselves, as tracked native objects do: their owner is recorded.
    if (strcmp(className, "Builtin.Owned") == 0) {
        // The creation counter doubles as the number in the id, so the first object of a test is
        // "owned-1".
        snprintf(instanceId, static_cast<size_t>(instanceIdSize), "owned-%d", ++g_stats.created);
        *invoke = CounterInvoke;
        *release = CounterRelease;
        *userContext = new Counter();
        return true;
    }
    if (strcmp(className, "Builtin.Singleton") == 0) {
        // Every creation names the same id, which is how the registry finds out that the object
        // already has an instance. No context is set either.
        strncpy(instanceId, "singleton-1", static_cast<size_t>(instanceIdSize) - 1);
        *invoke = CounterInvoke;
        return true;
    }
    // An object per call under the id the caller asked for, as a window's script instance goes by the window's id.
    if (strcmp(className, "Builtin.Named") == 0) {
        *invoke = CounterInvoke;
        *release = CounterRelease;
        *userContext = new Counter();
        g_stats.created++;
        return true;
    }
    // Creation succeeds with no entry filled in, so the instance exists but cannot be called.
    if (strcmp(className, "Builtin.Mute") == 0)
        return true;
    // An unknown class is reported as not created, which makes Interop_NewInstance fail.
    return false;
}

class InteropTest : public ::testing::Test {
protected:
    // The registry comes up last and goes down first, as TearDown runs the same steps backwards.
    // The counters are global and survive a test, so they are reset here.
    void SetUp() override {
        Class_Init();
        Thread_Initialize();
        EventQueue_InitGlobal();
        NotificationCenter_Init();
        Interop_Init();
        g_stats = BuiltinStats{};
    }
    void TearDown() override {
        // The shutdown test has already made this call itself, so a second one must do no harm.
        Interop_Uninit();
        Interop_SetVerbose(false);
        NotificationCenter_Uninit();
        EventQueue_UninitGlobal();
        Thread_Uninitialize();
        Class_Uninit();
        // The plug-in test switches this off; without the reset the setting would carry over into
        // the next test.
        Authenticate_SetEnabled(true);
    }
    // The pass budget reads this clock: on the real one a starved machine splits a batch the test expects whole.
    xjqtest::FakeClock clock_{100.0};

    static InteropLibrary *RegisterBuiltin() {
        return Interop_RegisterLibrary("builtin", nullptr, nullptr, BuiltinCreate, nullptr, nullptr);
    }

    // With an empty `requested`, the id comes from the library or, failing that, from the
    // registry, and is returned through the same string. A failed creation is reported but does
    // not stop the test.
    static std::string NewInstance(const char *className, const char *requested = "", void *owner = nullptr) {
        std::string id = requested;
        EXPECT_TRUE(Interop_NewInstance(className, &id, owner, owner, nullptr)) << className;
        return id;
    }

    // The compact JSON response of a call, or "failed".
    static std::string Call(const std::string &instanceId, const char *json) {
        // Turning the failure into a text lets one comparison cover both outcomes, and "failed"
        // cannot be confused with a JSON object.
        std::ostringstream out;
        if (!Interop_InvokeJson(instanceId.c_str(), json, &out))
            return "failed";
        return out.str();
    }

    // Runs the main thread's events (sweeps, notification pumps) until nothing is pending.
    static void RunMainEvents() {
        // A flush that returns false has left events pending, so the loop also covers events
        // queued by the ones it runs.
        while (!EventQueue_Flush(nullptr)) {
        }
    }
};

// ---- The plug-in library ---------------------------------------------------------------------------------------

const char *const kPluginPath = XJQ_TEST_PLUGIN_PATH;

bool IsModuleLoaded(const char *path) {
    return Platform_GetModuleHandle(path) != nullptr;
}

TEST_F(InteropTest, PluginReceivesHostFunctionsLoadAndOptionLeavesInOrder) {
    Dictionary *config = Dictionary_Create();
    Json json;
    Json_Init(&json, config, true);
    ASSERT_TRUE(Json_ParseText(&json, R"({"webServer": {"externalPaths": ["/srv/a", "/srv/b"], "port": 8080},
                                           "debug": true, "name": null, "empty": {}, "title": ""})"));
    // The options are set before the library is loaded, so the plug-in gets them during its load.
    // Each leaf arrives as one path, with dots between names and an index for list elements. null
    // and an empty string count as leaves, while the empty object "empty" has none and does not
    // appear.
    Interop_SetOptions(Dictionary_Unwrap(config));

    InteropLibrary *library = Interop_LoadLibrary(kPluginPath);
    ASSERT_NE(library, nullptr);
    EXPECT_STREQ(InteropLibrary_GetName(library), kPluginPath);
    EXPECT_TRUE(IsModuleLoaded(kPluginPath));
    std::string echo = NewInstance("Test.Echo");
    EXPECT_EQ(echo.size(), 32u);

    // The plug-in lists the host functions in the order it received them. Adding, removing or
    // moving one changes this text, and a new count also changes the 20 in the next check.
    EXPECT_EQ(Call(echo, R"({"method":"overrides"})"),
              R"({"returnValue":"Debug_Print,Debug_Flags,Class_ConvertFromInstanceId,Class_ConvertToInstanceId,)"
              R"(Class_TrackInstance,Class_UntrackInstance,Authenticate_Enabled,Dictionary_Create,Dictionary_Delete,)"
              R"(Dictionary_Release,NotificationCenter_AddInstanceObserver,NotificationCenter_RemoveInstanceObserver,)"
              R"(NotificationCenter_AssertInstance,NotificationCenter_Fire,NotificationCenter_FireAfterDelay,)"
              R"(NotificationCenter_FireWithJSON,NotificationCenter_FireWithJSONV,)"
              R"(NotificationCenter_FireAfterDelayWithJSON,NotificationCenter_FireAfterDelayWithJSONV,)"
              R"(Interop_GenerateInstanceId"})");
    // Load comes after all 20 host functions; the options follow Load.
    EXPECT_EQ(Call(echo, R"({"method":"events"})"), R"({"returnValue":"load after 20"})");
    EXPECT_EQ(Call(echo, R"({"method":"options"})"),
              R"({"returnValue":"webServer.externalPaths[0]=/srv/a\nwebServer.externalPaths[1]=/srv/b\n)"
              R"(webServer.port=8080\ndebug=true\nname=null\ntitle="})");

    // Options given later reach the libraries that take them.
    EXPECT_TRUE(Interop_SetOptionAll("late.key", "1"));
    EXPECT_TRUE(InteropLibrary_SetOption(library, "only.this", "2"));
    // Later options are appended to what the plug-in has already collected, whether they were sent
    // to all libraries or to this one.
    EXPECT_NE(Call(echo, R"({"method":"options"})").find(R"(title=\nlate.key=1\nonly.this=2")"), std::string::npos);

    // The host functions work when the plug-in calls them.
    EXPECT_EQ(Call(echo, R"({"method":"callHost"})"), R"({"returnValue":"32,auth,released"})");
    // The second part of the answer follows the switch without a reload, so the plug-in reads the
    // current state at the call and not a copy taken at load.
    Authenticate_SetEnabled(false);
    EXPECT_EQ(Call(echo, R"({"method":"callHost"})"), R"({"returnValue":"32,noauth,released"})");

    // Loading the same path again gives the same library with a second reference.
    EXPECT_EQ(Interop_LoadLibrary(kPluginPath), library);
    EXPECT_EQ(Interop_GetLibraryCount(), 1);
    EXPECT_EQ(Interop_FindLibraryByModule(nullptr), nullptr);
    // The registry is told to forget the options before the dictionary behind them is released.
    Interop_SetOptions(nullptr);
    Dictionary_Release(&config);
}

TEST_F(InteropTest, MethodHashReachesThePluginAsTheZlibCrcOfTheName) {
    ASSERT_NE(Interop_LoadLibrary(kPluginPath), nullptr);
    std::string echo = NewInstance("Test.Echo");
    // 0x4b1efc02 is 1260321794 in decimal, the number the plug-in returns below. The request never
    // contains a hash; the registry adds it from the method name.
    EXPECT_EQ(CRC_Compute(0, "active", 6), 0x4b1efc02u);
    EXPECT_EQ(Call(echo, R"({"method":"active"})"), R"({"returnValue":1260321794})");
    // Unknown methods, bad JSON, a request without a method and unknown ids all fail.
    EXPECT_EQ(Call(echo, R"({"method":"nothing"})"), "failed");
    EXPECT_EQ(Call(echo, R"({"method": )"), "failed");
    EXPECT_EQ(Call(echo, R"({"name":"active"})"), "failed");
    EXPECT_EQ(Call("no-such-instance", R"({"method":"active"})"), "failed");
}

TEST_F(InteropTest, RemovedPluginUnloadsOnItsOwnThreadOnceItsInstancesAreGone) {
    // The fields are atomic because the unload runs on another thread. The start values differ
    // from what is expected later: 0 is no thread id, and -1 keeps a missing "live" apart from a
    // reported 0.
    struct UnloadSeen {
        std::atomic<int64_t> thread{0};
        std::atomic<int64_t> live{-1};
    } seen;
    // The lambda captures nothing and gets its record through `user`, so it can be passed as a
    // plain function pointer. The same pointer and record are needed again to remove the observer.
    auto observer = [](void *user, const char *, const char *, const char *, Dictionary *info) {
        int64_t value = 0;
        auto *record = static_cast<UnloadSeen *>(user);
        if (Dictionary_GetInt64ByKey(info, "thread", &value))
            record->thread = value;
        if (Dictionary_GetInt64ByKey(info, "live", &value))
            record->live = value;
        return true;
    };
    NotificationCenter_AddObserver("TestPlugin", "Unload", &seen, observer);

    // Two loads: it takes two removals.
    ASSERT_NE(Interop_LoadLibrary(kPluginPath), nullptr);
    ASSERT_NE(Interop_LoadLibrary(kPluginPath), nullptr);
    std::string echo = NewInstance("Test.Echo");
    EXPECT_FALSE(Interop_RemoveLibrary("/no/such/library.so"));
    EXPECT_TRUE(Interop_RemoveLibrary(kPluginPath));
    EXPECT_TRUE(Interop_RemoveLibrary(kPluginPath));

    // While an instance lives, sweeps keep the library; the instance is polled on each of them.
    for (int i = 0; i < 3; ++i)
        Interop_RemoveReleased();
    EXPECT_EQ(Interop_GetLibraryCount(), 1);
    // Three sweeps polled the instance three times, and it still answers although both library
    // references have been given back.
    EXPECT_EQ(Call(echo, R"({"method":"processCount"})"), R"({"returnValue":3})");

    EXPECT_TRUE(Interop_ReleaseInstance(echo.c_str()));
    // The unload finishes on its own thread, so the main thread keeps sweeping and pumping until
    // the library is gone. With 5 ms a round, 2000 rounds allow about ten seconds of waiting
    // before the checks below fail.
    for (int i = 0; i < 2000 && Interop_GetLibraryCount() > 0; ++i) {
        Interop_RemoveReleased();
        RunMainEvents();
        NotificationCenter_Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(Interop_GetLibraryCount(), 0);
    // The library count can reach zero before the unload notification has been delivered, so the
    // events and the notification center are run once more.
    RunMainEvents();
    NotificationCenter_Pump();
    EXPECT_NE(seen.thread.load(), 0);
    EXPECT_NE(seen.thread.load(), static_cast<int64_t>(Thread_GetMainId()));
    EXPECT_EQ(seen.live.load(), 0);
    EXPECT_FALSE(IsModuleLoaded(kPluginPath));
    // The observer points at the local `seen` and has to be removed before that goes out of scope.
    NotificationCenter_RemoveObserver("TestPlugin", "Unload", &seen, observer);
}

TEST_F(InteropTest, LoadingAgainWhileTheUnloadThreadRunsWaitsForItAndRegistersAnew) {
    InteropLibrary *first = Interop_LoadLibrary(kPluginPath);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(Interop_RemoveLibrary(kPluginPath));
    Interop_RemoveReleased(); // no instance: the last reference goes and the unload thread starts
    // The library stays counted until its unload thread has finished.
    EXPECT_EQ(Interop_GetLibraryCount(), 1);
    EXPECT_FALSE(Interop_RemoveLibrary(kPluginPath)); // already on its way out

    // `first` is not used from here on. The two pointers are not compared either, since a new
    // record may be given the old address.
    InteropLibrary *second = Interop_LoadLibrary(kPluginPath);
    ASSERT_NE(second, nullptr);
    // The old record is gone by the time the load returns, so the two never count side by side.
    EXPECT_EQ(Interop_GetLibraryCount(), 1);
    std::string echo = NewInstance("Test.Echo");
    EXPECT_EQ(Call(echo, R"({"method":"active"})"), R"({"returnValue":1260321794})");
    EXPECT_TRUE(IsModuleLoaded(kPluginPath));
}

TEST_F(InteropTest, LibrariesThatCannotServeAreRefused) {
    EXPECT_EQ(Interop_AddLibrary("no-create", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(Interop_LoadLibrary("/no/such/plugin.so"), nullptr);
    // A real shared object without the interop entries is loaded, refused and unloaded again.
    EXPECT_EQ(Interop_LoadLibrary("libz.so.1"), nullptr);
    EXPECT_EQ(Interop_GetLibraryCount(), 0);
    // Both refused libraries left nothing registered, so no library is there to make the class.
    std::string id;
    EXPECT_FALSE(Interop_NewInstance("Test.Echo", &id, nullptr, nullptr, nullptr));
}

// ---- Instances ---------------------------------------------------------------------------------------------------

TEST_F(InteropTest, InstancesLiveUntilReleasedAndSwept) {
    RegisterBuiltin();
    // "undefined" is what a script passes when it has no id; it counts as no id, and a new one of
    // 32 characters is made.
    std::string id = NewInstance("Builtin.Counter", "undefined");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(Interop_HasInstance(id.c_str()));
    // Ids match without regard to case.
    std::string upper = id;
    for (char &c : upper)
        c = Str_UpperChar(c);
    EXPECT_TRUE(Interop_HasInstance(upper.c_str()));

    // The id of a live instance reuses it without a reference: one release ends it.
    EXPECT_EQ(NewInstance("Builtin.Counter", id.c_str()), id);
    // No second object was created for the repeated id.
    EXPECT_EQ(g_stats.created, 1);

    // One sweep polls the live instance once, which is the "processed":1 in the answer below.
    Interop_RemoveReleased();
    EXPECT_EQ(Call(id, R"({"method":"status"})"),
              fmt::format(R"({{"method":"status","hash":{},"processed":1}})", CRC_Compute(0, "status", 6)));
    EXPECT_EQ(Call(id, R"({"method":"fail"})"), "failed");

    // A request without a method fails before the instance is looked up and gains no hash.
    Dictionary *request = Dictionary_Create();
    Dictionary *response = Dictionary_Create();
    Dictionary_SetStringByKey(request, "name", "x");
    EXPECT_FALSE(Interop_Invoke(id.c_str(), request, response));
    EXPECT_FALSE(Dictionary_HasKey(request, "methodHash"));

    EXPECT_TRUE(Interop_ReleaseInstance(id.c_str()));
    // A release takes effect at once for lookups, calls and further releases, but the object
    // itself is destroyed only by the next sweep. That is why `released` is still 0 before the
    // sweep and 1 after it.
    EXPECT_FALSE(Interop_HasInstance(id.c_str()));
    EXPECT_FALSE(Interop_ReleaseInstance(id.c_str()));
    EXPECT_EQ(Call(id, R"({"method":"status"})"), "failed");
    EXPECT_EQ(g_stats.released, 0);
    Interop_RemoveReleased();
    EXPECT_EQ(g_stats.released, 1);
    // Still the one poll from before: the sweep that removes a released instance does not poll it
    // again.
    EXPECT_EQ(g_stats.processed, 1);
    EXPECT_FALSE(Interop_ReleaseInstance("never-made"));

    // An instance without an invoke entry can be created, but each call to it fails.
    std::string mute = NewInstance("Builtin.Mute");
    EXPECT_EQ(Call(mute, R"({"method":"status"})"), "failed");
    std::string unknown;
    EXPECT_FALSE(Interop_NewInstance("Builtin.Unknown", &unknown, nullptr, nullptr, nullptr));
    Dictionary_Release(&request);
    Dictionary_Release(&response);
}

TEST_F(InteropTest, ALibraryNamingAnExistingObjectGetsTheSameInstance) {
    RegisterBuiltin();
    EXPECT_EQ(NewInstance("Builtin.Singleton"), "singleton-1");
    EXPECT_EQ(NewInstance("Builtin.Singleton"), "singleton-1");
    // Two creations gave one instance without a second reference, so a single release is enough to
    // end it.
    EXPECT_TRUE(Interop_ReleaseInstance("singleton-1"));
    EXPECT_FALSE(Interop_HasInstance("singleton-1"));
    // Asked for again before the sweep took it, the object lives on instead of leaving the page a dead id.
    EXPECT_EQ(NewInstance("Builtin.Singleton"), "singleton-1");
    Interop_RemoveReleased();
    EXPECT_TRUE(Interop_HasInstance("singleton-1"));
    EXPECT_NE(Call("singleton-1", R"({"method":"status"})"), "failed");
}

TEST_F(InteropTest, AnObjectMadeAgainForALiveIdIsReleasedAtOnce) {
    RegisterBuiltin();
    // Only the address of this variable matters; it serves as a unique owner.
    int window = 0;
    EXPECT_EQ(NewInstance("Builtin.Named", "window-1", &window), "window-1");
    // Released by the page and asked for again before the sweep: the record lives on, the second object goes.
    EXPECT_TRUE(Interop_ReleaseInstance("window-1"));
    EXPECT_EQ(NewInstance("Builtin.Named", "window-1", &window), "window-1");
    // The second creation did run the library's create function. Its object was surplus, so it was
    // released within that same call, before any sweep.
    EXPECT_EQ(g_stats.created, 2);
    EXPECT_EQ(g_stats.released, 1);
    Interop_RemoveReleased();
    EXPECT_TRUE(Interop_HasInstance("window-1"));
    // Forced removal needs no earlier release and does not wait for a sweep: the remaining object
    // goes inside this call.
    EXPECT_TRUE(Interop_RemoveOwnerInstances(&window));
    EXPECT_EQ(g_stats.released, 2);
}

TEST_F(InteropTest, OwnersCountAndForceOutOnlyTheInstancesTheyOwn) {
    RegisterBuiltin();
    int windowA = 0, windowB = 0;
    std::string a1 = NewInstance("Builtin.Owned", "", &windowA);
    std::string a2 = NewInstance("Builtin.Owned", "", &windowA);
    std::string b1 = NewInstance("Builtin.Owned", "", &windowB);
    EXPECT_EQ(a1, "owned-1");
    // No owner is recorded without a release entry; an id the registry had to make still has its owner.
    std::string single = NewInstance("Builtin.Singleton", "", &windowA);
    std::string counter = NewInstance("Builtin.Counter", "", &windowA);
    EXPECT_TRUE(Interop_ReleaseInstance(a2.c_str()));
    // The three are a1, a2 and counter. The singleton was created with the same owner but has no
    // release entry, so it is not counted.
    EXPECT_EQ(Interop_CountOwnerInstances(&windowA), 3); // released ones count until swept
    EXPECT_EQ(Interop_CountOwnerInstances(&windowB), 1);

    EXPECT_TRUE(Interop_RemoveOwnerInstances(&windowA));
    // a1, a2 and counter were released; b1 belongs to the other owner and stays.
    EXPECT_EQ(g_stats.released, 3);
    EXPECT_FALSE(Interop_HasInstance(a1.c_str()));
    EXPECT_FALSE(Interop_HasInstance(counter.c_str()));
    EXPECT_TRUE(Interop_HasInstance(b1.c_str()));
    EXPECT_TRUE(Interop_HasInstance(single.c_str()));
    EXPECT_EQ(Interop_CountOwnerInstances(&windowA), 0);

    // A null owner stands for everything that is left. That is b1 and the singleton, but the count
    // rises only from 3 to 4 because the singleton has no release entry to call.
    EXPECT_TRUE(Interop_RemoveOwnerInstances(nullptr));
    EXPECT_EQ(g_stats.released, 4);
    EXPECT_FALSE(Interop_HasInstance(single.c_str()));
}

TEST_F(InteropTest, ShutdownReleasesEveryRemainingInstance) {
    RegisterBuiltin();
    for (int i = 0; i < 5; ++i)
        NewInstance("Builtin.Counter");
    // None of the five was released or swept before, so the shutdown itself has to run their
    // release entries.
    Interop_Uninit();
    EXPECT_EQ(g_stats.released, 5);
    EXPECT_EQ(Interop_GetLibraryCount(), 0);
}

TEST_F(InteropTest, OtherThreadsLookUpAndReleaseWhileTheMainThreadSweeps) {
    RegisterBuiltin();
    constexpr int kInstances = 16;
    std::vector<std::string> ids;
    for (int i = 0; i < kInstances; ++i)
        ids.push_back(NewInstance("Builtin.Counter"));
    std::atomic<int> released{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        // Each worker takes every fourth id: worker 1 handles 1, 5, 9 and 13. No id is shared, so
        // each first release has to succeed. The list of ids is complete before the first worker
        // starts and is only read afterwards.
        workers.emplace_back([&, w] {
            for (int i = w; i < kInstances; i += 4) {
                EXPECT_TRUE(Interop_HasInstance(ids[i].c_str()));
                if (Interop_ReleaseInstance(ids[i].c_str()))
                    released++;
                // This fails in either case, whether the main thread has already swept the
                // instance or it is still waiting to be swept.
                EXPECT_FALSE(Interop_ReleaseInstance(ids[i].c_str()));
            }
        });
    }
    // Sweeps run against the lookups and releases of the workers until all 16 releases have been
    // counted.
    while (released.load() < kInstances)
        Interop_RemoveReleased();
    for (std::thread &worker : workers)
        worker.join();
    // The last releases may come after the loop's final sweep; this one collects them before the
    // count is checked.
    Interop_RemoveReleased();
    EXPECT_EQ(g_stats.released, kInstances);
}

TEST_F(InteropTest, CreatingOffTheMainThreadStops) {
    RegisterBuiltin();
    // The failed assertion ends the whole process, so the block runs in a child process, whose
    // exit code and error output are compared. The parentheses are escaped because the message is
    // a regular expression.
    EXPECT_EXIT(
        {
            std::thread other([] {
                std::string id;
                Interop_NewInstance("Builtin.Counter", &id, nullptr, nullptr, nullptr);
            });
            other.join();
        },
        ::testing::ExitedWithCode(1),
        "ABORT - Assertion failed \\(Thread_GetMainId\\(\\) == Thread_GetCurrentId\\(\\)\\) Function not on main "
        "thread");
}

// ---- Page events and sinks ----------------------------------------------------------------------------------------

struct Page {
    // One entry per delivered batch; `sinkIds` holds the id of the receiving sink at the same
    // index.
    std::vector<std::string> batches;
    std::vector<std::string> sinkIds;
};

// `owner` is the pointer given to Interop_AddExecute. Both texts are copied into the page, so the
// record does not depend on the buffers after the call.
void ReceiveBatch(void *owner, const char *executeId, const char *batch) {
    auto *page = static_cast<Page *>(owner);
    page->batches.emplace_back(batch);
    page->sinkIds.emplace_back(executeId);
}

// The caller owns the returned dictionary. The '#' in front of "kind" marks an attribute, and the
// sinks receive it as plain "kind".
Dictionary *Event(int n) {
    Dictionary *event = Dictionary_Create();
    Dictionary_SetInt64ByKey(event, "n", n);
    Dictionary_SetStringByKey(event, "#kind", "tick");
    return event;
}

void QueueEvent(int n) {
    Dictionary *event = Event(n);
    Interop_QueueCallback(nullptr, event);
    // The test gives up its reference right after queuing, before any pass has run, so the queue
    // has to keep the event alive by itself.
    Dictionary_Release(&event);
}

TEST_F(InteropTest, PageSinksReceiveEveryQueuedEventOncePerPass) {
    Page page, other;
    InteropExecute *sink = nullptr, *second = nullptr, *duplicate = nullptr;
    ASSERT_TRUE(Interop_AddExecute(&sink, &page, ReceiveBatch));
    ASSERT_TRUE(Interop_AddExecute(&second, &other, ReceiveBatch));
    // An owner can have only one sink with this function; the second attempt fails and leaves the
    // output pointer null.
    EXPECT_FALSE(Interop_AddExecute(&duplicate, &page, ReceiveBatch));
    EXPECT_EQ(duplicate, nullptr);
    EXPECT_EQ(Interop_GetExecuteCount(), 2);

    QueueEvent(1);
    QueueEvent(2);
    // Both events were queued before the first pass, so they go out together in one array.
    RunMainEvents();
    // One JSON array per pass; attributes go without their prefix.
    EXPECT_EQ(page.batches, (std::vector<std::string>{R"([{"n":1,"kind":"tick"},{"n":2,"kind":"tick"}])"}));
    // Each sink gets the same text, while the ids checked next are 32 characters long and differ
    // between the sinks.
    EXPECT_EQ(other.batches, page.batches);
    EXPECT_EQ(page.sinkIds[0].size(), 32u);
    EXPECT_NE(page.sinkIds[0], other.sinkIds[0]);

    // An event queued while no sink exists is dropped at its pass.
    InteropExecute_Release(&sink);
    InteropExecute_Release(&second);
    EXPECT_EQ(sink, nullptr);
    QueueEvent(3);
    RunMainEvents();
    ASSERT_TRUE(Interop_AddExecute(&sink, &page, ReceiveBatch));
    // A delivery is forced with a new sink in place. The batch count stays at 1, so event 3 was
    // not kept for later sinks.
    Interop_DeliverCallbacks();
    EXPECT_EQ(page.batches.size(), 1u);
    InteropExecute_Release(&sink);
}

TEST_F(InteropTest, AQueueLongerThanThePassBudgetGoesOutInOrderOverSeveralPasses) {
    Page page;
    InteropExecute *sink = nullptr;
    ASSERT_TRUE(Interop_AddExecute(&sink, &page, ReceiveBatch));
    clock_.SetStep(0.03); // every reading of the clock is 30 ms later
    constexpr int kEvents = 10;
    for (int n = 0; n < kEvents; ++n)
        QueueEvent(n);
    // With the stepping clock the budget is used up before all ten events are taken, and the
    // remaining ones need further passes. RunMainEvents goes on until those have run too.
    RunMainEvents();

    ASSERT_GT(page.batches.size(), 1u);
    std::vector<int64_t> delivered;
    for (const std::string &batch : page.batches) {
        Dictionary *root = Dictionary_Create();
        Json json;
        Json_Init(&json, root, true);
        ASSERT_TRUE(Json_ParseText(&json, batch)) << batch;
        Dictionary *list = nullptr;
        // The batch is an array without a name, so it is fetched as the first item of the parsed
        // root.
        ASSERT_TRUE(Dictionary_GetListByIndex(root, 0, &list)) << batch;
        DictionaryItem *item = nullptr;
        for (bool more = Dictionary_GetFirstItem(list, &item); more; more = Dictionary_GetNextItem(list, item, &item)) {
            Dictionary *event = nullptr;
            int64_t n = -1;
            ASSERT_TRUE(Dictionary_GetItemChild(list, item, &event));
            ASSERT_TRUE(Dictionary_GetInt64ByKey(event, "n", &n));
            delivered.push_back(n);
        }
        // No single batch may hold all ten events, otherwise the budget would not have split the
        // queue.
        EXPECT_LT(Dictionary_GetCount(list), static_cast<uint32_t>(kEvents));
        Dictionary_Release(&root);
    }
    std::vector<int64_t> expected;
    for (int n = 0; n < kEvents; ++n)
        expected.push_back(n);
    // Joined in the order of arrival, the batches must give 0 to 9, which rules out lost, repeated
    // and reordered events.
    EXPECT_EQ(delivered, expected);
    InteropExecute_Release(&sink);
}

TEST_F(InteropTest, PageObserversOfTheNotificationCenterReachTheSinks) {
    Page page;
    InteropExecute *sink = nullptr;
    ASSERT_TRUE(Interop_AddExecute(&sink, &page, ReceiveBatch));
    // The page observer has a callback id in place of a function. A fired notification is turned
    // into a queued page event that carries this id, and it reaches the sink by the same route as
    // in the tests above.
    EXPECT_TRUE(NotificationCenter_AddInteropObserverGlobal("Task", "Status", "page-cb"));
    Dictionary *info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "state", "running");
    NotificationCenter_Fire("Task", "Status", "T1", info);
    RunMainEvents();
    ASSERT_EQ(page.batches.size(), 1u);
    // Only the callback id and the info are searched for, so other fields of the event can change
    // without breaking the test.
    EXPECT_NE(page.batches[0].find(R"("callbackId":"page-cb")"), std::string::npos) << page.batches[0];
    EXPECT_NE(page.batches[0].find(R"("state":"running")"), std::string::npos) << page.batches[0];
    EXPECT_TRUE(NotificationCenter_RemoveInteropObserverGlobal("Task", "Status", "page-cb"));
    InteropExecute_Release(&sink);
    Dictionary_Release(&info);
}

} // namespace
