// HTTP authentication questions of CEF pages and of the requests fetched for them: each question goes to the
// credential challenges as "Challenge" "Request", and the answer continues or cancels the engine's waiting callback.
#pragma once

#include <cstdint>

#include "browser/cef/cefcapi.h"

struct Dictionary;

// Asks for credentials of a server or proxy (host, port, realm) on the engine's IO thread, keeping one reference of
// the callback until the answer or the shutdown; true (the engine keeps the request waiting). Fatal off the IO thread.
bool AuthCredentials_Request(bool isProxy, const char *host, int32_t port, const char *realm,
                             cef_auth_callback_t *callback);

// The observer of "Challenge" "Response" for one question's id (main thread): continues the callback with "username"
// and "password", or cancels it when "cancel" is true or either text is missing; an unknown id is ignored. True.
bool AuthCredentials_OnResponse(void *user, const char *sender, const char *notification, const char *target,
                                Dictionary *info);

// Cancels and releases every waiting callback (main thread, at the client's shutdown); later answers are ignored.
bool AuthCredentials_CancelAll();
