// The OLE and MSHTML interfaces the IE back end hosts its control through, as abstract classes on the minimal
// component layer (skin/ui/com.h), with the URL cache and the version look-up the back end needs. A control is made
// by CoCreateInstance of CLSID_WebBrowser; none is registered on this system, so hosting fails unless a control is
// plugged in (the tests register a scripted one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "skin/ui/com.h"
#include "skin/ui/win32.h"

typedef int32_t BOOL;
typedef int16_t VARIANT_BOOL;
typedef uint32_t OLECMDID;

constexpr HRESULT E_ACCESSDENIED = (HRESULT)0x80070005, INPLACE_E_NOTOOLSPACE = (HRESULT)0x800401A1,
                  OLECMDERR_E_UNKNOWNGROUP = (HRESULT)0x80040104, INET_E_DEFAULT_ACTION = (HRESULT)0x800C0011;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER_CODE = 122, ERROR_NO_MORE_ITEMS_CODE = 259;

// A by-reference VARIANT (event parameters the control lets its host change): the address rides in llVal.
constexpr VARTYPE VT_BYREF = 0x4000;
template <typename T> void IEVariant_SetByRef(VARIANT *value, VARTYPE type, T *pointer) {
    value->vt = static_cast<VARTYPE>(type | VT_BYREF);
    value->llVal = reinterpret_cast<intptr_t>(pointer);
}
template <typename T> T *IEVariant_GetByRef(const VARIANT &value, VARTYPE type) {
    return value.vt == (type | VT_BYREF) ? reinterpret_cast<T *>(static_cast<intptr_t>(value.llVal)) : nullptr;
}

// ---- Identifiers ----

extern const CLSID CLSID_WebBrowser;
extern const IID IID_IOleObject, IID_IOleClientSite, IID_IOleWindow, IID_IOleInPlaceSite, IID_IOleInPlaceObject,
    IID_IOleInPlaceActiveObject, IID_IOleInPlaceFrame, IID_IWebBrowser2, IID_IConnectionPointContainer,
    IID_IConnectionPoint, DIID_DWebBrowserEvents, DIID_DWebBrowserEvents2, IID_IDocHostUIHandler, IID_IDocHostShowUI,
    IID_IOleCommandTarget, IID_IServiceProvider, IID_IInternetSecurityManager, IID_IAuthenticate, IID_IAuthenticateEx,
    IID_IAdviseSink, IID_IViewObject, IID_IHTMLDocument2, IID_IHTMLWindow2, IID_IDispatchEx;
// The program's own: any site; the skin window's site only; the popup's site only.
extern const IID IID_IEWebBrowserSite, IID_IEWindowBrowserSite, IID_IEPopupBrowserSite;

// ---- DWebBrowserEvents2 and other fixed numbers ----

constexpr DISPID DISPID_TITLECHANGE = 113, DISPID_BEFORENAVIGATE2 = 250, DISPID_NAVIGATECOMPLETE2 = 252,
                 DISPID_ONQUIT = 253, DISPID_WINDOWCLOSING = 263, DISPID_WINDOWSETLEFT = 264, DISPID_WINDOWSETTOP = 265,
                 DISPID_WINDOWSETWIDTH = 266, DISPID_WINDOWSETHEIGHT = 267, DISPID_NAVIGATEERROR = 271,
                 DISPID_NEWWINDOW3 = 273, DISPID_BEFORESCRIPTEXECUTE = 290, DISPID_AMBIENT_DLCONTROL = -5512,
                 DISPID_PROPERTYPUT = -3;
constexpr DWORD fdexNameEnsure = 0x2;
constexpr LCID LOCALE_USER_DEFAULT = 0x400, LOCALE_SYSTEM_DEFAULT = 0x800;

constexpr OLECMDID OLECMDID_CUT = 11, OLECMDID_COPY = 12, OLECMDID_PASTE = 13, OLECMDID_UNDO = 15, OLECMDID_REDO = 16,
                   OLECMDID_SELECTALL = 17, OLECMDID_SHOWSCRIPTERROR = 40, OLECMDID_OPTICAL_ZOOM = 63;
constexpr DWORD OLECMDF_SUPPORTED = 0x1, OLECMDF_ENABLED = 0x2;
constexpr DWORD OLECMDEXECOPT_DODEFAULT = 0, OLECMDEXECOPT_DONTPROMPTUSER = 2;
constexpr LONG OLEIVERB_INPLACEACTIVATE = -5;
constexpr DWORD OLECLOSE_NOSAVE = 1, DVASPECT_CONTENT = 1;
constexpr DWORD DOCHOSTUIFLAG_HOST = 0x4008000E, DOCHOSTUIDBLCLK_DEFAULT = 0;
constexpr DWORD URLPOLICY_ALLOW = 0, URLACTION_GRANTED_FAMILY = 0x1400;
constexpr DWORD AUTHENTICATEF_PROXY = 0x1;

