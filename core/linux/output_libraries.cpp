// The log lines of the libraries the system loads (GLib and what is built on it: GIO, GSettings, GTK, the web
// engine's embedding side) taken into the output writer, so that none of them writes to standard error itself.
#include "core/output.h"

#include <glib.h>

#include <mutex>
#include <string>

#include "core/log.h"

namespace {

const char *FieldText(const GLogField *fields, gsize count, const char *key) {
    for (gsize i = 0; i < count; ++i)
        if (g_strcmp0(fields[i].key, key) == 0 && fields[i].value != nullptr)
            return static_cast<const char *>(fields[i].value);
    return nullptr;
}

// Warnings and worse go to standard error, as the library's own writer sends them; the rest, where the library's
// settings ask for it, to the log.
GLogWriterOutput WriteLibraryLine(GLogLevelFlags level, const GLogField *fields, gsize count, gpointer) {
    const char *domain = FieldText(fields, count, "GLIB_DOMAIN");
    const char *message = FieldText(fields, count, "MESSAGE");
    std::string line = domain != nullptr ? std::string(domain) + ": " : std::string();
    line += message != nullptr ? message : "";
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
        Output_ErrorText(line);
        LOG_WARNING("%s", line.c_str());
    } else if (!g_log_writer_default_would_drop(level, domain)) {
        // Asked for as the library's own writer is asked (G_MESSAGES_DEBUG).
        LOG_DEBUG("%s", line.c_str());
    }
    return G_LOG_WRITER_HANDLED;
}

void PrintLibraryText(const gchar *text) {
    Output_ErrorText(text != nullptr ? text : "");
}

} // namespace

bool Output_TakeLibraryLogs() {
    // The library takes its writer once in a process's life.
    static std::once_flag taken;
    std::call_once(taken, [] {
        g_log_set_writer_func(WriteLibraryLine, nullptr, nullptr);
        g_set_print_handler(PrintLibraryText);
        g_set_printerr_handler(PrintLibraryText);
    });
    return true;
}
