// xjqpac, the proxy library's PAC helper on Linux: started by the library with its channel, a stream socket, on
// descriptor 3; it serves evaluations until the library closes the channel. Run by hand it only tells what it is.
#include "core/programargs.h"
#include "net/proxy/linux/channelio.h"
#include "net/proxy/pachelper/engine.h"
#include "net/proxy/pacwire.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

const char kUsage[] = "usage: xjqpac (started by the proxy library, which gives it its channel; not run by hand)\n";

} // namespace

bool PacEngine_Read(void *buffer, size_t size) {
    return QuilletChannel_Read(PAC_HELPER_CHANNEL, buffer, size, -1);
}

bool PacEngine_Write(const void *data, size_t size) {
    return QuilletChannel_Write(PAC_HELPER_CHANNEL, data, size);
}

// SIGALRM keeps its default action, which ends the process.
void PacEngine_ArmBackstop(uint32_t milliseconds) {
    itimerval timer{};
    timer.it_value.tv_sec = milliseconds / 1000;
    timer.it_value.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

void PacEngine_Sleep(uint32_t milliseconds) {
    timespec left{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int main(int argc, char **argv) {
    struct stat channel {};
    const bool started = argc == 1 && fstat(PAC_HELPER_CHANNEL, &channel) == 0 && S_ISSOCK(channel.st_mode);
    if (!started) {
        const bool version = argc == 2 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-v") == 0);
        const bool help = argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
        if (version)
            printf("xjqpac %s\n", PROGRAM_VERSION);
        else
            fputs(kUsage, help ? stdout : stderr);
        return version || help ? 0 : PROGRAM_USAGE_CODE;
    }
    // A library that goes away mid-write must not end the helper by a signal it would report as a fault.
    signal(SIGPIPE, SIG_IGN);
    return PacEngine_Serve();
}
