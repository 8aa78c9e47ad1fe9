// What the parts of the interop module share among themselves: the registry's clock and the platform's loader of
// plug-in modules.
#pragma once

#include "core/platform.h"

// The registry's clock: Time_GetMonotonic unless a test replaced it.
double Interop_Now();
// Loads a plug-in module by path with all its symbols bound; null (ERROR line with the loader's reason) when it
// does not load.
PlatformModule Interop_OpenModule(const char *path);
