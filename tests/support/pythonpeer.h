// A python3 script run as a child process for a test, as another user when asked: the child drops to that user
// (with room for 4096 descriptors) before the script starts. Its standard input stays open until the peer is
// destroyed, which is the script's cue to end; its output is read line by line.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace xjqtest {

// A script that connects to 127.0.0.1 at the port of its first argument, prints its own port and holds the
// connection until its input ends.
constexpr const char *kPythonConnectScript = "import socket, sys\n"
                                             "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
                                             "print(s.getsockname()[1], flush=True)\n"
                                             "sys.stdin.read()\n";

class PythonPeer {
public:
    // uid: the user the script runs as (-1: this process's); a user other than this one needs root.
    PythonPeer(const std::string &script, std::vector<std::string> arguments, int uid = -1) {
        int out[2], in[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        std::vector<std::string> argv = {"python3", "-c", script};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char *> args;
        for (std::string &arg : argv)
            args.push_back(arg.data());
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (uid >= 0) {
                const rlimit descriptors{4096, 4096};
                setrlimit(RLIMIT_NOFILE, &descriptors);
                if (setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0)
                    _exit(126);
            }
            execv("/usr/bin/python3", args.data());
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        input_ = in[1];
        output_ = fdopen(out[0], "r");
    }
    ~PythonPeer() {
        close(input_);
        waitpid(pid_, nullptr, 0);
        std::fclose(output_);
    }
    PythonPeer(const PythonPeer &) = delete;
    PythonPeer &operator=(const PythonPeer &) = delete;

    // The next line of the script's output without its end; empty once the output ended.
    std::string ReadLine() {
        char line[256] = {};
        if (std::fgets(line, sizeof line, output_) == nullptr)
            return {};
        std::string text(line);
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }
    // Writes a line to the script's input.
    void WriteLine(const std::string &text) {
        const std::string line = text + "\n";
        EXPECT_EQ(write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    FILE *output_ = nullptr;
};

} // namespace xjqtest
