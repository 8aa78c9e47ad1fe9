// The IE control's sites: in-place activation, the document host of skin windows, the page's native interop object,
// script calls, script errors, page message boxes, URL actions and proxy credentials.
#include "browser/ie/iewebbrowser.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "browser/edge/edgewebbrowser.h"
#include "browser/edge/nativeinterop.h"
#include "browser/ie/iepopup.h"
#include "browser/ie/iewindow.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/str.h"
#include "core/strw.h"
#include "net/challenge.h"
#include "skin/skinapp.h"
#include "skin/skinwindow.h"
#include "skin/ui/nativeui.h"

namespace {

// Creates WebBrowser controls, gives each a site object to call back into, and offers operations
// that take the control's IOleObject pointer. CreateControl connects the two, subscribes to
// events, activates the control and enters the pair in gRecords. Events on a plain site go to its
// callback, while those on a window site go to IEWindowBrowser_OnBrowserEvent, which also puts the
// native interop object into pages. Sites are not reference counted: an IEHostRecord owns site and
// control, and release finds it by going from the control to its client site. gRecords has no
// lock, so creation and release belong on one thread.
constexpr const char *kNativeInterop = "NativeInterop";
constexpr LONG kAmbientDownloadControl = 0x6170;
// Properties that IEWindowSite::Exec reads from the page's event object when a script error is
// reported.
constexpr const char *kScriptErrorNames[] = {"errorLine", "errorCharacter", "errorCode", "errorMessage", "errorUrl"};

std::string Utf8Of(const char16_t *text) {
    // A null BSTR is a valid way to write an empty string, so it becomes an empty result and no
    // error.
    return text != nullptr ? StrW_ToUtf8(text) : std::string();
}

bool StartsWithWebScheme(const std::string &text) {
    return Str_StartsWithNoCase(text.c_str(), "http://") || Str_StartsWithNoCase(text.c_str(), "https://");
}

// A BSTR argument given by value or by reference.
const char16_t *BstrArgument(const VARIANT &value) {
    if (value.vt == VT_BSTR)
        return value.bstrVal;
    if (BSTR *text = IEVariant_GetByRef<BSTR>(value, VT_BSTR))
        return *text;
    // One level of nesting is followed: a VARIANT that refers to another VARIANT holding a plain
    // BSTR. The returned pointer still belongs to the argument and must not be freed.
    if (VARIANT *inner = IEVariant_GetByRef<VARIANT>(value, 12 /* VT_VARIANT */))
        return inner->vt == VT_BSTR ? inner->bstrVal : nullptr;
    return nullptr;
}

// Argument i as the page wrote it (DISPPARAMS holds them in reverse).
VARIANT *ArgumentAt(DISPPARAMS *params, UINT index) {
    // The range test also keeps the subtraction below from wrapping, as the counts are unsigned.
    // With five arguments, index 0 reads rgvarg[4] and index 1 reads rgvarg[3].
    if (params == nullptr || index >= params->cArgs)
        return nullptr;
    return &params->rgvarg[params->cArgs - 1 - index];
}

} // namespace

// ---- The sites ----

class IEHostRecord;

// The site for a control with no document hosting, and the base of the window site. It lives until
// its IEHostRecord deletes it, whatever references the control takes or drops.
class IEWebBrowser : public IOleClientSite, public IOleInPlaceSite, public IDispatch {
public:
    // The popup flag has one effect: Find answers IID_IEPopupBrowserSite when it is set.
    IEWebBrowser(HWND host, bool popup) : host_(host), popup_(popup) {}
    // Must be virtual, because IEHostRecord deletes an IEWindowSite through a pointer to this
    // base.
    virtual ~IEWebBrowser() = default;

    // Borrowed from the IEHostRecord, which sets it in its constructor and holds the counted
    // reference.
    IOleObject *control = nullptr;
    // Set together with eventsUser before the control is created, since activation can already
    // raise events.
    IEWebBrowserEventFunction events = nullptr;
    void *eventsUser = nullptr;

    HWND Host() const { return host_; }

