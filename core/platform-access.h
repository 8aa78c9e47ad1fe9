// Access rights: whether the current user may read or write a path, and the grant of a well-known group of users
// that files, folders and registry keys are given. One table of groups serves every grant.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t PLATFORM_SECURITY_CLASS_ID = 0x3934b7a7;

// Modes of Platform_CheckFileAccess; other bits are ignored.
constexpr uint32_t PLATFORM_ACCESS_READ = 0x1;
constexpr uint32_t PLATFORM_ACCESS_WRITE = 0x2;

// One row of the group table: a given name matches when it begins (ASCII case ignored) with the prefix.
struct PlatformSecurityDescriptor {
    const char *prefix;
    const char *group; // the group's own name, recorded where a grant is kept as text
    const char *sid;   // the group's well-known identifier, for documents that name groups that way
    // Whether the grant opens files and folders to other users (read and write for the owning group and others);
    // the administrators' grant has nothing to open here, since the administrator passes every permission check.
    bool grants;
};

// The grant of one group: a tagged record made by PlatformSecurity_Create.
struct PlatformSecurity;

// The row of the group table that the name matches ("Every", "Users", "Administrators", "Authenticated" as
// prefixes); null for any other name. A null name is fatal.
const PlatformSecurityDescriptor *PlatformSecurity_FindGroup(const char *name);

// A new record for the group; a name that matches no group still gives a record, whose descriptor is null. A null
// name is fatal.
PlatformSecurity *PlatformSecurity_Create(const char *group);

// The record's descriptor (its row of the group table); null when the name matched no group. A null record or one
// with another tag is fatal.
const PlatformSecurityDescriptor *PlatformSecurity_GetDescriptor(PlatformSecurity *security);

// Destroys the record and clears the caller's pointer; true. A null address, a null record or another tag is fatal.
bool PlatformSecurity_Release(PlatformSecurity **security);

// Whether the current user (its effective identity) may read (mode bit 0) and/or write (bit 1) the path, expanded
// and canonicalised first; mode 0 asks only whether the path can be reached. With walkUp, a path that is not a
// folder (or a link to one) is cut back to its nearest existing folder first, so a missing file is tested through
// the folder that would hold it. False when the path (or every folder above it) is missing or access is refused.
// A folder asked for write is also asked of the system itself (Platform_TryWriteInFolder): the permission bits say
// nothing of a read-only mount, a full disk or a folder of the kernel's that takes no files. A null path is fatal.
bool Platform_CheckFileAccess(const char *path, uint32_t mode, bool walkUp);

// Whether a file can be written into the folder now, by the system's own answer: a file of one byte is made in it
// and removed again. A folder that does not exist yet is answered for the nearest folder above it that exists (the
// one it would be made in). False with the last error set and, when reason is given, the system's words for the
// failure ("Read-only file system", "No space left on device", "Not a directory" for a path through a file).
// A null path is fatal.
bool Platform_TryWriteInFolder(const char *path, std::string *reason = nullptr);
