// The window layer's tables and calls: classes, windows, per-thread queues, timers, painting buffers, menus, icons,
// monitors and cursor, with the driver told of every change it shows and reporting the user's changes back.
#include "skin/ui/win32.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/check.h"
#include "core/platform.h"
#include "core/strw.h"
#include "skin/ui/headlessui.h"
#include "skin/ui/uidriver.h"

namespace {

constexpr UINT kHitClient = 1; // HTCLIENT of WM_SETCURSOR

// One registered class, shared by its windows. Each window copies the procedure at creation, so
// SetWindowLongPtrW with GWLP_WNDPROC changes that window alone, while the icon and cursor are
// read from here whenever the window has none of its own.
struct ClassRecord {
    std::u16string name;
    ATOM atom = 0;
    WNDPROC proc = nullptr;
    HICON icon, smallIcon;
    HCURSOR cursor;
    // Live windows of the class: CreateWindowExW counts up, DestroyWindow and a failed creation
    // count down, and UnregisterClassW refuses while the count is above zero.
    int windows = 0;
};

// One window. Whether it is shown, minimised or maximised has no field of its own: the WS_VISIBLE,
// WS_MINIMIZE and WS_MAXIMIZE bits of style are the state. The changing fields are guarded by the
// layer's lock, and the shared pointer keeps the record readable for a call still running after
// DestroyWindow took it out of the table.
struct WindowRecord {
    HWND hwnd;
    DWORD thread = 0;
    std::shared_ptr<ClassRecord> windowClass;
    WNDPROC proc = nullptr;
    std::u16string title;
    DWORD style = 0;
    DWORD exStyle = 0;
    LONG id = 0;
    LONG_PTR userData = 0;
    RECT window{}; // outer rectangle, screen pixels
    RECT frame{};  // the frame's thickness on each side, as the window's WM_NCCALCSIZE left it
    RECT normal{}; // the rectangle to restore to while minimised or maximised
    UINT dpi = 0;  // the DPI the window was last told of (WM_DPICHANGED)
    // Set when a maximised window is minimised, so that SW_RESTORE brings it back maximised
    // instead of to its normal rectangle.
    bool restoreMaximized = false;
    // DestroyWindow has begun. The window still exists and still gets its last messages, but a
    // second DestroyWindow, for instance from its WM_DESTROY handler, returns at once.
    bool destroying = false;
    // The window is gone: FindWindowLocked no longer finds it and CallProcedure delivers nothing
    // more, even to a caller that still holds the record.
    bool destroyed = false;
    // The window needs painting. No WM_PAINT is queued: NextMessage makes one from this flag each
    // time it looks, until ValidateRect clears it.
    bool invalid = false;
    bool trackLeave = false;
    std::map<std::string, void *> properties;
    HICON bigIcon, smallIcon;
    std::vector<uint8_t> pixels; // what the window shows: BGRA rows top-down
    // The size the pixel buffer was made for. It can differ from the client area after a resize,
    // because the buffer follows only at the next drawing.
    int pixelWidth = 0;
    int pixelHeight = 0;
};

// A timer never queues its ticks: NextMessage makes a WM_TIMER when due has passed. A timer
// without a window belongs to its thread, and KillTimer finds it only from there.
struct TimerRecord {
    HWND hwnd;
    uintptr_t id = 0;
    DWORD thread = 0;
    // Milliseconds, raised by SetTimer to at least USER_TIMER_MINIMUM. The loop in NextMessage
    // that moves due past the present would not end with a period of zero.
    uint64_t period = 0;
    uint64_t due = 0;
    TIMERPROC procedure = nullptr;
};

// A message sent to another thread's window. It lives on the sender's stack in SendMessageW, which
// does not return before done is set, so the receiving queue may hold a bare pointer to it.
struct SentMessage {
    HWND hwnd;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT result = 0;
    DWORD sender = 0;
    bool done = false;
};

// What waits for one thread. Painting and timers are not stored here but derived from the window
// and timer tables, so posted holds only what was really posted.
struct ThreadQueue {
    DWORD thread = 0;
    std::deque<MSG> posted;
    std::deque<SentMessage *> sent;
    // WM_QUIT is kept as a flag, not as an entry of posted, so that it comes out only after the
    // messages posted before and after it.
    bool quit = false;
    int quitCode = 0;
    // Remembers a wake-up that came while the thread was not waiting. It is set under the layer's
    // lock and cleared by WaitOnQueue, so a message posted just before a wait is not slept
    // through.
    bool woken = false;
    std::condition_variable signal;
};

struct MenuItemRecord {
    UINT type = MFT_STRING;
    UINT state = 0;
    UINT id = 0;
    HMENU subMenu;
    std::u16string text;
    uintptr_t data = 0;
};

struct MenuRecord {
    std::vector<MenuItemRecord> items;
};

// A 32-bit bitmap of width times 4 bytes a row. With topDown false the last row of the picture
// comes first in memory, which RowOf hides from its callers.
struct BitmapRecord {
    int width = 0;
    int height = 0;
    bool topDown = true;
    std::unique_ptr<uint8_t[]> bits;
    // How many memory contexts have the bitmap selected. DeleteObject refuses while it is above
    // zero, because those contexts find their pixels through this record.
    int selectedIn = 0;
};

// A device context is only a reference: PixelsOfDcLocked looks up the window or bitmap anew at
// each use, so a context whose window is gone simply fails to draw.
struct DcRecord {
    HWND window; // a window's client pixels, or none for a memory context
    bool memory = false;
    HBITMAP selected;
};

struct IconRecord {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
    // The icon belongs to the layer: DestroyIcon answers true for it but leaves it in place, since
    // LoadIconW hands the same handle to each caller.
    bool shared = false;
};

// The whole state of the layer behind one lock. The mutex is not recursive: functions named
// ...Locked expect it held, while FindWindow, WakeQueue, CallProcedure and the public calls take
// it themselves and must not be entered with it held. Window procedures and the driver are called
// without it, because they call back into the layer.
struct LayerState {
    std::mutex lock;
    std::map<std::u16string, std::shared_ptr<ClassRecord>> classes; // by lower-case name
    std::unordered_map<uint64_t, std::shared_ptr<WindowRecord>> windows;
    std::vector<TimerRecord> timers;
    std::unordered_map<DWORD, std::shared_ptr<ThreadQueue>> queues;
    std::unordered_map<uint64_t, MenuRecord> menus;
    std::unordered_map<uint64_t, BitmapRecord> bitmaps;
    std::unordered_map<uint64_t, DcRecord> dcs;
    std::unordered_map<uint64_t, IconRecord> icons;
    uint64_t nextHandle = 0x10000;
    ATOM nextAtom = 0xC000;
    // Ids for timers set without a window. The layer numbers them itself across all threads, so
    // two threads cannot get the same id.
    uintptr_t nextThreadTimer = 1;
    // One capture, foreground and focus window for the whole layer, not one for each thread as
    // separate input queues would have.
    HWND capture, foreground, focus;
    HCURSOR cursor;
    HICON appIcon;
    DWORD foregroundLockTimeout = 200000;
    int cascade = 0;
};

LayerState &Layer() {
    static LayerState state;
    return state;
}

// The lock must be held. Windows, menus, bitmaps, contexts and icons draw from this one counter,
// so a handle of one kind is never found in another kind's table. The first handle is 0x10004, and
// zero stays free to mean none.
uint64_t NewHandle(LayerState &s) {
    s.nextHandle += 4;
    return s.nextHandle;
}

std::u16string LowerName(const char16_t *name) {
    std::u16string out;
    for (; name != nullptr && *name != 0; name++)
        out += StrW_ToLowerUnit(*name);
    return out;
}

// The key of a class in the table, from a name or from an atom passed in the pointer's place. The
// lock must be held, as an atom is found by walking the table.
std::u16string ClassNameKey(const char16_t *name) {
    if (name != nullptr && IS_INTRESOURCE(name)) {
        // An atom: the class registered under it.
        for (auto &[key, record] : Layer().classes)
            if (record->atom == (ATOM)(uintptr_t)name)
                return key;
        return u"";
    }
    return LowerName(name);
}

// A record marked destroyed counts as missing, so callers need not test the flag after a
// successful find.
std::shared_ptr<WindowRecord> FindWindowLocked(HWND hwnd) {
    auto &s = Layer();
    auto it = s.windows.find(hwnd.value);
    if (it == s.windows.end() || it->second->destroyed)
        return nullptr;
    return it->second;
}

// The window's record, or null with ERROR_INVALID_WINDOW_HANDLE.
std::shared_ptr<WindowRecord> FindWindow(HWND hwnd) {
    // The lock is released before returning, so the window can be destroyed between this find and
    // the next step. Code that locks again and then changes geometry, or calls the procedure,
    // tests destroyed once more.
    std::shared_ptr<WindowRecord> w;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        w = FindWindowLocked(hwnd);
    }
    if (w == nullptr)
        Platform_SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return w;
}

// The lock must be held. With create false an unknown thread gives null, which lets
// PostThreadMessageW refuse a thread that never used messages.
std::shared_ptr<ThreadQueue> QueueLocked(DWORD thread, bool create) {
    auto &s = Layer();
    auto it = s.queues.find(thread);
    if (it != s.queues.end())
        return it->second;
    if (!create)
        return nullptr;
    auto q = std::make_shared<ThreadQueue>();
    q->thread = thread;
    s.queues[thread] = q;
    return q;
}

int Width(const RECT &r) {
    return r.right - r.left;
}
int Height(const RECT &r) {
    return r.bottom - r.top;
}

// Frame metrics at 96 DPI. The one source of a frame's thickness: the frames the layer computes and what
// GetSystemMetrics tells a window that computes its own frame (WM_NCCALCSIZE) are the same.
constexpr int kSizingBorder = 8, kFixedFrame = 3, kThinBorder = 1, kCaption = 23, kToolCaption = 17;

// The frame's thickness on each side and the caption's height, in pixels at the DPI.
void FrameInsets(DWORD style, DWORD exStyle, UINT dpi, RECT *insets) {
    // The kinds of border exclude each other and the sizing border wins. WS_CAPTION contains the
    // WS_DLGFRAME bit, so a window with a caption but no sizing border gets the fixed frame.
    int border = 0;
    if ((style & WS_THICKFRAME) != 0)
        border = kSizingBorder;
    else if ((style & WS_DLGFRAME) != 0)
        border = kFixedFrame;
    else if ((style & WS_BORDER) != 0)
        border = kThinBorder;
    int caption = 0;
    // WS_CAPTION is two bits, and both must be set: a plain WS_BORDER or WS_DLGFRAME window would
    // otherwise grow a caption.
    if ((style & WS_CAPTION) == WS_CAPTION)
        caption = (exStyle & WS_EX_TOOLWINDOW) != 0 ? kToolCaption : kCaption;
    // Border and caption are rounded separately. A sizing window with a caption at 144 DPI gets a
    // border of 12 and a caption of 35 (34.5 rounded up), so its insets are 12 on the sides and
    // the bottom and 47 on top.
    border = MulDiv(border, (int)dpi, 96);
    caption = MulDiv(caption, (int)dpi, 96);
    // Without a caption the sizing border runs along three sides: the top edge is the content's, whose own title bar
    // starts moves and sizes (the skin's frame drawn by its page leaves the same frame, WM_NCCALCSIZE).
    const int top = caption == 0 && (style & WS_THICKFRAME) != 0 ? 0 : border + caption;
    *insets = RECT{border, top, border, border};
}

UIDriver *Driver() {
    return UIDriver_Get();
}

// Never empty: a driver that reports no monitor gets one of 1920 x 1080 at 96 DPI. PrimaryOf and
// DpiForRect index the list without a check and depend on this.
std::vector<UIMonitor> Monitors() {
    std::vector<UIMonitor> list = Driver()->Monitors();
    if (list.empty()) {
        UIMonitor fallback;
        fallback.bounds = RECT{0, 0, 1920, 1080};
        fallback.work = fallback.bounds;
        fallback.primary = true;
        list.push_back(fallback);
    }
    return list;
}

// The first monitor marked primary, or the first of the list when none is marked. The result
// points into the caller's list, which must outlive it.
const UIMonitor &PrimaryOf(const std::vector<UIMonitor> &list) {
    for (const UIMonitor &m : list)
        if (m.primary)
            return m;
    return list.front();
}

UINT SystemDpi() {
    return PrimaryOf(Monitors()).dpi;
}

// The index of the monitor nearest to the rectangle (largest overlap, else smallest distance); -1 when none
// overlaps and nearest was not asked.
int MonitorIndexForRect(const std::vector<UIMonitor> &list, const RECT &r, DWORD flags) {
    // First pass: the monitor with the largest overlap. The comparison is strict, so of equal
    // overlaps the first monitor in the list wins.
    int best = -1;
    int64_t bestArea = 0;
    for (size_t i = 0; i < list.size(); i++) {
        const RECT &b = list[i].bounds;
        const int64_t w = std::min(r.right, b.right) - std::max(r.left, b.left);
        const int64_t h = std::min(r.bottom, b.bottom) - std::max(r.top, b.top);
        // A point arrives as an empty rectangle, whose overlap is always zero. Lying inside a
        // monitor therefore counts as an area of 1, with the right and bottom edges belonging to
        // the neighbour: x = 1920 is outside a monitor from 0 to 1920.
        const bool pointInside = r.left == r.right && r.top == r.bottom && r.left >= b.left && r.left < b.right &&
                                 r.top >= b.top && r.top < b.bottom;
        const int64_t area = pointInside ? 1 : (w > 0 && h > 0 ? w * h : 0);
        if (area > bestArea) {
            bestArea = area;
            best = (int)i;
        }
    }
    if (best >= 0)
        return best;
    // No overlap at all: the flag decides between none, the primary monitor and the nearest one.
    if (flags == MONITOR_DEFAULTTONULL)
        return -1;
    if (flags == MONITOR_DEFAULTTOPRIMARY) {
        for (size_t i = 0; i < list.size(); i++)
            if (list[i].primary)
                return (int)i;
        return 0;
    }
    // Second pass: the smallest squared distance from the rectangle's centre to a monitor. The
    // edge at right or bottom is already outside, hence the + 1: a centre at x = 1920 is 1 pixel
    // from a monitor ending at 1920, and one at x = -5 is 5 pixels from a monitor starting at 0.
    int64_t bestDistance = INT64_MAX;
    const int64_t cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2;
    for (size_t i = 0; i < list.size(); i++) {
        const RECT &b = list[i].bounds;
        const int64_t dx = cx < b.left ? b.left - cx : (cx >= b.right ? cx - b.right + 1 : 0);
        const int64_t dy = cy < b.top ? b.top - cy : (cy >= b.bottom ? cy - b.bottom + 1 : 0);
        if (dx * dx + dy * dy < bestDistance) {
            bestDistance = dx * dx + dy * dy;
            best = (int)i;
        }
    }
    return best;
}

// The index is safe to use unchecked because MONITOR_DEFAULTTONEAREST finds some monitor in a list
// that Monitors keeps from being empty. This asks the driver, so it is called without the layer's
// lock.
UINT DpiForRect(const RECT &r) {
    const std::vector<UIMonitor> list = Monitors();
    return list[(size_t)MonitorIndexForRect(list, r, MONITOR_DEFAULTTONEAREST)].dpi;
}

