// SkinApp: the skin's process-wide application record. It reads the application configuration, keeps the web-engine
// switches, owns the open skin windows and the single-instance tracker, runs the phase machine the heartbeat ticks,
// and gives the skin its content URL, macros, data store and local storage folder. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct Dictionary;
struct Json;
struct SkinApp;
struct SkinWebServer;
struct SkinWindow;

// Phases of the application record.
constexpr uint8_t SKINAPP_PHASE_NEW = 0;
constexpr uint8_t SKINAPP_PHASE_INITIALISED = 1;
constexpr uint8_t SKINAPP_PHASE_SERVER_STARTING = 2;
constexpr uint8_t SKINAPP_PHASE_SERVER_LISTENING = 3;
constexpr uint8_t SKINAPP_PHASE_RUNNING = 4;
constexpr uint8_t SKINAPP_PHASE_ENDED = 5;

// The message a later instance sends to bring the holder's windows to the front.
constexpr const char *SKINAPP_ACTIVATE_MESSAGE = "activate";

// What the application needs of the skin window module; filled by it at start. Without a table no window can be
// created and the window class steps do nothing.
struct SkinAppWindowOps {
    SkinWindow *(*construct)();                           // a new window, one reference
    bool (*open)(SkinWindow *window, Dictionary *config); // creates its native window from the configuration
    bool (*tick)(SkinWindow *window);                     // false once the window has ended
    bool (*close)(SkinWindow *window);                    // begins closing it
    std::string (*getInstanceId)(SkinWindow *window);     // its instance id
    void (*release)(SkinWindow **window);                 // drops one reference and clears the variable
    bool (*registerClass)(const char *identity);          // registers the skin window class
    bool (*unregisterClass)();                            // unregisters it
    bool (*activate)(SkinWindow *window);                 // brings the window to the front
};

// Installs the window module's table (null: none).
void SkinApp_SetWindowOps(const SkinAppWindowOps *ops);

// What the application needs of the skin web server module, which sits above it (its page calls reach the
// application's windows). Filled by that module at start, before SkinApp_Init makes the record's server through it;
// without a table the record has no server and SkinApp_StartWebServer fails.
struct SkinAppWebServerOps {
    SkinWebServer *(*create)();                                         // a new server, not started
    void (*destroy)(SkinWebServer **server);                            // stops and frees it, clears the variable
    void (*clearPorts)(SkinWebServer *server);                          // empties its port list
    void (*addPort)(SkinWebServer *server, int32_t port);               // appends a port to the list
    void (*setExternalPaths)(SkinWebServer *server, Dictionary *paths); // webServer.externalPaths (borrowed)
    void (*setMode)(SkinWebServer *server, uint8_t generations);        // the connection filter's generations
    void (*setListenCallback)(SkinWebServer *server, void *user,
                              void (*callback)(void *user, const uint32_t *address, uint32_t port));
    bool (*start)(SkinWebServer *server);         // false when it does not start
    bool (*poll)(SkinWebServer *server);          // one step of its work
    bool (*isListening)(SkinWebServer *server);   // true while listening
    std::string (*getUrl)(SkinWebServer *server); // "http://ADDRESS:PORT/" while listening; empty otherwise
};

// Installs the web server module's table (null: none). The record frees its server through the table that made it,
// so the table may change only while the record holds no server.
void SkinApp_SetWebServerOps(const SkinAppWebServerOps *ops);

// ---- Record, configuration and phases ----

