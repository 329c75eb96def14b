/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The service block of docs/service.md as a program: the block (extracted
 * by readme_blocks.sh) defines serve(), which this main() calls on the system
 * bus (a private one in the test) and then serves until SIGTERM (status 0)
 * or until the block's on_name_lost() quits the loop (status 1). */
#include "readme_service.inc"

#include <glib-unix.h>

typedef struct
{
  GMainLoop *loop;
  gboolean stopped;
} Stop;

static gboolean
on_stop(gpointer data)
{
  Stop *stop = data;
  stop->stopped = TRUE;
  g_main_loop_quit(stop->loop);
  return G_SOURCE_CONTINUE;
}

int
main(void)
{
  GError *error = NULL;
  GDBusConnection *connection = g_bus_get_sync(G_BUS_TYPE_SYSTEM, NULL, &error);
  Stop stop = { g_main_loop_new(NULL, FALSE), FALSE };
  guint owner_id = 0;
  Velmor *skeleton = connection != NULL ? serve(connection, stop.loop, &owner_id, &error) : NULL;
  if (skeleton == NULL)
  {
    g_printerr("readme-service: %s\n", error->message);
    g_error_free(error);
    g_clear_object(&connection);
    g_main_loop_unref(stop.loop);
    return 1;
  }
  const guint term_id = g_unix_signal_add(SIGTERM, on_stop, &stop);
  g_main_loop_run(stop.loop);

  g_source_remove(term_id);
  g_bus_unown_name(owner_id);
  g_main_loop_unref(stop.loop);
  g_object_unref(skeleton);
  g_object_unref(connection);
  return stop.stopped ? 0 : 1;
}
