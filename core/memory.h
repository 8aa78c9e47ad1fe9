// The core's allocator: every block the system's modules allocate carries its origin, and the mode chosen at start
// (plain heap, guarded blocks, or tracked blocks with a leak list at shutdown) decides how much checking it gets.
#pragma once

#include <cstddef>
#include <cstdint>

// Memory_Alloc flag: the data comes back zero-filled.
constexpr uint32_t MEMORY_ZERO = 0x2;

// Selects the mode from the debug flag word (0x20000 tracking, else 0x80000 plain, else guarded) and turns
// accounting on; true. A second call without Memory_Uninit stops the program.
bool Memory_Init(uint32_t debugFlags);

// Logs the blocks still alive, turns accounting off and puts the plain heap back; false when blocks were still
// alive.
bool Memory_Uninit();

// A block of size bytes in the current mode, recorded with the caller's file, line and return address. Never fails:
// an impossible size, a zero size in the checked modes or exhausted memory stop the program.
void *Memory_Alloc(uint64_t size, uint32_t flags, const char *file, int line, const void *caller);

// Frees a block of Memory_Alloc (null does nothing). A damaged header, guard or tracking record stops the program.
void Memory_Free(void *data, const char *file, int line);

// True when the byte occurs in the data; *found is its first occurrence, or null.
bool Memory_FindByte(const void *data, uint64_t length, uint8_t byte, const void **found);

// True when the byte occurs in the data; *found is its last occurrence, or null (also for a negative length).
bool Memory_FindLastByte(const void *data, int32_t length, uint8_t byte, const void **found);

// True when the pattern occurs in the data; *found is the start of its first occurrence, or null. An empty pattern is
// found at the start of the data.
bool Memory_Find(const void *data, int32_t length, const void *pattern, int32_t patternLength, const void **found);

// Checks every tracked block and record; false (with a log line) when the tracking mode is off. A damaged block or a
// count that differs from the live blocks stops the program.
bool Memory_VerifyAll();

// The number of live blocks and bytes counted since Memory_Init (0 while accounting is off).
uint32_t Memory_GetBlockCount();
uint64_t Memory_GetByteCount();

// The module wrappers: allocate and free with the calling file and line.
#define MEMORY_ALLOC(size, flags) Memory_Alloc((size), (flags), __FILE__, __LINE__, __builtin_return_address(0))
#define MEMORY_FREE(data) Memory_Free((data), __FILE__, __LINE__)
