// The skin store (a folder, or the zip image deciphered from a stored envelope and held in memory) and SkinFile, the
// reference-counted stream over one of its files that every reader of skin content opens.
//
// A deflated archive entry can be delivered as it is stored, framed as one gzip member (10-byte header, the raw
// deflate data, CRC-32 and size trailer), for clients that accept gzip. In a folder store a name that leads out of
// the folder, by ".." or by a link, is not found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/stream.h"

constexpr uint32_t SKINFILE_CLASS_ID = 0xe5e0fcce;

// The status of an archive entry that is a folder.
constexpr int32_t SKINFILE_ERROR_FOLDER_ENTRY = -115;

// ---- The store (main thread, before and after all readers) ----

// Loads the store from a folder or a file carrying a stored envelope; false when a store is loaded, the path is
// empty or missing, or the file holds no valid envelope (a plain zip archive among them).
bool SkinFile_LoadStore(const char *path);
// Frees the archive image and clears the store path; a new load is possible afterwards.
void SkinFile_UnloadStore();
// True while a store is loaded.
bool SkinFile_IsLoaded();
// True when the store holds the named file (archive entries compared without regard to case); false without a store
// or for a folder-store name that leaves the folder.
bool SkinFile_Exists(const char *name);

// The names of the files of an archive store (folder entries left out), in archive order; false without a store or
// for a folder store.
bool SkinFile_ListArchiveNames(std::vector<std::string> *names);

// ---- SkinFile (null or another class is fatal in every call) ----

struct SkinFile;

// A closed file with one reference, gzip not allowed.
SkinFile *SkinFile_Construct();
// Drops one reference and clears the variable; the last one closes the file.
void SkinFile_Release(SkinFile **file);
// Lets a deflated archive entry be delivered as gzip; takes effect at the next SkinFile_Open.
void SkinFile_SetGzipAllowed(SkinFile *file, bool allowed);
// Opens the named file of the store; false (logged, the file left closed) when there is no store, the name is not
// found or leaves a folder store, names a folder entry, or cannot be read. Opening an open file is fatal.
bool SkinFile_Open(SkinFile *file, const char *name);
// Delivers up to capacity bytes and sets *count; false once the end has been reached (that call delivers nothing).
bool SkinFile_Read(SkinFile *file, void *buffer, int32_t capacity, int32_t *count);
// Moves the position (origin 0 begin, 1 current, 2 end). An archive entry seeks only from the beginning, by reading
// up to the offset from the current position (true even when the entry ends first); other origins are refused.
bool SkinFile_Seek(SkinFile *file, int64_t offset, int origin);
// Closes the file; true (also when it was closed).
bool SkinFile_Close(SkinFile *file);
// True while open.
bool SkinFile_IsOpen(SkinFile *file);
// The number of bytes the file delivers: the file's length, the gzip member's length with gzip active, else the
// entry's uncompressed size; 0 while closed.
uint64_t SkinFile_GetSize(SkinFile *file);
// The modification time in seconds since 1970; 0 when unknown.
double SkinFile_GetModifiedTime(SkinFile *file);
// True when the open entry is delivered as gzip.
bool SkinFile_IsGzip(SkinFile *file);
// The stream over the file (read, seek, size, is-open, close).
Stream *SkinFile_GetStream(SkinFile *file);
// Archive mode only: the entry's compressed size, plus 18 with gzip active; false in folder mode or when closed.
bool SkinFile_GetGzipSize(SkinFile *file, uint64_t *size);
// Archive mode only: the entry's uncompressed size; false in folder mode or when closed.
bool SkinFile_GetEntrySize(SkinFile *file, uint64_t *size);
