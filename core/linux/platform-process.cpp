// Program start on Linux: posix_spawn for a normal start, the authorisation program for an elevated one, a forked
// child that becomes the desktop user for a downgraded one, and a forked child that executes an open program file
// (execveat) where the file checked must be the file run; process handles over pidfds with a reaper for children
// whose handles close first; documents and URLs through the desktop's opener.
#include "core/platform-process.h"

#include "core/check.h"
#include "core/cmdline.h"
#include "core/linux/errno_internal.h"
#include "core/log.h"
#include "core/platform-error.h"
#include "core/platform-pipe.h"
#include "core/registry.h"
#include "core/str.h"
#include "core/version.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <linux/close_range.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sstream>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char *kEnvProgram = "/usr/bin/env";
constexpr const char *kNullDevice = "/dev/null";
constexpr const char *kCompatibilityLayersKey =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers";
constexpr const char *kRunAsAdminMark = "RUNASADMIN";
constexpr const char *kFailedToExecute = "%s failed to execute (%s) [LE: %d]";
// The session variables a program started for the desktop user takes from that user's session.
constexpr const char *kSessionVariables[] = {
    "DISPLAY",         "WAYLAND_DISPLAY",  "XAUTHORITY",         "DBUS_SESSION_BUS_ADDRESS",
    "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP"};

std::mutex g_testLock;
PlatformLaunchPaths g_paths;
PlatformExecuteRecorder g_recorder = nullptr;

PlatformLaunchPaths LaunchPaths() {
    std::lock_guard<std::mutex> guard(g_testLock);
    return g_paths;
}

// The C library's declarations of these two lack C linkage in C++, so the system calls are made directly.
int PidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSendSignal(int pidfd, int signal) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Process ids run from 1 to the kernel's largest; 0 and negative ids would reach the process group or every process.
bool ValidPid(int64_t pid) {
    return pid > 0 && pid <= INT32_MAX;
}

// ---------------------------------------------------------------------------------------------------------------
// Reaping children whose handles closed before they ended

class Reaper {
public:
    static Reaper &Get() {
        static Reaper reaper;
        return reaper;
    }
    // Takes over the descriptor; the child is reaped and the descriptor closed when it ends.
    void Add(int pidfd) {
        epoll_event event = {};
        event.events = EPOLLIN;
        event.data.fd = pidfd;
        if (epoll_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, pidfd, &event) != 0) {
            // Without the watcher the child can only be waited for here.
            siginfo_t info = {};
            waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
            close(pidfd);
        }
    }

private:
    Reaper() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
        if (epoll_ >= 0)
            std::thread([this] { Run(); }).detach();
    }
    void Run() {
        pthread_setname_np(pthread_self(), "ProcessReaper");
        for (;;) {
            epoll_event events[16];
            const int n = epoll_wait(epoll_, events, 16, -1);
            for (int i = 0; i < n; ++i) {
                const int fd = events[i].data.fd;
                siginfo_t info = {};
                if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED | WNOHANG) == 0 &&
                    info.si_pid == 0)
                    continue;
                epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
            }
        }
    }
    int epoll_;
};

// ---------------------------------------------------------------------------------------------------------------
// Start records

// Texts that outlive the start, with the pointer array exec functions take.
struct CStrings {
    std::vector<std::string> texts;
    std::vector<char *> pointers;
    char *const *Get() {
        pointers.clear();
        for (std::string &text : texts)
            pointers.push_back(text.data());
        pointers.push_back(nullptr);
        return pointers.data();
    }
};

// The executable with one pair of enclosing quotes removed, as a command line would read it.
std::string UnquotedExecutable(const char *executable) {
    std::string text = executable;
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') && text.back() == text.front())
        text = text.substr(1, text.size() - 2);
    return text;
}

