// The operations table that every web-view back end fills: 38 entries in a fixed order (entry 2 is a data word), read
// only by the WebBrowser facade's dispatchers. An entry a back end does not support is WebBrowser_NoOp, which does
// nothing and answers true.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct Dictionary;
struct SkinWindow;
// A back end's view instance (opaque; each back end defines it).
struct WebBrowserInstance;

// Receives a windowless view's frames: 32-bit BGRA rows top-down, 4 x width bytes a row; true when taken.
typedef bool (*WebBrowserPaintFunction)(void *context, const void *pixels, size_t byteCount, int32_t width,
                                        int32_t height);

// Modifier bits of the simulated input entries.
constexpr int32_t WEBBROWSER_MOD_LEFT = 0x01;
constexpr int32_t WEBBROWSER_MOD_MIDDLE = 0x02;
constexpr int32_t WEBBROWSER_MOD_RIGHT = 0x04;
constexpr int32_t WEBBROWSER_MOD_SHIFT = 0x08;
constexpr int32_t WEBBROWSER_MOD_ALT = 0x10;
constexpr int32_t WEBBROWSER_MOD_CONTROL = 0x20;
constexpr int32_t WEBBROWSER_MOD_COMMAND = 0x40;
constexpr int32_t WEBBROWSER_MOD_CAPS_LOCK = 0x200;

typedef bool (*WebBrowserKeyEntry)(WebBrowserInstance *, int32_t virtualKey, int32_t character, uint8_t extended,
                                   int32_t modifiers);
typedef bool (*WebBrowserPointEntry)(WebBrowserInstance *, int32_t x, int32_t y, int32_t value);
typedef bool (*WebBrowserCommandEntry)(WebBrowserInstance *);

struct WebBrowserOps {
    bool (*embed)(WebBrowserInstance *, SkinWindow *window, Dictionary *config); // 0
    bool (*isEmbedded)(WebBrowserInstance *);                                    // 1
    uint32_t usesDialogThread;                                                   // 2: data word
    bool (*unembed)(WebBrowserInstance *);                                       // 3
    bool (*navigate)(WebBrowserInstance *, const char *url);                     // 4
    bool (*notifyMoved)(WebBrowserInstance *, int32_t a, int32_t b);             // 5
    void (*hide)(WebBrowserInstance *);                                          // 6
    void (*show)(WebBrowserInstance *);                                          // 7
    bool (*setSize)(WebBrowserInstance *, int32_t width, int32_t height);        // 8
    bool (*setDpi)(WebBrowserInstance *, int32_t dpiX, int32_t dpiY);            // 9
    bool (*notifyHidden)(WebBrowserInstance *, uint8_t hidden);                  // 10
    void (*invalidate)(WebBrowserInstance *);                                    // 11
    bool (*setEnabled)(WebBrowserInstance *, uint8_t enabled);                   // 12
    bool (*isEnabled)(WebBrowserInstance *);                                     // 13
    WebBrowserCommandEntry reserved;                                             // 14
    bool (*simulateFocus)(WebBrowserInstance *, uint8_t focused);                // 15
    WebBrowserCommandEntry simulateCaptureLost;                                  // 16
    WebBrowserKeyEntry simulateKeyDown;                                          // 17
    WebBrowserKeyEntry simulateKeyUp;                                            // 18
    WebBrowserKeyEntry simulateCharacter;                                        // 19
    bool (*simulateMouseMove)(WebBrowserInstance *, int32_t x, int32_t y, int32_t modifiers, uint8_t leave); // 20
    WebBrowserPointEntry simulateMouseDown;   // 21: value = modifiers
    WebBrowserPointEntry simulateMouseUp;     // 22: value = modifiers
    WebBrowserPointEntry simulateMouseWheel;  // 23: value = delta
    WebBrowserCommandEntry simulateUndo;      // 24
    WebBrowserCommandEntry simulateRedo;      // 25
    WebBrowserCommandEntry simulateCut;       // 26
    WebBrowserCommandEntry simulateCopy;      // 27
    WebBrowserCommandEntry simulatePaste;     // 28
    WebBrowserCommandEntry simulateSelectAll; // 29
    bool (*dispatchInteropCallback)(WebBrowserInstance *, const char *callbackId, const char *json); // 30
    bool (*setPaintCallback)(WebBrowserInstance *, void *context, WebBrowserPaintFunction paint);    // 31
    WebBrowserInstance *(*createBrowser)();                                                          // 32
    void (*releaseBrowser)(WebBrowserInstance **instance);                                           // 33
    bool (*runLoop)();                                                                               // 34
    bool (*quitLoop)();                                                                              // 35
    bool (*initialize)(const char *data);                                                            // 36
    bool (*shutdown)();                                                                              // 37
};
static_assert(sizeof(WebBrowserOps) == 38 * sizeof(void *), "the table has 38 slots");

namespace webbrowser_detail {
template <typename R, typename... A> R NoOpEntry(A...) {
    if constexpr (std::is_same_v<R, bool>)
        return true;
    else if constexpr (!std::is_void_v<R>)
        return R{};
}
template <typename R, typename... A> using Entry = R (*)(A...);
} // namespace webbrowser_detail

// The filler of unsupported entries: converts to an entry of any slot's type that does nothing and answers true.
struct WebBrowserNoOpFiller {
    template <typename R, typename... A> constexpr operator webbrowser_detail::Entry<R, A...>() const {
        return webbrowser_detail::NoOpEntry<R, A...>;
    }
};
inline constexpr WebBrowserNoOpFiller WebBrowser_NoOp{};

// The table of a back end that supports nothing: every entry WebBrowser_NoOp, the data word 0. A back end copies it
// and sets the entries it has.
inline constexpr WebBrowserOps WebBrowserOps_NoOps = {WebBrowser_NoOp, WebBrowser_NoOp, 0,
                                                      WebBrowser_NoOp, WebBrowser_NoOp, WebBrowser_NoOp,
                                                      WebBrowser_NoOp, WebBrowser_NoOp, WebBrowser_NoOp,
                                                      WebBrowser_NoOp, WebBrowser_NoOp, WebBrowser_NoOp,
                                                      WebBrowser_NoOp, WebBrowser_NoOp, WebBrowser_NoOp,
                                                      WebBrowser_NoOp, WebBrowser_NoOp, WebBrowser_NoOp,
                                                      WebBrowser_NoOp, WebBrowser_NoOp, WebBrowser_NoOp,
                                                      WebBrowser_NoOp, WebBrowser_NoOp, WebBrowser_NoOp,
                                                      WebBrowser_NoOp, WebBrowser_NoOp, WebBrowser_NoOp,
                                                      WebBrowser_NoOp, WebBrowser_NoOp, WebBrowser_NoOp,
                                                      WebBrowser_NoOp, WebBrowser_NoOp, WebBrowser_NoOp,
                                                      WebBrowser_NoOp, WebBrowser_NoOp, WebBrowser_NoOp,
                                                      WebBrowser_NoOp, WebBrowser_NoOp};
