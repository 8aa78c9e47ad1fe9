// The core's allocator in its three modes: the plain heap, guarded blocks whose masked header and guard bytes are
// checked when freed, and tracked blocks kept in a list with their origin so that leaks can be listed at shutdown.
#include "core/memory.h"

#include "core/check.h"
#include "core/log.h"
#include "core/platform-memory.h"
#include "core/strformat.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace {

// Debug flag bits this module reads.
constexpr uint32_t kFlagMemoryReport = 0x400;
// Takes effect in the tracking mode, where TrackingAlloc and TrackingFree then check the whole
// list before they change it, so each of these calls costs a full walk.
constexpr uint32_t kFlagMemoryTest = 0x4000;
constexpr uint32_t kFlagMemoryTracking = 0x20000;
constexpr uint32_t kFlagMemoryCrt = 0x80000;

// The caller's data starts 16 bytes into the block, so it keeps a 16-byte alignment that malloc
// gave to the block.
constexpr size_t kHeaderSize = 16;
constexpr size_t kGuardSize = 16;
constexpr size_t kGuardedExtra = kHeaderSize + kGuardSize;
constexpr uint64_t kAddressMask = 0x5555555555555555ull;
constexpr uint8_t kMaskByte = 0xCC;

enum class Mode : int { Plain, Guarded, Tracking };

// Stored right after the guard of a tracked block. The block's size is arbitrary, so the record may sit at any
// address: it is only ever copied in and out whole.
struct TrackRecord {
    // The pointer is stored, not the text, so the file name must stay valid for as long as the
    // block is in the list.
    const char *file;
    int32_t line;
    uint64_t size; // all ones once the block is freed
    // Start of the allocation, where the masked header lies; the caller's data begins kHeaderSize
    // bytes further on.
    uint8_t *block;
    // Both links hold the addresses of other records, not of blocks, and are null at the ends of
    // the list.
    uint8_t *older;
    uint8_t *newer;
    const void *caller;
};
static_assert(sizeof(TrackRecord) == 56, "the tracking record takes 56 bytes after the guard");
constexpr size_t kTrackedExtra = kGuardedExtra + sizeof(TrackRecord);

// A block must be freed in the mode it was allocated in, because the guarded and tracking modes
// step back over a header that a plain block does not have.
struct MemoryState {
    std::atomic<Mode> mode{Mode::Plain};
    std::atomic<bool> accounting{false};
    bool initialized = false;
    uint32_t flags = 0;
    std::atomic<uint32_t> blocks{0};
    std::atomic<uint64_t> bytes{0};
    // Tracking mode only, under the lock.
    std::shared_mutex lock;
    uint8_t *newest = nullptr;
    // Upper bound that AddressOk compares with in the tracking mode. It grows with the records
    // linked and is not lowered when blocks are freed.
    uintptr_t highest = 0;
    // Records in the list. The live block count cannot stand in for it: other threads change that one outside the
    // lock, and a block being allocated is counted before its record is linked.
    uint32_t linked = 0;
};
MemoryState g_memory;

// The report lines are logged, and the logger must never find itself back in here.
thread_local bool t_reporting = false;

TrackRecord LoadRecord(const uint8_t *at) {
    TrackRecord record;
    memcpy(&record, at, sizeof record);
    return record;
}

void StoreRecord(uint8_t *at, const TrackRecord &record) {
    memcpy(at, &record, sizeof record);
}

// With a size of 10 the record starts at block + 42: 16 bytes of header, 10 of data and 16 of
// guard. The size must already be known to be good, since a wrong one points anywhere.
uint8_t *RecordOf(uint8_t *block, uint64_t size) {
    return block + kGuardedExtra + size;
}

// Plain layer ------------------------------------------------------------------------------------------------------

