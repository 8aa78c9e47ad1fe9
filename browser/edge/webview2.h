// The WebView2-shaped runtime the Edge back end drives: the loader, the environment, the controller and view, their
// settings, events and web-resource objects, as abstract classes. A runtime implements them (the WebKitGTK one in
// browser/edge/linux/, a scripted one in the tests) and installs itself with EdgeRuntime_Set. Texts cross as UTF-8.
// Every completion handler and event runs on the main thread, from the main loop.
#pragma once

#include <cstdint>
#include <string>

#include "skin/ui/com.h"
#include "skin/ui/win32.h"

typedef int32_t BOOL;
constexpr BOOL TRUE = 1, FALSE = 0;

struct EventRegistrationToken {
    int64_t value;
};

class ICoreWebView2;
class ICoreWebView2Controller;
class ICoreWebView2Environment;
class ICoreWebView2WebResourceResponse;

// ---- Completion handlers ----

class ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : public IUnknown {
public:
    virtual HRESULT Invoke(HRESULT result, ICoreWebView2Environment *environment) = 0;
};
class ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : public IUnknown {
public:
    virtual HRESULT Invoke(HRESULT result, ICoreWebView2Controller *controller) = 0;
};
class ICoreWebView2ExecuteScriptCompletedHandler : public IUnknown {
public:
    // resultJson: the script's value as JSON.
    virtual HRESULT Invoke(HRESULT result, const char *resultJson) = 0;
};
class ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : public IUnknown {
public:
    virtual HRESULT Invoke(HRESULT result, const char *id) = 0;
};

// ---- Event arguments ----

class ICoreWebView2NavigationStartingEventArgs : public IUnknown {
public:
    virtual HRESULT get_Uri(std::string *uri) = 0;
};

class ICoreWebView2HttpRequestHeaders : public IUnknown {
public:
    // E_INVALIDARG when the request has no such header.
    virtual HRESULT GetHeader(const char *name, std::string *value) = 0;
};
class ICoreWebView2HttpResponseHeaders : public IUnknown {
public:
    // Adds a header; one of the same name stays.
    virtual HRESULT AppendHeader(const char *name, const char *value) = 0;
};

class ICoreWebView2WebResourceRequest : public IUnknown {
public:
    virtual HRESULT get_Uri(std::string *uri) = 0;
    virtual HRESULT get_Method(std::string *method) = 0;
    // The body (null without one), with a reference.
    virtual HRESULT get_Content(IStream **content) = 0;
    virtual HRESULT get_Headers(ICoreWebView2HttpRequestHeaders **headers) = 0;
};

class ICoreWebView2WebResourceResponse : public IUnknown {
public:
    virtual HRESULT put_Content(IStream *content) = 0;
    virtual HRESULT get_Headers(ICoreWebView2HttpResponseHeaders **headers) = 0;
    virtual HRESULT put_StatusCode(int32_t status) = 0;
    virtual HRESULT get_StatusCode(int32_t *status) = 0;
    virtual HRESULT put_ReasonPhrase(const char *reason) = 0;
};

class ICoreWebView2WebResourceRequestedEventArgs : public IUnknown {
public:
    virtual HRESULT get_Request(ICoreWebView2WebResourceRequest **request) = 0;
    virtual HRESULT put_Response(ICoreWebView2WebResourceResponse *response) = 0;
};

class ICoreWebView2Deferral : public IUnknown {
public:
    virtual HRESULT Complete() = 0;
};
class ICoreWebView2WindowFeatures : public IUnknown {
public:
    virtual HRESULT get_HasPosition(BOOL *value) = 0;
    virtual HRESULT get_HasSize(BOOL *value) = 0;
    virtual HRESULT get_Left(uint32_t *value) = 0;
    virtual HRESULT get_Top(uint32_t *value) = 0;
    virtual HRESULT get_Width(uint32_t *value) = 0;
    virtual HRESULT get_Height(uint32_t *value) = 0;
};
class ICoreWebView2NewWindowRequestedEventArgs : public IUnknown {
public:
    virtual HRESULT get_Uri(std::string *uri) = 0;
    virtual HRESULT put_NewWindow(ICoreWebView2 *view) = 0;
    virtual HRESULT put_Handled(BOOL handled) = 0;
    virtual HRESULT GetDeferral(ICoreWebView2Deferral **deferral) = 0;
    virtual HRESULT get_WindowFeatures(ICoreWebView2WindowFeatures **features) = 0;
};
class ICoreWebView2ContextMenuRequestedEventArgs : public IUnknown {
public:
    virtual HRESULT put_Handled(BOOL handled) = 0;
};
// The kinds of a page's script dialog.
constexpr int32_t COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT = 0, COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM = 1,
                  COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT = 2, COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD = 3;
