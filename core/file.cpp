// The File object: one open descriptor behind the stream interface, opened with sharing and retried while another
// opener holds the file, and the replace-by-rename write that keeps the old file until the new one is complete.
#include "core/file.h"

#include "core/check.h"
#include "core/core-class.h"
#include "core/file_internal.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/path.h"
#include "core/platform-error.h"
#include "core/platform.h"
#include "core/random.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <limits>
#include <new>

// Keeps one descriptor, the path and status of its last opening, and an error code in the embedded
// stream, which generic stream calls reach through a table of slots leading back to the File
// functions. An opening comes first: File_Open works on the file itself and retries while attempts
// remain, whereas File_OpenForReplace writes to a temporary neighbour that File_CommitReplace
// later renames over the target. Operations report through a bool result, and many also clear the
// stored error on entry, so a caller reads File_GetError before making the next call. Closing or
// destroying the File removes a temporary file that was not committed. The document helpers at the
// end run a whole load or save through these steps with a caller's callback.
struct File {
    // The Class functions are handed the File pointer itself, so the header has to stay the first
    // member.
    Class header;
    Stream stream;
    // A snapshot taken at opening. File_Close leaves it alone, so File_GetLength still answers
    // after the close, until the next opening resets it.
    FileStatus status;
    // Counts attempts in total, not extra ones after the first; File_Open raises a value below 1
    // to 1.
    int32_t retries;
    std::string path; // expanded and canonical; for a replacement the target
    uint32_t mode;
    int fd;                    // -1 when no file is open
    std::string temporaryPath; // the file being written by a replacement, empty otherwise
};

