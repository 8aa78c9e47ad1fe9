// The universal value: an ordered list of items with optional keys, a 3-bit type and either a value text or a child
// Dictionary, with key paths, change callbacks, merge and sync, key=value text forms and the plug-in operations table.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

typedef struct Dictionary Dictionary;
typedef struct DictionaryItem DictionaryItem;

// Class tags checked on entry to every operation.
constexpr uint32_t kDictionaryClassId = 0xc1d1faa9u;
constexpr uint32_t kDictionaryItemTag = 0x4139ca17u;

// Item type codes (flags bits 0-2).
enum DictionaryType : uint32_t {
    DictionaryType_Unknown = 0,
    DictionaryType_Null = 1,
    DictionaryType_Boolean = 2,
    DictionaryType_Int64 = 3,
    DictionaryType_Float64 = 4,
    DictionaryType_String = 5,
    DictionaryType_List = 6,
    DictionaryType_Dictionary = 7,
};

// Merge flags.
enum DictionaryMergeFlags : uint32_t {
    DictionaryMerge_Overwrite = 0x1,        // an existing key takes the source item's type, attribute flag and value
    DictionaryMerge_InsertAfterLast = 0x2,  // new items go after the item merged just before (the first at the front)
    DictionaryMerge_KeepListContents = 0x4, // a target List keeps its elements; source elements are added after them
    DictionaryMerge_SkipAttributes = 0x8,   // source attribute items are not merged
};

// Change callbacks; each is told on the changed Dictionary and on every ancestor, with the item's key path relative
// to the Dictionary told. Results are ignored.
typedef bool (*DictionaryRemoveCallback)(Dictionary *dict, DictionaryItem *item, void *user, const char *path);
typedef bool (*DictionaryAddCallback)(Dictionary *dict, DictionaryItem *item, void *user, const char *path,
                                      const char *oldKey);
typedef bool (*DictionaryChangeCallback)(Dictionary *dict, DictionaryItem *item, void *user, const char *path,
                                         const char *oldValue, int32_t oldLength);
// Writes one output line; called once per line with a printf-style format (the core formatter's) and its arguments.
typedef void (*DictionaryPrintCallback)(void *user, const char *format, ...);

// Visitors of the iteration operations; false stops the walk.
typedef bool (*DictionaryKeyVisitor)(void *user, const char *key);
typedef bool (*DictionaryKeyValueVisitor)(void *user, const char *key, const char *value, uint32_t length);
typedef bool (*DictionaryKeyStringVisitor)(void *user, const char *key, const char *value);
typedef bool (*DictionaryItemVisitor)(void *user, Dictionary *dict, DictionaryItem *item);
typedef bool (*DictionaryInt32Visitor)(void *user, int32_t value);
typedef std::function<bool(std::string_view)> DictionaryValueVisitor;
typedef std::function<bool(const std::string &)> DictionaryStringVisitor;
// Decides whether a source item is copied by the sync operations; true copies it.
typedef bool (*DictionarySyncFilter)(Dictionary *target, void *user, Dictionary *source, DictionaryItem *sourceItem);

// ---- Lifecycle and modes ----------------------------------------------------------------------------------------

// A new empty root (reference count 1): case-sensitive, attribute mode on, duplicate keys allowed.
Dictionary *Dictionary_Create();
// Adds a reference; returns the dict.
Dictionary *Dictionary_AddRef(Dictionary *dict);
// Drops a reference through the caller's variable and clears it; returns the remaining count (0: destroyed).
int32_t Dictionary_Release(Dictionary **dict);
// The same operation as Dictionary_Release, under the name plug-in libraries receive it by.
int32_t Dictionary_Delete(Dictionary **dict);
// The delete function: frees every item (children recursively) and the object; clears the pointer.
void Dictionary_Destroy(Dictionary **dict);
// Fills the fields after the class header with their initial values; true.
bool Dictionary_Init(Dictionary *dict);
// Keys compare byte for byte (true) or with ASCII letters folded (false), in this Dictionary and not its children;
// true.
bool Dictionary_SetCaseSensitive(Dictionary *dict, bool caseSensitive);
// true when keys compare exactly.
bool Dictionary_GetCaseSensitive(Dictionary *dict);
// Attribute mode: keys given with a leading '#' or '.' are stored without it and flagged as attributes; true.
bool Dictionary_SetAttributeMode(Dictionary *dict, bool on);
bool Dictionary_GetAttributeMode(Dictionary *dict);
// With false, items added later may not repeat an existing key; true.
bool Dictionary_SetAllowDuplicates(Dictionary *dict, bool allow);
bool Dictionary_GetAllowDuplicates(Dictionary *dict);
// The parent Dictionary and the parent's item holding this one (each out may be null); true when both exist.
bool Dictionary_GetParent(Dictionary *dict, Dictionary **parent, DictionaryItem **parentItem);
// Set the parent links (used when a child is made); true.
bool Dictionary_SetParent(Dictionary *dict, Dictionary *parent);
bool Dictionary_SetParentItem(Dictionary *dict, DictionaryItem *parentItem);
// The label that follows the id in this Dictionary's log lines; the caller keeps the text alive; true.
bool Dictionary_SetLogParent(Dictionary *dict, const char *label);
// "Unknown", "Null", "Boolean", "Int64", "Float64", "String", "List" or "Dictionary"; "Unknown" outside 0-7.
const char *Dictionary_GetTypeName(uint32_t type);