uint8_t *PlainAlloc(uint64_t size, uint64_t extra, uint32_t flags, const char *file, int line) {
    // The sum can wrap: a size of 2^64 - 1 with 32 extra bytes gives 31, which is below the size.
    // The allocation is then skipped and the null block ends in the same abort as a failed malloc.
    uint64_t total = size + extra;
    void *block = nullptr;
    if (total >= size)
        block = (flags & MEMORY_ZERO) ? calloc(1, total) : malloc(total);
    if (block == nullptr)
        Debug_Abort(file, line, "No memory available (%zu / %zu)", size, size);
    // The counters use the size the platform reports for the allocation, not the requested one.
    // PlainFree has no requested size at hand, so both sides must use this measure for the byte
    // total to return to 0.
    if (g_memory.accounting.load(std::memory_order_relaxed)) {
        g_memory.blocks.fetch_add(1, std::memory_order_relaxed);
        g_memory.bytes.fetch_add(Platform_GetAllocationSize(block), std::memory_order_relaxed);
    }
    // The flag is per thread: an allocation made by the logger on this thread goes unreported,
    // while other threads keep reporting theirs.
    if ((g_memory.flags & kFlagMemoryReport) && !t_reporting) {
        t_reporting = true;
        Debug_Log(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, "-- Alloc 0x%p: %10zd [%s / %d]", block, (int64_t)size, file,
                  line);
        t_reporting = false;
    }
    return static_cast<uint8_t *>(block);
}

void PlainFree(void *block, const char *file, int line) {
    if ((g_memory.flags & kFlagMemoryReport) && !t_reporting) {
        t_reporting = true;
        Debug_Log(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, "-- Free  0x%p: %10zd [%s / %d]", block,
                  (int64_t)(block != nullptr ? Platform_GetAllocationSize(block) : 0), file, line);
        t_reporting = false;
    }
    // The size has to be read before free gives the block back. A null block is not counted, and
    // free ignores it.
    if (block != nullptr && g_memory.accounting.load(std::memory_order_relaxed)) {
        g_memory.blocks.fetch_sub(1, std::memory_order_relaxed);
        g_memory.bytes.fetch_sub(Platform_GetAllocationSize(block), std::memory_order_relaxed);
    }
    free(block);
}

// Guarded blocks ---------------------------------------------------------------------------------------------------

// The mask of header bytes 0 to 7 depends only on the address; the rest of the pattern also on the masked size.
uint64_t FirstKey(const uint8_t *block) {
    return reinterpret_cast<uintptr_t>(block) ^ kAddressMask;
}

// The position counts bits, not bytes, so neighbouring mask bytes overlap in seven bits. For a key
// ending in 0x1234, position 0 gives 0x34 ^ 0xCC = 0xF8 and position 4 gives 0x23 ^ 0xCC = 0xEF.
uint8_t MaskOf(uint64_t key, int position) {
    return static_cast<uint8_t>(((key >> position) & 0xFF) ^ kMaskByte);
}

// Reads the first four header bytes as they are stored, so it gives the right key only after
// WriteGuards has put them in place.
uint64_t SecondKey(const uint8_t *block) {
    uint32_t masked;
    memcpy(&masked, block, sizeof masked);
    return FirstKey(block) ^ masked;
}

// Lays out the block: bytes 0 to 3 hold the masked size, bytes 4 to 7 a masked zero, bytes 8 to 15
// the bare pattern, then come the data and 16 guard bytes. For a size of 10 the guard starts at
// block + 26.
void WriteGuards(uint8_t *block, uint64_t size) {
    uint8_t header[kHeaderSize] = {};
    auto size32 = static_cast<uint32_t>(size);
    for (int i = 0; i < 4; ++i)
        header[i] = static_cast<uint8_t>(size32 >> (8 * i));
    uint64_t key = FirstKey(block);
    for (int i = 0; i < 8; ++i)
        header[i] ^= MaskOf(key, i);
    // These bytes must be stored before SecondKey is called, as it reads them back from the block.
    memcpy(block, header, 8);
    uint64_t key2 = SecondKey(block);
    // The header is still zero here, so the mask itself is stored; VerifyBlock relies on this when
    // it compares these bytes with MaskOf directly.
    for (int i = 8; i < 16; ++i)
        block[i] = header[i] ^ MaskOf(key2, i);
    uint8_t *guard = block + kHeaderSize + size;
    for (int j = 0; j < 16; ++j)
        guard[j] = MaskOf(key2, j);
}

