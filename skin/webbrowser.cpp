// The WebBrowser facade: the active operations table and the guarded dispatchers over it.
#include "skin/webbrowser.h"

#include <cstdarg>

#include "core/check.h"
#include "core/log.h"

namespace {

// Forwards browser calls to the operations table that WebBrowser_Initialize stored in gState.
// Calls that act on a live browser get the table from Embedded, which yields it only for an
// instance the table reports as embedded; otherwise they return false or do nothing. The input
// calls share three helpers that pick the table entry through a member pointer. Initialize has to
// come before calls that go through Table, because these stop the program if no table was ever
// active, while after WebBrowser_Shutdown they answer with false, 0 or nothing.
struct FacadeState {
    // Null both before the first Initialize and after Shutdown; shutDown tells the two apart. Only
    // the pointer is kept, so the table must stay alive until Shutdown or the next Initialize.
    const WebBrowserOps *ops = nullptr;
    // Read once in WebBrowser_Initialize; a later change of verbosity has no effect until the next
    // Initialize.
    bool log = false;
    bool shutDown = false; // a table was active and has been cleared
};

FacadeState gState;

// The active table. Before any table was active a call is a programming error and stops; after the shutdown it is
// null and the caller answers quietly, since a window may still be torn down then.
const WebBrowserOps *Table() {
    if (!gState.shutDown)
        CHECK_POINTER(gState.ops);
    return gState.ops;
}

// The active table when the instance is embedded; null otherwise.
const WebBrowserOps *Embedded(WebBrowserInstance *instance) {
    const WebBrowserOps *ops = Table();
    // The null tests come first so that isEmbedded is never asked about a null instance. Returning
    // the table rather than a bool lets callers test and dispatch with a single lookup.
    return ops != nullptr && instance != nullptr && ops->isEmbedded(instance) ? ops : nullptr;
}

// The attribute has the compiler check the arguments against the format string, as it does for
// printf.
__attribute__((format(printf, 1, 2))) void Log(const char *format, ...) {
    if (!gState.log)
        return;
    va_list args;
    va_start(args, format);
    // __FILE__ and __LINE__ name this line for every message, not the caller's, so the operation
    // can only be told from the text itself.
    Debug_LogV(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, true, format, args);
    va_end(args);
}

} // namespace

bool WebBrowser_Initialize(const WebBrowserOps *ops, const char *data) {
    CHECK_POINTER(ops);
    // Stored before ops->initialize runs, so facade calls made during it already reach the new
    // table. It also stays stored when initialize returns false.
    gState.ops = ops;
    gState.shutDown = false;
    gState.log = Debug_IsVerbose("WebBrowser", 1);
    // A null data string reaches the table as an empty one.
    return ops->initialize(data != nullptr ? data : "");
}

bool WebBrowser_Shutdown() {
    // A second Shutdown, or one without Initialize, succeeds without touching shutDown; in the
    // latter case Table still stops the program on later calls.
    if (gState.ops == nullptr)
        return true;
    // The table is cleared only after its own shutdown returns, so calls that come back through
    // the facade meanwhile are still dispatched. With ops cleared first and shutDown still false,
    // they would fail the check in Table.
    gState.ops->shutdown();
    gState.ops = nullptr;
    gState.shutDown = true;
    return true;
}

const WebBrowserOps *WebBrowser_GetOps() {
    return gState.ops;
}

WebBrowserInstance *WebBrowser_CreateBrowser() {
    // Reads gState directly instead of using Table, so a call before Initialize gives null rather
    // than stopping.
    return gState.ops != nullptr ? gState.ops->createBrowser() : nullptr;
}

void WebBrowser_ReleaseBrowser(WebBrowserInstance **instance) {
    // Without a table the caller's pointer is left as it was.
    if (gState.ops != nullptr)
        gState.ops->releaseBrowser(instance);
}

bool WebBrowser_RunLoop() {
    // Stricter than Table: running the loop after Shutdown stops the program too.
    CHECK_POINTER(gState.ops);
    return gState.ops->runLoop();
}

bool WebBrowser_QuitLoop() {
    // With no table there is no loop to end, which counts as success.
    return gState.ops != nullptr ? gState.ops->quitLoop() : true;
}

uint32_t WebBrowser_UsesDialogThread(WebBrowserInstance *) {
    const WebBrowserOps *ops = Table();
    // A plain value in the table, the same for every instance, so the argument is ignored.
    return ops != nullptr ? ops->usesDialogThread : 0;
}

bool WebBrowser_IsEmbedded(WebBrowserInstance *instance) {
    const WebBrowserOps *ops = Table();
    return ops != nullptr && instance != nullptr && ops->isEmbedded(instance);
}

