// The program xjqhost run from outside for a test: a temporary home (HOME, XDG folders, runtime folder) of its own, a
// skin folder written from a few files, the log on standard error in a file, bounded waits.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/testutil.h"

namespace xjqtest {

// Workflow documents that end the program with the code: the self-update runner runs "apply", the page "start".
inline std::string ShutdownWorkflow(int exitCode) {
    const std::string code = std::to_string(exitCode);
    return "start:\n  type: Shutdown\n  exitCode: " + code + "\napply:\n  type: Shutdown\n  exitCode: " + code + "\n";
}

class HostProgram {
public:
    explicit HostProgram(const std::string &prefix) : dir_(prefix) {
        for (const char *sub : {"home", "runtime", "tmp"})
            std::filesystem::create_directories(dir_ / sub);
        std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    }
    ~HostProgram() { Kill(); }

    static std::filesystem::path Binary() { return std::filesystem::path(XJQ_BINARY_DIR) / "host" / "xjqhost"; }
    const std::filesystem::path &Dir() const { return dir_.Path(); }
    pid_t Pid() const { return pid_; }

    // Writes a skin folder under the test's folder: the named files with their texts; its path.
    std::filesystem::path WriteSkin(const std::string &name, const std::map<std::string, std::string> &files) {
        const std::filesystem::path folder = dir_ / name;
        for (const auto &[file, text] : files) {
            std::filesystem::create_directories((folder / file).parent_path());
            WriteText(folder / file, text);
        }
        return folder;
    }

    // Starts the program with the arguments (the whole log, DEBUG lines too, on the console; message boxes answered
    // negatively, unless messageBoxes, which leaves out --cmdline as a user's run does); display false removes the
    // display variables.
    void Start(const std::vector<std::string> &arguments, bool display, const std::filesystem::path &binary = {},
               bool messageBoxes = false) {
        const std::string program = binary.empty() ? Binary().string() : binary.string();
        const std::string err = (dir_ / "err.txt").string();
        const std::map<std::string, std::string> environment = {
            {"HOME", (dir_ / "home").string()},           {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
            {"XDG_DATA_HOME", (dir_ / "home").string()},  {"XDG_CONFIG_HOME", (dir_ / "home").string()},
            {"XDG_CACHE_HOME", (dir_ / "home").string()}, {"TMPDIR", (dir_ / "tmp").string()}};
        pid_ = fork();
        if (pid_ == 0) {
            for (const auto &[name, value] : environment)
                setenv(name.c_str(), value.c_str(), 1);
            if (!display) {
                unsetenv("DISPLAY");
                unsetenv("WAYLAND_DISPLAY");
            }
            for (const std::string &name : unset_)
                unsetenv(name.c_str());
            if (freopen(err.c_str(), "w", stderr) == nullptr || freopen("/dev/null", "w", stdout) == nullptr)
                _exit(126);
            std::vector<std::string> argv = {program, "--window", "--debug"};
            if (!messageBoxes)
                argv.insert(argv.begin() + 1, "--cmdline");
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            std::vector<char *> pointers;
            for (std::string &argument : argv)
                pointers.push_back(argument.data());
            pointers.push_back(nullptr);
            execv(pointers[0], pointers.data());
            _exit(127);
        }
    }
    // Waits (at most the seconds) for the program to end; its exit code, -1 when a signal ended it, -2 when it did
    // not end (it is killed then).
    int Wait(int seconds = 120) {
        for (int i = 0; i < seconds * 100 && pid_ > 0; i++) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Kill();
        return -2;
    }
    int Run(const std::vector<std::string> &arguments, bool display = false) {
        Start(arguments, display);
        return Wait();
    }
    void Signal(int signal) {
        if (pid_ > 0)
            kill(pid_, signal);
    }
    // Waits (bounded) until the log holds the text; whether it does.
    bool WaitForLog(const std::string &text, int seconds = 60) {
        for (int i = 0; i < seconds * 100; i++) {
            if (Log().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::string Log() const { return ReadText(dir_ / "err.txt"); }
    // Leaves the variable out of the environment of the next start (one of those set above, or the test's own).
    void Unset(const std::string &name) { unset_.push_back(name); }

private:
    void Kill() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    TempFolder dir_;
    pid_t pid_ = -1;
    std::vector<std::string> unset_;
};

} // namespace xjqtest
