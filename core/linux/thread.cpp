// Linux side of the threads module: the facts about thread ids that only the system knows.
// The process's first thread carries the process id as its thread id.
#include "core/thread.h"

#include "core/platform.h"

uint32_t Thread_GetInitialId() {
    return Platform_GetProcessId();
}