// The record, made on first use.
SkinApp *SkinApp_Get();
// Phase 1; installs the skin's localisation table loader, gives the skin handler the instance id, data store and
// macros, and observes WorkflowApp/Shutdown; true.
bool SkinApp_Init();
// The callback that receives the parsed application configuration (unwrapped) before the switches are read.
typedef bool (*SkinAppConfigCallback)(void *user, Dictionary *appConfig);
void SkinApp_SetAppConfigCallback(void *user, SkinAppConfigCallback callback);
// A ready callback that applies the application configuration to the workflow application's configuration.
bool SkinApp_ApplyToWorkflowApp(void *user, Dictionary *appConfig);
// Reads app.json (else app.yaml) of the skin store into the configuration and the switches; false when the file does
// not parse, a restart elevated is needed, or a data store that is required is missing or does not verify.
bool SkinApp_LoadAppConfig(Dictionary *config);
// The configuration handed to SkinApp_LoadAppConfig (borrowed); null before.
Dictionary *SkinApp_GetConfig();
// The phase is not 0.
bool SkinApp_IsStarted();
uint8_t SkinApp_GetPhase();
// Phase 4 with the version given to the network log; false in phase 5.
bool SkinApp_Start(const char *version);
// Phase 2: starts the skin web server; with wait, SkinApp_WaitForWebServer's result, else true. False (logged) when
// it does not start.
bool SkinApp_StartWebServer(bool wait);
// The parent-process generations the web server's connection filter searches for this process.
void SkinApp_SetWebServerMode(uint8_t generations);
// Runs when the web server starts listening (address in network order); the host publishes the content URL there.
void SkinApp_SetWebServerListenCallback(void *user, void (*callback)(void *user, const uint32_t *address,
                                                                      uint32_t port));
// Ticks until the web server listens or 30 s pass; false on timeout (logged, message box) or when the end came.
bool SkinApp_WaitForWebServer();
// Polls the web server once when there is one; true.
bool SkinApp_TickWebServer();
// One heartbeat of the phase machine; false means the end (phase 0 or 5).
bool SkinApp_Tick();
bool SkinApp_IsCefEnabled();
bool SkinApp_GetCefNativeFallback();
bool SkinApp_IsEdgeEnabled();
bool SkinApp_IsIEEnabled();
// The record's instance id: 32 hexadecimal digits, sender target of SkinApp notifications.
std::string SkinApp_GetInstanceId();

// ---- Windows ----

// Creates a window from a window configuration file of the skin store (JSON or YAML by MIME type); its instance id,
// empty (logged) when the file does not open or is of another type.
std::string SkinApp_LoadWindowConfig(const char *path);
// Constructs, lists and opens a window with the unwrapped configuration; its instance id, empty without a window
// module or when it does not open.
std::string SkinApp_CreateWindow(Dictionary *config);
// Calls the function for each open window in creation order until it returns false.
void SkinApp_ForEachWindow(void *user, bool (*function)(void *user, SkinWindow *window));
// The id is the first window's.
bool SkinApp_IsMainWindow(const char *windowId);
size_t SkinApp_CountWindows();
// Sets or clears the close-all request that the next tick carries out: the console's (a signal's) request, which
// closes every window for good.
void SkinApp_RequestCloseAll(bool request);
// Posts the closing of every open window to the main event queue; true.
bool SkinApp_CloseAllWindows();
// As SkinApp_CloseAllWindows, and from now on every close goes through whatever the pages say: their veto
// (`setCanClose` false) and their leave question hold only against a user's close, never against the end of the
// run (a signal, a page lost for good); true.
bool SkinApp_CloseAllWindowsForGood();
// Whether the windows are closing for good (SkinApp_CloseAllWindowsForGood).
bool SkinApp_IsClosingForGood();
// Unregisters the window class, restores the localisation loader, drops pending events and the shutdown observer,
// and puts a fresh record (phase 0) in place; true.
bool SkinApp_Shutdown();

// ---- Single instance, shutdown requests and local storage ----

// The hand-over a later instance runs after it found the holder; false when it could not inform it.
typedef bool (*SkinAppHandOver)();
// True when this process may go on as the application's instance (the name is acquired, or the rule is off).
bool SkinApp_CheckSingleInstance(SkinAppHandOver handOver);
// Why the last check could not tell whether another instance runs (its lock could not be made in the runtime folder:
// the folder and the system's reason); empty when it could, so that a false check means another instance.
std::string SkinApp_GetSingleInstanceFailure();
void SkinApp_SetSingleInstanceCheck(bool check);
// Terminates every other process whose executable is this program's own executable (links resolved).
void SkinApp_KillOtherInstances();
// True when the process image path names the same file as our own path: equal once links are resolved, never by a
// part of the text.
bool SkinApp_IsExecutablePath(const char *imagePath, const char *ownPath);
// Sends the bytes to the running instance; false without a tracker or when it did not answer.
bool SkinApp_SendToRunningInstance(const void *data, uint32_t length);
// The tracker's receiver: "activate" brings the windows to the front, anything else fires SkinApp/NewCommandLine
// with the bytes as JSON information.
void SkinApp_OnNewCommandLine(const void *data, size_t length);
// Observer of WorkflowApp/Shutdown: a forced shutdown sets the restart and local-storage requests and closes every
// window; true.
bool SkinApp_OnWorkflowAppShutdown(void *user, const char *sender, const char *notification, const char *target,
                                   Dictionary *info);
