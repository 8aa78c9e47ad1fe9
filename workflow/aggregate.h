// The aggregate task type: runs one task of the workflow once per entry of a content mapping (inline "content" or a
// fetched "url" narrowed by "source"), each entry's values merged into that task's definition, through an embedded
// queue. A task with neither a "url" nor a readable "content" fails with Task_Error_MissingArg. Main thread only.
#pragma once

#include <cstdint>

struct Dictionary;
struct Queue;
struct Task;

constexpr uint32_t AGGREGATE_CLASS_ID = 0x52fa7af1;

// The create function of the "Aggregate" row: the handler (one reference), observing its task's start.
void *Aggregate_Create(Task *task);
// Queues one action per entry of the content (see the module comment) on the handler's queue; true.
bool Aggregate_FillQueue(void *aggregate, Dictionary *content);
// The handler's embedded queue (borrowed).
Queue *Aggregate_GetQueue(void *aggregate);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void Aggregate_RegisterTypes();
