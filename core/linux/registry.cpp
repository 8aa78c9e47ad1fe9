// The registry's store on Linux: one JSON document per hive and view, read whole for every question and changed
// under an exclusive lock on the document (lock, read again, change, write a temporary file, rename it over), so
// that readers never see half a document and concurrent writers lose nothing. Writes into another user's hive run
// with that user's file-system identity, so that the user owns what is written and no link leads root elsewhere.
#include "core/registry.h"

#include "core/base64.h"
#include "core/check.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/folders.h"
#include "core/json.h"
#include "core/linux/errno_internal.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/path.h"
#include "core/platform-access.h"
#include "core/platform-error.h"
#include "core/platform.h"
#include "core/str.h"
#include "core/strw.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <pwd.h>
#include <sstream>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Counted in characters, not bytes, and applied to one component of a path, so a whole path may be
// longer.
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;
// The nameBound given to a key by Registry_CreateKeyPath, which counts no subkeys;
// Registry_OpenKeyEx works out the real maximum instead.
constexpr uint32_t kCreatedNameBound = 15;
// How often LockDocument opens the document again after finding that another writer replaced it,
// before it gives up with a sharing violation.
constexpr int kLockAttempts = 1000;

// When this variable is set, all hives move below the folder it names: user hives to users/<uid>/,
// the others to machine/. See StoreRoot.
constexpr const char *kRootVariable = "XJQ_REGISTRY_ROOT";
constexpr const char *kMachineFolder = "/var/lib/xjq/registry/";
constexpr const char *kUserSubfolder = "xjq/registry/";
constexpr int64_t kDocumentVersion = 1;

// Where a hive's document lives and with whose identity it is reached.
struct Hive {
    std::string document;
    std::string folder;       // the document's folder, made on the first write
    std::string sharedFolder; // the folders above the hive that other hives share (made readable by everyone)
    std::string ownedFolder;  // a folder made by root and given to the user before the switch (store root only)
    // The defaults keep a user's hive private to its owner; LocateHive widens both modes for the
    // machine-wide hives, which all users may read.
    mode_t documentMode = 0600;
    mode_t folderMode = 0700;
    uid_t uid = 0;
    gid_t gid = 0;
    bool switchIdentity = false; // another user's hive: reached with that user's file-system identity
};

// A user whose hive stands for "desktopuser".
struct DesktopUser {
    // False also for an account that is the process's own effective user; LocateHive then uses the
    // current user's hive.
    bool found = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// Guards g_desktopUser, which Registry_Initialize sets, Registry_Uninitialize clears and
// LocateHive reads while it builds a hive. Keys opened earlier hold their own copy of the Hive and
// do not follow a later change.
std::mutex g_desktopLock;
DesktopUser g_desktopUser;

} // namespace

// An open key holds no descriptor and no lock, just the place where its entry is found. Each
// operation loads the document again and looks the parts up, so a key that another process removed
// in the meantime shows up as PlatformError_KeyDeleted. NewKey fills the fields by position, so
// their order must match its initializer.
struct RegistryKey {
    // REGISTRY_CLASS_ID while the key is open, 0 once Registry_CloseKey has run; Checked compares
    // it before a key is used.
    uint32_t tag;
    Hive hive; // the system key handle: the document the key lives in
    int32_t view;
    int32_t root;
    std::string path;               // as the key was opened
    uint32_t nameBound;             // the longest subkey name when opened (15 when created), raised by value names
    uint32_t access;                // the access rights it was opened with
    std::vector<std::string> parts; // the path's components
};

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Texts

// The text with every byte that does not begin valid UTF-8 taken as the Latin-1 character it would be in UTF-16.
std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        uint32_t codePoint = 0;
        // A result of 0 means that no valid sequence starts here. A lone byte E9, for example,
        // becomes U+00E9 and is written as the two bytes C3 A9, while a valid C3 A9 in the input
        // is copied as it stands.
        const size_t n =
            StrW_DecodeUtf8Strict(reinterpret_cast<const uint8_t *>(text.data()) + i, text.size() - i, &codePoint);
        if (n > 0) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        char buffer[4];
        size_t count = 0;
        StrW_EncodeUtf8Char(static_cast<uint8_t>(text[i]), buffer, sizeof buffer, &count);
        out.append(buffer, count);
        // Just the one bad byte is consumed, so a valid sequence directly after it is still
        // recognised.
        i++;
    }
    return out;
}

// Two paths name the same key when their folded texts are equal. Document uses this form for its
// map keys and keeps the given case in Key::path.
std::string Fold(std::string_view text) {
    return Str_ToLowerCopy(text);
}

// The pieces of a text between separators, exactly as they stand.
std::vector<std::string_view> SplitAt(std::string_view text, char separator) {
    // The pieces are views into the text, which has to outlive them. N separators give N + 1
    // pieces, so an empty text gives one empty piece; WriteValue has to allow for that.
    std::vector<std::string_view> pieces;
    for (size_t start = 0;;) {
        const size_t at = text.find(separator, start);
        pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return pieces;
        start = at + 1;
    }
}

// The components of a key path ('\'-separated, empty components skipped); false when one is too long.
bool SplitKeyPath(std::string_view path, std::vector<std::string> *parts) {
    // Components are appended to what parts already holds, which SubkeyParts relies on to extend a
    // key's own path. On failure the components before the overlong one stay in the vector, so
    // callers must not use it then.
    for (std::string_view piece : SplitAt(path, '\\')) {
        if (piece.empty())
            continue;
        // Converted before it is counted, so that the limit applies to the text that would be
        // stored.
        std::string name = ValidUtf8(piece);
        if (StrW_CountUtf8Chars(name) > kMaxKeyNameChars)
            return false;
        parts->push_back(std::move(name));
    }
    return true;
}

// Joins the first count components, or all of them when count is larger. A count of 0 gives "",
// the path of the root key.
std::string JoinKeyPath(const std::vector<std::string> &parts, size_t count) {
    std::string path;
    for (size_t i = 0; i < count && i < parts.size(); i++) {
        if (i > 0)
            path += '\\';
        path += parts[i];
    }
    return path;
}

// ---------------------------------------------------------------------------------------------------------------
// The document

