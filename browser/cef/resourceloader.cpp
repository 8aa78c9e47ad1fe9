// The program's own fetch of page requests whose response headers the configuration rewrites: one object is both the
// engine's resource handler and the URL request's client. The body grows as data arrives and reads are served from
// it, a read that finds nothing yet waiting for the next piece. Everything runs on the engine's IO thread.
#include "browser/cef/resourceloader.h"

#include "browser/cef/authcredentials.h"
#include "browser/cef/cefruntime.h"
#include "core/check.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Carries one response from a repeated request to the engine, with calls arriving from both sides.
// ResourceLoader_Create copies the request and starts it; open then waits until the first data or
// the end comes in, get_response_headers gives out the kept response with filtered headers, and
// read drains body. Whichever side comes first waits for the other: early data lies in body, an
// early read in readCallback. Engine objects handed to a callback carry a reference, which is
// either released there or kept in the loader.
constexpr int kReceivedNothingStatus = 502;

class ResourceLoader : public CefObject<ResourceLoader, false> {
public:
    CefInterface<cef_resource_handler_t> handler{};
    CefInterface<cef_urlrequest_client_t> client{};

    ResourceLoader();
    ~ResourceLoader() { Cancel(); }

    void Cancel();
    void ServePendingRead();
    void ContinueOpen();
    void KeepResponse(cef_urlrequest_t *request);

    cef_urlrequest_t *urlRequest = nullptr;
    cef_callback_t *openCallback = nullptr;
    cef_resource_read_callback_t *readCallback = nullptr;
    // The latest response taken from the request. get_response_headers takes it out and releases
    // it, so null there means that none was received.
    cef_response_t *response = nullptr;
    // Kept whole until Cancel, since reads advance consumed instead of erasing bytes; consumed
    // must not exceed its size.
    std::vector<uint8_t> body;
    // The engine's memory, valid only until readCallback has been run, so it is forgotten together
    // with the callback.
    void *readBuffer = nullptr;
    int readSize = 0;
    size_t consumed = 0;
    // Set when the request has ended; only then does an empty remainder mean the end of the data
    // and not a wait.
    bool complete = false;
};

ResourceLoader *FromHandler(cef_resource_handler_t *self) {
    return ResourceLoader::From<cef_resource_handler_t, &ResourceLoader::handler>(self);
}

ResourceLoader *FromClient(cef_urlrequest_client_t *self) {
    return ResourceLoader::From<cef_urlrequest_client_t, &ResourceLoader::client>(self);
}

// Drops the references and the waiting callbacks without running them. Each pointer is nulled
// because the destructor comes through here again, and forgetting readBuffer keeps late data from
// being written into memory the engine has taken back.
void ResourceLoader::Cancel() {
    CefRef_Release(urlRequest);
    urlRequest = nullptr;
    CefRef_Release(openCallback);
    openCallback = nullptr;
    CefRef_Release(readCallback);
    readCallback = nullptr;
    CefRef_Release(response);
    response = nullptr;
    std::vector<uint8_t>().swap(body);
    readBuffer = nullptr;
    readSize = 0;
    consumed = 0;
}

void ResourceLoader::ContinueOpen() {
    if (openCallback == nullptr)
        return;
    cef_callback_t *callback = openCallback;
    openCallback = nullptr;
    callback->cont(callback);
    CefRef_Release(callback);
}

