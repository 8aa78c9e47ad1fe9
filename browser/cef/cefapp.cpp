// The engine's application object: command-line switches of the browser process and its subprocesses, the
// cross-origin whitelist, and the render-process handler whose work is in cefrender.cpp.
#include "browser/cef/cefapp.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

#include "browser/cef/cefrender.h"
#include "browser/cef/cefruntime.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/str.h"
#include "core/strw.h"
#include "core/version.h"
#include "crypto/authenticate.h"
#include "net/proxy/config.h"
#include "net/url.h"
#include "workflow/workflowapp.h"

namespace {

// These options reach a subprocess whatever the forward filter says, and also when no filter is
// set.
constexpr const char *kLoggingOptions[] = {"enable-logging", "log-file", "log-level"};
constexpr const char *kMeasureScript = "[document.documentElement.scrollWidth,document.documentElement.scrollHeight]";

class CefApp;
// Guards gApp and the whitelist entries reached through it. It is not recursive, so no function
// that takes it may be called while it is held.
std::mutex gAppLock;
CefApp *gApp = nullptr;
CefForwardFilter gForwardFilter = nullptr;
std::optional<std::string> gDefaultArguments;
bool gDefaultArgumentsSet = false;
int32_t gLaunches = 0;
std::atomic<int> gForwardKind{-1}; // decided at the first launch
// Atomic because the engine may ask for pump work from any thread.
std::atomic<CefPumpScheduler> gPumpScheduler{nullptr};

// One object carries three engine interfaces as members, and the two getters hand out its own
// parts, not separate handlers. The callbacks are plain C functions, so they return from an
// interface pointer to the object through From. The real work is in the free functions below and
// in the render services.
class CefApp : public CefObject<CefApp, true> {
public:
    CefInterface<cef_app_t> app{};
    CefInterface<cef_browser_process_handler_t> browserProcess{};
    CefInterface<cef_render_process_handler_t> renderProcess{};
    // Used as a set: the keys are hosts and the values are empty texts.
    Dictionary *whitelist = Dictionary_Create();

    CefApp() {
        Bind<cef_app_t, &CefApp::app>();
        Bind<cef_browser_process_handler_t, &CefApp::browserProcess>();
        Bind<cef_render_process_handler_t, &CefApp::renderProcess>();
        app.cef.on_before_command_line_processing = [](cef_app_t *, const cef_string_t *type,
                                                       cef_command_line_t *commandLine) {
            CefApp_OnBeforeCommandLineProcessing(CefString_ToUtf8(type), commandLine);
        };
        app.cef.get_browser_process_handler = [](cef_app_t *self) {
            return From<cef_app_t, &CefApp::app>(self)->Share<cef_browser_process_handler_t, &CefApp::browserProcess>();
        };
        app.cef.get_render_process_handler = [](cef_app_t *self) {
            return From<cef_app_t, &CefApp::app>(self)->Share<cef_render_process_handler_t, &CefApp::renderProcess>();
        };
        browserProcess.cef.on_context_initialized = [](cef_browser_process_handler_t *) {};
        browserProcess.cef.on_schedule_message_pump_work = [](cef_browser_process_handler_t *, int64_t delayMs) {
            // The pointer is loaded once into a local, so the one tested is the one called even if
            // it is replaced meanwhile.
            if (CefPumpScheduler scheduler = gPumpScheduler.load(std::memory_order_acquire))
                scheduler(delayMs);
        };
        browserProcess.cef.on_before_child_process_launch = [](cef_browser_process_handler_t *,
                                                               cef_command_line_t *commandLine) {
            CefApp_BuildSubprocessCommandLine(commandLine);
        };
        renderProcess.cef.on_web_kit_initialized = [](cef_render_process_handler_t *) {
            CefApp_RegisterScriptInvoker();
        };
        renderProcess.cef.on_browser_created = [](cef_render_process_handler_t *, cef_browser_t *browser,
                                                  cef_dictionary_value_t *extra) {
            // The extra data is not used, so the reference that came with it is dropped at once.
            CefRef_Release(extra);
            CefApp_OnBrowserCreated(browser);
        };
        renderProcess.cef.on_process_message_received = [](cef_render_process_handler_t *, cef_browser_t *browser,
                                                           cef_frame_t *frame, cef_process_id_t,
                                                           cef_process_message_t *message) {
            return CefApp_OnRenderProcessMessage(browser, frame, message) ? 1 : 0;
        };
    }
    ~CefApp() {
        CefApp_StopRenderServices();
        Dictionary_Release(&whitelist);
        std::lock_guard<std::mutex> guard(gAppLock);
        // Only the object that is still registered clears the pointer, so a different registered
        // object keeps its place.
        if (gApp == this)
            gApp = nullptr;
    }
};

std::string SwitchValue(cef_command_line_t *commandLine, const char *name) {
    CefString key(name);
    return CefString_TakeUserFree(commandLine->get_switch_value(commandLine, key.Get()));
}

bool HasSwitch(cef_command_line_t *commandLine, std::string_view name) {
    CefString key(name);
    return commandLine->has_switch(commandLine, key.Get()) != 0;
}

void AppendSwitch(cef_command_line_t *commandLine, std::string_view name, std::string_view value) {
    CefString key(name);
    // An empty value gives a bare switch, with no equals sign after the name.
    if (value.empty()) {
        commandLine->append_switch(commandLine, key.Get());
    } else {
        CefString text(value);
        commandLine->append_switch_with_value(commandLine, key.Get(), text.Get());
    }
}

// Takes over a malloc'ed text and frees it after copying. Null gives an empty string, and free
// accepts null.
std::string TakeHeap(char *text) {
    std::string out = text != nullptr ? text : "";
    free(text);
    return out;
}

std::string DefaultArguments() {
    // The flag separates an override with an empty text, which means no defaults, from no override
    // at all, which falls back to the version information.
    if (gDefaultArgumentsSet)
        return gDefaultArguments.value_or("");
    return VersionInfo_GetCommandLine(nullptr).value_or("");
}

// The host of a proxy entry without scheme, user information and port.
std::string EntryHost(std::string_view entry) {
    if (const size_t scheme = entry.find("://"); scheme != std::string_view::npos)
        entry.remove_prefix(scheme + 3);
    if (const size_t end = entry.find('/'); end != std::string_view::npos)
        entry = entry.substr(0, end);
    if (const size_t at = entry.rfind('@'); at != std::string_view::npos)
        entry.remove_prefix(at + 1);
    // A bracketed IPv6 address is handled before the colon search, which would cut it at its first
    // inner colon. "[::1]:3128" gives "[::1]", and without a closing bracket the rest is kept
    // whole.
    if (!entry.empty() && entry.front() == '[') {
        const size_t close = entry.find(']');
        return std::string(entry.substr(0, close == std::string_view::npos ? entry.size() : close + 1));
    }
    if (const size_t colon = entry.find(':'); colon != std::string_view::npos)
        entry = entry.substr(0, colon);
    return std::string(entry);
}

} // namespace

