// Proxy auto-config scripts from anywhere, run as the resolver runs a downloaded one, under a short time limit and a
// small memory cap: the run ends, this process lives on, the engine's process never ends without its word (a fault
// in it), and a run that overran leaves no answer.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/proxy/execute.h"
#include "net/proxy/log.h"

namespace {

bool g_lost = false;
bool g_overran = false;

void WatchErrors(const char *format, va_list args) {
    char line[512];
    vsnprintf(line, sizeof line, format, args);
    const std::string text = line;
    g_lost = g_lost || text.find("ended without an answer") != std::string::npos;
    g_overran = g_overran || text.find("script ran longer than") != std::string::npos;
}

void Ignore(const char *, va_list) {}

// Every name is this machine: no lookup leaves it.
char *Loopback(const char *, int, int) {
    return strdup("127.0.0.1");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    quillet_log_set_error_func(WatchErrors);
    quillet_log_set_debug_func(Ignore);
    quillet_dns_set_lookup(Loopback);
    quillet_execute_init();
    quillet_execute_set_time_limit(300);
    quillet_execute_set_memory_limit(8 << 20);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::string script = input.substr(0, input.find('\0'));
    const QuilletExecuteInterface *executor = quillet_execute_get_interface();
    void *record = executor->create();
    g_lost = false;
    g_overran = false;
    const bool answered = executor->execute(record, script.c_str(), "http://www.a.test:8080/path");
    const bool listed = executor->get_list(record) != nullptr;
    executor->delete_record(&record);
    if (g_lost) {
        fprintf(stderr, "the script engine's process ended without its word\n");
        abort();
    }
    if (g_overran && (answered || listed)) {
        fprintf(stderr, "a run that overran left an answer\n");
        abort();
    }
    return 0;
}
