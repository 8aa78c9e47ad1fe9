// "Macro": defines {macro} values for later steps, for its own workflow or (with "global") for the whole application,
// from "key"/"value", from "keyValuePairs", or from a JSON document fetched from "url".
#pragma once

#include <cstdint>

struct Task;

constexpr uint32_t MACROTASK_CLASS_ID = 0xb2e7ee71;

// The row create function; null for a null task.
void *MacroTask_Create(Task *task);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void MacroTask_RegisterTypes();
