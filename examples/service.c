/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* velmor-example-service: a small Velmor service on libvelmor's skeleton.
 *
 *   velmor-example-service
 *
 * It serves three methods and leaves every other one to the skeleton, which
 * answers org.freedesktop.DBus.Error.UnknownMethod:
 *
 * - ReadSerno answers later, from a timeout, as a handler that has to wait
 *   for the hardware would: the handler returns TRUE to keep the invocation
 *   and completes it when the value is there;
 * - AddGroup adds a group to a list in memory, announces the change with
 *   UserDatabaseUpdated and answers; a bad or taken name gets an error reply
 *   named under the service name (VELMOR_SERVICE_NAME ".Error.InvalidArgs",
 *   ".Error.Exists"), the names that velmor-service uses;
 * - CheckGroup tells whether a group is in the list.
 *
 * It owns VELMOR_SERVICE_NAME on the system bus (found through
 * DBUS_SYSTEM_BUS_ADDRESS when that is set) and exports the object as soon
 * as it is connected, before it asks for the name, so that no caller can
 * see the name without the object. It does not queue for the name: a name
 * that is taken ends it. Exit status: 0 on SIGINT or SIGTERM; 1 when it has
 * no bus, cannot own the name or loses it.
 *
 * Built outside this tree against an installed libvelmor:
 *
 *   cc -std=c99 -Wall -Wextra service.c $(pkg-config --cflags --libs libvelmor) \
 *      -o velmor-example-service
 */
#include <velmor_generated.h>

#include <glib-unix.h>

#include <string.h>

#define SERIAL_NUMBER "EXAMPLE-0001"
#define ERROR_INVALID_ARGS VELMOR_SERVICE_NAME ".Error.InvalidArgs"
#define ERROR_EXISTS VELMOR_SERVICE_NAME ".Error.Exists"

typedef struct
{
  GMainLoop *loop;
  Velmor *skeleton;
  GPtrArray *groups; /* of gchar *, owned */
  int status;
} App;

/* --- ReadSerno: completed later ----------------------------------------- */

/* shown in the reference: later-completion */
typedef struct
{
  Velmor *skeleton;
  GDBusMethodInvocation *invocation; /* consumed by the completion */
} PendingRead;

static gboolean
complete_read_serno(gpointer data)
{
  PendingRead *pending = data;
  velmor__complete_read_serno(pending->skeleton, pending->invocation, SERIAL_NUMBER);
  g_object_unref(pending->skeleton);
  g_free(pending);
  return G_SOURCE_REMOVE;
}

static gboolean
on_read_serno(Velmor *skeleton, GDBusMethodInvocation *invocation, gpointer data)
{
  PendingRead *pending = g_new(PendingRead, 1);
  (void)data;
  pending->skeleton = g_object_ref(skeleton);
  pending->invocation = invocation;
  /* The caller waits for the reply, not for this handler. */
  g_timeout_add(100, complete_read_serno, pending);
  return TRUE;
}
/* end of what the reference shows */

/* --- AddGroup and CheckGroup: error replies and the signal ---------------- */

static gboolean
has_group(const App *app, const char *name)
{
  for (guint i = 0; i < app->groups->len; i++)
    if (g_strcmp0(g_ptr_array_index(app->groups, i), name) == 0)
      return TRUE;
  return FALSE;
}

/* Lower-case letters, digits, '_' and '-', not starting with a digit or
 * '-', at most 32 bytes: the names velmor-service accepts. */
static gboolean
valid_group_name(const char *name)
{
  if (name[0] == '\0' || strlen(name) > 32 || !(g_ascii_islower(name[0]) || name[0] == '_'))
    return FALSE;
  for (const char *p = name; *p != '\0'; p++)
    if (!(g_ascii_islower(*p) || g_ascii_isdigit(*p) || *p == '_' || *p == '-'))
      return FALSE;
  return TRUE;
}

