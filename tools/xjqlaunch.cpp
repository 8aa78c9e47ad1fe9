// Starts a program the way the system starts programs and passes its standard output through:
//   xjqlaunch PROGRAM [ARGUMENT-TEXT]
// The argument text is cut into arguments by the command-line tokenizer. The exit code is the program's (128 + the
// signal that ended it); 125 when the program cannot be started, 2 for a wrong call.
#include "core/output.h"
#include "core/platform-error.h"
#include "core/platform-pipe.h"
#include "core/platform-process.h"
#include "core/platform.h"
#include "core/programargs.h"

#include <cstdio>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

constexpr ProgramArgs kProgram = {"xjqlaunch", "usage: xjqlaunch PROGRAM [ARGUMENT-TEXT]\n", nullptr, true};
constexpr int kNotStarted = 125;
constexpr int kTickMs = 20;

// Copies what the pipe holds now to standard output; false once the pipe reports an error other than "no data".
bool CopyWaiting(PlatformPipe *pipe) {
    char buffer[65536];
    for (;;) {
        size_t count = 0;
        if (!PlatformPipe_Read(pipe, buffer, sizeof buffer, &count))
            return false;
        if (count == 0)
            return true;
        if (!Output_Payload(buffer, count))
            return false;
    }
}

} // namespace

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    if (argc < 2 || argc > 3 || argv[1][0] == '-')
        return ProgramArgs_Refuse(kProgram, argc, argv);
    PlatformPipe *output = nullptr;
    if (!PlatformPipe_Open(&output, nullptr, 0, PLATFORM_PIPE_PARENT_READS)) {
        Output_Error("xjqlaunch: no pipe for the program's output: %s\n",
                Platform_FormatErrorMessage(Platform_GetLastError()).c_str());
        return kNotStarted;
    }
    PlatformProcessHandle process;
    if (!Platform_Execute(argv[1], argc > 2 ? argv[2] : "", "", 0, nullptr, output, nullptr, &process)) {
        const uint32_t error = Platform_GetLastError();
        std::string reason = Platform_FormatErrorMessage(error);
        if (!reason.empty() && reason.back() == '.')
            reason.pop_back();
        // Started by root, a program runs as the desktop user, whom the environment may not name.
        Output_Error("xjqlaunch: %s not started: %s%s\n", argv[1], reason.c_str(),
                error == PlatformError_NoToken ? " (run by root, a program runs as the desktop user, whom SUDO_UID or "
                                                 "PKEXEC_UID names)"
                                               : "");
        PlatformPipe_Close(&output);
        return kNotStarted;
    }
    // The pipe's other end stays open here too, so the end of the output is the end of the program.
    bool copying = true;
    while (!Platform_WaitProcess(process, kTickMs))
        copying = copying && CopyWaiting(output);
    if (copying)
        CopyWaiting(output);
    uint32_t code = 0;
    Platform_GetProcessExitCode(process, &code);
    Platform_CloseProcess(&process);
    PlatformPipe_Close(&output);
    return static_cast<int>(code & 0xFF);
}
