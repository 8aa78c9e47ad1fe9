// SkinApp: the application record, its configuration and switches, the phase machine the heartbeat ticks, and the
// list of open skin windows.
#include "skin/skinapp.h"

#include <charconv>
#include <cstring>
#include <memory>

#include "core/check.h"
#include "core/clocks.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/eventqueue.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/log.h"
#include "core/mime.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/thread.h"
#include "core/yaml.h"
#include "crypto/datastore.h"
#include "net/analytics.h"
#include "net/networklog.h"
#include "skin/l10n.h"
#include "skin/skinapp_internal.h"
#include "skin/skinfile.h"
#include "skin/skinhandler.h"
#include "skin/ui/nativeui.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"

namespace {

constexpr const char *kDefaultName = "Kestrane Host";
constexpr const char *kDefaultStartupWindow = "main.json";
constexpr double kWebServerWaitSeconds = 30.0;

std::unique_ptr<SkinApp> &Holder() {
    static std::unique_ptr<SkinApp> record;
    return record;
}

// SkinApp_Shutdown replaces the object behind this reference, so a reference or pointer to the
// record must not be kept across it.
SkinApp &Record() {
    std::unique_ptr<SkinApp> &record = Holder();
    if (!record)
        record = std::make_unique<SkinApp>();
    return *record;
}

// Both tables live outside the record, so they outlast SkinApp_Shutdown. Either may be null while
// no module is installed; a record's webServer is created through gWebServerOps, so a non-null
// webServer implies a table.
const SkinAppWindowOps *gWindowOps = nullptr;
const SkinAppWebServerOps *gWebServerOps = nullptr;

// The parsed application configuration, or false (logged) when the file that opened does not parse. Neither file
// opening leaves the dictionary empty.
bool ReadAppConfigFile(Dictionary *app) {
    SkinFile *file = SkinFile_Construct();
    // app.json goes first, and app.yaml is tried only when it does not open. An app.json that
    // opens but does not parse fails the load even if app.yaml is there.
    const bool json = SkinFile_Open(file, "app.json");
    if (!json && !SkinFile_Open(file, "app.yaml")) {
        LOG_WARNING("Unable to %s app config", "open");
        SkinFile_Release(&file);
        return true;
    }
    bool parsed = false;
    if (json) {
        Json reader{};
        Json_Init(&reader, app, false);
        parsed = Json_ParseStreamBuffered(&reader, SkinFile_GetStream(file));
    } else {
        YAML reader{};
        YAML_Init(&reader, app);
        parsed = YAML_ParseStreamBuffered(&reader, SkinFile_GetStream(file));
        YAML_Destroy(&reader);
    }
    SkinFile_Close(file);
    SkinFile_Release(&file);
    if (!parsed)
        LOG_ERROR("Unable to %s app config (app.%s)", "parse", json ? "json" : "yaml");
    return parsed;
}

// The data store refusal: the log line and the localised box.
bool RefuseDataStore(const char *state, const char *textKey) {
    LOG_ERROR("Required embedded datastore is %s", state);
    NativeUI_MessageBox(HWND(), textKey, "Host", MB_ICONERROR);
    return false;
}

bool CheckRequiredDataStore() {
    const std::vector<uint8_t> bytes = DataStore_Read(nullptr);
    if (bytes.empty())
        return RefuseDataStore("missing", "Host_DataStoreMissing");
    Dictionary *payload = Dictionary_Create();
    Json reader{};
    Json_Init(&reader, payload, true);
    const bool verified = SkinApp_VerifyDataStore(&reader, bytes.data(), bytes.size());
    Dictionary_Release(&payload);
    if (!verified)
        return RefuseDataStore("expired and no longer valid", "Host_DataStoreExpired");
    return true;
}

std::string DataStoreJsonOfProgram() {
    return SkinApp_GetDataStoreJson(nullptr);
}

std::string ExpandSkinText(const char *text) {
    return SkinApp_ExpandString(text);
}

// Runs from the event queue, after SkinApp_CloseAllWindows posted it. The pointer is compared with
// the current record before it is used, so an event for a replaced record does nothing.
void OnCloseAllWindows(void *user) {
    SkinApp *app = static_cast<SkinApp *>(user);
    if (gWindowOps == nullptr || app != Holder().get())
        return;
    // A window may leave the list while closing; walk a copy.
    const std::vector<SkinWindow *> windows = app->windows;
    for (SkinWindow *window : windows)
        gWindowOps->close(window);
}

// Ticks the windows until one has ended, and drops that one.
void TickWindows(SkinApp &app) {
    // Erasing invalidates the iterator, so the walk stops there and the rest waits for the next
    // tick. With A, B and C open and B ended, this tick runs A and B and drops B, and the next
    // runs A and C.
    for (auto it = app.windows.begin(); it != app.windows.end(); ++it) {
        if (gWindowOps->tick(*it))
            continue;
        SkinWindow *ended = *it;
        app.windows.erase(it);
        gWindowOps->release(&ended);
        return;
    }
}

} // namespace

