// The Edge back end: fills the web-view operations table with a WebView2-shaped runtime (browser/edge/webview2.h).
// An EdgeWebBrowser belongs to one skin window; embedding it creates the environment and controller in that window
// through its EdgeWebBrowserAX, which configures the view, gives skin pages the host object "NativeInterop" and
// answers the content origin's requests. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "browser/edge/webview2.h"
#include "skin/webbrowserops.h"

constexpr uint32_t EDGEWEBBROWSER_CLASS_ID = 0x41e08aa7;

// The back end's table.
const WebBrowserOps *EdgeWebBrowser_GetOps();
// Whether a runtime is there and reports a non-empty version.
bool EdgeWebBrowser_IsRuntimeAvailable();
// Appends the text as the inside of a double-quoted script string.
void EdgeWebBrowser_EscapeScriptString(std::string_view text, std::string *script);
// The page script added to every document.
const char *EdgeWebBrowser_GetPageScript();
// Whether an origin (or a URL, whose origin counts) is the content origin or the developer server's origin.
bool EdgeWebBrowser_IsSkinOrigin(const char *originOrUrl);

// While a page waits for a synchronous answer, calls to the page are queued and run once the last answer is out.
void EdgeWebBrowser_BeginSyncAnswer();
void EdgeWebBrowser_EndSyncAnswer();

// The answer to a request under "/instances/" (rest: the path after it, query included); null for none.
ICoreWebView2WebResourceResponse *EdgeInterop_HandleRequest(ICoreWebView2Environment *environment, const char *rest,
                                                            ICoreWebView2WebResourceRequest *request);

// ---- Popups (edgepopup.cpp) ----

class EdgePopupList {
public:
    virtual ~EdgePopupList() = default;
    virtual void RemovePopup(struct EdgePopup *popup) = 0;
    virtual void AddPopup(ICoreWebView2NewWindowRequestedEventArgs *args) = 0;
};
struct Dictionary;
// A popup window answering the new-window request; null when none could be made.
EdgePopup *EdgePopup_Create(EdgePopupList *owner, Dictionary *config, ICoreWebView2Environment *environment,
                            ICoreWebView2NewWindowRequestedEventArgs *args);
// Destroys the popup's window (which frees it).
void EdgePopup_Destroy(EdgePopup *popup);
// Clears the owner (the owner is going away).
void EdgePopup_Detach(EdgePopup *popup);
HWND EdgePopup_GetWindow(EdgePopup *popup);
// Applies the view settings shared by main views and popups; the context-menu handler is registered only without
// showDeveloperTools.
void EdgeWebBrowser_ApplySettings(ICoreWebView2 *view, ICoreWebView2ContextMenuRequestedEventHandler *handler,
                                  EventRegistrationToken *token);
