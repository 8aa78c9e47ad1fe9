// SkinWindow: the record with its configuration and defaults, opening and creating the native window, the heartbeat
// state machine with the load timeout, the window class with its identity value, the script instances' event sink
// and the destruction order.
#include "skin/skinwindow.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/core.h"
#include "core/dictionary.h"
#include "core/image.h"
#include "core/interop.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/output.h"
#include "core/platform.h"
#include "core/str.h"
#include "crypto/crc.h"
#include "skin/l10n.h"
#include "skin/skinapp.h"
#include "skin/skinapp_internal.h"
#include "skin/skinfile.h"
#include "skin/skinwindow_internal.h"
#include "skin/skinwindowdlg.h"
#include "skin/ui/nativeui.h"
#include "skin/webbrowser.h"

namespace {

// The native window carries its record's pointer under this property, set by CreateFromConfig once
// the window exists.
constexpr const char *kPropertyName = "SkinWindowHandle";
// Navigate looks up this property on the frame to find the browser's own child window, and falls
// back to the frame when it is absent.
constexpr const char *kBrowserWindowProperty = "WebBrowserWnd";
// Written into a new window's configuration by WriteDefaults. The sizes are logical units,
// converted to pixels at creation; the timeout is in seconds, as SkinWindow_Now counts.
constexpr int32_t kDefaultMinWidth = 600, kDefaultMinHeight = 400, kDefaultLoadTimeout = 30;
// A script callback that holds the calling thread this long or longer gets a debug line from
// SkinWindow_DispatchInteropCallback.
constexpr double kStallSeconds = 1.0;
// How much of a page's script dialog text the log line keeps.
constexpr size_t kScriptDialogLogChars = 200;
// The script dialogs of one frame origin that are logged and told to the skin one by one in a period; those beyond
// are only counted, and summed in one line once the period is over.
constexpr uint32_t kScriptDialogsPerPeriod = 10;
constexpr double kScriptDialogPeriodSeconds = 10.0;
// Origins that get a count of their own. Once the table holds this many, new origins share the
// entry with the empty name, so a window keeps at most 65 entries.
constexpr size_t kScriptDialogOrigins = 64;
constexpr size_t kCallbackIdSize = 36;
// Exit code of a run in which a window never loaded or lost its page for good (as for any start that failed
// without a code of its own).
constexpr int32_t kPageFailureExitCode = 1;

// The period of the dialog counts: kScriptDialogPeriodSeconds, or in a test build XJQ_TEST_DIALOG_PERIOD seconds when
// set (a test that counts a frame's dialogs cannot tell where a period of the real clock ends on a busy machine).
double ScriptDialogPeriodSeconds() {
#if defined(XJQ_TEST_DIALOG_PERIOD_HOOK)
    // Read once, at the first call; a later change of the environment has no effect in the same
    // process.
    static const double period = [] {
        const std::string text = Platform_GetEnvironmentVariable("XJQ_TEST_DIALOG_PERIOD");
        char *end = nullptr;
        const double seconds = text.empty() ? 0 : strtod(text.c_str(), &end);
        // The whole text has to be a positive number: "2.5" gives 2.5 seconds, while "5s", "0",
        // "-1" and an unset variable all fall back to 10.
        return seconds > 0 && end != nullptr && *end == '\0' ? seconds : kScriptDialogPeriodSeconds;
    }();
    return period;
#else
    return kScriptDialogPeriodSeconds;
#endif
}

// The count for one frame origin. A new map entry is all zero, and a count of 0 is what tells
// CountScriptDialog to start a period.
struct ScriptDialogPeriod {
    double start;
    uint32_t count;  // dialogs in the period
    uint32_t beyond; // of those, the ones past the limit
};

} // namespace

// Allocated at a window's first script dialog and freed by Destroy, so a window whose page opens
// none carries just a null pointer.
struct SkinWindowDialogCounts {
    std::map<std::string, ScriptDialogPeriod> byOrigin;
};

