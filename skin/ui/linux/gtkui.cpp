// The desktop driver: a GtkWindow per top-level window whose content is the client area, GDK events turned into the
// window messages, waits on the GLib main context, layered frames drawn with cairo on an RGBA visual, GTK dialogs
// and file choosers, notification-area icons through GtkStatusIcon and balloons through libnotify.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/clocks.h"
#include "core/log.h"
#include "core/platform.h"
#include "skin/ui/headlessui.h"
#include "skin/ui/shell.h"
#include "skin/ui/uidriver.h"

namespace {

// Drives real windows through GTK 3 on the one thread that opened the driver. State flows down
// from the layer through CreateWindow and UpdateWindow into Apply, and frames arrive through
// Present to be painted by OnDraw. Events flow back up: the signal handlers find the HWND stored
// on the widget and post window messages or call the UIDriver functions. Dialogs, progress windows
// and tray icons may be asked for from other threads; RunOnOwnThread carries them over and waits,
// so the driver's thread has to keep pumping. The layer counts device pixels and GTK counts scaled
// units, so coordinates are converted in both directions.
constexpr WPARAM MK_LBUTTON = 0x1, MK_RBUTTON = 0x2, MK_SHIFT = 0x4, MK_CONTROL = 0x8, MK_MBUTTON = 0x10;
// The key under which a widget or tray icon carries its HWND value; HandleOf reads it back.
constexpr char kHandleKey[] = "xjq-hwnd";
// The hit-test value for the client area, sent in the low word of WM_SETCURSOR.
constexpr LPARAM kHitClient = 1;

// The GTK side of one window. The record owns the cairo frame, which DestroyWindow or a change of
// size in Present frees; the area is a child of the window and dies with it.
struct ShownWindow {
    GtkWidget *window = nullptr;
    GtkWidget *area = nullptr;
    cairo_surface_t *frame = nullptr;
    bool layered = false;
    DWORD exStyle = 0;
};

HWND HandleOf(gpointer widget) {
    // An object without the key gives a zero HWND. DestroyWindow depends on this to detach widgets
    // before they go away.
    return HWND((uint64_t)(uintptr_t)g_object_get_data(G_OBJECT(widget), kHandleKey));
}

WPARAM KeyState(guint state) {
    WPARAM keys = 0;
    if ((state & GDK_BUTTON1_MASK) != 0)
        keys |= MK_LBUTTON;
    // GDK numbers the middle button 2 and the right button 3, so the second mask maps to
    // MK_MBUTTON.
    if ((state & GDK_BUTTON2_MASK) != 0)
        keys |= MK_MBUTTON;
    if ((state & GDK_BUTTON3_MASK) != 0)
        keys |= MK_RBUTTON;
    if ((state & GDK_SHIFT_MASK) != 0)
        keys |= MK_SHIFT;
    if ((state & GDK_CONTROL_MASK) != 0)
        keys |= MK_CONTROL;
    return keys;
}

// The Win32 virtual-key code of a GDK key, 0 for keys without one here.
WPARAM VirtualKey(guint keyval) {
    // Win32 has one code per letter whatever the case, so both GDK ranges land on 'A' to 'Z'. The
    // case of the typed text travels separately, in WM_CHAR.
    if (keyval >= GDK_KEY_a && keyval <= GDK_KEY_z)
        return 'A' + (keyval - GDK_KEY_a);
    if (keyval >= GDK_KEY_A && keyval <= GDK_KEY_Z)
        return 'A' + (keyval - GDK_KEY_A);
    if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9)
        return '0' + (keyval - GDK_KEY_0);
    // F1 is 0x70 and the codes run on from there, so F5 becomes 0x74.
    if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F12)
        return 0x70 + (keyval - GDK_KEY_F1);
    // Keys outside the contiguous ranges. Left and right Shift share one code, as do both Control
    // keys, so the receiver cannot tell the sides apart.
    static const struct {
        guint keyval;
        WPARAM key;
    } kKeys[] = {
        {GDK_KEY_BackSpace, 0x08}, {GDK_KEY_Tab, 0x09},       {GDK_KEY_Return, 0x0D},    {GDK_KEY_Shift_L, 0x10},
        {GDK_KEY_Shift_R, 0x10},   {GDK_KEY_Control_L, 0x11}, {GDK_KEY_Control_R, 0x11}, {GDK_KEY_Alt_L, 0x12},
        {GDK_KEY_Escape, 0x1B},    {GDK_KEY_space, 0x20},     {GDK_KEY_Page_Up, 0x21},   {GDK_KEY_Page_Down, 0x22},
        {GDK_KEY_End, 0x23},       {GDK_KEY_Home, 0x24},      {GDK_KEY_Left, 0x25},      {GDK_KEY_Up, 0x26},
        {GDK_KEY_Right, 0x27},     {GDK_KEY_Down, 0x28},      {GDK_KEY_Insert, 0x2D},    {GDK_KEY_Delete, 0x2E}};
    for (const auto &row : kKeys)
        if (row.keyval == keyval)
            return row.key;
    return 0;
}

// The names are CSS cursor names, which gdk_cursor_new_from_name looks up in the cursor theme. An
// unknown identifier gets the ordinary arrow.
const char *CursorName(uint32_t cursor) {
    switch (cursor) {
    case IDC_IBEAM:
        return "text";
    case IDC_WAIT:
        return "wait";
    case IDC_CROSS:
        return "crosshair";
    case IDC_SIZENWSE:
        return "nwse-resize";
    case IDC_SIZENESW:
        return "nesw-resize";
    case IDC_SIZEWE:
        return "ew-resize";
    case IDC_SIZENS:
        return "ns-resize";
    case IDC_SIZEALL:
        return "move";
    case IDC_NO:
        return "not-allowed";
    case IDC_HAND:
        return "pointer";
    case IDC_APPSTARTING:
        return "progress";
    case IDC_HELP:
        return "help";
    default:
        return "default";
    }
}

// An icon's pixels as a pixbuf (BGRA to RGBA); null for an unknown or empty icon.
GdkPixbuf *PixbufOfIcon(HICON icon) {
    std::string pixels;
    int width = 0, height = 0;
    // The size test also guards the allocation below, which needs positive dimensions.
    if (!icon || !Win32_GetIconPixels(icon, &pixels, &width, &height) || width <= 0 || height <= 0)
        return nullptr;
    GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    guchar *rows = gdk_pixbuf_get_pixels(pixbuf);
    // A pixbuf row may be padded beyond width * 4 bytes, so the target steps by the stride while
    // the source is tightly packed.
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const auto *from = reinterpret_cast<const uint8_t *>(pixels.data()) + ((size_t)y * width + x) * 4;
            guchar *to = rows + (size_t)y * stride + (size_t)x * 4;
            // Swaps the first and third bytes: B, G, R, A of 10, 20, 30, 255 is stored as 30, 20,
            // 10, 255.
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
            to[3] = from[3];
        }
    return pixbuf;
}

