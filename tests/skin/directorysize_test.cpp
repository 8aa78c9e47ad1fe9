// tsan
// XJQ.DirectorySize: the answers that need no walk, a walk of a tree (also under "~", and with a thread that runs
// late), a second start while one runs, stop with the end step that follows, a failed thread start, and the script
// dispatch.
#include "skin/directorysize.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "core/dir.h"
#include "skin/skinobjecttest.h"
#include "support/centertest.h"
#include "support/testutil.h"

using namespace xjqtest;
using skintest::CallMethod;
using skintest::NotificationRecorder;

namespace {

using ThreadStarter = bool (*)(Thread **thread, void *user, ThreadProcedure procedure);

// A walk on a loaded machine: its thread gets no processor until the page's thread has looked for the end many times.
// Each look raises the main thread's wake, so that a waiter that sleeps between looks looks again at once; the held
// thread sleeps meanwhile rather than spin, which would take the processor the looks it waits for need.
struct HeldWalk {
    static constexpr int kLooks = 30000;
    static constexpr const char *kTarget = "HeldWalk";
    // The state is static because a thread starter is a plain function pointer with no room for a
    // context. It therefore serves one held walk at a time.
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    static inline int looks = 0;
    static inline bool letGo = false;
    static inline void *user = nullptr;
    static inline ThreadProcedure walk = nullptr;

