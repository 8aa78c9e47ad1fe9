// Counts the heap bytes a program holds, for benchmarks that compare peak memory: the C allocator's entry points are
// replaced by ones that keep a running total (the usable size of each block) and its high-water mark. A program
// includes it once, in its one source file.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}

namespace xjqbench {

inline std::atomic<int64_t> g_heapLive{0};
inline std::atomic<int64_t> g_heapPeak{0};

inline void *HeapTaken(void *block) {
    if (block != nullptr) {
        int64_t live =
            g_heapLive.fetch_add(static_cast<int64_t>(malloc_usable_size(block)), std::memory_order_relaxed) +
            static_cast<int64_t>(malloc_usable_size(block));
        int64_t peak = g_heapPeak.load(std::memory_order_relaxed);
        while (live > peak && !g_heapPeak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
        }
    }
    return block;
}

inline void HeapGiven(void *block) {
    if (block != nullptr)
        g_heapLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
}

// The most heap bytes held at once while `work` ran, above what was held when it began.
template <typename Work> int64_t PeakHeapOf(Work work) {
    const int64_t before = g_heapLive.load();
    g_heapPeak.store(before);
    work();
    return g_heapPeak.load() - before;
}

// Times one build-and-release of a tree from the text per iteration, after an untimed first one that measures the
// peak heap it needs (the "peak_bytes" counter the comparison lines read).
inline void RunTreeRead(benchmark::State &state, const std::string &text, bool (*read)(const std::string &)) {
    if (text.empty()) {
        state.SkipWithError("no document");
        return;
    }
    bool ok = true;
    const int64_t peak = PeakHeapOf([&] { ok = read(text); });
    if (!ok) {
        state.SkipWithError("the document does not read");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(read(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    state.counters["peak_bytes"] = static_cast<double>(peak);
}

} // namespace xjqbench

extern "C" {
void *malloc(size_t size) noexcept {
    return xjqbench::HeapTaken(__libc_malloc(size));
}
void *calloc(size_t count, size_t size) noexcept {
    return xjqbench::HeapTaken(__libc_calloc(count, size));
}
void *realloc(void *block, size_t size) noexcept {
    xjqbench::HeapGiven(block);
    void *moved = __libc_realloc(block, size);
    // A failed resize keeps the old block.
    return xjqbench::HeapTaken(moved != nullptr || size == 0 ? moved : block);
}
void free(void *block) noexcept {
    xjqbench::HeapGiven(block);
    __libc_free(block);
}
void *memalign(size_t alignment, size_t size) noexcept {
    return xjqbench::HeapTaken(__libc_memalign(alignment, size));
}
void *aligned_alloc(size_t alignment, size_t size) noexcept {
    return xjqbench::HeapTaken(__libc_memalign(alignment, size));
}
int posix_memalign(void **out, size_t alignment, size_t size) noexcept {
    void *block = xjqbench::HeapTaken(__libc_memalign(alignment, size));
    if (block == nullptr)
        return 12; // ENOMEM
    *out = block;
    return 0;
}
}
