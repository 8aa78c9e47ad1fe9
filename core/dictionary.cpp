// The Dictionary value: items in document order with optional keys, typed value texts or child dictionaries,
// attribute keys, change callbacks told up the tree, typed access by key and position, and the print channel.
#include "core/dictionary.h"

#include "core/dictionary_internal.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/platform-memory.h"
#include "core/str.h"
#include "core/strformat.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <sanitizer/asan_interface.h>

namespace {

const char *const kTypeNames[8] = {"Unknown", "Null", "Boolean", "Int64", "Float64", "String", "List", "Dictionary"};
constexpr const char *kLogName = "Dictionary";
// The widest spacing of order labels, given to an item linked at the end; laying the labels out afresh spreads them
// over half the range at most, which leaves the other half for appending.
constexpr uint32_t kOrderStep = uint32_t(1) << 16;

// ---- Allocation -----------------------------------------------------------------------------------------------
// A parsed document makes hundreds of thousands of small items, and a separate heap block for each item, key and
// value cost more than the parse itself; so a tree carves them from chunks of its own pool. Under AddressSanitizer
// every pool byte that is not handed out stays poisoned, so a use after removal is still reported.

constexpr size_t kFirstChunkSize = 512;
constexpr size_t kLargestChunkSize = 64 * 1024;
// A chunk begins with the address of the chunk before and its own size; blocks after it start 16-byte aligned.
constexpr size_t kChunkHeaderSize = 16;
constexpr size_t kExtrasAlignment = alignof(DictionaryExtras);
constexpr size_t kExtrasBlockSize = (sizeof(DictionaryExtras) + kExtrasAlignment - 1) & ~(kExtrasAlignment - 1);
static_assert(kChunkHeaderSize % kExtrasAlignment == 0 && sizeof(void *) <= kDictionaryPoolGrain);
static_assert(alignof(Dictionary) <= kDictionaryPoolGrain && alignof(DictionaryItem) <= kDictionaryPoolGrain);
static_assert(sizeof(Dictionary) <= kDictionaryPoolLargest && sizeof(DictionaryItem) <= kDictionaryPoolLargest);

// A root, its pool and its extras come in one allocation.
struct RootBlock {
    Dictionary dict;
    DictionaryPool pool;
    DictionaryExtras extras;
};

size_t RoundToGrain(size_t size) {
    return (size + kDictionaryPoolGrain - 1) & ~(kDictionaryPoolGrain - 1);
}

size_t ClassOf(size_t rounded) {
    return rounded / kDictionaryPoolGrain - 1;
}

void *PopFree(void **list) {
    void *block = *list;
    if (block != nullptr) {
        ASAN_UNPOISON_MEMORY_REGION(block, sizeof(void *));
        memcpy(list, block, sizeof(void *));
    }
    return block;
}

void PushFree(void **list, void *block, size_t rounded) {
    ASAN_UNPOISON_MEMORY_REGION(block, sizeof(void *));
    memcpy(block, list, sizeof(void *));
    *list = block;
    ASAN_POISON_MEMORY_REGION(block, rounded);
}

// Puts the unused rest of the current chunk on the free lists, so that little is lost when a chunk fills up.
void KeepRest(DictionaryPool *pool) {
    auto rest = static_cast<size_t>(pool->End - pool->Next);
    while (rest >= kDictionaryPoolGrain) {
        size_t piece = std::min(rest & ~(kDictionaryPoolGrain - 1), kDictionaryPoolLargest);
        PushFree(&pool->FreeBlocks[ClassOf(piece)], pool->Next, piece);
        pool->Next += piece;
        rest -= piece;
    }
}

size_t ChunkSizeOf(const uint8_t *chunk) {
    size_t size = 0;
    memcpy(&size, chunk + sizeof(void *), sizeof size);
    return size;
}

void *ChunkBefore(void *chunk) {
    void *previous;
    memcpy(&previous, chunk, sizeof previous);
    return previous;
}

void DropChunkTable(DictionaryPool *pool) {
    if (pool->ChunkStarts != nullptr)
        MEMORY_FREE(pool->ChunkStarts);
    pool->ChunkStarts = nullptr;
}

// The highest end of any chunk so far, across every tree and thread.
std::atomic<uintptr_t> g_chunkHighWater{0};

// Raises the mark to the end; false when the mark was there already.
bool RaiseChunkHighWater(uintptr_t end) {
    uintptr_t high = g_chunkHighWater.load(std::memory_order_relaxed);
    while (end > high)
        if (g_chunkHighWater.compare_exchange_weak(high, end, std::memory_order_relaxed))
            return true;
    return false;
}

void NewChunk(DictionaryPool *pool, size_t needed) {
    KeepRest(pool);
    size_t size = pool->ChunkSize != 0 ? pool->ChunkSize : kFirstChunkSize;
    while (size - kChunkHeaderSize < needed)
        size *= 2;
    auto *chunk = static_cast<uint8_t *>(MEMORY_ALLOC(size, 0));
    memcpy(chunk, &pool->Chunks, sizeof(void *));
    memcpy(chunk + sizeof(void *), &size, sizeof size);
    pool->Chunks = chunk;
    pool->ChunkCount++;
    DropChunkTable(pool);
    pool->Next = chunk + kChunkHeaderSize;
    pool->End = chunk + size;
    pool->ChunkSize = std::min(size * 2, kLargestChunkSize);
    // A tree that has come this far is being filled (a parse) and will fill this chunk too: its pages are taken in
    // one call rather than by a fault on each first write, which cost a parse as much as all its other work. Only
    // memory new to the process needs it: a chunk below the highest end any chunk has had was most likely had before
    // and still has its pages (the heap gives pages back only from its top), and the call on pages already there
    // cost a parse in a long-running process as much as the faults it spares a new one.
    if (size >= kLargestChunkSize && RaiseChunkHighWater(reinterpret_cast<uintptr_t>(chunk) + size))
        Platform_PrefaultBlock(chunk, size);
    ASAN_POISON_MEMORY_REGION(pool->Next, size - kChunkHeaderSize);
}

// A block above the largest class comes from the core allocator behind this header, which links it into the pool's
// list of such blocks.
struct LargeBlock {
    LargeBlock *Prev;
    LargeBlock *Next;
};
static_assert(sizeof(LargeBlock) == 16);

void *LargeAlloc(DictionaryPool *pool, size_t size) {
    auto *block = static_cast<LargeBlock *>(MEMORY_ALLOC(sizeof(LargeBlock) + size, 0));
    block->Prev = nullptr;
    block->Next = static_cast<LargeBlock *>(pool->LargeBlocks);
    if (block->Next != nullptr)
        block->Next->Prev = block;
    pool->LargeBlocks = block;
    return block + 1;
}

void LargeFree(DictionaryPool *pool, void *data) {
    LargeBlock *block = static_cast<LargeBlock *>(data) - 1;
    if (block->Prev != nullptr)
        block->Prev->Next = block->Next;
    else
        pool->LargeBlocks = block->Next;
    if (block->Next != nullptr)
        block->Next->Prev = block->Prev;
    MEMORY_FREE(block);
}

// A block of size bytes, 8-byte aligned (16 above the largest class). This and the few other steps of making an item
// are inlined by force: a parsed document makes an item per value, and a call cost about as much as the step.
[[gnu::always_inline]] inline void *PoolAlloc(DictionaryPool *pool, size_t size) {
    if (size > kDictionaryPoolLargest)
        return LargeAlloc(pool, size);
    size_t rounded = RoundToGrain(size);
    void *block = PopFree(&pool->FreeBlocks[ClassOf(rounded)]);
    if (block == nullptr) {
        if (static_cast<size_t>(pool->End - pool->Next) < rounded)
            NewChunk(pool, rounded);
        block = pool->Next;
        pool->Next += rounded;
    }
    // Only the bytes asked for become usable, so that an overrun into the rounding is reported too.
    ASAN_POISON_MEMORY_REGION(block, rounded);
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    return block;
}

// Takes back a block of PoolAlloc with the size it was asked for.
void PoolFree(DictionaryPool *pool, void *block, size_t size) {
    if (size > kDictionaryPoolLargest) {
        LargeFree(pool, block);
        return;
    }
    PushFree(&pool->FreeBlocks[ClassOf(RoundToGrain(size))], block, RoundToGrain(size));
}

void *PoolAllocExtras(DictionaryPool *pool) {
    void *block = PopFree(&pool->FreeExtras);
    if (block == nullptr) {
        auto pad = static_cast<size_t>(-reinterpret_cast<uintptr_t>(pool->Next) & (kExtrasAlignment - 1));
        if (static_cast<size_t>(pool->End - pool->Next) < pad + kExtrasBlockSize) {
            NewChunk(pool, kExtrasBlockSize);
            pad = 0;
        }
        if (pad != 0) {
            PushFree(&pool->FreeBlocks[ClassOf(pad)], pool->Next, pad);
            pool->Next += pad;
        }
        block = pool->Next;
        pool->Next += kExtrasBlockSize;
    }
    ASAN_UNPOISON_MEMORY_REGION(block, sizeof(DictionaryExtras));
    return block;
}

void PoolFreeExtras(DictionaryPool *pool, DictionaryExtras *extras) {
    PushFree(&pool->FreeExtras, extras, kExtrasBlockSize);
}

// Gives every chunk and large block back and leaves the pool empty, ready for use again.
void PoolRelease(DictionaryPool *pool) {
    for (auto *block = static_cast<LargeBlock *>(pool->LargeBlocks); block != nullptr;) {
        LargeBlock *next = block->Next;
        MEMORY_FREE(block);
        block = next;
    }
    void *chunk = pool->Chunks;
    while (chunk != nullptr) {
        void *previous = nullptr;
        size_t size = 0;
        memcpy(&previous, chunk, sizeof previous);
        memcpy(&size, static_cast<uint8_t *>(chunk) + sizeof(void *), sizeof size);
        ASAN_UNPOISON_MEMORY_REGION(chunk, size);
        MEMORY_FREE(chunk);
        chunk = previous;
    }
    DropChunkTable(pool);
    bool listened = pool->Listened;
    *pool = DictionaryPool{};
    pool->Listened = listened;
}

// Keys and values up to these sizes (terminator included) live in the item's own slots.
constexpr size_t kKeySlotLargest = 64;
constexpr size_t kValueSlotLargest = 120;
static_assert(sizeof(DictionaryItem) + kKeySlotLargest + kValueSlotLargest <= kDictionaryPoolLargest);
static_assert(kKeySlotLargest / kDictionaryPoolGrain <= 15 && kValueSlotLargest / kDictionaryPoolGrain <= 15);

// The slot a text of the given length gets in a new item; a slot always holds at least a block address.
size_t SlotFor(size_t length, size_t largest) {
    if (length + 1 > largest)
        return kDictionaryPoolGrain;
    return RoundToGrain(std::max(length + 1, kDictionaryPoolGrain));
}

// The key slot of a new item: none without a key.
size_t KeySlotFor(const char *key, size_t length) {
    return key != nullptr ? SlotFor(length, kKeySlotLargest) : 0;
}

// The value slot of a new item of the given type, for a value text of the given length when it has one: none for a
// keyed Null or Boolean, which keep no text (a keyless item keeps the one slot that can hold an address).
size_t ValueSlotFor(uint32_t type, bool keyed, bool valued, size_t length) {
    const uint32_t kind = type & kItemTypeMask;
    if (kind == DictionaryType_Null || kind == DictionaryType_Boolean)
        return keyed ? 0 : kDictionaryPoolGrain;
    return valued ? SlotFor(length, kValueSlotLargest) : kDictionaryPoolGrain;
}

// The item's own slot bytes.
size_t SlotsInItem(const DictionaryItem *item) {
    if ((item->Flags & kItemSlotsApart) == 0)
        return Dictionary_KeySlotSize(item) + Dictionary_ValueSlotSize(item);
    uint64_t size;
    memcpy(&size, Dictionary_ItemSlot(item, 0) - kSlotsApartHeader, sizeof size);
    return size;
}

size_t BlockSizeOf(const DictionaryItem *item) {
    return sizeof(DictionaryItem) + SlotsInItem(item);
}

size_t SlotsBlockSizeOf(const DictionaryItem *item) {
    return kSlotsApartHeader + Dictionary_KeySlotSize(item) + Dictionary_ValueSlotSize(item);
}

[[gnu::always_inline]] inline DictionaryItem *NewItem(DictionaryPool *pool, size_t keySlot, size_t valueSlot) {
    auto *item = static_cast<DictionaryItem *>(PoolAlloc(pool, sizeof(DictionaryItem) + keySlot + valueSlot));
    *item = DictionaryItem{};
    item->Tag = kItemTag;
    item->Slots = static_cast<uint8_t>(keySlot / kDictionaryPoolGrain | (valueSlot / kDictionaryPoolGrain) << 4);
    return item;
}

// The slots of an item being made, which are always in the item itself.
char *NewItemSlots(DictionaryItem *item) {
    return reinterpret_cast<char *>(item + 1);
}

// Gives the item slots of at least these sizes in a block of their own (see DictionaryItem), the texts in them kept;
// `inside`, when it points into the old slots, is moved along with them.
void GrowSlots(DictionaryPool *pool, DictionaryItem *item, size_t keySlot, size_t valueSlot, const char **inside) {
    const size_t oldKeySlot = Dictionary_KeySlotSize(item);
    const size_t oldValueSlot = Dictionary_ValueSlotSize(item);
    keySlot = std::max(keySlot, oldKeySlot);
    valueSlot = std::max(valueSlot, oldValueSlot);
    char *old = Dictionary_ItemSlot(item, 0);
    const uint64_t inItem = SlotsInItem(item);
    auto *block = static_cast<char *>(PoolAlloc(pool, kSlotsApartHeader + keySlot + valueSlot));
    memcpy(block, &inItem, sizeof inItem);
    char *slots = block + kSlotsApartHeader;
    memcpy(slots, old, oldKeySlot);
    memcpy(slots + keySlot, old + oldKeySlot, oldValueSlot);
    if (inside != nullptr && *inside >= old && *inside < old + oldKeySlot + oldValueSlot) {
        const auto at = static_cast<size_t>(*inside - old);
        *inside = at < oldKeySlot ? slots + at : slots + keySlot + (at - oldKeySlot);
    }
    if ((item->Flags & kItemSlotsApart) != 0)
        PoolFree(pool, old - kSlotsApartHeader, SlotsBlockSizeOf(item));
    memcpy(reinterpret_cast<char *>(item + 1), &block, sizeof block);
    item->Flags |= kItemSlotsApart;
    item->Slots = static_cast<uint8_t>(keySlot / kDictionaryPoolGrain | (valueSlot / kDictionaryPoolGrain) << 4);
}

// Puts a text into a slot, or into a block of its own whose address the slot then keeps; true for the latter. The
// text may lie in the slot's present content, so it is moved, not copied.
// Moves a text that may overlap its target. Keys and short values dominate a parsed document, so texts of up to 16
// bytes are moved in two loads and two stores (both loads first) rather than by a call.
[[gnu::always_inline]] inline void MoveText(char *to, const char *from, size_t length) {
    if (length >= 8 && length <= 16) {
        uint64_t head, tail;
        memcpy(&head, from, 8);
        memcpy(&tail, from + length - 8, 8);
        memcpy(to, &head, 8);
        memcpy(to + length - 8, &tail, 8);
    } else if (length >= 4 && length < 8) {
        uint32_t head, tail;
        memcpy(&head, from, 4);
        memcpy(&tail, from + length - 4, 4);
        memcpy(to, &head, 4);
        memcpy(to + length - 4, &tail, 4);
    } else if (length < 4) {
        const char first = length > 0 ? from[0] : 0;
        const char middle = length > 1 ? from[1] : 0;
        const char last = length > 2 ? from[2] : 0;
        if (length > 0)
            to[0] = first;
        if (length > 1)
            to[1] = middle;
        if (length > 2)
            to[2] = last;
    } else {
        memmove(to, from, length);
    }
}

// A block of its own for a text: `header` bytes, the length, the text and its terminator. The address of the block.
char *NewApart(DictionaryPool *pool, size_t header, const char *text, size_t length) {
    CHECK_ASSERT(length < std::numeric_limits<uint32_t>::max(), "Too big memory size (%zu) for a text", length);
    auto *block = static_cast<char *>(PoolAlloc(pool, header + length + 1));
    const auto stored = static_cast<uint32_t>(length);
    memcpy(block + header - kApartHeader, &stored, sizeof stored);
    memcpy(block + header, text, length);
    block[header + length] = '\0';
    return block;
}

// Gives back the block of NewApart whose text this is.
void FreeApart(DictionaryPool *pool, size_t header, char *text) {
    PoolFree(pool, text - header, header + Dictionary_ApartLength(text) + 1);
}

// Copies a text into a slot of an item being made, which never overlaps it. Texts fill slots of up to 120 bytes, and
// a call to copy a few dozen bytes costs more than moving them in 16-byte steps.
[[gnu::always_inline]] inline void CopyIntoNewSlot(char *to, const char *from, size_t length) {
    if (length <= 16) {
        MoveText(to, from, length);
        return;
    }
    for (size_t at = 0; at + 16 < length; at += 16)
        memcpy(to + at, from + at, 16);
    memcpy(to + length - 16, from + length - 16, 16);
}

// Puts a text into its slot with its NUL when it fits, else into a block of its own whose address the slot holds; true
// when it went apart. A slot of an item being made (`NewSlot`) never overlaps the text.
template <bool NewSlot = false>
[[gnu::always_inline]] inline bool PutText(DictionaryPool *pool, char *slot, size_t slotSize, const char *text,
                                           size_t length) {
    if (length + 1 <= slotSize) {
        if constexpr (NewSlot)
            CopyIntoNewSlot(slot, text, length);
        else
            MoveText(slot, text, length);
        slot[length] = '\0';
        return false;
    }
    char *block = NewApart(pool, kApartHeader, text, length);
    memcpy(slot, &block, sizeof block);
    return true;
}

// The length field of a text put by PutText: the length when the text is in its slot.
uint8_t SlotLength(bool apart, size_t length) {
    return apart ? 0 : static_cast<uint8_t>(length);
}

// Where a container keeps its child's address, or the last of the items held for it: its value slot, or the box
// when it has a text.
char *ChildAddressSlot(const DictionaryItem *item) {
    char *slot = Dictionary_ValueSlot(item);
    return (item->Texts & kItemValueApart) != 0 ? Dictionary_SlotAddress(slot) : slot;
}

void SetChildAddress(DictionaryItem *item, const void *address) {
    memcpy(ChildAddressSlot(item), &address, sizeof address);
}

// The last of the items held for a container, or null.
DictionaryItem *HeldLast(const DictionaryItem *item) {
    if ((item->Texts & kItemHeldItems) == 0)
        return nullptr;
    return reinterpret_cast<DictionaryItem *>(Dictionary_SlotAddress(ChildAddressSlot(item)));
}

void FreeItemsOf(Dictionary *dict);

void DestroyChild(Dictionary **child) {
    Dictionary *dict = *child;
    if (dict == nullptr)
        return;
    FreeItemsOf(dict);
    if (dict->Pool->LastOwner == dict)
        dict->Pool->LastOwner = nullptr;
    if (dict->Extras != nullptr)
        PoolFreeExtras(dict->Pool, dict->Extras);
    dict->ClassId = 0;
    PoolFree(dict->Pool, dict, sizeof(Dictionary));
    *child = nullptr;
}

void FreeItem(DictionaryPool *pool, DictionaryItem *item);

// Gives back the child of a container item, if it was made, or the items held for it, and leaves the item without
// either.
void DestroyItemChild(DictionaryPool *pool, DictionaryItem *item) {
    if ((item->Texts & kItemHeldItems) != 0) {
        DictionaryItem *held = HeldLast(item);
        while (held != nullptr) {
            DictionaryItem *previous = held->Prev;
            FreeItem(pool, held);
            held = previous;
        }
        item->Texts = static_cast<uint8_t>(item->Texts & ~kItemHeldItems);
        SetChildAddress(item, nullptr);
        return;
    }
    Dictionary *child = Dictionary_ItemChildIfMade(item);
    if (child == nullptr)
        return;
    DestroyChild(&child);
    SetChildAddress(item, nullptr);
}

void FreeItem(DictionaryPool *pool, DictionaryItem *item) {
    if ((item->Texts & kItemKeyApart) != 0)
        FreeApart(pool, kApartHeader, Dictionary_ItemKey(item));
    DestroyItemChild(pool, item);
    if ((item->Texts & kItemValueApart) != 0)
        FreeApart(pool, Dictionary_IsContainerFlags(item->Flags) ? kBoxHeader : kApartHeader,
                  Dictionary_ItemValue(item));
    item->Tag = 0;
    const size_t size = BlockSizeOf(item);
    if ((item->Flags & kItemSlotsApart) != 0)
        PoolFree(pool, Dictionary_ItemSlot(item, 0) - kSlotsApartHeader, SlotsBlockSizeOf(item));
    PoolFree(pool, item, size);
}

void FreeIndex(DictionaryPool *pool, DictionaryIndex *index);

void FreeItemsOf(Dictionary *dict) {
    DictionaryItem *item = dict->First;
    while (item != nullptr) {
        DictionaryItem *next = item->Next;
        FreeItem(dict->Pool, item);
        item = next;
    }
    dict->First = dict->Last = nullptr;
    dict->Count = 0;
    if (DictionaryIndex *index = Dictionary_ExistingIndex(dict)) {
        FreeIndex(dict->Pool, index);
        dict->Extras->Index = nullptr;
    }
}

// Frees the whole tree of a root at once. Everything in it lives in the pool, so the pool goes back whole and the
// items are not visited.
void FreeTreeOf(Dictionary *root) {
    PoolRelease(root->Pool);
    root->First = root->Last = nullptr;
    root->Count = 0;
    root->Extras->Index = nullptr;
}

void DeleteThunk(void **object) {
    Dictionary_Destroy(reinterpret_cast<Dictionary **>(object));
}

void DefaultPrinter(void *, const char *format, ...) {
    va_list args;
    va_start(args, format);
    Debug_LogV(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, true, format, args);
    va_end(args);
}

// ---- Index ------------------------------------------------------------------------------------------------------
// Linear probing in a table kept at most three quarters full; removal shifts the entries after the removed one back
// instead of leaving markers, so a search always ends at the first empty entry.

constexpr uint32_t kIndexFirstCapacity = 64;
constexpr uint64_t kIndexAddressMask = (uint64_t(1) << 48) - 1;

[[gnu::always_inline]] inline uint64_t HashKey(const char *key, size_t length, bool fold) {
    constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
    uint64_t hash = length * kMultiplier;
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t word;
        memcpy(&word, key + at, 8);
        hash = (hash ^ (fold ? Dictionary_LowerWord(word) : word)) * kMultiplier;
        hash ^= hash >> 32;
    }
    if (at < length) {
        // The last bytes as the low bytes of a word, read without a call: a key of eight bytes or more gives them in
        // its last eight, a shorter one in two overlapping halves or byte by byte.
        const size_t rest = length - at;
        uint64_t word;
        if (length >= 8) {
            memcpy(&word, key + length - 8, 8);
            word >>= (8 - rest) * 8;
        } else if (rest >= 4) {
            uint32_t low, high;
            memcpy(&low, key, 4);
            memcpy(&high, key + rest - 4, 4);
            word = low | (uint64_t(high) << ((rest - 4) * 8));
        } else {
            word = uint64_t(uint8_t(key[0])) | uint64_t(uint8_t(key[rest / 2])) << (rest / 2 * 8) |
                   uint64_t(uint8_t(key[rest - 1])) << ((rest - 1) * 8);
        }
        hash = (hash ^ (fold ? Dictionary_LowerWord(word) : word)) * kMultiplier;
    }
    hash ^= hash >> 29;
    hash *= 0xBF58476D1CE4E5B9ull;
    return hash ^ (hash >> 32);
}

