// The application record shared by the SkinApp source files: configuration, phases and windows; single instance and
// local storage; content URL and data store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/apptrack.h"
#include "skin/skinapp.h"

struct Dictionary;
struct SkinWebServer;

// Hands a later instance's message to the record it belongs to.
class SkinAppReceiver : public AppTrackReceiver {
public:
    void OnAppTrackMessage(const void *data, size_t length) override { SkinApp_OnNewCommandLine(data, length); }
};

struct SkinApp {
    SkinAppReceiver receiver;
    std::string instanceId;
    Dictionary *config = nullptr; // borrowed
    uint8_t phase = SKINAPP_PHASE_NEW;
    std::string localStoragePath;
    std::string contentUrl;
    std::vector<SkinWindow *> windows; // creation order; the first is the main window
    bool windowClassRegistered = false;
    bool cefEnabled = false;
    bool cefNativeFallback = false;
    bool edgeEnabled = true;
    bool ieEnabled = true;
    bool inTick = false;
    bool singleInstanceCheck = true;
    bool removeLocalStorage = false;
    bool closeAllRequested = false;
    bool closingForGood = false;
    std::string singleInstanceFailure;
    bool observingShutdown = false;
    void *configUser = nullptr;
    SkinAppConfigCallback configCallback = nullptr;
    AppTrack *tracker = nullptr;
    SkinWebServer *webServer = nullptr; // owned

    SkinApp();
    ~SkinApp();
    SkinApp(const SkinApp &) = delete;
    SkinApp &operator=(const SkinApp &) = delete;
};

// The skin web server (null before SkinApp_Init).
SkinWebServer *SkinApp_WebServer();

// The window module's table, or null.
const SkinAppWindowOps *SkinApp_WindowOps();
// The web server module's table, or null; never null while the record holds a server.
const SkinAppWebServerOps *SkinApp_WebServerOps();

// A dictionary's value at the key path: its text (none when missing or not a scalar), a Boolean word, or a number
// (JSON numbers and YAML texts alike; none when missing or not one).
std::optional<std::string> SkinApp_DictString(Dictionary *dict, const char *path);
std::optional<bool> SkinApp_DictBool(Dictionary *dict, const char *path);
std::optional<double> SkinApp_DictNumber(Dictionary *dict, const char *path);
std::optional<int32_t> SkinApp_DictInt32(Dictionary *dict, const char *path);
// The configuration's value at the key path as a Boolean word or a number; none when missing or not one.
std::optional<bool> SkinApp_ConfigBool(const char *path);
std::optional<int32_t> SkinApp_ConfigInt32(const char *path);
// The configuration's text at the key path; none when missing or not a scalar.
std::optional<std::string> SkinApp_ConfigString(const char *path);
