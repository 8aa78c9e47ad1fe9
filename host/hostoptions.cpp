// Option forwarding: the fixed tables of option names per kind of child, the workflow application's restart
// arguments and the hand-over message of a second instance.
#include "host/hostoptions.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cmdline.h"
#include "core/json.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/programargs.h"
#include "core/version.h"
#include "skin/skinapp.h"
#include "workflow/workflowapp.h"

namespace {

using Name = std::string_view;

// Every table here must stay in ascending byte order, because the lookup is a binary search and a
// misplaced name could be missed. This one only keeps names out of the hand-over message.
// Host_ShouldForwardOption does not consult it, so "elevated" still reaches a HostChild_Other
// child unless the default arguments hold it.
constexpr Name kHostOnly[] = {"crashautosend",   "crashid",  "crashreport", "devserver", "devtools",
                              "disablesecurity", "elevated", "ie",          "skin"};
constexpr Name kUnsandboxed[] = {
    "append",    "cmdline",      "commit",     "debug",          "debugdir", "debugfile",  "debugfileid", "debugthread",
    "devserver", "memoryreport", "memorytest", "memorytracking", "perday",   "perprocess", "skin",        "verbose"};
// Differs from the unsandboxed list in three names: "debugdir" and "debugfile" are absent, and
// "disable-setuid-sandbox" is added.
constexpr Name kSandboxed[] = {"append",       "cmdline",     "commit",         "debug",
                               "debugfileid",  "debugthread", "devserver",      "disable-setuid-sandbox",
                               "memoryreport", "memorytest",  "memorytracking", "perday",
                               "perprocess",   "skin",        "verbose"};
constexpr Name kCrashReporter[] = {"append",         "cmdline",     "commit",     "debug",        "debugdir",
                                   "debugfile",      "debugthread", "devserver",  "memoryreport", "memorytest",
                                   "memorytracking", "perday",      "perprocess", "skin",         "verbose"};
// A deny list, unlike the three tables above: a name found here is withheld from a HostChild_Other
// child, and an unlisted one passes.
constexpr Name kNeverForwarded[] = {"debugfileid", "wfendpoint", "wfselfupdate", "wfworker"};
constexpr Name kSkin[] = {"cef", "devserver"};

// The comparison is strict, so a duplicated name fails the check just as a misplaced one does.
template <size_t N> constexpr bool IsSorted(const Name (&table)[N]) {
    for (size_t i = 1; i < N; i++)
        if (!(table[i - 1] < table[i]))
            return false;
    return true;
}
// Adding or removing a name means changing the count here too, otherwise the build stops.
static_assert(std::size(kHostOnly) == 9 && IsSorted(kHostOnly));
static_assert(std::size(kUnsandboxed) == 16 && IsSorted(kUnsandboxed));
static_assert(std::size(kSandboxed) == 15 && IsSorted(kSandboxed));
static_assert(std::size(kCrashReporter) == 15 && IsSorted(kCrashReporter));
static_assert(std::size(kNeverForwarded) == 4 && IsSorted(kNeverForwarded));
static_assert(std::size(kSkin) == 2 && IsSorted(kSkin));

template <size_t N> bool Contains(const Name (&table)[N], Name name) {
    return OptionTable_Contains(std::begin(table), std::end(table), name);
}

// The hand-over buffer holds 4096 bytes with the terminating zero.
constexpr size_t kHandOverLimit = 4095;

std::mutex gDefaultsLock;
// No value means the defaults have not been read yet; an empty string means they were read and
// there are none, so the version information is not opened again.
std::optional<std::string> gDefaults;

// Returns a copy made under the lock, so a caller can go on using the text while another thread
// replaces the cached one. A failed read is cached as "".
std::string DefaultArguments() {
    std::lock_guard<std::mutex> hold(gDefaultsLock);
    if (!gDefaults)
        gDefaults = VersionInfo_GetCommandLine(Platform_GetModulePath(nullptr).c_str()).value_or("");
    return *gDefaults;
}

} // namespace

bool OptionTable_Contains(const Name *first, const Name *end, Name name) {
    return std::binary_search(first, end, name);
}

bool Host_IsHostOnlyOption(Name name) {
    return Contains(kHostOnly, name);
}

bool Host_IsCoreOption(Name name) {
    return ProgramArgs_IsCoreOption(name);
}

bool SkinApp_IsForwardedOption(Name name) {
    return Contains(kSkin, name);
}

