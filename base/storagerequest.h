// The unit that carries consecutive pieces between storages: the members each piece is cut into, one page-aligned
// buffer with flags naming the encodings its data still has, and the decoders that take those encodings off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/metafile.h"

constexpr uint32_t STORAGEREQUEST_CLASS_ID = 0x1ff7d3a3;

// The encodings of piece data, both of a storage connection and of a request's buffer.
constexpr uint8_t STORAGE_FLAG_PAD = 0x01;    // members at their padded offsets, padding zero-filled
constexpr uint8_t STORAGE_FLAG_GZIP = 0x02;   // a zlib or gzip stream
constexpr uint8_t STORAGE_FLAG_VCDIFF = 0x04; // a delta against pieces of the installed build
constexpr uint8_t STORAGE_FLAG_AES256 = 0x08; // an enciphered container

// Room after the pieces' bytes for a header, a container or a delta slightly larger than the data.
constexpr int32_t STORAGEREQUEST_SLACK = 8192;
// The scratch copy inflate and the delta decoder read from keeps at least this much.
constexpr int32_t STORAGEREQUEST_MIN_INPUT = 1024;

// The optional header of a stored piece or delta: magic, a byte not read, the flags of the body that follows, and
// for a delta the first source piece (big-endian) and the number of source pieces.
constexpr uint8_t PIECEHEADER_MAGIC[4] = {0x6e, 0x2b, 0x3b, 0x61};
constexpr int32_t PIECEHEADER_FLAGS_OFFSET = 5;
constexpr int32_t PIECEHEADER_SOURCE_INDEX_OFFSET = 6;
constexpr int32_t PIECEHEADER_SOURCE_COUNT_OFFSET = 10;
constexpr int32_t PIECEHEADER_LENGTH = 6;
constexpr int32_t PIECEHEADER_DELTA_LENGTH = 11;

// The enciphered container. The generator of test fixtures reads these values from this header, so keep each on a
// line of its own in the form "constexpr int32_t NAME = value;".
// Two big-endian 16-bit fields open the container; writers put these values there and readers skip them.
constexpr int32_t CONTAINER_FIELD_A = 1;
constexpr int32_t CONTAINER_FIELD_B = 0;
// The key-derivation salt and the initialisation vector are read from fixed places that overlap the fields after
// them: the salt from offset 4, the vector from offset 6 (key-check length and the key-check block's first bytes).
constexpr int32_t CONTAINER_SALT_OFFSET = 4;
constexpr int32_t CONTAINER_SALT_SIZE = 16;
constexpr int32_t CONTAINER_IV_OFFSET = 6;
constexpr int32_t CONTAINER_IV_SIZE = 16;
// Key-check length (big-endian 16 bits), then the enciphered key-check block.
constexpr int32_t CONTAINER_KEYCHECK_LENGTH_OFFSET = 6;
constexpr int32_t CONTAINER_KEYCHECK_OFFSET = 8;
constexpr int32_t CONTAINER_KEYCHECK_MAX = 320;
// The key-check length writers use.
constexpr int32_t CONTAINER_KEYCHECK_WRITE_LENGTH = 32;
// PBKDF2-HMAC-SHA1 of the UTF-8 password over the salt.
constexpr int32_t CONTAINER_KEY_ITERATIONS = 1000;
constexpr int32_t CONTAINER_KEY_SIZE = 32;
// The cipher's block; key-check and data lengths are multiples of it. Key check and data each start their CBC
// chain from the initialisation vector.
constexpr int32_t CONTAINER_BLOCK_SIZE = 16;

// Results of StorageRequest_DecryptAes256.
constexpr int32_t STORAGE_DECRYPT_OK = 0;
constexpr int32_t STORAGE_DECRYPT_NO_MEMORY = 5;
constexpr int32_t STORAGE_DECRYPT_MALFORMED = 6;
constexpr int32_t STORAGE_DECRYPT_INTEGRITY = 7;
constexpr int32_t STORAGE_DECRYPT_PASSWORD = 8;

