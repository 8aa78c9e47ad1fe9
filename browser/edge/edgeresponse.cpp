// Edge web-resource responses: the skin-file answer, its response sink and the IStream adapters.
#include "browser/edge/edgeresponse.h"

#include <climits>

#include "core/memstream.h"
#include "core/mime.h"
#include "core/str.h"
#include "core/streamview.h"
#include "net/url.h"
#include "net/webget.h"
#include "skin/skinfile.h"

namespace {

// An IStream that reads one core stream and owns what lies under it.
class ComStream : public ComObjectOf<ComCounting::Saturating, IID_IStream, IStream> {
public:
    // Copies at most one run of bytes and reports S_OK only when at least one arrived; an
    // exhausted, failed, closed or absent stream gives S_FALSE with a count of 0.
    // EdgeRequestBody_Read depends on that to end its loop.
    HRESULT Read(void *buffer, ULONG size, ULONG *read) override {
        ULONG done = 0;
        HRESULT result = S_FALSE;
        if (stream_ != nullptr && Stream_IsOpen(stream_)) {
            // The core reader takes a signed 32-bit count, so a larger request is capped first: a
            // size of 0x90000000 asks for 2147483647 bytes, where an unchecked cast would turn
            // negative. The caller sees a short read and asks again.
            const int32_t count = Stream_Read(stream_, buffer, static_cast<int32_t>(std::min<ULONG>(size, INT32_MAX)));
            done = count > 0 ? static_cast<ULONG>(count) : 0;
            result = done > 0 ? S_OK : S_FALSE;
        }
        // COM lets a caller pass null when it does not want the count.
        if (read != nullptr)
            *read = done;
        return result;
    }
    HRESULT Write(const void *, ULONG, ULONG *) override { return E_NOTIMPL; }
    HRESULT Seek(int64_t, DWORD, uint64_t *) override { return E_NOTIMPL; }
    HRESULT SetSize(uint64_t) override { return E_NOTIMPL; }
    HRESULT Commit(DWORD) override { return E_NOTIMPL; }

    // The bytes move into the object before the view is set over them, since the view is given a
    // pointer into the vector's storage. bytes_ must not be resized or reassigned afterwards, or
    // that pointer would dangle.
    static ComStream *OverBytes(std::vector<uint8_t> &&bytes) {
        ComStream *stream = new ComStream();
        stream->bytes_ = std::move(bytes);
        stream->view_ = StreamView_Create();
        StreamView_SetBuffer(stream->view_, stream->bytes_.data(), static_cast<int64_t>(stream->bytes_.size()),
                             static_cast<int64_t>(stream->bytes_.size()));
        stream->stream_ = StreamView_GetStream(stream->view_);
        return stream;
    }
    // Takes the file over: the destructor closes and releases it, so the caller must not do so
    // after this call.
    static ComStream *OverFile(SkinFile *file) {
        ComStream *stream = new ComStream();
        stream->file_ = file;
        stream->stream_ = SkinFile_GetStream(file);
        return stream;
    }
    // Takes over the caller's hold on the memory stream, which the destructor gives back.
    static ComStream *OverMemory(MemoryStream *memory) {
        ComStream *stream = new ComStream();
        stream->memory_ = memory;
        stream->stream_ = MemoryStream_GetStream(memory);
        return stream;
    }

private:
    ComStream() = default;
    // Runs when the last COM reference goes. The view is released here, in the body, while bytes_
    // still exists, because members are destroyed only after the body ends.
    ~ComStream() override {
        if (view_ != nullptr)
            StreamView_Release(&view_);
        if (file_ != nullptr) {
            SkinFile_Close(file_);
            SkinFile_Release(&file_);
        }
        if (memory_ != nullptr)
            MemoryStream_Release(&memory_);
    }

    // Borrowed from whichever of view_, file_ or memory_ is set, so it is never released by itself
    // and is valid only as long as that owner.
    Stream *stream_ = nullptr;
    std::vector<uint8_t> bytes_;
    StreamView *view_ = nullptr;
    SkinFile *file_ = nullptr;
    MemoryStream *memory_ = nullptr;
};

// get_Headers hands out a reference of its own, hence the Release. When the headers cannot be had,
// the header is dropped without a word to the caller.
void AppendHeader(ICoreWebView2WebResourceResponse *response, const char *name, const char *value) {
    ICoreWebView2HttpResponseHeaders *headers = nullptr;
    if (SUCCEEDED(response->get_Headers(&headers)) && headers != nullptr) {
        headers->AppendHeader(name, value);
        headers->Release();
    }
}

} // namespace

// Copies the text, so the caller's string may go at once; the length comes from the iterators, so
// zero bytes inside are kept.
IStream *ComStream_FromText(const std::string &text) {
    return ComStream::OverBytes(std::vector<uint8_t>(text.begin(), text.end()));
}

IStream *ComStream_FromBytes(std::vector<uint8_t> &&bytes) {
    return ComStream::OverBytes(std::move(bytes));
}

