// Whole-Dictionary operations: iteration with visitors, search by value, pruning, merge and sync, unwrapping parsed
// documents, the key=value text forms, the dump, secret masking, and the operations table handed to plug-in libraries.
#include "core/dictionary.h"

#include "core/dictionary_internal.h"
#include "core/log.h"
#include "core/output.h"
#include "core/str.h"

#include <cstddef>
#include <cstring>
#include <unordered_set>

namespace {

// Flags also carries other bits, such as the attribute bit, so the type has to be masked out
// before it is compared; comparing Flags directly would miss a String item that is marked as an
// attribute.
uint32_t TypeOf(const DictionaryItem *item) {
    return item->Flags & kItemTypeMask;
}

bool IsContainer(const DictionaryItem *item) {
    return TypeOf(item) == DictionaryType_List || TypeOf(item) == DictionaryType_Dictionary;
}

// The items a keyed iteration visits: those of the key's child when it holds a List or Dictionary, else the key's
// own item when it has a value. Calls visit(dict, item) until it returns false; the number of true answers.
template <typename Visit> int32_t VisitKeyed(Dictionary *dict, const char *key, Visit visit) {
    int32_t count = 0;
    auto walk = [&](Dictionary *owner) {
        for (DictionaryItem *item = owner->First; item != nullptr;) {
            // The next item is read before the visitor runs, so a visitor may remove the item it
            // is given. It must not remove the following one, since the walk already holds a
            // pointer to it.
            DictionaryItem *next = item->Next;
            int answer = visit(owner, item);
            // The item whose visitor answered false ends the walk and is not counted: with three
            // items and a stop at the third, the result is 2.
            if (answer < 0)
                break;
            count += answer;
            item = next;
        }
    };
    if (key == nullptr) {
        walk(dict);
        return count;
    }
    DictionaryItem *item = nullptr;
    if (!Dictionary_FindItemByKey(dict, key, nullptr, &item))
        return 0;
    // A container item without a child falls through to the value path below and is treated like a
    // scalar.
    if (Dictionary *child = IsContainer(item) ? Dictionary_ItemChild(dict, item) : nullptr) {
        walk(child);
        return count;
    }
    const char *text = nullptr;
    size_t length = 0;
    if (!Dictionary_GetItemValue(dict, item, &text, &length))
        return 0;
    int answer = visit(dict, item);
    // A stop answer of -1 from a single item becomes 0, so callers get a count and no negative
    // number.
    return answer > 0 ? answer : 0;
}

// Visitor answers for VisitKeyed: -1 stops the walk, 0 skips an item, 1 counts it.
int Answer(bool visitedTrue) {
    return visitedTrue ? 1 : -1;
}

} // namespace

// ---- Iteration ----------------------------------------------------------------------------------------------------

int32_t Dictionary_ForEachKey(Dictionary *dict, void *user, DictionaryKeyVisitor visitor) {
    DICTIONARY_CHECK(dict);
    CHECK_POINTER(visitor);
    return VisitKeyed(dict, nullptr, [&](Dictionary *, DictionaryItem *item) {
        const char *key = Dictionary_ItemKey(item);
        // A keyless item is passed over without stopping the walk and does not add to the count.
        if (key == nullptr)
            return 0;
        return Answer(visitor(user, key));
    });
}

// Items without a key, and items whose value cannot be read, are skipped rather than ending the
// walk. The result counts the visitor's true answers, so it can be smaller than the number of
// items.
int32_t Dictionary_ForEachKeyValue(Dictionary *dict, void *user, DictionaryKeyValueVisitor visitor) {
    DICTIONARY_CHECK(dict);
    CHECK_POINTER(visitor);
    return VisitKeyed(dict, nullptr, [&](Dictionary *owner, DictionaryItem *item) {
        const char *key = Dictionary_ItemKey(item);
        const char *value = nullptr;
        size_t length = 0;
        if (key == nullptr || !Dictionary_GetItemValue(owner, item, &value, &length))
            return 0;
        return Answer(visitor(user, key, value, static_cast<uint32_t>(length)));
    });
}

// Only String items with a key reach the visitor; numbers, flags and containers are skipped. A
// String item without value text is shown as an empty string, so the visitor gets no null. No
// length is passed, so text with a zero byte inside appears to end there.
int32_t Dictionary_ForEachKeyString(Dictionary *dict, void *user, DictionaryKeyStringVisitor visitor) {
    DICTIONARY_CHECK(dict);
    CHECK_POINTER(visitor);
    return VisitKeyed(dict, nullptr, [&](Dictionary *, DictionaryItem *item) {
        const char *key = Dictionary_ItemKey(item);
        if (key == nullptr || TypeOf(item) != DictionaryType_String)
            return 0;
        const char *value = Dictionary_ItemValue(item);
        return Answer(visitor(user, key, value != nullptr ? value : ""));
    });
}

// Unlike the other walks, this one filters nothing: keyless items and containers are handed over
// too, with the Dictionary that holds them. For a key that names a container, that owner is the
// child and not the Dictionary passed in.
int32_t Dictionary_ForEachItem(Dictionary *dict, const char *key, void *user, DictionaryItemVisitor visitor) {
    DICTIONARY_CHECK(dict);
    CHECK_POINTER(visitor);
    return VisitKeyed(dict, key,
                      [&](Dictionary *owner, DictionaryItem *item) { return Answer(visitor(user, owner, item)); });
}