// ---- OLE site and in-place interfaces ----

class IOleInPlaceFrame;
class IOleInPlaceUIWindow;
class IOleClientSite;

struct OLEINPLACEFRAMEINFO {
    UINT cb;
    BOOL fMDIApp;
    HWND hwndFrame;
    void *haccel;
    UINT cAccelEntries;
};

class IOleObject : public IUnknown {
public:
    virtual HRESULT SetClientSite(IOleClientSite *site) = 0;
    // The site with a reference.
    virtual HRESULT GetClientSite(IOleClientSite **site) = 0;
    virtual HRESULT DoVerb(LONG verb, MSG *message, IOleClientSite *site, LONG index, HWND parent,
                           const RECT *position) = 0;
    virtual HRESULT Close(DWORD saveOption) = 0;
};

class IOleClientSite : public IUnknown {
public:
    virtual HRESULT SaveObject() = 0;
    virtual HRESULT GetMoniker(DWORD assign, DWORD which, IUnknown **moniker) = 0;
    virtual HRESULT GetContainer(IUnknown **container) = 0;
    virtual HRESULT ShowObject() = 0;
    virtual HRESULT OnShowWindow(BOOL show) = 0;
    virtual HRESULT RequestNewObjectLayout() = 0;
};

class IOleWindow : public IUnknown {
public:
    virtual HRESULT GetWindow(HWND *window) = 0;
    virtual HRESULT ContextSensitiveHelp(BOOL enterMode) = 0;
};

class IOleInPlaceSite : public IOleWindow {
public:
    virtual HRESULT CanInPlaceActivate() = 0;
    virtual HRESULT OnInPlaceActivate() = 0;
    virtual HRESULT OnUIActivate() = 0;
    virtual HRESULT GetWindowContext(IOleInPlaceFrame **frame, IOleInPlaceUIWindow **document, RECT *position,
                                     RECT *clip, OLEINPLACEFRAMEINFO *frameInfo) = 0;
    virtual HRESULT Scroll(SIZE extent) = 0;
    virtual HRESULT OnUIDeactivate(BOOL undoable) = 0;
    virtual HRESULT OnInPlaceDeactivate() = 0;
    virtual HRESULT DiscardUndoState() = 0;
    virtual HRESULT DeactivateAndUndo() = 0;
    virtual HRESULT OnPosRectChange(const RECT *position) = 0;
};

class IOleInPlaceObject : public IOleWindow {
public:
    virtual HRESULT InPlaceDeactivate() = 0;
    virtual HRESULT UIDeactivate() = 0;
    virtual HRESULT SetObjectRects(const RECT *position, const RECT *clip) = 0;
    virtual HRESULT ReactivateAndUndo() = 0;
};

class IOleInPlaceActiveObject : public IOleWindow {
public:
    // S_OK when the control used the message.
    virtual HRESULT TranslateAccelerator(MSG *message) = 0;
};

class IOleInPlaceUIWindow : public IOleWindow {
public:
    virtual HRESULT GetBorder(RECT *border) = 0;
    virtual HRESULT RequestBorderSpace(const RECT *widths) = 0;
    virtual HRESULT SetBorderSpace(const RECT *widths) = 0;
    virtual HRESULT SetActiveObject(IOleInPlaceActiveObject *object, const char16_t *name) = 0;
};

class IOleInPlaceFrame : public IOleInPlaceUIWindow {
public:
    virtual HRESULT InsertMenus(HMENU shared, void *widths) = 0;
    virtual HRESULT SetMenu(HMENU shared, void *descriptor, HWND activeObject) = 0;
    virtual HRESULT RemoveMenus(HMENU shared) = 0;
    virtual HRESULT SetStatusText(const char16_t *text) = 0;
    virtual HRESULT EnableModeless(BOOL enable) = 0;
    virtual HRESULT TranslateAccelerator(MSG *message, WORD id) = 0;
};

// ---- The browser and its events ----

