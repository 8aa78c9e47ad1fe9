// The WebView2-shaped runtime on WebKitGTK 4.1.
#include "browser/edge/linux/webkitruntime.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "browser/edge/edgeresponse.h"
#include "browser/edge/edgewebbrowser.h"
#include "browser/edge/webview2parts.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/log.h"
#include "core/random.h"
#include "core/str.h"
#include "core/strw.h"
#include "crypto/hmac.h"
#include "skin/skinapp.h"
#include "skin/skinplatform.h"
#include "skin/skinwindow_internal.h"
#include "skin/ui/uidriver.h"
#include "workflow/workflowapp.h"

namespace {

constexpr const char *kViewKey = "xjq-edge-view";
// The page key of a user content manager (views opened by a page share their opener's manager, so they share it).
constexpr const char *kPageKeyData = "xjq-page-key";
// The request header that carries the page key. A custom header: a request of the no-cors mode cannot carry one,
// and any other request of a document of another origin makes the engine send that document's Origin.
constexpr const char *kPageKeyHeader = "X-XJQ-Page-Key";
// Set on a view whose page's script dialogs go to ScriptDialogOpening instead of the engine's own dialogs.
constexpr const char *kOwnDialogsKey = "xjq-own-script-dialogs";
// The dialog key of a user content manager: the mark that opens the text of a dialog a frame's alert, confirm or
// prompt asked for, followed by the frame's origin (see DialogScript).
constexpr const char *kDialogKeyData = "xjq-dialog-key";

// The content origin: the content URL without its trailing separator.
std::string ContentOrigin() {
    std::string origin = SkinApp_GetContentUrl();
    while (!origin.empty() && origin.back() == '/')
        origin.pop_back();
    return origin;
}

template <typename I> using Ref = ComObject<I>;

// ---- Web resources ----

// The headers of a request as the handlers see them: "Origin" is the origin of the document that made the request
// as the view established it (see View::CallerOrigin), and the page key is not among them.
class RequestHeaders : public Ref<ICoreWebView2HttpRequestHeaders> {
public:
    RequestHeaders(SoupMessageHeaders *headers, std::string origin) : headers_(headers), origin_(std::move(origin)) {
        if (headers_ != nullptr)
            soup_message_headers_ref(headers_);
    }
    HRESULT GetHeader(const char *name, std::string *value) override {
        if (g_ascii_strcasecmp(name, "Origin") == 0) {
            if (origin_.empty())
                return E_INVALIDARG;
            *value = origin_;
            return S_OK;
        }
        const char *found = headers_ != nullptr && g_ascii_strcasecmp(name, kPageKeyHeader) != 0
                                ? soup_message_headers_get_one(headers_, name)
                                : nullptr;
        if (found == nullptr)
            return E_INVALIDARG;
        *value = found;
        return S_OK;
    }

private:
    ~RequestHeaders() override {
        if (headers_ != nullptr)
            soup_message_headers_unref(headers_);
    }
    SoupMessageHeaders *headers_;
    std::string origin_;
};

class SchemeRequest : public Ref<ICoreWebView2WebResourceRequest> {
public:
    SchemeRequest(WebKitURISchemeRequest *request, std::string origin) : request_(request), origin_(std::move(origin)) {
        g_object_ref(request_);
        const char *method = webkit_uri_scheme_request_get_http_method(request_);
        method_ = method != nullptr ? method : "GET";
        if (GInputStream *body = webkit_uri_scheme_request_get_http_body(request_)) {
            char piece[8192];
            for (;;) {
                const gssize read = g_input_stream_read(body, piece, sizeof piece, nullptr, nullptr);
                if (read <= 0)
                    break;
                body_.append(piece, static_cast<size_t>(read));
            }
            g_object_unref(body);
        }
    }
    HRESULT get_Uri(std::string *uri) override {
        *uri = webkit_uri_scheme_request_get_uri(request_);
        return S_OK;
    }
    HRESULT get_Method(std::string *method) override {
        *method = method_;
        return S_OK;
    }
    HRESULT get_Content(IStream **content) override {
        *content = SHCreateMemStream(reinterpret_cast<const BYTE *>(body_.data()), static_cast<UINT>(body_.size()));
        return S_OK;
    }
    HRESULT get_Headers(ICoreWebView2HttpRequestHeaders **headers) override {
        *headers = new RequestHeaders(webkit_uri_scheme_request_get_http_headers(request_), origin_);
        return S_OK;
    }
    const std::string &Body() const { return body_; }

private:
    ~SchemeRequest() override { g_object_unref(request_); }
    WebKitURISchemeRequest *request_;
    std::string origin_, method_, body_;
};

using Response = WebView2Response;

class ResourceArgs : public Ref<ICoreWebView2WebResourceRequestedEventArgs> {
public:
    explicit ResourceArgs(SchemeRequest *request) : request_(request) { request_->AddRef(); }
    HRESULT get_Request(ICoreWebView2WebResourceRequest **request) override {
        request_->AddRef();
        *request = request_;
        return S_OK;
    }
    HRESULT put_Response(ICoreWebView2WebResourceResponse *response) override {
        if (response != nullptr)
            response->AddRef();
        if (response_ != nullptr)
            response_->Release();
        response_ = static_cast<Response *>(response);
        return S_OK;
    }
    Response *TakeResponse() {
        Response *response = response_;
        response_ = nullptr;
        return response;
    }

private:
    ~ResourceArgs() override {
        request_->Release();
        if (response_ != nullptr)
            response_->Release();
    }
    SchemeRequest *request_;
    Response *response_ = nullptr;
};

class NavigationArgs : public Ref<ICoreWebView2NavigationStartingEventArgs> {
public:
    explicit NavigationArgs(std::string uri) : uri_(std::move(uri)) {}
    HRESULT get_Uri(std::string *uri) override {
        *uri = uri_;
        return S_OK;
    }

private:
    std::string uri_;
};

using ContextMenuArgs = WebView2ContextMenuArgs;

// The end of a view's web process: the engine's reason in words.
class ProcessFailedArgs : public Ref<ICoreWebView2ProcessFailedEventArgs> {
public:
    explicit ProcessFailedArgs(WebKitWebProcessTerminationReason reason) {
        switch (reason) {
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            reason_ = "it exceeded its memory limit";
            break;
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            reason_ = "it was ended on the program's request";
            break;
        default:
            reason_ = "it crashed or was killed";
            break;
        }
    }
    HRESULT get_Reason(std::string *reason) override {
        *reason = reason_;
        return S_OK;
    }

private:
    std::string reason_;
};

class Deferral : public Ref<ICoreWebView2Deferral> {
public:
    HRESULT Complete() override { return S_OK; }
};

class Features : public Ref<ICoreWebView2WindowFeatures> {
public:
    HRESULT get_HasPosition(BOOL *v) override { return *v = FALSE, S_OK; }
    HRESULT get_HasSize(BOOL *v) override { return *v = FALSE, S_OK; }
    HRESULT get_Left(uint32_t *v) override { return *v = 0, S_OK; }
    HRESULT get_Top(uint32_t *v) override { return *v = 0, S_OK; }
    HRESULT get_Width(uint32_t *v) override { return *v = 0, S_OK; }
    HRESULT get_Height(uint32_t *v) override { return *v = 0, S_OK; }
};

class View;

class NewWindowArgs : public Ref<ICoreWebView2NewWindowRequestedEventArgs> {
public:
    explicit NewWindowArgs(std::string uri) : uri_(std::move(uri)) {}
    View *newWindow = nullptr;
    HRESULT get_Uri(std::string *uri) override {
        *uri = uri_;
        return S_OK;
    }
    HRESULT put_NewWindow(ICoreWebView2 *view) override;
    HRESULT put_Handled(BOOL) override { return S_OK; }
    HRESULT GetDeferral(ICoreWebView2Deferral **deferral) override {
        *deferral = new Deferral();
        return S_OK;
    }
    HRESULT get_WindowFeatures(ICoreWebView2WindowFeatures **features) override {
        *features = new Features();
        return S_OK;
    }

private:
    std::string uri_;
};

class Settings : public Ref<ICoreWebView2Settings> {
public:
    explicit Settings(WebKitWebView *view) : view_(view), settings_(webkit_web_view_get_settings(view)) {
        g_object_ref(view_);
        g_object_ref(settings_);
    }
    // Pages here have no web-message channel (chrome.webview.postMessage) to turn on or off: the host-object bridge
    // is their only way to the host, whatever this says.
    HRESULT put_IsWebMessageEnabled(BOOL) override { return S_OK; }
    HRESULT put_AreDefaultScriptDialogsEnabled(BOOL value) override {
        g_object_set_data(G_OBJECT(view_), kOwnDialogsKey, value != FALSE ? nullptr : GINT_TO_POINTER(1));
        return S_OK;
    }
    HRESULT put_AreDevToolsEnabled(BOOL value) override {
        webkit_settings_set_enable_developer_extras(settings_, value != FALSE);
        return S_OK;
    }
    // The engine acts on no browser keys of its own (reload, zoom, find, history and print keys belong to a browser
    // around it), so there is nothing to turn off: the keys reach the page either way, as with the setting off.
    HRESULT put_AreBrowserAcceleratorKeysEnabled(BOOL) override { return S_OK; }

private:
    ~Settings() override {
        g_object_unref(settings_);
        g_object_unref(view_);
    }
    WebKitWebView *view_;
    WebKitSettings *settings_;
};

// A page's script dialog as the ScriptDialogOpening handlers see and answer it. Its address is the origin of the frame
// that asked (the engine does not tell which frame did: the frame's own script marks the text, see DialogScript); ""
// for a frame that went around that script; for the leave question, which the engine asks itself, the address of
// the page that is being left (page).
class ScriptDialogArgs : public Ref<ICoreWebView2ScriptDialogOpeningEventArgs> {
public:
    ScriptDialogArgs(WebKitWebView *view, WebKitScriptDialog *dialog, const std::string &page) : dialog_(dialog) {
        const char *text = webkit_script_dialog_get_message(dialog_);
        message_ = text != nullptr ? text : "";
        if (webkit_script_dialog_get_dialog_type(dialog_) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
            uri_ = page;
            return;
        }
        const char *key = static_cast<const char *>(
            g_object_get_data(G_OBJECT(webkit_web_view_get_user_content_manager(view)), kDialogKeyData));
        const size_t length = key != nullptr ? strlen(key) : 0;
        const size_t end = message_.find('\n', length);
        if (length == 0 || message_.size() < length || end == std::string::npos ||
            !HMAC_Equal(message_.data(), key, length))
            return;
        uri_ = message_.substr(length, end - length);
        message_.erase(0, end + 1);
    }
    HRESULT get_Uri(std::string *uri) override {
        *uri = uri_;
        return S_OK;
    }
    HRESULT get_Kind(int32_t *kind) override {
        switch (webkit_script_dialog_get_dialog_type(dialog_)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            *kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM;
            break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            *kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT;
            break;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            *kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD;
            break;
        default:
            *kind = COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
            break;
        }
        return S_OK;
    }
    HRESULT get_Message(std::string *message) override {
        *message = message_;
        return S_OK;
    }
    HRESULT Accept() override {
        accepted_ = true;
        return S_OK;
    }
    HRESULT get_DefaultText(std::string *text) override {
        const char *value = webkit_script_dialog_get_dialog_type(dialog_) == WEBKIT_SCRIPT_DIALOG_PROMPT
                                ? webkit_script_dialog_prompt_get_default_text(dialog_)
                                : nullptr;
        *text = value != nullptr ? value : "";
        return S_OK;
    }
    HRESULT put_ResultText(const char *text) override {
        result_ = text != nullptr ? text : "";
        return S_OK;
    }

