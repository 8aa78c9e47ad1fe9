// The engine client of a popup window that a skin page opened: sized from the page's requested features, reported to
// the owning page's client handler when it opens and closes, borrowing the owner's screen and request rules.
#pragma once

#include <cstdint>

#include "browser/cef/cefcapi.h"

struct ClientHandler;

// A popup client of the owner for the requested features (one reference, for the engine).
cef_client_t *CefPopupClient_Create(ClientHandler *owner, const cef_popup_features_t *features);

// The popup's client size in pixels: the requested size (else the window's current one) times the device scale.
void CefPopupClient_ClientSize(const cef_popup_features_t &features, double deviceScale, int32_t currentWidth,
                               int32_t currentHeight, int32_t *width, int32_t *height);
