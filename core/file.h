// Files: the File object (a stream over one open descriptor, with sharing, opening retries and safe replacement)
// and the operations on paths (existence, attributes, modes, times, folders, erase, copy, move, compare, links).
//
// Paths are UTF-8 with '/' or '\' separators and a leading "~" for the home folder; every operation expands and
// canonicalises them first. Operations that change the disk take an attempt count, pause 1000 ms between attempts
// (File_SetSleepFunction replaces the pause) and log each retry and the final failure at DEBUG with "[LE: %d]".
//
// Replacing a document safely: File_OpenForReplace writes to a new temporary file beside the target; File_Commit-
// Replace commits it to the disk and renames it over the target, so a crash, a full disk or a failed write before
// the commit leaves the old file whole. Closing or releasing a File opened for replacement without the commit
// removes the temporary file and keeps the old one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/platform-file.h"
#include "core/stream.h"

// ---------------------------------------------------------------------------------------------------------------
// Waiting between attempts

// The pause between two attempts of an opening or a file-system operation.
typedef void (*FileSleepFunction)(uint32_t milliseconds);

// Replaces the pause of every retry of files and asynchronous files (null restores the system's sleep); the
// previous function.
FileSleepFunction File_SetSleepFunction(FileSleepFunction sleep);
// Pauses for the milliseconds through the function File_SetSleepFunction installed.
void File_Sleep(uint32_t milliseconds);

// ---------------------------------------------------------------------------------------------------------------
// File objects

constexpr uint32_t FILE_CLASS_ID = 0xd2d88d63;

// Bits of the mode of File_Open.
enum FileMode : uint32_t {
    FileMode_Read = 0x01,
    FileMode_Write = 0x02,        // a missing file is created with its missing folders
    FileMode_Text = 0x04,         // no text translation on this system
    FileMode_Truncate = 0x08,     // an existing file is cut to length 0 after opening
    FileMode_Append = 0x10,       // an existing file is positioned at its end; with read and write nothing is created
    FileMode_ShareRead = 0x20,    // read access, and others may read while it is open
    FileMode_ShareWrite = 0x40,   // write access, and others may write while it is open
    FileMode_QuietMissing = 0x80, // a missing file or folder writes no log line
};

// The number of attempts File_Open makes on an existing file, one second apart.
constexpr int32_t FILE_DEFAULT_RETRIES = 20;

struct File;

// A new closed File (one reference, 20 retries).
File *File_Create();

// Drops one reference and clears *file; the last one closes the file (abandoning an uncommitted replacement) and
// frees it. True when that was the last reference. A null address or pointer is fatal.
bool File_Release(File **file);

// Opens the path with the FileMode bits; see the module header for retries. Opening an open File, or a mode without
// read or write access, is fatal. False (error in File_GetError, a log line unless QuietMissing and missing).
bool File_Open(File *file, const char *path, uint32_t mode);

// Opens a new temporary file beside the path for writing (creating missing folders); the target is replaced only by
// File_CommitReplace. The new file takes the permission bits of an existing target. False (error kept, log line).
bool File_OpenForReplace(File *file, const char *path);

// Commits the written data, closes the file and renames it over the target, then commits the folder entry. On any
// failure the temporary file is removed, the target is left as it was and the result is false (error kept).
// Fatal when the File was not opened by File_OpenForReplace.
bool File_CommitReplace(File *file);

// Closes the file; a replacement not committed is abandoned (the temporary file removed). The descriptor is gone
// either way; false (error kept, log line) when the system reported an error on close.
bool File_Close(File *file);

struct ObjectLog;
// Opens the document at the path for reading (others may read) and hands its stream to the reader; false when it
// cannot be opened (an ERROR line "Unable to open file (<path>)" through the log), else the reader's result.
bool File_LoadDocument(const char *path, const ObjectLog *log, const std::function<bool(Stream *)> &reader);
// Saves a document through File_OpenForReplace: the writer writes the whole text into the temporary file, which
// replaces the target only when the writer succeeded and the stream recorded no error; otherwise the old file stays.
// False with an ERROR line ("Unable to open file (<path>)" or "Unable to save file (<path>) [Err: N]") on failure,
// the OS error in *error when given.
bool File_SaveDocument(const char *path, const ObjectLog *log, const std::function<bool(Stream *)> &writer,
                       uint32_t *error = nullptr);

// Sets the number of opening attempts; true.
bool File_SetRetries(File *file, int32_t count);

