// The headless driver: records of what a program showed, virtual monitors, cursor and clock, and a responder for
// its questions.
#include "skin/ui/headlessui.h"

#include "core/clocks.h"
#include "core/log.h"

// Stands in for a desktop by keeping everything the program shows as records under one mutex.
// Calls through the driver interface write windows, progress, icons and drags, and the accessors
// hand back copies, so a caller can inspect them while other threads go on. Questions go to the
// installed responder; a message box without one is logged and gets the declining answer chosen
// here, while the other questions return 0 or false. Code that leaves the class, such as a
// responder or the clock notice, runs after the mutex is released.
int UI_NegativeAnswer(UINT type) {
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
        return IDCANCEL;
    case MB_YESNO:
        return IDNO;
    default:
        return 0;
    }
}

// Starts with one primary 1920 by 1080 monitor whose work area is 40 pixels shorter, so layout
// code has a monitor before SetMonitors is called.
HeadlessUI::HeadlessUI(bool virtualClock) : virtualClock_(virtualClock) {
    UIMonitor primary;
    primary.bounds = RECT{0, 0, 1920, 1080};
    primary.work = RECT{0, 0, 1920, 1040};
    primary.primary = true;
    monitors_.push_back(primary);
}

void HeadlessUI::AdvanceClock(uint64_t milliseconds) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        clock_ += milliseconds;
    }
    // Called with the lock released: a call back into Now() would otherwise block on the mutex
    // this thread already holds. With the real clock, clock_ moves too, but Now() does not read
    // it.
    UIDriver_ClockAdvanced();
}

void HeadlessUI::SetMonitors(std::vector<UIMonitor> monitors) {
    std::lock_guard<std::mutex> hold(lock_);
    monitors_ = std::move(monitors);
}

void HeadlessUI::SetTextScale(UINT percent) {
    std::lock_guard<std::mutex> hold(lock_);
    textScale_ = percent;
}

void HeadlessUI::SetResponder(Responder responder) {
    std::lock_guard<std::mutex> hold(lock_);
    responder_ = std::move(responder);
}

UIWindowState HeadlessUI::Window(HWND hwnd) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = windows_.find(hwnd.value);
    // An unknown window gives a default record, so HasWindow is the way to tell it from a real
    // one.
    return it != windows_.end() ? it->second : UIWindowState{};
}

bool HeadlessUI::HasWindow(HWND hwnd) {
    std::lock_guard<std::mutex> hold(lock_);
    return windows_.count(hwnd.value) != 0;
}

HeadlessUI::ProgressRecord HeadlessUI::Progress(uint64_t id) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = progress_.find(id);
    return it != progress_.end() ? it->second : ProgressRecord{};
}

HeadlessUI::TaskbarRecord HeadlessUI::Taskbar(HWND hwnd) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = taskbar_.find(hwnd.value);
    return it != taskbar_.end() ? it->second : TaskbarRecord{};
}

std::vector<UINotifyIcon> HeadlessUI::NotifyIcons() {
    std::lock_guard<std::mutex> hold(lock_);
    return icons_;
}

std::vector<UIFileRequest> HeadlessUI::FileRequests() {
    std::lock_guard<std::mutex> hold(lock_);
    return fileRequests_;
}

std::vector<std::pair<HWND, int>> HeadlessUI::Drags() {
    std::lock_guard<std::mutex> hold(lock_);
    return drags_;
}

HWND HeadlessUI::Captured() {
    std::lock_guard<std::mutex> hold(lock_);
    return captured_;
}

int HeadlessUI::PresentCount(HWND hwnd) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = presented_.find(hwnd.value);
    return it != presented_.end() ? it->second : 0;
}

uint64_t HeadlessUI::Now() {
    // virtualClock_ is const and needs no lock. The real clock is cut from microseconds to
    // milliseconds, so 1999 becomes 1.
    if (!virtualClock_)
        return Time_GetMonotonicMicroseconds() / 1000;
    std::lock_guard<std::mutex> hold(lock_);
    return clock_;
}

bool HeadlessUI::CreateWindow(const UIWindowState &state) {
    std::lock_guard<std::mutex> hold(lock_);
    windows_[state.hwnd.value] = state;
    return true;
}

void HeadlessUI::DestroyWindow(HWND hwnd) {
    std::lock_guard<std::mutex> hold(lock_);
    windows_.erase(hwnd.value);
    // The present count goes with the window, so PresentCount falls back to 0 for a destroyed
    // handle.
    presented_.erase(hwnd.value);
}

void HeadlessUI::UpdateWindow(const UIWindowState &state, uint32_t) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = windows_.find(state.hwnd.value);
    // An update for a window that was not created, or is already destroyed, is dropped; storing it
    // would bring the record back.
    if (it != windows_.end())
        it->second = state;
}

