// The program's face on the terminal: help and version texts from the option table, unknown options, the failure
// line and the default log's folder and rotation.
#include "host/hostcli.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <vector>

#include "core/cmdline.h"
#include "core/log.h"
#include "core/logfile.h"
#include "core/notification.h"
#include "core/path.h"
#include "core/platform-access.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/strformat.h"
#include "host/hostmain.h"
#include "host/hostoptions.h"
#include "skin/l10n.h"
#include "workflow/task.h"
#include "workflow/workflowapp.h"

namespace {

struct OptionHelp {
    std::string_view name;
    std::string_view value; // "" for a switch
    std::string_view text;  // "" for an option the program passes to its own children
};

// Every option the program reads, in the order --help shows them. Options without a text are passed by the program
// to its own child processes (or by the web engine to its subprocesses) and are not listed.
constexpr OptionHelp kOptions[] = {
    {"help", "", "print this list and exit"},
    {"version", "", "print the version and exit"},
    {"skin", "FOLDER", "take the skin from this folder when the program carries none of its own"},
    {"wfselfupdate", "", "run the skin's self-update workflow without a window or web engine, then exit"},
    {"cmdline", "", "show no message boxes: their texts go to the log and the box counts as declined"},
    {"debug", "[LEVEL]", "the log's level DEBUG, or ERROR, WARNING, INFO or DEBUG as named (default INFO)"},
    {"debugdir", "FOLDER", "write the log into this folder (default: $XDG_STATE_HOME/Kestrane/)"},
    {"debugfile", "", "write the log onto the desktop"},
    {"window", "", "also print the log lines on the terminal"},
    {"verbose", "LIST",
     "extra log detail per component (level DEBUG): names, each with an optional level first, "
     "e.g. 2Task,WebRequest"},
    {"debugthread", "", "put the thread id on every log line"},
    {"perday", "", "one log file per day, appended to"},
    {"perprocess", "", "one log file per process, appended to"},
    {"append", "", "append to the log instead of starting it afresh"},
    {"commit", "", "flush the log to disk after every line"},
    {"har", "[FILE]", "record the network requests (HAR) beside the log"},
    {"proxy", "URL", "use this web proxy"},
    {"proxy-wpad", "URL", "use this proxy auto-configuration script"},
    {"http1", "", "speak HTTP/1.1 only"},
    {"xcache", "", "use the shared download cache"},
    {"session", "ID", "the analytics session id"},
    {"debuganalytics", "", "log the analytics events"},
    {"maxdays", "N", "keep the workflow caches this many days"},
    {"credits", "", "print the credits of the libraries the program is built from"},
    {"cef", "", "use the bundled browser engine for windows (when installed beside the program)"},
    {"ie", "", "use the legacy web control (not available on Linux)"},
    {"devtools", "", "allow the web developer tools (unsigned builds)"},
    {"devserver", "URL", "load the skin's pages from this development server"},
    {"disablesecurity", "", "accept unsigned workflow documents (unsigned builds)"},
    {"memorytracking", "", "track every allocation and report leaks at exit"},
    {"memorytest", "", "check every tracked block at each allocation"},
    {"memoryreport", "", "log every allocation and release"},
    {"memorycrt", "", "use the C library's allocator"},
    {"debuginterop", "", "log the script bridge's calls"},
    {"crashreport", "", ""},
    {"crashid", "", ""},
    {"crashautosend", "", ""},
    {"elevated", "", ""},
    {"debugfileid", "", ""},
    {"wfworker", "", ""},
    {"wfendpoint", "", ""},
    {"type", "", ""},
    {"no-sandbox", "", ""},
    {"disable-setuid-sandbox", "", ""},
    {"single-process", "", ""},
    {"user-data-dir", "", ""},
    {"cef-windowless", "", ""},
    {"log-severity", "", ""},
};

// One error a task reported, in words.
struct ReportedError {
    std::string task; // the task's id
    std::string text; // localised
    bool cause;       // the id names a cause (a web, system or network error) that the task's own words may say too
    bool words;       // the task's own words (no id): the cause with the URL or path and the figure
};

struct FailureRecord {
    std::mutex lock;
    std::string reason;                // set by the host
    std::string message;               // the message of a failing workflow shutdown
    std::vector<ReportedError> errors; // what the tasks reported, first seen first
    bool watching = false;
    std::atomic<bool> outcomeStated{false};
};
FailureRecord gFailure;

constexpr size_t kMaxErrorIds = 4;

// The skin's text of a key with its macros expanded: a skin's sentence may name the URL or folder it is about. A
// key the skin gives an empty text is one it does not show; an error id it has no text for is said in the engine's
// words, so that no key of a table reaches the user.
std::string Sentence(const char *key) {
    return WorkflowApp_ExpandMacros(L10n_LocalizeError(key));
}

bool OnTaskError(void *, const char *, const char *, const char *task, Dictionary *info) {
    const char *message = nullptr;
    if (info == nullptr || !Dictionary_GetStringByKey(info, "message", &message) || message[0] == '\0')
        return true;
    // Localised now: the skin's texts are gone by the time the line is printed.
    const std::string text = Sentence(message);
    if (text.empty())
        return true;
    ReportedError error{task != nullptr ? task : "", text, Task_IsCauseErrorId(message),
                        std::string_view(message).find(' ') != std::string_view::npos};
    std::lock_guard<std::mutex> hold(gFailure.lock);
    // A task that tries again reports the same errors again: each is kept once.
    if (std::none_of(gFailure.errors.begin(), gFailure.errors.end(),
                     [&](const ReportedError &seen) { return seen.task == error.task && seen.text == error.text; }))
        gFailure.errors.push_back(std::move(error));
    return true;
}

// The sentences of the reported errors, each once: a cause that a task's own words state (with the URL or path and
// the figure) is left to them.
std::vector<std::string> ErrorSentencesLocked() {
    std::vector<std::string> sentences;
    for (const ReportedError &error : gFailure.errors) {
        const bool toldByWords =
            error.cause && std::any_of(gFailure.errors.begin(), gFailure.errors.end(), [&](const ReportedError &other) {
                return other.words && other.task == error.task;
            });
        if (!toldByWords && std::find(sentences.begin(), sentences.end(), error.text) == sentences.end())
            sentences.push_back(error.text);
    }
    return sentences;
}

// An End or Shutdown task that carries an exit code states the run's outcome as it starts.
bool OnTaskStart(void *, const char *, const char *, const char *, Dictionary *info) {
    const char *type = nullptr, *name = nullptr;
    Dictionary *args = nullptr;
    if (info != nullptr && Dictionary_GetStringByKey(info, "type", &type) &&
        (Str_Equal(type, "End") || Str_Equal(type, "Shutdown")) && Dictionary_GetStringByKey(info, "name", &name) &&
        Dictionary_GetDictionaryByKey(info, name, &args) && Dictionary_HasKey(args, "exitCode"))
        gFailure.outcomeStated = true;
    return true;
}

// A workflow that ends the program with a code other than 0 may say why in "message" (a localisation key or text).
bool OnShutdown(void *, const char *, const char *, const char *, Dictionary *info) {
    const char *message = nullptr;
    int64_t code = 0;
    if (info == nullptr || !Dictionary_GetStringByKey(info, "message", &message) || message[0] == '\0')
        return true;
    if (Dictionary_GetInt64ByKey(info, "exitCode", &code) && code == 0)
        return true;
    const std::string text = Sentence(message);
    std::lock_guard<std::mutex> hold(gFailure.lock);
    gFailure.message = text;
    return true;
}

// The reason of a run whose window never loaded (the window stored the exit code).
bool OnLoadTimeout(void *, const char *, const char *, const char *, Dictionary *info) {
    int64_t seconds = 0;
    if (info != nullptr)
        Dictionary_GetInt64ByKey(info, "loadTimeout", &seconds);
    HostCli_SetFailure(Str_Format("the window's page did not load within %lld seconds (its \"loadTimeout\")",
                                  static_cast<long long>(seconds)));
    return true;
}

// The skin's own options, a dictionary of names and descriptions; null when it declares none.
Dictionary *DeclaredOptions(Dictionary *appConfig) {
    Dictionary *declared = nullptr;
    if (appConfig == nullptr || !Dictionary_GetDictionaryByKey(appConfig, "commandLineOptions", &declared))
        return nullptr;
    return declared;
}

// The description of a skin option that takes an absolute folder begins with this word.
constexpr std::string_view kFolderMark = "FOLDER";

bool IsFolderOption(Dictionary *declared, const std::string &name) {
    const char *description = nullptr;
    return declared != nullptr && Dictionary_GetStringByKey(declared, name.c_str(), &description) &&
           Str_StartsWith(description, kFolderMark.data());
}

// Whether the option is written with a value: the skin's own are, and those of the program's that --help shows so.
bool TakesValue(const std::string &name, Dictionary *declared) {
    if (declared != nullptr && Dictionary_HasKey(declared, name.c_str()))
        return true;
    return std::any_of(std::begin(kOptions), std::end(kOptions),
                       [&](const OptionHelp &o) { return o.name == name && !o.value.empty(); });
}

std::string WithSlash(std::string folder) {
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

} // namespace

std::string HostCli_HelpText(std::string_view program) {
    std::string text = Str_Format("Usage: %.*s [OPTION]...\n", static_cast<int>(program.size()), program.data());
    text +=
        "Runs the skin's application: its window, or with --wfselfupdate its workflow alone.\n"
        "The skin may take options of its own (its app.json lists them under \"commandLineOptions\").\n\nOptions:\n";
    for (const OptionHelp &option : kOptions) {
        if (option.text.empty())
            continue;
        std::string left = "  --" + std::string(option.name);
        if (!option.value.empty())
            left += (option.value.front() == '[' ? "[=" + std::string(option.value.substr(1))
                                                 : "=" + std::string(option.value));
        if (left.size() < 26)
            left.resize(26, ' ');
        else
            left += "\n" + std::string(26, ' ');
        text += left + std::string(option.text) + "\n";
    }
    text += "\nThe log of each run is written to $XDG_STATE_HOME/Kestrane/" + std::string(HOST_LOG_NAME) +
            " (default ~/.local/state/Kestrane/); the three before it are kept with the endings .1 to .3.\n";
    return text;
}

std::string HostCli_VersionText(std::string_view program) {
    return std::string(program) + " " + HOST_VERSION + "\n";
}

bool HostCli_IsKnownOption(std::string_view name, Dictionary *appConfig) {
    if (std::any_of(std::begin(kOptions), std::end(kOptions), [&](const OptionHelp &o) { return o.name == name; }))
        return true;
    if (Host_IsCoreOption(name) || Host_IsHostOnlyOption(name) || SkinApp_IsForwardedOption(name) ||
        WorkflowApp_IsOwnOption(name))
        return true;
    Dictionary *declared = DeclaredOptions(appConfig);
    return declared != nullptr && Dictionary_HasKey(declared, std::string(name).c_str());
}

std::string HostCli_FindUnknownOption(const char *const *arguments, int count, Dictionary *appConfig) {
    // A skin that lists no options of its own may take any: they go to its running instance as a hand-over.
    if (DeclaredOptions(appConfig) == nullptr)
        return {};
    for (int i = 0; i < count; i++) {
        const std::string name = CmdLine_ParseOptionName(arguments[i]);
        // The name alone: a value may carry something the terminal should not show.
        if (!name.empty() && !HostCli_IsKnownOption(name, appConfig))
            return "--" + name;
    }
    return {};
}

bool HostCli_IsRootFolder(const std::string &folder) {
    namespace fs = std::filesystem;
    if (!File_IsAbsolute(folder))
        return false;
    if (File_MakeFixedPath(folder, false) == "/")
        return true;
    // The system reads ".." after a link as the parent of the link's target: the part that exists is resolved as
    // the system resolves it, the rest as text.
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(fs::path(folder), error);
    return !error && File_MakeFixedPath(resolved.string(), false) == "/";
}

std::string HostCli_CheckArguments(const char *const *arguments, int count, Dictionary *appConfig) {
    Dictionary *declared = DeclaredOptions(appConfig);
    if (declared == nullptr)
        return {};
    for (int i = 0; i < count; i++) {
        const std::string name = CmdLine_ParseOptionName(arguments[i]);
        if (name.empty())
            return std::string("unexpected argument \"") + arguments[i] + "\" (options are written --name=value)";
        const char *value = nullptr;
        if (i + 1 < count && CmdLine_ParseOptionName(arguments[i + 1]).empty() &&
            !CmdLine_SplitOption(arguments[i], &value) && TakesValue(name, declared))
            return "--" + name + " takes its value after '=': --" + name + "=" + arguments[i + 1];
        if (!IsFolderOption(declared, name))
            continue;
        const std::string folder = CmdLine_ParseOptionValue(arguments[i]);
        if (!File_IsAbsolute(folder))
            return "--" + name + " must name an absolute folder" + (folder.empty() ? "" : ", not \"" + folder + "\"");
        if (HostCli_IsRootFolder(folder))
            return "--" + name + " must name an absolute folder other than the root folder (\"" + folder +
                   "\" is the root folder)";
        // Said now, before any of the run's work: a folder that takes no file would otherwise fail every write the
        // work tries, again and again.
        if (std::string refusal = HostCli_CheckWritableFolder("--" + name + "=" + folder, folder); !refusal.empty())
            return refusal;
    }
    return {};
}

std::string HostCli_CheckWritableFolder(const std::string &what, const std::string &folder) {
    std::string reason;
    if (Platform_TryWriteInFolder(folder.c_str(), &reason))
        return {};
    return what + " cannot be written: making a file in " + folder + " fails (" + reason + ")";
}

std::string HostCli_CheckEnvironmentFolders(std::string_view program, const std::string &logPath) {
    const std::string prefix = std::string(program) + ": ";
    if (!logPath.empty()) {
        const std::string folder(File_GetDirectory(logPath));
        const bool fromState = Platform_GetEnvironmentVariable("XDG_STATE_HOME").starts_with('/');
        const std::string what =
            "the log folder " + folder + " (" + (fromState ? "$XDG_STATE_HOME" : "$HOME/.local/state") + "/Kestrane/)";
        if (std::string refusal = HostCli_CheckWritableFolder(what, folder); !refusal.empty())
            return prefix + refusal + "\n";
    }
    // The runtime folder holds the single-instance lock and the local sockets; without the variable the system's
    // temporary folder serves, which the run's own pieces check where they make their folder there.
    const std::string runtime = Platform_GetEnvironmentVariable("XDG_RUNTIME_DIR");
    if (runtime.starts_with('/'))
        if (std::string refusal =
                HostCli_CheckWritableFolder("the runtime folder $XDG_RUNTIME_DIR=" + runtime, runtime);
            !refusal.empty())
            return prefix + refusal + "\n";
    return {};
}

std::string HostCli_CheckLogFolder(std::string_view program, bool present, const std::optional<std::string> &value) {
    if (!present)
        return {};
    // Without a folder the log would go into the working folder, wherever that is.
    if (!value || value->empty())
        return std::string(program) + ": --debugdir takes a folder: --debugdir=FOLDER\n";
    // A run whose log cannot be written would go on without one and end naming a log that does not exist.
    if (std::string refusal = HostCli_CheckWritableFolder("--debugdir=" + *value, File_MakeExpandedPath(*value));
        !refusal.empty())
        return std::string(program) + ": " + refusal + "\n";
    return {};
}

std::string HostCli_CheckLogLevel(std::string_view program, const std::optional<std::string> &value) {
    for (int level = LOG_LEVEL_ERROR; value && level <= LOG_LEVEL_DEBUG; level++)
        if (Str_EqualNoCase(value->c_str(), Log_LevelName(level)))
            return {};
    // A name the logger does not know would silently keep errors alone.
    return value ? std::string(program) + ": --debug takes ERROR, WARNING, INFO or DEBUG\n" : std::string();
}

void HostCli_SetFailure(const std::string &reason) {
    std::lock_guard<std::mutex> hold(gFailure.lock);
    if (gFailure.reason.empty())
        gFailure.reason = reason;
}

void HostCli_StartWatching() {
    if (gFailure.watching)
        return;
    gFailure.watching = true;
    gFailure.outcomeStated = false;
    NotificationCenter_AddObserver("Task", "Error", &gFailure, OnTaskError);
    NotificationCenter_AddObserver("Task", "Start", &gFailure, OnTaskStart);
    NotificationCenter_AddObserver("WorkflowApp", "Shutdown", &gFailure, OnShutdown);
    NotificationCenter_AddObserver("SkinWindow", "LoadTimeout", &gFailure, OnLoadTimeout);
}

void HostCli_StopWatching() {
    if (!gFailure.watching)
        return;
    gFailure.watching = false;
    NotificationCenter_RemoveObserver("Task", "Error", &gFailure, OnTaskError);
    NotificationCenter_RemoveObserver("Task", "Start", &gFailure, OnTaskStart);
    NotificationCenter_RemoveObserver("WorkflowApp", "Shutdown", &gFailure, OnShutdown);
    NotificationCenter_RemoveObserver("SkinWindow", "LoadTimeout", &gFailure, OnLoadTimeout);
}

bool HostCli_HasStatedOutcome() {
    return gFailure.outcomeStated;
}

std::string HostCli_TakeFailureLine(std::string_view program, int32_t exitCode, const std::string &logPath) {
    std::lock_guard<std::mutex> hold(gFailure.lock);
    std::string reason = gFailure.reason;
    if (reason.empty()) {
        reason = gFailure.message.empty() ? "the run failed" : gFailure.message;
        while (!reason.empty() && (reason.back() == '.' || reason.back() == ' '))
            reason.pop_back();
        // The last errors reported are the ones that ended the run; the first ones say where it began.
        if (const std::vector<std::string> sentences = ErrorSentencesLocked(); !sentences.empty()) {
            const size_t first = sentences.size() > kMaxErrorIds ? sentences.size() - kMaxErrorIds : 0;
            std::string told;
            for (size_t i = first; i < sentences.size(); i++)
                told += (told.empty() ? "" : told.back() == '.' ? " " : "; ") + sentences[i];
            reason += ": " + told;
        }
    }
    std::string line = std::string(program) + ": " + reason + Str_Format(" [exit code %d]", exitCode);
    if (!logPath.empty())
        line += "; log: " + logPath;
    gFailure.reason.clear();
    gFailure.message.clear();
    gFailure.errors.clear();
    return line + "\n";
}

std::string HostCli_DefaultLogFolder() {
    const std::string state = Platform_GetEnvironmentVariable("XDG_STATE_HOME");
    if (!state.empty() && state.front() == '/')
        return WithSlash(state) + "Kestrane/";
    const std::string home = Platform_GetEnvironmentVariable("HOME");
    if (!home.empty() && home.front() == '/')
        return WithSlash(home) + ".local/state/Kestrane/";
    return {};
}

void HostCli_RotateLog(const std::string &path, int keep) {
    namespace fs = std::filesystem;
    std::error_code error;
    // The running instance's log is its own: a second start writes beside it (the logger's per-process name) and
    // moves nothing.
    if (Log_IsFileInUse(path.c_str()))
        return;
    // The logs that earlier second starts wrote beside it go with the rotation, unless one of them is still at work.
    const fs::path log(path);
    const std::string stem = log.stem().string() + ".P", extension = log.extension().string();
    for (const fs::directory_entry &entry : fs::directory_iterator(log.parent_path(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= stem.size() + extension.size() || !name.starts_with(stem) || !name.ends_with(extension))
            continue;
        const std::string_view digits =
            std::string_view(name).substr(stem.size(), name.size() - stem.size() - extension.size());
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
            !Log_IsFileInUse(entry.path().c_str()))
            fs::remove(entry.path(), error);
    }
    for (int i = keep; i >= 1; i--) {
        const std::string from = i == 1 ? path : path + "." + std::to_string(i - 1);
        if (fs::exists(from, error))
            fs::rename(from, path + "." + std::to_string(i), error);
    }
}
