// The cost of a page's synchronous NativeInterop call on the WebKitGTK runtime, against a bare handler of the same
// custom scheme in the same view: the page alternates batches of 20 calls of each kind (the same request body),
// times each batch with performance.now() (whole milliseconds in this engine) and reports the median and 99th
// percentile of the per-call means of both. The goal: the NativeInterop call
// within 1.5 times the echo. Needs a display (run under xvfb-run -a).
//   edgeinterop_bench [--calls=N]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "browser/edge/edgeresponse.h"
#include "browser/edge/linux/webkitruntime.h"
#include "browser/edge/nativeinterop.h"
#include "browser/edge/webview2.h"
#include "core/cmdline.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/thread.h"
#include "crypto/auth.h"
#include "skin/skinapp.h"
#include "skin/ui/nativeui.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

namespace {

// The script uses synchronous requests, so each call ends before the next starts and a batch time
// holds nothing but its own 20 calls. Both kinds carry the same id and binding. With calls=2000
// the loop runs 110 rounds: the first 10 (200 calls of each kind) are warm-up and dropped, which
// leaves 100 means per kind. After sorting, the median is entry 50 and the p99 entry 99, the
// largest one. A clock of whole milliseconds over 20 calls gives means in steps of 0.05 ms.
constexpr const char *kPage = R"HTML(<!DOCTYPE html><html><body><script>
const query = new URLSearchParams(location.search);
const id = query.get('id'), calls = Number(query.get('calls')), warm = 200;
const base = location.href.slice(0, location.href.lastIndexOf('/') + 1);
const host = chrome.webview.hostObjects.sync.NativeInterop;
const binding = JSON.stringify({method: 'ping'});
const body = JSON.stringify({method: 'invoke', args: [id, binding]});
const post = (path, text) => {
  const request = new XMLHttpRequest();
  request.open('POST', base + path, false);
  request.setRequestHeader('Content-Type', 'application/json');
  request.send(text);
  return request.responseText;
};
// The page's clock ticks in whole milliseconds: each figure is the mean of a batch of calls of one kind.
const batch = 20, echo = [], invoke = [];
const time = (step) => {
  const start = performance.now();
  for (let i = 0; i < batch; i++)
    step();
  return (performance.now() - start) / batch;
};
for (let round = 0; round * batch < warm + calls; round++) {
  const e = time(() => post('echo', body));
  const v = time(() => host.invoke(id, binding));
  if (round * batch >= warm) { echo.push(e); invoke.push(v); }
}
const stats = (list) => {
  list.sort((a, b) => a - b);
  return {median: list[Math.floor(list.length / 2)], p99: list[Math.floor(list.length * 0.99)]};
};
post('result', JSON.stringify({echo: stats(echo), invoke: stats(invoke)}));
</script></body></html>)HTML";

// The page's object: every call answers {"returnValue": true}.
bool Ping(void *, Dictionary *, Dictionary *response) {
    return Dictionary_SetBooleanByKey(response, "returnValue", true);
}

// Refuses each class name but its own. For its own it fills in just the invoke function and leaves
// the other outputs as the caller set them: Ping ignores its first argument, so there is no state
// to create or free.
bool CreatePing(const char *className, char *, int32_t, void *, InteropExecuteFunction, InteropInvokeFunction *invoke,
                InteropReleaseFunction *, InteropProcessFunction *, void **) {
    if (strcmp(className, "Bench.Ping") != 0)
        return false;
    *invoke = Ping;
    return true;
}

// Set by Handler on failure or once the figures have arrived, and polled by the timer in main,
// which then ends the message loop.
bool gDone = false;
// The exit status: it stays 1 until figures have been parsed, so a failed start or a timeout
// counts as failure.
int gStatus = 1;