// argv: the executable as given, then the arguments the text hands the program (CmdLine_SplitArguments: the quotes
// of a whole-quoted token and of a `--name="value"` come off); without an executable the first is the program. Empty
// when there is no program.
std::vector<std::string> BuildArgv(const char *executable, const char *arguments) {
    std::vector<std::string> argv;
    if (executable[0] != 0)
        argv.push_back(UnquotedExecutable(executable));
    std::vector<std::string> rest = CmdLine_SplitArguments(arguments);
    argv.insert(argv.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
    return argv;
}

// The environment with the named variables replaced (an entry "NAME=" followed by nothing removes NAME).
std::vector<std::string> EnvironmentWith(const std::vector<std::string> &changes) {
    std::vector<std::string> entries = Platform_GetEnvironment();
    for (const std::string &change : changes) {
        const size_t equals = change.find('=');
        const std::string prefix = change.substr(0, equals + 1);
        std::erase_if(entries, [&](const std::string &entry) { return entry.compare(0, prefix.size(), prefix) == 0; });
        if (equals + 1 < change.size())
            entries.push_back(change);
    }
    return entries;
}

// The descriptors a child gets as 0, 1 and 2. Descriptors below 3 are moved up first, so that placing one cannot
// overwrite another before it is placed.
class ChildDescriptors {
public:
    ChildDescriptors(PlatformPipe *in, PlatformPipe *out, PlatformPipe *err) {
        PlatformPipe *pipes[3] = {in, out, err};
        for (int i = 0; i < 3; ++i) {
            if (pipes[i] == nullptr)
                continue;
            given_ = true;
            fds_[i] = PlatformPipe_GetHandle(pipes[i]);
            if (fds_[i] >= 0 && fds_[i] < 3) {
                fds_[i] = fcntl(fds_[i], F_DUPFD_CLOEXEC, 3);
                moved_[i] = fds_[i] >= 0;
            }
        }
    }
    ~ChildDescriptors() {
        for (int i = 0; i < 3; ++i) {
            if (moved_[i])
                close(fds_[i]);
        }
    }
    ChildDescriptors(const ChildDescriptors &) = delete;
    ChildDescriptors &operator=(const ChildDescriptors &) = delete;

    bool Given() const { return given_; }
    int Fd(int slot) const { return fds_[slot]; }

private:
    bool given_ = false;
    int fds_[3] = {-1, -1, -1};
    bool moved_[3] = {false, false, false};
};

bool FinishHandle(pid_t pid, PlatformProcessHandle *process, uint32_t *error) {
    const int pidfd = PidfdOpen(pid);
    if (pidfd < 0) {
        const int err = errno;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        *error = Platform_MapErrno(err);
        return false;
    }
    process->pid = pid;
    process->pidfd = pidfd;
    process->child = true;
    return true;
}

// posix_spawn with the signal state reset, the folder, the descriptors and nothing else inherited.
bool SpawnProgram(CStrings &argv, const char *folder, const ChildDescriptors &fds, PlatformProcessHandle *process,
                  uint32_t *error) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // The platform start blocks the signals that ask to end the program, and ignores SIGPIPE; a child must not
    // inherit either.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (fds.Given()) {
        for (int slot = 0; slot < 3; ++slot) {
            if (fds.Fd(slot) >= 0)
                posix_spawn_file_actions_adddup2(&actions, fds.Fd(slot), slot);
            else
                posix_spawn_file_actions_addopen(&actions, slot, kNullDevice, O_RDWR, 0);
        }
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (folder[0] != 0)
        posix_spawn_file_actions_addchdir_np(&actions, folder);
    CStrings environment{Platform_GetEnvironment(), {}};
    pid_t pid = 0;
    char *const *args = argv.Get();
    const int result = posix_spawnp(&pid, args[0], &actions, &attributes, args, environment.Get());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        *error = Platform_MapErrno(result);
        return false;
    }
    return FinishHandle(pid, process, error);
}

// The path exec will run: a name without '/' looked up in the PATH of the environment given.
std::string ResolveProgram(const std::string &program, const std::vector<std::string> &environment) {
    if (program.find('/') != std::string::npos)
        return program;
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    for (const std::string &entry : environment) {
        if (entry.compare(0, 5, "PATH=") == 0)
            path = entry.substr(5);
    }
    std::stringstream folders(path);
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return program;
}

struct UserRecord {
    PlatformUserToken token;
    std::string name;
    std::string home;
};

std::optional<UserRecord> LookUpUser(uint32_t uid) {
    struct passwd entry;
    struct passwd *found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    return UserRecord{{entry.pw_uid, entry.pw_gid}, entry.pw_name, entry.pw_dir};
}

// Writes the errno to the parent and ends the child; only async-signal-safe calls are made after the fork.
[[noreturn]] void ChildFailed(int reportFd) {
    const int err = errno;
    ssize_t ignored = write(reportFd, &err, sizeof err);
    (void)ignored;
    _exit(127);
}

// What a forked child does before its exec, all prepared before the fork: after it only async-signal-safe calls
// are made.
struct ChildPlan {
    const PlatformUserToken *user = nullptr; // the identity to take, with its groups; null keeps ours
    const std::vector<gid_t> *groups = nullptr;
    const char *folder = "";
    const ChildDescriptors *fds = nullptr;
    const char *program = nullptr; // the path to execute, when no descriptor is given
    int programFd = -1;            // the open program to execute (at 3 or above)
    bool keepProgramFd = false;    // a "#!" script: its interpreter opens the file through it
    char *const *args = nullptr;
    char *const *envp = nullptr;
};

