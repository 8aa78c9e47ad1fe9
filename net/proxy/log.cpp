// The proxy library's log hooks. Hooks are installed at start-up and read from any thread, so each is an atomic.
#include "net/proxy/log.h"

#include <atomic>

#include "core/output.h"

namespace {

std::atomic<quillet_log_func> g_error{nullptr};
std::atomic<quillet_log_func> g_warn{nullptr};
std::atomic<quillet_log_func> g_info{nullptr};
std::atomic<quillet_log_func> g_debug{nullptr};

void Emit(const std::atomic<quillet_log_func> &hook, bool printWithoutHook, const char *format, va_list args) {
    quillet_log_func func = hook.load();
    if (func != nullptr) {
        func(format, args);
    } else if (printWithoutHook) {
        // Standard output may be a program's payload (a fetched body): the library's lines never go there.
        Output_ErrorV(format, args);
    }
}

} // namespace

void quillet_log_set_error_func(quillet_log_func func) {
    g_error.store(func);
}
void quillet_log_set_warn_func(quillet_log_func func) {
    g_warn.store(func);
}
void quillet_log_set_info_func(quillet_log_func func) {
    g_info.store(func);
}
void quillet_log_set_debug_func(quillet_log_func func) {
    g_debug.store(func);
}

#define QUILLET_LOG_BODY(hook, print)                                                                                  \
    va_list args;                                                                                                      \
    va_start(args, format);                                                                                            \
    Emit(hook, print, format, args);                                                                                   \
    va_end(args)

void quillet_log_error(const char *format, ...) {
    QUILLET_LOG_BODY(g_error, true);
}
void quillet_log_warn(const char *format, ...) {
    QUILLET_LOG_BODY(g_warn, true);
}
void quillet_log_info(const char *format, ...) {
    QUILLET_LOG_BODY(g_info, false);
}
void quillet_log_debug(const char *format, ...) {
    QUILLET_LOG_BODY(g_debug, false);
}