// ---- Items and navigation (positions count from 0) ---------------------------------------------------------------

// Appends a new Unknown item; true when an item came out (with duplicates refused: the existing item of the key).
bool Dictionary_AddItem(Dictionary *dict, const char *key, DictionaryItem **item);
// Inserts a new item after `after` (at the front when null); false for an `after` not in this Dictionary, or with
// duplicates refused and the key present (the existing item is then stored in the out item).
bool Dictionary_InsertItem(Dictionary *dict, DictionaryItem *after, const char *key, DictionaryItem **item);
// Inserts after the last item; returns the insertion's own result; the out item may be null.
bool Dictionary_AppendItem(Dictionary *dict, const char *key, DictionaryItem **item);
// Removes and frees the item (remove callbacks told first) and clears the caller's pointer; true. The item leaves the
// Dictionary it is in, which may be another one of dict's tree; false, and nothing changes, for an item of another
// tree or one still waiting in a container item (Dictionary_AddTypedValueToItem).
bool Dictionary_RemoveItem(Dictionary *dict, DictionaryItem **item);
// Removes the first item with the key; false when none.
bool Dictionary_RemoveKey(Dictionary *dict, const char *key);
// Frees every item without telling any callback; true.
bool Dictionary_Clear(Dictionary *dict);
// Number of items.
uint32_t Dictionary_GetCount(Dictionary *dict);
// false on an empty Dictionary.
bool Dictionary_GetFirstItem(Dictionary *dict, DictionaryItem **item);
bool Dictionary_GetLastItem(Dictionary *dict, DictionaryItem **item);
// false at the end (start).
bool Dictionary_GetNextItem(Dictionary *dict, DictionaryItem *item, DictionaryItem **next);
bool Dictionary_GetPreviousItem(Dictionary *dict, DictionaryItem *item, DictionaryItem **previous);
// The item n places after `start` (default the first); negative n counts back (without start: -1 is the last);
// false when the walk leaves the list.
bool Dictionary_GetItemByIndex(Dictionary *dict, int32_t n, DictionaryItem *start, DictionaryItem **item);
// Position of the item; false for an item not linked into this Dictionary.
bool Dictionary_GetItemIndex(Dictionary *dict, DictionaryItem *item, int32_t *index);
// Some item has the key.
bool Dictionary_HasKey(Dictionary *dict, const char *key);

// ---- Item accessors -----------------------------------------------------------------------------------------------

// Every item setter (SetItemType to SetItemBoolean) takes an item of any Dictionary of dict's tree; an item of another
// tree is refused: false, an error logged, and the item stays as it was.

