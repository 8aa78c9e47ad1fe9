// A peer server run as a child process for a test: its first output line is its port (or, for openssl, a line
// "ACCEPT [::]:PORT"); its standard input stays open until the test stops it, so a server that watches its input
// ends with the test even when the test dies.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace xjqtest {

class ServerProcess {
public:
    explicit ServerProcess(std::vector<std::string> argv) {
        int out[2];
        int in[2];
        EXPECT_EQ(pipe(out), 0);
        EXPECT_EQ(pipe(in), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            close(in[1]);
            dup2(out[1], 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            close(out[0]);
            std::vector<char *> args;
            for (std::string &arg : argv)
                args.push_back(arg.data());
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        close(in[0]);
        fcntl(in[1], F_SETFD, FD_CLOEXEC);
        input_ = in[1];
        stream_ = fdopen(out[0], "r");
        char line[256];
        while (port_ == 0 && std::fgets(line, sizeof line, stream_) != nullptr) {
            std::string text(line);
            const size_t colon = text.rfind(':');
            if (text.starts_with("ACCEPT"))
                port_ = std::stoi(text.substr(colon + 1));
            else if (!text.empty() && text[0] >= '0' && text[0] <= '9')
                port_ = std::stoi(text);
        }
    }
    // Ends the server; what it wrote after its port line.
    std::string Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            close(input_);
        }
        std::string rest;
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, stream_)) > 0)
            rest.append(buffer, n);
        return rest;
    }
    ~ServerProcess() {
        Stop();
        std::fclose(stream_);
    }
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    FILE *stream_ = nullptr;
    int port_ = 0;
};

} // namespace xjqtest
