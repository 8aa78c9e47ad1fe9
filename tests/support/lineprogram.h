// A program a test runs with its standard output read line by line, and the waits of the tests that drive a window
// program on the virtual X server. A sanitized program that starts a toolkit on a busy machine can take many seconds
// to show anything, so each wait ends when what it waits for arrives or the program ends, and the limit only catches
// a hang.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/piperead.h"
#include "support/testutil.h"

extern char **environ;

namespace xjqtest {

// The X window whose name is exactly the title, waited for until it shows; "" when none does.
inline std::string FindWindowNamed(const std::string &title) {
    std::string id =
        CommandOutput("timeout " + std::to_string(kHangLimit.count()) +
                      " xdotool search --sync --onlyvisible --name '^" + title + "$' 2>/dev/null | head -n 1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    return id;
}

class LineProgram {
public:
    // Starts the program (argv[0] the path) with a pipe on its standard input and one on its standard output.
    explicit LineProgram(const std::vector<std::string> &arguments) {
        int out[2], in[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        if (pipe2(in, O_CLOEXEC) != 0) {
            close(out[0]);
            close(out[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        std::vector<std::string> all = arguments;
        std::vector<char *> argv;
        for (std::string &a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(in[0]);
        out_ = out[0];
        in_ = in[1];
    }
    ~LineProgram() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
        if (in_ >= 0)
            close(in_);
    }
    LineProgram(const LineProgram &) = delete;
    LineProgram &operator=(const LineProgram &) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    const std::vector<std::string> &Lines() const { return lines_; }

    // Writes one line to the program's standard input.
    bool Send(const std::string &line) {
        const std::string text = line + "\n";
        return write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    // Reads lines until one holds the text (any line for ""), looking only at lines no such wait has looked at yet;
    // Lines() then ends with that line (unless a Drain or WaitForLineSoFar read past it). False when the program's
    // output ends first (or after the hang limit).
    bool WaitForLine(const std::string &text) {
        const bool found = WaitFor(text, &next_, 1);
        next_ = found ? next_ + 1 : lines_.size();
        return found;
    }
    // Whether any line so far holds the text, reading on until one does: for what may have come while the test
    // looked elsewhere. Every whole line read by then is in Lines(). False when the program's output ends first (or
    // after the hang limit).
    bool WaitForLineSoFar(const std::string &text) {
        size_t from = 0;
        return WaitFor(text, &from, std::string::npos);
    }
    // Keeps reading lines for the time given, or until the output ends.
    void Drain(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (ReadSome(deadline))
            TakeLines(std::string::npos);
    }

    // How long Terminate and WaitExit wait for the exit once the output has ended.
    enum class ExitWait {
        kHangLimit, // then the program is killed
        kUnbounded, // for an exit that carries a leak check too slow for any fixed wait on a loaded machine; the
                    // test's own time limit catches a hang
    };
    // Sends SIGTERM, reads what the program still writes, and gives its exit code (-1 when it did not end normally,
    // or when no program runs: a pid of -1 would signal every process the user owns).
    int Terminate(ExitWait wait = ExitWait::kHangLimit) {
        if (pid_ <= 0)
            return -1;
        kill(pid_, SIGTERM);
        return WaitExit(wait);
    }
    // Reads what the program writes until it ends by itself, and gives its exit code (-1 when it did not end
    // normally). With kHangLimit a program that hangs is killed after the hang limit; with kUnbounded the output is
    // read to its end and the exit waited for however long they take, so that no write of the closing program
    // blocks on a full pipe.
    int WaitExit(ExitWait wait = ExitWait::kHangLimit) {
        if (pid_ <= 0)
            return -1;
        if (wait == ExitWait::kUnbounded) {
            while (ReadSome(std::chrono::steady_clock::time_point::max()))
                TakeLines(std::string::npos);
        } else {
            while (WaitForLine("")) {
            } // every line up to the end of its output
            const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
            pollfd p{pidfd, POLLIN, 0};
            if (pidfd < 0 ||
                poll(&p, 1,
                     static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kHangLimit).count())) <= 0)
                kill(pid_, SIGKILL);
            if (pidfd >= 0)
                close(pidfd);
        }
        int status = 0;
        pid_t done;
        while ((done = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    // Looks at the lines from *at on, taking up to `take` whole lines at a time from what has been read and reading
    // more when none is left, until one holds the text (*at then its index) or the output ends or the hang limit
    // passes.
    bool WaitFor(const std::string &text, size_t *at, size_t take) {
        const auto deadline = std::chrono::steady_clock::now() + kHangLimit;
        for (;;) {
            for (; *at < lines_.size(); ++*at)
                if (lines_[*at].find(text) != std::string::npos)
                    return true;
            if (!TakeLines(take) && !ReadSome(deadline))
                return false;
        }
    }
    // Moves up to `count` whole lines from what has been read to the lines; whether it moved any.
    bool TakeLines(size_t count) {
        const size_t before = lines_.size();
        for (size_t end; lines_.size() - before < count && (end = pending_.find('\n')) != std::string::npos;
             pending_.erase(0, end + 1))
            lines_.push_back(pending_.substr(0, end));
        return lines_.size() > before;
    }
    // Appends what the program writes next to what has been read; false at the end of its output, at the deadline,
    // or at once when there is no output to read.
    bool ReadSome(std::chrono::steady_clock::time_point deadline) { return AppendFromPipe(out_, deadline, &pending_); }

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::string pending_;
    std::vector<std::string> lines_;
    size_t next_ = 0; // the first line WaitForLine has not looked at
};

} // namespace xjqtest