constexpr uint64_t kEntryGroupBit = 1;

bool EntryIsGroup(uint64_t entry) {
    return (entry & kEntryGroupBit) != 0;
}

DictionaryKeyGroup *EntryGroup(uint64_t entry) {
    return reinterpret_cast<DictionaryKeyGroup *>(entry & kIndexAddressMask & ~kEntryGroupBit);
}

// The entry's item, or for a group its first item: either stands for the entry's key.
DictionaryItem *EntryItem(uint64_t entry) {
    if (EntryIsGroup(entry))
        return EntryGroup(entry)->Items[0];
    return reinterpret_cast<DictionaryItem *>(entry & kIndexAddressMask);
}

uint64_t EntryTag(uint64_t hash) {
    return hash & ~kIndexAddressMask;
}

uint64_t MakeEntry(uint64_t hash, const void *address, bool group) {
    const auto bits = reinterpret_cast<uintptr_t>(address);
    CHECK_ASSERT((bits & ~kIndexAddressMask) == 0 && (bits & kEntryGroupBit) == 0, "Index address %p out of shape",
                 address);
    return EntryTag(hash) | bits | (group ? kEntryGroupBit : 0);
}

uint64_t ItemHash(const DictionaryIndex *index, const DictionaryItem *item) {
    const char *key = Dictionary_ItemKey(item);
    return HashKey(key, strlen(key), index->Fold);
}

// The table position of the key's entry, or the capacity when the key has none; the hash is given back.
[[gnu::always_inline]] inline uint32_t FindEntry(const DictionaryIndex *index, const char *key, size_t length,
                                                 uint64_t *hashOut) {
    const uint64_t hash = HashKey(key, length, index->Fold);
    *hashOut = hash;
    const uint64_t tag = EntryTag(hash);
    const uint32_t mask = index->Capacity - 1;
    for (uint32_t at = static_cast<uint32_t>(hash) & mask;; at = (at + 1) & mask) {
        const uint64_t entry = index->Slots[at];
        if (entry == 0)
            return index->Capacity;
        if (EntryTag(entry) == tag && Dictionary_KeyMatches(EntryItem(entry), key, length, index->Fold))
            return at;
    }
}

// The key's entry, or 0 when it has none.
[[gnu::always_inline]] inline uint64_t FindEntryValue(const DictionaryIndex *index, const char *key, size_t length) {
    const uint64_t hash = HashKey(key, length, index->Fold);
    const uint64_t tag = EntryTag(hash);
    const uint32_t mask = index->Capacity - 1;
    for (uint32_t at = static_cast<uint32_t>(hash) & mask;; at = (at + 1) & mask) {
        const uint64_t entry = index->Slots[at];
        if (entry == 0 || (EntryTag(entry) == tag && Dictionary_KeyMatches(EntryItem(entry), key, length, index->Fold)))
            return entry;
    }
}

// Calls visit(item) for each item whose key equals the text, in no particular order.
template <typename Visit> void IndexVisit(const DictionaryIndex *index, const char *key, size_t length, Visit visit) {
    uint64_t hash = 0;
    const uint32_t at = FindEntry(index, key, length, &hash);
    if (at == index->Capacity)
        return;
    const uint64_t entry = index->Slots[at];
    if (!EntryIsGroup(entry)) {
        visit(EntryItem(entry));
        return;
    }
    const DictionaryKeyGroup *group = EntryGroup(entry);
    for (uint32_t i = 0; i < group->Count; i++)
        visit(group->Items[i]);
}

void PlaceEntry(DictionaryIndex *index, uint64_t hash, uint64_t entry) {
    const uint32_t mask = index->Capacity - 1;
    uint32_t at = static_cast<uint32_t>(hash) & mask;
    while (index->Slots[at] != 0)
        at = (at + 1) & mask;
    index->Slots[at] = entry;
}

void ResizeIndex(DictionaryPool *pool, DictionaryIndex *index, uint32_t capacity) {
    uint64_t *old = index->Slots;
    const uint32_t oldCapacity = index->Capacity;
    index->Slots = static_cast<uint64_t *>(PoolAlloc(pool, capacity * sizeof(uint64_t)));
    memset(index->Slots, 0, capacity * sizeof(uint64_t));
    index->Capacity = capacity;
    for (uint32_t i = 0; i < oldCapacity; i++) {
        if (old[i] != 0)
            PlaceEntry(index, ItemHash(index, EntryItem(old[i])), old[i]);
    }
    if (old != nullptr)
        PoolFree(pool, old, oldCapacity * sizeof(uint64_t));
}

// Room for at least `count` item pointers in a pool array, the `used` ones there kept.
void ReserveItems(DictionaryPool *pool, DictionaryItem ***items, uint32_t *capacity, uint32_t used, uint32_t count,
                  uint32_t least) {
    if (count <= *capacity)
        return;
    const uint32_t grown = std::max(*capacity * 2, std::max(count, least));
    auto *made = static_cast<DictionaryItem **>(PoolAlloc(pool, grown * sizeof(DictionaryItem *)));
    if (*items != nullptr) {
        memcpy(made, *items, used * sizeof(DictionaryItem *));
        PoolFree(pool, *items, *capacity * sizeof(DictionaryItem *));
    }
    *items = made;
    *capacity = grown;
}

void GroupReserve(DictionaryPool *pool, DictionaryKeyGroup *group, uint32_t count) {
    ReserveItems(pool, &group->Items, &group->Capacity, group->Count, count, 4);
}

void FreeGroup(DictionaryPool *pool, DictionaryKeyGroup *group) {
    PoolFree(pool, group->Items, group->Capacity * sizeof(DictionaryItem *));
    PoolFree(pool, group, sizeof(DictionaryKeyGroup));
}

void IndexAddKey(DictionaryPool *pool, DictionaryIndex *index, DictionaryItem *item) {
    const char *key = Dictionary_ItemKey(item);
    const size_t length = strlen(key);
    uint64_t hash = 0;
    const uint32_t at = FindEntry(index, key, length, &hash);
    if (at != index->Capacity) {
        // The key is there already: the item joins its group, made now if the key had a single item.
        uint64_t &entry = index->Slots[at];
        DictionaryKeyGroup *group = nullptr;
        if (EntryIsGroup(entry)) {
            group = EntryGroup(entry);
        } else {
            group = static_cast<DictionaryKeyGroup *>(PoolAlloc(pool, sizeof(DictionaryKeyGroup)));
            *group = DictionaryKeyGroup{};
            GroupReserve(pool, group, 2);
            group->Items[group->Count++] = EntryItem(entry);
            entry = MakeEntry(hash, group, true);
        }
        GroupReserve(pool, group, group->Count + 1);
        group->Items[group->Count++] = item;
        return;
    }
    if ((uint64_t(index->Used) + 1) * 4 > uint64_t(index->Capacity) * 3)
        ResizeIndex(pool, index, index->Capacity * 2);
    PlaceEntry(index, hash, MakeEntry(hash, item, false));
    index->Used++;
}

void IndexRemoveKey(DictionaryPool *pool, DictionaryIndex *index, DictionaryItem *item) {
    const char *key = Dictionary_ItemKey(item);
    uint64_t hash = 0;
    uint32_t hole = FindEntry(index, key, strlen(key), &hash);
    if (hole == index->Capacity)
        return;
    uint64_t &entry = index->Slots[hole];
    if (EntryIsGroup(entry)) {
        DictionaryKeyGroup *group = EntryGroup(entry);
        for (uint32_t i = 0; i < group->Count; i++) {
            if (group->Items[i] == item) {
                group->Items[i] = group->Items[--group->Count];
                break;
            }
        }
        if (group->Count == 1) {
            entry = MakeEntry(hash, group->Items[0], false);
            FreeGroup(pool, group);
        }
        return;
    }
    if (EntryItem(entry) != item)
        return;
    index->Used--;
    // Entries after the hole move into it when their home lies at or before it (cyclically).
    const uint32_t mask = index->Capacity - 1;
    for (uint32_t next = (hole + 1) & mask; index->Slots[next] != 0; next = (next + 1) & mask) {
        const uint32_t home = static_cast<uint32_t>(ItemHash(index, EntryItem(index->Slots[next]))) & mask;
        if (((next - home) & mask) >= ((next - hole) & mask)) {
            index->Slots[hole] = index->Slots[next];
            hole = next;
        }
    }
    index->Slots[hole] = 0;
}

