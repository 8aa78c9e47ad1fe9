// Private layout of the Dictionary module, shared by its source files: the object, the item node, the block pool a
// tree allocates from, and the key and position index that large dictionaries grow so that look-ups stay fast.
#pragma once

#include "core/callback.h"
#include "core/check.h"
#include "core/core-class.h"
#include "core/dictionary.h"
#include "core/str.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

constexpr uint8_t kItemTypeMask = 0x07;
constexpr uint8_t kItemAttributeBit = 0x40;
constexpr uint8_t kItemBooleanBit = 0x80;
// The item's slots live in a block of their own (see DictionaryItem).
constexpr uint8_t kItemSlotsApart = 0x08;
// The item is held for a container whose child has not been made yet (see DictionaryItem): no Dictionary has it.
constexpr uint8_t kItemHeld = 0x10;

// Item paths and callback paths are built in buffers of this size.
constexpr size_t kDictionaryPathSize = 4096;
// A path component holds at most this many bytes plus its terminator.
constexpr size_t kDictionaryComponentSize = 128;

// Blocks up to this size come from the tree's pool, in classes of 8 bytes; larger texts go to the core allocator.
constexpr size_t kDictionaryPoolGrain = 8;
constexpr size_t kDictionaryPoolLargest = 256;
constexpr size_t kDictionaryPoolClasses = kDictionaryPoolLargest / kDictionaryPoolGrain;

// Item.Texts bits: whether the item has a key and a value, and whether each lives in a block of its own (its slot then
// holds that block's address) rather than in the slot itself.
constexpr uint8_t kItemHasKey = 0x1;
constexpr uint8_t kItemKeyApart = 0x2;
constexpr uint8_t kItemHasValue = 0x4;
constexpr uint8_t kItemValueApart = 0x8;
// A container whose child has not been made yet but which has items already: its value slot holds the last of them
// (see DictionaryItem).
constexpr uint8_t kItemHeldItems = 0x10;

// The modes of the Dictionary a container item had when it became one, which its child takes when it is made; kept
// in the top bits of Item.Texts.
constexpr uint8_t kChildCaseSensitive = 0x1;
constexpr uint8_t kChildAttributeMode = 0x2;
constexpr uint8_t kChildAllowDuplicates = 0x4;
constexpr unsigned kItemChildModesShift = 5;

// The check word of a live item: the low half of the public tag. It is odd, so the free-list address the pool writes
// over a released item never passes for it.
constexpr uint16_t kItemTag = static_cast<uint16_t>(kDictionaryItemTag);
static_assert((kItemTag & 1) != 0);

// An item is one block: this header, then the key slot and the value slot. A text lives in its slot when it fits
// (always terminated); a longer one gets a block of its own, its length in the four bytes before the text.
//
// A List or Dictionary item keeps its child's address in the value slot instead of a text; the child is made on
// first use, so an empty container of a parsed document costs no Dictionary. A text set on a container goes into a
// box, the child's address followed by the text as a block of its own has it, and the slot then holds the box.
//
// A reader building a tree adds items to a container before anyone asks for its child (Dictionary_AddTypedValueToItem):
// they are linked to one another as usual, marked held (kItemHeld), and the container's slot holds the last of them.
// Making the child then takes them over. Most containers of a parsed document are never asked for, so their Dictionary,
// which is bigger than the few items of a typical container, is never made.
//
// A parsed document is mostly items, so the header is kept to 24 bytes and an item has only the slots it needs. The
// item does not know its Dictionary: the order labels of an indexed Dictionary live in its index (DictionaryIndex),
// a made child knows its parent itself, and whether an item is in a given Dictionary is answered from the list's
// ends, a walk of a small list or the index's table of addresses (Dictionary_Holds). The slots: none for the key of a
// keyless item (a list element) and none for the value of a keyed Null or Boolean, which keep no text. Together the
// slots always hold at least a block address. When such an item later takes a key or a type with a text, both slots
// move to a block of their own (kItemSlotsApart): the item's own slot bytes then hold that block's address, and the
// block begins with the count of those bytes (kSlotsApartHeader) so that the item can be given back whole.
struct DictionaryItem {
    uint16_t Tag;
    uint8_t Flags;
    uint8_t Texts;
    uint8_t Slots;       // the key slot's grains in the low four bits, the value slot's in the high four
    uint8_t KeyLength;   // of a key in its slot
    uint8_t ValueLength; // of a value in its slot
    uint8_t KeyTag;      // Dictionary_KeyTag of the key; 0 without one
    // The neighbours in document order.
    DictionaryItem *Prev;
    DictionaryItem *Next;
};

