// Environment tasks (Environment, EnvironmentSet, EnvironmentUnset, EnvironmentGet) change or read this process's
// variables, which its later child processes inherit; a value read lands in the task status under its name.
#pragma once

#include <cstdint>

struct Task;

constexpr uint32_t ENVIRONMENTTASK_CLASS_ID = 0x1e728477;

// The create function of the four rows; null for a null task.
void *EnvironmentTask_Create(Task *task);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void EnvironmentTask_RegisterTypes();
