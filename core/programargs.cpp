// The common answers of the project's programs to their command line.
#include "core/programargs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/cmdline.h"
#include "core/output.h"
#include "core/platform-file.h"
#include "core/platform.h"
#include "core/str.h"

namespace {

bool IsHelp(std::string_view argument) {
    return argument == "-h" || argument == "--help";
}

bool IsVersion(std::string_view argument) {
    return argument == "-v" || argument == "--version";
}

// The arguments the common options are looked for in: all of them, or those before the first word.
int OptionCount(const ProgramArgs &program, int argc, const char *const *argv) {
    int end = 1;
    while (end < argc && (!program.wordsEndOptions || argv[end][0] == '-'))
        end++;
    return end;
}

// The usage and the version are the program's own text, written as they are; anything else is a message the writer
// masks.
void Write(int which, const std::string &text) {
    if (which == 1)
        Output_Payload(text.data(), text.size());
    else
        Output_ErrorText(text);
}

// Whether the blank-separated list holds the word.
bool ListHolds(const char *list, std::string_view word) {
    for (std::string_view rest = list != nullptr ? list : ""; !rest.empty();) {
        const size_t blank = rest.find(' ');
        if (rest.substr(0, blank) == word)
            return true;
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
    return false;
}

// Sorted: looked up by binary search.
constexpr std::string_view kCore[] = {"append",       "cmdline",    "commit",         "credits",     "debug",
                                      "debugdir",     "debugfile",  "debugfileid",    "debugthread", "http1",
                                      "memoryreport", "memorytest", "memorytracking", "perday",      "perprocess",
                                      "proxy",        "proxy-wpad", "session",        "verbose",     "window"};
static_assert(std::size(kCore) == 20 && std::is_sorted(std::begin(kCore), std::end(kCore)));

} // namespace

std::optional<int> ProgramArgs_Answer(const ProgramArgs &program, int argc, const char *const *argv) {
    const int end = OptionCount(program, argc, argv);
    bool help = false, version = false;
    for (int i = 1; i < end; i++) {
        help = help || IsHelp(argv[i]);
        version = version || IsVersion(argv[i]);
    }
    if (!help && !version)
        return std::nullopt;
    // Each answer stands alone: a second argument, another answer's included, is a command line the program does not
    // take.
    if (argc > 2) {
        // An option the program does not know is the first thing to say; else the answer's own rule.
        for (int i = 1; i < end; i++)
            if (argv[i][0] == '-' && !IsHelp(argv[i]) && !IsVersion(argv[i]) &&
                !ProgramArgs_IsKnownOption(program, CmdLine_ParseOptionName(argv[i])))
                return ProgramArgs_Refuse(program, argc, argv);
        return ProgramArgs_Refuse(program, argc, argv,
                                  std::string(help ? "--help" : "--version") + " takes no other argument");
    }
    Write(1, help ? std::string(program.usage) + "Every program of this project also answers -h/--help and " +
                        "-v/--version.\n"
                  : std::string(program.name) + " " + PROGRAM_VERSION + "\n");
    return 0;
}

bool ProgramArgs_IsKnownOption(const ProgramArgs &program, std::string_view name) {
    if (name.empty())
        return false;
    const std::string_view usage = program.usage;
    const std::string option = "--" + std::string(name);
    for (size_t at = usage.find(option); at != std::string_view::npos; at = usage.find(option, at + 1)) {
        const size_t after = at + option.size();
        const char next = after < usage.size() ? usage[after] : ' ';
        if (!(Str_IsAlphaChar(next) || Str_IsDigitChar(next) || next == '-' || next == '_'))
            return true;
    }
    return ListHolds(program.hiddenOptions, name) || (program.coreOptions && ProgramArgs_IsCoreOption(name));
}

std::optional<int> ProgramArgs_Check(const ProgramArgs &program, int argc, const char *const *argv, bool wordsAllowed) {
    const int end = OptionCount(program, argc, argv);
    for (int i = 1; i < end; i++) {
        const std::string_view argument = argv[i];
        if (argument.starts_with("-")) {
            if (!ProgramArgs_IsKnownOption(program, CmdLine_ParseOptionName(argv[i])))
                return ProgramArgs_Refuse(program, argc, argv);
        } else if (!wordsAllowed) {
            // Told by its place, never its text: a value written after a space instead of '=' may be a secret.
            return ProgramArgs_Refuse(program, argc, argv,
                                      "argument " + std::to_string(i) + " is a word, not an option (a value follows '=')");
        }
    }
    return std::nullopt;
}

int ProgramArgs_Refuse(const ProgramArgs &program, int argc, const char *const *argv, std::string_view reason) {
    std::string text(reason);
    if (text.empty()) {
        const int end = OptionCount(program, argc, argv);
        for (int i = 1; i < end && text.empty(); i++) {
            const std::string_view argument = argv[i];
            if (argument.size() < 2 || argument[0] != '-' || IsHelp(argument) || IsVersion(argument))
                continue;
            // The name alone: a value may carry something the terminal should not show.
            const std::string name = CmdLine_ParseOptionName(argv[i]);
            if (!ProgramArgs_IsKnownOption(program, name))
                text = "unknown option " + (name.empty() ? std::string(argument.substr(0, 2)) : "--" + name);
        }
    }
    if (text.empty())
        text = "these arguments do not fit its usage";
    // A reason a caller gives may quote what the user typed: the writer masks it, as it does the host's own lines.
    Write(2, std::string(program.name) + ": " + text + " (" + program.name + " --help shows the usage)\n");
    return PROGRAM_USAGE_CODE;
}

bool ProgramArgs_IsCoreOption(std::string_view name) {
    return std::binary_search(std::begin(kCore), std::end(kCore), name);
}
