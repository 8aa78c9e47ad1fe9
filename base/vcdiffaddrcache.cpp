// The address cache the delta decoder reads COPY addresses through; zeroed per window, sized once.
#include "base/vcdiffaddrcache.h"

#include <cstring>

#include "base/vcdiffcodetable.h"
#include "core/check.h"
#include "core/core-class.h"
#include "core/memory.h"

namespace {

// Turns the encoded address of a COPY instruction into an absolute one and remembers it, so that
// later addresses can be coded relative to recent ones or as a single byte. AddressCache_Begin
// sets the section to read and empties both tables; each AddressCache_Decode then advances the
// shared cursor and feeds its result to AddressCache_Update. Addresses must therefore be decoded
// in stream order, since a result can depend on those before it.
constexpr int32_t MAX_NEAR_SIZE = 256;
constexpr int32_t MAX_SAME_SIZE = 64;

} // namespace

struct AddressCache {
    Class Header;
    int32_t NearSize;
    int32_t NextNear;
    uint64_t *Near;
    int32_t SameSize;
    uint64_t *Same;
    // Borrowed: the cache never frees it, so it must stay valid while addresses are decoded.
    const uint8_t *Section;
    uint32_t Length;
    uint32_t Cursor;
};

static void AddressCache_FreeArrays(AddressCache *cache) {
    MEMORY_FREE(cache->Near);
    MEMORY_FREE(cache->Same);
    cache->Near = nullptr;
    cache->Same = nullptr;
}

static void AddressCache_Delete(void **object) {
    auto *cache = static_cast<AddressCache *>(*object);
    AddressCache_FreeArrays(cache);
    MEMORY_FREE(cache);
    *object = nullptr;
}

AddressCache *AddressCache_Create(int32_t nearSize, int32_t sameSize) {
    auto *cache = static_cast<AddressCache *>(MEMORY_ALLOC(sizeof(AddressCache), MEMORY_ZERO));
    Class_Construct(cache, ADDRESSCACHE_CLASS_ID, AddressCache_Delete);
    AddressCache_Init(cache, nearSize, sameSize);
    return cache;
}

// Frees earlier tables first, so a repeated call resizes the cache; a new object's pointers must
// be null, which the zeroed allocation in AddressCache_Create provides.
void AddressCache_Init(AddressCache *cache, int32_t nearSize, int32_t sameSize) {
    CHECK_POINTER(cache);
    CHECK_ASSERT(nearSize >= 0 && nearSize <= MAX_NEAR_SIZE && sameSize >= 0 && sameSize <= MAX_SAME_SIZE,
                 "address cache sizes out of range");
    AddressCache_FreeArrays(cache);
    cache->NearSize = nearSize;
    cache->SameSize = sameSize;
    // One element at least, so that a zero size never asks the allocator for nothing.
    cache->Near = static_cast<uint64_t *>(MEMORY_ALLOC(sizeof(uint64_t) * (nearSize + 1), MEMORY_ZERO));
    cache->Same = static_cast<uint64_t *>(MEMORY_ALLOC(sizeof(uint64_t) * (sameSize * 256 + 1), MEMORY_ZERO));
    AddressCache_Begin(cache, nullptr, 0);
}

// Modes count from 0: self, here, the near slots, then the same blocks. With sizes 4 and 3 the
// highest is 8.
int32_t AddressCache_GetHighestMode(const AddressCache *cache) {
    CHECK_POINTER(cache);
    return cache->NearSize + cache->SameSize + 1;
}

void AddressCache_Begin(AddressCache *cache, const uint8_t *section, uint32_t length) {
    CHECK_POINTER(cache);
    memset(cache->Near, 0, sizeof(uint64_t) * cache->NearSize);
    memset(cache->Same, 0, sizeof(uint64_t) * cache->SameSize * 256);
    cache->NextNear = 0;
    // A null section and a zero length both end as null with length 0, so the two fields always
    // agree.
    cache->Section = length > 0 ? section : nullptr;
    cache->Length = cache->Section != nullptr ? length : 0;
    cache->Cursor = 0;
}

bool AddressCache_Decode(AddressCache *cache, uint64_t here, int32_t mode, uint64_t *address) {
    CHECK_POINTER(cache);
    CHECK_POINTER(address);
    uint64_t value = 0;
    uint64_t result;
    if (mode < 0)
        return false;
    if (mode == VCDIFF_MODE_SELF) {
        if (!VCDiff_ReadVarint(cache->Section, cache->Length, &cache->Cursor, VCDIFF_VARINT_MAX64, &value))
            return false;
        result = value;
    } else if (mode == VCDIFF_MODE_HERE) {
        if (!VCDiff_ReadVarint(cache->Section, cache->Length, &cache->Cursor, VCDIFF_VARINT_MAX64, &value))
            return false;
        // An offset reaching before the start of the address space names nothing.
        if (value > here)
            return false;
        result = here - value;
    } else if (mode - 2 < cache->NearSize) {
        if (!VCDiff_ReadVarint(cache->Section, cache->Length, &cache->Cursor, VCDIFF_VARINT_MAX64, &value))
            return false;
        result = cache->Near[mode - 2] + value;
    } else {
        uint8_t byte;
        // Each same mode selects a block of 256 entries. With sizes 4 and 3, mode 7 gives index
        // 256, while mode 9 gives 768, the table's size, and is refused.
        int64_t index = (int64_t)(mode - cache->NearSize - 2) * 256;
        if (index >= (int64_t)cache->SameSize * 256)
            return false;
        if (!VCDiff_ReadByte(cache->Section, cache->Length, &cache->Cursor, &byte))
            return false;
        result = cache->Same[index + byte];
    }
    // Reached only on success, so a failed decode leaves both tables and *address unchanged.
    AddressCache_Update(cache, result);
    *address = result;
    return true;
}

void AddressCache_Update(AddressCache *cache, uint64_t address) {
    CHECK_POINTER(cache);
    if (cache->NearSize > 0) {
        // The near table is a ring: the newest address replaces the oldest.
        cache->Near[cache->NextNear] = address;
        cache->NextNear = (cache->NextNear + 1) % cache->NearSize;
    }
    // The slot matches the lookup in AddressCache_Decode: with SameSize 3, address 1029 lands in
    // 1029 % 768 = 261, found again by mode block 1 and byte 5. The size check also avoids a
    // modulo by zero.
    if (cache->SameSize > 0)
        cache->Same[address % ((uint64_t)cache->SameSize * 256)] = address;
}
