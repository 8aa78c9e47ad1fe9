// The script-visible pipe over the platform pipe: its settings, opening by name in the pipe folder, reads and
// writes, and the per-tick poll that fires what arrived as "Pipe"/"Read".
#include "core/pipe.h"

#include "core/base64.h"
#include "core/check.h"
#include "core/dictionary.h"
#include "core/folders.h"
#include "core/memory.h"
#include "core/notification.h"
#include "core/platform-error.h"
#include "core/platform-pipe.h"
#include "core/platform.h"

#include <cstring>
#include <new>
#include <string>

// Wraps a platform pipe in a reference-counted class object. Name, buffer size and flags are
// merely stored by the setters and reach the platform at the next Pipe_Open; parentReads is also
// consulted by Pipe_Poll at once. Incoming bytes travel from Pipe_Poll through Pipe_Read to
// Pipe_NotifyRead, which fires them as base64 under the object's instance id. Public calls check
// the object's class before using its fields.
struct Pipe {
    // Stays first, because the Class_ functions are handed the bare Pipe pointer.
    Class header;
    // Null means closed; Pipe_IsOpen, Pipe_Read and Pipe_Write go by this.
    PlatformPipe *platformPipe;
    char name[PIPE_NAME_SIZE];
    // Zero until Pipe_SetBufferSize accepts a value, and passed on as it is.
    int32_t bufferSize;
    bool openExisting;
    bool parentReads;
};

namespace {

constexpr const char *kSender = "Pipe";
constexpr const char *kReadNotification = "Read";
constexpr const char *kBufferKey = "buffer";

Pipe *Checked(const void *object) {
    // The null check comes first because the tag check reads the object.
    CHECK_POINTER(object);
    CHECK_TAG(object, PIPE_CLASS_ID, Class_GetClassId(object));
    return static_cast<Pipe *>(const_cast<void *>(object));
}

void Delete(void **object) {
    Pipe *pipe = Checked(*object);
    // An empty instance id means there is no tracking to undo.
    if (pipe->header.InstanceId[0] != 0)
        Class_UntrackInstance(pipe);
    PlatformPipe_Close(&pipe->platformPipe);
    // The object was built by placement new, so its destructor runs by hand before the block is
    // freed.
    pipe->~Pipe();
    MEMORY_FREE(pipe);
    *object = nullptr;
}

// A name opens a file of the pipe folder, so it must be one file name of that folder and nothing more.
bool IsSingleName(const char *name) {
    // Pipe_Open asks this only for a non-empty name.
    return strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strchr(name, '/') == nullptr;
}

} // namespace

Pipe *Pipe_Create() {
    void *block = MEMORY_ALLOC(sizeof(Pipe), MEMORY_ZERO);
    Pipe *pipe = new (block) Pipe{};
    Class_Construct(pipe, PIPE_CLASS_ID, Delete);
    // Set after construction, since Pipe{} clears the fields.
    pipe->parentReads = true;
    Class_TrackInstance(pipe);
    return pipe;
}

Pipe *Pipe_AddRef(Pipe *pipe) {
    Checked(pipe);
    return Class_AddRef(pipe);
}

int32_t Pipe_Release(Pipe **pipe) {
    CHECK_POINTER(pipe);
    if (*pipe != nullptr)
        Checked(*pipe);
    return Class_Release(pipe);
}

bool Pipe_IsPipe(const void *object) {
    return object != nullptr && Class_GetClassId(object) == PIPE_CLASS_ID;
}

bool Pipe_SetName(Pipe *pipe, const char *name) {
    Checked(pipe);
    CHECK_POINTER(name);
    // A longer name is cut without an error, leaving room for the terminator.
    const size_t length = strnlen(name, PIPE_NAME_SIZE - 1);
    memcpy(pipe->name, name, length);
    pipe->name[length] = 0;
    return true;
}

const char *Pipe_GetName(Pipe *pipe) {
    return Checked(pipe)->name;
}

bool Pipe_SetBufferSize(Pipe *pipe, int32_t size) {
    Checked(pipe);
    // A refused size leaves the earlier one in force.
    if (size <= 0)
        return false;
    pipe->bufferSize = size;
    return true;
}

int32_t Pipe_GetBufferSize(Pipe *pipe) {
    return Checked(pipe)->bufferSize;
}

