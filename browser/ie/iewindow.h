// The IE back end: fills the web-view operations table with operations on an IEWindow, the record of one skin
// window that owns its hosted control and the popups its page opened. It asks for the dialog thread, checks the
// control's version at start, clears the control's cache of skin content and lends the control's user agent to the
// program's own requests. Main thread only.
#pragma once

#include <cstdint>

#include "browser/ie/mshtml.h"
#include "skin/webbrowserops.h"

// The tag the Edge back end's instance carries too.
constexpr uint32_t IEWINDOW_CLASS_ID = 0x41e08aa7;

struct IEWindow;
struct IEPopup;

// The back end's table.
const WebBrowserOps *IEWindow_GetOps();

IEWindow *IEWindow_Create();
void IEWindow_Release(IEWindow **instance);
// The instance set on a host window ("IEWindowHandle"), or null.
IEWindow *IEWindow_FromWindow(HWND host);
// The hosted control, null while not embedded.
IOleObject *IEWindow_GetBrowser(IEWindow *instance);
// The URL last navigated to, cut before its first "?" or "#".
const char *IEWindow_GetNavigatedUrl(IEWindow *instance);
size_t IEWindow_CountPopups(IEWindow *instance);

// Version check, cache flush and macros; false (after the user was told) when the control is missing or too old.
bool IEWindow_Initialize(const char *data);
bool IEWindow_Shutdown();
// Removes the cache entries under the content URL; true.
bool IEWindow_FlushCache();
// Takes the program's user agent from the control; false when the page gives none.
bool IEWindow_GetUserAgent(IOleObject *browser);
// Whether the page at the URL is the page the window navigated to (queries and fragments aside).
bool IEWindow_ShouldRegister(IEWindow *instance, const char *url);
void IEWindow_AddPopup(IEWindow *instance, IEPopup *popup);
// Takes every entry of the popup off the list and closes it.
void IEWindow_RemovePopup(IEWindow *instance, IEPopup *popup);
// Offers the message to the control; true when the control used it.
bool IEWindow_TranslateAccelerator(IEWindow *instance, MSG *message);
// Offers a message to the skin window it belongs to; true when consumed (the loop then neither translates nor
// dispatches it).
bool IEWindow_PreTranslateMessage(MSG *message);
bool IEWindow_RunLoop();