// ---- Order labels ---------------------------------------------------------------------------------------------------
// The same probing and removal as the key table, keyed by the item's address.

constexpr uint32_t kOrdersFirstCapacity = 64;

uint32_t OrderHome(const DictionaryIndex *index, const DictionaryItem *item) {
    const uint64_t bits = reinterpret_cast<uintptr_t>(item) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(bits >> 32) & (index->OrderCapacity - 1);
}

// The entry of the item, or the empty entry where it would go.
DictionaryOrderEntry *OrderEntry(const DictionaryIndex *index, const DictionaryItem *item) {
    const uint32_t mask = index->OrderCapacity - 1;
    for (uint32_t at = OrderHome(index, item);; at = (at + 1) & mask) {
        DictionaryOrderEntry *entry = &index->Orders[at];
        if (entry->Item == item || entry->Item == nullptr)
            return entry;
    }
}

void ResizeOrders(DictionaryPool *pool, DictionaryIndex *index, uint32_t capacity) {
    DictionaryOrderEntry *old = index->Orders;
    const uint32_t oldCapacity = index->OrderCapacity;
    index->Orders = static_cast<DictionaryOrderEntry *>(PoolAlloc(pool, capacity * sizeof(DictionaryOrderEntry)));
    memset(static_cast<void *>(index->Orders), 0, capacity * sizeof(DictionaryOrderEntry));
    index->OrderCapacity = capacity;
    for (uint32_t i = 0; i < oldCapacity; i++) {
        if (old[i].Item != nullptr)
            *OrderEntry(index, old[i].Item) = old[i];
    }
    if (old != nullptr)
        PoolFree(pool, old, oldCapacity * sizeof(DictionaryOrderEntry));
}

void SetOrder(DictionaryPool *pool, DictionaryIndex *index, const DictionaryItem *item, uint32_t order) {
    DictionaryOrderEntry *entry = OrderEntry(index, item);
    if (entry->Item == nullptr) {
        if ((uint64_t(index->OrderUsed) + 1) * 4 > uint64_t(index->OrderCapacity) * 3) {
            ResizeOrders(pool, index, index->OrderCapacity * 2);
            entry = OrderEntry(index, item);
        }
        entry->Item = item;
        index->OrderUsed++;
    }
    entry->Order = order;
}

void EraseOrder(DictionaryIndex *index, const DictionaryItem *item) {
    DictionaryOrderEntry *entry = OrderEntry(index, item);
    if (entry->Item == nullptr)
        return;
    index->OrderUsed--;
    const uint32_t mask = index->OrderCapacity - 1;
    auto hole = static_cast<uint32_t>(entry - index->Orders);
    for (uint32_t next = (hole + 1) & mask; index->Orders[next].Item != nullptr; next = (next + 1) & mask) {
        const uint32_t home = OrderHome(index, index->Orders[next].Item);
        if (((next - home) & mask) >= ((next - hole) & mask)) {
            index->Orders[hole] = index->Orders[next];
            hole = next;
        }
    }
    index->Orders[hole] = DictionaryOrderEntry{};
}

void FreeIndex(DictionaryPool *pool, DictionaryIndex *index) {
    for (uint32_t i = 0; i < index->Capacity; i++) {
        if (EntryIsGroup(index->Slots[i]))
            FreeGroup(pool, EntryGroup(index->Slots[i]));
    }
    PoolFree(pool, index->Slots, index->Capacity * sizeof(uint64_t));
    if (index->Positions != nullptr)
        PoolFree(pool, index->Positions, index->PositionCapacity * sizeof(DictionaryItem *));
    PoolFree(pool, index->Orders, index->OrderCapacity * sizeof(DictionaryOrderEntry));
    PoolFree(pool, index, sizeof(DictionaryIndex));
}

DictionaryExtras *ExtrasOf(Dictionary *dict);

void Relabel(Dictionary *dict) {
    uint64_t step = std::numeric_limits<uint32_t>::max() / (2 * (uint64_t(dict->Count) + 2));
    CHECK_ASSERT(step > 0, "Too many items (%u) to order", dict->Count);
    if (step > kOrderStep)
        step = kOrderStep;
    DictionaryIndex *index = Dictionary_ExistingIndex(dict);
    uint32_t order = static_cast<uint32_t>(step);
    for (DictionaryItem *item = dict->First; item != nullptr; item = item->Next, order += static_cast<uint32_t>(step))
        SetOrder(dict->Pool, index, item, order);
}

void BuildIndex(Dictionary *dict) {
    auto *index = static_cast<DictionaryIndex *>(PoolAlloc(dict->Pool, sizeof(DictionaryIndex)));
    *index = DictionaryIndex{};
    index->Fold = !dict->CaseSensitive;
    // The key table is sized for the keyed items only: a large List, indexed for its positions, has none.
    uint32_t keyed = 0;
    for (const DictionaryItem *item = dict->First; item != nullptr; item = item->Next)
        keyed += (item->Texts & kItemHasKey) != 0 ? 1 : 0;
    auto tableFor = [](uint32_t first, uint32_t count) {
        uint32_t capacity = first;
        while (uint64_t(capacity) * 3 < uint64_t(count) * 4 + 4)
            capacity *= 2;
        return capacity;
    };
    ResizeIndex(dict->Pool, index, tableFor(kIndexFirstCapacity, keyed));
    ResizeOrders(dict->Pool, index, tableFor(std::max(kIndexFirstCapacity, kOrdersFirstCapacity), dict->Count));
    ExtrasOf(dict)->Index = index;
    for (DictionaryItem *item = dict->First; item != nullptr; item = item->Next) {
        if ((item->Texts & kItemHasKey) != 0)
            IndexAddKey(dict->Pool, index, item);
    }
    Relabel(dict);
}

// Gives a freshly linked item an order label between its neighbours, laying all labels out again when there is
// no room left.
void LabelLinked(Dictionary *dict, DictionaryIndex *index, DictionaryItem *item) {
    uint32_t low = item->Prev != nullptr ? Dictionary_OrderOf(index, item->Prev) : 0;
    if (item->Next == nullptr) {
        uint32_t room = std::numeric_limits<uint32_t>::max() - low;
        if (room > 1) {
            SetOrder(dict->Pool, index, item, low + std::min(room / 2, kOrderStep));
            return;
        }
    } else {
        uint32_t high = Dictionary_OrderOf(index, item->Next);
        if (high > low + 1) {
            SetOrder(dict->Pool, index, item, low + (high - low) / 2);
            return;
        }
    }
    Relabel(dict);
}

void ReservePositions(DictionaryPool *pool, DictionaryIndex *index, uint32_t count) {
    ReserveItems(pool, &index->Positions, &index->PositionCapacity, index->PositionCount, count, 32);
}

// Links an item into the list after `after` (at the front when null). An item that comes with a made child (only a
// merge moves such an item) must also give the child its new parent.
void Link(Dictionary *dict, DictionaryItem *item, DictionaryItem *after) {
    item->Prev = after;
    item->Next = after != nullptr ? after->Next : dict->First;
    if (item->Next != nullptr)
        item->Next->Prev = item;
    else
        dict->Last = item;
    if (after != nullptr)
        after->Next = item;
    else
        dict->First = item;
    dict->Count++;

    DictionaryIndex *index = Dictionary_ExistingIndex(dict);
    if (index == nullptr)
        return;
    LabelLinked(dict, index, item);
    if ((item->Texts & kItemHasKey) != 0)
        IndexAddKey(dict->Pool, index, item);
    if (index->PositionsValid && item->Next == nullptr) {
        ReservePositions(dict->Pool, index, index->PositionCount + 1);
        index->Positions[index->PositionCount++] = item;
    } else {
        index->PositionsValid = false;
    }
}

void Unlink(Dictionary *dict, DictionaryItem *item) {
    if (DictionaryIndex *index = Dictionary_ExistingIndex(dict)) {
        if ((item->Texts & kItemHasKey) != 0)
            IndexRemoveKey(dict->Pool, index, item);
        EraseOrder(index, item);
        if (index->PositionsValid && item->Next == nullptr)
            index->PositionCount--;
        else
            index->PositionsValid = false;
    }
    if (item->Prev != nullptr)
        item->Prev->Next = item->Next;
    else
        dict->First = item->Next;
    if (item->Next != nullptr)
        item->Next->Prev = item->Prev;
    else
        dict->Last = item->Prev;
    item->Prev = item->Next = nullptr;
    dict->Count--;
}

void EnsurePositions(Dictionary *dict) {
    DictionaryIndex *index = Dictionary_ExistingIndex(dict);
    if (index->PositionsValid)
        return;
    index->PositionCount = 0;
    ReservePositions(dict->Pool, index, dict->Count);
    for (DictionaryItem *item = dict->First; item != nullptr; item = item->Next)
        index->Positions[index->PositionCount++] = item;
    index->PositionsValid = true;
}

// ---- Callbacks --------------------------------------------------------------------------------------------------

enum class Event { Remove, Add, Change };

Callback *SlotOf(DictionaryExtras *extras, Event event) {
    switch (event) {
    case Event::Remove:
        return &extras->RemoveCallback;
    case Event::Add:
        return &extras->AddCallback;
    case Event::Change:
        break;
    }
    return &extras->ChangeCallback;
}

void ResetExtras(DictionaryExtras *extras) {
    extras->Log = ClassLog{nullptr, nullptr, nullptr, -1, nullptr, nullptr};
    extras->RemoveCallback = Callback{0, nullptr};
    extras->AddCallback = Callback{0, nullptr};
    extras->ChangeCallback = Callback{0, nullptr};
    extras->Index = nullptr;
    extras->Parent = nullptr;
    extras->ParentPinned = false;
}

// The Dictionary's extras, made for a child on first use.
DictionaryExtras *ExtrasOf(Dictionary *dict) {
    if (dict->Extras == nullptr) {
        auto *extras = static_cast<DictionaryExtras *>(PoolAllocExtras(dict->Pool));
        ResetExtras(extras);
        dict->Extras = extras;
    }
    return dict->Extras;
}

// Tells the event on `item` of `origin` to origin's slot and to every ancestor's, each with the item's path
// relative to the Dictionary told.
void AnnounceToListeners(Dictionary *origin, DictionaryItem *item, Event event, const char *oldText,
                         int32_t oldLength) {
    Dictionary *current = origin;
    DictionaryItem *at = item;
    while (current != nullptr) {
        Callback *slot = current->Extras != nullptr ? SlotOf(current->Extras, event) : nullptr;
        // A cheap look first: most dictionaries have no callbacks, and the slot read proper is an atomic exchange.
        if (slot != nullptr && __atomic_load_n(&slot->Function, __ATOMIC_ACQUIRE) != nullptr) {
            void *user = nullptr;
            void *function = nullptr;
            if (Callback_Get(slot, &user, &function)) {
                char path[kDictionaryPathSize];
                Dictionary_GetItemPath(origin, item, current, path, sizeof path);
                switch (event) {
                case Event::Remove:
                    reinterpret_cast<DictionaryRemoveCallback>(function)(current, at, user, path);
                    break;
                case Event::Add:
                    reinterpret_cast<DictionaryAddCallback>(function)(current, at, user, path, oldText);
                    break;
                case Event::Change:
                    reinterpret_cast<DictionaryChangeCallback>(function)(current, at, user, path, oldText, oldLength);
                    break;
                }
            }
        }
        if (Dictionary_ParentOf(current) == nullptr || current->ParentItem == nullptr)
            break;
        at = current->ParentItem;
        current = Dictionary_ParentOf(current);
    }
}

// The test stays inline: until a tree has a listener, every change of every item asks it and nothing more.
inline void Announce(Dictionary *origin, DictionaryItem *item, Event event, const char *oldText, int32_t oldLength) {
    if (origin->Pool->Listened)
        AnnounceToListeners(origin, item, event, oldText, oldLength);
}

// A List's elements are addressed by position, so an insertion or removal moves the paths of the elements after
// it; when the root listens for additions they are announced again with their new paths.
void ReannounceFollowing(Dictionary *dict, DictionaryItem *from) {
    if (from == nullptr || !dict->Pool->Listened || dict->ParentItem == nullptr ||
        (dict->ParentItem->Flags & kItemTypeMask) != DictionaryType_List)
        return;
    Dictionary *root = dict;
    while (Dictionary_ParentOf(root) != nullptr)
        root = Dictionary_ParentOf(root);
    if (root->Extras == nullptr || !Callback_Get(&root->Extras->AddCallback, nullptr, nullptr))
        return;
    for (DictionaryItem *item = from; item != nullptr; item = item->Next)
        Announce(dict, item, Event::Add, nullptr, 0);
}

// ---- Values -----------------------------------------------------------------------------------------------------

bool EqualNoCase(std::string_view a, const char *b) {
    for (size_t i = 0; i < a.size(); i++) {
        if (b[i] == '\0' || Str_LowerChar(a[i]) != Str_LowerChar(b[i]))
            return false;
    }
    return b[a.size()] == '\0';
}

// A text set on a Boolean item: true when it begins with 't' or 'T', or is "1" or "yes" in any case.
bool BooleanFromText(const char *text, size_t length) {
    std::string_view view(text, length);
    if (view[0] == 't' || view[0] == 'T')
        return true;
    return view == "1" || (view.size() == 3 && EqualNoCase(view, "yes"));
}

uint32_t TypeOf(const DictionaryItem *item) {
    return item->Flags & kItemTypeMask;
}

bool IsScalarNumber(const DictionaryItem *item) {
    return TypeOf(item) == DictionaryType_Int64 || TypeOf(item) == DictionaryType_Float64;
}

// The modes a child made later for an item of dict takes.
uint8_t ChildModesOf(const Dictionary *dict) {
    return static_cast<uint8_t>((dict->CaseSensitive ? kChildCaseSensitive : 0) |
                                (dict->AttributeMode ? kChildAttributeMode : 0) |
                                (dict->AllowDuplicates ? kChildAllowDuplicates : 0));
}

void SetChildModes(DictionaryItem *item, uint8_t modes) {
    item->Texts =
        static_cast<uint8_t>((item->Texts & ((1u << kItemChildModesShift) - 1)) | modes << kItemChildModesShift);
}

// An item of dict that has just taken a container type, with no value and no child: its child is made on first use.
void BecomeContainer(Dictionary *dict, DictionaryItem *item) {
    SetChildModes(item, ChildModesOf(dict));
    SetChildAddress(item, nullptr);
}

Dictionary *NewChild(Dictionary *parent, DictionaryItem *item) {
    DictionaryPool *pool = parent->Pool;
    // Every field is written below, so the block is not zeroed first.
    auto *child = static_cast<Dictionary *>(PoolAlloc(pool, sizeof(Dictionary)));
    memcpy(child->InstanceId, parent->InstanceId, sizeof child->InstanceId);
    child->ClassId = kDictionaryClassId;
    child->RefCount = 1;
    child->Delete = nullptr;
    child->Extras = nullptr;
    child->Pool = pool;
    child->OwnsPool = false;
    // Dictionary_Init without its extras step: a new child has no extras.
    child->Api = Dictionary_GetApiTable();
    child->First = child->Last = nullptr;
    child->Count = 0;
    child->CaseSensitive = (Dictionary_ItemChildModes(item) & kChildCaseSensitive) != 0;
    child->AttributeMode = (Dictionary_ItemChildModes(item) & kChildAttributeMode) != 0;
    child->AllowDuplicates = (Dictionary_ItemChildModes(item) & kChildAllowDuplicates) != 0;
    if (parent->Extras != nullptr && parent->Extras->Log.SubName != nullptr)
        ExtrasOf(child)->Log.SubName = parent->Extras->Log.SubName;
    child->ParentItem = item;
    child->Parent = parent;
    return child;
}