namespace {

// The window class shared by all SkinWindows of the process. An empty name means that none is
// registered; the identity value keeps its last setting even then.
struct ClassRecord {
    std::string name;
    uint32_t identity = 0;
};

// Built at first use, so it is ready whichever other static object is constructed first.
ClassRecord &WindowClass() {
    static ClassRecord record;
    return record;
}

// A key of the window configuration, else the application configuration's "windows." key.
bool WindowOrAppBool(Dictionary *config, const char *key) {
    // A value in the window's own configuration wins even when it is false; the application's key
    // counts when the window has none. For "useNotificationArea" that is
    // "windows.useNotificationArea".
    if (const std::optional<bool> value = SkinApp_DictBool(config, key))
        return *value;
    Dictionary *app = SkinApp_GetConfig();
    return app != nullptr && SkinApp_DictBool(app, (std::string("windows.") + key).c_str()).value_or(false);
}

// Runs at construction, before SkinWindow_Open merges the caller's configuration over it, so a key
// the caller leaves out keeps the value written here. The maximum sizes and the aspect ratio get
// no default and stay 0 from the cleared record.
void WriteDefaults(Dictionary *config) {
    Dictionary_SetStringByKey(config, "title", "Host");
    Dictionary_SetStringByKey(config, "url", "");
    Dictionary_SetStringByKey(config, "spriteSheet", "");
    Dictionary_SetInt64ByKey(config, "minWidth", kDefaultMinWidth);
    Dictionary_SetInt64ByKey(config, "minHeight", kDefaultMinHeight);
    Dictionary_SetInt64ByKey(config, "loadTimeout", kDefaultLoadTimeout);
    Dictionary *frame = nullptr;
    // The default is the dictionary form; a merged configuration may put a plain style name in its
    // place, and ReadGeometry reads both.
    Dictionary_EnsureDictionaryByKey(config, "windowFrame", nullptr, &frame);
    Dictionary_SetStringByKey(frame, "style", "Normal");
    Dictionary_SetBooleanByKey(frame, "resizable", false);
    Dictionary_SetBooleanByPath(config, "cef.webSecurity", true);
}

// The heartbeat's one way to change the window's life, with its trace line.
void SetState(SkinWindow *window, uint8_t state) {
    // Indexed by the state's value, so the order has to follow the SKINWINDOW_STATE_ constants,
    // and a new state needs its name here.
    static constexpr const char *kStateNames[] = {"Created", "Navigated", "Unembedding", "Closed"};
    if (state != window->state)
        LOG_DEBUG("Window state %s -> %s (%s)", kStateNames[window->state], kStateNames[state],
                  window->header.InstanceId);
    window->state = state;
}

// Expects a record that is already zeroed and names just the fields that start otherwise. Among
// the permissions canClose is not set and so starts false, until SkinWindow_SetCanClose or
// SkinWindow_RecoverFromPageFailure changes it.
void Initialise(SkinWindow *window) {
    window->config = Dictionary_Create();
    window->browser = WebBrowser_CreateBrowser();
    window->settings.canActivate = true;
    window->settings.canMove = window->settings.canShow = window->settings.canHide = true;
    window->settings.canMaximize = window->settings.canMinimize = window->settings.canRestore = true;
    window->frameNotification = true;
    window->native.frameCx = GetSystemMetrics(SM_CXFRAME);
    window->native.frameCy = GetSystemMetrics(SM_CYFRAME);
    window->spriteSheet = Image_Create();
    Class_TrackInstance(window);
    window->dialog = SkinWindowDialog_Construct();
    SkinWindowDialog_SetWindow(window->dialog, window);
    // The record may exist without a browser; SkinWindow_Open then makes no native window for it.
    if (window->browser != nullptr) {
        WebBrowser_SetPaintCallback(window->browser, window, SkinWindow_OnPaint);
        SkinWindowDialog_SetUseThread(window->dialog, WebBrowser_UsesDialogThread(window->browser) != 0);
    }
    // Comes before the defaults, so that keys are compared without regard to case from the first
    // one written.
    Dictionary_SetCaseSensitive(window->config, false);
    WriteDefaults(window->config);
}

// Decodes the sprite sheet named by the configuration; a failure is logged and the window goes on without one.
void LoadSpriteSheet(SkinWindow *window) {
    const std::optional<std::string> name = SkinApp_DictString(window->config, "spriteSheet");
    const std::string path = name ? SkinApp_ExpandString(name->c_str()) : std::string();
    // The default name is empty, so a window that configures no sprite sheet leaves here without a
    // log line.
    if (path.empty())
        return;
    SkinFile *file = SkinFile_Construct();
    if (!SkinFile_Open(file, path.c_str())) {
        LOG_DEBUG("Unable to %s sprite sheet (%s)", "open", path.c_str());
        SkinFile_Release(&file);
        return;
    }
    std::vector<uint8_t> bytes;
    char buffer[16384];
    int32_t count = 0;
    while (SkinFile_Read(file, buffer, sizeof buffer, &count))
        bytes.insert(bytes.end(), buffer, buffer + count);
    // The end of the file and a failed read look alike: a copy that stops short of the size failed.
    const bool copied = !bytes.empty() && bytes.size() == SkinFile_GetSize(file);
    SkinFile_Close(file);
    SkinFile_Release(&file);
    // An empty file counts as a failed copy too, so the image decoder is given at least one byte.
    if (!copied)
        LOG_DEBUG("Unable to %s sprite sheet (%s)", "copy", path.c_str());
    else if (!Image_LoadFromMemory(window->spriteSheet, bytes.data(), bytes.size()))
        LOG_DEBUG("Unable to %s sprite sheet (%s)", "read", path.c_str());
}

// Frame flags, limits and aspect ratio from the configuration.
uint32_t ReadGeometry(SkinWindow *window) {
    Dictionary *config = window->config;
    SkinWindowSettings &settings = window->settings;
    uint32_t flags = 0;
    Dictionary *frame = nullptr;
    // "windowFrame" is either a dictionary with "style" and "resizable" or just the name of a
    // style; an unnamed style is "Normal" in both forms. The separate "resizable" switch exists in
    // the dictionary form alone.
    if (Dictionary_GetDictionaryByKey(config, "windowFrame", &frame) && frame != nullptr) {
        flags = NativeUI_FrameStyleFromName(SkinApp_DictString(frame, "style").value_or("Normal").c_str());
        if (SkinApp_DictBool(frame, "resizable").value_or(false))
            flags |= NATIVEUI_FRAME_RESIZABLE;
    } else {
        flags = NativeUI_FrameStyleFromName(SkinApp_DictString(config, "windowFrame").value_or("Normal").c_str());
    }
    settings.customFrame = NativeUI_IsCustomFrame(flags);

    // A limit that is missing from the configuration keeps the value the record already has.
    settings.minWidth = SkinApp_DictInt32(config, "minWidth").value_or(settings.minWidth);
    settings.minHeight = SkinApp_DictInt32(config, "minHeight").value_or(settings.minHeight);
    settings.maxWidth = SkinApp_DictInt32(config, "maxWidth").value_or(settings.maxWidth);
    settings.maxHeight = SkinApp_DictInt32(config, "maxHeight").value_or(settings.maxHeight);
    // Anything below 2 becomes 1: a configured 0, -5 or 1 all end as 1, so a window never starts
    // from an empty or negative size.
    if (settings.minWidth < 2)
        settings.minWidth = 1;
    if (settings.minHeight < 2)
        settings.minHeight = 1;
    // A maximum of 0 or less is left as it is and not compared. A positive one may not undercut
    // the minimum: with a minimum of 600, a maximum of 500 is raised to 600. The minimum must
    // therefore be settled first.
    if (settings.maxWidth > 0 && settings.maxWidth < settings.minWidth)
        settings.maxWidth = settings.minWidth;
    if (settings.maxHeight > 0 && settings.maxHeight < settings.minHeight)
        settings.maxHeight = settings.minHeight;

    Dictionary *ratio = nullptr;
    std::optional<double> width, height;
    if (Dictionary_GetDictionaryByKey(config, "aspectRatio", &ratio) && ratio != nullptr) {
        width = SkinApp_DictNumber(ratio, "width");
        height = SkinApp_DictNumber(ratio, "height");
        // Both sides are needed, or the ratio stays as it was. The height counts as at least 1,
        // which rules out a division by zero: 16 by 9 gives about 1.78, and 4 by 0 gives 4.
        if (width && height)
            settings.aspectRatio = *width / std::max(*height, 1.0);
    } else if (const std::optional<double> value = SkinApp_DictNumber(config, "aspectRatio")) {
        // The short form: the configuration gives the quotient of width and height itself.
        settings.aspectRatio = *value;
    }
    return flags;
}

bool CreateFromConfig(SkinWindow *window) {
    // Localised first and expanded second, so macros inside a translated title are expanded as
    // well.
    const std::string title = SkinApp_ExpandString(
        L10n_Localize(SkinApp_DictString(window->config, "title").value_or("Host").c_str()).c_str());
    const uint32_t flags = ReadGeometry(window);
    // The minimum size, 600 by 400 by default, is also the size at which the window opens. No
    // window exists yet to take a scale from, hence the null handle in the conversion.
    int32_t width = window->settings.minWidth, height = window->settings.minHeight;
    NativeUI_ToPixels(HWND(), &width, &height);
    const std::string &className = WindowClass().name;
    // Happens when SkinWindow_RegisterClass has not run, has failed, or has been undone by
    // SkinWindow_UnregisterClass.
    if (className.empty()) {
        LOG_ERROR("Unable to create window (%s)", "no window class");
        return false;
    }
    if (!NativeUI_CreateWindow(&window->hwnd, window, title.c_str(), className.c_str(), flags, width, height,
                               window->settings.canActivate)) {
        LOG_ERROR("Unable to create window (%s)", title.c_str());
        return false;
    }
    SetPropA(window->hwnd, kPropertyName, window);
    // Has to follow the creation: without a native window SkinWindow_SetUseNotificationArea stores
    // false and adds no icon.
    if (WindowOrAppBool(window->config, "useNotificationArea"))
        SkinWindow_SetUseNotificationArea(window, true);
    window->settings.minimizeToNotificationArea = WindowOrAppBool(window->config, "minimizeToNotificationArea");
    // The browser need not be embedded when this returns. Navigate asks again at each tick in the
    // created state, and the load timeout ends a hidden window whose browser never gets there.
    WebBrowser_Embed(window->browser, window, window->config);
    SkinWindow_Center(window);
    if (SkinApp_DictBool(window->config, "visible").value_or(false))
        SkinWindow_Show(window);
    // From here on SkinWindow_Tick drives the window: its next step is to navigate once the
    // browser is embedded.
    SetState(window, SKINWINDOW_STATE_CREATED);
    return true;
}

// False once the load timeout has run out (logged, with its message box). The run has then failed: the process ends
// with 1 unless a code was stored already, and "LoadTimeout" {"loadTimeout"} tells the host why.
bool CheckLoadTimeout(SkinWindow *window) {
    // A missing, zero or negative timeout switches the check off, and so does a window that is
    // already visible. With the default of 30 and an opening at 100.0, the check still passes at
    // 130.0 and fails just after.
    const int32_t timeout = SkinApp_DictInt32(window->config, "loadTimeout").value_or(0);
    if (timeout < 1 || (window->hwnd && IsWindowVisible(window->hwnd)) ||
        !(SkinWindow_Now() - window->openTime > timeout))
        return true;
    LOG_ERROR("Timeout waiting for window to load");
    NativeUI_MessageBox(HWND(), "Host_WindowLoadTimeout", "Host", MB_ICONERROR);
    if (Core_GetExitCode() == 0)
        Core_SetExitCode(kPageFailureExitCode);
    // The notification goes out after the exit code is stored and before the caller unembeds the
    // browser, so an observer still finds the window with its page host. The dictionary is this
    // function's own reference and is released after the call.
    Dictionary *info = Dictionary_Create();
    Dictionary_SetInt64ByKey(info, "loadTimeout", timeout);
    SkinWindow_Notify(window, "LoadTimeout", info);
    Dictionary_Release(&info);
    return false;
}

// Loads the window's page, both for the first time from SkinWindow_Tick and again from
// SkinWindow_OnPageProcessEnded. Without an embedded browser it changes nothing, and the created
// state simply tries again at the next tick.
void Navigate(SkinWindow *window) {
    if (!WebBrowser_IsEmbedded(window->browser))
        return;
    const HWND child(reinterpret_cast<uintptr_t>(GetPropA(window->hwnd, kBrowserWindowProperty)));
    window->native.trackWindow = child ? child : window->hwnd;
    // The scale is applied before the page is asked for, so the page starts loading in a window
    // that already has it.
    SkinWindow_ApplyDpi(window, 0, false);
    const std::string url = SkinApp_BuildWindowUrl(window->header.InstanceId, window->config);
    WebBrowser_Navigate(window->browser, url.c_str());
    // Says that the page was asked for, not that it arrived; the arrival is the separate loaded
    // flag, set through SkinWindow_SetLoaded.
    SetState(window, SKINWINDOW_STATE_NAVIGATED);
}

// Writes the line that sums a period's dialogs beyond the limit, if there were any.
void SumScriptDialogs(const std::string &origin, const ScriptDialogPeriod &period) {
    if (period.beyond > 0)
        LOG_INFO("%u more script dialog(s) of %s refused in %.0f seconds, not logged one by one", period.beyond,
                 origin.empty() ? "an unknown frame" : origin.c_str(), ScriptDialogPeriodSeconds());
}

// Whether the frame's dialog is within its period's limit (logged and told one by one); the period rolls over here,
// with the sum of the one that ended.
bool CountScriptDialog(SkinWindow *window, const char *uri) {
    // Made at the first dialog; Destroy writes the open sums and frees it.
    if (window->dialogCounts == nullptr)
        window->dialogCounts = new SkinWindowDialogCounts();
    auto &byOrigin = window->dialogCounts->byOrigin;
    // "scheme://host[:port]"; a page that makes frames of ever new origins shares one count for those past the
    // table's size.
    std::string origin = uri;
    if (const size_t scheme = origin.find("://"); scheme != std::string::npos)
        origin.resize(std::min(origin.size(), origin.find_first_of("/?#", scheme + 3)));
    // An origin already in the table keeps its own count. A new one beyond the table's size is
    // counted under the empty name, together with frames that gave no address.
    if (byOrigin.size() >= kScriptDialogOrigins && byOrigin.count(origin) == 0)
        origin.clear();
    ScriptDialogPeriod &period = byOrigin[origin];
    const double now = SkinWindow_Now();
    // No timer ends a period: the next dialog of the same origin does, or Destroy. The sum of a
    // past period can therefore appear long after it ended.
    if (period.count == 0 || now - period.start >= ScriptDialogPeriodSeconds()) {
        // The sum has to be written before the record is reset, or the number of dialogs beyond
        // the limit would be lost.
        SumScriptDialogs(origin, period);
        period = ScriptDialogPeriod{now, 0, 0};
    }
    // Dialogs 1 to 10 pass. The 11th writes the single notice below, and later ones are just
    // counted: 25 dialogs in a period leave beyond at 15.
    if (++period.count <= kScriptDialogsPerPeriod)
        return true;
    if (period.beyond++ == 0)
        LOG_INFO("Script dialogs of %s beyond %u in %.0f seconds are counted, not logged",
                 origin.empty() ? "an unknown frame" : origin.c_str(), kScriptDialogsPerPeriod,
                 ScriptDialogPeriodSeconds());
    return false;
}

// Takes the record apart while its memory stays valid; SkinWindow_Delete frees that afterwards.
// The native window goes before the objects its messages may need, and the configuration goes
// last.
void Destroy(SkinWindow *window) {
    if (window->dialogCounts != nullptr) {
        for (const auto &[origin, period] : window->dialogCounts->byOrigin)
            SumScriptDialogs(origin, period);
        delete window->dialogCounts;
        window->dialogCounts = nullptr;
    }
    // The handle may outlive its window, hence the IsWindow test. DestroyWindow sends its closing
    // messages before it returns, so the dialog, browser and configuration must still exist here.
    if (window->hwnd && IsWindow(window->hwnd))
        DestroyWindow(window->hwnd);
    window->hwnd = HWND();
    // The record owns its icons and its menu; they are freed once the native window that may show
    // them is gone.
    if (window->settings.bigIcon)
        DestroyIcon(window->settings.bigIcon);
    if (window->settings.smallIcon)
        DestroyIcon(window->settings.smallIcon);
    if (window->settings.contextMenu)
        NativeUI_DestroyMenu(&window->settings.contextMenu);
    if (window->settings.notificationIcon)
        DestroyIcon(window->settings.notificationIcon);
    SkinWindow_FreeFrames(window);
    Image_Release(&window->spriteSheet);
    SkinWindowDialog_Destroy(&window->dialog);
    WebBrowser_ReleaseBrowser(&window->browser);
    // The counterpart of Class_TrackInstance in Initialise.
    Class_UntrackInstance(window);
    // WebBrowser_Embed was handed this very dictionary, so it is released after the browser.
    Dictionary_Release(&window->config);
}

// Given to Class_Construct as the record's delete function; it just adapts the untyped pointer to
// SkinWindow_Delete.
void DeleteFunction(void **object) {
    SkinWindow_Delete(reinterpret_cast<SkinWindow **>(object));
}

// The skin application's window table.
SkinWindow *OpsConstruct() {
    return SkinWindow_Construct();
}
// The table wants a result, while SkinWindow_Close reports none: the answer is true whether or not
// there was a native window to close.
bool OpsClose(SkinWindow *window) {
    SkinWindow_Close(window);
    return true;
}
std::string OpsInstanceId(SkinWindow *window) {
    return SkinWindow_GetInstanceId(window);
}
bool OpsUnregister() {
    return SkinWindow_UnregisterClass();
}

// Filled by position, so the entries have to stay in the order of the members of SkinAppWindowOps.
const SkinAppWindowOps kAppOps = {OpsConstruct,       SkinWindow_Open,    SkinWindow_Tick,          OpsClose,
                                  OpsInstanceId,      SkinWindow_Release, SkinWindow_RegisterClass, OpsUnregister,
                                  SkinWindow_Activate};

// SkinApp/OpenWindow {"skinWindow": id}: the host's startup window is shown.
bool OnOpenWindow(void *, const char *, const char *, const char *, Dictionary *info) {
    // A notification without a usable id, or with the id of no living SkinWindow, is passed over
    // without an error; the answer is true in each case.
    const char *id = nullptr;
    if (info == nullptr || !Dictionary_GetStringByKey(info, "skinWindow", &id) || id == nullptr)
        return true;
    if (SkinWindow *window = SkinWindow_FromId(id))
        SkinWindow_Show(window);
    return true;
}

} // namespace