int32_t Dictionary_ForEachValue(Dictionary *dict, const char *key, const DictionaryValueVisitor &visitor) {
    DICTIONARY_CHECK(dict);
    CHECK_ASSERT(static_cast<bool>(visitor), "Empty value visitor");
    return VisitKeyed(dict, key, [&](Dictionary *owner, DictionaryItem *item) {
        const char *value = nullptr;
        size_t length = 0;
        if (!Dictionary_GetItemValue(owner, item, &value, &length))
            return 0;
        return Answer(visitor(std::string_view(value, length)));
    });
}

// With a key, this differs from the walks that go through VisitKeyed alone: only a List is opened,
// while a Dictionary item is itself tried as a number. Values that do not read as an int32 are
// skipped and not counted.
int32_t Dictionary_ForEachInt32(Dictionary *dict, const char *key, void *user, DictionaryInt32Visitor visitor) {
    DICTIONARY_CHECK(dict);
    CHECK_POINTER(visitor);
    auto visitOne = [&](Dictionary *owner, DictionaryItem *item) {
        int32_t value = 0;
        if (!Dictionary_GetItemInt32(owner, item, &value))
            return 0;
        return Answer(visitor(user, value));
    };
    if (key == nullptr)
        return VisitKeyed(dict, nullptr, visitOne);
    DictionaryItem *item = nullptr;
    if (!Dictionary_FindItemByKey(dict, key, nullptr, &item))
        return 0;
    if (TypeOf(item) == DictionaryType_List)
        return VisitKeyed(Dictionary_ItemChild(dict, item), nullptr, visitOne);
    // visitOne may answer -1 when the visitor declines the value, which must count as 0 here.
    return visitOne(dict, item) > 0 ? 1 : 0;
}

// The visitor gets its own string built from the stored length, so zero bytes inside a value
// survive and the text stays valid if the visitor changes the item. Non-String items are skipped
// without stopping the walk.
int32_t Dictionary_ForEachStringByKey(Dictionary *dict, const char *key, const DictionaryStringVisitor &visitor) {
    DICTIONARY_CHECK(dict);
    CHECK_ASSERT(static_cast<bool>(visitor), "Empty string visitor");
    return VisitKeyed(dict, key, [&](Dictionary *, DictionaryItem *item) {
        if (TypeOf(item) != DictionaryType_String)
            return 0;
        const char *value = Dictionary_ItemValue(item);
        return Answer(visitor(value != nullptr ? std::string(value, Dictionary_ItemValueLength(item)) : std::string()));
    });
}

int32_t Dictionary_ForEachString(Dictionary *dict, const DictionaryStringVisitor &visitor) {
    return Dictionary_ForEachStringByKey(dict, nullptr, visitor);
}

// ---- Search and pruning -------------------------------------------------------------------------------------------

bool Dictionary_FindItemByValue(Dictionary *dict, const char *text, size_t length, DictionaryItem *start,
                                DictionaryItem **item) {
    DICTIONARY_CHECK(dict);
    CHECK_POINTER(item);
    *item = nullptr;
    // Null text is accepted only for a zero length, which searches for an empty value.
    if (length > 0)
        CHECK_POINTER(text);
    // The start item is itself examined, so a search for the next match must begin at the found
    // item's Next. A null start means the first item, so the caller has to stop at the last item
    // itself or the search begins again from the front.
    DictionaryItem *from = start != nullptr ? start : dict->First;
    for (DictionaryItem *at = from; at != nullptr; at = at->Next) {
        const char *value = nullptr;
        size_t valueLength = 0;
        // Lengths are compared before bytes, so "10" does not match "100". The comparison is
        // exact, case included.
        if (Dictionary_GetItemValue(dict, at, &value, &valueLength) && valueLength == length &&
            memcmp(value, text, length) == 0) {
            *item = at;
            return true;
        }
    }
    return false;
}

bool Dictionary_HasValue(Dictionary *dict, const char *text) {
    CHECK_POINTER(text);
    DictionaryItem *item = nullptr;
    return Dictionary_FindItemByValue(dict, text, strlen(text), nullptr, &item);
}

// Only the first item with this value goes; later duplicates stay, and a caller that wants them
// gone repeats the call until it returns false.
bool Dictionary_RemoveValue(Dictionary *dict, const char *text) {
    CHECK_POINTER(text);
    DictionaryItem *item = nullptr;
    if (!Dictionary_FindItemByValue(dict, text, strlen(text), nullptr, &item))
        return false;
    return Dictionary_RemoveItem(dict, &item);
}

// The names to keep are the values held in keys, not its keys. With keys ["a", "b"], a target {a:
// 1, c: 2} is left with only a. Keyless items of dict are not touched, and the comparison is by
// exact bytes, whatever the case setting of dict.
bool Dictionary_RetainKeys(Dictionary *dict, Dictionary *keys) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK(keys);
    // The set holds views and not copies, so the value text of keys must stay in place until the
    // removal loop below is done.
    std::unordered_set<std::string_view> kept;
    for (DictionaryItem *item = keys->First; item != nullptr; item = item->Next) {
        const char *value = nullptr;
        size_t length = 0;
        if (Dictionary_GetItemValue(keys, item, &value, &length))
            kept.insert(std::string_view(value, length));
    }
    // The previous item is fetched before the removal, because the current item can no longer be
    // followed once it has been removed.
    for (DictionaryItem *item = dict->Last; item != nullptr;) {
        DictionaryItem *previous = item->Prev;
        const char *key = Dictionary_ItemKey(item);
        if (key != nullptr && kept.count(std::string_view(key, Dictionary_ItemKeyLength(item))) == 0)
            Dictionary_RemoveItem(dict, &item);
        item = previous;
    }
    return true;
}

