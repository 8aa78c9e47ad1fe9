#include "workflow/tasks/wmi.h"

#include "core/check.h"
#include "core/log.h"

bool Wmi_Query(const char *server, const char *query, Dictionary *results) {
    CHECK_POINTER(results);
    LOG_DEBUG("Wmi - Query not available on this system (%s) %s", server != nullptr ? server : "",
              query != nullptr ? query : "");
    return false;
}