// The client rectangle in screen pixels: the outer rectangle less the frame the window asked for.
RECT ClientOnScreenLocked(const WindowRecord &w) {
    // A minimised window has an empty client area at its parking place. Its frame is kept as it
    // was, so subtracting it here would give meaningless edges.
    if ((w.style & WS_MINIMIZE) != 0)
        return RECT{w.window.left, w.window.top, w.window.left, w.window.top};
    RECT c{w.window.left + w.frame.left, w.window.top + w.frame.top, w.window.right - w.frame.right,
           w.window.bottom - w.frame.bottom};
    // A window smaller than its frame has an empty client area and not a negative one: 10 pixels
    // wide with 8 on each side gives right = left.
    if (c.right < c.left)
        c.right = c.left;
    if (c.bottom < c.top)
        c.bottom = c.top;
    return c;
}

// Copies what the driver may see while the lock is held, so that the driver can be called
// afterwards without it.
UIWindowState SnapshotLocked(const WindowRecord &w) {
    UIWindowState state;
    state.hwnd = w.hwnd;
    state.title = StrW_ToUtf8(w.title);
    state.style = w.style;
    state.exStyle = w.exStyle;
    state.window = w.window;
    state.client = ClientOnScreenLocked(w);
    state.visible = (w.style & WS_VISIBLE) != 0;
    state.minimized = (w.style & WS_MINIMIZE) != 0;
    state.maximized = (w.style & WS_MAXIMIZE) != 0;
    // The cursor is the layer's, not the window's own, and none set counts as the arrow. The cast
    // works because LoadCursorW uses the IDC_ number itself as the handle.
    state.cursor = Layer().cursor ? (uint32_t)Layer().cursor.value : IDC_ARROW;
    return state;
}

// Snapshots a window for the driver.
UIWindowState Snapshot(const std::shared_ptr<WindowRecord> &w) {
    std::lock_guard<std::mutex> hold(Layer().lock);
    return SnapshotLocked(*w);
}

// Must be called without the lock. The flag is set first, under the lock, so a thread that is
// about to wait sees it even if the notification comes too early.
void WakeQueue(const std::shared_ptr<ThreadQueue> &q) {
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        q->woken = true;
    }
    q->signal.notify_all();
    // A thread inside the driver's Pump does not wait on the condition variable, so the
    // notification cannot reach it: the driver has to end its loop itself.
    UIDriver *d = Driver();
    if (d->OwnsThread(q->thread))
        d->Wake();
}

// The one way into a window procedure. It runs without the lock, because the procedure calls back
// into the layer. The procedure is read under the lock at each call, so a subclassing takes effect
// with the next message. A destroyed window answers 0.
LRESULT CallProcedure(const std::shared_ptr<WindowRecord> &w, UINT message, WPARAM wParam, LPARAM lParam) {
    WNDPROC proc;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        if (w->destroyed)
            return 0;
        proc = w->proc;
    }
    return proc != nullptr ? proc(w->hwnd, message, wParam, lParam) : DefWindowProcW(w->hwnd, message, wParam, lParam);
}

// Handles the messages other threads sent to this one.
void ProcessSent(const std::shared_ptr<ThreadQueue> &q) {
    for (;;) {
        SentMessage *sent = nullptr;
        {
            // One message is taken at a time with the lock released in between: its handler may
            // send, receive or pump messages and so change this same queue.
            std::lock_guard<std::mutex> hold(Layer().lock);
            if (q->sent.empty())
                return;
            sent = q->sent.front();
            q->sent.pop_front();
        }
        // A window destroyed since the message was sent answers 0, but the message is still marked
        // done below, as its sender would otherwise wait forever.
        std::shared_ptr<WindowRecord> w = FindWindow(sent->hwnd);
        const LRESULT result = w != nullptr ? CallProcedure(w, sent->message, sent->wParam, sent->lParam) : 0;
        std::shared_ptr<ThreadQueue> senderQueue;
        {
            std::lock_guard<std::mutex> hold(Layer().lock);
            // Once done is set and the lock is released the sender may return, and the message on
            // its stack is gone. The sender's queue is therefore looked up within the same lock,
            // and sent is not touched afterwards.
            sent->result = result;
            sent->done = true;
            senderQueue = QueueLocked(sent->sender, false);
        }
        if (senderQueue != nullptr)
            WakeQueue(senderQueue);
    }
}

// Waits on the calling thread's queue until woken or the deadline (driver milliseconds; UINT64_MAX: none).
bool WaitOnQueue(const std::shared_ptr<ThreadQueue> &q, uint64_t deadline) {
    UIDriver *d = Driver();
    const uint64_t now = d->Now();
    // A deadline that has passed ends the wait without consuming a pending wake-up, so the next
    // wait still sees it.
    if (deadline != UINT64_MAX && deadline <= now)
        return false;
    // Under a virtual clock the difference between two times says nothing about real milliseconds.
    // The wait then has no limit, and UIDriver_ClockAdvanced wakes it when time moves.
    const bool limited = deadline != UINT64_MAX && !d->HasVirtualClock();
    if (d->OwnsThread(q->thread)) {
        {
            std::lock_guard<std::mutex> hold(Layer().lock);
            // A wake-up that came before Pump is taken here. Going into the driver's loop with it
            // pending could wait for an event that has already happened.
            if (q->woken) {
                q->woken = false;
                return true;
            }
        }
        d->Pump(limited ? (int64_t)(deadline - now) : -1);
        std::lock_guard<std::mutex> hold(Layer().lock);
        // Pump also returns for the driver's own events. Only a wake-up of this queue gives true;
        // callers look at their queue again in either case.
        const bool woken = q->woken;
        q->woken = false;
        return woken;
    }
    // Other threads sleep on the condition variable. The predicate covers early and spurious
    // notifications: only the flag, or the time limit, ends the wait.
    std::unique_lock<std::mutex> hold(Layer().lock);
    if (limited)
        q->signal.wait_for(hold, std::chrono::milliseconds(deadline - now), [&] { return q->woken; });
    else
        q->signal.wait(hold, [&] { return q->woken; });
    const bool woken = q->woken;
    q->woken = false;
    return woken;
}

// No filter window accepts messages of all windows and of the thread itself, and 0 to 0 accepts
// each message number. With a filter window thread messages are left out, as their window is null.
bool Matches(const MSG &m, HWND filter, UINT first, UINT last) {
    if (filter && m.hwnd != filter)
        return false;
    if (first == 0 && last == 0)
        return true;
    return m.message >= first && m.message <= last;
}

// One message for the calling thread, in the order of a Win32 queue; waits when asked.
bool NextMessage(MSG *msg, HWND filter, UINT first, UINT last, bool remove, bool wait, bool *quit) {
    auto &s = Layer();
    std::shared_ptr<ThreadQueue> q;
    const DWORD self = Platform_GetCurrentThreadId();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        q = QueueLocked(self, true);
    }
    *quit = false;
    for (;;) {
        // Sent messages come first in each round and whatever the filter, because another thread
        // stands still until its message is answered. This happens for a mere peek too.
        ProcessSent(q);
        UIDriver *d = Driver();
        const uint64_t now = d->Now();
        uint64_t deadline = UINT64_MAX;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            // Posted messages come before quit, painting and timers, in the order they were
            // posted. A message that does not match the filter stays in its place.
            for (auto it = q->posted.begin(); it != q->posted.end(); ++it) {
                if (Matches(*it, filter, first, last)) {
                    *msg = *it;
                    if (remove)
                        q->posted.erase(it);
                    *quit = msg->message == WM_QUIT;
                    return true;
                }
            }
            // The quit flag is looked at only when no posted message matched, so what was posted
            // is handled first. A call that filters by window never sees it.
            if (q->quit && !filter) {
                *msg = MSG{HWND(), WM_QUIT, (WPARAM)q->quitCode, 0, (DWORD)now, {}};
                if (remove)
                    q->quit = false;
                *quit = true;
                return true;
            }
            // Painting comes after posted messages, so many invalidations collapse into one
            // WM_PAINT. It is reported whether remove is set or not: only clearing invalid makes
            // it stop.
            for (auto &[value, w] : s.windows) {
                MSG paint{w->hwnd, WM_PAINT, 0, 0, (DWORD)now, {}};
                if (w->thread == self && w->invalid && !w->destroyed && Matches(paint, filter, first, last)) {
                    *msg = paint;
                    return true;
                }
            }
            for (TimerRecord &t : s.timers) {
                if (t.thread != self)
                    continue;
                MSG tick{t.hwnd, WM_TIMER, t.id, (LPARAM)(uintptr_t)t.procedure, (DWORD)now, {}};
                if (!Matches(tick, filter, first, last))
                    continue;
                // The message is made here, not stored. Without remove the due time stays, and the
                // next look finds the same tick. With a period of 100, due at 1000 and now 1250,
                // due moves to 1300: one message for three periods.
                if (t.due <= now) {
                    *msg = tick;
                    // Periods that passed unseen give one message; the next falls on the timer's own beat.
                    if (remove)
                        while (t.due <= now)
                            t.due += t.period;
                    return true;
                }
                // The earliest timer that is still to come limits the wait below. Timers the
                // filter excludes are skipped before this, so they do not end it.
                deadline = std::min(deadline, t.due);
            }
        }
        if (!wait)
            return false;
        // The result is not needed: after a wake-up, the deadline or a driver's event the loop
        // looks at all sources again.
        WaitOnQueue(q, deadline);
    }
}

// Must be called without the lock. The message is in the queue before the wake-up, so the woken
// thread finds it.
void PostToQueue(const std::shared_ptr<ThreadQueue> &q, const MSG &m) {
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        q->posted.push_back(m);
    }
    WakeQueue(q);
}

// The WMSZ_ edge of a size change from the edges that moved; a change that moved opposite edges alike counts as
// the bottom-right corner's.
int SizingEdge(const RECT &from, const RECT &to) {
    // An edge counts only when the opposite one stood still. From (100, 100, 500, 400) to (90,
    // 100, 500, 450) the left and the bottom moved, which gives 6 + 1 = 7, the bottom-left corner.
    const bool left = from.left != to.left, right = from.right != to.right;
    const bool top = from.top != to.top, bottom = from.bottom != to.bottom;
    const int horizontal = left && !right ? WMSZ_LEFT : (right && !left ? WMSZ_RIGHT : 0);
    const int vertical = top && !bottom ? WMSZ_TOP : (bottom && !top ? WMSZ_BOTTOM : 0);
    if (horizontal == 0 && vertical == 0)
        return WMSZ_BOTTOMRIGHT;
    if (vertical == 0)
        return horizontal;
    if (horizontal == 0)
        return vertical;
    return vertical + horizontal; // WMSZ_TOPLEFT 4, TOPRIGHT 5, BOTTOMLEFT 7, BOTTOMRIGHT 8
}

// A window whose monitor's DPI is no longer the one it knows is asked for its size at the new DPI
// (WM_GETDPISCALEDSIZE) and told of the change with the rectangle suggested from it (WM_DPICHANGED), which the window
// applies itself. The new DPI is recorded first, so that the window's own SetWindowPos does not announce it again.
void FollowDpi(const std::shared_ptr<WindowRecord> &w) {
    RECT window;
    UINT old;
    DWORD style, exStyle;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        // A minimised window is parked off the monitors, where the DPI means nothing. It is asked
        // again when it is placed after being restored.
        if (w->destroyed || (w->style & WS_MINIMIZE) != 0)
            return;
        window = w->window;
        old = w->dpi;
        style = w->style;
        exStyle = w->exStyle;
    }
    const UINT dpi = DpiForRect(window);
    RECT client;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        // Tested again because the lock was released while the driver was asked for monitors. An
        // old DPI of 0 leaves nothing to scale from.
        if (dpi == old || old == 0 || w->destroyed)
            return;
        w->dpi = dpi;
        client = ClientOnScreenLocked(*w);
    }
    // The client area is scaled, not the outer rectangle, and the frame of the new DPI is added
    // afterwards. A client area of 800 x 600 going from 96 to 144 DPI becomes 1200 x 900 plus the
    // frame at 144.
    RECT scaled{0, 0, MulDiv(Width(client), (int)dpi, (int)old), MulDiv(Height(client), (int)dpi, (int)old)};
    AdjustWindowRectExForDpi(&scaled, style, false, exStyle, dpi);
    SIZE size{Width(scaled), Height(scaled)};
    // An answer of 0 means the window leaves the choice to the layer. The size is set again
    // because the window may have written to it all the same.
    if (CallProcedure(w, WM_GETDPISCALEDSIZE, dpi, (LPARAM)&size) == 0)
        size = SIZE{Width(scaled), Height(scaled)};
    // The suggestion keeps the top-left corner and changes only the size. The layer does not apply
    // it: a window that ignores WM_DPICHANGED keeps its size.
    RECT suggested{window.left, window.top, window.left + size.cx, window.top + size.cy};
    CallProcedure(w, WM_DPICHANGED, (WPARAM)MAKELPARAM((int)dpi, (int)dpi), (LPARAM)&suggested);
}

// WM_NCCALCSIZE's parameter: the proposed outer rectangle first, which the window makes its client rectangle.
struct NcCalcSizeParams {
    // Must stay the first member: DefWindowProcW reads WM_NCCALCSIZE's lParam as a pointer to one
    // RECT, which is the first of these.
    RECT rgrc[3];
    WINDOWPOS *lppos;
};

// Asks the window for its client area within the outer rectangle (WM_NCCALCSIZE) and keeps the frame it leaves.
void AskFrame(const std::shared_ptr<WindowRecord> &w, const RECT &window) {
    // The message goes out before the new rectangle is stored, so the window's own queries still
    // give the old one. A window that leaves the rectangle untouched gets a frame of zero on all
    // sides, and its content covers the whole window.
    NcCalcSizeParams params{{window, window, window}, nullptr};
    CallProcedure(w, WM_NCCALCSIZE, 1, (LPARAM)&params);
    const RECT &c = params.rgrc[0];
    std::lock_guard<std::mutex> hold(Layer().lock);
    // Thicknesses are kept, not the client rectangle, so the client area can be derived from any
    // later outer rectangle. An outer (0, 0, 800, 600) answered with (8, 31, 792, 592) leaves 8,
    // 31, 8 and 8.
    w->frame = RECT{c.left - window.left, c.top - window.top, window.right - c.right, window.bottom - c.bottom};
}

