// SkinWebServer: the skin over HTTP on 127.0.0.1, polled by the skin application's tick on the main thread (no
// thread of its own). Skin files come through SkinHandler; page objects through a REST form under "instances/"
// (POST "instances/" creates, then HEAD tests, POST invokes and DELETE releases "instances/<id>"). A connection
// filter admits this process and its descendants of the same user fully, other local programs only to the
// configured external paths, and nothing remote.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Dictionary;
struct SkinWebServer;
struct WebServerFilter;

// The most bytes of a response body sent in one piece, and of a request body read in one piece.
constexpr int32_t SKINWEBSERVER_SEND_PIECE = 15360;
constexpr int32_t SKINWEBSERVER_READ_PIECE = 8192;
// Connections that other local programs may hold at once, counted per user, and the seconds one of them may stay
// idle. Browsers open a handful per server; this process tree is never limited and keeps the server's zero time-out.
constexpr int32_t SKINWEBSERVER_LIMITED_CONNECTIONS = 16;
constexpr int32_t SKINWEBSERVER_LIMITED_IDLE_SECONDS = 30;

// Runs when the server starts listening (address in network order).
typedef void (*SkinWebServerListenCallback)(void *user, const uint32_t *address, uint32_t port);

// Installs the server in the skin application (its server table), so that SkinApp_Init makes the record's server;
// call it before SkinApp_Init.
void SkinWebServer_Init();
// A new server: bind address 127.0.0.1, port list {0}, listen retry every 2 s, no connection time-out for this
// process tree, keep-alive. Other local programs (admitted only with external paths) are held to the limits above.
SkinWebServer *SkinWebServer_Create();
// Stops and frees the server and clears the variable (null does nothing).
void SkinWebServer_Delete(SkinWebServer **server);
// Empties the port list; appends a port to it.
void SkinWebServer_ClearPorts(SkinWebServer *server);
void SkinWebServer_AddPort(SkinWebServer *server, int32_t port);
// The application configuration's webServer.externalPaths (a list or dictionary of patterns; borrowed, may be null).
void SkinWebServer_SetExternalPaths(SkinWebServer *server, Dictionary *paths);
// How many parent-process generations the connection filter searches for this process.
void SkinWebServer_SetMode(SkinWebServer *server, uint8_t generations);
void SkinWebServer_SetListenCallback(SkinWebServer *server, void *user, SkinWebServerListenCallback callback);
// Starts serving from the calling (main) thread and installs the connection filter; true when started.
bool SkinWebServer_Start(SkinWebServer *server);
// Clears the cached URL, stops the server and removes the filter.
void SkinWebServer_Stop(SkinWebServer *server);
// One step of the server's work; true.
bool SkinWebServer_Poll(SkinWebServer *server);
bool SkinWebServer_IsListening(SkinWebServer *server);
// The port listened on; 0 while not listening.
uint32_t SkinWebServer_GetPort(SkinWebServer *server);
// "http://ADDRESS:PORT/" while listening; empty otherwise.
std::string SkinWebServer_GetUrl(SkinWebServer *server);

// Reads a create-instance request body (JSON): "typename" and "window" are required texts, "instanceId" optional
// (empty when missing); false when it does not parse or a required text is missing.
bool SkinWebServer_ParseCreateRequest(const char *body, size_t length, std::string *className, std::string *windowId,
                                      std::string *instanceId);

// ---- The connection filter (exposed for tests) ----

// A connection filter of the given generations and external paths (borrowed), without locking, for a server on
// 127.0.0.1 whose listening port it reads through listenPort at each check (null: no peer can be identified, so every
// client is an external one); destroyed through its Destroy operation with flag 1.
WebServerFilter *SkinWebServer_CreateFilter(uint8_t generations, Dictionary *externalPaths, const uint32_t *listenPort);
// The request path as served: percent-decoded once, the skin's macros expanded when asked, dot segments removed
// with "/" as separator. False for a path that does not decode or holds a NUL, "?" or "#" once decoded.
bool SkinWebServer_DecodePath(const char *rawPath, bool expandMacros, std::string *path);
// Whether an externally admitted client may fetch the decoded path: it matches one of the patterns (macros expanded;
// a pattern ending in "/*" also admits the path without those two characters).
bool SkinWebServer_IsExternalPathAllowed(Dictionary *externalPaths, const char *path);
