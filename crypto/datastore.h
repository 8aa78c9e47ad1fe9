// The data store: a small signed document placed in a shipped executable after it was built, found by its magic in
// the file's data-store region. Reads only; callers verify the document themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The data store payload of the executable at the path (null: the version-information default module); empty when
// the file cannot be read, has no data-store region, or holds no valid block.
std::vector<uint8_t> DataStore_Read(const char *path);

// The payload of the "XJQDS" block at `block` with `available` bytes up to the region's end; empty when the block is
// short, too large for its capacity, fails its CRC-32 or does not inflate.
std::vector<uint8_t> DataStore_Parse(const uint8_t *block, size_t available);
