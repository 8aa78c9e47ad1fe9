// The IE back end's window record, its operations table, the start-up version check, the cache flush, the user
// agent and the message loop.
#include "browser/ie/iewindow.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "browser/ie/iepopup.h"
#include "browser/ie/iewebbrowser.h"
#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/log.h"
#include "core/str.h"
#include "core/strw.h"
#include "net/webget.h"
#include "skin/skinapp.h"
#include "skin/skinwindow.h"
#include "skin/ui/nativeui.h"
#include "workflow/workflowapp.h"

// Each skin window that shows a page gets one record here, which ties together the host window,
// the control in it and the popups opened from it. The caller reaches the record through the
// operations table; code that has just the window handle finds it through a window property set in
// Embed. Embed must come before the calls that use the control, and Navigate also remembers the
// page so that IEWindow_ShouldRegister can compare against it. Unembed drops the control but keeps
// the record, which may be embedded again. Start-up and shutdown both flush the cache, and the
// message loop offers each message to the control before normal dispatch.
struct IEWindow {
    // Keep this first: Class_Release is handed the pointer to the whole record, not to this
    // member.
    Class header;
    HWND host;
    IOleObject *browser = nullptr;
    // Holds the page without query or fragment; empty until the first Navigate, and empty again
    // after a null URL.
    std::string navigatedUrl;
    std::vector<IEPopup *> popups;
    void *paintContext = nullptr;
    WebBrowserPaintFunction paint = nullptr;
};

