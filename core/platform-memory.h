// What the allocators ask of the system: the real size of a heap block and the name of the code at an address, for
// the byte count and the leak list; pages taken in ahead of filling a block.
#pragma once

#include <cstddef>
#include <string>

// The bytes the C heap really holds for a block that malloc or calloc returned (at least the size asked for); 0 for
// null.
size_t Platform_GetAllocationSize(const void *block);
// The readable (demangled) name of the function that holds the code address; false (name empty) when no symbol is
// known for it.
bool Platform_GetSymbolName(const void *address, std::string *name);
// Backs the whole pages inside the block with memory now, writable, instead of one page at a time as each is first
// written: for a block about to be filled, one call in place of a fault per page. Advice only (ignored where the
// system cannot do it); the content stays as it was.
void Platform_PrefaultBlock(void *block, size_t size);
// Gives the free memory at the top and in the holes of the C heap back to the system, after a burst of work let much
// of it go; advice only (nothing where the allocator cannot).
void Platform_ReturnFreeHeap();
