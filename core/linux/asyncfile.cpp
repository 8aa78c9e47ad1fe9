// Asynchronous files on Linux: each read or write is a positioned pread/pwrite job that runs on an I/O worker loop
// and completes through a packet on the same loops; the descriptor is guarded so that a close never lands under a job.
#include "core/asyncfile.h"

#include "core/check.h"
#include "core/core-class.h"
#include "core/file.h"
#include "core/ioworker.h"
#include "core/linux/errno_internal.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/path.h"
#include "core/platform-error.h"
#include "core/platform-file.h"
#include "core/platform.h"

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unistd.h>

namespace {

constexpr uint32_t ASYNCFILE_CLASS_ID = 0x36bbe9ba;
constexpr int32_t kDefaultRetries = 20;
constexpr uint32_t kRetrySleepMs = 100;
// A write-behind file syncs its data in the background each time this much more was written, so that the owner's
// final sync finds little left for the disk's cache.
constexpr int64_t kDefaultSyncStep = int64_t{64} << 20;

// The access mask the open line reports.
constexpr uint32_t kAccessRead = 0x80000000;
constexpr uint32_t kAccessWrite = 0x40000000;
constexpr uint32_t kAccessDelete = 0x00010000;

const char *const kBusyText = "Not allowed while asynchronous read/write operations are active.";

enum OperationKind : uint8_t { Operation_Read = 0, Operation_Write = 1 };

// One read or write, from its issue to its callback.
struct FileOperation {
    IOWorkerRecord record; // first: the worker hands this back
    int64_t offset;
    int32_t length;
    int32_t transferred;
    void *buffer;
    void *user;
    AsyncFileCallback callback;
    OperationKind kind;
    uint64_t sequence; // a write's place in the order of issue
};

} // namespace

struct AsyncFile {
    Class header;
    // Jobs hold it shared while they use the descriptor; close, open and rename take it exclusively, so a descriptor
    // number is never reused under a running job and the path never changes under a log line.
    std::shared_mutex handleLock;
    std::atomic<int> handle{-1};
    // Writes to one file go one at a time (the kernel takes the file's lock for each buffered write anyway) and in the
    // order they were issued, whichever loop picks each up first: a file written front to back then never has data
    // past a gap, even when the disk fills up or the program stops midway. The loop that finds the next write waiting
    // and none running becomes the writer and runs the writes that follow in turn, while other loops queue theirs and
    // go on; no loop waits for the file.
    std::mutex writeQueueLock;
    std::map<uint64_t, FileOperation *> writeQueue; // arrived, by sequence
    uint64_t writesIssued = 0;
    uint64_t nextWrite = 0; // the sequence that runs next
    bool writing = false;
    MeterPair meters;
    std::atomic<int32_t> pendingReads{0};
    std::atomic<int32_t> pendingWrites{0};
    std::atomic<int64_t> size_{0};
    std::atomic<int64_t> fileSize{0};
    std::string path;
    int32_t retries = kDefaultRetries;
    uint32_t openFlags = 0;
    std::atomic<int32_t> lastError{0};
    // Write-behind: bytes written since the last background sync was due, whether one is due, and the first error
    // a background sync met (kept for the owner: the system reports a write-back error to one sync only).
    std::atomic<int64_t> syncStep{kDefaultSyncStep};
    std::atomic<int64_t> unsynced{0};
    std::atomic<bool> syncDue{false};
    std::atomic<int32_t> writeBackError{0};
};

