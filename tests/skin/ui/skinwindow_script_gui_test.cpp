// A page's script calls on a skin window on a virtual X server: skindriver --call runs them on the window's
// XJQ.SkinWindow and the window that xdotool sees carries their title and size.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

extern char **environ;

extern "C" const char *__lsan_default_suppressions() {
    return "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:libcairo.so\nleak:libX11.so\nleak:libgdk_pixbuf\n";
}

namespace {

std::string Trim(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

int Geometry(const std::string &window, const std::string &field) {
    const std::string text = xjqtest::CommandOutput("xdotool getwindowgeometry --shell " + window);
    const size_t at = text.find(field + "=");
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + field.size() + 1);
}

TEST(SkinWindowScriptGui, CallsSetTheTitleAndSizeThatTheDesktopShows) {
    if (system("command -v xdotool >/dev/null 2>&1") != 0 || getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "no xdotool or no display";
    const std::filesystem::path folder = xjqtest::MakeTempFolder("xjq_wscall.");
    const std::filesystem::path calls = folder / "calls.json";
    xjqtest::WriteText(calls, R"([{"method":"setTitle","title":"Skin &amp; Title"},
                                  {"method":"setSize","width":500,"height":300},
                                  {"method":"getWidth"},
                                  {"method":"getTitle"}])");
    std::vector<std::string> all{xjqtest::ToolPath("skindriver").string(),
                                 "--skin=" + (std::filesystem::path(XJQ_TEST_DATA_DIR) / "skin" / "windows").string(),
                                 "--open=main.json", "--webview=none", "--call=" + calls.string()};
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);

    // The answers are the lines that begin with "returnValue".
    std::vector<std::string> answers;
    std::string pending;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (answers.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
            if (pending.compare(0, 15, "{\"returnValue\":") == 0)
                answers.push_back(pending.substr(0, end));
    }
    const std::vector<std::string> expected{R"({"returnValue":true})", R"({"returnValue":true})",
                                            R"({"returnValue":500})", R"({"returnValue":"Skin & Title"})"};
    EXPECT_EQ(answers, expected);

    const std::string window = Trim(xjqtest::CommandOutput(
        "timeout 10 xdotool search --sync --onlyvisible --name '^Skin & Title$' 2>/dev/null | head -n 1"));
    ASSERT_FALSE(window.empty());
    for (int i = 0; i < 100 && Geometry(window, "WIDTH") != 500; i++)
        usleep(20 * 1000);
    EXPECT_EQ(Geometry(window, "WIDTH"), 500);
    EXPECT_EQ(Geometry(window, "HEIGHT"), 300);

    kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) != pid; i++)
        usleep(20 * 1000);
    if (kill(pid, 0) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

} // namespace
