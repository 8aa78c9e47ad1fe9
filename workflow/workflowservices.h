// What the workflow application asks of the web, analytics and signature layers, as entries those layers install
// when they start. The application calls a web or analytics entry only when it is set, so that it runs, and is
// tested, before every layer is in place; an entry left empty does nothing. The signature entries start out as the
// authentication settings' store table and the JWS check, and a test may replace them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

struct CertStoreInterface;
struct Dictionary;
struct MeterPair;

// A named web cache of the web layer, opaque here.
struct WebCacheStore;

struct WorkflowWebServices {
    void (*setUserAgent)(std::string_view userAgent);
    void (*loadMacros)(Dictionary *macros);
    void (*loadRedirects)(Dictionary *redirects);
    void (*setMaxHosts)(int32_t hosts);
    void (*setConnectionsPerHost)(int32_t connections);
    // The pool's transfers are metered and throttled by the pair.
    void (*setPoolMeter)(MeterPair *pair);
    // 4, 5 or 6 for TLS 1.0, 1.1 and 1.2.
    void (*setMinimumTlsVersion)(int32_t version);
    // Takes a reference of its own to the store of the web requests.
    void (*setCertStore)(CertStoreInterface *store);
    WebCacheStore *(*getOrCreateCache)(const char *name);
    void (*setCacheMinAge)(WebCacheStore *cache, int64_t seconds);
    void (*setCacheMaxSize)(WebCacheStore *cache, uint32_t bytes);
};

struct WorkflowAnalyticsServices {
    void (*start)();
    void (*configure)(Dictionary *configuration);
    void (*addEvent)(const char *name, Dictionary *properties);
    // Fills a crash report with the event name, format, session, versions and global properties; queues nothing.
    void (*addCrashDump)(const char *format, const char *appVersion, Dictionary *report);
    // Sends what is queued when it is time to (the main-loop step calls it).
    void (*flush)();
    void (*stop)();
    // Merges the properties into those every event carries.
    void (*addGlobalProperties)(Dictionary *properties);
    // Reports the delivery-cache statistics and saves them at exit.
    void (*reportXCache)();
    // The client's own meters, hung under the application's remote pair.
    MeterPair *(*getMeter)();
};

struct WorkflowSignatureServices {
    // A new reference to the certificate store registered under the name, or null.
    CertStoreInterface *(*findCertStore)(std::string_view name);
    // Verifies a JWS compact text against the stores in order (a null entry is a store that holds nothing), then its
    // claims (exp, nbf); parses the payload into the Dictionary. True when it is signed by a key one of them trusts.
    bool (*verifyJws)(const std::vector<CertStoreInterface *> &stores, std::string_view text, Dictionary *payload);
};

// Installs the entries of one layer (null: none; for the signature entries, the built-in ones again); true. Main
// thread, before WorkflowApp_Init or between runs.
bool WorkflowApp_SetWebServices(const WorkflowWebServices *services);
bool WorkflowApp_SetAnalyticsServices(const WorkflowAnalyticsServices *services);
bool WorkflowApp_SetSignatureServices(const WorkflowSignatureServices *services);
// The installed web and analytics entries (each may be empty).
const WorkflowWebServices &WorkflowApp_GetWebServices();
const WorkflowAnalyticsServices &WorkflowApp_GetAnalyticsServices();