    HRESULT QueryInterface(const IID &iid, void **object) override {
        if (object == nullptr)
            return E_POINTER;
        *object = Find(iid);
        return *object != nullptr ? S_OK : E_NOINTERFACE;
    }
    // A constant count means that a Release from the control cannot destroy the site. It also lets
    // Find hand out pointers without counting them.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    // IOleClientSite
    HRESULT SaveObject() override { return S_OK; }
    HRESULT GetMoniker(DWORD, DWORD, IUnknown **moniker) override {
        if (moniker != nullptr)
            *moniker = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetContainer(IUnknown **container) override {
        if (container == nullptr)
            return E_POINTER;
        *container = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT ShowObject() override { return S_OK; }
    HRESULT OnShowWindow(BOOL) override { return S_OK; }
    HRESULT RequestNewObjectLayout() override { return E_NOTIMPL; }

    // IOleWindow, IOleInPlaceSite
    HRESULT GetWindow(HWND *window) override {
        if (window == nullptr)
            return E_POINTER;
        *window = host_;
        return S_OK;
    }
    HRESULT ContextSensitiveHelp(BOOL) override { return S_OK; }
    HRESULT CanInPlaceActivate() override { return S_OK; }
    HRESULT OnInPlaceActivate() override { return S_OK; }
    HRESULT OnUIActivate() override { return S_OK; }
    HRESULT GetWindowContext(IOleInPlaceFrame **frame, IOleInPlaceUIWindow **, RECT *, RECT *,
                             OLEINPLACEFRAMEINFO *info) override {
        if (frame == nullptr)
            return E_POINTER;
        *frame = nullptr;
        if (info != nullptr) {
            info->fMDIApp = 0;
            info->hwndFrame = host_;
            info->haccel = nullptr;
            info->cAccelEntries = 0;
        }
        return S_OK;
    }
    HRESULT Scroll(SIZE) override { return E_NOTIMPL; }
    HRESULT OnUIDeactivate(BOOL) override { return S_OK; }
    HRESULT OnInPlaceDeactivate() override { return S_OK; }
    HRESULT DiscardUndoState() override { return E_NOTIMPL; }
    HRESULT DeactivateAndUndo() override { return E_NOTIMPL; }
    HRESULT OnPosRectChange(const RECT *position) override {
        IOleInPlaceObject *object = nullptr;
        if (position != nullptr && control != nullptr &&
            SUCCEEDED(control->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void **>(&object))) &&
            object != nullptr) {
            // The control fills its host from the corner, so just the size of the request is kept.
            // A position of (10, 20, 310, 220) becomes (0, 0, 300, 200), used both as the position
            // and as the clip rectangle.
            const RECT moved{0, 0, position->right - position->left, position->bottom - position->top};
            object->SetObjectRects(&moved, &moved);
            object->Release();
        }
        return S_OK;
    }

    // IDispatch: the browser events.
    HRESULT GetTypeInfoCount(UINT *count) override {
        if (count == nullptr)
            return E_POINTER;
        *count = 0;
        return E_NOTIMPL;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo **info) override {
        if (info == nullptr)
            return E_POINTER;
        *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(const IID &, char16_t **, UINT, LCID, DISPID *ids) override {
        if (ids == nullptr)
            return E_POINTER;
        *ids = 0;
        return E_NOTIMPL;
    }
    HRESULT Invoke(DISPID id, const IID &, LCID, WORD, DISPPARAMS *params, VARIANT *result, EXCEPINFO *,
                   UINT *) override {
        // With a callback set its answer is final. The ambient property below is reached by a site
        // that has none.
        if (events != nullptr)
            return events(eventsUser, this, id, params);
        if (id == DISPID_AMBIENT_DLCONTROL && result != nullptr) {
            result->vt = VT_I4;
            result->lVal = kAmbientDownloadControl;
            return S_OK;
        }
        return DISP_E_MEMBERNOTFOUND;
    }

protected:
    // Maps an interface id to the matching base subobject. The cast matters, because every base
    // has its own address inside the object and the caller sees only a void pointer.
    virtual void *Find(const IID &iid) {
        // IUnknown has to give the same pointer each time, as COM compares objects by it. The
        // site's private id shares that pointer, and IEWebBrowser_GetSite relies on it being an
        // IOleClientSite when it casts back.
        if (iid == IID_IUnknown || iid == IID_IOleClientSite || iid == IID_IEWebBrowserSite)
            return static_cast<IOleClientSite *>(this);
        if (popup_ && iid == IID_IEPopupBrowserSite)
            return static_cast<IOleClientSite *>(this);
        if (iid == IID_IOleInPlaceSite || iid == IID_IOleWindow)
            return static_cast<IOleInPlaceSite *>(this);
        if (iid == IID_IDispatch || iid == DIID_DWebBrowserEvents || iid == DIID_DWebBrowserEvents2)
            return static_cast<IDispatch *>(this);
        if (iid == IID_IOleObject)
            return control;
        return nullptr;
    }

private:
    HWND host_;
    bool popup_;
};

namespace {

// The skin window's site.
class IEWindowSite final : public IEWebBrowser,
                           public IOleInPlaceFrame,
                           public IDocHostUIHandler,
                           public IDocHostShowUI,
                           public IOleCommandTarget,
                           public IServiceProvider,
                           public IInternetSecurityManager,
                           public IAuthenticateEx,
                           public IAdviseSink {
public:
    explicit IEWindowSite(HWND host) : IEWebBrowser(host, false) {}
    // The IEHostRecord destructor releases this object earlier and clears the pointer, so the
    // reference is not dropped twice.
    ~IEWindowSite() override {
        if (nativeInterop != nullptr)
            nativeInterop->Release();
    }

    // Created on the first NavigateComplete2 that finds a skin window, then reused for later
    // pages. The site holds one reference.
    IDispatch *nativeInterop = nullptr;
    // Address from the latest NavigateComplete2 that got as far as an owning IEWindow.
    // BeforeScriptExecute uses it to decide whether the page may have the interop object.
    std::string currentUrl;

    // The extra interfaces each bring their own IUnknown. Overriding the three methods here gives
    // them one shared implementation and leaves none of them abstract.
    HRESULT QueryInterface(const IID &iid, void **object) override { return IEWebBrowser::QueryInterface(iid, object); }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }

    // Window sites skip the events callback of the base and handle the event directly. The result
    // argument is not filled.
    HRESULT Invoke(DISPID id, const IID &, LCID, WORD, DISPPARAMS *params, VARIANT *, EXCEPINFO *, UINT *) override {
        return IEWindowBrowser_OnBrowserEvent(this, id, params);
    }

    // IOleWindow of the frame
    HRESULT GetWindow(HWND *window) override { return IEWebBrowser::GetWindow(window); }
    HRESULT ContextSensitiveHelp(BOOL) override { return S_OK; }

    // IOleInPlaceFrame
    HRESULT GetBorder(RECT *border) override { return border == nullptr ? E_INVALIDARG : INPLACE_E_NOTOOLSPACE; }
    HRESULT RequestBorderSpace(const RECT *) override { return INPLACE_E_NOTOOLSPACE; }
    HRESULT SetBorderSpace(const RECT *) override { return S_OK; }
    HRESULT SetActiveObject(IOleInPlaceActiveObject *, const char16_t *) override { return S_OK; }
    HRESULT InsertMenus(HMENU, void *) override { return S_OK; }
    HRESULT SetMenu(HMENU, void *, HWND) override { return S_OK; }
    HRESULT RemoveMenus(HMENU) override { return E_NOTIMPL; }
    HRESULT SetStatusText(const char16_t *) override { return S_OK; }
    HRESULT EnableModeless(BOOL) override { return S_OK; }
    // S_FALSE tells the control that the host did not use the key, so the control goes on to
    // handle it.
    HRESULT TranslateAccelerator(MSG *, WORD) override { return S_FALSE; }

    // IDocHostUIHandler
    HRESULT ShowContextMenu(DWORD, POINT *, IUnknown *, IDispatch *) override { return S_OK; }
    HRESULT GetHostInfo(DOCHOSTUIINFO *info) override {
        if (info == nullptr)
            return E_POINTER;
        info->cbSize = 32;
        info->dwFlags = DOCHOSTUIFLAG_HOST;
        info->dwDoubleClick = DOCHOSTUIDBLCLK_DEFAULT;
        return S_OK;
    }
    HRESULT ShowUI(DWORD, IOleInPlaceActiveObject *, IUnknown *, IOleInPlaceFrame *, IOleInPlaceUIWindow *) override {
        return S_OK;
    }
    HRESULT HideUI() override { return S_OK; }
    HRESULT UpdateUI() override { return S_OK; }
    HRESULT OnDocWindowActivate(BOOL) override { return S_OK; }
    HRESULT OnFrameWindowActivate(BOOL) override { return S_OK; }
    HRESULT ResizeBorder(const RECT *, IOleInPlaceUIWindow *, BOOL) override { return S_OK; }
    HRESULT TranslateAccelerator(MSG *, const GUID *, DWORD) override { return S_FALSE; }
    HRESULT GetOptionKeyPath(char16_t **key, DWORD) override {
        if (key != nullptr)
            *key = nullptr;
        return S_FALSE;
    }
    HRESULT GetDropTarget(IUnknown *, IUnknown **replacement) override {
        if (replacement == nullptr)
            return E_INVALIDARG;
        *replacement = nullptr;
        return E_NOTIMPL;
    }
    // Makes the site's IDispatch the page's window.external. Its GetIDsOfNames returns E_NOTIMPL,
    // so a script finds no members by name there. The native object reaches the page by
    // PutNativeInterop instead.
    HRESULT GetExternal(IDispatch **external) override {
        if (external == nullptr)
            return E_POINTER;
        *external = static_cast<IDispatch *>(this);
        return S_OK;
    }
    HRESULT TranslateUrl(DWORD, const char16_t *, char16_t **translated) override {
        if (translated != nullptr)
            *translated = nullptr;
        return S_FALSE;
    }
    HRESULT FilterDataObject(IUnknown *, IUnknown **replacement) override {
        if (replacement != nullptr)
            *replacement = nullptr;
        return S_FALSE;
    }

    // IDocHostShowUI
    HRESULT ShowMessage(HWND window, const char16_t *text, const char16_t *caption, DWORD type, const char16_t *, DWORD,
                        LRESULT *result) override;
    HRESULT ShowHelp(HWND, const char16_t *, UINT, DWORD, POINT, IDispatch *) override { return E_NOTIMPL; }

    // IOleCommandTarget
    HRESULT QueryStatus(const GUID *, ULONG, OLECMD *, void *) override { return OLECMDERR_E_UNKNOWNGROUP; }
    HRESULT Exec(const GUID *group, DWORD command, DWORD option, VARIANT *in, VARIANT *out) override;

    // IServiceProvider
    HRESULT QueryService(const GUID &service, const IID &, void **object) override {
        if (object == nullptr)
            return E_POINTER;
        // The service id doubles as the interface id, so the caller's own interface id is ignored.
        // Other services are refused with a null pointer.
        if (service == IID_IInternetSecurityManager || service == IID_IAuthenticate)
            return QueryInterface(service, object);
        *object = nullptr;
        return E_NOINTERFACE;
    }

    // IInternetSecurityManager
    HRESULT SetSecuritySite(IUnknown *) override { return INET_E_DEFAULT_ACTION; }
    HRESULT GetSecuritySite(IUnknown **) override { return INET_E_DEFAULT_ACTION; }
    HRESULT MapUrlToZone(const char16_t *, DWORD *, DWORD) override { return INET_E_DEFAULT_ACTION; }
    HRESULT GetSecurityId(const char16_t *, BYTE *, DWORD *, uintptr_t) override { return INET_E_DEFAULT_ACTION; }
    HRESULT ProcessUrlAction(const char16_t *url, DWORD action, BYTE *policy, DWORD policySize, BYTE *, DWORD, DWORD,
                             DWORD) override {
        // Downloads, controls and scripts are granted only to the skin's own pages; any other page gets the
        // control's own policy.
        if (policy == nullptr || policySize < 4 || (action & URLACTION_GRANTED_FAMILY) == 0)
            return INET_E_DEFAULT_ACTION;
        const std::string page = Utf8Of(url);
        // The decision rests on the address given in this call, not on currentUrl.
        if (!EdgeWebBrowser_IsSkinOrigin(page.c_str()))
            return INET_E_DEFAULT_ACTION;
        const DWORD allow = URLPOLICY_ALLOW;
        // The policy arrives as a byte buffer with no promised alignment, so the value is copied
        // in. The size test above made sure that four bytes fit.
        memcpy(policy, &allow, sizeof(allow));
        return S_OK;
    }
    HRESULT QueryCustomPolicy(const char16_t *, const GUID &, BYTE **, DWORD *, BYTE *, DWORD, DWORD) override {
        return INET_E_DEFAULT_ACTION;
    }
    HRESULT SetZoneMapping(DWORD, const char16_t *, DWORD) override { return INET_E_DEFAULT_ACTION; }
    HRESULT GetZoneMappings(DWORD, IUnknown **, DWORD) override { return INET_E_DEFAULT_ACTION; }

    // IAuthenticate: a call without the extended information cannot say it is a proxy's.
    HRESULT Authenticate(HWND *window, char16_t **userName, char16_t **password) override {
        return IEWindowBrowser_Authenticate(Host(), window, userName, password, false);
    }
    HRESULT AuthenticateEx(HWND *window, char16_t **userName, char16_t **password, AUTHENTICATEINFO *info) override {
        // Without extended information the request counts as not coming from a proxy, and
        // IEWindowBrowser_Authenticate then denies it.
        const bool proxy = info != nullptr && (info->dwFlags & AUTHENTICATEF_PROXY) != 0;
        return IEWindowBrowser_Authenticate(Host(), window, userName, password, proxy);
    }

    // IAdviseSink
    void OnDataChange(void *, void *) override {}
    void OnViewChange(DWORD, LONG) override {}
    void OnRename(IUnknown *) override {}
    void OnSave() override {}
    void OnClose() override {}

protected:
    void *Find(const IID &iid) override {
        // The base answers first, so shared ids such as IUnknown resolve to the same pointer as on
        // a plain site.
        if (void *found = IEWebBrowser::Find(iid))
            return found;
        // A plain site does not answer this id, which makes it the type test that WindowSiteOf
        // performs before its downcast.
        if (iid == IID_IEWindowBrowserSite)
            return static_cast<IOleClientSite *>(this);
        if (iid == IID_IOleInPlaceFrame)
            return static_cast<IOleInPlaceFrame *>(this);
        if (iid == IID_IOleCommandTarget)
            return static_cast<IOleCommandTarget *>(this);
        if (iid == IID_IDocHostUIHandler)
            return static_cast<IDocHostUIHandler *>(this);
        if (iid == IID_IDocHostShowUI)
            return static_cast<IDocHostShowUI *>(this);
        if (iid == IID_IServiceProvider)
            return static_cast<IServiceProvider *>(this);
        if (iid == IID_IInternetSecurityManager)
            return static_cast<IInternetSecurityManager *>(this);
        if (iid == IID_IAuthenticate || iid == IID_IAuthenticateEx)
            return static_cast<IAuthenticateEx *>(this);
        if (iid == IID_IAdviseSink)
            return static_cast<IAdviseSink *>(this);
        return nullptr;
    }
};

// Gives null for a null site or a plain one, which callers use to refuse work meant for window
// sites. The pointer needs no Release, as site counts are constant.
IEWindowSite *WindowSiteOf(IEWebBrowser *site) {
    void *found = nullptr;
    if (site == nullptr || FAILED(site->QueryInterface(IID_IEWindowBrowserSite, &found)) || found == nullptr)
        return nullptr;
    // The void pointer was made from an IOleClientSite, so it must become that again before the
    // downcast. A direct cast to IEWindowSite would skip the address adjustment between the two.
    return static_cast<IEWindowSite *>(static_cast<IOleClientSite *>(found));
}

// On success the caller owns a reference and must release it. A null control gives null, so the
// operations below need one test for both cases.
IWebBrowser2 *BrowserOf(IOleObject *control) {
    IWebBrowser2 *browser = nullptr;
    if (control == nullptr || FAILED(control->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void **>(&browser))))
        return nullptr;
    return browser;
}

// Like BrowserOf, for other interfaces: a null source or a refusal gives null, and a result
// carries a reference for the caller to release.
template <typename I> I *Query(IUnknown *from, const IID &iid) {
    I *object = nullptr;
    if (from == nullptr || FAILED(from->QueryInterface(iid, reinterpret_cast<void **>(&object))))
        return nullptr;
    return object;
}

// Reads one property of an automation object; false when the name or the get fails.
bool GetProperty(IDispatch *object, const char *name, VARIANT *value) {
    std::u16string wide = StrW_ToWide(name);
    char16_t *names[] = {wide.data()};
    DISPID id = DISPID_UNKNOWN;
    if (FAILED(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id)))
        return false;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    // The value is initialised only after the name has been found. When this function fails, a
    // caller must therefore not pass the value to VariantClear, and Exec skips it.
    VariantInit(value);
    return SUCCEEDED(
        object->Invoke(id, IID_NULL, LOCALE_SYSTEM_DEFAULT, DISPATCH_PROPERTYGET, &none, value, nullptr, nullptr));
}

