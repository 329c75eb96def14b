/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The README's service block as a program: the block (extracted by
 * readme_blocks.sh) defines serve(), which this main() calls on the system
 * bus (a private one in the test) and then serves until SIGTERM. */
#include "readme_service.inc"

#include <glib-unix.h>

static gboolean
on_stop(gpointer loop)
{
  g_main_loop_quit(loop);
  return G_SOURCE_CONTINUE;
}

int
main(void)
{
  GError *error = NULL;
  GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
  Velmor *skeleton = connection != NULL ? serve(connection, &error) : NULL;
  if (skeleton == NULL)
  {
    g_printerr("readme-service: %s\n", error->message);
    g_error_free(error);
    g_clear_object(&connection);
    return 1;
  }
  GMainLoop *loop = g_main_loop_new(NULL, FALSE);
  const guint term_id = g_unix_signal_add(SIGTERM, on_stop, loop);
  g_main_loop_run(loop);

  g_source_remove(term_id);
  g_main_loop_unref(loop);
  g_object_unref(skeleton);
  g_object_unref(connection);
  return 0;
}
