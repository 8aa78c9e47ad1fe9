// skindriver: opens one top-level window through the skin's window layer and prints every message its window
// procedure receives as a JSON line; with --paint=RRGGBB it shows a layered frame of that colour. Ends with exit
// code 0 after WM_DESTROY; SIGTERM and SIGINT close the window. --timer=MS starts a window timer (id 1) of that period.
//   skindriver --window=WxH --title=T [--paint=RRGGBB] [--timer=MS]
// With --store and --get it answers one request for skin content instead, the way a carrier does: it prints the
// status code, the response headers a line each, an empty line and the body; exit code 0 when the response was
// accepted, 1 when the store does not load.
//   skindriver --store=PATH --get=NAME [--header='Name: value']...
// With --skin it starts as the host does (workflow application, skin application, the store, the application
// configuration, "#contentUrl") and takes the single-instance check, printing {"contentUrl", "instance"}. The first
// instance then prints every SkinApp notification as a JSON line until SIGTERM or SIGINT; a later one hands its
// arguments that do not begin with "--" over as {"args":[...]} and exits with code 3. Exit code 1 when the start
// fails.
//   skindriver --skin=PATH [ARGUMENT]... [host options]
// With --serve besides --skin it starts the skin web server instead, makes one window record (no web view) from the
// startup window configuration, prints "listening on 127.0.0.1:PORT" and "window ID", and serves until SIGTERM or
// SIGINT. Exit code 1 when the server or the window does not start.
//   skindriver --skin=PATH --serve [host options]
// With --open it then opens that window configuration of the skin as the host opens its startup window, its page in
// the Edge table's web view when the runtime is available (else, and with --webview=none, without a web view), ticks
// the skin application every 15 ms on the window layer's timers and prints every SkinWindow notification as a JSON line; exit code 0 when the last window has closed.
// SIGTERM and SIGINT close every window. Lines on standard input act as a page's script calls on the first window:
// "size W H" (setSize) and "close". With --call=FILE (a JSON list of calls {"method": ..., parameters}) the calls are
// run in order on the window's XJQ.SkinWindow once it is shown, each answer printed as one JSON line.
//   skindriver --skin=PATH --open=CONFIG [--webview=edge|none] [--call=FILE]
// With --invoke besides --skin it makes an instance of the skin's script class and runs the calls of the JSON file
// (one call object, or a list of them) in order, printing each answer as a JSON line, and every notification the
// instance fires as a JSON line {"sender", "notification", "target", "info"}; an item {"waitFor": NAME} runs the main
// loop until the instance fires NAME. Exit code 0; 1 when the instance is not made, the file does not parse or a
// wait passes 60 s; 2 when a call fails.
//   skindriver --skin=PATH --invoke=CLASS --call=FILE [host options]
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "browser/edge/edgewebbrowser.h"
#include "browser/edge/linux/webkitruntime.h"
#include "core/asyncfile.h"
#include "core/asyncsocket.h"
#include "core/cmdline.h"
#include "core/console.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/programargs.h"
#include "core/str.h"
#include "core/thread.h"
#include "crypto/auth.h"
#include "net/coreclasses.h"
#include "skin/skinapp.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"
#include "skin/skininterop.h"
#include "skin/skinobjects.h"
#include "skin/skinwebserver.h"
#include "skin/skinwindow.h"
#include "skin/ui/nativeui.h"
#include "skin/ui/uidriver.h"
#include "skin/ui/win32.h"
#include "skin/webbrowser.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

// The toolkit's and the web engine's own caches live until the process ends; only leaks of this program's code are
// reported.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:libpango\nleak:libcairo.so\nleak:libX11.so\nleak:libatk-bridge\nleak:libdbus\nleak:libgio-2.0.so\n"
           "leak:libjavascriptcoregtk\nleak:libwebkit2gtk\n";
}

