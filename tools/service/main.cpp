// SPDX-License-Identifier: LGPL-2.1-or-later
// velmor-service: owns the service name on a bus, exports the skeleton and
// serves the device model until it is stopped or loses the name.
#include "service.hpp"

#include <glib-unix.h>

#include <cstdio>
#include <cstdlib>
#include <signal.h>
#include <unistd.h>

#ifndef VELMOR_TOOLS_VERSION
#error "VELMOR_TOOLS_VERSION must give the project's version"
#endif

namespace
{

using velmor_service::Model;

constexpr guint32 kRequestNameDoNotQueue = 4;
constexpr guint32 kRequestNamePrimaryOwner = 1;

struct App
{
  GMainLoop *loop = nullptr;
  int status = 0;
};

struct StopSignal
{
  App *app;
  const char *name;
};

gboolean
on_stop_signal(gpointer data)
{
  const StopSignal *s = static_cast<const StopSignal *>(data);
  // Calls already taken off the bus in this iteration are refused, not
  // served, password work in flight is left behind and no list is sent
  // after this: nothing the log shows below comes after the signal.
  velmor_service::stop_serving();
  g_printerr("velmor-service: %s received, exiting\n", s->name);
  s->app->status = 0;
  g_main_loop_quit(s->app->loop);
  return G_SOURCE_CONTINUE;
}

// Above the priority at which calls are dispatched, so that a backlog of
// calls cannot hold the signal up: an iteration that sees the signal serves
// nothing else.
guint
add_stop_signal(int signo, StopSignal *s)
{
  GSource *source = g_unix_signal_source_new(signo);
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(source, on_stop_signal, s, nullptr);
  const guint id = g_source_attach(source, nullptr);
  g_source_unref(source);
  return id;
}

// Until the main loop watches the signals, SIGTERM and SIGINT end the
// service at once with status 0, as they do later: loading a big state file
// takes seconds, and nothing is served yet that could be cut short.
void
on_startup_signal(int signo)
{
  static const char term[] = "velmor-service: SIGTERM received during start-up, exiting\n";
  static const char intr[] = "velmor-service: SIGINT received during start-up, exiting\n";
  const char *text = signo == SIGTERM ? term : intr;
  const ssize_t written
      = write(STDERR_FILENO, text, signo == SIGTERM ? sizeof term - 1 : sizeof intr - 1);
  (void)written;
  _exit(0);
}

void
exit_on_startup_signals()
{
  struct sigaction action = {};
  action.sa_handler = on_startup_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

void
stop_with_failure(App *app, const char *reason)
{
  g_printerr("velmor-service: %s, exiting\n", reason);
  app->status = 1;
  g_main_loop_quit(app->loop);
}

void
on_name_lost(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
             GVariant *parameters, gpointer data)
{
  const gchar *name = nullptr;
  g_variant_get(parameters, "(&s)", &name);
  if (g_strcmp0(name, VELMOR_SERVICE_NAME) == 0)
    stop_with_failure(static_cast<App *>(data), "lost the name " VELMOR_SERVICE_NAME);
}

void
on_closed(GDBusConnection *, gboolean, GError *error, gpointer data)
{
  g_autofree gchar *reason
      = g_strdup_printf("the connection to the bus was closed%s%s", error != nullptr ? ": " : "",
                        error != nullptr ? error->message : "");
  stop_with_failure(static_cast<App *>(data), reason);
}

// Asks for the name without queueing, so that a taken name or a policy that
// refuses it ends the service at once with the bus's own reason.
bool
request_name(GDBusConnection *connection, GError **error)
{
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", VELMOR_SERVICE_NAME, kRequestNameDoNotQueue),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
  if (reply == nullptr)
  {
    g_dbus_error_strip_remote_error(*error);
    g_prefix_error(error, "cannot own %s: ", VELMOR_SERVICE_NAME);
    return false;
  }
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  if (result != kRequestNamePrimaryOwner)
  {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_EXISTS, "cannot own %s: another connection owns it",
                VELMOR_SERVICE_NAME);
    return false;
  }
  return true;
}

// The replies already written go out, for a quarter of a second at most:
// megabytes of list replies queued for slow readers must not hold up the
// exit. On a context of its own, so that nothing of the main loop runs.
void
flush_for_a_while(GDBusConnection *connection)
{
  GMainContext *context = g_main_context_new();
  g_main_context_push_thread_default(context);
  bool done = false;
  g_autoptr(GCancellable) cancellable = g_cancellable_new();
  g_dbus_connection_flush(
      connection, cancellable,
      [](GObject *source, GAsyncResult *result, gpointer data)
      {
        g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, nullptr);
        *static_cast<bool *>(data) = true;
      },
      &done);
  GSource *timeout = g_timeout_source_new(250);
  g_source_set_callback(
      timeout,
      [](gpointer data) -> gboolean
      {
        g_cancellable_cancel(G_CANCELLABLE(data));
        return G_SOURCE_REMOVE;
      },
      cancellable, nullptr);
  g_source_attach(timeout, context);
  while (!done)
    g_main_context_iteration(context, TRUE);
  g_source_destroy(timeout);
  g_source_unref(timeout);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

} // namespace