// Stream operations (the File row of the stream table). Each but tell, size and open-test first clears the error.
// Reads up to n bytes and moves back by what was read; true when at least one byte came.
bool File_Peek(File *file, void *buffer, uint32_t n, int32_t *count);
// Writes n bytes; true only when all were written (0 bytes: true).
bool File_Write(File *file, const void *data, uint32_t n, int32_t *count);
// Reads up to n bytes; true when at least one came (the end gives false with count 0 and error 0).
bool File_Read(File *file, void *buffer, uint32_t n, int32_t *count);
// Moves the position from the beginning (0), the current position (1) or the end (2).
bool File_Seek(File *file, int64_t offset, int origin);
// Commits written data to the disk.
bool File_Flush(File *file);
// The position; 0 and false when it cannot be told.
bool File_Tell(File *file, int64_t *position);
// The live size of the open file.
bool File_GetStreamSize(File *file, int64_t *size);
// Whether a descriptor is open.
bool File_IsOpen(File *file);

// The size recorded when the file was opened (0 for a file the open created); not refreshed by writes.
int64_t File_GetLength(File *file);
// The last failure's system error (0 after a successful operation).
int32_t File_GetError(File *file);
// The last-write time of the open file in seconds since 1970 UTC; false (0, error kept) when it cannot be read or
// is exactly 0.
bool File_GetModifiedTimeOfOpen(File *file, double *seconds);
// The expanded, canonical path of the last open (for a replacement: the target).
std::string File_GetPathOfOpen(File *file);
// The open descriptor, or -1.
int File_GetDescriptor(File *file);
// The embedded stream, for the generic stream calls.
Stream *File_GetStream(File *file);
// Cuts the file at the position; false (error kept, log line) on failure.
bool File_Truncate(File *file);
// Seeks to the offset from the beginning and cuts the file there; false (log line) on failure.
bool File_TruncateAt(File *file, int64_t offset);
// Writes one DEBUG line through the File's logging context ("File.<id>").
void File_Log(File *file, const char *format, ...);

// ---------------------------------------------------------------------------------------------------------------
// Questions about a path

// Whether the path exists as anything (file, folder, link, a broken link included).
bool File_Exists(const char *path);
// The status of the path, following links or not; false when there is none.
bool File_Stat(const char *path, bool follow, FileStatus *status);
// True when the path names a folder (not following a last link).
bool File_IsDirectory(const char *path);
// True when the path names a folder or a link that leads to one.
bool File_IsDirectoryFollowLink(const char *path);
// True when the path (canonicalised, "~" not expanded) is a symbolic link.
bool File_IsLink(const char *path);
// The size (links not followed), -1 when the path has no status.
int64_t File_GetSize(const char *path);
// The FileAttributes; on failure the error goes to *error when given, else "GetAttributes(%s) failed" is logged.
bool File_GetAttributes(const char *path, uint32_t *attributes, uint32_t *error = nullptr);
// The mode bits (links not followed); false with a log line when there are none.
bool File_GetMode(const char *path, uint32_t *mode, uint32_t *error = nullptr);
// The creation time (birth time, else status-change time) of the path itself (a link's own) in seconds since 1970;
// false (0, log line) when the path is missing, the time cannot be read or is exactly 0.
bool File_GetCreationTime(const char *path, double *seconds, uint32_t *error = nullptr);
// The last-write time of the path itself in seconds since 1970 with its fraction; as File_GetCreationTime.
bool File_GetModifiedTime(const char *path, double *seconds, uint32_t *error = nullptr);

// ---------------------------------------------------------------------------------------------------------------
// Changing a path's properties

// Applies FileAttributes (the read-only bit); false with a log line on failure.
bool File_SetAttributes(const char *path, uint32_t attributes, uint32_t *error = nullptr);
// Sets the permission bits of an existing path (a link is left alone: true); false with a log line when missing or
// refused.
bool File_SetMode(const char *path, uint32_t mode, uint32_t *error = nullptr);
// Sets the last-write time of the path itself only (a link's own, never what it leads to), to the nanosecond, so a
// time read back is the same double; false with a log line when the path is missing, the time negative or the
// system refuses.
bool File_SetModifiedTime(const char *path, double seconds, uint32_t *error = nullptr);
// Gives the owner write permission and clears the read-only attribute; true when the path is then writable (a
// folder needs only the first step). False when the path is missing or a step fails.
bool File_MakeWritable(const char *path);
// Grants a named group ("Everyone", "Users", "Administrators", "Authenticated") full access to the path; false for
// any other name or when the system refuses.
bool File_SetSecurityGroup(const char *path, const char *group);

// ---------------------------------------------------------------------------------------------------------------
// Folders

// Creates a folder and its missing parents; true when it exists afterwards. On failure logs the path with the error
// and returns false; *error (optional) receives the system error number (0 on success).
bool File_CreateDirectory(const char *path, uint32_t *error = nullptr);

