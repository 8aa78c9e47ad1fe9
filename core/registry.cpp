// The registry's operations by name for scripts, tasks and macros, the typed forms of the value calls, and the
// names of roots and views; everything here rests on the key and value calls of the store.
#include "core/registry.h"

#include "core/base64.h"
#include "core/check.h"
#include "core/log.h"
#include "core/str.h"

#include <cinttypes>
#include <cstring>

namespace {

// Reads, writes, creates and deletes registry keys and values, in two layers. The calls by code
// take numeric views and roots or an open key, and add access rights, path handling and value
// types to the store's calls. The calls by name parse view and root from text, open or create the
// key, do one operation and close the key again, so they hold nothing between calls. Reads by name
// go through NamedKey and writes through WriteByName; both stop at a view or root name they do not
// know. The macro provider at the end cuts its argument into such names and reads the value as
// text.
constexpr StringTableEntry kRootNames[] = {
    {RegistryRoot_Unknown, "unknown"},         {RegistryRoot_User, "user"}, {RegistryRoot_Performance, "performance"},
    {RegistryRoot_Machine, "machine"},         {RegistryRoot_Root, "root"}, {RegistryRoot_Config, "config"},
    {RegistryRoot_DesktopUser, "desktopuser"},
};

constexpr StringTableEntry kViewNames[] = {
    {RegistryView_Default, "default"},
    {RegistryView_32, "32"},
    {RegistryView_64, "64"},
};

// The array is taken by reference so that its length is deduced and a table can grow without a
// count to maintain. Case is ignored, and a name without an entry gives `missing`.
template <size_t N> int32_t FindName(const StringTableEntry (&table)[N], const char *name, int32_t missing) {
    CHECK_POINTER(name);
    for (const StringTableEntry &entry : table) {
        if (Str_EqualNoCase(entry.name, name))
            return entry.value;
    }
    return missing;
}

// A key opened by name: closed when the holder goes.
class NamedKey {
public:
    // An unknown view or root name and a failed open both leave key_ null, so users of the holder
    // must test Get() before they use the key. The key is only opened here, never created.
    NamedKey(const char *view, const char *root, const char *path, bool writable) {
        CHECK_POINTER(path);
        const int32_t viewCode = Registry_ParseView(view);
        const int32_t rootCode = Registry_ParseRoot(root);
        if (viewCode == RegistryView_Invalid || rootCode == RegistryRoot_Invalid)
            return;
        // Readers ask for read access alone, so they also work on keys whose rights deny this
        // process full access.
        key_ = writable ? Registry_OpenKeyWritable(viewCode, rootCode, path)
                        : Registry_OpenKeyReadOnly(viewCode, rootCode, path);
    }
    ~NamedKey() {
        if (key_ != nullptr)
            Registry_CloseKey(&key_);
    }
    // A copy would close the same key a second time when it goes.
    NamedKey(const NamedKey &) = delete;
    NamedKey &operator=(const NamedKey &) = delete;

