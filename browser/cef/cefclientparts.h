// The engine callbacks that the client of a skin page and the client of a popup window fill alike: the handler
// getters, the resource-request hand-over, the page handler's request rules, popups of popups and the screen facts.
// Object is the client class, which derives from CefClientInterfaces; HandlerOf gives the page's ClientHandler
// behind an object, null once it has let go of it.
#pragma once

#include "browser/cef/cefquiet.h"
#include "browser/cef/cefruntime.h"
#include "browser/cef/clienthandler.h"

// The interfaces that the clients of pages and of popups both offer.
struct CefClientInterfaces {
    // The interfaces are members of the object, not allocations of their own. A pointer handed to
    // the engine therefore points into the object and is valid just as long as the object lives.
    CefInterface<cef_client_t> client{};
    CefInterface<cef_life_span_handler_t> lifeSpan{};
    CefInterface<cef_display_handler_t> display{};
    CefInterface<cef_request_handler_t> request{};
    CefInterface<cef_render_handler_t> render{};
    CefInterface<cef_resource_request_handler_t> resourceRequest{};
};

// The engine's callbacks are plain C function pointers, so the lambdas below cannot capture
// anything. HandlerOf is a template argument for that reason: it is fixed at compile time, and the
// remaining state is reached through the self pointer.
template <typename Object, ClientHandler *(*HandlerOf)(Object *)> struct CefClientParts {
    // Leads from the interface pointer that a callback receives back to the object around it. S
    // and Member must name the very member that self belongs to, since another member would give a
    // wrong object address.
    template <typename S, auto Member> static Object *Of(S *self) { return Object::template From<S, Member>(self); }

    // Binds the shared interfaces and fills their shared callbacks; the class binds and fills the rest afterwards
    // (and may replace any of these).
    static void Fill(Object *object) {
        object->template Bind<cef_client_t, &Object::client>();
        object->template Bind<cef_life_span_handler_t, &Object::lifeSpan>();
        object->template Bind<cef_display_handler_t, &Object::display>();
        object->template Bind<cef_request_handler_t, &Object::request>();
        object->template Bind<cef_render_handler_t, &Object::render>();
        object->template Bind<cef_resource_request_handler_t, &Object::resourceRequest>();

        auto &c = object->client.cef;
        // The quiet fill comes first and sets only the message callback, so the getters assigned
        // below are additions to it.
        CefQuiet_FillClient(&c);
        c.get_display_handler = [](cef_client_t *self) {
            // Share hands the engine a reference with the pointer, which the engine gives back
            // when it is done with the handler.
            return Of<cef_client_t, &Object::client>(self)->template Share<cef_display_handler_t, &Object::display>();
        };
        // With no dialog handler the engine uses its own default for script dialogs.
        c.get_jsdialog_handler = [](cef_client_t *) -> cef_jsdialog_handler_t * { return nullptr; };
        c.get_life_span_handler = [](cef_client_t *self) {
            return Of<cef_client_t, &Object::client>(self)
                ->template Share<cef_life_span_handler_t, &Object::lifeSpan>();
        };
        c.get_render_handler = [](cef_client_t *self) {
            return Of<cef_client_t, &Object::client>(self)->template Share<cef_render_handler_t, &Object::render>();
        };
        c.get_request_handler = [](cef_client_t *self) {
            return Of<cef_client_t, &Object::client>(self)->template Share<cef_request_handler_t, &Object::request>();
        };

        auto &l = object->lifeSpan.cef;
        l.on_before_popup = [](cef_life_span_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                               const cef_string_t *targetUrl, const cef_string_t *, cef_window_open_disposition_t, int,
                               const cef_popup_features_t *features, cef_window_info_t *windowInfo,
                               cef_client_t **client, cef_browser_settings_t *, cef_dictionary_value_t **,
                               int *) -> int {
            // Browser and frame each arrive with a reference that the callee owns. They are
            // released before the branches so that no return path can leak them.
            CefRef_Release(browser, frame);
            ClientHandler *handler = HandlerOf(Of<cef_life_span_handler_t, &Object::lifeSpan>(self));
            // Without a ClientHandler nobody can decide about the popup, so the result 1 cancels
            // its creation.
            if (handler == nullptr) {
                if (client != nullptr)
                    *client = nullptr;
                return 1;
            }
            // The two results have opposite senses: true from the ClientHandler lets the popup
            // open, while the engine reads 0 as "go on" and 1 as "cancel".
            return ClientHandler_OnBeforePopup(handler, targetUrl, features, windowInfo, client) ? 0 : 1;
        };
        l.do_close = [](cef_life_span_handler_t *, cef_browser_t *browser) -> int {
            CefRef_Release(browser);
            // Zero lets the engine go on with its normal close.
            return 0;
        };

        CefQuiet_FillDisplay(&object->display.cef);

        auto &r = object->request.cef;
        CefQuiet_FillRequest(&r);
        // The one resourceRequest interface of the object serves each request, whatever its frame
        // or address. The engine asks for it on its IO thread.
        r.get_resource_request_handler = [](cef_request_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                                            cef_request_t *request, int, int, const cef_string_t *, int *) {
            CefRef_Release(browser, frame, request);
            return Of<cef_request_handler_t, &Object::request>(self)
                ->template Share<cef_resource_request_handler_t, &Object::resourceRequest>();
        };

        auto &rr = object->resourceRequest.cef;
        CefQuiet_FillResourceRequest(&rr);
        rr.on_before_resource_load = [](cef_resource_request_handler_t *self, cef_browser_t *browser,
                                        cef_frame_t *frame, cef_request_t *request,
                                        cef_callback_t *callback) -> cef_return_value_t {
            // The request is still needed for the call below, so held releases it at the end of
            // the scope, while the unused arguments are released at once. As the callback is given
            // up here, the result must not be RV_CONTINUE_ASYNC: nothing could resume the request.
            CefHeld<cef_request_t> held(request);
            CefRef_Release(browser, frame, callback);
            ClientHandler *handler = HandlerOf(Of<cef_resource_request_handler_t, &Object::resourceRequest>(self));
            // This runs on the engine's IO thread, whereas the popup and screen callbacks run on
            // its UI thread, so HandlerOf is called from both.
            return handler != nullptr ? ClientHandler_OnBeforeResourceLoad(handler, request) : RV_CONTINUE;
        };

        auto &v = object->render.cef;
        CefQuiet_FillRender(&v);
        v.get_screen_info = [](cef_render_handler_t *self, cef_browser_t *browser, cef_screen_info_t *info) -> int {
            CefRef_Release(browser);
            ClientHandler *handler = HandlerOf(Of<cef_render_handler_t, &Object::render>(self));
            // Zero reports that info was not filled, both when the page has let go and when the
            // ClientHandler declines, and the engine then uses its defaults.
            return handler != nullptr && ClientHandler_GetScreenInfo(handler, info) ? 1 : 0;
        };
    }
};
