// SPDX-License-Identifier: LGPL-2.1-or-later
// velmorctl monitor: a line per UserDatabaseUpdated signal until it is
// interrupted, the reader goes away or the bus closes. The one command that
// runs a main loop, and so the one with sources and signal handlers of its
// own; kept apart so that they stay with it.
#include "velmorctl.hpp"

#include <glib-unix.h>

#include <cerrno>
#include <optional>
#include <utility>
#include <signal.h>
#include <unistd.h>

namespace velmorctl
{
namespace
{

struct Monitor
{
  GMainLoop *loop;
  bool json;
  bool timestamps;
  std::optional<Failure> failure; // why it stopped, when not by a signal
};

void
stop_monitor(Monitor &m, Failure f)
{
  if (!m.failure)
    m.failure = std::move(f);
  g_main_loop_quit(m.loop);
}

void
on_database_updated(Velmor *, gpointer data)
{
  Monitor *m = static_cast<Monitor *>(data);
  // The signal's D-Bus name in both forms, as the service's documentation
  // and busctl show it.
  constexpr const char *kSignal = "UserDatabaseUpdated";
  g_autofree gchar *when = nullptr;
  if (m->timestamps)
  {
    g_autoptr(GDateTime) now = g_date_time_new_now_utc();
    when = g_date_time_format_iso8601(now);
  }
  if (m->json)
  {
    g_autoptr(JsonBuilder) builder = json_builder_new();
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "signal");
    json_builder_add_string_value(builder, kSignal);
    if (when != nullptr)
    {
      json_builder_set_member_name(builder, "timestamp");
      json_builder_add_string_value(builder, when);
    }
    json_builder_end_object(builder);
    g_autoptr(JsonNode) root = json_builder_get_root(builder);
    print_json_object(root);
  }
  else if (when != nullptr)
    g_print("%s %s\n", when, kSignal);
  else
    g_print("%s\n", kSignal);
  // Each line must arrive: "monitor | head -1" ends here once head has gone.
  int error_number = 0;
  if (!output_arrived(error_number))
    stop_monitor(*m, output_failure(error_number));
}

// A pipe whose reader has gone reports POLLERR at once, so the monitor ends
// then, not only at the next signal.
gboolean
on_stdout_gone(gint, GIOCondition, gpointer data)
{
  stop_monitor(*static_cast<Monitor *>(data), output_failure(EPIPE));
  return G_SOURCE_REMOVE;
}

gboolean
on_interrupt(gpointer data)
{
  g_main_loop_quit(static_cast<Monitor *>(data)->loop);
  return G_SOURCE_CONTINUE;
}

void
on_monitor_closed(GDBusConnection *, gboolean, GError *, gpointer data)
{
  stop_monitor(*static_cast<Monitor *>(data),
               { kNameDisconnected, "the connection to the bus was closed", kExitNoService });
}

} // namespace

// The time limit holds until the monitor listens: a monitor is meant to
// run until it is stopped.
int
run_monitor(bool json, bool timestamps, Watchdog &watchdog)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) connection = open_bus(&error);
  g_autoptr(Velmor) proxy
      = connection == nullptr
            ? nullptr
            : proxy_on(connection, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, &error);
  if (proxy == nullptr)
  {
    g_autoptr(GError) none = nullptr;
    set_no_proxy(&none, connection != nullptr, error->message);
    watchdog.disarm();
    return report(failure_of(none));
  }

  Monitor m{ g_main_loop_new(nullptr, FALSE), json, timestamps, std::nullopt };
  g_signal_connect(proxy, "user-database-updated", G_CALLBACK(on_database_updated), &m);
  g_signal_connect(connection, "closed", G_CALLBACK(on_monitor_closed), &m);
  const guint int_id = g_unix_signal_add(SIGINT, on_interrupt, &m);
  const guint term_id = g_unix_signal_add(SIGTERM, on_interrupt, &m);
  const guint stdout_id
      = g_unix_fd_add(STDOUT_FILENO, GIOCondition(G_IO_ERR | G_IO_HUP), on_stdout_gone, &m);

  // A round trip to the bus: once it returns, the bus has the proxy's match
  // rule, so no signal sent from now on can be missed.
  g_autoptr(GVariant) id = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
      nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeout, nullptr, &error);
  watchdog.disarm();
  if (id == nullptr)
    m.failure = failure_of(error);
  else
  {
    g_printerr("velmorctl: monitoring %s for UserDatabaseUpdated (interrupt to stop)\n",
               VELMOR_SERVICE_NAME);
    g_main_loop_run(m.loop);
  }

  g_source_remove(int_id);
  g_source_remove(term_id);
  if (g_main_context_find_source_by_id(nullptr, stdout_id) != nullptr)
    g_source_remove(stdout_id);
  g_signal_handlers_disconnect_by_data(connection, &m);
  g_signal_handlers_disconnect_by_data(proxy, &m);
  g_main_loop_unref(m.loop);
  return m.failure ? report(*m.failure) : kExitOk;
}

} // namespace velmorctl