bool WebBrowser_Embed(WebBrowserInstance *instance, SkinWindow *window, Dictionary *config) {
    const WebBrowserOps *ops = Table();
    if (ops == nullptr)
        return false;
    // An instance that is already embedded keeps its present window; the window and config given
    // here are ignored and the answer is true.
    if (WebBrowser_IsEmbedded(instance))
        return true;
    Log("WebBrowser - Embed");
    return ops->embed(instance, window, config);
}

bool WebBrowser_Unembed(WebBrowserInstance *instance) {
    const WebBrowserOps *ops = Table();
    if (ops == nullptr)
        return false;
    // Nothing to undo counts as success, also for a null instance, so Unembed may be repeated.
    // After Shutdown the answer is false instead.
    if (!WebBrowser_IsEmbedded(instance))
        return true;
    Log("WebBrowser - Unembed");
    return ops->unembed(instance);
}

bool WebBrowser_Navigate(WebBrowserInstance *instance, const char *url) {
    const WebBrowserOps *ops = Embedded(instance);
    if (ops == nullptr)
        return false;
    // Null is replaced only for the log, where %s needs a string; the table receives the original
    // pointer.
    Log("WebBrowser - Navigate - %s", url != nullptr ? url : "");
    return ops->navigate(instance, url);
}

void WebBrowser_NotifyMoved(WebBrowserInstance *instance, int32_t a, int32_t b) {
    if (const WebBrowserOps *ops = Embedded(instance))
        ops->notifyMoved(instance, a, b);
}

void WebBrowser_Hide(WebBrowserInstance *instance) {
    if (const WebBrowserOps *ops = Embedded(instance)) {
        Log("WebBrowser - Hide");
        ops->hide(instance);
    }
}

void WebBrowser_Show(WebBrowserInstance *instance) {
    if (const WebBrowserOps *ops = Embedded(instance)) {
        Log("WebBrowser - Show");
        ops->show(instance);
    }
}

bool WebBrowser_SetSize(WebBrowserInstance *instance, int32_t width, int32_t height) {
    const WebBrowserOps *ops = Embedded(instance);
    if (ops == nullptr)
        return false;
    Log("WebBrowser - SetSize - Width %d Height %d", width, height);
    return ops->setSize(instance, width, height);
}

void WebBrowser_SetDpi(WebBrowserInstance *instance, int32_t dpiX, int32_t dpiY) {
    if (const WebBrowserOps *ops = Embedded(instance))
        ops->setDpi(instance, dpiX, dpiY);
}

void WebBrowser_Invalidate(WebBrowserInstance *instance) {
    if (const WebBrowserOps *ops = Embedded(instance))
        ops->invalidate(instance);
}

bool WebBrowser_SimulateFocus(WebBrowserInstance *instance, bool focused) {
    const WebBrowserOps *ops = Embedded(instance);
    if (ops == nullptr)
        return false;
    Log("WebBrowser - SimulateFocus %d", focused ? 1 : 0);
    return ops->simulateFocus(instance, focused ? 1 : 0);
}

void WebBrowser_SimulateCaptureLost(WebBrowserInstance *instance) {
    if (const WebBrowserOps *ops = Embedded(instance)) {
        Log("WebBrowser - SimulateCaptureLost");
        ops->simulateCaptureLost(instance);
    }
}

namespace {

// The member pointer names a field of the table, not a function, and is resolved against the
// active table at each call. For a key-up, entry is &WebBrowserOps::simulateKeyUp and the last
// line calls ops->simulateKeyUp.
bool SimulateKey(WebBrowserKeyEntry WebBrowserOps::*entry, const char *name, WebBrowserInstance *instance,
                 int32_t virtualKey, int32_t character, bool extended, int32_t modifiers) {
    const WebBrowserOps *ops = Embedded(instance);
    if (ops == nullptr)
        return false;
    Log("WebBrowser - %s - VirtualKey %d Char %d Extended %d Modifiers %d", name, virtualKey, character,
        extended ? 1 : 0, modifiers);
    return (ops->*entry)(instance, virtualKey, character, extended ? 1 : 0, modifiers);
}

// The meaning of value depends on the entry: modifiers for the buttons, delta for the wheel.
// valueName only labels it in the log, so a wheel call at 10, 20 with delta 120 logs "X 10 Y 20
// Delta 120".
bool SimulatePoint(WebBrowserPointEntry WebBrowserOps::*entry, const char *name, const char *valueName,
                   WebBrowserInstance *instance, int32_t x, int32_t y, int32_t value) {
    const WebBrowserOps *ops = Embedded(instance);
    if (ops == nullptr)
        return false;
    Log("WebBrowser - %s - X %d Y %d %s %d", name, x, y, valueName, value);
    return (ops->*entry)(instance, x, y, value);
}

bool SimulateCommand(WebBrowserCommandEntry WebBrowserOps::*entry, const char *name, WebBrowserInstance *instance) {
    const WebBrowserOps *ops = Embedded(instance);
    if (ops == nullptr)
        return false;
    Log("WebBrowser - %s", name);
    return (ops->*entry)(instance);
}

} // namespace

