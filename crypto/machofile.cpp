// Mach-O code signatures, installer-package (xar) signatures and checksums, disk-image trailers and bundle
// version values. Every place and size taken from a file is checked against the file before it is read or allocated.
#include "crypto/machofile.h"

#include "core/check.h"
#include "core/dictionary.h"
#include "core/file.h"
#include "core/log.h"
#include "core/path.h"
#include "core/platform.h"
#include "core/plist.h"
#include "core/str.h"
#include "core/xml.h"
#include "crypto/exefile_internal.h"
#include "crypto/hash.h"
#include "crypto/pkcs7.h"
#include "crypto/x509.h"
#include "crypto/x509chain.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <zlib.h>

namespace {

// Compared with what Little32 reads, so thin files are recognised in little-endian order only: the
// bytes FE ED FA CE read as 0xCEFAEDFE and do not match.
constexpr uint32_t kMagic32 = 0xFEEDFACE;
constexpr uint32_t kMagic64 = 0xFEEDFACF;
// Seven 32-bit fields; the 64-bit header adds a reserved eighth.
constexpr uint32_t kHeaderSize32 = 28;
constexpr uint32_t kHeaderSize64 = 32;
constexpr uint32_t kUniversalMagic = 0xCAFEBABE; // as the big-endian bytes CA FE BA BE read
// What Little32 makes of the bytes CA FE BA BE, the order a universal file has on disk.
constexpr uint32_t kUniversalMagicSwapped = 0xBEBAFECA;
// Five big-endian 32-bit fields: cputype, cpusubtype, offset, size and alignment.
constexpr uint32_t kUniversalRecordSize = 20;
constexpr uint32_t kCpuX86 = 7;
constexpr uint32_t kCpuX86_64 = 0x01000007;
constexpr uint32_t kLoadCodeSignature = 29;

// Numbers inside the code signature are big-endian, unlike the load commands that lead to it.
constexpr uint32_t kSuperBlobMagic = 0xFADE0CC0;
constexpr uint32_t kCodeDirectoryMagic = 0xFADE0C02;
constexpr uint32_t kCmsWrapperMagic = 0xFADE0B01;
// Slot types come from the super blob's index, while the magics above stand in the blobs
// themselves; the visitors check both.
constexpr uint32_t kSlotCodeDirectory = 0;
constexpr uint32_t kSlotAlternateCodeDirectory = 0x1000;
constexpr uint32_t kSlotCms = 0x10000;
constexpr uint32_t kMaxBlobCount = 0x7FFFFFFF;
// The fixed part of a code directory's body that the page check reads (through the page size byte).
constexpr size_t kCodeDirectoryMinBody = 36;

constexpr uint32_t kXarHeaderSize = 28;
// Keeps both lengths within zlib's 32-bit counters, which ReadToc casts them to.
constexpr uint64_t kXarMaxTocLength = 0x7FFFFFFF;
// The most that deflate expands: about 1032 output bytes per input byte.
constexpr uint64_t kInflateMaxRatio = 1032;
// Limits the path that is built for the log message; files are found by their heap offsets, not by
// this path.
constexpr size_t kXarMaxPath = 1024;
constexpr size_t kXarCopyChunk = 16 * 1024;

constexpr uint32_t kTrailerSize = 512;
// Two neighbouring big-endian 64-bit fields, counted from the start of the trailer.
constexpr uint32_t kTrailerDataStoreOffset = 296;
constexpr uint32_t kTrailerDataStoreSize = 304;

const char *const kMsgCodeDirectoryHash = "MachO verification failed, code directory hash failure";
const char *const kMsgCodePage = "MachO verification failed, code page hash does not match %d";
const char *const kMsgChecksumType = "PKG file checksum type mismatch";
const char *const kMsgChecksumFailed = "PKG file checksum verification failed";
const char *const kMsgFileHash = "PKG file does not match expected hash [%s] (%s != %s)";
const char *const kMsgTocSize = "PKG file table of contents has an impossible size";
const char *const kMsgTocRead = "PKG file table of contents cannot be read";
const char *const kMsgNoSignature = "PKG file has no signature";
const char *const kMsgSignatureRead = "PKG file signature cannot be read";
const char *const kMsgSignerUntrusted = "PKG file signer is not trusted";
const char *const kMsgSignatureFailed = "PKG file signature verification failed";

// Each byte is widened to unsigned before the shift, since a byte of 0x80 or more shifted by 24
// would not fit a signed int.
uint32_t Big32(const uint8_t *bytes) {
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}
uint64_t Big64(const uint8_t *bytes) {
    return (uint64_t{Big32(bytes)} << 32) | Big32(bytes + 4);
}
uint16_t Big16(const uint8_t *bytes) {
    return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}
uint32_t Little32(const uint8_t *bytes) {
    return (uint32_t{bytes[3]} << 24) | (uint32_t{bytes[2]} << 16) | (uint32_t{bytes[1]} << 8) | bytes[0];
}

// A negative length counts as 0; cast directly it would become a huge size and defeat the bounds
// computed from it.
uint64_t SizeOf(File *file) {
    const int64_t length = File_GetLength(file);
    return length > 0 ? static_cast<uint64_t>(length) : 0;
}

// Asks for the file's length on each call and hands it on as the bound for the read.
bool ReadAt(File *file, uint64_t offset, void *buffer, uint64_t count) {
    return exefile::ReadAt(file, SizeOf(file), offset, buffer, count);
}

// The thin header at the offset: its kind, or MACHO_KIND_NONE.
uint32_t ReadThinHeader(File *file, uint64_t offset, MachOHeader *header) {
    uint8_t bytes[kHeaderSize64];
    // Only the magic is read at first, because it decides whether 28 or 32 bytes have to follow.
    // The full read starts at the offset again, so the field positions below count from the magic.
    if (!ReadAt(file, offset, bytes, 4))
        return MACHO_KIND_NONE;
    const uint32_t magic = Little32(bytes);
    if (magic != kMagic32 && magic != kMagic64)
        return MACHO_KIND_NONE;
    const uint32_t size = magic == kMagic32 ? kHeaderSize32 : kHeaderSize64;
    if (!ReadAt(file, offset, bytes, size))
        return MACHO_KIND_NONE;
    if (header != nullptr) {
        // The order is that of the fields on disk: entry i is filled from byte 4 * i, so the
        // entries must not be rearranged.
        uint32_t *fields[] = {&header->magic, &header->cputype,    &header->cpusubtype, &header->filetype,
                              &header->ncmds, &header->sizeofcmds, &header->flags};
        for (size_t i = 0; i < std::size(fields); i++)
            *fields[i] = Little32(bytes + 4 * i);
        // A 32-bit header ends at byte 28, so those last four buffer bytes were not read for it.
        header->reserved = magic == kMagic64 ? Little32(bytes + 28) : 0;
    }
    return magic == kMagic32 ? MACHO_KIND_32 : MACHO_KIND_64;
}

// The slice a universal file offers this machine: the preferred cputype's first slice, else the first slice.
bool PickUniversalSlice(File *file, uint64_t *sliceOffset) {
    uint8_t head[8];
    if (!ReadAt(file, 0, head, sizeof head))
        return false;
    const uint64_t count = Big32(head + 4);
    // Eight bytes were just read, so the subtraction cannot wrap. A file of 4096 bytes has room
    // for at most 4088 / 20 = 204 records, and a greater count is refused before the loop.
    if (count == 0 || count > (SizeOf(file) - 8) / kUniversalRecordSize)
        return false;
    // Starts at 64 so that the 64-bit slice is preferred if the call leaves the value alone.
    int bits = 64;
    Platform_GetNativeBits(&bits);
    const uint32_t preferred = bits == 32 ? kCpuX86 : kCpuX86_64;
    bool found = false;
    uint64_t chosen = 0;
    for (uint64_t i = 0; i < count && !found; i++) {
        uint8_t record[kUniversalRecordSize];
        if (!ReadAt(file, 8 + kUniversalRecordSize * i, record, sizeof record))
            return false;
        // The first slice is the fallback and is replaced when a later record has the preferred
        // cputype. With an arm64 record first and an x86_64 record second, a 64-bit platform gets
        // the second.
        if (i == 0)
            chosen = Big32(record + 8);
        if (Big32(record) == preferred) {
            chosen = Big32(record + 8);
            found = true;
        }
    }
    *sliceOffset = chosen;
    return true;
}

// What a visit of a code-signature blob decides: go on with the next, stop with success, or stop with failure.
enum class BlobVisit { Next, Found, Fail };

// Visits, in index order, each blob of the code signature whose slot type `wanted` accepts, with the slice offset,
// the blob's file offset and its magic and length; true when a visit answered Found. False when the super blob is
// malformed, an index entry or blob header cannot be read, a visit failed or none was found.
template <typename Wanted, typename Visit> bool WalkBlobs(File *file, Wanted wanted, Visit visit) {
    uint64_t slice = 0;
    uint64_t base = 0;
    uint64_t dataSize = 0;
    // base is the file offset of the super blob; the offsets in its index count from there, not
    // from the slice.
    if (!MachOFile_FindCodeSignatureCommand(file, &slice, &base, &dataSize))
        return false;
    uint8_t head[12];
    if (!ReadAt(file, base, head, sizeof head) || Big32(head) != kSuperBlobMagic)
        return false;
    const uint32_t count = Big32(head + 8);
    if (count < 1 || count > kMaxBlobCount)
        return false;
    // The count comes from the file, but the walk also ends at the first entry that cannot be
    // read. Entries are 8 bytes long and follow the 12-byte head, so entry 2 is at base + 28; the
    // 64-bit factor keeps that product from wrapping.
    for (uint32_t i = 0; i < count; i++) {
        uint8_t entry[8];
        if (!ReadAt(file, base + 12 + uint64_t{8} * i, entry, sizeof entry))
            return false;
        // Unwanted entries are passed over before their blob is read, so a bad offset in one of
        // them does not fail the walk.
        if (!wanted(Big32(entry)))
            continue;
        const uint64_t blob = base + Big32(entry + 4);
        uint8_t blobHead[8];
        if (!ReadAt(file, blob, blobHead, sizeof blobHead))
            return false;
        // The slice goes along because the page hashes cover positions counted from the slice,
        // while blob is already a file offset.
        const BlobVisit result = visit(slice, blob, Big32(blobHead), Big32(blobHead + 4));
        if (result != BlobVisit::Next)
            return result == BlobVisit::Found;
    }
    // Reached when no accepted blob settled the matter, which counts as failure.
    return false;
}

// ----- xar -----

struct XarHeader {
    // The table of contents starts at this offset. It may be greater than the 28 bytes read here,
    // so the start must be taken from this field.
    uint16_t headerSize;
    uint16_t version;
    uint64_t tocCompressed;
    uint64_t tocUncompressed;
    // A number that has to agree with the checksum style named in the table of contents; see
    // Xar_ChecksumName.
    uint32_t checksumAlgorithm;
};

bool ReadXarHeader(File *file, XarHeader *header) {
    uint8_t bytes[kXarHeaderSize];
    if (!ReadAt(file, 0, bytes, sizeof bytes) || memcmp(bytes, "xar!", 4) != 0)
        return false;
    header->headerSize = Big16(bytes + 4);
    header->version = Big16(bytes + 6);
    header->tocCompressed = Big64(bytes + 8);
    header->tocUncompressed = Big64(bytes + 16);
    header->checksumAlgorithm = Big32(bytes + 24);
    // A smaller header size would put the table of contents inside the fixed fields.
    return header->headerSize >= kXarHeaderSize && header->version != 0;
}

// VerifyToc compares the name with the "-style" attribute without regard to case, so algorithm 1
// goes with the style "sha1".
const char *Xar_ChecksumName(uint32_t algorithm) {
    switch (algorithm) {
    case 1:
        return "SHA1";
    case 2:
        return "MD5";
    default:
        return "";
    }
}

// An unsigned number written as C writes one, the whole text; false when absent or not a number.
bool ReadNumber(Dictionary *element, const char *path, uint64_t *value) {
    const char *text = nullptr;
    if (!Dictionary_GetStringByPath(element, path, &text) || text == nullptr)
        return false;
    const std::string_view view = text;
    bool overflow = false;
    // The prefix picks the base as in C: "28", "0x1C" and "034" all give 28. Requiring the whole
    // text to be used refuses "28k", where only two of three characters are read.
    const size_t used = Str_ReadIntegerBase0(view, UINT64_MAX, value, &overflow);
    return used != 0 && used == view.size() && !overflow;
}

// The offset may already be written when the size fails, so both values count only on true.
bool Xar_GetOffsetAndSize(Dictionary *element, uint64_t *offset, uint64_t *size) {
    return ReadNumber(element, "offset", offset) && ReadNumber(element, "size", size);
}

// The text of an element read as a Dictionary item: a plain string, or the "#text" of an element with attributes.
bool ItemText(Dictionary *owner, DictionaryItem *item, std::string *text) {
    const char *value = nullptr;
    if (Dictionary_GetItemString(owner, item, &value) && value != nullptr) {
        *text = value;
        return true;
    }
    Dictionary *child = nullptr;
    if (Dictionary_GetItemChild(owner, item, &child) && child != nullptr &&
        Dictionary_GetStringByKey(child, "#text", &value) && value != nullptr) {
        *text = value;
        return true;
    }
    return false;
}

// Hashes `length` bytes at `offset` in chunks.
bool HashRegion(File *file, uint64_t offset, uint64_t length, Hash *hash) {
    const uint64_t size = SizeOf(file);
    // The offset is tested first so that size - offset cannot wrap; adding offset and length
    // instead could overflow.
    if (offset > size || length > size - offset)
        return false;
    // The buffer is no longer than the region. A region of 40000 bytes is hashed as 16384, 16384
    // and 7232 bytes; one of length 0 skips the loop and leaves the hash unfed.
    std::vector<uint8_t> chunk(std::min<uint64_t>(length, kXarCopyChunk));
    for (uint64_t done = 0; done < length;) {
        const uint64_t n = std::min<uint64_t>(chunk.size(), length - done);
        if (!ReadAt(file, offset + done, chunk.data(), n) || !Hash_Update(hash, chunk.data(), n))
            return false;
        done += n;
    }
    return true;
}

// Checks the "file" children of an element and calls itself for each entry's own children, so a
// directory's content is covered through its entry. It walks items instead of looking up a key
// because "file" can occur repeatedly. Offsets in the table of contents count from the heap, not
// from the file's start.
bool Xar_VerifyFiles(File *file, Dictionary *element, uint64_t heap, const std::string &prefix) {
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(element, &item); more && item != nullptr;
         more = Dictionary_GetNextItem(element, item, &item)) {
        const char *key = nullptr;
        Dictionary *entry = nullptr;
        if (!Dictionary_GetItemKey(element, item, &key) || key == nullptr || !Str_EqualNoCase(key, "file") ||
            !Dictionary_GetItemChild(element, item, &entry) || entry == nullptr)
            continue;
        // The name serves the log only, so a missing one is not an error.
        const char *name = nullptr;
        Dictionary_GetStringByKey(entry, "name", &name);
        std::string path = prefix + "/" + (name != nullptr ? name : "");
        if (path.size() > kXarMaxPath)
            path.resize(kXarMaxPath);
        Dictionary *data = nullptr;
        if (Dictionary_GetChildByPath(entry, "data", &data) && data != nullptr) {
            uint64_t offset = 0;
            uint64_t size = 0;
            uint64_t length = 0;
            const char *expected = nullptr;
            if (!Xar_GetOffsetAndSize(data, &offset, &size) || !ReadNumber(data, "length", &length) ||
                !Dictionary_GetStringByPath(data, "archived-checksum.#text", &expected) || expected == nullptr)
                continue;
            const char *style = nullptr;
            if (!Dictionary_GetStringByPath(data, "archived-checksum.-style", &style) || style == nullptr)
                return false;
            // A checksum whose hash is not known cannot be compared, so it fails the package.
            const HashInterface *table = Hash_GetInterfaceByName(style);
            if (table == nullptr)
                return false;
            Hash *hash = Hash_Create();
            Hash_SetInterface(hash, table);
            std::string computed;
            // The first test keeps heap + offset from wrapping. If it or the hashing fails,
            // computed stays empty, which the check below treats as a mismatch.
            if (heap <= UINT64_MAX - offset && HashRegion(file, heap + offset, length, hash))
                computed = Hash_FinalHex(hash);
            // Released before the comparison so that the early return does not leak it.
            Hash_Release(&hash);
            if (computed.empty() || !Str_EqualNoCase(computed.c_str(), expected)) {
                LOG_ERROR(kMsgFileHash, path.c_str(), expected, computed.c_str());
                return false;
            }
        }
        // The path becomes the prefix one level down, so a nested file is logged as
        // "./folder/name".
        if (!Xar_VerifyFiles(file, entry, heap, path))
            return false;
    }
    return true;
}

