// tsan
// The heartbeat window on the headless window layer with a virtual clock, and the worker modes' main loop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/eventqueue.h"
#include "core/thread.h"
#include "host/hostwindow.h"
#include "skin/ui/headlessfixture.h"
#include "skin/webbrowser.h"
#include "support/recordingbrowser.h"
#include "support/testutil.h"

namespace {

std::atomic<int> gTicks{0};
std::atomic<bool> gTickResult{true};
HWND gSendDuringTick;

bool CountingTick() {
    gTicks++;
    if (gSendDuringTick)
        SendMessageW(gSendDuringTick, HOSTWINDOW_WAKE_MESSAGE, 0, 0);
    return gTickResult.load();
}

class HostWindowTest : public xjqtest::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        Thread_Initialize();
        EventQueue_InitGlobal();
        recordingbrowser::Calls().clear();
        table_ = recordingbrowser::MakeTable(0);
        WebBrowser_Initialize(&table_, "");
        gTicks = 0;
        gTickResult = true;
        gSendDuringTick = HWND();
        HostWindow_SetTickForTesting(CountingTick);
        ASSERT_TRUE(HostWindow_Create());
        hwnd_ = HostWindow_Get();
    }
    void TearDown() override {
        Thread_SetMainWakeHandler(nullptr);
        HostWindow_Destroy();
        EXPECT_FALSE(HostWindow_Get());
        Pump();
        HostWindow_SetTickForTesting(nullptr);
        WebBrowser_Shutdown();
        EventQueue_UninitGlobal();
        Thread_Uninitialize();
        HeadlessTest::TearDown();
    }

    // How many messages of that number wait in the queue, taken out without being handled.
    int Take(UINT message) {
        int count = 0;
        MSG msg;
        while (PeekMessageW(&msg, hwnd_, message, message, PM_REMOVE))
            count++;
        return count;
    }
    size_t QuitRequests() {
        return xjqtest::CountOf(
            [] {
                std::string all;
                for (const std::string &call : recordingbrowser::Calls())
                    all += call + "\n";
                return all;
            }(),
            "QuitLoop");
    }

    WebBrowserOps table_{};
    HWND hwnd_;
};

TEST_F(HostWindowTest, TicksEveryFifteenMillisecondsAndIgnoresCloseRequests) {
    Pump();
    EXPECT_EQ(gTicks.load(), 0);
    ui_->AdvanceClock(14);
    Pump();
    EXPECT_EQ(gTicks.load(), 0);
    for (int i = 1; i <= 20; i++) {
        ui_->AdvanceClock(i == 1 ? 1 : 15);
        Pump();
        EXPECT_EQ(gTicks.load(), i);
    }
    EXPECT_EQ(SendMessageW(hwnd_, WM_CLOSE, 0, 0), 0);
    Pump();
    EXPECT_TRUE(IsWindow(hwnd_));
    ui_->AdvanceClock(15);
    Pump();
    EXPECT_EQ(gTicks.load(), 21);
}

TEST_F(HostWindowTest, TheEndOfTheSkinAsksTheWebViewToLeaveItsLoopOnceUntilTheWindowGoes) {
    gTickResult = false;
    for (int i = 0; i < 5; i++) {
        ui_->AdvanceClock(15);
        Pump();
    }
    EXPECT_EQ(gTicks.load(), 5) << "ticks go on until the loop has returned";
    EXPECT_EQ(QuitRequests(), 1u);
    // A new window starts with a fresh request.
    HostWindow_Destroy();
    ASSERT_TRUE(HostWindow_Create());
    hwnd_ = HostWindow_Get();
    ui_->AdvanceClock(15);
    Pump();
    EXPECT_EQ(QuitRequests(), 2u);
}

TEST_F(HostWindowTest, OtherMessagesPostAnOverdueTickAtOnceWithoutTheTimer) {
    ui_->AdvanceClock(15);
    Pump();
    ASSERT_EQ(gTicks.load(), 1);
    ui_->AdvanceClock(10);
    SendMessageW(hwnd_, WM_USER + 50, 0, 0);
    EXPECT_EQ(Take(HOSTWINDOW_TICK_MESSAGE), 0);
    ui_->AdvanceClock(6);
    SendMessageW(hwnd_, WM_USER + 50, 0, 0);
    EXPECT_EQ(Take(HOSTWINDOW_TICK_MESSAGE), 1);
    // The timer's own post is not blocked by the overdue one (which was taken out unhandled above).
    ui_->AdvanceClock(15);
    Pump();
    EXPECT_GE(gTicks.load(), 2);
}

