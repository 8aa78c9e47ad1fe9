// What the person who started the program meets on the terminal: the option list of `--help`, the version, the
// check for options the program does not take, the one line a failed run leaves on standard error, and the log file
// that every run writes by default into the user's state folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/dictionary.h"

// The options `--help` lists, from the host's own option table, with the program's name and version; ends in a
// line feed.
std::string HostCli_HelpText(std::string_view program);
// "xjqhost 7.2.197" and a line feed.
std::string HostCli_VersionText(std::string_view program);

// Whether the name is an option of the program (the help table, the core's, the host's, the skin's and the workflow
// application's tables) or one that the skin's application configuration declares under "commandLineOptions" (a
// dictionary: option name, then its description).
bool HostCli_IsKnownOption(std::string_view name, Dictionary *appConfig);
// "--name" of the first argument that is written as an option ("--name" or "--name=value") and is not known; ""
// when none, and always "" when the skin declares no options: its other arguments are then the hand-over to a
// running instance.
std::string HostCli_FindUnknownOption(const char *const *arguments, int count, Dictionary *appConfig);

// The refusal of the words of a command line that a skin declaring its own options cannot have meant, in words; ""
// when none, and always "" when the skin declares no options (its other arguments are a hand-over). A word that is
// no option is refused (after an option without '=', as the value it was meant to be); so is the value of a folder
// option (one whose description begins with "FOLDER") that is not absolute, that resolves to the root folder ("."
// and ".." and links followed where the folder exists) or that cannot be written (HostCli_CheckWritableFolder).
std::string HostCli_CheckArguments(const char *const *arguments, int count, Dictionary *appConfig);
// Whether the folder, with "." and ".." resolved and, as far as it exists, its links followed, is the root folder.
bool HostCli_IsRootFolder(const std::string &folder);
// The line a log folder option that names no folder or one that cannot be written gets ("<program>: --debugdir
// ...", a line feed); "" when the option is absent or names a folder a file can be written into.
std::string HostCli_CheckLogFolder(std::string_view program, bool present, const std::optional<std::string> &value);
// Why a folder the run writes into cannot be written, named as `what` ("--demodir=/proc/", "the log folder ..."):
// "<what> cannot be written: making a file in <folder> fails (<the system's reason>)"; "" when a file can be written
// there, or, for a folder not made yet, in the nearest folder above it.
std::string HostCli_CheckWritableFolder(const std::string &what, const std::string &folder);
// The line an environment folder the run writes into gets when it cannot be written (the default log's folder
// when the log goes there, the runtime folder of $XDG_RUNTIME_DIR): "<program>: ...", a line feed; "" when both
// take a file.
std::string HostCli_CheckEnvironmentFolders(std::string_view program, const std::string &logPath);

// The line a `--debug` value that names no level gets ("<program>: --debug takes ...", a line feed); "" for a level
// name (any case) or no value.
std::string HostCli_CheckLogLevel(std::string_view program, const std::optional<std::string> &value);

// Why this run fails, in words the user can act on. The first reason stays: later failures are its consequences.
// Any thread.
void HostCli_SetFailure(const std::string &reason);
// Starts collecting the error ids the workflow tasks report, the message of a failing shutdown, a skin window's
// load timeout (for the failure line) and the tasks that state the run's outcome; HostCli_StopWatching ends it. Main
// thread.
void HostCli_StartWatching();
void HostCli_StopWatching();
// Whether a workflow has stated the run's outcome since the watching began: an End or Shutdown task with an
// "exitCode" started. What runs after it (a pause before the window closes) is no work that a signal cuts short.
bool HostCli_HasStatedOutcome();
// The one line a failed run prints on standard error: "<program>: <reason> (exit code N); log: <path>", the reason
// taken from HostCli_SetFailure, else from the watched workflow; without a log path, no log part. Clears the record.
std::string HostCli_TakeFailureLine(std::string_view program, int32_t exitCode, const std::string &logPath);

// The folder of the default log: $XDG_STATE_HOME/Kestrane/ when that is an absolute path, else
// $HOME/.local/state/Kestrane/; "" without either.
std::string HostCli_DefaultLogFolder();
// Moves the log of earlier runs aside before a run writes its own: path.(keep-1) becomes path.keep, ..., path becomes
// path.1; the oldest falls away. Missing files are skipped. Nothing moves while another running process writes the
// log (that process is the running instance, and this start logs beside it); the per-process logs of earlier such
// starts ("<stem>.P<pid><extension>") that no process writes any more are removed.
void HostCli_RotateLog(const std::string &path, int keep);