// Undoes the first mask over all eight bytes, although sizes fit in four. Damage to bytes 4 to 7
// thus shows up as a size of 4 GB or more, which CheckedSize refuses when it exceeds the capacity.
uint64_t UnmaskSize(const uint8_t *block) {
    uint64_t key = FirstKey(block);
    uint64_t size = 0;
    for (int i = 0; i < 8; ++i)
        size |= static_cast<uint64_t>(block[i] ^ MaskOf(key, i)) << (8 * i);
    return size;
}

// A rough test against the upper bound alone, and it accepts everything outside the tracking mode.
// In that mode the caller must hold the lock, since the bound changes under it.
bool AddressOk(const void *address) {
    if (g_memory.mode.load(std::memory_order_relaxed) != Mode::Tracking)
        return true;
    return reinterpret_cast<uintptr_t>(address) <= g_memory.highest;
}

// What the allocation underneath holds beyond the header, the guard and (tracking) the record.
int64_t CapacityOf(const uint8_t *block, size_t extra) {
    return static_cast<int64_t>(Platform_GetAllocationSize(block)) - static_cast<int64_t>(extra);
}

// Must run before the size is used as an offset: a size within the capacity keeps the guard, and
// the record if there is one, inside the allocation. Zero is refused because GuardedAllocBlock
// does not let such a block come into being.
uint64_t CheckedSize(const uint8_t *block, int64_t capacity, const char *file, int line) {
    uint64_t size = UnmaskSize(block);
    if (size == 0 || capacity < 0 || size > static_cast<uint64_t>(capacity) || !AddressOk(block + kHeaderSize + size))
        Debug_Abort(file, line, "Invalid memory address (%zu) <From:0x%p To:0x%p>", size, block, block + size);
    return size;
}

// The stop argument decides what happens on a damaged pattern alone. A bad address or an
// impossible size ends the program in either case, as the guard could not be located.
bool VerifyBlock(bool stop, const uint8_t *block, int64_t capacity, const char *file, int line) {
    if (!AddressOk(block) || !AddressOk(block + kHeaderSize))
        Debug_Abort(file, line, "Invalid memory address (%d) <From:0x%p To:0x%p>", (int)kHeaderSize, block,
                    block + kHeaderSize);
    uint64_t size = CheckedSize(block, capacity, file, line);
    // The key is derived from the stored size bytes, so damage to the low bytes of the size also
    // changes the pattern expected in the header and the guard.
    uint64_t key2 = SecondKey(block);
    int before = 0;
    int after = 0;
    uint8_t expected[kGuardSize];
    for (int j = 0; j < 16; ++j)
        expected[j] = MaskOf(key2, j);
    for (int i = 8; i < 16; ++i)
        before += block[i] != MaskOf(key2, i);
    const uint8_t *guard = block + kHeaderSize + size;
    for (int j = 0; j < 16; ++j)
        after += guard[j] != expected[j];
    if (before == 0 && after == 0)
        return true;

    const uint8_t *data = block + kHeaderSize;
    Debug_Log(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, "Memory corrupt (%zu) <Addr:0x%p Before:%d After:%d Max:%d>",
              size, data, before, after, (int)kGuardSize);
    Debug_Log(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, "Expected:");
    Debug_HexDumpLog(true, expected, (int32_t)kGuardSize);
    // The header and the data it guards; the guard and what follows it (the record in the tracking mode).
    if (before != 0) {
        Debug_Log(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, "Prior corruption:");
        // The 32 bytes are there even for the smallest block, which takes 33. With fewer than 16
        // bytes of data the dump runs on into the guard.
        Debug_HexDumpLog(true, block, 32);
    }
    if (after != 0) {
        Debug_Log(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, "After corruption:");
        Debug_HexDumpLog(true, guard, (int32_t)kGuardSize);
    }
    if (stop)
        Debug_Abort(file, line, "Memory corrupt (%zu) <Addr:0x%p Before:%d After:%d Max:%d>", size, data, before, after,
                    (int)kGuardSize);
    return false;
}

