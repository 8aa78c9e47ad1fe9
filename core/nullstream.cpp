// The null stream: writes are counted, not kept. Position and size follow the writes as a file's would, so a writer
// run against it learns the exact size its output will have.
#include "core/nullstream.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

#include "core/core-class.h"
#include "core/check.h"
#include "core/memory.h"

struct NullStream {
    Class header;
    Stream stream;
    int64_t position;
    int64_t size;
};

// The buffered stream shares the tag and keeps its Stream at this same offset, which is what lets the operations
// table tell the two apart.
static_assert(offsetof(NullStream, stream) == sizeof(Class));

namespace {

bool SlotWrite(void *context, const void *buffer, int32_t length, int32_t *count);
bool SlotRead(void *context, void *buffer, int32_t length, int32_t *count);
bool SlotSeek(void *context, int64_t offset, int whence);
bool SlotFlush(void *context);
bool SlotTell(void *context, int64_t *position);
bool SlotGetSize(void *context, int64_t *size);
bool SlotIsOpen(void *context);
bool SlotClose(void *context);

const StreamOps kNullStreamOps = {
    nullptr, SlotWrite, SlotRead, SlotSeek, SlotFlush, SlotTell, SlotGetSize, SlotIsOpen, SlotClose,
};

NullStream *Checked(void *object) {
    CHECK_POINTER(object);
    CHECK_TAG(object, NULLSTREAM_CLASS_ID, Class_GetClassId(object));
    NullStream *ns = static_cast<NullStream *>(object);
    if (ns->stream.operations != &kNullStreamOps)
        FATAL("Class mismatch pointer (0x%p: expected a NullStream but found another stream of tag 0x%08x)", object,
              (unsigned)NULLSTREAM_CLASS_ID);
    return ns;
}

bool SlotWrite(void *context, const void *, int32_t length, int32_t *count) {
    NullStream *ns = Checked(context);
    CHECK_POINTER(count);
    *count = 0;
    if (length < 0 || ns->position > INT64_MAX - length)
        return false;
    ns->position += length;
    // A write past the end covers the gap as well, as a file's would.
    ns->size = std::max(ns->size, ns->position);
    *count = length;
    return true;
}

// Nothing was kept, so there is nothing to read: always the end of the data.
bool SlotRead(void *context, void *, int32_t, int32_t *count) {
    Checked(context);
    CHECK_POINTER(count);
    *count = 0;
    return false;
}

bool SlotSeek(void *context, int64_t offset, int whence) {
    NullStream *ns = Checked(context);
    int64_t target;
    switch (whence) {
    case STREAM_SEEK_SET:
        target = offset;
        break;
    case STREAM_SEEK_CUR:
        if (__builtin_add_overflow(ns->position, offset, &target))
            return false;
        break;
    case STREAM_SEEK_END:
        target = ns->size;
        break;
    default:
        FATAL("Invalid seek origin (%d)", whence);
    }
    if (target < 0)
        return false;
    ns->position = target;
    return true;
}

bool SlotFlush(void *context) {
    Checked(context);
    return true;
}

bool SlotTell(void *context, int64_t *position) {
    CHECK_POINTER(position);
    *position = Checked(context)->position;
    return true;
}

bool SlotGetSize(void *context, int64_t *size) {
    CHECK_POINTER(size);
    *size = Checked(context)->size;
    return true;
}

bool SlotIsOpen(void *context) {
    Checked(context);
    return true;
}

bool SlotClose(void *context) {
    NullStream *ns = Checked(context);
    ns->position = 0;
    ns->size = 0;
    return true;
}

void Delete(void **object) {
    NullStream *ns = Checked(*object);
    ns->~NullStream();
    MEMORY_FREE(ns);
    *object = nullptr;
}

} // namespace

NullStream *NullStream_Create() {
    void *block = MEMORY_ALLOC(sizeof(NullStream), MEMORY_ZERO);
    NullStream *ns = new (block) NullStream{};
    Class_Construct(ns, NULLSTREAM_CLASS_ID, Delete);
    Stream_Init(&ns->stream, ns, &kNullStreamOps);
    return ns;
}

bool NullStream_Release(NullStream **stream) {
    CHECK_POINTER(stream);
    Checked(*stream);
    return Class_Release(stream) == 0;
}

Stream *NullStream_GetStream(NullStream *stream) {
    return &Checked(stream)->stream;
}

int64_t NullStream_GetWrittenSize(NullStream *stream) {
    return Checked(stream)->size;
}
