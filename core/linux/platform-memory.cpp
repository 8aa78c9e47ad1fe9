// Heap block sizes from glibc's allocator and code symbols from the dynamic loader, demangled by the C++ runtime.
// Only exported symbols have names here; the leak list prints the bare address for the rest.
#include "core/platform-memory.h"

#include "core/check.h"

#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <malloc.h>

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