// A forked child that takes the user's identity (groups, group, user; by system calls that change this thread
// alone, the only one after the fork), then the signal state, folder and descriptors of a normal start, and
// executes the program; its handle, or false with the child's error.
bool ForkChild(const ChildPlan &plan, PlatformProcessHandle *process, uint32_t *error) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = Platform_MapErrno(errno);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        Platform_ResetSignalsAfterFork();
        if (plan.user != nullptr &&
            (syscall(SYS_setgroups, plan.groups->size(), plan.groups->data()) != 0 ||
             syscall(SYS_setgid, plan.user->gid) != 0 || syscall(SYS_setuid, plan.user->uid) != 0))
            ChildFailed(report[1]);
        if (plan.folder[0] != 0 && chdir(plan.folder) != 0)
            ChildFailed(report[1]);
        if (plan.fds->Given()) {
            for (int slot = 0; slot < 3; ++slot) {
                const int fd = plan.fds->Fd(slot) >= 0 ? plan.fds->Fd(slot) : open(kNullDevice, O_RDWR | O_CLOEXEC);
                if (fd < 0 || dup2(fd, slot) < 0)
                    ChildFailed(report[1]);
            }
        }
        // Every other descriptor closes at exec; the report pipe stays open until then.
        syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
        if (plan.programFd >= 0) {
            if (plan.keepProgramFd && fcntl(plan.programFd, F_SETFD, 0) != 0)
                ChildFailed(report[1]);
            syscall(SYS_execveat, plan.programFd, "", plan.args, plan.envp, AT_EMPTY_PATH);
        } else {
            execve(plan.program, plan.args, plan.envp);
        }
        ChildFailed(report[1]);
    }
    close(report[1]);
    if (pid < 0) {
        *error = Platform_MapErrno(errno);
        close(report[0]);
        return false;
    }
    int childErrno = 0;
    ssize_t got = 0;
    do {
        got = read(report[0], &childErrno, sizeof childErrno);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof childErrno)) {
        waitpid(pid, nullptr, 0);
        *error = Platform_MapErrno(childErrno);
        return false;
    }
    return FinishHandle(pid, process, error);
}

// An open program as a child executes it: at 3 or above (so that placing the standard descriptors cannot replace
// it) and whether it is a "#!" script. The copy made to move it up is closed with the holder.
class ProgramDescriptor {
public:
    explicit ProgramDescriptor(int fd) : fd_(fd) {
        if (fd_ >= 0 && fd_ < 3) {
            fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            moved_ = fd_ >= 0;
        }
        char magic[2] = {};
        script_ = fd_ >= 0 && pread(fd_, magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
    }
    ~ProgramDescriptor() {
        if (moved_)
            close(fd_);
    }
    ProgramDescriptor(const ProgramDescriptor &) = delete;
    ProgramDescriptor &operator=(const ProgramDescriptor &) = delete;

    int Fd() const { return fd_; }
    bool Script() const { return script_; }

private:
    int fd_;
    bool moved_ = false;
    bool script_ = false;
};

// Forks the child of the plan's user (none: ours) for the program: the open one when programFd is 0 or above (moved
// up and, for a script, left open for its interpreter), else the path.
bool ForkProgram(ChildPlan plan, CStrings &argv, CStrings &environment, int programFd, PlatformProcessHandle *process,
                 uint32_t *error) {
    ProgramDescriptor program(programFd);
    if (programFd >= 0 && program.Fd() < 0) {
        *error = Platform_MapErrno(errno);
        return false;
    }
    plan.programFd = program.Fd();
    plan.keepProgramFd = program.Script();
    plan.args = argv.Get();
    plan.envp = environment.Get();
    return ForkChild(plan, process, error);
}

// A normal start of an open program: the signal state, folder and descriptors of SpawnProgram.
bool SpawnProgramFile(CStrings &argv, const char *folder, const ChildDescriptors &fds, int programFd,
                      PlatformProcessHandle *process, uint32_t *error) {
    CStrings environment{Platform_GetEnvironment(), {}};
    ChildPlan plan;
    plan.folder = folder;
    plan.fds = &fds;
    return ForkProgram(plan, argv, environment, programFd, process, error);
}

// A start as the user with that user's groups, home and names, and the session variables given; the program is
// the open one when programFd is 0 or above, else argv[0] looked up in the user's PATH.
bool SpawnAsUser(CStrings &argv, const char *folder, const ChildDescriptors &fds, const UserRecord &user,
                 const std::vector<std::string> &sessionVariables, int programFd, PlatformProcessHandle *process,
                 uint32_t *error) {
    std::vector<std::string> changes = {"HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name};
    const std::string runtime = "/run/user/" + std::to_string(user.token.uid);
    struct stat st;
    changes.push_back("XDG_RUNTIME_DIR=" + (stat(runtime.c_str(), &st) == 0 ? runtime : std::string()));
    changes.insert(changes.end(), sessionVariables.begin(), sessionVariables.end());
    CStrings environment{EnvironmentWith(changes), {}};
    const std::string path = ResolveProgram(argv.texts[0], environment.texts);

    int groupCount = 64;
    std::vector<gid_t> groups(static_cast<size_t>(groupCount));
    if (getgrouplist(user.name.c_str(), user.token.gid, groups.data(), &groupCount) < 0) {
        groups.resize(static_cast<size_t>(groupCount));
        if (getgrouplist(user.name.c_str(), user.token.gid, groups.data(), &groupCount) < 0)
            groupCount = 0;
    }
    groups.resize(static_cast<size_t>(groupCount));
    if (groups.empty())
        groups.push_back(user.token.gid);

    ChildPlan plan;
    plan.user = &user.token;
    plan.groups = &groups;
    plan.folder = folder;
    plan.fds = &fds;
    plan.program = path.c_str();
    return ForkProgram(plan, argv, environment, programFd, process, error);
}

// The required texts and out-pointer of every start; the handle starts out empty.
void CheckStartArguments(const char *executable, const char *arguments, const char *workingDirectory,
                         PlatformProcessHandle *process) {
    CHECK_POINTER(executable);
    CHECK_POINTER(arguments);
    CHECK_POINTER(workingDirectory);
    CHECK_POINTER(process);
    *process = PlatformProcessHandle{};
}

bool StartFailed(const char *operation, const char *executable, uint32_t error) {
    Platform_SetLastError(error);
    LOG_ERROR(kFailedToExecute, operation, executable, static_cast<int>(error));
    return false;
}

std::optional<PlatformUserToken> TokenOfUid(uint32_t uid) {
    std::optional<UserRecord> user = LookUpUser(uid);
    if (!user)
        return std::nullopt;
    return user->token;
}

bool ParseUid(std::string_view text, uint32_t *uid) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *uid);
    return ec == std::errc() && end == text.data() + text.size() && *uid != UINT32_MAX;
}

