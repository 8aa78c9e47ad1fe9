// "MSI": installs an installer package through MSInstaller (workflow/tasks/msinstaller.h), turning its progress and
// action messages into the task's progress and status text and its result into the task's outcome. Properties are
// written by the installer's command-line rule, so no value can add a property of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct Dictionary;
struct Task;

constexpr uint32_t MSITASK_CLASS_ID = 0xcf1247ca;
constexpr const char *Msi_Error_Install = "Msi_Error_Install"; // the installation could not be started
constexpr const char *MsiError_Install = "MsiError_Install";   // the installation failed

// The create function of the "MSI" row (addRef and release: TaskHandler_AddRef and TaskHandler_Release); null for a
// null task.
void *MSITask_Create(Task *task);

// The property text of a "properties" Dictionary: a String item as KEY=VALUE, its value in double quotes (inner
// quotes doubled) when it holds a blank or a quote; a Boolean item as its key alone; pairs separated by one blank;
// other items left out. None (logged) when a key is empty or holds a blank, '=', a quote or a control character.
std::optional<std::string> MSITask_JoinProperties(Dictionary *properties);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void MSITask_RegisterTypes();