// Puts the value into the target's expando "NativeInterop" (made when ensure); false with the failure logged.
bool PutNativeInterop(IDispatchEx *target, VARIANT *value, bool ensure) {
    BSTR name = StrW_ToBstr(kNativeInterop);
    DISPID id = DISPID_UNKNOWN;
    // With ensure, a missing member is created. Without it the lookup fails on a page that never
    // received the object, so removal does not add a member just to set it to null.
    const HRESULT found = target->GetDispID(name, ensure ? fdexNameEnsure : 0, &id);
    Bstr_Free(name);
    if (FAILED(found)) {
        LOG_ERROR("Unable to get dispatch id");
        return false;
    }
    // Automation requires the new value of a property put to be a named argument with this id.
    // Passed as an ordinary argument, the put would be rejected.
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{value, &named, 1, 1};
    if (FAILED(target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &params, nullptr, nullptr,
                              nullptr))) {
        LOG_ERROR("Unable to invoke function");
        return false;
    }
    return true;
}

} // namespace

// ---- The host record ----

// Owns a control and its site; the site finds it back through its control.
class IEHostRecord {
public:
    // Takes over the caller's reference on the control without adding one, and takes ownership of
    // the site. Setting site_->control here makes it available before the control first calls the
    // site.
    IEHostRecord(IOleObject *control, IEWebBrowser *site) : control_(control), site_(site) { site_->control = control; }
    virtual ~IEHostRecord() {
        // The window site's page object goes before the control.
        if (IEWindowSite *window = WindowSiteOf(site_)) {
            if (window->nativeInterop != nullptr)
                window->nativeInterop->Release();
            window->nativeInterop = nullptr;
        }
        if (control_ != nullptr) {
            // Closing can make the control call its site, so the site must still exist here and is
            // deleted last.
            control_->Close(OLECLOSE_NOSAVE);
            control_->Release();
        }
        delete site_;
    }
    // A copy would release the control and delete the site a second time.
    IEHostRecord(const IEHostRecord &) = delete;
    IEHostRecord &operator=(const IEHostRecord &) = delete;

private:
    IOleObject *control_;
    IEWebBrowser *site_;
};