// The user a downgraded start runs as.
std::optional<UserRecord> DowngradeUser() {
    std::optional<PlatformUserToken> token = Platform_GetShellUserToken();
    if (!token)
        token = Platform_GetRestrictedToken();
    if (!token)
        return std::nullopt;
    return LookUpUser(token->uid);
}

// The opener's target: a relative path beginning with '-' gets "./" so that it cannot read as an option (a URL
// begins with its scheme's letter).
std::string OpenerTarget(const char *file) {
    return file[0] == '-' ? std::string("./") + file : std::string(file);
}

void NoteDroppedParameters(const char *parameters) {
    if (parameters != nullptr && parameters[0] != 0)
        LOG_DEBUG("The opener takes one target; parameters are not passed on");
}

// Starts the opener on the target, as this user or (with a view) as the desktop user; the opener runs on alone.
bool StartOpener(const char *operation, const char *file, const PlatformDesktopView *view) {
    CStrings argv{{LaunchPaths().xdgOpen, OpenerTarget(file)}, {}};
    ChildDescriptors fds(nullptr, nullptr, nullptr);
    PlatformProcessHandle process;
    uint32_t error = 0;
    bool started = false;
    if (view == nullptr) {
        started = SpawnProgram(argv, "", fds, &process, &error);
    } else if (std::optional<UserRecord> user = LookUpUser(view->user.uid)) {
        started = SpawnAsUser(argv, "", fds, *user, view->environment, -1, &process, &error);
    } else {
        error = PlatformError_FileNotFound;
    }
    if (!started)
        return StartFailed(operation, file, error);
    Platform_CloseProcess(&process);
    return true;
}