// Creates the object at the first call and adds a reference to the living one at later calls. The
// registered pointer is cleared by the destructor, so a call after that creates a new object.
cef_app_t *CefApp_Get() {
    CefApp *app = nullptr;
    bool created = false;
    {
        std::lock_guard<std::mutex> guard(gAppLock);
        if (gApp == nullptr) {
            gApp = new CefApp();
            created = true;
        } else {
            gApp->AddRef();
        }
        app = gApp;
    }
    // Runs after the lock is released, because adding an entry takes the same lock and would
    // otherwise deadlock.
    if (created)
        CefApp_ApplyCrossOriginWhitelist(WorkflowApp_GetConfig());
    return &app->app.cef;
}

void CefApp_SetPumpScheduler(CefPumpScheduler scheduler) {
    // The release store pairs with the acquire load in the pump callback, so what was written
    // before this call is visible to the scheduler. Null turns the notifications off.
    gPumpScheduler.store(scheduler, std::memory_order_release);
}

bool CefApp_Exists() {
    std::lock_guard<std::mutex> guard(gAppLock);
    return gApp != nullptr;
}

void CefApp_ApplyCrossOriginWhitelist(Dictionary *config) {
    Dictionary *list = nullptr;
    // A missing configuration or list adds nothing and is not an error.
    if (config == nullptr || !Dictionary_GetListByPath(config, "cef.crossOriginWhitelist", &list))
        return;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(list, &item); more; more = Dictionary_GetNextItem(list, item, &item)) {
        const char *text = nullptr;
        // Items that are not strings are skipped, and numeric entities are decoded before the host
        // is taken from the text.
        if (Dictionary_GetItemString(list, item, &text) && text != nullptr)
            CefApp_AddCrossOriginEntry(StrW_DecodeNumericEntities(text).c_str());
    }
}

bool CefApp_AddCrossOriginEntry(const char *url) {
    std::lock_guard<std::mutex> guard(gAppLock);
    // True is returned here as well, so the result does not tell whether an entry was added.
    if (gApp == nullptr || url == nullptr)
        return true;
    const std::string host(URL_GetHost(url, true));
    if (!Dictionary_HasKey(gApp->whitelist, host.c_str())) {
        Dictionary_SetStringByKey(gApp->whitelist, host.c_str(), "");
        LOG_DEBUG("Added host to cross origin whitelist (%s)", host.c_str());
    }
    return true;
}