// Hands the waiting read what has arrived since, or the end of the data once the request is complete.
void ResourceLoader::ServePendingRead() {
    if (readCallback == nullptr)
        return;
    CHECK_ASSERT(body.size() >= consumed, "Unexpected stream data decrease");
    // The callback counts in int, hence the cap. With 10000 bytes in body, 4096 consumed and a
    // readSize of 4096, 5904 are available, 4096 are copied and consumed becomes 8192.
    const size_t available = std::min<size_t>(body.size() - consumed, INT_MAX);
    if (available == 0 && !complete)
        return;
    const int count = static_cast<int>(std::min<size_t>(available, static_cast<size_t>(readSize)));
    if (count > 0) {
        std::memcpy(readBuffer, body.data() + consumed, static_cast<size_t>(count));
        consumed += static_cast<size_t>(count);
    }
    // The fields are cleared before cont, since the next read may come in during it and asserts
    // that no callback is assigned. Once complete is set and nothing is left, the count of 0 tells
    // the engine that the data has ended.
    cef_resource_read_callback_t *callback = readCallback;
    readCallback = nullptr;
    readBuffer = nullptr;
    readSize = 0;
    callback->cont(callback, count);
    CefRef_Release(callback);
}

// get_response returns a reference of its own, so the one kept earlier is released. The first data
// calls this and the end calls it again, which also covers an answer without a body.
void ResourceLoader::KeepResponse(cef_urlrequest_t *request) {
    cef_response_t *received = request->get_response(request);
    CefRef_Release(response);
    response = received;
}

