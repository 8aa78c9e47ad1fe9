// dumpread: prints a crash dump as one JSON object ("signal", "address", "registers", "stack" length, "maps").
//   dumpread FILE
// Exit code 0, or 1 when the file cannot be read or is no crash dump.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "host/crashdump.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: dumpread FILE\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    CrashDumpInfo info;
    if (!in || !CrashDump_Parse(bytes, &info)) {
        fprintf(stderr, "dumpread: %s is no crash dump\n", argv[1]);
        return 1;
    }
    const std::string json = CrashDump_ToJson(info);
    printf("%s\n", json.c_str());
    return 0;
}