// ---- Merge --------------------------------------------------------------------------------------------------------

namespace {

// The target item takes the source item's type, attribute flag and value text.
void TakeOver(Dictionary *target, DictionaryItem *to, Dictionary *source, DictionaryItem *from) {
    // The type is set before the value, so the text lands in an item that already has its final
    // type. The value is set in both branches: when the source has none to read, null with length
    // 0 is passed instead of leaving the target's value alone.
    Dictionary_SetItemType(target, to, TypeOf(from));
    Dictionary_SetItemAttribute(target, to, (from->Flags & kItemAttributeBit) != 0);
    const char *value = nullptr;
    size_t length = 0;
    if (Dictionary_GetItemValue(source, from, &value, &length))
        Dictionary_SetItemValue(target, to, value, length);
    else
        Dictionary_SetItemValue(target, to, nullptr, 0);
}

} // namespace

// Finds or creates the target's counterpart of one source item, copies type and value where
// allowed, then merges the children through Dictionary_MergeFrom with the same flags. The true
// result does not mean that something was merged: a skipped attribute and an item that could not
// be added return true as well.
bool Dictionary_MergeItem(Dictionary *target, DictionaryItem **lastMerged, Dictionary *source,
                          DictionaryItem *sourceItem, uint32_t flags) {
    DICTIONARY_CHECK(target);
    DICTIONARY_CHECK(source);
    DICTIONARY_CHECK_ITEM(sourceItem);
    if ((flags & DictionaryMerge_SkipAttributes) != 0 && Dictionary_IsItemAttribute(source, sourceItem))
        return true;

    DictionaryItem *to = nullptr;
    const char *key = Dictionary_ItemKey(sourceItem);
    // Keyless items have no counterpart to look up, so each one is added as new; merging ["a"]
    // into a top-level ["a"] gives two items.
    bool existing = key != nullptr && Dictionary_FindItemByKey(target, key, nullptr, &to);
    if (!existing) {
        DictionaryItem *after = lastMerged != nullptr ? *lastMerged : nullptr;
        if ((flags & DictionaryMerge_InsertAfterLast) != 0)
            Dictionary_InsertItem(target, after, key, &to);
        else
            Dictionary_AppendItem(target, key, &to);
        // Nothing was created, so there is nothing to fill, and lastMerged stays at the last item
        // that was merged.
        if (to == nullptr)
            return true;
    }
    // Without the overwrite flag an existing item keeps its type and value, yet its children are
    // still merged below. With no flags, {a: {x: 1}} merged with {a: {x: 2, y: 3}} gives {a: {x:
    // 1, y: 3}}.
    if (!existing || (flags & DictionaryMerge_Overwrite) != 0)
        TakeOver(target, to, source, sourceItem);

    Dictionary *fromChild = Dictionary_ItemChild(source, sourceItem);
    Dictionary *toChild = fromChild != nullptr ? Dictionary_ItemChild(target, to) : nullptr;
    if (toChild != nullptr) {
        // List items have no keys to match by, so the old contents are dropped first, even without
        // the overwrite flag. Merging {a: [3]} into {a: [1, 2]} gives [3]; with the keep flag it
        // gives [1, 2, 3].
        if ((flags & DictionaryMerge_KeepListContents) == 0 && TypeOf(to) == DictionaryType_List)
            Dictionary_Clear(toChild);
        Dictionary_MergeFrom(toChild, fromChild, nullptr, flags);
    }
    // An item that already existed also becomes the last merged one, so a new item that follows it
    // in the source can be inserted relative to it.
    if (lastMerged != nullptr)
        *lastMerged = to;
    return true;
}

// A null from means the whole source. The variable last is carried from one Dictionary_MergeItem
// call to the next, which gives inserted items their position. Each nested call starts with its
// own last, since positions in a parent mean nothing in a child.
bool Dictionary_MergeFrom(Dictionary *target, Dictionary *source, DictionaryItem *from, uint32_t flags) {
    DICTIONARY_CHECK(target);
    DICTIONARY_CHECK(source);
    DictionaryItem *last = nullptr;
    // Only the items present at the start are merged, so that merging a Dictionary into itself (or into one of
    // its own children) ends.
    DictionaryItem *lastAtStart = source->Last;
    // Next is read after the item has been merged, so items appended to the same Dictionary come
    // into view; the check against lastAtStart ends the loop before them. Merging the list [1, 2]
    // into itself gives [1, 2, 1, 2].
    for (DictionaryItem *item = from != nullptr ? from : source->First; item != nullptr; item = item->Next) {
        Dictionary_MergeItem(target, &last, source, item, flags);
        if (item == lastAtStart)
            break;
    }
    return true;
}