namespace {

// Holds only controls that were created completely. CreateControl deletes a failed record itself,
// before it would have been entered.
std::vector<std::pair<IEWebBrowser *, IEHostRecord *>> gRecords;

IEHostRecord *RecordOf(IEWebBrowser *site) {
    for (auto &[owner, record] : gRecords)
        if (owner == site)
            return record;
    return nullptr;
}

// Owns the site from the moment of the call: each failure path deletes it, directly or through the
// record. Callers can therefore pass a new site and need no cleanup when null comes back.
IOleObject *CreateControl(HWND host, IEWebBrowser *site) {
    IWebBrowser2 *browser = nullptr;
    if (FAILED(CoCreateInstance(CLSID_WebBrowser, nullptr, CLSCTX_INPROC_SERVER, IID_IWebBrowser2,
                                reinterpret_cast<void **>(&browser))) ||
        browser == nullptr) {
        delete site;
        return nullptr;
    }
    IOleObject *control = Query<IOleObject>(browser, IID_IOleObject);
    if (control == nullptr) {
        browser->Release();
        delete site;
        return nullptr;
    }
    // From here on one delete of the record undoes everything. It has to exist before
    // SetClientSite, as the control may call the site during that call and the site then needs its
    // control pointer.
    IEHostRecord *record = new IEHostRecord(control, site);
    bool ready = SUCCEEDED(control->SetClientSite(static_cast<IOleClientSite *>(site)));
    if (ready) {
        browser->put_AddressBar(VARIANT_FALSE);
        browser->put_StatusBar(VARIANT_FALSE);
        browser->put_ToolBar(0);
        browser->put_MenuBar(VARIANT_FALSE);
        browser->put_RegisterAsBrowser(VARIANT_TRUE);
        IConnectionPointContainer *container = Query<IConnectionPointContainer>(browser, IID_IConnectionPointContainer);
        IConnectionPoint *point = nullptr;
        if (container != nullptr && SUCCEEDED(container->FindConnectionPoint(DIID_DWebBrowserEvents2, &point)) &&
            point != nullptr) {
            DWORD cookie = 0;
            // Events are required: a control whose event connection cannot be made is treated as
            // failed, because titles, new windows and script setup depend on them.
            ready = SUCCEEDED(point->Advise(static_cast<IDispatch *>(site), &cookie));
            point->Release();
        } else {
            ready = false;
        }
        if (container != nullptr)
            container->Release();
    }
    if (ready) {
        RECT client{};
        GetClientRect(host, &client);
        // Activates the control over the host's whole client area. The comparison with S_OK is
        // stricter than SUCCEEDED: a success code that says the verb was not carried out as asked
        // also counts as failure.
        ready = control->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, static_cast<IOleClientSite *>(site), 0, HWND(),
                                &client) == S_OK;
    }
    // The record's IOleObject reference keeps the control alive, so this one can go on both paths.
    browser->Release();
    if (!ready) {
        // The record closes the control and drops its reference.
        delete record;
        return nullptr;
    }
    gRecords.emplace_back(site, record);
    return control;
}