// Holds the widgets and caches for one desktop connection. Window calls from a foreign thread are
// refused or answered from the cache, while dialogs, progress and tray icons are passed to the
// owning thread.
class GtkUI final : public UIDriver {
public:
    // Filling the monitor list here means another thread can read it before the owner first asks
    // for it.
    explicit GtkUI(DWORD thread) : thread_(thread) { RefreshMonitors(); }

    const char *Name() const override { return "gtk"; }
    uint64_t Now() override { return Time_GetMonotonicMicroseconds() / 1000; }
    bool OwnsThread(DWORD threadId) override { return threadId == thread_; }
    bool HasVirtualClock() const override { return false; }

    void Pump(int64_t timeoutMs) override {
        // The iteration below blocks until some source is ready, so a one-shot timer source bounds
        // the wait. A negative timeout adds none, and the wait then lasts until an event or
        // Wake().
        GSource *deadline = nullptr;
        if (timeoutMs >= 0) {
            // The clamp keeps a long 64-bit timeout from being cut down to a short one by the
            // 32-bit parameter.
            deadline = g_timeout_source_new((guint)std::min<int64_t>(timeoutMs, G_MAXUINT));
            g_source_set_callback(
                deadline, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
            g_source_attach(deadline, nullptr);
        }
        // Runs a single iteration, so one call may handle just part of what is queued and the
        // caller is expected to come back.
        g_main_context_iteration(nullptr, TRUE);
        if (deadline != nullptr) {
            // An event may have ended the wait first. Destroying the source then stops a stale
            // timer from waking a later call; the unref drops the reference held since its
            // creation.
            g_source_destroy(deadline);
            g_source_unref(deadline);
        }
    }

    // May be called from any thread. If nothing is waiting at that moment, GLib makes the next
    // iteration return without blocking, so the wake is not lost.
    void Wake() override { g_main_context_wakeup(nullptr); }

    bool CreateWindow(const UIWindowState &state) override {
        if (!OnOwnThread())
            return false;
        ShownWindow shown;
        shown.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        // The visual has to be set before the window is realized. Without an RGBA visual the
        // window still works, but transparent pixels cannot show what lies behind it.
        GdkVisual *rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(shown.window));
        if (rgba != nullptr)
            gtk_widget_set_visual(shown.window, rgba);
        // Tells GTK not to paint the theme's background, which would cover the transparent parts
        // of a layered frame.
        gtk_widget_set_app_paintable(shown.window, TRUE);
        shown.area = gtk_drawing_area_new();
        gtk_container_add(GTK_CONTAINER(shown.window), shown.area);
        gtk_widget_add_events(shown.area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                              GDK_SCROLL_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_ENTER_NOTIFY_MASK);
        gtk_widget_add_events(shown.window,
                              GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_STRUCTURE_MASK | GDK_FOCUS_CHANGE_MASK);
        // Both widgets carry the handle because key, focus and state signals arrive on the window,
        // while pointer and draw signals arrive on the area.
        for (GtkWidget *widget : {shown.window, shown.area})
            g_object_set_data(G_OBJECT(widget), kHandleKey, (gpointer)(uintptr_t)state.hwnd.value);
        if ((state.exStyle & WS_EX_TOOLWINDOW) != 0) {
            gtk_window_set_type_hint(GTK_WINDOW(shown.window), GDK_WINDOW_TYPE_HINT_UTILITY);
            gtk_window_set_skip_taskbar_hint(GTK_WINDOW(shown.window), TRUE);
        }
        // The handlers are static functions that get this driver as their last argument, so the
        // driver must outlive its windows.
        g_signal_connect(shown.window, "delete-event", G_CALLBACK(OnDelete), this);
        g_signal_connect(shown.window, "configure-event", G_CALLBACK(OnConfigure), this);
        g_signal_connect(shown.window, "notify::scale-factor", G_CALLBACK(OnScaleChanged), this);
        g_signal_connect(shown.window, "window-state-event", G_CALLBACK(OnWindowState), this);
        g_signal_connect(shown.window, "focus-in-event", G_CALLBACK(OnFocus), this);
        g_signal_connect(shown.window, "focus-out-event", G_CALLBACK(OnFocus), this);
        g_signal_connect(shown.window, "key-press-event", G_CALLBACK(OnKey), this);
        g_signal_connect(shown.window, "key-release-event", G_CALLBACK(OnKey), this);
        g_signal_connect(shown.area, "draw", G_CALLBACK(OnDraw), this);
        g_signal_connect(shown.area, "button-press-event", G_CALLBACK(OnButton), this);
        g_signal_connect(shown.area, "button-release-event", G_CALLBACK(OnButton), this);
        g_signal_connect(shown.area, "motion-notify-event", G_CALLBACK(OnMotion), this);
        g_signal_connect(shown.area, "scroll-event", G_CALLBACK(OnScroll), this);
        g_signal_connect(shown.area, "leave-notify-event", G_CALLBACK(OnLeave), this);
        g_signal_connect(shown.area, "enter-notify-event", G_CALLBACK(OnEnter), this);
        g_signal_connect(shown.area, "grab-broken-event", G_CALLBACK(OnGrabBroken), this);
        // The record goes in before Apply, which finds the widgets by handle and does nothing for
        // an unknown one.
        windows_[state.hwnd.value] = shown;
        Apply(state, UI_CHANGE_TITLE | UI_CHANGE_STYLE | UI_CHANGE_GEOMETRY | UI_CHANGE_ICON | UI_CHANGE_STATE |
                         UI_CHANGE_VISIBLE);
        return true;
    }

    void *NativeWindow(HWND hwnd) override {
        auto it = windows_.find(hwnd.value);
        return it != windows_.end() ? it->second.window : nullptr;
    }

    void DestroyWindow(HWND hwnd) override {
        auto it = windows_.find(hwnd.value);
        if (it == windows_.end() || !OnOwnThread())
            return;
        // The record is copied and erased first, so a signal raised while GTK tears the widgets
        // down no longer finds it.
        ShownWindow shown = it->second;
        windows_.erase(it);
        // Handlers that run during the destruction now read a zero HWND instead of one the layer
        // has given up.
        for (GtkWidget *widget : {shown.window, shown.area})
            g_object_set_data(G_OBJECT(widget), kHandleKey, nullptr);
        if (shown.frame != nullptr)
            cairo_surface_destroy(shown.frame);
        gtk_widget_destroy(shown.window);
    }

