// SkinRequest: the program's web request as the web-request factory makes it. A request for the host of the skin's
// content URL never reaches the network: SkinRequestPool answers it on the main thread through the skin handler and
// streams the skin file into it as if it had been received; a request for any other host is a plain web request.
#pragma once

#include <cstdint>

#include "net/webrequest.h"

struct SkinRequest;
struct SkinRequestPool;

// The most bytes streamed into one request per pass, and the most requests served per pass.
constexpr int32_t SKINREQUEST_PIECE_SIZE = 15360;
constexpr int32_t SKINREQUEST_PASS_LIMIT = 10;

// Makes SkinRequest_Create the web-request factory's create function; runs once at start (a static initialiser of
// this module calls it as well). True.
bool SkinRequest_InstallFactory();
// The factory's create: a SkinRequest initialised as a web request with the arguments; null through out when memory
// is exhausted.
void SkinRequest_Create(WebRequest **out, const char *name, void *callbacks, const ObjectLog *parentLog);
// True when the request was made by SkinRequest_Create.
bool SkinRequest_Is(WebRequest *request);
// For the content host: queued in the pool (true); otherwise WebRequest_Start.
bool SkinRequest_Start(WebRequest *request);
// Out of the pool when it was queued there; otherwise WebRequest_Stop.
void SkinRequest_Stop(WebRequest *request);
// The value the skin handler sees for a request header: the header as sent, "Range" rebuilt from the request's byte
// range ("bytes=S-E", "bytes=S-", or empty when neither is set), else the request's own header list.
std::string SkinRequest_GetRequestHeader(WebRequest *request, const char *name);

// The process-wide pool (main thread), made on first use.
SkinRequestPool *SkinRequestPool_Get();
// Queues the request and posts the pool's one event (main thread only, fatal elsewhere).
void SkinRequestPool_Add(WebRequest *request);
// Drops the request and its file; true when it was queued (main thread only, fatal elsewhere).
bool SkinRequestPool_Remove(WebRequest *request);
// One pass: compaction, then up to ten requests answered or given one piece each; true while requests remain.
bool SkinRequestPool_Process();
// The number of requests queued (for tests).
int32_t SkinRequestPool_Count();