namespace {

// The operation whose callback runs on this thread. The idle rule exempts exactly that operation, and only for
// calls made from its own callback; a callback running on another thread exempts nothing here.
struct RunningCallback {
    const AsyncFile *file;
    OperationKind kind;
};
thread_local RunningCallback t_runningCallback = {nullptr, Operation_Read};

AsyncFile *Checked(AsyncFile *file) {
    CHECK_POINTER(file);
    CHECK_TAG(file, ASYNCFILE_CLASS_ID, Class_GetClassId(file));
    return file;
}

int32_t OwnOperations(const AsyncFile *file, OperationKind kind) {
    return t_runningCallback.file == file && t_runningCallback.kind == kind ? 1 : 0;
}

bool HasPendingOperations(const AsyncFile *file) {
    return file->pendingReads.load() - OwnOperations(file, Operation_Read) > 0 ||
           file->pendingWrites.load() - OwnOperations(file, Operation_Write) > 0;
}

bool HasPendingWritesForCaller(const AsyncFile *file) {
    return file->pendingWrites.load() - OwnOperations(file, Operation_Write) > 0;
}

void CheckIdle(const AsyncFile *file) {
    if (HasPendingOperations(file))
        FATAL("Assertion failed (%s) %s", "!self->HasPendingOperations()", kBusyText);
}

void CheckNoWrites(const AsyncFile *file) {
    if (HasPendingWritesForCaller(file))
        FATAL("Assertion failed (%s) %s", "!self->HasPendingWrites()", kBusyText);
}

void Delete(void **object) {
    AsyncFile *file = Checked(static_cast<AsyncFile *>(*object));
    int fd = file->handle.exchange(-1);
    Platform_CloseFileDescriptor(&fd);
    MeterPair_Destroy(&file->meters);
    file->~AsyncFile();
    MEMORY_FREE(file);
    *object = nullptr;
}

void DropReference(AsyncFile *file) {
    Class_Release(&file);
}

// Counts and reports a finished operation, then frees it; the pending count drops only after the callback, so that
// an owner waiting for the count to reach 0 knows every callback has returned.
void FinishOperation(AsyncFile *file, FileOperation *op, int32_t transferred, int32_t error) {
    file->lastError.store(error);
    op->transferred = transferred;
    if (transferred > 0) {
        if (op->kind == Operation_Read)
            MeterPair_AddRead(&file->meters, transferred);
        else
            MeterPair_AddWrite(&file->meters, transferred);
    }
    if (op->callback != nullptr) {
        RunningCallback saved = t_runningCallback;
        t_runningCallback = RunningCallback{file, op->kind};
        op->callback(file, op->user, op->offset, op->buffer, transferred, error);
        t_runningCallback = saved;
    }
    if (op->kind == Operation_Read)
        file->pendingReads.fetch_sub(1);
    else
        file->pendingWrites.fetch_sub(1);
    op->~FileOperation();
    MEMORY_FREE(op);
}

// The completion step: runs on a loop for the packet the job posted.
void CompletedStep(void *key, IOWorkerRecord *record) {
    AsyncFile *file = static_cast<AsyncFile *>(key);
    FileOperation *op = reinterpret_cast<FileOperation *>(record);
    const int32_t count = static_cast<int32_t>(record->Overlapped.Transferred);
    const bool open = file->handle.load() >= 0;
    int32_t transferred = 0;
    int32_t error = static_cast<int32_t>(Platform_GetLastError());
    const bool good = op->kind == Operation_Read ? count > 0 : count == op->length;
    if (good && open) {
        transferred = count;
        error = 0;
    } else if (!open && error == 0) {
        // Closed after the data moved: the owner asked for the operation to end, and it is told so.
        error = PlatformError_OperationAborted;
    } else if (op->kind == Operation_Read && error == PlatformError_HandleEof) {
        error = 0;
    }
    FinishOperation(file, op, transferred, error);
    DropReference(file); // the system operation's reference
}

// Runs the positioned job of one operation under the shared descriptor guard. True when the operation finishes at
// once (an end of file or a failure: no packet will come for it), with the error; otherwise the bytes moved.
bool RunJob(AsyncFile *file, FileOperation *op, size_t *count, int32_t *error) {
    std::shared_lock guard(file->handleLock);
    const int fd = file->handle.load();
    if (fd < 0) {
        *error = PlatformError_OperationAborted;
        return true;
    }
    if (op->kind == Operation_Read) {
        if (!Platform_ReadFileDescriptorAt(fd, op->offset, op->buffer, static_cast<size_t>(op->length), count)) {
            *error = static_cast<int32_t>(Platform_GetLastError());
            LOG_DEBUG("Failed on async file read [%s] %d (%d)", file->path.c_str(), op->length, *error);
            return true;
        }
        return *count == 0; // the end of the file: 0 bytes and no error
    }
    bool written = Platform_WriteFileDescriptorAt(fd, op->offset, op->buffer, static_cast<size_t>(op->length), count);
    if (written && (file->openFlags & ASYNCFILE_WRITE_THROUGH) != 0)
        written = Platform_CommitFileDescriptor(fd);
    else if (written && (file->openFlags & ASYNCFILE_WRITE_BEHIND) != 0) {
        Platform_StartWriteBack(fd, op->offset, static_cast<int64_t>(*count)); // advice: a refusal changes nothing
        const int64_t moved = static_cast<int64_t>(*count);
        const int64_t step = file->syncStep.load();
        if (step > 0 && file->unsynced.fetch_add(moved) + moved >= step) {
            file->unsynced.store(0);
            file->syncDue.store(true);
        }
    }
    if (!written) {
        *error = static_cast<int32_t>(Platform_GetLastError());
        LOG_DEBUG("Failed on async file write [%s] %d (%d)", file->path.c_str(), op->length, *error);
        return true;
    }
    return false;
}

// The background sync of a write-behind file: the data written so far goes to the disk while later writes go on
// (they do not wait for it; a close waits for it to end). A failure is kept for AsyncFile_GetWriteBackError.
void SyncWritten(AsyncFile *file) {
    std::shared_lock guard(file->handleLock);
    const int fd = file->handle.load();
    // A file that cannot be synced at all (EINVAL) loses nothing by it, as the owner's commit also holds.
    if (fd < 0 || fdatasync(fd) == 0 || errno == EINVAL)
        return;
    const int32_t error = static_cast<int32_t>(Platform_MapErrno(errno));
    int32_t none = 0;
    file->writeBackError.compare_exchange_strong(none, error);
    LOG_DEBUG("Failed on async file sync [%s] (%d)", file->path.c_str(), error);
}

// Ends the step of one operation: finishes it here, or posts its completion (kept for this loop when it is the
// routine's last act, else for any loop), then drops the step's reference.
void EndStep(AsyncFile *file, FileOperation *op, bool finishNow, size_t count, int32_t error, bool lastAct) {
    if (finishNow) {
        FinishOperation(file, op, 0, error);
        DropReference(file); // no packet will come for the system operation
    } else if (lastAct) {
        IOWorker_PostNext(file, &op->record, static_cast<uint32_t>(count), 0);
    } else {
        IOWorker_PostCompletion(file, &op->record, static_cast<uint32_t>(count), 0);
    }
    DropReference(file); // the step's reference
}

// The write whose turn it is, taken from the queue, or null while it has not arrived. Under writeQueueLock.
FileOperation *TakeNextWrite(AsyncFile *file) {
    const auto next = file->writeQueue.find(file->nextWrite);
    if (next == file->writeQueue.end())
        return nullptr;
    FileOperation *op = next->second;
    file->writeQueue.erase(next);
    file->nextWrite++;
    return op;
}

// The issuing step: runs the positioned job on this loop and posts its completion. A write is queued, and runs on
// the loop that is writing, or that finds it next in turn, which keeps the step's reference.
void IssueStep(void *key, IOWorkerRecord *record) {
    AsyncFile *file = static_cast<AsyncFile *>(key);
    FileOperation *op = reinterpret_cast<FileOperation *>(record);
    Class_AddRef(file); // the system operation's reference
    record->Routine = CompletedStep;
    size_t count = 0;
    int32_t error = 0;
    if (op->kind == Operation_Read) {
        const bool finishNow = RunJob(file, op, &count, &error);
        return EndStep(file, op, finishNow, count, error, true);
    }
    {
        std::lock_guard queue(file->writeQueueLock);
        file->writeQueue.emplace(op->sequence, op);
        if (file->writing)
            return;
        op = TakeNextWrite(file);
        if (op == nullptr)
            return;
        file->writing = true;
    }
    while (op != nullptr) {
        count = 0;
        error = 0;
        const bool finishNow = RunJob(file, op, &count, &error);
        FileOperation *following = nullptr;
        {
            std::lock_guard queue(file->writeQueueLock);
            following = TakeNextWrite(file);
            file->writing = following != nullptr;
        }
        // A due sync runs on this loop once its writes are handed on, so the completion goes to another loop.
        const bool sync = following == nullptr && file->syncDue.exchange(false);
        if (sync)
            Class_AddRef(file); // the sync's reference
        // The following operation holds its own references, so the file outlives this step's.
        EndStep(file, op, finishNow, count, error, following == nullptr && !sync);
        if (sync) {
            SyncWritten(file);
            DropReference(file);
        }
        op = following;
    }
}

bool StartOperation(AsyncFile *file, OperationKind kind, int64_t offset, void *buffer, int32_t length, void *user,
                    AsyncFileCallback callback) {
    Checked(file);
    CHECK_POINTER(buffer);
    if (file->handle.load() < 0)
        FATAL("Assertion failed (%s) Attempted to use an invalid handle", "self->handle != INVALID_HANDLE_VALUE");
    // The end of the range must be a file position: it grows the known size below.
    int64_t end = 0;
    if (length < 0 || __builtin_add_overflow(offset, length, &end)) {
        LOG_ERROR("Async file %s range refused (offset %lld, length %d)", kind == Operation_Read ? "read" : "write",
                  static_cast<long long>(offset), static_cast<int>(length));
        return false;
    }
    void *block = MEMORY_ALLOC(sizeof(FileOperation), MEMORY_ZERO);
    FileOperation *op = new (block) FileOperation{};
    op->record.Routine = IssueStep;
    op->record.Overlapped.Offset = offset;
    op->offset = offset;
    op->length = length;
    op->buffer = buffer;
    op->user = user;
    op->callback = callback;
    op->kind = kind;
    if (kind == Operation_Read) {
        file->pendingReads.fetch_add(1);
    } else {
        {
            std::lock_guard queue(file->writeQueueLock);
            op->sequence = file->writesIssued++;
        }
        file->pendingWrites.fetch_add(1);
        int64_t known = file->size_.load();
        while (end > known && !file->size_.compare_exchange_weak(known, end)) {
        }
    }
    Class_AddRef(file); // the step's reference
    IOWorker_Post(file, &op->record);
    return true;
}

uint32_t ShareFlagsOf(uint32_t flags) {
    const bool read = (flags & ASYNCFILE_SHARE_READ) != 0;
    const bool write = (flags & ASYNCFILE_SHARE_WRITE) != 0;
    if (read && write)
        return FILE_SHARE_DENY_NONE;
    if (read)
        return FILE_SHARE_DENY_WRITE;
    if (write)
        return FILE_SHARE_DENY_READ;
    return FILE_SHARE_DENY_READ_WRITE;
}

// Maps the open request: the access mask for the log line, and the descriptor flags for an existing and for a
// missing file. Without any access the request is invalid.
struct OpenRequest {
    uint32_t access;
    uint32_t openFlags;
    bool valid;
};

OpenRequest RequestOf(uint32_t flags) {
    const bool read = (flags & ASYNCFILE_READ) != 0;
    const bool write = (flags & ASYNCFILE_WRITE) != 0;
    if (read && write) {
        // Open always, or open existing only with the append bit.
        uint32_t open = FILE_OPEN_READ_WRITE | ((flags & ASYNCFILE_APPEND) != 0 ? 0 : FILE_OPEN_CREATE);
        return {kAccessRead | kAccessWrite | kAccessDelete, open, true};
    }
    if (read)
        return {kAccessRead, FILE_OPEN_READ_ONLY, true};
    if (write)
        return {kAccessWrite | kAccessDelete, FILE_OPEN_WRITE_ONLY | FILE_OPEN_CREATE | FILE_OPEN_TRUNCATE, true};
    return {0, 0, false};
}

bool SetLastErrorFromSystem(AsyncFile *file) {
    file->lastError.store(static_cast<int32_t>(Platform_GetLastError()));
    return false;
}

} // namespace

