// The client of one skin window's CEF browser: navigation filter, request headers, render-process ends, the content
// fit of fixed windows, developer shortcuts and the page of a failed load.
#include "browser/cef/clienthandler.h"

#include "core/base64.h"
#include "core/check.h"
#include "core/dictionary.h"
#include "core/log.h"
#include "core/platform-process.h"
#include "core/str.h"
#include "core/strformat.h"
#include "core/strw.h"
#include "crypto/authenticate.h"
#include "net/url.h"
#include "skin/l10n.h"
#include "workflow/workflowapp.h"

#include <algorithm>

namespace {

constexpr const char *kExternalUrlsPath = "cef.externalUrls";
constexpr const char *kAcceptLanguagePlaceholder = "zz";
constexpr const char *MSG_BEFORE_URL_LOAD = "WebBrowser - BeforeUrlLoad - %s";
constexpr const char *MSG_OPEN_EXTERNAL = "WebBrowser - Open external browser - %s";
constexpr const char *MSG_PRE_KEY_EVENT = "OnPreKeyEvent: %x - %x - %x";
constexpr const char *kErrorPage =
    "<html><head><title>Page failed to load</title></head><body bgcolor=\"white\"><h3>Page failed to load.</h3>"
    "<p>URL: <a href=\"%!s\">%!s</a><br/>Error: %!s (%d)</p></body></html>";
constexpr const char *kErrorPagePrefix = "data:text/html;base64,";
constexpr int kVerboseNavigationLevel = 30;
constexpr uint32_t kEventFlagIsRepeat = 1u << 13;
constexpr char16_t kInspectCharacter = 3; // Ctrl+Shift+C
constexpr char16_t kToggleCharacter = 9;  // Ctrl+Shift+I
constexpr size_t kTitleUnits = 101;
constexpr size_t kTitleBytes = 100;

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

bool ClientHandler_IsExternalUrl(const char *url) {
    Dictionary *config = WorkflowApp_GetConfig();
    Dictionary *patterns = nullptr;
    const char *host = nullptr;
    if (url == nullptr || config == nullptr || !Dictionary_GetListByPath(config, kExternalUrlsPath, &patterns) ||
        std::string_view(url).find("://") == std::string_view::npos || !URL_SkipToHost(url, &host) || host == nullptr)
        return false;
    // User information before the host is no part of what the patterns describe.
    const std::string_view rest(host);
    const size_t at = rest.find('@');
    if (at != std::string_view::npos && at < rest.find_first_of("/?#"))
        host += at + 1;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(patterns, &item); more;
         more = Dictionary_GetNextItem(patterns, item, &item)) {
        const char *pattern = nullptr;
        if (Dictionary_GetItemString(patterns, item, &pattern) && Str_MatchWildcardNoCase(host, pattern))
            return true;
    }
    return false;
}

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

std::string ClientHandler_AcceptLanguageFor(const std::string &current) {
    if (!current.empty() && current != kAcceptLanguagePlaceholder)
        return {};
    const std::string language = L10n_GetLanguage();
    return language + "-" + L10n_GetCountry() + "," + language + ";q=0.9";
}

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

void ClientHandler_FitContent(const ContentFitLimits &limits, int32_t contentWidth, int32_t contentHeight,
                              int32_t *width, int32_t *height) {
    CHECK_POINTER(width);
    CHECK_POINTER(height);
    auto fit = [](int32_t content, int32_t monitor, int32_t minimum, int32_t maximum) {
        const int32_t limit = maximum > 0 ? std::min(monitor, maximum) : monitor;
        const int32_t floor = std::min(minimum, limit);
        return std::max(floor, std::min(content, limit));
    };
    *width = fit(contentWidth, limits.monitorWidth, limits.minWidth, limits.maxWidth);
    *height = fit(contentHeight, limits.monitorHeight, limits.minHeight, limits.maxHeight);
}

int ClientHandler_ShortcutAction(const cef_key_event_t &event) {
    if (Authenticate_Enabled() || event.type != KEYEVENT_RAWKEYDOWN || (event.modifiers & kEventFlagIsRepeat) != 0 ||
        (event.modifiers & EVENTFLAG_SHIFT_DOWN) == 0 ||
        (event.modifiers & (EVENTFLAG_CONTROL_DOWN | EVENTFLAG_COMMAND_DOWN)) == 0)
        return 0;
    if (event.unmodified_character == kInspectCharacter)
        return 1;
    if (event.unmodified_character == kToggleCharacter)
        return 2;
    LOG_DEBUG(MSG_PRE_KEY_EVENT, static_cast<unsigned>(event.character),
              static_cast<unsigned>(event.unmodified_character), static_cast<unsigned>(event.native_key_code));
    return 0;
}

std::string ClientHandler_ErrorPageUrl(const std::string &failedUrl, const std::string &errorText, int errorCode) {
    const std::u16string url = HtmlText(failedUrl), text = HtmlText(errorText);
    const std::string page = Str_Format(kErrorPage, url.c_str(), url.c_str(), text.c_str(), errorCode);
    return kErrorPagePrefix + Base64_Encode(std::string_view(page));
}

std::string CefDevTools_Title(const char *title, const std::string &windowTitle) {
    std::string text;
    if (title != nullptr) {
        std::u16string units = StrW_ToWide(title);
        if (units.size() > kTitleUnits)
            units.resize(kTitleUnits);
        text = StrW_ToUtf8(units);
    } else if (!windowTitle.empty()) {
        text = L10n_Localize(windowTitle.c_str());
    }
    if (text.size() > kTitleBytes) {
        // The cut never splits a character: it steps back over continuation bytes.
        size_t cut = kTitleBytes;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.resize(cut);
        text += "...";
    }
    return text + " - DevTools";
}