// ---- Shared helpers ----

SkinWindow *SkinWindow_Checked(void *window) {
    // Tests for null and for the class id before the cast, so a pointer to an object of another
    // class does not pass as a window. SkinWindow_InteropRoute relies on this for its untyped
    // owner.
    CHECK_POINTER(window);
    CHECK_TAG(window, SKINWINDOW_CLASS_ID, Class_GetClassId(window));
    return static_cast<SkinWindow *>(window);
}

// Seconds since the system started, not a time of day: changing the clock does not disturb
// timeouts, and just the difference of two readings means anything.
double SkinWindow_Now() {
    return static_cast<double>(GetTickCount64()) / 1000.0;
}

void SkinWindow_Notify(SkinWindow *window, const char *notification, Dictionary *info) {
    // These two take the delayed route with a delay of 0, and the others are fired directly.
    // Either way the caller keeps its own reference to the dictionary and releases it.
    const bool queued = strcmp(notification, "Move") == 0 || strcmp(notification, "Size") == 0;
    if (queued)
        NotificationCenter_FireAfterDelay("SkinWindow", notification, window->header.InstanceId, 0, info);
    else
        NotificationCenter_Fire("SkinWindow", notification, window->header.InstanceId, info);
}

void SkinWindow_NotifyFrame(SkinWindow *window, const char *notification, const char *keyA, int32_t a, const char *keyB,
                            int32_t b) {
    // The dictionary carries the frameNotification flag, by which an observer can tell a change
    // made by script (false) from one made at the frame (true). A null key leaves its number out.
    Dictionary *info = Dictionary_Create();
    Dictionary_SetBooleanByKey(info, "frameNotification", window->frameNotification);
    if (keyA != nullptr)
        Dictionary_SetInt64ByKey(info, keyA, a);
    if (keyB != nullptr)
        Dictionary_SetInt64ByKey(info, keyB, b);
    SkinWindow_Notify(window, notification, info);
    Dictionary_Release(&info);
}