// Results of StorageRequest_ReadPieceHeader.
enum class PieceHeaderResult { None, Read, Malformed };

// Results of StorageRequest_CheckDigests.
enum class DigestCheck { Match, Short, Mismatch };

struct Storage;
struct StorageRequest;

// One part of one file inside one piece.
struct PieceMember {
    const FileListMember *File;
    uint64_t ContentOffset; // first byte in the build's content; the offset cache's key
    uint64_t FileOffset;    // first byte in the file
    int32_t PieceIndex;
    int32_t CompactOffset; // in the buffer when held without padding
    int32_t PaddedOffset;  // in the buffer when held with padding
    int32_t Length;        // bytes of file data
    int32_t Padding;       // zero bytes after the data in the padded layout
    bool Cached;
    bool LastOfFile;
    bool FirstOfPiece;
    bool LastOfPiece;
};

// A new empty request (flags pad, index -1, delta allowed, inflate stream ready); stops when zlib cannot start.
StorageRequest *StorageRequest_Create();
// Frees the request with its buffer, its source request and its decoders, and clears the pointer; null does
// nothing. A buffer reference still held stops the program.
void StorageRequest_Free(StorageRequest **request);
// Empties the request for the next piece, keeping the metafile, the source request, the error count and the
// buffer's memory (zeroed). A buffer reference still held stops the program.
void StorageRequest_Reset(StorageRequest *request);

// Adds the members of the piece (true at once when the request holds it already); false, with nothing added, when
// the metafile's files and padding do not fill the piece. A negative index or a held buffer reference stops.
bool StorageRequest_AddPiece(StorageRequest *request, int32_t index);
// Makes the buffer hold the pieces plus STORAGEREQUEST_SLACK bytes, zero-filled; false when memory is short.
bool StorageRequest_AllocateBuffer(StorageRequest *request);
// Exchanges the buffers of two requests with what they hold (data, length, encodings, scratch copy), so that one
// request can read into memory another already holds; their layouts stay. A buffer reference or a fill under way in
// either stops the program.
void StorageRequest_SwapBuffers(StorageRequest *a, StorageRequest *b);
// A pointer into the buffer at the offset, taking one buffer reference; null when there is no buffer.
uint8_t *StorageRequest_GetBuffer(StorageRequest *request, int32_t offset);
// Copies count bytes into the buffer at the offset (inside the capacity); false when there is no buffer. Writes that
// continue one another from the start of a reset buffer are not preceded by its zeroing: every other byte still
// reads as zero.
bool StorageRequest_Write(StorageRequest *request, int32_t offset, const void *bytes, int32_t count);
// Drops the reference of a pointer from StorageRequest_GetBuffer (when set) and clears it.
void StorageRequest_ReleaseBuffer(StorageRequest *request, uint8_t **pointer);
// For a reader that fills the buffer in order from the offset with at most count bytes (inside the capacity): a
// pointer there, taking one buffer reference; null when there is no buffer. Like StorageRequest_Write, a fill that
// continues the ordered writes since the reset is not preceded by the buffer's zeroing. Nothing else may write into
// the range until StorageRequest_ReleaseFilled.
uint8_t *StorageRequest_GetBufferToFill(StorageRequest *request, int32_t offset, int32_t count);
// Ends a fill (pointer set) that wrote the first `written` bytes of its range (give 0 after a failure): in a reset
// buffer the rest of the range then reads as zero. Drops the reference and clears the pointer.
void StorageRequest_ReleaseFilled(StorageRequest *request, uint8_t **pointer, int32_t written);

std::vector<PieceMember> &StorageRequest_GetMembers(StorageRequest *request);
// Bytes of data held in the buffer.
int32_t StorageRequest_GetLength(const StorageRequest *request);
void StorageRequest_SetLength(StorageRequest *request, int32_t length);
void StorageRequest_AddLength(StorageRequest *request, int32_t count);
// The sum of the piece sizes of the request's pieces.
int32_t StorageRequest_GetTotal(const StorageRequest *request);
// Usable bytes of the buffer (0 before StorageRequest_AllocateBuffer).
int32_t StorageRequest_GetCapacity(const StorageRequest *request);
// The lowest piece index held, -1 for none.
int32_t StorageRequest_GetIndex(const StorageRequest *request);
void StorageRequest_SetIndex(StorageRequest *request, int32_t index);

