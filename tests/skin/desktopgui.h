// What the skin's tests on a virtual display with a window manager share: the toolkit's own allocations left out of
// the leak report, programs looked up on the path, and processes beside the test (the window manager, a settings
// daemon) started and stopped.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char **environ;

extern "C" const char *__lsan_default_suppressions() {
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:libcairo.so\nleak:libX11.so\nleak:libgdk_pixbuf\nleak:libpango\nleak:libharfbuzz\nleak:libdbus-1.so\n";
}

namespace xjqtest {

inline bool HaveProgram(const char *program) {
    return system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// The program started with the arguments, found on the path; its process id, -1 when it could not start.
inline pid_t SpawnProgram(std::vector<std::string> all) {
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

inline void StopProgram(pid_t pid) {
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Openbox on the display, once it runs its start-up command (which marks a file of the folder); -1 when it did not
// come up within the wait (then it is stopped).
inline pid_t StartWindowManager(const std::filesystem::path &folder, std::chrono::seconds wait) {
    const std::filesystem::path ready = folder / "wm-ready";
    const pid_t pid = SpawnProgram({"openbox", "--sm-disable", "--startup", "touch '" + ready.string() + "'"});
    if (pid <= 0)
        return -1;
    for (auto end = std::chrono::steady_clock::now() + wait;
         !std::filesystem::exists(ready) && std::chrono::steady_clock::now() < end;)
        usleep(20 * 1000);
    if (std::filesystem::exists(ready))
        return pid;
    StopProgram(pid);
    return -1;
}

} // namespace xjqtest
