// A scripted WebView2-shaped runtime for tests of the Edge back end: environments and controllers are made at once,
// the view records what is asked of it (scripts run, host objects, filters, settings, bounds), and the test raises
// the view's events (navigation, web-resource requests, new windows, context menus) and reads the answers.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "browser/edge/edgeresponse.h"
#include "browser/edge/webview2.h"
#include "browser/edge/webview2parts.h"

namespace fakewv {

// Plays the WebView2 runtime in memory through counted references: Runtime owns an Environment,
// which keeps the Controllers it makes, each owning a View with its Settings and host objects.
// Creation calls the completion handler before it returns, so no message loop has to turn in
// between. Events run the other way: a View method fills an argument object, raises the event on
// the handlers, copies the answer out and then drops the arguments. State sits in public fields
// that a test sets beforehand or reads afterwards, and holding the Runtime keeps them all
// reachable.
template <typename I> using Ref = ComObject<I>;

// Names match by exact spelling, case included, because the map compares plain strings: a value
// stored under "Range" is not found under "range".
class RequestHeaders : public Ref<ICoreWebView2HttpRequestHeaders> {
public:
    std::map<std::string, std::string> values;
    HRESULT GetHeader(const char *name, std::string *value) override {
        auto it = values.find(name);
        // A header that is not there is an error, not an empty text, and the caller's string stays
        // untouched.
        if (it == values.end())
            return E_INVALIDARG;
        *value = it->second;
        return S_OK;
    }
};

using ResponseHeaders = WebView2ResponseHeaders;

class Request : public Ref<ICoreWebView2WebResourceRequest> {
public:
    std::string uri, method = "GET", body;
    bool hasBody = true;
    // Made with one reference, which belongs to the request and goes in its destructor.
    RequestHeaders *headers = new RequestHeaders();
    HRESULT get_Uri(std::string *value) override {
        *value = uri;
        return S_OK;
    }
    HRESULT get_Method(std::string *value) override {
        *value = method;
        return S_OK;
    }
    // Each call makes a new stream over the body, which the caller must release, so a second
    // reader starts at the first byte again. With hasBody false the call still succeeds but hands
    // out null.
    HRESULT get_Content(IStream **content) override {
        *content = hasBody ? SHCreateMemStream(reinterpret_cast<const BYTE *>(body.data()),
                                               static_cast<UINT>(body.size()))
                           : nullptr;
        return S_OK;
    }
    HRESULT get_Headers(ICoreWebView2HttpRequestHeaders **value) override {
        // The caller gets a reference of its own to release; without it that release would use up
        // the request's.
        headers->AddRef();
        *value = headers;
        return S_OK;
    }

protected:
    ~Request() override { headers->Release(); }
};

using Response = WebView2Response;

// Owns one reference to the request and one to the answer. The request must be set before the last
// release, since the destructor releases it without a null check.
class ResourceArgs : public Ref<ICoreWebView2WebResourceRequestedEventArgs> {
public:
    Request *request = nullptr;
    Response *response = nullptr;
    HRESULT get_Request(ICoreWebView2WebResourceRequest **value) override {
        request->AddRef();
        *value = request;
        return S_OK;
    }
    HRESULT put_Response(ICoreWebView2WebResourceResponse *value) override {
        // The new answer is counted before the old one is dropped, so that setting the same object
        // again is harmless: a count of 1 goes to 2 and back to 1, where the other order would
        // reach 0 and destroy it.
        value->AddRef();
        if (response != nullptr)
            response->Release();
        // The cast holds only for a Response, which is what the Environment's
        // CreateWebResourceResponse makes.
        response = static_cast<Response *>(value);
        return S_OK;
    }

protected:
    ~ResourceArgs() override {
        request->Release();
        if (response != nullptr)
            response->Release();
    }
};

class NavigationArgs : public Ref<ICoreWebView2NavigationStartingEventArgs> {
public:
    std::string uri;
    HRESULT get_Uri(std::string *value) override {
        *value = uri;
        return S_OK;
    }
};

using ContextMenuArgs = WebView2ContextMenuArgs;

// A page's script dialog; `accepted` tells whether a handler accepted it.
class ScriptDialogArgs : public Ref<ICoreWebView2ScriptDialogOpeningEventArgs> {
public:
    std::string uri, message;
    int32_t kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
    bool accepted = false;
    HRESULT get_Uri(std::string *value) override {
        *value = uri;
        return S_OK;
    }
    HRESULT get_Kind(int32_t *value) override {
        *value = kind;
        return S_OK;
    }
    HRESULT get_Message(std::string *value) override {
        *value = message;
        return S_OK;
    }
    HRESULT Accept() override {
        accepted = true;
        return S_OK;
    }
    // A prompt starts with an empty text, and the text a handler sets below is dropped, so only
    // acceptance can be checked.
    HRESULT get_DefaultText(std::string *value) override {
        value->clear();
        return S_OK;
    }
    HRESULT put_ResultText(const char *) override { return S_OK; }
};

class ProcessFailedArgs : public Ref<ICoreWebView2ProcessFailedEventArgs> {
public:
    std::string reason;
    HRESULT get_Reason(std::string *value) override {
        *value = reason;
        return S_OK;
    }
};

// Completing only sets the flag; nothing waits on it.
class Deferral : public Ref<ICoreWebView2Deferral> {
public:
    bool completed = false;
    HRESULT Complete() override {
        completed = true;
        return S_OK;
    }
};

class Features : public Ref<ICoreWebView2WindowFeatures> {
public:
    // The getters succeed whatever these flags say: with hasSize FALSE, width and height still
    // read as their plain values, 0 by default.
    BOOL hasPosition = FALSE, hasSize = FALSE;
    uint32_t left = 0, top = 0, width = 0, height = 0;
    HRESULT get_HasPosition(BOOL *v) override { return *v = hasPosition, S_OK; }
    HRESULT get_HasSize(BOOL *v) override { return *v = hasSize, S_OK; }
    HRESULT get_Left(uint32_t *v) override { return *v = left, S_OK; }
    HRESULT get_Top(uint32_t *v) override { return *v = top, S_OK; }
    HRESULT get_Width(uint32_t *v) override { return *v = width, S_OK; }
    HRESULT get_Height(uint32_t *v) override { return *v = height, S_OK; }
};

class View;
class NewWindowArgs : public Ref<ICoreWebView2NewWindowRequestedEventArgs> {
public:
    std::string uri;
    bool handled = false;
    // Held without a reference, so it is good only while something else keeps the view alive.
    ICoreWebView2 *newWindow = nullptr;
    // Made up front and handed out by each GetDeferral call, so a test can look at completed on
    // this one object after the handler has returned, as long as it holds the arguments.
    Deferral *deferral = new Deferral();
    Features *features = new Features();
    HRESULT get_Uri(std::string *value) override {
        *value = uri;
        return S_OK;
    }
    HRESULT put_NewWindow(ICoreWebView2 *view) override {
        newWindow = view;
        return S_OK;
    }
    HRESULT put_Handled(BOOL value) override {
        handled = value != FALSE;
        return S_OK;
    }
    HRESULT GetDeferral(ICoreWebView2Deferral **value) override {
        deferral->AddRef();
        *value = deferral;
        return S_OK;
    }
    HRESULT get_WindowFeatures(ICoreWebView2WindowFeatures **value) override {
        features->AddRef();
        *value = features;
        return S_OK;
    }

protected:
    ~NewWindowArgs() override {
        deferral->Release();
        features->Release();
    }
};

class Settings : public Ref<ICoreWebView2Settings> {
public:
    // All start as TRUE, so a FALSE seen by a test was put there through a setter.
    BOOL webMessages = TRUE, scriptDialogs = TRUE, devTools = TRUE, acceleratorKeys = TRUE;
    HRESULT put_IsWebMessageEnabled(BOOL v) override { return webMessages = v, S_OK; }
    HRESULT put_AreDefaultScriptDialogsEnabled(BOOL v) override { return scriptDialogs = v, S_OK; }
    HRESULT put_AreDevToolsEnabled(BOOL v) override { return devTools = v, S_OK; }
    HRESULT put_AreBrowserAcceleratorKeysEnabled(BOOL v) override { return acceleratorKeys = v, S_OK; }
};

class Environment;

class View : public WebView2Events {
public:
    // Not counted: the environment already holds the controller and that the view, so a reference
    // back would close a ring that is never freed. It is valid only while the environment lives.
    Environment *environment = nullptr;
    Settings *settings = new Settings();
    std::vector<std::string> documentScripts, executed, filters, navigated;
    std::map<std::string, IDispatch *> hostObjects;
    // Counts successful additions, replacements too, and removal does not lower it: adding one
    // name twice gives 2 here and one entry in hostObjects.
    int hostObjectsAdded = 0;
    bool devToolsOpened = false, taskManagerOpened = false;
    std::string userAgent = "Fake/1.0";

