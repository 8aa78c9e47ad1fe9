// The macOS forms of the program's files, read on any platform: Mach-O executables (thin or universal) and their
// code signature, application and framework bundles with their Info.plist, installer packages (xar archives) with
// their signature and file checksums, and disk images, whose "koly" trailer names the data store's place.
#pragma once

#include "core/file.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CertStoreInterface;
struct Dictionary;
struct Hash;

// The fields of a thin Mach-O header (a 32-bit header leaves `reserved` 0).
struct MachOHeader {
    uint32_t magic;
    uint32_t cputype;
    uint32_t cpusubtype;
    uint32_t filetype;
    uint32_t ncmds;
    uint32_t sizeofcmds;
    uint32_t flags;
    uint32_t reserved;
};

constexpr uint32_t MACHO_KIND_NONE = 0;
constexpr uint32_t MACHO_KIND_32 = 1;
constexpr uint32_t MACHO_KIND_64 = 2;

// ---------------------------------------------------------------------------------------------------------------
// Open files. Offsets are file offsets; every size read from the file is checked against the file's size before it
// is used, so no content of a file ends the program or asks for a large allocation. Null out-parameters are fatal
// unless said otherwise.

// The thin header of the file (for a universal file: of the x86-64 slice on a 64-bit machine, the x86 slice on a
// 32-bit one, else the first slice) and where that slice starts; MACHO_KIND_32 or MACHO_KIND_64, or MACHO_KIND_NONE
// for another magic, a short read, a slice outside the file or a universal header inside a slice. Outs may be null.
uint32_t MachOFile_ReadHeader(File *file, uint64_t *sliceOffset, MachOHeader *header);
// True when MachOFile_ReadHeader recognises the file.
bool MachOFile_IsMachOStream(File *file);
// The slice offset and the file offset and size of the LC_CODE_SIGNATURE data; false when there is none or the load
// commands run out of the file. The slice offset may be null.
bool MachOFile_FindCodeSignatureCommand(File *file, uint64_t *sliceOffset, uint64_t *dataOffset, uint64_t *dataSize);
// The CMS signature blob of the code signature (its file offset and size); false when the super blob is malformed or
// holds no CMS wrapper.
bool MachOFile_GetEmbeddedSignatureOffset(File *file, uint64_t *offset, uint64_t *size);
// The bytes of the CMS signature blob; false when there is none or it cannot be read.
bool MachOFile_ReadEmbeddedSignature(File *file, std::vector<uint8_t> *cms);
// True when the code signature holds a CMS blob of non-zero size.
bool MachOFile_HasSignatureStream(File *file);
// Feeds the code directories into the Hash in index order until one whose code pages verify; true when one did.
// Directories whose pages fail stay in the Hash. False (WARNING line) when none verifies or the Hash fails.
bool MachOFile_HashCodeDirectory(File *file, Hash *hash);
// Compares the hash of each code page of the slice with the code directory body (the blob without its 8-byte
// header); false (WARNING line naming the page) on the first mismatch, for an unknown hash type, a body too short
// for its hashes or pages that cannot be read.
bool MachOFile_VerifyCodePages(File *file, uint64_t sliceOffset, const uint8_t *body, size_t bodySize);
// Verifies the code signature against the store: the CMS signer, its chain, its signature and that its
// messageDigest is the digest of the code directory whose pages match the file; false otherwise.
bool MachOFile_VerifyStream(CertStoreInterface *store, File *file);

// True when the file starts with a xar header ("xar!", header size at least 28, non-zero version).
bool MachOFile_IsPkgStream(File *file);
// Verifies an installer package against the store: the table of contents' checksum, its signature ("x-signature"
// CMS, else "signature" by a KeyInfo certificate that must chain to the store) and every archived file's checksum;
// false (ERROR line) on the first failure.
bool MachOFile_VerifyPkgStream(CertStoreInterface *store, File *file);

// True when the last 512 bytes of the file are a trailer beginning "koly".
bool MachOFile_IsDiskImage(File *file);
// The file offset and size of the data store area the disk image's "koly" trailer names (big-endian u64 at trailer
// offset 296 and the low 32 bits of the u64 at 304), as stored: the caller checks them against the file; true when
// the trailer was found (both 0 otherwise).
bool MachOFile_FindDiskImageDataStore(File *file, uint64_t *offset, uint64_t *size);

// ---------------------------------------------------------------------------------------------------------------
// Paths. Each opens the file for reading, runs the operation above and closes it; a file that cannot be opened
// gives false. A null path is fatal.

// True when the path is a file (not a folder) holding a Mach-O header.
bool MachOFile_IsMachO(const char *path);
// MachOFile_HasSignatureStream of the file.
bool MachOFile_HasSignature(const char *path);
// MachOFile_VerifyStream of the file.
bool MachOFile_VerifySignature(CertStoreInterface *store, const char *path);
// True when the path is a file (not a folder) with a xar header.
bool MachOFile_IsPkg(const char *path);
// MachOFile_VerifyPkgStream of the file.
bool MachOFile_VerifyPkg(CertStoreInterface *store, const char *path);

// True when the path ends ".app" or ".framework" (ASCII case ignored) and its Info.plist exists.
bool MachOFile_IsBundle(const char *path);
// The Info.plist of the bundle: path/Contents/Info.plist, for a ".framework" path/Resources/Info.plist.
std::string MachOFile_GetInfoPlistPath(const char *path);
// The ".app" bundle holding an executable in its "Contents/MacOS" folder; empty when it lies in none.
std::string MachOFile_GetBundleOfExecutable(const char *path);
// Sets FileVersion, ProductVersion, ProductName, LegalCopyright and CompanyName from the bundle's Info.plist, then
// merges every key of the property list into the Dictionary; false for a path that is no bundle or a property list
// that does not load.
bool MachOFile_ReadBundleInfo(const char *path, Dictionary *values);
