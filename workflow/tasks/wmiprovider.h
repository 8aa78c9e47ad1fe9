// The classes a system query can name, each an enumeration of objects with their properties in a fixed order:
// Win32_OperatingSystem, Win32_ComputerSystem, Win32_Processor, Win32_LogicalDisk, Win32_Process and Win32_BIOS.
// A value the system does not give is Null; 64-bit numbers are texts.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "workflow/tasks/wmi.h"

using WmiObject = std::vector<std::pair<std::string, WmiValue>>;

// Calls the visitor with each object of the class (name matched without regard to case) until it returns false; false
// when the class is unknown.
bool WmiProvider_Enumerate(const char *className, const std::function<bool(const WmiObject &)> &visit);
// Reads the system's files below `root` in place of "/" (for tests); null or empty restores "/".
void WmiProvider_SetRoot(const char *root);
