// The address cache of the delta format: COPY addresses are read relative to recent addresses (near slots) or
// picked from a table of addresses hashed by value (same slots).
#pragma once

#include <cstdint>

constexpr uint32_t ADDRESSCACHE_CLASS_ID = 0xef0a770c;

// Mode 0 reads an address as it is, mode 1 relative to the current position, then the near and the same modes.
constexpr int32_t VCDIFF_MODE_SELF = 0;
constexpr int32_t VCDIFF_MODE_HERE = 1;

struct AddressCache;

// A cache with the given near and same sizes (4 and 3 for the decoder); released with Class_Release. Stops on sizes
// below 0 or a same size above 64.
AddressCache *AddressCache_Create(int32_t nearSize, int32_t sameSize);
// Sizes both arrays anew and zeroes them; the same stop as AddressCache_Create.
void AddressCache_Init(AddressCache *cache, int32_t nearSize, int32_t sameSize);
// The highest mode the cache decodes (8 for 4 near and 3 same slots).
int32_t AddressCache_GetHighestMode(const AddressCache *cache);
// Zeroes both caches and binds the addresses section (null with length 0 binds an empty one).
void AddressCache_Begin(AddressCache *cache, const uint8_t *section, uint32_t length);
// The address of a COPY in the mode at position `here`, read from the bound section and recorded; false when the
// section ends, the mode is unknown or the address would lie below 0.
bool AddressCache_Decode(AddressCache *cache, uint64_t here, int32_t mode, uint64_t *address);
// Records the address in the next near slot and in its same slot.
void AddressCache_Update(AddressCache *cache, uint64_t address);
