// The headless driver: windows exist as records and nothing is shown. Monitors, text scale, cursor and clock are
// virtual and set by whoever installs it; dialogs and menus are answered by a responder, or logged and answered
// negatively. Used by the unit tests and by the program when no display opens.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "skin/ui/uidriver.h"

class HeadlessUI : public UIDriver {
public:
    // With a virtual clock, time stands still until AdvanceClock; otherwise it is the monotonic clock.
    explicit HeadlessUI(bool virtualClock);

    // Answers to the questions a program asks; an empty function leaves the default (negative) answer.
    struct Responder {
        std::function<int(const std::string &text, const std::string &caption, UINT type)> messageBox;
        std::function<bool(const UIFileRequest &request, std::string *path)> openFile;
        std::function<bool(const std::string &title, const std::string &startFolder, std::string *path)> pickFolder;
        std::function<int(const std::vector<UIMenuItem> &items)> menu;
    };
    struct ProgressRecord {
        std::string title;
        std::string text;
        uint64_t done = 0;
        uint64_t total = 0;
        bool open = false;
    };
    struct TaskbarRecord {
        int state = 0;
        uint64_t done = 0;
        uint64_t total = 0;
        HICON overlay;
    };

    // ---- Controls ----
    void AdvanceClock(uint64_t milliseconds);
    void SetMonitors(std::vector<UIMonitor> monitors);
    void SetTextScale(UINT percent);
    void SetResponder(Responder responder);

    // ---- What the program did ----
    // The last state the layer gave of the window (a default record for an unknown one), and whether it is shown.
    UIWindowState Window(HWND hwnd);
    bool HasWindow(HWND hwnd);
    ProgressRecord Progress(uint64_t id);
    TaskbarRecord Taskbar(HWND hwnd);
    std::vector<UINotifyIcon> NotifyIcons();
    std::vector<UIFileRequest> FileRequests();
    // How many times the window's pixels were presented.
    int PresentCount(HWND hwnd);
    // The desktop drags asked for, in order: the window and the edge (0 a move); the window holding the pointer.
    std::vector<std::pair<HWND, int>> Drags();
    HWND Captured();

    // ---- UIDriver ----
    const char *Name() const override { return "headless"; }
    uint64_t Now() override;
    bool OwnsThread(DWORD) override { return false; }
    void Pump(int64_t) override {}
    void Wake() override {}
    bool HasVirtualClock() const override { return virtualClock_; }
    bool CreateWindow(const UIWindowState &state) override;
    void DestroyWindow(HWND hwnd) override;
    void UpdateWindow(const UIWindowState &state, uint32_t changes) override;
    void Present(HWND hwnd, const uint8_t *pixels, int width, int height) override;
    std::vector<UIMonitor> Monitors() override;
    UINT TextScalePercent() override;
    POINT CursorPos() override;
    void SetCursorPos(POINT point) override;
    int TrackMenu(const std::vector<UIMenuItem> &items, POINT at, HWND owner) override;
    int MessageBox(HWND owner, const std::string &text, const std::string &caption, UINT type) override;
    bool OpenFile(const UIFileRequest &request, std::string *path) override;
    bool PickFolder(HWND owner, const std::string &title, const std::string &startFolder, std::string *path) override;
    uint64_t ShowProgress(const std::string &title, const std::string &text) override;
    void SetProgress(uint64_t id, uint64_t done, uint64_t total) override;
    void CloseProgress(uint64_t id) override;
    bool NotifyIcon(UINT operation, const UINotifyIcon &icon) override;
    void TaskbarProgress(HWND hwnd, int state, uint64_t done, uint64_t total) override;
    void TaskbarOverlay(HWND hwnd, HICON icon) override;
    bool BeginDrag(HWND hwnd, int edge) override;
    void Capture(HWND hwnd, bool on) override;

private:
    const bool virtualClock_;
    std::mutex lock_;
    uint64_t clock_ = 0;
    std::vector<UIMonitor> monitors_;
    UINT textScale_ = 100;
    POINT cursor_{0, 0};
    Responder responder_;
    std::map<uint64_t, UIWindowState> windows_;
    std::map<uint64_t, int> presented_;
    std::map<uint64_t, ProgressRecord> progress_;
    uint64_t nextProgress_ = 1;
    std::map<uint64_t, TaskbarRecord> taskbar_;
    std::vector<UINotifyIcon> icons_;
    std::vector<UIFileRequest> fileRequests_;
    std::vector<std::pair<HWND, int>> drags_;
    HWND captured_;
};

// The answer of a message box that nobody can be asked: IDCANCEL for the OK/Cancel and Yes/No/Cancel sets, IDNO for
// Yes/No, otherwise 0.
int UI_NegativeAnswer(UINT type);