// Moves, sizes, shows or hides the window with the WM_WINDOWPOSCHANGING / WM_WINDOWPOSCHANGED pair; the driver
// is told unless the change came from it.
bool PositionWindow(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags, bool fromDriver) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return false;
    WINDOWPOS pos{hwnd, insertAfter, x, y, cx, cy, flags};
    bool sizing = false;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        // Values the flags exclude are replaced by the window's present ones, so that
        // WM_WINDOWPOSCHANGING shows the window a true rectangle instead of the caller's
        // leftovers.
        if ((flags & SWP_NOMOVE) != 0) {
            pos.x = w->window.left;
            pos.y = w->window.top;
        }
        if ((flags & SWP_NOSIZE) != 0) {
            pos.cx = Width(w->window);
            pos.cy = Height(w->window);
        }
        // A minimised or maximised window gets the layer's own rectangle, which the window's size
        // limits must not cut.
        sizing = (flags & SWP_NOSIZE) == 0 && (w->style & (WS_MINIMIZE | WS_MAXIMIZE)) == 0;
    }
    if (sizing) {
        // The window may bound its size; the layer itself sets no limits beyond the screen's reach.
        MINMAXINFO limits{};
        limits.ptMaxTrackSize = POINT{32767, 32767};
        limits.ptMaxSize = limits.ptMaxTrackSize;
        CallProcedure(w, WM_GETMINMAXINFO, 0, (LPARAM)&limits);
        // A window may answer with a minimum above its maximum, and std::clamp requires the bounds
        // in order. The minimum wins: 400 and 300 clamp to exactly 400. Without limits from the
        // window the minimum is 0, so a negative size becomes 0.
        const LONG maxX = std::max(limits.ptMinTrackSize.x, limits.ptMaxTrackSize.x);
        const LONG maxY = std::max(limits.ptMinTrackSize.y, limits.ptMaxTrackSize.y);
        pos.cx = std::clamp<LONG>(pos.cx, limits.ptMinTrackSize.x, maxX);
        pos.cy = std::clamp<LONG>(pos.cy, limits.ptMinTrackSize.y, maxY);
    }
    // The flags as asked are kept for the comparison below, as the window may add SWP_NOMOVE or
    // SWP_NOSIZE in WM_WINDOWPOSCHANGING to refuse a part of the change.
    const UINT asked = flags;
    if ((flags & SWP_NOSENDCHANGING) == 0)
        CallProcedure(w, WM_WINDOWPOSCHANGING, 0, (LPARAM)&pos);
    flags = pos.flags;
    // A change the user made on screen that the window bounded or refused is undone there.
    const bool overruled =
        fromDriver && (((asked & SWP_NOMOVE) == 0 && ((flags & SWP_NOMOVE) != 0 || pos.x != x || pos.y != y)) ||
                       ((asked & SWP_NOSIZE) == 0 && ((flags & SWP_NOSIZE) != 0 || pos.cx != cx || pos.cy != cy)));
    RECT oldWindow, oldClient;
    bool minimized;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        oldWindow = w->window;
        oldClient = ClientOnScreenLocked(*w);
        // Minimising sets the style bit before it calls here, so the frame is not asked for the
        // small parked rectangle. The old frame survives for MaximizedRect and for the restore.
        minimized = (w->style & WS_MINIMIZE) != 0;
    }
    const UINT oldDpi = DpiForRect(oldWindow);
    RECT newWindow = oldWindow;
    // A move shifts all four edges and keeps the size. The size is then applied from the new left
    // and top, so the order of these two steps matters.
    if ((flags & SWP_NOMOVE) == 0) {
        newWindow.right = pos.x + Width(oldWindow);
        newWindow.bottom = pos.y + Height(oldWindow);
        newWindow.left = pos.x;
        newWindow.top = pos.y;
    }
    if ((flags & SWP_NOSIZE) == 0) {
        newWindow.right = newWindow.left + std::max(0, pos.cx);
        newWindow.bottom = newWindow.top + std::max(0, pos.cy);
    }
    const UINT newDpi = DpiForRect(newWindow);
    // The window places its client area anew whenever its outer rectangle or its frame changes.
    if (!minimized &&
        (newWindow.left != oldWindow.left || newWindow.top != oldWindow.top || newWindow.right != oldWindow.right ||
         newWindow.bottom != oldWindow.bottom || (flags & SWP_FRAMECHANGED) != 0 || newDpi != oldDpi))
        AskFrame(w, newWindow);
    uint32_t changes = 0;
    bool moved = false, sized = false;
    UIWindowState state;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        // The procedure has run several times since the window was found and may have destroyed
        // it. Nothing is stored or reported for it then.
        if (w->destroyed)
            return false;
        w->window = newWindow;
        if ((flags & SWP_SHOWWINDOW) != 0 && (w->style & WS_VISIBLE) == 0) {
            w->style |= WS_VISIBLE;
            changes |= UI_CHANGE_VISIBLE;
        }
        if ((flags & SWP_HIDEWINDOW) != 0 && (w->style & WS_VISIBLE) != 0) {
            w->style &= ~WS_VISIBLE;
            changes |= UI_CHANGE_VISIBLE;
        }
        // Taken after the new frame is stored, so a changed frame alone counts as moved or sized
        // even though the outer rectangle is the same.
        const RECT newClient = ClientOnScreenLocked(*w);
        moved = oldWindow.left != newWindow.left || oldWindow.top != newWindow.top ||
                oldClient.left != newClient.left || oldClient.top != newClient.top;
        sized = Width(oldWindow) != Width(newWindow) || Height(oldWindow) != Height(newWindow) ||
                Width(oldClient) != Width(newClient) || Height(oldClient) != Height(newClient);
        if (moved || sized)
            changes |= UI_CHANGE_GEOMETRY;
        // A window that appears or changes size paints again.
        if (sized || ((changes & UI_CHANGE_VISIBLE) != 0 && (w->style & WS_VISIBLE) != 0))
            w->invalid = true;
        if ((flags & SWP_FRAMECHANGED) != 0)
            changes |= UI_CHANGE_STYLE;
        // Snapshot within the same lock as the change, so that the driver gets exactly this state
        // and not one another thread made meanwhile.
        state = SnapshotLocked(*w);
    }
    if ((!fromDriver && changes != 0) || overruled)
        Driver()->UpdateWindow(state, changes | UI_CHANGE_GEOMETRY);
    // WM_WINDOWPOSCHANGED reports what really happened. The flags gain SWP_NOMOVE or SWP_NOSIZE
    // when nothing moved or changed size, and DefWindowProcW sends WM_MOVE and WM_SIZE according
    // to them.
    WINDOWPOS done = pos;
    done.x = newWindow.left;
    done.y = newWindow.top;
    done.cx = Width(newWindow);
    done.cy = Height(newWindow);
    done.flags = flags | (moved ? 0 : SWP_NOMOVE) | (sized ? 0 : SWP_NOSIZE);
    CallProcedure(w, WM_WINDOWPOSCHANGED, 0, (LPARAM)&done);
    if (moved || sized)
        FollowDpi(w);
    return true;
}

// Changes the bits only, without a message or a word to the driver. ShowWindowImpl follows it with
// the state report and PositionWindow.
void ChangeStyle(const std::shared_ptr<WindowRecord> &w, DWORD set, DWORD clear) {
    std::lock_guard<std::mutex> hold(Layer().lock);
    w->style = (w->style & ~clear) | set;
}

// The outer rectangle that fills the work area of the window's monitor with the frame outside it; at the top only
// the border goes outside, so that a caption stays in the work area.
RECT MaximizedRect(const std::shared_ptr<WindowRecord> &w) {
    RECT r, frame;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        // A minimised window's own rectangle is its parking place, which would choose the wrong
        // monitor, so the one it will be restored to decides.
        r = (w->style & WS_MINIMIZE) != 0 ? w->normal : w->window;
        frame = w->frame;
    }
    // For a work area of (0, 0, 1920, 1040) and a frame of 8, 31, 8 and 8 the result is (-8, -8,
    // 1928, 1048). The client area then starts at y = 23, below a caption that is fully visible.
    const std::vector<UIMonitor> list = Monitors();
    const UIMonitor &m = list[(size_t)MonitorIndexForRect(list, r, MONITOR_DEFAULTTONEAREST)];
    return RECT{m.work.left - frame.left, m.work.top - std::min(frame.top, frame.left), m.work.right + frame.right,
                m.work.bottom + frame.bottom};
}

void SendStateToDriver(const std::shared_ptr<WindowRecord> &w) {
    Driver()->UpdateWindow(Snapshot(w), UI_CHANGE_STATE);
}

// Shows, hides, minimises, maximises or restores, for the program and, with fromDriver set, for a
// change the desktop already made. The result is whether the window was visible before, as
// ShowWindow answers, and not whether the call succeeded.
bool ShowWindowImpl(HWND hwnd, int command, bool fromDriver) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return false;
    bool visible, minimized, maximized;
    RECT normal;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        visible = (w->style & WS_VISIBLE) != 0;
        minimized = (w->style & WS_MINIMIZE) != 0;
        maximized = (w->style & WS_MAXIMIZE) != 0;
        normal = w->normal;
    }
    // Only showing without activating adds the flag. It travels through WM_WINDOWPOSCHANGING and
    // WM_WINDOWPOSCHANGED for the window to see.
    const UINT noActivate = (command == SW_SHOWNA || command == SW_SHOWNOACTIVATE) ? SWP_NOACTIVATE : 0;
    switch (command) {
    case SW_HIDE:
        if (!visible)
            return false;
        CallProcedure(w, WM_SHOWWINDOW, 0, 0);
        PositionWindow(hwnd, HWND(), 0, 0, 0, 0,
                       SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_HIDEWINDOW, fromDriver);
        return true;
    case SW_MAXIMIZE: {
        if (!visible)
            CallProcedure(w, WM_SHOWWINDOW, 1, 0);
        if (maximized) {
            if (!visible)
                PositionWindow(hwnd, HWND(), 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW, fromDriver);
            return visible;
        }
        // Computed before the style changes below, because MaximizedRect tells by WS_MINIMIZE
        // which rectangle to use.
        const RECT target = MaximizedRect(w);
        {
            std::lock_guard<std::mutex> hold(Layer().lock);
            // A minimised window is parked, so storing its rectangle would lose the place to
            // restore to. The normal rectangle saved when it was minimised stays.
            if (!minimized)
                w->normal = w->window;
        }
        ChangeStyle(w, WS_MAXIMIZE, WS_MINIMIZE);
        // The driver learns the state first and the rectangle after it, from PositionWindow. A
        // change that came from the driver is not reported back to it.
        if (!fromDriver)
            SendStateToDriver(w);
        PositionWindow(hwnd, HWND(), target.left, target.top, Width(target), Height(target),
                       SWP_SHOWWINDOW | SWP_FRAMECHANGED | SWP_NOZORDER, fromDriver);
        return visible;
    }
    case SW_MINIMIZE:
    case SW_SHOWMINIMIZED: {
        if (!visible)
            CallProcedure(w, WM_SHOWWINDOW, 1, 0);
        if (minimized)
            return visible;
        {
            std::lock_guard<std::mutex> hold(Layer().lock);
            // Remembered for SW_RESTORE. A maximised window keeps the normal rectangle it saved on
            // being maximised, since its present one fills the work area.
            w->restoreMaximized = maximized;
            if (!maximized)
                w->normal = w->window;
        }
        ChangeStyle(w, WS_MINIMIZE, WS_MAXIMIZE);
        if (!fromDriver)
            SendStateToDriver(w);
        // The window is parked at a fixed place with a nominal size. WS_MINIMIZE is already set,
        // so the client area counts as empty whatever this size is.
        PositionWindow(hwnd, HWND(), MINIMIZED_POSITION, MINIMIZED_POSITION, 160, 28,
                       SWP_SHOWWINDOW | SWP_FRAMECHANGED | SWP_NOZORDER | SWP_NOACTIVATE, fromDriver);
        return visible;
    }
    default: // SW_SHOW, SW_SHOWNORMAL, SW_SHOWNA, SW_SHOWNOACTIVATE, SW_RESTORE
        if (!visible)
            CallProcedure(w, WM_SHOWWINDOW, 1, 0);
        if ((command == SW_SHOWNORMAL || command == SW_RESTORE) && (minimized || maximized)) {
            bool toMaximized;
            {
                std::lock_guard<std::mutex> hold(Layer().lock);
                // Only SW_RESTORE goes back to maximised; SW_SHOWNORMAL asks for the normal
                // rectangle. The memory is cleared either way, as it serves one restore.
                toMaximized = minimized && w->restoreMaximized && command == SW_RESTORE;
                w->restoreMaximized = false;
            }
            if (toMaximized) {
                // WS_MINIMIZE is still set here, so the maximising branch leaves the saved normal
                // rectangle alone, and swaps the two style bits itself.
                ShowWindowImpl(hwnd, SW_MAXIMIZE, fromDriver);
                return visible;
            }
            ChangeStyle(w, 0, WS_MINIMIZE | WS_MAXIMIZE);
            if (!fromDriver)
                SendStateToDriver(w);
            PositionWindow(hwnd, HWND(), normal.left, normal.top, Width(normal), Height(normal),
                           SWP_SHOWWINDOW | SWP_FRAMECHANGED | SWP_NOZORDER | noActivate, fromDriver);
            return visible;
        }
        if (!visible)
            PositionWindow(hwnd, HWND(), 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW | noActivate, fromDriver);
        return visible;
    }
}

void TellDriver(const std::shared_ptr<WindowRecord> &w, uint32_t changes) {
    Driver()->UpdateWindow(Snapshot(w), changes);
}

// Copies a menu and its sub-menus into plain values, so the driver can show them without the lock
// while the program may change the menu.
void MenuSnapshotLocked(HMENU menu, std::vector<UIMenuItem> *out, int depth) {
    auto &s = Layer();
    auto it = s.menus.find(menu.value);
    // The depth limit ends a menu that contains itself: setting a sub-menu checks only that its
    // handle exists. A sub-menu destroyed meanwhile is shown empty.
    if (it == s.menus.end() || depth > 16)
        return;
    for (const MenuItemRecord &item : it->second.items) {
        UIMenuItem shown;
        shown.id = item.id;
        shown.separator = (item.type & MFT_SEPARATOR) != 0;
        shown.checked = (item.state & MFS_CHECKED) != 0;
        shown.text = StrW_ToUtf8(item.text);
        if (item.subMenu)
            MenuSnapshotLocked(item.subMenu, &shown.subMenu, depth + 1);
        out->push_back(std::move(shown));
    }
}

// The item named by command (searched through sub-menus too) or by position.
MenuItemRecord *FindMenuItemLocked(HMENU menu, UINT item, bool byPosition, int depth = 0) {
    auto &s = Layer();
    auto it = s.menus.find(menu.value);
    if (it == s.menus.end() || depth > 16)
        return nullptr;
    auto &items = it->second.items;
    // A position counts in this menu alone and never reaches into sub-menus. The pointer returned
    // lies in the item vector: it is valid only under the lock and until an item is inserted.
    if (byPosition)
        return item < items.size() ? &items[item] : nullptr;
    for (MenuItemRecord &candidate : items) {
        // Plain items win over an item that opens a sub-menu, and the sub-menu's contents are
        // searched before the id of the item that opens it.
        if (candidate.id == item && !candidate.subMenu)
            return &candidate;
        if (candidate.subMenu) {
            if (MenuItemRecord *found = FindMenuItemLocked(candidate.subMenu, item, false, depth + 1))
                return found;
            if (candidate.id == item)
                return &candidate;
        }
    }
    return nullptr;
}

