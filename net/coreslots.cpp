// Fills the core's slots for this tier before main: the URL parsing of redaction and the URL macro functions; and,
// inside the tier, the analytics client's sender.
#include "net/coreslots.h"

#include "core/output.h"
#include "core/strexpand.h"
#include "net/analytics.h"
#include "net/analyticssender.h"
#include "net/url.h"

namespace {

constexpr RedactUrlOps kRedactUrlOps = {URL_GetUserInfo, URL_Decode};

int FillCoreSlots() {
    Output_SetUrlOps(&kRedactUrlOps);
    Str_SetMacroFunction(MACRO_FUNCTION_URL, URL_MacroProvider);
    Analytics_SetSender(AnalyticsSender_GetWebOps());
    return 1;
}

} // namespace

extern "C" const int XjqNet_CoreSlots = FillCoreSlots();