void DestroyControl(IOleObject **control) {
    if (control == nullptr || *control == nullptr)
        return;
    // The site has to be looked up before the caller's pointer is cleared on the next line, since
    // the control is the only way to it.
    IEWebBrowser *site = IEWebBrowser_GetSite(*control);
    *control = nullptr;
    IEHostRecord *record = RecordOf(site);
    if (record == nullptr)
        return;
    // The entry goes before the record is deleted. Closing the control can run other code, and a
    // nested release of the same control then finds no record and does not delete it twice.
    for (auto it = gRecords.begin(); it != gRecords.end(); ++it)
        if (it->first == site) {
            gRecords.erase(it);
            break;
        }
    delete record;
}

} // namespace

IOleObject *IEWindowBrowser_Create(HWND host) {
    return CreateControl(host, new IEWindowSite(host));
}

IOleObject *IEWebBrowser_Create(HWND host, IEWebBrowserEventFunction events, void *user) {
    IEWebBrowser *site = new IEWebBrowser(host, true);
    site->events = events;
    site->eventsUser = user;
    return CreateControl(host, site);
}

void IEWindowBrowser_Release(IOleObject **control) {
    // Done while the document still exists, so that the page lets go of the native object. The
    // result is ignored: a control without a document is released just the same.
    if (control != nullptr && *control != nullptr)
        IEWindowBrowser_RemoveNativeInterop(IEWebBrowser_GetSite(*control));
    DestroyControl(control);
}

void IEWebBrowser_Release(IOleObject **control) {
    DestroyControl(control);
}

IEWebBrowser *IEWebBrowser_GetSite(IOleObject *control) {
    IOleClientSite *client = nullptr;
    if (control == nullptr || FAILED(control->GetClientSite(&client)) || client == nullptr)
        return nullptr;
    void *found = nullptr;
    // The private id tells one of these sites from a foreign client site, which would make the
    // cast below invalid. For the document's own sites the Release that follows changes nothing.
    const HRESULT result = client->QueryInterface(IID_IEWebBrowserSite, &found);
    client->Release();
    if (FAILED(result) || found == nullptr)
        return nullptr;
    return static_cast<IEWebBrowser *>(static_cast<IOleClientSite *>(found));
}

HWND IEWebBrowser_GetHostWindow(IEWebBrowser *site) {
    return site != nullptr ? site->Host() : HWND();
}

IUnknown *IEWebBrowser_AsUnknown(IEWebBrowser *site) {
    // IUnknown is inherited through several bases, so the cast has to name one. IOleClientSite
    // gives the same pointer that Find returns for IID_IUnknown.
    return static_cast<IOleClientSite *>(site);
}

// ---- Control operations ----

bool IEWindowBrowser_Navigate(IOleObject *control, const char *url) {
    IWebBrowser2 *browser = BrowserOf(control);
    // The two conditions share a branch, so a browser obtained for a null url must still be
    // released.
    if (browser == nullptr || url == nullptr) {
        if (browser != nullptr)
            browser->Release();
        return false;
    }
    VARIANT target;
    VariantInit(&target);
    target.vt = VT_BSTR;
    target.bstrVal = StrW_ToBstr(url);
    // True means that the navigation was accepted, not that the page has loaded: loading goes on
    // afterwards and is reported by events. VariantClear then frees the BSTR.
    const HRESULT result = browser->Navigate2(&target, nullptr, nullptr, nullptr, nullptr);
    VariantClear(&target);
    browser->Release();
    return SUCCEEDED(result);
}

bool IEWindowBrowser_ExecCommand(IOleObject *control, OLECMDID command) {
    IWebBrowser2 *browser = BrowserOf(control);
    if (browser == nullptr)
        return false;
    DWORD flags = 0;
    // A command that is unsupported or disabled at the moment is skipped without an error. The
    // function still returns true; false means that there was no browser.
    if (SUCCEEDED(browser->QueryStatusWB(command, &flags)) && (flags & OLECMDF_SUPPORTED) != 0 &&
        (flags & OLECMDF_ENABLED) != 0)
        browser->ExecWB(command, OLECMDEXECOPT_DODEFAULT, nullptr, nullptr);
    browser->Release();
    return true;
}

bool IEWindowBrowser_SetSilent(IOleObject *control, bool silent) {
    IWebBrowser2 *browser = BrowserOf(control);
    if (browser == nullptr)
        return false;
    const HRESULT result = browser->put_Silent(silent ? VARIANT_TRUE : VARIANT_FALSE);
    browser->Release();
    return SUCCEEDED(result);
}

bool IEWindowBrowser_GetSize(IOleObject *control, int32_t *width, int32_t *height) {
    IWebBrowser2 *browser = BrowserOf(control);
    if (browser == nullptr)
        return false;
    LONG w = 0, h = 0;
    // The outputs are written even when a getter fails, and stay untouched when there is no
    // browser. Use them only after a true result, as IEPopup_OnSize does.
    const bool ok = SUCCEEDED(browser->get_Width(&w)) && SUCCEEDED(browser->get_Height(&h));
    browser->Release();
    *width = w;
    *height = h;
    return ok;
}

bool IEWindowBrowser_Resize(IOleObject *control, int32_t width, int32_t height) {
    IWebBrowser2 *browser = BrowserOf(control);
    if (browser == nullptr)
        return false;
    const bool ok = SUCCEEDED(browser->put_Width(width)) && SUCCEEDED(browser->put_Height(height));
    browser->Release();
    return ok;
}