bool Dictionary_Merge(Dictionary *target, Dictionary *source, uint32_t flags) {
    return Dictionary_MergeFrom(target, source, nullptr, flags);
}

// ---- Sync ---------------------------------------------------------------------------------------------------------

bool Dictionary_SyncItems(Dictionary *target, Dictionary *source, DictionaryItem *from, void *user,
                          DictionarySyncFilter filter) {
    DICTIONARY_CHECK(target);
    DICTIONARY_CHECK(source);
    DICTIONARY_CHECK_ITEM(from);
    // A start item that source does not hold makes the call do nothing, and it still returns true.
    if (!Dictionary_Holds(source, from))
        return true;
    // Keyless items are paired by position, counted from the start of source and not from the
    // start item. Syncing [x, y, z] from y begins at position 1, so a target [a] keeps a and has y
    // and z appended.
    size_t position = Dictionary_PositionOf(source, from);
    for (DictionaryItem *item = from; item != nullptr; item = item->Next, position++) {
        // A filtered item still advances position in the loop header; otherwise the keyless items
        // after it would be paired with the wrong targets.
        if (filter != nullptr && !filter(target, user, source, item))
            continue;
        DictionaryItem *to = nullptr;
        const char *key = Dictionary_ItemKey(item);
        if (key != nullptr)
            Dictionary_FindItemByKey(target, key, nullptr, &to);
        else
            to = Dictionary_ItemAt(target, position);
        if (to == nullptr)
            Dictionary_AppendItem(target, key, &to);
        if (to == nullptr)
            continue;
        // Unlike a merge without overwrite, a sync replaces the type, attribute flag and value of
        // an item that already exists.
        TakeOver(target, to, source, item);
        Dictionary *fromChild = Dictionary_ItemChild(source, item);
        Dictionary *toChild = fromChild != nullptr ? Dictionary_ItemChild(target, to) : nullptr;
        // Nested containers get the full sync, including the removal of surplus items, although
        // this function removes nothing at its own level.
        if (toChild != nullptr)
            Dictionary_Sync(toChild, fromChild, user, filter);
    }
    return true;
}

bool Dictionary_SyncRemoveMissing(Dictionary *target, Dictionary *source) {
    DICTIONARY_CHECK(target);
    DICTIONARY_CHECK(source);
    // Walking back from the last item, a keyless item's counterpart is the source item before the one that
    // matched the item examined just before it, or, without such a match, the source item at its own position.
    DictionaryItem *previousMatch = nullptr;
    // The position starts one past the end and is lowered before each use. For target [a, b, c]
    // and source [a, b], c is looked up at position 2, finds nothing and is removed; b is looked
    // up at position 1, and a is then paired with the item before b.
    size_t position = static_cast<size_t>(target->Count);
    for (DictionaryItem *item = target->Last; item != nullptr;) {
        position--;
        DictionaryItem *before = item->Prev;
        DictionaryItem *match = nullptr;
        if (const char *key = Dictionary_ItemKey(item))
            Dictionary_FindItemByKey(source, key, nullptr, &match);
        else if (previousMatch != nullptr)
            match = previousMatch->Prev;
        else
            match = Dictionary_ItemAt(source, position);
        // Removing an item shifts only the items after it, and those were already examined, so
        // position stays right for the rest of the walk back.
        if (match == nullptr)
            Dictionary_RemoveItem(target, &item);
        previousMatch = match;
        item = before;
    }
    return true;
}

// Updating comes before removal. The removal step does not ask the filter: a source item that was
// filtered out still counts as present, so its counterpart in target is kept but not updated.
bool Dictionary_Sync(Dictionary *target, Dictionary *source, void *user, DictionarySyncFilter filter) {
    DICTIONARY_CHECK(target);
    DICTIONARY_CHECK(source);
    // The start item must not be null, so an empty source skips the update. The removal step then
    // finds no match for any target item and empties the target.
    if (source->First != nullptr)
        Dictionary_SyncItems(target, source, source->First, user, filter);
    return Dictionary_SyncRemoveMissing(target, source);
}

// ---- Unwrapping ---------------------------------------------------------------------------------------------------

namespace {

// Only a root with exactly one keyless container item is unwrapped, and only by one level.
// Otherwise the argument itself comes back, so the result can be used without asking which case
// applied. The child returned is still held by dict and is not detached from it.
Dictionary *UnwrapOf(Dictionary *dict, bool allowList) {
    DICTIONARY_CHECK(dict);
    if (Dictionary_ParentOf(dict) != nullptr || dict->Count != 1)
        return dict;
    DictionaryItem *only = dict->First;
    uint32_t type = TypeOf(only);
    bool wrapped = type == DictionaryType_Dictionary || (allowList && type == DictionaryType_List);
    if (Dictionary_ItemKey(only) != nullptr || !wrapped)
        return dict;
    return Dictionary_ItemChild(dict, only);
}

} // namespace

// A single List inside the root does not count as a wrapper here: [{a: 1}] yields the inner
// Dictionary, while [[1, 2]] comes back unchanged.
Dictionary *Dictionary_Unwrap(Dictionary *dict) {
    return UnwrapOf(dict, false);
}

// Here a List counts as well, so [[1, 2]] yields the inner list.
Dictionary *Dictionary_UnwrapContainer(Dictionary *dict) {
    return UnwrapOf(dict, true);
}

