// The registry: keys named by a view, a root and a '\'-separated path, holding typed values; open, create, close,
// read, enumerate, write and delete keys and values, grant a group access to a key, and the same operations by name
// for scripts, tasks and the "registry" macro.
//
// On this system the registry is a store of our own shared by every program of the system: one document per hive
// and view, each change made under a lock on the document and written by replacing it whole, so that readers see
// the old or the new document and concurrent writers lose nothing. Where the documents live:
// - the user hive (roots "user", "unknown", and "desktopuser" for a process that is not elevated): one document
//   for every view, "<config home>/xjq/registry/user.json", private to the user;
// - the machine hive (roots "machine", "root", "config"): "/var/lib/xjq/registry/<root>.json", with a document of
//   its own for the "32" view of "machine" and "root" ("<root>.32.json"); readable by everyone, written by root only;
// - with XJQ_REGISTRY_ROOT (an absolute folder) set in the environment (tests; children follow),
//   "$XJQ_REGISTRY_ROOT/machine/" and "$XJQ_REGISTRY_ROOT/users/<uid>/" instead.
// "desktopuser" in an elevated process (after Registry_Initialize) is the hive of the user who started it (the
// pkexec or sudo caller); what root writes there is written with that user's identity and belongs to that user.
// The roots "performance" and the users root are not supported here: operations on them fail.
//
// Key and value names match without regard to ASCII case and keep the case they were made with. Texts are UTF-8;
// bytes of a text that are not UTF-8 are stored as the Latin-1 characters they would be in a UTF-16 registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The tag of a RegistryKey: the CRC-32 of "Registry".
constexpr uint32_t REGISTRY_CLASS_ID = 0x34de7f5c;

// Roots (Registry_ParseRoot). 7 (the users root) has no name.
enum RegistryRoot : int32_t {
    RegistryRoot_Invalid = -1, // a name outside the table: every operation on it fails
    RegistryRoot_Unknown = 0,  // the current user, as "user"
    RegistryRoot_User = 1,
    RegistryRoot_Performance = 2,
    RegistryRoot_Machine = 3,
    RegistryRoot_Root = 4,
    RegistryRoot_Config = 5,
    RegistryRoot_DesktopUser = 6,
    RegistryRoot_Users = 7,
};

// Views (Registry_ParseView).
enum RegistryView : int32_t {
    RegistryView_Invalid = -1, // a name outside the table: every operation on it fails
    RegistryView_Default = 0,
    RegistryView_32 = 1,
    RegistryView_64 = 2,
};

// Value types.
enum RegistryType : uint32_t {
    RegistryType_None = 0,
    RegistryType_String = 1,
    RegistryType_ExpandString = 2,
    RegistryType_Binary = 3,
    RegistryType_Dword = 4,
    RegistryType_MultiString = 7,
    RegistryType_Qword = 11,
};

// Access rights of an open key, and the view flags added to them.
constexpr uint32_t REGISTRY_KEY_READ = 0x20019;
constexpr uint32_t REGISTRY_KEY_ALL_ACCESS = 0xF003F;
constexpr uint32_t REGISTRY_KEY_SET_VALUE = 0x2;
constexpr uint32_t REGISTRY_KEY_WOW64_64KEY = 0x100;
constexpr uint32_t REGISTRY_KEY_WOW64_32KEY = 0x200;

// An open key: a tagged record owned by its opener until Registry_CloseKey.
struct RegistryKey;

// One value of a key as Registry_EnumValue gives it. The data of the string types is their UTF-8 text with a
// terminating NUL (a multi-string: each string with its NUL, then one more).
struct RegistryValue {
    std::string name;
    std::vector<uint8_t> data;
    uint32_t type = RegistryType_None;
};

// ---------------------------------------------------------------------------------------------------------------
// Names of roots and views

// The root of a name ("unknown", "user", "performance", "machine", "root", "config", "desktopuser"; ASCII case
// ignored); RegistryRoot_Invalid for any other text. A null name is fatal.
int32_t Registry_ParseRoot(const char *name);

// The view of a name ("default", "32", "64"; ASCII case ignored); RegistryView_Invalid for any other text. A null
// name is fatal.
int32_t Registry_ParseView(const char *name);