bool WebBrowser_SimulateKeyDown(WebBrowserInstance *instance, int32_t virtualKey, int32_t character, bool extended,
                                int32_t modifiers) {
    return SimulateKey(&WebBrowserOps::simulateKeyDown, "SimulateKeyDown", instance, virtualKey, character, extended,
                       modifiers);
}

bool WebBrowser_SimulateKeyUp(WebBrowserInstance *instance, int32_t virtualKey, int32_t character, bool extended,
                              int32_t modifiers) {
    return SimulateKey(&WebBrowserOps::simulateKeyUp, "SimulateKeyUp", instance, virtualKey, character, extended,
                       modifiers);
}

bool WebBrowser_SimulateCharacter(WebBrowserInstance *instance, int32_t virtualKey, int32_t character, bool extended,
                                  int32_t modifiers) {
    return SimulateKey(&WebBrowserOps::simulateCharacter, "SimulateCharacter", instance, virtualKey, character,
                       extended, modifiers);
}

// Written out rather than sent through SimulatePoint because it passes one argument more, leave,
// as 1 or 0.
bool WebBrowser_SimulateMouseMove(WebBrowserInstance *instance, int32_t x, int32_t y, int32_t modifiers, bool leave) {
    const WebBrowserOps *ops = Embedded(instance);
    if (ops == nullptr)
        return false;
    Log("WebBrowser - SimulateMouseMove - X %d Y %d Modifiers %d Leave %d", x, y, modifiers, leave ? 1 : 0);
    return ops->simulateMouseMove(instance, x, y, modifiers, leave ? 1 : 0);
}

bool WebBrowser_SimulateMouseDown(WebBrowserInstance *instance, int32_t x, int32_t y, int32_t modifiers) {
    return SimulatePoint(&WebBrowserOps::simulateMouseDown, "SimulateMouseDown", "Modifiers", instance, x, y,
                         modifiers);
}

bool WebBrowser_SimulateMouseUp(WebBrowserInstance *instance, int32_t x, int32_t y, int32_t modifiers) {
    return SimulatePoint(&WebBrowserOps::simulateMouseUp, "SimulateMouseUp", "Modifiers", instance, x, y, modifiers);
}

bool WebBrowser_SimulateMouseWheel(WebBrowserInstance *instance, int32_t x, int32_t y, int32_t delta) {
    return SimulatePoint(&WebBrowserOps::simulateMouseWheel, "SimulateMouseWheel", "Delta", instance, x, y, delta);
}

bool WebBrowser_SimulateUndo(WebBrowserInstance *instance) {
    return SimulateCommand(&WebBrowserOps::simulateUndo, "SimulateUndo", instance);
}

bool WebBrowser_SimulateRedo(WebBrowserInstance *instance) {
    return SimulateCommand(&WebBrowserOps::simulateRedo, "SimulateRedo", instance);
}

bool WebBrowser_SimulateCut(WebBrowserInstance *instance) {
    return SimulateCommand(&WebBrowserOps::simulateCut, "SimulateCut", instance);
}

bool WebBrowser_SimulateCopy(WebBrowserInstance *instance) {
    return SimulateCommand(&WebBrowserOps::simulateCopy, "SimulateCopy", instance);
}

bool WebBrowser_SimulatePaste(WebBrowserInstance *instance) {
    return SimulateCommand(&WebBrowserOps::simulatePaste, "SimulatePaste", instance);
}

bool WebBrowser_SimulateSelectAll(WebBrowserInstance *instance) {
    return SimulateCommand(&WebBrowserOps::simulateSelectAll, "SimulateSelectAll", instance);
}

bool WebBrowser_DispatchInteropCallback(WebBrowserInstance *instance, const char *callbackId, const char *json) {
    const WebBrowserOps *ops = Embedded(instance);
    // False means either that the instance is not embedded or that the table itself answered
    // false.
    return ops != nullptr && ops->dispatchInteropCallback(instance, callbackId, json);
}

bool WebBrowser_SetPaintCallback(WebBrowserInstance *instance, void *context, WebBrowserPaintFunction paint) {
    const WebBrowserOps *ops = Table();
    // Uses Table rather than Embedded, so a paint callback can be set on an instance before it is
    // embedded.
    return ops != nullptr && instance != nullptr && ops->setPaintCallback(instance, context, paint);
}
