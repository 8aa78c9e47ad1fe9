// Engine callbacks that only drop the references their arguments carry, shared by the clients of pages and popups
// before each fills in the callbacks it acts on.
#pragma once

#include "browser/cef/cefcapi.h"

// Process messages: not handled.
void CefQuiet_FillClient(cef_client_t *handler);
// Address, title, favicon, console and cursor events: nothing (console and cursor answer "not handled").
void CefQuiet_FillDisplay(cef_display_handler_t *handler);
// Cookie filter and resource handler: none; redirects pass the web redirect rules; responses and completions:
// nothing.
void CefQuiet_FillResourceRequest(cef_resource_request_handler_t *handler);
// Navigation goes ahead; no credentials are given, certificate errors are refused and a render process's end is
// only dropped.
void CefQuiet_FillRequest(cef_request_handler_t *handler);
// No accessibility handler, no root screen rectangle, view rectangle or screen point, and no painting.
void CefQuiet_FillRender(cef_render_handler_t *handler);
