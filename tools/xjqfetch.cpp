// xjqfetch [--out PATH] [--range A-B] [--http1] URL: runs one web request on its own multi handle and writes the body
// to standard output or PATH; prints "status N" or "error CODE EXTRA" on standard error. Exit 0 on success, else 1.
#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "core/asyncfile.h"
#include "core/cmdline.h"
#include "core/core-class.h"
#include "core/eventqueue.h"
#include "core/notification.h"
#include "core/thread.h"
#include "crypto/certstorei.h"
#include "crypto/certstoreplatform.h"
#include "net/proxy/quillet.h"
#include "net/webget.h"
#include "net/webrequest.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: xjqfetch [--out PATH] [--range A-B] [--http1] URL\n");
    return 1;
}

bool ParseRange(std::string_view text, int64_t *start, int64_t *end) {
    const size_t dash = text.find('-');
    if (dash == std::string_view::npos || dash == 0)
        return false;
    try {
        *start = std::stoll(std::string(text.substr(0, dash)));
        *end = dash + 1 < text.size() ? std::stoll(std::string(text.substr(dash + 1))) : 0;
    } catch (...) {
        return false;
    }
    return *start >= 0 && *end >= 0;
}

int Fetch(const char *url, const char *out, int64_t start, int64_t end) {
    WebRequest *request = nullptr;
    WebRequest_DefaultCreate(&request, "xjqfetch", nullptr, nullptr);
    if (request == nullptr)
        return 1;
    WebRequest_SetUrl(request, url);
    WebRequest_SetRange(request, start, end);
    if (out != nullptr)
        WebRequest_SetFile(request, out);
    CURLM *multi = curl_multi_init();
    const bool ran = WebRequest_Perform(request, multi);
    int32_t code = 0;
    int32_t codeEx = 0;
    WebRequest_GetError(request, &code, &codeEx);
    const int32_t status = WebRequest_GetStatusCode(request);
    if (const std::vector<uint8_t> *body = WebRequest_GetResponseBody(request);
        body != nullptr && !body->empty() && out == nullptr)
        std::fwrite(body->data(), 1, body->size(), stdout);
    std::fflush(stdout);
    if (!ran || code != 0)
        std::fprintf(stderr, "error %d %d\n", code, codeEx);
    else
        std::fprintf(stderr, "status %d\n", status);
    const bool success = ran && WebRequest_IsSuccess(request);
    WebRequest_Delete(request, 1);
    curl_multi_cleanup(multi);
    return success ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    const char *out = nullptr;
    const char *url = nullptr;
    int64_t start = 0;
    int64_t end = 0;
    for (int i = 1; i < argc; i++) {
        const std::string_view arg(argv[i]);
        if (arg == "--out" && i + 1 < argc)
            out = argv[++i];
        else if (arg == "--range" && i + 1 < argc) {
            if (!ParseRange(argv[++i], &start, &end))
                return Usage();
        } else if (arg == "--http1")
            continue; // read by the request from the command line
        else if (arg.starts_with("--") || url != nullptr)
            return Usage();
        else
            url = argv[i];
    }
    if (url == nullptr)
        return Usage();
    CmdLine_Initialize(CmdLine_FromArguments(argc, argv).c_str());
    Class_Init();
    Thread_Initialize();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    AsyncFile_Initialize();
    WebGet_Init();
    quillet_global_init();
    CertStorePlatform *platform = CertStorePlatform_Create();
    CertStoreInterface *store = CertStorePlatform_GetInterface(platform);
    WebGet_SetCertStore(store);
    CertStoreInterface_Release(&store);
    const int result = Fetch(url, out, start, end);
    WebGet_SetCertStore(nullptr);
    CertStorePlatform_Release(&platform);
    quillet_global_uninit();
    WebGet_Shutdown();
    AsyncFile_Shutdown();
    NotificationCenter_Uninit();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    Class_Uninit();
    return result;
}