int32_t IEWindowBrowser_ZoomForDpi(int32_t dpi) {
    // The factor lies just below 100 / 96, so rounding up lands on the whole percentage: 96 gives
    // 99.9999 and then 100, 120 gives 125, and 144 gives 150. A factor slightly above the exact
    // ratio would turn 96 into 101.
    return static_cast<int32_t>(std::ceil(static_cast<float>(dpi) * 1.041666f));
}

bool IEWindowBrowser_SetDpi(IOleObject *control, int32_t dpi) {
    IOleCommandTarget *target = nullptr;
    // The zoom command goes to the document, not to the browser object, so this fails until a
    // document exists.
    if (!IEWindowBrowser_GetDocumentInterface(control, IID_IOleCommandTarget, reinterpret_cast<void **>(&target)) ||
        target == nullptr)
        return false;
    VARIANT zoom;
    VariantInit(&zoom);
    zoom.vt = VT_I4;
    zoom.lVal = IEWindowBrowser_ZoomForDpi(dpi);
    const HRESULT result = target->Exec(nullptr, OLECMDID_OPTICAL_ZOOM, OLECMDEXECOPT_DONTPROMPTUSER, &zoom, nullptr);
    target->Release();
    return SUCCEEDED(result);
}

bool IEWindowBrowser_TranslateAccelerator(IOleObject *control, MSG *message) {
    IOleInPlaceActiveObject *active = Query<IOleInPlaceActiveObject>(control, IID_IOleInPlaceActiveObject);
    if (active == nullptr)
        return false;
    // True means the control used the key, and the caller should not process the message again.
    const bool used = active->TranslateAccelerator(message) == S_OK;
    active->Release();
    return used;
}

// Clears *object first, so a failure leaves null unless the document's own query writes something.
// On true the caller owns a reference and must release it.
bool IEWindowBrowser_GetDocumentInterface(IOleObject *control, const IID &iid, void **object) {
    *object = nullptr;
    IWebBrowser2 *browser = BrowserOf(control);
    if (browser == nullptr)
        return false;
    IDispatch *document = nullptr;
    const bool got = SUCCEEDED(browser->get_Document(&document)) && document != nullptr;
    browser->Release();
    if (!got)
        return false;
    const HRESULT result = document->QueryInterface(iid, object);
    document->Release();
    return SUCCEEDED(result) && *object != nullptr;
}

// ---- Calls into the page ----

bool IEWindowBrowser_ExecuteScript(IOleObject *control, const char *path, const char *const *arguments, size_t count,
                                   VARIANT *result, UINT *argumentError) {
    *argumentError = static_cast<UINT>(-1);
    // Follows a dotted path from the page's script object. For "app.view.show" it resolves "app",
    // then "view" on the object that came back, then "show" on that one, whose value is the
    // result. The caller must pass an initialised result, because it is cleared before each step.
    IHTMLDocument2 *document = nullptr;
    if (!IEWindowBrowser_GetDocumentInterface(control, IID_IHTMLDocument2, reinterpret_cast<void **>(&document))) {
        LOG_DEBUG("ScriptExecute error (unable to retrieve IHTMLDocument2) (%s)", path);
        return false;
    }
    IDispatch *current = nullptr;
    const HRESULT got = document->get_Script(&current);
    document->Release();
    if (FAILED(got) || current == nullptr) {
        LOG_DEBUG("ScriptExecute error (unable to retrieve script interface) (%s)", path);
        return false;
    }
    std::vector<VARIANT> values(count);
    for (size_t i = 0; i < count; i++) {
        // The first text goes last.
        VARIANT &value = values[count - 1 - i];
        VariantInit(&value);
        value.vt = VT_BSTR;
        // A null text becomes an empty string, so the others keep their positions. With three
        // arguments, arguments[0] lands in values[2].
        value.bstrVal = StrW_ToBstr(arguments[i] != nullptr ? arguments[i] : "");
    }
    DISPPARAMS params{values.data(), nullptr, static_cast<UINT>(count), 0};
    const char *rest = path;
    HRESULT invoked = E_FAIL;
    bool ok = true;
    while (current != nullptr) {
        const char *dot = strchr(rest, '.');
        // Takes the piece up to the next dot, or the whole rest when there is none. In "app.view"
        // the first piece is "app" and rest then moves to "view".
        std::u16string name = StrW_ToWide(dot != nullptr ? std::string_view(rest, dot - rest) : std::string_view(rest));
        char16_t *names[] = {name.data()};
        DISPID id = DISPID_UNKNOWN;
        if (FAILED(current->GetIDsOfNames(IID_NULL, names, 1, LOCALE_SYSTEM_DEFAULT, &id))) {
            LOG_DEBUG("ScriptExecute error (unable to get function %s)", rest);
            current->Release();
            ok = false;
            break;
        }
        *argumentError = static_cast<UINT>(-1);
        VariantClear(result);
        // Both flags are passed because a piece of the path may be a property or a function, and
        // the name does not tell which.
        invoked = current->Invoke(id, IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET, &params, result, nullptr,
                                  argumentError);
        // The result holds its own reference, so the object just used can go before the next one
        // is taken from it. Setting current to null is also what ends the loop.
        current->Release();
        current = nullptr;
        if (SUCCEEDED(invoked) && result->vt == VT_DISPATCH && dot != nullptr) {
            current = result->pdispVal;
            // The reference moves from the result to current. Marking the result empty keeps the
            // VariantClear of the next step from releasing an object that is still in use.
            result->vt = VT_EMPTY;
            result->pdispVal = nullptr;
            rest = dot + 1;
        } else if (SUCCEEDED(invoked) && result->vt == VT_DISPATCH) {
            // An object at the end of the path is not handed to the caller. The result becomes
            // empty, which still counts as success below.
            VariantClear(result);
        } else if (SUCCEEDED(invoked) && dot != nullptr) {
            // A piece in the middle gave a value that is not an object, so the rest of the path
            // has nothing to be looked up on.
            LOG_DEBUG("ScriptExecute error (unable to get function %s)", dot + 1);
            ok = false;
        }
    }
    for (VARIANT &value : values)
        VariantClear(&value);
    if (!ok)
        return false;
    // Also covers a failed call in the middle of the path, which ends the loop with current null
    // and ok still true. argumentError then belongs to that step.
    if (FAILED(invoked)) {
        LOG_DEBUG("Script invoke error (%s)", path);
        return false;
    }
    // A script that returns null makes this false. One that returns undefined leaves an empty
    // result and gives true.
    return result->vt != VT_NULL;
}