ResourceLoader::ResourceLoader() {
    Bind<cef_resource_handler_t, &ResourceLoader::handler>();
    Bind<cef_urlrequest_client_t, &ResourceLoader::client>();

    handler.cef.open = [](cef_resource_handler_t *self, cef_request_t *request, int *handleRequest,
                          cef_callback_t *callback) -> int {
        ResourceLoader *loader = FromHandler(self);
        CefRef_Release(request);
        // A request that already ended without a byte (an empty body) has nothing more to wait for.
        if (loader->body.empty() && !loader->complete) {
            // Returning 1 with handleRequest 0 makes the engine wait until ContinueOpen runs the
            // callback. With handleRequest 1 it goes on at once and the callback is not needed.
            CefRef_Release(loader->openCallback);
            loader->openCallback = callback;
            *handleRequest = 0;
        } else {
            CefRef_Release(callback);
            *handleRequest = 1;
        }
        return 1;
    };
    handler.cef.get_response_headers = [](cef_resource_handler_t *self, cef_response_t *response,
                                          int64_t *responseLength, cef_string_t *) {
        ResourceLoader *loader = FromHandler(self);
        cef_response_t *received = loader->response;
        loader->response = nullptr;
        if (received == nullptr) {
            // The request ended without any answer (a connection that never got one, or a cancelled load).
            response->set_status(response, kReceivedNothingStatus);
            *responseLength = 0;
        } else {
            response->set_status(response, received->get_status(received));
            CefString mime(CefString_TakeUserFree(received->get_mime_type(received)));
            response->set_mime_type(response, mime.Get());
            cef_string_multimap_t map = CefApi_Get()->cef_string_multimap_alloc();
            received->get_header_map(received, map);
            HeaderMap headers = ResourceLoader_ReadHeaderMap(map), filtered;
            CefApi_Get()->cef_string_multimap_free(map);
            const std::string url = CefString_TakeUserFree(received->get_url(received));
            const bool changed = RegexHeaderFilter_Filter(url.c_str(), headers, filtered);
            cef_string_multimap_t result = ResourceLoader_MakeHeaderMap(changed ? filtered : headers);
            response->set_header_map(response, result);
            CefApi_Get()->cef_string_multimap_free(result);
            // The length is given as -1, unknown, because only part of the body may have arrived;
            // the engine then reads until read returns 0.
            CefRef_Release(received);
            *responseLength = -1;
        }
        CefRef_Release(response);
    };
    handler.cef.skip = [](cef_resource_handler_t *, int64_t bytesToSkip, int64_t *bytesSkipped,
                          cef_resource_skip_callback_t *callback) -> int {
        CefRef_Release(callback);
        *bytesSkipped = bytesToSkip;
        return 1;
    };
    // Three answers are possible: 1 with bytes copied, 0 at the end of the data, or 1 with
    // bytesRead 0, which makes the engine wait for the callback.
    handler.cef.read = [](cef_resource_handler_t *self, void *dataOut, int bytesToRead, int *bytesRead,
                          cef_resource_read_callback_t *callback) -> int {
        ResourceLoader *loader = FromHandler(self);
        CHECK_ASSERT(loader->body.size() >= loader->consumed, "Unexpected stream data decrease");
        const size_t available = std::min<size_t>(loader->body.size() - loader->consumed, INT_MAX);
        *bytesRead = 0;
        if (available > 0) {
            const size_t count = std::min(available, static_cast<size_t>(std::max(bytesToRead, 0)));
            std::memcpy(dataOut, loader->body.data() + loader->consumed, count);
            loader->consumed += count;
            *bytesRead = static_cast<int>(count);
            CefRef_Release(callback);
            return 1;
        }
        if (loader->complete) {
            CefRef_Release(callback);
            return 0;
        }
        CHECK_ASSERT(!loader->readCallback, "callback already assigned");
        loader->readCallback = callback;
        loader->readBuffer = dataOut;
        loader->readSize = bytesToRead;
        return 1;
    };
    handler.cef.cancel = [](cef_resource_handler_t *self) { FromHandler(self)->Cancel(); };

    client.cef.on_download_data = [](cef_urlrequest_client_t *self, cef_urlrequest_t *request, const void *data,
                                     size_t length) {
        ResourceLoader *loader = FromClient(self);
        // The response must be in place before ContinueOpen, as the engine asks for the headers
        // next. Later pieces skip this because body is no longer empty.
        if (loader->response == nullptr && loader->body.empty())
            loader->KeepResponse(request);
        loader->ContinueOpen();
        const uint8_t *bytes = static_cast<const uint8_t *>(data);
        loader->body.insert(loader->body.end(), bytes, bytes + length);
        loader->ServePendingRead();
        CefRef_Release(request);
    };
    client.cef.on_request_complete = [](cef_urlrequest_client_t *self, cef_urlrequest_t *request) {
        ResourceLoader *loader = FromClient(self);
        loader->KeepResponse(request);
        loader->ContinueOpen();
        // If the request ends before open is called, this flag makes open answer at once; if a
        // read is waiting, ServePendingRead now finishes it even without data.
        loader->complete = true;
        loader->ServePendingRead();
        // The request holds the loader as its client, so giving it up here breaks the circle that
        // would keep both alive.
        CefRef_Release(loader->urlRequest);
        loader->urlRequest = nullptr;
        CefRef_Release(request);
    };
    client.cef.on_upload_progress = [](cef_urlrequest_client_t *, cef_urlrequest_t *request, int64_t, int64_t) {
        CefRef_Release(request);
    };
    client.cef.on_download_progress = [](cef_urlrequest_client_t *, cef_urlrequest_t *request, int64_t, int64_t) {
        CefRef_Release(request);
    };
    client.cef.get_auth_credentials = [](cef_urlrequest_client_t *, int isProxy, const cef_string_t *host, int port,
                                         const cef_string_t *realm, const cef_string_t *,
                                         cef_auth_callback_t *callback) -> int {
        const std::string hostText = CefString_ToUtf8(host), realmText = CefString_ToUtf8(realm);
        const bool asked = AuthCredentials_Request(isProxy != 0, hostText.c_str(), port, realmText.c_str(), callback);
        CefRef_Release(callback);
        return asked ? 1 : 0;
    };
}

// Images, scripts, style sheets and the like are left to the engine even when a rule set matches
// their URL.
bool IsLoadedResourceType(cef_resource_type_t type) {
    return type == RT_MAIN_FRAME || type == RT_SUB_FRAME || type == RT_XHR;
}

} // namespace

