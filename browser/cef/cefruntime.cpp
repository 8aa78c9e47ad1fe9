// The engine's run-time library: the loader that resolves every call or none, and the string helpers.
#include "browser/cef/cefruntime.h"

#include "core/log.h"
#include "core/platform-error.h"
#include "core/platform-library.h"

#include <mutex>

namespace {

// Keeps the one table of engine calls that the rest of the back end goes through. Loading fills a
// local table and publishes it only when every required entry was found, so CefApi_Get gives
// either a usable table or null. The string helpers use that table without testing it, so real
// text may be converted only after a successful load.
std::mutex gLoadLock;
CefApi gApi;
bool gLoaded = false;

} // namespace

bool CefApi_Load(const char *path) {
    std::lock_guard<std::mutex> lock(gLoadLock);
    if (gLoaded || path == nullptr)
        return false;
    // Loading again after a success is refused above, but a failed load leaves no state behind and
    // may be retried.
    PlatformModule library = Platform_LoadLibrary(path, false);
    if (library == nullptr) {
        // The loader says what it refused: a file that is no library, one of another machine, a symbol it lacks, a
        // library it needs that is missing.
        const uint32_t error = Platform_GetLastError();
        const std::string reason = Platform_GetLastLibraryError();
        LOG_ERROR("Unable to load the web runtime %s (error %u: %s)", path, error,
                  !reason.empty()                      ? reason.c_str()
                  : error == PlatformError_BadExeFormat ? "not a library of this machine's word size"
                                                        : "missing, or a library it needs is missing");
        return false;
    }
    // Filled locally so that a library lacking an entry never shows up in gApi.
    CefApi api{};
    bool complete = true;
// Once one name is missing the rest are skipped, so the log names just the first.
#define CEF_API_RESOLVE(name)                                                                                          \
    if (complete) {                                                                                                    \
        api.name = reinterpret_cast<decltype(api.name)>(Platform_GetProcAddress(library, #name));                      \
        if (api.name == nullptr) {                                                                                     \
            LOG_ERROR("The web runtime %s lacks the function %s (symbol not found)", path, #name);                     \
            complete = false;                                                                                          \
        }                                                                                                              \
    }
    // The optional entries resolved after these may stay null without failing the load, so their
    // users must test them before a call.
    CEF_API_FUNCTIONS(CEF_API_RESOLVE)
#undef CEF_API_RESOLVE
#define CEF_API_RESOLVE_OPTIONAL(name)                                                                                 \
    api.name = reinterpret_cast<decltype(api.name)>(Platform_GetProcAddress(library, #name));
    CEF_API_OPTIONAL_FUNCTIONS(CEF_API_RESOLVE_OPTIONAL)
#undef CEF_API_RESOLVE_OPTIONAL
    if (!complete) {
        // The pointers already resolved die with the library, which is fine as the local table is
        // dropped too.
        Platform_FreeLibrary(library);
        return false;
    }
    // The table is copied before the flag is set, since the flag is what makes CefApi_Get hand it
    // out.
    gApi = api;
    gLoaded = true;
    return true;
}

const CefApi *CefApi_Get() {
    return gLoaded ? &gApi : nullptr;
}

// A pointer obtained earlier from CefApi_Get still points at the table, but its entries are now
// null.
void CefApi_ResetForTesting() {
    std::lock_guard<std::mutex> lock(gLoadLock);
    gLoaded = false;
    gApi = CefApi{};
}

void CefString::Set(std::string_view text) {
    // Frees the previous text first, so one object can be set repeatedly.
    Clear();
    CefApi_Get()->cef_string_utf8_to_utf16(text.data(), text.size(), &value_);
}

void CefString::Clear() {
    // A string that was never filled makes no library call, so it can be dropped with no runtime
    // loaded.
    if (value_.str != nullptr || value_.dtor != nullptr)
        CefApi_Get()->cef_string_utf16_clear(&value_);
    value_ = cef_string_t{};
}

void CefString_Assign(cef_string_t *field, std::string_view text) {
    // The text allocated here belongs to the record that holds the field, not to this program's
    // CefString.
    CefApi_Get()->cef_string_utf8_to_utf16(text.data(), text.size(), field);
}

std::string CefString_ToUtf8(const cef_string_t *value) {
    if (value == nullptr || value->str == nullptr || value->length == 0)
        return {};
    cef_string_utf8_t utf8{};
    const CefApi *api = CefApi_Get();
    api->cef_string_utf16_to_utf8(value->str, value->length, &utf8);
    // Copied out before the clear below frees the converted buffer.
    std::string text(utf8.str != nullptr ? utf8.str : "", utf8.length);
    api->cef_string_utf8_clear(&utf8);
    return text;
}

std::string CefString_TakeUserFree(cef_string_userfree_t value) {
    if (value == nullptr)
        return {};
    // An empty but non-null string converts to nothing and must still be freed.
    std::string text = CefString_ToUtf8(value);
    CefApi_Get()->cef_string_userfree_utf16_free(value);
    return text;
}