    // The pointer is lent: it is valid only while the holder lives, and the caller must not close
    // it.
    RegistryKey *Get() const { return key_; }

private:
    RegistryKey *key_ = nullptr;
};

// Creates the key, grants the group unless it is "default", and writes the value with the writer.
template <typename Writer>
bool WriteByName(const char *view, const char *root, const char *path, const char *group, const char *name,
                 Writer &&write) {
    CHECK_POINTER(path);
    CHECK_POINTER(group);
    CHECK_POINTER(name);
    // Both names are parsed before the key is created, so a mistyped view or root leaves no new
    // key behind.
    const int32_t viewCode = Registry_ParseView(view);
    const int32_t rootCode = Registry_ParseRoot(root);
    if (viewCode == RegistryView_Invalid || rootCode == RegistryRoot_Invalid)
        return false;
    RegistryKey *key = Registry_CreateKey(viewCode, rootCode, path);
    if (key == nullptr)
        return false;
    // The group gets its access before the value is written, and a failed grant skips the write.
    // The key created above stays in place even then.
    bool ok = Str_EqualNoCase(group, "default") || Registry_SetKeyGroupAccess(key, group);
    if (ok)
        ok = write(key);
    // Reached after success and failure alike; a return added between the creation and this line
    // would leak the key.
    Registry_CloseKey(&key);
    return ok;
}

// A number value of the type and exactly the size into *value; false when there is none.
bool QueryNumber(RegistryKey *key, uint32_t type, const char *name, void *value, size_t size) {
    CHECK_POINTER(value);
    std::optional<std::vector<uint8_t>> bytes = Registry_QueryValue(key, type, name);
    // The exact size is required because the copy below reads `size` bytes: a Dword value stored
    // with only 3 bytes is refused rather than read past its end. On false, *value is left as it
    // was.
    if (!bytes || bytes->size() != size)
        return false;
    memcpy(value, bytes->data(), size);
    return true;
}

// A view of the caller's memory, not a copy, so the data must outlive it. The length is given
// because numbers hold zero bytes: the Dword 1 is stored as 01 00 00 00.
std::string_view Bytes(const void *data, size_t length) {
    return std::string_view(static_cast<const char *>(data), length);
}

} // namespace

int32_t Registry_ParseRoot(const char *name) {
    return FindName(kRootNames, name, RegistryRoot_Invalid);
}

int32_t Registry_ParseView(const char *name) {
    return FindName(kViewNames, name, RegistryView_Invalid);
}

// Every other code, RegistryView_Default among them, gives 0, which asks for no particular view
// and leaves the choice to Windows.
uint32_t Registry_GetViewFlags(int32_t view) {
    if (view == RegistryView_32)
        return REGISTRY_KEY_WOW64_32KEY;
    if (view == RegistryView_64)
        return REGISTRY_KEY_WOW64_64KEY;
    return 0;
}

// ---------------------------------------------------------------------------------------------------------------
// Keys by code

RegistryKey *Registry_OpenKeyWritable(int32_t view, int32_t root, const char *path) {
    // Full access covers more than writing values: Registry_DeleteKeyPath opens the parent through
    // this call to delete a key below it.
    return Registry_OpenKeyEx(view, root, path, REGISTRY_KEY_ALL_ACCESS);
}

RegistryKey *Registry_OpenKeyReadOnly(int32_t view, int32_t root, const char *path) {
    return Registry_OpenKeyEx(view, root, path, REGISTRY_KEY_READ);
}

RegistryKey *Registry_CreateKey(int32_t view, int32_t root, const char *path) {
    return Registry_CreateKeyPath(view, root, path);
}

// The caller owns the returned key and closes it; null means that the open or the creation failed.
// The existence test comes first so that the log line can name the step that failed.
RegistryKey *Registry_OpenOrCreateKey(int32_t view, int32_t root, const char *path) {
    CHECK_POINTER(path);
    const bool exists = Registry_KeyExistsEx(view, root, path);
    RegistryKey *key = exists ? Registry_OpenKeyWritable(view, root, path) : Registry_CreateKey(view, root, path);
    if (key == nullptr)
        LOG_DEBUG(exists ? "Unable to open key '%s'" : "Unable to create key '%s'", path);
    return key;
}

// A key exists here when it can be opened for reading, so one that denies this process read access
// counts as missing.
bool Registry_KeyExistsEx(int32_t view, int32_t root, const char *path) {
    RegistryKey *key = Registry_OpenKeyReadOnly(view, root, path);
    if (key == nullptr)
        return false;
    Registry_CloseKey(&key);
    return true;
}

