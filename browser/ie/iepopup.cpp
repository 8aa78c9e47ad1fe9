// IE popups: the window class, the popup's control on a plain site, the page's move, resize and title requests, and
// the new-window step both sites share.
#include "browser/ie/iepopup.h"

#include <string>

#include "browser/ie/iewebbrowser.h"
#include "browser/ie/iewindow.h"
#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/str.h"
#include "core/strw.h"
#include "skin/ui/nativeui.h"

// Builds a popup in a fixed order: a zeroed record, its window, the record pointer in the window's
// user data, then the browser control. Window messages reach the record through PopupWindowProc
// and control events through PopupEvents. Once the user data is set, destroying the window is what
// frees the record: a posted WM_CLOSE ends in WM_DESTROY, which calls IEPopup_Release.
// IEPopup_OpenNewWindow runs the whole sequence for a page and attaches the owner last, after the
// popup's application object has been obtained.
struct IEPopup {
    uint32_t tag = IEPOPUP_CLASS_ID;
    HWND window;
    IOleObject *control = nullptr;
    IEWindow *owner = nullptr;
};

namespace {

// The window keeps the configuration pointer under this name, so that a popup opened from this
// popup gets the same settings. No reference is taken here: the dictionary has to outlive the
// window.
constexpr const char *kConfigProperty = "ConfigHandle";

LRESULT PopupWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Empty until RegisterPopupClass has run, so IEPopup_Embed must register before it passes the name
// to window creation.
std::string &PopupClassName() {
    static std::string name;
    return name;
}

bool RegisterPopupClass() {
    return NativeUI_RegisterUniqueWindowClass(&PopupClassName(), "_XJQPopupWindow", PopupWindowProc,
                                              "Unable to register popup window class");
}

IEPopup *Checked(IEPopup *popup) {
    CHECK_POINTER(popup);
    CHECK_TAG(popup, IEPOPUP_CLASS_ID, popup->tag);
    return popup;
}

LONG IntArgument(DISPPARAMS *params) {
    // Arguments are stored in reverse, so the first one sits at cArgs - 1. A missing argument or
    // another type gives 0, which the callers then use as the position or size.
    if (params == nullptr || params->cArgs < 1 || params->rgvarg[params->cArgs - 1].vt != VT_I4)
        return 0;
    return params->rgvarg[params->cArgs - 1].lVal;
}

HRESULT PopupEvents(void *user, IEWebBrowser *, DISPID id, DISPPARAMS *params) {
    IEPopup *popup = Checked(static_cast<IEPopup *>(user));
    const HWND window = popup->window;
    switch (id) {
    case DISPID_TITLECHANGE: {
        if (params == nullptr || params->cArgs < 1 || params->rgvarg[params->cArgs - 1].vt != VT_BSTR)
            return S_OK;
        const char16_t *raw = params->rgvarg[params->cArgs - 1].bstrVal;
        const std::u16string title = StrW_HtmlDecodeWide(raw != nullptr ? raw : u"");
        const std::string text = StrW_ToUtf8(title);
        if (!Str_StartsWithNoCase(text.c_str(), "http://") && !Str_StartsWithNoCase(text.c_str(), "https://"))
            SetWindowTextW(window, title.c_str());
        return S_OK;
    }
    case DISPID_WINDOWSETLEFT:
        NativeUI_SetWindowPosition(window, IntArgument(params), NativeUI_GetWindowTop(window));
        return S_OK;
    case DISPID_WINDOWSETTOP:
        NativeUI_SetWindowPosition(window, NativeUI_GetWindowLeft(window), IntArgument(params));
        return S_OK;
    case DISPID_WINDOWSETWIDTH:
    case DISPID_WINDOWSETHEIGHT: {
        int32_t width = 0, height = 0;
        NativeUI_GetWindowSize(window, &width, &height);
        // The adjustment works on a pair, so the one requested number fills both and the half not
        // asked for is dropped. If a width request of 300 is adjusted to 316 in a window 439 high,
        // the new size is 316 x 439.
        int32_t clientWidth = IntArgument(params), clientHeight = IntArgument(params);
        NativeUI_AdjustWindowRect(window, nullptr, nullptr, &clientWidth, &clientHeight);
        if (id == DISPID_WINDOWSETWIDTH)
            NativeUI_SetWindowSize(window, clientWidth, height);
        else
            NativeUI_SetWindowSize(window, width, clientHeight);
        return S_OK;
    }
    case DISPID_NEWWINDOW3: {
        // The five arguments are reversed: index 4 is the slot for the new window's application
        // object and index 3 the cancel flag. Both must be by reference, since the answer is
        // written through them.
        IDispatch **application = params != nullptr && params->cArgs == 5
                                      ? IEVariant_GetByRef<IDispatch *>(params->rgvarg[4], VT_DISPATCH)
                                      : nullptr;
        VARIANT_BOOL *cancel = params != nullptr && params->cArgs == 5
                                   ? IEVariant_GetByRef<VARIANT_BOOL>(params->rgvarg[3], VT_BOOL)
                                   : nullptr;
        if (application == nullptr || cancel == nullptr)
            return E_INVALIDARG;
        IEPopup_OpenNewWindow(static_cast<Dictionary *>(GetPropA(window, kConfigProperty)), popup->owner, application,
                              cancel);
        return S_OK;
    }
    default:
        return DISP_E_MEMBERNOTFOUND;
    }
}

LRESULT PopupWindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    IEPopup *popup = reinterpret_cast<IEPopup *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Messages sent before IEPopup_Embed stores the record, and those after WM_DESTROY clears it,
    // such as WM_NCDESTROY, take the default path and touch no record.
    if (popup == nullptr)
        return DefWindowProcW(hwnd, message, wParam, lParam);
    if (message == WM_DESTROY) {
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        RemovePropA(hwnd, kConfigProperty);
        IEPopup_Release(&popup);
        return 0;
    }
    if (message == WM_SIZE)
        IEPopup_OnSize(popup);
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

// A popup that has a window goes with it; one without is freed here.
void Discard(IEPopup *popup) {
    if (popup->window && IsWindow(popup->window))
        DestroyWindow(popup->window);
    else
        IEPopup_Release(&popup);
}

} // namespace

