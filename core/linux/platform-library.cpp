// Libraries on Linux: loading through the dynamic loader, and the guard that refuses a system library of which a
// copy from outside the system folders is already loaded.
#include "core/platform-library.h"

#include "core/check.h"
#include "core/folders.h"
#include "core/log.h"
#include "core/platform-error.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

namespace {

constexpr const char *kSystemRoot = "/usr/";

// Whether the file is an ELF file of the other word size than this process.
bool IsOtherElfClass(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char ident[EI_NIDENT] = {};
    ssize_t n = pread(fd, ident, sizeof ident, 0);
    close(fd);
    constexpr unsigned char kOwnClass = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
    return n == static_cast<ssize_t>(sizeof ident) && memcmp(ident, ELFMAG, SELFMAG) == 0 &&
           (ident[EI_CLASS] == ELFCLASS32 || ident[EI_CLASS] == ELFCLASS64) && ident[EI_CLASS] != kOwnClass;
}

// The machine an ELF file of this process's word size is built for (its e_machine); 0 for any other file.
uint16_t ElfMachine(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ElfW(Ehdr) header{};
    const ssize_t n = pread(fd, &header, sizeof header, 0);
    close(fd);
    constexpr unsigned char kOwnClass = sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32;
    if (n != static_cast<ssize_t>(sizeof header) || memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != kOwnClass)
        return 0;
    return header.e_machine;
}

const char *MachineName(uint16_t machine) {
    switch (machine) {
    case EM_X86_64:
        return "x86-64";
    case EM_386:
        return "x86";
    case EM_AARCH64:
        return "AArch64";
    case EM_ARM:
        return "ARM";
    case EM_RISCV:
        return "RISC-V";
    default:
        return "an unknown machine";
    }
}

// Why the loader refused a library of this word size built for another machine, which it reports as a missing file;
// empty when it is not one.
std::string OtherMachineReason(const char *path) {
    static const uint16_t own = ElfMachine("/proc/self/exe");
    const uint16_t machine = ElfMachine(path);
    if (machine == 0 || own == 0 || machine == own)
        return {};
    return std::string(path) + ": a library for " + MachineName(machine) + " (ELF machine " +
           std::to_string(machine) + "), not for this machine's " + MachineName(own);
}

struct LoadedSearch {
    const char *name;
    std::string folder;
    bool found = false;
};

// The folder, with links resolved, of a loaded library of the file name searched for that lies outside the system
// folders; a name may be loaded twice, the system's copy first.
int FindLoaded(struct dl_phdr_info *info, size_t, void *data) {
    auto *search = static_cast<LoadedSearch *>(data);
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == 0)
        return 0;
    const char *slash = strrchr(info->dlpi_name, '/');
    const char *fileName = slash != nullptr ? slash + 1 : info->dlpi_name;
    if (strcmp(fileName, search->name) != 0)
        return 0;
    char resolved[PATH_MAX];
    std::string path = realpath(info->dlpi_name, resolved) != nullptr ? resolved : info->dlpi_name;
    if (path.compare(0, strlen(kSystemRoot), kSystemRoot) == 0)
        return 0;
    search->folder = path.substr(0, path.rfind('/') + 1);
    search->found = true;
    return 1;
}

} // namespace

namespace {
// The loader's own words for the last library this thread could not load.
thread_local std::string tLastLoadError;
} // namespace

std::string Platform_GetLastLibraryError() {
    return tLastLoadError;
}

PlatformModule Platform_LoadLibrary(const char *path, bool logFailure) {
    CHECK_POINTER(path);
    // A library's own symbols stay private to it, so two plug-ins never bind each other's entries; binding at once
    // makes a missing dependency fail here, not in the middle of a call.
    PlatformModule module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr)
        return module;
    const char *reason = dlerror();
    tLastLoadError = reason != nullptr ? reason : "";
    const std::string otherMachine = OtherMachineReason(path);
    if (!otherMachine.empty())
        tLastLoadError = otherMachine;
    const uint32_t error = IsOtherElfClass(path) || !otherMachine.empty() ? PlatformError_BadExeFormat
                                                                          : PlatformError_ModuleNotFound;
    Platform_SetLastError(error);
    if (logFailure) {
        LOG_ERROR("Unable to load library (%s) (%d)", path, (int)error);
        if (error == PlatformError_BadExeFormat)
            LOG_ERROR("Bad image format or mismatched 32-bit/64-bit image combination");
    }
    return nullptr;
}

PlatformModule Platform_LoadSystemLibrary(const char *name, bool logFailure) {
    CHECK_POINTER(name);
    LoadedSearch search{name};
    dl_iterate_phdr(FindLoaded, &search);
    // A copy planted beside the program and loaded first must never stand in for the system's own library.
    if (search.found) {
        LOG_ERROR("Library loaded outside of protected directory (%s) (%s)", search.folder.c_str(), name);
        Platform_SetLastError(PlatformError_ModuleNotFound);
        return nullptr;
    }
    return Platform_LoadLibrary((Platform_GetSystemDirectory() + name).c_str(), logFailure);
}

bool Platform_SetDllDirectory(const char *) {
    return true;
}

bool Platform_SetShutdownBlockReason(void *, const char *, bool) {
    return false;
}

std::string Platform_GetWindowsDirectory() {
    return kSystemRoot;
}

std::string Platform_GetSystemWow64Directory() {
    return std::string();
}

std::string Platform_GetSystemDrive() {
    return "/";
}