// Marks what follows as a change made by script. It is a plain flag, not a count, and each call
// needs its SkinWindow_EndScriptChange.
void SkinWindow_BeginScriptChange(SkinWindow *window) {
    window->frameNotification = false;
}

void SkinWindow_EndScriptChange(SkinWindow *window) {
    // The end is posted, not set at once, so messages the change has already queued are still
    // handled with the flag false. Without a window, or when posting fails, no message would ever
    // restore the flag, so it is restored here.
    if (!window->hwnd || !PostMessageW(window->hwnd, SKINWINDOW_MSG_SCRIPTDONE, 0, 0))
        window->frameNotification = true;
}

// ---- Life cycle ----

bool SkinWindow_Init() {
    SkinApp_SetWindowOps(&kAppOps);
    SkinWindow_RegisterScriptClass(true);
    NotificationCenter_AddObserver("SkinApp", "OpenWindow", nullptr, OnOpenWindow);
    return true;
}

bool SkinWindow_Uninit() {
    NotificationCenter_RemoveObserver("SkinApp", "OpenWindow", nullptr, OnOpenWindow);
    // The table is withdrawn only if it is still this one; another that was installed since stays
    // in place.
    if (SkinApp_WindowOps() == &kAppOps)
        SkinApp_SetWindowOps(nullptr);
    SkinWindow_RegisterScriptClass(false);
    return true;
}

