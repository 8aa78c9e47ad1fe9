// ELF executables: the section look-up behind the data store, the skin store and the version document. Both classes
// and both byte orders are read; only the header fields the look-up needs are decoded.
#include "crypto/elffile.h"

#include "core/check.h"
#include "crypto/exefile_internal.h"
#include "crypto/hash.h"
#include "crypto/pkcs7.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using exefile::FileHolder;
using exefile::ReadAt;

// Finds named sections in an ELF file and checks the PKCS#7 signature that may be appended after
// its contents. Look-ups decode the header, load the section table and the name table, and compare
// names until one matches. The signature side works from the end of the file backwards, then
// derives the byte ranges that were signed by cutting out the signature and the data store.
// Path-based calls open the file through a holder that releases it on return, while calls taking a
// File leave it open with its position moved.
struct Header {
    bool is64 = false;
    bool bigEndian = false;
    uint64_t sectionOffset = 0;
    uint32_t sectionCount = 0;
    uint32_t namesIndex = 0;
};

struct SectionRecord {
    uint32_t name = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Visits the bytes from most to least significant, whichever order they are stored in: 01 02 gives
// 0x0102 as big-endian and 0x0201 as little-endian. A count above 8 would push the leading bytes
// out of the value.
uint64_t Decode(const uint8_t *bytes, int count, bool bigEndian) {
    uint64_t value = 0;
    for (int i = 0; i < count; i++) {
        int at = bigEndian ? i : count - 1 - i;
        value = (value << 8) | bytes[at];
    }
    return value;
}

bool LoadHeader(File *file, uint64_t fileSize, Header *header) {
    uint8_t bytes[64] = {};
    // Eighteen bytes are enough to identify the file before its class, and so its header length,
    // is known. The magic is split into two literals because the E would otherwise be taken as
    // another digit of the hex escape.
    if (!ReadAt(file, fileSize, 0, bytes, 18) || memcmp(bytes,
                                                        "\x7F"
                                                        "ELF",
                                                        4) != 0)
        return false;
    if (bytes[4] != 1 && bytes[4] != 2)
        return false;
    header->is64 = bytes[4] == 2;
    // Any value but 2 in the byte-order field is read as little-endian.
    header->bigEndian = bytes[5] == 2;
    // The header is read again at its full length, 64 or 52 bytes, so a file cut off inside it is
    // refused.
    if (!ReadAt(file, fileSize, 0, bytes, header->is64 ? 64 : 52))
        return false;
    const bool be = header->bigEndian;
    if (header->is64) {
        header->sectionOffset = Decode(bytes + 40, 8, be);
        header->sectionCount = static_cast<uint32_t>(Decode(bytes + 60, 2, be));
        header->namesIndex = static_cast<uint32_t>(Decode(bytes + 62, 2, be));
    } else {
        header->sectionOffset = Decode(bytes + 32, 4, be);
        header->sectionCount = static_cast<uint32_t>(Decode(bytes + 48, 2, be));
        header->namesIndex = static_cast<uint32_t>(Decode(bytes + 50, 2, be));
    }
    return true;
}

// Expects a whole record, 64 bytes for the 64-bit class and 40 for the other; the name it returns
// is an offset into the name table, not text.
SectionRecord DecodeSection(const Header &header, const uint8_t *bytes) {
    SectionRecord record;
    record.name = static_cast<uint32_t>(Decode(bytes, 4, header.bigEndian));
    if (header.is64) {
        record.offset = Decode(bytes + 24, 8, header.bigEndian);
        record.size = Decode(bytes + 32, 8, header.bigEndian);
    } else {
        record.offset = Decode(bytes + 16, 4, header.bigEndian);
        record.size = Decode(bytes + 20, 4, header.bigEndian);
    }
    return record;
}

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameNameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

// Clears both outputs first, so each failure leaves zeros. The offset and size of the match are
// returned as the file states them, and a caller must bound them before reading, as ReadAt does.
bool FindSection(File *file, const char *name, uint64_t *offset, uint64_t *size) {
    *offset = 0;
    *size = 0;
    int64_t length = File_GetLength(file);
    if (length <= 0)
        return false;
    const uint64_t fileSize = static_cast<uint64_t>(length);
    Header header;
    if (!LoadHeader(file, fileSize, &header) || header.sectionCount == 0)
        return false;
    const uint64_t recordSize = header.is64 ? 64 : 40;
    // The offset is compared first so that the subtraction cannot wrap. The count comes from a
    // two-byte field, so the table is at most 65535 * 64 bytes and the product cannot overflow.
    if (header.namesIndex >= header.sectionCount || header.sectionOffset > fileSize ||
        header.sectionCount * recordSize > fileSize - header.sectionOffset)
        return false;
    std::vector<uint8_t> records(header.sectionCount * recordSize);
    if (!ReadAt(file, fileSize, header.sectionOffset, records.data(), records.size()))
        return false;
    const SectionRecord namesSection = DecodeSection(header, records.data() + header.namesIndex * recordSize);
    // The name table's size comes from the file: refuse one beyond the file before allocating it.
    if (namesSection.offset > fileSize || namesSection.size > fileSize - namesSection.offset)
        return false;
    std::string names(namesSection.size, '\0');
    if (!ReadAt(file, fileSize, namesSection.offset, names.data(), names.size()))
        return false;
    for (uint32_t i = 0; i < header.sectionCount; i++) {
        const SectionRecord record = DecodeSection(header, records.data() + i * recordSize);
        // A name offset outside the table skips just this section; with an empty name table no
        // section can match.
        if (record.name >= names.size())
            continue;
        // The length search stops at the end of the table, so a last name without a terminator is
        // not read past it.
        std::string_view sectionName(names.data() + record.name,
                                     strnlen(names.data() + record.name, names.size() - record.name));
        if (!SameNameNoCase(sectionName, name))
            continue;
        *offset = record.offset;
        *size = record.size;
        return true;
    }
    return false;
}

// Clears the outputs again because FindSection succeeds on an empty section and leaves its offset
// set.
bool FindNonEmpty(File *file, const char *name, uint64_t *offset, uint64_t *size) {
    if (FindSection(file, name, offset, size) && *size > 0)
        return true;
    *offset = 0;
    *size = 0;
    return false;
}

constexpr uint64_t kTrailerSize = 12;
constexpr uint8_t kPkcs7IdType = 2;
// Far above any real signature; keeps a corrupt length from asking for a huge buffer.
constexpr uint64_t kSignatureLimit = 1 << 20;
constexpr uint32_t kHashChunk = 64 * 1024;

// Where the appended signature lies; false (both 0) when the file ends without a PKCS#7 signature trailer.
bool FindSignature(File *file, uint64_t fileSize, uint64_t *offset, uint64_t *size) {
    *offset = *size = 0;
    const uint64_t markerSize = strlen(ELFFILE_SIGNATURE_MARKER);
    if (fileSize < markerSize + kTrailerSize)
        return false;
    std::vector<uint8_t> tail(markerSize + kTrailerSize);
    // The tail holds the trailer first and the marker after it, so the marker is compared from
    // byte 12 on, and the type is byte 2 of the trailer.
    if (!ReadAt(file, fileSize, fileSize - tail.size(), tail.data(), tail.size()) ||
        memcmp(tail.data() + kTrailerSize, ELFFILE_SIGNATURE_MARKER, markerSize) != 0 || tail[2] != kPkcs7IdType)
        return false;
    // The length is big-endian whatever the byte order of the ELF file. With a 28-byte marker the
    // tail is 40 bytes, so a length of 1500 in a 10000-byte file puts the signature at 8460.
    const uint64_t length = Decode(tail.data() + 8, 4, true);
    if (length == 0 || length > kSignatureLimit || length > fileSize - tail.size())
        return false;
    *size = length;
    *offset = fileSize - tail.size() - length;
    return true;
}

// The ranges of the file the signature covers, in order: everything before the signature but the data store's bytes.
// False when the file is no ELF file.
bool SignedRanges(File *file, uint64_t fileSize, std::vector<std::pair<uint64_t, uint64_t>> *ranges) {
    Header header;
    if (!File_Seek(file, 0, SEEK_SET) || !LoadHeader(file, fileSize, &header))
        return false;
    uint64_t end = fileSize;
    uint64_t signatureSize = 0;
    FindSignature(file, fileSize, &end, &signatureSize);
    // FindSignature zeroes the end when it finds nothing, so an unsigned file needs its full size
    // put back.
    if (signatureSize == 0)
        end = fileSize;
    uint64_t storeOffset = 0;
    uint64_t storeSize = 0;
    File_Seek(file, 0, SEEK_SET);
    if (!FindNonEmpty(file, ".datastore", &storeOffset, &storeSize) || storeOffset >= end)
        storeOffset = storeSize = 0;
    // Clamps a store that runs past the signed end, which keeps the second range from wrapping.
    // With the end at 700 and a store of 100 bytes at 200, the ranges are 200 bytes from 0 and 400
    // bytes from 300.
    storeSize = std::min(storeSize, end - storeOffset);
    ranges->clear();
    if (storeSize == 0) {
        ranges->emplace_back(0, end);
        return true;
    }
    ranges->emplace_back(0, storeOffset);
    ranges->emplace_back(storeOffset + storeSize, end - storeOffset - storeSize);
    return true;
}

} // namespace

