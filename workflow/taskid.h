// The ids of the tasks a workflow makes. A workflow draws a lane at random and numbers its tasks in the order it makes
// them; a task's id is that pair enciphered under a key of this process. Ids stay unique and tell nothing of one
// another to whoever sees them, while the engine and the application's registry can keep the rounds of a long loop
// (tasks of one lane at a steady step) as one run instead of a record each.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/core-class.h"

// Where a task stands: its workflow's lane and its number there. Every id has one (an id made elsewhere reads as an
// ordinal nobody numbered).
struct TaskOrdinal {
    uint64_t lane = 0;
    uint64_t seq = 0;
    bool operator==(const TaskOrdinal &) const = default;
};

// The ordinal of an id's 16 packed bytes (Class_PackInstanceId).
TaskOrdinal TaskId_OrdinalOf(const uint8_t packed[16]);
// The packed id of an ordinal.
void TaskId_Pack(TaskOrdinal ordinal, uint8_t packed[16]);
// The ordinal of an id text; false for text that is not an id of 32 hexadecimal digits (either case).
bool TaskId_ParseOrdinal(std::string_view id, TaskOrdinal *ordinal);
// The id text of an ordinal; the buffer.
char *TaskId_Format(TaskOrdinal ordinal, char id[CLASS_INSTANCE_ID_SIZE]);
// A lane not drawn before in this process.
uint64_t TaskId_NewLane();
