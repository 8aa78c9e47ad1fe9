// The crash handler on Linux: sigaction handlers on an alternate stack that use async-signal-safe calls only (open,
// write, pwrite, read, close, sigaction, raise, _exit) to write the dump, then wake the handler thread through a
// pipe and wait on a second pipe for it to finish.
#include "host/crashhandler.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "core/str.h"
#include "host/crashdump.h"

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr size_t kPathSize = 4096;
constexpr size_t kAltStackSize = 64 * 1024;
constexpr int kReportTimeoutMs = 30000;

struct HandlerState {
    std::mutex lock;
    bool installed = false;
    struct sigaction previous[std::size(kSignals)]{};
    pthread_t thread{};
    int wakePipe[2] = {-1, -1}; // fault -> handler thread
    int donePipe[2] = {-1, -1}; // handler thread -> faulting thread
    void *context = nullptr;
    CrashHandlerCallback callback = nullptr;
    // Filled before any fault, so the handler only copies.
    char folder[kPathSize] = {};
    char id[64] = {};
    char dumpPath[kPathSize] = {};
};

HandlerState gState;
std::atomic<int> gFaults{0};

void WriteAll(int fd, const void *data, size_t length) {
    const char *p = static_cast<const char *>(data);
    while (length > 0) {
        const ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        length -= static_cast<size_t>(n);
    }
}

// Copies the stack upward from the stack pointer; write() reports an unreadable address as an error instead of
// faulting, so the slice ends where the mapping ends. The bytes written.
uint32_t WriteStack(int fd, uint64_t from) {
    uint32_t written = 0;
    const long page = 4096;
    uint64_t at = from;
    while (written < CRASHDUMP_STACK_LIMIT) {
        // Up to the next page boundary, so a partial page is taken before the unreadable one.
        size_t chunk = static_cast<size_t>(page - static_cast<long>(at % page));
        if (chunk > CRASHDUMP_STACK_LIMIT - written)
            chunk = CRASHDUMP_STACK_LIMIT - written;
        // The raw system call: a sanitizer's write() would check the memory first and report the stack as foreign.
        const ssize_t n = syscall(SYS_write, fd, reinterpret_cast<const void *>(at), chunk);
        if (n <= 0)
            break;
        written += static_cast<uint32_t>(n);
        at += static_cast<uint64_t>(n);
    }
    return written;
}

void WriteMaps(int fd) {
    const int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (maps < 0)
        return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(maps, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        WriteAll(fd, buffer, static_cast<size_t>(n));
    }
    close(maps);
}