    // Gives the page the answer: a refused confirm and prompt (null) unless a handler accepted.
    void Answer() {
        switch (webkit_script_dialog_get_dialog_type(dialog_)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(dialog_, accepted_ ? TRUE : FALSE);
            break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            if (accepted_)
                webkit_script_dialog_prompt_set_text(dialog_, result_.c_str());
            break;
        default:
            break;
        }
    }

private:
    WebKitScriptDialog *dialog_;
    std::string uri_;
    std::string message_;
    std::string result_;
    bool accepted_ = false;
};

// A script that documents run before their own (allow: the address patterns of the documents that run it; null:
// every document).
void AddUserScript(WebKitUserContentManager *content, const std::string &script, WebKitUserContentInjectedFrames frames,
                   const char *const *allow) {
    WebKitUserScript *user =
        webkit_user_script_new(script.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user);
    webkit_user_script_unref(user);
}

// The page side of host objects: chrome.webview.hostObjects.sync.<name>.<method>(...) posts {"method", "args"}
// synchronously to the reserved path of the content origin and returns the answer's value.
std::string HostObjectScript() {
    std::string script = "(() => {const base = \"";
    EdgeWebBrowser_EscapeScriptString(ContentOrigin() + EDGELINUX_HOST_OBJECT_PATH, &script);
    script += "\";";
    script += R"JS(
const call = (name, method, args) => {
  const request = new XMLHttpRequest();
  request.open('POST', base + encodeURIComponent(name), false);
  request.setRequestHeader('Content-Type', 'application/json');
  request.send(JSON.stringify({method: method, args: Array.from(args).map(a => a === undefined ? null : a)}));
  if (request.status !== 200)
    throw new Error('host object call failed (' + request.status + ')');
  const answer = JSON.parse(request.responseText);
  if (answer.error)
    throw new Error(answer.error);
  return answer.value;
};
const objectOf = (name) => new Proxy({}, {get: (target, method) =>
  typeof method === 'string' && method !== 'then' ? (...args) => call(name, method, args) : undefined});
const sync = new Proxy({}, {get: (target, name) => typeof name === 'string' ? objectOf(name) : undefined});
window.chrome = window.chrome || {};
window.chrome.webview = window.chrome.webview || {};
window.chrome.webview.hostObjects = {sync: sync};
})();)JS";
    return script;
}

