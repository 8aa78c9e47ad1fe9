// The crash dump file that the crash handler writes and its reader. The layout, all numbers little-endian:
//   CrashDumpHeader (64 bytes)
//   registers: registerCount 64-bit values of the faulting thread, in the machine's context order (x86-64: r8 to
//              r15, rdi, rsi, rbp, rbx, rdx, rax, rcx, rsp, rip, eflags, csgsfs, err, trapno, oldmask, cr2)
//   stack:     stackLength bytes read upward from stackAddress, the faulting thread's stack pointer (the slice ends
//              early where the stack's mapping ends)
//   maps:      the text of /proc/self/maps at the time of the fault, up to the end of the file
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr char CRASHDUMP_MAGIC[8] = {'X', 'J', 'Q', 'D', 'U', 'M', 'P', '1'};
constexpr uint32_t CRASHDUMP_VERSION = 1;
// The largest stack slice a dump holds.
constexpr uint32_t CRASHDUMP_STACK_LIMIT = 16384;

struct CrashDumpHeader {
    char magic[8];
    uint32_t headerSize;
    uint32_t version;
    int32_t signal;
    int32_t code;     // the signal's si_code
    uint64_t address; // the faulting address (si_addr)
    uint32_t processId;
    uint32_t threadId;
    uint64_t time; // seconds since the epoch
    uint32_t registerCount;
    uint32_t stackLength;
    uint64_t stackAddress;
};
static_assert(sizeof(CrashDumpHeader) == 64);

// A dump read back.
struct CrashDumpInfo {
    CrashDumpHeader header{};
    std::vector<uint64_t> registers;
    std::string stack;
    std::string maps;
};

// Reads a dump from its bytes; false when the magic, the version or the sizes do not fit.
bool CrashDump_Parse(const std::string &bytes, CrashDumpInfo *info);
// The dump as one compact JSON object: "signal", "code", "address", "processId", "threadId", "time", "registers"
// (a list of hexadecimal texts), "stackAddress", "stack" (the slice's length) and "maps" (the text).
std::string CrashDump_ToJson(const CrashDumpInfo &info);
