// The client of one skin window's CEF browser: navigation filter, request headers, render-process ends, the content
// fit of fixed windows, developer shortcuts and the page of a failed load.
#include "browser/cef/clienthandler.h"

#include "browser/cef/authcredentials.h"
#include "browser/cef/cefclientparts.h"
#include "browser/cef/cefpaint.h"
#include "browser/cef/cefrender.h"
#include "browser/cef/cefruntime.h"
#include "browser/cef/cefwebbrowser.h"
#include "browser/cef/popupclient.h"
#include "core/base64.h"
#include "core/check.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/platform-process.h"
#include "core/str.h"
#include "core/strformat.h"
#include "core/strw.h"
#include "core/thread.h"
#include "crypto/authenticate.h"
#include "net/url.h"
#include "net/webget.h"
#include "skin/l10n.h"
#include "skin/skinapp.h"
#include "skin/skinwindow.h"
#include "skin/ui/nativeui.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowmgr.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The config value at this path must be a list of wildcard patterns. Without such a list
// ClientHandler_IsExternalUrl calls no URL external, and every navigation stays in the browser.
constexpr const char *kExternalUrlsPath = "cef.externalUrls";
// A request that carries exactly this Accept-Language value is treated as if it had no such
// header, and ClientHandler_AcceptLanguageFor replaces it.
constexpr const char *kAcceptLanguagePlaceholder = "zz";
constexpr const char *MSG_BEFORE_URL_LOAD = "WebBrowser - BeforeUrlLoad - %s";
constexpr const char *MSG_OPEN_EXTERNAL = "WebBrowser - Open external browser - %s";
constexpr const char *MSG_PRE_KEY_EVENT = "OnPreKeyEvent: %x - %x - %x";
// The conversions are filled by position in ClientHandler_ErrorPageUrl: URL, URL, error text,
// code. %!s takes a UTF-16 string, which is why HtmlText returns one; changing the order here
// means changing the call there.
constexpr const char *kErrorPage =
    "<html><head><title>Page failed to load</title></head><body bgcolor=\"white\"><h3>Page failed to load.</h3>"
    "<p>URL: <a href=\"%!s\">%!s</a><br/>Error: %!s (%d)</p></body></html>";
constexpr const char *kErrorPagePrefix = "data:text/html;base64,";
// The WebBrowser log level from which ClientHandler_AllowUrl logs each URL. The fallback level of
// -2 lies far below it.
constexpr int kVerboseNavigationLevel = 30;
constexpr uint32_t kEventFlagIsRepeat = 1u << 13;
constexpr char16_t kInspectCharacter = 3; // Ctrl+Shift+C
constexpr char16_t kToggleCharacter = 9;  // Ctrl+Shift+I
// One unit more than kTitleBytes, so that a title cut at this length still counts as too long and
// gets its dots. 300 ASCII letters become 101 units, then 101 bytes, which exceeds 100, and end as
// 100 bytes plus "...".
constexpr size_t kTitleUnits = 101;
constexpr size_t kTitleBytes = 100;

// One row per render-process end that has a message. The recover flag matters only while Windows
// shuts down: on_render_process_terminated then recovers and closes the window for rows with true,
// and leaves it alone for rows with false.
struct Termination {
    int status;
    const char *message;
    bool recover;
};
constexpr Termination kTerminations[] = {
    {TS_ABNORMAL_TERMINATION, "Render process exited with non-zero exit status", true},
    {TS_PROCESS_WAS_KILLED, "Render process was killed", true},
    {TS_PROCESS_CRASHED, "Render process crashed unexpectedly or was killed by OOM killer", false},
    {TS_PROCESS_OOM, "Render process was killed by OOM killer", false},
};

// The failed URL and the error text come from outside: escaped, they stay text in the error page.
std::u16string HtmlText(const std::string &text) {
    std::string escaped;
    // One pass over the input, so the ampersands that the replacements bring in are not escaped a
    // second time. Working on bytes is enough: in UTF-8 the bytes of a multi-byte character are
    // all 0x80 or above and match none of the cases.
    for (char c : text) {
        switch (c) {
        case '&':
            escaped += "&amp;";
            break;
        case '<':
            escaped += "&lt;";
            break;
        case '>':
            escaped += "&gt;";
            break;
        case '"':
            escaped += "&quot;";
            break;
        case '\'':
            escaped += "&#39;";
            break;
        default:
            escaped += c;
        }
    }
    return StrW_ToWide(escaped);
}

} // namespace

// Tells whether a URL belongs in the system's browser instead of the skin window. Every doubtful
// input gives false: null, no config, no pattern list, no "://" (such as about:blank) or no host.
bool ClientHandler_IsExternalUrl(const char *url) {
    Dictionary *config = WorkflowApp_GetConfig();
    Dictionary *patterns = nullptr;
    const char *host = nullptr;
    if (url == nullptr || config == nullptr || !Dictionary_GetListByPath(config, kExternalUrlsPath, &patterns) ||
        std::string_view(url).find("://") == std::string_view::npos || !URL_SkipToHost(url, &host) || host == nullptr)
        return false;
    // User information before the host is no part of what the patterns describe.
    const std::string_view rest(host);
    // An '@' counts only before the first '/', '?' or '#', since later ones belong to the path or
    // query. With "u:p@h/x" the '@' is at 3 and the slash at 5, so host moves on by 4 to "h/x". If
    // none of the three occurs, the search gives npos, and the '@' still counts.
    const size_t at = rest.find('@');
    if (at != std::string_view::npos && at < rest.find_first_of("/?#"))
        host += at + 1;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(patterns, &item); more;
         more = Dictionary_GetNextItem(patterns, item, &item)) {
        // Items that are not strings are passed over. The host pointer runs to the end of the URL,
        // so a pattern is compared with host, port, path and query together; one meant for a whole
        // host has to end in a wildcard.
        const char *pattern = nullptr;
        if (Dictionary_GetItemString(patterns, item, &pattern) && Str_MatchWildcardNoCase(host, pattern))
            return true;
    }
    return false;
}

// Returns true if the browser may go on with the URL. False comes with a side effect: the URL has
// already been handed to the system, so a caller must drop the navigation and not ask again for
// the same one.
bool ClientHandler_AllowUrl(const char *url, int logLevel) {
    if (url == nullptr)
        return true;
    if (logLevel >= kVerboseNavigationLevel)
        LOG_DEBUG(MSG_BEFORE_URL_LOAD, url);
    if (!ClientHandler_IsExternalUrl(url))
        return true;
    Platform_ShellOpen(url, nullptr);
    if (logLevel >= kVerboseNavigationLevel)
        LOG_DEBUG(MSG_OPEN_EXTERNAL, url);
    return false;
}

