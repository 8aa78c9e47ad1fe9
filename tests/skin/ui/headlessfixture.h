// A test with the headless driver on a virtual clock installed for its duration, and a window class whose
// procedure records every message it receives and can be given a hook for one message.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/strw.h"
#include "skin/ui/headlessui.h"
#include "skin/ui/uidriver.h"
#include "skin/ui/win32.h"

namespace xjqtest {

struct Received {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui_ = new HeadlessUI(true);
        delete UIDriver_Set(ui_);
        Recorded().clear();
        Hooks().clear();
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = Procedure;
        windowClass.lpszClassName = u"RecordingWindow";
        ASSERT_NE(RegisterClassExW(&windowClass), 0);
    }
    void TearDown() override {
        for (HWND hwnd : created_)
            if (IsWindow(hwnd))
                DestroyWindow(hwnd);
        MSG msg;
        while (PeekMessageW(&msg, HWND(), 0, 0, PM_REMOVE))
            if (msg.message == WM_QUIT)
                continue;
        Hooks().clear();
        UnregisterClassW(u"RecordingWindow", HINSTANCE());
        delete UIDriver_Set(nullptr);
    }

    // A recording window with the styles and an outer rectangle at (x, y) of (width x height).
    HWND MakeWindow(DWORD style = WS_CAPTION | WS_SYSMENU, DWORD exStyle = 0, int x = 100, int y = 100, int width = 400,
                    int height = 300, void *param = nullptr) {
        const HWND hwnd = CreateWindowExW(exStyle, u"RecordingWindow", u"Test", style, x, y, width, height, HWND(),
                                          HMENU(), GetModuleHandleW(nullptr), param);
        created_.push_back(hwnd);
        return hwnd;
    }

    // Dispatches every message that is due now; the number dispatched.
    int Pump() {
        int count = 0;
        MSG msg;
        while (PeekMessageW(&msg, HWND(), 0, 0, PM_REMOVE) && msg.message != WM_QUIT) {
            DispatchMessageW(&msg);
            count++;
        }
        return count;
    }

    // The messages the window received, by name, in order (those in `skip` left out).
    static std::vector<std::string> Names(HWND hwnd, const std::vector<UINT> &only = {}) {
        std::vector<std::string> names;
        for (const auto &[window, message] : Recorded()) {
            if (!(window == hwnd))
                continue;
            if (!only.empty() && std::find(only.begin(), only.end(), message.message) == only.end())
                continue;
            names.push_back(Win32_MessageName(message.message));
        }
        return names;
    }
    static std::vector<Received> Of(HWND hwnd, UINT message) {
        std::vector<Received> found;
        for (const auto &[window, m] : Recorded())
            if (window == hwnd && m.message == message)
                found.push_back(m);
        return found;
    }

    static std::vector<std::pair<HWND, Received>> &Recorded() {
        static std::vector<std::pair<HWND, Received>> recorded;
        return recorded;
    }
    // A hook answers the message in place of the default handling when it returns true.
    using Hook = std::function<bool(HWND, WPARAM, LPARAM, LRESULT *)>;
    static std::map<UINT, Hook> &Hooks() {
        static std::map<UINT, Hook> hooks;
        return hooks;
    }

    HeadlessUI *ui_ = nullptr;
    std::vector<HWND> created_;

private:
    static LRESULT Procedure(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        Recorded().push_back({hwnd, Received{message, wParam, lParam}});
        auto hook = Hooks().find(message);
        LRESULT result = 0;
        if (hook != Hooks().end() && hook->second(hwnd, wParam, lParam, &result))
            return result;
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
};

} // namespace xjqtest