// The page and its echo: "index.html" is the page, "echo" a fixed small answer, "result" the page's figures.
// It lives on main's stack for the whole run: its count is not kept.
class Handler : public ICoreWebView2WebResourceRequestedEventHandler,
                public ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                public ICoreWebView2CreateCoreWebView2ControllerCompletedHandler {
public:
    Handler(HWND window, std::string instanceId, int calls)
        : window_(window), instanceId_(std::move(instanceId)), calls_(calls) {}

    HRESULT QueryInterface(const IID &, void **) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    // First step of the chain: the environment asks for a controller, whose own Invoke prepares
    // the view and navigates; from then on the page drives the run through its requests.
    HRESULT Invoke(HRESULT result, ICoreWebView2Environment *environment) override {
        if (FAILED(result))
            return Fail("no environment");
        environment_ = environment;
        // The pointer is used after this callback returns, when responses are made, so it needs a
        // reference of its own; Close gives it back.
        environment_->AddRef();
        return environment_->CreateCoreWebView2Controller(
            window_, static_cast<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler *>(this));
    }
    HRESULT Invoke(HRESULT result, ICoreWebView2Controller *controller) override {
        // A failed result is tested first, so the controller is not touched in that case. The
        // reference that get_CoreWebView2 stores in view_ is released by Close.
        if (FAILED(result) || FAILED(controller->get_CoreWebView2(&view_)))
            return Fail("no view");
        controller_ = controller;
        controller_->AddRef();
        // The object, the filter and the request handler must all be in place before Navigate: the
        // page itself is served by this handler, and its script reads NativeInterop as soon as it
        // runs.
        IDispatch *object = NativeInteropDispatch_Create("");
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_DISPATCH;
        value.pdispVal = object;
        view_->AddHostObjectToScript("NativeInterop", &value);
        // Gives up the reference from the creation. The VARIANT is deliberately not cleared as
        // well, since VariantClear would release the same object a second time.
        object->Release();
        const std::string content = SkinApp_GetContentUrl();
        view_->AddWebResourceRequestedFilter((content + "*").c_str(), 0);
        EventRegistrationToken token{};
        view_->add_WebResourceRequested(static_cast<ICoreWebView2WebResourceRequestedEventHandler *>(this), &token);
        const std::string page =
            content + "index.html?id=" + instanceId_ + "&calls=" + std::to_string(calls_);
        return view_->Navigate(page.c_str());
    }
    // Answers by a substring of the address. The echo's text is the default, so "echo", the reply
    // to "result" and any other path under the content address get it.
    HRESULT Invoke(ICoreWebView2 *, ICoreWebView2WebResourceRequestedEventArgs *args) override {
        ICoreWebView2WebResourceRequest *request = nullptr;
        args->get_Request(&request);
        std::string uri;
        request->get_Uri(&uri);
        std::string text = "{\"value\":true}";
        const char *type = "Content-Type: application/json";
        if (uri.find("/index.html") != std::string::npos) {
            text = kPage;
            type = "Content-Type: text/html";
        } else if (uri.find("/result") != std::string::npos) {
            IStream *body = nullptr;
            request->get_Content(&body);
            // Report only sets gDone and the message loop ends later, from the timer, so this
            // request still gets its answer below.
            Report(EdgeRequestBody_Read(body));
            if (body != nullptr)
                body->Release();
        }
        request->Release();
        IStream *content = ComStream_FromText(text);
        ICoreWebView2WebResourceResponse *response = nullptr;
        if (SUCCEEDED(environment_->CreateWebResourceResponse(content, 200, "OK", type, &response))) {
            args->put_Response(response);
            response->Release();
        }
        content->Release();
        return S_OK;
    }

    // Shuts the controller while its references are still held, then drops them. It copes with a
    // start that failed half-way, when some pointers are still null, and a second call does
    // nothing.
    void Close() {
        if (controller_ != nullptr)
            controller_->Close();
        for (IUnknown *held : {static_cast<IUnknown *>(view_), static_cast<IUnknown *>(controller_),
                               static_cast<IUnknown *>(environment_)})
            if (held != nullptr)
                held->Release();
        view_ = nullptr;
        controller_ = nullptr;
        environment_ = nullptr;
    }

private:
    // Setting gDone here ends the run at the next timer tick instead of at the two-minute limit.
    HRESULT Fail(const char *what) {
        fprintf(stderr, "edgeinterop_bench: %s\n", what);
        gDone = true;
        return E_FAIL;
    }

    static double Figure(Dictionary *root, const char *path) {
        // Marks a figure the look-up did not write; a real mean cannot be negative.
        double value = -1;
        Dictionary_GetFloat64ByPath(root, path, &value);
        return value;
    }

    void Report(const std::string &json) {
        Dictionary *root = Dictionary_Create();
        Json reader{};
        Json_Init(&reader, root, false);
        if (Json_ParseText(&reader, json)) {
            // The figures are read through root's tree, so root is released only after the last of
            // them is printed.
            Dictionary *figures = Dictionary_Unwrap(root);
            const double echoMedian = Figure(figures, "echo.median"), echoP99 = Figure(figures, "echo.p99");
            const double callMedian = Figure(figures, "invoke.median"), callP99 = Figure(figures, "invoke.p99");
            printf("%d calls of each kind (ms per call, means of batches of 20)\n", calls_);
            printf("  custom-scheme echo     median %.3f  p99 %.3f\n", echoMedian, echoP99);
            printf("  NativeInterop invoke   median %.3f  p99 %.3f\n", callMedian, callP99);
            // Compared by multiplying, so an echo median of 0 needs no division. With an echo of
            // 0.400 ms the limit is 0.600: a call of 0.500 (ratio 1.25) meets it, one of 0.700
            // (ratio 1.75) misses it.
            const bool met = callMedian <= 1.5 * echoMedian;
            printf("  median ratio %.2f (goal 1.5): %s\n", echoMedian > 0 ? callMedian / echoMedian : 0.0,
                   met ? "met" : "missed");
            fflush(stdout);
            // Missing the goal is only printed: the status tells whether a measurement was made.
            gStatus = 0;
        } else {
            fprintf(stderr, "edgeinterop_bench: the page's figures do not parse\n");
        }
        Dictionary_Release(&root);
        gDone = true;
    }

    HWND window_;
    std::string instanceId_;
    int calls_;
    // These three hold counted references from the creation callbacks until Close.
    ICoreWebView2Environment *environment_ = nullptr;
    ICoreWebView2Controller *controller_ = nullptr;
    ICoreWebView2 *view_ = nullptr;
};