bool CefApp_IsCrossOriginHost(std::string_view host) {
    std::lock_guard<std::mutex> guard(gAppLock);
    // The view need not end in a terminator, so it is copied into a string before it goes in as a
    // key.
    return gApp != nullptr && Dictionary_HasKey(gApp->whitelist, std::string(host).c_str());
}

// Adjusts the engine's command line in stages: the existing switches first, then the defaults of
// the browser process, then the proxy settings. Most additions check for a switch first, so what
// is already there wins. The function uses up the reference to the command line, so the stages
// must not return early.
void CefApp_OnBeforeCommandLineProcessing(const std::string &processType, cef_command_line_t *commandLine) {
    if (commandLine == nullptr)
        return;
    // Rebuilds the switches from a copy, leaving out the remote debugging port in any letter case.
    // The copy has to come before the reset, which discards them.
    if (Authenticate_Enabled()) {
        cef_string_map_t switches = CefApi_Get()->cef_string_map_alloc();
        commandLine->get_switches(commandLine, switches);
        commandLine->reset(commandLine);
        const size_t count = CefApi_Get()->cef_string_map_size(switches);
        for (size_t i = 0; i < count; ++i) {
            CefString key, value;
            CefApi_Get()->cef_string_map_key(switches, i, key.Get());
            CefApi_Get()->cef_string_map_value(switches, i, value.Get());
            const std::string name = CefString_ToUtf8(key.Get());
            if (!Str_EqualNoCase(name.c_str(), "remote-debugging-port"))
                AppendSwitch(commandLine, name, CefString_ToUtf8(value.Get()));
        }
        CefApi_Get()->cef_string_map_free(switches);
    }
    // The engine passes an empty type for the browser process, so subprocesses skip the defaults.
    if (processType.empty()) {
        const std::string defaults = DefaultArguments();
        const std::vector<std::string> own = CmdLine_Split(CmdLine_GetText());
        for (const std::string &token : CmdLine_Split(defaults.c_str())) {
            bool typed = false;
            for (const std::string &ownToken : own)
                typed = typed || ownToken == token;
            const std::string name = CmdLine_ParseOptionName(token.c_str());
            // A default is dropped when the same token stands on our own command line, when it has
            // no option name, or when the switch is already set. A default --lang=en thus does not
            // replace a --lang=de that is present.
            if (typed || name.empty() || HasSwitch(commandLine, name))
                continue;
            AppendSwitch(commandLine, name, CmdLine_ParseOptionValue(token.c_str()));
        }
        if (CmdLine_HasOption(nullptr, "cef-windowless") ||
            WorkflowApp_GetConfigBool("cef.offscreenRender").value_or(false)) {
            for (const char *name : {"disable-gpu", "disable-gpu-compositing"})
                if (!HasSwitch(commandLine, name))
                    AppendSwitch(commandLine, name, "");
        }
        if (WorkflowApp_GetConfigString("cef.cachePath", "").empty())
            AppendSwitch(commandLine, "disable-gpu-shader-disk-cache", "");
    }
    // Only a process started without a type option works out proxies. A bypass list that is
    // already set leaves both proxy switches alone.
    if (!CmdLine_HasOption(nullptr, "type") && !HasSwitch(commandLine, "proxy-bypass-list")) {
        std::string rules = CefApp_BuildProxyRules();
        for (const char *scheme : {"http", "https"}) {
            const std::string proxy = TakeHeap(quillet_config_get_proxy(scheme));
            if (proxy.empty())
                continue;
            // The configured proxies follow those of the proxy option. Rules of "b.example" and an
            // http proxy of "p.example:3128" become "b.example;http=p.example:3128".
            rules += fmt::format("{}{}={}", rules.empty() ? "" : ";", scheme, proxy);
        }
        if (!rules.empty()) {
            AppendSwitch(commandLine, "proxy-server", rules);
            std::string bypass = TakeHeap(quillet_config_get_bypass_list());
            for (char &c : bypass)
                if (c == ',')
                    c = ';';
            if (!bypass.empty() && bypass.back() != ';')
                bypass += ';';
            bypass += "localhost;127.0.0.1";
            AppendSwitch(commandLine, "proxy-bypass-list", bypass);
        }
    }
    CefRef_Release(commandLine);
}