bool IEWindowBrowser_InstallNativeInterop(IEWebBrowser *site, IDispatchEx *target) {
    IEWindowSite *window = WindowSiteOf(site);
    if (window == nullptr || window->nativeInterop == nullptr || target == nullptr)
        return false;
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_DISPATCH;
    // The value borrows the site's reference. It must not be cleared afterwards, as that would
    // drop a reference that was never added.
    value.pdispVal = window->nativeInterop;
    return PutNativeInterop(target, &value, true);
}

bool IEWindowBrowser_RemoveNativeInterop(IEWebBrowser *site) {
    if (site == nullptr)
        return false;
    IDispatchEx *document = nullptr;
    if (!IEWindowBrowser_GetDocumentInterface(site->control, IID_IDispatchEx, reinterpret_cast<void **>(&document))) {
        LOG_ERROR("Unable to get dispatcher");
        return false;
    }
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_NULL;
    // A null value is written over the object, and the expando itself stays on the document.
    // Nothing is created when the page never had it.
    const bool removed = PutNativeInterop(document, &value, false);
    document->Release();
    return removed;
}

// ---- Events ----

HRESULT IEWindowBrowser_OnBrowserEvent(IEWebBrowser *site, DISPID id, DISPPARAMS *params) {
    IEWindowSite *window = WindowSiteOf(site);
    if (window == nullptr)
        return DISP_E_MEMBERNOTFOUND;
    const HWND host = site->Host();
    // The skin window is found through a property on the host window and may be null, so the cases
    // that use it test it themselves.
    SkinWindow *skin = static_cast<SkinWindow *>(GetPropA(host, "SkinWindowHandle"));
    switch (id) {
    case DISPID_TITLECHANGE: {
        VARIANT *title = ArgumentAt(params, 0);
        // The main window keeps its title whatever its page says; other skin windows follow
        // theirs.
        if (skin == nullptr || title == nullptr || SkinApp_IsMainWindow(SkinWindow_GetInstanceId(skin)))
            return S_OK;
        const std::string text = Utf8Of(BstrArgument(*title));
        if (!StartsWithWebScheme(text))
            SkinWindow_SetTitle(skin, text.c_str());
        return S_OK;
    }
    case DISPID_BEFORENAVIGATE2:
    case DISPID_ONQUIT:
    case DISPID_WINDOWCLOSING:
        return S_OK;
    case DISPID_NAVIGATECOMPLETE2: {
        // One object serves the site for its whole life, so this creates it once. Without a skin
        // window there is no instance id to bind it to, and the event ends here.
        if (window->nativeInterop == nullptr) {
            if (skin == nullptr)
                return S_OK;
            window->nativeInterop = NativeInteropDispatch_Create(SkinWindow_GetInstanceId(skin));
        }
        IEWindow *owner = IEWindow_FromWindow(host);
        if (owner == nullptr)
            return S_OK;
        VARIANT *url = ArgumentAt(params, 1);
        // Stored before the test below, since BeforeScriptExecute later checks the same address. A
        // missing argument gives an empty string and does not leave the previous page's address in
        // place.
        window->currentUrl = url != nullptr ? Utf8Of(BstrArgument(*url)) : std::string();
        InvalidateRect(host, nullptr, true);
        if (!IEWindow_ShouldRegister(owner, window->currentUrl.c_str()))
            return S_OK;
        IDispatchEx *document = nullptr;
        if (!IEWindowBrowser_GetDocumentInterface(site->control, IID_IDispatchEx,
                                                  reinterpret_cast<void **>(&document))) {
            LOG_ERROR("Unable to get dispatcher");
            return S_OK;
        }
        // The variant in PutNativeInterop only passes the object along, so the document pointer
        // can be released whether or not the install worked.
        const bool installed = IEWindowBrowser_InstallNativeInterop(site, document);
        document->Release();
        IHTMLDocument2 *html = nullptr;
        if (installed &&
            IEWindowBrowser_GetDocumentInterface(site->control, IID_IHTMLDocument2, reinterpret_cast<void **>(&html))) {
            if (IViewObject *view = Query<IViewObject>(html, IID_IViewObject)) {
                view->SetAdvise(DVASPECT_CONTENT, 0, static_cast<IAdviseSink *>(window));
                view->Release();
            }
            html->Release();
        }
        return S_OK;
    }
    case DISPID_NAVIGATEERROR: {
        // The arguments are read just for the log. Index 1 is the address and index 3 the status
        // code, which may come by value or by reference; in another form it is logged as 0.
        if (Debug_IsVerbose("WebBrowser", 1)) {
            VARIANT *url = ArgumentAt(params, 1);
            VARIANT *status = ArgumentAt(params, 3);
            LONG code = 0;
            if (status != nullptr && status->vt == VT_I4)
                code = status->lVal;
            else if (LONG *byRef = status != nullptr ? IEVariant_GetByRef<LONG>(*status, VT_I4) : nullptr)
                code = *byRef;
            LOG_DEBUG("WebBrowser - Navigation Error - %s (Code %ld)",
                      url != nullptr ? Utf8Of(BstrArgument(*url)).c_str() : "", static_cast<long>(code));
        }
        return S_OK;
    }
    case DISPID_NEWWINDOW3: {
        VARIANT *target = ArgumentAt(params, 0);
        VARIANT *cancelArgument = ArgumentAt(params, 1);
        IDispatch **application = target != nullptr ? IEVariant_GetByRef<IDispatch *>(*target, VT_DISPATCH) : nullptr;
        VARIANT_BOOL *cancel =
            cancelArgument != nullptr ? IEVariant_GetByRef<VARIANT_BOOL>(*cancelArgument, VT_BOOL) : nullptr;
        // The answer is written through both arguments, so neither can be missing or passed by
        // value.
        if (application == nullptr || cancel == nullptr)
            return E_INVALIDARG;
        *cancel = VARIANT_TRUE;
        // The cancel flag is already set, so without a skin window, and so without a
        // configuration, the page's new window is refused. Otherwise IEPopup_OpenNewWindow decides
        // the flag.
        if (skin == nullptr)
            return S_OK;
        IEPopup_OpenNewWindow(SkinWindow_GetConfig(skin), IEWindow_FromWindow(host), application, cancel);
        return S_OK;
    }
    // Puts the object in place before the page's script runs, so that the script can use it from
    // its first line. NavigateComplete2 writes to the document, while this case writes to the
    // object passed with the event.
    case DISPID_BEFORESCRIPTEXECUTE: {
        IEWindow *owner = IEWindow_FromWindow(host);
        if (owner == nullptr || !IEWindow_ShouldRegister(owner, window->currentUrl.c_str()))
            return S_OK;
        VARIANT *page = ArgumentAt(params, 0);
        IDispatchEx *target = nullptr;
        // The type test comes first because pdispVal is meaningful only for VT_DISPATCH. The
        // assignment inside the condition leaves target null on both failures.
        if (page == nullptr || page->vt != VT_DISPATCH ||
            (target = Query<IDispatchEx>(page->pdispVal, IID_IDispatchEx)) == nullptr) {
            LOG_ERROR("Unable to get dispatch");
            return S_OK;
        }
        IEWindowBrowser_InstallNativeInterop(site, target);
        target->Release();
        return S_OK;
    }
    default:
        return DISP_E_MEMBERNOTFOUND;
    }
}

