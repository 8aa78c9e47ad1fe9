// URL texts from anywhere, as written and as a request hands them to libcurl: wherever libcurl would connect over http
// or https, what our readers read from the written text must be the host, user, password and port libcurl reads from
// the sent one, and redaction of either must leave no password it would send.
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
