// Key paths of the Dictionary: look-up by one key, the path resolver with its selectors and dotted keys, the item
// path written for callbacks, the making of missing levels and the getters and setters by path.
#include "core/dictionary.h"

#include "core/dictionary_internal.h"
#include "core/str.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>

namespace {

// Run on an output parameter before the work starts, so that a failed look-up leaves null, zero or
// false in the caller's variable instead of an old value.
template <typename T> void Clear(T *out) {
    CHECK_POINTER(out);
    *out = T{};
}

// Reads an integer as the C library's strtol does in automatic base: white space, a sign, then "0x" hexadecimal,
// a leading 0 octal, else decimal; reading stops at the first byte that is no digit of the base; 0 without digits.
int64_t ParseAutoBase(const char *text) {
    const char *p = text;
    while (Str_IsSpaceChar(*p))
        p++;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    uint64_t magnitude = 0;
    // A negative number may have a magnitude one larger than a positive one, since int64_t reaches
    // from -2^63 to 2^63 - 1.
    const uint64_t limit = uint64_t(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    Str_ReadIntegerBase0(p, limit, &magnitude, nullptr);
    // The negation is done on the unsigned value, because negating 2^63 as an int64_t would
    // overflow.
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

bool IsDelimiter(char c) {
    return c == '.' || c == '[' || c == ']';
}

// One component cut off the front of a path.
struct Component {
    // Holds the component with its escapes removed and a closing NUL, so at most
    // kDictionaryComponentSize - 1 bytes of text fit.
    char text[kDictionaryComponentSize];
    bool selector = false; // began with '['; text is what follows it
    // Tells ResolvePlain that the path may go on inside a key that itself contains dots.
    bool endedAtDot = false;
    // Points into the caller's path, not into a copy, so it is valid just as long as that path is.
    const char *rest = nullptr;
};

// Cuts the first component off the path; false when it does not fit the component buffer.
bool CutComponent(const char *path, Component *out) {
    const char *p = path;
    out->selector = *p == '[';
    if (out->selector)
        p++;
    size_t length = 0;
    // Set for a plain component until one byte has been taken, so that ".a" yields the text ".a"
    // and not an empty component.
    bool first = !out->selector;
    char ended = '\0';
    while (*p != '\0') {
        char c = *p;
        // A backslash before '.', '[' or ']' makes that byte part of the text: "a\.b.c" gives the
        // text "a.b" and the rest "c". Before anything else the backslash is an ordinary byte.
        // p[1] can be read because *p is not the terminator.
        if (c == '\\' && IsDelimiter(p[1])) {
            c = p[1];
            p += 2;
        } else {
            // The first byte of a plain component belongs to it whatever it is; a selector ends only at its ']'.
            bool ends = out->selector ? c == ']' : (!first && IsDelimiter(c));
            if (ends) {
                ended = c;
                break;
            }
            p++;
        }
        first = false;
        // One byte is kept back for the terminator. Too long a component fails the whole look-up
        // instead of being cut, since a cut one could match a different key.
        if (length + 1 >= kDictionaryComponentSize)
            return false;
        out->text[length++] = c;
    }
    out->text[length] = '\0';
    // Taken from the byte that ended the component, before the separators are skipped. In "[0].c"
    // the end is ']', so this stays false although a dot follows.
    out->endedAtDot = ended == '.';
    // '[' is not skipped, because it has to open the next component. "a.b[0].c" is cut into "a"
    // with the rest "b[0].c", then "b" with "[0].c", then the selector "0" with "c".
    while (*p == '.' || *p == '\\' || *p == ']')
        p++;
    out->rest = p;
    return true;
}

bool EqualWordNoCase(const char *text, const char *word) {
    // Selector words such as "next" ignore case whatever the case mode of the Dictionary is.
    return Str_EqualNoCase(text, word);
}

// Whether the key is a prefix of the text under the Dictionary's case mode, followed by the end or a '.'; the
// rest after that dot.
bool DottedKeyMatch(Dictionary *dict, const char *key, size_t keyLength, const char *text, const char **rest) {
    bool fold = !dict->CaseSensitive;
    for (size_t i = 0; i < keyLength; i++) {
        // The text may be shorter than the key; stopping at its terminator keeps the loop and the
        // test after it inside the string.
        if (text[i] == '\0')
            return false;
        char a = fold ? Str_LowerChar(text[i]) : text[i];
        char b = fold ? Str_LowerChar(key[i]) : key[i];
        if (a != b)
            return false;
    }
    // For the key "a.b", the text "a.b" matches with an empty rest and "a.b.c" matches with the
    // rest "c", while "a.bc" does not match, because 'c' follows the prefix directly.
    if (text[keyLength] == '\0') {
        *rest = text + keyLength;
        return true;
    }
    if (text[keyLength] == '.') {
        *rest = text + keyLength + 1;
        return true;
    }
    return false;
}

// Declared early because the functions recurse into each other: Resolve cuts a component and
// selects an item, and Descend calls Resolve again on that item's child with what is left of the
// path.
bool Resolve(Dictionary *dict, const char *path, Dictionary **owner, DictionaryItem **item);

// Finishes a selection: the answer when the rest is empty, else the rest resolved in the item's child.
bool Descend(Dictionary *selectedOwner, DictionaryItem *selected, const char *rest, Dictionary **owner,
             DictionaryItem **item) {
    // The owner reported is the Dictionary in which the item was selected, which for a longer path
    // is a level below the one the search began in.
    if (*rest == '\0') {
        *owner = selectedOwner;
        *item = selected;
        return true;
    }
    Dictionary *child = Dictionary_ItemChild(selectedOwner, selected);
    if (child == nullptr)
        return false;
    return Resolve(child, rest, owner, item);
}

// A plain component: every item whose key equals it, or (when it ended at a '.') whose key is a prefix of the path
// at a dot, is tried in document order; the first whose subtree resolves the rest wins, a scalar in the way ends
// the search.
bool ResolvePlain(Dictionary *dict, const char *path, const Component &component, Dictionary **owner,
                  DictionaryItem **item) {
    auto attempt = [&](DictionaryItem *candidate, const char *rest, bool *stop) {
        // A match without a child while path is left over sets stop, which differs from a plain
        // failure: later items with the same key are then not tried. If the child exists but lacks
        // the rest, the next candidate gets its turn. With two "server" items of which just the
        // second has "port", "server.port" finds the second one's.
        if (*rest != '\0' && Dictionary_ItemChild(dict, candidate) == nullptr) {
            *stop = true;
            return false;
        }
        return Descend(dict, candidate, rest, owner, item);
    };

    // Both ways below have to give the same answer; the index just spares the walk over all items.
    if (Dictionary_IndexOf(dict) == nullptr) {
        for (DictionaryItem *candidate = dict->First; candidate != nullptr; candidate = candidate->Next) {
            const char *key = Dictionary_ItemKey(candidate);
            if (key == nullptr)
                continue;
            const char *rest = nullptr;
            // An equal key is tested first and goes on at the component's own rest. The prefix
            // test reads the raw path instead, so the key "a.b" can match "a.b.c" although the
            // component is just "a".
            if (Dictionary_KeysEqual(dict, component.text, key))
                rest = component.rest;
            else if (!component.endedAtDot || !DottedKeyMatch(dict, key, strlen(key), path, &rest))
                continue;
            bool stop = false;
            if (attempt(candidate, rest, &stop))
                return true;
            if (stop)
                return false;
        }
        return false;
    }

    // With an index, the candidates are the items keyed by the component or by a prefix of the path that ends at
    // a dot; they are then tried in document order.
    struct Candidate {
        DictionaryItem *item;
        const char *rest;
        uint32_t order;
    };
    const DictionaryIndex *index = Dictionary_ExistingIndex(dict);
    std::vector<DictionaryItem *> found;
    std::vector<Candidate> candidates;
    Dictionary_CollectKeyed(dict, std::string_view(component.text), &found);
    for (DictionaryItem *candidate : found)
        candidates.push_back({candidate, component.rest, Dictionary_OrderOf(index, candidate)});
    if (component.endedAtDot) {
        // Looks up each prefix of the path that ends at a dot or at the terminator: for "a.b.c"
        // these are "a", "a.b" and "a.b.c".
        for (const char *p = path;; p++) {
            if (*p != '.' && *p != '\0')
                continue;
            found.clear();
            Dictionary_CollectKeyed(dict, std::string_view(path, static_cast<size_t>(p - path)), &found);
            for (DictionaryItem *candidate : found) {
                // Items keyed by the component itself were collected above; without this test the
                // prefix "a" would add them a second time.
                if (Dictionary_KeysEqual(dict, component.text, Dictionary_ItemKey(candidate)))
                    continue;
                // The rest begins after the dot, but at the end of the path it is the terminator
                // itself, since p + 1 would lie outside the string.
                candidates.push_back({candidate, *p == '\0' ? p : p + 1, Dictionary_OrderOf(index, candidate)});
            }
            if (*p == '\0')
                break;
        }
    }
    // Candidates were gathered prefix by prefix, so their order has to be restored before the
    // first match may win. An item "a.b" that stands before an item "a" must be tried first, as in
    // the walk without an index.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate &a, const Candidate &b) { return a.order < b.order; });
    for (const Candidate &candidate : candidates) {
        bool stop = false;
        if (attempt(candidate.item, candidate.rest, &stop))
            return true;
        if (stop)
            return false;
    }
    return false;
}

// '[key=value]': the current Dictionary matches when one of its items has the key and the value text; the
// selection is then its own item in its parent, and the rest is resolved inside it.
bool ResolveKeyValue(Dictionary *dict, const char *text, const char *rest, Dictionary **owner, DictionaryItem **item) {
    // The selection is reported as this Dictionary's item in its parent, so a root can't match. In
    // "server[id=5].port" ResolvePlain enters the "server" items one after another, and this
    // function rejects those whose "id" is not 5 until one fits.
    if (Dictionary_ParentOf(dict) == nullptr || dict->ParentItem == nullptr)
        return false;
    // The caller must have made sure that the text contains '='. The split is at the first one, so
    // the value may contain more of them.
    const char *equals = strchr(text, '=');
    char key[kDictionaryComponentSize];
    size_t keyLength = static_cast<size_t>(equals - text);
    // The key buffer is as large as the component's, and the key is shorter than the component by
    // at least the '=', so the key and its terminator fit.
    memcpy(key, text, keyLength);
    key[keyLength] = '\0';
    const char *wantedKey = Dictionary_SkipAttributePrefix(dict, key);
    const char *wantedValue = equals + 1;
    DictionaryItem *match = Dictionary_FindKeyedItemIf(dict, wantedKey, [&](DictionaryItem *candidate) {
        const char *value = nullptr;
        size_t length = 0;
        if (!Dictionary_GetItemValue(dict, candidate, &value, &length))
            return false;
        // A value with a NUL byte inside can't equal the wanted text and is refused by its length.
        // The comparison is the one used for keys, so it takes the Dictionary as well.
        return strlen(value) == length && Dictionary_KeysEqual(dict, wantedValue, value);
    });
    if (match == nullptr)
        return false;
    if (*rest == '\0') {
        *owner = Dictionary_ParentOf(dict);
        *item = dict->ParentItem;
        return true;
    }
    // The rest is resolved in the matched Dictionary itself, not in the item that held the key and
    // value.
    return Resolve(dict, rest, owner, item);
}

bool Resolve(Dictionary *dict, const char *path, Dictionary **owner, DictionaryItem **item) {
    path = Dictionary_SkipAttributePrefix(dict, path);
    // The test for an empty Dictionary comes before the selectors, so "last-child" below has an
    // item to select.
    if (*path == '\0' || dict->Count == 0)
        return false;
    Component component;
    if (!CutComponent(path, &component))
        return false;
    if (!component.selector)
        return ResolvePlain(dict, path, component, owner, item);

    const char *text = component.text;
    if (Str_IsNumber(text)) {
        int64_t n = ParseAutoBase(text);
        // Negative numbers count from the end: with 3 items "[-1]" becomes 2, the last one, while
        // "[-4]" becomes -1 and fails.
        if (n < 0)
            n += static_cast<int64_t>(dict->Count);
        if (n < 0 || static_cast<uint64_t>(n) >= dict->Count)
            return false;
        return Descend(dict, Dictionary_ItemAt(dict, static_cast<size_t>(n)), component.rest, owner, item);
    }
    if (EqualWordNoCase(text, "next")) {
        // Moves sideways: the item selected is the one after this Dictionary's own item in the
        // parent. "a[next]" enters the child of "a" and then selects the item behind "a".
        if (Dictionary_ParentOf(dict) == nullptr || dict->ParentItem == nullptr || dict->ParentItem->Next == nullptr)
            return false;
        return Descend(Dictionary_ParentOf(dict), dict->ParentItem->Next, component.rest, owner, item);
    }
    if (EqualWordNoCase(text, "last-child"))
        return Descend(dict, dict->Last, component.rest, owner, item);
    if (strchr(text, '=') != nullptr)
        return ResolveKeyValue(dict, text, component.rest, owner, item);
    return false;
}

// One component of an item path: the key, or "[n]" with the item's position.
struct PathPart {
    // Points either to the item's key or to number in this same object. A copied PathPart would
    // still point into the original's buffer, and the next PartOf call on the object replaces the
    // text.
    const char *text;
    size_t length;
    char number[16];
};

void PartOf(Dictionary *dict, DictionaryItem *item, PathPart *part) {
    if (const char *key = Dictionary_ItemKey(item)) {
        part->text = key;
        part->length = strlen(key);
        return;
    }
    // An item the Dictionary does not hold is written as "[-1]".
    int32_t index = -1;
    if (Dictionary_Holds(dict, item))
        index = static_cast<int32_t>(Dictionary_PositionOf(dict, item));
    char *at = part->number;
    *at++ = '[';
    // One byte is held back for the ']'. to_chars writes no terminator, so the part is described
    // by its length alone. The longest int32_t takes 11 characters, which with both brackets makes
    // 13 of the 16.
    at = std::to_chars(at, part->number + sizeof part->number - 1, index).ptr;
    *at++ = ']';
    part->length = static_cast<size_t>(at - part->number);
    part->text = part->number;
}

} // namespace

// ---- Look-ups -----------------------------------------------------------------------------------------------------

bool Dictionary_FindItemByKey(Dictionary *dict, const char *key, DictionaryItem *start, DictionaryItem **item) {
    DICTIONARY_CHECK(dict);
    CHECK_POINTER(key);
    Clear(item);
    // The search begins at start itself, not behind it, so a caller that wants the next match has
    // to pass the item after the last one found.
    DictionaryItem *from = start != nullptr ? start : dict->First;
    if (from == nullptr)
        return false;
    DICTIONARY_CHECK_ITEM(from);
    if (start != nullptr && !Dictionary_Holds(dict, from))
        return false;
    key = Dictionary_SkipAttributePrefix(dict, key);
    // Stays -1 when the key is not in brackets. A negative number such as "[-1]" is treated the
    // same way, as a key and not as a position.
    int64_t n = -1;
    size_t keyLength = strlen(key);
    if (keyLength >= 2 && key[0] == '[' && key[keyLength - 1] == ']')
        n = ParseAutoBase(key + 1);

    if (Dictionary_IndexOf(dict) == nullptr) {
        if (n < 0) {
            *item = Dictionary_FindKeyedItem(dict, key, keyLength, from);
            return *item != nullptr;
        }
        // Positions count from the start item, not from the first of the Dictionary. An item whose
        // key is literally "[2]" also matches, and whichever of the two comes first is the answer.
        int64_t i = 0;
        for (DictionaryItem *at = from; at != nullptr; at = at->Next, i++) {
            if (i == n || Dictionary_ItemKeyIs(dict, at, key, keyLength)) {
                *item = at;
                return true;
            }
        }
        return false;
    }
    DictionaryItem *byKey = Dictionary_FindKeyedItem(dict, key, keyLength, from);
    DictionaryItem *byPosition = nullptr;
    if (n >= 0) {
        // With a start item at position 2, "[1]" means position 3.
        uint64_t position = Dictionary_PositionOf(dict, from) + static_cast<uint64_t>(n);
        if (position < dict->Count)
            byPosition = Dictionary_ItemAt(dict, static_cast<size_t>(position));
    }
    const DictionaryIndex *index = Dictionary_ExistingIndex(dict);
    // Picks the earlier of the two matches, as the walk without an index does. When neither exists
    // the result is null.
    if (byKey == nullptr ||
        (byPosition != nullptr && Dictionary_OrderOf(index, byPosition) < Dictionary_OrderOf(index, byKey)))
        byKey = byPosition;
    *item = byKey;
    return byKey != nullptr;
}

bool Dictionary_FindItemByPath(Dictionary *dict, const char *path, Dictionary **owner, DictionaryItem **item) {
    DICTIONARY_CHECK(dict);
    CHECK_POINTER(path);
    Clear(item);
    // The owner is optional, the item is not. Resolve writes both on success alone, so after a
    // failure both are null.
    if (owner != nullptr)
        *owner = nullptr;
    Dictionary *foundOwner = nullptr;
    if (!Resolve(dict, path, &foundOwner, item))
        return false;
    if (owner != nullptr)
        *owner = foundOwner;
    return true;
}

bool Dictionary_HasPath(Dictionary *dict, const char *path) {
    DictionaryItem *item = nullptr;
    return Dictionary_FindItemByPath(dict, path, nullptr, &item);
}

bool Dictionary_GetItemPath(Dictionary *dict, DictionaryItem *item, Dictionary *ancestor, char *buffer, size_t size) {
    DICTIONARY_CHECK(dict);
    DICTIONARY_CHECK_ITEM(item);
    if (size > 0)
        CHECK_POINTER(buffer);
    // Two walks up the tree: the first measures the whole path, the second writes each part at its place counted
    // from the end, so that no scratch copy is needed and a long path is cut at its end.
    auto startsIndex = [](const PathPart &part) { return part.length > 0 && part.text[0] == '['; };
    PathPart part;
    PartOf(dict, item, &part);
    size_t full = part.length;
    bool lowerIsIndex = startsIndex(part);
    bool reached = true;
    // The ancestor's own item is not part of the path. With a null ancestor the walk ends at the
    // root and counts as reached; with one that is not above the item the result is false, yet the
    // path from the root is still written.
    for (Dictionary *current = dict; current != ancestor; current = Dictionary_ParentOf(current)) {
        if (Dictionary_ParentOf(current) == nullptr || current->ParentItem == nullptr) {
            reached = ancestor == nullptr;
            break;
        }
        PartOf(Dictionary_ParentOf(current), current->ParentItem, &part);
        // A dot stands before a part unless that part begins with '['. "servers[1].port" is
        // measured from the end as 4, then 3 + 1, then 7 + 0, which makes 15.
        full += part.length + (lowerIsIndex ? 0 : 1);
        lowerIsIndex = startsIndex(part);
    }
    // A size of 0 just asks whether the ancestor is above the item. It has to leave here, because
    // the size - 1 below would wrap around.
    if (size == 0)
        return reached;
    size_t limit = std::min(full, std::min(size, kDictionaryPathSize) - 1);
    auto put = [&](size_t end, const char *text, size_t length) {
        // Parts are placed where they would stand in the full path, and bytes at or beyond the
        // limit are dropped. With a size of 8, "servers[1].port" leaves "servers" and the
        // terminator.
        size_t begin = end - length;
        for (size_t i = 0; i < length && begin + i < limit; i++)
            buffer[begin + i] = text[i];
    };
    size_t end = full;
    PartOf(dict, item, &part);
    put(end, part.text, part.length);
    end -= part.length;
    lowerIsIndex = startsIndex(part);
    // Has to stop at the same level as the measuring walk; then end comes down to exactly 0 and no
    // part is placed before the buffer.
    for (Dictionary *current = dict;
         current != ancestor && Dictionary_ParentOf(current) != nullptr && current->ParentItem != nullptr;
         current = Dictionary_ParentOf(current)) {
        // put receives the old value of end and writes the dot just below it; the decrement then
        // makes room for the next part.
        if (!lowerIsIndex)
            put(end--, ".", 1);
        PartOf(Dictionary_ParentOf(current), current->ParentItem, &part);
        put(end, part.text, part.length);
        end -= part.length;
        lowerIsIndex = startsIndex(part);
    }
    buffer[limit] = '\0';
    return reached;
}

// ---- Making levels and setting by path --------------------------------------------------------------------------

bool Dictionary_EnsurePath(Dictionary *dict, const char *path, Dictionary **last) {
    DICTIONARY_CHECK(dict);
    CHECK_POINTER(path);
    Clear(last);
    if (*path == '\0') {
        *last = dict;
        return true;
    }
    Dictionary *current = dict;
    std::string_view rest(path);
    while (true) {
        size_t dot = rest.find('.');
        // White space around a component is dropped, so "a . b" means the same as "a.b". Without a
        // further dot, substr takes all that is left.
        std::string field(Str_Trim(rest.substr(0, dot)));
        // A trailing '~' asks for a new child even if one with that key exists, which is how
        // repeated items are made: "list.item~" adds another "item" on each call.
        if (!field.empty() && field.back() == '~') {
            field.pop_back();
            current = Dictionary_AddChildDictionary(current, field.c_str(), nullptr);
        } else {
            DictionaryItem *found = nullptr;
            // The component goes through the path resolver, so an existing level can also be named
            // by a selector such as "[0]".
            if (Dictionary_FindItemByPath(current, field.c_str(), nullptr, &found)) {
                Dictionary *child = Dictionary_ItemChild(current, found);
                // An existing scalar is not replaced by a level; the call fails instead. Levels
                // made for earlier components stay, and *last remains null.
                if (child == nullptr)
                    return false;
                current = child;
            } else {
                current = Dictionary_AddChildDictionary(current, field.c_str(), nullptr);
            }
        }
        if (current == nullptr)
            return false;
        if (dot == std::string_view::npos)
            break;
        rest.remove_prefix(dot + 1);
    }
    *last = current;
    return true;
}

namespace {

// Splits a setter's path at its last '.': the Dictionary made for the part before it, and the key after it.
bool PrepareSet(Dictionary *dict, const char *path, Dictionary **target, std::string *key) {
    DICTIONARY_CHECK(dict);
    CHECK_POINTER(path);
    // A path longer than kDictionaryPathSize - 1 bytes is cut to that length before it is split.
    std::string text(path, strnlen(path, kDictionaryPathSize - 1));
    size_t dot = text.rfind('.');
    if (dot == std::string::npos) {
        *target = dict;
        *key = std::move(text);
        return true;
    }
    *key = text.substr(dot + 1);
    // The key has to be copied out before this, as the resize drops it. "a.b.c" becomes the key
    // "c" and the path "a.b"; ".c" leaves an empty path, for which Dictionary_EnsurePath returns
    // dict itself.
    text.resize(dot);
    return Dictionary_EnsurePath(dict, text.c_str(), target);
}

} // namespace

bool Dictionary_SetStringByPathN(Dictionary *dict, const char *path, const char *text, size_t length) {
    Dictionary *target = nullptr;
    std::string key;
    // Missing levels are made before the value is set, and nothing here removes them again if
    // setting it fails. The other setters by path work the same way.
    if (!PrepareSet(dict, path, &target, &key))
        return false;
    return Dictionary_SetStringByKeyN(target, key.c_str(), text, length);
}

bool Dictionary_SetStringByPath(Dictionary *dict, const char *path, const char *text) {
    // A null text is passed on with length 0, since strlen must not be given a null pointer.
    return Dictionary_SetStringByPathN(dict, path, text, text != nullptr ? strlen(text) : 0);
}

bool Dictionary_SetInt64ByPath(Dictionary *dict, const char *path, int64_t value) {
    Dictionary *target = nullptr;
    std::string key;
    if (!PrepareSet(dict, path, &target, &key))
        return false;
    return Dictionary_SetInt64ByKey(target, key.c_str(), value);
}

bool Dictionary_SetFloat64ByPath(Dictionary *dict, const char *path, double value) {
    Dictionary *target = nullptr;
    std::string key;
    if (!PrepareSet(dict, path, &target, &key))
        return false;
    return Dictionary_SetFloat64ByKey(target, key.c_str(), value);
}

bool Dictionary_SetBooleanByPath(Dictionary *dict, const char *path, bool value) {
    Dictionary *target = nullptr;
    std::string key;
    if (!PrepareSet(dict, path, &target, &key))
        return false;
    return Dictionary_SetBooleanByKey(target, key.c_str(), value);
}

// ---- Getters by path ----------------------------------------------------------------------------------------------

namespace {

// Returns null when the path leads nowhere. The getters pass the owner found here, not their own
// dict, to the item functions, because the item may lie several levels further down.
DictionaryItem *ItemAtPath(Dictionary *dict, const char *path, Dictionary **owner) {
    DictionaryItem *item = nullptr;
    Dictionary_FindItemByPath(dict, path, owner, &item);
    return item;
}

} // namespace

bool Dictionary_GetStringByPath(Dictionary *dict, const char *path, const char **text) {
    Clear(text);
    Dictionary *owner = nullptr;
    DictionaryItem *item = ItemAtPath(dict, path, &owner);
    // The null test has to come first: without an item the owner is null as well.
    return item != nullptr && Dictionary_GetItemString(owner, item, text);
}

bool Dictionary_GetValueByPath(Dictionary *dict, const char *path, const char **text, size_t *length) {
    Clear(text);
    // The length is optional here, unlike the text.
    if (length != nullptr)
        *length = 0;
    Dictionary *owner = nullptr;
    DictionaryItem *item = ItemAtPath(dict, path, &owner);
    return item != nullptr && Dictionary_GetItemValue(owner, item, text, length);
}

bool Dictionary_GetInt32ByPath(Dictionary *dict, const char *path, int32_t *value) {
    Clear(value);
    Dictionary *owner = nullptr;
    DictionaryItem *item = ItemAtPath(dict, path, &owner);
    return item != nullptr && Dictionary_GetItemInt32(owner, item, value);
}

bool Dictionary_GetInt64ByPath(Dictionary *dict, const char *path, int64_t *value) {
    Clear(value);
    Dictionary *owner = nullptr;
    DictionaryItem *item = ItemAtPath(dict, path, &owner);
    return item != nullptr && Dictionary_GetItemInt64(owner, item, value);
}

bool Dictionary_GetFloat64ByPath(Dictionary *dict, const char *path, double *value) {
    Clear(value);
    Dictionary *owner = nullptr;
    DictionaryItem *item = ItemAtPath(dict, path, &owner);
    return item != nullptr && Dictionary_GetItemFloat64(owner, item, value);
}

bool Dictionary_GetBooleanByPath(Dictionary *dict, const char *path, bool *value) {
    Clear(value);
    Dictionary *owner = nullptr;
    DictionaryItem *item = ItemAtPath(dict, path, &owner);
    return item != nullptr && Dictionary_GetItemBoolean(owner, item, value);
}

bool Dictionary_GetListByPath(Dictionary *dict, const char *path, Dictionary **child) {
    Clear(child);
    Dictionary *owner = nullptr;
    DictionaryItem *item = ItemAtPath(dict, path, &owner);
    // Accepts just items whose type is List, where Dictionary_GetChildByPath takes an item of
    // whatever type as long as it has a child.
    if (item == nullptr || (item->Flags & kItemTypeMask) != DictionaryType_List)
        return false;
    *child = Dictionary_ItemChild(owner, item);
    return *child != nullptr;
}

bool Dictionary_GetChildByPath(Dictionary *dict, const char *path, Dictionary **child) {
    Clear(child);
    Dictionary *owner = nullptr;
    DictionaryItem *item = ItemAtPath(dict, path, &owner);
    if (item == nullptr)
        return false;
    *child = Dictionary_ItemChild(owner, item);
    return *child != nullptr;
}

std::optional<std::string> Dictionary_GetOptionalStringByPath(Dictionary *dict, const char *path) {
    const char *text = nullptr;
    if (!Dictionary_GetStringByPath(dict, path, &text))
        return std::nullopt;
    // The text is copied, so the result outlives later changes to the Dictionary. An empty string
    // is a found value; a missing path or a failed read gives nullopt.
    return std::string(text);
}

bool Dictionary_CopyStringByPath(Dictionary *dict, const char *path, char *buffer, size_t size) {
    if (size > 0)
        CHECK_POINTER(buffer);
    Dictionary *owner = nullptr;
    DictionaryItem *item = ItemAtPath(dict, path, &owner);
    if (item == nullptr) {
        // Hands over an empty text for a missing path, so that the caller does not go on with what
        // the buffer held before.
        Str_CopyView(buffer, std::string_view(), size);
        return false;
    }
    return Dictionary_CopyItemString(owner, item, buffer, size);
}

// ---- Path texts ---------------------------------------------------------------------------------------------------

std::string Dictionary_GetPathLeaf(const char *path) {
    CHECK_POINTER(path);
    const char *last = nullptr;
    if (!Str_FindLastAnyChar(path, ".[\\", &last))
        return std::string(path);
    // A dot or backslash is left out of the leaf but a '[' is kept, so that the leaf can still be
    // told from a plain key: "a.b" gives "b" and "a.b[2]" gives "[2]".
    return std::string(*last == '[' ? last : last + 1);
}

std::string Dictionary_GetPathParent(const char *path) {
    CHECK_POINTER(path);
    const char *last = nullptr;
    // A path without a separator, or with its last one at the very start as in "[2]", has no
    // parent and gives an empty string. Otherwise the separator is left out too: "a.b[2]" gives
    // "a.b".
    if (!Str_FindLastAnyChar(path, ".[\\", &last) || last == path)
        return std::string();
    return std::string(path, static_cast<size_t>(last - path));
}
