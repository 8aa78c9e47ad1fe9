/*
 * Keeps task type rows in a map from a name key to a counted heap entry that holds the row inside
 * itself. The map owns one reference per listed entry and tasks own the others through RetainRow
 * and ReleaseRow, so whoever lets go last frees the entry. Removal by name or by row runs the
 * observer first, while replacing, clearing, moving and destroying drop entries silently. Apart
 * from Init, the calls that take a list reach the map through EntriesOf, which checks the tag and
 * makes a missing map.
 */
#include "workflow/tasktypelist.h"

#include <array>
#include <atomic>
#include <cstring>
#include <map>

#include "core/check.h"

namespace {

constexpr uint32_t kEntryTag = 0x5e7a11d9;

using Key = std::array<char, TASKTYPELIST_KEY_SIZE>;

// The row comes first so that a row pointer handed to a task leads back to its entry.
struct Entry {
    TaskTypeDef row;
    uint32_t tag;
    std::atomic<int32_t> references; // the list's one while listed, plus one per task
    bool scriptDefined;
    // Name cut to the key size, in the case it was added with; row.name points in here, so key and
    // row must stay in one allocation.
    Key key;
};

char UpperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Compares whole zero-padded keys, so "load" sorts before "loader": at the fifth byte 0 meets 'E'.
// Bytes are signed, so 0xC3 counts as -61 and sorts before ASCII.
struct KeyLess {
    bool operator()(const Key &a, const Key &b) const {
        for (size_t i = 0; i < a.size(); i++) {
            signed char x = static_cast<signed char>(UpperAscii(a[i]));
            signed char y = static_cast<signed char>(UpperAscii(b[i]));
            if (x != y)
                return x < y;
        }
        return false;
    }
};

// Copies at most 39 bytes into a zeroed array, so the last byte stays 0 and the key also serves as
// a C string.
Key MakeKey(const char *name) {
    Key key{};
    size_t length = strnlen(name, TASKTYPELIST_KEY_SIZE - 1);
    memcpy(key.data(), name, length);
    return key;
}

// fetch_sub returns the count before the subtraction, so 1 means this was the last holder.
void ReleaseEntry(Entry *entry) {
    if (entry->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        entry->tag = 0;
        delete entry;
    }
}

// Works because the row is the entry's first member and shares its address. The row must be one
// stored by a list, not a caller's own copy.
Entry *EntryOfRow(const TaskTypeDef *row) {
    CHECK_POINTER(row);
    Entry *entry = reinterpret_cast<Entry *>(const_cast<TaskTypeDef *>(row));
    CHECK_TAG(entry, kEntryTag, entry->tag);
    return entry;
}

} // namespace

// Holds plain pointers: erasing or overwriting a node frees nothing, so each needs a matching
// ReleaseEntry.
struct TaskTypeEntries {
    std::map<Key, Entry *, KeyLess> map;
};

namespace {

TaskTypeEntries *EntriesOf(TaskTypeList *list) {
    CHECK_POINTER(list);
    CHECK_TAG(list, TASKTYPELIST_CLASS_ID, list->tag);
    if (list->entries == nullptr)
        list->entries = new TaskTypeEntries();
    return list->entries;
}

void Notify(TaskTypeList *list, const TaskTypeDef *row) {
    if (list->observer.removing != nullptr)
        list->observer.removing(list->observer.user, row);
}

// Tells the observer, then removes the entry unless the observer already did; true.
bool NotifyAndRemove(TaskTypeList *list, TaskTypeEntries *entries, Entry *entry) {
    // Held across the call, so that an observer that removes or replaces the entry itself does not free it under us.
    entry->references.fetch_add(1, std::memory_order_relaxed);
    Notify(list, &entry->row);
    // Looked up afresh because the observer may have changed the map. The pointer is compared too,
    // so that a new entry added under the same key stays.
    auto it = entries->map.find(entry->key);
    if (it != entries->map.end() && it->second == entry) {
        entries->map.erase(it);
        ReleaseEntry(entry);
    }
    // Gives back the hold taken above; with no task on the row the count runs 1, 2, 1, 0 and the
    // entry is freed here.
    ReleaseEntry(entry);
    return true;
}

void EraseAll(TaskTypeEntries *entries) {
    for (auto &[key, entry] : entries->map)
        ReleaseEntry(entry);
    entries->map.clear();
}

} // namespace

void TaskTypeList_Init(TaskTypeList *list, const TaskTypeListObserver *observer) {
    CHECK_POINTER(list);
    list->tag = TASKTYPELIST_CLASS_ID;
    list->entries = new TaskTypeEntries();
    list->observer = observer != nullptr ? *observer : TaskTypeListObserver{};
}

