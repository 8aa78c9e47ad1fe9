// Random bytes for the core: the platform's source, with a failure treated as fatal.
#include "core/random.h"

#include "core/check.h"

bool Core_FillRandom(void *buffer, size_t size) {
    if (size == 0)
        return true;
    CHECK_POINTER(buffer);
    if (!Platform_FillRandom(buffer, size))
        Debug_Abort(__FILE__, __LINE__, "Assertion failed (%s) Crypt unable to fill buffer (%zu)", "size > 0", size);
    return true;
}
