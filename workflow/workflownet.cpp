// The workflow application's web and analytics entries over the network layer: each entry hands its value to the
// process-wide object that owns it (the web pool, the web request settings, the named caches, the analytics client).
#include "workflow/workflownet.h"

#include "core/meter.h"
#include "net/analytics.h"
#include "net/tls1.h"
#include "net/webcachestore.h"
#include "net/webget.h"
#include "net/webpool.h"
#include "net/xcache.h"
#include "workflow/workflowservices.h"

namespace {

// The pool is throttled by what it downloads: the read side of the pair.
void SetPoolMeter(MeterPair *pair) {
    WebPool_SetMeter(WebPool_Get(), pair != nullptr ? &pair->read : nullptr);
}

// Only statistics the web layer has gathered are reported: asking for the record here would make it at exit.
void ReportXCache() {
    XCache *record = XCache_Peek();
    if (record == nullptr)
        return;
    XCache_Report(record);
    XCache_Save(record);
}

const WorkflowWebServices kNetWeb{
    [](std::string_view userAgent) { WebGet_SetUserAgent(userAgent); },
    [](Dictionary *macros) { WebGet_LoadMacros(macros); },
    [](Dictionary *redirects) { WebGet_LoadRedirects(redirects); },
    [](int32_t hosts) { WebPool_SetMaxHosts(WebPool_Get(), hosts); },
    [](int32_t connections) { WebPool_SetConnectionsPerHost(WebPool_Get(), connections); },
    SetPoolMeter,
    [](int32_t version) { Tls_SetMinimumVersion(version); },
    [](CertStoreInterface *store) { WebGet_SetCertStore(store); },
    WebCacheStore_GetOrCreate,
    WebCacheStore_SetMinAge,
    WebCacheStore_SetMaxSize,
};

const WorkflowAnalyticsServices kNetAnalytics{
    [] { Analytics_Start(); },
    [](Dictionary *configuration) { Analytics_Configure(configuration); },
    [](const char *name, Dictionary *properties) { Analytics_AddEvent(name, properties); },
    [](const char *format, const char *appVersion, Dictionary *report) {
        Analytics_AddCrashDump(format, appVersion, report);
    },
    Analytics_Flush,
    [] { Analytics_Stop(); },
    [](Dictionary *properties) { Analytics_AddProperties(properties); },
    ReportXCache,
    Analytics_GetMeterPair,
};

} // namespace

bool WorkflowApp_InstallNetServices() {
    WorkflowApp_SetWebServices(&kNetWeb);
    WorkflowApp_SetAnalyticsServices(&kNetAnalytics);
    return true;
}