bool ApplyMenuItemLocked(MenuItemRecord *target, const MENUITEMINFOW *info) {
    // Checked before anything is written, so a refused call leaves an existing item as it was. A
    // null handle is accepted and takes the sub-menu away.
    if ((info->fMask & MIIM_SUBMENU) != 0) {
        if (info->hSubMenu && Layer().menus.count(info->hSubMenu.value) == 0)
            return false;
        target->subMenu = info->hSubMenu;
    }
    if ((info->fMask & (MIIM_TYPE | MIIM_FTYPE)) != 0)
        target->type = info->fType;
    if ((info->fMask & MIIM_TYPE) != 0 || (info->fMask & MIIM_STRING) != 0) {
        // The type was stored above, so a separator set in the same call already keeps its text
        // from being replaced. A null text clears only under MIIM_STRING; under MIIM_TYPE alone
        // the old text stays.
        if ((target->type & MFT_SEPARATOR) == 0 && info->dwTypeData != nullptr)
            target->text = info->dwTypeData;
        else if ((info->fMask & MIIM_STRING) != 0 && info->dwTypeData == nullptr)
            target->text.clear();
    }
    if ((info->fMask & MIIM_STATE) != 0)
        target->state = info->fState;
    if ((info->fMask & MIIM_ID) != 0)
        target->id = info->wID;
    return true;
}

// The pixels behind a device context: a memory context's bitmap or a window's client buffer.
struct PixelTarget {
    // Points into the bitmap's or the window's own buffer, which another thread may replace or
    // free once the lock is released. A target must not be used beyond the lock under which it was
    // made.
    uint8_t *bits = nullptr;
    int width = 0;
    int height = 0;
    bool topDown = true;
    // Set only for a window's context. BitBlt takes it as the sign that the result has to be
    // shown.
    std::shared_ptr<WindowRecord> window;
};

// The lock must be held. Writing to a window first fits its buffer to the client area, while
// reading takes the buffer as it was last drawn, which may be empty or of an older size.
bool PixelsOfDcLocked(HDC dc, PixelTarget *out, bool forWriting) {
    auto &s = Layer();
    auto it = s.dcs.find(dc.value);
    if (it == s.dcs.end())
        return false;
    if (it->second.memory) {
        // A memory context with nothing selected has no pixels: the null handle is in no table,
        // and the caller gets false.
        auto b = s.bitmaps.find(it->second.selected.value);
        if (b == s.bitmaps.end())
            return false;
        *out = PixelTarget{b->second.bits.get(), b->second.width, b->second.height, b->second.topDown, nullptr};
        return true;
    }
    std::shared_ptr<WindowRecord> w = FindWindowLocked(it->second.window);
    if (w == nullptr)
        return false;
    if (forWriting) {
        const RECT client = ClientOnScreenLocked(*w);
        const int cw = Width(client), ch = Height(client);
        // The new buffer starts out transparent and keeps the top-left part both sizes share.
        // Enlarging 100 x 50 to 120 x 50 copies 400 bytes of each 480-byte row, so old content
        // stays visible until the window paints again.
        if (cw != w->pixelWidth || ch != w->pixelHeight) {
            std::vector<uint8_t> resized((size_t)cw * (size_t)ch * 4, 0);
            for (int row = 0; row < std::min(ch, w->pixelHeight); row++)
                memcpy(&resized[(size_t)row * (size_t)cw * 4], &w->pixels[(size_t)row * (size_t)w->pixelWidth * 4],
                       (size_t)std::min(cw, w->pixelWidth) * 4);
            w->pixels.swap(resized);
            w->pixelWidth = cw;
            w->pixelHeight = ch;
        }
    }
    *out = PixelTarget{w->pixels.data(), w->pixelWidth, w->pixelHeight, true, w};
    return true;
}

// Gives row 0 as the top row for both storage orders. In a bottom-up bitmap of 10 rows, row 0 is
// stored as row 9.
uint8_t *RowOf(const PixelTarget &t, int row) {
    const int stored = t.topDown ? row : t.height - 1 - row;
    return t.bits + (size_t)stored * (size_t)t.width * 4;
}

// The driver gets a copy, so the lock is not held during its call and another thread may draw or
// resize meanwhile.
void Present(const std::shared_ptr<WindowRecord> &w) {
    std::vector<uint8_t> copy;
    int width, height;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        copy = w->pixels;
        width = w->pixelWidth;
        height = w->pixelHeight;
    }
    Driver()->Present(w->hwnd, copy.data(), width, height);
}

// Declared here because UIDriver_ClientMoved and CreateWindowExW need it before its definition,
// further down with the geometry calls.
bool ClientOnScreen(HWND hwnd, RECT *client);

} // namespace

// ---- Errors, modules, threads, clock ----

DWORD GetLastError() {
    return Platform_GetLastError();
}
void SetLastError(DWORD code) {
    Platform_SetLastError(code);
}

// Only the program itself has a module handle, a fixed 1 that LoadIconW compares against. Any
// other module counts as not loaded.
HINSTANCE GetModuleHandleW(const char16_t *name) {
    return name == nullptr ? HINSTANCE(1) : HINSTANCE();
}
DWORD GetCurrentThreadId() {
    return Platform_GetCurrentThreadId();
}
// The driver's clock, not the system's: timers, message times and waits all follow it, so a
// virtual clock moves them together.
uint64_t GetTickCount64() {
    return Driver()->Now();
}

// ---- Driver ----

// The driver has a lock of its own: the layer asks it for monitors while holding the layer's lock.
namespace {
std::mutex &DriverLock() {
    static std::mutex lock;
    return lock;
}
std::atomic<UIDriver *> g_driver{nullptr};
} // namespace

UIDriver *UIDriver_Get() {
    // The common path takes no lock. The pointer is looked at again under the lock, since two
    // threads may both find it null and only one of them may choose. UIDriver_OpenDesktop runs
    // under that lock and so must not call UIDriver_Get.
    if (UIDriver *driver = g_driver.load())
        return driver;
    std::lock_guard<std::mutex> hold(DriverLock());
    if (g_driver.load() == nullptr) {
        UIDriver *chosen = UIDriver_OpenDesktop();
        if (chosen == nullptr)
            chosen = new HeadlessUI(false);
        g_driver.store(chosen);
    }
    return g_driver.load();
}

UIDriver *UIDriver_Set(UIDriver *driver) {
    {
        // The layer's lock is released before the driver's is taken, so the two are not nested
        // here. The check holds because existing windows are known to the old driver only.
        std::lock_guard<std::mutex> hold(Layer().lock);
        CHECK_ASSERT(Layer().windows.empty(), "Driver replaced while windows exist");
    }
    std::lock_guard<std::mutex> hold(DriverLock());
    // The old driver is not deleted here. Storing null makes the next UIDriver_Get choose anew.
    return g_driver.exchange(driver);
}

void UIDriver_ClientMoved(HWND hwnd, RECT client) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return;
    RECT window;
    DWORD style;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        // A minimised window's client area is empty by the layer's rules. A rectangle the desktop
        // reports for it would overwrite the parking place, so it is ignored.
        if ((w->style & WS_MINIMIZE) != 0)
            return;
        style = w->style;
        // The driver speaks of the client area and the layer of the outer rectangle. The frame is
        // added back: a client area at (108, 131) in a frame of 8 and 31 belongs to a window at
        // (100, 100).
        window = RECT{client.left - w->frame.left, client.top - w->frame.top, client.right + w->frame.right,
                      client.bottom + w->frame.bottom};
    }
    RECT current;
    // A report that changes nothing, such as an echo of the layer's own move, sends no position
    // messages. The DPI is still checked, because the scale of a monitor can change under a window
    // that stands still.
    if (ClientOnScreen(hwnd, &current) && current.left == client.left && current.top == client.top &&
        current.right == client.right && current.bottom == client.bottom) {
        FollowDpi(w);
        return;
    }
    RECT old;
    GetWindowRect(hwnd, &old);
    const RECT reported = window;
    // WM_SIZING goes out only for a real size change of a window that is not maximised. The edge
    // is taken from the rectangles before the window may alter the proposal in place.
    if ((style & WS_MAXIMIZE) == 0 && (Width(window) != Width(old) || Height(window) != Height(old)))
        CallProcedure(w, WM_SIZING, (WPARAM)SizingEdge(old, window), (LPARAM)&window);
    // From here on the rectangle as WM_SIZING left it counts as the asked one. PositionWindow
    // therefore notices only what the later messages change, and the comparison with the reported
    // rectangle below covers WM_SIZING itself.
    PositionWindow(hwnd, HWND(), window.left, window.top, Width(window), Height(window), SWP_NOZORDER | SWP_NOACTIVATE,
                   true);
    // A size the window bounded while sizing is shown as the window took it.
    if (window.left != reported.left || window.top != reported.top || window.right != reported.right ||
        window.bottom != reported.bottom)
        TellDriver(w, UI_CHANGE_GEOMETRY);
}

void UIDriver_CaptureLost(HWND hwnd) {
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        if (!(Layer().capture == hwnd))
            return;
        // Cleared before the message, so that GetCapture in the handler already answers none. The
        // driver is not told, since the desktop took the pointer itself.
        Layer().capture = HWND();
    }
    SendMessageW(hwnd, WM_CAPTURECHANGED, 0, 0);
}

void UIDriver_StateChanged(HWND hwnd, bool minimized, bool maximized) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return;
    bool wasMinimized, wasMaximized;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        wasMinimized = (w->style & WS_MINIMIZE) != 0;
        wasMaximized = (w->style & WS_MAXIMIZE) != 0;
    }
    // Stops an echo: a driver that confirms a state the layer itself asked for causes no second
    // round of messages.
    if (minimized == wasMinimized && maximized == wasMaximized)
        return;
    // Minimised wins when both are reported. The last argument keeps the change from being sent
    // back to the driver.
    ShowWindowImpl(hwnd, minimized ? SW_MINIMIZE : (maximized ? SW_MAXIMIZE : SW_RESTORE), true);
}

// The request takes the way of the system menu: WM_SYSCOMMAND, then WM_CLOSE, then DestroyWindow
// in DefWindowProcW. The window may stop it at either message.
void UIDriver_CloseRequested(HWND hwnd) {
    if (IsWindow(hwnd))
        SendMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
}

void UIDriver_FocusChanged(HWND hwnd, bool focused) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        // A loss clears the focus only while this window still holds it, because the gain of
        // another window may be reported first and must not be undone.
        if (focused) {
            Layer().foreground = hwnd;
            Layer().focus = hwnd;
        } else if (Layer().focus == hwnd) {
            Layer().focus = HWND();
        }
    }
    CallProcedure(w, WM_ACTIVATE, focused ? 1 : 0, 0);
    CallProcedure(w, focused ? WM_SETFOCUS : WM_KILLFOCUS, 0, 0);
}

namespace {
// Read and written from any thread. It guards no other data, so relaxed order is enough.
std::atomic<bool> gShuttingDown{false};
} // namespace

void UIDriver_SystemShuttingDown(bool shuttingDown) {
    gShuttingDown.store(shuttingDown, std::memory_order_relaxed);
}

// The queues are collected under the lock and woken after it, as WakeQueue takes the same lock.
// The shared pointers keep them alive between the two steps.
void UIDriver_ClockAdvanced() {
    std::vector<std::shared_ptr<ThreadQueue>> all;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        for (auto &[thread, q] : Layer().queues)
            all.push_back(q);
    }
    for (auto &q : all)
        WakeQueue(q);
}

// ---- Classes ----

ATOM RegisterClassExW(const WNDCLASSEXW *windowClass) {
    CHECK_POINTER(windowClass);
    if (windowClass->lpszClassName == nullptr || windowClass->lpszClassName[0] == 0 ||
        windowClass->lpfnWndProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto &s = Layer();
    std::lock_guard<std::mutex> hold(s.lock);
    // Classes are found whatever the case of their name, as in Win32. The record keeps the name as
    // written for GetClassNameW.
    const std::u16string key = LowerName(windowClass->lpszClassName);
    if (s.classes.count(key) != 0) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    auto record = std::make_shared<ClassRecord>();
    record->name = windowClass->lpszClassName;
    record->atom = s.nextAtom++;
    record->proc = windowClass->lpfnWndProc;
    record->icon = windowClass->hIcon;
    record->smallIcon = windowClass->hIconSm;
    record->cursor = windowClass->hCursor;
    s.classes[key] = record;
    return record->atom;
}

bool UnregisterClassW(const char16_t *className, HINSTANCE) {
    auto &s = Layer();
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.classes.find(ClassNameKey(className));
    if (it == s.classes.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return false;
    }
    // Refused while windows remain, so that a class cannot be registered anew under the same name
    // beside windows of the old one.
    if (it->second->windows > 0) {
        SetLastError(ERROR_CLASS_HAS_WINDOWS);
        return false;
    }
    s.classes.erase(it);
    return true;
}

int GetClassNameW(HWND hwnd, char16_t *buffer, int size) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr || buffer == nullptr || size <= 0)
        return 0;
    // Read without the lock: a class's name does not change after registration, and the window's
    // record keeps the class alive. A short buffer gets a shortened name.
    return (int)StrW_CopyView(buffer, w->windowClass->name, (size_t)size);
}

// ---- Windows ----

HWND CreateWindowExW(DWORD exStyle, const char16_t *className, const char16_t *title, DWORD style, int x, int y,
                     int width, int height, HWND parent, HMENU menu, HINSTANCE instance, void *param) {
    // Builds a window in a fixed order: the record enters the table, WM_NCCREATE may refuse,
    // WM_NCCALCSIZE gives the frame, the driver creates its side, then WM_CREATE, the first
    // WM_SIZE and WM_MOVE, and the showing. The frame must be known before the driver is asked, as
    // the snapshot contains the client area.
    auto &s = Layer();
    std::shared_ptr<ClassRecord> windowClass;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        auto it = s.classes.find(ClassNameKey(className));
        if (it != s.classes.end())
            windowClass = it->second;
    }
    if (windowClass == nullptr) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return HWND();
    }
    if (parent && !IsWindow(parent))
        return HWND();
    const std::vector<UIMonitor> list = Monitors();
    const UIMonitor &primary = PrimaryOf(list);
    // Default placement steps down and right so that new windows do not cover each other. At 96
    // DPI the offsets are 0, 26, 52 up to 182 pixels, and the ninth window starts at 0 again. The
    // given y is ignored, as the given height is below.
    if (x == CW_USEDEFAULT) {
        std::lock_guard<std::mutex> hold(s.lock);
        const int step = MulDiv(26, (int)primary.dpi, 96) * (s.cascade++ % 8);
        x = primary.work.left + step;
        y = primary.work.top + step;
    }
    // Three quarters of the primary work area: 1440 x 780 for one of 1920 x 1040.
    if (width == CW_USEDEFAULT) {
        width = Width(primary.work) * 3 / 4;
        height = Height(primary.work) * 3 / 4;
    }
    auto w = std::make_shared<WindowRecord>();
    w->thread = Platform_GetCurrentThreadId();
    w->windowClass = windowClass;
    w->proc = windowClass->proc;
    w->title = title != nullptr ? title : u"";
    // WS_VISIBLE is left out until ShowWindow at the end, so the window is not shown half made and
    // gets WM_SHOWWINDOW. The CREATESTRUCTW still carries the style as asked.
    w->style = style & ~WS_VISIBLE;
    w->exStyle = exStyle;
    w->window = RECT{x, y, x + std::max(0, width), y + std::max(0, height)};
    w->normal = w->window;
    // The starting DPI is recorded silently, so WM_DPICHANGED comes only when the window later
    // meets another one.
    w->dpi = DpiForRect(w->window);
    {
        // The window is in the table before its first message, because its procedure already calls
        // the layer with the handle. Its thread's queue is made now, so that PostThreadMessageW
        // from other threads finds it.
        std::lock_guard<std::mutex> hold(s.lock);
        w->hwnd = HWND(NewHandle(s));
        s.windows[w->hwnd.value] = w;
        windowClass->windows++;
        QueueLocked(w->thread, true);
    }
    CREATESTRUCTW create{param, instance, menu, parent, height, width, y, x, (LONG)style, title, className, exStyle};
    // Undoes the registration for a window the driver does not have yet. After
    // Driver()->CreateWindow has succeeded DestroyWindow must be used, which tells the driver as
    // well.
    auto abandon = [&]() {
        std::lock_guard<std::mutex> hold(s.lock);
        w->destroyed = true;
        s.windows.erase(w->hwnd.value);
        windowClass->windows--;
    };
    if (CallProcedure(w, WM_NCCREATE, 0, (LPARAM)&create) == 0) {
        CallProcedure(w, WM_NCDESTROY, 0, 0);
        abandon();
        return HWND();
    }
    AskFrame(w, w->window);
    if (!Driver()->CreateWindow(Snapshot(w))) {
        CallProcedure(w, WM_NCDESTROY, 0, 0);
        abandon();
        SetLastError(ERROR_INVALID_HANDLE);
        return HWND();
    }
    // Only -1 refuses here, while WM_NCCREATE refuses with 0. The driver already has the window,
    // so the full destruction runs, with WM_DESTROY and WM_NCDESTROY.
    if (CallProcedure(w, WM_CREATE, 0, (LPARAM)&create) == -1) {
        DestroyWindow(w->hwnd);
        return HWND();
    }
    // A new window learns its first size and place as every later one.
    RECT client;
    if (ClientOnScreen(w->hwnd, &client)) {
        CallProcedure(w, WM_SIZE, SIZE_RESTORED, MAKELPARAM(Width(client), Height(client)));
        CallProcedure(w, WM_MOVE, 0, MAKELPARAM(client.left, client.top));
    }
    if ((style & WS_VISIBLE) != 0)
        ShowWindow(w->hwnd, (style & WS_MAXIMIZE) != 0 ? SW_MAXIMIZE : SW_SHOW);
    return w->hwnd;
}

