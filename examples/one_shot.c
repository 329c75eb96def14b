/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* velmor-example-one-shot: the device's serial number, its network link and
 * optionally one log file, read with libvelmor's one-shot functions, with
 * every failure reported by its D-Bus error name.
 *
 *   velmor-example-one-shot [LOG_FILE]
 *
 * The one-shot functions use the system bus. Like every GIO program this one
 * finds it through DBUS_SYSTEM_BUS_ADDRESS when that is set, which is how the
 * tests point it at a private bus:
 *
 *   DBUS_SYSTEM_BUS_ADDRESS=unix:path=/tmp/test-bus velmor-example-one-shot messages.log
 *
 * Exit status: 0 when everything was read, 1 when something failed.
 *
 * Built outside this tree against an installed libvelmor:
 *
 *   cc -std=c99 -Wall -Wextra one_shot.c $(pkg-config --cflags --libs libvelmor) \
 *      -o velmor-example-one-shot
 */
#include <velmor_client.h>

/* shown in the reference: one-shot */
/* Prints why `what` failed and clears *error, so that it can be passed to the
 * next call: a GError must be empty before it is set again.
 *
 * An error reply of the service or of the bus carries a D-Bus error name
 * (VELMOR_SERVICE_NAME ".Error.NotFound", "org.freedesktop.DBus.Error.
 * ServiceUnknown", ...): that name is what a program should test, the
 * message is for people. GIO keeps the name at the front of the message as
 * well ("GDBus.Error:NAME: text"), so it is read first and then stripped. */
static void
report(const char *what, GError **error)
{
  gchar *name = g_dbus_error_get_remote_error(*error);
  g_dbus_error_strip_remote_error(*error);

  if (name != NULL)
    g_printerr("%s: %s [%s]\n", what, (*error)->message, name);
  else if ((*error)->domain == VELMOR_LIB_ERROR)
    g_printerr("%s: %s [libvelmor]\n", what, (*error)->message); /* no bus, no proxy */
  else
    g_printerr("%s: %s\n", what, (*error)->message);

  if (g_strcmp0(name, "org.freedesktop.DBus.Error.ServiceUnknown") == 0)
    g_printerr("  (nobody serves %s on this bus: is the service running?)\n", VELMOR_SERVICE_NAME);

  g_free(name);
  g_clear_error(error);
}
/* end of what the reference shows */

int
main(int argc, char **argv)
{
  if (argc > 2 || (argc == 2 && argv[1][0] == '-'))
  {
    g_printerr("Usage: %s [LOG_FILE]\n", argv[0]);
    return 2;
  }
  const char *log_file = argc == 2 ? argv[1] : NULL;
  GError *error = NULL;
  int status = 0;

  /* shown in the reference: one-shot */
  gchar *serial = NULL;
  if (velmor_read_serno(&serial, &error))
    g_print("serial number: %s\n", serial);
  else
  {
    report("ReadSerno", &error);
    status = 1;
  }
  g_free(serial);
  /* end of what the reference shows */

  gint speed = 0, duplex = 0, auto_neg = 0;
  if (velmor_get_network_speed_duplex(&speed, &duplex, &auto_neg, &error))
    g_print("network: speed %d, duplex %d, auto-negotiation %d\n", speed, duplex, auto_neg);
  else
  {
    report("GetNetworkSpeedDuplex", &error);
    status = 1;
  }

  if (log_file != NULL)
  {
    gchar *content = NULL;
    if (velmor_read_log_file(log_file, &content, &error))
      g_print("%s:\n%s", log_file, content);
    else
    {
      report("ReadLogFile", &error);
      status = 1;
    }
    g_free(content);
  }
  return status;
}
