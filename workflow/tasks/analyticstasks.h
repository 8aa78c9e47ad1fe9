// "Analytics" adds properties to the analytics events, for the whole application or for the running workflow;
// "CertStoreLoad" fetches a key set or a list of certificate thumbprints and registers it as a named certificate
// store of the workflow, for later tasks to name in their "store" argument.
#pragma once

#include <cstdint>

struct Task;

constexpr uint32_t ANALYTICSTASK_CLASS_ID = 0xbad658e7;
constexpr uint32_t CERTSTORELOADTASK_CLASS_ID = 0x48f6212f;
// Recorded when the fetched document gives no store, or when a store would come unverified over a plain channel.
constexpr const char *CertStore_Error_Load = "CertStore_Error_Load";

// The row create functions; null for a null task.
void *AnalyticsTask_Create(Task *task);
void *CertStoreLoadTask_Create(Task *task);

// Gives this module's built-in task types their handlers; the task library calls it before main.
void AnalyticsTasks_RegisterTypes();
