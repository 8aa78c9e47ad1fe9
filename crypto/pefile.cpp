// PE images: headers, the section table and a bounded walk of the ".rsrc" tree (type, name, language) to the
// version resource and the manifest. Only the fields that walk needs are decoded.
#include "crypto/pefile.h"

#include "core/check.h"
#include "core/file.h"
#include "core/strw.h"
#include "crypto/exefile_internal.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using exefile::FileHolder;
using exefile::ReadAt;

constexpr uint32_t kResourceVersion = 16;
constexpr uint32_t kResourceManifest = 24;
constexpr uint32_t kFixedSignature = 0xFEEF04BD;
// A resource section beyond this is not read.
constexpr uint32_t kMaxResourceSize = 64u * 1024 * 1024;

uint32_t Le(const uint8_t *p, int count) {
    uint32_t v = 0;
    for (int i = count - 1; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

struct Resources {
    std::vector<uint8_t> data;
    uint32_t virtualAddress = 0;
};

// Opens the file and checks the headers; with `resources`, also reads the ".rsrc" section.
bool LoadPe(const char *path, Resources *resources) {
    FileHolder holder;
    const int64_t length = holder.Open(path);
    if (length <= 0)
        return false;
    const uint64_t size = static_cast<uint64_t>(length);
    uint8_t dos[64];
    if (!ReadAt(holder.file, size, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z')
        return false;
    const uint32_t peOffset = Le(dos + 0x3C, 4);
    uint8_t coff[24];
    if (!ReadAt(holder.file, size, peOffset, coff, sizeof coff) || memcmp(coff, "PE\0\0", 4) != 0)
        return false;
    if (resources == nullptr)
        return true;
    const uint32_t sectionCount = Le(coff + 4 + 2, 2);
    const uint32_t optionalSize = Le(coff + 4 + 16, 2);
    const uint64_t table = uint64_t{peOffset} + 24 + optionalSize;
    for (uint32_t i = 0; i < sectionCount; i++) {
        uint8_t section[40];
        if (!ReadAt(holder.file, size, table + i * 40ull, section, sizeof section))
            return false;
        if (memcmp(section, ".rsrc\0\0\0", 8) != 0)
            continue;
        const uint32_t rawSize = Le(section + 16, 4);
        if (rawSize > kMaxResourceSize)
            return false;
        resources->virtualAddress = Le(section + 12, 4);
        resources->data.resize(rawSize);
        return ReadAt(holder.file, size, Le(section + 20, 4), resources->data.data(), rawSize);
    }
    return false;
}

// The entry of a resource directory with the id (or the first entry when `id` is empty); its target offset and
// whether it is a subdirectory.
bool FindEntry(const Resources &r, uint32_t directory, std::optional<uint32_t> id, uint32_t *target,
               bool *isDirectory) {
    const std::vector<uint8_t> &d = r.data;
    if (directory > d.size() || d.size() - directory < 16)
        return false;
    const uint32_t count = Le(&d[directory + 12], 2) + Le(&d[directory + 14], 2);
    for (uint32_t i = 0; i < count; i++) {
        const uint64_t at = directory + 16ull + i * 8ull;
        if (at + 8 > d.size())
            return false;
        const uint32_t name = Le(&d[at], 4);
        const uint32_t offset = Le(&d[at + 4], 4);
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
    if (!FindEntry(r, offset, name, &offset, &isDirectory) || !isDirectory)
        return false;
    if (!FindEntry(r, offset, std::nullopt, &offset, &isDirectory) || isDirectory)
        return false;
    if (offset > r.data.size() || r.data.size() - offset < 16)
        return false;
    const uint32_t rva = Le(&r.data[offset], 4);
    const uint32_t size = Le(&r.data[offset + 4], 4);
    if (rva < r.virtualAddress || rva - r.virtualAddress > r.data.size() ||
        size > r.data.size() - (rva - r.virtualAddress))
        return false;
    bytes->assign(reinterpret_cast<const char *>(&r.data[rva - r.virtualAddress]), size);
    return true;
}

// One block of the version resource: length, value length, type, key (UTF-16), value, children.
struct Block {
    size_t end = 0;
    uint32_t valueLength = 0;
    uint32_t type = 0;
    std::u16string key;
    size_t value = 0;
    size_t children = 0;
};

size_t Align4(size_t n) {
    return (n + 3) & ~size_t{3};
}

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
    if (i + 1 >= block->end)
        return false;
    block->value = Align4(i + 2);
    // Text values count UTF-16 units, binary ones bytes.
    const size_t valueBytes = block->type == 1 ? block->valueLength * size_t{2} : block->valueLength;
    block->children = Align4(block->value + valueBytes);
    return true;
}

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

std::string FourPart(uint32_t high, uint32_t low) {
    char text[48];
    snprintf(text, sizeof text, "%u.%u.%u.%u", high >> 16, high & 0xFFFF, low >> 16, low & 0xFFFF);
    return text;
}

} // namespace

bool PeFile_IsPe(const char *path) {
    CHECK_POINTER(path);
    return LoadPe(path, nullptr);
}

bool PeFile_ReadVersionInfo(const char *path, VersionInfoValues *values) {
    CHECK_POINTER(path);
    CHECK_POINTER(values);
    Resources resources;
    std::string data;
    if (!LoadPe(path, &resources) || !FindResource(resources, kResourceVersion, std::nullopt, &data))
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
            Block table;
            if (ReadBlock(data, child.children, child.end, &table)) {
                for (size_t s = table.children; s < table.end;) {
                    Block entry;
                    if (!ReadBlock(data, s, table.end, &entry))
                        break;
                    values->emplace(StrW_ToUtf8(entry.key),
                                    entry.valueLength > 0 ? Utf16At(data, entry.value, entry.end) : std::string());
                    read = true;
                    s = Align4(entry.end);
                }
            }
            break;
        }
        at = Align4(child.end);
    }
    const bool needFile = values->find("FileVersion") == values->end();
    const bool needProduct = values->find("ProductVersion") == values->end();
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
    return LoadPe(path, &resources) && FindResource(resources, kResourceManifest, 1u, manifest) && !manifest->empty();
}