SkinApp::SkinApp() : instanceId(Str_NewUuid(false)) {}

SkinApp::~SkinApp() {
    AppTrack_Destroy(&tracker);
    if (webServer != nullptr)
        gWebServerOps->destroy(&webServer);
    if (gWindowOps != nullptr)
        for (SkinWindow *&window : windows)
            gWindowOps->release(&window);
    windows.clear();
}

void SkinApp_SetWindowOps(const SkinAppWindowOps *ops) {
    gWindowOps = ops;
}

const SkinAppWindowOps *SkinApp_WindowOps() {
    return gWindowOps;
}

void SkinApp_SetWebServerOps(const SkinAppWebServerOps *ops) {
    // A server has to be destroyed through the table that created it, so the table may change only
    // while the record holds none: before SkinApp_Init or after SkinApp_Shutdown. Setting the same
    // table again is allowed.
    CHECK_ASSERT(ops == gWebServerOps || !Holder() || Holder()->webServer == nullptr,
                 "the web server table changes while the record holds a server");
    gWebServerOps = ops;
}

const SkinAppWebServerOps *SkinApp_WebServerOps() {
    return gWebServerOps;
}

SkinApp *SkinApp_Get() {
    return &Record();
}

std::optional<std::string> SkinApp_DictString(Dictionary *dict, const char *path) {
    const char *text = nullptr;
    size_t length = 0;
    // A missing dictionary, a missing path and a null text all come out as no value. The config
    // readers below rely on this while the record has no config.
    if (dict == nullptr || !Dictionary_GetValueByPath(dict, path, &text, &length) || text == nullptr)
        return std::nullopt;
    return std::string(text, length);
}

std::optional<bool> SkinApp_DictBool(Dictionary *dict, const char *path) {
    const std::optional<std::string> text = SkinApp_DictString(dict, path);
    return text ? Str_ParseBool(*text) : std::nullopt;
}

std::optional<double> SkinApp_DictNumber(Dictionary *dict, const char *path) {
    const std::optional<std::string> text = SkinApp_DictString(dict, path);
    if (!text)
        return std::nullopt;
    // Numbers read from YAML are texts, from JSON numbers whose value text may carry a fraction.
    double value = 0;
    const std::string_view view = Str_Trim(*text);
    // The whole trimmed text must be a number: " 12.5 " gives 12.5, "12px" gives none. from_chars
    // also reads "nan", which the last test turns away because a NaN differs from itself.
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    if (error != std::errc() || end != view.data() + view.size() || value != value)
        return std::nullopt;
    return value;
}

std::optional<int32_t> SkinApp_DictInt32(Dictionary *dict, const char *path) {
    const std::optional<double> value = SkinApp_DictNumber(dict, path);
    // Written so that a NaN fails it too: its conversion would be undefined.
    if (!value || !(*value >= INT32_MIN && *value <= INT32_MAX))
        return std::nullopt;
    // The fraction is cut off towards zero: "8080.9" gives 8080, while "3000000000" has already
    // failed the range test.
    return static_cast<int32_t>(*value);
}

std::optional<std::string> SkinApp_ConfigString(const char *path) {
    return SkinApp_DictString(Record().config, path);
}

std::optional<bool> SkinApp_ConfigBool(const char *path) {
    return SkinApp_DictBool(Record().config, path);
}

std::optional<int32_t> SkinApp_ConfigInt32(const char *path) {
    return SkinApp_DictInt32(Record().config, path);
}