struct Value {
    // Kept in the case in which the value was first written; FindValue compares without regard to
    // case.
    std::string name;
    uint32_t type = RegistryType_None;
    std::string data; // string types: the text (a multi-string's texts NUL-separated); others: the bytes
};

// One registry key as the document stores it. Its parents are entries of their own in
// Document::keys, not links from here.
struct Key {
    std::string path; // the stored case of every component
    // The group set by Registry_SetKeyGroupAccess; WriteDocument leaves the entry out when it is
    // empty.
    std::string access;
    // In the order of first writing, which is also the order Registry_EnumValue counts in. Both
    // places that add a value ask FindValue first, so no two names differ by case alone.
    std::vector<Value> values;
};

// These three types are stored as text without their closing NULs, which ValueBytes adds again;
// all other types are stored as plain bytes.
bool IsStringType(uint32_t type) {
    return type == RegistryType_String || type == RegistryType_ExpandString || type == RegistryType_MultiString;
}

// Keys by their folded path; the root key is "".
struct Document {
    // The byte order of the map puts all paths that share a prefix next to each other, which
    // Subkeys and EraseTree use to scan a range. Map nodes do not move on insertion, so a Key
    // pointer stays good until that key is erased.
    std::map<std::string, Key> keys;

    Key *Find(const std::vector<std::string> &parts) {
        auto it = keys.find(Fold(JoinKeyPath(parts, parts.size())));
        return it == keys.end() ? nullptr : &it->second;
    }

    // The key with every missing parent; each new component keeps the case it is given.
    Key *Ensure(const std::vector<std::string> &parts) {
        // Walks down from the root key, made here if it is missing, one component at a time. If
        // "SOFTWARE" exists and {"software", "App"} is asked for, the existing key is kept and the
        // new one gets the map key "software\app" and the path "SOFTWARE\App".
        Key *key = &keys[""];
        for (size_t i = 1; i <= parts.size(); i++) {
            const std::string folded = Fold(JoinKeyPath(parts, i));
            auto it = keys.find(folded);
            if (it == keys.end()) {
                const std::string parent = key->path;
                it = keys.emplace(folded, Key{}).first;
                // The root's path is empty, so a key directly below it gets no leading separator.
                it->second.path = parent.empty() ? parts[i - 1] : parent + "\\" + parts[i - 1];
            }
            key = &it->second;
        }
        return key;
    }

    // The names of the key's direct subkeys, in the order of their folded names.
    std::vector<std::string> Subkeys(const std::vector<std::string> &parts) {
        std::vector<std::string> names;
        const std::string folded = Fold(JoinKeyPath(parts, parts.size()));
        // The separator at the end keeps a sibling such as "software2" out of the subkeys of
        // "software". For the root key the prefix is empty and the scan covers the whole map.
        const std::string prefix = folded.empty() ? "" : folded + "\\";
        for (auto it = keys.lower_bound(prefix); it != keys.end(); ++it) {
            if (it->first.compare(0, prefix.size(), prefix) != 0)
                break;
            // The first test skips the root key itself, which matches the empty prefix; the second
            // skips keys more than one level down.
            if (it->first.size() == prefix.size() || it->first.find('\\', prefix.size()) != std::string::npos)
                continue;
            // The name is cut from the stored path by length, counted from the end. For
            // "software\app" (12 bytes) and the prefix "software\" (9 bytes) that is the last 3
            // bytes of "SOFTWARE\App", "App". This depends on Fold keeping the byte length of a
            // name.
            names.push_back(it->second.path.substr(it->second.path.size() - (it->first.size() - prefix.size())));
        }
        return names;
    }

    // Removes the key and everything below it; false for the root key or a missing key.
    uint32_t EraseTree(const std::vector<std::string> &parts) {
        // The result is a platform error code, with 0 for success. The root key is refused because
        // the rest of the code counts on it being there.
        if (parts.empty())
            return PlatformError_AccessDenied;
        const std::string folded = Fold(JoinKeyPath(parts, parts.size()));
        auto it = keys.find(folded);
        if (it == keys.end())
            return PlatformError_FileNotFound;
        keys.erase(it);
        // Names with bytes below '\' sort between the key and its subkeys.
        const std::string prefix = folded + "\\";
        // Starting at the separator leaves siblings alone: removing "app" takes "app\x" with it
        // but not "app-x", which sorts between the two.
        it = keys.lower_bound(prefix);
        while (it != keys.end() && it->first.compare(0, prefix.size(), prefix) == 0)
            it = keys.erase(it);
        return 0;
    }
};

// Names are compared in the same repaired UTF-8 form in which they are stored. The lengths are
// compared first because the case-blind comparison is bounded by one length and would otherwise
// accept a longer name with the same beginning. The pointer leads into key->values and is good
// until that vector grows or shrinks.
Value *FindValue(Key *key, std::string_view name) {
    const std::string wanted = ValidUtf8(name);
    for (Value &value : key->values) {
        if (value.name.size() == wanted.size() && Str_EqualNNoCase(value.name.c_str(), wanted.c_str(), wanted.size()))
            return &value;
    }
    return nullptr;
}

// Goes from the last byte, the most significant, to the first: the bytes 01 02 give 2 and then 2 *
// 256 + 1 = 513. No bytes give 0; callers pass 4 or 8.
uint64_t LittleEndian(std::string_view bytes) {
    uint64_t number = 0;
    for (size_t i = bytes.size(); i-- > 0;)
        number = (number << 8) | static_cast<uint8_t>(bytes[i]);
    return number;
}

// The reverse of LittleEndian: 513 with size 4 gives 01 02 00 00. Bits above the size are dropped,
// so the caller checks the range first.
std::string LittleEndianBytes(uint64_t number, size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++)
        bytes[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
    return bytes;
}

