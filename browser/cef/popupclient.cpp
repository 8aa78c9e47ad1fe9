// The engine client of a popup window that a skin page opened. It never asks for credentials, keeps the owner's
// title rather than the page's, and tells the owner when it opens and closes so that the owner's close sequence can
// wait for it.
#include "browser/cef/popupclient.h"

#include "browser/cef/cefquiet.h"
#include "browser/cef/cefruntime.h"
#include "browser/cef/clienthandler.h"
#include "core/check.h"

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
    void DropOwner() {
        ClientHandler *held = owner;
        owner = nullptr;
        ClientHandler_Release(held);
    }
};

template <typename S, CefInterface<S> CefPopupClient::*Member> CefPopupClient *Of(S *self) {
    return CefPopupClient::From<S, Member>(self);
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

    auto &c = client.cef;
    c.get_context_menu_handler = [](cef_client_t *) -> cef_context_menu_handler_t * { return nullptr; };
    c.get_display_handler = [](cef_client_t *self) {
        return Of<cef_client_t, &CefPopupClient::client>(self)
            ->Share<cef_display_handler_t, &CefPopupClient::display>();
    };
    c.get_jsdialog_handler = [](cef_client_t *) -> cef_jsdialog_handler_t * { return nullptr; };
    c.get_keyboard_handler = [](cef_client_t *) -> cef_keyboard_handler_t * { return nullptr; };
    c.get_life_span_handler = [](cef_client_t *self) {
        return Of<cef_client_t, &CefPopupClient::client>(self)
            ->Share<cef_life_span_handler_t, &CefPopupClient::lifeSpan>();
    };
    c.get_load_handler = [](cef_client_t *) -> cef_load_handler_t * { return nullptr; };
    c.get_render_handler = [](cef_client_t *self) {
        return Of<cef_client_t, &CefPopupClient::client>(self)->Share<cef_render_handler_t, &CefPopupClient::render>();
    };
    c.get_request_handler = [](cef_client_t *self) {
        return Of<cef_client_t, &CefPopupClient::client>(self)
            ->Share<cef_request_handler_t, &CefPopupClient::request>();
    };
    c.on_process_message_received = [](cef_client_t *, cef_browser_t *browser, cef_frame_t *frame, cef_process_id_t,
                                       cef_process_message_t *message) -> int {
        CefRef_Release(browser);
        CefRef_Release(frame);
        CefRef_Release(message);
        return 0;
    };

    auto &l = lifeSpan.cef;
    l.on_before_popup = [](cef_life_span_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                           const cef_string_t *targetUrl, const cef_string_t *, cef_window_open_disposition_t, int,
                           const cef_popup_features_t *requested, cef_window_info_t *windowInfo, cef_client_t **out,
                           cef_browser_settings_t *, cef_dictionary_value_t **, int *) -> int {
        CefRef_Release(browser);
        CefRef_Release(frame);
        CefPopupClient *popup = Of<cef_life_span_handler_t, &CefPopupClient::lifeSpan>(self);
        if (popup->owner == nullptr) {
            if (out != nullptr)
                *out = nullptr;
            return 1;
        }
        return ClientHandler_OnBeforePopup(popup->owner, targetUrl, requested, windowInfo, out) ? 0 : 1;
    };
    l.on_after_created = [](cef_life_span_handler_t *self, cef_browser_t *browser) {
        CefHeld<cef_browser_t> held(browser);
        CefPopupClient *popup = Of<cef_life_span_handler_t, &CefPopupClient::lifeSpan>(self);
        if (popup->owner != nullptr)
            ClientHandler_AddPopup(popup->owner, browser);
    };
    l.do_close = [](cef_life_span_handler_t *, cef_browser_t *browser) -> int {
        CefRef_Release(browser);
        return 0;
    };
    l.on_before_close = [](cef_life_span_handler_t *self, cef_browser_t *browser) {
        CefHeld<cef_browser_t> held(browser);
        CefPopupClient *popup = Of<cef_life_span_handler_t, &CefPopupClient::lifeSpan>(self);
        if (popup->owner == nullptr)
            return;
        ClientHandler_RemovePopup(popup->owner, browser);
        popup->DropOwner();
    };

    // The popup window keeps the owner's title; the page's own titles and the rest are not shown.
    CefQuiet_FillDisplay(&display.cef);

    auto &r = request.cef;
    CefQuiet_FillRequest(&r);
    r.get_resource_request_handler = [](cef_request_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                                        cef_request_t *request, int, int, const cef_string_t *, int *) {
        CefRef_Release(browser);
        CefRef_Release(frame);
        CefRef_Release(request);
        return Of<cef_request_handler_t, &CefPopupClient::request>(self)
            ->Share<cef_resource_request_handler_t, &CefPopupClient::resourceRequest>();
    };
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
    CefQuiet_FillRender(&v);
    v.get_view_rect = [](cef_render_handler_t *, cef_browser_t *browser, cef_rect_t *) { CefRef_Release(browser); };
    v.get_screen_point = [](cef_render_handler_t *, cef_browser_t *browser, int, int, int *, int *) -> int {
        CefRef_Release(browser);
        return 0;
    };
    v.get_screen_info = [](cef_render_handler_t *self, cef_browser_t *browser, cef_screen_info_t *info) -> int {
        CefRef_Release(browser);
        CefPopupClient *popup = Of<cef_render_handler_t, &CefPopupClient::render>(self);
        return popup->owner != nullptr && ClientHandler_GetScreenInfo(popup->owner, info) ? 1 : 0;
    };
    v.on_popup_show = [](cef_render_handler_t *, cef_browser_t *browser, int) { CefRef_Release(browser); };
    v.on_popup_size = [](cef_render_handler_t *, cef_browser_t *browser, const cef_rect_t *) {
        CefRef_Release(browser);
    };
    v.on_paint = [](cef_render_handler_t *, cef_browser_t *browser, cef_paint_element_type_t, size_t,
                    const cef_rect_t *, const void *, int, int) { CefRef_Release(browser); };

    auto &rr = resourceRequest.cef;
    CefQuiet_FillResourceRequest(&rr);
    rr.on_before_resource_load = [](cef_resource_request_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                                    cef_request_t *request, cef_callback_t *callback) -> int {
        CefHeld<cef_request_t> held(request);
        CefRef_Release(browser);
        CefRef_Release(frame);
        CefRef_Release(callback);
        CefPopupClient *popup = Of<cef_resource_request_handler_t, &CefPopupClient::resourceRequest>(self);
        return popup->owner != nullptr ? ClientHandler_OnBeforeResourceLoad(popup->owner, request) : 1;
    };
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
