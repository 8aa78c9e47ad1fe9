// The render-process half of the page bridge: the extension "xjq/scriptInvoker" that gives pages NativeInterop,
// whose natives turn each call into a synchronous request to the interop pseudo-host, and the process messages
// "CEFScriptTask::Run", "ContentSize" and "UserAgent" between the two processes.
#pragma once

#include <string>
#include <string_view>

#include "browser/cef/cefcapi.h"

// The pseudo-host of the interop requests; ".invalid" never resolves on any network.
constexpr const char *CEF_INTEROP_HOST = "xjq-interop.invalid";
constexpr const char *CEF_SCRIPT_INVOKER_NAME = "xjq/scriptInvoker";
constexpr const char *CEF_MESSAGE_SCRIPT_TASK = "CEFScriptTask::Run";
constexpr const char *CEF_MESSAGE_CONTENT_SIZE = "ContentSize";
constexpr const char *CEF_MESSAGE_USER_AGENT = "UserAgent";

// The extension's script.
const char *CefScriptInvoker_GetScript();
// The script expression of one interop request: the method and URL as JSON strings, the query values escaped, and
// for an invoke the binding passed as a JSON string and parsed by the page (never evaluated as code).
std::string CefScriptInvoker_BuildRequest(std::string_view method, std::string_view a, std::string_view b,
                                          std::string_view c, std::string_view methodBinding);
// The V8 handler behind the natives, with one reference.
cef_v8handler_t *CefScriptInvoker_Create();

// Render-process handler operations of the application object.
// WebKit is up: starts the asynchronous I/O unless single-process, registers the extension.
void CefApp_RegisterScriptInvoker();
// A browser exists in this render process: reports the engine's user agent once the global one is empty.
void CefApp_OnBrowserCreated(cef_browser_t *browser);
// Dispatches "CEFScriptTask::Run" and "ContentSize"; true when handled. Releases browser, frame and message.
bool CefApp_OnRenderProcessMessage(cef_browser_t *browser, cef_frame_t *frame, cef_process_message_t *message);
// Stops what CefApp_RegisterScriptInvoker started (the application object's destruction).
void CefApp_StopRenderServices();

// Browser process: sends "CEFScriptTask::Run" with the id and JSON to the main frame's renderer; false without a
// main frame. Main thread.
bool CEFScriptTask_Run(cef_browser_t *browser, const char *instanceId, const char *json);
