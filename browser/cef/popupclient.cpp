// The engine client of a popup window that a skin page opened. It never asks for credentials, keeps the owner's
// title rather than the page's, and tells the owner when it opens and closes so that the owner's close sequence can
// wait for it.
#include "browser/cef/popupclient.h"

#include "browser/cef/cefclientparts.h"
#include "browser/cef/cefruntime.h"
#include "browser/cef/clienthandler.h"
#include "core/check.h"
#include "skin/skinwindow.h"
#include "skin/ui/nativeui.h"

#include <string>

namespace {

class CefPopupClient : public CefObject<CefPopupClient, true>, public CefClientInterfaces {
public:
    cef_popup_features_t features{};
    ClientHandler *owner = nullptr; // one reference until the popup closes
    int32_t flag = 1;

    CefPopupClient(ClientHandler *ownerHandler, const cef_popup_features_t &requested);
    ~CefPopupClient() { DropOwner(); }
    void Place(cef_browser_t *browser);
    void UpdateTitle(cef_browser_t *browser);
    void DropOwner() {
        ClientHandler *held = owner;
        owner = nullptr;
        ClientHandler_Release(held);
    }
};

template <typename S, auto Member> CefPopupClient *Of(S *self) {
    return CefPopupClient::From<S, Member>(self);
}

ClientHandler *OwnerOf(CefPopupClient *popup) {
    return popup->owner;
}

HWND WindowOf(cef_browser_t *browser) {
    CefHeld<cef_browser_host_t> host(browser->get_host(browser));
    return CefHost_Window(host.get());
}

CefPopupClient::CefPopupClient(ClientHandler *ownerHandler, const cef_popup_features_t &requested)
    : features(requested), owner(ownerHandler) {
    ClientHandler_AddRef(owner);
    // Context menu, keys, loading, process messages, credentials, certificate errors and painting keep the quiet
    // defaults: a popup has none of the page's own.
    CefClientParts<CefPopupClient, OwnerOf>::Fill(this);

    auto &l = lifeSpan.cef;
    l.on_after_created = [](cef_life_span_handler_t *self, cef_browser_t *browser) {
        CefHeld<cef_browser_t> held(browser);
        Of<cef_life_span_handler_t, &CefPopupClient::lifeSpan>(self)->Place(browser);
    };
    l.on_before_close = [](cef_life_span_handler_t *self, cef_browser_t *browser) {
        CefHeld<cef_browser_t> held(browser);
        CefPopupClient *popup = Of<cef_life_span_handler_t, &CefPopupClient::lifeSpan>(self);
        if (popup->owner == nullptr)
            return;
        ClientHandler_RemovePopup(popup->owner, browser);
        popup->DropOwner();
    };

    // The popup window keeps the owner's title whatever the page calls itself.
    display.cef.on_title_change = [](cef_display_handler_t *self, cef_browser_t *browser, const cef_string_t *) {
        CefHeld<cef_browser_t> held(browser);
        Of<cef_display_handler_t, &CefPopupClient::display>(self)->UpdateTitle(browser);
    };
}

// The popup's window: the owner's title, registered with the owner (which gives it the icon), the requested size
// in pixels (else the current one) made into a window size, the requested position (else the current one), and the
// owner's popup frame.
void CefPopupClient::Place(cef_browser_t *browser) {
    UpdateTitle(browser);
    SkinWindow *skin = nullptr;
    if (owner != nullptr) {
        ClientHandler_AddPopup(owner, browser);
        skin = ClientHandler_GetSkinWindow(owner);
    }
    const HWND window = WindowOf(browser);
    if (!window)
        return;
    int32_t currentWidth = 0, currentHeight = 0, width = 0, height = 0;
    NativeUI_GetClientSize(window, &currentWidth, &currentHeight);
    CefPopupClient_ClientSize(features, owner != nullptr ? ClientHandler_GetDeviceScale(owner) : 1.0, currentWidth,
                              currentHeight, &width, &height);
    NativeUI_AdjustWindowRect(window, nullptr, nullptr, &width, &height);
    const int32_t left = features.xSet ? features.x : NativeUI_GetWindowLeft(window);
    const int32_t top = features.ySet ? features.y : NativeUI_GetWindowTop(window);
    SetWindowPos(window, HWND(), left, top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    SetWindowPos(window, HWND(), 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    if (skin != nullptr)
        NativeUI_SetFrameStyle(window, NativeUI_FrameStyleFromName(SkinWindow_GetPopupFrame(skin)));
}

void CefPopupClient::UpdateTitle(cef_browser_t *browser) {
    const HWND window = WindowOf(browser);
    if (!window)
        return;
    SkinWindow *skin = owner != nullptr ? ClientHandler_GetSkinWindow(owner) : nullptr;
    NativeUI_SetWindowText(window, skin != nullptr ? NativeUI_GetWindowText(SkinWindow_GetHwnd(skin)).c_str() : "");
}

} // namespace

cef_client_t *CefPopupClient_Create(ClientHandler *owner, const cef_popup_features_t *features) {
    CHECK_POINTER(owner);
    CHECK_POINTER(features);
    CefPopupClient *popup = new CefPopupClient(owner, *features);
    return &popup->client.cef;
}

void CefPopupClient_ClientSize(const cef_popup_features_t &features, double deviceScale, int32_t currentWidth,
                               int32_t currentHeight, int32_t *width, int32_t *height) {
    CHECK_POINTER(width);
    CHECK_POINTER(height);
    *width = features.widthSet ? static_cast<int32_t>(features.width * deviceScale) : currentWidth;
    *height = features.heightSet ? static_cast<int32_t>(features.height * deviceScale) : currentHeight;
}