static_assert(offsetof(DictionaryItem, Tag) == 0 && sizeof(DictionaryItem) == 24);

// The length before the text of a block of its own, and the child's address before that in a container's box.
constexpr size_t kApartHeader = sizeof(uint32_t);
constexpr size_t kBoxHeader = sizeof(Dictionary *) + kApartHeader;

inline bool Dictionary_IsContainerFlags(uint8_t flags) {
    const uint8_t type = flags & kItemTypeMask;
    return type == DictionaryType_List || type == DictionaryType_Dictionary;
}

constexpr size_t kSlotsApartHeader = 8;

// The address a slot holds.
inline char *Dictionary_SlotAddress(const char *slot) {
    char *address;
    memcpy(&address, slot, sizeof address);
    return address;
}

// The slot at the given offset from the key slot's start.
inline char *Dictionary_ItemSlot(const DictionaryItem *item, size_t offset) {
    char *slots = reinterpret_cast<char *>(const_cast<DictionaryItem *>(item) + 1);
    if ((item->Flags & kItemSlotsApart) != 0)
        slots = Dictionary_SlotAddress(slots) + kSlotsApartHeader;
    return slots + offset;
}

// Slot sizes in bytes, up to 15 grains each.
inline size_t Dictionary_KeySlotSize(const DictionaryItem *item) {
    return size_t(item->Slots & 0x0F) * kDictionaryPoolGrain;
}

inline size_t Dictionary_ValueSlotSize(const DictionaryItem *item) {
    return size_t(item->Slots >> 4) * kDictionaryPoolGrain;
}

inline char *Dictionary_ValueSlot(const DictionaryItem *item) {
    return Dictionary_ItemSlot(item, Dictionary_KeySlotSize(item));
}

inline uint8_t Dictionary_ItemChildModes(const DictionaryItem *item) {
    return static_cast<uint8_t>(item->Texts >> kItemChildModesShift);
}

// The length of a text that lives in a block of its own.
inline size_t Dictionary_ApartLength(const char *text) {
    uint32_t length;
    memcpy(&length, text - kApartHeader, sizeof length);
    return length;
}

// The key text; null for a keyless item.
inline char *Dictionary_ItemKey(const DictionaryItem *item) {
    if ((item->Texts & kItemHasKey) == 0)
        return nullptr;
    char *slot = Dictionary_ItemSlot(item, 0);
    return (item->Texts & kItemKeyApart) != 0 ? Dictionary_SlotAddress(slot) + kApartHeader : slot;
}

// A byte summing up a key as look-ups see it (up to its first NUL, ASCII case folded), kept in the item so that a scan
// passes over most items without reading their keys. Keys that differ mostly differ near the end or in length.
inline uint8_t Dictionary_KeyTag(const char *key, size_t length) {
    if (length == 0)
        return 0;
    const unsigned last = static_cast<unsigned char>(Str_LowerChar(key[length - 1]));
    const unsigned before = length > 1 ? static_cast<unsigned char>(Str_LowerChar(key[length - 2])) : 0;
    return static_cast<uint8_t>(last ^ (before << 3) ^ (length * 0x25));
}

// The key's length in bytes; 0 for a keyless item.
inline size_t Dictionary_ItemKeyLength(const DictionaryItem *item) {
    if ((item->Texts & kItemKeyApart) != 0)
        return Dictionary_ApartLength(Dictionary_ItemKey(item));
    return item->KeyLength;
}

// The value text; null when there is none.
inline char *Dictionary_ItemValue(const DictionaryItem *item) {
    if ((item->Texts & kItemHasValue) == 0)
        return nullptr;
    char *slot = Dictionary_ValueSlot(item);
    if ((item->Texts & kItemValueApart) == 0)
        return slot;
    return Dictionary_SlotAddress(slot) + (Dictionary_IsContainerFlags(item->Flags) ? kBoxHeader : kApartHeader);
}