bool ElfFile_IsElf(const char *path) {
    CHECK_POINTER(path);
    FileHolder holder;
    const int64_t length = holder.Open(path);
    Header header;
    return length > 0 && LoadHeader(holder.file, static_cast<uint64_t>(length), &header);
}

bool ElfFile_FindSection(File *file, const char *name, uint64_t *offset, uint64_t *size) {
    CHECK_POINTER(file);
    CHECK_POINTER(name);
    CHECK_POINTER(offset);
    CHECK_POINTER(size);
    return FindSection(file, name, offset, size);
}

bool ElfFile_FindDataStore(File *file, uint64_t *offset, uint64_t *size) {
    CHECK_POINTER(file);
    CHECK_POINTER(offset);
    CHECK_POINTER(size);
    return FindNonEmpty(file, ".datastore", offset, size);
}

bool ElfFile_FindSkinStore(File *file, uint64_t *offset, uint64_t *size) {
    CHECK_POINTER(file);
    CHECK_POINTER(offset);
    CHECK_POINTER(size);
    return FindNonEmpty(file, ".skinstore", offset, size);
}

bool ElfFile_ReadSection(const char *path, const char *name, uint64_t limit, std::string *content) {
    CHECK_POINTER(path);
    CHECK_POINTER(name);
    CHECK_POINTER(content);
    FileHolder holder;
    const int64_t length = holder.Open(path);
    if (length <= 0)
        return false;
    uint64_t offset = 0;
    uint64_t size = 0;
    // The limit is tested before the allocation below, so a huge size in the file costs no memory.
    // On this return the caller's string is left as it was, while a failed read empties it.
    if (!FindNonEmpty(holder.file, name, &offset, &size) || size > limit)
        return false;
    content->assign(size, '\0');
    if (!ReadAt(holder.file, static_cast<uint64_t>(length), offset, content->data(), size)) {
        content->clear();
        return false;
    }
    return true;
}