const SkinAppWindowOps *SkinWindow_GetAppOps() {
    return &kAppOps;
}

SkinWindow *SkinWindow_Construct() {
    auto *window = static_cast<SkinWindow *>(Class_Alloc(sizeof(SkinWindow)));
    // Must come before Class_Construct, whose header it would otherwise wipe. The code relies on
    // these zeros, for instance for the null hwnd and dialogCounts and for a pageEnds of 0.
    memset(static_cast<void *>(window), 0, sizeof(SkinWindow));
    Class_Construct(window, SKINWINDOW_CLASS_ID, DeleteFunction);
    Initialise(window);
    return window;
}

bool SkinWindow_Open(SkinWindow *window, Dictionary *config) {
    SkinWindow_Checked(window);
    // The load timeout counts from here, so the time spent on the sprite sheet and on creating the
    // window is part of it.
    window->openTime = SkinWindow_Now();
    // The caller's values replace the defaults key by key; a null configuration opens the window
    // with the defaults alone.
    if (config != nullptr)
        Dictionary_Merge(window->config, Dictionary_Unwrap(config), DictionaryMerge_Overwrite);
    LoadSpriteSheet(window);
    // Without a browser the opening still succeeds, but with no native window: hwnd stays null,
    // which the accessors have to cope with.
    if (window->browser == nullptr)
        return true;
    return CreateFromConfig(window);
}

// One step of the window's life per call. True means that the window goes on; false comes solely
// from the closed state, once no message of the window is being handled any more.
bool SkinWindow_Tick(SkinWindow *window) {
    SkinWindow_Checked(window);
    switch (window->state) {
    case SKINWINDOW_STATE_CREATED:
        // Navigation may move the state on within this call; the timeout is checked after it in
        // either case.
        Navigate(window);
        if (!CheckLoadTimeout(window))
            SkinWindow_Unembed(window);
        break;
    case SKINWINDOW_STATE_NAVIGATED:
        // Once navigated, just the main window is held to the timeout, and only until its page has
        // loaded. The order of the tests matters: CheckLoadTimeout logs, shows a message box and
        // stores an exit code, so it must come last.
        if (!window->loaded && SkinApp_IsMainWindow(window->header.InstanceId) && !CheckLoadTimeout(window))
            SkinWindow_Unembed(window);
        break;
    case SKINWINDOW_STATE_UNEMBEDDING:
        // The browser lets go in its own time; the window is closed at the first tick that finds
        // it no longer embedded.
        if (!WebBrowser_IsEmbedded(window->browser))
            SetState(window, SKINWINDOW_STATE_CLOSED);
        break;
    case SKINWINDOW_STATE_CLOSED:
        // Still inside one of its own messages (a heartbeat reached through a nested pump): ended at a later tick.
        return window->native.procDepth > 0;
    default:
        LOG_ERROR("Unknown state in SkinWindow (%d)", window->state);
        break;
    }
    return true;
}

// Asks for the close and returns; the window itself ends later, through its messages and ticks.
// The request counts as a change made by script.
void SkinWindow_Close(SkinWindow *window) {
    SkinWindow_Checked(window);
    SkinWindow_BeginScriptChange(window);
    if (window->hwnd)
        NativeUI_PostClose(window->hwnd);
    SkinWindow_EndScriptChange(window);
}

void SkinWindow_Unembed(SkinWindow *window) {
    SkinWindow_Checked(window);
    // A closed window must not fall back to an earlier state. One that is still unembedding may
    // pass and ask the browser again.
    if (window->state > SKINWINDOW_STATE_UNEMBEDDING)
        return;
    if (window->browser != nullptr) {
        // Set before the browser is asked, so that SkinWindow_IsClosing already answers true for
        // anything the page does during the call.
        SetState(window, SKINWINDOW_STATE_UNEMBEDDING);
        // True leaves the rest to SkinWindow_Tick, which waits for the browser. False means there
        // is nothing to wait for, and the window is closed at once.
        if (WebBrowser_Unembed(window->browser))
            return;
    }
    SetState(window, SKINWINDOW_STATE_CLOSED);
}

// Dismantles and frees the record and clears the caller's variable. Holders of a reference use
// SkinWindow_Release instead, which also accepts a variable that is already null.
void SkinWindow_Delete(SkinWindow **window) {
    CHECK_POINTER(window);
    SkinWindow *record = SkinWindow_Checked(*window);
    Destroy(record);
    Class_Free(record);
    *window = nullptr;
}