// Reading a document: every key needs a path; every value a name, a type and data of the form its type writes.
bool ReadValue(Dictionary *item, Value *value) {
    const char *name = nullptr;
    int64_t type = 0;
    uint32_t dataType = 0;
    // The type is read as 64 bits and checked against the 32-bit range, so that the cast below
    // cannot turn a wrong number into some valid type.
    if (!Dictionary_GetStringByKey(item, "name", &name) || !Dictionary_GetInt64ByKey(item, "type", &type) || type < 0 ||
        type > UINT32_MAX || !Dictionary_GetTypeByKey(item, "data", &dataType))
        return false;
    value->name = name;
    value->type = static_cast<uint32_t>(type);
    const bool numeric = dataType == DictionaryType_Float64 || dataType == DictionaryType_Int64;
    if (value->type == RegistryType_MultiString) {
        Dictionary *list = nullptr;
        if (!Dictionary_GetListByKey(item, "data", &list))
            return false;
        DictionaryItem *element = nullptr;
        for (bool more = Dictionary_GetFirstItem(list, &element); more;
             more = Dictionary_GetNextItem(list, element, &element)) {
            const char *text = nullptr;
            size_t length = 0;
            // A NUL inside one text is refused because NUL separates the texts in Value::data; the
            // text would come back as two when the document is next written.
            if (Dictionary_GetItemType(list, element) != DictionaryType_String ||
                !Dictionary_GetItemValue(list, element, &text, &length) ||
                std::string_view(text, length).find('\0') != std::string_view::npos)
                return false;
            value->data.append(text, length);
            value->data.push_back('\0');
        }
        // Each text was followed by a NUL, and the last one is dropped to leave separators between
        // texts: ["a", "b"] becomes a NUL b. An empty list leaves empty data.
        if (!value->data.empty())
            value->data.pop_back();
        return true;
    }
    const char *text = nullptr;
    size_t length = 0;
    // A DWORD or QWORD whose data is not a number falls through to the Base64 case below, which is
    // how WriteValue stores one that has an unusual size.
    if ((value->type == RegistryType_Dword || value->type == RegistryType_Qword) && numeric) {
        int64_t number = 0;
        if (!Dictionary_GetInt64ByKey(item, "data", &number))
            return false;
        if (value->type == RegistryType_Dword && (number < 0 || number > UINT32_MAX))
            return false;
        // A QWORD with its top bit set stands in the document as a negative number; the cast to
        // unsigned brings back the same 64 bits, so -1 gives eight bytes FF.
        value->data = LittleEndianBytes(static_cast<uint64_t>(number), value->type == RegistryType_Dword ? 4 : 8);
        return true;
    }
    if (dataType != DictionaryType_String || !Dictionary_GetValueByKey(item, "data", &text, &length))
        return false;
    if (IsStringType(value->type)) {
        value->data.assign(text, length);
        return true;
    }
    const std::vector<uint8_t> bytes = Base64_Decode(std::string_view(text, length), false);
    // An empty result is an error unless the text was empty too, since a value without any bytes
    // is valid and is stored as "".
    if (bytes.empty() && length > 0)
        return false;
    value->data.assign(bytes.begin(), bytes.end());
    return true;
}

// Fills the document entry by entry and stops at the first one that is malformed. The document may
// then be partly filled, so the caller must drop it on false.
bool ReadDocument(Dictionary *root, Document *document) {
    Dictionary *top = Dictionary_Unwrap(root);
    Dictionary *keys = nullptr;
    if (!Dictionary_GetListByKey(top, "keys", &keys))
        return false;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(keys, &item); more; more = Dictionary_GetNextItem(keys, item, &item)) {
        Dictionary *entry = nullptr;
        const char *path = nullptr;
        if (!Dictionary_GetItemChild(keys, item, &entry) || !Dictionary_GetStringByKey(entry, "path", &path))
            return false;
        std::vector<std::string> parts;
        if (!SplitKeyPath(path, &parts))
            return false;
        // Ensure makes missing parents, so entries may come in any order and a parent need not be
        // listed. A parent first seen through its child takes its case from the child's path.
        Key *key = document->Ensure(parts);
        if (std::optional<std::string> access = Dictionary_GetOptionalStringByKey(entry, "access"))
            key->access = *access;
        Dictionary *values = nullptr;
        // An entry without a list of values is a key without values, not an error.
        if (!Dictionary_GetListByKey(entry, "values", &values))
            continue;
        DictionaryItem *valueItem = nullptr;
        for (bool moreValues = Dictionary_GetFirstItem(values, &valueItem); moreValues;
             moreValues = Dictionary_GetNextItem(values, valueItem, &valueItem)) {
            Dictionary *valueEntry = nullptr;
            Value value;
            if (!Dictionary_GetItemChild(values, valueItem, &valueEntry) || !ReadValue(valueEntry, &value))
                return false;
            // When a name appears twice in one key, the later entry replaces the earlier one and
            // takes its position.
            if (Value *existing = FindValue(key, value.name))
                *existing = std::move(value);
            else
                key->values.push_back(std::move(value));
        }
    }
    return true;
}

// The mirror of ReadValue: the form chosen here for each type and size has to be one that
// ReadValue accepts for the same type, or the next load fails for the whole document.
void WriteValue(Dictionary *list, const Value &value) {
    Dictionary *entry = nullptr;
    Dictionary_AddDictionary(list, nullptr, &entry, nullptr);
    Dictionary_AddStringN(entry, "name", value.name.data(), value.name.size(), nullptr);
    Dictionary_AddInt64(entry, "type", value.type, nullptr);
    if (value.type == RegistryType_MultiString) {
        Dictionary *texts = nullptr;
        Dictionary_AddList(entry, "data", &texts, nullptr);
        // SplitAt would give one empty piece for empty data, and the list would hold an empty text
        // instead of nothing.
        if (!value.data.empty()) {
            for (std::string_view text : SplitAt(value.data, '\0'))
                Dictionary_AddStringN(texts, nullptr, text.data(), text.size(), nullptr);
        }
    } else if (IsStringType(value.type)) {
        Dictionary_AddStringN(entry, "data", value.data.data(), value.data.size(), nullptr);
    } else if (value.type == RegistryType_Dword && value.data.size() == 4) {
        // Written as a number when the size is exactly 4, or 8 for a QWORD below; a DWORD of, say,
        // 3 bytes goes to the Base64 branch so that none of its bytes are lost or added.
        Dictionary_AddInt64(entry, "data", static_cast<int64_t>(LittleEndian(value.data)), nullptr);
    } else if (value.type == RegistryType_Qword && value.data.size() == 8) {
        Dictionary_AddInt64(entry, "data", static_cast<int64_t>(LittleEndian(value.data)), nullptr);
    } else {
        const std::string base64 = Base64_Encode(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(value.data.data()), value.data.size()));
        Dictionary_AddStringN(entry, "data", base64.data(), base64.size(), nullptr);
    }
}