bool AsyncFile_Initialize() {
    return IOWorker_Initialize();
}

bool AsyncFile_Shutdown() {
    return IOWorker_Shutdown();
}

AsyncFile *AsyncFile_Create() {
    void *block = MEMORY_ALLOC(sizeof(AsyncFile), MEMORY_ZERO);
    AsyncFile *file = new (block) AsyncFile;
    Class_Construct(file, ASYNCFILE_CLASS_ID, Delete);
    MeterPair_Init(&file->meters);
    return file;
}

AsyncFile *AsyncFile_AddRef(AsyncFile *file) {
    return static_cast<AsyncFile *>(Class_AddRef(Checked(file)));
}

bool AsyncFile_Release(AsyncFile **file) {
    CHECK_POINTER(file);
    Checked(*file);
    return Class_Release(file) == 0;
}

bool AsyncFile_Open(AsyncFile *file, const char *path, uint32_t flags) {
    Checked(file);
    CHECK_POINTER(path);
    std::unique_lock guard(file->handleLock);
    std::string fixed = File_MakeExpandedPath(path);
    File_FixPath(fixed, false);
    if (file->handle.load() >= 0)
        FATAL("Assertion failed (%s) Previous file [%s] must be closed before opening [%s]",
              "self->handle == INVALID_HANDLE_VALUE", file->path.c_str(), fixed.c_str());
    file->lastError.store(0);
    const OpenRequest request = RequestOf(flags);
    const uint32_t share = ShareFlagsOf(flags);
    file->openFlags = flags;
    file->path = fixed;

    int fd = -1;
    bool existed = false;
    for (int32_t attempt = 1; attempt <= file->retries; attempt++) {
        if (Platform_PathExists(file->path.c_str())) {
            if (!request.valid) {
                Platform_SetLastError(PlatformError_InvalidParameter);
            } else {
                fd = Platform_OpenFileDescriptor(file->path.c_str(), request.openFlags, share,
                                                 FILE_PERMISSION_READ | FILE_PERMISSION_WRITE);
            }
            if (fd >= 0) {
                existed = true;
                break;
            }
            if (file->retries > 1) {
                uint32_t error = Platform_GetLastError();
                File_Sleep(kRetrySleepMs);
                Platform_SetLastError(error);
            }
            continue;
        }
        if ((flags & ASYNCFILE_WRITE) == 0)
            break;
        if (attempt == 1) {
            uint32_t folderError = 0;
            if (!File_CreateDirectories(path, true, &folderError)) {
                Platform_SetLastError(folderError);
                break;
            }
        }
        // A new file is empty already; cutting it would also make the file system flush all of it at close.
        fd = Platform_OpenFileDescriptor(file->path.c_str(), request.openFlags & ~FILE_OPEN_TRUNCATE, share,
                                         FILE_PERMISSION_READ | FILE_PERMISSION_WRITE);
        break;
    }

    if (fd < 0) {
        const uint32_t error = Platform_GetLastError();
        file->lastError.store(static_cast<int32_t>(error));
        if ((flags & ASYNCFILE_QUIET_MISSING) == 0 || !Platform_IsErrorMissing(error))
            LOG_DEBUG("Unable to open file [%s][%.8X](%d : %.8X)", file->path.c_str(), request.access, error, error);
        return false;
    }
    if (existed && (flags & ASYNCFILE_APPEND) != 0)
        Platform_SeekFileDescriptor(fd, 0, 2, nullptr);
    if (existed && (flags & ASYNCFILE_TRUNCATE) != 0)
        Platform_SetEndOfFileAt(fd, 0);
    int64_t size = 0;
    Platform_GetFileDescriptorSize(fd, &size);
    file->fileSize.store(size);
    file->handle.store(fd);
    return true;
}