uint8_t *GuardedAllocBlock(uint64_t size, uint64_t extra, uint32_t flags, const char *file, int line) {
    // The header stores the size in 32 bits, so a larger one would be cut and no longer match the
    // block.
    CHECK_ASSERT(size <= std::numeric_limits<uint32_t>::max(), "Too big memory size (%zu) (%s:%d)", size, file, line);
    // A block of nothing cannot carry a valid size: refuse it here, where the caller is, not when it is freed.
    if (size == 0)
        Debug_Abort(file, line, "Invalid memory size (%zu)", size);
    // With MEMORY_ZERO the whole allocation is cleared first; WriteGuards then overwrites the
    // header and guard and leaves the data zero.
    uint8_t *block = PlainAlloc(size, kGuardedExtra + extra, flags, file, line);
    WriteGuards(block, size);
    return block;
}

void *GuardedAlloc(uint64_t size, uint32_t flags, const char *file, int line) {
    return GuardedAllocBlock(size, 0, flags, file, line) + kHeaderSize;
}

// The extra argument must be the full overhead the block was allocated with, header and guard
// included, or the capacity comes out wrong. A damaged block stops the program before it reaches
// PlainFree.
void GuardedReleaseBlock(uint8_t *block, size_t extra, const char *file, int line) {
    VerifyBlock(true, block, CapacityOf(block, extra), file, line);
    PlainFree(block, file, line);
}

void GuardedFree(void *data, const char *file, int line) {
    // Null has to be caught before the header size is subtracted, which would turn it into a wild
    // address.
    if (data == nullptr)
        return;
    GuardedReleaseBlock(static_cast<uint8_t *>(data) - kHeaderSize, kGuardedExtra, file, line);
}

// Tracked blocks ---------------------------------------------------------------------------------------------------

// Logs every live block from the newest, with the symbol of the code that allocated it. A broken list ends the walk.
void ListLiveBlocks() {
    // Bounds the walk if the links form a loop: with 3 linked records at most 4 are visited. The
    // caller must hold the lock, shared or exclusive, as the list is read throughout.
    uint32_t limit = g_memory.linked + 1;
    for (uint8_t *at = g_memory.newest; at != nullptr && AddressOk(at) && limit-- != 0;) {
        TrackRecord record = LoadRecord(at);
        const uint8_t *data = record.block + kHeaderSize;
        std::string name;
        if (Platform_GetSymbolName(record.caller, &name)) {
            // Names are cut at 1024 characters.
            if (name.size() > 1024)
                name.resize(1024);
            Debug_Log(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0,
                      "Memory Tracking: 0x%p alloc'd from [Line %d/%s] [%zu/%s]", data, record.line, record.file,
                      record.size, name.c_str());
        } else {
            Debug_Log(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0,
                      "Memory Tracking: 0x%p alloc'd from [Line %d/%s] [%zu/0x%p]", data, record.line, record.file,
                      record.size, record.caller);
        }
        at = record.older;
    }
}