// Nothing here posts a quit message; the loop in main ends through its timer alone.
LRESULT Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

} // namespace

int main(int argc, char **argv) {
    std::string text;
    // CmdLine_Initialize takes one string, so the arguments are joined again with single spaces,
    // program name first.
    for (int i = 0; i < argc; i++)
        text += std::string(i > 0 ? " " : "") + argv[i];
    CmdLine_Initialize(text.c_str());
    const int calls = std::stoi(CmdLine_GetOptionValue(nullptr, "calls").value_or("2000"));
    // The modules start in this order and are shut down at the end of main in exactly the reverse
    // one.
    Core_Init("edgeinterop_bench.log", "0.0.1", 0);
    Auth_Start();
    Thread_Initialize();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    Interop_Init();
    WorkflowApp_Init(nullptr);
    SkinApp_Init();
    // Must come before Interop_NewInstance below, which needs CreatePing to make a "Bench.Ping".
    Interop_RegisterLibrary("bench", nullptr, nullptr, CreatePing, nullptr, nullptr);
    NativeUI_Init();

    int status = 1;
    std::string instanceId;
    HWND window;
    // The tests run from left to right and stop at the first failure, so the window is created
    // only once its class is registered. On failure status stays 1 and the modules are still shut
    // down.
    if (EdgeLinux_GetRuntime() == nullptr || !NativeUI_RegisterWindowClass("EdgeInteropBench", Procedure) ||
        !NativeUI_CreateWindow(&window, nullptr, "edgeinterop_bench", "EdgeInteropBench", NATIVEUI_FRAME_NORMAL, 400,
                               300, true) ||
        !Interop_NewInstance("Bench.Ping", &instanceId, nullptr, nullptr, nullptr)) {
        fprintf(stderr, "edgeinterop_bench: no window or no object\n");
    } else {
        NativeUI_ShowWindow(window);
        // One object serves as all three callbacks, so it must outlive the message loop and be
        // closed before this block ends.
        Handler handler(window, instanceId, calls);
        EdgeLinux_GetRuntime()->CreateEnvironmentWithOptions(
            nullptr, "", static_cast<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler *>(&handler));
        // The page's figures end the run; a page that never reports ends it after two minutes.
        static const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        // The callback is a plain function pointer, so the lambda can capture nothing: that is why
        // deadline is static and gDone global. The tick every 20 ms also wakes GetMessageW, so the
        // deadline is noticed even when no other message arrives.
        SetTimer(HWND(), 0, 20, [](HWND, UINT, uintptr_t, DWORD) {
            if (gDone || std::chrono::steady_clock::now() > deadline)
                PostQuitMessage(0);
        });
        MSG msg;
        while (GetMessageW(&msg, HWND(), 0, 0)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // The view goes first, so that no page is left to call the instance or use the window when
        // they are removed.
        handler.Close();
        status = gStatus;
        Interop_ReleaseInstance(instanceId.c_str());
        Interop_RemoveReleased();
        DestroyWindow(window);
        NativeUI_UnregisterWindowClass("EdgeInteropBench");
    }
    NativeUI_Uninit();
    SkinApp_Shutdown();
    WorkflowApp_Uninit();
    Interop_Uninit();
    NotificationCenter_Uninit();
    EventQueue_UninitGlobal();
    Thread_Uninitialize();
    Auth_Stop();
    Core_Uninit();
    CmdLine_Uninitialize();
    return status;
}