// May run again on the same record: the old web server is destroyed before a new one is made, and
// the flag keeps the observer from being added twice.
bool SkinApp_Init() {
    SkinApp &app = Record();
    app.phase = SKINAPP_PHASE_INITIALISED;
    if (app.webServer != nullptr)
        gWebServerOps->destroy(&app.webServer);
    if (gWebServerOps != nullptr)
        app.webServer = gWebServerOps->create();
    L10n_SetLoader(SkinApp_LoadTableFromSkin);
    SkinHandler_SetApp(SkinHandlerApp{app.instanceId, DataStoreJsonOfProgram, ExpandSkinText});
    if (!app.observingShutdown) {
        NotificationCenter_AddObserver("WorkflowApp", "Shutdown", &app, SkinApp_OnWorkflowAppShutdown);
        app.observingShutdown = true;
    }
    return true;
}

void SkinApp_SetAppConfigCallback(void *user, SkinAppConfigCallback callback) {
    Record().configUser = user;
    Record().configCallback = callback;
}

bool SkinApp_ApplyToWorkflowApp(void *, Dictionary *appConfig) {
    return WorkflowApp_ApplyOptions(appConfig);
}

bool SkinApp_LoadAppConfig(Dictionary *config) {
    CHECK_POINTER(config);
    SkinApp &app = Record();
    // Only the pointer is stored and the record does not release it, so the caller keeps config
    // alive for as long as the record uses it.
    app.config = config;
    app.contentUrl.clear();
    // Defaults go in before the file is read, so values the callback brings in afterwards can
    // replace them.
    Dictionary_SetBooleanByKey(config, "allowMultipleInstances", false);
    Dictionary_SetStringByKey(config, "name", kDefaultName);
    Dictionary_SetStringByKey(config, "startupWindowConfig", kDefaultStartupWindow);
    Interop_SetOptions(config);

    Dictionary *file = Dictionary_Create();
    Dictionary_SetCaseSensitive(file, false);
    Dictionary_SetAllowDuplicates(file, false);
    // The file fills a dictionary of its own, and the callback is the one way its values reach
    // config. The settings below are read from config, not from file, so they depend on what the
    // callback carried over.
    bool loaded = ReadAppConfigFile(file);
    if (loaded && app.configCallback != nullptr)
        app.configCallback(app.configUser, Dictionary_Unwrap(file));
    Dictionary_Release(&file);
    if (!loaded)
        return false;

    // CEF is off unless the config or the command line turns it on, and the command line cannot
    // turn it off. Edge and IE are on unless the config says otherwise.
    app.cefEnabled = SkinApp_ConfigBool("cef.enabled").value_or(false) || CmdLine_HasOption(nullptr, "cef");
    app.cefNativeFallback = SkinApp_ConfigBool("cef.nativeFallback").value_or(false);
    app.edgeEnabled = SkinApp_ConfigBool("edge.enabled").value_or(true);
    app.ieEnabled = SkinApp_ConfigBool("ie.enabled").value_or(true);

    // False here ends this start so that the process can be restarted elevated. The test comes
    // before the data store check, so a process about to restart shows no data store box.
    if (SkinApp_ConfigBool("requiresElevated").value_or(false) && !WorkflowApp_IsProcessElevated()) {
        WorkflowApp_SetRestartElevated(true);
        WorkflowApp_SetRestart(true);
        return false;
    }
    if (SkinApp_ConfigBool("requiresDataStore").value_or(false) && !CheckRequiredDataStore())
        return false;

    Dictionary *webServer = nullptr;
    // The ports are cleared first, so the config's list replaces earlier ones instead of adding to
    // them. They go to the server made by SkinApp_Init, which therefore has to come first; the
    // handler is configured even without a server.
    if (Dictionary_GetDictionaryByKey(config, "webServer", &webServer) && webServer != nullptr) {
        if (app.webServer != nullptr) {
            gWebServerOps->clearPorts(app.webServer);
            Dictionary_ForEachInt32(webServer, "listenPort", app.webServer, [](void *user, int32_t port) {
                gWebServerOps->addPort(static_cast<SkinWebServer *>(user), port);
                return true;
            });
        }
        SkinHandler_Configure(webServer);
    }
    Dictionary *externalPaths = nullptr;
    if (app.webServer != nullptr && Dictionary_GetChildByPath(config, "webServer.externalPaths", &externalPaths))
        gWebServerOps->setExternalPaths(app.webServer, externalPaths);
    return true;
}

SkinWebServer *SkinApp_WebServer() {
    return Record().webServer;
}

void SkinApp_SetWebServerMode(uint8_t generations) {
    if (Record().webServer != nullptr)
        gWebServerOps->setMode(Record().webServer, generations);
}

