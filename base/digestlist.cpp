// The piece list: digests kept in one contiguous buffer, filled value by value while the metafile streams in.
#include "base/digestlist.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/base64.h"
#include "core/check.h"
#include "core/str.h"

namespace {

constexpr const char *DEFAULT_ALGORITHM = "SHA1";
// Counted in digests, not bytes: with 20-byte digests the buffer grows by at least 100 × 20 = 2000
// bytes.
constexpr size_t DIGEST_GROWTH = 100;

// The sizes are compared first because the comparison takes a single length; without that, a key
// that is only a prefix could match or the shorter text be overrun.
bool EqualNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && Str_EqualNNoCase(a.data(), b.data(), a.size());
}

} // namespace

void PieceList_Init(PieceList *list) {
    CHECK_POINTER(list);
    list->Digests.clear();
    list->Count = 0;
    list->PieceSize = PIECELIST_DEFAULT_PIECE_SIZE;
    // 0 means not yet known: the first accepted digest sets the length for the whole list.
    list->DigestLength = 0;
    snprintf(list->Algorithm, sizeof list->Algorithm, "%s", DEFAULT_ALGORITHM);
    list->HashPadding = true;
}

void PieceList_Reset(PieceList *list) {
    PieceList_Init(list);
}

static bool PieceList_AddDigest(PieceList *list, std::string_view text, int32_t *errorCode) {
    std::vector<uint8_t> digest = Base64_Decode(text, true);
    // Look-ups find piece i at i × DigestLength, so one digest of another length would shift those
    // after it. The test comes before any change, so a refused digest leaves the list as it was.
    if (digest.empty() || digest.size() > PIECELIST_MAX_DIGEST_LENGTH ||
        (list->DigestLength != 0 && digest.size() != (size_t)list->DigestLength)) {
        *errorCode = PIECELIST_ERROR_DIGEST;
        return false;
    }
    list->DigestLength = (int32_t)digest.size();
    // The buffer at least doubles: a step of a fixed size copied the whole buffer every few digests, which made a
    // metafile's load quadratic in its piece count. The fixed step stays the least growth.
    if (list->Digests.size() == list->Digests.capacity())
        list->Digests.reserve(list->Digests.size() + std::max(list->Digests.size(), DIGEST_GROWTH * digest.size()));
    list->Digests.insert(list->Digests.end(), digest.begin(), digest.end());
    list->Count++;
    return true;
}

// Unknown members are accepted without effect; only a refused digest gives false.
bool PieceList_OnKey(PieceList *list, std::string_view key, std::string_view index, std::string_view value,
                     int32_t *errorCode) {
    CHECK_POINTER(list);
    if (EqualNoCase(key, "digests")) {
        if (index.empty())
            return true;
        // The index is not passed on: digests are appended as they arrive, so arrival order
        // decides the piece number.
        return PieceList_AddDigest(list, value, errorCode);
    }
    if (EqualNoCase(key, "algorithm")) {
        // A longer name is cut to 319 characters, leaving room for the terminator.
        size_t length = std::min(value.size(), PIECELIST_ALGORITHM_SIZE - 1);
        memcpy(list->Algorithm, value.data(), length);
        list->Algorithm[length] = '\0';
    } else if (EqualNoCase(key, "hashPadding")) {
        // Any value other than "true", in whatever letter case, turns padding off.
        list->HashPadding = EqualNoCase(value, "true");
    } else if (EqualNoCase(key, "size")) {
        int64_t size;
        // Text that is no 32-bit number leaves the earlier size in place. Zero and negative sizes
        // are stored here; MetaFile_CheckGeometry refuses them later.
        if (Str_ReadDecimal(value, INT32_MIN, INT32_MAX, &size))
            list->PieceSize = (int32_t)size;
    }
    return true;
}

int64_t PieceList_GetPieceOffset(const PieceList *list, int64_t index) {
    CHECK_POINTER(list);
    return index * list->PieceSize;
}

int64_t PieceList_GetPieceLast(const PieceList *list, int64_t index) {
    CHECK_POINTER(list);
    // Widened before multiplying, since offsets soon pass 32 bits. At size 4194304, piece 0 ends
    // at 4194303 and piece 1 at 8388607.
    return (int64_t)list->PieceSize * (index + 1) - 1;
}

PieceRange PieceList_GetPieceRange(const PieceList *list, int64_t offset, int64_t extra, bool clamp) {
    CHECK_POINTER(list);
    if (list->PieceSize <= 0)
        return {0, 0};
    // The end is inclusive, so a span of n bytes needs extra = n - 1. At size 4194304, offset
    // 4194304 with extra 4194303 gives pieces 1 to 1; one more byte gives 1 to 2.
    PieceRange range = {offset / list->PieceSize, (offset + extra) / list->PieceSize};
    if (clamp) {
        // An empty list would make the top -1, below the lower bound, which std::clamp does not
        // allow. It yields {0, 0} instead, although piece 0 does not exist.
        int64_t top = std::max<int64_t>(list->Count - 1, 0);
        range.First = std::clamp<int64_t>(range.First, 0, top);
        range.Last = std::clamp<int64_t>(range.Last, 0, top);
    }
    return range;
}

void PieceList_CopyDigest(const PieceList *list, int32_t index, uint8_t *buffer, size_t bufferSize) {
    CHECK_POINTER(list);
    CHECK_POINTER(buffer);
    CHECK_ASSERT(index >= 0 && index < list->Count, "index out of bounds");
    // A smaller buffer gets only the leading bytes; in a larger one the rest stays untouched.
    size_t length = std::min((size_t)list->DigestLength, bufferSize);
    if (length > 0)
        memcpy(buffer, list->Digests.data() + (size_t)index * list->DigestLength, length);
}

std::string PieceList_GetDigestText(const PieceList *list, int32_t index) {
    CHECK_POINTER(list);
    CHECK_ASSERT(index >= 0 && index < list->Count, "index out of bounds");
    return Str_ToHex(list->Digests.data() + (size_t)index * list->DigestLength, list->DigestLength, true);
}

bool PieceList_DigestEquals(const PieceList *list, int32_t index, const uint8_t *bytes, size_t length) {
    CHECK_POINTER(list);
    // Unlike the two functions above, a bad index here is a plain mismatch and does not stop the
    // program.
    if (index < 0 || index >= list->Count || length != (size_t)list->DigestLength)
        return false;
    return memcmp(list->Digests.data() + (size_t)index * list->DigestLength, bytes, length) == 0;
}

// The caller's buffer must hold at least DigestLength bytes, as no length is passed. The scan is
// linear in the piece count.
int32_t PieceList_FindDigest(const PieceList *list, const uint8_t *bytes) {
    CHECK_POINTER(list);
    if (list->Count == 0 || list->DigestLength == 0)
        return -1;
    for (int32_t i = 0; i < list->Count; i++)
        if (memcmp(list->Digests.data() + (size_t)i * list->DigestLength, bytes, list->DigestLength) == 0)
            return i;
    return -1;
}

const HashInterface *PieceList_GetHash(const PieceList *list) {
    CHECK_POINTER(list);
    // The name is kept as read, without a check against the known hashes, so callers must handle
    // null.
    return Hash_GetInterfaceByName(list->Algorithm);
}