// What proves a request to the skin's objects to be a skin document's own when the engine sends it without an
// Origin (as it does for a document's fetches of its own origin): the page key in a header. The engine runs this only
// in documents whose address is on the content origin, in every frame, and the script itself leaves alone those
// whose origin is not the content origin (a sandboxed one has an opaque origin); each document sends the key with
// its requests for the host-object path and "/instances/". The key stays in this script's scope; a request made with
// the no-cors mode goes without it, as a custom header cannot go there.
std::string PageKeyScript(const std::string &key) {
    std::string script = "(() => {const origin = \"";
    EdgeWebBrowser_EscapeScriptString(ContentOrigin(), &script);
    script += "\", key = \"" + key + "\", header = \"" + kPageKeyHeader + "\", hostPath = \"" +
              EDGELINUX_HOST_OBJECT_PATH + "\";";
    script += R"JS(
if (self.origin !== origin)
  return;
const ours = (url) => {
  try {
    const target = new URL(url, document.baseURI);
    return target.origin === origin &&
      (target.pathname.startsWith('/instances/') || target.pathname.startsWith(hostPath));
  } catch (e) {
    return false;
  }
};
const nativeFetch = self.fetch;
self.fetch = function fetch(input, init) {
  if (!ours(input instanceof Request ? input.url : String(input)))
    return nativeFetch.apply(this, arguments);
  try {
    const request = new Request(input, init);
    request.headers.set(header, key);
    return nativeFetch.call(this, request);
  } catch (e) {
    return Promise.reject(e);
  }
};
const targets = new WeakMap();
const nativeOpen = XMLHttpRequest.prototype.open, nativeSend = XMLHttpRequest.prototype.send;
XMLHttpRequest.prototype.open = function open(method, url) {
  targets.set(this, String(url));
  return nativeOpen.apply(this, arguments);
};
XMLHttpRequest.prototype.send = function send() {
  if (ours(targets.get(this)))
    this.setRequestHeader(header, key);
  return nativeSend.apply(this, arguments);
};
})();)JS";
    return script;
}

// What every frame's alert, confirm and prompt become: the same dialogs, their text opened by the key and the frame's
// origin as it was when the document began (before any script of its own could change what it reads), so that a
// dialog is told and counted with the frame that asked, not with the page around it. The key and the engine's
// functions stay in this script's scope, reached by nothing a document's own script can replace.
std::string DialogScript(const std::string &key) {
    std::string script = "(() => {const key = \"" + key + "\";";
    script += R"JS(
const origin = String(self.origin), apply = Reflect.apply, text = String;
const mark = (args) => key + origin + '\n' + (args.length > 0 ? text(args[0]) : '');
const nativeAlert = self.alert, nativeConfirm = self.confirm, nativePrompt = self.prompt;
self.alert = function alert() { return apply(nativeAlert, self, [mark(arguments)]); };
self.confirm = function confirm() { return apply(nativeConfirm, self, [mark(arguments)]); };
self.prompt = function prompt() {
  return apply(nativePrompt, self, arguments.length > 1 ? [mark(arguments), arguments[1]] : [mark(arguments)]);
};
})();)JS";
    return script;
}

// The scripts every view's documents start with, added once to a user content manager: the host-object bridge, the
// page key and the dialog key (made now, kept with the manager).
void PrepareContent(WebKitUserContentManager *content) {
    if (g_object_get_data(G_OBJECT(content), kPageKeyData) != nullptr)
        return;
    uint8_t bytes[32];
    Core_FillRandom(bytes, sizeof bytes);
    const std::string key = Str_ToHex(bytes, sizeof bytes, true);
    g_object_set_data_full(G_OBJECT(content), kPageKeyData, g_strdup(key.c_str()), g_free);
    AddUserScript(content, HostObjectScript(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);
    const std::string documents = ContentOrigin() + "/*";
    const char *const allow[] = {documents.c_str(), nullptr};
    AddUserScript(content, PageKeyScript(key), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, allow);
    Core_FillRandom(bytes, sizeof bytes);
    const std::string dialogKey = Str_ToHex(bytes, sizeof bytes, true);
    g_object_set_data_full(G_OBJECT(content), kDialogKeyData, g_strdup(dialogKey.c_str()), g_free);
    AddUserScript(content, DialogScript(dialogKey), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
}

// ---- The engine's fatal errors ----

EdgeLinuxFatalHandler gFatalHandler = nullptr;

// The engine logs in GLib's default domain. An auxiliary process (a web process) that ends as it is started leaves
// the engine without the process id it waits for, which it takes as fatal and aborts on ("readPIDFromPeer: ..."):
// that is the end of a page's web process before the page loaded, which ends the run with its reason, not a crash.
// Anything else goes on to GLib's own handling.
void OnEngineLog(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer) {
    constexpr const char kLaunchFailure[] = "readPIDFromPeer:";
    if (gFatalHandler != nullptr && (level & G_LOG_LEVEL_ERROR) != 0 && message != nullptr &&
        strncmp(message, kLaunchFailure, sizeof kLaunchFailure - 1) == 0) {
        LOG_ERROR("The web engine's process ended as it was started: %s", message);
        gFatalHandler("the web engine's process ended before the window's page had loaded (it ended as it was "
                      "started)");
    }
    g_log_default_handler(domain, level, message, nullptr);
}

void CatchEngineErrors() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL), OnEngineLog,
                      nullptr);
}

// ---- View and controller ----

// How often a page is asked whether it answers, and how long it may take before it counts as not answering.
constexpr guint kPingSeconds = 1;
constexpr gint64 kSilentSeconds = 3;
// The script world the question is asked in: the page's own scripts never see it.
constexpr const char *kPingWorld = "xjq-ping";

WebKitWebContext *gContext = nullptr;
// The view whose "create" signal is being answered: a popup's view must be related to it.
WebKitWebView *gRelatedView = nullptr;