bool AsyncFile_Close(AsyncFile *file) {
    Checked(file);
    std::unique_lock guard(file->handleLock);
    int fd = file->handle.exchange(-1);
    if (fd >= 0)
        Platform_CloseFileDescriptor(&fd);
    return true;
}

bool AsyncFile_Read(AsyncFile *file, int64_t offset, void *buffer, int32_t length, void *user,
                    AsyncFileCallback callback) {
    return StartOperation(file, Operation_Read, offset, buffer, length, user, callback);
}

bool AsyncFile_Write(AsyncFile *file, int64_t offset, const void *buffer, int32_t length, void *user,
                     AsyncFileCallback callback) {
    return StartOperation(file, Operation_Write, offset, const_cast<void *>(buffer), length, user, callback);
}

bool AsyncFile_GetSize(AsyncFile *file, int64_t *size) {
    Checked(file);
    CHECK_POINTER(size);
    if (HasPendingWritesForCaller(file)) {
        const int64_t issued = file->size_.load();
        const int64_t known = file->fileSize.load();
        *size = issued > known ? issued : known;
        return true;
    }
    int64_t current = 0;
    const int fd = file->handle.load();
    if (fd < 0) {
        *size = 0;
        file->lastError.store(PlatformError_InvalidHandle);
        return false;
    }
    if (!Platform_GetFileDescriptorSize(fd, &current)) {
        *size = 0;
        return SetLastErrorFromSystem(file);
    }
    file->fileSize.store(current);
    file->lastError.store(0);
    *size = current;
    return true;
}