// The access flags a view adds: 0x200 for the 32-bit view, 0x100 for the 64-bit view, else 0.
uint32_t Registry_GetViewFlags(int32_t view);

// ---------------------------------------------------------------------------------------------------------------
// Module

// In an elevated process, finds the desktop user and makes "desktopuser" that user's hive (else logs "Unable to open
// desktop user key, defaulting to current user"); true.
bool Registry_Initialize();

// Forgets the desktop user ("desktopuser" is the current user again); true.
bool Registry_Uninitialize();

// The user id (decimal text) of the user who started this elevated process: PKEXEC_UID, else SUDO_UID, when it
// names an existing user; empty (with a DEBUG line) when there is none.
std::string Registry_FindDesktopUser();

// ---------------------------------------------------------------------------------------------------------------
// Keys by code

// Opens the existing key at the path below the root with the access (REGISTRY_KEY_SET_VALUE decides whether values
// may be changed through it); null on any failure (nothing logged), including an unsupported view or root.
RegistryKey *Registry_OpenKeyEx(int32_t view, int32_t root, const char *path, uint32_t access);

// Registry_OpenKeyEx with all access; null on failure.
RegistryKey *Registry_OpenKeyWritable(int32_t view, int32_t root, const char *path);

// Registry_OpenKeyEx with read access; null on failure.
RegistryKey *Registry_OpenKeyReadOnly(int32_t view, int32_t root, const char *path);

// Opens the key writable, creating it and its missing parents (one leading '\' skipped); null (DEBUG line "Failed
// to create registry key ...") on failure.
RegistryKey *Registry_CreateKeyPath(int32_t view, int32_t root, const char *path);

// The same as Registry_CreateKeyPath.
RegistryKey *Registry_CreateKey(int32_t view, int32_t root, const char *path);

// Opens the key writable when it exists, else creates it; null (DEBUG line) on failure.
RegistryKey *Registry_OpenOrCreateKey(int32_t view, int32_t root, const char *path);

// Frees the key and clears the caller's pointer; true. A null address or pointer is fatal.
bool Registry_CloseKey(RegistryKey **key);

// Whether the key can be opened for reading.
bool Registry_KeyExistsEx(int32_t view, int32_t root, const char *path);

// Deletes the key's subkey of that name (the key itself for an empty name) with everything below it; false (DEBUG
// line "Unable to delete registry key ...") when it is missing or cannot be deleted. The root key stays.
bool Registry_DeleteKeyTree(RegistryKey *key, const char *name);

// The key path in the store's own form: '/' read as '\', leading, doubled and trailing separators dropped
// ("/a//b\c/" is "a\b\c"). Only key paths take this form: value names are used as they are given.
std::string Registry_FixPath(const char *path);

// Deletes the key at the path ('/' read as '\', doubled separators collapsed) with everything below it; false when
// it is missing or its parent cannot be opened.
bool Registry_DeleteKeyPath(int32_t view, int32_t root, const char *path);

// ---------------------------------------------------------------------------------------------------------------
// Values of an open key (an empty name is the key's default value)

// The bytes of a value of exactly the type; none for the string types, a missing value or another type.
std::optional<std::vector<uint8_t>> Registry_QueryValue(RegistryKey *key, uint32_t type, const char *name);

// The bytes of a binary value; none when missing or of another type.
std::optional<std::vector<uint8_t>> Registry_QueryBinary(RegistryKey *key, const char *name);

// The number of a DWORD value of exactly 4 bytes; false when there is none.
bool Registry_QueryDword(RegistryKey *key, const char *name, uint32_t *value);

// The number of a QWORD value of exactly 8 bytes; false when there is none.
bool Registry_QueryQword(RegistryKey *key, const char *name, uint64_t *value);

// The text of a string, expandable-string or multi-string value (a multi-string's texts separated by NUL), trailing
// NULs dropped; none when missing, of another type or empty.
std::optional<std::string> Registry_QueryString(RegistryKey *key, const char *name);

// The name of subkey number index (from 0, in the order of their names ignoring case); empty when there is none.
std::string Registry_EnumKey(RegistryKey *key, uint32_t index);

// Value number index (from 0, in the order they were made); empty name, no data and type 0 when there is none.
RegistryValue Registry_EnumValue(RegistryKey *key, uint32_t index);