namespace {

constexpr uint32_t kRetryPauseMs = 1000;

void SystemSleep(uint32_t milliseconds) {
    Platform_Sleep(milliseconds);
}

// Atomic because one pause function serves every File, whatever thread it is used on. It never
// holds null: File_SetSleepFunction puts SystemSleep in its place.
std::atomic<FileSleepFunction> g_sleep{SystemSleep};

// Guards the way from an untyped pointer to a File: the class id is compared before the cast, so
// an object of another class is stopped here rather than read with the wrong layout.
File *Checked(void *object) {
    CHECK_POINTER(object);
    CHECK_TAG(object, FILE_CLASS_ID, Class_GetClassId(object));
    return static_cast<File *>(object);
}

void SetError(File *file, uint32_t code) {
    file->stream.error.store(static_cast<int32_t>(code));
}

void ClearError(File *file) {
    file->stream.error.store(0);
}

// Attaches the log context to this File before each line, so callers need no set-up of their own.
// The va_list is consumed here; the caller that started it also ends it.
void LogV(File *file, const char *format, va_list args) {
    ClassLog *log = &file->header.Log;
    ClassLog_Attach(log, file, "File", nullptr);
    ClassLog_Print(log, 0, format, args);
}

void Log(File *file, const char *format, ...) {
    va_list args;
    va_start(args, format);
    LogV(file, format, args);
    va_end(args);
}

// Removes the temporary file of a replacement that will not be committed.
void AbandonReplacement(File *file) {
    if (file->temporaryPath.empty())
        return;
    // Deleting can change the system's last error, so the value is saved and put back. A caller
    // that has just failed can still read its own code afterwards.
    const uint32_t kept = Platform_GetLastError();
    Platform_DeletePath(-1, file->temporaryPath.c_str());
    Platform_SetLastError(kept);
    file->temporaryPath.clear();
}

// Closes the descriptor; false (error kept, log line) when the system reported an error.
bool CloseDescriptor(File *file) {
    // The descriptor goes by address so that the platform call can mark it as closed; the next
    // opening insists on finding -1 there.
    if (Platform_CloseFileDescriptor(&file->fd))
        return true;
    const uint32_t code = Platform_GetLastError();
    SetError(file, code);
    Log(file, "Unable to close [%s] [Err: %d]", file->path.c_str(), code);
    return false;
}

// Always gives false, so callers can return it directly. Only read and write (withSize true)
// record the invalid-handle error; seek, flush and tell just log, so their callers must go by the
// result and not by File_GetError.
bool NoDescriptor(File *file, const char *operation, uint32_t n, bool withSize) {
    if (withSize) {
        Log(file, "No file handle is open - cannot %s [%s] (%d)", operation, file->path.c_str(), n);
        SetError(file, PlatformError_InvalidHandle);
    } else {
        Log(file, "No file handle is open - cannot %s", operation);
    }
    return false;
}

// Shared by peek and read. The failure text must take the path, the requested size and the error
// code in that order. At the end of the file the system call succeeds with 0 bytes, so the result
// is false while the error stays 0, which is how a caller tells the end from a failure.
bool ReadInto(File *file, void *buffer, uint32_t n, int32_t *count, const char *failure) {
    CHECK_POINTER(buffer);
    CHECK_POINTER(count);
    *count = 0;
    ClearError(file);
    if (file->fd < 0)
        return NoDescriptor(file, "read", n, true);
    // The count is reported as int32_t, so one call asks for at most 2147483647 bytes; a request
    // for 3000000000 is cut to that and the caller reads on for the rest.
    const size_t want = std::min<size_t>(n, static_cast<size_t>(std::numeric_limits<int32_t>::max()));
    size_t got = 0;
    if (!Platform_ReadFileDescriptor(file->fd, buffer, want, &got)) {
        const uint32_t code = Platform_GetLastError();
        SetError(file, code);
        Log(file, failure, file->path.c_str(), n, code);
        return false;
    }
    *count = static_cast<int32_t>(got);
    return got > 0;
}

// Installed by File_Create and run when the last reference goes. The descriptor is closed before
// the memory is given back, and the destructor is called by hand because the object was built in a
// raw block; it frees the two strings.
void Destroy(void **object) {
    File *file = Checked(*object);
    if (file->fd >= 0)
        File_Close(file);
    AbandonReplacement(file);
    ClearError(file);
    file->~File();
    MEMORY_FREE(file);
    *object = nullptr;
}

// Stream row: the table's signed counts mapped onto the File's operations.
bool SlotPeek(void *context, void *buffer, int32_t length, int32_t *count) {
    // A negative length becomes 0. Without the clamp, -5 would turn into 4294967291 when cast to
    // unsigned.
    return File_Peek(Checked(context), buffer, static_cast<uint32_t>(std::max(length, 0)), count);
}
bool SlotWrite(void *context, const void *buffer, int32_t length, int32_t *count) {
    return File_Write(Checked(context), buffer, static_cast<uint32_t>(std::max(length, 0)), count);
}
bool SlotRead(void *context, void *buffer, int32_t length, int32_t *count) {
    return File_Read(Checked(context), buffer, static_cast<uint32_t>(std::max(length, 0)), count);
}
bool SlotSeek(void *context, int64_t offset, int whence) {
    return File_Seek(Checked(context), offset, whence);
}
bool SlotFlush(void *context) {
    return File_Flush(Checked(context));
}
bool SlotTell(void *context, int64_t *position) {
    return File_Tell(Checked(context), position);
}
bool SlotGetSize(void *context, int64_t *size) {
    return File_GetStreamSize(Checked(context), size);
}
bool SlotIsOpen(void *context) {
    return File_IsOpen(Checked(context));
}
bool SlotClose(void *context) {
    return File_Close(Checked(context));
}

// The entries are matched by position, so their order must follow the members of StreamOps.
constexpr StreamOps kFileStreamOps = {
    SlotPeek, SlotWrite, SlotRead, SlotSeek, SlotFlush, SlotTell, SlotGetSize, SlotIsOpen, SlotClose,
};

// The runtime sharing of a FileMode: what others may do while the file is open.
uint32_t ShareFlagsOf(uint32_t mode) {
    const bool shareRead = (mode & FileMode_ShareRead) != 0;
    const bool shareWrite = (mode & FileMode_ShareWrite) != 0;
    if (shareRead && shareWrite)
        return FILE_SHARE_DENY_NONE;
    if (shareRead)
        return FILE_SHARE_DENY_WRITE;
    if (shareWrite)
        return FILE_SHARE_DENY_READ;
    return FILE_SHARE_DENY_READ_WRITE;
}

// The runtime open flags of a FileMode; a mode without read or write access is fatal.
uint32_t OpenFlagsOf(uint32_t mode) {
    uint32_t flags = (mode & FileMode_Text) != 0 ? FILE_OPEN_TEXT : FILE_OPEN_BINARY;
    // A share bit also counts as a request for that access, so FileMode_ShareRead alone opens for
    // reading. A mode of 0x21 (read and share read) gives binary, read-only flags.
    const bool read = (mode & (FileMode_Read | FileMode_ShareRead)) != 0;
    const bool write = (mode & (FileMode_Write | FileMode_ShareWrite)) != 0;
    if (read && write) {
        flags |= FILE_OPEN_READ_WRITE;
        // Read and write with append, 0x13, leaves out the create flag, so the open call works
        // only on a file that is already there. Write without read keeps the create flag even with
        // append.
        if ((mode & FileMode_Append) == 0)
            flags |= FILE_OPEN_CREATE;
    } else if (read) {
        flags |= FILE_OPEN_READ_ONLY;
    } else if (write) {
        flags |= FILE_OPEN_WRITE_ONLY | FILE_OPEN_CREATE;
    } else {
        FATAL("Unknown mode [%d]", mode);
    }
    return flags;
}

// Reads the open file's own status (a link's target, not the link).
void ReadStatusOfOpen(File *file) {
    FileStatus status{};
    int64_t size = 0;
    if (Platform_GetFileDescriptorSize(file->fd, &size))
        status.size = size;
    double creation = 0, access = 0, write = 0;
    if (Platform_GetFileTimesPrecise(nullptr, file->fd, &creation, &access, &write)) {
        // The cast drops the fraction, so 1700000000.75 is kept as 1700000000.
        // File_GetModifiedTimeOfOpen asks the system again and keeps it.
        status.creationTime = static_cast<int64_t>(creation);
        status.accessTime = static_cast<int64_t>(access);
        status.modifiedTime = static_cast<int64_t>(write);
    }
    FileStatus byPath{};
    if (Platform_Stat(file->path.c_str(), &byPath))
        status.mode = byPath.mode;
    status.links = 1;
    file->status = status;
}

// Turns 6 random bytes into 12 hex digits, high half first, so the byte 0xa3 becomes "a3".
std::string RandomSuffix() {
    uint8_t random[6];
    Core_FillRandom(random, sizeof(random));
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : random) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

} // namespace

