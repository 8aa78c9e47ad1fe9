// SkinHandler: answers one HTTP-style request for skin content, whatever carried it (an in-process request, the skin
// web server, a web view's resource interception). Files of the skin store come back open for the carrier to
// stream; the data store's JSON, refusals and the OAuth redirect are answered completely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/dictionary.h"
#include "skin/skinfile.h"

// What the carrier of a request implements; the handler answers through these four operations, in this order of
// use: headers of the request read, then the status and extent, headers, and a finished body where there is one.
class SkinResponseSink {
public:
    virtual ~SkinResponseSink() = default;
    // The request header's value; empty when the request has none.
    virtual std::string GetRequestHeader(const char *name) = 0;
    // Starts the reply with its status and the byte range of the file to send (offset, count); false when the carrier
    // refuses it, otherwise it streams that range.
    virtual bool WriteResponse(const char *path, int32_t status, int64_t start, int64_t length) = 0;
    virtual void SetResponseHeader(const char *name, const char *value) = 0;
    // Takes a finished body.
    virtual void SetResponseBody(std::vector<uint8_t> &&body) = 0;
};

// Kinds of request that the service mask can allow.
constexpr uint8_t SKINHANDLER_SERVE_INSTANCES = 1;
constexpr uint8_t SKINHANDLER_SERVE_DATASTORE = 2;
constexpr uint8_t SKINHANDLER_SERVE_FILES = 4;

// What the handler takes from the skin application: the target of its notifications and the texts it makes.
struct SkinHandlerApp {
    std::string instanceId;                        // target of SkinApp/NewAuthCode
    std::string (*dataStoreJson)() = nullptr;      // the data store's claims as JSON; null or empty: none
    std::string (*expand)(const char *) = nullptr; // expands the skin's macros; null: texts as they stand
};

// Answers the request. url: the request URL or path; data: a POST body or null; gzipAllowed: gzip delivery may be
// considered. *file is set to null first, then to the open SkinFile whose body the carrier must stream (it owns it).
// The result is what the final WriteResponse returned. A null sink, url or file pointer is fatal.
bool SkinHandler_HandleRequest(SkinResponseSink *sink, const char *url, const char *data, bool gzipAllowed,
                               SkinFile **file);
// True when the service mask is 0 or has one of the bits.
bool SkinHandler_IsAllowed(uint8_t kinds);
// Sets the service mask (0 serves everything).
void SkinHandler_SetServiceMask(uint8_t mask);
uint8_t SkinHandler_GetServiceMask();
// Sets what the handler takes from the skin application (copied).
void SkinHandler_SetApp(const SkinHandlerApp &app);
// Keeps the application configuration's webServer dictionary (a reference; null clears) and takes the OAuth redirect
// name from its oauth.redirectUrl, which it also lists under externalPaths as "#accessiblePath".
void SkinHandler_Configure(Dictionary *webServer);
// The redirect name in use (the redirect URL's path and query without the leading "/"); empty when none.
std::string SkinHandler_GetRedirectName();