// The value's length in bytes; 0 when there is none.
inline size_t Dictionary_ItemValueLength(const DictionaryItem *item) {
    if ((item->Texts & kItemValueApart) != 0)
        return Dictionary_ApartLength(Dictionary_ItemValue(item));
    return item->ValueLength;
}

// A container's child when it has been made; null for any other item.
inline Dictionary *Dictionary_ItemChildIfMade(const DictionaryItem *item) {
    if (!Dictionary_IsContainerFlags(item->Flags) || (item->Texts & kItemHeldItems) != 0)
        return nullptr;
    char *address = Dictionary_SlotAddress(Dictionary_ValueSlot(item));
    if ((item->Texts & kItemValueApart) != 0)
        address = Dictionary_SlotAddress(address);
    return reinterpret_cast<Dictionary *>(address);
}

// A container's child, made now when it has none yet (taking over the items held for it); null for any other item.
// dict is the Dictionary the item is in, or another one of its tree (the item's is then looked for).
Dictionary *Dictionary_ItemChild(Dictionary *dict, DictionaryItem *item);
// Whether the item is in the Dictionary: at once at the list's ends, from the index's table of addresses when the
// Dictionary has an index, else by a walk from the item to the nearer end of its list.
bool Dictionary_Holds(Dictionary *dict, const DictionaryItem *item);
struct DictionaryPool;
// Whether the item's memory is the pool's: an item of another tree is not, and its texts must not go to this pool,
// which is freed with this tree.
bool Dictionary_PoolHolds(DictionaryPool *pool, const DictionaryItem *item);
// Whether the item is of dict's tree; false with an error line naming the operation for one of another tree.
bool Dictionary_IsOfTree(Dictionary *dict, const DictionaryItem *item, const char *operation);
// The Dictionary of dict's tree that the item is in: dict itself, else looked for along the tree; null for an item
// held for a container and for an item of no Dictionary of the tree.
Dictionary *Dictionary_OwnerOf(Dictionary *dict, const DictionaryItem *item);

struct DictionaryIndex;

// The allocator of one tree: a root and every child below it take their items, key and value texts and child
// objects from it, and it goes back to the core allocator in whole chunks when the root is destroyed (or cleared).
// A tree is used by one thread at a time, so the pool takes no lock.
struct DictionaryPool {
    void *FreeBlocks[kDictionaryPoolClasses]; // freed blocks by class, linked through their first word
    void *FreeExtras;                         // freed extras blocks, which need a stricter alignment
    uint8_t *Next;                            // the unused rest of the newest chunk
    uint8_t *End;
    void *Chunks;      // the newest chunk; each begins with the address of the one before
    size_t ChunkSize;  // the size of the next chunk
    void *LargeBlocks; // blocks above the largest class, linked so that the pool can give them back together
    uint32_t ChunkCount;
    // The start of every chunk in address order, so that an item can be told to be of this pool's tree: made when
    // first asked for with more chunks than a walk of them takes well, and dropped when chunks come or go.
    uint8_t **ChunkStarts;
    // The Dictionary of the tree that an item named through another one was last found in: a caller going through
    // the items of one Dictionary by way of the root finds each at once, not by a walk of the tree. Cleared when that
    // Dictionary goes.
    Dictionary *LastOwner;
    // Some Dictionary of the tree has had a callback set, or the tree was hung below another one. Until then no
    // change needs telling, which spares every change the walk up the tree.
    bool Listened;
};

// What few dictionaries use: the log context (with the print callback), the three callback slots, the index of a
// large Dictionary and a parent set from outside. A root has them from the start; a child gets them on first use,
// which keeps the many children of a parsed document small.
struct DictionaryExtras {
    ClassLog Log;
    Callback RemoveCallback;
    Callback AddCallback;
    Callback ChangeCallback;
    DictionaryIndex *Index; // null until a look-up needs it with kDictionaryIndexThreshold items or more
    // A parent given with Dictionary_SetParent (or kept when the parent item was changed); without one, a child's
    // parent is the Dictionary its parent item is in (Dictionary.Parent) and a root has none.
    Dictionary *Parent;
    bool ParentPinned;
};

