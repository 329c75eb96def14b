// SPDX-License-Identifier: LGPL-2.1-or-later
// The interface description as a peer sees it: an object exported with
// velmor__interface_info() is introspected over the private bus and the XML
// is parsed back and compared with the expected table.
#include "expected_interface.hpp"

#include <harness.hpp>

using namespace velmor_test;

namespace
{

// The object needs a vtable to be exported; introspection never calls it.
void
refuse_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *,
            GVariant *, GDBusMethodInvocation *invocation, gpointer)
{
  g_dbus_method_invocation_return_dbus_error(invocation, "org.velmor.Test.Error.Unused",
                                             "not served by this test");
}

const GDBusInterfaceVTable kVTable = { refuse_call, nullptr, nullptr, {} };

} // namespace

TEST(Introspection, ExportedInterfaceMatchesTheTable)
{
  GError *error = nullptr;
  GDBusConnection *service = new_connection(&error);
  ASSERT_NE(service, nullptr) << error->message;
  GDBusConnection *client = new_connection(&error);
  ASSERT_NE(client, nullptr) << error->message;

  const guint id = g_dbus_connection_register_object(
      service, VELMOR_OBJECT_PATH, velmor__interface_info(), &kVTable, nullptr, nullptr, &error);
  ASSERT_NE(id, 0u) << error->message;

  GVariant *reply = nullptr;
  g_dbus_connection_call(
      client, g_dbus_connection_get_unique_name(service), VELMOR_OBJECT_PATH,
      "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject *source, GAsyncResult *res, gpointer out)
      {
        GError *call_error = nullptr;
        *static_cast<GVariant **>(out)
            = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &call_error);
        if (call_error != nullptr)
        {
          ADD_FAILURE() << call_error->message;
          g_error_free(call_error);
        }
      },
      &reply);
  ASSERT_TRUE(spin_until([&] { return reply != nullptr; }));

  const char *xml = nullptr;
  g_variant_get(reply, "(&s)", &xml);
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(xml, &error);
  ASSERT_NE(node, nullptr) << error->message;

  {
    SCOPED_TRACE(xml);
    expect_interface_matches_table(g_dbus_node_info_lookup_interface(node, VELMOR_SERVICE_NAME),
                                   EmptyLists::MayBeEmptyArrays);
  }

  g_dbus_node_info_unref(node);
  g_variant_unref(reply);
  g_dbus_connection_unregister_object(service, id);
  g_object_unref(client);
  g_object_unref(service);
}