IEPopup *IEPopup_New() {
    // The parentheses zero the window handle, which has no initialiser of its own. Discard and
    // IEPopup_Close test that handle to learn whether a window was made.
    return new IEPopup();
}

bool IEPopup_Embed(IEPopup *popup, Dictionary *config) {
    Checked(popup);
    if (!RegisterPopupClass())
        return false;
    const char *frame = nullptr;
    if (config != nullptr)
        Dictionary_GetStringByKey(config, "popupFrame", &frame);
    const uint32_t style = NativeUI_FrameStyleFromName(frame != nullptr ? frame : "Normal");
    if (!NativeUI_CreateWindow(&popup->window, popup, "", PopupClassName().c_str(), style, IEPOPUP_WIDTH,
                               IEPOPUP_HEIGHT, true)) {
        LOG_ERROR("Unable to create popup window");
        return false;
    }
    // Stored before the control is created, so that a failure from here on can be undone by
    // destroying the window. WM_SIZE may now arrive while control is still null; IEPopup_OnSize
    // allows for that.
    SetWindowLongPtrW(popup->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(popup));
    SetPropA(popup->window, kConfigProperty, config);
    popup->control = IEWebBrowser_Create(popup->window, PopupEvents, popup);
    if (popup->control == nullptr) {
        LOG_ERROR("Unable to embed popup web browser");
        return false;
    }
    bool debug = false;
    if (config != nullptr)
        Dictionary_GetBooleanByPath(config, "ie.debug", &debug);
    IEWindowBrowser_SetSilent(popup->control, !debug);
    return true;
}

void IEPopup_Show(IEPopup *popup) {
    ShowWindow(Checked(popup)->window, SW_SHOW);
}

void IEPopup_Close(IEPopup *popup) {
    if (Checked(popup)->window && IsWindow(popup->window))
        PostMessageW(popup->window, WM_CLOSE, 0, 0);
}

IOleObject *IEPopup_GetBrowser(IEPopup *popup) {
    return Checked(popup)->control;
}

IEWindow *IEPopup_GetOwner(IEPopup *popup) {
    return Checked(popup)->owner;
}

HWND IEPopup_GetWindow(IEPopup *popup) {
    return Checked(popup)->window;
}

void IEPopup_SetOwner(IEPopup *popup, IEWindow *owner) {
    Checked(popup);
    if (owner == nullptr)
        return;
    Class_AddRef(owner);
    popup->owner = owner;
    IEWindow_AddPopup(owner, popup);
}

void IEPopup_Release(IEPopup **popup) {
    CHECK_POINTER(popup);
    IEPopup *record = Checked(*popup);
    *popup = nullptr;
    // The window is going or gone: nothing is posted to it any more.
    record->window = HWND();
    if (record->owner != nullptr) {
        // Leave the list while the reference is still held, as dropping it may free the owner.
        IEWindow_RemovePopup(record->owner, record);
        IEWindow_Release(&record->owner);
    }
    if (record->control != nullptr)
        IEWebBrowser_Release(&record->control);
    record->tag = 0;
    delete record;
}

void IEPopup_OnSize(IEPopup *popup) {
    if (Checked(popup)->control == nullptr)
        return;
    int32_t clientWidth = 0, clientHeight = 0, width = 0, height = 0;
    NativeUI_GetClientSize(popup->window, &clientWidth, &clientHeight);
    if (IEWindowBrowser_GetSize(popup->control, &width, &height) && (width != clientWidth || height != clientHeight))
        IEWindowBrowser_Resize(popup->control, clientWidth, clientHeight);
}

void IEPopup_OpenNewWindow(Dictionary *config, IEWindow *owner, IDispatch **application, VARIANT_BOOL *cancel) {
    *cancel = VARIANT_TRUE;
    IEPopup *popup = IEPopup_New();
    if (!IEPopup_Embed(popup, config)) {
        Discard(popup);
        return;
    }
    IEPopup_Show(popup);
    IWebBrowser2 *browser = nullptr;
    IDispatch *app = nullptr;
    // The popup's own browser object supplies the application pointer. On failure the popup is
    // discarded while *cancel is still VARIANT_TRUE, so the page gets no window.
    if (FAILED(popup->control->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void **>(&browser))) ||
        browser == nullptr || FAILED(browser->get_Application(&app)) || app == nullptr) {
        if (browser != nullptr)
            browser->Release();
        Discard(popup);
        return;
    }
    // The browser reference was needed just for the query. The one on app is not released here: it
    // passes to the caller through *application.
    browser->Release();
    *cancel = VARIANT_FALSE;
    *application = app;
    IEPopup_SetOwner(popup, owner);
}