struct Dictionary {
    // The class header without its log context: the operations table must sit at byte offset 56.
    char InstanceId[CLASS_INSTANCE_ID_SIZE];
    uint32_t ClassId;
    alignas(4) int32_t RefCount;
    ClassDeleteFunction Delete;
    const DictionaryApiTable *Api;
    DictionaryItem *ParentItem;
    // The Dictionary the parent item is in: set when the child is made and whenever that item is linked.
    Dictionary *Parent;
    DictionaryItem *First;
    DictionaryItem *Last;
    DictionaryPool *Pool;     // the tree's pool, which lives with the root
    DictionaryExtras *Extras; // null until a child needs them
    uint32_t Count;
    bool CaseSensitive;
    bool AttributeMode;
    bool AllowDuplicates;
    bool OwnsPool; // a root, whose allocation holds the tree's pool
};

static_assert(sizeof(Dictionary) == 120);

// The Dictionary's index, if it has one.
inline DictionaryIndex *Dictionary_ExistingIndex(const Dictionary *dict) {
    return dict->Extras != nullptr ? dict->Extras->Index : nullptr;
}

// The Dictionary above this one, or null.
inline Dictionary *Dictionary_ParentOf(const Dictionary *dict) {
    if (dict->Extras != nullptr && dict->Extras->ParentPinned)
        return dict->Extras->Parent;
    if (dict->OwnsPool || dict->ParentItem == nullptr)
        return nullptr;
    return dict->Parent;
}

// Index of a large Dictionary, all of it in the tree's pool: an open-addressing table with one entry per distinct key,
// and the items by position, laid out when first asked for. An entry holds the top 16 bits of its key's hash above an
// address (user-space addresses leave those bits clear): the item with the key, or, with bit 0 set, the
// DictionaryKeyGroup of the items sharing it. 0 marks an empty entry.
//
// It also keeps each item's order label, a number that grows along the list, so that document order is known without
// a walk; a second open-addressing table maps each item's address to its label.
struct DictionaryOrderEntry {
    const DictionaryItem *Item; // null marks an empty entry
    uint32_t Order;
};

struct DictionaryIndex {
    uint64_t *Slots;
    uint32_t Capacity; // a power of two
    uint32_t Used;
    bool Fold; // keys compare without ASCII case
    bool PositionsValid;
    DictionaryItem **Positions;
    uint32_t PositionCount;
    uint32_t PositionCapacity;
    DictionaryOrderEntry *Orders;
    uint32_t OrderCapacity; // a power of two
    uint32_t OrderUsed;
};

// The items of one Dictionary that share a key (two or more), in no particular order.
struct DictionaryKeyGroup {
    DictionaryItem **Items;
    uint32_t Count;
    uint32_t Capacity;
};

constexpr uint64_t kDictionaryIndexThreshold = 24;

#define DICTIONARY_CHECK(dict)                                                                                         \
    do {                                                                                                               \
        CHECK_POINTER(dict);                                                                                           \
        CHECK_TAG(dict, kDictionaryClassId, (dict)->ClassId);                                                          \
    } while (0)

#define DICTIONARY_CHECK_ITEM(item)                                                                                    \
    do {                                                                                                               \
        CHECK_POINTER(item);                                                                                           \
        CHECK_TAG(item, kItemTag, (item)->Tag);                                                                        \
    } while (0)

// Key equality under the Dictionary's case mode.
inline bool Dictionary_KeysEqual(const Dictionary *dict, const char *a, const char *b) {
    return dict->CaseSensitive ? Str_Equal(a, b) : Str_EqualNoCase(a, b);
}

// The key text as the compare functions see it: up to its first NUL.
inline std::string_view Dictionary_KeyView(const char *key) {
    return std::string_view(key);
}

// Lower-cases the ASCII letters of eight bytes at once; other bytes stay as they are.
inline uint64_t Dictionary_LowerWord(uint64_t word) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    const uint64_t low7 = word & (0x7F * kOnes);
    const uint64_t fromA = low7 + (0x80 - 'A') * kOnes;
    const uint64_t pastZ = low7 + (0x80 - 'Z' - 1) * kOnes;
    const uint64_t upper = fromA & ~pastZ & ~word & (0x80 * kOnes);
    return word | (upper >> 2);
}