IStream *ComStream_FromSkinFile(SkinFile *file) {
    return ComStream::OverFile(file);
}

IStream *ComStream_FromMemoryStream(MemoryStream *stream) {
    return ComStream::OverMemory(stream);
}

// Reads in pieces of 8192 bytes until the stream has no more: a body of 10000 bytes comes as 8192,
// then 1808, then an empty read that ends the loop. The stream is read from where it stands and
// stays the caller's to release.
std::string EdgeRequestBody_Read(IStream *content) {
    std::string body;
    if (content == nullptr)
        return body;
    char piece[8192];
    for (;;) {
        ULONG read = 0;
        const HRESULT result = content->Read(piece, sizeof piece, &read);
        // Appended before the result is tested, because a stream may deliver its last bytes
        // together with S_FALSE.
        body.append(piece, read);
        if (result != S_OK || read == 0)
            return body;
    }
}

std::string EdgeRequest_GetHeader(ICoreWebView2WebResourceRequest *request, const char *name) {
    std::string value;
    ICoreWebView2HttpRequestHeaders *headers = nullptr;
    if (SUCCEEDED(request->get_Headers(&headers)) && headers != nullptr) {
        // A failed lookup must not leave half-written text behind, so callers can take empty to
        // mean no header.
        if (FAILED(headers->GetHeader(name, &value)))
            value.clear();
        headers->Release();
    }
    return value;
}

// ---- EdgeResponseSink ----

std::string EdgeResponseSink::GetRequestHeader(const char *name) {
    return EdgeRequest_GetHeader(request_, name);
}

// Replaces the status that the response was created with. The length goes through
// SetResponseHeader, so HasHeader knows about Content-Length too.
bool EdgeResponseSink::WriteResponse(const char *, int32_t status, int64_t start, int64_t length) {
    response_->put_ReasonPhrase(WebGet_GetStatusText(status));
    response_->put_StatusCode(status);
    rangeStart_ = start;
    contentLength_ = length;
    SetResponseHeader("Content-Length", std::to_string(length).c_str());
    return true;
}

void EdgeResponseSink::SetResponseHeader(const char *name, const char *value) {
    // The names are noted here because HasHeader answers from this list and not from the response.
    // Headers added directly with AppendHeader are therefore unknown to it.
    headerNames_.emplace_back(name);
    AppendHeader(response_, name, value);
}

bool EdgeResponseSink::HasHeader(const char *name) const {
    for (const std::string &own : headerNames_)
        if (Str_EqualNoCase(own.c_str(), name))
            return true;
    return false;
}

// ---- The skin-file answer ----

ICoreWebView2WebResourceResponse *EdgeSkinResource_Respond(ICoreWebView2Environment *environment, const char *uri,
                                                           ICoreWebView2WebResourceRequest *request) {
    std::string method;
    request->get_Method(&method);
    // Any other method returns null before a response exists, which leaves the request unanswered
    // by this code.
    if (method != "POST" && method != "GET" && method != "HEAD")
        return nullptr;
    ICoreWebView2WebResourceResponse *response = nullptr;
    // The 200 is only a starting value; SkinHandler sets the real status through the sink's
    // WriteResponse.
    if (FAILED(environment->CreateWebResourceResponse(nullptr, 200, "OK", "", &response)) || response == nullptr)
        return nullptr;
    EdgeResponseSink sink(request, response);
    SkinFile *file = nullptr;
    if (!SkinHandler_HandleRequest(&sink, uri, nullptr, true, &file)) {
        // A refusal can still have opened a file, and as no stream has taken it over yet, it is
        // closed here.
        if (file != nullptr) {
            SkinFile_Close(file);
            SkinFile_Release(&file);
        }
        response->Release();
        return nullptr;
    }
    IStream *content = nullptr;
    if (file != nullptr) {
        // From here on the stream owns the file, and no path below may close it.
        content = ComStream_FromSkinFile(file);
        const std::string name = URL_GetFilename(uri);
        // The type for a URL without a file name, such as one ending in a slash; otherwise the
        // name decides.
        std::string type = "application/octet-stream";
        if (!name.empty()) {
            const MimeType mime = Mime_GetTypeForPath(name);
            type = std::string(mime.type) + "/" + mime.subtype;
        }
        AppendHeader(response, "Content-Type", type.c_str());
    } else if (!sink.Body().empty()) {
        // Moving empties the sink's body, so the test for an empty body has to come first.
        content = ComStream_FromBytes(std::move(sink.Body()));
        // The data store's JSON comes with its own Content-Type: a second one would leave the type ambiguous.
        if (!sink.HasHeader("Content-Type"))
            AppendHeader(response, "Content-Type", "application/json");
    }
    // content stays null when there is neither file nor body, and the answer then has headers and
    // status only. The response holds its own reference to the stream, so the one made here is
    // released afterwards.
    response->put_Content(content);
    if (content != nullptr)
        content->Release();
    return response;
}
