// CefSkinResource: the content origin's answers from the skin store through SkinHandler, on the engine's IO thread
// only (hence its plain count): status and headers, then an open skin file streamed in pieces or a small body.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "browser/cef/cefinterop.h"
#include "browser/cef/cefruntime.h"
#include "core/mime.h"
#include "core/str.h"
#include "skin/skinapp.h"
#include "skin/skinhandler.h"

namespace {

// Serves one request through callbacks that share state in the handler object. The open callback
// keeps the request, then Headers runs SkinHandler, which writes status, headers and either a file
// or a body through the sink. Read and Skip then work on what Headers left behind, so they mean
// nothing before it has run. Request and response are held only until Headers ends, while the file
// lives as long as the object.
constexpr const char *kServerName = "Rara-Zuv";
constexpr const char *kServerVersion = "0.84";

const std::string &ServerHeader() {
    static const std::string value = fmt::format("{} ({})", kServerName, kServerVersion);
    return value;
}

// The final 1 makes the call overwrite an existing header of that name rather than keep it.
void SetHeader(cef_response_t *response, const char *name, const std::string &value) {
    CefString key(name);
    CefString text(value);
    response->set_header_by_name(response, key.Get(), text.Get(), 1);
}

// The sink needs only a pointer here; its methods use the owner's members and are therefore
// defined after the class.
class CefSkinResource;

// SkinHandler's sink over the request and the response being written.
class SkinResourceSink : public SkinResponseSink {
public:
    explicit SkinResourceSink(CefSkinResource *owner) : owner_(owner) {}
    std::string GetRequestHeader(const char *name) override;
    bool WriteResponse(const char *path, int32_t status, int64_t start, int64_t length) override;
    void SetResponseHeader(const char *name, const char *value) override;
    void SetResponseBody(std::vector<uint8_t> &&body) override;

private:
    // Not counted: the sink is a member of its owner and cannot outlive it.
    CefSkinResource *owner_;
};

class CefSkinResource : public CefObject<CefSkinResource, false> {
public:
    CefInterface<cef_resource_handler_t> resource{};
    SkinResourceSink sink{this};
    // A held reference from open until the end of Headers, null otherwise.
    cef_request_t *request = nullptr;
    // Set only while SkinHandler runs inside Headers, which is the only time the sink can write.
    cef_response_t *response = nullptr;
    // The length given to WriteResponse. It is announced to the engine and also caps how much of
    // body is delivered.
    int64_t responseLength = 0;
    // Filled by SkinHandler_HandleRequest and owned from then on. When it is set, body is ignored.
    SkinFile *file = nullptr;
    std::vector<uint8_t> body;
    // Bytes of body already delivered or skipped; a file keeps its own position instead.
    size_t readPosition = 0;
    bool failed = false;

    CefSkinResource() {
        Bind<cef_resource_handler_t, &CefSkinResource::resource>();
        resource.cef.open = [](cef_resource_handler_t *self, cef_request_t *request, int *handle,
                               cef_callback_t *callback) {
            // The callback is for answering later. Everything here is answered at once, so it is
            // only released.
            CefRef_Release(callback);
            CefSkinResource *handler = Self(self);
            // Drops the request of an earlier open, if there is one, before taking over the new
            // reference.
            CefRef_Release(handler->request);
            handler->request = request;
            *handle = 1;
            // A handle of 1 together with a return of 1 tells the engine that the request was
            // dealt with immediately.
            return 1;
        };
        resource.cef.get_response_headers = [](cef_resource_handler_t *self, cef_response_t *response, int64_t *length,
                                               cef_string_t *) { Self(self)->Headers(response, length); };
        resource.cef.read = [](cef_resource_handler_t *self, void *data, int count, int *read,
                               cef_resource_read_callback_t *callback) {
            CefRef_Release(callback);
            return Self(self)->Read(data, count, read) ? 1 : 0;
        };
        resource.cef.skip = [](cef_resource_handler_t *self, int64_t count, int64_t *skipped,
                               cef_resource_skip_callback_t *callback) {
            CefRef_Release(callback);
            return Self(self)->Skip(count, skipped) ? 1 : 0;
        };
        // Nothing to stop, as no work is pending between callbacks; the destructor frees what is
        // held.
        resource.cef.cancel = [](cef_resource_handler_t *) {};
    }
    ~CefSkinResource() {
        if (file != nullptr) {
            SkinFile_Close(file);
            SkinFile_Release(&file);
        }
        CefRef_Release(response, request);
    }

    static CefSkinResource *Self(cef_resource_handler_t *cef) {
        return From<cef_resource_handler_t, &CefSkinResource::resource>(cef);
    }