// An empty result means that the header stays as it is, which is the case for a real value already
// set. Otherwise language "de" and country "AT" give "de-AT,de;q=0.9": the regional form first,
// the plain language as second choice.
std::string ClientHandler_AcceptLanguageFor(const std::string &current) {
    if (!current.empty() && current != kAcceptLanguagePlaceholder)
        return {};
    const std::string language = L10n_GetLanguage();
    return language + "-" + L10n_GetCountry() + "," + language + ";q=0.9";
}

// Looks the status up in kTerminations and sets *recover in either case. A status without a row
// gives a null message and recover true, so callers have to check the result before they print it.
const char *ClientHandler_TerminationMessage(int status, bool *recover) {
    CHECK_POINTER(recover);
    for (const Termination &row : kTerminations)
        if (row.status == status) {
            *recover = row.recover;
            return row.message;
        }
    *recover = true;
    return nullptr;
}

// Clamps the page's size to the monitor and to the window's own limits, each axis by itself.
void ClientHandler_FitContent(const ContentFitLimits &limits, int32_t contentWidth, int32_t contentHeight,
                              int32_t *width, int32_t *height) {
    CHECK_POINTER(width);
    CHECK_POINTER(height);
    auto fit = [](int32_t content, int32_t monitor, int32_t minimum, int32_t maximum) {
        // A maximum of 0 or less means no maximum, and the monitor alone is the limit. With
        // monitor 1920 and no maximum, content of 2500 gives 1920.
        const int32_t limit = maximum > 0 ? std::min(monitor, maximum) : monitor;
        // The minimum is itself held to the limit, so the upper bound wins when the two conflict.
        // Minimum 800 with maximum 600 gives floor 600 and thus a width of 600, whatever the
        // content.
        const int32_t floor = std::min(minimum, limit);
        return std::max(floor, std::min(content, limit));
    };
    *width = fit(contentWidth, limits.monitorWidth, limits.minWidth, limits.maxWidth);
    *height = fit(contentHeight, limits.monitorHeight, limits.minHeight, limits.maxHeight);
}

// Gives 1 for inspect at the cursor, 2 for opening or closing the developer tools, and 0 for all
// else. Both keyboard callbacks ask this function, so they agree on what a shortcut is. With
// authentication on there are no shortcuts, and repeats are ignored so that a held key does not
// toggle again and again.
int ClientHandler_ShortcutAction(const cef_key_event_t &event) {
    if (Authenticate_Enabled() || event.type != KEYEVENT_RAWKEYDOWN || (event.modifiers & kEventFlagIsRepeat) != 0 ||
        (event.modifiers & EVENTFLAG_SHIFT_DOWN) == 0 ||
        (event.modifiers & (EVENTFLAG_CONTROL_DOWN | EVENTFLAG_COMMAND_DOWN)) == 0)
        return 0;
    if (event.unmodified_character == kInspectCharacter)
        return 1;
    if (event.unmodified_character == kToggleCharacter)
        return 2;
    // Reached only by a fresh key press with Shift and Ctrl or Command that is neither shortcut;
    // ordinary typing returns earlier and is not logged.
    LOG_DEBUG(MSG_PRE_KEY_EVENT, static_cast<unsigned>(event.character),
              static_cast<unsigned>(event.unmodified_character), static_cast<unsigned>(event.native_key_code));
    return 0;
}

// Builds the whole error page as a data URL, so showing it needs no further request to a server.
// Base64 spares the HTML any URL escaping of its quotes, '#' and '%' characters.
std::string ClientHandler_ErrorPageUrl(const std::string &failedUrl, const std::string &errorText, int errorCode) {
    const std::u16string url = HtmlText(failedUrl), text = HtmlText(errorText);
    const std::string page = Str_Format(kErrorPage, url.c_str(), url.c_str(), text.c_str(), errorCode);
    return kErrorPagePrefix + Base64_Encode(std::string_view(page));
}

// A title passed in wins and is used as it is; the window's own title goes through localization
// first. With neither, the result is just " - DevTools".
std::string CefDevTools_Title(const char *title, const std::string &windowTitle) {
    std::string text;
    if (title != nullptr) {
        std::u16string units = StrW_ToWide(title);
        // Cuts early in UTF-16 units, so a very long title, such as a data URL, is not converted
        // back in full only to be thrown away.
        if (units.size() > kTitleUnits)
            units.resize(kTitleUnits);
        text = StrW_ToUtf8(units);
    } else if (!windowTitle.empty()) {
        text = L10n_Localize(windowTitle.c_str());
    }
    if (text.size() > kTitleBytes) {
        // The cut never splits a character: it steps back over continuation bytes.
        size_t cut = kTitleBytes;
        // text[cut] is the first byte to be dropped. If a two-byte character sits at 99 and 100,
        // byte 100 is a continuation byte, cut steps back to 99, finds the lead byte there and
        // stops: 99 bytes stay and the character goes as a whole.
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
        text += "...";
    }
    return text + " - DevTools";
}

// ---- The handler object ----

struct ClientHandler : public CefObject<ClientHandler, true>, public CefClientInterfaces {
    // The CEF interfaces are members of the handler, and Of finds the handler again from the
    // address of such a member. These four are bound in the constructor, next to those inherited
    // from CefClientInterfaces.
    CefInterface<cef_load_handler_t> load{};
    CefInterface<cef_keyboard_handler_t> keyboard{};
    CefInterface<cef_context_menu_handler_t> contextMenu{};
    CefInterface<cef_task_t> sizeTask{};

    // Set to null in FinishClose. After that, on_paint passes no more frames on, and SizeStep
    // stops posting itself.
    CEFWebBrowser *webBrowser = nullptr;
    // May be null, so each callback that needs the window checks it first.
    SkinWindow *window = nullptr;
    // Kept a second time in paint.deviceScale. Whoever sets one has to set the other, or painting
    // and ClientHandler_ToPixels would work with different scales.
    double deviceScale = 1.0;
    // Looked at once, when the first allowed resource request comes in; setting it later opens
    // nothing.
    bool developerTools = false;
    // While true, on_cursor_change reports the cursor as handled, so CEF leaves it alone.
    bool disabled = false;
    // Holds one reference, taken over in ClientHandler_SetBrowser and given back there or in
    // FinishClose. The destructor insists that it is null.
    cef_browser_t *browser = nullptr;
    CefPaintState paint;
    int logLevel = -2;
    // Each entry holds a reference of its own, taken in ClientHandler_AddPopup and released in
    // ClientHandler_RemovePopup or, for what is left, in the destructor.
    std::vector<cef_browser_t *> popups;
    bool devToolsOnFirstLoad = true;
    // The main browser has closed while popups were still open. The removal of the last popup then
    // runs FinishClose in its place.
    bool closing = false;
    // True from creation for a window that can't be resized, until FitToContent has had a
    // measurement.
    bool contentSizePending = false;
    bool pageStarted = false; // a document of the skin took the view

