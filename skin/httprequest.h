// XJQ.HttpRequest: the page's own HTTP client. Each instance drives one web request on a libcurl multi handle of its
// own, stepped on the main thread; requests for the skin's content host are served by the skin (SkinRequest). A
// download to a file goes to "<target>.partial" and replaces the target by rename when it is complete, dated by the
// server's time. 401 and 407 are answered through the credential challenges when the page allows it.
#pragma once

#include <cstdint>

struct Dictionary;
struct HttpRequest;
struct WebRequest;

constexpr uint32_t HTTPREQUEST_CLASS_ID = 0xc9baa715;

// A new idle request with one reference, tracked under a fresh instance id (libcurl's global state taken); null when
// the web request cannot be made.
HttpRequest *HttpRequest_Create();
// Drops one reference and clears the variable; the last one stops the transfer, erases the files when cleanup is set
// and frees everything. The count left.
int32_t HttpRequest_Release(HttpRequest **object);
const char *HttpRequest_GetInstanceId(HttpRequest *object);
// The web request it drives (for tests and tools).
WebRequest *HttpRequest_GetWebRequest(HttpRequest *object);
// Starts the transfer; misuse (running already, no URL) is answered by "Complete" with 400 (true). False when the
// request's options or its start failed.
bool HttpRequest_Start(HttpRequest *object);
// Drives a running transfer until it ends, waiting on its sockets between steps (a request served by the skin is
// served meanwhile); true once idle, false when it waits for credentials that only the message loop can bring.
bool HttpRequest_Wait(HttpRequest *object);
// Ends a running transfer with "Complete" 956; nothing when idle. True.
bool HttpRequest_Abort(HttpRequest *object);
// Leaves any transfer, sets the state to idle and clears the results; true.
bool HttpRequest_Reset(HttpRequest *object);
// One step of a running transfer on the object's multi handle (main thread); true.
bool HttpRequest_Process(HttpRequest *object);
// True while a transfer runs (or waits for credentials).
bool HttpRequest_IsRunning(HttpRequest *object);
// The script dispatcher: a call by "#methodHash"; false for an unknown hash or a missing or mistyped parameter.
bool HttpRequest_Dispatch(void *context, Dictionary *request, Dictionary *response);
