// SPDX-License-Identifier: LGPL-2.1-or-later
// Proves the harness itself: private buses, environment, logs, death tests.
#include "harness.hpp"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

using namespace velmor_test;

namespace
{

// org.freedesktop.DBus.GetId: a per-daemon identifier.
std::string
bus_id(GDBusConnection *c)
{
  GError *error = nullptr;
  GVariant *r = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", nullptr,
      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  // An empty id stands for a failed call. Two of them would compare equal, but ADD_FAILURE has
  // already failed the test by then.
  if (r == nullptr)
  {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return {};
  }
  const char *id = nullptr;
  // The & in the format lends a pointer into r instead of a copy, so the text must be in out
  // before r is released.
  g_variant_get(r, "(&s)", &id);
  std::string out = id;
  g_variant_unref(r);
  return out;
}

// Opens a connection of its own to the given bus; the caller owns the reference. The message-bus
// flag makes GIO say Hello to the daemon, which gives the connection its unique name. A failure is
// recorded without ending the test, so callers still have to assert that the result is not null.
GDBusConnection *
connect_to(const char *address)
{
  GError *error = nullptr;
  GDBusConnection *c = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT
                           | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr)
  {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  return c;
}

} // namespace

TEST(Harness, SystemBusIsThePrivateBus)
{
  ASSERT_NE(bus_address(), nullptr);
  EXPECT_STREQ(g_getenv("DBUS_SYSTEM_BUS_ADDRESS"), bus_address());
  EXPECT_STREQ(g_getenv("DBUS_SESSION_BUS_ADDRESS"), bus_address());
  EXPECT_EQ(g_getenv("DBUS_STARTER_ADDRESS"), nullptr);
  EXPECT_EQ(strstr(bus_address(), "/run/dbus/"), nullptr);

  GError *error = nullptr;
  // GIO takes the address from the environment and hands out one shared connection per bus type,
  // unlike new_connection below, whose unique name has to differ.
  GDBusConnection *sys = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  ASSERT_NE(sys, nullptr) << error->message;
  GDBusConnection *own = new_connection(&error);
  ASSERT_NE(own, nullptr) << error->message;

  // Same daemon, distinct connections.
  EXPECT_EQ(bus_id(sys), bus_id(own));
  EXPECT_STRNE(g_dbus_connection_get_unique_name(sys), g_dbus_connection_get_unique_name(own));
  g_object_unref(own);
  g_object_unref(sys);
}

// The bus is a process of the daemon that VELMOR_TEST_BUS_DAEMON chose (for
// dbus-broker, the launcher answers for it), so the choice is really made.
TEST(Harness, TheBusIsTheChosenDaemon)
{
  GError *error = nullptr;
  GDBusConnection *c = new_connection(&error);
  ASSERT_NE(c, nullptr) << error->message;
  // The bus owns its own name as well, so asking for the process behind org.freedesktop.DBus
  // yields the pid of the daemon.
  GVariant *r = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.DBus"),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(c);
  ASSERT_NE(r, nullptr) << error->message;
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  g_variant_unref(r);
  gchar *comm = nullptr;
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  ASSERT_TRUE(g_file_get_contents(path.c_str(), &comm, nullptr, nullptr)) << path;
  // The kernel cuts comm to 15 characters and a newline follows it: dbus-broker-launch reads as
  // dbus-broker-lau. A prefix test copes with both, as long as the expected name has at most 15
  // characters itself.
  EXPECT_TRUE(g_str_has_prefix(comm, bus_daemon_name())) << comm;
  g_free(comm);
}

TEST(Harness, TwoPrivateBusesDiffer)
{
  PrivateBus a, b;
  GError *error = nullptr;
  ASSERT_TRUE(a.start(&error)) << error->message;
  ASSERT_TRUE(b.start(&error)) << error->message;
  EXPECT_STRNE(a.address(), b.address());
  EXPECT_NE(a.pid(), b.pid());

  GDBusConnection *ca = connect_to(a.address());
  GDBusConnection *cb = connect_to(b.address());
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(cb, nullptr);
  EXPECT_NE(bus_id(ca), bus_id(cb));
  g_object_unref(ca);
  g_object_unref(cb);
}

TEST(Harness, ListenDirIsHonoured)
{
  char *dir = g_dir_make_tmp("velmor-bus-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  {
    // The inner scope destroys the bus before the directory is removed below, since g_rmdir fails
    // on a directory that still has an entry.
    PrivateBus bus(dir);
    GError *error = nullptr;
    ASSERT_TRUE(bus.start(&error)) << error->message;
    EXPECT_NE(strstr(bus.address(), dir), nullptr) << bus.address();
  }
  // Empty again only if the daemon removed its socket on stop.
  EXPECT_EQ(g_rmdir(dir), 0);
  g_free(dir);
}