// Changes the type: clears the value, frees a child, makes an empty child for List and Dictionary; true. The item
// may be in another Dictionary of dict's tree; false, and nothing changes, for an item of another tree.
bool Dictionary_SetItemType(Dictionary *dict, DictionaryItem *item, uint32_t type);
// The type code (flags bits 0-2).
uint32_t Dictionary_GetItemType(Dictionary *dict, DictionaryItem *item);
bool Dictionary_IsItemType(Dictionary *dict, DictionaryItem *item, uint32_t type);
// Type is List or Dictionary.
bool Dictionary_IsItemContainer(Dictionary *dict, DictionaryItem *item);
bool Dictionary_IsItemNull(Dictionary *dict, DictionaryItem *item);
// true and no effect (false for an item of another tree): an item becomes Null through Dictionary_SetItemType.
bool Dictionary_SetItemNull(Dictionary *dict, DictionaryItem *item);
// Sets or clears the attribute flag without a callback; true.
bool Dictionary_SetItemAttribute(Dictionary *dict, DictionaryItem *item, bool attribute);
// Attribute mode is on and the item's attribute flag is set.
bool Dictionary_IsItemAttribute(Dictionary *dict, DictionaryItem *item);
// Sets the key (null: keyless); a leading '#' or '.' in attribute mode flags the item; true. The item may be in
// another Dictionary of dict's tree; false for an item of another tree.
bool Dictionary_SetItemKey(Dictionary *dict, DictionaryItem *item, const char *key);
bool Dictionary_SetItemKeyN(Dictionary *dict, DictionaryItem *item, const char *key, size_t length);
// Pointer to the key text; false (null) for a keyless item.
bool Dictionary_GetItemKey(Dictionary *dict, DictionaryItem *item, const char **key);
// Copies the key (empty when keyless) into the buffer, terminated and cut to size - 1; true when the item has a key.
bool Dictionary_CopyItemKey(Dictionary *dict, DictionaryItem *item, char *buffer, size_t size);
// Sets the value text (length 0 removes it); change callbacks for Int64, Float64 and String items; true. false, and
// nothing changes, for an item of another tree than dict's.
bool Dictionary_SetItemValue(Dictionary *dict, DictionaryItem *item, const char *text, size_t length);
// The value text as the type gives it ("null", "true"/"false", "" for an empty String); false when there is none.
bool Dictionary_GetItemValue(Dictionary *dict, DictionaryItem *item, const char **text, size_t *length);
// Sets the value text without changing the type; a Null item is left unchanged; true.
bool Dictionary_SetItemString(Dictionary *dict, DictionaryItem *item, const char *text);
bool Dictionary_SetItemStringN(Dictionary *dict, DictionaryItem *item, const char *text, size_t length);
// Formats the value text with the core formatter; false (the text made so far kept) at an unlisted conversion.
bool Dictionary_SetItemStringFormat(Dictionary *dict, DictionaryItem *item, const char *format, ...);
bool Dictionary_SetItemStringFormatV(Dictionary *dict, DictionaryItem *item, const char *format, va_list args);
// String items only: the value text ("" when none); false for other types.
bool Dictionary_GetItemString(Dictionary *dict, DictionaryItem *item, const char **text);
// Copies the String value (empty otherwise), terminated and cut to size - 1; true when the item is a String.
bool Dictionary_CopyItemString(Dictionary *dict, DictionaryItem *item, char *buffer, size_t size);
// Value text "%lli" / "%jg" of the number; the type is not changed; true.
bool Dictionary_SetItemInt64(Dictionary *dict, DictionaryItem *item, int64_t value);
bool Dictionary_SetItemFloat64(Dictionary *dict, DictionaryItem *item, double value);
// Int64 and Float64 items only; an integer written with an exponent reads exactly ("1e5" is 100000), a fraction is
// cut off; false for other types and for a value outside the target range; no value gives true with 0.
bool Dictionary_GetItemInt64(Dictionary *dict, DictionaryItem *item, int64_t *value);
bool Dictionary_GetItemInt32(Dictionary *dict, DictionaryItem *item, int32_t *value);
// Int64 and Float64 items only: the longest number at the start of the text (after white space), 0.0 when none.
bool Dictionary_GetItemFloat64(Dictionary *dict, DictionaryItem *item, double *value);
// Sets the boolean flag (the type is not changed); the change callbacks hear of a change; true.
bool Dictionary_SetItemBoolean(Dictionary *dict, DictionaryItem *item, bool value);
// Boolean items only; false for other types.
bool Dictionary_GetItemBoolean(Dictionary *dict, DictionaryItem *item, bool *value);
// The child Dictionary of a List or Dictionary item; false when there is none. The item is dict's or, found at some
// cost, another Dictionary's of its tree.
bool Dictionary_GetItemChild(Dictionary *dict, DictionaryItem *item, Dictionary **child);

// ---- Typed access by key and by position ----------------------------------------------------------------------
// The setters reuse the first item that has the key and append one when there is none; they return true.

bool Dictionary_EnsureKey(Dictionary *dict, const char *key, DictionaryItem **item);
// Find or append, then List / Dictionary (a container of that type keeps its child). Out pointers may be null.
bool Dictionary_EnsureListByKey(Dictionary *dict, const char *key, DictionaryItem **item, Dictionary **child);
bool Dictionary_EnsureDictionaryByKey(Dictionary *dict, const char *key, DictionaryItem **item, Dictionary **child);
// Appends keyless Unknown items until the index exists; the item at the index; false when none.
bool Dictionary_EnsureIndex(Dictionary *dict, int32_t index, DictionaryItem **item);
bool Dictionary_EnsureListByIndex(Dictionary *dict, int32_t index, DictionaryItem **item, Dictionary **child);
bool Dictionary_EnsureDictionaryByIndex(Dictionary *dict, int32_t index, DictionaryItem **item, Dictionary **child);
bool Dictionary_SetStringByKey(Dictionary *dict, const char *key, const char *text);
bool Dictionary_SetStringByKeyN(Dictionary *dict, const char *key, const char *text, size_t length);
// false (the text made so far kept) at an unlisted conversion.
bool Dictionary_SetStringFormatByKey(Dictionary *dict, const char *key, const char *format, ...);
bool Dictionary_SetStringFormatByKeyV(Dictionary *dict, const char *key, const char *format, va_list args);
bool Dictionary_SetInt64ByKey(Dictionary *dict, const char *key, int64_t value);
bool Dictionary_SetFloat64ByKey(Dictionary *dict, const char *key, double value);
bool Dictionary_SetBooleanByKey(Dictionary *dict, const char *key, bool value);
// Dictionary_AddItem, Dictionary_SetItemType and (unless the text is null) Dictionary_SetItemValue in one step, as
// a reader building a tree calls it; the out item may be null; true when an item came out.
bool Dictionary_AddTypedValue(Dictionary *dict, const char *key, uint32_t type, const char *text, size_t length,
                              DictionaryItem **item);
// Dictionary_AddTypedValue on the child of a List or Dictionary item (of dict's tree), without making the child: the
// items wait in the container until its child is first asked for, which spares a reader the child objects of a large
// tree nobody walks. In a tree with change callbacks, or for a child that refuses duplicate keys, the child is made
// and the item added to it. false for any other item, and for a container of another tree.
bool Dictionary_AddTypedValueToItem(Dictionary *dict, DictionaryItem *container, const char *key, uint32_t type,
                                    const char *text, size_t length, DictionaryItem **item);