// Brings a path to single backslashes with none at either end: "/Software//App/" becomes
// "Software\App". The leading separator is skipped because nothing is written yet, the second of
// the pair because a backslash was just written, and the last is removed after the loop. A path of
// separators alone becomes empty.
std::string Registry_FixPath(const char *path) {
    CHECK_POINTER(path);
    std::string fixed;
    for (const char *c = path; *c != '\0'; c++) {
        const char separator = *c == '/' ? '\\' : *c;
        if (separator == '\\' && (fixed.empty() || fixed.back() == '\\'))
            continue;
        fixed += separator;
    }
    while (!fixed.empty() && fixed.back() == '\\')
        fixed.pop_back();
    return fixed;
}

// A key is deleted by name from its parent, so the path is split at its last separator: "a\b\c"
// opens "a\b" and deletes "c" with everything below it. A path of one name has an empty parent,
// which stands for the root itself.
bool Registry_DeleteKeyPath(int32_t view, int32_t root, const char *path) {
    const std::string fixed = Registry_FixPath(path);
    const size_t last = fixed.find_last_of('\\');
    const std::string parent = last == std::string::npos ? std::string() : fixed.substr(0, last);
    const std::string name = last == std::string::npos ? fixed : fixed.substr(last + 1);
    RegistryKey *key = Registry_OpenKeyWritable(view, root, parent.c_str());
    if (key == nullptr)
        return false;
    // A path such as "/" leaves an empty name; the test returns false for it instead of asking for
    // the deletion of the root.
    const bool deleted = !name.empty() && Registry_DeleteKeyTree(key, name.c_str());
    Registry_CloseKey(&key);
    return deleted;
}

// ---------------------------------------------------------------------------------------------------------------
// Typed values

std::optional<std::vector<uint8_t>> Registry_QueryBinary(RegistryKey *key, const char *name) {
    return Registry_QueryValue(key, RegistryType_Binary, name);
}

bool Registry_QueryDword(RegistryKey *key, const char *name, uint32_t *value) {
    return QueryNumber(key, RegistryType_Dword, name, value, sizeof *value);
}

bool Registry_QueryQword(RegistryKey *key, const char *name, uint64_t *value) {
    return QueryNumber(key, RegistryType_Qword, name, value, sizeof *value);
}

bool Registry_SetString(RegistryKey *key, const char *name, const char *text) {
    CHECK_POINTER(text);
    return Registry_SetValue(key, RegistryType_String, name, text);
}

bool Registry_SetBinary(RegistryKey *key, const char *name, std::span<const uint8_t> bytes) {
    return Registry_SetValue(key, RegistryType_Binary, name, Bytes(bytes.data(), bytes.size()));
}

// The four bytes are stored as they are, so -1 becomes FF FF FF FF and Registry_ReadDword casts it
// back to -1.
bool Registry_SetDword(RegistryKey *key, const char *name, int32_t value) {
    return Registry_SetValue(key, RegistryType_Dword, name, Bytes(&value, sizeof value));
}

bool Registry_SetQword(RegistryKey *key, const char *name, int64_t value) {
    return Registry_SetValue(key, RegistryType_Qword, name, Bytes(&value, sizeof value));
}

// ---------------------------------------------------------------------------------------------------------------
// By name

bool Registry_KeyExists(const char *view, const char *root, const char *path) {
    // The temporary holder lives to the end of the full expression, so the key is closed only
    // after the comparison.
    return NamedKey(view, root, path, false).Get() != nullptr;
}

// True when the key was there already as well as when it was just created; false for an unknown
// name or a failed creation.
bool Registry_EnsureKey(const char *view, const char *root, const char *path) {
    CHECK_POINTER(path);
    const int32_t viewCode = Registry_ParseView(view);
    const int32_t rootCode = Registry_ParseRoot(root);
    if (viewCode == RegistryView_Invalid || rootCode == RegistryRoot_Invalid)
        return false;
    if (Registry_KeyExistsEx(viewCode, rootCode, path))
        return true;
    RegistryKey *key = Registry_CreateKey(viewCode, rootCode, path);
    if (key == nullptr)
        return false;
    Registry_CloseKey(&key);
    return true;
}