class IWebBrowser2 : public IDispatch {
public:
    // url: VT_BSTR; the other arguments may be null.
    virtual HRESULT Navigate2(VARIANT *url, VARIANT *flags, VARIANT *target, VARIANT *postData, VARIANT *headers) = 0;
    virtual HRESULT get_Document(IDispatch **document) = 0;
    virtual HRESULT get_Application(IDispatch **application) = 0;
    virtual HRESULT put_Silent(VARIANT_BOOL silent) = 0;
    virtual HRESULT get_Width(LONG *width) = 0;
    virtual HRESULT put_Width(LONG width) = 0;
    virtual HRESULT get_Height(LONG *height) = 0;
    virtual HRESULT put_Height(LONG height) = 0;
    virtual HRESULT put_AddressBar(VARIANT_BOOL value) = 0;
    virtual HRESULT put_StatusBar(VARIANT_BOOL value) = 0;
    virtual HRESULT put_ToolBar(int value) = 0;
    virtual HRESULT put_MenuBar(VARIANT_BOOL value) = 0;
    virtual HRESULT put_RegisterAsBrowser(VARIANT_BOOL value) = 0;
    virtual HRESULT QueryStatusWB(OLECMDID command, DWORD *flags) = 0;
    virtual HRESULT ExecWB(OLECMDID command, DWORD option, VARIANT *in, VARIANT *out) = 0;
};

