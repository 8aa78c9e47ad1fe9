// The answers every program of the project gives its command line the same way: `-h`/`--help` prints the usage on
// standard output and `--version` (or `-v`) the version, both with exit code 0; a command line the program does not
// take gets one line on standard error and exit code 2.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The version every program of the project prints.
constexpr const char *PROGRAM_VERSION = "7.2.197";

// The exit code of a command line a program does not take.
constexpr int PROGRAM_USAGE_CODE = 2;

// What a program tells about its command line.
struct ProgramArgs {
    const char *name;  // as the user types it: "xjqfetch"
    const char *usage; // the usage lines, each ending in a line feed; --help prints them
    // The options (names without dashes, blank-separated) the program reads besides those the usage names; null for
    // none. Only options that the usage text and this list leave out are unknown.
    const char *hiddenOptions = nullptr;
    // Options end at the first word that is no option: what follows belongs to another program (a command line
    // passed on), and is not looked at.
    bool wordsEndOptions = false;
    // The core's options (ProgramArgs_IsCoreOption) are the program's too: it starts the core with its command line.
    bool coreOptions = false;
};

// Answers -h, --help, -v and --version. Without any of them: none, and the program reads its arguments. With one
// of them and nothing else but these: the usage or the version on standard output, and 0. With other arguments too:
// the refusal (ProgramArgs_Refuse), 2.
std::optional<int> ProgramArgs_Answer(const ProgramArgs &program, int argc, const char *const *argv);

// Refuses the command line with one line on standard error, "<name>: <reason> (<name> --help shows the usage)",
// and returns 2. Without a reason, the first option the program does not know is named ("unknown option --x"),
// else the line says the arguments do not fit the usage.
int ProgramArgs_Refuse(const ProgramArgs &program, int argc, const char *const *argv, std::string_view reason = {});

// Refuses (with the code 2) the first option the program does not know and, unless words are allowed, the first word
// that is no option; none when every argument fits.
std::optional<int> ProgramArgs_Check(const ProgramArgs &program, int argc, const char *const *argv, bool wordsAllowed);

// Whether the program knows the option (a name without dashes): the usage text names it as "--name", the hidden
// list holds it, or it is one of the core's that the program takes.
bool ProgramArgs_IsKnownOption(const ProgramArgs &program, std::string_view name);

// Whether the name is one of the options every program's core reads (logging, memory tracking, the proxy).
bool ProgramArgs_IsCoreOption(std::string_view name);