std::string WriteDocument(const Document &document) {
    Dictionary *root = Dictionary_Create();
    Dictionary *top = nullptr;
    Dictionary_AddDictionary(root, nullptr, &top, nullptr);
    Dictionary_AddInt64(top, "version", kDocumentVersion, nullptr);
    Dictionary *keys = nullptr;
    Dictionary_AddList(top, "keys", &keys, nullptr);
    // The map's order makes the output the same for the same content, with the root key first
    // since its folded path is empty.
    for (const auto &[folded, key] : document.keys) {
        Dictionary *entry = nullptr;
        Dictionary_AddDictionary(keys, nullptr, &entry, nullptr);
        Dictionary_AddStringN(entry, "path", key.path.data(), key.path.size(), nullptr);
        // Left out when empty; ReadDocument then leaves the key's access empty as well.
        if (!key.access.empty())
            Dictionary_AddStringN(entry, "access", key.access.data(), key.access.size(), nullptr);
        Dictionary *values = nullptr;
        Dictionary_AddList(entry, "values", &values, nullptr);
        for (const Value &value : key.values)
            WriteValue(values, value);
    }
    Json json;
    Json_Init(&json, root, false);
    std::ostringstream out;
    Json_WriteToOutputStream(out, &json);
    Dictionary_Release(&root);
    // An empty result stands for failure, and ChangeDocument refuses to put it in place of the
    // document.
    return out.good() ? out.str() : std::string();
}

// Parses the text of a document; an empty text is an empty registry. False for a text that is not one.
bool ParseDocument(const std::string &text, Document *document) {
    document->keys.clear();
    // The root key exists even in an empty registry, so opening the path "" succeeds before
    // anything has been written.
    document->keys[""] = Key{};
    // LockDocument creates a missing document as an empty file, which has to be readable as a
    // registry without keys.
    if (Str_Trim(text).empty())
        return true;
    Dictionary *root = Dictionary_Create();
    Json json;
    Json_Init(&json, root, false);
    const bool ok = Json_ParseText(&json, text) && json.error == 0 && ReadDocument(root, document);
    Dictionary_Release(&root);
    return ok;
}

// ---------------------------------------------------------------------------------------------------------------
// Hives

std::string StoreRoot() {
    // Read from the environment at each call; an empty result means that the standard folders are
    // used. Slashes at the end are removed because callers add their own, so "/srv/reg//" becomes
    // "/srv/reg"; a lone "/" is kept.
    std::string root = Platform_GetEnvironmentVariable(kRootVariable);
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

Hive UserHive(uid_t uid, gid_t gid, const std::string &home) {
    Hive hive;
    const std::string store = StoreRoot();
    hive.uid = uid;
    hive.gid = gid;
    // Compared with the effective user, since that is the identity whose file access applies when
    // nothing is switched.
    hive.switchIdentity = uid != geteuid();
    if (!store.empty()) {
        // With the store root "/srv/reg" and user 1000 the document is
        // /srv/reg/users/1000/user.json.
        hive.sharedFolder = store + "/users/";
        hive.folder = hive.sharedFolder + std::to_string(uid) + "/";
        // Under the store root the users folder is made before the switch to the other user, who
        // has no right to add a folder there. The user's own folder is therefore made ahead of the
        // switch too, by PrepareOwnedFolder.
        if (hive.switchIdentity)
            hive.ownedFolder = hive.folder;
    } else if (!hive.switchIdentity) {
        // The subfolder is appended without a separator, so the directory has to end in '/'.
        hive.folder = Platform_GetDirectory(DirectoryType_UserAppDataRoaming) + kUserSubfolder;
    } else {
        // Another user's own configuration folder; that user's XDG_CONFIG_HOME is not known here.
        hive.folder = home + "/.config/" + kUserSubfolder;
    }
    hive.document = hive.folder + "user.json";
    return hive;
}

Hive CurrentUserHive() {
    // The home folder may be empty here because the identity is the process's own, and UserHive
    // uses home just for another user.
    return UserHive(geteuid(), getegid(), std::string());
}

// Turns a view and a root into a hive, or gives false for values outside the known ones and for a
// document path that is not absolute. The view does not affect user hives: all views share one
// user.json.
bool LocateHive(int32_t view, int32_t root, Hive *hive) {
    if (view < RegistryView_Default || view > RegistryView_64)
        return false;
    const char *name = nullptr;
    switch (root) {
    case RegistryRoot_Unknown:
    case RegistryRoot_User:
        *hive = CurrentUserHive();
        return File_IsAbsolute(hive->document); // no home folder to put it in
    case RegistryRoot_DesktopUser: {
        // Held while the hive is built, so that the account's fields are read together and not
        // halfway through a change.
        std::lock_guard<std::mutex> lock(g_desktopLock);
        *hive = g_desktopUser.found ? UserHive(g_desktopUser.uid, g_desktopUser.gid, g_desktopUser.home)
                                    : CurrentUserHive();
        return File_IsAbsolute(hive->document);
    }
    case RegistryRoot_Machine:
        name = "machine";
        break;
    case RegistryRoot_Root:
        name = "root";
        break;
    case RegistryRoot_Config:
        name = "config";
        view = RegistryView_Default; // the configuration root has no 32-bit view of its own
        break;
    default:
        return false;
    }
    const std::string store = StoreRoot();
    hive->folder = store.empty() ? std::string(kMachineFolder) : store + "/machine/";
    // The 32-bit view has a document of its own, while the default and 64-bit views share one:
    // "machine" gives machine.32.json or machine.json.
    hive->document = hive->folder + name + (view == RegistryView_32 ? ".32.json" : ".json");
    hive->documentMode = 0644;
    hive->folderMode = 0755;
    hive->uid = 0;
    hive->gid = 0;
    hive->switchIdentity = false;
    return File_IsAbsolute(hive->document);
}

// Runs file-system calls of this thread with the hive owner's identity while it lives.
class IdentityScope {
public:
    // The file-system ids belong to the calling thread, so the object must be created and
    // destroyed on the same thread, and other threads keep their identity. When the file-system
    // user changes from root to another, the kernel also takes away root's right to pass over file
    // permissions, so access is checked as for that user.
    explicit IdentityScope(const Hive &hive) : switched_(hive.switchIdentity) {
        if (switched_) {
            setfsgid(hive.gid);
            setfsuid(hive.uid);
        }
    }
    ~IdentityScope() {
        if (switched_) {
            // The file-system ids normally follow the effective ids, which the constructor leaves
            // alone, so these are the values to go back to.
            setfsuid(geteuid());
            setfsgid(getegid());
        }
    }
    // A copy would restore the identity when it is destroyed, while the original still counts on
    // the switch.
    IdentityScope(const IdentityScope &) = delete;
    IdentityScope &operator=(const IdentityScope &) = delete;

private:
    bool switched_;
};

// Makes the missing folders of the path with the mode (the umask does not narrow it); 0 or the error.
uint32_t MakeFolders(const std::string &folder, mode_t mode) {
    // Each '/' after the first character ends one folder to make: "/a/b/" gives "/a" and then
    // "/a/b". The path must therefore end in '/', or its last component is not made. An empty path
    // makes nothing and succeeds, which is how a hive without shared folders passes through.
    for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1)) {
        const std::string part = folder.substr(0, at);
        struct stat st {};
        // A folder that already exists keeps its mode and owner.
        if (stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        // EEXIST is no failure here: another process may have made the folder between the stat and
        // this call.
        if (mkdir(part.c_str(), mode) == 0) {
            // The mode given to mkdir is reduced by the umask: with umask 077, 0755 would end as
            // 0700 and lock other users out of a shared folder.
            chmod(part.c_str(), mode);
        } else if (errno != EEXIST) {
            return Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_Path, part.c_str());
        }
    }
    return 0;
}