// Dictionary_AddTypedValueToItem with the key's length given (a reader has measured it); the key's bytes hold no NUL
// and need no terminator. The container must be of dict's tree: a reader filling its own tree is not checked, which
// would cost it a search per value.
bool Dictionary_AddTypedValueToItemN(Dictionary *dict, DictionaryItem *container, const char *key, size_t keyLength,
                                     uint32_t type, const char *text, size_t length, DictionaryItem **item);
// Dictionary_AddItem, then type and value; the out item may be null; true when an item came out.
bool Dictionary_AddNull(Dictionary *dict, const char *key, DictionaryItem **item);
bool Dictionary_AddString(Dictionary *dict, const char *key, const char *text, DictionaryItem **item);
bool Dictionary_AddStringN(Dictionary *dict, const char *key, const char *text, size_t length, DictionaryItem **item);
bool Dictionary_AddInt64(Dictionary *dict, const char *key, int64_t value, DictionaryItem **item);
bool Dictionary_AddFloat64(Dictionary *dict, const char *key, double value, DictionaryItem **item);
bool Dictionary_AddBoolean(Dictionary *dict, const char *key, bool value, DictionaryItem **item);
bool Dictionary_AddList(Dictionary *dict, const char *key, Dictionary **child, DictionaryItem **item);
bool Dictionary_AddDictionary(Dictionary *dict, const char *key, Dictionary **child, DictionaryItem **item);
// As Dictionary_AddDictionary, returning the child (null on failure).
Dictionary *Dictionary_AddChildDictionary(Dictionary *dict, const char *key, DictionaryItem **item);
// The type code of the key's first item; false, with type 0, for a key that is not there.
bool Dictionary_GetTypeByKey(Dictionary *dict, const char *key, uint32_t *type);
// The getters below read the first item with the key; false when none or of the wrong type.
bool Dictionary_GetStringByKey(Dictionary *dict, const char *key, const char **text);
bool Dictionary_GetValueByKey(Dictionary *dict, const char *key, const char **text, size_t *length);
bool Dictionary_GetInt32ByKey(Dictionary *dict, const char *key, int32_t *value);
bool Dictionary_GetInt64ByKey(Dictionary *dict, const char *key, int64_t *value);
bool Dictionary_GetFloat64ByKey(Dictionary *dict, const char *key, double *value);
bool Dictionary_GetBooleanByKey(Dictionary *dict, const char *key, bool *value);
bool Dictionary_GetListByKey(Dictionary *dict, const char *key, Dictionary **child);
bool Dictionary_GetDictionaryByKey(Dictionary *dict, const char *key, Dictionary **child);
bool Dictionary_GetListByIndex(Dictionary *dict, int32_t index, Dictionary **child);
bool Dictionary_GetDictionaryByIndex(Dictionary *dict, int32_t index, Dictionary **child);
// Copies the String value of the key (empty when missing or not a String); true when the String exists.
bool Dictionary_CopyStringByKey(Dictionary *dict, const char *key, char *buffer, size_t size);
// Engaged only for a String item.
std::optional<std::string> Dictionary_GetOptionalStringByKey(Dictionary *dict, const char *key);
// Engaged only for a Boolean item.
std::optional<bool> Dictionary_GetOptionalBooleanByKey(Dictionary *dict, const char *key);
// The key; disengaged for a keyless item.
std::optional<std::string> Dictionary_GetOptionalItemKey(Dictionary *dict, DictionaryItem *item);
// The String value; engaged only for a String item.
std::optional<std::string> Dictionary_GetOptionalItemString(Dictionary *dict, DictionaryItem *item);
// The String value of the key, or for a List or Dictionary the String values of its items joined without a
// separator; disengaged when the key is missing.
std::optional<std::string> Dictionary_GetListStringByKey(Dictionary *dict, const char *key);

// ---- Callbacks and printing ---------------------------------------------------------------------------------------

// Set (a null function clears) or read a slot; the user object is not referenced. Getters: true when set.
bool Dictionary_SetRemoveCallback(Dictionary *dict, void *user, DictionaryRemoveCallback function);
bool Dictionary_GetRemoveCallback(Dictionary *dict, void **user, DictionaryRemoveCallback *function);
bool Dictionary_SetAddCallback(Dictionary *dict, void *user, DictionaryAddCallback function);
bool Dictionary_GetAddCallback(Dictionary *dict, void **user, DictionaryAddCallback *function);
bool Dictionary_SetChangeCallback(Dictionary *dict, void *user, DictionaryChangeCallback function);
bool Dictionary_GetChangeCallback(Dictionary *dict, void **user, DictionaryChangeCallback *function);
// The print channel; without one, lines go to the log at level DEBUG.
bool Dictionary_SetPrintCallback(Dictionary *dict, void *user, DictionaryPrintCallback function);
bool Dictionary_GetPrintCallback(Dictionary *dict, void **user, DictionaryPrintCallback *function);
// Prints the formatted text, one print call per line, indented 4 spaces per depth level; true.
bool Dictionary_Print(Dictionary *dict, const char *format, ...);
bool Dictionary_PrintIndented(Dictionary *dict, int32_t depth, const char *format, ...);
bool Dictionary_PrintV(Dictionary *dict, int32_t depth, const char *format, va_list args);