/* shown in the reference: error-reply */
static gboolean
on_add_group(Velmor *skeleton, GDBusMethodInvocation *invocation, const gchar *groupname,
             gpointer data)
{
  App *app = data;
  if (!valid_group_name(groupname))
  {
    /* Consumes the invocation, like a completion. */
    g_dbus_method_invocation_return_dbus_error(invocation, ERROR_INVALID_ARGS,
                                               "invalid group name");
    return TRUE;
  }
  if (has_group(app, groupname))
  {
    gchar *message = g_strdup_printf("group %s already exists", groupname);
    g_dbus_method_invocation_return_dbus_error(invocation, ERROR_EXISTS, message);
    g_free(message);
    return TRUE;
  }
  g_ptr_array_add(app->groups, g_strdup(groupname));
  g_print("group %s added\n", groupname);
  /* Before the reply, so that a caller that waits for the reply has the
   * signal too. Only a change is announced, never a refusal. */
  velmor__emit_user_database_updated(skeleton);
  velmor__complete_add_group(skeleton, invocation);
  return TRUE;
}
/* end of what the reference shows */

static gboolean
on_check_group(Velmor *skeleton, GDBusMethodInvocation *invocation, const gchar *groupname,
               gpointer data)
{
  velmor__complete_check_group(skeleton, invocation, has_group(data, groupname));
  return TRUE;
}

/* --- The bus and the name ------------------------------------------------- */

/* shown in the reference: export */
static void
on_bus_acquired(GDBusConnection *connection, const gchar *name, gpointer data)
{
  App *app = data;
  GError *error = NULL;
  (void)name;
  if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(app->skeleton), connection,
                                        VELMOR_OBJECT_PATH, &error))
  {
    g_printerr("velmor-example-service: cannot export %s: %s\n", VELMOR_OBJECT_PATH,
               error->message);
    g_error_free(error);
    app->status = 1;
    g_main_loop_quit(app->loop);
  }
}
/* end of what the reference shows */

static void
on_name_acquired(GDBusConnection *connection, const gchar *name, gpointer data)
{
  (void)connection;
  (void)data;
  g_print("velmor-example-service: serving %s\n", name);
}

/* Called instead of on_name_acquired when the name is taken or there is no
 * bus (connection NULL), and later if the name or the bus goes away. */
static void
on_name_lost(GDBusConnection *connection, const gchar *name, gpointer data)
{
  App *app = data;
  if (connection == NULL)
    g_printerr("velmor-example-service: no connection to the bus\n");
  else
    g_printerr("velmor-example-service: the name %s is taken or was lost\n", name);
  app->status = 1;
  g_main_loop_quit(app->loop);
}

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
  App app = { .loop = g_main_loop_new(NULL, FALSE),
              .skeleton = velmor__skeleton_new(),
              .groups = g_ptr_array_new_with_free_func(g_free) };
  /* shown in the reference: export */
  g_signal_connect(app.skeleton, "handle-read-serno", G_CALLBACK(on_read_serno), &app);
  g_signal_connect(app.skeleton, "handle-add-group", G_CALLBACK(on_add_group), &app);
  g_signal_connect(app.skeleton, "handle-check-group", G_CALLBACK(on_check_group), &app);
  /* end of what the reference shows */

  const guint int_id = g_unix_signal_add(SIGINT, on_stop, &app);
  const guint term_id = g_unix_signal_add(SIGTERM, on_stop, &app);
  const guint owner_id
      = g_bus_own_name(G_BUS_TYPE_SYSTEM, VELMOR_SERVICE_NAME, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                       on_bus_acquired, on_name_acquired, on_name_lost, &app, NULL);
  g_main_loop_run(app.loop);

  g_bus_unown_name(owner_id);
  if (g_dbus_interface_skeleton_get_connection(G_DBUS_INTERFACE_SKELETON(app.skeleton)) != NULL)
    g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(app.skeleton));
  g_source_remove(int_id);
  g_source_remove(term_id);
  g_object_unref(app.skeleton);
  g_ptr_array_unref(app.groups);
  g_main_loop_unref(app.loop);
  return app.status;
}
