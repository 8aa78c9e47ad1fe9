// The system's cryptographic random source: getrandom, retried when a signal interrupts it.
#include "core/random.h"

#include <cerrno>
#include <sys/random.h>

bool Platform_FillRandom(void *buffer, size_t size) {
    auto *bytes = static_cast<unsigned char *>(buffer);
    size_t filled = 0;
    while (filled < size) {
        ssize_t got = getrandom(bytes + filled, size - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        filled += static_cast<size_t>(got);
    }
    return true;
}
