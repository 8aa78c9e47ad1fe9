// The removal script on Linux: a POSIX shell script of mode 0700, created exclusively in the temporary folder and
// started in a session of its own, so that it outlives the program and the program's process group.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "core/str.h"
#include "host/implode.h"

namespace {

constexpr const char *kSetsid[] = {"/usr/bin/setsid", "/bin/setsid"};

bool WriteAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

std::string Implode_GetSleepCommand() {
    for (const char *program : {"/usr/bin/sleep", "/bin/sleep"})
        if (access(program, X_OK) == 0)
            return std::string(program) + " 5";
    return ": COMMAND NOT FOUND";
}

bool Implode_Start(const std::string &text) {
    const bool verbose = Debug_IsVerbose("Implode", 1);
    std::string folder = Platform_GetTempDirectory();
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    // A new name while one exists; the exclusive create also refuses a link planted at the name.
    std::string path;
    int fd = -1;
    for (int tries = 0; tries < 16 && fd < 0; tries++) {
        path = folder + Str_NewUuid(false) + ".sh";
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    }
    if (fd < 0) {
        LOG_ERROR("Unable to create the implode script in %s (%d)", folder.c_str(), errno);
        return true;
    }
    const std::string sleep = Implode_GetSleepCommand();
    Platform_SetEnvironmentVariable("ImplodeSleep", sleep.c_str());
    if (verbose)
        LOG_DEBUG("Implode - Sleep Command - %s", sleep.c_str());
    Platform_SetEnvironmentVariable("ImplodeSelfFileName", path.c_str());
    if (verbose)
        LOG_DEBUG("Implode - Filename - %s", path.c_str());
    const bool written = WriteAll(fd, text);
    close(fd);
    if (!written) {
        LOG_ERROR("Unable to write the implode script %s", path.c_str());
        unlink(path.c_str());
        return true;
    }
    const char *setsid = nullptr;
    for (const char *candidate : kSetsid)
        if (access(candidate, X_OK) == 0)
            setsid = candidate;
    std::vector<std::string> argv;
    if (setsid != nullptr)
        argv = {setsid, "-f", "/bin/sh", path};
    else
        argv = {"/bin/sh", path};
    PlatformProcessHandle process;
    if (Platform_ExecuteArguments(argv, folder.c_str(), nullptr, nullptr, nullptr, &process))
        Platform_CloseProcess(&process);
    return true;
}