// The keyed item's key equals the text of the given length (which holds no NUL), with or without ASCII case; the key
// is read up to its first NUL, as everywhere else. Kept in line in every look-up: a call costs about as much as a
// short key's comparison.
[[gnu::always_inline]] inline bool Dictionary_KeyMatches(const DictionaryItem *item, const char *key, size_t length,
                                                         bool fold) {
    const char *itemKey = Dictionary_ItemKey(item);
    const size_t itemLength = (item->Texts & kItemKeyApart) != 0 ? Dictionary_ApartLength(itemKey) : item->KeyLength;
    if (itemLength < length || itemKey[length] != '\0')
        return false;
    // Keys that differ tend to differ at the end ("chunk-17", "chunk-18"), so the last byte is tried first.
    if (length > 0 && Str_LowerChar(itemKey[length - 1]) != Str_LowerChar(key[length - 1]))
        return false;
    // Eight bytes at a time, in line: keys are short, and a call to memcmp costs more than comparing one.
    size_t at = 0;
    for (; at + 8 <= length; at += 8) {
        uint64_t a, b;
        memcpy(&a, itemKey + at, 8);
        memcpy(&b, key + at, 8);
        if (fold ? Dictionary_LowerWord(a) != Dictionary_LowerWord(b) : a != b)
            return false;
    }
    if (at == length)
        return true;
    if (length >= 8) {
        // The rest as the last eight bytes, which overlap bytes already found equal.
        uint64_t a, b;
        memcpy(&a, itemKey + length - 8, 8);
        memcpy(&b, key + length - 8, 8);
        return fold ? Dictionary_LowerWord(a) == Dictionary_LowerWord(b) : a == b;
    }
    for (; at < length; at++) {
        if (fold ? Str_LowerChar(itemKey[at]) != Str_LowerChar(key[at]) : itemKey[at] != key[at])
            return false;
    }
    return true;
}

// The item has a key, and it equals the text under the Dictionary's case mode.
inline bool Dictionary_ItemKeyIs(const Dictionary *dict, const DictionaryItem *item, const char *key, size_t length) {
    return (item->Texts & kItemHasKey) != 0 && Dictionary_KeyMatches(item, key, length, !dict->CaseSensitive);
}

// Skips one leading '#' or '.' of a searched key or path in attribute mode.
inline const char *Dictionary_SkipAttributePrefix(const Dictionary *dict, const char *text) {
    if (dict->AttributeMode && (text[0] == '#' || text[0] == '.'))
        return text + 1;
    return text;
}

// The first item from `start` whose key equals `key` (of the given length) under the Dictionary's case mode (no prefix
// or index rules).
DictionaryItem *Dictionary_FindKeyedItem(Dictionary *dict, const char *key, size_t length, DictionaryItem *start);
// Calls visit for each item with the key, in document order, until it returns true; the item it stopped at.
template <typename Visit> DictionaryItem *Dictionary_FindKeyedItemIf(Dictionary *dict, const char *key, Visit visit);
// The Dictionary's index, made now when it holds kDictionaryIndexThreshold items or more; null below that.
DictionaryIndex *Dictionary_IndexOf(Dictionary *dict);
// The order label of an item of a Dictionary that has an index.
uint32_t Dictionary_OrderOf(const DictionaryIndex *index, const DictionaryItem *item);
// The position of a linked item (from the index when there is one).
size_t Dictionary_PositionOf(Dictionary *dict, DictionaryItem *item);
// The item at a position, or null.
DictionaryItem *Dictionary_ItemAt(Dictionary *dict, size_t position);
// Appends the items whose key equals the text (under the case mode), in document order. Only while the Dictionary
// has an index.
void Dictionary_CollectKeyed(Dictionary *dict, std::string_view key, std::vector<DictionaryItem *> *out);
// Integer and float conversions of a value text.
bool Dictionary_ParseInteger(const char *text, size_t length, int64_t minimum, int64_t maximum, int64_t *value);
double Dictionary_ParseDouble(const char *text, size_t length);

template <typename Visit> DictionaryItem *Dictionary_FindKeyedItemIf(Dictionary *dict, const char *key, Visit visit) {
    if (Dictionary_IndexOf(dict) == nullptr) {
        const size_t length = strlen(key);
        for (DictionaryItem *item = dict->First; item != nullptr; item = item->Next) {
            if (Dictionary_ItemKeyIs(dict, item, key, length) && visit(item))
                return item;
        }
        return nullptr;
    }
    std::vector<DictionaryItem *> found;
    Dictionary_CollectKeyed(dict, Dictionary_KeyView(key), &found);
    for (DictionaryItem *item : found) {
        if (visit(item))
            return item;
    }
    return nullptr;
}