class View : public WebView2Events {
public:
    explicit View(WebKitWebView *view) : view_(view) {
        g_object_ref_sink(view_);
        g_object_set_data(G_OBJECT(view_), kViewKey, this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), this);
        g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
        g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);
        g_signal_connect(view_, "close", G_CALLBACK(OnClose), this);
        g_signal_connect(view_, "ready-to-show", G_CALLBACK(OnReadyToShow), this);
        g_signal_connect(view_, "script-dialog", G_CALLBACK(OnScriptDialog), this);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnProcessTerminated), this);
        g_signal_connect(view_, "notify::is-web-process-responsive", G_CALLBACK(OnResponsiveChanged), this);
        pingCancel_ = g_cancellable_new();
        pingSource_ = g_timeout_add_seconds(kPingSeconds, OnPing, this);
        // As the WebView2 runtime does, pages may open windows without a click; each goes to NewWindowRequested.
        webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view_), TRUE);
        PrepareContent(webkit_web_view_get_user_content_manager(view_));
    }

    WebKitWebView *Widget() const { return view_; }
    // The window the view fills.
    void SetWindow(HWND window) { window_ = window; }

    HRESULT get_Settings(ICoreWebView2Settings **settings) override {
        *settings = new Settings(view_);
        return S_OK;
    }
    HRESULT Navigate(const char *uri) override {
        webkit_web_view_load_uri(view_, uri);
        return S_OK;
    }
    HRESULT AddScriptToExecuteOnDocumentCreated(
        const char *script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler *handler) override {
        AddUserScript(webkit_web_view_get_user_content_manager(view_), script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                      nullptr);
        if (handler != nullptr)
            handler->Invoke(S_OK, std::to_string(++scripts_).c_str());
        return S_OK;
    }
    HRESULT ExecuteScript(const char *script, ICoreWebView2ExecuteScriptCompletedHandler *handler) override {
        if (handler != nullptr)
            handler->AddRef();
        webkit_web_view_evaluate_javascript(view_, script, -1, nullptr, nullptr, nullptr, OnScriptDone, handler);
        return S_OK;
    }
    HRESULT AddHostObjectToScript(const char *name, VARIANT *object) override {
        if (name == nullptr || object == nullptr || object->vt != VT_DISPATCH || object->pdispVal == nullptr)
            return E_INVALIDARG;
        RemoveHostObjectFromScript(name);
        object->pdispVal->AddRef();
        hostObjects_[name] = object->pdispVal;
        return S_OK;
    }
    HRESULT RemoveHostObjectFromScript(const char *name) override {
        auto it = hostObjects_.find(name);
        if (it == hostObjects_.end())
            return E_INVALIDARG;
        it->second->Release();
        hostObjects_.erase(it);
        return S_OK;
    }
    HRESULT AddWebResourceRequestedFilter(const char *uri, int32_t) override {
        std::string prefix = uri;
        if (!prefix.empty() && prefix.back() == '*')
            prefix.pop_back();
        filters_.push_back(prefix);
        return S_OK;
    }
    HRESULT OpenDevToolsWindow() override {
        webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
        return S_OK;
    }
    HRESULT OpenTaskManagerWindow() override { return E_NOTIMPL; }

    // Drops the handlers and host objects and leaves the widget (the controller closes).
    void Detach() {
        navigation_.Clear();
        resources_.Clear();
        newWindows_.Clear();
        closes_.Clear();
        contextMenus_.Clear();
        scriptDialogs_.Clear();
        processFailures_.Clear();
        for (auto &[name, object] : hostObjects_)
            object->Release();
        hostObjects_.clear();
        if (view_ != nullptr) {
            g_signal_handlers_disconnect_by_data(view_, this);
            g_object_set_data(G_OBJECT(view_), kViewKey, nullptr);
        }
        if (pingSource_ != 0)
            g_source_remove(pingSource_);
        pingSource_ = 0;
        if (pingCancel_ != nullptr) {
            g_cancellable_cancel(pingCancel_);
            g_object_unref(pingCancel_);
            pingCancel_ = nullptr;
        }
    }

    // A request of the custom scheme.
    void Answer(WebKitURISchemeRequest *request) {
        const std::string caller = CallerOrigin(request);
        SchemeRequest *own = new SchemeRequest(request, caller);
        std::string uri;
        own->get_Uri(&uri);
        const std::string hostPrefix = ContentOrigin() + EDGELINUX_HOST_OBJECT_PATH;
        Response *response = nullptr;
        EdgeWebBrowser_BeginSyncAnswer();
        if (uri.compare(0, hostPrefix.size(), hostPrefix) == 0) {
            response = AnswerHostObject(caller, uri.substr(hostPrefix.size()), own->Body());
        } else if (Filtered(uri)) {
            ResourceArgs *args = new ResourceArgs(own);
            RaiseWebResourceRequested(args);
            response = args->TakeResponse();
            args->Release();
        }
        Finish(request, response);
        if (response != nullptr)
            response->Release();
        own->Release();
        EdgeWebBrowser_EndSyncAnswer();
    }

