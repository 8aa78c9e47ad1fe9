// The web view of the user-interface mode: the choice between the native back ends, the way skin files reach the
// pages, the start of CEF or the native table, the startup window and the release at shutdown.
#include "host/hostwebview.h"

#include <string>

#include "core/check.h"
#include "core/cmdline.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/folders.h"
#include "core/interop.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/version.h"
#include "host/hostwindow.h"
#include "skin/skinapp.h"
#include "skin/skinhandler.h"
#include "skin/ui/nativeui.h"
#include "skin/webbrowser.h"
#include "workflow/workflowapp.h"

namespace {

constexpr const char *kContentUrlMacro = "#contentUrl";
// The web server's connection filter searches this many parent generations for an engine whose processes are
// children of ours.
constexpr uint8_t kEdgeWebServerGenerations = 2;

const HostWebViewBackEnds kRealBackEnds = {HostWebView_GetIEOps, HostWebView_GetEdgeOps, HostWebView_GetCEFOps,
                                           HostWebView_IsEdgeAvailable};
const HostWebViewBackEnds *gBackEnds = &kRealBackEnds;
std::string gApplicationFolder; // empty: the program's folder
// The native table Host_SelectWebView chose, and the name of the back end started last.
const WebBrowserOps *gNativeTable = nullptr;
const char *gWebViewName = "";

std::string ApplicationFolder() {
    return gApplicationFolder.empty() ? Platform_GetDirectory(DirectoryType_ModuleAppDirectory) : gApplicationFolder;
}

void PublishContentUrl() {
    WorkflowApp_SetMacro(kContentUrlMacro, SkinApp_GetContentUrl().c_str());
}

const char *NameOf(const WebBrowserOps *table) {
    if (table == nullptr)
        return "";
    if (table == gBackEnds->cef())
        return "cef";
    if (table == gBackEnds->edge())
        return "edge";
    if (table == gBackEnds->ie())
        return "ie";
    return "";
}

} // namespace

bool Host_SelectWebView(const WebBrowserOps **table) {
    CHECK_POINTER(table);
    const WebBrowserOps *ie = gBackEnds->ie();
    const WebBrowserOps *chosen = ie;
    // The skin's switch is read before the runtime check, which opens the display.
    if (!CmdLine_HasOption(nullptr, "ie") && SkinApp_IsEdgeEnabled() && gBackEnds->edgeAvailable()) {
        chosen = gBackEnds->edge();
        SkinApp_SetWebServerMode(kEdgeWebServerGenerations);
    }
    *table = chosen;
    gNativeTable = chosen;
    if (chosen == ie && !SkinApp_IsIEEnabled()) {
        LOG_ERROR("Edge WebView2 must be installed and enabled to use this application");
        NativeUI_MessageBox(HWND(), "Host_IENotSupported", "Host", 0);
        return false;
    }
    HostWindow_Create();
    return true;
}

bool Host_SetContentUrl(bool inProcess, bool externalPaths) {
    if (inProcess && !externalPaths) {
        PublishContentUrl();
        return true;
    }
    SkinHandler_SetServiceMask(inProcess ? HOSTWEBVIEW_MASK_IN_PROCESS : HOSTWEBVIEW_MASK_IE);
    // The Edge engine answers only the virtual origin in the process and cannot take over http requests, so its
    // pages keep that origin; the content URL is fixed on it before the server listens, and the server serves the
    // external paths beside it.
    if (inProcess && gNativeTable != nullptr && gNativeTable == gBackEnds->edge())
        PublishContentUrl();
    SkinApp_SetWebServerListenCallback(nullptr, Host_OnWebServerListening);
    return SkinApp_StartWebServer(true);
}

bool Host_StartWebView(bool useCef, bool nativeFallback, const WebBrowserOps *nativeTable) {
    const WebBrowserOps *table = nullptr;
    std::string libraryPath;
    if (useCef) {
        libraryPath = Host_GetCefLibraryPath();
        int32_t major = 0, minor = 0, build = 0, patch = 0;
        const std::optional<std::string> version = VersionInfo_GetProductVersion(libraryPath.c_str());
        if (!version || !Str_ParseVersion(version->c_str(), &major, &minor, &build, &patch, nullptr))
            major = minor = build = patch = 0;
        const bool present = File_Exists(libraryPath.c_str());
        if (present && (major == 0 || (major == HOSTWEBVIEW_CEF_MAJOR && minor == HOSTWEBVIEW_CEF_MINOR)))
            table = gBackEnds->cef();
        if (table == nullptr) {
            if (!nativeFallback) {
                if (!present)
                    LOG_ERROR("CEF library missing (%s)", libraryPath.c_str());
                else
                    LOG_ERROR("Wrong CEF version (%d.%d.%d / %d.%d.%d) (%s)", major, minor, build,
                              HOSTWEBVIEW_CEF_MAJOR, HOSTWEBVIEW_CEF_MINOR, HOSTWEBVIEW_CEF_BUILD, libraryPath.c_str());
                return false;
            }
            table = nativeTable; // the back end still receives the CEF path
        }
    } else {
        table = nativeTable;
    }
    if (table == nullptr) {
        LOG_ERROR("Native webview failed to load");
        return false;
    }
    if (!WebBrowser_Initialize(table, libraryPath.c_str()))
        return false;
    gWebViewName = NameOf(table);
    return true;
}

std::string Host_GetCefLibraryPath() {
    return ApplicationFolder() + HOSTWEBVIEW_CEF_LIBRARY;
}

bool Host_OnContentUrlRequested() {
    PublishContentUrl();
    return true;
}

void Host_OnWebServerListening(void *, const uint32_t *, uint32_t) {
    Host_OnContentUrlRequested();
}

bool Host_OpenStartupWindow(const char *windowId) {
    CHECK_POINTER(windowId);
    Dictionary *info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "skinWindow", windowId);
    NotificationCenter_FireAfterDelay("SkinApp", "OpenWindow", SkinApp_GetInstanceId().c_str(), 0, info);
    Dictionary_Release(&info);
    return true;
}

bool Host_ReleaseWebView() {
    Interop_RemoveOwnerInstances(nullptr);
    WebBrowser_Shutdown();
    gWebViewName = "";
    return true;
}

const char *Host_GetWebViewName() {
    return gWebViewName;
}

void HostWebView_SetBackEndsForTesting(const HostWebViewBackEnds *backEnds) {
    gBackEnds = backEnds != nullptr ? backEnds : &kRealBackEnds;
    gNativeTable = nullptr;
    gWebViewName = "";
}

void HostWebView_SetApplicationFolderForTesting(const char *folder) {
    gApplicationFolder = folder != nullptr ? folder : "";
    if (!gApplicationFolder.empty() && gApplicationFolder.back() != '/')
        gApplicationFolder += '/';
}