namespace {

uint32_t g_color = 0;
bool g_paint = false;

// The driver's answers are its payload: whole lines of JSON that the test reading them parses.
void Print(const std::string &line) {
    const std::string text = line + "\n";
    Output_Payload(text.data(), text.size());
}

// Shows a frame of the colour over the whole window.
void PaintFrame(HWND hwnd) {
    RECT window;
    GetWindowRect(hwnd, &window);
    const int width = window.right - window.left, height = window.bottom - window.top;
    if (width <= 0 || height <= 0)
        return;
    BITMAPINFO info{};
    info.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), width, -height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void *bits = nullptr;
    const HBITMAP bitmap = CreateDIBSection(HDC(), &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap)
        return;
    auto *pixels = static_cast<uint32_t *>(bits);
    for (int i = 0; i < width * height; i++)
        pixels[i] = 0xFF000000u | g_color; // B, G, R, A in memory
    const HDC memory = CreateCompatibleDC(HDC());
    SelectObject(memory, bitmap);
    const SIZE size{width, height};
    const POINT origin{0, 0};
    const BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    UpdateLayeredWindow(hwnd, HDC(), nullptr, &size, memory, &origin, 0, &blend, ULW_ALPHA);
    SelectObject(memory, HBITMAP());
    DeleteDC(memory);
    DeleteObject(bitmap);
    Print("{\"message\": \"painted\", \"width\": " + std::to_string(width) + ", \"height\": " + std::to_string(height) +
          "}");
}