namespace {

constexpr const char *kWindowProperty = "IEWindowHandle";
constexpr int64_t kDefaultMinVersion = 9;
// A starting size in bytes, not a limit: the cache walk grows its buffer when an entry needs more.
constexpr DWORD kFirstEntrySize = 112;
// A control's windows nest a few levels deep; the walk up stops well beyond that.
constexpr int kAncestorLimit = 64;

// The tag check guards the cast: an instance made by another back end would have a different class
// id.
IEWindow *AsIE(WebBrowserInstance *instance) {
    IEWindow *window = reinterpret_cast<IEWindow *>(instance);
    CHECK_POINTER(window);
    CHECK_TAG(window, IEWINDOW_CLASS_ID, window->header.ClassId);
    return window;
}

// The text before the first "?" or "#".
std::string_view PageOf(std::string_view url) {
    // For "page.html?a=1#top" the cut is at 9 and the result is "page.html". The result is a view
    // into the caller's text, so it must be copied to outlive it.
    const size_t cut = url.find_first_of("?#");
    return cut == std::string_view::npos ? url : url.substr(0, cut);
}

// The list is emptied by the swap before the first close, so a close that leads back into
// IEWindow_RemovePopup finds nothing to remove, closes nothing twice and cannot disturb this loop.
void ClosePopups(IEWindow *window) {
    std::vector<IEPopup *> popups;
    popups.swap(window->popups);
    for (IEPopup *popup : popups)
        IEPopup_Close(popup);
}

// Runs through Class_Release. Popups go first, then the control, then the window property, while
// the record they refer to still exists. The property is removed only if it still points at this
// record, since a later record may have taken over the same window.
void IEWindow_Delete(void **object) {
    IEWindow *window = static_cast<IEWindow *>(*object);
    ClosePopups(window);
    if (window->browser != nullptr)
        IEWindowBrowser_Release(&window->browser);
    // A host window that outlives its record does not keep pointing at it.
    if (window->host && GetPropA(window->host, kWindowProperty) == window)
        RemovePropA(window->host, kWindowProperty);
    delete window;
    *object = nullptr;
}

bool Embed(WebBrowserInstance *instance, SkinWindow *skin, Dictionary *config) {
    IEWindow *window = AsIE(instance);
    window->host = SkinWindow_GetHwnd(skin);
    // Set before the control is made, so IEWindow_FromWindow already finds the record during
    // creation.
    SetPropA(window->host, kWindowProperty, window);
    // Embedding again replaces the old control instead of leaking it.
    if (window->browser != nullptr)
        IEWindowBrowser_Release(&window->browser);
    window->browser = IEWindowBrowser_Create(window->host);
    if (window->browser == nullptr) {
        LOG_ERROR("Unable to embed web browser");
        return false;
    }
    bool debug = false;
    if (config != nullptr)
        Dictionary_GetBooleanByPath(config, "ie.debug", &debug);
    // Silent unless the configuration sets "ie.debug" to true; a missing configuration or key
    // leaves it silent.
    IEWindowBrowser_SetSilent(window->browser, !debug);
    // Asked of the control just once per known user agent. It navigates to a blank page, so it has
    // to happen here, before the caller loads the skin's page.
    if (WebGet_GetUserAgent().empty())
        IEWindow_GetUserAgent(window->browser);
    return true;
}

// Succeeds without doing anything when there is no control, so repeated calls are harmless.
bool Unembed(WebBrowserInstance *instance) {
    IEWindow *window = AsIE(instance);
    if (window->browser == nullptr)
        return true;
    ClosePopups(window);
    IEWindowBrowser_Release(&window->browser);
    return true;
}

bool Navigate(WebBrowserInstance *instance, const char *url) {
    IEWindow *window = AsIE(instance);
    // Stored before navigating, so events raised during the navigation are compared with the new
    // page. The control itself gets the full URL, query included.
    window->navigatedUrl = std::string(PageOf(url != nullptr ? url : ""));
    return IEWindowBrowser_Navigate(window->browser, url);
}

bool SetSize(WebBrowserInstance *instance, int32_t width, int32_t height) {
    IEWindow *window = AsIE(instance);
    int32_t oldWidth = 0, oldHeight = 0;
    if (!IEWindowBrowser_GetSize(window->browser, &oldWidth, &oldHeight))
        return false;
    // An unchanged size causes no resize. False means the current size could not be read; the
    // outcome of the resize is not reported.
    if (oldWidth != width || oldHeight != height)
        IEWindowBrowser_Resize(window->browser, width, height);
    return true;
}

bool SetDpi(WebBrowserInstance *instance, int32_t dpiX, int32_t) {
    return IEWindowBrowser_SetDpi(AsIE(instance)->browser, dpiX);
}

// One instance per command. It reports true even when the control ignored the command, for example
// a paste while pasting is disabled.
template <OLECMDID command> bool Simulate(WebBrowserInstance *instance) {
    IEWindowBrowser_ExecCommand(AsIE(instance)->browser, command);
    return true;
}

bool DispatchInteropCallback(WebBrowserInstance *instance, const char *id, const char *json) {
    const char *arguments[] = {id != nullptr ? id : "", json != nullptr ? json : ""};
    VARIANT result;
    VariantInit(&result);
    UINT argumentError = 0;
    const bool called = IEWindowBrowser_ExecuteScript(AsIE(instance)->browser, "DispatchInteropCallback", arguments, 2,
                                                      &result, &argumentError);
    // The result belongs to the caller whether or not the call worked, so it is cleared on both
    // paths.
    VariantClear(&result);
    return called;
}

bool SetPaintCallback(WebBrowserInstance *instance, void *context, WebBrowserPaintFunction paint) {
    AsIE(instance)->paintContext = context;
    AsIE(instance)->paint = paint;
    return true;
}

constexpr WebBrowserOps kIEOps = [] {
    // Starting from the no-op table means operations not assigned below keep its entries.
    WebBrowserOps ops = WebBrowserOps_NoOps;
    ops.embed = Embed;
    ops.isEmbedded = [](WebBrowserInstance *instance) { return AsIE(instance)->browser != nullptr; };
    ops.usesDialogThread = 1;
    ops.unembed = Unembed;
    ops.navigate = Navigate;
    ops.setSize = SetSize;
    ops.setDpi = SetDpi;
    ops.simulateUndo = Simulate<OLECMDID_UNDO>;
    ops.simulateRedo = Simulate<OLECMDID_REDO>;
    ops.simulateCut = Simulate<OLECMDID_CUT>;
    ops.simulateCopy = Simulate<OLECMDID_COPY>;
    ops.simulatePaste = Simulate<OLECMDID_PASTE>;
    ops.simulateSelectAll = Simulate<OLECMDID_SELECTALL>;
    ops.dispatchInteropCallback = DispatchInteropCallback;
    ops.setPaintCallback = SetPaintCallback;
    ops.createBrowser = []() { return reinterpret_cast<WebBrowserInstance *>(IEWindow_Create()); };
    ops.releaseBrowser = [](WebBrowserInstance **instance) { Class_Release(reinterpret_cast<void **>(instance)); };
    ops.runLoop = IEWindow_RunLoop;
    ops.quitLoop = []() {
        // Posts the quit message to the calling thread's queue, so it ends IEWindow_RunLoop only
        // when called on the thread running that loop.
        PostQuitMessage(0);
        return true;
    };
    ops.initialize = IEWindow_Initialize;
    ops.shutdown = IEWindow_Shutdown;
    return ops;
}();

struct AcceleratorWalk {
    MSG *message;
    bool consumed = false;
};

// Starts at the parent, so a window does not count as its own ancestor: messages sent directly to
// the skin window are not offered to the control. At most 64 ancestors are compared.
bool IsProperAncestor(HWND ancestor, HWND window) {
    HWND parent = IEControl_GetParentWindow(window);
    for (int depth = 0; parent && depth < kAncestorLimit; depth++) {
        if (parent == ancestor)
            return true;
        parent = IEControl_GetParentWindow(parent);
    }
    return false;
}

bool OfferAccelerator(void *user, SkinWindow *skin) {
    AcceleratorWalk *walk = static_cast<AcceleratorWalk *>(user);
    const HWND host = SkinWindow_GetHwnd(skin);
    if (!IsProperAncestor(host, walk->message->hwnd))
        return true;
    if (IEWindow *window = IEWindow_FromWindow(host))
        walk->consumed = IEWindow_TranslateAccelerator(window, walk->message);
    // The skin window containing the message's target has been found, so no other one is asked,
    // even if it has no record or its control declined the message.
    return false;
}

} // namespace