    // Takes the place of the real thread starter: it keeps the walk's procedure and argument and
    // starts a thread on Held instead, which calls them later. Everything is stored and reset
    // before Thread_Create, because the new thread reads it at once.
    static bool Start(Thread **thread, void *walkUser, ThreadProcedure procedure) {
        user = walkUser;
        walk = procedure;
        {
            std::lock_guard guard(lock);
            looks = 0;
            letGo = false;
        }
        NotificationCenter_AddProcessObserver(kTarget, nullptr, CountLook);
        return Thread_Create(thread, nullptr, Held);
    }
    // Lets a held walk go (a waiter that gave up looks no more) and stops counting.
    static void End() {
        {
            // The flag changes under the lock, so Held cannot miss it between testing its
            // condition and going to sleep.
            std::lock_guard guard(lock);
            letGo = true;
        }
        changed.notify_all();
        NotificationCenter_RemoveProcessObserver(kTarget, nullptr, CountLook);
    }

private:
    // Counts one look. Below the limit it wakes the main thread for the next look; from the
    // 30000th on it wakes the held thread instead. The lock is dropped before either call.
    static bool CountLook(void *, const char *, const char *, const char *, Dictionary *) {
        bool enough = false;
        {
            std::lock_guard guard(lock);
            enough = ++looks >= kLooks;
        }
        if (enough)
            changed.notify_all();
        else
            Thread_Wake(Thread_GetMainId());
        return true;
    }
    static uint64_t Held(void *) {
        {
            std::unique_lock guard(lock);
            // The condition is tested before the first sleep and after each wake, so a signal sent
            // before the thread got here is not lost and a spurious wake does no harm.
            changed.wait(guard, [] { return letGo || looks >= kLooks; });
        }
        return walk(user);
    }
};

class DirectorySizeTest : public ::testing::Test {
protected:
    // The notification center comes first, then the object, because the recorder listens for that
    // object's instance id.
    void SetUp() override {
        StartNotificationCenter();
        object_ = DirectorySize_Create();
        recorder_ =
            new NotificationRecorder("DirectorySize", DirectorySize_GetInstanceId(object_), {"Start", "Complete"});
        std::filesystem::create_directories(folder_ / "tree" / "sub");
        WriteText(folder_ / "tree" / "a.txt", std::string(100, 'a'));
        WriteText(folder_ / "tree" / "sub" / "b.txt", std::string(5000, 'b'));
        WriteText(folder_ / "file.txt", "x");
    }
    void TearDown() override {
        // A walk that is still held must be let go before the object is released: the release
        // joins the walk's thread, which would otherwise wait for looks that no longer come.
        HeldWalk::End();
        DirectorySize_SetThreadStarter(nullptr);
        delete recorder_;
        DirectorySize_Release(&object_);
        PumpMainThread();
        StopNotificationCenter();
    }
    // The Complete line the walk of the folder must give.
    static std::string Expected(const std::string &folder) {
        // The total is measured at test time rather than written down, so the test does not settle
        // what counts beyond the 5100 bytes of content in the tree's two files.
        uint64_t total = 0;
        EXPECT_TRUE(File_GetDirectorySize((folder + "/").c_str(), nullptr, &total));
        return "Complete size:I" + std::to_string(total) + ",successful:Btrue";
    }
    TempFolder folder_{"directorysize"};
    DirectorySize *object_ = nullptr;
    NotificationRecorder *recorder_ = nullptr;
};

TEST_F(DirectorySizeTest, AnswersWithoutAWalk) {
    struct Row {
        std::string path;
        const char *complete;
    };
    // An empty path and a plain file are failures of size 0, while a missing folder is a success
    // of size 0.
    const Row rows[] = {
        {"", "Complete size:I0,successful:Bfalse"},
        {(folder_ / "missing").string(), "Complete size:I0,successful:Btrue"},
        {(folder_ / "file.txt").string(), "Complete size:I0,successful:Bfalse"},
    };
    for (const Row &row : rows) {
        recorder_->seen.clear();
        ASSERT_TRUE(DirectorySize_SetPath(object_, row.path.c_str()));
        ASSERT_TRUE(DirectorySize_Start(object_));
        // No walk is running even right after the start, yet the answer still arrives as a
        // notification. The comparison below is exact, so a "Start" line would fail it.
        EXPECT_FALSE(DirectorySize_IsMeasuring(object_));
        ASSERT_TRUE(recorder_->WaitFor("Complete")) << row.path;
        PumpMainThread();
        EXPECT_EQ(recorder_->seen, std::vector<std::string>{row.complete}) << row.path;
    }
}

TEST_F(DirectorySizeTest, WalksATreeAndASecondStartOnlyLogs) {
    const std::string tree = (folder_ / "tree").string();
    DirectorySize_SetPath(object_, tree.c_str());
    struct Row {
        const char *walk;
        ThreadStarter starter;
    };
    // Both rows must give the same lines: a null starter selects the ordinary thread,
    // HeldWalk::Start the one that runs late.
    const Row rows[] = {{"at once", nullptr}, {"held until the waiter looked many times", HeldWalk::Start}};
    for (const Row &row : rows) {
        recorder_->seen.clear();
        DirectorySize_SetThreadStarter(row.starter);
        ASSERT_TRUE(DirectorySize_Start(object_));
        // The second start returns true but must add nothing: one Start and one Complete are
        // expected in all.
        ASSERT_TRUE(DirectorySize_Start(object_));
        ASSERT_TRUE(recorder_->WaitFor("Complete")) << row.walk;
        PumpMainThread();
        EXPECT_EQ(recorder_->seen, (std::vector<std::string>{"Start", Expected(tree)})) << row.walk;
        EXPECT_FALSE(DirectorySize_IsMeasuring(object_));
    }
    DirectorySize_SetThreadStarter(nullptr);

    // Measured again, now through the user's profile folder.
    const char *home = getenv("HOME");
    const std::string saved = home != nullptr ? home : "";
    // With HOME set to the test's folder, "~/tree" names the same tree as before, so the same
    // total is expected.
    setenv("HOME", folder_.Path().c_str(), 1);
    recorder_->seen.clear();
    DirectorySize_SetPath(object_, "~/tree");
    ASSERT_TRUE(DirectorySize_Start(object_));
    ASSERT_TRUE(recorder_->WaitFor("Complete"));
    setenv("HOME", saved.c_str(), 1);
    EXPECT_EQ(recorder_->seen, (std::vector<std::string>{"Start", Expected(tree)}));
}

TEST_F(DirectorySizeTest, StopEndsOnceAndALaterStartMeasuresAgain) {
    for (int i = 0; i < 20; ++i)
        std::filesystem::create_directories(folder_ / "wide" / ("d" + std::to_string(i)));
    // Spreads 200 files of 5 bytes over the 20 folders, ten in each: d0 gets f0, f20 and so on up
    // to f180.
    for (int i = 0; i < 200; ++i)
        WriteText(folder_ / "wide" / ("d" + std::to_string(i % 20)) / ("f" + std::to_string(i)), "12345");
    const std::string wide = (folder_ / "wide").string();
    DirectorySize_SetPath(object_, wide.c_str());
    ASSERT_TRUE(DirectorySize_Start(object_));
    ASSERT_TRUE(DirectorySize_Stop(object_));
    // A repeated stop must not produce a second Complete. Only the number of lines is checked,
    // since the walk may have finished before the first stop reached it.
    ASSERT_TRUE(DirectorySize_Stop(object_));
    ASSERT_TRUE(recorder_->WaitFor("Complete"));
    PumpMainThread();
    EXPECT_EQ(recorder_->Count("Start"), 1);
    EXPECT_EQ(recorder_->Count("Complete"), 1);
    EXPECT_FALSE(DirectorySize_IsMeasuring(object_));

    recorder_->seen.clear();
    ASSERT_TRUE(DirectorySize_Start(object_));
    ASSERT_TRUE(recorder_->WaitFor("Complete"));
    EXPECT_EQ(recorder_->seen, (std::vector<std::string>{"Start", Expected(wide)})) << "the stop request was cleared";

    // Released during a walk: the walk is joined and its end step never runs on the freed object.
    DirectorySize *other = DirectorySize_Create();
    NotificationRecorder otherRecorder("DirectorySize", DirectorySize_GetInstanceId(other), {"Complete"});
    DirectorySize_SetPath(other, wide.c_str());
    ASSERT_TRUE(DirectorySize_Start(other));
    // The release may come in the middle of the walk. The two pumps after it would deliver an end
    // step still queued, so a count of zero shows that none was left.
    DirectorySize_Release(&other);
    PumpMainThread();
    NotificationCenter_Pump();
    EXPECT_EQ(otherRecorder.Count("Complete"), 0);
}

TEST_F(DirectorySizeTest, AThreadThatDoesNotStartGivesStartThenComplete) {
    // Fails as a thread creation would, with a null thread and false. The page still has to hear a
    // Start and then a failed Complete, or it would wait without end.
    DirectorySize_SetThreadStarter([](Thread **thread, void *, ThreadProcedure) {
        *thread = nullptr;
        return false;
    });
    DirectorySize_SetPath(object_, folder_.Path().c_str());
    DirectorySize_Start(object_);
    DirectorySize_SetThreadStarter(nullptr);
    ASSERT_TRUE(recorder_->WaitFor("Complete"));
    EXPECT_EQ(recorder_->seen, (std::vector<std::string>{"Start", "Complete size:I0,successful:Bfalse"}));
    EXPECT_FALSE(DirectorySize_IsMeasuring(object_));
}

// setPath without its argument and an unknown method both fail. Start and stop answer true even
// though "/nowhere" does not exist, as a missing folder needs no walk and stop has nothing to end.
TEST_F(DirectorySizeTest, ScriptMethods) {
    EXPECT_EQ(CallMethod(DirectorySize_Dispatch, object_, "setPath", R"("path":"/nowhere")"),
              R"({"returnValue":true})");
    EXPECT_EQ(CallMethod(DirectorySize_Dispatch, object_, "getPath"), R"({"returnValue":"/nowhere"})");
    EXPECT_EQ(CallMethod(DirectorySize_Dispatch, object_, "setPath"), "failed");
    EXPECT_EQ(CallMethod(DirectorySize_Dispatch, object_, "start"), R"({"returnValue":true})");
    EXPECT_EQ(CallMethod(DirectorySize_Dispatch, object_, "stop"), R"({"returnValue":true})");
    EXPECT_EQ(CallMethod(DirectorySize_Dispatch, object_, "measure"), "failed");
}

} // namespace