private:
    ~View() override {
        Detach();
        g_object_unref(view_);
    }

    // The origin of the document that made the request: the engine's Origin header ("null" for a document of an
    // opaque origin), else the content origin when the request carries the page key, which only documents of the
    // content origin hold; else empty (unknown). Never the origin of the page the view shows: a frame of another
    // origin in it is not that page.
    std::string CallerOrigin(WebKitURISchemeRequest *request) const {
        SoupMessageHeaders *headers = webkit_uri_scheme_request_get_http_headers(request);
        if (headers == nullptr)
            return {};
        if (const char *origin = soup_message_headers_get_one(headers, "Origin"))
            return origin;
        const char *key = soup_message_headers_get_one(headers, kPageKeyHeader);
        const char *expected = static_cast<const char *>(
            g_object_get_data(G_OBJECT(webkit_web_view_get_user_content_manager(view_)), kPageKeyData));
        if (key == nullptr || expected == nullptr || strlen(key) != strlen(expected) ||
            !HMAC_Equal(key, expected, strlen(expected)))
            return {};
        return ContentOrigin();
    }

    bool Filtered(const std::string &uri) const {
        for (const std::string &prefix : filters_)
            if (uri.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    }

    static void Finish(WebKitURISchemeRequest *request, Response *response) {
        if (response == nullptr) {
            GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        const std::string body = response->Body();
        GBytes *bytes = g_bytes_new(body.data(), body.size());
        GInputStream *stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse *answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response->status), response->reason.c_str());
        SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto &[name, value] : response->headers->list) {
            if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
                webkit_uri_scheme_response_set_content_type(answer, value.c_str());
            else if (g_ascii_strcasecmp(name.c_str(), "Content-Length") != 0)
                soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(answer, headers); // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, answer);
        g_object_unref(answer);
    }

    static Response *JsonAnswer(int32_t status, const char *reason, const std::string &json) {
        Response *response = new Response();
        response->status = status;
        response->reason = reason;
        response->headers->AppendHeader("Content-Type", "application/json");
        IStream *content = ComStream_FromText(json);
        response->put_Content(content);
        content->Release();
        return response;
    }

    // A host-object call: {"method": name, "args": [...]} for the object named by the path. Only documents of the
    // skin's own origin reach the object (caller: as CallerOrigin tells).
    Response *AnswerHostObject(const std::string &caller, const std::string &name, const std::string &body) {
        if (!EdgeWebBrowser_IsSkinOrigin(caller.c_str()))
            return JsonAnswer(403, "Forbidden", "{}");
        auto it = hostObjects_.find(name);
        if (it == hostObjects_.end())
            return JsonAnswer(404, "Not Found", "{}");
        IDispatch *object = it->second;
        object->AddRef();
        Dictionary *call = Dictionary_Create();
        Json reader{};
        Json_Init(&reader, call, false);
        const char *method = nullptr;
        Response *response = nullptr;
        // The parsed text is the one child of the root.
        Dictionary *parsed = Json_ParseText(&reader, body) ? Dictionary_Unwrap(call) : nullptr;
        if (parsed == nullptr || !Dictionary_GetStringByKey(parsed, "method", &method) || method == nullptr) {
            response = JsonAnswer(400, "Bad Request", "{}");
        } else {
            response = Invoke(object, method, parsed);
        }
        Dictionary_Release(&call);
        object->Release();
        return response;
    }

    static Response *Invoke(IDispatch *object, const char *method, Dictionary *call) {
        std::u16string wide = StrW_Utf8ToWide(method);
        char16_t *names[1] = {wide.data()};
        DISPID id = DISPID_UNKNOWN_VALUE;
        if (FAILED(object->GetIDsOfNames(IID_NULL_VALUE(), names, 1, 0, &id)))
            return JsonAnswer(200, "OK", "{\"error\":\"unknown method\"}");
        // Arguments: texts as BSTRs, numbers as doubles, Booleans, anything else empty; in reverse order.
        std::vector<VARIANT> args;
        Dictionary *list = nullptr;
        if (Dictionary_GetListByKey(call, "args", &list) && list != nullptr) {
            const int32_t count = static_cast<int32_t>(Dictionary_GetCount(list));
            for (int32_t i = count - 1; i >= 0; --i) {
                VARIANT value;
                VariantInit(&value);
                DictionaryItem *item = nullptr;
                if (Dictionary_GetItemByIndex(list, i, nullptr, &item)) {
                    const uint32_t type = Dictionary_GetItemType(list, item);
                    const char *text = nullptr;
                    double number = 0;
                    if (type == DictionaryType_String && Dictionary_GetItemString(list, item, &text)) {
                        value.vt = VT_BSTR;
                        value.bstrVal = StrW_ToBstr(text);
                    } else if (type == DictionaryType_Float64 && Dictionary_GetItemFloat64(list, item, &number)) {
                        value.vt = VT_R8;
                        value.dblVal = number;
                    } else if (type == DictionaryType_Boolean) {
                        value.vt = VT_BOOL;
                        bool flag = false;
                        Dictionary_GetItemBoolean(list, item, &flag);
                        value.boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
                    }
                }
                args.push_back(value);
            }
        }
        DISPPARAMS params{args.data(), nullptr, static_cast<UINT>(args.size()), 0};
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = object->Invoke(id, IID_NULL_VALUE(), 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
        for (VARIANT &value : args)
            VariantClear(&value);
        std::string json;
        if (FAILED(hr)) {
            json = "{\"error\":\"call failed\"}";
        } else if (result.vt == VT_BSTR) {
            json = "{\"value\":\"";
            EdgeWebBrowser_EscapeScriptString(
                StrW_ToUtf8(std::u16string_view(result.bstrVal != nullptr ? result.bstrVal : u"",
                                                SysStringLen(result.bstrVal))),
                &json);
            json += "\"}";
        } else if (result.vt == VT_BOOL) {
            json = result.boolVal != VARIANT_FALSE ? "{\"value\":true}" : "{\"value\":false}";
        } else {
            json = "{\"value\":null}";
        }
        VariantClear(&result);
        return JsonAnswer(200, "OK", json);
    }

    static constexpr DISPID DISPID_UNKNOWN_VALUE = -1;
    static const IID &IID_NULL_VALUE() {
        static const IID none = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
        return none;
    }

    static void OnScriptDone(GObject *source, GAsyncResult *result, gpointer data) {
        ICoreWebView2ExecuteScriptCompletedHandler *handler = static_cast<ICoreWebView2ExecuteScriptCompletedHandler *>(data);
        GError *error = nullptr;
        JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (handler != nullptr) {
            if (value != nullptr) {
                char *json = jsc_value_to_json(value, 0);
                handler->Invoke(S_OK, json != nullptr ? json : "null");
                g_free(json);
            } else {
                handler->Invoke(E_FAIL, "null");
            }
            handler->Release();
        }
        if (value != nullptr)
            g_object_unref(value);
        if (error != nullptr)
            g_error_free(error);
    }

    // A navigation of the page, told when the new document takes the view's top frame. Only loads of the top
    // frame are told, so a frame of the page loading its own document leaves the page's objects and origin alone,
    // as do moves within the same document; and a load that never replaces the page (a download, a failure before
    // an answer) changes nothing. The address is final here (after redirects): the one the engine tells when the
    // load starts is still the old page's for a load the page starts itself. The engine tells this before the new
    // document runs a script, and the document's requests to the skin's scheme come after it, so what the handlers
    // add is there for its first call.
    static void OnLoadChanged(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_COMMITTED)
            return;
        View *self = static_cast<View *>(data);
        const char *uri = webkit_web_view_get_uri(view);
        self->page_ = uri != nullptr ? uri : "";
        NavigationArgs *args = new NavigationArgs(self->page_);
        self->AddRef();
        self->RaiseNavigationStarting(args);
        args->Release();
        self->Release();
    }

    static GtkWidget *OnCreate(WebKitWebView *view, WebKitNavigationAction *action, gpointer data) {
        View *self = static_cast<View *>(data);
        WebKitURIRequest *request = webkit_navigation_action_get_request(action);
        NewWindowArgs *args = new NewWindowArgs(webkit_uri_request_get_uri(request));
        WebKitWebView *previous = gRelatedView;
        gRelatedView = view;
        self->RaiseNewWindowRequested(args);
        gRelatedView = previous;
        GtkWidget *made = args->newWindow != nullptr ? GTK_WIDGET(args->newWindow->Widget()) : nullptr;
        args->Release();
        return made;
    }

    static gboolean OnContextMenu(WebKitWebView *, WebKitContextMenu *, GdkEvent *, WebKitHitTestResult *,
                                  gpointer data) {
        View *self = static_cast<View *>(data);
        if (self->contextMenus_.items.empty())
            return FALSE;
        ContextMenuArgs *args = new ContextMenuArgs();
        self->RaiseContextMenuRequested(args);
        const bool handled = args->handled;
        args->Release();
        return handled ? TRUE : FALSE;
    }

    // A view opened by a page shows once the engine knows the size the page asked for: the window takes it (the
    // new-window request cannot carry it here, as the engine makes it known only now).
    static void OnReadyToShow(WebKitWebView *view, gpointer data) {
        View *self = static_cast<View *>(data);
        GdkRectangle geometry{};
        webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
        if (!self->window_ || geometry.width <= 0 || geometry.height <= 0)
            return;
        // The page asked for the size of its content: the frame comes on top.
        RECT outer{}, inner{};
        GetWindowRect(self->window_, &outer);
        GetClientRect(self->window_, &inner);
        const int frameWidth = (outer.right - outer.left) - (inner.right - inner.left);
        const int frameHeight = (outer.bottom - outer.top) - (inner.bottom - inner.top);
        SetWindowPos(self->window_, nullptr, 0, 0, geometry.width + frameWidth, geometry.height + frameHeight,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }

    // With the default dialogs off no engine dialog opens: the handlers answer, or the page gets the refusal.
    static gboolean OnScriptDialog(WebKitWebView *view, WebKitScriptDialog *dialog, gpointer data) {
        if (g_object_get_data(G_OBJECT(view), kOwnDialogsKey) == nullptr)
            return FALSE;
        View *self = static_cast<View *>(data);
        ScriptDialogArgs *args = new ScriptDialogArgs(view, dialog, self->page_);
        self->AddRef();
        self->RaiseScriptDialogOpening(args);
        args->Answer();
        args->Release();
        self->Release();
        return TRUE;
    }

    static void OnProcessTerminated(WebKitWebView *, WebKitWebProcessTerminationReason reason, gpointer data) {
        View *self = static_cast<View *>(data);
        self->silent_ = false;
        ProcessFailedArgs *args = new ProcessFailedArgs(reason);
        self->AddRef();
        self->RaiseProcessFailed(args);
        args->Release();
        self->Release();
    }

    // Tells the skin window whether the page answers, with the page's address: the last document that took the view
    // (the view's own address may already be that of a load the page has not answered).
    void TellResponsive(bool responsive) {
        if (!window_)
            return;
        auto *window = static_cast<SkinWindow *>(GetPropA(window_, "SkinWindowHandle"));
        if (window == nullptr)
            return;
        const char *uri = webkit_web_view_get_uri(view_);
        const std::string page = !page_.empty() ? page_ : uri != nullptr ? uri : "";
        SkinWindow_OnPageResponsive(window, responsive, page.c_str());
    }

    // The engine says so itself only once it waited for an answer (an input event, a load) for some seconds.
    static void OnResponsiveChanged(WebKitWebView *view, GParamSpec *, gpointer data) {
        static_cast<View *>(data)->TellResponsive(webkit_web_view_get_is_web_process_responsive(view) != FALSE);
    }

    // A page is asked a trivial question every kPingSeconds, in a script world of its own: one that has not answered
    // for kSilentSeconds (a script that never returns, a stopped process) does not answer, and answers again with its
    // next answer. A process that ended answers with an error: its end is told by itself.
    static gboolean OnPing(gpointer data) {
        View *self = static_cast<View *>(data);
        const gint64 now = g_get_monotonic_time();
        if (self->pingSent_ == 0) {
            if (self->page_.empty())
                return G_SOURCE_CONTINUE;
            self->pingSent_ = now;
            webkit_web_view_evaluate_javascript(self->view_, "0", -1, kPingWorld, nullptr, self->pingCancel_,
                                                OnPingAnswer, self);
        } else if (!self->silent_ && now - self->pingSent_ >= kSilentSeconds * G_USEC_PER_SEC) {
            self->silent_ = true;
            self->TellResponsive(false);
        }
        return G_SOURCE_CONTINUE;
    }

    static void OnPingAnswer(GObject *source, GAsyncResult *result, gpointer data) {
        GError *error = nullptr;
        JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr)
            g_object_unref(value);
        // A cancelled question belongs to a view that is gone.
        const bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        const bool answered = error == nullptr;
        if (error != nullptr)
            g_error_free(error);
        if (cancelled)
            return;
        View *self = static_cast<View *>(data);
        self->pingSent_ = 0;
        if (answered && self->silent_) {
            self->silent_ = false;
            self->TellResponsive(true);
        }
    }

    static void OnClose(WebKitWebView *, gpointer data) {
        View *self = static_cast<View *>(data);
        self->closes_.Raise(static_cast<ICoreWebView2 *>(self), static_cast<IUnknown *>(nullptr));
    }

    WebKitWebView *view_;
    HWND window_{};
    std::string page_; // the address of the document that took the view last
    guint pingSource_ = 0;
    GCancellable *pingCancel_ = nullptr;
    gint64 pingSent_ = 0; // when the question not yet answered was asked (monotonic microseconds); 0: none
    bool silent_ = false; // the window was told the page does not answer
    int scripts_ = 0;
    std::map<std::string, IDispatch *> hostObjects_;
    std::vector<std::string> filters_;
};