// The table of contents inflated and read into the Dictionary; false when it does not inflate or parse.
bool ReadToc(const std::vector<uint8_t> &compressed, uint64_t uncompressedLength, Dictionary *document) {
    std::vector<uint8_t> text(uncompressedLength, 0);
    z_stream stream = {};
    // 47 is 15 + 32 in zlib's terms: the largest window, with a zlib or gzip header detected
    // automatically.
    int result = inflateInit2(&stream, 47);
    if (result != Z_OK)
        return false;
    // zlib declares its input pointer without const, but inflate only reads from it.
    stream.next_in = const_cast<Bytef *>(compressed.data());
    stream.avail_in = static_cast<uInt>(compressed.size());
    stream.next_out = text.data();
    stream.avail_out = static_cast<uInt>(text.size());
    result = inflate(&stream, Z_SYNC_FLUSH);
    // Taken before inflateEnd, while the stream is still valid. Only this many bytes are parsed,
    // so an announced length greater than the real text does not feed the buffer's zero filling to
    // the XML parser.
    const uint64_t produced = stream.total_out;
    inflateEnd(&stream);
    if ((result != Z_OK && result != Z_STREAM_END) || produced == 0)
        return false;
    Xml xml;
    Xml_Init(&xml, document);
    const bool parsed = Xml_ParseBuffer(&xml, text.data(), static_cast<int64_t>(produced));
    Xml_Destroy(&xml);
    return parsed;
}