// The key step for an item that is being made and has none yet: Dictionary_SetItemKeyN without an old key to take
// out. The item goes into dict, so its pool is dict's.
void SetFirstKey(Dictionary *dict, DictionaryItem *item, const char *key, size_t length) {
    if (length > 0 && dict->AttributeMode && (key[0] == '#' || key[0] == '.')) {
        item->Flags |= kItemAttributeBit;
        key++;
        length--;
    }
    bool apart = PutText(dict->Pool, NewItemSlots(item), Dictionary_KeySlotSize(item), key, length);
    item->Texts |= static_cast<uint8_t>(kItemHasKey | (apart ? kItemKeyApart : 0));
    item->KeyLength = SlotLength(apart, length);
    item->KeyTag = Dictionary_KeyTag(key, length);
    Announce(dict, item, Event::Add, nullptr, 0);
}

// The value step for a new item of dict that has no value yet: Dictionary_SetItemValue without the comparison and
// the old text.
void SetFirstValue(Dictionary *dict, DictionaryItem *item, const char *text, size_t length) {
    uint32_t type = TypeOf(item);
    if (type == DictionaryType_Null)
        return;
    if (type == DictionaryType_Boolean) {
        Dictionary_SetItemBoolean(dict, item, BooleanFromText(text, length));
        return;
    }
    if (type == DictionaryType_List || type == DictionaryType_Dictionary) {
        Dictionary_SetItemValue(dict, item, text, length);
        return;
    }
    bool apart = PutText(dict->Pool, NewItemSlots(item) + Dictionary_KeySlotSize(item), Dictionary_ValueSlotSize(item),
                         text, length);
    item->Texts |= static_cast<uint8_t>(kItemHasValue | (apart ? kItemValueApart : 0));
    item->ValueLength = SlotLength(apart, length);
    if (type == DictionaryType_Int64 || type == DictionaryType_Float64 || type == DictionaryType_String)
        Announce(dict, item, Event::Change, nullptr, 0);
}

// A container keeps its child's address in its value slot, so a text set on it goes into a box with that address
// (see DictionaryItem); no text gives the box back. The new text may lie in the old box.
void SetContainerText(DictionaryPool *pool, DictionaryItem *item, const char *text, size_t length) {
    // The child's address, or the last held item, moves between the slot and the box.
    char *address = Dictionary_SlotAddress(ChildAddressSlot(item));
    char *oldText = (item->Texts & kItemValueApart) != 0 ? Dictionary_ItemValue(item) : nullptr;
    char *slot = Dictionary_ValueSlot(item);
    if (length > 0) {
        char *box = NewApart(pool, kBoxHeader, text, length);
        memcpy(slot, &box, sizeof box);
        item->Texts |= static_cast<uint8_t>(kItemHasValue | kItemValueApart);
    } else {
        item->Texts = static_cast<uint8_t>(item->Texts & ~(kItemHasValue | kItemValueApart));
    }
    SetChildAddress(item, address);
    if (oldText != nullptr)
        FreeApart(pool, kBoxHeader, oldText);
}

// The first item with the key, for the by-key operations.
DictionaryItem *Find(Dictionary *dict, const char *key) {
    CHECK_POINTER(key);
    DictionaryItem *item = nullptr;
    Dictionary_FindItemByKey(dict, key, nullptr, &item);
    return item;
}

bool SetFormatted(Dictionary *dict, DictionaryItem *item, const char *format, va_list args) {
    CHECK_POINTER(format);
    if (TypeOf(item) == DictionaryType_Null)
        return true;
    std::string text;
    bool formatted = Str_FormatV(format, text, args);
    return Dictionary_SetItemValue(dict, item, text.data(), text.size()) && formatted;
}

template <typename T> void Clear(T *out) {
    CHECK_POINTER(out);
    *out = T{};
}

// Makes the child of a container item of `owner` that has none yet; it takes over the items held for it.
Dictionary *MakeChild(Dictionary *owner, DictionaryItem *item) {
    Dictionary *child = NewChild(owner, item);
    if (DictionaryItem *last = HeldLast(item)) {
        child->Last = last;
        for (DictionaryItem *held = last; held != nullptr; held = held->Prev) {
            held->Flags = static_cast<uint8_t>(held->Flags & ~kItemHeld);
            child->First = held;
            child->Count++;
        }
        item->Texts = static_cast<uint8_t>(item->Texts & ~kItemHeldItems);
    }
    SetChildAddress(item, child);
    return child;
}

// The child of a container item just added to `owner`: with duplicates refused that may be an item it had already,
// whose child may have been made.
Dictionary *ChildOfNew(Dictionary *owner, DictionaryItem *item) {
    Dictionary *child = Dictionary_ItemChildIfMade(item);
    return child != nullptr ? child : MakeChild(owner, item);
}

} // namespace

// ---- Shared with the other files of the module ----------------------------------------------------------------------

bool Dictionary_PoolHolds(DictionaryPool *pool, const DictionaryItem *item) {
    constexpr uint32_t WALKED_CHUNKS = 8; // a tree grows to its first 64 KiB chunk in eight
    const auto address = reinterpret_cast<uintptr_t>(item);
    const auto holds = [address](const void *chunk) {
        const auto start = reinterpret_cast<uintptr_t>(chunk);
        return address >= start && address < start + ChunkSizeOf(static_cast<const uint8_t *>(chunk));
    };
    // An item being filled is mostly of the newest chunk.
    if (pool->Chunks == nullptr || holds(pool->Chunks))
        return pool->Chunks != nullptr;
    if (pool->ChunkCount <= WALKED_CHUNKS) {
        for (void *chunk = ChunkBefore(pool->Chunks); chunk != nullptr; chunk = ChunkBefore(chunk))
            if (holds(chunk))
                return true;
        return false;
    }
    if (pool->ChunkStarts == nullptr) {
        pool->ChunkStarts = static_cast<uint8_t **>(MEMORY_ALLOC(pool->ChunkCount * sizeof(uint8_t *), 0));
        uint32_t count = 0;
        for (void *chunk = pool->Chunks; chunk != nullptr; chunk = ChunkBefore(chunk))
            pool->ChunkStarts[count++] = static_cast<uint8_t *>(chunk);
        std::sort(pool->ChunkStarts, pool->ChunkStarts + count, std::less<>());
    }
    uint8_t **end = pool->ChunkStarts + pool->ChunkCount;
    uint8_t **at = std::upper_bound(pool->ChunkStarts, end, address, [](uintptr_t value, const uint8_t *chunk) {
        return value < reinterpret_cast<uintptr_t>(chunk);
    });
    return at != pool->ChunkStarts && holds(*(at - 1));
}

bool Dictionary_IsOfTree(Dictionary *dict, const DictionaryItem *item, const char *operation) {
    if (Dictionary_PoolHolds(dict->Pool, item))
        return true;
    LOG_ERROR("%s: item %p is not of the tree of Dictionary %p; refused", operation, static_cast<const void *>(item),
              static_cast<void *>(dict));
    return false;
}

Dictionary *Dictionary_ItemChild(Dictionary *dict, DictionaryItem *item) {
    if (!Dictionary_IsContainerFlags(item->Flags))
        return nullptr;
    if (Dictionary *child = Dictionary_ItemChildIfMade(item))
        return child;
    Dictionary *owner = Dictionary_OwnerOf(dict, item);
    CHECK_ASSERT(owner != nullptr, "Item %p is in no Dictionary of the tree", static_cast<void *>(item));
    return MakeChild(owner, item);
}

bool Dictionary_Holds(Dictionary *dict, const DictionaryItem *item) {
    if ((item->Flags & kItemHeld) != 0)
        return false;
    // The first or last item of a list is the first or last of its Dictionary and of no other.
    if (item->Prev == nullptr)
        return dict->First == item;
    if (item->Next == nullptr)
        return dict->Last == item;
    if (const DictionaryIndex *index = Dictionary_ExistingIndex(dict))
        return OrderEntry(index, item)->Item == item;
    // A walk from the item towards both ends at once reaches the nearer end of its own list, which is one of dict's
    // ends only when the item is dict's. Most checks are near an end (a reader adding at the end, a small list) and
    // make no index; a walk over a large Dictionary that checks each of its items (asking each for its child, as a
    // writer does) would be quadratic, so a check that is still far from both ends after a few steps answers from the
    // Dictionary's index, made once and then kept up to date. An item of dict is at most half of dict's count from
    // one of its ends, so a walk that goes further is in a longer list: that of another Dictionary, however long.
    constexpr uint64_t WALKED_STEPS = 32;
    const DictionaryItem *forward = item;
    const DictionaryItem *backward = item;
    for (uint64_t steps = 1;; steps++) {
        forward = forward->Next;
        if (forward->Next == nullptr)
            return forward == dict->Last;
        backward = backward->Prev;
        if (backward->Prev == nullptr)
            return backward == dict->First;
        if (2 * steps >= dict->Count)
            return false;
        if (steps == WALKED_STEPS)
            if (const DictionaryIndex *index = Dictionary_IndexOf(dict))
                return OrderEntry(index, item)->Item == item;
    }
}

Dictionary *Dictionary_OwnerOf(Dictionary *dict, const DictionaryItem *item) {
    if ((item->Flags & kItemHeld) != 0)
        return nullptr;
    // A reader fills the container it has just added: the last item of dict or of a child down the last items.
    for (Dictionary *at = dict; at != nullptr && at->Last != nullptr; at = Dictionary_ItemChildIfMade(at->Last)) {
        if (at->Last == item)
            return at;
    }
    if (Dictionary_Holds(dict, item))
        return dict;
    if (Dictionary *last = dict->Pool->LastOwner; last != nullptr && last != dict && Dictionary_Holds(last, item))
        return last;
    // Another Dictionary of the tree: only made children hold items, so a walk through them from the root finds it.
    Dictionary *root = dict;
    while (!root->OwnsPool && root->ParentItem != nullptr && root->Parent != nullptr)
        root = root->Parent;
    std::vector<Dictionary *> pending{root};
    while (!pending.empty()) {
        Dictionary *at = pending.back();
        pending.pop_back();
        for (const DictionaryItem *inner = at->First; inner != nullptr; inner = inner->Next) {
            if (inner == item) {
                dict->Pool->LastOwner = at;
                return at;
            }
            if (Dictionary *child = Dictionary_ItemChildIfMade(inner))
                pending.push_back(child);
        }
    }
    return nullptr;
}

uint32_t Dictionary_OrderOf(const DictionaryIndex *index, const DictionaryItem *item) {
    const DictionaryOrderEntry *entry = OrderEntry(index, item);
    CHECK_ASSERT(entry->Item == item, "Item %p has no order label", static_cast<const void *>(item));
    return entry->Order;
}

void Dictionary_CollectKeyed(Dictionary *dict, std::string_view key, std::vector<DictionaryItem *> *out) {
    size_t before = out->size();
    const DictionaryIndex *index = Dictionary_ExistingIndex(dict);
    IndexVisit(index, key.data(), key.size(), [&](DictionaryItem *item) { out->push_back(item); });
    if (out->size() - before > 1)
        std::sort(out->begin() + static_cast<ptrdiff_t>(before), out->end(),
                  [index](const DictionaryItem *a, const DictionaryItem *b) {
                      return Dictionary_OrderOf(index, a) < Dictionary_OrderOf(index, b);
                  });
}

DictionaryItem *Dictionary_FindKeyedItem(Dictionary *dict, const char *key, size_t length, DictionaryItem *start) {
    if (Dictionary_ExistingIndex(dict) == nullptr) {
        const uint8_t tag = Dictionary_KeyTag(key, length);
        for (DictionaryItem *item = start; item != nullptr; item = item->Next) {
            if (item->KeyTag == tag && Dictionary_ItemKeyIs(dict, item, key, length))
                return item;
        }
        return nullptr;
    }
    // The first of the items with the key at or after start. A search from the first item, the common look-up, takes
    // a key's single item without reading labels.
    const DictionaryIndex *index = Dictionary_ExistingIndex(dict);
    const uint64_t entry = FindEntryValue(index, key, length);
    if (entry == 0)
        return nullptr;
    const bool fromFirst = start == dict->First;
    if (!EntryIsGroup(entry) && fromFirst)
        return EntryItem(entry);
    const uint32_t startOrder = fromFirst ? 0 : Dictionary_OrderOf(index, start);
    DictionaryItem *best = nullptr;
    uint32_t bestOrder = 0;
    auto consider = [&](DictionaryItem *item) {
        const uint32_t order = Dictionary_OrderOf(index, item);
        if (order >= startOrder && (best == nullptr || order < bestOrder)) {
            best = item;
            bestOrder = order;
        }
    };
    if (!EntryIsGroup(entry)) {
        consider(EntryItem(entry));
        return best;
    }
    const DictionaryKeyGroup *group = EntryGroup(entry);
    for (uint32_t i = 0; i < group->Count; i++)
        consider(group->Items[i]);
    return best;
}

DictionaryIndex *Dictionary_IndexOf(Dictionary *dict) {
    // A tree that is only built and walked (a parsed document, most often) never pays for the indexes of its large
    // dictionaries; the first look-up in one makes its index, which is then kept up to date.
    if (Dictionary_ExistingIndex(dict) == nullptr && dict->Count >= kDictionaryIndexThreshold)
        BuildIndex(dict);
    return Dictionary_ExistingIndex(dict);
}

size_t Dictionary_PositionOf(Dictionary *dict, DictionaryItem *item) {
    if (Dictionary_IndexOf(dict) != nullptr) {
        // Order labels grow along the list, so the position table is sorted by them.
        EnsurePositions(dict);
        const DictionaryIndex *index = Dictionary_ExistingIndex(dict);
        DictionaryItem *const *positions = index->Positions;
        DictionaryItem *const *end = positions + index->PositionCount;
        auto at = std::lower_bound(
            positions, end, Dictionary_OrderOf(index, item),
            [index](const DictionaryItem *a, uint32_t order) { return Dictionary_OrderOf(index, a) < order; });
        return static_cast<size_t>(at - positions);
    }
    size_t position = 0;
    for (DictionaryItem *at = dict->First; at != nullptr && at != item; at = at->Next)
        position++;
    return position;
}

DictionaryItem *Dictionary_ItemAt(Dictionary *dict, size_t position) {
    if (position >= dict->Count)
        return nullptr;
    if (Dictionary_IndexOf(dict) != nullptr) {
        EnsurePositions(dict);
        return Dictionary_ExistingIndex(dict)->Positions[position];
    }
    // Walk from the nearer end.
    if (position < dict->Count / 2) {
        DictionaryItem *item = dict->First;
        while (position-- > 0)
            item = item->Next;
        return item;
    }
    DictionaryItem *item = dict->Last;
    for (size_t steps = static_cast<size_t>(dict->Count) - 1 - position; steps > 0; steps--)
        item = item->Prev;
    return item;
}