// The folder of another user's hive under the store root: made by root, then given to that user.
uint32_t PrepareOwnedFolder(const Hive &hive) {
    if (hive.ownedFolder.empty())
        return 0;
    struct stat st {};
    // A folder that is already there is taken as prepared, and its owner is not changed.
    if (stat(hive.ownedFolder.c_str(), &st) == 0)
        return 0;
    if (mkdir(hive.ownedFolder.c_str(), 0700) != 0 && errno != EEXIST)
        return Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_Path, hive.ownedFolder.c_str());
    // Has to happen while the process still acts as root, since changing a folder's owner needs
    // that right.
    if (chown(hive.ownedFolder.c_str(), hive.uid, hive.gid) != 0)
        return Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_Path, hive.ownedFolder.c_str());
    return 0;
}

// The whole content of an open descriptor from its start; 0 or the error.
uint32_t ReadAll(int fd, std::string *text) {
    // Reads at explicit offsets in blocks of up to 64 KiB until a read gives 0 bytes. Short reads
    // are fine because the offset moves on by the count received. On an error the text holds what
    // was read so far.
    text->clear();
    char buffer[65536];
    for (int64_t offset = 0;;) {
        size_t count = 0;
        if (!Platform_ReadFileDescriptorAt(fd, offset, buffer, sizeof buffer, &count))
            return Platform_GetLastError();
        if (count == 0)
            return 0;
        text->append(buffer, count);
        offset += static_cast<int64_t>(count);
    }
}

// Loads the hive's document; a missing document is an empty registry. 0 or the error (13 for a damaged document).
uint32_t LoadDocument(const Hive &hive, Document *document) {
    // Covers the opening as well as the reading, so another user's document is reached with that
    // user's rights. No lock is taken: a descriptor opened before a replacement goes on reading
    // the complete old file.
    IdentityScope identity(hive);
    const int fd = open(hive.document.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // ENOTDIR means that some part of the path is not a folder, so the document cannot exist
        // either; both cases count as an empty registry.
        if (errno == ENOENT || errno == ENOTDIR) {
            ParseDocument(std::string(), document);
            return 0;
        }
        return Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_Path, hive.document.c_str());
    }
    std::string text;
    int handle = fd;
    const uint32_t code = ReadAll(fd, &text);
    Platform_CloseFileDescriptor(&handle);
    if (code != 0)
        return code;
    if (!ParseDocument(text, document)) {
        LOG_WARNING("Registry document '%s' cannot be read", hive.document.c_str());
        // Set after logging, so that this is the error the caller finds.
        Platform_SetLastError(PlatformError_InvalidData);
        return PlatformError_InvalidData;
    }
    return 0;
}

// Opens and locks the document that stands at its path now (a writer before us may have replaced it); -1 (last
// error set) when it cannot be opened.
int LockDocument(const Hive &hive) {
    for (int attempt = 0; attempt < kLockAttempts; attempt++) {
        // Creates an empty document if there is none, so that there is a file to lock. The umask
        // may narrow the mode here; ReplaceDocument sets the exact mode on the file that takes its
        // place.
        const int fd = open(hive.document.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, hive.documentMode);
        if (fd < 0) {
            Platform_SetLastErrorFromErrno(errno, PlatformErrnoContext_Path, hive.document.c_str());
            return -1;
        }
        int handle = fd;
        // A signal can interrupt the wait for the lock; that is no failure, and the wait starts
        // again.
        int locked = -1;
        do
            locked = flock(fd, LOCK_EX);
        while (locked != 0 && errno == EINTR);
        struct stat opened {};
        struct stat current {};
        // The lock belongs to the file, not to its path. Suppose two writers open file 10 and the
        // first replaces it with file 11: the second then gets the lock on file 10, but the path
        // leads to 11. Changing the old content would lose the first writer's work, so the second
        // closes its descriptor and opens the path again.
        if (locked == 0 && fstat(fd, &opened) == 0 && stat(hive.document.c_str(), &current) == 0 &&
            opened.st_dev == current.st_dev && opened.st_ino == current.st_ino)
            return fd;
        // Saved before the close, which may change errno.
        const int err = errno;
        Platform_CloseFileDescriptor(&handle);
        // A failed lock ends the search; a document that was replaced or has vanished since it was
        // opened leads to another attempt.
        if (locked != 0) {
            Platform_SetLastErrorFromErrno(err, PlatformErrnoContext_Lock, hive.document.c_str());
            return -1;
        }
    }
    Platform_SetLastError(PlatformError_SharingViolation);
    return -1;
}