bool ElfFile_ReadVersionJson(const char *path, std::string *json) {
    CHECK_POINTER(path);
    CHECK_POINTER(json);
    // The section holds a handful of short values; anything larger is not ours.
    constexpr uint64_t kVersionJsonLimit = 1024 * 1024;
    if (!ElfFile_ReadSection(path, ".version.json", kVersionJsonLimit, json))
        return false;
    // Only trailing NULs are removed. A section made of nothing else yields an empty string and
    // still counts as success.
    while (!json->empty() && json->back() == '\0')
        json->pop_back();
    return true;
}

// Looks at the trailer only; the PKCS#7 data is neither parsed nor verified here.
bool ElfFile_HasSignature(const char *path) {
    CHECK_POINTER(path);
    FileHolder holder;
    const int64_t length = holder.Open(path);
    Header header;
    uint64_t offset = 0;
    uint64_t size = 0;
    return length > 0 && LoadHeader(holder.file, static_cast<uint64_t>(length), &header) &&
           FindSignature(holder.file, static_cast<uint64_t>(length), &offset, &size);
}

bool ElfFile_ReadSignedContent(const char *path, std::string *content) {
    CHECK_POINTER(path);
    CHECK_POINTER(content);
    content->clear();
    FileHolder holder;
    const int64_t length = holder.Open(path);
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    if (length <= 0 || !SignedRanges(holder.file, static_cast<uint64_t>(length), &ranges))
        return false;
    for (const auto &[offset, size] : ranges) {
        const size_t at = content->size();
        // Growing the string may move its buffer, so the target address is taken afresh after each
        // resize. An empty range adds nothing and its read succeeds.
        content->resize(at + size);
        if (!ReadAt(holder.file, static_cast<uint64_t>(length), offset, content->data() + at, size)) {
            content->clear();
            return false;
        }
    }
    return true;
}

