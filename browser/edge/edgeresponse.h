// What the Edge views answer web-resource requests with: the skin-file answer through SkinHandler, the response sink
// SkinHandler writes into, IStream adapters over the program's own bytes, skin files and memory streams, and the
// readers of a request's headers and body. Main thread only.
#pragma once

#include <string>
#include <vector>

#include "browser/edge/webview2.h"
#include "skin/skinhandler.h"

struct MemoryStream;
struct SkinFile;

// The skin-file answer for a request of the content origin (GET, POST and HEAD only); null when SkinHandler refuses.
ICoreWebView2WebResourceResponse *EdgeSkinResource_Respond(ICoreWebView2Environment *environment, const char *uri,
                                                           ICoreWebView2WebResourceRequest *request);

// SkinHandler's sink over one request and the response being filled.
class EdgeResponseSink : public SkinResponseSink {
public:
    EdgeResponseSink(ICoreWebView2WebResourceRequest *request, ICoreWebView2WebResourceResponse *response)
        : request_(request), response_(response) {}
    std::string GetRequestHeader(const char *name) override;
    bool WriteResponse(const char *path, int32_t status, int64_t start, int64_t length) override;
    void SetResponseHeader(const char *name, const char *value) override;
    void SetResponseBody(std::vector<uint8_t> &&body) override { body_ = std::move(body); }

    std::vector<uint8_t> &Body() { return body_; }
    // Whether SkinHandler set a header of that name (case ignored).
    bool HasHeader(const char *name) const;

private:
    ICoreWebView2WebResourceRequest *request_;
    ICoreWebView2WebResourceResponse *response_;
    int64_t rangeStart_ = 0;
    int64_t contentLength_ = 0;
    std::vector<uint8_t> body_;
    std::vector<std::string> headerNames_;
};

// IStream adapters (one reference each); Read delivers the bytes, the other methods answer E_NOTIMPL.
IStream *ComStream_FromText(const std::string &text);
IStream *ComStream_FromBytes(std::vector<uint8_t> &&bytes);
IStream *ComStream_FromSkinFile(SkinFile *file);
IStream *ComStream_FromMemoryStream(MemoryStream *stream);

// The value of the request's header of that name; empty when it has none or its headers cannot be read.
std::string EdgeRequest_GetHeader(ICoreWebView2WebResourceRequest *request, const char *name);

// The request's whole body as bytes (empty without one).
std::string EdgeRequestBody_Read(IStream *content);
