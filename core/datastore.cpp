// The data store: finds the legacy "XJQDATASTORE" text or an "XJQDS" block in an executable's data-store region and
// returns its payload, checking the block's capacity and CRC-32 and inflating a compressed payload.
#include "core/datastore.h"

#include "core/check.h"
#include "core/file.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/version.h"
#include "crypto/crc.h"
#include "crypto/elffile.h"
#include "crypto/exefile_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <zlib.h>

namespace {

// DataStore_Read loads the whole region that ElfFile_FindDataStore reports and searches it for the
// legacy marker first, then for the block marker. Legacy text is returned directly, while a block
// goes to DataStore_Parse, which walks the header with one running offset and checks the bytes
// left before each field. Failures found on the way give an empty vector, just as an empty payload
// does.
constexpr std::string_view kLegacyMagic = "XJQDATASTORE";
constexpr std::string_view kBlockMagic = "XJQDS";
constexpr size_t kLegacyLimit = 4096;

// Most significant byte first: 01 02 with count 2 gives 258. A count above 4 would push the
// leading bytes out of the result.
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

} // namespace

// The caller must have matched the marker, which is skipped here unchecked. After it come the
// version digit, capacity in KiB (2 bytes), length (4), for version 3 the uncompressed size (4),
// and the CRC (4), so the area starts at byte 16, or 20 for version 3.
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
    // Length is in bytes and capacity in KiB: a capacity of 2 allows 2048 bytes, so a length of
    // 2049 is refused.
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
    }
    if (available < at + 4)
        return {};
    const uint32_t stored = ReadBig(block + at, 4);
    uint32_t crc = CRC_Compute(0, block, at);
    // The CRC is taken with its own field read as four zero bytes, and over the full capacity, so
    // a change in the unused bytes behind the payload also fails the check.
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
    // Versions 1 and 2 leave this at 0, so their payload is returned as stored, as is a version 3
    // block that states size 0.
    if (uncompressed == 0)
        return std::vector<uint8_t>(area, area + length);

    std::vector<uint8_t> payload(uncompressed, 0);
    z_stream stream = {};
    // 47 is 32 + 15: zlib detects a zlib or gzip header itself and uses its largest window.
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
    // Only ELF files carry a data-store region on this platform.
    if (!ElfFile_FindDataStore(holder.file, &offset, &size))
        return {};
    // Offset is tested first so that the subtraction cannot wrap, and no sum of offset and size is
    // formed that could overflow.
    if (offset > static_cast<uint64_t>(fileLength) || size > static_cast<uint64_t>(fileLength) - offset ||
        size > UINT32_MAX || !File_Seek(holder.file, static_cast<int64_t>(offset), SEEK_SET))
        return {};
    std::vector<uint8_t> buffer(size, 0);
    size_t done = 0;
    while (done < buffer.size()) {
        int32_t n = 0;
        // A short read continues where it stopped; a count of 0 ends the loop, which would
        // otherwise never finish on a file that ends early.
        if (!File_Read(holder.file, buffer.data() + done, static_cast<uint32_t>(buffer.size() - done), &n) || n <= 0)
            return {};
        done += static_cast<size_t>(n);
    }
    if (size_t found = Search(buffer, kLegacyMagic); found != std::string_view::npos) {
        const size_t start = found + kLegacyMagic.size();
        // The text ends at the first NUL, after 4096 bytes or at the end of the region, whichever
        // comes first.
        const size_t limit = std::min(buffer.size(), start + kLegacyLimit);
        size_t end = start;
        while (end < limit && buffer[end] != 0)
            end++;
        return std::vector<uint8_t>(buffer.begin() + start, buffer.begin() + end);
    }
    // Only the first marker found is tried; if its block is refused, no later one is looked for.
    if (size_t found = Search(buffer, kBlockMagic); found != std::string_view::npos)
        return DataStore_Parse(buffer.data() + found, buffer.size() - found);
    return {};
}