// ---- Text forms ---------------------------------------------------------------------------------------------------

bool Dictionary_ParseKeyValues(Dictionary *dict, const char *text, size_t length, char keyValueSeparator,
                               char pairSeparator) {
    DICTIONARY_CHECK(dict);
    if (length > 0)
        CHECK_POINTER(text);
    std::string_view rest(text, length);
    // Items are added to whatever dict already holds; nothing is cleared first. With '=' and ';',
    // the text "a=1; b==2;c" gives a with value "1", b with value "2" and c with a key but no
    // value.
    while (!rest.empty()) {
        // A zero pair separator turns splitting off, and the whole text becomes one pair.
        size_t end = pairSeparator != '\0' ? rest.find(pairSeparator) : std::string_view::npos;
        std::string_view pair = rest.substr(0, end);
        DictionaryItem *item = nullptr;
        Dictionary_AppendItem(dict, nullptr, &item);
        if (item != nullptr) {
            Dictionary_SetItemType(dict, item, DictionaryType_String);
            // Without a key separator the piece is stored as a keyless value, with its leading
            // spaces kept. The trimming below applies only to pieces that are read as key and
            // value.
            if (keyValueSeparator == '\0') {
                Dictionary_SetItemValue(dict, item, pair.data(), pair.size());
            } else {
                while (!pair.empty() && pair.front() == ' ')
                    pair.remove_prefix(1);
                size_t separator = pair.find(keyValueSeparator);
                if (separator == std::string_view::npos) {
                    Dictionary_SetItemKeyN(dict, item, pair.data(), pair.size());
                } else {
                    Dictionary_SetItemKeyN(dict, item, pair.data(), separator);
                    std::string_view value = pair.substr(separator);
                    // A run of separators counts as one, so a parsed value cannot begin with the
                    // separator character; later ones inside the value are kept, as in "a=b=c",
                    // which gives "b=c".
                    while (!value.empty() && value.front() == keyValueSeparator)
                        value.remove_prefix(1);
                    Dictionary_SetItemValue(dict, item, value.data(), value.size());
                }
            }
        }
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end);
        // A run of pair separators between pairs, or at the end, adds no empty items: "a=1;;b=2;"
        // gives two.
        while (!rest.empty() && rest.front() == pairSeparator)
            rest.remove_prefix(1);
    }
    return true;
}

std::optional<std::string> Dictionary_JoinKeyValues(Dictionary *dict, char keyValueSeparator, char pairSeparator) {
    DICTIONARY_CHECK(dict);
    // A key or value holding a separator would read back as other pairs than were written (a header, cookie or
    // command-line property smuggled in through a value), so such a join is refused.
    auto holdsSeparator = [&](const char *text, size_t length) {
        std::string_view view(text, length);
        // A zero separator is not written by the join either, so there is nothing to search for.
        return (pairSeparator != '\0' && view.find(pairSeparator) != std::string_view::npos) ||
               (keyValueSeparator != '\0' && view.find(keyValueSeparator) != std::string_view::npos);
    };
    std::string joined;
    for (DictionaryItem *item = dict->First; item != nullptr; item = item->Next) {
        if (!joined.empty() && pairSeparator != '\0')
            joined += pairSeparator;
        uint32_t type = TypeOf(item);
        const char *key = Dictionary_ItemKey(item);
        const char *value = Dictionary_ItemValue(item);
        // Numbers, containers and keyless flags have no text form here. A Boolean is written as
        // its bare key, without a separator or value.
        bool writes = type == DictionaryType_String || (type == DictionaryType_Boolean && key != nullptr);
        if (!writes)
            continue;
        bool badKey = key != nullptr && holdsSeparator(key, Dictionary_ItemKeyLength(item));
        bool badValue = type == DictionaryType_String && value != nullptr &&
                        holdsSeparator(value, Dictionary_ItemValueLength(item));
        if (badKey || badValue) {
            LOG_ERROR("Dictionary_JoinKeyValues: the %s of item %s holds a separator; the join is refused",
                      badKey ? "key" : "value", key != nullptr ? key : "(keyless)");
            // The text joined so far is dropped as well; callers get the complete result or none.
            return std::nullopt;
        }
        if (key != nullptr)
            joined.append(key, Dictionary_ItemKeyLength(item));
        if (type == DictionaryType_String) {
            // The separator is written even when the value is empty, so {a: "1", b: ""} becomes
            // "a=1;b=". A keyless String is written as its value alone.
            if (keyValueSeparator != '\0' && key != nullptr)
                joined += keyValueSeparator;
            if (value != nullptr)
                joined.append(value, Dictionary_ItemValueLength(item));
        }
    }
    return joined;
}

bool Dictionary_FormatKeyValues(Dictionary *dict, char *buffer, size_t size, char keyValueSeparator,
                                char pairSeparator) {
    DICTIONARY_CHECK(dict);
    // A zero-sized buffer has no room even for the terminator, so it is left alone.
    if (size == 0)
        return false;
    CHECK_POINTER(buffer);
    std::optional<std::string> joined = Dictionary_JoinKeyValues(dict, keyValueSeparator, pairSeparator);
    // A refused join copies an empty view, so the buffer does not keep its earlier contents. The
    // result says only whether the join was made, not whether the text fitted into size.
    Str_CopyView(buffer, joined ? std::string_view(*joined) : std::string_view(), size);
    return joined.has_value();
}