int
main(int argc, char **argv)
{
  gboolean use_system = FALSE;
  gboolean use_session = FALSE;
  g_autofree gchar *address = nullptr;
  g_autofree gchar *state = nullptr;
  gboolean version = FALSE;
  const GOptionEntry entries[] = {
    { "system", 0, 0, G_OPTION_ARG_NONE, &use_system, "Serve on the system bus (default)",
      nullptr },
    { "session", 0, 0, G_OPTION_ARG_NONE, &use_session, "Serve on the session bus", nullptr },
    { "address", 0, 0, G_OPTION_ARG_STRING, &address, "Serve on the message bus at ADDR", "ADDR" },
    { "state", 0, 0, G_OPTION_ARG_FILENAME, &state,
      "Seed the device model from FILE (a key file; nothing is written back)", "FILE" },
    { "version", 0, 0, G_OPTION_ARG_NONE, &version,
      "Show the version and the service name and exit", nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  g_autoptr(GOptionContext) options
      = g_option_context_new("- stand-in Velmor device service for demos and tests");
  g_option_context_add_main_entries(options, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  const bool parsed = g_option_context_parse(options, &argc, &argv, &error);
  if (parsed && version)
  {
    printf("velmor-service (libvelmor) %s\n", VELMOR_TOOLS_VERSION);
    printf("service %s at %s\n", VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH);
    return 0;
  }
  if (!parsed || argc > 1 || (use_system + use_session + (address != nullptr)) > 1)
  {
    g_printerr("velmor-service: %s\n",
               error != nullptr ? error->message
                                : "unexpected arguments (choose one of --system, --session, "
                                  "--address)");
    g_autofree gchar *help = g_option_context_get_help(options, TRUE, nullptr);
    g_printerr("%s", help);
    return 2;
  }

  exit_on_startup_signals();

  // Registers the error domain before the first call can arrive.
  (void)velmor_service::service_error_quark();

  Model model;
  if (!model.load(state, &error))
  {
    g_printerr("velmor-service: state file %s: %s\n", state, error->message);
    return 1;
  }

  g_autoptr(GDBusConnection) connection = nullptr;
  const char *bus = address != nullptr ? address
                    : use_session      ? "the session bus"
                                       : "the system bus";
  if (address != nullptr)
    connection = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                             | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  else
    connection
        = g_bus_get_sync(use_session ? G_BUS_TYPE_SESSION : G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (connection == nullptr)
  {
    g_printerr("velmor-service: cannot connect to %s: %s\n", bus, error->message);
    return 1;
  }
  g_dbus_connection_set_exit_on_close(connection, FALSE);

  App app;
  // Freed on every return, the early ones included.
  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  app.loop = loop;
  g_signal_connect(connection, "closed", G_CALLBACK(on_closed), &app);
  const guint lost_id = g_dbus_connection_signal_subscribe(
      connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameLost",
      "/org/freedesktop/DBus", VELMOR_SERVICE_NAME, G_DBUS_SIGNAL_FLAGS_NONE, on_name_lost, &app,
      nullptr);

  // Exported before the name is owned, so no call finds the name without
  // the object.
  g_autoptr(Velmor) skeleton = velmor__skeleton_new();
  velmor_service::connect_handlers(skeleton, &model);
  const guint callers_id = velmor_service::watch_callers(connection);
  if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton), connection,
                                        VELMOR_OBJECT_PATH, &error))
  {
    g_printerr("velmor-service: cannot export %s: %s\n", VELMOR_OBJECT_PATH, error->message);
    return 1;
  }
  if (!request_name(connection, &error))
  {
    g_printerr("velmor-service: %s\n", error->message);
    return 1;
  }

  StopSignal on_term{ &app, "SIGTERM" };
  StopSignal on_int{ &app, "SIGINT" };
  const guint term_id = add_stop_signal(SIGTERM, &on_term);
  const guint int_id = add_stop_signal(SIGINT, &on_int);

  g_printerr("velmor-service: serving %s at %s on %s\n", VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH,
             bus);
  g_main_loop_run(app.loop);
  // However the loop ended: nothing is applied or sent from here on.
  velmor_service::stop_serving();

  g_source_remove(term_id);
  g_source_remove(int_id);
  g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton));
  g_dbus_connection_signal_unsubscribe(connection, lost_id);
  g_dbus_connection_signal_unsubscribe(connection, callers_id);
  g_signal_handlers_disconnect_by_data(connection, &app);
  if (!g_dbus_connection_is_closed(connection))
    flush_for_a_while(connection);
  return app.status;
}