    void UpdateWindow(const UIWindowState &state, uint32_t changes) override {
        if (OnOwnThread())
            Apply(state, changes);
    }

    void Present(HWND hwnd, const uint8_t *pixels, int width, int height) override {
        auto it = windows_.find(hwnd.value);
        if (it == windows_.end() || !OnOwnThread() || width <= 0 || height <= 0)
            return;
        ShownWindow &shown = it->second;
        // The surface is reused while the size stays the same, so a steady stream of frames
        // allocates nothing.
        if (shown.frame == nullptr || cairo_image_surface_get_width(shown.frame) != width ||
            cairo_image_surface_get_height(shown.frame) != height) {
            if (shown.frame != nullptr)
                cairo_surface_destroy(shown.frame);
            shown.frame = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        }
        // Cairo's ARGB32 in memory on this machine is B, G, R, A with premultiplied alpha: the frame's own layout.
        cairo_surface_flush(shown.frame);
        unsigned char *rows = cairo_image_surface_get_data(shown.frame);
        const int stride = cairo_image_surface_get_stride(shown.frame);
        // Copied row by row, because the source rows are exactly width * 4 bytes and cairo's
        // stride may be larger.
        for (int y = 0; y < height; y++)
            memcpy(rows + (size_t)y * stride, pixels + (size_t)y * width * 4, (size_t)width * 4);
        // Cairo must be told that its memory changed behind its back, or it may paint cached
        // content. The flush before the copy is the other half of that contract.
        cairo_surface_mark_dirty(shown.frame);
        // Only schedules a repaint; OnDraw paints the stored frame when the main loop gets there.
        gtk_widget_queue_draw(shown.area);
    }

    std::vector<UIMonitor> Monitors() override {
        // GDK may be queried on the owning thread only, so other threads receive the list from the
        // last refresh.
        if (OnOwnThread())
            RefreshMonitors();
        std::lock_guard<std::mutex> hold(lock_);
        return monitors_;
    }