// The certificates of the signature's KeyInfo, in order; false when one does not load.
bool LoadKeyInfo(Dictionary *signature, X509List *list) {
    Dictionary *data = nullptr;
    // Missing certificates are not an error here: the list stays empty and the caller's
    // X509List_GetFirst decides.
    if (!Dictionary_GetChildByPath(signature, "KeyInfo.X509Data", &data) || data == nullptr)
        return true;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(data, &item); more && item != nullptr;
         more = Dictionary_GetNextItem(data, item, &item)) {
        std::string text;
        // Items without text hold no certificate and are passed over.
        if (!ItemText(data, item, &text))
            continue;
        X509 *certificate = X509_Create();
        if (!X509_FromBase64(certificate, text.data(), text.size())) {
            X509_Delete(certificate);
            return false;
        }
        // From here on the certificate goes with the list; only one that failed to load is deleted
        // on its own.
        X509List_Append(list, &certificate);
    }
    return true;
}

// Checks the table of contents' checksum and its signature, then every archived file. `toc` is "xar.toc".
bool VerifyToc(CertStoreInterface *store, File *file, const XarHeader &header, const std::vector<uint8_t> &compressed,
               uint64_t heap, Dictionary *toc) {
    // The checks build on each other: the signature covers the stored checksum, the checksum
    // covers the compressed table of contents, and that table holds the checksums of the files.
    // The files therefore come last, once their expected values are known to be signed.
    Dictionary *checksum = nullptr;
    const char *style = nullptr;
    uint64_t checksumOffset = 0;
    uint64_t checksumSize = 0;
    const HashInterface *table = nullptr;
    if (Dictionary_GetChildByPath(toc, "checksum", &checksum) && checksum != nullptr &&
        Dictionary_GetStringByKey(checksum, "-style", &style) && style != nullptr)
        table = Hash_GetInterfaceByName(style);
    // The algorithm is given twice, as a number in the header and as a style in the table of
    // contents, and the two must agree. A non-null table implies that style was found, so the
    // comparison after it has a text to read.
    if (table == nullptr || !Str_EqualNoCase(style, Xar_ChecksumName(header.checksumAlgorithm)) ||
        !Xar_GetOffsetAndSize(checksum, &checksumOffset, &checksumSize)) {
        LOG_ERROR(kMsgChecksumType);
        return false;
    }

    Dictionary *signature = nullptr;
    // An "x-signature" is preferred over a plain "signature" when both are present, and this
    // choice selects the way of checking below.
    const bool cms = Dictionary_GetChildByPath(toc, "x-signature", &signature) && signature != nullptr;
    if (!cms && !(Dictionary_GetChildByPath(toc, "signature", &signature) && signature != nullptr)) {
        LOG_ERROR(kMsgNoSignature);
        return false;
    }
    uint64_t signatureOffset = 0;
    uint64_t signatureSize = 0;
    if (!Xar_GetOffsetAndSize(signature, &signatureOffset, &signatureSize))
        return false;

    // A checksum shorter than the digest would let the signature vouch for only part of the table of contents.
    uint8_t stored[HASH_MAXSIZE] = {};
    uint8_t computed[HASH_MAXSIZE] = {};
    // The size is compared before the read, so the checksum is known to fit the stored buffer. The
    // digest is taken over the compressed bytes as they are in the file, not over the inflated
    // XML.
    if (checksumSize != static_cast<uint64_t>(table->kDigestSize) || heap > UINT64_MAX - checksumOffset ||
        !ReadAt(file, heap + checksumOffset, stored, checksumSize) ||
        !Hash_Compute(table, compressed.data(), compressed.size(), computed, sizeof computed) ||
        memcmp(stored, computed, checksumSize) != 0) {
        LOG_ERROR(kMsgChecksumFailed);
        return false;
    }

    // Bounds the size by the file before it is allocated, and keeps the heap offset from wrapping.
    if (signatureSize == 0 || heap > UINT64_MAX - signatureOffset || signatureSize > SizeOf(file))
        return false;
    std::vector<uint8_t> signatureBytes(signatureSize);
    if (!ReadAt(file, heap + signatureOffset, signatureBytes.data(), signatureSize)) {
        LOG_ERROR(kMsgSignatureRead);
        return false;
    }
    X509List *list = X509List_Create();
    X509 *signer = nullptr;
    // The first certificate is taken as the signer. Both kinds of signature need one here, so an
    // empty list fails before either is tried.
    bool verified = LoadKeyInfo(signature, list) && X509List_GetFirst(list, &signer);
    if (verified && cms) {
        PKCS7 *pkcs = PKCS7_Create();
        // The signed content is the stored checksum itself, and the store is handed over so that
        // the signer is judged in the same call.
        verified = PKCS7_Parse(pkcs, signatureBytes.data(), signatureBytes.size()) &&
                   PKCS7_VerifyContent(pkcs, store, stored, checksumSize);
        PKCS7_Delete(pkcs);
    } else if (verified) {
        // The plain signature carries its certificates beside it, so trust comes from the store through the chain.
        if (!X509List_VerifyChain(list, signer, store)) {
            LOG_ERROR(kMsgSignerUntrusted);
            verified = false;
        } else {
            // The cast below needs a size that fits 32 bits. Here the stored checksum is used as
            // the digest that was signed, without hashing it again.
            verified = signatureSize <= INT32_MAX &&
                       X509_VerifyDigest(signer, stored, static_cast<int32_t>(checksumSize), signatureBytes.data(),
                                         static_cast<int32_t>(signatureSize), 2, false);
        }
    }
    // The signer belongs to the list, so the list is freed only after the last use of it.
    X509List_Free(&list);
    if (!verified) {
        LOG_ERROR(kMsgSignatureFailed);
        return false;
    }
    return Xar_VerifyFiles(file, toc, heap, ".");
}