// The session variables in a process's environment when it has a display; empty otherwise.
std::vector<std::string> SessionOf(const std::string &pid) {
    std::ifstream in("/proc/" + pid + "/environ", std::ios::binary);
    std::string entry;
    std::vector<std::string> found;
    bool display = false;
    while (std::getline(in, entry, '\0')) {
        for (const char *name : kSessionVariables) {
            const size_t length = strlen(name);
            if (entry.size() > length && entry.compare(0, length, name) == 0 && entry[length] == '=') {
                found.push_back(entry);
                display = display || length == 7 || length == 15; // DISPLAY, WAYLAND_DISPLAY
            }
        }
    }
    return display ? found : std::vector<std::string>();
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Starting programs

namespace {

// The three starts and the choice between them, of the program the application names or, with programFd 0 or
// above, of that open program.

bool ExecuteNormal(int programFd, const char *executable, const char *arguments, const char *workingDirectory,
                   PlatformPipe *stdinPipe, PlatformPipe *stdoutPipe, PlatformPipe *stderrPipe,
                   PlatformProcessHandle *process) {
    CStrings argv{BuildArgv(executable, arguments), {}};
    if (argv.texts.empty())
        return StartFailed("Platform_ExecuteNormal", executable, PlatformError_InvalidParameter);
    ChildDescriptors fds(stdinPipe, stdoutPipe, stderrPipe);
    uint32_t error = 0;
    const bool started = programFd >= 0 ? SpawnProgramFile(argv, workingDirectory, fds, programFd, process, &error)
                                        : SpawnProgram(argv, workingDirectory, fds, process, &error);
    if (!started)
        return StartFailed("Platform_ExecuteNormal", executable, error);
    return true;
}

bool ExecuteElevated(int programFd, const char *executable, const char *arguments, const char *workingDirectory,
                     PlatformProcessHandle *process) {
    std::vector<std::string> program = BuildArgv(executable, arguments);
    if (program.empty())
        return StartFailed("Platform_ExecuteElevated", executable, PlatformError_InvalidParameter);
    // The authorising program runs its program as another process, which reaches the open file through ours.
    if (programFd >= 0)
        program[0] = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(programFd);
    // The authorisation program starts its program in a folder of its own choosing; env moves to the asked one.
    std::string folder = workingDirectory[0] != 0 ? std::string(workingDirectory) : Platform_GetWorkingDirectory();
    CStrings argv{{LaunchPaths().pkexec, kEnvProgram, "--chdir=" + folder, "--"}, {}};
    argv.texts.insert(argv.texts.end(), program.begin(), program.end());
    ChildDescriptors fds(nullptr, nullptr, nullptr);
    uint32_t error = 0;
    if (!SpawnProgram(argv, "", fds, process, &error))
        return StartFailed("Platform_ExecuteElevated", executable, error);
    return true;
}

bool ExecuteDowngrade(int programFd, const char *executable, const char *arguments, const char *workingDirectory,
                      PlatformPipe *stdinPipe, PlatformPipe *stdoutPipe, PlatformPipe *stderrPipe,
                      PlatformProcessHandle *process) {
    std::optional<UserRecord> user = DowngradeUser();
    if (!user) {
        Platform_SetLastError(PlatformError_NoToken);
        return false;
    }
    CStrings argv{BuildArgv(executable, arguments), {}};
    if (argv.texts.empty())
        return StartFailed("Platform_ExecuteDowngrade", executable, PlatformError_InvalidParameter);
    ChildDescriptors fds(stdinPipe, stdoutPipe, stderrPipe);
    uint32_t error = 0;
    if (!SpawnAsUser(argv, workingDirectory, fds, *user, {}, programFd, process, &error))
        return StartFailed("Platform_ExecuteDowngrade", executable, error);
    return true;
}

bool ExecuteChosen(int programFd, const char *application, const char *arguments, const char *workingDirectory,
                   uint32_t flags, PlatformPipe *stdinPipe, PlatformPipe *stdoutPipe, PlatformPipe *stderrPipe,
                   PlatformProcessHandle *process) {
    CheckStartArguments(application, arguments, workingDirectory, process);
    // The manifest is read from the file that will run.
    const std::string manifestPath =
        programFd >= 0 ? Platform_GetProgramFilePath(PlatformProgramFile{programFd}) : std::string(application);
    bool requiresAdmin = false;
    if ((flags & PlatformExecute_Elevated) == 0) {
        if (Platform_HasRunAsAdminFlag(application)) {
            LOG_DEBUG("App compatibility flags found - %s", application);
            requiresAdmin = true;
        } else if (const ExecutableFileOps *ops = VersionInfo_GetFileOps();
                   ops != nullptr && ops->requiresAdministrator(manifestPath.c_str())) {
            LOG_DEBUG("App manifest requires administrator privileges - %s", application);
            requiresAdmin = true;
        }
    }
    uint32_t adjusted = flags;
    const PlatformExecuteKind kind =
        Platform_ChooseExecuteKind(flags, requiresAdmin, Platform_IsProcessElevated(), &adjusted);
    PlatformExecuteRecorder recorder = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_testLock);
        recorder = g_recorder;
    }
    if (recorder != nullptr)
        return recorder(kind, application, arguments, workingDirectory, adjusted);
    switch (kind) {
    case PlatformExecuteKind_Elevated:
        return ExecuteElevated(programFd, application, arguments, workingDirectory, process);
    case PlatformExecuteKind_Downgrade:
        return ExecuteDowngrade(programFd, application, arguments, workingDirectory, stdinPipe, stdoutPipe, stderrPipe,
                                process);
    case PlatformExecuteKind_Normal:
        break;
    }
    return ExecuteNormal(programFd, application, arguments, workingDirectory, stdinPipe, stdoutPipe, stderrPipe,
                         process);
}

} // namespace

