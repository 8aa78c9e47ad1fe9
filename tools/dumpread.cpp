// dumpread: prints a crash dump as one JSON object ("signal", "address", "registers", "stack" length, "maps").
//   dumpread FILE
// Exit code 0, or 1 when the file cannot be read or is no crash dump.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/output.h"
#include "core/programargs.h"
#include "host/crashdump.h"

namespace {
constexpr ProgramArgs kProgram = {"dumpread", "usage: dumpread FILE\n"};
} // namespace

int main(int argc, char **argv) {
    if (std::optional<int> answer = ProgramArgs_Answer(kProgram, argc, argv))
        return *answer;
    if (argc != 2 || argv[1][0] == '-')
        return ProgramArgs_Refuse(kProgram, argc, argv);
    std::ifstream in(argv[1], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CrashDumpInfo info;
    if (!in || !CrashDump_Parse(bytes, &info)) {
        Output_Error("dumpread: %s is no crash dump\n", argv[1]);
        return 1;
    }
    // The dump's document is the tool's payload, written whole.
    const std::string json = CrashDump_ToJson(info) + "\n";
    Output_Payload(json.data(), json.size());
    return 0;
}