void StorageRequest_SetMetaFile(StorageRequest *request, const MetaFile *metafile);
const MetaFile *StorageRequest_GetMetaFile(const StorageRequest *request);
void StorageRequest_SetStorage(StorageRequest *request, Storage *storage);
Storage *StorageRequest_GetStorage(const StorageRequest *request);
// Monotonic seconds of the last reset.
double StorageRequest_GetStartTime(const StorageRequest *request);
void StorageRequest_AddError(StorageRequest *request);
void StorageRequest_SetErrorCount(StorageRequest *request, int32_t count);
int32_t StorageRequest_GetErrorCount(const StorageRequest *request);
void StorageRequest_SetCopyState(StorageRequest *request, int32_t state);
int32_t StorageRequest_GetCopyState(const StorageRequest *request);
void StorageRequest_SetSkipped(StorageRequest *request, bool skipped);
bool StorageRequest_IsSkipped(const StorageRequest *request);
void StorageRequest_SetDeltaAllowed(StorageRequest *request, bool allowed);
bool StorageRequest_IsDeltaAllowed(const StorageRequest *request);

// True when the buffer's flags share a bit with the bits.
bool StorageRequest_HasFlag(const StorageRequest *request, uint8_t bits);
uint8_t StorageRequest_GetFlags(const StorageRequest *request);
void StorageRequest_SetFlags(StorageRequest *request, uint8_t flags);

// Gives the request a new empty source request (for a delta's source pieces), freeing the previous one.
void StorageRequest_CreateSource(StorageRequest *request);
// The source request, or null.
StorageRequest *StorageRequest_GetSource(const StorageRequest *request);
// True when both have members that match pair by pair in file offset, length and non-empty file name.
bool StorageRequest_SameMembers(const StorageRequest *a, const StorageRequest *b);

// Takes a piece header off the data's start: Read when one was found (flags replaced, delta source set, data moved
// to the start), None when the data has no magic, Malformed (nothing changed) when the data ends inside the header.
PieceHeaderResult StorageRequest_ReadPieceHeader(StorageRequest *request);
// The key-check length of the enciphered container the data holds, or -1 when the data is too short to say. A
// container with none takes any password: only the decoded piece can tell a wrong one.
int32_t StorageRequest_GetKeyCheckLength(StorageRequest *request);
// Deciphers an enciphered container in place with the password; one of the STORAGE_DECRYPT_ results. Every field is
// checked against the data's length. Key bits not a multiple of 16 stop the program.
int32_t StorageRequest_DecryptAes256(StorageRequest *request, int32_t keyBits, const char *password,
                                     size_t passwordLength);
// Inflates the zlib or gzip stream in place into at most the capacity; 0, or the zlib status that ended it.
int32_t StorageRequest_Inflate(StorageRequest *request);
// Moves every member from its padded offset to its compact offset and zero-fills the bytes freed; clears pad.
void StorageRequest_RemovePadding(StorageRequest *request);
// Moves every member from its compact offset to its padded offset, zero-filling the padding; sets pad.
void StorageRequest_AddPadding(StorageRequest *request);
// For delta data: reads the window and gives its source pieces (the header's, or the window's own); true at once
// for data that is no delta; false when the window cannot be read.
bool StorageRequest_ReadDeltaWindow(StorageRequest *request, int32_t *sourceIndex, int32_t *sourceCount);
// For delta data: decodes against the source request's bytes into the buffer (at most the total); true at once
// for data that is no delta; false when the decode fails.
bool StorageRequest_DecodeDelta(StorageRequest *request);
// Checks each piece's bytes (padded or compact as the flags say) against the metafile's digest; on Short or
// Mismatch *piece is the first piece that failed.
DigestCheck StorageRequest_CheckDigests(StorageRequest *request, int32_t *piece);