// Expands "{localStorage}", keeps it as the local storage path and creates the folder with its parents; true.
bool SkinApp_CreateLocalStorage();
std::string SkinApp_GetLocalStoragePath();
bool SkinApp_GetRemoveLocalStorage();
void SkinApp_SetRemoveLocalStorage(bool remove);
// True when the path may be erased as local storage: absolute, fully expanded, neither the home folder, one of its
// ancestors, nor a top-level folder.
bool SkinApp_IsErasableFolder(const std::string &path);
// With removal requested, erases the local storage folder, moving a log file inside it to the temporary folder
// first; true when nothing was requested or the folder is gone; false (logged) for a refused path.
bool SkinApp_EraseLocalStorage();

// ---- Content URL, macros and data store ----

// The content URL: the web server's address, else the virtual origin made once per configuration load; empty
// (logged) when the system's random source fails.
std::string SkinApp_GetContentUrl();
// The URL's host is the content URL's host (case ignored).
bool SkinApp_IsContentUrl(const char *url);
// The developer server origin (the option `devserver` without its trailing "/"); always empty while authentication
// is on.
std::string SkinApp_GetDevServerOrigin();
bool SkinApp_IsDevServerUrl(const char *url);
// Resolves "contentUrl" to the developer server origin when there is one; every other name through the workflow
// application's macros.
bool SkinApp_ResolveMacro(void *context, const char *name, char *argument, std::string &value);
// The text with the skin's macros expanded.
std::string SkinApp_ExpandString(const char *text);
// A window's start URL: the configuration's "url" expanded, with window=<id> (and, while authentication is off,
// skinserver=<content URL>) merged into its query.
std::string SkinApp_BuildWindowUrl(const char *windowId, Dictionary *config);
// The configuration names a data store key (dataStorePublicKey or certificateStores.datastore).
bool SkinApp_HasDataStoreKey();
// Verifies the data store bytes against the configured key (true when none is configured), parsing the payload into
// the reader's dictionary.
bool SkinApp_VerifyDataStore(Json *reader, const void *bytes, size_t length);
// Verifies a compact JWS (exp and nbf checked, absent ones pass) against the named store of the authentication
// settings, or the workflow application's data store store without a name; false for a name with no store.
bool SkinApp_VerifyJws(Json *reader, const void *bytes, size_t length, const char *storeName);
// The data store of the executable (null: the program) as JSON text; empty when there is none or it fails to verify.
std::string SkinApp_GetDataStoreJson(const char *executablePath);
// Base64 of SkinApp_GetDataStoreJson for the program.
std::string SkinApp_GetDataStoreBase64();
// Reads a create-instance request body (JSON), the one format of every page transport: "typename" and "window" are
// required texts, "instanceId" optional (empty when missing); false when it does not parse or a required text is
// missing.
bool SkinApp_ParseCreateRequest(std::string_view body, std::string *typeName, std::string *windowId,
                                std::string *instanceId);

// ---- Script class ----

// The dispatcher of XJQ.SkinApp (the instance carries no state): true when the method ran and wrote "returnValue";
// false for an unknown method hash or a missing or mistyped parameter.
bool SkinApp_Invoke(void *instance, Dictionary *request, Dictionary *response);

// ---- Test hooks ----

// Replaces the random source of the virtual origin (null: the system's).
void SkinApp_SetRandomSource(bool (*fill)(void *buffer, size_t size));