bool AsyncFile_SetSize(AsyncFile *file, int64_t size) {
    Checked(file);
    const int64_t position = size;
    if (HasPendingOperations(file) && position < file->size_.load(std::memory_order_relaxed))
        FATAL("Assertion failed (%s) %s",
              "!self->HasPendingOperations() || position >= self->size_.load(std::memory_order::relaxed)", kBusyText);
    file->lastError.store(0);
    const int fd = file->handle.load();
    if (fd < 0) {
        file->lastError.store(PlatformError_InvalidHandle);
        return false;
    }
    if (!Platform_SetEndOfFileAt(fd, size))
        return SetLastErrorFromSystem(file);
    file->fileSize.store(size);
    return true;
}

bool AsyncFile_Seek(AsyncFile *file, int64_t distance, int32_t origin) {
    Checked(file);
    CheckIdle(file);
    file->lastError.store(0);
    const int fd = file->handle.load();
    if (fd < 0) {
        file->lastError.store(PlatformError_InvalidHandle);
        return false;
    }
    if (origin < 0 || origin > 2)
        origin = 0;
    if (!Platform_SeekFileDescriptor(fd, distance, origin, nullptr))
        return SetLastErrorFromSystem(file);
    return true;
}

bool AsyncFile_GetAttributes(AsyncFile *file, uint32_t *attributes) {
    Checked(file);
    CHECK_POINTER(attributes);
    file->lastError.store(0);
    *attributes = 0;
    std::shared_lock guard(file->handleLock);
    if (!Platform_GetAttributes(file->handle.load(), file->path.c_str(), attributes))
        return SetLastErrorFromSystem(file);
    return true;
}

