// PE images (PE32 and PE32+): the headers, the section table, the certificate table with its WIN_CERTIFICATE
// entries, the Authenticode image digest and its verification, the strings of the version resource and the
// manifest. Reads only, through seeks and reads on a stream; every offset and size from the file is checked against
// the file's size before it is used or allocated. Offsets are counted from the stream's position when an operation
// starts (0 for a freshly opened file).
#pragma once

#include "core/platform.h"
#include "core/stream.h"
#include "core/version.h"

#include <cstdint>
#include <string>

struct CertStoreInterface;
struct Hash;

// PE kinds given by PeFile_ReadNtHeaders.
constexpr int PEFILE_KIND_NONE = 0;
constexpr int PEFILE_KIND_PE32 = 1;
constexpr int PEFILE_KIND_PE32PLUS = 2;

// The index of the certificate table in the data directory; its VirtualAddress is a file offset.
constexpr uint32_t PEFILE_DIRECTORY_SECURITY = 4;

// The fields of the NT headers the readers use, decoded from the 248-byte (PE32) or 264-byte (PE32+) header block.
struct PeHeaders {
    int kind = PEFILE_KIND_NONE;
    uint32_t ntOffset = 0; // e_lfanew
    uint16_t sectionCount = 0;
    uint16_t optionalHeaderSize = 0;
    uint16_t magic = 0;
    uint32_t entryPoint = 0;
    uint64_t imageBase = 0;
    uint32_t fileAlignment = 0;
    uint32_t checkSum = 0;
    uint32_t directoryCount = 0; // NumberOfRvaAndSizes as the file gives it
    struct Directory {
        uint32_t virtualAddress = 0;
        uint32_t size = 0;
    } directories[16];
};

// One 40-byte section header, decoded.
struct PeSection {
    char name[9] = {}; // NUL-terminated, at most 8 characters
    uint32_t virtualSize = 0;
    uint32_t virtualAddress = 0;
    uint32_t rawSize = 0;
    uint32_t rawOffset = 0;
};

// Reads the DOS header ("MZ"), the "PE\0\0" signature and the header block; the kind (PEFILE_KIND_PE32 or
// PEFILE_KIND_PE32PLUS), or PEFILE_KIND_NONE for anything else or a short read (the headers then hold what was read).
int PeFile_ReadNtHeaders(Stream *stream, PeHeaders *headers);

// True when the stream holds valid DOS and NT headers of either kind.
bool PeFile_IsPeStream(Stream *stream);

// AddressOfEntryPoint, plus ImageBase unless `relative`; false when the stream is no PE image. Value may be null.
bool PeFile_GetEntryPoint(Stream *stream, bool relative, uint64_t *value);

// The data-directory entry; false when the stream is no PE image or the image has no such entry.
bool PeFile_GetDataDirectory(Stream *stream, uint32_t index, uint32_t *offset, uint32_t *size);

// The certificate table's file offset and size; false (both 0) when the image has none or it lies outside the file.
bool PeFile_GetCertificateTable(Stream *stream, uint32_t *offset, uint32_t *size);

// Where the WIN_CERTIFICATE entry of the index (0 first; entries start 8-byte aligned) lies and its dwLength; false
// when the table has no such entry or an entry claims more than the table's remaining bytes.
bool PeFile_GetCertificateOffset(Stream *stream, uint32_t index, uint64_t *offset, uint32_t *length);

// The entry's dwLength in *length; with a buffer of at least that capacity, also the whole entry (header included)
// into it. False when the entry is not found, the capacity is too small or a read comes short.
bool PeFile_ReadCertificate(Stream *stream, uint32_t index, uint8_t *buffer, uint32_t capacity, uint32_t *length);

// The entry's dwLength; false when not found or when it is 10 or less.
bool PeFile_GetCertificateLength(Stream *stream, uint32_t index, uint32_t *length);

// The whole entry into the buffer, its first four bytes then holding the content length (dwLength - 8); false when
// not found, the capacity is below dwLength or a read comes short.
bool PeFile_ReadCertificateContent(Stream *stream, uint32_t index, uint8_t *buffer, uint32_t capacity);

// True when the certificate table's first entry has a non-zero length.
bool PeFile_HasSignatureStream(Stream *stream);

// The first section whose name equals `name` without regard to ASCII case; false (both 0) when there is none.
bool PeFile_FindSection(Stream *stream, const char *name, uint32_t *offset, uint32_t *size);

// The end of the section data (PointerToRawData + SizeOfRawData of the section that starts last), where appended
// data begins; false for an image without sections or a table that does not read.
bool PeFile_ReadSections(Stream *stream, uint64_t *end);

// Feeds the Authenticode image digest into the bound hash: the file without the CheckSum field, the certificate
// table's directory entry and the certificate table, the sections in file order. False (the hash then holds part of
// the image and is to be discarded) for no PE image, fewer than 5 directory entries, a FileAlignment of 0, headers or
// sections that do not fit the file, or any failed read.
bool PeFile_ComputeAuthenticodeDigest(Stream *stream, Hash *hash);

// Verifies the first certificate-table entry as an Authenticode signature of the image against the store: the
// signer's chain, its signature over the signed attributes, the attributes' binding to the indirect data and the
// image digest that data holds. False when unsigned, malformed, untrusted or the image does not match.
bool PeFile_VerifyStream(CertStoreInterface *store, Stream *stream);

// By path: each opens the file for reading, runs the stream operation and closes it; false when the file cannot be
// opened (or is a folder). A null path is fatal.

// True when the file holds valid DOS and PE headers.
bool PeFile_IsPe(const char *path);

// PeFile_GetEntryPoint on the file.
bool PeFile_GetEntryPointOfFile(const char *path, bool relative, uint64_t *value);

// PeFile_HasSignatureStream on the file.
bool PeFile_HasSignature(const char *path);

// PeFile_VerifyStream on the file.
bool PeFile_VerifySignature(CertStoreInterface *store, const char *path);

// Adds every string of the version resource's string tables under its own name (a later table's value replaces an
// earlier one's; within one table the first of two names that differ in case wins), and FileVersion and
// ProductVersion from the fixed block when missing; false when nothing was read.
bool PeFile_ReadVersionInfo(const char *path, VersionInfoValues *values);

// The bytes of the manifest resource with the id 1; false when the file has none.
bool PeFile_ReadManifest(const char *path, std::string *manifest);