FileSleepFunction File_SetSleepFunction(FileSleepFunction sleep) {
    // The exchange installs the new function and fetches the old one in a single step, so two
    // threads replacing it at once cannot both get the same previous function.
    return g_sleep.exchange(sleep != nullptr ? sleep : SystemSleep);
}

void File_Sleep(uint32_t milliseconds) {
    g_sleep.load()(milliseconds);
}

void File_PauseBeforeRetry() {
    File_Sleep(kRetryPauseMs);
}

File *File_Create() {
    void *block = MEMORY_ALLOC(sizeof(File), MEMORY_ZERO);
    // The block is raw memory, so the strings and the atomic error must be constructed in place.
    // This has to come before Class_Construct, because the File{} initialisation would wipe a
    // header filled in earlier.
    File *file = new (block) File{};
    Class_Construct(file, FILE_CLASS_ID, Destroy);
    Stream_Init(&file->stream, file, &kFileStreamOps);
    file->status = FileStatus{};
    file->retries = FILE_DEFAULT_RETRIES;
    file->mode = 0;
    // Zero is a valid descriptor, so the zeroed memory would look like an open file without this
    // line.
    file->fd = -1;
    return file;
}

bool File_Release(File **file) {
    CHECK_POINTER(file);
    Checked(*file);
    return Class_Release(file) == 0;
}

