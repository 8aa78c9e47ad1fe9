// The Edge back end: the EdgeWebBrowser instance and its table entries, and EdgeWebBrowserAX, the handler object of
// one view (environment, controller, host object, web resources, popups, user agent).
#include "browser/edge/edgewebbrowser.h"

#include <cstring>
#include <deque>
#include <iterator>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "browser/edge/edgeresponse.h"
#include "browser/edge/nativeinterop.h"
#include "core/core-class.h"
#include "core/file.h"
#include "core/folders.h"
#include "core/log.h"
#include "core/path.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/strw.h"
#include "net/webget.h"
#include "skin/skinapp.h"
#include "skin/skininterop.h"
#include "skin/skinwindow.h"
#include "workflow/workflowapp.h"

namespace {

// Runs in each new document before the page's own scripts and gives them plain functions that
// forward to the host object published under the name NativeInterop. The sync proxy makes each
// call wait for its result. The pieces join into a single line of script, so each statement needs
// its semicolon and a line comment inside would swallow the rest.
constexpr const char *kPageScript =
    "var NativeInterop;if (!NativeInterop)   NativeInterop = {};(() => {   var self = "
    "chrome.webview.hostObjects.sync.NativeInterop;   NativeInterop.createInstance = (typeName, instanceId) =>       "
    "self.createInstance(typeName, instanceId);   NativeInterop.hasInstance = (instanceId) =>       "
    "self.hasInstance(instanceId);   NativeInterop.releaseInstance = (instanceId) =>       "
    "self.releaseInstance(instanceId);   NativeInterop.invoke = (instanceId, methodBinding) =>        "
    "self.invoke(instanceId, methodBinding);})();";
// Serves both as the prefix to match and as the length to skip: "/instances/abc" leaves "abc", and
// "/instances/" leaves an empty rest, which means create.
constexpr const char *kInstancesPath = "/instances/";
// A longer id is cut to this many bytes, not refused.
constexpr size_t kIdLimit = 35;

// A missing setting counts as off. The configuration is asked on every call, whereas an embedded
// browser keeps the value it read in EdgeWebBrowser_Embed for its navigations.
bool ShowDeveloperTools() {
    return WorkflowApp_GetConfigBool("showDeveloperTools").value_or(false);
}

// "scheme://host[:port]" of a URL, lower-cased; empty when it has no scheme.
std::string OriginOf(const char *url) {
    if (url == nullptr)
        return {};
    const char *scheme = strstr(url, "://");
    if (scheme == nullptr)
        return {};
    const char *end = scheme + 3;
    while (*end != 0 && *end != '/' && *end != '?' && *end != '#')
        ++end;
    std::string origin(url, end);
    // Only A to Z are changed, by adding 32 ('A' is 65, 'a' is 97), so the result does not depend
    // on the locale.
    for (char &c : origin)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return origin;
}

// The caller owns the returned reference. Null means the engine could not make the response, and
// content then still belongs to the caller.
ICoreWebView2WebResourceResponse *NewResponse(ICoreWebView2Environment *environment, IStream *content, int32_t status,
                                              const char *reason, const char *headers) {
    ICoreWebView2WebResourceResponse *response = nullptr;
    if (FAILED(environment->CreateWebResourceResponse(content, status, reason, headers, &response)))
        return nullptr;
    return response;
}

// Turns a response already made into an error answer; the creation path uses it to replace its
// 201.
void SetStatus(ICoreWebView2WebResourceResponse *response, int32_t status, const char *reason) {
    response->put_StatusCode(status);
    response->put_ReasonPhrase(reason);
}

// ---- Calls to the page held back while a page waits for an answer ----

struct QueuedScript {
    // Holds a reference taken when the script was queued, so the view outlives its browser being
    // closed in the meantime. EdgeWebBrowser_EndSyncAnswer gives it back after running the script.
    ICoreWebView2 *view;
    std::string script;
};
// Counts the answers in progress, over all views together. While it is above zero, callbacks to a
// page are queued, not run. It is a plain int, which relies on everything here staying on the main
// thread.
int gSyncDepth = 0;
// One queue for all views, run first in, first out, so a page gets its callbacks in the order they
// were made.
std::deque<QueuedScript> gQueuedScripts;

class EdgeWebBrowserAX;

// The names of the script dialog kinds, by their numbers; an unknown kind is told as an alert.
constexpr const char *kScriptDialogKinds[] = {"alert", "confirm", "prompt", "beforeunload"};
// The table above is indexed by the engine's numbers, so a different numbering must stop the build
// and not mislabel dialogs.
static_assert(COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT == 0 && COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM == 1 &&
              COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT == 2 && COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD == 3);
// Both ends are checked because the number comes from the engine: 2 gives "prompt", while -1 and 4
// give "alert".
const char *ScriptDialogKindName(int32_t kind) {
    return kind >= 0 && kind < static_cast<int32_t>(std::size(kScriptDialogKinds)) ? kScriptDialogKinds[kind]
                                                                                    : kScriptDialogKinds[0];
}

} // namespace

// ---- EdgeWebBrowser ----

