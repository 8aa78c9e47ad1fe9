// The CEF back end's web-view table: the process side (load the engine, fill its settings from the configuration,
// start it or run a subprocess to its end, its message loop and shutdown) and CEFWebBrowser, the per-window
// instance that drives the engine's browser, host and frames through the window's client handler. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "browser/cef/cefcapi.h"
#include "skin/webbrowserops.h"

struct Dictionary;
struct SkinWindow;
struct CEFWebBrowser;

constexpr uint32_t CEFWEBBROWSER_CLASS_ID = 0x5dcec48a;

// What the client handler of a window offers the instance (filled by the client handler module). Browsers and
// clients come back with one new reference; setBrowser takes the reference it is given.
struct CefClientHandlerOps {
    void *(*create)(CEFWebBrowser *instance, SkinWindow *window);
    void (*release)(void *handler);
    cef_client_t *(*getClient)(void *handler);
    void (*setBrowser)(void *handler, cef_browser_t *browser);
    cef_browser_t *(*getBrowser)(void *handler);
    void (*setDeviceScale)(void *handler, double scale);
    double (*getDeviceScale)(void *handler);
    void (*setDisabled)(void *handler, bool disabled);
    bool (*isDisabled)(void *handler);
    void (*setDeveloperTools)(void *handler, bool show);
    bool (*dispatchInteropCallback)(void *handler, const char *instanceId, const char *json);
};
// Installs the client handler's operations (null: none; Embed then fails).
void CEFWebBrowser_SetClientHandlerOps(const CefClientHandlerOps *ops);

// Registers the request router with the "cef" configuration dictionary (null when the configuration has none).
typedef bool (*CefRouterRegisterFunction)(Dictionary *cefConfig);
// Installs the router registration that a successful start runs (null: none).
void CEFWebBrowser_SetRouterRegistration(CefRouterRegisterFunction function);

// ---- Process ----

// The back end's table.
const WebBrowserOps *CEFWebBrowser_GetOps();
// Loads the engine from the path, fills its settings and starts it; false when the library is missing, this
// process was an engine subprocess that has finished (its exit code is set), or the start failed.
bool CEFWebBrowser_Initialize(const char *libraryPath);
// Shuts the engine down when it is loaded and this is its UI thread; true.
bool CEFWebBrowser_Shutdown();
bool CEFWebBrowser_RunLoop();
bool CEFWebBrowser_QuitLoop();
// The user application-data folder, the name and "/" when a name is given, then "CEF/User Data"; empty when the
// folder is unknown.
std::string CEFWebBrowser_GetUserDataDirectory(const std::string &name);
// Whether the engine library is loaded.
bool CEFWebBrowser_IsLoaded();
// Forgets the loaded engine, for tests that start it again.
void CEFWebBrowser_ResetForTesting();

// ---- Instance ----

WebBrowserInstance *CEFWebBrowser_Create();
void CEFWebBrowser_Release(WebBrowserInstance **instance);
// Called by the client handler once the engine closed the browser: drops the handler.
void CEFWebBrowser_ReleaseHandler(CEFWebBrowser *instance);
// Hands a composed frame to the window's paint receiver.
void CEFWebBrowser_OnPaint(CEFWebBrowser *instance, const void *pixels, size_t byteCount, int32_t width,
                           int32_t height);
// Fills the browser settings from a window configuration (the fields the back end sets; the rest stays default).
void CEFWebBrowser_FillBrowserSettings(Dictionary *config, cef_browser_settings_t *settings);
