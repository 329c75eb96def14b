// SPDX-License-Identifier: LGPL-2.1-or-later
// VelmorProxy on the private bus: every constructor, their failures, the
// relay of the interface's signal and the handling of property changes.
#include "recorder.hpp"

#include <harness.hpp>
#include <velmor_generated.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

using namespace velmor_test;

namespace
{

constexpr GDBusProxyFlags kFlags = G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START;
constexpr const char kUnownedName[] = "org.velmor.Test.Nobody";
constexpr const char kOtherPath[] = "/org/velmor/Test/Elsewhere";

// --- Constructors ------------------------------------------------------------

enum class Target
{
  Connection,
  Bus
};
enum class Mode
{
  Sync,
  AsyncNewFinish,   // finished with velmor__proxy_new_finish
  AsyncForBusFinish // finished with velmor__proxy_new_for_bus_finish
};

struct Way
{
  Target target;
  Mode mode;
  GBusType bus; // for Target::Bus
  const char *label;
};

const Way kWays[] = {
  { Target::Connection, Mode::Sync, G_BUS_TYPE_NONE, "new_sync" },
  { Target::Connection, Mode::AsyncNewFinish, G_BUS_TYPE_NONE, "new + new_finish" },
  { Target::Connection, Mode::AsyncForBusFinish, G_BUS_TYPE_NONE, "new + new_for_bus_finish" },
  { Target::Bus, Mode::Sync, G_BUS_TYPE_SYSTEM, "new_for_bus_sync (system)" },
  { Target::Bus, Mode::AsyncNewFinish, G_BUS_TYPE_SYSTEM, "new_for_bus + new_finish" },
  { Target::Bus, Mode::AsyncForBusFinish, G_BUS_TYPE_SYSTEM, "new_for_bus + new_for_bus_finish" },
  { Target::Bus, Mode::Sync, G_BUS_TYPE_SESSION, "new_for_bus_sync (session)" },
};

Velmor *
construct(const Way &way, GDBusConnection *connection, const char *name, const char *path,
          GCancellable *cancellable, GError **error)
{
  if (way.mode == Mode::Sync)
    return way.target == Target::Connection
               ? velmor__proxy_new_sync(connection, kFlags, name, path, cancellable, error)
               : velmor__proxy_new_for_bus_sync(way.bus, kFlags, name, path, cancellable, error);

  GAsyncResult *result = nullptr;
  auto done = [](GObject *, GAsyncResult *res, gpointer out)
  { *static_cast<GAsyncResult **>(out) = G_ASYNC_RESULT(g_object_ref(res)); };
  if (way.target == Target::Connection)
    velmor__proxy_new(connection, kFlags, name, path, cancellable, done, &result);
  else
    velmor__proxy_new_for_bus(way.bus, kFlags, name, path, cancellable, done, &result);
  if (!spin_until([&] { return result != nullptr; }))
  {
    ADD_FAILURE() << way.label << ": the callback never ran";
    return nullptr;
  }
  Velmor *proxy = way.mode == Mode::AsyncNewFinish
                      ? velmor__proxy_new_finish(result, error)
                      : velmor__proxy_new_for_bus_finish(result, error);
  g_object_unref(result);
  return proxy;
}

// Proxies alive, counted through the class's constructed and finalize: a
// failed constructor must not leave a half-built proxy behind.
std::atomic<int> g_proxies_alive{ 0 };

void
count_proxy_lives()
{
  static void (*constructed)(GObject *) = nullptr;
  static void (*finalize)(GObject *) = nullptr;
  if (constructed != nullptr)
    return;
  GObjectClass *klass = G_OBJECT_CLASS(g_type_class_ref(VELMOR_TYPE_PROXY));
  constructed = klass->constructed;
  finalize = klass->finalize;
  klass->constructed = [](GObject *object)
  {
    g_proxies_alive++;
    constructed(object);
  };
  klass->finalize = [](GObject *object)
  {
    g_proxies_alive--;
    finalize(object);
  };
}

// Waits for proxies still being torn down (a GTask may hold the last ref).
bool
proxies_alive_back_to(int count)
{
  return spin_until([count] { return g_proxies_alive == count; });
}

// --- Ordering ----------------------------------------------------------------

// Records the signals that one connection sends to another. The bus keeps a
// sender's messages in order, so once a marker signal sent after some others
// has been dispatched here, the others have been dispatched too.
class SignalWatch
{
public:
  SignalWatch(GDBusConnection *listener, GDBusConnection *sender)
      : listener_(listener), sender_(sender)
  {
    id_ = g_dbus_connection_signal_subscribe(
        listener, g_dbus_connection_get_unique_name(sender), nullptr, nullptr, nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection *, const gchar *, const gchar *, const gchar *iface, const gchar *member,
           GVariant *, gpointer self)
        { static_cast<SignalWatch *>(self)->seen_.push_back(std::string(iface) + "." + member); },
        this, nullptr);
    // A round trip: the bus has applied the match rule once it answers.
    GVariant *r = g_dbus_connection_call_sync(
        listener, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (r != nullptr)
      g_variant_unref(r);
  }
  ~SignalWatch() { g_dbus_connection_signal_unsubscribe(listener_, id_); }

