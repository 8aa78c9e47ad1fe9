// The queue task type: runs the tasks named by its "actions" one after another as subtasks, stops at the first
// failure and reports completed / total actions. Other task types embed it and fill and start it themselves. Its own
// Queue/Start and Queue/NextTask are aimed at its instance id, so queues never take each other's steps. A queue runs
// its list once: a Queue/Start that arrives after its last action has run is ignored with a log line. Main thread
// only.
#pragma once

#include <cstdint>

struct Dictionary;
struct Queue;
struct Task;

constexpr uint32_t QUEUE_CLASS_ID = 0xe5e1b632;

// Told of every progress report before it reaches the task's status; the report may be written into.
typedef void (*QueueProgressFunction)(Queue *queue, void *user, Dictionary *status, uint64_t completed, uint64_t total);

// The create function of the "Queue" row: the handler (one reference) that loads and starts its actions when the
// task starts.
void *Queue_Create(Task *task);
// A handler whose owner loads and starts it (no start on Task/Start); one reference.
Queue *Queue_CreateEmbedded(Task *task);
// Appends one action per text of the task's "actions" (a List of texts or one text), each expanded; true.
bool Queue_LoadActions(Queue *queue);
// Appends one action; the arguments (may be null) are copied and logged; a null name is fatal. True.
bool Queue_AddAction(Queue *queue, const char *name, Dictionary *arguments);
// Removes every action; the counts stay; true.
bool Queue_Clear(Queue *queue);
// Stores the progress callback (null function: none); true.
bool Queue_SetProgressCallback(Queue *queue, void *user, QueueProgressFunction function);
// Fires Queue/Start at the queue after a delay of 0; true.
bool Queue_Start(Queue *queue);
// The number of actions queued.
uint64_t Queue_GetActionCount(Queue *queue);
// The name of the action at the index, or null.
const char *Queue_GetActionName(Queue *queue, uint64_t index);
// The arguments of the action at the index (borrowed), or null.
Dictionary *Queue_GetActionArguments(Queue *queue, uint64_t index);
// Drops one reference and clears the pointer; the references left.
int32_t Queue_Release(Queue **queue);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void Queue_RegisterTypes();
