// URL texts from anywhere, read by our URL readers and by libcurl's parser: wherever libcurl would connect over http
// or https, both must name the same host, user and password, and redaction must leave no password it would send.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/urlprop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string url = input.substr(0, input.find('\0'));
    if (const std::string found = urlprop::Compare(url); !found.empty()) {
        fprintf(stderr, "%s\n", found.c_str());
        abort();
    }
    return 0;
}