SkinWindow *SkinWindow_AddRef(SkinWindow *window) {
    return static_cast<SkinWindow *>(Class_AddRef(SkinWindow_Checked(window)));
}

void SkinWindow_Release(SkinWindow **window) {
    CHECK_POINTER(window);
    if (*window == nullptr)
        return;
    SkinWindow_Checked(*window);
    Class_Release(reinterpret_cast<void **>(window));
}

void SkinWindow_ScriptRelease(SkinWindow **window) {
    SkinWindow_Release(window);
}

// ---- Window class ----

uint32_t SkinWindow_IdentityOf(const char *identity) {
    // Upper case first, so "abc" and "ABC" give the same value. The checksum's bytes are then
    // reversed: 0x11223344 becomes 0x44332211. Whoever compares identities has to go through this
    // same function.
    CHECK_POINTER(identity);
    const std::string upper = Str_ToUpperCopy(identity);
    return __builtin_bswap32(CRC_Compute(0, upper.data(), upper.size()));
}

bool SkinWindow_RegisterClass(const char *identity) {
    CHECK_POINTER(identity);
    ClassRecord &record = WindowClass();
    // There is a single record, so an earlier class is unregistered before its name is overwritten
    // and lost.
    if (!record.name.empty())
        SkinWindow_UnregisterClass();
    record.identity = SkinWindow_IdentityOf(identity);
    // A fresh unique name at each registration, so it cannot clash with a class left from before.
    // The identity value, not the name, is what stays the same for the same identity text.
    record.name = Str_NewUuid(false) + SKINWINDOW_CLASS_SUFFIX;
    if (NativeUI_RegisterWindowClass(record.name.c_str(), SkinWindow_WndProc))
        return true;
    LOG_ERROR("Unable to register window class (%s)", record.name.c_str());
    // An empty name makes CreateFromConfig refuse with "no window class" instead of trying a class
    // that does not exist.
    record.name.clear();
    return false;
}

bool SkinWindow_UnregisterClass() {
    ClassRecord &record = WindowClass();
    if (record.name.empty())
        return false;
    const bool done = NativeUI_UnregisterWindowClass(record.name.c_str());
    // Forgotten even when Windows refuses to unregister the class; the result still reports that
    // refusal.
    record.name.clear();
    return done;
}

// A reference to the shared record, not a copy: its text changes with the next registration and is
// empty after unregistering.
const std::string &SkinWindow_GetClassName() {
    return WindowClass().name;
}

uint32_t SkinWindow_GetIdentityValue() {
    return WindowClass().identity;
}

bool SkinWindow_Activate(SkinWindow *window) {
    SkinWindow_Checked(window);
    if (!window->hwnd)
        return false;
    // The window itself is asked first whether it is hidden, and is then restored through its own
    // system command; a merely minimised one is shown directly. SendMessageW returns after the
    // message is handled, so the window is back before it is brought to the front.
    if (SendMessageW(window->hwnd, SKINWINDOW_MSG_ISHIDDEN, 0, 0) != 0)
        SendMessageW(window->hwnd, WM_SYSCOMMAND, SC_RESTORE, 0);
    else if (IsIconic(window->hwnd))
        ShowWindow(window->hwnd, SW_SHOWNORMAL);
    return NativeUI_ForceForeground(window->hwnd);
}

// ---- Accessors ----

SkinWindow *SkinWindow_FromId(const char *id) {
    CHECK_POINTER(id);
    void *object = Class_ConvertFromInstanceId(id);
    // An instance id may name an object of any class, so the class id decides; another kind of
    // object gives null, like an unknown id.
    if (object == nullptr || Class_GetClassId(object) != SKINWINDOW_CLASS_ID)
        return nullptr;
    return static_cast<SkinWindow *>(object);
}

const char *SkinWindow_GetInstanceId(SkinWindow *window) {
    return SkinWindow_Checked(window)->header.InstanceId;
}

HWND SkinWindow_GetHwnd(SkinWindow *window) {
    return SkinWindow_Checked(window)->hwnd;
}

HWND SkinWindow_GetEmbedParent(SkinWindow *window) {
    return SkinWindow_Checked(window)->hwnd;
}

// The window's own dictionary, not a copy: changes show in later reads, and it is gone once the
// window is destroyed.
Dictionary *SkinWindow_GetConfig(SkinWindow *window) {
    return SkinWindow_Checked(window)->config;
}

std::string SkinWindow_GetConfigString(SkinWindow *window, const char *path, const char *defaultValue) {
    CHECK_POINTER(path);
    return SkinApp_DictString(SkinWindow_Checked(window)->config, path)
        .value_or(defaultValue != nullptr ? defaultValue : "");
}

const char *SkinWindow_GetPopupFrame(SkinWindow *window) {
    // Any value other than exactly "resizable" gives "Normal", even "Resizable". Both results are
    // constants that the caller need not free.
    return SkinWindow_GetConfigString(window, "popupFrame", "") == "resizable" ? "resizable" : "Normal";
}

bool SkinWindow_GetClientSize(SkinWindow *window, int32_t *width, int32_t *height) {
    SkinWindow_Checked(window);
    CHECK_POINTER(width);
    CHECK_POINTER(height);
    // Measured in pixels and then converted to logical units, the same units as the configured
    // sizes.
    if (!NativeUI_GetClientSize(window->hwnd, width, height))
        return false;
    return NativeUI_ToLogicalUnits(window->hwnd, width, height);
}

bool SkinWindow_GetDefaultIcon(SkinWindow *window, HICON *icon) {
    return NativeUI_LoadAppIcon(SkinWindow_Checked(window)->hwnd, icon);
}

// The icon stays the record's, and Destroy frees it, so the caller must not. False, with a null
// icon, when none was set.
bool SkinWindow_GetCustomIcon(SkinWindow *window, HICON *icon) {
    CHECK_POINTER(icon);
    *icon = SkinWindow_Checked(window)->settings.smallIcon;
    return (bool)*icon;
}

int32_t SkinWindow_GetLeft(SkinWindow *window) {
    return NativeUI_GetWindowLeft(SkinWindow_Checked(window)->hwnd);
}

