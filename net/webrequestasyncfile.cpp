/*
 * Streams a response body to disk without making the caller wait for the disk. Write opens the
 * file on first use and gathers bytes in the buffer; Flush moves that buffer into a WriteJob with
 * its own file offset, and OnWritten, on an I/O worker, counts the result and puts the block back
 * for reuse. The in-flight count, spare blocks and armed wake are shared with those workers and
 * need inFlightLock. The buffer and offsets are touched without it, so Write, Flush and Close must
 * not overlap. SetPath, ReadHeaders and the resume flags take effect only if set before the file
 * opens, except for the time stamp, which Close reads.
 */
#include "net/webrequestasyncfile.h"

#include <chrono>
#include <utility>

#include "core/asyncfile.h"
#include "core/clocks.h"
#include "core/file.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/str.h"
#include "net/webget.h"

namespace {

// Create: write access, created or truncated. Resume: read and write, an existing file only. Neither writes
// through: a commit per 128 KiB block (or of the whole file at the close) made a download many times slower than
// the wire, and what a download writes is checked by its owner (size, digest) before it is used; resuming reads the
// size the file really has.
constexpr uint32_t MODE_CREATE = ASYNCFILE_WRITE | ASYNCFILE_TRUNCATE;
constexpr uint32_t MODE_RESUME = ASYNCFILE_READ | ASYNCFILE_WRITE | ASYNCFILE_APPEND;
// Finished blocks kept for reuse; more than this in flight at once are freed as they finish.
constexpr size_t SPARE_BLOCKS = 16;

// Owns the bytes for as long as the write runs, since the sink's own buffer is refilled meanwhile.
// Freed by OnWritten, or by Flush when the write could not be started.
struct WriteJob {
    WebRequestAsyncFile *sink;
    std::vector<uint8_t> bytes;
};

void ReportError(WebRequestAsyncFile *sink, int32_t error) {
    if (sink->reportError != nullptr)
        sink->reportError(sink->owner, WebError_OS, error);
}

bool OnWritten(AsyncFile *, void *user, int64_t, void *, int32_t transferred, int32_t error) {
    auto *job = static_cast<WriteJob *>(user);
    WebRequestAsyncFile *sink = job->sink;
    if (error != 0)
        ReportError(sink, error);
    else
        sink->bytesWritten.fetch_add(transferred);
    void (*wake)() = nullptr;
    {
        // Notified under the lock: once the close sees the count reach 0 this callback no longer touches the sink.
        std::lock_guard guard(sink->inFlightLock);
        if (sink->spareBlocks.size() < SPARE_BLOCKS) {
            // clear drops the bytes but keeps the capacity, which is what makes the block worth
            // keeping.
            job->bytes.clear();
            sink->spareBlocks.push_back(std::move(job->bytes));
        }
        delete job;
        sink->inFlight--;
        // Disarmed under the lock, so one arming gives one call even when several completions run
        // at once.
        if (sink->wake != nullptr && sink->inFlight < sink->wakeBelow) {
            wake = sink->wake;
            sink->wake = nullptr;
        }
        sink->inFlightDone.notify_all();
    }
    // Called after the lock is released, because the mutex is not recursive and a wake that asks
    // the sink for its count would deadlock. Only the local copy is used here.
    if (wake != nullptr)
        wake();
    return true;
}

// Gives the empty gathering buffer a block's capacity, reusing a finished block when one is kept.
void TakeBlock(WebRequestAsyncFile *sink) {
    {
        std::lock_guard guard(sink->inFlightLock);
        // A buffer that still holds bytes is not replaced, as they would be lost; the reserve
        // below then only enlarges it.
        if (sink->buffer.empty() && !sink->spareBlocks.empty()) {
            sink->buffer = std::move(sink->spareBlocks.back());
            sink->spareBlocks.pop_back();
        }
    }
    sink->buffer.reserve(WEBREQUEST_FILE_BLOCK);
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

} // namespace

std::string WebRequestAsyncFile_SafeName(std::string_view name) {
    // Keep only the last component: a server must not steer the file outside the folder it was given.
    size_t last = name.find_last_of("/\\");
    // "a/b\c.txt" gives "c.txt", while "dir/" leaves nothing and is refused below.
    if (last != std::string_view::npos)
        name = name.substr(last + 1);
    name = Str_Trim(name);
    if (name.empty() || name == "." || name == "..")
        return {};
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would be
    // negative and refused as control characters. One bad character refuses the whole name instead
    // of being cut out.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ':')
            return {};
    return std::string(name);
}

// Works on an already constructed record: the strings, vectors and mutex are not set up here. A
// start offset of -1 means not known, and a lastModified of 0 means no time to stamp.
WebRequestAsyncFile *WebRequestAsyncFile_Create(WebRequestAsyncFile *sink, WebRequest *owner) {
    ObjectLog_Init(&sink->log, "WebRequestAsyncFile", nullptr);
    sink->owner = owner;
    sink->reportError = nullptr;
    sink->file = nullptr;
    MeterPair_Init(&sink->meters);
    sink->lastModified = 0;
    sink->writeOffset = 0;
    sink->startOffset = -1;
    sink->bytesWritten = 0;
    sink->resumable = false;
    sink->allowResume = false;
    sink->skipFileTime = false;
    sink->inFlight = 0;
    sink->wakeBelow = 0;
    sink->wake = nullptr;
    return sink;
}

void WebRequestAsyncFile_Destroy(WebRequestAsyncFile *sink) {
    WebRequestAsyncFile_Close(sink);
    MeterPair_Destroy(&sink->meters);
    if (sink->file != nullptr)
        AsyncFile_Release(&sink->file);
    // Swapping with an empty vector gives the memory back; clear would keep the capacity.
    std::vector<uint8_t>().swap(sink->buffer);
    std::vector<std::vector<uint8_t>>().swap(sink->spareBlocks);
    sink->path.clear();
}

void WebRequestAsyncFile_SetPath(WebRequestAsyncFile *sink, std::string_view path) {
    sink->path = path;
    if (sink->file == nullptr)
        sink->startOffset = -1;
}

void WebRequestAsyncFile_ReadHeaders(WebRequestAsyncFile *sink, std::string_view headers) {
    if (headers.empty())
        return;
    const std::optional<std::string_view> disposition = WebGet_FindHeaderValue(headers, "Content-Disposition");
    // The server's name counts only for a folder target: "downloads/" takes it, "downloads/a.bin"
    // does not. The path itself is left as it is.
    if (disposition && !disposition->empty() && (sink->path.empty() || IsSeparator(sink->path.back()))) {
        const std::optional<std::string_view> name = WebGet_FindHeaderParameter(*disposition, "filename", ';');
        if (name) {
            std::string_view value = *name;
            // The length check keeps a lone quote, which is both front and back, from making size
            // - 2 wrap around.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            sink->dispositionName = WebRequestAsyncFile_SafeName(value);
        }
    }
    const std::optional<std::string_view> modified = WebGet_FindHeaderValue(headers, "Last-Modified");
    // Copied into a string because a view into the header block has no terminating null.
    if (modified)
        sink->lastModified = Time_ParseHttpDate(std::string(*modified).c_str());
}

bool WebRequestAsyncFile_Open(WebRequestAsyncFile *sink) {
    if (sink->file == nullptr)
        sink->file = AsyncFile_Create();
    if (AsyncFile_IsOpen(sink->file))
        return true;
    MeterPair_SetParent(AsyncFile_GetMeters(sink->file), &sink->meters);
    MeterPair_Reset(&sink->meters);
    const bool verbose = ObjectLog_GetLevel(&sink->log) >= 0;
    uint32_t mode = MODE_CREATE;
    sink->startOffset = 0;
    if (sink->allowResume && sink->resumable) {
        // Resuming needs both flags and a file with something in it; with a size of 0 or less the
        // file is created anew from offset 0.
        const int64_t size = File_GetSize(sink->path.c_str());
        if (size > 0) {
            sink->startOffset = size;
            mode = MODE_RESUME;
        }
    }
    if (verbose && mode == MODE_RESUME)
        ObjectLog_Print(&sink->log, LOG_LEVEL_DEBUG, 0, "Existing file being resumed [{}][{}]", sink->path,
                        sink->startOffset);
    else if (verbose)
        ObjectLog_Print(&sink->log, LOG_LEVEL_DEBUG, 0, "New file being created [{}][{}]", sink->path,
                        sink->startOffset);
    // Resuming a file of 300000 bytes puts the first block at 300000 and, if it is a full one, the
    // next at 431072.
    sink->writeOffset = sink->startOffset;
    sink->bytesWritten = 0;
    ObjectLog_Print(&sink->log, LOG_LEVEL_INFO, 0, "Start file [{}] [S:{}k] [E:{}k] [P:{}k]", sink->path,
                    sink->writeOffset >> 10, sink->startOffset >> 10, sink->writeOffset >> 10);
    if (AsyncFile_Open(sink->file, sink->path.c_str(), mode))
        return true;
    ObjectLog_Print(&sink->log, LOG_LEVEL_ERROR, 0, "Unable to open file [{}]", sink->path);
    ReportError(sink, AsyncFile_GetLastError(sink->file));
    return false;
}

bool WebRequestAsyncFile_Write(WebRequestAsyncFile *sink, std::string_view data) {
    if (!WebRequestAsyncFile_Open(sink))
        return false;
    if (data.empty())
        return true;
    if (sink->buffer.capacity() < WEBREQUEST_FILE_BLOCK)
        TakeBlock(sink);
    const size_t room = WEBREQUEST_FILE_BLOCK - std::min(sink->buffer.size(), WEBREQUEST_FILE_BLOCK);
    // With 100000 bytes gathered and 50000 arriving, room is 31072: that many complete the block
    // and the other 18928 begin the next.
    const size_t first = std::min(room, data.size());
    sink->buffer.insert(sink->buffer.end(), data.begin(), data.begin() + first);
    if (sink->buffer.size() == WEBREQUEST_FILE_BLOCK)
        WebRequestAsyncFile_Flush(sink);
    if (first < data.size()) {
        if (sink->buffer.capacity() < WEBREQUEST_FILE_BLOCK)
            TakeBlock(sink);
        sink->buffer.insert(sink->buffer.end(), data.begin() + first, data.end());
    }
    return true;
}

void WebRequestAsyncFile_Flush(WebRequestAsyncFile *sink) {
    if (sink->file == nullptr || sink->buffer.empty() || !AsyncFile_IsOpen(sink->file))
        return;
    // Each write carries its own offset, so completions may arrive in any order.
    const int64_t offset = sink->writeOffset;
    sink->writeOffset += static_cast<int64_t>(sink->buffer.size());
    auto *job = new WriteJob{sink, std::move(sink->buffer)};
    sink->buffer = {};
    {
        // Counted before the write starts: its completion may run on another thread before
        // AsyncFile_Write returns, and would otherwise take the count below 0.
        std::lock_guard guard(sink->inFlightLock);
        sink->inFlight++;
    }
    if (!AsyncFile_Write(sink->file, offset, job->bytes.data(), static_cast<int32_t>(job->bytes.size()), job,
                         OnWritten)) {
        // A write that did not start is taken to get no completion, so the job and its count are
        // undone here.
        ReportError(sink, AsyncFile_GetLastError(sink->file));
        delete job;
        std::lock_guard guard(sink->inFlightLock);
        sink->inFlight--;
    }
}

void WebRequestAsyncFile_Close(WebRequestAsyncFile *sink) {
    if (sink->file == nullptr)
        return;
    WebRequestAsyncFile_Flush(sink);
    {
        std::unique_lock guard(sink->inFlightLock);
        sink->inFlightDone.wait(guard, [sink] { return sink->inFlight == 0; });
    }
    // The file counts a write as finished only once its callback has returned, a moment after the count above
    // reached 0; the time stamp and the close must not start before that.
    while (AsyncFile_GetPendingWrites(sink->file) > 0)
        Platform_Yield();
    // Stamped after the last write, since a later one would move the modified time to the present
    // again.
    if (AsyncFile_IsOpen(sink->file) && !sink->skipFileTime && sink->lastModified > 0 &&
        !AsyncFile_SetModifiedTime(sink->file, sink->lastModified))
        ReportError(sink, AsyncFile_GetLastError(sink->file));
    AsyncFile_Close(sink->file);
    AsyncFile_Release(&sink->file);
}

// A `below` of 1 waits until nothing is in flight, and a time of 0 only tests the count.
bool WebRequestAsyncFile_WaitForWrites(WebRequestAsyncFile *sink, int32_t below, int32_t milliseconds) {
    std::unique_lock guard(sink->inFlightLock);
    return sink->inFlightDone.wait_for(guard, std::chrono::milliseconds(milliseconds),
                                       [sink, below] { return sink->inFlight < below; });
}

// Counts what finished without error since the open: bytes still gathered or in flight are left
// out, as is the part a resumed file already had.
int64_t WebRequestAsyncFile_GetBytesWritten(WebRequestAsyncFile *sink) {
    return sink->bytesWritten.load();
}

std::optional<int64_t> WebRequestAsyncFile_GetStartOffset(WebRequestAsyncFile *sink) {
    if (sink->startOffset == -1)
        return std::nullopt;
    return sink->startOffset;
}

int32_t WebRequestAsyncFile_GetWritesInFlight(WebRequestAsyncFile *sink) {
    std::lock_guard guard(sink->inFlightLock);
    return sink->inFlight;
}

// The test and the arming share one lock, so no completion can slip between them and leave the
// wake uncalled. With 4 in flight and `below` 4 it is armed, and the completion that leaves 3
// calls it. Arming again replaces the earlier call.
bool WebRequestAsyncFile_WakeBelow(WebRequestAsyncFile *sink, int32_t below, void (*wake)()) {
    std::lock_guard guard(sink->inFlightLock);
    if (sink->inFlight < below)
        return false;
    sink->wakeBelow = below;
    sink->wake = wake;
    return true;
}

int32_t WebRequestAsyncFile_GetPendingWrites(WebRequestAsyncFile *sink) {
    return sink->file == nullptr ? 0 : AsyncFile_GetPendingWrites(sink->file);
}
