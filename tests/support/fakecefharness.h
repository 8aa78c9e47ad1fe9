// What the CEF back end's tests over the fake engine start and stop alike: the services below the back end, and the
// back end on the fake engine. Each is a step of its own so that a fixture can put its own set-up between them.
#pragma once

#include <gtest/gtest.h>

#include "browser/cef/cefwebbrowser.h"
#include "core/cmdline.h"
#include "core/interop.h"
#include "crypto/authenticate.h"
#include "support/centertest.h"
#include "tests/plugins/fakecef.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

namespace xjqtest {

class FakeCefHarness {
protected:
    virtual ~FakeCefHarness() = default;

    // The command line, the notification center, the interop layer when asked, and the workflow application.
    void StartServices(const char *commandLine, bool interop) {
        interop_ = interop;
        CmdLine_Initialize(commandLine);
        StartNotificationCenter();
        if (interop_)
            Interop_Init();
        WorkflowApp_Init(nullptr);
    }
    // The back end on the fake engine library; a failure when it does not start.
    void StartEngine() { ASSERT_TRUE(CEFWebBrowser_Initialize(XJQ_FAKECEF_PATH)); }
    // Shuts the back end down and forgets it and the fake engine's state.
    void StopEngine() {
        CEFWebBrowser_Shutdown();
        fakecef_reset();
        CEFWebBrowser_ResetForTesting();
    }
    // Stops what StartServices started and turns authentication back on for the next test.
    void StopServices() {
        WorkflowApp_Uninit();
        if (interop_)
            Interop_Uninit();
        StopNotificationCenter();
        CmdLine_Uninitialize();
        Authenticate_SetEnabled(true);
    }

private:
    bool interop_ = false;
};

} // namespace xjqtest