// ---- Dump ---------------------------------------------------------------------------------------------------------

namespace {

// Judges the items of one Dictionary in order as both the dump and Dictionary_Redact show them: an item is secret
// under a secret name, as the "value" of a pair written as two items (`{key: DB_PASSWORD, value: ...}`, `{name: ...,
// value: ...}`: an environment variable, a macro, a header) whose name is a secret name, or as the item after a
// secret `--name` item of an argument list.
class SecretJudge {
public:
    // The pair is recognised once, up front, because its name may stand after its value in item
    // order. Either "key" or "name" is enough, and a secret name under either one makes the pair
    // secret.
    explicit SecretJudge(Dictionary *dict) : dict_(dict) {
        if (Dictionary_HasKey(dict, "value"))
            for (const char *nameKey : {"key", "name"}) {
                const char *name = nullptr;
                if (Dictionary_GetStringByKey(dict, nameKey, &name) && name != nullptr) {
                    pair_ = true;
                    secretPair_ = secretPair_ || Output_IsSecretName(name);
                }
            }
    }

    // The answer depends on the item asked about before, through valueFollows_. Use one judge per
    // Dictionary and ask once per item, in order; skipping or repeating items would mark the wrong
    // one as an option's value.
    bool IsSecret(DictionaryItem *item) {
        const char *key = nullptr;
        const bool hasKey = Dictionary_GetItemKey(dict_, item, &key) && key != nullptr;
        // The "key" of a pair holds the pair's name, not a key.
        const bool pairName = pair_ && hasKey && Str_EqualNoCase(key, "key");
        const bool secret =
            valueFollows_ ||
            (hasKey && ((Output_IsSecretName(key) && !pairName) || (secretPair_ && Str_EqualNoCase(key, "value"))));
        // The mark covers just one item, whatever its kind, so it is cleared before this item may
        // set it anew.
        valueFollows_ = false;
        const char *text = nullptr;
        // An item that is itself an option's value is not read as an option. In ["--password",
        // "--token", "x"] the second item is secret as the value of the first, so it does not make
        // "x" secret.
        if (!secret && !hasKey && !Dictionary_IsItemContainer(dict_, item) &&
            Dictionary_GetItemString(dict_, item, &text) && text != nullptr) {
            const std::string_view option = Output_OptionName(text);
            // Text with '=' already carries its own value, so the item after "--password=x" is not
            // marked.
            valueFollows_ = !option.empty() && std::strchr(text, '=') == nullptr && Output_IsSecretName(option);
        }
        return secret;
    }

private:
    Dictionary *dict_;
    bool pair_ = false;
    bool secretPair_ = false;
    bool valueFollows_ = false;
};

// A dump goes to the log a line per item, where a value no longer stands beside the name of its container, its pair
// or the option before it: those values are masked here, as Dictionary_Redact masks them.
void DumpItems(Dictionary *dict, int32_t depth, bool secret) {
    SecretJudge judge(dict);
    for (DictionaryItem *item = dict->First; item != nullptr; item = item->Next) {
        // Attributes are left out of the dump, and the judge does not see them either.
        if (Dictionary_IsItemAttribute(dict, item))
            continue;
        const char *key = Dictionary_ItemKey(item);
        if (key == nullptr)
            key = "";
        const bool masked = judge.IsSecret(item) || secret;
        const char *typeName = Dictionary_GetTypeName(TypeOf(item));
        if (Dictionary *child = Dictionary_ItemChild(dict, item)) {
            void *user = nullptr;
            DictionaryPrintCallback print = nullptr;
            // A child prints through its own callback, so it is given the parent's before the
            // recursion; otherwise its lines could go elsewhere. The callback stays set on the
            // child after the dump.
            Dictionary_GetPrintCallback(dict, &user, &print);
            Dictionary_SetPrintCallback(child, user, print);
            Dictionary_PrintIndented(dict, depth, "%s (%s)", key, typeName);
            // The masked state is handed down, so everything below a container with a secret name
            // is masked, however harmless the inner names look.
            DumpItems(child, depth + 1, masked);
            continue;
        }
        const char *value = nullptr;
        size_t length = 0;
        Dictionary_GetItemValue(dict, item, &value, &length);
        std::string shown = value != nullptr ? std::string(value, length) : std::string();
        // An empty value is shown as empty, since there is nothing to hide. Scalars of other
        // types, numbers included, are replaced too, while the printed type name stays that of the
        // item.
        if (masked && length > 0)
            shown = REDACT_MASK;
        else if (TypeOf(item) == DictionaryType_String)
            shown = Output_Masked(shown);
        Dictionary_PrintIndented(dict, depth, "%s=%s (%s)", key, shown.c_str(), typeName);
    }
}

} // namespace

bool Dictionary_DumpDepth(Dictionary *dict, int32_t depth) {
    DICTIONARY_CHECK(dict);
    DumpItems(dict, depth, false);
    return true;
}

bool Dictionary_Dump(Dictionary *dict) {
    return Dictionary_DumpDepth(dict, 0);
}