// ---- Key paths ('repository.storage[0].type', 'list.[last-child]', 'server.[name=alpha].port') -----------------

// The first item from `start` (default: the first item) whose key matches; '[n]' also selects the n-th item.
bool Dictionary_FindItemByKey(Dictionary *dict, const char *key, DictionaryItem *start, DictionaryItem **item);
// Follows a key path to its item and to the Dictionary holding it (owner may be null); false when some step of the
// path leads nowhere. The selector '[key=value]' matches the current Dictionary when one of its items has that
// key and that value text; it selects the current Dictionary's own item and resolves the rest inside it.
bool Dictionary_FindItemByPath(Dictionary *dict, const char *path, Dictionary **owner, DictionaryItem **item);
// The path resolves.
bool Dictionary_HasPath(Dictionary *dict, const char *path);
// Writes the item's path relative to the ancestor (null: the root); true when the ancestor (or root) was reached.
bool Dictionary_GetItemPath(Dictionary *dict, DictionaryItem *item, Dictionary *ancestor, char *buffer, size_t size);
// Walks or creates Dictionary levels for every '.'-separated field ('x~' always adds a new level); the last
// Dictionary reached; false when the walk meets a scalar.
bool Dictionary_EnsurePath(Dictionary *dict, const char *path, Dictionary **last);
// The item getters on the item at the path; false when the path does not resolve.
bool Dictionary_GetStringByPath(Dictionary *dict, const char *path, const char **text);
bool Dictionary_GetValueByPath(Dictionary *dict, const char *path, const char **text, size_t *length);
bool Dictionary_GetInt32ByPath(Dictionary *dict, const char *path, int32_t *value);
bool Dictionary_GetInt64ByPath(Dictionary *dict, const char *path, int64_t *value);
bool Dictionary_GetFloat64ByPath(Dictionary *dict, const char *path, double *value);
bool Dictionary_GetBooleanByPath(Dictionary *dict, const char *path, bool *value);
// The child when the item found is a List.
bool Dictionary_GetListByPath(Dictionary *dict, const char *path, Dictionary **child);
// The child of the item found (List or Dictionary).
bool Dictionary_GetChildByPath(Dictionary *dict, const char *path, Dictionary **child);
// The String value at the path; disengaged otherwise.
std::optional<std::string> Dictionary_GetOptionalStringByPath(Dictionary *dict, const char *path);
// Copies the String value at the path (empty when absent); true when present.
bool Dictionary_CopyStringByPath(Dictionary *dict, const char *path, char *buffer, size_t size);
// Makes the parent levels (Dictionary_EnsurePath up to the last '.') and sets the last part as a key in them;
// false, changing nothing, when the parent path runs through a scalar.
bool Dictionary_SetStringByPath(Dictionary *dict, const char *path, const char *text);
bool Dictionary_SetStringByPathN(Dictionary *dict, const char *path, const char *text, size_t length);
bool Dictionary_SetInt64ByPath(Dictionary *dict, const char *path, int64_t value);
bool Dictionary_SetFloat64ByPath(Dictionary *dict, const char *path, double value);
bool Dictionary_SetBooleanByPath(Dictionary *dict, const char *path, bool value);
// The last step of a path: what follows its final '.', '[' or '\', a '[' included; a path of one step whole.
std::string Dictionary_GetPathLeaf(const char *path);
// A path without its last step (cut before the final '.', '[' or '\'); empty for a path of one step or one whose
// only separator leads it.
std::string Dictionary_GetPathParent(const char *path);

// ---- Iteration, search and pruning --------------------------------------------------------------------------------
// Each iteration returns the number of visits that returned true and stops at the first false.

int32_t Dictionary_ForEachKey(Dictionary *dict, void *user, DictionaryKeyVisitor visitor);
int32_t Dictionary_ForEachKeyValue(Dictionary *dict, void *user, DictionaryKeyValueVisitor visitor);
int32_t Dictionary_ForEachKeyString(Dictionary *dict, void *user, DictionaryKeyStringVisitor visitor);
// Visits every item, or with a key the elements of that key's List or Dictionary, or the keyed item itself when it
// holds a value; 0 visits for an absent key.
int32_t Dictionary_ForEachItem(Dictionary *dict, const char *key, void *user, DictionaryItemVisitor visitor);
// The value texts of the items (items without a value skipped); with a key as Dictionary_ForEachItem.
int32_t Dictionary_ForEachValue(Dictionary *dict, const char *key, const DictionaryValueVisitor &visitor);
// The items that convert with Dictionary_GetItemInt32; with a key: the elements of its List, else its own value.
int32_t Dictionary_ForEachInt32(Dictionary *dict, const char *key, void *user, DictionaryInt32Visitor visitor);
// Visits the texts of String items only; a key narrows the walk as for Dictionary_ForEachItem.
int32_t Dictionary_ForEachStringByKey(Dictionary *dict, const char *key, const DictionaryStringVisitor &visitor);
int32_t Dictionary_ForEachString(Dictionary *dict, const DictionaryStringVisitor &visitor);
// The first item from `start` whose value text (as Dictionary_GetItemValue gives it) has exactly these bytes.
bool Dictionary_FindItemByValue(Dictionary *dict, const char *text, size_t length, DictionaryItem *start,
                                DictionaryItem **item);
