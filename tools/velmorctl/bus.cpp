// SPDX-License-Identifier: LGPL-2.1-or-later
// velmorctl's bus: its own connection and proxy for the calls that have no
// one-shot function and for monitor, and the reason why a one-shot call got
// no proxy. velmorctl reaches the bus the same way the library does, so that
// both report the same reasons; kept apart so that this way, and the errors
// it gives, are in one place.
#include "velmorctl.hpp"

namespace velmorctl
{

GDBusConnection *
open_bus(GError **error)
{
  g_autofree gchar *address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, error);
  if (address == nullptr)
  {
    g_prefix_error(error, "Failed to find the system bus: ");
    return nullptr;
  }
  GDBusConnection *connection = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                           | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  if (connection == nullptr)
    g_prefix_error(error, "Failed to connect to bus at %s: ", address);
  return connection;
}

Velmor *
proxy_on(GDBusConnection *connection, GDBusProxyFlags flags, GError **error)
{
  Velmor *proxy = velmor__proxy_new_sync(connection, flags, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH,
                                         nullptr, error);
  if (proxy == nullptr)
    g_dbus_error_strip_remote_error(*error);
  else
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(proxy), kCallTimeout);
  return proxy;
}

// No proxy: an error of TOOL_ERROR that says whether the bus was reached,
// with the message of the one-shot layer's failure and GIO's reason.
void
set_no_proxy(GError **error, bool bus_reached, const char *reason)
{
  g_set_error(error, TOOL_ERROR, bus_reached ? kToolNoService : kToolNoBus,
              "Failed to get velmor proxy: %s", reason);
}

namespace
{

// The library reports only that it got no proxy. Takes its steps again on a
// connection of our own to learn the reason from GIO and the bus;
// bus_reached tells whether there was a bus.
std::string
no_proxy_reason(bool &bus_reached)
{
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) connection = open_bus(&error);
  bus_reached = connection != nullptr;
  if (connection == nullptr)
    return error->message;
  // A failed activation fails the proxy only on dbus-daemon ("Error calling
  // StartServiceByName for NAME: ..."). dbus-broker answers it with
  // ServiceUnknown, which GIO takes for a name that may still appear: the
  // proxy is made, and the call itself reports the bus's answer.
  g_autoptr(Velmor) proxy = proxy_on(connection, G_DBUS_PROXY_FLAGS_NONE, &error);
  if (proxy == nullptr)
    return error->message;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", VELMOR_SERVICE_NAME), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeout, nullptr, &error);
  if (reply == nullptr)
  {
    g_dbus_error_strip_remote_error(error);
    return std::string("the bus does not answer: ") + error->message;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  if (!owned)
    return "the name " VELMOR_SERVICE_NAME " has no owner";
  return "no reason found: the bus and the service answer now";
}

} // namespace

Velmor *
make_proxy(GError **error)
{
  g_autoptr(GError) local = nullptr;
  g_autoptr(GDBusConnection) connection = open_bus(&local);
  Velmor *proxy = connection == nullptr
                      ? nullptr
                      : proxy_on(connection,
                                 GDBusProxyFlags(G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES
                                                 | G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS),
                                 &local);
  if (proxy == nullptr)
    set_no_proxy(error, connection != nullptr, local->message);
  return proxy;
}

Failure
why_no_proxy()
{
  bool bus_reached = false;
  const std::string reason = no_proxy_reason(bus_reached);
  g_autoptr(GError) none = nullptr;
  set_no_proxy(&none, bus_reached, reason.c_str());
  return failure_of(none);
}

} // namespace velmorctl
