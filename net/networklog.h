// The network log: with the option `har`, every finished HTTP exchange as an entry of an HTTP Archive (HAR 1.2) file
// beside the log file. Entries are built on the main thread at once and written in batches by a task a few seconds
// later; the file is a complete JSON document after every batch. Secrets in headers and URLs are never written.
#pragma once

#include <cstdint>
#include <string>

struct WebRequest;

// The front token; it carries no state.
struct NetworkLog {
    int unused;
};

// The token (the log itself is made on first use, reading the options then).
NetworkLog *NetworkLog_Get();
// Keeps the finished request in the caller's holder (no reference taken).
void NetworkLog_HoldRequest(NetworkLog *log, WebRequest **holder, WebRequest *request);
// Adds an entry for the held request, when there is one, and empties the holder: a request is logged at most once.
void NetworkLog_AddRequest(WebRequest **holder);
void NetworkLog_Submit(WebRequest **holder);
// Adds an entry for the finished request when the log is on (main thread).
void NetworkLogImpl_AddEntry(WebRequest *request);
// The HAR creator's name and version (the header is rebuilt).
void NetworkLog_SetCreatorName(NetworkLog *log, const char *text);
void NetworkLog_SetCreatorVersion(NetworkLog *log, const char *text);
// "HTTP/1.0", "HTTP/1.1", "http/2", "http/3" for libcurl's version codes 1, 2, 3, 30; "" for others.
const char *NetworkLog_HttpVersionName(int32_t code);

// For tests and tools: turns the log on or off and names its file (empty: the log file's sibling "har"), with the
// indentation width (-1: none) and the append flag; pending entries are dropped. True.
bool NetworkLog_Configure(bool enabled, const std::string &path, int32_t indent, bool append);
// Writes what is pending now and waits for the write to end (main thread); true when nothing was pending or the
// batch was written.
bool NetworkLog_Flush();
// Whether finished requests are recorded (option `har`, or NetworkLog_Configure); any thread.
bool NetworkLog_IsEnabled();
// The delay between an entry and its batch's write (3 s).
double NetworkLog_GetWriteDelay();