// A path that does not exist is created at once or given up, without waiting; an existing one that
// cannot be opened is tried again after a pause. With the default 20 attempts there are at most 19
// pauses of 1000 ms, about 19 seconds, during which the calling thread is blocked.
bool File_Open(File *file, const char *path, uint32_t mode) {
    Checked(file);
    CHECK_POINTER(path);
    ClearError(file);
    CHECK_ASSERT(file->fd == -1, "Previous file [%s] must be closed before opening [%s]", file->path.c_str(), path);
    const uint32_t share = ShareFlagsOf(mode);
    const uint32_t flags = OpenFlagsOf(mode);
    file->mode = mode;
    file->path = File_MakeExpandedPath(path);
    File_FixPath(file->path, false);
    file->status = FileStatus{};
    const bool quietMissing = (mode & FileMode_QuietMissing) != 0;
    // Fewer than one attempt would fail without a reason; one attempt is the least.
    const int32_t attempts = std::max(file->retries, 1);

    for (int32_t i = 0; i < attempts; i++) {
        FileStatus status{};
        // Looks at the path itself and not through a link, so a link that leads nowhere counts as
        // existing and goes to the second half of the loop.
        if (!Platform_LStat(file->path.c_str(), &status)) {
            // Only the FileMode_Write bit lets a missing file be created; FileMode_ShareWrite by
            // itself ends here with the missing error.
            if ((mode & FileMode_Write) == 0)
                break;
            // The folders are made on the first pass only. A failure here is not examined, since
            // the open call that follows then fails and supplies the error.
            if (i == 0)
                File_CreateDirectories(path, true, nullptr);
            file->fd = Platform_OpenFileDescriptor(file->path.c_str(), flags, share,
                                                   FILE_PERMISSION_READ | FILE_PERMISSION_WRITE);
            if (file->fd < 0)
                break;
            // The append and truncate steps are skipped on this way out, as a file just created
            // has nothing to move past or cut.
            ReadStatusOfOpen(file);
            return true;
        }
        // This system would open a folder for reading; a File is never a folder.
        FileStatus target{};
        if (Platform_Stat(file->path.c_str(), &target) && (target.mode & FILE_MODE_TYPE_MASK) == FILE_MODE_FOLDER)
            Platform_SetLastError(PlatformError_AccessDenied);
        else
            file->fd = Platform_OpenFileDescriptor(file->path.c_str(), flags, share,
                                                   FILE_PERMISSION_READ | FILE_PERMISSION_WRITE);
        if (file->fd >= 0) {
            ReadStatusOfOpen(file);
            if ((mode & FileMode_Append) != 0)
                File_Seek(file, 0, STREAM_SEEK_END);
            // File_Truncate cuts at the current position, hence the seek to 0 first. This runs
            // after the append step, so with both bits set the file ends up empty and positioned
            // at 0. The size is reset by hand because the status was read before the cut.
            if ((mode & FileMode_Truncate) != 0) {
                File_Seek(file, 0, STREAM_SEEK_SET);
                File_Truncate(file);
                file->status.size = 0;
            }
            return true;
        }
        const uint32_t code = Platform_GetLastError();
        // A file that went missing (or a link that leads nowhere) will not come back by waiting.
        if (i + 1 >= attempts || Platform_IsErrorMissing(code))
            break;
        File_PauseBeforeRetry();
        Log(file, "Retrying open file (%s) (%d) [Err: %d]", file->path.c_str(), i, code);
        // The pause and the log line may change the system's last error, so the code of the failed
        // opening is put back.
        Platform_SetLastError(code);
    }

    const uint32_t code = Platform_GetLastError();
    SetError(file, code);
    // Brings any negative result to exactly -1, the value the check at the start of the next
    // opening compares with.
    file->fd = -1;
    if (quietMissing && Platform_IsErrorMissing(code))
        return false;
    Log(file, "Unable to open file [%s][%.8X](%d : %.8X)", file->path.c_str(), flags, code, code);
    return false;
}

