// One GET of /index.html on a new loopback connection, timed: what the skin server's flood test and its benchmark
// measure of this process's own requests.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

namespace xjqtest {

// The milliseconds from the connect to the end of the answer's head, and the status line (empty when none came).
// Patient: only an answer counts, the time is reported.
inline std::pair<double, std::string> TimedRequest(int port) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr *>(&target), sizeof target) == 0) {
        const std::string request = "GET /index.html HTTP/1.1\r\nConnection: close\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        pollfd wait{fd, POLLIN, 0};
        while (answer.find("\r\n\r\n") == std::string::npos && poll(&wait, 1, 60000) > 0) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return {ms, answer.substr(0, answer.find("\r\n"))};
}

} // namespace xjqtest