void SkinApp_SetWebServerListenCallback(void *user,
                                        void (*callback)(void *user, const uint32_t *address, uint32_t port)) {
    if (Record().webServer != nullptr)
        gWebServerOps->setListenCallback(Record().webServer, user, callback);
}

Dictionary *SkinApp_GetConfig() {
    return Record().config;
}

bool SkinApp_IsStarted() {
    return Record().phase != SKINAPP_PHASE_NEW;
}

uint8_t SkinApp_GetPhase() {
    return Record().phase;
}

// An ended record is refused; SkinApp_Shutdown makes a new one. The first tick in the running
// phase ends the app when no window is open, so a window has to be created before that tick.
bool SkinApp_Start(const char *version) {
    CHECK_POINTER(version);
    SkinApp &app = Record();
    if (app.phase == SKINAPP_PHASE_ENDED)
        return false;
    NetworkLog_SetCreatorVersion(NetworkLog_Get(), version);
    app.phase = SKINAPP_PHASE_RUNNING;
    return true;
}

bool SkinApp_StartWebServer(bool wait) {
    SkinApp &app = Record();
    if (app.webServer == nullptr || !gWebServerOps->start(app.webServer)) {
        LOG_ERROR("Unable to start webserver");
        return false;
    }
    // This overwrites the current phase, and windows are not ticked until SkinApp_Start sets the
    // running phase, so the server is started before SkinApp_Start.
    app.phase = SKINAPP_PHASE_SERVER_STARTING;
    return wait ? SkinApp_WaitForWebServer() : true;
}

// Drives the app itself by ticking, since the poll in SkinApp_Tick and its isListening test are
// what move the phase on. The comparisons with < and > rely on the order of the phase values.
bool SkinApp_WaitForWebServer() {
    const double deadline = Time_GetSystemMonotonic() + kWebServerWaitSeconds;
    while (SkinApp_Tick()) {
        if (Record().phase > SKINAPP_PHASE_SERVER_STARTING)
            return Record().phase != SKINAPP_PHASE_ENDED;
        if (Time_GetSystemMonotonic() >= deadline)
            break;
        Thread_Sleep(1);
    }
    if (Record().phase < SKINAPP_PHASE_SERVER_LISTENING) {
        LOG_ERROR("Timeout waiting for webserver to start");
        NativeUI_MessageBox(HWND(), "Host_WebServerTimeout", "Host", MB_ICONERROR);
    }
    return false;
}

bool SkinApp_TickWebServer() {
    if (Record().webServer != nullptr)
        gWebServerOps->poll(Record().webServer);
    return true;
}

bool SkinApp_Tick() {
    SkinApp &app = Record();
    if (app.phase == SKINAPP_PHASE_NEW)
        return false;
    // If something called below comes back here, the nested call answers true and does nothing, so
    // the windows are not ticked within a tick. The cases end in break, not return, so that the
    // flag is cleared.
    if (app.inTick)
        return true;
    app.inTick = true;
    SkinApp_TickWebServer();
    bool result = true;
    switch (app.phase) {
    case SKINAPP_PHASE_SERVER_STARTING:
        if (app.webServer != nullptr && gWebServerOps->isListening(app.webServer))
            app.phase = SKINAPP_PHASE_SERVER_LISTENING;
        break;
    case SKINAPP_PHASE_SERVER_LISTENING:
        break;
    case SKINAPP_PHASE_RUNNING:
        if (gWindowOps != nullptr)
            TickWindows(app);
        // When the last window ends, the phase changes in the same tick but the answer is still
        // true; the next tick gives false.
        if (app.windows.empty()) {
            app.phase = SKINAPP_PHASE_ENDED;
        } else if (app.closeAllRequested) {
            app.closeAllRequested = false;
            SkinApp_CloseAllWindowsForGood();
        }
        break;
    case SKINAPP_PHASE_ENDED:
        Analytics_WaitSent(false);
        result = false;
        break;
    default:
        LOG_DEBUG("Unknown state in app (%d)", app.phase);
        break;
    }
    app.inTick = false;
    return result;
}

bool SkinApp_IsCefEnabled() {
    return Record().cefEnabled;
}

bool SkinApp_GetCefNativeFallback() {
    return Record().cefNativeFallback;
}

bool SkinApp_IsEdgeEnabled() {
    return Record().edgeEnabled;
}

bool SkinApp_IsIEEnabled() {
    return Record().ieEnabled;
}