    ClientHandler();
    ~ClientHandler() {
        CHECK_ASSERT(!browser, "Attempt to destroy the ClientHandler while it is not shut down");
        for (cef_browser_t *popup : popups)
            CefRef_Release(popup);
    }
    void FinishClose();
};

namespace {

constexpr int kInspectCommand = 26500;
constexpr const char *kInspectLabel = "Inspect";

// S and Member must name the same pair that was bound: From works back from the address of that
// member, so a wrong member would yield a wrong object.
template <typename S, auto Member> ClientHandler *Of(S *self) {
    return ClientHandler::From<S, Member>(self);
}

ClientHandler *HandlerSelf(ClientHandler *handler) {
    return handler;
}

// Two different pointers can stand for the same browser, so unequal addresses are not enough to
// tell them apart and CEF is asked. Null equals nothing, not even another null.
bool IsSame(cef_browser_t *a, cef_browser_t *b) {
    if (a == nullptr || b == nullptr)
        return false;
    if (a == b)
        return true;
    CefRef_Add(b); // the argument's reference goes to the callee
    return a->is_same(a, b) != 0;
}

// A null title falls back to the window's configured title. A null point opens the tools without
// picking an element.
void OpenDevTools(ClientHandler *handler, cef_browser_t *browser, const char *title, const cef_point_t *point) {
    CefHeld<cef_browser_host_t> host(browser->get_host(browser));
    if (!host)
        return;
    const std::string text = CefDevTools_Title(
        title, handler->window != nullptr ? SkinWindow_GetConfigString(handler->window, "title", "") : std::string());
    cef_window_info_t info{};
    CefString_Assign(&info.window_name, text);
    cef_browser_settings_t settings{};
    // CEF reads this field to learn which layout of the structure the caller was built with.
    settings.size = sizeof settings;
    host->show_dev_tools(host.get(), &info, nullptr, &settings, point);
    // CefString_Assign gave the structure a string of its own, and nothing frees it when info goes
    // out of scope.
    CefApi_Get()->cef_string_utf16_clear(&info.window_name);
}

// Works on a borrowed request and changes it in place. The order matters: the filter sees the URL
// the page asked for, before any redirect replaces it, and a cancelled request does not use up the
// one-time opening of the developer tools.
cef_return_value_t BeforeResourceLoadOf(ClientHandler *handler, cef_request_t *request) {
    std::string url = CefString_TakeUserFree(request->get_url(request));
    if (!ClientHandler_AllowUrl(url.c_str(), handler->logLevel))
        return RV_CANCEL;
    if (WebGet_ApplyRedirects(RedirectFlag_Resource, &url)) {
        CefString replaced(url);
        request->set_url(request, replaced.Get());
    }
    if (handler->devToolsOnFirstLoad) {
        // Cleared before the test below, so the first allowed request uses up the chance even if
        // the tools are not wanted or the browser isn't set yet.
        handler->devToolsOnFirstLoad = false;
        if (handler->developerTools && handler->browser != nullptr)
            OpenDevTools(handler, handler->browser, url.c_str(), nullptr);
    }
    CefString name("Accept-Language");
    const std::string current = CefString_TakeUserFree(request->get_header_by_name(request, name.Get()));
    const std::string language = ClientHandler_AcceptLanguageFor(current);
    // Both headers are set together or not at all: a request with a real Accept-Language keeps its
    // Accept-Encoding too. The final 1 means overwrite; without it the placeholder would stay.
    if (!language.empty()) {
        CefString encoding("Accept-Encoding"), encodings("gzip, deflate, br"), value(language);
        request->set_header_by_name(request, encoding.Get(), encodings.Get(), 1);
        request->set_header_by_name(request, name.Get(), value.Get(), 1);
    }
    return RV_CONTINUE;
}

// The windows whose page ended while the system shuts down: they close once the workflows have unloaded.
std::vector<std::string> &ShutdownWindows() {
    // Holds ids, not pointers: a window may be gone by the time the workflows have unloaded, and a
    // lookup by id then simply finds nothing.
    static std::vector<std::string> ids;
    return ids;
}

void CloseOnceWorkflowsUnload(SkinWindow *window) {
    // The id is stored before the unload is asked for, so that the callback finds it however soon
    // it runs. The callback captures nothing, which is why the list is static.
    ShutdownWindows().emplace_back(SkinWindow_GetInstanceId(window));
    WorkflowManager_UnloadNative(nullptr, [](void *, Dictionary *) {
        LOG_WARNING("Exit the app on Windows shutdown");
        std::vector<std::string> ids;
        // Takes the entire list at once. If two windows failed, the first callback closes both and
        // the second finds an empty list; closing a window can't disturb the loop, which runs over
        // the local copy.
        ids.swap(ShutdownWindows());
        for (const std::string &id : ids)
            if (SkinWindow *open = SkinWindow_FromId(id.c_str()))
                SkinWindow_Close(open);
    });
}

constexpr int64_t kSizePollDelayMs = 5;

// The fit of a fixed window to its page waits until the page has a document, then asks the renderer to measure it.
void PostSizeStep(ClientHandler *handler) {
    // Waiting by a posted task keeps the UI thread free, so the page can go on loading between two
    // tries.
    CefApi_Get()->cef_post_delayed_task(TID_UI, handler->Share<cef_task_t, &ClientHandler::sizeTask>(),
                                        kSizePollDelayMs);
}

// One round of the wait: without a document it posts itself again, otherwise it asks the renderer
// for the size. The answer comes back as a message of the same name in
// on_process_message_received, which calls FitToContent.
void SizeStep(ClientHandler *handler) {
    cef_browser_t *browser = handler->browser;
    CefHeld<cef_frame_t> frame(browser != nullptr ? browser->get_main_frame(browser) : nullptr);
    if (browser == nullptr || (!browser->has_document(browser) && !browser->can_go_back(browser)) || !frame) {
        // FinishClose clears webBrowser, and that ends the polling; otherwise a closed browser,
        // which never gets a document, would keep the task going for good.
        if (handler->webBrowser != nullptr)
            PostSizeStep(handler);
        return;
    }
    CefString name("ContentSize");
    // The new message is not held here because its reference passes to the call, as with any
    // object argument in the CEF C API.
    frame->send_process_message(frame.get(), PID_RENDERER, CefApi_Get()->cef_process_message_create(name.Get()));
}

void FitToContent(ClientHandler *handler, int32_t contentWidth, int32_t contentHeight) {
    // Cleared ahead of the early return, so later page loads don't start the wait again even if
    // the window or its monitor can't be read now.
    handler->contentSizePending = false;
    MonitorInfo monitor{};
    if (handler->window == nullptr || !NativeUI_GetMonitorInfo(SkinWindow_GetHwnd(handler->window), &monitor))
        return;
    const ContentFitLimits limits{monitor.boundsWidth,
                                  monitor.boundsHeight,
                                  SkinWindow_GetMinWidth(handler->window),
                                  SkinWindow_GetMinHeight(handler->window),
                                  SkinWindow_GetMaxWidth(handler->window),
                                  SkinWindow_GetMaxHeight(handler->window)};
    int32_t width = 0, height = 0, currentWidth = 0, currentHeight = 0;
    ClientHandler_FitContent(limits, contentWidth, contentHeight, &width, &height);
    SkinWindow_GetClientSize(handler->window, &currentWidth, &currentHeight);
    // Leaves a window alone that already has the right size, so a fit that changes nothing causes
    // no resize.
    if (width != currentWidth || height != currentHeight)
        SkinWindow_SetSize(handler->window, width, height);
}

} // namespace

