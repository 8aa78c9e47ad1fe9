// Holds a single-instance name or sends a message to its holder, so that tests can drive the tracking from several
// processes:
//   xjqsingle --name=N                  holds N: prints "first", then each message on a line of its own until it is
//                                       killed; exit code 3 when N is held already
//   xjqsingle --name=N --send=TEXT      sends TEXT to the holder of N: exit code 0 when it answered, 3 otherwise
#include "core/apptrack.h"
#include "core/cmdline.h"
#include "core/eventqueue.h"
#include "core/output.h"
#include "core/programargs.h"
#include "core/thread.h"

#include <cstdio>
#include <optional>
#include <string>

namespace {

constexpr ProgramArgs kProgram = {"xjqsingle", "usage: xjqsingle --name=N [--send=TEXT]\n"};
constexpr int kNotHeld = 3;

class PrintingReceiver : public AppTrackReceiver {
public:
    void OnAppTrackMessage(const void *data, size_t length) override {
        Output_Payload(data, length);
        Output_Payload("\n", 1);
        fflush(stdout);
    }
};

} // namespace

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    for (int i = 1; i < argc; i++)
        if (!ProgramArgs_IsKnownOption(kProgram, CmdLine_ParseOptionName(argv[i])))
            return ProgramArgs_Refuse(kProgram, argc, argv);
    CmdLine_Initialize(CmdLine_FromArguments(argc, argv).c_str());
    const std::optional<std::string> name = CmdLine_GetOptionValue(nullptr, "name");
    if (!name)
        return ProgramArgs_Refuse(kProgram, argc, argv, "--name=N is missing");
    Thread_Initialize();
    EventQueue_InitGlobal();
    AppTrack *track = AppTrack_Create(name->c_str());

    if (const std::optional<std::string> text = CmdLine_GetOptionValue(nullptr, "send")) {
        const bool answered = AppTrack_SendToRunningInstance(track, text->data(), text->size());
        AppTrack_Destroy(&track);
        return answered ? 0 : kNotHeld;
    }

    PrintingReceiver receiver;
    AppTrack_SetReceiver(track, &receiver);
    if (!AppTrack_Register(track, 0)) {
        AppTrack_Destroy(&track);
        return kNotHeld;
    }
    Output_Message("first\n");
    fflush(stdout);
    for (;;) {
        Thread_Sleep(1000);
        EventQueue_Flush(nullptr);
    }
}
