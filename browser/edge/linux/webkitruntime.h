// The WebView2-shaped runtime on WebKitGTK: one web context with its data in the user-data folder, a web view in
// the skin window's GtkWindow, document-created scripts as user scripts, the content origin as a custom scheme
// (secure, CORS-enabled) whose requests raise WebResourceRequested, and host objects reached by synchronous requests
// to a reserved path of the content origin. With the global configuration "edge.offscreenRender" a skin window's view
// draws off the screen and its frames go to the window's paint receiver (per-pixel alpha). Main thread only.
#pragma once

#include "browser/edge/webview2.h"

#include <string>

// The reserved path (after the content origin) of host-object calls: "<path><object name>".
constexpr const char *EDGELINUX_HOST_OBJECT_PATH = "/.xjq-host/";

// The runtime (made on first use); its version check opens the display.
EdgeRuntime *EdgeLinux_GetRuntime();
// Installs it as the Edge runtime.
void EdgeLinux_Install();
// The display (as DISPLAY or WAYLAND_DISPLAY names it) the version check could not open; empty when none failed.
std::string EdgeLinux_GetUnopenedDisplay();

// What ends the run when the engine meets an error it does not survive (it would abort the process): the reason in
// words. Without one, the engine's own handling stands.
typedef void (*EdgeLinuxFatalHandler)(const char *reason);
void EdgeLinux_SetFatalHandler(EdgeLinuxFatalHandler handler);
