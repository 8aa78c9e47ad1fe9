// The web view of the user-interface mode: which back end shows the skin (CEF, Edge or the IE control), how skin
// files reach its pages (the virtual origin the engine answers in the process, or the skin web server on a local
// port), its start, the startup window and its release at shutdown. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "skin/webbrowserops.h"

// The CEF library looked for in the application folder, and the version it must carry (major and minor compared;
// the build only named in the log line).
constexpr const char *HOSTWEBVIEW_CEF_LIBRARY = "libcef.so";
constexpr int32_t HOSTWEBVIEW_CEF_MAJOR = 109;
constexpr int32_t HOSTWEBVIEW_CEF_MINOR = 1;
constexpr int32_t HOSTWEBVIEW_CEF_BUILD = 18;

// Service masks of the skin web server when content goes through it.
constexpr uint8_t HOSTWEBVIEW_MASK_IN_PROCESS = 4; // an in-process engine: skin files only
constexpr uint8_t HOSTWEBVIEW_MASK_IE = 0;         // the IE control: everything

// ---- The back ends (hostbackends.cpp) ----
// Each back end is reached through one function, so that a back end that lands replaces its line there.

// The IE control's table (a stand-in whose start fails with a log line until the back end lands).
const WebBrowserOps *HostWebView_GetIEOps();
// The CEF back end's table; null while there is none.
const WebBrowserOps *HostWebView_GetCEFOps();
// The Edge back end's table.
const WebBrowserOps *HostWebView_GetEdgeOps();
// Whether the Edge runtime can be used here (installs the WebKitGTK runtime when none is installed yet).
bool HostWebView_IsEdgeAvailable();
// The display the native engine's check could not open (as the environment names it); empty when none failed.
std::string HostWebView_GetUnopenedDisplay();

// ---- The choice and the start ----

// Picks the native table: IE, or Edge when the option `ie` is absent, the Edge runtime is available and the skin
// enables Edge (the web server then searches two parent generations). False (logged, message box
// "Host_IENotSupported") when that leaves IE and the skin disables IE. On success creates the heartbeat window.
bool Host_SelectWebView(const WebBrowserOps **table);
// Publishes the content URL as "#contentUrl": with an in-process engine and no external paths the virtual origin;
// otherwise starts the skin web server (service mask 4 in-process, 0 for IE) and waits for it to listen. An Edge
// view keeps the virtual origin even then, since its engine answers only that origin in the process: the server
// serves the external paths beside it. False when the server does not start or listen in time.
bool Host_SetContentUrl(bool inProcess, bool externalPaths);
// Makes CEF (when asked and usable) or the native table the active web view and starts it. CEF is usable when the
// application folder holds HOSTWEBVIEW_CEF_LIBRARY, its productVersion is 109.1 (or unreadable) and a CEF table
// exists; otherwise the native table when the fallback is on, else false with "CEF library missing (path)" or
// "Wrong CEF version (...) (path)". False with "Native webview failed to load" without a table; else the back end's
// start.
bool Host_StartWebView(bool useCef, bool nativeFallback, const WebBrowserOps *nativeTable);
// Where CEF is looked for: HOSTWEBVIEW_CEF_LIBRARY in the application folder.
std::string Host_GetCefLibraryPath();
// Sets "#contentUrl" to the skin application's content URL; true.
bool Host_OnContentUrlRequested();
// The skin web server's listen callback (SkinApp_SetWebServerListenCallback): Host_OnContentUrlRequested.
void Host_OnWebServerListening(void *user, const uint32_t *address, uint32_t port);
// Fires SkinApp/OpenWindow (target the application's instance id, {"skinWindow": id}) on the next pump; true.
bool Host_OpenStartupWindow(const char *windowId);
// Removes every script instance and shuts the active web view down; true.
bool Host_ReleaseWebView();
// The back end the last successful Host_StartWebView started: "cef", "edge", "ie", or "" (none, or another table).
const char *Host_GetWebViewName();

// ---- Test hooks ----

struct HostWebViewBackEnds {
    const WebBrowserOps *(*ie)();
    const WebBrowserOps *(*edge)();
    const WebBrowserOps *(*cef)();
    bool (*edgeAvailable)();
};
// Replaces the back-end look-ups (null: the real ones).
void HostWebView_SetBackEndsForTesting(const HostWebViewBackEnds *backEnds);
// Replaces the application folder the CEF library is looked for in (null: the program's folder).
void HostWebView_SetApplicationFolderForTesting(const char *folder);
