// SPDX-License-Identifier: LGPL-2.1-or-later
// A minimal Velmor service as a program of its own, so that tests can kill
// it with SIGKILL while calls are in flight. Built only on the public API.
//
//   velmor_stub_service --address=ADDRESS [--hold=METHOD] [--serno=TEXT]
//
// Serves Reboot (0), ReadSerno (TEXT) and GetUser (canned) on
// VELMOR_OBJECT_PATH and owns VELMOR_SERVICE_NAME on the bus at ADDRESS.
// Calls of METHOD are taken and never completed; each one held prints
// "held N". Prints "ready UNIQUE-NAME" once it owns the name. Exits when its
// bus connection closes or on SIGTERM.
#include <velmor_generated.h>

#include <glib-unix.h>

#include <cstdio>
#include <vector>

namespace
{

struct Stub
{
  const char *hold = nullptr;
  const char *serno = "VM-STUB";
  std::vector<GDBusMethodInvocation *> held;
};

// Takes the call if its method is the one to hold.
bool
maybe_hold(Stub *stub, GDBusMethodInvocation *invocation)
{
  if (g_strcmp0(stub->hold, g_dbus_method_invocation_get_method_name(invocation)) != 0)
    return false;
  // Taking the call hands its reference over; dropped unanswered at exit.
  stub->held.push_back(invocation);
  printf("held %zu\n", stub->held.size());
  fflush(stdout);
  return true;
}

gboolean
on_reboot(Velmor *object, GDBusMethodInvocation *invocation, Stub *stub)
{
  if (!maybe_hold(stub, invocation))
    velmor__complete_reboot(object, invocation, 0);
  return TRUE;
}

gboolean
on_read_serno(Velmor *object, GDBusMethodInvocation *invocation, Stub *stub)
{
  if (!maybe_hold(stub, invocation))
    velmor__complete_read_serno(object, invocation, stub->serno);
  return TRUE;
}

gboolean
on_get_user(Velmor *object, GDBusMethodInvocation *invocation, const gchar *, Stub *stub)
{
  static const gchar *const groups[] = { "video", "audio", nullptr };
  if (!maybe_hold(stub, invocation))
    velmor__complete_get_user(object, invocation, TRUE, "users", groups, "Stub", 1001);
  return TRUE;
}

} // namespace

int
main(int argc, char **argv)
{
  Stub stub;
  gchar *address = nullptr;
  gchar *hold = nullptr;
  gchar *serno = nullptr;
  const GOptionEntry entries[] = {
    { "address", 0, 0, G_OPTION_ARG_STRING, &address, "bus address", "ADDRESS" },
    { "hold", 0, 0, G_OPTION_ARG_STRING, &hold, "method whose calls are never completed",
      "METHOD" },
    { "serno", 0, 0, G_OPTION_ARG_STRING, &serno, "the ReadSerno answer", "TEXT" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr },
  };
  g_autoptr(GOptionContext) options = g_option_context_new(nullptr);
  g_option_context_add_main_entries(options, entries, nullptr);
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(options, &argc, &argv, &error) || address == nullptr)
  {
    fprintf(stderr, "stub service: %s\n", error != nullptr ? error->message : "no --address");
    return 2;
  }
  stub.hold = hold;
  if (serno != nullptr)
    stub.serno = serno;

  g_autoptr(GDBusConnection) connection = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                           | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr)
  {
    fprintf(stderr, "stub service: %s\n", error->message);
    return 1;
  }

  g_autoptr(GMainLoop) loop = g_main_loop_new(nullptr, FALSE);
  g_signal_connect_swapped(connection, "closed", G_CALLBACK(g_main_loop_quit), loop);
  g_unix_signal_add(SIGTERM, G_SOURCE_FUNC(g_main_loop_quit), loop);

  g_autoptr(Velmor) skeleton = velmor__skeleton_new();
  g_signal_connect(skeleton, "handle-reboot", G_CALLBACK(on_reboot), &stub);
  g_signal_connect(skeleton, "handle-read-serno", G_CALLBACK(on_read_serno), &stub);
  g_signal_connect(skeleton, "handle-get-user", G_CALLBACK(on_get_user), &stub);
  if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton), connection,
                                        VELMOR_OBJECT_PATH, &error))
  {
    fprintf(stderr, "stub service: %s\n", error->message);
    return 1;
  }

  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", VELMOR_SERVICE_NAME, 4u /* do not queue */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  guint32 result = 0;
  if (reply != nullptr)
    g_variant_get(reply, "(u)", &result);
  if (result != 1 /* primary owner */)
  {
    fprintf(stderr, "stub service: cannot own %s: %s\n", VELMOR_SERVICE_NAME,
            error != nullptr ? error->message : "owned by someone else");
    return 1;
  }
  printf("ready %s\n", g_dbus_connection_get_unique_name(connection));
  fflush(stdout);

  g_main_loop_run(loop);

  g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton));
  for (GDBusMethodInvocation *invocation : stub.held)
    g_object_unref(invocation);
  g_free(address);
  g_free(hold);
  g_free(serno);
  return 0;
}
