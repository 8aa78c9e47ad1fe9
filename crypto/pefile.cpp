// PE images: headers, the section table, the certificate table and the Authenticode digest through seeks and reads on
// a stream, and a bounded walk of the ".rsrc" tree (type, name, language) to the version resource and the manifest.
// Only the fields these jobs need are decoded.
#include "crypto/pefile.h"

#include "core/check.h"
#include "core/file.h"
#include "core/str.h"
#include "core/strw.h"
#include "crypto/exefile_internal.h"
#include "crypto/hash.h"
#include "crypto/pkcs7.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using exefile::FileHolder;

// Parses PE images to find and check their signature, hash them and pull out version strings or
// the manifest. The stream calls wrap their stream in an Image, which fixes the base and size for
// the whole call, and the helpers build on ReadHeaders. Verification finds the first certificate
// entry, parses its PKCS #7 content to learn the hash algorithm, hashes the image and compares.
// The path calls open the file and run the same code on its stream. Resource calls instead copy
// the whole section into memory and then work on offsets within that copy.
constexpr uint32_t kPeSignature = 0x00004550;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
// Bytes from the PE signature through the 16th data directory: 120 + 16 * 8 = 248 for PE32 and 136
// + 16 * 8 = 264 for PE32+.
constexpr uint32_t kBlockPe32 = 248;
constexpr uint32_t kBlockPe32Plus = 264;
constexpr uint32_t kSectionHeaderSize = 40;
// Counted from the PE signature and equal in both formats: 24 bytes of signature and file header,
// then 64 into the optional header.
constexpr uint32_t kCheckSumOffset = 88;
// Where the security directory's entry starts, counted from the PE signature. It has index 4 and
// entries take 8 bytes, so 120 + 32 = 152 here and 136 + 32 = 168 for PE32+.
constexpr uint32_t kCertificateEntryPe32 = 152;
constexpr uint32_t kCertificateEntryPe32Plus = 168;
constexpr uint32_t kMinimumDirectories = PEFILE_DIRECTORY_SECURITY + 1;
constexpr uint32_t kWinCertificateHeader = 8;
constexpr uint32_t kMaxCertificateLength = 0x7FFFFFFF;
// The Authenticode digest copies through chunks of this size, so a whole image is never held in memory.
constexpr int64_t kCopyChunk = 16384;

constexpr uint32_t kResourceVersion = 16;
constexpr uint32_t kResourceManifest = 24;
constexpr uint32_t kFixedSignature = 0xFEEF04BD;
// A resource section beyond this is not read.
constexpr uint32_t kMaxResourceSize = 64u * 1024 * 1024;

