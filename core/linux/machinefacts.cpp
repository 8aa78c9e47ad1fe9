// Machine facts on Linux, read from /proc, /sys and /etc below a root that tests may move, from the password
// database, from GSettings for the theme and from EGL for the OpenGL version (both loaded only when present).
#include "core/machinefacts.h"

#include "core/check.h"
#include "core/log.h"
#include "core/platform-library.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <sstream>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace {

// Mixed with the system's machine id so that the id itself never leaves the machine and other programs derive
// other values from it.
constexpr char kMachineIdKey[] = "4f1c9e0a7d3b48c2a65e1f9b0c7d2e83";

// Guards g_root. It is not recursive, so code that already holds it must not call RootPath or
// RootIsReal.
std::mutex g_rootLock;
std::string g_root; // empty: the real root

// Plain concatenation: paths start with '/', and Platform_SetMachineFactsRoot strips trailing
// slashes from the root, so the two join with exactly one slash. The result is a copy, which stays
// valid if the root changes later.
std::string RootPath(const std::string &path) {
    std::lock_guard<std::mutex> guard(g_rootLock);
    return g_root + path;
}

bool RootIsReal() {
    std::lock_guard<std::mutex> guard(g_rootLock);
    return g_root.empty();
}

// A missing file and an empty one both give an empty string, so callers treat "not there" and
// "nothing in it" alike. It reads to end of file and does not ask for the size first, because
// files in /proc commonly report a size of 0.
std::string ReadFileText(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Trim(std::string_view text) {
    size_t start = 0;
    size_t end = text.size();
    while (start < end && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r'))
        start++;
    while (end > start &&
           (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r'))
        end--;
    return std::string(text.substr(start, end - start));
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// The leading decimal number of the text; false when it starts with no digit or overflows 32 bits.
bool ParseUint(std::string_view text, size_t *pos, uint32_t *value) {
    // The accumulator is 64 bits wide so that one more digit on a value that still fits 32 bits
    // cannot wrap before the check: 4294967295 is accepted, 4294967296 is refused. On failure
    // neither *pos nor *value is written, so callers keep their earlier values.
    uint64_t v = 0;
    size_t i = *pos;
    if (i >= text.size() || !IsDigit(text[i]))
        return false;
    while (i < text.size() && IsDigit(text[i])) {
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
        if (v > UINT32_MAX)
            return false;
        i++;
    }
    *pos = i;
    *value = static_cast<uint32_t>(v);
    return true;
}

// The value of the first "key : value" line of /proc/cpuinfo with that key.
std::string CpuInfoValue(const char *key) {
    std::istringstream lines(ReadFileText(RootPath("/proc/cpuinfo")));
    std::string line;
    while (std::getline(lines, line)) {
        size_t colon = line.find(':');
        // Keys are padded with tabs before the colon, so the part before it is trimmed and then
        // compared whole. "cpu MHz\t\t: 2400.000" gives "2400.000" for "cpu MHz". Splitting at the
        // first colon keeps later colons in the value.
        if (colon == std::string::npos || Trim(std::string_view(line).substr(0, colon)) != key)
            continue;
        return Trim(std::string_view(line).substr(colon + 1));
    }
    return std::string();
}

// One display adapter. An empty name or a false hasMemory means that fact could not be read;
// memory is meaningful only when hasMemory is true.
struct Adapter {
    std::string name;
    bool hasMemory = false;
    uint64_t memory = 0;
};

// Brings a sysfs id into the form the PCI ids database uses: "0x10AB\n" becomes "10ab". PciName
// compares text, so a prefix or an upper-case digit left in place would never match.
std::string HexId(const std::string &text) {
    std::string id = Trim(text);
    if (id.size() > 2 && id[0] == '0' && (id[1] == 'x' || id[1] == 'X'))
        id = id.substr(2);
    for (char &c : id) {
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return id;
}

// The vendor and device names of the PCI ids database; empty when either is unknown.
std::string PciName(const std::string &vendor, const std::string &device) {
    // The first database that can be opened and knows the vendor decides the result; the second is
    // read only when the first is absent or does not list the vendor.
    for (const char *database : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
        std::ifstream in(RootPath(database));
        if (!in)
            continue;
        std::string line;
        std::string vendorName;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#')
                continue;
            // Indentation gives the structure: a vendor line has no tab, its devices follow with
            // one tab, and subsystem lines below a device have two. Device lines count only after
            // the wanted vendor line, since different vendors reuse the same device ids.
            if (line[0] != '\t') {
                if (!vendorName.empty())
                    break; // the vendor's devices are over
                // The id has to be followed by a space and at least two more characters, so the
                // separator and some name text are present before the rest of the line is taken as
                // the name.
                if (line.compare(0, vendor.size(), vendor) == 0 && line.size() > vendor.size() + 2 &&
                    line[vendor.size()] == ' ')
                    vendorName = Trim(std::string_view(line).substr(vendor.size()));
                continue;
            }
            // The second character must not be a tab, which skips subsystem lines. The id is
            // compared from offset 1, just past the single leading tab.
            if (!vendorName.empty() && line.size() > 1 && line[1] != '\t' &&
                line.compare(1, device.size(), device) == 0 && line.size() > device.size() + 2 &&
                line[1 + device.size()] == ' ')
                return vendorName + " " + Trim(std::string_view(line).substr(1 + device.size()));
        }
        // The vendor is listed but the device is not: the vendor name alone is returned.
        if (!vendorName.empty())
            return vendorName;
    }
    return std::string();
}

// The primary display adapters (boot_vga 1) of /sys/class/drm, in card order.
std::vector<Adapter> PrimaryAdapters() {
    std::vector<Adapter> adapters;
    // Card numbers may have gaps. A card that does not exist reads as empty text, fails the "1"
    // comparison and is skipped, so the loop goes on rather than stopping at the first hole.
    for (int card = 0; card < 64; card++) {
        const std::string device = RootPath("/sys/class/drm/card" + std::to_string(card) + "/device/");
        if (Trim(ReadFileText(device + "boot_vga")) != "1")
            continue;
        Adapter adapter;
        const std::string vendor = HexId(ReadFileText(device + "vendor"));
        const std::string id = HexId(ReadFileText(device + "device"));
        adapter.name = PciName(vendor, id);
        // With no database entry the ids themselves serve as the name, for example "PCI
        // 1234:5678". The name stays empty only when the vendor could not be read either.
        if (adapter.name.empty() && !vendor.empty())
            adapter.name = "PCI " + vendor + ":" + id;
        const std::string memory = Trim(ReadFileText(device + "mem_info_vram_total"));
        if (!memory.empty()) {
            uint64_t value = 0;
            bool valid = true;
            for (char c : memory) {
                // The limit is tested before multiplying: at 1844674407370955160 or below, value *
                // 10 + 9 still fits 64 bits. A non-digit or a larger value marks the whole number
                // invalid, so no partial result is kept.
                if (!IsDigit(c) || value > (UINT64_MAX - 9) / 10) {
                    valid = false;
                    break;
                }
                value = value * 10 + static_cast<uint64_t>(c - '0');
            }
            adapter.hasMemory = valid;
            adapter.memory = valid ? value : 0;
        }
        adapters.push_back(adapter);
    }
    return adapters;
}

// ---- OpenGL through EGL ----

using EglDisplay = void *;
// These values are fixed by the EGL and OpenGL interfaces. The headers are not included here, so
// the compiler cannot catch a wrong one.
constexpr int32_t kEglNone = 0x3038;
constexpr int32_t kEglOpenGlApi = 0x30A2;
constexpr int32_t kEglSurfaceType = 0x3033;
constexpr int32_t kEglPbufferBit = 0x0001;
constexpr int32_t kEglRenderableType = 0x3040;
constexpr int32_t kEglOpenGlBit = 0x0008;
constexpr int32_t kEglWidth = 0x3057;
constexpr int32_t kEglHeight = 0x3056;
constexpr uint32_t kGlVersion = 0x1F02;

// Entry points of libEGL, filled by Bind. The signatures are written by hand and must match the
// library's ABI, because the cast in Bind accepts any type. QueryEgl calls them without null
// checks and so needs every slot bound.
struct Egl {
    EglDisplay (*getDisplay)(void *);
    uint32_t (*initialize)(EglDisplay, int32_t *, int32_t *);
    uint32_t (*terminate)(EglDisplay);
    uint32_t (*bindApi)(uint32_t);
    uint32_t (*chooseConfig)(EglDisplay, const int32_t *, void **, int32_t, int32_t *);
    void *(*createPbufferSurface)(EglDisplay, void *, const int32_t *);
    uint32_t (*destroySurface)(EglDisplay, void *);
    void *(*createContext)(EglDisplay, void *, void *, const int32_t *);
    uint32_t (*destroyContext)(EglDisplay, void *);
    uint32_t (*makeCurrent)(EglDisplay, void *, void *, void *);
    uint32_t (*releaseThread)();
    void *(*getProcAddress)(const char *);
};

// T is deduced from the slot, so the looked-up address takes the type declared in the struct.
// Callers chain calls with &&: the first missing symbol stops the chain and leaves the later slots
// unset, so the table may be used only when the whole chain succeeded.
template <typename T> bool Bind(PlatformModule module, const char *name, T *slot) {
    *slot = reinterpret_cast<T>(Platform_GetProcAddress(module, name));
    return *slot != nullptr;
}

// Gets the version string by making a small off-screen context current, since glGetString answers
// only with a current context. Once the display is initialized, every path runs through the
// cleanup at the end; any failed step just leaves the version empty.
std::string QueryEgl(const Egl &egl) {
    EglDisplay display = egl.getDisplay(nullptr);
    int32_t major = 0;
    int32_t minor = 0;
    if (display == nullptr || !egl.initialize(display, &major, &minor))
        return std::string();
    std::string version;
    const int32_t configAttributes[] = {kEglSurfaceType, kEglPbufferBit, kEglRenderableType, kEglOpenGlBit, kEglNone};
    const int32_t surfaceAttributes[] = {kEglWidth, 16, kEglHeight, 16, kEglNone};
    void *config = nullptr;
    int32_t count = 0;
    // The API is bound first because eglCreateContext creates a context for the currently bound
    // API, which is OpenGL ES by default. The count is checked as well, since eglChooseConfig
    // succeeds even when no config matches.
    if (egl.bindApi(kEglOpenGlApi) && egl.chooseConfig(display, configAttributes, &config, 1, &count) && count > 0) {
        void *surface = egl.createPbufferSurface(display, config, surfaceAttributes);
        void *context = egl.createContext(display, config, nullptr, nullptr);
        if (surface != nullptr && context != nullptr && egl.makeCurrent(display, surface, surface, context)) {
            auto getString = reinterpret_cast<const unsigned char *(*)(uint32_t)>(egl.getProcAddress("glGetString"));
            const unsigned char *text = getString != nullptr ? getString(kGlVersion) : nullptr;
            if (text != nullptr)
                version = reinterpret_cast<const char *>(text);
            // The string was copied above while its context was still current. Releasing the
            // context here lets the destroy calls below take effect at once; EGL defers destroying
            // a context or surface that is still current.
            egl.makeCurrent(display, nullptr, nullptr, nullptr);
        }
        if (context != nullptr)
            egl.destroyContext(display, context);
        if (surface != nullptr)
            egl.destroySurface(display, surface);
    }
    egl.terminate(display);
    // Drops the per-thread EGL state, including the API bound above, so that the calling thread is
    // left with EGL's defaults.
    egl.releaseThread();
    return version;
}

// ---- GSettings, loaded only when present ----

struct Gio {
    // Entry points of GIO and GLib, bound by the same all-or-nothing chain as Egl. GObject and
    // schema pointers are kept as void *, so the compiler cannot tell one from another.
    void *(*schemaSourceGetDefault)();
    void *(*schemaSourceLookup)(void *, const char *, int);
    int (*schemaHasKey)(void *, const char *);
    void (*schemaUnref)(void *);
    void *(*settingsNew)(const char *);
    char *(*settingsGetString)(void *, const char *);
    void (*objectUnref)(void *);
    void (*free)(void *);
};

} // namespace

void Platform_SetMachineFactsRoot(const char *root) {
    std::lock_guard<std::mutex> guard(g_rootLock);
    g_root = root != nullptr ? root : "";
    // "/tmp/root//" becomes "/tmp/root". A root of "/" becomes empty, the same as null, and
    // therefore counts as the real root.
    while (!g_root.empty() && g_root.back() == '/')
        g_root.pop_back();
}

bool Platform_GetOSVersion(uint32_t version[4]) {
    CHECK_POINTER(version);
    std::string release = Trim(ReadFileText(RootPath("/proc/sys/kernel/osrelease")));
    // uname describes the running kernel, so it stands in only for the real root. Under a test
    // root a missing file makes the call fail instead of reporting the host's version.
    if (release.empty() && RootIsReal()) {
        struct utsname names;
        if (uname(&names) == 0)
            release = names.release;
    }
    // "6.1.0-18-amd64": three dotted numbers, then the number after the first '-' (0 when there is none).
    uint32_t numbers[4] = {};
    size_t pos = 0;
    // Only the first number is required. On failure the caller's array is left untouched, because
    // the result is collected in numbers and copied at the end.
    if (!ParseUint(release, &pos, &numbers[0]))
        return false;
    // ParseUint leaves pos just after the digits, so the loop goes on only while a '.' stands
    // there. "6.1-rc3" gives 6, 1, 0, and the fourth number is 0 because no digit follows the '-'.
    for (int i = 1; i < 3 && pos < release.size() && release[pos] == '.'; i++) {
        pos++;
        if (!ParseUint(release, &pos, &numbers[i]))
            break;
    }
    size_t dash = release.find('-');
    if (dash != std::string::npos) {
        size_t at = dash + 1;
        if (!ParseUint(release, &at, &numbers[3]))
            numbers[3] = 0;
    }
    memcpy(version, numbers, sizeof numbers);
    return true;
}

std::string Platform_GetOSVersionText() {
    uint32_t v[4];
    if (!Platform_GetOSVersion(v)) {
        LOG_ERROR("Unable to retrieve the OS version");
        return std::string();
    }
    return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." + std::to_string(v[3]);
}

std::string Platform_GetCpuName() {
    return CpuInfoValue("model name");
}

std::string Platform_GetCpuVendor() {
    return CpuInfoValue("vendor_id");
}

bool Platform_GetCpuSpeed(uint32_t *megahertz) {
    CHECK_POINTER(megahertz);
    *megahertz = 0;
    uint32_t value = 0;
    size_t pos = 0;
    const std::string kilohertz = Trim(ReadFileText(RootPath("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq")));
    // The file holds kilohertz: 3600000 becomes 3600. Values below 1000 would round down to 0 MHz,
    // so they go on to /proc/cpuinfo, as does a missing or unreadable number.
    if (ParseUint(kilohertz, &pos, &value) && value >= 1000) {
        *megahertz = value / 1000;
        return true;
    }
    // The value has a fraction, and parsing stops at the point: "2400.123" gives 2400.
    const std::string text = CpuInfoValue("cpu MHz");
    pos = 0;
    if (!ParseUint(text, &pos, &value) || value == 0)
        return false;
    *megahertz = value;
    return true;
}

bool Platform_GetMemorySize(uint64_t *bytes) {
    CHECK_POINTER(bytes);
    *bytes = 0;
    // Asks the running kernel directly, so the root set for tests has no effect on this value.
    struct sysinfo info;
    if (sysinfo(&info) != 0)
        return false;
    *bytes = static_cast<uint64_t>(info.totalram) * info.mem_unit;
    return *bytes != 0;
}

// There is no DirectX version to report on Linux; the result is always empty.
std::string Platform_GetDirectXVersion() {
    return std::string();
}

std::string Platform_QueryOpenGLVersion() {
    // An absent library or a missing symbol gives an empty string, not an error.
    PlatformModule module = Platform_LoadSystemLibrary("libEGL.so.1", false);
    if (module == nullptr)
        return std::string();
    Egl egl;
    std::string version;
    if (Bind(module, "eglGetDisplay", &egl.getDisplay) && Bind(module, "eglInitialize", &egl.initialize) &&
        Bind(module, "eglTerminate", &egl.terminate) && Bind(module, "eglBindAPI", &egl.bindApi) &&
        Bind(module, "eglChooseConfig", &egl.chooseConfig) &&
        Bind(module, "eglCreatePbufferSurface", &egl.createPbufferSurface) &&
        Bind(module, "eglDestroySurface", &egl.destroySurface) &&
        Bind(module, "eglCreateContext", &egl.createContext) &&
        Bind(module, "eglDestroyContext", &egl.destroyContext) && Bind(module, "eglMakeCurrent", &egl.makeCurrent) &&
        Bind(module, "eglReleaseThread", &egl.releaseThread) && Bind(module, "eglGetProcAddress", &egl.getProcAddress))
        version = QueryEgl(egl);
    // The drivers that EGL loads keep state after eglTerminate; unloading them would lose it unfreed.
    return version;
}

std::string Platform_GetVideoCardType(int32_t index) {
    int32_t n = 0;
    // The index counts only adapters that have a name, starting at 0; a negative or too large
    // index gives an empty string. Each call scans /sys again, as nothing is cached.
    for (const Adapter &adapter : PrimaryAdapters()) {
        if (adapter.name.empty())
            continue;
        if (n++ == index)
            return adapter.name;
    }
    return std::string();
}

bool Platform_GetVideoCardMemory(int32_t index, uint64_t *bytes) {
    CHECK_POINTER(bytes);
    *bytes = 0;
    int32_t n = 0;
    for (const Adapter &adapter : PrimaryAdapters()) {
        // Here the index counts only adapters whose memory size was read, so it is a position
        // among those and not a card number.
        if (!adapter.hasMemory)
            continue;
        if (n++ == index) {
            *bytes = adapter.memory;
            return true;
        }
    }
    return false;
}

std::string Str_JoinDisplayDevices() {
    std::string text;
    for (const Adapter &adapter : PrimaryAdapters()) {
        // Adapters without a known size are left out entirely, so the list has no empty fields:
        // two cards of 8 GiB and 4 GiB give "8589934592,4294967296".
        if (!adapter.hasMemory)
            continue;
        if (!text.empty())
            text += ',';
        text += std::to_string(static_cast<int64_t>(adapter.memory));
    }
    return text;
}

std::string Platform_GetMachineGuid() {
    const std::string id = Trim(ReadFileText(RootPath("/etc/machine-id")));
    if (id.empty())
        return std::string();
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    // The key length leaves out the terminating null. The result depends on the key, the trimmed
    // id and the digest, so changing any of them gives every machine a new GUID. SHA-256 yields 32
    // bytes, of which the first 16 are used.
    if (HMAC(EVP_sha256(), kMachineIdKey, static_cast<int>(sizeof kMachineIdKey - 1),
             reinterpret_cast<const unsigned char *>(id.data()), id.size(), digest, &digestLength) == nullptr ||
        digestLength < 16)
        return std::string();
    // Shaped as a random (version 4) GUID, as other derived ids are.
    digest[6] = static_cast<uint8_t>((digest[6] & 0x0F) | 0x40);
    // The top two bits become 10, the standard GUID variant: 0xF3 turns into 0xB3. The version
    // nibble above works the same way, with 0xA7 turning into 0x47.
    digest[8] = static_cast<uint8_t>((digest[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 dashes and the terminating null.
    char text[37];
    snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", digest[0],
             digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8], digest[9],
             digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
    return text;
}

// "light" is the answer for everything but a setting of exactly "prefer-dark": a missing library,
// symbol, schema or key, and any other value, all end there.
std::string Platform_GetThemeName() {
    constexpr const char *kSchema = "org.gnome.desktop.interface";
    constexpr const char *kKey = "color-scheme";
    PlatformModule module = Platform_LoadSystemLibrary("libgio-2.0.so.0", false);
    if (module == nullptr)
        return "light";
    Gio gio;
    std::string theme = "light";
    if (Bind(module, "g_settings_schema_source_get_default", &gio.schemaSourceGetDefault) &&
        Bind(module, "g_settings_schema_source_lookup", &gio.schemaSourceLookup) &&
        Bind(module, "g_settings_schema_has_key", &gio.schemaHasKey) &&
        Bind(module, "g_settings_schema_unref", &gio.schemaUnref) && Bind(module, "g_settings_new", &gio.settingsNew) &&
        Bind(module, "g_settings_get_string", &gio.settingsGetString) &&
        Bind(module, "g_object_unref", &gio.objectUnref) && Bind(module, "g_free", &gio.free)) {
        // GSettings stops the process for a schema or key it does not know: ask the schema source first.
        void *source = gio.schemaSourceGetDefault();
        // The last argument makes the lookup recursive, so parent schema sources are searched too.
        // The schema returned is a reference owned here and is released below.
        void *schema = source != nullptr ? gio.schemaSourceLookup(source, kSchema, 1) : nullptr;
        if (schema != nullptr) {
            if (gio.schemaHasKey(schema, kKey)) {
                void *settings = gio.settingsNew(kSchema);
                char *value = settings != nullptr ? gio.settingsGetString(settings, kKey) : nullptr;
                if (value != nullptr && strcmp(value, "prefer-dark") == 0)
                    theme = "dark";
                // The string belongs to the caller and is freed with GLib's own g_free, which
                // accepts null, so the path without a settings object needs no test.
                gio.free(value);
                if (settings != nullptr)
                    gio.objectUnref(settings);
            }
            gio.schemaUnref(schema);
        }
    }
    // GLib keeps threads and type data that cannot be unloaded: the library stays loaded.
    return theme;
}

std::string Platform_GetUserName() {
    // The passwd entry's strings point into this buffer, so it has to outlive the entry, and the
    // name is copied into a std::string before returning.
    std::vector<char> buffer(1024);
    for (;;) {
        struct passwd entry;
        struct passwd *found = nullptr;
        int error = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer was too small: it doubles from 1024 bytes up to 1 MiB and the
        // lookup is repeated. The cap ends the loop, and a user without an entry gives an empty
        // name.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return error == 0 && found != nullptr && found->pw_name != nullptr ? std::string(found->pw_name)
                                                                           : std::string();
    }
}