// Checks one record against the block it belongs to. With stop set a fault lists the live blocks and stops the
// program; otherwise the fault is logged and reported.
bool VerifyRecord(bool stop, uint8_t *at, uint64_t size, const uint8_t *block, const char *file, int line) {
    std::string message;
    bool list = true;
    // Keeps the message and returns false, so that each check below can leave with a single
    // return. The text is used once the outcome is known.
    auto fail = [&](const char *format, auto... args) {
        message = Str_Format(format, args...);
        return false;
    };
    // The order matters: each address is tested before it is read through, and the neighbours are
    // loaded only after their addresses have passed.
    bool sound = [&] {
        if (!AddressOk(at))
            return fail("Tracker invalid address <0x%p>", (void *)at);
        TrackRecord record = LoadRecord(at);
        if (record.older != nullptr && !AddressOk(record.older))
            return fail("Tracker next invalid address <0x%p->0x%p>", (void *)at, (void *)record.older);
        if (record.newer != nullptr && !AddressOk(record.newer)) {
            // This is the one fault that stops the program without listing the live blocks first.
            list = false;
            return fail("Tracker prev invalid address <0x%p->0x%p>", (void *)at, (void *)record.newer);
        }
        if (!AddressOk(record.block))
            return fail("Tracker pointer invalid address <0x%p->0x%p>", (void *)at, (void *)record.block);
        if (record.older != nullptr) {
            TrackRecord older = LoadRecord(record.older);
            if (older.newer != at)
                return fail("Tracker next invalid link <0x%p->0x%p->0x%p>", (void *)at, (void *)record.older,
                            (void *)older.newer);
        }
        if (record.newer != nullptr) {
            TrackRecord newer = LoadRecord(record.newer);
            if (newer.older != at)
                return fail("Tracker prev invalid link <0x%p->0x%p->0x%p>", (void *)at, (void *)record.newer,
                            (void *)newer.older);
        }
        // The size comes from the block's header and is compared with the copy in the record, so
        // the two confirm each other. A record marked as freed holds all ones and cannot match a
        // 32-bit size.
        if (record.size != size || record.block != block)
            return fail("Memory tracking mismatch (%zu / %zu) [0x%p / 0x%p]", (size_t)record.size, (size_t)size,
                        (void *)record.block, (void *)block);
        return true;
    }();
    if (sound)
        return true;
    if (!stop) {
        Debug_Log(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, "%s", message.c_str());
        return false;
    }
    if (list)
        ListLiveBlocks();
    Debug_Abort(file, line, "%s", message.c_str());
}

// Walks the list from the newest record; the caller holds the lock.
bool VerifyAllLocked(const char *file, int line) {
    int failed = 0;
    int records = 0;
    uint8_t *at = g_memory.newest;
    // One step more than the linked count lets a surplus record or a loop show up as a count that
    // differs, such as 4 against 3.
    uint32_t limit = g_memory.linked + 1;
    while (at != nullptr && limit-- != 0) {
        ++records;
        if (!AddressOk(at)) {
            ++failed;
            break;
        }
        TrackRecord record = LoadRecord(at);
        if (!AddressOk(record.block)) {
            ++failed;
            break;
        }
        // The size has not been checked yet, which is fine as VerifyRecord just compares it and
        // does not use it as an offset.
        uint64_t size = UnmaskSize(record.block);
        // A bad record ends the walk because its links cannot be followed. A damaged guard below
        // is counted and the walk goes on, so one run can report several blocks.
        if (!VerifyRecord(false, at, size, record.block, file, line)) {
            ++failed;
            break;
        }
        if (!VerifyBlock(false, record.block, CapacityOf(record.block, kTrackedExtra), file, line))
            ++failed;
        at = record.older;
    }
    if (failed != 0) {
        ListLiveBlocks();
        Debug_Abort(file, line, "Failure in internal memory check (%d blocks failed)", failed);
    }
    int live = (int)g_memory.linked;
    if (records != live)
        Debug_Abort(file, line, "Check mismatch of allocation count (%d != %d)", records, live);
    return true;
}