namespace {

// A scalar shown masked; flags and nulls say nothing and stay.
void MaskItem(Dictionary *dict, DictionaryItem *item) {
    // These must be tested before the type is set to String below, which would make a Boolean
    // indistinguishable from other scalars.
    if (Dictionary_IsItemType(dict, item, DictionaryType_Boolean) || Dictionary_IsItemNull(dict, item))
        return;
    Dictionary_SetItemType(dict, item, DictionaryType_String);
    Dictionary_SetItemString(dict, item, REDACT_MASK);
}

// Needs no SecretJudge, because the container above was already found secret. Keys and nesting
// stay as they are; only scalar values change.
void MaskAll(Dictionary *dict) {
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more && item != nullptr;
         more = Dictionary_GetNextItem(dict, item, &item)) {
        Dictionary *child = nullptr;
        if (!Dictionary_IsItemContainer(dict, item))
            MaskItem(dict, item);
        else if (Dictionary_GetItemChild(dict, item, &child) && child != nullptr)
            MaskAll(child);
    }
}

} // namespace

// Works in place, so the original values are lost; a caller that still needs them has to redact a
// copy. Each nested container that is not secret is judged afresh by the recursive call.
void Dictionary_Redact(Dictionary *dict) {
    if (dict == nullptr)
        return;
    SecretJudge judge(dict);
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more && item != nullptr;
         more = Dictionary_GetNextItem(dict, item, &item)) {
        // The judge must see the item before it is masked, since it reads the text to find an
        // option whose value comes next.
        const bool secret = judge.IsSecret(item);
        Dictionary *child = nullptr;
        const char *text = nullptr;
        if (Dictionary_IsItemContainer(dict, item)) {
            if (Dictionary_GetItemChild(dict, item, &child) && child != nullptr)
                secret ? MaskAll(child) : Dictionary_Redact(child);
        } else if (secret) {
            MaskItem(dict, item);
        } else if (Dictionary_GetItemString(dict, item, &text) && text != nullptr) {
            const std::string shown = Output_Masked(text);
            // The text is written back only if masking changed it, so items without secrets are
            // not set again.
            if (shown != text)
                Dictionary_SetItemString(dict, item, shown.c_str());
        }
    }
}

// Reduces a document to its structure: keys, nesting, flags and nulls stay, and every other scalar
// is replaced by the name of its type as a String. The change is made in place and the earlier
// values are gone.
void Dictionary_KeepShape(Dictionary *dict) {
    if (dict == nullptr)
        return;
    DictionaryItem *item = nullptr;
    for (bool more = Dictionary_GetFirstItem(dict, &item); more && item != nullptr;
         more = Dictionary_GetNextItem(dict, item, &item)) {
        Dictionary *child = nullptr;
        if (Dictionary_IsItemContainer(dict, item)) {
            if (Dictionary_GetItemChild(dict, item, &child))
                Dictionary_KeepShape(child);
        } else if (!Dictionary_IsItemType(dict, item, DictionaryType_Boolean) && !Dictionary_IsItemNull(dict, item)) {
            // The name has to be fetched before the type changes; afterwards each of these items
            // would report itself as a String.
            const char *typeName = Dictionary_GetTypeName(Dictionary_GetItemType(dict, item));
            Dictionary_SetItemType(dict, item, DictionaryType_String);
            Dictionary_SetItemString(dict, item, typeName);
        }
    }
}

// ---- Operations table ---------------------------------------------------------------------------------------------