bool Platform_ExecuteNormal(const char *executable, const char *arguments, const char *workingDirectory, uint32_t flags,
                            PlatformPipe *stdinPipe, PlatformPipe *stdoutPipe, PlatformPipe *stderrPipe,
                            PlatformProcessHandle *process) {
    CheckStartArguments(executable, arguments, workingDirectory, process);
    (void)flags; // window show states have no meaning for a process without a window of ours
    return ExecuteNormal(-1, executable, arguments, workingDirectory, stdinPipe, stdoutPipe, stderrPipe, process);
}

bool Platform_ExecuteArguments(const std::vector<std::string> &argv, const char *workingDirectory,
                               PlatformPipe *stdinPipe, PlatformPipe *stdoutPipe, PlatformPipe *stderrPipe,
                               PlatformProcessHandle *process) {
    CheckStartArguments("", "", workingDirectory, process);
    if (argv.empty() || argv[0].empty())
        return StartFailed("Platform_ExecuteArguments", "", PlatformError_InvalidParameter);
    CStrings args{argv, {}};
    ChildDescriptors fds(stdinPipe, stdoutPipe, stderrPipe);
    uint32_t error = 0;
    if (!SpawnProgram(args, workingDirectory, fds, process, &error))
        return StartFailed("Platform_ExecuteArguments", argv[0].c_str(), error);
    return true;
}

bool Platform_ExecuteElevated(const char *executable, const char *arguments, const char *workingDirectory,
                              uint32_t flags, PlatformProcessHandle *process) {
    CheckStartArguments(executable, arguments, workingDirectory, process);
    (void)flags;
    return ExecuteElevated(-1, executable, arguments, workingDirectory, process);
}

bool Platform_ExecuteDowngrade(const char *executable, const char *arguments, const char *workingDirectory,
                               uint32_t flags, PlatformPipe *stdinPipe, PlatformPipe *stdoutPipe,
                               PlatformPipe *stderrPipe, PlatformProcessHandle *process) {
    CheckStartArguments(executable, arguments, workingDirectory, process);
    (void)flags;
    return ExecuteDowngrade(-1, executable, arguments, workingDirectory, stdinPipe, stdoutPipe, stderrPipe, process);
}

bool Platform_Execute(const char *application, const char *arguments, const char *workingDirectory, uint32_t flags,
                      PlatformPipe *stdinPipe, PlatformPipe *stdoutPipe, PlatformPipe *stderrPipe,
                      PlatformProcessHandle *process) {
    return ExecuteChosen(-1, application, arguments, workingDirectory, flags, stdinPipe, stdoutPipe, stderrPipe,
                         process);
}

bool Platform_OpenProgramFile(const char *application, PlatformProgramFile *file) {
    CHECK_POINTER(application);
    CHECK_POINTER(file);
    *file = PlatformProgramFile{};
    const std::string path = ResolveProgram(UnquotedExecutable(application), Platform_GetEnvironment());
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Platform_SetLastError(Platform_MapErrno(errno));
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        Platform_SetLastError(Platform_MapErrno(EACCES));
        return false;
    }
    file->fd = fd;
    return true;
}

std::string Platform_GetProgramFilePath(PlatformProgramFile file) {
    return file.fd >= 0 ? "/proc/self/fd/" + std::to_string(file.fd) : std::string();
}

bool Platform_CloseProgramFile(PlatformProgramFile *file) {
    CHECK_POINTER(file);
    if (file->fd >= 0)
        close(file->fd);
    *file = PlatformProgramFile{};
    return true;
}

bool Platform_ExecuteProgramFile(PlatformProgramFile file, const char *application, const char *arguments,
                                 const char *workingDirectory, uint32_t flags, PlatformPipe *stdinPipe,
                                 PlatformPipe *stdoutPipe, PlatformPipe *stderrPipe, PlatformProcessHandle *process) {
    CHECK_ASSERT(file.fd >= 0, "Program file is not open");
    return ExecuteChosen(file.fd, application, arguments, workingDirectory, flags, stdinPipe, stdoutPipe, stderrPipe,
                         process);
}

bool Platform_HasRunAsAdminFlag(const char *executable) {
    CHECK_POINTER(executable);
    RegistryKey *key = Registry_OpenKeyReadOnly(RegistryView_Default, RegistryRoot_User, kCompatibilityLayersKey);
    if (key == nullptr)
        return false;
    bool found = false;
    for (uint32_t index = 0; !found; ++index) {
        RegistryValue value = Registry_EnumValue(key, index);
        if (value.name.empty() && value.type == RegistryType_None)
            break;
        if ((value.type != RegistryType_String && value.type != RegistryType_ExpandString) ||
            !Str_EqualNoCase(value.name.c_str(), executable))
            continue;
        const std::string text(value.data.begin(), value.data.end());
        const char *mark = nullptr;
        found = Str_Find(text.c_str(), kRunAsAdminMark, &mark);
    }
    Registry_CloseKey(&key);
    return found;
}

