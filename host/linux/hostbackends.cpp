// The web-view back ends the host can choose from on Linux: Edge on the WebKitGTK runtime, CEF on the engine library
// beside the program, and the IE control (whose start fails here, no control being installed).
#include "browser/cef/cefapp.h"
#include "browser/cef/cefwebbrowser.h"
#include "browser/cef/clienthandler.h"
#include "browser/cef/requestrouter.h"
#include "browser/edge/edgewebbrowser.h"
#include "browser/edge/linux/webkitruntime.h"
#include "browser/ie/iewindow.h"
#include "host/hostmain.h"
#include "host/hostoptions.h"
#include "host/hostwebview.h"

const WebBrowserOps *HostWebView_GetIEOps() {
    return IEWindow_GetOps();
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
    if (EdgeRuntime_Get() == nullptr) {
        EdgeLinux_Install();
        EdgeLinux_SetFatalHandler(Host_EndOnEngineFailure);
    }
    return EdgeWebBrowser_IsRuntimeAvailable();
}

std::string HostWebView_GetUnopenedDisplay() {
    return EdgeLinux_GetUnopenedDisplay();
}
