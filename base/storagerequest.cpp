// Storage requests: cutting pieces into members, the page-aligned buffer, the piece header, and the decoders that
// take the stored encodings off the buffer one at a time (container, inflate, delta, padding) before the digest check.
#include "base/storagerequest.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>

#include <zlib.h>

#include "base/padding.h"
#include "base/storage.h"
#include "base/vcdiffdecoder.h"
#include "core/check.h"
#include "core/clocks.h"
#include "core/core-class.h"
#include "core/platform.h"
#include "crypto/aes.h"
#include "crypto/hash.h"
#include "crypto/hmac.h"

struct StorageRequest {
    Class header;
    std::vector<PieceMember> members;
    VCDiffDecoder *decoder = nullptr;
    const MetaFile *metafile = nullptr;
    Storage *storage = nullptr;
    StorageRequest *source = nullptr;
    double startTime = 0;
    int32_t errorCount = 0;
    int32_t copyState = 0;
    uint8_t flags = STORAGE_FLAG_PAD;
    std::atomic<int32_t> references{0};
    std::atomic<int32_t> length{0};
    int32_t total = 0;
    int32_t capacity = 0;
    int32_t index = -1;
    z_stream inflater{};
    uint8_t *memory = nullptr; // the allocation (a large block: data starts at it, on a page boundary)
    size_t memorySize = 0;
    uint8_t *data = nullptr;
    size_t zeroed = 0; // bytes from the data start known to be zero
    // Set when the buffer is to be zeroed before its next use: the zeroing runs on the thread that first touches the
    // data (a storage step), not on the owner that resets and hands out requests.
    std::atomic<bool> zeroPending{false};
    // While zeroing is pending, the bytes before this offset were written in order by StorageRequest_Write since
    // the reset and need none: a body written from the start into a reused buffer is never zeroed first.
    size_t pendingFrom = 0;
    // The fill under way (StorageRequest_GetBufferToFill) while zeroing is pending: its range, and where the ordered
    // writes reached before it; fillEnd 0 for none.
    size_t fillOffset = 0;
    size_t fillEnd = 0;
    size_t fillBase = 0;
    std::mutex zeroLock;
    std::vector<uint8_t> input;
    bool skipped = false;
    bool deltaAllowed = true;
};