// Assembles the value from the highest byte down, so neither the alignment of `p` nor the byte
// order of the host matters. The count must not exceed 4; the bytes 50 45 00 00 give 0x00004550.
uint32_t Le(const uint8_t *p, int count) {
    uint32_t v = 0;
    for (int i = count - 1; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

uint64_t Le64(const uint8_t *p) {
    return (uint64_t{Le(p + 4, 4)} << 32) | Le(p, 4);
}

// The image as the operations see it: offsets relative to where the stream stood when the operation started, reads
// bounded by the stream's size.
class Image {
public:
    // A stream that cannot tell its position is taken to start at 0, and one without a known size
    // leaves the image empty, so every read of a byte fails. The operations do not put the
    // position back: a caller that runs two of them on one stream must seek to the image's start
    // in between.
    explicit Image(Stream *stream) : stream_(stream) {
        int64_t position = 0;
        if (Stream_CanTell(stream) && Stream_Tell(stream, &position) && position > 0)
            base_ = position;
        int64_t size = 0;
        if (Stream_GetSize(stream, &size) && size > base_)
            size_ = static_cast<uint64_t>(size - base_);
    }

    uint64_t Size() const { return size_; }

    bool Seek(uint64_t offset) {
        return offset <= size_ && Stream_Seek(stream_, base_ + static_cast<int64_t>(offset), STREAM_SEEK_SET);
    }

    // Exactly `count` bytes at `offset`; false when they lie outside the image or a read comes short.
    bool ReadAt(uint64_t offset, void *buffer, uint64_t count) {
        // The offset is compared first, so the subtraction cannot wrap; testing `offset + count`
        // instead could overflow and let a huge count through.
        if (offset > size_ || count > size_ - offset || !Seek(offset))
            return false;
        auto *bytes = static_cast<uint8_t *>(buffer);
        while (count > 0) {
            // Stream_Read counts in int32_t, so a larger request is split into steps of at most 1
            // GiB. A short read just continues the loop, and only 0 or a negative count ends it as
            // a failure.
            const int32_t step = static_cast<int32_t>(std::min<uint64_t>(count, 1u << 30));
            const int32_t n = Stream_Read(stream_, bytes, step);
            if (n <= 0)
                return false;
            bytes += n;
            count -= static_cast<uint64_t>(n);
        }
        return true;
    }

    // Copies [offset, offset + count) into the sink; false when the range leaves the image or the copy fails.
    bool CopyTo(Stream *sink, uint64_t offset, uint64_t count) {
        if (offset > size_ || count > size_ - offset || !Seek(offset))
            return false;
        for (uint64_t done = 0; done < count;) {
            const int64_t step = static_cast<int64_t>(std::min<uint64_t>(count - done, kCopyChunk));
            if (!Stream_CopyLength(sink, stream_, step))
                return false;
            done += static_cast<uint64_t>(step);
        }
        return true;
    }

private:
    Stream *stream_;
    int64_t base_ = 0;
    uint64_t size_ = 0;
};

// Clears the result first and fills it only after the last read has succeeded, so a failure leaves
// the default values. The block is read twice because its length depends on the magic.
int ReadHeaders(Image &image, PeHeaders *headers) {
    *headers = PeHeaders{};
    uint8_t dos[64];
    if (!image.ReadAt(0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
        return PEFILE_KIND_NONE;
    const uint32_t e = Le(dos + 0x3C, 4);
    uint8_t block[kBlockPe32Plus] = {};
    // 26 bytes reach just past the magic at offset 24, which decides between the 248-byte and the
    // 264-byte block.
    if (!image.ReadAt(e, block, 26) || Le(block, 4) != kPeSignature)
        return PEFILE_KIND_NONE;
    const uint16_t magic = static_cast<uint16_t>(Le(block + 24, 2));
    const bool plus = magic == kMagicPe32Plus;
    if (magic != kMagicPe32 && !plus)
        return PEFILE_KIND_NONE;
    if (!image.ReadAt(e, block, plus ? kBlockPe32Plus : kBlockPe32))
        return PEFILE_KIND_NONE;
    headers->ntOffset = e;
    headers->sectionCount = static_cast<uint16_t>(Le(block + 6, 2));
    headers->optionalHeaderSize = static_cast<uint16_t>(Le(block + 20, 2));
    headers->magic = magic;
    headers->entryPoint = Le(block + 40, 4);
    // PE32+ drops the 4-byte field before the image base and widens the base to 8 bytes, so it
    // starts at 48 instead of 52. The wider stack and heap sizes later shift the directories from
    // 120 to 136.
    headers->imageBase = plus ? Le64(block + 48) : Le(block + 52, 4);
    headers->fileAlignment = Le(block + 60, 4);
    headers->checkSum = Le(block + kCheckSumOffset, 4);
    headers->directoryCount = Le(block + (plus ? 132 : 116), 4);
    const uint8_t *directories = block + (plus ? 136 : 120);
    // All 16 entries are copied even when directoryCount states fewer, so whoever uses an entry
    // must compare its index with directoryCount first.
    for (uint32_t i = 0; i < 16; i++) {
        headers->directories[i].virtualAddress = Le(directories + i * 8, 4);
        headers->directories[i].size = Le(directories + i * 8 + 4, 4);
    }
    headers->kind = plus ? PEFILE_KIND_PE32PLUS : PEFILE_KIND_PE32;
    return headers->kind;
}

// The section table, which follows the optional header by its stated size. The caller has read the headers.
bool ReadSectionTable(Image &image, const PeHeaders &headers, std::vector<PeSection> *sections) {
    // The 24 bytes are the signature (4) and the file header (20). With the signature at 0x80 and
    // an optional header of 0xF0 bytes, the table starts at 0x188.
    const uint64_t table = uint64_t{headers.ntOffset} + 24 + headers.optionalHeaderSize;
    const uint64_t bytes = uint64_t{headers.sectionCount} * kSectionHeaderSize;
    // Bounded by the file before the allocation.
    if (table > image.Size() || bytes > image.Size() - table)
        return false;
    std::vector<uint8_t> raw(bytes);
    if (!image.ReadAt(table, raw.data(), raw.size()))
        return false;
    sections->resize(headers.sectionCount);
    for (uint32_t i = 0; i < headers.sectionCount; i++) {
        const uint8_t *p = raw.data() + i * kSectionHeaderSize;
        PeSection &section = (*sections)[i];
        memcpy(section.name, p, 8);
        // A name of full length has no terminator in the file, so the ninth byte supplies it for
        // the string comparison.
        section.name[8] = 0;
        section.virtualSize = Le(p + 8, 4);
        section.virtualAddress = Le(p + 12, 4);
        section.rawSize = Le(p + 16, 4);
        section.rawOffset = Le(p + 20, 4);
    }
    return true;
}

// Returns the first section in table order whose name matches without regard to case. `found`
// stays untouched on failure.
bool FindSectionHeader(Image &image, const char *name, PeSection *found) {
    PeHeaders headers;
    std::vector<PeSection> sections;
    if (ReadHeaders(image, &headers) == PEFILE_KIND_NONE || !ReadSectionTable(image, headers, &sections))
        return false;
    for (const PeSection &section : sections) {
        if (Str_EqualNoCase(section.name, name)) {
            *found = section;
            return true;
        }
    }
    return false;
}

bool CertificateTable(Image &image, uint32_t *offset, uint32_t *size) {
    *offset = *size = 0;
    PeHeaders headers;
    if (ReadHeaders(image, &headers) == PEFILE_KIND_NONE || headers.directoryCount < kMinimumDirectories)
        return false;
    const PeHeaders::Directory &entry = headers.directories[PEFILE_DIRECTORY_SECURITY];
    // For this directory the address field is a file offset, not an address in the loaded image,
    // so it is checked against the file size directly. An empty entry means there is no signature.
    if (entry.size == 0 || entry.virtualAddress > image.Size() || entry.size > image.Size() - entry.virtualAddress)
        return false;
    *offset = entry.virtualAddress;
    *size = entry.size;
    return true;
}

// Walks the entries from the start of the table, because each one is found only through the length
// of those before it. `offset` and `length` are written only when the wanted entry is reached.
bool CertificateOffset(Image &image, uint32_t index, uint64_t *offset, uint32_t *length) {
    uint32_t table = 0;
    uint32_t size = 0;
    if (!CertificateTable(image, &table, &size))
        return false;
    uint64_t used = 0;
    for (;;) {
        uint8_t bytes[4];
        if (!image.ReadAt(table + used, bytes, sizeof bytes))
            return false;
        const uint32_t entryLength = Le(bytes, 4);
        // The length counts its own 4 bytes, so a smaller one is malformed. `used` is below `size`
        // on every pass, which keeps the subtraction from wrapping.
        if (entryLength < 4 || entryLength > size - used)
            return false;
        if (index == 0) {
            if (entryLength > kMaxCertificateLength)
                return false;
            *offset = table + used;
            *length = entryLength;
            return true;
        }
        index--;
        // Entries start on 8-byte boundaries within the table: after a first entry of 0x15 bytes
        // the next one starts at 0x18. The 64-bit arithmetic keeps a length near the 32-bit limit
        // from wrapping to 0.
        used += (uint64_t{entryLength} + 7) & ~uint64_t{7};
        if (used >= size)
            return false;
    }
}

// A null buffer asks for the length only. The length is stored before the capacity is compared, so
// a caller whose buffer was too small still learns the size it needs.
bool ReadEntry(Image &image, uint32_t index, uint8_t *buffer, uint32_t capacity, uint32_t *length) {
    uint64_t offset = 0;
    uint32_t entryLength = 0;
    if (!CertificateOffset(image, index, &offset, &entryLength))
        return false;
    if (length != nullptr)
        *length = entryLength;
    if (buffer == nullptr)
        return true;
    return entryLength <= capacity && image.ReadAt(offset, buffer, entryLength);
}

// A stream that feeds everything written to it into a hash.
bool HashSinkWrite(void *context, const void *buffer, int32_t length, int32_t *count) {
    size_t written = 0;
    const bool ok =
        length >= 0 && Hash_Write(static_cast<Hash *>(context), buffer, static_cast<size_t>(length), &written);
    *count = static_cast<int32_t>(written);
    return ok;
}

// Only the write operation is set, so this stream serves as a copy target and nothing else. Its
// context pointer must be the Hash that HashSinkWrite casts it back to.
constexpr StreamOps kHashSinkOps = [] {
    StreamOps ops{};
    ops.write = HashSinkWrite;
    return ops;
}();

// The alignment must not be 0, which the caller checks. The division also handles values that are
// no power of two; 0x1F0 with an alignment of 0x200 gives 0x200.
uint64_t RoundUp(uint64_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

// Feeds the headers, the sections and then any data after them into the hash, without finishing
// it. The caller chooses the algorithm beforehand and takes the digest afterwards. A failure
// partway leaves the hash with part of the image in it.
bool AuthenticodeDigest(Image &image, Hash *hash) {
    PeHeaders headers;
    const int kind = ReadHeaders(image, &headers);
    if (kind == PEFILE_KIND_NONE || headers.directoryCount < kMinimumDirectories)
        return false;
    // No header end can be rounded to an alignment of 0.
    if (headers.fileAlignment == 0)
        return false;
    const uint64_t e = headers.ntOffset;
    const uint64_t entry = e + (kind == PEFILE_KIND_PE32 ? kCertificateEntryPe32 : kCertificateEntryPe32Plus);
    std::vector<PeSection> sections;
    if (!ReadSectionTable(image, headers, &sections))
        return false;
    // Sections are hashed in file order, which may differ from the table's order. The stable sort
    // keeps table order for equal offsets, so the digest is the same on every run.
    std::stable_sort(sections.begin(), sections.end(),
                     [](const PeSection &a, const PeSection &b) { return a.rawOffset < b.rawOffset; });
    const uint64_t certificates = headers.directories[PEFILE_DIRECTORY_SECURITY].size;
    const uint64_t headerEnd =
        RoundUp(e + 24 + headers.optionalHeaderSize + uint64_t{kSectionHeaderSize} * headers.sectionCount,
                headers.fileAlignment);
    // The skipped directory entry must lie inside the headers, and the headers inside the file.
    if (headerEnd < entry + 8 || headerEnd > image.Size())
        return false;

    Stream sink;
    Stream_Init(&sink, hash, &kHashSinkOps);
    // Three ranges leave out the two header fields that signing itself changes. For a PE32 image
    // with its signature at 0x80, the checksum at 0xD8 to 0xDB and the directory entry at 0x118 to
    // 0x11F are skipped.
    if (!image.CopyTo(&sink, 0, e + kCheckSumOffset) ||
        !image.CopyTo(&sink, e + kCheckSumOffset + 4, entry - (e + kCheckSumOffset + 4)) ||
        !image.CopyTo(&sink, entry + 8, headerEnd - (entry + 8)))
        return false;
    // Counts the bytes hashed so far as if headers and sections lay back to back; what follows up
    // to the certificates is hashed as a tail. With headers of 0x400 and sections of 0x1000 and
    // 0x600, the sum is 0x1A00. A file of 0x2200 with 0x600 of certificates then adds 0x200 bytes
    // from 0x1A00.
    uint64_t sum = headerEnd;
    for (const PeSection &section : sections) {
        // A section without data in the file, such as one for zeroed memory, adds nothing to the
        // digest or the sum.
        if (section.rawOffset == 0 || section.rawSize == 0)
            continue;
        if (!image.CopyTo(&sink, section.rawOffset, section.rawSize))
            return false;
        sum += section.rawSize;
    }
    const uint64_t fileSize = image.Size();
    if (fileSize > sum + certificates && !image.CopyTo(&sink, sum, fileSize - certificates - sum))
        return false;
    return true;
}

bool VerifyImage(CertStoreInterface *store, Image &image) {
    uint32_t length = 0;
    uint32_t table = 0;
    uint32_t tableSize = 0;
    // An entry must be longer than 10 bytes, so the 8-byte header can be taken off below without
    // wrapping and some content remains.
    if (!ReadEntry(image, 0, nullptr, 0, &length) || length <= 10 || !CertificateTable(image, &table, &tableSize))
        return false;
    // The digest covers everything up to the table: bytes after it would be covered by nothing.
    if (uint64_t{table} + tableSize != image.Size())
        return false;
    std::vector<uint8_t> entry(length); // bounded by the table, which lies inside the file
    if (!ReadEntry(image, 0, entry.data(), length, nullptr))
        return false;
    PKCS7 *signedData = PKCS7_Create();
    bool verified = false;
    const HashInterface *digestTable = nullptr;
    // The signature names its digest algorithm, so it has to be parsed before the image can be
    // hashed. A failure in any step leaves `verified` false and still reaches the release calls.
    if (PKCS7_Parse(signedData, entry.data() + kWinCertificateHeader, length - kWinCertificateHeader) &&
        (digestTable = PKCS7_GetDigestHash(signedData)) != nullptr) {
        Hash *hash = Hash_Create();
        uint8_t digest[HASH_MAXSIZE] = {};
        if (Hash_SetInterface(hash, digestTable) && AuthenticodeDigest(image, hash) &&
            Hash_Final(hash, digest, sizeof digest))
            verified = PKCS7_VerifyDigest(signedData, store, digest, sizeof digest);
        Hash_Release(&hash);
    }
    PKCS7_Delete(signedData);
    return verified;
}

// Runs the operation on the file at the path opened for reading; false when it cannot be opened.
template <typename Operation> bool OnFile(const char *path, Operation operation) {
    CHECK_POINTER(path);
    FileHolder holder;
    if (holder.Open(path) < 0)
        return false;
    return operation(File_GetStream(holder.file));
}

// ---------------------------------------------------------------------------------------------------------------
// Resources

struct Resources {
    // The section's bytes as stored in the file. Directory offsets within the tree count from its
    // start and so index this vector directly.
    std::vector<uint8_t> data;
    // The address at which the section is loaded. Data entries give addresses in the loaded image,
    // and subtracting this turns them into indexes into `data`.
    uint32_t virtualAddress = 0;
};

bool LoadResources(const char *path, Resources *resources) {
    return OnFile(path, [&](Stream *stream) {
        Image image(stream);
        PeSection section;
        if (!FindSectionHeader(image, ".rsrc", &section) || section.rawSize == 0 ||
            section.rawSize > kMaxResourceSize || section.rawOffset > image.Size() ||
            section.rawSize > image.Size() - section.rawOffset)
            return false;
        resources->virtualAddress = section.virtualAddress;
        resources->data.resize(section.rawSize);
        return image.ReadAt(section.rawOffset, resources->data.data(), section.rawSize);
    });
}

// The entry of a resource directory with the id (or the first entry when `id` is empty); its target offset and
// whether it is a subdirectory.
bool FindEntry(const Resources &r, uint32_t directory, std::optional<uint32_t> id, uint32_t *target,
               bool *isDirectory) {
    const std::vector<uint8_t> &d = r.data;
    // Compared by subtraction, so a directory offset near the 32-bit limit cannot wrap past the
    // check for the 16-byte header.
    if (directory > d.size() || d.size() - directory < 16)
        return false;
    // The header counts named entries and numbered entries separately, but both lie in one run
    // behind it, so the two counts are added.
    const uint32_t count = Le(&d[directory + 12], 2) + Le(&d[directory + 14], 2);
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t at = directory + 16ull + i * 8ull;
        if (at + 8 > d.size())
            return false;
        const uint32_t name = Le(&d[at], 4);
        const uint32_t offset = Le(&d[at + 4], 4);
        // The top bit marks an entry named by a string, which cannot match a number. The top bit
        // of the offset marks a subdirectory: 0x80000030 leads to the directory at 0x30, while
        // 0x30 alone leads to a data entry.
        if (id && ((name & 0x80000000u) != 0 || name != *id))
            continue;
        *target = offset & 0x7FFFFFFFu;
        *isDirectory = (offset & 0x80000000u) != 0;
        return true;
    }
    return false;
}

// The bytes of the resource of a type and name (or the first name), first language.
bool FindResource(const Resources &r, uint32_t type, std::optional<uint32_t> name, std::string *bytes) {
    uint32_t offset = 0;
    bool isDirectory = false;
    if (!FindEntry(r, 0, type, &offset, &isDirectory) || !isDirectory)
        return false;
    // `offset` goes in by value as the directory and comes back through the pointer as the target,
    // so overwriting it here does not disturb the search.
    if (!FindEntry(r, offset, name, &offset, &isDirectory) || !isDirectory)
        return false;
    if (!FindEntry(r, offset, std::nullopt, &offset, &isDirectory) || isDirectory)
        return false;
    if (offset > r.data.size() || r.data.size() - offset < 16)
        return false;
    const uint32_t rva = Le(&r.data[offset], 4);
    const uint32_t size = Le(&r.data[offset + 4], 4);
    // With the section at 0x5000, a resource at 0x50A0 starts at index 0xA0. An address below the
    // section is refused before the subtraction, and the size must fit into what remains after the
    // start.
    if (rva < r.virtualAddress || rva - r.virtualAddress > r.data.size() ||
        size > r.data.size() - (rva - r.virtualAddress))
        return false;
    bytes->assign(reinterpret_cast<const char *>(&r.data[rva - r.virtualAddress]), size);
    return true;
}

// One block of the version resource: length, value length, type, key (UTF-16), value, children.
struct Block {
    // One past the block's last byte as its length states, without the padding that may follow.
    // Like the other offsets here it counts from the start of the resource.
    size_t end = 0;
    uint32_t valueLength = 0;
    uint32_t type = 0;
    std::u16string key;
    size_t value = 0;
    // Where nested blocks would start. This offset and `value` can lie beyond `end` when the block
    // has no such part, so they must be compared with `end` before use.
    size_t children = 0;
};

size_t Align4(size_t n) {
    return (n + 3) & ~size_t{3};
}

// Reads the block at `at`, which must end by `limit`, the end of its parent. The length must cover
// at least the 6-byte header, so a caller that moves on to the block's end always advances and its
// loop finishes.
bool ReadBlock(const std::string &data, size_t at, size_t limit, Block *block) {
    if (at > limit || limit - at < 6)
        return false;
    const auto *p = reinterpret_cast<const uint8_t *>(data.data());
    const uint32_t length = Le(p + at, 2);
    if (length < 6 || length > limit - at)
        return false;
    block->end = at + length;
    block->valueLength = Le(p + at + 2, 2);
    block->type = Le(p + at + 4, 2);
    block->key.clear();
    size_t i = at + 6;
    for (; i + 1 < block->end; i += 2) {
        char16_t c = static_cast<char16_t>(Le(p + i, 2));
        if (c == 0)
            break;
        block->key.push_back(c);
    }
    // The loop ran out of bytes before it met the key's terminator. After a terminator `i + 1` is
    // still inside the block.
    if (i + 1 >= block->end)
        return false;
    // Padding counts from the start of the resource, not of the block. In a root block keyed
    // VS_VERSION_INFO, the 15 characters end at 36 and the terminator at 38, so the value starts
    // at 40; a 52-byte value puts the children at 92.
    block->value = Align4(i + 2);
    // Text values count UTF-16 units, binary ones bytes.
    const size_t valueBytes = block->type == 1 ? block->valueLength * size_t{2} : block->valueLength;
    block->children = Align4(block->value + valueBytes);
    return true;
}

// Stops at the first zero unit or at `end`, whichever comes first. The value length stated in the
// block does not limit the text.
std::string Utf16At(const std::string &data, size_t at, size_t end) {
    std::u16string text;
    const auto *p = reinterpret_cast<const uint8_t *>(data.data());
    for (size_t i = at; i + 1 < end; i += 2) {
        char16_t c = static_cast<char16_t>(Le(p + i, 2));
        if (c == 0)
            break;
        text.push_back(c);
    }
    return StrW_ToUtf8(text);
}

// Each number packs two 16-bit parts, the higher one first: 0x000A0000 and 0x4A610001 give the
// parts 10, 0, 19041 and 1.
std::string FourPart(uint32_t high, uint32_t low) {
    return Str_FormatVersion(static_cast<int32_t>(high >> 16), static_cast<int32_t>(high & 0xFFFF),
                             static_cast<int32_t>(low >> 16), static_cast<int32_t>(low & 0xFFFF));
}

// Stores the strings of every table of a StringFileInfo block; true when any was stored.
bool ReadStringTables(const std::string &data, const Block &info, VersionInfoValues *values) {
    bool read = false;
    for (size_t t = info.children; t < info.end;) {
        Block table;
        if (!ReadBlock(data, t, info.end, &table))
            break;
        VersionInfoValues strings; // the first of two names that differ in case wins within a table
        for (size_t s = table.children; s < table.end;) {
            Block entry;
            if (!ReadBlock(data, s, table.end, &entry))
                break;
            strings.emplace(StrW_ToUtf8(entry.key),
                            entry.valueLength > 0 ? Utf16At(data, entry.value, entry.end) : std::string());
            s = Align4(entry.end);
        }
        for (auto &[name, value] : strings) {
            values->erase(name); // a later table replaces the value and the name's spelling
            values->emplace(name, std::move(value));
            read = true;
        }
        t = Align4(table.end);
    }
    return read;
}

} // namespace

int PeFile_ReadNtHeaders(Stream *stream, PeHeaders *headers) {
    CHECK_POINTER(stream);
    CHECK_POINTER(headers);
    Image image(stream);
    return ReadHeaders(image, headers);
}

bool PeFile_IsPeStream(Stream *stream) {
    PeHeaders headers;
    return PeFile_ReadNtHeaders(stream, &headers) != PEFILE_KIND_NONE;
}

bool PeFile_GetEntryPoint(Stream *stream, bool relative, uint64_t *value) {
    PeHeaders headers;
    if (PeFile_ReadNtHeaders(stream, &headers) == PEFILE_KIND_NONE)
        return false;
    // The sum is made in 64 bits because imageBase is that wide: a base of 0x400000 and an entry
    // point of 0x1234 give 0x401234. A null `value` only asks whether the headers are readable.
    if (value != nullptr)
        *value = relative ? headers.entryPoint : headers.imageBase + headers.entryPoint;
    return true;
}

bool PeFile_GetDataDirectory(Stream *stream, uint32_t index, uint32_t *offset, uint32_t *size) {
    CHECK_POINTER(offset);
    CHECK_POINTER(size);
    PeHeaders headers;
    // Both limits are needed: the array has 16 entries, while directoryCount comes from the file
    // and can state more or fewer.
    if (PeFile_ReadNtHeaders(stream, &headers) == PEFILE_KIND_NONE || index >= 16 || index >= headers.directoryCount)
        return false;
    *offset = headers.directories[index].virtualAddress;
    *size = headers.directories[index].size;
    return true;
}

bool PeFile_GetCertificateTable(Stream *stream, uint32_t *offset, uint32_t *size) {
    CHECK_POINTER(stream);
    CHECK_POINTER(offset);
    CHECK_POINTER(size);
    Image image(stream);
    return CertificateTable(image, offset, size);
}

bool PeFile_GetCertificateOffset(Stream *stream, uint32_t index, uint64_t *offset, uint32_t *length) {
    CHECK_POINTER(stream);
    CHECK_POINTER(offset);
    CHECK_POINTER(length);
    Image image(stream);
    return CertificateOffset(image, index, offset, length);
}

bool PeFile_ReadCertificate(Stream *stream, uint32_t index, uint8_t *buffer, uint32_t capacity, uint32_t *length) {
    CHECK_POINTER(stream);
    CHECK_POINTER(length);
    Image image(stream);
    return ReadEntry(image, index, buffer, capacity, length);
}

bool PeFile_GetCertificateLength(Stream *stream, uint32_t index, uint32_t *length) {
    CHECK_POINTER(stream);
    CHECK_POINTER(length);
    Image image(stream);
    uint32_t entryLength = 0;
    // Applies the same lower limit as VerifyImage. `length` is left as it was when the entry is
    // missing or too short.
    if (!ReadEntry(image, index, nullptr, 0, &entryLength) || entryLength <= 10)
        return false;
    *length = entryLength;
    return true;
}

// Reads the whole entry and then overwrites its length field with the length of the content alone.
// The content still starts at offset 8, so the buffer must have room for the header as well.
bool PeFile_ReadCertificateContent(Stream *stream, uint32_t index, uint8_t *buffer, uint32_t capacity) {
    CHECK_POINTER(stream);
    CHECK_POINTER(buffer);
    Image image(stream);
    uint32_t length = 0;
    if (!ReadEntry(image, index, buffer, capacity, &length) || length < kWinCertificateHeader)
        return false;
    const uint32_t content = length - kWinCertificateHeader;
    // Stored low byte first, as the field was: an entry of 0x608 bytes has 0x600 of content,
    // written as 00 06 00 00.
    for (int i = 0; i < 4; i++)
        buffer[i] = static_cast<uint8_t>(content >> (8 * i));
    return true;
}

// Tells only that a first certificate entry with a plausible length exists; neither its content
// nor the image's digest is looked at.
bool PeFile_HasSignatureStream(Stream *stream) {
    CHECK_POINTER(stream);
    Image image(stream);
    uint32_t length = 0;
    return ReadEntry(image, 0, nullptr, 0, &length) && length > 0;
}

bool PeFile_FindSection(Stream *stream, const char *name, uint32_t *offset, uint32_t *size) {
    CHECK_POINTER(stream);
    CHECK_POINTER(name);
    CHECK_POINTER(offset);
    CHECK_POINTER(size);
    *offset = *size = 0;
    Image image(stream);
    PeSection section;
    if (!FindSectionHeader(image, name, &section))
        return false;
    *offset = section.rawOffset;
    *size = section.rawSize;
    return true;
}

// The result is the stated end of the section that starts last in the file, not the greatest end
// of all. It comes from the table alone and is not compared with the file size. Of several
// sections with the same highest offset, the first in the table counts.
bool PeFile_ReadSections(Stream *stream, uint64_t *end) {
    CHECK_POINTER(stream);
    CHECK_POINTER(end);
    *end = 0;
    Image image(stream);
    PeHeaders headers;
    std::vector<PeSection> sections;
    if (ReadHeaders(image, &headers) == PEFILE_KIND_NONE || !ReadSectionTable(image, headers, &sections) ||
        sections.empty())
        return false;
    const PeSection *last = &sections[0];
    for (const PeSection &section : sections) {
        if (section.rawOffset > last->rawOffset)
            last = &section;
    }
    *end = uint64_t{last->rawOffset} + last->rawSize;
    return *end > 0;
}

bool PeFile_ComputeAuthenticodeDigest(Stream *stream, Hash *hash) {
    CHECK_POINTER(stream);
    CHECK_POINTER(hash);
    Image image(stream);
    return AuthenticodeDigest(image, hash);
}

// The stream must stand at the start of the image, and the certificate table must reach exactly to
// the stream's end, so an image with other data behind it fails.
bool PeFile_VerifyStream(CertStoreInterface *store, Stream *stream) {
    CHECK_POINTER(store);
    CHECK_POINTER(stream);
    Image image(stream);
    return VerifyImage(store, image);
}

bool PeFile_IsPe(const char *path) {
    return PeFile_GetEntryPointOfFile(path, false, nullptr);
}

bool PeFile_GetEntryPointOfFile(const char *path, bool relative, uint64_t *value) {
    return OnFile(path, [&](Stream *stream) { return PeFile_GetEntryPoint(stream, relative, value); });
}

bool PeFile_HasSignature(const char *path) {
    return OnFile(path, [](Stream *stream) { return PeFile_HasSignatureStream(stream); });
}

bool PeFile_VerifySignature(CertStoreInterface *store, const char *path) {
    CHECK_POINTER(store);
    return OnFile(path, [&](Stream *stream) { return PeFile_VerifyStream(store, stream); });
}

// Prefers the strings of the version resource and fills a missing file or product version from the
// binary value of the root block. True means that at least one of the two sources was read.
bool PeFile_ReadVersionInfo(const char *path, VersionInfoValues *values) {
    CHECK_POINTER(path);
    CHECK_POINTER(values);
    Resources resources;
    std::string data;
    if (!LoadResources(path, &resources) || !FindResource(resources, kResourceVersion, std::nullopt, &data))
        return false;
    Block root;
    if (!ReadBlock(data, 0, data.size(), &root) || root.key != u"VS_VERSION_INFO")
        return false;
    bool read = false;
    for (size_t at = root.children; at < root.end;) {
        Block child;
        if (!ReadBlock(data, at, root.end, &child))
            break;
        if (child.key == u"StringFileInfo") {
            read = ReadStringTables(data, child, values);
            // Only the first StringFileInfo block is used, even when it yields no strings.
            break;
        }
        at = Align4(child.end);
    }
    // An entry the caller had put in the map before the call also counts as present and keeps the
    // fallback from replacing it.
    const bool needFile = values->find("FileVersion") == values->end();
    const bool needProduct = values->find("ProductVersion") == values->end();
    // The fields used end at byte 24: the signature at 0, the file version at 8 and the product
    // version at 16, each version taking two 4-byte numbers. Both the stated length and the
    // block's end must cover them.
    if ((needFile || needProduct) && root.valueLength >= 24 && root.value + 24 <= root.end) {
        const auto *p = reinterpret_cast<const uint8_t *>(data.data()) + root.value;
        if (Le(p, 4) == kFixedSignature) {
            if (needFile)
                values->emplace("FileVersion", FourPart(Le(p + 8, 4), Le(p + 12, 4)));
            if (needProduct)
                values->emplace("ProductVersion", FourPart(Le(p + 16, 4), Le(p + 20, 4)));
            read = true;
        }
    }
    return read;
}

bool PeFile_ReadManifest(const char *path, std::string *manifest) {
    CHECK_POINTER(path);
    CHECK_POINTER(manifest);
    Resources resources;
    // Manifests are looked up by number, and 1 is the one an executable uses for its own process;
    // one stored only under another number is not found. An empty manifest counts as none.
    return LoadResources(path, &resources) && FindResource(resources, kResourceManifest, 1u, manifest) &&
           !manifest->empty();
}