bool AsyncFile_SetAttributes(AsyncFile *file, uint32_t attributes) {
    Checked(file);
    CheckIdle(file);
    file->lastError.store(0);
    std::shared_lock guard(file->handleLock);
    if (!Platform_SetAttributes(file->handle.load(), file->path.c_str(), attributes))
        return SetLastErrorFromSystem(file);
    return true;
}

bool AsyncFile_GetModifiedTime(AsyncFile *file, double *seconds) {
    Checked(file);
    CHECK_POINTER(seconds);
    CheckNoWrites(file);
    file->lastError.store(0);
    *seconds = 0;
    std::shared_lock guard(file->handleLock);
    double written = 0;
    if (!Platform_GetFileTimesPrecise(file->path.c_str(), file->handle.load(), nullptr, nullptr, &written))
        return SetLastErrorFromSystem(file);
    if (written == 0) {
        file->lastError.store(PlatformError_InvalidData);
        return false;
    }
    *seconds = written;
    return true;
}

bool AsyncFile_SetModifiedTime(AsyncFile *file, double seconds) {
    Checked(file);
    CheckNoWrites(file);
    file->lastError.store(0);
    if (seconds < 0) {
        file->lastError.store(PlatformError_InvalidData);
        return false;
    }
    std::shared_lock guard(file->handleLock);
    if (!Platform_SetFileTimesPrecise(file->path.c_str(), file->handle.load(), nullptr, nullptr, &seconds))
        return SetLastErrorFromSystem(file);
    return true;
}

