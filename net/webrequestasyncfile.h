// The file sink of a web request: the body gathered into 128 KiB blocks written asynchronously at increasing
// offsets, a resumed or new file chosen from the response, the name from Content-Disposition for a folder target,
// and the server's Last-Modified time put on the file at the close.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core-class.h"
#include "core/meter.h"

struct AsyncFile;
struct WebRequest;

// Hands a failed write's error pair to the owner, which keeps it unless it has one already. The owner gives it, so
// that the sink names nothing of the request layer above it.
typedef void (*WebRequestAsyncFileErrorFunction)(WebRequest *owner, int32_t code, int32_t codeEx);

struct WebRequestAsyncFile {
    ObjectLog log;
    WebRequest *owner;
    WebRequestAsyncFileErrorFunction reportError; // null: failed writes are reported to no one
    std::string path;
    std::string dispositionName; // the safe base name from Content-Disposition, empty when none
    std::vector<uint8_t> buffer;
    AsyncFile *file;
    MeterPair meters;
    double lastModified;
    int64_t writeOffset;
    int64_t startOffset;
    std::atomic<int64_t> bytesWritten;
    bool resumable;
    bool allowResume;
    bool skipFileTime;
    // Writes in flight, counted down by the completions so that the close can wait on it.
    std::mutex inFlightLock;
    std::condition_variable inFlightDone;
    int32_t inFlight;
    // Blocks whose writes have finished, kept for the next ones (under inFlightLock): a fresh block per write cost a
    // page fault on every page it filled and gave the memory back to the system after each write.
    std::vector<std::vector<uint8_t>> spareBlocks;
    // A call armed by WebRequestAsyncFile_WakeBelow (under inFlightLock): made once the count drops below wakeBelow.
    int32_t wakeBelow;
    void (*wake)();
};

constexpr size_t WEBREQUEST_FILE_BLOCK = 131072;

// Fills the defaults (no file, start offset not known, no error function); the record.
WebRequestAsyncFile *WebRequestAsyncFile_Create(WebRequestAsyncFile *sink, WebRequest *owner);
// Closes the file and frees the sink's data (not its memory).
void WebRequestAsyncFile_Destroy(WebRequestAsyncFile *sink);
// Sets the target path; the start offset becomes unknown again while no file is held.
void WebRequestAsyncFile_SetPath(WebRequestAsyncFile *sink, std::string_view path);
// Reads Content-Disposition's file name (reduced to a safe base name) and Last-Modified from a header block.
void WebRequestAsyncFile_ReadHeaders(WebRequestAsyncFile *sink, std::string_view headers);
// Opens the file for resuming or anew; false (with 964 and the OS error reported to the owner) when it cannot be
// opened.
bool WebRequestAsyncFile_Open(WebRequestAsyncFile *sink);
// Appends body bytes, starting a write for each full block; an empty view only opens the file. False when the
// file cannot be opened.
bool WebRequestAsyncFile_Write(WebRequestAsyncFile *sink, std::string_view data);
// Hands the gathered bytes to a write.
void WebRequestAsyncFile_Flush(WebRequestAsyncFile *sink);
// Flushes, waits for every write in flight, stamps the file time and closes the file; nothing without a file.
void WebRequestAsyncFile_Close(WebRequestAsyncFile *sink);
// Waits up to the time for fewer than `below` writes in flight; false when the time ran out first.
bool WebRequestAsyncFile_WaitForWrites(WebRequestAsyncFile *sink, int32_t below, int32_t milliseconds);
int64_t WebRequestAsyncFile_GetBytesWritten(WebRequestAsyncFile *sink);
// The offset at which this transfer began writing; no value while not known.
std::optional<int64_t> WebRequestAsyncFile_GetStartOffset(WebRequestAsyncFile *sink);
// Writes in flight as the sink counts them: a write leaves the count inside its completion, a moment before the
// file's own count (WebRequestAsyncFile_GetPendingWrites) drops.
int32_t WebRequestAsyncFile_GetWritesInFlight(WebRequestAsyncFile *sink);
// For a transfer held back by its writes: while `below` or more writes are in flight, arms one call of wake, made
// from the completion (on an I/O worker thread) that brings the count below it, and gives true; false, nothing
// armed, when the count is below already.
bool WebRequestAsyncFile_WakeBelow(WebRequestAsyncFile *sink, int32_t below, void (*wake)());
// Writes in flight; 0 without a file.
int32_t WebRequestAsyncFile_GetPendingWrites(WebRequestAsyncFile *sink);
// The last component of a suggested file name, or empty when nothing safe remains (no "..", separators or control
// characters).
std::string WebRequestAsyncFile_SafeName(std::string_view name);