// Runs the operation on the file at the path opened for reading; false when it cannot be opened.
template <typename Operation> bool WithFile(const char *path, Operation operation) {
    CHECK_POINTER(path);
    exefile::FileHolder holder;
    // A path that cannot be opened gives the same false as a failed check, so callers cannot tell
    // the two apart.
    if (holder.Open(path) < 0)
        return false;
    return operation(holder.file);
}

bool EndsWithNoCase(std::string_view text, std::string_view end) {
    // The length is compared first because the subtraction would wrap for a text shorter than the
    // ending.
    return text.size() >= end.size() && StringView_EqualNoCase(text.substr(text.size() - end.size()), end);
}

std::string WithoutTrailingSeparator(const char *path) {
    std::string text = path;
    // Stops at one character so that a root path "/" survives; "/Apps/Foo.app//" becomes
    // "/Apps/Foo.app", whose ending can then be compared.
    while (text.size() > 1 && File_IsSeparator(text.back()))
        text.pop_back();
    return text;
}

} // namespace

uint32_t MachOFile_ReadHeader(File *file, uint64_t *sliceOffset, MachOHeader *header) {
    CHECK_POINTER(file);
    uint8_t magicBytes[4];
    if (!ReadAt(file, 0, magicBytes, sizeof magicBytes))
        return MACHO_KIND_NONE;
    // Decides between the two layouts: a universal file leads to one of its slices, a thin file is
    // its own slice at offset 0.
    const uint32_t magic = Little32(magicBytes);
    uint64_t offset = 0;
    if (magic == kUniversalMagic || magic == kUniversalMagicSwapped) {
        if (!PickUniversalSlice(file, &offset))
            return MACHO_KIND_NONE;
    } else if (magic != kMagic32 && magic != kMagic64) {
        return MACHO_KIND_NONE;
    }
    // Only thin magics are accepted at the chosen offset, so a universal file inside a slice is
    // refused.
    const uint32_t kind = ReadThinHeader(file, offset, header);
    // Written on success only; the caller's variable keeps its value otherwise.
    if (kind != MACHO_KIND_NONE && sliceOffset != nullptr)
        *sliceOffset = offset;
    return kind;
}