// Writes the text as the hive's document by replacing it; 0 or the error.
uint32_t ReplaceDocument(const Hive &hive, const std::string &text) {
    File *file = File_Create();
    File_SetRetries(file, 1);
    bool ok = File_OpenForReplace(file, hive.document.c_str());
    if (ok) {
        int32_t written = 0;
        // The mode is set on the temporary file before the commit, so the new document does not
        // appear at its path with a wrong mode.
        ok = File_Write(file, text.data(), static_cast<uint32_t>(text.size()), &written) &&
             fchmod(File_GetDescriptor(file), hive.documentMode) == 0 && File_CommitReplace(file);
    }
    uint32_t code = 0;
    if (!ok) {
        // The file's own error comes first and the platform's last error second; the fallback
        // below makes sure that a failure is not reported as 0.
        code = File_GetError(file) != 0 ? static_cast<uint32_t>(File_GetError(file)) : Platform_GetLastError();
        if (code == 0)
            code = PlatformError_AccessDenied;
        File_Close(file);
    }
    File_Release(&file);
    return code;
}

// Changes the hive's document under its lock. The change gives 0 (and sets *changed when the document is to be
// written) or an error that abandons it. 0 or the error, which is also the last error.
uint32_t ChangeDocument(const Hive &hive, const std::function<uint32_t(Document &, bool *)> &change) {
    // The order matters: the shared folders and the user's own folder are made with the process's
    // identity, and what follows the IdentityScope runs with the hive owner's. The change is
    // called with the lock held and must not call ChangeDocument on the same hive, because flock
    // treats a second opening of the file as a rival and would wait forever.
    if (uint32_t code = MakeFolders(hive.sharedFolder, 0755))
        return code;
    if (uint32_t code = PrepareOwnedFolder(hive))
        return code;
    IdentityScope identity(hive);
    if (uint32_t code = MakeFolders(hive.folder, hive.folderMode))
        return code;
    int fd = LockDocument(hive);
    if (fd < 0)
        return Platform_GetLastError();
    std::string text;
    Document document;
    // Read after the lock is held, so the change starts from what the last writer left and not
    // from an earlier load.
    uint32_t code = ReadAll(fd, &text);
    if (code == 0 && !ParseDocument(text, &document)) {
        LOG_WARNING("Registry document '%s' cannot be read; it is left as it is", hive.document.c_str());
        code = PlatformError_InvalidData;
    }
    bool changed = false;
    if (code == 0)
        code = change(document, &changed);
    // A change that altered nothing leaves the file untouched, which spares a rewrite when a key
    // already exists, for example.
    if (code == 0 && changed) {
        const std::string written = WriteDocument(document);
        code = written.empty() ? PlatformError_InvalidData : ReplaceDocument(hive, written);
    }
    Platform_CloseFileDescriptor(&fd); // releases the lock, after the new document is in place
    // Set last, after logging and closing, and set to 0 on success too. Callers such as
    // Registry_DeleteValueOfKey depend on this and set no error themselves.
    Platform_SetLastError(code);
    return code;
}

// ---------------------------------------------------------------------------------------------------------------
// Keys

