// The HTTP piece back end: its configuration and how a piece becomes a URL; the transfers are the shared machine's.
#include "base/storagehttppiece.h"

#include "base/storagehttp_internal.h"
#include "core/dictionary.h"

namespace {

// The piece's name by the delta template when the request allows a delta and the installed build is known, else
// by the piece template; decided at every start, so a withdrawn delta permission fetches the whole piece.
bool PreparePiece(StorageWebBackend *backend, StorageRequest *request, PieceMember *member, StorageWebTarget *out) {
    const MetaFile *metafile = StorageRequest_GetMetaFile(request);
    const bool delta = StorageRequest_IsDeltaAllowed(request) && !backend->source.empty();
    out->name =
        delta ? Storage_Format(backend->storage, backend->deltaFormat.c_str(), metafile, member->PieceIndex,
                               backend->source.c_str())
              : Storage_Format(backend->storage, backend->pieceFormat.c_str(), metafile, member->PieceIndex, nullptr);
    out->url = StorageWeb_MakeUrl(backend, out->name);
    out->mayBeMissing = delta;
    out->bufferOffset = member->PaddedOffset;
    out->limit = StorageRequest_GetCapacity(request) - member->PaddedOffset;
    return true;
}

const StorageWebVariant kVariant = {
    STORAGEHTTPPIECE_CLASS_ID, "StorageHTTPPiece", "storageHttpPiece", true, false, PreparePiece};

void *Create() {
    return StorageWeb_Create(&kVariant);
}

bool ReadText(Dictionary *connection, const char *key, std::string *out) {
    const char *text = nullptr;
    size_t length = 0;
    if (!Dictionary_GetValueByKey(connection, key, &text, &length) || text == nullptr)
        return false;
    out->assign(text, length);
    return true;
}

bool Configure(void *instance, Storage *storage, Dictionary *global, Dictionary *connection, uint32_t *) {
    StorageWebBackend *backend = StorageWeb_Checked(instance);
    const char *missing = nullptr;
    if (!Storage_GetNameTemplate(global, STORAGE_PIECE_FORMAT_KEY, &backend->pieceFormat))
        missing = "pieceFormat";
    else if (!Storage_GetNameTemplate(global, STORAGE_DELTA_FORMAT_KEY, &backend->deltaFormat))
        missing = "deltaFormat";
    else if (!ReadText(connection, "url", &backend->baseUrl) && !ReadText(connection, "baseUrl", &backend->baseUrl))
        missing = "baseUrl";
    else if (!ReadText(connection, "source", &backend->source))
        missing = "source";
    if (missing != nullptr) {
        Storage_Log(storage, "Configuration dictionary missing %s", missing);
        return false;
    }
    return StorageWeb_FinishConfigure(backend, storage);
}

const BackendOps kOps = StorageWeb_MakeOps("StorageHTTPPiece", Create, Configure);

} // namespace

const BackendOps *StorageHTTPPiece_GetOps() {
    return &kOps;
}