// The end of the main browser, reached from on_before_close if there are no popups, or else from
// ClientHandler_RemovePopup after the last one.
void ClientHandler::FinishClose() {
    CefRef_Release(browser);
    browser = nullptr;
    // Takes no browser argument, so it isn't limited to the requests of this one.
    AuthCredentials_CancelAll();
    // The page is gone, and its script objects with it: the window's close need not wait for them. The engine does
    // not own the top-level window here, so a browser that closed by itself (its page closed the window) has its
    // skin window closed from here; a window that is already closing never sees the request.
    if (window != nullptr) {
        SkinWindow_ReleaseInstances(window);
        if (const HWND hwnd = SkinWindow_GetHwnd(window))
            NativeUI_PostClose(hwnd);
    }
    // The owner goes into a local and the member is cleared first, because ReleaseHandler may drop
    // the last reference to this object. No member may be touched after that call.
    CEFWebBrowser *owner = webBrowser;
    webBrowser = nullptr;
    if (owner != nullptr)
        CEFWebBrowser_ReleaseHandler(owner);
}

ClientHandler::ClientHandler() {
    Bind<cef_load_handler_t, &ClientHandler::load>();
    Bind<cef_keyboard_handler_t, &ClientHandler::keyboard>();
    Bind<cef_context_menu_handler_t, &ClientHandler::contextMenu>();
    Bind<cef_task_t, &ClientHandler::sizeTask>();
    // Read once, at construction; a later change of the log settings doesn't reach this handler.
    logLevel = Log_GetVerboseLevel(Log_Get(), "WebBrowser").value_or(-2);

    // Runs before the assignments below, so where both fill the same slot the one below wins.
    CefClientParts<ClientHandler, HandlerSelf>::Fill(this);

    // In the CEF C API, object arguments other than self arrive with a reference that the callback
    // has to give back. That is why each callback here starts with CefRef_Release or CefHeld, even
    // where it ignores the object; CefHeld also covers the early returns.
    auto &c = client.cef;
    c.get_context_menu_handler = [](cef_client_t *self) {
        return Of<cef_client_t, &ClientHandler::client>(self)
            ->Share<cef_context_menu_handler_t, &ClientHandler::contextMenu>();
    };
    c.get_keyboard_handler = [](cef_client_t *self) {
        return Of<cef_client_t, &ClientHandler::client>(self)
            ->Share<cef_keyboard_handler_t, &ClientHandler::keyboard>();
    };
    c.get_load_handler = [](cef_client_t *self) {
        return Of<cef_client_t, &ClientHandler::client>(self)->Share<cef_load_handler_t, &ClientHandler::load>();
    };
    c.on_process_message_received = [](cef_client_t *self, cef_browser_t *browser, cef_frame_t *frame, cef_process_id_t,
                                       cef_process_message_t *message) -> int {
        CefHeld<cef_browser_t> heldBrowser(browser);
        CefHeld<cef_frame_t> heldFrame(frame);
        CefHeld<cef_process_message_t> heldMessage(message);
        const std::string name = CefString_TakeUserFree(message->get_name(message));
        if (name == "ContentSize") {
            CefHeld<cef_list_value_t> arguments(message->get_argument_list(message));
            // The count and both types are checked before reading, so a malformed message is
            // dropped and the window keeps its size.
            if (arguments && arguments->get_size(arguments.get()) == 2 &&
                arguments->get_type(arguments.get(), 0) == VTYPE_INT &&
                arguments->get_type(arguments.get(), 1) == VTYPE_INT)
                FitToContent(Of<cef_client_t, &ClientHandler::client>(self), arguments->get_int(arguments.get(), 0),
                             arguments->get_int(arguments.get(), 1));
        }
        // Passes the renderer's user agent on to WebGet, so that requests made outside the browser
        // can name the same one.
        if (name == "UserAgent") {
            CefHeld<cef_list_value_t> arguments(message->get_argument_list(message));
            if (arguments && arguments->get_size(arguments.get()) == 1)
                WebGet_SetUserAgent(CefString_TakeUserFree(arguments->get_string(arguments.get(), 0)));
        }
        return 1;
    };

    auto &r = request.cef;
    r.get_auth_credentials = [](cef_request_handler_t *, cef_browser_t *browser, const cef_string_t *, int isProxy,
                                const cef_string_t *host, int port, const cef_string_t *realm, const cef_string_t *,
                                cef_auth_callback_t *callback) -> int {
        CefRef_Release(browser);
        // Host and realm are copied to UTF-8 because the CEF strings are only valid during the
        // call.
        const std::string hostText = CefString_ToUtf8(host), realmText = CefString_ToUtf8(realm);
        const bool asked = AuthCredentials_Request(isProxy != 0, hostText.c_str(), port, realmText.c_str(), callback);
        // Ends just this call's reference. A request that waits for the user has to hold a
        // reference of its own to the callback. The result 1 tells CEF that the answer will come
        // later through it.
        CefRef_Release(callback);
        return asked ? 1 : 0;
    };
    // An invalid certificate is accepted only where file and library authentication is off (a developer setup).
    r.on_certificate_error = [](cef_request_handler_t *, cef_browser_t *browser, cef_errorcode_t,
                                const cef_string_t *requestUrl, cef_sslinfo_t *sslInfo,
                                cef_callback_t *callback) -> int {
        CefRef_Release(browser, sslInfo);
        const bool accept = !Authenticate_Enabled();
        LOG_WARNING(accept ? "Certificate error accepted (%s)" : "Certificate error refused (%s)",
                    CefString_ToUtf8(requestUrl).c_str());
        // Accepting takes both the cont call and the result 1; with 0 CEF cancels the request. The
        // callback's reference must last until after cont.
        if (accept)
            callback->cont(callback);
        CefRef_Release(callback);
        return accept ? 1 : 0;
    };
    // Three outcomes: without a window only the log entry; during a Windows shutdown recovery and
    // close, or nothing; otherwise SkinWindow_OnPageProcessEnded decides.
    r.on_render_process_terminated = [](cef_request_handler_t *self, cef_browser_t *browser,
                                        cef_termination_status_t status) {
        CefRef_Release(browser);
        ClientHandler *handler = Of<cef_request_handler_t, &ClientHandler::request>(self);
        bool recover = true;
        const char *message = ClientHandler_TerminationMessage(status, &recover);
        if (message != nullptr)
            LOG_ERROR("%s", message);
        if (handler->window == nullptr)
            return;
        // While the session ends, a killed renderer is to be expected. Such a status, or one
        // without a row in kTerminations, leads to an orderly close after the workflows; a crash
        // or lack of memory leaves the window as it is.
        if (GetSystemMetrics(SM_SHUTTINGDOWN) != 0) {
            if (recover) {
                SkinWindow_RecoverFromPageFailure(handler->window);
                CloseOnceWorkflowsUnload(handler->window);
            }
            return;
        }
        // A crashed renderer leaves a dead page as surely as a killed one: the window shows the page again once, or
        // ends the run with a code that says the work was not done, as with every engine.
        const std::string reason =
            message != nullptr ? message : "render process status " + std::to_string(static_cast<int>(status));
        SkinWindow_OnPageProcessEnded(handler->window, reason.c_str(), handler->pageStarted);
    };

    auto &rr = resourceRequest.cef;
    // Serves only the log. Successful and still pending requests are left out, as is about:blank,
    // and a missing response is logged with HTTP code 0.
    rr.on_resource_load_complete = [](cef_resource_request_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                                      cef_request_t *request, cef_response_t *response, cef_urlrequest_status_t status,
                                      int64_t received) {
        CefHeld<cef_browser_t> heldBrowser(browser);
        CefHeld<cef_frame_t> heldFrame(frame);
        CefHeld<cef_request_t> heldRequest(request);
        CefHeld<cef_response_t> heldResponse(response);
        const std::string url = CefString_TakeUserFree(request->get_url(request));
        if (status == UR_SUCCESS || status == UR_IO_PENDING || url == "about:blank")
            return;
        if (Of<cef_resource_request_handler_t, &ClientHandler::resourceRequest>(self)->logLevel > 0) {
            const std::u16string wide = StrW_ToWide(url);
            LOG_DEBUG("WebBrowser - Navigation Error - %!s (status %d HTTP Code %d Content Length %lliB)", wide.c_str(),
                      static_cast<int>(status), response != nullptr ? response->get_status(response) : 0,
                      static_cast<long long>(received));
        }
    };

    auto &l = load.cef;
    l.on_loading_state_change = [](cef_load_handler_t *self, cef_browser_t *browser, int isLoading, int, int) {
        CefRef_Release(browser);
        ClientHandler *handler = Of<cef_load_handler_t, &ClientHandler::load>(self);
        // CEF reports the end of loading here, and only a window still waiting for its fit starts
        // the poll.
        if (!isLoading && handler->contentSizePending)
            PostSizeStep(handler);
    };
    sizeTask.cef.execute = [](cef_task_t *self) { SizeStep(Of<cef_task_t, &ClientHandler::sizeTask>(self)); };
    l.on_load_start = [](cef_load_handler_t *self, cef_browser_t *browser, cef_frame_t *frame, cef_transition_type_t) {
        CefHeld<cef_browser_t> heldBrowser(browser);
        CefHeld<cef_frame_t> heldFrame(frame);
        ClientHandler *handler = Of<cef_load_handler_t, &ClientHandler::load>(self);
        // Frames inside the page also report a load start. Letting them through would release the
        // script objects of the page that contains them.
        if (frame == nullptr || !frame->is_main(frame) || handler->window == nullptr)
            return;
        // A new main document replaces the old one, whose script objects can't be used any more.
        SkinWindow_ReleaseInstances(handler->window);
        const std::string url = CefString_TakeUserFree(frame->get_url(frame));
        // Only the skin's own content or the development server counts as a started page. Nothing
        // here clears the flag again, so it also holds for later pages of the window.
        if (SkinApp_IsContentUrl(url.c_str()) || SkinApp_IsDevServerUrl(url.c_str()))
            handler->pageStarted = true;
    };
    l.on_load_end = [](cef_load_handler_t *, cef_browser_t *browser, cef_frame_t *frame, int) {
        CefRef_Release(browser, frame);
    };
    l.on_load_error = [](cef_load_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                         cef_errorcode_t errorCode, const cef_string_t *errorText, const cef_string_t *failedUrl) {
        CefHeld<cef_browser_t> heldBrowser(browser);
        CefHeld<cef_frame_t> heldFrame(frame);
        // A navigation that was cancelled or replaced by another one ends with ERR_ABORTED.
        // Showing the error page for it would wipe out a page that is still good.
        if (errorCode == ERR_ABORTED || frame == nullptr)
            return;
        ClientHandler *handler = Of<cef_load_handler_t, &ClientHandler::load>(self);
        const std::string page =
            ClientHandler_ErrorPageUrl(CefString_ToUtf8(failedUrl), CefString_ToUtf8(errorText), errorCode);
        // Only a failed main frame affects the window. A failed inner frame gets the error page in
        // its own area, and the rest of the page stays.
        if (frame->is_main(frame) && handler->window != nullptr)
            SkinWindow_RecoverFromPageFailure(handler->window);
        CefString url(page);
        frame->load_url(frame, url.Get());
    };

    auto &d = display.cef;
    d.on_cursor_change = [](cef_display_handler_t *self, cef_browser_t *browser, cef_cursor_handle_t, cef_cursor_type_t,
                            const cef_cursor_info_t *) -> int {
        CefRef_Release(browser);
        return Of<cef_display_handler_t, &ClientHandler::display>(self)->disabled ? 1 : 0;
    };

    auto &k = keyboard.cef;
    k.on_pre_key_event = [](cef_keyboard_handler_t *, cef_browser_t *browser, const cef_key_event_t *event, void *,
                            int *isShortcut) -> int {
        CefRef_Release(browser);
        // Marks the event as a shortcut and still returns 0, which makes CEF deliver it to
        // on_key_event. The action happens there, so acting here as well would do it twice.
        if (ClientHandler_ShortcutAction(*event) != 0 && isShortcut != nullptr)
            *isShortcut = 1;
        return 0;
    };
    k.on_key_event = [](cef_keyboard_handler_t *self, cef_browser_t *browser, const cef_key_event_t *event,
                        void *) -> int {
        CefHeld<cef_browser_t> held(browser);
        ClientHandler *handler = Of<cef_keyboard_handler_t, &ClientHandler::keyboard>(self);
        const int action = ClientHandler_ShortcutAction(*event);
        if (action == 0)
            return 0;
        if (action == 1) {
            ClientHandler_InspectAtCursor(handler, browser);
            return 1;
        }
        CefHeld<cef_browser_host_t> host(browser->get_host(browser));
        // Action 2 toggles: open tools are closed, otherwise they are opened without a position.
        if (host && host->has_dev_tools(host.get()))
            host->close_dev_tools(host.get());
        else
            OpenDevTools(handler, browser, nullptr, nullptr);
        return 1;
    };

    auto &m = contextMenu.cef;
    m.on_before_context_menu = [](cef_context_menu_handler_t *, cef_browser_t *browser, cef_frame_t *frame,
                                  cef_context_menu_params_t *params,
                                  cef_menu_model_t *model) { CefRef_Release(browser, frame, params, model); };
    m.run_context_menu = [](cef_context_menu_handler_t *, cef_browser_t *browser, cef_frame_t *frame,
                            cef_context_menu_params_t *params, cef_menu_model_t *model,
                            cef_run_context_menu_callback_t *callback) -> int {
        CefRef_Release(browser, frame, params);
        CefHeld<cef_menu_model_t> heldModel(model);
        CefHeld<cef_run_context_menu_callback_t> heldCallback(callback);
        if (Authenticate_Enabled()) {
            // With authentication on, no menu appears. The result 1 says that the menu is taken
            // care of, and CEF then waits for the callback, so it must be cancelled.
            callback->cancel(callback);
            return 1;
        }
        CefString label(kInspectLabel);
        // The entry is added to CEF's own menu, and the result 0 lets CEF show it. A choice comes
        // back in on_context_menu_command under the same kInspectCommand.
        model->add_separator(model);
        model->add_item(model, kInspectCommand, label.Get());
        return 0;
    };
    m.on_context_menu_command = [](cef_context_menu_handler_t *self, cef_browser_t *browser, cef_frame_t *frame,
                                   cef_context_menu_params_t *params, int command, cef_event_flags_t) -> int {
        CefHeld<cef_browser_t> heldBrowser(browser);
        CefRef_Release(frame);
        CefHeld<cef_context_menu_params_t> heldParams(params);
        if (command == kInspectCommand) {
            // The position of the right click, already in view coordinates, so the tools open on
            // the element under it.
            const cef_point_t point{params->get_xcoord(params), params->get_ycoord(params)};
            OpenDevTools(Of<cef_context_menu_handler_t, &ClientHandler::contextMenu>(self), browser, nullptr, &point);
        }
        return 1;
    };
    m.on_context_menu_dismissed = [](cef_context_menu_handler_t *, cef_browser_t *browser, cef_frame_t *frame) {
        CefRef_Release(browser, frame);
    };

    auto &v = render.cef;
    v.get_view_rect = [](cef_render_handler_t *self, cef_browser_t *browser, cef_rect_t *rect) {
        CefRef_Release(browser);
        ClientHandler *handler = Of<cef_render_handler_t, &ClientHandler::render>(self);
        int32_t width = 0, height = 0;
        // Without a window, or with a client area of 0 by 0, the result is 1 by 1, since CEF
        // doesn't accept an empty view rectangle.
        if (handler->window != nullptr)
            SkinWindow_GetClientSize(handler->window, &width, &height);
        *rect = cef_rect_t{0, 0, std::max(width, 1), std::max(height, 1)};
    };
    v.get_screen_point = [](cef_render_handler_t *self, cef_browser_t *browser, int viewX, int viewY, int *screenX,
                            int *screenY) -> int {
        CefRef_Release(browser);
        ClientHandler *handler = Of<cef_render_handler_t, &ClientHandler::render>(self);
        // The result 0 tells CEF that there is no answer, and the two outputs are then left
        // unwritten.
        if (handler->window == nullptr)
            return 0;
        *screenX = viewX + SkinWindow_GetLeft(handler->window);
        *screenY = viewY + SkinWindow_GetTop(handler->window);
        return 1;
    };
    // The popup meant here is a widget painted over the page, such as the list of a select box.
    // The browser windows in popups have nothing to do with it.
    v.on_popup_show = [](cef_render_handler_t *self, cef_browser_t *browser, int show) {
        CefHeld<cef_browser_t> held(browser);
        ClientHandler *handler = Of<cef_render_handler_t, &ClientHandler::render>(self);
        // When CefPaint asks for it, CEF has to paint the view anew, for example to bring back
        // what a hidden popup had covered.
        if (CefPaint_OnPopupShow(&handler->paint, show != 0) & CefPaintRepaint_View) {
            CefHeld<cef_browser_host_t> host(browser->get_host(browser));
            if (host)
                host->invalidate(host.get(), PET_VIEW);
        }
    };
    v.on_popup_size = [](cef_render_handler_t *self, cef_browser_t *browser, const cef_rect_t *rect) {
        CefRef_Release(browser);
        CefPaint_OnPopupSize(&Of<cef_render_handler_t, &ClientHandler::render>(self)->paint,
                             CefPaintRect{rect->x, rect->y, rect->width, rect->height});
    };
    v.on_paint = [](cef_render_handler_t *self, cef_browser_t *browser, cef_paint_element_type_t type, size_t count,
                    const cef_rect_t *rects, const void *buffer, int width, int height) {
        CefHeld<cef_browser_t> held(browser);
        ClientHandler *handler = Of<cef_render_handler_t, &ClientHandler::render>(self);
        // Frames can come before ClientHandler_SetBrowser or after FinishClose, and there is
        // nobody to show them to.
        if (handler->browser == nullptr)
            return;
        std::vector<CefPaintRect> dirty;
        dirty.reserve(count);
        for (size_t n = 0; n < count; ++n)
            dirty.push_back({rects[n].x, rects[n].y, rects[n].width, rects[n].height});
        uint32_t repaint = 0;
        const bool ready =
            CefPaint_OnPaint(&handler->paint, type, dirty.data(), dirty.size(), buffer, width, height, &repaint);
        if (repaint & CefPaintRepaint_Popup) {
            CefHeld<cef_browser_host_t> host(browser->get_host(browser));
            if (host)
                host->invalidate(host.get(), PET_POPUP);
        }
        // The complete view from the paint state is passed on, not the buffer of this call, which
        // may hold just the popup.
        if (ready && handler->webBrowser != nullptr)
            CEFWebBrowser_OnPaint(handler->webBrowser, handler->paint.view.data(), handler->paint.view.size(),
                                  handler->paint.viewWidth, handler->paint.viewHeight);
    };

    auto &s = lifeSpan.cef;
    // Doesn't keep the browser: it reaches the handler through ClientHandler_SetBrowser.
    s.on_after_created = [](cef_life_span_handler_t *, cef_browser_t *browser) { CefRef_Release(browser); };
    s.on_before_close = [](cef_life_span_handler_t *self, cef_browser_t *browser) {
        CefHeld<cef_browser_t> held(browser);
        ClientHandler *handler = Of<cef_life_span_handler_t, &ClientHandler::lifeSpan>(self);
        // Only the end of the main browser counts here; any other browser that reports to this
        // client is ignored.
        if (!IsSame(handler->browser, browser))
            return;
        if (handler->popups.empty()) {
            handler->FinishClose();
            return;
        }
        // Set before the popups are told to close, since the last one may be removed while the
        // loop below is still running.
        handler->closing = true;
        // A copy, because ClientHandler_RemovePopup erases from the member list, which would
        // invalidate the loop's iterator.
        const std::vector<cef_browser_t *> popups = handler->popups;
        for (cef_browser_t *popup : popups) {
            CefHeld<cef_browser_host_t> host(popup->get_host(popup));
            if (host)
                host->close_browser(host.get(), 1);
        }
    };
}