const WebBrowserOps *IEWindow_GetOps() {
    return &kIEOps;
}

IEWindow *IEWindow_Create() {
    IEWindow *window = new IEWindow();
    Class_Construct(&window->header, IEWINDOW_CLASS_ID, IEWindow_Delete);
    return window;
}

void IEWindow_Release(IEWindow **instance) {
    Class_Release(reinterpret_cast<void **>(instance));
}

// Null for a window without the property, so callers must check.
IEWindow *IEWindow_FromWindow(HWND host) {
    return static_cast<IEWindow *>(GetPropA(host, kWindowProperty));
}

IOleObject *IEWindow_GetBrowser(IEWindow *instance) {
    return instance->browser;
}

const char *IEWindow_GetNavigatedUrl(IEWindow *instance) {
    return instance->navigatedUrl.c_str();
}

size_t IEWindow_CountPopups(IEWindow *instance) {
    return instance->popups.size();
}

bool IEWindow_Initialize(const char *) {
    WorkflowApp_SetMacro("host", "IE");
    const std::optional<std::string> version = IEControl_GetVersion();
    std::string major;
    if (version.has_value()) {
        WorkflowApp_SetMacro("hostVersion", version->c_str());
        // "11.0.9600" gives "11"; a version without a dot is taken whole.
        major = version->substr(0, version->find('.'));
        WorkflowApp_SetMacro("hostMajorVersion", major.c_str());
    } else {
        LOG_ERROR("Unable to determine version of mshtml.dll");
    }
    LOG_INFO("IE %s", version.value_or("").c_str());
    IEWindow_FlushCache();

    int64_t minimum = kDefaultMinVersion, configured = 0;
    Dictionary *config = WorkflowApp_GetConfig();
    if (config != nullptr && Dictionary_GetInt64ByPath(config, "ie.minVersion", &configured))
        minimum = configured;
    // Starts at 0, so when no version was found the default minimum of 9 refuses to start.
    uint64_t value = 0;
    Str_ReadIntegerBase0(major, INT32_MAX, &value, nullptr);
    if (static_cast<int64_t>(value) < minimum) {
        LOG_ERROR("A newer version of Internet Explorer is required to run (%s != %d)", major.c_str(),
                  static_cast<int>(minimum));
        NativeUI_MessageBox(HWND(), "Host_IEVersionFail", "Host", MB_OK | MB_ICONERROR);
        return false;
    }
    return true;
}

bool IEWindow_Shutdown() {
    return IEWindow_FlushCache();
}

