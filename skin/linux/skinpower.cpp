// The session manager's power signals for the skin windows: logind's PrepareForSleep and PrepareForShutdown on the
// system bus become the sleep, wake and end-of-session messages each window gets. The signals arrive on the GLib
// main context, which the desktop driver runs on the main thread. The shutdown is also kept as the window layer's
// state, which GetSystemMetrics(SM_SHUTTINGDOWN) reports.
#include <gio/gio.h>

#include "core/log.h"
#include "skin/skinwindow.h"
#include "skin/ui/uidriver.h"

namespace {

struct Watch {
    GDBusConnection *bus = nullptr;
    guint sleepId = 0;
    guint shutdownId = 0;
};

Watch &State() {
    static Watch watch;
    return watch;
}

void OnSignal(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *signal, GVariant *parameters,
              gpointer) {
    gboolean starting = FALSE;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
        return;
    g_variant_get(parameters, "(b)", &starting);
    if (g_strcmp0(signal, "PrepareForSleep") == 0)
        SkinWindow_BroadcastSleep(starting != FALSE);
    else if (g_strcmp0(signal, "PrepareForShutdown") == 0) {
        UIDriver_SystemShuttingDown(starting != FALSE);
        if (starting)
            SkinWindow_BroadcastQueryEndSession(0);
    }
}

guint Subscribe(GDBusConnection *bus, const char *signal) {
    return g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", signal,
                                              "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnSignal,
                                              nullptr, nullptr);
}

} // namespace

bool SkinWindow_WatchSystemPower() {
    Watch &watch = State();
    if (watch.bus != nullptr)
        return true;
    GError *error = nullptr;
    watch.bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (watch.bus == nullptr) {
        LOG_DEBUG("No system bus for power notifications (%s)", error != nullptr ? error->message : "unknown");
        g_clear_error(&error);
        return false;
    }
    watch.sleepId = Subscribe(watch.bus, "PrepareForSleep");
    watch.shutdownId = Subscribe(watch.bus, "PrepareForShutdown");
    return true;
}

void SkinWindow_UnwatchSystemPower() {
    Watch &watch = State();
    if (watch.bus == nullptr)
        return;
    g_dbus_connection_signal_unsubscribe(watch.bus, watch.sleepId);
    g_dbus_connection_signal_unsubscribe(watch.bus, watch.shutdownId);
    g_object_unref(watch.bus);
    watch = Watch{};
}