ClientHandler *ClientHandler_Create(CEFWebBrowser *webBrowser, SkinWindow *window) {
    ClientHandler *handler = new ClientHandler();
    handler->webBrowser = webBrowser;
    handler->window = window;
    // Only a window of fixed size is fitted to its page; a resizable one keeps the size the user
    // gives it.
    handler->contentSizePending = window != nullptr && !SkinWindow_IsResizable(window);
    return handler;
}

void ClientHandler_AddRef(ClientHandler *handler) {
    CHECK_POINTER(handler);
    handler->AddRef();
}

void ClientHandler_Release(ClientHandler *handler) {
    if (handler != nullptr)
        handler->Release();
}

// The result carries a reference that belongs to the caller.
cef_client_t *ClientHandler_GetClient(ClientHandler *handler) {
    CHECK_POINTER(handler);
    return handler->Share<cef_client_t, &ClientHandler::client>();
}

// Adds a reference for the caller, who has to release it. The result is null before the browser is
// set and after it has closed.
cef_browser_t *ClientHandler_GetBrowser(ClientHandler *handler) {
    CHECK_POINTER(handler);
    CefRef_Add(handler->browser);
    return handler->browser;
}

cef_browser_host_t *ClientHandler_GetBrowserHost(ClientHandler *handler) {
    CHECK_POINTER(handler);
    // get_host returns a new reference, so the caller has to release the host as well.
    return handler->browser != nullptr ? handler->browser->get_host(handler->browser) : nullptr;
}

