// The program's own fetch of page requests whose response headers the configuration rewrites: the request is issued
// again through the engine's URL request and its response handed back to the engine with filtered headers.
#pragma once

#include "browser/cef/cefcapi.h"
#include "browser/cef/headerfilter.h"

// A loader for a main-frame, sub-frame or XMLHttpRequest request whose URL matches a response-header rule set (one
// reference, for the engine), or null: the engine then loads the request itself. IO thread.
cef_resource_handler_t *ResourceLoader_Create(cef_request_t *request, cef_browser_t *browser, cef_frame_t *frame);

// The entries of an engine header map, in order; and a new engine map (the caller frees it) holding the entries.
HeaderMap ResourceLoader_ReadHeaderMap(cef_string_multimap_t map);
cef_string_multimap_t ResourceLoader_MakeHeaderMap(const HeaderMap &headers);