bool MachOFile_IsMachOStream(File *file) {
    return MachOFile_ReadHeader(file, nullptr, nullptr) != MACHO_KIND_NONE;
}

bool MachOFile_FindCodeSignatureCommand(File *file, uint64_t *sliceOffset, uint64_t *dataOffset, uint64_t *dataSize) {
    CHECK_POINTER(dataOffset);
    CHECK_POINTER(dataSize);
    uint64_t slice = 0;
    MachOHeader header = {};
    const uint32_t kind = MachOFile_ReadHeader(file, &slice, &header);
    if (kind == MACHO_KIND_NONE)
        return false;
    // The load commands follow the header directly, 28 or 32 bytes into the slice.
    uint64_t at = slice + (kind == MACHO_KIND_32 ? kHeaderSize32 : kHeaderSize64);
    for (uint32_t i = 0; i < header.ncmds; i++) {
        uint8_t command[16];
        // Type and size come first; the other eight bytes are read only for the wanted command,
        // since a command may be just 8 bytes long and end the file.
        if (!ReadAt(file, at, command, 8))
            return false;
        const uint32_t size = Little32(command + 4);
        // A command shorter than its own header would never move the walk on.
        if (size < 8)
            return false;
        if (Little32(command) == kLoadCodeSignature) {
            if (size < 16 || !ReadAt(file, at, command, 16))
                return false;
            if (sliceOffset != nullptr)
                *sliceOffset = slice;
            *dataOffset = slice + Little32(command + 8);
            *dataSize = Little32(command + 12);
            return true;
        }
        at += size;
    }
    return false;
}