HRESULT NewWindowArgs::put_NewWindow(ICoreWebView2 *view) {
    newWindow = static_cast<View *>(view);
    return S_OK;
}

// ---- Windowless views ----

// A view drawn off the screen for a skin window that shows the frames itself (global configuration
// "edge.offscreenRender"): the view lives in a window of its own that the desktop never shows, draws on a transparent
// background (so what the page leaves transparent stays so), and every frame it draws goes to the skin window's paint
// receiver, which shows it with per-pixel alpha. The pointer, key and focus events of the skin window go on to the
// view. Views opened by a page (popups) keep windows of their own.
class Offscreen {
public:
    static bool Wanted(HWND parent) {
        return WorkflowApp_GetConfigBool("edge.offscreenRender").value_or(false) &&
               GetPropA(parent, "SkinWindowHandle") != nullptr;
    }

    // Null when the skin window has no window on the desktop.
    static Offscreen *Make(HWND parent, WebKitWebView *view) {
        UIDriver *driver = UIDriver_Get();
        GtkWidget *shown = driver != nullptr ? static_cast<GtkWidget *>(driver->NativeWindow(parent)) : nullptr;
        GtkWidget *area = shown != nullptr ? gtk_bin_get_child(GTK_BIN(shown)) : nullptr;
        if (area == nullptr)
            return nullptr;
        return new Offscreen(parent, view, shown, area);
    }

