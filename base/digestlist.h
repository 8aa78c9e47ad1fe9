// The pieces of a build's content: piece size, digest algorithm, padding rule and one digest per piece, with the
// look-ups from a piece to its bytes and digest and from a digest back to its piece.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hash.h"

constexpr int32_t PIECELIST_DEFAULT_PIECE_SIZE = 4194304;
constexpr int32_t PIECELIST_MAX_DIGEST_LENGTH = 64;
constexpr size_t PIECELIST_ALGORITHM_SIZE = 320;
// The reader's error code for a refused digest.
constexpr int32_t PIECELIST_ERROR_DIGEST = 11;

struct PieceList {
    std::vector<uint8_t> Digests; // Count × DigestLength bytes, piece i's digest at i × DigestLength
    int32_t Count;
    int32_t PieceSize;
    int32_t DigestLength;
    char Algorithm[PIECELIST_ALGORITHM_SIZE];
    bool HashPadding;
};

// The first and last piece of a byte span.
struct PieceRange {
    int64_t First;
    int64_t Last;
};

// No digests, algorithm "SHA1", hashPadding true, piece size 4194304.
void PieceList_Init(PieceList *list);
// The same as PieceList_Init, keeping the digest buffer's capacity.
void PieceList_Reset(PieceList *list);
// Takes one value of the "pieces" object (path components below "pieces"); false with *errorCode 11 for a digest
// that decodes to nothing, is longer than 64 bytes or differs in length from the first.
bool PieceList_OnKey(PieceList *list, std::string_view key, std::string_view index, std::string_view value,
                     int32_t *errorCode);
// The content offset of the piece's first byte.
int64_t PieceList_GetPieceOffset(const PieceList *list, int64_t index);
// The content offset of the piece's last byte.
int64_t PieceList_GetPieceLast(const PieceList *list, int64_t index);
// The pieces of [offset, offset + extra]; with clamp both lie in [0, count - 1]; {0, 0} for a piece size below 1.
PieceRange PieceList_GetPieceRange(const PieceList *list, int64_t offset, int64_t extra, bool clamp);
// Copies the piece's digest into the buffer (up to its size); stops on an index outside the list.
void PieceList_CopyDigest(const PieceList *list, int32_t index, uint8_t *buffer, size_t bufferSize);
// The piece's digest as lower-case hexadecimal; stops on an index outside the list.
std::string PieceList_GetDigestText(const PieceList *list, int32_t index);
// True when the bytes are exactly the piece's digest.
bool PieceList_DigestEquals(const PieceList *list, int32_t index, const uint8_t *bytes, size_t length);
// The lowest piece whose digest equals the buffer's first digest-length bytes, or -1.
int32_t PieceList_FindDigest(const PieceList *list, const uint8_t *bytes);
// The hash interface of the list's algorithm, or null when the name is unknown.
const HashInterface *PieceList_GetHash(const PieceList *list);
