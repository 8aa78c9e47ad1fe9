// A reference-counted stream over an owned, growable byte buffer. Growth follows the writes (at least 4096 bytes
// more each time, the allocation half again as large) so that appending many small pieces rarely reallocates.
#include "core/memstream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "core/core-class.h"
#include "core/check.h"
#include "core/memory.h"

// Keeps bytes in one owned buffer and serves them both through direct calls and through the
// generic Stream embedded in it. Reads go through ReadAt and writes through WriteAt, which calls
// MemoryStream_Resize when a growable stream runs out of room. Between calls length <= size <=
// allocated holds. A pointer from MemoryStream_GetBuffer pins the buffer: until it is given back,
// closing or reallocating stops the program. Closing is not final, since the next resize or
// growing write opens the stream again.
struct MemoryStream {
    Class header;
    Stream stream;
    uint8_t *buffer;
    std::atomic<int32_t> bufferReferences; // pointers handed out by MemoryStream_GetBuffer and not given back
    int32_t allocated;
    int32_t size; // usable size; the allocation may be larger
    int64_t position;
    int32_t length; // the data end
    bool open;
    bool growable;
};

namespace {

constexpr int32_t kMinimumGrowth = 4096;

// Checks the pointer and the class id before the cast, because the stream callbacks and Delete
// receive an untyped pointer.
MemoryStream *Checked(void *object) {
    CHECK_POINTER(object);
    CHECK_TAG(object, MEMORYSTREAM_CLASS_ID, Class_GetClassId(object));
    return static_cast<MemoryStream *>(object);
}

// Shared by peek and read, which differ only in move. The count is cut to what is left: with
// length 10 and position 7, a request for 5 gives 3. At or past the data end it returns false with
// a count of 0.
bool ReadAt(MemoryStream *ms, void *buffer, int32_t length, int32_t *count, bool move) {
    CHECK_POINTER(count);
    *count = 0;
    if (length <= 0 || ms->position >= ms->length)
        return false;
    int32_t available = (int32_t)(ms->length - ms->position);
    int32_t n = std::min(length, available);
    // A null buffer copies nothing but still yields the count and, for a read, moves the position,
    // so it works as a skip.
    if (buffer != nullptr && ms->buffer != nullptr)
        memcpy(buffer, ms->buffer + ms->position, (size_t)n);
    *count = n;
    if (move)
        ms->position += n;
    return n > 0;
}

// Writes at target without touching the position itself, so the stream write and
// MemoryStream_Append can share it. A stream that cannot grow takes what fits and still returns
// true: size 100, target 95 and length 10 store 5 bytes.
bool WriteAt(MemoryStream *ms, int64_t target, const void *bytes, int32_t length, int32_t *count) {
    CHECK_POINTER(count);
    *count = 0;
    if (length <= 0)
        return false;
    CHECK_POINTER(bytes);
    int64_t fits = std::clamp<int64_t>(ms->size - target, 0, length);
    if (fits < length && ms->growable) {
        int64_t shortfall = length - fits;
        // The first 10-byte write to an empty stream sets the size to 4096. When that is full, the
        // next one asks for 8192 and allocates 12288, so the growth after it needs no
        // reallocation.
        int64_t newSize = (int64_t)ms->size + (shortfall <= kMinimumGrowth ? kMinimumGrowth : shortfall);
        // The bound is 1431655764; half as much again on top is 2147483646, which still fits the
        // int32_t allocation size in MemoryStream_Resize. Beyond it nothing is written, not even
        // the part that would have fit.
        if (newSize > std::numeric_limits<int32_t>::max() / 3 * 2)
            return false;
        MemoryStream_Resize(ms, (int32_t)newSize, true, false);
        fits = length;
    }
    if (fits <= 0)
        return false;
    memcpy(ms->buffer + target, bytes, (size_t)fits);
    // Overwriting bytes in the middle must not cut off the data behind them, so the length only
    // ever rises here.
    ms->length = (int32_t)std::max<int64_t>(ms->length, target + fits);
    *count = (int32_t)fits;
    return true;
}

bool MemoryStream_StreamPeek(void *context, void *buffer, int32_t length, int32_t *count) {
    return ReadAt(Checked(context), buffer, length, count, false);
}

bool MemoryStream_StreamRead(void *context, void *buffer, int32_t length, int32_t *count) {
    return ReadAt(Checked(context), buffer, length, count, true);
}

bool MemoryStream_StreamWrite(void *context, const void *buffer, int32_t length, int32_t *count) {
    MemoryStream *ms = Checked(context);
    bool result = WriteAt(ms, ms->position, buffer, length, count);
    // The count is 0 after a failed write, so the position then stays where it was.
    ms->position += *count;
    return result;
}

bool MemoryStream_StreamSeek(void *context, int64_t offset, int whence) {
    MemoryStream *ms = Checked(context);
    return Stream_SeekTarget(ms->position, ms->length, offset, whence, &ms->position);
}

bool MemoryStream_StreamTell(void *context, int64_t *position) {
    CHECK_POINTER(position);
    *position = Checked(context)->position;
    return true;
}

bool MemoryStream_StreamGetSize(void *context, int64_t *size) {
    CHECK_POINTER(size);
    *size = Checked(context)->length;
    return true;
}

bool MemoryStream_StreamIsOpen(void *context) {
    return Checked(context)->open;
}

bool StreamClose(void *context) {
    return MemoryStream_Close(Checked(context));
}

// Filled by position, so the order must follow the fields of StreamOps: write comes before read,
// and the slot between seek and tell is null.
const StreamOps kMemoryStreamOps = {
    MemoryStream_StreamPeek,
    MemoryStream_StreamWrite,
    MemoryStream_StreamRead,
    MemoryStream_StreamSeek,
    nullptr,
    MemoryStream_StreamTell,
    MemoryStream_StreamGetSize,
    MemoryStream_StreamIsOpen,
    StreamClose,
};

// Handed to Class_Construct as the object's destructor. The object was built by placement new in a
// Memory_Alloc block, so it is destroyed by hand and its block freed separately.
void Delete(void **object) {
    MemoryStream *ms = Checked(*object);
    MemoryStream_Close(ms);
    ms->~MemoryStream();
    MEMORY_FREE(ms);
    *object = nullptr;
}

} // namespace