// The default arguments are checked before the kind, so a name they hold is refused even for a
// kind the switch does not know.
bool Host_ShouldForwardOption(Name name, int kind) {
    const std::string defaults = DefaultArguments();
    if (!defaults.empty() && CmdLine_HasOption(defaults.c_str(), name))
        return false;
    switch (kind) {
    case HostChild_Unsandboxed:
        return Contains(kUnsandboxed, name);
    case HostChild_Sandboxed:
        return Contains(kSandboxed, name);
    case HostChild_CrashReporter:
        return Contains(kCrashReporter, name);
    case HostChild_Other:
        return !Contains(kNeverForwarded, name);
    default:
        return true;
    }
}

bool Host_ForwardOptionsToWorkflow() {
    int count = 0;
    const char *const *arguments = CmdLine_GetArguments(&count);
    for (int i = 0; i < count; i++) {
        if (!Host_ShouldForwardOption(CmdLine_ParseOptionName(arguments[i]), HostChild_Other))
            continue;
        // The restart cuts its arguments with the tokenizer again, so an argument that the store holds unquoted
        // ("two words") goes in quotes, else it would come back as two; an option goes as stored, its value's quotes
        // coming off when the process starter hands it to the child.
        const std::vector<std::string> tokens = CmdLine_Split(arguments[i]);
        // An argument goes unquoted only if the tokenizer gives back exactly one token identical
        // to it; any other result, including no token at all, takes the quoting branch.
        if (tokens.size() == 1 && tokens[0] == arguments[i])
            WorkflowApp_AddRestartArgument(arguments[i], false);
        else
            WorkflowApp_AddRestartArgument(CmdLine_QuoteToken(arguments[i]), false);
    }
    return true;
}

// Filters first, then quotes each remaining argument as a JSON string, so the size limit is
// measured on the escaped bytes that are really sent.
std::string Host_BuildHandOver(const char *const *arguments, int count) {
    std::vector<std::string> quoted;
    for (int i = 0; i < count; i++) {
        const std::string name = CmdLine_ParseOptionName(arguments[i]);
        if (Host_IsCoreOption(name) || Host_IsHostOnlyOption(name) || SkinApp_IsForwardedOption(name) ||
            WorkflowApp_IsOwnOption(name))
            continue;
        std::string item;
        Json_AppendQuoted(&item, arguments[i]);
        quoted.push_back(std::move(item));
    }
    if (quoted.empty())
        return {};

    // Whole arguments are left out from the end until the message fits, so the first instance never receives a
    // message cut inside a JSON string.
    const std::string_view head = "{\"args\":[", tail = "]}";
    // Starts at 11 bytes, 9 for the head and 2 for the tail. With quoted items of 2000 and 2100
    // bytes, the first brings it to 2011; the second needs 2101 with its comma, which would make
    // 4112, so only the first is kept.
    size_t size = head.size() + tail.size();
    size_t kept = 0;
    for (; kept < quoted.size(); kept++) {
        const size_t more = quoted[kept].size() + (kept > 0 ? 1 : 0);
        // Stops at the first item that does not fit, without trying shorter ones behind it, so
        // what is sent is an unbroken leading part of the list.
        if (size + more > kHandOverLimit)
            break;
        size += more;
    }
    // If even the first item is too long, kept is 0 and the result is an empty args array, not "",
    // so Host_ForwardToRunningInstance still sends it.
    if (kept < quoted.size())
        LOG_ERROR("Hand-over too long: %zu of %zu arguments left out", quoted.size() - kept, quoted.size());
    std::string message(head);
    for (size_t i = 0; i < kept; i++) {
        if (i > 0)
            message += ',';
        message += quoted[i];
    }
    message += tail;
    return message;
}

bool Host_ForwardToRunningInstance() {
    int count = 0;
    const char *const *arguments = CmdLine_GetArguments(&count);
    const std::string message = Host_BuildHandOver(arguments, count);
    if (message.empty())
        return true;
    // The size passed excludes the terminating zero, which is why the limit is one below the
    // buffer's 4096 bytes.
    return SkinApp_SendToRunningInstance(message.data(), static_cast<uint32_t>(message.size()));
}

void Host_SetDefaultArgumentsForTesting(const char *text) {
    std::lock_guard<std::mutex> hold(gDefaultsLock);
    if (text != nullptr)
        gDefaults = text;
    else
        gDefaults.reset();
}
