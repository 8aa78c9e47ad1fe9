// The parts every WebView2-shaped runtime implements alike (the WebKitGTK one and the scripted one of the tests): the
// view's event lists with their add/remove methods, web-resource responses and their headers, context-menu arguments.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "browser/edge/comref.h"
#include "browser/edge/edgeresponse.h"
#include "browser/edge/webview2.h"

// A view's handlers of its events; a runtime's view derives from it and raises the events with itself as sender.
class WebView2Events : public ComObject<ICoreWebView2> {
public:
    HRESULT add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler *h, EventRegistrationToken *t) override {
        return navigation_.Add(h, t);
    }
    HRESULT remove_NavigationStarting(EventRegistrationToken t) override { return navigation_.Remove(t); }
    HRESULT add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler *h,
                                     EventRegistrationToken *t) override {
        return resources_.Add(h, t);
    }
    HRESULT remove_WebResourceRequested(EventRegistrationToken t) override { return resources_.Remove(t); }
    HRESULT add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler *h, EventRegistrationToken *t) override {
        return newWindows_.Add(h, t);
    }
    HRESULT remove_NewWindowRequested(EventRegistrationToken t) override { return newWindows_.Remove(t); }
    HRESULT add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler *h,
                                     EventRegistrationToken *t) override {
        return closes_.Add(h, t);
    }
    HRESULT remove_WindowCloseRequested(EventRegistrationToken t) override { return closes_.Remove(t); }
    HRESULT add_ContextMenuRequested(ICoreWebView2ContextMenuRequestedEventHandler *h,
                                     EventRegistrationToken *t) override {
        return contextMenus_.Add(h, t);
    }
    HRESULT remove_ContextMenuRequested(EventRegistrationToken t) override { return contextMenus_.Remove(t); }
    HRESULT add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler *h,
                                    EventRegistrationToken *t) override {
        return scriptDialogs_.Add(h, t);
    }
    HRESULT remove_ScriptDialogOpening(EventRegistrationToken t) override { return scriptDialogs_.Remove(t); }
    HRESULT add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler *h, EventRegistrationToken *t) override {
        return processFailures_.Add(h, t);
    }
    HRESULT remove_ProcessFailed(EventRegistrationToken t) override { return processFailures_.Remove(t); }

    // Each calls the event's handlers in turn with this view as sender; a handler may remove itself meanwhile.
    void RaiseNavigationStarting(ICoreWebView2NavigationStartingEventArgs *args) { navigation_.Raise(Sender(), args); }
    void RaiseWebResourceRequested(ICoreWebView2WebResourceRequestedEventArgs *args) {
        resources_.Raise(Sender(), args);
    }
    void RaiseNewWindowRequested(ICoreWebView2NewWindowRequestedEventArgs *args) { newWindows_.Raise(Sender(), args); }
    void RaiseContextMenuRequested(ICoreWebView2ContextMenuRequestedEventArgs *args) {
        contextMenus_.Raise(Sender(), args);
    }
    void RaiseWindowCloseRequested() { closes_.Raise(Sender(), static_cast<IUnknown *>(nullptr)); }
    void RaiseScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventArgs *args) {
        scriptDialogs_.Raise(Sender(), args);
    }
    void RaiseProcessFailed(ICoreWebView2ProcessFailedEventArgs *args) { processFailures_.Raise(Sender(), args); }

protected:
    ~WebView2Events() override = default;

    ComHandlerList<ICoreWebView2NavigationStartingEventHandler> navigation_;
    ComHandlerList<ICoreWebView2WebResourceRequestedEventHandler> resources_;
    ComHandlerList<ICoreWebView2NewWindowRequestedEventHandler> newWindows_;
    ComHandlerList<ICoreWebView2WindowCloseRequestedEventHandler> closes_;
    ComHandlerList<ICoreWebView2ContextMenuRequestedEventHandler> contextMenus_;
    ComHandlerList<ICoreWebView2ScriptDialogOpeningEventHandler> scriptDialogs_;
    ComHandlerList<ICoreWebView2ProcessFailedEventHandler> processFailures_;

private:
    ICoreWebView2 *Sender() { return this; }
};

// A response's header lines in the order they were added.
class WebView2ResponseHeaders : public ComObject<ICoreWebView2HttpResponseHeaders> {
public:
    std::vector<std::pair<std::string, std::string>> list;
    HRESULT AppendHeader(const char *name, const char *value) override {
        list.emplace_back(name, value);
        return S_OK;
    }
    // The values of every header of that name (case kept), in order.
    std::vector<std::string> All(const std::string &name) const {
        std::vector<std::string> found;
        for (const auto &[key, value] : list)
            if (key == name)
                found.push_back(value);
        return found;
    }
};

// A web-resource response as the environment makes it: status, reason, headers and content, all open to the runtime.
class WebView2Response : public ComObject<ICoreWebView2WebResourceResponse> {
public:
    int32_t status = 200;
    std::string reason = "OK";
    WebView2ResponseHeaders *headers = new WebView2ResponseHeaders();
    IStream *content = nullptr;

    // The response CreateWebResourceResponse answers: header lines "Name: value" joined by CRLF (spaces after the
    // colon skipped, lines without one passed over); null texts count as empty.
    static WebView2Response *Make(IStream *content, int32_t status, const char *reason, const char *headers) {
        WebView2Response *made = new WebView2Response();
        made->put_Content(content);
        made->status = status;
        made->put_ReasonPhrase(reason);
        const std::string text = headers != nullptr ? headers : "";
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find("\r\n", start);
            if (end == std::string::npos)
                end = text.size();
            const std::string line = text.substr(start, end - start);
            if (const size_t colon = line.find(':'); colon != std::string::npos) {
                size_t value = colon + 1;
                while (value < line.size() && line[value] == ' ')
                    ++value;
                made->headers->list.emplace_back(line.substr(0, colon), line.substr(value));
            }
            start = end + 2;
        }
        return made;
    }

    HRESULT put_Content(IStream *value) override {
        if (value != nullptr)
            value->AddRef();
        if (content != nullptr)
            content->Release();
        content = value;
        return S_OK;
    }
    HRESULT get_Headers(ICoreWebView2HttpResponseHeaders **value) override {
        headers->AddRef();
        *value = headers;
        return S_OK;
    }
    HRESULT put_StatusCode(int32_t value) override {
        status = value;
        return S_OK;
    }
    HRESULT get_StatusCode(int32_t *value) override {
        *value = status;
        return S_OK;
    }
    HRESULT put_ReasonPhrase(const char *value) override {
        reason = value != nullptr ? value : "";
        return S_OK;
    }
    // The whole content (empty without one); it reads the stream.
    std::string Body() { return content != nullptr ? EdgeRequestBody_Read(content) : std::string(); }

protected:
    ~WebView2Response() override {
        headers->Release();
        if (content != nullptr)
            content->Release();
    }
};

// The arguments of a context-menu request: whether a handler took it.
class WebView2ContextMenuArgs : public ComObject<ICoreWebView2ContextMenuRequestedEventArgs> {
public:
    bool handled = false;
    HRESULT put_Handled(BOOL value) override {
        handled = value != FALSE;
        return S_OK;
    }
};