HRESULT IEWindowSite::Exec(const GUID *, DWORD command, DWORD, VARIANT *in, VARIANT *out) {
    if (command != OLECMDID_SHOWSCRIPTERROR)
        return OLECMDERR_E_UNKNOWNGROUP;
    if (out == nullptr)
        return E_POINTER;
    // Both types keep their pointer in the same place and IDispatch derives from IUnknown, so
    // punkVal reads either. Any other input gives null, and the logging below is skipped.
    IUnknown *source = in != nullptr && (in->vt == VT_UNKNOWN || in->vt == VT_DISPATCH) ? in->punkVal : nullptr;
    if (IHTMLDocument2 *document = Query<IHTMLDocument2>(source, IID_IHTMLDocument2)) {
        IHTMLWindow2 *page = nullptr;
        IDispatch *event = nullptr;
        if (SUCCEEDED(document->get_parentWindow(&page)) && page != nullptr && SUCCEEDED(page->get_event(&event)) &&
            event != nullptr) {
            for (const char *name : kScriptErrorNames) {
                VARIANT value;
                // A property the event lacks is passed over without clearing value, which may not
                // have been initialised.
                if (!GetProperty(event, name, &value))
                    continue;
                if (value.vt == VT_I4)
                    LOG_DEBUG("Script error: %s (%ld)", name, static_cast<long>(value.lVal));
                else if (value.vt == VT_BSTR && value.bstrVal != nullptr)
                    LOG_DEBUG("Script error: %s (%s)", name, Utf8Of(value.bstrVal).c_str());
                VariantClear(&value);
            }
        }
        // The window may have been obtained without an event, so the two are tested and released
        // separately.
        if (event != nullptr)
            event->Release();
        if (page != nullptr)
            page->Release();
        document->Release();
    }
    VariantInit(out);
    out->vt = VT_BOOL;
    // True tells the control to go on running scripts, and S_OK that the host handled the error,
    // so no error dialog appears. This is answered even when no document was found to log from.
    out->boolVal = VARIANT_TRUE;
    return S_OK;
}

HRESULT IEWindowSite::ShowMessage(HWND window, const char16_t *text, const char16_t *caption, DWORD type,
                                  const char16_t *, DWORD, LRESULT *result) {
    constexpr DWORD kQuestionYesNo = MB_ICONQUESTION | MB_YESNO;
    int answer = IDYES;
    // Both parts must be present. MB_ICONQUESTION is 0x20 and MB_YESNO is 0x04, so type 0x24 is
    // answered IDYES with no box, while 0x21, a question with OK and Cancel, gives 0x20 and is
    // shown.
    if ((type & kQuestionYesNo) != kQuestionYesNo)
        answer = NativeUI_MessageBox(window, Utf8Of(text).c_str(), Utf8Of(caption).c_str(), type);
    if (result != nullptr)
        *result = answer;
    // S_OK tells the control that the message was handled, so it shows no box of its own.
    return S_OK;
}

// ---- Proxy credentials ----

HRESULT IEWindowBrowser_Authenticate(HWND host, HWND *window, char16_t **userName, char16_t **password, bool proxy) {
    if (userName == nullptr || password == nullptr)
        return E_INVALIDARG;
    *userName = nullptr;
    *password = nullptr;
    if (window != nullptr)
        *window = host;
    // Only the proxy may have the proxy's password; a web server asking gets nothing.
    if (!proxy)
        return E_ACCESSDENIED;
    Dictionary *answer = Dictionary_Create();
    const char *user = nullptr, *secret = nullptr;
    HRESULT result = E_ACCESSDENIED;
    // The last stored proxy answer is used and the user is not asked here. If the answer or either
    // of its two strings is missing, the result stays E_ACCESSDENIED with both outputs null.
    if (Challenge_GetLastResponse(CHALLENGE_FILTER_WEB_PROXY, answer) &&
        Dictionary_GetStringByKey(answer, CHALLENGE_KEY_USERNAME, &user) &&
        Dictionary_GetStringByKey(answer, CHALLENGE_KEY_PASSWORD, &secret)) {
        const std::u16string wideUser = StrW_ToWide(user), widePassword = StrW_ToWide(secret);
        *userName = static_cast<char16_t *>(CoTaskMemAlloc((wideUser.size() + 1) * sizeof(char16_t)));
        *password = static_cast<char16_t *>(CoTaskMemAlloc((widePassword.size() + 1) * sizeof(char16_t)));
        if (*userName != nullptr && *password != nullptr) {
            // The extra unit copies the terminator: "bob" takes 4 units, or 8 bytes. The buffers
            // come from CoTaskMemAlloc because the COM caller frees them with CoTaskMemFree.
            memcpy(*userName, wideUser.c_str(), (wideUser.size() + 1) * sizeof(char16_t));
            memcpy(*password, widePassword.c_str(), (widePassword.size() + 1) * sizeof(char16_t));
            result = S_OK;
        } else {
            // One of the two allocations may have worked. CoTaskMemFree accepts null, so both are
            // freed without a test and the caller never receives half a pair.
            CoTaskMemFree(*userName);
            CoTaskMemFree(*password);
            *userName = nullptr;
            *password = nullptr;
            result = E_OUTOFMEMORY;
        }
    }
    // The strings read from the dictionary have been converted by now, so it can be released on
    // success and failure alike.
    Dictionary_Release(&answer);
    return result;
}
