// The program the launch and process task tests start.
//   xjq_launchchild [--exit=N] [--sleep=MS] [--window=MS] [--ignore-close]
// Without --window: sleeps MS milliseconds (default 0) and exits with N (default 0).
// With --window: maps a top-level X11 window (with _NET_WM_PID and WM_DELETE_WINDOW) after MS milliseconds, then
// exits with N when the window manager's close request arrives, unless --ignore-close; it ends by itself after
// --sleep milliseconds (default 60 s) either way, so that no test leaves it behind. Exit 3 when no display opens.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

long Option(int argc, char **argv, const char *name, long fallback) {
    const size_t length = std::strlen(name);
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=')
            return std::strtol(argv[i] + length + 1, nullptr, 10);
    return fallback;
}

bool Flag(int argc, char **argv, const char *name) {
    for (int i = 1; i < argc; i++)
        if (std::strcmp(argv[i], name) == 0)
            return true;
    return false;
}

int RunWindow(long delayMs, long lifetimeMs, bool ignoreClose, int exitCode) {
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return 3;
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 10, 10, 120, 80, 1,
                                              BlackPixel(display, screen), WhitePixel(display, screen));
    const long pid = static_cast<long>(getpid());
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(&pid), 1);
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(display, window, &deleteWindow, 1);
    XStoreName(display, window, "xjq launch child");
    XFlush(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    XMapWindow(display, window);
    XFlush(display);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetimeMs);
    while (std::chrono::steady_clock::now() < end) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == ClientMessage && static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow &&
                !ignoreClose) {
                XCloseDisplay(display);
                return exitCode;
            }
        }
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, 50);
    }
    XCloseDisplay(display);
    return exitCode;
}

} // namespace

int main(int argc, char **argv) {
    const int exitCode = static_cast<int>(Option(argc, argv, "--exit", 0));
    const long window = Option(argc, argv, "--window", -1);
    if (window >= 0)
        return RunWindow(window, Option(argc, argv, "--sleep", 60000), Flag(argc, argv, "--ignore-close"), exitCode);
    std::this_thread::sleep_for(std::chrono::milliseconds(Option(argc, argv, "--sleep", 0)));
    return exitCode;
}