void *TrackingAlloc(uint64_t size, uint32_t flags, const char *file, int line, const void *caller) {
    if (size == 0)
        Debug_Abort(file, line, "Invalid memory size (%zu)", size);
    // Allocated before the lock is taken, so other threads are not held up by it. The record's
    // bytes stay unset until the block is linked below.
    uint8_t *block = GuardedAllocBlock(size, sizeof(TrackRecord), flags, file, line);
    uint8_t *at = RecordOf(block, size);
    std::unique_lock guard(g_memory.lock);
    // The check runs before the new record is linked, while the list and the linked count still
    // agree.
    if (g_memory.flags & kFlagMemoryTest)
        VerifyAllLocked(file, line);
    // The new record becomes the head: its older link is the previous newest and its newer link is
    // null. Adding B to a list holding A gives B.older = A and A.newer = B, the pair of links
    // VerifyRecord compares.
    TrackRecord record{file, line, size, block, g_memory.newest, nullptr, caller};
    StoreRecord(at, record);
    if (g_memory.newest != nullptr) {
        TrackRecord newest = LoadRecord(g_memory.newest);
        newest.newer = at;
        StoreRecord(g_memory.newest, newest);
    }
    g_memory.newest = at;
    ++g_memory.linked;
    // The bound must cover the new record before the lock is released, or AddressOk would refuse
    // it on the next check. The block and its data lie below the record and are covered with it.
    g_memory.highest = std::max(g_memory.highest, reinterpret_cast<uintptr_t>(at) + 16);
    return block + kHeaderSize;
}

void TrackingFree(void *data, const char *file, int line) {
    if (data == nullptr)
        return;
    uint8_t *block = static_cast<uint8_t *>(data) - kHeaderSize;
    std::unique_lock guard(g_memory.lock);
    if (g_memory.flags & kFlagMemoryTest)
        VerifyAllLocked(file, line);
    // The overhead includes the record here, so a size that passes CheckedSize also leaves room
    // for the record within the allocation.
    int64_t capacity = CapacityOf(block, kTrackedExtra);
    uint64_t size = CheckedSize(block, capacity, file, line);
    // The guard first: an overrun that reached the record is reported as what it is.
    VerifyBlock(true, block, capacity, file, line);
    uint8_t *at = RecordOf(block, size);
    VerifyRecord(true, at, size, block, file, line);
    TrackRecord record = LoadRecord(at);
    // Joins the two neighbours to each other. The record is unlinked only after its links have
    // been verified, as writing through a bad one would damage other memory.
    if (record.older != nullptr) {
        TrackRecord older = LoadRecord(record.older);
        older.newer = record.newer;
        StoreRecord(record.older, older);
    }
    if (record.newer != nullptr) {
        TrackRecord newer = LoadRecord(record.newer);
        newer.older = record.older;
        StoreRecord(record.newer, newer);
    }
    // The newest record has no newer neighbour, so freeing the last one in the list leaves null
    // here.
    if (g_memory.newest == at)
        g_memory.newest = record.older != nullptr ? record.older : record.newer;
    --g_memory.linked;
    // A second free that still finds this record at the same place fails the size comparison in
    // VerifyRecord.
    record.size = std::numeric_limits<uint64_t>::max();
    StoreRecord(at, record);
    PlainFree(block, file, line);
}

} // namespace

// Must be called once before each Memory_Uninit. Blocks allocated earlier are plain and uncounted,
// so they must not be passed to Memory_Free once a guarded or tracking mode is set.
bool Memory_Init(uint32_t debugFlags) {
    CHECK_ASSERT(!g_memory.initialized, "Memory already initialized");
    g_memory.initialized = true;
    g_memory.flags = debugFlags;
    g_memory.blocks.store(0);
    g_memory.bytes.store(0);
    g_memory.newest = nullptr;
    g_memory.highest = 0;
    g_memory.linked = 0;
    // The two allocator options exclude each other; the tracking allocator wins.
    Mode mode = Mode::Guarded;
    // With neither option set the mode stays guarded; the plain heap has to be asked for.
    if (debugFlags & kFlagMemoryTracking)
        mode = Mode::Tracking;
    else if (debugFlags & kFlagMemoryCrt)
        mode = Mode::Plain;
    g_memory.mode.store(mode);
    // Counting is switched on last, after the counters have been cleared and the mode set.
    g_memory.accounting.store(true);
    return true;
}