void WriteDump(int signal, siginfo_t *info, void *raw) {
    const int fd = open(gState.dumpPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    CrashDumpHeader header{};
    memcpy(header.magic, CRASHDUMP_MAGIC, sizeof header.magic);
    header.headerSize = sizeof header;
    header.version = CRASHDUMP_VERSION;
    header.signal = signal;
    header.code = info != nullptr ? info->si_code : 0;
    header.address = info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
    header.processId = static_cast<uint32_t>(getpid());
    header.threadId = static_cast<uint32_t>(syscall(SYS_gettid));
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    header.time = static_cast<uint64_t>(now.tv_sec);
    const ucontext_t *context = static_cast<const ucontext_t *>(raw);
    uint64_t registers[NGREG] = {};
    if (context != nullptr) {
        for (int i = 0; i < NGREG; i++)
            registers[i] = static_cast<uint64_t>(context->uc_mcontext.gregs[i]);
        header.registerCount = NGREG;
        header.stackAddress = registers[REG_RSP];
    }
    WriteAll(fd, &header, sizeof header);
    WriteAll(fd, registers, header.registerCount * sizeof(uint64_t));
    if (header.stackAddress != 0) {
        header.stackLength = WriteStack(fd, header.stackAddress);
        pwrite(fd, &header, sizeof header, 0);
    }
    WriteMaps(fd);
    close(fd);
}

void TakeDefaultCourse(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    // A fault of the instruction itself comes back at once with the default action; a raised signal needs raising
    // again. The signal is blocked inside its handler and goes off when the handler returns.
    raise(signal);
}

void OnSignal(int signal, siginfo_t *info, void *context) {
    if (gFaults.fetch_add(1) > 0) {
        // A fault while a dump is made (or its report): nothing of this process can be trusted any more.
        static const char kNested[] = "Fatal signal inside the crash handler\n";
        WriteAll(STDERR_FILENO, kNested, sizeof kNested - 1);
        _exit(127);
    }
    WriteDump(signal, info, context);
    const char wake = 1;
    WriteAll(gState.wakePipe[1], &wake, 1);
    // The report runs on a thread that may need a lock the faulting thread holds; after a while the fault takes its
    // course without it rather than leave a hung process.
    pollfd done{gState.donePipe[0], POLLIN, 0};
    while (poll(&done, 1, kReportTimeoutMs) < 0 && errno == EINTR) {
    }
    TakeDefaultCourse(signal);
}

void *HandlerThread(void *) {
    for (;;) {
        char what = 0;
        const ssize_t n = read(gState.wakePipe[0], &what, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || what == 0)
            return nullptr;
        if (gState.callback != nullptr)
            gState.callback(gState.context, gState.folder, gState.id);
        const char done = 1;
        WriteAll(gState.donePipe[1], &done, 1);
    }
}

void ClosePipes() {
    for (int *pipe : {gState.wakePipe, gState.donePipe})
        for (int i = 0; i < 2; i++)
            if (pipe[i] >= 0) {
                close(pipe[i]);
                pipe[i] = -1;
            }
}

void UninstallLocked() {
    if (!gState.installed)
        return;
    for (size_t i = 0; i < std::size(kSignals); i++)
        sigaction(kSignals[i], &gState.previous[i], nullptr);
    const char stop = 0;
    WriteAll(gState.wakePipe[1], &stop, 1);
    pthread_join(gState.thread, nullptr);
    ClosePipes();
    gState.installed = false;
}

bool CopyText(char *target, size_t size, const std::string &text) {
    if (text.size() >= size)
        return false;
    memcpy(target, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

bool CrashHandler_PrepareThread() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return true;
    // Kept for the life of the thread (the process, for the main thread).
    void *memory = malloc(kAltStackSize);
    if (memory == nullptr)
        return false;
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = kAltStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        free(memory);
        return false;
    }
    return true;
}

bool CrashHandler_Install(const std::string &folder, void *context, CrashHandlerCallback callback) {
    std::lock_guard<std::mutex> hold(gState.lock);
    UninstallLocked();
    std::string base = folder;
    if (!base.empty() && base.back() != '/')
        base += '/';
    const std::string id = Str_NewUuid(true);
    if (!CopyText(gState.folder, sizeof gState.folder, base) || !CopyText(gState.id, sizeof gState.id, id) ||
        !CopyText(gState.dumpPath, sizeof gState.dumpPath, base + id + ".dmp")) {
        LOG_ERROR("Crash dump folder too long (%s)", folder.c_str());
        return false;
    }
    if (!CrashHandler_PrepareThread()) {
        LOG_ERROR("Unable to create the crash handler's signal stack");
        return false;
    }
    if (pipe2(gState.wakePipe, O_CLOEXEC) != 0 || pipe2(gState.donePipe, O_CLOEXEC) != 0) {
        LOG_ERROR("Unable to create the crash handler's pipes (%d)", errno);
        ClosePipes();
        return false;
    }
    gState.context = context;
    gState.callback = callback;
    gFaults.store(0);
    if (pthread_create(&gState.thread, nullptr, HandlerThread, nullptr) != 0) {
        LOG_ERROR("Unable to start the crash handler thread");
        ClosePipes();
        return false;
    }
    pthread_setname_np(gState.thread, "CrashHandler");
    struct sigaction action {};
    action.sa_sigaction = OnSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigfillset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); i++)
        sigaction(kSignals[i], &action, &gState.previous[i]);
    gState.installed = true;
    return true;
}

bool CrashHandler_Uninstall() {
    std::lock_guard<std::mutex> hold(gState.lock);
    UninstallLocked();
    return true;
}

bool CrashHandler_IsInstalled() {
    std::lock_guard<std::mutex> hold(gState.lock);
    return gState.installed;
}

void CrashHandler_ExitNow(uint32_t code) {
    _exit(static_cast<int>(code & 0xFF));
}