struct EdgeWebBrowser {
    // Must stay the first member: the class functions get the object through a bare pointer, so
    // the header has to lie at the object's own address.
    Class header;
    // Null before embedding, after closing and when the start failed. A pointer here does not yet
    // mean a usable page, because the engine's view arrives later; EdgeWebBrowser_IsEmbedded
    // checks both.
    EdgeWebBrowserAX *view = nullptr;
    HWND window = nullptr;
    // Scratch text for EdgeWebBrowser_DispatchInteropCallback, kept between calls so its memory is
    // reused.
    std::string script;
    // The setting as it was at embedding; EdgeWebBrowser_Navigate goes by this and not by the
    // current configuration.
    uint8_t showDeveloperTools = 0;
    void *paintContext = nullptr;
    WebBrowserPaintFunction paint = nullptr;
};

namespace {

// One COM object is the handler for all the engine's events, and the argument types pick the
// Invoke overload. Start asks for the environment, its arrival asks for the controller, and the
// controller's arrival registers the rest. Each step comes as a later callback, so view_,
// controller_ and environment_ fill in one by one. The object is counted: the engine's handler
// lists hold references besides the owner's, which is why Shutdown must come before the owner's
// Release.
class EdgeWebBrowserAX
    : public ComObjectOf<
          ComCounting::Saturating, IID_IUnknown, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
          ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, ICoreWebView2NavigationStartingEventHandler,
          ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2ExecuteScriptCompletedHandler,
          ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2ContextMenuRequestedEventHandler,
          ICoreWebView2ScriptDialogOpeningEventHandler, ICoreWebView2ProcessFailedEventHandler>,
      public EdgePopupList {
public:
    explicit EdgeWebBrowserAX(HWND window) : window_(window) {}

    // Borrowed, without a reference for the caller. Null until the controller has arrived and
    // again after Shutdown.
    ICoreWebView2 *View() const { return view_; }
    ICoreWebView2Controller *Controller() const { return controller_; }

    // Environment (1).
    bool Start() {
        std::string folder = WorkflowApp_ExpandMacros(WorkflowApp_GetConfigString("edge.cachePath", ""));
        // Without a cache path the run's data lives as long as the run, in the engine's memory (an empty folder): a
        // folder of the run's own, erased when the view closes, would outlive the run, since the engine's helper
        // process writes the page's storage as the page closes, after the erase.
        if (!folder.empty() && WorkflowApp_GetConfigBool("allowMultipleInstances").value_or(false))
            LOG_WARNING("Manually setting cache path is incompatible with multiple instances");
        // Success only means the request was accepted. Later failures reach the Invoke overloads,
        // which log them and leave the view null, so EdgeWebBrowser_IsEmbedded simply keeps
        // answering false.
        const HRESULT result = CreateCoreWebView2EnvironmentWithOptions(
            nullptr, folder.c_str(), static_cast<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler *>(this));
        if (FAILED(result)) {
            LOG_ERROR("Edge - Failed to create environment (0x%08lx)", static_cast<unsigned long>(result));
            return false;
        }
        return true;
    }

    // Environment created (2).
    HRESULT Invoke(HRESULT result, ICoreWebView2Environment *environment) override {
        if (FAILED(result) || environment == nullptr) {
            LOG_ERROR("Edge - Failed to asynchronously create environment (0x%08lx)",
                      static_cast<unsigned long>(result));
            // S_OK goes back to the engine even here; the failure has been logged and the chain
            // just stops.
            return S_OK;
        }
        // A callback's argument is only lent for the call, so keeping it takes a reference, which
        // Shutdown releases.
        environment->AddRef();
        environment_ = environment;
        // window_ becomes the parent of the engine's own window, so it has to exist still when
        // this callback comes.
        const HRESULT created = environment_->CreateCoreWebView2Controller(
            window_, static_cast<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler *>(this));
        if (FAILED(created))
            LOG_ERROR("Edge - Failed to create controller (0x%08lx)", static_cast<unsigned long>(created));
        return S_OK;
    }

    // Controller created (3).
    HRESULT Invoke(HRESULT result, ICoreWebView2Controller *controller) override {
        if (FAILED(result) || controller == nullptr) {
            LOG_ERROR("Edge - Failed to asynchronously create controller (0x%08lx)",
                      static_cast<unsigned long>(result));
            return S_OK;
        }
        ICoreWebView2 *view = nullptr;
        if (FAILED(controller->get_CoreWebView2(&view)) || view == nullptr)
            return S_OK;
        // The controller is lent by the callback and needs a reference to be kept. The view came
        // from a getter that already added one, so it is stored as it is.
        controller->AddRef();
        controller_ = controller;
        view_ = view;
        // Its completion carries nothing the view needs.
        view_->AddScriptToExecuteOnDocumentCreated(kPageScript, nullptr);
        // Each token is needed to take its handler off again in Shutdown; a handler added here
        // without a matching removal there would keep this object referenced by the view.
        view_->add_NavigationStarting(this, &navigationToken_);
        view_->add_WebResourceRequested(this, &resourceToken_);
        view_->add_NewWindowRequested(this, &newWindowToken_);
        view_->add_ScriptDialogOpening(this, &scriptDialogToken_);
        view_->add_ProcessFailed(this, &processFailedToken_);
        // Also registers the context menu handler, but only with developer tools off, so
        // contextMenuToken_ may stay zero.
        EdgeWebBrowser_ApplySettings(view_, this, &contextMenuToken_);
        // The user agent belongs to the whole program, so it is asked for only while none is
        // known; the answer comes to the overload that takes a JSON text.
        if (WebGet_GetUserAgent().empty())
            view_->ExecuteScript("navigator.userAgent", static_cast<ICoreWebView2ExecuteScriptCompletedHandler *>(this));
        // The engine raises WebResourceRequested only for addresses that match a filter. The star
        // covers everything below the content URL; without this line the skin's files would be
        // requested from the network.
        view_->AddWebResourceRequestedFilter((SkinApp_GetContentUrl() + "*").c_str(),
                                             COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        return S_OK;
    }

    // Navigation starting (4).
    HRESULT Invoke(ICoreWebView2 *, ICoreWebView2NavigationStartingEventArgs *args) override {
        SkinWindow *window = static_cast<SkinWindow *>(GetPropA(window_, "SkinWindowHandle"));
        if (window == nullptr)
            return S_OK;
        // Done before the address is looked at: the old page is leaving whatever comes next, so
        // its objects go even when the new page is not the skin's.
        SkinWindow_ReleaseInstances(window);
        std::string uri;
        args->get_Uri(&uri);
        // Only the skin's content and the development server's pages go on to get a host object.
        if (!SkinApp_IsContentUrl(uri.c_str()) && !SkinApp_IsDevServerUrl(uri.c_str()))
            return S_OK;
        pageStarted_ = true;
        // Each navigation gets a fresh object tied to the window's instance id. This code owns one
        // reference, which ends up in hostObject_ or is released on failure. The VARIANT merely
        // lends the pointer, so it is not cleared.
        IDispatch *object = NativeInteropDispatch_Create(SkinWindow_GetInstanceId(window));
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_DISPATCH;
        value.pdispVal = object;
        if (FAILED(view_->AddHostObjectToScript("NativeInterop", &value))) {
            object->Release();
            LOG_ERROR("Unable to add host object NativeInterop to script");
            return S_OK;
        }
        // The earlier object is released only once the new one has taken over its name in the
        // page.
        if (hostObject_ != nullptr)
            hostObject_->Release();
        hostObject_ = object;
        return S_OK;
    }

    // Web resource requested (6).
    HRESULT Invoke(ICoreWebView2 *, ICoreWebView2WebResourceRequestedEventArgs *args) override {
        ICoreWebView2WebResourceRequest *request = nullptr;
        if (FAILED(args->get_Request(&request)) || request == nullptr)
            return S_OK;
        std::string uri;
        request->get_Uri(&uri);
        if (SkinApp_IsContentUrl(uri.c_str())) {
            // From here to EdgeWebBrowser_EndSyncAnswer the page may be blocked waiting for this
            // very answer, so callbacks raised by the handling are queued. The two calls must stay
            // paired; a return between them would leave the queue held for good.
            EdgeWebBrowser_BeginSyncAnswer();
            ICoreWebView2WebResourceResponse *response = nullptr;
            const std::string origin = OriginOf(SkinApp_GetContentUrl().c_str());
            const std::string path = Str_StartsWith(uri.c_str(), origin.c_str()) ? uri.substr(origin.size()) : uri;
            if (Str_StartsWith(path.c_str(), kInstancesPath)) {
                // Only the skin's own documents may reach its objects: the requesting document's origin decides, and
                // a request that does not name one (or names an opaque one) is not the skin's, whatever page the
                // view shows.
                if (EdgeWebBrowser_IsSkinOrigin(EdgeRequest_GetHeader(request, "Origin").c_str()))
                    response = EdgeInterop_HandleRequest(environment_, path.c_str() + strlen(kInstancesPath), request);
                else
                    response = NewResponse(environment_, nullptr, 403, "Forbidden", "");
            } else {
                // Everything outside the instances path is a file or data request, answered
                // through SkinHandler.
                response = EdgeSkinResource_Respond(environment_, uri.c_str(), request);
            }
            // Without a response the arguments stay untouched and the engine deals with the
            // request in its own way. With one, the arguments take their own reference, so ours is
            // released.
            if (response != nullptr) {
                args->put_Response(response);
                response->Release();
            }
            // Comes after the response has been handed over, because it runs the scripts held back
            // meanwhile.
            EdgeWebBrowser_EndSyncAnswer();
        }
        request->Release();
        return S_OK;
    }

    // The user agent (5).
    HRESULT Invoke(HRESULT result, const char *resultJson) override {
        if (FAILED(result) || resultJson == nullptr)
            return S_OK;
        // The engine delivers the script's value as JSON, so a string comes in quotes: "Agent/1.0"
        // with its quotes becomes Agent/1.0 without them. Each end is tested by itself, and the
        // emptiness checks keep front and back valid.
        std::string agent = resultJson;
        if (!agent.empty() && agent.front() == '"')
            agent.erase(0, 1);
        if (!agent.empty() && agent.back() == '"')
            agent.pop_back();
        WebGet_SetUserAgent(agent);
        return S_OK;
    }

    // New window requested.
    HRESULT Invoke(ICoreWebView2 *, ICoreWebView2NewWindowRequestedEventArgs *args) override {
        // Goes through the same list interface that popups are given, so both end up in popups_.
        AddPopup(args);
        return S_OK;
    }

    // Context menu: handled, so none shows.
    HRESULT Invoke(ICoreWebView2 *, ICoreWebView2ContextMenuRequestedEventArgs *args) override {
        args->put_Handled(TRUE);
        return S_OK;
    }

    // A script dialog of the page: the view shows no engine dialogs, so the page gets the refusal (but a leave
    // question while the window closes for good, which is answered "leave"), and the skin window is told what the page
    // wanted to show.
    HRESULT Invoke(ICoreWebView2 *, ICoreWebView2ScriptDialogOpeningEventArgs *args) override {
        SkinWindow *window = static_cast<SkinWindow *>(GetPropA(window_, "SkinWindowHandle"));
        if (window == nullptr)
            return S_OK;
        // Preset so that a failing get_Kind still reports a valid kind.
        int32_t kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
        std::string message, uri;
        args->get_Kind(&kind);
        args->get_Message(&message);
        args->get_Uri(&uri);
        // Returning without Accept is what refuses the dialog: a confirm yields false and a prompt
        // null in the page.
        if (SkinWindow_OnScriptDialog(window, ScriptDialogKindName(kind), message.c_str(), uri.c_str()))
            args->Accept();
        return S_OK;
    }

    // The page's web process ended: the window decides between showing the page again and ending the run.
    HRESULT Invoke(ICoreWebView2 *, ICoreWebView2ProcessFailedEventArgs *args) override {
        SkinWindow *window = static_cast<SkinWindow *>(GetPropA(window_, "SkinWindowHandle"));
        if (window == nullptr)
            return S_OK;
        std::string reason;
        args->get_Reason(&reason);
        // pageStarted_ tells the window whether a skin document had begun loading in this view,
        // which it needs to judge whether there is a page to bring back.
        SkinWindow_OnPageProcessEnded(window, reason.c_str(), pageStarted_);
        return S_OK;
    }

    void AddPopup(ICoreWebView2NewWindowRequestedEventArgs *args) override {
        // The property is set by EdgeWebBrowser_Embed on the same window.
        Dictionary *config = static_cast<Dictionary *>(GetPropA(window_, "ConfigHandle"));
        // The popup gets this object as its list, so it can ask to be removed, or add popups of
        // its own, without knowing the view's class.
        EdgePopup *popup = EdgePopup_Create(this, config, environment_, args);
        if (popup != nullptr)
            popups_.push_back(popup);
    }
    void RemovePopup(EdgePopup *popup) override {
        for (auto it = popups_.begin(); it != popups_.end(); ++it)
            if (*it == popup) {
                // The entry leaves the list before the popup is destroyed, so the list never holds
                // a dead pointer. The erase invalidates the iterator, hence the return straight
                // after. A popup that is not in the list is ignored.
                popups_.erase(it);
                EdgePopup_Detach(popup);
                EdgePopup_Destroy(popup);
                return;
            }
    }

    // The page goes with the view: the objects it made are released now, as they would be by a navigation, so a
    // window waiting for them is not kept waiting by a page that no longer exists.
    void ReleasePage() {
        // Without a view there was no page to make objects. For the same reason this must run
        // before Shutdown, which sets view_ to null.
        if (view_ == nullptr)
            return;
        if (SkinWindow *window = static_cast<SkinWindow *>(GetPropA(window_, "SkinWindowHandle")))
            SkinWindow_ReleaseInstances(window);
    }

    // Destruction (9), also when the view is left: the view's handler lists hold references to this object, so the
    // handlers are removed before the last reference can go.
    void Shutdown() {
        // May be called more than once: the list is emptied and each pointer set to null, so a
        // second call finds nothing to do. The destructor relies on that after an explicit call.
        std::vector<EdgePopup *> popups;
        // The loop walks a private copy, so a popup that calls RemovePopup while being destroyed
        // meets an empty list and cannot disturb the loop or be destroyed twice.
        popups.swap(popups_);
        for (EdgePopup *popup : popups) {
            EdgePopup_Detach(popup);
            EdgePopup_Destroy(popup);
        }
        if (view_ != nullptr) {
            view_->remove_NavigationStarting(navigationToken_);
            view_->remove_WebResourceRequested(resourceToken_);
            view_->remove_NewWindowRequested(newWindowToken_);
            view_->remove_ScriptDialogOpening(scriptDialogToken_);
            view_->remove_ProcessFailed(processFailedToken_);
            view_->remove_ContextMenuRequested(contextMenuToken_);
        }
        if (hostObject_ != nullptr)
            hostObject_->Release();
        hostObject_ = nullptr;
        // Close ends the page and destroys the engine's window. It has to come before the release,
        // as another holder's reference could otherwise keep the browser running.
        if (controller_ != nullptr)
            controller_->Close();
        // The casts give the three different interfaces one common type for the loop. Each may be
        // null when the start stopped halfway.
        for (IUnknown *held : {static_cast<IUnknown *>(environment_), static_cast<IUnknown *>(controller_),
                               static_cast<IUnknown *>(view_)})
            if (held != nullptr)
                held->Release();
        environment_ = nullptr;
        controller_ = nullptr;
        view_ = nullptr;
    }

private:
    // Private, so the object can end only through Release and never by a plain delete while the
    // engine still holds it.
    ~EdgeWebBrowserAX() override { Shutdown(); }

    HWND window_;
    ICoreWebView2 *view_ = nullptr;
    ICoreWebView2Controller *controller_ = nullptr;
    ICoreWebView2Environment *environment_ = nullptr;
    // All zero until the handlers are added; each one belongs to a single registration.
    EventRegistrationToken navigationToken_{}, resourceToken_{}, newWindowToken_{}, contextMenuToken_{},
        scriptDialogToken_{}, processFailedToken_{};
    // A document of the skin has taken the view: an end of the web process before it leaves nothing to show again.
    bool pageStarted_ = false;
    // The reference to the object published to the current page, replaced at the next skin
    // navigation and dropped by Shutdown.
    IDispatch *hostObject_ = nullptr;
    // The list owns its popups: RemovePopup and Shutdown are where they are destroyed.
    std::vector<EdgePopup *> popups_;
};

// WebBrowserInstance is only the outward name for this struct, so the cast is valid solely for
// instances made by EdgeWebBrowser_Create.
EdgeWebBrowser *AsEdge(WebBrowserInstance *instance) {
    return reinterpret_cast<EdgeWebBrowser *>(instance);
}

// The deleter given to Class_Construct. Shutdown comes before Release because the view's handler
// lists hold references too, and releasing ours alone would not end the object.
void EdgeWebBrowser_Delete(void **object) {
    EdgeWebBrowser *instance = static_cast<EdgeWebBrowser *>(*object);
    if (instance->view != nullptr) {
        instance->view->Shutdown();
        instance->view->Release();
    }
    delete instance;
    *object = nullptr;
}

// Makes the instance only; there is no engine view until EdgeWebBrowser_Embed.
WebBrowserInstance *EdgeWebBrowser_Create() {
    EdgeWebBrowser *instance = new EdgeWebBrowser();
    Class_Construct(&instance->header, EDGEWEBBROWSER_CLASS_ID, EdgeWebBrowser_Delete);
    return reinterpret_cast<WebBrowserInstance *>(instance);
}

// Drops a reference through the class header, which was given EdgeWebBrowser_Delete for the
// instance's end.
void EdgeWebBrowser_Release(WebBrowserInstance **instance) {
    Class_Release(reinterpret_cast<void **>(instance));
}

bool EdgeWebBrowser_Embed(WebBrowserInstance *instance, SkinWindow *window, Dictionary *config) {
    EdgeWebBrowser *edge = AsEdge(instance);
    edge->window = SkinWindow_GetHwnd(window);
    // The window keeps the bare pointer for AddPopup, so the configuration must live as long as
    // popups can be opened from this window.
    SetPropA(edge->window, "ConfigHandle", config);
    edge->showDeveloperTools = ShowDeveloperTools() ? 1 : 0;
    // Embedding again replaces the view: the old one is taken down completely before a new one is
    // made for the window.
    if (edge->view != nullptr) {
        edge->view->Shutdown();
        edge->view->Release();
        edge->view = nullptr;
    }
    EdgeWebBrowserAX *view = new EdgeWebBrowserAX(edge->window);
    // On failure the Release drops the creator's reference and edge->view stays null.
    if (!view->Start()) {
        view->Release();
        // The window cannot show pages: it is left without a view and reports not embedded.
        return false;
    }
    edge->view = view;
    // True says only that the start is under way. The view appears through later callbacks, so
    // callers check EdgeWebBrowser_IsEmbedded before they navigate.
    return true;
}

bool EdgeWebBrowser_IsEmbedded(WebBrowserInstance *instance) {
    // The first test is for the handler object, the second for the engine's view inside it, which
    // comes later.
    return AsEdge(instance)->view != nullptr && AsEdge(instance)->view->View() != nullptr;
}

// Close: the view goes.
bool EdgeWebBrowser_Close(WebBrowserInstance *instance) {
    EdgeWebBrowser *edge = AsEdge(instance);
    if (edge->view == nullptr)
        return true;
    // The order matters: ReleasePage needs the view that Shutdown clears, and Shutdown must take
    // the handlers off before the last Release.
    edge->view->ReleasePage();
    edge->view->Shutdown();
    edge->view->Release();
    edge->view = nullptr;
    return true;
}

bool EdgeWebBrowser_Navigate(WebBrowserInstance *instance, const char *url) {
    EdgeWebBrowser *edge = AsEdge(instance);
    // Needs an embedded view, as EdgeWebBrowser_IsEmbedded reports it; the same holds for showing,
    // sizing and callbacks below.
    ICoreWebView2 *view = edge->view->View();
    if (edge->showDeveloperTools != 0) {
        view->OpenTaskManagerWindow();
        view->OpenDevToolsWindow();
    }
    // Success means the engine accepted the address, not that the page has loaded.
    return SUCCEEDED(view->Navigate(url));
}

void EdgeWebBrowser_Show(WebBrowserInstance *instance, BOOL visible) {
    AsEdge(instance)->view->Controller()->put_IsVisible(visible);
}

bool EdgeWebBrowser_SetSize(WebBrowserInstance *instance, int32_t width, int32_t height) {
    ICoreWebView2Controller *controller = AsEdge(instance)->view->Controller();
    RECT bounds{};
    controller->get_Bounds(&bounds);
    // Only the size is compared, so repeated calls with the same one cost no new layout. With
    // bounds of 0, 0, 800, 600 a call for 800 by 600 does nothing, while 801 by 600 sets the
    // bounds again from the window's top left corner.
    if (bounds.right - bounds.left != width || bounds.bottom - bounds.top != height)
        controller->put_Bounds(RECT{0, 0, width, height});
    return true;
}

void RunScript(ICoreWebView2 *view, const std::string &script) {
    if (gSyncDepth > 0) {
        // The reference keeps the view alive in the queue, since the browser may be closed before
        // the script gets its turn.
        view->AddRef();
        gQueuedScripts.push_back({view, script});
        return;
    }
    view->ExecuteScript(script.c_str(), nullptr);
}

// Builds a call of the page's DispatchInteropCallback with both arguments as string literals. For
// the id 7 and the JSON {"a":1} the script reads DispatchInteropCallback("7", "{\"a\":1}"); so the
// page receives the JSON as text. A null id or JSON becomes an empty string.
bool EdgeWebBrowser_DispatchInteropCallback(WebBrowserInstance *instance, const char *id, const char *json) {
    EdgeWebBrowser *edge = AsEdge(instance);
    edge->script.clear();
    // The id is quoted like the JSON text: a page-chosen id must not end the string.
    edge->script += "DispatchInteropCallback(\"";
    EdgeWebBrowser_EscapeScriptString(id != nullptr ? id : "", &edge->script);
    edge->script += "\", \"";
    EdgeWebBrowser_EscapeScriptString(json != nullptr ? json : "", &edge->script);
    edge->script += "\");";
    ICoreWebView2 *view = edge->view->View();
    // While an answer is in progress the script waits in the queue, and true then means queued;
    // how it ends is not reported.
    if (gSyncDepth > 0) {
        RunScript(view, edge->script);
        return true;
    }
    return SUCCEEDED(view->ExecuteScript(edge->script.c_str(), nullptr));
}

bool EdgeWebBrowser_SetPaintCallback(WebBrowserInstance *instance, void *context, WebBrowserPaintFunction paint) {
    AsEdge(instance)->paintContext = context;
    AsEdge(instance)->paint = paint;
    return true;
}

bool EdgeWebBrowser_RunLoop() {
    MSG msg;
    // Takes the messages of all windows of this thread until WM_QUIT makes GetMessageW return 0.
    // The engine delivers its callbacks through these messages too, so without a running loop the
    // environment and the controller would never arrive.
    while (GetMessageW(&msg, nullptr, 0, 0)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return true;
}

bool WebView_PostQuit() {
    // Posts the WM_QUIT that ends EdgeWebBrowser_RunLoop; it returns at once, and messages already
    // waiting are still handled.
    PostQuitMessage(0);
    return true;
}

// Publishes the engine's version as macros. A missing engine or unreadable version leaves them
// empty and is no failure here; EdgeWebBrowser_IsRuntimeAvailable is the call that tells.
bool EdgeWebBrowser_Initialize(const char *) {
    std::string version;
    if (FAILED(GetAvailableCoreWebView2BrowserVersionString(nullptr, &version)))
        version.clear();
    // Keeps at most 119 characters: a text of 120 or more is cut, one of 119 stays whole.
    if (version.size() >= 120)
        version.resize(119);
    int32_t major = 0, minor = 0, build = 0, revision = 0;
    std::string majorText;
    // The major number stays empty text when the version does not parse, so it cannot be mistaken
    // for a version 0.
    if (!version.empty() && Str_ParseVersion(version.c_str(), &major, &minor, &build, &revision, nullptr))
        majorText = std::to_string(major);
    WorkflowApp_SetMacro("host", "Edge");
    WorkflowApp_SetMacro("hostVersion", version.c_str());
    WorkflowApp_SetMacro("hostMajorVersion", majorText.c_str());
    LOG_INFO("Edge %s", version.c_str());
    return true;
}

// Starts from the table of no-ops, so an operation that is not set here still has something to
// call. The lambda runs at compile time, which leaves no start-up order to mind.
constexpr WebBrowserOps kEdgeOps = [] {
    WebBrowserOps ops = WebBrowserOps_NoOps;
    ops.embed = EdgeWebBrowser_Embed;
    ops.isEmbedded = EdgeWebBrowser_IsEmbedded;
    ops.unembed = EdgeWebBrowser_Close;
    ops.navigate = EdgeWebBrowser_Navigate;
    ops.hide = [](WebBrowserInstance *instance) { EdgeWebBrowser_Show(instance, FALSE); };
    ops.show = [](WebBrowserInstance *instance) { EdgeWebBrowser_Show(instance, TRUE); };
    ops.setSize = EdgeWebBrowser_SetSize;
    ops.dispatchInteropCallback = EdgeWebBrowser_DispatchInteropCallback;
    ops.setPaintCallback = EdgeWebBrowser_SetPaintCallback;
    ops.createBrowser = EdgeWebBrowser_Create;
    ops.releaseBrowser = EdgeWebBrowser_Release;
    ops.runLoop = EdgeWebBrowser_RunLoop;
    ops.quitLoop = WebView_PostQuit;
    ops.initialize = EdgeWebBrowser_Initialize;
    return ops;
}();

} // namespace

// The table is static, so the pointer stays valid for the whole run and is not to be freed.
const WebBrowserOps *EdgeWebBrowser_GetOps() {
    return &kEdgeOps;
}

const char *EdgeWebBrowser_GetPageScript() {
    return kPageScript;
}

// An engine counts as present only when the query succeeds and also names a version.
bool EdgeWebBrowser_IsRuntimeAvailable() {
    std::string version;
    return SUCCEEDED(GetAvailableCoreWebView2BrowserVersionString(nullptr, &version)) && !version.empty();
}

bool EdgeWebBrowser_IsSkinOrigin(const char *originOrUrl) {
    const std::string origin = OriginOf(originOrUrl);
    // Covers a missing header and the literal "null" of an opaque origin, neither of which has a
    // scheme. Returning here also keeps an empty origin from equalling a content URL that yields
    // an empty one.
    if (origin.empty())
        return false;
    if (origin == OriginOf(SkinApp_GetContentUrl().c_str()))
        return true;
    const std::string devServer = SkinApp_GetDevServerOrigin();
    // The development server counts only when one is configured.
    return !devServer.empty() && origin == OriginOf(devServer.c_str());
}

// Calls may nest; each needs its own EdgeWebBrowser_EndSyncAnswer.
void EdgeWebBrowser_BeginSyncAnswer() {
    ++gSyncDepth;
}

void EdgeWebBrowser_EndSyncAnswer() {
    // The test keeps a surplus call from pushing the count below zero, which would stop the queue
    // from ever being run here.
    if (gSyncDepth > 0)
        --gSyncDepth;
    // Only the outermost end runs the queue: after two begins the first end leaves the depth at 1
    // and the scripts waiting. The depth is tested again on each round, so an answer begun while
    // scripts run halts the rest until it ends.
    while (gSyncDepth == 0 && !gQueuedScripts.empty()) {
        QueuedScript next = std::move(gQueuedScripts.front());
        // Taken off before it runs, so a nested call cannot run the same script twice.
        gQueuedScripts.pop_front();
        next.view->ExecuteScript(next.script.c_str(), nullptr);
        next.view->Release();
    }
}

// Appends the text in a form that can stand between double quotes in a script; the caller writes
// the quotes. Short escapes come first, then characters that can stay as they are, then numeric
// escapes. Nothing already in the script is cleared.
void EdgeWebBrowser_EscapeScriptString(std::string_view text, std::string *script) {
    const std::string copy(text); // the decoders read a terminated text
    const char *p = copy.c_str();
    // The end comes from the size and not from a terminator, so a zero byte inside the text is
    // escaped and does not cut it short.
    const char *end = p + copy.size();
    while (p < end) {
        const char c = *p;
        const char *simple = nullptr;
        switch (c) {
        case '\b': simple = "\\b"; break;
        case '\t': simple = "\\t"; break;
        case '\n': simple = "\\n"; break;
        case '\f': simple = "\\f"; break;
        case '\r': simple = "\\r"; break;
        case '"': simple = "\\\""; break;
        case '\\': simple = "\\\\"; break;
        default: break;
        }
        if (simple != nullptr) {
            *script += simple;
            ++p;
            continue;
        }
        size_t count = 1;
        // Printable characters are copied whole, with count giving their length in bytes. The zero
        // byte is kept out of the test and falls through to the numeric escape.
        if (c != 0 && StrW_IsTextChar(p, &count)) {
            script->append(p, count);
            p += count;
            continue;
        }
        size_t length = 1;
        const uint32_t codePoint = static_cast<uint8_t>(c) >= 0x80 ? StrW_DecodeUtf8Char(p, &length) : 0;
        if (length <= 1 || codePoint == 0)
            *script += fmt::format("\\x{:02X}", static_cast<uint8_t>(c)), length = 1;
        else if (codePoint > 0xFFFF) // beyond one script unit: a surrogate pair
            *script += fmt::format("\\u{:04X}\\u{:04X}", 0xD800 + ((codePoint - 0x10000) >> 10),
                                   0xDC00 + ((codePoint - 0x10000) & 0x3FF));
        else
            *script += fmt::format("\\u{:04X}", codePoint);
        // Moves past the bytes just written; a byte escaped alone set length back to 1, so the
        // following byte is looked at afresh.
        p += length;
    }
}

// Maps a request below the instances path to the bridge: POST without an id creates, as does GET;
// POST with an id invokes; HEAD asks whether the instance exists; DELETE releases it. The rest is
// the path after "/instances/". Null means no answer is given, for another method, a body that
// does not parse or a failed invocation. The caller owns the response.
ICoreWebView2WebResourceResponse *EdgeInterop_HandleRequest(ICoreWebView2Environment *environment, const char *rest,
                                                            ICoreWebView2WebResourceRequest *request) {
    std::string method;
    request->get_Method(&method);
    // An id from the path: cut to 35 bytes, then without its query.
    std::string id(rest, strnlen(rest, kIdLimit));
    if (const size_t query = id.find('?'); query != std::string::npos)
        id.resize(query);
    // A query alone still means create: for the rest "?x=1" the id is cut to nothing and create is
    // true. For "42?x=1" the id is "42" and create is false.
    const bool create = rest[0] == 0 || rest[0] == '?';
    ICoreWebView2WebResourceResponse *response = nullptr;
    IStream *content = nullptr;
    InteropBridge bridge;
    InteropBridge_Init(&bridge, nullptr);
    if ((method == "POST" && create) || method == "GET") {
        std::string typeName, windowId, instanceId;
        IStream *body = nullptr;
        request->get_Content(&body);
        const std::string text = EdgeRequestBody_Read(body);
        // The getter added a reference to the body stream, and the bytes have been copied out by
        // now.
        if (body != nullptr)
            body->Release();
        if (!SkinApp_ParseCreateRequest(text.c_str(), &typeName, &windowId, &instanceId))
            return nullptr;
        // Made as a success first and corrected below, so the created and the refused cases share
        // one response and both get the headers added at the end.
        response = NewResponse(environment, nullptr, 201, "Created", "Content-Type: text/plain");
        if (response == nullptr)
            return nullptr;
        // The two refusals are kept apart for the page: 404 when the window is not open, 400 when
        // it is but the instance could not be made. Neither has a body; a success sends the
        // instance id as text.
        if (!InteropBridge_IsOpenWindow(windowId.c_str()))
            SetStatus(response, 404, "Not Found");
        else if (!InteropBridge_CreateInstance(&bridge, windowId.c_str(), typeName.c_str(), &instanceId))
            SetStatus(response, 400, "Bad Request");
        else
            content = ComStream_FromText(instanceId);
    } else if (method == "POST") {
        IStream *body = nullptr;
        request->get_Content(&body);
        const std::string text = EdgeRequestBody_Read(body);
        if (body != nullptr)
            body->Release();
        std::ostringstream reply;
        if (!InteropBridge_Invoke(&bridge, id.c_str(), text.c_str(), &reply))
            return nullptr;
        // The stream exists before the response does, so the check below has to release it when
        // the response cannot be made.
        content = ComStream_FromText(reply.str());
        response = NewResponse(environment, nullptr, 200, "OK", "Content-Type: application/json");
    } else if (method == "HEAD" || method == "DELETE") {
        // Neither method sends a body back, so the status alone carries the result: 204 for yes or
        // done, 404 for no.
        const bool done = method == "HEAD" ? InteropBridge_HasInstance(&bridge, id.c_str())
                                           : InteropBridge_ReleaseInstance(&bridge, id.c_str());
        response = done ? NewResponse(environment, nullptr, 204, "No Content", "")
                        : NewResponse(environment, nullptr, 404, "Object Not Found", "");
    } else {
        return nullptr;
    }
    if (response == nullptr) {
        if (content != nullptr)
            content->Release();
        return nullptr;
    }
    if (content != nullptr) {
        // The response takes its own reference to the stream, so the one from its creation is
        // given up.
        response->put_Content(content);
        content->Release();
    }
    // A page from the development server has another origin than the content URL, so the browser
    // would withhold the answer from its script without this header. The error statuses set above
    // get it too.
    const std::string devServer = SkinApp_GetDevServerOrigin();
    if (!devServer.empty()) {
        ICoreWebView2HttpResponseHeaders *headers = nullptr;
        if (SUCCEEDED(response->get_Headers(&headers)) && headers != nullptr) {
            std::string origin = devServer;
            while (!origin.empty() && origin.back() == '/')
                origin.pop_back();
            headers->AppendHeader("Access-Control-Allow-Origin", origin.c_str());
            headers->Release();
        }
    }
    return response;
}

// The handler and token come from the caller, who must remove the registration with that token. If
// developer tools are on, nothing is registered and the token stays as it was.
void EdgeWebBrowser_ApplySettings(ICoreWebView2 *view, ICoreWebView2ContextMenuRequestedEventHandler *handler,
                                  EventRegistrationToken *token) {
    ICoreWebView2Settings *settings = nullptr;
    if (SUCCEEDED(view->get_Settings(&settings)) && settings != nullptr) {
        settings->put_IsWebMessageEnabled(FALSE);
        // The engine raises ScriptDialogOpening only with its own dialogs switched off, so the
        // dialog handler depends on this line.
        settings->put_AreDefaultScriptDialogsEnabled(FALSE);
        settings->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        if (!ShowDeveloperTools())
            settings->put_AreDevToolsEnabled(FALSE);
        settings->Release();
    }
    // With developer tools on, the engine's context menu is left in place; otherwise the handler
    // suppresses it.
    if (!ShowDeveloperTools())
        view->add_ContextMenuRequested(handler, token);
}

// ---- The loader ----

namespace {
// Borrowed: nothing here deletes it, so the runtime must outlive its use or be replaced by null
// first.
EdgeRuntime *gRuntime = nullptr;
}

// Has to be called before the version query, the availability check and embedding, all of which go
// through this pointer.
void EdgeRuntime_Set(EdgeRuntime *runtime) {
    gRuntime = runtime;
}

EdgeRuntime *EdgeRuntime_Get() {
    return gRuntime;
}

// Without a runtime the answer is a plain failure and version stays untouched, so callers see the
// same as with no engine installed.
HRESULT GetAvailableCoreWebView2BrowserVersionString(const char *browserFolder, std::string *version) {
    return gRuntime != nullptr ? gRuntime->GetAvailableBrowserVersionString(browserFolder, version) : E_FAIL;
}

// A failure here is returned at once and the handler is then not called by this function;
// EdgeWebBrowserAX::Start turns it into a failed embedding.
HRESULT CreateCoreWebView2EnvironmentWithOptions(const char *browserFolder, const char *userDataFolder,
                                                 ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler *handler) {
    return gRuntime != nullptr ? gRuntime->CreateEnvironmentWithOptions(browserFolder, userDataFolder, handler)
                               : E_FAIL;
}