LRESULT Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    const std::string name = Win32_MessageName(message);
    switch (message) {
    case WM_SIZE:
        Print("{\"message\": \"WM_SIZE\", \"width\": " + std::to_string(LOWORD((uintptr_t)lParam)) +
              ", \"height\": " + std::to_string(HIWORD((uintptr_t)lParam)) + "}");
        if (g_paint && wParam != SIZE_MINIMIZED)
            PaintFrame(hwnd);
        break;
    case WM_MOVE:
        Print("{\"message\": \"WM_MOVE\", \"x\": " + std::to_string(GET_X_LPARAM(lParam)) +
              ", \"y\": " + std::to_string(GET_Y_LPARAM(lParam)) + "}");
        break;
    case WM_TIMER:
        Print("{\"message\": \"WM_TIMER\", \"id\": " + std::to_string(wParam) + "}");
        return 0;
    case WM_DESTROY:
        Print("{\"message\": \"WM_DESTROY\"}");
        PostQuitMessage(0);
        return 0;
    default:
        Print("{\"message\": \"" + name + "\"}");
        break;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

bool ParseSize(const std::string &text, int *width, int *height) {
    const size_t x = text.find('x');
    if (x == std::string::npos || x == 0 || x + 1 >= text.size())
        return false;
    for (size_t i = 0; i < text.size(); i++)
        if (i != x && (text[i] < '0' || text[i] > '9'))
            return false;
    if (x > 5 || text.size() - x - 1 > 5)
        return false;
    *width = std::stoi(text.substr(0, x));
    *height = std::stoi(text.substr(x + 1));
    return *width > 0 && *height > 0;
}

bool ParseColor(const std::string &text, uint32_t *color) {
    if (text.size() != 6)
        return false;
    uint32_t value = 0;
    for (char c : text) {
        const int digit = Str_HexDigitValue(c);
        if (digit < 0)
            return false;
        value = value * 16 + (uint32_t)digit;
    }
    *color = value; // 0xRRGGBB is B, G, R in memory order
    return true;
}

// A carrier that records the response and writes it to standard output.
class PrintingSink : public SkinResponseSink {
public:
    std::vector<std::pair<std::string, std::string>> requestHeaders;
    std::vector<std::pair<std::string, std::string>> responseHeaders;
    std::vector<uint8_t> body;
    int32_t status = 0;
    int64_t length = 0;

    std::string GetRequestHeader(const char *name) override {
        for (const auto &[key, value] : requestHeaders)
            if (Str_CompareNoCase(key.c_str(), name) == 0)
                return value;
        return {};
    }
    bool WriteResponse(const char *, int32_t code, int64_t, int64_t count) override {
        status = code;
        length = count;
        return true;
    }
    void SetResponseHeader(const char *name, const char *value) override { responseHeaders.emplace_back(name, value); }
    void SetResponseBody(std::vector<uint8_t> &&bytes) override { body = std::move(bytes); }
};

int GetFromStore(int argc, char **argv, const std::string &store, const std::string &name) {
    PrintingSink sink;
    for (int i = 1; i < argc; i++) {
        const std::string argument = argv[i];
        const size_t colon = argument.find(':');
        if (argument.rfind("--header=", 0) == 0 && colon != std::string::npos) {
            const size_t valueStart = argument.find_first_not_of(' ', colon + 1);
            sink.requestHeaders.emplace_back(argument.substr(9, colon - 9),
                                             valueStart == std::string::npos ? "" : argument.substr(valueStart));
        }
    }
    if (!SkinFile_LoadStore(store.c_str())) {
        Output_Error("skindriver: %s does not load as a skin store\n", store.c_str());
        return 1;
    }
    SkinFile *file = nullptr;
    const bool accepted = SkinHandler_HandleRequest(&sink, ("/" + name).c_str(), nullptr, true, &file);
    Output_Message("%d\n", sink.status);
    for (const auto &[key, value] : sink.responseHeaders)
        Output_Message("%s: %s\n", key.c_str(), value.c_str());
    Output_Message("\n");
    if (!sink.body.empty())
        Output_Payload(sink.body.data(), sink.body.size());
    if (file != nullptr) {
        // The carrier streams exactly the extent it was given.
        char buffer[16384];
        int64_t left = sink.length;
        int32_t count = 0;
        while (left > 0 && SkinFile_Read(file, buffer, (int32_t)std::min<int64_t>(left, sizeof(buffer)), &count)) {
            Output_Payload(buffer, (size_t)count);
            left -= count;
        }
        SkinFile_Release(&file);
    }
    fflush(stdout);
    SkinFile_UnloadStore();
    return accepted ? 0 : 1;
}

std::vector<std::string> gArguments;

// The hand-over of a later instance: its arguments that are not options, as {"args":[...]}.
bool HandOver() {
    std::string message = "{\"args\":[";
    bool first = true;
    for (const std::string &argument : gArguments) {
        if (argument.rfind("--", 0) == 0)
            continue;
        if (!first)
            message += ",";
        Json_AppendQuoted(&message, argument);
        first = false;
    }
    message += "]}";
    return SkinApp_SendToRunningInstance(message.data(), static_cast<uint32_t>(message.size()));
}

// Set when a stop signal came.
std::atomic<bool> gStopAsked{false};

// One notification as a JSON line {"sender", "notification", "target", "info"}.
void PrintNotification(const char *sender, const char *notification, const char *target, Dictionary *info) {
    Dictionary *root = Dictionary_Create();
    Dictionary *line = nullptr;
    Dictionary_AddDictionary(root, nullptr, &line, nullptr);
    Dictionary_SetStringByKey(line, "sender", sender != nullptr ? sender : "");
    Dictionary_SetStringByKey(line, "notification", notification != nullptr ? notification : "");
    Dictionary_SetStringByKey(line, "target", target != nullptr ? target : "");
    Dictionary *copy = nullptr;
    Dictionary_AddDictionary(line, "info", &copy, nullptr);
    if (info != nullptr)
        Dictionary_Merge(copy, info, DictionaryMerge_Overwrite);
    Json json{};
    Json_Init(&json, root, true);
    std::ostringstream text;
    Json_WriteToOutputStream(text, &json);
    Dictionary_Release(&root);
    Print(text.str());
}

// Prints the notifications of the sender given as user data.
bool PrintSenderNotification(void *user, const char *sender, const char *notification, const char *target,
                             Dictionary *info) {
    if (sender == nullptr || strcmp(sender, static_cast<const char *>(user)) != 0)
        return true;
    PrintNotification(sender, notification, target, info);
    return true;
}

// The notifications the invoked instance fired and no wait has taken yet, by name.
std::map<std::string, int> gFired;
std::string gInstanceId;

bool RecordInstanceNotification(void *, const char *sender, const char *notification, const char *target,
                                Dictionary *info) {
    if (target == nullptr || gInstanceId != target)
        return true;
    PrintNotification(sender, notification, target, info);
    gFired[notification != nullptr ? notification : ""]++;
    return true;
}

// One call object of the file as JSON text.
std::string CallText(Dictionary *call) {
    Dictionary *root = Dictionary_Create();
    Dictionary *line = nullptr;
    Dictionary_AddDictionary(root, nullptr, &line, nullptr);
    Dictionary_Merge(line, call, DictionaryMerge_Overwrite);
    Json json{};
    Json_Init(&json, root, true);
    std::ostringstream text;
    Json_WriteToOutputStream(text, &json);
    Dictionary_Release(&root);
    return text.str();
}

// Runs the main loop (instance steps, notifications, the main queue) until the instance fired the name; false after
// 60 s.
bool WaitFor(const std::string &name) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (gFired[name] == 0) {
        if (std::chrono::steady_clock::now() > end || gStopAsked.load())
            return false;
        Interop_RemoveReleased();
        NotificationCenter_Pump();
        EventQueue_Flush(nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    gFired[name]--;
    return true;
}

// Makes the instance and runs the calls of the file; the exit code (see the file's head).
int InvokeCalls(const std::string &className, const std::string &callPath) {
    std::ifstream file(callPath, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    Dictionary *root = Dictionary_Create();
    Json json{};
    Json_Init(&json, root, true);
    if (!file || !Json_ParseText(&json, content.str())) {
        Output_Error("skindriver: the calls of %s do not parse\n", callPath.c_str());
        Dictionary_Release(&root);
        return 1;
    }
    AsyncFile_Initialize();
    SkinInterop_RegisterLibrary();
    SkinObjects_Register();
    std::string id;
    int status = 0;
    if (!Interop_NewInstance(className.c_str(), &id, nullptr, nullptr, nullptr)) {
        Output_Error("skindriver: no instance of %s\n", className.c_str());
        status = 1;
    }
    if (status == 0) {
        gInstanceId = id;
        NotificationCenter_AddObserver(nullptr, nullptr, nullptr, RecordInstanceNotification);
        // The file holds one call object or a list of them.
        std::vector<Dictionary *> items;
        DictionaryItem *top = nullptr;
        Dictionary *container = nullptr;
        if (Dictionary_GetFirstItem(root, &top) && Dictionary_GetItemChild(root, top, &container)) {
            if (Dictionary_GetItemType(root, top) == DictionaryType_List) {
                DictionaryItem *item = nullptr;
                Dictionary *child = nullptr;
                for (bool more = Dictionary_GetFirstItem(container, &item); more;
                     more = Dictionary_GetNextItem(container, item, &item))
                    if (Dictionary_GetItemChild(container, item, &child))
                        items.push_back(child);
            } else {
                items.push_back(container);
            }
        }
        for (Dictionary *call : items) {
            const char *name = nullptr;
            if (Dictionary_GetStringByKey(call, "waitFor", &name) && name != nullptr) {
                if (!WaitFor(name)) {
                    Output_Error("skindriver: %s did not come within 60 s\n", name);
                    status = 1;
                    break;
                }
                continue;
            }
            std::ostringstream answer;
            if (Interop_InvokeJson(id.c_str(), CallText(call).c_str(), &answer)) {
                Print(answer.str());
            } else {
                Print("{\"failed\":" + CallText(call) + "}");
                status = 2;
            }
        }
        NotificationCenter_RemoveObserver(nullptr, nullptr, nullptr, RecordInstanceNotification);
    }
    Dictionary_Release(&root);
    Interop_RemoveOwnerInstances(nullptr);
    SkinObjects_Unregister();
    EventQueue_Flush(nullptr);
    AsyncFile_Shutdown();
    return status;
}

// Starts as the host does and takes the single-instance check; see the file's head.

// A stop signal taken by the core's console watcher.
bool AskStop(int) {
    gStopAsked.store(true);
    return true;
}

uint32_t gListenPort = 0;

// Serves the skin over the web server with one window record until a stop signal; the exit code.
int Serve(const sigset_t &stop) {
    AsyncFile_Initialize();
    AsyncSocket_Initialize();
    SkinInterop_RegisterLibrary();
    SkinWindow_Init();
    SkinApp_SetWebServerListenCallback(nullptr, [](void *, const uint32_t *, uint32_t port) { gListenPort = port; });
    int status = 0;
    std::string windowId;
    if (!SkinApp_StartWebServer(true) || gListenPort == 0) {
        Output_Error("skindriver: the skin web server does not start\n");
        status = 1;
    } else {
        const char *startup = nullptr;
        Dictionary_GetStringByKey(WorkflowApp_GetConfig(), "startupWindowConfig", &startup);
        windowId = SkinApp_LoadWindowConfig(startup != nullptr ? startup : "main.json");
        if (windowId.empty()) {
            Output_Error("skindriver: the startup window does not open\n");
            status = 1;
        }
    }
    if (status == 0) {
        Print("listening on 127.0.0.1:" + std::to_string(gListenPort));
        Print("window " + windowId);
        const timespec step{0, 5 * 1000 * 1000};
        while (!gStopAsked.load() && sigtimedwait(&stop, nullptr, &step) < 0) {
            SkinApp_Tick();
            NotificationCenter_Pump();
            EventQueue_Flush(nullptr);
        }
    }
    Interop_RemoveOwnerInstances(nullptr);
    SkinApp_Shutdown();
    SkinWindow_Uninit();
    EventQueue_Flush(nullptr);
    AsyncSocket_Shutdown();
    AsyncFile_Shutdown();
    return status;
}

// ---- --open: a skin window without a web view ----

// The web view of --webview=none: it embeds at once and shows nothing, so the window lives through its states as it
// would with a page that never loads.
struct NoneView {
    bool embedded = false;
};
NoneView *AsNone(WebBrowserInstance *instance) {
    return reinterpret_cast<NoneView *>(instance);
}
const WebBrowserOps kNoneView = {
    [](WebBrowserInstance *i, SkinWindow *, Dictionary *) { return AsNone(i)->embedded = true; },
    [](WebBrowserInstance *i) { return AsNone(i)->embedded; },
    0,
    [](WebBrowserInstance *i) {
        AsNone(i)->embedded = false;
        return true;
    },
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    [] { return reinterpret_cast<WebBrowserInstance *>(new NoneView()); },
    [](WebBrowserInstance **i) {
        delete AsNone(*i);
        *i = nullptr;
    },
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp,
    WebBrowser_NoOp};

std::string gMainWindowId;
bool gClosing = false;
// The calls of --call not yet run (the main window's page calls them once it is shown).
std::vector<std::string> gCalls;

// The calls of a --call file: each element of its JSON list as compact JSON; false when the file is not such a list.
bool ReadCalls(const std::string &path, std::vector<std::string> *calls) {
    Dictionary *root = Dictionary_Create();
    Json json;
    Json_Init(&json, root, true);
    bool read = Json_LoadFile(&json, path.c_str()) && json.error == 0;
    Dictionary *list = read ? Dictionary_UnwrapContainer(root) : nullptr;
    DictionaryItem *item = nullptr;
    for (bool more = list != nullptr && Dictionary_GetFirstItem(list, &item); read && more;
         more = Dictionary_GetNextItem(list, item, &item)) {
        Dictionary *call = nullptr;
        if (!Dictionary_IsItemType(list, item, DictionaryType_Dictionary) ||
            !Dictionary_GetItemChild(list, item, &call)) {
            read = false;
            break;
        }
        Dictionary *one = Dictionary_Create();
        Dictionary *copy = nullptr;
        Dictionary_AddDictionary(one, nullptr, &copy, nullptr);
        Dictionary_Merge(copy, call, DictionaryMerge_Overwrite);
        Json writer{};
        Json_Init(&writer, one, true);
        std::ostringstream text;
        Json_WriteToOutputStream(text, &writer);
        Dictionary_Release(&one);
        calls->push_back(text.str());
    }
    Dictionary_Release(&root);
    if (!read)
        Output_Error("skindriver: %s is not a list of calls\n", path.c_str());
    return read;
}

// Runs each call on the instance and prints its answer ({} when the call failed).
void RunCalls(const std::string &instanceId, const std::vector<std::string> &calls) {
    for (const std::string &call : calls) {
        std::ostringstream answer;
        if (!Interop_InvokeJson(instanceId.c_str(), call.c_str(), &answer) || answer.str().empty())
            Print("{}");
        else
            Print(answer.str());
    }
}

// The --call list on the main window's XJQ.SkinWindow, once the window is shown.
void RunWindowCalls() {
    SkinWindow *window = SkinWindow_FromId(gMainWindowId.c_str());
    if (gCalls.empty() || window == nullptr || !SkinWindow_GetHwnd(window) ||
        !IsWindowVisible(SkinWindow_GetHwnd(window)))
        return;
    std::string id;
    if (!Interop_NewInstance("XJQ.SkinWindow", &id, window, window, nullptr)) {
        Output_Error("skindriver: no XJQ.SkinWindow instance\n");
        gCalls.clear();
        return;
    }
    const std::vector<std::string> calls = std::move(gCalls);
    gCalls.clear();
    RunCalls(id, calls);
    // As a page that is done with it: the window's close does not wait for the instance.
    Interop_ReleaseInstance(id.c_str());
    Interop_RemoveReleased();
}
std::mutex gCommandLock;
std::deque<std::string> gCommands;

// Lines of standard input, handed to the tick.
void ReadCommands() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::lock_guard<std::mutex> hold(gCommandLock);
        gCommands.push_back(line);
    }
}

// One script call on the main window: "size W H" or "close".
void RunCommand(const std::string &line) {
    SkinWindow *window = SkinWindow_FromId(gMainWindowId.c_str());
    if (window == nullptr)
        return;
    int width = 0, height = 0;
    if (sscanf(line.c_str(), "size %d %d", &width, &height) == 2)
        SkinWindow_SetSize(window, width, height);
    else if (line == "close")
        SkinWindow_Close(window);
}

// The heartbeat: notifications, the main queue, released page instances, the script calls, a stop request, then the
// skin application.
void Tick(HWND, UINT, uintptr_t, DWORD) {
    NotificationCenter_Pump();
    EventQueue_Flush(nullptr);
    // Instances the pages released go, as the host's tick lets them.
    Interop_RemoveReleased();
    std::deque<std::string> commands;
    {
        std::lock_guard<std::mutex> hold(gCommandLock);
        commands.swap(gCommands);
    }
    for (const std::string &command : commands)
        RunCommand(command);
    RunWindowCalls();
    if (gStopAsked.load() && !gClosing) {
        gClosing = true;
        SkinApp_RequestCloseAll(true);
    }
    if (!SkinApp_Tick())
        PostQuitMessage(0);
}

// Opens the configuration as the host opens its startup window and runs until the phase machine ends; the exit code.
int RunWindow(const std::string &config, const sigset_t &stop) {
    // The page's script classes.
    SkinInterop_RegisterLibrary();
    SkinObjects_Register();
    const std::string id = SkinApp_LoadWindowConfig(config.c_str());
    if (id.empty() || !SkinApp_Start("0.0.1")) {
        Output_Error("skindriver: %s does not open\n", config.c_str());
        return 1;
    }
    gMainWindowId = id;
    std::string info = "{\"skinWindow\":";
    Json_AppendQuoted(&info, id);
    NotificationCenter_FireAfterDelayWithJSON("SkinApp", "OpenWindow", SkinApp_GetInstanceId().c_str(), 0, "%s",
                                              (info + "}").c_str());
    std::thread([stop] {
        int signal = 0;
        if (sigwait(&stop, &signal) == 0)
            gStopAsked.store(true);
    }).detach();
    std::thread(ReadCommands).detach();
    SkinWindow_WatchSystemPower();
    SetTimer(HWND(), 0, 15, Tick);
    MSG msg;
    while (GetMessageW(&msg, HWND(), 0, 0)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    SkinWindow_UnwatchSystemPower();
    return 0;
}

int RunSkin(const std::string &text, const std::string &store, const sigset_t &stop) {
    CmdLine_Initialize(text.c_str());
    Core_Init("skindriver.log", "0.0.1", Debug_ParseOptions(nullptr));
    // The core's console watcher waits for the same stop signals as the loop below: whichever thread takes one, the
    // run ends normally.
    Platform_SetShutdownHandler(AskStop);
    Auth_Start();
    Thread_Initialize();
    EventQueue_InitGlobal();
    NotificationCenter_Init();
    Interop_Init();
    if (CmdLine_HasOption(nullptr, "disablesecurity"))
        WorkflowApp_SetAuthenticationEnabled(false);
    WorkflowApp_Init(nullptr);
    SkinWebServer_Init();
    SkinApp_Init();
    const std::optional<std::string> open = CmdLine_GetOptionValue(nullptr, "open");
    std::string webview = CmdLine_GetOptionValue(nullptr, "webview").value_or("edge");
    const std::optional<std::string> invoke = CmdLine_GetOptionValue(nullptr, "invoke");
    // With --invoke the instance's own run reads the file (one call or a list, with waits).
    if (const std::optional<std::string> callFile = CmdLine_GetOptionValue(nullptr, "call"); callFile && !invoke) {
        if (!ReadCalls(*callFile, &gCalls))
            return 1;
    }
    if (open || invoke)
        SkinInterop_RegisterLibrary();
    if (open) {
        // A page's notification observers (XJQ.NotificationCenter) are core classes.
        CoreClasses_RegisterLibrary();
        NativeUI_Init();
        SkinWindow_Init();
        EdgeLinux_Install();
        if (webview == "edge" && !EdgeWebBrowser_IsRuntimeAvailable()) {
            Output_Error("skindriver: no web view edge here; the windows open without one\n");
            webview = "none";
        }
        if (webview == "edge")
            WebBrowser_Initialize(EdgeWebBrowser_GetOps(), "");
        else if (webview == "none")
            WebBrowser_Initialize(&kNoneView, "");
        else
            Output_Error("skindriver: no web view %s; the windows open without one\n", webview.c_str());
    }

    int status = 0;
    std::string contentUrl;
    const bool serve = CmdLine_HasOption(nullptr, "serve");
    if (!SkinFile_LoadStore(store.c_str())) {
        Output_Error("skindriver: %s does not load as a skin store\n", store.c_str());
        status = 1;
    } else {
        SkinApp_SetAppConfigCallback(nullptr, SkinApp_ApplyToWorkflowApp);
        if (!SkinApp_LoadAppConfig(WorkflowApp_GetConfig()) || (contentUrl = SkinApp_GetContentUrl()).empty()) {
            Output_Error("skindriver: the skin application does not start\n");
            status = 1;
        }
    }
    if (status == 0 && invoke) {
        WorkflowApp_SetMacro("#contentUrl", contentUrl.c_str());
        status = InvokeCalls(*invoke, CmdLine_GetOptionValue(nullptr, "call").value_or(""));
    } else if (status == 0 && serve) {
        status = Serve(stop);
    } else if (status == 0) {
        WorkflowApp_SetMacro("#contentUrl", contentUrl.c_str());
        const bool first = SkinApp_CheckSingleInstance(HandOver);
        std::string line = "{\"contentUrl\":";
        Json_AppendQuoted(&line, contentUrl);
        Print(line + ",\"instance\":\"" + (first ? "first" : "handedOver") + "\"}");
        if (!first) {
            status = 3;
        } else if (open) {
            NotificationCenter_AddObserver(nullptr, nullptr, const_cast<char *>("SkinWindow"), PrintSenderNotification);
            status = RunWindow(*open, stop);
            NotificationCenter_RemoveObserver(nullptr, nullptr, const_cast<char *>("SkinWindow"), PrintSenderNotification);
        } else {
            NotificationCenter_AddObserver(nullptr, nullptr, const_cast<char *>("SkinApp"), PrintSenderNotification);
            const timespec step{0, 20 * 1000 * 1000};
            while (!gStopAsked.load() && sigtimedwait(&stop, nullptr, &step) < 0) {
                NotificationCenter_Pump();
                EventQueue_Flush(nullptr);
            }
            NotificationCenter_RemoveObserver(nullptr, nullptr, const_cast<char *>("SkinApp"), PrintSenderNotification);
        }
    }

    SkinApp_Shutdown();
    if (open) {
        Interop_RemoveOwnerInstances(nullptr);
        WebBrowser_Shutdown();
        SkinWindow_Uninit();
        NativeUI_Uninit();
    }
    SkinFile_UnloadStore();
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

} // namespace

constexpr ProgramArgs kProgram = {
    .name = "skindriver",
    .usage = "usage: skindriver --window=WxH --title=T [--paint=RRGGBB] [--timer=MS]\n"
             "       skindriver --skin=FOLDER [--open=WINDOW] [--webview=NAME] [--serve] [--invoke=CLASS --call=FILE]\n"
             "       skindriver --store=PATH --get=NAME\n",
    .hiddenOptions = "disablesecurity header cef devserver devtools ie maxdays debuginterop har xcache "
                     "debuganalytics memorycrt",
    .coreOptions = true};

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    // With --skin, words are the hand-over to a running instance.
    const bool skinMode = CmdLine_HasOption(CmdLine_FromArguments(argc, argv).c_str(), "skin");
    if (std::optional<int> refusal = ProgramArgs_Check(kProgram, argc, argv, skinMode))
        return *refusal;
    // Signals are taken by a thread of their own: blocked here, before any thread starts.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const std::string text = CmdLine_FromArguments(argc, argv);
    if (const auto skin = CmdLine_GetOptionValue(text.c_str(), "skin")) {
        gArguments.assign(argv + 1, argv + argc);
        return RunSkin(text, *skin, stop);
    }
    const auto store = CmdLine_GetOptionValue(text.c_str(), "store");
    const auto get = CmdLine_GetOptionValue(text.c_str(), "get");
    if (store && get)
        return GetFromStore(argc, argv, *store, *get);
    int width = 0, height = 0;
    const auto size = CmdLine_GetOptionValue(text.c_str(), "window");
    const auto title = CmdLine_GetOptionValue(text.c_str(), "title");
    const auto paint = CmdLine_GetOptionValue(text.c_str(), "paint");
    const auto timer = CmdLine_GetOptionValue(text.c_str(), "timer");
    int period = 0;
    if (timer && (timer->empty() || timer->size() > 6 || timer->find_first_not_of("0123456789") != std::string::npos ||
                  (period = std::stoi(*timer)) <= 0))
        period = -1;
    if (!size || !ParseSize(*size, &width, &height) || (paint && !ParseColor(*paint, &g_color)) || period < 0) {
        return ProgramArgs_Refuse(kProgram, argc, argv);
    }
    g_paint = paint.has_value();

    NativeUI_Init();
    Output_Error("skindriver: %s driver\n", UIDriver_Get()->Name());
    if (!NativeUI_RegisterWindowClass("SkinDriverWindow", Procedure)) {
        Output_Error("skindriver: no window class\n");
        return 1;
    }
    const uint32_t frame = (g_paint ? NATIVEUI_FRAME_BORDERLESS : NATIVEUI_FRAME_NORMAL) | NATIVEUI_FRAME_RESIZABLE;
    HWND hwnd;
    if (!NativeUI_CreateWindow(&hwnd, nullptr, title.value_or("skindriver").c_str(), "SkinDriverWindow", frame, width,
                               height, true)) {
        Output_Error("skindriver: no window\n");
        return 1;
    }
    if (g_paint)
        SetWindowLongW(hwnd, GWL_EXSTYLE, (LONG)(GetWindowLongW(hwnd, GWL_EXSTYLE) | (LONG)WS_EX_LAYERED));
    NativeUI_ShowWindow(hwnd);
    if (g_paint)
        PaintFrame(hwnd);
    if (period > 0)
        SetTimer(hwnd, 1, (UINT)period, nullptr);

    std::thread([stop, hwnd] {
        int signal = 0;
        while (sigwait(&stop, &signal) == 0)
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
    }).detach();

    MSG msg;
    while (GetMessageW(&msg, HWND(), 0, 0)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    NativeUI_UnregisterWindowClass("SkinDriverWindow");
    NativeUI_Uninit();
    return (int)msg.wParam;
}