// Takes over the caller's reference in every case. Null gives up the current browser, the first
// browser is kept and gets the window icon, and a further one is released at once, so the first
// stays until it is cleared.
void ClientHandler_SetBrowser(ClientHandler *handler, cef_browser_t *browser) {
    CHECK_POINTER(handler);
    if (browser == nullptr) {
        CefRef_Release(handler->browser);
        handler->browser = nullptr;
    } else if (handler->browser == nullptr) {
        handler->browser = browser;
        CefHeld<cef_browser_host_t> host(browser->get_host(browser));
        ClientHandler_SetWindowIcon(handler, host.get());
    } else {
        CefRef_Release(browser);
    }
}

SkinWindow *ClientHandler_GetSkinWindow(ClientHandler *handler) {
    CHECK_POINTER(handler);
    return handler->window;
}

// For the main thread only. False means that there is no browser to run the script in, for
// instance after the close.
bool ClientHandler_DispatchInteropCallback(ClientHandler *handler, const char *callbackId, const char *json) {
    CHECK_POINTER(handler);
    THREAD_CHECK_MAIN();
    if (handler->browser == nullptr)
        return false;
    return CEFScriptTask_Run(handler->browser, callbackId, json);
}

void ClientHandler_AddPopup(ClientHandler *handler, cef_browser_t *popup) {
    CHECK_POINTER(handler);
    CHECK_POINTER(popup);
    // The list needs its own reference; the caller keeps the one it came with.
    CefRef_Add(popup);
    handler->popups.push_back(popup);
    CefHeld<cef_browser_host_t> host(popup->get_host(popup));
    ClientHandler_SetWindowIcon(handler, host.get());
}