// Expands and canonicalises the path, drops its file name when namesFile is set, and creates the folder with its
// parents; true when there is nothing to create or it was made. *error as for File_CreateDirectory.
bool File_CreateDirectories(const char *path, bool namesFile, uint32_t *error = nullptr);

// Gives the folder owner write permission and removes it when empty; false with a log line on failure.
bool File_RemoveDirectory(const char *path, uint32_t *error = nullptr);

// ---------------------------------------------------------------------------------------------------------------
// Erasing, copying, moving, comparing

// Erases one file or link; a missing path is true (error 0), a folder is refused (false, error 5, with a line).
// Attempts of 0 or 1 mean one attempt.
bool File_Erase(const char *path, int32_t attempts, uint32_t *error = nullptr);

// Erases a folder with everything in it, retrying the whole walk; a missing path is true.
bool File_ErasePath(const char *path, int32_t attempts, uint32_t *error = nullptr);

// Copies a file (creating the target's folders), keeping its permission bits and last-write time; attempts below 1
// are fatal. An existing target is replaced only when the copy completed (see Platform_CopyFile). Progress
// optional; false cancels, and a cancelled copy is not retried.
bool File_CopyWithProgress(const char *source, const char *target, bool failIfExists, int32_t attempts, uint32_t *error,
                           void *user, FileProgressFunction progress);

// Moves a file (across file systems too, creating the target's folders); with overwrite an existing target is
// replaced by the move in one step (a failed move leaves it), without it an existing target makes every attempt
// fail. Attempts below 1 fail at once. Progress optional; false cancels, and a cancelled move is not retried.
bool File_MoveWithProgress(const char *source, const char *target, bool overwrite, int32_t attempts, uint32_t *error,
                           void *user, FileProgressFunction progress);

// File_MoveWithProgress with overwrite and no progress.
bool File_Move(const char *source, const char *target, int32_t attempts, uint32_t *error = nullptr);

// Moves a folder with its tree in one go (across file systems too), without retries; false with a log line.
bool File_MoveDirectory(const char *source, const char *target);

// True when both files hold the same bytes. Progress (optional) gets the bytes compared so far and the size after
// each chunk; false stops, and the result is then whether all compared so far was equal.
bool File_Compare(const char *source, const char *target, uint32_t *error, void *user, FileProgressFunction progress);

// ---------------------------------------------------------------------------------------------------------------
// Symbolic links

// Creates a link at the expanded link path holding the target as given; false (ERROR line) on failure.
bool File_CreateSymlink(const char *link, const char *target, bool targetIsFolder);
// The target text stored in a link; empty when there is none.
std::string File_GetSymlinkTarget(const char *link);
// The path with its links followed (relative targets against the link's folder), at most 25 steps; empty when a
// link is broken-empty or the chain is longer.
std::string File_ResolveLinks(const char *path);

// ---------------------------------------------------------------------------------------------------------------
// Script operations of the file-system script object: each reads like its method and gives the method's result.

bool FileSystem_FileExists(const char *path);
bool FileSystem_DirectoryExists(const char *path);
bool FileSystem_DirectoryIsEmpty(const char *path, bool ignoreMetadata);
// The size, -1 when missing.
int64_t FileSystem_FileGetSize(const char *path);
// Seconds since 1970, 0 on failure.
double FileSystem_GetCreationTime(const char *path);
double FileSystem_GetModifiedTime(const char *path);
// Free bytes of the volume, -1 on failure.
int64_t FileSystem_GetFreeDiskSpace(const char *path);
// The error code, 0 on success.
uint32_t FileSystem_DirectoryCreate(const char *path);
uint32_t FileSystem_DirectoryErase(const char *path);
uint32_t FileSystem_FileErase(const char *path);
bool FileSystem_FileCopy(const char *sourceFilename, const char *targetFilename, bool failIfExists);
bool FileSystem_FileRename(const char *sourceFilename, const char *targetFilename);
bool FileSystem_SetGroup(const char *path, const char *type);
std::string FileSystem_PathResolve(const char *path);
std::string FileSystem_PathFixSlash(const char *path, bool trailingSlash);
bool FileSystem_PathCompare(const char *path, const char *comparePath, bool ignoreCase);
std::string FileSystem_PathParseDirectory(const char *path);
std::string FileSystem_PathParseName(const char *path, bool removeExtension);
std::string FileSystem_PathParseExtension(const char *path, bool includeDot);
std::string FileSystem_PathConvertToUrl(const char *path);
std::string FileSystem_PathConvertFromUrl(const char *url);