bool DestroyWindow(HWND hwnd) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return false;
    auto &s = Layer();
    {
        std::lock_guard<std::mutex> hold(s.lock);
        // Only the thread that made a window may destroy it, because its messages and the driver's
        // window operations run there.
        if (w->thread != Platform_GetCurrentThreadId()) {
            SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
            return false;
        }
        if (w->destroying)
            return true;
        w->destroying = true;
    }
    // Both messages go out while the window is still valid, so its handlers can read properties
    // and user data. Only then is it marked destroyed, after which CallProcedure delivers nothing.
    CallProcedure(w, WM_DESTROY, 0, 0);
    CallProcedure(w, WM_NCDESTROY, 0, 0);
    {
        std::lock_guard<std::mutex> hold(s.lock);
        w->destroyed = true;
        s.windows.erase(hwnd.value);
        w->windowClass->windows--;
        // Everything that names the window is cut within one lock: its timers, the capture, focus
        // and foreground, and the contexts still open for it, which from now on have no pixels.
        std::erase_if(s.timers, [&](const TimerRecord &t) { return t.hwnd == hwnd; });
        if (s.capture == hwnd)
            s.capture = HWND();
        if (s.focus == hwnd)
            s.focus = HWND();
        if (s.foreground == hwnd)
            s.foreground = HWND();
        for (auto &[value, dc] : s.dcs)
            if (dc.window == hwnd)
                dc.window = HWND();
    }
    // The driver comes last, after the window's own handlers and without the lock.
    Driver()->DestroyWindow(hwnd);
    return true;
}

bool IsWindow(HWND hwnd) {
    std::lock_guard<std::mutex> hold(Layer().lock);
    return FindWindowLocked(hwnd) != nullptr;
}

DWORD GetWindowThreadProcessId(HWND hwnd, DWORD *processId) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (processId != nullptr)
        *processId = w != nullptr ? (DWORD)Platform_GetProcessId() : 0;
    return w != nullptr ? w->thread : 0;
}

bool SetPropA(HWND hwnd, const char *name, void *value) {
    CHECK_POINTER(name);
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return false;
    std::lock_guard<std::mutex> hold(Layer().lock);
    // Stores the bare pointer under the name, replacing an earlier one. The layer never frees it,
    // so the window has to remove and release its values itself, at the latest in WM_NCDESTROY.
    w->properties[name] = value;
    return true;
}

void *GetPropA(HWND hwnd, const char *name) {
    CHECK_POINTER(name);
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> hold(Layer().lock);
    auto it = w->properties.find(name);
    return it != w->properties.end() ? it->second : nullptr;
}

void *RemovePropA(HWND hwnd, const char *name) {
    CHECK_POINTER(name);
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return nullptr;
    std::lock_guard<std::mutex> hold(Layer().lock);
    auto it = w->properties.find(name);
    if (it == w->properties.end())
        return nullptr;
    // Hands the value back to the caller, who can then free it.
    void *value = it->second;
    w->properties.erase(it);
    return value;
}

// Cuts the value to 32 bits. That suits styles and ids, but a pointer kept as user data or the
// procedure needs GetWindowLongPtrW.
LONG GetWindowLongW(HWND hwnd, int index) {
    return (LONG)GetWindowLongPtrW(hwnd, index);
}

LONG_PTR GetWindowLongPtrW(HWND hwnd, int index) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return 0;
    std::lock_guard<std::mutex> hold(Layer().lock);
    switch (index) {
    case GWL_STYLE:
        return (LONG)w->style;
    case GWL_EXSTYLE:
        return (LONG)w->exStyle;
    case GWLP_ID:
        return w->id;
    case GWLP_USERDATA:
        return w->userData;
    case GWLP_WNDPROC:
        return (LONG_PTR)w->proc;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
}

LONG SetWindowLongW(HWND hwnd, int index, LONG value) {
    // A style is widened as unsigned. Styles with the top bit set, like WS_POPUP, are negative as
    // a LONG and would otherwise be sign-extended.
    if (index == GWL_STYLE || index == GWL_EXSTYLE)
        return (LONG)SetWindowLongPtrW(hwnd, index, (LONG_PTR)(DWORD)value);
    return (LONG)SetWindowLongPtrW(hwnd, index, value);
}

LONG_PTR SetWindowLongPtrW(HWND hwnd, int index, LONG_PTR value) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return 0;
    LONG_PTR previous = 0;
    uint32_t changes = 0;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        switch (index) {
        case GWL_STYLE:
            previous = (LONG)w->style;
            // Visibility and the window's state change only through ShowWindow and SetWindowPos.
            w->style = ((DWORD)value & ~(WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE)) |
                       (w->style & (WS_VISIBLE | WS_MINIMIZE | WS_MAXIMIZE));
            // The driver is told of the new style after the lock is released. The frame is not
            // recomputed here: that takes a SetWindowPos with SWP_FRAMECHANGED.
            changes = UI_CHANGE_STYLE;
            break;
        case GWL_EXSTYLE:
            previous = (LONG)w->exStyle;
            w->exStyle = (DWORD)value;
            changes = UI_CHANGE_STYLE;
            break;
        case GWLP_ID:
            previous = w->id;
            w->id = (LONG)value;
            break;
        case GWLP_USERDATA:
            previous = w->userData;
            w->userData = value;
            break;
        case GWLP_WNDPROC:
            previous = (LONG_PTR)w->proc;
            w->proc = (WNDPROC)value;
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
    }
    if (changes != 0)
        TellDriver(w, changes);
    // The former value may itself be 0. Clearing the error lets a caller tell that 0 from a
    // failure, which leaves an error code.
    SetLastError(0);
    return previous;
}

bool SetWindowTextW(HWND hwnd, const char16_t *text) {
    if (!IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // The title is set by the window's own WM_SETTEXT, so a procedure may intercept it. The text
    // need only live for this call, as SendMessageW waits for the answer even across threads.
    return SendMessageW(hwnd, WM_SETTEXT, 0, (LPARAM)(text != nullptr ? text : u"")) != 0;
}

int GetWindowTextW(HWND hwnd, char16_t *buffer, int size) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    // The buffer is made an empty string first, so it is usable even when the window does not
    // exist.
    if (buffer != nullptr && size > 0)
        buffer[0] = 0;
    if (w == nullptr || buffer == nullptr || size <= 0)
        return 0;
    std::lock_guard<std::mutex> hold(Layer().lock);
    return (int)StrW_CopyView(buffer, w->title, (size_t)size);
}

int GetWindowTextLengthW(HWND hwnd) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return 0;
    std::lock_guard<std::mutex> hold(Layer().lock);
    return (int)w->title.size();
}

bool ShowWindow(HWND hwnd, int command) {
    return ShowWindowImpl(hwnd, command, false);
}

namespace {
bool StyleBit(HWND hwnd, DWORD bit) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return false;
    std::lock_guard<std::mutex> hold(Layer().lock);
    return (w->style & bit) != 0;
}
} // namespace

bool IsWindowVisible(HWND hwnd) {
    return StyleBit(hwnd, WS_VISIBLE);
}
bool IsIconic(HWND hwnd) {
    return StyleBit(hwnd, WS_MINIMIZE);
}
bool IsZoomed(HWND hwnd) {
    return StyleBit(hwnd, WS_MAXIMIZE);
}

bool GetWindowRect(HWND hwnd, RECT *rect) {
    CHECK_POINTER(rect);
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return false;
    std::lock_guard<std::mutex> hold(Layer().lock);
    *rect = w->window;
    return true;
}

namespace {
bool ClientOnScreen(HWND hwnd, RECT *client) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return false;
    std::lock_guard<std::mutex> hold(Layer().lock);
    *client = ClientOnScreenLocked(*w);
    return true;
}
} // namespace

bool GetClientRect(HWND hwnd, RECT *rect) {
    CHECK_POINTER(rect);
    RECT c{};
    if (!ClientOnScreen(hwnd, &c))
        return false;
    *rect = RECT{0, 0, Width(c), Height(c)};
    return true;
}

bool ClientToScreen(HWND hwnd, POINT *point) {
    CHECK_POINTER(point);
    RECT c{};
    if (!ClientOnScreen(hwnd, &c))
        return false;
    point->x += c.left;
    point->y += c.top;
    return true;
}

bool ScreenToClient(HWND hwnd, POINT *point) {
    CHECK_POINTER(point);
    RECT c{};
    if (!ClientOnScreen(hwnd, &c))
        return false;
    point->x -= c.left;
    point->y -= c.top;
    return true;
}

bool SetWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int width, int height, UINT flags) {
    return PositionWindow(hwnd, insertAfter, x, y, width, height, flags, false);
}