bool Dictionary_HasValue(Dictionary *dict, const char *text);
// Removes the first item with that value text (remove callbacks told); false when none.
bool Dictionary_RemoveValue(Dictionary *dict, const char *text);
// Keeps only the keyed items whose key appears among the value texts of `keys`, and every keyless item; true.
bool Dictionary_RetainKeys(Dictionary *dict, Dictionary *keys);

// ---- Copy, merge and sync -----------------------------------------------------------------------------------------

// Merges the source items into the target (DictionaryMergeFlags); true.
bool Dictionary_Merge(Dictionary *target, Dictionary *source, uint32_t flags);
// Merges the source items from `from` (default: the first) to the end; true.
bool Dictionary_MergeFrom(Dictionary *target, Dictionary *source, DictionaryItem *from, uint32_t flags);
// Merges one source item and its subtree; *lastMerged (may be null) becomes the target item produced; true.
bool Dictionary_MergeItem(Dictionary *target, DictionaryItem **lastMerged, Dictionary *source,
                          DictionaryItem *sourceItem, uint32_t flags);
// Dictionary_Merge of `source`, which is *root or a Dictionary below it, followed by Dictionary_Release(root) (*root
// becomes null): for a document parsed only to be merged. When the caller held the only reference to the root, no
// callback is set in either tree and the target lacks every key of the source (and is of another tree), the items
// are moved into the target with everything below them instead of being copied, which the merge would produce the
// same; true.
bool Dictionary_MergeTree(Dictionary *target, Dictionary *source, Dictionary **root, uint32_t flags);
// Makes the target equal to the source (the filter may keep source items from being copied); true.
bool Dictionary_Sync(Dictionary *target, Dictionary *source, void *user, DictionarySyncFilter filter);
// Copies the source items from `from` to the end into the target; true.
bool Dictionary_SyncItems(Dictionary *target, Dictionary *source, DictionaryItem *from, void *user,
                          DictionarySyncFilter filter);
// Removes the target items without a counterpart in the source; true.
bool Dictionary_SyncRemoveMissing(Dictionary *target, Dictionary *source);
// The object inside a parsed document: when the root holds just one item, keyless and of type Dictionary, its
// child; any other root is given back as it is.
Dictionary *Dictionary_Unwrap(Dictionary *dict);
// Dictionary_Unwrap that also looks through a lone keyless List item.
Dictionary *Dictionary_UnwrapContainer(Dictionary *dict);

// ---- Text forms ---------------------------------------------------------------------------------------------------

// Appends one String item per pair of 'k=v;k2=v2' (separators given; a key/value separator of 0 makes every pair
// a keyless value); true.
bool Dictionary_ParseKeyValues(Dictionary *dict, const char *text, size_t length, char keyValueSeparator,
                               char pairSeparator);
// Joins String items as key, separator, value (the value alone when keyless) and Boolean items as their key, one
// pair separator between items; disengaged (and logged) when a key or value holds a separator, which would change
// the structure of the text.
std::optional<std::string> Dictionary_JoinKeyValues(Dictionary *dict, char keyValueSeparator, char pairSeparator);
// Dictionary_JoinKeyValues copied into the buffer (terminated, cut to size - 1); false for size 0 or when the join
// is refused (the buffer then holds the empty text).
bool Dictionary_FormatKeyValues(Dictionary *dict, char *buffer, size_t size, char keyValueSeparator,
                                char pairSeparator);

// ---- Dump ---------------------------------------------------------------------------------------------------------

// Prints the whole tree through the print channel, one line per item, its secrets masked as Dictionary_Redact masks
// them; true.
bool Dictionary_Dump(Dictionary *dict);
// Prints the items at the given depth and recurses into children, masked as Dictionary_Dump masks them; true.
bool Dictionary_DumpDepth(Dictionary *dict, int32_t depth);
// Masks the secrets of the whole tree in place: the values under secret-named keys (Output_IsSecretName; every value
// below a secret-named container, names kept), the "value" of a Dictionary whose "key" or "name" is a secret name, a
// list item that follows a secret-named `--name` item, and every other string as Output_Text gives it. Null is ignored.
void Dictionary_Redact(Dictionary *dict);
// Leaves the tree's names, nesting and flags, every other value replaced by its type's name ("String", "Int64"), for
// lines that show what a task received without what it was given. Null is ignored.
void Dictionary_KeepShape(Dictionary *dict);

// ---- Operations table for plug-in libraries -----------------------------------------------------------------------
// Slot order is fixed: a plug-in addresses each operation by its slot number. Every Dictionary holds the table's
// address at byte offset 56.

