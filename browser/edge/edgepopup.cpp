// Edge popups: a window of the program's own class with its own controller in the main view's environment, made for
// a page's new-window request, sized and placed as the page asked, closing itself when its page asks.
#include <string>

#include "browser/edge/edgeresponse.h"
#include "browser/edge/edgewebbrowser.h"
#include "core/dictionary.h"
#include "skin/skinapp.h"
#include "skin/ui/nativeui.h"
#include "workflow/workflowapp.h"

namespace {

// Runs a popup from the page's request to the end of its window. EdgePopup_Create takes a
// deferral, makes the window and asks for a controller; the Invoke for the created controller
// joins the new view to the waiting request and shows the window. After that PopupWndProc and the
// event handlers drive it, with the window's user data pointing at the record. DestroyWindow
// brings WM_DESTROY, which gives back the references and deletes the record, so a popup must not
// be touched after its window is destroyed.
constexpr uint32_t kResizableFrame = 4;

std::string &PopupClassName() {
    static std::string name;
    return name;
}

LRESULT PopupWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

bool RegisterPopupClass() {
    return NativeUI_RegisterUniqueWindowClass(&PopupClassName(), "_XJQEdgeWindow", PopupWndProc,
                                              "Unable to register Edge window class");
}

} // namespace

// One object handles the controller's completion and five view events; the argument types pick the
// overload of Invoke. As references are not counted, the view cannot keep the record alive, so
// WM_DESTROY must remove the registrations before deleting it.
struct EdgePopup : public ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                   public ICoreWebView2WindowCloseRequestedEventHandler,
                   public ICoreWebView2ContextMenuRequestedEventHandler,
                   public ICoreWebView2NavigationStartingEventHandler,
                   public ICoreWebView2WebResourceRequestedEventHandler,
                   public ICoreWebView2NewWindowRequestedEventHandler {
    EdgePopupList *owner = nullptr;
    ICoreWebView2NewWindowRequestedEventArgs *args = nullptr;
    // Keeps the page's request open while the controller is being made; null again after it has
    // been completed.
    ICoreWebView2Deferral *deferral = nullptr;
    ICoreWebView2Controller *controller = nullptr;
    ICoreWebView2 *view = nullptr;
    ICoreWebView2Environment *environment = nullptr;
    HWND window = nullptr;
    EventRegistrationToken closeToken{}, navigationToken{}, contextMenuToken{}, resourceToken{}, newWindowToken{};
    uint8_t showDeveloperTools = 0;

    // The window owns the record: references are not counted.
    HRESULT QueryInterface(const IID &, void **object) override {
        if (object != nullptr)
            *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    // Controller created.
    HRESULT Invoke(HRESULT result, ICoreWebView2Controller *created) override {
        // The owner was detached while the controller was being made. DestroyWindow runs
        // WM_DESTROY before it returns and so deletes this record; nothing but the return may
        // follow.
        if (owner == nullptr) {
            DestroyWindow(window);
            return S_OK;
        }
        ICoreWebView2 *createdView = nullptr;
        if (FAILED(result) || created == nullptr || FAILED(created->get_CoreWebView2(&createdView)) ||
            createdView == nullptr) {
            owner->RemovePopup(this);
            return S_OK;
        }
        // The controller is only lent to this call and needs a reference of our own, whereas
        // get_CoreWebView2 already returned one for the view.
        created->AddRef();
        controller = created;
        view = createdView;
        EdgeWebBrowser_ApplySettings(view, this, &contextMenuToken);
        // The handlers go in before the deferral completes, because the page's first navigation
        // follows that and opening the developer tools depends on seeing it.
        view->add_WindowCloseRequested(this, &closeToken);
        view->add_NavigationStarting(this, &navigationToken);
        view->add_WebResourceRequested(this, &resourceToken);
        view->add_NewWindowRequested(this, &newWindowToken);
        // The view has to be set before Complete, since completing the deferral ends the request
        // with whatever window it then has.
        args->put_NewWindow(view);
        if (deferral != nullptr) {
            deferral->Complete();
            deferral->Release();
            deferral = nullptr;
        }
        view->AddWebResourceRequestedFilter((SkinApp_GetContentUrl() + "*").c_str(),
                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        controller->put_IsVisible(TRUE);
        ShowWindow(window, SW_SHOW);
        return S_OK;
    }
    // Window close requested.
    HRESULT Invoke(ICoreWebView2 *, IUnknown *) override {
        // Posting lets this event call return first; destroying the window here would delete the
        // record while the view is still calling it.
        PostMessageW(window, WM_CLOSE, 0, 0);
        return S_OK;
    }
    // Context menu: none.
    HRESULT Invoke(ICoreWebView2 *, ICoreWebView2ContextMenuRequestedEventArgs *event) override {
        event->put_Handled(TRUE);
        return S_OK;
    }
    // Navigation starting: developer tools once, at the first navigation.
    HRESULT Invoke(ICoreWebView2 *, ICoreWebView2NavigationStartingEventArgs *) override {
        if (showDeveloperTools != 0) {
            showDeveloperTools = 0;
            view->OpenDevToolsWindow();
        }
        return S_OK;
    }
    // Skin files only: popups do not reach script objects.
    HRESULT Invoke(ICoreWebView2 *, ICoreWebView2WebResourceRequestedEventArgs *event) override {
        ICoreWebView2WebResourceRequest *request = nullptr;
        if (FAILED(event->get_Request(&request)) || request == nullptr)
            return S_OK;
        std::string uri;
        request->get_Uri(&uri);
        if (SkinApp_IsContentUrl(uri.c_str())) {
            if (ICoreWebView2WebResourceResponse *response = EdgeSkinResource_Respond(environment, uri.c_str(), request)) {
                event->put_Response(response);
                response->Release();
            }
        }
        request->Release();
        return S_OK;
    }
    HRESULT Invoke(ICoreWebView2 *, ICoreWebView2NewWindowRequestedEventArgs *event) override {
        if (owner != nullptr)
            owner->AddPopup(event);
        return S_OK;
    }

    // WM_CLOSE runs this and the WM_DESTROY that follows runs it again; the null makes the second
    // time do nothing.
    void CloseController() {
        if (controller != nullptr) {
            controller->Close();
            controller->Release();
            controller = nullptr;
        }
    }
};

namespace {

LRESULT PopupWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    EdgePopup *popup = reinterpret_cast<EdgePopup *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Null until EdgePopup_Create has stored the record, and again after WM_DESTROY has cleared
    // it; messages in those stretches get the default handling.
    if (popup == nullptr)
        return DefWindowProcW(hwnd, message, wParam, lParam);
    switch (message) {
    case WM_SIZE:
        // Minimizing is left out, so the view keeps its bounds. lParam carries the width in its
        // low word and the height in its high word: 0x02580320 gives 800 by 600. A size that comes
        // before the controller is passed over.
        if ((wParam == SIZE_RESTORED || wParam == SIZE_MAXIMIZED) && popup->controller != nullptr)
            popup->controller->put_Bounds(RECT{0, 0, LOWORD(static_cast<uintptr_t>(lParam)),
                                               HIWORD(static_cast<uintptr_t>(lParam))});
        break;
    case WM_CLOSE:
        popup->CloseController();
        if (popup->owner != nullptr) {
            popup->owner->RemovePopup(popup); // destroys the window
            return 0;
        }
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        popup->CloseController();
        if (popup->view != nullptr) {
            popup->view->remove_WindowCloseRequested(popup->closeToken);
            popup->view->remove_NavigationStarting(popup->navigationToken);
            popup->view->remove_ContextMenuRequested(popup->contextMenuToken);
            popup->view->remove_WebResourceRequested(popup->resourceToken);
            popup->view->remove_NewWindowRequested(popup->newWindowToken);
            popup->view->Release();
        }
        // Cleared before the delete because WM_NCDESTROY still follows and must not find the old
        // record.
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        if (popup->environment != nullptr)
            popup->environment->Release();
        if (popup->deferral != nullptr)
            popup->deferral->Release();
        if (popup->args != nullptr)
            popup->args->Release();
        delete popup;
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

} // namespace

EdgePopup *EdgePopup_Create(EdgePopupList *owner, Dictionary *config, ICoreWebView2Environment *environment,
                            ICoreWebView2NewWindowRequestedEventArgs *args) {
    // Set before anything can fail, so that the engine opens no window of its own even when null
    // is returned.
    args->put_Handled(TRUE);
    if (environment == nullptr || !RegisterPopupClass())
        return nullptr;
    EdgePopup *popup = new EdgePopup();
    if (FAILED(args->GetDeferral(&popup->deferral)) || popup->deferral == nullptr) {
        delete popup;
        return nullptr;
    }
    popup->owner = owner;
    args->AddRef();
    popup->args = args;
    environment->AddRef();
    popup->environment = environment;
    popup->showDeveloperTools = WorkflowApp_GetConfigBool("showDeveloperTools").value_or(false) ? 1 : 0;
    uint32_t width = 0, height = 0, left = 0, top = 0;
    ICoreWebView2WindowFeatures *features = nullptr;
    if (SUCCEEDED(args->get_WindowFeatures(&features)) && features != nullptr) {
        BOOL hasSize = FALSE, hasPosition = FALSE;
        features->get_HasSize(&hasSize);
        features->get_HasPosition(&hasPosition);
        if (hasSize) {
            features->get_Width(&width);
            features->get_Height(&height);
        }
        if (hasPosition) {
            features->get_Left(&left);
            features->get_Top(&top);
        }
        features->Release();
    }
    const char *frameName = nullptr;
    const uint32_t frame = config != nullptr && Dictionary_GetStringByKey(config, "popupFrame", &frameName)
                               ? NativeUI_FrameStyleFromName(frameName)
                               : kResizableFrame;
    std::string uri;
    args->get_Uri(&uri);
    HWND window = nullptr;
    if (!NativeUI_CreateWindow(&window, popup, uri.c_str(), PopupClassName().c_str(), frame,
                               static_cast<int32_t>(width), static_cast<int32_t>(height), true) ||
        window == nullptr) {
        // Without a window there will be no WM_DESTROY, so the references taken above are given
        // back by hand.
        popup->deferral->Release();
        popup->args->Release();
        popup->environment->Release();
        delete popup;
        return nullptr;
    }
    popup->window = window;
    // From here on the window owns the record, and destroying the window is the whole cleanup.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(popup));
    // Zero is also the value of a position not asked for, so the window moves only when both are
    // non-zero: left 200 and top 100 move it, left 200 and top 0 do not.
    if (left != 0 && top != 0)
        SetWindowPos(window, nullptr, static_cast<int>(left), static_cast<int>(top), 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (FAILED(environment->CreateCoreWebView2Controller(window, popup))) {
        popup->owner = nullptr;
        DestroyWindow(window);
        return nullptr;
    }
    return popup;
}

// WM_DESTROY deletes the record before this returns, so the caller's pointer is dead afterwards.
// DestroyWindow works only on the thread that created the window.
void EdgePopup_Destroy(EdgePopup *popup) {
    if (popup != nullptr && popup->window != nullptr)
        DestroyWindow(popup->window);
}

// For an owner that goes away first: the popup lives on and destroys itself on WM_CLOSE, or as
// soon as its controller arrives if that is still pending.
void EdgePopup_Detach(EdgePopup *popup) {
    if (popup != nullptr)
        popup->owner = nullptr;
}

HWND EdgePopup_GetWindow(EdgePopup *popup) {
    return popup != nullptr ? popup->window : nullptr;
}
