// Heap block sizes from glibc's allocator and code symbols from the dynamic loader, demangled by the C++ runtime.
// Only exported symbols have names here; the leak list prints the bare address for the rest.
// Pages are taken in ahead by madvise.
#include "core/platform-memory.h"

#include "core/check.h"

#include <cstdint>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

size_t Platform_GetAllocationSize(const void *block) {
    return block != nullptr ? malloc_usable_size(const_cast<void *>(block)) : 0;
}

bool Platform_GetSymbolName(const void *address, std::string *name) {
    CHECK_POINTER(name);
    name->clear();
    Dl_info info{};
    if (address == nullptr || dladdr(address, &info) == 0 || info.dli_sname == nullptr)
        return false;
    int status = -1;
    char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    name->assign(status == 0 && demangled != nullptr ? demangled : info.dli_sname);
    free(demangled);
    return true;
}

void Platform_PrefaultBlock(void *block, size_t size) {
    const long pageSize = sysconf(_SC_PAGESIZE);
    const uintptr_t page = pageSize > 0 ? static_cast<uintptr_t>(pageSize) : 4096;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + size) & ~(page - 1);
    // Kernels before 5.14 refuse the advice; their pages still come on first write.
    if (end > start)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
}

void Platform_ReturnFreeHeap() {
    malloc_trim(0);
}
