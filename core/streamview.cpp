// A reference-counted stream over caller-owned memory. Reads stop at the length, writes at the capacity; a write
// that does not fit is cut short and reports the shorter count.
#include "core/streamview.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/core-class.h"
#include "core/check.h"
#include "core/memory.h"

// Presents a block of the caller's memory as a stream. Reads and writes share one position, and a
// write that ends past the length raises it, so written bytes can be read back after a seek. The
// operations receive the view itself as context and check its class tag before using it. Until
// StreamView_SetBuffer lays the view over memory, its zeroed fields make reads and writes return
// false. Releasing the view never frees the caller's memory.
struct StreamView {
    Class header;
    Stream stream;
    uint8_t *data;
    int64_t capacity; // writes never pass it
    int64_t position;
    int64_t length; // reads never pass it
};

namespace {

StreamView *Checked(void *object) {
    CHECK_POINTER(object);
    CHECK_TAG(object, STREAMVIEW_CLASS_ID, Class_GetClassId(object));
    return static_cast<StreamView *>(object);
}

// Peek and read differ only in the move flag. With length 10 and position 8, a request for 5 bytes
// gives 2; after a read the position is 10 and the next call returns false with count 0.
bool ReadAt(StreamView *view, void *buffer, int32_t length, int32_t *count, bool move) {
    CHECK_POINTER(count);
    *count = 0;
    if (length <= 0 || view->position >= view->length)
        return false;
    // The minimum is taken in 64 bits, because the rest of a large block may not fit the 32-bit
    // count.
    int32_t n = (int32_t)std::min<int64_t>(length, view->length - view->position);
    if (buffer != nullptr && view->data != nullptr)
        memcpy(buffer, view->data + view->position, (size_t)n);
    *count = n;
    if (move)
        view->position += n;
    return n > 0;
}

bool StreamView_StreamPeek(void *context, void *buffer, int32_t length, int32_t *count) {
    return ReadAt(Checked(context), buffer, length, count, false);
}

bool StreamView_StreamRead(void *context, void *buffer, int32_t length, int32_t *count) {
    return ReadAt(Checked(context), buffer, length, count, true);
}

bool StreamView_StreamWrite(void *context, const void *buffer, int32_t length, int32_t *count) {
    StreamView *view = Checked(context);
    CHECK_POINTER(count);
    *count = 0;
    if (length <= 0 || view->data == nullptr)
        return false;
    CHECK_POINTER(buffer);
    // With capacity 10 and position 8, a write of 5 bytes stores 2 and still returns true, so
    // callers must compare the count.
    int64_t fits = std::clamp<int64_t>(view->capacity - view->position, 0, length);
    if (fits <= 0)
        return false;
    memcpy(view->data + view->position, buffer, (size_t)fits);
    // Overwriting inside the data keeps the length: 3 bytes at position 2 of 10 leave it at 10.
    view->length = std::max(view->length, view->position + fits);
    view->position += fits;
    *count = (int32_t)fits;
    return true;
}

bool StreamView_StreamSeek(void *context, int64_t offset, int whence) {
    StreamView *view = Checked(context);
    // The bound is the length, not the capacity, so a writer cannot seek beyond what is filled so
    // far.
    return Stream_SeekTarget(view->position, view->length, offset, whence, &view->position);
}

bool StreamView_StreamTell(void *context, int64_t *position) {
    CHECK_POINTER(position);
    *position = Checked(context)->position;
    return true;
}

bool StreamView_StreamGetSize(void *context, int64_t *size) {
    CHECK_POINTER(size);
    *size = Checked(context)->length;
    return true;
}

bool StreamView_StreamIsOpen(void *context) {
    return Checked(context)->capacity > 0;
}

// Closing only detaches the memory; the reference stays with its holder, who must still release
// it.
bool StreamClose(void *context) {
    return StreamView_Clear(Checked(context));
}

const StreamOps kStreamViewOps = {
    StreamView_StreamPeek, StreamView_StreamWrite,   StreamView_StreamRead,   StreamView_StreamSeek, nullptr,
    StreamView_StreamTell, StreamView_StreamGetSize, StreamView_StreamIsOpen, StreamClose,
};

void Delete(void **object) {
    StreamView *view = Checked(*object);
    StreamView_Clear(view);
    view->~StreamView();
    MEMORY_FREE(view);
    *object = nullptr;
}

} // namespace

StreamView *StreamView_Create() {
    void *block = MEMORY_ALLOC(sizeof(StreamView), MEMORY_ZERO);
    StreamView *view = new (block) StreamView{};
    // Must follow the placement new, which would otherwise reset the header set up here.
    Class_Construct(view, STREAMVIEW_CLASS_ID, Delete);
    Stream_Init(&view->stream, view, &kStreamViewOps);
    return view;
}

bool StreamView_Release(StreamView **view) {
    CHECK_POINTER(view);
    Checked(*view);
    return Class_Release(view) == 0;
}

Stream *StreamView_GetStream(StreamView *view) {
    return &Checked(view)->stream;
}

bool StreamView_SetBuffer(StreamView *view, void *data, int64_t length, int64_t capacity) {
    StreamView_Clear(view);
    if (data != nullptr) {
        CHECK_ASSERT(length >= 0, "Negative length [%lli]", (long long)length);
        view->data = static_cast<uint8_t *>(data);
        view->length = length;
        // A capacity below the length is raised to it: length 8 with capacity 0 gives 8.
        view->capacity = std::max(length, capacity);
        view->position = 0;
    }
    return true;
}

bool StreamView_Clear(StreamView *view) {
    Checked(view);
    view->data = nullptr;
    view->capacity = 0;
    view->position = 0;
    view->length = 0;
    return true;
}

bool StreamView_ReadBytes(const void *data, int64_t length, const std::function<bool(Stream *)> &reader) {
    CHECK_POINTER(data);
    StreamView *view = StreamView_Create();
    StreamView_SetBuffer(view, const_cast<void *>(data), length, length);
    const bool result = reader(StreamView_GetStream(view));
    StreamView_Release(&view);
    return result;
}

int64_t StreamView_WriteBytes(void *buffer, int64_t capacity, const std::function<void(Stream *)> &writer) {
    CHECK_POINTER(buffer);
    StreamView *view = StreamView_Create();
    StreamView_SetBuffer(view, buffer, 0, capacity);
    Stream *stream = StreamView_GetStream(view);
    writer(stream);
    int64_t written = 0;
    // The result is the final position, so a writer that seeks back to patch earlier bytes must
    // return to the end before it finishes.
    Stream_Tell(stream, &written);
    StreamView_Release(&view);
    return written;
}
