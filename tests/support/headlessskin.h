// Skin windows on the headless window layer for tests: the services a skin window needs, started and stopped in
// their order around a recording web view, opening a window from its JSON configuration, and pumping the messages,
// notifications and events that are due.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/notification.h"
#include "crypto/auth.h"
#include "skin/skinapp.h"
#include "skin/skinwindow.h"
#include "skin/ui/headlessui.h"
#include "skin/webbrowser.h"
#include "support/centertest.h"
#include "support/recordingbrowser.h"
#include "support/testutil.h"
#include "workflow/workflowapp.h"

namespace xjqtest {

// Dispatches the window messages that are due and delivers the queued notifications and events, four rounds.
inline void PumpWindowMessages() {
    MSG msg;
    for (int round = 0; round < 4; round++) {
        while (PeekMessageW(&msg, HWND(), 0, 0, PM_REMOVE))
            if (msg.message != WM_QUIT)
                DispatchMessageW(&msg);
        NotificationCenter_Pump();
        EventQueue_Flush(nullptr);
    }
}

class HeadlessSkinTest : public LogFileTest {
protected:
    // The log, the command line of the program, the notification center, interop, authentication, the workflow
    // application, a headless layer with a virtual clock 10 s on and the one monitor, the recording web view, the
    // skin application and the window class of the identity.
    void StartSkin(const char *program, const UIMonitor &monitor, const char *identity) {
        LogFileTest::SetUp();
        CmdLine_Initialize(program);
        StartNotificationCenter();
        Interop_Init();
        Auth_Start();
        WorkflowApp_Init(nullptr);
        ui_ = new HeadlessUI(true);
        delete UIDriver_Set(ui_);
        ui_->SetMonitors({monitor});
        ui_->AdvanceClock(10000);
        table_ = recordingbrowser::MakeTable(0);
        WebBrowser_Initialize(&table_, "");
        SkinApp_Init();
        SkinWindow_Init();
        ASSERT_TRUE(SkinWindow_RegisterClass(identity));
    }
    // Stops what StartSkin started, in the reverse order.
    void StopSkin() {
        SkinApp_Shutdown();
        SkinWindow_UnregisterClass();
        SkinWindow_Uninit();
        Interop_Uninit();
        WebBrowser_Shutdown();
        Pump();
        delete UIDriver_Set(nullptr);
        ui_ = nullptr;
        WorkflowApp_Uninit();
        Auth_Stop();
        StopNotificationCenter();
        CmdLine_Uninitialize();
        LogFileTest::TearDown();
    }

    // Opens a window from the JSON configuration through the skin application; null when none opened.
    SkinWindow *Open(const std::string &json) {
        Dictionary *config = Dictionary_Create();
        Json reader{};
        Json_Init(&reader, config, false);
        EXPECT_TRUE(Json_ParseText(&reader, json)) << json;
        const std::string id = SkinApp_CreateWindow(config);
        Dictionary_Release(&config);
        return id.empty() ? nullptr : SkinWindow_FromId(id.c_str());
    }

    void Pump() { PumpWindowMessages(); }

    HeadlessUI *ui_ = nullptr;
    WebBrowserOps table_{};
};

} // namespace xjqtest
