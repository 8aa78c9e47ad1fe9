// The Linux side of the interop module: plug-in libraries are shared objects opened through the dynamic loader.
#include "core/interop_internal.h"

#include "core/check.h"
#include "core/platform-library.h"

PlatformModule Interop_OpenModule(const char *path) {
    CHECK_POINTER(path);
    return Platform_LoadLibrary(path, true);
}