bool Registry_DeleteKey(const char *view, const char *root, const char *path) {
    // This test also fails for unknown view and root names, so the codes parsed below are valid
    // ones.
    if (!Registry_KeyExists(view, root, path))
        return false;
    return Registry_DeleteKeyPath(Registry_ParseView(view), Registry_ParseRoot(root), path);
}

bool Registry_DeleteValue(const char *view, const char *root, const char *path, const char *name) {
    CHECK_POINTER(name);
    // Opening does not create, so deleting from a missing key returns false and leaves no empty
    // key behind.
    NamedKey key(view, root, path, true);
    return key.Get() != nullptr && Registry_DeleteValueOfKey(key.Get(), name);
}

// Walks the key's values by index instead of querying one, because a query needs a type and this
// answer must not depend on it.
bool Registry_ValueExists(const char *view, const char *root, const char *path, const char *name) {
    CHECK_POINTER(name);
    NamedKey key(view, root, path, false);
    if (key.Get() == nullptr)
        return false;
    for (uint32_t index = 0;; index++) {
        const RegistryValue value = Registry_EnumValue(key.Get(), index);
        // The end of the list is an entry empty in all three parts. An empty name alone would not
        // do: a key's default value has one too.
        if (value.name.empty() && value.type == RegistryType_None && value.data.empty())
            return false;
        // The lengths are compared first because the second test looks only at the first size()
        // characters: without it, a stored "Path" would match a search for "PathExt".
        if (value.name.size() == strlen(name) && Str_EqualNNoCase(value.name.c_str(), name, value.name.size()))
            return true;
    }
}

// *value always gets a usable number: the default is stored before the key is opened and replaced
// only by a Dword that was read. The result tells a stored value that equals the default from a
// missing one.
bool Registry_ReadDword(const char *view, const char *root, const char *path, const char *name, int32_t defaultValue,
                        int32_t *value) {
    CHECK_POINTER(name);
    CHECK_POINTER(value);
    *value = defaultValue;
    NamedKey key(view, root, path, false);
    uint32_t number = 0;
    if (key.Get() == nullptr || !Registry_QueryDword(key.Get(), name, &number))
        return false;
    *value = static_cast<int32_t>(number);
    return true;
}

int64_t Registry_ReadQword(const char *view, const char *root, const char *path, const char *name,
                           int64_t defaultValue) {
    CHECK_POINTER(name);
    NamedKey key(view, root, path, false);
    if (key.Get() == nullptr)
        return defaultValue;
    // The wide type is tried first; a value stored as a Dword fails that query on its type and is
    // picked up by the second one.
    uint64_t wide = 0;
    if (Registry_QueryQword(key.Get(), name, &wide))
        return static_cast<int64_t>(wide);
    uint32_t narrow = 0;
    // The cast to int32_t extends the sign: a stored FFFFFFFF is returned as -1, not as
    // 4294967295.
    if (Registry_QueryDword(key.Get(), name, &narrow))
        return static_cast<int32_t>(narrow);
    return defaultValue;
}

std::string Registry_ReadAsText(const char *view, const char *root, const char *path, const char *name,
                                const char *defaultText) {
    CHECK_POINTER(name);
    NamedKey key(view, root, path, false);
    if (key.Get() != nullptr) {
        // The test is whether a string was found, not whether it holds text: a stored empty string
        // is returned as such and does not fall back to the default.
        if (std::optional<std::string> text = Registry_QueryString(key.Get(), name))
            return *text;
        uint64_t wide = 0;
        if (Registry_QueryQword(key.Get(), name, &wide))
            return std::to_string(static_cast<int64_t>(wide));
        uint32_t narrow = 0;
        if (Registry_QueryDword(key.Get(), name, &narrow))
            return std::to_string(static_cast<int32_t>(narrow));
    }
    // A std::string must not be built from a null pointer, so a null default becomes empty text.
    return defaultText != nullptr ? defaultText : "";
}

