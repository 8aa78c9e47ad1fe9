// The duplex stream: two bounded byte queues, each an array read from a moving front; the capacity test and the
// append happen under the queue's lock, and an atomic mirror of the size is read without it.
#include "core/dupstream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "core/check.h"
#include "core/memory.h"

namespace {

// Bytes enter a queue at the back through Write and leave at the front, either copied out by Read
// or looked at in place with Peek and then dropped by Consume. Taking bytes only advances front,
// so the array is shifted rarely instead of on each read. The exported functions check the
// stream's tag and then forward to one of its two queues, which share no state. A caller that
// peeks must hold the inbound lock until it has consumed, because a write in between may move the
// array.
struct Queue {
    std::recursive_mutex mutex;
    std::vector<uint8_t> bytes; // the held bytes are bytes[front, end)
    size_t front = 0;
    std::atomic<int32_t> size{0};

    // With 10 bytes in the array and front at 4, 6 are held. The cast cannot overflow because
    // Write keeps the held count within the capacity.
    int32_t Held() const { return (int32_t)(bytes.size() - front); }

    // Call with the mutex held after each change of bytes or front; otherwise the size getters
    // keep answering the old count.
    void Publish() { size.store(Held(), std::memory_order_release); }

    // Leaves the held count as it is, so no Publish is needed, but it does invalidate pointers
    // handed out by a peek.
    void Compact() {
        if (front == 0)
            return;
        bytes.erase(bytes.begin(), bytes.begin() + (ptrdiff_t)front);
        front = 0;
    }

    bool Write(const void *data, int32_t count) {
        if (count < 0)
            return false;
        std::lock_guard hold(mutex);
        // The sum is taken in 64 bits: a count near the int32_t maximum plus the held bytes would
        // overflow and could pass the test.
        if ((int64_t)Held() + count > DUPSTREAM_QUEUE_CAPACITY)
            return false;
        // An empty write succeeds before the pointer check, so data may be null when count is 0.
        if (count == 0)
            return true;
        CHECK_POINTER(data);
        // Move the held bytes to the front only when that saves a reallocation or the taken part dominates.
        if (front > 0 && (front >= bytes.size() / 2 || bytes.size() + (size_t)count > bytes.capacity()))
            Compact();
        const uint8_t *in = static_cast<const uint8_t *>(data);
        bytes.insert(bytes.end(), in, in + count);
        Publish();
        return true;
    }

    // The caller holds the mutex and has made sure that count is within 0 and Held(). Emptying the
    // queue resets front without moving a byte: with 10 bytes and front at 4, dropping 6 clears
    // the array, while dropping 5 just sets front to 9.
    void Drop(int32_t count) {
        front += (size_t)count;
        if (front == bytes.size()) {
            bytes.clear();
            front = 0;
        }
        Publish();
    }

    int32_t Read(void *destination, int32_t count) {
        std::lock_guard hold(mutex);
        // A negative count is clamped to 0 and a large one to what is held, so a short read is
        // normal and not an error.
        int32_t n = std::clamp(count, 0, Held());
        if (n == 0)
            return 0;
        CHECK_POINTER(destination);
        memcpy(destination, bytes.data() + front, (size_t)n);
        Drop(n);
        return n;
    }
};

} // namespace

struct DupStream {
    uint32_t tag;
    Queue inbound;
    Queue outbound;
};

namespace {

// Each exported function that takes a stream passes through here before it touches a queue,
// directly or by way of another one.
DupStream *Checked(DupStream *stream) {
    CHECK_POINTER(stream);
    CHECK_TAG(stream, DUPSTREAM_CLASS_ID, stream->tag);
    return stream;
}

} // namespace

DupStream *DupStream_Create() {
    void *block = MEMORY_ALLOC(sizeof(DupStream), MEMORY_ZERO);
    // The block is raw memory, so placement new has to construct the mutexes, vectors and atomics
    // before anything uses them.
    DupStream *stream = new (block) DupStream{};
    stream->tag = DUPSTREAM_CLASS_ID;
    return stream;
}

bool DupStream_Destroy(DupStream **stream) {
    CHECK_POINTER(stream);
    DupStream *record = Checked(*stream);
    *stream = nullptr;
    // Placement new pairs with an explicit destructor call, which frees the queues' arrays before
    // the record's own memory goes. No thread may still hold a lock or be inside a call on the
    // stream.
    record->~DupStream();
    MEMORY_FREE(record);
    return true;
}

bool DupStream_WriteInbound(DupStream *stream, const void *bytes, int32_t count) {
    return Checked(stream)->inbound.Write(bytes, count);
}

bool DupStream_WriteOutbound(DupStream *stream, const void *bytes, int32_t count) {
    return Checked(stream)->outbound.Write(bytes, count);
}

int32_t DupStream_ReadInbound(DupStream *stream, void *destination, int32_t count) {
    return Checked(stream)->inbound.Read(destination, count);
}

int32_t DupStream_ReadOutbound(DupStream *stream, void *destination, int32_t count) {
    return Checked(stream)->outbound.Read(destination, count);
}

int32_t DupStream_GetInboundSize(DupStream *stream) {
    return Checked(stream)->inbound.size.load(std::memory_order_acquire);
}

int32_t DupStream_GetOutboundSize(DupStream *stream) {
    return Checked(stream)->outbound.size.load(std::memory_order_acquire);
}

// The answer is a snapshot. With a single writer the room can only grow before its next write,
// since readers only take bytes; with several writers a write of this many bytes may still be
// refused.
int32_t DupStream_GetInboundFree(DupStream *stream) {
    return DUPSTREAM_QUEUE_CAPACITY - DupStream_GetInboundSize(stream);
}

int32_t DupStream_GetOutboundFree(DupStream *stream) {
    return DUPSTREAM_QUEUE_CAPACITY - DupStream_GetOutboundSize(stream);
}

// The lock belongs to the calling thread: that same thread must unlock, once for each lock it
// took.
void DupStream_LockInbound(DupStream *stream) {
    Checked(stream)->inbound.mutex.lock();
}

void DupStream_UnlockInbound(DupStream *stream) {
    Checked(stream)->inbound.mutex.unlock();
}

void DupStream_LockOutbound(DupStream *stream) {
    Checked(stream)->outbound.mutex.lock();
}

void DupStream_UnlockOutbound(DupStream *stream) {
    Checked(stream)->outbound.mutex.unlock();
}

void DupStream_PeekInbound(DupStream *stream, const uint8_t **bytes, int32_t *count) {
    Queue &queue = Checked(stream)->inbound;
    CHECK_POINTER(bytes);
    CHECK_POINTER(count);
    // Taking the (recursive) lock here costs the holder nothing and keeps a careless caller from a torn read.
    std::lock_guard hold(queue.mutex);
    *count = queue.Held();
    *bytes = *count > 0 ? queue.bytes.data() + queue.front : nullptr;
}

void DupStream_ConsumeInbound(DupStream *stream, int32_t count) {
    Queue &queue = Checked(stream)->inbound;
    std::lock_guard hold(queue.mutex);
    // Checked before Drop, because moving front past the end of the array would make the held
    // count negative.
    CHECK_ASSERT(count >= 0 && count <= queue.Held(), "Consume of %d bytes but %d are held", count, queue.Held());
    if (count > 0)
        queue.Drop(count);
}
