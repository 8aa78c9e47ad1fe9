// ELF executables: the section look-up behind the data store, the skin store and the version document. Both classes
// and both byte orders are read; only the header fields the look-up needs are decoded.
#include "core/elffile.h"

#include "core/check.h"
#include "core/exefile_internal.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using exefile::FileHolder;
using exefile::ReadAt;

// Finds a named section by walking from the file header to the section table, then to the table of
// section names, and comparing each name in turn. Offsets, sizes and counts come from the file, so
// the tables are checked against the file's length before memory is allocated for them. The data
// store and skin store look-ups and the section reader treat an empty section as absent, while the
// plain look-up reports it as found. A found section's own offset and size are handed back as the
// file states them.
struct Header {
    bool is64 = false;
    bool bigEndian = false;
    uint64_t sectionOffset = 0;
    uint32_t sectionCount = 0;
    uint32_t namesIndex = 0;
};

// The name is an offset into the section name table, not text.
struct SectionRecord {
    uint32_t name = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
};

// Builds the value from the most significant byte down, so the byte order only decides which index
// comes next. The little-endian bytes 34 12 are read at index 1, then 0, giving 0x12 and then
// 0x1234. A count above 8 would shift the top bytes out.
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
    // The first read is short because the header's full length, 52 or 64 bytes, is known only once
    // the class byte has been seen.
    if (!ReadAt(file, fileSize, 0, bytes, 18) || memcmp(bytes,
                                                        "\x7F"
                                                        "ELF",
                                                        4) != 0)
        return false;
    if (bytes[4] != 1 && bytes[4] != 2)
        return false;
    header->is64 = bytes[4] == 2;
    // Only the value 2 selects big-endian; any other value is read as little-endian.
    header->bigEndian = bytes[5] == 2;
    if (!ReadAt(file, fileSize, 0, bytes, header->is64 ? 64 : 52))
        return false;
    const bool be = header->bigEndian;
    if (header->is64) {
        header->sectionOffset = Decode(bytes + 40, 8, be);
        header->sectionCount = static_cast<uint32_t>(Decode(bytes + 60, 2, be));
        header->namesIndex = static_cast<uint32_t>(Decode(bytes + 62, 2, be));
    } else {
        // The two address-sized fields before the section offset are 4 bytes shorter each in the
        // 32-bit layout, which moves it from 40 to 32. The offset itself is shorter too, so the
        // count moves by 12, from 60 to 48.
        header->sectionOffset = Decode(bytes + 32, 4, be);
        header->sectionCount = static_cast<uint32_t>(Decode(bytes + 48, 2, be));
        header->namesIndex = static_cast<uint32_t>(Decode(bytes + 50, 2, be));
    }
    return true;
}

// Expects a whole record at bytes: 64 bytes for the 64-bit class, 40 for the other. The name comes
// first in both layouts; the fields after it differ in width, hence the separate positions.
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

// Folds A to Z only and ignores the locale, so bytes outside ASCII must match exactly.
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

// The first section in table order whose name matches wins. Both outputs are 0 whenever the result
// is false.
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
    // Comparing with what remains after the offset avoids a sum that could wrap around. For a
    // 1000-byte file with 64-bit records at offset 800, 3 records (192 bytes) fit and 4 (256
    // bytes) do not. The index test keeps the name table's record inside the buffer read below.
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
        // A bad name offset skips just this section. It also covers an empty name table, where no
        // offset is valid.
        if (record.name >= names.size())
            continue;
        // The length is bounded by the end of the table, so a last name without a terminator is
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

// Sets the offset back to 0 for a section that exists but is empty, so a false result never leaves
// half an answer.
bool FindNonEmpty(File *file, const char *name, uint64_t *offset, uint64_t *size) {
    if (FindSection(file, name, offset, size) && *size > 0)
        return true;
    *offset = 0;
    *size = 0;
    return false;
}

} // namespace

bool ElfFile_IsElf(const char *path) {
    CHECK_POINTER(path);
    FileHolder holder;
    const int64_t length = holder.Open(path);
    Header header;
    // Only the header is looked at, so a file without sections also counts as ELF.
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
    // The limit is tested before the string is sized, so a huge size stated by the file does not
    // cause an allocation. A failure up to here leaves content as it was; a failed read below
    // clears it.
    if (!FindNonEmpty(holder.file, name, &offset, &size) || size > limit)
        return false;
    content->assign(size, '\0');
    if (!ReadAt(holder.file, static_cast<uint64_t>(length), offset, content->data(), size)) {
        content->clear();
        return false;
    }
    return true;
}