void Pipe_SetOpenExisting(Pipe *pipe, bool openExisting) {
    Checked(pipe)->openExisting = openExisting;
}

bool Pipe_GetOpenExisting(Pipe *pipe) {
    return Checked(pipe)->openExisting;
}

void Pipe_SetParentReads(Pipe *pipe, bool parentReads) {
    Checked(pipe)->parentReads = parentReads;
}

bool Pipe_GetParentReads(Pipe *pipe) {
    return Checked(pipe)->parentReads;
}

PlatformPipe *Pipe_GetHandle(Pipe *pipe) {
    return Checked(pipe)->platformPipe;
}

bool Pipe_Open(Pipe *pipe) {
    Checked(pipe);
    // Closing first keeps an open handle from being overwritten; a failed open therefore still
    // ends the previous pipe.
    Pipe_Close(pipe);
    std::string path;
    // Without a name the folder is not consulted and an empty path goes to the platform.
    if (pipe->name[0] != 0) {
        if (!IsSingleName(pipe->name)) {
            Platform_SetLastError(PlatformError_InvalidName);
            return false;
        }
        const std::string folder = Platform_GetDirectory(DirectoryType_PipePath);
        if (folder.empty()) {
            Platform_SetLastError(PlatformError_PathNotFound);
            return false;
        }
        // No separator is inserted, so the folder must end with one.
        path = folder + pipe->name;
    }
    uint32_t flags = pipe->openExisting ? PLATFORM_PIPE_OPEN_EXISTING : 0;
    if (pipe->parentReads)
        flags |= PLATFORM_PIPE_PARENT_READS;
    return PlatformPipe_Open(&pipe->platformPipe, path.c_str(), pipe->bufferSize, flags);
}

bool Pipe_Close(Pipe *pipe) {
    PlatformPipe_Close(&Checked(pipe)->platformPipe);
    return true;
}

bool Pipe_IsOpen(Pipe *pipe) {
    return Checked(pipe)->platformPipe != nullptr;
}

int32_t Pipe_Read(Pipe *pipe, void *buffer, int32_t n) {
    Checked(pipe);
    CHECK_POINTER(buffer);
    size_t count = 0;
    if (pipe->platformPipe == nullptr || n < 0 ||
        !PlatformPipe_Read(pipe->platformPipe, buffer, static_cast<size_t>(n), &count))
        return -1;
    // The terminator is written only when there is room: a read that fills all n bytes leaves the
    // buffer unterminated, so callers must use the returned count.
    if (count < static_cast<size_t>(n))
        static_cast<char *>(buffer)[count] = 0;
    return static_cast<int32_t>(count);
}

int32_t Pipe_Write(Pipe *pipe, const void *bytes, int32_t n) {
    Checked(pipe);
    size_t count = 0;
    if (pipe->platformPipe == nullptr || n < 0 ||
        !PlatformPipe_Write(pipe->platformPipe, bytes, static_cast<size_t>(n), &count))
        return -1;
    // Can be less than n, so callers should compare the two.
    return static_cast<int32_t>(count);
}

bool Pipe_Poll(Pipe *pipe) {
    Checked(pipe);
    if (!pipe->parentReads)
        return true;
    char buffer[PIPE_POLL_READ_SIZE + 1];
    // One read per call: at most PIPE_POLL_READ_SIZE bytes are delivered, and more waits for the
    // next poll.
    const int32_t n = Pipe_Read(pipe, buffer, static_cast<int32_t>(PIPE_POLL_READ_SIZE));
    // Filters out both 0 (nothing arrived) and -1 (closed or failed); the poll returns true
    // regardless.
    if (n > 0)
        Pipe_NotifyRead(pipe, buffer, static_cast<size_t>(n));
    return true;
}

void Pipe_NotifyRead(Pipe *pipe, const void *bytes, size_t n) {
    Checked(pipe);
    // The dictionary takes a C string, which raw bytes holding a NUL would cut short.
    const std::string encoded = Base64_Encode(std::span<const uint8_t>(static_cast<const uint8_t *>(bytes), n));
    Dictionary *info = Dictionary_Create();
    Dictionary_SetStringByKey(info, kBufferKey, encoded.c_str());
    NotificationCenter_Fire(kSender, kReadNotification, pipe->header.InstanceId, info);
    // Drops this function's own reference once the notification has been fired.
    Dictionary_Release(&info);
}
