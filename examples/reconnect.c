/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* velmor-example-reconnect: a client that outlives its bus. It reads the
 * serial number every INTERVAL milliseconds and prints it when it changes;
 * when the bus goes away it says so, connects again and goes on.
 *
 *   velmor-example-reconnect [--address ADDR] [--interval MS] [--retries N]
 *
 * The connections that GIO shares per process (g_bus_get(), and so
 * velmor__proxy_new_for_bus()) end the process when the bus closes. This
 * program makes its own connection instead, with
 * g_dbus_connection_new_for_address_sync(), and builds its proxy on it with
 * velmor__proxy_new_sync(): such a connection does not exit on close; it
 * emits "closed", and the calls in flight on it end with an error.
 *
 * ADDR defaults to the system bus (DBUS_SYSTEM_BUS_ADDRESS when that is
 * set). INTERVAL (default 1000) is also the pause between two connection
 * attempts; after N failed attempts in a row (default 10) it gives up.
 * Exit status: 0 on SIGINT or SIGTERM, 1 when it gave up, 2 on bad options.
 *
 * Built outside this tree against an installed libvelmor:
 *
 *   cc -std=c99 -Wall -Wextra reconnect.c $(pkg-config --cflags --libs libvelmor) \
 *      -o velmor-example-reconnect
 */
#include <velmor_generated.h>

#include <glib-unix.h>

typedef struct
{
  GMainLoop *loop;
  const gchar *address;
  guint interval_ms;
  guint retries;
  guint failed_attempts; /* in a row */

  /* While connected: */
  GDBusConnection *connection;
  Velmor *proxy;
  gchar *serial; /* the last one printed */

  guint timer_id; /* the next read or the next connection attempt */
  int status;
} App;

static void try_connect(App *app);

static gboolean
on_retry(gpointer data)
{
  App *app = data;
  app->timer_id = 0;
  try_connect(app);
  return G_SOURCE_REMOVE;
}

static void read_serial(App *app);

static gboolean
on_read_timer(gpointer data)
{
  App *app = data;
  app->timer_id = 0;
  read_serial(app);
  return G_SOURCE_REMOVE;
}

static void
on_serial(GObject *source, GAsyncResult *res, gpointer data)
{
  App *app = data;
  GError *error = NULL;
  gchar *serial = NULL;
  const gboolean ok = velmor__call_read_serno_finish(VELMOR_VELMOR(source), &serial, res, &error);

  /* A reply, or the failure, of a call on a connection that was closed and
   * dropped since: nothing left to do with it. */
  if (VELMOR_VELMOR(source) != app->proxy)
  {
    g_clear_error(&error);
    g_free(serial);
    return;
  }

  if (ok && g_strcmp0(serial, app->serial) != 0)
  {
    g_print("serial number: %s\n", serial);
    g_free(app->serial);
    app->serial = g_steal_pointer(&serial);
  }
  else if (!ok)
  {
    /* The service may be away (ServiceUnknown) while the bus is there; the
     * bus may be gone, in which case "closed" follows. */
    gchar *name = g_dbus_error_get_remote_error(error);
    g_dbus_error_strip_remote_error(error);
    g_printerr("ReadSerno: %s%s%s%s\n", error->message, name != NULL ? " [" : "",
               name != NULL ? name : "", name != NULL ? "]" : "");
    g_free(name);
    g_clear_error(&error);
  }
  g_free(serial);

  if (!g_dbus_connection_is_closed(app->connection))
    app->timer_id = g_timeout_add(app->interval_ms, on_read_timer, app);
}

static void
read_serial(App *app)
{
  velmor__call_read_serno(app->proxy, NULL, on_serial, app);
}

static void
disconnect(App *app)
{
  if (app->timer_id != 0)
    g_source_remove(app->timer_id);
  app->timer_id = 0;
  if (app->connection != NULL)
    g_signal_handlers_disconnect_by_data(app->connection, app);
  g_clear_object(&app->proxy);
  g_clear_object(&app->connection);
  g_clear_pointer(&app->serial, g_free);
}

