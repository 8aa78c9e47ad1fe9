// The workflow application's web and analytics entries filled from the process's own web pool, requests, web caches,
// TLS minimum and analytics client, for the programs that run the application on the real network layer.
#pragma once

// Installs both tables (WorkflowApp_SetWebServices, WorkflowApp_SetAnalyticsServices); true. Main thread, before
// WorkflowApp_Init, with the web layer started (WebGet_Init) so the options applied later reach it.
bool WorkflowApp_InstallNetServices();
