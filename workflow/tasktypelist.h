// A list of task types: rows kept under keys made of the first 39 characters of the name, upper-cased when keys are
// compared, so that "download" and "Download" are one type. Tasks hold a pointer to their stored row.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "workflow/tasktypedef.h"

constexpr uint32_t TASKTYPELIST_CLASS_ID = 0x22f704cd;
constexpr size_t TASKTYPELIST_KEY_SIZE = 40;

// Told of the stored row of an entry just before the entry is removed by name or by row.
struct TaskTypeListObserver {
    void *user;
    void (*removing)(void *user, const TaskTypeDef *row);
};

struct TaskTypeEntries;

struct TaskTypeList {
    uint32_t tag;
    TaskTypeEntries *entries;
    TaskTypeListObserver observer; // function null: none
};

// Every operation is fatal for a null list or one of another class, except Init, which sets the tag.

// Sets the tag, an empty map and the observer (null: none).
void TaskTypeList_Init(TaskTypeList *list, const TaskTypeListObserver *observer);
// Frees all entries without telling the observer; rows still retained by tasks live on until released.
void TaskTypeList_Destroy(TaskTypeList *list);
// Empties the target, then takes over the source's entries and observer; the source is left empty.
void TaskTypeList_Move(TaskTypeList *target, TaskTypeList *source);
// Adds the row under its name, or replaces the row and flag of an existing key without telling the observer; the
// stored row's name points at the list's own key. A null row or name is fatal. True.
bool TaskTypeList_Add(TaskTypeList *list, bool scriptDefined, const TaskTypeDef *row);
// The stored row, or null.
const TaskTypeDef *TaskTypeList_Find(TaskTypeList *list, const char *name);
// The entry's script-defined flag; true when the name is not in the list.
bool TaskTypeList_IsScriptDefined(TaskTypeList *list, const char *name);
// Tells the observer, then removes the entry; false when the name is not in the list.
bool TaskTypeList_RemoveByName(TaskTypeList *list, const char *name);
// Removes the entry under the row's name only when it holds the same type (create, addRef and release equal),
// telling the observer first; false otherwise.
bool TaskTypeList_Remove(TaskTypeList *list, const TaskTypeDef *row);
// Removes every entry without telling the observer.
void TaskTypeList_Clear(TaskTypeList *list);
// The number of entries.
size_t TaskTypeList_GetCount(TaskTypeList *list);
// Calls the visitor with each stored name in key order until it returns false; the number of names visited.
size_t TaskTypeList_ForEachName(TaskTypeList *list, const std::function<bool(std::string_view)> &visitor);

// A task's hold on its stored row: a row found in a list stays valid, with its name, until its last holder lets
// go, even when the list removes or replaces the entry meanwhile. Retain returns the row; Release clears *row.
const TaskTypeDef *TaskTypeList_RetainRow(const TaskTypeDef *row);
void TaskTypeList_ReleaseRow(const TaskTypeDef **row);