bool MachOFile_GetEmbeddedSignatureOffset(File *file, uint64_t *offset, uint64_t *size) {
    CHECK_POINTER(offset);
    CHECK_POINTER(size);
    return WalkBlobs(
        file, [](uint32_t type) { return type == kSlotCms; },
        [&](uint64_t, uint64_t blob, uint32_t magic, uint32_t length) {
            // A slot of the right type with another magic is passed over, so a later entry can
            // still supply the signature.
            if (magic != kCmsWrapperMagic)
                return BlobVisit::Next;
            // WalkBlobs has read the 8 header bytes at blob, so blob + 8 lies within the file and
            // the subtraction cannot wrap. A length of 4096 leaves 4088 bytes of signature; a
            // length of 8 succeeds with size 0, which callers must test for.
            if (length < 8 || length - 8 > SizeOf(file) - (blob + 8))
                return BlobVisit::Fail;
            *offset = blob + 8;
            *size = length - 8;
            return BlobVisit::Found;
        });
}

bool MachOFile_ReadEmbeddedSignature(File *file, std::vector<uint8_t> *cms) {
    CHECK_POINTER(cms);
    cms->clear();
    uint64_t offset = 0;
    uint64_t size = 0;
    if (!MachOFile_GetEmbeddedSignatureOffset(file, &offset, &size))
        return false;
    // The size was bounded by the file when the blob was found, so it can be allocated. On failure
    // the vector is left empty.
    cms->resize(size);
    if (!ReadAt(file, offset, cms->data(), size)) {
        cms->clear();
        return false;
    }
    return true;
}

bool MachOFile_HasSignatureStream(File *file) {
    uint64_t offset = 0;
    uint64_t size = 0;
    return MachOFile_GetEmbeddedSignatureOffset(file, &offset, &size) && size != 0;
}

bool MachOFile_VerifyCodePages(File *file, uint64_t sliceOffset, const uint8_t *body, size_t bodySize) {
    CHECK_POINTER(body);
    if (bodySize < kCodeDirectoryMinBody)
        return false;
    // Body offsets are blob offsets less the 8-byte blob header.
    const uint64_t hashOffset = Big32(body + 8);
    // Number of page hashes; they stand one after another from hashOffset on.
    const uint32_t slots = Big32(body + 20);
    // End of the hashed code, counted from the slice; the last page is cut off there.
    const uint64_t codeLimit = Big32(body + 24);
    const uint32_t hashSize = body[28];
    const uint8_t hashType = body[29];
    // The byte holds the power of two: 12 means pages of 4096 bytes. The mask limits the shift to
    // 31.
    const uint64_t pageSize = uint64_t{1} << (body[31] & 31);
    const HashInterface *table = hashType == 1 ? &SHA1Interface : hashType == 2 ? &SHA256Interface : nullptr;
    // A hash size other than the digest's would compare fewer bytes than the digest (none at all for 0).
    if (table == nullptr || hashSize != static_cast<uint32_t>(table->kDigestSize))
        return false;
    const uint64_t fileSize = SizeOf(file);
    // Keeps fileSize - sliceOffset below from wrapping.
    if (sliceOffset > fileSize)
        return false;
    // One buffer serves all pages. The page size and the code limit come from the file being
    // checked, so the bytes left after the slice offset cap the allocation.
    std::vector<uint8_t> page(std::min({pageSize, codeLimit, fileSize - sliceOffset}));
    bool compared = false;
    for (uint64_t i = 0; i < slots; i++) {
        const uint64_t expectedAt = hashOffset + i * hashSize;
        // Each hash must lie wholly inside the body. The first test makes the subtraction of the
        // blob header's 8 bytes possible.
        if (expectedAt < 8 || expectedAt - 8 + hashSize > bodySize)
            return false;
        const uint64_t start = i * pageSize;
        // With a limit of 10000 and pages of 4096, the lengths are 4096, 4096 and 1808. Slot 3
        // would start at 12288, beyond the limit, so its length is 0 and the loop ends.
        const uint64_t length = start >= codeLimit ? 0 : std::min(pageSize, codeLimit - start);
        if (length == 0)
            break;
        // A page longer than the buffer means that the code limit reaches past the end of the
        // file.
        if (length > page.size() || !ReadAt(file, sliceOffset + start, page.data(), length))
            return false;
        uint8_t digest[HASH_MAXSIZE];
        if (!Hash_Compute(table, page.data(), length, digest, sizeof digest))
            return false;
        if (memcmp(digest, body + expectedAt - 8, hashSize) != 0) {
            LOG_WARNING(kMsgCodePage, static_cast<int>(i));
            return false;
        }
        compared = true;
    }
    // False when the loop compared nothing, as with no slots or a code limit of 0; otherwise an
    // empty directory would count as a match.
    return compared;
}