bool Dictionary_ParseInteger(const char *text, size_t length, int64_t minimum, int64_t maximum, int64_t *value) {
    *value = 0;
    // The common case first: a plain decimal of up to 18 digits, which cannot overflow, inside the range.
    const size_t first = length > 0 && text[0] == '-' ? 1 : 0;
    if (length > first && length - first <= 18) {
        int64_t magnitude = 0;
        size_t at = first;
        for (; at < length && Str_IsDigitChar(text[at]); at++)
            magnitude = magnitude * 10 + (text[at] - '0');
        const int64_t plain = first != 0 ? -magnitude : magnitude;
        if (at == length && plain >= minimum && plain <= maximum) {
            *value = plain;
            return true;
        }
    }
    auto digit = [&](size_t i) { return i < length && Str_IsDigitChar(text[i]); };
    size_t i = 0;
    bool negative = false;
    if (i < length && text[i] == '-') {
        negative = true;
        i++;
    }
    size_t intStart = i;
    while (digit(i))
        i++;
    size_t intEnd = i;
    if (intEnd == intStart)
        return true;

    // A fraction and an exponent count only together: "12.9" reads 12, "1.5e1" reads 15.
    size_t fracStart = intEnd, fracEnd = intEnd;
    size_t j = intEnd;
    if (j < length && text[j] == '.') {
        fracStart = ++j;
        while (digit(j))
            j++;
        fracEnd = j;
    }
    int64_t exponent = 0;
    bool hasExponent = false;
    if (j < length && (text[j] == 'e' || text[j] == 'E')) {
        size_t k = j + 1;
        bool exponentNegative = false;
        if (k < length && (text[k] == '+' || text[k] == '-'))
            exponentNegative = text[k++] == '-';
        if (digit(k)) {
            hasExponent = true;
            for (; digit(k); k++) {
                if (exponent < 100000)
                    exponent = exponent * 10 + (text[k] - '0');
            }
            if (exponentNegative)
                exponent = -exponent;
        }
    }
    if (!hasExponent)
        fracStart = fracEnd = intEnd;

    uint64_t limit = negative ? static_cast<uint64_t>(-(minimum + 1)) + 1 : static_cast<uint64_t>(maximum);
    int64_t shift = hasExponent ? exponent - static_cast<int64_t>(fracEnd - fracStart) : 0;
    size_t digitCount = (intEnd - intStart) + (fracEnd - fracStart);
    size_t used = digitCount;
    if (shift < 0) {
        used = static_cast<uint64_t>(-shift) >= digitCount ? 0 : digitCount - static_cast<size_t>(-shift);
        shift = 0;
    }
    uint64_t magnitude = 0;
    for (size_t n = 0; n < used; n++) {
        char c = n < intEnd - intStart ? text[intStart + n] : text[fracStart + (n - (intEnd - intStart))];
        unsigned d = static_cast<unsigned>(c - '0');
        if (magnitude > (limit - d) / 10)
            return false;
        magnitude = magnitude * 10 + d;
    }
    for (; shift > 0 && magnitude != 0; shift--) {
        if (magnitude > limit / 10)
            return false;
        magnitude *= 10;
    }
    *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return true;
}

double Dictionary_ParseDouble(const char *text, size_t length) {
    const char *at = text;
    const char *end = text + length;
    while (at < end && Str_IsSpaceChar(*at))
        at++;
    bool plus = at < end && *at == '+';
    if (plus) {
        at++;
        if (at < end && *at == '-')
            return 0.0;
    }
    double value = 0.0;
    std::from_chars_result result = std::from_chars(at, end, value, std::chars_format::general);
    if (result.ec == std::errc::invalid_argument)
        return 0.0;
    if (result.ec != std::errc::result_out_of_range)
        return value;
    // Out of range: an overflow reads as an infinity, an underflow as zero, as the C library reads them.
    bool negative = *at == '-';
    const char *p = negative ? at + 1 : at;
    int64_t magnitude = 0;
    bool seenDigit = false;
    int64_t leading = 0;
    for (; p < end && Str_IsDigitChar(*p); p++) {
        if (*p != '0' || seenDigit) {
            seenDigit = true;
            magnitude++;
        }
    }
    if (p < end && *p == '.') {
        for (p++; p < end && Str_IsDigitChar(*p); p++) {
            if (!seenDigit && *p == '0')
                leading++;
            else
                seenDigit = true;
        }
    }
    int64_t decimalExponent = magnitude > 0 ? magnitude - 1 : -(leading + 1);
    if (p < end && (*p == 'e' || *p == 'E')) {
        p++;
        bool exponentNegative = p < end && *p == '-';
        if (p < end && (*p == '+' || *p == '-'))
            p++;
        int64_t exponent = 0;
        for (; p < end && Str_IsDigitChar(*p); p++) {
            if (exponent < 1000000)
                exponent = exponent * 10 + (*p - '0');
        }
        decimalExponent += exponentNegative ? -exponent : exponent;
    }
    double magnitudeValue = decimalExponent > 0 ? HUGE_VAL : 0.0;
    return negative ? -magnitudeValue : magnitudeValue;
}

// ---- Lifecycle and modes --------------------------------------------------------------------------------------------

Dictionary *Dictionary_Create() {
    auto *root = static_cast<RootBlock *>(MEMORY_ALLOC(sizeof(RootBlock), MEMORY_ZERO));
    Dictionary *dict = &root->dict;
    dict->ClassId = kDictionaryClassId;
    dict->RefCount = 1;
    dict->Delete = DeleteThunk;
    dict->Pool = &root->pool;
    dict->Extras = &root->extras;
    dict->OwnsPool = true;
    Dictionary_Init(dict);
    return dict;
}

Dictionary *Dictionary_AddRef(Dictionary *dict) {
    DICTIONARY_CHECK(dict);
    return Class_AddRef(dict);
}

int32_t Dictionary_Release(Dictionary **dict) {
    CHECK_POINTER(dict);
    if (*dict == nullptr)
        return 0;
    DICTIONARY_CHECK(*dict);
    return Class_Release(dict);
}

int32_t Dictionary_Delete(Dictionary **dict) {
    return Dictionary_Release(dict);
}

void Dictionary_Destroy(Dictionary **dict) {
    CHECK_POINTER(dict);
    if (*dict == nullptr)
        return;
    DICTIONARY_CHECK(*dict);
    Dictionary *doomed = *dict;
    *dict = nullptr;
    if (!doomed->OwnsPool) {
        // Only a root has a delete function; a child that reaches here still goes back to its tree's pool.
        DestroyChild(&doomed);
        return;
    }
    FreeTreeOf(doomed);
    doomed->ClassId = 0;
    MEMORY_FREE(reinterpret_cast<RootBlock *>(doomed));
}

bool Dictionary_Init(Dictionary *dict) {
    CHECK_POINTER(dict);
    dict->Api = Dictionary_GetApiTable();
    if (dict->Extras != nullptr)
        ResetExtras(dict->Extras);
    dict->ParentItem = nullptr;
    dict->Parent = nullptr;
    dict->First = dict->Last = nullptr;
    dict->Count = 0;
    dict->CaseSensitive = true;
    dict->AttributeMode = true;
    dict->AllowDuplicates = true;
    return true;
}

bool Dictionary_SetCaseSensitive(Dictionary *dict, bool caseSensitive) {
    DICTIONARY_CHECK(dict);
    if (dict->CaseSensitive == caseSensitive)
        return true;
    dict->CaseSensitive = caseSensitive;
    if (DictionaryIndex *index = Dictionary_ExistingIndex(dict)) {
        FreeIndex(dict->Pool, index);
        dict->Extras->Index = nullptr;
        BuildIndex(dict);
    }
    return true;
}

bool Dictionary_GetCaseSensitive(Dictionary *dict) {
    DICTIONARY_CHECK(dict);
    return dict->CaseSensitive;
}

bool Dictionary_SetAttributeMode(Dictionary *dict, bool on) {
    DICTIONARY_CHECK(dict);
    dict->AttributeMode = on;
    return true;
}

bool Dictionary_GetAttributeMode(Dictionary *dict) {
    DICTIONARY_CHECK(dict);
    return dict->AttributeMode;
}

bool Dictionary_SetAllowDuplicates(Dictionary *dict, bool allow) {
    DICTIONARY_CHECK(dict);
    dict->AllowDuplicates = allow;
    return true;
}

bool Dictionary_GetAllowDuplicates(Dictionary *dict) {
    DICTIONARY_CHECK(dict);
    return dict->AllowDuplicates;
}

bool Dictionary_GetParent(Dictionary *dict, Dictionary **parent, DictionaryItem **parentItem) {
    DICTIONARY_CHECK(dict);
    if (parent != nullptr)
        *parent = Dictionary_ParentOf(dict);
    if (parentItem != nullptr)
        *parentItem = dict->ParentItem;
    return Dictionary_ParentOf(dict) != nullptr && dict->ParentItem != nullptr;
}

bool Dictionary_SetParent(Dictionary *dict, Dictionary *parent) {
    DICTIONARY_CHECK(dict);
    DictionaryExtras *extras = ExtrasOf(dict);
    extras->Parent = parent;
    extras->ParentPinned = true;
    // Changes in this tree may now concern another tree's callbacks.
    dict->Pool->Listened = true;
    return true;
}

bool Dictionary_SetParentItem(Dictionary *dict, DictionaryItem *parentItem) {
    DICTIONARY_CHECK(dict);
    // A child's parent follows its parent item unless set apart; it stays what it was.
    if (!dict->OwnsPool && (dict->Extras == nullptr || !dict->Extras->ParentPinned)) {
        Dictionary *parent = Dictionary_ParentOf(dict);
        DictionaryExtras *extras = ExtrasOf(dict);
        extras->Parent = parent;
        extras->ParentPinned = true;
    }
    dict->ParentItem = parentItem;
    dict->Pool->Listened = true;
    return true;
}

bool Dictionary_SetLogParent(Dictionary *dict, const char *label) {
    DICTIONARY_CHECK(dict);
    if (label != nullptr || dict->Extras != nullptr)
        ExtrasOf(dict)->Log.SubName = label;
    return true;
}

const char *Dictionary_GetTypeName(uint32_t type) {
    return type < 8 ? kTypeNames[type] : kTypeNames[0];
}

// ---- Items and navigation ---------------------------------------------------------------------------------------

bool Dictionary_InsertItem(Dictionary *dict, DictionaryItem *after, const char *key, DictionaryItem **item) {
    DICTIONARY_CHECK(dict);
    if (item != nullptr)
        *item = nullptr;
    if (!dict->AllowDuplicates && key != nullptr) {
        DictionaryItem *existing = nullptr;
        if (Dictionary_FindItemByKey(dict, key, nullptr, &existing)) {
            if (item != nullptr)
                *item = existing;
            return false;
        }
    }
    if (after != nullptr) {
        DICTIONARY_CHECK_ITEM(after);
        if (!Dictionary_Holds(dict, after))
            return false;
    }
    size_t keyLength = key != nullptr ? strlen(key) : 0;
    DictionaryItem *created = NewItem(dict->Pool, KeySlotFor(key, keyLength), kDictionaryPoolGrain);
    if (key != nullptr)
        SetFirstKey(dict, created, key, keyLength);
    Link(dict, created, after);
    ReannounceFollowing(dict, created->Next);
    if (item != nullptr)
        *item = created;
    return true;
}

bool Dictionary_AppendItem(Dictionary *dict, const char *key, DictionaryItem **item) {
    DICTIONARY_CHECK(dict);
    return Dictionary_InsertItem(dict, dict->Last, key, item);
}

bool Dictionary_AddItem(Dictionary *dict, const char *key, DictionaryItem **item) {
    DICTIONARY_CHECK(dict);
    DictionaryItem *added = nullptr;
    Dictionary_AppendItem(dict, key, &added);
    if (item != nullptr)
        *item = added;
    return added != nullptr;
}

bool Dictionary_RemoveItem(Dictionary *dict, DictionaryItem **item) {
    DICTIONARY_CHECK(dict);
    CHECK_POINTER(item);
    DictionaryItem *removed = *item;
    DICTIONARY_CHECK_ITEM(removed);
    // The item goes from the Dictionary it is in, whichever of the tree was named. An item held for a container, or
    // one of another tree, cannot be taken out of its list here.
    Dictionary *owner = Dictionary_OwnerOf(dict, removed);
    if (owner == nullptr)
        return false;
    Announce(dict, removed, Event::Remove, nullptr, 0);

    DictionaryItem *following = removed->Next;
    Unlink(owner, removed);
    FreeItem(owner->Pool, removed);
    *item = nullptr;
    ReannounceFollowing(owner, following);
    return true;
}

bool Dictionary_RemoveKey(Dictionary *dict, const char *key) {
    DICTIONARY_CHECK(dict);
    DictionaryItem *item = Find(dict, key);
    if (item == nullptr)
        return false;
    return Dictionary_RemoveItem(dict, &item);
}

bool Dictionary_Clear(Dictionary *dict) {
    DICTIONARY_CHECK(dict);
    // Clearing a root empties its whole tree, so the pool can go back at once (a document read again into the same
    // root starts afresh).
    if (dict->OwnsPool)
        FreeTreeOf(dict);
    else
        FreeItemsOf(dict);
    return true;
}

uint32_t Dictionary_GetCount(Dictionary *dict) {
    DICTIONARY_CHECK(dict);
    return static_cast<uint32_t>(dict->Count);
}

bool Dictionary_GetFirstItem(Dictionary *dict, DictionaryItem **item) {
    DICTIONARY_CHECK(dict);
    CHECK_POINTER(item);
    *item = dict->First;
    return *item != nullptr;
}

bool Dictionary_GetLastItem(Dictionary *dict, DictionaryItem **item) {
    DICTIONARY_CHECK(dict);
    CHECK_POINTER(item);
    *item = dict->Last;
    return *item != nullptr;
}

bool Dictionary_GetNextItem(Dictionary *dict, DictionaryItem *item, DictionaryItem **next) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    CHECK_POINTER(next);
    *next = item->Next;
    return *next != nullptr;
}

bool Dictionary_GetPreviousItem(Dictionary *dict, DictionaryItem *item, DictionaryItem **previous) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    CHECK_POINTER(previous);
    *previous = item->Prev;
    return *previous != nullptr;
}

bool Dictionary_GetItemByIndex(Dictionary *dict, int32_t n, DictionaryItem *start, DictionaryItem **item) {
    DICTIONARY_CHECK(dict);
    Clear(item);
    int64_t position;
    if (start == nullptr) {
        position = n >= 0 ? n : static_cast<int64_t>(dict->Count) + n;
    } else {
        DICTIONARY_CHECK_ITEM(start);
        if (!Dictionary_Holds(dict, start))
            return false;
        position = static_cast<int64_t>(Dictionary_PositionOf(dict, start)) + n;
    }
    if (position < 0 || static_cast<uint64_t>(position) >= dict->Count)
        return false;
    *item = Dictionary_ItemAt(dict, static_cast<size_t>(position));
    return *item != nullptr;
}

bool Dictionary_GetItemIndex(Dictionary *dict, DictionaryItem *item, int32_t *index) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    Clear(index);
    if (!Dictionary_Holds(dict, item))
        return false;
    *index = static_cast<int32_t>(Dictionary_PositionOf(dict, item));
    return true;
}

bool Dictionary_HasKey(Dictionary *dict, const char *key) {
    DICTIONARY_CHECK(dict);
    return Find(dict, key) != nullptr;
}

// ---- Item accessors -----------------------------------------------------------------------------------------------

bool Dictionary_SetItemType(Dictionary *dict, DictionaryItem *item, uint32_t type) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    if (!Dictionary_IsOfTree(dict, item, "Dictionary_SetItemType"))
        return false;
    // The boolean bit takes part in the test, so a true Boolean always goes the whole way.
    if (((item->Flags & ~(kItemSlotsApart | kItemHeld)) | kItemAttributeBit) == ((type & 0xff) | kItemAttributeBit))
        return true;
    Dictionary_SetItemValue(dict, item, nullptr, 0);
    DestroyItemChild(dict->Pool, item);
    item->Flags = static_cast<uint8_t>(
        (item->Flags & (kItemAttributeBit | kItemBooleanBit | kItemSlotsApart | kItemHeld)) | (type & kItemTypeMask));
    // A keyed Null or Boolean may have been made without a value slot, which every other type needs.
    if (Dictionary_ValueSlotSize(item) == 0 && TypeOf(item) != DictionaryType_Null &&
        TypeOf(item) != DictionaryType_Boolean)
        GrowSlots(dict->Pool, item, 0, kDictionaryPoolGrain, nullptr);
    if (Dictionary_IsContainerFlags(item->Flags))
        BecomeContainer(dict, item);
    return true;
}

