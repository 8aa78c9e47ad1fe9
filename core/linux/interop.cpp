// The Linux side of the interop module: plug-in libraries are shared objects opened through the dynamic loader.
// Symbols are bound at once so that a plug-in with a missing dependency fails here, not in the middle of a call.
#include "core/interop_internal.h"

#include "core/check.h"
#include "core/log.h"

#include <dlfcn.h>

PlatformModule Interop_OpenModule(const char *path) {
    CHECK_POINTER(path);
    // The plug-in's own symbols stay private to it, so two plug-ins never bind each other's entries.
    PlatformModule module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char *reason = dlerror();
        LOG_ERROR("Unable to load library (%s) (%s)", path, reason != nullptr ? reason : "unknown");
    }
    return module;
}