MemoryStream *MemoryStream_Create() {
    void *block = MEMORY_ALLOC(sizeof(MemoryStream), MEMORY_ZERO);
    MemoryStream *ms = new (block) MemoryStream{};
    Class_Construct(ms, MEMORYSTREAM_CLASS_ID, Delete);
    Stream_Init(&ms->stream, ms, &kMemoryStreamOps);
    return ms;
}

bool MemoryStream_Release(MemoryStream **ms) {
    CHECK_POINTER(ms);
    Checked(*ms);
    return Class_Release(ms) == 0;
}

Stream *MemoryStream_GetStream(MemoryStream *ms) {
    return &Checked(ms)->stream;
}

bool MemoryStream_SetGrowable(MemoryStream *ms, bool growable) {
    Checked(ms)->growable = growable;
    return true;
}

int32_t MemoryStream_GetLength(MemoryStream *ms) {
    return Checked(ms)->length;
}

int32_t MemoryStream_GetCapacity(MemoryStream *ms) {
    return Checked(ms)->size;
}

// The offset is tested against the usable size, not the data length, so a caller may reach room
// beyond the data. Bytes stored there through the pointer do not raise the length.
uint8_t *MemoryStream_GetBuffer(MemoryStream *ms, int32_t offset) {
    Checked(ms);
    if (offset < 0 || offset >= ms->size || ms->buffer == nullptr)
        return nullptr;
    ms->bufferReferences.fetch_add(1);
    return ms->buffer + offset;
}

uint8_t *MemoryStream_GetBufferStart(MemoryStream *ms) {
    return MemoryStream_GetBuffer(ms, 0);
}

bool MemoryStream_ReleaseBuffer(MemoryStream *ms, uint8_t **pointer) {
    Checked(ms);
    CHECK_POINTER(pointer);
    if (*pointer == nullptr)
        return false;
    const uint8_t *end = ms->buffer + ms->size;
    // The end itself is accepted, so a caller may give back a pointer it has advanced over the
    // whole buffer.
    if (ms->buffer == nullptr || *pointer < ms->buffer || *pointer > end)
        FATAL("Assertion failed (%s) Invalid pointer (0x%p <= 0x%p <= 0x%p)", "buffer <= pointer <= end",
              (const void *)ms->buffer, (const void *)*pointer, (const void *)end);
    *pointer = nullptr;
    ms->bufferReferences.fetch_sub(1);
    return true;
}

