// "Environment", "EnvironmentSet", "EnvironmentUnset" and "EnvironmentGet": set, remove and read environment
// variables of the running process; programs it starts later inherit them. A read value is published in the task's
// status under the variable's name.
#pragma once

#include <cstdint>

struct Task;

constexpr uint32_t ENVIRONMENTTASK_CLASS_ID = 0x1e728477;

// The create function of the four rows; null for a null task.
void *EnvironmentTask_Create(Task *task);
