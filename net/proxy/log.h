// The proxy library's log: four hooks (error, warning, info, debug) that the program points at its own log; errors
// and warnings go to standard error through the output writer while no hook is installed.
#pragma once

#include <cstdarg>

// A log hook: a printf-style format and its argument list.
typedef void (*quillet_log_func)(const char *format, va_list args);

// Install a hook; null removes it.
void quillet_log_set_error_func(quillet_log_func func);
void quillet_log_set_warn_func(quillet_log_func func);
void quillet_log_set_info_func(quillet_log_func func);
void quillet_log_set_debug_func(quillet_log_func func);

// Log one line: through the hook when one is installed; otherwise errors and warnings are written as a line to
// standard error (masked and bounded by core/output), and info and debug lines are dropped.
void quillet_log_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
void quillet_log_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
void quillet_log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
void quillet_log_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