int32_t SkinWindow_GetTop(SkinWindow *window) {
    return NativeUI_GetWindowTop(SkinWindow_Checked(window)->hwnd);
}

bool SkinWindow_IsResizable(SkinWindow *window) {
    return NativeUI_IsResizable(SkinWindow_Checked(window)->hwnd);
}

int32_t SkinWindow_GetMinWidth(SkinWindow *window) {
    return SkinWindow_Checked(window)->settings.minWidth;
}
int32_t SkinWindow_GetMinHeight(SkinWindow *window) {
    return SkinWindow_Checked(window)->settings.minHeight;
}
int32_t SkinWindow_GetMaxWidth(SkinWindow *window) {
    return SkinWindow_Checked(window)->settings.maxWidth;
}
int32_t SkinWindow_GetMaxHeight(SkinWindow *window) {
    return SkinWindow_Checked(window)->settings.maxHeight;
}
double SkinWindow_GetAspectRatio(SkinWindow *window) {
    return SkinWindow_Checked(window)->settings.aspectRatio;
}
uint8_t SkinWindow_GetState(SkinWindow *window) {
    return SkinWindow_Checked(window)->state;
}
bool SkinWindow_GetFrameNotification(SkinWindow *window) {
    return SkinWindow_Checked(window)->frameNotification;
}

bool SkinWindow_SetSize(SkinWindow *window, int32_t width, int32_t height) {
    SkinWindow_Checked(window);
    // A negative size is refused before anything is marked as a change; 0 is passed on.
    if (width < 0 || height < 0)
        return false;
    SkinWindow_BeginScriptChange(window);
    SkinWindow_SetClientSize(window, width, height);
    SkinWindow_EndScriptChange(window);
    return true;
}

bool SkinWindow_SetTitle(SkinWindow *window, const char *title) {
    SkinWindow_Checked(window);
    CHECK_POINTER(title);
    // Treated like the title at creation: localised, then expanded. Just the native window gets
    // the text; the "title" in the configuration stays as it was.
    const std::string text = SkinApp_ExpandString(L10n_Localize(title).c_str());
    return window->hwnd && NativeUI_SetWindowText(window->hwnd, text.c_str());
}

bool SkinWindow_Show(SkinWindow *window) {
    SkinWindow_Checked(window);
    if (!window->hwnd)
        return false;
    SkinWindow_BeginScriptChange(window);
    // ShowWindow tells whether the window was visible before, not whether it succeeded, so its
    // result is not used. Once visible, the window is no longer subject to the load timeout.
    ShowWindow(window->hwnd, SW_SHOW);
    SkinWindow_EndScriptChange(window);
    return true;
}

// A page that has loaded ends the main window's load timeout in SkinWindow_Tick.
// SkinWindow_OnPageProcessEnded takes the flag back.
void SkinWindow_SetLoaded(SkinWindow *window, bool loaded) {
    SkinWindow_Checked(window)->loaded = loaded;
}
// The page's say over closing; SkinWindow_RecoverFromPageFailure lifts it when the page can no
// longer answer.
void SkinWindow_SetCanClose(SkinWindow *window, bool canClose) {
    SkinWindow_Checked(window)->settings.canClose = canClose;
}
// This permission and the five below start out true, set by Initialise.
void SkinWindow_SetCanMove(SkinWindow *window, bool canMove) {
    SkinWindow_Checked(window)->settings.canMove = canMove;
}
void SkinWindow_SetCanShow(SkinWindow *window, bool canShow) {
    SkinWindow_Checked(window)->settings.canShow = canShow;
}
void SkinWindow_SetCanHide(SkinWindow *window, bool canHide) {
    SkinWindow_Checked(window)->settings.canHide = canHide;
}
void SkinWindow_SetCanMaximize(SkinWindow *window, bool canMaximize) {
    SkinWindow_Checked(window)->settings.canMaximize = canMaximize;
}
void SkinWindow_SetCanMinimize(SkinWindow *window, bool canMinimize) {
    SkinWindow_Checked(window)->settings.canMinimize = canMinimize;
}
void SkinWindow_SetCanRestore(SkinWindow *window, bool canRestore) {
    SkinWindow_Checked(window)->settings.canRestore = canRestore;
}

bool SkinWindow_SetUseNotificationArea(SkinWindow *window, bool use) {
    SkinWindow_Checked(window);
    if (use == window->settings.useNotificationArea || !window->hwnd) {
        // Without a native window there is nowhere to put an icon, so the flag is stored as false;
        // a later call with a window then still counts as a change and adds it.
        window->settings.useNotificationArea = use && window->hwnd;
        return true;
    }
    window->settings.useNotificationArea = use;
    if (!use)
        return NativeUI_RemoveNotifyIcon(window->hwnd, SKINWINDOW_NOTIFYICON_ID);
    // The first icon present wins: the one set for the notification area, then the window's small
    // icon, then the application's default.
    HICON icon = window->settings.notificationIcon ? window->settings.notificationIcon : window->settings.smallIcon;
    if (!icon)
        SkinWindow_GetDefaultIcon(window, &icon);
    return NativeUI_AddNotifyIcon(window->hwnd, SKINWINDOW_NOTIFYICON_ID, icon, SKINWINDOW_MSG_NOTIFYICON);
}

// ---- Script instances ----

bool SkinWindow_ReleaseInstances(SkinWindow *window) {
    return Interop_RemoveOwnerInstances(SkinWindow_Checked(window));
}

