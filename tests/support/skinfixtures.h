// What the skin-window and web-view tests set up alike: the "Test.Object" script class, a skin store in a temporary
// folder, and the services, headless window layer and skin application their windows live in.
#pragma once

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/notification.h"
#include "crypto/auth.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinwindow.h"
#include "skin/ui/headlessui.h"
#include "skin/ui/win32.h"
#include "skin/webbrowser.h"
#include "support/centertest.h"
#include "support/testutil.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

namespace xjqtest {

// One 1920x1080 monitor at 96 DPI, the taskbar at the bottom.
constexpr UIMonitor kPrimaryMonitor{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 96, 100, true};

// The script class "Test.Object" of the library "test": each object's method answers `answer` as its "returnValue"
// (nothing when empty); each release counts in `released` and notes its thread.
struct TestObject {
    static inline std::string answer;
    static inline std::atomic<int> released{0};
    static inline std::thread::id releaseThread;

    // Registers the class with a fresh count and the method's answer; the library (null when not registered).
    static InteropLibrary *Register(std::string methodAnswer = "") {
        answer = std::move(methodAnswer);
        released = 0;
        releaseThread = {};
        return Interop_RegisterLibrary("test", nullptr, nullptr, Create, nullptr, nullptr);
    }

private:
    static bool Invoke(void *, Dictionary *, Dictionary *response) {
        if (!answer.empty())
            Dictionary_SetStringByKey(response, "returnValue", answer.c_str());
        return true;
    }
    static bool Release(void **context) {
        *context = nullptr;
        releaseThread = std::this_thread::get_id();
        ++released;
        return true;
    }
    static bool Create(const char *className, char *, int32_t, void *, InteropExecuteFunction,
                       InteropInvokeFunction *invoke, InteropReleaseFunction *release, InteropProcessFunction *,
                       void **context) {
        if (strcmp(className, "Test.Object") != 0)
            return false;
        *invoke = Invoke;
        *release = Release;
        *context = &released;
        return true;
    }
};

// A notification a skin window sent: its name, its "frameNotification" flag (true when it carries none), and its x
// and y, or width and height, when it carries them.
struct WindowNotification {
    std::string name;
    bool frameNotification = true;
    int64_t a = 0, b = 0;
};
inline std::vector<WindowNotification> &WindowNotifications() {
    static std::vector<WindowNotification> fired;
    return fired;
}
// An observer of every notification that keeps the skin windows' ones in WindowNotifications(); true.
inline bool RecordWindowNotification(void *, const char *sender, const char *notification, const char *,
                                     Dictionary *info) {
    if (sender == nullptr || strcmp(sender, "SkinWindow") != 0)
        return true;
    WindowNotification fired{notification, true, 0, 0};
    if (info != nullptr) {
        Dictionary_GetBooleanByKey(info, "frameNotification", &fired.frameNotification);
        if (!Dictionary_GetInt64ByKey(info, "x", &fired.a))
            Dictionary_GetInt64ByKey(info, "width", &fired.a);
        if (!Dictionary_GetInt64ByKey(info, "y", &fired.b))
            Dictionary_GetInt64ByKey(info, "height", &fired.b);
    }
    WindowNotifications().push_back(fired);
    return true;
}

// A new temporary folder whose "skin" folder holds the files (name, text) and is loaded as the skin store; the folder
// (empty, with a failure added, when the store does not load).
inline std::filesystem::path MakeSkinStore(const std::string &prefix,
                                           const std::vector<std::pair<std::string, std::string>> &files) {
    const std::filesystem::path dir = MakeTempFolder(prefix);
    std::filesystem::create_directories(dir / "skin");
    for (const auto &[name, text] : files)
        WriteText(dir / "skin" / name, text);
    if (!SkinFile_LoadStore((dir / "skin").c_str())) {
        ADD_FAILURE() << "the skin store in " << dir << " does not load";
        return {};
    }
    return dir;
}

// The life of a window test, in four steps a fixture calls in order: the core services with the headless window layer
// on the primary monitor; the skin application and window class; and their stops.
class SkinWindowHarness {
protected:
    virtual ~SkinWindowHarness() = default;

    void StartWindowLayer(const char *program) {
        CmdLine_Initialize(program);
        StartNotificationCenter();
        Interop_Init();
        Auth_Start();
        WorkflowApp_Init(nullptr);
        ui_ = new HeadlessUI(true);
        delete UIDriver_Set(ui_);
        ui_->SetMonitors({kPrimaryMonitor});
    }
    void StartSkin(const char *windowClass) {
        SkinApp_Init();
        SkinWindow_Init();
        ASSERT_TRUE(SkinWindow_RegisterClass(windowClass));
    }
    // Closes the skin's windows and the web view, then delivers what they left queued; with pumpFirst, also what the
    // application's shutdown queued before the window class goes.
    void StopSkin(bool pumpFirst = false) {
        SkinApp_Shutdown();
        if (pumpFirst)
            Pump();
        SkinWindow_UnregisterClass();
        SkinWindow_Uninit();
        Interop_Uninit();
        WebBrowser_Shutdown();
        Pump();
    }
    void StopWindowLayer() {
        delete UIDriver_Set(nullptr);
        ui_ = nullptr;
        WorkflowApp_Uninit();
        Auth_Stop();
        StopNotificationCenter();
        CmdLine_Uninitialize();
    }

    // Dispatches the messages that are due and delivers the queued notifications and events, a few rounds.
    virtual void Pump() {
        MSG msg;
        for (int round = 0; round < 4; round++) {
            while (PeekMessageW(&msg, HWND(), 0, 0, PM_REMOVE))
                if (msg.message != WM_QUIT)
                    DispatchMessageW(&msg);
            NotificationCenter_Pump();
            EventQueue_Flush(nullptr);
        }
    }

    // Opens a window from the JSON configuration through the skin application; null when none opened.
    static SkinWindow *Open(const std::string &json) {
        Dictionary *config = Dictionary_Create();
        Json reader{};
        Json_Init(&reader, config, false);
        EXPECT_TRUE(Json_ParseText(&reader, json)) << json;
        const std::string id = SkinApp_CreateWindow(config);
        Dictionary_Release(&config);
        return id.empty() ? nullptr : SkinWindow_FromId(id.c_str());
    }

    HeadlessUI *ui_ = nullptr;
};

} // namespace xjqtest
