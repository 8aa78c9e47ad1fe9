// The memory piece back end: the first member of a piece receives the piece's whole body; a body larger than the
// request's room fails as an oversized download does (959).
#include "base/storagememory.h"

#include <cstring>
#include <map>
#include <vector>

#include "core/check.h"

namespace {

// Serves piece reads from a map of bodies keyed by piece index, which StorageMemory_SetBody fills
// and Read copies into the request buffer. Each operation is completed inside the call that starts
// it, so no transfer is ever pending for Stop to end. The map has no lock, and Read can insert
// into it too, so the two must not run at the same time.
struct MemoryBackend {
    std::map<int32_t, std::vector<uint8_t>> bodies;
};

void *Create() {
    return new MemoryBackend;
}
void Destroy(void **instance) {
    delete static_cast<MemoryBackend *>(*instance);
    *instance = nullptr;
}
void Attach(void *, Storage *, StorageMessageFunction) {}
bool Configure(void *, Storage *storage, Dictionary *, Dictionary *, uint32_t *) {
    Storage_SetIdentity(storage, "memory");
    return true;
}
void Stop(void *, Storage *) {}
void Status(void *, Storage *, Dictionary *) {}
void Read(void *instance, StorageRequest *request, PieceMember *member, StorageOperations *operation) {
    if (!member->FirstOfPiece)
        return StorageOperations_Complete(operation, 0, 0);
    // A piece that was given no body gets an empty entry here and completes without error, adding
    // no length.
    const std::vector<uint8_t> &body = static_cast<MemoryBackend *>(instance)->bodies[member->PieceIndex];
    // Checked before the casts to int32_t below. A request without a buffer has capacity 0, so a
    // body of even one byte ends here.
    if ((int64_t)body.size() > StorageRequest_GetCapacity(request) - member->PaddedOffset)
        return StorageOperations_Complete(operation, WebError_SizeLimit, 0);
    StorageRequest_Write(request, member->PaddedOffset, body.data(), (int32_t)body.size());
    // Added, not set: a request may hold several pieces, and bodies of 100 and 50 bytes leave a
    // length of 150.
    StorageRequest_AddLength(request, (int32_t)body.size());
    StorageOperations_Complete(operation, 0, 0);
}
void Write(void *, StorageRequest *, PieceMember *, StorageOperations *operation) {
    StorageOperations_Complete(operation, STORAGE_ERROR_NOT_IMPLEMENTED, 0);
}
void ErasePiece(void *, const MetaFile *, int32_t, StorageOperations *operation) {
    StorageOperations_Complete(operation, STORAGE_ERROR_NOT_IMPLEMENTED, 0);
}
void FileOperation(void *, const FileListMember *, StorageOperations *operation) {
    StorageOperations_Complete(operation, STORAGE_ERROR_NOT_IMPLEMENTED, 0);
}

// The slots are positional; the null one is where the web back ends put StorageWeb_SetActive.
const BackendOps kOps = {"StorageMemory", Create, Destroy, Attach,     Configure,     Stop,         nullptr,
                         Status,          Read,   Write,   ErasePiece, FileOperation, FileOperation};

} // namespace

const BackendOps *StorageMemory_GetOps() {
    return &kOps;
}

void StorageMemory_SetBody(Storage *storage, int32_t index, const void *bytes, size_t length) {
    // The back end pointer is untyped, so the table's address is what proves the cast below.
    CHECK_ASSERT(Storage_GetOps(storage) == &kOps, "Storage has no memory back end");
    auto *backend = static_cast<MemoryBackend *>(Storage_GetBackend(storage));
    const uint8_t *first = static_cast<const uint8_t *>(bytes);
    // Replaces an earlier body of the same piece.
    backend->bodies[index].assign(first, first + length);
}