TEST_F(HostWindowTest, ABurstOfWakesFromOtherThreadsLeavesOneWakeMessageWhoseFlushRunsTheirEvents) {
    Thread_SetMainWakeHandler(Host_WakeMainThread);
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&ran] {
            for (int i = 0; i < 50; i++) {
                // The queue wakes the main thread through the hook.
                EventQueue_Post(
                    nullptr, &ran, nullptr, 0,
                    [](void *user, void *) { static_cast<std::atomic<int> *>(user)->fetch_add(1); }, __FILE__,
                    __LINE__);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    MSG msg;
    int wakes = 0;
    while (PeekMessageW(&msg, hwnd_, HOSTWINDOW_WAKE_MESSAGE, HOSTWINDOW_WAKE_MESSAGE, PM_REMOVE)) {
        wakes++;
        DispatchMessageW(&msg);
    }
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(ran.load(), 200);
    // Handled, the flag is free again; a wake that is not for an event posts nothing.
    Host_WakeMainThread(0, false);
    EXPECT_EQ(Take(HOSTWINDOW_WAKE_MESSAGE), 0);
    Host_WakeMainThread(0, true);
    EXPECT_EQ(Take(HOSTWINDOW_WAKE_MESSAGE), 1);
}

TEST_F(HostWindowTest, AWakeBeforeTheWindowExistsDoesNotSilenceTheWakesAfterIt) {
    // Events posted while the window is gone (start-up, shut-down) find no window to post to; the next window
    // still gets its wake message.
    HostWindow_Destroy();
    Host_WakeMainThread(0, true);
    ASSERT_TRUE(HostWindow_Create());
    hwnd_ = HostWindow_Get();
    Host_WakeMainThread(0, true);
    EXPECT_EQ(Take(HOSTWINDOW_WAKE_MESSAGE), 1);
}

TEST_F(HostWindowTest, AFlushDuringATickIsDroppedAndItsEventsRunAtTheNextOne) {
    std::atomic<int> ran{0};
    EventQueue_PostOnce(nullptr, &ran, [](void *user) { static_cast<std::atomic<int> *>(user)->fetch_add(1); });
    gSendDuringTick = hwnd_;
    ui_->AdvanceClock(15);
    Pump();
    EXPECT_EQ(gTicks.load(), 1);
    EXPECT_EQ(ran.load(), 0);
    gSendDuringTick = HWND();
    SendMessageW(hwnd_, HOSTWINDOW_WAKE_MESSAGE, 0, 0);
    EXPECT_EQ(ran.load(), 1);
}

// ---- The worker modes' loop ----

struct LoopScript {
    bool worker = false, selfUpdate = false;
    std::vector<bool> active; // isGlobalRunActive per pass, the last value repeated
    int readyAt = -1;         // the pass at which isReadyToExit first holds
    int passes = 0, ticks = 0, waits = 0;
};
LoopScript gScript;

const HostLoopOps kScriptedLoop{
    [] { return gScript.worker; },
    [] { return gScript.selfUpdate; },
    [] {
        const size_t i = std::min<size_t>(gScript.passes++, gScript.active.size() - 1);
        return static_cast<bool>(gScript.active[i]);
    },
    [] { return gScript.passes++ == gScript.readyAt; },
    [] { return ++gScript.ticks > 0; },
    [](uint32_t ms) {
        EXPECT_EQ(ms, 1u);
        gScript.waits++;
        return true;
    },
};

TEST_F(HostWindowTest, TheWorkerLoopsRunUntilTheirModeEnds) {
    Host_SetLoopOpsForTesting(&kScriptedLoop);
    // Self-update: a run never seen active keeps the loop going; once seen, the first inactive pass leaves.
    std::vector<bool> script(60, false);
    script.insert(script.end(), {true, true, false});
    gScript = LoopScript{false, true, script};
    EXPECT_TRUE(Host_RunMainLoop());
    EXPECT_EQ(gScript.passes, 63);
    EXPECT_EQ(gScript.ticks, 62);
    EXPECT_EQ(gScript.waits, 62);
    // Worker: leaves when the application is ready to exit.
    gScript = LoopScript{true, false, {false}, 3};
    EXPECT_TRUE(Host_RunMainLoop());
    EXPECT_EQ(gScript.ticks, 3);
    // The user-interface mode runs the web view's loop.
    gScript = LoopScript{false, false, {false}};
    recordingbrowser::Calls().clear();
    EXPECT_TRUE(Host_RunMainLoop());
    EXPECT_EQ(recordingbrowser::Calls(), std::vector<std::string>{"RunLoop"});
    Host_SetLoopOpsForTesting(nullptr);
}

} // namespace