// Returns false when counted bytes are left. The leaked blocks are reported but not freed.
bool Memory_Uninit() {
    uint64_t bytes = g_memory.bytes.load();
    const bool leaked = g_memory.accounting.load() && bytes != 0;
    if (leaked) {
        Debug_Log(LOG_LEVEL_WARNING, __FILE__, __LINE__, 0, "Not all memory was free'd (%d / %zdb)",
                  (int)g_memory.blocks.load(), (int64_t)bytes);
        if (g_memory.mode.load() == Mode::Tracking) {
            // A shared lock is enough, as the listing changes nothing in the list.
            std::shared_lock guard(g_memory.lock);
            ListLiveBlocks();
        }
    }
    g_memory.accounting.store(false);
    // From here on Memory_Free hands addresses straight to free. A guarded or tracked block must
    // be released before this point, since its data address lies 16 bytes inside the allocation.
    g_memory.mode.store(Mode::Plain);
    g_memory.flags = 0;
    g_memory.initialized = false;
    return !leaked;
}

// The caller address is used in the tracking mode alone, where the leak listing turns it into a
// symbol name.
void *Memory_Alloc(uint64_t size, uint32_t flags, const char *file, int line, const void *caller) {
    switch (g_memory.mode.load(std::memory_order_relaxed)) {
    case Mode::Guarded:
        return GuardedAlloc(size, flags, file, line);
    case Mode::Tracking:
        return TrackingAlloc(size, flags, file, line, caller);
    case Mode::Plain:
        break;
    }
    return PlainAlloc(size, 0, flags, file, line);
}

void Memory_Free(void *data, const char *file, int line) {
    switch (g_memory.mode.load(std::memory_order_relaxed)) {
    case Mode::Guarded:
        return GuardedFree(data, file, line);
    case Mode::Tracking:
        return TrackingFree(data, file, line);
    case Mode::Plain:
        break;
    }
    PlainFree(data, file, line);
}

// A false result means that tracking is off, not that damage was found; damage stops the program.
bool Memory_VerifyAll() {
    if (g_memory.mode.load() != Mode::Tracking) {
        Debug_Log(LOG_LEVEL_DEBUG, __FILE__, __LINE__, 0, "Memory tracking was not enabled");
        return false;
    }
    std::unique_lock guard(g_memory.lock);
    return VerifyAllLocked(__FILE__, __LINE__);
}

uint32_t Memory_GetBlockCount() {
    return g_memory.accounting.load() ? g_memory.blocks.load() : 0;
}

// Counts whole allocations, overhead and rounding included: a guarded block of 10 bytes adds at
// least 42.
uint64_t Memory_GetByteCount() {
    return g_memory.accounting.load() ? g_memory.bytes.load() : 0;
}

bool Memory_FindByte(const void *data, uint64_t length, uint8_t byte, const void **found) {
    CHECK_POINTER(found);
    *found = nullptr;
    // An empty range is answered before the data pointer is checked, so data may be null when the
    // length is 0.
    if (length == 0)
        return false;
    CHECK_POINTER(data);
    *found = memchr(data, byte, length);
    return *found != nullptr;
}

// Searches from the end: for 'a' in "abca" it gives the address of offset 3. A negative length
// counts as empty.
bool Memory_FindLastByte(const void *data, int32_t length, uint8_t byte, const void **found) {
    CHECK_POINTER(found);
    *found = nullptr;
    if (length <= 0)
        return false;
    CHECK_POINTER(data);
    *found = memrchr(data, byte, static_cast<size_t>(length));
    return *found != nullptr;
}

bool Memory_Find(const void *data, int32_t length, const void *pattern, int32_t patternLength, const void **found) {
    CHECK_POINTER(found);
    *found = nullptr;
    if (length < 0 || patternLength < 0 || patternLength > length)
        return false;
    // An empty pattern matches at the start of the data, even when the length is 0, and the
    // pattern pointer is not looked at. Null data still gives false.
    if (patternLength == 0) {
        *found = data;
        return data != nullptr;
    }
    CHECK_POINTER(data);
    CHECK_POINTER(pattern);
    *found = memmem(data, static_cast<size_t>(length), pattern, static_cast<size_t>(patternLength));
    return *found != nullptr;
}