struct DictionaryApiTable {
    decltype(&Dictionary_GetParent) GetParent;                             // 0
    decltype(&Dictionary_AddItem) AddItem;                                 // 1
    decltype(&Dictionary_AddNull) AddNull;                                 // 2
    decltype(&Dictionary_AddString) AddString;                             // 3
    decltype(&Dictionary_AddInt64) AddInt64;                               // 4
    decltype(&Dictionary_AddFloat64) AddFloat64;                           // 5
    decltype(&Dictionary_AddBoolean) AddBoolean;                           // 6
    decltype(&Dictionary_AddList) AddList;                                 // 7
    decltype(&Dictionary_AddDictionary) AddDictionary;                     // 8
    decltype(&Dictionary_InsertItem) InsertItem;                           // 9
    decltype(&Dictionary_RemoveItem) RemoveItem;                           // 10
    decltype(&Dictionary_ParseKeyValues) ParseKeyValues;                   // 11
    decltype(&Dictionary_FormatKeyValues) FormatKeyValues;                 // 12
    decltype(&Dictionary_HasKey) HasKey;                                   // 13
    decltype(&Dictionary_EnsureIndex) EnsureIndex;                         // 14
    decltype(&Dictionary_EnsureListByIndex) EnsureListByIndex;             // 15
    decltype(&Dictionary_EnsureDictionaryByIndex) EnsureDictionaryByIndex; // 16
    decltype(&Dictionary_EnsureKey) EnsureKey;                             // 17
    decltype(&Dictionary_EnsureListByKey) EnsureListByKey;                 // 18
    decltype(&Dictionary_EnsureDictionaryByKey) EnsureDictionaryByKey;     // 19
    decltype(&Dictionary_GetTypeByKey) GetTypeByKey;                       // 20
    decltype(&Dictionary_SetStringByKey) SetStringByKey;                   // 21
    decltype(&Dictionary_CopyStringByKey) CopyStringByKey;                 // 22
    decltype(&Dictionary_SetStringFormatByKeyV) SetStringFormatByKeyV;     // 23
    decltype(&Dictionary_GetStringByKey) GetStringByKey;                   // 24
    decltype(&Dictionary_GetValueByKey) GetValueByKey;                     // 25
    decltype(&Dictionary_SetInt64ByKey) SetInt64ByKey;                     // 26
    decltype(&Dictionary_GetInt32ByKey) GetInt32ByKey;                     // 27
    decltype(&Dictionary_GetInt64ByKey) GetInt64ByKey;                     // 28
    decltype(&Dictionary_SetFloat64ByKey) SetFloat64ByKey;                 // 29
    decltype(&Dictionary_GetFloat64ByKey) GetFloat64ByKey;                 // 30
    decltype(&Dictionary_SetBooleanByKey) SetBooleanByKey;                 // 31
    decltype(&Dictionary_GetBooleanByKey) GetBooleanByKey;                 // 32
    decltype(&Dictionary_GetListByIndex) GetListByIndex;                   // 33
    decltype(&Dictionary_GetDictionaryByIndex) GetDictionaryByIndex;       // 34
    decltype(&Dictionary_GetListByKey) GetListByKey;                       // 35
    decltype(&Dictionary_GetDictionaryByKey) GetDictionaryByKey;           // 36
    decltype(&Dictionary_RemoveKey) RemoveKey;                             // 37
    decltype(&Dictionary_GetItemPath) GetItemPath;                         // 38
    decltype(&Dictionary_IsItemContainer) IsItemContainer;                 // 39
    decltype(&Dictionary_IsItemNull) IsItemNull;                           // 40
    decltype(&Dictionary_GetItemIndex) GetItemIndex;                       // 41
    decltype(&Dictionary_SetItemType) SetItemType;                         // 42
    decltype(&Dictionary_GetItemType) GetItemType;                         // 43
    decltype(&Dictionary_IsItemType) IsItemType;                           // 44
    decltype(&Dictionary_SetItemKey) SetItemKey;                           // 45
    decltype(&Dictionary_SetItemKeyN) SetItemKeyN;                         // 46
    decltype(&Dictionary_CopyItemKey) CopyItemKey;                         // 47
    decltype(&Dictionary_GetItemKey) GetItemKey;                           // 48
    decltype(&Dictionary_SetItemString) SetItemString;                     // 49
    decltype(&Dictionary_SetItemStringFormatV) SetItemStringFormatV;       // 50
    decltype(&Dictionary_CopyItemString) CopyItemString;                   // 51
    decltype(&Dictionary_GetItemString) GetItemString;                     // 52
    decltype(&Dictionary_SetItemValue) SetItemValue;                       // 53
    decltype(&Dictionary_GetItemValue) GetItemValue;                       // 54
    decltype(&Dictionary_SetItemFloat64) SetItemFloat64;                   // 55
    decltype(&Dictionary_GetItemFloat64) GetItemFloat64;                   // 56
    decltype(&Dictionary_SetItemInt64) SetItemInt64;                       // 57
    decltype(&Dictionary_GetItemInt32) GetItemInt32;                       // 58
    decltype(&Dictionary_GetItemInt64) GetItemInt64;                       // 59
    decltype(&Dictionary_SetItemBoolean) SetItemBoolean;                   // 60
    decltype(&Dictionary_GetItemBoolean) GetItemBoolean;                   // 61
    decltype(&Dictionary_SetItemNull) SetItemNull;                         // 62
    decltype(&Dictionary_GetItemChild) GetItemChild;                       // 63
    decltype(&Dictionary_FindItemByPath) FindItemByPath;                   // 64
    decltype(&Dictionary_FindItemByKey) FindItemByKey;                     // 65
    decltype(&Dictionary_FindItemByValue) FindItemByValue;                 // 66
    decltype(&Dictionary_GetItemByIndex) GetItemByIndex;                   // 67
    decltype(&Dictionary_GetNextItem) GetNextItem;                         // 68
    decltype(&Dictionary_GetPreviousItem) GetPreviousItem;                 // 69
    decltype(&Dictionary_GetFirstItem) GetFirstItem;                       // 70
    decltype(&Dictionary_GetLastItem) GetLastItem;                         // 71
    decltype(&Dictionary_GetCount) GetCount;                               // 72
    decltype(&Dictionary_Print) Print;                                     // 73
    decltype(&Dictionary_PrintIndented) PrintIndented;                     // 74
    decltype(&Dictionary_SetPrintCallback) SetPrintCallback;               // 75
    decltype(&Dictionary_GetPrintCallback) GetPrintCallback;               // 76
    decltype(&Dictionary_Sync) Sync;                                       // 77
    decltype(&Dictionary_SyncItems) SyncItems;                             // 78
    decltype(&Dictionary_SyncRemoveMissing) SyncRemoveMissing;             // 79
    decltype(&Dictionary_Merge) Merge;                                     // 80
    decltype(&Dictionary_MergeFrom) MergeFrom;                             // 81
    decltype(&Dictionary_Unwrap) Unwrap;                                   // 82
    decltype(&Dictionary_Clear) Clear;                                     // 83
    decltype(&Dictionary_Dump) Dump;                                       // 84
    decltype(&Dictionary_SetCaseSensitive) SetCaseSensitive;               // 85
    decltype(&Dictionary_GetCaseSensitive) GetCaseSensitive;               // 86
    decltype(&Dictionary_SetAllowDuplicates) SetAllowDuplicates;           // 87
    decltype(&Dictionary_GetAllowDuplicates) GetAllowDuplicates;           // 88
    decltype(&Dictionary_SetRemoveCallback) SetRemoveCallback;             // 89
    decltype(&Dictionary_GetRemoveCallback) GetRemoveCallback;             // 90
    decltype(&Dictionary_SetAddCallback) SetAddCallback;                   // 91
    decltype(&Dictionary_GetAddCallback) GetAddCallback;                   // 92
    decltype(&Dictionary_SetChangeCallback) SetChangeCallback;             // 93
    decltype(&Dictionary_GetChangeCallback) GetChangeCallback;             // 94
    decltype(&Dictionary_MergeItem) MergeItem;                             // 95
    decltype(&Dictionary_SetStringFormatByKey) SetStringFormatByKey;       // 96
    decltype(&Dictionary_SetItemStringFormat) SetItemStringFormat;         // 97
    decltype(&Dictionary_SetStringByPath) SetStringByPath;                 // 98
    decltype(&Dictionary_CopyStringByPath) CopyStringByPath;               // 99
    decltype(&Dictionary_GetValueByPath) GetValueByPath;                   // 100
    decltype(&Dictionary_SetInt64ByPath) SetInt64ByPath;                   // 101
    decltype(&Dictionary_GetInt32ByPath) GetInt32ByPath;                   // 102
    decltype(&Dictionary_GetInt64ByPath) GetInt64ByPath;                   // 103
    decltype(&Dictionary_SetFloat64ByPath) SetFloat64ByPath;               // 104
    decltype(&Dictionary_GetFloat64ByPath) GetFloat64ByPath;               // 105
    decltype(&Dictionary_SetBooleanByPath) SetBooleanByPath;               // 106
    decltype(&Dictionary_GetBooleanByPath) GetBooleanByPath;               // 107
    decltype(&Dictionary_UnwrapContainer) UnwrapContainer;                 // 108
    decltype(&Dictionary_SetItemAttribute) SetItemAttribute;               // 109
    decltype(&Dictionary_IsItemAttribute) IsItemAttribute;                 // 110
    decltype(&Dictionary_SetAttributeMode) SetAttributeMode;               // 111
    decltype(&Dictionary_GetAttributeMode) GetAttributeMode;               // 112
    decltype(&Dictionary_AddRef) AddRef;                                   // 113
    decltype(&Dictionary_Release) Release;                                 // 114
    decltype(&Dictionary_EnsurePath) EnsurePath;                           // 115
    decltype(&Dictionary_HasPath) HasPath;                                 // 116
    decltype(&Dictionary_GetStringByPath) GetStringByPath;                 // 117
    decltype(&Dictionary_HasValue) HasValue;                               // 118
    decltype(&Dictionary_RemoveValue) RemoveValue;                         // 119
    decltype(&Dictionary_GetChildByPath) GetChildByPath;                   // 120
    const void *End[2];                                                    // two null pointers
};

constexpr size_t kDictionaryApiSlotCount = 121;
constexpr size_t kDictionaryApiTableOffset = 56;

// The process-wide table (the address every Dictionary holds).
const DictionaryApiTable *Dictionary_GetApiTable();