uint32_t Dictionary_GetItemType(Dictionary *dict, DictionaryItem *item) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    return TypeOf(item);
}

bool Dictionary_IsItemType(Dictionary *dict, DictionaryItem *item, uint32_t type) {
    return Dictionary_GetItemType(dict, item) == type;
}

bool Dictionary_IsItemContainer(Dictionary *dict, DictionaryItem *item) {
    uint32_t type = Dictionary_GetItemType(dict, item);
    return type == DictionaryType_List || type == DictionaryType_Dictionary;
}

bool Dictionary_IsItemNull(Dictionary *dict, DictionaryItem *item) {
    return Dictionary_GetItemType(dict, item) == DictionaryType_Null;
}

bool Dictionary_SetItemNull(Dictionary *dict, DictionaryItem *item) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    return Dictionary_IsOfTree(dict, item, "Dictionary_SetItemNull");
}

bool Dictionary_SetItemAttribute(Dictionary *dict, DictionaryItem *item, bool attribute) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    if (!Dictionary_IsOfTree(dict, item, "Dictionary_SetItemAttribute"))
        return false;
    if (attribute)
        item->Flags |= kItemAttributeBit;
    else
        item->Flags = static_cast<uint8_t>(item->Flags & ~kItemAttributeBit);
    return true;
}

bool Dictionary_IsItemAttribute(Dictionary *dict, DictionaryItem *item) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    return dict->AttributeMode && (item->Flags & kItemAttributeBit) != 0;
}

bool Dictionary_SetItemKeyN(Dictionary *dict, DictionaryItem *item, const char *key, size_t length) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    if (key == nullptr && length > 0)
        CHECK_POINTER(key);
    if (!Dictionary_IsOfTree(dict, item, "Dictionary_SetItemKey"))
        return false;
    // The index to keep up to date is that of the Dictionary the item is in, whichever of the tree was named; an item
    // held for a container is in none yet.
    Dictionary *owner = nullptr;
    if ((item->Flags & kItemHeld) == 0) {
        owner = Dictionary_OwnerOf(dict, item);
        if (owner == nullptr)
            return false;
    }
    bool attribute = key != nullptr && length > 0 && dict->AttributeMode && (key[0] == '#' || key[0] == '.');
    if (attribute) {
        item->Flags |= kItemAttributeBit;
        key++;
        length--;
    } else {
        item->Flags = static_cast<uint8_t>(item->Flags & ~kItemAttributeBit);
    }

    DictionaryPool *pool = dict->Pool;
    char *oldKey = Dictionary_ItemKey(item);
    if (owner != nullptr && Dictionary_ExistingIndex(owner) != nullptr && oldKey != nullptr)
        IndexRemoveKey(owner->Pool, Dictionary_ExistingIndex(owner), item);
    bool oldApart = (item->Texts & kItemKeyApart) != 0;
    size_t oldLength = Dictionary_ItemKeyLength(item);
    item->Texts = static_cast<uint8_t>(item->Texts & ~(kItemHasKey | kItemKeyApart));
    item->KeyLength = 0;
    item->KeyTag = 0;
    if (key != nullptr) {
        // The add callbacks hear the old key, which the new one may overwrite in the slot.
        char kept[kKeySlotLargest];
        const char *told = oldKey;
        if (oldKey != nullptr && !oldApart && (dict->Pool->Listened || pool->Listened)) {
            memcpy(kept, oldKey, oldLength + 1);
            told = kept;
        }
        if (Dictionary_KeySlotSize(item) == 0)
            GrowSlots(pool, item, SlotFor(length, kKeySlotLargest), 0, &key);
        bool apart = PutText(pool, Dictionary_ItemSlot(item, 0), Dictionary_KeySlotSize(item), key, length);
        item->Texts |= static_cast<uint8_t>(kItemHasKey | (apart ? kItemKeyApart : 0));
        item->KeyLength = SlotLength(apart, length);
        // The text given may hold a NUL; look-ups see the key up to it.
        const char *stored = Dictionary_ItemKey(item);
        item->KeyTag = Dictionary_KeyTag(stored, strnlen(stored, length));
        if (owner != nullptr && Dictionary_ExistingIndex(owner) != nullptr)
            IndexAddKey(owner->Pool, Dictionary_ExistingIndex(owner), item);
        Announce(dict, item, Event::Add, told, 0);
    }
    if (oldApart)
        FreeApart(pool, kApartHeader, oldKey);
    return true;
}

bool Dictionary_SetItemKey(Dictionary *dict, DictionaryItem *item, const char *key) {
    return Dictionary_SetItemKeyN(dict, item, key, key != nullptr ? strlen(key) : 0);
}

bool Dictionary_GetItemKey(Dictionary *dict, DictionaryItem *item, const char **key) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    Clear(key);
    *key = Dictionary_ItemKey(item);
    return *key != nullptr;
}

bool Dictionary_CopyItemKey(Dictionary *dict, DictionaryItem *item, char *buffer, size_t size) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    if (size > 0)
        CHECK_POINTER(buffer);
    const char *key = Dictionary_ItemKey(item);
    Str_CopyView(buffer, key != nullptr ? std::string_view(key, Dictionary_ItemKeyLength(item)) : std::string_view(),
                 size);
    return key != nullptr;
}

bool Dictionary_SetItemValue(Dictionary *dict, DictionaryItem *item, const char *text, size_t length) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    if (length > 0)
        CHECK_POINTER(text);
    if (!Dictionary_IsOfTree(dict, item, "Dictionary_SetItemValue"))
        return false;
    char *oldValue = Dictionary_ItemValue(item);
    size_t oldLength = Dictionary_ItemValueLength(item);
    if (oldValue != nullptr && oldLength == length && memcmp(oldValue, text, length) == 0)
        return true;
    DictionaryPool *pool = dict->Pool;
    uint32_t type = TypeOf(item);
    if (type == DictionaryType_List || type == DictionaryType_Dictionary) {
        SetContainerText(pool, item, text, length);
        return true;
    }
    bool oldApart = (item->Texts & kItemValueApart) != 0;
    item->Texts = static_cast<uint8_t>(item->Texts & ~(kItemHasValue | kItemValueApart));
    item->ValueLength = 0;
    auto freeOld = [&] {
        if (oldApart)
            FreeApart(pool, kApartHeader, oldValue);
    };

    if (type == DictionaryType_Null || length == 0) {
        freeOld();
        return true;
    }
    if (type == DictionaryType_Boolean) {
        bool value = BooleanFromText(text, length);
        freeOld();
        return Dictionary_SetItemBoolean(dict, item, value);
    }
    bool told = type == DictionaryType_Int64 || type == DictionaryType_Float64 || type == DictionaryType_String;
    // The change callbacks hear the old value, which the new one may overwrite in the slot.
    char kept[kValueSlotLargest];
    const char *oldText = oldValue;
    if (told && oldValue != nullptr && !oldApart && (dict->Pool->Listened || pool->Listened)) {
        memcpy(kept, oldValue, oldLength + 1);
        oldText = kept;
    }
    bool apart = PutText(pool, Dictionary_ValueSlot(item), Dictionary_ValueSlotSize(item), text, length);
    item->Texts |= static_cast<uint8_t>(kItemHasValue | (apart ? kItemValueApart : 0));
    item->ValueLength = SlotLength(apart, length);
    if (told)
        Announce(dict, item, Event::Change, oldText, static_cast<int32_t>(oldLength));
    freeOld();
    return true;
}

bool Dictionary_GetItemValue(Dictionary *dict, DictionaryItem *item, const char **text, size_t *length) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    Clear(text);
    if (length != nullptr)
        *length = 0;
    const char *value = nullptr;
    size_t size = 0;
    switch (TypeOf(item)) {
    case DictionaryType_Null:
        value = "null";
        size = 4;
        break;
    case DictionaryType_Boolean:
        value = (item->Flags & kItemBooleanBit) != 0 ? "true" : "false";
        size = (item->Flags & kItemBooleanBit) != 0 ? 4 : 5;
        break;
    case DictionaryType_String:
        value = Dictionary_ItemValue(item);
        if (value == nullptr)
            value = "";
        size = Dictionary_ItemValueLength(item);
        break;
    default:
        value = Dictionary_ItemValue(item);
        size = Dictionary_ItemValueLength(item);
        break;
    }
    *text = value;
    if (length != nullptr)
        *length = size;
    return value != nullptr;
}

bool Dictionary_SetItemStringN(Dictionary *dict, DictionaryItem *item, const char *text, size_t length) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    if (!Dictionary_IsOfTree(dict, item, "Dictionary_SetItemString"))
        return false;
    if (TypeOf(item) == DictionaryType_Null)
        return true;
    return Dictionary_SetItemValue(dict, item, text, length);
}

bool Dictionary_SetItemString(Dictionary *dict, DictionaryItem *item, const char *text) {
    return Dictionary_SetItemStringN(dict, item, text, text != nullptr ? strlen(text) : 0);
}

bool Dictionary_SetItemStringFormatV(Dictionary *dict, DictionaryItem *item, const char *format, va_list args) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    if (!Dictionary_IsOfTree(dict, item, "Dictionary_SetItemStringFormat"))
        return false;
    return SetFormatted(dict, item, format, args);
}

bool Dictionary_SetItemStringFormat(Dictionary *dict, DictionaryItem *item, const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool result = Dictionary_SetItemStringFormatV(dict, item, format, args);
    va_end(args);
    return result;
}

bool Dictionary_GetItemString(Dictionary *dict, DictionaryItem *item, const char **text) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    Clear(text);
    if (TypeOf(item) != DictionaryType_String)
        return false;
    *text = Dictionary_ItemValue(item) != nullptr ? Dictionary_ItemValue(item) : "";
    return true;
}

bool Dictionary_CopyItemString(Dictionary *dict, DictionaryItem *item, char *buffer, size_t size) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    if (size > 0)
        CHECK_POINTER(buffer);
    bool isString = TypeOf(item) == DictionaryType_String;
    std::string_view value;
    if (isString && Dictionary_ItemValue(item) != nullptr)
        value = std::string_view(Dictionary_ItemValue(item), Dictionary_ItemValueLength(item));
    Str_CopyView(buffer, value, size);
    return isString;
}

bool Dictionary_SetItemInt64(Dictionary *dict, DictionaryItem *item, int64_t value) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    // The same text as "%lli" gives, without a trip through the formatter.
    char text[24];
    std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
    return Dictionary_SetItemValue(dict, item, text, static_cast<size_t>(result.ptr - text));
}

bool Dictionary_SetItemFloat64(Dictionary *dict, DictionaryItem *item, double value) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    std::string text;
    Str_FormatInto(text, "%jg", value);
    return Dictionary_SetItemValue(dict, item, text.data(), text.size());
}

bool Dictionary_GetItemInt64(Dictionary *dict, DictionaryItem *item, int64_t *value) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    Clear(value);
    if (!IsScalarNumber(item))
        return false;
    const char *text = Dictionary_ItemValue(item);
    if (text == nullptr)
        return true;
    return Dictionary_ParseInteger(text, Dictionary_ItemValueLength(item), std::numeric_limits<int64_t>::min(),
                                   std::numeric_limits<int64_t>::max(), value);
}

bool Dictionary_GetItemInt32(Dictionary *dict, DictionaryItem *item, int32_t *value) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    Clear(value);
    if (!IsScalarNumber(item))
        return false;
    const char *text = Dictionary_ItemValue(item);
    if (text == nullptr)
        return true;
    int64_t wide = 0;
    if (!Dictionary_ParseInteger(text, Dictionary_ItemValueLength(item), std::numeric_limits<int32_t>::min(),
                                 std::numeric_limits<int32_t>::max(), &wide))
        return false;
    *value = static_cast<int32_t>(wide);
    return true;
}

bool Dictionary_GetItemFloat64(Dictionary *dict, DictionaryItem *item, double *value) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    Clear(value);
    if (!IsScalarNumber(item))
        return false;
    if (const char *text = Dictionary_ItemValue(item))
        *value = Dictionary_ParseDouble(text, Dictionary_ItemValueLength(item));
    return true;
}

bool Dictionary_SetItemBoolean(Dictionary *dict, DictionaryItem *item, bool value) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    if (!Dictionary_IsOfTree(dict, item, "Dictionary_SetItemBoolean"))
        return false;
    const char *oldText = nullptr;
    size_t oldLength = 0;
    Dictionary_GetItemValue(dict, item, &oldText, &oldLength);
    bool was = (item->Flags & kItemBooleanBit) != 0;
    if (was == value)
        return true;
    if (value)
        item->Flags |= kItemBooleanBit;
    else
        item->Flags = static_cast<uint8_t>(item->Flags & ~kItemBooleanBit);
    Announce(dict, item, Event::Change, oldText, static_cast<int32_t>(oldLength));
    return true;
}

bool Dictionary_GetItemBoolean(Dictionary *dict, DictionaryItem *item, bool *value) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    Clear(value);
    if (TypeOf(item) != DictionaryType_Boolean)
        return false;
    *value = (item->Flags & kItemBooleanBit) != 0;
    return true;
}

bool Dictionary_GetItemChild(Dictionary *dict, DictionaryItem *item, Dictionary **child) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    Clear(child);
    *child = Dictionary_ItemChild(dict, item);
    return *child != nullptr;
}

// ---- Typed access by key and by position ------------------------------------------------------------------------

bool Dictionary_EnsureKey(Dictionary *dict, const char *key, DictionaryItem **item) {
    DICTIONARY_CHECK(dict);
    CHECK_POINTER(key);
    DictionaryItem *found = Find(dict, key);
    if (found == nullptr)
        Dictionary_AddItem(dict, key, &found);
    if (item != nullptr)
        *item = found;
    return found != nullptr;
}

namespace {

bool EnsureContainer(Dictionary *dict, DictionaryItem *item, uint32_t type, DictionaryItem **outItem,
                     Dictionary **outChild) {
    if (outItem != nullptr)
        *outItem = item;
    if (outChild != nullptr)
        *outChild = nullptr;
    if (item == nullptr)
        return false;
    if (TypeOf(item) != type)
        Dictionary_SetItemType(dict, item, type);
    if (outChild != nullptr)
        *outChild = Dictionary_ItemChild(dict, item);
    return true;
}

} // namespace

bool Dictionary_EnsureListByKey(Dictionary *dict, const char *key, DictionaryItem **item, Dictionary **child) {
    DictionaryItem *found = nullptr;
    Dictionary_EnsureKey(dict, key, &found);
    return EnsureContainer(dict, found, DictionaryType_List, item, child);
}

bool Dictionary_EnsureDictionaryByKey(Dictionary *dict, const char *key, DictionaryItem **item, Dictionary **child) {
    DictionaryItem *found = nullptr;
    Dictionary_EnsureKey(dict, key, &found);
    return EnsureContainer(dict, found, DictionaryType_Dictionary, item, child);
}

bool Dictionary_EnsureIndex(Dictionary *dict, int32_t index, DictionaryItem **item) {
    DICTIONARY_CHECK(dict);
    if (item != nullptr)
        *item = nullptr;
    while (index >= 0 && dict->Count <= static_cast<uint64_t>(index))
        Dictionary_AppendItem(dict, nullptr, nullptr);
    DictionaryItem *found = nullptr;
    bool result = Dictionary_GetItemByIndex(dict, index, nullptr, &found);
    if (item != nullptr)
        *item = found;
    return result;
}