bool SkinWindow_OnScriptDialog(SkinWindow *window, const char *kind, const char *message, const char *uri) {
    SkinWindow_Checked(window);
    CHECK_POINTER(kind);
    CHECK_POINTER(message);
    CHECK_POINTER(uri);
    // True lets the page go: solely for "beforeunload" while the window is closing. It is worked
    // out before the counting, so the answer does not depend on how many dialogs came before.
    const bool leave = strcmp(kind, "beforeunload") == 0 && SkinWindow_IsClosing(window);
    if (!CountScriptDialog(window, uri))
        return leave;
    // The page's own text: one line in the log, however it was broken, cut where a character begins.
    const std::string_view text(message);
    // At most 200 bytes. A byte of the form 10xxxxxx continues a UTF-8 character, so the cut moves
    // back to where that character begins: one that occupies bytes 199 to 201 moves it from 200 to
    // 199. A shorter text is kept whole.
    size_t cut = std::min(text.size(), kScriptDialogLogChars);
    while (cut > 0 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    std::string shown = Output_Masked(text.substr(0, cut));
    // Line breaks and other control characters become spaces. The cast matters where char is
    // signed: without it the bytes of non-English letters would be negative and would be blanked
    // as well.
    for (char &c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    LOG_INFO(leave ? "Script dialog of the page answered \"leave\", its window closing (%s) (%s): %s"
                   : "Script dialog of the page refused (%s) (%s): %s",
             kind, Output_Url(uri).c_str(), shown.c_str());
    // Observers get the message in full; the cut and the blanks are for the log line alone.
    Dictionary *info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "kind", kind);
    Dictionary_SetStringByKey(info, "message", message);
    Dictionary_SetStringByKey(info, "uri", uri);
    SkinWindow_Notify(window, "ScriptDialog", info);
    Dictionary_Release(&info);
    return leave;
}

bool SkinWindow_IsClosing(SkinWindow *window) {
    SkinWindow_Checked(window);
    // Two signs of one thing: the native side has begun to close, or the heartbeat has already
    // reached the unembedding state.
    return window->native.closing || window->state >= SKINWINDOW_STATE_UNEMBEDDING;
}

bool SkinWindow_RecoverFromPageFailure(SkinWindow *window) {
    SkinWindow_Checked(window);
    // With no page left to agree to a close or to draw its own frame, the window gets a standard
    // frame and may be closed.
    window->settings.canClose = true;
    if (window->hwnd)
        NativeUI_SetFrameStyle(window->hwnd, NATIVEUI_FRAME_NORMAL);
    Interop_RemoveOwnerInstances(window);
    return true;
}

void SkinWindow_OnPageProcessEnded(SkinWindow *window, const char *reason, bool pageStarted) {
    SkinWindow_Checked(window);
    CHECK_POINTER(reason);
    // Stops at 255 instead of wrapping to 0, so a later end can never pass for the first one
    // again.
    if (window->pageEnds < UINT8_MAX)
        ++window->pageEnds;
    // The page is gone with its process: its veto and its objects go with it, and it has to say again that it loaded.
    SkinWindow_RecoverFromPageFailure(window);
    window->loaded = false;
    window->pageUnresponsive = false;
    // A window that is closing, or whose page was already given up, is not loaded again and does
    // not change the exit code; the end is just logged.
    if (SkinWindow_IsClosing(window) || window->pageLost) {
        LOG_WARNING("The web process of the page ended (%s) while its window closes (%s)", reason,
                    window->header.InstanceId);
        return;
    }
    // One second chance, and only for a page that had started. A first end after a start loads the
    // page again; a second end, or a first one before the start, ends the run below.
    if (pageStarted && window->pageEnds == 1) {
        LOG_ERROR("The web process of the page ended (%s): the page is loaded again (%s)", reason,
                  window->header.InstanceId);
        Navigate(window);
        return;
    }
    const std::string why = std::string("the web engine's process ended ") +
                            (pageStarted ? "a second time" : "before the window's page had loaded") + " (" + reason +
                            ")";
    LOG_ERROR("The run ends unfinished, its windows closing: %s (%s)", why.c_str(), window->header.InstanceId);
    // Set before the notification and the closing, so that a further report during either takes
    // the early way out above.
    window->pageLost = true;
    // A code stored earlier is kept. This comes before the notification, whose "exitCode"
    // therefore carries the final value.
    if (Core_GetExitCode() == 0)
        Core_SetExitCode(kPageFailureExitCode);
    Dictionary *info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "reason", why.c_str());
    Dictionary_SetInt64ByKey(info, "exitCode", Core_GetExitCode());
    SkinWindow_Notify(window, "PageFailure", info);
    Dictionary_Release(&info);
    // Comes last, after the host has been told the reason; it closes all windows, not just this
    // one.
    SkinApp_CloseAllWindowsForGood();
}

void SkinWindow_OnPageResponsive(SkinWindow *window, bool responsive, const char *uri) {
    SkinWindow_Checked(window);
    CHECK_POINTER(uri);
    // A repeated report of the same condition stops here, so each change is logged once.
    if (window->pageUnresponsive == !responsive)
        return;
    window->pageUnresponsive = !responsive;
    if (responsive)
        LOG_INFO("The page answers again (%s) (%s)", Output_Url(uri).c_str(), window->header.InstanceId);
    else
        LOG_WARNING("The page does not answer: its web process is busy or stopped (%s) (%s)",
                    Output_Url(uri).c_str(), window->header.InstanceId);
    // A page that hangs cannot answer a close already under way, so the close is posted again, now
    // with pageUnresponsive set. It is posted, not sent, so it is handled after this call returns.
    if (!responsive && SkinWindow_IsClosing(window) && window->hwnd)
        PostMessageW(window->hwnd, WM_CLOSE, 0, 0);
}

bool SkinWindow_DispatchInteropCallback(SkinWindow *window, const char *instanceId, const char *json) {
    SkinWindow_Checked(window);
    CHECK_POINTER(instanceId);
    CHECK_POINTER(json);
    char id[kCallbackIdSize];
    Str_CopyView(id, instanceId, sizeof id);
    const double start = SkinWindow_Now();
    const bool result = WebBrowser_DispatchInteropCallback(window->browser, id, json);
    // Measured after the callback returns, so the line tells of a stall that is over; exactly one
    // second already counts.
    if (SkinWindow_Now() - start >= kStallSeconds)
        LOG_DEBUG("One of the javascript callbacks is stalling the ui thread (%s) (%s)", id, json);
    return result;
}

// The form in which the interop layer reaches a window: an untyped owner, checked here, and no
// result, so that of the dispatch is dropped.
void SkinWindow_InteropRoute(void *owner, const char *instanceId, const char *json) {
    SkinWindow_DispatchInteropCallback(SkinWindow_Checked(owner), instanceId, json);
}