    ~Offscreen() {
        g_signal_handlers_disconnect_by_data(shown_, this);
        g_signal_handlers_disconnect_by_data(area_, this);
        g_signal_handlers_disconnect_by_data(window_, this);
        g_object_unref(area_);
        g_object_unref(shown_);
        if (GtkWidget *parent = gtk_widget_get_parent(GTK_WIDGET(view_)))
            gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(view_));
        g_object_unref(view_);
        gtk_widget_destroy(window_);
        if (frame_ != nullptr)
            cairo_surface_destroy(frame_);
    }

    // The client size of the skin window in pixels.
    void Resize(int width, int height) {
        const int scale = std::max(1, gtk_widget_get_scale_factor(shown_));
        width = std::max(1, width / scale);
        height = std::max(1, height / scale);
        gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
        gtk_window_resize(GTK_WINDOW(window_), width, height);
    }

private:
    Offscreen(HWND parent, WebKitWebView *view, GtkWidget *shown, GtkWidget *area)
        : parent_(parent), view_(view), shown_(shown), area_(area) {
        g_object_ref(view_);
        g_object_ref(shown_);
        g_object_ref(area_);
        window_ = gtk_offscreen_window_new();
        // The frames keep their alpha only on a visual that has one.
        if (GdkVisual *rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_)))
            gtk_widget_set_visual(window_, rgba);
        gtk_widget_set_app_paintable(window_, TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
        // The view draws into the window's own surface, which is what is read back.
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        RECT client{};
        GetClientRect(parent_, &client);
        Resize(client.right - client.left, client.bottom - client.top);
        g_signal_connect(window_, "damage-event", G_CALLBACK(OnDamage), this);
        // The skin window's handlers take the pointer's events for its window messages; "event" comes before them.
        g_signal_connect(area_, "event", G_CALLBACK(OnPointer), this);
        g_signal_connect(shown_, "event", G_CALLBACK(OnKeyOrFocus), this);
        gtk_widget_show_all(window_);
        gtk_widget_grab_focus(GTK_WIDGET(view_));
    }

    static gboolean OnDamage(GtkWidget *, GdkEvent *, gpointer data) {
        static_cast<Offscreen *>(data)->SendFrame();
        return FALSE;
    }

    static gboolean OnPointer(GtkWidget *, GdkEvent *event, gpointer data) {
        switch (event->type) {
        case GDK_BUTTON_PRESS:
        case GDK_2BUTTON_PRESS:
        case GDK_3BUTTON_PRESS:
        case GDK_BUTTON_RELEASE:
        case GDK_MOTION_NOTIFY:
        case GDK_SCROLL:
        case GDK_ENTER_NOTIFY:
        case GDK_LEAVE_NOTIFY:
            static_cast<Offscreen *>(data)->Forward(event);
            break;
        default:
            break;
        }
        return FALSE;
    }

    // Keys reach the skin's top-level window; its focus decides the view's (and the page's) focus. The focus goes to
    // the view itself: the unseen window would ask the display about itself, and the display knows no such window.
    static gboolean OnKeyOrFocus(GtkWidget *, GdkEvent *event, gpointer data) {
        auto *self = static_cast<Offscreen *>(data);
        if (event->type == GDK_KEY_PRESS || event->type == GDK_KEY_RELEASE) {
            self->Forward(event);
        } else if (event->type == GDK_FOCUS_CHANGE) {
            GdkEvent *focus = Retarget(event, gtk_widget_get_window(GTK_WIDGET(self->view_)));
            if (focus != nullptr) {
                gtk_widget_send_focus_change(GTK_WIDGET(self->view_), focus);
                gdk_event_free(focus);
            }
        }
        return FALSE;
    }

    // A copy of the event for the window given; null while it has none.
    static GdkEvent *Retarget(GdkEvent *event, GdkWindow *target) {
        if (target == nullptr)
            return nullptr;
        GdkEvent *copy = gdk_event_copy(event);
        if (copy->any.window != nullptr)
            g_object_unref(copy->any.window);
        copy->any.window = GDK_WINDOW(g_object_ref(target));
        return copy;
    }

    // The view lies at the origin of its window, as the client area does in the skin window: the event's coordinates
    // hold for it unchanged.
    void Forward(GdkEvent *event) {
        GdkEvent *copy = Retarget(event, gtk_widget_get_window(GTK_WIDGET(view_)));
        if (copy == nullptr)
            return;
        gtk_widget_event(GTK_WIDGET(view_), copy);
        gdk_event_free(copy);
    }

    // Reads the window's surface back as one frame: premultiplied BGRA rows, as cairo keeps ARGB32 on this machine.
    void SendFrame() {
        cairo_surface_t *surface = gtk_offscreen_window_get_surface(GTK_OFFSCREEN_WINDOW(window_));
        const int width = gtk_widget_get_allocated_width(window_), height = gtk_widget_get_allocated_height(window_);
        if (surface == nullptr || width <= 0 || height <= 0)
            return;
        if (frame_ == nullptr || cairo_image_surface_get_width(frame_) != width ||
            cairo_image_surface_get_height(frame_) != height) {
            if (frame_ != nullptr)
                cairo_surface_destroy(frame_);
            frame_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        }
        cairo_t *cr = cairo_create(frame_);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr, surface, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        cairo_surface_flush(frame_);
        // ARGB32 rows are 4 x width bytes: the receiver's layout, with nothing between rows.
        if (cairo_image_surface_get_stride(frame_) != width * 4)
            return;
        if (auto *window = static_cast<SkinWindow *>(GetPropA(parent_, "SkinWindowHandle")))
            SkinWindow_OnPaint(window, cairo_image_surface_get_data(frame_), static_cast<size_t>(width) * height * 4,
                               width, height);
    }

    HWND parent_;
    WebKitWebView *view_;
    GtkWidget *shown_, *area_; // the skin window's top-level widget and its client area
    GtkWidget *window_ = nullptr;
    cairo_surface_t *frame_ = nullptr;
};

