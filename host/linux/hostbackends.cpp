// The web-view back ends the host can choose from on Linux: Edge on the WebKitGTK runtime, CEF on the engine library
// beside the program; the IE control behind one function, which its back end fills with its own table once it lands.
#include "browser/cef/cefapp.h"
#include "browser/cef/cefwebbrowser.h"
#include "browser/cef/clienthandler.h"
#include "browser/cef/requestrouter.h"
#include "browser/edge/edgewebbrowser.h"
#include "browser/edge/linux/webkitruntime.h"
#include "core/log.h"
#include "host/hostoptions.h"
#include "host/hostwebview.h"

namespace {

// The IE control's place until its back end lands: every entry does nothing, and the start fails.
bool IEStandIn_Initialize(const char *) {
    LOG_ERROR("The IE web view is not available in this build");
    return false;
}

const WebBrowserOps kIEStandIn = {
    WebBrowser_NoOp,      WebBrowser_NoOp, 0,
    WebBrowser_NoOp,      WebBrowser_NoOp, WebBrowser_NoOp,
    WebBrowser_NoOp,      WebBrowser_NoOp, WebBrowser_NoOp,
    WebBrowser_NoOp,      WebBrowser_NoOp, WebBrowser_NoOp,
    WebBrowser_NoOp,      WebBrowser_NoOp, WebBrowser_NoOp,
    WebBrowser_NoOp,      WebBrowser_NoOp, WebBrowser_NoOp,
    WebBrowser_NoOp,      WebBrowser_NoOp, WebBrowser_NoOp,
    WebBrowser_NoOp,      WebBrowser_NoOp, WebBrowser_NoOp,
    WebBrowser_NoOp,      WebBrowser_NoOp, WebBrowser_NoOp,
    WebBrowser_NoOp,      WebBrowser_NoOp, WebBrowser_NoOp,
    WebBrowser_NoOp,      WebBrowser_NoOp, WebBrowser_NoOp,
    WebBrowser_NoOp,      WebBrowser_NoOp, WebBrowser_NoOp,
    IEStandIn_Initialize, WebBrowser_NoOp,
};

} // namespace

const WebBrowserOps *HostWebView_GetIEOps() {
    return &kIEStandIn;
}

const WebBrowserOps *HostWebView_GetCEFOps() {
    // The engine's subprocesses receive the options the host's forwarding tables allow them.
    CefApp_SetForwardFilter(Host_ShouldForwardOption);
    // Each window's browser gets the client handler, and the engine's start registers the request router.
    ClientHandler_Install();
    CEFWebBrowser_SetRouterRegistration(CefRequestRouter_Register);
    return CEFWebBrowser_GetOps();
}

const WebBrowserOps *HostWebView_GetEdgeOps() {
    return EdgeWebBrowser_GetOps();
}

bool HostWebView_IsEdgeAvailable() {
    if (EdgeRuntime_Get() == nullptr)
        EdgeLinux_Install();
    return EdgeWebBrowser_IsRuntimeAvailable();
}
