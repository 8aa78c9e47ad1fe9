// Crash reporting: the handler that turns a fault into "<id>.dmp" and a JSON report "<id>.json" (the queued analytics
// events and a "CrashDump" event carrying the dump in Base64) in the dump folder and starts the program again as
// the crash reporter; the reporter's send and delete of a report; the check for reports left by earlier runs.
#pragma once

#include <string>
#include <vector>

// Installs the handler unless a debugger is attached (keepRunning false) or the analytics filters refuse
// "CrashDump"; true unless the installation failed. The folder override may be empty (the default folder).
bool CrashReport_Enable(const char *folderOverride, bool keepRunning);
// Removes the handler and clears the state; true.
bool CrashReport_Disable();
// Whether the handler is installed.
bool CrashReport_IsEnabled();
// The override; else the current log file's folder; else the temporary folder (each with a trailing '/').
std::string CrashReport_GetDumpDirectory();
// A "*.dmp" directly in the dump folder has its ".json" partner beside it.
bool CrashReport_HasPendingDumps();
// The option `crashreport` is present.
bool CrashReport_IsReporterMode();
// Installs the platform's handler for the folder with the callback; false without a folder or a callback.
bool CrashReport_InstallHandler(const char *folder, void *context,
                                bool (*callback)(void *context, const char *folder, const char *id));
bool CrashReport_UninstallHandler();
// The crash callback: writes the report beside the dump, starts the reporter and, unless the process keeps
// running, ends it with 0xFFFFFFFF. False (ERROR line) when the dump is missing or unreadable, or the id not plain.
bool CrashReport_OnCrash(void *context, const char *folder, const char *id);
// The reporter's arguments for the id, one item each as the reporter receives it: the log id "crash", the report's
// id and the analytics session, then `crashautosend` when this process has it, then this process's options that the
// crash reporter receives (`--name=value` with the value as this process read it).
std::vector<std::string> CrashReport_BuildReporterArguments(const char *id, const std::string &sessionId);
// The arguments as a command-line text for the log, each value but the leading log id's in double quotes.
std::string CrashReport_DescribeArguments(const std::vector<std::string> &arguments);
// Queues the report's events for sending (empty id: the last crash's), then deletes the report and the dump; the
// result of the queueing (false, ERROR line, when the report cannot be read or the id is not plain).
bool CrashReport_SendDump(const char *id);
// Deletes the id's dump and report (empty id: the last crash's); true only when both were deleted.
bool CrashReport_DeleteDump(const char *id);
// An id is one plain name: letters, digits, '-' and '_' only, 1 to 64 of them.
bool CrashReport_IsPlainId(const char *id);