std::string Registry_ReadBinary(const char *view, const char *root, const char *path, const char *name,
                                const void *defaultBytes, size_t defaultLength) {
    CHECK_POINTER(name);
    NamedKey key(view, root, path, false);
    if (key.Get() != nullptr) {
        // A value that is present but holds no bytes also ends here, and the default is not used
        // for it.
        if (std::optional<std::vector<uint8_t>> bytes = Registry_QueryBinary(key.Get(), name))
            return Base64_Encode(std::span<const uint8_t>(*bytes));
    }
    // The default comes as raw bytes and is encoded like a stored value, so the caller gets base64
    // in both cases.
    if (defaultBytes == nullptr || defaultLength == 0)
        return std::string();
    return Base64_Encode(std::span<const uint8_t>(static_cast<const uint8_t *>(defaultBytes), defaultLength));
}

bool Registry_WriteString(const char *view, const char *root, const char *path, const char *group, const char *name,
                          const char *text) {
    CHECK_POINTER(text);
    return WriteByName(view, root, path, group, name,
                       [&](RegistryKey *key) { return Registry_SetString(key, name, text); });
}

bool Registry_WriteDword(const char *view, const char *root, const char *path, const char *group, const char *name,
                         int32_t value) {
    return WriteByName(view, root, path, group, name,
                       [&](RegistryKey *key) { return Registry_SetDword(key, name, value); });
}

bool Registry_WriteQword(const char *view, const char *root, const char *path, const char *group, const char *name,
                         int64_t value) {
    return WriteByName(view, root, path, group, name,
                       [&](RegistryKey *key) { return Registry_SetQword(key, name, value); });
}

bool Registry_WriteBinary(const char *view, const char *root, const char *path, const char *group, const char *name,
                          const char *base64) {
    CHECK_POINTER(base64);
    // Decoded before the key is created and kept in a local, because the writer below refers to
    // these bytes while WriteByName runs.
    const std::vector<uint8_t> bytes = Base64_Decode(base64, true);
    return WriteByName(view, root, path, group, name,
                       [&](RegistryKey *key) { return Registry_SetBinary(key, name, bytes); });
}

// ---------------------------------------------------------------------------------------------------------------
// Macro

bool Registry_MacroProvider(const char *name, char *argument, std::string &value) {
    // False means only that the macro has another name. From here on the result is true, even for
    // an argument that cannot be split, which then adds nothing to `value`.
    if (!Str_EqualNoCase(name, "registry"))
        return false;
    // The argument is cut in place, so it must be a writable buffer, and the caller finds it
    // changed afterwards. "default,user,Software\App\Name" gives the view "default", the root
    // "user", the path "Software\App" and the value name "Name". Only the first two commas
    // separate; later ones belong to the path or the name.
    char *firstComma = strchr(argument, ',');
    char *secondComma = firstComma != nullptr ? strchr(firstComma + 1, ',') : nullptr;
    if (secondComma == nullptr)
        return true;
    *firstComma = '\0';
    *secondComma = '\0';
    const char *view = argument;
    const char *root = firstComma + 1;
    char *rest = secondComma + 1;
    char *separator = strrchr(rest, '\\');
    // A '/' separates only when there is no backslash at all, so a value name may hold one:
    // "App\a/b" is the value "a/b" of the key "App".
    if (separator == nullptr)
        separator = strrchr(rest, '/');
    if (separator == nullptr) {
        // A bare name has no key path, so the value is read from the root key itself.
        value += Registry_ReadAsText(view, root, "\\", rest, "");
        return true;
    }
    *separator = '\0';
    // The text is appended, so what `value` already holds stays; a missing key or value appends
    // the empty default.
    value += Registry_ReadAsText(view, root, rest, separator + 1, "");
    return true;
}
