// Version values of executables on Linux: the JSON object that the build stores in an executable's ".version.json"
// section, read without regard to the case of names, with the default module's values kept after first use.
#include "core/version.h"

#include "core/check.h"
#include "core/dictionary.h"
#include "core/json.h"
#include "core/path.h"
#include "core/platform.h"

#include <atomic>
#include <mutex>

namespace {

// Look-ups come in through VersionInfo_GetValue or VersionInfo_GetOwnValue, which share one
// mutex-guarded default module; a path that matches it is answered from its stored map, another
// path by a fresh VersionInfo_Load. Loading goes through the function table held here: its PE
// reader gets the first try, then its ELF reader supplies JSON text for ReadValues. The table has
// to be handed in before the default module's first look-up, because a load without one gives an
// empty map, and that map is kept as loaded.
std::atomic<const ExecutableFileOps *> g_fileOps{nullptr};

// Only a to z change, whatever the locale; bytes of UTF-8 sequences pass through as they are.
char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// ---------------------------------------------------------------------------------------------------------------
// The section's JSON object: string members are the values; members of other kinds are passed over.

bool ReadValues(std::string_view text, VersionInfoValues *values) {
    Dictionary *document = Dictionary_Create();
    // Names are taken as they stand: no leading '.' or '#' is read as an attribute mark.
    Dictionary_SetAttributeMode(document, false);
    Json json;
    Json_Init(&json, document, true);
    DictionaryItem *top = nullptr;
    Dictionary *object = nullptr;
    // Each step relies on the one before, so the chain stops at the first failure: unparsable
    // text, an empty document, or a top value that is not an object. An empty object still counts
    // as success and adds no values.
    bool ok = Json_ParseBuffer(&json, text.data(), static_cast<int64_t>(text.size())) &&
              Dictionary_GetFirstItem(document, &top) &&
              Dictionary_GetItemType(document, top) == DictionaryType_Dictionary &&
              Dictionary_GetItemChild(document, top, &object);
    DictionaryItem *item = nullptr;
    for (bool more = ok && Dictionary_GetFirstItem(object, &item); more;
         more = Dictionary_GetNextItem(object, item, &item)) {
        const char *name = nullptr;
        const char *value = nullptr;
        size_t length = 0;
        if (Dictionary_GetItemType(object, item) != DictionaryType_String ||
            !Dictionary_GetItemKey(object, item, &name))
            continue;
        Dictionary_GetItemValue(object, item, &value, &length);
        values->emplace(name, std::string(value != nullptr ? value : "", length)); // the first of two equal names wins
    }
    // Names and values were copied into the map above, so nothing in it points into the document.
    Dictionary_Release(&document);
    return ok;
}

// ---------------------------------------------------------------------------------------------------------------
// Paths and the default module

// Expands a leading "~" and makes the path absolute and canonical, without a trailing separator.
std::string CanonicalFilePath(const char *path) {
    std::string text = File_MakeExpandedPath(path);
    if (!File_IsAbsolute(text))
        text.insert(0, Platform_GetWorkingDirectory());
    return File_MakeFixedPath(text, false);
}

// The lock guards every other field. The path and the values have separate flags, so the path can
// be settled without reading the file.
struct DefaultModule {
    std::mutex lock;
    bool pathSet = false;
    std::string path;
    bool loaded = false;
    VersionInfoValues values;
};

// Built on the first call, so it is ready even for callers that run during static initialization.
DefaultModule &Default() {
    static DefaultModule module;
    return module;
}

// The default module's path; the program's own executable until another one is named. Lock held.
const std::string &DefaultPathLocked(DefaultModule &module) {
    if (!module.pathSet) {
        module.path = Platform_GetModulePath(nullptr);
        module.pathSet = true;
    }
    return module.path;
}

// A name stored with an empty value gives an empty string, not nullopt.
std::optional<std::string> FindValue(const VersionInfoValues &values, const char *name) {
    auto found = values.find(std::string(name));
    if (found == values.end())
        return std::nullopt;
    return found->second;
}

} // namespace

