// The file-piece back end: whole pieces as files at the paths of the piece name template.
#include "base/storagefilepiece.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/digestlist.h"
#include "base/storagefile.h"
#include "core/asyncfile.h"
#include "core/check.h"
#include "core/dictionary.h"
#include "core/dir.h"
#include "core/file.h"
#include "core/log.h"
#include "core/path.h"
#include "core/platform-error.h"
#include "core/platform.h"

namespace {

struct PieceTransfer;

// A piece file with transfers in flight or waiting for their turn.
struct PieceFile {
    int32_t users = 0; // transfers with the file open
    bool writing = false;
    std::deque<PieceTransfer *> waiting;
};

struct StorageFilePiece {
    uint32_t tag = STORAGEFILEPIECE_CLASS_ID;
    Storage *storage = nullptr;
    StorageMessageFunction print = nullptr;
    std::mutex collapseLock;
    std::mutex filesLock;
    std::condition_variable idle; // with filesLock: no piece file in use
    std::unordered_map<std::string, PieceFile> files;
    std::string pieceFormat;
    std::string outputPath;
};

// One piece transfer, from its turn at the piece file to its completion.
struct PieceTransfer {
    StorageFilePiece *backend;
    std::string path;
    StorageOperations *operation;
    StorageRequest *request;
    int32_t offset; // in the request buffer
    int32_t length;
    bool write;
    uint8_t *buffer = nullptr;
    int32_t filled = 0; // bytes a read brought into the buffer
};

StorageFilePiece *Checked(void *instance) {
    CHECK_POINTER(instance);
    auto *backend = static_cast<StorageFilePiece *>(instance);
    CHECK_TAG(backend, STORAGEFILEPIECE_CLASS_ID, backend->tag);
    return backend;
}

// The piece's path; false when the expanded name leaves the output folder.
bool PiecePath(StorageFilePiece *backend, const MetaFile *metafile, int32_t index, std::string *out) {
    const std::string name = Storage_Format(backend->storage, backend->pieceFormat.c_str(), metafile, index, nullptr);
    *out = File_MakeFixedPath(backend->outputPath + name, false);
    const std::string &root = backend->outputPath;
    return out->size() > root.size() && out->compare(0, root.size(), root) == 0;
}

void Start(PieceTransfer *transfer);

// Pieces with one digest share one file. Transfers of one file take turns: reads together, a write alone, in the
// order they came. A second descriptor beside a writer's would meet its share locks, and a read beside a write could
// find half a piece.
bool Fits(const PieceFile &file, bool write) {
    return file.users == 0 || (!write && !file.writing && file.waiting.empty());
}

void TakeTurn(PieceFile &file, bool write) {
    file.users++;
    file.writing = write;
}

// Queues the transfer behind those ahead of it on its file, or starts it.
void Admit(PieceTransfer *transfer) {
    StorageFilePiece *backend = transfer->backend;
    {
        std::lock_guard guard(backend->filesLock);
        PieceFile &file = backend->files[transfer->path];
        if (!Fits(file, transfer->write)) {
            file.waiting.push_back(transfer);
            return;
        }
        TakeTurn(file, transfer->write);
    }
    Start(transfer);
}

// Ends the transfer's turn (its descriptor closed) and starts the transfers whose turn comes next.
void EndTurn(PieceTransfer *transfer) {
    StorageFilePiece *backend = transfer->backend;
    std::vector<PieceTransfer *> next;
    {
        std::lock_guard guard(backend->filesLock);
        auto entry = backend->files.find(transfer->path);
        CHECK_ASSERT(entry != backend->files.end() && entry->second.users > 0, "Piece file turn not taken");
        PieceFile &file = entry->second;
        file.users--;
        while (!file.waiting.empty() && (file.users == 0 || (!file.writing && !file.waiting.front()->write))) {
            PieceTransfer *waiting = file.waiting.front();
            file.waiting.pop_front();
            TakeTurn(file, waiting->write);
            next.push_back(waiting);
            if (waiting->write)
                break;
        }
        if (file.users == 0)
            backend->files.erase(entry);
        // Under the lock: once it is released, a waiting destruction may free the back end.
        if (backend->files.empty())
            backend->idle.notify_all();
    }
    for (PieceTransfer *waiting : next)
        Start(waiting);
}

// Closes the transfer's file, ends its turn and completes its step.
void Finish(PieceTransfer *transfer, AsyncFile **file, int32_t code, int32_t error) {
    if (transfer->write)
        StorageRequest_ReleaseBuffer(transfer->request, &transfer->buffer);
    else
        StorageRequest_ReleaseFilled(transfer->request, &transfer->buffer, transfer->filled);
    if (*file != nullptr)
        AsyncFile_Close(*file);
    StorageOperations *operation = transfer->operation;
    EndTurn(transfer);
    delete transfer;
    StorageOperations_CompleteStep(operation, code, error, false);
}

bool OnTransferDone(AsyncFile *file, void *user, int64_t, void *, int32_t transferred, int32_t error) {
    auto *transfer = static_cast<PieceTransfer *>(user);
    if (!transfer->write) {
        StorageRequest_AddLength(transfer->request, transferred);
        transfer->filled = error == 0 ? transferred : 0;
    } else if (error == 0 && !AsyncFile_SetSize(file, transferred))
        error = AsyncFile_GetLastError(file); // a shorter piece leaves no stale tail
    Finish(transfer, &file, error == 0 ? 0 : WebError_OS, error);
    return true;
}

void Start(PieceTransfer *transfer) {
    StorageFilePiece *backend = transfer->backend;
    const char *path = transfer->path.c_str();
    AsyncFile *file = AsyncFile_Create();
    AsyncFile_SetRetries(file, 1);
    MeterPair_SetParent(AsyncFile_GetMeters(file), Storage_GetMeters(backend->storage));
    if (transfer->write && File_Exists(path))
        File_MakeWritable(path);
    const uint32_t mode = transfer->write ? ASYNCFILE_READ | ASYNCFILE_WRITE
                                          : ASYNCFILE_READ | ASYNCFILE_SHARE_READ | ASYNCFILE_QUIET_MISSING;
    if (!AsyncFile_Open(file, path, mode)) {
        const int32_t error = AsyncFile_GetLastError(file);
        AsyncFile_Release(&file);
        return Finish(transfer, &file, WebError_OS, error);
    }
    if (!transfer->write && transfer->length > StorageRequest_GetCapacity(transfer->request) - transfer->offset)
        transfer->length = StorageRequest_GetCapacity(transfer->request) - transfer->offset;
    // A read fills the buffer in order, so a reused request is not zeroed before it.
    transfer->buffer = transfer->write ? StorageRequest_GetBuffer(transfer->request, transfer->offset)
                                       : StorageRequest_GetBufferToFill(transfer->request, transfer->offset,
                                                                        std::max(transfer->length, 0));
    const bool started = transfer->write
                             ? AsyncFile_Write(file, 0, transfer->buffer, transfer->length, transfer, OnTransferDone)
                             : AsyncFile_Read(file, 0, transfer->buffer, transfer->length, transfer, OnTransferDone);
    if (!started)
        Finish(transfer, &file, WebError_OS, PlatformError_InvalidParameter);
    AsyncFile_Release(&file); // the transfer keeps its own reference
}

void Transfer(StorageFilePiece *backend, StorageRequest *request, PieceMember *member, StorageOperations *operation,
              bool write) {
    if (!member->FirstOfPiece)
        return StorageOperations_Complete(operation, 0, 0);
    const MetaFile *metafile = StorageRequest_GetMetaFile(request);
    std::string path;
    if (!PiecePath(backend, metafile, member->PieceIndex, &path))
        return StorageOperations_Complete(operation, WebError_OS, STORAGEFILE_ERROR_OUTSIDE);
    const bool padded = StorageRequest_HasFlag(request, STORAGE_FLAG_PAD);
    int32_t length = 0;
    if (write && StorageRequest_HasFlag(request, STORAGE_FLAG_GZIP | STORAGE_FLAG_AES256 | STORAGE_FLAG_VCDIFF)) {
        // An encoded body is one stream over the whole buffer.
        length = StorageRequest_GetLength(request);
    } else if (write) {
        std::vector<PieceMember> &members = StorageRequest_GetMembers(request);
        for (size_t i = (size_t)(member - members.data()); i < members.size(); i++) {
            length += members[i].Length + (padded ? members[i].Padding : 0);
            if (members[i].LastOfPiece)
                break;
        }
    } else {
        length = MetaFile_GetPieceList(metafile)->PieceSize + STORAGEREQUEST_SLACK;
    }
    const int32_t offset = padded || !write ? member->PaddedOffset : member->CompactOffset;
    Admit(new PieceTransfer{backend, path, operation, request, offset, length, write});
}

void *Create() {
    return new StorageFilePiece;
}

void Destroy(void **instance) {
    StorageFilePiece *backend = Checked(*instance);
    {
        // Transfers in flight end their turns in their completions, which need the back end.
        std::unique_lock guard(backend->filesLock);
        backend->idle.wait(guard, [backend] { return backend->files.empty(); });
    }
    delete backend;
    *instance = nullptr;
}

void Attach(void *instance, Storage *storage, StorageMessageFunction print) {
    StorageFilePiece *backend = Checked(instance);
    backend->storage = storage;
    backend->print = print;
}

bool Configure(void *instance, Storage *storage, Dictionary *global, Dictionary *connection, uint32_t *result) {
    StorageFilePiece *backend = Checked(instance);
    if (!Storage_GetNameTemplate(global, STORAGE_PIECE_FORMAT_KEY, &backend->pieceFormat)) {
        Storage_Log(storage, "Configuration dictionary missing %s", "pieceFormat");
        return false;
    }
    return StorageFile_ConfigureOutputPath(storage, connection, &backend->outputPath, result);
}

void Stop(void *, Storage *) {}

bool Pause(void *, Storage *, bool) {
    return true;
}

void Status(void *instance, Storage *, Dictionary *status) {
    Dictionary_SetStringByKey(status, "outputPath", Checked(instance)->outputPath.c_str());
}

void Read(void *instance, StorageRequest *request, PieceMember *member, StorageOperations *operation) {
    Transfer(Checked(instance), request, member, operation, false);
}

void Write(void *instance, StorageRequest *request, PieceMember *member, StorageOperations *operation) {
    Transfer(Checked(instance), request, member, operation, true);
}

void ErasePiece(void *instance, const MetaFile *metafile, int32_t index, StorageOperations *operation) {
    StorageFilePiece *backend = Checked(instance);
    const std::string digest = PieceList_GetDigestText(MetaFile_GetPieceList(metafile), index);
    if (digest.empty())
        return StorageOperations_Complete(operation, 0, 0);
    LOG_DEBUG("StorageFilePiece - Erase (%s)", digest.c_str());
    std::string path;
    if (!PiecePath(backend, metafile, index, &path))
        return StorageOperations_Complete(operation, WebError_OS, STORAGEFILE_ERROR_OUTSIDE);
    if (!File_Exists(path.c_str()))
        return StorageOperations_Complete(operation, 0, 0);
    uint32_t error = 0;
    if (!File_Erase(path.c_str(), 1, &error) && !Platform_IsErrorMissing(error))
        return StorageOperations_Complete(operation, WebError_OS, (int32_t)error);
    {
        std::lock_guard guard(backend->collapseLock);
        StorageFile_CollapseFolders(backend->outputPath, path, "StorageFilePiece - Collapse Directory (%s)");
        Storage_Touch(backend->storage);
    }
    StorageOperations_Complete(operation, 0, 0);
}

void EraseFile(void *, const FileListMember *, StorageOperations *operation) {
    StorageOperations_Complete(operation, STORAGE_ERROR_NOT_IMPLEMENTED, 0);
}

void CompleteFile(void *, const FileListMember *, StorageOperations *operation) {
    StorageOperations_Complete(operation, 0, 0);
}

const BackendOps kOps = {
    "StorageFilePiece", Create,    Destroy,     Attach, Configure, Stop, Pause, Status, Read, Write,
    ErasePiece,         EraseFile, CompleteFile};

} // namespace

const BackendOps *StorageFilePiece_GetOps() {
    return &kOps;
}