// A page's alert, confirm, prompt or leave question while the view's default dialogs are off: the handler answers
// it (Accept, with the prompt's text); unanswered, the page gets the negative answer.
class ICoreWebView2ScriptDialogOpeningEventArgs : public IUnknown {
public:
    virtual HRESULT get_Uri(std::string *uri) = 0;
    virtual HRESULT get_Kind(int32_t *kind) = 0;
    virtual HRESULT get_Message(std::string *message) = 0;
    virtual HRESULT Accept() = 0;
    virtual HRESULT get_DefaultText(std::string *text) = 0;
    virtual HRESULT put_ResultText(const char *text) = 0;
};

// The end of a view's web process, with the engine's reason in words.
class ICoreWebView2ProcessFailedEventArgs : public IUnknown {
public:
    virtual HRESULT get_Reason(std::string *reason) = 0;
};

// ---- Event handlers ----

class ICoreWebView2NavigationStartingEventHandler : public IUnknown {
public:
    virtual HRESULT Invoke(ICoreWebView2 *sender, ICoreWebView2NavigationStartingEventArgs *args) = 0;
};
class ICoreWebView2WebResourceRequestedEventHandler : public IUnknown {
public:
    virtual HRESULT Invoke(ICoreWebView2 *sender, ICoreWebView2WebResourceRequestedEventArgs *args) = 0;
};
class ICoreWebView2NewWindowRequestedEventHandler : public IUnknown {
public:
    virtual HRESULT Invoke(ICoreWebView2 *sender, ICoreWebView2NewWindowRequestedEventArgs *args) = 0;
};
class ICoreWebView2ContextMenuRequestedEventHandler : public IUnknown {
public:
    virtual HRESULT Invoke(ICoreWebView2 *sender, ICoreWebView2ContextMenuRequestedEventArgs *args) = 0;
};
class ICoreWebView2WindowCloseRequestedEventHandler : public IUnknown {
public:
    virtual HRESULT Invoke(ICoreWebView2 *sender, IUnknown *args) = 0;
};
class ICoreWebView2ScriptDialogOpeningEventHandler : public IUnknown {
public:
    virtual HRESULT Invoke(ICoreWebView2 *sender, ICoreWebView2ScriptDialogOpeningEventArgs *args) = 0;
};
class ICoreWebView2ProcessFailedEventHandler : public IUnknown {
public:
    virtual HRESULT Invoke(ICoreWebView2 *sender, ICoreWebView2ProcessFailedEventArgs *args) = 0;
};

// ---- Settings, view, controller, environment ----

class ICoreWebView2Settings : public IUnknown {
public:
    virtual HRESULT put_IsWebMessageEnabled(BOOL value) = 0;
    virtual HRESULT put_AreDefaultScriptDialogsEnabled(BOOL value) = 0;
    virtual HRESULT put_AreDevToolsEnabled(BOOL value) = 0;
    virtual HRESULT put_AreBrowserAcceleratorKeysEnabled(BOOL value) = 0;
};

constexpr int32_t COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL = 0;