HeaderMap ResourceLoader_ReadHeaderMap(cef_string_multimap_t map) {
    HeaderMap headers;
    const CefApi *api = CefApi_Get();
    const size_t count = api->cef_string_multimap_size(map);
    // A name may occur several times, as Set-Cookie does; going by index keeps each occurrence as
    // an entry of its own.
    for (size_t index = 0; index < count; ++index) {
        CefString key, value;
        api->cef_string_multimap_key(map, index, key.Get());
        api->cef_string_multimap_value(map, index, value.Get());
        headers.emplace_back(CefString_ToUtf8(key.Get()), CefString_ToUtf8(value.Get()));
    }
    return headers;
}

cef_string_multimap_t ResourceLoader_MakeHeaderMap(const HeaderMap &headers) {
    cef_string_multimap_t map = CefApi_Get()->cef_string_multimap_alloc();
    for (const auto &[name, value] : headers) {
        CefString key(name), text(value);
        CefApi_Get()->cef_string_multimap_append(map, key.Get(), text.Get());
    }
    return map;
}

cef_resource_handler_t *ResourceLoader_Create(cef_request_t *request, cef_browser_t *browser, cef_frame_t *frame) {
    CHECK_POINTER(request);
    if (!IsLoadedResourceType(request->get_resource_type(request)))
        return nullptr;
    const std::string url = CefString_TakeUserFree(request->get_url(request));
    if (!RegexHeaderFilter_MatchesAnyUrl(url.c_str()))
        return nullptr;

    const CefApi *api = CefApi_Get();
    cef_request_t *copy = api->cef_request_create();
    if (copy == nullptr)
        return nullptr;
    {
        CefString urlText(url);
        CefString method(CefString_TakeUserFree(request->get_method(request)));
        cef_string_multimap_t headers = api->cef_string_multimap_alloc();
        request->get_header_map(request, headers);
        copy->set(copy, urlText.Get(), method.Get(), request->get_post_data(request), headers);
        api->cef_string_multimap_free(headers);
        // The URL itself serves as the first party unless the request names one below.
        copy->set_first_party_for_cookies(copy, urlText.Get());
        const std::string firstParty = CefString_TakeUserFree(request->get_first_party_for_cookies(request));
        if (!firstParty.empty()) {
            CefString firstPartyText(firstParty);
            copy->set_first_party_for_cookies(copy, firstPartyText.Get());
        }
        const std::string referrer = CefString_TakeUserFree(request->get_referrer_url(request));
        if (!referrer.empty()) {
            CefString referrerText(referrer);
            copy->set_referrer(copy, referrerText.Get(), request->get_referrer_policy(request));
        }
        // Stored credentials let the copy send and save cookies. UR_FLAG_STOP_ON_REDIRECT ends it
        // at a redirect, so a 302 goes back to the engine as the response and is not followed
        // here.
        copy->set_flags(copy,
                        request->get_flags(request) | UR_FLAG_ALLOW_STORED_CREDENTIALS | UR_FLAG_STOP_ON_REDIRECT);
    }

    ResourceLoader *loader = new ResourceLoader();
    cef_urlrequest_client_t *client = loader->Share<cef_urlrequest_client_t, &ResourceLoader::client>();
    if (frame != nullptr) {
        // The call takes over the references of copy and client, so neither is released here, even
        // if it returns null.
        loader->urlRequest = frame->create_urlrequest(frame, copy, client);
    } else {
        cef_browser_host_t *host = browser != nullptr ? browser->get_host(browser) : nullptr;
        // A null context makes the engine use its global one. The context's reference passes to
        // the create call below; the host's does not and is released after it.
        cef_request_context_t *context = host != nullptr ? host->get_request_context(host) : nullptr;
        loader->urlRequest = api->cef_urlrequest_create(copy, client, context);
        CefRef_Release(host);
    }
    if (loader->urlRequest == nullptr) {
        loader->Release();
        return nullptr;
    }
    // The creation reference goes to the engine with the handler. The client's reference is a
    // separate one, so the loader lives until both are gone.
    return &loader->handler.cef;
}