class IConnectionPoint : public IUnknown {
public:
    virtual HRESULT Advise(IUnknown *sink, DWORD *cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;
};
class IConnectionPointContainer : public IUnknown {
public:
    // The point with a reference.
    virtual HRESULT FindConnectionPoint(const IID &iid, IConnectionPoint **point) = 0;
};

// ---- Document host ----

struct DOCHOSTUIINFO {
    ULONG cbSize;
    DWORD dwFlags;
    DWORD dwDoubleClick;
};

class IDocHostUIHandler : public IUnknown {
public:
    virtual HRESULT ShowContextMenu(DWORD id, POINT *point, IUnknown *target, IDispatch *object) = 0;
    virtual HRESULT GetHostInfo(DOCHOSTUIINFO *info) = 0;
    virtual HRESULT ShowUI(DWORD id, IOleInPlaceActiveObject *active, IUnknown *target, IOleInPlaceFrame *frame,
                           IOleInPlaceUIWindow *document) = 0;
    virtual HRESULT HideUI() = 0;
    virtual HRESULT UpdateUI() = 0;
    virtual HRESULT EnableModeless(BOOL enable) = 0;
    virtual HRESULT OnDocWindowActivate(BOOL activate) = 0;
    virtual HRESULT OnFrameWindowActivate(BOOL activate) = 0;
    virtual HRESULT ResizeBorder(const RECT *border, IOleInPlaceUIWindow *window, BOOL frameWindow) = 0;
    virtual HRESULT TranslateAccelerator(MSG *message, const GUID *group, DWORD id) = 0;
    virtual HRESULT GetOptionKeyPath(char16_t **key, DWORD reserved) = 0;
    virtual HRESULT GetDropTarget(IUnknown *dropTarget, IUnknown **replacement) = 0;
    virtual HRESULT GetExternal(IDispatch **external) = 0;
    virtual HRESULT TranslateUrl(DWORD translate, const char16_t *url, char16_t **translated) = 0;
    virtual HRESULT FilterDataObject(IUnknown *object, IUnknown **replacement) = 0;
};

class IDocHostShowUI : public IUnknown {
public:
    virtual HRESULT ShowMessage(HWND window, const char16_t *text, const char16_t *caption, DWORD type,
                                const char16_t *helpFile, DWORD helpContext, LRESULT *result) = 0;
    virtual HRESULT ShowHelp(HWND window, const char16_t *helpFile, UINT command, DWORD data, POINT point,
                             IDispatch *hit) = 0;
};

struct OLECMD {
    ULONG cmdID;
    DWORD cmdf;
};
class IOleCommandTarget : public IUnknown {
public:
    virtual HRESULT QueryStatus(const GUID *group, ULONG count, OLECMD *commands, void *text) = 0;
    virtual HRESULT Exec(const GUID *group, DWORD command, DWORD option, VARIANT *in, VARIANT *out) = 0;
};

class IServiceProvider : public IUnknown {
public:
    virtual HRESULT QueryService(const GUID &service, const IID &iid, void **object) = 0;
};

class IInternetSecurityManager : public IUnknown {
public:
    virtual HRESULT SetSecuritySite(IUnknown *site) = 0;
    virtual HRESULT GetSecuritySite(IUnknown **site) = 0;
    virtual HRESULT MapUrlToZone(const char16_t *url, DWORD *zone, DWORD flags) = 0;
    virtual HRESULT GetSecurityId(const char16_t *url, BYTE *id, DWORD *size, uintptr_t reserved) = 0;
    virtual HRESULT ProcessUrlAction(const char16_t *url, DWORD action, BYTE *policy, DWORD policySize, BYTE *context,
                                     DWORD contextSize, DWORD flags, DWORD reserved) = 0;
    virtual HRESULT QueryCustomPolicy(const char16_t *url, const GUID &key, BYTE **policy, DWORD *policySize,
                                      BYTE *context, DWORD contextSize, DWORD reserved) = 0;
    virtual HRESULT SetZoneMapping(DWORD zone, const char16_t *pattern, DWORD flags) = 0;
    virtual HRESULT GetZoneMappings(DWORD zone, IUnknown **enumerator, DWORD flags) = 0;
};

// User name and password are CoTaskMemAlloc'd texts that the caller frees.
class IAuthenticate : public IUnknown {
public:
    virtual HRESULT Authenticate(HWND *window, char16_t **userName, char16_t **password) = 0;
};
struct AUTHENTICATEINFO {
    DWORD dwFlags; // AUTHENTICATEF_PROXY for a proxy's challenge
    DWORD dwReserved;
};
class IAuthenticateEx : public IAuthenticate {
public:
    virtual HRESULT AuthenticateEx(HWND *window, char16_t **userName, char16_t **password, AUTHENTICATEINFO *info) = 0;
};

class IAdviseSink : public IUnknown {
public:
    virtual void OnDataChange(void *format, void *medium) = 0;
    virtual void OnViewChange(DWORD aspect, LONG index) = 0;
    virtual void OnRename(IUnknown *moniker) = 0;
    virtual void OnSave() = 0;
    virtual void OnClose() = 0;
};
class IViewObject : public IUnknown {
public:
    virtual HRESULT SetAdvise(DWORD aspects, DWORD flags, IAdviseSink *sink) = 0;
};

// ---- Document and script ----

class IHTMLWindow2;
class IHTMLDocument2 : public IDispatch {
public:
    virtual HRESULT get_Script(IDispatch **script) = 0;
    virtual HRESULT get_parentWindow(IHTMLWindow2 **window) = 0;
};
// The event object is read through its IDispatch.
class IHTMLWindow2 : public IDispatch {
public:
    virtual HRESULT get_event(IDispatch **event) = 0;
};
class IDispatchEx : public IDispatch {
public:
    virtual HRESULT GetDispID(BSTR name, DWORD flags, DISPID *id) = 0;
};

// ---- URL cache ----

constexpr DWORD NORMAL_CACHE_ENTRY = 0x1, STICKY_CACHE_ENTRY = 0x4, COOKIE_CACHE_ENTRY = 0x100000;

// The entry and its texts share the caller's buffer: the texts follow the fixed part.
struct INTERNET_CACHE_ENTRY_INFOW {
    DWORD dwStructSize;
    char16_t *lpszSourceUrlName;
    char16_t *lpszLocalFileName;
    DWORD CacheEntryType;
};
typedef void *HANDLE;

// The cache walk: null (first) or false (next) with the error ERROR_INSUFFICIENT_BUFFER and *size set to the size
// needed when the buffer is too small, or ERROR_NO_MORE_ITEMS at the end.
HANDLE FindFirstUrlCacheEntryW(const char16_t *pattern, INTERNET_CACHE_ENTRY_INFOW *entry, DWORD *size);
bool FindNextUrlCacheEntryW(HANDLE walk, INTERNET_CACHE_ENTRY_INFOW *entry, DWORD *size);
bool FindCloseUrlCache(HANDLE walk);
// False when no entry has that URL.
bool DeleteUrlCacheEntryW(const char16_t *url);
// The cache's table: what a control would have stored (entries are kept in the order added).
void UrlCache_Add(const char *url, const char *localFile, DWORD type);
void UrlCache_Clear();
size_t UrlCache_Count();
bool UrlCache_Contains(const char *url);

// ---- Control version and windows ----

// The control's version; by default the product version of "mshtml.dll" in the system directory. A replacement
// (null restores the default) comes from whoever plugs in a control.
typedef std::optional<std::string> (*IEVersionLookup)();
void IEControl_SetVersionLookup(IEVersionLookup lookup);
std::optional<std::string> IEControl_GetVersion();

// The window layer keeps no parent links, so a control names the host window of each window it makes; a window's
// parent, or null.
void IEControl_SetParentWindow(HWND window, HWND parent);
void IEControl_ForgetWindow(HWND window);
HWND IEControl_GetParentWindow(HWND window);
