// The script class XJQ.SkinWindow: a page's calls on the window that owns it, selected by the CRC-32 of the method
// name, and the answers of its native dialogs delivered to the page's callbacks.
#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <string_view>

#include "core/check.h"
#include "core/dictionary.h"
#include "core/interop.h"
#include "core/json.h"
#include "core/log.h"
#include "core/notification.h"
#include "core/str.h"
#include "core/strw.h"
#include "net/coreclasses_internal.h"
#include "skin/skininterop.h"
#include "skin/skinwindow_internal.h"
#include "skin/skinwindowdlg.h"
#include "skin/ui/nativeui.h"

namespace {

// The method hashes are the CRC-32 of the names, worked out while compiling.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    // Each entry is the effect of one byte after eight shifts with the reflected polynomial. Entry
    // 128 shifts down to 1 in seven steps, and the eighth gives 0xEDB88320 itself.
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; bit++)
            value = (value & 1) != 0 ? 0xEDB88320u ^ (value >> 1) : value >> 1;
        table[i] = value;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// The register starts with all bits set and is inverted at the end, as standard CRC-32 requires.
// The hash depends on case, so a method name must be spelled exactly as the page uses it.
constexpr uint32_t MethodHash(std::string_view name) {
    uint32_t crc = 0xFFFFFFFFu;
    for (char c : name)
        crc = kCrcTable[(crc ^ static_cast<uint8_t>(c)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}
// Class ids are hashes of the same kind, made from the structure names; a mismatch stops the
// build.
static_assert(MethodHash("SkinWindowStruct") == SKINWINDOW_CLASS_ID);
static_assert(MethodHash("SkinWindowDialogStruct") == SKINWINDOWDIALOG_CLASS_ID);
static_assert(MethodHash("openWindow") == 0x4dcd3071);
// 0xCBF43926 is the well-known check value of CRC-32 for these nine digits, so a slip in the table
// or the loop shows at compile time.
static_assert(MethodHash("123456789") == 0xCBF43926);

constexpr const char *kSender = "SkinWindow";

// The cast relies on SkinWindow_Invoke, which hands a checked window to the dispatcher as the
// context.
SkinWindow *Self(const ScriptCall &call) {
    return static_cast<SkinWindow *>(call.context);
}

// ---- Readers of several parameters ----

bool TwoInts(const ScriptCall &call, const char *a, const char *b, int32_t *x, int32_t *y) {
    // Stops at the first parameter that cannot be read, so the outputs count only when the result
    // is true.
    return call.Int32(a, x) && call.Int32(b, y);
}

bool Rectangle(const ScriptCall &call, int32_t *x, int32_t *y, int32_t *width, int32_t *height) {
    return TwoInts(call, "x", "y", x, y) && TwoInts(call, "width", "height", width, height);
}

// ---- Window-state commands ----

template <void (*Act)(SkinWindow *)> bool StateCommand(const ScriptCall &call) {
    SkinWindow *window = Self(call);
    SkinWindow_BeginScriptChange(window);
    if (window->hwnd)
        Act(window);
    SkinWindow_EndScriptChange(window);
    return call.Return(true);
}

void ActShow(SkinWindow *window) {
    ShowWindow(window->hwnd, SW_SHOW);
}
void ActHide(SkinWindow *window) {
    ShowWindow(window->hwnd, SW_HIDE);
}
// Maximize, minimize and restore are sent as system commands, so they meet the same can-flags and
// notifications as the window's own buttons. Calling ShowWindow here would bypass
// SkinWindow_OnSysCommand.
void ActMaximize(SkinWindow *window) {
    SendMessageW(window->hwnd, WM_SYSCOMMAND, SC_MAXIMIZE, 0);
}
void ActMinimize(SkinWindow *window) {
    SendMessageW(window->hwnd, WM_SYSCOMMAND, SC_MINIMIZE, 0);
}
void ActRestore(SkinWindow *window) {
    SendMessageW(window->hwnd, WM_SYSCOMMAND, SC_RESTORE, 0);
}

bool Close(const ScriptCall &call) {
    SkinWindow_Close(Self(call));
    return call.Return(true);
}

bool SetOrigin(const ScriptCall &call) {
    int32_t x = 0, y = 0;
    // The methods of this class read their parameters first and return false, without an answer
    // and with the window untouched, if one cannot be read.
    if (!TwoInts(call, "x", "y", &x, &y))
        return false;
    SkinWindow *window = Self(call);
    SkinWindow_BeginScriptChange(window);
    // The flags make Windows ignore the zero size and the empty insert-after handle, so only the
    // position changes and the window is not activated.
    if (window->hwnd)
        SetWindowPos(window->hwnd, HWND(), x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    SkinWindow_EndScriptChange(window);
    return call.Return(true);
}

bool SetSize(const ScriptCall &call) {
    int32_t width = 0, height = 0;
    return TwoInts(call, "width", "height", &width, &height) &&
           call.Return(SkinWindow_SetSize(Self(call), width, height));
}

// ---- Geometry and frame ----

bool SetMinSize(const ScriptCall &call) {
    int32_t width = 0, height = 0;
    if (!TwoInts(call, "width", "height", &width, &height))
        return false;
    SkinWindow *window = Self(call);
    // Negative sizes are stored as 0.
    window->settings.minWidth = std::max(width, 0);
    window->settings.minHeight = std::max(height, 0);
    return call.Return(true);
}

bool SetMaxSize(const ScriptCall &call) {
    int32_t width = 0, height = 0;
    if (!TwoInts(call, "width", "height", &width, &height))
        return false;
    SkinWindow *window = Self(call);
    // The maximum is raised to the minimum in force at this moment: with a minimum width of 400,
    // asking for 300 stores 400. A page should therefore set the minimum first.
    window->settings.maxWidth = std::max(width, window->settings.minWidth);
    window->settings.maxHeight = std::max(height, window->settings.minHeight);
    return call.Return(true);
}

// Serves both getWidth and getHeight; the sizes start at 0, so that is the answer if nothing is
// filled in.
bool ClientSize(const ScriptCall &call, bool width) {
    int32_t w = 0, h = 0;
    SkinWindow_GetClientSize(Self(call), &w, &h);
    return call.ReturnInt(width ? w : h);
}

bool ScreenSize(const ScriptCall &call, bool width) {
    MonitorInfo info{};
    // Without monitor information the page gets 0 instead of a failed call.
    if (!NativeUI_GetMonitorInfo(Self(call)->hwnd, &info))
        return call.ReturnInt(0);
    return call.ReturnInt(width ? info.boundsWidth : info.boundsHeight);
}

bool GetScreenInfo(const ScriptCall &call) {
    // The dictionary belongs to the response and is filled in place. If the monitor cannot be
    // read, the page gets it empty.
    Dictionary *result = call.ReturnDictionary();
    MonitorInfo info{};
    if (result != nullptr && NativeUI_GetMonitorInfo(Self(call)->hwnd, &info))
        NativeUI_MonitorInfoToDictionary(&info, result);
    return result != nullptr;
}

bool SetWindowFrame(const ScriptCall &call) {
    const char *name = nullptr;
    if (!call.Text("windowFrame", &name))
        return false;
    SkinWindow *window = Self(call);
    const uint32_t flags = NativeUI_FrameStyleFromName(name);
    // Stored before the frame is recalculated below, since the WM_NCCALCSIZE handler reads it, and
    // stored even if there is no native window yet.
    window->settings.customFrame = NativeUI_IsCustomFrame(flags);
    if (window->hwnd) {
        NativeUI_SetFrameStyle(window->hwnd, flags);
        NativeUI_SetResizable(window->hwnd, (flags & NATIVEUI_FRAME_RESIZABLE) != 0);
        // SWP_FRAMECHANGED makes Windows send WM_NCCALCSIZE, which applies the new frame; the
        // other flags leave position, size and order as they are.
        SetWindowPos(window->hwnd, HWND(), 0, 0, 0, 0,
                     SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER);
    }
    return call.Return(true);
}

bool GetWindowFrame(const ScriptCall &call) {
    const HWND hwnd = Self(call)->hwnd;
    // The resizable bit is taken out before the lookup, so the name is the same whether or not the
    // window can be resized; getWindowResizable answers that separately.
    return call.ReturnText(NativeUI_FrameStyleName(NativeUI_GetFrameStyle(hwnd) & ~NATIVEUI_FRAME_RESIZABLE));
}

bool SetWindowResizable(const ScriptCall &call) {
    bool resizable = false;
    // With no native window the answer is false, as there is nothing to change.
    return call.Flag("windowResizable", &resizable) &&
           call.Return(Self(call)->hwnd && NativeUI_SetResizable(Self(call)->hwnd, resizable));
}

bool GetPopupFrame(const ScriptCall &call) {
    return call.ReturnText(SkinWindow_GetPopupFrame(Self(call)));
}

// ---- Can-flags ----

template <bool SkinWindowSettings::*Field> bool GetFlag(const ScriptCall &call) {
    return call.Return(Self(call)->settings.*Field);
}
// The extra key argument keeps this from being a table entry itself; the SETFLAG macro wraps it in
// a function that is.
template <bool SkinWindowSettings::*Field> bool SetFlag(const ScriptCall &call, const char *key) {
    bool value = false;
    if (!call.Flag(key, &value))
        return false;
    Self(call)->settings.*Field = value;
    return call.Return(true);
}

bool SetCanActivate(const ScriptCall &call) {
    if (!SetFlag<&SkinWindowSettings::canActivate>(call, "canActivate"))
        return false;
    // The setting is stored even without a native window; with one, the window follows it at once.
    // SetFlag has already answered the call, so a plain true is returned here.
    if (Self(call)->hwnd)
        NativeUI_SetCanActivate(Self(call)->hwnd, Self(call)->settings.canActivate);
    return true;
}

// ---- State, title and configuration ----

bool IsMinimized(const ScriptCall &call) {
    SkinWindow *window = Self(call);
    // A window hidden in the notification area counts as minimized for the page, although Windows
    // does not see it as an icon.
    return call.Return(window->native.hidden || (window->hwnd && IsIconic(window->hwnd)));
}

bool SetTitle(const ScriptCall &call) {
    const char *title = nullptr;
    if (!call.Text("title", &title))
        return false;
    SkinWindow *window = Self(call);
    if (window->hwnd)
        NativeUI_SetWindowText(window->hwnd, StrW_HtmlDecode(title).c_str());
    return call.Return(true);
}

bool GetConfig(const ScriptCall &call) {
    const char *key = nullptr, *defaultValue = nullptr;
    // The default value is a required parameter, so a page that has none to offer must still pass
    // one.
    if (!call.Text("key", &key) || !call.Text("defaultValue", &defaultValue))
        return false;
    const std::string value = SkinWindow_GetConfigString(Self(call), key, defaultValue);
    return call.ReturnText(StrW_DecodeNumericEntities(value.c_str()));
}

bool Loaded(const ScriptCall &call) {
    SkinWindow_SetLoaded(Self(call), true);
    return call.Return(true);
}

// ---- Notification area, icons and taskbar ----

template <bool (*Setter)(SkinWindow *, int32_t, int32_t, int32_t, int32_t)> bool IconMethod(const ScriptCall &call) {
    int32_t x = 0, y = 0, width = 0, height = 0;
    return Rectangle(call, &x, &y, &width, &height) && call.Return(Setter(Self(call), x, y, width, height));
}

bool SetUseNotificationArea(const ScriptCall &call) {
    bool use = false;
    return call.Flag("useNotificationArea", &use) && call.Return(SkinWindow_SetUseNotificationArea(Self(call), use));
}

bool Notify(const ScriptCall &call) {
    int32_t type = 0;
    const char *caption = nullptr, *message = nullptr;
    // This is the overload with type, caption and message, not the one with a named notification
    // that SendMessage uses.
    return call.Int32("type", &type) && call.Text("caption", &caption) && call.Text("message", &message) &&
           call.Return(SkinWindow_Notify(Self(call), type, caption, message));
}

bool SetTaskbarProgress(const ScriptCall &call) {
    int32_t value = 0;
    return call.Int32("value", &value) && call.Return(SkinWindow_SetTaskbarProgress(Self(call), value));
}

// ---- Menus, cursor, messages, images ----

bool SetContextMenu(const ScriptCall &call) {
    const char *text = nullptr;
    if (!call.Text("menu", &text))
        return false;
    SkinWindow *window = Self(call);
    // The old menu is destroyed before the new text is parsed, so a text that does not parse
    // answers false and does not bring the old menu back.
    if (window->settings.contextMenu)
        NativeUI_DestroyMenu(&window->settings.contextMenu);
    Dictionary *parsed = Dictionary_Create();
    Json json;
    Json_Init(&json, parsed, true);
    bool result = false;
    if (!Json_ParseBuffer(&json, text, static_cast<int64_t>(strlen(text)))) {
        LOG_DEBUG("Unable to parse json %s", "context_menu");
    } else {
        result = NativeUI_CreatePopupMenu(window->hwnd, parsed, &window->settings.contextMenu);
    }
    // Released on both paths; the menu has been built from the dictionary by now.
    Dictionary_Release(&parsed);
    return call.Return(result);
}

bool SetContextMenuSelect(const ScriptCall &call) {
    int32_t id = 0;
    bool select = false;
    if (!call.Int32("id", &id) || !call.Flag("select", &select))
        return false;
    SkinWindow *window = Self(call);
    // Without a menu the answer is false and no item is looked up.
    return call.Return(window->settings.contextMenu &&
                       NativeUI_CheckMenuItem(window->settings.contextMenu, static_cast<uint32_t>(id), select));
}

bool SetCursor(const ScriptCall &call) {
    const char *name = nullptr;
    if (!call.Text("cursor", &name))
        return false;
    SkinWindow *window = Self(call);
    if (window->hwnd && IsWindowVisible(window->hwnd)) {
        // The flag is up only during this call: it lets WM_SETCURSOR get past the shortcut in the
        // window procedure that would otherwise answer for an unchanged hit test. It must be
        // lowered again, or the default handling would go on replacing the cursor.
        window->native.settingCursor = true;
        NativeUI_SetCursor(window->hwnd, NativeUI_CursorFromName(name));
        window->native.settingCursor = false;
    }
    return call.Return(true);
}

bool SendMessage(const ScriptCall &call) {
    const char *message = nullptr;
    if (!call.Text("message", &message))
        return false;
    // The dictionary lives only for the notification: it is created here, passed to the listeners
    // of "Message" and released.
    Dictionary *info = Dictionary_Create();
    Dictionary_SetStringByKey(info, "message", message);
    SkinWindow_Notify(Self(call), "Message", info);
    Dictionary_Release(&info);
    return call.Return(true);
}

bool SaveImage(const ScriptCall &call) {
    const char *path = nullptr;
    return call.Text("path", &path) && call.Return(SkinWindow_SaveImage(Self(call), path));
}

// ---- Dialogs: the page's callback hears the one response ----

// The page callbacks waiting for one kind of response of one window, in the order they asked. Responses of a kind
// come in the order of the requests, so each one answers the oldest waiting callback (and only that one).
struct ResponseObserver {
    // Both strings are the observer's own copies, because they are needed again when the last
    // response arrives, to unregister it and to rebuild its key in the map.
    std::string windowId;
    std::string notification;
    std::deque<InteropCallback *> callbacks;
};

// Keyed by window id, a slash and the notification name. An entry exists only while callbacks
// wait, and the observer it points to is deleted by SkinWindow_OnResponseNotification.
std::map<std::string, ResponseObserver *> &Observers() {
    static std::map<std::string, ResponseObserver *> observers;
    return observers;
}

// Fits the notification center's signature to the function below; the sender is dropped, as the
// observer is registered for one sender only.
bool OnResponse(void *user, const char *, const char *notification, const char *target, Dictionary *info) {
    return SkinWindow_OnResponseNotification(user, notification, target, info);
}

// Must run before the dialog is opened, so that the response finds a callback waiting.
void Observe(SkinWindow *window, const char *notification, const char *callbackId) {
    const std::string key = std::string(window->header.InstanceId) + "/" + notification;
    // A reference to the slot in the map: a missing key gives a null slot, and the assignment
    // below fills it in place. Further requests find it filled and only join the queue, so one
    // response is never delivered twice.
    ResponseObserver *&observer = Observers()[key];
    if (observer == nullptr) {
        observer = new ResponseObserver{window->header.InstanceId, notification, {}};
        NotificationCenter_AddInstanceObserver(kSender, notification, observer->windowId.c_str(), observer, OnResponse);
    }
    observer->callbacks.push_back(Interop_AddCallback(callbackId, window, Interop_QueueCallback));
}

bool MessageBoxMethod(const ScriptCall &call) {
    const char *text = nullptr, *caption = nullptr, *callbackId = nullptr;
    int32_t type = 0;
    // Everything is read before Observe, because a callback queued for a dialog that never opens
    // would take the response meant for the next request.
    if (!call.Text("text", &text) || !call.Text("caption", &caption) || !call.Int32("type", &type) ||
        !call.Text("callbackId", &callbackId))
        return false;
    SkinWindow *window = Self(call);
    Observe(window, "MessageBoxResponse", callbackId);
    SkinWindowDialog_MessageBox(window->dialog, text, caption, type);
    return call.Return(true);
}

bool BrowseForFile(const ScriptCall &call) {
    const char *text = nullptr, *desc = nullptr, *ext = nullptr, *startPath = nullptr, *startFile = nullptr,
               *callbackId = nullptr;
    if (!call.Text("text", &text) || !call.Text("fileTypeDesc", &desc) || !call.Text("fileTypeExt", &ext) ||
        !call.Text("startPath", &startPath) || !call.Text("startFile", &startFile) ||
        !call.Text("callbackId", &callbackId))
        return false;
    SkinWindow *window = Self(call);
    // Each kind of dialog has its own notification name and so its own queue; a folder response
    // cannot reach a callback that waits for a file.
    Observe(window, "BrowseForFileResponse", callbackId);
    SkinWindowDialog_BrowseForFile(window->dialog, text, desc, ext, startPath, startFile);
    return call.Return(true);
}

bool BrowseForFolder(const ScriptCall &call) {
    const char *text = nullptr, *startPath = nullptr, *callbackId = nullptr;
    if (!call.Text("text", &text) || !call.Text("startPath", &startPath) || !call.Text("callbackId", &callbackId))
        return false;
    SkinWindow *window = Self(call);
    Observe(window, "BrowseForFolderResponse", callbackId);
    SkinWindowDialog_BrowseForFolder(window->dialog, text, startPath);
    return call.Return(true);
}

// ---- The table ----

template <bool SkinWindowSettings::*Field> constexpr ScriptMethodEntry FlagPair(const char *name) {
    return {name, MethodHash(name), GetFlag<Field>};
}

// The hash is taken from the same literal as the name, so the two cannot drift apart.
constexpr ScriptMethodEntry Entry(const char *name, ScriptMethod run) {
    return {name, MethodHash(name), run};
}

// The field's name doubles as the parameter name the page must send: SETFLAG(canClose) reads
// "canClose". Renaming a field in the settings therefore changes what pages have to pass.
#define SETFLAG(field) [](const ScriptCall &c) { return SetFlag<&SkinWindowSettings::field>(c, #field); }
// The expression is written in terms of c, the lambda's parameter, so that name must stay. Having
// no capture, the lambda converts to a plain function pointer.
#define INTGETTER(expr) [](const ScriptCall &c) { return c.ReturnInt(expr); }

// The order here is free, as the list is sorted afterwards. For beginMove and beginSize the page
// gets true whatever the window function returns.
constexpr auto kMethodList = std::to_array<ScriptMethodEntry>({
    Entry("show", StateCommand<ActShow>),
    Entry("hide", StateCommand<ActHide>),
    Entry("maximize", StateCommand<ActMaximize>),
    Entry("minimize", StateCommand<ActMinimize>),
    Entry("restore", StateCommand<ActRestore>),
    Entry("close", Close),
    Entry("setOrigin", SetOrigin),
    Entry("setSize", SetSize),
    Entry("center", [](const ScriptCall &c) { return c.Return(SkinWindow_Center(Self(c))); }),
    Entry("beginMove", [](const ScriptCall &c) { return c.Return(SkinWindow_BeginMove(Self(c)) || true); }),
    Entry("beginSize", [](const ScriptCall &c) { return c.Return(SkinWindow_BeginSize(Self(c)) || true); }),
    Entry("setMinSize", SetMinSize),
    Entry("setMaxSize", SetMaxSize),
    Entry("getMinWidth", INTGETTER(Self(c)->settings.minWidth)),
    Entry("getMinHeight", INTGETTER(Self(c)->settings.minHeight)),
    Entry("getMaxWidth", INTGETTER(Self(c)->settings.maxWidth)),
    Entry("getMaxHeight", INTGETTER(Self(c)->settings.maxHeight)),
    Entry("getWidth", [](const ScriptCall &c) { return ClientSize(c, true); }),
    Entry("getHeight", [](const ScriptCall &c) { return ClientSize(c, false); }),
    Entry("getX", INTGETTER(SkinWindow_GetLeft(Self(c)))),
    Entry("getY", INTGETTER(SkinWindow_GetTop(Self(c)))),
    Entry("getScreenWidth", [](const ScriptCall &c) { return ScreenSize(c, true); }),
    Entry("getScreenHeight", [](const ScriptCall &c) { return ScreenSize(c, false); }),
    Entry("getScreenInfo", GetScreenInfo),
    Entry("setWindowFrame", SetWindowFrame),
    Entry("getWindowFrame", GetWindowFrame),
    Entry("setWindowResizable", SetWindowResizable),
    Entry("getWindowResizable", [](const ScriptCall &c) { return c.Return(SkinWindow_IsResizable(Self(c))); }),
    Entry("getPopupFrame", GetPopupFrame),
    FlagPair<&SkinWindowSettings::canActivate>("getCanActivate"),
    Entry("setCanActivate", SetCanActivate),
    FlagPair<&SkinWindowSettings::canClose>("getCanClose"),
    Entry("setCanClose", SETFLAG(canClose)),
    FlagPair<&SkinWindowSettings::canMove>("getCanMove"),
    Entry("setCanMove", SETFLAG(canMove)),
    FlagPair<&SkinWindowSettings::canShow>("getCanShow"),
    Entry("setCanShow", SETFLAG(canShow)),
    FlagPair<&SkinWindowSettings::canHide>("getCanHide"),
    Entry("setCanHide", SETFLAG(canHide)),
    FlagPair<&SkinWindowSettings::canMaximize>("getCanMaximize"),
    Entry("setCanMaximize", SETFLAG(canMaximize)),
    FlagPair<&SkinWindowSettings::canMinimize>("getCanMinimize"),
    Entry("setCanMinimize", SETFLAG(canMinimize)),
    FlagPair<&SkinWindowSettings::canRestore>("getCanRestore"),
    Entry("setCanRestore", SETFLAG(canRestore)),
    Entry("isActivated", [](const ScriptCall &c) { return c.Return(Self(c)->native.activated); }),
    Entry("isMaximized", [](const ScriptCall &c) { return c.Return(Self(c)->hwnd && IsZoomed(Self(c)->hwnd)); }),
    Entry("isMinimized", IsMinimized),
    Entry("isVisible", [](const ScriptCall &c) { return c.Return(Self(c)->hwnd && IsWindowVisible(Self(c)->hwnd)); }),
    Entry("getTitle", [](const ScriptCall &c) { return c.ReturnText(NativeUI_GetWindowText(Self(c)->hwnd)); }),
    Entry("setTitle", SetTitle),
    Entry("getConfig", GetConfig),
    Entry("loaded", Loaded),
    FlagPair<&SkinWindowSettings::useNotificationArea>("getUseNotificationArea"),
    Entry("setUseNotificationArea", SetUseNotificationArea),
    FlagPair<&SkinWindowSettings::minimizeToNotificationArea>("getMinimizeToNotificationArea"),
    Entry("setMinimizeToNotificationArea", SETFLAG(minimizeToNotificationArea)),
    Entry("setNotificationAreaIcon", IconMethod<SkinWindow_SetNotificationAreaIcon>),
    Entry("notify", Notify),
    Entry("setBigIcon", IconMethod<SkinWindow_SetBigIcon>),
    Entry("setSmallIcon", IconMethod<SkinWindow_SetSmallIcon>),
    Entry("setTaskbarOverlay", IconMethod<SkinWindow_SetTaskbarOverlay>),
    Entry("setTaskbarProgress", SetTaskbarProgress),
    Entry("setContextMenu", SetContextMenu),
    Entry("setContextMenuSelect", SetContextMenuSelect),
    Entry("setCursor", SetCursor),
    Entry("sendMessage", SendMessage),
    Entry("saveImage", SaveImage),
    Entry("messageBox", MessageBoxMethod),
    Entry("browseForFile", BrowseForFile),
    Entry("browseForFolder", BrowseForFolder),
});
#undef SETFLAG
#undef INTGETTER

// Has to be changed together with the table, so an entry lost or added by accident stops the
// build.
static_assert(kMethodList.size() == 71);

// Works on a copy and runs at compile time; sorting brings equal hashes next to each other, which
// HashesDistinct depends on.
constexpr auto SortedByHash(std::array<ScriptMethodEntry, kMethodList.size()> list) {
    std::sort(list.begin(), list.end(),
              [](const ScriptMethodEntry &a, const ScriptMethodEntry &b) { return a.hash < b.hash; });
    return list;
}
constexpr auto kMethods = SortedByHash(kMethodList);

constexpr bool HashesDistinct() {
    // Comparing neighbours is enough because the list is sorted. Starting at 1 keeps the index i -
    // 1 in range.
    for (size_t i = 1; i < kMethods.size(); i++)
        if (kMethods[i - 1].hash == kMethods[i].hash)
            return false;
    return true;
}
// Methods are told apart by hash, so two names with the same one would make a method unreachable;
// such a name is rejected by the build.
static_assert(HashesDistinct());

// The table points into kMethods, which lasts for the whole run.
const ScriptClassTable kSkinWindowClass = {"XJQ.SkinWindow", "SkinWindow", kMethods.data(), kMethods.size()};

// Gives back the reference taken in CreateSkinWindow.
bool ReleaseWindow(void **context) {
    SkinWindow_ScriptRelease(reinterpret_cast<SkinWindow **>(context));
    return true;
}

// The instance a page gets is the window that owns the page, with a reference of its own.
bool CreateSkinWindow(const char *, char *instanceId, int32_t instanceIdSize, void *owner, InteropExecuteFunction,
                      InteropInvokeFunction *invoke, InteropReleaseFunction *release, InteropProcessFunction *,
                      void **userContext) {
    // The owner comes as an untyped pointer, so its class id is checked before the cast; a page
    // owned by something other than a SkinWindow gets no instance.
    if (owner == nullptr || Class_GetClassId(owner) != SKINWINDOW_CLASS_ID)
        return false;
    // The reference keeps the record alive for as long as the page holds the instance;
    // ReleaseWindow is handed out below as its counterpart.
    SkinWindow *window = SkinWindow_AddRef(static_cast<SkinWindow *>(owner));
    // The instance takes the id of the window itself, not a new one, and the copy is bounded by
    // the size of the caller's buffer.
    Str_Copy(instanceId, window->header.InstanceId, static_cast<size_t>(instanceIdSize));
    *invoke = SkinWindow_Invoke;
    *release = ReleaseWindow;
    *userContext = window;
    return true;
}

} // namespace

// The window passed here becomes the context that Self casts back, so it is checked before any
// method runs.
bool SkinWindow_Invoke(void *window, Dictionary *request, Dictionary *response) {
    return ScriptClass_Dispatch(kSkinWindowClass, SkinWindow_Checked(window), request, response);
}

// Answers one waiting callback per response. With two message boxes asked for, the first response
// takes the first callback and leaves one; the second takes the last, and the observer is
// unregistered and deleted.
bool SkinWindow_OnResponseNotification(void *user, const char *notification, const char *target, Dictionary *info) {
    CHECK_POINTER(user);
    auto *observer = static_cast<ResponseObserver *>(user);
    if (observer->callbacks.empty())
        return true;
    InteropCallback *callback = observer->callbacks.front();
    observer->callbacks.pop_front();
    // Unregistering and erasing come before the callback is invoked, so a request made meanwhile
    // gets a new observer instead of joining one that is about to be deleted.
    if (observer->callbacks.empty()) {
        NotificationCenter_RemoveInstanceObserver(kSender, observer->notification.c_str(), observer->windowId.c_str(),
                                                  observer, OnResponse);
        Observers().erase(observer->windowId + "/" + observer->notification);
    }
    Dictionary *answer = Dictionary_Create();
    Dictionary_SetStringByKey(answer, "callbackId", InteropCallback_GetId(callback));
    Dictionary_SetStringByKey(answer, "type", kSender);
    // Falls back to the observer's own window id when the notification names no target.
    Dictionary_SetStringByKey(answer, "sender", target != nullptr ? target : observer->windowId.c_str());
    Dictionary *copy = Dictionary_AddChildDictionary(answer, "info", nullptr);
    // The details are merged into a dictionary of the answer's own; without any, "info" stays
    // empty but is still present.
    if (copy != nullptr && info != nullptr)
        Dictionary_Merge(copy, info, DictionaryMerge_Overwrite);
    InteropCallback_Invoke(callback, answer);
    Dictionary_Release(&answer);
    // Observe obtained this callback for a single response, so it is released once it has been
    // invoked.
    InteropCallback_Release(&callback);
    // Comes last because the answer above may still use the observer's window id. After the erase
    // above, Observe can no longer find this observer, so an empty queue stays empty.
    if (observer->callbacks.empty())
        delete observer;
    (void)notification;
    return true;
}

// Registering sets the factory for the class name and unregistering replaces it with null.
bool SkinWindow_RegisterScriptClass(bool registered) {
    return SkinInterop_SetClassFactory("XJQ.SkinWindow", registered ? CreateSkinWindow : nullptr);
}