void TaskTypeList_Destroy(TaskTypeList *list) {
    TaskTypeEntries *entries = EntriesOf(list);
    EraseAll(entries);
    delete entries;
    list->entries = nullptr;
}

void TaskTypeList_Move(TaskTypeList *target, TaskTypeList *source) {
    TaskTypeEntries *targetEntries = EntriesOf(target);
    TaskTypeEntries *sourceEntries = EntriesOf(source);
    EraseAll(targetEntries);
    targetEntries->map.swap(sourceEntries->map);
    target->observer = source->observer;
    source->observer = TaskTypeListObserver{};
}

bool TaskTypeList_Add(TaskTypeList *list, bool scriptDefined, const TaskTypeDef *row) {
    TaskTypeEntries *entries = EntriesOf(list);
    CHECK_POINTER(row);
    CHECK_POINTER(row->name);
    Entry *entry = new Entry();
    entry->tag = kEntryTag;
    entry->references.store(1, std::memory_order_relaxed);
    entry->scriptDefined = scriptDefined;
    entry->key = MakeKey(row->name);
    entry->row = *row;
    // The copied row still points at the caller's name; pointing it at the key lets the caller
    // free its string.
    entry->row.name = entry->key.data();
    // A replaced entry is not changed in place: tasks of the old type keep the row they were made with, and their
    // handlers are still dropped by the release function that matches them.
    auto [it, inserted] = entries->map.try_emplace(entry->key, entry);
    // The node keeps its first spelling, but the entry brings its own: after "download" and then
    // "Download", row.name reads "Download".
    if (!inserted) {
        ReleaseEntry(it->second);
        it->second = entry;
    }
    return true;
}

const TaskTypeDef *TaskTypeList_Find(TaskTypeList *list, const char *name) {
    TaskTypeEntries *entries = EntriesOf(list);
    CHECK_POINTER(name);
    auto it = entries->map.find(MakeKey(name));
    return it == entries->map.end() ? nullptr : &it->second->row;
}

bool TaskTypeList_IsScriptDefined(TaskTypeList *list, const char *name) {
    TaskTypeEntries *entries = EntriesOf(list);
    CHECK_POINTER(name);
    auto it = entries->map.find(MakeKey(name));
    // A missing name counts as script-defined, so the workflow's CancelScriptLeaves also cancels
    // tasks whose type is not listed.
    return it == entries->map.end() || it->second->scriptDefined;
}

bool TaskTypeList_RemoveByName(TaskTypeList *list, const char *name) {
    TaskTypeEntries *entries = EntriesOf(list);
    CHECK_POINTER(name);
    auto it = entries->map.find(MakeKey(name));
    if (it == entries->map.end())
        return false;
    return NotifyAndRemove(list, entries, it->second);
}

bool TaskTypeList_Remove(TaskTypeList *list, const TaskTypeDef *row) {
    TaskTypeEntries *entries = EntriesOf(list);
    CHECK_POINTER(row);
    CHECK_POINTER(row->name);
    auto it = entries->map.find(MakeKey(row->name));
    if (it == entries->map.end() || !TaskTypeDef_IsSameType(&it->second->row, row))
        return false;
    return NotifyAndRemove(list, entries, it->second);
}

void TaskTypeList_Clear(TaskTypeList *list) {
    EraseAll(EntriesOf(list));
}

size_t TaskTypeList_GetCount(TaskTypeList *list) {
    return EntriesOf(list)->map.size();
}

size_t TaskTypeList_ForEachName(TaskTypeList *list, const std::function<bool(std::string_view)> &visitor) {
    size_t visited = 0;
    for (const auto &[key, entry] : EntriesOf(list)->map) {
        // Counted before the call, so a visitor that stops at the second of five names gives 2.
        // The visitor must not remove the entry it is shown.
        visited++;
        if (!visitor(entry->row.name))
            break;
    }
    return visited;
}

const TaskTypeDef *TaskTypeList_RetainRow(const TaskTypeDef *row) {
    Entry *entry = EntryOfRow(row);
    // Relaxed order is enough, since the caller's row is already kept alive by another reference.
    entry->references.fetch_add(1, std::memory_order_relaxed);
    return row;
}

void TaskTypeList_ReleaseRow(const TaskTypeDef **row) {
    CHECK_POINTER(row);
    if (*row == nullptr)
        return;
    ReleaseEntry(EntryOfRow(*row));
    *row = nullptr;
}