    HRESULT get_Settings(ICoreWebView2Settings **value) override {
        settings->AddRef();
        *value = settings;
        return S_OK;
    }
    // Only records the address. No starting event follows by itself; a test raises it with
    // StartNavigation.
    HRESULT Navigate(const char *uri) override {
        navigated.push_back(uri);
        return S_OK;
    }
    HRESULT AddScriptToExecuteOnDocumentCreated(
        const char *script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler *handler) override {
        documentScripts.push_back(script);
        // The handler runs inside the call and gets the same id for each script, so ids do not
        // tell scripts apart.
        if (handler != nullptr)
            handler->Invoke(S_OK, "1");
        return S_OK;
    }
    HRESULT ExecuteScript(const char *script, ICoreWebView2ExecuteScriptCompletedHandler *handler) override {
        executed.push_back(script);
        // No script is run: whatever was asked, the result is the user agent as a JSON string,
        // "Fake/1.0" with its quotes by default. Nothing is escaped, so userAgent must hold no
        // quote or backslash.
        if (handler != nullptr)
            handler->Invoke(S_OK, std::string("\"" + userAgent + "\"").c_str());
        return S_OK;
    }
    HRESULT AddHostObjectToScript(const char *name, VARIANT *object) override {
        if (object == nullptr || object->vt != VT_DISPATCH)
            return E_INVALIDARG;
        // Counted before an object of the same name is released, so adding the same object again
        // cannot destroy it in between.
        object->pdispVal->AddRef();
        if (hostObjects.count(name) != 0)
            hostObjects[name]->Release();
        hostObjects[name] = object->pdispVal;
        ++hostObjectsAdded;
        return S_OK;
    }
    HRESULT RemoveHostObjectFromScript(const char *name) override {
        auto it = hostObjects.find(name);
        if (it == hostObjects.end())
            return E_INVALIDARG;
        it->second->Release();
        hostObjects.erase(it);
        return S_OK;
    }
    // Filters are kept for the test to read and select nothing: Request below raises its event
    // whether or not one matches.
    HRESULT AddWebResourceRequestedFilter(const char *uri, int32_t) override {
        filters.push_back(uri);
        return S_OK;
    }
    HRESULT OpenDevToolsWindow() override {
        devToolsOpened = true;
        return S_OK;
    }
    HRESULT OpenTaskManagerWindow() override {
        taskManagerOpened = true;
        return S_OK;
    }