namespace {

constexpr const char *kLogName = "StorageRequest";
constexpr int kInflateWindowBits = 47; // 32 KiB window, zlib or gzip header detected

StorageRequest *Check(const StorageRequest *request) {
    CHECK_POINTER(request);
    CHECK_TAG(request, STORAGEREQUEST_CLASS_ID, Class_GetClassId(request));
    return const_cast<StorageRequest *>(request);
}

// With zeroLock held and zeroing pending: zeroes what the ordered writes did not reach.
void ZeroPendingLocked(StorageRequest *r) {
    // The count of known zero bytes stays as it was: callers other than StorageRequest_GetBuffer may write next.
    if (r->data != nullptr && r->pendingFrom < (size_t)r->capacity)
        memset(r->data + r->pendingFrom, 0, (size_t)r->capacity - r->pendingFrom);
    r->zeroPending.store(false, std::memory_order_release);
}

// Zeroes the buffer when a reset or a reuse asked for it; every reader and writer of the data that may reach any
// byte calls this first.
void ZeroPending(StorageRequest *r) {
    if (!r->zeroPending.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(r->zeroLock);
    if (r->zeroPending.load(std::memory_order_relaxed))
        ZeroPendingLocked(r);
}

// For a decoder that reads and writes only the first `end` bytes: those the ordered writes reached are the data and
// need no zeroing, so the rest of the buffer stays pending (a piece body read in order is never zeroed first). A
// reach further has the zeroing done now.
void ZeroPendingBeyond(StorageRequest *r, size_t end) {
    if (!r->zeroPending.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(r->zeroLock);
    if (r->zeroPending.load(std::memory_order_relaxed) && end > r->pendingFrom)
        ZeroPendingLocked(r);
}

// Bytes [offset, offset + count) are about to hold data: while zeroing is pending, a write that continues the
// ordered ones moves the zeroing past its bytes (so it cannot wipe them later); a write beyond leaves a gap that must
// read as zero, so the rest is zeroed now.
void NoteWrite(StorageRequest *r, size_t offset, size_t count) {
    if (!r->zeroPending.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(r->zeroLock);
    if (!r->zeroPending.load(std::memory_order_relaxed))
        return;
    if (offset > r->pendingFrom)
        return ZeroPendingLocked(r);
    r->pendingFrom = std::max(r->pendingFrom, offset + count);
    if (r->pendingFrom >= (size_t)r->capacity)
        r->zeroPending.store(false, std::memory_order_release);
}

// Asks for the buffer to be zeroed before its next use; owner thread, no buffer reference held.
void RequestZeroing(StorageRequest *r) {
    r->pendingFrom = 0;
    r->zeroPending.store(true, std::memory_order_release);
}

void CheckNoReferences(const StorageRequest *request) {
    const int32_t held = request->references.load();
    CHECK_ASSERT(held == 0, "Reference to buffer not released before being reset [%d]", held);
}

void Trace(StorageRequest *request, int32_t level, const char *format, ...) {
    va_list args;
    va_start(args, format);
    ClassLog_TraceV(&request->header.Log, request, kLogName, level, format, args);
    va_end(args);
}

// Secrets leave memory before it is given back; a plain memset could be dropped as a dead store.
void Wipe(void *bytes, size_t length) {
    volatile uint8_t *p = static_cast<volatile uint8_t *>(bytes);
    while (length-- > 0)
        *p++ = 0;
}

uint32_t ReadBig16(const uint8_t *p) {
    return ((uint32_t)p[0] << 8) | p[1];
}

uint32_t ReadBig32(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

void CopyToInput(StorageRequest *request) {
    const size_t length = (size_t)request->length.load();
    const size_t wanted = std::max(length, (size_t)STORAGEREQUEST_MIN_INPUT);
    if (request->input.size() < wanted) {
        // The copy of an earlier piece is not kept while the larger one is made: growing in place would hold both
        // at once, a third buffer of the piece's size beside the two its cost counts.
        std::vector<uint8_t>().swap(request->input);
        request->input.resize(wanted);
    }
    if (length > 0)
        memcpy(request->input.data(), request->data, length);
}

// Hands the decoder a copy of the data (the decoder writes into the buffer) and reads the window's fields.
bool ReadWindowFromCopy(StorageRequest *request) {
    if (request->data == nullptr)
        return false;
    CopyToInput(request);
    VCDiffDecoder_SetInput(request->decoder, request->input.data(), (uint32_t)request->length.load());
    return VCDiffDecoder_ReadWindow(request->decoder);
}

void DeleteRequest(void **object) {
    auto *request = static_cast<StorageRequest *>(*object);
    *object = nullptr;
    delete request;
}

// One member as the cutting rules find it, before its buffer offsets are known.
struct Cut {
    const FileListMember *file;
    int64_t contentOffset;
    int64_t fileOffset;
    int64_t length;
    int64_t padding;
};

// Rule A: every file carries its own padding, which ends the last piece the file reaches.
bool CutByFilePadding(const MetaFile *metafile, int32_t index, std::vector<Cut> *cuts) {
    const FileList *files = MetaFile_GetFiles(metafile);
    const PieceList *list = MetaFile_GetPieceList(metafile);
    const int64_t pieceSize = list->PieceSize;
    const int64_t start = (int64_t)index * pieceSize;
    const FileListMember *first = FileList_FindByOffset(files, start);
    if (first == nullptr)
        return false;
    size_t k = (size_t)(first - files->Entries.data());
    int64_t offsetInFile = start - first->Offset;
    int64_t position = start;
    int64_t free = pieceSize;
    const int64_t lastPiece = std::max<int64_t>(list->Count - 1, 0);
    for (; k < files->Entries.size() && free > 0; k++, offsetInFile = 0) {
        const FileListMember &file = files->Entries[k];
        // A file must begin where the one before it ended, padding included, or the piece has a hole.
        if (file.Offset + offsetInFile != position)
            return false;
        const int64_t length = std::min(file.Size - offsetInFile, free);
        if (length < 0)
            return false;
        int64_t lastTouched =
            file.Size + file.Pad > 0 ? (file.Offset + file.Size + file.Pad - 1) / pieceSize : file.Offset / pieceSize;
        if (file.Size == 0)
            lastTouched = std::min(lastTouched, lastPiece);
        const int64_t padding = lastTouched == index ? file.Pad : 0;
        if (padding < 0 || length + padding > free)
            return false;
        cuts->push_back({&file, position, offsetInFile, length, padding});
        position += length + padding;
        free -= length + padding;
    }
    return free == 0;
}

// Rule B: the pad ranges are holes in the content; each one that meets a file's part of the piece ends a member.
bool CutByPadRanges(const MetaFile *metafile, int32_t index, std::vector<Cut> *cuts) {
    const FileList *files = MetaFile_GetFiles(metafile);
    const PieceList *list = MetaFile_GetPieceList(metafile);
    const std::vector<PadRange> &ranges = *MetaFile_GetPadRanges(metafile);
    const int64_t pieceSize = list->PieceSize;
    const int64_t start = (int64_t)index * pieceSize;
    const int64_t end = start + pieceSize - 1;
    const bool lastPiece = index == list->Count - 1;
    const FileListMember *first = FileList_FindByOffset(files, start);
    if (first == nullptr)
        return false;
    int64_t offsetInFile = start - first->Offset - PadRanges_CountInSpan(ranges, first->Offset, start - 1);
    for (size_t k = (size_t)(first - files->Entries.data()); k < files->Entries.size(); k++, offsetInFile = 0) {
        const FileListMember &file = files->Entries[k];
        if (file.Offset > end && !(lastPiece && file.Size == 0))
            break;
        if (file.Size == 0) {
            if (file.Offset >= start || lastPiece) {
                if (file.Pad < 0 || file.Pad > INT32_MAX)
                    return false;
                cuts->push_back({&file, file.Offset, 0, 0, file.Pad});
            }
            continue;
        }
        const int64_t partEnd = std::min(end, file.Offset + file.Size + file.Pad - 1);
        int64_t at = std::max(file.Offset, start);
        int64_t inFile = offsetInFile;
        auto range = std::upper_bound(ranges.begin(), ranges.end(), at,
                                      [](int64_t value, const PadRange &r) { return value < r.Offset; });
        if (range != ranges.begin())
            --range;
        for (; range != ranges.end() && range->Offset <= partEnd && at <= partEnd; ++range) {
            const int64_t rangeLast = range->Offset + range->Size - 1;
            if (rangeLast < at)
                continue;
            const int64_t overlapFirst = std::max(range->Offset, at);
            const int64_t overlapLast = std::min(rangeLast, partEnd);
            cuts->push_back({&file, at, inFile, overlapFirst - at, overlapLast - overlapFirst + 1});
            inFile += overlapFirst - at;
            at = overlapLast + 1;
        }
        if (at <= partEnd)
            cuts->push_back({&file, at, inFile, partEnd - at + 1, 0});
    }
    return !cuts->empty();
}

void AddMember(StorageRequest *request, const Cut &cut, int32_t index) {
    PieceMember member{};
    member.File = cut.file;
    member.ContentOffset = (uint64_t)cut.contentOffset;
    member.FileOffset = (uint64_t)cut.fileOffset;
    member.PieceIndex = index;
    member.Length = (int32_t)cut.length;
    member.Padding = (int32_t)cut.padding;
    member.FirstOfPiece = true;
    if (!request->members.empty()) {
        PieceMember &previous = request->members.back();
        member.CompactOffset = previous.CompactOffset + previous.Length;
        member.PaddedOffset = previous.PaddedOffset + previous.Length + previous.Padding;
        // A piece added earlier ended with both flags set; a member that continues its file or piece takes them.
        previous.LastOfFile = previous.File != member.File;
        previous.LastOfPiece = previous.PieceIndex != index;
        member.FirstOfPiece = previous.PieceIndex != index;
    }
    request->members.push_back(member);
}

const HashInterface *ContainerHash(std::string_view name) {
    // The container names only the SHA digests; the other tables the hash module knows are not accepted here.
    for (const char *known : {"SHA1", "SHA256", "SHA384", "SHA512"})
        if (name == known)
            return Hash_FindInterfaceByName(name);
    return nullptr;
}

// Reads the container's fields in order, each checked against the data's length.
struct ContainerReader {
    const uint8_t *data;
    size_t length;
    size_t at = 0;
    bool ok = true;

    const uint8_t *Take(size_t count) {
        if (!ok || count > length - at) {
            ok = false;
            return nullptr;
        }
        const uint8_t *p = data + at;
        at += count;
        return p;
    }
    const HashInterface *TakeHashName() {
        const uint8_t *size = Take(1);
        const uint8_t *name = size != nullptr ? Take(*size) : nullptr;
        const HashInterface *hash =
            name != nullptr ? ContainerHash(std::string_view(reinterpret_cast<const char *>(name), *size)) : nullptr;
        if (hash == nullptr)
            ok = false;
        return hash;
    }
};

bool DigestMatches(const HashInterface *hash, const uint8_t *bytes, size_t length, const uint8_t *expected) {
    uint8_t digest[HASH_MAXSIZE];
    return Hash_Compute(hash, bytes, length, digest, sizeof digest) &&
           memcmp(digest, expected, (size_t)hash->kDigestSize) == 0;
}

} // namespace

StorageRequest *StorageRequest_Create() {
    auto *request = new StorageRequest;
    Class_Construct(request, STORAGEREQUEST_CLASS_ID, DeleteRequest);
    request->decoder = VCDiffDecoder_Create();
    const int status = inflateInit2(&request->inflater, kInflateWindowBits);
    if (status != Z_OK)
        FATAL("StorageRequest failed initialize zlib stream (%d)", status);
    StorageRequest_Reset(request);
    return request;
}

void StorageRequest_Free(StorageRequest **request) {
    CHECK_POINTER(request);
    if (*request == nullptr)
        return;
    StorageRequest *r = Check(*request);
    *request = nullptr;
    CheckNoReferences(r);
    const int status = inflateEnd(&r->inflater);
    if (status != Z_OK)
        FATAL("StorageRequest failed finalize zlib stream (%d)", status);
    StorageRequest_Free(&r->source);
    Class_Release(&r->decoder);
    Platform_FreeLargeBlock(r->memory, r->memorySize);
    void *object = r;
    DeleteRequest(&object);
}

void StorageRequest_Reset(StorageRequest *request) {
    StorageRequest *r = Check(request);
    CheckNoReferences(r);
    r->members.clear();
    r->skipped = false;
    r->deltaAllowed = true;
    r->startTime = Time_GetMonotonic();
    r->storage = nullptr;
    r->copyState = 0;
    r->length = 0;
    r->total = 0;
    r->flags = STORAGE_FLAG_PAD;
    r->index = -1;
    if (r->data != nullptr && r->zeroed < (size_t)r->capacity)
        RequestZeroing(r);
}

bool StorageRequest_AddPiece(StorageRequest *request, int32_t index) {
    StorageRequest *r = Check(request);
    CHECK_ASSERT(index >= 0, "Invalid index %d", index);
    CheckNoReferences(r);
    CHECK_POINTER(r->metafile);
    for (const PieceMember &member : r->members)
        if (member.PieceIndex == index)
            return true;
    const PieceList *list = MetaFile_GetPieceList(r->metafile);
    if (list->PieceSize <= 0 || index >= list->Count ||
        (int64_t)r->total + list->PieceSize + STORAGEREQUEST_SLACK > INT32_MAX)
        return false;
    std::vector<Cut> cuts;
    const bool ok = MetaFile_GetPadRanges(r->metafile)->empty() ? CutByFilePadding(r->metafile, index, &cuts)
                                                                : CutByPadRanges(r->metafile, index, &cuts);
    if (!ok)
        return false;
    r->index = r->index < 0 ? index : std::min(r->index, index);
    r->total += list->PieceSize;
    for (const Cut &cut : cuts)
        AddMember(r, cut, index);
    r->members.back().LastOfFile = true;
    r->members.back().LastOfPiece = true;
    return true;
}

bool StorageRequest_AllocateBuffer(StorageRequest *request) {
    StorageRequest *r = Check(request);
    const size_t page = Platform_GetPageSize();
    const size_t needed = (size_t)r->total + STORAGEREQUEST_SLACK;
    if (r->memory != nullptr && r->memorySize >= needed + 2 * page) {
        r->capacity = (int32_t)needed;
        if (r->zeroed < needed)
            RequestZeroing(r);
        return true;
    }
    CheckNoReferences(r);
    Platform_FreeLargeBlock(r->memory, r->memorySize);
    r->memory = nullptr;
    r->data = nullptr;
    r->capacity = 0;
    r->memorySize = 0;
    r->zeroed = 0;
    // A mapping of its own comes zero-filled from the system: nothing is written (and no page touched) until the
    // data arrives.
    auto *memory = static_cast<uint8_t *>(Platform_AllocateLargeBlock(needed + 2 * page));
    if (memory == nullptr)
        return false;
    r->memory = memory;
    r->memorySize = needed + 2 * page;
    r->data = memory;
    r->capacity = (int32_t)needed;
    r->zeroed = r->memorySize;
    r->zeroPending.store(false, std::memory_order_release);
    return true;
}

void StorageRequest_SwapBuffers(StorageRequest *a, StorageRequest *b) {
    StorageRequest *x = Check(a), *y = Check(b);
    CheckNoReferences(x);
    CheckNoReferences(y);
    CHECK_ASSERT(x->fillEnd == 0 && y->fillEnd == 0, "Buffer swapped during a fill");
    std::swap(x->memory, y->memory);
    std::swap(x->memorySize, y->memorySize);
    std::swap(x->data, y->data);
    std::swap(x->capacity, y->capacity);
    std::swap(x->zeroed, y->zeroed);
    std::swap(x->pendingFrom, y->pendingFrom);
    std::swap(x->flags, y->flags);
    std::swap(x->input, y->input);
    const bool pending = x->zeroPending.load();
    x->zeroPending.store(y->zeroPending.load());
    y->zeroPending.store(pending);
    const int32_t length = x->length.load();
    x->length.store(y->length.load());
    y->length.store(length);
}

uint8_t *StorageRequest_GetBuffer(StorageRequest *request, int32_t offset) {
    StorageRequest *r = Check(request);
    if (r->data == nullptr)
        return nullptr;
    CHECK_ASSERT(offset >= 0 && offset <= r->capacity, "Buffer offset out of range (%d)", offset);
    ZeroPending(r);
    r->references++;
    r->zeroed = 0;
    return r->data + offset;
}

bool StorageRequest_Write(StorageRequest *request, int32_t offset, const void *bytes, int32_t count) {
    StorageRequest *r = Check(request);
    if (r->data == nullptr)
        return false;
    CHECK_ASSERT(offset >= 0 && count >= 0 && (int64_t)offset + count <= r->capacity,
                 "Buffer write out of range (%d, %d)", offset, count);
    NoteWrite(r, (size_t)offset, (size_t)count);
    r->references++;
    r->zeroed = 0;
    if (count > 0)
        memcpy(r->data + offset, bytes, (size_t)count);
    r->references--;
    return true;
}

uint8_t *StorageRequest_GetBufferToFill(StorageRequest *request, int32_t offset, int32_t count) {
    StorageRequest *r = Check(request);
    if (r->data == nullptr)
        return nullptr;
    CHECK_ASSERT(offset >= 0 && count >= 0 && (int64_t)offset + count <= r->capacity,
                 "Buffer fill out of range (%d, %d)", offset, count);
    if (r->zeroPending.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(r->zeroLock);
        if (r->zeroPending.load(std::memory_order_relaxed)) {
            if ((size_t)offset <= r->pendingFrom && r->fillEnd == 0) {
                // The whole range is kept from the zeroing while the fill runs; its end gives back what it missed.
                r->fillOffset = (size_t)offset;
                r->fillEnd = (size_t)offset + (size_t)count;
                r->fillBase = r->pendingFrom;
                r->pendingFrom = std::max(r->pendingFrom, r->fillEnd);
            } else {
                ZeroPendingLocked(r);
            }
        }
    }
    r->references++;
    r->zeroed = 0;
    return r->data + offset;
}

void StorageRequest_ReleaseFilled(StorageRequest *request, uint8_t **pointer, int32_t written) {
    StorageRequest *r = Check(request);
    CHECK_POINTER(pointer);
    if (*pointer == nullptr)
        return;
    const size_t offset = (size_t)(*pointer - r->data);
    {
        std::lock_guard<std::mutex> lock(r->zeroLock);
        if (r->fillEnd != 0 && r->fillOffset == offset) {
            const size_t filled = offset + (size_t)std::clamp<int64_t>(written, 0, (int64_t)(r->fillEnd - offset));
            // Bytes before fillBase were written in order before the fill and keep what they hold; from there on,
            // what the fill did not reach was owed zeroing.
            const size_t owed = std::max(filled, r->fillBase);
            if (r->zeroPending.load(std::memory_order_relaxed) && r->pendingFrom == std::max(r->fillBase, r->fillEnd))
                r->pendingFrom = owed;
            else if (owed < r->fillEnd)
                // The zeroing ran meanwhile and passed over the range: the bytes it skipped are zeroed here.
                memset(r->data + owed, 0, r->fillEnd - owed);
            r->fillEnd = 0;
        }
    }
    StorageRequest_ReleaseBuffer(r, pointer);
}

void StorageRequest_ReleaseBuffer(StorageRequest *request, uint8_t **pointer) {
    StorageRequest *r = Check(request);
    CHECK_POINTER(pointer);
    if (*pointer == nullptr)
        return;
    *pointer = nullptr;
    CHECK_ASSERT(r->references.fetch_sub(1) > 0, "Buffer reference released twice");
}

std::vector<PieceMember> &StorageRequest_GetMembers(StorageRequest *request) {
    return Check(request)->members;
}

int32_t StorageRequest_GetLength(const StorageRequest *request) {
    return Check(request)->length.load();
}

void StorageRequest_SetLength(StorageRequest *request, int32_t length) {
    Check(request)->length = length;
}

void StorageRequest_AddLength(StorageRequest *request, int32_t count) {
    Check(request)->length += count;
}

int32_t StorageRequest_GetTotal(const StorageRequest *request) {
    return Check(request)->total;
}

int32_t StorageRequest_GetCapacity(const StorageRequest *request) {
    return Check(request)->capacity;
}

int32_t StorageRequest_GetIndex(const StorageRequest *request) {
    return Check(request)->index;
}

void StorageRequest_SetIndex(StorageRequest *request, int32_t index) {
    Check(request)->index = index;
}

void StorageRequest_SetMetaFile(StorageRequest *request, const MetaFile *metafile) {
    Check(request)->metafile = metafile;
}

const MetaFile *StorageRequest_GetMetaFile(const StorageRequest *request) {
    return Check(request)->metafile;
}

void StorageRequest_SetStorage(StorageRequest *request, Storage *storage) {
    Check(request)->storage = storage;
}

Storage *StorageRequest_GetStorage(const StorageRequest *request) {
    return Check(request)->storage;
}

double StorageRequest_GetStartTime(const StorageRequest *request) {
    return Check(request)->startTime;
}

void StorageRequest_AddError(StorageRequest *request) {
    Check(request)->errorCount++;
}

void StorageRequest_SetErrorCount(StorageRequest *request, int32_t count) {
    Check(request)->errorCount = count;
}

int32_t StorageRequest_GetErrorCount(const StorageRequest *request) {
    return Check(request)->errorCount;
}

void StorageRequest_SetCopyState(StorageRequest *request, int32_t state) {
    Check(request)->copyState = state;
}

int32_t StorageRequest_GetCopyState(const StorageRequest *request) {
    return Check(request)->copyState;
}

void StorageRequest_SetSkipped(StorageRequest *request, bool skipped) {
    Check(request)->skipped = skipped;
}

bool StorageRequest_IsSkipped(const StorageRequest *request) {
    return Check(request)->skipped;
}

void StorageRequest_SetDeltaAllowed(StorageRequest *request, bool allowed) {
    Check(request)->deltaAllowed = allowed;
}

bool StorageRequest_IsDeltaAllowed(const StorageRequest *request) {
    return Check(request)->deltaAllowed;
}

bool StorageRequest_HasFlag(const StorageRequest *request, uint8_t bits) {
    return (Check(request)->flags & bits) != 0;
}

uint8_t StorageRequest_GetFlags(const StorageRequest *request) {
    return Check(request)->flags;
}

void StorageRequest_SetFlags(StorageRequest *request, uint8_t flags) {
    Check(request)->flags = flags;
}

void StorageRequest_CreateSource(StorageRequest *request) {
    StorageRequest *r = Check(request);
    StorageRequest_Free(&r->source);
    r->source = StorageRequest_Create();
}

StorageRequest *StorageRequest_GetSource(const StorageRequest *request) {
    return Check(request)->source;
}

bool StorageRequest_SameMembers(const StorageRequest *a, const StorageRequest *b) {
    const StorageRequest *x = Check(a), *y = Check(b);
    if (x->members.empty() || x->members.size() != y->members.size())
        return false;
    for (size_t i = 0; i < x->members.size(); i++) {
        const PieceMember &m = x->members[i], &n = y->members[i];
        if (m.FileOffset != n.FileOffset || m.Length != n.Length || m.File == nullptr || n.File == nullptr ||
            m.File->Name.empty() || m.File->Name != n.File->Name)
            return false;
    }
    return true;
}

PieceHeaderResult StorageRequest_ReadPieceHeader(StorageRequest *request) {
    StorageRequest *r = Check(request);
    ZeroPendingBeyond(r, (size_t)r->length.load());
    const int32_t length = r->length.load();
    if (r->data == nullptr || length < 4 || memcmp(r->data, PIECEHEADER_MAGIC, 4) != 0)
        return PieceHeaderResult::None;
    if (length < PIECEHEADER_LENGTH)
        return PieceHeaderResult::Malformed;
    const uint8_t flags = r->data[PIECEHEADER_FLAGS_OFFSET];
    const int32_t headerLength = (flags & STORAGE_FLAG_VCDIFF) ? PIECEHEADER_DELTA_LENGTH : PIECEHEADER_LENGTH;
    if (length < headerLength)
        return PieceHeaderResult::Malformed;
    if (flags & STORAGE_FLAG_VCDIFF) {
        VCDiffDecoder_SetSourceIndex(r->decoder, ReadBig32(r->data + PIECEHEADER_SOURCE_INDEX_OFFSET));
        VCDiffDecoder_SetSourceCount(r->decoder, r->data[PIECEHEADER_SOURCE_COUNT_OFFSET]);
    }
    memmove(r->data, r->data + headerLength, (size_t)(length - headerLength));
    memset(r->data + length - headerLength, 0, (size_t)headerLength);
    r->length = length - headerLength;
    r->flags = flags;
    r->zeroed = 0;
    return PieceHeaderResult::Read;
}

int32_t StorageRequest_GetKeyCheckLength(StorageRequest *request) {
    StorageRequest *r = Check(request);
    ZeroPendingBeyond(r, (size_t)r->length.load());
    if (r->data == nullptr || r->length.load() < CONTAINER_KEYCHECK_OFFSET)
        return -1;
    return (int32_t)ReadBig16(r->data + CONTAINER_KEYCHECK_LENGTH_OFFSET);
}

int32_t StorageRequest_DecryptAes256(StorageRequest *request, int32_t keyBits, const char *password,
                                     size_t passwordLength) {
    StorageRequest *r = Check(request);
    ZeroPendingBeyond(r, (size_t)r->length.load());
    CHECK_ASSERT(keyBits > 0 && keyBits % AES_BLOCKSIZE == 0, "Bits must be a multiple of AES_BLOCKSIZE");
    if (r->data == nullptr)
        return STORAGE_DECRYPT_MALFORMED;
    ContainerReader in{r->data, (size_t)r->length.load()};
    const size_t fixedEnd =
        (size_t)std::max(CONTAINER_SALT_OFFSET + CONTAINER_SALT_SIZE, CONTAINER_IV_OFFSET + CONTAINER_IV_SIZE);
    if (in.length < fixedEnd)
        return STORAGE_DECRYPT_MALFORMED;
    in.Take(CONTAINER_KEYCHECK_LENGTH_OFFSET);
    const uint32_t keyCheckLength = ReadBig16(in.Take(2));
    if (keyCheckLength % CONTAINER_BLOCK_SIZE != 0 || keyCheckLength > CONTAINER_KEYCHECK_MAX)
        return STORAGE_DECRYPT_MALFORMED;
    const uint8_t *keyCheck = in.Take(keyCheckLength);
    const HashInterface *checkHash = in.TakeHashName();
    const uint8_t *checkDigest = in.ok ? in.Take((size_t)checkHash->kDigestSize) : nullptr;
    const uint8_t *fill = in.Take(1);
    const uint8_t *dataLengthField = in.Take(4);
    const uint32_t dataLength = in.ok ? ReadBig32(dataLengthField) : 0;
    if (!in.ok || dataLength % CONTAINER_BLOCK_SIZE != 0 || *fill > dataLength)
        return STORAGE_DECRYPT_MALFORMED;
    uint8_t *cipherData = const_cast<uint8_t *>(in.Take(dataLength));
    const size_t signedLength = in.at;
    const HashInterface *integrityHash = in.TakeHashName();
    const uint8_t *integrityDigest = in.ok ? in.Take((size_t)integrityHash->kDigestSize) : nullptr;
    if (!in.ok)
        return STORAGE_DECRYPT_MALFORMED;
    if (!DigestMatches(integrityHash, r->data, signedLength, integrityDigest))
        return STORAGE_DECRYPT_INTEGRITY;

    const size_t keySize = (size_t)keyBits / 8;
    // The derivation writes at most 65535 bytes: a longer key has no room to be made.
    uint8_t *key = keySize <= UINT16_MAX ? new (std::nothrow) uint8_t[keySize] : nullptr;
    if (key == nullptr || passwordLength > INT32_MAX ||
        !Crypto_DeriveKey(password != nullptr ? password : "", (int32_t)passwordLength, r->data + CONTAINER_SALT_OFFSET,
                          CONTAINER_SALT_SIZE, CONTAINER_KEY_ITERATIONS, key, (uint16_t)keySize)) {
        if (key != nullptr) {
            Wipe(key, keySize);
            delete[] key;
        }
        return STORAGE_DECRYPT_NO_MEMORY;
    }
    uint8_t vector[CONTAINER_IV_SIZE];
    memcpy(vector, r->data + CONTAINER_IV_OFFSET, sizeof vector);
    AES *aes = AES_Create();
    int32_t result = STORAGE_DECRYPT_OK;
    uint8_t check[CONTAINER_KEYCHECK_MAX];
    memcpy(check, keyCheck, keyCheckLength);
    if (!AES_SetMode(aes, AES_MODE_CBC) || !AES_SetKey(aes, key, (int32_t)keySize, vector, sizeof vector) ||
        !AES_Decrypt(aes, nullptr, 0, check, (int32_t)keyCheckLength)) {
        result = STORAGE_DECRYPT_NO_MEMORY;
    } else if (!DigestMatches(checkHash, check, keyCheckLength, checkDigest)) {
        result = STORAGE_DECRYPT_PASSWORD;
    } else if (!AES_SetKey(aes, key, (int32_t)keySize, vector, sizeof vector) ||
               !AES_Decrypt(aes, nullptr, 0, cipherData, (int32_t)dataLength)) {
        result = STORAGE_DECRYPT_NO_MEMORY;
    }
    Wipe(check, sizeof check);
    Wipe(key, keySize);
    delete[] key;
    AES_Delete(&aes);
    if (result != STORAGE_DECRYPT_OK)
        return result;
    const size_t plainLength = dataLength - *fill;
    const size_t oldLength = in.length;
    memmove(r->data, cipherData, plainLength);
    memset(r->data + plainLength, 0, oldLength - plainLength);
    r->length = (int32_t)plainLength;
    r->flags &= (uint8_t)~STORAGE_FLAG_AES256;
    r->zeroed = 0;
    return STORAGE_DECRYPT_OK;
}

int32_t StorageRequest_Inflate(StorageRequest *request) {
    StorageRequest *r = Check(request);
    ZeroPendingBeyond(r, (size_t)r->length.load());
    int status = inflateReset(&r->inflater);
    if (status != Z_OK)
        return status;
    if (r->data == nullptr)
        return Z_BUF_ERROR;
    CopyToInput(r);
    r->inflater.next_in = r->input.data();
    r->inflater.avail_in = (uInt)r->length.load();
    r->inflater.next_out = r->data;
    r->inflater.avail_out = (uInt)r->capacity;
    r->zeroed = 0;
    status = inflate(&r->inflater, Z_FINISH);
    NoteWrite(r, 0, r->inflater.total_out);
    if (status != Z_STREAM_END)
        return status == Z_OK ? Z_BUF_ERROR : status;
    const uLong produced = r->inflater.total_out;
    if (produced > INT32_MAX)
        FATAL("The value is too big (%lu)", produced);
    // What the old data left behind the output is not part of the piece.
    const int32_t old = r->length.load();
    if ((int32_t)produced < old)
        memset(r->data + produced, 0, (size_t)(old - (int32_t)produced));
    r->length = (int32_t)produced;
    r->flags &= (uint8_t)~STORAGE_FLAG_GZIP;
    return Z_OK;
}

void StorageRequest_RemovePadding(StorageRequest *request) {
    StorageRequest *r = Check(request);
    ZeroPending(r);
    int64_t length = 0, padding = 0;
    for (const PieceMember &member : r->members) {
        if (r->data != nullptr && member.Length > 0 && member.CompactOffset != member.PaddedOffset)
            memmove(r->data + member.CompactOffset, r->data + member.PaddedOffset, (size_t)member.Length);
        length += member.Length;
        padding += member.Padding;
    }
    if (r->data != nullptr && padding > 0)
        memset(r->data + length, 0, (size_t)padding);
    r->length = (int32_t)length;
    r->flags &= (uint8_t)~STORAGE_FLAG_PAD;
    r->zeroed = 0;
}

void StorageRequest_AddPadding(StorageRequest *request) {
    StorageRequest *r = Check(request);
    ZeroPending(r);
    int64_t length = 0;
    for (auto it = r->members.rbegin(); it != r->members.rend(); ++it) {
        if (r->data != nullptr) {
            if (it->Length > 0 && it->CompactOffset != it->PaddedOffset)
                memmove(r->data + it->PaddedOffset, r->data + it->CompactOffset, (size_t)it->Length);
            if (it->Padding > 0)
                memset(r->data + it->PaddedOffset + it->Length, 0, (size_t)it->Padding);
        }
        length += (int64_t)it->Length + it->Padding;
    }
    r->length = (int32_t)length;
    r->flags |= STORAGE_FLAG_PAD;
    r->zeroed = 0;
}

bool StorageRequest_ReadDeltaWindow(StorageRequest *request, int32_t *sourceIndex, int32_t *sourceCount) {
    StorageRequest *r = Check(request);
    CHECK_POINTER(sourceIndex);
    CHECK_POINTER(sourceCount);
    if (!(r->flags & STORAGE_FLAG_VCDIFF))
        return true;
    if (!ReadWindowFromCopy(r))
        return false;
    *sourceIndex = (int32_t)VCDiffDecoder_GetSourceIndex(r->decoder);
    *sourceCount = (int32_t)VCDiffDecoder_GetSourceCount(r->decoder);
    Trace(r, 0, "VCDiff DestIndex(%d) SourceIndex(%d) Count(%d)", r->index, *sourceIndex, *sourceCount);
    return true;
}

bool StorageRequest_DecodeDelta(StorageRequest *request) {
    StorageRequest *r = Check(request);
    ZeroPending(r);
    if (!(r->flags & STORAGE_FLAG_VCDIFF))
        return true;
    // The window is read again from a fresh copy: the data may have changed since the source was fetched.
    if (r->source == nullptr || !ReadWindowFromCopy(r))
        return false;
    StorageRequest *source = r->source;
    uint8_t *sourceBytes = StorageRequest_GetBuffer(source, 0);
    static const uint8_t kEmpty[1] = {0};
    VCDiffDecoder_SetSource(r->decoder, sourceBytes != nullptr ? sourceBytes : kEmpty,
                            sourceBytes != nullptr ? (uint32_t)source->length.load() : 0);
    uint64_t position = 0;
    r->zeroed = 0;
    const bool ok = VCDiffDecoder_Decode(r->decoder, r->data, (uint64_t)r->total, &position);
    StorageRequest_ReleaseBuffer(source, &sourceBytes);
    if (!ok)
        return false;
    const int32_t old = r->length.load();
    if ((int64_t)position < old)
        memset(r->data + position, 0, (size_t)(old - (int64_t)position));
    r->length = (int32_t)position;
    r->flags &= (uint8_t)~STORAGE_FLAG_VCDIFF;
    return true;
}

DigestCheck StorageRequest_CheckDigests(StorageRequest *request, int32_t *piece) {
    StorageRequest *r = Check(request);
    ZeroPendingBeyond(r, (size_t)r->length.load());
    CHECK_POINTER(piece);
    CHECK_POINTER(r->metafile);
    const PieceList *list = MetaFile_GetPieceList(r->metafile);
    const HashInterface *hash = PieceList_GetHash(list);
    const bool padded = (r->flags & STORAGE_FLAG_PAD) != 0;
    int64_t rangeStart = 0, rangeSize = 0;
    for (const PieceMember &member : r->members) {
        const int64_t size = member.Length + (padded ? member.Padding : 0);
        if (member.FirstOfPiece) {
            rangeStart = padded ? member.PaddedOffset : member.CompactOffset;
            rangeSize = size;
        } else {
            rangeSize += size;
        }
        if (!member.LastOfPiece)
            continue;
        *piece = member.PieceIndex;
        if (r->length.load() < rangeStart + rangeSize)
            return DigestCheck::Short;
        if (hash == nullptr || r->data == nullptr || member.PieceIndex >= list->Count)
            return DigestCheck::Mismatch;
        uint8_t digest[HASH_MAXSIZE];
        if (!Hash_Compute(hash, r->data + rangeStart, (size_t)rangeSize, digest, sizeof digest) ||
            !PieceList_DigestEquals(list, member.PieceIndex, digest, (size_t)hash->kDigestSize))
            return DigestCheck::Mismatch;
    }
    return DigestCheck::Match;
}