// The account of a user id; a user who is this process's own identity is found as no other user.
std::optional<DesktopUser> LookUpUser(uint32_t uid) {
    struct passwd entry {};
    struct passwd *found = nullptr;
    char buffer[4096];
    if (getpwuid_r(static_cast<uid_t>(uid), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return std::nullopt;
    DesktopUser user;
    // A result with found false still names a valid account. With SUDO_UID=0 in a process of root,
    // Registry_FindDesktopUser gives "0", yet the desktop root leads to the current user's hive.
    user.found = found->pw_uid != geteuid();
    user.uid = found->pw_uid;
    user.gid = found->pw_gid;
    // The entry's texts lie in the local buffer, so they are copied into the result before it goes
    // out of scope.
    user.home = found->pw_dir != nullptr ? found->pw_dir : "";
    return user;
}

// Hands the key back so that a caller can check and use it in one expression; the other callers
// just want the check.
RegistryKey *Checked(RegistryKey *key) {
    CHECK_POINTER(key);
    CHECK_TAG(key, REGISTRY_CLASS_ID, key->tag);
    return key;
}

RegistryKey *NewKey(const Hive &hive, int32_t view, int32_t root, const char *path, std::vector<std::string> parts,
                    uint32_t access, uint32_t nameBound) {
    // The record is built inside a block from MEMORY_ALLOC, so it must not be freed with delete:
    // Registry_CloseKey calls the destructor and then MEMORY_FREE.
    void *block = MEMORY_ALLOC(sizeof(RegistryKey), MEMORY_ZERO);
    return new (block) RegistryKey{REGISTRY_CLASS_ID, hive, view, root, path, nameBound, access, std::move(parts)};
}

// The key's own path followed by the components of a further path.
std::vector<std::string> SubkeyParts(const RegistryKey *key, const char *name, bool *valid) {
    // An empty name gives the key's own path. When *valid is false the returned parts are
    // incomplete.
    std::vector<std::string> parts = key->parts;
    *valid = SplitKeyPath(name, &parts);
    return parts;
}

// Reads the key's entry (false, last error set, when the document cannot be read or the key is gone).
bool WithKey(RegistryKey *key, const std::function<void(Key &, Document &)> &use) {
    // The entry and the document live until this function returns, so the callback must copy out
    // what it wants to keep. Changes made to them are not written; that takes ChangeKey.
    Document document;
    if (LoadDocument(key->hive, &document) != 0)
        return false;
    Key *entry = document.Find(key->parts);
    if (entry == nullptr) {
        Platform_SetLastError(PlatformError_KeyDeleted);
        return false;
    }
    use(*entry, document);
    return true;
}

// Changes the key's entry under the document's lock; the change gives 0 or an error. 0 or the error.
uint32_t ChangeKey(RegistryKey *key, const std::function<uint32_t(Key &, bool *)> &change) {
    // Tested before anything else, so a key opened without the right to set values makes no folder
    // and takes no lock.
    if ((key->access & REGISTRY_KEY_SET_VALUE) == 0) {
        Platform_SetLastError(PlatformError_AccessDenied);
        return PlatformError_AccessDenied;
    }
    return ChangeDocument(key->hive, [&](Document &document, bool *changed) -> uint32_t {
        Key *entry = document.Find(key->parts);
        // The key may have been deleted since it was opened. It is not made again here, so a write
        // through an old key cannot bring it back.
        return entry == nullptr ? PlatformError_KeyDeleted : change(*entry, changed);
    });
}

// The value's bytes as the registry's layout has them: texts NUL-terminated (a multi-string's list ends with one
// more NUL), everything else as stored.
std::vector<uint8_t> ValueBytes(const Value &value) {
    std::vector<uint8_t> bytes(value.data.begin(), value.data.end());
    if (IsStringType(value.type)) {
        // A string "ab" gives 61 62 00. A multi-string of "a" and "b" gives 61 00 62 00 00, and an
        // empty one a single 00.
        bytes.push_back(0);
        if (value.type == RegistryType_MultiString && !value.data.empty())
            bytes.push_back(0);
    }
    return bytes;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Module

std::string Registry_FindDesktopUser() {
    // PKEXEC_UID is asked first. A variable that is set but does not name a user ends the search
    // with an empty result; the next one is not tried in its place.
    for (const char *variable : {"PKEXEC_UID", "SUDO_UID"}) {
        const std::string text = Platform_GetEnvironmentVariable(variable);
        if (text.empty())
            continue;
        uint32_t uid = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
        // The number must take up the whole text, so "1000x" is refused. UINT32_MAX is refused
        // because, as a user id, it is the -1 that calls such as chown take for "leave unchanged".
        if (ec != std::errc() || end != text.data() + text.size() || uid == UINT32_MAX || !LookUpUser(uid)) {
            LOG_DEBUG("%s does not name a user (%s)", variable, text.c_str());
            return std::string();
        }
        return std::to_string(uid);
    }
    LOG_DEBUG("No desktop user: neither PKEXEC_UID nor SUDO_UID is set");
    return std::string();
}

bool Registry_Initialize() {
    DesktopUser user;
    // A process that is not elevated ignores both variables, and its desktop root is the current
    // user's hive.
    if (Platform_IsProcessElevated()) {
        const std::string text = Registry_FindDesktopUser();
        uint32_t uid = 0;
        std::from_chars(text.data(), text.data() + text.size(), uid);
        // The text is either empty or a number that was already checked, so the parse above needs
        // no check of its own. Without the test for an empty text, uid would still be 0 and name
        // root.
        const std::optional<DesktopUser> found = text.empty() ? std::nullopt : LookUpUser(uid);
        if (found)
            user = *found;
        else
            LOG_DEBUG("Unable to open desktop user key, defaulting to current user");
    }
    std::lock_guard<std::mutex> lock(g_desktopLock);
    g_desktopUser = user;
    return true;
}

bool Registry_Uninitialize() {
    std::lock_guard<std::mutex> lock(g_desktopLock);
    // From here on the desktop root leads to the current user's hive, as it does before
    // Registry_Initialize.
    g_desktopUser = DesktopUser{};
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Keys by code

RegistryKey *Registry_OpenKeyEx(int32_t view, int32_t root, const char *path, uint32_t access) {
    CHECK_POINTER(path);
    Hive hive;
    std::vector<std::string> parts;
    if (!LocateHive(view, root, &hive)) {
        Platform_SetLastError(PlatformError_NotSupported);
        return nullptr;
    }
    if (!SplitKeyPath(path, &parts)) {
        Platform_SetLastError(PlatformError_InvalidParameter);
        return nullptr;
    }
    Document document;
    // LoadDocument has already set the last error.
    if (LoadDocument(hive, &document) != 0)
        return nullptr;
    if (document.Find(parts) == nullptr) {
        Platform_SetLastError(PlatformError_FileNotFound);
        return nullptr;
    }
    // The longest name among the direct subkeys, in characters, as it stands now; subkeys added
    // later do not raise it.
    uint32_t bound = 0;
    for (const std::string &name : document.Subkeys(parts))
        bound = std::max(bound, static_cast<uint32_t>(StrW_CountUtf8Chars(name)));
    return NewKey(hive, view, root, path, std::move(parts), access | Registry_GetViewFlags(view), bound);
}

RegistryKey *Registry_CreateKeyPath(int32_t view, int32_t root, const char *path) {
    CHECK_POINTER(path);
    // Removes one leading separator from the path that the key will remember. SplitKeyPath skips
    // empty components anyway, so the key that is found is the same.
    if (path[0] == '\\')
        path++;
    // A key that already exists is opened without taking the lock. When this fails for any reason
    // the creation below is tried, and its status is the one reported.
    if (RegistryKey *key = Registry_OpenKeyWritable(view, root, path))
        return key;
    Hive hive;
    std::vector<std::string> parts;
    uint32_t status = PlatformError_NotSupported;
    if (LocateHive(view, root, &hive)) {
        status = PlatformError_InvalidParameter;
        if (SplitKeyPath(path, &parts)) {
            // Another process may have created the key since the attempt above, so the question is
            // asked again under the lock and the document is written just when the key is still
            // missing.
            status = ChangeDocument(hive, [&](Document &document, bool *changed) -> uint32_t {
                *changed = document.Find(parts) == nullptr;
                document.Ensure(parts);
                return 0;
            });
        }
    }
    if (status != 0) {
        LOG_DEBUG("Failed to create registry key (%d:%d) [%s] (0x%08lX)", view, root, path, status);
        Platform_SetLastError(status);
        return nullptr;
    }
    return NewKey(hive, view, root, path, std::move(parts), REGISTRY_KEY_ALL_ACCESS | Registry_GetViewFlags(view),
                  kCreatedNameBound);
}

bool Registry_CloseKey(RegistryKey **key) {
    CHECK_POINTER(key);
    RegistryKey *record = Checked(*key);
    // The tag is cleared before the memory is given back and the caller's pointer is set to null,
    // so a second close through the same variable meets the pointer check instead of freed memory.
    record->tag = 0;
    record->~RegistryKey();
    MEMORY_FREE(record);
    *key = nullptr;
    return true;
}

bool Registry_DeleteKeyTree(RegistryKey *key, const char *name) {
    Checked(key);
    CHECK_POINTER(name);
    // Put together for the log message; the deletion itself works with the components from
    // SubkeyParts.
    std::string full = key->path;
    if (!full.empty() && name[0] != '\0')
        full += '\\';
    full += name;
    bool valid = false;
    // An empty name means the key itself. For a key opened at the root of a hive EraseTree refuses
    // that with PlatformError_AccessDenied.
    const std::vector<std::string> parts = SubkeyParts(key, name, &valid);
    const uint32_t status =
        !valid ? PlatformError_InvalidParameter : ChangeDocument(key->hive, [&](Document &document, bool *changed) {
            const uint32_t code = document.EraseTree(parts);
            *changed = code == 0;
            return code;
        });
    if (status != 0) {
        LOG_DEBUG("Unable to delete registry key '%s' (0x%.8X)", full.c_str(), status);
        Platform_SetLastError(status);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------------------------
// Values

std::optional<std::vector<uint8_t>> Registry_QueryValue(RegistryKey *key, uint32_t type, const char *name) {
    Checked(key);
    CHECK_POINTER(name);
    // Texts are read with Registry_QueryString; asking for a string type here gives nothing, even
    // if the value exists.
    if (IsStringType(type))
        return std::nullopt;
    std::optional<std::vector<uint8_t>> result;
    // The result of WithKey is not needed: an unreadable document, a deleted key, a missing value
    // and a value of another type all leave the result empty.
    WithKey(key, [&](Key &entry, Document &) {
        const Value *value = FindValue(&entry, name);
        if (value != nullptr && value->type == type)
            result = ValueBytes(*value);
    });
    return result;
}

std::optional<std::string> Registry_QueryString(RegistryKey *key, const char *name) {
    Checked(key);
    CHECK_POINTER(name);
    std::optional<std::string> result;
    WithKey(key, [&](Key &entry, Document &) {
        const Value *value = FindValue(&entry, name);
        if (value != nullptr && IsStringType(value->type)) {
            std::string text = value->data;
            // Removes NULs at the end, which a document may hold. The NULs between the texts of a
            // multi-string stay in the result.
            while (!text.empty() && text.back() == '\0')
                text.pop_back();
            result = std::move(text);
        }
    });
    return result;
}

std::string Registry_EnumKey(RegistryKey *key, uint32_t index) {
    Checked(key);
    std::string name;
    WithKey(key, [&](Key &, Document &document) {
        // The names are gathered anew at each call, so an index refers to the keys of that moment:
        // a caller that deletes subkeys while counting upwards would skip some. An index past the
        // end gives an empty name.
        std::vector<std::string> names = document.Subkeys(key->parts);
        if (index < names.size())
            name = std::move(names[index]);
    });
    return name;
}

RegistryValue Registry_EnumValue(RegistryKey *key, uint32_t index) {
    Checked(key);
    RegistryValue result;
    WithKey(key, [&](Key &entry, Document &) {
        // Past the last value, or when the key cannot be read, the result stays as it was
        // constructed.
        if (index < entry.values.size()) {
            const Value &value = entry.values[index];
            result.name = value.name;
            result.data = ValueBytes(value);
            result.type = value.type;
        }
    });
    return result;
}

bool Registry_SetValue(RegistryKey *key, uint32_t type, const char *name, std::string_view data) {
    Checked(key);
    CHECK_POINTER(name);
    Value value;
    value.name = ValidUtf8(name);
    value.type = type;
    if (IsStringType(type)) {
        // Closing NULs are dropped because ValueBytes adds them on reading. A multi-string passed
        // as "a", NUL, "b", NUL, NUL is stored as "a", NUL, "b"; keeping them would make extra
        // empty texts in the document.
        while (!data.empty() && data.back() == '\0')
            data.remove_suffix(1);
        value.data = ValidUtf8(data);
    } else {
        value.data.assign(data);
    }
    // Counted after the conversion to valid UTF-8, as for key names, and checked before the
    // document is locked.
    const size_t nameLength = StrW_CountUtf8Chars(value.name);
    const uint32_t status = nameLength > kMaxValueNameChars
                                ? PlatformError_InvalidParameter
                                : ChangeKey(key, [&](Key &entry, bool *changed) -> uint32_t {
                                      // An existing value keeps its position and the case of its
                                      // stored name; just the type and the data are replaced.
                                      if (Value *existing = FindValue(&entry, value.name)) {
                                          existing->type = value.type;
                                          existing->data = value.data;
                                      } else {
                                          entry.values.push_back(value);
                                      }
                                      *changed = true;
                                      return 0;
                                  });
    if (status != 0) {
        LOG_DEBUG("Unable to set registry value '%s' (%d)", name, type);
        Platform_SetLastError(status);
        return false;
    }
    // Raised after the write has succeeded, so a failed call leaves the key as it was.
    key->nameBound = std::max(key->nameBound, static_cast<uint32_t>(nameLength));
    return true;
}

bool Registry_DeleteValueOfKey(RegistryKey *key, const char *name) {
    Checked(key);
    CHECK_POINTER(name);
    return ChangeKey(key, [&](Key &entry, bool *changed) -> uint32_t {
               const Value *value = FindValue(&entry, name);
               if (value == nullptr)
                   return PlatformError_FileNotFound;
               // The distance from the start of the vector turns the pointer from FindValue into a
               // position to erase. The values behind it move up by one, which shifts their index
               // in Registry_EnumValue.
               entry.values.erase(entry.values.begin() + (value - entry.values.data()));
               *changed = true;
               return 0;
           }) == 0;
}

bool Registry_SetKeyGroupAccess(RegistryKey *key, const char *group) {
    Checked(key);
    CHECK_POINTER(group);
    PlatformSecurity *security = PlatformSecurity_Create(group);
    const PlatformSecurityDescriptor *descriptor = PlatformSecurity_GetDescriptor(security);
    // Stays -1 when no descriptor could be had for the group, so that this case is reported as a
    // failure without touching the document.
    int32_t status = -1;
    if (descriptor != nullptr) {
        // Goes through ChangeKey, so the key needs the right to set values here too. A group that
        // is already stored causes no write.
        status = static_cast<int32_t>(ChangeKey(key, [&](Key &entry, bool *changed) -> uint32_t {
            *changed = entry.access != descriptor->group;
            entry.access = descriptor->group;
            return 0;
        }));
    }
    // Released after the change, because the change reads the group's name from the descriptor.
    PlatformSecurity_Release(&security);
    if (status != 0) {
        LOG_DEBUG("Failed to change registry security for group '%s' (%d)", group, status);
        return false;
    }
    return true;
}