// Names equal but for case are neither less nor greater, so "fileVersion" and "FILEVERSION" are
// one key. Folding to upper case affects the order: "ab" sorts before "a_", since 'B' is 66 and
// '_' is 95. When one name begins the other, the shorter comes first.
bool VersionInfoNameLess::operator()(const std::string &a, const std::string &b) const {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; i++) {
        // Unsigned, so bytes from 0x80 up sort after ASCII whether or not plain char is signed.
        auto x = static_cast<unsigned char>(UpperAscii(a[i]));
        auto y = static_cast<unsigned char>(UpperAscii(b[i]));
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

// An empty map is the answer for every failure, so callers can't tell a missing section from
// malformed JSON.
VersionInfoValues VersionInfo_Load(const char *path) {
    CHECK_POINTER(path);
    VersionInfoValues values;
    const ExecutableFileOps *ops = VersionInfo_GetFileOps();
    if (ops == nullptr || ops->readPeVersion(path, &values))
        return values;
    std::string content;
    if (!ops->readElfVersionJson(path, &content))
        return values;
    // Clearing also drops anything the PE reader added before it returned false.
    if (!ReadValues(content, &values))
        values.clear();
    return values;
}

std::optional<std::string> VersionInfo_GetValue(const char *path, const char *name) {
    CHECK_POINTER(name);
    // Handed over before the lock is taken: VersionInfo_GetOwnValue locks the same non-recursive
    // mutex.
    if (path == nullptr || path[0] == 0)
        return VersionInfo_GetOwnValue(name);
    std::string canonical = CanonicalFilePath(path);
    {
        DefaultModule &module = Default();
        std::lock_guard<std::mutex> guard(module.lock);
        // Compared as text; a different spelling of the same file just misses the stored values
        // and is read anew.
        if (canonical == DefaultPathLocked(module)) {
            if (!module.loaded) {
                module.values = VersionInfo_Load(module.path.c_str());
                module.loaded = true;
            }
            return FindValue(module.values, name);
        }
    }
    // Outside the lock's block, so reading another file does not hold up other threads. The result
    // is not kept: each such call reads the file again.
    return FindValue(VersionInfo_Load(canonical.c_str()), name);
}

std::optional<std::string> VersionInfo_GetCommandLine(const char *path) {
    return VersionInfo_GetValue(path, "commandLine");
}
std::optional<std::string> VersionInfo_GetCompanyName(const char *path) {
    return VersionInfo_GetValue(path, "companyName");
}
std::optional<std::string> VersionInfo_GetProductName(const char *path) {
    return VersionInfo_GetValue(path, "productName");
}
std::optional<std::string> VersionInfo_GetProductVersion(const char *path) {
    return VersionInfo_GetValue(path, "productVersion");
}
std::optional<std::string> VersionInfo_GetFileVersion(const char *path) {
    return VersionInfo_GetValue(path, "fileVersion");
}
// The key is "legalCopyright", unlike the function's name.
std::optional<std::string> VersionInfo_GetLegalNotice(const char *path) {
    return VersionInfo_GetValue(path, "legalCopyright");
}

std::optional<std::string> VersionInfo_GetOwnValue(const char *name) {
    CHECK_POINTER(name);
    DefaultModule &module = Default();
    std::lock_guard<std::mutex> guard(module.lock);
    if (!module.loaded) {
        // The file is read with the lock held, so concurrent first callers wait and share one
        // load. The readers in the table must not ask for own values, which would lock the mutex
        // again.
        module.values = VersionInfo_Load(DefaultPathLocked(module).c_str());
        module.loaded = true;
    }
    return FindValue(module.values, name);
}

std::string VersionInfo_GetOwnModulePath() {
    DefaultModule &module = Default();
    std::lock_guard<std::mutex> guard(module.lock);
    // The copy is made before the guard unlocks.
    return DefaultPathLocked(module);
}

void VersionInfo_SetModulePath(const char *path) {
    CHECK_POINTER(path);
    std::string canonical = CanonicalFilePath(path);
    DefaultModule &module = Default();
    std::lock_guard<std::mutex> guard(module.lock);
    // Naming the current path again keeps the values already loaded.
    if (module.pathSet && canonical == module.path)
        return;
    module.path = canonical;
    module.pathSet = true;
    // Read at once under the lock, so no look-up sees the new path with the old values.
    module.values = VersionInfo_Load(canonical.c_str());
    module.loaded = true;
}

// Only the pointer is stored, so the table must outlive its use. The release store pairs with the
// acquire load in VersionInfo_GetFileOps, making a table filled in beforehand visible to other
// threads.
bool VersionInfo_SetFileOps(const ExecutableFileOps *ops) {
    g_fileOps.store(ops, std::memory_order_release);
    return true;
}

const ExecutableFileOps *VersionInfo_GetFileOps() {
    return g_fileOps.load(std::memory_order_acquire);
}
