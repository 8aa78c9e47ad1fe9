// The one handler factory of the engine's http and https requests. Registered once per process: a second skin
// window's browser shares it, so closing one browser never takes the content or the bridge from another.
#include "browser/cef/requestrouter.h"

#include "browser/cef/cefinterop.h"
#include "browser/cef/cefrender.h"
#include "browser/cef/cefruntime.h"
#include "browser/cef/headerfilter.h"
#include "browser/cef/resourceloader.h"
#include "core/check.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/str.h"
#include "net/url.h"
#include "skin/skinapp.h"
#include "skin/skinplatform.h"

#include <mutex>
#include <string>

namespace {

// Chooses, request by request, who answers: the engine itself, the skin store, the interop bridge
// or the resource loader. CefRequestRouter_Register installs one RequestRouter for http, https and
// a content scheme of the platform's own. Its create callback passes the engine's arguments on to
// CefRequestRouter_CreateHandler, which goes by the URL and by the page shown in the requesting
// frame. The router pointer sits in a process-wide RouterState whose mutex covers registering and
// unregistering; handling a request does not touch that state.
constexpr const char *kInstancesPath = "/instances/";
constexpr const char *kResponseHeadersKey = "responseHeaders";

class RequestRouter : public CefObject<RequestRouter, true> {
public:
    CefInterface<cef_scheme_handler_factory_t> factory{};
    RequestRouter() {
        Bind<cef_scheme_handler_factory_t, &RequestRouter::factory>();
        factory.cef.create = [](cef_scheme_handler_factory_t *, cef_browser_t *browser, cef_frame_t *frame,
                                const cef_string_t *scheme, cef_request_t *request) -> cef_resource_handler_t * {
            // The engine passes these three with a reference each that the callee must give back.
            // The holders release them on return, after CefRequestRouter_CreateHandler has used
            // them as borrowed pointers.
            CefHeld<cef_browser_t> heldBrowser(browser);
            CefHeld<cef_frame_t> heldFrame(frame);
            CefHeld<cef_request_t> heldRequest(request);
            const std::string schemeText = CefString_ToUtf8(scheme);
            return CefRequestRouter_CreateHandler(browser, frame, schemeText.c_str(), request);
        };
    }
};

struct RouterState {
    std::mutex lock;
    RequestRouter *router = nullptr; // our reference; null until registered
};

RouterState &State() {
    static RouterState state;
    return state;
}

bool RegisterScheme(RequestRouter *router, const char *scheme) {
    CefString name(scheme), domain("");
    return CefApi_Get()->cef_register_scheme_handler_factory(
               name.Get(), domain.Get(), router->Share<cef_scheme_handler_factory_t, &RequestRouter::factory>()) != 0;
}

// The header rules' hosts become entries of the engine's own cross-origin whitelist.
bool AddWhitelistEntry(const char *sourceOrigin, const char *protocol, const char *host, bool allowSubdomains) {
    if (CefApi_Get() == nullptr)
        return false;
    CefString origin(sourceOrigin), scheme(protocol), domain(host);
    return CefApi_Get()->cef_add_cross_origin_whitelist_entry(origin.Get(), scheme.Get(), domain.Get(),
                                                              allowSubdomains ? 1 : 0) != 0;
}

std::string FrameUrl(cef_frame_t *frame) {
    return frame != nullptr ? CefString_TakeUserFree(frame->get_url(frame)) : std::string();
}

bool IsTrustedUrl(const std::string &url) {
    return !url.empty() && (SkinApp_IsContentUrl(url.c_str()) || SkinApp_IsDevServerUrl(url.c_str()));
}

} // namespace

bool CefRequestRouter_Register(Dictionary *cefConfig) {
    if (cefConfig != nullptr) {
        uint32_t type = DictionaryType_Unknown;
        Dictionary *rules = nullptr;
        // The rules may come as a dictionary or as a list, and each kind has its own getter, so
        // the type is asked first. An item of another type stays in the dictionary.
        if (Dictionary_GetTypeByKey(cefConfig, kResponseHeadersKey, &type) &&
            (type == DictionaryType_Dictionary || type == DictionaryType_List) &&
            (type == DictionaryType_List ? Dictionary_GetListByKey(cefConfig, kResponseHeadersKey, &rules)
                                         : Dictionary_GetDictionaryByKey(cefConfig, kResponseHeadersKey, &rules))) {
            RegexHeaderFilter_SetWhitelistAdder(AddWhitelistEntry);
            RegexHeaderFilter_Load(rules);
            Dictionary_RemoveKey(cefConfig, kResponseHeadersKey);
        }
    }
    // The registered check comes after the rules, so a later call that carries the item still has
    // it loaded and removed.
    RouterState &state = State();
    std::lock_guard guard(state.lock);
    if (state.router != nullptr)
        return true;
    RequestRouter *router = new RequestRouter();
    // The content origin's own scheme, where the platform gives it one, is routed the same way.
    const std::string content = SkinPlatform_ContentScheme();
    const bool ownScheme = content != "http" && content != "https";
    if (!RegisterScheme(router, "http") || !RegisterScheme(router, "https") ||
        (ownScheme && !RegisterScheme(router, content.c_str()))) {
        LOG_ERROR("Unable to register the request handler factory");
        // An earlier scheme may have been accepted before a later one failed. Clearing the
        // factories undoes such a half registration, and as the state still holds null, a later
        // call can try again.
        CefApi_Get()->cef_clear_scheme_handler_factories();
        router->Release();
        return false;
    }
    state.router = router;
    return true;
}

bool CefRequestRouter_Unregister() {
    RouterState &state = State();
    std::lock_guard guard(state.lock);
    if (state.router == nullptr)
        return true;
    // The engine drops its factories before our own reference goes, and the null afterwards lets a
    // later register start over.
    CefApi_Get()->cef_clear_scheme_handler_factories();
    state.router->Release();
    state.router = nullptr;
    return true;
}

bool CefRequestRouter_IsFrameTrusted(cef_frame_t *frame) {
    return IsTrustedUrl(FrameUrl(frame));
}

cef_resource_handler_t *CefRequestRouter_CreateHandler(cef_browser_t *browser, cef_frame_t *frame, const char *,
                                                       cef_request_t *request) {
    CHECK_POINTER(request);
    const std::string url = CefString_TakeUserFree(request->get_url(request));
    if (frame == nullptr)
        return nullptr;
    bool scriptCall = false;
    if (SkinApp_IsContentUrl(url.c_str())) {
        // Content URLs split on the path: one beginning with /instances/ is a script call, another
        // one is a file of the skin.
        if (!URL_GetPath(url.c_str(), false).starts_with(kInstancesPath))
            return CefSkinResource_Create(url.c_str(), request);
        scriptCall = true;
    } else {
        const std::string host(URL_GetHost(url.c_str(), true));
        scriptCall = Str_EqualNoCase(host.c_str(), CEF_INTEROP_HOST);
    }
    // The page in the frame decides, not the URL asked for: a script call from another page gets
    // null and is left to the engine.
    if (scriptCall)
        return CefRequestRouter_IsFrameTrusted(frame) ? CefInteropHandler_Create(url.c_str(), request) : nullptr;

    // A sub-frame's request goes on to the loader only if the frame around it shows a page of the
    // content origin or the development server. Only the direct parent is looked at, and a main
    // frame skips this test.
    if (!frame->is_main(frame)) {
        CefHeld<cef_frame_t> parent(frame->get_parent(frame));
        if (!IsTrustedUrl(FrameUrl(parent.get())))
            return nullptr;
    }
    return ResourceLoader_Create(request, browser, frame);
}
