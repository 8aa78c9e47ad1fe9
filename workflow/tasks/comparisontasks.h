// The comparison task types: "StringContains" runs "found" or "notFound"; "StringCompare", "NumberCompare" and
// "VersionCompare" run "equalTo", or "notEqualTo" followed by "greaterThan" or "lessThan".
#pragma once

#include <cstdint>

struct Task;

constexpr uint32_t STRINGCONTAINSTASK_CLASS_ID = 0xbbcc7c7e;
constexpr uint32_t STRINGCOMPARETASK_CLASS_ID = 0xb0ac3d70;
constexpr uint32_t NUMBERCOMPARETASK_CLASS_ID = 0xcc7a554e;
constexpr uint32_t VERSIONCOMPARETASK_CLASS_ID = 0x0201ec17;

// Row create functions; null for a null task.
void *StringContainsTask_Create(Task *task);
void *StringCompareTask_Create(Task *task);
void *NumberCompareTask_Create(Task *task);
void *VersionCompareTask_Create(Task *task);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void ComparisonTasks_RegisterTypes();