std::optional<PlatformUserToken> Platform_GetShellUserToken() {
    const std::string text = Registry_FindDesktopUser();
    uint32_t uid = 0;
    if (text.empty() || !ParseUid(text, &uid))
        return std::nullopt;
    return TokenOfUid(uid);
}

std::optional<PlatformUserToken> Platform_QueryUserToken() {
    std::ifstream in(LaunchPaths().seatFile);
    std::string line;
    constexpr std::string_view kActiveUid = "ACTIVE_UID=";
    while (std::getline(in, line)) {
        if (line.compare(0, kActiveUid.size(), kActiveUid) != 0)
            continue;
        uint32_t uid = 0;
        if (!ParseUid(std::string_view(line).substr(kActiveUid.size()), &uid))
            break;
        std::optional<PlatformUserToken> token = TokenOfUid(uid);
        if (!token)
            LOG_ERROR("Query user token failed (%lu)", static_cast<unsigned long>(uid));
        return token;
    }
    return std::nullopt;
}

std::optional<PlatformUserToken> Platform_GetRestrictedToken() {
    if (Platform_IsLocalSystem())
        return Platform_QueryUserToken();
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// Process handles

bool Platform_OpenProcess(uint32_t pid, PlatformProcessHandle *handle) {
    CHECK_POINTER(handle);
    *handle = PlatformProcessHandle{};
    if (!ValidPid(pid)) {
        Platform_SetLastError(PlatformError_InvalidParameter);
        return false;
    }
    const int pidfd = PidfdOpen(static_cast<pid_t>(pid));
    if (pidfd < 0) {
        Platform_SetLastError(errno == ESRCH ? PlatformError_InvalidParameter : Platform_MapErrno(errno));
        return false;
    }
    handle->pid = static_cast<int32_t>(pid);
    handle->pidfd = pidfd;
    return true;
}

bool Platform_IsProcessRunning(PlatformProcessHandle handle) {
    return !Platform_WaitProcess(handle, 0);
}

bool Platform_WaitProcess(PlatformProcessHandle handle, int32_t ms) {
    if (!ValidPid(handle.pid) || handle.pidfd < 0)
        return false;
    pollfd entry = {handle.pidfd, POLLIN, 0};
    int result = 0;
    do {
        result = poll(&entry, 1, ms < 0 ? -1 : ms);
    } while (result < 0 && errno == EINTR);
    return result > 0 && (entry.revents & (POLLIN | POLLHUP)) != 0;
}

bool Platform_GetProcessExitCode(PlatformProcessHandle handle, uint32_t *code) {
    CHECK_POINTER(code);
    *code = 0;
    if (!ValidPid(handle.pid) || handle.pidfd < 0)
        return false;
    // The child stays a zombie until its handle closes, so the code can be read again.
    siginfo_t info = {};
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(handle.pidfd), &info, WEXITED | WNOHANG | WNOWAIT) !=
        0)
        return false;
    // The descriptor turns readable a moment before the kernel hands the parent the ended child's status: once the
    // child has ended, waiting for that status (without collecting it) makes the code readable whenever a wait on
    // the handle has answered.
    if (info.si_pid == 0) {
        if (!Platform_WaitProcess(handle, 0))
            return false;
        int result = 0;
        do {
            result = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(handle.pidfd), &info, WEXITED | WNOWAIT);
        } while (result != 0 && errno == EINTR);
        if (result != 0 || info.si_pid == 0)
            return false;
    }
    *code = info.si_code == CLD_EXITED ? static_cast<uint32_t>(info.si_status)
                                       : 128u + static_cast<uint32_t>(info.si_status);
    return true;
}

bool Platform_TerminateProcess(PlatformProcessHandle handle, uint32_t) {
    if (!ValidPid(handle.pid) || handle.pidfd < 0) {
        Platform_SetLastError(PlatformError_InvalidParameter);
        return false;
    }
    if (PidfdSendSignal(handle.pidfd, SIGKILL) != 0) {
        Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_General, nullptr);
        return false;
    }
    return true;
}

bool Platform_TerminateProcessById(uint32_t pid, uint32_t exitCode) {
    PlatformProcessHandle handle;
    if (!Platform_OpenProcess(pid, &handle))
        return false;
    const bool ended = Platform_TerminateProcess(handle, exitCode);
    Platform_CloseProcess(&handle);
    return ended;
}

bool Platform_CloseProcess(PlatformProcessHandle *handle) {
    CHECK_POINTER(handle);
    if (handle->pidfd >= 0) {
        siginfo_t info = {};
        if (handle->child &&
            waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(handle->pidfd), &info, WEXITED | WNOHANG) == 0 &&
            info.si_pid == 0)
            Reaper::Get().Add(handle->pidfd);
        else
            close(handle->pidfd);
    }
    *handle = PlatformProcessHandle{};
    return true;
}

