// The workflow application's entries over the real network layer: every entry is filled, and the options the
// application applies land in the web requests' settings, the pool, the TLS minimum, the caches and the analytics
// client, whose meters hang under the application's remote pair while it runs.
#include "workflow/workflownet.h"

#include <gtest/gtest.h>

#include "core/dictionary.h"
#include "core/interop.h"
#include "core/meter.h"
#include "net/analytics.h"
#include "net/tls1.h"
#include "net/webcachestore.h"
#include "net/webget.h"
#include "net/webpool.h"
#include "net/xcache.h"
#include "support/testutil.h"
#include "workflow/taskfixture.h"
#include "workflow/workflowapp.h"
#include "workflow/workflowapp_runtime.h"
#include "workflow/workflowservices.h"

namespace {

// Starts the application on the real network tables for each test, then reads the results back
// from the network layer itself rather than from the application. SetUp brings up the services,
// installs the tables and initialises the application, and Apply feeds option documents to the
// running application. The tests then query the web, pool, TLS, cache and analytics modules
// through their global getters. Because that state belongs to no fixture object, TearDown stops
// the application first, then clears the tables and shuts the layers down in reverse order.
class WorkflowNetTest : public xjqtest::LogFileTest {
protected:
    void SetUp() override {
        LogFileTest::SetUp();
        tasktest::StartServices();
        Interop_Init();
        WebGet_Init();
        // Must come before WorkflowApp_Init: the metering test applies no options, so it relies on
        // initialisation alone having reached the pool and the analytics client.
        WorkflowApp_InstallNetServices();
        WorkflowApp_Init("prog --wfworker");
    }
    void TearDown() override {
        WorkflowApp_Uninit();
        WorkflowApp_SetWebServices(nullptr);
        WorkflowApp_SetAnalyticsServices(nullptr);
        // The options test lowers this global minimum to 1.1; without the reset, later tests in
        // the process would inherit it.
        Tls_SetMinimumVersion(TLS_VERSION_1_2);
        WebGet_Shutdown();
        Interop_Uninit();
        tasktest::StopServices();
        LogFileTest::TearDown();
    }

