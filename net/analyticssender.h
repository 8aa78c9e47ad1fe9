// The analytics client's sender on the web request layer: the tier hands it to the client before main, since the
// client sits below the request layer that reports to it.
#pragma once

#include "net/analytics.h"

// The operations that post each batch on one request, made through the request factory, on a multi handle of the
// sender's own; never null.
const AnalyticsSenderOps *AnalyticsSender_GetWebOps();
