// The file-piece back end: whole pieces as files at the paths of the piece name template.
#include "base/storagefilepiece.h"

#include <mutex>
#include <string>

#include "base/digestlist.h"
#include "base/storagefile.h"
#include "core/asyncfile.h"
#include "core/check.h"
#include "core/dictionary.h"
#include "core/dir.h"
#include "core/file.h"
#include "core/log.h"
#include "core/path.h"
#include "core/platform.h"

namespace {

struct StorageFilePiece {
    uint32_t tag = STORAGEFILEPIECE_CLASS_ID;
    Storage *storage = nullptr;
    StorageMessageFunction print = nullptr;
    std::mutex collapseLock;
    std::string pieceFormat;
    std::string outputPath;
};

// One piece transfer in flight.
struct PieceTransfer {
    StorageOperations *operation;
    StorageRequest *request;
    uint8_t *buffer;
    bool write;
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

bool OnTransferDone(AsyncFile *file, void *user, int64_t, void *, int32_t transferred, int32_t error) {
    auto *transfer = static_cast<PieceTransfer *>(user);
    if (!transfer->write)
        StorageRequest_AddLength(transfer->request, transferred);
    else if (error == 0 && !AsyncFile_SetSize(file, transferred))
        error = AsyncFile_GetLastError(file); // a shorter piece leaves no stale tail
    StorageRequest_ReleaseBuffer(transfer->request, &transfer->buffer);
    AsyncFile_Close(file);
    StorageOperations *operation = transfer->operation;
    delete transfer;
    StorageOperations_CompleteStep(operation, error == 0 ? 0 : STORAGE_ERROR_OS, error, false);
    return true;
}

void Transfer(StorageFilePiece *backend, StorageRequest *request, PieceMember *member, StorageOperations *operation,
              bool write) {
    if (!member->FirstOfPiece)
        return StorageOperations_Complete(operation, 0, 0);
    const MetaFile *metafile = StorageRequest_GetMetaFile(request);
    std::string path;
    if (!PiecePath(backend, metafile, member->PieceIndex, &path))
        return StorageOperations_Complete(operation, STORAGE_ERROR_OS, STORAGEFILE_ERROR_OUTSIDE);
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
    AsyncFile *file = AsyncFile_Create();
    AsyncFile_SetRetries(file, 1);
    MeterPair_SetParent(AsyncFile_GetMeters(file), Storage_GetMeters(backend->storage));
    if (write && File_Exists(path.c_str()))
        File_MakeWritable(path.c_str());
    const uint32_t mode =
        write ? ASYNCFILE_READ | ASYNCFILE_WRITE : ASYNCFILE_READ | ASYNCFILE_SHARE_READ | ASYNCFILE_QUIET_MISSING;
    if (!AsyncFile_Open(file, path.c_str(), mode)) {
        const int32_t error = AsyncFile_GetLastError(file);
        AsyncFile_Release(&file);
        return StorageOperations_Complete(operation, STORAGE_ERROR_OS, error);
    }
    if (!write && length > StorageRequest_GetCapacity(request) - offset)
        length = StorageRequest_GetCapacity(request) - offset;
    auto *transfer = new PieceTransfer{operation, request, StorageRequest_GetBuffer(request, offset), write};
    const bool started = write ? AsyncFile_Write(file, 0, transfer->buffer, length, transfer, OnTransferDone)
                               : AsyncFile_Read(file, 0, transfer->buffer, length, transfer, OnTransferDone);
    if (!started) {
        StorageRequest_ReleaseBuffer(request, &transfer->buffer);
        delete transfer;
        AsyncFile_Close(file);
        StorageOperations_Complete(operation, STORAGE_ERROR_OS, 87);
    }
    AsyncFile_Release(&file); // the transfer keeps its own reference
}

void *Create() {
    return new StorageFilePiece;
}

void Destroy(void **instance) {
    delete Checked(*instance);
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
        return StorageOperations_Complete(operation, STORAGE_ERROR_OS, STORAGEFILE_ERROR_OUTSIDE);
    if (!File_Exists(path.c_str()))
        return StorageOperations_Complete(operation, 0, 0);
    uint32_t error = 0;
    if (!File_Erase(path.c_str(), 1, &error) && !Platform_IsErrorMissing(error))
        return StorageOperations_Complete(operation, STORAGE_ERROR_OS, (int32_t)error);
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