  // Sends the marker and waits for it; returns what arrived before it since
  // the last call.
  std::vector<std::string>
  sync()
  {
    const std::string marker = std::string(kMarkerInterface) + ".Reached";
    g_dbus_connection_emit_signal(sender_, nullptr, "/", kMarkerInterface, "Reached", nullptr,
                                  nullptr);
    g_dbus_connection_flush_sync(sender_, nullptr, nullptr);
    const bool reached
        = spin_until([&] { return std::find(seen_.begin(), seen_.end(), marker) != seen_.end(); });
    EXPECT_TRUE(reached) << "the marker signal never arrived";
    std::vector<std::string> before;
    for (const std::string &s : seen_)
      if (s != marker)
        before.push_back(s);
    seen_.clear();
    return before;
  }

private:
  static constexpr const char kMarkerInterface[] = "org.velmor.Test.Marker";
  GDBusConnection *listener_;
  GDBusConnection *sender_;
  guint id_ = 0;
  std::vector<std::string> seen_;
};

// Warnings and criticals, except GIO's own notice when GDBusProxy drops a
// signal whose arguments do not match the interface description.
size_t
unexpected_warnings(const LogCapture &logs)
{
  size_t n = 0;
  for (const LogRecord &r : logs.lines())
    n += (r.level == G_LOG_LEVEL_WARNING || r.level == G_LOG_LEVEL_CRITICAL
          || r.level == G_LOG_LEVEL_ERROR)
         && !(r.level == G_LOG_LEVEL_WARNING
              && g_pattern_match_simple("Dropping signal * since the type *", r.message.c_str()));
  return n;
}

// --- Fixture -----------------------------------------------------------------

// A "service" connection that owns VELMOR_SERVICE_NAME (it serves nothing)
// and a client connection for the proxies.
class Proxy : public testing::Test
{
protected:
  static void
  SetUpTestSuite()
  {
    count_proxy_lives();
    GError *error = nullptr;
    service_ = new_connection(&error);
    ASSERT_NE(service_, nullptr) << error->message;
    client_ = new_connection(&error);
    ASSERT_NE(client_, nullptr) << error->message;
    GVariant *r = g_dbus_connection_call_sync(
        service_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", VELMOR_SERVICE_NAME, 4u /* DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_NE(r, nullptr) << error->message;
    guint32 reply = 0;
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
    ASSERT_EQ(reply, 1u /* PRIMARY_OWNER */);
  }
  static void
  TearDownTestSuite()
  {
    g_clear_object(&client_);
    g_clear_object(&service_);
  }
  void
  SetUp() override
  {
    ASSERT_NE(service_, nullptr);
    ASSERT_NE(client_, nullptr);
    alive_before_ = g_proxies_alive;
  }
  void
  TearDown() override
  {
    EXPECT_TRUE(proxies_alive_back_to(alive_before_)) << "a proxy was leaked";
  }

  // A proxy for the service's object on the client connection.
  static Velmor *
  service_proxy()
  {
    GError *error = nullptr;
    Velmor *proxy = velmor__proxy_new_sync(client_, kFlags, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH,
                                           nullptr, &error);
    EXPECT_NE(proxy, nullptr) << error->message;
    return proxy;
  }

  static GDBusConnection *service_;
  static GDBusConnection *client_;
  int alive_before_ = 0;
};

GDBusConnection *Proxy::service_ = nullptr;
GDBusConnection *Proxy::client_ = nullptr;

} // namespace

TEST_F(Proxy, EveryConstructorBuildsAProxyForTheInterface)
{
  struct Destination
  {
    const char *name;
    const char *path;
    bool owned;
  };
  const Destination destinations[] = {
    { VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, true },
    { kUnownedName, kOtherPath, false },
  };

  for (const Way &way : kWays)
    for (const Destination &d : destinations)
    {
      SCOPED_TRACE(std::string(way.label) + " " + d.name + " " + d.path);
      GError *error = nullptr;
      Velmor *proxy = construct(way, client_, d.name, d.path, nullptr, &error);
      ASSERT_NE(proxy, nullptr) << error->message;
      EXPECT_EQ(error, nullptr);
      ASSERT_TRUE(VELMOR_IS_PROXY(proxy));
      EXPECT_TRUE(VELMOR_IS_VELMOR(proxy));

      GDBusProxy *p = G_DBUS_PROXY(proxy);
      EXPECT_STREQ(g_dbus_proxy_get_interface_name(p), VELMOR_SERVICE_NAME);
      EXPECT_EQ(g_dbus_proxy_get_interface_info(p), velmor__interface_info());
      EXPECT_STREQ(g_dbus_proxy_get_name(p), d.name);
      EXPECT_STREQ(g_dbus_proxy_get_object_path(p), d.path);
      EXPECT_EQ(g_dbus_proxy_get_flags(p), kFlags);

      GDBusConnection *expected = way.target == Target::Connection
                                      ? G_DBUS_CONNECTION(g_object_ref(client_))
                                      : g_bus_get_sync(way.bus, nullptr, nullptr);
      EXPECT_EQ(g_dbus_proxy_get_connection(p), expected);
      g_object_unref(expected);

      gchar *owner = g_dbus_proxy_get_name_owner(p);
      EXPECT_STREQ(owner, d.owned ? g_dbus_connection_get_unique_name(service_) : nullptr);
      g_free(owner);
      g_object_unref(proxy);
    }
}

TEST_F(Proxy, CancelledConstructionFails)
{
  GCancellable *cancelled = g_cancellable_new();
  g_cancellable_cancel(cancelled);

  for (const Way &way : kWays)
  {
    SCOPED_TRACE(way.label);
    GError *error = nullptr;
    Velmor *proxy
        = construct(way, client_, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, cancelled, &error);
    EXPECT_EQ(proxy, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        << (error ? error->message : "no error");
    g_clear_error(&error);
    if (proxy != nullptr)
      g_object_unref(proxy);
    EXPECT_TRUE(proxies_alive_back_to(alive_before_)) << "a half-built proxy is still alive";
  }
  g_object_unref(cancelled);
}

// Disabled: the constructors hand an invalid name to GDBusProxy unchecked,
// which logs criticals and builds a proxy without an error.
// A bad name or path is a caller's mistake: GLib's precondition report and
// no proxy, as g_dbus_proxy_new() gives, never a proxy GIO complains about.
TEST_F(Proxy, InvalidNameOrPathIsRefused)
{
  struct Case
  {
    const char *name, *path;
  } cases[] = { { "not a bus name", VELMOR_OBJECT_PATH }, { VELMOR_SERVICE_NAME, "not/a/path" } };
  count_proxy_lives();
  for (const Case &c : cases)
  {
    SCOPED_TRACE(std::string(c.name) + " " + c.path);
    LogCapture logs;
    GError *error = nullptr;
    EXPECT_EQ(velmor__proxy_new_sync(client_, kFlags, c.name, c.path, nullptr, &error), nullptr);
    EXPECT_EQ(
        velmor__proxy_new_for_bus_sync(G_BUS_TYPE_SYSTEM, kFlags, c.name, c.path, nullptr, &error),
        nullptr);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(logs.count_matching(G_LOG_LEVEL_CRITICAL, "velmor__proxy_new_sync: assertion*"), 1u);
    EXPECT_EQ(
        logs.count_matching(G_LOG_LEVEL_CRITICAL, "velmor__proxy_new_for_bus_sync: assertion*"),
        1u);
    EXPECT_EQ(logs.lines().size(), 2u);
  }
  EXPECT_EQ(g_proxies_alive.load(), 0);
}

// Its own process: no bus may be reachable there.
TEST(ProxyDeathTest, NoReachableBus)
{
  EXPECT_EXIT(
      {
        use_unreachable_bus();
        count_proxy_lives();
        int failures = 0;
        for (const Way &way : kWays)
        {
          if (way.target != Target::Bus)
            continue;
          GError *error = nullptr;
          Velmor *proxy
              = construct(way, nullptr, VELMOR_SERVICE_NAME, VELMOR_OBJECT_PATH, nullptr, &error);
          if (proxy != nullptr || error == nullptr)
          {
            fprintf(stderr, "%s: proxy %p, error %s\n", way.label, (void *)proxy,
                    error ? error->message : "(none)");
            failures++;
          }
          g_clear_error(&error);
        }
        if (!proxies_alive_back_to(0))
        {
          fprintf(stderr, "%d proxies left alive\n", g_proxies_alive.load());
          failures++;
        }
        exit(failures == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Whether GDBusProxy checks the arguments itself (with its interface info)
// or not (a host cleared the info), only a signal with the declared (empty)
// arguments is relayed.
TEST_F(Proxy, RelaysOnlyTheDeclaredSignal)
{
  struct Case
  {
    const char *member;
    const char *body;
    int relayed;
  };
  const Case cases[] = {
    { "UserDatabaseUpdated", "()", 1 },
    { "SomethingElse", "()", 0 },
    { "UserDatabaseUpdated", "('unexpected',)", 0 },
    { "UserDatabaseUpdated", "(1, @as [])", 0 },
  };

  for (bool with_info : { true, false })
  {
    SCOPED_TRACE(with_info ? "with interface info" : "interface info cleared");
    Velmor *proxy = service_proxy();
    ASSERT_NE(proxy, nullptr);
    if (!with_info)
      g_dbus_proxy_set_interface_info(G_DBUS_PROXY(proxy), nullptr);
    Recorder updated;
    ASSERT_NE(connect_recorder(proxy, "user-database-updated", &updated), 0u);
    SignalWatch watch(client_, service_);
    LogCapture logs;

    for (const Case &c : cases)
    {
      SCOPED_TRACE(std::string(c.member) + c.body);
      updated = Recorder{};
      GError *error = nullptr;
      ASSERT_TRUE(g_dbus_connection_emit_signal(service_, nullptr, VELMOR_OBJECT_PATH,
                                                VELMOR_SERVICE_NAME, c.member,
                                                g_variant_new_parsed(c.body), &error))
          << error->message;
      watch.sync();
      EXPECT_EQ(updated.calls, c.relayed);
      if (c.relayed)
      {
        EXPECT_EQ(updated.instance, proxy);
      }
    }
    EXPECT_EQ(unexpected_warnings(logs), 0u);
    g_object_unref(proxy);
  }
}

// The interface has no properties: a change notice for unknown ones is
// absorbed without a "notify".
TEST_F(Proxy, IgnoresPropertyChanges)
{
  Velmor *proxy = service_proxy();
  ASSERT_NE(proxy, nullptr);
  Recorder notify, changed;
  ASSERT_NE(connect_recorder(proxy, "notify", &notify), 0u);
  // After the class handler, so that it has run when this one does.
  ASSERT_NE(connect_recorder(proxy, "g-properties-changed", &changed, true), 0u);
  LogCapture logs;

  GError *error = nullptr;
  ASSERT_TRUE(g_dbus_connection_emit_signal(
      service_, nullptr, VELMOR_OBJECT_PATH, "org.freedesktop.DBus.Properties", "PropertiesChanged",
      g_variant_new_parsed("(%s, {'foo': <1>}, ['bar'])", VELMOR_SERVICE_NAME), &error))
      << error->message;
  EXPECT_TRUE(spin_until([&] { return changed.calls == 1; }));
  EXPECT_EQ(notify.calls, 0);
  EXPECT_EQ(unexpected_warnings(logs), 0u);
  g_object_unref(proxy);
}

// On a proxy the signal is local: handlers run, nothing goes on the bus.
TEST_F(Proxy, EmitUserDatabaseUpdatedStaysLocal)
{
  Velmor *proxy = service_proxy();
  ASSERT_NE(proxy, nullptr);
  Recorder updated;
  ASSERT_NE(connect_recorder(proxy, "user-database-updated", &updated), 0u);
  SignalWatch watch(service_, client_);

  velmor__emit_user_database_updated(proxy);
  EXPECT_EQ(updated.calls, 1);
  EXPECT_EQ(updated.instance, proxy);
  EXPECT_EQ(watch.sync(), std::vector<std::string>{});
  g_object_unref(proxy);
}