// Hashes the signed ranges with the digest algorithm the signature names, then lets the PKCS#7
// code compare the result and judge the signer against the store. An algorithm without a table
// leaves the result false.
bool ElfFile_VerifySignature(CertStoreInterface *store, const char *path) {
    CHECK_POINTER(store);
    CHECK_POINTER(path);
    FileHolder holder;
    const int64_t length = holder.Open(path);
    const uint64_t fileSize = length > 0 ? static_cast<uint64_t>(length) : 0;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    uint64_t signatureOffset = 0;
    uint64_t signatureSize = 0;
    // SignedRanges also accepts an unsigned file, so the signature has to be looked up separately
    // to refuse one.
    if (fileSize == 0 || !SignedRanges(holder.file, fileSize, &ranges) ||
        !FindSignature(holder.file, fileSize, &signatureOffset, &signatureSize))
        return false;
    std::vector<uint8_t> signature(signatureSize);
    if (!ReadAt(holder.file, fileSize, signatureOffset, signature.data(), signatureSize))
        return false;
    PKCS7 *signedData = PKCS7_Create();
    bool verified = false;
    const HashInterface *table = nullptr;
    if (PKCS7_Parse(signedData, signature.data(), signature.size()) &&
        (table = PKCS7_GetDigestHash(signedData)) != nullptr) {
        Hash *hash = Hash_Create();
        bool hashed = Hash_SetInterface(hash, table);
        std::vector<uint8_t> chunk(kHashChunk);
        // Both ranges feed one running hash, so the digest equals that of the joined content
        // without holding it in memory. A range of 150000 bytes goes in as 65536, 65536 and 18928;
        // the first failed read or update ends the work.
        for (const auto &[offset, size] : ranges) {
            for (uint64_t done = 0; hashed && done < size;) {
                const uint64_t count = std::min<uint64_t>(kHashChunk, size - done);
                hashed = ReadAt(holder.file, fileSize, offset + done, chunk.data(), count) &&
                         Hash_Update(hash, chunk.data(), count);
                done += count;
            }
        }
        // Zeroed because the whole buffer is passed on below, including the bytes past a shorter
        // digest.
        uint8_t digest[HASH_MAXSIZE] = {};
        hashed = hashed && Hash_Final(hash, digest, sizeof(digest));
        Hash_Release(&hash);
        verified = hashed && PKCS7_VerifyDigest(signedData, store, digest, sizeof(digest));
    }
    PKCS7_Delete(signedData);
    return verified;
}
