// The engine's resource handlers of the browser process: CefInteropHandler answers the page bridge's requests (the
// interop pseudo-host and "/instances/" on the content origin) through the interop layer on the main thread, and
// CefSkinResource answers the content origin's other requests from the skin store on the engine's IO thread.
#pragma once

#include "browser/cef/cefcapi.h"

// The handler of a bridge request (create, has, invoke, release), with one reference for the engine; null for other
// methods and for bodies that cannot be read or parsed. The request stays the caller's.
cef_resource_handler_t *CefInteropHandler_Create(const char *url, cef_request_t *request);
// The skin-store handler for POST, GET and HEAD (one reference for the engine); null for other methods. The request
// stays the caller's.
cef_resource_handler_t *CefSkinResource_Create(const char *url, cef_request_t *request);