std::string CefApp_BuildProxyRules() {
    std::string value = CmdLine_GetOptionValue(nullptr, "proxy").value_or("");
    for (char &c : value)
        if (c == ',')
            c = ';';
    std::string rules;
    size_t position = 0;
    size_t start = 0;
    // After the last entry start is one past the size, which ends the loop. A trailing separator
    // leaves one more empty entry, which is skipped because it has no host. The second condition
    // keeps an absent option from entering at all.
    while (start <= value.size() && !value.empty()) {
        size_t end = value.find(';', start);
        if (end == std::string::npos)
            end = value.size();
        const std::string_view entry(value.data() + start, end - start);
        const std::string host = EntryHost(entry);
        if (!host.empty()) {
            const std::string_view scheme = URL_GetProtocol(entry);
            const char *separator = position == 0 ? "" : ";";
            if (!scheme.empty())
                rules += fmt::format("{}{}={}", separator, scheme, host);
            else
                rules += fmt::format("{}{}", separator, host);
        }
        ++position;
        start = end + 1;
    }
    return rules;
}

void CefApp_BuildSubprocessCommandLine(cef_command_line_t *commandLine) {
    if (commandLine == nullptr)
        return;
    const std::string id = CmdLine_GetOptionValue(nullptr, "debugfileid").value_or("");
    const int32_t launch = gLaunches++;
    // Gives each subprocess its own debug file id. With the id "run7", the first launch of type
    // renderer gets "--debugfileid=run7.cef.00.renderer"; with no id of our own it starts at
    // "cef.00". Numbers from 100 on simply grow wider.
    std::string text = fmt::format("--{}={}{}cef.{:02d}", "debugfileid", id, id.empty() ? "" : ".", launch);
    if (HasSwitch(commandLine, "type"))
        text += "." + SwitchValue(commandLine, "type");
    CefString argument(text);
    commandLine->append_argument(commandLine, argument.Get());
    int undecided = -1;
    // The exchange succeeds only while the value is -1, so the first launch decides for all later
    // ones: 0 when our command line has no-sandbox, otherwise 1.
    gForwardKind.compare_exchange_strong(undecided, CmdLine_HasOption(nullptr, "no-sandbox") ? 0 : 1);
    const int kind = gForwardKind.load();
    int count = 0;
    const char *const *arguments = CmdLine_GetArguments(&count);
    for (int i = 0; i < count; ++i) {
        const std::string name = CmdLine_ParseOptionName(arguments[i]);
        if (name.empty())
            continue;
        // The filter sees the option name and the kind; without a filter only the logging options
        // pass. Arguments that are not options have no name and were skipped above.
        bool forward = gForwardFilter != nullptr && gForwardFilter(name, kind);
        for (const char *logging : kLoggingOptions)
            forward = forward || name == logging;
        if (forward)
            AppendSwitch(commandLine, name, CmdLine_ParseOptionValue(arguments[i]));
    }
    CefRef_Release(commandLine);
}

// Returns the scroll width and height of the page, or -1 for both when the frame or context is
// missing or the script gives anything but two integers.
std::pair<int, int> CefApp_MeasureContent(cef_frame_t *frame) {
    std::pair<int, int> size{-1, -1};
    if (frame == nullptr)
        return size;
    CefHeld<cef_v8context_t> context(frame->get_v8context(frame));
    if (!context)
        return size;
    // The values below belong to this context, so they are read before it is left. No path may
    // return between enter and exit, or the context would stay entered.
    context->enter(context.get());
    CefString code(kMeasureScript);
    cef_v8value_t *result = nullptr;
    cef_v8exception_t *exception = nullptr;
    context->eval(context.get(), code.Get(), nullptr, 1, &result, &exception);
    // Holds the result for the rest of the function, so no branch below has to release it.
    CefHeld<cef_v8value_t> held(result);
    CefRef_Release(exception);
    if (result != nullptr && result->is_array(result) && result->get_array_length(result) == 2) {
        CefHeld<cef_v8value_t> width(result->get_value_byindex(result, 0));
        CefHeld<cef_v8value_t> height(result->get_value_byindex(result, 1));
        // Both numbers are set together, so a caller never sees one measured side beside a -1.
        if (width && height && width->is_int(width.get()) && height->is_int(height.get()))
            size = {width->get_int_value(width.get()), height->get_int_value(height.get())};
    }
    context->exit(context.get());
    return size;
}

void CefApp_SetForwardFilter(CefForwardFilter filter) {
    // Read at each launch, so a new filter affects only the subprocesses started afterwards.
    gForwardFilter = filter;
}

void CefApp_SetDefaultArgumentsForTesting(const char *text) {
    // Null returns to the version information, while an empty text stands for no default
    // arguments.
    gDefaultArgumentsSet = text != nullptr;
    gDefaultArguments = text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

void CefApp_ResetForTesting() {
    // The next launch is numbered 00 again and decides the forward kind anew. The filter, the
    // scheduler and the default arguments stay as they are.
    gLaunches = 0;
    gForwardKind = -1;
}
