// The one handler factory of the engine's http and https requests: the content origin's files come from the skin
// store, script-object calls of trusted pages go to the interop bridge, rule-matched outside content to the resource
// loader, and everything else is left to the engine.
#pragma once

#include "browser/cef/cefcapi.h"

struct Dictionary;

// Registers the factory for "http" and "https" once per process (later calls only answer true) and loads the
// response-header rules of the "cef" dictionary's "responseHeaders" item, which is then removed. False when a
// registration failed.
bool CefRequestRouter_Register(Dictionary *cefConfig);
// Clears the engine's handler factories and forgets the registration (process shutdown). True.
bool CefRequestRouter_Unregister();

// The handler of a request (one reference for the engine), or null: the engine loads it itself. IO thread; the
// arguments stay the caller's.
cef_resource_handler_t *CefRequestRouter_CreateHandler(cef_browser_t *browser, cef_frame_t *frame, const char *scheme,
                                                       cef_request_t *request);

// Whether the frame shows a page of the content origin or of the development server.
bool CefRequestRouter_IsFrameTrusted(cef_frame_t *frame);