    void Headers(cef_response_t *given, int64_t *length) {
        // With a development server in use, its pages have another origin, so they need this
        // header to read the answer.
        const std::string origin = SkinApp_GetDevServerOrigin();
        if (!origin.empty())
            SetHeader(given, "Access-Control-Allow-Origin", origin);
        const std::string url = request != nullptr ? CefString_TakeUserFree(request->get_url(request)) : "";
        // The response is lent to the sink for the length of the call, then dropped and nulled, so
        // a late write finds null and does nothing.
        CefRef_Release(response);
        response = given;
        failed = !SkinHandler_HandleRequest(&sink, url.c_str(), nullptr, false, &file);
        CefRef_Release(response);
        response = nullptr;
        *length = responseLength;
        // Nothing after the headers needs the request; GetRequestHeader answers with an empty
        // string from here on.
        CefRef_Release(request);
        request = nullptr;
    }

    // False with zero bytes read is how the engine learns that the response is over, both at the
    // end of the data and after a failure.
    bool Read(void *data, int count, int *read) {
        *read = 0;
        if (failed || count <= 0)
            return false;
        if (file != nullptr) {
            int32_t got = 0;
            // A read that delivers nothing leaves got at 0 and so ends the response.
            SkinFile_Read(file, data, count, &got);
            *read = got;
        } else if (!body.empty()) {
            // With responseLength 10, a body of 8 bytes and 6 already read, left is min(10, 8) - 6
            // = 2. A request for 4 bytes then copies 2, and the next one copies none and ends the
            // response. The clamp also turns a negative remainder into 0.
            const int64_t left = std::min<int64_t>(responseLength, static_cast<int64_t>(body.size())) -
                                 static_cast<int64_t>(readPosition);
            const int64_t n = std::clamp<int64_t>(left, 0, count);
            memcpy(data, body.data() + readPosition, static_cast<size_t>(n));
            readPosition += static_cast<size_t>(n);
            *read = static_cast<int>(n);
        }
        return *read > 0;
    }

    // Skipping is all or nothing. The error code set first stands unless the whole count could be
    // skipped, and a count that is zero or negative never reports success.
    bool Skip(int64_t count, int64_t *skipped) {
        *skipped = ERR_REQUEST_RANGE_NOT_SATISFIABLE;
        if (file != nullptr) {
            if (SkinFile_Seek(file, count, 1))
                *skipped = count;
        } else if (!body.empty()) {
            const int64_t left = std::min<int64_t>(responseLength, static_cast<int64_t>(body.size())) -
                                 static_cast<int64_t>(readPosition);
            // With 2 bytes left, a skip of 3 is refused and the position does not move.
            if (left >= count && count >= 0) {
                readPosition += static_cast<size_t>(count);
                *skipped = count;
            }
        }
        return *skipped == count && count > 0;
    }
};

std::string SkinResourceSink::GetRequestHeader(const char *name) {
    cef_request_t *request = owner_->request;
    if (request == nullptr)
        return {};
    CefString key(name);
    // A header the request lacks comes back as an empty string.
    return CefString_TakeUserFree(request->get_header_by_name(request, key.Get()));
}

// The start offset is not needed here, so the parameter has no name. The length is recorded even
// for error statuses.
bool SkinResourceSink::WriteResponse(const char *path, int32_t status, int64_t, int64_t length) {
    cef_response_t *response = owner_->response;
    if (response == nullptr)
        return false;
    response->set_status(response, status);
    owner_->responseLength = length;
    SetHeader(response, "Server", ServerHeader());
    if (status >= 100 && status <= 399) {
        // A type already set through SetResponseHeader wins; guessing from the path is only the
        // fallback, and an unknown extension leaves the type unset.
        const std::string current = CefString_TakeUserFree(response->get_mime_type(response));
        if (current.empty()) {
            const MimeType type = Mime_GetTypeForPath(path != nullptr ? path : "");
            if (type.type != nullptr && type.subtype != nullptr) {
                CefString mime(std::string(type.type) + "/" + type.subtype);
                response->set_mime_type(response, mime.Get());
            }
        }
    }
    // Narrower than the range that gets a type: 206 gives true, while 304 gets a type but returns
    // false.
    return status >= 200 && status <= 299;
}

void SkinResourceSink::SetResponseHeader(const char *name, const char *value) {
    cef_response_t *response = owner_->response;
    if (response == nullptr || name == nullptr)
        return;
    // The content type goes into the response's own MIME field, which is where WriteResponse looks
    // before it guesses one.
    if (Str_StartsWithNoCase(name, "Content-Type")) {
        CefString mime(value != nullptr ? value : "");
        response->set_mime_type(response, mime.Get());
    } else {
        SetHeader(response, name, value != nullptr ? value : "");
    }
}

void SkinResourceSink::SetResponseBody(std::vector<uint8_t> &&body) {
    owner_->body = std::move(body);
    // Reading starts over with the new body.
    owner_->readPosition = 0;
}

} // namespace

// The method comparison is case-sensitive, and any other method gets null instead of a handler.
// The request is only inspected here; the handler receives it through open. The returned pointer
// carries the object's initial reference.
cef_resource_handler_t *CefSkinResource_Create(const char *, cef_request_t *request) {
    if (request == nullptr)
        return nullptr;
    const std::string method = CefString_TakeUserFree(request->get_method(request));
    if (method != "POST" && method != "GET" && method != "HEAD")
        return nullptr;
    return &(new CefSkinResource())->resource.cef;
}
