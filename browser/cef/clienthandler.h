// The client of one skin window's CEF browser: the rules it applies to the page's navigation and requests, to the
// render process's end, to the content size of fixed windows, to keyboard shortcuts and to failed loads.
#pragma once

#include <cstdint>
#include <string>

#include "browser/cef/cefcapi.h"
#include "skin/ui/win32.h"

// Whether the global configuration's list "cef.externalUrls" has a wildcard pattern (without regard to case) that
// matches the URL from its host on; false without the list or for a URL without a scheme.
bool ClientHandler_IsExternalUrl(const char *url);

// The navigation filter: an external URL is opened with the desktop's opener and refused (false); anything else,
// and a missing URL, is allowed. `logLevel` is the handler's configured level of "WebBrowser" (-2 for none).
bool ClientHandler_AllowUrl(const char *url, int logLevel);

// The "Accept-Language" a request must get, or empty when its own stands: a value absent or the placeholder "zz"
// gives the user's "<language>-<country>,<language>;q=0.9".
std::string ClientHandler_AcceptLanguageFor(const std::string &current);

// The ERROR line of a render process's end by its termination status (null for none), and whether the window is
// reset afterwards.
const char *ClientHandler_TerminationMessage(int status, bool *recover);

// The limits of a fixed window's content fit, in logical units (0 or less: no maximum).
struct ContentFitLimits {
    int32_t monitorWidth, monitorHeight;
    int32_t minWidth, minHeight;
    int32_t maxWidth, maxHeight;
};
// The client size for the measured content: each side clamped between the window's minimum (reduced to the limit)
// and the limit (the monitor's side, reduced to the window's maximum).
void ClientHandler_FitContent(const ContentFitLimits &limits, int32_t contentWidth, int32_t contentHeight,
                              int32_t *width, int32_t *height);

// The developer shortcut of a key event: 1 inspect at the cursor (Ctrl+Shift+C), 2 toggle the developer tools
// (Ctrl+Shift+I), 0 none; always 0 while file and library authentication is on.
int ClientHandler_ShortcutAction(const cef_key_event_t &event);

// The data URL of the page shown for a failed load.
std::string ClientHandler_ErrorPageUrl(const std::string &failedUrl, const std::string &errorText, int errorCode);

// The developer-tools window title: the given title (at most 101 UTF-16 units), else the window's localised
// "title"; longer than 100 bytes it is cut to them (at a character boundary) and "..." follows; then " - DevTools".
std::string CefDevTools_Title(const char *title, const std::string &windowTitle);

// ---- The handler object ----

struct CEFWebBrowser;
struct SkinWindow;
struct ClientHandler;

// A handler for the browser of a skin window (one reference).
ClientHandler *ClientHandler_Create(CEFWebBrowser *webBrowser, SkinWindow *window);
void ClientHandler_AddRef(ClientHandler *handler);
void ClientHandler_Release(ClientHandler *handler);
// The engine client with one new reference.
cef_client_t *ClientHandler_GetClient(ClientHandler *handler);
// The browser with one new reference, or null; its host likewise.
cef_browser_t *ClientHandler_GetBrowser(ClientHandler *handler);
cef_browser_host_t *ClientHandler_GetBrowserHost(ClientHandler *handler);
// Takes the browser's reference: kept when none is held, else dropped; null drops the held one.
void ClientHandler_SetBrowser(ClientHandler *handler, cef_browser_t *browser);
SkinWindow *ClientHandler_GetSkinWindow(ClientHandler *handler);
// Sends a native event to the page (main thread); false without a browser.
bool ClientHandler_DispatchInteropCallback(ClientHandler *handler, const char *callbackId, const char *json);
// The popup browsers the handler waits for when it closes (each call takes its own reference).
void ClientHandler_AddPopup(ClientHandler *handler, cef_browser_t *popup);
void ClientHandler_RemovePopup(ClientHandler *handler, cef_browser_t *popup);
// The number of popups open.
size_t ClientHandler_PopupCount(ClientHandler *handler);
// The device scale of the handler's pages (DPI / 96).
double ClientHandler_GetDeviceScale(ClientHandler *handler);
// The program's window behind a browser host's own window; none without a host or a window.
HWND CefHost_Window(cef_browser_host_t *host);
// Gives a browser's own window the skin window's icon (its custom one, else the program's) and centres it over its
// opener's window when it has one; whether an icon was set.
bool ClientHandler_SetWindowIcon(ClientHandler *handler, cef_browser_host_t *host);
// Opens the developer tools inspecting the element under the mouse cursor.
void ClientHandler_InspectAtCursor(ClientHandler *handler, cef_browser_t *browser);

// A page opens a window: an external target goes to the desktop's opener and is refused (false); otherwise the
// popup gets a popup client of this handler (true) and, unless "cef.modelessPopups" is false, the skin window as
// its parent. Also asked for popups of popups.
bool ClientHandler_OnBeforePopup(ClientHandler *handler, const cef_string_t *targetUrl,
                                 const cef_popup_features_t *features, cef_window_info_t *windowInfo,
                                 cef_client_t **client);
// The owner's part of a popup's requests: the navigation filter, redirects and request headers (1 continue, 0 cancel).
cef_return_value_t ClientHandler_OnBeforeResourceLoad(ClientHandler *handler, cef_request_t *request);
// The owner's screen information for a popup; false when the owner's monitor gives none.
bool ClientHandler_GetScreenInfo(ClientHandler *handler, cef_screen_info_t *info);
// Logical units to pixels with the owner's device scale (truncated).
void ClientHandler_ToPixels(ClientHandler *handler, int32_t *width, int32_t *height);

// Installs the handler's operations into the browser instance module. True.
bool ClientHandler_Install();
