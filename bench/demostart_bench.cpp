// Start-up of the demo: the host's time from start to the first paint of the demo page, and the memory (PSS of the
// program and its web engine's processes) of the idle host 10 s after that paint, each against demopeer, the smallest
// WebKitGTK program showing the same page from the same scheme. Run on an X server (xvfb-run -a); the page's
// background colour at the centre of the screen, where both windows open, marks the first paint. The host's demo
// repository is a loopback socket that never answers, so its workflow waits and the host stays idle.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_harness.h"

// Last: the X headers define short macros (Below, None, Status) that the headers above use as names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned long kPageColour = 0x1f6f8b;
constexpr double kPaintLimitSeconds = 30;
constexpr int kIdleSeconds = 10;

// A loopback port that accepts connections and never answers them.
int SilentPort() {
    static int port = 0;
    if (port != 0)
        return port;
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return -1;
    port = ntohs(address.sin_port);
    return port;
}

std::vector<std::string> HostCommand() {
    static const std::string folder = [] {
        char pattern[] = "/tmp/xjq_demostart.XXXXXX";
        const char *made = mkdtemp(pattern);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return {XJQ_HOST, "--cmdline", "--demorepo=http://127.0.0.1:" + std::to_string(SilentPort()) + "/",
            "--demodir=" + folder + "/demo/"};
}

std::vector<std::string> PeerCommand() { return {XJQ_DEMOPEER, std::string(XJQ_SOURCE_DIR) + "/examples/demo-skin"}; }

// Starts the program in a process group of its own, its output discarded.
pid_t Spawn(const std::vector<std::string> &command) {
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv;
        for (const std::string &argument : command)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Ends the program: SIGTERM, up to 5 s to close, then SIGKILL to its whole group.
void Stop(pid_t pid) {
    kill(pid, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            kill(-pid, SIGKILL);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Seconds from `started` until the screen's centre shows the page's colour; -1 when the program ended first or the
// limit passed.
double WaitForPaint(Display *display, pid_t pid, Clock::time_point started) {
    const Window root = DefaultRootWindow(display);
    const int x = DisplayWidth(display, DefaultScreen(display)) / 2;
    const int y = DisplayHeight(display, DefaultScreen(display)) / 2;
    while (xjqbench::Since(started) < kPaintLimitSeconds) {
        if (XImage *image = XGetImage(display, root, x, y, 1, 1, AllPlanes, ZPixmap)) {
            const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
            XDestroyImage(image);
            if (pixel == kPageColour)
                return xjqbench::Since(started);
        }
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

// The parent of each process, from /proc.
std::map<pid_t, pid_t> Parents() {
    std::map<pid_t, pid_t> parents;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return parents;
    while (dirent *entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        if (pid <= 0)
            continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const size_t close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        if (sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2)
            parents[pid] = parent;
    }
    closedir(proc);
    return parents;
}

// The PSS in bytes of the process and all its descendants.
double TreePss(pid_t root) {
    const std::map<pid_t, pid_t> parents = Parents();
    double total = 0;
    for (const auto &[pid, parent] : parents) {
        bool inTree = pid == root;
        for (pid_t up = parent; !inTree && up > 1;) {
            inTree = up == root;
            auto it = parents.find(up);
            up = it != parents.end() ? it->second : 0;
        }
        if (!inTree)
            continue;
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        while (std::getline(rollup, line)) {
            long kilobytes = 0;
            if (sscanf(line.c_str(), "Pss: %ld kB", &kilobytes) == 1) {
                total += static_cast<double>(kilobytes) * 1024;
                break;
            }
        }
    }
    return total;
}

std::map<std::string, double> g_idlePss;

// Opens the X display; null (the benchmark skipped) without one or without the program.
Display *OpenDisplay(benchmark::State &state, const std::vector<std::string> &command) {
    if (access(command[0].c_str(), X_OK) != 0) {
        state.SkipWithError(("no program at " + command[0]).c_str());
        return nullptr;
    }
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr)
        state.SkipWithError("no X display: run under xvfb-run -a");
    return display;
}

void FirstPaint(benchmark::State &state, std::vector<std::string> (*command)()) {
    Display *display = OpenDisplay(state, command());
    if (display == nullptr)
        return;
    for (auto _ : state) {
        const auto started = Clock::now();
        const pid_t pid = Spawn(command());
        const double seconds = WaitForPaint(display, pid, started);
        Stop(pid);
        if (seconds < 0) {
            state.SkipWithError("the page was never painted");
            break;
        }
        state.SetIterationTime(seconds);
    }
    XCloseDisplay(display);
}

void IdlePss(benchmark::State &state, std::vector<std::string> (*command)(), const char *name) {
    Display *display = OpenDisplay(state, command());
    if (display == nullptr)
        return;
    double pss = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        const pid_t pid = Spawn(command());
        const double seconds = WaitForPaint(display, pid, started);
        if (seconds >= 0) {
            std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
            pss = TreePss(pid);
        }
        Stop(pid);
        if (seconds < 0) {
            state.SkipWithError("the page was never painted");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.counters["peak_bytes"] = pss;
    g_idlePss[name] = pss;
    XCloseDisplay(display);
}

void BM_DemoFirstPaint(benchmark::State &state) { FirstPaint(state, HostCommand); }
void BM_DemoFirstPaintPeer(benchmark::State &state) { FirstPaint(state, PeerCommand); }
void BM_DemoIdlePss(benchmark::State &state) { IdlePss(state, HostCommand, "ours"); }
void BM_DemoIdlePssPeer(benchmark::State &state) { IdlePss(state, PeerCommand, "peer"); }

BENCHMARK(BM_DemoFirstPaint)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemoFirstPaintPeer)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemoIdlePss)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemoIdlePssPeer)->Iterations(1)->Repetitions(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    const int code = xjqbench::Main(argc, argv,
                                    {{"BM_DemoFirstPaint", "BM_DemoFirstPaintPeer"}, {"BM_DemoIdlePss", "BM_DemoIdlePssPeer"}});
    if (g_idlePss.count("ours") != 0 && g_idlePss.count("peer") != 0)
        std::printf("idle PSS 10 s after first paint: ours %.1f MiB, peer %.1f MiB, ours - peer %.1f MiB\n",
                    g_idlePss["ours"] / 1048576, g_idlePss["peer"] / 1048576,
                    (g_idlePss["ours"] - g_idlePss["peer"]) / 1048576);
    return code;
}
