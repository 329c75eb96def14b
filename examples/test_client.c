/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* velmor-example-test-client: an application's own GTest tests of its
 * libvelmor calls, run against the stand-in service on a private bus:
 *
 *   velmor-test-bus ./velmor-example-test-client
 *
 * velmor-test-bus starts a private bus with velmor-service on it and sets
 * DBUS_SYSTEM_BUS_ADDRESS for the tests, so the one-shot functions and
 * velmor__proxy_new_for_bus_sync() (G_BUS_TYPE_SYSTEM) reach the stand-in
 * and nothing of the machine's own buses.
 *
 * g_test_init() makes every warning fatal. The one-shot functions log the
 * warning "Failed to get velmor proxy" when no proxy can be built (no bus):
 * a test that checks VELMOR_LIB_ERROR_NO_PROXY says so first with
 * g_test_expect_message(), or it ends with "Bail out!" (status 133). A test
 * run without a bus at all ends there too, which is why the others run
 * under velmor-test-bus.
 *
 * Built outside this tree against an installed libvelmor:
 *
 *   cc -std=c99 -Wall -Wextra test_client.c $(pkg-config --cflags --libs libvelmor) \
 *      -o velmor-example-test-client
 */
#include <velmor_client.h>

/* The sample state's serial number is in the stand-in's answer; any
 * non-empty one will do for a program that only shows it. */
static void
test_serial_number(void)
{
  g_autoptr(GError) error = NULL;
  g_autofree gchar *serial = NULL;
  g_assert_true(velmor_read_serno(&serial, &error));
  g_assert_no_error(error);
  g_assert_nonnull(serial);
  g_assert_cmpstr(serial, !=, "");
}

/* shown in the reference: refusal */
/* A refusal of the service is told by its D-Bus error name, not by its
 * message. */
static void
test_unknown_user_is_refused_by_name(void)
{
  g_autoptr(GError) error = NULL;
  g_autoptr(Velmor) proxy
      = velmor__proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_NONE,
                                       VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, NULL, &error);
  g_assert_no_error(error);
  gboolean has_password = FALSE;
  gchar *group = NULL, *comment = NULL, **groups = NULL;
  guint uid = 0;
  g_assert_false(velmor__call_get_user_sync(proxy, "nobody-here", &has_password, &group, &groups,
                                            &comment, &uid, NULL, &error));
  g_autofree gchar *name = g_dbus_error_get_remote_error(error);
  g_assert_cmpstr(name, ==, VELMOR_SERVICE_NAME ".Error.NoSuchUser");
  g_assert_null(group); /* out locations stay as they were */
}
/* end of what the reference shows */

/* shown in the reference: no-proxy */
/* Without a bus: FALSE, VELMOR_LIB_ERROR_NO_PROXY and the warning, which
 * the test expects so that it is not fatal. In a subprocess, whose bus
 * address may be changed before GIO connects anywhere. */
static void
test_no_bus_is_no_proxy(void)
{
  if (g_test_subprocess())
  {
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velmor-test-bus", TRUE);
    g_autoptr(GError) error = NULL;
    g_test_expect_message(NULL, G_LOG_LEVEL_WARNING, "Failed to get velmor proxy");
    g_assert_false(velmor_reboot(&error));
    g_test_assert_expected_messages();
    g_assert_error(error, VELMOR_LIB_ERROR, VELMOR_LIB_ERROR_NO_PROXY);
    return;
  }
  g_test_trap_subprocess(NULL, 0, G_TEST_SUBPROCESS_DEFAULT);
  g_test_trap_assert_passed();
}
/* end of what the reference shows */

int
main(int argc, char **argv)
{
  g_test_init(&argc, &argv, NULL);
  g_test_add_func("/client/serial-number", test_serial_number);
  g_test_add_func("/client/unknown-user-is-refused-by-name", test_unknown_user_is_refused_by_name);
  g_test_add_func("/client/no-bus-is-no-proxy", test_no_bus_is_no_proxy);
  return g_test_run();
}
