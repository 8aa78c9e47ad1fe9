// A web-view back end for tests: an operations table whose every entry records its call ("Name arg ...") and
// answers true, over instances that only remember whether they are embedded. Entry 5 is the shared no-op filler, as
// in a back end that does not support it.
#pragma once

#include <string>
#include <vector>

#include "skin/webbrowserops.h"

// Stands in for a real browser by turning calls on an operations table into lines of text that a
// test can compare. MakeTable hands out the functions; nearly all of them format their arguments
// with Args and pass the line to Record, which appends it to the one list behind Calls. That list
// is shared by all instances and tables and grows until a test clears it. An instance comes from
// Create, holds just the flag that Embed and Unembed switch, and must go back through Release.
struct WebBrowserInstance {
    bool embedded = false;
};

namespace recordingbrowser {

// The static sits in an inline function, so every source file that includes this header reaches
// the same list. The reference is mutable, which lets a test clear it between steps; nothing here
// locks it.
inline std::vector<std::string> &Calls() {
    static std::vector<std::string> calls;
    return calls;
}

// The constant true lets an entry record and report success in one return statement.
inline bool Record(const std::string &call) {
    Calls().push_back(call);
    return true;
}

// Each value brings its own leading space, so the result joins straight onto a name: {800, 600}
// gives " 800 600", and an empty list gives "". Bytes arrive widened to int and so print as
// numbers, not characters.
inline std::string Args(std::initializer_list<int> values) {
    std::string text;
    for (int value : values)
        text += " " + std::to_string(value);
    return text;
}

inline bool Embed(WebBrowserInstance *instance, SkinWindow *, Dictionary *) {
    instance->embedded = true;
    return Record("Embed");
}
// Answers from the flag and leaves no line in Calls, so asking does not disturb an expected
// sequence.
inline bool IsEmbedded(WebBrowserInstance *instance) {
    return instance->embedded;
}
inline bool Unembed(WebBrowserInstance *instance) {
    instance->embedded = false;
    return Record("Unembed");
}
inline bool Navigate(WebBrowserInstance *, const char *url) {
    return Record(std::string("Navigate ") + url);
}
inline void Hide(WebBrowserInstance *) {
    Record("Hide");
}
inline void Show(WebBrowserInstance *) {
    Record("Show");
}
inline bool SetSize(WebBrowserInstance *, int32_t width, int32_t height) {
    return Record("SetSize" + Args({width, height}));
}
inline bool SetDpi(WebBrowserInstance *, int32_t x, int32_t y) {
    return Record("SetDpi" + Args({x, y}));
}
// Fills two slots of the table, so a recorded "Flag 1" does not tell which of them was called.
inline bool Flag(WebBrowserInstance *, uint8_t value) {
    return Record("Flag" + Args({value}));
}
inline void Invalidate(WebBrowserInstance *) {
    Record("Invalidate");
}
inline bool IsEnabled(WebBrowserInstance *) {
    return Record("IsEnabled");
}
inline bool Focus(WebBrowserInstance *, uint8_t focused) {
    return Record("SimulateFocus" + Args({focused}));
}
// The table's function pointers have no parameter for a name, so the name is a template argument
// and each one yields its own function.
template <const char *Name> bool Command(WebBrowserInstance *) {
    return Record(Name);
}
// Key<kKeyDown> called with 65, 0, 0, 2 records "SimulateKeyDown 65 0 0 2".
template <const char *Name>
bool Key(WebBrowserInstance *, int32_t key, int32_t character, uint8_t extended, int32_t modifiers) {
    return Record(Name + Args({key, character, extended, modifiers}));
}
template <const char *Name> bool Point(WebBrowserInstance *, int32_t x, int32_t y, int32_t value) {
    return Record(Name + Args({x, y, value}));
}
inline bool MouseMove(WebBrowserInstance *, int32_t x, int32_t y, int32_t modifiers, uint8_t leave) {
    return Record("SimulateMouseMove" + Args({x, y, modifiers, leave}));
}
inline bool Dispatch(WebBrowserInstance *, const char *id, const char *json) {
    return Record(std::string("DispatchInteropCallback ") + id + " " + json);
}
// Keeps neither pointer, so the paint function is never called from here; the line tells only
// whether it was null.
inline bool SetPaint(WebBrowserInstance *, void *, WebBrowserPaintFunction paint) {
    return Record(std::string("SetPaintCallback ") + (paint != nullptr ? "set" : "clear"));
}
inline WebBrowserInstance *Create() {
    Record("CreateBrowser");
    return new WebBrowserInstance();
}
// Nulls the caller's pointer after the delete, so a second call deletes null, which does nothing,
// but still records a line.
inline void Release(WebBrowserInstance **instance) {
    Record("ReleaseBrowser");
    delete *instance;
    *instance = nullptr;
}
// Returns at once instead of blocking, so no QuitLoop is needed to get past it.
inline bool RunLoop() {
    return Record("RunLoop");
}
inline bool QuitLoop() {
    return Record("QuitLoop");
}
inline bool Initialize(const char *data) {
    return Record(std::string("Initialize ") + data);
}
inline bool Shutdown() {
    return Record("Shutdown");
}

// Named arrays because a string literal cannot be a template argument.
inline constexpr char kCaptureLost[] = "SimulateCaptureLost", kKeyDown[] = "SimulateKeyDown",
                      kKeyUp[] = "SimulateKeyUp", kCharacter[] = "SimulateCharacter",
                      kMouseDown[] = "SimulateMouseDown", kMouseUp[] = "SimulateMouseUp",
                      kMouseWheel[] = "SimulateMouseWheel", kUndo[] = "SimulateUndo", kRedo[] = "SimulateRedo",
                      kCut[] = "SimulateCut", kCopy[] = "SimulateCopy", kPaste[] = "SimulatePaste",
                      kSelectAll[] = "SimulateSelectAll";

// The table; usesDialogThread as given.
inline WebBrowserOps MakeTable(uint32_t usesDialogThread) {
    // Values are matched to fields by position, so the order must follow WebBrowserOps. The
    // compiler would not notice swapped neighbours of the same signature, such as Hide and Show.
    return WebBrowserOps{Embed,
                         IsEmbedded,
                         usesDialogThread,
                         Unembed,
                         Navigate,
                         WebBrowser_NoOp,
                         Hide,
                         Show,
                         SetSize,
                         SetDpi,
                         Flag,
                         Invalidate,
                         Flag,
                         IsEnabled,
                         WebBrowser_NoOp,
                         Focus,
                         Command<kCaptureLost>,
                         Key<kKeyDown>,
                         Key<kKeyUp>,
                         Key<kCharacter>,
                         MouseMove,
                         Point<kMouseDown>,
                         Point<kMouseUp>,
                         Point<kMouseWheel>,
                         Command<kUndo>,
                         Command<kRedo>,
                         Command<kCut>,
                         Command<kCopy>,
                         Command<kPaste>,
                         Command<kSelectAll>,
                         Dispatch,
                         SetPaint,
                         Create,
                         Release,
                         RunLoop,
                         QuitLoop,
                         Initialize,
                         Shutdown};
}

} // namespace recordingbrowser
