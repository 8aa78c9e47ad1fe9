// Storage back end that lays a build out as plain files under an output folder, as the metafile describes it. Files
// keep a partial extension until completed (then get their size, name, time and attributes); an installed file stays
// whole under its name while its replacement is written beside it, as a copy under the partial name, until the
// completion renames the new file over it; links in the tree are removed before writing; self-update moves replaced
// files into the lock folder; ignored names are never deleted.
//
// How the metafile's Windows notions map onto this system:
// - Attributes: read-only is the owner's write bit; hidden is a name beginning with '.', so it cannot be set; system
//   has no counterpart. Completion compares and sets the read-only bit alone, so an entry with 0x02 or 0x04 is
//   completed once, not again on every run.
// - Modification times are compared at the precision the file system keeps: the metafile's value and the file's are
//   both rounded to 100 ns, so a second run does not complete a finished file again.
// - Link targets compare exactly (the file system is case-sensitive); a target is absolute when it begins with '/'.
// - The lock folder "{moduleDirectory}_lock{pathSlash}" cannot be written when the program lives under /usr or /opt;
//   a lock folder there becomes $XDG_STATE_HOME/<product>/lock/.
// - Every path made from a metafile name stays inside the output folder; a name that leaves it fails with (964, 5).
// - A completion does not wait for the disk: its file takes its final name once every piece is written and its size
//   set, with the data still on its way to the disk, as a plain copy leaves it. The owner makes the build durable
//   with StorageFile_Commit before it records the build as installed or erases the old build's files. A
//   crash before that commit can leave a final name over data that never reached the disk; the next run finds it,
//   since a build that is not recorded as installed is checked piece by piece against its digests before anything
//   is skipped.
#pragma once

#include <string>

#include "base/storage.h"
#include "core/platform-error.h"

struct Dictionary;

constexpr uint32_t STORAGEFILE_CLASS_ID = 0x59fc018b;
constexpr uint32_t STORAGEFILEREQUEST_CLASS_ID = 0x48a10d2b;

// The system error of a path that would leave the output folder (access denied).
constexpr int32_t STORAGEFILE_ERROR_OUTSIDE = PlatformError_AccessDenied;

// The operations table of the "file" kind.
const BackendOps *StorageFile_GetOps();

// Commits everything the storage wrote under its output folder since the last commit (data, sizes, attributes and
// names of the files written, completed, linked or erased, and the folders that hold them, up to the folder above the
// output folder) to the disk. Writes start for the disk as they are made, so little is left to wait for here. True,
// also when nothing was written; false with the OS error for a storage of another kind (87) or a failed write-back,
// which is logged (and tried again by the next commit).
bool StorageFile_Commit(Storage *storage, int32_t *osError);

// Names the installed build (null: none): a read of its pieces sees the installed files under their final names, not
// the new build's files under way beside them, so that a delta's source is the build it was made against. Every other
// read sees the file that the build under way writes. A storage of another kind is left alone.
void StorageFile_SetInstalledBuild(Storage *storage, const MetaFile *metafile);

// The size of the largest installed file that a write could not copy to its partial name for want of room since the
// storage was configured (0: none, or a storage of another kind): room the update needs beside its pieces.
int64_t StorageFile_GetCopyWanted(Storage *storage);

// For tests: called on the releasing thread, outside every lock of the back end, each time a file leaves the table
// of open files, with the path the file had; null for none.
typedef void (*StorageFileForgetHook)(void *user, const char *path);
void StorageFile_SetForgetHookForTesting(StorageFileForgetHook hook, void *user);

// The lock folder for a configured value (macros expanded, canonical, with a trailing separator; empty stays empty),
// moved to the user's state folder when it lies under /usr or /opt.
std::string StorageFile_LockDirectory(const char *configured);

// Removes the path's emptied folders upwards, the output folder included, never above it (compared by prefix, at a
// separator), logging each removed folder with the DEBUG line (one "%s").
void StorageFile_CollapseFolders(const std::string &outputPath, std::string path, const char *logLine);

// Takes the connection's "path" as the output folder ('~' expanded, canonical, with a trailing separator), sets
// STORAGE_CONFIGURE_EMPTY in the result word (when given) if that folder is missing or holds nothing but desktop metadata, and makes it
// the storage's identity. Without "path": the folder is cleared, "Configuration dictionary missing path" is logged
// and the result is false.
bool StorageFile_ConfigureOutputPath(Storage *storage, Dictionary *connection, std::string *outputPath,
                                     uint32_t *result);
