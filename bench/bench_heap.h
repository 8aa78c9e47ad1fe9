// Peak memory for benchmarks that compare it: resident memory, which is what a user sees and pays for (allocator
// overhead, fragmentation and untouched reserve included), and the heap bytes a program holds, counted by replacing
// the C allocator's entry points with ones that keep a running total (the usable size of each block) and its
// high-water mark. A program includes it once, in its one source file.
#pragma once

#include "bench_harness.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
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

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline int64_t ProcessStatusBytes(const char *field) {
    FILE *status = fopen("/proc/self/status", "r");
    if (status == nullptr)
        return -1;
    char line[256];
    int64_t bytes = -1;
    const size_t length = strlen(field);
    while (fgets(line, sizeof line, status) != nullptr) {
        if (strncmp(line, field, length) == 0 && line[length] == ':') {
            bytes = atoll(line + length + 1) * 1024;
            break;
        }
    }
    fclose(status);
    return bytes;
}

// The most resident memory `work` added to a process at once: it runs in a child of this process, which first gives
// the free memory of the heap back to the system (so that neither side reuses pages an earlier run left resident),
// then takes its resident size and, after the work, its high-water mark. -1 when the child failed.
template <typename Work> int64_t PeakResidentOf(Work work) {
    int channel[2];
    if (pipe(channel) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        malloc_trim(0);
        // The mark starts at the size when the process began; writing to clear_refs "5" resets it to the size now.
        if (FILE *refs = fopen("/proc/self/clear_refs", "w")) {
            fputs("5", refs);
            fclose(refs);
        }
        const int64_t before = ProcessStatusBytes("VmRSS");
        work();
        const int64_t grown = ProcessStatusBytes("VmHWM") - before;
        const bool written = write(channel[1], &grown, sizeof grown) == static_cast<ssize_t>(sizeof grown);
        _exit(written && before >= 0 ? 0 : 1);
    }
    close(channel[1]);
    int64_t grown = -1;
    if (child < 0 || read(channel[0], &grown, sizeof grown) != static_cast<ssize_t>(sizeof grown))
        grown = -1;
    close(channel[0]);
    int status = 0;
    if (child > 0 && (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0))
        grown = -1;
    return grown;
}

// Times one build-and-release of a tree from the text per iteration. In the program's memory run (a process of its
// own that times nothing, see bench_harness.h) it measures instead the peak resident memory a build adds (the
// "peak_bytes" counter the comparison lines read) and the peak heap it holds ("heap_bytes").
inline void RunTreeRead(benchmark::State &state, const std::string &text, bool (*read)(const std::string &)) {
    if (text.empty()) {
        state.SkipWithError("no document");
        return;
    }
    if (!IsMemoryRun()) {
        g_memoryWanted = true;
        if (!read(text)) {
            state.SkipWithError("the document does not read");
            return;
        }
        for (auto _ : state)
            benchmark::DoNotOptimize(read(text));
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
        return;
    }
    bool ok = true;
    const int64_t heap = PeakHeapOf([&] { ok = read(text); });
    const int64_t resident = PeakResidentOf([&] {
        if (!read(text))
            _exit(1);
    });
    if (!ok || resident < 0) {
        state.SkipWithError("the document does not read");
        return;
    }
    for (auto _ : state)
        benchmark::ClobberMemory();
    state.counters["peak_bytes"] = static_cast<double>(resident);
    state.counters["heap_bytes"] = static_cast<double>(heap);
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