class Controller : public Ref<ICoreWebView2Controller> {
public:
    Controller(View *view, Offscreen *offscreen) : view_(view), offscreen_(offscreen) {}
    HRESULT get_CoreWebView2(ICoreWebView2 **view) override {
        if (view_ == nullptr)
            return E_FAIL;
        view_->AddRef();
        *view = view_;
        return S_OK;
    }
    HRESULT get_Bounds(RECT *bounds) override {
        *bounds = bounds_;
        return S_OK;
    }
    HRESULT put_Bounds(RECT bounds) override {
        // A view in a window fills it; the bounds are kept for the caller.
        bounds_ = bounds;
        if (offscreen_ != nullptr)
            offscreen_->Resize(bounds.right - bounds.left, bounds.bottom - bounds.top);
        return S_OK;
    }
    HRESULT put_IsVisible(BOOL visible) override {
        if (view_ != nullptr)
            gtk_widget_set_visible(GTK_WIDGET(view_->Widget()), visible != FALSE);
        return S_OK;
    }
    HRESULT Close() override {
        delete offscreen_;
        offscreen_ = nullptr;
        if (view_ != nullptr) {
            view_->Detach();
            GtkWidget *widget = GTK_WIDGET(view_->Widget());
            if (GtkWidget *parent = gtk_widget_get_parent(widget))
                gtk_container_remove(GTK_CONTAINER(parent), widget);
            view_->Release();
            view_ = nullptr;
        }
        return S_OK;
    }

private:
    ~Controller() override { Close(); }
    View *view_;
    Offscreen *offscreen_;
    RECT bounds_{};
};

// Puts the view over the window's client area.
bool Place(HWND parent, WebKitWebView *view) {
    UIDriver *driver = UIDriver_Get();
    GtkWidget *window = driver != nullptr ? static_cast<GtkWidget *>(driver->NativeWindow(parent)) : nullptr;
    if (window == nullptr)
        return false;
    GtkWidget *child = gtk_bin_get_child(GTK_BIN(window));
    GtkWidget *overlay = child;
    if (child == nullptr || !GTK_IS_OVERLAY(child)) {
        overlay = gtk_overlay_new();
        if (child != nullptr) {
            g_object_ref(child);
            gtk_container_remove(GTK_CONTAINER(window), child);
            gtk_container_add(GTK_CONTAINER(overlay), child);
            g_object_unref(child);
        }
        gtk_container_add(GTK_CONTAINER(window), overlay);
    }
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), GTK_WIDGET(view));
    gtk_widget_set_halign(GTK_WIDGET(view), GTK_ALIGN_FILL);
    gtk_widget_set_valign(GTK_WIDGET(view), GTK_ALIGN_FILL);
    gtk_widget_show_all(overlay);
    return true;
}

void OnSchemeRequest(WebKitURISchemeRequest *request, gpointer) {
    WebKitWebView *widget = webkit_uri_scheme_request_get_web_view(request);
    View *view = widget != nullptr ? static_cast<View *>(g_object_get_data(G_OBJECT(widget), kViewKey)) : nullptr;
    if (view == nullptr) {
        GError *error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "No view");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    view->AddRef();
    view->Answer(request);
    view->Release();
}

class Environment : public Ref<ICoreWebView2Environment> {
public:
    HRESULT CreateCoreWebView2Controller(HWND parent,
                                         ICoreWebView2CreateCoreWebView2ControllerCompletedHandler *handler) override {
        if (handler == nullptr)
            return E_INVALIDARG;
        WebKitWebView *widget =
            gRelatedView != nullptr
                ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", gRelatedView, nullptr))
                : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", gContext, nullptr));
        View *view = new View(widget);
        view->SetWindow(parent);
        Offscreen *offscreen = nullptr;
        if (Offscreen::Wanted(parent) ? (offscreen = Offscreen::Make(parent, widget)) == nullptr
                                      : !Place(parent, widget)) {
            view->Release();
            handler->Invoke(E_FAIL, nullptr);
            return S_OK;
        }
        Controller *controller = new Controller(view, offscreen);
        handler->Invoke(S_OK, controller);
        controller->Release();
        return S_OK;
    }
    HRESULT CreateWebResourceResponse(IStream *content, int32_t status, const char *reason, const char *headers,
                                      ICoreWebView2WebResourceResponse **response) override {
        Response *made = Response::Make(content, status, reason, headers);
        *response = made;
        return S_OK;
    }
};

// The display the toolkit could not open, as the environment names it; empty while none failed.
std::string gUnopenedDisplay;

class WebKitRuntime : public EdgeRuntime {
public:
    HRESULT GetAvailableBrowserVersionString(const char *, std::string *version) override {
        if (!gtk_init_check(nullptr, nullptr)) {
            const char *x11 = g_getenv("DISPLAY"), *wayland = g_getenv("WAYLAND_DISPLAY");
            gUnopenedDisplay = x11 != nullptr && *x11 != 0           ? x11
                               : wayland != nullptr && *wayland != 0 ? wayland
                                                                     : "";
            if (!gUnopenedDisplay.empty())
                LOG_ERROR("The display %s could not be opened", gUnopenedDisplay.c_str());
            return E_FAIL;
        }
        *version = std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
                   "." + std::to_string(webkit_get_micro_version());
        return S_OK;
    }
    HRESULT CreateEnvironmentWithOptions(const char *, const char *userDataFolder,
                                         ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler *handler) override {
        if (handler == nullptr)
            return E_INVALIDARG;
        if (gContext == nullptr) {
            CatchEngineErrors();
            const std::string folder = userDataFolder != nullptr ? userDataFolder : "";
            WebKitWebsiteDataManager *data =
                folder.empty() ? webkit_website_data_manager_new_ephemeral()
                               : webkit_website_data_manager_new("base-data-directory", (folder + "data").c_str(),
                                                                 "base-cache-directory", (folder + "cache").c_str(),
                                                                 nullptr);
            gContext = webkit_web_context_new_with_website_data_manager(data);
            g_object_unref(data);
            const char *scheme = SkinPlatform_ContentScheme();
            webkit_web_context_register_uri_scheme(gContext, scheme, OnSchemeRequest, nullptr, nullptr);
            WebKitSecurityManager *security = webkit_web_context_get_security_manager(gContext);
            webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
        }
        if (environment_ == nullptr)
            environment_ = new Environment();
        handler->Invoke(S_OK, environment_);
        return S_OK;
    }

private:
    Environment *environment_ = nullptr;
};

} // namespace

EdgeRuntime *EdgeLinux_GetRuntime() {
    static WebKitRuntime runtime;
    return &runtime;
}

void EdgeLinux_Install() {
    EdgeRuntime_Set(EdgeLinux_GetRuntime());
}

std::string EdgeLinux_GetUnopenedDisplay() {
    return gUnopenedDisplay;
}

void EdgeLinux_SetFatalHandler(EdgeLinuxFatalHandler handler) {
    gFatalHandler = handler;
}