    UINT TextScalePercent() override {
        if (OnOwnThread()) {
            // The schema and key are looked up first because g_settings_new aborts the process
            // when the schema is not installed, and reading a missing key is just as fatal.
            GSettingsSchemaSource *source = g_settings_schema_source_get_default();
            GSettingsSchema *schema = source != nullptr
                                          ? g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE)
                                          : nullptr;
            if (schema != nullptr) {
                if (g_settings_schema_has_key(schema, "text-scaling-factor")) {
                    GSettings *settings = g_settings_new("org.gnome.desktop.interface");
                    const double factor = g_settings_get_double(settings, "text-scaling-factor");
                    g_object_unref(settings);
                    std::lock_guard<std::mutex> hold(lock_);
                    // The factor becomes a rounded percentage, so 1.25 gives 125. Zero or a
                    // negative value falls back to 100.
                    textScale_ = factor > 0 ? (UINT)std::lround(factor * 100) : 100;
                }
                g_settings_schema_unref(schema);
            }
        }
        // The guard taken in the branch above has already gone out of scope; the mutex is not
        // recursive, so the two must not overlap.
        std::lock_guard<std::mutex> hold(lock_);
        return textScale_;
    }

    POINT CursorPos() override {
        if (!OnOwnThread())
            return POINT{0, 0};
        GdkDevice *pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        return POINT{x, y};
    }

    void SetCursorPos(POINT point) override {
        if (!OnOwnThread())
            return;
        GdkDisplay *display = gdk_display_get_default();
        gdk_device_warp(gdk_seat_get_pointer(gdk_display_get_default_seat(display)),
                        gdk_display_get_default_screen(display), point.x, point.y);
    }

    int TrackMenu(const std::vector<UIMenuItem> &items, POINT, HWND) override {
        if (!OnOwnThread())
            return 0;
        // Stays 0 when the menu is dismissed. The entries write through this address, so the menu
        // has to be destroyed before the function returns.
        int chosen = 0;
        GtkWidget *menu = BuildMenu(items, &chosen);
        // The nested loop makes the call synchronous while other windows keep getting their
        // events, so handlers can run again before this returns.
        GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
        // Deactivation covers both a choice and a dismissal. Quitting only marks the loop; it ends
        // after the current dispatch, by when the chosen entry has stored its id.
        g_signal_connect_swapped(menu, "deactivate", G_CALLBACK(g_main_loop_quit), loop);
        gtk_widget_show_all(menu);
        gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
        gtk_widget_destroy(menu);
        return chosen;
    }

    int MessageBox(HWND owner, const std::string &text, const std::string &caption, UINT type) override {
        int answer = 0;
        // Capturing by reference is sound because RunOnOwnThread returns only after the work has
        // finished.
        RunOnOwnThread([&] { answer = AskMessageBox(owner, text, caption, type); });
        return answer;
    }

    bool OpenFile(const UIFileRequest &request, std::string *path) override {
        bool chosen = false;
        RunOnOwnThread([&] {
            GtkWidget *dialog = gtk_file_chooser_dialog_new(request.title.c_str(), ParentOf(request.owner),
                                                            GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                                            GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
            GtkFileChooser *chooser = GTK_FILE_CHOOSER(dialog);
            if (!request.initialFolder.empty())
                gtk_file_chooser_set_current_folder(chooser, request.initialFolder.c_str());
            if (!request.initialFile.empty()) {
                // An absolute name is used as it is and a relative one is joined to the folder:
                // "/home/u" and "a.txt" give "/home/u/a.txt".
                const std::string full = request.initialFile[0] == '/' || request.initialFolder.empty()
                                             ? request.initialFile
                                             : request.initialFolder + "/" + request.initialFile;
                gtk_file_chooser_set_filename(chooser, full.c_str());
            }
            gtk_file_chooser_set_select_multiple(chooser, (request.flags & OFN_ALLOWMULTISELECT) != 0);
            for (const auto &[description, patterns] : request.filters) {
                GtkFileFilter *filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, description.c_str());
                size_t start = 0;
                // Splits the pattern list at semicolons. For "*.png;*.jpg" the first piece ends at
                // 5 and the next starts at 6; the second ends at the length, 11, so start becomes
                // 12 and the loop stops. Empty pieces are skipped.
                while (start <= patterns.size()) {
                    const size_t end = std::min(patterns.find(';', start), patterns.size());
                    if (end > start)
                        gtk_file_filter_add_pattern(filter, patterns.substr(start, end - start).c_str());
                    start = end + 1;
                }
                gtk_file_chooser_add_filter(chooser, filter);
            }
            chosen = RunChooser(dialog, path);
        });
        return chosen;
    }

    bool PickFolder(HWND owner, const std::string &title, const std::string &startFolder, std::string *path) override {
        bool chosen = false;
        RunOnOwnThread([&] {
            GtkWidget *dialog =
                gtk_file_chooser_dialog_new(title.c_str(), ParentOf(owner), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                            "_Cancel", GTK_RESPONSE_CANCEL, "_Select", GTK_RESPONSE_ACCEPT, nullptr);
            if (!startFolder.empty())
                gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), startFolder.c_str());
            // RunChooser also destroys the dialog, so it must not be touched after this.
            chosen = RunChooser(dialog, path);
        });
        return chosen;
    }

    uint64_t ShowProgress(const std::string &title, const std::string &text) override {
        uint64_t id = 0;
        RunOnOwnThread([&] {
            GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_title(GTK_WINDOW(window), title.c_str());
            gtk_window_set_deletable(GTK_WINDOW(window), FALSE);
            gtk_window_set_default_size(GTK_WINDOW(window), 360, -1);
            gtk_container_set_border_width(GTK_CONTAINER(window), 12);
            GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
            gtk_container_add(GTK_CONTAINER(box), gtk_label_new(text.c_str()));
            GtkWidget *bar = gtk_progress_bar_new();
            gtk_container_add(GTK_CONTAINER(box), bar);
            gtk_container_add(GTK_CONTAINER(window), box);
            // gtk_true swallows the close request, so the window lives until CloseProgress and the
            // stored pointers stay valid.
            g_signal_connect(window, "delete-event", G_CALLBACK(gtk_true), nullptr);
            gtk_widget_show_all(window);
            // The counter and the map need no lock, since they are touched only in work that runs
            // on the driver's thread.
            id = nextProgress_++;
            progress_[id] = std::make_pair(window, bar);
        });
        return id;
    }

    void SetProgress(uint64_t id, uint64_t done, uint64_t total) override {
        RunOnOwnThread([&] {
            auto it = progress_.find(id);
            // A total of 0 leaves the bar as it is and avoids the division. 50 of 200 shows 0.25,
            // and a count beyond the total stays at 1.0.
            if (it != progress_.end() && total > 0)
                gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(it->second.second),
                                              std::min(1.0, (double)done / (double)total));
        });
    }

    void CloseProgress(uint64_t id) override {
        RunOnOwnThread([&] {
            auto it = progress_.find(id);
            if (it != progress_.end()) {
                // Destroying the window takes the bar with it. The entry is erased next, so a
                // later SetProgress with this id does nothing.
                gtk_widget_destroy(it->second.first);
                progress_.erase(it);
            }
        });
    }

    bool NotifyIcon(UINT operation, const UINotifyIcon &icon) override {
        bool done = false;
        RunOnOwnThread([&] { done = ShowNotifyIcon(operation, icon); });
        return done;
    }

    // The desktop has no common taskbar progress or overlay: the layer's records are all there is.
    void TaskbarProgress(HWND, int, uint64_t, uint64_t) override {}
    void TaskbarOverlay(HWND, HICON) override {}

    bool BeginDrag(HWND hwnd, int edge) override {
        auto it = windows_.find(hwnd.value);
        if (it == windows_.end() || !OnOwnThread() || !gtk_widget_get_visible(it->second.window))
            return false;
        GtkWindow *window = GTK_WINDOW(it->second.window);
        GdkDisplay *display = gtk_widget_get_display(it->second.window);
        GdkDevice *pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // The drag follows the button that is down; with none down the desktop's keyboard drag is what is left.
        GdkModifierType mask = GdkModifierType(0);
        gdk_device_get_state(pointer, gtk_widget_get_window(it->second.window), nullptr, &mask);
        // With several buttons down the left one wins, then the right, then the middle. The window
        // manager ends the drag when that button is released.
        const gint button = (mask & GDK_BUTTON1_MASK) != 0   ? 1
                            : (mask & GDK_BUTTON3_MASK) != 0 ? 3
                            : (mask & GDK_BUTTON2_MASK) != 0 ? 2
                                                             : 0;
        const guint32 time = EventTime(it->second.window);
        if (edge == 0) {
            gtk_window_begin_move_drag(window, button, x, y, time);
            return true;
        }
        // Indexed by the Win32 WMSZ codes, 1 for left up to 8 for bottom right. Slot 0 serves as
        // the fallback for a value out of range, so an edge of 9 drags the bottom right corner.
        static const GdkWindowEdge kEdges[] = {
            GDK_WINDOW_EDGE_SOUTH_EAST, GDK_WINDOW_EDGE_WEST,       GDK_WINDOW_EDGE_EAST,
            GDK_WINDOW_EDGE_NORTH,      GDK_WINDOW_EDGE_NORTH_WEST, GDK_WINDOW_EDGE_NORTH_EAST,
            GDK_WINDOW_EDGE_SOUTH,      GDK_WINDOW_EDGE_SOUTH_WEST, GDK_WINDOW_EDGE_SOUTH_EAST};
        const GdkWindowEdge side = edge > 0 && edge <= WMSZ_BOTTOMRIGHT ? kEdges[edge] : kEdges[0];
        // A window of fixed size has no size to drag, as on a frame without a sizing border.
        if (!gtk_window_get_resizable(window))
            return false;
        gtk_window_begin_resize_drag(window, side, button, x, y, time);
        return true;
    }

    void Capture(HWND hwnd, bool on) override {
        auto it = windows_.find(hwnd.value);
        if (it == windows_.end() || !OnOwnThread())
            return;
        GdkWindow *surface = gtk_widget_get_window(it->second.area);
        GdkSeat *seat = gdk_display_get_default_seat(gtk_widget_get_display(it->second.area));
        if (!on) {
            // Only the holder lets go of the grab, so a late release from another window leaves it
            // alone. Clearing captured_ first means a grab-broken event that follows is not
            // reported as a lost capture.
            if (captured_ == hwnd.value) {
                captured_ = 0;
                gdk_seat_ungrab(seat);
            }
            return;
        }
        // The server refuses a grab on a window that is not on screen, so it is not attempted.
        if (surface == nullptr || !gdk_window_is_viewable(surface))
            return;
        // Events of the pointer elsewhere still reach the window's own widgets first (owner events).
        if (gdk_seat_grab(seat, surface, GDK_SEAT_CAPABILITY_ALL_POINTING, TRUE, nullptr, nullptr, nullptr, nullptr) ==
            GDK_GRAB_SUCCESS)
            captured_ = hwnd.value;
    }