bool Dictionary_EnsureListByIndex(Dictionary *dict, int32_t index, DictionaryItem **item, Dictionary **child) {
    DictionaryItem *found = nullptr;
    Dictionary_EnsureIndex(dict, index, &found);
    return EnsureContainer(dict, found, DictionaryType_List, item, child);
}

bool Dictionary_EnsureDictionaryByIndex(Dictionary *dict, int32_t index, DictionaryItem **item, Dictionary **child) {
    DictionaryItem *found = nullptr;
    Dictionary_EnsureIndex(dict, index, &found);
    return EnsureContainer(dict, found, DictionaryType_Dictionary, item, child);
}

namespace {

DictionaryItem *EnsureTyped(Dictionary *dict, const char *key, uint32_t type) {
    DictionaryItem *item = nullptr;
    Dictionary_EnsureKey(dict, key, &item);
    Dictionary_SetItemType(dict, item, type);
    return item;
}

} // namespace

bool Dictionary_SetStringByKeyN(Dictionary *dict, const char *key, const char *text, size_t length) {
    DictionaryItem *item = EnsureTyped(dict, key, DictionaryType_String);
    return Dictionary_SetItemValue(dict, item, text, length);
}

bool Dictionary_SetStringByKey(Dictionary *dict, const char *key, const char *text) {
    return Dictionary_SetStringByKeyN(dict, key, text, text != nullptr ? strlen(text) : 0);
}

bool Dictionary_SetStringFormatByKeyV(Dictionary *dict, const char *key, const char *format, va_list args) {
    DictionaryItem *item = EnsureTyped(dict, key, DictionaryType_String);
    return SetFormatted(dict, item, format, args);
}

bool Dictionary_SetStringFormatByKey(Dictionary *dict, const char *key, const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool result = Dictionary_SetStringFormatByKeyV(dict, key, format, args);
    va_end(args);
    return result;
}

bool Dictionary_SetInt64ByKey(Dictionary *dict, const char *key, int64_t value) {
    DictionaryItem *item = EnsureTyped(dict, key, DictionaryType_Int64);
    return Dictionary_SetItemInt64(dict, item, value);
}

bool Dictionary_SetFloat64ByKey(Dictionary *dict, const char *key, double value) {
    DictionaryItem *item = EnsureTyped(dict, key, DictionaryType_Float64);
    return Dictionary_SetItemFloat64(dict, item, value);
}

bool Dictionary_SetBooleanByKey(Dictionary *dict, const char *key, bool value) {
    DictionaryItem *item = EnsureTyped(dict, key, DictionaryType_Boolean);
    return Dictionary_SetItemBoolean(dict, item, value);
}

namespace {

// A new item of the given type with its key (of the given length, no NUL in it) and value, for a Dictionary of the
// given modes (ChildModes bits), after `prev` in a list that it ends; no callback hears of it. The slots are sized for
// the texts, so that they live in the item. The header is put together first and stored once: a reader makes an item
// per value, and the item's line is usually not in the cache yet.
[[gnu::always_inline]] inline DictionaryItem *NewTypedItem(DictionaryPool *pool, uint8_t modes, const char *key,
                                                           size_t keyLength, uint32_t type, const char *text,
                                                           size_t length, DictionaryItem *prev) {
    const uint8_t kind = static_cast<uint8_t>(type & kItemTypeMask);
    const bool valued = text != nullptr && length > 0;
    const bool container = kind == DictionaryType_List || kind == DictionaryType_Dictionary;
    const bool inSlot = valued && kind != DictionaryType_Null && kind != DictionaryType_Boolean && !container;
    uint8_t flags = kind;
    if (key != nullptr && keyLength > 0 && (modes & kChildAttributeMode) != 0 && (key[0] == '#' || key[0] == '.')) {
        flags |= kItemAttributeBit;
        key++;
        keyLength--;
    }
    // The slot is sized for the key as given, prefix included, as the general steps size it.
    const size_t keySlot = KeySlotFor(key, keyLength + ((flags & kItemAttributeBit) != 0 ? 1 : 0));
    const size_t valueSlot = ValueSlotFor(type, key != nullptr, inSlot, length);
    auto *item = static_cast<DictionaryItem *>(PoolAlloc(pool, sizeof(DictionaryItem) + keySlot + valueSlot));
    char *const slots = NewItemSlots(item);
    uint8_t texts = 0;
    uint8_t storedKeyLength = 0;
    uint8_t keyTag = 0;
    uint8_t storedValueLength = 0;
    if (key != nullptr) {
        texts |= kItemHasKey;
        const bool apart = PutText<true>(pool, slots, keySlot, key, keyLength);
        if (apart)
            texts |= kItemKeyApart;
        storedKeyLength = SlotLength(apart, keyLength);
        keyTag = Dictionary_KeyTag(key, keyLength);
    }
    char *const valueSlotAt = slots + keySlot;
    if (container) {
        texts = static_cast<uint8_t>(texts | modes << kItemChildModesShift);
        memset(valueSlotAt, 0, sizeof(void *));
    } else if (kind == DictionaryType_Boolean) {
        if (valued && BooleanFromText(text, length))
            flags |= kItemBooleanBit;
    } else if (inSlot) {
        texts |= kItemHasValue;
        const bool apart = PutText<true>(pool, valueSlotAt, valueSlot, text, length);
        if (apart)
            texts |= kItemValueApart;
        storedValueLength = SlotLength(apart, length);
    }
    DictionaryItem header;
    header.Tag = kItemTag;
    header.Flags = static_cast<uint8_t>(flags | kItemHeld);
    header.Texts = texts;
    header.Slots = static_cast<uint8_t>(keySlot / kDictionaryPoolGrain | (valueSlot / kDictionaryPoolGrain) << 4);
    header.KeyLength = storedKeyLength;
    header.ValueLength = storedValueLength;
    header.KeyTag = keyTag;
    header.Prev = prev;
    header.Next = nullptr;
    *item = header;
    if (container && valued)
        SetContainerText(pool, item, text, length);
    return item;
}

// Dictionary_AddTypedValue with the key's length given.
bool AddTypedValueN(Dictionary *dict, const char *key, size_t keyLength, uint32_t type, const char *text, size_t length,
                    DictionaryItem **item);

} // namespace

bool Dictionary_AddTypedValueToItemN(Dictionary *dict, DictionaryItem *container, const char *key, size_t keyLength,
                                     uint32_t type, const char *text, size_t length, DictionaryItem **item) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(container);
    if (item != nullptr)
        *item = nullptr;
    if (!Dictionary_IsContainerFlags(container->Flags))
        return false;
    if (length > 0)
        CHECK_POINTER(text);
    // Held items are told to no listener and meet no duplicate check, so those cases take the child's own steps. A
    // container that is itself still held has no owner to make its child in; it holds on.
    // The slot with the child's address or the last held item is found once: a reader comes here for every value.
    char *const address = ChildAddressSlot(container);
    const bool holding = (container->Texts & kItemHeldItems) != 0;
    const bool hold = (holding || Dictionary_SlotAddress(address) == nullptr) &&
                      ((container->Flags & kItemHeld) != 0 ||
                       (!dict->Pool->Listened && (Dictionary_ItemChildModes(container) & kChildAllowDuplicates) != 0));
    if (!hold)
        return AddTypedValueN(Dictionary_ItemChild(dict, container), key, keyLength, type, text, length, item);
    auto *last = holding ? reinterpret_cast<DictionaryItem *>(Dictionary_SlotAddress(address)) : nullptr;
    DictionaryItem *added =
        NewTypedItem(dict->Pool, Dictionary_ItemChildModes(container), key, keyLength, type, text, length, last);
    if (last != nullptr)
        last->Next = added;
    container->Texts |= kItemHeldItems;
    memcpy(address, &added, sizeof added);
    if (item != nullptr)
        *item = added;
    return true;
}

bool Dictionary_AddTypedValueToItem(Dictionary *dict, DictionaryItem *container, const char *key, uint32_t type,
                                    const char *text, size_t length, DictionaryItem **item) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(container);
    if (!Dictionary_IsOfTree(dict, container, "Dictionary_AddTypedValueToItem")) {
        if (item != nullptr)
            *item = nullptr;
        return false;
    }
    return Dictionary_AddTypedValueToItemN(dict, container, key, key != nullptr ? strlen(key) : 0, type, text, length,
                                           item);
}

namespace {

bool AddTypedValueN(Dictionary *dict, const char *key, size_t keyLength, uint32_t type, const char *text, size_t length,
                    DictionaryItem **item) {
    DICTIONARY_CHECK(dict);
    if (item != nullptr)
        *item = nullptr;
    if (length > 0)
        CHECK_POINTER(text);
    DictionaryItem *added = nullptr;
    if (!dict->AllowDuplicates && key != nullptr) {
        // The item of the key may exist already; the general steps re-type and overwrite it. They take a terminated
        // key, which a key given by its length need not be.
        const std::string terminated(key, keyLength);
        if (!Dictionary_AddItem(dict, terminated.c_str(), &added))
            return false;
        Dictionary_SetItemType(dict, added, type);
    } else {
        // The slots are sized for the texts to come, so that they live in the item.
        bool valued = text != nullptr && length > 0 && (type & kItemTypeMask) != DictionaryType_Null &&
                      (type & kItemTypeMask) != DictionaryType_Boolean;
        added = NewItem(dict->Pool, KeySlotFor(key, keyLength), ValueSlotFor(type, key != nullptr, valued, length));
        if (key != nullptr)
            SetFirstKey(dict, added, key, keyLength);
        Link(dict, added, dict->Last);
        // A new item has no value and no child yet: taking the type is setting its bits.
        added->Flags =
            static_cast<uint8_t>((added->Flags & (kItemAttributeBit | kItemSlotsApart)) | (type & kItemTypeMask));
        if (Dictionary_IsContainerFlags(added->Flags))
            BecomeContainer(dict, added);
        if (item != nullptr)
            *item = added;
        if (text != nullptr && length > 0)
            SetFirstValue(dict, added, text, length);
        return true;
    }
    if (item != nullptr)
        *item = added;
    if (text != nullptr)
        Dictionary_SetItemValue(dict, added, text, length);
    return true;
}

} // namespace

bool Dictionary_AddTypedValue(Dictionary *dict, const char *key, uint32_t type, const char *text, size_t length,
                              DictionaryItem **item) {
    return AddTypedValueN(dict, key, key != nullptr ? strlen(key) : 0, type, text, length, item);
}

namespace {

DictionaryItem *AddTyped(Dictionary *dict, const char *key, uint32_t type, DictionaryItem **item) {
    DictionaryItem *added = nullptr;
    Dictionary_AddTypedValue(dict, key, type, nullptr, 0, &added);
    if (item != nullptr)
        *item = added;
    return added;
}

} // namespace

bool Dictionary_AddNull(Dictionary *dict, const char *key, DictionaryItem **item) {
    return AddTyped(dict, key, DictionaryType_Null, item) != nullptr;
}

bool Dictionary_AddStringN(Dictionary *dict, const char *key, const char *text, size_t length, DictionaryItem **item) {
    // A null text still goes through the value step, which leaves the String without a value.
    return Dictionary_AddTypedValue(dict, key, DictionaryType_String, text == nullptr && length == 0 ? "" : text,
                                    length, item);
}

bool Dictionary_AddString(Dictionary *dict, const char *key, const char *text, DictionaryItem **item) {
    return Dictionary_AddStringN(dict, key, text, text != nullptr ? strlen(text) : 0, item);
}

bool Dictionary_AddInt64(Dictionary *dict, const char *key, int64_t value, DictionaryItem **item) {
    DictionaryItem *added = AddTyped(dict, key, DictionaryType_Int64, item);
    return added != nullptr && Dictionary_SetItemInt64(dict, added, value);
}

bool Dictionary_AddFloat64(Dictionary *dict, const char *key, double value, DictionaryItem **item) {
    DictionaryItem *added = AddTyped(dict, key, DictionaryType_Float64, item);
    return added != nullptr && Dictionary_SetItemFloat64(dict, added, value);
}

bool Dictionary_AddBoolean(Dictionary *dict, const char *key, bool value, DictionaryItem **item) {
    DictionaryItem *added = AddTyped(dict, key, DictionaryType_Boolean, item);
    return added != nullptr && Dictionary_SetItemBoolean(dict, added, value);
}

bool Dictionary_AddList(Dictionary *dict, const char *key, Dictionary **child, DictionaryItem **item) {
    if (child != nullptr)
        *child = nullptr;
    DictionaryItem *added = AddTyped(dict, key, DictionaryType_List, item);
    if (added != nullptr && child != nullptr)
        *child = ChildOfNew(dict, added);
    return added != nullptr;
}

bool Dictionary_AddDictionary(Dictionary *dict, const char *key, Dictionary **child, DictionaryItem **item) {
    if (child != nullptr)
        *child = nullptr;
    DictionaryItem *added = AddTyped(dict, key, DictionaryType_Dictionary, item);
    if (added != nullptr && child != nullptr)
        *child = ChildOfNew(dict, added);
    return added != nullptr;
}

Dictionary *Dictionary_AddChildDictionary(Dictionary *dict, const char *key, DictionaryItem **item) {
    Dictionary *child = nullptr;
    Dictionary_AddDictionary(dict, key, &child, item);
    return child;
}

bool Dictionary_GetTypeByKey(Dictionary *dict, const char *key, uint32_t *type) {
    DICTIONARY_CHECK(dict);
    Clear(type);
    DictionaryItem *item = Find(dict, key);
    if (item == nullptr)
        return false;
    *type = TypeOf(item);
    return true;
}

bool Dictionary_GetStringByKey(Dictionary *dict, const char *key, const char **text) {
    DICTIONARY_CHECK(dict);
    Clear(text);
    DictionaryItem *item = Find(dict, key);
    return item != nullptr && Dictionary_GetItemString(dict, item, text);
}

bool Dictionary_GetValueByKey(Dictionary *dict, const char *key, const char **text, size_t *length) {
    DICTIONARY_CHECK(dict);
    Clear(text);
    if (length != nullptr)
        *length = 0;
    DictionaryItem *item = Find(dict, key);
    return item != nullptr && Dictionary_GetItemValue(dict, item, text, length);
}

bool Dictionary_GetInt32ByKey(Dictionary *dict, const char *key, int32_t *value) {
    DICTIONARY_CHECK(dict);
    Clear(value);
    DictionaryItem *item = Find(dict, key);
    return item != nullptr && Dictionary_GetItemInt32(dict, item, value);
}

bool Dictionary_GetInt64ByKey(Dictionary *dict, const char *key, int64_t *value) {
    DICTIONARY_CHECK(dict);
    Clear(value);
    DictionaryItem *item = Find(dict, key);
    return item != nullptr && Dictionary_GetItemInt64(dict, item, value);
}

bool Dictionary_GetFloat64ByKey(Dictionary *dict, const char *key, double *value) {
    DICTIONARY_CHECK(dict);
    Clear(value);
    DictionaryItem *item = Find(dict, key);
    return item != nullptr && Dictionary_GetItemFloat64(dict, item, value);
}

bool Dictionary_GetBooleanByKey(Dictionary *dict, const char *key, bool *value) {
    DICTIONARY_CHECK(dict);
    Clear(value);
    DictionaryItem *item = Find(dict, key);
    return item != nullptr && Dictionary_GetItemBoolean(dict, item, value);
}

namespace {

bool ChildOfType(Dictionary *dict, DictionaryItem *item, uint32_t type, Dictionary **child) {
    if (item == nullptr || TypeOf(item) != type)
        return false;
    *child = Dictionary_ItemChild(dict, item);
    return true;
}

} // namespace

bool Dictionary_GetListByKey(Dictionary *dict, const char *key, Dictionary **child) {
    DICTIONARY_CHECK(dict);
    Clear(child);
    return ChildOfType(dict, Find(dict, key), DictionaryType_List, child);
}

