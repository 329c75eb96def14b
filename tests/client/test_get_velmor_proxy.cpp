// SPDX-License-Identifier: LGPL-2.1-or-later
// get_velmor_proxy, the one-shot layer's internal helper: its precondition,
// and that every acquisition is a new proxy owned by the caller alone, on the
// layer's own connection.
#include <harness.hpp>
#include <test_service.hpp>
#include <velmor_client_private.h>

#include <gtest/gtest.h>

using namespace velmor_test;

namespace
{

const char *
message_of(const GError *error)
{
  return error != nullptr ? error->message : "(no error)";
}

TEST(GetVelmorProxy, NullProxyLocationIsReportedAndTheErrorLeftAlone)
{
  // The report is a CRITICAL, fatal only under g_test_init() or
  // G_DEBUG=fatal-criticals; this program must run without either.
  const GLogLevelFlags always_fatal = g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK));
  g_log_set_always_fatal(always_fatal);
  ASSERT_EQ(always_fatal & G_LOG_LEVEL_CRITICAL, 0) << "criticals are fatal in this process";

  LogCapture log;
  GError *error = nullptr;
  EXPECT_FALSE(get_velmor_proxy(nullptr, &error));
  EXPECT_EQ(error, nullptr);

  GError *preset = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "set before");
  error = preset;
  EXPECT_FALSE(get_velmor_proxy(nullptr, &error));
  EXPECT_EQ(error, preset);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED));
  EXPECT_STREQ(error->message, "set before");
  g_error_free(preset);

  EXPECT_FALSE(get_velmor_proxy(nullptr, nullptr));

  // GLib's precondition report names the function and the failed expression.
  std::vector<LogRecord> lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const LogRecord &line : lines)
  {
    EXPECT_EQ(line.level, G_LOG_LEVEL_CRITICAL);
    EXPECT_EQ(line.domain, "");
    EXPECT_TRUE(g_pattern_match_simple("*get_velmor_proxy*'proxy'*", line.message.c_str()))
        << line.message;
  }
}

TEST(GetVelmorProxy, EachAcquisitionIsANewProxyOfTheCaller)
{
  TestService service;
  g_autoptr(GError) error = nullptr;
  ASSERT_TRUE(service.start(&error)) << message_of(error);
  g_autoptr(GDBusConnection) system_bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  ASSERT_NE(system_bus, nullptr) << message_of(error);
  LogCapture log;

  Velmor *first = nullptr;
  Velmor *second = nullptr;
  ASSERT_TRUE(get_velmor_proxy(&first, &error)) << message_of(error);
  ASSERT_TRUE(get_velmor_proxy(&second, &error)) << message_of(error);
  EXPECT_EQ(error, nullptr);
  EXPECT_NE(first, second);

  for (Velmor *proxy : { first, second })
  {
    ASSERT_TRUE(VELMOR_IS_PROXY(proxy));
    GDBusProxy *p = G_DBUS_PROXY(proxy);
    // The layer's own connection to the system bus, the same for both, and
    // never GIO's shared one, which is the host's.
    EXPECT_EQ(g_dbus_proxy_get_connection(p), g_dbus_proxy_get_connection(G_DBUS_PROXY(first)));
    EXPECT_NE(g_dbus_proxy_get_connection(p), system_bus);
    EXPECT_FALSE(g_dbus_connection_get_exit_on_close(g_dbus_proxy_get_connection(p)));
    EXPECT_EQ(g_dbus_proxy_get_flags(p), G_DBUS_PROXY_FLAGS_NONE);
    EXPECT_STREQ(g_dbus_proxy_get_name(p), VELMOR_SERVICE_NAME);
    EXPECT_STREQ(g_dbus_proxy_get_object_path(p), VELMOR_OBJECT_PATH);
    g_autofree gchar *owner = g_dbus_proxy_get_name_owner(p);
    EXPECT_STREQ(owner, service.unique_name());

    // Usable: a call through it reaches the service.
    g_autofree gchar *serno = nullptr;
    EXPECT_TRUE(velmor__call_read_serno_sync(proxy, &serno, nullptr, &error)) << message_of(error);
    EXPECT_STREQ(serno, "VM-000123");
  }

  // The caller holds the only references: dropping them finalizes both.
  g_object_add_weak_pointer(G_OBJECT(first), (gpointer *)&first);
  g_object_add_weak_pointer(G_OBJECT(second), (gpointer *)&second);
  g_object_unref(first);
  g_object_unref(second);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_TRUE(log.lines().empty());
  service.stop();
}

} // namespace