    // The unwrapped dictionary is used only while the parsed root is still held; the root is
    // released once the options have been applied.
    static void Apply(const char *json) {
        Dictionary *options = tasktest::ParseJson(json);
        WorkflowApp_ApplyOptions(Dictionary_Unwrap(options));
        Dictionary_Release(&options);
    }
};

TEST_F(WorkflowNetTest, EveryEntryIsInstalled) {
    const WorkflowWebServices &web = WorkflowApp_GetWebServices();
    // Casting to one pointer type lets entries with different signatures share a loop. The index
    // in a failure message counts along the rows, so "web entry 3" is setMaxHosts.
    const void *webEntries[] = {
        reinterpret_cast<const void *>(web.setUserAgent),          reinterpret_cast<const void *>(web.loadMacros),
        reinterpret_cast<const void *>(web.loadRedirects),         reinterpret_cast<const void *>(web.setMaxHosts),
        reinterpret_cast<const void *>(web.setConnectionsPerHost), reinterpret_cast<const void *>(web.setPoolMeter),
        reinterpret_cast<const void *>(web.setMinimumTlsVersion),  reinterpret_cast<const void *>(web.setCertStore),
        reinterpret_cast<const void *>(web.getOrCreateCache),      reinterpret_cast<const void *>(web.setCacheMinAge),
        reinterpret_cast<const void *>(web.setCacheMaxSize)};
    // Both sides hold only pointers, eleven each, so a twelfth entry added to the table stops the
    // build until it is listed above.
    static_assert(sizeof webEntries == sizeof web, "an entry of the web table is not checked");
    for (size_t i = 0; i < std::size(webEntries); i++)
        EXPECT_NE(webEntries[i], nullptr) << "web entry " << i;

    const WorkflowAnalyticsServices &analytics = WorkflowApp_GetAnalyticsServices();
    const void *analyticsEntries[] = {reinterpret_cast<const void *>(analytics.start),
                                      reinterpret_cast<const void *>(analytics.configure),
                                      reinterpret_cast<const void *>(analytics.addEvent),
                                      reinterpret_cast<const void *>(analytics.addCrashDump),
                                      reinterpret_cast<const void *>(analytics.flush),
                                      reinterpret_cast<const void *>(analytics.stop),
                                      reinterpret_cast<const void *>(analytics.addGlobalProperties),
                                      reinterpret_cast<const void *>(analytics.reportXCache),
                                      reinterpret_cast<const void *>(analytics.getMeter)};
    static_assert(sizeof analyticsEntries == sizeof analytics, "an entry of the analytics table is not checked");
    for (size_t i = 0; i < std::size(analyticsEntries); i++)
        EXPECT_NE(analyticsEntries[i], nullptr) << "analytics entry " << i;
}

TEST_F(WorkflowNetTest, StartingMetersThePoolAndTheAnalyticsClientUnderTheRemotePair) {
    MeterPair *remote = WorkflowApp_GetRemoteMeter();
    WebPool *pool = WebPool_Get();
    // The pool counts straight into the remote read meter, whereas the analytics client keeps a
    // pair of its own and is linked through the parents.
    EXPECT_EQ(pool->meter, &remote->read);
    EXPECT_EQ(Analytics_GetMeterPair()->read.parent, &remote->read);
    EXPECT_EQ(Analytics_GetMeterPair()->write.parent, &remote->write);
    EXPECT_FALSE(Analytics_GetSessionId().empty());
}

TEST_F(WorkflowNetTest, AppliedOptionsReachTheNetworkLayer) {
    // Macros come from two levels: "brand" from the top level fills the user agent, giving "X/1
    // Ab", and "dir" from "webGet" turns the replacement "/{dir}/" into "/new/".
    Apply(R"({"macros": {"brand": "Ab"},
              "webGet": {"userAgent": "X/1 {brand}", "macros": {"dir": "new"},
                         "redirect": {"move": {"pattern": "/old/", "replacement": "/{dir}/"}}},
              "webGetPool": {"maxHosts": 3, "maxHostConnections": 2},
              "tls1": {"versionMin": "1.1"},
              "alias": {"webGetCacheMaxSize": 1000},
              "analytics": {"excludeEvents": ["Skipped*"]}})");
    EXPECT_EQ(WebGet_GetUserAgent(), "X/1 Ab");
    EXPECT_EQ(WebGet_RedirectUrl(RedirectFlag_Expand, "http://h.test/old/a"), "http://h.test/new/a");
    WebPool *pool = WebPool_Get();
    EXPECT_EQ(pool->maxHosts, 3);
    EXPECT_EQ(pool->maxHostConnections, 2);
    int32_t tls = 0;
    Tls_GetMinimumVersion(&tls);
    EXPECT_EQ(tls, TLS_VERSION_1_1);
    // The options mention only "alias", yet all four caches have to exist afterwards.
    for (const char *cache : {"alias", "catalog", "metafile", "workflow"})
        EXPECT_NE(WebCacheStore_Find(cache), nullptr) << cache;
    // The trailing star matches any ending, so "SkippedOne" is excluded while "TestPass" matches
    // no pattern and stays allowed.
    EXPECT_FALSE(Analytics_IsEventAllowed("SkippedOne"));
    EXPECT_TRUE(Analytics_IsEventAllowed("TestPass"));

    // A limit of no connections is refused by the pool and leaves the one before.
    Apply(R"({"webGetPool": {"maxHosts": 0}})");
    EXPECT_EQ(pool->maxHosts, 3);
}

// The statistics the web layer gathered go out as analytics events when the application stops.
TEST_F(WorkflowNetTest, TheXCacheReportQueuesTheGatheredStatistics) {
    XCache *record = XCache_Get();
    EXPECT_EQ(XCache_Peek(), record);
    // Starts from an empty record, since the test expects exactly one event for its single host.
    XCache_Clear(record);
    XCache_AddResponse(record, "cdn.test", "X-Cache: HIT from edge\r\n");
    WorkflowApp_GetAnalyticsServices().reportXCache();
    Dictionary *list = Dictionary_Create();
    Analytics_CopyEvents(list);
    // Stopping the application in TearDown reports the statistics too, so the record is emptied to
    // keep this response from being reported again.
    XCache_Clear(record);
    Dictionary *event = nullptr;
    EXPECT_EQ(Dictionary_GetCount(list), 1u);
    // The event is read while the list is still held and is not released separately; the checks do
    // not abort, so the list is released even after a failure.
    if (Dictionary_GetDictionaryByIndex(list, 0, &event)) {
        EXPECT_EQ(Dictionary_GetOptionalStringByKey(event, "event"), "WebGetXCache");
        EXPECT_EQ(Dictionary_GetOptionalStringByKey(event, "host"), "cdn.test");
    } else {
        ADD_FAILURE() << "no event queued";
    }
    Dictionary_Release(&list);
}

} // namespace