// Settles the real target first, then checks that it may be replaced, and only then creates the
// temporary file. The path member names the target throughout, while the descriptor belongs to the
// temporary file, so log lines and File_GetPathOfOpen speak of the target.
bool File_OpenForReplace(File *file, const char *path) {
    Checked(file);
    CHECK_POINTER(path);
    ClearError(file);
    CHECK_ASSERT(file->fd == -1, "Previous file [%s] must be closed before opening [%s]", file->path.c_str(), path);
    // A link is kept: what it leads to is replaced.
    std::string target = File_ResolveLinks(path);
    if (target.empty())
        target = File_MakeExpandedPath(path);
    else
        File_ExpandPath(target);
    File_FixPath(target, false);
    file->path = target;
    file->mode = FileMode_Read | FileMode_Write;
    file->status = FileStatus{};

    // Stays 0 while nothing stands against the replacement. The checks form one chain, so folders
    // are created only when the target is neither a folder nor read-only.
    uint32_t code = 0;
    FileStatus existing{};
    const bool exists = Platform_Stat(target.c_str(), &existing);
    if (exists && (existing.mode & FILE_MODE_TYPE_MASK) == FILE_MODE_FOLDER)
        code = PlatformError_AccessDenied;
    // A read-only document stays unwritable, as it would be when written in place.
    else if (exists && (existing.mode & FILE_MODE_OWNER_WRITE) == 0)
        code = PlatformError_AccessDenied;
    else if (!File_CreateDirectories(target.c_str(), true, &code))
        code = code != 0 ? code : Platform_GetLastError();
    if (code == 0) {
        const std::string folder(File_GetDirectory(target));
        const std::string name(File_GetNameView(target));
        // Tries a new random name only when the last one was taken; another error would come back
        // with any name, so it ends the loop at once.
        for (int tries = 0; tries < 8; tries++) {
            // The temporary file lies in the target's own folder, which keeps both on one file
            // system so that the commit can be a plain rename. The folder text is joined without
            // adding a separator. For a target named a.txt the name is ".a.txt.", 12 hex digits
            // and ".tmp".
            std::string temporary = folder + "." + name + "." + RandomSuffix() + ".tmp";
            file->fd = Platform_OpenFileDescriptor(
                temporary.c_str(), FILE_OPEN_READ_WRITE | FILE_OPEN_CREATE | FILE_OPEN_EXCLUSIVE | FILE_OPEN_BINARY, 0,
                FILE_PERMISSION_READ | FILE_PERMISSION_WRITE);
            if (file->fd >= 0) {
                file->temporaryPath = std::move(temporary);
                break;
            }
            code = Platform_GetLastError();
            if (code != PlatformError_FileExists)
                break;
        }
    }
    // The descriptor decides and not the code, because after a name collision followed by a
    // success the code still holds the file-exists error.
    if (file->fd < 0) {
        SetError(file, code);
        Platform_SetLastError(code);
        Log(file, "Unable to open file for replacement [%s] [Err: %d]", target.c_str(), code);
        return false;
    }
    // Done on the descriptor before the rename, so the document already has its old permission
    // bits at the moment it takes the target's place.
    if (exists)
        Platform_SetModeOfPath(file->fd, nullptr, existing.mode & FILE_MODE_PERMISSIONS);
    // The size comes from the new temporary file, so File_GetLength does not give the length of
    // the old document.
    ReadStatusOfOpen(file);
    return true;
}

