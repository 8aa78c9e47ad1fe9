// The workflow URL filter: a workflow added by URL is accepted only when it lies under the skin's content URL and the
// skin store holds it, and its document is then put into the "workflow" web cache as a complete HTTP/1.1 response,
// so that the workflow run's fetch is answered without any network access.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "skin/skinhandler.h"

// The URL filter (url null for a workflow given as inline content: refused, since only the skin's own documents
// are accepted); true when the document was cached.
bool Host_ServeContentRequest(const char *url, void *user);

// The raw response writer: the skin handler's answer as the text of an HTTP/1.1 response head. The request has no
// headers; "Pragma", "Cache-Control" and "Expires" are dropped, so the cached entry never turns stale; the body is
// not kept here (the caller reads the skin file).
class HostResponse final : public SkinResponseSink {
public:
    std::string GetRequestHeader(const char *name) override;
    // The status line, the length line and the type line; true when the status is below 400.
    bool WriteResponse(const char *path, int32_t status, int64_t start, int64_t length) override;
    void SetResponseHeader(const char *name, const char *value) override;
    void SetResponseBody(std::vector<uint8_t> &&body) override;
    const std::string &Text() const { return text_; }

private:
    std::string text_;
};