bool AsyncFile_Rename(AsyncFile *file, const char *newPath) {
    Checked(file);
    CHECK_POINTER(newPath);
    CheckIdle(file);
    file->lastError.store(0);
    std::string target = File_MakeExpandedPath(newPath);
    File_FixPath(target, false);
    std::unique_lock guard(file->handleLock);
    if (!Platform_RenameByHandle(file->handle.load(), file->path.c_str(), target.c_str(), FILE_MOVE_REPLACE_EXISTING))
        return SetLastErrorFromSystem(file);
    file->path = target;
    return true;
}

bool AsyncFile_Flush(AsyncFile *file) {
    Checked(file);
    file->lastError.store(0);
    std::shared_lock guard(file->handleLock);
    const int fd = file->handle.load();
    if (fd < 0) {
        file->lastError.store(PlatformError_InvalidHandle);
        return false;
    }
    if (!Platform_CommitFileDescriptor(fd))
        return SetLastErrorFromSystem(file);
    return true;
}

void AsyncFile_SetSyncStep(AsyncFile *file, int64_t bytes) {
    Checked(file)->syncStep.store(bytes);
}

int32_t AsyncFile_GetWriteBackError(AsyncFile *file) {
    Checked(file);
    std::unique_lock guard(file->handleLock); // a sync under way ends first
    return file->writeBackError.load();
}

bool AsyncFile_SetRetries(AsyncFile *file, int32_t count) {
    Checked(file)->retries = count;
    return true;
}

const char *AsyncFile_GetPath(AsyncFile *file) {
    return Checked(file)->path.c_str();
}

uint32_t AsyncFile_GetOpenFlags(AsyncFile *file) {
    return Checked(file)->openFlags;
}

int32_t AsyncFile_GetLastError(AsyncFile *file) {
    return Checked(file)->lastError.load();
}

bool AsyncFile_IsOpen(AsyncFile *file) {
    return Checked(file)->handle.load() >= 0;
}

int32_t AsyncFile_GetPendingWrites(AsyncFile *file) {
    return Checked(file)->pendingWrites.load();
}

bool AsyncFile_HasPendingWrites(AsyncFile *file) {
    return Checked(file)->pendingWrites.load() > 0;
}

MeterPair *AsyncFile_GetMeters(AsyncFile *file) {
    return &Checked(file)->meters;
}