void HeadlessUI::Present(HWND hwnd, const uint8_t *, int, int) {
    std::lock_guard<std::mutex> hold(lock_);
    // The map starts a missing counter at 0, so the first frame makes it 1. The pixels themselves
    // are not kept.
    presented_[hwnd.value]++;
}

std::vector<UIMonitor> HeadlessUI::Monitors() {
    std::lock_guard<std::mutex> hold(lock_);
    return monitors_;
}

UINT HeadlessUI::TextScalePercent() {
    std::lock_guard<std::mutex> hold(lock_);
    return textScale_;
}

POINT HeadlessUI::CursorPos() {
    std::lock_guard<std::mutex> hold(lock_);
    return cursor_;
}

void HeadlessUI::SetCursorPos(POINT point) {
    std::lock_guard<std::mutex> hold(lock_);
    cursor_ = point;
}

int HeadlessUI::TrackMenu(const std::vector<UIMenuItem> &items, POINT, HWND) {
    // The function is copied out under the lock and called outside it. A responder may therefore
    // use the driver, or replace itself with SetResponder, without a deadlock.
    std::function<int(const std::vector<UIMenuItem> &)> answer;
    {
        std::lock_guard<std::mutex> hold(lock_);
        answer = responder_.menu;
    }
    return answer ? answer(items) : 0;
}

int HeadlessUI::MessageBox(HWND, const std::string &text, const std::string &caption, UINT type) {
    std::function<int(const std::string &, const std::string &, UINT)> answer;
    {
        std::lock_guard<std::mutex> hold(lock_);
        answer = responder_.messageBox;
    }
    if (answer)
        return answer(text, caption, type);
    // Nobody can be asked: the box is logged and answered as if the user declined, so nothing waits for ever.
    LOG_WARNING("%s: %s", caption.c_str(), text.c_str());
    return UI_NegativeAnswer(type);
}

bool HeadlessUI::OpenFile(const UIFileRequest &request, std::string *path) {
    std::function<bool(const UIFileRequest &, std::string *)> answer;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The request is recorded before anyone answers, so FileRequests() lists it even when
        // there is no responder.
        fileRequests_.push_back(request);
        answer = responder_.openFile;
    }
    return answer ? answer(request, path) : false;
}

bool HeadlessUI::PickFolder(HWND, const std::string &title, const std::string &startFolder, std::string *path) {
    std::function<bool(const std::string &, const std::string &, std::string *)> answer;
    {
        std::lock_guard<std::mutex> hold(lock_);
        answer = responder_.pickFolder;
    }
    return answer ? answer(title, startFolder, path) : false;
}

uint64_t HeadlessUI::ShowProgress(const std::string &title, const std::string &text) {
    std::lock_guard<std::mutex> hold(lock_);
    // Ids start at 1 and are not reused, so 0 never names a progress record.
    const uint64_t id = nextProgress_++;
    progress_[id] = ProgressRecord{title, text, 0, 0, true};
    return id;
}

void HeadlessUI::SetProgress(uint64_t id, uint64_t done, uint64_t total) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = progress_.find(id);
    if (it != progress_.end()) {
        it->second.done = done;
        it->second.total = total;
    }
}

void HeadlessUI::CloseProgress(uint64_t id) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = progress_.find(id);
    // The record stays with open set to false, so its last numbers can still be read through
    // Progress().
    if (it != progress_.end())
        it->second.open = false;
}

bool HeadlessUI::NotifyIcon(UINT operation, const UINotifyIcon &icon) {
    std::lock_guard<std::mutex> hold(lock_);
    // An icon is identified by window and id together. Removing the old entry first makes add and
    // modify the same step, and deleting an absent icon also succeeds.
    std::erase_if(icons_, [&](const UINotifyIcon &i) { return i.hwnd == icon.hwnd && i.id == icon.id; });
    if (operation != NIM_DELETE)
        icons_.push_back(icon);
    return true;
}

void HeadlessUI::TaskbarProgress(HWND hwnd, int state, uint64_t done, uint64_t total) {
    std::lock_guard<std::mutex> hold(lock_);
    // Indexing creates the record when missing. Progress and overlay share it, and each call
    // leaves the other's fields alone.
    TaskbarRecord &record = taskbar_[hwnd.value];
    record.state = state;
    record.done = done;
    record.total = total;
}

void HeadlessUI::TaskbarOverlay(HWND hwnd, HICON icon) {
    std::lock_guard<std::mutex> hold(lock_);
    taskbar_[hwnd.value].overlay = icon;
}

// Nothing moves by itself without a desktop: a test reports the drag's steps with UIDriver_ClientMoved.
bool HeadlessUI::BeginDrag(HWND hwnd, int edge) {
    std::lock_guard<std::mutex> hold(lock_);
    drags_.emplace_back(hwnd, edge);
    return true;
}

void HeadlessUI::Capture(HWND hwnd, bool on) {
    std::lock_guard<std::mutex> hold(lock_);
    if (on)
        captured_ = hwnd;
    else if (captured_ == hwnd)
        captured_ = HWND();
}
