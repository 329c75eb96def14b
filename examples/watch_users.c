/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* velmor-example-watch-users: lists the device's users, waits until the
 * service announces a change of its user database ("UserDatabaseUpdated"),
 * lists them again and exits.
 *
 *   velmor-example-watch-users
 *
 * Everything runs from the main loop: the proxy is built asynchronously, and
 * GetUserList is sent with velmor__call_get_user_list() and its reply read
 * with velmor__call_get_user_list_finish(). The proxy relays the D-Bus signal
 * as the GObject signal "user-database-updated".
 *
 * It uses the system bus, found through DBUS_SYSTEM_BUS_ADDRESS when that is
 * set (the tests point it at a private bus). Exit status: 0 after a change
 * was seen, 1 when the proxy or a call failed, 0 also on SIGINT or SIGTERM.
 *
 * Built outside this tree against an installed libvelmor:
 *
 *   cc -std=c99 -Wall -Wextra watch_users.c $(pkg-config --cflags --libs libvelmor) \
 *      -o velmor-example-watch-users
 */
#include <velmor_generated.h>

#include <glib-unix.h>

typedef struct
{
  GMainLoop *loop;
  Velmor *proxy;
  gboolean changed; /* a change was announced: the next list is the last */
  int status;
} App;

static void
fail(App *app, const char *what, GError *error)
{
  gchar *name = g_dbus_error_get_remote_error(error);
  g_dbus_error_strip_remote_error(error);
  g_printerr("%s: %s%s%s%s\n", what, error->message, name != NULL ? " [" : "",
             name != NULL ? name : "", name != NULL ? "]" : "");
  g_free(name);
  g_error_free(error);
  app->status = 1;
  g_main_loop_quit(app->loop);
}

/* shown in the reference: async-call */
static void
on_user_list(GObject *source, GAsyncResult *res, gpointer data)
{
  App *app = data;
  GError *error = NULL;
  gchar **users = NULL;
  if (!velmor__call_get_user_list_finish(VELMOR_VELMOR(source), &users, res, &error))
  {
    fail(app, "GetUserList", error);
    return;
  }
  gchar *joined = g_strjoinv(", ", users);
  g_print("users: %s\n", joined);
  g_free(joined);
  g_strfreev(users);

  if (app->changed)
    g_main_loop_quit(app->loop);
  else
    /* The proxy subscribed to the signal when it was built, and this call's
     * reply came after the bus had the subscription: no change announced
     * from now on can be missed. */
    g_print("waiting for a change of the user database\n");
}

static void
on_user_database_updated(Velmor *proxy, gpointer data)
{
  App *app = data;
  if (app->changed)
    return; /* a burst of changes: the list that is on its way shows them */
  app->changed = TRUE;
  g_print("user database updated\n");
  velmor__call_get_user_list(proxy, NULL, on_user_list, app);
}
/* end of what the reference shows */

/* shown in the reference: proxy */
static void
on_proxy_ready(GObject *source, GAsyncResult *res, gpointer data)
{
  App *app = data;
  GError *error = NULL;
  (void)source;
  app->proxy = velmor__proxy_new_for_bus_finish(res, &error);
  if (app->proxy == NULL)
  {
    fail(app, "cannot make a proxy", error);
    return;
  }
  g_signal_connect(app->proxy, "user-database-updated", G_CALLBACK(on_user_database_updated), app);
  velmor__call_get_user_list(app->proxy, NULL, on_user_list, app);
}
/* end of what the reference shows */

static gboolean
on_stop(gpointer data)
{
  App *app = data;
  g_main_loop_quit(app->loop);
  return G_SOURCE_CONTINUE;
}

int
main(void)
{
  App app = { .loop = g_main_loop_new(NULL, FALSE) };
  const guint int_id = g_unix_signal_add(SIGINT, on_stop, &app);
  const guint term_id = g_unix_signal_add(SIGTERM, on_stop, &app);

  /* shown in the reference: proxy */
  /* No properties on this interface: skip the GetAll round trip. */
  velmor__proxy_new_for_bus(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES,
                            VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, NULL, on_proxy_ready, &app);
  /* end of what the reference shows */
  g_main_loop_run(app.loop);

  g_source_remove(int_id);
  g_source_remove(term_id);
  g_clear_object(&app.proxy);
  g_main_loop_unref(app.loop);
  return app.status;
}