std::string SkinApp_GetInstanceId() {
    return Record().instanceId;
}

std::string SkinApp_LoadWindowConfig(const char *path) {
    CHECK_POINTER(path);
    SkinFile *file = SkinFile_Construct();
    if (!SkinFile_Open(file, path)) {
        LOG_ERROR("Unable to %s window config (%s)", "open", path);
        SkinFile_Release(&file);
        return {};
    }
    Dictionary *config = Dictionary_Create();
    const MimeType type = Mime_GetTypeForPath(path);
    bool parsed = false;
    if (strcmp(type.subtype, "json") == 0) {
        Json reader{};
        Json_Init(&reader, config, false);
        parsed = Json_ParseStreamBuffered(&reader, SkinFile_GetStream(file));
    } else if (strcmp(type.subtype, "x-yaml") == 0) {
        YAML reader{};
        YAML_Init(&reader, config);
        parsed = YAML_ParseStreamBuffered(&reader, SkinFile_GetStream(file));
        YAML_Destroy(&reader);
    }
    std::string id;
    if (!parsed)
        LOG_ERROR("Unable to %s window config (%s)", "parse", path);
    else
        id = SkinApp_CreateWindow(config);
    SkinFile_Close(file);
    SkinFile_Release(&file);
    Dictionary_Release(&config);
    return id;
}

std::string SkinApp_CreateWindow(Dictionary *config) {
    CHECK_POINTER(config);
    if (gWindowOps == nullptr) {
        LOG_ERROR("Unable to create window (no window module)");
        return {};
    }
    SkinApp &app = Record();
    SkinWindow *window = gWindowOps->construct();
    if (window == nullptr)
        return {};
    // In the list before it opens, so code run by open can already find the window, and the first
    // one already counts as main.
    app.windows.push_back(window);
    if (!gWindowOps->open(window, Dictionary_Unwrap(config))) {
        // A window that never opened is dropped at once rather than left for the tick.
        app.windows.pop_back();
        gWindowOps->release(&window);
        return {};
    }
    return gWindowOps->getInstanceId(window);
}

void SkinApp_ForEachWindow(void *user, bool (*function)(void *user, SkinWindow *window)) {
    CHECK_POINTER(function);
    const std::vector<SkinWindow *> windows = Record().windows;
    for (SkinWindow *window : windows)
        if (!function(user, window))
            return;
}

bool SkinApp_IsMainWindow(const char *windowId) {
    CHECK_POINTER(windowId);
    const SkinApp &app = Record();
    // The main window is the oldest one still in the list: once the first has ended and been
    // dropped, the second takes its place.
    return !app.windows.empty() && gWindowOps != nullptr && gWindowOps->getInstanceId(app.windows.front()) == windowId;
}

size_t SkinApp_CountWindows() {
    return Record().windows.size();
}

void SkinApp_RequestCloseAll(bool request) {
    // Only noted here; the next running tick that still has windows acts on it. Passing false
    // before then withdraws the request.
    Record().closeAllRequested = request;
}

bool SkinApp_CloseAllWindows() {
    // Closing is posted rather than done here, so the caller, which may be the tick itself,
    // finishes first.
    EventQueue_PostOnce(nullptr, &Record(), OnCloseAllWindows);
    return true;
}

bool SkinApp_CloseAllWindowsForGood() {
    Record().closingForGood = true;
    return SkinApp_CloseAllWindows();
}

bool SkinApp_IsClosingForGood() {
    return Record().closingForGood;
}

bool SkinApp_Shutdown() {
    SkinApp &app = Record();
    if (app.windowClassRegistered) {
        if (gWindowOps != nullptr)
            gWindowOps->unregisterClass();
        app.windowClassRegistered = false;
    }
    L10n_SetLoader(nullptr);
    SkinHandler_SetApp({});
    Interop_SetOptions(nullptr);
    // Queued events and the observer carry the record's address, so both have to go before the
    // record is replaced.
    EventQueue_RemoveUser(nullptr, &app);
    if (app.observingShutdown) {
        NotificationCenter_RemoveObserver("WorkflowApp", "Shutdown", &app, SkinApp_OnWorkflowAppShutdown);
        app.observingShutdown = false;
    }
    // The new record is in place before the old one is destroyed, so whatever its destructor calls
    // sees the new one through Record(). The reference app is dead after this line.
    Holder() = std::make_unique<SkinApp>();
    return true;
}
