// "Launch": starts a program through a Process (as the user, elevated or as invoker) and completes at once, once the
// program shows a visible top-level window (looked for every 500 ms up to "waitForVisibleTimeout" seconds), or once
// it exits, judging its exit code against "successCode" and the code maps.
//
// On this system the argument text is cut into an argv by the command-line tokenizer and started without a shell; a
// list of "arguments" is quoted item by item (Task_GetArgCommandLine), so an expanded value stays one argument. An
// elevated start goes through the authorisation program when this process is not root; its exit codes 126 and 127
// mean the start was refused or dismissed and count as a failed start. Windows are those of the X server when a
// display opens; without one a program never shows a window. Exit codes are 0 to 255, or 128 + the signal that ended
// the program. "showWindow" and output capturing have no effect here.
#pragma once

#include <cstdint>
#include <string_view>

struct Task;

constexpr uint32_t LAUNCHTASK_CLASS_ID = 0xb1e6b76d;

// The row create function; null for a null task.
void *LaunchTask_Create(Task *task);

// Reads a map key as a signed 32-bit number: decimal, hexadecimal after "0x", octal after a leading "0", an optional
// sign, clamped to the range (so "0x80070005" reads as 2147483647); none when the text holds no number.
bool LaunchTask_ParseCodeKey(std::string_view text, int32_t *value);

// Judges the exit code of a program that ran, by the task's arguments: a "successCode" entry equal to it, else 0
// when no error is recorded, else the maps "warningFlagsMap", "errorFlagsMap" (a key matches when it shares a bit
// with the code), "warningMap", "errorMap" (a key matches when equal), each adding at most its first match's
// identifier; "Launch_Error_UnknownCode" when nothing was recorded. True when the code was decided a success.
bool LaunchTask_JudgeExitCode(Task *task, uint32_t exitCode);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void LaunchTask_RegisterTypes();