// The order matters: data to disk, close, rename, then the folder entry. Renaming before the data
// is on disk could leave an incomplete document under the target's name after a crash. Whether it
// succeeds or not, the File ends up closed with no temporary path, so a second commit without a
// new opening is fatal.
bool File_CommitReplace(File *file) {
    Checked(file);
    CHECK_ASSERT(!file->temporaryPath.empty(), "File [%s] was not opened for replacement", file->path.c_str());
    ClearError(file);
    // A copy is needed because the member is cleared before the rename and the clean-up, which
    // both still use the name.
    const std::string temporary = file->temporaryPath;
    bool ok = true;
    if (file->fd < 0)
        ok = false;
    else if (!Platform_CommitFileDescriptor(file->fd))
        ok = false;
    // The error is taken now, before the close below can change the system's last error.
    if (!ok)
        SetError(file, file->fd < 0 ? PlatformError_InvalidHandle : Platform_GetLastError());
    // The replacement stays in place until the rename, so the close must not remove it.
    file->temporaryPath.clear();
    if (file->fd >= 0 && !CloseDescriptor(file))
        ok = false;
    if (ok && !Platform_MoveFile(temporary.c_str(), file->path.c_str(), FILE_MOVE_REPLACE_EXISTING, nullptr, nullptr)) {
        SetError(file, Platform_GetLastError());
        ok = false;
    }
    if (!ok) {
        // Read from the stream, where the failing step stored it; the delete and the log line that
        // follow may change the system's last error. It is set again at the end for callers that
        // ask the system.
        const uint32_t code = static_cast<uint32_t>(file->stream.error.load());
        Platform_DeletePath(-1, temporary.c_str());
        Log(file, "Unable to replace file [%s] [Err: %d]", file->path.c_str(), code);
        Platform_SetLastError(code);
        return false;
    }
    // The rename has already happened, so the result of this step is not looked at and the commit
    // still counts as done.
    Platform_CommitParentDirectory(file->path.c_str());
    return true;
}

bool File_Close(File *file) {
    Checked(file);
    ClearError(file);
    // Closing a File that is not open is no error, so callers may close without asking first, as
    // File_LoadDocument does after a failed opening.
    if (file->fd < 0) {
        AbandonReplacement(file);
        return true;
    }
    // The descriptor is closed before the temporary file is deleted, and the result is kept so
    // that the clean-up does not hide a failed close.
    const bool ok = CloseDescriptor(file);
    AbandonReplacement(file);
    return ok;
}

bool File_SetRetries(File *file, int32_t count) {
    Checked(file)->retries = count;
    return true;
}

bool File_Peek(File *file, void *buffer, uint32_t n, int32_t *count) {
    Checked(file);
    if (!ReadInto(file, buffer, n, count, "Failed to peek [%s] %d [Err: %d]"))
        return false;
    // Steps back by the bytes that came, not by those asked for: if 16 were wanted and 4 came, the
    // offset is -4. At the end of the file ReadInto has already returned false, so there is no
    // seek. If the seek fails, the result is false although the buffer and the count are filled.
    if (!Platform_SeekFileDescriptor(file->fd, -static_cast<int64_t>(*count), STREAM_SEEK_CUR, nullptr)) {
        const uint32_t code = Platform_GetLastError();
        SetError(file, code);
        Log(file, "Failed to peek [%s] %d [Err: %d]", file->path.c_str(), n, code);
        return false;
    }
    return true;
}

bool File_Read(File *file, void *buffer, uint32_t n, int32_t *count) {
    return ReadInto(Checked(file), buffer, n, count, "Failed to read [%s] %d [Err: %d]");
}