bool MoveWindow(HWND hwnd, int x, int y, int width, int height, bool) {
    return SetWindowPos(hwnd, HWND(), x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// The normal rectangle field is up to date only while the window is minimised or maximised.
// Otherwise the present rectangle is the normal one.
bool GetWindowPlacement(HWND hwnd, WINDOWPLACEMENT *placement) {
    CHECK_POINTER(placement);
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return false;
    std::lock_guard<std::mutex> hold(Layer().lock);
    placement->flags = 0;
    const bool minimized = (w->style & WS_MINIMIZE) != 0, maximized = (w->style & WS_MAXIMIZE) != 0;
    placement->showCmd = minimized ? SW_SHOWMINIMIZED : (maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
    placement->ptMinPosition = POINT{-1, -1};
    placement->ptMaxPosition = POINT{-1, -1};
    placement->rcNormalPosition = (minimized || maximized) ? w->normal : w->window;
    return true;
}

bool SetWindowPlacement(HWND hwnd, const WINDOWPLACEMENT *placement) {
    CHECK_POINTER(placement);
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return false;
    bool minimizedOrMaximized;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        w->normal = placement->rcNormalPosition;
        minimizedOrMaximized = (w->style & (WS_MINIMIZE | WS_MAXIMIZE)) != 0;
    }
    const RECT &r = placement->rcNormalPosition;
    switch (placement->showCmd) {
    case SW_SHOWMAXIMIZED:
        // ShowWindow answers whether the window was visible before, which is no success value,
        // hence the || true.
        return ShowWindow(hwnd, SW_MAXIMIZE) || true;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
        return ShowWindow(hwnd, SW_MINIMIZE) || true;
    default:
        // Leaving the minimised or maximised state places the window at the normal rectangle
        // stored above. A window already in its normal state is moved there directly.
        if (minimizedOrMaximized) {
            ShowWindow(hwnd, SW_SHOWNORMAL);
            return true;
        }
        return SetWindowPos(hwnd, HWND(), r.left, r.top, Width(r), Height(r), SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

// What a message does when the window leaves it alone. Much of the layer's sequence runs through
// here: frames, closing, titles, and WM_SIZE and WM_MOVE, so a procedure that does not pass these
// messages on must do their work itself.
LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_NCCREATE:
        return 1;
    case WM_NCCALCSIZE:
        // The frame of the window's styles at the DPI where the proposed rectangle lies.
        if (lParam != 0) {
            RECT *proposed = reinterpret_cast<RECT *>(lParam);
            RECT insets;
            FrameInsets((DWORD)GetWindowLongW(hwnd, GWL_STYLE), (DWORD)GetWindowLongW(hwnd, GWL_EXSTYLE),
                        DpiForRect(*proposed), &insets);
            proposed->left += insets.left;
            proposed->top += insets.top;
            proposed->right -= insets.right;
            proposed->bottom -= insets.bottom;
        }
        return 0;
    case WM_CLOSE:
        DestroyWindow(hwnd);
        return 0;
    case WM_SYSCOMMAND:
        // The low four bits carry details and are masked off before comparing. For SC_SIZE they
        // are the edge: SC_SIZE + 2 starts a drag of the right edge, WMSZ_RIGHT.
        switch (wParam & 0xFFF0) {
        case SC_CLOSE:
            SendMessageW(hwnd, WM_CLOSE, 0, 0);
            break;
        case SC_MINIMIZE:
            ShowWindow(hwnd, SW_MINIMIZE);
            break;
        case SC_MAXIMIZE:
            ShowWindow(hwnd, SW_MAXIMIZE);
            break;
        case SC_RESTORE:
            ShowWindow(hwnd, SW_RESTORE);
            break;
        case SC_MOVE:
        case SC_SIZE:
            // The desktop's drag takes the pointer, as the system's move and size loop does.
            if (GetCapture() == hwnd)
                ReleaseCapture();
            Driver()->BeginDrag(hwnd, (wParam & 0xFFF0) == SC_MOVE ? 0 : (int)(wParam & 0xF));
            break;
        default:
            break;
        }
        return 0;
    case WM_WINDOWPOSCHANGED: {
        // WM_SIZE and WM_MOVE come from here, not from PositionWindow. A window that handles
        // WM_WINDOWPOSCHANGED without passing it on does not get them. Both carry the client area,
        // not the outer rectangle.
        const auto *pos = reinterpret_cast<const WINDOWPOS *>(lParam);
        RECT client;
        if (pos == nullptr || !ClientOnScreen(hwnd, &client))
            return 0;
        if ((pos->flags & SWP_NOSIZE) == 0) {
            const WPARAM kind = IsIconic(hwnd) ? SIZE_MINIMIZED : (IsZoomed(hwnd) ? SIZE_MAXIMIZED : SIZE_RESTORED);
            SendMessageW(hwnd, WM_SIZE, kind, MAKELPARAM(Width(client), Height(client)));
        }
        if ((pos->flags & SWP_NOMOVE) == 0)
            SendMessageW(hwnd, WM_MOVE, 0, MAKELPARAM(client.left, client.top));
        return 0;
    }
    case WM_PAINT: {
        // Painting nothing still validates the window. Without it NextMessage would report the
        // same WM_PAINT again and again.
        PAINTSTRUCT paint;
        BeginPaint(hwnd, &paint);
        EndPaint(hwnd, &paint);
        return 0;
    }
    case WM_SETTEXT: {
        std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
        if (w == nullptr)
            return 0;
        {
            std::lock_guard<std::mutex> hold(Layer().lock);
            w->title = lParam != 0 ? reinterpret_cast<const char16_t *>(lParam) : u"";
        }
        TellDriver(w, UI_CHANGE_TITLE);
        return 1;
    }
    case WM_GETTEXT:
        return GetWindowTextW(hwnd, reinterpret_cast<char16_t *>(lParam), (int)wParam);
    case WM_SETCURSOR: {
        // Over the client area the class's cursor is shown unless the window chose its own.
        std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
        // The low word of lParam is the hit test. Outside the client area, or for a class without
        // a cursor, the present cursor stays.
        if (w == nullptr || LOWORD((uintptr_t)lParam) != kHitClient || !w->windowClass->cursor)
            return 0;
        SetCursor(w->windowClass->cursor);
        return 1;
    }
    case WM_SETICON: {
        std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
        if (w == nullptr)
            return 0;
        HICON previous;
        {
            std::lock_guard<std::mutex> hold(Layer().lock);
            // Returns the former icon but does not destroy it; the caller decides. The driver
            // reads the new one through Win32_GetWindowIcon.
            HICON &slot = wParam == ICON_BIG ? w->bigIcon : w->smallIcon;
            previous = slot;
            slot = HICON((uint64_t)lParam);
        }
        TellDriver(w, UI_CHANGE_ICON);
        return (LRESULT)previous.value;
    }
    default:
        return 0;
    }
}

LRESULT CallWindowProcW(WNDPROC procedure, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return procedure != nullptr ? procedure(hwnd, message, wParam, lParam) : 0;
}

HICON Win32_GetWindowIcon(HWND hwnd) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return HICON();
    std::lock_guard<std::mutex> hold(Layer().lock);
    if (w->bigIcon)
        return w->bigIcon;
    if (w->smallIcon)
        return w->smallIcon;
    return w->windowClass->icon;
}

// ---- Messages ----

bool PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    // Without a window the message goes to the calling thread's own queue, where DispatchMessageW
    // later drops it unless it belongs to a timer callback.
    if (!hwnd)
        return PostThreadMessageW(GetCurrentThreadId(), message, wParam, lParam);
    std::shared_ptr<ThreadQueue> q;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        std::shared_ptr<WindowRecord> w = FindWindowLocked(hwnd);
        // The queue belongs to the thread that made the window, which need not be the caller's.
        if (w != nullptr)
            q = QueueLocked(w->thread, true);
    }
    if (q == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    PostToQueue(q, MSG{hwnd, message, wParam, lParam, (DWORD)GetTickCount64(), {}});
    return true;
}

bool PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<ThreadQueue> q;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        // Only the calling thread may bring its own queue into being here. For another thread
        // without one the call fails, since nothing there would read the message.
        q = QueueLocked(threadId, threadId == Platform_GetCurrentThreadId());
    }
    if (q == nullptr) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return false;
    }
    PostToQueue(q, MSG{HWND(), message, wParam, lParam, (DWORD)GetTickCount64(), {}});
    return true;
}

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return 0;
    const DWORD self = Platform_GetCurrentThreadId();
    // On the window's own thread the procedure is called directly, ahead of everything that waits
    // in the queue.
    if (w->thread == self)
        return CallProcedure(w, message, wParam, lParam);
    // Another thread's window: its thread handles the message at its next look at its queue while this one waits,
    // answering what is sent to it meanwhile.
    SentMessage sent{hwnd, message, wParam, lParam, 0, self, false};
    std::shared_ptr<ThreadQueue> target, own;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        target = QueueLocked(w->thread, true);
        // The sender needs a queue of its own, because ProcessSent wakes it only if it already has
        // one.
        own = QueueLocked(self, true);
        target->sent.push_back(&sent);
    }
    WakeQueue(target);
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(Layer().lock);
            if (sent.done)
                return sent.result;
        }
        // Answering messages here prevents two threads that send to each other from waiting
        // forever. A wake-up for a posted message is used up by this loop, but nothing is lost:
        // NextMessage looks at the queue before it waits.
        ProcessSent(own);
        WaitOnQueue(own, UINT64_MAX);
    }
}

void PostQuitMessage(int exitCode) {
    std::shared_ptr<ThreadQueue> q;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        q = QueueLocked(Platform_GetCurrentThreadId(), true);
        q->quit = true;
        q->quitCode = exitCode;
    }
    WakeQueue(q);
}

bool GetMessageW(MSG *msg, HWND hwnd, UINT first, UINT last) {
    CHECK_POINTER(msg);
    bool quit = false;
    // The result is not needed: a waiting call returns only with a message. WM_QUIT gives false,
    // which ends the usual loop.
    NextMessage(msg, hwnd, first, last, true, true, &quit);
    return !quit;
}

bool PeekMessageW(MSG *msg, HWND hwnd, UINT first, UINT last, UINT remove) {
    CHECK_POINTER(msg);
    bool quit = false;
    return NextMessage(msg, hwnd, first, last, (remove & PM_REMOVE) != 0, false, &quit);
}

bool WaitMessageTimeout(uint32_t milliseconds) {
    auto &s = Layer();
    const DWORD self = Platform_GetCurrentThreadId();
    // UINT32_MAX means without limit. Any other time becomes a fixed deadline, so repeated
    // wake-ups do not lengthen the wait.
    const uint64_t deadline = milliseconds == UINT32_MAX ? UINT64_MAX : GetTickCount64() + milliseconds;
    MSG msg;
    for (;;) {
        // Looking also answers messages sent by other threads, which do not count as a message
        // here.
        if (PeekMessageW(&msg, HWND(), 0, 0, PM_NOREMOVE))
            return true;
        if (deadline != UINT64_MAX && GetTickCount64() >= deadline)
            return false;
        // A timer falling due is a message too, and nothing wakes the queue for it: the wait ends at the first one.
        // A wake-up that left no message (one that came before the wait began) waits again.
        uint64_t until = deadline;
        std::shared_ptr<ThreadQueue> q;
        {
            std::lock_guard<std::mutex> hold(s.lock);
            q = QueueLocked(self, true);
            for (const TimerRecord &t : s.timers)
                if (t.thread == self)
                    until = std::min(until, t.due);
        }
        WaitOnQueue(q, until);
    }
}

bool TranslateMessage(const MSG *) {
    return false;
}

LRESULT DispatchMessageW(const MSG *msg) {
    CHECK_POINTER(msg);
    // A callback timer needs no window and is handled first. The procedure is called without the
    // lock, so it may set or kill timers. A tick whose timer was killed after the message was
    // fetched is dropped.
    if (msg->message == WM_TIMER && msg->lParam != 0) {
        // Only a callback of a live timer is called: a posted WM_TIMER cannot name code to run.
        TIMERPROC procedure = nullptr;
        {
            std::lock_guard<std::mutex> hold(Layer().lock);
            for (const TimerRecord &t : Layer().timers)
                if (t.hwnd == msg->hwnd && t.id == msg->wParam && (LPARAM)(uintptr_t)t.procedure == msg->lParam)
                    procedure = t.procedure;
        }
        if (procedure != nullptr)
            procedure(msg->hwnd, WM_TIMER, msg->wParam, (DWORD)GetTickCount64());
        return 0;
    }
    if (!msg->hwnd)
        return 0;
    std::shared_ptr<WindowRecord> w = FindWindow(msg->hwnd);
    if (w == nullptr)
        return 0;
    return CallProcedure(w, msg->message, msg->wParam, msg->lParam);
}

// Sets or restarts a timer. Without a window an id the calling thread does not already use is
// replaced by a new one, so the caller must keep the returned id for KillTimer.
uintptr_t SetTimer(HWND hwnd, uintptr_t id, UINT milliseconds, TIMERPROC procedure) {
    if (hwnd) {
        std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
        if (w == nullptr)
            return 0;
        if (w->thread != Platform_GetCurrentThreadId()) {
            SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
            return 0;
        }
    }
    const uint64_t period = std::max<UINT>(milliseconds, USER_TIMER_MINIMUM);
    const uint64_t now = GetTickCount64();
    const DWORD self = Platform_GetCurrentThreadId();
    auto &s = Layer();
    std::shared_ptr<ThreadQueue> q;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        q = QueueLocked(self, true);
        TimerRecord *existing = nullptr;
        // The same window and id restarts the existing timer with the new period and callback
        // instead of adding a second one. Timers without a window are compared within their thread
        // only.
        for (TimerRecord &t : s.timers)
            if (t.hwnd == hwnd && t.id == id && (hwnd || t.thread == self))
                existing = &t;
        if (existing == nullptr) {
            if (!hwnd)
                id = s.nextThreadTimer++;
            s.timers.push_back(TimerRecord{hwnd, id, self, period, now + period, procedure});
        } else {
            existing->period = period;
            existing->due = now + period;
            existing->procedure = procedure;
        }
    }
    // A wait already under way was limited by the earlier timers, so the thread has to look again
    // to take the new due time into account.
    WakeQueue(q);
    return hwnd ? (id != 0 ? id : 1) : id;
}

bool KillTimer(HWND hwnd, uintptr_t id) {
    auto &s = Layer();
    std::lock_guard<std::mutex> hold(s.lock);
    // A tick already fetched is not called back: DispatchMessageW finds no such callback any more,
    // but a tick without a callback still reaches the window.
    const size_t removed = std::erase_if(s.timers, [&](const TimerRecord &t) {
        return t.hwnd == hwnd && t.id == id && (hwnd || t.thread == Platform_GetCurrentThreadId());
    });
    if (removed == 0)
        Platform_SetLastError(ERROR_INVALID_PARAMETER);
    return removed > 0;
}

// ---- Painting ----

bool InvalidateRect(HWND hwnd, const RECT *, bool) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return false;
    std::shared_ptr<ThreadQueue> q;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        // The rectangle is ignored: a window is always invalid as a whole. The wake-up goes to the
        // window's thread, so any thread may ask for a repaint.
        w->invalid = true;
        q = QueueLocked(w->thread, true);
    }
    WakeQueue(q);
    return true;
}

bool ValidateRect(HWND hwnd, const RECT *) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return false;
    std::lock_guard<std::mutex> hold(Layer().lock);
    w->invalid = false;
    return true;
}

bool UpdateWindow(HWND hwnd) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return false;
    bool invalid;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        invalid = w->invalid;
    }
    // Calls the procedure at once, past the queue. If the procedure does not validate the window,
    // NextMessage reports the WM_PAINT again.
    if (invalid)
        CallProcedure(w, WM_PAINT, 0, 0);
    return true;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT *paint) {
    CHECK_POINTER(paint);
    *paint = PAINTSTRUCT{};
    // Validated before the drawing, not after it, so that an InvalidateRect during the painting
    // leads to another WM_PAINT. The area to paint is the whole client area.
    if (!ValidateRect(hwnd, nullptr))
        return HDC();
    GetClientRect(hwnd, &paint->rcPaint);
    paint->hdc = GetDC(hwnd);
    return paint->hdc;
}

bool EndPaint(HWND hwnd, const PAINTSTRUCT *paint) {
    CHECK_POINTER(paint);
    ReleaseDC(hwnd, paint->hdc);
    return true;
}

HDC GetDC(HWND hwnd) {
    if (hwnd && !IsWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return HDC();
    }
    auto &s = Layer();
    std::lock_guard<std::mutex> hold(s.lock);
    // Each call makes a new context, which stays in the table until ReleaseDC. Without a window
    // the context is valid but has no pixels.
    const HDC dc(NewHandle(s));
    s.dcs[dc.value] = DcRecord{hwnd, false, HBITMAP()};
    return dc;
}

int ReleaseDC(HWND, HDC dc) {
    auto &s = Layer();
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.dcs.find(dc.value);
    // Contexts from CreateCompatibleDC are not released here but by DeleteDC, which in turn
    // refuses a window's context.
    if (it == s.dcs.end() || it->second.memory)
        return 0;
    s.dcs.erase(it);
    return 1;
}

HDC CreateCompatibleDC(HDC) {
    auto &s = Layer();
    std::lock_guard<std::mutex> hold(s.lock);
    const HDC dc(NewHandle(s));
    s.dcs[dc.value] = DcRecord{HWND(), true, HBITMAP()};
    return dc;
}

bool DeleteDC(HDC dc) {
    auto &s = Layer();
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.dcs.find(dc.value);
    if (it == s.dcs.end() || !it->second.memory) {
        Platform_SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    // The selected bitmap is given free but not deleted: it belongs to the program, which can now
    // call DeleteObject.
    auto b = s.bitmaps.find(it->second.selected.value);
    if (b != s.bitmaps.end())
        b->second.selectedIn--;
    s.dcs.erase(it);
    return true;
}

// Only bitmaps can be selected, and only into a memory context. A null object deselects. The
// former bitmap is counted down before the new one is counted up, so selecting the same one twice
// leaves its count unchanged.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
    auto &s = Layer();
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.dcs.find(dc.value);
    if (it == s.dcs.end() || !it->second.memory || (object && s.bitmaps.count(object.value) == 0)) {
        Platform_SetLastError(ERROR_INVALID_HANDLE);
        return HGDIOBJ();
    }
    const HBITMAP previous = it->second.selected;
    auto old = s.bitmaps.find(previous.value);
    if (old != s.bitmaps.end())
        old->second.selectedIn--;
    it->second.selected = object;
    if (object)
        s.bitmaps[object.value].selectedIn++;
    return previous;
}

HBITMAP CreateDIBSection(HDC, const BITMAPINFO *info, UINT usage, void **bits, void *, DWORD) {
    CHECK_POINTER(info);
    if (bits != nullptr)
        *bits = nullptr;
    const BITMAPINFOHEADER &h = info->bmiHeader;
    // A negative height means top-down rows. It is widened before the sign is turned, since the
    // most negative 32-bit value has no positive counterpart.
    const int64_t width = h.biWidth, height = h.biHeight < 0 ? -(int64_t)h.biHeight : h.biHeight;
    // Frames up to 16384 pixels a side: larger requests are refused before any allocation.
    if (usage != DIB_RGB_COLORS || h.biBitCount != 32 || h.biCompression != BI_RGB || width <= 0 || height <= 0 ||
        width > 16384 || height > 16384) {
        Platform_SetLastError(ERROR_INVALID_PARAMETER);
        return HBITMAP();
    }
    BitmapRecord record;
    record.width = (int)width;
    record.height = (int)height;
    record.topDown = h.biHeight < 0;
    // The limits above keep this to at most 16384 x 16384 x 4 bytes, which is 1 GiB. The
    // parentheses at the end set all pixels to zero, and nothrow makes a shortage an error code.
    record.bits.reset(new (std::nothrow) uint8_t[(size_t)(width * height * 4)]());
    if (record.bits == nullptr) {
        Platform_SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return HBITMAP();
    }
    auto &s = Layer();
    std::lock_guard<std::mutex> hold(s.lock);
    const HBITMAP bitmap(NewHandle(s));
    // The caller draws straight into this memory. The record owns it, and moving the record into
    // the table leaves the address as it is, so the pointer is valid until DeleteObject.
    if (bits != nullptr)
        *bits = record.bits.get();
    s.bitmaps[bitmap.value] = std::move(record);
    return bitmap;
}