TEST(Harness, StopClosesConnections)
{
  PrivateBus bus;
  GError *error = nullptr;
  ASSERT_TRUE(bus.start(&error)) << error->message;
  GDBusConnection *c = connect_to(bus.address());
  ASSERT_NE(c, nullptr);

  // GIO emits closed in the main context of the thread that made the connection, so the handler
  // runs inside spin_until below and a plain bool is enough.
  bool closed = false;
  g_signal_connect(c, "closed",
                   G_CALLBACK(+[](GDBusConnection *, gboolean, GError *, gpointer flag)
                              { *(bool *)flag = true; }),
                   &closed);
  bus.stop();
  bus.stop(); // idempotent
  EXPECT_FALSE(bus.running());
  EXPECT_TRUE(spin_until([&] { return closed; }));
  EXPECT_TRUE(g_dbus_connection_is_closed(c));
  g_object_unref(c);
}

TEST(Harness, KillHardClosesConnections)
{
  PrivateBus bus;
  GError *error = nullptr;
  ASSERT_TRUE(bus.start(&error)) << error->message;
  GDBusConnection *c = connect_to(bus.address());
  ASSERT_NE(c, nullptr);
  bus.kill_hard();
  // This needs no handler: GIO's worker thread notices the broken socket and marks the connection
  // closed, which the loop polls.
  EXPECT_TRUE(spin_until([&] { return g_dbus_connection_is_closed(c); }));
  g_object_unref(c);
}

TEST(Harness, LogCaptureRecordsWarnings)
{
  LogCapture logs;
  g_log(nullptr, G_LOG_LEVEL_WARNING, "plain warning %d", 1);
  g_log_structured("velmor-test", G_LOG_LEVEL_WARNING, "MESSAGE", "structured %s", "warning");
  // Joining here makes this the third captured line, and its count shows that messages of other
  // threads are recorded too.
  std::thread([] { g_log("velmor-test", G_LOG_LEVEL_MESSAGE, "threaded"); }).join();

  EXPECT_EQ(logs.count(G_LOG_LEVEL_WARNING, "plain warning 1"), 1u);
  EXPECT_EQ(logs.count(G_LOG_LEVEL_WARNING, "structured warning"), 1u);
  EXPECT_EQ(logs.count_matching(G_LOG_LEVEL_MESSAGE, "thread*"), 1u);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  // A null log domain is stored as an empty string, not as a null pointer.
  EXPECT_EQ(lines[0].domain, "");
  EXPECT_EQ(lines[1].domain, "velmor-test");

  {
    // The nested capture takes over while it lives, and the outer one resumes when it is
    // destroyed.
    LogCapture inner;
    g_log(nullptr, G_LOG_LEVEL_WARNING, "inner");
    EXPECT_EQ(inner.count(G_LOG_LEVEL_WARNING, "inner"), 1u);
  }
  EXPECT_EQ(logs.count(G_LOG_LEVEL_WARNING, "inner"), 0u);
  g_log(nullptr, G_LOG_LEVEL_WARNING, "outer again");
  EXPECT_EQ(logs.count(G_LOG_LEVEL_WARNING, "outer again"), 1u);
}

TEST(HarnessDeathTest, UnreachableBusFailsSystemBus)
{
  // The block runs in a child process, so the unreachable address does not leak into the tests
  // that follow. Code 7 cannot be mistaken for the 0 or 1 of an ordinary test program.
  EXPECT_EXIT(
      {
        use_unreachable_bus();
        GError *error = nullptr;
        GDBusConnection *c = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        const bool failed = c == nullptr && error != nullptr;
        g_clear_object(&c);
        g_clear_error(&error);
        exit(failed ? 7 : 1);
      },
      testing::ExitedWithCode(7), "");
}

TEST(HarnessDeathTest, ChildReusesParentBus)
{
  // The parent owns a name; the child must see it on "its" system bus.
  GError *error = nullptr;
  GDBusConnection *c = new_connection(&error);
  ASSERT_NE(c, nullptr) << error->message;
  // Only the arrival of a reply is checked, not its value. The re-executed child runs this body
  // too, up to the EXPECT_EXIT, while the parent holds the name; on the same bus it is told 3
  // (exists) instead of 1 (owner), and must get past this point all the same.
  GVariant *r = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.velmor.HarnessParent", 4u /* DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  ASSERT_NE(r, nullptr) << error->message;
  g_variant_unref(r);

  // A missing connection or reply leaves owned at FALSE and so ends in code 1.
  EXPECT_EXIT(
      {
        GDBusConnection *sys = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        GVariant *has
            = sys == nullptr
                  ? nullptr
                  : g_dbus_connection_call_sync(
                      sys, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "NameHasOwner", g_variant_new("(s)", "org.velmor.HarnessParent"),
                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        gboolean owned = FALSE;
        if (has != nullptr)
          g_variant_get(has, "(b)", &owned);
        g_clear_pointer(&has, g_variant_unref);
        g_clear_object(&sys);
        exit(owned ? 7 : 1);
      },
      testing::ExitedWithCode(7), "");
  // The bus frees a name when its owner disconnects, so this connection has to stay open until the
  // child has ended.
  g_object_unref(c);
}