bool File_Write(File *file, const void *data, uint32_t n, int32_t *count) {
    Checked(file);
    CHECK_POINTER(data);
    CHECK_POINTER(count);
    *count = 0;
    ClearError(file);
    if (file->fd < 0)
        return NoDescriptor(file, "write", n, true);
    if (n == 0)
        return true;
    // Capped as in ReadInto, so a larger n is written only in part and gives false; the count
    // tells the caller where to go on.
    const size_t want = std::min<size_t>(n, static_cast<size_t>(std::numeric_limits<int32_t>::max()));
    size_t written = 0;
    const bool ok = Platform_WriteFileDescriptor(file->fd, data, want, &written);
    *count = static_cast<int32_t>(written);
    if (!ok) {
        const uint32_t code = Platform_GetLastError();
        SetError(file, code);
        // A write that stopped part-way reports what it wrote without a line of its own.
        if (written == 0)
            Log(file, "Failed to write [%s] %d (%d)", file->path.c_str(), n, code);
        return false;
    }
    // A short write that the system does not report as an error gives false with error 0, so the
    // count has to be looked at.
    return written == n;
}

bool File_Seek(File *file, int64_t offset, int origin) {
    Checked(file);
    ClearError(file);
    if (file->fd < 0)
        return NoDescriptor(file, "seek", 0, false);
    if (!Platform_SeekFileDescriptor(file->fd, offset, origin, nullptr)) {
        const uint32_t code = Platform_GetLastError();
        SetError(file, code);
        Log(file, "Failed to seek [%s] (%d:%lli) [Err: %d]", file->path.c_str(), origin, (long long)offset, code);
        return false;
    }
    return true;
}

bool File_Flush(File *file) {
    Checked(file);
    ClearError(file);
    if (file->fd < 0)
        return NoDescriptor(file, "flush", 0, false);
    if (!Platform_CommitFileDescriptor(file->fd)) {
        const uint32_t code = Platform_GetLastError();
        SetError(file, code);
        Log(file, "Failed to flush [%s] [Err: %d]", file->path.c_str(), code);
        return false;
    }
    return true;
}

// Asks for the position by seeking 0 bytes from the current place, which moves nothing. It does
// not clear the stored error, so a failure recorded earlier survives a successful call.
bool File_Tell(File *file, int64_t *position) {
    Checked(file);
    CHECK_POINTER(position);
    *position = 0;
    if (file->fd < 0)
        return NoDescriptor(file, "tell", 0, false);
    if (!Platform_SeekFileDescriptor(file->fd, 0, STREAM_SEEK_CUR, position)) {
        SetError(file, Platform_GetLastError());
        return false;
    }
    return true;
}

bool File_GetStreamSize(File *file, int64_t *size) {
    Checked(file);
    CHECK_POINTER(size);
    *size = 0;
    // A closed file gives false without a log line or an error code. Like File_Tell, a successful
    // call leaves an earlier error standing.
    if (file->fd < 0)
        return false;
    if (!Platform_GetFileDescriptorSize(file->fd, size)) {
        SetError(file, Platform_GetLastError());
        return false;
    }
    return true;
}

bool File_IsOpen(File *file) {
    return Checked(file)->fd >= 0;
}

int64_t File_GetLength(File *file) {
    return Checked(file)->status.size;
}

int32_t File_GetError(File *file) {
    return Checked(file)->stream.error.load();
}

bool File_GetModifiedTimeOfOpen(File *file, double *seconds) {
    Checked(file);
    CHECK_POINTER(seconds);
    *seconds = 0;
    ClearError(file);
    if (file->fd < 0) {
        SetError(file, PlatformError_InvalidHandle);
        return false;
    }
    double write = 0;
    if (!Platform_GetFileTimesPrecise(nullptr, file->fd, nullptr, nullptr, &write)) {
        SetError(file, Platform_GetLastError());
        return false;
    }
    // A time of exactly 0 is taken as not available, and is reported as invalid data so that the
    // caller has an error to go with the false result.
    if (write == 0) {
        SetError(file, PlatformError_InvalidData);
        return false;
    }
    *seconds = write;
    return true;
}

std::string File_GetPathOfOpen(File *file) {
    return Checked(file)->path;
}

