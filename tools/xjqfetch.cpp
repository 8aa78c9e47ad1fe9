// xjqfetch [--out PATH] [--range A-B] [--http1] [--doc] [--har[=N]] URL: runs one web request on its own multi handle
// and writes the body to standard output or PATH; prints "status N" or "error CODE EXTRA: CAUSE" on standard error, the
// cause in words (the failed check when a server's certificate failed). With --doc the URL is
// fetched as a document (through the web pool on a main loop) and printed as compact JSON; with --har the request
// goes through the web pool and the exchange is logged to xjqfetch.har (N: indentation width). Exit 0 on success,
// else 1.
#include <curl/curl.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "core/asyncfile.h"
#include "core/cmdline.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/programargs.h"
#include "core/thread.h"
#include "crypto/certstorei.h"
#include "crypto/certstoreplatform.h"
#include "net/asynchttp.h"
#include "net/networklog.h"
#include "net/proxy/quillet.h"
#include "net/webget.h"
#include "net/webpool.h"
#include "net/webrequest.h"

namespace {

constexpr ProgramArgs kProgram = {"xjqfetch",
                                  "usage: xjqfetch [--out PATH] [--range A-B] [--http1] [--doc] [--har[=N]] URL\n"
                                  "Runs one web request and writes its body to standard output or PATH.\n"};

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

constexpr double MAIN_LOOP_LIMIT = 300;

// The main loop: runs "Global" until the condition holds; false after the time limit.
template <typename F> bool RunMainLoop(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(MAIN_LOOP_LIMIT);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        EventQueue_Flush(nullptr);
        usleep(500);
    }
    return true;
}

// The error pair and its cause in words: the given cause, else the system's wording of the pair.
void PrintError(int32_t code, int32_t codeEx, const std::string &cause) {
    const std::string words = !cause.empty() ? cause : code != 0 ? WebGet_GetErrorMessage(code, codeEx) : std::string();
    Output_Error("error %d %d%s%s\n", code, codeEx, words.empty() ? "" : ": ", words.c_str());
}

int FetchDocument(const char *url) {
    AsyncHTTP fetch;
    AsyncHTTP_Create(&fetch);
    AsyncHTTP_SetFormat(&fetch, ASYNCHTTP_FORMAT_AUTO);
    const bool ended = AsyncHTTP_Start(&fetch, url, false) && RunMainLoop([&] { return !AsyncHTTP_IsBusy(&fetch); });
    int32_t code = 0;
    int32_t codeEx = 0;
    AsyncHTTP_GetError(&fetch, &code, &codeEx);
    const bool success = ended && code == 0;
    if (success) {
        Json json{};
        Json_Init(&json, AsyncHTTP_GetResult(&fetch), true);
        std::ostringstream text;
        Json_WriteToOutputStream(text, &json);
        Output_Payload(text.str().data(), text.str().size());
        Output_Payload("\n", 1);
        std::fflush(stdout);
    } else {
        PrintError(code, codeEx, std::string());
    }
    AsyncHTTP_Destroy(&fetch);
    return success ? 0 : 1;
}

struct PoolOwner {
    const WebRequestCallbacks *ops;
    bool done;
};

void OnPoolComplete(WebRequest *request) {
    static_cast<PoolOwner *>(request->options.callbacks)->done = true;
}

const WebRequestCallbacks POOL_OWNER_OPS = {nullptr, nullptr, OnPoolComplete};

int Fetch(const char *url, const char *out, int64_t start, int64_t end, bool pooled) {
    WebRequest *request = nullptr;
    PoolOwner owner = {&POOL_OWNER_OPS, false};
    WebRequest_DefaultCreate(&request, "xjqfetch", pooled ? &owner : nullptr, nullptr);
    if (request == nullptr)
        return 1;
    WebRequest_SetUrl(request, url);
    WebRequest_SetRange(request, start, end);
    if (out != nullptr)
        WebRequest_SetFile(request, out);
    CURLM *multi = curl_multi_init();
    const bool ran = pooled ? WebRequest_Start(request) && RunMainLoop([&] { return owner.done; })
                            : WebRequest_Perform(request, multi);
    int32_t code = 0;
    int32_t codeEx = 0;
    WebRequest_GetError(request, &code, &codeEx);
    const int32_t status = WebRequest_GetStatusCode(request);
    if (const std::vector<uint8_t> *body = WebRequest_GetResponseBody(request);
        body != nullptr && !body->empty() && out == nullptr)
        Output_Payload(body->data(), body->size());
    std::fflush(stdout);
    if (!ran || code != 0) {
        // A failed certificate check is one error pair whatever failed; the request keeps which check it was.
        PrintError(code, codeEx, code == WebError_Connect ? request->attempt.certificateProblem : std::string());
    } else
        Output_Error("status %d\n", status);
    const bool success = ran && WebRequest_IsSuccess(request);
    WebRequest_Delete(request, 1);
    curl_multi_cleanup(multi);
    return success ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    const char *out = nullptr;
    const char *url = nullptr;
    bool document = false;
    bool har = false;
    int32_t indent = -1;
    int64_t start = 0;
    int64_t end = 0;
    for (int i = 1; i < argc; i++) {
        const std::string_view arg(argv[i]);
        if (arg == "--out" && i + 1 < argc)
            out = argv[++i];
        else if (arg == "--range" && i + 1 < argc) {
            if (!ParseRange(argv[++i], &start, &end))
                return ProgramArgs_Refuse(kProgram, argc, argv, "--range takes START-END, not " + std::string(argv[i]));
        } else if (arg == "--http1") {
            continue; // read by the request from the command line
        } else if (arg == "--doc") {
            document = true;
        } else if (arg == "--har" || arg.starts_with("--har=")) {
            har = true;
            if (arg.size() > 6 && arg[6] >= '0' && arg[6] <= '9')
                indent = static_cast<int32_t>(std::strtol(argv[i] + 6, nullptr, 0));
        } else if (arg.starts_with("-")) {
            return ProgramArgs_Refuse(kProgram, argc, argv);
        } else if (url != nullptr) {
            return ProgramArgs_Refuse(kProgram, argc, argv, "one URL only: \"" + std::string(arg) + "\" is one more");
        } else if (arg.find("://") == std::string_view::npos) {
            // A word without a scheme would reach the resolver as a host name.
            return ProgramArgs_Refuse(kProgram, argc, argv,
                                      "\"" + std::string(arg) + "\" is no URL (it begins with a scheme: http://...)");
        } else {
            url = argv[i];
        }
    }
    if (url == nullptr)
        return ProgramArgs_Refuse(kProgram, argc, argv, "a URL is missing");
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
    if (har)
        NetworkLog_Configure(true, "xjqfetch.har", indent, false);
    const int result = document ? FetchDocument(url) : Fetch(url, out, start, end, har);
    if (WebPool *pool = WebPool_Peek(); pool != nullptr)
        WebPool::Shutdown(pool);
    NetworkLog_Flush();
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
