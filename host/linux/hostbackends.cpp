// The web-view back ends the host can choose from on Linux: Edge on the WebKitGTK runtime; the IE control and CEF
// each behind one function, which a back end that lands fills with its own table.
#include "browser/edge/edgewebbrowser.h"
#include "browser/edge/linux/webkitruntime.h"
#include "core/log.h"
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
