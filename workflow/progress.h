// The progress task type: runs its "actions" through an embedded queue and meanwhile turns the progress of every task
// those actions will run (the task chain, walked from the workflow's definitions before the first action) into one
// weighted overall fraction, published as "overallProgress" in Task/Status and as the task's own "progress". A chain
// task's own progress above 1 counts as 1, so the overall fraction never leaves the task's share. Main thread only.
#pragma once

#include <cstdint>

struct Dictionary;
struct Task;

constexpr uint32_t PROGRESS_CLASS_ID = 0x18dab567;
// The deepest the chain walk goes before it gives up.
constexpr int32_t PROGRESS_CHAIN_DEPTH_MAX = 1000;

// The create function of the "Progress" row: the handler (one reference), observing its task and every task.
void *Progress_Create(Task *task);
// Sets the fraction of the chain task with the progress id; with an in-flight Task/Status info the overall fraction
// is written into it, else a Task/Status of its own is fired. False for an unknown id or an unchanged fraction.
bool Progress_SetPercent(void *progress, const char *progressId, double percent, Dictionary *info);
// The bounds table, one entry per chain task keyed by its progress id (borrowed).
Dictionary *Progress_GetBounds(void *progress);
// Gives this module's built-in task types their handlers; the task library calls it before main.
void Progress_RegisterTypes();
