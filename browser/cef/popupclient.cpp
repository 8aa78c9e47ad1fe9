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

class CefPopupClient : public CefObject<CefPopupClient, true> {
public:
    CefInterface<cef_client_t> client{};
    CefInterface<cef_life_span_handler_t> lifeSpan{};
    CefInterface<cef_display_handler_t> display{};
    CefInterface<cef_request_handler_t> request{};
    CefInterface<cef_render_handler_t> render{};
    CefInterface<cef_resource_request_handler_t> resourceRequest{};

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

template <typename S, CefInterface<S> CefPopupClient::*Member> CefPopupClient *Of(S *self) {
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
    Bind<cef_client_t, &CefPopupClient::client>();
    Bind<cef_life_span_handler_t, &CefPopupClient::lifeSpan>();
    Bind<cef_display_handler_t, &CefPopupClient::display>();
    Bind<cef_request_handler_t, &CefPopupClient::request>();
    Bind<cef_render_handler_t, &CefPopupClient::render>();
    Bind<cef_resource_request_handler_t, &CefPopupClient::resourceRequest>();

    CefClientParts<CefPopupClient, OwnerOf>::Fill(this);

    auto &c = client.cef;
    c.get_context_menu_handler = [](cef_client_t *) -> cef_context_menu_handler_t * { return nullptr; };
    c.get_keyboard_handler = [](cef_client_t *) -> cef_keyboard_handler_t * { return nullptr; };
    c.get_load_handler = [](cef_client_t *) -> cef_load_handler_t * { return nullptr; };
    c.on_process_message_received = [](cef_client_t *, cef_browser_t *browser, cef_frame_t *frame, cef_process_id_t,
                                       cef_process_message_t *message) -> int {
        CefRef_Release(browser);
        CefRef_Release(frame);
        CefRef_Release(message);
        return 0;
    };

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

    auto &r = request.cef;
    // Popups never ask for credentials.
    r.get_auth_credentials = [](cef_request_handler_t *, cef_browser_t *browser, const cef_string_t *, int,
                                const cef_string_t *, int, const cef_string_t *, const cef_string_t *,
                                cef_auth_callback_t *callback) -> int {
        CefRef_Release(browser);
        CefRef_Release(callback);
        return 0;
    };
    r.on_certificate_error = [](cef_request_handler_t *, cef_browser_t *browser, cef_errorcode_t, const cef_string_t *,
                                cef_sslinfo_t *sslInfo, cef_callback_t *callback) -> int {
        CefRef_Release(browser);
        CefRef_Release(sslInfo);
        CefRef_Release(callback);
        return 0;
    };
    r.on_render_process_terminated = [](cef_request_handler_t *, cef_browser_t *browser, cef_termination_status_t) {
        CefRef_Release(browser);
    };

    auto &v = render.cef;
    v.get_view_rect = [](cef_render_handler_t *, cef_browser_t *browser, cef_rect_t *) { CefRef_Release(browser); };
    v.get_screen_point = [](cef_render_handler_t *, cef_browser_t *browser, int, int, int *, int *) -> int {
        CefRef_Release(browser);
        return 0;
    };
    v.on_popup_show = [](cef_render_handler_t *, cef_browser_t *browser, int) { CefRef_Release(browser); };
    v.on_popup_size = [](cef_render_handler_t *, cef_browser_t *browser, const cef_rect_t *) {
        CefRef_Release(browser);
    };
    v.on_paint = [](cef_render_handler_t *, cef_browser_t *browser, cef_paint_element_type_t, size_t,
                    const cef_rect_t *, const void *, int, int) { CefRef_Release(browser); };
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
