// The WebBrowser facade: the only way the skin and the host reach a web view. It holds the one active operations
// table and offers a dispatcher per entry that guards the call (no table, no instance, instance not embedded), writes
// its debug line when the "WebBrowser" verbose level is at least 1, and forwards. Main thread only.
//
// Before the first WebBrowser_Initialize every instance dispatcher, WebBrowser_RunLoop among them, stops the program.
// After WebBrowser_Shutdown a window still being torn down may call in: the instance dispatchers then answer false
// (or 0, or nothing) without calling anything, while WebBrowser_RunLoop still stops the program.
#pragma once

#include <cstdint>

#include "skin/webbrowserops.h"

// Makes the table active, reads the log switch and runs its initialize entry; the entry's result (a failed start
// leaves the table active). A null table is fatal.
bool WebBrowser_Initialize(const WebBrowserOps *ops, const char *data);
// Runs the shutdown entry and clears the active table; true (also without a table).
bool WebBrowser_Shutdown();
// The active table, or null.
const WebBrowserOps *WebBrowser_GetOps();

// A new instance from the active table; null without one.
WebBrowserInstance *WebBrowser_CreateBrowser();
// Releases the caller's reference and clears the variable; nothing without a table.
void WebBrowser_ReleaseBrowser(WebBrowserInstance **instance);
// Runs the main thread's loop until WebBrowser_QuitLoop; without a table fatal.
bool WebBrowser_RunLoop();
// True without a table.
bool WebBrowser_QuitLoop();
// The table's dialog-thread word.
uint32_t WebBrowser_UsesDialogThread(WebBrowserInstance *instance);
// False for a null instance.
bool WebBrowser_IsEmbedded(WebBrowserInstance *instance);
// True without calling the entry when already embedded.
bool WebBrowser_Embed(WebBrowserInstance *instance, SkinWindow *window, Dictionary *config);
// True without calling the entry when not embedded.
bool WebBrowser_Unembed(WebBrowserInstance *instance);

// The dispatchers below answer false (or do nothing) for an instance that is not embedded.
bool WebBrowser_Navigate(WebBrowserInstance *instance, const char *url);
void WebBrowser_NotifyMoved(WebBrowserInstance *instance, int32_t a, int32_t b);
void WebBrowser_Hide(WebBrowserInstance *instance);
void WebBrowser_Show(WebBrowserInstance *instance);
bool WebBrowser_SetSize(WebBrowserInstance *instance, int32_t width, int32_t height);
void WebBrowser_SetDpi(WebBrowserInstance *instance, int32_t dpiX, int32_t dpiY);
void WebBrowser_Invalidate(WebBrowserInstance *instance);
bool WebBrowser_SimulateFocus(WebBrowserInstance *instance, bool focused);
void WebBrowser_SimulateCaptureLost(WebBrowserInstance *instance);
bool WebBrowser_SimulateKeyDown(WebBrowserInstance *instance, int32_t virtualKey, int32_t character, bool extended,
                                int32_t modifiers);
bool WebBrowser_SimulateKeyUp(WebBrowserInstance *instance, int32_t virtualKey, int32_t character, bool extended,
                              int32_t modifiers);
bool WebBrowser_SimulateCharacter(WebBrowserInstance *instance, int32_t virtualKey, int32_t character, bool extended,
                                  int32_t modifiers);
bool WebBrowser_SimulateMouseMove(WebBrowserInstance *instance, int32_t x, int32_t y, int32_t modifiers, bool leave);
bool WebBrowser_SimulateMouseDown(WebBrowserInstance *instance, int32_t x, int32_t y, int32_t modifiers);
bool WebBrowser_SimulateMouseUp(WebBrowserInstance *instance, int32_t x, int32_t y, int32_t modifiers);
bool WebBrowser_SimulateMouseWheel(WebBrowserInstance *instance, int32_t x, int32_t y, int32_t delta);
bool WebBrowser_SimulateUndo(WebBrowserInstance *instance);
bool WebBrowser_SimulateRedo(WebBrowserInstance *instance);
bool WebBrowser_SimulateCut(WebBrowserInstance *instance);
bool WebBrowser_SimulateCopy(WebBrowserInstance *instance);
bool WebBrowser_SimulatePaste(WebBrowserInstance *instance);
bool WebBrowser_SimulateSelectAll(WebBrowserInstance *instance);
bool WebBrowser_DispatchInteropCallback(WebBrowserInstance *instance, const char *callbackId, const char *json);
// False for a null instance.
bool WebBrowser_SetPaintCallback(WebBrowserInstance *instance, void *context, WebBrowserPaintFunction paint);