uint32_t Platform_GetProcessIdOfHandle(PlatformProcessHandle handle) {
    return handle.pid > 0 ? static_cast<uint32_t>(handle.pid) : 0;
}

bool Platform_GetProcessUserId(uint32_t pid, uint32_t *uid) {
    CHECK_POINTER(uid);
    struct stat status {};
    if (pid == 0 || stat(("/proc/" + std::to_string(pid)).c_str(), &status) != 0)
        return false;
    *uid = status.st_uid;
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Documents and URLs

bool Platform_ShellOpen(const char *file, const char *parameters) {
    CHECK_POINTER(file);
    if (Platform_IsProcessElevated())
        return Platform_ShellExecuteAsDesktopUser(file, parameters);
    NoteDroppedParameters(parameters);
    return StartOpener("Platform_ShellOpen", file, nullptr);
}

bool Platform_OpenUrl(const char *url) {
    CHECK_POINTER(url);
    // A URL names its scheme before "://"; anything else would be taken for a file or an option.
    const size_t schemeEnd = std::string_view(url).find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) {
        LOG_DEBUG("Cannot open URL without protocol: %s", url);
        return false;
    }
    // The URL is quoted so that the tokenizer gives it back as exactly one argument.
    const char *const one[] = {url};
    const std::string argument = CmdLine_FromArguments(1, one);
    const std::string browsers = Platform_GetEnvironmentVariable("BROWSER");
    size_t start = 0;
    while (start <= browsers.size()) {
        size_t end = browsers.find_first_of(";:", start);
        if (end == std::string::npos)
            end = browsers.size();
        const std::string browser = browsers.substr(start, end - start);
        start = end + 1;
        if (browser.empty())
            continue;
        PlatformProcessHandle process;
        if (Platform_Execute(browser.c_str(), argument.c_str(), "", 0, nullptr, nullptr, nullptr, &process)) {
            Platform_CloseProcess(&process);
            return true;
        }
    }
    return Platform_ShellOpen(url, nullptr);
}

bool Platform_GetDesktopShellView(PlatformDesktopView *view) {
    CHECK_POINTER(view);
    *view = PlatformDesktopView{};
    std::optional<PlatformUserToken> user = Platform_GetShellUserToken();
    if (!user)
        user = Platform_QueryUserToken();
    if (!user) {
        LOG_ERROR("Unable to find the desktop user");
        return false;
    }
    view->user = *user;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        LOG_ERROR("Unable to list processes (%d)", errno);
        return false;
    }
    while (dirent *entry = readdir(proc)) {
        uint32_t pid = 0;
        struct stat st;
        if (!ParseUid(entry->d_name, &pid) || fstatat(dirfd(proc), entry->d_name, &st, 0) != 0 ||
            st.st_uid != user->uid)
            continue;
        view->environment = SessionOf(entry->d_name);
        if (!view->environment.empty())
            break;
    }
    closedir(proc);
    if (view->environment.empty()) {
        LOG_ERROR("Unable to find a session with a display for user %lu", static_cast<unsigned long>(user->uid));
        return false;
    }
    // The session bus of a systemd login lives at a known place even where the process found does not name it.
    const std::string bus = "/run/user/" + std::to_string(user->uid) + "/bus";
    const bool named = std::any_of(view->environment.begin(), view->environment.end(), [](const std::string &entry) {
        return entry.compare(0, 25, "DBUS_SESSION_BUS_ADDRESS=") == 0;
    });
    struct stat st;
    if (!named && stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        view->environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus);
    return true;
}

bool Platform_ShellExecuteAsDesktopUser(const char *file, const char *parameters) {
    CHECK_POINTER(file);
    PlatformDesktopView view;
    if (!Platform_GetDesktopShellView(&view))
        return false;
    NoteDroppedParameters(parameters);
    return StartOpener("Platform_ShellExecuteAsDesktopUser", file, &view);
}

// ---------------------------------------------------------------------------------------------------------------
// For tests

void Platform_SetLaunchPathsForTesting(const PlatformLaunchPaths *paths) {
    std::lock_guard<std::mutex> guard(g_testLock);
    g_paths = PlatformLaunchPaths{};
    if (paths == nullptr)
        return;
    if (!paths->pkexec.empty())
        g_paths.pkexec = paths->pkexec;
    if (!paths->xdgOpen.empty())
        g_paths.xdgOpen = paths->xdgOpen;
    if (!paths->seatFile.empty())
        g_paths.seatFile = paths->seatFile;
}

void Platform_ResetSignalsAfterFork() {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &defaults, nullptr);
    }
}

void Platform_RaiseBreakpoint() {
    raise(SIGTRAP);
}

void Platform_SetExecuteRecorderForTesting(PlatformExecuteRecorder recorder) {
    std::lock_guard<std::mutex> guard(g_testLock);
    g_recorder = recorder;
}