class ICoreWebView2 : public IUnknown {
public:
    virtual HRESULT get_Settings(ICoreWebView2Settings **settings) = 0;
    virtual HRESULT Navigate(const char *uri) = 0;
    virtual HRESULT AddScriptToExecuteOnDocumentCreated(
        const char *script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler *handler) = 0;
    // Runs the script in the top document later; handler may be null.
    virtual HRESULT ExecuteScript(const char *script, ICoreWebView2ExecuteScriptCompletedHandler *handler) = 0;
    // Gives the page the object (VT_DISPATCH) as chrome.webview.hostObjects.<name>; the view takes a reference.
    virtual HRESULT AddHostObjectToScript(const char *name, VARIANT *object) = 0;
    virtual HRESULT RemoveHostObjectFromScript(const char *name) = 0;
    virtual HRESULT AddWebResourceRequestedFilter(const char *uri, int32_t context) = 0;
    virtual HRESULT add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler *handler,
                                           EventRegistrationToken *token) = 0;
    virtual HRESULT remove_NavigationStarting(EventRegistrationToken token) = 0;
    virtual HRESULT add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler *handler,
                                             EventRegistrationToken *token) = 0;
    virtual HRESULT remove_WebResourceRequested(EventRegistrationToken token) = 0;
    virtual HRESULT add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler *handler,
                                           EventRegistrationToken *token) = 0;
    virtual HRESULT remove_NewWindowRequested(EventRegistrationToken token) = 0;
    virtual HRESULT add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler *handler,
                                             EventRegistrationToken *token) = 0;
    virtual HRESULT remove_WindowCloseRequested(EventRegistrationToken token) = 0;
    virtual HRESULT add_ContextMenuRequested(ICoreWebView2ContextMenuRequestedEventHandler *handler,
                                             EventRegistrationToken *token) = 0;
    virtual HRESULT remove_ContextMenuRequested(EventRegistrationToken token) = 0;
    virtual HRESULT add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler *handler,
                                            EventRegistrationToken *token) = 0;
    virtual HRESULT remove_ScriptDialogOpening(EventRegistrationToken token) = 0;
    virtual HRESULT add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler *handler,
                                      EventRegistrationToken *token) = 0;
    virtual HRESULT remove_ProcessFailed(EventRegistrationToken token) = 0;
    virtual HRESULT OpenDevToolsWindow() = 0;
    virtual HRESULT OpenTaskManagerWindow() = 0;
};

class ICoreWebView2Controller : public IUnknown {
public:
    virtual HRESULT get_CoreWebView2(ICoreWebView2 **view) = 0;
    virtual HRESULT get_Bounds(RECT *bounds) = 0;
    virtual HRESULT put_Bounds(RECT bounds) = 0;
    virtual HRESULT put_IsVisible(BOOL visible) = 0;
    virtual HRESULT Close() = 0;
};

class ICoreWebView2Environment : public IUnknown {
public:
    virtual HRESULT CreateCoreWebView2Controller(HWND parent,
                                                 ICoreWebView2CreateCoreWebView2ControllerCompletedHandler *handler) = 0;
    // A response with the content (may be null), status, reason and header lines ("Name: value" joined by CRLF).
    virtual HRESULT CreateWebResourceResponse(IStream *content, int32_t status, const char *reason,
                                              const char *headers, ICoreWebView2WebResourceResponse **response) = 0;
};

// ---- The loader ----

class EdgeRuntime {
public:
    virtual ~EdgeRuntime() = default;
    // S_OK with a version text when a runtime can run here.
    virtual HRESULT GetAvailableBrowserVersionString(const char *browserFolder, std::string *version) = 0;
    // The engine's data goes below the user-data folder; an empty folder keeps it in memory for the process's life.
    virtual HRESULT CreateEnvironmentWithOptions(const char *browserFolder, const char *userDataFolder,
                                                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler *handler) = 0;
};

// Installs the runtime (null: none; the loader calls then fail with E_FAIL).
void EdgeRuntime_Set(EdgeRuntime *runtime);
EdgeRuntime *EdgeRuntime_Get();

HRESULT GetAvailableCoreWebView2BrowserVersionString(const char *browserFolder, std::string *version);
HRESULT CreateCoreWebView2EnvironmentWithOptions(const char *browserFolder, const char *userDataFolder,
                                                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler *handler);