bool DeleteObject(HGDIOBJ object) {
    auto &s = Layer();
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.bitmaps.find(object.value);
    // A bitmap still selected in a context stays alive and the call fails. The program first
    // selects another one or deletes the context.
    if (it == s.bitmaps.end() || it->second.selectedIn > 0) {
        Platform_SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    s.bitmaps.erase(it);
    return true;
}

// The pointer given out is used without the lock and ends with DeleteObject, so the caller must
// keep the bitmap that long.
bool GetDIBSectionPixels(HBITMAP bitmap, int *width, int *height, void **bits) {
    auto &s = Layer();
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.bitmaps.find(bitmap.value);
    if (it == s.bitmaps.end())
        return false;
    if (width != nullptr)
        *width = it->second.width;
    if (height != nullptr)
        *height = it->second.height;
    if (bits != nullptr)
        *bits = it->second.bits.get();
    return true;
}

bool BitBlt(HDC target, int x, int y, int width, int height, HDC source, int sourceX, int sourceY, DWORD rop) {
    if (rop != SRCCOPY) {
        Platform_SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::shared_ptr<WindowRecord> shown;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        PixelTarget to, from;
        // The target is resolved first: for a window this may replace its buffer, and a source of
        // the same window must then point to the new one.
        if (!PixelsOfDcLocked(target, &to, true) || !PixelsOfDcLocked(source, &from, false)) {
            Platform_SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        // Clipped to both pixel areas.
        if (x < 0) {
            sourceX -= x;
            width += x;
            x = 0;
        }
        if (y < 0) {
            sourceY -= y;
            height += y;
            y = 0;
        }
        // Negative source coordinates cut the start of the copy in the same way. A target x of -10
        // with a width of 100 turned above into x = 0, sourceX = 10 and width = 90.
        if (sourceX < 0) {
            x -= sourceX;
            width += sourceX;
            sourceX = 0;
        }
        if (sourceY < 0) {
            y -= sourceY;
            height += sourceY;
            sourceY = 0;
        }
        // Cut to what is left of both areas. The result can be zero or negative, and then nothing
        // is copied but the call still succeeds.
        width = std::min({width, to.width - x, from.width - sourceX});
        height = std::min({height, to.height - y, from.height - sourceY});
        for (int row = 0; row < height && width > 0; row++)
            memmove(RowOf(to, y + row) + (size_t)x * 4, RowOf(from, sourceY + row) + (size_t)sourceX * 4,
                    (size_t)width * 4);
        shown = to.window;
    }
    if (shown != nullptr)
        Present(shown);
    return true;
}

bool UpdateLayeredWindow(HWND hwnd, HDC, const POINT *position, const SIZE *size, HDC source,
                         const POINT *sourcePosition, COLORREF, const BLENDFUNCTION *, DWORD) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return false;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        if ((w->exStyle & WS_EX_LAYERED) == 0) {
            Platform_SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
    }
    // The window is moved and sized first, because its procedure may bound the size. The pixels
    // below are then cut to the client area that really resulted.
    if (position != nullptr || size != nullptr) {
        UINT flags = SWP_NOZORDER | SWP_NOACTIVATE;
        if (position == nullptr)
            flags |= SWP_NOMOVE;
        if (size == nullptr)
            flags |= SWP_NOSIZE;
        SetWindowPos(hwnd, HWND(), position != nullptr ? position->x : 0, position != nullptr ? position->y : 0,
                     size != nullptr ? size->cx : 0, size != nullptr ? size->cy : 0, flags);
    }
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        PixelTarget from;
        if (!PixelsOfDcLocked(source, &from, false)) {
            Platform_SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        // The source covers the whole window; what the screen shows of a window is its client area, the region of
        // the source inside the frame.
        const RECT c = ClientOnScreenLocked(*w);
        const int width = Width(c);
        const int height = Height(c);
        // The part of the source under the frame is skipped. With a frame of 8 on the left and 31
        // on top, copying from (0, 0) starts at pixel (8, 31).
        const int sx = (sourcePosition != nullptr ? sourcePosition->x : 0) + (c.left - w->window.left);
        const int sy = (sourcePosition != nullptr ? sourcePosition->y : 0) + (c.top - w->window.top);
        if (width < 0 || height < 0 || sx < 0 || sy < 0) {
            Platform_SetLastError(ERROR_INVALID_PARAMETER);
            return false;
        }
        // The buffer is cleared to transparent first, so a source smaller than the client area
        // leaves no old pixels at the right and the bottom.
        w->pixels.assign((size_t)width * (size_t)height * 4, 0);
        w->pixelWidth = width;
        w->pixelHeight = height;
        const int rows = std::min(height, from.height - sy), columns = std::min(width, from.width - sx);
        for (int row = 0; row < rows && columns > 0; row++)
            memcpy(&w->pixels[(size_t)row * (size_t)width * 4], RowOf(from, sy + row) + (size_t)sx * 4,
                   (size_t)columns * 4);
    }
    Present(w);
    return true;
}

bool Win32_GetWindowPixels(HWND hwnd, std::string *pixels, int *width, int *height) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return false;
    std::lock_guard<std::mutex> hold(Layer().lock);
    // Nothing was drawn yet. After that the buffer is as last drawn, and its size may lag behind
    // the client area.
    if (w->pixels.empty())
        return false;
    pixels->assign(reinterpret_cast<const char *>(w->pixels.data()), w->pixels.size());
    *width = w->pixelWidth;
    *height = w->pixelHeight;
    return true;
}

// ---- Frames, metrics, monitors, DPI ----

bool AdjustWindowRectEx(RECT *rect, DWORD style, bool menu, DWORD exStyle) {
    return AdjustWindowRectExForDpi(rect, style, menu, exStyle, SystemDpi());
}

// The reverse of the default WM_NCCALCSIZE, from the same FrameInsets. At 96 DPI a client area of
// (0, 0, 800, 600) with caption and sizing border becomes (-8, -31, 808, 608). The menu flag
// changes nothing.
bool AdjustWindowRectExForDpi(RECT *rect, DWORD style, bool, DWORD exStyle, UINT dpi) {
    CHECK_POINTER(rect);
    RECT insets;
    FrameInsets(style, exStyle, dpi, &insets);
    rect->left -= insets.left;
    rect->top -= insets.top;
    rect->right += insets.right;
    rect->bottom += insets.bottom;
    return true;
}

int GetSystemMetrics(int index) {
    return GetSystemMetricsForDpi(index, SystemDpi());
}

int GetSystemMetricsForDpi(int index, UINT dpi) {
    switch (index) {
    case SM_CXSCREEN:
        return Width(PrimaryOf(Monitors()).bounds);
    case SM_CYSCREEN:
        return Height(PrimaryOf(Monitors()).bounds);
    case SM_CYCAPTION:
        return MulDiv(kCaption, (int)dpi, 96);
    case SM_CXFIXEDFRAME:
    case SM_CYFIXEDFRAME:
        return MulDiv(kFixedFrame, (int)dpi, 96);
    case SM_CXFRAME:
    case SM_CYFRAME:
        return MulDiv(kSizingBorder, (int)dpi, 96);
    case SM_CXPADDEDBORDER:
        // The sizing border is whole in SM_CXFRAME: nothing pads it.
        return 0;
    case SM_SHUTTINGDOWN:
        return gShuttingDown.load(std::memory_order_relaxed) ? 1 : 0;
    default:
        return 0;
    }
}

HMONITOR MonitorFromWindow(HWND hwnd, DWORD flags) {
    RECT r;
    const std::vector<UIMonitor> list = Monitors();
    // Without a valid window there is no rectangle to compare, so both other flags give the
    // primary monitor.
    if (!GetWindowRect(hwnd, &r)) {
        if (flags == MONITOR_DEFAULTTONULL)
            return HMONITOR();
        for (size_t i = 0; i < list.size(); i++)
            if (list[i].primary)
                return HMONITOR((uint64_t)i + 1);
        return HMONITOR(1);
    }
    const int index = MonitorIndexForRect(list, r, flags);
    // A monitor handle is its place in the driver's list plus 1, so that 0 can mean none. It is
    // good only as long as that list stays the same.
    return index < 0 ? HMONITOR() : HMONITOR((uint64_t)index + 1);
}

HMONITOR MonitorFromPoint(POINT point, DWORD flags) {
    // The point becomes an empty rectangle, which MonitorIndexForRect treats as a point.
    const int index = MonitorIndexForRect(Monitors(), RECT{point.x, point.y, point.x, point.y}, flags);
    return index < 0 ? HMONITOR() : HMONITOR((uint64_t)index + 1);
}

namespace {
bool MonitorByHandle(HMONITOR monitor, UIMonitor *out) {
    const std::vector<UIMonitor> list = Monitors();
    // A handle beyond the present list, for instance of a monitor unplugged since, is refused and
    // not read past the end.
    if (!monitor || monitor.value > list.size())
        return false;
    *out = list[monitor.value - 1];
    return true;
}
} // namespace

bool GetMonitorInfoW(HMONITOR monitor, MONITORINFO *info) {
    CHECK_POINTER(info);
    UIMonitor m;
    if (!MonitorByHandle(monitor, &m)) {
        Platform_SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    info->rcMonitor = m.bounds;
    info->rcWork = m.work;
    info->dwFlags = m.primary ? MONITORINFOF_PRIMARY : 0;
    return true;
}

HRESULT GetDpiForMonitor(HMONITOR monitor, int, UINT *dpiX, UINT *dpiY) {
    UIMonitor m;
    if (!MonitorByHandle(monitor, &m) || dpiX == nullptr || dpiY == nullptr)
        return (HRESULT)0x80070057; // E_INVALIDARG
    *dpiX = m.dpi;
    *dpiY = m.dpi;
    return 0;
}

HRESULT GetScaleFactorForMonitor(HMONITOR monitor, UINT *scale) {
    UIMonitor m;
    if (!MonitorByHandle(monitor, &m) || scale == nullptr)
        return (HRESULT)0x80070057;
    *scale = m.scalePercent;
    return 0;
}

UINT GetDpiForWindow(HWND hwnd) {
    RECT r;
    // The DPI of the monitor the window lies on now, not the one recorded for WM_DPICHANGED. The
    // two can differ until FollowDpi has run.
    if (!GetWindowRect(hwnd, &r))
        return 0;
    return DpiForRect(r);
}

UINT Win32_GetTextScaleFactor() {
    const UINT percent = Driver()->TextScalePercent();
    return percent == 0 ? 100 : percent;
}

int MulDiv(int number, int numerator, int denominator) {
    if (denominator == 0)
        return -1;
    // The product is formed in 64 bits, where two 32-bit factors cannot overflow. Signs are taken
    // off before the rounding: MulDiv(-5, 1, 2) gives (5 + 1) / 2 = 3, and so -3. A result beyond
    // 32 bits gives -1, as a zero denominator does.
    const int64_t product = (int64_t)number * numerator;
    const int64_t magnitude = product < 0 ? -product : product;
    const int64_t divisor = denominator < 0 ? -(int64_t)denominator : denominator;
    // Rounded half away from zero, as Win32 rounds.
    const int64_t rounded = (magnitude + divisor / 2) / divisor;
    const int64_t result = ((product < 0) != (denominator < 0)) ? -rounded : rounded;
    if (result > INT_MAX || result < INT_MIN)
        return -1;
    return (int)result;
}

// ---- Cursor, capture, focus ----

bool GetCursorPos(POINT *point) {
    CHECK_POINTER(point);
    *point = Driver()->CursorPos();
    return true;
}

bool SetCursorPos(int x, int y) {
    Driver()->SetCursorPos(POINT{x, y});
    return true;
}

HCURSOR LoadCursorW(HINSTANCE instance, const char16_t *name) {
    static constexpr uint32_t kSystem[] = {IDC_ARROW,    IDC_IBEAM,       IDC_WAIT,   IDC_CROSS,   IDC_SIZENWSE,
                                           IDC_SIZENESW, IDC_SIZEWE,      IDC_SIZENS, IDC_SIZEALL, IDC_NO,
                                           IDC_HAND,     IDC_APPSTARTING, IDC_HELP};
    if (instance || !IS_INTRESOURCE(name))
        return HCURSOR();
    // The handle is the cursor's number itself, so no table is needed and the driver's snapshot
    // can turn it back into the IDC_ value.
    const uint32_t id = (uint32_t)(uintptr_t)name;
    for (uint32_t known : kSystem)
        if (known == id)
            return HCURSOR(id);
    Platform_SetLastError(ERROR_INVALID_CURSOR_HANDLE);
    return HCURSOR();
}

// The cursor is shared by the layer, but only windows of the calling thread are reported, since
// window operations of the driver run on the owner's thread. They are collected under the lock and
// told after it.
HCURSOR SetCursor(HCURSOR cursor) {
    HCURSOR previous;
    std::vector<std::shared_ptr<WindowRecord>> own;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        previous = Layer().cursor;
        Layer().cursor = cursor;
        const DWORD self = Platform_GetCurrentThreadId();
        for (auto &[value, w] : Layer().windows)
            if (w->thread == self && !w->destroyed)
                own.push_back(w);
    }
    // WM_SETCURSOR can set the same cursor over and over, so the driver hears only of a real
    // change.
    if (!(previous == cursor))
        for (auto &w : own)
            TellDriver(w, UI_CHANGE_CURSOR);
    return previous;
}

HCURSOR GetCursor() {
    std::lock_guard<std::mutex> hold(Layer().lock);
    return Layer().cursor;
}

HWND SetCapture(HWND hwnd) {
    if (!IsWindow(hwnd))
        return HWND();
    HWND previous;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        previous = Layer().capture;
        Layer().capture = hwnd;
    }
    Driver()->Capture(hwnd, true);
    // The former holder is told after the new one is recorded, with the new holder in lParam. A
    // window that captures again gets no message.
    if (previous && !(previous == hwnd))
        SendMessageW(previous, WM_CAPTURECHANGED, 0, (LPARAM)hwnd.value);
    return previous;
}

bool ReleaseCapture() {
    HWND previous;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        previous = Layer().capture;
        // Cleared before the message goes out, so a handler that calls ReleaseCapture itself finds
        // nothing to release and the calls end.
        Layer().capture = HWND();
    }
    if (previous) {
        Driver()->Capture(previous, false);
        SendMessageW(previous, WM_CAPTURECHANGED, 0, 0);
    }
    return true;
}

HWND GetCapture() {
    std::lock_guard<std::mutex> hold(Layer().lock);
    return Layer().capture;
}

