// The Linux side of the socket utilities: the host name as the system reports it.
// The name is read into a fixed buffer and cut at its terminator, as the network macros expect.
#include "core/socket.h"

#include <unistd.h>

std::string Socket_GetMachineName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return std::string(name);
}