bool MemoryStream_Append(MemoryStream *ms, const void *bytes, int32_t length, int32_t *count) {
    Checked(ms);
    return WriteAt(ms, ms->length, bytes, length, count);
}

bool MemoryStream_Clear(MemoryStream *ms) {
    Checked(ms);
    ms->length = 0;
    ms->position = 0;
    return true;
}

bool MemoryStream_Consume(MemoryStream *ms, int32_t n) {
    Checked(ms);
    // Nothing to drop; the result still tells whether data is held.
    if (n <= 0)
        return ms->length > 0;
    if (n >= ms->length) {
        ms->length = 0;
        ms->position = 0;
        return false;
    }
    // The ranges may overlap, hence memmove. With length 10, position 7 and n 4, the length
    // becomes 6 and the position 3.
    memmove(ms->buffer, ms->buffer + n, (size_t)(ms->length - n));
    ms->length -= n;
    // The reader keeps its place: the byte it was about to read moved n places to the front.
    ms->position = ms->position > n ? std::min<int64_t>(ms->position - n, ms->length) : 0;
    return true;
}

bool MemoryStream_Resize(MemoryStream *ms, int32_t n, bool keepContents, bool forceReallocation) {
    Checked(ms);
    CHECK_ASSERT(n >= 0, "Negative size [%d]", n);
    if (n == 0) {
        ms->length = 0;
        ms->position = 0;
        return MemoryStream_Close(ms);
    }
    // The allocation is large enough, so the buffer stays in place and pointers handed out remain
    // valid; no reference check is needed.
    if (ms->allocated >= n && !forceReallocation) {
        if (!keepContents) {
            ms->length = 0;
            ms->position = 0;
        }
    } else {
        // A first allocation is exact, later ones get half as much again. Computed in 64 bits: n
        // of 1500000000 wants 2250000000, which becomes -1 and fails the check below.
        int64_t wanted = ms->allocated == 0 ? (int64_t)n : (int64_t)n + n / 2;
        int32_t allocation = wanted > std::numeric_limits<int32_t>::max() ? -1 : (int32_t)wanted;
        CHECK_ASSERT(allocation > 0, "SIZE(%d) too small to hold TYPE(%s)", allocation, "uint8_t");
        int32_t references = ms->bufferReferences.load();
        if (references != 0)
            FATAL("Assertion failed (%s) Reference to buffer not released before being reset [%d]",
                  "self->ref_count == 0", references);
        uint8_t *buffer = static_cast<uint8_t *>(MEMORY_ALLOC((uint64_t)allocation, 0));
        int32_t kept = 0;
        if (keepContents && ms->buffer != nullptr) {
            kept = std::min({ms->length, ms->size, allocation});
            memcpy(buffer, ms->buffer, (size_t)kept);
        }
        // Saved first because MemoryStream_Close zeroes the position and length along with the old
        // buffer.
        int64_t position = keepContents ? ms->position : 0;
        MemoryStream_Close(ms);
        ms->buffer = buffer;
        ms->allocated = allocation;
        ms->length = kept;
        ms->position = position;
    }
    ms->size = n;
    // Shrinking cuts the data to the new size, and the position is then pulled back to the data
    // end.
    ms->length = std::min(ms->length, n);
    ms->position = std::min<int64_t>(ms->position, ms->length);
    ms->open = true;
    return true;
}

// Harmless on a stream without a buffer, since freeing null does nothing. The growable setting
// survives, so a later write can open the stream again.
bool MemoryStream_Close(MemoryStream *ms) {
    Checked(ms);
    int32_t references = ms->bufferReferences.load();
    if (references != 0)
        FATAL("Assertion failed (%s) Reference to buffer not released before being reset [%d]", "self->ref_count == 0",
              references);
    MEMORY_FREE(ms->buffer);
    ms->buffer = nullptr;
    ms->allocated = 0;
    ms->size = 0;
    ms->position = 0;
    ms->length = 0;
    ms->open = false;
    return true;
}
