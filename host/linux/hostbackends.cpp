// The web-view back ends the host can choose from on Linux: Edge on the WebKitGTK runtime, the IE control (whose
// start fails here, no control being installed) and CEF behind one function, which its back end fills when it lands.
#include "browser/edge/edgewebbrowser.h"
#include "browser/edge/linux/webkitruntime.h"
#include "browser/ie/iewindow.h"
#include "host/hostwebview.h"

const WebBrowserOps *HostWebView_GetIEOps() {
    return IEWindow_GetOps();
}

const WebBrowserOps *HostWebView_GetCEFOps() {
    return nullptr;
}

const WebBrowserOps *HostWebView_GetEdgeOps() {
    return EdgeWebBrowser_GetOps();
}

bool HostWebView_IsEdgeAvailable() {
    if (EdgeRuntime_Get() == nullptr)
        EdgeLinux_Install();
    return EdgeWebBrowser_IsRuntimeAvailable();
}