    // ---- Events the test raises ----

    void StartNavigation(const std::string &uri) {
        NavigationArgs *args = new NavigationArgs();
        args->uri = uri;
        RaiseNavigationStarting(args);
        args->Release();
    }
    // The answer the handlers gave (a reference the caller releases), or null.
    Response *Request(const std::string &method, const std::string &uri, const std::string &body = "",
                      const std::map<std::string, std::string> &headers = {}) {
        ResourceArgs *args = new ResourceArgs();
        // The qualified name is needed because inside View a plain Request means this method.
        args->request = new fakewv::Request();
        args->request->method = method;
        args->request->uri = uri;
        args->request->body = body;
        args->request->headers->values = headers;
        RaiseWebResourceRequested(args);
        Response *response = args->response;
        // The caller's reference must be taken before the arguments go, as their destructor
        // releases the answer. If the handler dropped its own, the count goes from 1 to 2 here and
        // back to 1, which is the caller's.
        if (response != nullptr)
            response->AddRef();
        args->Release();
        return response;
    }
    bool ContextMenu() {
        ContextMenuArgs *args = new ContextMenuArgs();
        RaiseContextMenuRequested(args);
        // Read before the release, which may destroy the arguments.
        const bool handled = args->handled;
        args->Release();
        return handled;
    }
    void RequestClose() { RaiseWindowCloseRequested(); }
    // Whether a handler accepted the page's dialog.
    bool ScriptDialog(int32_t kind, const std::string &uri, const std::string &message) {
        ScriptDialogArgs *args = new ScriptDialogArgs();
        args->kind = kind;
        args->uri = uri;
        args->message = message;
        RaiseScriptDialogOpening(args);
        const bool accepted = args->accepted;
        args->Release();
        return accepted;
    }