bool Dictionary_GetDictionaryByKey(Dictionary *dict, const char *key, Dictionary **child) {
    DICTIONARY_CHECK(dict);
    Clear(child);
    return ChildOfType(dict, Find(dict, key), DictionaryType_Dictionary, child);
}

bool Dictionary_GetListByIndex(Dictionary *dict, int32_t index, Dictionary **child) {
    DICTIONARY_CHECK(dict);
    Clear(child);
    DictionaryItem *item = nullptr;
    Dictionary_GetItemByIndex(dict, index, nullptr, &item);
    return ChildOfType(dict, item, DictionaryType_List, child);
}

bool Dictionary_GetDictionaryByIndex(Dictionary *dict, int32_t index, Dictionary **child) {
    DICTIONARY_CHECK(dict);
    Clear(child);
    DictionaryItem *item = nullptr;
    Dictionary_GetItemByIndex(dict, index, nullptr, &item);
    return ChildOfType(dict, item, DictionaryType_Dictionary, child);
}

bool Dictionary_CopyStringByKey(Dictionary *dict, const char *key, char *buffer, size_t size) {
    DICTIONARY_CHECK(dict);
    if (size > 0)
        CHECK_POINTER(buffer);
    DictionaryItem *item = Find(dict, key);
    if (item == nullptr) {
        Str_CopyView(buffer, std::string_view(), size);
        return false;
    }
    return Dictionary_CopyItemString(dict, item, buffer, size);
}

std::optional<std::string> Dictionary_GetOptionalStringByKey(Dictionary *dict, const char *key) {
    const char *text = nullptr;
    if (!Dictionary_GetStringByKey(dict, key, &text))
        return std::nullopt;
    return std::string(text);
}

std::optional<bool> Dictionary_GetOptionalBooleanByKey(Dictionary *dict, const char *key) {
    bool value = false;
    if (!Dictionary_GetBooleanByKey(dict, key, &value))
        return std::nullopt;
    return value;
}

std::optional<std::string> Dictionary_GetOptionalItemKey(Dictionary *dict, DictionaryItem *item) {
    const char *key = nullptr;
    if (!Dictionary_GetItemKey(dict, item, &key))
        return std::nullopt;
    return std::string(key, Dictionary_ItemKeyLength(item));
}

std::optional<std::string> Dictionary_GetOptionalItemString(Dictionary *dict, DictionaryItem *item) {
    const char *text = nullptr;
    if (!Dictionary_GetItemString(dict, item, &text))
        return std::nullopt;
    return std::string(text, Dictionary_ItemValueLength(item));
}

std::optional<std::string> Dictionary_GetListStringByKey(Dictionary *dict, const char *key) {
    DICTIONARY_CHECK(dict);
    if (Find(dict, key) == nullptr)
        return std::nullopt;
    std::string joined;
    Dictionary_ForEachStringByKey(dict, key, [&joined](const std::string &text) {
        joined += text;
        return true;
    });
    return joined;
}

// ---- Callbacks and printing ---------------------------------------------------------------------------------------

namespace {

bool SetSlot(Dictionary *dict, Event event, void *user, void *function) {
    if (function == nullptr)
        return dict->Extras == nullptr || Callback_Clear(SlotOf(dict->Extras, event));
    dict->Pool->Listened = true;
    return Callback_Set(SlotOf(ExtrasOf(dict), event), false, user, function);
}

template <typename F> bool GetSlot(Dictionary *dict, Event event, void **user, F *function) {
    if (user != nullptr)
        *user = nullptr;
    if (function != nullptr)
        *function = nullptr;
    if (dict->Extras == nullptr)
        return false;
    return Callback_GetAs(SlotOf(dict->Extras, event), user, function);
}

} // namespace

bool Dictionary_SetRemoveCallback(Dictionary *dict, void *user, DictionaryRemoveCallback function) {
    DICTIONARY_CHECK(dict);
    return SetSlot(dict, Event::Remove, user, reinterpret_cast<void *>(function));
}

bool Dictionary_GetRemoveCallback(Dictionary *dict, void **user, DictionaryRemoveCallback *function) {
    DICTIONARY_CHECK(dict);
    return GetSlot(dict, Event::Remove, user, function);
}

bool Dictionary_SetAddCallback(Dictionary *dict, void *user, DictionaryAddCallback function) {
    DICTIONARY_CHECK(dict);
    return SetSlot(dict, Event::Add, user, reinterpret_cast<void *>(function));
}

bool Dictionary_GetAddCallback(Dictionary *dict, void **user, DictionaryAddCallback *function) {
    DICTIONARY_CHECK(dict);
    return GetSlot(dict, Event::Add, user, function);
}

bool Dictionary_SetChangeCallback(Dictionary *dict, void *user, DictionaryChangeCallback function) {
    DICTIONARY_CHECK(dict);
    return SetSlot(dict, Event::Change, user, reinterpret_cast<void *>(function));
}

bool Dictionary_GetChangeCallback(Dictionary *dict, void **user, DictionaryChangeCallback *function) {
    DICTIONARY_CHECK(dict);
    return GetSlot(dict, Event::Change, user, function);
}

bool Dictionary_SetPrintCallback(Dictionary *dict, void *user, DictionaryPrintCallback function) {
    DICTIONARY_CHECK(dict);
    if (user == nullptr && function == nullptr && dict->Extras == nullptr)
        return true;
    DictionaryExtras *extras = ExtrasOf(dict);
    extras->Log.Context = user;
    extras->Log.Print = function;
    return true;
}

bool Dictionary_GetPrintCallback(Dictionary *dict, void **user, DictionaryPrintCallback *function) {
    DICTIONARY_CHECK(dict);
    const DictionaryExtras *extras = dict->Extras;
    if (user != nullptr)
        *user = extras != nullptr ? extras->Log.Context : nullptr;
    if (function != nullptr)
        *function = extras != nullptr ? extras->Log.Print : nullptr;
    return extras != nullptr && extras->Log.Print != nullptr;
}

bool Dictionary_PrintV(Dictionary *dict, int32_t depth, const char *format, va_list args) {
    DICTIONARY_CHECK(dict);
    CHECK_POINTER(format);
    ClassLog &log = ExtrasOf(dict)->Log;
    if (log.Print == nullptr) {
        log.Context = dict;
        log.Print = DefaultPrinter;
    }
    if (log.Name == nullptr) {
        log.IdText = dict->InstanceId;
        log.Name = kLogName;
        log.Level = -1;
    }
    return ClassLog_Print(&log, depth, format, args);
}

bool Dictionary_Print(Dictionary *dict, const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool result = Dictionary_PrintV(dict, 0, format, args);
    va_end(args);
    return result;
}

bool Dictionary_PrintIndented(Dictionary *dict, int32_t depth, const char *format, ...) {
    va_list args;
    va_start(args, format);
    bool result = Dictionary_PrintV(dict, depth, format, args);
    va_end(args);
    return result;
}

// ---- Merging a whole tree -----------------------------------------------------------------------------------------
// A document parsed only to be merged would otherwise exist twice at the peak, once as parsed and once as copied.

namespace {

// Reads and writes the link word of a block on a free list, which stays poisoned around it.
void *FreeLink(void *block) {
    void *next;
    ASAN_UNPOISON_MEMORY_REGION(block, sizeof(void *));
    memcpy(&next, block, sizeof next);
    ASAN_POISON_MEMORY_REGION(block, sizeof(void *));
    return next;
}

void SetFreeLink(void *block, void *next) {
    ASAN_UNPOISON_MEMORY_REGION(block, sizeof(void *));
    memcpy(block, &next, sizeof next);
    ASAN_POISON_MEMORY_REGION(block, sizeof(void *));
}

// Puts the blocks of the list `from` in front of the list `to`.
void PrependFreeList(void **to, void *from) {
    if (from == nullptr)
        return;
    void *last = from;
    while (void *next = FreeLink(last))
        last = next;
    SetFreeLink(last, *to);
    *to = from;
}

// Hands every chunk, large block and free block of `from` to `to`, which gives them back with its own; `from` is
// left empty. The newest chunk of `to` stays the one it allocates from.
void PoolAdopt(DictionaryPool *to, DictionaryPool *from) {
    if (from->Chunks != nullptr) {
        if (to->Chunks == nullptr) {
            to->Chunks = from->Chunks;
            to->Next = from->Next;
            to->End = from->End;
        } else {
            KeepRest(from);
            void *oldest = from->Chunks;
            while (void *previous = ChunkBefore(oldest))
                oldest = previous;
            memcpy(oldest, to->Chunks, sizeof(void *));
            memcpy(to->Chunks, &from->Chunks, sizeof(void *));
        }
        to->ChunkSize = std::max(to->ChunkSize, from->ChunkSize);
        to->ChunkCount += from->ChunkCount;
        DropChunkTable(to);
        DropChunkTable(from);
    }
    if (auto *first = static_cast<LargeBlock *>(from->LargeBlocks)) {
        LargeBlock *last = first;
        while (last->Next != nullptr)
            last = last->Next;
        last->Next = static_cast<LargeBlock *>(to->LargeBlocks);
        if (last->Next != nullptr)
            last->Next->Prev = last;
        to->LargeBlocks = first;
    }
    for (size_t i = 0; i < kDictionaryPoolClasses; i++)
        PrependFreeList(&to->FreeBlocks[i], from->FreeBlocks[i]);
    PrependFreeList(&to->FreeExtras, from->FreeExtras);
    const bool listened = from->Listened;
    *from = DictionaryPool{};
    from->Listened = listened;
}

// Calls visit for each item of a container, made child or held items, in no particular order.
template <typename Visit> void VisitContained(const DictionaryItem *container, Visit visit) {
    if (Dictionary *child = Dictionary_ItemChildIfMade(container)) {
        for (DictionaryItem *item = child->First; item != nullptr; item = item->Next)
            visit(item);
        return;
    }
    for (DictionaryItem *item = HeldLast(container); item != nullptr; item = item->Prev)
        visit(item);
}

// Whether the items, copied one by one into an empty Dictionary of these modes, would each become an item of its own
// with the key it has: no key names a position ("[n]") or starts with an attribute prefix the copy would take off,
// and none repeats another under the case mode (the copy would merge the two). `keys` is scratch space.
template <typename ForEach>
bool KeysCopyAsTheyAre(ForEach forEach, uint8_t modes, std::vector<std::string_view> &keys) {
    const bool fold = (modes & kChildCaseSensitive) == 0;
    const bool attributes = (modes & kChildAttributeMode) != 0;
    bool plain = true;
    keys.clear();
    forEach([&](const DictionaryItem *item) {
        const char *key = Dictionary_ItemKey(item);
        if (key == nullptr)
            return;
        const std::string_view view = Dictionary_KeyView(key);
        if ((view.size() >= 2 && view.front() == '[' && view.back() == ']') ||
            (attributes && !view.empty() && (view[0] == '#' || view[0] == '.')))
            plain = false;
        keys.push_back(view);
    });
    if (!plain)
        return false;
    auto less = [fold](std::string_view a, std::string_view b) {
        if (!fold)
            return a < b;
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<unsigned char>(Str_LowerChar(x)) < static_cast<unsigned char>(Str_LowerChar(y));
        });
    };
    std::sort(keys.begin(), keys.end(), less);
    for (size_t i = 1; i < keys.size(); i++) {
        if (!less(keys[i - 1], keys[i]))
            return false;
    }
    return true;
}

// Whether everything below the item would be copied by a merge into an empty place as it stands: every container of
// the same modes, and keys that copy as they are at every level.
bool SubtreeCopiesAsItIs(const DictionaryItem *item, uint8_t modes, std::vector<std::string_view> &keys) {
    if (!Dictionary_IsContainerFlags(item->Flags))
        return true;
    const Dictionary *child = Dictionary_ItemChildIfMade(item);
    if (Dictionary_ItemChildModes(item) != modes || (child != nullptr && ChildModesOf(child) != modes))
        return false;
    if (!KeysCopyAsTheyAre([item](auto visit) { VisitContained(item, visit); }, modes, keys))
        return false;
    bool copies = true;
    VisitContained(item,
                   [&](const DictionaryItem *inner) { copies = copies && SubtreeCopiesAsItIs(inner, modes, keys); });
    return copies;
}

// Points the children made below the item at the pool they now live in.
void RepointPools(const DictionaryItem *item, DictionaryPool *pool) {
    if (!Dictionary_IsContainerFlags(item->Flags))
        return;
    if (Dictionary *child = Dictionary_ItemChildIfMade(item))
        child->Pool = pool;
    VisitContained(item, [pool](const DictionaryItem *inner) { RepointPools(inner, pool); });
}

// Whether Dictionary_MergeTree may move the source's items instead of copying them: the caller's reference is the
// only one, no callback listens in either tree, the target is in another tree and lacks every source key, and each
// item would come out of a copy as it stands.
bool CanTakeItems(Dictionary *target, Dictionary *source, Dictionary *tree, uint32_t flags) {
    if (tree->RefCount != 1 || target->Pool == tree->Pool || target->Pool->Listened || tree->Pool->Listened)
        return false;
    const uint8_t modes = ChildModesOf(target);
    if (ChildModesOf(source) != modes)
        return false;
    std::vector<std::string_view> keys;
    auto forEach = [source](auto visit) {
        for (DictionaryItem *item = source->First; item != nullptr; item = item->Next)
            visit(item);
    };
    if (!KeysCopyAsTheyAre(forEach, modes, keys))
        return false;
    for (DictionaryItem *item = source->First; item != nullptr; item = item->Next) {
        const char *key = Dictionary_ItemKey(item);
        DictionaryItem *existing = nullptr;
        if ((key != nullptr && Dictionary_FindItemByKey(target, key, nullptr, &existing)) ||
            ((flags & DictionaryMerge_SkipAttributes) != 0 && (item->Flags & kItemAttributeBit) != 0) ||
            !SubtreeCopiesAsItIs(item, modes, keys))
            return false;
    }
    return true;
}

} // namespace

bool Dictionary_MergeTree(Dictionary *target, Dictionary *source, Dictionary **root, uint32_t flags) {
    DICTIONARY_CHECK(target);
    DICTIONARY_CHECK(source);
    CHECK_POINTER(root);
    DICTIONARY_CHECK(*root);
    Dictionary *tree = *root;
    CHECK_ASSERT(tree->OwnsPool && source->Pool == tree->Pool, "The source is not of the root's tree");
    if (!CanTakeItems(target, source, tree, flags)) {
        Dictionary_Merge(target, source, flags);
        Dictionary_Release(root);
        return true;
    }
    // The target's pool takes over every block of the tree: the moved items stay where they are, and what remains
    // of the tree goes back to the target's pool below.
    DictionaryPool *pool = target->Pool;
    PoolAdopt(pool, tree->Pool);
    DictionaryItem *after = (flags & DictionaryMerge_InsertAfterLast) != 0 ? nullptr : target->Last;
    for (DictionaryItem *item = source->First; item != nullptr;) {
        DictionaryItem *next = item->Next;
        RepointPools(item, pool);
        Link(target, item, after);
        if (Dictionary *child = Dictionary_ItemChildIfMade(item))
            child->Parent = target;
        after = item;
        item = next;
    }
    source->First = source->Last = nullptr;
    source->Count = 0;
    for (Dictionary *emptied : {source, tree}) {
        if (DictionaryIndex *index = Dictionary_ExistingIndex(emptied)) {
            FreeIndex(pool, index);
            emptied->Extras->Index = nullptr;
        }
    }
    for (DictionaryItem *item = tree->First; item != nullptr;) {
        DictionaryItem *next = item->Next;
        RepointPools(item, pool);
        FreeItem(pool, item);
        item = next;
    }
    tree->First = tree->Last = nullptr;
    tree->Count = 0;
    Dictionary_Release(root);
    return true;
}
