// The query classes on this system, read from os-release, /proc, /sys and statvfs below a root folder ("/" unless a
// test sets one). Properties are listed in name order, as the query service lists them.
#include "workflow/tasks/wmiprovider.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "core/check.h"
#include "core/cmdline.h"
#include "core/str.h"

namespace {

// Answers queries for a fixed set of system classes by reading text files below a configurable
// root. A class name is looked up in a table, and its provider gathers the facts, builds objects
// from them and hands each to the visitor. Small helpers turn file text into lines, pairs and
// numbers, and pass "not available" along as an empty optional, which ends up as a Null property
// instead of failing the query. The root is the only shared state; it is copied under a lock once
// for each query.
std::mutex gRootLock;
// Must end with '/', which WmiProvider_SetRoot ensures; the helpers rely on it when they append
// paths without their leading slash.
std::string gRoot = "/";

// Returns a copy, so one query sees a single root throughout and the lock is not held while files
// are read or the visitor runs.
std::string Root() {
    std::lock_guard hold(gRootLock);
    return gRoot;
}

// The file's text below the root; none when it cannot be read.
std::optional<std::string> ReadText(const std::string &root, std::string_view path) {
    // "path" must start with '/', which is dropped because the root already ends with one:
    // "/tmp/t/" and "/proc/stat" give "/tmp/t/proc/stat". The text is streamed until its end,
    // since files in /proc report no useful size. An empty file gives an empty text, not none.
    std::ifstream in(root + std::string(path.substr(1)), std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The file's first line, without its line end; none when it cannot be read or is empty.
std::optional<std::string> ReadLine(const std::string &root, std::string_view path) {
    std::optional<std::string> text = ReadText(root, path);
    if (!text)
        return std::nullopt;
    // Without a line end find returns npos, and the minimum then keeps the whole text.
    text->resize(std::min(text->find('\n'), text->size()));
    if (text->empty())
        return std::nullopt;
    return text;
}

WmiValue Text(const std::optional<std::string> &text) {
    WmiValue value;
    value.type = static_cast<uint16_t>(text ? WmiValue_BStr : WmiValue_Null);
    if (text)
        value.text = *text;
    return value;
}

// A missing number becomes a Null value with zero bits, so callers must look at the type to tell
// it from a real 0.
WmiValue Unsigned(uint16_t type, std::optional<uint64_t> number) {
    WmiValue value;
    value.type = number ? type : static_cast<uint16_t>(WmiValue_Null);
    value.bits = number.value_or(0);
    return value;
}

// A 64-bit number, which the query service hands out as text.
WmiValue Wide(std::optional<uint64_t> number) {
    return Text(number ? std::optional<std::string>(std::to_string(*number)) : std::nullopt);
}

// Reads the leading digits and ignores what follows: "16384 kB" gives 16384 and "2400.000" gives
// 2400. Text that starts with no digit, a minus sign included, and numbers beyond 64 bits give
// none.
std::optional<uint64_t> ParseNumber(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end == text.data())
        return std::nullopt;
    return number;
}

// "key: value" or "key=value" lines of a file, by key (first one wins); values without quotes or blanks around.
std::map<std::string, std::string> ReadPairs(const std::optional<std::string> &text, char separator) {
    std::map<std::string, std::string> pairs;
    if (!text)
        return pairs;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        // Only the first separator splits the line, so a value may contain it again. Lines without
        // one are skipped.
        const size_t at = line.find(separator);
        if (at == std::string::npos)
            continue;
        std::string key(Str_Trim(std::string_view(line).substr(0, at)));
        std::string value(Str_Trim(std::string_view(line).substr(at + 1)));
        // Quotes are removed only as a matching pair; the size check keeps a lone quote character
        // from being taken for both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        // emplace leaves an existing key alone, which is what makes the first line win.
        pairs.emplace(std::move(key), std::move(value));
    }
    return pairs;
}

// Treats an empty value like a missing key, so it is reported as Null and not as an empty text.
std::optional<std::string> Pair(const std::map<std::string, std::string> &pairs, const std::string &key) {
    auto found = pairs.find(key);
    if (found == pairs.end() || found->second.empty())
        return std::nullopt;
    return found->second;
}

// A meminfo value in KiB.
std::optional<uint64_t> MemoryKb(const std::string &root, const std::string &key) {
    const auto pairs = ReadPairs(ReadText(root, "/proc/meminfo"), ':');
    const std::optional<std::string> text = Pair(pairs, key);
    return text ? ParseNumber(*text) : std::nullopt;
}

std::optional<std::string> Machine(const std::string &root) {
    if (std::optional<std::string> arch = ReadLine(root, "/proc/sys/kernel/arch"))
        return arch;
    utsname name{};
    // The running kernel is asked only for the real root; below another root its answer would mix
    // this machine's facts into that folder's data.
    if (root == "/" && uname(&name) == 0)
        return std::string(name.machine);
    return std::nullopt;
}

// Names such as "x86_64" and "aarch64" contain "64"; "s390x" is 64-bit without saying so. An
// unknown machine counts as not 64-bit.
bool Is64Bit(const std::optional<std::string> &machine) {
    return machine && (machine->find("64") != std::string::npos || *machine == "s390x");
}

// A time as the query service writes dates: "yyyymmddHHMMSS.mmmmmm+000" (UTC).
std::string CimDate(time_t seconds) {
    tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    strftime(text, sizeof text, "%Y%m%d%H%M%S.000000+000", &parts);
    return text;
}

std::optional<std::string> BootTime(const std::string &root) {
    std::optional<std::string> stat = ReadText(root, "/proc/stat");
    if (!stat)
        return std::nullopt;
    // The leading line end ties the match to the start of a line; the 7 characters of the search
    // text are skipped to reach the number.
    const size_t at = stat->find("\nbtime ");
    if (at == std::string::npos)
        return std::nullopt;
    std::optional<uint64_t> seconds = ParseNumber(std::string_view(*stat).substr(at + 7));
    return seconds ? std::optional<std::string>(CimDate(static_cast<time_t>(*seconds))) : std::nullopt;
}

// The numeric entries of /proc below the root, in increasing order.
std::vector<uint32_t> ProcessIds(const std::string &root) {
    std::vector<uint32_t> ids;
    std::error_code error;
    // With the error code given, a folder that cannot be opened yields no entries instead of an
    // exception.
    for (const auto &entry : std::filesystem::directory_iterator(root + "proc", error)) {
        const std::string name = entry.path().filename().string();
        std::optional<uint64_t> id = ParseNumber(name);
        // Writing the number back and comparing rejects names that only begin with digits: "12abc"
        // parses as 12, but "12" is not the name.
        if (id && std::to_string(*id) == name)
            ids.push_back(static_cast<uint32_t>(*id));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The "processor" blocks of /proc/cpuinfo, each as its pairs.
std::vector<std::map<std::string, std::string>> CpuBlocks(const std::string &root) {
    std::vector<std::map<std::string, std::string>> blocks;
    std::optional<std::string> text = ReadText(root, "/proc/cpuinfo");
    if (!text)
        return blocks;
    size_t at = 0;
    // Blocks are separated by an empty line. The last one may lack it and then runs to the end of
    // the text; stepping 2 past that end also stops the loop. Stretches without pairs add no
    // block.
    while (at < text->size()) {
        size_t end = text->find("\n\n", at);
        if (end == std::string::npos)
            end = text->size();
        auto pairs = ReadPairs(text->substr(at, end - at), ':');
        if (!pairs.empty())
            blocks.push_back(std::move(pairs));
        at = end + 2;
    }
    return blocks;
}

std::optional<std::string> HostName(const std::string &root) {
    return ReadLine(root, "/proc/sys/kernel/hostname");
}

// ---- The classes
// -----------------------------------------------------------------------------------------------------

void OperatingSystem(const std::string &root, const std::function<bool(const WmiObject &)> &visit) {
    auto release = ReadPairs(ReadText(root, "/etc/os-release"), '=');
    // The second file is read only when the first is missing or holds no pairs; the two are not
    // merged.
    if (release.empty())
        release = ReadPairs(ReadText(root, "/usr/lib/os-release"), '=');
    const std::optional<std::string> machine = Machine(root);
    const std::optional<std::string> kernel = ReadLine(root, "/proc/sys/kernel/osrelease");
    uint64_t processes = ProcessIds(root).size();
    WmiObject object{
        {"BuildNumber", Text(kernel)},
        {"Caption", Text(Pair(release, "PRETTY_NAME"))},
        {"CSName", Text(HostName(root))},
        {"FreePhysicalMemory", Wide(MemoryKb(root, "MemAvailable"))},
        {"LastBootUpTime", Text(BootTime(root))},
        {"Manufacturer", Text(Pair(release, "NAME"))},
        {"Name", Text(Pair(release, "PRETTY_NAME"))},
        {"NumberOfProcesses", Unsigned(WmiValue_UI4, processes)},
        {"OSArchitecture",
         Text(machine ? std::optional<std::string>(Is64Bit(machine) ? "64-bit" : "32-bit") : std::nullopt)},
        {"OSType", Unsigned(WmiValue_UI2, 36)}, // LINUX among the common operating-system types
        {"TotalVisibleMemorySize", Wide(MemoryKb(root, "MemTotal"))},
        {"Version", Text(Pair(release, "VERSION_ID"))},
    };
    // The visitor's answer is not needed, because this class has just one object.
    visit(object);
}

void ComputerSystem(const std::string &root, const std::function<bool(const WmiObject &)> &visit) {
    const auto blocks = CpuBlocks(root);
    std::set<std::string> packages;
    // Counts distinct packages: 8 blocks with the ids 0 and 1 give 8 logical processors and 2
    // processors. Blocks without a "physical id" all count as package "0".
    for (const auto &block : blocks)
        packages.insert(Pair(block, "physical id").value_or("0"));
    const std::optional<uint64_t> memory = MemoryKb(root, "MemTotal");
    std::optional<std::string> domain = ReadLine(root, "/proc/sys/kernel/domainname");
    // The kernel reports "(none)" when no domain name is set, so that text is turned into Null.
    if (domain && *domain == "(none)")
        domain.reset();
    const std::optional<std::string> machine = Machine(root);
    WmiObject object{
        {"Domain", Text(domain)},
        {"Manufacturer", Text(ReadLine(root, "/sys/class/dmi/id/sys_vendor"))},
        {"Model", Text(ReadLine(root, "/sys/class/dmi/id/product_name"))},
        {"Name", Text(HostName(root))},
        {"NumberOfLogicalProcessors", Unsigned(WmiValue_UI4, blocks.size())},
        {"NumberOfProcessors", Unsigned(WmiValue_UI4, blocks.empty() ? 0 : packages.size())},
        {"SystemType",
         Text(machine ? std::optional<std::string>(*machine == "x86_64" ? "x64-based PC" : *machine) : std::nullopt)},
        {"TotalPhysicalMemory", Wide(memory ? std::optional<uint64_t>(*memory * 1024) : std::nullopt)},
    };
    visit(object);
}

void Processor(const std::string &root, const std::function<bool(const WmiObject &)> &visit) {
    // One object per processor package, described by its first logical processor.
    std::map<std::string, std::pair<std::map<std::string, std::string>, uint32_t>> packages;
    for (const auto &block : CpuBlocks(root)) {
        auto &package = packages[Pair(block, "physical id").value_or("0")];
        // The counter does two jobs: at 0 it marks the package's first block, whose pairs are
        // kept, and in the end it is the number of logical processors.
        if (package.second++ == 0)
            package.first = block;
    }
    const bool wide = Is64Bit(Machine(root));
    // The map orders ids as text, so package "10" comes before "2".
    for (const auto &[id, package] : packages) {
        const auto &block = package.first;
        std::optional<uint64_t> speed;
        // The file holds kHz, so 3600000 becomes 3600 MHz. It belongs to cpu0 and serves each
        // package; "cpu MHz" from the package's own block is used only when the file gives no
        // number.
        if (std::optional<std::string> khz = ReadLine(root, "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"))
            if (std::optional<uint64_t> value = ParseNumber(*khz))
                speed = *value / 1000;
        if (!speed)
            if (std::optional<std::string> mhz = Pair(block, "cpu MHz"))
                speed = ParseNumber(*mhz);
        const std::optional<std::string> cores = Pair(block, "cpu cores");
        WmiObject object{
            {"AddressWidth", Unsigned(WmiValue_UI2, wide ? 64 : 32)},
            {"DeviceID", Text("CPU" + id)},
            {"Manufacturer", Text(Pair(block, "vendor_id"))},
            {"MaxClockSpeed", Unsigned(WmiValue_UI4, speed)},
            {"Name", Text(Pair(block, "model name"))},
            {"NumberOfCores", Unsigned(WmiValue_UI4, cores ? ParseNumber(*cores) : std::nullopt)},
            {"NumberOfLogicalProcessors", Unsigned(WmiValue_UI4, package.second)},
        };
        if (!visit(object))
            return;
    }
}

void LogicalDisk(const std::string &root, const std::function<bool(const WmiObject &)> &visit) {
    std::optional<std::string> mounts = ReadText(root, "/proc/mounts");
    if (!mounts)
        return;
    std::set<std::string> seen;
    std::istringstream lines(*mounts);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string device, folder, type;
        // The order of the tests matters: a folder is remembered only once its device has passed
        // the "/dev/" test, so a virtual mount does not hide a later device on the same folder. Of
        // several devices mounted on one folder, the first is listed.
        if (!(words >> device >> folder >> type) || device.rfind("/dev/", 0) != 0 || !seen.insert(folder).second)
            continue;
        std::optional<uint64_t> size, free;
        struct statvfs facts {};
        const std::string where = root + folder.substr(1);
        // When statvfs fails, the disk is still listed, with Null for both sizes.
        if (statvfs(where.c_str(), &facts) == 0) {
            // The cast comes before the multiplication so that it is done in 64 bits: 1000 blocks
            // of 4096 bytes give 4096000. Free space uses f_bavail, which leaves out blocks
            // reserved for privileged users.
            size = static_cast<uint64_t>(facts.f_blocks) * facts.f_frsize;
            free = static_cast<uint64_t>(facts.f_bavail) * facts.f_frsize;
        }
        WmiObject object{
            {"DeviceID", Text(folder)},
            {"DriveType", Unsigned(WmiValue_UI4, device.rfind("/dev/sr", 0) == 0 ? 5 : 3)},
            {"FileSystem", Text(type)},
            {"FreeSpace", Wide(free)},
            {"Name", Text(folder)},
            {"Size", Wide(size)},
            {"VolumeName", Text(device)},
        };
        if (!visit(object))
            return;
    }
}

void Process(const std::string &root, const std::function<bool(const WmiObject &)> &visit) {
    // Processes may end between the listing and the reads below. Without "stat" the process is
    // left out; other details that cannot be read become Null.
    for (uint32_t id : ProcessIds(root)) {
        const std::string folder = "/proc/" + std::to_string(id) + "/";
        std::optional<std::string> stat = ReadText(root, folder + "stat");
        if (!stat)
            continue; // gone meanwhile
        // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so read from the last ')'.
        const size_t open = stat->find('(');
        const size_t close = stat->rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            continue;
        // For "42 (a (b)) S 1" the first '(' and the last ')' enclose the name "a (b)", and the
        // rest " S 1" gives state "S" and parent 1.
        std::istringstream rest(stat->substr(close + 1));
        std::string state;
        uint64_t parent = 0;
        rest >> state >> parent;
        const auto status = ReadPairs(ReadText(root, folder + "status"), ':');
        std::optional<std::string> commandLine;
        // Arguments are separated by NUL characters: "ls", NUL, "-l", NUL becomes "ls -l". Each is
        // quoted on its own, so blanks inside an argument stay distinct from those between
        // arguments. Kernel threads have an empty file and get a Null command line.
        if (std::optional<std::string> raw = ReadText(root, folder + "cmdline"); raw && !raw->empty()) {
            std::string joined;
            size_t at = 0;
            while (at < raw->size()) {
                size_t end = raw->find('\0', at);
                if (end == std::string::npos)
                    end = raw->size();
                if (!joined.empty())
                    joined += ' ';
                joined += CmdLine_QuoteToken(std::string_view(*raw).substr(at, end - at));
                at = end + 1;
            }
            commandLine = joined;
        }
        std::optional<std::string> executable;
        std::error_code error;
        // Reading the link fails for kernel threads and often for other users' processes; the
        // error code turns that into a Null path instead of an exception.
        const std::filesystem::path link = std::filesystem::read_symlink(root + folder.substr(1) + "exe", error);
        if (!error)
            executable = link.string();
        std::optional<uint64_t> resident;
        // "VmRSS" is in KiB, so "1024 kB" becomes 1048576 bytes. Kernel threads have no such line
        // and get Null.
        if (std::optional<std::string> rss = Pair(status, "VmRSS"))
            if (std::optional<uint64_t> kb = ParseNumber(*rss))
                resident = *kb * 1024;
        const std::optional<std::string> threads = Pair(status, "Threads");
        WmiObject object{
            {"CommandLine", Text(commandLine)},
            {"ExecutablePath", Text(executable)},
            {"Name", Text(stat->substr(open + 1, close - open - 1))},
            {"ParentProcessId", Unsigned(WmiValue_UI4, parent)},
            {"ProcessId", Unsigned(WmiValue_UI4, id)},
            {"ThreadCount", Unsigned(WmiValue_UI4, threads ? ParseNumber(*threads) : std::nullopt)},
            {"WorkingSetSize", Wide(resident)},
        };
        if (!visit(object))
            return;
    }
}

void Bios(const std::string &root, const std::function<bool(const WmiObject &)> &visit) {
    const std::optional<std::string> version = ReadLine(root, "/sys/class/dmi/id/bios_version");
    // Stays empty unless the date has 10 characters with slashes at positions 2 and 5.
    // "03/14/2021" is put together as "2021", "03", "14" and gives "20210314000000.000000+000".
    std::optional<std::string> released;
    // "mm/dd/yyyy" becomes the date form "yyyymmdd000000.000000+000".
    if (std::optional<std::string> date = ReadLine(root, "/sys/class/dmi/id/bios_date");
        date && date->size() == 10 && (*date)[2] == '/' && (*date)[5] == '/')
        released = date->substr(6, 4) + date->substr(0, 2) + date->substr(3, 2) + "000000.000000+000";
    // The type stays an array even without a version; it then has no elements, while the plain
    // version properties are Null.
    WmiValue versions;
    versions.type = WmiValue_Array | WmiValue_BStr;
    if (version)
        versions.elements.push_back(Text(version));
    // The serial number file is normally readable only by root, so other users usually see Null
    // there.
    WmiObject object{
        {"BIOSVersion", versions},
        {"Manufacturer", Text(ReadLine(root, "/sys/class/dmi/id/bios_vendor"))},
        {"Name", Text(version)},
        {"ReleaseDate", Text(released)},
        {"SerialNumber", Text(ReadLine(root, "/sys/class/dmi/id/product_serial"))},
        {"SMBIOSBIOSVersion", Text(version)},
        {"Version", Text(version)},
    };
    visit(object);
}

using Provider = void (*)(const std::string &root, const std::function<bool(const WmiObject &)> &visit);
// A new class needs a provider and a row here. A provider with several objects must stop as soon
// as the visitor returns false.
constexpr struct {
    const char *name;
    Provider provider;
} kClasses[] = {
    {"Win32_OperatingSystem", OperatingSystem},
    {"Win32_ComputerSystem", ComputerSystem},
    {"Win32_Processor", Processor},
    {"Win32_LogicalDisk", LogicalDisk},
    {"Win32_Process", Process},
    {"Win32_BIOS", Bios},
};

} // namespace

// The result says whether the class is known, not whether an object was visited: a disk query
// without a readable mount list still returns true. Class names are compared without regard to
// case.
bool WmiProvider_Enumerate(const char *className, const std::function<bool(const WmiObject &)> &visit) {
    CHECK_POINTER(className);
    for (const auto &row : kClasses)
        if (Str_EqualNoCase(row.name, className)) {
            row.provider(Root(), visit);
            return true;
        }
    return false;
}

void WmiProvider_SetRoot(const char *root) {
    std::lock_guard hold(gRootLock);
    // A null or empty root falls back to "/", which also guarantees a last character for the check
    // below. "/tmp/t" is stored as "/tmp/t/".
    gRoot = root != nullptr && root[0] != '\0' ? root : "/";
    if (gRoot.back() != '/')
        gRoot += '/';
}