bool TrackMouseEvent(TRACKMOUSEEVENT *track) {
    CHECK_POINTER(track);
    std::shared_ptr<WindowRecord> w = FindWindow(track->hwndTrack);
    if (w == nullptr)
        return false;
    std::lock_guard<std::mutex> hold(Layer().lock);
    // TME_CANCEL, or a call without TME_LEAVE, withdraws an earlier request.
    w->trackLeave = (track->dwFlags & TME_LEAVE) != 0 && (track->dwFlags & TME_CANCEL) == 0;
    return true;
}

void Win32_PointerLeft(HWND hwnd) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        if (!w->trackLeave)
            return;
        // One request gives one message. The window has to call TrackMouseEvent again when the
        // pointer comes back.
        w->trackLeave = false;
    }
    PostMessageW(hwnd, WM_MOUSELEAVE, 0, 0);
}

bool SetForegroundWindow(HWND hwnd) {
    std::shared_ptr<WindowRecord> w = FindWindow(hwnd);
    if (w == nullptr)
        return false;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        // Recorded at once, so GetForegroundWindow agrees before the desktop has acted. The focus
        // changes only when the driver reports it through UIDriver_FocusChanged.
        Layer().foreground = hwnd;
    }
    TellDriver(w, UI_CHANGE_ACTIVATE);
    return true;
}

HWND GetForegroundWindow() {
    std::lock_guard<std::mutex> hold(Layer().lock);
    return Layer().foreground;
}

// The layer's threads share one input state and the driver activates with the display's current time, which the
// desktop's focus-stealing rule accepts: there is nothing left to attach or allow.
bool AllowSetForegroundWindow(DWORD) {
    return true;
}
bool AttachThreadInput(DWORD, DWORD, bool) {
    return true;
}

bool SystemParametersInfoW(UINT action, UINT, void *value, UINT) {
    std::lock_guard<std::mutex> hold(Layer().lock);
    switch (action) {
    case SPI_GETFOREGROUNDLOCKTIMEOUT:
        if (value == nullptr)
            return false;
        *static_cast<DWORD *>(value) = Layer().foregroundLockTimeout;
        return true;
    case SPI_SETFOREGROUNDLOCKTIMEOUT:
        // For setting, the number itself is passed in place of the pointer; for reading, value
        // points to where the number goes.
        Layer().foregroundLockTimeout = (DWORD)(uintptr_t)value;
        return true;
    default:
        Platform_SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
}

// ---- Menus ----

HMENU CreatePopupMenu() {
    auto &s = Layer();
    std::lock_guard<std::mutex> hold(s.lock);
    const HMENU menu(NewHandle(s));
    s.menus[menu.value] = MenuRecord{};
    return menu;
}

bool DestroyMenu(HMENU menu) {
    std::vector<HMENU> subMenus;
    {
        auto &s = Layer();
        std::lock_guard<std::mutex> hold(s.lock);
        auto it = s.menus.find(menu.value);
        if (it == s.menus.end()) {
            Platform_SetLastError(ERROR_INVALID_MENU_HANDLE);
            return false;
        }
        // The sub-menus are destroyed after the lock is released, as each call takes it again.
        // This menu leaves the table first, so a menu that contains itself does not recurse
        // without end.
        for (const MenuItemRecord &item : it->second.items)
            if (item.subMenu)
                subMenus.push_back(item.subMenu);
        s.menus.erase(it);
    }
    for (HMENU sub : subMenus)
        DestroyMenu(sub);
    return true;
}

bool IsMenu(HMENU menu) {
    std::lock_guard<std::mutex> hold(Layer().lock);
    return Layer().menus.count(menu.value) != 0;
}

bool InsertMenuItemW(HMENU menu, UINT item, bool byPosition, const MENUITEMINFOW *info) {
    CHECK_POINTER(info);
    auto &s = Layer();
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.menus.find(menu.value);
    if (it == s.menus.end()) {
        Platform_SetLastError(ERROR_INVALID_MENU_HANDLE);
        return false;
    }
    // Filled in apart from the menu, so a refused sub-menu leaves the list unchanged.
    MenuItemRecord record;
    if (!ApplyMenuItemLocked(&record, info)) {
        Platform_SetLastError(ERROR_INVALID_MENU_HANDLE);
        return false;
    }
    auto &items = it->second.items;
    size_t at = items.size();
    // A position past the end appends. By id the new item goes before the first match in this menu
    // alone: sub-menus are not searched, unlike in FindMenuItemLocked. An unknown id appends as
    // well.
    if (byPosition) {
        at = std::min<size_t>(item, items.size());
    } else {
        for (size_t i = 0; i < items.size(); i++)
            if (items[i].id == item) {
                at = i;
                break;
            }
    }
    items.insert(items.begin() + (ptrdiff_t)at, std::move(record));
    return true;
}

bool GetMenuItemInfoW(HMENU menu, UINT item, bool byPosition, MENUITEMINFOW *info) {
    CHECK_POINTER(info);
    std::lock_guard<std::mutex> hold(Layer().lock);
    MenuItemRecord *record = FindMenuItemLocked(menu, item, byPosition);
    if (record == nullptr) {
        // Tells a missing item from a missing menu, which FindMenuItemLocked reports alike as
        // null.
        Platform_SetLastError(Layer().menus.count(menu.value) != 0 ? ERROR_MENU_ITEM_NOT_FOUND
                                                                   : ERROR_INVALID_MENU_HANDLE);
        return false;
    }
    if ((info->fMask & (MIIM_TYPE | MIIM_FTYPE)) != 0)
        info->fType = record->type;
    if ((info->fMask & MIIM_STATE) != 0)
        info->fState = record->state;
    if ((info->fMask & MIIM_ID) != 0)
        info->wID = record->id;
    if ((info->fMask & MIIM_SUBMENU) != 0)
        info->hSubMenu = record->subMenu;
    if ((info->fMask & (MIIM_TYPE | MIIM_STRING)) != 0) {
        if (info->dwTypeData != nullptr && info->cch > 0)
            StrW_CopyView(info->dwTypeData, record->text, (size_t)info->cch + 1);
        info->cch = (UINT)record->text.size();
    }
    return true;
}

bool SetMenuItemInfoW(HMENU menu, UINT item, bool byPosition, const MENUITEMINFOW *info) {
    CHECK_POINTER(info);
    std::lock_guard<std::mutex> hold(Layer().lock);
    MenuItemRecord *record = FindMenuItemLocked(menu, item, byPosition);
    if (record == nullptr) {
        Platform_SetLastError(ERROR_MENU_ITEM_NOT_FOUND);
        return false;
    }
    return ApplyMenuItemLocked(record, info);
}

int GetMenuItemCount(HMENU menu) {
    std::lock_guard<std::mutex> hold(Layer().lock);
    auto it = Layer().menus.find(menu.value);
    if (it == Layer().menus.end()) {
        Platform_SetLastError(ERROR_INVALID_MENU_HANDLE);
        return -1;
    }
    return (int)it->second.items.size();
}

int TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND hwnd, const RECT *) {
    // The menu is copied first, because the driver's call lasts until the user has chosen and the
    // lock must not be held that long.
    std::vector<UIMenuItem> items;
    {
        std::lock_guard<std::mutex> hold(Layer().lock);
        if (Layer().menus.count(menu.value) == 0) {
            Platform_SetLastError(ERROR_INVALID_MENU_HANDLE);
            return 0;
        }
        MenuSnapshotLocked(menu, &items, 0);
    }
    const int chosen = Driver()->TrackMenu(items, POINT{x, y}, hwnd);
    if ((flags & TPM_RETURNCMD) != 0)
        return chosen;
    // The choice is posted, not sent, so the window handles WM_COMMAND after this call has
    // returned. With TPM_RETURNCMD the id is the result and no message follows.
    if (chosen != 0 && hwnd)
        PostMessageW(hwnd, WM_COMMAND, (WPARAM)chosen, 0);
    return chosen != 0 ? 1 : 0;
}

// ---- Icons ----

HICON LoadIconW(HINSTANCE instance, const char16_t *name) {
    // The program's own application icon is the only one that can be loaded. It is made at the
    // first call and shared from then on.
    if (!(instance == GetModuleHandleW(nullptr)) || !IS_INTRESOURCE(name) ||
        (uint32_t)(uintptr_t)name != IDI_APPLICATION_RESOURCE) {
        Platform_SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return HICON();
    }
    auto &s = Layer();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.appIcon) {
        // The program carries no icon resource here: a plain 32 x 32 square in the program's colour stands in.
        IconRecord icon;
        icon.width = icon.height = 32;
        icon.shared = true;
        icon.pixels.resize(32 * 32 * 4);
        for (size_t i = 0; i < icon.pixels.size(); i += 4) {
            icon.pixels[i] = 0xC0;
            icon.pixels[i + 1] = 0x70;
            icon.pixels[i + 2] = 0x20;
            icon.pixels[i + 3] = 0xFF;
        }
        s.appIcon = HICON(NewHandle(s));
        s.icons[s.appIcon.value] = std::move(icon);
    }
    return s.appIcon;
}

HICON CreateIconIndirect(const ICONINFO *info) {
    CHECK_POINTER(info);
    auto &s = Layer();
    std::lock_guard<std::mutex> hold(s.lock);
    // The colour bitmap alone makes the icon, and transparency comes from its alpha. The mask is
    // not read.
    auto b = s.bitmaps.find(info->hbmColor.value);
    if (b == s.bitmaps.end()) {
        Platform_SetLastError(ERROR_INVALID_HANDLE);
        return HICON();
    }
    IconRecord icon;
    icon.width = b->second.width;
    icon.height = b->second.height;
    icon.pixels.resize((size_t)icon.width * (size_t)icon.height * 4);
    // The pixels are copied top-down whatever the bitmap's order, so the bitmap may be changed or
    // deleted afterwards.
    const PixelTarget from{b->second.bits.get(), b->second.width, b->second.height, b->second.topDown, nullptr};
    for (int row = 0; row < icon.height; row++)
        memcpy(&icon.pixels[(size_t)row * (size_t)icon.width * 4], RowOf(from, row), (size_t)icon.width * 4);
    const HICON handle(NewHandle(s));
    s.icons[handle.value] = std::move(icon);
    return handle;
}

bool DestroyIcon(HICON icon) {
    auto &s = Layer();
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.icons.find(icon.value);
    if (it == s.icons.end()) {
        Platform_SetLastError(ERROR_INVALID_ICON_HANDLE);
        return false;
    }
    // A window may still hold the handle of a destroyed icon. Looking it up then fails in
    // Win32_GetIconPixels, since handles are not given out twice.
    if (!it->second.shared)
        s.icons.erase(it);
    return true;
}

bool Win32_GetIconPixels(HICON icon, std::string *pixels, int *width, int *height) {
    std::lock_guard<std::mutex> hold(Layer().lock);
    auto it = Layer().icons.find(icon.value);
    if (it == Layer().icons.end())
        return false;
    pixels->assign(reinterpret_cast<const char *>(it->second.pixels.data()), it->second.pixels.size());
    *width = it->second.width;
    *height = it->second.height;
    return true;
}

// ---- Message boxes ----

int MessageBoxW(HWND owner, const char16_t *text, const char16_t *caption, UINT type) {
    // The box is the driver's, called without the lock. A missing caption becomes "Error", as in
    // Win32, and a missing text an empty one.
    return Driver()->MessageBox(owner, StrW_ToUtf8(text != nullptr ? text : u""),
                                StrW_ToUtf8(caption != nullptr ? caption : u"Error"), type);
}

// ---- Names ----

std::string Win32_MessageName(UINT message) {
    static const struct {
        UINT message;
        const char *name;
    } kNames[] = {
        {WM_NULL, "WM_NULL"},
        {WM_CREATE, "WM_CREATE"},
        {WM_DESTROY, "WM_DESTROY"},
        {WM_MOVE, "WM_MOVE"},
        {WM_SIZE, "WM_SIZE"},
        {WM_ACTIVATE, "WM_ACTIVATE"},
        {WM_SETFOCUS, "WM_SETFOCUS"},
        {WM_KILLFOCUS, "WM_KILLFOCUS"},
        {WM_SETTEXT, "WM_SETTEXT"},
        {WM_GETTEXT, "WM_GETTEXT"},
        {WM_PAINT, "WM_PAINT"},
        {WM_CLOSE, "WM_CLOSE"},
        {WM_QUERYENDSESSION, "WM_QUERYENDSESSION"},
        {WM_QUIT, "WM_QUIT"},
        {WM_ERASEBKGND, "WM_ERASEBKGND"},
        {WM_SHOWWINDOW, "WM_SHOWWINDOW"},
        {WM_SETTINGCHANGE, "WM_SETTINGCHANGE"},
        {WM_CANCELMODE, "WM_CANCELMODE"},
        {WM_SETCURSOR, "WM_SETCURSOR"},
        {WM_GETMINMAXINFO, "WM_GETMINMAXINFO"},
        {WM_WINDOWPOSCHANGING, "WM_WINDOWPOSCHANGING"},
        {WM_WINDOWPOSCHANGED, "WM_WINDOWPOSCHANGED"},
        {WM_SETICON, "WM_SETICON"},
        {WM_NCCREATE, "WM_NCCREATE"},
        {WM_NCDESTROY, "WM_NCDESTROY"},
        {WM_NCCALCSIZE, "WM_NCCALCSIZE"},
        {WM_KEYDOWN, "WM_KEYDOWN"},
        {WM_KEYUP, "WM_KEYUP"},
        {WM_CHAR, "WM_CHAR"},
        {WM_COMMAND, "WM_COMMAND"},
        {WM_SYSCOMMAND, "WM_SYSCOMMAND"},
        {WM_TIMER, "WM_TIMER"},
        {WM_MOUSEMOVE, "WM_MOUSEMOVE"},
        {WM_LBUTTONDOWN, "WM_LBUTTONDOWN"},
        {WM_LBUTTONUP, "WM_LBUTTONUP"},
        {WM_LBUTTONDBLCLK, "WM_LBUTTONDBLCLK"},
        {WM_RBUTTONDOWN, "WM_RBUTTONDOWN"},
        {WM_RBUTTONUP, "WM_RBUTTONUP"},
        {WM_MBUTTONDOWN, "WM_MBUTTONDOWN"},
        {WM_MBUTTONUP, "WM_MBUTTONUP"},
        {WM_MOUSEWHEEL, "WM_MOUSEWHEEL"},
        {WM_PARENTNOTIFY, "WM_PARENTNOTIFY"},
        {WM_SIZING, "WM_SIZING"},
        {WM_CAPTURECHANGED, "WM_CAPTURECHANGED"},
        {WM_POWERBROADCAST, "WM_POWERBROADCAST"},
        {WM_MOUSELEAVE, "WM_MOUSELEAVE"},
        {WM_DPICHANGED, "WM_DPICHANGED"},
        {WM_GETDPISCALEDSIZE, "WM_GETDPISCALEDSIZE"},
    };
    for (const auto &row : kNames)
        if (row.message == message)
            return row.name;
    char text[32];
    // Private messages are shown as a distance from WM_USER, so WM_USER + 5 reads "WM_USER+5".
    // Other unknown numbers appear in hexadecimal with at least four digits, such as 0x0123.
    if (message >= WM_USER && message < 0x8000)
        snprintf(text, sizeof text, "WM_USER+%u", message - WM_USER);
    else
        snprintf(text, sizeof text, "0x%04x", message);
    return text;
}
