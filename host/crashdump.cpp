// Reading the crash handler's dump files back, for the dump tool and the tests.
#include "host/crashdump.h"

#include <cstring>

#include "core/json.h"
#include "core/strformat.h"

// Converts a dump file's raw bytes into a CrashDumpInfo and that into one line of JSON.
// CrashDump_Parse copies the fixed header out first, because it gives the lengths of the register
// and stack parts that follow. Every check comes before the first write to info, so a refused dump
// leaves the caller's object as it was.
bool CrashDump_Parse(const std::string &bytes, CrashDumpInfo *info) {
    if (bytes.size() < sizeof(CrashDumpHeader))
        return false;
    CrashDumpHeader header;
    memcpy(&header, bytes.data(), sizeof header);
    if (memcmp(header.magic, CRASHDUMP_MAGIC, sizeof header.magic) != 0 || header.version != CRASHDUMP_VERSION ||
        header.headerSize != sizeof header || header.stackLength > CRASHDUMP_STACK_LIMIT || header.registerCount > 64)
        return false;
    const size_t registers = header.registerCount * sizeof(uint64_t);
    // Subtracting cannot wrap, since the size was checked above. With 23 registers and 4096 stack
    // bytes, 184 + 4096 = 4280 bytes must follow the header.
    if (bytes.size() - sizeof header < registers + header.stackLength)
        return false;
    info->header = header;
    info->registers.resize(header.registerCount);
    // An empty vector may give a null pointer, which memcpy must not receive.
    if (registers > 0)
        memcpy(info->registers.data(), bytes.data() + sizeof header, registers);
    info->stack = bytes.substr(sizeof header + registers, header.stackLength);
    // Takes whatever remains, possibly nothing; in the example above it starts at 64 + 4280 =
    // 4344.
    info->maps = bytes.substr(sizeof header + registers + header.stackLength);
    return true;
}

std::string CrashDump_ToJson(const CrashDumpInfo &info) {
    const CrashDumpHeader &h = info.header;
    // Addresses and registers go out as hexadecimal text, because JSON readers that use doubles
    // round integers above 2^53.
    std::string out = "{\"signal\":" + std::to_string(h.signal) + ",\"code\":" + std::to_string(h.code) +
                      ",\"address\":\"" + Str_Format("0x%llx", static_cast<unsigned long long>(h.address)) +
                      "\",\"processId\":" + std::to_string(h.processId) +
                      ",\"threadId\":" + std::to_string(h.threadId) + ",\"time\":" + std::to_string(h.time) +
                      ",\"registers\":[";
    for (size_t i = 0; i < info.registers.size(); i++) {
        out += i > 0 ? ",\"" : "\"";
        out += Str_Format("0x%llx", static_cast<unsigned long long>(info.registers[i]));
        out += '"';
    }
    out += "],\"stackAddress\":\"" + Str_Format("0x%llx", static_cast<unsigned long long>(h.stackAddress)) +
           "\",\"stack\":" + std::to_string(info.stack.size()) + ",\"maps\":";
    Json_AppendQuoted(&out, info.maps);
    out += '}';
    return out;
}