bool IEWindow_FlushCache() {
    const auto started = std::chrono::steady_clock::now();
    // Before the host has set the content URL's macro, nothing is the skin's.
    std::string prefix = WorkflowApp_ExpandMacros("{contentUrl}");
    // A brace left after expansion means the macro is still unknown. The empty prefix then turns
    // removal off below, and entries are merely counted.
    if (prefix.find('{') != std::string::npos)
        prefix.clear();
    // Eight-byte elements keep the entry structure aligned. Sizes round up: a need of 300 bytes
    // gives 38 elements, or 304 bytes.
    std::vector<uint64_t> buffer((kFirstEntrySize + 7) / 8);
    DWORD size = kFirstEntrySize;
    auto entry = [&]() { return reinterpret_cast<INTERNET_CACHE_ENTRY_INFOW *>(buffer.data()); };
    int removed = 0, checked = 0;
    HANDLE walk = FindFirstUrlCacheEntryW(nullptr, entry(), &size);
    // On this error the call has written the needed size into size, so one retry with a grown
    // buffer follows. Any other failure, such as an empty cache, skips the walk.
    if (walk == nullptr && GetLastError() == ERROR_INSUFFICIENT_BUFFER_CODE) {
        buffer.resize((size + 7) / 8);
        walk = FindFirstUrlCacheEntryW(nullptr, entry(), &size);
    }
    bool more = walk != nullptr;
    while (more) {
        checked++;
        INTERNET_CACHE_ENTRY_INFOW *item = entry();
        // The prefix may match anywhere in the entry's name, not just at its start. The item
        // points into the buffer, so its names must be used before the next find call overwrites
        // them.
        if ((item->CacheEntryType & NORMAL_CACHE_ENTRY) != 0 && item->lpszSourceUrlName != nullptr && !prefix.empty() &&
            Str_ContainsNoCase(StrW_ToUtf8(item->lpszSourceUrlName).c_str(), prefix.c_str())) {
            if (item->lpszLocalFileName != nullptr && item->lpszLocalFileName[0] != 0)
                File_Erase(StrW_ToUtf8(item->lpszLocalFileName).c_str(), 1);
            if (DeleteUrlCacheEntryW(item->lpszSourceUrlName))
                removed++;
        }
        // The previous call changed size, so it is reset to the buffer's real capacity.
        size = static_cast<DWORD>(buffer.size() * 8);
        more = FindNextUrlCacheEntryW(walk, entry(), &size);
        if (!more && GetLastError() == ERROR_INSUFFICIENT_BUFFER_CODE) {
            buffer.resize((size + 7) / 8);
            more = FindNextUrlCacheEntryW(walk, entry(), &size);
        }
    }
    if (walk != nullptr)
        FindCloseUrlCache(walk);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    LOG_DEBUG("Browser cache flushed (%d removed) (%d checked) (%.2f seconds)", removed, checked, seconds);
    return true;
}

bool IEWindow_GetUserAgent(IOleObject *browser) {
    // Gives the control a document whose script object can be asked. It bypasses Navigate, so the
    // remembered page stays as it was.
    IEWindowBrowser_Navigate(browser, "about:blank");
    VARIANT result;
    VariantInit(&result);
    UINT argumentError = 0;
    bool taken = false;
    if (IEWindowBrowser_ExecuteScript(browser, "navigator.userAgent", nullptr, 0, &result, &argumentError) &&
        result.vt == VT_BSTR && result.bstrVal != nullptr) {
        // The text is converted before VariantClear below frees the string.
        WebGet_SetUserAgent(StrW_ToUtf8(result.bstrVal));
        taken = true;
    } else {
        LOG_DEBUG("Unable to retrieve User-Agent: [E:%d]", static_cast<int>(argumentError));
    }
    VariantClear(&result);
    return taken;
}

// Decides whether a document is the page the skin asked for, rather than, say, a frame inside it.
// After navigating to "Main.html?v=2", "main.html#top" is accepted and "frame.html" refused.
// Before any navigation every non-null URL is accepted.
bool IEWindow_ShouldRegister(IEWindow *instance, const char *url) {
    if (url == nullptr) {
        LOG_DEBUG("Skipping registration on (%s)", "null");
        return false;
    }
    if (instance->navigatedUrl.empty())
        return true;
    if (!StringView_EqualNoCase(PageOf(url), instance->navigatedUrl)) {
        LOG_DEBUG("Skipping registration on (%s)", url);
        return false;
    }
    return true;
}

void IEWindow_AddPopup(IEWindow *instance, IEPopup *popup) {
    instance->popups.push_back(popup);
}

// The popup leaves the list before it is closed, so a nested call finds no entry. It is closed
// once per entry removed, and one that is not listed is left alone.
void IEWindow_RemovePopup(IEWindow *instance, IEPopup *popup) {
    const auto removed = std::remove(instance->popups.begin(), instance->popups.end(), popup);
    const size_t count = static_cast<size_t>(instance->popups.end() - removed);
    instance->popups.erase(removed, instance->popups.end());
    for (size_t i = 0; i < count; i++)
        IEPopup_Close(popup);
}

bool IEWindow_TranslateAccelerator(IEWindow *instance, MSG *message) {
    return IEWindowBrowser_TranslateAccelerator(instance->browser, message);
}

bool IEWindow_PreTranslateMessage(MSG *message) {
    AcceleratorWalk walk{message};
    SkinApp_ForEachWindow(&walk, OfferAccelerator);
    return walk.consumed;
}

bool IEWindow_RunLoop() {
    MSG message;
    while (GetMessageW(&message, HWND(), 0, 0)) {
        // A message the control used must not be translated or dispatched too, or one key press
        // would act twice.
        if (IEWindow_PreTranslateMessage(&message))
            continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return true;
}