HWND CefHost_Window(cef_browser_host_t *host) {
    return host != nullptr ? HWND(host->get_window_handle(host)) : HWND();
}

// Returns true only if an icon was found and set. The window's custom icon comes first, then its
// default one; without a skin window the app's icon is used.
bool ClientHandler_SetWindowIcon(ClientHandler *handler, cef_browser_host_t *host) {
    CHECK_POINTER(handler);
    const HWND window = CefHost_Window(host);
    // A host without a native window has nothing to put an icon on or to centre.
    if (!window)
        return false;
    HICON icon;
    if (handler->window == nullptr)
        NativeUI_LoadAppIcon(window, &icon);
    else if (!SkinWindow_GetCustomIcon(handler->window, &icon))
        SkinWindow_GetDefaultIcon(handler->window, &icon);
    if (icon) {
        NativeUI_SetBigIcon(window, icon);
        NativeUI_SetSmallIcon(window, icon);
    }
    // Independent of the icon: a window with an opener is centred over it even when no icon could
    // be loaded.
    if (const HWND opener = HWND(reinterpret_cast<uintptr_t>(host->get_opener_window_handle(host))))
        NativeUI_CenterWindow(window, opener);
    return static_cast<bool>(icon);
}

void ClientHandler_InspectAtCursor(ClientHandler *handler, cef_browser_t *browser) {
    CHECK_POINTER(handler);
    CHECK_POINTER(browser);
    if (handler->window == nullptr) {
        OpenDevTools(handler, browser, nullptr, nullptr);
        return;
    }
    int32_t width = 0, height = 0, extraWidth = 0, extraHeight = 0;
    SkinWindow_GetClientSize(handler->window, &width, &height);
    NativeUI_ClientToWindowSize(SkinWindow_GetHwnd(handler->window), width, height, &extraWidth, &extraHeight);
    // Turns the cursor from screen to page coordinates by taking off the window's position and its
    // frame. Cursor x 500, window left 300 and a frame part of 8 give 192.
    const cef_point_t point{NativeUI_GetCursorX() - extraWidth - SkinWindow_GetLeft(handler->window),
                            NativeUI_GetCursorY() - extraHeight - SkinWindow_GetTop(handler->window)};
    OpenDevTools(handler, browser, nullptr, &point);
}

