// Hosting the IE control in a window through OLE in-place activation: the plain site (popups) and the skin window's
// site, which adds the document-host interfaces (no context menu, no border, no scroll bars, DPI aware), the page's
// "NativeInterop" object, script calls into the page, script errors, page message boxes, URL actions and proxy
// credentials. The back end holds a control by its IOleObject; sites do not count references and live until the
// control is released. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "browser/ie/mshtml.h"

class IEWebBrowser;

// Receives the browser events of a plain site; its answer is the event's.
typedef HRESULT (*IEWebBrowserEventFunction)(void *user, IEWebBrowser *site, DISPID id, DISPPARAMS *params);

// A control in-place active in the window with a skin window's site; null when the control cannot be made or
// activated.
IOleObject *IEWindowBrowser_Create(HWND host);
// The same with a plain site whose events go to the function (popups: the site also answers the popup identifier).
IOleObject *IEWebBrowser_Create(HWND host, IEWebBrowserEventFunction events, void *user);
// Removes the page's "NativeInterop", closes and releases the control and its site; clears the pointer.
void IEWindowBrowser_Release(IOleObject **control);
void IEWebBrowser_Release(IOleObject **control);

// The site of a control (through the control's client site); null when it has none of ours.
IEWebBrowser *IEWebBrowser_GetSite(IOleObject *control);
HWND IEWebBrowser_GetHostWindow(IEWebBrowser *site);
// The site as the interface, without a reference (the site's own answer to QueryInterface).
IUnknown *IEWebBrowser_AsUnknown(IEWebBrowser *site);

// Navigate2 with the URL; false without IWebBrowser2.
bool IEWindowBrowser_Navigate(IOleObject *control, const char *url);
// Runs an editing command when the control reports it supported and enabled; true whenever the control has
// IWebBrowser2.
bool IEWindowBrowser_ExecCommand(IOleObject *control, OLECMDID command);
bool IEWindowBrowser_SetSilent(IOleObject *control, bool silent);
bool IEWindowBrowser_GetSize(IOleObject *control, int32_t *width, int32_t *height);
bool IEWindowBrowser_Resize(IOleObject *control, int32_t width, int32_t height);
// The page zoom for the DPI: ceil(dpi x 1.041666) percent.
int32_t IEWindowBrowser_ZoomForDpi(int32_t dpi);
// Sets that zoom through the document's command target; false when the document or the command fails.
bool IEWindowBrowser_SetDpi(IOleObject *control, int32_t dpi);
// Offers the message to the control; true when the control used it.
bool IEWindowBrowser_TranslateAccelerator(IOleObject *control, MSG *message);
// The document queried for the interface (with a reference); false without a document or the interface.
bool IEWindowBrowser_GetDocumentInterface(IOleObject *control, const IID &iid, void **object);

// Calls the page: walks the dotted path from the script object, invoking each name with the texts as arguments.
// False when a step fails or the last result is VT_NULL; the result stays in *result (the caller clears it);
// *argumentError is the control's argument-error index (-1 when none).
bool IEWindowBrowser_ExecuteScript(IOleObject *control, const char *path, const char *const *arguments, size_t count,
                                   VARIANT *result, UINT *argumentError);
// Puts the site's NativeInterop object as the expando "NativeInterop" of the target; false without the object or
// when the target refuses.
bool IEWindowBrowser_InstallNativeInterop(IEWebBrowser *site, IDispatchEx *target);
// Puts VT_NULL into the document's "NativeInterop"; false when a step fails.
bool IEWindowBrowser_RemoveNativeInterop(IEWebBrowser *site);
// The skin window site's browser events.
HRESULT IEWindowBrowser_OnBrowserEvent(IEWebBrowser *site, DISPID id, DISPPARAMS *params);

// Credentials for the control: only a proxy's challenge gets the last answer the user gave to the program's proxy
// prompt (UTF-16 texts from CoTaskMemAlloc); a server's challenge, or no answer yet, gives E_ACCESSDENIED with
// both outputs null. E_INVALIDARG for null outputs.
HRESULT IEWindowBrowser_Authenticate(HWND host, HWND *window, char16_t **userName, char16_t **password, bool proxy);
