// Engine callbacks that only drop the references their arguments carry.
#include "browser/cef/cefquiet.h"

#include "browser/cef/cefruntime.h"
#include "net/webget.h"

#include <string>

// The engine passes each counted argument with a reference that the callee must release, and a
// missed release would keep a browser or frame alive after its close. These callbacks ignore self,
// so they suit any client object. The fill sets only the slots named here and leaves the others as
// they were, so a class replaces a callback by assigning it after the fill.
void CefQuiet_FillDisplay(cef_display_handler_t *d) {
    // Strings are not counted objects: they stay the engine's and need no release.
    d->on_address_change = [](cef_display_handler_t *, cef_browser_t *browser, cef_frame_t *frame,
                              const cef_string_t *) { CefRef_Release(browser, frame); };
    d->on_title_change = [](cef_display_handler_t *, cef_browser_t *browser, const cef_string_t *) {
        CefRef_Release(browser);
    };
    d->on_favicon_urlchange = [](cef_display_handler_t *, cef_browser_t *browser, cef_string_list_t) {
        CefRef_Release(browser);
    };
    d->on_console_message = [](cef_display_handler_t *, cef_browser_t *browser, cef_log_severity_t,
                               const cef_string_t *, const cef_string_t *, int) -> int {
        CefRef_Release(browser);
        // Zero leaves the message to the engine's own console output.
        return 0;
    };
    d->on_cursor_change = [](cef_display_handler_t *, cef_browser_t *browser, cef_cursor_handle_t, cef_cursor_type_t,
                             const cef_cursor_info_t *) -> int {
        CefRef_Release(browser);
        // Zero leaves the cursor change to the engine's default handling.
        return 0;
    };
}

// The resource callbacks answer with "no objection", with one exception: on_resource_redirect may
// change the target. The slot for on_before_resource_load is not set here, as CefClientParts fills
// it.
void CefQuiet_FillResourceRequest(cef_resource_request_handler_t *r) {
    r->get_cookie_access_filter = [](cef_resource_request_handler_t *, cef_browser_t *browser, cef_frame_t *frame,
                                     cef_request_t *request) -> _cef_cookie_access_filter_t * {
        CefRef_Release(browser, frame, request);
        // Without a filter the engine does not ask about single cookies.
        return nullptr;
    };
    r->get_resource_handler = [](cef_resource_request_handler_t *, cef_browser_t *browser, cef_frame_t *frame,
                                 cef_request_t *request) -> cef_resource_handler_t * {
        CefRef_Release(browser, frame, request);
        // Null lets the engine load the resource in its normal way. A class that serves requests
        // itself must replace this callback.
        return nullptr;
    };
    r->on_resource_redirect = [](cef_resource_request_handler_t *, cef_browser_t *browser, cef_frame_t *frame,
                                 cef_request_t *request, cef_response_t *response, cef_string_t *newUrl) {
        CefRef_Release(browser, frame, request, response);
        // The new address is both input and output. The rules work on a UTF-8 copy, which is
        // written back only when they report a change, so otherwise the engine follows the
        // redirect as it came.
        std::string url = CefString_ToUtf8(newUrl);
        if (WebGet_ApplyRedirects(RedirectFlag_Resource, &url))
            CefString_Assign(newUrl, url);
    };
    r->on_resource_response = [](cef_resource_request_handler_t *, cef_browser_t *browser, cef_frame_t *frame,
                                 cef_request_t *request, cef_response_t *response) -> int {
        CefRef_Release(browser, frame, request, response);
        // Zero lets the response through, while another value would make the engine start the
        // request again.
        return 0;
    };
    r->on_resource_load_complete = [](cef_resource_request_handler_t *, cef_browser_t *browser, cef_frame_t *frame,
                                      cef_request_t *request, cef_response_t *response, cef_urlrequest_status_t,
                                      int64_t) { CefRef_Release(browser, frame, request, response); };
}

void CefQuiet_FillClient(cef_client_t *c) {
    c->on_process_message_received = [](cef_client_t *, cef_browser_t *browser, cef_frame_t *frame, cef_process_id_t,
                                        cef_process_message_t *message) -> int {
        CefRef_Release(browser, frame, message);
        // Zero tells the engine that the message was not handled.
        return 0;
    };
}

void CefQuiet_FillRequest(cef_request_handler_t *r) {
    r->on_before_browse = [](cef_request_handler_t *, cef_browser_t *browser, cef_frame_t *frame,
                             cef_request_t *request, int, int) -> int {
        CefRef_Release(browser, frame, request);
        // Zero allows the navigation.
        return 0;
    };
    r->get_auth_credentials = [](cef_request_handler_t *, cef_browser_t *browser, const cef_string_t *, int,
                                 const cef_string_t *, int, const cef_string_t *, const cef_string_t *,
                                 cef_auth_callback_t *callback) -> int {
        CefRef_Release(browser, callback);
        // Zero cancels the request that asked for credentials, so the callback can be released
        // without being continued.
        return 0;
    };
    r->on_certificate_error = [](cef_request_handler_t *, cef_browser_t *browser, cef_errorcode_t, const cef_string_t *,
                                 cef_sslinfo_t *sslInfo, cef_callback_t *callback) -> int {
        CefRef_Release(browser, sslInfo, callback);
        // Zero refuses the certificate and cancels the request. Whoever wants to allow one must
        // return 1 and keep the callback instead of releasing it.
        return 0;
    };
    r->on_render_process_terminated = [](cef_request_handler_t *, cef_browser_t *browser, cef_termination_status_t) {
        CefRef_Release(browser);
    };
}

// The render callbacks for a client that shows nothing. The slot for get_screen_info is left out,
// since CefClientParts fills it after this call.
void CefQuiet_FillRender(cef_render_handler_t *v) {
    v->get_accessibility_handler = [](cef_render_handler_t *) -> _cef_accessibility_handler_t * { return nullptr; };
    v->get_root_screen_rect = [](cef_render_handler_t *, cef_browser_t *browser, cef_rect_t *) -> int {
        CefRef_Release(browser);
        // Zero makes the engine use the view rectangle as the root window's rectangle.
        return 0;
    };
    // The rectangle is left untouched and there is no result to say so, so a class whose view has
    // a size must put its own callback here.
    v->get_view_rect = [](cef_render_handler_t *, cef_browser_t *browser, cef_rect_t *) { CefRef_Release(browser); };
    v->get_screen_point = [](cef_render_handler_t *, cef_browser_t *browser, int, int, int *, int *) -> int {
        CefRef_Release(browser);
        // Zero says that no screen position was supplied, so the two outputs stay unwritten.
        return 0;
    };
    v->on_popup_show = [](cef_render_handler_t *, cef_browser_t *browser, int) { CefRef_Release(browser); };
    v->on_popup_size = [](cef_render_handler_t *, cef_browser_t *browser, const cef_rect_t *) {
        CefRef_Release(browser);
    };
    // The pixels belong to the engine and are valid just during the call. Returning without a copy
    // drops the frame.
    v->on_paint = [](cef_render_handler_t *, cef_browser_t *browser, cef_paint_element_type_t, size_t,
                     const cef_rect_t *, const void *, int, int) { CefRef_Release(browser); };
}