// Sets a value: the string types take the data as text (a multi-string's texts separated by NUL), the others take
// the bytes as they are. False (DEBUG line "Unable to set registry value ...") when the key is read-only, gone, or
// the store cannot be written.
bool Registry_SetValue(RegistryKey *key, uint32_t type, const char *name, std::string_view data);

// Typed forms of Registry_SetValue: a string (type 1), bytes (3), a 4-byte (4) and an 8-byte (11) number.
bool Registry_SetString(RegistryKey *key, const char *name, const char *text);
bool Registry_SetBinary(RegistryKey *key, const char *name, std::span<const uint8_t> bytes);
bool Registry_SetDword(RegistryKey *key, const char *name, int32_t value);
bool Registry_SetQword(RegistryKey *key, const char *name, int64_t value);

// Deletes a value; false when it is missing or cannot be deleted.
bool Registry_DeleteValueOfKey(RegistryKey *key, const char *name);

// Records on the key that the group ("Everyone", "Users", "Administrators", "Authenticated"; see platform-access.h)
// has full access to it. The store's own file permissions are what guards it: a grant on a key of the machine hive
// lets no other user write it, since that document stays writable by root only. False (DEBUG line "Failed to change
// registry security for group ...", -1 for a name outside the table) when the group is not recognised or the key
// cannot be changed.
bool Registry_SetKeyGroupAccess(RegistryKey *key, const char *group);

// ---------------------------------------------------------------------------------------------------------------
// By name: view name, root name and path; an unknown view or root name makes the operation fail

// Whether the key exists.
bool Registry_KeyExists(const char *view, const char *root, const char *path);

// True when the key exists or could be created.
bool Registry_EnsureKey(const char *view, const char *root, const char *path);

// Deletes the key with everything below it; false when it does not exist or cannot be deleted.
bool Registry_DeleteKey(const char *view, const char *root, const char *path);

// Deletes a value; false when the key is missing or cannot be opened writable, or the value cannot be deleted.
bool Registry_DeleteValue(const char *view, const char *root, const char *path, const char *name);

// Whether the key holds a value of that name.
bool Registry_ValueExists(const char *view, const char *root, const char *path, const char *name);

// *value starts as the default; true when the key holds a 4-byte DWORD under the name, which then goes to *value.
bool Registry_ReadDword(const char *view, const char *root, const char *path, const char *name, int32_t defaultValue,
                        int32_t *value);

// The 8-byte QWORD; else the 4-byte DWORD sign-extended; else the default.
int64_t Registry_ReadQword(const char *view, const char *root, const char *path, const char *name,
                           int64_t defaultValue);

// The value as text: a string value as it is, else a QWORD, else a DWORD in signed decimal; the default (null: an
// empty text) when the key or such a value is missing.
std::string Registry_ReadAsText(const char *view, const char *root, const char *path, const char *name,
                                const char *defaultText);

// The Base64 text of a binary value, or of the default bytes when the key or the value is missing.
std::string Registry_ReadBinary(const char *view, const char *root, const char *path, const char *name,
                                const void *defaultBytes, size_t defaultLength);

// Create the key, grant the group access unless it is "default" (ASCII case ignored), and write the value: a string
// (type 1), a DWORD, a QWORD, or the bytes of a Base64 text read leniently. False when a step fails.
bool Registry_WriteString(const char *view, const char *root, const char *path, const char *group, const char *name,
                          const char *text);
bool Registry_WriteDword(const char *view, const char *root, const char *path, const char *group, const char *name,
                         int32_t value);
bool Registry_WriteQword(const char *view, const char *root, const char *path, const char *group, const char *name,
                         int64_t value);
bool Registry_WriteBinary(const char *view, const char *root, const char *path, const char *group, const char *name,
                          const char *base64);

// ---------------------------------------------------------------------------------------------------------------
// Macro

// The "registry" macro: the argument "view,root,key path\value name" (the value name after the last '\', else the
// last '/'; without either the whole rest names a value of the root key) gives Registry_ReadAsText with an empty
// default. Answers (true) every "registry" macro, writing nothing without two commas; false for other names.
bool Registry_MacroProvider(const char *name, char *argument, std::string &value);