namespace {

// The initialisers are positional, so their order must follow the members of DictionaryApiTable
// exactly. The compiler catches a swap only where the signatures differ; the assertions below
// check the layout of the struct, not which function sits in which slot.
const DictionaryApiTable kApiTable = {
    Dictionary_GetParent,
    Dictionary_AddItem,
    Dictionary_AddNull,
    Dictionary_AddString,
    Dictionary_AddInt64,
    Dictionary_AddFloat64,
    Dictionary_AddBoolean,
    Dictionary_AddList,
    Dictionary_AddDictionary,
    Dictionary_InsertItem,
    Dictionary_RemoveItem,
    Dictionary_ParseKeyValues,
    Dictionary_FormatKeyValues,
    Dictionary_HasKey,
    Dictionary_EnsureIndex,
    Dictionary_EnsureListByIndex,
    Dictionary_EnsureDictionaryByIndex,
    Dictionary_EnsureKey,
    Dictionary_EnsureListByKey,
    Dictionary_EnsureDictionaryByKey,
    Dictionary_GetTypeByKey,
    Dictionary_SetStringByKey,
    Dictionary_CopyStringByKey,
    Dictionary_SetStringFormatByKeyV,
    Dictionary_GetStringByKey,
    Dictionary_GetValueByKey,
    Dictionary_SetInt64ByKey,
    Dictionary_GetInt32ByKey,
    Dictionary_GetInt64ByKey,
    Dictionary_SetFloat64ByKey,
    Dictionary_GetFloat64ByKey,
    Dictionary_SetBooleanByKey,
    Dictionary_GetBooleanByKey,
    Dictionary_GetListByIndex,
    Dictionary_GetDictionaryByIndex,
    Dictionary_GetListByKey,
    Dictionary_GetDictionaryByKey,
    Dictionary_RemoveKey,
    Dictionary_GetItemPath,
    Dictionary_IsItemContainer,
    Dictionary_IsItemNull,
    Dictionary_GetItemIndex,
    Dictionary_SetItemType,
    Dictionary_GetItemType,
    Dictionary_IsItemType,
    Dictionary_SetItemKey,
    Dictionary_SetItemKeyN,
    Dictionary_CopyItemKey,
    Dictionary_GetItemKey,
    Dictionary_SetItemString,
    Dictionary_SetItemStringFormatV,
    Dictionary_CopyItemString,
    Dictionary_GetItemString,
    Dictionary_SetItemValue,
    Dictionary_GetItemValue,
    Dictionary_SetItemFloat64,
    Dictionary_GetItemFloat64,
    Dictionary_SetItemInt64,
    Dictionary_GetItemInt32,
    Dictionary_GetItemInt64,
    Dictionary_SetItemBoolean,
    Dictionary_GetItemBoolean,
    Dictionary_SetItemNull,
    Dictionary_GetItemChild,
    Dictionary_FindItemByPath,
    Dictionary_FindItemByKey,
    Dictionary_FindItemByValue,
    Dictionary_GetItemByIndex,
    Dictionary_GetNextItem,
    Dictionary_GetPreviousItem,
    Dictionary_GetFirstItem,
    Dictionary_GetLastItem,
    Dictionary_GetCount,
    Dictionary_Print,
    Dictionary_PrintIndented,
    Dictionary_SetPrintCallback,
    Dictionary_GetPrintCallback,
    Dictionary_Sync,
    Dictionary_SyncItems,
    Dictionary_SyncRemoveMissing,
    Dictionary_Merge,
    Dictionary_MergeFrom,
    Dictionary_Unwrap,
    Dictionary_Clear,
    Dictionary_Dump,
    Dictionary_SetCaseSensitive,
    Dictionary_GetCaseSensitive,
    Dictionary_SetAllowDuplicates,
    Dictionary_GetAllowDuplicates,
    Dictionary_SetRemoveCallback,
    Dictionary_GetRemoveCallback,
    Dictionary_SetAddCallback,
    Dictionary_GetAddCallback,
    Dictionary_SetChangeCallback,
    Dictionary_GetChangeCallback,
    Dictionary_MergeItem,
    Dictionary_SetStringFormatByKey,
    Dictionary_SetItemStringFormat,
    Dictionary_SetStringByPath,
    Dictionary_CopyStringByPath,
    Dictionary_GetValueByPath,
    Dictionary_SetInt64ByPath,
    Dictionary_GetInt32ByPath,
    Dictionary_GetInt64ByPath,
    Dictionary_SetFloat64ByPath,
    Dictionary_GetFloat64ByPath,
    Dictionary_SetBooleanByPath,
    Dictionary_GetBooleanByPath,
    Dictionary_UnwrapContainer,
    Dictionary_SetItemAttribute,
    Dictionary_IsItemAttribute,
    Dictionary_SetAttributeMode,
    Dictionary_GetAttributeMode,
    Dictionary_AddRef,
    Dictionary_Release,
    Dictionary_EnsurePath,
    Dictionary_HasPath,
    Dictionary_GetStringByPath,
    Dictionary_HasValue,
    Dictionary_RemoveValue,
    Dictionary_GetChildByPath,
    {nullptr, nullptr},
};

// Plug-ins address the table by slot number and find it at a fixed place in every Dictionary.
static_assert(sizeof(void *) == 8, "the plug-in layout is the 64-bit one");
// The two extra pointers are the End entry, filled with two nulls above, which follows the last
// numbered slot.
static_assert(sizeof(DictionaryApiTable) == (kDictionaryApiSlotCount + 2) * sizeof(void *));
// These slots act as markers along the table: a member added or removed in the middle shifts the
// ones after it and breaks the build. RemoveItem, for example, must sit at slot 10, which is byte
// 80.
static_assert(offsetof(DictionaryApiTable, GetParent) == 0 * sizeof(void *));
static_assert(offsetof(DictionaryApiTable, RemoveItem) == 10 * sizeof(void *));
static_assert(offsetof(DictionaryApiTable, GetItemPath) == 38 * sizeof(void *));
static_assert(offsetof(DictionaryApiTable, GetItemChild) == 63 * sizeof(void *));
static_assert(offsetof(DictionaryApiTable, Print) == 73 * sizeof(void *));
static_assert(offsetof(DictionaryApiTable, MergeItem) == 95 * sizeof(void *));
static_assert(offsetof(DictionaryApiTable, Release) == 114 * sizeof(void *));
static_assert(offsetof(DictionaryApiTable, GetChildByPath) == 120 * sizeof(void *));
static_assert(offsetof(DictionaryApiTable, End) == kDictionaryApiSlotCount * sizeof(void *));
static_assert(offsetof(Dictionary, Api) == kDictionaryApiTableOffset);
// Dictionary and Class must keep these three fields at the same offsets, so that code using the
// Class layout finds them in a Dictionary as well.
static_assert(offsetof(Dictionary, RefCount) == offsetof(Class, RefCount));
static_assert(offsetof(Dictionary, Delete) == offsetof(Class, Delete));
static_assert(offsetof(Dictionary, ClassId) == offsetof(Class, ClassId));

} // namespace

// Each call returns the same constant table, which lives as long as the library that holds it;
// callers must not free it.
const DictionaryApiTable *Dictionary_GetApiTable() {
    return &kApiTable;
}
