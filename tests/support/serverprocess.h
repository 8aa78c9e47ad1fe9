// Programs run as child processes for a test. A ChildProcess's output is read line by line with a bound, its
// standard error goes to a file (or nowhere) and its standard input stays open until it ends, so a program that
// watches its input ends with the test even when the test dies. A ServerProcess is a peer server whose first
// output line is its port (or, for openssl, a line "ACCEPT [::]:PORT").
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/piperead.h"

namespace xjqtest {

class ChildProcess {
public:
    // argv[0] is looked up in PATH unless it holds a '/'.
    explicit ChildProcess(std::vector<std::string> argv, const std::string &errors = "/dev/null") {
        std::vector<char *> args;
        for (std::string &arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        // Both pipes close on exec, so no other child started meanwhile holds an end that would keep them open.
        int out[2];
        int in[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        pid_ = fork();
        if (pid_ == 0) {
            const int error = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(error, 2) < 0)
                _exit(126);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        output_ = out[0];
        input_ = in[1];
    }
    ~ChildProcess() {
        Signal(SIGKILL);
        Wait();
        if (input_ >= 0)
            close(input_);
        close(output_);
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // The next line of output without its end; empty when none comes within 60 s or the output ends.
    std::string ReadLine() {
        std::string line;
        NextLine(&line);
        return line;
    }
    // The next line of output without its end; false when none comes within 60 s or the output ends.
    bool NextLine(std::string *line) {
        size_t end = 0;
        while ((end = buffered_.find('\n')) == std::string::npos) {
            if (!ReadMore(60000))
                return false;
        }
        line->assign(buffered_, 0, end);
        buffered_.erase(0, end + 1);
        return true;
    }
    // What is left of the output up to its end; call once the child has ended.
    std::string ReadRest() {
        while (ReadMore(-1)) {
        }
        std::string rest;
        rest.swap(buffered_);
        return rest;
    }
    void Signal(int signal) {
        if (pid_ > 0)
            kill(pid_, signal);
    }
    // Waits for the child to end; its exit code (-1 for a signal).
    int Wait() {
        if (pid_ <= 0)
            return status_;
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        close(input_);
        input_ = -1;
        return status_;
    }

private:
    // Appends what the child wrote, waiting at most timeoutMs (-1: until it writes or ends); false at the end or
    // when nothing came.
    bool ReadMore(int timeoutMs) {
        const auto deadline = timeoutMs < 0 ? std::chrono::steady_clock::time_point::max()
                                            : std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        return AppendFromPipe(output_, deadline, &buffered_);
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int status_ = -1;
    std::string buffered_;
};

class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> argv) : child_(std::move(argv)) {
        std::string line;
        while (port_ == 0 && child_.NextLine(&line)) {
            if (line.starts_with("ACCEPT"))
                port_ = std::stoi(line.substr(line.rfind(':') + 1));
            else if (!line.empty() && line[0] >= '0' && line[0] <= '9')
                port_ = std::stoi(line);
        }
    }
    ~ServerProcess() { Stop(); }
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;

    int port() const { return port_; }
    // The next line the server wrote after its port line; empty when none comes.
    std::string ReadLine() { return child_.ReadLine(); }
    // Ends the server; what it wrote after its port line that ReadLine has not taken.
    std::string Stop() {
        child_.Signal(SIGTERM);
        child_.Wait();
        return child_.ReadRest();
    }

private:
    ChildProcess child_;
    int port_ = 0;
};

} // namespace xjqtest