/* Emitted once, in the main context of the thread that made the
 * connection, when the bus closes it or goes away. */
static void
on_closed(GDBusConnection *connection, gboolean remote_peer_vanished, GError *error, gpointer data)
{
  App *app = data;
  (void)connection;
  g_print("connection closed%s\n", remote_peer_vanished ? ": the bus went away" : "");
  if (error != NULL)
    g_printerr("closed: %s\n", error->message);
  disconnect(app);
  app->timer_id = g_timeout_add(app->interval_ms, on_retry, app);
}

static void
try_connect(App *app)
{
  GError *error = NULL;
  app->connection
      = g_dbus_connection_new_for_address_sync(app->address,
                                               G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                                                   | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION,
                                               NULL, NULL, &error);
  if (app->connection != NULL)
  {
    g_signal_connect(app->connection, "closed", G_CALLBACK(on_closed), app);
    /* The service need not be there yet: a proxy for a name without an
     * owner is fine, its calls fail until the service comes. */
    app->proxy = velmor__proxy_new_sync(app->connection, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES,
                                        VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, NULL, &error);
    if (app->proxy == NULL)
      disconnect(app);
  }
  if (app->connection != NULL)
  {
    app->failed_attempts = 0;
    g_print("connected\n");
    read_serial(app);
    return;
  }

  g_printerr("cannot connect: %s\n", error->message);
  g_clear_error(&error);
  if (++app->failed_attempts >= app->retries)
  {
    g_print("giving up after %u attempts\n", app->failed_attempts);
    app->status = 1;
    g_main_loop_quit(app->loop);
    return;
  }
  app->timer_id = g_timeout_add(app->interval_ms, on_retry, app);
}

static gboolean
on_stop(gpointer data)
{
  App *app = data;
  g_main_loop_quit(app->loop);
  return G_SOURCE_CONTINUE;
}

int
main(int argc, char **argv)
{
  gchar *address = NULL;
  gint interval_ms = 1000;
  gint retries = 10;
  const GOptionEntry entries[] = {
    { "address", 0, 0, G_OPTION_ARG_STRING, &address, "The bus (default: the system bus)", "ADDR" },
    { "interval", 0, 0, G_OPTION_ARG_INT, &interval_ms, "Milliseconds between reads", "MS" },
    { "retries", 0, 0, G_OPTION_ARG_INT, &retries, "Connection attempts before giving up", "N" },
    { NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL },
  };
  GOptionContext *options = g_option_context_new("- read the serial number across bus restarts");
  g_option_context_add_main_entries(options, entries, NULL);
  GError *error = NULL;
  const gboolean parsed = g_option_context_parse(options, &argc, &argv, &error);
  g_option_context_free(options);
  if (!parsed || argc > 1 || interval_ms < 1 || retries < 1)
  {
    g_printerr("velmor-example-reconnect: %s\n", parsed ? "bad arguments" : error->message);
    g_clear_error(&error);
    g_free(address);
    return 2;
  }
  if (address == NULL)
  {
    address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
    if (address == NULL)
    {
      g_printerr("velmor-example-reconnect: %s\n", error->message);
      g_clear_error(&error);
      return 2;
    }
  }

  App app = { .loop = g_main_loop_new(NULL, FALSE),
              .address = address,
              .interval_ms = (guint)interval_ms,
              .retries = (guint)retries };
  const guint int_id = g_unix_signal_add(SIGINT, on_stop, &app);
  const guint term_id = g_unix_signal_add(SIGTERM, on_stop, &app);
  try_connect(&app);
  if (app.status == 0)
    g_main_loop_run(app.loop);

  /* Closing fails what is still in flight; its callbacks no longer run. */
  if (app.connection != NULL)
  {
    g_signal_handlers_disconnect_by_data(app.connection, &app);
    g_dbus_connection_close_sync(app.connection, NULL, NULL);
  }
  disconnect(&app);
  g_source_remove(int_id);
  g_source_remove(term_id);
  g_main_loop_unref(app.loop);
  g_free(address);
  return app.status;
}
