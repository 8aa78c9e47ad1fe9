// Asynchronous files: a reference-counted file whose reads and writes run at explicit offsets on the I/O worker and
// report through a callback per operation, plus the few synchronous operations their owners need on the open file.
#pragma once

#include <cstdint>

#include "core/meter.h"

// An asynchronous file (opaque, reference counted).
struct AsyncFile;

// Open flags (bits of AsyncFile_Open).
constexpr uint32_t ASYNCFILE_READ = 0x01;           // read access
constexpr uint32_t ASYNCFILE_WRITE = 0x02;          // write access
constexpr uint32_t ASYNCFILE_TRUNCATE = 0x08;       // cut an existing file to 0 bytes after opening it
constexpr uint32_t ASYNCFILE_APPEND = 0x10;         // read-write: open only an existing file, positioned at its end
constexpr uint32_t ASYNCFILE_SHARE_READ = 0x20;     // others may read the file meanwhile
constexpr uint32_t ASYNCFILE_SHARE_WRITE = 0x40;    // others may write the file meanwhile
constexpr uint32_t ASYNCFILE_QUIET_MISSING = 0x80;  // a failed open because the file or folder is missing logs nothing
constexpr uint32_t ASYNCFILE_WRITE_THROUGH = 0x100; // a write completes only once its data is on the disk
constexpr uint32_t ASYNCFILE_WRITE_BEHIND = 0x200;  // each write starts its data's way to the disk without waiting,
                                                    // and every sync step of writes is synced in the background

// Called on an I/O worker loop when an operation finished: (file, user, offset, buffer, bytes transferred, system
// error). Error 0 with 0 bytes after a read means the end of the file. The result is ignored.
typedef bool (*AsyncFileCallback)(AsyncFile *file, void *user, int64_t offset, void *buffer, int32_t transferred,
                                  int32_t error);

// Module start and stop: start and stop the I/O worker; true.
bool AsyncFile_Initialize();
bool AsyncFile_Shutdown();

// A new closed file with one reference: retries 20, no path, counters 0.
AsyncFile *AsyncFile_Create();
// The file after one more reference.
AsyncFile *AsyncFile_AddRef(AsyncFile *file);
// Drops a reference and clears the variable; the last one closes the file and frees it. Every operation in flight
// holds its own reference, so the file lives until its last callback has returned. True when it was the last.
bool AsyncFile_Release(AsyncFile **file);

// Opens the path (expanded, canonical) with the flags; an existing file that cannot be opened is tried again up to
// the retry count, 100 ms apart; write access creates a missing file and its folders. False with the last error
// (AsyncFile_GetLastError) and a DEBUG line on failure. Opening an open file is fatal.
bool AsyncFile_Open(AsyncFile *file, const char *path, uint32_t flags);
// Closes the file if open; operations that have not reached the disk yet complete with error 995. True.
bool AsyncFile_Close(AsyncFile *file);

// Reads up to length bytes at the offset into the caller's buffer, which must stay valid until the callback; true
// (the outcome reaches the callback), false without a callback for a negative length or a range ending past the
// largest file position. Fatal when the file is not open.
bool AsyncFile_Read(AsyncFile *file, int64_t offset, void *buffer, int32_t length, void *user,
                    AsyncFileCallback callback);
// Writes length bytes at the offset from the caller's buffer, which must stay valid until the callback; true, or
// false as AsyncFile_Read refuses a range. Fatal when the file is not open.
bool AsyncFile_Write(AsyncFile *file, int64_t offset, const void *buffer, int32_t length, void *user,
                     AsyncFileCallback callback);

// The file's size: while writes are in flight the larger of the highest issued write end and the size last known,
// without asking the system; otherwise the system's answer (false with the last error when it fails).
bool AsyncFile_GetSize(AsyncFile *file, int64_t *size);
// Sets the end of the file; false with the last error. Cutting below an issued write's end while operations are in
// flight is fatal (except in the callback of the last outstanding operation).
bool AsyncFile_SetSize(AsyncFile *file, int64_t size);
// Moves the file position (origin 0 start, 1 current, 2 end; others count as 0); false with the last error. Fatal
// while operations are in flight.
bool AsyncFile_Seek(AsyncFile *file, int64_t distance, int32_t origin);
// The file's FileAttributes (core/platform-file.h); false with the last error.
bool AsyncFile_GetAttributes(AsyncFile *file, uint32_t *attributes);
// Sets the read-only attribute as the bits ask; false with the last error. Fatal while operations are in flight.
bool AsyncFile_SetAttributes(AsyncFile *file, uint32_t attributes);
// The last-write time in seconds since 1970 UTC; false with the last error (13 for a time of 0). Fatal while writes
// are in flight.
bool AsyncFile_GetModifiedTime(AsyncFile *file, double *seconds);
// Sets the last-write time; false with the last error (13 for a negative time). Fatal while writes are in flight.
bool AsyncFile_SetModifiedTime(AsyncFile *file, double seconds);
// Renames the open file, replacing an existing target; the new path becomes the file's path. False with the last
// error. Fatal while operations are in flight.
bool AsyncFile_Rename(AsyncFile *file, const char *newPath);

// Commits the file's written data to the disk (for a rename that must not expose torn data); false with the last
// error.
bool AsyncFile_Flush(AsyncFile *file);

// Write-behind files: the bytes written between two background syncs (64 MiB unless set; 0: none). A background
// sync takes the data written so far to the disk while the writes go on, so that the owner's own sync at the end
// waits for little; it is no commit, the owner still syncs.
void AsyncFile_SetSyncStep(AsyncFile *file, int64_t bytes);
// The system error of the first background sync that failed, 0 when none did; a sync under way ends first. The
// system reports a lost write to one sync only, so an owner that commits the file must also ask here, after its own
// sync. Not from a callback of the file's own operation.
int32_t AsyncFile_GetWriteBackError(AsyncFile *file);

// Sets the number of attempts an open makes on an existing file; true.
bool AsyncFile_SetRetries(AsyncFile *file, int32_t count);
// The path as opened (empty before the first open).
const char *AsyncFile_GetPath(AsyncFile *file);
// The flags of the last open request.
uint32_t AsyncFile_GetOpenFlags(AsyncFile *file);
// The system error of the last operation (0 after success).
int32_t AsyncFile_GetLastError(AsyncFile *file);
// Whether the file is open.
bool AsyncFile_IsOpen(AsyncFile *file);
// Writes issued and not yet finished.
int32_t AsyncFile_GetPendingWrites(AsyncFile *file);
// Whether any write is in flight (the calling callback's own write included).
bool AsyncFile_HasPendingWrites(AsyncFile *file);
// The file's byte meters (completed reads on the read meter, completed writes on the write meter), for linking them
// under the owner's meters with MeterPair_SetParent.
MeterPair *AsyncFile_GetMeters(AsyncFile *file);
