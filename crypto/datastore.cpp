// The data store: finds the legacy "XJQDATASTORE" text or an "XJQDS" block in an executable's data-store region and
// returns its payload, checking the block's capacity and CRC-32 and inflating a compressed payload.
#include "crypto/datastore.h"

#include "core/check.h"
#include "core/file.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/version.h"
#include "crypto/crc.h"
#include "crypto/elffile.h"
#include "crypto/exefile_internal.h"
#include "crypto/machofile.h"
#include "crypto/pefile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <zlib.h>

namespace {

constexpr std::string_view kLegacyMagic = "XJQDATASTORE";
constexpr std::string_view kBlockMagic = "XJQDS";
constexpr size_t kLegacyLimit = 4096;

uint32_t ReadBig(const uint8_t *bytes, int count) {
    uint32_t value = 0;
    for (int i = 0; i < count; i++)
        value = (value << 8) | bytes[i];
    return value;
}

size_t Search(const std::vector<uint8_t> &buffer, std::string_view magic) {
    auto found = std::search(buffer.begin(), buffer.end(), magic.begin(), magic.end());
    return found == buffer.end() ? std::string_view::npos : static_cast<size_t>(found - buffer.begin());
}

// The data-store region of the open file by its kind, tested in this order: a PE image keeps it in its certificate
// table, a disk image's trailer names it, an ELF file has its ".datastore" section. Mach-O executables have none.
bool FindRegion(File *file, uint64_t *offset, uint64_t *size) {
    Stream *stream = File_GetStream(file);
    // The PE reader counts offsets from the stream's position.
    if (!File_Seek(file, 0, SEEK_SET))
        return false;
    if (PeFile_IsPeStream(stream)) {
        uint32_t tableOffset = 0;
        uint32_t tableSize = 0;
        if (!File_Seek(file, 0, SEEK_SET) || !PeFile_GetCertificateTable(stream, &tableOffset, &tableSize))
            return false;
        *offset = tableOffset;
        *size = tableSize;
        return true;
    }
    if (MachOFile_IsDiskImage(file))
        return MachOFile_FindDiskImageDataStore(file, offset, size);
    return ElfFile_FindDataStore(file, offset, size);
}

} // namespace

std::vector<uint8_t> DataStore_Parse(const uint8_t *block, size_t available) {
    CHECK_POINTER(block);
    size_t at = kBlockMagic.size();
    if (available < at + 1)
        return {};
    const uint8_t version = block[at];
    if (version != '1' && version != '2' && version != '3')
        return {};
    at++;
    if (available < at + 6)
        return {};
    const uint32_t capacityKiB = ReadBig(block + at, 2);
    const uint32_t length = ReadBig(block + at + 2, 4);
    at += 6;
    const uint64_t capacity = uint64_t{capacityKiB} * 1024;
    if (length > capacity) {
        LOG_DEBUG("Data store size greater than allowed (%d > %d)", (int)length, (int)capacityKiB);
        return {};
    }
    uint32_t uncompressed = 0;
    if (version == '3') {
        if (available < at + 4)
            return {};
        uncompressed = ReadBig(block + at, 4);
        at += 4;
        // The payload is allocated at this size before anything is inflated: it is held to what the block holds.
        if (uncompressed > capacity) {
            LOG_DEBUG("Data store size greater than allowed (%u > %u)", uncompressed, capacityKiB);
            return {};
        }
    }
    if (available < at + 4)
        return {};
    const uint32_t stored = ReadBig(block + at, 4);
    uint32_t crc = CRC_Compute(0, block, at);
    const uint8_t zeros[4] = {};
    crc = CRC_Compute(crc, zeros, sizeof zeros);
    at += 4;
    if (available - at < capacity)
        return {};
    const uint8_t *area = block + at;
    crc = CRC_Compute(crc, area, capacity);
    if (crc != stored) {
        LOG_DEBUG("Data store crc hash invalid (0x%08x != 0x%08x)", stored, crc);
        return {};
    }
    if (uncompressed == 0)
        return std::vector<uint8_t>(area, area + length);

    std::vector<uint8_t> payload(uncompressed, 0);
    z_stream stream = {};
    int result = inflateInit2(&stream, 47);
    if (result == Z_OK) {
        stream.next_in = const_cast<Bytef *>(area);
        stream.avail_in = length;
        stream.next_out = payload.data();
        stream.avail_out = uncompressed;
        result = inflate(&stream, Z_SYNC_FLUSH);
        inflateEnd(&stream);
    }
    if (result != Z_OK && result != Z_STREAM_END) {
        LOG_DEBUG("Data store uncompress error (%d)", result);
        return {};
    }
    return payload;
}

std::vector<uint8_t> DataStore_Read(const char *path) {
    const std::string own = path == nullptr ? VersionInfo_GetOwnModulePath() : std::string();
    const char *name = path != nullptr ? path : own.c_str();
    exefile::FileHolder holder;
    const int64_t fileLength = holder.Open(name);
    if (fileLength <= 0)
        return {};
    uint64_t offset = 0;
    uint64_t size = 0;
    if (!FindRegion(holder.file, &offset, &size) || size == 0)
        return {};
    // The region's place comes from the file itself: it must lie inside the file before anything is allocated.
    std::vector<uint8_t> buffer;
    if (offset > static_cast<uint64_t>(fileLength) || size > static_cast<uint64_t>(fileLength) - offset ||
        size > UINT32_MAX)
        return {};
    buffer.resize(size, 0);
    if (!exefile::ReadAt(holder.file, static_cast<uint64_t>(fileLength), offset, buffer.data(), size))
        return {};
    if (size_t found = Search(buffer, kLegacyMagic); found != std::string_view::npos) {
        const size_t start = found + kLegacyMagic.size();
        const size_t limit = std::min(buffer.size(), start + kLegacyLimit);
        size_t end = start;
        while (end < limit && buffer[end] != 0)
            end++;
        return std::vector<uint8_t>(buffer.begin() + start, buffer.begin() + end);
    }
    if (size_t found = Search(buffer, kBlockMagic); found != std::string_view::npos)
        return DataStore_Parse(buffer.data() + found, buffer.size() - found);
    return {};
}