// The File keeps ownership: a caller may use the descriptor but must not close it, as the File
// would go on using the number.
int File_GetDescriptor(File *file) {
    return Checked(file)->fd;
}

// The stream is part of the File, so the pointer is good only while a reference to the File is
// held.
Stream *File_GetStream(File *file) {
    return &Checked(file)->stream;
}

bool File_Truncate(File *file) {
    Checked(file);
    ClearError(file);
    int64_t position = 0;
    // The position is needed for the log line, and the call also catches a File that is not open
    // before the descriptor is used.
    if (!File_Tell(file, &position))
        return false;
    if (!Platform_SetEndOfFile(file->fd)) {
        const uint32_t code = Platform_GetLastError();
        SetError(file, code);
        Log(file, "Unable to truncate file [%s] [%lli] [LE: %d]", file->path.c_str(), (long long)position, code);
        return false;
    }
    return true;
}

// Cuts in two steps and leaves the position at the new end: with 100 bytes and an offset of 40,
// the file keeps its first 40 bytes. A failed seek stops here, as the cut would otherwise fall at
// the old position.
bool File_TruncateAt(File *file, int64_t offset) {
    Checked(file);
    if (!File_Seek(file, offset, STREAM_SEEK_SET)) {
        Log(file, "Unable to seek to position for truncation [%s] [%lli]", file->path.c_str(), (long long)offset);
        return false;
    }
    return File_Truncate(file);
}

void File_Log(File *file, const char *format, ...) {
    Checked(file);
    CHECK_POINTER(format);
    va_list args;
    va_start(args, format);
    LogV(file, format, args);
    va_end(args);
}

// The stream belongs to this function and is closed once the reader returns, so the reader must
// not keep it. The close and the release run on both outcomes, and the reader's result is passed
// on unchanged.
bool File_LoadDocument(const char *path, const ObjectLog *log, const std::function<bool(Stream *)> &reader) {
    CHECK_POINTER(path);
    CHECK_POINTER(log);
    File *file = File_Create();
    bool ok = File_Open(file, path, FileMode_Read | FileMode_ShareRead);
    if (!ok)
        ObjectLog_Print(log, LOG_LEVEL_ERROR, 0, "Unable to open file ({})", path);
    else
        ok = reader(File_GetStream(file));
    File_Close(file);
    File_Release(&file);
    return ok;
}

// The stream's error is checked between the writer and the commit because File_CommitReplace
// clears it on entry; a failed write that the writer ignored would otherwise go unnoticed. A
// writer that returns false stops the chain before the commit.
bool File_SaveDocument(const char *path, const ObjectLog *log, const std::function<bool(Stream *)> &writer,
                       uint32_t *error) {
    CHECK_POINTER(path);
    CHECK_POINTER(log);
    File *file = File_Create();
    if (!File_OpenForReplace(file, path)) {
        // The code is fetched before the release, which may destroy the File that holds it.
        if (error != nullptr)
            *error = static_cast<uint32_t>(File_GetError(file));
        ObjectLog_Print(log, LOG_LEVEL_ERROR, 0, "Unable to open file ({})", path);
        File_Release(&file);
        return false;
    }
    // The target changes only when the whole text was written and committed.
    bool ok = writer(File_GetStream(file)) && !Stream_HasError(File_GetStream(file)) && File_CommitReplace(file);
    if (!ok) {
        // Read before File_Close, which clears the error. It can be 0 when the writer returned
        // false without a stream failure.
        const auto code = static_cast<uint32_t>(File_GetError(file));
        if (error != nullptr)
            *error = code;
        ObjectLog_Print(log, LOG_LEVEL_ERROR, 0, "Unable to save file ({}) [Err: {}]", path, code);
        // Removes the temporary file when the writer or the stream check failed; after a failed
        // commit the File is already closed and this does nothing more.
        File_Close(file);
    }
    File_Release(&file);
    return ok;
}
