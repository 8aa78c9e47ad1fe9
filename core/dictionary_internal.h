// Private layout of the Dictionary module, shared by its source files: the object, the item node and the key and
// position index that large dictionaries grow so that look-ups stay fast.
#pragma once

#include "core/callback.h"
#include "core/core-class.h"
#include "core/core.h"
#include "core/dictionary.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

constexpr uint8_t kItemTypeMask = 0x07;
constexpr uint8_t kItemAttributeBit = 0x40;
constexpr uint8_t kItemBooleanBit = 0x80;

// Item paths and callback paths are built in buffers of this size.
constexpr size_t kDictionaryPathSize = 4096;
// A path component holds at most this many bytes plus its terminator.
constexpr size_t kDictionaryComponentSize = 128;

typedef bool (*DictionaryKeyEqual)(const char *a, const char *b);

struct DictionaryItem {
    uint32_t Tag;
    uint8_t Flags;
    char *Key;   // null for a keyless item; always terminated
    char *Value; // null when there is no value; always terminated
    size_t KeyLength;
    size_t ValueLength;
    Dictionary *Child;
    // The list node: the owning Dictionary while linked, and the neighbours in document order.
    Dictionary *Owner;
    DictionaryItem *Prev;
    DictionaryItem *Next;
    // Kept only while the owner has an index: a label that grows along the list, and the cached position.
    uint64_t Order;
    size_t Position;
};

struct DictionaryIndex;

struct Dictionary {
    // The class header without its log context: the operations table must sit at byte offset 56.
    char InstanceId[CLASS_INSTANCE_ID_SIZE];
    uint32_t ClassId;
    alignas(4) int32_t RefCount;
    ClassDeleteFunction Delete;
    const DictionaryApiTable *Api;
    ClassLog Log;
    Dictionary *Parent;
    DictionaryItem *ParentItem;
    DictionaryItem *First;
    DictionaryItem *Last;
    uint64_t Count;
    DictionaryKeyEqual KeyEqual;
    bool AttributeMode;
    bool AllowDuplicates;
    Callback RemoveCallback;
    Callback AddCallback;
    Callback ChangeCallback;
    DictionaryIndex *Index; // null until the Dictionary grows past kDictionaryIndexThreshold items
};

// Index of a large Dictionary: keys (under its case mode) to the items holding them, and positions.
struct DictionaryIndex {
    struct Hash {
        using is_transparent = void;
        bool fold;
        size_t operator()(std::string_view key) const;
    };
    struct Equal {
        using is_transparent = void;
        bool fold;
        bool operator()(std::string_view a, std::string_view b) const;
    };
    // Items with one key; usually just `first`.
    struct Bucket {
        DictionaryItem *first = nullptr;
        std::vector<DictionaryItem *> more;
    };

    explicit DictionaryIndex(bool fold) : keys(16, Hash{fold}, Equal{fold}) {}

    std::unordered_map<std::string, Bucket, Hash, Equal> keys;
    std::vector<DictionaryItem *> positions;
    bool positionsValid = false;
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
        CHECK_TAG(item, kDictionaryItemTag, (item)->Tag);                                                              \
    } while (0)

// The key text as the compare functions see it: up to its first NUL.
inline std::string_view Dictionary_KeyView(const char *key) {
    return std::string_view(key);
}

// Skips one leading '#' or '.' of a searched key or path in attribute mode.
inline const char *Dictionary_SkipAttributePrefix(const Dictionary *dict, const char *text) {
    if (dict->AttributeMode && (text[0] == '#' || text[0] == '.'))
        return text + 1;
    return text;
}

// The first item from `start` whose key equals `key` under the Dictionary's case mode (no prefix or index rules).
DictionaryItem *Dictionary_FindKeyedItem(Dictionary *dict, const char *key, DictionaryItem *start);
// Calls visit for each item with the key, in document order, until it returns true; the item it stopped at.
template <typename Visit> DictionaryItem *Dictionary_FindKeyedItemIf(Dictionary *dict, const char *key, Visit visit);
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
    if (dict->Index == nullptr) {
        for (DictionaryItem *item = dict->First; item != nullptr; item = item->Next) {
            if (item->Key != nullptr && dict->KeyEqual(key, item->Key) && visit(item))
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