bool MachOFile_HashCodeDirectory(File *file, Hash *hash) {
    CHECK_POINTER(hash);
    auto directory = [](uint32_t type) { return type == kSlotCodeDirectory || type == kSlotAlternateCodeDirectory; };
    return WalkBlobs(file, directory, [&](uint64_t slice, uint64_t blob, uint32_t magic, uint32_t length) {
        // Lengths up to 7 are dropped so that length - 8 cannot wrap.
        if (length <= 7 || magic != kCodeDirectoryMagic)
            return BlobVisit::Next;
        const uint64_t bodySize = length - 8;
        // The length comes from the file and is bounded before the buffer is allocated.
        if (bodySize < kCodeDirectoryMinBody || bodySize > SizeOf(file))
            return BlobVisit::Next;
        // The blob header and the body go into the Hash together, as the signature's digest covers them.
        std::vector<uint8_t> whole(length);
        if (!ReadAt(file, blob, whole.data(), length))
            return BlobVisit::Fail;
        if (!Hash_Update(hash, whole.data(), whole.size())) {
            LOG_WARNING(kMsgCodeDirectoryHash);
            return BlobVisit::Fail;
        }
        return MachOFile_VerifyCodePages(file, slice, whole.data() + 8, bodySize) ? BlobVisit::Found : BlobVisit::Next;
    });
}

bool MachOFile_VerifyStream(CertStoreInterface *store, File *file) {
    std::vector<uint8_t> cms;
    if (!MachOFile_ReadEmbeddedSignature(file, &cms) || cms.empty())
        return false;
    PKCS7 *pkcs = PKCS7_Create();
    bool verified = false;
    // The signature names the digest algorithm, so it must be parsed before the code directory can
    // be hashed.
    if (PKCS7_Parse(pkcs, cms.data(), cms.size()) && PKCS7_GetDigestHash(pkcs) != nullptr) {
        Hash *hash = Hash_Create();
        Hash_SetInterface(hash, PKCS7_GetDigestHash(pkcs));
        uint8_t digest[HASH_MAXSIZE] = {};
        // The order matters: the directory is fed into the hash and its pages are checked, then
        // the digest is finished, and only then is the signature checked against it. The file is
        // thus tied to the signature through the directory's page hashes.
        verified = MachOFile_HashCodeDirectory(file, hash) && Hash_Final(hash, digest, sizeof digest) &&
                   PKCS7_VerifyDigest(pkcs, store, digest, sizeof digest);
        Hash_Release(&hash);
    }
    PKCS7_Delete(pkcs);
    return verified;
}

bool MachOFile_IsPkgStream(File *file) {
    CHECK_POINTER(file);
    XarHeader header = {};
    return ReadXarHeader(file, &header);
}

bool MachOFile_VerifyPkgStream(CertStoreInterface *store, File *file) {
    CHECK_POINTER(file);
    XarHeader header = {};
    if (!ReadXarHeader(file, &header))
        return false;
    // The limits are tested from left to right, so the compressed length is already below 2^31
    // when it is multiplied and the product fits 64 bits. A compressed length of 1000 allows at
    // most 1000 * 1032 + 64 = 1032064 bytes.
    const uint64_t fileSize = SizeOf(file);
    // Both lengths are bounded before anything is allocated: the compressed one by the file, the other by what
    // deflate can expand it to.
    if (header.tocCompressed < 1 || header.tocCompressed > kXarMaxTocLength || header.tocUncompressed < 1 ||
        header.tocUncompressed > kXarMaxTocLength || header.tocCompressed > fileSize ||
        header.tocUncompressed > header.tocCompressed * kInflateMaxRatio + 64) {
        LOG_ERROR(kMsgTocSize);
        return false;
    }
    std::vector<uint8_t> compressed(header.tocCompressed);
    // Starts at the header size the file gives, which can be more than the fixed 28 bytes.
    if (!ReadAt(file, header.headerSize, compressed.data(), compressed.size()))
        return false;
    // Offsets in the table of contents count from here. A 28-byte header and 5000 compressed bytes
    // put the heap at 5028.
    const uint64_t heap = header.headerSize + header.tocCompressed;
    Dictionary *document = Dictionary_Create();
    Dictionary *toc = nullptr;
    bool verified = false;
    if (!ReadToc(compressed, header.tocUncompressed, document) ||
        !Dictionary_GetChildByPath(document, "xar.toc", &toc) || toc == nullptr)
        LOG_ERROR(kMsgTocRead);
    else
        verified = VerifyToc(store, file, header, compressed, heap, toc);
    // toc points into the document, so the document is released only after VerifyToc has returned.
    Dictionary_Release(&document);
    return verified;
}