// Matches by IsSame, so another pointer to the same browser also removes the entry. A null or
// unknown popup removes nothing, but the check for a waiting close still runs.
void ClientHandler_RemovePopup(ClientHandler *handler, cef_browser_t *popup) {
    CHECK_POINTER(handler);
    for (auto it = handler->popups.begin(); it != handler->popups.end(); ++it)
        if (IsSame(*it, popup)) {
            CefRef_Release(*it);
            handler->popups.erase(it);
            // The erase made the iterator invalid, so the loop has to end here.
            break;
        }
    if (handler->popups.empty() && handler->closing) {
        // Reset before FinishClose, after which this object may no longer exist.
        handler->closing = false;
        handler->FinishClose();
    }
}

// True means that *client holds a new popup client and the popup may open. The handler is passed
// to that client at creation.
bool ClientHandler_OnBeforePopup(ClientHandler *handler, const cef_string_t *targetUrl,
                                 const cef_popup_features_t *features, cef_window_info_t *windowInfo,
                                 cef_client_t **client) {
    CHECK_POINTER(handler);
    // Cleared first, so that each return of false below leaves a null client behind.
    if (client != nullptr)
        *client = nullptr;
    const std::string url = CefString_ToUtf8(targetUrl);
    // The URL check comes first in the condition, so an external link is opened in the system's
    // browser even when client or features is null.
    if (!ClientHandler_AllowUrl(url.c_str(), handler->logLevel) || client == nullptr || features == nullptr)
        return false;
    if (windowInfo != nullptr) {
        // Only an explicit false leaves the popup without a parent; an unset value acts like true,
        // and the skin window, if there is one, becomes the parent.
        const std::optional<bool> modeless = WorkflowApp_GetConfigBool("cef.modelessPopups");
        windowInfo->parent_window =
            modeless.has_value() && !*modeless
                ? 0
                : (handler->window != nullptr
                       ? static_cast<cef_window_handle_t>(SkinWindow_GetHwnd(handler->window).value)
                       : 0);
    }
    *client = CefPopupClient_Create(handler, features);
    return *client != nullptr;
}

// Doesn't release the request, so the caller keeps its reference.
cef_return_value_t ClientHandler_OnBeforeResourceLoad(ClientHandler *handler, cef_request_t *request) {
    CHECK_POINTER(handler);
    CHECK_POINTER(request);
    return BeforeResourceLoadOf(handler, request);
}

// On false neither info nor the stored scales have changed. This happens without a window, without
// monitor data, or if CefPaint_AcceptScale turns down the new scale against the current one.
bool ClientHandler_GetScreenInfo(ClientHandler *handler, cef_screen_info_t *info) {
    CHECK_POINTER(handler);
    CHECK_POINTER(info);
    MonitorInfo monitor{};
    if (handler->window == nullptr || !NativeUI_GetMonitorInfo(SkinWindow_GetHwnd(handler->window), &monitor) ||
        !CefPaint_AcceptScale(monitor.scaleFactor, info->device_scale_factor))
        return false;
    handler->deviceScale = monitor.scaleFactor;
    handler->paint.deviceScale = monitor.scaleFactor;
    // The first rectangle is the whole monitor, the second just the work area, which leaves out
    // the taskbar.
    info->rect = {monitor.boundsX, monitor.boundsY, monitor.boundsWidth, monitor.boundsHeight};
    info->available_rect = {monitor.workX, monitor.workY, monitor.workWidth, monitor.workHeight};
    info->device_scale_factor = static_cast<float>(monitor.scaleFactor);
    return true;
}

// Converts in place and cuts off fractions: 101 at scale 1.25 is 126.25 and becomes 126. Calling
// it twice on the same values would scale them twice.
void ClientHandler_ToPixels(ClientHandler *handler, int32_t *width, int32_t *height) {
    CHECK_POINTER(handler);
    CHECK_POINTER(width);
    CHECK_POINTER(height);
    *width = static_cast<int32_t>(*width * handler->deviceScale);
    *height = static_cast<int32_t>(*height * handler->deviceScale);
}

double ClientHandler_GetDeviceScale(ClientHandler *handler) {
    CHECK_POINTER(handler);
    return handler->deviceScale;
}

size_t ClientHandler_PopupCount(ClientHandler *handler) {
    CHECK_POINTER(handler);
    return handler->popups.size();
}

namespace {

// The operation table passes handlers as void pointers. The cast holds because they all come from
// the first entry of kOps, which returns a ClientHandler.
ClientHandler *AsHandler(void *handler) {
    return static_cast<ClientHandler *>(handler);
}

// The entries are matched to the fields of CefClientHandlerOps by position, so their order must
// follow that declaration.
constexpr CefClientHandlerOps kOps = {
    [](CEFWebBrowser *instance, SkinWindow *window) -> void * { return ClientHandler_Create(instance, window); },
    [](void *handler) { ClientHandler_Release(AsHandler(handler)); },
    [](void *handler) { return ClientHandler_GetClient(AsHandler(handler)); },
    [](void *handler, cef_browser_t *browser) { ClientHandler_SetBrowser(AsHandler(handler), browser); },
    [](void *handler) { return ClientHandler_GetBrowser(AsHandler(handler)); },
    [](void *handler, double scale) {
        // Sets both copies of the scale, as ClientHandler_GetScreenInfo does.
        AsHandler(handler)->deviceScale = scale;
        AsHandler(handler)->paint.deviceScale = scale;
    },
    [](void *handler) { return ClientHandler_GetDeviceScale(AsHandler(handler)); },
    [](void *handler, bool disabled) { AsHandler(handler)->disabled = disabled; },
    [](void *handler) { return AsHandler(handler)->disabled; },
    [](void *handler, bool show) { AsHandler(handler)->developerTools = show; },
    [](void *handler, const char *id, const char *json) {
        return ClientHandler_DispatchInteropCallback(AsHandler(handler), id, json);
    },
};

} // namespace

bool ClientHandler_Install() {
    // Only the address is handed over. The table has static storage, so the pointer stays valid
    // for the whole run.
    CEFWebBrowser_SetClientHandlerOps(&kOps);
    return true;
}
