// Per-host statistics of how content delivery caches answered: chains of (cache, verb) pairs from the X-Cache,
// X-Served-By and X-Cache-Remote response headers, counted in a host tree and in per-host totals.
#pragma once
#include <string_view>

struct Dictionary;
struct XCache;

// The process-wide record, made on first use.
XCache *XCache_Get();
// The record when it was made already, else null (never makes it).
XCache *XCache_Peek();
// Frees the record at shutdown, once no transfer runs, so that what the web layer made on its first response is not
// left to count as leaked; a later XCache_Get makes a new one. Nothing when none was made.
void XCache_Release();
// Records one response of the host (its CR LF header block); nothing for an empty host or when no chain is found.
void XCache_AddResponse(XCache *record, std::string_view host, std::string_view headers);
// The host tree and the totals (owned by the record; read them only while no response is being recorded).
Dictionary *XCache_GetHosts(XCache *record);
Dictionary *XCache_GetTotals(XCache *record);
// Empties both trees (for tests and a new run).
void XCache_Clear(XCache *record);
// Sends one "WebGetXCache" analytics event per chain end of the host tree; false when the tree is empty.
bool XCache_Report(XCache *record);
// Dumps the host tree and the totals to the log and, with the option `xcache`, writes the host tree as indented JSON
// to the log file's name with ".xcache.json" in place of its extension; true.
bool XCache_Save(XCache *record);
