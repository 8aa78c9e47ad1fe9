// "Singleton": runs "missing" while holding a named lock of the user's session that was free, or "exists" when
// someone (another process, or another task of this one) holds it. The lock is given up when the outcome ends.
#pragma once

#include <cstdint>

struct Task;

constexpr uint32_t SINGLETONTASK_CLASS_ID = 0xdc9201aa;

// The row create function; null for a null task.
void *SingletonTask_Create(Task *task);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void SingletonTask_RegisterTypes();