bool MachOFile_IsDiskImage(File *file) {
    CHECK_POINTER(file);
    const uint64_t size = SizeOf(file);
    char magic[4];
    // The size is tested first because the subtraction would wrap for a file shorter than the
    // trailer.
    return size >= kTrailerSize && ReadAt(file, size - kTrailerSize, magic, sizeof magic) &&
           memcmp(magic, "koly", 4) == 0;
}

bool MachOFile_FindDiskImageDataStore(File *file, uint64_t *offset, uint64_t *size) {
    CHECK_POINTER(offset);
    CHECK_POINTER(size);
    *offset = 0;
    *size = 0;
    if (!MachOFile_IsDiskImage(file))
        return false;
    uint8_t trailer[kTrailerSize];
    if (!ReadAt(file, SizeOf(file) - kTrailerSize, trailer, sizeof trailer))
        return false;
    *offset = Big64(trailer + kTrailerDataStoreOffset);
    *size = Big64(trailer + kTrailerDataStoreSize) & 0xFFFFFFFFu;
    return true;
}

bool MachOFile_IsMachO(const char *path) {
    return WithFile(path, MachOFile_IsMachOStream);
}

bool MachOFile_HasSignature(const char *path) {
    return WithFile(path, MachOFile_HasSignatureStream);
}

bool MachOFile_VerifySignature(CertStoreInterface *store, const char *path) {
    // WithFile passes only the open file, so the store travels in the capture.
    return WithFile(path, [store](File *file) { return MachOFile_VerifyStream(store, file); });
}

bool MachOFile_IsPkg(const char *path) {
    return WithFile(path, MachOFile_IsPkgStream);
}

bool MachOFile_VerifyPkg(CertStoreInterface *store, const char *path) {
    return WithFile(path, [store](File *file) { return MachOFile_VerifyPkgStream(store, file); });
}

std::string MachOFile_GetInfoPlistPath(const char *path) {
    CHECK_POINTER(path);
    const std::string bundle = WithoutTrailingSeparator(path);
    // A framework keeps its property list under "Resources", other bundles under "Contents":
    // "Foo.app/" leads to "Foo.app/Contents/Info.plist" where the separator is a slash.
    const char *folder = EndsWithNoCase(bundle, ".framework") ? "Resources" : "Contents";
    return bundle + PATH_SEPARATOR + folder + PATH_SEPARATOR + "Info.plist";
}

bool MachOFile_IsBundle(const char *path) {
    CHECK_POINTER(path);
    const std::string bundle = WithoutTrailingSeparator(path);
    if (!EndsWithNoCase(bundle, ".app") && !EndsWithNoCase(bundle, ".framework"))
        return false;
    // The ending alone does not make a bundle; the property list has to exist as well.
    return File_Exists(MachOFile_GetInfoPlistPath(bundle.c_str()).c_str());
}

std::string MachOFile_GetBundleOfExecutable(const char *path) {
    CHECK_POINTER(path);
    std::string folder = File_MakeExpandedPath(File_GetDirectory(path));
    File_FixPath(folder, false);
    constexpr std::string_view marker = ".app/Contents/MacOS";
    const size_t at = folder.find(marker);
    if (folder.size() <= 18 || at == std::string::npos)
        return {};
    // The 4 keeps ".app" in the result: for the folder "/Applications/Foo.app/Contents/MacOS" the
    // marker is at 17, and the first 21 characters are "/Applications/Foo.app".
    return folder.substr(0, at + 4);
}

bool MachOFile_ReadBundleInfo(const char *path, Dictionary *values) {
    CHECK_POINTER(values);
    if (!MachOFile_IsBundle(path))
        return false;
    Dictionary *document = Dictionary_Create();
    Plist plist;
    Plist_Init(&plist, document);
    const bool loaded = Plist_LoadFile(&plist, MachOFile_GetInfoPlistPath(path).c_str());
    if (loaded) {
        Dictionary *info = Dictionary_Unwrap(document);
        // Each version value from the first key the property list has.
        const struct {
            const char *name;
            const char *keys[2];
        } kValues[] = {
            {"FileVersion", {"CFBundleVersion", nullptr}},
            {"ProductVersion", {"CFBundleShortVersionString", "CFBundleVersion"}},
            {"ProductName", {"CFBundleName", "CFBundleExecutable"}},
            {"LegalCopyright", {"NSHumanReadableCopyright", "CFBundleGetInfoString"}},
            {"CompanyName", {"CFBundleCompanyName", nullptr}},
        };
        // The keys of a row are tried in order and the first with a text wins: ProductVersion
        // falls back to "CFBundleVersion" when there is no short version string. Rows with a
        // single key end in null, which is skipped. A value with no matching key is left unset.
        for (const auto &value : kValues)
            for (const char *key : value.keys) {
                const char *text = nullptr;
                if (key != nullptr && Dictionary_GetStringByKey(info, key, &text) && text != nullptr) {
                    Dictionary_SetStringByKey(values, value.name, text);
                    break;
                }
            }
        // The property list's own entries are added after the derived values, so an entry that
        // shares a name with one of them is merged over it.
        Dictionary_Merge(values, info, DictionaryMerge_Overwrite);
    }
    // info belongs to the document, so this must follow its last use. It also runs when loading
    // failed.
    Dictionary_Release(&document);
    return loaded;
}
