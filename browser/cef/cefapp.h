// The engine's application object, one per process: the switches of the browser process (defaults of the
// program's version values, GPU, cache, proxy) and of every subprocess it launches (a derived log id and the
// forwarded options), the cross-origin whitelist, and in a render process the script bridge of browser/cef/cefrender.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "browser/cef/cefcapi.h"

struct Dictionary;

// The application's interface with one new reference; the object is made on first use.
cef_app_t *CefApp_Get();
// Receives the engine's requests for a turn of its work (delay in milliseconds, 0 or less: now), from any thread;
// set by the browser process before the engine starts.
typedef void (*CefPumpScheduler)(int64_t delayMs);
void CefApp_SetPumpScheduler(CefPumpScheduler scheduler);
// Whether the process-wide object exists (tests check that it went with its last reference).
bool CefApp_Exists();
// Adds the hosts of the configuration's "cef.crossOriginWhitelist" items; nothing without a list.
void CefApp_ApplyCrossOriginWhitelist(Dictionary *config);
// Adds the URL's host without port to the whitelist; true.
bool CefApp_AddCrossOriginEntry(const char *url);
// Whether the host is on the whitelist.
bool CefApp_IsCrossOriginHost(std::string_view host);

// Switches of a process before the engine reads them (processType empty: the browser process). Releases the
// command line.
void CefApp_OnBeforeCommandLineProcessing(const std::string &processType, cef_command_line_t *commandLine);
// The switches of a subprocess about to be launched. Releases the command line.
void CefApp_BuildSubprocessCommandLine(cef_command_line_t *commandLine);
// The proxy rules of the option `proxy` ("scheme=host" or "host" entries joined by ";"); empty without it.
std::string CefApp_BuildProxyRules();
// The frame's document size (scrollWidth, scrollHeight); (-1, -1) when it cannot be read. Render process.
std::pair<int, int> CefApp_MeasureContent(cef_frame_t *frame);

// Whether an option goes to a subprocess of the kind (0: started with no-sandbox, 1: sandboxed); installed by the
// host (null: only the logging options go).
typedef bool (*CefForwardFilter)(std::string_view name, int kind);
void CefApp_SetForwardFilter(CefForwardFilter filter);
// Replaces the program's default arguments (its version value "commandLine") for tests; null reads them again.
void CefApp_SetDefaultArgumentsForTesting(const char *text);
// Starts the launch counter and the forwarding kind again, for tests.
void CefApp_ResetForTesting();