private:
    bool OnOwnThread() const { return Platform_GetCurrentThreadId() == thread_; }

    // The time of the event being handled, else the display's current time: a request stamped with it is one the
    // desktop takes as the user's latest (focus-stealing prevention refuses older ones).
    static guint32 EventTime(GtkWidget *widget) {
        // GDK_CURRENT_TIME here means that no event is being handled. The X server is then asked
        // for its time; on another backend the placeholder itself is returned.
        const guint32 time = gtk_get_current_event_time();
        if (time != GDK_CURRENT_TIME)
            return time;
        GdkWindow *surface = gtk_widget_get_window(widget);
        if (surface != nullptr && GDK_IS_X11_WINDOW(surface))
            return gdk_x11_get_server_time(surface);
        return GDK_CURRENT_TIME;
    }

    // Runs the work on the driver's thread and waits for it; dialogs asked from other threads run there.
    void RunOnOwnThread(const std::function<void()> &work) {
        // On the driver's thread the work runs in place, so its results are ready on return just
        // as they are after the wait below.
        if (OnOwnThread()) {
            work();
            return;
        }
        // Lives on the waiting thread's stack and points at the caller's function; both stay valid
        // because this thread does not leave before finished is set. The driver's thread must be
        // running its loop, and the caller must hold no lock that the work needs.
        struct Call {
            const std::function<void()> *work;
            std::mutex lock;
            std::condition_variable done;
            bool finished = false;
        } call{&work, {}, {}, false};
        g_main_context_invoke(
            nullptr,
            [](gpointer data) -> gboolean {
                auto *c = static_cast<Call *>(data);
                (*c->work)();
                // Flag and notification both happen under the lock, so the waiter cannot return
                // and destroy the condition variable while notify_all is still using it.
                std::lock_guard<std::mutex> hold(c->lock);
                c->finished = true;
                c->done.notify_all();
                return G_SOURCE_REMOVE;
            },
            &call);
        std::unique_lock<std::mutex> hold(call.lock);
        // The predicate covers spurious wake-ups and work that finished before the wait began.
        call.done.wait(hold, [&] { return call.finished; });
    }

    void RefreshMonitors() {
        GdkDisplay *display = gdk_display_get_default();
        std::vector<UIMonitor> list;
        // Without a display the count is 0 and the list is published empty.
        const int count = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
        for (int i = 0; i < count; i++) {
            GdkMonitor *monitor = gdk_display_get_monitor(display, i);
            const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
            GdkRectangle bounds, work;
            gdk_monitor_get_geometry(monitor, &bounds);
            gdk_monitor_get_workarea(monitor, &work);
            UIMonitor m;
            // GDK reports scaled units, so every edge is multiplied. A monitor at x 1920, 1920
            // wide with scale 2, spans 3840 to 7680, with 192 dpi and 200 percent.
            m.bounds = RECT{bounds.x * scale, bounds.y * scale, (bounds.x + bounds.width) * scale,
                            (bounds.y + bounds.height) * scale};
            m.work =
                RECT{work.x * scale, work.y * scale, (work.x + work.width) * scale, (work.y + work.height) * scale};
            m.dpi = 96 * (UINT)scale;
            m.scalePercent = 100 * (UINT)scale;
            // Some desktops name no primary monitor; the first then takes the role, so a list with
            // entries always has one.
            m.primary =
                gdk_monitor_is_primary(monitor) || (i == 0 && gdk_display_get_primary_monitor(display) == nullptr);
            list.push_back(m);
        }
        // The list is built without the lock and swapped in under it, so readers on other threads
        // see either the old list or the whole new one.
        std::lock_guard<std::mutex> hold(lock_);
        monitors_ = list;
    }

    // Pushes the parts of the state named in changes into GTK. Style and geometry come before
    // visibility, so a new window appears with its final frame and size, and the activation comes
    // last, once the window is shown.
    void Apply(const UIWindowState &state, uint32_t changes) {
        auto it = windows_.find(state.hwnd.value);
        if (it == windows_.end())
            return;
        ShownWindow &shown = it->second;
        GtkWindow *window = GTK_WINDOW(shown.window);
        // The layer counts device pixels, GTK counts units of the window's scale factor.
        const int scale = std::max(1, gtk_widget_get_scale_factor(shown.window));
        // A client 1201 pixels wide at scale 2 becomes 600 units. The lower bound of 1 is there
        // because GTK rejects an empty size.
        const int width = std::max(1, (int)(state.client.right - state.client.left) / scale);
        const int height = std::max(1, (int)(state.client.bottom - state.client.top) / scale);
        const bool resizable = (state.style & WS_THICKFRAME) != 0;
        if ((changes & UI_CHANGE_TITLE) != 0)
            gtk_window_set_title(window, state.title.c_str());
        if ((changes & UI_CHANGE_STYLE) != 0) {
            // WS_CAPTION consists of two bits, so it is compared as a whole; a window with just
            // the border bit stays undecorated.
            gtk_window_set_decorated(window, (state.style & WS_CAPTION) == WS_CAPTION);
            gtk_window_set_resizable(window, resizable);
            gtk_window_set_accept_focus(window, (state.exStyle & WS_EX_NOACTIVATE) == 0);
            gtk_window_set_keep_above(window, (state.exStyle & WS_EX_TOPMOST) != 0);
            shown.exStyle = state.exStyle;
            shown.layered = (state.exStyle & WS_EX_LAYERED) != 0;
        }
        // Style is included because a switch between fixed and resizable changes where the size
        // comes from. A minimized or maximized window is skipped, as its size is then the
        // desktop's to choose.
        if ((changes & (UI_CHANGE_GEOMETRY | UI_CHANGE_STYLE)) != 0 && !state.minimized && !state.maximized) {
            // A fixed-size window takes its size from its content, a resizable one from the window.
            gtk_widget_set_size_request(shown.area, resizable ? 1 : width, resizable ? 1 : height);
            gtk_window_set_default_size(window, width, height);
            gtk_window_resize(window, width, height);
            gtk_window_move(window, state.client.left / scale, state.client.top / scale);
        }
        if ((changes & UI_CHANGE_ICON) != 0) {
            GdkPixbuf *icon = PixbufOfIcon(Win32_GetWindowIcon(state.hwnd));
            // GTK takes its own reference, so ours is dropped below. A null icon is allowed and
            // returns the window to the default one.
            gtk_window_set_icon(window, icon);
            if (icon != nullptr)
                g_object_unref(icon);
        }
        if ((changes & UI_CHANGE_VISIBLE) != 0) {
            if (state.visible)
                gtk_widget_show_all(shown.window);
            else
                gtk_widget_hide(shown.window);
        }
        if ((changes & UI_CHANGE_STATE) != 0 && state.visible) {
            // Restoring takes both calls: deiconify for a minimized window and unmaximize for a
            // maximized one. A minimized window that is not marked maximized keeps whatever
            // maximized state the desktop remembers.
            if (state.minimized)
                gtk_window_iconify(window);
            else
                gtk_window_deiconify(window);
            if (state.maximized)
                gtk_window_maximize(window);
            else if (!state.minimized)
                gtk_window_unmaximize(window);
        }
        if ((changes & UI_CHANGE_CURSOR) != 0) {
            GdkWindow *surface = gtk_widget_get_window(shown.area);
            // The area has no GDK window until it is realized, so a cursor set earlier than that
            // is dropped.
            if (surface != nullptr) {
                GdkCursor *cursor = gdk_cursor_new_from_name(gdk_window_get_display(surface), CursorName(state.cursor));
                gdk_window_set_cursor(surface, cursor);
                if (cursor != nullptr)
                    g_object_unref(cursor);
            }
        }
        if ((changes & UI_CHANGE_ACTIVATE) != 0 && state.visible)
            gtk_window_present_with_time(window, EventTime(shown.window));
    }

    GtkWindow *ParentOf(HWND owner) {
        auto it = windows_.find(owner.value);
        // An unknown or zero owner gives null, and the dialog then opens without a parent.
        return it != windows_.end() ? GTK_WINDOW(it->second.window) : nullptr;
    }

    static GtkWidget *BuildMenu(const std::vector<UIMenuItem> &items, int *chosen) {
        GtkWidget *menu = gtk_menu_new();
        for (const UIMenuItem &item : items) {
            GtkWidget *entry;
            if (item.separator) {
                entry = gtk_separator_menu_item_new();
            } else if (item.checked) {
                entry = gtk_check_menu_item_new_with_label(item.text.c_str());
                // Ticked before the handler is connected, because setting the tick emits
                // "activate" itself and would otherwise record this entry as chosen.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), TRUE);
            } else {
                entry = gtk_menu_item_new_with_label(item.text.c_str());
            }
            if (!item.subMenu.empty()) {
                // Submenus share the same result pointer, so a choice at any depth reaches
                // TrackMenu. An entry that opens a submenu has no id handler of its own.
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), BuildMenu(item.subMenu, chosen));
            } else if (!item.separator) {
                // The id is packed into the pointer value itself, so there is nothing to free with
                // the entry.
                g_object_set_data(G_OBJECT(entry), "xjq-id", GUINT_TO_POINTER(item.id));
                g_object_set_data(G_OBJECT(entry), "xjq-chosen", chosen);
                g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkWidget *widget, gpointer) {
                                     *static_cast<int *>(g_object_get_data(G_OBJECT(widget), "xjq-chosen")) =
                                         (int)GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(widget), "xjq-id"));
                                 }),
                                 nullptr);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        return menu;
    }

    int AskMessageBox(HWND owner, const std::string &text, const std::string &caption, UINT type) {
        GtkMessageType kind = GTK_MESSAGE_OTHER;
        switch (type & MB_ICONMASK) {
        case MB_ICONERROR:
            kind = GTK_MESSAGE_ERROR;
            break;
        case MB_ICONWARNING:
            kind = GTK_MESSAGE_WARNING;
            break;
        case MB_ICONQUESTION:
            kind = GTK_MESSAGE_QUESTION;
            break;
        case MB_ICONINFORMATION:
            kind = GTK_MESSAGE_INFO;
            break;
        default:
            break;
        }
        GtkWidget *dialog =
            gtk_message_dialog_new(ParentOf(owner), GTK_DIALOG_MODAL, kind, GTK_BUTTONS_NONE, "%s", text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
        // Each button's response is its Win32 id, so the dialog's result can be returned without
        // translation. The order is that of the buttons on screen, with the affirmative answer
        // last in the sets that have one.
        static const struct {
            UINT set;
            std::vector<std::pair<const char *, int>> buttons;
        } kSets[] = {
            {MB_OK, {{"_OK", IDOK}}},
            {MB_OKCANCEL, {{"_Cancel", IDCANCEL}, {"_OK", IDOK}}},
            {MB_ABORTRETRYIGNORE, {{"_Abort", IDABORT}, {"_Retry", IDRETRY}, {"_Ignore", IDIGNORE}}},
            {MB_YESNOCANCEL, {{"_Cancel", IDCANCEL}, {"_No", IDNO}, {"_Yes", IDYES}}},
            {MB_YESNO, {{"_No", IDNO}, {"_Yes", IDYES}}},
            {MB_RETRYCANCEL, {{"_Cancel", IDCANCEL}, {"_Retry", IDRETRY}}},
        };
        for (const auto &set : kSets)
            if (set.set == (type & MB_TYPEMASK))
                for (const auto &[label, answer] : set.buttons)
                    gtk_dialog_add_button(GTK_DIALOG(dialog), label, answer);
        // Types above the last known set, such as 6, match no row and would leave a dialog without
        // buttons, so they get an OK.
        if ((type & MB_TYPEMASK) > MB_RETRYCANCEL)
            gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", IDOK);
        gtk_window_set_keep_above(GTK_WINDOW(dialog), (type & MB_SETFOREGROUND) != 0);
        const int response = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        // Win32 ids are positive and GTK's own responses are negative, so the sign tells a pressed
        // button from a closed window. Closing a Yes/No box gives IDNO.
        if (response > 0)
            return response;
        // Closed without a button: as Win32, the box with one button answers it, others decline.
        return (type & MB_TYPEMASK) == MB_OK ? IDOK : UI_NegativeAnswer(type);
    }

    static bool RunChooser(GtkWidget *dialog, std::string *path) {
        bool chosen = false;
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            // The name may be null for a choice without a local path; this counts as no choice and
            // leaves *path untouched. The string belongs to us and is freed.
            gchar *name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            if (name != nullptr) {
                *path = name;
                chosen = true;
                g_free(name);
            }
        }
        gtk_widget_destroy(dialog);
        return chosen;
    }

    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // The notification-area icon: GtkStatusIcon is what GTK 3 offers for the tray protocol.
    bool ShowNotifyIcon(UINT operation, const UINotifyIcon &icon) {
        // Ids are unique per window only, so the handle is part of the key.
        const auto key = std::make_pair(icon.hwnd.value, icon.id);
        auto it = icons_.find(key);
        if (operation == NIM_DELETE) {
            if (it != icons_.end()) {
                // Hidden before the reference is dropped, so the icon leaves the tray at once.
                // Deleting an unknown icon still reports success.
                gtk_status_icon_set_visible(it->second, FALSE);
                g_object_unref(it->second);
                icons_.erase(it);
            }
            return true;
        }
        // Any operation other than delete creates a missing icon and then refreshes it, so a
        // modify without an earlier add works too.
        if (it == icons_.end()) {
            GtkStatusIcon *status = gtk_status_icon_new();
            g_object_set_data(G_OBJECT(status), kHandleKey, (gpointer)(uintptr_t)icon.hwnd.value);
            g_signal_connect(status, "activate", G_CALLBACK(OnStatusActivate), this);
            g_signal_connect(status, "popup-menu", G_CALLBACK(OnStatusMenu), this);
            it = icons_.emplace(key, status).first;
        }
        GtkStatusIcon *status = it->second;
        // Stored anew on each call, because a modify may carry another callback message.
        g_object_set_data(G_OBJECT(status), "xjq-id", GUINT_TO_POINTER(icon.id));
        g_object_set_data(G_OBJECT(status), "xjq-message", GUINT_TO_POINTER(icon.callbackMessage));
        GdkPixbuf *pixbuf = PixbufOfIcon(icon.icon);
        if (pixbuf != nullptr) {
            gtk_status_icon_set_from_pixbuf(status, pixbuf);
            g_object_unref(pixbuf);
        } else {
            // A tray icon without an image would be invisible, so a stock themed one takes its
            // place.
            gtk_status_icon_set_from_icon_name(status, "application-x-executable");
        }
        gtk_status_icon_set_tooltip_text(status, icon.tip.c_str());
        gtk_status_icon_set_visible(status, TRUE);
        if (!icon.balloonTitle.empty() || !icon.balloonText.empty())
            ShowBalloon(icon);
        return true;
    }

    static void PostIconMessage(GtkStatusIcon *status, LPARAM mouse) {
        const HWND hwnd = HandleOf(status);
        const UINT message = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(status), "xjq-message"));
        // A callback message of 0 means that the window wants no clicks. Otherwise wParam carries
        // the icon id and lParam the mouse message.
        if (message != 0)
            PostMessageW(hwnd, message, GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(status), "xjq-id")), mouse);
    }
    static void OnStatusActivate(GtkStatusIcon *status, gpointer) {
        // GTK reports a finished click, so the press and the release are posted as a pair for
        // windows that act on either.
        PostIconMessage(status, WM_LBUTTONDOWN);
        PostIconMessage(status, WM_LBUTTONUP);
    }
    static void OnStatusMenu(GtkStatusIcon *status, guint, guint, gpointer) {
        PostIconMessage(status, WM_RBUTTONDOWN);
        PostIconMessage(status, WM_RBUTTONUP);
    }
    G_GNUC_END_IGNORE_DEPRECATIONS

    void ShowBalloon(const UINotifyIcon &icon) {
        // The library is initialised at the first balloon, so a program that shows none never
        // needs it. A failure is logged and tried again next time.
        if (!notify_is_initted() && !notify_init("xjqhost")) {
            LOG_WARNING("Notification not shown: no notification service (%s)", icon.balloonTitle.c_str());
            return;
        }
        // Compared as a whole value, so flags other than exactly the error or warning one give the
        // information image.
        const char *image = icon.balloonFlags == NIIF_ERROR     ? "dialog-error"
                            : icon.balloonFlags == NIIF_WARNING ? "dialog-warning"
                                                                : "dialog-information";
        NotifyNotification *note = notify_notification_new(icon.balloonTitle.c_str(), icon.balloonText.c_str(), image);
        GError *error = nullptr;
        if (!notify_notification_show(note, &error)) {
            LOG_WARNING("Notification not shown (%s): %s", icon.balloonTitle.c_str(),
                        error != nullptr ? error->message : "unknown error");
            g_clear_error(&error);
        }
        g_object_unref(note);
    }

    // ---- Events ----

    static gboolean OnDelete(GtkWidget *widget, GdkEvent *, gpointer) {
        UIDriver_CloseRequested(HandleOf(widget));
        // TRUE stops GTK from destroying the window. The layer decides, and a real close comes
        // back through DestroyWindow.
        return TRUE;
    }

    // The client area on screen in device pixels: the window's content at its scale factor.
    static void ReportGeometry(GtkWidget *widget, int x, int y, int width, int height) {
        // The origin of the GDK window replaces the passed position, which serves only while the
        // widget has none. At scale 2, an 800 by 600 window at (100, 50) is reported as 200, 100,
        // 1800, 1300.
        GdkWindow *surface = gtk_widget_get_window(widget);
        if (surface != nullptr)
            gdk_window_get_origin(surface, &x, &y);
        const int scale = gtk_widget_get_scale_factor(widget);
        UIDriver_ClientMoved(HandleOf(widget), RECT{x * scale, y * scale, (x + width) * scale, (y + height) * scale});
    }

    static gboolean OnConfigure(GtkWidget *widget, GdkEventConfigure *event, gpointer) {
        ReportGeometry(widget, event->x, event->y, event->width, event->height);
        return FALSE;
    }

    // The monitor's scale changed: the same window now covers other device pixels and has another DPI.
    static void OnScaleChanged(GtkWidget *widget, GParamSpec *, gpointer) {
        GdkWindow *surface = gtk_widget_get_window(widget);
        // A window still being built has no surface, and one being destroyed has lost its handle;
        // neither has geometry to report.
        if (surface == nullptr || HandleOf(widget).value == 0)
            return;
        // The zero position is just a placeholder, since ReportGeometry reads the origin from the
        // surface that was checked above.
        ReportGeometry(widget, 0, 0, gdk_window_get_width(surface), gdk_window_get_height(surface));
    }

    static gboolean OnWindowState(GtkWidget *widget, GdkEventWindowState *event, gpointer) {
        // Other state bits, such as focus, change often and are filtered out here.
        if ((event->changed_mask & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_MAXIMIZED)) != 0)
            UIDriver_StateChanged(HandleOf(widget), (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0,
                                  (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
        return FALSE;
    }

    static gboolean OnFocus(GtkWidget *widget, GdkEventFocus *event, gpointer) {
        UIDriver_FocusChanged(HandleOf(widget), event->in != 0);
        // FALSE lets GTK go on with its own focus handling, which would stop on TRUE.
        return FALSE;
    }

    static gboolean OnKey(GtkWidget *widget, GdkEventKey *event, gpointer) {
        const HWND hwnd = HandleOf(widget);
        const bool down = event->type == GDK_KEY_PRESS;
        const WPARAM key = VirtualKey(event->keyval);
        // The key message is posted before the characters, the order a Win32 window expects. Keys
        // without a code here can still produce WM_CHAR.
        if (key != 0)
            PostMessageW(hwnd, down ? WM_KEYDOWN : WM_KEYUP, key, 1);
        const gunichar character = gdk_keyval_to_unicode(event->keyval);
        if (down && character != 0) {
            // Code points beyond 16 bits go out as a surrogate pair. U+1F600 leaves 0xF600 after
            // the subtraction, which gives 0xD83D and then 0xDE00.
            if (character >= 0x10000) {
                PostMessageW(hwnd, WM_CHAR, 0xD800 + ((character - 0x10000) >> 10), 1);
                PostMessageW(hwnd, WM_CHAR, 0xDC00 + ((character - 0x10000) & 0x3FF), 1);
            } else {
                PostMessageW(hwnd, WM_CHAR, character, 1);
            }
        }
        return FALSE;
    }

    static gboolean OnButton(GtkWidget *widget, GdkEventButton *event, gpointer) {
        const HWND hwnd = HandleOf(widget);
        const bool down = event->type == GDK_BUTTON_PRESS || event->type == GDK_2BUTTON_PRESS;
        UINT message;
        switch (event->button) {
        case 1:
            message = event->type == GDK_2BUTTON_PRESS ? WM_LBUTTONDBLCLK : (down ? WM_LBUTTONDOWN : WM_LBUTTONUP);
            break;
        case 2:
            message = down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
            break;
        case 3:
            message = down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
            break;
        default:
            // Further buttons, such as back and forward, have no message here and are left to GTK.
            return FALSE;
        }
        const int scale = gtk_widget_get_scale_factor(widget);
        // The position is cut to whole units before scaling: x 10.6 at scale 2 becomes 20.
        PostMessageW(hwnd, message, KeyState(event->state), MAKELPARAM((int)event->x * scale, (int)event->y * scale));
        return TRUE;
    }

    // The cursor over the client area: the window may choose it (WM_SETCURSOR) unless it holds the pointer.
    static void AskCursor(HWND hwnd, UINT mouseMessage) {
        // While a window holds the pointer its cursor stays fixed, so the question is left out.
        if (!(GetCapture() == hwnd))
            PostMessageW(hwnd, WM_SETCURSOR, (WPARAM)hwnd.value, MAKELPARAM((int)kHitClient, (int)mouseMessage));
    }

    static gboolean OnEnter(GtkWidget *widget, GdkEventCrossing *, gpointer) {
        AskCursor(HandleOf(widget), WM_MOUSEMOVE);
        return FALSE;
    }

    static gboolean OnGrabBroken(GtkWidget *widget, GdkEventGrabBroken *event, gpointer self) {
        auto *driver = static_cast<GtkUI *>(self);
        const HWND hwnd = HandleOf(widget);
        // Only a grab taken from outside ends the capture: one the window moved to itself or another window is the
        // layer's own doing.
        if (driver->captured_ == hwnd.value && event->grab_window == nullptr) {
            // Cleared before the layer is told, so a Capture(hwnd, false) made in response does
            // not ungrab the seat again.
            driver->captured_ = 0;
            UIDriver_CaptureLost(hwnd);
        }
        return FALSE;
    }

    static gboolean OnMotion(GtkWidget *widget, GdkEventMotion *event, gpointer) {
        const int scale = gtk_widget_get_scale_factor(widget);
        // Asked on each move, because the window may want another cursor for another spot; it is
        // posted ahead of the move itself, as in Win32.
        AskCursor(HandleOf(widget), WM_MOUSEMOVE);
        PostMessageW(HandleOf(widget), WM_MOUSEMOVE, KeyState(event->state),
                     MAKELPARAM((int)event->x * scale, (int)event->y * scale));
        return FALSE;
    }

    static gboolean OnScroll(GtkWidget *widget, GdkEventScroll *event, gpointer) {
        // One wheel notch is 120, positive when turned away from the user. Smooth scrolling is
        // scaled to match, so a delta_y of 0.5 gives -60. Sideways scrolling leaves 0 and posts
        // nothing.
        int delta = 0;
        if (event->direction == GDK_SCROLL_UP)
            delta = 120;
        else if (event->direction == GDK_SCROLL_DOWN)
            delta = -120;
        else if (event->direction == GDK_SCROLL_SMOOTH)
            delta = (int)std::lround(-event->delta_y * 120);
        if (delta != 0)
            PostMessageW(HandleOf(widget), WM_MOUSEWHEEL,
                         ((WPARAM)(uint16_t)(int16_t)delta << 16) | KeyState(event->state),
                         MAKELPARAM((int)event->x_root, (int)event->y_root));
        return FALSE;
    }

    static gboolean OnLeave(GtkWidget *widget, GdkEventCrossing *, gpointer) {
        Win32_PointerLeft(HandleOf(widget));
        return FALSE;
    }

    static gboolean OnDraw(GtkWidget *widget, cairo_t *cr, gpointer self) {
        auto *driver = static_cast<GtkUI *>(self);
        auto it = driver->windows_.find(HandleOf(widget).value);
        // The source operator replaces what is there, alpha included. With the default operator,
        // transparent pixels would let the old content show through.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        if (it != driver->windows_.end() && it->second.frame != nullptr) {
            cairo_set_source_surface(cr, it->second.frame, 0, 0);
        } else if (it != driver->windows_.end() && it->second.layered) {
            // A layered window without a frame yet is fully transparent, so it does not flash
            // white before its first Present.
            cairo_set_source_rgba(cr, 0, 0, 0, 0);
        } else {
            cairo_set_source_rgba(cr, 1, 1, 1, 1);
        }
        cairo_paint(cr);
        return TRUE;
    }

    const DWORD thread_;
    // Guards monitors_ and textScale_, the caches that other threads may read.
    std::mutex lock_;
    std::vector<UIMonitor> monitors_;
    UINT textScale_ = 100;
    std::map<uint64_t, ShownWindow> windows_;
    uint64_t captured_ = 0; // the window holding the seat's grab
    std::map<std::pair<uint64_t, UINT>, GtkStatusIcon *> icons_;
    // The window and its bar, by the id that ShowProgress returned.
    std::map<uint64_t, std::pair<GtkWidget *, GtkWidget *>> progress_;
    uint64_t nextProgress_ = 1;
};

} // namespace

UIDriver *UIDriver_OpenDesktop() {
    // Text handling stays locale-free: GTK must not switch the process to the user's locale.
    gtk_disable_setlocale();
    // Returns failure when no display can be opened, where gtk_init would end the process. The
    // caller gets null and can turn to another driver.
    if (!gtk_init_check(nullptr, nullptr))
        return nullptr;
    // The calling thread becomes the owner of all GTK work, so this has to be called on the thread
    // that will pump events.
    return new GtkUI(Platform_GetCurrentThreadId());
}