    // The view's web process ends.
    void EndProcess(const std::string &reason) {
        ProcessFailedArgs *args = new ProcessFailedArgs();
        args->reason = reason;
        RaiseProcessFailed(args);
        args->Release();
    }

protected:
    ~View() override {
        settings->Release();
        for (auto &[name, object] : hostObjects)
            object->Release();
    }
};

class Controller : public Ref<ICoreWebView2Controller> {
public:
    View *view = new View();
    HWND parent = nullptr;
    RECT bounds{};
    // Counts the calls, not the changes, so setting the same rectangle twice gives 2.
    int boundsSet = 0;
    BOOL visible = TRUE;
    bool closed = false;
    HRESULT get_CoreWebView2(ICoreWebView2 **value) override {
        view->AddRef();
        *value = view;
        return S_OK;
    }
    HRESULT get_Bounds(RECT *value) override {
        *value = bounds;
        return S_OK;
    }
    HRESULT put_Bounds(RECT value) override {
        bounds = value;
        ++boundsSet;
        return S_OK;
    }
    HRESULT put_IsVisible(BOOL value) override {
        visible = value;
        return S_OK;
    }
    // Only marks the controller; its view and records stay readable until the last reference is
    // released.
    HRESULT Close() override {
        closed = true;
        return S_OK;
    }

protected:
    ~Controller() override { view->Release(); }
};

class Environment : public Ref<ICoreWebView2Environment> {
public:
    std::vector<Controller *> controllers; // every controller made, one reference each
    HRESULT CreateCoreWebView2Controller(HWND parent,
                                         ICoreWebView2CreateCoreWebView2ControllerCompletedHandler *handler) override {
        Controller *controller = new Controller();
        // Parent, environment and the list entry are all set before the handler runs, since it may
        // use the controller straight away. The handler is lent the list's reference and must add
        // one to keep the controller.
        controller->parent = parent;
        controller->view->environment = this;
        controllers.push_back(controller);
        handler->Invoke(S_OK, controller);
        return S_OK;
    }
    HRESULT CreateWebResourceResponse(IStream *content, int32_t status, const char *reason, const char *headers,
                                      ICoreWebView2WebResourceResponse **response) override {
        *response = Response::Make(content, status, reason, headers);
        return S_OK;
    }

protected:
    ~Environment() override {
        for (Controller *controller : controllers)
            controller->Release();
    }
};

class Runtime : public EdgeRuntime {
public:
    std::string version = "120.0.2210.91";
    // A failure code here makes environment creation return it at once, with no handler called and
    // no folder recorded.
    HRESULT createResult = S_OK;
    // One environment answers each creation, so two creations leave two entries in userDataFolders
    // but share one list of controllers.
    Environment *environment = new Environment();
    std::vector<std::string> userDataFolders;
    ~Runtime() override { environment->Release(); }
    HRESULT GetAvailableBrowserVersionString(const char *, std::string *value) override {
        // Clearing version makes the query fail, as on a machine without the runtime.
        if (version.empty())
            return E_FAIL;
        *value = version;
        return S_OK;
    }
    HRESULT CreateEnvironmentWithOptions(const char *, const char *folder,
                                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler *handler) override {
        if (FAILED(createResult))
            return createResult;
        userDataFolders.push_back(folder);
        handler->Invoke(S_OK, environment);
        return S_OK;
    }
};

} // namespace fakewv
