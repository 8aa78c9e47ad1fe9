// Task types: the row that names a type and the three functions that make and drop one task's handler, and the
// built-in table of the workflow task library, whose families give the rows their functions at start. The row is
// part of the plug-in interface: four pointer-sized fields in this order, never reordered.
#pragma once

#include <cstddef>
#include <cstdint>

struct Task;
struct TaskTypeList;

// Makes the handler of one task; the handler subscribes to the task's notifications. Null when it cannot.
typedef void *(*TaskTypeCreateFunction)(Task *task);
// Adds a reference to a handler.
typedef void (*TaskTypeAddRefFunction)(void *handler);
// Drops a handler and clears the caller's pointer.
typedef void (*TaskTypeReleaseFunction)(void **handler);

struct TaskTypeDef {
    const char *name;
    TaskTypeCreateFunction create;
    TaskTypeAddRefFunction addRef; // null for script-defined types
    TaskTypeReleaseFunction release;
};
static_assert(sizeof(TaskTypeDef) == 4 * sizeof(void *), "TaskTypeDef is a binary interface");

constexpr size_t TASKTYPEDEF_BUILTIN_COUNT = 83;
constexpr size_t TASKTYPEDEF_REGISTERED_COUNT = 79;

// True when both rows have the same create, addRef and release functions (names are not compared); null rows are
// fatal.
bool TaskTypeDef_IsSameType(const TaskTypeDef *a, const TaskTypeDef *b);

// Gives the built-in rows of those names the rows' functions; the task library's families call it before main. A name
// that is not a built-in row is fatal.
void TaskTypeDef_AddBuiltins(const TaskTypeDef *rows, size_t count);
// The static table of the 83 built-in rows; the first 79 are the registered ones, in registration order.
const TaskTypeDef *TaskTypeDef_GetBuiltins(size_t *count);
// The built-in row of exactly that name (bytes compared), registered or not; null when there is none. A row left
// without its functions (a program linked without the task library) is fatal, here and in the two below.
const TaskTypeDef *TaskTypeDef_FindBuiltin(const char *name);

// Adds the 79 registered built-in rows to the list in order, as not script-defined; true. A list of another class is
// fatal.
bool TaskTypeDef_RegisterBuiltins(TaskTypeList *list);
// Removes each of the 79 rows by row: a name whose entry now holds another type stays; true.
bool TaskTypeDef_UnregisterBuiltins(TaskTypeList *list);

// The generic handler references: handlers are reference-counted objects that begin with the class header.
void TaskHandler_AddRef(void *handler);
void TaskHandler_Release(void **handler);
